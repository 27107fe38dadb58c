// The built IEC 101 plug-in as unbalanced controlled station under the host
// stand-in, polled by a master that behaves as IEC 60870-5-2 has it (it
// repeats on silence and resets the link on an answer that does not fit),
// over loopback TCP and a pty pair: a refused or dropped SEND/CONFIRM is
// confirmed and its refusal fetched as class 1 data, a half frame followed by
// a pause is dropped, a frame with FCB 0 after a reset is answered as a
// repetition, an answer whose write failed goes out on the repetition, and
// megabytes of junk leave a small log.
// After each of them the next class 2 poll is answered and a value routed
// afterwards arrives, with no reset of the link; tshark reads every frame.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "iec101_kp_util.h"
#include "iec101_master.h"

using namespace iec101test;
using iec101peer::asdu;
using iec101peer::Bytes;
using iec101peer::cat;
using iec101peer::Frame;
using iec101peer::hex;
using iec101peer::le;
using iec101peer::StandardMaster;
using iec101peer::unhex;

namespace {

const uint32_t kPass = 500;   // single point, object address 50
const iec101peer::Lengths kLen;

KpLineConfig Config(bool pty)
{
    KpLineConfig c;
    c.pty = pty;
    c.tags = R"([ { "id": 500, "kind": "pass", "properties": { "function": 1, "no": 50 }, "value": false },
                  { "id": 2001, "kind": "cmdSource", "properties": { "no": 5 } } ])";
    return c;
}

// The user data a master fetches until the station has nothing more: type
// and cause (with P/N) of each ASDU, in order.
std::vector<std::string> Fetch(StandardMaster& m)
{
    const size_t from = m.userData.size();
    EXPECT_TRUE(m.pollUntilEmpty());
    std::vector<std::string> out;
    for (size_t i = from; i < m.userData.size(); ++i)
        out.push_back(std::to_string(m.userData[i][0]) + "/" + std::to_string(m.userData[i][2]));
    return out;
}

// A station that has been reset, has ended its initialisation and has told
// everything it had.
void Start(KpLine& line, StandardMaster& m)
{
    ASSERT_TRUE(line.start());
    ASSERT_TRUE(m.resetLink());
    ASSERT_TRUE(m.pollUntil([](const Bytes& a) { return a.size() > 2 && a[0] == 70 && a[2] == 4; }));
    ASSERT_TRUE(m.pollUntilEmpty());
}

// A value routed to the station reaches the master: the single point with
// cause 3 and the value, within the polls of a bound.
void ValueArrives(KpLine& line, StandardMaster& m, bool value)
{
    line.host().routeValue(kPass, kvohost::Value::boolean(value));
    EXPECT_TRUE(m.pollUntil([&](const Bytes& a) {
        return a.size() == 7 && a[0] == 1 && a[2] == 3 && a[4] == 50 && a[5] == 0 && a[6] == (value ? 1 : 0);
    })) << "the routed value never arrived";
}

// What the master had to do, to compare before and after an exchange.
struct Counts {
    int timeouts, linkErrors, resets;
    explicit Counts(const StandardMaster& m) : timeouts(m.timeouts), linkErrors(m.linkErrors), resets(m.resets) {}
};
void Unchanged(const StandardMaster& m, const Counts& c)
{
    EXPECT_EQ(m.timeouts, c.timeouts);
    EXPECT_EQ(m.linkErrors, c.linkErrors);
    EXPECT_EQ(m.resets, c.resets);
}

struct Refusal {
    const char* name;
    Bytes asdu;
    uint8_t cause;   // of the refusal mirror; 0: dropped, no mirror
};

const std::vector<Refusal>& Refusals()
{
    static const std::vector<Refusal> cases = {
        {"set-point", asdu(48, 1, 6, 1, unhex("0A 00 10 27 00"), kLen), 44},
        {"test command", asdu(104, 1, 6, 1, unhex("00 00 AA 55"), kLen), 44},
        {"read", asdu(102, 1, 5, 1, unhex("0A 00"), kLen), 44},
        {"counter interrogation", asdu(101, 1, 6, 1, unhex("00 00 05"), kLen), 44},
        {"unknown type", asdu(77, 1, 3, 1, unhex("01 00 00"), kLen), 44},
        {"unknown common address", asdu(45, 1, 6, 9, unhex("0A 00 81"), kLen), 46},
        {"bad cause", asdu(100, 1, 13, 1, unhex("00 00 14"), kLen), 45},
        {"command with VSQ 0", asdu(45, 0, 6, 1, unhex("0A 00 81"), kLen), 0},
        {"command with VSQ 2", asdu(45, 2, 6, 1, unhex("0A 00 81"), kLen), 0},
        {"single point one octet long", asdu(1, 1, 3, 1, unhex("64 00 01 00"), kLen), 0},
        {"clock synchronisation one octet short", asdu(103, 1, 6, 1, unhex("00 00 00 00 00 0C 01 03"), kLen), 0},
        {"reset process with qualifier 0", asdu(105, 1, 6, 1, unhex("00 00 00"), kLen), 0},
        {"frame too short for its header", Bytes{45, 1}, 0},
    };
    return cases;
}

}  // namespace

