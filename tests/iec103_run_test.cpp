// The IEC 103 line's run: connecting (channel status, republication, reconnect),
// the host messages (restart, stop, restart on a reserve server, console
// attach and detach, list rebuild, the base answers), routed values and
// commands, a line without transport, and the table and tag set-up of the
// control station (addresses, stale service tags, 33 devices, status on
// disconnect).
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Host.h"
#include "iec103_test_util.h"
#include "kvoMod.h"

using kvohost::Host;
using kvohost::LogEntry;
using kvohost::Message;
using kvohost::Value;
using namespace iec103test;

namespace {

const char kConnected[] = "CMek103::Connect. Соединение установлено";
const char kSetUp[] = "Инициализация канала ПУ выполнена";

// Status tags: 11 station (301), 12 channel (302); 20 a value of the line's
// first tag list (republished after a connect).
const char* const kStatusDevice = R"([ { "properties": { "asduAddress": 3 }, "tags": [
    { "id": 11, "kind": "value", "properties": { "function": 301 } },
    { "id": 12, "kind": "value", "properties": { "function": 302 } },
    { "id": 20, "kind": "value", "properties": { "function": 1, "no": 5 }, "value": 7 } ] } ])";

}  // namespace

// Connected: the trace, channel TS 1 and the republication of the first tag
// list when the group had no main line; on a redundant line whose group has
// another main line, channel TS 0 and no republication.  A reserve server
// disconnects without stopping the line and connects again once main.
TEST(Iec103Connect, ChannelStateAndSubscribe)
{
    struct Case {
        const char* name;
        bool redundant;
        bool chanTs;
        const char* trace;
        bool republished;
    };
    for (const Case& c : {Case{"main line", false, true, "Подключение канала. Состояние основной", true},
                          Case{"reserve channel", true, false, "Подключение канала. Состояние резервный", false}}) {
        SCOPED_TRACE(c.name);
        Listener lis;
        ASSERT_GE(lis.fd, 0);
        Config cfg;
        cfg.props = tcpClientProps(lis.port, 300) + (c.redundant ? R"(, "redLine": 1)" : "");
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
        // the writes up to the trace: the polling step's reset of the
        // stations, which may follow at once, writes the channel TS 0 again
        Value v, st;
        bool have = false, haveSt = false;
        for (const kvohost::TagWriteRecord& w : host->tagWrites()) {
            if (w.seq > e.seq)
                continue;
            if (w.tagId == 12) {
                v = w.value;
                have = true;
            } else if (w.tagId == 11) {
                st = w.value;
                haveSt = true;
            }
        }
        ASSERT_TRUE(have);
        EXPECT_EQ(v.type, KVO_TYPE_BOOL);
        EXPECT_EQ(v.b, c.chanTs ? 1 : 0);
        // the station status TS went to 0 on the connect
        ASSERT_TRUE(haveSt);
        EXPECT_EQ(st.b, 0);
        if (c.republished) {
            ASSERT_TRUE(host->waitTagWrite(1, 20, 3000, &v));
            EXPECT_EQ(v.number(), 7.0);
        } else {
            // the line takes its messages in order: once 34 is answered, the
            // connect is complete
            uint64_t s = host->seq();
            host->sendMessage(1, MSG_STATISTICS);
            ASSERT_TRUE(host->waitMessage(
                [](const Message& m) { return m.to == kvohost::kMonitor && m.code == MSG_STATISTICS; }, 3000, nullptr,
                s));
            EXPECT_FALSE(lastWrite(*host, 20, &v));
        }

        if (!c.redundant) {
            // a reserve server disconnects, without the stop flag; main again: back
            uint64_t s = host->seq();
            host->setMainServer(false);
            EXPECT_TRUE(host->waitLog("CMek103::Disconnect. Соединение разорвано", 5000, nullptr, s));
            EXPECT_EQ(kvoLineFlags(host->line(1)) & KVO_LINE_STOP, 0u);
            ::close(peer);
            s = host->seq();
            host->setMainServer(true);
            peer = acceptWithin(lis.fd, 5000);
            EXPECT_GE(peer, 0);
            EXPECT_TRUE(host->waitLog(kConnected, 5000, nullptr, s));
        }
        EXPECT_TRUE(host->stop(5000));
        if (peer >= 0)
            ::close(peer);
        EXPECT_EQ(host->counters().live(), 0u);
    }
}

