// Values and commands the host routes to an IEC 104 line, in-process with
// station records filled by the test: the event handler's queue rule (channel
// state, client or server, data transfer), types without a kind, the
// function-99 tag, copies per value and the station-index check; commands
// queued for the later station, their bytes and addresses, every refusal
// answered once (none on the reserve line of a redundant pair); host answers
// that end only an executing command.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Host.h"
#include "iec104_test_util.h"
#include "kvoMod.h"

using kvohost::Host;
using kvohost::LogEntry;
using kvohost::Value;
using namespace iec104test;

namespace {

// Pass tags 11 (short float, no 2), 12 (step position, no 3), 13 (function
// 99, no 4), 14 (totals, no 5), 15 (no station map entry, no 6); command pass
// tags 31 and 33; command source tag 32.
const char* const kDevices = R"([ { "properties": { "asduAddress": 5 }, "tags": [
    { "id": 11, "kind": "pass", "properties": { "function": 13, "no": 2 } },
    { "id": 12, "kind": "pass", "properties": { "function": 5, "no": 3 } },
    { "id": 13, "kind": "pass", "properties": { "function": 99, "no": 4 } },
    { "id": 14, "kind": "pass", "properties": { "function": 15, "no": 5 } },
    { "id": 15, "kind": "pass", "properties": { "function": 1, "no": 6 } },
    { "id": 31, "kind": "cmdPass", "properties": { "function": 45, "no": 100 } },
    { "id": 33, "kind": "cmdPass", "properties": { "function": 45, "no": 101 } },
    { "id": 32, "kind": "cmdSource", "properties": { "function": 45, "no": 300 } } ] },
  { "properties": { "asduAddress": 7 } } ])";

// A line whose value list is read and whose first station holds the last
// values of tags 11 and 14, with the queue, subscription and all-addresses
// traces on.
struct ValueLine : InProcLine {
    explicit ValueLine(const std::string& config = InProcLine::lineJson("", kDevices)) : InProcLine(config)
    {
        if (!obj)
            return;
        obj->m_pPrg->ReadDataKp();
        dev()->m_nNciOut = 2;
        dev()->m_nNciIn = 2;
        for (uint32_t id : {11u, 14u}) {
            const _DataKp& item = *(*obj->m_pPrg->m_DataOutList)[id];
            dev()->m_NciOut[0].m_ListData[Kind104OfType(item.type)][id].reset(new _DataKp(item));
        }
        obj->m_pPrg->m_debugMask = 0x80C4;
        obj->m_pPrg->ObrDebugMask();
    }
    DataKp104Queue& queue(int kind) { return dev()->m_NciOut[0].m_ListQueue[kind]; }
    size_t queued()
    {
        size_t n = 0;
        for (int s = 0; s < M104_MAX_STATIONS; ++s)
            for (auto& q : dev()->m_NciOut[s].m_ListQueue)
                n += q.size();
        return n;
    }
    // Routes the value to the pass tag and lets the line take it.
    void route(uint32_t tag, const Value& v)
    {
        ASSERT_EQ(host->routeValue(tag, v), 1);
        obj->ProcessingRouter();
    }
};

const int kTiF = Kind104OfType(13);
const int kTii = Kind104OfType(15);

}  // namespace

