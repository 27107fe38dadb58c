// Child processes of the tests: a process whose output is read line by line,
// a bounded run of a command, and a pair of linked ptys made by socat.
#ifndef TEST_PROC_UTIL_H
#define TEST_PROC_UTIL_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "test_net_util.h"

extern char** environ;

namespace testproc {

using testnet::nowMs;

// A child process with its stdout (and stderr) read through a pipe.
class Proc {
public:
    Proc() = default;
    ~Proc() { stop(); }
    Proc(const Proc&) = delete;
    Proc& operator=(const Proc&) = delete;

    bool start(const std::vector<std::string>& argv, bool mergeStderr = true)
    {
        int fds[2];
        if (::pipe(fds) < 0)
            return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        if (mergeStderr)
            posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        int rc = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[1]);
        if (rc != 0) {
            ::close(fds[0]);
            pid_ = -1;
            return false;
        }
        fd_ = fds[0];
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
        return true;
    }
    // The next whole output line within ms (false when none came).
    bool line(std::string* out, int ms)
    {
        int64_t end = nowMs() + ms;
        for (;;) {
            size_t nl = buf_.find('\n');
            if (nl != std::string::npos) {
                *out = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                all_ += *out + "\n";
                return true;
            }
            int64_t left = end - nowMs();
            if (left <= 0 || fd_ < 0)
                return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0)
                continue;
            char b[4096];
            ssize_t n = ::read(fd_, b, sizeof b);
            if (n > 0)
                buf_.append(b, static_cast<size_t>(n));
            else if (n == 0) {
                ::close(fd_);
                fd_ = -1;
            }
        }
    }
    // Lines until one containing sub (within ms).
    bool waitFor(const std::string& sub, int ms, std::string* found = nullptr)
    {
        int64_t end = nowMs() + ms;
        std::string l;
        while (line(&l, static_cast<int>(std::max<int64_t>(0, end - nowMs())))) {
            if (l.find(sub) != std::string::npos) {
                if (found)
                    *found = l;
                return true;
            }
        }
        return false;
    }
    // Everything until the process ends (within ms); its exit status in *status.
    std::string finish(int ms, int* status)
    {
        std::string l;
        int64_t end = nowMs() + ms;
        while (fd_ >= 0 && nowMs() < end)
            line(&l, 50);
        *status = -1;
        if (pid_ > 0) {
            while (nowMs() < end) {
                int st = 0;
                if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                    *status = st;
                    pid_ = -1;
                    break;
                }
                ::poll(nullptr, 0, 10);
            }
        }
        return all_ + buf_;
    }
    const std::string& output() const { return all_; }
    void stop()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int st;
            int64_t end = nowMs() + 3000;
            while (::waitpid(pid_, &st, WNOHANG) != pid_) {
                if (nowMs() > end) {
                    ::kill(pid_, SIGKILL);
                    ::waitpid(pid_, &st, 0);
                    break;
                }
                ::poll(nullptr, 0, 10);
            }
            pid_ = -1;
        }
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string buf_;
    std::string all_;
};

// Runs a command to its end (bounded); its output and exit code.
inline std::string run(const std::vector<std::string>& argv, int* code, int ms = 10000)
{
    Proc p;
    if (!p.start(argv)) {
        *code = -1;
        return "cannot start " + argv[0];
    }
    int st = -1;
    std::string out = p.finish(ms, &st);
    *code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

// socat between two ends: a pair of linked ptys, each end "/dev/pts/N" (a, b),
// or a relay from a loopback TCP port to another.  With dump, socat writes a hex
// dump of every transfer, which transfers() reads back.
class SocatPair {
public:
    bool open(bool dump = false)
    {
        if (!start(dump, {"pty,raw,echo=0", "pty,raw,echo=0"}))
            return false;
        std::string l;
        while ((a.empty() || b.empty()) && proc_.line(&l, 5000)) {
            size_t p = l.find("PTY is ");
            if (p == std::string::npos)
                continue;
            (a.empty() ? a : b) = l.substr(p + 7);
        }
        if (a.empty() || b.empty())
            return false;
        // socat is ready once it says so
        return proc_.waitFor("starting data transfer loop", 5000);
    }
    // Accepts one connection on listenPort and relays it to targetPort.
    bool openTcp(int listenPort, int targetPort, bool dump = false)
    {
        if (!start(dump, {"TCP-LISTEN:" + std::to_string(listenPort) + ",bind=127.0.0.1,reuseaddr",
                          "TCP:127.0.0.1:" + std::to_string(targetPort)}))
            return false;
        return proc_.waitFor("listening on", 5000);
    }
    std::string a, b;

    struct Transfer {
        bool aToB = true;  // from the first end to the second
        std::vector<uint8_t> bytes;
    };
    // Every transfer dumped so far, in order: reads socat's output until none
    // came for quietMs.
    std::vector<Transfer> transfers(int quietMs)
    {
        std::string l;
        while (proc_.line(&l, quietMs)) {
            if (l.size() > 2 && (l[0] == '>' || l[0] == '<') && l[1] == ' ') {
                dumped_.push_back({l[0] == '>', {}});
            } else if (!l.empty() && l[0] == ' ' && !dumped_.empty()) {
                for (size_t i = 0; i + 1 < l.size();) {
                    if (l[i] == ' ') {
                        ++i;
                        continue;
                    }
                    dumped_.back().bytes.push_back(static_cast<uint8_t>(std::stoul(l.substr(i, 2), nullptr, 16)));
                    i += 2;
                }
            }
        }
        return dumped_;
    }

private:
    bool start(bool dump, const std::vector<std::string>& ends)
    {
        std::vector<std::string> argv = {"socat", "-d", "-d"};
        if (dump)
            argv.push_back("-x");
        argv.insert(argv.end(), ends.begin(), ends.end());
        return proc_.start(argv);
    }
    Proc proc_;
    std::vector<Transfer> dumped_;
};

}  // namespace testproc

#endif  // TEST_PROC_UTIL_H
