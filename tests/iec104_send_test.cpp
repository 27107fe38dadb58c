// The IEC 104 station object's sent ASDUs in process: frame capacities and
// sequences, the order of the schedulers, quality, value and time
// conversions, the one-object builders at two sets of lengths, the
// quasi-cycle and the interrogation fills.
#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include "Host.h"
#include "iec104_station_util.h"
#include "tz_util.h"

using namespace iec104test;

namespace {

// A line of one station (common address 5) with two transmitted tags per
// type set up and nothing else.
struct SendLine : Station {
    // With no arguments the line has one station at common address 5, and that value appears at
    // byte 10 of every frame built at the default lengths.
    explicit SendLine(const std::string& props = "", const std::string& devices =
                                                         R"([ { "properties": { "asduAddress": 5 } } ])")
        : Station(props, devices)
    {
        WriteShim::install(*host, dev());
    }
    // The first index is the station, in the order of the devices list, and the second is the
    // queue number.
    DataKp104Queue& queue(int q, int station = 0) { return dev()->m_NciOut[station].m_ListQueue[q]; }
    // Picks the queue that Kind104OfType assigns to the type id; the capacity test fills this
    // queue for the spontaneous build and Q104_Comm for the sequence build.
    DataKp104Queue& typed(uint32_t type, int station = 0) { return queue(Kind104OfType(type), station); }
    // One frame from PrepareVarType; empty when none.
    Bytes build(uint8_t type, uint8_t mode, uint16_t cot = 3, int station = 0)
    {
        _DataSend104 f;
        // PrepareVarType returns the count of octets it wrote into f.buf, and 0 when it took
        // nothing, which gives the empty Bytes the tests check for a drained queue.
        uint8_t n = dev()->PrepareVarType(&f, type, mode, cot, station);
        return Bytes(f.buf, f.buf + n);
    }
};

// A tagId of 0 reuses the object address, so Item(1, 30) reports tag 30; the nonzero time keeps
// timed types from being dropped (compare TimedItemWithoutValueDropped), and bInit marks the value
// as set.
std::unique_ptr<_DataKp> Item(uint32_t type, int32_t no, double value = 1.0, int64_t flags = 0, uint32_t tagId = 0)
{
    std::unique_ptr<_DataKp> i(new _DataKp());
    i->type = type;
    i->no = no;
    i->value = value;
    i->flags = flags;
    i->tagId = tagId ? tagId : static_cast<uint32_t>(no);
    i->dt = i->dtcp = 1.7e9;
    i->bInit = 1;
    return i;
}

// With first 1000, step 1 and count 200 the addresses run from 1000 to 1199 without a gap, so the
// sequence encoder sees one long run.
void Fill(DataKp104Queue& q, uint32_t type, int count, int32_t first = 1, int32_t step = 1)
{
    for (int i = 0; i < count; ++i)
        q.push_back(Item(type, first + i * step));
}

// Offsets count from the start octet: 0x68 and the length, four control octets, the type at 6 and
// the structure qualifier at 7, whose low 7 bits count the objects and whose top bit marks a
// sequence; a frame of 7 octets or fewer counts 0.
uint8_t Count(const Bytes& f) { return f.size() > 7 ? f[7] & 0x7F : 0; }
bool Sq(const Bytes& f) { return f.size() > 7 && (f[7] & 0x80); }

}  // namespace

// ---- capacities and sequences ------------------------------------------------------------

