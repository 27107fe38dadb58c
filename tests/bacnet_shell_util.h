// Helpers of the BACnet plug-in tests: line configurations, lines whose
// protocol objects the test builds in-process from the plug-in's classes
// (linked into the test) and runs on its own threads, service shims that
// record timers, line flags and waits, a settable monotonic clock and the
// UDP sockets bound to a port.
#ifndef BACNET_SHELL_UTIL_H
#define BACNET_SHELL_UTIL_H

#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Host.h"
#include "OrvDT.h"
#include "bacnet_test_util.h"
#include "iec101_test_util.h"
#include "kvoMod.h"
#include "line_test_util.h"

#include "CommPrgBacnet.h"
#include "DevBacnet.h"
#include "OrvBacnet.h"
#include "ProtoObject.h"

namespace bacnettest {

using namespace iec101test;

// A configuration whose line 1 runs the BACnet plug-in on the loopback, for
// device 1001, without devices.
struct Config : linetest::Config {
    Config() : linetest::Config("KvoOrvBacnet", "[]") { props = R"("DeviceID": 1001, "BACNET_IFACE": "lo")"; }
};

// One device of source tags (value) and pass tags, each "{ id, props }".
inline std::string device(const std::vector<std::pair<int, std::string>>& source,
                          const std::vector<std::pair<int, std::string>>& pass, int flags = 0)
{
    std::string tags;
    auto add = [&](int id, const char* kind, const std::string& props) {
        tags += std::string(tags.empty() ? "" : ", ") + R"({ "id": )" + std::to_string(id) + R"(, "kind": ")" +
                kind + R"(", "flags": )" + std::to_string(flags) + R"(, "properties": { )" + props + " } }";
    };
    for (const auto& t : source)
        add(t.first, "value", t.second);
    for (const auto& t : pass)
        add(t.first, "pass", t.second);
    return R"({ "properties": {}, "tags": [ )" + tags + " ] }";
}

// Lines of the BACnet plug-in built in-process on one host: KvoInit's steps
// on the test's thread, KvoRun on a thread of the test once started.
struct InProc {
    std::unique_ptr<kvohost::Host> host;
    std::map<uint32_t, COrvBacnet*> obj;
    std::map<uint32_t, std::thread> threads;

    explicit InProc(const std::string& config) { host = kvohost::Host::fromText(config, hostOptions()); }
    // KvoInit of a line; null when it refused.
    COrvBacnet* init(uint32_t line = 1)
    {
        COrvBacnet* o = COrvBacnet::Create(host->line(line), host->services());
        if (o)
            obj[line] = o;
        return o;
    }
    COrvBacnet* operator()(uint32_t line = 1) { return obj.count(line) ? obj[line] : nullptr; }
    // KvoRun on a thread; the object belongs to the run from now on.
    void start(uint32_t line = 1)
    {
        COrvBacnet* o = obj[line];
        threads[line] = std::thread([o] { KvoRunT<COrvBacnet>(o); });
    }
    // Finish flag, then the end of the run (which frees the object).
    void finish(uint32_t line = 1)
    {
        if (!obj.count(line))
            return;
        if (threads.count(line) && threads[line].joinable()) {
            host->setLineFlag(line, KVO_LINE_FINISH, true);
            threads[line].join();
        } else {
            delete obj[line];
        }
        obj.erase(line);
    }
    ~InProc()
    {
        while (!obj.empty())
            finish(obj.begin()->first);
        host.reset();
    }
};

// The frame's monotonic clock, set by the test (restored when it ends).
struct MonoClock {
    static std::atomic<int64_t>& Now()
    {
        static std::atomic<int64_t> now{5000000};
        return now;
    }
    static int64_t Get() { return Now(); }
    MonoClock() { COrvDT::SetMonotonicClock(&MonoClock::Get); }
    ~MonoClock() { COrvDT::SetMonotonicClock(nullptr); }
};

// Records of what lines ask of the host: timers set, line flags set, waits
// taken while the role-step flag was on, and ticks moved a few seconds on so
// that every pass reports the line's activity.  One host at a time.
struct ServiceShim {
    struct TimerCall {
        uint32_t line;
        int id;
        uint32_t ms;
    };
    struct FlagCall {
        uint32_t line;
        uint32_t mask;
        bool on;
    };
    static inline std::mutex mu;
    static inline std::vector<TimerCall> timers;
    static inline std::vector<FlagCall> flags;
    static inline std::atomic<int> waits{0};
    static inline std::atomic<int> waitsInStep{0};
    static inline void (*origTimerSet)(kvoLine*, int, uint32_t) = nullptr;
    static inline void (*origSetFlag)(kvoLine*, uint32_t, int) = nullptr;
    static inline int (*origWait)(kvoLine*, uint32_t) = nullptr;
    static inline uint32_t (*origTicks)() = nullptr;

