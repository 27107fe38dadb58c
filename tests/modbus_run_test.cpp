// The Modbus line's run: connecting (channel status on a main and on a reserve
// channel, reconnect), disconnecting (lost units), the alternate address and
// the transport in all five framing objects, restart and stop (settings file,
// lists rebuilt or emptied, the write queue kept, the open timer), a line
// without transport, and line flag 0x200 around the role step.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "modbus_test_util.h"

using kvohost::Host;
using kvohost::LogEntry;
using kvohost::Message;
using kvohost::Value;
using namespace mbtest;

namespace {

const char kConnected[] = "CMB::Connect. Соединение установлено";
const char kDisconnected[] = "CMB::Disconnect. Соединение разорвано";

// Unit 5 with status tags 11 (301) and 12 (302), an input tag 13, an output
// tag 14 (function 6 at 100) and a command tag 15 (function 5 at 200); 20 a
// value of the line's first tag list (republished after a connect).
const char* const kStatusDevice = R"([ { "properties": { "addressUnit": 5 }, "tags": [
    { "id": 11, "kind": "value", "properties": { "function": 301 } },
    { "id": 12, "kind": "value", "properties": { "function": 302 } },
    { "id": 13, "kind": "value", "properties": { "function": 3, "no": 1, "count": 1, "typeVal": 1, "bOpros": true } },
    { "id": 14, "kind": "pass", "properties": { "function": 6, "no": 100 } },
    { "id": 15, "kind": "cmdPass", "properties": { "function": 5, "no": 200 } },
    { "id": 20, "kind": "value", "properties": { "function": 3, "no": 9 }, "value": 7 } ] } ])";

// Counts calls of the transport services with a null record.
struct NullDriverShim {
    static inline std::atomic<int> nulls{0};
    static inline kvoSrvInterface orig{};
    static void install(Host& h)
    {
        nulls = 0;
        kvoSrvInterface* s = h.services();
        orig = *s;
        s->DriverOpen = [](kvoDriver* d) { d ? orig.DriverOpen(d) : void(++nulls); };
        s->DriverClose = [](kvoDriver* d) { d ? orig.DriverClose(d) : void(++nulls); };
        s->DriverPoll = [](kvoDriver* d) { d ? orig.DriverPoll(d) : void(++nulls); };
        s->DriverRead = [](kvoDriver* d, void* b, int n, int ms) { return d ? orig.DriverRead(d, b, n, ms) : (++nulls, 0); };
        s->DriverWrite = [](kvoDriver* d, const void* b, int n, int ms) {
            return d ? orig.DriverWrite(d, b, n, ms) : (++nulls, 0);
        };
    }
};

}  // namespace

