// The IEC 103 part of a line's common services (see CommPrg103.h).
#include "CommPrg103.h"

#include <math.h>

#include <vector>

const char* const CCommPrg103::kIniFile = "KvoOrv103.ini";

CCommPrg103::CCommPrg103(kvoLine* line, kvoSrvInterface* srv, CDevScr* scr)
    : CCommPrg(line, srv, scr, nullptr)
{
    // the start uses this class's bits and headings
    Start(kIniFile);
}

const TraceBitDesc* CCommPrg103::TraceBits(size_t* count) const
{
    // the frame's rows without the subscription and queue bits (6 and 7),
    // which switch nothing here
    static const std::vector<TraceBitDesc> rows = [this] {
        size_t n = 0;
        const TraceBitDesc* all = CCommPrg::TraceBits(&n);
        std::vector<TraceBitDesc> v;
        for (size_t i = 0; i < n; ++i)
            if (all[i].bit != 6 && all[i].bit != 7)
                v.push_back(all[i]);
        return v;
    }();
    *count = rows.size();
    return rows.data();
}

const char* CCommPrg103::CntrHeading(bool in) const
{
    return in ? "Список контролируемых тег на приеме:" : "Список контролируемых тег на передачу:";
}

double CCommPrg103::MakeTime4(uint8_t hour, uint8_t minute, uint16_t msOfMinute, const _T_M103* block,
                              uint8_t /*summer*/)
{
    const double now = m_dt.OrvTimeNow();
    const bool utc = block && block->bUTC;
    // the time the device's clock is compared with
    const double ref = utc ? now : now + (block ? block->timeOutAdd : 0);
    kvoSystemTime b;
    if (utc)
        m_dt.OrvTimeUtc(ref, &b);
    else
        m_dt.OrvTimeLocal(ref, &b);
    b.hour = hour;
    b.minute = minute;
    b.second = msOfMinute / 1000;
    b.msec = msOfMinute % 1000;

    // Today first, so that a tie keeps today.  The day is stepped in the day
    // field, so a day of 23 or 25 hours still lands on its own date.
    double best = 0.0;
    double bestDiff = 0.0;
    bool have = false;
    for (int day : {0, -1, 1}) {
        kvoSystemTime c = b;
        c.day += day;
        const double t = m_dt.OrvTimeMake(&c, utc);
        const double diff = fabs(t - ref);
        if (!have || diff < bestDiff) {
            best = t;
            bestDiff = diff;
            have = true;
        }
    }
    return utc ? best : best + (block ? block->timeInAdd : 0);
}
