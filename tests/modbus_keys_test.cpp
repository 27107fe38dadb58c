// The Modbus plug-in's key tables over its examples: every key refused at each
// value it cannot use with its trace and the previous value kept, the line
// still running; unit addresses outside the framing's range refused with their
// device; an answer time-out of 0 no longer spins a master that reads
// nothing; a module that names no role told; unknown keys told once; the
// README's tables from the same tables.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "key_table_util.h"
#include "modbus_peer.h"
#include "modbus_test_util.h"
#include "role_key_util.h"

using kvohost::Host;
using namespace mbtest;

namespace {

keytest::LineTables<CMB> Tables()
{
    keytest::LineTables<CMB> t;
    t.line = [](CMB* m) { return m->LineKeys(); };
    t.device = [](CMB* m) {
        // the table's members: the line's unit and the bBst of a device
        static uint8_t bBst = 0;
        return CMB::DeviceKeys(&m->addressUnit, &bBst, m->module);
    };
    t.source = "CMB::Init";
    return t;
}

}  // namespace

TEST(MbKeys, RefusedOverEveryExample)
{
    TempCwd cwd;
    for (const char* name : {"modbus-rtu-slave", "modbus-rtu", "modbus-tcp-master", "modbus-tcp"})
        keytest::RefusedOverExample<CMB>(name, "KvoOrvMB", Tables(), hostOptions(), [](Host& h, uint32_t n, CMB*) {
            using keytest::FirstTag;
            if (kvoTag* t = FirstTag(h.line(n), 0))
                keytest::CheckTagTable<InputTagKeysMB>(h, t, [] { return std::make_unique<InputTagKeysMB>(); });
            for (int kind : {1, 3})
                if (kvoTag* t = FirstTag(h.line(n), kind))
                    keytest::CheckTagTable<OutputTagKeysMB>(h, t,
                                                            [] { return std::make_unique<OutputTagKeysMB>(); });
        });
}

// A serial master's devices: without addressUnit, unit 0 (the broadcast
// address), 248 and 257 (cut to 8 bits it was unit 1) are refused at set-up
// with a level-2 trace naming the device and skipped; only the usable unit is
// ever polled on the wire.
TEST(MbKeys, SerialUnitAddressesRefused)
{
    TempCwd cwd;
    cwd.writeIni("DEBUG_MASK=0\n", "KvoOrvMB.ini");
    Pty pty;
    ASSERT_TRUE(pty.open());
    auto dev = [](const std::string& props, int tagId) {
        return R"({ "properties": { )" + props + R"( }, "tags": [ )" +
               tagJson(tagId, "value", R"("function": 3, "no": 0, "count": 1, "typeVal": 2, "bOpros": true)") +
               " ] }";
    };
    Config c;
    c.props = R"("module": "ModbusRtu", "driver": "Async", "portNumber": ")" + pty.name +
              R"(", "baudRate": 115200, "t0": 200, "t1": 50, "t4": 50)";
    c.devices = "[ " + dev(R"("bBst": true)", 10) + ", " + dev(R"("addressUnit": 0)", 11) + ", " +
                dev(R"("addressUnit": 248)", 12) + ", " + dev(R"("addressUnit": 257)", 13) + ", " +
                dev(R"("addressUnit": 5)", 14) + " ]";
    auto host = Host::fromText(c.json(), hostOptions());
    DumpOnFailure dump(*host);
    ASSERT_TRUE(host->startLine(1));
    for (const char* t : {"CMB::Init. Лог.N:1. Недопустимое значение addressUnit=0. Значение не изменено",
                          "CMB::Init. Лог.N:2. Недопустимое значение addressUnit=248. Значение не изменено",
                          "CMB::Init. Лог.N:3. Недопустимое значение addressUnit=257. Значение не изменено"})
        EXPECT_TRUE(host->waitLog(t, 10000)) << t;
    for (int d = 0; d < 4; ++d) {
        const std::string t = "ReadOpisMagIn. Устройство Лог.N:" + std::to_string(d) +
                              ": нет допустимого addressUnit (1..247). Устройство не обрабатывается";
        EXPECT_TRUE(host->waitLog(t, 10000)) << t;
    }
    // what the master writes: requests of 8 octets, each for unit 5
    std::vector<uint8_t> wire;
    for (int i = 0; i < 400 && wire.size() < 8 * 6; ++i) {
        pollfd p = {pty.master, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) {
            uint8_t b[256];
            const ssize_t n = read(pty.master, b, sizeof b);
            if (n > 0)
                wire.insert(wire.end(), b, b + n);
        }
    }
    ASSERT_GE(wire.size(), 8u * 6);
    for (size_t at = 0; at + 8 <= wire.size(); at += 8)
        EXPECT_EQ(wire[at], 5) << "request " << at / 8;
    EXPECT_TRUE(host->stop(5000));
}