// With the default lengths and maxFrameSize 249: objects per frame of each
// type, singly and (untimed types, a common queue, bTypeSQ) in a sequence
// whose fit test counts the address too.
TEST(Iec104Send, CapacitiesAndSequences)
{
    struct Case {
        uint8_t type;
        int single;
        int sequence;   // 0: never packed
    } cases[] = {
        {1, 59, 127}, {3, 59, 127}, {9, 39, 77}, {11, 39, 77}, {13, 29, 46}, {15, 29, 46},
        {2, 33, 0},   {4, 33, 0},   {10, 26, 0}, {12, 26, 0},  {30, 21, 0},  {31, 21, 0},
        {14, 21, 0},  {34, 18, 0},  {35, 18, 0}, {36, 15, 0},
    };
    // A fresh line for each case keeps one type's queues and bTypeSQ out of the next. Worked
    // numbers: one type 1 object takes a 3-octet address and 1 octet, and (249 − 12) / 4 = 59.25
    // gives 59; type 13 needs 3 + 5 octets, and 237 / 8 gives 29.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        SendLine s;
        ASSERT_TRUE(s.setUp);
        EXPECT_EQ(s.block()->maxFrameSize, 249);
        Fill(s.typed(c.type), c.type, 200);
        Bytes f = s.build(c.type, 0);
        EXPECT_EQ(Count(f), c.single);
        EXPECT_FALSE(Sq(f));
        EXPECT_LE(f.size(), 249u);
        // The length octet counts neither the start octet nor itself, hence the 2.
        EXPECT_EQ(f[1] + 2u, f.size());
        // Only the packed objects leave the queue; the others wait for the next frame.
        EXPECT_EQ(s.typed(c.type).size(), 200u - c.single);

        // A sequence needs both bTypeSQ and mode 1. For types 1 and 3 the cap of 127 is the 7-bit
        // object count, well below the 234 one-octet elements that would fit after a single
        // 3-octet address.
        s.block()->bTypeSQ = 1;
        Fill(s.queue(Q104_Comm), c.type, 200);
        f = s.build(c.type, 1);
        EXPECT_EQ(Count(f), c.sequence ? c.sequence : c.single);
        EXPECT_EQ(Sq(f), c.sequence != 0);
        EXPECT_LE(f.size(), 249u);
        // a spontaneous frame is never a sequence
        f = s.build(c.type, 0);
        EXPECT_FALSE(Sq(f));
    }
}

TEST(Iec104Send, SequenceRunsEndAtAGap)
{
    SendLine s;
    ASSERT_TRUE(s.setUp);
    s.block()->bTypeSQ = 1;
    for (int32_t no : {10, 11, 12, 14})
        s.queue(Q104_Comm).push_back(Item(1, no));
    // Addresses 10, 11 and 12 form a run that 14 breaks, so the first frame sends three objects
    // under one address and 14 follows alone.
    Bytes f = s.build(1, 1, 20);
    ASSERT_EQ(Count(f), 3);
    EXPECT_TRUE(Sq(f));
    EXPECT_EQ(f[12], 10);
    // 12 header octets, one 3-octet address and three 1-octet elements.
    EXPECT_EQ(f.size(), 12u + 3 + 3);
    f = s.build(1, 1, 20);
    EXPECT_EQ(Count(f), 1);
    EXPECT_EQ(f[12], 14);
    EXPECT_TRUE(s.queue(Q104_Comm).empty());

    // 200 contiguous addresses are split at the 127 cap, giving 127 and then 73; the third build
    // finds the queue empty.
    Fill(s.queue(Q104_Comm), 1, 200, 1000);
    EXPECT_EQ(Count(s.build(1, 1, 20)), 127);
    EXPECT_EQ(Count(s.build(1, 1, 20)), 73);
    EXPECT_TRUE(s.build(1, 1, 20).empty());
    // the objects were counted for the station
    EXPECT_EQ(s.block()->txCount[0], 204u);
}

// A common queue: only the encoder's type is taken, the others keep their
// place; timed items go singly; cause as given; the station's own address.
TEST(Iec104Send, CommonQueueTakesItsTypeOnly)
{
    SendLine s;
    ASSERT_TRUE(s.setUp);
    DataKp104Queue& q = s.queue(Q104_Comm);
    q.push_back(Item(9, 1, 100));
    q.push_back(Item(1, 2));
    q.push_back(Item(9, 3, 200));
    q.push_back(Item(30, 4));
    // Mode 1 with cause 1: only the two type 9 items are packed.
    Bytes f = s.build(9, 1, 1);
    ASSERT_EQ(Count(f), 2);
    EXPECT_EQ(f[8], 1);   // cause 1 stays 1
    EXPECT_EQ(f[10], 5);  // common address of the station
    // The type 1 and type 30 items keep their order, so type 1 is now at the front.
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q.front()->type, 1u);
    f = s.build(30, 1, 20);
    EXPECT_EQ(Count(f), 1);
    // Type 30 is timed, so it goes alone even from a common queue: 12 header octets, 3 address
    // octets, 1 quality octet and 7 time octets.
    EXPECT_EQ(f.size(), 12u + 3 + 8);
}

