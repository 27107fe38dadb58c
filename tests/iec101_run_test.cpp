// The IEC 101 plug-in's run through the host: transports the host cannot
// create, restart, stop and finish, the alternate TCP address, the redundancy
// and rate step, and the idle wait of the loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "Host.h"
#include "iec101_console_util.h"
#include "iec101_test_util.h"
#include "kvoMod.h"

using kvohost::Host;
using kvohost::LogEntry;
using kvohost::Value;
using namespace iec101test;

namespace {

std::string oneLine(const std::string& props, const std::string& devices = R"([ { "properties": {} } ])")
{
    return R"({ "node": { "mainServer": true, "traceLevel": 4, "log": "none" },
  "groups": [ { "lines": [ { "number": 1, "plugin": "KvoOrv101", "traceLevel": 4,
    "properties": { )" +
           props + R"( }, "devices": )" + devices + R"( } ] } ] })";
}

std::string clientProps(uint16_t port, int t0)
{
    return R"("module": "Iec101Kp", "driver": "TcpClient", "IPaddress": "127.0.0.1", "port": )" +
           std::to_string(port) + R"(, "t0": )" + std::to_string(t0);
}

// A failed connect attempt of the line's TCP client to that port.
std::function<bool(const LogEntry&)> refusedAt(uint16_t port)
{
    std::string where = "127.0.0.1:" + std::to_string(port) + ": connect: ";
    return [where](const LogEntry& l) { return l.source == "Transport" && l.text.find(where) != std::string::npos; };
}

size_t countSince(Host& h, const std::function<bool(const LogEntry&)>& pred, uint64_t since)
{
    size_t n = 0;
    for (const LogEntry& l : h.logs())
        if (l.seq > since && pred(l))
            ++n;
    return n;
}

std::function<bool(const LogEntry&)> textIs(const std::string& t)
{
    return [t](const LogEntry& l) { return l.text == t; };
}

const char kRestartTrace[] = "CMek101::ProcessingMessage. MSG_LINE_FINISH | MSG_LINE_RESTART";
const char kDiagOn[] = "Включена трассировка диагностических сообщений";
const char kMonDebug[] = "CMek101::ProcessingMessage. MSG_MON_DEBUG";
const char kConnected[] = "CMek101::Connect. Соединение установлено";

struct CreateFailCase {
    const char* name;
    std::string props;
    int failKind;
    const char* text;
};

// The run ends before its first pass with the failure text; the object and
// everything it made are freed.
TEST(Iec101Run, TransportTheHostCannotCreate)
{
    uint16_t p = freePort();
    std::vector<CreateFailCase> cases = {
        {"main", clientProps(p, 1000), KVO_DRV_TCP_CLIENT + KVO_DRV_EXTENDED,
         "CMek101::CreateDriver. Драйвер (TcpClient) не создан"},
        {"alternate", clientProps(p, 1000) + R"(, "portD": 1, "IPaddressD": "127.0.0.1")", KVO_DRV_TCP_CLIENT,
         "CMek101::CreateDriverD. Драйвер (TcpClient) не создан"},
        {"tunnel listener", R"("module": "Iec101Kp", "driver": "Async", "portNumber": "/dev/null", "portCfg": 1)",
         KVO_DRV_TCP_SERVER, "CMek101::CreateDriver. Драйвер TCP/IP для настройки по COM-порту не создан"},
    };
    for (const CreateFailCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto host = Host::fromText(oneLine(c.props), hostOptions());
        DumpOnFailure dump_host(*host);
        DriverShim::install(*host, c.failKind);
        ASSERT_EQ(host->start(), 1);
        ASSERT_TRUE(host->waitLineEnded(1, 5000));
        LogEntry e;
        ASSERT_TRUE(host->waitLog(textIs(c.text), 0, &e));
        EXPECT_EQ(e.level, KVO_TRACE_ERROR);
        EXPECT_FALSE(host->waitLog("CMek101::Run. Завершение работы", 0));
        EXPECT_FALSE(host->waitLog(refusedAt(p), 0));
        EXPECT_EQ(host->counters().live(), 0u);
    }
}

// A restart reads the settings file and the line properties again; stop stops
// the attempts, a restart after it resumes them, finish ends the run.
TEST(Iec101Run, RestartStopFinish)
{
    TempCwd cwd;
    ASSERT_TRUE(cwd.ok());
    cwd.writeIni("DEBUG_MASK=0\n");
    uint16_t p = freePort();
    auto host = Host::fromText(oneLine(clientProps(p, 3000)), hostOptions());
    DumpOnFailure dump_host(*host);
    ASSERT_EQ(host->start(), 1);
    ASSERT_TRUE(host->waitLog(refusedAt(p), 5000));
    EXPECT_FALSE(host->waitLog(kDiagOn, 0));

    // the diagnostic switch is off: a received message 45 leaves no trace
    uint64_t s = host->seq();
    host->sendMessage(1, MSG_MON_DEBUG, "x");
    ASSERT_TRUE(host->waitUntil([&] { return kvoLineMsgCount(host->line(1)) == 0; }, 3000));

    cwd.writeIni("DEBUG_MASK=0\nDEBUG_MASK=20\n");
    setIntProp(*host, host->properties(1), "t0", 300);
    host->sendMessage(1, MSG_LINE_RESTART);
    LogEntry restart;
    ASSERT_TRUE(host->waitLog(kRestartTrace, 30000, &restart, s));
    EXPECT_TRUE(host->waitLog(kDiagOn, 3000, nullptr, s));
    EXPECT_TRUE(host->waitLog("CMek101::Init. Выполнено", 3000, nullptr, s));
    EXPECT_FALSE(host->waitLog(kMonDebug, 0, nullptr, s));
    // reopen after 250 ms, then every 300 ms: with the old 3000 ms no two
    // attempts would come closer than 3 s (a timer may fire late on a loaded
    // machine, never early)
    ASSERT_TRUE(host->waitUntil([&] { return countSince(*host, refusedAt(p), restart.seq) >= 4; }, 30000));
    double last = 0, closest = 1e9;
    for (const LogEntry& l : host->logs())
        if (l.seq > restart.seq && refusedAt(p)(l)) {
            if (last > 0)
                closest = std::min(closest, l.time - last);
            last = l.time;
        }
    EXPECT_LT(closest, 2.0);
    host->sendMessage(1, MSG_MON_DEBUG, "x");
    EXPECT_TRUE(host->waitLog(kMonDebug, 3000, nullptr, s));

    s = host->seq();
    host->sendMessage(1, MSG_LINE_STOP);
    ASSERT_TRUE(host->waitLog("CMek101::ProcessingMessage. MSG_LINE_STOP", 3000, nullptr, s));
    ASSERT_TRUE(host->waitUntil([&] { return (kvoLineFlags(host->line(1)) & KVO_LINE_STOP) != 0; }, 3000));
    uint64_t stopped = host->seq();
    EXPECT_FALSE(host->waitLog(refusedAt(p), 1000, nullptr, stopped));

    s = host->seq();
    host->sendMessage(1, MSG_LINE_RESTART);
    EXPECT_TRUE(host->waitLog(refusedAt(p), 3000, nullptr, s));
    EXPECT_EQ(kvoLineFlags(host->line(1)) & KVO_LINE_STOP, 0u);

    s = host->seq();
    EXPECT_TRUE(host->stop(5000));
    EXPECT_TRUE(host->waitLog("CMek101::Run. Завершение работы", 0, nullptr, s));
    EXPECT_EQ(host->counters().live(), 0u);
}

// A restart while the line may not work (a reserve server whose group keeps
// its lines idle) only clears the stopped flag.  Once it may work, stop and
// restart: the flag is cleared first and the restart reads the settings and
// reopens after 250 ms (the open timeout, 60 s, would not).  A restart whose
// settings fail ends there (after a stop the line then has no output tags);
// one that finds "module" no longer a text keeps the role.
TEST(Iec101Run, RestartRules)
{
    TempCwd cwd;
    ASSERT_TRUE(cwd.ok());
    cwd.writeIni("DEBUG_MASK=24\n");  // error and diagnostic traces
    uint16_t p = freePort();
    std::string cfg = oneLine(clientProps(p, 60000), R"([ { "properties": {}, "tags": [
        { "id": 10, "kind": "pass", "properties": { "no": 100, "function": 1 } } ] } ])");
    ASSERT_EQ(replaceAll(cfg, R"("mainServer": true)", R"("mainServer": false)"), 1);
    auto host = Host::fromText(cfg, hostOptions());
    DumpOnFailure dump_host(*host);
    ASSERT_EQ(host->start(), 1);
    const char kInit[] = "CMek101::Init. Инициализация протокола";
    const char kKpSetUp[] = "Инициализация канала КП выполнена";
    ASSERT_TRUE(host->waitLog(kKpSetUp, 5000));
    // past the start of the run (whose one message goes to the base handler):
    // a message the line's own handler traces
    bool inLoop = false;
    for (int i = 0; i < 25 && !inLoop; ++i) {
        host->sendMessage(1, MSG_MON_DEBUG, "x");
        inLoop = host->waitLog(kMonDebug, 200);
    }
    ASSERT_TRUE(inLoop);
    auto stopped = [&] { return (kvoLineFlags(host->line(1)) & KVO_LINE_STOP) != 0; };
    auto stopLine = [&] {
        uint64_t s = host->seq();
        host->sendMessage(1, MSG_LINE_STOP);
        return host->waitLog("CMek101::ProcessingMessage. MSG_LINE_STOP", 3000, nullptr, s) &&
               host->waitUntil(stopped, 3000);
    };

    ASSERT_TRUE(stopLine());
    uint64_t s = host->seq();
    host->sendMessage(1, MSG_LINE_RESTART);
    ASSERT_TRUE(host->waitLog(kRestartTrace, 3000, nullptr, s));
    EXPECT_TRUE(host->waitUntil([&] { return !stopped(); }, 3000));
    EXPECT_FALSE(host->waitLog(kInit, 500, nullptr, s));
    EXPECT_FALSE(host->waitLog(refusedAt(p), 0));

    host->setMainServer(true);
    ASSERT_TRUE(stopLine());
    s = host->seq();
    host->sendMessage(1, MSG_LINE_RESTART);
    EXPECT_TRUE(host->waitLog(kInit, 3000, nullptr, s));
    EXPECT_TRUE(host->waitLog(kKpSetUp, 3000, nullptr, s));
    EXPECT_TRUE(host->waitLog(refusedAt(p), 3000, nullptr, s));
    EXPECT_FALSE(stopped());

    // a device without properties after a stop: Init fails, no set-up or reopen,
    // so a routed value finds no output tag
    kvoDevice* dev = host->line(1)->devices[0];
    const kvoPropHandle handle = dev->propHandle;
    dev->propHandle = 0;
    ASSERT_TRUE(stopLine());
    s = host->seq();
    host->sendMessage(1, MSG_LINE_RESTART);
    EXPECT_TRUE(host->waitLog("CMek101::Init. Ошибка. В направлении нет привязанных устройств", 3000, nullptr, s));
    EXPECT_FALSE(host->waitLog(refusedAt(p), 1000, nullptr, s));
    EXPECT_FALSE(host->waitLog(kKpSetUp, 0, nullptr, s));
    EXPECT_FALSE(stopped());
    char noOutput[128];
    snprintf(noOutput, sizeof noOutput, "П-ка N:%d не найден в m_DataOutList. Обрабатывать не буду", 10);
    host->routeValue(10, Value::boolean(true));
    EXPECT_TRUE(host->waitLog(noOutput, 3000, nullptr, s));

    // "module" no longer a text: the controlled-station role stays
    s = host->seq();
    setIntProp(*host, host->properties(1), "module", 7);
    dev->propHandle = handle;
    host->sendMessage(1, MSG_LINE_RESTART);
    EXPECT_TRUE(host->waitLog("CMek101::Init. Выполнено", 3000, nullptr, s));
    EXPECT_TRUE(host->waitLog(kKpSetUp, 3000, nullptr, s));
    EXPECT_TRUE(host->waitLog(refusedAt(p), 3000, nullptr, s));
    EXPECT_TRUE(host->stop(5000));
}

// A restart that waits before the run starts gets the base handling only: no
// second reading of the settings file or the properties.
TEST(Iec101Run, RestartPendingBeforeRun)
{
    TempCwd cwd;
    ASSERT_TRUE(cwd.ok());
    cwd.writeIni("DEBUG_MASK=0\n");
    uint16_t p = freePort();
    auto host = Host::fromText(oneLine(clientProps(p, 3000)), hostOptions());
    DumpOnFailure dump_host(*host);
    ASSERT_TRUE(host->initLine(1));
    cwd.writeIni("DEBUG_MASK=20\n");
    setIntProp(*host, host->properties(1), "t0", 300);
    host->sendMessage(1, MSG_LINE_RESTART);
    uint64_t s = host->seq();
    ASSERT_TRUE(host->runLine(1));
    ASSERT_TRUE(host->waitLog(refusedAt(p), 5000, nullptr, s));
    EXPECT_EQ(kvoLineMsgCount(host->line(1)), 0u);
    EXPECT_FALSE(host->waitLog(kRestartTrace, 0));
    EXPECT_FALSE(host->waitLog(kDiagOn, 0));
    EXPECT_EQ(countSince(*host, textIs("CMek101::Init. Инициализация протокола"), 0), 1u);
    // the base handling reopens after 250 ms, then the old t0 of 3000 ms holds:
    // no third attempt within a second (the new 300 ms would give three)
    ASSERT_TRUE(host->waitUntil([&] { return countSince(*host, refusedAt(p), 0) >= 2; }, 30000));
    uint64_t second = host->seq();
    EXPECT_FALSE(host->waitLog(refusedAt(p), 1000, nullptr, second));
    EXPECT_TRUE(host->stop(5000));
}

// A restart during Connect's wait arms the open timer, which expires inside the
// wait: it must not start a second Connect on the transport being connected.
TEST(Iec101Run, ConnectIsNotReentered)
{
    uint16_t p = freePort();
    int lfd = listenOn(p, 0);
    ASSERT_GE(lfd, 0);
    // fill the accept queue: the line's SYN goes unanswered and its connect
    // stays in progress
    int filler = connectWithin(p, 2000);
    ASSERT_GE(filler, 0);
    TempCwd cwd;
    ASSERT_TRUE(cwd.ok());
    cwd.writeIni("DEBUG_MASK=20\n");
    auto host = Host::fromText(oneLine(clientProps(p, 1000)), hostOptions());
    DumpOnFailure dump_host(*host);
    ASSERT_EQ(host->start(), 1);
    // a message the line's own handler traces: once one is traced the line is
    // past its start and, its connect being in progress, inside Connect's wait
    bool inWait = false;
    for (int i = 0; i < 25 && !inWait; ++i) {
        host->sendMessage(1, MSG_MON_DEBUG, "x");
        inWait = host->waitLog(kMonDebug, 200);
    }
    ASSERT_TRUE(inWait);
    uint64_t s = host->seq();
    host->sendMessage(1, MSG_LINE_RESTART);
    ASSERT_TRUE(host->waitLog(kRestartTrace, 3000, nullptr, s));
    // the 250 ms open timer has expired inside the wait by now
    EXPECT_FALSE(host->waitLog(
        [](const LogEntry& l) { return l.source == "Transport" && l.text.find("opened again") != std::string::npos; },
        800, nullptr, s));
    EXPECT_FALSE(host->waitLog(kConnected, 0));
    EXPECT_FALSE(host->waitLog(refusedAt(p), 0));

    // room in the queue: the retried SYN completes the one connect
    int first = acceptWithin(lfd, 1000);
    ASSERT_GE(first, 0);
    ASSERT_TRUE(host->waitLog(kConnected, 10000));
    int peer = acceptWithin(lfd, 3000);
    EXPECT_GE(peer, 0);
    EXPECT_EQ(countSince(*host, textIs(kConnected), 0), 1u);
    EXPECT_FALSE(host->waitLog(
        [](const LogEntry& l) { return l.source == "Transport" && l.text.find("opened again") != std::string::npos; },
        0));
    EXPECT_TRUE(host->stop(5000));
    for (int fd : {first, peer, filler, lfd})
        if (fd >= 0)
            ::close(fd);
}

// Against a refusing primary the line switches to the alternate address after
// "timeJmpD" and back again; with "timeJmpD" 0 it never switches.
TEST(Iec101Run, AlternateAddress)
{
    uint16_t p1 = freePort(), p2 = freePort();
    int lfd = listenOn(p2);
    ASSERT_GE(lfd, 0);
    auto host = Host::fromText(oneLine(clientProps(p1, 300) + R"(, "portD": )" + std::to_string(p2) +
                                       R"(, "IPaddressD": "127.0.0.1", "timeJmpD": 1)"),
                               hostOptions());
    DumpOnFailure dump_host(*host);
    DriverShim::install(*host);
    ASSERT_EQ(host->start(), 1);
    const std::string created = "Создан драйвер доп. (ip=127.0.0.1, port=" + std::to_string(p2) + "), line=1";
    EXPECT_TRUE(host->waitLog(
        [&](const LogEntry& l) { return l.node && l.source == "CMek101::CreateDriverD" && l.text == created; },
        5000));
    ASSERT_EQ(DriverShim::count(), 2u);
    DriverShim::Created alt = DriverShim::at(1);
    EXPECT_EQ(alt.kind, KVO_DRV_TCP_CLIENT);
    EXPECT_EQ(recText(alt.rec->u.address, KVO_DRV_ADDRESS), "127.0.0.1");
    EXPECT_EQ(alt.rec->port, p2);

    ASSERT_TRUE(host->waitLog(refusedAt(p1), 5000));
    const std::string toAlt = "Переход на доп. адрес (ip=127.0.0.1, port=" + std::to_string(p2) + ")";
    LogEntry e;
    ASSERT_TRUE(host->waitLog(textIs(toAlt), 5000, &e));
    int peer = acceptWithin(lfd, 3000);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(host->waitLog(kConnected, 5000, nullptr, e.seq));

    // the alternate goes away: after the switch time the line is back on the primary
    uint64_t s = host->seq();
    ::close(peer);
    ::close(lfd);
    const std::string toMain = "Переход на доп. адрес (ip=127.0.0.1, port=" + std::to_string(p1) + ")";
    ASSERT_TRUE(host->waitLog(textIs(toMain), 5000, &e, s));
    EXPECT_TRUE(host->waitLog(refusedAt(p1), 3000, nullptr, e.seq));
    EXPECT_TRUE(host->stop(5000));

    // no switch time: the alternate exists but is never used
    auto still = Host::fromText(oneLine(clientProps(p1, 200) + R"(, "portD": )" + std::to_string(p2) +
                                        R"(, "IPaddressD": "127.0.0.1")"),
                                hostOptions());
    DumpOnFailure dump_still(*still);
    ASSERT_EQ(still->start(), 1);
    ASSERT_TRUE(still->waitUntil([&] { return countSince(*still, refusedAt(p1), 0) >= 4; }, 30000));
    EXPECT_FALSE(still->waitLog(
        [](const LogEntry& l) { return l.text.find("Переход на доп. адрес") != std::string::npos; }, 0));
    EXPECT_TRUE(still->stop(5000));
}

std::string redundantConfig(uint16_t port)
{
    return R"({ "node": { "mainServer": true, "traceLevel": 4, "log": "none" },
  "groups": [ { "mainLine": 1, "lines": [
    { "number": 1, "plugin": "KvoOrv101", "traceLevel": 4,
      "properties": { "module": "Iec101Kp", "redLine": 1, "driver": "TcpClient", "IPaddress": "127.0.0.1",
                      "port": )" +
           std::to_string(port) + R"(, "t0": 300 },
      "devices": [ { "properties": {}, "tags": [
        { "id": 102, "kind": "value", "properties": { "function": 302 } },
        { "id": 103, "kind": "value", "properties": { "function": 401 } },
        { "id": 104, "kind": "value", "properties": { "function": 402 } },
        { "id": 105, "kind": "value", "properties": { "function": 403 } } ] } ] },
    { "number": 2 } ] } ] })";
}

