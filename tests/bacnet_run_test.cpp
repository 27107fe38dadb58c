// The BACnet line's run: the loop with a client that says the device answers
// (role-step flag, channel-off flag, activity, timers 0 and 11, connect and
// disconnect with republication), the host messages (restart on a working
// line and on one that may not work, stop with routed values, console attach
// and detach, the base answers, 48 and 49, a console command waiting at
// start), routed commands, the housekeeping step (state moves, server status,
// rates) and two lines of one group in one process.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "bacnet_shell_util.h"

using kvohost::Host;
using kvohost::LogEntry;
using kvohost::Message;
using kvohost::Value;
using namespace bacnettest;

namespace {

const char kRestart[] = "COrvBacnet::ProcessingMessage. MSG_LINE_FINISH | MSG_LINE_RESTART";
const char kInit[] = "COrvBacnet::Init. Инициализация протокола";
const char kSetUpDone[] = "Инициализация канала Bacnet выполнена";
const char kMain[] = "Подключение канала. Состояние основной";

// Answer 34 from the line: every message sent before it has been handled.
bool fence(Host& h, uint32_t line = 1)
{
    const uint64_t s = h.seq();
    h.sendMessage(line, MSG_STATISTICS);
    return h.waitMessage([line](const Message& m) { return m.to == kvohost::kMonitor && m.code == MSG_STATISTICS && m.from == line; },
                         5000, nullptr, s);
}

bool lastFlagIs(uint32_t mask, bool on)
{
    auto v = ServiceShim::flagCalls(mask);
    return !v.empty() && v.back().on == on;
}

}  // namespace

