// Values and commands routed to a Modbus line, in-process: the command table
// (reserve channel with and without a redundant group, before the first
// connection, undescribed, inside timeTO_R, doubtful quality under bMask0004,
// an ASCII master, the slaves, normal) with its answer, queue and trace; the
// output-value table (reserve server, reserve channel, no-write window,
// bMask0004, ASCII master, a slave, normal, unknown tag) with queue, trace and
// the image cells updated in every row; answers on tags of another kind.
#include <gtest/gtest.h>
#include <math.h>

#include <string>
#include <vector>

#include "modbus_test_util.h"

using kvohost::LogEntry;
using kvohost::Value;
using namespace mbtest;

namespace {

// Command tags 15 (function 5 at 200) and 16 (an address no image has);
// output tags 50 (function 5 at 7), 51 (6 at 8), 52 (16 at 9) and 53 (an
// address no image has); input tag 13.
const char* const kDevice = R"([ { "properties": { "addressUnit": 5, "bBst": true }, "tags": [
    { "id": 13, "kind": "value", "properties": { "function": 3, "no": 1 } },
    { "id": 15, "kind": "cmdPass", "properties": { "function": 5, "no": 200, "typeVal": 2 } },
    { "id": 16, "kind": "cmdPass", "properties": { "function": 5, "no": 70000 } },
    { "id": 50, "kind": "pass", "properties": { "function": 5, "no": 7 } },
    { "id": 51, "kind": "pass", "properties": { "function": 6, "no": 8, "typeVal": 2 } },
    { "id": 52, "kind": "pass", "properties": { "function": 16, "no": 9, "typeVal": 5 } },
    { "id": 53, "kind": "pass", "properties": { "function": 6, "no": 70000 } } ] } ])";

struct WithListener {
    Listener lis;
};

// A line with the test's device, set up, connected to a listener when asked.
struct RoutedLine : WithListener, InProcLine {
    int peer = -1;
    RoutedLine(const std::string& props, bool connect)
        : InProcLine(lineJson(clientProps(lis.port, 3000) + props, kDevice))
    {
        if (!inited)
            return;
        setUp();
        if (!connect)
            return;
        obj->Connect();
        peer = acceptWithin(lis.fd, 5000);
    }
    ~RoutedLine()
    {
        finish();
        if (peer >= 0)
            ::close(peer);
    }
    void mask(uint32_t m)
    {
        prg()->m_debugMask = m;
        prg()->ObrDebugMask();
    }
};

}  // namespace

struct CommandCase {
    const char* name;
    std::string props;
    bool connect;
    int chanState;          // -1: as the connect left it
    uint32_t tagId;
    Value value;
    int cot;                // 0: no answer
    uint8_t answerByte;
    size_t queued;
    std::string trace;
};

