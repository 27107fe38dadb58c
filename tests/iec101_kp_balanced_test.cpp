// End to end: the built IEC 101 plug-in as balanced controlled station under
// the host stand-in against the test peer over loopback TCP: the reset of the
// remote link every t1 without limit, the end of initialisation and data with
// alternating FCB, each frame awaiting its confirmation and repeated with the
// same bytes until the link counts as lost, the link test on a quiet link,
// the station's own requests, a peer's repetition, the refusal held back
// until nothing awaits confirmation, and a DIR that is not the peer's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "iec101_kp_util.h"

using namespace iec101test;
using iec101peer::asdu;
using iec101peer::cat;
using iec101peer::fixedFrame;
using iec101peer::hex;
using iec101peer::le;
using iec101peer::unhex;
using iec101peer::varFrame;

namespace {

const char kReset[] = "10 40 01 41 16";
const char kTest[] = "10 49 01 4A 16";
const char kAck[] = "10 00 01 01 16";
const char kDevice[] = R"("linkAddress": 1, "asduAddressIn": 1, "asduAddressOut": 1)";
const char kTags[] = R"([
    { "id": 3001, "kind": "pass", "properties": { "no": 10, "function": 1 }, "value": 1 },
    { "id": 3003, "kind": "pass", "properties": { "no": 20, "function": 9 }, "value": 7 },
    { "id": 3004, "kind": "pass", "properties": { "no": 30, "function": 13 }, "value": 1.5 },
    { "id": 1100, "kind": "value", "properties": { "no": 100 } } ])";
const iec101peer::Lengths kLen;

// The station's primary user data with the control field c.
std::string Data(uint8_t c, uint8_t type, uint8_t cause, const Bytes& objects, uint8_t vsq = 1)
{
    return hex(varFrame(c, 1, asdu(type, vsq, cause, 1, objects, kLen), kLen));
}

struct Balanced {
    KpLine line;
    Balanced(const std::string& props, int t1, int timeTO_0 = 60000) : line(Config(props, t1, timeTO_0)) {}
    explicit Balanced(const KpLineConfig& c) : line(c) {}
    static KpLineConfig Config(const std::string& props, int t1, int timeTO_0)
    {
        KpLineConfig c;
        c.module = "Iec101Bal";
        c.deviceProps = kDevice;
        c.tags = kTags;
        c.lineProps = props;
        c.t1 = t1;
        c.timeTO_0 = timeTO_0;
        return c;
    }
    iec101peer::Peer& peer() { return line.peer(); }
    kvohost::Host& host() { return line.host(); }
    // The peer's frames carry DIR 1 (the station's is 0).
    Bytes confirm() { return fixedFrame(0x80, 1, kLen); }
    Bytes peerData(uint8_t type, uint8_t cause, const Bytes& objects)
    {
        return varFrame(static_cast<uint8_t>(0x80 | peer().primaryC(3, true)), 1, asdu(type, 1, cause, 1, objects, kLen),
                        kLen);
    }
    // The reset of the remote link confirmed, the end of initialisation
    // confirmed.
    void up()
    {
        ASSERT_EQ(line.nextFrame(), kReset);
        ASSERT_EQ(line.ask(confirm()), Data(0x73, 70, 4, unhex("00 00 00")));
        EXPECT_TRUE(line.traced("Восстановление КП:1. Состояние основной", 0, 3000));
        ASSERT_TRUE(peer().send(confirm()));
    }
    void routed(uint32_t tag, const kvohost::Value& v)
    {
        ASSERT_EQ(host().routeValue(tag, v), 1);
        ASSERT_TRUE(host().waitUntil([&] { return kvoLineValCount(host().line(1)) == 0; }, 3000));
    }
};

// A frame and when the peer got it.
struct Timed {
    std::string frame;
    int64_t at;
};

std::vector<Timed> Collect(KpLine& line, size_t n, int ms)
{
    std::vector<Timed> out;
    const int64_t end = nowMs() + ms;
    while (out.size() < n && nowMs() < end) {
        const std::string f = line.nextFrame(static_cast<int>(end - nowMs()));
        if (f != "none")
            out.push_back({f, nowMs()});
    }
    return out;
}

}  // namespace

