// The IEC 101 monitor encoders in-process: a golden frame of every type sent,
// unbalanced and balanced, read back by the codec's decoders and by tshark;
// the packing of the queues; elements, quality and time tags; the chooser of
// both station objects.
#include <gtest/gtest.h>

#include <math.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "MonitorDecode.h"
#include "iec101_station_util.h"

using namespace iec101test;
using iec101peer::hex;
using iec101peer::unhex;

namespace {

const char kDevice[] = R"([ { "properties": { "linkAddress": 1, "asduAddressIn": 1, "asduAddressOut": 1 } } ])";
// 2024-03-15 10:20:30.125 UTC, a Friday; 13:20:30.125 local
const double kT = 1710498030.125;

_DataKp Item(uint32_t type, int32_t no, double value, int64_t flags = 0, int32_t valLD = 0, double dtcp = kT,
             double dt = kT + 60)
{
    _DataKp d = {};
    d.type = type;
    d.no = no;
    d.value = value;
    d.flags = flags;
    d.valLD = valLD;
    d.dt = dt;
    d.dtcp = dtcp;
    d.tagId = static_cast<uint32_t>(1000 + no);
    d.bInit = 1;
    return d;
}

void Queue(Station& st, int queue, const _DataKp& d)
{
    st.commPrg()->AddQueue(queue, d);
}

void QueueTyped(Station& st, const _DataKp& d)
{
    Queue(st, Kind101OfType(d.type), d);
}

std::string LastFrame(CDevKp* kp)
{
    return hex(Bytes(kp->m_lastFrame.buf, kp->m_lastFrame.buf + kp->m_lastFrame.length));
}

// The same frame with another control field (and its checksum).
std::string WithControl(const std::string& frame, uint8_t c)
{
    Bytes b = unhex(frame);
    b[4] = c;
    b[b.size() - 2] = iec101peer::sum8(b, 4, b[1]);
    return hex(b);
}

// What the codec's decoders read from a frame: the objects as their tags would
// get them (no sign, no inversion, quality mapped) and the time fields.
struct Decoded {
    uint32_t address = 0;
    double value = 0;
    uint32_t flags = 0;
    bool timed = false;
    iec101::Cp56 time = {};
};

struct Sink : iec101::DecodeSink {
    std::vector<Decoded> objects;
    iec101::Cp56 last = {};
    bool hadTime = false;
    void Trace(const char*) override {}
    bool Monitored(uint32_t) override { return false; }
    void ResetCause() override {}
    void Refuse(uint16_t) override { ADD_FAILURE() << "refused"; }
    void Ack() override {}
    double MakeTime(const iec101::Cp56& t) override
    {
        last = t;
        hadTime = true;
        return 1.0;
    }
    void Deliver(uint8_t kind, uint32_t address, double value, uint8_t quality, double, uint16_t) override
    {
        Decoded d;
        d.address = address;
        iec101::TagOptions opt{false, false, 0};
        d.value = iec101::ReceiveValue(kind, value, quality, opt, &d.flags);
        d.timed = hadTime;
        d.time = last;
        hadTime = false;
        objects.push_back(d);
    }
};

std::vector<Decoded> DecodeFrame(const std::string& frame)
{
    Bytes b = unhex(frame);
    Sink sink;
    iec101::Lengths len;
    const iec101::RoleCtx ctx{iec101::Role::Pu, iec101::AsduFormat::For101(len), 1, {}};
    const iec101::AsduFormat f = ctx.fmt;
    const uint8_t L = b[1];
    EXPECT_TRUE(iec101::DecodeMonitor(ctx, sink, b.data() + 4, L, iec101::GetCause(b.data() + 4, L, f).cot));
    return sink.objects;
}

struct Golden {
    uint32_t type;
    double value;
    int64_t flags;
    int32_t valLD;
    const char* frame;    // unbalanced, cause 3, object address 100 + type
    double received;      // the value its tag gets back
};

// Written by hand from the element and time-tag layouts (local time +03:00).
const Golden kGolden[] = {
    {1, 1.0, 0x0, 0, "68 09 09 68 08 01 01 01 03 01 65 00 01 75 16", 1},
    {2, 0.0, 0x2, 0, "68 0C 0C 68 08 01 02 01 03 01 66 00 80 AD 75 14 2C 16", 0},
    {3, 1.0, 0x0, 0, "68 09 09 68 08 01 03 01 03 01 67 00 02 7A 16", 1},
    {4, 0.0, 0x4, 0, "68 0C 0C 68 08 01 04 01 03 01 68 00 41 AD 75 14 F1 16", 0},
    {5, 5.0, 0x40, 0, "68 0A 0A 68 08 01 05 01 03 01 69 00 05 01 82 16", 5},
    {6, -3.0, 0x0, 0, "68 0D 0D 68 08 01 06 01 03 01 6A 00 7D 00 AD 75 14 31 16", -3},
    {9, 1000.0, 0x0, 0, "68 0B 0B 68 08 01 09 01 03 01 6D 00 E8 03 00 6F 16", 1000},
    {10, -1.0, 0x8, 0, "68 0E 0E 68 08 01 0A 01 03 01 6E 00 FF FF 10 AD 75 14 CA 16", 65535},
    {11, 12.345, 0x0, 2, "68 0B 0B 68 08 01 0B 01 03 01 6F 00 D2 04 04 62 16", 12.34},
    // substituted: stamped with dt, one minute after dtcp
    {12, 7.0, 0x80, 0, "68 0E 0E 68 08 01 0C 01 03 01 70 00 07 00 20 AD 75 15 E8 16", 7},
    {13, 1.5, 0x0, 0, "68 0D 0D 68 08 01 0D 01 03 01 71 00 00 00 C0 3F 00 8B 16", 1.5},
    {14, -2.25, 0x0, 0, "68 10 10 68 08 01 0E 01 03 01 72 00 00 00 10 C0 00 AD 75 14 94 16", -2.25},
    {15, 123456.0, 0x2, 0, "68 0D 0D 68 08 01 0F 01 03 01 73 00 40 E2 01 00 80 33 16", 123456},
    {30, 1.0, 0x0, 0, "68 10 10 68 08 01 1E 01 03 01 82 00 01 AD 75 14 0D AF 03 18 BC 16", 1},
    {31, 1.0, 0x30000, 0, "68 10 10 68 08 01 1F 01 03 01 83 00 03 AD 75 14 0D AF 03 18 C0 16", 1},
    {32, 10.0, 0x0, 0, "68 11 11 68 08 01 20 01 03 01 84 00 0A 00 AD 75 14 0D AF 03 18 C9 16", 10},
    {34, 300.0, 0x0, 0, "68 12 12 68 08 01 22 01 03 01 86 00 2C 01 00 AD 75 14 0D AF 03 18 F0 16", 300},
    {35, 1.5, 0x0, 1, "68 12 12 68 08 01 23 01 03 01 87 00 0F 00 02 AD 75 14 0D AF 03 18 D6 16", 1.5},
    {36, 3.0, 0x0, 0, "68 14 14 68 08 01 24 01 03 01 88 00 00 00 40 40 00 AD 75 14 0D AF 03 18 47 16", 3},
};

}  // namespace

