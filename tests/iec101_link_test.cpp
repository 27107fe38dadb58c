// The controlled station's FT1.2 link layer through the built plug-in, against
// the test peer over loopback TCP and a pty pair: the framer, the checks of
// received frames in their order, repetitions, the fixed answers, refusals,
// broadcast, listen mode and reserve server, reconnection and random input.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "iec101_console_util.h"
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

const char kStatus[] = "10 0B 01 0C 16";   // FC 11, status of link
const char kAck[] = "10 00 01 01 16";      // FC 0, positive confirmation
const char kAckAcd[] = "10 20 01 21 16";   // the same, with class 1 data waiting

std::string pointTags()
{
    return "[" + inTag(1100, 100) + ", " + inTag(1101, 101) + ", " + inTag(1300, 300) + "]";
}

struct FramerCase {
    const char* name;
    const char* bytes;
    std::vector<std::string> traces;   // each exactly once
    const char* answer;                // "" for none
};

const std::vector<FramerCase>& framerCases()
{
    static const std::vector<FramerCase> cases = {
        {"good fixed frame", "10 49 01 4A 16", {}, kStatus},
        {"bad checksum", "10 49 01 4B 16", {"Контрольная сумма не совпала. Кадр обрабатывать не буду. 4A 4B"}, ""},
        {"bad end byte", "10 49 01 4A 17", {"Принят не байт окончания. Кадр обрабатывать не буду. 17."}, ""},
        {"L/L mismatch", "68 05 06", {"Несовпадение длин в принятом кадре. Кадр обрабатывать не буду. 05 06"}, ""},
        {"missing second 0x68", "68 05 05 10",
         {"В кадре нет второго стартового байта. Кадр обрабатывать не буду. 10"}, ""},
        {"noise", "00 FF 16 E4",
         {"Принят неожиданный байт. Обрабатывать не буду. 00", "Принят неожиданный байт. Обрабатывать не буду. FF",
          "Принят неожиданный байт. Обрабатывать не буду. 16", "Принят неожиданный байт. Обрабатывать не буду. E4"},
         ""},
        // L 3 is a variable frame too short for an ASDU header
        {"68 03 03 68 ...", "68 03 03 68 49 01 00 4A 16",
         {"Несоответствие длины кадра и Объектов информации. 3 6. Обрабатывать не буду"}, ""},
        {"fixed frame in variable form", "68 02 02 68 49 01 4A 16", {}, kStatus},
        {"68 05 06, then 10 starts a frame", "68 05 06 10 49 01 4A 16",
         {"Несовпадение длин в принятом кадре. Кадр обрабатывать не буду. 05 06"}, kStatus},
        {"bad checksum of a variable frame", "68 06 06 68 73 01 09 00 03 01 88 16",
         {"Контрольная сумма не совпала. Кадр обрабатывать не буду. 81 88"}, ""},
        {"single character", "E5", {"Принята контрольная посылка 0xE5"}, ""},
    };
    return cases;
}

// Every case, whole and split at every position.
void runFramerTable(bool pty)
{
    KpLineConfig c;
    c.pty = pty;
    KpLine line(c);
    ASSERT_TRUE(line.start());
    for (const FramerCase& fc : framerCases()) {
        const Bytes b = unhex(fc.bytes);
        for (size_t k = 0; k < b.size(); ++k) {
            SCOPED_TRACE(std::string(fc.name) + ", split at " + std::to_string(k));
            uint64_t s = 0;
            std::vector<Frame> got = k == 0 ? line.exchange(b, &s) : line.exchangeSplit(b, k, &s);
            if (*fc.answer) {
                ASSERT_EQ(got.size(), 1u);
                EXPECT_EQ(hex(got[0].raw), fc.answer);
            } else {
                EXPECT_TRUE(got.empty()) << hex(got[0].raw);
            }
            for (const std::string& t : fc.traces)
                EXPECT_EQ(line.tracedCount(t, s), 1u) << t;
        }
    }
    EXPECT_EQ(line.tshark(), "");
}

}  // namespace

TEST(Iec101KpLink, FramerTableTcp)
{
    runFramerTable(false);
}