// A silent peer gets the reset of the remote link every t1, with no limit
// (more than `repeat` times); with DIR set it carries DIR.  Over TCP and a
// pty pair.
TEST(Iec101KpBalanced, SilentPeerGetsResetEveryT1)
{
    for (bool dir : {false, true}) {
        SCOPED_TRACE(dir ? "DIR, pty" : "no DIR, tcp");
        KpLineConfig c = Balanced::Config(std::string(R"("repeat": 2, )") + (dir ? R"("direction": 1, )" : ""), 100, 60000);
        c.pty = dir;
        Balanced b(c);
        ASSERT_TRUE(b.line.start());
        std::vector<Timed> got = Collect(b.line, 5, 10000);
        ASSERT_EQ(got.size(), 5u);
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].frame, dir ? "10 C0 01 C1 16" : kReset);
            if (i) {
                EXPECT_GE(got[i].at - got[i - 1].at, 50) << i;
            }
        }
        EXPECT_EQ(b.line.tshark(), "");
    }
}

// Once the reset is confirmed: the end of initialisation, then data with
// FCB alternating (C 0x73, 0x53, ...), each frame waiting for its
// confirmation.
TEST(Iec101KpBalanced, DataAlternatesAndAwaitsConfirmation)
{
    Balanced b("", 60000);
    ASSERT_TRUE(b.line.start());
    b.up();
    EXPECT_TRUE(b.line.settle().empty());
    b.routed(3001, kvohost::Value::boolean(false));
    b.routed(3003, kvohost::Value::integer(8));
    b.routed(3004, kvohost::Value::real(2.0));
    EXPECT_EQ(b.line.nextFrame(), Data(0x53, 1, 3, unhex("0A 00 00")));
    EXPECT_TRUE(b.line.settle().empty()) << "the next frame waits for the confirmation";
    EXPECT_EQ(b.line.ask(b.confirm()), Data(0x73, 9, 3, unhex("14 00 08 00 00")));
    EXPECT_EQ(b.line.ask(b.confirm()), Data(0x53, 13, 3, unhex("1E 00 00 00 00 40 00")));
    // a single character confirms as well
    ASSERT_TRUE(b.peer().send({0xE5}));
    EXPECT_TRUE(b.line.settle().empty());
    EXPECT_EQ(b.line.tshark(), "");
}

// An unconfirmed frame is sent again with the same bytes `repeat` times;
// then the link is lost and reset.
TEST(Iec101KpBalanced, UnconfirmedFrameRepeatedThenLinkLost)
{
    Balanced b(R"("repeat": 2, )", 100);
    ASSERT_TRUE(b.line.start());
    ASSERT_EQ(b.line.nextFrame(), kReset);
    const uint64_t s = b.host().seq();
    const std::string endInit = b.line.ask(b.confirm());
    EXPECT_EQ(endInit, Data(0x73, 70, 4, unhex("00 00 00")));
    std::vector<Timed> got = Collect(b.line, 3, 10000);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].frame, endInit);
    EXPECT_EQ(got[1].frame, endInit);
    EXPECT_EQ(got[2].frame, kReset);
    EXPECT_EQ(b.line.tracedCount("Повторная передача посылки в канал, нет квитанции", s), 2u);
    EXPECT_TRUE(b.line.traced("Пропадание КП:1", s, 3000));
    EXPECT_EQ(b.line.tshark(), "");
}

// A quiet peer that answers keeps the link up through link tests; a silent
// one loses it at timeTO_0 and gets the reset again.
TEST(Iec101KpBalanced, LinkTestKeepsAQuietLinkUp)
{
    Balanced b("", 2000, 600);
    ASSERT_TRUE(b.line.start());
    b.up();
    const uint64_t s = b.host().seq();
    int tests = 0;
    for (int64_t end = nowMs() + 2000; nowMs() < end;) {
        const std::string f = b.line.nextFrame(100);
        if (f == kTest) {
            ++tests;
            ASSERT_TRUE(b.peer().send(fixedFrame(0x8B, 1, kLen)));   // status of link
        } else if (f != "none") {
            ADD_FAILURE() << f;
        }
    }
    EXPECT_GE(tests, 3);
    EXPECT_EQ(b.line.tracedCount("Пропадание КП:1", s), 0u);
    // silence: lost within the link deadline, then reset
    EXPECT_TRUE(b.line.traced("Пропадание КП:1", s, 5000));
    std::vector<Timed> got = Collect(b.line, 2, 5000);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().frame, kReset);
    EXPECT_EQ(b.line.tshark(), "");
}