// One object of every type: unbalanced (C 0x08), then balanced with the FCB
// alternating from frame to frame, with and without DIR.  Each frame reads
// back through the codec's decoders to the value and flags it was built from,
// and tshark finds nothing malformed in any of them.
TEST(Iec101Encode, GoldenFramesOfEveryType)
{
    TempCwd tmp;   // for tshark's files
    std::vector<Bytes> all;
    const struct {
        const char* module;
        const char* props;
        uint8_t base;   // C before FCB
    } modes[] = {{"Iec101Kp", "", 0x08}, {"Iec101Bal", "", 0x43}, {"Iec101Bal", R"("direction": 1, )", 0xC3}};
    for (const auto& m : modes) {
        Station st(m.module, kDevice, m.props);
        ASSERT_TRUE(st.ok());
        CDevKp* kp = st.kp();
        kp->m_fcbFcv = 0x30;
        uint8_t fcb = 0x10;
        for (const Golden& g : kGolden) {
            SCOPED_TRACE(std::string(m.module) + m.props + " type " + std::to_string(g.type));
            QueueTyped(st, Item(g.type, static_cast<int32_t>(100 + g.type), g.value, g.flags, g.valLD));
            const uint32_t txBefore = st.block()->txCount[0];
            ASSERT_EQ(kp->PrepareVarType(static_cast<uint8_t>(g.type), 0, 3), 1);
            EXPECT_EQ(st.block()->txCount[0], txBefore + 1u);
            const uint8_t c = m.base == 0x08 ? 0x08 : static_cast<uint8_t>(m.base | fcb);
            const std::string want = WithControl(g.frame, c);
            EXPECT_EQ(LastFrame(kp), want);
            EXPECT_EQ(kp->m_fcbFcv, fcb);
            fcb = fcb == 0x10 ? 0x30 : 0x10;
            all.push_back(unhex(LastFrame(kp)));

            std::vector<Decoded> d = DecodeFrame(want);
            ASSERT_EQ(d.size(), 1u);
            EXPECT_EQ(d[0].address, 100 + g.type);
            EXPECT_DOUBLE_EQ(d[0].value, g.received);
            EXPECT_EQ(d[0].flags, static_cast<uint32_t>(g.flags));
            if (g.type >= 30) {
                ASSERT_TRUE(d[0].timed);
                EXPECT_EQ(d[0].time.ms, 30125);
                EXPECT_EQ(d[0].time.minute, 20);
                EXPECT_EQ(d[0].time.hour, 13);
                EXPECT_EQ(d[0].time.day, 15);
                EXPECT_EQ(d[0].time.dow, 5);
                EXPECT_EQ(d[0].time.month, 3);
                EXPECT_EQ(d[0].time.year, 24);
            }
        }
        for (int q = 0; q < QUEUE101_COUNT; ++q)
            EXPECT_EQ(st.commPrg()->QueueCount(q), 0u);
        EXPECT_EQ(LastFrame(kp).empty(), false);
    }
    EXPECT_EQ(iec101peer::tsharkCheck(all, iec101peer::Lengths(), "."), "");
}