TEST(Iec101KpLink, FramerTablePty)
{
    runFramerTable(true);
}

// The checks of a received frame in their order; frames for others get no
// answer, refused ASDUs are confirmed and mirrored as class 1 data.
TEST(Iec101KpLink, CheckOrder)
{
    KpLineConfig c;
    c.tags = pointTags();
    KpLine line(c);
    ASSERT_TRUE(line.start());
    iec101peer::Peer& p = line.peer();
    const iec101peer::Lengths& l = line.lengths();
    kvohost::Host& h = line.host();
    uint64_t s = 0;

    // FC 0 and FC 9
    line.expectAnswer(p.resetLink(1), kAck);
    line.expectAnswer(p.requestStatus(1), kStatus);

    // another link address: no answer
    line.exchange(fixedFrame(0x49, 2, l), &s);
    EXPECT_TRUE(line.traced("Разные LINK_ADDRESS в кадре и описателе канала. 2-1. Обрабатывать не буду", s));
    EXPECT_TRUE(p.received().size() == 2u);
    const Bytes point = asdu(1, 1, 3, 1, cat({le(100, 2), {0x01}}), l);
    line.expectNoAnswer(varFrame(0x73, 2, point, l));
    EXPECT_TRUE(line.traced(
        "Прм Разные номера LINK_ADDRESS в кадре и описателе канала. 2-1. Обрабатывать не буду", 0));
    // a secondary station's frames: no answer, nothing delivered
    s = h.seq();
    line.expectNoAnswer(fixedFrame(0x0B, 1, l));
    line.expectNoAnswer(varFrame(0x08, 1, point, l));
    EXPECT_EQ(line.tracedCount("PRM == 0 (сообщение от вторичной станции). Обрабатывать не буду", s), 2u);
    EXPECT_FALSE(h.waitTagWrite(1, 1100, 0, nullptr, s));

    // SEND/NO REPLY: handled, never answered
    line.expectNoAnswer(p.userData(1, asdu(77, 1, 3, 1, cat({le(1, 2), {0}}), l), 4));
    EXPECT_TRUE(line.traced("Неизвестный Тип идентификатора-77", s));
    line.expectNoAnswer(p.userData(1, point, 4));
    EXPECT_TRUE(h.waitTagWrite(1, 1100, 3000, nullptr, s));

    // a common address of no station: confirmed (ACD), mirrored with cause
    // 46 and P/N at the next request
    line.expectAnswer(p.userData(1, asdu(45, 1, 6, 2, unhex("0A 00 81"), l)), kAckAcd);
    EXPECT_EQ(line.ask(fixedFrame(p.primaryC(10, true), 1, l)), "68 09 09 68 08 01 2D 01 6E 02 0A 00 81 32 16");
    EXPECT_TRUE(line.traced("Прм Разные номера КП в кадре и описателе канала. 2-1. Обрабатывать не буду", 0));
    // an interrogation to asduAddressOut passes the address check
    std::vector<Frame> got = line.exchange(p.userData(1, asdu(100, 1, 6, 2, unhex("00 00 14"), l)), &s);
    EXPECT_FALSE(line.traced("Прм Разные номера КП в кадре и описателе канала. 2-1. Обрабатывать не буду", s));
    for (const Frame& f : got)
        EXPECT_FALSE(f.kind == Frame::Variable && f.asdu.size() > 2 && f.asdu[2] == 0x6E) << hex(f.raw);
    // a type without a handler: cause 44
    line.expectAnswer(p.userData(1, asdu(77, 1, 3, 1, unhex("01 00 00"), l)), kAckAcd);
    EXPECT_EQ(line.ask(fixedFrame(p.primaryC(10, true), 1, l)), "68 09 09 68 08 01 4D 01 6C 01 01 00 00 C5 16");

    // the peer refuses something of ours: confirmed only
    s = h.seq();
    line.expectAnswer(p.userData(1, asdu(1, 1, 0x6C, 1, cat({le(101, 2), {0x01}}), l)), kAck);
    EXPECT_TRUE(line.traced("Прм  <Неизвестный тип идентификатора>. Обрабатывать не буду", s));
    EXPECT_FALSE(h.waitTagWrite(1, 1101, 0, nullptr, s));
    EXPECT_EQ(line.tshark(), "");
}

