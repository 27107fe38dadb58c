// Host TCP transports against real peers on loopback, and the kinds makeTransport serves.
#include "host_transport_util.h"

using namespace transporttest;

namespace {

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

        // close: the client goes, state 0, and nobody is taken; the line may
        // work (no test of it given), so the port keeps listening and a client
        // that connects now waits instead of being refused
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

// What a client connecting to the port gets: 0 when connected, else errno.
int connectError(uint16_t port)
{
    errno = 0;
    Sock s = connectTo("127.0.0.1", port);
    return s.fd >= 0 ? 0 : (errno ? errno : -1);
}

// The far end was reset (not closed in order) before any byte came.
bool wasReset(int fd)
{
    if (!waitReadable(fd))
        return false;
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) < 0 && errno == ECONNRESET;
}

// A line's server whose line may not work (stopped, on a reserve server)
// completes no connection: its close, or the first wait after the line may no
// longer work, lets the port go, so a client is refused at once and one that
// waited in the backlog is reset; once the line may work again it listens at
// the next open.  While the line may work a close keeps listening (above).
TEST(HostTransportTcpServer, LineThatMayNotWorkCompletesNoConnection)
{
    PortReservation port;
    Record r;
    r.address("");
    r.d()->port = port.port();
    Logs logs;
    bool works = true;
    auto t = makeTransport(r.d(), KVO_DRV_TCP_SERVER | KVO_DRV_EXTENDED, logs.fn(), [&works] { return works; });
    auto released = [&] { return logs.has("the line may not work, port released", 4); };

    // closed while it may work: a client waits in the backlog; the line stops
    // before it opens again: the next wait resets it, the next client is refused
    t->open();
    ASSERT_EQ(r.state(), KVO_DRV_LISTENING) << logs.all();
    t->close();
    Sock waiting = connectTo("127.0.0.1", port.port());
    ASSERT_GE(waiting.fd, 0);
    works = false;
    t->housekeep(std::chrono::steady_clock::now());
    EXPECT_TRUE(released()) << logs.all();
    EXPECT_TRUE(wasReset(waiting.fd));
    EXPECT_EQ(connectError(port.port()), ECONNREFUSED);
    EXPECT_EQ(r.state(), 0u);
    expectInert(*t);

    // works again: the next open listens and takes a client
    works = true;
    t->open();
    ASSERT_EQ(r.state(), KVO_DRV_LISTENING) << logs.all();
    Sock client = connectTo("127.0.0.1", port.port());
    ASSERT_TRUE(waitState(*t, [](uint32_t s) { return s == kConnected; })) << r.state();
    // a second client has not been turned away yet (no poll since) when the
    // line stops: the close ends the first and resets the second
    Sock second = connectTo("127.0.0.1", port.port());
    ASSERT_GE(second.fd, 0);
    works = false;
    logs.lines.clear();
    t->close();
    EXPECT_EQ(r.state(), 0u);
    EXPECT_TRUE(released()) << logs.all();
    EXPECT_TRUE(peerClosed(client.fd));
    EXPECT_TRUE(wasReset(second.fd));
    EXPECT_EQ(connectError(port.port()), ECONNREFUSED);
    // closed again while it may not work: nothing more to let go, no log
    logs.lines.clear();
    t->close();
    t->housekeep(std::chrono::steady_clock::now());
    EXPECT_FALSE(released()) << logs.all();

    // a client that left (reopen) while the line stops: the close resets the
    // one that waits behind it
    works = true;
    t->open();
    Sock third = connectTo("127.0.0.1", port.port());
    ASSERT_TRUE(waitState(*t, [](uint32_t s) { return s == kConnected; })) << r.state();
    third = Sock();
    ASSERT_TRUE(waitState(*t, [](uint32_t s) { return s == KVO_DRV_REOPEN; })) << r.state();
    Sock behind = connectTo("127.0.0.1", port.port());
    ASSERT_GE(behind.fd, 0);
    works = false;
    t->close();
    EXPECT_TRUE(wasReset(behind.fd));
    EXPECT_EQ(connectError(port.port()), ECONNREFUSED);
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

}  // namespace
