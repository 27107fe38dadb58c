// Every server line of the family (IEC 104, IEC 101 controlled station, IEC 103,
// Modbus TCP slave) is reachable at any moment, whatever its open time-out: a
// client is taken at once, one that left never keeps the next out, one that
// connects while the line waits to become its group's main line is served once
// it is main, a line that may not work refuses every client and serves the
// next one at once when it works again, and nothing spins while a client
// waits.  The built plug-ins run in the host stand-in; the clients
// are plain sockets that speak one request each.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "Host.h"
#include "iec101_test_util.h"
#include "kvoMod.h"

using kvohost::Host;
using kvohost::LogEntry;
using iec101test::DriverShim;
using iec101test::DumpOnFailure;
using testnet::cpuSeconds;
using testnet::nowMs;

namespace {

using Bytes = std::vector<uint8_t>;

bool contains(const Bytes& b, const Bytes& part)
{
    return std::search(b.begin(), b.end(), part.begin(), part.end()) != b.end();
}

// One server line of a plug-in and the request a client opens with (none: the
// line speaks first), what answers it, and a piece of a frame a waiting client
// leaves unfinished.  Every open time-out is 30 s.
struct Server {
    const char* name;
    const char* plugin;
    const char* props;    // without "driver" and "port"
    const char* devices;  // JSON array
    Bytes request;
    std::function<bool(const Bytes&)> answered;
    Bytes partial;
};

const std::vector<Server>& servers()
{
    static const std::vector<Server> rows = {
        {"IEC 104", "KvoOrv104", R"("t0": 30)", R"([ { "properties": { "asduAddress": 1 } } ])",
         {0x68, 0x04, 0x07, 0x00, 0x00, 0x00},  // STARTDT act
         [](const Bytes& b) { return contains(b, {0x68, 0x04, 0x0B, 0x00, 0x00, 0x00}); },  // STARTDT con
         {0x68, 0x04}},
        {"IEC 101 controlled station", "KvoOrv101", R"("module": "Iec101Kp", "t0": 30000)",
         R"([ { "properties": { "linkAddress": 1 },
                "tags": [ { "id": 101, "kind": "value", "properties": { "function": 301 } } ] } ])",
         {0x10, 0x49, 0x01, 0x4A, 0x16},  // request of the link status
         [](const Bytes& b) { return b.size() >= 5 && b[0] == 0x10 && (b[1] & 0x0F) == 0x0B; },  // its status
         {0x10, 0x49}},
        {"IEC 103", "KvoOrv103", R"("t0": 30000)", R"([ { "properties": { "linkAddress": 1, "asduAddress": 1 } } ])",
         {},  // the line asks the device that connected
         [](const Bytes& b) { return b.size() >= 5 && b[0] == 0x10; },
         {}},
        {"Modbus TCP slave", "KvoOrvMB", R"x("module": "ModbusTcp(S)", "t0": 30000, "timeTO_0": 60000)x",
         R"([ { "properties": { "addressUnit": 1, "bBst": true },
                "tags": [ { "id": 401, "kind": "pass", "value": 7,
                            "properties": { "function": 3, "no": 0, "typeVal": 1 } } ] } ])",
         {0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x00, 0x00, 0x01},  // read register 0
         [](const Bytes& b) { return b.size() >= 11 && b[0] == 0x00 && b[1] == 0x01 && b[7] == 0x03; },
         {0x00, 0x02, 0x00}},
    };
    return rows;
}

// Line i + 1 serves servers()[i] on ports[i], each in a group of its own.
std::string config(const std::vector<uint16_t>& ports)
{
    std::string groups;
    for (size_t i = 0; i < servers().size(); ++i) {
        const Server& s = servers()[i];
        groups += std::string(i ? ", " : "") + R"({ "lines": [ { "number": )" + std::to_string(i + 1) +
                  R"(, "plugin": ")" + s.plugin + R"(", "traceLevel": 4, "properties": { "driver": "TcpServer", "port": )" +
                  std::to_string(ports[i]) + ", " + s.props + R"( }, "devices": )" + s.devices + " } ] }";
    }
    return R"({ "node": { "mainServer": true, "traceLevel": 4, "log": "none" }, "groups": [ )" + groups + " ] }";
}

