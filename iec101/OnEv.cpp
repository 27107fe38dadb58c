// Routed values of an IEC 101 line: output list, last value, spontaneous queue.
#include "OnEv.h"

#include "CommPrg101.h"
#include "DevM101.h"
#include "DevScr.h"
#include "T_M101.h"
#include "kvoMod.h"

// Keeps pointers to the per-kind maps and queues inside commPrg, so commPrg must outlive this
// handler.
COnEv::COnEv(CDevM101* devM101, CDevScr* scr, CCommPrg101* commPrg)
    : m_scr(scr), m_commPrg(commPrg), m_devM101(devM101)
{
    for (int k = 0; k < KIND101_COUNT; ++k) {
        m_ListData[k] = &commPrg->m_ListData[k];
        m_ListQueue[k] = &commPrg->m_ListQueue[k];
    }
}

void COnEv::OnEvKvoTagPass(kvoTag* tag, kvoVariant* value)
{
    if (!tag || !value)
        return;
    const uint32_t tagId = tag->id;
    // A tag missing from the output list, or mapped to a null record, is dropped. The trace of
    // this is written only while error tracing is on.
    DataKpMap::iterator it = m_commPrg->m_DataOutList->find(tagId);
    if (it == m_commPrg->m_DataOutList->end() || !it->second) {
        if (m_commPrg->m_bTrError)
            m_scr->AddToScrF(4, "П-ка N:%d не найден в m_DataOutList. Обрабатывать не буду", tagId);
        return;
    }
    _DataKp* item = it->second;
    // The output-list record takes the new value first, using the line's queue lifetime, before
    // any kind handling runs.
    m_commPrg->TakeValue(item, value, m_devM101->m_tM101->timeQueueLive);

    // a type outside the kinds only updates the output list
    int kind = Kind101OfType(item->type);
    if (kind >= 0)
        ObrType(kind, item);
}

void COnEv::ObrType(int kind, _DataKp* item)
{
    // A kind outside 0..KIND101_COUNT-1 is ignored, which guards the array indexing below.
    if (!item || kind < 0 || kind >= KIND101_COUNT)
        return;
    const Kind101Desc& desc = Kind101Info(kind);
    CCommPrg101* cp = m_commPrg;

    IecValueMap::iterator it = m_ListData[kind]->find(item->tagId);
    if (it == m_ListData[kind]->end()) {
        if (cp->m_bTrError)
            m_scr->AddToScrF(4, "Подписка. N:%d не найден в m_ListData%s. Обрабатывать не буду",
                             item->tagId, desc.name);
        return;
    }
    *it->second = *item;

    // A tag counts as traced either when all sends are traced or when its number is on the counted
    // output list.
    const bool traced = cp->m_bTrAllSend || cp->TagInCntrListOut(item->no);
    if (cp->m_bTrSubscr && traced) {
        kvoSystemTime st;
        cp->m_dt.OrvTimeLocal(item->dtcp, &st);
        m_scr->AddToScrF(4, "П-ка N:%d/%d Зн-е:%6.2f Фл:%04X %02d/%02d/%02d %02d:%02d:%02d.%03d",
                         item->tagId, item->no, item->value, (unsigned)item->flags, st.day,
                         st.month, st.year, st.hour, st.minute, st.second, st.msec);
    }
    const bool trQueue = cp->m_bTrQueue && traced;

    // The server state is tested before the channel state, so a reserve server never queues,
    // whatever state its channel is in.
    if (!cp->m_bServerMain) {
        if (trQueue)
            m_scr->AddToScrF(4, "РС В очередь на прд. не добавляю. N:%d/%d Зн-е:%6.3f Флаги:%04X",
                             item->tagId, item->no, item->value, (unsigned)item->flags);
        return;
    }
    if (m_devM101->m_tM101->chanState != M101_CHAN_MAIN) {
        if (trQueue)
            m_scr->AddToScrF(4, "РК. В очередь на прд. не добавляю. N:%d/%d Зн-е:%6.3f Флаги:%04X",
                             item->tagId, item->no, item->value, (unsigned)item->flags);
        return;
    }
    // every queued item is its own copy; the last value stays in the map
    m_ListQueue[kind]->emplace_back(new _DataKp(*item));
    if (trQueue)
        m_scr->AddToScrF(4, "В очередь добавлен %s. N:%d/%d Зн-е:%6.3f Флаги:%04X",
                         desc.queuedText, item->tagId, item->no, item->value,
                         (unsigned)item->flags);
}
