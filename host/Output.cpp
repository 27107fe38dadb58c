// The writer thread of a host's printed output: a bounded queue of lines, and
// writes that wait for the descriptor in short polls so that finish() can give up.
#include "Output.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>

namespace kvohost {

namespace {

int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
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
    if (bytes_ + line.size() + 1 > cap_) {
        ++dropped_;
        // one marker for a run of drops on a descriptor, where they happened
        if (!queue_.empty() && queue_.back().fd == fd && queue_.back().drops)
            ++queue_.back().drops;
        else
            queue_.push_back({fd, std::string(), 1});
    } else {
        queue_.push_back({fd, line + "\n", 0});
        bytes_ += line.size() + 1;
    }
    if (!writer_.joinable())
        writer_ = std::thread([this] { run(); });
    cv_.notify_all();
}

bool Output::drain(int ms)
{
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::milliseconds(ms < 0 ? 0 : ms), [this] { return queue_.empty() && !writing_; });
}

void Output::finish(int ms)
{
    {
        std::lock_guard<std::mutex> g(mu_);
        if (stop_ && !writer_.joinable())
            return;
        stop_ = true;
        giveUpAt_ = nowMs() + (ms < 0 ? 0 : ms);
        cv_.notify_all();
    }
    if (writer_.joinable())
        writer_.join();
}

uint64_t Output::dropped() const
{
    std::lock_guard<std::mutex> g(mu_);
    return dropped_;
}

// Writes the whole text unless the descriptor fails or finish() gives up.
bool Output::writeAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        {
            std::lock_guard<std::mutex> g(mu_);
            if (stop_ && nowMs() >= giveUpAt_)
                return false;
        }
        // a pipe or terminal that takes nothing more is waited for in short
        // steps; once it is writable, up to PIPE_BUF bytes go without blocking
        pollfd p{fd, POLLOUT, 0};
        int r = ::poll(&p, 1, 100);
        if (r < 0 && errno != EINTR)
            return false;
        if (r <= 0)
            continue;
        if (p.revents & (POLLERR | POLLNVAL))
            return false;
        size_t chunk = std::min(text.size() - done, size_t(PIPE_BUF));
        ssize_t n = ::write(fd, text.data() + done, chunk);
        if (n > 0)
            done += size_t(n);
        else if (n < 0 && errno != EINTR && errno != EAGAIN)
            return false;
    }
    return true;
}

void Output::run()
{
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
        cv_.wait(lk, [this] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) {
            if (stop_)
                return;
            continue;
        }
        Entry e = std::move(queue_.front());
        queue_.pop_front();
        writing_ = true;
        lk.unlock();
        std::string text = e.drops ? "kvohost: " + std::to_string(e.drops) + " lines dropped\n" : e.text;
        bool ok = writeAll(e.fd, text);
        lk.lock();
        writing_ = false;
        if (!e.drops)
            bytes_ -= e.text.size();
        if (!ok && stop_) {
            // given up: what is left is dropped, not written
            for (const Entry& x : queue_)
                dropped_ += x.drops ? 0 : 1;
            queue_.clear();
            bytes_ = 0;
        }
        cv_.notify_all();
    }
}

}  // namespace kvohost
