// Non-blocking transports of the host stand-in: TCP client, TCP server (one client
// at a time), UDP with one peer, serial port.  Every call returns within its time
// budget; poll() is what keeps the record's state bits true.  A transport is used
// from one thread at a time (the line's thread).
#include "Transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

namespace kvohost {
namespace {

using Clock = std::chrono::steady_clock;

class Deadline {
public:
    explicit Deadline(int ms) : end_(Clock::now() + std::chrono::milliseconds(ms > 0 ? ms : 0)) {}
    // Milliseconds left, rounded up so a wait does not end before the deadline.
    int left() const
    {
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(end_ - Clock::now()).count();
        if (us <= 0)
            return 0;
        long long ms = (us + 999) / 1000;
        return ms > INT_MAX ? INT_MAX : int(ms);
    }

private:
    Clock::time_point end_;
};

// Waits for events on one descriptor; revents, or 0 on time-out.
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

void closeFd(int& fd)
{
    if (fd >= 0) {
        ::close(fd);  // not retried on EINTR: Linux has released the descriptor already
        fd = -1;
    }
}

// Close with a reset so that a refused peer learns at once.
void resetFd(int& fd)
{
    if (fd >= 0) {
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        closeFd(fd);
    }
}

std::string errText(int err) { return std::strerror(err); }

// A text field of the record that need not end with a NUL inside its bytes.
std::string recordText(const char* p, size_t max)
{
    std::string s(p, strnlen(p, max));
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return std::string();
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

struct Endpoint {
    sockaddr_storage ss{};
    socklen_t len = 0;
    int family() const { return ss.ss_family; }
};

// Numeric IPv4 or IPv6 text (brackets allowed) and a port; no name look-up, which
// could block the line's thread.
bool parseEndpoint(std::string text, uint32_t port, Endpoint& out)
{
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    if (text.empty() || port > 65535)
        return false;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* res = nullptr;
    if (::getaddrinfo(text.c_str(), nullptr, &hints, &res) != 0 || !res)
        return false;
    bool ok = false;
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

// ---- byte streams (TCP sockets, serial ports) ---------------------------------

// Writes as much as the descriptor takes within the deadline.  err is set when the
// descriptor failed; the bytes written before stay counted.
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
        if (!socket && (ev & (POLLHUP | POLLERR | POLLNVAL)) && !(ev & POLLOUT)) {
            err = EIO;
            break;
        }
        // a socket reports its error through the next send
    }
    return done;
}

// Reads what has arrived, waiting up to the deadline for the first bytes.
// Returns the count, 0 when none arrived; eof/err tell why the stream ended
// (eof on a port: it hung up).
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
        if (!socket && (ev & (POLLHUP | POLLERR | POLLNVAL)))
            hungUp = true;
    }
}

// State of a connected socket: read bit while bytes wait; false when the peer has
// gone (closed or failed), with the reason in why.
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

class Base : public Transport {
protected:
    Base(kvoDriver* rec, int kind, TransportLog log, const char* what)
        : Transport(rec, kind, std::move(log)), what_(what)
    {
    }
    void say(int level, const std::string& text) const
    {
        if (log_)
            log_(level, what_ + " " + text);
    }
    std::string what_;
};

// A transport over one byte-stream descriptor (a TCP connection or a serial port):
// writes and reads go the same way, only the descriptor and what happens when it
// fails are the kind's own.
class Stream : public Base {
protected:
    struct Texts {
        const char* write;  // names the failed call: "send", "write"
        const char* read;
        const char* eof;    // the peer ended the stream, or the port hung up
    };
    Stream(kvoDriver* rec, int kind, TransportLog log, const char* what, bool socket, Texts texts)
        : Base(rec, kind, std::move(log), what), socket_(socket), texts_(texts)
    {
    }
    // Brings the state up to date; true while bytes can flow.
    virtual bool refresh() = 0;
    virtual int streamFd() const = 0;
    // The stream failed or ended (level of its log line).
    virtual void lost(const std::string& why, int level) = 0;

public:
    void poll() override { refresh(); }

