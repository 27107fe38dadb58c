// Helpers of the frame tests: free ports, a TCP peer, a pty pair, bounded reads.
#ifndef FRAME_TEST_UTIL_H
#define FRAME_TEST_UTIL_H

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "Host.h"
#include "test_net_util.h"

namespace frametest {

using testnet::acceptWithin;
using testnet::connectOnce;
using testnet::connectWithin;
using testnet::cpuSeconds;
using testnet::freePort;
using testnet::listenOn;
using testnet::Listener;
using testnet::nowMs;

inline bool writeAll(int fd, const std::string& s)
{
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = ::write(fd, s.data() + off, s.size() - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        off += (size_t)n;
    }
    return true;
}

// Reads until `count` bytes came or ms passed.  A pty master reports EIO while
// nobody holds the slave open; that only means no data yet.
inline std::string readFor(int fd, size_t count, int ms)
{
    std::string out;
    int64_t end = nowMs() + ms;
    while (out.size() < count) {
        int64_t left = end - nowMs();
        if (left <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, (int)(left < 20 ? left : 20));
        if (r <= 0 || !(p.revents & POLLIN)) {
            if (r > 0 && (p.revents & (POLLHUP | POLLERR)))
                ::poll(nullptr, 0, 10);  // pty slave closed for a moment
            continue;
        }
        char buf[512];
        size_t want = count - out.size();
        ssize_t n = ::read(fd, buf, want < sizeof buf ? want : sizeof buf);
        if (n > 0)
            out.append(buf, (size_t)n);
        else if (n == 0)
            break;
        else if (errno != EIO && errno != EAGAIN && errno != EINTR)
            break;
        else
            ::poll(nullptr, 0, 10);
    }
    return out;
}

// True when the peer closed the socket within ms (bytes that still come are
// skipped).
inline bool closedWithin(int fd, int ms)
{
    int64_t end = nowMs() + ms;
    while (nowMs() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0)
            continue;
        char buf[256];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            return true;
    }
    return false;
}

// The value record the base class answers with: the text, FLAG 0, cot 0 and
// both times equal.
inline void expectTextAnswer(const kvohost::Message& m, const std::string& text)
{
    ASSERT_TRUE(m.hasValue);
    EXPECT_EQ(m.value.type, KVO_TYPE_TEXT);
    EXPECT_EQ(m.value.text, text);
    EXPECT_EQ(m.value.flag, 0u);
    EXPECT_EQ(m.value.cot, 0);
    EXPECT_EQ(m.value.dt, m.value.dtcp);
}

struct Pty {
    int master = -1;
    std::string slave;
    Pty()
    {
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || ::grantpt(master) < 0 || ::unlockpt(master) < 0)
            return;
        const char* name = ::ptsname(master);
        if (name)
            slave = name;
        termios t{};
        if (::tcgetattr(master, &t) == 0) {
            ::cfmakeraw(&t);
            ::tcsetattr(master, TCSANOW, &t);
        }
        ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    }
    ~Pty()
    {
        if (master >= 0)
            ::close(master);
    }
    bool ok() const { return master >= 0 && !slave.empty(); }
    // Writes s to the device side until it comes back as `expect` (the echo of
    // the running protocol); the serial port may be opened later than the first
    // write, which then is flushed.
    bool echoes(const std::string& s, int ms)
    {
        int64_t end = nowMs() + ms;
        std::string got;
        while (nowMs() < end) {
            ssize_t n = ::write(master, s.data(), s.size());
            (void)n;
            got += readFor(master, s.size(), 300);
            if (got.find(s) != std::string::npos)
                return true;
        }
        return false;
    }
};

}  // namespace frametest

#endif
