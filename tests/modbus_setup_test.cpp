// The Modbus device layer's set-up and state, in-process: the request map's
// poll order, service tags by locID and their fresh binding, duplicate keys and
// command tags, addresses and counts out of range, the output items and their
// image cells; unit loss with repeat 3, recovery on a reserve channel, the
// rates of a period and the expiry of queued writes on the frame's clock.
#include <gtest/gtest.h>
#include <math.h>

#include <atomic>
#include <string>
#include <vector>

#include "modbus_test_util.h"

using kvohost::LogEntry;
using kvohost::Value;
using namespace mbtest;

namespace {

std::atomic<int64_t> g_mono{0};
int64_t FakeMono() { return g_mono; }

// The frame's deadline clock under the test's control while it lives.
struct FakeMonotonic {
    explicit FakeMonotonic(int64_t start)
    {
        g_mono = start;
        COrvDT::SetMonotonicClock(FakeMono);
    }
    ~FakeMonotonic() { COrvDT::SetMonotonicClock(nullptr); }
};

std::vector<uint32_t> pollOrder(const CDevMB& dev)
{
    std::vector<uint32_t> ids;
    for (const auto& e : dev.m_reqMap)
        ids.push_back(e.second->tagId);
    return ids;
}


}  // namespace

// The map is ordered by offset, device, function and address; the descriptor
// takes the device's bBst and addressUnit.
TEST(MbSetUp, PollOrder)
{
    const std::string devices = R"([ { "properties": { "addressUnit": 3, "bBst": true }, "tags": [ )" +
                                tagJson(1, "value", R"("function": 3, "no": 10, "count": 2, "typeVal": 1, "bOpros": true)") + ", " +
                                tagJson(2, "value", R"("function": 1, "no": 5, "count": 8, "typeVal": 19, "bOpros": true)") + ", " +
                                tagJson(3, "value", R"("function": 3, "no": 10, "offset": 1, "typeVal": 6)") + ", " +
                                tagJson(4, "value", R"("function": 3, "no": 2, "count": 1, "typeVal": 2)") + R"( ] },
        { "properties": { "addressUnit": 4 }, "tags": [ )" +
                                tagJson(5, "value", R"("function": 3, "no": 10, "count": 1, "typeVal": 1, "bOpros": true)") + ", " +
                                tagJson(6, "value", R"("function": 1, "no": 0, "offset": 1, "typeVal": 19)") + " ] } ]";
    InProcLine l("", devices);
    DumpOnFailure dump(*l.host);
    ASSERT_TRUE(l.inited);
    l.setUp();
    EXPECT_EQ(pollOrder(*l.dev()), (std::vector<uint32_t>{2, 4, 1, 5, 3, 6}));
    const _DataWr& d = *l.dev()->m_reqMap.at(CDevMB::ReqKey(10, 3, 0, 0));
    EXPECT_EQ(d.tagId, 1u);
    EXPECT_EQ(d.bBst, 1);
    EXPECT_EQ(d.addressUnit, 3u);
    EXPECT_EQ(d.device, 0u);
    EXPECT_EQ(d.count, 2u);
    EXPECT_EQ(d.typeVal, 1u);
    EXPECT_EQ(d.bOpros, 1);
    const _DataWr& e = *l.dev()->m_reqMap.at(CDevMB::ReqKey(10, 3, 1, 0));
    EXPECT_EQ(e.tagId, 5u);
    EXPECT_EQ(e.bBst, 0);
    EXPECT_EQ(e.addressUnit, 4u);
    EXPECT_EQ(l.block()->bBst, 0);   // the last device's
    // each field widened: a device index or an offset never spills into the
    // next field
    EXPECT_EQ(CDevMB::ReqKey(0xFFFF, 0xFFFF, 31, 99), 0xFFFFull | (0xFFFFull << 16) | (31ull << 32) | (99ull << 40));
    EXPECT_EQ(l.prg()->m_DataInList->size(), 6u);
    const mb::_DataKp& in = *l.prg()->m_DataInList->at(6);
    EXPECT_EQ(in.device, 1u);
    EXPECT_EQ(in.function, 1u);
    EXPECT_EQ(in.no, 0u);
}

// 301, 302 and the rate functions of the line's locID are bound (and stored
// as requests); a set-up after a tag changed its function forgets the old
// binding.
TEST(MbSetUp, ServiceTags)
{
    for (int locID : {0, 1}) {
        SCOPED_TRACE("locID " + std::to_string(locID));
        const std::string devices = R"([ { "properties": { "addressUnit": 1 }, "tags": [ )" +
                                    tagJson(11, "value", R"("function": 301)") + ", " +
                                    tagJson(12, "value", R"("function": 302)") + ", " +
                                    tagJson(13, "value", R"("function": 401)") + ", " +
                                    tagJson(14, "value", R"("function": 402)") + ", " +
                                    tagJson(15, "value", R"("function": 403)") + ", " +
                                    tagJson(16, "value", R"("function": 404)") + ", " +
                                    tagJson(17, "value", R"("function": 405)") + ", " +
                                    tagJson(18, "value", R"("function": 406)") + R"( ] },
            { "properties": { "addressUnit": 2 }, "tags": [ )" +
                                    tagJson(21, "value", R"("function": 301)") + " ] } ]";
        InProcLine l(R"("locID": )" + std::to_string(locID), devices);
        DumpOnFailure dump(*l.host);
        ASSERT_TRUE(l.inited);
        l.setUp();
        _T_MB* b = l.block();
        EXPECT_EQ(b->kpStateTag[0], 11u);
        EXPECT_EQ(b->kpStateTag[1], 21u);
        EXPECT_EQ(b->chanStateTag, 12u);
        EXPECT_EQ(b->rxRateTag[0], locID ? 16u : 13u);
        EXPECT_EQ(b->wrRateTag[0], locID ? 17u : 14u);
        EXPECT_EQ(b->txRateTag[0], locID ? 18u : 15u);
        EXPECT_EQ(l.dev()->m_reqMap.size(), 9u);
        for (const auto& e : l.dev()->m_reqMap)
            EXPECT_EQ(e.second->bOpros, 0);

        setIntProp(*l.host, l.host->tag(1, 11)->propHandle, "function", 3);
        setIntProp(*l.host, l.host->tag(1, locID ? 16 : 13)->propHandle, "function", 3);
        l.obj->RoleReset();
        l.prg()->ReadDataKp();
        l.obj->RoleSetUp();
        EXPECT_EQ(b->kpStateTag[0], 0u);
        EXPECT_EQ(b->kpStateTag[1], 21u);
        EXPECT_EQ(b->rxRateTag[0], 0u);
        uint64_t s = l.host->seq();
        l.dev()->InitStatePu();
        Value v;
        EXPECT_FALSE(lastWrite(*l.host, 11, &v, s));
        EXPECT_TRUE(lastWrite(*l.host, 21, &v, s));
    }
}

// Two input tags with one key: the later takes the entry.  A command tag read
// twice: traced, one descriptor.  Addresses outside 0..65535 skip their tag
// with a trace; counts above the Modbus limits and functions without a read
// request are not polled.
TEST(MbSetUp, DuplicatesAndLimits)
{
    const std::string devices = R"([ { "properties": { "addressUnit": 9, "bBst": true }, "tags": [ )" +
        tagJson(1, "value", R"("function": 3, "no": 7, "count": 1, "typeVal": 1)") + ", " +
        tagJson(2, "value", R"("function": 3, "no": 7, "count": 1, "typeVal": 2)") + ", " +
        tagJson(3, "value", R"("function": 3, "no": -1)") + ", " +
        tagJson(4, "value", R"("function": 3, "no": 65536)") + ", " +
        tagJson(5, "value", R"("function": 3, "no": 65535)") + ", " +
        tagJson(20, "value", R"("function": 1, "no": 100, "count": 2000, "bOpros": true)") + ", " +
        tagJson(21, "value", R"("function": 2, "no": 100, "count": 2001, "bOpros": true)") + ", " +
        tagJson(22, "value", R"("function": 4, "no": 100, "count": 125, "bOpros": true)") + ", " +
        tagJson(23, "value", R"("function": 3, "no": 100, "count": 126, "bOpros": true)") + ", " +
        tagJson(24, "value", R"("function": 104, "no": 100, "count": 62, "bOpros": true)") + ", " +
        tagJson(25, "value", R"("function": 103, "no": 100, "count": 63, "bOpros": true)") + ", " +
        tagJson(26, "value", R"("function": 3, "no": 200, "count": -1, "bOpros": true)") + ", " +
        tagJson(27, "value", R"("function": 6, "no": 100, "count": 5000, "bOpros": true)") + ", " +
        tagJson(30, "pass", R"("function": 6, "no": 65536)") + ", " +
        tagJson(31, "pass", R"("function": 16, "no": 65535, "typeVal": 5)") + ", " +
        tagJson(40, "cmdPass", R"("function": 5, "no": 70000)") + ", " +
        tagJson(41, "cmdPass", R"("function": 5, "no": 17, "typeVal": 2)") + " ] } ]";
    InProcLine l("", devices);
    DumpOnFailure dump(*l.host);
    ASSERT_TRUE(l.inited);
    l.setUp();
    const ReqMap& m = l.dev()->m_reqMap;
    EXPECT_EQ(m.at(CDevMB::ReqKey(7, 3, 0, 0))->tagId, 2u);
    EXPECT_EQ(l.prg()->m_DataInList->count(1), 1u);
    for (uint32_t id : {3u, 4u}) {
        EXPECT_EQ(l.prg()->m_DataInList->count(id), 0u);
        for (const auto& e : m)
            EXPECT_NE(e.second->tagId, id);
    }
    EXPECT_EQ(m.at(CDevMB::ReqKey(65535, 3, 0, 0))->tagId, 5u);
    EXPECT_TRUE(l.host->waitLog("Тег:3. Адрес no=-1 вне диапазона 0..65535. Тег не обрабатывается", 0));
    EXPECT_TRUE(l.host->waitLog("Тег:4. Адрес no=65536 вне диапазона 0..65535. Тег не обрабатывается", 0));
    struct Poll {
        uint32_t no, function, tagId;
        bool polled;
    };
    for (const Poll& p : {Poll{100, 1, 20, true}, Poll{100, 2, 21, false}, Poll{100, 4, 22, true},
                          Poll{100, 3, 23, false}, Poll{100, 104, 24, true}, Poll{100, 103, 25, false},
                          Poll{200, 3, 26, false}, Poll{100, 6, 27, false}}) {
        SCOPED_TRACE(p.tagId);
        EXPECT_EQ(m.at(CDevMB::ReqKey(p.no, p.function, 0, 0))->bOpros, p.polled ? 1 : 0);
    }
    EXPECT_TRUE(l.host->waitLog("Тег:21. Количество count=2001 больше допустимого 2000 для функции 2. Не опрашивается", 0));
    EXPECT_TRUE(l.host->waitLog("Тег:23. Количество count=126 больше допустимого 125 для функции 3. Не опрашивается", 0));
    EXPECT_TRUE(l.host->waitLog("Тег:25. Количество count=63 больше допустимого 62 для функции 103. Не опрашивается", 0));
    // a function without a read request is not polled
    EXPECT_TRUE(l.host->waitLog("Тег:27. Функция 6 не имеет запроса чтения. Не опрашивается", 0));
    EXPECT_TRUE(l.host->waitLog("Тег:26. Количество count=-1 больше допустимого 125 для функции 3. Не опрашивается", 0));

    // output tags: out of range skipped (and reported missing), 65535 in its image
    EXPECT_EQ(l.prg()->m_DataOutList->count(30), 0u);
    EXPECT_TRUE(l.host->waitLog("Тег:30. Адрес no=65536 вне диапазона 0..65535. Тег не обрабатывается", 0));
    EXPECT_TRUE(l.host->waitLog("N:30 не найден в m_DataOutList", 0));
    EXPECT_EQ(l.prg()->m_regImage[65535].typeVal, 5u);
    // command tags
    EXPECT_EQ(l.prg()->m_TuOutList->count(40), 0u);
    EXPECT_TRUE(l.host->waitLog("Тег:40. Адрес no=70000 вне диапазона 0..65535. Тег не обрабатывается", 0));
    ASSERT_EQ(l.prg()->m_TuOutList->count(41), 1u);
    mb::_DataKp* cmd = l.prg()->m_TuOutList->at(41);
    EXPECT_EQ(cmd->no, 17u);
    EXPECT_EQ(cmd->function, 5u);
    EXPECT_EQ(cmd->typeVal, 2u);
    EXPECT_EQ(cmd->bBst, 1);
    EXPECT_EQ(cmd->addressUnit, 9u);
    EXPECT_EQ(cmd->device, 0u);
    EXPECT_EQ(cmd->bInit, 0);
    cmd->bInit = 1;
    uint64_t s = l.host->seq();
    l.dev()->InitPu();
    EXPECT_TRUE(l.host->waitLog("Ошибка. Перекрытие передаваемых адресов ТУ. Лог.N:0 Тег:41", 0, nullptr, s));
    EXPECT_EQ(l.prg()->m_TuOutList->size(), 1u);
    EXPECT_EQ(l.prg()->m_TuOutList->at(41), cmd);
    EXPECT_EQ(cmd->bInit, 0);
}

// Output items and their cells: the tag's current value (a double kept whole,
// its float and 16-bit forms), the keys and the device's keys; functions 1, 2
// and 5 in the bit image, the others in the register image.
TEST(MbSetUp, OutputItemsAndImages)
{
    const std::string devices = R"([ { "properties": { "addressUnit": 2, "bBst": true }, "tags": [
        { "id": 50, "kind": "pass", "properties": { "function": 5, "no": 7 }, "value": true },
        { "id": 51, "kind": "pass", "properties": { "function": 6, "no": 7, "typeVal": 2 },
          "value": { "value": 40000, "flag": 4 } },
        { "id": 52, "kind": "pass", "properties": { "function": 16, "no": 8, "typeVal": 9 }, "value": 16777217.0 },
        { "id": 53, "kind": "pass", "properties": { "function": 6, "no": 9, "typeVal": 1 } } ] } ])";
    InProcLine l("", devices);
    DumpOnFailure dump(*l.host);
    ASSERT_TRUE(l.inited);
    l.setUp();
    const mb::_DataKp& a = *l.prg()->m_DataOutList->at(50);
    EXPECT_EQ(a.bInit, 1);
    EXPECT_EQ(a.value, 1.0);
    EXPECT_EQ(a.addressUnit, 2u);
    EXPECT_EQ(a.bBst, 1);
    EXPECT_EQ(l.prg()->m_bitImage[7].valueF, 1.0f);
    const mb::_DataKp& b = *l.prg()->m_DataOutList->at(51);
    EXPECT_EQ(b.value16, 0x9C40);
    EXPECT_EQ(b.value16b, 0x9C40);
    EXPECT_EQ(b.flags, 4u);
    EXPECT_EQ(l.prg()->m_regImage[7].value16, 0x9C40);
    EXPECT_EQ(l.prg()->m_regImage[7].typeVal, 2u);
    EXPECT_EQ(l.prg()->m_regImage[7].flags, 4u);
    EXPECT_EQ(l.prg()->m_bitImage[7].typeVal, 0u);
    const mb::_DataKp& c = *l.prg()->m_DataOutList->at(52);
    EXPECT_EQ(c.value, 16777217.0);
    EXPECT_EQ(c.valueF, 16777216.0f);
    EXPECT_EQ(l.prg()->m_regImage[8].value, 16777217.0);
    EXPECT_EQ(l.prg()->m_regImage[8].typeVal, 9u);
    const mb::_DataKp& d = *l.prg()->m_DataOutList->at(53);
    EXPECT_EQ(d.bInit, 0);
    EXPECT_EQ(d.value, 0.0);
    EXPECT_EQ(l.prg()->m_regImage[9].typeVal, 1u);
}

