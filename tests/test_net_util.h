// Loopback socket helpers shared by the test areas: free ports, listeners,
// bounded connects and accepts; and the process's CPU time, for waits that must
// sleep rather than spin.
#ifndef TEST_NET_UTIL_H
#define TEST_NET_UTIL_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

namespace testnet {

inline int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A port that was free a moment ago (TCP or UDP).
inline uint16_t freePort(int type = SOCK_STREAM)
{
    int fd = ::socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ::bind(fd, (sockaddr*)&a, sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, (sockaddr*)&a, &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A loopback listener on port (0: the kernel picks); the socket or -1.
inline int listenOn(uint16_t port, int backlog = 4)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::bind(fd, (sockaddr*)&a, sizeof a) < 0 || ::listen(fd, backlog) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A loopback listener on a port the kernel picks (fd -1 and port 0 when it
// failed); connections wait in the backlog, which is all a TCP client needs to
// count as connected.
struct Listener {
    int fd = -1;
    uint16_t port = 0;
    explicit Listener(int backlog = 4)
    {
        fd = listenOn(0, backlog);
        sockaddr_in a{};
        socklen_t len = sizeof a;
        if (fd >= 0 && ::getsockname(fd, (sockaddr*)&a, &len) == 0) {
            port = ntohs(a.sin_port);
        } else if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~Listener()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
};

// One connect attempt to 127.0.0.1:port; the socket or -1.
inline int connectOnce(uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, (sockaddr*)&a, sizeof a) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Connects, retrying until ms have passed; the socket or -1.
inline int connectWithin(uint16_t port, int ms)
{
    int64_t end = nowMs() + ms;
    for (;;) {
        int fd = connectOnce(port);
        if (fd >= 0 || nowMs() >= end)
            return fd;
        ::poll(nullptr, 0, 50);
    }
}

// The accepted socket, or -1 when nobody connected within ms.
inline int acceptWithin(int lfd, int ms)
{
    pollfd p{lfd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0)
        return -1;
    return ::accept(lfd, nullptr, nullptr);
}

// User and system CPU seconds of the whole process so far.
inline double cpuSeconds()
{
    rusage r{};
    ::getrusage(RUSAGE_SELF, &r);
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

}  // namespace testnet

#endif
