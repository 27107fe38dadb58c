// Values, command answers and commands the host routes to an IEC 101 line,
// through the built plug-in: last values and queued copies under the main and
// reserve rules, commands turned into queued commands or refused with a
// negative answer, and every routed record freed once, also on a stopped line
// and across stop, restart and finish with full queues.
#include <gtest/gtest.h>
#include <time.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Host.h"
#include "iec101_console_util.h"
#include "iec101_test_util.h"
#include "kvoMod.h"

using kvohost::Host;
using kvohost::Message;
using kvohost::TagWriteRecord;
using kvohost::Value;
using namespace iec101test;

namespace {

const char* const kQueueTs0 = "Необработанных записей в очереди ТС без метки времени:";
const char* const kQueueTiF = "Необработанных записей в очереди ТИ с пл.точкой:";
const char* const kMapTs0 = "Количество передаваемых ТС без метки времени:";
const char* const kMapTiF = "Количество передаваемых ТИ с пл.точкой:";

// Output tags: 10 single point (type 1), 11 float (type 13), 12 integrated
// totals with time tag (type 16, no kind of the driver); 20 a command the host
// routes, 30 a command the line forwards (its answers come back).
const char* const kKpTags = R"([
    { "id": 10, "kind": "pass", "properties": { "no": 100, "function": 1 }, "value": 0 },
    { "id": 11, "kind": "pass", "properties": { "no": 200, "function": 13 }, "value": 0.0 },
    { "id": 12, "kind": "pass", "properties": { "no": 300, "function": 16 }, "value": 0.0 },
    { "id": 20, "kind": "cmdPass", "properties": { "no": 7, "function": 45 } },
    { "id": 30, "kind": "cmdSource", "properties": { "no": 8, "function": 45 } } ])";

// A redundant controlled-station line (line 1) that connects to port, and a
// passive line 2 of the same group; mainLine names the group's main line.
std::string kpTcpConfig(uint16_t port, int mainLine)
{
    return R"({ "node": { "mainServer": true, "traceLevel": 0, "log": "none" },
  "groups": [ { "workOnReserve": true, "mainLine": )" +
           std::to_string(mainLine) + R"(, "lines": [
    { "number": 1, "plugin": "KvoOrv101", "traceLevel": 4,
      "properties": { "driver": "TcpClient", "IPaddress": "127.0.0.1", "port": )" +
           std::to_string(port) + R"(,
                      "module": "Iec101Kp", "redLine": 1, "t0": 200 },
      "devices": [ { "properties": { "linkAddress": 3, "asduAddressIn": 5, "asduAddressOut": 6 },
                     "tags": )" +
           kKpTags + R"( } ] },
    { "number": 2 } ] } ] })";
}

// The controlled-station line connected to peer on a main channel, with the
// console attached under that debug-mask command.
void startMainKp(const Listener& peer, const char* mask, std::unique_ptr<Host>* out)
{
    ASSERT_GE(peer.fd, 0);
    auto h = Host::fromText(kpTcpConfig(peer.port, 1), hostOptions());
    ASSERT_EQ(h->start(), 1);
    ASSERT_TRUE(h->waitLog("Подключение канала. Состояние основной", 5000));
    ASSERT_TRUE(attachConsole(*h, 1, mask));
    *out = std::move(h);
}

bool waitMonitorText(Host& h, const std::string& sub, uint64_t since, int ms = 5000)
{
    return h.waitMessage(
        [&](const Message& m) {
            return m.to == kvohost::kMonitor && m.code == MSG_MON_DEBUG && m.value.text.find(sub) != std::string::npos;
        },
        ms, nullptr, since);
}

size_t countMonitorText(Host& h, const std::string& sub, uint64_t since)
{
    size_t n = 0;
    for (const Message& m : h.messages())
        if (m.seq > since && m.to == kvohost::kMonitor && m.code == MSG_MON_DEBUG &&
            m.value.text.find(sub) != std::string::npos)
            ++n;
    return n;
}

bool routedAllFreed(Host& h)
{
    kvohost::Counters c = h.counters();
    return kvoLineValCount(h.line(1)) == 0 && c.routerHanded == c.routerFreed;
}

int64_t monoMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

