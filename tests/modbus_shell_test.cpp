// The Modbus plug-in's entry points and settings: the runner loads it for the
// examples, KvoInit refuses a finishing line and a device without properties,
// the line and device keys (module names in any case, unknown or mistyped
// keys, out-of-range values kept), the settings file's rate period, and the
// unit table of 33 devices and of a line without devices.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <functional>
#include <string>
#include <vector>

#include "modbus_test_util.h"

using kvohost::Host;
using kvohost::LogEntry;
using namespace mbtest;

namespace {

std::string runExample(const char* name, const std::string& from, const std::string& to, int* status)
{
    TempCwd cwd;
    EXPECT_TRUE(cwd.ok());
    std::string json = readFile(std::string(KVO_SOURCE_DIR) + "/examples/" + name);
    EXPECT_EQ(replaceAll(json, from, to), 1);
    cwd.writeIni(json, "line.json");
    RunnerResult r = runRunner("line.json", 1);
    EXPECT_NE(r.status, -1);
    *status = r.status;
    return r.out;
}

// Level-2 traces of the line's Init.
std::vector<std::string> initErrors(Host& h)
{
    std::vector<std::string> out;
    for (const LogEntry& e : h.logs())
        if (!e.node && e.level == KVO_TRACE_ERROR && e.text.rfind("CMB::Init", 0) == 0)
            out.push_back(e.text);
    return out;
}

}  // namespace

