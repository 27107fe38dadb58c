// The tail of a received object's delivery that the IEC 101 roles and the IEC
// 103 control station share: time rule, write, reserve-channel rule, traces,
// counter.
#include "Delivery.h"

#include <math.h>

#include "CommPrg.h"
#include "DevScr.h"

namespace iecshared {

void DeliverReceived(CCommPrg* cp, CDevScr* scr, double now, const DeliveryRule& rule, ReceivedValue v)
{
    // Unless zero times are kept, a missing source time becomes the reception time; its
    // milliseconds come from now only when none arrived, e.g. now at hh:mm:ss.250 with ms 0 gives
    // ms 250.
    if (!rule.keepZeroTime && v.time == 0.0) {
        v.time = now;
        if (v.ms == 0) {
            kvoSystemTime n;
            cp->m_dt.OrvTimeLocal(now, &n);
            v.ms = static_cast<uint16_t>(n.msec);
        }
    }
    kvoSystemTime lt;
    // lt, the local form of the final time, feeds only the traces.
    cp->m_dt.OrvTimeLocal(v.time, &lt);
    if (rule.mainChannel) {
        // Whole seconds of the time plus the separate milliseconds: time 1000.7 with ms 250 gives
        // 1000.25.
        double dtcp = trunc(v.time) + v.ms / 1000.0;
        cp->FormReqToServ(v.tagId, now, dtcp, v.value, static_cast<int>(v.flags), v.kind);
        // Counted only after a main-channel write; a null counter is skipped.
        if (rule.wrCount)
            ++*rule.wrCount;
        if (rule.traced)
            scr->AddToScrF(KVO_TRACE_INFO, "Запись в архив N%d %-9.3f флаг:%X %02d/%02d/%04d %02d:%02d:%02d.%03d",
                           v.tagId, v.value, v.flags, lt.day, lt.month, lt.year, lt.hour, lt.minute, lt.second,
                           lt.msec);
    } else if (rule.traced) {
        // On a reserve channel nothing is written or counted; the value is only traced, in the
        // control station's or the controlled station's text.
        if (rule.controlStation)
            scr->AddToScrF(KVO_TRACE_INFO,
                           "РК. Зн-е для записи N%d %-9.3f флаг:%0X %02d/%02d/%04d %02d:%02d:%02d.%03d", v.tagId,
                           v.value, v.flags, lt.day, lt.month, lt.year, lt.hour, lt.minute, lt.second, lt.msec);
        else
            scr->AddToScrF(KVO_TRACE_INFO,
                           "РК. Зн-е для записи N%d %-9.3f флаг:%X %02d/%02d/%04d %02d:%02d:%02d.%03d", v.tagId,
                           v.value, v.flags, lt.day, lt.month, lt.year, lt.hour, lt.minute, lt.second, lt.msec);
    }
}

}  // namespace iecshared

iec101::RxTrace RxTraceOf(const CCommPrg& cp)
{
    // Each trace switch becomes a bool in the decoders' RxTrace.
    return iec101::RxTrace{cp.m_bTrError != 0, cp.m_bTrRecv != 0, cp.m_bTrParse != 0, cp.m_bTrDiag != 0,
                           cp.m_bTrAllRecv != 0};
}