TEST(Iec101KpLink, BalancedDirAndSecondaryFrames)
{
    KpLineConfig c;
    c.module = "Iec101Bal";
    // one reset of the remote link in the test's time
    c.t1 = 60000;
    KpLine line(c);
    ASSERT_TRUE(line.start());
    const iec101peer::Lengths& l = line.lengths();
    ASSERT_EQ(line.nextFrame(), "10 40 01 41 16");
    // bDir is 0: the peer's frames carry DIR 1
    line.expectAnswer(fixedFrame(0xC9, 1, l), kStatus);
    uint64_t s = 0;
    std::vector<Frame> got = line.exchange(fixedFrame(0x49, 1, l), &s);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(hex(got[0].raw), "10 0F 01 10 16");
    EXPECT_TRUE(line.traced("Несоответствие принятого и описанного бита DIR. Обрабатывать не буду", s));
    // the peer's confirmation (secondary FC 0) is no request: not answered;
    // it confirms the reset, and the end of initialisation follows
    const std::string endInit = "68 09 09 68 73 01 46 01 04 02 00 00 00 C1 16";
    EXPECT_EQ(line.ask(fixedFrame(0x80, 1, l)), endInit);
    // another link address: no answer in balanced mode either
    line.expectNoAnswer(fixedFrame(0xC9, 2, l));
    // the peer's reset of its own link: FC 0; it confirms no frame of ours
    // (one link each way), so the end of initialisation once more follows
    // the confirmation of the first
    EXPECT_EQ(line.ask(fixedFrame(0xC0, 1, l)), kAck);
    EXPECT_TRUE(line.settle().empty());
    EXPECT_EQ(line.ask(fixedFrame(0x80, 1, l)), "68 09 09 68 53 01 46 01 04 02 00 00 00 A1 16");
    // refused user data: confirmed with FC 0 only; its mirror waits behind
    // the unconfirmed frame and a repetition adds none
    const Bytes refused = varFrame(0xF3, 1, asdu(77, 1, 3, 1, unhex("01 00 00"), l), l);
    line.expectAnswer(refused, kAck);
    line.expectAnswer(refused, kAck);
    EXPECT_TRUE(line.traced("Неожиданный бит FCB c КР-1. Повторная передача", 0));
    EXPECT_TRUE(line.settle().empty());
    EXPECT_EQ(line.tshark(), "");
}

// A repeated request gets the answer built for it; a new frame forgets it,
// and after a reset of the link a frame with FCB 0 gets the reset's
// confirmation again.
TEST(Iec101KpLink, Repetitions)
{
    KpLineConfig c;
    c.tags = pointTags();
    KpLine line(c);
    ASSERT_TRUE(line.start());
    iec101peer::Peer& p = line.peer();
    const iec101peer::Lengths& l = line.lengths();
    kvohost::Host& h = line.host();
    const char kRepeat[] = "Неожиданный бит FCB c КР-1. Повторная передача";

    line.expectAnswer(p.resetLink(1), kAck);
    const Bytes f1 = p.userData(1, asdu(1, 1, 3, 1, cat({le(100, 2), {0x01}}), l));
    uint64_t s = h.seq();
    line.expectAnswer(f1, kAck);
    ASSERT_TRUE(h.waitTagWrite(1, 1100, 3000, nullptr, s));
    // a status request in between answers FC 11 from the same frame record
    line.expectAnswer(p.requestStatus(1), kStatus);
    s = h.seq();
    line.expectAnswer(f1, kAck);
    EXPECT_TRUE(line.traced(kRepeat, s));
    EXPECT_FALSE(h.waitTagWrite(1, 1100, 0, nullptr, s)) << "a repetition is not processed again";

    // a refused frame: the same confirmation again, one mirror
    const Bytes f2 = p.userData(1, asdu(45, 1, 6, 2, unhex("0A 00 81"), l));
    const char kMirror[] = "68 09 09 68 08 01 2D 01 6E 02 0A 00 81 32 16";
    line.expectAnswer(f2, kAckAcd);
    line.expectAnswer(f2, kAckAcd);
    const Bytes fetch = fixedFrame(p.primaryC(10, true), 1, l);
    EXPECT_EQ(line.ask(fetch), kMirror);
    EXPECT_EQ(line.ask(fetch), kMirror);
    EXPECT_EQ(line.ask(fixedFrame(p.primaryC(11, true), 1, l)), "10 09 01 0A 16");

    // a frame that got no answer gets none again
    const Bytes f3 = varFrame(p.primaryC(4, true), 1, asdu(1, 1, 3, 1, cat({le(101, 2), {0x01}}), l), l);
    s = h.seq();
    line.expectNoAnswer(f3);
    ASSERT_TRUE(h.waitTagWrite(1, 1101, 3000, nullptr, s));
    s = h.seq();
    line.expectNoAnswer(f3);
    EXPECT_TRUE(line.traced(kRepeat, s));
    EXPECT_FALSE(h.waitTagWrite(1, 1101, 0, nullptr, s));

    // after a reset FCB 0 is a repetition: the reset's confirmation again;
    // FCB 1 is new
    line.expectAnswer(p.resetLink(1), kAck);
    s = h.seq();
    line.expectAnswer(varFrame(0x53, 1, asdu(9, 0, 3, 1, {}, l), l), kAck);
    EXPECT_TRUE(line.traced(kRepeat, s));
    line.expectAnswer(varFrame(0x73, 1, asdu(9, 0, 3, 1, {}, l), l), kAck);
    EXPECT_EQ(line.tshark(), "");
}