// Over TCP the unit octet is any value: 0 and 255 are taken, 256 and a
// missing one are refused with their device, whose polled tag and command
// tag get no request (kept at 0 they would ask unit 0).
TEST(MbKeys, TcpUnitAddresses)
{
    auto dev = [](const std::string& props, int n) {
        return R"({ "properties": { )" + props + R"( }, "tags": [ )" +
               tagJson(10 + n, "value", "\"function\": 3, \"no\": " + std::to_string(n) +
                                            ", \"count\": 1, \"typeVal\": 2, \"bOpros\": true") +
               ", " + tagJson(20 + n, "cmdPass", "\"function\": 6, \"no\": " + std::to_string(n)) + " ] }";
    };
    InProcLine l(R"x("module": "ModbusTcp(M)", "driver": "TcpClient", "port": 1)x",
                 "[ " + dev(R"("addressUnit": 0)", 0) + ", " + dev(R"("addressUnit": 255)", 1) + ", " +
                     dev(R"("addressUnit": 256)", 2) + ", " + dev("", 3) + " ]");
    ASSERT_TRUE(l.inited);
    l.obj->m_pPrg->InitChanal();
    l.obj->m_pDev->InitPu();
    EXPECT_EQ(keytest::Count(*l.host, "CMB::Init. Лог.N:2. Недопустимое значение addressUnit=256. Значение не изменено",
                    KVO_TRACE_ERROR),
              1u);
    EXPECT_EQ(keytest::Count(*l.host,
                    "ReadOpisMagIn. Устройство Лог.N:3: нет допустимого addressUnit (0..255). Устройство не обрабатывается",
                    KVO_TRACE_ERROR),
              1u);
    EXPECT_EQ(keytest::Count(*l.host,
                    "ReadOpisMagIn. Устройство Лог.N:0: нет допустимого addressUnit (0..255). Устройство не обрабатывается",
                    KVO_TRACE_ERROR),
              0u);
    EXPECT_EQ(l.obj->m_pDev->m_unitSlot[0].unitAddress, 0u);
    EXPECT_EQ(l.obj->m_pDev->m_unitSlot[1].unitAddress, 255u);
    EXPECT_EQ(l.obj->m_pT->addressUnit, 255u);
    // requests and commands only for the usable devices, each with its unit
    std::vector<std::pair<uint32_t, uint32_t>> requests, commands;
    for (const auto& e : l.obj->m_pDev->m_reqMap)
        requests.emplace_back(e.second->device, e.second->addressUnit);
    for (const auto& e : *l.obj->m_pPrg->m_TuOutList)
        commands.emplace_back(e.second->device, e.second->addressUnit);
    const std::vector<std::pair<uint32_t, uint32_t>> usable = {{0u, 0u}, {1u, 255u}};
    EXPECT_EQ(requests, usable);
    EXPECT_EQ(commands, usable);
}