    int write(const void* data, int count, int ms) override
    {
        if (!data || count <= 0 || !refresh())
            return 0;
        int err = 0;
        int n = writeStream(streamFd(), socket_, static_cast<const uint8_t*>(data), count, Deadline(ms), err);
        if (err)
            lost(std::string(texts_.write) + ": " + errText(err), 2);
        return n;
    }

    int read(void* buf, int size, int ms) override
    {
        if (!buf || size <= 0)
            return 0;
        if (!refresh())
            return -1;
        bool eof = false;
        int err = 0;
        int n = readStream(streamFd(), socket_, static_cast<uint8_t*>(buf), size, Deadline(ms), eof, err);
        if (n > 0) {
            refresh();
            return n;
        }
        if (eof)
            lost(texts_.eof, socket_ ? 4 : 2);
        else if (err)
            lost(std::string(texts_.read) + ": " + errText(err), 2);
        return eof || err ? -1 : 0;
    }

private:
    bool socket_;
    Texts texts_;
};

// ---- TCP client -------------------------------------------------------------

class TcpClient final : public Stream {
public:
    TcpClient(kvoDriver* rec, int kind, TransportLog log)
        : Stream(rec, kind, std::move(log), "TCP client", true, {"send", "recv", "closed by the peer"})
    {
    }
    ~TcpClient() override { closeFd(fd_); }

    void open() override
    {
        if (fd_ >= 0)
            say(4, peer_ + ": opened again, the previous connection is dropped");
        closeFd(fd_);
        connecting_ = false;
        std::string addr = recordText(rec_->u.address, KVO_DRV_ADDRESS);
        uint32_t port = rec_->port;
        peer_ = addr + ":" + std::to_string(port);
        Endpoint ep;
        if (port == 0 || !parseEndpoint(addr, port, ep)) {
            say(2, peer_ + ": not a numeric IP address and port");
            setState(KVO_DRV_ERROR);
            return;
        }
        peer_ = showAddr(ep.ss);
        fd_ = ::socket(ep.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd_ < 0) {
            fail("socket: " + errText(errno));
            return;
        }
        setNoDelay(fd_);
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&ep.ss), ep.len) == 0) {
            say(4, peer_ + ": connected");
            setState(KVO_DRV_ACTIVE | KVO_DRV_WRITE);
            return;
        }
        if (errno == EINPROGRESS || errno == EINTR) {  // both go on in the background
            connecting_ = true;
            setState(KVO_DRV_CONNECTING);
            return;
        }
        fail("connect: " + errText(errno));
    }

    void close() override
    {
        closeFd(fd_);
        connecting_ = false;
        setState(0);
    }

    void waitFds(std::vector<pollfd>& out) const override
    {
        if (fd_ >= 0)
            out.push_back(pollfd{fd_, short(connecting_ ? POLLOUT : POLLIN), 0});
    }

private:
    int streamFd() const override { return fd_; }
    void lost(const std::string& why, int level) override { fail(why, level); }

    // Brings the state up to date; true while connected.
    bool refresh() override
    {
        if (fd_ < 0)
            return false;
        if (connecting_) {
            pollfd p{fd_, POLLOUT, 0};
            int r;
            do
                r = ::poll(&p, 1, 0);
            while (r < 0 && errno == EINTR);
            if (r <= 0)
                return false;
            int err = 0;
            socklen_t len = sizeof err;
            if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) < 0)
                err = errno;
            if (err != 0 || (p.revents & (POLLERR | POLLHUP))) {
                fail("connect: " + errText(err ? err : ECONNREFUSED));
                return false;
            }
            connecting_ = false;
            say(4, peer_ + ": connected");
        }
        bool data = false;
        std::string why;
        if (!peekSocket(fd_, data, why)) {
            fail(why, 4);
            return false;
        }
        setState(KVO_DRV_ACTIVE | KVO_DRV_WRITE | (data ? KVO_DRV_READ : 0));
        return true;
    }

    // The connection is gone: error state until the next open() or close().
    void fail(const std::string& why, int level = 2)
    {
        say(level, peer_ + ": " + why);
        closeFd(fd_);
        connecting_ = false;
        setState(KVO_DRV_ERROR);
    }

    int fd_ = -1;
    bool connecting_ = false;
    std::string peer_;
};

