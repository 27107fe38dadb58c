// The IEC 103 plug-in's entry points and settings: the runner loads it, KvoInit
// refuses a finishing line and a device without properties, the line and
// device keys (present, absent, mistyped, out of range), the examples on their
// transports, the alternate TCP address and a line of 33 devices.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <functional>
#include <string>
#include <vector>

#include "Host.h"
#include "iec103_test_util.h"
#include "kvoMod.h"

using kvohost::Host;
using kvohost::LogEntry;
using namespace iec103test;

namespace {

// Reads an example from the source tree's examples directory and switches its "log" key from
// "stderr" to "none", requiring exactly one occurrence. A failed read or a changed key marks the
// calling test as failed, but the text is still returned, because EXPECT, unlike ASSERT, does not
// leave a function that returns a value.
std::string example(const char* name)
{
    std::string json = readFile(std::string(KVO_SOURCE_DIR) + "/examples/" + name);
    EXPECT_FALSE(json.empty());
    EXPECT_EQ(replaceAll(json, R"("log": "stderr")", R"("log": "none")"), 1);
    return json;
}

// Builds a log predicate that matches only node entries (l.node set) whose source and text both
// equal the given strings exactly. The lambda captures by value, so it stays valid after the
// arguments are gone.
std::function<bool(const LogEntry&)> nodeLog(const std::string& source, const std::string& text)
{
    return [=](const LogEntry& l) { return l.node && l.source == source && l.text == text; };
}

}  // namespace

// The runner loads the plug-in for a line of the example and ends it on time.
TEST(Iec103Entry, RunnerLoadsThePlugin)
{
    // Runs in a temporary working directory, so the line.json written here and anything the runner
    // writes stay out of the source tree.
    TempCwd cwd;
    ASSERT_TRUE(cwd.ok());
    std::string json = readFile(std::string(KVO_SOURCE_DIR) + "/examples/iec103-tcp-client.json");
    // The example's fixed port 24103 is swapped for a free one so that parallel runs do not
    // collide. A count other than one means the example changed and stops the test.
    ASSERT_EQ(replaceAll(json, "24103", std::to_string(freePort())), 1);
    cwd.writeIni(json, "line.json");
    RunnerResult r = runRunner("line.json", 1);
    const std::string& out = r.out;
    // WIFEXITED is asserted first because WEXITSTATUS means nothing after death by a signal. Every
    // message carries the runner's captured output.
    ASSERT_TRUE(WIFEXITED(r.status)) << out;
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << out;
    EXPECT_NE(out.find("CMek103::Init. Выполнено"), std::string::npos) << out;
    EXPECT_NE(out.find("[CMek103::CreateDriver] Создан драйвер TcpClient X"), std::string::npos) << out;
    EXPECT_NE(out.find("CMek103::Run. Завершение работы"), std::string::npos) << out;
    linetest::expectFamilyVersion("KvoOrv103");
}

TEST(Iec103Init, FailuresReturnNull)
{
    // Passes the default line, the class name and a device JSON that does have properties to the
    // shared helper, which holds the refusal cases themselves.
    linetest::expectInitRefusals(Config(), "CMek103", R"({ "properties": { "asduAddress": 1 } })");
}

// One row of the key table: text spliced into the line's properties, the devices array, a check
// run on the initialised object, and the exact list of reader traces.
struct KeyCase {
    const char* name;
    std::string props;
    std::string devices;
    std::function<void(const CMek103&)> check;
    std::vector<std::string> traces;  // level-2 traces expected (none other of the reader)
};