std::string ratesTrace(int station, double a, double b, double c)
{
    char t[160];
    snprintf(t, sizeof t, "Счетчики. КП:%d    %6.1f/%6.1f/%6.1f", station, a, b, c);
    return t;
}

// Moving the group's main line and the node's main flag: the traces and channel
// state moves of the redundancy step; the channel status tag on connect; the rate
// tags every period.
TEST(Iec101Redundancy, ChannelAndServerState)
{
    TempCwd cwd;
    ASSERT_TRUE(cwd.ok());
    cwd.writeIni("DEBUG_MASK=2000\nCIKL_WR_CNT=1\n");
    DeadlineClock clock;
    uint16_t p = freePort();
    int lfd = listenOn(p);
    ASSERT_GE(lfd, 0);
    auto host = Host::fromText(redundantConfig(p), hostOptions());
    DumpOnFailure dump_host(*host);
    ASSERT_EQ(host->start(), 1);
    int peer = acceptWithin(lfd, 5000);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(host->waitLog("Подключение канала. Состояние основной", 5000));
    EXPECT_TRUE(host->waitTagWrite(1, 102, [](const Value& v) { return v.type == KVO_TYPE_BOOL && v.b == 1; }, 3000));
    EXPECT_TRUE(host->waitLog("Изменение статуса сервера в режим основного", 3000));

    // another line becomes main: 1 -> 2, traced once
    uint64_t s = host->seq();
    ASSERT_TRUE(host->setMainLine(2));
    ASSERT_TRUE(host->waitLog("Стать резервным", 3000, nullptr, s));
    EXPECT_FALSE(host->waitLog("Стать основным", 300, nullptr, s));
    EXPECT_EQ(countSince(*host, textIs("Стать резервным"), s), 1u);

    // back: 2 -> 3
    s = host->seq();
    ASSERT_TRUE(host->setMainLine(1));
    ASSERT_TRUE(host->waitLog("Стать основным", 3000, nullptr, s));
    EXPECT_FALSE(host->waitLog("Стать резервным", 300, nullptr, s));

    // the node turns reserve: the state change is traced, the line may not work
    // and disconnects
    s = host->seq();
    host->setMainServer(false);
    EXPECT_TRUE(host->waitLog("Изменение статуса сервера в режим резервного", 3000, nullptr, s));
    EXPECT_TRUE(host->waitLog("CMek101::Disconnect. Соединение разорвано", 3000, nullptr, s));
    s = host->seq();
    host->setMainServer(true);
    EXPECT_TRUE(host->waitLog("Изменение статуса сервера в режим основного", 3000, nullptr, s));
    int again = acceptWithin(lfd, 5000);
    EXPECT_GE(again, 0);
    EXPECT_TRUE(host->waitLog(kConnected, 5000, nullptr, s));

    // rates: the first period runs from the start of the line (10 s, the
    // settings file is read after it was armed), then every CIKL_WR_CNT; the
    // deadline clock moves the periods on
    clock.advance(10000);
    LogEntry first;
    ASSERT_TRUE(host->waitLog(ratesTrace(0, 0, 0, 0), 30000, &first));
    for (uint32_t tag : {103u, 104u, 105u})
        EXPECT_TRUE(host->waitTagWrite(
            1, tag, [](const Value& v) { return v.type == KVO_TYPE_DOUBLE && v.d == 0.0 && v.dt > 0; }, 0))
            << tag;
    s = host->seq();
    clock.advance(1000);
    ASSERT_TRUE(host->waitUntil([&] { return countSince(*host, textIs(ratesTrace(0, 0, 0, 0)), first.seq) >= 2; },
                                30000));
    EXPECT_TRUE(host->waitTagWrite(1, 103, 0, nullptr, s));

    EXPECT_TRUE(host->stop(5000));
    for (int fd : {peer, again, lfd})
        if (fd >= 0)
            ::close(fd);
}