// A client of a server line: its socket and what it has received.
struct Client {
    int fd = -1;
    Bytes got;
    Client() = default;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client() { leave(); }
    bool connect(uint16_t port)
    {
        leave();
        fd = testnet::connectOnce(port);
        return fd >= 0;
    }
    bool send(const Bytes& b)
    {
        return b.empty() || ::send(fd, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
    }
    // Reads until pred holds for what came, at most ms; false also when the
    // line closed the connection (a refused client is reset).
    bool waitFor(const std::function<bool(const Bytes&)>& pred, int ms)
    {
        const int64_t end = nowMs() + ms;
        while (!pred(got)) {
            const int64_t left = end - nowMs();
            pollfd p{fd, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0)
                return false;
            uint8_t b[512];
            const ssize_t n = ::recv(fd, b, sizeof b, 0);
            if (n <= 0)
                return false;
            got.insert(got.end(), b, b + n);
        }
        return true;
    }
    // Nothing has come (what waits is read without waiting).
    bool silent()
    {
        uint8_t b[64];
        const ssize_t n = ::recv(fd, b, sizeof b, MSG_DONTWAIT);
        if (n > 0)
            got.insert(got.end(), b, b + n);
        return got.empty() && n < 0;
    }
    void leave()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
        got.clear();
    }
};

// All four lines, started, each listening on its port.
struct Lines {
    std::vector<uint16_t> ports;
    iec101test::TempCwd cwd;  // the plug-ins' settings files: none, defaults
    std::unique_ptr<Host> host;
    int64_t started = 0;

    bool start()
    {
        for (size_t i = 0; i < servers().size(); ++i)
            ports.push_back(testnet::freePort());
        host = Host::fromText(config(ports), iec101test::hostOptions());
        DriverShim::install(*host);
        started = nowMs();
        if (host->start() != static_cast<int>(servers().size()))
            return false;
        return host->waitUntil(
            [&] {
                for (size_t i = 0; i < ports.size(); ++i)
                    if (!listening(i))
                        return false;
                return true;
            },
            20000);
    }
    bool listening(size_t i)
    {
        const std::string text = "port " + std::to_string(ports[i]) + ": listening";
        for (const LogEntry& l : host->logs())
            if (l.text.find(text) != std::string::npos)
                return true;
        return false;
    }
    // The line has taken a connection (its class's connect trace) after seq.
    bool took(size_t i, uint64_t since, int ms)
    {
        const uint32_t line = static_cast<uint32_t>(i + 1);
        return host->waitLog(
            [line](const LogEntry& l) {
                return l.line == line && l.text.find("::Connect. Соединение установлено") != std::string::npos;
            },
            ms, nullptr, since);
    }
    // The line's transport record (the shim keeps them in creation order).
    kvoDriver* transport(size_t i)
    {
        for (size_t k = 0; k < DriverShim::count(); ++k) {
            DriverShim::Created c = DriverShim::at(k);
            if (c.rec && (c.kind & ~KVO_DRV_EXTENDED) == KVO_DRV_TCP_SERVER && c.rec->port == ports[i])
                return c.rec;
        }
        return nullptr;
    }
};

// CPU seconds of the process per second of wall time since a mark.
struct CpuMark {
    double cpu = cpuSeconds();
    int64_t wall = nowMs();
    double share() const { return (cpuSeconds() - cpu) / (double(nowMs() - wall) / 1000.0); }
};

void sleepUntil(int64_t t)
{
    for (int64_t left; (left = t - nowMs()) > 0;)
        ::poll(nullptr, 0, static_cast<int>(left));
}

}  // namespace

