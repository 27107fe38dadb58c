// TCP server transport of the host stand-in: one client at a time.
#include "TransportCommon.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace kvohost {
namespace transport {

// ---- TCP server -------------------------------------------------------------

// Serves one client at a time.  When the client leaves the state is "reopen" and
// nothing more is accepted until the next open(); the socket keeps listening
// meanwhile, and through a close() of a line that may work for kListenerGraceMs,
// so a client that connects in between waits in the backlog and is taken after
// that open().  A line that may not work listens to nobody: its listener is
// closed, which refuses new clients and resets the ones in the backlog.
class TcpServer final : public Stream {
public:
    // grace: a line's own server (the extended kind) keeps listening through a
    // close while its line may work (works); a plain listener, such as a
    // configuration tunnel's, lets its port go at every close.
    TcpServer(kvoDriver* rec, int kind, TransportLog log, bool grace, LineWorks works)
        : Stream(rec, kind, std::move(log), "TCP server", true, {"send", "recv", "closed by the client"}),
          grace_(grace),
          works_(std::move(works))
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
        if (!lineWorks()) {
            stopListening();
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
        if (closed_ && !lineWorks()) {
            stopListening();
        } else if (closed_ && now - closedAt_ >= std::chrono::milliseconds(kListenerGraceMs)) {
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

    bool lineWorks() const { return !works_ || works_(); }

    // The line may not work: its port is let go, so that a client is refused
    // at once (it retries, or turns to its other address) instead of waiting
    // connected to nobody; closing the listener resets the ones that wait in
    // its backlog.
    void stopListening()
    {
        if (lfd_ < 0)
            return;
        releaseListener();
        say(4, where_ + ": the line may not work, port released");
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
    const LineWorks works_;
    bool closed_ = false;  // closed, the listener kept for a grace time
    Clock::time_point closedAt_{};
    bool named_ = false;
    Endpoint allowed_;
    std::string where_;
    std::string client_;
    unsigned long refused_ = 0;
    Clock::time_point lastRefuseLog_{};
};

std::unique_ptr<Transport> makeTcpServer(kvoDriver* rec, int kind, TransportLog log, bool grace, LineWorks works)
{
    return std::make_unique<TcpServer>(rec, kind, std::move(log), grace, std::move(works));
}

}  // namespace transport

}  // namespace kvohost
