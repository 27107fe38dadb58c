// Host transports against real peers: loopback sockets and pty pairs.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Transport.h"
#include "test_net_util.h"

using namespace kvohost;

namespace {

constexpr uint32_t kConnected = KVO_DRV_ACTIVE | KVO_DRV_WRITE;
constexpr int kWaitMs = 5000;

// A record as the host allocates it: zeroed and aligned.
struct Record {
    alignas(16) unsigned char raw[sizeof(kvoDriver)] = {};
    kvoDriver* d() { return reinterpret_cast<kvoDriver*>(raw); }
    uint32_t state() { return kvoDriverState(d()); }
    void address(const char* a) { std::strncpy(d()->u.address, a, KVO_DRV_ADDRESS - 1); }
    void serial(const std::string& name, int32_t baud, int32_t bits, int32_t parity, int32_t stop)
    {
        std::memset(d()->u.serial.name, 0, KVO_DRV_SERIAL_NAME);
        std::memcpy(d()->u.serial.name, name.data(), std::min<size_t>(name.size(), KVO_DRV_SERIAL_NAME));
        d()->u.serial.baudRate = baud;
        d()->u.serial.dataBits = bits;
        d()->u.serial.parity = parity;
        d()->u.serial.stopBits = stop;
    }
};

struct Logs {
    std::vector<std::pair<int, std::string>> lines;
    TransportLog fn()
    {
        return [this](int level, const std::string& text) { lines.emplace_back(level, text); };
    }
    bool has(const std::string& part, int level = 0) const
    {
        for (const auto& l : lines)
            if (l.second.find(part) != std::string::npos && (level == 0 || l.first == level))
                return true;
        return false;
    }
    std::string all() const
    {
        std::string s;
        for (const auto& l : lines)
            s += std::to_string(l.first) + " " + l.second + "\n";
        return s;
    }
};

bool connected(uint32_t s) { return (s & KVO_DRV_ACTIVE) && !(s & KVO_DRV_ERROR); }

// Polls the transport until pred holds for its state; the waits are on the
// transport's own descriptors, all bounded.
bool waitState(Transport& t, const std::function<bool(uint32_t)>& pred, int ms = kWaitMs)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        t.poll();
        if (pred(kvoDriverState(t.record())))
            return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return false;
        std::vector<pollfd> fds;
        t.waitFds(fds);
        ::poll(fds.data(), fds.size(), int(std::min<long long>(left, 50)));
    }
}

// A transport with nothing open (or whose open failed) takes no bytes, gives none
// and has no descriptor for a wait, within ms.
void expectInert(Transport& t, int ms = 0)
{
    uint8_t b[8] = {1, 2, 3};
    EXPECT_EQ(t.write(b, sizeof b, ms), 0);
    EXPECT_LE(t.read(b, sizeof b, ms), 0);
    std::vector<pollfd> fds;
    t.waitFds(fds);
    EXPECT_TRUE(fds.empty());
}

bool waitReadable(int fd, int ms = kWaitMs)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
}

// Reads exactly n bytes from a test-side descriptor, bounded.
std::vector<uint8_t> readExactly(int fd, size_t n)
{
    std::vector<uint8_t> got;
    uint8_t buf[4096];
    while (got.size() < n && waitReadable(fd)) {
        ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - got.size()));
        if (r <= 0)
            break;
        got.insert(got.end(), buf, buf + r);
    }
    return got;
}

// Reads exactly n bytes through the transport, bounded.
std::vector<uint8_t> readExactly(Transport& t, size_t n)
{
    std::vector<uint8_t> got;
    uint8_t buf[4096];
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (got.size() < n && std::chrono::steady_clock::now() < end) {
        int r = t.read(buf, int(std::min(sizeof buf, n - got.size())), 50);
        if (r > 0)
            got.insert(got.end(), buf, buf + r);
    }
    return got;
}

void writeAll(int fd, const std::vector<uint8_t>& data)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t w = ::write(fd, data.data() + done, data.size() - done);
        ASSERT_GT(w, 0) << std::strerror(errno);
        done += size_t(w);
    }
}

std::vector<uint8_t> allBytes()
{
    std::vector<uint8_t> v(256);
    for (int i = 0; i < 256; ++i)
        v[i] = uint8_t(i);
    return v;
}

int countFds()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d))
            ++n;
        closedir(d);
    }
    return n;
}

uint16_t localPort(int fd)
{
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(a).sin6_port)
                                   : ntohs(reinterpret_cast<sockaddr_in&>(a).sin_port);
}

// A socket bound to ip:0 (optionally listening); closed with the object.
struct Sock {
    int fd = -1;
    Sock() = default;
    Sock(int type, const char* ip, bool listening, bool reuse = false)
    {
        bool v6 = std::strchr(ip, ':') != nullptr;
        fd = ::socket(v6 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, 0);
        int one = 1;
        if (reuse)
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_storage a{};
        socklen_t len;
        if (v6) {
            auto& s = reinterpret_cast<sockaddr_in6&>(a);
            s.sin6_family = AF_INET6;
            inet_pton(AF_INET6, ip, &s.sin6_addr);
            len = sizeof s;
        } else {
            auto& s = reinterpret_cast<sockaddr_in&>(a);
            s.sin_family = AF_INET;
            inet_pton(AF_INET, ip, &s.sin_addr);
            len = sizeof s;
        }
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) < 0 || (listening && ::listen(fd, 8) < 0)) {
            ::close(fd);
            fd = -1;
        }
    }
    Sock(Sock&& o) noexcept : fd(o.fd) { o.fd = -1; }
    Sock& operator=(Sock&& o) noexcept
    {
        std::swap(fd, o.fd);
        return *this;
    }
    ~Sock()
    {
        if (fd >= 0)
            ::close(fd);
    }
    uint16_t port() const { return localPort(fd); }
};