// The chooser tries the types in its fixed order, writes the frame with its
// send state, and stops at the first frame.
TEST(Iec101Encode, ObrQueueCommOrderAndWrite)
{
    Station st("Iec101Kp", kDevice);
    CDevKp* kp = st.kp();
    const uint8_t fcb = kp->m_fcbFcv;
    const size_t len = kp->m_lastFrame.length;
    // nothing queued: no frame, nothing changed
    st.clearWritten();
    EXPECT_FALSE(kp->ObrQueueComm(0, 3));
    EXPECT_FALSE(kp->ObrQueueComm(1, 2));
    EXPECT_FALSE(kp->ObrQueueComm(2, 20));
    EXPECT_EQ(kp->m_fcbFcv, fcb);
    EXPECT_EQ(kp->m_lastFrame.length, len);
    EXPECT_TRUE(st.written().empty());

    QueueTyped(st, Item(32, 5, 1));
    QueueTyped(st, Item(9, 6, 1));
    QueueTyped(st, Item(31, 7, 1));
    QueueTyped(st, Item(3, 8, 1));
    std::vector<uint8_t> types;
    kp->m_KpPhase = KP_IDLE;
    while (kp->ObrQueueComm(0, 3)) {
        ASSERT_EQ(st.written().size(), 1u);
        const Bytes f = unhex(st.written()[0]);
        types.push_back(f[6]);
        EXPECT_EQ(kp->m_lastFrame.nextPhase, KP_IDLE);
        EXPECT_EQ(kp->m_lastFrame.repeatCount, 0);
        st.clearWritten();
    }
    EXPECT_EQ(types, (std::vector<uint8_t>{3, 31, 9, 32}));

    // cause 1 is sent as 2 for types 1, 3 and 5 only (tried in the order 1, 9, 5)
    QueueTyped(st, Item(1, 1, 1));
    QueueTyped(st, Item(5, 2, 1));
    QueueTyped(st, Item(9, 3, 1));
    for (uint8_t want : {2, 1, 2}) {
        ASSERT_TRUE(kp->ObrQueueComm(0, 1));
        EXPECT_EQ(kp->m_lastFrame.buf[8], want);
    }
}