// The station's own requests: clock synchronisation (without bMask0002) and
// interrogation; data goes on while a reply is awaited; the reply ends the
// wait; FC 15 gives a request up without a repetition.
TEST(Iec101KpBalanced, OwnRequests)
{
    DeadlineClock clock;
    // no link supervision: the clock moves on by the request period
    Balanced b(R"("timeOz": 0, "timeSynT": 600, )", 1000, 0);
    ASSERT_TRUE(b.line.start());
    b.up();
    // clock synchronisation: type 103, cause 6, common address asduAddressIn
    std::string f = b.line.nextFrame();
    EXPECT_EQ(f.compare(0, 36, "68 0F 0F 68 53 01 67 01 06 01 00 00 "), 0) << f;
    EXPECT_TRUE(b.line.traced("Запрос синхронизации времени", 0, 3000));
    ASSERT_TRUE(b.peer().send(b.confirm()));
    // data while the reply is awaited
    b.routed(3001, kvohost::Value::boolean(false));
    EXPECT_EQ(b.line.nextFrame(), Data(0x73, 1, 3, unhex("0A 00 00")));
    ASSERT_TRUE(b.peer().send(b.confirm()));
    // the reply (cause 7) ends the wait; the interrogation request follows
    uint64_t s = b.host().seq();
    EXPECT_EQ(b.line.ask(b.peerData(103, 7, unhex("00 00 10 27 1E 0A 0F 03 18"))), kAck);
    EXPECT_EQ(b.line.nextFrame(), Data(0x53, 100, 6, unhex("00 00 14")));
    EXPECT_TRUE(b.line.traced("Принято подтверждение синхронизации времени", s, 3000));
    ASSERT_TRUE(b.peer().send(b.confirm()));
    EXPECT_EQ(b.line.ask(b.peerData(100, 7, unhex("00 00 14"))), kAck);
    EXPECT_EQ(b.line.ask(b.peerData(1, 20, unhex("64 00 01"))), kAck);
    s = b.host().seq();
    EXPECT_EQ(b.line.ask(b.peerData(100, 10, unhex("00 00 14"))), kAck);
    EXPECT_TRUE(b.line.settle().empty());
    EXPECT_TRUE(b.line.traced("Принято завершение общего опроса", s, 3000));

    // the next synchronisation is refused with FC 15: given up, not repeated
    clock.advance(601000);
    f = b.line.nextFrame();
    EXPECT_EQ(f.compare(0, 36, "68 0F 0F 68 73 01 67 01 06 01 00 00 "), 0) << f;
    ASSERT_TRUE(b.peer().send(fixedFrame(0x8F, 1, kLen)));
    EXPECT_TRUE(b.line.settle().empty());
    clock.advance(2000);
    EXPECT_TRUE(b.line.settle().empty()) << "a refused request is not repeated";
    EXPECT_EQ(b.line.tshark(), "");
}

// The peer repeats its frame: our FC 0 again, not taken twice; our own
// unconfirmed frame is repeated later with its own bytes.
TEST(Iec101KpBalanced, PeerRepetitionLeavesOurFrame)
{
    DeadlineClock clock;
    Balanced b("", 1000);
    ASSERT_TRUE(b.line.start());
    b.up();
    b.routed(3003, kvohost::Value::integer(5));
    const std::string own = b.line.nextFrame();
    EXPECT_EQ(own, Data(0x53, 9, 3, unhex("14 00 05 00 00")));
    const Bytes point = b.peerData(1, 3, unhex("64 00 01"));
    uint64_t s = b.host().seq();
    EXPECT_EQ(b.line.ask(point), kAck);
    ASSERT_TRUE(b.host().waitTagWrite(1, 1100, 3000, nullptr, s));
    s = b.host().seq();
    EXPECT_EQ(b.line.ask(point), kAck);
    EXPECT_TRUE(b.line.traced("Неожиданный бит FCB c КР-1. Повторная передача", s, 3000));
    EXPECT_FALSE(b.host().waitTagWrite(1, 1100, 0, nullptr, s));
    clock.advance(1100);
    EXPECT_EQ(b.line.nextFrame(), own);
    ASSERT_TRUE(b.peer().send(b.confirm()));
    EXPECT_TRUE(b.line.settle().empty());
    EXPECT_EQ(b.line.tshark(), "");
}

