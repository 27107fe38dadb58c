// The tail of a received value's way to its host tag (time rule, the write,
// the reserve-channel rule, traces, counter) and the time of a received
// seven-octet time tag: shared by the IEC 101, IEC 103 and IEC 104 plug-ins.
#include <math.h>

#include "CommPrg.h"
#include "Delivery.h"
#include "DevScr.h"

namespace kvoshared {

// The formats take the tag id, value, flags, day, month, year, hour, minute,
// second and millisecond.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

void DeliverReceived(CCommPrg* cp, CDevScr* scr, double now, const DeliveryRule& rule, ReceivedValue v)
{
    if (!rule.keepZeroTime && v.time == 0.0) {
        v.time = now;
        if (v.ms == 0) {
            kvoSystemTime n;
            cp->m_dt.OrvTimeLocal(now, &n);
            v.ms = static_cast<uint16_t>(n.msec);
        }
    }
    kvoSystemTime lt;
    cp->m_dt.OrvTimeLocal(v.time, &lt);
    if (rule.mainChannel) {
        double dtcp = trunc(v.time) + v.ms / 1000.0;
        cp->FormReqToServ(v.tagId, now, dtcp, v.value, static_cast<int>(v.flags), v.kind);
        if (rule.wrCount)
            ++*rule.wrCount;
        const char* fmt = rule.writeText ? rule.writeText
                                         : "Запись в архив N%d %-9.3f флаг:%X %02d/%02d/%04d %02d:%02d:%02d.%03d";
        if (rule.traced)
            scr->AddToScrF(KVO_TRACE_INFO, fmt, v.tagId, v.value, v.flags, lt.day, lt.month, lt.year, lt.hour,
                           lt.minute, lt.second, lt.msec);
    } else if (rule.traced) {
        const char* fmt = rule.reserveText ? rule.reserveText
                          : rule.controlStation
                              ? "РК. Зн-е для записи N%d %-9.3f флаг:%0X %02d/%02d/%04d %02d:%02d:%02d.%03d"
                              : "РК. Зн-е для записи N%d %-9.3f флаг:%X %02d/%02d/%04d %02d:%02d:%02d.%03d";
        scr->AddToScrF(KVO_TRACE_INFO, fmt, v.tagId, v.value, v.flags, lt.day, lt.month, lt.year, lt.hour, lt.minute,
                       lt.second, lt.msec);
    }
}

#pragma GCC diagnostic pop

double MakeReceivedTime(COrvDT& dt, const ReceivedTimeRule& rule, uint8_t* day, uint8_t* month, uint8_t* year,
                        uint8_t* hour, uint8_t* minute, uint16_t* ms, bool writeBack)
{
    // Fields outside their calendar ranges are normalised by the time builder
    // (month 13 is January of the next year, hour 24 the next day).
    kvoSystemTime st = {};
    st.year = *year + 2000;
    st.month = *month;
    st.day = *day;
    st.hour = *hour;
    st.minute = *minute;
    st.second = *ms / 1000;
    st.msec = *ms % 1000;
    double t = dt.OrvTimeMake(&st, false);
    if (rule.utc)
        t += dt.OffsetFromUtc(&st);
    else
        t += rule.addSeconds;
    if (!writeBack)
        return t;
    kvoSystemTime lt;
    dt.OrvTimeLocal(t, &lt);
    *day = static_cast<uint8_t>(lt.day);
    *month = static_cast<uint8_t>(lt.month);
    *year = static_cast<uint8_t>(lt.year - 2000);
    *hour = static_cast<uint8_t>(lt.hour);
    *minute = static_cast<uint8_t>(lt.minute);
    *ms = static_cast<uint16_t>(lt.second * 1000 + lt.msec);
    return t;
}

}  // namespace kvoshared

iec101::RxTrace RxTraceOf(const CCommPrg& cp)
{
    return iec101::RxTrace{cp.m_bTrError != 0, cp.m_bTrRecv != 0, cp.m_bTrParse != 0, cp.m_bTrDiag != 0,
                           cp.m_bTrAllRecv != 0};
}