// Every refused or dropped SEND/CONFIRM is confirmed with FC 0 at once; a
// refusal is offered as class 1 data (ACD) and the master fetches its mirror
// (P/N and cause 44, 45 or 46); a dropped ASDU leaves nothing.  The master
// never has to repeat or reset, the next class 2 poll is answered and a
// value routed afterwards arrives.
TEST(Iec101KpMaster, RefusedAndDroppedSendConfirm)
{
    for (bool pty : {false, true}) {
        SCOPED_TRACE(pty ? "pty" : "tcp");
        KpLine line(Config(pty));
        StandardMaster m(line.peer(), 1);
        Start(line, m);
        const Counts start(m);
        bool value = false;
        for (const Refusal& r : Refusals()) {
            SCOPED_TRACE(r.name);
            const Counts before(m);
            Frame f;
            ASSERT_TRUE(m.sendConfirm(r.asdu, &f));
            EXPECT_EQ(hex(f.raw), r.cause ? "10 20 01 21 16" : "10 00 01 01 16") << "FC 0, ACD when a refusal waits";
            Unchanged(m, before);
            if (r.cause) {
                ASSERT_TRUE(m.poll(&f));
                EXPECT_EQ(f.raw[4 + 0], 0x08) << hex(f.raw);
                Bytes mirror = r.asdu;
                mirror[2] = static_cast<uint8_t>(0x40 | r.cause);
                EXPECT_EQ(hex(f.asdu), hex(mirror));
            }
            EXPECT_FALSE(m.acd);
            ASSERT_TRUE(m.requestClass(2, &f));
            value = !value;
            ValueArrives(line, m, value);
        }
        Unchanged(m, start);
        EXPECT_EQ(line.tshark(), "");
    }
}

// Refusals wait in their order as class 1 data, each confirmed at once; the
// last confirmation and every mirror but the last carry ACD.
TEST(Iec101KpMaster, RefusalsWaitInTheirOrder)
{
    KpLine line(Config(false));
    StandardMaster m(line.peer(), 1);
    Start(line, m);
    const Counts start(m);
    const Bytes a = asdu(77, 1, 3, 1, unhex("01 00 00"), kLen);
    const Bytes b = asdu(45, 1, 6, 9, unhex("0A 00 81"), kLen);
    ASSERT_TRUE(m.sendConfirm(a));
    ASSERT_TRUE(m.sendConfirm(b));
    EXPECT_TRUE(m.acd);
    Frame f;
    ASSERT_TRUE(m.poll(&f));
    EXPECT_EQ(f.asdu[0], 77);
    EXPECT_TRUE(m.acd) << "one more waits";
    ASSERT_TRUE(m.poll(&f));
    EXPECT_EQ(f.asdu[0], 45);
    EXPECT_EQ(f.asdu[2], 0x40 | 46);
    EXPECT_FALSE(m.acd);
    ValueArrives(line, m, true);
    Unchanged(m, start);
    EXPECT_EQ(line.tshark(), "");
}

// A half frame and a pause longer than FT1.2 admits inside a frame: the
// partial frame is dropped and traced once, and the next poll, a link reset
// and a routed value are handled at once.
TEST(Iec101KpMaster, HalfFrameDroppedAfterAPause)
{
    for (bool pty : {false, true}) {
        SCOPED_TRACE(pty ? "pty" : "tcp");
        DeadlineClock clock;
        KpLine line(Config(pty));
        StandardMaster m(line.peer(), 1);
        Start(line, m);
        const Counts start(m);
        const uint64_t s = line.host().seq();
        ASSERT_TRUE(line.peer().send(unhex("68 FF FF 68 73 01")));
        ASSERT_TRUE(line.traced("Принято 6 байт:", s, 5000));
        // within the pause the frame goes on
        EXPECT_FALSE(line.traced("Пауза внутри кадра. Кадр обрабатывать не буду.", s));
        clock.advance(1000);
        ASSERT_TRUE(line.traced("Пауза внутри кадра. Кадр обрабатывать не буду.", s, 5000));
        Frame f;
        ASSERT_TRUE(m.requestClass(2, &f));
        ASSERT_TRUE(m.resetLink());
        ASSERT_TRUE(m.pollUntil([](const Bytes& a) { return a.size() > 2 && a[0] == 70; }));
        ValueArrives(line, m, true);
        Unchanged(m, start);
        EXPECT_EQ(line.tracedCount("Пауза внутри кадра. Кадр обрабатывать не буду.", s), 1u);
        EXPECT_EQ(line.tshark(), "");
    }
}