// With repeat 3 and one request a cycle a unit is lost at the end of the third
// cycle without answer; with five requests a cycle at the end of the first.
// The loss clears the ignore count; a recovery sets the channel state by the
// redundancy rule.
TEST(MbState, LossAndRecovery)
{
    const char* devices = R"([ { "properties": { "addressUnit": 4 }, "tags": [
        { "id": 11, "kind": "value", "properties": { "function": 301 } },
        { "id": 12, "kind": "value", "properties": { "function": 302 } } ] } ])";
    for (int perCycle : {1, 5}) {
        SCOPED_TRACE(std::to_string(perCycle) + " requests a cycle");
        InProcLine l("", devices);
        DumpOnFailure dump(*l.host);
        ASSERT_TRUE(l.inited);
        l.setUp();
        CDevMB* dev = l.dev();
        UnitSlot& u = dev->m_unitSlot[0];
        uint64_t s = l.host->seq();
        u.newState = 1;
        dev->ObrStateKp();
        dev->ObrStateRtu();
        EXPECT_EQ(u.bAlive, 1);
        EXPECT_EQ(l.block()->bAlive, 1);
        EXPECT_EQ(l.block()->chanState, MB_CHAN_MAIN);
        Value v;
        ASSERT_TRUE(lastWrite(*l.host, 11, &v, s));
        EXPECT_EQ(v.b, 1);
        ASSERT_TRUE(lastWrite(*l.host, 12, &v, s));
        EXPECT_EQ(v.b, 1);
        EXPECT_TRUE(l.host->waitLog("Восстановление КП:4. Состояние основной", 0, nullptr, s));

        dev->m_ignoreCount = 2;
        l.block()->regValue = 3;
        int cycles = 0;
        while (u.bAlive && cycles < 5) {
            ++cycles;
            u.newState = 0;
            u.failCount += perCycle;
            s = l.host->seq();
            dev->ObrStateKp();
            dev->ObrStateRtu();
            if (u.bAlive) {
                EXPECT_TRUE(l.host->waitLog("Состояние КП:4. Повтор:" + std::to_string(u.failCount), 0, nullptr, s));
            }
        }
        EXPECT_EQ(cycles, perCycle == 1 ? 3 : 1);
        EXPECT_TRUE(l.host->waitLog("Пропадание КП:4/" + std::to_string(perCycle == 1 ? 3 : 5), 0, nullptr, s));
        ASSERT_TRUE(lastWrite(*l.host, 11, &v, s));
        EXPECT_EQ(v.b, 0);
        EXPECT_EQ(dev->m_ignoreCount, 0);
        EXPECT_EQ(l.block()->bAlive, 0);
        EXPECT_EQ(l.block()->regValue, 0);
    }

    // a redundant line that is not its group's main line recovers as reserve
    Config cfg;
    cfg.props = R"("redLine": 1)";
    cfg.devices = devices;
    cfg.group = R"("mainLine": 2, )";
    cfg.otherLines = R"(, { "number": 2 })";
    InProcLine l(cfg.json());
    ASSERT_TRUE(l.inited);
    l.setUp();
    l.block()->chanState = MB_CHAN_MAIN;
    uint64_t s = l.host->seq();
    l.dev()->m_unitSlot[0].newState = 1;
    l.dev()->ObrStateKp();
    EXPECT_EQ(l.block()->chanState, MB_CHAN_RESERVE);
    Value v;
    ASSERT_TRUE(lastWrite(*l.host, 12, &v, s));
    EXPECT_EQ(v.b, 0);
    EXPECT_TRUE(l.host->waitLog("Восстановление КП:4. Состояние резервный", 0, nullptr, s));
}