// With a client that reports the device answering once told to: flag 0x200
// only around the cycle; 0x800 on until the channel is switched on, then off;
// LineSetActive follows; timer 11 at start and on 46; timer 0 armed with
// 50 ms while the line is not active, and only stopped when it expires; the
// device answering connects (main state, the first tag list republished) and
// its silence disconnects.
TEST(BacnetRun, LoopWithAClientThatConnects)
{
    TempCwd cwd;
    ASSERT_TRUE(cwd.ok());
    cwd.writeIni("DEBUG_MASK=24\n", "KvoOrvKnx.ini");
    bactest::UseFreePort();
    std::atomic<bool> answering{false};
    std::atomic<int> cycles{0}, cyclesWithoutFlag{0};
    Config cfg;
    cfg.devices = "[" + device({{10, R"("objectInstance": 1, "object_type": 0)"}}, {}) + "]";
    cfg.tagLists = R"("tagList1": [10], )";
    cfg.devices.replace(cfg.devices.find(R"("properties": { "objectInstance")"), 0, R"("value": 7, )");
    InProc lines(cfg.json());
    DumpOnFailure dump(*lines.host);
    Host& h = *lines.host;
    ServiceShim::install(h, true);
    COrvBacnet* o = lines.init();
    ASSERT_NE(o, nullptr);
    o->m_pBacnet->m_cycleSeam = [&answering, &cycles, &cyclesWithoutFlag, o] {
        ++cycles;
        if (!(kvoLineFlags(o->m_line) & KVO_LINE_ROLESTEP))
            ++cyclesWithoutFlag;
        o->m_pChannel->bConnected = answering ? 1 : 0;
    };
    lines.start();

    ASSERT_TRUE(h.waitUntil([&] { return cycles > 30 && ServiceShim::countTimer(1, KVO_TIMER_OPEN, 0) > 0; }, 5000));
    EXPECT_GE(ServiceShim::countTimer(1, KVO_TIMER_CNTR, 1), 1u);
    EXPECT_GE(ServiceShim::countTimer(1, KVO_TIMER_OPEN, 50), 1u);
    ASSERT_FALSE(ServiceShim::flagCalls(KVO_LINE_CHANNEL_OFF).empty());
    for (const auto& f : ServiceShim::flagCalls(KVO_LINE_CHANNEL_OFF))
        EXPECT_TRUE(f.on);
    EXPECT_FALSE(h.lineActive(1));
    EXPECT_FALSE(h.waitLog(kMain, 0));
    kvohost::Value v;
    EXPECT_FALSE(linetest::lastWrite(h, 10, &v));

    uint64_t s = h.seq();
    answering = true;
    LogEntry e;
    ASSERT_TRUE(h.waitLog(kMain, 5000, &e, s));
    EXPECT_EQ(e.level, KVO_TRACE_ERROR);
    EXPECT_TRUE(h.waitLog("COrvBacnet::Connect. Соединение установлено", 0, nullptr, s));
    // the group had no main line: the first tag list is published again
    ASSERT_TRUE(h.waitTagWrite(1, 10, 3000, &v, s));
    EXPECT_EQ(v.number(), 7.0);
    EXPECT_TRUE(h.waitUntil([] { return lastFlagIs(KVO_LINE_CHANNEL_OFF, false); }, 3000));
    EXPECT_TRUE(h.waitUntil([&] { return h.lineActive(1); }, 3000));
    // once active, the supervision arms no open timer
    ASSERT_TRUE(fence(h));
    const size_t armed = ServiceShim::countTimer(1, KVO_TIMER_OPEN, 50);
    const int c0 = cycles;
    ASSERT_TRUE(h.waitUntil([&] { return cycles > c0 + 20; }, 3000));
    EXPECT_EQ(ServiceShim::countTimer(1, KVO_TIMER_OPEN, 50), armed);

    const size_t n11 = ServiceShim::countTimer(1, KVO_TIMER_CNTR, 1);
    h.sendMessage(1, MSG_CNTR_REFRESH);
    EXPECT_TRUE(h.waitUntil([&] { return ServiceShim::countTimer(1, KVO_TIMER_CNTR, 1) > n11; }, 3000));

    // the device falls silent: the channel is off again and the line inactive
    s = h.seq();
    answering = false;
    EXPECT_TRUE(h.waitLog("COrvBacnet::Disconnect. Соединение разорвано", 5000, nullptr, s));
    EXPECT_TRUE(h.waitUntil([] { return lastFlagIs(KVO_LINE_CHANNEL_OFF, true); }, 3000));
    EXPECT_TRUE(h.waitUntil([&] { return !h.lineActive(1); }, 3000));
    EXPECT_TRUE(h.waitUntil([&] { return ServiceShim::countTimer(1, KVO_TIMER_OPEN, 50) > armed; }, 3000));

    lines.finish();
    EXPECT_EQ(cyclesWithoutFlag, 0);
    EXPECT_GT(ServiceShim::waits, 0);
    EXPECT_EQ(ServiceShim::waitsInStep, 0);
    EXPECT_EQ(kvoLineFlags(h.line(1)) & KVO_LINE_ROLESTEP, 0u);
    EXPECT_TRUE(h.waitLog("COrvBacnet::Run. Завершение работы", 0));
}