// A reserve server consumes what it builds without writing; ListenMode builds
// nothing and leaves the queues; a failed write in unbalanced mode keeps the
// frame for the repetition and its phase.
TEST(Iec101Encode, ObrQueueCommServerListenAndFailure)
{
    Station st("Iec101Kp", kDevice);
    CDevKp* kp = st.kp();
    QueueTyped(st, Item(1, 1, 1));
    QueueTyped(st, Item(1, 2, 1));
    st.commPrg()->m_bServerMain = 0;
    st.clearWritten();
    EXPECT_TRUE(kp->ObrQueueComm(0, 3));
    EXPECT_EQ(st.commPrg()->QueueCount(K101_Ts_0), 0u);
    EXPECT_TRUE(st.written().empty());
    st.commPrg()->m_bServerMain = 1;

    QueueTyped(st, Item(1, 3, 1));
    st.block()->optMask |= M101_OPT_LISTEN;
    kp->m_KpPhase = KP_GI_DATA;
    EXPECT_FALSE(kp->ObrQueueComm(0, 3));
    EXPECT_EQ(kp->m_KpPhase, KP_IDLE);
    EXPECT_EQ(st.commPrg()->QueueCount(K101_Ts_0), 1u);
    st.block()->optMask &= ~M101_OPT_LISTEN;

    // a frame that could not be written is kept for the repetition: the
    // phase goes on
    st.driver().state = KVO_DRV_ACTIVE;   // not writable
    kp->m_KpPhase = KP_GI_DATA;
    EXPECT_TRUE(kp->ObrQueueComm(0, 3));
    EXPECT_EQ(kp->m_KpPhase, KP_GI_DATA);
    EXPECT_EQ(st.commPrg()->QueueCount(K101_Ts_0), 0u);
}

// Packing: SQ runs of consecutive addresses in the interrogation queues, the
// run limit, single objects up to the frame limit, other types left in place
// in their order, and the items dropped with their traces.
TEST(Iec101Encode, PackingTable)
{
    Station st("Iec101Kp", kDevice);
    CDevKp* kp = st.kp();
    _T_M101* b = st.block();
    CCommPrg101* cp = st.commPrg();
    b->bTypeSQ = 1;
    for (int32_t no : {10, 11, 12, 20})
        Queue(st, Q101_Z0, Item(1, no, no == 11 ? 1 : 0));
    ASSERT_EQ(kp->PrepareVar1(2, 20), 3);
    EXPECT_EQ(LastFrame(kp), "68 0B 0B 68 08 01 01 83 14 01 0A 00 00 01 00 AD 16");
    ASSERT_EQ(kp->PrepareVar1(2, 20), 1);
    EXPECT_EQ(LastFrame(kp), "68 09 09 68 08 01 01 81 14 01 14 00 00 B4 16");
    EXPECT_EQ(kp->PrepareVar1(2, 20), 0);

    // 130 consecutive points: 127 in one run (VSQ 0xFF), then 3
    for (int32_t no = 1; no <= 130; ++no)
        Queue(st, Q101_Z1, Item(1, no, 1));
    ASSERT_EQ(kp->PrepareVar1(3, 21), 127);
    EXPECT_EQ(kp->m_lastFrame.buf[7], 0xFF);
    EXPECT_EQ(kp->m_lastFrame.length, 6 + 3 + 1 + 1 + 1 + 2 + 127);
    ASSERT_EQ(kp->PrepareVar1(3, 21), 3);
    EXPECT_EQ(kp->m_lastFrame.buf[7], 0x83);
    EXPECT_EQ(kp->m_lastFrame.buf[10] | (kp->m_lastFrame.buf[11] << 8), 128);

    // without SQ: (253 - 10) / 3 = 81 objects of their own address
    b->bTypeSQ = 0;
    for (int32_t no = 1; no <= 130; ++no)
        Queue(st, Q101_Z0, Item(1, no, 1));
    ASSERT_EQ(kp->PrepareVar1(2, 20), 81);
    EXPECT_EQ(kp->m_lastFrame.buf[7], 81);
    EXPECT_EQ(kp->m_lastFrame.length, 10 + 81 * 3 + 2);
    EXPECT_EQ(cp->QueueCount(Q101_Z0), 49u);
    cp->ResetListQueueZ0();

    // a mixed Comm: the other types stay, in their order
    Queue(st, Q101_Comm, Item(1, 1, 1));
    Queue(st, Q101_Comm, Item(9, 2, 5));
    Queue(st, Q101_Comm, Item(13, 3, 1));
    Queue(st, Q101_Comm, Item(9, 4, 6));
    Queue(st, Q101_Comm, Item(1, 5, 0));
    ASSERT_EQ(kp->PrepareVar9(1, 2), 2);
    EXPECT_EQ(LastFrame(kp), "68 10 10 68 08 01 09 02 02 01 02 00 05 00 00 04 00 06 00 00 28 16");
    std::vector<int32_t> left;
    for (const auto& i : cp->m_ListQueue[Q101_Comm])
        left.push_back(i->no);
    EXPECT_EQ(left, (std::vector<int32_t>{1, 3, 5}));
    cp->ResetListQueueComm();

    // a timed item that never had a value is dropped, the next one is sent
    const uint64_t s = st.host().seq();
    QueueTyped(st, Item(30, 7, 1, 0, 0, 0.0, 0.0));
    QueueTyped(st, Item(30, 8, 1));
    ASSERT_EQ(kp->PrepareVar30(0, 3), 1);
    EXPECT_EQ(kp->m_lastFrame.buf[10], 8);
    EXPECT_TRUE(st.host().waitLog("Нет значения в тег:1007. Передавать не буду", 0, nullptr, s));
    QueueTyped(st, Item(2, 9, 1, 0, 0, 0.0, 0.0));
    const uint8_t fcb = kp->m_fcbFcv;
    EXPECT_EQ(kp->PrepareVar2(0, 3), 0);
    EXPECT_EQ(kp->m_fcbFcv, fcb);
    EXPECT_EQ(cp->QueueCount(K101_Ts_3), 0u);

    // a timed type in an interrogation queue with SQ: dropped with its trace
    b->bTypeSQ = 1;
    Queue(st, Q101_Z1, Item(30, 11, 1));
    Queue(st, Q101_Z1, Item(1, 12, 1));
    Queue(st, Q101_Z1, Item(30, 13, 1));
    EXPECT_EQ(kp->PrepareVar30(3, 21), 0);
    EXPECT_EQ(kp->m_fcbFcv, fcb);
    EXPECT_EQ(cp->QueueCount(Q101_Z1), 1u);
    EXPECT_EQ(countLogs(st.host(), "Ошибочно попал в очередь Z1. Тип:30", s), 2u);
    EXPECT_TRUE(st.host().waitLog(
        [](const kvohost::LogEntry& e) { return e.text == "Ошибочно попал в очередь Z1. Тип:30"; }, 0, nullptr, s));
    Queue(st, Q101_Z2, Item(12, 14, 1));
    EXPECT_EQ(kp->PrepareVar12(4, 22), 0);
    EXPECT_TRUE(st.host().waitLog(
        [](const kvohost::LogEntry& e) { return e.text == "Ошибочно попал в очередь Z2. Тип:12. Передавать не буду"; },
        0, nullptr, s));
    // a selector past the interrogation queues builds nothing
    QueueTyped(st, Item(1, 15, 1));
    EXPECT_EQ(kp->PrepareVar1(5, 3), 0);
    EXPECT_EQ(cp->QueueCount(K101_Ts_0), 1u);
}

