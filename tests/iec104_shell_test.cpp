// The IEC 104 plug-in's entry points, settings and transports: the runner runs
// both examples, KvoInit refuses a finishing line and a device without
// properties, every line key (present, absent, mistyped, out of range, kept at
// a restart), and the transports that "driver" names.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <functional>
#include <string>
#include <vector>

#include "Host.h"
#include "iec104_test_util.h"
#include "kvoMod.h"

using kvohost::Host;
using kvohost::LogEntry;
using namespace iec104test;

namespace {

// Runs kvohost on an example (its port replaced by a free one) for a second.
std::string runExample(const char* name, uint16_t port)
{
    // TempCwd gives a scratch working directory, where line.json is written for the runner.
    TempCwd cwd;
    EXPECT_TRUE(cwd.ok());
    std::string json = readFile(std::string(KVO_SOURCE_DIR) + "/examples/" + name);
    // The default port text must occur exactly once, or the run would not use the port given.
    EXPECT_EQ(replaceAll(json, "\"port\": 2404", "\"port\": " + std::to_string(port)), 1);
    cwd.writeIni(json, "line.json");
    RunnerResult r = runRunner("line.json", 1);
    EXPECT_TRUE(WIFEXITED(r.status)) << r.out;
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.out;
    return r.out;
}

bool hasLevel2(Host& h, const std::string& text)
{
    // Only line-level entries (node 0) at KVO_TRACE_ERROR whose text matches exactly count.
    for (const LogEntry& l : h.logs())
        if (!l.node && l.level == KVO_TRACE_ERROR && l.text == text)
            return true;
    return false;
}

}  // namespace