// One value after another for the float tag while the server and the channel
// change: only a main server on a main channel queues a copy; the last value is
// updated in every state.
TEST(Iec101Router, ValuesFollowMainAndReserveRules)
{
    Listener peer(64);
    std::unique_ptr<Host> h;
    // errors, subscription and queue traces for every address
    ASSERT_NO_FATAL_FAILURE(startMainKp(peer, "CMD=80C4", &h));

    // two values for one tag on a main channel: two queued copies, one last value
    uint64_t s = h->seq();
    h->routeValue(10, Value::boolean(true));
    h->routeValue(10, Value::boolean(false).withFlag(0x2));
    ASSERT_TRUE(waitMonitorText(*h, "В очередь добавлен ТС_0. N:10/100 Зн-е: 0.000 Флаги:0002", s));
    EXPECT_EQ(countMonitorText(*h, "В очередь добавлен ТС_0. N:10/100 Зн-е: 1.000 Флаги:0000", s), 1u);
    EXPECT_EQ(countMonitorText(*h, "П-ка N:10/100 Зн-е:  0.00 Фл:0002 ", s), 1u);
    std::vector<std::string> info = consoleRun(*h, 1, "INFO");
    EXPECT_EQ(infoNumber(info, kQueueTs0), 2);
    EXPECT_EQ(infoNumber(info, kMapTs0), 1);
    EXPECT_EQ(infoNumber(info, kMapTiF), 1);

    // a value of a type outside the kinds only updates the output list
    s = h->seq();
    h->routeValue(12, Value::real(4.0));
    info = consoleRun(*h, 1, "INFO");
    EXPECT_EQ(countMonitorText(*h, "N:12/300", s), 0u);
    EXPECT_FALSE(hasText(info, "ТИИ"));

    struct Step {
        const char* name;
        std::function<void(Host&)> change;
        const char* changed;   // monitor text that shows the change, or nullptr
        const char* queueText; // what the float value's queue trace begins with
        long queued;           // float copies queued afterwards
    };
    const std::vector<Step> steps = {
        {"main server, channel main", nullptr, nullptr, "В очередь добавлен ТИ_F.", 1},
        {"channel becoming reserve", [](Host& x) { x.setMainLine(2); }, "Стать резервным", "РК. В очередь на прд. не добавляю.", 1},
        {"channel becoming main", [](Host& x) { x.setMainLine(1); }, "Стать основным", "РК. В очередь на прд. не добавляю.", 1},
        {"reserve server, channel becoming main", [](Host& x) { x.setMainServer(false); },
         "Изменение статуса сервера в режим резервного", "РС В очередь на прд. не добавляю.", 1},
        // reconnect on a reserve channel: the restart also empties the queues
        {"reserve server, channel reserve",
         [](Host& x) {
             x.setMainLine(2);
             x.sendMessage(1, MSG_LINE_RESTART);
         },
         "Подключение канала. Состояние резервный", "РС В очередь на прд. не добавляю.", 0},
        {"main server, channel reserve", [](Host& x) { x.setMainServer(true); },
         "Изменение статуса сервера в режим основного", "РК. В очередь на прд. не добавляю.", 0},
    };
    double v = 1.5;
    for (const Step& st : steps) {
        SCOPED_TRACE(st.name);
        s = h->seq();
        if (st.change)
            st.change(*h);
        if (st.changed) {
            ASSERT_TRUE(waitMonitorText(*h, st.changed, s));
        }
        s = h->seq();
        h->routeValue(11, Value::real(v));
        char queueLine[128], lastLine[128];
        snprintf(queueLine, sizeof queueLine, "%s N:11/200 Зн-е:%6.3f Флаги:0000", st.queueText, v);
        snprintf(lastLine, sizeof lastLine, "П-ка N:11/200 Зн-е:%6.2f Фл:0000 ", v);
        EXPECT_TRUE(waitMonitorText(*h, queueLine, s)) << queueLine;
        EXPECT_EQ(countMonitorText(*h, lastLine, s), 1u) << lastLine;
        info = consoleRun(*h, 1, "INFO");
        EXPECT_EQ(infoNumber(info, kQueueTiF), st.queued);
        EXPECT_EQ(infoNumber(info, kMapTiF), 1);
        v += 1.0;
    }
    EXPECT_TRUE(h->stop());
    EXPECT_EQ(h->counters().routerHanded, h->counters().routerFreed);
}