// ---- TCP server -------------------------------------------------------------

// Serves one client at a time.  When the client leaves the state is "reopen" and
// nothing more is accepted until the next open(); the listening socket itself stays
// bound meanwhile, and through a close() for kListenerGraceMs, so a client that
// connects in between waits in the backlog and is taken after that open().
class TcpServer final : public Stream {
public:
    // grace: a line's own server (the extended kind) keeps its port through a
    // close; a plain listener, such as a configuration tunnel's, lets it go.
    TcpServer(kvoDriver* rec, int kind, TransportLog log, bool grace)
        : Stream(rec, kind, std::move(log), "TCP server", true, {"send", "recv", "closed by the client"}),
          grace_(grace)
    {
    }
    ~TcpServer() override
    {
        closeFd(cfd_);
        closeFd(lfd_);
    }

    void open() override
    {
        // A protocol opens its transport on every connect attempt; a client that
        // is still connected to the same listener stays.
        if (!closed_ && cfd_ >= 0 && lfd_ >= 0 && rec_->port == lport_ && refresh())
            return;
        closeFd(cfd_);
        reopen_ = false;
        const bool wasClosed = closed_;
        closed_ = false;
        uint32_t port = rec_->port;
        std::string addr = recordText(rec_->u.address, KVO_DRV_ADDRESS);
        where_ = "port " + std::to_string(port);
        named_ = !addr.empty();
        if (named_ && !parseEndpoint(addr, 0, allowed_)) {
            closeFd(lfd_);
            say(2, where_ + ": the client address \"" + addr + "\" is not a numeric IP address");
            setState(KVO_DRV_ERROR);
            return;
        }
        if (port == 0 || port > 65535) {
            closeFd(lfd_);
            say(2, where_ + ": not a valid port");
            setState(KVO_DRV_ERROR);
            return;
        }
        int family = named_ ? allowed_.family() : AF_INET;
        if (named_)
            where_ += " (client " + addr + " only)";
        if (lfd_ >= 0 && (lport_ != port || lfamily_ != family))
            closeFd(lfd_);
        if (lfd_ < 0) {
            lfd_ = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (lfd_ < 0) {
                failListener("socket: " + errText(errno));
                return;
            }
            int one = 1;
            ::setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            if (family == AF_INET6)
                ::setsockopt(lfd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
            Endpoint any = anyEndpoint(family, port);
            if (::bind(lfd_, reinterpret_cast<const sockaddr*>(&any.ss), any.len) < 0) {
                failListener("bind: " + errText(errno));
                return;
            }
            if (::listen(lfd_, 8) < 0) {
                failListener("listen: " + errText(errno));
                return;
            }
            lport_ = port;
            lfamily_ = family;
            say(4, where_ + ": listening");
        } else if (wasClosed) {
            say(4, where_ + ": listening (the port stayed bound since the close)");
        }
        setState(KVO_DRV_LISTENING);
        refresh();
    }

    void close() override
    {
        closeFd(cfd_);
        reopen_ = false;
        if (!grace_) {
            releaseListener();
            setState(0);
            return;
        }
        if (lfd_ >= 0 && !closed_) {
            closed_ = true;
            closedAt_ = Clock::now();
        }
        setState(0);
    }

    void release() override
    {
        close();
        releaseListener();
    }

    void housekeep(Clock::time_point now) override
    {
        if (closed_ && now - closedAt_ >= std::chrono::milliseconds(kListenerGraceMs)) {
            releaseListener();
            say(4, where_ + ": not opened again within " + std::to_string(kListenerGraceMs / 1000) +
                       " s, port released");
        }
    }

    void poll() override
    {
        // Unread bytes keep a client that has left counted as connected; the
        // line's poll lets it go once a new client waits (before that one is
        // accepted and refused), so that the one that left never keeps the
        // next out.  Without unread bytes its end is seen at once.
        if (lfd_ >= 0 && !closed_ && cfd_ >= 0 && !reopen_) {
            checkClient();
            if (cfd_ >= 0 && (state() & KVO_DRV_READ) && leftWhileAnotherWaits())
                clientGone("closed by the client, with a new client waiting");
        }
        refresh();
    }

    void waitFds(std::vector<pollfd>& out) const override
    {
        if (cfd_ >= 0)
            out.push_back(pollfd{cfd_, POLLIN, 0});
        // while waiting to be opened again the listener is left alone, else the
        // wait would return at once for a client nobody accepts
        if (lfd_ >= 0 && !reopen_ && !closed_)
            out.push_back(pollfd{lfd_, POLLIN, 0});
    }

private:
    int streamFd() const override { return cfd_; }
    // the client's end is logged as information whatever ended it
    void lost(const std::string& why, int) override { clientGone(why); }

    // Brings the state up to date; true while a client is connected.
    bool refresh() override
    {
        if (lfd_ < 0 || closed_)
            return false;
        if (cfd_ >= 0)
            checkClient();
        if (!reopen_)
            acceptPending();
        if (cfd_ >= 0)
            checkClient();
        if (cfd_ >= 0)
            return true;
        setState(reopen_ ? KVO_DRV_REOPEN : KVO_DRV_LISTENING);
        return false;
    }

    void checkClient()
    {
        bool data = false;
        std::string why;
        if (peekSocket(cfd_, data, why))
            setState(KVO_DRV_ACTIVE | KVO_DRV_WRITE | (data ? KVO_DRV_READ : 0));
        else
            clientGone(why);
    }

    // The client has closed its end and a new client waits on the listener.
    bool leftWhileAnotherWaits() const
    {
        pollfd p[2] = {{cfd_, POLLRDHUP, 0}, {lfd_, POLLIN, 0}};
        int r;
        do
            r = ::poll(p, 2, 0);
        while (r < 0 && errno == EINTR);
        return r > 0 && (p[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) && (p[1].revents & POLLIN);
    }

    void acceptPending()
    {
        // bounded, so that a flood of connections cannot hold the line's thread
        for (int i = 0; i < 32; ++i) {
            sockaddr_storage from{};
            socklen_t len = sizeof from;
            int fd = ::accept4(lfd_, reinterpret_cast<sockaddr*>(&from), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO)
                    continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK)
                    say(3, where_ + ": accept: " + errText(errno));
                return;
            }
            std::string who = showAddr(from);
            if (named_ && !sameHost(from, allowed_.ss)) {
                refuse(fd, who, "not the configured client");
                continue;
            }
            if (cfd_ >= 0) {
                refuse(fd, who, "client " + client_ + " is connected");
                continue;
            }
            setNoDelay(fd);
            cfd_ = fd;
            client_ = who;
            say(4, where_ + ": client " + who + " connected");
        }
    }