// Queued while data transfer is started on a reserve channel and on a server,
// always on a client's main channel; otherwise the value only becomes the last
// value, with the text of the rule.
TEST(Iec104Values, QueueRule)
{
    struct Case {
        uint8_t chanState;
        uint8_t client;
        uint8_t transfer;
        const char* text;  // the trace of the outcome
    };
    const char* queuedText = "В очередь добавлен ТИ_F. N:11/2. Зн-е:     1.50 Флаги:0000";
    const char* reserve = "РК. В очередь на прд. не добавляю. N:11/2. Зн-е:     1.50 Флаги:0000";
    const char* server = "Нет приема STARTDT.ACT. В очередь на прд. не добавляю. N:11/2. Зн-е:     1.50 Флаги:0000";
    const std::vector<Case> cases = {
        {0, 0, 0, reserve}, {0, 1, 0, reserve}, {0, 0, 1, queuedText}, {0, 1, 1, queuedText},
        {2, 1, 0, reserve}, {1, 0, 0, server},  {1, 0, 1, queuedText}, {1, 1, 0, queuedText},
        {1, 1, 1, queuedText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "chanState " << int(c.chanState) << " client " << int(c.client)
                                        << " transfer " << int(c.transfer));
        ValueLine l;
        DumpOnFailure dump(*l.host);
        ASSERT_NE(l.obj, nullptr);
        l.block()->chanState = c.chanState;
        l.block()->bClient = c.client;
        l.dev()->m_bDataTransfer = c.transfer;
        const uint64_t s = l.host->seq();
        l.route(11, Value::real(1.5));
        LogEntry e;
        EXPECT_TRUE(l.host->waitLog([&](const LogEntry& x) { return x.text == c.text; }, 0, &e, s));
        EXPECT_EQ(e.level, KVO_TRACE_INFO);
        const bool queued = c.text == queuedText;
        ASSERT_EQ(l.queue(kTiF).size(), queued ? 1u : 0u);
        EXPECT_EQ(l.queued(), queued ? 1u : 0u);
        // the last value is taken whatever the rule says
        EXPECT_EQ(l.dev()->m_NciOut[0].m_ListData[kTiF][11]->value, 1.5);
        if (queued) {
            // a copy of its own, due a minute later
            const _DataKp& q = *l.queue(kTiF).front();
            EXPECT_NE(&q, l.dev()->m_NciOut[0].m_ListData[kTiF][11].get());
            EXPECT_EQ(q.value, 1.5);
            EXPECT_GT(q.deadline, l.obj->m_pPrg->GetNewMS64(59000));
        }
        EXPECT_TRUE(l.host->waitLog("П-ка N:11 Адр:2 Зн:  1.50 Фл:0000 ", 0, nullptr, s));
    }
}

// Types, copies and the function-99 tag: a step position updates its list item
// only; two values give two copies and one (the later) last value; totals are
// traced without a full stop after "ТИИ"; function 99 marks time tags valid
// only for exactly 1.
TEST(Iec104Values, TypesCopiesAndTimeValidity)
{
    ValueLine l;
    DumpOnFailure dump(*l.host);
    ASSERT_NE(l.obj, nullptr);
    l.block()->chanState = 1;
    l.block()->bClient = 1;

    l.route(12, Value::real(4));
    const _DataKp& step = *(*l.obj->m_pPrg->m_DataOutList)[12];
    EXPECT_EQ(step.bInit, 1);
    EXPECT_EQ(step.value, 4.0);
    EXPECT_EQ(l.queued(), 0u);

    l.route(11, Value::real(1));
    l.route(11, Value::real(2));
    ASSERT_EQ(l.queue(kTiF).size(), 2u);
    EXPECT_EQ(l.queue(kTiF).front()->value, 1.0);
    EXPECT_EQ(l.queue(kTiF).back()->value, 2.0);
    EXPECT_EQ(l.dev()->m_NciOut[0].m_ListData[kTiF].size(), 1u);
    EXPECT_EQ(l.dev()->m_NciOut[0].m_ListData[kTiF][11]->value, 2.0);

    uint64_t s = l.host->seq();
    l.route(14, Value::integer(7).withFlag(0x2));
    EXPECT_EQ(l.queue(kTii).size(), 1u);
    EXPECT_TRUE(l.host->waitLog(
        [](const LogEntry& x) { return x.text == "В очередь добавлен ТИИ N:14/5. Зн-е:     7.00 Флаги:0002"; }, 0,
        nullptr, s));

    struct Step {
        double v;
        uint8_t valid;
    };
    for (const Step& st : {Step{1.0, 1}, Step{0.5, 0}, Step{2, 0}, Step{1, 1}}) {
        SCOPED_TRACE(st.v);
        l.route(13, Value::real(st.v));
        EXPECT_EQ(l.block()->bTimeValidTag, 1);
        EXPECT_EQ(l.block()->bTimeValid, st.valid);
    }
    EXPECT_EQ(l.queued(), 3u);
}

