// Helpers of the tests of the plug-ins that share the family's protocol object
// (IEC 103, IEC 104, Modbus): a line configuration, a line whose protocol
// object the test builds in-process from the plug-in's classes (linked into
// the test) so that it can be set up, stepped or run on a thread of the test
// and read after a fence, readers of what the host recorded, and the host's
// LineWait counted.
#ifndef LINE_TEST_UTIL_H
#define LINE_TEST_UTIL_H

#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "Host.h"
#include "iec101_test_util.h"
#include "kvoMod.h"

#include "ProtoObject.h"

namespace linetest {

// A configuration whose line 1 runs the plug-in.
struct Config {
    std::string plugin;
    std::string props;                 // line properties, without braces
    std::string devices;               // JSON array
    std::string tagLists;              // e.g. "\"tagList1\": [10], " (with the comma)
    bool mainServer = true;
    std::string group;                 // group keys, e.g. "\"mainLine\": 2, "
    std::string otherLines;            // more lines of the group, e.g. ", { \"number\": 2 }"
    int nodeTrace = 4;

    Config(const std::string& pluginName, const std::string& devs) : plugin(pluginName), devices(devs) {}

    std::string json() const
    {
        return std::string(R"({ "node": { "mainServer": )") + (mainServer ? "true" : "false") +
               R"(, "traceLevel": )" + std::to_string(nodeTrace) + R"(, "log": "none" },
  "groups": [ { )" + group + R"("lines": [ { "number": 1, "plugin": ")" + plugin + R"(", "traceLevel": 4, )" +
               tagLists + R"("properties": { )" + props + R"( }, "devices": )" + devices + R"( } )" + otherLines +
               R"( ] } ] })";
    }
};

// A line of protocol class P built in-process: KvoInit's steps on the test's
// thread; KvoRun on a thread of the test once started.
template <class P>
struct InProcLineT {
    std::unique_ptr<kvohost::Host> host;
    P* obj = nullptr;
    bool inited = false;
    std::thread thread;

    explicit InProcLineT(const std::string& config)
    {
        host = kvohost::Host::fromText(config, iec101test::hostOptions());
        obj = static_cast<P*>(KvoInitT<P>(host->line(1), host->services()));
        inited = obj != nullptr;
    }
    // KvoRun on a thread; the object belongs to the run from now on.
    void start()
    {
        P* o = obj;
        thread = std::thread([o] { KvoRunT<P>(o); });
    }
    // Finish flag, then the end of the run (which frees the object).
    void finish()
    {
        if (!obj)
            return;
        if (thread.joinable()) {
            host->setLineFlag(1, KVO_LINE_FINISH, true);
            thread.join();
        } else {
            delete obj;
        }
        obj = nullptr;
    }
    ~InProcLineT()
    {
        finish();
        host.reset();
    }
};

// TCP client keys of a line: loopback address, port and t0.
inline std::string tcpClientProps(uint16_t port, int t0)
{
    return R"("driver": "TcpClient", "IPaddress": "127.0.0.1", "port": )" + std::to_string(port) + R"(, "t0": )" +
           std::to_string(t0);
}

// A failed connect attempt of the line's TCP client to that port.
inline std::function<bool(const kvohost::LogEntry&)> refusedAt(uint16_t port)
{
    std::string where = "127.0.0.1:" + std::to_string(port) + ": connect: ";
    return [where](const kvohost::LogEntry& l) {
        return l.source == "Transport" && l.text.find(where) != std::string::npos;
    };
}

// Counts the host's LineWait calls (all of them, and those that do not wait).
struct WaitShim {
    static inline std::atomic<int> calls{0};
    static inline std::atomic<int> zero{0};
    static inline int (*orig)(kvoLine*, uint32_t) = nullptr;
    static int wait(kvoLine* l, uint32_t ms)
    {
        ++calls;
        if (ms == 0)
            ++zero;
        return orig(l, ms);
    }
    static void install(kvohost::Host& h)
    {
        orig = h.services()->LineWait;
        h.services()->LineWait = &WaitShim::wait;
    }
};

// The last value written to the tag after seq, or false.
inline bool lastWrite(kvohost::Host& h, uint32_t tagId, kvohost::Value* out, uint64_t since = 0)
{
    bool found = false;
    for (const kvohost::TagWriteRecord& w : h.tagWrites())
        if (w.seq > since && w.tagId == tagId) {
            *out = w.value;
            found = true;
        }
    return found;
}

// A console line (message 45 to the monitor, the text in its value) that
// contains sub, after seq.
inline bool consoleText(kvohost::Host& h, const std::string& sub, int ms, uint64_t since = 0)
{
    return h.waitMessage(
        [&](const kvohost::Message& m) {
            return m.to == kvohost::kMonitor && m.code == MSG_MON_DEBUG && m.hasValue &&
                   m.value.text.find(sub) != std::string::npos;
        },
        ms, nullptr, since);
}

// KvoVersion of the built plug-in: the family's numbers and an author text.
inline void expectFamilyVersion(const std::string& plugin)
{
    kvohost::PluginVersion v = kvohost::queryVersion(kvohost::resolvePlugin(plugin, KVO_LIB_DIR));
    EXPECT_EQ(v.major, 2);
    EXPECT_EQ(v.minor, 1);
    EXPECT_EQ(v.release, 0);
    EXPECT_EQ(v.build, 186);
    EXPECT_FALSE(v.text.empty());
}

// "from,from+1,...," : a monitored list's line as the trace list writes it.
inline std::string idLine(int from, int count)
{
    std::string s;
    for (int i = 0; i < count; ++i)
        s += std::to_string(from + i) + ",";
    return s;
}

// count monitored tags (flags 64) of kind with ids from firstId; tag i has
// the properties props (with their trailing comma, or empty) and "no": i.
inline std::string monitoredTags(int firstId, int count, const char* kind, const std::string& props)
{
    std::string s;
    for (int i = 0; i < count; ++i)
        s += std::string(i ? ", " : "") + R"({ "id": )" + std::to_string(firstId + i) + R"(, "kind": ")" + kind +
             R"(", "flags": 64, "properties": { )" + props + R"("no": )" + std::to_string(i) + " } }";
    return s;
}

// The family's KvoInit refusals: null for a finishing line and for a device
// without a property handle, each with its trace and without the initialised
// flag; a line without devices passes.  device: one good device (JSON).
inline void expectInitRefusals(Config c, const std::string& cls, const std::string& device)
{
    using kvohost::Host;
    {
        auto host = Host::fromText(c.json(), iec101test::hostOptions());
        iec101test::DumpOnFailure dump(*host);
        host->setLineFlag(1, KVO_LINE_FINISH, true);
        EXPECT_FALSE(host->initLine(1));
        EXPECT_TRUE(host->waitLog(cls + "::Init. Флаг необходимости завершения потока обработки линии", 0));
        EXPECT_EQ(kvoLineFlags(host->line(1)) & KVO_LINE_INIT, 0u);
    }
    {
        c.devices = "[ " + device + R"(, { "properties": null } ])";
        auto host = Host::fromText(c.json(), iec101test::hostOptions());
        iec101test::DumpOnFailure dump(*host);
        EXPECT_FALSE(host->initLine(1));
        EXPECT_TRUE(host->waitLog(cls + "::Init. Ошибка. В направлении нет привязанных устройств", 0));
        EXPECT_EQ(kvoLineFlags(host->line(1)) & KVO_LINE_INIT, 0u);
        EXPECT_EQ(host->counters().live(), 0u);
    }
    {
        c.devices = "[]";
        auto host = Host::fromText(c.json(), iec101test::hostOptions());
        iec101test::DumpOnFailure dump(*host);
        EXPECT_TRUE(host->initLine(1));
        EXPECT_NE(kvoLineFlags(host->line(1)) & KVO_LINE_INIT, 0u);
        EXPECT_TRUE(host->waitLog(cls + "::Init. Выполнено", 0));
        EXPECT_TRUE(host->stop(5000));
    }
}

// The family's alternate address: against a refusing primary the line
// switches after timeJmpD and connects there; with "driver" TcpServer or Udp
// no alternate record is made.  setUpText: the trace that ends the set-up.
inline void expectAlternateAddress(Config c, const std::string& cls, const std::string& setUpText)
{
    using kvohost::Host;
    const Config base = c;
    uint16_t p1 = testnet::freePort(), p2 = testnet::freePort();
    int lfd = testnet::listenOn(p2);
    ASSERT_GE(lfd, 0);
    c.props = R"("driver": "TcpClient", "IPaddress": "127.0.0.1", "port": )" + std::to_string(p1) +
              R"(, "t0": 300, "IPaddressD": "127.0.0.1", "portD": )" + std::to_string(p2) + R"(, "timeJmpD": 1)";
    auto host = Host::fromText(c.json(), iec101test::hostOptions());
    iec101test::DumpOnFailure dump(*host);
    ASSERT_EQ(host->start(), 1);
    kvohost::LogEntry e;
    ASSERT_TRUE(host->waitLog("Переход на доп. адрес (ip=127.0.0.1, port=" + std::to_string(p2) + ")", 5000, &e));
    int peer = testnet::acceptWithin(lfd, 3000);
    EXPECT_GE(peer, 0);
    EXPECT_TRUE(host->waitLog(cls + "::Connect. Соединение установлено", 5000, nullptr, e.seq));
    EXPECT_TRUE(host->stop(5000));
    if (peer >= 0)
        ::close(peer);
    ::close(lfd);

    for (const char* driver : {"TcpServer", "Udp"}) {
        SCOPED_TRACE(driver);
        Config d = base;
        d.props = std::string(R"("driver": ")") + driver + R"(", "port": )" + std::to_string(testnet::freePort()) +
                  R"(, "portD": 5, "IPaddressD": "127.0.0.1", "timeJmpD": 1, "t0": 200)";
        auto h = Host::fromText(d.json(), iec101test::hostOptions());
        iec101test::DumpOnFailure dd(*h);
        iec101test::DriverShim::install(*h);
        ASSERT_EQ(h->start(), 1);
        ASSERT_TRUE(h->waitLog(setUpText, 5000));
        EXPECT_FALSE(h->waitLog("Переход на доп. адрес", 1000));
        EXPECT_EQ(iec101test::DriverShim::count(), 1u);
        EXPECT_TRUE(h->stop(5000));
    }
}

}  // namespace linetest

#endif
