// The IEC 104 station object's set-up and life: stations and tags read into
// the station records (64 of 65 devices, pair keys, overlaps, service tags
// by locID, last values), descriptions that end the run, Reset and the
// expiry sweep; redundancy of two lines of one group; stop, restart and a
// restart that fails in the tag set-up.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Host.h"
#include "OrvDT.h"
#include "iec104_peer.h"
#include "iec104_station_util.h"

using kvohost::Host;
using kvohost::LogEntry;
using kvohost::Value;
using namespace iec104test;
using namespace iec104peer;

namespace {

const char kConnected[] = "CMek104::Connect. Соединение установлено";

bool Level2(Host& h, const std::string& text, uint32_t line = 1, uint64_t since = 0)
{
    for (const LogEntry& l : h.logs())
        if (!l.node && l.line == line && l.seq > since && l.level == KVO_TRACE_ERROR && l.text == text)
            return true;
    return false;
}

size_t Count(Host& h, const std::string& text, uint32_t line = 1, uint64_t since = 0)
{
    size_t n = 0;
    for (const LogEntry& l : h.logs())
        n += !l.node && l.line == line && l.seq > since && l.text == text;
    return n;
}

}  // namespace

// ---- set-up -------------------------------------------------------------------------

// 65 devices: the first 64 are stations, the 65th is traced and skipped.
TEST(Iec104Setup, SixtyFiveDevices)
{
    std::string devs = "[";
    for (int i = 0; i < 65; ++i)
        devs += std::string(i ? ", " : "") + R"({ "properties": { "asduAddress": )" + std::to_string(i + 1) +
                R"( }, "tags": [ { "id": )" + std::to_string(1000 + i) +
                R"(, "kind": "value", "properties": { "function": 1, "no": 5 } } ] })";
    devs += "]";
    Station s("", devs);
    DumpOnFailure dump(*s.host);
    ASSERT_TRUE(s.setUp);
    CDevM104* d = s.dev();
    EXPECT_EQ(d->m_nNciIn, 64);
    EXPECT_EQ(d->m_nNciOut, 64);
    EXPECT_EQ(d->m_NciIn[63].asduAddress, 64);
    EXPECT_EQ(d->m_NciOut[63].device, 63u);
    EXPECT_EQ(s.traced("Устройство 64 за пределами таблицы из 64 КП. Не обрабатываю", KVO_TRACE_ERROR), 1u);
    EXPECT_EQ(s.obj->m_pPrg->m_DataInList->count(1063), 1u);
    EXPECT_EQ(s.obj->m_pPrg->m_DataInList->count(1064), 0u);
}