// Values the handler cannot place are dropped with a trace: a tag missing from
// the value list, one missing from its station's map, one of a station beyond
// those in use.
TEST(Iec104Values, Unplaced)
{
    ValueLine l;
    DumpOnFailure dump(*l.host);
    ASSERT_NE(l.obj, nullptr);
    l.block()->chanState = 1;
    l.block()->bClient = 1;

    uint64_t s = l.host->seq();
    l.route(15, Value::real(1));
    EXPECT_TRUE(l.host->waitLog("П-ка N:15 не найден в m_ListDataTs_0. Обрабатывать не буду", 0, nullptr, s));

    delete (*l.obj->m_pPrg->m_DataOutList)[11];
    l.obj->m_pPrg->m_DataOutList->erase(11);
    l.route(11, Value::real(1));
    EXPECT_TRUE(l.host->waitLog("П-ка N:11 не найден в m_DataOutList. Обрабатывать не буду", 0, nullptr, s));

    // station index checked before the records are touched
    l.dev()->m_nNciOut = 0;
    l.route(14, Value::real(1));
    EXPECT_TRUE(l.host->waitLog("П-ка N:14. Станция 0 вне списка КП. Обрабатывать не буду", 0, nullptr, s));
    (*l.obj->m_pPrg->m_DataOutList)[14]->device = 200;
    l.dev()->m_nNciOut = 255;
    l.route(14, Value::real(1));
    EXPECT_TRUE(l.host->waitLog("П-ка N:14. Станция 200 вне списка КП. Обрабатывать не буду", 0, nullptr, s));
    EXPECT_EQ(l.queued(), 0u);
}

// ---- commands -----------------------------------------------------------------------

namespace {

// A line with a transport record that counts as connected, stations 0 (address
// 5) and 1 (address 7) and command descriptors of the test's choosing.
struct CommandLine : InProcLine {
    kvoDriver fake{};
    explicit CommandLine(const std::string& config) : InProcLine(config) {}
    void connected(bool on)
    {
        fake.state = on ? (KVO_DRV_ACTIVE | KVO_DRV_WRITE) : 0;
        obj->SetTransport(on ? &fake : nullptr);
    }
    void station(int i, uint16_t ca)
    {
        dev()->m_NciOut[i].asduAddress = ca;
        if (dev()->m_nNciOut < i + 1)
            dev()->m_nNciOut = static_cast<uint8_t>(i + 1);
    }
    void desc(int i, uint32_t tag, TuOutDesc d)
    {
        d.tagId = tag;
        dev()->m_NciOut[i].m_ListTuOut[tag].reset(new TuOutDesc(d));
    }
    void route(uint32_t tag, const Value& v)
    {
        ASSERT_EQ(host->routeCommand(tag, v), 1);
        obj->ProcessingRouter();
    }
    // The line's answers on the tag after seq.
    std::vector<Value> answers(uint32_t tag, uint64_t since)
    {
        std::vector<Value> out;
        for (const kvohost::TagWriteRecord& w : host->tagWrites())
            if (w.seq > since && w.tagId == tag)
                out.push_back(w.value);
        return out;
    }
    ~CommandLine()
    {
        if (obj)
            obj->SetTransport(nullptr);
    }
};

}  // namespace

