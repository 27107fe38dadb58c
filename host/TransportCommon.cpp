// Bodies of the helpers the host transports share, and makeTransport (one transport per kind).
#include "TransportCommon.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kvohost {
namespace transport {

// Each try recomputes the time left from the deadline, so a poll cut short by a signal (EINTR)
// does not stretch the total wait. The result is revents when the descriptor is ready and 0 on
// time-out. Any other poll failure comes back as POLLERR, so callers handle it like an error event
// on the descriptor.
short waitFd(int fd, short events, const Deadline& dl)
{
    for (;;) {
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, dl.left());
        if (r > 0)
            return p.revents;
        if (r == 0)
            return 0;
        if (errno != EINTR)
            return POLLERR;
    }
}

// Does nothing for -1. Setting fd to -1 afterwards makes a second call harmless, for example a
// destructor that runs after close().
void closeFd(int& fd)
{
    if (fd >= 0) {
        ::close(fd);  // not retried on EINTR: Linux has released the descriptor already
        fd = -1;
    }
}

void resetFd(int& fd)
{
    if (fd >= 0) {
        // Linger on with a zero time makes close() drop unsent data and send a reset instead of a
        // normal FIN.
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        closeFd(fd);
    }
}

std::string errText(int err) { return std::strerror(err); }

std::string recordText(const char* p, size_t max)
{
    std::string s(p, strnlen(p, max));
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return std::string();
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

bool parseEndpoint(std::string text, uint32_t port, Endpoint& out)
{
    // Strips one enclosing pair, so "[::1]" becomes "::1". A bracket at only one end is kept and
    // then fails the numeric parse.
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    // Port 0 passes here, so callers that need a real port check it themselves. A value above
    // 65535 is refused before the 16-bit conversion below could cut it down.
    if (text.empty() || port > 65535)
        return false;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // With AI_NUMERICHOST, text that is not a literal address fails at once instead of starting a
    // name look-up.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* res = nullptr;
    if (::getaddrinfo(text.c_str(), nullptr, &hints, &res) != 0 || !res)
        return false;
    bool ok = false;
    // Only the first result is used. With a null service getaddrinfo leaves the port 0, so the
    // port is written into the family's own field after the copy. Any other family, or an address
    // too large for the storage, returns false.
    if (res->ai_addrlen <= sizeof out.ss && (res->ai_family == AF_INET || res->ai_family == AF_INET6)) {
        std::memcpy(&out.ss, res->ai_addr, res->ai_addrlen);
        out.len = res->ai_addrlen;
        if (res->ai_family == AF_INET)
            reinterpret_cast<sockaddr_in*>(&out.ss)->sin_port = htons(uint16_t(port));
        else
            reinterpret_cast<sockaddr_in6*>(&out.ss)->sin6_port = htons(uint16_t(port));
        ok = true;
    }
    ::freeaddrinfo(res);
    return ok;
}

// Any family other than AF_INET6 gives the IPv4 wildcard. Port 0 lets the kernel pick the port.
// Callers keep the port within 0..65535, since it is cut to 16 bits here.
Endpoint anyEndpoint(int family, uint32_t port)
{
    Endpoint e;
    if (family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&e.ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_any;
        a->sin6_port = htons(uint16_t(port));
        e.len = sizeof(sockaddr_in6);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&e.ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_ANY);
        a->sin_port = htons(uint16_t(port));
        e.len = sizeof(sockaddr_in);
    }
    return e;
}

// Compares addresses only, never ports. Different families never match, so an IPv4-mapped IPv6
// address and the same IPv4 address compare unequal.
bool sameHost(const sockaddr_storage& a, const sockaddr_storage& b)
{
    if (a.ss_family != b.ss_family)
        return false;
    if (a.ss_family == AF_INET)
        return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
    if (a.ss_family == AF_INET6)
        return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                           &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr, sizeof(in6_addr)) == 0;
    return false;
}

// Port in host byte order, or 0 for a family that is neither IPv4 nor IPv6.
uint16_t portOf(const sockaddr_storage& a)
{
    if (a.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
    if (a.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
    return 0;
}

std::string showAddr(const sockaddr_storage& a)
{
    char buf[INET6_ADDRSTRLEN] = "?";
    if (a.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, buf, sizeof buf);
        return std::string(buf) + ":" + std::to_string(portOf(a));
    }
    if (a.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, buf, sizeof buf);
        return "[" + std::string(buf) + "]:" + std::to_string(portOf(a));
    }
    return buf;
}