// The runner loads the plug-in for the examples (a TCP master against a port
// nobody listens on, an RTU slave on a pty) and ends them on time.
TEST(MbEntry, RunnerRunsTheExamples)
{
    int status = 0;
    std::string out = runExample("modbus-tcp-master.json", "\"port\": 1502", "\"port\": " + std::to_string(freePort()),
                                 &status);
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    EXPECT_NE(out.find("CMB::Init. Выполнено"), std::string::npos) << out;
    EXPECT_NE(out.find("[CMB::CreateDriver] Создан драйвер TcpClient X"), std::string::npos) << out;
    EXPECT_NE(out.find("[CMB::CreateDriverD] Создан драйвер доп. (ip=127.0.0.1, port=1503), line=1"), std::string::npos)
        << out;
    EXPECT_NE(out.find("Инициализация канала выполнена"), std::string::npos) << out;
    EXPECT_NE(out.find("CMB::Run. Завершение работы"), std::string::npos) << out;

    Pty pty;
    ASSERT_TRUE(pty.open());
    out = runExample("modbus-rtu-slave.json", "\"/dev/ttyS1\"", "\"" + pty.name + "\"", &status);
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    EXPECT_NE(out.find("Создан драйвер Async X (port=" + pty.name + " baudRate=9600 dataBits=8 parity=0 stopBits=1)"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("CMB::Connect. Соединение установлено"), std::string::npos) << out;

    linetest::expectFamilyVersion("KvoOrvMB");
}

// KvoInit returns null for a finishing line and for a device without a
// property handle (with its trace); a line without devices is fine.
TEST(MbInit, FailuresReturnNull)
{
    linetest::expectInitRefusals(Config(), "CMB", R"({ "properties": { "addressUnit": 1 } })");
}

struct KeyCase {
    const char* name;
    std::string props;
    std::string devices;
    std::function<void(const CMB&)> check;
    std::vector<std::string> traces;   // every level-2 trace of Init
};

// Every key: taken with its type; a mistyped key, an unknown module, t0 of 0
// or less and a negative repeat keep their value with a level-2 trace;
// timeJmpD in 64-bit milliseconds; IPaddressD bounded; the block filled.
TEST(MbInit, Keys)
{
    const std::string longIp(100, '7');
    auto moduleIs = [](uint32_t m) { return [m](const CMB& o) { EXPECT_EQ(o.m_pT->module, m); }; };
    const std::vector<KeyCase> cases = {
        {"absent: defaults", "", kOneUnit,
         [](const CMB& m) {
             const _T_MB& b = *m.m_pT;
             EXPECT_EQ(m.m_redLine, 0);
             EXPECT_EQ(m.m_portD, 0);
             EXPECT_EQ(m.m_timeJmpD, 0);
             EXPECT_STREQ(m.m_IPaddressD, "");
             EXPECT_EQ(b.module, static_cast<uint32_t>(MB_RTU_MASTER));
             EXPECT_EQ(b.locID, 0u);
             EXPECT_EQ(b.bNoRed, 1);
             EXPECT_EQ(b.addressUnit, 1u);
             EXPECT_EQ(b.t1, 1000);
             EXPECT_EQ(b.t4, 1000);
             EXPECT_EQ(b.repeat, 3u);
             EXPECT_EQ(b.ignory, 0u);
             EXPECT_EQ(b.timeTO_0, 3000);
             EXPECT_EQ(b.timeTO_R, 1000);
             EXPECT_EQ(b.optMask, 0u);
             EXPECT_EQ(b.chanStateTag, 0u);
             EXPECT_EQ(b.lineNo, 1u);
             EXPECT_EQ(m.m_open_timeout, 3000u);
         },
         {}},
        {"all given",
         R"("redLine": 1, "portD": 1503, "timeJmpD": 3000000, "IPaddressD": ")" + longIp.substr(0, 79) +
             R"j(", "module": "ModbusTcp(S)", "locID": 1, "t0": 500, "t1": 200, "t4": 2000, "repeat": 5, "ignory": 2,
             "timeTO_0": 0, "timeTO_R": 0, "bMask0001": true, "bMask0002": true, "bMask0004": true)j",
         R"([ { "properties": { "addressUnit": 4 } }, { "properties": {} }, { "properties": { "addressUnit": 9 } } ])",
         [&longIp](const CMB& m) {
             const _T_MB& b = *m.m_pT;
             EXPECT_EQ(m.m_redLine, 1);
             EXPECT_EQ(b.bNoRed, 0);
             EXPECT_EQ(m.m_portD, 1503);
             EXPECT_EQ(m.m_timeJmpD, 3000000000LL);
             EXPECT_EQ(std::string(m.m_IPaddressD), longIp.substr(0, 79));
             EXPECT_EQ(b.module, static_cast<uint32_t>(MB_TCP_SLAVE));
             EXPECT_EQ(b.locID, 1u);
             EXPECT_EQ(m.m_open_timeout, 500u);
             EXPECT_EQ(b.t1, 200);
             EXPECT_EQ(b.t4, 2000);
             EXPECT_EQ(b.repeat, 5u);
             EXPECT_EQ(b.ignory, 2u);
             EXPECT_EQ(b.timeTO_0, 0);
             EXPECT_EQ(b.timeTO_R, 0);
             EXPECT_EQ(b.optMask, 7u);
             EXPECT_EQ(b.addressUnit, 9u);   // the last device that has the key
         },
         {}},
        {"module ModbusRtu", R"("module": "ModbusRtu")", kOneUnit, moduleIs(MB_RTU_MASTER), {}},
        {"module modbusascii", R"("module": "modbusascii")", kOneUnit, moduleIs(MB_ASCII_MASTER), {}},
        {"module MODBUSTCP(M)", R"j("module": "MODBUSTCP(M)")j", kOneUnit, moduleIs(MB_TCP_MASTER), {}},
        {"module modbusTcp(s)", R"j("module": "modbusTcp(s)")j", kOneUnit, moduleIs(MB_TCP_SLAVE), {}},
        {"module ModbusRTU(S)", R"j("module": "ModbusRTU(S)")j", kOneUnit, moduleIs(MB_RTU_SLAVE), {}},
        {"unknown module", R"("module": "ModbusTcp")", kOneUnit, moduleIs(MB_RTU_MASTER),
         {"CMB::Init. Неизвестный module=ModbusTcp. Используется ModbusRtu"}},
        {"module too long for its field", R"("module": "ModbusAscii)" + std::string(60, ' ') + R"(")", kOneUnit,
         moduleIs(MB_RTU_MASTER),
         {"CMB::Init. Недопустимое значение module (длиннее 31 символов). Значение не изменено"}},
        {"module of another type", R"("module": 1)", kOneUnit, moduleIs(MB_RTU_MASTER),
         {"CMB::Init. Неверный тип ключа module. Значение не изменено"}},
        {"t0 of 0", R"("t0": 0)", kOneUnit, [](const CMB& m) { EXPECT_EQ(m.m_open_timeout, 3000u); },
         {"CMB::Init. Недопустимое значение t0=0. Значение не изменено"}},
        {"negative t0", R"("t0": -5)", kOneUnit, [](const CMB& m) { EXPECT_EQ(m.m_open_timeout, 3000u); },
         {"CMB::Init. Недопустимое значение t0=-5. Значение не изменено"}},
        {"negative repeat", R"("repeat": -1)", kOneUnit, [](const CMB& m) { EXPECT_EQ(m.m_pT->repeat, 3u); },
         {"CMB::Init. Недопустимое значение repeat=-1. Значение не изменено"}},
        {"repeat 0", R"("repeat": 0)", kOneUnit, [](const CMB& m) { EXPECT_EQ(m.m_pT->repeat, 0u); }, {}},
        {"negative timeJmpD", R"("timeJmpD": -2147483648)", kOneUnit, [](const CMB& m) { EXPECT_EQ(m.m_timeJmpD, 0); },
         {"CMB::Init. Недопустимое значение timeJmpD=-2147483648. Значение не изменено"}},
        {"mistyped keys", R"("t1": 2.5, "bMask0004": 1, "redLine": true)", kOneUnit,
         [](const CMB& m) {
             EXPECT_EQ(m.m_pT->t1, 1000);
             EXPECT_EQ(m.m_pT->optMask, 0u);
             EXPECT_EQ(m.m_redLine, 0);
         },
         {"CMB::Init. Неверный тип ключа redLine. Значение не изменено",
          "CMB::Init. Неверный тип ключа t1. Значение не изменено",
          "CMB::Init. Неверный тип ключа bMask0004. Значение не изменено"}},
        {"device without addressUnit", "", R"([ { "properties": {} } ])",
         [](const CMB& m) { EXPECT_EQ(m.m_pT->addressUnit, 1u); }, {}},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        InProcLine l(c.props, c.devices);
        DumpOnFailure dump(*l.host);
        ASSERT_TRUE(l.inited);
        c.check(*l.obj);
        std::vector<std::string> got = initErrors(*l.host);
        ASSERT_EQ(got.size(), c.traces.size());
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(got[i].compare(0, c.traces[i].size(), c.traces[i]), 0) << got[i];
    }
}