// TCP connection from `from` (an address of this host) to ip:port.
Sock connectTo(const char* ip, uint16_t port, const char* from = "127.0.0.1")
{
    Sock s(SOCK_STREAM, from, false);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    if (s.fd >= 0 && ::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0)
        s = Sock();
    return s;
}

// A TCP port nobody else gets while the object lives: bound with address reuse
// but never listening, so the transport's listener may bind it too.
struct PortReservation {
    Sock s{SOCK_STREAM, "0.0.0.0", false, true};
    uint16_t port() const { return s.port(); }
};

// The far end of a connected transport (test side).
bool peerClosed(int fd)
{
    if (!waitReadable(fd))
        return false;
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

// ---- kinds -----------------------------------------------------------------

TEST(HostTransportKinds, PlainAndExtendedFormsAreServedUnknownOnesAreNot)
{
    Record r;
    struct {
        int kind;
        int base;  // 0: none
    } cases[] = {{2, 2},  {3, 3},  {4, 4},  {5, 5},  {18, 2}, {19, 3}, {20, 4}, {21, 5},
                 {0, 0},  {1, 0},  {6, 0},  {16, 0}, {17, 0}, {22, 0}, {-1, 0}, {34, 0}};
    for (const auto& c : cases) {
        auto t = makeTransport(r.d(), c.kind, nullptr);
        if (c.base == 0) {
            EXPECT_EQ(t, nullptr) << c.kind;
            continue;
        }
        ASSERT_NE(t, nullptr) << c.kind;
        EXPECT_EQ(t->kind(), c.base);
        EXPECT_EQ(t->record(), r.d());
    }
    EXPECT_EQ(makeTransport(nullptr, 2, nullptr), nullptr);
}

// Nothing opened: calls answer "nothing", no crash, state stays 0.
TEST(HostTransportKinds, UnopenedTransportsDoNothing)
{
    for (int kind : {2, 3, 4, 5}) {
        Record r;
        auto t = makeTransport(r.d(), kind, nullptr);  // no log callback either
        ASSERT_NE(t, nullptr);
        SCOPED_TRACE(kind);
        t->poll();
        EXPECT_EQ(r.state(), 0u);
        expectInert(*t, 20);
        EXPECT_EQ(t->write(nullptr, 5, 0), 0);
        EXPECT_LE(t->read(nullptr, 5, 0), 0);
        t->close();
        t->close();
        EXPECT_EQ(r.state(), 0u);
    }
}

// ---- TCP client ---------------------------------------------------------------

TEST(HostTransportTcpClient, ConnectEchoPeerCloseAndClose)
{
    for (const char* ip : {"127.0.0.1", "::1", "[::1]", " 127.0.0.1 "}) {
        SCOPED_TRACE(ip);
        std::string bare = ip;
        bare.erase(std::remove_if(bare.begin(), bare.end(), [](char c) { return c == ' ' || c == '[' || c == ']'; }),
                   bare.end());
        Sock listener(SOCK_STREAM, bare.c_str(), true);
        ASSERT_GE(listener.fd, 0);
        Record r;
        r.address(ip);
        r.d()->port = listener.port();
        Logs logs;
        auto t = makeTransport(r.d(), KVO_DRV_TCP_CLIENT | KVO_DRV_EXTENDED, logs.fn());
        t->open();
        uint32_t first = r.state();
        EXPECT_TRUE(first == KVO_DRV_CONNECTING || first == kConnected) << first;
        ASSERT_TRUE(waitState(*t, [](uint32_t s) { return s == kConnected; })) << r.state() << logs.all();
        Sock peer;
        peer.fd = ::accept(listener.fd, nullptr, nullptr);
        ASSERT_GE(peer.fd, 0);

        // both ways, every byte value
        auto bytes = allBytes();
        EXPECT_EQ(t->write(bytes.data(), int(bytes.size()), 1000), int(bytes.size()));
        EXPECT_EQ(readExactly(peer.fd, bytes.size()), bytes);
        writeAll(peer.fd, bytes);
        ASSERT_TRUE(waitState(*t, [](uint32_t s) { return s == (kConnected | KVO_DRV_READ); }));
        EXPECT_EQ(readExactly(*t, bytes.size()), bytes);
        t->poll();
        EXPECT_EQ(r.state(), kConnected);  // read bit gone once drained

        // bytes sent just before the peer closes are still delivered
        uint8_t last[3] = {0x68, 0x04, 0x07};
        ASSERT_EQ(::write(peer.fd, last, 3), 3);
        peer = Sock();
        ASSERT_TRUE(waitState(*t, [](uint32_t s) { return (s & KVO_DRV_READ) || !connected(s); }));
        EXPECT_EQ(readExactly(*t, 3), std::vector<uint8_t>(last, last + 3));
        ASSERT_TRUE(waitState(*t, [](uint32_t s) { return !connected(s); }));
        EXPECT_EQ(r.state(), KVO_DRV_ERROR);
        EXPECT_TRUE(logs.has("closed by the peer"));
        EXPECT_EQ(t->write(bytes.data(), 4, 0), 0);
        EXPECT_LE(t->read(last, 3, 0), 0);

        t->close();
        EXPECT_EQ(r.state(), 0u);
        t->close();
        EXPECT_EQ(r.state(), 0u);
    }
}

TEST(HostTransportTcpClient, RefusedConnectIsAnErrorNotAConnection)
{
    Sock closedPort(SOCK_STREAM, "127.0.0.1", false);  // bound, never listening
    ASSERT_GE(closedPort.fd, 0);
    Record r;
    r.address("127.0.0.1");
    r.d()->port = closedPort.port();
    Logs logs;
    auto t = makeTransport(r.d(), KVO_DRV_TCP_CLIENT, logs.fn());
    t->open();
    ASSERT_TRUE(waitState(*t, [](uint32_t s) { return !(s & KVO_DRV_CONNECTING); }));
    EXPECT_EQ(r.state(), KVO_DRV_ERROR);
    EXPECT_TRUE(logs.has(std::strerror(ECONNREFUSED), 2)) << logs.all();
    expectInert(*t);

    // a later open() connects once something listens
    ASSERT_EQ(::listen(closedPort.fd, 1), 0);
    t->open();
    EXPECT_TRUE(waitState(*t, [](uint32_t s) { return s == kConnected; }));
    t->close();
    EXPECT_EQ(r.state(), 0u);
}

TEST(HostTransportTcpClient, UnusableAddressOrPortIsAnError)
{
    struct {
        const char* address;
        uint32_t port;
    } cases[] = {{"", 2404},           {"localhost", 2404}, {"1.2.3.4.5", 2404}, {"127.0.0.1", 0},
                 {"127.0.0.1", 65536}, {"::1::2", 2404},    {"[", 2404}};
    for (const auto& c : cases) {
        Record r;
        r.address(c.address);
        r.d()->port = c.port;
        Logs logs;
        auto t = makeTransport(r.d(), KVO_DRV_TCP_CLIENT, logs.fn());
        t->open();
        EXPECT_EQ(r.state(), KVO_DRV_ERROR) << c.address << " " << c.port;
        EXPECT_FALSE(logs.lines.empty());
        t->close();
        EXPECT_EQ(r.state(), 0u);
    }
    // 80 address bytes without a terminating NUL are read no further
    Record r;
    std::memset(r.d()->u.address, '1', KVO_DRV_ADDRESS);
    r.d()->port = 1;
    auto t = makeTransport(r.d(), KVO_DRV_TCP_CLIENT, nullptr);
    t->open();
    EXPECT_EQ(r.state(), KVO_DRV_ERROR);
}

// ---- a connected pair of either TCP kind -----------------------------------------

struct TcpPair {
    Record r;
    Logs logs;
    std::unique_ptr<Transport> t;
    Sock listener;
    PortReservation reservation;
    Sock peer;

    // kind 2: the transport connects to a test listener; kind 3: a test client
    // connects to the transport.
    bool make(int kind)
    {
        r.address("127.0.0.1");
        if ((kind & ~KVO_DRV_EXTENDED) == KVO_DRV_TCP_SERVER)
            r.address("");
        t = makeTransport(r.d(), kind, logs.fn());
        if ((kind & ~KVO_DRV_EXTENDED) == KVO_DRV_TCP_CLIENT) {
            listener = Sock(SOCK_STREAM, "127.0.0.1", true);
            r.d()->port = listener.port();
            t->open();
            if (!waitState(*t, [](uint32_t s) { return s == kConnected; }))
                return false;
            peer.fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
        } else {
            r.d()->port = reservation.port();
            t->open();
            if (r.state() != KVO_DRV_LISTENING)
                return false;
            peer = connectTo("127.0.0.1", reservation.port());
            if (!waitState(*t, [](uint32_t s) { return s == kConnected; }))
                return false;
        }
        return peer.fd >= 0;
    }
};

TEST(HostTransportTcp, PartialWritesWithinTheTimeAndByteExactStream)
{
    for (int kind : {KVO_DRV_TCP_CLIENT, KVO_DRV_TCP_SERVER}) {
        SCOPED_TRACE(kind);
        TcpPair p;
        ASSERT_TRUE(p.make(kind)) << p.logs.all();
        std::vector<uint8_t> big(16 << 20);
        for (size_t i = 0; i < big.size(); ++i)
            big[i] = uint8_t(i * 7 + (i >> 11));

        // the peer does not read: a write takes what fits and returns in time
        int first = p.t->write(big.data(), int(big.size()), 0);
        EXPECT_GT(first, 0);
        EXPECT_LT(size_t(first), big.size());
        auto t0 = std::chrono::steady_clock::now();
        int more = p.t->write(big.data() + first, int(big.size()) - first, 100);
        auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_GE(more, 0);
        EXPECT_LT(took, std::chrono::seconds(3));
        size_t sent = size_t(first + more);
        EXPECT_TRUE(connected(p.r.state()));

        // drain alternately; nothing lost, nothing doubled
        std::vector<uint8_t> got;
        got.reserve(big.size());
        std::vector<uint8_t> buf(1 << 16);
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (got.size() < big.size() && std::chrono::steady_clock::now() < end) {
            if (sent < big.size())
                sent += size_t(p.t->write(big.data() + sent, int(big.size() - sent), 0));
            pollfd pf{p.peer.fd, POLLIN, 0};
            ::poll(&pf, 1, 50);
            ssize_t n = ::recv(p.peer.fd, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n > 0)
                got.insert(got.end(), buf.begin(), buf.begin() + n);
        }
        EXPECT_EQ(sent, big.size());
        EXPECT_TRUE(got == big);
    }
}

TEST(HostTransportTcp, ReadWaitsAtMostItsTime)
{
    for (int kind : {KVO_DRV_TCP_CLIENT, KVO_DRV_TCP_SERVER}) {
        TcpPair p;
        ASSERT_TRUE(p.make(kind));
        uint8_t b[16];
        EXPECT_EQ(p.t->read(b, sizeof b, 0), 0);
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(p.t->read(b, sizeof b, 30), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
        EXPECT_TRUE(connected(p.r.state()));
        // a read that waits ends early when bytes come
        uint8_t x = 0x5A;
        ASSERT_EQ(::write(p.peer.fd, &x, 1), 1);
        EXPECT_EQ(p.t->read(b, sizeof b, kWaitMs), 1);
        EXPECT_EQ(b[0], 0x5A);
    }
}

// ---- TCP server -----------------------------------------------------------------

// A line's main server (the extended kind).
TEST(HostTransportTcpServer, OneClientAtATimeReopenAfterItLeavesClose)
{
    int fdsBefore = countFds();
    {
        TcpPair p;
        ASSERT_TRUE(p.make(KVO_DRV_TCP_SERVER | KVO_DRV_EXTENDED)) << p.logs.all();
        uint16_t port = p.reservation.port();
        std::vector<pollfd> fds;
        p.t->waitFds(fds);
        EXPECT_EQ(fds.size(), 2u);  // client and listener

        // a second client is turned away; the first keeps working
        Sock second = connectTo("127.0.0.1", port);
        ASSERT_GE(second.fd, 0);
        bool refused = false;
        for (int i = 0; i < 100 && !refused; ++i) {
            p.t->poll();
            refused = p.logs.has("refused");
            if (!refused)
                waitReadable(second.fd, 50);
        }
        EXPECT_TRUE(refused) << p.logs.all();
        EXPECT_TRUE(peerClosed(second.fd));
        EXPECT_EQ(p.r.state(), kConnected);
        auto bytes = allBytes();
        writeAll(p.peer.fd, bytes);
        EXPECT_EQ(readExactly(*p.t, bytes.size()), bytes);
        EXPECT_EQ(p.t->write(bytes.data(), int(bytes.size()), 1000), int(bytes.size()));
        EXPECT_EQ(readExactly(p.peer.fd, bytes.size()), bytes);

        // a protocol opens on every connect attempt: the connected client stays
        p.t->open();
        EXPECT_EQ(p.r.state(), kConnected);
        writeAll(p.peer.fd, bytes);
        EXPECT_EQ(readExactly(*p.t, bytes.size()), bytes);

        // the client leaves: reopen, and nobody is taken until the next open()
        p.peer = Sock();
        ASSERT_TRUE(waitState(*p.t, [](uint32_t s) { return s == KVO_DRV_REOPEN; })) << p.r.state();
        EXPECT_TRUE(p.logs.has("closed by the peer"));
        Sock third = connectTo("127.0.0.1", port);
        ASSERT_GE(third.fd, 0);
        fds.clear();
        p.t->waitFds(fds);
        EXPECT_TRUE(fds.empty());
        for (int i = 0; i < 3; ++i)
            p.t->poll();
        EXPECT_EQ(p.r.state(), KVO_DRV_REOPEN);
        uint8_t b[4];
        EXPECT_EQ(p.t->write(b, 4, 0), 0);
        EXPECT_LE(p.t->read(b, 4, 0), 0);

        p.t->open();
        EXPECT_TRUE(waitState(*p.t, [](uint32_t s) { return s == kConnected; })) << p.r.state();
        uint8_t x = 0x42;
        ASSERT_EQ(::write(third.fd, &x, 1), 1);
        EXPECT_EQ(readExactly(*p.t, 1), std::vector<uint8_t>{0x42});

        // close: the client goes, state 0, and nobody is taken; the port stays
        // bound, so a client that connects now waits instead of being refused
        p.t->close();
        EXPECT_EQ(p.r.state(), 0u);
        EXPECT_TRUE(peerClosed(third.fd));
        Sock waiting = connectTo("127.0.0.1", port);
        ASSERT_GE(waiting.fd, 0);
        fds.clear();
        p.t->waitFds(fds);
        EXPECT_TRUE(fds.empty());
        p.t->poll();
        p.t->close();
        EXPECT_EQ(p.r.state(), 0u);
        EXPECT_LE(p.t->read(b, 4, 0), 0);

        // the next open takes it, without a refusal
        size_t logsBefore = p.logs.lines.size();
        p.t->open();
        EXPECT_TRUE(p.logs.has("listening (the port stayed bound since the close)", 4)) << p.logs.all();
        EXPECT_TRUE(waitState(*p.t, [](uint32_t s) { return s == kConnected; })) << p.r.state();
        ASSERT_EQ(::write(waiting.fd, &x, 1), 1);
        EXPECT_EQ(readExactly(*p.t, 1), std::vector<uint8_t>{0x42});
        for (size_t i = logsBefore; i < p.logs.lines.size(); ++i)
            EXPECT_EQ(p.logs.lines[i].second.find("refused"), std::string::npos) << p.logs.all();

        // a line that stays closed lets the port go after the grace time
        p.t->close();
        auto closedAt = std::chrono::steady_clock::now();
        p.t->housekeep(closedAt + std::chrono::milliseconds(kListenerGraceMs / 2));
        EXPECT_GE(connectTo("127.0.0.1", port).fd, 0);
        p.t->housekeep(closedAt + std::chrono::milliseconds(kListenerGraceMs + 1000));
        EXPECT_TRUE(p.logs.has("port released", 4)) << p.logs.all();
        EXPECT_LT(connectTo("127.0.0.1", port).fd, 0);
        EXPECT_EQ(p.r.state(), 0u);

        // and it opens again after that
        p.t->open();
        EXPECT_EQ(p.r.state(), KVO_DRV_LISTENING);
        Sock fourth = connectTo("127.0.0.1", port);
        EXPECT_TRUE(waitState(*p.t, [](uint32_t s) { return s == kConnected; }));
        // the end of the run lets the port go at once
        p.t->release();
        EXPECT_EQ(p.r.state(), 0u);
        EXPECT_TRUE(peerClosed(fourth.fd));
        EXPECT_LT(connectTo("127.0.0.1", port).fd, 0);
        p.t->open();
        Sock fifth = connectTo("127.0.0.1", port);
        EXPECT_TRUE(waitState(*p.t, [](uint32_t s) { return s == kConnected; }));
        p.t.reset();  // the destructor closes too
        EXPECT_TRUE(peerClosed(fifth.fd));
    }
    EXPECT_EQ(countFds(), fdsBefore);
}

// A plain listener (a configuration tunnel's) lets its port go at the close.
TEST(HostTransportTcpServer, PlainListenerReleasesItsPortAtTheClose)
{
    TcpPair p;
    ASSERT_TRUE(p.make(KVO_DRV_TCP_SERVER)) << p.logs.all();
    uint16_t port = p.reservation.port();
    p.t->close();
    EXPECT_EQ(p.r.state(), 0u);
    EXPECT_TRUE(peerClosed(p.peer.fd));
    EXPECT_LT(connectTo("127.0.0.1", port).fd, 0);
    p.t->open();
    EXPECT_EQ(p.r.state(), KVO_DRV_LISTENING);
    EXPECT_GE(connectTo("127.0.0.1", port).fd, 0);
}

// A client that sent bytes nobody read and left still looks connected (its
// bytes wait before its end): a new client is not refused behind it.  The one
// that left is let go (reopen), and the next open takes the new one.
TEST(HostTransportTcpServer, ClientThatLeftDoesNotKeepTheNextOut)
{
    TcpPair p;
    ASSERT_TRUE(p.make(KVO_DRV_TCP_SERVER | KVO_DRV_EXTENDED)) << p.logs.all();
    uint16_t port = p.reservation.port();
    const std::vector<uint8_t> unread = {1, 2, 3};
    writeAll(p.peer.fd, unread);
    p.peer = Sock();
    // alone, it still counts: its bytes are read before its end
    ASSERT_TRUE(waitState(*p.t, [](uint32_t s) { return s == (kConnected | KVO_DRV_READ); })) << p.r.state();
    p.t->poll();
    EXPECT_EQ(p.r.state(), kConnected | KVO_DRV_READ);

    Sock next = connectTo("127.0.0.1", port);
    ASSERT_GE(next.fd, 0);
    ASSERT_TRUE(waitState(*p.t, [](uint32_t s) { return s == KVO_DRV_REOPEN; })) << p.r.state();
    EXPECT_TRUE(p.logs.has("with a new client waiting", 4)) << p.logs.all();
    p.t->open();
    ASSERT_TRUE(waitState(*p.t, [](uint32_t s) { return s == kConnected; })) << p.r.state();
    uint8_t x = 0x42;
    ASSERT_EQ(::write(next.fd, &x, 1), 1);
    EXPECT_EQ(readExactly(*p.t, 1), std::vector<uint8_t>{0x42});
    EXPECT_FALSE(p.logs.has("refused")) << p.logs.all();
}

// A port scan of a server that serves its client: every refusal is reset, the
// log gets one line with a count, not one line each.
TEST(HostTransportTcpServer, RefusedConnectionsAreLoggedAtMostOnceASecond)
{
    TcpPair p;
    ASSERT_TRUE(p.make(KVO_DRV_TCP_SERVER)) << p.logs.all();
    uint16_t port = p.reservation.port();
    for (int i = 0; i < 20; ++i) {
        Sock s = connectTo("127.0.0.1", port);
        ASSERT_GE(s.fd, 0);
        bool gone = false;
        for (int k = 0; k < 100 && !gone; ++k) {
            p.t->poll();
            gone = waitReadable(s.fd, 10);
        }
        EXPECT_TRUE(peerClosed(s.fd)) << i;
    }
    size_t refusals = 0;
    for (const auto& l : p.logs.lines)
        refusals += l.second.find("refused") != std::string::npos;
    EXPECT_GE(refusals, 1u);
    EXPECT_LE(refusals, 3u) << p.logs.all();  // the test may straddle a second or two
    EXPECT_TRUE(p.logs.has("(1 refused so far)", 3)) << p.logs.all();
    EXPECT_EQ(p.r.state(), kConnected);
}

TEST(HostTransportTcpServer, OnlyTheNamedClientAddressIsAccepted)
{
    PortReservation port;
    Record r;
    r.address("127.0.0.2");
    r.d()->port = port.port();
    Logs logs;
    auto t = makeTransport(r.d(), KVO_DRV_TCP_SERVER | KVO_DRV_EXTENDED, logs.fn());
    t->open();
    ASSERT_EQ(r.state(), KVO_DRV_LISTENING) << logs.all();

    Sock stranger = connectTo("127.0.0.1", port.port(), "127.0.0.1");
    ASSERT_GE(stranger.fd, 0);
    EXPECT_TRUE(waitState(*t, [&](uint32_t) { return logs.has("not the configured client", 3); })) << logs.all();
    EXPECT_EQ(r.state(), KVO_DRV_LISTENING);
    EXPECT_TRUE(peerClosed(stranger.fd));

    Sock named = connectTo("127.0.0.1", port.port(), "127.0.0.2");
    ASSERT_GE(named.fd, 0);
    EXPECT_TRUE(waitState(*t, [](uint32_t s) { return s == kConnected; })) << logs.all();
    t->close();
    EXPECT_EQ(r.state(), 0u);
}

TEST(HostTransportTcpServer, ListenerThatCannotBeOpenedIsAnError)
{
    PortReservation port;
    Record r1, r2;
    r1.d()->port = port.port();
    r2.d()->port = port.port();
    Logs logs;
    auto first = makeTransport(r1.d(), KVO_DRV_TCP_SERVER, nullptr);
    auto second = makeTransport(r2.d(), KVO_DRV_TCP_SERVER, logs.fn());
    first->open();
    ASSERT_EQ(r1.state(), KVO_DRV_LISTENING);
    second->open();  // the port is taken
    EXPECT_EQ(r2.state(), KVO_DRV_ERROR);
    EXPECT_TRUE(logs.has(std::strerror(EADDRINUSE), 2)) << logs.all();
    second->poll();
    EXPECT_EQ(r2.state(), KVO_DRV_ERROR);
    second->close();
    EXPECT_EQ(r2.state(), 0u);

    struct {
        const char* address;
        uint32_t port;
    } bad[] = {{"", 0}, {"", 70000}, {"no.such.host", port.port()}};
    for (const auto& c : bad) {
        Record r;
        r.address(c.address);
        r.d()->port = c.port;
        auto t = makeTransport(r.d(), KVO_DRV_TCP_SERVER, nullptr);
        t->open();
        EXPECT_EQ(r.state(), KVO_DRV_ERROR) << c.address << " " << c.port;
    }
}

// ---- UDP ------------------------------------------------------------------------

uint16_t freeUdpPort()
{
    Sock s(SOCK_DGRAM, "0.0.0.0", false);
    return s.port();
}

TEST(HostTransportUdp, DatagramsWithThePeerOnlyBothWays)
{
    for (const char* ip : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(ip);
        Sock peer(SOCK_DGRAM, ip, false);
        ASSERT_GE(peer.fd, 0);
        uint16_t local = freeUdpPort();
        Record r;
        r.address(ip);
        r.d()->port = peer.port();
        r.d()->portLocal = local;
        Logs logs;
        auto t = makeTransport(r.d(), KVO_DRV_UDP | KVO_DRV_EXTENDED, logs.fn());
        t->open();
        ASSERT_EQ(r.state(), kConnected) << logs.all();

        // out: one datagram, from the configured local port
        auto bytes = allBytes();
        EXPECT_EQ(t->write(bytes.data(), int(bytes.size()), 100), int(bytes.size()));
        ASSERT_TRUE(waitReadable(peer.fd));
        uint8_t buf[2048];
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(peer.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        ASSERT_EQ(n, 256);
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + n), bytes);
        uint16_t fromPort = from.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(from).sin6_port)
                                                       : ntohs(reinterpret_cast<sockaddr_in&>(from).sin_port);
        EXPECT_EQ(fromPort, local);

        // in: a stranger's datagram is dropped, the peer's come one per read
        Sock stranger(SOCK_DGRAM, ip, false);
        const char junk[] = "junk";
        ASSERT_EQ(::sendto(stranger.fd, junk, 4, 0, reinterpret_cast<sockaddr*>(&from), len), 4);
        ASSERT_TRUE(waitState(*t, [&](uint32_t) { return logs.has("dropped", 3); })) << logs.all();
        EXPECT_EQ(r.state(), kConnected);
        EXPECT_EQ(t->read(buf, sizeof buf, 0), 0);

        ASSERT_EQ(::sendto(peer.fd, bytes.data(), 256, 0, reinterpret_cast<sockaddr*>(&from), len), 256);
        ASSERT_EQ(::sendto(peer.fd, bytes.data() + 10, 5, 0, reinterpret_cast<sockaddr*>(&from), len), 5);
        ASSERT_TRUE(waitState(*t, [](uint32_t s) { return s == (kConnected | KVO_DRV_READ); }));
        ASSERT_EQ(t->read(buf, sizeof buf, 100), 256);
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + 256), bytes);
        ASSERT_EQ(t->read(buf, sizeof buf, 1000), 5);
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + 5), std::vector<uint8_t>(bytes.begin() + 10, bytes.begin() + 15));

        // a datagram longer than the buffer is cut, the rest is not read later
        ASSERT_EQ(::sendto(peer.fd, bytes.data(), 100, 0, reinterpret_cast<sockaddr*>(&from), len), 100);
        ASSERT_EQ(t->read(buf, 10, 1000), 10);
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + 10), std::vector<uint8_t>(bytes.begin(), bytes.begin() + 10));
        EXPECT_EQ(t->read(buf, sizeof buf, 0), 0);
        t->poll();
        EXPECT_EQ(r.state(), kConnected);

        t->close();
        EXPECT_EQ(r.state(), 0u);
        EXPECT_LE(t->read(buf, sizeof buf, 0), 0);
        EXPECT_EQ(t->write(buf, 4, 0), 0);
    }
}