// Connected: the trace, channel TS 1 and the republication when the group had
// no main line; on a redundant line whose group has another main line, channel
// TS 0 with "Состояние резервный".  The peer closes: the line disconnects and
// connects again after t0.
TEST(MbConnect, ChannelStateAndReconnect)
{
    struct Case {
        const char* name;
        bool redundant;
        bool chanTs;
        const char* trace;
    };
    for (const Case& c : {Case{"main line", false, true, "Подключение канала. Состояние основной"},
                          Case{"reserve channel", true, false, "Подключение канала. Состояние резервный"}}) {
        SCOPED_TRACE(c.name);
        Listener lis;
        ASSERT_GE(lis.fd, 0);
        Config cfg;
        cfg.props = clientProps(lis.port, 300) + (c.redundant ? R"(, "redLine": 1)" : "");
        cfg.devices = kStatusDevice;
        cfg.tagLists = R"("tagList1": [20], )";
        if (c.redundant) {
            cfg.group = R"("mainLine": 2, )";
            cfg.otherLines = R"(, { "number": 2 })";
        }
        auto host = Host::fromText(cfg.json(), hostOptions());
        DumpOnFailure dump(*host);
        ASSERT_EQ(host->start(), 1);
        int peer = acceptWithin(lis.fd, 5000);
        ASSERT_GE(peer, 0);
        LogEntry e;
        ASSERT_TRUE(host->waitLog(kConnected, 5000, &e));
        EXPECT_EQ(e.level, KVO_TRACE_ERROR);
        ASSERT_TRUE(host->waitLog(c.trace, 5000, &e));
        EXPECT_EQ(e.level, KVO_TRACE_ERROR);
        EXPECT_TRUE(host->waitLog("В очереди на прд. :0/0", 5000));
        Value v;
        // the first role step reports the channel off and on again at once
        // (a change of server): wait for the last word
        EXPECT_TRUE(host->waitUntil([&] { return lastWrite(*host, 12, &v) && v.b == (c.chanTs ? 1 : 0); }, 5000));
        EXPECT_EQ(v.type, KVO_TYPE_BOOL);
        ASSERT_TRUE(lastWrite(*host, 11, &v));   // the unit starts lost
        EXPECT_EQ(v.b, 0);
        if (!c.redundant) {
            ASSERT_TRUE(host->waitTagWrite(1, 20, 3000, &v));
            EXPECT_EQ(v.number(), 7.0);
        }

        uint64_t s = host->seq();
        ::close(peer);
        LogEntry down, up;
        ASSERT_TRUE(host->waitLog(kDisconnected, 5000, &down, s));
        peer = acceptWithin(lis.fd, 5000);
        ASSERT_GE(peer, 0);
        ASSERT_TRUE(host->waitLog(kConnected, 5000, &up, down.seq));
        EXPECT_GE(up.time - down.time, 0.25);
        EXPECT_TRUE(host->stop(5000));
        ::close(peer);
        EXPECT_EQ(host->counters().live(), 0u);
    }
}

// Disconnecting reports every alive unit with an address as lost (status TS
// 0) and clears the line's alive flag and register value.
TEST(MbConnect, DisconnectLosesTheUnits)
{
    Listener lis;
    ASSERT_GE(lis.fd, 0);
    Config cfg;
    cfg.props = clientProps(lis.port, 300);
    cfg.devices = R"([ { "properties": { "addressUnit": 5 }, "tags": [
        { "id": 11, "kind": "value", "properties": { "function": 301 } } ] },
      { "properties": { "addressUnit": 6 }, "tags": [
        { "id": 21, "kind": "value", "properties": { "function": 301 } } ] },
      { "properties": { "addressUnit": 7 }, "tags": [
        { "id": 31, "kind": "value", "properties": { "function": 301 } } ] } ])";
    InProcLine l(cfg.json());
    DumpOnFailure dump(*l.host);
    ASSERT_TRUE(l.inited);
    l.setUp();
    l.obj->Connect();
    int peer = acceptWithin(lis.fd, 5000);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(l.obj->IsConnected());
    CDevMB* dev = l.dev();
    dev->m_unitSlot[0].newState = 1;
    dev->m_unitSlot[1].newState = 1;
    dev->ObrStateKp();
    dev->ObrStateRtu();
    EXPECT_TRUE(l.host->waitLog("Восстановление КП:5. Состояние основной", 0));
    EXPECT_EQ(l.block()->bAlive, 1);
    l.block()->regValue = 4;
    uint64_t s = l.host->seq();
    l.obj->Disconnect(false);
    Value v;
    ASSERT_TRUE(lastWrite(*l.host, 11, &v, s));
    EXPECT_EQ(v.b, 0);
    ASSERT_TRUE(lastWrite(*l.host, 21, &v, s));
    EXPECT_EQ(v.b, 0);
    EXPECT_FALSE(lastWrite(*l.host, 31, &v, s));   // was not alive
    EXPECT_TRUE(l.host->waitLog("Пропадание КП:5", 0, nullptr, s));
    EXPECT_TRUE(l.host->waitLog("Пропадание КП:6", 0, nullptr, s));
    EXPECT_EQ(dev->m_unitSlot[0].bAlive, 0);
    EXPECT_EQ(l.block()->bAlive, 0);
    EXPECT_EQ(l.block()->regValue, 0);
    EXPECT_FALSE(l.obj->IsActive());
    ::close(peer);
}