// The peer closes: the line disconnects and connects again after t0.
TEST(Iec103Connect, ReconnectAfterThePeerCloses)
{
    Listener lis;
    ASSERT_GE(lis.fd, 0);
    Config cfg;
    cfg.props = tcpClientProps(lis.port, 300);
    auto host = Host::fromText(cfg.json(), hostOptions());
    DumpOnFailure dump(*host);
    ASSERT_EQ(host->start(), 1);
    int peer = acceptWithin(lis.fd, 5000);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(host->waitLog(kConnected, 5000));
    uint64_t s = host->seq();
    ::close(peer);
    LogEntry down;
    ASSERT_TRUE(host->waitLog("CMek103::Disconnect. Соединение разорвано", 5000, &down, s));
    peer = acceptWithin(lis.fd, 5000);
    ASSERT_GE(peer, 0);
    LogEntry up;
    ASSERT_TRUE(host->waitLog(kConnected, 5000, &up, down.seq));
    // not before the open time-out
    EXPECT_GE(up.time - down.time, 0.25);
    EXPECT_TRUE(host->stop(5000));
    ::close(peer);
}

// Restart reads the edited settings file and the keys; stop sets 0x10 and the
// line stays down; a restart on a reserve server only clears the stop, and the
// table is read again before the next connect once the server is main.
TEST(Iec103Messages, RestartStopAndReserve)
{
    TempCwd cwd;
    ASSERT_TRUE(cwd.ok());
    cwd.writeIni("DEBUG_MASK=0\n", "KvoOrv103.ini");
    uint16_t p = freePort();
    Config cfg;
    cfg.props = tcpClientProps(p, 300);
    auto host = Host::fromText(cfg.json(), hostOptions());
    DumpOnFailure dump(*host);
    ASSERT_EQ(host->start(), 1);
    ASSERT_TRUE(host->waitLog(refusedAt(p), 5000));
    EXPECT_FALSE(host->waitLog("Включена трассировка разбор/подготовка", 0));

    uint64_t s = host->seq();
    cwd.writeIni("DEBUG_MASK=10\n", "KvoOrv103.ini");
    setIntProp(*host, host->properties(1), "t0", 200);
    host->sendMessage(1, MSG_LINE_RESTART);
    ASSERT_TRUE(host->waitLog("CMek103::ProcessingMessage. MSG_LINE_FINISH | MSG_LINE_RESTART", 3000, nullptr, s));
    EXPECT_TRUE(host->waitLog("Включена трассировка разбор/подготовка", 3000, nullptr, s));
    EXPECT_TRUE(host->waitLog("CMek103::Init. Выполнено", 3000, nullptr, s));
    EXPECT_TRUE(host->waitLog(kSetUp, 3000, nullptr, s));
    host->sendMessage(1, MSG_MON_DEBUG, "x");
    EXPECT_TRUE(host->waitLog("CMek103::ProcessingMessage. MSG_MON_DEBUG", 3000, nullptr, s));

    auto stopped = [&] { return (kvoLineFlags(host->line(1)) & KVO_LINE_STOP) != 0; };
    s = host->seq();
    host->sendMessage(1, MSG_LINE_STOP);
    ASSERT_TRUE(host->waitLog("CMek103::ProcessingMessage. MSG_LINE_STOP", 3000, nullptr, s));
    ASSERT_TRUE(host->waitUntil(stopped, 3000));
    uint64_t down = host->seq();
    EXPECT_FALSE(host->waitLog(refusedAt(p), 1000, nullptr, down));
    EXPECT_TRUE(stopped());

    host->setMainServer(false);
    s = host->seq();
    host->sendMessage(1, MSG_LINE_RESTART);
    ASSERT_TRUE(host->waitLog("CMek103::ProcessingMessage. MSG_LINE_FINISH | MSG_LINE_RESTART", 3000, nullptr, s));
    EXPECT_TRUE(host->waitUntil([&] { return !stopped(); }, 3000));
    EXPECT_FALSE(host->waitLog("CMek103::Init. Инициализация протокола", 500, nullptr, s));
    EXPECT_FALSE(host->waitLog(kSetUp, 0, nullptr, s));

    s = host->seq();
    host->setMainServer(true);
    LogEntry read, setUp, attempt;
    ASSERT_TRUE(host->waitLog(refusedAt(p), 5000, &attempt, s));
    ASSERT_TRUE(host->waitLog("Выполняю чтение данных тег...", 0, &read, s));
    ASSERT_TRUE(host->waitLog(kSetUp, 0, &setUp, s));
    EXPECT_LT(read.seq, setUp.seq);
    EXPECT_LT(setUp.seq, attempt.seq);
    // once only: the next attempts find the table built
    ASSERT_TRUE(host->waitUntil(
        [&] {
            size_t n = 0;
            for (const LogEntry& l : host->logs())
                n += l.seq > s && refusedAt(p)(l);
            return n >= 3;
        },
        5000));
    EXPECT_EQ(countLogs(*host, kSetUp, s), 1u);
    EXPECT_TRUE(host->stop(5000));
    EXPECT_EQ(host->counters().live(), 0u);
}

