// Commands in both roles of the IEC 104 station object, in process: the
// controlled station's select, execute and deactivation against its command
// source tags, the relay to the host tag, the host's answer, refusals and
// their mirrors, and interrogation commands; the control station's select,
// execute and termination with the station's answers matched to the command
// in progress, and exactly one answer on the command tag.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Host.h"
#include "IecCommands.h"
#include "iec104_station_util.h"

using kvohost::Value;
using namespace iec104test;

namespace {

const char kDevices[] = R"([ { "properties": { "asduAddress": 5 }, "tags": [
    { "id": 30, "kind": "cmdSource", "properties": { "function": 45, "no": 100 } },
    { "id": 31, "kind": "cmdSource", "properties": { "function": 46, "no": 101 } },
    { "id": 40, "kind": "pass", "properties": { "function": 1, "no": 1 } },
    { "id": 50, "kind": "cmdPass", "properties": { "function": 45, "no": 200 } },
    { "id": 51, "kind": "cmdPass", "properties": { "function": 46, "no": 201 } } ] } ])";

// A controlled station with data transfer on, idle.
struct KpLine : Station {
    explicit KpLine(const std::string& props = "\"timeTO_TU\": 5") : Station(props, kDevices)
    {
        WriteShim::install(*host, dev());
        dev()->m_bDataTransfer = 1;
        dev()->m_step = 50;
        block()->chanState = 1;
    }
    // One APDU as received (its N(S) in turn, everything sent acknowledged).
    void rx(const Bytes& asdu) { feed(IFrame(ns_++, dev()->m_vs, asdu)); }
    void rx2(const Bytes& a, const Bytes& b)
    {
        Bytes seg = IFrame(ns_, dev()->m_vs, a);
        ++ns_;
        seg = Cat(seg, IFrame(ns_++, dev()->m_vs, b));
        feed(seg);
    }
    // The I frames written by one step and by the receiving before it (which
    // sends what the received frames asked for at once).
    std::vector<Bytes> step()
    {
        dev()->ThreadObrKp();
        dev()->CheckQueueSend();
        std::vector<Bytes> out;
        for (size_t i = written_; i < WriteShim::writes.size(); ++i)
            if (WriteShim::writes[i].size() > 6 && (WriteShim::writes[i][2] & 1) == 0)
                out.push_back(WriteShim::writes[i]);
        written_ = WriteShim::writes.size();
        return out;
    }
    // Tag writes of the command source tags after seq: (tag, value, cot).
    std::vector<std::string> relays(uint64_t since)
    {
        std::vector<std::string> out;
        for (const kvohost::TagWriteRecord& w : host->tagWrites())
            if (w.seq > since && (w.tagId == 30 || w.tagId == 31 || w.tagId == 40))
                out.push_back(std::to_string(w.tagId) + "=" + w.value.toString());
        return out;
    }
    uint16_t ns_ = 0;
    size_t written_ = 0;
};

Bytes Cmd(uint8_t type, uint8_t cot, uint32_t ioa, uint8_t sco, uint16_t ca = 5)
{
    return Asdu(type, cot, ca, ioa, {sco});
}

// type, cause octet and command octet of a mirror.
struct Mirror {
    uint8_t type, cot, sco;
    uint32_t ioa;
    bool operator==(const Mirror& o) const { return type == o.type && cot == o.cot && sco == o.sco && ioa == o.ioa; }
};
std::ostream& operator<<(std::ostream& os, const Mirror& m)
{
    return os << "{" << int(m.type) << " cot 0x" << std::hex << int(m.cot) << " sco 0x" << int(m.sco) << std::dec
              << " ioa " << m.ioa << "}";
}
std::vector<Mirror> Mirrors(const std::vector<Bytes>& frames)
{
    std::vector<Mirror> out;
    for (const Bytes& f : frames)
        if (f.size() == 16 && (f[6] == 45 || f[6] == 46))
            out.push_back({f[6], f[8], f[15], static_cast<uint32_t>(f[12] | f[13] << 8 | f[14] << 16)});
    return out;
}

}  // namespace