// Against a refusing primary the line switches to the alternate address after
// timeJmpD and connects there; in server operation, or on UDP, no alternate
// record is made.
TEST(MbTransport, AlternateAddress)
{
    linetest::expectAlternateAddress(Config(), "CMB", "Инициализация канала выполнена");
}

// The transport in use reaches the device layer and all five framing objects
// when it is made and at every switch, so a restart that changes the module
// finds its framing object with the record.
TEST(MbTransport, EveryFramingObjectHasTheRecord)
{
    Config cfg;
    cfg.props = clientProps(freePort(), 300) + R"(, "IPaddressD": "127.0.0.1", "portD": 7, "timeJmpD": 1)";
    InProcLine l(cfg.json());
    ASSERT_TRUE(l.inited);
    CDevMB* dev = l.dev();
    auto all = [dev](kvoDriver* d) {
        return dev->hostDriver == d && dev->m_devRtuM->hostDriver == d && dev->m_devRtuS->hostDriver == d &&
               dev->m_devAscii->hostDriver == d && dev->m_devTcpM->hostDriver == d && dev->m_devTcpS->hostDriver == d;
    };
    EXPECT_TRUE(all(nullptr));
    l.obj->SetTransport(l.obj->CreateDriver(true));
    kvoDriver* main = l.obj->m_hostDriver;
    ASSERT_NE(main, nullptr);
    l.obj->m_mainDriver = main;
    kvoDriver* alt = l.obj->CreateDriverD("TcpClient", l.obj->m_IPaddressD, l.obj->m_portD, l.obj->m_timeJmpD);
    EXPECT_TRUE(all(main));
    l.obj->m_jmpDeadline = 0;   // the switch is due
    l.obj->SwitchAddress(l.obj->m_portD, l.obj->m_timeJmpD);
    EXPECT_EQ(l.obj->m_hostDriver, alt);
    EXPECT_TRUE(all(alt));
    l.obj->m_jmpDeadline = 0;
    l.obj->SwitchAddress(l.obj->m_portD, l.obj->m_timeJmpD);
    EXPECT_TRUE(all(main));
}

