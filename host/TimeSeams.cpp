// The clocks the host hands to the plug-ins of a test build: trampolines that
// call what the test set, or the system's clocks.
#include <dlfcn.h>
#include <time.h>

#include <atomic>

#include "Host.h"

namespace kvohost {

namespace {

std::atomic<int64_t (*)()> g_realtime{nullptr};
std::atomic<int64_t (*)()> g_monotonic{nullptr};
std::atomic<bool (*)(const struct timespec*)> g_setClock{nullptr};

int64_t ClockMs(clockid_t id)
{
    struct timespec ts;
    clock_gettime(id, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t Realtime()
{
    int64_t (*f)() = g_realtime.load();
    return f ? f() : ClockMs(CLOCK_REALTIME);
}

int64_t Monotonic()
{
    int64_t (*f)() = g_monotonic.load();
    return f ? f() : ClockMs(CLOCK_MONOTONIC);
}

bool SetClock(const struct timespec* ts)
{
    bool (*f)(const struct timespec*) = g_setClock.load();
    return f ? f(ts) : clock_settime(CLOCK_REALTIME, ts) == 0;
}

typedef void (*HookFn)(int64_t (*)(), int64_t (*)(), bool (*)(const struct timespec*));

}  // namespace

void setTimeSeams(const TimeSeams& seams)
{
    g_realtime = seams.realtimeMs;
    g_monotonic = seams.monotonicMs;
    g_setClock = seams.setClock;
}

void installTimeSeams(void* pluginHandle)
{
    if (!pluginHandle)
        return;
    if (HookFn hook = reinterpret_cast<HookFn>(dlsym(pluginHandle, "KvoTestTimeSeams")))
        hook(&Realtime, &Monotonic, &SetClock);
}

}  // namespace kvohost