__attribute__((no_sanitize("vptr"))) void rateReportDue(void* obj)
{
    static_cast<CMek101*>(obj)->m_commPrg->m_nextCiklWr = 0;
}

// A period of 10 s: 57 objects received by station 2 are a rate of 5.7 on its
// rate tag, and its counters start again from 0.
TEST(Iec101Redundancy, RatesOfAPeriod)
{
    TempCwd cwd;
    ASSERT_TRUE(cwd.ok());
    cwd.writeIni("DEBUG_MASK=2000\nCIKL_WR_CNT=10\n");
    HeldLine line(oneLine(R"("module": "Iec101Kp")", R"([ { "properties": {} }, { "properties": {} },
        { "properties": {}, "tags": [
          { "id": 201, "kind": "value", "properties": { "function": 401 } },
          { "id": 202, "kind": "value", "properties": { "function": 402 } },
          { "id": 203, "kind": "value", "properties": { "function": 403 } } ] } ])"));
    ASSERT_NE(line.obj, nullptr);
    _T_M101* b = blockOf(line.obj);
    b->rxCount[2] = 57;
    b->wrCount[2] = 5;
    b->txCount[2] = 123;
    rateReportDue(line.obj);  // the first report in the first pass
    line.start();
    Host& h = *line.host;
    EXPECT_TRUE(h.waitLog(ratesTrace(2, 5.7, 0.5, 12.3), 5000));
    const std::pair<uint32_t, double> rates[] = {{201, 5.7}, {202, 0.5}, {203, 12.3}};
    for (const auto& r : rates)
        EXPECT_TRUE(h.waitTagWrite(
            1, r.first, [&](const Value& v) { return v.type == KVO_TYPE_DOUBLE && std::fabs(v.d - r.second) < 1e-5; },
            3000))
            << r.first;
    // The counters belong to the line's thread: a statistics request sent now is
    // answered after the report step that zeroed them, and awaiting the answer
    // orders that step before the reads below.
    uint64_t s = h.seq();
    h.sendMessage(1, MSG_STATISTICS);
    ASSERT_TRUE(h.waitMonitor(MSG_STATISTICS, "", 5000, nullptr, s));
    EXPECT_EQ(b->rxCount[2], 0u);
    EXPECT_EQ(b->wrCount[2], 0u);
    EXPECT_EQ(b->txCount[2], 0u);
    line.finish();
}

