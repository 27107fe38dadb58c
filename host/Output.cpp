// The writer thread of a host's printed output: a bounded queue per descriptor,
// written without blocking (a pipe or terminal is reopened non-blocking, a socket
// is sent to without waiting), so one reader that stops stalls only its own lines.
#include "Output.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <vector>

namespace kvohost {

namespace {

int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string dropText(uint64_t n)
{
    return "kvohost: " + std::to_string(n) + " lines dropped\n";
}

}  // namespace

Output::Output(size_t capBytes) : cap_(capBytes) {}

Output::~Output()
{
    finish(2000);
}

void Output::put(int fd, const std::string& line)
{
    if (fd < 0)
        return;
    std::lock_guard<std::mutex> g(mu_);
    if (stop_)
        return;
    Dest& d = dests_[fd];
    if (d.failed || d.bytes + line.size() + 1 > cap_) {
        ++dropped_;
        if (d.failed)
            return;
        // one marker for a run of drops, where they happened (not the one being written)
        bool markerLast = !d.queue.empty() && d.queue.back().drops && !(d.queue.size() == 1 && d.started);
        if (markerLast)
            ++d.queue.back().drops;
        else
            d.queue.push_back({std::string(), 1});
    } else {
        d.queue.push_back({line + "\n", 0});
        d.bytes += line.size() + 1;
    }
    if (!writer_.joinable()) {
        wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        writer_ = std::thread([this] { run(); });
    } else if (sleeping_) {
        sleeping_ = false;
        uint64_t one = 1;
        ssize_t r = ::write(wakeFd_, &one, sizeof one);
        (void)r;
    }
}

bool Output::idleLocked() const
{
    for (const auto& e : dests_)
        if (!e.second.queue.empty())
            return false;
    return true;
}

bool Output::drain(int ms)
{
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::milliseconds(ms < 0 ? 0 : ms), [this] { return idleLocked(); });
}

void Output::finish(int ms)
{
    {
        std::lock_guard<std::mutex> g(mu_);
        if (!stop_) {
            stop_ = true;
            giveUpAt_ = nowMs() + (ms < 0 ? 0 : ms);
        }
        if (wakeFd_ >= 0) {
            uint64_t one = 1;
            ssize_t r = ::write(wakeFd_, &one, sizeof one);
            (void)r;
        }
    }
    if (writer_.joinable())
        writer_.join();
    for (auto& e : dests_)
        if (e.second.ownWfd) {
            ::close(e.second.wfd);
            e.second.ownWfd = false;
        }
    if (wakeFd_ >= 0) {
        ::close(wakeFd_);
        wakeFd_ = -1;
    }
}

void Output::setCapacity(size_t capBytes)
{
    std::lock_guard<std::mutex> g(mu_);
    cap_ = capBytes ? capBytes : kDefaultCap;
}

void Output::rotate(int fd, const std::string& path, uint64_t limitBytes)
{
    if (fd < 0 || path.empty())
        return;
    std::lock_guard<std::mutex> g(mu_);
    Dest& d = dests_[fd];
    d.rotatePath = path;
    d.limit = limitBytes;
}