// Message 44 attaches the monitor (greeted once) and runs the command; an empty
// 44 detaches it and restores the configured mask; with bit 4 each command is
// traced.
TEST(Iec103Messages, ConsoleAttachAndDetach)
{
    TempCwd cwd;
    ASSERT_TRUE(cwd.ok());
    cwd.writeIni("DEBUG_MASK=10\n", "KvoOrv103.ini");
    Config cfg;
    auto host = Host::fromText(cfg.json(), hostOptions());
    DumpOnFailure dump(*host);
    ASSERT_EQ(host->start(), 1);
    ASSERT_TRUE(attachConsole(*host, 1, "DBG"));
    EXPECT_TRUE(host->waitLog("Принята команда<DBG>", 0));

    uint64_t s = host->seq();
    std::vector<std::string> out = consoleRun(*host, 1, "CMD=0");
    EXPECT_TRUE(hasText(out, "Информация о включенных трассировках"));
    EXPECT_FALSE(hasText(out, "Включена"));
    EXPECT_FALSE(host->waitMonitor(MSG_MON_DEBUG, "Отладочный режим включен", 0, nullptr, s));

    s = host->seq();
    host->detachMonitor(1);
    // the configured mask again, its list the monitor's last text
    EXPECT_TRUE(consoleText(*host, "Включена трассировка разбор/подготовка", 3000, s));
    // from now on the line log has the traces
    s = host->seq();
    host->sendMessage(1, MSG_MON_DEBUG, "x");
    EXPECT_TRUE(host->waitLog("CMek103::ProcessingMessage. MSG_MON_DEBUG", 3000, nullptr, s));
    EXPECT_FALSE(consoleText(*host, "MSG_MON_DEBUG", 0, s));

    s = host->seq();
    out = consoleRun(*host, 1, "DBG");
    EXPECT_TRUE(host->waitMonitor(MSG_MON_DEBUG, "Отладочный режим включен", 0, nullptr, s));
    EXPECT_TRUE(hasText(out, "Включена трассировка разбор/подготовка"));
    EXPECT_TRUE(host->stop(5000));
}