// A restart on a working line: Reset, Init and the set-up on the same objects,
// the records from the current properties, the settings file not read again,
// timer 0 with 50 ms, and the layer set up once.  The line's steps are taken
// on the test's thread.
TEST(BacnetMessages, RestartOnAWorkingLine)
{
    TempCwd cwd;
    ASSERT_TRUE(cwd.ok());
    cwd.writeIni("DEBUG_MASK=8024\n", "KvoOrvKnx.ini");
    bactest::UseFreePort();
    Config cfg;
    cfg.devices = "[" + device({{10, R"("objectInstance": 3, "object_type": 0)"}}, {}) + "]";
    InProc lines(cfg.json());
    DumpOnFailure dump(*lines.host);
    Host& h = *lines.host;
    ServiceShim::install(h, false);
    const unsigned before = bacnet::Endpoint::SetUpCount();
    COrvBacnet* o = lines.init();
    ASSERT_NE(o, nullptr);
    CDevBacnet& cl = *o->m_pBacnet;
    cl.InitBacnet();  // as the run starts
    EXPECT_EQ(bacnet::Endpoint::SetUpCount(), before + 1);
    ASSERT_EQ(o->m_pCommPrg->m_SourceTagList.at(10)->objectInstance, 3u);
    o->m_pChannel->pKeepAliveTag->bError = 0;
    o->m_pChannel->bConnected = 1;

    setIntProp(h, h.tag(1, 10)->propHandle, "objectInstance", 9);
    setIntProp(h, h.properties(1), "keepAlive", 20);
    cwd.writeIni("DEBUG_MASK=0\n", "KvoOrvKnx.ini");
    const size_t t0 = ServiceShim::timerCalls();
    const uint64_t s = h.seq();
    h.sendMessage(1, MSG_LINE_RESTART);
    o->ProcessingMessage();

    auto restart = logsWith(h, kRestart, s);
    ASSERT_EQ(restart.size(), 1u);
    EXPECT_EQ(restart[0].level, KVO_TRACE_ERROR);
    // the device counted as answering: disconnected first
    EXPECT_EQ(logsWith(h, "COrvBacnet::Disconnect. Соединение разорвано", s).size(), 1u);
    auto init = logsWith(h, kInit, s);
    auto setUp = logsWith(h, kSetUpDone, s);
    ASSERT_EQ(init.size(), 1u);
    // the mask of the file read at start is still in force: set-up traced
    ASSERT_EQ(setUp.size(), 1u);
    EXPECT_LT(init[0].seq, setUp[0].seq);
    EXPECT_EQ(logsWith(h, "Тэг:10 | Прочитан source objectInstance:9", s).size(), 1u);
    EXPECT_EQ(logsWith(h, "Прочитан keepAlive:20", s).size(), 1u);
    EXPECT_TRUE(logsWith(h, "Инициализация service handlers", s).empty());
    EXPECT_EQ(o->m_pCommPrg->m_debugMask, 0x8024u);
    // new records from the current properties; the client reset
    EXPECT_EQ(o->m_pCommPrg->m_SourceTagList.at(10)->objectInstance, 9u);
    EXPECT_EQ(o->m_pChannel->keepAlive, 20);
    EXPECT_EQ(o->m_pChannel->pKeepAliveTag->bError, 1);
    EXPECT_EQ(o->m_pChannel->bConnected, 0);
    EXPECT_EQ(ServiceShim::timerCalls() - t0, 1u);
    EXPECT_EQ(ServiceShim::countTimer(1, KVO_TIMER_OPEN, 50, t0), 1u);
    EXPECT_EQ(bacnet::Endpoint::SetUpCount(), before + 1);
    EXPECT_EQ(cl.m_bHandlersSet, 1);
}