// Select, execute relayed with cause 6, the host's answer ends the command:
// 7, 7, then 10 (ACK) or 0x4A (NACK) or 0x4A at the command's time-out.
TEST(Iec104KpCommand, SelectExecuteAnswered)
{
    struct Case {
        const char* name;
        int answer;   // 10, 11, or 0: silence
        uint8_t end;
    } cases[] = {{"ack", 10, 10}, {"nack", 11, 0x4A}, {"silence", 0, 0x4A}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KpLine l;
        DumpOnFailure dump(*l.host);
        ASSERT_TRUE(l.setUp);
        const uint64_t s0 = l.host->seq();
        l.rx(Cmd(45, 6, 100, 0x81));
        EXPECT_EQ(Mirrors(l.step()), (std::vector<Mirror>{{45, 7, 0x81, 100}}));
        EXPECT_TRUE(l.relays(s0).empty());
        l.rx(Cmd(45, 6, 100, 0x01));
        EXPECT_EQ(Mirrors(l.step()), (std::vector<Mirror>{{45, 7, 0x01, 100}}));
        ASSERT_EQ(l.relays(s0).size(), 1u);
        EXPECT_NE(l.relays(s0)[0].find("cot=6"), std::string::npos) << l.relays(s0)[0];
        EXPECT_EQ(l.dev()->m_CommandPhase, 2);
        EXPECT_TRUE(Mirrors(l.step()).empty());
        if (c.answer) {
            ASSERT_EQ(l.host->routeAnswer(30, Value::boolean(true).withCot(static_cast<uint8_t>(c.answer))), 1);
            l.obj->ProcessingRouter();
        } else {
            l.dev()->m_tuDeadline = 0;   // the command's time-out has passed
        }
        EXPECT_EQ(Mirrors(l.step()), (std::vector<Mirror>{{45, c.end, 0x01, 100}}));
        EXPECT_EQ(l.dev()->m_CommandPhase, 0);
        EXPECT_TRUE(Mirrors(l.step()).empty());
    }
}