// A refused ASDU is confirmed at once; its mirror waits until nothing of
// ours awaits confirmation.  A frame with our own DIR gets FC 15.
TEST(Iec101KpBalanced, RefusalMirrorAndDir)
{
    Balanced b("", 60000);
    ASSERT_TRUE(b.line.start());
    ASSERT_EQ(b.line.nextFrame(), kReset);
    ASSERT_EQ(b.line.ask(b.confirm()), Data(0x73, 70, 4, unhex("00 00 00")));
    // the end of initialisation awaits its confirmation: FC 0 only
    EXPECT_EQ(b.line.ask(b.peerData(77, 3, unhex("01 00 00"))), kAck);
    EXPECT_TRUE(b.line.settle().empty());
    EXPECT_EQ(b.line.ask(b.confirm()), Data(0x53, 77, 0x6C, unhex("01 00 00")));
    ASSERT_TRUE(b.peer().send(b.confirm()));
    // DIR 0 is the station's own
    EXPECT_EQ(b.line.ask(fixedFrame(0x49, 1, kLen)), "10 0F 01 10 16");
    EXPECT_TRUE(b.line.settle().empty());
    EXPECT_EQ(b.line.tshark(), "");
}

// The host answers a command while our frame awaits its confirmation; the
// repetition of that frame keeps the answer's phase, and the mirror follows.
TEST(Iec101KpBalanced, HostAnswerSurvivesARepetition)
{
    DeadlineClock clock;
    KpLineConfig c = Balanced::Config("", 1000, 60000);
    c.tags = R"([ { "id": 2001, "kind": "cmdSource", "properties": { "no": 5 } },
                  { "id": 3003, "kind": "pass", "properties": { "no": 20, "function": 9 }, "value": 7 } ])";
    KpLine line(c);
    ASSERT_TRUE(line.start());
    iec101peer::Peer& p = line.peer();
    auto cmd = [&](uint8_t sco) {
        return varFrame(static_cast<uint8_t>(0x80 | p.primaryC(3, true)), 1, asdu(45, 1, 6, 1, cat({le(5, 2), {sco}}), kLen),
                        kLen);
    };
    const Bytes confirm = fixedFrame(0x80, 1, kLen);
    ASSERT_EQ(line.nextFrame(), kReset);
    ASSERT_EQ(line.ask(confirm), Data(0x73, 70, 4, unhex("00 00 00")));
    ASSERT_TRUE(p.send(confirm));
    EXPECT_TRUE(line.settle().empty()) << "nothing queued";
    EXPECT_EQ(line.ask(cmd(0x81)), kAck);
    EXPECT_EQ(line.nextFrame(), Data(0x53, 45, 7, unhex("05 00 81")));
    ASSERT_TRUE(p.send(confirm));
    uint64_t s = line.host().seq();
    EXPECT_EQ(line.ask(cmd(0x01)), kAck);
    ASSERT_TRUE(line.host().waitTagWrite(1, 2001, 3000, nullptr, s));
    const std::string executed = line.nextFrame();
    EXPECT_EQ(executed, Data(0x73, 45, 7, unhex("05 00 01")));
    // not confirmed; the host's answer comes meanwhile
    s = line.host().seq();
    line.host().routeAnswer(2001, kvohost::Value::boolean(true).withCot(COT_CMD_ACK));
    ASSERT_TRUE(line.traced("Положительная квитанция на ТУ. Тег:2001. Вкл", s, 3000));
    clock.advance(1100);
    EXPECT_EQ(line.nextFrame(), executed);
    EXPECT_EQ(line.ask(confirm), Data(0x53, 45, 10, unhex("05 00 01")));
    ASSERT_TRUE(p.send(confirm));
    EXPECT_TRUE(line.settle().empty());
    EXPECT_EQ(line.tshark(), "");
}

