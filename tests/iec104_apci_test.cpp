// The APCI layer of the IEC 104 station object in-process: U frames in both
// TCP roles, hostile input (whole, byte by byte and split at every offset),
// sequence and acknowledgement checks with the wrap at 32767, the window,
// the S frame that waits, writes the transport cuts short, and refusals
// matched against what is pending.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "iec104_station_util.h"

using namespace iec104test;

namespace {

const char kServer[] = R"("driver": "TcpServer", "port": 1, "t1": 3, "t2": 1, "t3": 5)";
const char kClient[] = R"("driver": "TcpClient", "port": 1, "t1": 3, "t2": 1, "t3": 5)";

Station* Make(bool server, const std::string& more = "")
{
    Station* s = new Station(std::string(server ? kServer : kClient) + more);
    return s;
}

}  // namespace

// Each U function in both roles: the answer queued at the front (six octets),
// the data-transfer state after it, and t1 stopped by STARTDT/STOPDT only.
TEST(Iec104Apci, UFramesByRole)
{
    struct Case {
        const char* name;
        bool server;
        uint8_t c1;
        uint8_t transferBefore;
        int answer;           // C1 queued, -1 none
        uint8_t transferAfter;
        bool stopsT1;
    };
    const Case cases[] = {
        {"STARTDT act to a server", true, 0x07, 0, 0x0B, 1, true},
        {"STARTDT act to a client", false, 0x07, 0, -1, 0, true},
        {"STARTDT con to a server", true, 0x0B, 0, -1, 0, true},
        {"STARTDT con to a client", false, 0x0B, 0, -1, 1, true},
        {"STOPDT act to a server", true, 0x13, 1, 0x23, 0, true},
        {"STOPDT act to a client", false, 0x13, 1, 0x23, 1, true},
        {"STOPDT con to a server", true, 0x23, 1, -1, 0, true},
        {"STOPDT con to a client", false, 0x23, 1, -1, 1, true},
        {"TESTFR act to a server", true, 0x43, 1, 0x83, 1, false},
        {"TESTFR act to a client", false, 0x43, 1, 0x83, 1, false},
        {"TESTFR con to a client", false, 0x83, 1, -1, 1, false},
        {"unknown U function", true, 0x03, 1, -1, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Station> s(Make(c.server));
        ASSERT_TRUE(s->setUp);
        CDevM104* d = s->dev();
        d->m_bDataTransfer = c.transferBefore;
        d->m_t1Deadline = 12345;
        d->m_bTestFrPending = 1;
        s->feed(UFrame(c.c1));
        EXPECT_EQ(d->m_bDataTransfer, c.transferAfter);
        std::vector<Bytes> list = s->sendList();
        if (c.answer < 0) {
            EXPECT_TRUE(list.empty());
        } else {
            ASSERT_EQ(list.size(), 1u);
            EXPECT_EQ(list[0], UFrame(static_cast<uint8_t>(c.answer)));
        }
        EXPECT_EQ(d->m_t1Deadline == 0, c.stopsT1);
        EXPECT_EQ(d->m_bTestFrPending, c.c1 == 0x83 ? 0 : 1);
        EXPECT_TRUE(d->m_bLinkUp);
    }
}

// Hostile and odd input gives the same result whole, byte by byte and split
// at every offset: junk before a start byte, lengths 254/255 and 0-3, a
// short I frame, two APDUs in one read, sequence faults, an unknown type and
// common addresses of no station.
TEST(Iec104Apci, HostileInputAtEverySplit)
{
    const Bytes good = IFrame(0, 0, Asdu(47, 6, 1, 7));
    struct Case {
        const char* name;
        Bytes bytes;
        std::string more;   // line keys
        void (*check)(Station&);
    };
    const std::vector<Case> cases = {
        {"junk before 0x68", Cat({0x01, 0x02, 0x03}, good), "", [](Station& s) {
             EXPECT_EQ(s.traced("Принят неожиданный байт. Обрабатывать не буду. 02", 4), 1u);
             ASSERT_EQ(s.sendList().size(), 1u);
             EXPECT_EQ(s.dev()->m_vr, 1);
         }},
        {"length 254 and 255", Cat({0x68, 0xFE, 0x68, 0xFF}, good), "", [](Station& s) {
             EXPECT_EQ(s.traced("Превышена максимальная длина поля APDU. Обрабатывать не буду. Принята длина:254"), 1u);
             EXPECT_EQ(s.traced("Превышена максимальная длина поля APDU. Обрабатывать не буду. Принята длина:255"), 1u);
             EXPECT_EQ(s.sendList().size(), 1u);
         }},
        {"lengths 0 to 3", Cat({0x68, 0x00, 0x99, 0x68, 0x01, 0x01, 0x68, 0x02, 0x01, 0x00, 0x68, 0x03, 0x01, 0x00, 0x00},
                               good),
         "", [](Station& s) {
             for (const char* t : {"pDataRecv->lBufObr = 2", "pDataRecv->lBufObr = 3", "pDataRecv->lBufObr = 4",
                                   "pDataRecv->lBufObr = 5"})
                 EXPECT_EQ(s.traced(t, 2), 1u) << t;
             // the byte after length 0 was that APDU's; the good frame follows
             EXPECT_EQ(s.sendList().size(), 1u);
             EXPECT_EQ(s.dev()->m_vr, 1);
         }},
        {"I frame without ASDU and with a cut header", Cat(IFrame(0, 0, {}), IFrame(1, 0, {47, 1, 6, 0, 1})), "",
         [](Station& s) {
             // the sequence numbers count, the ASDUs are dropped
             EXPECT_EQ(s.dev()->m_vr, 2);
             EXPECT_EQ(s.traced("pDataRecv->lBufObr = 6", 2), 1u);
             EXPECT_EQ(s.traced("pDataRecv->lBufObr = 11", 2), 1u);
             EXPECT_TRUE(s.sendList().empty());
             EXPECT_TRUE(s.dev()->m_bLinkUp);
         }},
        {"two APDUs in one read", Cat(good, IFrame(1, 0, Asdu(47, 6, 1, 8))), "", [](Station& s) {
             EXPECT_EQ(s.sendList().size(), 2u);
             EXPECT_EQ(s.dev()->m_vr, 2);
         }},
        {"wrong N(S)", IFrame(5, 0, Asdu(47, 6, 1, 7)), "", [](Station& s) {
             EXPECT_EQ(s.traced("Приняли внеочередной кадр 5/0. Соединение закрываю", 2), 1u);
             EXPECT_FALSE(s.dev()->m_bLinkUp);
         }},
        {"wrong N(S) with bMask0200", IFrame(5, 0, Asdu(47, 6, 1, 7)), R"(, "bMask0200": true)", [](Station& s) {
             EXPECT_TRUE(s.dev()->m_bLinkUp);
             EXPECT_EQ(s.dev()->m_vr, 6);
             EXPECT_EQ(s.sendList().size(), 1u);
         }},
        {"N(R) beyond V(S)", SFrame(3), "", [](Station& s) {
             EXPECT_EQ(s.traced("Принят неверный N(R) 3/0. Соединение закрываю", 2), 1u);
             EXPECT_FALSE(s.dev()->m_bLinkUp);
         }},
        {"N(R) beyond V(S) in an I frame", IFrame(0, 1, Asdu(47, 6, 1, 7)), "", [](Station& s) {
             EXPECT_EQ(s.traced("Принят неверный N(R) 1/0. Соединение закрываю", 2), 1u);
             EXPECT_FALSE(s.dev()->m_bLinkUp);
             EXPECT_TRUE(s.sendList().empty());
         }},
        {"N(R) beyond V(S) with bMask0200", SFrame(3), R"(, "bMask0200": true)", [](Station& s) {
             EXPECT_TRUE(s.dev()->m_bLinkUp);
             EXPECT_EQ(s.dev()->m_ackNr, 3);
         }},
        {"unknown type", IFrame(0, 0, Asdu(47, 6, 1, 7)), "", [](Station& s) {
             ASSERT_EQ(s.sendList().size(), 1u);
             Bytes want = IFrame(0, 0, Asdu(47, 6, 1, 7));
             want[8] = 0x6C;   // P/N and cause 44, the rest as received
             EXPECT_EQ(s.sendList()[0], want);
             EXPECT_EQ(s.dev()->m_step, 50u);
             EXPECT_EQ(s.traced("Неизвестный Тип идентификатора:47", 4), 1u);
         }},
        {"common address of no station", IFrame(0, 0, Asdu(1, 3, 9, 7)), "", [](Station& s) {
             ASSERT_EQ(s.sendList().size(), 1u);
             EXPECT_EQ(s.sendList()[0][8], 0x6E);
             EXPECT_EQ(s.sendList()[0][9], 0x00);
             EXPECT_EQ(s.traced("Прм ASDU:1. Разные номера КП в кадре и описателе канала. 9-1. Обрабатывать не буду", 4),
                       1u);
         }},
        {"broadcast address, any cause", IFrame(0, 0, Asdu(47, 3, 0xFFFF, 7)), "", [](Station& s) {
             // accepted as station 0: the unknown type is what is refused
             ASSERT_EQ(s.sendList().size(), 1u);
             EXPECT_EQ(s.sendList()[0][8], 0x6C);
             EXPECT_EQ(s.dev()->m_rxDevice, 0u);
         }},
    };
    for (const Case& c : cases) {
        for (size_t split = 0; split <= c.bytes.size(); ++split) {
            SCOPED_TRACE(std::string(c.name) + " split " + std::to_string(split));
            std::unique_ptr<Station> s(Make(true, c.more));
            ASSERT_TRUE(s->setUp);
            s->dev()->m_bDataTransfer = 1;
            if (split == 0) {
                s->feed(c.bytes);
            } else if (split == c.bytes.size()) {
                s->feed(c.bytes, 1);
            } else {
                s->feed(Bytes(c.bytes.begin(), c.bytes.begin() + split), 0, false);
                s->feed(Bytes(c.bytes.begin() + split, c.bytes.end()));
            }
            c.check(*s);
            if (::testing::Test::HasFailure())
                return;
        }
    }
}

// A command (cause 6) to an address that only the receive side knows is
// refused with cause 46; from the receive side it is taken.
TEST(Iec104Apci, CommonAddressBySide)
{
    Station s(kServer);
    ASSERT_TRUE(s.setUp);
    s.dev()->m_NciOut[0].asduAddress = 2;   // the transmit side knows 2 only
    s.feed(IFrame(0, 0, Asdu(47, 6, 1, 7)));
    ASSERT_EQ(s.sendList().size(), 1u);
    EXPECT_EQ(s.sendList()[0][8], 0x6E);
    s.feed(IFrame(1, 0, Asdu(47, 3, 1, 7)));
    ASSERT_EQ(s.sendList().size(), 2u);
    EXPECT_EQ(s.sendList()[1][8], 0x6C);
    s.feed(IFrame(2, 0, Asdu(47, 6, 2, 7)));
    ASSERT_EQ(s.sendList().size(), 3u);
    EXPECT_EQ(s.sendList()[2][8], 0x6C);
}

// A seeded random stream closes nothing (sequence checks waived) and crashes
// nothing; after it the framer finds the next good APDU.
TEST(Iec104Apci, RandomStreamThenGoodFrame)
{
    for (unsigned seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(seed);
        Station s(std::string(kServer) + R"(, "bMask0200": true)");
        std::mt19937 rng(seed);
        Bytes junk(4000);
        for (uint8_t& b : junk)
            b = static_cast<uint8_t>(rng() % 4 == 0 ? 0x68 : rng());
        size_t off = 0;
        while (off < junk.size()) {
            size_t n = 1 + rng() % 300;
            n = std::min(n, junk.size() - off);
            s.feed(Bytes(junk.begin() + off, junk.begin() + off + n));
            off += n;
        }
        ASSERT_TRUE(s.dev()->m_bLinkUp);
        // whatever APDU was begun ends within 253 octets; zeros start none
        s.feed(Bytes(253, 0x00));
        s.dev()->ResetListQueueSend();
        s.feed(UFrame(0x43));
        std::vector<Bytes> list = s.sendList();
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0], UFrame(0x83));
    }
}