// Every command ends in one answer but on a redundant line the host has not
// chosen as its group's main line: OK only once its write is queued; refused
// or dropped here (before the first connection, on a line that sends no
// writes), NOK.
TEST(MbRouter, Commands)
{
    const std::vector<CommandCase> cases = {
        {"reserve channel of a redundant group", R"(, "timeTO_R": 0, "redLine": 1)", true, MB_CHAN_RESERVE, 15,
         Value::boolean(true), 0, 0, 0, "Принята команда ТУ(KVO_CMD_PASS). РК. Обрабатывать не буду. Тег:15 Код:1"},
        {"reserve channel, not redundant", R"(, "timeTO_R": 0)", true, MB_CHAN_RESERVE, 15, Value::boolean(true), 11,
         1, 0, "Принята команда ТУ(KVO_CMD_PASS). РК. Обрабатывать не буду. Тег:15 Код:1"},
        // the state a line has until its first connection
        {"before the first connection", R"(, "timeTO_R": 0)", false, MB_CHAN_TO_MAIN, 15, Value::boolean(true), 11, 1,
         0, "Принята команда ТУ(KVO_CMD_PASS). Канал отключен. Обрабатывать не буду. Тег:15 Код:1"},
        {"undescribed", R"(, "timeTO_R": 0)", true, -1, 16, Value::boolean(true), 11, 1, 0,
         "Принят неописанный KVO_CMD_PASS. Не обрабатываю. Тег:16 Код:1"},
        {"inside timeTO_R", R"(, "timeTO_R": 60000)", true, -1, 15, Value::boolean(true), 11, 1, 0,
         "Команду ТУ игнорирую по времени до начала передачи в канал. Осталось:"},
        {"bMask0004, FLAG 0x2", R"(, "timeTO_R": 0, "bMask0004": true)", true, -1, 15,
         Value::boolean(true).withFlag(0x2), 11, 1, 0,
         "Команду ТУ игнорирую. Значение недостоверно. N:15/200 Зн-е:     1.00 Флаги:0002"},
        {"bMask0004 off, FLAG 0x2", R"(, "timeTO_R": 0)", true, -1, 15, Value::boolean(true).withFlag(0x2), 10, 1, 1,
         "В очередь добавлено ТУ. N:15/200 Зн-е:     1.00 Флаги:0002"},
        {"ASCII master", R"(, "timeTO_R": 0, "module": "ModbusAscii")", true, -1, 15, Value::boolean(true), 11, 1, 0,
         "Команду ТУ игнорирую. Линия ModbusAscii не передает запись. N:15/200 Зн-е:     1.00 Флаги:0000"},
        {"TCP slave", R"x(, "timeTO_R": 0, "module": "ModbusTcp(S)")x", true, -1, 15, Value::boolean(true), 11, 1, 0,
         "Команду ТУ игнорирую. Линия ModbusTcp(S) не передает запись. N:15/200 Зн-е:     1.00 Флаги:0000"},
        {"RTU slave, inside timeTO_R", R"x(, "timeTO_R": 60000, "module": "ModbusRtu(S)")x", true, -1, 15,
         Value::boolean(true), 11, 1, 0,
         "Команду ТУ игнорирую. Линия ModbusRtu(S) не передает запись. N:15/200 Зн-е:     1.00 Флаги:0000"},
        {"normal", R"(, "timeTO_R": 0)", true, -1, 15, Value::boolean(true), 10, 1, 1,
         "В очередь добавлено ТУ. N:15/200 Зн-е:     1.00 Флаги:0000"},
        {"normal, a large value", R"(, "timeTO_R": 0)", true, -1, 15, Value::real(300), 10, 255, 1,
         "В очередь добавлено ТУ. N:15/200 Зн-е:   300.00 Флаги:0000"},
        {"normal, NaN", R"(, "timeTO_R": 0)", true, -1, 15, Value::real(NAN), 10, 0, 1, "В очередь добавлено ТУ."},
    };
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.name);
        RoutedLine l(c.props, c.connect);
        DumpOnFailure dump(*l.host);
        ASSERT_TRUE(l.inited);
        ASSERT_EQ(l.obj->IsConnected(), c.connect);
        // a redundant line that the host has not chosen as its group's main line
        if (c.props.find("redLine") != std::string::npos)
            l.host->clearMainLine(1);
        if (c.chanState >= 0)
            l.block()->chanState = static_cast<uint8_t>(c.chanState);
        ASSERT_EQ(l.block()->chanState, c.chanState >= 0 ? c.chanState : MB_CHAN_MAIN);
        uint64_t s = l.host->seq();
        ASSERT_EQ(l.host->routeCommand(c.tagId, c.value), 1);
        l.obj->ProcessingRouter();
        LogEntry e;
        EXPECT_TRUE(l.host->waitLog(c.trace, 0, &e, s)) << c.trace;
        std::vector<kvohost::TagWriteRecord> w = writesSince(*l.host, s);
        if (c.cot == 0) {
            EXPECT_TRUE(w.empty());
        } else {
            ASSERT_EQ(w.size(), 1u);
            EXPECT_EQ(w[0].tagId, c.tagId);
            EXPECT_EQ(w[0].kind, KVO_CMD_PASS);
            EXPECT_EQ(w[0].value.type, KVO_TYPE_BOOL);
            EXPECT_EQ(w[0].value.b, c.answerByte);
            EXPECT_EQ(w[0].value.cot, c.cot);
            EXPECT_TRUE(l.host->waitLog(std::string("Квитанция ТУ:") + (c.cot == 10 ? "OK" : "NOK") + ". Тег:" +
                                            std::to_string(c.tagId),
                                        0, nullptr, s));
        }
        EXPECT_EQ(l.prg()->QueueOutCount(), c.queued);
        if (c.queued) {
            const mb::_DataKp& q = *l.prg()->m_ListQueueOut.front();
            EXPECT_EQ(q.tagId, 15u);
            EXPECT_EQ(q.no, 200u);
            EXPECT_EQ(q.function, 5u);
            EXPECT_EQ(q.typeVal, 2u);
            EXPECT_EQ(q.addressUnit, 5u);
            EXPECT_EQ(q.bBst, 1);
            EXPECT_EQ(q.bInit, 1);
            EXPECT_EQ(q.value16, mbcodec::Wire16(c.value.number()));
            EXPECT_EQ(q.value16b, q.value16);
            const int64_t left = q.deadline - l.prg()->GetNewMS64(0);
            EXPECT_GT(left, 9000);
            EXPECT_LE(left, 10000);
        }
        l.finish();
        EXPECT_EQ(l.host->counters().live(), 0u);
    }
}