    // Turns a connection away; logged at most once a second, with a count, so
    // that a port scan cannot fill the log.
    void refuse(int& fd, const std::string& who, const std::string& why)
    {
        resetFd(fd);
        ++refused_;
        auto now = Clock::now();
        if (refused_ == 1 || now - lastRefuseLog_ >= std::chrono::seconds(1)) {
            say(3, where_ + ": connection from " + who + " refused, " + why + " (" + std::to_string(refused_) +
                       " refused so far)");
            lastRefuseLog_ = now;
        }
    }

    void releaseListener()
    {
        closeFd(lfd_);
        closed_ = false;
    }

    void clientGone(const std::string& why)
    {
        say(4, where_ + ": client " + client_ + " " + why);
        closeFd(cfd_);
        reopen_ = true;
        setState(KVO_DRV_REOPEN);
    }

    void failListener(const std::string& why)
    {
        say(2, where_ + ": " + why);
        closeFd(cfd_);
        releaseListener();
        reopen_ = false;
        setState(KVO_DRV_ERROR);
    }

    int lfd_ = -1;
    int cfd_ = -1;
    uint32_t lport_ = 0;
    int lfamily_ = AF_INET;
    bool reopen_ = false;
    const bool grace_;
    bool closed_ = false;  // closed, the listener kept for a grace time
    Clock::time_point closedAt_{};
    bool named_ = false;
    Endpoint allowed_;
    std::string where_;
    std::string client_;
    unsigned long refused_ = 0;
    Clock::time_point lastRefuseLog_{};
};

