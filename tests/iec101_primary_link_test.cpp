// The shared FT1.2 primary link on its own: a slot type and a handler set of
// the test's (as a second plug-in would give), the builders over every link
// length and form, the frame count bit, the send step, the receiver fed whole,
// byte by byte and split at every offset, the function codes and the mirror.
#include <stdint.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PrimaryLink.h"
#include "iec101_peer.h"

namespace {

using iec101peer::Bytes;
using iec101peer::hex;
using iec101peer::unhex;

// A slot of another layout than the IEC 101 one: the layer needs the names only.
struct TestSlot {
    uint16_t address;
    uint8_t buf[300];
    int64_t deadline;
    uint16_t length;
    uint8_t repeatCount;
    uint8_t bWaitAnswer;
    uint8_t bWriteFailed;
    iec101::Ft12Rx rx;
    uint8_t rxFc, rxPn;
    uint16_t rxCot;
    uint8_t fcbFcv, bE5, bAcd, bDfc;
    uint8_t bFc[ft12::FCF_COUNT];
};

class TestLink : public ft12::PrimaryLink<TestLink, TestSlot> {
public:
    TestLink()
    {
        slot = TestSlot();
        slot.address = 0x0201;
        cfg.varFixed = false;
        cfg.listen = false;
        cfg.serverMain = true;
        cfg.answerTimeout = 1000;
        cfg.tr = ft12::LinkTrace{true, true, true, true, true};
    }
    TestSlot& LinkSlot() { return slot; }
    uint8_t* LinkFrame() { return frame; }
    ft12::LinkConfig LinkCfg() { return cfg; }
    uint32_t LinkAddressOf(const TestSlot& s) const { return s.address; }
    int64_t LinkClock(int64_t ms) { return clock + ms; }
    bool LinkWrite(const uint8_t* b, int n)
    {
        if (failWrite)
            return true;
        written.push_back(Bytes(b, b + n));
        return false;
    }
    void LinkTrace(const char* t) { traces.push_back(t); }
    void LinkDump(const uint8_t*, unsigned) { traces.push_back("dump"); }
    void LinkSent(const uint8_t* b, uint16_t n) { sent.push_back(Bytes(b, b + n)); }
    void LinkSingleIn() { events.push_back("single"); }
    void LinkFixedIn() { events.push_back("fixed " + hex(Bytes(frame, frame + cfg.len.link() + 1))); }
    void LinkVarIn() { events.push_back("variable " + hex(Bytes(frame, frame + slot.rx.len))); }

    Bytes Built() const { return Bytes(slot.buf, slot.buf + slot.length); }
    void Feed(const Bytes& b) { RdDataChanal(b.data(), static_cast<int>(b.size())); }

    TestSlot slot;
    uint8_t frame[iec101::kFt12FrameMax];
    ft12::LinkConfig cfg;
    int64_t clock = 0;
    bool failWrite = false;
    std::vector<Bytes> written, sent;
    std::vector<std::string> traces, events;
};

iec101peer::Lengths PeerLengths(unsigned link)
{
    iec101peer::Lengths l;
    l.link = link;
    return l;
}

}  // namespace

// Every builder over link lengths 0, 1 and 2, both forms of the fixed frame
// and every function code, against the peer's own framing.
TEST(Iec101PrimaryLink, BuildersOverLengthsFormsAndCodes)
{
    for (unsigned link = 0; link <= 2; ++link) {
        for (bool varForm : {false, true}) {
            for (uint8_t fc : {0, 9, 10, 11, 15}) {
                SCOPED_TRACE("link " + std::to_string(link) + " var " + std::to_string(varForm) + " fc " +
                             std::to_string(fc));
                TestLink t;
                ASSERT_TRUE(t.cfg.len.Set(link, 1, 1, 2));
                t.cfg.varFixed = varForm;
                t.slot.fcbFcv = 0x30;
                t.PrepareFix(fc);
                const uint8_t c = static_cast<uint8_t>(0x40 | (fc == 0 ? 0 : 0x30) | fc);
                const Bytes want = varForm ? iec101peer::fixedVarFrame(c, 0x0201, PeerLengths(link))
                                           : iec101peer::fixedFrame(c, 0x0201, PeerLengths(link));
                EXPECT_EQ(hex(t.Built()), hex(want));
                EXPECT_EQ(t.slot.length, varForm ? link + 7 : link + 4);
            }
        }
    }
}