// FC 1 empties every send queue and is confirmed.
TEST(Iec101KpLink, ResetOfUserProcessEmptiesTheQueues)
{
    KpLineConfig c;
    c.tags = R"([ { "id": 500, "kind": "pass", "properties": { "function": 1, "no": 50 }, "value": false } ])";
    KpLine line(c);
    ASSERT_TRUE(line.start());
    kvohost::Host& h = line.host();
    h.routeValue(500, kvohost::Value::boolean(true));
    h.routeValue(500, kvohost::Value::boolean(false));
    ASSERT_TRUE(h.waitUntil([&] { return kvoLineValCount(h.line(1)) == 0; }, 3000));
    line.expectAnswer(fixedFrame(0x41, 1, line.lengths()), kAck);
    EXPECT_TRUE(line.traced("Прм FC. Сброс пользовательского процесса", 0));
    h.routeValue(500, kvohost::Value::boolean(true));
    ASSERT_TRUE(h.waitUntil([&] { return kvoLineValCount(h.line(1)) == 0; }, 3000));
    std::vector<std::string> info = consoleRun(h, 1, "INFO");
    EXPECT_EQ(infoNumber(info, "Необработанных записей в очереди ТС без метки времени:"), 1);
}

// With the global common address the frame is for this link address or the
// broadcast one; single and double commands to it are refused.
TEST(Iec101KpLink, Broadcast)
{
    KpLineConfig c;
    c.tags = pointTags();
    KpLine line(c);
    ASSERT_TRUE(line.start());
    iec101peer::Peer& p = line.peer();
    const iec101peer::Lengths& l = line.lengths();
    kvohost::Host& h = line.host();
    line.expectAnswer(p.resetLink(1), kAck);
    // SEND/NO REPLY to every station: delivered, not answered
    uint64_t s = h.seq();
    line.expectNoAnswer(varFrame(0x44, 255, asdu(1, 1, 3, 255, cat({le(100, 2), {0x01}}), l), l));
    EXPECT_TRUE(h.waitTagWrite(1, 1100, 3000, nullptr, s));
    // the global address with another station's link address: not ours
    s = h.seq();
    line.expectNoAnswer(varFrame(0x44, 7, asdu(1, 1, 3, 255, cat({le(101, 2), {0x01}}), l), l));
    EXPECT_FALSE(h.waitTagWrite(1, 1101, 0, nullptr, s));
    // the global address on our own link address: confirmed
    line.expectAnswer(p.userData(1, asdu(1, 1, 3, 255, cat({le(101, 2), {0x01}}), l)), kAck);
    // a single command to every station: refused with 46
    line.expectAnswer(p.userData(1, asdu(45, 1, 6, 255, unhex("0A 00 81"), l)), kAckAcd);
    EXPECT_EQ(line.ask(fixedFrame(p.primaryC(10, true), 1, l)), "68 09 09 68 08 01 2D 01 6E FF 0A 00 81 2F 16");
    EXPECT_EQ(line.tshark(), "");
}