// At the end of a rate period: the rates of every device (count / period in
// whole seconds) to their tags, traced with bit 13, the counts zeroed.
TEST(MbState, Rates)
{
    TempCwd cwd;
    ASSERT_TRUE(cwd.ok());
    cwd.writeIni("DEBUG_MASK=2000\nCIKL_WR_CNT=10\n", "KvoOrvMB.ini");
    FakeMonotonic clock(5000000);
    const char* devices = R"([ { "properties": { "addressUnit": 4 }, "tags": [
        { "id": 13, "kind": "value", "properties": { "function": 401 } },
        { "id": 14, "kind": "value", "properties": { "function": 402 } },
        { "id": 15, "kind": "value", "properties": { "function": 403 } } ] } ])";
    InProcLine l("", devices);
    DumpOnFailure dump(*l.host);
    ASSERT_TRUE(l.inited);
    l.setUp();
    l.block()->rxCount[0] = 57;
    l.block()->wrCount[0] = 12;
    uint64_t s = l.host->seq();
    g_mono = 5000000 + 9999;
    l.dev()->ThreadLive();
    Value v;
    EXPECT_FALSE(lastWrite(*l.host, 13, &v, s));
    g_mono = 5000000 + 10001;
    l.dev()->ThreadLive();
    ASSERT_TRUE(lastWrite(*l.host, 13, &v, s));
    EXPECT_NEAR(v.number(), 5.7, 1e-6);
    ASSERT_TRUE(lastWrite(*l.host, 14, &v, s));
    EXPECT_NEAR(v.number(), 1.2, 1e-6);
    ASSERT_TRUE(lastWrite(*l.host, 15, &v, s));
    EXPECT_EQ(v.number(), 0.0);
    EXPECT_TRUE(l.host->waitLog("Счетчики. КП:0       5.7/   1.2/   0.0", 0, nullptr, s));
    EXPECT_EQ(l.block()->rxCount[0], 0u);
    EXPECT_NEAR(l.block()->rxRate[0], 5.7f, 1e-6);
}