// Each refusal answers once and never reaches the host tag.
TEST(Iec104KpCommand, Refusals)
{
    struct Case {
        const char* name;
        std::vector<Bytes> rx;
        std::vector<Mirror> mirrors;   // over all steps
        size_t relays;
        const char* trace;
    } cases[] = {
        {"unknown address", {Cmd(45, 6, 999, 0x81)}, {{45, 0x4A, 0x81, 999}}, 0,
         "ТУ не описано в базе. Команду обрабатывать не буду"},
        {"another station", {Cmd(45, 6, 100, 0x81, 6)}, {{45, 0x6E, 0x81, 100}}, 0, nullptr},
        {"execute without select", {Cmd(45, 6, 100, 0x01)}, {{45, 0x4A, 0x01, 100}}, 0,
         "Неизвестная фаза ТУ. Команду обрабатывать не буду"},
        {"execute elsewhere", {Cmd(46, 6, 101, 0x82), Cmd(45, 6, 100, 0x01)},
         {{46, 7, 0x82, 101}, {45, 0x4A, 0x01, 100}}, 0,
         "Несоответствие адресации в фазах инициализации и исполнения. Команду ТУ снимаю"},
        {"deactivation", {Cmd(45, 6, 100, 0x81), Cmd(45, 8, 100, 0x81)}, {{45, 7, 0x81, 100}, {45, 9, 0x81, 100}},
         0, nullptr},
        {"DCS 0", {Cmd(46, 6, 101, 0x80), Cmd(46, 6, 101, 0x00)}, {{46, 7, 0x80, 101}, {46, 0x4A, 0x00, 101}}, 0,
         "Состояние not permitted. Команду ТУ снимаю"},
        {"DCS 3", {Cmd(46, 6, 101, 0x83), Cmd(46, 6, 101, 0x03)}, {{46, 7, 0x83, 101}, {46, 0x4A, 0x03, 101}}, 0,
         "Состояние not permitted. Команду ТУ снимаю"},
        {"test bit", {Cmd(45, 0x86, 100, 0x81), Cmd(45, 0x86, 100, 0x01)},
         {{45, 0x87, 0x81, 100}, {45, 0xC7, 0x01, 100}}, 0, nullptr},
        {"length +1", {Cat(Cmd(45, 6, 100, 0x81), {0})}, {}, 0,
         "Прм Несоответствие длины кадра и объектов информации. 15 14. Обрабатывать не буду"},
        {"length -1", {Asdu(45, 6, 5, 100, {})}, {}, 0,
         "Прм Несоответствие длины кадра и объектов информации. 13 14. Обрабатывать не буду"},
        {"second select", {Cmd(45, 6, 100, 0x81), Cmd(45, 6, 100, 0x81)}, {{45, 7, 0x81, 100}, {45, 0x4A, 0x81, 100}},
         0, "Неизвестная фаза ТУ. Команду обрабатывать не буду"},
        // mirrors another controlled station sends: a termination in answer
        // would be answered again, without end
        {"a confirmation", {Cmd(45, 7, 100, 0x81)}, {{45, 0x6D, 0x81, 100}}, 0, nullptr},
        {"a negative termination", {Cmd(45, 0x4A, 999, 0x01)}, {{45, 0x6D, 0x01, 999}}, 0, nullptr},
        {"a deactivation confirmation", {Cmd(46, 9, 101, 0x82)}, {{46, 0x6D, 0x82, 101}}, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KpLine l;
        DumpOnFailure dump(*l.host);
        ASSERT_TRUE(l.setUp);
        l.obj->m_pPrg->m_bTrError = 1;
        const uint64_t s0 = l.host->seq();
        std::vector<Mirror> got;
        for (const Bytes& a : c.rx) {
            l.rx(a);
            for (const Mirror& m : Mirrors(l.step()))
                got.push_back(m);
        }
        for (const Mirror& m : Mirrors(l.step()))
            got.push_back(m);
        EXPECT_EQ(got, c.mirrors);
        EXPECT_EQ(l.relays(s0).size(), c.relays);
        if (c.trace) {
            EXPECT_GE(l.traced(c.trace), 1u);
        }
        EXPECT_EQ(l.dev()->m_CommandPhase, 0);
    }
}

// A missing host tag: negative execute confirmation, also without a command
// time-out; double commands relay DCS 2 as on and 1 as off.
TEST(Iec104KpCommand, RelayAndMissingTag)
{
    struct Case {
        uint32_t tag;
        const char* trace;
    } tags[] = {{999, "ObrVarIn45Kp. Тег:999 == NULL"}, {40, "ObrVarIn45Kp. Необрабатываемый тип тега:40/1"}};
    for (const Case& c : tags) {
        for (int64_t to : {5000, 0}) {
            SCOPED_TRACE(testing::Message() << c.tag << " " << to);
            KpLine l(to ? "\"timeTO_TU\": 5" : "\"timeTO_TU\": 0");
            ASSERT_TRUE(l.setUp);
            const uint64_t s0 = l.host->seq();
            l.dev()->m_NciIn[0].tuInMap->at(100)->tagId = c.tag;
            l.rx(Cmd(45, 6, 100, 0x81));
            l.step();
            l.rx(Cmd(45, 6, 100, 0x01));
            EXPECT_EQ(Mirrors(l.step()), (std::vector<Mirror>{{45, 0x47, 0x01, 100}}));
            EXPECT_EQ(l.traced(c.trace, KVO_TRACE_ERROR), 1u);
            EXPECT_TRUE(Mirrors(l.step()).empty());
            EXPECT_TRUE(l.relays(s0).empty());
        }
    }
    for (uint8_t dcs : {2, 1}) {
        KpLine l;
        ASSERT_TRUE(l.setUp);
        const uint64_t s0 = l.host->seq();
        l.rx(Cmd(46, 6, 101, 0x80 | dcs));
        l.step();
        l.rx(Cmd(46, 6, 101, dcs));
        l.step();
        ASSERT_EQ(l.relays(s0).size(), 1u);
        EXPECT_NE(l.relays(s0)[0].find(dcs == 2 ? "=1 (bool)" : "=0 (bool)"), std::string::npos) << l.relays(s0)[0];
    }
}

// Without a command time-out a select still expires after a minute, and a
// relayed execute is confirmed and terminated at once.
TEST(Iec104KpCommand, NoCommandTimeOut)
{
    KpLine l("\"timeTO_TU\": 0");
    ASSERT_TRUE(l.setUp);
    const int64_t lo = l.obj->m_pPrg->GetNewMS64(59000);
    l.rx(Cmd(45, 6, 100, 0x81));
    l.step();
    EXPECT_GT(l.dev()->m_tuDeadline, lo);
    l.rx(Cmd(45, 6, 100, 0x01));
    EXPECT_EQ(Mirrors(l.step()), (std::vector<Mirror>{{45, 7, 0x01, 100}, {45, 10, 0x01, 100}}));
    l.dev()->m_tuDeadline = 0;
    l.rx(Cmd(45, 6, 100, 0x81));
    l.step();
    l.dev()->m_tuDeadline = 0;
    EXPECT_EQ(Mirrors(l.step()), (std::vector<Mirror>{{45, 0x4A, 0x81, 100}}));
    EXPECT_EQ(l.traced("ТУ снято с выполнения по тайм-ауту:60. Фаза:выбор"), 1u);
}

// A select and an interrogation of group 3 in one segment: both answered.
TEST(Iec104KpCommand, SelectAndRefusedInterrogationInOneRead)
{
    KpLine l;
    ASSERT_TRUE(l.setUp);
    l.rx2(Cmd(45, 6, 100, 0x81), Asdu(100, 6, 5, 0, {23}));
    std::vector<Bytes> sent = l.step();
    EXPECT_EQ(Mirrors(sent), (std::vector<Mirror>{{45, 7, 0x81, 100}}));
    bool mirrored = false;
    for (const Bytes& f : sent)
        mirrored = mirrored || (f[6] == 100 && f[8] == 0x6F && f[15] == 23);
    EXPECT_TRUE(mirrored);
}

// Interrogations: 100/7, the data, 100/10, also to the broadcast address
// (under the station's own); VSQ 0x81 ignored.
TEST(Iec104KpCommand, Interrogation)
{
    struct Case {
        uint8_t qoi;
        uint8_t vsq;
        uint16_t ca;
        std::vector<uint8_t> types;   // type of each frame sent
    } cases[] = {
        {20, 1, 5, {100, 1, 100}}, {21, 1, 5, {100, 1, 100}}, {22, 1, 5, {100, 100}},
        {20, 0x81, 5, {}},         {20, 1, 0xFFFF, {100, 1, 100}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.qoi) << " " << int(c.vsq) << " " << c.ca);
        KpLine l;
        ASSERT_TRUE(l.setUp);
        _DataKp* item = (*l.obj->m_pPrg->m_DataOutList)[40];
        item->bInit = 1;
        item->value = 1;
        *l.dev()->m_NciOut[0].m_ListData[Kind104OfType(1)][40] = *item;
        Bytes a = Asdu(100, 6, c.ca, 0, {c.qoi});
        a[1] = c.vsq;
        l.rx(a);
        std::vector<uint8_t> types;
        std::vector<Bytes> sent = l.step();
        for (const Bytes& f : sent)
            types.push_back(f[6]);
        EXPECT_EQ(types, c.types);
        if (!c.types.empty()) {
            for (const Bytes& f : sent)
                EXPECT_EQ(f[10] | f[11] << 8, 5);
            EXPECT_EQ(sent.front()[8], 7);
            EXPECT_EQ(sent.back()[8], 10);
            EXPECT_EQ(sent.back()[15], c.qoi);
        }
        if (c.types.size() == 3) {
            EXPECT_EQ(sent[1][8], c.qoi);
        }
    }
}

