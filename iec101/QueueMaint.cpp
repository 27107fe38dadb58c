// Send-queue maintenance of both IEC 101 station objects on the line's
// queues: the expiry sweep, the interrogation fills, the move of a clock
// synchronisation and the quasi-cycle.
#include "SendQueue.h"

#include "DevScr.h"
#include "Station101.h"

namespace {

// The kind queues in the order of the expiry sweep and of the move into Comm.
const int kSweepKinds[KIND101_COUNT] = {
    K101_Ts_0, K101_Ts_3, K101_Ts_7, K101_Ti_N_3, K101_Ti_N_7, K101_Ti_N, K101_Ti_M_3,
    K101_Ti_M_7, K101_Ti_M, K101_Ti_F_3, K101_Ti_F_7, K101_Ti_F, K101_Tii, K101_Mdi_3,
    K101_Mdi_7, K101_Mdi, K101_Ts2_0, K101_Ts2_3, K101_Ts2_7};

// Walk order of the interrogation fills: group 1, then group 2.
const int kWalkKinds[KIND101_COUNT] = {
    K101_Ts_0, K101_Ts_3, K101_Ts_7, K101_Ts2_0, K101_Ts2_3, K101_Ts2_7,
    K101_Ti_N_3, K101_Ti_N_7, K101_Ti_N, K101_Ti_M_3, K101_Ti_M_7, K101_Ti_M,
    K101_Ti_F_3, K101_Ti_F_7, K101_Ti_F, K101_Tii, K101_Mdi_3, K101_Mdi_7, K101_Mdi};
// AddQueueZ walks entries [0, 6) of kWalkKinds for group 1, [6, KIND101_COUNT) for group 2 and all
// of them for the station fill, so this count must match the group-1 kinds listed first.
const size_t kGroup1Kinds = 6;

// Indexed by q - Q101_Comm, so the order must follow Q101_Comm, Q101_Z0, Q101_Z1, Q101_Z2.
const char* const kOtherQueueName[] = {"Comm", "Z0", "гр.1", "гр.2"};

}  // namespace

void CStation101::CheckQueueTO()
{
    CCommPrg101* cp = m_commPrg;
    // One reading with no offset serves every queue. Deadlines are set elsewhere in this file as
    // GetNewMS64(timeQueueLive), so they are compared against this time.
    const int64_t now = cp->GetNewMS64(0);
    const bool traced = cp->m_bTrQueue != 0;
    for (int kind : kSweepKinds) {
        const char* name = Kind101Info(kind).expiryText;
        iecq::ExpireHeadTraced(cp->m_ListQueue[kind], now, m_scr, traced, name, false, cp->m_expired[kind]);
        cp->TellExpired(cp->m_expired[kind], name);
    }
    // Comm and Z0 to Z2 are walked as a numeric range, so their queue numbers must be consecutive.
    // Each queue keeps its own expired counter, which is reported right after its sweep.
    for (int q = Q101_Comm; q <= Q101_Z2; ++q) {
        const char* name = kOtherQueueName[q - Q101_Comm];
        iecq::ExpireHeadTraced(cp->m_ListQueue[q], now, m_scr, traced, name, true, cp->m_expired[q]);
        cp->TellExpired(cp->m_expired[q], name);
    }
}

void CStation101::AddQueueZ(int group)
{
    CCommPrg101* cp = m_commPrg;
    const int own = Q101_Z0 + group;
    // The new fill replaces what was queued. Its Z queue, Comm and the kind queues of the group
    // (every kind for group 0) are emptied first.
    cp->ResetListQueue(own);
    cp->ResetListQueue(Q101_Comm);
    for (int k = 0; k < KIND101_COUNT; ++k)
        if (group == 0 || Kind101Info(k).group == group)
            cp->ResetListQueue(k);
    const int64_t deadline = cp->GetNewMS64(m_tM101->timeQueueLive);
    // Example: group 2 walks i from 6 up to KIND101_COUNT, group 1 stops at 6, and group 0 walks
    // every kind. n never exceeds KIND101_COUNT, the size of maps.
    size_t from = group == 2 ? kGroup1Kinds : 0;
    size_t to = group == 1 ? kGroup1Kinds : static_cast<size_t>(KIND101_COUNT);
    const IecValueMap* maps[KIND101_COUNT];
    size_t n = 0;
    for (size_t i = from; i < to; ++i)
        maps[n++] = &cp->m_ListData[kWalkKinds[i]];
    iecq::FillFromMaps(maps, n, deadline, cp->m_ListQueue[own]);
}

void CStation101::MoveQueuesToComm()
{
    CCommPrg101* cp = m_commPrg;
    IecValueQueue* from[KIND101_COUNT];
    for (int i = 0; i < KIND101_COUNT; ++i)
        from[i] = &cp->m_ListQueue[kSweepKinds[i]];
    // Every item moved gets the same deadline, now plus timeQueueLive, taken once before the move.
    iecq::MoveAll(from, KIND101_COUNT, cp->GetNewMS64(m_tM101->timeQueueLive), cp->m_ListQueue[Q101_Comm]);
}

void CStation101::PrepareDataKvCikl()
{
    CCommPrg101* cp = m_commPrg;
    const _DataKp* item = iecq::KvCiklNext(*cp->m_DataOutList, cp->OutListGeneration(), m_kvCiklIter);
    if (!item)
        return;
    // The stored output item keeps its own times and type. Only the copy is restamped with the
    // current time and a fresh queue deadline.
    _DataKp copy = *item;
    copy.dt = copy.dtcp = cp->m_dt.OrvTimeNow();
    copy.deadline = cp->GetNewMS64(m_tM101->timeQueueLive);
    const uint32_t untimed = iecq::UntimedType(copy.type);
    // A zero from UntimedType keeps the type. Otherwise the copy goes as the untimed type. The
    // trace then needs a text for that type, queue tracing on, and either all-send tracing or a
    // monitored tag.
    if (untimed) {
        copy.type = untimed;
        const char* text = iecq::KvCiklText(untimed);
        if (text && cp->m_bTrQueue && (cp->m_bTrAllSend || cp->TagInCntrListOut(copy.no)))
            m_scr->AddToScrF(KVO_TRACE_INFO, text, static_cast<int>(copy.tagId), copy.no, copy.value,
                             static_cast<unsigned>(copy.flags));
    }
    cp->AddQueue(Q101_Comm, copy);
}
