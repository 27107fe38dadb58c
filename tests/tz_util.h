// A fixed POSIX time zone for the length of a test body (no tz database
// needed); the process's TZ is put back after it.
#ifndef TZ_UTIL_H
#define TZ_UTIL_H

#include <stdlib.h>
#include <time.h>

#include <string>

// Runs a test body under a fixed POSIX time zone (no tz database needed).
struct TzGuard {
    std::string old;
    bool had;
    explicit TzGuard(const char* tz)
    {
        const char* o = getenv("TZ");
        had = o != nullptr;
        old = o ? o : "";
        setenv("TZ", tz, 1);
        tzset();
    }
    ~TzGuard()
    {
        if (had)
            setenv("TZ", old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
};

#endif