// Commands and answers on a controlled-station line, a stop with values
// arriving, a restart, and the end of the run with full queues: every routed
// record is freed once and nothing leaks (sanitizers watch the frees).
TEST(Iec101Router, StopRestartAndFinishFreeEverything)
{
    Listener peer(64);
    std::unique_ptr<Host> h;
    ASSERT_NO_FATAL_FAILURE(startMainKp(peer, "CMD=8004", &h));

    for (int i = 0; i < 3; ++i)
        h->routeValue(10, Value::boolean(i & 1));
    h->routeValue(11, Value::real(1.0));
    h->routeValue(11, Value::real(2.0));

    // a command while the link is down is refused and answered negatively
    uint64_t s = h->seq();
    h->routeCommand(20, Value::boolean(true));
    Value answer;
    ASSERT_TRUE(h->waitTagWrite(1, 20, 5000, &answer, s));
    EXPECT_EQ(answer.type, KVO_TYPE_BOOL);
    EXPECT_EQ(answer.b, 1);
    EXPECT_EQ(answer.cot, COT_CMD_NACK);
    EXPECT_TRUE(waitMonitorText(
        *h, "Принята команда ТУ(KVO_CMD_PASS). Канал отключен. Обрабатывать не буду. Тег:20 Код:1", s));

    // answers to a forwarded command: traced, none in progress
    s = h->seq();
    h->routeAnswer(30, Value::boolean(true).withCot(COT_CMD_ACK));
    h->routeAnswer(30, Value::boolean(false).withCot(COT_CMD_NACK));
    h->routeAnswer(30, Value::boolean(true).withCot(3));
    ASSERT_TRUE(waitMonitorText(*h, "line=1 tag=30 KVO_CMD_SOURCE:COT_CMD_NACK val=0", s));
    EXPECT_EQ(countMonitorText(*h, "line=1 tag=30 KVO_CMD_SOURCE:COT_CMD_ACK val=1", s), 1u);
    EXPECT_EQ(countMonitorText(*h, "квитанция на ТУ", s), 0u);
    EXPECT_EQ(countMonitorText(*h, "KVO_CMD_SOURCE", s), 2u);

    std::vector<std::string> info = consoleRun(*h, 1, "INFO");
    EXPECT_EQ(infoNumber(info, kQueueTs0), 3);
    EXPECT_EQ(infoNumber(info, kQueueTiF), 2);

    // stop: the role's lists are emptied; routed items are only freed
    s = h->seq();
    h->sendMessage(1, MSG_LINE_STOP);
    ASSERT_TRUE(waitMonitorText(*h, "CMek101::ProcessingMessage. MSG_LINE_STOP", s));
    info = consoleRun(*h, 1, "INFO");
    EXPECT_FALSE(hasText(info, "Количество передаваемых"));
    EXPECT_EQ(infoNumber(info, "Необработанных записей в общей очереди:"), 0);
    s = h->seq();
    const uint64_t handedBefore = h->counters().routerHanded;
    h->routeValue(10, Value::boolean(true));
    h->routeCommand(20, Value::boolean(true));
    h->routeAnswer(30, Value::boolean(true).withCot(COT_CMD_ACK));
    EXPECT_TRUE(h->waitUntil([&] { return routedAllFreed(*h) && h->counters().routerHanded == handedBefore + 3; },
                             5000));
    // a stopped line of a redundant group leaves the command to the main line
    for (const TagWriteRecord& w : h->tagWrites())
        EXPECT_FALSE(w.seq > s && w.tagId == 20) << "a stopped reserve line answers nothing";
    EXPECT_EQ(countMonitorText(*h, "Принята команда ТУ(KVO_CMD_PASS). РК. Обрабатывать не буду. Тег:20 Код:1", s), 1u);
    EXPECT_EQ(countMonitorText(*h, "KVO_CMD_SOURCE", s), 0u);

    // restart: the maps hold the values read at set-up, the queues fill again
    s = h->seq();
    h->sendMessage(1, MSG_LINE_RESTART);
    ASSERT_TRUE(waitMonitorText(*h, "Подключение канала. Состояние основной", s));
    h->routeValue(10, Value::boolean(true));
    h->routeValue(10, Value::boolean(false));
    h->routeValue(11, Value::real(3.0));
    ASSERT_TRUE(h->waitUntil([&] { return routedAllFreed(*h); }, 5000));
    info = consoleRun(*h, 1, "INFO");
    EXPECT_EQ(infoNumber(info, kMapTs0), 1);
    EXPECT_EQ(infoNumber(info, kQueueTs0), 2);
    EXPECT_EQ(infoNumber(info, kQueueTiF), 1);

    // finish with full queues
    EXPECT_TRUE(h->stop());
    kvohost::Counters c = h->counters();
    EXPECT_EQ(c.routerHanded, c.routerFreed);
    EXPECT_EQ(c.variantsNew, c.variantsNewFreed);
    EXPECT_EQ(c.badFrees, 0u);
}