TEST(HostTransportUdp, UnusableSettingsAreAnError)
{
    Sock taken(SOCK_DGRAM, "0.0.0.0", false);
    struct {
        const char* address;
        uint32_t port;
        uint32_t local;
    } cases[] = {{"", 5000, 0},
                 {"host.name", 5000, 0},
                 {"127.0.0.1", 0, 0},
                 {"127.0.0.1", 5000, 70000},
                 {"127.0.0.1", 5000, taken.port()}};
    for (const auto& c : cases) {
        Record r;
        r.address(c.address);
        r.d()->port = c.port;
        r.d()->portLocal = c.local;
        Logs logs;
        auto t = makeTransport(r.d(), KVO_DRV_UDP, logs.fn());
        t->open();
        EXPECT_EQ(r.state(), KVO_DRV_ERROR) << c.address << " " << c.port << " " << c.local;
        EXPECT_FALSE(logs.lines.empty());
        uint8_t b[4] = {};
        EXPECT_EQ(t->write(b, 4, 0), 0);
        t->close();
        EXPECT_EQ(r.state(), 0u);
    }
}

// ---- serial ---------------------------------------------------------------------

struct Pty {
    int master = -1, slave = -1;
    std::string name;
    Pty()
    {
        char buf[128];
        if (openpty(&master, &slave, buf, nullptr, nullptr) == 0)
            name = buf;
        if (master >= 0)
            fcntl(master, F_SETFD, FD_CLOEXEC);
    }
    ~Pty()
    {
        if (master >= 0)
            ::close(master);
        if (slave >= 0)
            ::close(slave);
    }
};

