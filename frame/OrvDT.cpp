// Time services of the driver frame (see OrvDT.h).
#include "OrvDT.h"

#include <math.h>
#include <string.h>

#include <atomic>

extern "C" {
__attribute__((visibility("default"))) pthread_mutex_t LOCAL_TIME_MUTEX = PTHREAD_MUTEX_INITIALIZER;
__attribute__((visibility("default"))) int32_t LOCAL_TIME_CHANGED = 0;
}

namespace {

int64_t ClockMs(clockid_t id)
{
    struct timespec ts;
    clock_gettime(id, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// mktime with the process-wide time lock.  glibc reads the time zone again on
// every mktime (and, with TZ unset, frees and copies its name each time) under
// a lock of its own that a race detector does not see; lines converting times
// at once then look like a data race.  The lock is the one a clock setting
// holds, shared by every plug-in of the process.
time_t LockedMktime(struct tm* tm)
{
    pthread_mutex_lock(&LOCAL_TIME_MUTEX);
    time_t t = mktime(tm);
    pthread_mutex_unlock(&LOCAL_TIME_MUTEX);
    return t;
}

int64_t SystemRealtimeMs() { return ClockMs(CLOCK_REALTIME); }
int64_t SystemMonotonicMs() { return ClockMs(CLOCK_MONOTONIC); }

bool SystemSetClock(const struct timespec* ts)
{
    return clock_settime(CLOCK_REALTIME, ts) == 0;
}

std::atomic<COrvDT::ClockFn> g_realtime{SystemRealtimeMs};
std::atomic<COrvDT::ClockFn> g_monotonic{SystemMonotonicMs};
std::atomic<COrvDT::SetClockFn> g_setClock{SystemSetClock};

// Years 1..9999: every time handed in is brought into this range, so no
// conversion below overflows or fails.
const int64_t kMinMs = -62135596800000LL;
const int64_t kMaxMs = 253402300799999LL;

int64_t ToMs(double time)
{
    if (!(time == time))   // NaN
        return 0;
    double ms = trunc(time * 1000.0);
    if (ms < static_cast<double>(kMinMs))
        return kMinMs;
    if (ms > static_cast<double>(kMaxMs))
        return kMaxMs;
    return static_cast<int64_t>(ms);
}

double FromMs(int64_t ms)
{
    int64_t sec = ms / 1000;
    int64_t rest = ms % 1000;
    if (rest < 0) {
        rest += 1000;
        --sec;
    }
    return static_cast<double>(sec) + static_cast<double>(rest) / 1000.0;
}

void Broken(double time, bool utc, kvoSystemTime* out)
{
    if (!out)
        return;
    int64_t ms = ToMs(time);
    int64_t sec = ms / 1000;
    int64_t rest = ms % 1000;
    if (rest < 0) {
        rest += 1000;
        --sec;
    }
    time_t t = static_cast<time_t>(sec);
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    if (!(utc ? gmtime_r(&t, &tm) : localtime_r(&t, &tm))) {
        memset(out, 0, sizeof *out);
        return;
    }
    out->year = tm.tm_year + 1900;
    out->month = tm.tm_mon + 1;
    out->day = tm.tm_mday;
    out->hour = tm.tm_hour;
    out->minute = tm.tm_min;
    out->second = tm.tm_sec;
    out->msec = static_cast<int32_t>(rest);
    out->dayOfWeek = tm.tm_wday == 0 ? 7 : tm.tm_wday;
}

int32_t Clamp(int64_t v, int64_t lo, int64_t hi)
{
    return static_cast<int32_t>(v < lo ? lo : (v > hi ? hi : v));
}

// Fields that form no valid date are normalised by the C library; each is
// first brought into a range in which that arithmetic cannot overflow.
void ToTm(const kvoSystemTime* in, struct tm* tm)
{
    memset(tm, 0, sizeof *tm);
    tm->tm_year = Clamp(static_cast<int64_t>(in->year) - 1900, -1900, 8100);
    tm->tm_mon = Clamp(static_cast<int64_t>(in->month) - 1, -1200, 1200);
    tm->tm_mday = Clamp(in->day, -40000, 40000);
    tm->tm_hour = Clamp(in->hour, -100000, 100000);
    tm->tm_min = Clamp(in->minute, -1000000, 1000000);
    tm->tm_sec = Clamp(in->second, -10000000, 10000000);
    tm->tm_isdst = -1;
}

}  // namespace

COrvDT::~COrvDT() {}

void COrvDT::SetRealtimeClock(ClockFn fn) { g_realtime = fn ? fn : SystemRealtimeMs; }
void COrvDT::SetMonotonicClock(ClockFn fn) { g_monotonic = fn ? fn : SystemMonotonicMs; }
void COrvDT::SetClockSetter(SetClockFn fn) { g_setClock = fn ? fn : SystemSetClock; }

#ifdef KVO_TEST_HOOKS
extern "C" void KvoTestTimeSeams(COrvDT::ClockFn realtime, COrvDT::ClockFn monotonic, COrvDT::SetClockFn setter)
{
    COrvDT::SetRealtimeClock(realtime);
    COrvDT::SetMonotonicClock(monotonic);
    COrvDT::SetClockSetter(setter);
}
#endif

double COrvDT::OrvTimeNow()
{
    return FromMs(g_realtime.load()());
}

void COrvDT::OrvTimeLocal(double time, kvoSystemTime* out) { Broken(time, false, out); }
void COrvDT::OrvTimeUtc(double time, kvoSystemTime* out) { Broken(time, true, out); }

double COrvDT::OrvTimeMake(const kvoSystemTime* in, bool utc)
{
    if (!in)
        return 0.0;
    struct tm tm;
    ToTm(in, &tm);
    time_t t = utc ? timegm(&tm) : LockedMktime(&tm);
    int64_t msec = Clamp(in->msec, -1000000000, 1000000000);
    return FromMs(static_cast<int64_t>(t) * 1000 + msec);
}

int COrvDT::OffsetFromUtc(const kvoSystemTime* in)
{
    if (!in)
        return 0;
    struct tm tm;
    ToTm(in, &tm);
    // mktime normalises the fields and fills in the offset in force then;
    // on failure the zeroed offset stays
    LockedMktime(&tm);
    return static_cast<int>(tm.tm_gmtoff);
}

int COrvDT::OrvGetDst(double) { return -1; }

int64_t COrvDT::OrvClockNow()
{
    return static_cast<int64_t>(static_cast<uint32_t>(g_realtime.load()()));
}

int64_t COrvDT::OrvDeadlineNow()
{
    return g_monotonic.load()();
}

bool COrvDT::OrvTimeSet(double time)
{
    // a time before 1970 or beyond year 9999 is no clock setting
    if (!(time >= 0.0) || time > static_cast<double>(kMaxMs / 1000))
        return false;
    double whole = trunc(time);
    long ns = static_cast<long>((time - whole) * 1e9);
    if (ns < 0)
        ns = 0;
    if (ns > 999999999)
        ns = 999999999;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(whole);
    ts.tv_nsec = ns;

    pthread_mutex_lock(&LOCAL_TIME_MUTEX);
    __atomic_add_fetch(&LOCAL_TIME_CHANGED, 1, __ATOMIC_SEQ_CST);
    bool ok = g_setClock.load()(&ts);
    pthread_mutex_unlock(&LOCAL_TIME_MUTEX);
    return ok;
}