// A command for a tag that two stations hold goes to the later one; the byte
// counts by bit 0; without addrOn/addrOff the descriptor's address with the
// single or double state, else addrOn/valOn or addrOff/valOff.  No answer yet.
TEST(Iec104Commands, Queued)
{
    CommandLine l(InProcLine::lineJson(R"("timeTO_TU": 4)", kDevices));
    DumpOnFailure dump(*l.host);
    ASSERT_NE(l.obj, nullptr);
    l.connected(true);
    l.block()->chanState = 1;
    l.station(0, 5);
    l.station(1, 7);
    l.desc(0, 31, TuOutDesc{0, 0, 0, 0, 45, 100, 0});
    l.desc(1, 31, TuOutDesc{0, 0, 0, 0, 46, 200, 0});
    l.desc(0, 33, TuOutDesc{300, 301, 5, 6, 45, 101, 0});

    struct Case {
        uint32_t tag;
        Value v;
        uint32_t ca, ioa;
        uint8_t value, dbl;
        const char* trace;
    };
    const std::vector<Case> cases = {
        {31, Value::integer(3), 7, 200, 2, 1, "Принята команда ТУ(KVO_CMD_PASS). Тег:31 Адр:200 Код:1"},
        {31, Value::integer(2), 7, 200, 1, 1, "Принята команда ТУ(KVO_CMD_PASS). Тег:31 Адр:200 Код:0"},
        {31, Value::real(1.0), 7, 200, 2, 1, "Принята команда ТУ(KVO_CMD_PASS). Тег:31 Адр:200 Код:1"},
        {33, Value::boolean(true), 5, 300, 5, 0, "Принята команда ТУ(KVO_CMD_PASS). Тег:33 Адр:300 Код:1"},
        {33, Value::boolean(false), 5, 301, 6, 0, "Принята команда ТУ(KVO_CMD_PASS). Тег:33 Адр:301 Код:0"},
    };
    const uint64_t s0 = l.host->seq();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.trace);
        const uint64_t s = l.host->seq();
        const int64_t lo = l.obj->m_pPrg->GetNewMS64(4000);
        l.route(c.tag, c.v);
        ASSERT_FALSE(l.dev()->m_tuList.empty());
        const _DataTu& tu = *l.dev()->m_tuList.back();
        EXPECT_EQ(tu.ca, c.ca);
        EXPECT_EQ(tu.ioa, c.ioa);
        EXPECT_EQ(tu.value, c.value);
        EXPECT_EQ(tu.bDouble, c.dbl);
        EXPECT_EQ(tu.bStarted, 0);
        EXPECT_GE(tu.deadline, lo);
        EXPECT_LE(tu.deadline, l.obj->m_pPrg->GetNewMS64(4000));
        EXPECT_TRUE(l.host->waitLog([&](const LogEntry& x) { return x.text == c.trace; }, 0, nullptr, s));
    }
    EXPECT_EQ(l.dev()->m_tuList.size(), cases.size());
    EXPECT_TRUE(l.answers(31, s0).empty());
    EXPECT_TRUE(l.answers(33, s0).empty());
}