TEST(Iec104Send, SchedulerOrderAndCommonQueue)
{
    SendLine s;
    ASSERT_TRUE(s.setUp);
    Fill(s.queue(Q104_Comm), 1, 70);
    Fill(s.queue(Q104_Comm), 9, 5, 500);
    int frames = 0;
    // ObrQueueComm returns true while it sends a frame, so the loop counts frames until the common
    // queue is drained.
    while (s.dev()->ObrQueueComm(1, 20, 0))
        ++frames;
    EXPECT_EQ(frames, 3);
    std::vector<Bytes> sent = s.sendList();
    ASSERT_EQ(sent.size(), 3u);
    // Frames leave in queue order: the 70 type 1 objects as 59 + 11 without a sequence, since
    // bTypeSQ is off, then the five type 9 objects with cause 20 from the call at byte 8.
    EXPECT_EQ(sent[0][6], 1);
    EXPECT_EQ(Count(sent[0]), 59);
    EXPECT_EQ(Count(sent[1]), 11);
    EXPECT_EQ(sent[2][6], 9);
    EXPECT_EQ(Count(sent[2]), 5);
    EXPECT_EQ(sent[2][8], 20);

    // the point scheduler leaves a measured value where it is
    s.queue(Q104_CommTs).push_back(Item(1, 1));
    s.queue(Q104_CommTs).push_back(Item(9, 2));
    // ObrQueueCommTs sends the type 1 item and returns false at the type 9 item, which stays
    // queued.
    EXPECT_TRUE(s.dev()->ObrQueueCommTs(2, 21, 0));
    EXPECT_FALSE(s.dev()->ObrQueueCommTs(2, 21, 0));
    EXPECT_EQ(s.queue(Q104_CommTs).size(), 1u);
}

TEST(Iec104Send, TimedItemWithoutValueDropped)
{
    SendLine s;
    ASSERT_TRUE(s.setUp);
    // The error switch has to be on for the trace line checked at the end.
    s.obj->m_pPrg->m_bTrError = 1;
    auto empty = Item(30, 7, 1, 0, 77);
    // A zero time on a timed type makes the encoder skip the item with a trace instead of sending
    // it, yet the item still leaves the queue.
    empty->dt = empty->dtcp = 0;
    s.typed(30).push_back(std::move(empty));
    s.typed(30).push_back(Item(30, 8));
    Bytes f = s.build(30, 0);
    EXPECT_EQ(Count(f), 1);
    EXPECT_EQ(f[12], 8);
    EXPECT_TRUE(s.typed(30).empty());
    EXPECT_EQ(s.traced("Нет значения в тег:77. Передавать не буду:0.000000/0.000000"), 1u);
}

// ---- conversions ---------------------------------------------------------------------------

TEST(Iec104Send, QualityAndValues)
{
    SendLine s;
    ASSERT_TRUE(s.setUp);
    CDevM104* d = s.dev();
    EXPECT_EQ(d->PrepareQualityTs(0x802), 0x20);
    EXPECT_EQ(d->PrepareQualityTs(0x82), 0xB0);
    EXPECT_EQ(d->PrepareQualityTi(0x42), 0x81);
    EXPECT_EQ(d->PrepareQualityTs(0x42), 0x80);
    EXPECT_EQ(d->PrepareQualityTii(0x8A), 0x80);

    struct Case {
        uint8_t type;
        double value;
        int32_t valLD;
        int64_t flags;
        Bytes element;
    } cases[] = {
        {11, 12.5, 2, 0, {0xE2, 0x04, 0x04}},
        {11, 12.5, 0, 0, {0x0C, 0x00, 0x00}},
        {11, -3.75, 2, 0, {0x89, 0xFE, 0x04}},
        {9, -1.7, 0, 0, {0xFF, 0xFF, 0x00}},
        {9, 65536.0 + 5, 0, 0, {0x05, 0x00, 0x00}},
        {9, NAN, 0, 0x40, {0x00, 0x00, 0x01}},
        {9, 1e12, 0, 0, {0xFF, 0xFF, 0x00}},
        {15, 1e12, 0, 0x2, {0x00, 0x10, 0xA5, 0xD4, 0x80}},   // low 32 bits
        {1, 0.5, 0, 0, {0x00}},
        {1, 1.0, 0, 0x4, {0x41}},
        {3, 1.0, 0, 0x10000, {0x03}},
        {3, 0.0, 0, 0x20000, {0x00}},
        {3, 0.0, 0, 0, {0x01}},
    };
    // Elements start at byte 15, after 12 header octets and the 3-octet address. Worked numbers:
    // 12.5 with valLD 2 becomes 1250 = 0x04E2, low octet first; 65541 keeps its low 16 bits, 5;
    // for type 15, 1e12 = 0xE8D4A51000 keeps 0xD4A51000.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.type) << " " << c.value);
        auto i = Item(c.type, 1, c.value, c.flags);
        i->valLD = c.valLD;
        s.typed(c.type).push_back(std::move(i));
        Bytes f = s.build(c.type, 0);
        ASSERT_EQ(f.size(), 15u + c.element.size());
        EXPECT_EQ(Bytes(f.begin() + 15, f.end()), c.element);
    }
    // a double point with time tag honours the invalid-state marks as well
    s.typed(4).push_back(Item(4, 1, 1.0, 0x10000));
    s.typed(4).push_back(Item(4, 2, 1.0));
    // A type 4 object takes 3 + 1 + 3 octets, so the state octet of the second one is at 15 + 7 =
    // 22.
    Bytes f = s.build(4, 0);
    ASSERT_EQ(Count(f), 2);
    EXPECT_EQ(f[15], 0x03);
    EXPECT_EQ(f[22], 0x02);

    // typeQuality 2: no quality, but the decimal scale stays
    s.block()->typeQuality = 2;
    auto i = Item(11, 1, 12.5, 0x2);
    i->valLD = 2;
    s.typed(11).push_back(std::move(i));
    // Byte 17 is still the high octet of 1250, so the scale by valLD 2 applies whatever
    // typeQuality is.
    f = s.build(11, 0);
    EXPECT_EQ(f[17], 0x04);
}

