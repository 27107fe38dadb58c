// The IEC 104 station machine in-process: a control-station command taken
// from the list ends in exactly one answer on its tag whichever way the
// machine leaves it (positive end, time-out, refusal, a started command found
// at the idle step, a reserve channel, a new connection, Reset); the
// controlled station's select expires after 60 s whatever timeTO_TU says; a
// channel becoming main empties its lists and starts data transfer.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Host.h"
#include "iec104_station_util.h"

using kvohost::Value;
using namespace iec104test;

namespace {

// One station (address 1) with the command tag 31 the answers go to.
const char kCmdDevice[] = R"([ { "properties": { "asduAddress": 1 }, "tags": [
    { "id": 31, "kind": "cmdPass", "properties": { "function": 45, "no": 100 } } ] } ])";

struct Machine : Station {
    explicit Machine(const std::string& props) : Station(props, kCmdDevice)
    {
        if (!obj)
            return;
        WriteShim::install(*host, dev());
        block()->chanState = 1;
        dev()->m_bDataTransfer = 1;
        dev()->m_step = 50;
    }
    // A command for tag 31 at the back of the list.
    void command(uint8_t code = 1, bool started = false)
    {
        std::unique_ptr<_DataTu> tu(new _DataTu());
        tu->tagId = 31;
        tu->code = code;
        tu->ca = 1;
        tu->ioa = 100;
        tu->value = code;
        tu->bStarted = started;
        tu->deadline = obj->m_pPrg->GetNewMS64(60000);
        dev()->m_tuList.push_back(std::move(tu));
    }
    void steps(int n)
    {
        for (int i = 0; i < n; ++i)
            dev()->ThreadObrKp();
    }
    // The line's answers on tag 31.
    std::vector<Value> answers() const
    {
        std::vector<Value> out;
        for (const kvohost::TagWriteRecord& w : host->tagWrites())
            if (w.tagId == 31)
                out.push_back(w.value);
        return out;
    }
    void pastDeadline() { dev()->m_tuStepDeadline = obj->m_pPrg->GetNewMS64(-1); }
};

}  // namespace