// Input tags: pair keys (no_d << 32) beside plain addresses, overlaps traced
// with the later tag winning, service tags by locID; command tags of both
// sides; transmitted tags into the last-value map of their type.
TEST(Iec104Setup, TagsIntoStationRecords)
{
    const std::string devs = R"([ { "properties": { "asduAddress": 7 }, "tags": [
        { "id": 10, "kind": "value", "properties": { "function": 1, "no": 5 } },
        { "id": 11, "kind": "value", "properties": { "function": 1, "no": 7, "no_d": 5, "bIN": true } },
        { "id": 12, "kind": "value", "properties": { "function": 1, "no": 5, "bSign": true } },
        { "id": 13, "kind": "value", "properties": { "function": 1, "no": 8, "no_d": 5 } },
        { "id": 14, "kind": "value", "properties": { "function": 301, "no": 20 } },
        { "id": 15, "kind": "value", "properties": { "function": 302, "no": 21 } },
        { "id": 16, "kind": "value", "properties": { "function": 401, "no": 22 } },
        { "id": 17, "kind": "value", "properties": { "function": 402, "no": 23 } },
        { "id": 18, "kind": "value", "properties": { "function": 403, "no": 24 } },
        { "id": 19, "kind": "value", "properties": { "function": 404, "no": 25 } },
        { "id": 20, "kind": "value", "properties": { "function": 405, "no": 26 } },
        { "id": 21, "kind": "value", "properties": { "function": 406, "no": 27 } },
        { "id": 30, "kind": "cmdSource", "properties": { "function": 45, "no": 100 } },
        { "id": 31, "kind": "cmdSource", "properties": { "function": 46, "no": 100 } },
        { "id": 40, "kind": "cmdPass", "properties": { "function": 46, "no": 200, "addrOn": 201, "addrOff": 202,
          "valOn": 2, "valOff": 1 } },
        { "id": 50, "kind": "pass", "properties": { "function": 1, "no": 300 } },
        { "id": 51, "kind": "pass", "properties": { "function": 5, "no": 301 } },
        { "id": 52, "kind": "pass", "properties": { "function": 36, "no": 302 }, "value": 2.5 } ] } ])";
    for (int locID : {0, 1}) {
        SCOPED_TRACE(locID);
        Station s(R"("locID": )" + std::to_string(locID), devs);
        DumpOnFailure dump(*s.host);
        ASSERT_TRUE(s.setUp);
        CDevM104* d = s.dev();
        const InTagMap104& in = *d->m_NciIn[0].inTagMap;
        ASSERT_EQ(in.count(5), 1u);
        EXPECT_EQ(in.at(5)->tagId, 12u);   // later wins
        EXPECT_EQ(in.at(5)->bSign, 1);
        ASSERT_EQ(in.count(7), 1u);
        EXPECT_EQ(in.at(7)->pairKey, 7u | (5ull << 32));
        ASSERT_EQ(in.count(5ull << 32), 1u);
        EXPECT_EQ(in.at(5ull << 32)->tagId, 11u);   // the first pair keeps its key
        EXPECT_EQ(in.at(5ull << 32)->bIN, 1);
        EXPECT_NE(in.at(5ull << 32).get(), in.at(7).get());
        EXPECT_EQ(in.count(8), 1u);
        EXPECT_EQ(s.traced("Ошибка в T_M104_NCI_IN. Перекрытие адресов. Лог.N:0 Адрес:5", KVO_TRACE_ERROR), 2u);
        // service functions are input tags too
        EXPECT_EQ(in.count(20), 1u);
        const _T_M104* b = s.block();
        EXPECT_EQ(b->kpStateTag, 14u);
        EXPECT_EQ(b->chanStateTag, 15u);
        EXPECT_EQ(b->rxRateTag[0], locID == 0 ? 16u : 19u);
        EXPECT_EQ(b->wrRateTag[0], locID == 0 ? 17u : 20u);
        EXPECT_EQ(b->txRateTag[0], locID == 0 ? 18u : 21u);
        for (uint32_t id = 10; id <= 21; ++id)
            EXPECT_EQ(s.obj->m_pPrg->m_DataInList->count(id), 1u) << id;

        const TuInMap104& tuIn = *d->m_NciIn[0].tuInMap;
        ASSERT_EQ(tuIn.count(100), 1u);
        EXPECT_EQ(tuIn.at(100)->tagId, 31u);
        EXPECT_EQ(s.traced("Ошибка. Перекрытие принимаемых адресов ТУ. Лог.N:0 Адрес:100", KVO_TRACE_ERROR), 1u);
        const TuOutMap& tuOut = d->m_NciOut[0].m_ListTuOut;
        ASSERT_EQ(tuOut.count(40), 1u);
        EXPECT_EQ(tuOut.at(40)->addrOn, 201u);
        EXPECT_EQ(tuOut.at(40)->valOff, 1u);
        EXPECT_EQ(tuOut.at(40)->function, 46u);

        EXPECT_EQ(d->m_NciOut[0].m_ListData[Kind104OfType(1)].count(50), 1u);
        ASSERT_EQ(d->m_NciOut[0].m_ListData[Kind104OfType(36)].count(52), 1u);
        EXPECT_EQ(d->m_NciOut[0].m_ListData[Kind104OfType(36)].at(52)->value, 2.5);
        EXPECT_EQ(s.traced("Неизвестный тип кадра:5 на передачи. tag:51", 4), 1u);
        EXPECT_EQ(d->m_NciIn[0].asduAddress, 7);
    }
}