namespace {

// A control-station line without transport.  Station 0 (common address 5)
// and station 1 (7) describe commands 40-43; the 33rd device lies beyond the
// 32-station table, so its command 44 is described by no station.
std::string puConfig()
{
    std::string devices = R"([
      { "properties": { "linkAddress": 1, "asduAddressIn": 5 }, "tags": [
          { "id": 40, "kind": "cmdPass", "properties": { "no": 100, "function": 45 } },
          { "id": 41, "kind": "cmdPass", "properties": { "no": 101, "function": 46 } },
          { "id": 42, "kind": "cmdPass", "properties": { "no": 102, "function": 45,
              "addrOn": 10, "addrOff": 11, "valOn": 1, "valOff": 1 } } ] },
      { "properties": { "linkAddress": 2, "asduAddressIn": 7 }, "tags": [
          { "id": 43, "kind": "cmdPass", "properties": { "no": 200, "function": 46,
              "addrOn": 20, "addrOff": 21, "valOn": 2, "valOff": 1 } } ] })";
    for (int i = 2; i < 32; ++i)
        devices += R"(, { "properties": { "linkAddress": 9, "asduAddressIn": 9 } })";
    devices += R"(, { "properties": { "linkAddress": 33, "asduAddressIn": 33 }, "tags": [
          { "id": 44, "kind": "cmdPass", "properties": { "no": 300, "function": 45 } } ] } ])";
    return R"({ "node": { "mainServer": true, "traceLevel": 0, "log": "none" },
  "groups": [ { "lines": [ { "number": 1, "plugin": "KvoOrv101", "traceLevel": 4,
    "properties": { "module": "Iec101Pu", "timeTO_TU": 30 }, "devices": )" +
           devices + R"( } ] } ] })";
}

}  // namespace

// Commands routed to a control-station line whose channel is main and whose
// link is up become queued commands with the station's common address and the
// object address and value the tag's descriptor gives.
TEST(Iec101Router, CommandsBecomeQueuedCommands)
{
    HeldLine line(puConfig());
    ASSERT_NE(line.obj, nullptr);
    // a main channel with a station up, as the polling step would leave it
    blockOf(line.obj)->chanState = M101_CHAN_MAIN;
    blockOf(line.obj)->bAlive = 1;
    for (StationSlot& slot : puOf(line.obj)->m_slots)
        slot.bAlive = 1;
    line.start();
    Host& h = *line.host;
    ASSERT_TRUE(attachConsole(h, 1, "CMD=8004"));

    struct Case {
        uint32_t tag;
        Value v;
        uint32_t ca, ioa;
        uint8_t value, bDouble, code;
    };
    const std::vector<Case> cases = {
        {40, Value::integer(2), 5, 100, 0, 0, 0},   // only the lowest bit counts: off
        {40, Value::integer(7), 5, 100, 1, 0, 1},
        {41, Value::boolean(true), 5, 101, 2, 1, 1},  // double command on
        {41, Value::real(0.0), 5, 101, 1, 1, 0},      // double command off
        {42, Value::integer(0), 5, 11, 1, 0, 0},      // addrOff with valOff
        {42, Value::real(1.0), 5, 10, 1, 0, 1},       // read by type: 1.0 is on
        {43, Value::integer(3), 7, 20, 2, 1, 1},      // second station, addrOn with valOn
        {43, Value::real(2.0), 7, 21, 1, 1, 0},
    };
    const int64_t t0 = monoMs();
    uint64_t s = h.seq();
    for (const Case& c : cases)
        h.routeCommand(c.tag, c.v);
    h.routeCommand(44, Value::boolean(true));
    Value answer;
    ASSERT_TRUE(h.waitTagWrite(1, 44, 5000, &answer, s));
    EXPECT_EQ(answer.type, KVO_TYPE_BOOL);
    EXPECT_EQ(answer.cot, COT_CMD_NACK);
    EXPECT_TRUE(waitMonitorText(h, "Принят неописанный KVO_CMD_PASS. Не обрабатываю. Тег:44 Код:1", s));

    // the status text runs after the router on the line's thread: a fence
    std::vector<std::string> info = consoleRun(h, 1, "INFO");
    const int64_t t1 = monoMs();
    EXPECT_EQ(infoNumber(info, "Количество записей в очереди ТУ:"), long(cases.size()));
    for (const Case& c : cases) {
        char text[128];
        snprintf(text, sizeof text, "Принята команда ТУ(KVO_CMD_PASS). Тег:%u Адр:%u Код:%u", c.tag, c.ioa,
                 c.code);
        EXPECT_EQ(countMonitorText(h, text, s), 1u) << text;
    }
    for (const TagWriteRecord& w : h.tagWrites())
        EXPECT_FALSE(w.seq > s && w.tagId != 44) << "accepted commands are answered by the polling step";

    const TuList& list = puOf(line.obj)->m_tuList;
    ASSERT_EQ(list.size(), cases.size());
    size_t i = 0;
    for (const std::unique_ptr<_DataTu>& tu : list) {
        const Case& c = cases[i++];
        SCOPED_TRACE(i);
        EXPECT_EQ(tu->ca, c.ca);
        EXPECT_EQ(tu->ioa, c.ioa);
        EXPECT_EQ(tu->value, c.value);
        EXPECT_EQ(tu->bDouble, c.bDouble);
        EXPECT_EQ(tu->bStarted, 0);
        EXPECT_EQ(tu->tagId, c.tag);
        EXPECT_EQ(tu->code, c.code);
        EXPECT_GE(tu->deadline, t0 + 30000);
        EXPECT_LE(tu->deadline, t1 + 30000);
    }
    line.finish();  // the queued commands are freed with the line
    EXPECT_EQ(h.counters().routerHanded, h.counters().routerFreed);
    EXPECT_EQ(h.counters().variantsNew, h.counters().variantsNewFreed);
}

// Refusals on a channel that is not main, and on a controlled-station line
// whose channel is main and link up (no station describes commands there).  A
// line of a redundant group that is not the group's main line leaves the
// answer to the main line (both lines are routed every command); a line
// without redundancy answers its own refusal.
TEST(Iec101Router, RefusedCommandsAreAnsweredNegatively)
{
    struct Case {
        const char* name;
        const char* module;
        uint8_t chanState, bAlive;
        bool redundant, answered;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"reserve channel of a redundant group", "Iec101Pu", M101_CHAN_RESERVE, 1, true, false,
         "Принята команда ТУ(KVO_CMD_PASS). РК. Обрабатывать не буду. Тег:40 Код:4"},
        {"link down", "Iec101Pu", M101_CHAN_MAIN, 0, false, true,
         "Принята команда ТУ(KVO_CMD_PASS). Канал отключен. Обрабатывать не буду. Тег:40 Код:4"},
        {"controlled station", "Iec101Kp", M101_CHAN_MAIN, 1, false, true,
         "Принят неописанный KVO_CMD_PASS. Не обрабатываю. Тег:40 Код:4"},
        {"channel becoming reserve in a redundant group", "Iec101Pu", M101_CHAN_TO_RESERVE, 1, true, false,
         "Принята команда ТУ(KVO_CMD_PASS). РК. Обрабатывать не буду. Тег:40 Код:4"},
        {"no redundancy, channel not yet main", "Iec101Pu", M101_CHAN_TO_MAIN, 1, false, true,
         "Принята команда ТУ(KVO_CMD_PASS). РК. Обрабатывать не буду. Тег:40 Код:4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string cfg = puConfig();
        replaceAll(cfg, "Iec101Pu", c.module);
        // a redundant line whose group has no main line stays reserve (or
        // becoming reserve); a line without redundancy stays becoming main
        if (c.redundant)
            replaceAll(cfg, R"("timeTO_TU": 30)", R"("timeTO_TU": 30, "redLine": 1)");
        HeldLine line(cfg);
        ASSERT_NE(line.obj, nullptr);
        blockOf(line.obj)->chanState = c.chanState;
        blockOf(line.obj)->bAlive = c.bAlive;
        line.start();
        Host& h = *line.host;
        ASSERT_TRUE(attachConsole(h, 1, "CMD=8004"));
        uint64_t s = h.seq();
        h.routeCommand(40, Value::real(4.0));
        if (c.answered) {
            Value answer;
            ASSERT_TRUE(h.waitTagWrite(1, 40, 5000, &answer, s));
            EXPECT_EQ(answer.type, KVO_TYPE_BOOL);
            EXPECT_EQ(answer.b, 0);
            EXPECT_EQ(answer.cot, COT_CMD_NACK);
        }
        EXPECT_TRUE(waitMonitorText(h, c.text, s));
        std::vector<std::string> info = consoleRun(h, 1, "INFO");
        if (strcmp(c.module, "Iec101Pu") == 0) {
            EXPECT_EQ(infoNumber(info, "Количество записей в очереди ТУ:"), 0);
        }
        if (!c.answered) {
            for (const TagWriteRecord& w : h.tagWrites())
                EXPECT_FALSE(w.seq > s && w.tagId == 40) << "the group's main line answers";
        }
        line.finish();
        EXPECT_EQ(h.counters().routerHanded, h.counters().routerFreed);
    }
}

namespace {

// A controlled-station line without transport: output tag 10 (single point),
// forwarded commands 30 and 31.
const char* const kKpHeld = R"({ "node": { "mainServer": true, "traceLevel": 0, "log": "none" },
  "groups": [ { "lines": [ { "number": 1, "plugin": "KvoOrv101", "traceLevel": 4,
    "properties": { "module": "Iec101Kp" },
    "devices": [ { "properties": {}, "tags": [
      { "id": 10, "kind": "pass", "properties": { "no": 100, "function": 1 }, "value": 0 },
      { "id": 30, "kind": "cmdSource", "properties": { "no": 8, "function": 45 } },
      { "id": 31, "kind": "cmdSource", "properties": { "no": 9, "function": 45 } } ] } ] } ] } ] })";