// A slave whose only device has no usable unit (256 over TCP, 0 or none over
// RTU) serves no unit: traced at set-up, its default unit 1 (nobody's) kept
// but not answered; a TCP client asking unit 1 gets exception 2 instead of
// the register, and one asking a function the slave does not know gets
// exception 1 with unit 1, while the line runs.  With a usable unit (the control) the
// same request is answered.
TEST(MbKeys, SlaveWithoutUsableUnitServesNone)
{
    const std::string none = "CMB::Init. Нет устройства с допустимым addressUnit. Запросы не обслуживаются";
    const struct {
        const char* module;
        const char* unit;     // the device's keys
        const char* refusal;  // its trace, or empty
        bool servesNone;
    } rows[] = {
        {"ModbusTcp(S)", R"("addressUnit": 256)",
         "CMB::Init. Лог.N:0. Недопустимое значение addressUnit=256. Значение не изменено", true},
        {"ModbusRtu(S)", R"("addressUnit": 0)",
         "CMB::Init. Лог.N:0. Недопустимое значение addressUnit=0. Значение не изменено", true},
        {"ModbusRtu(S)", "", "", true},
        {"ModbusRtu(S)", R"("addressUnit": 5)", "", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.module) + " " + r.unit);
        InProcLine l(std::string(R"("module": ")") + r.module + "\"",
                     std::string(R"([ { "properties": { )") + r.unit + " } } ]");
        ASSERT_TRUE(l.inited);
        if (r.refusal[0]) {
            EXPECT_EQ(keytest::Count(*l.host, r.refusal, KVO_TRACE_ERROR), 1u);
        }
        EXPECT_EQ(keytest::Count(*l.host, none, KVO_TRACE_ERROR), r.servesNone ? 1u : 0u);
        EXPECT_EQ(l.block()->bNoUnit, r.servesNone ? 1 : 0);
        EXPECT_EQ(l.block()->addressUnit, r.servesNone ? 1u : 5u);
    }

    // over TCP, end to end
    for (const char* unit : {"256", "1"}) {
        SCOPED_TRACE(unit);
        TempCwd cwd;
        const uint16_t port = freePort();
        Config c;
        c.props = R"x("module": "ModbusTcp(S)", "driver": "TcpServer", "IPaddress": "127.0.0.1", "port": )x" +
                  std::to_string(port) + R"(, "t0": 300, "t1": 200, "timeTO_R": 0)";
        c.devices = std::string(R"([ { "properties": { "addressUnit": )") + unit + R"(, "bBst": true }, "tags": [ )" +
                    R"({ "id": 501, "kind": "pass", "value": 5,
                         "properties": { "function": 3, "no": 0, "typeVal": 1 } } ] } ])";
        auto host = Host::fromText(c.json(), hostOptions());
        DumpOnFailure dump(*host);
        ASSERT_TRUE(host->startLine(1));
        const bool servesNone = std::string(unit) == "256";
        if (servesNone) {
            EXPECT_TRUE(host->waitLog(none, 10000));
        }
        const mbpeer::Bytes ask = mbpeer::mbap(1, 1, {0x03, 0, 0, 0, 1});
        const mbpeer::Bytes want = servesNone ? mbpeer::mbap(1, 1, {0x83, 2}) : mbpeer::mbap(1, 1, {0x03, 2, 0, 5});
        mbpeer::RawClient client;
        ASSERT_TRUE(client.connectServed(port, ask, want.size(), 30000));
        ASSERT_TRUE(client.send(ask));
        EXPECT_EQ(client.recv(want.size(), 10000), want);
        // a function the slave does not know gets exception 1 before any unit
        // check, with the slave's own unit (the default 1 when it serves none)
        for (uint8_t function : {0x07, 0x2B}) {
            SCOPED_TRACE(int(function));
            ASSERT_TRUE(client.send(mbpeer::mbap(2, 9, {function, 0x0E, 1, 0})));
            const mbpeer::Bytes refused = mbpeer::mbap(2, 1, {uint8_t(function | 0x80), 1});
            EXPECT_EQ(client.recv(refused.size(), 10000), refused);
        }
        EXPECT_TRUE(host->lineRunning(1));
        EXPECT_TRUE(host->stop(10000));
    }
}