// ---- UDP --------------------------------------------------------------------

// Bound to the local port, talks only with the configured peer; datagrams from
// anyone else are dropped (logged at most once a second, with a count).
class Udp final : public Base {
public:
    Udp(kvoDriver* rec, int kind, TransportLog log) : Base(rec, kind, std::move(log), "UDP") {}
    ~Udp() override { closeFd(fd_); }

    void open() override
    {
        closeFd(fd_);
        std::string addr = recordText(rec_->u.address, KVO_DRV_ADDRESS);
        uint32_t port = rec_->port;
        uint32_t local = rec_->portLocal;
        peerText_ = addr + ":" + std::to_string(port);
        if (port == 0 || !parseEndpoint(addr, port, peer_)) {
            say(2, peerText_ + ": not a numeric IP address and port");
            setState(KVO_DRV_ERROR);
            return;
        }
        peerText_ = showAddr(peer_.ss);
        if (local > 65535) {
            say(2, peerText_ + ": local port " + std::to_string(local) + " is not valid");
            setState(KVO_DRV_ERROR);
            return;
        }
        fd_ = ::socket(peer_.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd_ < 0) {
            fail("socket: " + errText(errno));
            return;
        }
        Endpoint any = anyEndpoint(peer_.family(), local);
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&any.ss), any.len) < 0) {
            fail("bind to local port " + std::to_string(local) + ": " + errText(errno));
            return;
        }
        sockaddr_storage me{};
        socklen_t len = sizeof me;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&me), &len);
        say(4, peerText_ + ": bound to local port " + std::to_string(portOf(me)));
        dropped_ = 0;
        refresh();
    }

    void close() override
    {
        closeFd(fd_);
        setState(0);
    }

    void poll() override { refresh(); }

    int write(const void* data, int count, int ms) override
    {
        if (!data || count <= 0 || fd_ < 0)
            return 0;
        Deadline dl(ms);
        for (;;) {
            ssize_t n = ::sendto(fd_, data, size_t(count), MSG_NOSIGNAL | MSG_DONTWAIT,
                                 reinterpret_cast<const sockaddr*>(&peer_.ss), peer_.len);
            if (n >= 0)
                return int(n);
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (waitFd(fd_, POLLOUT, dl) == 0)
                    return 0;
                continue;
            }
            // the socket stays usable (a too large datagram, no route for now)
            say(3, peerText_ + ": sendto " + std::to_string(count) + " bytes: " + errText(errno));
            return 0;
        }
    }

    int read(void* buf, int size, int ms) override
    {
        if (!buf || size <= 0)
            return 0;
        if (fd_ < 0)
            return -1;
        Deadline dl(ms);
        for (;;) {
            if (peerWaiting()) {
                ssize_t n;
                do
                    n = ::recv(fd_, buf, size_t(size), MSG_DONTWAIT);  // a longer datagram is cut
                while (n < 0 && errno == EINTR);
                refresh();
                return n > 0 ? int(n) : 0;
            }
            if (waitFd(fd_, POLLIN, dl) == 0)
                return 0;
        }
    }

    void waitFds(std::vector<pollfd>& out) const override
    {
        if (fd_ >= 0)
            out.push_back(pollfd{fd_, POLLIN, 0});
    }