// Each way a command leaves the machine, with the answers it gets: cot 10
// once for a positive end, cot 11 once otherwise, none on a redundant line's
// reserve channel.
TEST(Iec104Machine, EveryCommandAnsweredOnce)
{
    struct Case {
        const char* name;
        std::string props;
        void (*drive)(Machine&);
        int answers;   // answers on the tag
        uint8_t cot;   // of the last answer
        size_t left;   // commands left in the list
    };
    const std::vector<Case> cases = {
        {"positive end (bMask0400, bMask1000)", R"("bMask0400": true, "bMask1000": true)",
         [](Machine& m) {
             m.command();
             m.steps(2);   // 50 -> 1006 -> 1007
             ASSERT_EQ(m.dev()->m_tuStep, 1007u);
             m.dev()->m_bSelAnswer = 1;
             m.dev()->m_selAnswerCot = 7;
             m.steps(3);   // 1008 -> 1010 -> ended
             EXPECT_EQ(m.dev()->m_tuStep, 0u);
             EXPECT_EQ(m.traced("Завершение команды ТУ", 4), 1u);
         },
         1, COT_CMD_ACK, 0},
        {"positive termination", "",
         [](Machine& m) {
             m.command();
             m.steps(2);
             m.dev()->m_bSelAnswer = 1;
             m.dev()->m_selAnswerCot = 7;
             m.steps(2);   // 1008 -> 1009
             ASSERT_EQ(m.dev()->m_tuStep, 1009u);
             m.dev()->m_bExecAnswer = 1;
             m.dev()->m_execAnswerCot = 7;
             m.steps(1);
             ASSERT_EQ(m.dev()->m_tuStep, 1010u);
             m.steps(1);   // no termination yet: waits
             EXPECT_EQ(m.dev()->m_tuStep, 1010u);
             m.dev()->m_bTermAnswer = 1;
             m.dev()->m_termAnswerCot = 10;
             m.steps(2);
         },
         1, COT_CMD_ACK, 0},
        {"no select confirmation", "",
         [](Machine& m) {
             m.command();
             m.steps(2);
             m.pastDeadline();
             m.steps(2);
             EXPECT_EQ(m.traced("Отказ от команды ТУ со стороны ПУ по тайм-ауту", 4), 1u);
         },
         1, COT_CMD_NACK, 0},
        {"negative select confirmation", "",
         [](Machine& m) {
             m.command();
             m.steps(2);
             m.dev()->m_bSelAnswer = 1;
             m.dev()->m_selAnswerCot = 0x40 | 7;   // P/N
             m.steps(2);
             EXPECT_EQ(m.traced("Отказ от команды ТУ со стороны КП", 4), 1u);
         },
         1, COT_CMD_NACK, 0},
        {"refused termination (cause 47)", R"("bMask0400": true)",
         [](Machine& m) {
             m.command();
             m.steps(2);
             m.dev()->m_bSelAnswer = 1;
             m.dev()->m_selAnswerCot = 7;
             m.steps(2);
             ASSERT_EQ(m.dev()->m_tuStep, 1010u);
             m.dev()->m_bTermAnswer = 1;
             m.dev()->m_termAnswerCot = 47;
             m.steps(2);
         },
         1, COT_CMD_NACK, 0},
        {"started command found without its steps", "",
         [](Machine& m) {
             m.command();
             m.steps(2);
             m.dev()->m_tuStep = 0;   // its steps left without ending it
             m.steps(3);
         },
         1, COT_CMD_NACK, 0},
        {"channel not main, no redundancy", "",
         [](Machine& m) {
             m.block()->chanState = 0;
             m.command();
             m.steps(1);
             EXPECT_EQ(m.traced("РК ТУ снимаю с очереди на передачу", 4), 1u);
         },
         1, COT_CMD_NACK, 0},
        {"reserve channel of a redundant line", R"("redLine": 1)",
         [](Machine& m) {
             m.block()->chanState = 0;
             m.command();
             m.steps(1);
             EXPECT_EQ(m.traced("РК ТУ снимаю с очереди на передачу", 4), 1u);
         },
         0, 0, 0},
        {"a new connection", "",
         [](Machine& m) {
             m.command();
             m.command();
             m.steps(2);
             m.dev()->IniVarObrKp();
         },
         2, COT_CMD_NACK, 0},
        {"Reset, twice", "",
         [](Machine& m) {
             m.command();
             m.command();
             m.dev()->Reset();
             m.dev()->Reset();
         },
         2, COT_CMD_NACK, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Machine m(R"("driver": "TcpClient", "module": "Iec104Pu", "timeTO_TU": 5)" +
                  (c.props.empty() ? std::string() : ", " + c.props));
        DumpOnFailure dump(*m.host);
        ASSERT_TRUE(m.setUp);
        c.drive(m);
        if (::testing::Test::HasFatalFailure())
            return;
        std::vector<Value> a = m.answers();
        ASSERT_EQ(a.size(), static_cast<size_t>(c.answers));
        for (const Value& v : a)
            EXPECT_EQ(v.cot, c.cot);
        EXPECT_EQ(m.dev()->m_tuList.size(), c.left);
        // nothing more comes of it
        m.steps(3);
        EXPECT_EQ(m.answers().size(), static_cast<size_t>(c.answers));
    }
}

// The controlled station drops a select left without execute after 60 s
// even with timeTO_TU 0; an execute then waits for the host without limit.
TEST(Iec104Machine, ControlledSelectExpires)
{
    for (int timeToTu : {0, 5}) {
        SCOPED_TRACE(timeToTu);
        Machine m(R"("driver": "TcpServer", "timeTO_TU": )" + std::to_string(timeToTu));
        ASSERT_TRUE(m.setUp);
        CDevM104* d = m.dev();
        d->m_CommandPhase = 1;
        d->m_tuDeadline = m.obj->m_pPrg->GetNewMS64(1000);
        m.steps(1);
        EXPECT_EQ(d->m_CommandPhase, 1);
        d->m_tuDeadline = m.obj->m_pPrg->GetNewMS64(-1);
        m.steps(1);
        EXPECT_EQ(d->m_CommandPhase, 0);
        EXPECT_EQ(m.traced("ТУ снято с выполнения по тайм-ауту:60. Фаза:выбор", 4), 1u);
        // executing: only a timeTO_TU sets a limit
        d->m_CommandPhase = 2;
        d->m_step = 50;
        d->m_tuDeadline = m.obj->m_pPrg->GetNewMS64(-1);
        m.steps(1);
        EXPECT_EQ(d->m_CommandPhase, timeToTu ? 0 : 2);
        EXPECT_EQ(m.traced("ТУ снято с выполнения по тайм-ауту:5. Фаза:исполнение", 4), timeToTu ? 1u : 0u);
    }
}

// Becoming main: the transmit list and every station's queues are emptied, a
// client sends STARTDT act, the channel is main again.
TEST(Iec104Machine, BecomingMainEmptiesTheLists)
{
    Machine m(R"("driver": "TcpClient")");
    ASSERT_TRUE(m.setUp);
    CDevM104* d = m.dev();
    std::unique_ptr<_DataKp> k(new _DataKp());
    k->deadline = m.obj->m_pPrg->GetNewMS64(60000);
    d->m_NciOut[0].m_ListQueue[Kind104OfType(1)].push_back(std::move(k));
    d->m_NciOut[0].m_ListQueue[Q104_Comm].emplace_back(new _DataKp());
    d->m_NciOut[5].m_ListQueue[Q104_CommTi].emplace_back(new _DataKp());   // beyond the stations in use
    d->SendU(0x43);
    m.block()->chanState = 3;
    m.steps(1);
    for (int s = 0; s < M104_MAX_STATIONS; ++s)
        for (auto& q : d->m_NciOut[s].m_ListQueue)
            EXPECT_TRUE(q.empty()) << s;
    ASSERT_EQ(WriteShim::writes.size(), 1u);
    EXPECT_EQ(WriteShim::writes[0], UFrame(0x07));
    EXPECT_EQ(m.block()->chanState, 1);
    EXPECT_EQ(d->m_step, 151u);
    EXPECT_EQ(d->m_bDataTransfer, 0);
    EXPECT_EQ(m.traced("Изменение статуса канала на основной", 2), 1u);
}
