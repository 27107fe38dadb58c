// Control station's polling step: the checks before the phase (listen
// deadline, server and channel state, queue expiry, write failure, command
// expiry, due times) and the table of phases, with the phases that keep a
// station's link: status of link, reset of the remote link and the class
// polls of the idle phase with their repetitions and the loss of a station.
#include "CommPrg101.h"
#include "DevM101.h"
#include "DevPu.h"
#include "DevScr.h"

namespace {

// One step on the current station.
struct PuStep {
    CDevM101* m;
    CDevPu* pu;
    StationSlot& s;
    _T_M101* b;
    CCommPrg101* cp;
    int64_t now;
    bool listen;

    bool Diag() const { return cp->m_bTrDiag != 0; }
    void Trace(int level, const char* fmt) const
    {
        m->m_scr->AddToScrF(level, fmt, static_cast<int>(s.linkAddress), static_cast<int>(s.asduAddress));
    }
    void DiagTrace(const char* fmt) const
    {
        if (Diag())
            Trace(KVO_TRACE_INFO, fmt);
    }
    bool Passed(int64_t deadline) const { return deadline < now; }
    // an answer of any kind; an acknowledgement; a refusal
    bool Answer() const
    {
        return s.bE5 || s.bFc[ft12::FCF_ACK] || s.bFc[ft12::FCF_USER_DATA] || s.bFc[ft12::FCF_NO_DATA];
    }
    bool Ack() const { return s.bE5 || s.bFc[ft12::FCF_ACK]; }
    bool Negative() const
    {
        return s.bFc[ft12::FCF_NOT_FUNCTIONING] || s.bFc[ft12::FCF_NOT_IMPLEMENTED] || (s.rxCot >= 44 && s.rxCot <= 47);
    }
    void ClearWait() const
    {
        s.bWaitAnswer = 0;
        pu->ResetCause();
    }
    void Next() const { pu->SearchNextKp(); }
    void StatusTag(bool on) const
    {
        const int i = pu->m_curIndex;
        if (i >= 0 && i < M101_MAX_STATIONS)
            cp->WrArchTS(static_cast<int>(b->kpStateTag[i]), on, true);
    }
    void Lost() const
    {
        if (s.bAlive != 1)
            return;
        StatusTag(false);
        s.bAlive = 0;
        pu->ObrStateRtu();
        Trace(KVO_TRACE_ERROR, "Пропадание КП:%d/%d");
    }
    void ClassPoll() const
    {
        const uint8_t fc = pu->ClassPollFc();
        if (Diag())
            m->m_scr->AddToScrF(KVO_TRACE_INFO, fc == 10 ? "Запрос данных класса 1 КР:%d" : "Запрос данных класса 2 КР:%d",
                                static_cast<int>(s.asduAddress));
        pu->NewRequest(fc);
    }
};

// Phase 102: status of link until FC 11; no repetition.
void PhaseLinkStatus(const PuStep& st)
{
    StationSlot& s = st.s;
    if (st.listen) {
        s.PuPhase = PU_RESET_LINK;
        return;
    }
    if (!s.bWaitAnswer) {
        st.DiagTrace("Запрос статуса канального уровня КП:%d/%d");
        st.pu->NewRequest(9);
        return;
    }
    if (s.bFc[ft12::FCF_STATUS]) {
        st.ClearWait();
        st.pu->ResetFCFlags();
        s.PuPhase = PU_RESET_LINK;   // the same station resets next step
    } else if (st.Passed(s.deadline)) {
        st.ClearWait();
        st.Next();
    }
}

// Phase 0: reset of the remote link until acknowledged; the station lives.
void PhaseResetLink(const PuStep& st)
{
    StationSlot& s = st.s;
    _T_M101* b = st.b;
    if (!s.bWaitAnswer) {
        st.DiagTrace("Установка в начальное состояние КП:%d/%d");
        st.pu->NewRequest(0);   // a listener builds it and writes nothing
        return;
    }
    if (st.Ack()) {
        st.ClearWait();
        st.pu->ResetFCFlags();
        s.PuPhase = b->timeSynT != 0 ? 1 : b->timeOz >= 0 ? 3 : PU_IDLE;
        s.bCyclicPending = 0;
        s.cyclicTime = 0;
        if (b->timeOz >= 0)
            s.giTime = 0;
        st.StatusTag(true);
        s.bAlive = 1;
        st.pu->ObrStateRtu();
        if (b->bNoRed == 0 && !st.cp->GetM_S()) {
            b->chanState = M101_CHAN_RESERVE;
            st.cp->WrArchTS(static_cast<int>(b->chanStateTag), false, true);
            st.Trace(KVO_TRACE_ERROR, "Восстановление КП:%d/%d. Состояние резервный");
        } else {
            b->chanState = M101_CHAN_MAIN;
            st.cp->WrArchTS(static_cast<int>(b->chanStateTag), true, true);
            st.Trace(KVO_TRACE_ERROR, "Восстановление КП:%d/%d. Состояние основной");
        }
        s.bGiDue = b->timeOz >= 0;
        st.Next();
    } else if (st.Passed(s.deadline)) {
        st.ClearWait();
        s.PuPhase = st.listen ? PU_RESET_LINK : PU_LINK_STATUS;
        st.Next();
    }
}

// Phase 100: one exchange per turn.
void PhaseIdle(const PuStep& st)
{
    StationSlot& s = st.s;
    _T_M101* b = st.b;
    if (st.listen)
        return;
    if (!s.bWaitAnswer) {
        st.ClassPoll();
        return;
    }
    if (st.Negative()) {
        st.pu->ResetFCFlags();
        st.ClearWait();
        st.Next();
        return;
    }
    if (st.Answer()) {
        const bool noData = s.bE5 || s.bFc[ft12::FCF_NO_DATA];
        st.ClearWait();
        if (st.pu->m_tuList.empty()) {
            if (s.bEndInit) {
                // the station started again: everything is due again
                s.bEndInit = 0;
                if (b->timeOz > 0)
                    s.giTime = 0;
                if (b->timeSynT != 0)
                    s.syncTime = 0;
                s.bCyclicPending = 0;
                s.cyclicTime = 0;
            } else if (s.bSyncDue) {
                s.PuPhase = 1;
                s.bSyncDue = 0;
                s.syncTime = st.cp->GetNewMS64(b->timeSynT);
            } else if (noData && s.bGiDue) {
                s.PuPhase = 3;
                s.bGiDue = 0;
                if (b->timeOz > 0)
                    s.giTime = st.cp->GetNewMS64(b->timeOz);
            }
        }
        st.Next();
        return;
    }
    if (!st.Passed(s.deadline))
        return;
    if (s.repeatCount < b->repeat) {
        if (st.Diag())
            st.m->m_scr->AddToScrF(KVO_TRACE_INFO, "Повторная передача. КР:%d", static_cast<int>(s.asduAddress));
        st.pu->Repeat();
        return;
    }
    st.ClearWait();
    s.PuPhase = PU_LINK_STATUS;
    st.Lost();
    st.Next();
}

struct PhaseRow {
    uint8_t phase;
    void (*run)(const PuStep&);
};
// Phases 1 to 10 (clock synchronisation, interrogation, commands) join this
// table with the control station's commands.
const PhaseRow kPhases[] = {
    {PU_LINK_STATUS, PhaseLinkStatus},
    {PU_RESET_LINK, PhaseResetLink},
    {PU_IDLE, PhaseIdle},
};

}  // namespace