// Restart: the settings file and the keys are read again, the lists rebuilt,
// the open timer armed at 250 ms; the write queue and the no-write window of
// the run stay.  Stop: flag 0x10, every list emptied, the queue kept; routed
// values are dropped.  Every routed record is freed once.
TEST(MbMessages, RestartAndStop)
{
    TempCwd cwd;
    ASSERT_TRUE(cwd.ok());
    cwd.writeIni("DEBUG_MASK=0\n", "KvoOrvMB.ini");
    Listener lis;
    ASSERT_GE(lis.fd, 0);
    Config cfg;
    cfg.props = clientProps(lis.port, 3000) + R"(, "timeTO_R": 0)";
    cfg.devices = kStatusDevice;
    InProcLine l(cfg.json());
    DumpOnFailure dump(*l.host);
    ASSERT_TRUE(l.inited);
    l.setUp();
    l.obj->Connect();
    int peer = acceptWithin(lis.fd, 5000);
    ASSERT_GE(peer, 0);
    ASSERT_EQ(l.block()->chanState, MB_CHAN_MAIN);
    ASSERT_EQ(l.host->routeValue(14, Value::real(3)), 1);
    l.obj->ProcessingRouter();
    ASSERT_EQ(l.prg()->QueueOutCount(), 1u);
    const int64_t noWrite = l.dev()->m_noWriteUntil;

    uint64_t s = l.host->seq();
    cwd.writeIni("DEBUG_MASK=10\n", "KvoOrvMB.ini");
    setIntProp(*l.host, l.host->properties(1), "t1", 400);
    l.host->sendMessage(1, MSG_LINE_RESTART);
    l.obj->ProcessingMessage();
    LogEntry e;
    ASSERT_TRUE(l.host->waitLog("CMB::ProcessingMessage. MSG_LINE_FINISH | MSG_LINE_RESTART", 0, &e, s));
    EXPECT_EQ(e.level, KVO_TRACE_ERROR);
    EXPECT_TRUE(l.host->waitLog(kDisconnected, 0, nullptr, s));
    EXPECT_TRUE(l.host->waitLog("Включена трассировка разбор/подготовка", 0, nullptr, s));
    EXPECT_TRUE(l.host->waitLog("CMB::Init. Выполнено", 0, nullptr, s));
    EXPECT_TRUE(l.host->waitLog("Инициализация канала выполнена", 0, nullptr, s));
    EXPECT_EQ(l.block()->t1, 400);
    EXPECT_EQ(l.dev()->m_reqMap.size(), 4u);   // service tags are requests too
    EXPECT_EQ(l.prg()->m_TuOutList->size(), 1u);
    EXPECT_EQ(l.prg()->m_DataOutList->size(), 1u);
    EXPECT_EQ(l.prg()->QueueOutCount(), 1u);
    EXPECT_EQ(l.dev()->m_noWriteUntil, noWrite);
    kvoSrvInterface* srv = l.host->services();
    EXPECT_TRUE(srv->TimerMask(l.host->line(1)) & 1u);
    const uint32_t next = srv->TimerNext(l.host->line(1));
    EXPECT_LE(next, 250u);
    EXPECT_GT(next, 100u);

    s = l.host->seq();
    l.host->sendMessage(1, MSG_LINE_STOP);
    l.obj->ProcessingMessage();
    EXPECT_TRUE(l.host->waitLog("CMB::ProcessingMessage. MSG_LINE_STOP", 0, nullptr, s));
    EXPECT_NE(kvoLineFlags(l.host->line(1)) & KVO_LINE_STOP, 0u);
    EXPECT_TRUE(l.dev()->m_reqMap.empty());
    EXPECT_TRUE(l.prg()->m_DataInList->empty());
    EXPECT_TRUE(l.prg()->m_DataOutList->empty());
    EXPECT_TRUE(l.prg()->m_TuOutList->empty());
    EXPECT_EQ(l.prg()->QueueOutCount(), 1u);
    EXPECT_FALSE(l.dev()->TableBuilt());
    // a stopped line drops what it is routed, answering no command
    s = l.host->seq();
    ASSERT_EQ(l.host->routeValue(14, Value::real(4)), 1);
    ASSERT_EQ(l.host->routeCommand(15, Value::boolean(true)), 1);
    l.obj->ProcessingRouter();
    EXPECT_EQ(l.prg()->QueueOutCount(), 1u);
    EXPECT_TRUE(writesSince(*l.host, s).empty());

    // message 1 clears the stop without a restart: the next connect reads the
    // tags first
    l.host->sendMessage(1, MSG_LINE_FINISH);
    l.obj->ProcessingMessage();
    EXPECT_EQ(kvoLineFlags(l.host->line(1)) & KVO_LINE_STOP, 0u);
    s = l.host->seq();
    l.obj->Connect();
    int peer2 = acceptWithin(lis.fd, 5000);
    EXPECT_GE(peer2, 0);
    EXPECT_TRUE(l.dev()->TableBuilt());
    EXPECT_EQ(l.dev()->m_reqMap.size(), 4u);
    EXPECT_TRUE(l.host->waitLog("Инициализация канала выполнена", 0, nullptr, s));

    l.finish();
    kvohost::Counters c = l.host->counters();
    EXPECT_EQ(c.routerHanded, c.routerFreed);
    EXPECT_EQ(c.badFrees, 0u);
    EXPECT_EQ(c.live(), 0u);
    ::close(peer);
    if (peer2 >= 0)
        ::close(peer2);
}

