// Send-queue maintenance of the IEC 101 station objects in-process: the
// interrogation fills (walk, fold, signed stable order, one deadline, the
// group's queues), the expiry at each queue's head on the deadline clock, and
// the quasi-cycle over the output list across a restart.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OrvDT.h"
#include "iec101_station_util.h"

using namespace iec101test;

namespace {

const int64_t kMono = 5000000;
const int64_t kWallMs = 1710504000250LL;   // 2024-03-15 12:00:00.250 UTC
std::atomic<int64_t> g_mono{kMono};
int64_t FakeMono() { return g_mono.load(); }
int64_t FakeWall() { return kWallMs; }

// The in-process clocks for the time of a test.
struct Clocks {
    Clocks()
    {
        g_mono = kMono;
        COrvDT::SetMonotonicClock(FakeMono);
        COrvDT::SetRealtimeClock(FakeWall);
    }
    ~Clocks()
    {
        COrvDT::SetMonotonicClock(nullptr);
        COrvDT::SetRealtimeClock(nullptr);
    }
};

std::string Pass(uint32_t id, int no, int function, const char* value = nullptr)
{
    return R"({ "id": )" + std::to_string(id) + R"(, "kind": "pass", "properties": { "no": )" + std::to_string(no) +
           R"(, "function": )" + std::to_string(function) + " }" +
           (value ? std::string(R"(, "value": )") + value : std::string()) + " }";
}

std::string Device(const std::vector<std::string>& tags)
{
    std::string t;
    for (const std::string& s : tags)
        t += (t.empty() ? "" : ", ") + s;
    return R"([ { "properties": { "linkAddress": 1, "asduAddressIn": 1, "asduAddressOut": 2 }, "tags": [ )" + t +
           " ] } ]";
}

_DataKp Item(uint32_t type, int32_t no, int64_t deadline, uint32_t tagId = 0)
{
    _DataKp d = {};
    d.type = type;
    d.no = no;
    d.deadline = deadline;
    d.tagId = tagId ? tagId : static_cast<uint32_t>(no);
    return d;
}

std::vector<std::string> Contents(const IecValueQueue& q)
{
    std::vector<std::string> out;
    for (const auto& i : q)
        out.push_back(std::to_string(i->no) + "/" + std::to_string(i->type) + "/" + std::to_string(i->tagId));
    return out;
}

}  // namespace

// Station interrogation: a copy of every last value, never-valued ones too,
// with the untimed type, one deadline, in ascending address; equal addresses
// in walk order (points before measured values).  A tag whose address is no
// object address (-1) is not set up.
TEST(Iec101Queues, InterrogationFillOrder)
{
    Clocks clocks;
    Station st("Iec101Kp", Device({Pass(11, 5, 1, "1"), Pass(12, 2, 1), Pass(13, 7, 1, "0"), Pass(14, 3, 14, "2.5"),
                                   Pass(15, 4, 9, "3"), Pass(16, 4, 3, "1"), Pass(17, -1, 35, "1"),
                                   Pass(18, 8, 16, "1")}));
    ASSERT_TRUE(st.ok());
    CCommPrg101* cp = st.commPrg();
    st.block()->timeQueueLive = 60000;
    st.kp()->AddQueueZ0();
    EXPECT_EQ(Contents(cp->m_ListQueue[Q101_Z0]),
              (std::vector<std::string>{"2/1/12", "3/13/14", "4/3/16", "4/9/15", "5/1/11", "7/1/13"}));
    for (const auto& i : cp->m_ListQueue[Q101_Z0])
        EXPECT_EQ(i->deadline, kMono + 60000);
    EXPECT_TRUE(st.host().waitLog("Тег:17. Тег не обрабатывается", 0));
    // the copies are the last values as they stand, never-valued included
    EXPECT_EQ(cp->m_ListQueue[Q101_Z0].front()->value, 0.0);
    // the last values stay
    EXPECT_EQ(cp->m_ListData[K101_Ti_F_3].size(), 1u);
    EXPECT_EQ(cp->m_ListData[K101_Ti_F_3].begin()->second->type, 14u);
}