// 34, 48 and 49 get the base answers; 46 rebuilds the monitored lists.
TEST(Iec103Messages, BaseAnswersAndListRebuild)
{
    TempCwd cwd;
    ASSERT_TRUE(cwd.ok());
    cwd.writeIni("DEBUG_MASK=1000\n", "KvoOrv103.ini");
    Config cfg;
    cfg.devices = R"([ { "properties": { "asduAddress": 1 }, "tags": [
        { "id": 40, "kind": "value", "properties": { "function": 1, "no": 2 } },
        { "id": 41, "kind": "pass", "properties": { "no": 9 } } ] } ])";
    cfg.tagLists = R"("tagList2": [41], )";
    auto host = Host::fromText(cfg.json(), hostOptions());
    DumpOnFailure dump(*host);
    ASSERT_EQ(host->start(), 1);
    ASSERT_TRUE(host->waitLog(kSetUp, 5000));

    uint64_t s = host->seq();
    host->sendMessage(1, MSG_STATISTICS);
    Message m;
    ASSERT_TRUE(host->waitMessage([](const Message& x) { return x.to == kvohost::kMonitor && x.code == MSG_STATISTICS; },
                                  5000, &m, s));
    EXPECT_EQ(m.value.text, "Нет данных");
    host->sendMessage(1, MSG_OPEN_TIMEOUT);
    EXPECT_TRUE(host->waitLog("number = 1   priority = 0   m_open_timeout = 100", 3000, nullptr, s));
    host->sendMessage(1, MSG_AUTOCONFIG);
    ASSERT_TRUE(host->waitMessage([](const Message& x) { return x.to == kvohost::kMonitor && x.code == MSG_AUTOCONFIG; },
                                  5000, &m, s));
    EXPECT_EQ(m.value.text, "<tag no=\"9\"/>\r\n");

    // a tag that becomes monitored joins the list on 46, and leaves it again
    kvoTag* t = host->tag(1, 40);
    ASSERT_NE(t, nullptr);
    s = host->seq();
    kvoStore32(t, offsetof(kvoTag, flags), KVO_TAGF_MONITORED);
    host->sendMessage(1, MSG_CNTR_REFRESH);
    EXPECT_TRUE(host->waitLog("Тег:40 добавлен в список контроля параметров на приеме", 3000, nullptr, s));
    s = host->seq();
    kvoStore32(t, offsetof(kvoTag, flags), 0);
    host->sendMessage(1, MSG_CNTR_REFRESH);
    EXPECT_TRUE(host->waitLog("Тег:40 удален из списка контроля параметров на приеме", 3000, nullptr, s));
    EXPECT_TRUE(host->stop(5000));
}

// Every routed value is taken and freed, also on a stopped line; a routed
// command is traced and freed without an answer.
TEST(Iec103Router, ValuesAndCommands)
{
    Config cfg;
    cfg.devices = R"([ { "properties": { "asduAddress": 1 }, "tags": [
        { "id": 30, "kind": "pass", "properties": { "no": 1 } },
        { "id": 31, "kind": "cmdPass", "properties": { "no": 2 } } ] } ])";
    auto host = Host::fromText(cfg.json(), hostOptions());
    DumpOnFailure dump(*host);
    ASSERT_EQ(host->start(), 1);
    ASSERT_TRUE(host->waitLog(kSetUp, 5000));
    auto drained = [&](uint64_t n) {
        return host->waitUntil(
            [&] {
                kvohost::Counters c = host->counters();
                return c.routerHanded == n && c.routerFreed == n;
            },
            5000);
    };
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(host->routeValue(30, Value::real(i)), 1);
    EXPECT_TRUE(drained(50));

    host->sendMessage(1, MSG_LINE_STOP);
    ASSERT_TRUE(host->waitUntil([&] { return (kvoLineFlags(host->line(1)) & KVO_LINE_STOP) != 0; }, 3000));
    for (int i = 0; i < 50; ++i)
        host->routeValue(30, Value::real(i));
    EXPECT_TRUE(drained(100));

    uint64_t s = host->seq();
    ASSERT_EQ(host->routeCommand(31, Value::boolean(true)), 1);
    LogEntry e;
    EXPECT_TRUE(host->waitLog("Принята команда ТУ(KVO_CMD_PASS). Команды не выполняются. Тег:31", 3000, &e, s));
    EXPECT_EQ(e.level, KVO_TRACE_INFO);
    EXPECT_TRUE(drained(101));
    Value v;
    EXPECT_FALSE(lastWrite(*host, 31, &v, s));
    EXPECT_TRUE(host->stop(5000));
    EXPECT_EQ(host->counters().live(), 0u);
}