// Elements and quality: the mapping by typeQuality, the double point by each
// object's own flags, decimal scaling, OV only where it belongs, SB and the
// time tag, defined bytes for values no field holds, and the local or UTC time
// with timeOutAdd.
TEST(Iec101Encode, ElementsAndQuality)
{
    Station st("Iec101Kp", kDevice);
    CDevKp* kp = st.kp();
    _T_M101* b = st.block();
    // everything after the object address of the one object of the frame
    auto element = [&](const _DataKp& d) {
        QueueTyped(st, d);
        EXPECT_EQ(kp->PrepareVarType(static_cast<uint8_t>(d.type), 0, 3), 1);
        const Bytes f(kp->m_lastFrame.buf + 12, kp->m_lastFrame.buf + kp->m_lastFrame.length - 2);
        return hex(f);
    };
    const int64_t all = 0x2 | 0x4 | 0x8 | 0x40 | 0x80;
    struct Case {
        uint32_t typeQuality;
        uint32_t type;
        double value;
        int64_t flags;
        int32_t valLD;
        const char* element;
    };
    const Case cases[] = {
        // typeQuality 0 and 1 map the flags, 2 sends no quality at all
        {0, 1, 1, all, 0, "F1"},
        {1, 1, 1, all, 0, "F1"},
        {2, 1, 1, all, 0, "01"},
        {0, 9, 1, all, 0, "01 00 F1"},
        {2, 9, 1, all, 0, "01 00 00"},
        {0, 15, 1, all, 0, "01 00 00 00 80"},
        {2, 15, 1, all, 0, "01 00 00 00 00"},
        // OV: measured values and step positions, never points
        {0, 1, 1, 0x40, 0, "01"},
        {0, 5, 1, 0x40, 0, "01 01"},
        {0, 9, 1, 0x40, 0, "01 00 01"},
        // DIQ: the indeterminate states only with 0x30000
        {0, 3, 1, 0x10000, 0, "03"},
        {0, 3, 0, 0x20000, 0, "00"},
        {0, 3, 1, 0, 0, "02"},
        {0, 3, 0, 0, 0, "01"},
        // decimal scaling of scaled values
        {0, 11, 12.345, 0, 2, "D2 04 04"},
        {0, 11, 12.345, 0, 0, "0C 00 00"},
        {0, 11, 12.345, 0x2, 1, "7B 00 82"},
        {2, 11, 12.345, 0x2, 3, "39 30 06"},
        // no value is converted undefined: NaN gives 0, out of range saturates
        {0, 9, NAN, 0, 0, "00 00 00"},
        {0, 9, 1e12, 0, 0, "FF FF 00"},
        {0, 9, -1e12, 0, 0, "00 00 00"},
        {0, 11, 1e12, 0, 3, "FF FF 06"},
        {0, 5, NAN, 0, 0, "00 00"},
        {0, 5, 1e12, 0, 0, "7F 00"},
        {0, 13, NAN, 0, 0, "00 00 00 00 00"},
        {0, 13, 1e12, 0, 0, "A5 D4 68 53 00"},
        {0, 13, 1e300, 0, 0, "FF FF 7F 7F 00"},
        {0, 15, 1e12, 0, 0, "00 10 A5 D4 00"},
        {0, 15, NAN, 0, 0, "00 00 00 00 00"},
        {0, 15, -1e300, 0, 0, "00 00 00 00 00"},
    };
    for (const Case& c : cases) {
        b->typeQuality = c.typeQuality;
        EXPECT_EQ(element(Item(c.type, 1, c.value, c.flags, c.valLD)), c.element)
            << "type " << c.type << " value " << c.value << " typeQuality " << c.typeQuality;
    }

    // each double point of one frame by its own flags
    b->typeQuality = 0;
    Queue(st, Q101_Comm, Item(3, 1, 1, 0x30000));
    Queue(st, Q101_Comm, Item(3, 2, 1));
    Queue(st, Q101_Comm, Item(3, 3, 0, 0x10000));
    Queue(st, Q101_Comm, Item(3, 4, 0));
    ASSERT_EQ(kp->PrepareVar3(1, 2), 4);
    EXPECT_EQ(LastFrame(kp), "68 12 12 68 08 01 03 04 02 01 01 00 03 02 00 02 03 00 00 04 00 01 23 16");

    // SB: the time of substitution (dt), unless the quality is not sent
    EXPECT_EQ(element(Item(30, 1, 1, 0x80, 0, kT, kT + 3600)), "21 AD 75 14 0E AF 03 18");
    b->typeQuality = 2;
    EXPECT_EQ(element(Item(30, 1, 1, 0x80, 0, kT, kT + 3600)), "01 AD 75 14 0D AF 03 18");
    b->typeQuality = 0;

    // local time + timeOutAdd (here across midnight to Saturday), or UTC
    const double late = utcSeconds(2024, 3, 15, 22, 30, 0) + 0.5;
    b->timeOutAdd = 3600;
    EXPECT_EQ(element(Item(36, 1, 0, 0, 0, late)), "00 00 00 00 00 F4 01 1E 02 D0 03 18");
    EXPECT_EQ(element(Item(14, 1, 0, 0, 0, late)), "00 00 00 00 00 F4 01 1E");
    b->bUTC = 1;
    EXPECT_EQ(element(Item(36, 1, 0, 0, 0, late)), "00 00 00 00 00 F4 01 1E 16 AF 03 18");
}

