// Helpers of the IEC 101 and IEC 103 tests: free ports, TCP peers, a pty pair, a
// temporary working folder, example configurations, service-table shims and
// the console output of one command.
#ifndef IEC101_TEST_UTIL_H
#define IEC101_TEST_UTIL_H

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <cstdlib>
#include <mutex>
#include <vector>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "Host.h"
#include "kvoMod.h"
#include "test_net_util.h"

namespace iec101test {

using testnet::acceptWithin;
using testnet::connectWithin;
using testnet::freePort;
using testnet::listenOn;
using testnet::Listener;
using testnet::nowMs;

// A pseudo-terminal pair: the test keeps the master, the plug-in opens the slave.
struct Pty {
    int master = -1;
    int slave = -1;
    std::string name;
    bool open()
    {
        char buf[PATH_MAX];
        if (::openpty(&master, &slave, buf, nullptr, nullptr) < 0)
            return false;
        name = buf;
        return true;
    }
    ~Pty()
    {
        if (master >= 0)
            ::close(master);
        if (slave >= 0)
            ::close(slave);
    }
};

inline std::string readFile(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream f(path, std::ios::trunc);
    f << text;
}

// Replaces every occurrence of from by to; the number of replacements.
inline int replaceAll(std::string& s, const std::string& from, const std::string& to)
{
    int n = 0;
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) {
        s.replace(p, from.size(), to);
        ++n;
    }
    return n;
}

// A temporary folder that is also the working directory while it lives (the
// plug-in reads its settings file from there).
class TempCwd {
public:
    TempCwd()
    {
        char tmpl[] = "/tmp/iec101-test-XXXXXX";
        const char* d = ::mkdtemp(tmpl);
        dir_ = d ? d : "";
        char cwd[PATH_MAX];
        old_ = ::getcwd(cwd, sizeof cwd) ? cwd : "/";
        if (!dir_.empty() && ::chdir(dir_.c_str()) != 0)
            dir_.clear();
    }
    ~TempCwd()
    {
        if (::chdir(old_.c_str()) != 0) {
        }
        if (!dir_.empty()) {
            for (const std::string& f : files_)
                ::unlink((dir_ + "/" + f).c_str());
            ::rmdir(dir_.c_str());
        }
    }
    bool ok() const { return !dir_.empty(); }
    void writeIni(const std::string& text, const std::string& name = "KvoOrv101.ini")
    {
        files_.push_back(name);
        writeFile(dir_ + "/" + name, text);
    }

private:
    std::string dir_;
    std::string old_;
    std::vector<std::string> files_;
};

// Runs "kvohost run CONFIG --for SECONDS" in the working directory with the
// built plug-ins: the status pclose gave (-1 when it could not start) and what
// the runner printed.
struct RunnerResult {
    int status = -1;
    std::string out;
};
inline RunnerResult runRunner(const std::string& config, int seconds)
{
    RunnerResult r;
    const std::string cmd = std::string(KVO_BIN_DIR) + "/kvohost run " + config + " --for " +
                            std::to_string(seconds) + " --plugin-dir " + KVO_LIB_DIR + " 2>&1 </dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return r;
    char buf[512];
    while (fgets(buf, sizeof buf, p))
        r.out += buf;
    r.status = pclose(p);
    return r;
}

// Runs "kvohost run CONFIG" in the working directory with the built plug-ins
// until what it printed shows every one of the texts (or ms passed), then ends
// it as Ctrl-C does: the status waitpid gave and what the runner printed.  A run
// that must show something takes as long as the machine needs, not a fixed time.
inline RunnerResult runRunnerUntil(const std::string& config, const std::vector<std::string>& texts, int ms = 30000)
{
    RunnerResult r;
    const std::string bin = std::string(KVO_BIN_DIR) + "/kvohost";
    const char* const argv[] = {bin.c_str(), "run", config.c_str(), "--plugin-dir", KVO_LIB_DIR, nullptr};
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return r;
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int nul = ::open("/dev/null", O_RDONLY);
        ::dup2(nul, 0);
        ::dup2(fds[1], 1);
        ::dup2(fds[1], 2);
        ::execv(argv[0], const_cast<char* const*>(argv));
        ::_exit(127);
    }
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return r;
    }
    auto shown = [&] {
        for (const std::string& t : texts)
            if (r.out.find(t) == std::string::npos)
                return false;
        return true;
    };
    int64_t end = nowMs() + ms;
    bool ending = false;
    for (;;) {
        if (!ending && (shown() || nowMs() >= end)) {
            ::kill(pid, SIGTERM);
            ending = true;
            end = nowMs() + ms;
        }
        const int64_t left = end - nowMs();
        if (left <= 0)
            break;
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left < 100 ? left : 100)) <= 0)
            continue;
        char buf[4096];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        r.out.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (nowMs() >= end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        ::poll(nullptr, 0, 10);
    }
    r.status = status;
    return r;
}

