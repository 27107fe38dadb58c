// Routed values of a Modbus line: output list, register image, write queue.
#include "OnEv.h"

#include "CommPrgMB.h"
#include "DevMB.h"
#include "DevScr.h"
#include "T_MB.h"
#include "kvoMod.h"

// Stores a value routed to an output tag in its item and image cell, then queues it for a master's
// write unless a check refuses it.
template <>
void COnEvT<CDevMB, CCommPrgMB>::OnEvKvoTagPass(kvoTag* tag, kvoVariant* value)
{
    if (!tag || !value)
        return;
    CCommPrgMB* cp = m_prg;
    const uint32_t tagId = tag->id;
    auto it = cp->m_DataOutList->find(tagId);
    // A tag without an item, or with a null item, is dropped; it is traced only when m_bTrError is
    // on.
    if (it == cp->m_DataOutList->end() || !it->second) {
        if (cp->m_bTrError)
            m_scr->AddToScrF(KVO_TRACE_INFO, "П-ка N:%d не найден в m_DataOutList. Обрабатывать не буду",
                             static_cast<int>(tagId));
        return;
    }
    mb::_DataKp* item = it->second;
    item->bInit = 1;
    CCommPrgMB::SetValue(*item, value);
    // The deadline is renewed before queueing, so the write queued below gets kQueueLiveMs counted
    // from this value.
    item->deadline = cp->GetNewMS64(CCommPrgMB::kQueueLiveMs);
    // the slave answers from the image whether or not a write is queued
    cp->UpdateCell(*item);

    // Computed once, this gates both the subscription trace and the queue trace: every send
    // address traced, or this tag in the send monitor list.
    const bool traced = cp->m_bTrAllSend || cp->TagInCntrListOut(static_cast<int>(tagId));
    const int no = static_cast<int>(item->no);
    const unsigned flags = static_cast<unsigned>(item->flags);
    if (cp->m_bTrSubscr && traced) {
        kvoSystemTime st;
        cp->m_dt.OrvTimeLocal(item->dtcp, &st);
        m_scr->AddToScrF(KVO_TRACE_INFO, "П-ка N:%d/%d Зн-е:%9.2f Фл:%04X %02d/%02d/%02d %02d:%02d:%02d.%03d",
                         static_cast<int>(tagId), no, item->value, flags, st.day, st.month, st.year, st.hour,
                         st.minute, st.second, st.msec);
    }
    const bool trQueue = cp->m_bTrQueue && traced;
    const _T_MB* b = m_pDev->m_pT;
    const char* refused = nullptr;
    int64_t left = 0;
    if (!MbSendsWrites(b->module)) {
        // the image above is all a slave serves; an ASCII master only reads
        if (trQueue)
            m_scr->AddToScrF(KVO_TRACE_INFO,
                             "В очередь на передачу не добавляю. Линия %s не передает запись. N:%d/%d Зн-е:%9.2f "
                             "Флаги:%04X",
                             MbModuleName(b->module), static_cast<int>(tagId), no, item->value, flags);
        return;
    }
    // The first matching check wins: reserve server, then a channel that is not main, then the
    // no-write window, then doubtful flags.
    if (!cp->m_bServerMain) {
        refused = "РС В очередь на прд. не добавляю. N:%d/%d Зн-е:%9.2f Флаги:%04X";
    } else if (b->chanState != MB_CHAN_MAIN) {
        refused = "РК. В очередь на передачу не добавляю. N:%d/%d Зн-е:%9.2f Флаги:%04X";
    } else if (m_pDev->InNoWriteWindow(&left)) {
        // written whatever the switches: the value is lost for the peer
        m_scr->AddToScrF(KVO_TRACE_INFO,
                         "В очередь на передачу не добавляю по времени до начала передачи в канал. Осталось:%d(ms). "
                         "N:%d/%d Зн-е:%9.2f Флаги:%04X",
                         static_cast<int>(left), static_cast<int>(tagId), no, item->value, flags);
        return;
    } else if ((b->optMask & MB_OPT_DOUBTFUL) && (item->flags & 0x6)) {
        refused = "В очередь на передачу не добавляю. Значение недостоверно. N:%d/%d Зн-е:%9.2f Флаги:%04X";
    }
    // A refused value keeps the image update made above; one format string serves both outcomes
    // with the same arguments.
    if (!refused)
        cp->AddQueueOut(*item);
    if (trQueue)
        m_scr->AddToScrF(KVO_TRACE_INFO, refused ? refused : "В очередь добавлен. N:%d/%d Зн-е:%9.2f Флаги:%04X",
                         static_cast<int>(tagId), no, item->value, flags);
}