// A group fill empties its own queue, Comm and its group's kind queues only.
TEST(Iec101Queues, GroupFillsTouchTheirGroup)
{
    Clocks clocks;
    Station st("Iec101Kp", Device({Pass(11, 5, 1, "1"), Pass(12, 6, 9, "2"), Pass(13, 7, 31, "1")}));
    CCommPrg101* cp = st.commPrg();
    auto fillAll = [&]() {
        for (int q = 0; q < QUEUE101_COUNT; ++q) {
            cp->ResetListQueue(q);
            cp->AddQueue(q, Item(q < KIND101_COUNT ? Kind101Info(q).type : 1, 100 + q, kMono + 1));
        }
    };
    fillAll();
    st.kp()->AddQueueZ1();
    for (int q = 0; q < QUEUE101_COUNT; ++q) {
        SCOPED_TRACE(q);
        if (q == Q101_Z1)
            EXPECT_EQ(Contents(cp->m_ListQueue[q]), (std::vector<std::string>{"5/1/11", "7/3/13"}));
        else if (q == Q101_Comm || (q < KIND101_COUNT && Kind101Info(q).group == 1))
            EXPECT_EQ(cp->QueueCount(q), 0u);
        else
            EXPECT_EQ(cp->QueueCount(q), 1u);
    }
    fillAll();
    st.kp()->AddQueueZ2();
    for (int q = 0; q < QUEUE101_COUNT; ++q) {
        SCOPED_TRACE(q);
        if (q == Q101_Z2)
            EXPECT_EQ(Contents(cp->m_ListQueue[q]), (std::vector<std::string>{"6/9/12"}));
        else if (q == Q101_Comm || (q < KIND101_COUNT && Kind101Info(q).group == 2))
            EXPECT_EQ(cp->QueueCount(q), 0u);
        else
            EXPECT_EQ(cp->QueueCount(q), 1u);
    }
    // the control station fills the same queues with the same code
    fillAll();
    st.pu()->AddQueueZ0();
    EXPECT_EQ(Contents(cp->m_ListQueue[Q101_Z0]), (std::vector<std::string>{"5/1/11", "6/9/12", "7/3/13"}));
    for (int q = 0; q < QUEUE101_COUNT; ++q) {
        if (q != Q101_Z0 && q != Q101_Z1 && q != Q101_Z2) {
            EXPECT_EQ(cp->QueueCount(q), 0u) << q;
        }
    }
}

// The sweep looks at each queue's head only: an item that has not expired
// shields those behind it, one whose deadline is now stays, and the queues go
// in the sweep order with their expiry texts.
TEST(Iec101Queues, ExpiryAtTheHead)
{
    Clocks clocks;
    Station st("Iec101Kp", Device({}));
    CCommPrg101* cp = st.commPrg();
    cp->m_bTrQueue = 1;
    cp->AddQueue(K101_Ts_0, Item(1, 1, kMono + 10, 201));
    cp->AddQueue(K101_Ts_0, Item(1, 2, kMono - 5, 202));
    cp->AddQueue(K101_Ti_N, Item(9, 3, kMono - 1, 203));
    cp->AddQueue(K101_Ti_N, Item(9, 4, kMono, 204));
    cp->AddQueue(K101_Ti_N_3, Item(10, 5, kMono - 1, 205));
    cp->AddQueue(Q101_Comm, Item(16, 6, kMono - 1, 206));
    cp->AddQueue(Q101_Z1, Item(1, 7, kMono - 1, 207));
    cp->AddQueue(Q101_Z2, Item(9, 8, kMono - 100, 208));
    const uint64_t s = st.host().seq();
    st.kp()->CheckQueueTO();
    std::vector<std::string> traces;
    for (const kvohost::LogEntry& e : st.host().logs())
        if (e.seq > s)
            traces.push_back(e.text);
    // each drop with the queue switch, and each queue's count (level 3) in
    // any case
    EXPECT_EQ(traces, (std::vector<std::string>{
                          "Истек ТО. Удалена запись из очереди. Ti_N_3. N:205",
                          "Истек ТО. Удалено из очереди Ti_N_3 записей:1",
                          "Истек ТО. Удалена запись из очереди. TI_N. N:203",
                          "Истек ТО. Удалено из очереди TI_N записей:1",
                          "Истек ТО. Удалена запись из очереди. Comm. Тип:16. N:206",
                          "Истек ТО. Удалено из очереди Comm записей:1",
                          "Истек ТО. Удалена запись из очереди. гр.1. Тип:1. N:207",
                          "Истек ТО. Удалено из очереди гр.1 записей:1",
                          "Истек ТО. Удалена запись из очереди. гр.2. Тип:9. N:208",
                          "Истек ТО. Удалено из очереди гр.2 записей:1",
                      }));
    EXPECT_EQ(cp->QueueCount(K101_Ts_0), 2u);
    EXPECT_EQ(cp->QueueCount(K101_Ti_N), 1u);
    g_mono = kMono + 11;
    st.pu()->CheckQueueTO();
    EXPECT_EQ(cp->QueueCount(K101_Ts_0), 0u);
    EXPECT_EQ(cp->QueueCount(K101_Ti_N), 0u);
    EXPECT_TRUE(st.host().waitLog("Истек ТО. Удалена запись из очереди. TC_0. N:202", 0, nullptr, s));
}