// Clients 0.5 s, 12 s and 29 s after the lines started (open time-out 30 s)
// are answered at once (the figures are printed; the bound is generous for a
// loaded machine); each leaves and the next client, connecting at once, is
// served; it then waits with half a frame sent until the next round, and the
// process stays far below one core meanwhile.
TEST(HostServerLines, ReachableAtAnyMoment)
{
    Lines lines;
    ASSERT_TRUE(lines.cwd.ok());
    ASSERT_TRUE(lines.start());
    DumpOnFailure dump(*lines.host);
    std::vector<Client> waiting(servers().size());
    CpuMark mark;
    for (int at : {500, 12000, 29000}) {
        sleepUntil(lines.started + at);
        if (at > 500) {
            const double share = mark.share();
            std::printf("CPU while the clients waited, before %d ms: %.3f of a core\n", at, share);
            EXPECT_LT(share, 0.5);
        }
        for (size_t i = 0; i < servers().size(); ++i) {
            const Server& s = servers()[i];
            SCOPED_TRACE(std::string(s.name) + " at " + std::to_string(at) + " ms");
            waiting[i].leave();
            Client first;
            const int64_t t = nowMs();
            ASSERT_TRUE(first.connect(lines.ports[i]));
            ASSERT_TRUE(first.send(s.request));
            ASSERT_TRUE(first.waitFor(s.answered, 10000));
            const int64_t ms = nowMs() - t;
            std::printf("%s, client %d ms after the start: answered in %lld ms\n", s.name, at,
                        static_cast<long long>(ms));
            EXPECT_LT(ms, 3000);
            first.leave();
            // the next one at once: the one that left keeps it out of nothing
            Client& next = waiting[i];
            ASSERT_TRUE(next.connect(lines.ports[i]));
            ASSERT_TRUE(next.send(s.request));
            EXPECT_TRUE(next.waitFor(s.answered, 10000));
            EXPECT_TRUE(next.send(s.partial));
        }
        mark = CpuMark();
    }
    sleepUntil(nowMs() + 2000);
    const double share = mark.share();
    std::printf("CPU while the clients waited, after the last round: %.3f of a core\n", share);
    EXPECT_LT(share, 0.5);
    EXPECT_EQ(iec101test::countLogs(*lines.host, "refused"), 0u);
    EXPECT_TRUE(lines.host->stop(10000));
}

// A client that connects while its line waits to become its group's main line
// (the host has not picked one) is taken, waits without a spin, hears nothing
// before the line is main and is served once it is.
TEST(HostServerLines, ClientConnectingWhileTheLineBecomesMainIsServed)
{
    Lines lines;
    ASSERT_TRUE(lines.cwd.ok());
    ASSERT_TRUE(lines.start());
    DumpOnFailure dump(*lines.host);
    Host& h = *lines.host;
    std::vector<Client> clients(servers().size());
    const uint64_t s = h.seq();
    for (size_t i = 0; i < servers().size(); ++i) {
        h.clearMainLine(static_cast<uint32_t>(i + 1));
        ASSERT_TRUE(clients[i].connect(lines.ports[i]));
        ASSERT_TRUE(clients[i].send(servers()[i].request));
    }
    for (size_t i = 0; i < servers().size(); ++i)
        ASSERT_TRUE(lines.took(i, s, 10000)) << servers()[i].name;
    CpuMark mark;
    sleepUntil(nowMs() + 1500);
    EXPECT_LT(mark.share(), 0.5);
    for (size_t i = 0; i < servers().size(); ++i) {
        SCOPED_TRACE(servers()[i].name);
        EXPECT_TRUE(clients[i].silent());
        h.setMainLine(static_cast<uint32_t>(i + 1));
        EXPECT_TRUE(clients[i].waitFor(servers()[i].answered, 10000));
    }
    EXPECT_TRUE(h.stop(10000));
}

// What a client connecting to the port gets: 0 when connected (it is let go
// again), else errno.
int connectError(uint16_t port)
{
    errno = 0;
    const int fd = testnet::connectOnce(port);
    if (fd < 0)
        return errno ? errno : -1;
    ::close(fd);
    return 0;
}