// The control station builds into the current slot with the slot's link
// address and FCB, counts for the slot's device and writes nothing; a slot
// whose last turn carried data, or ListenMode, builds nothing.
TEST(Iec101Encode, ControlStationRole)
{
    const std::string devices = R"([
      { "properties": { "linkAddress": 3, "asduAddressIn": 5 } },
      { "properties": { "linkAddress": 4, "asduAddressIn": 6, "asduAddressOut": 9 } } ])";
    Station st("Iec101Pu", devices);
    ASSERT_TRUE(st.ok());
    CDevPu* pu = st.pu();
    CCommPrg101* cp = st.commPrg();
    QueueTyped(st, Item(1, 100, 1));
    pu->m_curSlot = &pu->m_slots[1];
    pu->m_curSlot->fcbFcv = 0x30;
    pu->m_curSlot->bLastData = 1;
    EXPECT_FALSE(pu->ObrQueueComm(0, 3));
    EXPECT_EQ(cp->QueueCount(K101_Ts_0), 1u);
    pu->m_curSlot->bLastData = 0;
    st.block()->optMask |= M101_OPT_LISTEN;
    EXPECT_FALSE(pu->ObrQueueComm(0, 3));
    st.block()->optMask &= ~M101_OPT_LISTEN;
    st.clearWritten();
    ASSERT_TRUE(pu->ObrQueueComm(0, 3));
    const StationSlot& s = pu->m_slots[1];
    EXPECT_EQ(hex(Bytes(s.buf, s.buf + s.length)),
              "68 09 09 68 73 04 01 01 03 09 64 00 01 EA 16");
    EXPECT_EQ(st.block()->txCount[1], 1u);
    EXPECT_EQ(st.block()->txCount[0], 0u);
    EXPECT_EQ(pu->m_slots[1].fcbFcv, 0x30);
    EXPECT_TRUE(st.written().empty());

    const uint64_t seq = st.host().seq();
    st.block()->bTypeSQ = 1;
    Queue(st, Q101_Z0, Item(30, 1, 1));
    EXPECT_FALSE(pu->ObrQueueComm(2, 20));
    EXPECT_TRUE(st.host().waitLog(
        [](const kvohost::LogEntry& e) { return e.text == "Ошибочно попал в очередь Z0. Тип:30. Передавать не буду"; },
        0, nullptr, seq));
    QueueTyped(st, Item(30, 2, 1, 0, 0, 0.0, 0.0));
    EXPECT_FALSE(pu->ObrQueueComm(0, 3));
    EXPECT_TRUE(st.host().waitLog("Нет значения в архиве:1002. Передавать не буду", 0, nullptr, seq));
}