    static void timerSet(kvoLine* l, int id, uint32_t ms)
    {
        {
            std::lock_guard<std::mutex> g(mu);
            timers.push_back({l->number, id, ms});
        }
        origTimerSet(l, id, ms);
    }
    static void setFlag(kvoLine* l, uint32_t mask, int on)
    {
        {
            std::lock_guard<std::mutex> g(mu);
            flags.push_back({l->number, mask, on != 0});
        }
        origSetFlag(l, mask, on);
    }
    static int wait(kvoLine* l, uint32_t ms)
    {
        ++waits;
        if (kvoLineFlags(l) & KVO_LINE_ROLESTEP)
            ++waitsInStep;
        return origWait(l, ms);
    }
    static uint32_t ticks() { return origTicks() + 5000; }

    // Before the host starts its lines.
    static void install(kvohost::Host& h, bool fastActivity)
    {
        std::lock_guard<std::mutex> g(mu);
        timers.clear();
        flags.clear();
        waits = 0;
        waitsInStep = 0;
        kvoSrvInterface* s = h.services();
        origTimerSet = s->TimerSet;
        origSetFlag = s->LineSetFlag;
        origWait = s->LineWait;
        origTicks = s->GetTicks;
        s->TimerSet = &ServiceShim::timerSet;
        s->LineSetFlag = &ServiceShim::setFlag;
        s->LineWait = &ServiceShim::wait;
        if (fastActivity)
            s->GetTicks = &ServiceShim::ticks;
    }
    static size_t countTimer(uint32_t line, int id, uint32_t ms, size_t from = 0)
    {
        std::lock_guard<std::mutex> g(mu);
        size_t n = 0;
        for (size_t i = from; i < timers.size(); ++i)
            n += timers[i].line == line && timers[i].id == id && timers[i].ms == ms;
        return n;
    }
    static size_t timerCalls()
    {
        std::lock_guard<std::mutex> g(mu);
        return timers.size();
    }
    static std::vector<FlagCall> flagCalls(uint32_t mask)
    {
        std::lock_guard<std::mutex> g(mu);
        std::vector<FlagCall> v;
        for (const FlagCall& f : flags)
            if (f.mask == mask)
                v.push_back(f);
        return v;
    }
};

// UDP sockets of this network namespace bound to the port (/proc/net/udp).
inline int udpSocketsOnPort(uint16_t port)
{
    FILE* f = fopen("/proc/net/udp", "r");
    if (!f)
        return -1;
    char line[512];
    int n = 0;
    char want[8];
    snprintf(want, sizeof want, ":%04X ", port);
    if (fgets(line, sizeof line, f)) {
        while (fgets(line, sizeof line, f)) {
            // "  sl  local_address rem_address ...": the local port ends the second field
            char local[64] = {0};
            if (sscanf(line, "%*s %63s", local) == 1) {
                std::string l = std::string(local) + " ";
                n += l.find(want) != std::string::npos;
            }
        }
    }
    fclose(f);
    return n;
}

// A UDP socket on INADDR_ANY:port without SO_REUSEADDR: the layer cannot bind there.
struct PortBlocker {
    int fd = -1;
    explicit PortBlocker(uint16_t port)
    {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(port);
        if (::bind(fd, (sockaddr*)&a, sizeof a) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    void release()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    ~PortBlocker() { release(); }
};

// Sets an environment variable for the scope and restores it after.
struct ScopedEnv {
    std::string name;
    bool had = false;
    std::string old;
    ScopedEnv(const char* n, const char* value) : name(n)
    {
        const char* o = getenv(n);
        had = o != nullptr;
        if (had)
            old = o;
        if (value)
            setenv(n, value, 1);
        else
            unsetenv(n);
    }
    ~ScopedEnv()
    {
        if (had)
            setenv(name.c_str(), old.c_str(), 1);
        else
            unsetenv(name.c_str());
    }
};

// Line log entries of line 1 after seq whose text contains sub, with their level.
inline std::vector<kvohost::LogEntry> logsWith(kvohost::Host& h, const std::string& sub, uint64_t since = 0)
{
    std::vector<kvohost::LogEntry> v;
    for (const kvohost::LogEntry& l : h.logs())
        if (l.seq > since && l.text.find(sub) != std::string::npos)
            v.push_back(l);
    return v;
}

}  // namespace bacnettest

#endif