// ---- transmission ----------------------------------------------------------------

// Sequence numbers wrap at 32767 both ways, and the window counts across the
// wrap: V(S) 2 with N(R) 32766 is 4 outstanding.
TEST(Iec104Apci, WrapAndWindow)
{
    Station s(kServer);
    CDevM104* d = s.dev();
    WriteShim::install(*s.host, d);
    d->m_bDataTransfer = 1;
    d->m_vs = 32767;
    d->m_ackNr = 32767;
    d->m_vr = 32767;
    // received N(S) 32767 then 0; each is mirrored (unknown type)
    s.feed(IFrame(32767, 32767, Asdu(47, 6, 1, 1)));
    EXPECT_EQ(d->m_vr, 0);
    s.feed(IFrame(0, 32767, Asdu(47, 6, 1, 2)));
    EXPECT_EQ(d->m_vr, 1);
    EXPECT_TRUE(d->m_bLinkUp);
    EXPECT_EQ(d->CheckQueueSend(), 0);
    ASSERT_EQ(WriteShim::writes.size(), 2u);
    EXPECT_EQ(Bytes(WriteShim::writes[0].begin() + 2, WriteShim::writes[0].begin() + 6),
              (Bytes{0xFE, 0xFF, 0x02, 0x00}));   // N(S) 32767, N(R) 1
    EXPECT_EQ(Bytes(WriteShim::writes[1].begin() + 2, WriteShim::writes[1].begin() + 6),
              (Bytes{0x00, 0x00, 0x02, 0x00}));   // N(S) 0, N(R) 1
    EXPECT_EQ(d->m_vs, 1);
    // the peer acknowledges across the wrap
    s.feed(SFrame(1));
    EXPECT_TRUE(d->m_bLinkUp);
    EXPECT_EQ(d->m_t1Deadline, 0);

    // V(S) 2, N(R) 32766: four outstanding
    d->m_vs = 2;
    d->m_ackNr = 32766;
    d->m_T_M104->transmittingK = 4;
    WriteShim::writes.clear();
    s.feed(IFrame(1, 32766, Asdu(47, 6, 1, 3)));
    EXPECT_EQ(d->CheckQueueSend(), 0);
    EXPECT_TRUE(WriteShim::writes.empty());
    d->m_T_M104->transmittingK = 5;
    EXPECT_EQ(d->CheckQueueSend(), 0);
    EXPECT_EQ(WriteShim::writes.size(), 1u);
    EXPECT_EQ(d->m_vs, 3);
    // N(R) 3 acknowledges all five; N(R) 4 would be a frame never sent
    s.feed(SFrame(3));
    EXPECT_TRUE(d->m_bLinkUp);
    s.feed(SFrame(4));
    EXPECT_FALSE(d->m_bLinkUp);
    EXPECT_EQ(s.traced("Принят неверный N(R) 4/3. Соединение закрываю", 2), 1u);
}

