// TCP client transport of the host stand-in: connects to one server in the background.
#include "TransportCommon.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace kvohost {
namespace transport {

// ---- TCP client -------------------------------------------------------------

class TcpClient final : public Stream {
public:
    // A new client holds no socket and is not connecting until open() runs.
    TcpClient(kvoDriver* rec, int kind, TransportLog log)
        : Stream(rec, kind, std::move(log), "TCP client", true, {"send", "recv", "closed by the peer"})
    {
    }
    ~TcpClient() override { closeFd(fd_); }

    void open() override
    {
        // Each open() starts a fresh connection, even if the old one still works.
        if (fd_ >= 0)
            say(4, peer_ + ": opened again, the previous connection is dropped");
        closeFd(fd_);
        connecting_ = false;
        std::string addr = recordText(rec_->u.address, KVO_DRV_ADDRESS);
        uint32_t port = rec_->port;
        peer_ = addr + ":" + std::to_string(port);
        Endpoint ep;
        // Port 0 is rejected as well as any address that parseEndpoint cannot read; peer_ still
        // shows the raw text for the message.
        if (port == 0 || !parseEndpoint(addr, port, ep)) {
            say(2, peer_ + ": not a numeric IP address and port");
            setState(KVO_DRV_ERROR);
            return;
        }
        // From here on messages name the peer in the form showAddr gives.
        peer_ = showAddr(ep.ss);
        fd_ = ::socket(ep.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd_ < 0) {
            fail("socket: " + errText(errno));
            return;
        }
        // setNoDelay is applied before connecting, so it holds from the first send.
        setNoDelay(fd_);
        // A non-blocking connect can still finish at once, and then the client is active without a
        // connecting phase.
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
        // While connecting, the wait watches for POLLOUT, because the socket becomes writable when
        // the connect completes or fails.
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
        // With the zero timeout, r <= 0 means the connect is still pending; the state stays
        // KVO_DRV_CONNECTING and false is returned.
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
            // SO_ERROR reports how the background connect ended. A 0 with POLLERR or POLLHUP is
            // still a failure and is reported as ECONNREFUSED.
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
        // A peer that has gone is logged as information (level 4), not as an error.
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
        // Every failure closes the socket and clears connecting_, so waitFds adds nothing until
        // the next open().
        say(level, peer_ + ": " + why);
        closeFd(fd_);
        connecting_ = false;
        setState(KVO_DRV_ERROR);
    }

    int fd_ = -1;
    bool connecting_ = false;
    std::string peer_;
};

std::unique_ptr<Transport> makeTcpClient(kvoDriver* rec, int kind, TransportLog log)
{
    return std::make_unique<TcpClient>(rec, kind, std::move(log));
}

}  // namespace transport

}  // namespace kvohost