namespace {

// The line's transport taken down and up again: over TCP the peer drops the
// connection and takes the line's next one; over a pty the line restarts.
bool Reconnect(KpLine& line, bool pty)
{
    if (!pty)
        return line.reconnect();
    const uint64_t s = line.host().seq();
    line.host().sendMessage(1, MSG_LINE_RESTART);
    return line.traced(kConnected, s, 10000);
}

const char kRestored[] = "Восстановление КП:1. Состояние основной";
const char kLost[] = "Пропадание КП:1";

}  // namespace

// After a reconnection the link test goes out first and the station lives
// only on the peer's answer: a live peer is not found lost, and its link is
// reset before any user data (the end of initialisation, then data from FCB
// 1); a silent one gets the reset after t1, with no second loss (the
// disconnection told it).  Over TCP and a pty pair.
TEST(Iec101KpBalanced, ReconnectionTestsTheLinkFirst)
{
    for (bool pty : {false, true}) {
        SCOPED_TRACE(pty ? "pty" : "tcp");
        DeadlineClock clock;
        KpLineConfig c = Balanced::Config("", 10000, 60000);
        c.pty = pty;
        c.tags = R"([ { "id": 101, "kind": "value", "properties": { "function": 301, "no": 0 } },
                      { "id": 3001, "kind": "pass", "properties": { "no": 10, "function": 1 }, "value": 1 } ])";
        Balanced b(c);
        kvohost::Host& h = b.host();
        ASSERT_TRUE(b.line.start());
        b.up();
        EXPECT_TRUE(b.line.settle().empty());

        // a live peer (the connection's loss is traced when it goes)
        ASSERT_TRUE(Reconnect(b.line, pty));
        uint64_t s = h.seq();
        EXPECT_EQ(b.line.nextFrame(), kTest);
        EXPECT_TRUE(b.line.settle().empty()) << "nothing more before the answer";
        EXPECT_EQ(b.line.tracedCount(kRestored, s), 0u) << "not alive before anything is received";
        for (const kvohost::TagWriteRecord& w : h.tagWrites())
            if (w.seq > s && w.tagId == 101) {
                EXPECT_EQ(w.value.number(), 0);
            }
        const uint64_t s2 = h.seq();
        ASSERT_TRUE(b.peer().send(fixedFrame(0x8B, 1, kLen)));   // status of link
        EXPECT_TRUE(b.line.traced(kRestored, s2, 5000));
        EXPECT_TRUE(h.waitTagWrite(1, 101, [](const kvohost::Value& v) { return v.number() == 1; }, 5000, nullptr, s2));
        EXPECT_EQ(b.line.nextFrame(), kReset) << "the new link is reset before user data";
        EXPECT_EQ(b.line.ask(b.confirm()), Data(0x73, 70, 4, unhex("00 00 00")));
        ASSERT_TRUE(b.peer().send(b.confirm()));
        b.routed(3001, kvohost::Value::boolean(false));
        EXPECT_EQ(b.line.nextFrame(), Data(0x53, 1, 3, unhex("0A 00 00")));
        ASSERT_TRUE(b.peer().send(b.confirm()));
        EXPECT_TRUE(b.line.settle().empty());
        clock.advance(11000);
        for (const Frame& f : b.line.settle())
            ADD_FAILURE() << "no repetition, no reset: " << hex(f.raw);
        EXPECT_EQ(b.line.tracedCount(kLost, s), 0u);

        // a silent peer
        ASSERT_TRUE(Reconnect(b.line, pty));
        s = h.seq();
        EXPECT_EQ(b.line.nextFrame(), kTest);
        EXPECT_EQ(b.line.tracedCount(kRestored, s), 0u);
        clock.advance(11000);
        EXPECT_EQ(b.line.nextFrame(), kReset);
        EXPECT_EQ(b.line.tracedCount(kLost, s), 0u) << "not alive since the disconnection: nothing changed";
        EXPECT_EQ(b.line.tracedCount(kRestored, s), 0u);
        // the reset confirmed: alive, the end of initialisation
        EXPECT_EQ(b.line.ask(b.confirm()), Data(0x73, 70, 4, unhex("00 00 00")));
        EXPECT_TRUE(b.line.traced(kRestored, s, 5000));
        EXPECT_EQ(b.line.tshark(), "");
    }
}