// Both examples run under the runner: the server listens for its one client,
// the client tries its peer; both end on time.  The version is the family's.
TEST(Iec104Entry, RunnerRunsTheExamples)
{
    // The client example connects to this listener's port.
    Listener lis;
    ASSERT_GE(lis.fd, 0);
    std::string out = runExample("iec104-tcp-client.json", lis.port);
    EXPECT_NE(out.find("CMek104::Init. Выполнено"), std::string::npos) << out;
    EXPECT_NE(out.find("[CMek104::CreateDriver] Создан драйвер TcpClient X (ip=127.0.0.1, port=" +
                       std::to_string(lis.port) + "), line=1"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("CMek104::Connect. Соединение установлено"), std::string::npos) << out;
    EXPECT_NE(out.find("Восстановление канала. Состояние основной"), std::string::npos) << out;
    EXPECT_NE(out.find("CMek104::Run. Завершение работы"), std::string::npos) << out;

    // The server example listens on a port found free here.
    const uint16_t port = freePort();
    out = runExample("iec104-tcp-server.json", port);
    EXPECT_NE(out.find("[CMek104::CreateDriver] Создан драйвер TcpServer X (ip=127.0.0.1, port=" +
                       std::to_string(port) + "), line=1"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("(client 127.0.0.1 only): listening"), std::string::npos) << out;
    EXPECT_NE(out.find("CMek104::Run. Завершение работы"), std::string::npos) << out;

    linetest::expectFamilyVersion("KvoOrv104");
}

// KvoInit of the built plug-in: null for a finishing line and for a device
// without a property handle (nothing left behind); a line without devices is
// initialised.
TEST(Iec104Init, FailuresReturnNull)
{
    linetest::expectInitRefusals(Config(), "CMek104", R"({ "properties": { "asduAddress": 1 } })");
}

// check reads the object and its line block after Init; traces holds the reader traces expected,
// and their count must equal the count of all error traces that start with "CMek104::Init. ".
struct KeyCase {
    const char* name;
    std::string props;
    std::string devices;
    std::function<void(const CMek104&, const _T_M104&)> check;
    std::vector<std::string> traces;  // level-2 traces of the reader expected
};

// Every key in its unit into the members and the line block; a mistyped or
// out-of-range key keeps the value it had, with one level-2 trace.
TEST(Iec104Init, Keys)
{
    // Prefix of the range traces, which go on with key=value.
    const std::string bad = "CMek104::Init. Недопустимое значение ";
    const std::vector<KeyCase> cases = {
        {"absent: defaults", "", kOneDevice,
         [](const CMek104& m, const _T_M104& b) {
             EXPECT_EQ(b.bPu, 0);
             EXPECT_EQ(b.bNoRed, 1);
             EXPECT_EQ(b.bClient, 1);
             EXPECT_EQ(b.locID, 0u);
             EXPECT_EQ(b.transmittingK, 12u);
             EXPECT_EQ(b.receivingW, 8u);
             EXPECT_EQ(b.maxFrameSize, 249);
             EXPECT_EQ(b.t0, 30000);
             EXPECT_EQ(b.t1, 15000);
             EXPECT_EQ(b.t2, 10000);
             EXPECT_EQ(b.t3, 20000);
             EXPECT_EQ(b.timeTO_TU, 5000);
             EXPECT_EQ(b.timeSynT, 0);
             EXPECT_EQ(b.timeOz, -1);
             EXPECT_EQ(b.timeQU_TU, 0u);
             EXPECT_EQ(b.timeInAdd, 0);
             EXPECT_EQ(b.timeOutAdd, 0);
             EXPECT_EQ(b.asduAddressLength, 2u);
             EXPECT_EQ(b.NoLength, 3u);
             EXPECT_EQ(b.cotLength, 2u);
             EXPECT_EQ(b.asduAddressIn, 1u);
             EXPECT_EQ(b.asduAddressOut, 1u);
             EXPECT_EQ(b.timeKvCikl, 0);
             EXPECT_EQ(b.timeQSend, 0);
             EXPECT_EQ(b.bNegMirror, 1);
             // bMask0001 and bMask0100 are on by default
             EXPECT_EQ(b.optMask, 0x101u);
             EXPECT_EQ(b.lineNo, 1u);
             EXPECT_EQ(m.m_open_timeout, 30000u);
             EXPECT_EQ(m.m_operationMode, 0u);
         },
         {}},
        {"present",
         R"("module": "iec104pu", "redLine": 1, "locID": 1, "transmittingK": 32767, "receivingW": 0,
            "maxFrameSize": 300, "t0": 2, "t1": 3, "t2": 4, "t3": 5, "timeTO_TU": 6, "timeSynT": 3000000,
            "timeOz": 0, "timeQU_TU": 1, "timeInAdd": -10800, "timeOutAdd": 7200, "asduAddressLength": 1,
            "NoLength": 2, "cotLength": 1, "bUTC": true, "bWS": true, "bInOff": true, "b103": true, "bTypeSQ": true,
            "bKvCikl": true, "timeKvCikl": 7, "timeQSend": 3, "typeQuality": 2, "sendAsdu105": 2,
            "bMask0001": false, "bMask0002": true, "bMask0010": true, "bMask0080": true, "bMask0100": false,
            "bMask0200": true, "bMask0400": true, "bMask0800": true, "bMask1000": true, "driver": "tcpSERVER")",
         R"([ { "properties": { "asduAddress": 5 } }, { "properties": { "asduAddress": 7 } } ])",
         [](const CMek104& m, const _T_M104& b) {
             // The module "iec104pu" sets bPu, redLine 1 clears bNoRed, and driver "tcpSERVER"
             // clears bClient and sets m_operationMode to 1.
             EXPECT_EQ(b.bPu, 1);
             EXPECT_EQ(b.bNoRed, 0);
             EXPECT_EQ(b.bClient, 0);
             EXPECT_EQ(m.m_operationMode, 1u);
             EXPECT_EQ(b.locID, 1u);
             EXPECT_EQ(b.transmittingK, 32767u);
             EXPECT_EQ(m.receivingW, 0);  // below 1: an S frame on every pass
             // 300 is stored as 249 without a trace, since this case expects none.
             EXPECT_EQ(b.maxFrameSize, 249);
             // Times given in seconds are stored in milliseconds, and t0 sets m_open_timeout too.
             EXPECT_EQ(b.t0, 2000);
             EXPECT_EQ(m.m_open_timeout, 2000u);
             EXPECT_EQ(b.t1, 3000);
             EXPECT_EQ(b.t2, 4000);
             EXPECT_EQ(b.t3, 5000);
             EXPECT_EQ(b.timeTO_TU, 6000);
             EXPECT_EQ(b.timeSynT, 3000000000LL);  // beyond 32-bit milliseconds
             EXPECT_EQ(b.timeOz, 0);
             EXPECT_EQ(b.timeQU_TU, 1u);
             EXPECT_EQ(b.timeInAdd, -10800);  // stays negative
             EXPECT_EQ(b.timeOutAdd, 7200);
             EXPECT_EQ(b.asduAddressLength, 1u);
             EXPECT_EQ(b.NoLength, 2u);
             EXPECT_EQ(b.cotLength, 1u);
             EXPECT_EQ(b.bUTC, 1);
             EXPECT_EQ(b.bWS, 1);
             EXPECT_EQ(b.bInOff, 1);
             EXPECT_EQ(b.b103, 1);
             EXPECT_EQ(b.bTypeSQ, 1);
             EXPECT_EQ(b.bKvCikl, 1);
             EXPECT_EQ(b.timeKvCikl, 7000);
             EXPECT_EQ(b.timeQSend, 3);  // taken in ms
             EXPECT_EQ(b.typeQuality, 2u);
             // sendAsdu105 2 adds 0x8, and bMask0001 and bMask0100 at false clear the default 0x1
             // and 0x100.
             EXPECT_EQ(b.optMask, 0x2u | 0x8u | 0x10u | 0x80u | 0x200u | 0x400u | 0x800u | 0x1000u);
             // the last device's common address
             EXPECT_EQ(b.asduAddressIn, 7u);
             EXPECT_EQ(b.asduAddressOut, 7u);
         },
         {}},
        {"smaller values", R"("maxFrameSize": 100, "timeOz": -1, "sendAsdu105": 1, "module": "Iec104Kp")", kOneDevice,
         [](const CMek104&, const _T_M104& b) {
             EXPECT_EQ(b.maxFrameSize, 100);
             // timeOz −1 s is stored as −1000 ms; sendAsdu105 1 adds 0x4, and module "Iec104Kp"
             // leaves bPu at 0.
             EXPECT_EQ(b.timeOz, -1000);
             EXPECT_EQ(b.optMask, 0x101u | 0x4u);
             EXPECT_EQ(b.bPu, 0);
         },
         {}},
        {"sendAsdu105 3 sets neither bit", R"("sendAsdu105": 3)", kOneDevice,
         [](const CMek104&, const _T_M104& b) { EXPECT_EQ(b.optMask, 0x101u); }, {}},
        {"mistyped", R"("t1": "3", "bUTC": 1, "transmittingK": 2.5, "module": 5, "driver": 1)",
         R"([ { "properties": { "asduAddress": "3" } } ])",
         [](const CMek104& m, const _T_M104& b) {
             // Each mistyped key keeps its default; the device's asduAddress "3" leaves the common
             // address at 0, and its trace names the device number.
             EXPECT_EQ(b.t1, 15000);
             EXPECT_EQ(b.bUTC, 0);
             EXPECT_EQ(b.transmittingK, 12u);
             EXPECT_EQ(b.bPu, 0);
             EXPECT_EQ(b.asduAddressIn, 0u);
             EXPECT_EQ(m.m_operationMode, 0u);
         },
         {"CMek104::Init. Неверный тип ключа driver. Значение не изменено",
          "CMek104::Init. Неверный тип ключа t1. Значение не изменено",
          "CMek104::Init. Неверный тип ключа bUTC. Значение не изменено",
          "CMek104::Init. Неверный тип ключа transmittingK. Значение не изменено",
          "CMek104::Init. Неверный тип ключа module. Значение не изменено",
          "CMek104::Init. Лог.N:0. Неверный тип ключа asduAddress. Значение не изменено"}},
        {"out of range",
         R"("t0": 0, "t1": -1, "t3": 0, "transmittingK": 0, "receivingW": 32768, "asduAddressLength": 3,
            "NoLength": 0, "cotLength": 3, "maxFrameSize": 26)",
         kOneDevice,
         [](const CMek104& m, const _T_M104& b) {
             // Each refused key keeps its default and writes one trace, nine in all.
             EXPECT_EQ(b.t0, 30000);
             EXPECT_EQ(m.m_open_timeout, 30000u);
             EXPECT_EQ(b.t1, 15000);
             EXPECT_EQ(b.t3, 20000);
             EXPECT_EQ(b.transmittingK, 12u);
             EXPECT_EQ(b.receivingW, 8u);
             EXPECT_EQ(b.asduAddressLength, 2u);
             EXPECT_EQ(b.NoLength, 3u);
             EXPECT_EQ(b.cotLength, 2u);
             EXPECT_EQ(b.maxFrameSize, 249);
         },
         {bad + "t0=0. Значение не изменено", bad + "t1=-1. Значение не изменено", bad + "t3=0. Значение не изменено",
          bad + "transmittingK=0. Значение не изменено", bad + "receivingW=32768. Значение не изменено",
          bad + "asduAddressLength=3. Значение не изменено", bad + "NoLength=0. Значение не изменено",
          bad + "cotLength=3. Значение не изменено", bad + "maxFrameSize=26. Значение не изменено"}},
        {"limits that pass", R"("transmittingK": 32768, "t0": 4294968, "maxFrameSize": 27)", kOneDevice,
         [](const CMek104& m, const _T_M104& b) {
             // transmittingK 32768 and t0 4294968 are refused with traces; only maxFrameSize 27 is
             // taken.
             EXPECT_EQ(b.transmittingK, 12u);
             EXPECT_EQ(m.m_open_timeout, 30000u);  // t0 is at most 255 s
             EXPECT_EQ(b.maxFrameSize, 27);         // 8 + 2 + 2 + 3 + 12
         },
         {bad + "transmittingK=32768. Значение не изменено", bad + "t0=4294968. Значение не изменено"}},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        InProcLine l(InProcLine::lineJson(c.props, c.devices));
        DumpOnFailure dump(*l.host);
        ASSERT_NE(l.obj, nullptr);
        c.check(*l.obj, *l.block());
        // Counting every reader trace also catches traces the case does not list.
        size_t readerTraces = 0;
        for (const LogEntry& e : l.host->logs())
            if (e.level == KVO_TRACE_ERROR && e.text.rfind("CMek104::Init. ", 0) == 0)
                ++readerTraces;
        EXPECT_EQ(readerTraces, c.traces.size());
        for (const std::string& t : c.traces)
            EXPECT_TRUE(hasLevel2(*l.host, t)) << t;
    }
}