// A restart reads the keys again: a value out of range keeps the one read
// before, not the default.
TEST(MbInit, RereadKeepsThePreviousValue)
{
    InProcLine l(R"j("t0": 700, "repeat": 6, "module": "ModbusTcp(M)")j", kOneUnit);
    ASSERT_TRUE(l.inited);
    setIntProp(*l.host, l.host->properties(1), "t0", 0);
    setIntProp(*l.host, l.host->properties(1), "repeat", -3);
    ASSERT_TRUE(l.obj->Init());
    EXPECT_EQ(l.obj->m_open_timeout, 700u);
    EXPECT_EQ(l.block()->repeat, 6u);
    EXPECT_EQ(l.block()->module, static_cast<uint32_t>(MB_TCP_MASTER));
}

// "KvoOrvMB.ini": the mask and the rate period; a period below 1 s keeps the
// previous one with the frame's trace.
TEST(MbInit, SettingsFile)
{
    TempCwd cwd;
    ASSERT_TRUE(cwd.ok());
    struct Case {
        const char* ini;
        int64_t period;
        uint32_t mask;
        const char* trace;
    };
    for (const Case& c : {Case{"DEBUG_MASK=100\nCIKL_WR_CNT=1\n", 1000, 0x104, nullptr},
                          Case{"CIKL_WR_CNT=0\n", 10000, 0xC004,
                               "CIKL_WR_CNT=0: нужно целое число секунд не меньше 1, период остается 10000 мс"},
                          Case{"CIKL_WR_CNT=-3\n", 10000, 0xC004,
                               "CIKL_WR_CNT=-3: нужно целое число секунд не меньше 1, период остается 10000 мс"}}) {
        SCOPED_TRACE(c.ini);
        cwd.writeIni(c.ini, "KvoOrvMB.ini");
        InProcLine l("", kOneUnit);
        DumpOnFailure dump(*l.host);
        ASSERT_TRUE(l.inited);
        EXPECT_EQ(l.prg()->m_ciklWrCnt, c.period);
        EXPECT_EQ(l.prg()->m_debugMask, c.mask);
        EXPECT_EQ(l.prg()->m_bTrPollCycle, (c.mask >> 8) & 1);
        if (c.trace) {
            LogEntry e;
            ASSERT_TRUE(l.host->waitLog(c.trace, 0, &e));
            EXPECT_EQ(e.level, KVO_TRACE_ERROR);
        }
    }
}