inline kvohost::Options hostOptions()
{
    kvohost::Options o;
    o.pluginDir = KVO_LIB_DIR;
    return o;
}

inline void setIntProp(kvohost::Host& h, kvoPropHandle handle, const char* key, int32_t v)
{
    kvoPropValue pv;
    memset(&pv, 0, sizeof pv);
    pv.type = KVO_PROP_INT;
    pv.value.i = v;
    h.services()->PropSet(handle, key, &pv);
}

inline void setTextProp(kvohost::Host& h, kvoPropHandle handle, const char* key, const char* text)
{
    kvoPropValue pv;
    memset(&pv, 0, sizeof pv);
    pv.type = KVO_PROP_TEXT;
    pv.value.text.ptr = text;
    pv.value.text.len = static_cast<uint32_t>(strlen(text));
    h.services()->PropSet(handle, key, &pv);
}

// Line log or node log entries whose text contains the substring, after seq.
inline size_t countLogs(kvohost::Host& h, const std::string& sub, uint64_t since = 0)
{
    size_t n = 0;
    for (const kvohost::LogEntry& l : h.logs())
        if (l.seq > since && l.text.find(sub) != std::string::npos)
            ++n;
    return n;
}

// Prints the host's records when the running test has failed.
inline void dumpOnFailure(kvohost::Host& h)
{
    if (!::testing::Test::HasFailure())
        return;
    for (const kvohost::LogEntry& l : h.logs())
        fprintf(stderr, "  [%s %u L%d] %s: %s\n", l.node ? "node" : "line", l.line, l.level, l.source.c_str(),
                l.text.c_str());
    for (const kvohost::TagWriteRecord& w : h.tagWrites())
        fprintf(stderr, "  [tag %u/%u] %s\n", w.line, w.tagId, w.value.toString().c_str());
}

// Dumps the host's records at the end of a scope in which a test failed.
struct DumpOnFailure {
    kvohost::Host& host;
    explicit DumpOnFailure(kvohost::Host& h) : host(h) {}
    ~DumpOnFailure() { dumpOnFailure(host); }
};

// Replaces the host's DriverCreate to keep every record it creates (with its
// kind) and, for one kind, to create nothing.  One host at a time.
struct DriverShim {
    struct Created {
        int kind;
        kvoDriver* rec;
    };
    static inline std::mutex mu;
    static inline std::vector<Created> created;
    static inline kvoDriver* (*orig)(kvoLine*, int) = nullptr;
    static inline int failKind = -1;

    static kvoDriver* create(kvoLine* line, int kind)
    {
        if (kind == failKind)
            return nullptr;
        kvoDriver* r = orig(line, kind);
        std::lock_guard<std::mutex> g(mu);
        created.push_back({kind, r});
        return r;
    }
    // Before the host starts its lines.
    static void install(kvohost::Host& h, int fail = -1)
    {
        std::lock_guard<std::mutex> g(mu);
        created.clear();
        failKind = fail;
        orig = h.services()->DriverCreate;
        h.services()->DriverCreate = &DriverShim::create;
    }
    static size_t count()
    {
        std::lock_guard<std::mutex> g(mu);
        return created.size();
    }
    static Created at(size_t i)
    {
        std::lock_guard<std::mutex> g(mu);
        return i < created.size() ? created[i] : Created{-1, nullptr};
    }
};

// Replaces the host's DriverWrite: writes fail while `fail` is set, and so do
// the next `failNext` ones.  One host at a time.
struct WriteFailShim {
    static inline std::atomic<bool> fail{false};
    static inline std::atomic<int> failNext{0};
    static inline std::atomic<int> failed{0};
    static inline int (*orig)(kvoDriver*, const void*, int, int) = nullptr;
    static int write(kvoDriver* d, const void* data, int count, int ms)
    {
        if (fail || failNext.fetch_sub(1) > 0) {
            ++failed;
            return -1;
        }
        failNext = 0;
        return orig(d, data, count, ms);
    }
    // Before the host starts its lines.
    static void install(kvohost::Host& h)
    {
        fail = false;
        failNext = 0;
        failed = 0;
        orig = h.services()->DriverWrite;
        h.services()->DriverWrite = &WriteFailShim::write;
    }
};

// The monitor texts (message 45 values) a console command produced.  A
// statistics request from the monitor follows the command and fences its
// output: the line takes its messages in order.
inline std::vector<std::string> consoleRun(kvohost::Host& h, uint32_t line, const std::string& cmd,
                                           bool* answered = nullptr, int ms = 5000)
{
    const uint64_t s0 = h.seq();
    h.consoleCommand(line, cmd);
    h.sendMessage(line, MSG_STATISTICS);
    kvohost::Message fence;
    bool ok = h.waitMessage(
        [](const kvohost::Message& m) { return m.to == kvohost::kMonitor && m.code == MSG_STATISTICS; }, ms,
        &fence, s0);
    if (answered)
        *answered = ok;
    std::vector<std::string> out;
    if (!ok)
        return out;
    for (const kvohost::Message& m : h.messages())
        if (m.seq > s0 && m.seq < fence.seq && m.to == kvohost::kMonitor && m.code == MSG_MON_DEBUG &&
            m.hasValue)
            out.push_back(m.value.text);
    return out;
}