// Without a "driver" no transport service is ever called with a null record:
// the line runs, takes its messages and connect attempts, and ends.
TEST(MbRun, NoTransport)
{
    Config cfg;
    cfg.props = R"("t0": 100)";
    cfg.devices = kStatusDevice;
    auto host = Host::fromText(cfg.json(), hostOptions());
    DumpOnFailure dump(*host);
    NullDriverShim::install(*host);
    ASSERT_EQ(host->start(), 1);
    ASSERT_TRUE(host->waitLog("CMB::CreateDriver. Стандартный драйвер не указан", 5000));
    ASSERT_TRUE(host->waitLog("Инициализация канала выполнена", 5000));
    ASSERT_TRUE(attachConsole(*host, 1, "INFO"));
    host->routeValue(14, Value::real(1));
    host->routeCommand(15, Value::boolean(true));
    host->sendMessage(1, MSG_LINE_RESTART);
    host->sendMessage(1, MSG_LINE_STOP);
    host->sendMessage(1, MSG_LINE_RESTART);
    host->detachMonitor(1);
    ASSERT_TRUE(host->waitUntil([&] { return kvoLineMsgCount(host->line(1)) == 0; }, 3000));
    // several open timers of 100 ms
    EXPECT_FALSE(host->waitUntil([] { return false; }, 400));
    EXPECT_FALSE(host->waitLog(kConnected, 0));
    EXPECT_TRUE(host->stop(5000));
    EXPECT_EQ(NullDriverShim::nulls, 0);
    EXPECT_EQ(host->counters().live(), 0u);
}

// The role step keeps every other flag of the line word and leaves 0x200
// clear, whatever the module.
TEST(MbRun, RoleStepFlag)
{
    for (const char* module : {"ModbusRtu", "ModbusAscii", "ModbusTcp(M)", "ModbusTcp(S)", "ModbusRtu(S)"}) {
        SCOPED_TRACE(module);
        InProcLine l(std::string(R"("module": ")") + module + "\"", kOneUnit);
        ASSERT_TRUE(l.inited);
        l.host->setLineFlag(1, KVO_LINE_STOP | 0x4000, true);
        const uint32_t before = kvoLineFlags(l.host->line(1));
        l.obj->RoleStep();
        EXPECT_EQ(kvoLineFlags(l.host->line(1)), before);
        EXPECT_EQ(kvoLineFlags(l.host->line(1)) & KVO_LINE_ROLESTEP, 0u);
    }
}

// Through the run loop: a command on a connected line is answered OK once
// queued, but NOK inside the no-write window after the start of the run; the
// window is not restarted by a restart message.
TEST(MbRun, CommandsThroughTheLoop)
{
    for (int window : {0, 60000}) {
        SCOPED_TRACE(window ? "inside timeTO_R" : "after timeTO_R");
        Listener lis;
        ASSERT_GE(lis.fd, 0);
        Config cfg;
        cfg.props = clientProps(lis.port, 300) + R"(, "timeTO_R": )" + std::to_string(window);
        cfg.devices = kStatusDevice;
        auto host = Host::fromText(cfg.json(), hostOptions());
        DumpOnFailure dump(*host);
        ASSERT_EQ(host->start(), 1);
        int peer = acceptWithin(lis.fd, 5000);
        ASSERT_GE(peer, 0);
        ASSERT_TRUE(host->waitLog("Подключение канала. Состояние основной", 5000));
        for (int round = 0; round < 2; ++round) {
            uint64_t s = host->seq();
            ASSERT_EQ(host->routeCommand(15, Value::boolean(true)), 1);
            Value v;
            ASSERT_TRUE(host->waitTagWrite(1, 15, [](const Value& x) { return x.cot != 0; }, 5000, &v, s));
            EXPECT_EQ(v.cot, window ? COT_CMD_NACK : COT_CMD_ACK);
            EXPECT_EQ(v.b, 1);
            if (round)
                break;
            s = host->seq();
            host->sendMessage(1, MSG_LINE_RESTART);
            ASSERT_TRUE(host->waitLog("Подключение канала. Состояние основной", 5000, nullptr, s));
            ::close(peer);
            peer = acceptWithin(lis.fd, 5000);
            ASSERT_GE(peer, 0);
        }
        EXPECT_TRUE(host->stop(5000));
        ::close(peer);
        EXPECT_EQ(host->counters().live(), 0u);
    }
}