// ---- idle wait ----------------------------------------------------------------

struct WaitShim {
    static inline int (*orig)(kvoLine*, uint32_t) = nullptr;
    static inline std::atomic<bool> counting{false};
    static inline std::atomic<int> calls{0};
    static inline std::atomic<int> zeroCalls{0};
    static inline std::atomic<int64_t> waitedMs{0};
    static int wait(kvoLine* line, uint32_t ms)
    {
        if (!counting)
            return orig(line, ms);
        int64_t t = nowMs();
        int r = orig(line, ms);
        waitedMs += nowMs() - t;
        if (ms == 0)
            ++zeroCalls;
        ++calls;
        return r;
    }
};

// A connected line with nothing to do waits in every pass instead of spinning,
// in either controlled-station mode (the balanced one resets the remote link
// of its silent peer every t1 meanwhile).
TEST(Iec101Run, IdleLineWaits)
{
    for (const char* module : {"Iec101Kp", "Iec101Bal"}) {
        SCOPED_TRACE(module);
        uint16_t p = freePort();
        int lfd = listenOn(p);
        ASSERT_GE(lfd, 0);
        std::string props = clientProps(p, 1000);
        ASSERT_EQ(replaceAll(props, "Iec101Kp", module), 1);
        auto host = Host::fromText(oneLine(props), hostOptions());
        DumpOnFailure dump_host(*host);
        WaitShim::orig = host->services()->LineWait;
        host->services()->LineWait = &WaitShim::wait;
        WaitShim::calls = WaitShim::zeroCalls = 0;
        WaitShim::waitedMs = 0;
        ASSERT_EQ(host->start(), 1);
        int peer = acceptWithin(lfd, 5000);
        ASSERT_GE(peer, 0);
        ASSERT_TRUE(host->waitLog("Подключение канала. Состояние основной", 5000));
        WaitShim::counting = true;
        ASSERT_TRUE(host->waitUntil([] { return WaitShim::calls >= 100; }, 10000));
        WaitShim::counting = false;
        int calls = WaitShim::calls, zero = WaitShim::zeroCalls;
        EXPECT_LE(zero * 10, calls) << zero << " of " << calls << " passes did not wait";
        EXPECT_GE(WaitShim::waitedMs.load(), calls * 4) << "waited " << WaitShim::waitedMs << " ms in " << calls;
        EXPECT_TRUE(host->stop(5000));
        ::close(peer);
        ::close(lfd);
    }
}

}  // namespace