namespace {

// A sender with other profile answers, as the IEC 104 stations will give.
class ProfileRole final : public iecenc::FrameRole101 {
public:
    bool countsAddress = false;
    ProfileRole() : FrameRole101(Small(), 0x08, 1, 1) {}
    static iecenc::EncodeSettings Small()
    {
        iecenc::EncodeSettings s;
        s.maxFrameSize = 20;
        s.bTypeSQ = true;
        return s;
    }
    void Misplaced(int, const iecenc::MonRow&) override { ADD_FAILURE() << "misplaced"; }
    bool SqFitCountsAddress() override { return countsAddress; }
    bool ReplaceCause1() override { return false; }
};

}  // namespace

// The profile hooks of the shared encoder: the fit test of an SQ run with or
// without the address, timed types packed one by one in a mixed queue that
// has no misplaced items, cause 1 kept.
TEST(Iec101Encode, ProfileHooks)
{
    ProfileRole role;
    IecValueQueue q;
    auto fill = [&](uint32_t type, int n) {
        q.clear();
        for (int i = 0; i < n; ++i)
            q.emplace_back(new _DataKp(Item(type, 10 + i, 1)));
    };
    const iecenc::QueueJob sqJob{&q, true, true, -1, 1};
    fill(1, 20);
    EXPECT_EQ(iecenc::EncodeMonitor(role, *iecenc::MonRowOf(1), sqJob), 8);
    EXPECT_EQ(role.buf[7], 0x88);
    EXPECT_EQ(role.buf[8], 1);
    role.countsAddress = true;
    fill(1, 20);
    EXPECT_EQ(iecenc::EncodeMonitor(role, *iecenc::MonRowOf(1), sqJob), 6);
    role.settings.maxFrameSize = 253;
    fill(30, 3);
    EXPECT_EQ(iecenc::EncodeMonitor(role, *iecenc::MonRowOf(30), sqJob), 3);
    EXPECT_EQ(role.buf[7], 3);
    EXPECT_TRUE(q.empty());
}