// A transmitted tag whose value list entry is gone ends the set-up.
TEST(Iec104Setup, PassTagMissingFromTheList)
{
    Station s("", R"([ { "properties": { "asduAddress": 1 }, "tags": [
        { "id": 50, "kind": "pass", "properties": { "function": 1, "no": 300 } } ] } ])");
    ASSERT_TRUE(s.setUp);
    s.dev()->Reset();
    s.obj->m_pPrg->ReadDataKp();
    delete (*s.obj->m_pPrg->m_DataOutList)[50];
    s.obj->m_pPrg->m_DataOutList->erase(50);
    EXPECT_EQ(s.dev()->InitKp(), 1);
    EXPECT_EQ(s.traced("N:50 не найден в m_DataOutList", 4), 1u);
}

// Descriptions that end the run before any transport opens: a device without
// an integer "asduAddress".  An address that is no station's (0, too wide for
// its field, negative, the broadcast address) skips its device with a trace
// and the run goes on.
TEST(Iec104Setup, UnusableDescriptionEndsTheRun)
{
    struct Case {
        const char* name;
        std::string more;
        std::string devices;
        bool ends;
        const char* skipped;   // the skip trace, when the run goes on
    };
    const Case cases[] = {
        {"no asduAddress", "", R"([ { "properties": { "asduAddress": 1 } }, { "properties": { "other": 1 } } ])",
         true, nullptr},
        {"text asduAddress", "", R"([ { "properties": { "asduAddress": "1" } } ])", true, nullptr},
        {"300 with length 1", R"(, "asduAddressLength": 1)", R"([ { "properties": { "asduAddress": 300 } } ])", false,
         "ReadOpisMagIn. Адрес КП:300 недопустим. Устройство Лог.N:0 не обрабатывается"},
        {"negative", "", R"([ { "properties": { "asduAddress": -1 } } ])", false,
         "ReadOpisMagIn. Адрес КП:-1 недопустим. Устройство Лог.N:0 не обрабатывается"},
        {"above 65535", "", R"([ { "properties": { "asduAddress": 65536 } } ])", false,
         "ReadOpisMagIn. Адрес КП:65536 недопустим. Устройство Лог.N:0 не обрабатывается"},
        {"zero", "", R"([ { "properties": { "asduAddress": 0 } } ])", false,
         "ReadOpisMagIn. Адрес КП:0 недопустим. Устройство Лог.N:0 не обрабатывается"},
        {"broadcast", "", R"([ { "properties": { "asduAddress": 65535 } } ])", false,
         "ReadOpisMagIn. Адрес КП:65535 недопустим. Устройство Лог.N:0 не обрабатывается"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Config cfg;
        cfg.props = R"("driver": "TcpServer", "port": )" + std::to_string(freePort()) + c.more;
        cfg.devices = c.devices;
        auto host = Host::fromText(cfg.json(), hostOptions());
        DumpOnFailure dump(*host);
        ASSERT_EQ(host->start(), 1);
        if (c.ends) {
            EXPECT_TRUE(host->waitLineEnded(1, 5000));
            EXPECT_TRUE(Level2(*host, "ReadOpisMagIn. Ошибка чтения asduAddress"));
            EXPECT_FALSE(host->waitLog(": listening", 0));
        } else {
            EXPECT_TRUE(host->waitLog(": listening", 5000));
            EXPECT_TRUE(Level2(*host, c.skipped));
            EXPECT_TRUE(host->lineRunning(1));
        }
        EXPECT_FALSE(host->waitLog(kConnected, 0));
    }
    // 254 fits one octet
    Station s(R"("asduAddressLength": 1)", R"([ { "properties": { "asduAddress": 254 } } ])");
    EXPECT_TRUE(s.setUp);
}

// Reset empties the receive-side maps and keeps them, and no station counts:
// a second Reset, the status text and a received frame find empty tables.
// The expiry sweep looks at the head of each queue only.
TEST(Iec104Setup, ResetAndExpiry)
{
    Station s(R"("driver": "TcpServer", "port": 1)", R"([ { "properties": { "asduAddress": 1 }, "tags": [
        { "id": 10, "kind": "value", "properties": { "function": 1, "no": 5 } },
        { "id": 30, "kind": "cmdSource", "properties": { "function": 45, "no": 100 } } ] } ])");
    ASSERT_TRUE(s.setUp);
    CDevM104* d = s.dev();
    TempCwd cwd;
    cwd.writeIni("DEBUG_MASK=80\n", "KvoOrv104.ini");   // queue traces
    s.obj->m_pPrg->ReadConfig("KvoOrv104.ini");
    s.obj->m_pPrg->ObrDebugMask();

    const int64_t now = s.obj->m_pPrg->GetNewMS64(0);
    auto item = [&](uint32_t tag, uint32_t type, int64_t deadline) {
        std::unique_ptr<_DataKp> k(new _DataKp());
        k->tagId = tag;
        k->type = type;
        k->deadline = deadline;
        return k;
    };
    DataKp104Queue& ts = d->m_NciOut[0].m_ListQueue[Kind104OfType(1)];
    ts.push_back(item(1, 1, now - 10));
    ts.push_back(item(2, 1, now + 60000));
    ts.push_back(item(3, 1, now - 10));   // behind one not expired: stays
    DataKp104Queue& comm = d->m_NciOut[0].m_ListQueue[Q104_Comm];
    comm.push_back(item(4, 13, now - 10));
    d->SendU(0x83);
    d->SendU(0x43);   // at the front, expired
    d->m_ListQueueSend.front()->deadline = now - 10;
    d->CheckQueueTO();
    EXPECT_EQ(ts.size(), 2u);
    EXPECT_EQ(ts.front()->tagId, 2u);
    EXPECT_TRUE(comm.empty());
    EXPECT_EQ(d->m_ListQueueSend.size(), 1u);
    EXPECT_EQ(s.traced("Истек ТО. Удалена запись из очереди. TC_0. N:1", 4), 1u);
    EXPECT_EQ(s.traced("Истек ТО. Удалена запись из очереди. Comm. Тип:13. N:4", 4), 1u);
    EXPECT_EQ(s.traced("Истек ТО. Удален пакет из очереди на передачу", 4), 1u);

    for (int i = 0; i < 2; ++i) {
        d->Reset();
        EXPECT_EQ(d->m_nNciIn, 0);
        EXPECT_EQ(d->m_nNciOut, 0);
        ASSERT_NE(d->m_NciIn[0].inTagMap, nullptr);
        EXPECT_TRUE(d->m_NciIn[0].inTagMap->empty());
        ASSERT_NE(d->m_NciIn[0].tuInMap, nullptr);
        EXPECT_TRUE(d->m_NciIn[0].tuInMap->empty());
        EXPECT_TRUE(ts.empty());
    }
    s.obj->Mek104Info();
    d->m_bDataTransfer = 1;
    s.feed(IFrame(0, 0, Asdu(47, 6, 1, 5)));
    ASSERT_EQ(s.sendList().size(), 1u);   // no station: a command is refused
    EXPECT_EQ(s.sendList()[0][8], 0x6E);
    // the set-up fills the kept maps again
    s.obj->m_pPrg->ReadDataKp();
    EXPECT_EQ(d->InitKp(), 0);
    EXPECT_EQ(d->m_NciIn[0].inTagMap->count(5), 1u);
}