private:
    void refresh()
    {
        if (fd_ < 0)
            return;
        setState(KVO_DRV_ACTIVE | KVO_DRV_WRITE | (peerWaiting() ? KVO_DRV_READ : 0));
    }

    // Drops foreign datagrams at the head of the queue; true when the next one is
    // the peer's.
    bool peerWaiting()
    {
        for (int i = 0; i < 256; ++i) {
            sockaddr_storage from{};
            socklen_t len = sizeof from;
            char c;
            ssize_t n = ::recvfrom(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            if (sameHost(from, peer_.ss) && portOf(from) == portOf(peer_.ss))
                return true;
            ssize_t r;
            do
                r = ::recv(fd_, &c, 1, MSG_DONTWAIT);
            while (r < 0 && errno == EINTR);
            ++dropped_;
            auto now = Clock::now();
            if (dropped_ == 1 || now - lastDropLog_ >= std::chrono::seconds(1)) {
                say(3, peerText_ + ": datagram from " + showAddr(from) + " dropped, not the configured peer (" +
                           std::to_string(dropped_) + " dropped so far)");
                lastDropLog_ = now;
            }
        }
        return false;
    }

    void fail(const std::string& why)
    {
        say(2, peerText_ + ": " + why);
        closeFd(fd_);
        setState(KVO_DRV_ERROR);
    }

    int fd_ = -1;
    Endpoint peer_;
    std::string peerText_;
    unsigned long dropped_ = 0;
    Clock::time_point lastDropLog_{};
};

// ---- serial port ------------------------------------------------------------

class Serial final : public Stream {
public:
    Serial(kvoDriver* rec, int kind, TransportLog log)
        : Stream(rec, kind, std::move(log), "serial port", false, {"write", "read", "hang-up or device error"})
    {
    }
    ~Serial() override { closeFd(fd_); }

    void open() override
    {
        closeFd(fd_);
        std::string name = recordText(rec_->u.serial.name, KVO_DRV_SERIAL_NAME);
        int32_t baud = rec_->u.serial.baudRate;
        int32_t bits = rec_->u.serial.dataBits;
        int32_t parity = rec_->u.serial.parity;
        int32_t stop = rec_->u.serial.stopBits;
        dev_ = name.empty() ? std::string("(no name)") : serialDevicePath(name);
        if (name.empty()) {
            fail("no device name");
            return;
        }
        termios t{};
        std::string why, note;
        // settings are checked before the device is touched
        if (!serialTermios(baud, bits, parity, stop, t, why, note)) {
            fail(why);
            return;
        }
        fd_ = ::open(dev_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) {
            fail("open: " + errText(errno));
            return;
        }
        if (::tcgetattr(fd_, &t) < 0) {
            fail("not a serial port: " + errText(errno));
            return;
        }
        serialTermios(baud, bits, parity, stop, t, why, note);
        if (::tcsetattr(fd_, TCSANOW, &t) < 0) {
            fail("line settings: " + errText(errno));
            return;
        }
        ::tcflush(fd_, TCIOFLUSH);
        if (!note.empty())
            say(3, dev_ + ": " + note);
        say(4, dev_ + ": opened, " + std::to_string(baud) + " bit/s, " + std::to_string(bits) + " data bits, parity " +
                   std::to_string(parity) + ", stop bits " + std::to_string(stop));
        refresh();
    }

    void close() override
    {
        closeFd(fd_);
        setState(0);
    }

    void waitFds(std::vector<pollfd>& out) const override
    {
        if (fd_ >= 0)
            out.push_back(pollfd{fd_, POLLIN, 0});
    }

private:
    int streamFd() const override { return fd_; }
    void lost(const std::string& why, int) override { fail(why); }

    bool refresh() override
    {
        if (fd_ < 0)
            return false;
        pollfd p{fd_, POLLIN, 0};
        int r;
        do
            r = ::poll(&p, 1, 0);
        while (r < 0 && errno == EINTR);
        if (r > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
            fail("hang-up or device error");
            return false;
        }
        int avail = 0;
        if (::ioctl(fd_, FIONREAD, &avail) < 0)
            avail = 0;
        setState(KVO_DRV_ACTIVE | KVO_DRV_WRITE | (avail > 0 ? KVO_DRV_READ : 0));
        return true;
    }