TEST(HostTransportSerial, PtyTakesTheLineSettingsAndCarriesEveryByte)
{
    struct {
        int32_t baud, bits, parity, stop;
        speed_t speed;
        bool twoStop, stick;
    } cases[] = {
        {9600, 8, 0, 1, B9600, false, false},     {19200, 7, 2, 1, B19200, false, false},
        {1200, 5, 3, 2, B1200, true, false},      {115200, 8, 4, 1, B115200, false, true},
        {38400, 6, 5, 3, B38400, true, true},     {57600, 8, 0, 2, B57600, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.baud);
        Pty pty;
        ASSERT_FALSE(pty.name.empty());
        ASSERT_LE(pty.name.size(), size_t(KVO_DRV_SERIAL_NAME));
        Record r;
        r.serial(pty.name, c.baud, c.bits, c.parity, c.stop);
        Logs logs;
        auto t = makeTransport(r.d(), KVO_DRV_SERIAL | KVO_DRV_EXTENDED, logs.fn());
        t->open();
        ASSERT_EQ(r.state(), kConnected) << logs.all();

        // the port's own settings (a pty keeps speed, stop bits and stick parity;
        // its data size and parity are fixed by the kernel)
        termios tio{};
        ASSERT_EQ(tcgetattr(pty.slave, &tio), 0);
        EXPECT_EQ(cfgetispeed(&tio), c.speed);
        EXPECT_EQ(cfgetospeed(&tio), c.speed);
        EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, c.twoStop);
        EXPECT_EQ((tio.c_cflag & CMSPAR) != 0, c.stick);
        EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
        EXPECT_EQ(tio.c_oflag & OPOST, 0u);
        EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL | ISTRIP), 0u);
        EXPECT_EQ(tio.c_cflag & CRTSCTS, 0u);
        EXPECT_NE(tio.c_cflag & CLOCAL, 0u);
        EXPECT_EQ(tio.c_cc[VMIN], 0);
        EXPECT_EQ(logs.has("one and a half", 3), c.stop == 3);

        auto bytes = allBytes();
        writeAll(pty.master, bytes);
        ASSERT_TRUE(waitState(*t, [](uint32_t s) { return s == (kConnected | KVO_DRV_READ); }));
        EXPECT_EQ(readExactly(*t, bytes.size()), bytes);
        EXPECT_EQ(t->write(bytes.data(), int(bytes.size()), 1000), int(bytes.size()));
        EXPECT_EQ(readExactly(pty.master, bytes.size()), bytes);
        uint8_t b[8];
        EXPECT_EQ(t->read(b, sizeof b, 0), 0);
        t->poll();
        EXPECT_EQ(r.state(), kConnected);

        t->close();
        EXPECT_EQ(r.state(), 0u);
        t->close();
        EXPECT_EQ(r.state(), 0u);
    }
}