// t1 runs until every frame is acknowledged: an acknowledgement of some
// re-arms it, one of none leaves it, one of all stops it.
TEST(Iec104Apci, T1UntilAllAcknowledged)
{
    Station s(kServer);
    CDevM104* d = s.dev();
    WriteShim::install(*s.host, d);
    d->m_bDataTransfer = 1;
    for (uint32_t i = 0; i < 3; ++i)
        s.feed(IFrame(static_cast<uint16_t>(i), 0, Asdu(47, 6, 1, i)));
    ASSERT_EQ(d->CheckQueueSend(), 0);
    ASSERT_EQ(d->m_vs, 3);
    ASSERT_NE(d->m_t1Deadline, 0);
    d->m_t1Deadline = 1;   // marks the deadline as set before
    s.feed(IFrame(3, 0, Asdu(47, 6, 1, 9)));   // acknowledges none
    EXPECT_EQ(d->m_t1Deadline, 1);
    s.feed(SFrame(0));
    EXPECT_EQ(d->m_t1Deadline, 1);
    s.feed(SFrame(2));                          // two of three
    EXPECT_GT(d->m_t1Deadline, 1);
    d->m_t1Deadline = 1;
    s.feed(SFrame(3));                          // all
    EXPECT_EQ(d->m_t1Deadline, 0);
}