// Init again (as a restart does): an absent key keeps the value of the reading
// before, not the default; a wrong type keeps it too.
TEST(Iec104Init, ReadingAgainKeepsValues)
{
    InProcLine l(InProcLine::lineJson(R"("t3": 7, "t1": 3, "timeOz": 60)"));
    DumpOnFailure dump(*l.host);
    ASSERT_NE(l.obj, nullptr);
    // HideProps makes t3 and timeOz look absent to the second Init.
    HideProps::install(*l.host);
    HideProps::hide("t3");
    HideProps::hide("timeOz");
    kvoPropValue text{};
    text.type = KVO_PROP_TEXT;
    text.value.text.ptr = "4";
    text.value.text.len = 1;
    // t1 becomes the text "4", a wrong type, so the second Init keeps 3000 from the first reading.
    l.host->services()->PropSet(l.host->properties(1), "t1", &text);
    ASSERT_TRUE(l.obj->Init());
    // None of the three falls back to its default (20000, 15000 and −1000 ms).
    EXPECT_EQ(l.block()->t3, 7000);
    EXPECT_EQ(l.block()->t1, 3000);
    EXPECT_EQ(l.block()->timeOz, 60000);
}

// "driver" decides the transport: TCP client and server (any letter case, the
// client's address defaults to the loopback address, the server's record keeps
// what the host put there without "IPaddress"); any other value gives no
// transport and the trace.
TEST(Iec104Driver, CreateDriver)
{
    struct Case {
        const char* name;
        std::string props;
        int kind;              // -1: none
        const char* address;   // nullptr: not checked
        uint32_t port;
    };
    const std::vector<Case> cases = {
        {"client, lower case", R"("driver": "tcpclient")", KVO_DRV_TCP_CLIENT + KVO_DRV_EXTENDED, "127.0.0.1", 0},
        {"client, address and port", R"("driver": "TcpClient", "IPaddress": "10.1.2.3", "port": 2404)",
         KVO_DRV_TCP_CLIENT + KVO_DRV_EXTENDED, "10.1.2.3", 2404},
        {"server, empty address", R"("driver": "TcpServer", "IPaddress": "", "port": 2405)",
         KVO_DRV_TCP_SERVER + KVO_DRV_EXTENDED, "", 2405},
        {"server, a client named", R"("driver": "TCPSERVER", "IPaddress": "127.0.0.1")",
         KVO_DRV_TCP_SERVER + KVO_DRV_EXTENDED, "127.0.0.1", 0},
        {"udp", R"("driver": "Udp", "port": 2404)", -1, nullptr, 0},
        {"serial", R"("driver": "Async", "portNumber": "/dev/null", "portCfg": 5000)", -1, nullptr, 0},
        {"loopback", R"("driver": "LoopBack")", -1, nullptr, 0},
        {"absent", "", -1, nullptr, 0},
        {"not a text", R"("driver": 3)", -1, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InProcLine l(InProcLine::lineJson(c.props));
        DumpOnFailure dump(*l.host);
        ASSERT_NE(l.obj, nullptr);
        // DriverShim counts the drivers created through the host and records the kind of each.
        DriverShim::install(*l.host);
        kvoDriver* d = l.obj->CreateDriver(true);
        // Udp, serial and loopback names, a missing key and a value that is not text all give
        // null, no host driver and the trace.
        if (c.kind < 0) {
            EXPECT_EQ(d, nullptr);
            EXPECT_EQ(DriverShim::count(), 0u);
            EXPECT_TRUE(hasLevel2(*l.host, "CMek104::CreateDriver. Стандартный драйвер не указан"));
            continue;
        }
        ASSERT_NE(d, nullptr);
        ASSERT_EQ(DriverShim::count(), 1u);
        EXPECT_EQ(DriverShim::at(0).kind, c.kind);
        EXPECT_EQ(recText(d->u.address, KVO_DRV_ADDRESS), c.address);
        EXPECT_EQ(d->port, c.port);
    }
}

// A record the host refuses ends the run with the text; nothing is left.
TEST(Iec104Driver, RefusedRecordEndsTheRun)
{
    Config c;
    c.props = R"("driver": "TcpClient", "port": 1)";
    auto host = Host::fromText(c.json(), hostOptions());
    DumpOnFailure dump(*host);
    // Installed with the TCP client kind, the shim makes the host refuse that record, so
    // CreateDriver fails during the run.
    DriverShim::install(*host, KVO_DRV_TCP_CLIENT + KVO_DRV_EXTENDED);
    // start returns 1, and the line then has to end on its own within 5 s.
    ASSERT_EQ(host->start(), 1);
    EXPECT_TRUE(host->waitLineEnded(1, 5000));
    LogEntry e;
    EXPECT_TRUE(host->waitLog("CMek104::CreateDriver. Драйвер (TcpClient) не создан", 0, &e));
    EXPECT_EQ(e.level, KVO_TRACE_ERROR);
    // After the refusal no reading of tag data starts.
    EXPECT_FALSE(host->waitLog("Выполняю чтение данных тег...", 0));
    EXPECT_TRUE(host->stop(5000));
    // A live count of 0 shows that nothing the run created is left.
    EXPECT_EQ(host->counters().live(), 0u);
}