struct OutputCase {
    const char* name;
    std::string props;
    bool mainServer;
    int chanState;
    uint32_t mask;          // trace switches
    uint32_t flag;          // FLAG of the routed values
    bool queued;
    std::string trace;      // of tag 51
};

// A routed output value updates its item and its image cell in every case;
// it is queued only on a main server, main channel, after the no-write window,
// with good quality under bMask0004, on a line that sends writes.
TEST(MbRouter, OutputValues)
{
    const uint32_t queueTrace = 0x8084;   // errors, queues, all transmit addresses
    const std::vector<OutputCase> cases = {
        {"reserve server", R"(, "timeTO_R": 0)", false, MB_CHAN_MAIN, queueTrace, 0, false,
         "РС В очередь на прд. не добавляю. N:51/8 Зн-е: 40000.00 Флаги:0000"},
        {"reserve channel", R"(, "timeTO_R": 0)", true, MB_CHAN_RESERVE, queueTrace, 0, false,
         "РК. В очередь на передачу не добавляю. N:51/8 Зн-е: 40000.00 Флаги:0000"},
        {"no-write window, every switch off", R"(, "timeTO_R": 60000)", true, MB_CHAN_MAIN, 0, 0, false,
         "В очередь на передачу не добавляю по времени до начала передачи в канал. Осталось:"},
        {"bMask0004, FLAG 0x4", R"(, "timeTO_R": 0, "bMask0004": true)", true, MB_CHAN_MAIN, queueTrace, 0x4, false,
         "В очередь на передачу не добавляю. Значение недостоверно. N:51/8 Зн-е: 40000.00 Флаги:0004"},
        {"ASCII master", R"(, "timeTO_R": 0, "module": "ModbusAscii")", true, MB_CHAN_MAIN, queueTrace, 0, false,
         "В очередь на передачу не добавляю. Линия ModbusAscii не передает запись. N:51/8 Зн-е: 40000.00 Флаги:0000"},
        {"RTU slave, reserve channel", R"x(, "timeTO_R": 0, "module": "ModbusRtu(S)")x", true, MB_CHAN_RESERVE,
         queueTrace, 0, false,
         "В очередь на передачу не добавляю. Линия ModbusRtu(S) не передает запись. N:51/8 Зн-е: 40000.00 Флаги:0000"},
        {"normal", R"(, "timeTO_R": 0)", true, MB_CHAN_MAIN, queueTrace | 0x40, 0x4, true,
         "В очередь добавлен. N:51/8 Зн-е: 40000.00 Флаги:0004"},
    };
    for (const OutputCase& c : cases) {
        SCOPED_TRACE(c.name);
        RoutedLine l(c.props, false);
        DumpOnFailure dump(*l.host);
        ASSERT_TRUE(l.inited);
        l.host->setMainServer(c.mainServer);
        l.prg()->GetServerStatus();
        l.block()->chanState = static_cast<uint8_t>(c.chanState);
        l.mask(c.mask);
        uint64_t s = l.host->seq();
        const double before = l.host->services()->TimeNow();
        ASSERT_EQ(l.host->routeValue(50, Value::boolean(true).withFlag(c.flag)), 1);
        ASSERT_EQ(l.host->routeValue(51, Value::real(40000).withFlag(c.flag)), 1);
        ASSERT_EQ(l.host->routeValue(52, Value::real(-5).withFlag(c.flag)), 1);
        l.obj->ProcessingRouter();
        EXPECT_TRUE(l.host->waitLog(c.trace, 0, nullptr, s)) << c.trace;
        // one trace for each of the three values
        EXPECT_EQ(countLogs(*l.host, c.trace.substr(0, c.trace.find("N:")), s), 3u);
        EXPECT_EQ(l.prg()->QueueOutCount(), c.queued ? 3u : 0u);

        const RegisterCell& bit = l.prg()->m_bitImage[7];
        const RegisterCell& r8 = l.prg()->m_regImage[8];
        const RegisterCell& r9 = l.prg()->m_regImage[9];
        EXPECT_EQ(bit.valueF, 1.0f);
        EXPECT_EQ(bit.value16, 1);
        EXPECT_EQ(r8.value, 40000.0);
        EXPECT_EQ(r8.value16, 0x9C40);
        EXPECT_EQ(r8.value16b, 0x9C40);
        EXPECT_EQ(r8.typeVal, 2u);          // from the reading of the tags
        EXPECT_EQ(r8.flags, c.flag);
        EXPECT_GE(r8.dt, before - 0.01);
        EXPECT_EQ(r9.value, -5.0);
        EXPECT_EQ(r9.valueF, -5.0f);
        EXPECT_EQ(r9.value16, 0xFFFB);
        EXPECT_EQ(l.prg()->m_regImage[7].value16, 0);   // not the bit image's address
        EXPECT_EQ(l.prg()->m_DataOutList->at(51)->bInit, 1);
        if (c.queued) {
            const mb::_DataKp& q = *l.prg()->m_ListQueueOut.front();
            EXPECT_EQ(q.tagId, 50u);
            EXPECT_EQ(l.prg()->m_ListQueueOut.back()->value, -5.0);
            EXPECT_TRUE(l.host->waitLog("П-ка N:51/8 Зн-е: 40000.00 Фл:0004 ", 0, nullptr, s));
        }
        l.finish();
        EXPECT_EQ(l.host->counters().live(), 0u);
    }

    // a value for a tag without an item is traced (error switch) and dropped
    RoutedLine l(R"(, "timeTO_R": 0)", false);
    ASSERT_TRUE(l.inited);
    l.block()->chanState = MB_CHAN_MAIN;
    l.prg()->GetServerStatus();
    uint64_t s = l.host->seq();
    ASSERT_EQ(l.host->routeValue(53, Value::real(1)), 1);
    l.obj->ProcessingRouter();
    EXPECT_TRUE(l.host->waitLog("П-ка N:53 не найден в m_DataOutList. Обрабатывать не буду", 0, nullptr, s));
    EXPECT_EQ(l.prg()->QueueOutCount(), 0u);
}

// An answer for a tag of another kind is traced and not written; a tag the
// line does not have is traced.
TEST(MbRouter, AnswersOnOtherTags)
{
    RoutedLine l("", false);
    ASSERT_TRUE(l.inited);
    const kvohost::Counters before = l.host->counters();
    uint64_t s = l.host->seq();
    l.dev()->TuAckNack(13, 1, true);
    l.dev()->TuAckNack(99, 1, true);
    EXPECT_TRUE(l.host->waitLog("TuAckNack. Необрабатываемый тип тега:13/0", 0, nullptr, s));
    EXPECT_TRUE(l.host->waitLog("TuAckNack. Тег:99 == NULL", 0, nullptr, s));
    EXPECT_TRUE(writesSince(*l.host, s).empty());
    EXPECT_EQ(l.host->counters().variantsNew, before.variantsNew);
}