// Bring-up and polls: 0x49, 0x40, then FCB 1 and 0 alternating from the
// first request after the reset (0x7A/0x5A while ACD); a repetition is the
// same bytes and keeps the bit.
TEST(Iec101PrimaryLink, FrameCountBitAndRepetition)
{
    TestLink t;
    t.slot.address = 1;
    std::vector<std::string> cs;
    auto c = [&] { return t.written.back()[1]; };
    t.NewRequest(9);
    EXPECT_EQ(hex(t.written.back()), "10 49 01 4A 16");
    t.NewRequest(0);
    EXPECT_EQ(hex(t.written.back()), "10 40 01 41 16");
    t.NewRequest(t.ClassPollFc());
    EXPECT_EQ(c(), 0x7B);
    t.NewRequest(t.ClassPollFc());
    EXPECT_EQ(c(), 0x5B);
    t.slot.bAcd = 1;
    t.NewRequest(t.ClassPollFc());
    EXPECT_EQ(c(), 0x7A);
    const Bytes before = t.written.back();
    t.clock = 500;
    EXPECT_TRUE(t.Repeat());
    EXPECT_EQ(hex(t.written.back()), hex(before));
    EXPECT_EQ(t.slot.repeatCount, 1);
    EXPECT_EQ(t.slot.deadline, 1500);
    t.NewRequest(t.ClassPollFc());
    EXPECT_EQ(c(), 0x5A);
    EXPECT_EQ(t.slot.repeatCount, 0);
    // a reset of the link starts the count over
    t.NewRequest(0);
    t.slot.bAcd = 0;
    t.NewRequest(t.ClassPollFc());
    EXPECT_EQ(c(), 0x7B);
}