// Without a "driver" nothing is opened or read: the line waits between passes,
// takes its messages and ends.
TEST(Iec103Run, NoTransportIdles)
{
    Config cfg;
    cfg.props = R"("t0": 100)";
    auto host = Host::fromText(cfg.json(), hostOptions());
    DumpOnFailure dump(*host);
    WaitShim::install(*host);
    ASSERT_EQ(host->start(), 1);
    ASSERT_TRUE(host->waitLog("CMek103::CreateDriver. Стандартный драйвер не указан", 5000));
    ASSERT_TRUE(host->waitLog(kSetUp, 5000));
    ASSERT_TRUE(attachConsole(*host, 1, "INFO"));
    host->sendMessage(1, MSG_LINE_RESTART);
    host->sendMessage(1, MSG_LINE_STOP);
    host->sendMessage(1, MSG_LINE_RESTART);
    host->detachMonitor(1);
    ASSERT_TRUE(host->waitUntil([&] { return kvoLineMsgCount(host->line(1)) == 0; }, 3000));

    const int calls = WaitShim::calls, zero = WaitShim::zero;
    ASSERT_TRUE(host->waitUntil([] { return false; }, 1000) == false);
    // at most one wait each 5 ms, and a busy pass (no wait) only when the open
    // timer is armed or fires (each 100 ms)
    EXPECT_LT(WaitShim::calls - calls, 400);
    EXPECT_LT(WaitShim::zero - zero, 60);
    EXPECT_FALSE(host->waitLog(kConnected, 0));
    EXPECT_TRUE(host->stop(5000));
    EXPECT_EQ(host->counters().live(), 0u);
}

// ---- station table and tag set-up, in-process ---------------------------------------

struct AddressCase {
    const char* name;
    std::string props;
    std::string devices;
    std::vector<bool> pollable;       // per slot in use
    std::vector<std::string> traces;  // level 2
};

// Several stations need equal, nonzero address lengths; an address that does
// not fit its field takes its station out of polling; a missing one leaves 0.
TEST(Iec103Table, Addresses)
{
    const std::vector<AddressCase> cases = {
        {"two stations, lengths differ", R"("asduAddressLength": 2)",
         R"([ { "properties": { "asduAddress": 3 } }, { "properties": { "asduAddress": 4 } } ])", {true, true},
         {"Несколько КП на линии: linkAddressLength=1 и asduAddressLength=2 должны совпадать и быть не 0"}},
        {"two stations, no link field", R"("linkAddressLength": 0)",
         R"([ { "properties": { "asduAddress": 3 } }, { "properties": { "asduAddress": 4 } } ])", {true, true},
         {"Несколько КП на линии: linkAddressLength=0 и asduAddressLength=1 должны совпадать и быть не 0"}},
        {"two stations, fine", R"("linkAddressLength": 2, "asduAddressLength": 2)",
         R"([ { "properties": { "asduAddress": 300 } }, { "properties": { "asduAddress": 4 } } ])", {true, true}, {}},
        {"common address beyond one octet", "", R"([ { "properties": { "asduAddress": 300 } } ])", {false},
         {"ReadOpisMagIn. Адрес КП:300 не помещается в поле адреса (1 байт). КП не опрашивается"}},
        {"negative common address", "", R"([ { "properties": { "asduAddress": -1 } } ])", {false},
         {"ReadOpisMagIn. Адрес КП:-1 не помещается в поле адреса (1 байт). КП не опрашивается"}},
        {"link address of a station beyond the link field", R"("asduAddressLength": 2)",
         R"([ { "properties": { "asduAddress": 300 } }, { "properties": { "asduAddress": 4 } } ])", {false, true},
         {"Несколько КП на линии: linkAddressLength=1 и asduAddressLength=2 должны совпадать и быть не 0",
          "Адрес КП:300 не помещается в поле адреса канального уровня (1 байт). КП не опрашивается"}},
        {"line link address beyond the link field", "",
         R"([ { "properties": { "asduAddress": 3, "linkAddress": 300 } } ])", {false},
         {"Адрес канального уровня:300 не помещается в поле адреса (1 байт). КП не опрашивается"}},
        {"missing common address", "", R"([ { "properties": { "asduAddress": 5 } }, { "properties": {} },
            { "properties": { "asduAddress": 7 } } ])",
         {true, false, true}, {"ReadOpisMagIn. Ошибка чтения asduAddress"}},
        {"slot 0 without address is served", "", R"([ { "properties": {} } ])", {true},
         {"ReadOpisMagIn. Ошибка чтения asduAddress"}},
        {"no devices: the line's addresses", R"("linkAddressLength": 0)", "[]", {true}, {}},
    };
    for (const AddressCase& c : cases) {
        SCOPED_TRACE(c.name);
        InProcLine l(c.props, c.devices);
        DumpOnFailure dump(*l.host);
        ASSERT_TRUE(l.inited);
        uint64_t s = l.host->seq();
        EXPECT_EQ(l.pu()->InitPu(), 0);
        ASSERT_EQ(l.pu()->nStations, static_cast<int32_t>(c.pollable.size()));
        for (size_t i = 0; i < c.pollable.size(); ++i)
            EXPECT_EQ(l.pu()->Pollable(static_cast<int>(i)), c.pollable[i]) << "slot " << i;
        size_t errors = 0;
        for (const LogEntry& e : l.host->logs())
            errors += e.seq > s && e.level == KVO_TRACE_ERROR;
        EXPECT_EQ(errors, c.traces.size());
        for (const std::string& t : c.traces)
            EXPECT_TRUE(l.host->waitLog(t, 0, nullptr, s)) << t;
    }
}