int CDevM101::ThreadPuMek101()
{
    CDevPu* pu = m_pu;
    _T_M101* b = m_tM101;
    CCommPrg101* cp = m_commPrg;
    if (!pu->m_curSlot)
        return 0;
    const int64_t now = cp->GetNewMS64(0);
    const bool listen = (b->optMask & M101_OPT_LISTEN) != 0;

    // a listener loses the station it follows when no frame of it comes
    if (listen && pu->m_listenDeadline < now) {
        PuStep st{this, pu, *pu->m_curSlot, b, cp, now, listen};
        if (st.s.PuPhase != PU_RESET_LINK) {
            st.s.bWriteFailed = 0;
            st.ClearWait();
            st.s.PuPhase = PU_RESET_LINK;
        }
        st.Lost();
        st.Next();
        pu->m_listenDeadline = cp->GetNewMS64(b->timeTO_0);
    }

    if (!cp->m_bServerMain) {
        if (pu->m_bServerMainOld) {
            m_scr->AddToScr("Изменение статуса сервера на резервный", KVO_TRACE_INFO);
            pu->InitStatePu();
            pu->m_bServerMainOld = 0;
        }
        return 0;
    }
    if (!pu->m_bServerMainOld) {
        m_scr->AddToScr("Изменение статуса сервера на основной", KVO_TRACE_INFO);
        pu->InitStatePu();
        pu->m_bServerMainOld = 1;
    }
    // the table may hold no pollable station: nothing to serve
    if (!pu->Pollable(pu->m_curIndex))
        return 0;
    PuStep st{this, pu, *pu->m_curSlot, b, cp, now, listen};

    if (st.s.PuPhase != PU_RESET_LINK) {
        if (b->chanState == M101_CHAN_TO_RESERVE) {
            b->chanState = M101_CHAN_RESERVE;
            cp->WrArchTS(static_cast<int>(b->chanStateTag), false, true);
            m_scr->AddToScr("Изменение статуса канала на резервный", KVO_TRACE_INFO);
        } else if (b->chanState == M101_CHAN_TO_MAIN) {
            b->chanState = M101_CHAN_MAIN;
            cp->WrArchTS(static_cast<int>(b->chanStateTag), true, true);
            m_scr->AddToScr("Изменение статуса канала на основной", KVO_TRACE_INFO);
            if (b->timeOz >= 0)
                st.s.giTime = 0;
        }
    }
    if (pu->m_queueCheckNext < now) {
        pu->m_queueCheckNext = cp->GetNewMS64(1000);
        pu->CheckQueueTO();
    }
    if (st.s.bWriteFailed && !listen) {
        st.s.bWriteFailed = 0;
        st.ClearWait();
        st.s.PuPhase = PU_LINK_STATUS;
        st.Lost();
        st.Next();
        return 0;
    }
    if (!pu->m_tuList.empty()) {
        std::unique_ptr<_DataTu>& head = pu->m_tuList.front();
        if (!head->bStarted && head->deadline < now) {
            st.Trace(KVO_TRACE_INFO, "Истек тайм-аут передачи ТУ на КП:%d/%d. Отрицательная квитанция");
            std::unique_ptr<_DataTu> tu = std::move(head);
            pu->m_tuList.pop_front();
            pu->PuTuAckNack(*tu, false);
        }
    }
    if (st.s.giTime < now && b->timeOz > 0)
        st.s.bGiDue = 1;
    if (st.s.syncTime < now && b->timeSynT != 0)
        st.s.bSyncDue = 1;

    for (const PhaseRow& r : kPhases) {
        if (r.phase == st.s.PuPhase) {
            r.run(st);
            return 0;
        }
    }
    m_scr->AddToScrF(KVO_TRACE_INFO, "ThreadPuMek101. Неизвестная фаза:%d", st.s.PuPhase);
    return 0;
}