// Bytes that follow each other within the pause are one frame, also when the
// line reads them apart.  The line's clock stands still between the two
// writes but for the 90 ms the test moves it (the pause is 100 ms): however
// long a loaded machine takes between them, they are 90 ms apart.
TEST(Iec101KpMaster, FrameReadInPiecesWithinThePause)
{
    DeadlineClock clock;
    KpLine line(Config(false));
    StandardMaster m(line.peer(), 1);
    Start(line, m);
    clock.hold();
    const uint64_t s = line.host().seq();
    const Bytes poll = iec101peer::fixedFrame(line.peer().primaryC(11, true), 1, kLen);
    ASSERT_TRUE(line.peer().send(Bytes(poll.begin(), poll.begin() + 2)));
    ASSERT_TRUE(line.traced("Принято 2 байт:", s, 5000));
    clock.advance(90);
    EXPECT_EQ(line.ask(Bytes(poll.begin() + 2, poll.end())), "10 09 01 0A 16");
    EXPECT_EQ(line.tracedCount("Пауза внутри кадра. Кадр обрабатывать не буду.", s), 0u);
}

// 2 MiB of bytes that start no frame, between two polls (a noisy line, a
// port scanner): each is refused with its trace, but the log takes the first
// ones and then, once a second, the latest with the count of those left out,
// which adds up to every byte; the next poll and a routed value go through
// as before.
TEST(Iec101KpMaster, JunkBetweenFramesKeepsTheLogSmall)
{
    KpLineConfig c = Config(false);
    c.ini = "DEBUG_MASK=C004\n";   // the default trace switches: errors only
    c.timeTO_0 = 600000;            // however long the junk takes, the link lasts
    KpLine line(c);
    StandardMaster m(line.peer(), 1);
    Start(line, m);
    const Counts start(m);
    const uint64_t s = line.host().seq();
    const Bytes junk = NoiseBytes(size_t(2) << 20, {0x10, 0x68, 0xE5});  // no start of a frame
    for (size_t off = 0; off < junk.size(); off += 32768)
        ASSERT_TRUE(line.peer().send(Bytes(junk.begin() + off, junk.begin() + off + 32768))) << off;
    auto read = [&] {
        return ReadSummarised(line.host(), 1, "Принят неожиданный байт. Обрабатывать не буду. ", s);
    };
    EXPECT_TRUE(line.host().waitUntil([&] { return read().told >= junk.size(); }, 120000))
        << read().told << " of " << junk.size();
    const SummarisedTrace t = read();
    EXPECT_EQ(t.told, junk.size());
    EXPECT_LT(t.entries, 2000u);
    EXPECT_LT(t.textBytes, 256u * 1024);
    Frame f;
    ASSERT_TRUE(m.requestClass(2, &f));
    ValueArrives(line, m, true);
    Unchanged(m, start);
    EXPECT_EQ(line.tshark(), "");
}