// A restart on a line that may not work clears the stop and does nothing
// more; a stop resets the client and values routed then are freed unqueued,
// commands unanswered.
TEST(BacnetMessages, StopAndRestartOnAReserveServer)
{
    TempCwd cwd;
    ASSERT_TRUE(cwd.ok());
    cwd.writeIni("DEBUG_MASK=80C4\n", "KvoOrvKnx.ini");
    bactest::UseFreePort();
    Config cfg;
    cfg.devices = R"([ { "properties": {}, "tags": [
        { "id": 20, "kind": "pass", "properties": { "objectInstance": 9, "object_type": 2 } },
        { "id": 31, "kind": "cmdPass", "properties": {} } ] } ])";
    auto host = Host::fromText(cfg.json(), hostOptions());
    Host& h = *host;
    DumpOnFailure dump(h);
    ASSERT_EQ(h.start(), 1);
    ASSERT_TRUE(h.waitLog("Изменение статуса канала на основной", 5000));

    // a value for the pass tag is taken by the output handler; a command is
    // refused with an answer
    uint64_t s = h.seq();
    ASSERT_EQ(h.routeValue(20, Value::real(1.5)), 1);
    EXPECT_TRUE(h.waitLog("П-ка N:20 Tag:instanse 9-property 85 Зн:  1.50 Фл:0000", 3000, nullptr, s));
    EXPECT_TRUE(h.waitLog("(1) В очередь передачи добавлен Тип:0. N:20/instanse 9-property 85. Зн-е:     1.50 Флаги:0000",
                          3000, nullptr, s));
    ASSERT_EQ(h.routeCommand(31, Value::boolean(true)), 1);
    Value v;
    ASSERT_TRUE(h.waitTagWrite(1, 31, 3000, &v, s));
    EXPECT_EQ(v.cot, COT_CMD_NACK);
    EXPECT_EQ(v.b, 1);
    EXPECT_TRUE(h.waitLog("Принята команда ТУ(KVO_CMD_PASS). Команды не выполняются. Тег:31", 0, nullptr, s));

    s = h.seq();
    h.sendMessage(1, MSG_LINE_STOP);
    ASSERT_TRUE(h.waitLog("COrvBacnet::ProcessingMessage. MSG_LINE_STOP", 5000, nullptr, s));
    ASSERT_TRUE(h.waitUntil([&] { return (kvoLineFlags(h.line(1)) & KVO_LINE_STOP) != 0; }, 3000));
    const kvohost::Counters c0 = h.counters();
    for (int i = 0; i < 50; ++i)
        h.routeValue(20, Value::real(i));
    h.routeCommand(31, Value::boolean(true));
    ASSERT_TRUE(h.waitUntil(
        [&] {
            kvohost::Counters c = h.counters();
            return c.routerHanded == c0.routerHanded + 51 && c.routerFreed == c0.routerFreed + 51;
        },
        5000));
    ASSERT_TRUE(fence(h));
    EXPECT_FALSE(h.waitLog("П-ка N:20", 0, nullptr, s));
    EXPECT_FALSE(h.waitTagWrite(1, 31, 0, nullptr, s));
    EXPECT_TRUE(h.waitLog("Принята команда ТУ(KVO_CMD_PASS). РК. Обрабатывать не буду. Тег:31", 0, nullptr, s));

    // a reserve server: the restart clears the stop, and Init does not run
    h.setMainServer(false);
    s = h.seq();
    h.sendMessage(1, MSG_LINE_RESTART);
    ASSERT_TRUE(h.waitLog(kRestart, 5000, nullptr, s));
    EXPECT_TRUE(h.waitUntil([&] { return (kvoLineFlags(h.line(1)) & KVO_LINE_STOP) == 0; }, 3000));
    ASSERT_TRUE(fence(h));
    EXPECT_FALSE(h.waitLog(kInit, 0, nullptr, s));
    EXPECT_TRUE(h.stop(5000));
    EXPECT_EQ(h.counters().live(), 0u);
}

// 44 attaches the monitor (greeted once) and runs the command; an empty 44
// detaches it and restores the configured mask; with bits 4 and 5 each
// command is traced; 45 is traced; 34 is answered; 48 and 49 change and
// answer nothing.
TEST(BacnetMessages, ConsoleAndBaseAnswers)
{
    TempCwd cwd;
    ASSERT_TRUE(cwd.ok());
    cwd.writeIni("DEBUG_MASK=30\n", "KvoOrvKnx.ini");
    bactest::UseFreePort();
    auto host = Host::fromText(Config().json(), hostOptions());
    Host& h = *host;
    DumpOnFailure dump(h);
    ASSERT_EQ(h.start(), 1);
    ASSERT_TRUE(attachConsole(h, 1, "DBG"));
    EXPECT_TRUE(h.waitLog("Принята команда<DBG>", 0));

    uint64_t s = h.seq();
    std::vector<std::string> out = consoleRun(h, 1, "CMD=0");
    EXPECT_EQ(out, (std::vector<std::string>{"Принята команда<CMD=0>", " ", "Информация о включенных трассировках:"}));
    EXPECT_FALSE(h.waitMonitor(MSG_MON_DEBUG, "Отладочный режим включен", 0, nullptr, s));

    s = h.seq();
    h.detachMonitor(1);
    // the configured mask again: its trace list is the monitor's last text
    EXPECT_TRUE(linetest::consoleText(h, "Включена трассировка разбор/подготовка", 3000, s));
    s = h.seq();
    h.sendMessage(1, MSG_MON_DEBUG, "x");
    LogEntry e;
    EXPECT_TRUE(h.waitLog("COrvBacnet::ProcessingMessage. MSG_MON_DEBUG", 3000, &e, s));
    EXPECT_EQ(e.level, KVO_TRACE_INFO);

    s = h.seq();
    h.sendMessage(1, MSG_STATISTICS);
    Message m;
    ASSERT_TRUE(h.waitMessage([](const Message& x) { return x.to == kvohost::kMonitor && x.code == MSG_STATISTICS; },
                              5000, &m, s));
    EXPECT_EQ(m.value.text, "Нет данных");

    s = h.seq();
    h.sendMessage(1, MSG_OPEN_TIMEOUT);
    h.sendMessage(1, MSG_AUTOCONFIG);
    ASSERT_TRUE(fence(h));
    EXPECT_FALSE(h.waitLog("m_open_timeout", 0, nullptr, s));
    EXPECT_FALSE(h.waitMessage([](const Message& x) { return x.code == MSG_AUTOCONFIG; }, 0, nullptr, s));
    EXPECT_TRUE(h.stop(5000));
    EXPECT_EQ(h.counters().live(), 0u);
}

