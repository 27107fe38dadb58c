// Time services of the driver frame: current time, broken-down local and UTC
// time, offset from UTC, the millisecond clocks and setting the system clock.
#ifndef ORV_DT_H
#define ORV_DT_H

#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include "kvoMod.h"

// One lock and one counter per process: a plain C pthread mutex (static
// initialiser, no constructor) so that every plug-in loaded into one global
// symbol scope binds to the same object and no plug-in re-initialises it.
extern "C" {
__attribute__((visibility("default"))) extern pthread_mutex_t LOCAL_TIME_MUTEX;
__attribute__((visibility("default"))) extern int32_t LOCAL_TIME_CHANGED;
}

class COrvDT
{
public:
    COrvDT() = default;
    virtual ~COrvDT();

    // seconds since 1970-01-01 00:00 UTC, millisecond resolution
    double OrvTimeNow();
    // time -> broken-down local / UTC time (all eight fields, dayOfWeek 1..7)
    void OrvTimeLocal(double time, kvoSystemTime* out);
    void OrvTimeUtc(double time, kvoSystemTime* out);
    // broken-down local (or UTC) time -> seconds since 1970; dayOfWeek ignored
    double OrvTimeMake(const kvoSystemTime* in, bool utc);
    // offset of local time from UTC in seconds at the given local time
    int OffsetFromUtc(const kvoSystemTime* in);
    // no summer-time information: always -1
    int OrvGetDst(double time);

    // Reported clock: the real-time clock in ms cut to its low 32 bits.  It
    // wraps every 49.7 days and jumps when the clock is set, so it is NOT the
    // base of deadlines.
    int64_t OrvClockNow();
    int64_t _KvoGetTicks() { return OrvClockNow(); }

    // Deadline base: a 64-bit monotonic millisecond clock.  Every deadline
    // (CCommPrg::GetNewMS64) is taken from it and compared against it.
    int64_t OrvDeadlineNow();

    // Set the system clock under LOCAL_TIME_MUTEX; LOCAL_TIME_CHANGED is
    // incremented before every attempt.  False when the time is not a valid
    // point after 1970 or the system refuses; the caller traces.
    bool OrvTimeSet(double time);

    // ---- seams -------------------------------------------------------------
    // Tests replace these; nullptr restores the system functions.
    typedef int64_t (*ClockFn)();                        // milliseconds
    typedef bool (*SetClockFn)(const struct timespec* ts);
    static void SetRealtimeClock(ClockFn fn);   // behind OrvClockNow
    static void SetMonotonicClock(ClockFn fn);  // behind OrvDeadlineNow
    static void SetClockSetter(SetClockFn fn);  // behind OrvTimeSet
};

#ifdef KVO_TEST_HOOKS
// Test builds: every plug-in exports this hook, so that a harness that loads
// the plug-in with dlopen drives its three clock seams (nullptr restores the
// system function of a seam).
extern "C" {
typedef void (*KvoTestTimeSeamsFn)(COrvDT::ClockFn realtime, COrvDT::ClockFn monotonic,
                                   COrvDT::SetClockFn setter);
__attribute__((visibility("default"))) void KvoTestTimeSeams(COrvDT::ClockFn realtime, COrvDT::ClockFn monotonic,
                                                            COrvDT::SetClockFn setter);
}
#endif

#endif  // ORV_DT_H
