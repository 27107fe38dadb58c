// The IEC 101 plug-in's entry points and line settings, through the built
// plug-in: version, KvoInit failures, the settings block made from line and
// device properties, and the example configurations of every transport kind.
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Mek101.h"
#include "Host.h"
#include "iec101_console_util.h"
#include "iec101_test_util.h"
#include "kvoMod.h"

using kvohost::Host;
using kvohost::LogEntry;
using kvohost::Value;
using namespace iec101test;

namespace {

// Path of the built plug-in library under the build's library directory; every Plugin loads this
// one file.
const std::string kPlugin = std::string(KVO_LIB_DIR) + "/libKvoOrv101.so.1";

// One line of the IEC 101 plug-in with the given line properties and devices.
std::string lineConfig(const std::string& props, const std::string& devices = R"([ { "properties": {} } ])",
                       int nodeTrace = 4, bool mainServer = true)
{
    // Builds a one-line, one-group host configuration. props is pasted inside the line's
    // properties braces, so callers pass bare members such as "t0": 700, and an empty string
    // leaves the object empty. The line's own trace level is fixed at 4 and the node log goes
    // nowhere. nodeTrace and mainServer let RecordFields lower the node level to 3 and make the
    // node a reserve server.
    return R"({ "node": { "mainServer": )" + std::string(mainServer ? "true" : "false") +
           R"(, "traceLevel": )" + std::to_string(nodeTrace) +
           R"(, "log": "none" },
  "groups": [ { "lines": [ { "number": 1, "plugin": "KvoOrv101", "traceLevel": 4,
    "properties": { )" +
           props + R"( }, "devices": )" + devices + R"( } ] } ] })";
}

// Holds one dlopen handle and the three entry points found in it. If the library does not load, or
// a symbol is not found, the matching pointer stays null and ok() is false.
struct Plugin {
    void* handle = nullptr;
    KvoInitFn init = nullptr;
    KvoRunFn run = nullptr;
    KvoVersionFn version = nullptr;
    Plugin()
    {
        // RTLD_NOW resolves every symbol at load time, so a missing dependency fails here rather
        // than at the first call. RTLD_LOCAL keeps the plug-in's symbols out of the global
        // namespace.
        handle = dlopen(kPlugin.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            return;
        init = reinterpret_cast<KvoInitFn>(dlsym(handle, "KvoInit"));
        run = reinterpret_cast<KvoRunFn>(dlsym(handle, "KvoRun"));
        version = reinterpret_cast<KvoVersionFn>(dlsym(handle, "KvoVersion"));
    }
    // Closes the handle only if dlopen succeeded.
    ~Plugin()
    {
        if (handle)
            dlclose(handle);
    }
    // All three entry points are needed, and tests assert this before calling any of them,
    // printing dlerror() on failure.
    bool ok() const { return init && run && version; }
};

TEST(Iec101Entry, Version)
{
    Plugin p;
    ASSERT_TRUE(p.ok()) << dlerror();
    // Every output pointer is null; the call must tolerate this, and the test only checks that it
    // returns.
    p.version(nullptr, nullptr, nullptr, nullptr, nullptr);
    int64_t build = 0;
    // Asks for the build number alone, leaving the other outputs null.
    p.version(nullptr, nullptr, nullptr, &build, nullptr);
    EXPECT_EQ(build, 186);
    // c starts at -1, so expecting 0 proves the call wrote it rather than leaving it unchanged.
    int64_t a = 0, b = 0, c = -1;
    const char* text = nullptr;
    p.version(&a, &b, &c, nullptr, &text);
    EXPECT_EQ(a, 2);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(c, 0);
    ASSERT_NE(text, nullptr);
    // The version text must be non-empty, not just non-null.
    EXPECT_GT(strlen(text), 0u);
}

// What the tests read of a protocol object made by the plug-in.  The class's
// type information lives in the plug-in only, so the object is read without
// the sanitizer's dynamic-type check.
struct Mek101View {
    // A copy of the settings block taken by value, so the view stays valid after the object is
    // ended.
    _T_M101 block;
    uint32_t m_open_timeout;
    uint32_t m_operationMode;
    // Same size as the object's field, so memcpy copies it whole, terminator included.
    char m_IPaddressD[80];
};

// Casts the opaque pointer returned by KvoInit to CMek101 and copies out only the fields that the
// settings tests check.
__attribute__((no_sanitize("vptr"))) Mek101View viewOf(const void* obj)
{
    const CMek101* m = static_cast<const CMek101*>(obj);
    Mek101View v;
    v.block = *m->m_tM101;
    v.m_open_timeout = m->m_open_timeout;
    v.m_operationMode = m->m_operationMode;
    // Copies the fixed 80 bytes. The later std::string comparison relies on a terminator inside
    // them.
    memcpy(v.m_IPaddressD, m->m_IPaddressD, sizeof v.m_IPaddressD);
    return v;
}

// KvoInit on a host line without the host running it; the object is inspected,
// then ended through KvoRun with the finish flag set.
struct InitRun {
    // Declared before plugin, so it is built first; its line and services are what KvoInit
    // receives.
    std::unique_ptr<Host> host;
    Plugin plugin;
    void* obj = nullptr;

    // KvoInit runs only when all entry points were found; otherwise obj stays null, and the tests
    // assert both.
    explicit InitRun(const std::string& config)
    {
        host = Host::fromText(config, hostOptions());
        if (plugin.ok())
            obj = plugin.init(host->line(1), host->services());
    }
    // Ends the object only if Init returned one. The finish flag is set before KvoRun so that the
    // run call finishes the object instead of serving the line.
    ~InitRun()
    {
        if (obj) {
            host->setLineFlag(1, KVO_LINE_FINISH, true);
            plugin.run(obj);
        }
    }
};

// Three separate hosts, one per failure path, each scoped so its dump-on-failure and teardown
// happen before the next.
TEST(Iec101Init, FailuresReturnNull)
{
    {
        auto host = Host::fromText(lineConfig(R"("module": "Iec101Kp")"), hostOptions());
        DumpOnFailure dump_host(*host);
        // The finish flag is set before Init, so Init must refuse, log its reason, and leave the
        // line's INIT flag clear.
        host->setLineFlag(1, KVO_LINE_FINISH, true);
        EXPECT_FALSE(host->initLine(1));
        EXPECT_TRUE(host->waitLog("CMek101::Init. Флаг необходимости завершения потока обработки линии", 0));
        EXPECT_EQ(kvoLineFlags(host->line(1)) & KVO_LINE_INIT, 0u);
    }
    {
        auto host = Host::fromText(
            lineConfig(R"("module": "Iec101Kp")", R"([ { "properties": {} }, { "properties": {} } ])"),
            hostOptions());
        DumpOnFailure dump_host(*host);
        // Unbinds the second of two devices by zeroing its property handle. Init then fails with
        // the no-bound-devices text even though the first device is still bound.
        host->line(1)->devices[1]->propHandle = 0;
        EXPECT_FALSE(host->initLine(1));
        EXPECT_TRUE(host->waitLog("CMek101::Init. Ошибка. В направлении нет привязанных устройств", 0));
        EXPECT_EQ(kvoLineFlags(host->line(1)) & KVO_LINE_INIT, 0u);
        // No counted object is left alive after the failed Init.
        EXPECT_EQ(host->counters().live(), 0u);
    }
    {
        auto host = Host::fromText(lineConfig(R"("module": "Iec101Kp")", "[]"), hostOptions());
        DumpOnFailure dump_host(*host);
        EXPECT_TRUE(host->initLine(1));  // a line without devices passes
        EXPECT_NE(kvoLineFlags(host->line(1)) & KVO_LINE_INIT, 0u);
        EXPECT_TRUE(host->waitLog("CMek101::Init. Выполнено", 0));
    }
}

// rejected names the one out-of-range text that must be logged. When it is null, no rejection text
// of any kind may appear.
struct SettingsCase {
    const char* name;
    std::string props;
    std::string devices;
    std::function<void(const Mek101View&)> check;
    const char* rejected;  // text of the out-of-range trace, or nullptr
};

// Each case builds a fresh line, runs KvoInit, and reads the settings block through viewOf. An
// out-of-range value keeps its default and is traced; a value of the wrong JSON type keeps its
// default silently.
TEST(Iec101Init, SettingsBlock)
{
    const std::string dev = R"([ { "properties": {} } ])";
    const std::string longIp(100, '7');
    std::vector<SettingsCase> cases = {
        {"defaults", "", dev,
         [](const Mek101View& m) {
             const _T_M101& b = m.block;
             // The values the block holds when the line and device give no properties.
             EXPECT_EQ(b.module, 99u);
             EXPECT_EQ(b.maxFrameSize, 253u);
             EXPECT_EQ(b.linkAddressLength, 1u);
             EXPECT_EQ(b.asduAddressLength, 1u);
             EXPECT_EQ(b.noLength, 2u);
             EXPECT_EQ(b.cotLength, 1u);
             EXPECT_EQ(b.timeOz, -1);
             EXPECT_EQ(b.timeTO_TU, 10000);
             EXPECT_EQ(b.timeQueueLive, 60000);
             EXPECT_EQ(b.timeTO_0, 3000);
             EXPECT_EQ(b.repeat, 3u);
             EXPECT_EQ(b.t1, 1000);
             EXPECT_EQ(b.optMask, 4u);
             EXPECT_EQ(b.bNegMirror, 1);
             EXPECT_EQ(b.bNoRed, 1);
             EXPECT_EQ(b.linkAddress, 1u);
             // t0 lands in m_open_timeout, outside the block, with 3000 as its default.
             EXPECT_EQ(m.m_open_timeout, 3000u);
             EXPECT_EQ(m.m_operationMode, 0u);
         },
         nullptr},
        {"t0 zero kept", R"("t0": 0)", dev, [](const Mek101View& m) { EXPECT_EQ(m.m_open_timeout, 3000u); },
         "Недопустимое значение t0=0"},
        {"t0 negative kept", R"("t0": -5)", dev, [](const Mek101View& m) { EXPECT_EQ(m.m_open_timeout, 3000u); },
         "Недопустимое значение t0=-5"},
        {"t0 taken", R"("t0": 700)", dev, [](const Mek101View& m) { EXPECT_EQ(m.m_open_timeout, 700u); }, nullptr},
        {"frame beyond one-byte L", R"("maxFrameSize": 300)", dev,
         [](const Mek101View& m) { EXPECT_EQ(m.block.maxFrameSize, 253u); }, "Недопустимое значение maxFrameSize=300"},
        {"frame at one-byte L", R"("maxFrameSize": 259)", dev,
         [](const Mek101View& m) { EXPECT_EQ(m.block.maxFrameSize, 259u); }, nullptr},
        {"frame below one object",
         R"("maxFrameSize": 27, "linkAddressLength": 2, "asduAddressLength": 2, "noLength": 3, "cotLength": 2)", dev,
         [](const Mek101View& m) {
             EXPECT_EQ(m.block.maxFrameSize, 253u);
             EXPECT_EQ(m.block.linkAddressLength, 2u);
             EXPECT_EQ(m.block.asduAddressLength, 2u);
             EXPECT_EQ(m.block.noLength, 3u);
             EXPECT_EQ(m.block.cotLength, 2u);
         },
         "Недопустимое значение maxFrameSize=27"},
        {"frame holding one object",
         R"("maxFrameSize": 28, "linkAddressLength": 2, "asduAddressLength": 2, "noLength": 3, "cotLength": 2)", dev,
         [](const Mek101View& m) { EXPECT_EQ(m.block.maxFrameSize, 28u); }, nullptr},
        {"link address length 3", R"("linkAddressLength": 3)", dev,
         [](const Mek101View& m) { EXPECT_EQ(m.block.linkAddressLength, 1u); },
         "Недопустимое значение linkAddressLength=3"},
        {"no link address", R"("linkAddressLength": 0)", dev,
         [](const Mek101View& m) { EXPECT_EQ(m.block.linkAddressLength, 0u); }, nullptr},
        {"object address length 4", R"("noLength": 4)", dev,
         [](const Mek101View& m) { EXPECT_EQ(m.block.noLength, 2u); }, "Недопустимое значение noLength=4"},
        {"cause length 0", R"("cotLength": 0)", dev, [](const Mek101View& m) { EXPECT_EQ(m.block.cotLength, 1u); },
         "Недопустимое значение cotLength=0"},
        {"common address length 3", R"("asduAddressLength": 3)", dev,
         [](const Mek101View& m) { EXPECT_EQ(m.block.asduAddressLength, 1u); },
         "Недопустимое значение asduAddressLength=3"},
        {"negative repeat", R"("repeat": -1)", dev, [](const Mek101View& m) { EXPECT_EQ(m.block.repeat, 3u); },
         "Недопустимое значение repeat=-1"},
        {"seconds beyond 32-bit ms", R"("timeOz": 3000000, "timeKvCikl": 2147483647, "timeTO_0": 250)", dev,
         [](const Mek101View& m) {
             // timeOz and timeKvCikl are given in seconds and stored as 64-bit milliseconds. For
             // example, 3000000 s becomes 3000000000 ms, which is past the 32-bit range, and
             // 2147483647 s becomes 2147483647000 ms. timeTO_0 is stored as given: 250 stays 250.
             EXPECT_EQ(m.block.timeOz, 3000000000LL);
             EXPECT_EQ(m.block.timeKvCikl, 2147483647000LL);
             EXPECT_EQ(m.block.timeTO_0, 250);
         },
         nullptr},
        {"wrong types keep defaults", R"("repeat": "5", "bUTC": 1, "module": 1, "t1": 2.5, "driver": 1)", dev,
         [](const Mek101View& m) {
             // A string for repeat, numbers for the flag, the role and the driver, and a fraction
             // for t1 all leave the defaults unchanged, and no rejection is traced.
             EXPECT_EQ(m.m_operationMode, 0u);
             EXPECT_EQ(m.block.repeat, 3u);
             EXPECT_EQ(m.block.bUTC, 0);
             EXPECT_EQ(m.block.module, 99u);
             EXPECT_EQ(m.block.t1, 1000);
         },
         nullptr},
        {"role in small letters", R"("module": "iec101kp", "bMask0004": false, "bMask0001": true)", dev,
         [](const Mek101View& m) {
             // The role name is matched without regard to case, so "iec101kp" gives module 1. The
             // mask switches edit the default optMask of 4: clearing bit 4 and setting bit 1
             // leaves 1.
             EXPECT_EQ(m.block.module, 1u);
             EXPECT_EQ(m.block.optMask, 1u);
         },
         nullptr},
        {"balanced role", R"("module": "IEC101BAL", "redLine": 1, "direction": 1)", dev,
         [](const Mek101View& m) {
             // The balanced role gives module 2 and sets bBalanced. redLine 1 clears bNoRed, and
             // direction is copied to bDir.
             EXPECT_EQ(m.block.module, 2u);
             EXPECT_EQ(m.block.bBalanced, 1);
             EXPECT_EQ(m.block.bNoRed, 0);
             EXPECT_EQ(m.block.bDir, 1);
         },
         nullptr},
        {"control station, server operation", R"("module": "Iec101Pu", "driver": "tcpSERVER")", dev,
         [](const Mek101View& m) {
             // The control-station role sets bPu. A tcpSERVER driver, again matched regardless of
             // case, sets operation mode 1.
             EXPECT_EQ(m.block.bPu, 1);
             EXPECT_EQ(m.m_operationMode, 1u);
         },
         nullptr},
        {"long alternate address refused", R"("IPaddressD": ")" + longIp + R"(")", dev,
         [&](const Mek101View& m) { EXPECT_EQ(std::string(m.m_IPaddressD), ""); },
         "Недопустимое значение IPaddressD (длиннее 79 символов)"},
        {"last device decides",
         "",
         R"([ { "properties": { "asduAddressIn": 5, "linkAddress": 9 } }, { "properties": { "asduAddressIn": 7 } } ])",
         [](const Mek101View& m) {
             EXPECT_EQ(m.block.asduAddressIn, 7u);
             EXPECT_EQ(m.block.linkAddress, 9u);
         },
         nullptr},
    };
    for (const SettingsCase& c : cases) {
        SCOPED_TRACE(c.name);
        InitRun r(lineConfig(c.props, c.devices));
        ASSERT_TRUE(r.plugin.ok());
        ASSERT_NE(r.obj, nullptr);
        c.check(viewOf(r.obj));
        // Any rejection text at all, found without waiting; this is used only for cases that
        // expect none.
        bool traced = r.host->waitLog(
            [](const LogEntry& l) { return l.text.find("Недопустимое значение") != std::string::npos; }, 0);
        if (c.rejected)
            EXPECT_TRUE(r.host->waitLog(c.rejected, 0));
        else
            EXPECT_FALSE(traced);
    }
}

// ---- examples -----------------------------------------------------------------------

TEST(Iec101Examples, EachTransportKind)
{
    // Runs each shipped example configuration end to end. Logging to stderr is switched off, and
    // every fixed port or device name is replaced by one free on this machine. Each replaceAll
    // must hit exactly once, which also checks that the example still contains that placeholder.
    for (const char* kindName : {"tcp-client", "tcp-server", "udp", "serial"}) {
        const std::string kind = kindName;
        SCOPED_TRACE(kind);
        std::string json = readFile(std::string(KVO_SOURCE_DIR) + "/examples/iec101-" + kind + ".json");
        ASSERT_FALSE(json.empty());
        ASSERT_EQ(replaceAll(json, R"("log": "stderr")", R"("log": "none")"), 1);

        int lfd = -1, peer = -1;
        Pty pty;
        uint16_t p = 0, l = 0, c = 0;
        std::vector<std::string> nodeLogs, transportLogs;
        // UDP and serial need no peer, so their defaults succeed at once and never reconnect.
        std::function<bool()> peerUp = [] { return true; };
        // a peer that connects again when the line has dropped it
        std::function<void()> peerAgain = [] {};
        // the main transport's record as the plug-in filled it
        std::function<void(const DriverShim::Created&)> checkRecord;
        // For a TCP client, the test listens and the plug-in connects to it, so the peer is the
        // accepted socket.
        if (kind == "tcp-client") {
            p = freePort();
            ASSERT_EQ(replaceAll(json, "24101", std::to_string(p)), 1);
            lfd = listenOn(p);
            ASSERT_GE(lfd, 0);
            nodeLogs = {"Создан драйвер TcpClient X (ip=127.0.0.1, port=" + std::to_string(p) + "), line=1"};
            transportLogs = {"127.0.0.1:" + std::to_string(p) + ": connected"};
            peerUp = [&] { return (peer = acceptWithin(lfd, 5000)) >= 0; };
            checkRecord = [&](const DriverShim::Created& d) {
                EXPECT_EQ(d.kind, KVO_DRV_TCP_CLIENT + KVO_DRV_EXTENDED);
                EXPECT_EQ(recText(d.rec->u.address, KVO_DRV_ADDRESS), "127.0.0.1");
                EXPECT_EQ(d.rec->port, p);
            };
        } else if (kind == "tcp-server") {
            p = freePort();
            ASSERT_EQ(replaceAll(json, "24102", std::to_string(p)), 1);
            nodeLogs = {"Создан драйвер TcpServer X (ip=, port=" + std::to_string(p) + "), line=1"};
            transportLogs = {"port " + std::to_string(p) + ": listening"};
            peerUp = [&] { return (peer = connectWithin(p, 5000)) >= 0; };
            // A client that arrives before the line asks for its connection is
            // dropped once (the line reopens its listener); a control station
            // then connects again.
            peerAgain = [&] {
                if (peer >= 0) {
                    // A zero-timeout poll that finds nothing to read means the connection is still
                    // open, so the current peer is kept.
                    pollfd pf{peer, POLLIN, 0};
                    char b;
                    if (::poll(&pf, 1, 0) <= 0)
                        return;
                    // Pending data or EAGAIN also means the socket is open. A return of 0 (an
                    // orderly close) or any other error means the line dropped the client, so the
                    // socket is closed and a new connection is tried.
                    ssize_t r = ::recv(peer, &b, 1, MSG_DONTWAIT);
                    if (r > 0 || (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)))
                        return;
                    ::close(peer);
                }
                // the listener is back with the line's next connect attempt
                peer = connectWithin(p, 50);
            };
            checkRecord = [&](const DriverShim::Created& d) {
                EXPECT_EQ(d.kind, KVO_DRV_TCP_SERVER + KVO_DRV_EXTENDED);
                EXPECT_EQ(recText(d.rec->u.address, KVO_DRV_ADDRESS), "");
                EXPECT_EQ(d.rec->port, p);
            };
        } else if (kind == "udp") {
            // UDP uses two free datagram ports: the remote port written to the record as port, and
            // the local one as portLocal.
            p = freePort(SOCK_DGRAM);
            l = freePort(SOCK_DGRAM);
            ASSERT_EQ(replaceAll(json, "24103", std::to_string(p)), 1);
            ASSERT_EQ(replaceAll(json, "24104", std::to_string(l)), 1);
            nodeLogs = {"Создан драйвер Udp X (port=" + std::to_string(p) + " portLocal=" + std::to_string(l) +
                        "), line=1"};
            transportLogs = {"127.0.0.1:" + std::to_string(p) + ": bound to local port " + std::to_string(l)};
            checkRecord = [&](const DriverShim::Created& d) {
                EXPECT_EQ(d.kind, KVO_DRV_UDP + KVO_DRV_EXTENDED);
                EXPECT_EQ(recText(d.rec->u.address, KVO_DRV_ADDRESS), "127.0.0.1");
                EXPECT_EQ(d.rec->port, p);
                EXPECT_EQ(d.rec->portLocal, l);
            };
        } else {
            // The pseudo-terminal's name must fit the record's serial name field. Per
            // RecordFields, a longer name is not cut, so no device would be opened.
            ASSERT_TRUE(pty.open());
            ASSERT_LE(pty.name.size(), 15u);
            // A free TCP port for the configuration tunnel, which a serial line also creates.
            c = freePort();
            ASSERT_EQ(replaceAll(json, "/dev/ttyS1", pty.name), 1);
            ASSERT_EQ(replaceAll(json, "24105", std::to_string(c)), 1);
            nodeLogs = {"Создан драйвер Async X (port=" + pty.name +
                            " baudRate=9600 dataBits=8 parity=2 stopBits=1), line=1",
                        "Создан драйвер TCP/IP для настройки по COM-порту (port=" + std::to_string(c) + "), line=1"};
            transportLogs = {pty.name + ": opened, 9600 bit/s, 8 data bits, parity 2, stop bits 1"};
            checkRecord = [&](const DriverShim::Created& d) {
                EXPECT_EQ(d.kind, KVO_DRV_SERIAL + KVO_DRV_EXTENDED);
                EXPECT_EQ(recText(d.rec->u.serial.name, KVO_DRV_SERIAL_NAME), pty.name);
                EXPECT_EQ(d.rec->u.serial.baudRate, 9600);
                EXPECT_EQ(d.rec->u.serial.dataBits, 8);
                EXPECT_EQ(d.rec->u.serial.parity, 2);  // even
                EXPECT_EQ(d.rec->u.serial.stopBits, 1);
            };
        }

        // The driver shim is installed before start so that every transport CreateDriver makes is
        // recorded in creation order.
        auto host = Host::fromText(json, hostOptions());
        DumpOnFailure dump_host(*host);
        DriverShim::install(*host);
        ASSERT_EQ(host->start(), 1);
        // Each expected creation trace must come from CreateDriver in the node log, within 5 s.
        for (const std::string& t : nodeLogs)
            EXPECT_TRUE(host->waitLog(
                [&](const LogEntry& e) { return e.node && e.source == "CMek101::CreateDriver" && e.text == t; }, 5000))
                << t;
        ASSERT_GE(DriverShim::count(), 1u);
        checkRecord(DriverShim::at(0));
        // A serial line creates a second record, the tunnel listener; the other kinds create only
        // the main transport.
        if (kind == "serial") {
            // the tunnel listener: plain TCP server kind on "portCfg", every address
            ASSERT_EQ(DriverShim::count(), 2u);
            DriverShim::Created t = DriverShim::at(1);
            EXPECT_EQ(t.kind, KVO_DRV_TCP_SERVER);
            EXPECT_EQ(recText(t.rec->u.address, KVO_DRV_ADDRESS), "");
            EXPECT_EQ(t.rec->port, c);
        } else {
            EXPECT_EQ(DriverShim::count(), 1u);
        }
        // The peer is brought up only after the transport exists, so a client or server on the
        // test side has something to meet.
        ASSERT_TRUE(peerUp());
        for (const std::string& t : transportLogs)
            EXPECT_TRUE(host->waitLog(
                [&](const LogEntry& e) { return e.source == "Transport" && e.text.find(t) != std::string::npos; },
                5000))
                << t;
        bool connected = false;
        // Polls for the connect trace in 100 ms slices for up to 10 s. Between slices, peerAgain
        // reconnects a TCP-server peer that the line has dropped.
        for (int64_t end = nowMs() + 10000; !connected && nowMs() < end;) {
            connected = host->waitLog("CMek101::Connect. Соединение установлено", 100);
            if (!connected)
                peerAgain();
        }
        EXPECT_TRUE(connected);
        // the channel status tag reports the main channel
        EXPECT_TRUE(host->waitTagWrite(1, 102, [](const Value& v) { return v.type == KVO_TYPE_BOOL && v.b == 1; },
                                       5000));
        EXPECT_TRUE(host->stop(5000));
        EXPECT_TRUE(host->waitLog("CMek101::Run. Завершение работы", 0));
        // Every counted object is freed once the host has stopped.
        EXPECT_EQ(host->counters().live(), 0u);
        if (peer >= 0)
            ::close(peer);
        if (lfd >= 0)
            ::close(lfd);
    }
}

// One transport setting and the check applied to the first record it produces.
struct TransportCase {
    const char* name;
    std::string props;
    std::function<void(const DriverShim::Created&)> check;
};

// What CreateDriver writes into the record for each form of the settings;
// without node trace level 4 no creation trace reaches the node log.
TEST(Iec101Transport, RecordFields)
{
    const std::string longIp(100, '1');
    // Builds a check of a serial record; the expected values are captured by value, since the
    // returned lambda outlives this call.
    auto serial = [](const char* name, int32_t baud, int32_t bits, int32_t parity, int32_t stop) {
        return [=](const DriverShim::Created& d) {
            EXPECT_EQ(d.kind, KVO_DRV_SERIAL + KVO_DRV_EXTENDED);
            EXPECT_EQ(recText(d.rec->u.serial.name, KVO_DRV_SERIAL_NAME), name);
            EXPECT_EQ(d.rec->u.serial.baudRate, baud);
            EXPECT_EQ(d.rec->u.serial.dataBits, bits);
            EXPECT_EQ(d.rec->u.serial.parity, parity);
            EXPECT_EQ(d.rec->u.serial.stopBits, stop);
        };
    };
    std::vector<TransportCase> cases = {
        {"serial defaults", R"("driver": "ASYNC")", serial("COM1", 19200, 8, 0, 1)},
        {"serial number and texts", R"("driver": "Async", "portNumber": 3, "baudRate": "9600", "dataBits": "7",
            "parity": 1, "stopBits": 1)",
         serial("/dev/ttyO3", 9600, 7, 3, 3)},
        // values refused keep their defaults; an empty name names no device
        // (not the default one): nothing opened
        {"serial values not allowed", R"("driver": "Async", "portNumber": "", "baudRate": 300, "dataBits": 9,
            "parity": 7, "stopBits": 3)",
         serial("", 19200, 8, 0, 1)},
        // a name longer than the record's field is not cut (that could name
        // another device): no name, so the host opens nothing
        {"serial text without a number", R"("driver": "Async", "portNumber": "/dev/a-name-longer-than-15",
            "baudRate": "fast", "dataBits": "", "parity": 4, "stopBits": 2)",
         serial("", 19200, 8, 4, 2)},
        // a number whose device name would not fit names none either
        {"serial number too long for a name", R"("driver": "Async", "portNumber": 1234567)", serial("", 19200, 8, 0, 1)},
        // nor does a negative one ("/dev/ttyO-1" would fit)
        {"serial negative number", R"("driver": "Async", "portNumber": -1)", serial("", 19200, 8, 0, 1)},
        {"serial other negative number", R"("driver": "Async", "portNumber": -5)", serial("", 19200, 8, 0, 1)},
        {"udp defaults", R"("driver": "udp")",
         [](const DriverShim::Created& d) {
             EXPECT_EQ(d.kind, KVO_DRV_UDP + KVO_DRV_EXTENDED);
             EXPECT_EQ(recText(d.rec->u.address, KVO_DRV_ADDRESS), "127.0.0.1");
             EXPECT_EQ(d.rec->port, 0u);
             EXPECT_EQ(d.rec->portLocal, 0u);
         }},
        // a cut address could be another host: refused, the default stays
        {"tcp client long address", R"("driver": "tcpclient", "IPaddress": ")" + longIp + R"(", "port": 5)",
         [&](const DriverShim::Created& d) {
             EXPECT_EQ(d.kind, KVO_DRV_TCP_CLIENT + KVO_DRV_EXTENDED);
             EXPECT_EQ(recText(d.rec->u.address, KVO_DRV_ADDRESS), "127.0.0.1");
             EXPECT_EQ(d.rec->port, 5u);
         }},
    };
    for (const TransportCase& c : cases) {
        SCOPED_TRACE(c.name);
        // a reserve server whose lines may not work: the transport is created
        // but never opened
        auto host = Host::fromText(lineConfig(c.props, R"([ { "properties": {} } ])", 3, false), hostOptions());
        DumpOnFailure dump_host(*host);
        DriverShim::install(*host);
        ASSERT_EQ(host->start(), 1);
        // Waits for the record, then stops the host; the record is read only after the line's
        // thread is joined.
        ASSERT_TRUE(host->waitUntil([] { return DriverShim::count() >= 1; }, 5000));
        ASSERT_TRUE(host->stop(5000));  // joined: the record is complete
        c.check(DriverShim::at(0));
        // rfind with position 0 matches sources that start with CMek101.
        EXPECT_FALSE(host->waitLog([](const LogEntry& e) { return e.node && e.source.rfind("CMek101", 0) == 0; }, 0));
        EXPECT_FALSE(host->waitLog([](const LogEntry& e) { return e.source == "Transport"; }, 0));
    }
}

TEST(Iec101Transport, NoTransportNamed)
{
    // An unknown name, a number, or no driver at all: each case gets the trace that no standard
    // driver is named, no transport, and no connection. The ", " inside the first two forms
    // separates them from the appended port.
    for (const char* props : {R"("driver": "LoopBack", )", R"("driver": 5, )", ""}) {
        SCOPED_TRACE(props);
        auto host = Host::fromText(lineConfig(std::string(props) + R"("port": 1)"), hostOptions());
        DumpOnFailure dump_host(*host);
        DriverShim::install(*host);
        ASSERT_EQ(host->start(), 1);
        EXPECT_TRUE(host->waitLog("CMek101::CreateDriver. Стандартный драйвер не указан", 5000));
        // the line runs without a transport and never connects
        EXPECT_FALSE(host->waitLog("CMek101::Connect. Соединение установлено", 300));
        EXPECT_EQ(DriverShim::count(), 0u);
        EXPECT_TRUE(host->stop(5000));
        EXPECT_TRUE(host->waitLog("CMek101::Run. Завершение работы", 0));
    }
}

}  // namespace

namespace {

// 33 devices: the per-station arrays hold 32.  The 33rd device's service tags
// are skipped with a trace; nothing lands in a neighbouring field (a station
// status tag written past its array would replace the channel status tag).
TEST(Iec101Init, DevicesBeyondTheStationTable)
{
    // Both roles get 33 devices with common addresses 1 to 33. Only the first device carries the
    // channel status tag (function 302), and only the 33rd carries the two service tags 999 and
    // 998.
    for (const char* module : {"Iec101Kp", "Iec101Pu"}) {
        SCOPED_TRACE(module);
        std::string devices = "[";
        for (int i = 0; i < 33; ++i) {
            if (i)
                devices += ", ";
            devices += R"({ "properties": { "asduAddressIn": )" + std::to_string(i + 1) + R"( }, "tags": [)";
            if (i == 0)
                devices += R"({ "id": 102, "kind": "value", "properties": { "function": 302 } })";
            if (i == 32)
                devices += R"({ "id": 999, "kind": "value", "properties": { "function": 301 } },
                              { "id": 998, "kind": "value", "properties": { "function": 401 } })";
            devices += "] }";
        }
        devices += "]";
        // The line is a TCP client, so the test listens and accepts its connection.
        uint16_t p = freePort();
        int lfd = listenOn(p);
        ASSERT_GE(lfd, 0);
        auto host = Host::fromText(lineConfig(std::string(R"("module": ")") + module +
                                                  R"(", "driver": "TcpClient", "port": )" + std::to_string(p),
                                              devices),
                                   hostOptions());
        DumpOnFailure dump_host(*host);
        ASSERT_EQ(host->start(), 1);
        int peer = acceptWithin(lfd, 5000);
        ASSERT_GE(peer, 0);
        ASSERT_TRUE(host->waitLog("CMek101::Connect. Соединение установлено", 5000));
        // the channel status tag is still the one of function 302
        EXPECT_TRUE(host->waitTagWrite(1, 102, 3000));
        // The controlled station traces each unbound service tag of device index 32. The control
        // station traces that only the first 32 devices are handled.
        if (std::string(module) == "Iec101Kp") {
            // the controlled station takes the device's other tags (the set-up test)
            EXPECT_TRUE(host->waitLog("Устройство 32 за пределами таблицы из 32 КП. Служебный тег:999 не привязан", 0));
            EXPECT_TRUE(host->waitLog("Устройство 32 за пределами таблицы из 32 КП. Служебный тег:998 не привязан", 0));
        } else {
            EXPECT_TRUE(host->waitLog("Устройств на линии 33, обрабатываются первые 32", 0));
        }
        EXPECT_TRUE(host->stop(5000));
        // After the stop, neither service tag of the 33rd device was ever written.
        for (uint32_t id : {998u, 999u})
            EXPECT_FALSE(host->waitTagWrite(1, id, 0)) << id;
        ::close(peer);
        ::close(lfd);
    }
}

}  // namespace

