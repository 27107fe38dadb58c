// Fixtures the host transport tests share: records, logs, bounded waits and reads, sockets.
#ifndef KVO_TESTS_HOST_TRANSPORT_UTIL_H
#define KVO_TESTS_HOST_TRANSPORT_UTIL_H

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

namespace transporttest {

using namespace kvohost;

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

inline bool connected(uint32_t s) { return (s & KVO_DRV_ACTIVE) && !(s & KVO_DRV_ERROR); }

// Polls the transport until pred holds for its state; the waits are on the
// transport's own descriptors, all bounded.
inline bool waitState(Transport& t, const std::function<bool(uint32_t)>& pred, int ms = kWaitMs)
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
inline void expectInert(Transport& t, int ms = 0)
{
    uint8_t b[8] = {1, 2, 3};
    EXPECT_EQ(t.write(b, sizeof b, ms), 0);
    EXPECT_LE(t.read(b, sizeof b, ms), 0);
    std::vector<pollfd> fds;
    t.waitFds(fds);
    EXPECT_TRUE(fds.empty());
}

inline bool waitReadable(int fd, int ms = kWaitMs)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
}

// Reads exactly n bytes from a test-side descriptor, bounded.
inline std::vector<uint8_t> readExactly(int fd, size_t n)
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
inline std::vector<uint8_t> readExactly(Transport& t, size_t n)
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

inline void writeAll(int fd, const std::vector<uint8_t>& data)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t w = ::write(fd, data.data() + done, data.size() - done);
        ASSERT_GT(w, 0) << std::strerror(errno);
        done += size_t(w);
    }
}

inline std::vector<uint8_t> allBytes()
{
    std::vector<uint8_t> v(256);
    for (int i = 0; i < 256; ++i)
        v[i] = uint8_t(i);
    return v;
}

inline int countFds()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d))
            ++n;
        closedir(d);
    }
    return n;
}

inline uint16_t localPort(int fd)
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
inline Sock connectTo(const char* ip, uint16_t port, const char* from = "127.0.0.1")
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
inline bool peerClosed(int fd)
{
    if (!waitReadable(fd))
        return false;
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

}  // namespace transporttest

#endif