// Attaches the monitor with a first command.  The one message a line takes
// before its first pass goes to the base handler, which refuses the console;
// the command is repeated until the line answers it.
inline bool attachConsole(kvohost::Host& h, uint32_t line, const std::string& cmd)
{
    for (int i = 0; i < 50; ++i) {
        const uint64_t s0 = h.seq();
        bool answered = false;
        consoleRun(h, line, cmd, &answered);
        if (answered && h.waitMonitor(MSG_MON_DEBUG, "Отладочный режим включен", 0, nullptr, s0))
            return true;
        ::usleep(20000);
    }
    return false;
}

// The number after prefix in the first text that starts with it, -1 when none.
inline long infoNumber(const std::vector<std::string>& lines, const std::string& prefix)
{
    for (const std::string& l : lines)
        if (l.compare(0, prefix.size(), prefix) == 0)
            return std::strtol(l.c_str() + prefix.size(), nullptr, 10);
    return -1;
}

inline bool hasText(const std::vector<std::string>& lines, const std::string& sub)
{
    for (const std::string& l : lines)
        if (l.find(sub) != std::string::npos)
            return true;
    return false;
}

inline std::string recText(const char* p, size_t n)
{
    return std::string(p, strnlen(p, n));
}

// Local time of the tests: three hours east of UTC, no summer time.
inline void pinTimeZone()
{
    setenv("TZ", "<+03>-3", 1);
    tzset();
}

// Epoch seconds of a broken-down UTC time.
inline double utcSeconds(int y, int mo, int d, int h, int mi, int s)
{
    struct tm t = {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return static_cast<double>(timegm(&t));
}

// The deadline clock of the plug-ins a host loads: the system's monotonic
// clock, moved on by the test (a period passes at once); the other seams
// stay as given.  One at a time.
class DeadlineClock {
public:
    explicit DeadlineClock(kvohost::TimeSeams others = kvohost::TimeSeams()) : seams_(others)
    {
        offset() = 0;
        held() = kRunning;
        seams_.monotonicMs = &Now;
        kvohost::setTimeSeams(seams_);
    }
    ~DeadlineClock()
    {
        kvohost::setTimeSeams(kvohost::TimeSeams());
        held() = kRunning;
    }
    DeadlineClock(const DeadlineClock&) = delete;
    DeadlineClock& operator=(const DeadlineClock&) = delete;
    void advance(int64_t ms) { offset() += ms; }
    // From now on the clock moves by advance() only: the real time a loaded
    // machine takes between two steps of a test is no time to the line.
    void hold() { held() = Steady(); }
    static int64_t Now()
    {
        const int64_t h = held().load();
        return (h != kRunning ? h : Steady()) + offset().load();
    }

private:
    static constexpr int64_t kRunning = INT64_MIN;
    static int64_t Steady()
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    static std::atomic<int64_t>& offset()
    {
        static std::atomic<int64_t> o{0};
        return o;
    }
    static std::atomic<int64_t>& held()
    {
        static std::atomic<int64_t> h{kRunning};
        return h;
    }
    kvohost::TimeSeams seams_;
};

// A trace that the trace console may summarise (a flood of it is written as
// the first entries, then the latest with " (пропущено таких же записей: N)"
// once a second), read back from line `line`'s log after `since`: how many
// entries of it the console was given (written, or counted), and how many
// entries and text bytes the line's log took meanwhile, of any trace.
struct SummarisedTrace {
    uint64_t told = 0;
    size_t entries = 0;
    size_t textBytes = 0;
};

inline SummarisedTrace ReadSummarised(const kvohost::Host& h, uint32_t line, const std::string& prefix,
                                      uint64_t since)
{
    static const std::string leftOut = " (пропущено таких же записей: ";
    SummarisedTrace t;
    for (const kvohost::LogEntry& e : h.logs()) {
        if (e.seq <= since || e.node || e.line != line)
            continue;
        ++t.entries;
        t.textBytes += e.text.size();
        if (e.text.rfind(prefix, 0) != 0)
            continue;
        const size_t open = e.text.find(leftOut);
        t.told += open == std::string::npos ? 1 : std::stoull(e.text.substr(open + leftOut.size()));
    }
    return t;
}

// n bytes of a fixed pseudo-random sequence (xorshift) for noise on a line,
// a byte that would start a frame (one of starts) moved up by one.
inline std::vector<uint8_t> NoiseBytes(size_t n, std::initializer_list<uint8_t> starts)
{
    std::vector<uint8_t> b(n);
    uint32_t x = 2463534242u;
    for (uint8_t& c : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<uint8_t>(x >> 24);
        for (uint8_t start : starts)
            if (c == start) {
                ++c;
                break;
            }
    }
    return b;
}

}  // namespace iec101test

#endif