// w and t2 queue an S frame, never a second while one waits; a U or S frame
// leaves past a full window, an I frame waits.
TEST(Iec104Apci, AcknowledgementAndWindow)
{
    Station s(kServer);
    CDevM104* d = s.dev();
    for (uint16_t i = 0; i < 8; ++i)
        s.feed(IFrame(i, 0, Asdu(1, 3, 1, i)));
    d->CheckK_W();
    d->CheckK_W();
    ASSERT_EQ(s.sendList().size(), 1u);
    EXPECT_EQ(s.sendList()[0], SFrame(0));   // stamped when it leaves

    WriteShim::install(*s.host, d);
    EXPECT_EQ(d->CheckQueueSend(), 0);
    ASSERT_EQ(WriteShim::writes.size(), 1u);
    EXPECT_EQ(WriteShim::writes[0], SFrame(8));
    EXPECT_EQ(d->m_sentNr, 8);
    d->CheckK_W();
    EXPECT_TRUE(s.sendList().empty());
    // one more: due only once t2 has passed
    s.feed(IFrame(8, 0, Asdu(1, 3, 1, 8)));
    d->CheckK_W();
    EXPECT_TRUE(s.sendList().empty());
    d->m_t2Deadline = s.obj->m_pPrg->GetNewMS64(-1);
    d->CheckK_W();
    ASSERT_EQ(s.sendList().size(), 1u);

    // window full: a mirror waits, the S frame and a TESTFR con leave
    d->ResetListQueueSend();
    d->m_T_M104->transmittingK = 1;
    d->m_vs = 1;
    d->m_ackNr = 0;
    WriteShim::writes.clear();
    s.feed(IFrame(9, 1, Asdu(47, 6, 1, 9)));   // N(R) 1: acknowledges V(S)
    d->m_vs = 2;                               // one more outstanding
    s.feed(UFrame(0x43));
    d->m_t2Deadline = s.obj->m_pPrg->GetNewMS64(-1);
    d->CheckK_W();
    EXPECT_EQ(d->CheckQueueSend(), 0);
    ASSERT_EQ(WriteShim::writes.size(), 2u);
    EXPECT_EQ(WriteShim::writes[0], SFrame(10));
    EXPECT_EQ(WriteShim::writes[1], UFrame(0x83));
    ASSERT_EQ(s.sendList().size(), 1u);
    EXPECT_EQ(s.sendList()[0][2] & 1, 0);
}