// Service tags are bound by locID and the device's index; a set-up after a tag
// changed its function forgets the old binding, so the tag gets no status
// writes any more.
TEST(Iec103Table, ServiceTagsAreBoundAfresh)
{
    Config cfg;
    cfg.props = R"("locID": 1)";
    cfg.devices = R"([ { "properties": { "asduAddress": 3 }, "tags": [
        { "id": 11, "kind": "value", "properties": { "function": 301 } },
        { "id": 12, "kind": "value", "properties": { "function": 302 } },
        { "id": 13, "kind": "value", "properties": { "function": 401 } },
        { "id": 14, "kind": "value", "properties": { "function": 404 } },
        { "id": 15, "kind": "value", "properties": { "function": 405 } },
        { "id": 16, "kind": "value", "properties": { "function": 406, "no": 7, "typeFun": 160, "element": 2,
                                                     "gin": 513, "bOpros": true } } ] },
      { "properties": { "asduAddress": 4 }, "tags": [
        { "id": 21, "kind": "value", "properties": { "function": 301 } } ] } ])";
    InProcLine l(cfg.json());
    DumpOnFailure dump(*l.host);
    ASSERT_TRUE(l.inited);
    l.obj->RoleSetUp();
    _T_M103* b = l.block();
    EXPECT_EQ(b->kpStateTag[0], 11u);
    EXPECT_EQ(b->kpStateTag[1], 21u);
    EXPECT_EQ(b->chanStateTag, 12u);
    EXPECT_EQ(b->rxRateTag[0], 14u);  // locID 1: 404-406; 401 is an ordinary tag
    EXPECT_EQ(b->wrRateTag[0], 15u);
    EXPECT_EQ(b->txRateTag[0], 16u);
    CDevPu* pu = l.pu();
    ASSERT_EQ(pu->m_DataWrList.size(), 7u);
    const InputTagDesc103& d = *pu->m_DataWrList.at(16);
    EXPECT_EQ(d.device, 0u);
    EXPECT_EQ(d.function, 406u);
    EXPECT_EQ(d.no, 7u);
    EXPECT_EQ(d.typeFun, 160u);
    EXPECT_EQ(d.element, 2u);
    EXPECT_EQ(d.gin, 513u);
    EXPECT_EQ(d.bOpros, 1);
    EXPECT_EQ(pu->m_DataWrList.at(21)->device, 1u);
    EXPECT_EQ(l.obj->m_pPrg->m_DataInList->size(), 7u);

    // tag 11 becomes an ordinary value, 14 leaves the rate functions
    setIntProp(*l.host, l.host->tag(1, 11)->propHandle, "function", 1);
    setIntProp(*l.host, l.host->tag(1, 14)->propHandle, "function", 3);
    l.obj->RoleReset();
    EXPECT_TRUE(pu->m_DataWrList.empty());
    EXPECT_TRUE(l.obj->m_pPrg->m_DataInList->empty());
    l.obj->m_pPrg->ReadDataKp();
    l.obj->RoleSetUp();
    EXPECT_EQ(b->kpStateTag[0], 0u);
    EXPECT_EQ(b->kpStateTag[1], 21u);
    EXPECT_EQ(b->rxRateTag[0], 0u);
    EXPECT_EQ(b->wrRateTag[0], 15u);
    uint64_t s = l.host->seq();
    pu->InitStatePu();
    Value v;
    EXPECT_FALSE(lastWrite(*l.host, 11, &v, s));
    EXPECT_TRUE(lastWrite(*l.host, 21, &v, s));
    EXPECT_TRUE(lastWrite(*l.host, 12, &v, s));
}

