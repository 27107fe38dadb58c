// The date of a received four-octet time tag (CCommPrg103::MakeTime4),
// in-process on a fixed clock and time zone: UTC and local time, both offsets,
// both sides of midnight and a day with a summer-time change.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <cmath>
#include <string>

#include "DevScr.h"
#include "Host.h"
#include "OrvDT.h"
#include "iec103_test_util.h"

using namespace iec103test;

namespace {

std::atomic<int64_t> g_nowMs{0};
int64_t FixedNow() { return g_nowMs; }

// A fixed real-time clock and the POSIX zone of central Europe, for the test's
// life only.
struct FixedTimeAndZone {
    std::string oldTz;
    bool hadTz;
    FixedTimeAndZone()
    {
        const char* o = getenv("TZ");
        hadTz = o != nullptr;
        oldTz = o ? o : "";
        setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        tzset();
        COrvDT::SetRealtimeClock(FixedNow);
    }
    ~FixedTimeAndZone()
    {
        COrvDT::SetRealtimeClock(nullptr);
        if (hadTz)
            setenv("TZ", oldTz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
};

}  // namespace

TEST(Iec103Time, MakeTime4)
{
    FixedTimeAndZone fixed;
    auto host = kvohost::Host::fromText(Config().json(), hostOptions());
    CDevScr scr(host->line(1), host->services(), nullptr);
    CCommPrg103 prg(host->line(1), host->services(), &scr);

    struct Case {
        const char* name;
        double now;  // seconds since 1970, UTC
        bool utc;
        int32_t outAdd, inAdd;
        uint8_t hour, minute;
        uint16_t ms;
        double want;
    };
    const Case cases[] = {
        // 2024-01-10 00:00:01 UTC, the device still at 23:59:59.500 yesterday
        {"UTC, yesterday", 1704844801.0, true, 0, 0, 23, 59, 59500, 1704844799.5},
        {"UTC, tomorrow", 1704931199.0, true, 0, 0, 0, 0, 2000, 1704931202.0},
        {"UTC, today", 1704888000.0, true, 0, 0, 12, 34, 56789, 1704890096.789},
        {"UTC ignores both offsets", 1704888000.0, true, 7200, 100, 12, 34, 56789, 1704890096.789},
        // 2024-01-10 00:00:01 CET
        {"local, yesterday", 1704841201.0, false, 0, 0, 23, 59, 59500, 1704841199.5},
        {"local, tomorrow", 1704927599.0, false, 0, 0, 0, 0, 2000, 1704927602.0},
        // the device's clock an hour ahead: its midnight is our 23:00
        {"local, send offset, receive offset", 1704837601.0, false, 3600, -60, 23, 59, 59500, 1704841139.5},
        {"local, send offset behind", 1704844801.0, false, -3600, 0, 23, 59, 59500, 1704841199.5},
        // 2024-03-31 00:00:30 CET, the day that has 23 hours: yesterday in CET
        {"local, day before a summer-time change", 1711839630.0, false, 0, 0, 23, 59, 50000, 1711839590.0},
        // past 2038: 2040-02-29 12:00:00 UTC, and 2040-03-01 00:00:01 CET
        {"UTC, 2040", 2214129600.0, true, 0, 0, 12, 34, 56789, 2214131696.789},
        {"local, 2040, yesterday (29 February)", 2214169201.0, false, 0, 0, 23, 59, 59500, 2214169199.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_nowMs = static_cast<int64_t>(llround(c.now * 1000.0));
        _T_M103 b{};
        b.bUTC = c.utc;
        b.timeOutAdd = c.outAdd;
        b.timeInAdd = c.inAdd;
        EXPECT_DOUBLE_EQ(prg.MakeTime4(c.hour, c.minute, c.ms, &b, 0), c.want);
        // the summer-time bit changes nothing
        EXPECT_DOUBLE_EQ(prg.MakeTime4(c.hour, c.minute, c.ms, &b, 1), c.want);
    }

    // fields no device sends still give a time, never undefined behaviour
    _T_M103 b{};
    g_nowMs = 1704844801000;
    EXPECT_TRUE(std::isfinite(prg.MakeTime4(255, 255, 65535, &b, 0)));
    b.bUTC = 1;
    EXPECT_TRUE(std::isfinite(prg.MakeTime4(255, 255, 65535, &b, 0)));
}