namespace {

std::atomic<int64_t> g_expiryClock{5000000};
int64_t ExpiryClock() { return g_expiryClock; }

}  // namespace

// Frames of the transmit list that expire are counted at most once a second,
// like the queues' counts, however often the sweep runs: what a second drops
// is told in one entry.
TEST(Iec104Setup, TransmitListExpiryToldOnceASecond)
{
    COrvDT::SetMonotonicClock(ExpiryClock);
    struct Restore {
        ~Restore() { COrvDT::SetMonotonicClock(nullptr); }
    } restore;
    Station s(R"("driver": "TcpServer", "port": 1)");
    ASSERT_TRUE(s.setUp);
    CDevM104* d = s.dev();
    auto sweepOneExpired = [&] {
        d->SendU(0x43);
        d->m_ListQueueSend.front()->deadline = g_expiryClock - 10;
        d->CheckQueueTO();
        EXPECT_TRUE(d->m_ListQueueSend.empty());
    };
    const std::string told = "Истек ТО. Из очереди на передачу удалено пакетов: ";
    sweepOneExpired();
    EXPECT_EQ(s.traced(told + "1", KVO_TRACE_ERROR), 1u);
    g_expiryClock += 400;
    sweepOneExpired();
    g_expiryClock += 400;
    sweepOneExpired();
    EXPECT_EQ(s.traced(told + "1", KVO_TRACE_ERROR), 1u);
    EXPECT_EQ(s.traced(told + "2", KVO_TRACE_ERROR), 0u);
    // a sweep a second after the count finds nothing to drop and tells the two
    g_expiryClock += 200;
    d->CheckQueueTO();
    EXPECT_EQ(s.traced(told + "2", KVO_TRACE_ERROR), 1u);
    g_expiryClock += 5000;
    d->CheckQueueTO();
    EXPECT_EQ(s.traced(told + "2", KVO_TRACE_ERROR), 1u);
}