// ---- control station -------------------------------------------------------------------

namespace {

// A control station: commands queued as the router queues them, the
// station's answers fed back, the host's answers on the command tags.
struct PuLine : KpLine {
    explicit PuLine(const std::string& props = "\"timeTO_TU\": 5") : KpLine(props) { block()->bPu = 1; }
    // A command of tag 50 (single, address 200) or 51 (double, 201).
    void command(uint32_t tag, uint8_t code, int64_t deadlineMs = 5000, uint8_t value = 0)
    {
        TuOutDesc d = {};
        d.function = tag == 51 ? 46 : 45;
        d.no = tag == 51 ? 201 : 200;
        d.tagId = tag;
        if (value) {
            d.addrOn = d.no;
            d.valOn = value;
        }
        dev()->m_tuList.push_back(
            ieccmd::BuildTu(d, 0, 5, code, obj->m_pPrg->GetNewMS64(deadlineMs)));
    }
    // The host's answers on the command tags after seq: "tag:value/cot".
    std::vector<std::string> answers(uint64_t since)
    {
        std::vector<std::string> out;
        for (const kvohost::TagWriteRecord& w : host->tagWrites())
            if (w.seq > since && (w.tagId == 50 || w.tagId == 51))
                out.push_back(std::to_string(w.tagId) + ":" + w.value.toString());
        return out;
    }
    // Steps until the machine is idle again (at most n).
    std::vector<Bytes> run(int n = 6)
    {
        std::vector<Bytes> all;
        for (int i = 0; i < n; ++i)
            for (const Bytes& f : step())
                all.push_back(f);
        return all;
    }
};

std::string Ack(uint32_t tag, bool on, bool ok)
{
    return std::to_string(tag) + ":" + Value::boolean(on).withCot(ok ? 10 : 11).toString();
}

}  // namespace