void expectSameItem(const _DataKp& a, const _DataKp& b)
{
    EXPECT_EQ(a.dt, b.dt);
    EXPECT_EQ(a.dtcp, b.dtcp);
    EXPECT_EQ(a.value, b.value);
    EXPECT_EQ(a.flags, b.flags);
    EXPECT_EQ(a.type, b.type);
    EXPECT_EQ(a.deadline, b.deadline);
    EXPECT_EQ(a.device, b.device);
    EXPECT_EQ(a.bInit, b.bInit);
    EXPECT_EQ(a.valLD, b.valLD);
    EXPECT_EQ(a.function, b.function);
    EXPECT_EQ(a.no, b.no);
    EXPECT_EQ(a.tagId, b.tagId);
}

}  // namespace

// Values routed before the run starts are only freed.  A value routed while
// the line runs lands in the output list; the last value and the queued copy
// equal that item field by field.  A restart leaves one last value per output
// tag, the item read again at set-up.
TEST(Iec101Router, ValuesBeforeTheRunAndCopiesOfAValue)
{
    HeldLine line(kKpHeld);
    ASSERT_NE(line.obj, nullptr);
    Host& h = *line.host;
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(h.routeValue(10, Value::boolean(true)), 1);
    ASSERT_EQ(kvoLineValCount(h.line(1)), 3u);
    // a main channel (no redundancy: it stays main)
    blockOf(line.obj)->chanState = M101_CHAN_MAIN;
    line.start();
    ASSERT_TRUE(attachConsole(h, 1, "CMD=8004"));
    std::vector<std::string> info = consoleRun(h, 1, "INFO");
    EXPECT_EQ(infoNumber(info, kMapTs0), 1);
    EXPECT_EQ(infoNumber(info, kQueueTs0), 0);
    EXPECT_EQ(h.counters().routerHanded, 3u);
    EXPECT_EQ(h.counters().routerFreed, 3u);

    const int64_t t0 = monoMs();
    h.routeValue(10, Value::boolean(false).withFlag(0x2));
    ASSERT_TRUE(h.waitUntil([&] { return routedAllFreed(h); }, 5000));
    info = consoleRun(h, 1, "INFO");  // fence
    ASSERT_EQ(infoNumber(info, kQueueTs0), 1);
    DataKpMap& outList = outListOf(line.obj);
    auto out = outList.find(10);
    ASSERT_NE(out, outList.end());
    const _DataKp item = *out->second;  // a copy: a restart frees the list's items
    EXPECT_EQ(item.bInit, 1);
    EXPECT_EQ(item.value, 0.0);
    EXPECT_EQ(item.flags, 0x2);
    EXPECT_GE(item.deadline, t0 + 60000);  // now plus the default queue life
    IecValueMap& lastValues = lastValuesOf(line.obj, K101_Ts_0);
    auto last = lastValues.find(10);
    ASSERT_NE(last, lastValues.end());
    {
        SCOPED_TRACE("last value");
        expectSameItem(*last->second, item);
    }
    {
        SCOPED_TRACE("queued copy");
        expectSameItem(*queueOf(line.obj, K101_Ts_0).front(), item);
    }

    // a restart: one last value per output tag again, as read at set-up
    uint64_t s = h.seq();
    h.sendMessage(1, MSG_LINE_RESTART);
    ASSERT_TRUE(waitMonitorText(h, "CMek101::Init. Выполнено", s));
    info = consoleRun(h, 1, "INFO");  // fence
    EXPECT_EQ(infoNumber(info, kMapTs0), 1);
    EXPECT_EQ(infoNumber(info, kQueueTs0), 0);
    ASSERT_EQ(lastValues.size(), 1u);
    out = outList.find(10);
    ASSERT_NE(out, outList.end());
    EXPECT_NE(out->second->deadline, item.deadline) << "the output list was read again";
    {
        SCOPED_TRACE("last value after restart");
        expectSameItem(*lastValues.begin()->second, *out->second);
    }
    line.finish();
    EXPECT_EQ(h.counters().routerHanded, h.counters().routerFreed);
}