// The send step: written on a main server only (the request still counts as
// sent), nothing in listen mode, a failed write marked; the traces and the
// transmit trace after a successful write.
TEST(Iec101PrimaryLink, SendStep)
{
    TestLink t;
    t.slot.rxCot = 7;
    t.slot.rxPn = 0x40;
    t.clock = 10;
    t.PrepareFix11();
    EXPECT_TRUE(t.Send(false));
    EXPECT_EQ(t.written.size(), 1u);
    EXPECT_EQ(t.sent.size(), 1u);
    EXPECT_EQ(t.slot.bWaitAnswer, 1);
    EXPECT_EQ(t.slot.deadline, 1010);
    EXPECT_EQ(t.slot.rxCot, 0);
    EXPECT_EQ(t.slot.rxPn, 0);
    ASSERT_GE(t.traces.size(), 2u);
    EXPECT_EQ(t.traces[0], "Записано байт-5");
    EXPECT_EQ(t.traces[1], "dump");

    struct Case {
        const char* name;
        bool main, listen, fail;
        bool ok;
        uint8_t failed;
    };
    const Case cases[] = {
        {"reserve server", false, false, false, true, 0},
        {"listen mode", true, true, false, true, 0},
        {"write failure", true, false, true, false, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TestLink u;
        u.cfg.serverMain = k.main;
        u.cfg.listen = k.listen;
        u.failWrite = k.fail;
        u.PrepareFix10();
        EXPECT_EQ(u.Send(false), k.ok);
        EXPECT_TRUE(u.written.empty());
        EXPECT_TRUE(u.sent.empty());
        EXPECT_EQ(u.slot.bWaitAnswer, 1);
        EXPECT_EQ(u.slot.deadline, 1000);
        EXPECT_EQ(u.slot.bWriteFailed, k.failed);
    }
}

// Each case fed whole, byte by byte and split at every offset, followed by a
// good frame that must be taken: the same events every way.
TEST(Iec101PrimaryLink, ReceiverWholeBytewiseAndSplit)
{
    struct Case {
        const char* name;
        const char* bytes;
        std::vector<std::string> want;
    };
    const char* good = "10 0B 01 0C 16";
    const std::string goodEvent = "fixed 0B 01";
    const std::vector<Case> cases = {
        {"good variable frame", "68 08 08 68 08 01 01 01 03 01 05 00 14 16", {"variable 08 01 01 01 03 01 05 00"}},
        {"wrong checksum", "10 0B 01 0D 16", {"Контрольная сумма не совпала. Кадр обрабатывать не буду. 0C 0D"}},
        {"wrong end byte", "10 0B 01 0C 17", {"Принят не байт окончания. Кадр обрабатывать не буду. 17."}},
        {"unequal L", "68 08 07", {"Несовпадение длин в принятом кадре. Кадр обрабатывать не буду. 08 07"}},
        {"missing second 0x68", "68 08 08 69",
         {"В кадре нет второго стартового байта. Кадр обрабатывать не буду. 69"}},
        {"unexpected byte", "33", {"Принят неожиданный байт. Обрабатывать не буду. 33"}},
        {"single character", "E5", {"single"}},
        {"fixed frame in variable form", "68 02 02 68 0B 01 0C 16", {"fixed 0B 01"}},
        // L = 0: no byte between the header and the checksum
        {"L = 0", "68 00 00 68 00 16", {"variable "}},
        {"header-short frame", "68 03 03 68 08 01 01 0A 16", {"variable 08 01 01"}},
    };
    for (const Case& k : cases) {
        const Bytes b = unhex(k.bytes);
        std::vector<std::string> want = k.want;
        want.push_back(goodEvent);
        for (size_t split = 0; split <= b.size(); ++split) {
            SCOPED_TRACE(std::string(k.name) + " split " + std::to_string(split));
            TestLink t;
            t.slot.address = 1;
            t.cfg.tr.channel = false;   // the received-bytes trace is another test's
            t.Feed(Bytes(b.begin(), b.begin() + split));
            t.Feed(Bytes(b.begin() + split, b.end()));
            t.Feed(unhex(good));
            // each case gives one fault trace or one event, then the good frame's
            std::vector<std::string> got = t.traces;
            got.insert(got.end(), t.events.begin(), t.events.end());
            EXPECT_EQ(got, want);
        }
        // byte by byte
        TestLink t;
        t.slot.address = 1;
        t.cfg.tr.channel = false;
        for (uint8_t x : b)
            t.Feed(Bytes{x});
        t.Feed(unhex(good));
        ASSERT_FALSE(t.events.empty()) << k.name;
        EXPECT_EQ(t.events.back(), goodEvent) << k.name;
    }
}

// The received-bytes trace: count and dump, when channel and receive are on.
TEST(Iec101PrimaryLink, ReceivedBytesTrace)
{
    TestLink t;
    t.Feed(unhex("E5 E5"));
    ASSERT_GE(t.traces.size(), 2u);
    EXPECT_EQ(t.traces[0], "Принято 2 байт:");
    EXPECT_EQ(t.traces[1], "dump");
    EXPECT_EQ(t.events, (std::vector<std::string>{"single", "single"}));
}

// Function codes to their flags; an unknown one traced; a listener takes
// every frame as acknowledged.
TEST(Iec101PrimaryLink, FunctionCodes)
{
    struct Case {
        uint8_t fc;
        int flag;   // -1 none
        const char* text;
    };
    const Case cases[] = {
        {0, ft12::FCF_ACK, "Прм FC. Положительная квитанция"},
        {1, ft12::FCF_NACK, "Прм FC. Отрицательная квитанция"},
        {7, ft12::FCF_END_OF_BLOCKS, "Прм FC. Конец последовательности блоков"},
        {8, ft12::FCF_USER_DATA, "Прм FC. Пользовательские данные"},
        {9, ft12::FCF_NO_DATA, "Прм FC. Запрошенные данные недоступны"},
        {11, ft12::FCF_STATUS, "Прм FC. Статус канального уровня"},
        {14, ft12::FCF_NOT_FUNCTIONING, "Прм FC. Услуги канала не работают"},
        {15, ft12::FCF_NOT_IMPLEMENTED, "Прм FC. Услуги канала не предусмотрены"},
        {5, -1, "Прм Неизвестный FC-05"},
    };
    for (bool listen : {false, true}) {
        for (const Case& k : cases) {
            SCOPED_TRACE(std::to_string(k.fc) + (listen ? " listen" : ""));
            TestLink t;
            t.cfg.listen = listen;
            t.frame[0] = static_cast<uint8_t>(0x20 | k.fc);
            t.ObrInFC();
            EXPECT_EQ(t.slot.rxFc, k.fc);
            for (int f = 0; f < ft12::FCF_COUNT; ++f)
                EXPECT_EQ(t.slot.bFc[f], f == k.flag || (listen && f == ft12::FCF_ACK) ? 1 : 0) << f;
            ASSERT_EQ(t.traces.size(), 1u);
            EXPECT_EQ(t.traces[0], k.text);
            // the flags go, ACD stays
            t.slot.bAcd = 1;
            t.slot.bE5 = 1;
            t.ResetFCFlags();
            for (int f = 0; f < ft12::FCF_COUNT; ++f)
                EXPECT_EQ(t.slot.bFc[f], 0);
            EXPECT_EQ(t.slot.bE5, 0);
            EXPECT_EQ(t.slot.bAcd, 1);
        }
    }
}

// The mirror: the received frame as a primary frame with its function code,
// the next FCB, the negative bit and the cause (the originator octet 0); it
// replaces the request; nothing in listen mode or for a short frame.
TEST(Iec101PrimaryLink, MirrorOfARefusedAsdu)
{
    for (unsigned cot : {1u, 2u}) {
        SCOPED_TRACE(cot);
        TestLink t;
        ASSERT_TRUE(t.cfg.len.Set(1, cot, 1, 2));
        t.slot.address = 1;
        t.slot.fcbFcv = 0x10;
        iec101peer::Lengths pl;
        pl.cot = cot;
        const Bytes in = iec101peer::varFrame(0x28, 1, iec101peer::asdu(1, 1, 3, 9, {0x05, 0x00, 0x01}, pl, 7), pl);
        const uint8_t L = in[1];
        memcpy(t.frame, in.data() + 4, L);
        t.BadCauseOfTrans(t.frame, L, 46);
        const Bytes want = iec101peer::varFrame(0x78, 1, iec101peer::asdu(1, 1, 0x6E, 9, {0x05, 0x00, 0x01}, pl, 0), pl);
        ASSERT_EQ(t.written.size(), 1u);
        EXPECT_EQ(hex(t.written[0]), hex(want));
        EXPECT_EQ(hex(t.Built()), hex(want));
        EXPECT_EQ(t.slot.bWaitAnswer, 1);
    }
    TestLink t;
    t.cfg.listen = true;
    const Bytes in = unhex("08 01 01 01 03 01 05 00 01");
    memcpy(t.frame, in.data(), in.size());
    t.BadCauseOfTrans(t.frame, static_cast<uint8_t>(in.size()), 44);
    EXPECT_TRUE(t.written.empty());
    TestLink u;
    u.BadCauseOfTrans(u.frame, 4, 44);   // shorter than its header
    EXPECT_TRUE(u.written.empty());
    EXPECT_EQ(u.slot.length, 0);
}