    void fail(const std::string& why)
    {
        say(2, dev_ + ": " + why);
        closeFd(fd_);
        setState(KVO_DRV_ERROR);
    }

    int fd_ = -1;
    std::string dev_;
};

}  // namespace

bool serialTermios(int32_t baudRate, int32_t dataBits, int32_t parity, int32_t stopBits, termios& t,
                   std::string& why, std::string& note)
{
    static const struct {
        int32_t rate;
        speed_t code;
    } speeds[] = {{300, B300},     {600, B600},     {1200, B1200},     {2400, B2400},     {4800, B4800},
                  {9600, B9600},   {19200, B19200}, {38400, B38400},   {57600, B57600},   {115200, B115200},
                  {230400, B230400}};
    note.clear();
    speed_t speed = 0;
    bool found = false;
    for (const auto& s : speeds)
        if (s.rate == baudRate) {
            speed = s.code;
            found = true;
        }
    if (!found) {
        why = "baud rate " + std::to_string(baudRate) + " is not supported";
        return false;
    }
    tcflag_t size;
    switch (dataBits) {
    case 5: size = CS5; break;
    case 6: size = CS6; break;
    case 7: size = CS7; break;
    case 8: size = CS8; break;
    default: why = "data bits " + std::to_string(dataBits) + " are not valid"; return false;
    }
    tcflag_t par;
    switch (parity) {
    case 0: par = 0; break;
    case 2: par = PARENB; break;
    case 3: par = PARENB | PARODD; break;
#ifdef CMSPAR
    case 4: par = PARENB | CMSPAR; break;
    case 5: par = PARENB | CMSPAR | PARODD; break;
#else
    case 4:
    case 5: why = "mark and space parity are not available"; return false;
#endif
    default: why = "parity " + std::to_string(parity) + " is not valid"; return false;
    }
    tcflag_t stop;
    switch (stopBits) {
    case 1: stop = 0; break;
    case 2: stop = CSTOPB; break;
    case 3:
        stop = CSTOPB;
        note = "one and a half stop bits are not available, two are used";
        break;
    default: why = "stop bits " + std::to_string(stopBits) + " are not valid"; return false;
    }
    cfmakeraw(&t);
    t.c_iflag &= ~tcflag_t(IXON | IXOFF | IXANY | INPCK);
    tcflag_t clear = CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS;
#ifdef CMSPAR
    clear |= CMSPAR;
#endif
    t.c_cflag = (t.c_cflag & ~clear) | size | par | stop | CLOCAL | CREAD;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    return true;
}

std::string serialDevicePath(const std::string& name)
{
    if (!name.empty() && name[0] == '/')
        return name;
    if (name.size() > 3 && strncasecmp(name.c_str(), "COM", 3) == 0 &&
        name.find_first_not_of("0123456789", 3) == std::string::npos) {
        long n = std::strtol(name.c_str() + 3, nullptr, 10);
        if (n >= 1 && n <= 256)
            return "/dev/ttyS" + std::to_string(n - 1);
    }
    return "/dev/" + name;
}

std::unique_ptr<Transport> makeTransport(kvoDriver* rec, int kind, TransportLog log)
{
    if (!rec)
        return nullptr;
    int base = kind >= KVO_DRV_EXTENDED ? kind - KVO_DRV_EXTENDED : kind;
    switch (base) {
    case KVO_DRV_TCP_CLIENT: return std::make_unique<TcpClient>(rec, base, std::move(log));
    case KVO_DRV_TCP_SERVER: return std::make_unique<TcpServer>(rec, base, std::move(log), base != kind);
    case KVO_DRV_UDP: return std::make_unique<Udp>(rec, base, std::move(log));
    case KVO_DRV_SERIAL: return std::make_unique<Serial>(rec, base, std::move(log));
    default: return nullptr;
    }
}

}  // namespace kvohost