// A console command waiting when the run starts goes to the base handling,
// which refuses it; the next one attaches.
TEST(BacnetMessages, ConsoleCommandWaitingAtStart)
{
    bactest::UseFreePort();
    auto host = Host::fromText(Config().json(), hostOptions());
    Host& h = *host;
    DumpOnFailure dump(h);
    ASSERT_TRUE(h.initLine(1));
    h.consoleCommand(1, "INFO");
    ASSERT_TRUE(h.runLine(1));
    Message m;
    ASSERT_TRUE(h.waitMonitor(MSG_MON_DEBUG, "Отладочный режим для данного протокола не поддерживается", 5000, &m));
    EXPECT_FALSE(m.hasValue);
    ASSERT_TRUE(fence(h));
    EXPECT_FALSE(h.waitMonitor(MSG_MON_DEBUG, "Отладочный режим включен", 0));
    std::vector<std::string> out = consoleRun(h, 1, "INFO");
    EXPECT_TRUE(h.waitMonitor(MSG_MON_DEBUG, "Отладочный режим включен", 0));
    EXPECT_TRUE(hasText(out, "Информация о состоянии направления:"));
    EXPECT_TRUE(h.stop(5000));
}

// ---- housekeeping ---------------------------------------------------------------------

// Channel state moves of the housekeeping step by redLine, the group's main
// line and the stop flag, and the cycle's completion of them.
TEST(BacnetThreadLive, StateMoves)
{
    struct Case {
        const char* name;
        int redLine;
        int mainLine;  // 0 none, 1 this line, 2 the other line
        bool stopped;
        uint8_t from, live, cycle;  // state before, after ThreadLive, after the cycle
        const char* liveTrace;      // level 2 by ThreadLive, or nullptr
        const char* cycleTrace;     // level 2 by the cycle, or nullptr
    };
    const char* main = "Изменение статуса канала на основной";
    const char* reserve = "Изменение статуса канала на резервный";
    const std::vector<Case> cases = {
        {"no reserve, reserve state", 0, 2, false, 0, 3, 1, "Стать основным", main},
        {"no reserve, becoming reserve", 0, 0, false, 2, 3, 1, "Стать основным", main},
        {"no reserve, main", 0, 2, false, 1, 1, 1, nullptr, nullptr},
        {"no reserve, stopped", 0, 0, true, 0, 0, 0, nullptr, nullptr},
        {"main line of its group", 1, 1, false, 2, 3, 1, "Стать основным", main},
        {"main line, becoming main", 1, 1, false, 3, 3, 1, nullptr, main},
        {"other main line, main", 1, 2, false, 1, 2, 0, nullptr, reserve},
        {"other main line, becoming main", 1, 2, false, 3, 2, 0, nullptr, reserve},
        {"no main line yet", 1, 0, false, 1, 2, 0, nullptr, reserve},
        {"other main line, reserve", 1, 2, false, 0, 0, 0, nullptr, nullptr},
        {"other main line, stopped", 1, 2, true, 1, 1, 1, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Config cfg;
        cfg.props += R"(, "redLine": )" + std::to_string(c.redLine);
        cfg.otherLines = R"(, { "number": 2 })";
        if (c.mainLine)
            cfg.group = R"("mainLine": )" + std::to_string(c.mainLine) + ", ";
        InProc lines(cfg.json());
        Host& h = *lines.host;
        COrvBacnet* o = lines.init();
        ASSERT_NE(o, nullptr);
        if (c.stopped)
            h.setLineFlag(1, KVO_LINE_STOP, true);
        o->m_pChannel->channelState = c.from;
        uint64_t s = h.seq();
        o->m_pBacnet->ThreadLive();
        EXPECT_EQ(o->m_pChannel->channelState, c.live);
        EXPECT_EQ(logsWith(h, "Стать основным", s).size(), c.liveTrace ? 1u : 0u);
        EXPECT_EQ(logsWith(h, "Изменение статуса сервера в режим основного", s).size(), 1u);
        s = h.seq();
        o->m_pBacnet->m_cycleSeam = [] {};
        o->m_pBacnet->ThreadBacnet();
        EXPECT_EQ(o->m_pChannel->channelState, c.cycle);
        if (c.cycleTrace) {
            auto e = logsWith(h, c.cycleTrace, s);
            ASSERT_EQ(e.size(), 1u);
            EXPECT_EQ(e[0].level, KVO_TRACE_ERROR);
        } else {
            EXPECT_TRUE(logsWith(h, "Изменение статуса канала", s).empty());
        }
        // once per change of the server's state
        s = h.seq();
        o->m_pBacnet->ThreadLive();
        EXPECT_TRUE(logsWith(h, "Изменение статуса сервера", s).empty());
        h.setMainServer(false);
        o->m_pBacnet->ThreadLive();
        EXPECT_EQ(logsWith(h, "Изменение статуса сервера в режим резервного", s).size(), 1u);
    }
}

// The cycle switches the channel on when the device answers: main for a line
// that must be main, reserve for another; off again when it falls silent.
TEST(BacnetThreadLive, SwitchedOn)
{
    for (int mainLine : {1, 2}) {
        Config cfg;
        cfg.props += R"(, "redLine": 1)";
        cfg.otherLines = R"(, { "number": 2 })";
        cfg.group = R"("mainLine": )" + std::to_string(mainLine) + ", ";
        InProc lines(cfg.json());
        COrvBacnet* o = lines.init();
        ASSERT_NE(o, nullptr);
        CDevBacnet& cl = *o->m_pBacnet;
        cl.m_cycleSeam = [] {};
        o->m_pChannel->bConnected = 1;
        cl.ThreadBacnet();
        EXPECT_EQ(o->m_pChannel->bSwitchedOn, 1);
        EXPECT_EQ(o->m_pChannel->channelState, mainLine == 1 ? 1 : 0);
        EXPECT_TRUE(o->IsConnected());
        o->m_pChannel->bConnected = 0;
        cl.ThreadBacnet();
        EXPECT_EQ(o->m_pChannel->bSwitchedOn, 0);
    }
}

// Rates over "CIKL_WR_CNT" seconds on the monotonic clock, traced with bit 13.
TEST(BacnetThreadLive, Rates)
{
    TempCwd cwd;
    ASSERT_TRUE(cwd.ok());
    cwd.writeIni("DEBUG_MASK=2000\nCIKL_WR_CNT=1\n", "KvoOrvKnx.ini");
    MonoClock clock;
    MonoClock::Now() = 1000000;
    InProc lines(Config().json());
    Host& h = *lines.host;
    COrvBacnet* o = lines.init();
    ASSERT_NE(o, nullptr);
    BacnetChannel& ch = *o->m_pChannel;
    EXPECT_EQ(o->m_pCommPrg->m_ciklWrCnt, 1000);
    // the first period ends 10 s after construction
    EXPECT_EQ(o->m_pCommPrg->m_nextCiklWr, 1010000);
    ch.rxCount = 5;
    ch.wrCount = 3;
    ch.txCount = 1;
    uint64_t s = h.seq();
    MonoClock::Now() = 1010000;
    o->m_pBacnet->ThreadLive();
    EXPECT_EQ(ch.rxCount, 5u);
    EXPECT_TRUE(logsWith(h, "Счетчики:", s).empty());
    MonoClock::Now() = 1010001;
    o->m_pBacnet->ThreadLive();
    EXPECT_FLOAT_EQ(ch.rxRate, 5.0f);
    EXPECT_FLOAT_EQ(ch.wrRate, 3.0f);
    EXPECT_FLOAT_EQ(ch.txRate, 1.0f);
    EXPECT_EQ(ch.rxCount + ch.wrCount + ch.txCount, 0u);
    EXPECT_EQ(o->m_pCommPrg->m_nextCiklWr, 1011001);
    auto e = logsWith(h, "Счетчики:", s);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].text, "Счетчики:    5.0/   3.0/   1.0");
    EXPECT_EQ(e[0].level, KVO_TRACE_INFO);

    ch.rxCount = 4;
    MonoClock::Now() = 1011002;
    o->m_pBacnet->ThreadLive();
    EXPECT_FLOAT_EQ(ch.rxRate, 4.0f);
    EXPECT_FLOAT_EQ(ch.wrRate, 0.0f);
    // a stopped line computes nothing
    h.setLineFlag(1, KVO_LINE_STOP, true);
    ch.rxCount = 9;
    MonoClock::Now() = 1020000;
    o->m_pBacnet->ThreadLive();
    EXPECT_EQ(ch.rxCount, 9u);
}

