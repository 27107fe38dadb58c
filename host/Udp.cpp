// UDP transport of the host stand-in: bound to its local port, talks with one peer.
#include "TransportCommon.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace kvohost {
namespace transport {

// ---- UDP --------------------------------------------------------------------

// Bound to the local port, talks only with the configured peer; datagrams from
// anyone else are dropped (logged at most once a second, with a count).
class Udp final : public Base {
public:
    Udp(kvoDriver* rec, int kind, TransportLog log) : Base(rec, kind, std::move(log), "UDP") {}
    ~Udp() override { closeFd(fd_); }

    // The previous socket is closed first, so every open binds again. peerText_ holds the raw text
    // for the error logs until the address parses, and the normalized form after that. Every
    // failure leaves the state at KVO_DRV_ERROR with fd_ at -1.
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
        // Refused here because anyEndpoint would cut the value to 16 bits. Local port 0 binds a
        // port the kernel picks, and the log line at the getsockname call reports which one.
        if (local > 65535) {
            say(2, peerText_ + ": local port " + std::to_string(local) + " is not valid");
            setState(KVO_DRV_ERROR);
            return;
        }
        // The socket's family follows the peer's, so an IPv6 peer binds the IPv6 wildcard.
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
        // The counter restarts with each open, so the first foreign datagram after an open is
        // always logged.
        dropped_ = 0;
        refresh();
    }

    void close() override
    {
        closeFd(fd_);
        setState(0);
    }

    void poll() override { refresh(); }

    // Sends one datagram per call and returns its byte count. It waits for room only on EAGAIN, up
    // to ms. Other errors are logged as warnings and return 0, leaving the socket and state as
    // they are.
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

    // Returns -1 only when no socket is open. Datagrams from others are discarded while waiting. A
    // datagram longer than size is cut, and a zero-length datagram from the peer returns 0, the
    // same as none.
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
                // Refreshing after taking a datagram updates the read bit for the next one in the
                // queue.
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
    // While no socket is open the state is left alone, so KVO_DRV_ERROR from a failed open, or 0
    // from close, stays in place.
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
        // Bounded at 256 drops per call so a flood of foreign datagrams cannot hold the line's
        // thread. After that it returns false, and the next poll or read goes on dropping.
        for (int i = 0; i < 256; ++i) {
            sockaddr_storage from{};
            socklen_t len = sizeof from;
            char c;
            ssize_t n = ::recvfrom(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                // An empty queue (EAGAIN) and any other error both count as "no peer datagram".
                return false;
            }
            // The peer must match in both address and port.
            if (sameHost(from, peer_.ss) && portOf(from) == portOf(peer_.ss))
                return true;
            ssize_t r;
            // A one-byte recv takes the whole datagram off the queue; the rest of it is discarded.
            do
                r = ::recv(fd_, &c, 1, MSG_DONTWAIT);
            while (r < 0 && errno == EINTR);
            ++dropped_;
            auto now = Clock::now();
            // The first drop is logged at once; after that at most one log line a second, carrying
            // the running count.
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
        // Closing sets fd_ to -1, so refresh, write and read all treat the transport as not open.
        closeFd(fd_);
        setState(KVO_DRV_ERROR);
    }

    int fd_ = -1;
    Endpoint peer_;
    std::string peerText_;
    unsigned long dropped_ = 0;
    Clock::time_point lastDropLog_{};
};

std::unique_ptr<Transport> makeUdp(kvoDriver* rec, int kind, TransportLog log)
{
    return std::make_unique<Udp>(rec, kind, std::move(log));
}

}  // namespace transport

}  // namespace kvohost