// Listen mode and a reserve server write nothing; listen mode still decodes.
TEST(Iec101KpLink, ListenModeAndReserveServerAreSilent)
{
    for (int reserve = 0; reserve < 2; ++reserve) {
        SCOPED_TRACE(reserve ? "reserve server" : "listen mode");
        KpLineConfig c;
        c.tags = pointTags();
        if (reserve) {
            c.mainServer = false;
            c.workOnReserve = true;
        } else {
            c.lineProps = R"("bMask0001": true, )";
        }
        KpLine line(c);
        ASSERT_TRUE(line.start());
        iec101peer::Peer& p = line.peer();
        const iec101peer::Lengths& l = line.lengths();
        kvohost::Host& h = line.host();
        uint64_t s = h.seq();
        line.expectNoAnswer(p.resetLink(1));
        line.expectNoAnswer(p.requestStatus(1));
        line.expectNoAnswer(fixedFrame(0x41, 1, l));
        line.expectNoAnswer(p.userData(1, asdu(1, 1, 3, 1, cat({le(100, 2), {0x01}}), l)));
        line.expectNoAnswer(p.userData(1, asdu(45, 1, 6, 2, unhex("0A 00 81"), l)));
        line.expectNoAnswer(p.userData(1, asdu(77, 1, 3, 1, unhex("01 00 00"), l)));
        EXPECT_TRUE(line.traced("Прм FC. Запрос состояния связи", s));
        EXPECT_TRUE(h.waitTagWrite(1, 1100, 3000, nullptr, s));
        EXPECT_TRUE(p.received().empty());
    }
}

// A frame cut by a lost connection does not swallow the next connection's.
TEST(Iec101KpLink, ReceiverIdleAfterReconnection)
{
    KpLineConfig c;
    KpLine line(c);
    ASSERT_TRUE(line.start());
    ASSERT_TRUE(line.peer().send(unhex("68 09 09 68 73 01")));
    ASSERT_TRUE(line.traced("Принято 6 байт:", 0, 3000));
    uint64_t s = line.host().seq();
    ASSERT_TRUE(line.reconnect());
    EXPECT_TRUE(line.traced("CMek101::Disconnect. Соединение разорвано", s));
    line.expectAnswer(unhex("10 49 01 4A 16"), kStatus);
}

// Frames too short for their ASDU header are dropped before a field is read;
// the link still confirms them (the first one; the others repeat its FCB).
TEST(Iec101KpLink, ShortVariableFrames)
{
    KpLineConfig c;
    c.lengths.cot = 2;
    c.lengths.ca = 2;
    KpLine line(c);
    ASSERT_TRUE(line.start());
    const iec101peer::Lengths& l = line.lengths();
    line.expectAnswer(line.peer().resetLink(1), "10 00 01 01 16");
    // header to the common address: 1 + 1 + 2 + 2 + 2 = 8
    for (size_t cut = 1; cut <= 5; ++cut) {
        Bytes a = asdu(1, 1, 0x6C, 1, {}, l);
        a.resize(a.size() - cut);
        uint64_t s = 0;
        std::vector<Frame> got = line.exchange(varFrame(0x73, 1, a, l), &s);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(hex(got[0].raw), "10 00 01 01 16");
        EXPECT_TRUE(line.traced("Несоответствие длины кадра и Объектов информации. " + std::to_string(8 - cut) +
                                    " 8. Обрабатывать не буду",
                                s));
    }
}