// Disconnecting writes status 0 for every alive station, slot 0 without an
// address included (it is polled, so it can be alive).
TEST(Iec103Table, StatusOnDisconnect)
{
    Config cfg;
    cfg.devices = R"([ { "properties": {}, "tags": [ { "id": 11, "kind": "value", "properties": { "function": 301 } } ] },
      { "properties": { "asduAddress": 5 }, "tags": [ { "id": 12, "kind": "value", "properties": { "function": 301 } } ] },
      { "properties": { "asduAddress": 6 }, "tags": [ { "id": 13, "kind": "value", "properties": { "function": 301 } } ] } ])";
    InProcLine l(cfg.json());
    DumpOnFailure dump(*l.host);
    ASSERT_TRUE(l.inited);
    l.obj->RoleSetUp();
    CDevPu* pu = l.pu();
    pu->m_slots[0].bAlive = 1;
    pu->m_slots[1].bAlive = 1;
    pu->ObrStateRtu();
    EXPECT_EQ(l.block()->bAlive, 1);
    uint64_t s = l.host->seq();
    l.obj->Disconnect(false);
    Value v;
    ASSERT_TRUE(lastWrite(*l.host, 11, &v, s));
    EXPECT_EQ(v.b, 0);
    ASSERT_TRUE(lastWrite(*l.host, 12, &v, s));
    EXPECT_EQ(v.b, 0);
    EXPECT_FALSE(lastWrite(*l.host, 13, &v, s));  // was not alive
    EXPECT_TRUE(l.host->waitLog("Пропадание КП:0", 0, nullptr, s));
    EXPECT_TRUE(l.host->waitLog("Пропадание КП:5", 0, nullptr, s));
    EXPECT_EQ(pu->m_slots[0].bAlive, 0);
    EXPECT_EQ(l.block()->bAlive, 0);
}

// 33 devices: the first 32 are used in the table, the tags and the service
// tags, with one trace; the 33rd device's status tag is never bound or written.
TEST(Iec103Table, ThirtyThreeDevices)
{
    std::string devices = "[";
    for (int i = 0; i < 33; ++i) {
        devices += std::string(i ? ", " : "") + R"({ "properties": { "asduAddress": )" + std::to_string(i + 1) +
                   R"( }, "tags": [ { "id": )" + std::to_string(100 + i) +
                   R"(, "kind": "value", "properties": { "function": 301 } }, { "id": )" + std::to_string(200 + i) +
                   R"(, "kind": "value", "properties": { "function": 401 } } ] })";
    }
    devices += "]";
    Listener lis;
    ASSERT_GE(lis.fd, 0);
    Config cfg;
    cfg.props = tcpClientProps(lis.port, 300);
    cfg.devices = devices;
    InProcLine l(cfg.json());
    DumpOnFailure dump(*l.host);
    ASSERT_TRUE(l.inited);
    l.obj->RoleSetUp();
    EXPECT_EQ(countLogs(*l.host, "Устройств на линии 33, обрабатываются первые 32"), 1u);
    EXPECT_EQ(l.pu()->nStations, 32);
    for (int i = 0; i < 32; ++i) {
        EXPECT_EQ(l.block()->kpStateTag[i], static_cast<uint32_t>(100 + i));
        EXPECT_EQ(l.block()->rxRateTag[i], static_cast<uint32_t>(200 + i));
    }
    EXPECT_EQ(l.pu()->m_DataWrList.count(132), 0u);
    EXPECT_EQ(l.pu()->m_DataWrList.size(), 64u);

    // a whole run: connect (status of every station), rates, disconnect, finish
    l.start();
    int peer = acceptWithin(lis.fd, 5000);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(l.host->waitLog(kConnected, 5000));
    ASSERT_TRUE(l.host->waitUntil(
        [&] {
            Value v;
            return lastWrite(*l.host, 131, &v);
        },
        5000));
    ::close(peer);
    ASSERT_TRUE(l.host->waitLog("CMek103::Disconnect. Соединение разорвано", 5000));
    l.finish();
    Value v;
    EXPECT_FALSE(lastWrite(*l.host, 132, &v));
    EXPECT_FALSE(lastWrite(*l.host, 232, &v));
    EXPECT_EQ(l.host->counters().live(), 0u);
}