TEST(Iec104Send, TimeTags)
{
    TzGuard tz("UTC0");
    SendLine s("\"timeOutAdd\": 3600");
    ASSERT_TRUE(s.setUp);
    ASSERT_EQ(s.block()->timeOutAdd, 3600);
    ASSERT_EQ(s.block()->bUTC, 0);
    // Wednesday 2025-10-15 10:15:30.250 UTC
    const double t = 1760523330.25;
    auto i = Item(30, 1);
    i->dt = i->dtcp = t;
    s.typed(30).push_back(std::move(i));
    // The 7-octet tag starts at byte 16, after the header, the address and the quality octet;
    // timeOutAdd 3600 moves 10 h UTC to hour 11.
    Bytes f = s.build(30, 0);
    ASSERT_EQ(f.size(), 23u);
    const uint8_t* tag = f.data() + 16;
    // 30 s × 1000 + 250 ms, low octet first.
    EXPECT_EQ(tag[0] | tag[1] << 8, 30250);
    EXPECT_EQ(tag[2], 15);
    EXPECT_EQ(tag[3], 11);
    // Day 15 with weekday 3 in the top three bits: 15 + 3 × 32 = 111 = 0x6F.
    EXPECT_EQ(tag[4], 0x6F);
    EXPECT_EQ(tag[5], 10);
    EXPECT_EQ(tag[6], 25);

    // a clock tag (function 99) at 0 marks every time tag invalid
    s.block()->bTimeValidTag = 1;
    s.block()->bTimeValid = 0;
    s.typed(2).push_back(Item(2, 1));
    // In a type 2 frame the 3-octet time follows at byte 16, so byte 18 holds the minutes and its
    // top bit is the invalid mark.
    f = s.build(2, 0);
    EXPECT_EQ(f[18] & 0x80, 0x80);
    s.block()->bTimeValid = 1;
    s.typed(2).push_back(Item(2, 1));
    f = s.build(2, 0);
    EXPECT_EQ(f[18] & 0x80, 0);
    _DataSend104 b;
    s.block()->bTimeValid = 0;
    // The clock frame from PrepareVar103 is marked as well; its time starts at byte 15, so the
    // minutes are at byte 17.
    s.dev()->PrepareVar103(&b, 0, 7, 5);
    EXPECT_EQ(b.buf[17] & 0x80, 0x80);
}

// ---- builders -------------------------------------------------------------------------------