namespace {

// A connect while the group has no main line yet republishes the line's first
// tag list: invalid bit cleared, or the one-shot mark consumed instead.
TEST(Iec101Run, RepublishAfterConnect)
{
    uint16_t p = freePort();
    int lfd = listenOn(p);
    ASSERT_GE(lfd, 0);
    auto host = Host::fromText(R"({ "node": { "mainServer": true, "log": "none" },
  "groups": [ { "lines": [ { "number": 1, "plugin": "KvoOrv101", "traceLevel": 4,
    "properties": { )" + clientProps(p, 1000) + R"( },
    "tagList1": [301, 302, 303],
    "devices": [ { "properties": {}, "tags": [
      { "id": 301, "kind": "value", "value": { "value": 1.5, "flag": 6, "cot": 3 } },
      { "id": 302, "kind": "value", "flags": 4096, "value": { "value": 2.5, "flag": 6, "cot": 3 } },
      { "id": 303, "kind": "value", "flags": 2, "value": { "value": 3.5, "flag": 6 } } ] } ] } ] } ] })",
                               hostOptions());
    DumpOnFailure dump_host(*host);
    ASSERT_EQ(host->start(), 1);
    int peer = acceptWithin(lfd, 5000);
    ASSERT_GE(peer, 0);
    Value v;
    ASSERT_TRUE(host->waitTagWrite(1, 301, 5000, &v));
    EXPECT_EQ(v.flag, 0x4u);
    EXPECT_EQ(v.cot, 0);
    EXPECT_EQ(v.number(), 1.5);
    ASSERT_TRUE(host->waitTagWrite(1, 302, 5000, &v));
    EXPECT_EQ(v.flag, 0x6u);
    EXPECT_EQ(v.cot, 0);
    EXPECT_EQ(host->tag(1, 302)->flags & KVO_TAGF_ONESHOT, 0u);
    EXPECT_FALSE(host->waitTagWrite(1, 303, 0));
    EXPECT_TRUE(host->stop(5000));
    ::close(peer);
    ::close(lfd);
}

}  // namespace