// A refusal that could not go out before the link was lost is dropped with a
// trace: the master that resets the link next gets the end of initialisation
// and nothing of the lost exchange.  Over TCP and a pty pair.
TEST(Iec101KpBalanced, LostLinkDropsItsRefusals)
{
    for (bool pty : {false, true}) {
        SCOPED_TRACE(pty ? "pty" : "tcp");
        DeadlineClock clock;
        KpLineConfig c = Balanced::Config(R"("repeat": 1, )", 10000, 60000);
        c.pty = pty;
        Balanced b(c);
        ASSERT_TRUE(b.line.start());
        ASSERT_EQ(b.line.nextFrame(), kReset);
        const std::string endInit = b.line.ask(b.confirm());
        ASSERT_EQ(endInit, Data(0x73, 70, 4, unhex("00 00 00")));
        // refused while the end of initialisation awaits its confirmation
        const uint64_t s = b.host().seq();
        EXPECT_EQ(b.line.ask(b.peerData(77, 3, unhex("01 00 00"))), kAck);
        // the master is gone: one repetition, then the link is lost and reset
        clock.advance(11000);
        EXPECT_EQ(b.line.nextFrame(), endInit);
        clock.advance(11000);
        EXPECT_EQ(b.line.nextFrame(), kReset);
        EXPECT_TRUE(b.line.traced("Отказы не будут переданы: 1", s, 5000));
        EXPECT_TRUE(b.line.traced(kLost, s, 5000));
        // the next master
        b.peer().resetFcb();
        EXPECT_EQ(b.line.ask(b.confirm()), Data(0x73, 70, 4, unhex("00 00 00")));
        ASSERT_TRUE(b.peer().send(b.confirm()));
        EXPECT_TRUE(b.line.settle().empty()) << "no refusal of the lost link";
        EXPECT_EQ(b.line.tshark(), "");
    }
}

// A peer with its own link address (2) confirms under it: the confirmations
// are taken (one level-3 trace per connection), the link stays up and data
// flows; its primary frames still need the station's link address.  Over TCP
// and a pty pair.
TEST(Iec101KpBalanced, ConfirmationsUnderThePeersLinkAddress)
{
    for (bool pty : {false, true}) {
        SCOPED_TRACE(pty ? "pty" : "tcp");
        DeadlineClock clock;
        KpLineConfig c = Balanced::Config("", 10000, 60000);
        c.pty = pty;
        Balanced b(c);
        const Bytes confirm2 = fixedFrame(0x80, 2, kLen);
        const char kForeign[] = "Квитанция с другим LINK_ADDRESS. 2-1. Принимаю: на линии одна станция";
        const uint64_t s = b.host().seq();
        ASSERT_TRUE(b.line.start());
        ASSERT_EQ(b.line.nextFrame(), kReset);
        EXPECT_EQ(b.line.ask(confirm2), Data(0x73, 70, 4, unhex("00 00 00")));
        ASSERT_TRUE(b.peer().send(confirm2));
        EXPECT_TRUE(b.line.traced(kRestored, s, 5000));
        b.routed(3001, kvohost::Value::boolean(false));
        EXPECT_EQ(b.line.nextFrame(), Data(0x53, 1, 3, unhex("0A 00 00")));
        ASSERT_TRUE(b.peer().send(confirm2));
        EXPECT_TRUE(b.line.settle().empty());
        clock.advance(11000);
        for (const Frame& f : b.line.settle())
            ADD_FAILURE() << "every frame confirmed: no repetition, no reset: " << hex(f.raw);
        EXPECT_EQ(b.line.tracedCount(kLost, s), 0u);
        EXPECT_EQ(b.line.tracedCount(kForeign, s), 1u);
        for (const kvohost::LogEntry& e : b.host().logs())
            if (e.seq > s && e.text == kForeign) {
                EXPECT_EQ(e.level, KVO_TRACE_WARNING);
            }
        // a primary frame to another link address is still not ours
        b.line.expectNoAnswer(fixedFrame(0xC9, 2, kLen));
        EXPECT_EQ(b.line.tshark(), "");
    }
}