// One valued output per call in ascending tag id, folded and stamped now; a
// call that only goes back to the first; never-valued outputs skipped; an
// output of another type copied as it is without a trace; after a restart the
// walk begins again with a call that queues nothing.
TEST(Iec101Queues, QuasiCycleAcrossARestart)
{
    Clocks clocks;
    Station st("Iec101Kp", Device({Pass(21, 1, 2, "1"), Pass(22, 2, 9), Pass(23, 3, 36, "2.5"),
                                   Pass(24, 4, 16, "7"), Pass(25, 5, 5, "3")}));
    CCommPrg101* cp = st.commPrg();
    CDevKp* kp = st.kp();
    cp->m_bTrQueue = 1;
    st.block()->timeQueueLive = 30000;
    auto step = [&]() {
        const size_t before = cp->QueueCount(Q101_Comm);
        kp->PrepareDataKvCikl();
        if (cp->QueueCount(Q101_Comm) == before)
            return std::string("-");
        const _DataKp& c = *cp->m_ListQueue[Q101_Comm].back();
        EXPECT_EQ(c.dt, kWallMs / 1000.0);
        EXPECT_EQ(c.dtcp, kWallMs / 1000.0);
        EXPECT_EQ(c.deadline, kMono + 30000);
        return std::to_string(c.tagId) + "/" + std::to_string(c.type);
    };
    const uint64_t s = st.host().seq();
    std::vector<std::string> got;
    for (int i = 0; i < 7; ++i)
        got.push_back(step());
    EXPECT_EQ(got, (std::vector<std::string>{"-", "21/1", "23/13", "24/16", "25/5", "-", "21/1"}));
    std::vector<std::string> traces;
    for (const kvohost::LogEntry& e : st.host().logs())
        if (e.seq > s)
            traces.push_back(e.text);
    EXPECT_EQ(traces, (std::vector<std::string>{
                          "Квазицикл. В очередь добавлен ТС_0. N:21/1 Зн-е: 1.000 Флаги:0000",
                          "Квазицикл. В очередь добавлен ТИ_F. N:23/3 Зн-е: 2.500 Флаги:0000",
                          "Квазицикл. В очередь добавлен МДИ N:25/5 Зн-е: 3.000 Флаги:0000",
                          "Квазицикл. В очередь добавлен ТС_0. N:21/1 Зн-е: 1.000 Флаги:0000",
                      }));

    // the walk stands at tag 22 of a list that a restart frees and reads again
    st.restart();
    got.clear();
    for (int i = 0; i < 3; ++i)
        got.push_back(step());
    EXPECT_EQ(got, (std::vector<std::string>{"-", "21/1", "23/13"}));
    // the output list read again alone (no reset of the station) also
    // restarts the walk
    cp->ReadDataKp();
    got.clear();
    for (int i = 0; i < 2; ++i)
        got.push_back(step());
    EXPECT_EQ(got, (std::vector<std::string>{"-", "21/1"}));
    // a stop empties everything: nothing to walk
    st.obj()->RoleReset();
    got.clear();
    for (int i = 0; i < 3; ++i)
        got.push_back(step());
    EXPECT_EQ(got, (std::vector<std::string>{"-", "-", "-"}));
}

// A clock synchronisation moves the spontaneous items of every kind queue into
// Comm in the sweep order, with a new deadline.
TEST(Iec101Queues, MoveIntoComm)
{
    Clocks clocks;
    Station st("Iec101Kp", Device({}));
    CCommPrg101* cp = st.commPrg();
    st.block()->timeQueueLive = 1000;
    cp->AddQueue(Q101_Comm, Item(1, 1, 7));
    cp->AddQueue(K101_Ts2_0, Item(3, 2, 7));
    cp->AddQueue(K101_Ti_N, Item(9, 3, 7));
    cp->AddQueue(K101_Ti_N_3, Item(10, 4, 7));
    cp->AddQueue(K101_Ts_0, Item(1, 5, 7));
    st.kp()->MoveQueuesToComm();
    EXPECT_EQ(Contents(cp->m_ListQueue[Q101_Comm]),
              (std::vector<std::string>{"1/1/1", "5/1/5", "4/10/4", "3/9/3", "2/3/2"}));
    std::vector<int64_t> deadlines;
    for (const auto& i : cp->m_ListQueue[Q101_Comm])
        deadlines.push_back(i->deadline);
    EXPECT_EQ(deadlines, (std::vector<int64_t>{7, kMono + 1000, kMono + 1000, kMono + 1000, kMono + 1000}));
    for (int k = 0; k < KIND101_COUNT; ++k)
        EXPECT_EQ(cp->QueueCount(k), 0u);
}