namespace {

// Reads the tunnel idle limit from the object made by the plug-in, skipping the dynamic-type check
// for the same reason as viewOf.
__attribute__((no_sanitize("vptr"))) uint32_t cfgIdleLimitOf(void* obj)
{
    return static_cast<CMek101*>(obj)->m_cfgIdleLimit;
}

// The tunnel listener of a serial line takes "portCfg" and, when positive,
// "timeoutCfg" as its idle limit; its timer runs from the start.
TEST(Iec101Transport, TunnelListener)
{
    struct Case {
        const char* timeoutCfg;
        uint32_t limitMs;
    };
    // timeoutCfg is appended as a fragment with its leading comma. 30 s gives a 30000 ms limit; an
    // absent or negative value leaves the limit at 0.
    for (const Case& c : {Case{R"(, "timeoutCfg": 30)", 30000}, Case{"", 0}, Case{R"(, "timeoutCfg": -5)", 0}}) {
        SCOPED_TRACE(c.timeoutCfg);
        const uint16_t portCfg = freePort();
        HeldLine line(lineConfig(R"("module": "Iec101Kp", "driver": "Async", "portNumber": "/dev/null", "portCfg": )" +
                                 std::to_string(portCfg) + c.timeoutCfg));
        // /dev/null as the serial name, with a free port for the tunnel listener.
        ASSERT_NE(line.obj, nullptr);
        Host& h = *line.host;
        // The shim is installed before start so that both the serial record and the tunnel record
        // are captured.
        DriverShim::install(h);
        line.start();
        ASSERT_TRUE(attachConsole(h, 1, "DBG"));  // past the start of the run
        ASSERT_EQ(DriverShim::count(), 2u);
        DriverShim::Created t = DriverShim::at(1);
        EXPECT_EQ(t.kind, KVO_DRV_TCP_SERVER);
        EXPECT_EQ(t.rec->port, portCfg);
        EXPECT_EQ(cfgIdleLimitOf(line.obj), c.limitMs);
        // Bit 30 of the line's timer mask must become set within 3 s in every case, including
        // those whose limit is 0.
        EXPECT_TRUE(h.waitUntil([&] { return (h.services()->TimerMask(h.line(1)) & (1u << 30)) != 0; }, 3000));
        // Ends the held line before the next case creates another.
        line.finish();
    }
}

}  // namespace