// Writes the transport cuts short: the rest once more, within the frame; a
// result below 0 or above the frame counts as nothing written.
TEST(Iec104Apci, ShortWrites)
{
    struct Case {
        const char* name;
        std::vector<int> results;
        uint8_t rc;
        std::vector<size_t> sizes;   // bytes each write was given
    };
    const Case cases[] = {
        {"4 of 6, then 2", {4, 2}, 0, {6, 2}},
        {"-1, then all", {-1, 6}, 0, {6, 6}},
        {"above the frame, then all", {1000, 6}, 0, {6, 6}},
        {"retry above its rest", {4, 1000}, 1, {6, 2}},
        {"nothing twice", {0, 0}, 1, {6, 6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Station s(kServer);
        CDevM104* d = s.dev();
        WriteShim::install(*s.host, d);
        WriteShim::results = c.results;
        d->SendU(0x43);
        EXPECT_EQ(d->CheckQueueSend(), c.rc);
        ASSERT_EQ(WriteShim::writes.size(), c.sizes.size());
        for (size_t i = 0; i < c.sizes.size(); ++i)
            EXPECT_EQ(WriteShim::writes[i].size(), c.sizes[i]);
        if (c.sizes.size() == 2 && c.sizes[1] == 2) {
            EXPECT_EQ(WriteShim::writes[1], (Bytes{0x00, 0x00}));
        }
        EXPECT_TRUE(s.sendList().empty());
        if (c.rc) {
            const std::string text =
                "Ошибка WrDataChanal. Записано 6/" + std::to_string(c.results[0] == 4 ? 4 : 0) + " байт";
            EXPECT_EQ(s.traced(text, 4), 1u);
        }
    }
}

// Refusals 44-47 count only as the answer to what is pending: the command at
// the head (type, common and object address), our interrogation of m_giCa,
// our clock synchronisation of the line's address.
TEST(Iec104Apci, RefusalsMatchThePendingRequest)
{
    Station s(std::string(kClient) + R"(, "module": "Iec104Pu")");
    CDevM104* d = s.dev();
    d->m_bDataTransfer = 1;
    std::unique_ptr<_DataTu> tu(new _DataTu());
    tu->bStarted = 1;
    tu->ca = 1;
    tu->ioa = 100;
    tu->bDouble = 1;
    d->m_tuList.push_back(std::move(tu));
    uint16_t ns = 0;
    auto refuse = [&](uint8_t type, uint8_t cot, uint16_t ca, uint32_t ioa) {
        d->m_bSelAnswer = d->m_bExecAnswer = d->m_bTermAnswer = 0;
        s.feed(IFrame(ns++, 0, Asdu(type, static_cast<uint8_t>(0x40 | cot), ca, ioa)));
    };
    refuse(45, 45, 1, 100);   // single command: not ours
    EXPECT_EQ(d->m_bSelAnswer, 0);
    refuse(46, 45, 1, 101);   // another object
    EXPECT_EQ(d->m_bSelAnswer, 0);
    refuse(46, 45, 2, 100);   // another station
    EXPECT_EQ(d->m_bSelAnswer, 0);
    refuse(46, 47, 1, 100);
    EXPECT_EQ(d->m_bSelAnswer + d->m_bExecAnswer + d->m_bTermAnswer, 3);
    EXPECT_EQ(d->m_termAnswerCot, 47);
    EXPECT_EQ(s.traced("Прм ASDU:46. Принято <Неизвестный адрес объекта информации>. Обрабатывать не буду", 4), 1u);

    d->m_giCa = 1;
    d->m_step = 50;
    refuse(100, 44, 1, 0);     // no interrogation pending
    EXPECT_EQ(d->m_giCot, 0);
    d->m_step = 124;
    refuse(100, 44, 2, 0);     // another station
    EXPECT_EQ(d->m_giCot, 0);
    refuse(100, 44, 1, 0);
    EXPECT_EQ(d->m_giCot, 44);

    d->m_step = 122;
    d->m_syncCa = 1;
    refuse(103, 46, 2, 0);
    EXPECT_EQ(d->m_syncCot, 0);
    refuse(103, 46, 1, 0);
    EXPECT_EQ(d->m_syncCot, 46);
    // refusals are never mirrored (the S frame of the eighth one may wait)
    for (const Bytes& f : s.sendList())
        EXPECT_NE(f[2] & 1, 0) << "an I frame";
}