// After a reset of the link a frame with FCV and FCB 0 is a repetition: it
// gets the last answer again, the reset's confirmation, instead of silence.
// The master takes FC 0 to its class request as a link error, resets, and
// its next poll and a routed value go through.
TEST(Iec101KpMaster, FcbZeroAfterAResetGetsTheLastAnswer)
{
    for (bool pty : {false, true}) {
        SCOPED_TRACE(pty ? "pty" : "tcp");
        KpLine line(Config(pty));
        iec101peer::Peer& p = line.peer();
        StandardMaster m(p, 1);
        Start(line, m);
        // a reset that keeps the master's FCB running: its next FCB is 0
        const uint64_t s = line.host().seq();
        line.expectAnswer(iec101peer::fixedFrame(0x40, 1, kLen), "10 00 01 01 16");
        line.expectAnswer(iec101peer::fixedFrame(0x5B, 1, kLen), "10 00 01 01 16");
        EXPECT_TRUE(line.traced("Неожиданный бит FCB c КР-1. Повторная передача", s));
        // a SEND/CONFIRM with FCB 0 is confirmed the same way
        line.expectAnswer(iec101peer::varFrame(0x53, 1, asdu(1, 1, 3, 1, unhex("64 00 01"), kLen), kLen),
                          "10 00 01 01 16");
        const Counts before(m);
        ASSERT_TRUE(m.resetLink());
        Frame f;
        ASSERT_TRUE(m.requestClass(2, &f));
        ASSERT_TRUE(m.pollUntil([](const Bytes& a) { return a.size() > 2 && a[0] == 70; }));
        ValueArrives(line, m, true);
        Unchanged(m, before);
        EXPECT_EQ(line.tshark(), "");
    }
}

// The write of an answer carrying a value fails: the master hears nothing,
// repeats its request (same FCB) and gets the frame that was built for it,
// with the value; nothing is reset and the next value arrives too.
TEST(Iec101KpMaster, AnswerWhoseWriteFailedGoesOutOnTheRepetition)
{
    for (bool pty : {false, true}) {
        SCOPED_TRACE(pty ? "pty" : "tcp");
        KpLine line(Config(pty));
        WriteFailShim::install(line.host());
        StandardMaster m(line.peer(), 1, 1500);
        Start(line, m);
        const Counts before(m);
        kvohost::Host& h = line.host();
        h.routeValue(kPass, kvohost::Value::boolean(true));
        ASSERT_TRUE(h.waitUntil([&] { return kvoLineValCount(h.line(1)) == 0; }, 5000));
        WriteFailShim::failNext = 1;
        Frame f;
        ASSERT_TRUE(m.requestClass(2, &f));
        EXPECT_EQ(WriteFailShim::failed, 1);
        EXPECT_EQ(m.timeouts, before.timeouts + 1) << "one repetition";
        EXPECT_EQ(m.resets, before.resets);
        ASSERT_EQ(f.kind, Frame::Variable);
        EXPECT_EQ(hex(f.asdu), hex(asdu(1, 1, 3, 2, unhex("32 00 01"), kLen)));
        ASSERT_TRUE(m.pollUntilEmpty());
        ValueArrives(line, m, false);
        EXPECT_EQ(m.resets, before.resets);
        EXPECT_EQ(line.tshark(), "");
    }
}

// A request of the link status, a clock synchronisation and a reset process
// that come while an answer waits (the end of initialisation, the mirror of a
// select or of an execute) do not overwrite it: everything goes out.
TEST(Iec101KpMaster, SystemRequestsKeepWhatWaits)
{
    for (bool pty : {false, true}) {
        SCOPED_TRACE(pty ? "pty" : "tcp");
        KpLine line(Config(pty));
        iec101peer::Peer& p = line.peer();
        StandardMaster m(p, 1);
        Start(line, m);
        const Counts start(m);
        // the end of initialisation waits behind the first answer after a reset
        ASSERT_TRUE(m.resetLink());
        Frame f;
        ASSERT_TRUE(m.requestClass(2, &f));
        EXPECT_EQ(hex(f.raw), "10 09 01 0A 16");
        line.expectAnswer(p.requestStatus(1), "10 0B 01 0C 16");
        EXPECT_EQ(Fetch(m), std::vector<std::string>{"70/4"});
        // a select waits for its mirror; a clock synchronisation comes
        ASSERT_TRUE(m.sendConfirm(asdu(45, 1, 6, 1, unhex("05 00 81"), kLen)));
        ASSERT_TRUE(m.sendConfirm(asdu(103, 1, 6, 1, unhex("00 00 10 27 14 0A 0F 03 18"), kLen)));
        EXPECT_EQ(Fetch(m), (std::vector<std::string>{"103/7", "45/7"}));
        // the execute waits for its mirror; a reset process comes
        ASSERT_TRUE(m.sendConfirm(asdu(45, 1, 6, 1, unhex("05 00 01"), kLen)));
        ASSERT_TRUE(m.sendConfirm(asdu(105, 1, 6, 1, unhex("00 00 01"), kLen)));
        EXPECT_EQ(Fetch(m), (std::vector<std::string>{"105/7", "70/4", "45/7"}));
        Unchanged(m, start);
        ValueArrives(line, m, true);
        EXPECT_EQ(line.tshark(), "");
    }
}