// The whole command: select with S/E set and the line's qualifier, execute
// with S/E clear, positive termination answered cot 10 with the host's code.
TEST(Iec104PuCommand, SelectExecuteTerminate)
{
    struct Case {
        const char* name;
        const char* props;
        uint32_t tag;
        uint8_t code, value;
        uint8_t sel, exe;
    } cases[] = {
        {"single, qualifier 1", "\"timeTO_TU\": 5, \"timeQU_TU\": 1", 50, 1, 0, 0x85, 0x05},
        {"double", "\"timeTO_TU\": 5", 51, 1, 0, 0x82, 0x02},
        {"valOn with bit 7", "\"timeTO_TU\": 5", 50, 1, 0x81, 0x81, 0x01},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PuLine l(c.props);
        DumpOnFailure dump(*l.host);
        ASSERT_TRUE(l.setUp);
        const uint64_t s0 = l.host->seq();
        const uint8_t type = c.tag == 51 ? 46 : 45;
        const uint32_t ioa = c.tag == 51 ? 201 : 200;
        l.command(c.tag, c.code, 5000, c.value);
        EXPECT_EQ(Mirrors(l.run(2)), (std::vector<Mirror>{{type, 6, c.sel, ioa}}));
        l.rx(Cmd(type, 7, ioa, c.sel));
        EXPECT_EQ(Mirrors(l.run(2)), (std::vector<Mirror>{{type, 6, c.exe, ioa}}));
        // confirmation and termination in one read
        l.rx2(Cmd(type, 7, ioa, c.exe), Cmd(type, 10, ioa, c.exe));
        l.run(3);
        EXPECT_EQ(l.answers(s0), (std::vector<std::string>{Ack(c.tag, true, true)}));
        EXPECT_TRUE(l.dev()->m_tuList.empty());
        EXPECT_EQ(l.dev()->m_tuStep, 0u);
    }
}