void Output::rotateFile(Dest& d)
{
    const std::string aside = d.rotatePath + ".1";
    int fresh = -1;
    if (::rename(d.rotatePath.c_str(), aside.c_str()) == 0)
        fresh = ::open(d.rotatePath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    // the descriptor the host holds writes the new file from now on; a file
    // that cannot be moved aside is begun again
    bool moved = fresh >= 0 && ::dup2(fresh, d.wfd) >= 0;
    if (fresh >= 0)
        ::close(fresh);
    if (!moved && ::ftruncate(d.wfd, 0) != 0)
        return;  // a file system that refuses both: written on as it is
    d.fileBytes = 0;
}

uint64_t Output::dropped() const
{
    std::lock_guard<std::mutex> g(mu_);
    return dropped_;
}

// How the writer reaches the descriptor: a file as it is (it never makes a
// writer wait long), a pipe or terminal through a non-blocking open of its own
// (the flags of the descriptor the process shares stay as they are), a socket
// with non-blocking sends.  Without an own open, a pipe or terminal is polled
// and given at most PIPE_BUF bytes at a time.
void Output::setUp(int fd, Dest& d)
{
    struct stat st;
    if (::fstat(fd, &st) < 0) {
        d.failed = true;
        return;
    }
    d.wfd = fd;
    if (S_ISREG(st.st_mode)) {
        d.regular = true;
        d.fileBytes = uint64_t(st.st_size);
    } else if (S_ISSOCK(st.st_mode)) {
        d.socket = true;
    } else {
        std::string path = "/proc/self/fd/" + std::to_string(fd);
        int w = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (w >= 0) {
            d.wfd = w;
            d.ownWfd = true;
        }
    }
}

bool Output::writeSome(Dest& d, std::unique_lock<std::mutex>& lk)
{
    bool waitsFirst = d.waitsFirst();
    if (waitsFirst && !d.writable)
        return false;
    d.writable = false;
    while (!d.queue.empty()) {
        if (!d.started) {
            const Entry& e = d.queue.front();
            d.pending = e.drops ? dropText(e.drops) : e.text;
            d.started = true;
            if (d.limit && d.regular && d.fileBytes > 0 && d.fileBytes + d.pending.size() > d.limit)
                rotateFile(d);
        }
        std::string piece = d.pending.substr(0, waitsFirst ? size_t(PIPE_BUF) : d.pending.size());
        int wfd = d.wfd;
        bool socket = d.socket;
        lk.unlock();
        ssize_t n = socket ? ::send(wfd, piece.data(), piece.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                           : ::write(wfd, piece.data(), piece.size());
        int err = errno;
        lk.lock();
        if (n < 0 && err == EINTR)
            continue;
        if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK))
            return false;
        if (n < 0) {
            // a pipe nobody reads any more, a bad descriptor: nothing reaches it
            d.failed = true;
            for (const Entry& e : d.queue)
                dropped_ += e.drops ? 0 : 1;
            d.queue.clear();
            d.bytes = 0;
            d.started = false;
            d.pending.clear();
            return true;
        }
        d.pending.erase(0, size_t(n));
        d.fileBytes += uint64_t(n);
        if (d.pending.empty()) {
            if (!d.queue.front().drops)
                d.bytes -= d.queue.front().text.size();
            d.queue.pop_front();
            d.started = false;
        }
        if (waitsFirst)
            return d.queue.empty();  // poll before the next piece
    }
    return true;
}

void Output::run()
{
    // a reader that went away must not end the process through SIGPIPE
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
        std::vector<pollfd> fds{{wakeFd_, POLLIN, 0}};
        for (auto& e : dests_) {
            Dest& d = e.second;
            if (d.queue.empty())
                continue;
            if (d.wfd < 0)
                setUp(e.first, d);
            if (!d.failed && !writeSome(d, lk))
                fds.push_back({d.wfd, POLLOUT, 0});
        }
        cv_.notify_all();
        int64_t now = nowMs();
        // a line queued for a descriptor already passed over while the lock was
        // let go is not yet written: finishing now would drop it
        bool waiting = false;
        for (auto& e : dests_)
            waiting = waiting || (!e.second.queue.empty() && !e.second.failed);
        if (stop_ && ((fds.size() == 1 && !waiting) || now >= giveUpAt_)) {
            // all written, or given up on a reader that does not read
            for (auto& e : dests_) {
                for (const Entry& x : e.second.queue)
                    dropped_ += x.drops ? 0 : 1;
                e.second.queue.clear();
                e.second.bytes = 0;
            }
            cv_.notify_all();
            return;
        }
        // lines that came in while the lock was let go, for a descriptor not polled
        bool unserved = false;
        for (auto& e : dests_) {
            const Dest& d = e.second;
            bool polled = false;
            for (size_t i = 1; i < fds.size(); ++i)
                polled = polled || fds[i].fd == d.wfd;
            unserved = unserved || (!d.queue.empty() && !d.failed && !polled);
        }
        if (unserved)
            continue;
        sleeping_ = true;
        int timeout = stop_ ? int(std::min<int64_t>(giveUpAt_ - now, 100)) : -1;
        lk.unlock();
        int r = ::poll(fds.data(), nfds_t(fds.size()), timeout);
        if (r > 0 && (fds[0].revents & POLLIN)) {
            uint64_t cnt;
            ssize_t n = ::read(wakeFd_, &cnt, sizeof cnt);
            (void)n;
        }
        lk.lock();
        sleeping_ = false;
        for (size_t i = 1; i < fds.size(); ++i)
            if (fds[i].revents)  // room, or an error the next write reports
                for (auto& e : dests_)
                    if (e.second.wfd == fds[i].fd)
                        e.second.writable = true;
    }
}

}  // namespace kvohost