// A master with an answer time-out of 0 (once a line thread at a whole core
// that never read a value): refused, the default holds, values move.
TEST(MbKeys, MasterAnswerTimeOutZero)
{
    TempCwd cwd;
    cwd.writeIni("DEBUG_MASK=0\n", "KvoOrvMB.ini");
    std::string json = keytest::Example("modbus-tcp");
    const std::string port = std::to_string(freePort());
    EXPECT_EQ(replaceAll(json, "\"port\": 1502", "\"port\": " + port), 2);
    auto host = Host::fromText(json, hostOptions());
    DumpOnFailure dump(*host);
    keytest::SetProp(*host, host->line(2)->propHandle, "t1", keytest::IntValue(0));
    ASSERT_EQ(host->start(), 2);
    EXPECT_TRUE(host->waitLog("CMB::Init. Недопустимое значение t1=0. Значение не изменено", 10000));
    for (int v : {7, -3, 1234, 0, 42}) {
        const uint64_t s = host->seq();
        ASSERT_EQ(host->routeValue(2020, kvohost::Value::integer(v)), 1);
        EXPECT_TRUE(host->waitTagWrite(2, 2130, [v](const kvohost::Value& x) { return x.number() == v; }, 30000,
                                       nullptr, s))
            << v;
    }
    EXPECT_TRUE(host->stop(5000));
}

// A module that names no role and framing (a blank after the name, a
// misplaced hyphen) gives an RTU master, and says so once at level 2 with the
// value; the five names, in any case, are taken without a word.
TEST(MbKeys, UnknownModuleTold)
{
    TempCwd cwd;
    const keytest::RoleRow rows[] = {
        {"ModbusTcp(M) ", "CMB::Init. Неизвестный module=ModbusTcp(M) . Используется ModbusRtu", MB_RTU_MASTER},
        {"Modbus-Tcp(S)", "CMB::Init. Неизвестный module=Modbus-Tcp(S). Используется ModbusRtu", MB_RTU_MASTER},
        {"modbustcp(s)", "", MB_TCP_SLAVE},
        {"ModbusAscii", "", MB_ASCII_MASTER},
    };
    for (const keytest::RoleRow& r : rows) {
        SCOPED_TRACE("module=" + r.value);
        const std::string config =
            InProcLine::lineJson(R"("module": ")" + r.value + "\"", R"([ { "properties": { "addressUnit": 1 } } ])");
        {
            InProcLine l(config);
            ASSERT_TRUE(l.inited);
            EXPECT_EQ(static_cast<int>(l.block()->module), r.role);
            EXPECT_EQ(keytest::Count(*l.host, r.trace, KVO_TRACE_ERROR), r.trace.empty() ? 0u : 1u);
        }
        keytest::RunsWithRoleTrace(config, 1, r, "Неизвестный module", hostOptions());
    }
}

TEST(MbKeys, UnknownKeysToldOnce)
{
    InProcLine l(R"x("module": "ModbusTcp(M)", "t44": 5, "_comment": "x")x",
                 R"([ { "properties": { "addressUnit": 1, "adressUnit": 2 }, "tags": [
                      { "id": 10, "properties": { "no": 1, "function": 3, "typval": 1 } },
                      { "id": 11, "properties": { "no": 2, "function": 3, "typval": 1 } } ] } ])");
    ASSERT_TRUE(l.inited);
    for (int reading = 0; reading < 2; ++reading) {
        l.obj->m_pDev->Reset();
        ASSERT_TRUE(l.obj->Init());
        l.obj->m_pPrg->InitChanal();
        l.obj->m_pDev->InitPu();
    }
    EXPECT_EQ(keytest::Count(*l.host, "CMB::Init. Неизвестный ключ t44", KVO_TRACE_WARNING), 1u);
    EXPECT_EQ(keytest::Count(*l.host, "CMB::Init. Лог.N:0. Неизвестный ключ adressUnit", KVO_TRACE_WARNING), 1u);
    EXPECT_EQ(keytest::Count(*l.host, "Тег:10. Неизвестный ключ typval", KVO_TRACE_WARNING), 1u);
    EXPECT_EQ(keytest::Count(*l.host, "Тег:11. Неизвестный ключ typval", KVO_TRACE_WARNING), 0u);
}