// ---- two lines ------------------------------------------------------------------------

// Two BACnet lines of one group (main and reserve) in one process share one
// socket; each traces to its own log; one finishes while the other runs on.
TEST(BacnetLines, TwoLinesOfOneGroup)
{
    const uint16_t port = bactest::UseFreePort();
    Config cfg;
    cfg.props += R"(, "redLine": 1)";
    cfg.group = R"("mainLine": 1, )";
    cfg.otherLines =
        R"(, { "number": 2, "plugin": "KvoOrvBacnet", "traceLevel": 4,
              "properties": { "DeviceID": 1001, "BACNET_IFACE": "lo", "redLine": 1 } })";
    auto host = Host::fromText(cfg.json(), hostOptions());
    Host& h = *host;
    DumpOnFailure dump(h);
    ASSERT_EQ(h.start(), 2);
    auto onLine = [&](uint32_t line, const std::string& text) {
        return h.waitLog([=](const LogEntry& l) { return !l.node && l.line == line && l.text == text; }, 5000);
    };
    // the main line becomes main, the other reserve (no trace of its own)
    ASSERT_TRUE(onLine(1, "Изменение статуса канала на основной"));
    ASSERT_TRUE(onLine(2, "Изменение статуса сервера в режим основного"));
    ASSERT_TRUE(fence(h, 1));
    ASSERT_TRUE(fence(h, 2));
    EXPECT_FALSE(h.waitLog([](const LogEntry& l) { return l.line == 2 && l.text == "Стать основным"; }, 0));
    EXPECT_EQ(udpSocketsOnPort(port), 1);

    h.setLineFlag(1, KVO_LINE_FINISH, true);
    ASSERT_TRUE(h.waitLineEnded(1, 5000));
    EXPECT_TRUE(onLine(1, "COrvBacnet::Run. Завершение работы"));
    EXPECT_FALSE(h.waitLog([](const LogEntry& l) { return l.line == 2 && l.text.find("Завершение работы") != std::string::npos; }, 0));
    // the other line runs on, on the same socket
    EXPECT_TRUE(fence(h, 2));
    std::vector<std::string> out;
    ASSERT_TRUE(attachConsole(h, 2, "INFO"));
    out = consoleRun(h, 2, "INFO");
    EXPECT_TRUE(hasText(out, "Состояние сервера - <Основной>"));
    EXPECT_EQ(udpSocketsOnPort(port), 1);
    // line 2 becomes the main line: it moves to main on its own
    h.detachMonitor(2);
    ASSERT_TRUE(fence(h, 2));
    uint64_t s = h.seq();
    h.setMainLine(2);
    EXPECT_TRUE(h.waitLog([s](const LogEntry& l) { return l.seq > s && l.line == 2 && l.text == "Стать основным"; }, 5000));

    EXPECT_TRUE(h.stop(5000));
    EXPECT_EQ(udpSocketsOnPort(port), 0);
    EXPECT_EQ(h.counters().live(), 0u);
}