// 33 devices: Init passes, the first 32 make the unit table, the tags and the
// service tags, with one trace; nothing of the 33rd is bound or read.  A line
// without devices has one unit of the line's address.
TEST(MbInit, UnitTable)
{
    std::string devices = "[";
    for (int i = 0; i < 33; ++i)
        devices += std::string(i ? ", " : "") + R"({ "properties": { "addressUnit": )" + std::to_string(i + 1) +
                   R"( }, "tags": [ { "id": )" + std::to_string(100 + i) +
                   R"(, "kind": "value", "properties": { "function": 301 } }, { "id": )" + std::to_string(200 + i) +
                   R"(, "kind": "value", "properties": { "function": 3, "no": 1, "count": 1, "typeVal": 1, "bOpros": true } } ] })";
    devices += "]";
    InProcLine l("", devices);
    DumpOnFailure dump(*l.host);
    ASSERT_TRUE(l.inited);
    EXPECT_EQ(l.block()->addressUnit, 32u);   // the 33rd device is not read
    l.setUp();
    EXPECT_EQ(countLogs(*l.host, "Устройств на линии 33, обрабатываются первые 32"), 1u);
    EXPECT_EQ(l.dev()->m_nUnits, 32);
    for (int i = 0; i < 32; ++i) {
        EXPECT_EQ(l.dev()->m_unitSlot[i].unitAddress, static_cast<uint32_t>(i + 1));
        EXPECT_EQ(l.dev()->m_unitSlot[i].device, static_cast<uint32_t>(i));
        EXPECT_EQ(l.block()->kpStateTag[i], static_cast<uint32_t>(100 + i));
    }
    EXPECT_EQ(l.dev()->m_reqMap.size(), 64u);
    EXPECT_EQ(l.prg()->m_DataInList->count(232), 0u);
    uint64_t s = l.host->seq();
    l.dev()->InitStatePu();
    kvohost::Value v;
    EXPECT_TRUE(lastWrite(*l.host, 131, &v, s));
    EXPECT_FALSE(lastWrite(*l.host, 132, &v, s));

    InProcLine none(R"j("module": "ModbusTcp(S)")j", "[]");
    ASSERT_TRUE(none.inited);
    none.setUp();
    EXPECT_EQ(none.dev()->m_nUnits, 1);
    EXPECT_EQ(none.dev()->m_unitSlot[0].unitAddress, 1u);
    EXPECT_TRUE(none.dev()->m_reqMap.empty());
}