// A device's bBst given as a text ("true") is traced, not taken as false in
// silence.
TEST(MbKeys, TextFlagTraced)
{
    InProcLine l(R"x("module": "ModbusTcp(M)")x", R"([ { "properties": { "addressUnit": 1, "bBst": "true" } } ])");
    ASSERT_TRUE(l.inited);
    EXPECT_EQ(keytest::Count(*l.host, "CMB::Init. Лог.N:0. Неверный тип ключа bBst. Значение не изменено", KVO_TRACE_ERROR),
              1u);
}

// Times that hold or drop values are bounded: a master's cycle waits t1 for
// each unanswered request, t0 keeps a line closed, and every command within
// timeTO_R is answered done and dropped.
TEST(MbKeys, TimesThatHoldValuesBounded)
{
    TempCwd cwd;
    keytest::CheckKeyRows<CMB>(keytest::Example("modbus-tcp"), 2, Tables(), hostOptions(),
                               {{"t0", 255001, false},
                                {"t1", 255001, false},
                                {"t1", 255000, true},
                                {"timeTO_R", 60001, false},
                                {"timeTO_R", INT32_MAX, false},
                                {"timeTO_R", 60000, true}});
}

TEST(MbKeys, ReadmeTables)
{
    TempCwd cwd;
    auto host = Host::fromText(InProcLine::lineJson("", kOneUnit), hostOptions());
    CMB m(host->line(1), host->services());
    uint8_t bBst = 0;
    InputTagKeysMB in;
    OutputTagKeysMB out;
    const std::string want =
        keytest::MarkdownTable("Line:", m.LineKeys()) + "\n" +
        keytest::MarkdownTable("Device:", CMB::DeviceKeys(&m.addressUnit, &bBst, m.module)) + "\n" +
        keytest::MarkdownTable("Input tag (`value`):", keytest::Rows(in)) + "\n" +
        keytest::MarkdownTable("Output tag (`pass`) and command tag (`cmdPass`):", keytest::Rows(out));
    EXPECT_EQ(keytest::ReadmeSection(std::string(KVO_SOURCE_DIR) + "/README.md", "KvoOrvMB", want), want);
}

// The transport keys through their table over the examples: each refused
// value traced once naming the key, the default kept.
TEST(MbKeys, TransportKeysRefusedOverEveryExample)
{
    TempCwd cwd;
    for (const char* name : {"modbus-rtu-slave", "modbus-rtu", "modbus-tcp-master", "modbus-tcp"})
        keytest::TransportRefusedOverExample<CMB>(name, "KvoOrvMB", "CMB::Init", hostOptions());
}

// A master whose alternate address is cut no more and whose ports are out of
// range traces each once and runs.
TEST(MbKeys, RefusedTextAndTransportKeysLineRuns)
{
    TempCwd cwd;
    using keytest::IntValue;
    using keytest::TextValue;
    const std::string kept = ". Значение не изменено";
    static const std::string longIp(200, '2');
    const std::vector<keytest::KeyRow> rows = {
        {"IPaddressD", TextValue(longIp.data(), longIp.size()),
         "Недопустимое значение IPaddressD (длиннее 79 символов)" + kept},
        {"IPaddress", TextValue(longIp.data(), 80), "Недопустимое значение IPaddress (длиннее 79 символов)" + kept},
        {"port", IntValue(-1), "Недопустимое значение port=-1" + kept},
        {"portCfg", IntValue(65536), "Недопустимое значение portCfg=65536" + kept},
    };
    keytest::RunsWithRows(keytest::Example("modbus-tcp-master"), 1, rows, "CMB::Init", hostOptions());
}