TEST(Iec104Send, BuilderGoldens)
{
    struct Lens {
        const char* props;
        unsigned header;   // octets before the object address
        unsigned ioa;
    } lens[] = {{"", 12, 3}, {"\"cotLength\": 1, \"asduAddressLength\": 1, \"NoLength\": 1", 10, 1}};
    for (const Lens& l : lens) {
        SCOPED_TRACE(l.props);
        SendLine s(std::string(l.props) + (l.props[0] ? ", " : "") + "\"timeQU_TU\": 1");
        ASSERT_TRUE(s.setUp);
        CDevM104* d = s.dev();
        // The header, the address and one element octet: 16 at the default lengths and 12 at the
        // short ones.
        const unsigned one = l.header + l.ioa + 1;
        _DataSend104 f;
        // The golden frame: 0x68, length 14, four zero control octets, type 105, count 1, cause 6,
        // common address 5 in two octets, address 0 and element 1.
        d->PrepareVar105(&f, 0, 6, 1, 0);
        ASSERT_EQ(f.length, one);
        EXPECT_EQ(f.buf[1], one - 2);
        if (l.header == 12) {
            EXPECT_EQ(Bytes(f.buf, f.buf + f.length),
                      (Bytes{0x68, 0x0E, 0, 0, 0, 0, 0x69, 0x01, 0x06, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x01}));
        }
        d->PrepareVar45Pu(&f, 300, 0x81, 5);
        EXPECT_EQ(f.buf[6], 45);
        EXPECT_EQ(f.buf[8], 6);
        EXPECT_EQ(f.buf[f.length - 1], 0x85);
        d->PrepareVar45Pu(&f, 300, 0x01, 5);
        EXPECT_EQ(f.buf[f.length - 1], 0x05);
        // PrepareVar46Kp takes the address, common address, command and test bit from these
        // members, not from its arguments.
        d->m_tuIoa = 300;
        d->m_tuCa = 5;
        d->m_tuSco = 0x82;
        d->m_tuTest = 0x80;
        d->PrepareVar46Kp(&f, 0x4A);
        EXPECT_EQ(f.buf[6], 46);
        EXPECT_EQ(f.buf[8], 0xCA);   // P/N, termination, the command's test bit
        EXPECT_EQ(f.buf[f.length - 1], 0x82);
        EXPECT_EQ(f.length, one);
        // The 7-octet time takes the place of the single element octet, hence one + 6.
        d->PrepareVar103(&f, 0, 6, 9);
        EXPECT_EQ(f.length, one + 6);
        d->PrepareVar70(&f, 0, 4, 0);
        EXPECT_EQ(f.buf[6], 70);
        EXPECT_EQ(f.length, one);
        d->PrepareVar100(&f, 0, 20, 7, 5);
        EXPECT_EQ(f.buf[f.length - 1], 20);
    }
    // without a command qualifier only S/E and the state bits stay
    SendLine s;
    _DataSend104 f;
    // At the default lengths the command frame is 12 + 3 + 1 = 16 octets, and the clock frame 12 +
    // 3 + 7 = 22.
    s.dev()->PrepareVar45Pu(&f, 1, 0xFF, 5);
    EXPECT_EQ(f.buf[f.length - 1], 0x83);
    EXPECT_EQ(f.length, 16);
    s.dev()->PrepareVar103(&f, 0, 7, 5);
    EXPECT_EQ(f.length, 22);
}

// ---- quasi-cycle and fills -----------------------------------------------------------------

namespace {

const char kTwoStations[] = R"([ { "properties": { "asduAddress": 5 }, "tags": [
    { "id": 101, "kind": "pass", "properties": { "function": 1, "no": 1 } },
    { "id": 102, "kind": "pass", "properties": { "function": 31, "no": 2 } },
    { "id": 103, "kind": "pass", "properties": { "function": 10, "no": 3 } } ] },
  { "properties": { "asduAddress": 6 }, "tags": [
    { "id": 104, "kind": "pass", "properties": { "function": 9, "no": 4 } } ] } ])";

void SetValue(SendLine& s, uint32_t tagId, double v)
{
    // The item is updated both in m_DataOutList, keyed by tag id, and in the station's per-kind
    // map that the quasi-cycle and the fills read.
    _DataKp* item = (*s.obj->m_pPrg->m_DataOutList)[tagId];
    ASSERT_NE(item, nullptr);
    item->value = v;
    item->bInit = 1;
    item->dt = item->dtcp = 1.7e9;
    const int kind = Kind104OfType(item->type);
    auto& map = s.dev()->m_NciOut[item->device].m_ListData[kind];
    ASSERT_TRUE(map.count(tagId));
    *map[tagId] = *item;
}

}  // namespace

