// Host UDP transport against a peer on loopback.
#include "host_transport_util.h"

using namespace transporttest;

namespace {

// ---- UDP ------------------------------------------------------------------------

uint16_t freeUdpPort()
{
    // Binds a UDP socket to port 0 and reads back the port the kernel chose; the socket closes on
    // return, so another socket could take the port before the transport binds it.
    Sock s(SOCK_DGRAM, "0.0.0.0", false);
    return s.port();
}

TEST(HostTransportUdp, DatagramsWithThePeerOnlyBothWays)
{
    // Each step runs once over IPv4 and once over IPv6 loopback; Sock chooses the address family
    // by whether the address contains a colon.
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
        // kConnected is ACTIVE|WRITE, so exact equality also proves that neither READ nor ERROR is
        // set after open.
        ASSERT_EQ(r.state(), kConnected) << logs.all();

        // out: one datagram, from the configured local port
        auto bytes = allBytes();
        // The 256-byte buffer must leave as a single datagram; the single recvfrom below would get
        // fewer bytes if it were split.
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
        // The stranger sends to the transport's own address from a different port; the predicate
        // ignores state and keeps polling until the level-3 "dropped" log appears.
        ASSERT_EQ(::sendto(stranger.fd, junk, 4, 0, reinterpret_cast<sockaddr*>(&from), len), 4);
        ASSERT_TRUE(waitState(*t, [&](uint32_t) { return logs.has("dropped", 3); })) << logs.all();
        EXPECT_EQ(r.state(), kConnected);
        EXPECT_EQ(t->read(buf, sizeof buf, 0), 0);

        ASSERT_EQ(::sendto(peer.fd, bytes.data(), 256, 0, reinterpret_cast<sockaddr*>(&from), len), 256);
        ASSERT_EQ(::sendto(peer.fd, bytes.data() + 10, 5, 0, reinterpret_cast<sockaddr*>(&from), len), 5);
        // READ joins the state only while the peer's datagrams wait; exact equality also shows no
        // ERROR was raised.
        ASSERT_TRUE(waitState(*t, [](uint32_t s) { return s == (kConnected | KVO_DRV_READ); }));
        ASSERT_EQ(t->read(buf, sizeof buf, 100), 256);
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + 256), bytes);
        // Only 5 comes back although 2048 bytes fit, because each read returns one datagram and
        // never joins two.
        ASSERT_EQ(t->read(buf, sizeof buf, 1000), 5);
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + 5), std::vector<uint8_t>(bytes.begin() + 10, bytes.begin() + 15));

        // a datagram longer than the buffer is cut, the rest is not read later
        ASSERT_EQ(::sendto(peer.fd, bytes.data(), 100, 0, reinterpret_cast<sockaddr*>(&from), len), 100);
        ASSERT_EQ(t->read(buf, 10, 1000), 10);
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + 10), std::vector<uint8_t>(bytes.begin(), bytes.begin() + 10));
        // The 90 bytes left of the cut datagram are gone, so nothing remains and the state after
        // poll has no READ bit.
        EXPECT_EQ(t->read(buf, sizeof buf, 0), 0);
        t->poll();
        EXPECT_EQ(r.state(), kConnected);

        t->close();
        // Closing clears the whole state to 0, and afterwards the transport neither reads nor
        // writes.
        EXPECT_EQ(r.state(), 0u);
        EXPECT_LE(t->read(buf, sizeof buf, 0), 0);
        EXPECT_EQ(t->write(buf, 4, 0), 0);
    }
}

TEST(HostTransportUdp, UnusableSettingsAreAnError)
{
    // Keeps a UDP port bound for the whole test, so the last case's local port is already in use.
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
    // Cases, in order: an empty address, a host name rather than a numeric address, remote port 0,
    // a local port above 65535, and an occupied local port; each must leave the state exactly
    // ERROR with at least one log line.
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

}  // namespace
