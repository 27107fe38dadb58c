// Routed values of an IEC 104 line: value list, station's last value,
// spontaneous queue.
#include "OnEv.h"

#include "CommPrg104.h"
#include "DevM104.h"
#include "DevScr.h"
#include "kvoMod.h"

COnEv::COnEv(CDevM104* dev, CDevScr* scr, CCommPrg104* comm)
    : m_scr(scr), m_comm(comm), m_dev(dev), m_T_M104(dev->m_T_M104), m_pNciOut(dev->m_NciOut)
{
}

void COnEv::OnEvKvoTagPass(kvoTag* tag, kvoVariant* value)
{
    if (!tag || !value)
        return;
    const uint32_t tagId = tag->id;
    DataKpMap::iterator it = m_comm->m_DataOutList->find(tagId);
    if (it == m_comm->m_DataOutList->end() || !it->second) {
        if (m_comm->m_bTrError)
            m_scr->AddToScrF(4, "П-ка N:%d не найден в m_DataOutList. Обрабатывать не буду", tagId);
        return;
    }
    _DataKp* item = it->second;
    m_comm->TakeValue(item, value, M104_ITEM_LIFE_MS);

    if (item->function == 99) {
        m_T_M104->bTimeValidTag = 1;
        m_T_M104->bTimeValid = item->value == 1.0 ? 1 : 0;
    }
    // a type outside the kinds (a step position among them) only updates the list
    int kind = Kind104OfType(item->type);
    if (kind >= 0)
        ObrType(kind, item);
}

void COnEv::ObrType(int kind, _DataKp* item)
{
    if (!item || kind < 0 || kind >= KIND104_COUNT)
        return;
    const Kind101Desc& desc = Kind101Info(Kind104To101(kind));
    CCommPrg104* cp = m_comm;

    // the item's station must be one the tag set-up filled
    if ((int)item->device >= m_dev->StationsOut()) {
        if (cp->m_bTrError)
            m_scr->AddToScrF(4, "П-ка N:%d. Станция %u вне списка КП. Обрабатывать не буду", item->tagId,
                             item->device);
        return;
    }
    T_M104_NCI_OUT& st = m_pNciOut[item->device];
    DataKp104Map::iterator it = st.m_ListData[kind].find(item->tagId);
    if (it == st.m_ListData[kind].end() || !it->second) {
        if (cp->m_bTrError)
            m_scr->AddToScrF(4, "П-ка N:%d не найден в m_ListData%s. Обрабатывать не буду", item->tagId, desc.name);
        return;
    }
    *it->second = *item;

    const bool traced = cp->m_bTrAllSend || cp->TagInCntrListOut(item->no);
    if (cp->m_bTrSubscr && traced) {
        kvoSystemTime t;
        cp->m_dt.OrvTimeLocal(item->dtcp, &t);
        m_scr->AddToScrF(4, "П-ка N:%d Адр:%d Зн:%6.2f Фл:%04X %02d/%02d/%02d %02d:%02d:%02d.%03d", item->tagId,
                         item->no, item->value, (unsigned)item->flags, t.day, t.month, t.year, t.hour, t.minute,
                         t.second, t.msec);
    }
    const bool trQueue = cp->m_bTrQueue && traced;

    // A reserve channel, and a server before the peer's STARTDT, keep the value
    // for interrogations only; a client on the main channel queues at once.
    const char* refused = nullptr;
    if (m_T_M104->chanState != 1) {
        if (!m_dev->m_bDataTransfer)
            refused = "РК. В очередь на прд. не добавляю. N:%d/%d. Зн-е:%9.2f Флаги:%04X";
    } else if (!m_T_M104->bClient) {
        if (!m_dev->m_bDataTransfer)
            refused = "Нет приема STARTDT.ACT. В очередь на прд. не добавляю. N:%d/%d. Зн-е:%9.2f Флаги:%04X";
    }
    if (refused) {
        if (trQueue)
            m_scr->AddToScrF(4, refused, item->tagId, item->no, item->value, (unsigned)item->flags);
        return;
    }
    // every queued item is its own copy; the last value stays in the map
    st.m_ListQueue[kind].emplace_back(new _DataKp(*item));
    if (trQueue)
        m_scr->AddToScrF(4, "В очередь добавлен %s%s N:%d/%d. Зн-е:%9.2f Флаги:%04X", desc.queuedText,
                         desc.type == 15 ? "" : ".", item->tagId, item->no, item->value, (unsigned)item->flags);
}