// Every refused command is answered once (TYPE 1, cot 11, the reduced byte),
// except on a redundant line the host has not chosen as its group's main line,
// whose partner answers.
TEST(Iec104Commands, RefusalsAnsweredOnce)
{
    struct Case {
        const char* name;
        std::string group;   // group keys of a redundant pair; "" none
        bool stopped;
        uint8_t chanState;
        bool connected;
        const char* trace;
        bool answered;
    };
    const std::string pair2 = R"("mainLine": 2, )";
    const std::string pair1 = R"("mainLine": 1, )";
    const std::vector<Case> cases = {
        {"down, no redundancy", "", false, 0, false, "Принята команда ТУ(KVO_CMD_PASS). РК. Обрабатывать не буду. Тег:31 Код:3",
         true},
        {"reserve line of a pair", pair2, false, 0, false,
         "Принята команда ТУ(KVO_CMD_PASS). РК. Обрабатывать не буду. Тег:31 Код:3", false},
        {"main line of a pair, down", pair1, false, 0, false,
         "Принята команда ТУ(KVO_CMD_PASS). РК. Обрабатывать не буду. Тег:31 Код:3", true},
        {"main channel, transport down", "", false, 1, false,
         "Принята команда ТУ(KVO_CMD_PASS). Канал отключен. Обрабатывать не буду. Тег:31 Код:3", true},
        {"no station holds the tag", "", false, 1, true, "Принят неописанный KVO_CMD_PASS. Не обрабатываю. Тег:31 Код:3",
         true},
        {"stopped", "", true, 1, true,
         "Принята команда ТУ(KVO_CMD_PASS). Линия остановлена. Обрабатывать не буду. Тег:31 Код:3", true},
        {"stopped reserve line of a pair", pair2, true, 1, true,
         "Принята команда ТУ(KVO_CMD_PASS). Линия остановлена. Обрабатывать не буду. Тег:31 Код:3", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Config cfg;
        cfg.devices = kDevices;
        if (!c.group.empty()) {
            cfg.props = R"("redLine": 1)";
            cfg.group = c.group;
            cfg.otherLines = R"(, { "number": 2 })";
        }
        CommandLine l(cfg.json());
        DumpOnFailure dump(*l.host);
        ASSERT_NE(l.obj, nullptr);
        l.connected(c.connected);
        l.block()->chanState = c.chanState;
        if (c.stopped)
            l.host->setLineFlag(1, KVO_LINE_STOP, true);
        const uint64_t s = l.host->seq();
        l.route(31, Value::integer(3));
        LogEntry e;
        EXPECT_TRUE(l.host->waitLog([&](const LogEntry& x) { return x.text == c.trace; }, 0, &e, s));
        EXPECT_EQ(e.level, KVO_TRACE_INFO);
        EXPECT_TRUE(l.dev()->m_tuList.empty());
        std::vector<Value> a = l.answers(31, s);
        ASSERT_EQ(a.size(), c.answered ? 1u : 0u);
        if (c.answered) {
            EXPECT_EQ(a[0].type, KVO_TYPE_BOOL);
            EXPECT_EQ(a[0].b, 1);
            EXPECT_EQ(a[0].cot, COT_CMD_NACK);
        }
        EXPECT_EQ(l.host->counters().routerFreed, l.host->counters().routerHanded);
    }
}

// The host's answer to a relayed command is traced; it ends the command only
// while that tag's command executes (phase 2): a late answer to a command only
// selected changes nothing.
TEST(Iec104Commands, HostAnswers)
{
    struct Case {
        const char* name;
        uint8_t phase;
        uint32_t tuTag;
        Value v;
        const char* trace;   // the answer's trace
        const char* taken;   // the trace when it ends the command, or nullptr
        uint32_t answer;     // answer step afterwards (0 none)
    };
    const std::vector<Case> cases = {
        {"ack while executing", 2, 32, Value::boolean(true).withCot(COT_CMD_ACK),
         "line=1 tag=32 KVO_CMD_SOURCE:COT_CMD_ACK val=1", "Положительная квитанция на ТУ. Тег:32. Вкл", 9},
        {"nack while executing", 2, 32, Value::boolean(false).withCot(COT_CMD_NACK),
         "line=1 tag=32 KVO_CMD_SOURCE:COT_CMD_NACK val=0", "Отрицательная квитанция на ТУ. Тег:32. Откл", 10},
        {"ack while selected", 1, 32, Value::boolean(true).withCot(COT_CMD_ACK),
         "line=1 tag=32 KVO_CMD_SOURCE:COT_CMD_ACK val=1", nullptr, 0},
        {"another tag's command", 2, 99, Value::boolean(true).withCot(COT_CMD_ACK),
         "line=1 tag=32 KVO_CMD_SOURCE:COT_CMD_ACK val=1", nullptr, 0},
        {"no answer cause", 2, 32, Value::boolean(true).withCot(3), nullptr, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InProcLine l(InProcLine::lineJson("", kDevices));
        DumpOnFailure dump(*l.host);
        ASSERT_NE(l.obj, nullptr);
        l.dev()->m_CommandPhase = c.phase;
        l.dev()->m_tuTag = c.tuTag;
        l.dev()->m_step = 50;
        const uint64_t s = l.host->seq();
        ASSERT_EQ(l.host->routeAnswer(32, c.v), 1);
        l.obj->ProcessingRouter();
        if (c.trace)
            EXPECT_TRUE(l.host->waitLog([&](const LogEntry& x) { return x.text == c.trace; }, 0, nullptr, s));
        else
            EXPECT_EQ(countLogs(*l.host, "KVO_CMD_SOURCE", s), 0u);
        if (c.taken) {
            EXPECT_TRUE(l.host->waitLog([&](const LogEntry& x) { return x.text == c.taken; }, 0, nullptr, s));
            EXPECT_EQ(l.dev()->m_CommandPhase, 0);
        } else {
            EXPECT_EQ(countLogs(*l.host, "квитанция на ТУ", s), 0u);
            EXPECT_EQ(l.dev()->m_CommandPhase, c.phase);
        }
        EXPECT_EQ(l.dev()->m_kpAnswer, c.answer);
        EXPECT_EQ(l.dev()->m_step, 50u);
    }
}
