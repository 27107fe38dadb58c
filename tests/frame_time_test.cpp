// Time services: broken-down time, deadlines on the injected clocks, setting
// the clock through the setter seam, and the exported time lock shared by
// plug-ins in one global symbol scope.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <math.h>
#include <stdlib.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "CommPrg.h"
#include "OrvDT.h"
#include "tz_util.h"

namespace {

struct Fields {
    int y, mo, d, h, mi, s, ms, dow;
};

Fields Of(const kvoSystemTime& t)
{
    return {t.year, t.month, t.day, t.hour, t.minute, t.second, t.msec, t.dayOfWeek};
}

bool operator==(const Fields& a, const Fields& b)
{
    return a.y == b.y && a.mo == b.mo && a.d == b.d && a.h == b.h && a.mi == b.mi && a.s == b.s &&
           a.ms == b.ms && a.dow == b.dow;
}

std::ostream& operator<<(std::ostream& o, const Fields& f)
{
    return o << f.y << "-" << f.mo << "-" << f.d << " " << f.h << ":" << f.mi << ":" << f.s << "." << f.ms
             << " dow " << f.dow;
}

TEST(OrvTime, UtcBrokenDownAndBack)
{
    COrvDT dt;
    struct Case {
        double t;
        Fields f;
    };
    const Case cases[] = {
        {0.9999, {1970, 1, 1, 0, 0, 0, 999, 4}},   // milliseconds are cut, never rounded up
        {0.0, {1970, 1, 1, 0, 0, 0, 0, 4}},
        {951782400.5, {2000, 2, 29, 0, 0, 0, 500, 2}},
        {1625443199.123, {2021, 7, 4, 23, 59, 59, 123, 7}},   // Sunday
        {1704110400.007, {2024, 1, 1, 12, 0, 0, 7, 1}},       // Monday
        {2147483648.0, {2038, 1, 19, 3, 14, 8, 0, 2}},
        {4294967296.25, {2106, 2, 7, 6, 28, 16, 250, 7}},
        {-0.5, {1969, 12, 31, 23, 59, 59, 500, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t);
        kvoSystemTime st;
        memset(&st, 0x7F, sizeof st);
        dt.OrvTimeUtc(c.t, &st);
        EXPECT_EQ(c.f, Of(st));
        // back to the millisecond
        double back = dt.OrvTimeMake(&st, true);
        EXPECT_EQ(trunc(c.t * 1000.0), round(back * 1000.0));
        EXPECT_EQ(-1, dt.OrvGetDst(c.t));
    }
}

TEST(OrvTime, HostileTimesStayInRange)
{
    COrvDT dt;
    const double odd[] = {NAN, INFINITY, -INFINITY, 1e300, -1e300};
    for (double t : odd) {
        kvoSystemTime st;
        dt.OrvTimeUtc(t, &st);
        EXPECT_GE(st.year, 1);
        EXPECT_LE(st.year, 9999);
        EXPECT_GE(st.dayOfWeek, 1);
        EXPECT_LE(st.dayOfWeek, 7);
        dt.OrvTimeLocal(t, &st);
        EXPECT_GE(st.dayOfWeek, 1);
    }
    // fields that form no date are normalised, not refused, and never overflow
    kvoSystemTime bad = {2021, 13, 1, 0, 0, 0, 0, 0};   // month 13: January next year
    EXPECT_EQ(1640995200.0, dt.OrvTimeMake(&bad, true));
    kvoSystemTime huge = {INT32_MAX, INT32_MIN, INT32_MAX, INT32_MIN, INT32_MAX, INT32_MIN, INT32_MAX, 0};
    double r = dt.OrvTimeMake(&huge, true);
    EXPECT_TRUE(std::isfinite(r));
    dt.OrvTimeMake(&huge, false);
    dt.OffsetFromUtc(&huge);
}

TEST(OrvTime, LocalTimeFollowsTheZone)
{
    TzGuard tz("CET-1CEST,M3.5.0,M10.5.0/3");
    COrvDT dt;
    struct Case {
        double t;
        Fields local;
        int offset;
    };
    const Case cases[] = {
        {1625140800.25, {2021, 7, 1, 14, 0, 0, 250, 4}, 7200},    // summer
        {1610712000.0, {2021, 1, 15, 13, 0, 0, 0, 5}, 3600},      // winter
        {1616893199.999, {2021, 3, 28, 1, 59, 59, 999, 7}, 3600}, // last second before the switch
        {1616893200.0, {2021, 3, 28, 3, 0, 0, 0, 7}, 7200},       // first after it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t);
        kvoSystemTime st;
        dt.OrvTimeLocal(c.t, &st);
        EXPECT_EQ(c.local, Of(st));
        EXPECT_EQ(c.offset, dt.OffsetFromUtc(&st));
        EXPECT_EQ(round(c.t * 1000), round(dt.OrvTimeMake(&st, false) * 1000));
        // the same fields read as UTC lie `offset` later
        EXPECT_EQ(round((c.t + c.offset) * 1000), round(dt.OrvTimeMake(&st, true) * 1000));
        EXPECT_EQ(-1, dt.OrvGetDst(c.t));   // summer time or not
    }
}

TEST(OrvTime, NowIsTheSystemClockInMilliseconds)
{
    COrvDT dt;
    struct timespec a, b;
    clock_gettime(CLOCK_REALTIME, &a);
    double now = dt.OrvTimeNow();
    clock_gettime(CLOCK_REALTIME, &b);
    EXPECT_GE(now, a.tv_sec + (a.tv_nsec / 1000000) / 1000.0 - 1e-6);
    EXPECT_LE(now, b.tv_sec + b.tv_nsec / 1e9 + 1e-6);
    EXPECT_EQ(now * 1000, round(now * 1000)) << "whole milliseconds";
    // the reported clock is the real-time clock cut to 32 bits
    int64_t c = dt.OrvClockNow();
    EXPECT_GE(c, 0);
    EXPECT_LE(c, static_cast<int64_t>(UINT32_MAX));
}

// ---- deadlines on injected clocks ------------------------------------------------

std::atomic<int64_t> g_mono{0};
std::atomic<int64_t> g_real{0};
int64_t FakeMono() { return g_mono; }
int64_t FakeReal() { return g_real; }

struct FakeClocks {
    FakeClocks()
    {
        COrvDT::SetMonotonicClock(FakeMono);
        COrvDT::SetRealtimeClock(FakeReal);
    }
    ~FakeClocks()
    {
        COrvDT::SetMonotonicClock(nullptr);
        COrvDT::SetRealtimeClock(nullptr);
    }
};

TEST(OrvDeadline, AcrossThe32BitWrapAndClockSteps)
{
    FakeClocks clocks;
    const int64_t wrap = int64_t(1) << 32;
    CCommPrg prg(nullptr, nullptr, nullptr, nullptr);
    struct Step {
        int64_t mono;      // monotonic clock
        int64_t real;      // real-time clock (ms since 1970)
        bool passed;       // deadline set at the start has passed
        int64_t reported;  // OrvClockNow
    };
    // deadline of 10 ms set 5 ms before the 32-bit boundary of both clocks
    g_mono = wrap - 5;
    g_real = 1700000000000LL - (1700000000000LL % wrap) + wrap - 5;
    const int64_t deadline = prg.GetNewMS64(10);
    EXPECT_EQ(wrap + 5, deadline);
    const int64_t realBase = g_real;
    const Step steps[] = {
        {wrap - 1, realBase + 4, false, wrap - 1},
        {wrap + 1, realBase + 6, false, 1},                // reported clock wrapped
        {wrap + 4, realBase - 3600000, false, (realBase - 3600000) % wrap},  // clock set back an hour
        {wrap + 5, realBase + 86400000, false, (realBase + 86400000) % wrap}, // and a day ahead
        {wrap + 6, realBase + 86400000, true, (realBase + 86400000) % wrap},
        {wrap * 3, 0, true, 0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.mono);
        g_mono = s.mono;
        g_real = s.real;
        EXPECT_EQ(s.passed, deadline < prg.GetNewMS64(0));
        EXPECT_EQ(s.reported, prg.m_dt.OrvClockNow());
        EXPECT_EQ(s.mono, prg.m_dt.OrvDeadlineNow());
    }
    // the rate deadline set by the constructor rests on the same clock
    g_mono = 1000;
    CCommPrg p2(nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(11000, p2.m_nextCiklWr);
}

// ---- setting the clock -------------------------------------------------------------

struct SetterLog {
    std::atomic<int> calls{0};
    std::atomic<int> inside{0};
    std::atomic<int> overlap{0};
    std::atomic<int> lockNotHeld{0};
    int32_t counterSeen = 0;
    struct timespec last = {0, 0};
    bool result = true;
} g_set;

bool FakeSetter(const struct timespec* ts)
{
    if (g_set.inside.fetch_add(1) != 0)
        g_set.overlap++;
    // held by the caller: a non-recursive mutex refuses a second lock
    if (pthread_mutex_trylock(&LOCAL_TIME_MUTEX) != EBUSY)
        g_set.lockNotHeld++;
    g_set.counterSeen = __atomic_load_n(&LOCAL_TIME_CHANGED, __ATOMIC_SEQ_CST);
    g_set.last = *ts;
    g_set.calls++;
    std::this_thread::yield();
    g_set.inside--;
    return g_set.result;
}

struct FakeSetterGuard {
    FakeSetterGuard() { COrvDT::SetClockSetter(FakeSetter); }
    ~FakeSetterGuard() { COrvDT::SetClockSetter(nullptr); }
};

TEST(OrvTimeSet, ThroughTheSeam)
{
    FakeSetterGuard guard;
    COrvDT dt;
    struct Case {
        double t;
        bool setterOk;
        bool result;
        bool attempted;
        time_t sec;
        long nsMin, nsMax;
    };
    const Case cases[] = {
        {1700000000.25, true, true, true, 1700000000, 250000000, 250000000},
        {1700000000.999, true, true, true, 1700000000, 998999000, 999001000},   // double precision
        {12.0, false, false, true, 12, 0, 0},      // the system refuses
        {-1.0, true, false, false, 0, 0, 0},       // before 1970: no attempt
        {NAN, true, false, false, 0, 0, 0},
        {INFINITY, true, false, false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t);
        g_set.result = c.setterOk;
        int calls = g_set.calls;
        int32_t before = __atomic_load_n(&LOCAL_TIME_CHANGED, __ATOMIC_SEQ_CST);
        EXPECT_EQ(c.result, dt.OrvTimeSet(c.t));
        int32_t after = __atomic_load_n(&LOCAL_TIME_CHANGED, __ATOMIC_SEQ_CST);
        EXPECT_EQ(c.attempted ? 1 : 0, g_set.calls - calls);
        EXPECT_EQ(c.attempted ? before + 1 : before, after);
        if (c.attempted) {
            EXPECT_EQ(before + 1, g_set.counterSeen) << "counted before the attempt";
            EXPECT_EQ(c.sec, g_set.last.tv_sec);
            EXPECT_GE(g_set.last.tv_nsec, c.nsMin);
            EXPECT_LE(g_set.last.tv_nsec, c.nsMax);
        }
        // released afterwards
        ASSERT_EQ(0, pthread_mutex_trylock(&LOCAL_TIME_MUTEX));
        pthread_mutex_unlock(&LOCAL_TIME_MUTEX);
    }
    EXPECT_EQ(0, g_set.lockNotHeld);
}

TEST(OrvTimeSet, LinesOnSeveralThreadsAreSerialised)
{
    FakeSetterGuard guard;
    g_set.result = true;
    int32_t before = __atomic_load_n(&LOCAL_TIME_CHANGED, __ATOMIC_SEQ_CST);
    int calls = g_set.calls;
    const int kThreads = 4, kEach = 200;
    std::vector<std::thread> th;
    for (int i = 0; i < kThreads; ++i)
        th.emplace_back([] {
            COrvDT dt;
            for (int k = 0; k < kEach; ++k)
                dt.OrvTimeSet(1700000000.0 + k);
        });
    for (auto& t : th)
        t.join();
    EXPECT_EQ(0, g_set.overlap);
    EXPECT_EQ(0, g_set.lockNotHeld);
    EXPECT_EQ(kThreads * kEach, g_set.calls - calls);
    EXPECT_EQ(before + kThreads * kEach, __atomic_load_n(&LOCAL_TIME_CHANGED, __ATOMIC_SEQ_CST));
}

// ---- one lock per process -------------------------------------------------------------

// The test plug-ins hand back the addresses their code binds the two globals
// to (KvoInit with a null line).
struct Bound {
    void* mutex;
    void* counter;
};

Bound BoundIn(void* handle)
{
    auto init = reinterpret_cast<KvoInitFn>(dlsym(handle, "KvoInit"));
    EXPECT_NE(nullptr, init);
    if (!init)
        return {nullptr, nullptr};
    const Bound* b = static_cast<const Bound*>(init(nullptr, nullptr));
    return b ? *b : Bound{nullptr, nullptr};
}

// Every plug-in of a process binds the two globals to one object: the first
// definition in the process's global scope.  That is A's own when nothing was
// loaded before, or a plug-in's that an earlier test loaded, so the object is
// asked of the global scope, not of A.
TEST(OrvTimeLock, OneObjectAcrossPluginsInOneGlobalScope)
{
    const std::string a = std::string(KVO_LIB_DIR) + "/libKvoTimeLockA.so.1";
    const std::string b = std::string(KVO_LIB_DIR) + "/libKvoTimeLockB.so.1";
    void* ha = dlopen(a.c_str(), RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(nullptr, ha) << dlerror();
    void* hb = dlopen(b.c_str(), RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(nullptr, hb) << dlerror();
    // each exports them under the plain names, and nothing of the frame
    for (void* h : {ha, hb}) {
        EXPECT_NE(nullptr, dlsym(h, "LOCAL_TIME_MUTEX"));
        EXPECT_NE(nullptr, dlsym(h, "LOCAL_TIME_CHANGED"));
        EXPECT_EQ(nullptr, dlsym(h, "_ZN6COrvDT10OrvTimeSetEd")) << "frame classes stay hidden";
    }
    void* globalMutex = dlsym(RTLD_DEFAULT, "LOCAL_TIME_MUTEX");
    void* globalCounter = dlsym(RTLD_DEFAULT, "LOCAL_TIME_CHANGED");
    ASSERT_NE(nullptr, globalMutex);
    ASSERT_NE(nullptr, globalCounter);
    Bound ba = BoundIn(ha);
    Bound bb = BoundIn(hb);
    EXPECT_EQ(globalMutex, ba.mutex);
    EXPECT_EQ(globalMutex, bb.mutex);
    EXPECT_EQ(globalCounter, ba.counter);
    EXPECT_EQ(globalCounter, bb.counter);
    // locked through one plug-in, busy for the other
    ASSERT_EQ(0, pthread_mutex_lock(static_cast<pthread_mutex_t*>(ba.mutex)));
    EXPECT_EQ(EBUSY, pthread_mutex_trylock(static_cast<pthread_mutex_t*>(bb.mutex)));
    pthread_mutex_unlock(static_cast<pthread_mutex_t*>(ba.mutex));
    dlclose(hb);
    dlclose(ha);
}

}  // namespace