// A line that may not work (stopped, or on a reserve server) completes no
// connection: a client is refused at once, so that it tries again or turns to
// its other address instead of waiting connected to nobody.  Once the line may
// work again (a restart, the server main again) the next client is served at
// once, whatever the open time-out (30 s).
TEST(HostServerLines, LineThatMayNotWorkRefusesAndOneWorkingAgainServesAtOnce)
{
    struct {
        const char* name;
        std::function<void(Host&, uint32_t)> off, on;
    } cases[] = {
        {"stopped", [](Host& h, uint32_t n) { h.sendMessage(n, MSG_LINE_STOP); },
         [](Host& h, uint32_t n) { h.sendMessage(n, MSG_LINE_RESTART); }},
        {"reserve server", [](Host& h, uint32_t) { h.setMainServer(false); },
         [](Host& h, uint32_t) { h.setMainServer(true); }},
    };
    Lines lines;
    ASSERT_TRUE(lines.cwd.ok());
    ASSERT_TRUE(lines.start());
    DumpOnFailure dump(*lines.host);
    Host& h = *lines.host;
    for (const auto& c : cases) {
        const uint64_t s = h.seq();
        for (size_t i = 0; i < servers().size(); ++i) {
            SCOPED_TRACE(std::string(c.name) + ", " + servers()[i].name);
            const uint32_t n = static_cast<uint32_t>(i + 1);
            kvoDriver* rec = lines.transport(i);
            ASSERT_NE(rec, nullptr);
            c.off(h, n);
            // closed (its state 0): the port is let go with it
            ASSERT_TRUE(h.waitUntil([rec] { return kvoDriverState(rec) == 0; }, 10000));
            EXPECT_EQ(connectError(lines.ports[i]), ECONNREFUSED);
            EXPECT_TRUE(h.waitLog(
                [n](const LogEntry& l) {
                    return l.line == n && l.text.find("the line may not work, port released") != std::string::npos;
                },
                0, nullptr, s));
        }
        // still refused after the others stopped, whatever the lines' passes did
        for (size_t i = 0; i < servers().size(); ++i)
            EXPECT_EQ(connectError(lines.ports[i]), ECONNREFUSED) << c.name << ", " << servers()[i].name;
        for (size_t i = 0; i < servers().size(); ++i) {
            const Server& sv = servers()[i];
            SCOPED_TRACE(std::string(c.name) + ", " + sv.name);
            const int64_t t = nowMs();
            c.on(h, static_cast<uint32_t>(i + 1));
            Client client;
            ASSERT_TRUE(h.waitUntil([&] { return client.connect(lines.ports[i]); }, 10000));
            ASSERT_TRUE(client.send(sv.request));
            EXPECT_TRUE(client.waitFor(sv.answered, 10000));
            const int64_t ms = nowMs() - t;
            std::printf("%s, %s: served %lld ms after it may work again\n", sv.name, c.name,
                        static_cast<long long>(ms));
            EXPECT_LT(ms, 3000);
        }
    }
    EXPECT_EQ(iec101test::countLogs(h, "refused"), 0u);
    EXPECT_TRUE(h.stop(10000));
}

// On an IEC 101 controlled station the station is alive (status tag 1) only
// from a frame received on the connection the line has taken: a client that
// connects right after another left and sends nothing leaves it lost.
TEST(HostServerLines, Iec101StationAliveOnlyFromAFrameOfTheTakenConnection)
{
    Lines lines;
    ASSERT_TRUE(lines.cwd.ok());
    ASSERT_TRUE(lines.start());
    DumpOnFailure dump(*lines.host);
    Host& h = *lines.host;
    const size_t kp = 1;
    const Server& row = servers()[kp];
    const uint32_t line = kp + 1;
    auto status = [&](bool on, uint64_t since, int ms) {
        return h.waitTagWrite(line, 101, [on](const kvohost::Value& v) { return v.number() == (on ? 1 : 0); }, ms,
                              nullptr, since);
    };
    Client first;
    uint64_t s = h.seq();
    ASSERT_TRUE(first.connect(lines.ports[kp]));
    ASSERT_TRUE(first.send(row.request));
    ASSERT_TRUE(first.waitFor(row.answered, 10000));
    ASSERT_TRUE(status(true, s, 10000));
    s = h.seq();
    first.leave();
    ASSERT_TRUE(status(false, s, 10000));

    Client next;
    s = h.seq();
    ASSERT_TRUE(next.connect(lines.ports[kp]));
    ASSERT_TRUE(lines.took(kp, s, 10000));
    EXPECT_FALSE(status(true, s, 1500));
    EXPECT_FALSE(h.waitLog("Восстановление КП:1", 0, nullptr, s));
    ASSERT_TRUE(next.send(row.request));
    EXPECT_TRUE(next.waitFor(row.answered, 10000));
    EXPECT_TRUE(status(true, s, 10000));
    EXPECT_TRUE(h.stop(10000));
}