// ---- redundancy ---------------------------------------------------------------------

// Two client lines of one group.  The reserve one sends nothing by default
// (bMask0001), STOPDT act without it, STARTDT act with bMask0002.  When the
// host makes it main its lists are emptied, it sends STARTDT act and writes
// 1 to its channel tag; the other becomes reserve, both at level 2.
TEST(Iec104Redundancy, ReserveAndMainClients)
{
    struct Case {
        const char* name;
        const char* keys;
        int reserveSends;   // C1 of the reserve line's first frame, -1 none
    };
    const Case cases[] = {
        {"bMask0001 (default)", "", -1},
        {"without bMask0001", R"(, "bMask0001": false)", STOPDT_ACT},
        {"bMask0002", R"(, "bMask0002": true)", STARTDT_ACT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Listener lis1, lis2;
        auto props = [&](uint16_t port) {
            return R"("driver": "TcpClient", "IPaddress": "127.0.0.1", "redLine": 1, "t0": 1, "t1": 5, "t2": 1, "t3": 5, "port": )" +
                   std::to_string(port) + c.keys;
        };
        auto devices = [](int base) {
            return R"([ { "properties": { "asduAddress": 1 }, "tags": [
                { "id": )" + std::to_string(base + 1) + R"(, "kind": "value", "properties": { "function": 301, "no": 1 } },
                { "id": )" + std::to_string(base + 2) + R"(, "kind": "value", "properties": { "function": 302, "no": 2 } },
                { "id": )" + std::to_string(base + 3) + R"(, "kind": "value", "properties": { "function": 401, "no": 3 } } ] } ])";
        };
        Config cfg;
        cfg.props = props(lis1.port);
        cfg.devices = devices(100);
        cfg.group = R"("mainLine": 1, )";
        cfg.otherLines = R"(, { "number": 2, "plugin": "KvoOrv104", "traceLevel": 4, "properties": { )" +
                         props(lis2.port) + R"( }, "devices": )" + devices(200) + " }";
        auto host = Host::fromText(cfg.json(), hostOptions());
        DumpOnFailure dump(*host);
        ASSERT_EQ(host->start(), 2);
        int fd1 = acceptWithin(lis1.fd, 5000), fd2 = acceptWithin(lis2.fd, 5000);
        ASSERT_GE(fd1, 0);
        ASSERT_GE(fd2, 0);
        Peer main(fd1), reserve(fd2);
        EXPECT_TRUE(main.waitU(STARTDT_ACT, 3000));
        ASSERT_TRUE(host->waitLog(
            [](const LogEntry& l) { return l.line == 2 && l.text == "Восстановление канала. Состояние резервный"; },
            3000));
        if (c.reserveSends < 0) {
            EXPECT_FALSE(reserve.waitLine([](const Apdu&) { return true; }, 1500));
        } else {
            EXPECT_TRUE(reserve.waitU(static_cast<uint8_t>(c.reserveSends), 3000));
            EXPECT_EQ(reserve.fromLine().size(), 1u);
        }
        const uint64_t s = host->seq();
        const uint64_t ps = reserve.seq();
        ASSERT_TRUE(host->setMainLine(2));
        ASSERT_TRUE(host->waitLog(
            [](const LogEntry& l) { return l.line == 2 && l.text == "Изменение статуса канала на основной"; }, 5000,
            nullptr, s));
        EXPECT_TRUE(Level2(*host, "Стать основным", 2, s));
        EXPECT_TRUE(Level2(*host, "Изменение статуса канала на основной", 2, s));
        EXPECT_TRUE(reserve.waitU(STARTDT_ACT, 3000, ps));
        EXPECT_TRUE(host->waitTagWrite(2, 202, [](const Value& v) { return v.number() == 1; }, 3000, nullptr, s));
        ASSERT_TRUE(host->waitLog(
            [](const LogEntry& l) { return l.line == 1 && l.text == "Изменение статуса канала на резервный"; }, 5000,
            nullptr, s));
        EXPECT_TRUE(Level2(*host, "Стать резервным", 1, s));
        EXPECT_TRUE(host->waitTagWrite(1, 102, [](const Value& v) { return v.number() == 0; }, 3000, nullptr, s));
        // becoming reserve, a client stops data transfer unless bMask0002 keeps it
        if (c.reserveSends != STARTDT_ACT) {
            EXPECT_TRUE(main.waitU(STOPDT_ACT, 3000));
        }
        EXPECT_TRUE(host->stop(5000));
    }
}