TEST(HostTransportSerial, HangUpOfTheFarEndIsAnError)
{
    Pty pty;
    Record r;
    r.serial(pty.name, 9600, 8, 0, 1);
    Logs logs;
    auto t = makeTransport(r.d(), KVO_DRV_SERIAL, logs.fn());
    t->open();
    ASSERT_EQ(r.state(), kConnected);
    ::close(pty.master);
    pty.master = -1;
    EXPECT_TRUE(waitState(*t, [](uint32_t s) { return !connected(s); }));
    EXPECT_EQ(r.state(), KVO_DRV_ERROR);
    uint8_t b[4] = {};
    EXPECT_EQ(t->write(b, 4, 0), 0);
    EXPECT_LE(t->read(b, 4, 0), 0);
    t->close();
    EXPECT_EQ(r.state(), 0u);
}

// A port that hangs up while a read waits for bytes (a USB adapter pulled, the
// other end of a pty pair closed): a hung-up port reads 0 bytes and polls
// readable for ever, so the read must end the stream, not go round until its
// time is up, and never beyond.  Level-2 log, error state, the descriptor gone.
TEST(HostTransportSerial, HangUpEndsAWaitingRead)
{
    for (int waitMs : {0, 3000}) {
        SCOPED_TRACE(waitMs);
        Pty pty;
        Record r;
        r.serial(pty.name, 9600, 8, 0, 1);
        Logs logs;
        auto t = makeTransport(r.d(), KVO_DRV_SERIAL | KVO_DRV_EXTENDED, logs.fn());
        t->open();
        ASSERT_EQ(r.state(), kConnected);
        std::thread closer([&pty] {
            ::poll(nullptr, 0, 100);
            ::close(pty.master);
            pty.master = -1;
        });
        uint8_t b[16];
        int got = 0;
        double cpu = testnet::cpuSeconds();
        auto start = std::chrono::steady_clock::now();
        // a read without a wait returns at once: repeat it until the hang-up
        while ((got = t->read(b, sizeof b, waitMs)) == 0 &&
               std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
            ::poll(nullptr, 0, 5);
        closer.join();
        EXPECT_EQ(got, -1);
        if (waitMs) {
            EXPECT_LT(testnet::cpuSeconds() - cpu, 1.0);  // the read waited, it did not go round
        }
        EXPECT_EQ(r.state(), KVO_DRV_ERROR);
        EXPECT_TRUE(logs.has("hang-up or device error", 2)) << logs.all();
        std::vector<pollfd> fds;
        t->waitFds(fds);
        EXPECT_TRUE(fds.empty());
    }
}

TEST(HostTransportSerial, PortThatCannotBeUsedIsAnErrorAndLeavesTheDeviceAlone)
{
    Pty pty;
    termios before{};
    ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
    struct {
        std::string name;
        int32_t baud, bits, parity, stop;
    } cases[] = {
        {pty.name, -1, 8, 0, 1},     {pty.name, 14400, 8, 0, 1}, {pty.name, 0, 8, 0, 1},
        {pty.name, 9600, -1, 0, 1},  {pty.name, 9600, 4, 0, 1},  {pty.name, 9600, 9, 0, 1},
        {pty.name, 9600, 8, -1, 1},  {pty.name, 9600, 8, 1, 1},  {pty.name, 9600, 8, 6, 1},
        {pty.name, 9600, 8, 0, -1},  {pty.name, 9600, 8, 0, 0},  {pty.name, 9600, 8, 0, 4},
        {"", 9600, 8, 0, 1},         {"/nonexistent/tty", 9600, 8, 0, 1},
        {"/dev/null", 9600, 8, 0, 1},  // not a terminal
    };
    int fdsBefore = countFds();
    for (const auto& c : cases) {
        Record r;
        r.serial(c.name, c.baud, c.bits, c.parity, c.stop);
        Logs logs;
        auto t = makeTransport(r.d(), KVO_DRV_SERIAL, logs.fn());
        t->open();
        EXPECT_EQ(r.state(), KVO_DRV_ERROR) << c.name << " " << c.baud << " " << c.bits << " " << c.parity << " " << c.stop;
        EXPECT_TRUE(!logs.lines.empty() && logs.lines[0].first == 2);
        expectInert(*t);
        t->close();
        EXPECT_EQ(r.state(), 0u);
    }
    EXPECT_EQ(countFds(), fdsBefore);
    termios after{};
    ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
    EXPECT_EQ(after.c_lflag, before.c_lflag);
}

// The full settings, including what a pty does not keep.
TEST(HostTransportSerial, LineSettingsFromTheRecordValues)
{
    struct {
        int32_t baud, bits, parity, stop;
        speed_t speed;
        tcflag_t cflag;  // of CSIZE | PARENB | PARODD | CMSPAR | CSTOPB
        bool noted;
    } ok[] = {
        {1200, 5, 0, 1, B1200, CS5, false},
        {2400, 6, 2, 1, B2400, CS6 | PARENB, false},
        {4800, 7, 3, 2, B4800, CS7 | PARENB | PARODD | CSTOPB, false},
        {9600, 8, 4, 1, B9600, CS8 | PARENB | CMSPAR, false},
        {19200, 8, 5, 1, B19200, CS8 | PARENB | PARODD | CMSPAR, false},
        {115200, 8, 0, 3, B115200, CS8 | CSTOPB, true},
    };
    const tcflag_t mask = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB;
    for (const auto& c : ok) {
        termios t{};
        t.c_cflag = CS5 | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;  // stale bits are replaced
        t.c_iflag = IXON | IXOFF;
        std::string why, note;
        ASSERT_TRUE(serialTermios(c.baud, c.bits, c.parity, c.stop, t, why, note)) << c.baud << why;
        EXPECT_EQ(t.c_cflag & mask, c.cflag) << c.baud;
        EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
        EXPECT_EQ(t.c_iflag & (IXON | IXOFF), 0u);
        EXPECT_EQ(cfgetospeed(&t), c.speed);
        EXPECT_EQ(!note.empty(), c.noted);
    }
    struct {
        int32_t baud, bits, parity, stop;
    } bad[] = {{-1, 8, 0, 1}, {14400, 8, 0, 1}, {9600, 9, 0, 1}, {9600, 8, 7, 1}, {9600, 8, 1, 1}, {9600, 8, 0, 5}};
    for (const auto& c : bad) {
        termios t{};
        std::string why, note;
        EXPECT_FALSE(serialTermios(c.baud, c.bits, c.parity, c.stop, t, why, note));
        EXPECT_FALSE(why.empty());
    }
}

TEST(HostTransportSerial, DevicePathOfAPortName)
{
    struct {
        const char* name;
        const char* path;
    } cases[] = {{"/dev/ttyO3", "/dev/ttyO3"}, {"COM1", "/dev/ttyS0"},  {"com12", "/dev/ttyS11"},
                 {"ttyUSB0", "/dev/ttyUSB0"},  {"COM0", "/dev/COM0"},   {"COMx", "/dev/COMx"}};
    for (const auto& c : cases)
        EXPECT_EQ(serialDevicePath(c.name), c.path);
}

}  // namespace