// An answer on another tag than the one of the command in progress is only
// traced; answers on that tag end the command positively or negatively.
TEST(Iec101Router, AnswersEndOnlyTheCommandInProgress)
{
    HeldLine line(kKpHeld);
    ASSERT_NE(line.obj, nullptr);
    CDevKp* kp = kpOf(line.obj);
    kp->m_CommandPhase = 2;
    kp->m_tuTag = 31;
    const uint8_t idle = kp->m_KpPhase;
    line.start();
    Host& h = *line.host;
    ASSERT_TRUE(attachConsole(h, 1, "CMD=8004"));

    uint64_t s = h.seq();
    h.routeAnswer(30, Value::boolean(true).withCot(COT_CMD_ACK));
    ASSERT_TRUE(waitMonitorText(h, "line=1 tag=30 KVO_CMD_SOURCE:COT_CMD_ACK val=1", s));
    consoleRun(h, 1, "DBG");  // fence
    EXPECT_EQ(countMonitorText(h, "квитанция на ТУ", s), 0u);
    EXPECT_EQ(kp->m_CommandPhase, 2);
    EXPECT_EQ(kp->m_KpPhase, idle);

    struct Case {
        Value answer;
        const char* text;
        uint8_t kpPhase;
    };
    char pos[128], neg[128];
    snprintf(pos, sizeof pos, "Положительная квитанция на ТУ. Тег:%d. %s", 31, "Вкл");
    snprintf(neg, sizeof neg, "Отрицательная квитанция на ТУ. Тег:%d. %s", 31, "Откл");
    const std::vector<Case> cases = {
        {Value::boolean(true).withCot(COT_CMD_ACK), pos, 9},
        {Value::boolean(false).withCot(COT_CMD_NACK), neg, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        kp->m_CommandPhase = 2;  // the line is idle: it only routes
        s = h.seq();
        h.routeAnswer(31, c.answer);
        ASSERT_TRUE(waitMonitorText(h, c.text, s));
        consoleRun(h, 1, "DBG");  // fence
        EXPECT_EQ(kp->m_CommandPhase, 0);
        EXPECT_EQ(kp->m_KpPhase, c.kpPhase);
    }
    line.finish();
}