// MSG_NOSIGNAL stops a socket whose peer has gone from raising SIGPIPE; the failure comes back as
// an error instead. A zero-byte write or EAGAIN waits for POLLOUT with the time left. Any other
// error stops the loop with err set, and the bytes written so far are still returned.
int writeStream(int fd, bool socket, const uint8_t* p, int count, const Deadline& dl, int& err)
{
    int done = 0;
    err = 0;
    while (done < count) {
        ssize_t n = socket ? ::send(fd, p + done, size_t(count - done), MSG_NOSIGNAL | MSG_DONTWAIT)
                           : ::write(fd, p + done, size_t(count - done));
        if (n > 0) {
            done += int(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            err = errno;
            break;
        }
        short ev = waitFd(fd, POLLOUT, dl);
        if (ev == 0)
            break;  // time is up
        // A port that reports a hang-up or error without being writable ends the write with EIO.
        if (!socket && (ev & (POLLHUP | POLLERR | POLLNVAL)) && !(ev & POLLOUT)) {
            err = EIO;
            break;
        }
        // a socket reports its error through the next send
    }
    return done;
}

// Returns at once with whatever the first successful read gives, never filling the buffer across
// several reads. On a socket, a 0-byte read means the peer ended the stream. On a port, a 0-byte
// read is handled like "nothing yet".
int readStream(int fd, bool socket, uint8_t* p, int size, const Deadline& dl, bool& eof, int& err)
{
    eof = false;
    err = 0;
    // A port reads 0 bytes both while idle and once hung up, and a hung-up
    // port polls readable for ever: after the poll says hang-up, one more
    // read takes what the port still holds, and nothing there ends the stream.
    bool hungUp = false;
    for (;;) {
        ssize_t n = socket ? ::recv(fd, p, size_t(size), MSG_DONTWAIT) : ::read(fd, p, size_t(size));
        if (n > 0)
            return int(n);
        if (n == 0 && socket) {
            eof = true;
            return 0;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            err = errno;
            return 0;
        }
        if (hungUp) {
            eof = true;
            return 0;
        }
        short ev = waitFd(fd, POLLIN, dl);
        if (ev == 0)
            return 0;
        // Only ports are marked here. For a socket, the next recv itself reports the end (0 bytes)
        // or the error.
        if (!socket && (ev & (POLLHUP | POLLERR | POLLNVAL)))
            hungUp = true;
    }
}

// Peeks one byte without taking it. Returns true with data false when nothing waits. A peer that
// closed while its bytes are still unread reports data true until those bytes are read.
bool peekSocket(int fd, bool& data, std::string& why)
{
    data = false;
    for (;;) {
        char c;
        ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) {
            data = true;
            return true;
        }
        if (n == 0) {
            why = "closed by the peer";
            return false;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return true;
        why = errText(errno);
        return false;
    }
}

void setNoDelay(int fd)
{
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // protocol frames are small
}

}  // namespace transport

std::unique_ptr<Transport> makeTransport(kvoDriver* rec, int kind, TransportLog log, LineWorks works)
{
    if (!rec)
        return nullptr;
    // Any kind at or above KVO_DRV_EXTENDED has the extended bit taken off. Only the TCP server
    // learns whether the bit was set (grace) and receives works; the other kinds ignore both. A
    // null record gives null.
    int base = kind >= KVO_DRV_EXTENDED ? kind - KVO_DRV_EXTENDED : kind;
    switch (base) {
    case KVO_DRV_TCP_CLIENT: return transport::makeTcpClient(rec, base, std::move(log));
    case KVO_DRV_TCP_SERVER: return transport::makeTcpServer(rec, base, std::move(log), base != kind, std::move(works));
    case KVO_DRV_UDP: return transport::makeUdp(rec, base, std::move(log));
    case KVO_DRV_SERIAL: return transport::makeSerial(rec, base, std::move(log));
    default: return nullptr;
    }
}

}  // namespace kvohost