// Other field lengths: two-octet link and common addresses, two-octet cause,
// three-octet object addresses; and a line without link address.
TEST(Iec101KpLink, FieldLengths)
{
    {
        KpLineConfig c;
        c.lengths = {2, 2, 2, 3};
        c.deviceProps = R"("linkAddress": 258, "asduAddressIn": 515, "asduAddressOut": 2)";
        c.tags = "[" + inTag(1100, 0x010203) + "]";
        KpLine line(c);
        ASSERT_TRUE(line.start());
        iec101peer::Peer& p = line.peer();
        const iec101peer::Lengths& l = line.lengths();
        line.expectAnswer(p.requestStatus(258), "10 0B 02 01 0E 16");
        line.expectAnswer(p.resetLink(258), "10 00 02 01 03 16");
        uint64_t s = line.host().seq();
        line.expectAnswer(p.userData(258, asdu(1, 1, 3, 515, cat({le(0x010203, 3), {0x01}}), l, 9)),
                          "10 00 02 01 03 16");
        kvohost::Value v;
        ASSERT_TRUE(line.host().waitTagWrite(1, 1100, 3000, &v, s));
        EXPECT_EQ(v.b, 1);
        // a foreign common address: the mirror carries originator 0
        line.expectAnswer(p.userData(258, asdu(45, 1, 6, 7, unhex("0A 00 00 81"), l, 9)), "10 20 02 01 23 16");
        EXPECT_EQ(line.ask(fixedFrame(p.primaryC(10, true), 258, l)),
                  "68 0D 0D 68 08 02 01 2D 01 6E 00 07 00 0A 00 00 81 " +
                      hex({static_cast<uint8_t>(0x08 + 2 + 1 + 0x2D + 1 + 0x6E + 7 + 0x0A + 0x81)}) + " 16");
        EXPECT_EQ(line.tshark(), "");
    }
    {
        KpLineConfig c;
        c.lengths.link = 0;
        KpLine line(c);
        ASSERT_TRUE(line.start());
        line.expectAnswer(unhex("10 49 49 16"), "10 0B 0B 16");
        line.expectAnswer(unhex("68 01 01 68 49 49 16"), "10 0B 0B 16");
        EXPECT_EQ(line.tshark(), "");
    }
}

// A seeded random stream into a live line: it keeps answering and leaks
// nothing.
TEST(Iec101KpLink, RandomBytes)
{
    KpLineConfig c;
    c.tags = pointTags();
    c.ini = "DEBUG_MASK=C004\n";
    KpLine line(c);
    ASSERT_TRUE(line.start());
    std::mt19937 rng(101);
    std::uniform_int_distribution<int> byte(0, 255), len(1, 300);
    const iec101peer::Lengths& l = line.lengths();
    const std::vector<Bytes> good = {
        unhex("10 49 01 4A 16"), unhex("10 40 01 41 16"),
        varFrame(0x73, 1, asdu(1, 1, 3, 1, cat({le(100, 2), {0x01}}), l), l),
        varFrame(0x53, 1, asdu(13, 0x82, 3, 1, unhex("2C 01 00 00 80 3F 00 00 00 00 C0 81"), l), l),
        varFrame(0x73, 1, asdu(30, 1, 3, 1, unhex("64 00 01 10 27 1E 0A 0D 0C 1A"), l), l),
    };
    for (int round = 0; round < 400; ++round) {
        Bytes b(static_cast<size_t>(len(rng)));
        // the marker byte stays the test's own
        for (uint8_t& x : b) {
            int v = byte(rng);
            x = static_cast<uint8_t>(v == kMarkerByte ? 0 : v);
        }
        const Bytes& g = good[static_cast<size_t>(round) % good.size()];
        b.insert(b.begin() + static_cast<long>(b.size() / 2), g.begin(), g.end());
        ASSERT_TRUE(line.peer().send(b));
        line.peer().drain(0);
    }
    // whatever frame is open ends within 260 bytes; the line traces every byte of
    // the storm, which on a loaded machine takes a while to work through
    const uint64_t since = line.host().seq();
    Bytes tail(300, 0xE5);
    tail.push_back(kMarkerByte);
    ASSERT_TRUE(line.peer().send(tail));
    ASSERT_TRUE(line.markerSeen(since, 120000));
    line.peer().drain(0);
    line.expectAnswer(unhex("10 49 01 4A 16"), kStatus);
    EXPECT_TRUE(line.host().stop(5000));
    EXPECT_EQ(line.host().counters().live(), 0u);
}