// The redundancy step writes each station's rates once a period (counts per
// second of the period) and starts the counts again.
TEST(Iec104Redundancy, RatesEachPeriod)
{
    TempCwd cwd;
    cwd.writeIni("CIKL_WR_CNT=2\n", "KvoOrv104.ini");
    Station s("", R"([ { "properties": { "asduAddress": 1 }, "tags": [
        { "id": 16, "kind": "value", "properties": { "function": 401, "no": 22 } },
        { "id": 17, "kind": "value", "properties": { "function": 402, "no": 23 } },
        { "id": 18, "kind": "value", "properties": { "function": 403, "no": 24 } } ] } ])");
    ASSERT_TRUE(s.setUp);
    _T_M104* b = s.block();
    CCommPrg104* cp = s.obj->m_pPrg;
    for (int period = 0; period < 2; ++period) {
        SCOPED_TRACE(period);
        b->rxCount[0] = 10 * (period + 1);
        b->wrCount[0] = 4;
        b->txCount[0] = 1;
        const uint64_t since = s.host->seq();
        s.dev()->ThreadLive();
        EXPECT_EQ(b->rxCount[0], 10u * (period + 1)) << "not before the period ends";
        cp->m_nextCiklWr = cp->GetNewMS64(-1);
        s.dev()->ThreadLive();
        Value v;
        ASSERT_TRUE(lastWrite(*s.host, 16, &v, since));
        EXPECT_EQ(v.number(), 5.0 * (period + 1));
        ASSERT_TRUE(lastWrite(*s.host, 17, &v, since));
        EXPECT_EQ(v.number(), 2.0);
        ASSERT_TRUE(lastWrite(*s.host, 18, &v, since));
        EXPECT_EQ(v.number(), 0.5);
        EXPECT_EQ(b->rxCount[0], 0u);
        EXPECT_GT(cp->m_nextCiklWr, cp->GetNewMS64(1000));
    }
}

// ---- life cycle ---------------------------------------------------------------------