// Queued writes expire 10 s after they were queued, oldest first, and only at
// the end of a rate period (CIKL_WR_CNT=1: once a second, not every pass).
TEST(MbState, QueueExpiry)
{
    TempCwd cwd;
    ASSERT_TRUE(cwd.ok());
    cwd.writeIni("DEBUG_MASK=80\nCIKL_WR_CNT=1\n", "KvoOrvMB.ini");
    const int64_t t0 = 7000000;
    FakeMonotonic clock(t0);
    const std::string devices = R"([ { "properties": { "addressUnit": 1 }, "tags": [ )" +
                                tagJson(51, "pass", R"("function": 6, "no": 1)") + ", " +
                                tagJson(52, "pass", R"("function": 6, "no": 2)") + ", " +
                                tagJson(53, "pass", R"("function": 6, "no": 3)") + " ] } ]";
    InProcLine l(R"("timeTO_R": 0)", devices);
    DumpOnFailure dump(*l.host);
    ASSERT_TRUE(l.inited);
    l.setUp();
    l.block()->chanState = MB_CHAN_MAIN;
    l.prg()->GetServerStatus();
    for (int i = 0; i < 3; ++i) {
        g_mono = t0 + 100 * i;
        ASSERT_EQ(l.host->routeValue(51 + i, Value::real(i)), 1);
        l.obj->ProcessingRouter();
    }
    ASSERT_EQ(l.prg()->QueueOutCount(), 3u);
    // the first period ends 10 s after the start (the file's 1 s counts from then)
    g_mono = t0 + 10150;
    uint64_t s = l.host->seq();
    l.dev()->ThreadLive();
    EXPECT_EQ(l.prg()->QueueOutCount(), 1u);
    LogEntry a, b;
    ASSERT_TRUE(l.host->waitLog("Истек ТО. Удалена запись из очереди m_ListQueueOut. N:51", 0, &a, s));
    ASSERT_TRUE(l.host->waitLog("Истек ТО. Удалена запись из очереди m_ListQueueOut. N:52", 0, &b, s));
    EXPECT_LT(a.seq, b.seq);
    EXPECT_EQ(l.prg()->m_ListQueueOut.front()->tagId, 53u);
    // expired, but the period has not ended
    g_mono = t0 + 10500;
    l.dev()->ThreadLive();
    EXPECT_EQ(l.prg()->QueueOutCount(), 1u);
    g_mono = t0 + 11200;
    l.dev()->ThreadLive();
    EXPECT_EQ(l.prg()->QueueOutCount(), 0u);
    EXPECT_TRUE(l.host->waitLog("N:53", 0, nullptr, s));
}