TEST(Iec104Send, QuasiCycleWalksToEachItemsOwnStation)
{
    SendLine s("", kTwoStations);
    ASSERT_TRUE(s.setUp);
    ASSERT_EQ(s.dev()->m_nNciOut, 2);
    SetValue(s, 101, 1);
    SetValue(s, 102, 1);
    SetValue(s, 104, 7);
    // 103 has no value
    std::vector<uint32_t> seen;
    // Each call queues at most one item: two passes over the three valued items, each pass ending
    // with one call that queues nothing, and 103 skipped as it has no value.
    for (int call = 0; call < 8; ++call) {
        size_t before = s.queue(Q104_Comm, 0).size() + s.queue(Q104_Comm, 1).size();
        s.dev()->PrepareDataCikl(0);
        size_t after = s.queue(Q104_Comm, 0).size() + s.queue(Q104_Comm, 1).size();
        seen.push_back(after > before ? 1 : 0);
    }
    // 101, 102, 104, end, 101, 102, 104, end
    EXPECT_EQ(seen, (std::vector<uint32_t>{1, 1, 1, 0, 1, 1, 1, 0}));
    ASSERT_EQ(s.queue(Q104_Comm, 1).size(), 2u);
    EXPECT_EQ(s.queue(Q104_Comm, 1).front()->tagId, 104u);
    ASSERT_EQ(s.queue(Q104_Comm, 0).size(), 4u);
    // The second item in station 0's queue is the copy of 102.
    const _DataKp& dp = **std::next(s.queue(Q104_Comm, 0).begin());
    EXPECT_EQ(dp.type, 3u);   // type 31 copied as 3
    // The copy's deadline lies beyond now plus 59 s.
    EXPECT_GT(dp.deadline, s.obj->m_pPrg->GetNewMS64(59000));
    // the copies go out untimed under the station's own address
    EXPECT_TRUE(s.dev()->ObrQueueComm(1, 2, 1));
    EXPECT_EQ(s.sendList().back()[10], 6);
}

TEST(Iec104Send, FillsTakeValuedItemsInMapOrder)
{
    const char devs[] = R"([ { "properties": { "asduAddress": 5 }, "tags": [
        { "id": 201, "kind": "pass", "properties": { "function": 1, "no": 30 } },
        { "id": 202, "kind": "pass", "properties": { "function": 1, "no": 10 } },
        { "id": 203, "kind": "pass", "properties": { "function": 30, "no": 20 } },
        { "id": 204, "kind": "pass", "properties": { "function": 13, "no": 40 } },
        { "id": 205, "kind": "pass", "properties": { "function": 9, "no": 50 } } ] } ])";
    SendLine s("", devs);
    ASSERT_TRUE(s.setUp);
    // Both switches are on before the fill so that it writes its trace for the item without a
    // value.
    s.obj->m_pPrg->m_bTrQueue = 1;
    s.obj->m_pPrg->m_bTrAllSend = 1;
    SetValue(s, 201, 1);
    SetValue(s, 202, 0);
    SetValue(s, 203, 1);
    SetValue(s, 204, 2.5);
    // 205 has no value
    s.typed(1).push_back(Item(1, 30));
    s.typed(9).push_back(Item(9, 50));

    // Besides setting m_bGiAnswer[0], the fill empties the typed queues and appends the valued
    // items to Q104_Comm.
    s.dev()->AddQueueZ0(0);
    EXPECT_EQ(s.dev()->m_bGiAnswer[0], 1);
    EXPECT_TRUE(s.typed(1).empty());   // the queued changes are discarded
    EXPECT_TRUE(s.typed(9).empty());
    std::vector<int32_t> order;
    std::vector<uint32_t> types;
    for (const auto& i : s.queue(Q104_Comm)) {
        order.push_back(i->no);
        types.push_back(i->type);
    }
    // Ts_0 by tag id, Ts_7 folded to 1, then Ti_F; not sorted by address
    EXPECT_EQ(order, (std::vector<int32_t>{30, 10, 20, 40}));
    EXPECT_EQ(types, (std::vector<uint32_t>{1, 1, 1, 13}));
    EXPECT_EQ(s.traced("AddQueueZ0. Зн-е не инициализировано. В очередь не добавляю. 205/50"), 1u);

    // a group 1 fill empties only the point queues; with bMask0080 nothing
    s.typed(9).push_back(Item(9, 50));
    // AddQueueZ1 puts the three point items 201, 202 and 203 into Q104_CommTs and leaves the type
    // 9 queue as it was.
    s.dev()->AddQueueZ1(0);
    EXPECT_EQ(s.typed(9).size(), 1u);
    EXPECT_EQ(s.queue(Q104_CommTs).size(), 3u);
    s.block()->optMask |= M104_OPT_MASK0080;
    // With M104_OPT_MASK0080 set, AddQueueZ3 appends four items, taking the common queue from 4 to
    // 8, and the queued type 9 change is still kept.
    s.dev()->AddQueueZ3(0);
    EXPECT_EQ(s.queue(Q104_Comm).size(), 8u);
    EXPECT_EQ(s.typed(9).size(), 1u);
}