// Stop twice and INFO; a restart whose tag set-up fails leaves the line
// without stations (INFO still answers); a good restart connects again.
// Sanitizers watch the whole sequence.
TEST(Iec104Life, StopRestartAndFailedSetUp)
{
    Listener lis;
    Config cfg;
    cfg.props = tcpClientProps(lis.port, 300);   // only the restart reopens
    cfg.devices = R"([ { "properties": { "asduAddress": 1 }, "tags": [
        { "id": 10, "kind": "value", "properties": { "function": 301, "no": 1 } },
        { "id": 11, "kind": "pass", "properties": { "function": 1, "no": 2 } } ] } ])";
    auto host = Host::fromText(cfg.json(), hostOptions());
    DumpOnFailure dump(*host);
    ASSERT_EQ(host->start(), 1);
    int peer = acceptWithin(lis.fd, 5000);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(host->waitLog(kConnected, 5000));
    ::close(peer);

    uint64_t s = host->seq();
    for (int i = 0; i < 2; ++i) {
        host->sendMessage(1, MSG_LINE_STOP);
        ASSERT_TRUE(host->waitUntil([&] { return (kvoLineFlags(host->line(1)) & KVO_LINE_STOP) != 0; }, 3000));
        ASSERT_TRUE(attachConsole(*host, 1, "INFO"));
        host->detachMonitor(1);
    }
    EXPECT_EQ(Count(*host, "CMek104::ProcessingMessage. MSG_LINE_STOP", 1, s), 2u);

    // the device's common address becomes unreadable: the set-up fails
    s = host->seq();
    setTextProp(*host, host->line(1)->devices[0]->propHandle, "asduAddress", "1");
    host->sendMessage(1, MSG_LINE_RESTART);
    ASSERT_TRUE(host->waitLog("ReadOpisMagIn. Ошибка чтения asduAddress", 3000, nullptr, s));
    ASSERT_TRUE(attachConsole(*host, 1, "INFO"));
    host->detachMonitor(1);
    EXPECT_EQ(acceptWithin(lis.fd, 1500), -1);

    s = host->seq();
    setIntProp(*host, host->line(1)->devices[0]->propHandle, "asduAddress", 1);
    host->sendMessage(1, MSG_LINE_RESTART);
    peer = acceptWithin(lis.fd, 5000);
    ASSERT_GE(peer, 0);
    EXPECT_TRUE(host->waitLog(kConnected, 5000, nullptr, s));
    EXPECT_TRUE(host->waitTagWrite(1, 10, [](const Value& v) { return v.number() == 1; }, 3000, nullptr, s));
    EXPECT_TRUE(host->stop(5000));
    ::close(peer);
    EXPECT_EQ(host->counters().live(), 0u);
}

// A restart whose set-up fails arms no quick reopening, but the line's
// supervision opens the transport again after t0: the client connects.
TEST(Iec104Life, FailedRestartReopensAfterT0)
{
    Listener lis;
    Config cfg;
    cfg.props = tcpClientProps(lis.port, 1);
    cfg.devices = R"([ { "properties": { "asduAddress": 1 }, "tags": [
        { "id": 10, "kind": "value", "properties": { "function": 301, "no": 1 } } ] } ])";
    auto host = Host::fromText(cfg.json(), hostOptions());
    DumpOnFailure dump(*host);
    ASSERT_EQ(host->start(), 1);
    int peer = acceptWithin(lis.fd, 5000);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(host->waitLog(kConnected, 5000));

    const uint64_t s = host->seq();
    setTextProp(*host, host->line(1)->devices[0]->propHandle, "asduAddress", "1");
    host->sendMessage(1, MSG_LINE_RESTART);
    ASSERT_TRUE(host->waitLog("ReadOpisMagIn. Ошибка чтения asduAddress", 5000, nullptr, s));
    const int again = acceptWithin(lis.fd, 20000);
    EXPECT_GE(again, 0);
    EXPECT_TRUE(host->waitLog(kConnected, 10000, nullptr, s));
    EXPECT_TRUE(host->stop(5000));
    ::close(peer);
    if (again >= 0)
        ::close(again);
}