// Every key: taken with its type, kept with a level-2 trace when mistyped or
// out of range; seconds held as 64-bit milliseconds; the settings block filled.
TEST(Iec103Init, Keys)
{
    // A 100-character address, longer than the 79 characters the reader accepts according to the
    // expected trace, so it is refused and the field stays empty.
    const std::string longIp(100, '7');
    const std::vector<KeyCase> cases = {
        {"absent: defaults", "", kOneDevice,
         [](const CMek103& m) {
             // The settings block sits behind m_pT. It is bound once so that its fields read as
             // b.x, while fields of the object itself stay m.x.
             const _T_M103& b = *m.m_pT;
             EXPECT_EQ(m.m_redLine, 0);
             EXPECT_EQ(m.m_portD, 0);
             EXPECT_EQ(m.m_timeJmpD, 0);
             EXPECT_STREQ(m.m_IPaddressD, "");
             EXPECT_EQ(b.locID, 0u);
             EXPECT_EQ(b.maxFrameSize, 253u);
             EXPECT_EQ(b.linkAddressLength, 1u);
             EXPECT_EQ(b.asduAddressLength, 1u);
             EXPECT_EQ(b.noLength, 2u);
             EXPECT_EQ(b.cotLength, 1u);
             EXPECT_EQ(b.timeSynT, 0);
             // The default for an absent timeGgi or timeGin is -1, which is distinct from the 0
             // that the "present" case sets on purpose.
             EXPECT_EQ(b.timeGgi, -1);
             EXPECT_EQ(b.timeGin, -1);
             EXPECT_EQ(b.repeat, 3u);
             EXPECT_EQ(b.timeInAdd, 0);
             EXPECT_EQ(b.timeOutAdd, 0);
             EXPECT_EQ(b.bUTC, 0);
             EXPECT_EQ(b.bWS, 0);
             EXPECT_EQ(m.bInOff, 0);
             EXPECT_EQ(b.typeQuality, 0u);
             EXPECT_EQ(b.optMask, 0u);
             EXPECT_EQ(b.t1, 1000);
             EXPECT_EQ(m.m_open_timeout, 3000u);
             EXPECT_EQ(b.bNoRed, 1);
             EXPECT_EQ(b.chanStateTag, 0u);
             // With kOneDevice, the line number and both addresses read 1.
             EXPECT_EQ(b.lineNo, 1u);
             EXPECT_EQ(b.linkAddress, 1u);
             EXPECT_EQ(b.asduAddress, 1u);
             EXPECT_EQ(m.m_operationMode, 0u);
         },
         {}},
        {"present",
         R"("redLine": 1, "portD": 2405, "timeJmpD": 7, "IPaddressD": "10.0.0.2", "locID": 1, "maxFrameSize": 200,
            "linkAddressLength": 2, "asduAddressLength": 2, "noLength": 1, "cotLength": 2, "timeSynT": 3000000,
            "timeGgi": 0, "timeGin": 30, "repeat": 0, "timeInAdd": -3600, "timeOutAdd": 7200, "bUTC": true,
            "bWS": true, "bInOff": true, "typeQuality": 2, "bMask0001": true, "t0": 500, "t1": 250,
            "driver": "tcpSERVER")",
         R"([ { "properties": { "asduAddress": 5, "linkAddress": 9 } }, { "properties": { "asduAddress": 7 } } ])",
         [](const CMek103& m) {
             const _T_M103& b = *m.m_pT;
             EXPECT_EQ(m.m_redLine, 1);
             EXPECT_EQ(m.m_portD, 2405);
             // timeJmpD, timeGin and timeSynT are read in seconds and stored in milliseconds: 7
             // becomes 7000, 30 becomes 30000 and 3000000 becomes 3000000000.
             EXPECT_EQ(m.m_timeJmpD, 7000);
             EXPECT_STREQ(m.m_IPaddressD, "10.0.0.2");
             EXPECT_EQ(b.locID, 1u);
             EXPECT_EQ(b.maxFrameSize, 200u);
             EXPECT_EQ(b.linkAddressLength, 2u);
             EXPECT_EQ(b.asduAddressLength, 2u);
             EXPECT_EQ(b.noLength, 1u);
             EXPECT_EQ(b.cotLength, 2u);
             EXPECT_EQ(b.timeSynT, 3000000000LL);  // beyond 32-bit milliseconds
             EXPECT_EQ(b.timeGgi, 0);
             EXPECT_EQ(b.timeGin, 30000);
             EXPECT_EQ(b.repeat, 0u);
             // timeInAdd and timeOutAdd are stored without scaling, so -3600 and 7200 stay as
             // given.
             EXPECT_EQ(b.timeInAdd, -3600);
             EXPECT_EQ(b.timeOutAdd, 7200);
             EXPECT_EQ(b.bUTC, 1);
             EXPECT_EQ(b.bWS, 1);
             EXPECT_EQ(m.bInOff, 1);
             EXPECT_EQ(b.typeQuality, 2u);
             // "bMask0001": true shows up as optMask 1.
             EXPECT_EQ(b.optMask, 1u);
             // t0 lands in m_open_timeout on the object, not in the block.
             EXPECT_EQ(m.m_open_timeout, 500u);
             EXPECT_EQ(b.t1, 250);
             // With redLine 1 the block's bNoRed reads 0, against 1 in the defaults case.
             EXPECT_EQ(b.bNoRed, 0);
             // the last device that has a key decides
             EXPECT_EQ(b.asduAddress, 7u);
             // Only device 0 has linkAddress, so its 9 survives, while asduAddress takes device
             // 1's value of 7.
             EXPECT_EQ(b.linkAddress, 9u);
             // "driver": "tcpSERVER" gives operation mode 1, and an absent key gives 0.
             EXPECT_EQ(m.m_operationMode, 1u);
         },
         {}},
        {"mistyped",
         R"("repeat": "5", "bUTC": 1, "t1": 2.5, "IPaddressD": 7, "timeGgi": true, "driver": 1)",
         R"([ { "properties": { "asduAddress": "3" } } ])",
         [](const CMek103& m) {
             // Each mistyped key keeps its default. The string "5" leaves repeat at 3, the integer
             // 1 leaves the boolean bUTC at 0, and 2.5 leaves t1 at 1000.
             EXPECT_EQ(m.m_pT->repeat, 3u);
             EXPECT_EQ(m.m_pT->bUTC, 0);
             EXPECT_EQ(m.m_pT->t1, 1000);
             EXPECT_STREQ(m.m_IPaddressD, "");
             EXPECT_EQ(m.m_pT->timeGgi, -1);
             // The mistyped device key is traced with the device index (N:0) and leaves
             // asduAddress at 1.
             EXPECT_EQ(m.m_pT->asduAddress, 1u);
             EXPECT_EQ(m.m_operationMode, 0u);
         },
         {"CMek103::Init. Неверный тип ключа driver. Значение не изменено",
          "CMek103::Init. Неверный тип ключа repeat. Значение не изменено",
          "CMek103::Init. Неверный тип ключа bUTC. Значение не изменено",
          "CMek103::Init. Неверный тип ключа t1. Значение не изменено",
          "CMek103::Init. Неверный тип ключа IPaddressD. Значение не изменено",
          "CMek103::Init. Неверный тип ключа timeGgi. Значение не изменено",
          "CMek103::Init. Лог.N:0. Неверный тип ключа asduAddress. Значение не изменено"}},
        {"out of range",
         R"("linkAddressLength": 3, "asduAddressLength": 0, "cotLength": 3, "t0": 0, "repeat": -1)", kOneDevice,
         [](const CMek103& m) {
             // Each refused value leaves the default in place. Read together with "limits taken",
             // this shows that linkAddressLength accepts 0 but not 3, asduAddressLength accepts 2
             // but not 0, cotLength accepts 2 but not 3, and t0 accepts 1 but not 0.
             EXPECT_EQ(m.m_pT->linkAddressLength, 1u);
             EXPECT_EQ(m.m_pT->asduAddressLength, 1u);
             EXPECT_EQ(m.m_pT->cotLength, 1u);
             EXPECT_EQ(m.m_open_timeout, 3000u);
             EXPECT_EQ(m.m_pT->repeat, 3u);
         },
         {"CMek103::Init. Недопустимое значение linkAddressLength=3. Значение не изменено",
          "CMek103::Init. Недопустимое значение asduAddressLength=0. Значение не изменено",
          "CMek103::Init. Недопустимое значение cotLength=3. Значение не изменено",
          "CMek103::Init. Недопустимое значение t0=0. Значение не изменено",
          "CMek103::Init. Недопустимое значение repeat=-1. Значение не изменено"}},
        {"limits taken", R"("linkAddressLength": 0, "asduAddressLength": 2, "cotLength": 2, "t0": 1)", kOneDevice,
         [](const CMek103& m) {
             EXPECT_EQ(m.m_pT->linkAddressLength, 0u);
             EXPECT_EQ(m.m_pT->asduAddressLength, 2u);
             EXPECT_EQ(m.m_pT->cotLength, 2u);
             EXPECT_EQ(m.m_open_timeout, 1u);
         },
         {}},
        {"negative t0", R"("t0": -5, "IPaddressD": ")" + longIp + R"(")", kOneDevice,
         [&](const CMek103& m) {
             // A negative t0 is refused just like 0, and in the same case the over-long address is
             // refused.
             EXPECT_EQ(m.m_open_timeout, 3000u);
             EXPECT_EQ(std::string(m.m_IPaddressD), "");
         },
         {"CMek103::Init. Недопустимое значение t0=-5. Значение не изменено",
          "CMek103::Init. Недопустимое значение IPaddressD (длиннее 79 символов). Значение не изменено"}},
        {"no devices", "", "[]",
         [](const CMek103& m) {
             // An empty devices array still lets Init succeed, and both addresses keep 1.
             EXPECT_EQ(m.m_pT->asduAddress, 1u);
             EXPECT_EQ(m.m_pT->linkAddress, 1u);
         },
         {}},
    };
    // Each case builds its own in-process line, so no state carries between rows. SCOPED_TRACE
    // labels any failure with the row's name.
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        InProcLine l(c.props, c.devices);
        DumpOnFailure dump(*l.host);
        ASSERT_TRUE(l.inited);
        c.check(*l.obj);
        // Counts every reader trace by its two message stems and requires each one to be at level
        // KVO_TRACE_ERROR. Because the count must equal the expected list's size, no unexpected
        // trace goes unnoticed.
        size_t readerTraces = 0;
        for (const LogEntry& e : l.host->logs())
            if (e.text.find("Неверный тип ключа") != std::string::npos ||
                e.text.find("Недопустимое значение") != std::string::npos) {
                ++readerTraces;
                EXPECT_EQ(e.level, KVO_TRACE_ERROR);
            }
        EXPECT_EQ(readerTraces, c.traces.size());
        for (const std::string& t : c.traces)
            EXPECT_TRUE(l.host->waitLog(t, 0)) << t;
    }
}