// Each way a command fails ends it with exactly one negative answer.
TEST(Iec104PuCommand, RefusedOnce)
{
    struct Case {
        const char* name;
        std::function<void(PuLine&)> act;   // after the select went out
        const char* trace;
    } cases[] = {
        {"negative confirmation", [](PuLine& l) { l.rx(Cmd(45, 0x47, 200, 0x81)); },
         "Отказ от команды ТУ со стороны КП"},
        {"refusal 45", [](PuLine& l) { l.rx(Cmd(45, 0x40 | 45, 200, 0x81)); }, "Отказ от команды ТУ со стороны КП"},
        {"refusal 44 of a double", [](PuLine& l) { l.rx(Cmd(45, 0x40 | 44, 200, 0x81)); },
         "Отказ от команды ТУ со стороны КП"},
        {"negative termination", [](PuLine& l) { l.rx(Cmd(45, 0x4A, 200, 0x01)); },
         "Отказ от команды ТУ со стороны КП"},
        {"silence", [](PuLine& l) { l.dev()->m_tuStepDeadline = 0; },
         "Отказ от команды ТУ со стороны ПУ по тайм-ауту"},
        {"foreign answers, then silence",
         [](PuLine& l) {
             l.rx(Cmd(45, 7, 201, 0x81));      // another object
             l.rx(Cmd(45, 7, 200, 0x81, 6));   // another station
             l.rx(Cmd(45, 7, 200, 0x01));      // the execute's, not the select's
             l.rx(Cmd(46, 7, 200, 0x81));      // another type
             l.run(2);
             EXPECT_EQ(l.dev()->m_tuStep, 1007u);
             l.dev()->m_tuStepDeadline = 0;
         },
         "Отказ от команды ТУ со стороны ПУ по тайм-ауту"},
        {"unknown type: the command waits on",
         [](PuLine& l) {
             l.rx(Asdu(47, 6, 5, 1, {0}));
             l.run(2);
             EXPECT_EQ(l.dev()->m_tuStep, 1007u);
             l.dev()->m_tuStepDeadline = 0;
         },
         "Отказ от команды ТУ со стороны ПУ по тайм-ауту"},
        {"restart", [](PuLine& l) { l.dev()->IniVarObrKp(); }, nullptr},
        {"link lost", [](PuLine& l) { l.dev()->CloseSocketKp(false); }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PuLine l;
        DumpOnFailure dump(*l.host);
        ASSERT_TRUE(l.setUp);
        const uint64_t s0 = l.host->seq();
        l.command(50, 1);
        l.command(50, 0);   // waits behind the first
        l.run(2);
        ASSERT_EQ(l.dev()->m_tuStep, 1007u);
        if (std::string(c.name) == "negative termination") {
            l.rx(Cmd(45, 7, 200, 0x81));
            l.run(2);
            ASSERT_EQ(l.dev()->m_tuStep, 1009u);
        }
        c.act(l);
        l.run(3);
        std::vector<std::string> a = l.answers(s0);
        ASSERT_GE(a.size(), 1u);
        EXPECT_EQ(a[0], Ack(50, true, false));
        if (c.trace) {
            EXPECT_EQ(l.traced(c.trace), 1u);
        }
        // the line goes on with the second command, or answered it too
        if (l.dev()->m_tuList.empty()) {
            EXPECT_EQ(a, (std::vector<std::string>{Ack(50, true, false), Ack(50, false, false)}));
        } else {
            EXPECT_EQ(a.size(), 1u);
            EXPECT_EQ(l.dev()->m_tuList.size(), 1u);
        }
    }
}

// bMask0400 skips the execute confirmation, bMask1000 the termination;
// a command that waited past its deadline is refused before it starts.
TEST(Iec104PuCommand, OptionsAndQueueTimeOut)
{
    {
        PuLine l;
        ASSERT_TRUE(l.setUp);
        l.block()->optMask = M104_OPT_MASK0400;
        const uint64_t s0 = l.host->seq();
        l.command(50, 1);
        l.run(2);
        l.rx(Cmd(45, 7, 200, 0x81));
        l.run(2);
        EXPECT_EQ(l.dev()->m_tuStep, 1010u);
        l.rx(Cmd(45, 10, 200, 0x01));
        l.run(2);
        EXPECT_EQ(l.answers(s0), (std::vector<std::string>{Ack(50, true, true)}));
    }
    {
        PuLine l;
        ASSERT_TRUE(l.setUp);
        l.block()->optMask = M104_OPT_MASK1000;
        const uint64_t s0 = l.host->seq();
        l.command(50, 1);
        l.run(2);
        l.rx(Cmd(45, 7, 200, 0x81));
        l.run(2);
        l.rx(Cmd(45, 7, 200, 0x01));
        l.run(2);
        EXPECT_EQ(l.answers(s0), (std::vector<std::string>{Ack(50, true, true)}));
    }
    {
        PuLine l;
        ASSERT_TRUE(l.setUp);
        const uint64_t s0 = l.host->seq();
        l.command(50, 1);
        l.command(51, 1, 100);
        l.run(2);
        // the first outlasts the second's deadline and fails; the second is
        // refused before it starts
        l.dev()->m_tuList.back()->deadline = 0;
        l.dev()->m_tuStepDeadline = 0;
        EXPECT_TRUE(Mirrors(l.run(2)).empty());
        EXPECT_EQ(l.answers(s0), (std::vector<std::string>{Ack(50, true, false), Ack(51, true, false)}));
        EXPECT_TRUE(l.dev()->m_tuList.empty());
        EXPECT_EQ(l.traced("Истек тайм-аут передачи ТУ на КП. Отрицательная квитанция"), 1u);
    }
}

// The answers to our own interrogation count only from the station asked; a
// negative confirmation ends that station's interrogation.
TEST(Iec104PuCommand, InterrogationAnswersOfTheStationAsked)
{
    PuLine l;
    ASSERT_TRUE(l.setUp);
    l.dev()->m_NciIn[1].asduAddress = 6;
    l.dev()->m_nNciIn = 2;
    l.dev()->m_giCa = 5;
    l.dev()->m_giIndex = 0;
    l.dev()->m_step = 123;
    l.block()->timeOz = 0;
    std::vector<Bytes> sent = l.step();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][6], 100);
    ASSERT_EQ(l.dev()->m_step, 124u);
    l.rx(Asdu(100, 7, 6, 0, {20}));   // another station's
    l.step();
    EXPECT_EQ(l.dev()->m_step, 124u);
    l.rx(Asdu(100, 0x47, 5, 0, {20}));   // refused: the next station is asked
    l.step();
    EXPECT_EQ(l.dev()->m_giCa, 6);
    EXPECT_EQ(l.dev()->m_step, 123u);
    l.step();
    l.rx(Asdu(100, 7, 6, 0, {20}));
    l.step();
    EXPECT_EQ(l.dev()->m_step, 125u);
    l.rx(Asdu(100, 10, 5, 0, {20}));   // not the station asked
    l.step();
    EXPECT_EQ(l.dev()->m_step, 125u);
    l.rx(Asdu(100, 10, 6, 0, {20}));
    l.step();
    EXPECT_EQ(l.dev()->m_step, 50u);
}

// A command is on the wire one step after it is queued, whatever the machine
// waits for (clock synchronisation 122, interrogation 124 and 125), and that
// wait goes on unchanged with its own deadline.
TEST(Iec104PuCommand, StartsBesideTheWaitingSteps)
{
    for (uint32_t waiting : {122u, 124u, 125u}) {
        SCOPED_TRACE(waiting);
        PuLine l;
        ASSERT_TRUE(l.setUp);
        l.block()->timeOz = 0;
        l.block()->timeSynT = 600000;
        l.dev()->m_step = waiting;
        l.dev()->m_stepDeadline = l.obj->m_pPrg->GetNewMS64(20000);
        const int64_t deadline = l.dev()->m_stepDeadline;
        l.command(50, 1);
        EXPECT_EQ(Mirrors(l.step()), (std::vector<Mirror>{{45, 6, 0x81, 200}}));
        EXPECT_EQ(l.dev()->m_step, waiting);
        EXPECT_EQ(l.dev()->m_stepDeadline, deadline);
        EXPECT_EQ(l.dev()->m_tuStep, 1007u);
    }
}