// A restart's Init keeps what a key no longer gives: the value of the first
// reading, not the default.
TEST(Iec103Init, RereadKeepsThePreviousValue)
{
    Config cfg;
    // The first reading sets cotLength 2, t0 700 and timeGgi 5, which is stored as 5000 ms.
    cfg.props = R"("cotLength": 2, "t0": 700, "timeGgi": 5)";
    InProcLine l(cfg.json());
    ASSERT_TRUE(l.inited);
    // cotLength 5 and t0 -1 are outside the ranges the Keys test refuses. The second Init must
    // therefore keep 2 and 700 rather than fall back to the defaults of 1 and 3000.
    setIntProp(*l.host, l.host->properties(1), "cotLength", 5);
    setIntProp(*l.host, l.host->properties(1), "t0", -1);
    // Init is called again on the same object, without building a new line.
    ASSERT_TRUE(l.obj->Init());
    EXPECT_EQ(l.block()->cotLength, 2u);
    EXPECT_EQ(l.obj->m_open_timeout, 700u);
    // timeGgi is not rewritten, so it still holds the 5000 from the first reading.
    EXPECT_EQ(l.block()->timeGgi, 5000);
}

// The examples create their transports with the creation traces: a TCP client
// with an alternate address, and a serial line (a pty pair).
TEST(Iec103Examples, TcpClientAndSerial)
{
    {
        std::string json = example("iec103-tcp-client.json");
        // The main and alternate ports are both replaced, each required exactly once in the
        // example.
        uint16_t p = freePort(), pd = freePort();
        ASSERT_EQ(replaceAll(json, "24103", std::to_string(p)), 1);
        ASSERT_EQ(replaceAll(json, "24104", std::to_string(pd)), 1);
        // Only the main port gets a listener, so the client's connection is accepted there.
        int lfd = listenOn(p);
        ASSERT_GE(lfd, 0);
        auto host = Host::fromText(json, hostOptions());
        DumpOnFailure dump(*host);
        // Installed before start, so that the records read below cover both driver creations.
        DriverShim::install(*host);
        ASSERT_EQ(host->start(), 1);
        const std::string port = std::to_string(p), portD = std::to_string(pd);
        EXPECT_TRUE(host->waitLog(nodeLog("CMek103::CreateDriver",
                                          "Создан драйвер TcpClient X (ip=127.0.0.1, port=" + port + "), line=1"),
                                  5000));
        EXPECT_TRUE(host->waitLog(
            nodeLog("CMek103::CreateDriverD", "Создан драйвер доп. (ip=127.0.0.1, port=" + portD + "), line=1"), 5000));
        // the console's line has no line number; it follows the node entry, so it
        // is awaited too
        EXPECT_TRUE(host->waitLog(
            [&](const LogEntry& l) {
                return !l.node && l.text == "Создан драйвер доп. (ip=127.0.0.1, port=" + portD + ")";
            },
            5000));
        int peer = acceptWithin(lfd, 5000);
        EXPECT_GE(peer, 0);
        EXPECT_TRUE(host->waitLog("CMek103::Connect. Соединение установлено", 5000));
        // Record 0 is the main driver with KVO_DRV_EXTENDED added. Record 1 is the plain TCP
        // client carrying the alternate address and port.
        ASSERT_EQ(DriverShim::count(), 2u);
        EXPECT_EQ(DriverShim::at(0).kind, KVO_DRV_TCP_CLIENT + KVO_DRV_EXTENDED);
        EXPECT_EQ(DriverShim::at(1).kind, KVO_DRV_TCP_CLIENT);
        EXPECT_EQ(recText(DriverShim::at(1).rec->u.address, KVO_DRV_ADDRESS), "127.0.0.1");
        EXPECT_EQ(DriverShim::at(1).rec->port, pd);
        EXPECT_TRUE(host->stop(5000));
        // The peer is closed only if accept succeeded. The listener is always closed.
        if (peer >= 0)
            ::close(peer);
        ::close(lfd);
    }
    {
        std::string json = example("iec103-serial.json");
        Pty pty;
        ASSERT_TRUE(pty.open());
        ASSERT_LE(pty.name.size(), 15u);
        // The example's serial device is replaced by the pty name, and exactly one occurrence is
        // required.
        ASSERT_EQ(replaceAll(json, "/dev/ttyS1", pty.name), 1);
        auto host = Host::fromText(json, hostOptions());
        DumpOnFailure dump(*host);
        ASSERT_EQ(host->start(), 1);
        // The creation trace spells out the serial settings taken from the example, with the pty
        // name in place of the port.
        EXPECT_TRUE(host->waitLog(nodeLog("CMek103::CreateDriver",
                                          "Создан драйвер Async X (port=" + pty.name +
                                              " baudRate=9600 dataBits=8 parity=2 stopBits=1), line=1"),
                                  5000));
        EXPECT_TRUE(host->waitLog("CMek103::Connect. Соединение установлено", 5000));
        EXPECT_TRUE(host->waitLog("Подключение канала. Состояние основной", 5000));
        EXPECT_TRUE(host->stop(5000));
    }
}

// Against a refusing main port the line switches to the alternate address;
// "TcpServer" and "Udp" make no second record whatever "portD" says.
TEST(Iec103Transport, AlternateAddress)
{
    // Runs the shared alternate-address check on the default line, keyed by the class name and the
    // trace that marks channel initialisation.
    linetest::expectAlternateAddress(Config(), "CMek103", "Инициализация канала ПУ выполнена");
}
