// Control station's polling step: the checks before the phase (listen
// deadline, server and channel state, queue expiry, write failure, command
// expiry, due times) and the table of phases: status of link, reset of the
// remote link, clock synchronisation, interrogation, the host's command
// (select, execute, termination) and the idle phase with own data, class
// polls, repetitions and the loss of a station.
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
    // The station stops answering: its commands, queued or started, are
    // answered cot 11 whatever its state was.
    void Lost() const
    {
        pu->DropStationCommands(pu->m_curIndex);
        if (s.bAlive != 1)
            return;
        StatusTag(false);
        s.bAlive = 0;
        pu->ObrStateRtu();
        Trace(KVO_TRACE_ERROR, "Пропадание КП:%d/%d");
    }
    void ClassPoll(bool traced) const
    {
        const uint8_t fc = pu->ClassPollFc();
        if (traced && Diag())
            m->m_scr->AddToScrF(KVO_TRACE_INFO, fc == 10 ? "Запрос данных класса 1 КР:%d" : "Запрос данных класса 2 КР:%d",
                                static_cast<int>(s.asduAddress));
        pu->NewRequest(fc);
    }
    // The interrogation falls due (again) or not: it waits for the answers
    // that follow.
    void GiDueAgain(bool due) const
    {
        s.bGiDue = due ? 1 : 0;
        s.bGiClass2 = 0;
    }
    // The next periodic interrogation; none without a period.
    void Reschedule() const
    {
        if (b->timeOz > 0)
            s.giTime = cp->GetNewMS64(b->timeOz);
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
        st.GiDueAgain(b->timeOz >= 0);
        st.Next();
    } else if (st.Passed(s.deadline)) {
        st.ClearWait();
        s.PuPhase = st.listen ? PU_RESET_LINK : PU_LINK_STATUS;
        st.Next();
    }
}

// ---- clock synchronisation and interrogation (phases 1 to 5) ----

// A confirmation wait of clock synchronisation or interrogation is bounded
// from the acknowledgement of its command.
const int64_t kConfirmWaitMs = 60000;

void SyncDone(const PuStep& st)
{
    StationSlot& s = st.s;
    s.syncTime = st.cp->GetNewMS64(st.b->timeSynT);
    s.bSyncDue = 0;
    st.ClearWait();
    s.PuPhase = PU_IDLE;
    st.Next();
}

void PhaseSync(const PuStep& st)
{
    StationSlot& s = st.s;
    if (st.listen) {
        s.PuPhase = PU_IDLE;
        return;
    }
    if (!s.bWaitAnswer) {
        st.DiagTrace("Запрос синхронизации времени КП:%d/%d");
        s.bSyncConfirmed = 0;
        st.pu->NewFrameRequest([&] { st.pu->PrepareVar103(0, 6); });
        return;
    }
    if (st.Negative()) {
        st.pu->ResetFCFlags();
        SyncDone(st);
    } else if (st.Ack()) {
        st.ClearWait();
        st.pu->ResetFCFlags();
        s.tuDeadline = st.cp->GetNewMS64(kConfirmWaitMs);
        s.syncTime = st.cp->GetNewMS64(st.b->timeSynT);
        s.bSyncDue = 0;
        s.PuPhase = PU_SYNC_CONFIRM;
    } else if (st.Passed(s.deadline)) {
        if (s.repeatCount < st.b->repeat) {
            st.DiagTrace("Запрос синхронизации времени КП:%d/%d, повтор");
            st.pu->Repeat();
            return;
        }
        st.ClearWait();
        s.PuPhase = PU_IDLE;
        st.Next();
    }
}

// Polls until a confirmation: the shared rules of phases 2, 4, 5, 7, 9 and
// 10 once their own outcomes have been tested; Expired when the repetitions
// are used up.
enum class PollWait { Sent, Waiting, Cleared, Expired };
PollWait PollForConfirmation(const PuStep& st, const char* waitText, const char* repeatText, bool pollOnlyAfterAnswer)
{
    StationSlot& s = st.s;
    if (!s.bWaitAnswer) {
        if (pollOnlyAfterAnswer && !st.Answer() && !st.Passed(s.deadline))
            return PollWait::Waiting;
        st.DiagTrace(waitText);
        st.ClassPoll(false);
        return PollWait::Sent;
    }
    if (st.Answer()) {
        st.ClearWait();
        return PollWait::Cleared;
    }
    if (!st.Passed(s.deadline))
        return PollWait::Waiting;
    if (s.repeatCount < st.b->repeat) {
        st.DiagTrace(repeatText);
        st.pu->Repeat();
        return PollWait::Sent;
    }
    return PollWait::Expired;
}

void PhaseSyncConfirm(const PuStep& st)
{
    StationSlot& s = st.s;
    if (st.listen) {
        s.PuPhase = PU_IDLE;
        return;
    }
    // a confirmation with P/N refuses the synchronisation like a negative answer
    if (st.Negative() || (s.bSyncConfirmed && s.rxCot == 7 && s.rxPn)) {
        st.pu->ResetFCFlags();
        s.bSyncConfirmed = 0;
        SyncDone(st);
        return;
    }
    if (s.bSyncConfirmed && s.rxCot == 7) {
        s.bSyncConfirmed = 0;
        SyncDone(st);
        return;
    }
    if (st.Passed(s.tuDeadline)) {
        st.ClearWait();
        s.PuPhase = PU_IDLE;
        st.Next();
        return;
    }
    if (PollForConfirmation(st, "Ожидание подтверждения синхронизации времени КП:%d/%d",
                            "Ожидание подтверждения синхронизации времени КП:%d/%d, повтор", false) !=
        PollWait::Expired)
        return;
    st.ClearWait();
    s.rxCot = 0;
    s.syncTime = st.cp->GetNewMS64(st.b->timeSynT);
    s.PuPhase = PU_LINK_STATUS;
    st.Lost();
    st.Next();
}

// The interrogation ends: back to idle, the next one scheduled.
void GiDone(const PuStep& st)
{
    st.ClearWait();
    st.s.PuPhase = PU_IDLE;
    st.Reschedule();
    st.Next();
}

void PhaseGi(const PuStep& st)
{
    StationSlot& s = st.s;
    if (st.listen) {
        s.PuPhase = PU_IDLE;
        return;
    }
    if (!s.bWaitAnswer) {
        st.DiagTrace("Запрос общий опрос КП:%d/%d");
        s.bGiConfirmed = 0;
        st.pu->NewFrameRequest([&] { st.pu->PrepareVar100(0, 20, 6); });
        return;
    }
    if (st.Negative()) {
        st.pu->ResetFCFlags();
        s.bGiDue = 0;
        GiDone(st);
    } else if (st.Ack()) {
        st.ClearWait();
        st.pu->ResetFCFlags();
        s.tuDeadline = st.cp->GetNewMS64(kConfirmWaitMs);
        s.PuPhase = PU_GI_CONFIRM;
    } else if (st.Passed(s.deadline)) {
        if (s.repeatCount < st.b->repeat) {
            st.DiagTrace("Запрос общий опрос КП:%d/%d, повтор");
            st.pu->Repeat();
            return;
        }
        GiDone(st);
    }
}

void PhaseGiConfirm(const PuStep& st)
{
    StationSlot& s = st.s;
    if (st.listen) {
        s.PuPhase = PU_IDLE;
        return;
    }
    // a confirmation with P/N refuses the interrogation like a negative answer
    if (st.Negative() || (s.bGiConfirmed && s.rxCot == 7 && s.rxPn)) {
        st.pu->ResetFCFlags();
        s.bGiConfirmed = 0;
        s.bGiDue = 0;
        GiDone(st);
        return;
    }
    if (s.bGiConfirmed && s.rxCot == 7) {
        st.ClearWait();
        s.bGiConfirmed = 0;
        st.Reschedule();
        s.bGiDue = 0;
        s.PuPhase = PU_GI_END;
        return;
    }
    if (st.Passed(s.tuDeadline) || (s.bWaitAnswer && !st.Answer() && s.bFc[ft12::FCF_END_OF_BLOCKS])) {
        GiDone(st);
        return;
    }
    if (PollForConfirmation(st, "Ожидание подтверждения начала общего опроса КП:%d/%d",
                            "Ожидание подтверждения начала общего опроса КП:%d/%d, повтор", false) ==
        PollWait::Expired)
        GiDone(st);
}

void PhaseGiEnd(const PuStep& st)
{
    StationSlot& s = st.s;
    if (st.listen) {
        s.PuPhase = PU_IDLE;
        return;
    }
    if ((s.bGiConfirmed && s.rxCot == 10) || s.bFc[ft12::FCF_END_OF_BLOCKS] || st.Passed(s.tuDeadline)) {
        s.bGiConfirmed = 0;
        GiDone(st);
        return;
    }
    if (PollForConfirmation(st, "Ожидание завершения общего опроса КП:%d/%d",
                            "Ожидание завершения общего опроса КП:%d/%d, повтор", false) == PollWait::Expired)
        GiDone(st);
}

// ---- the host's command (phases 6 to 10) ----

struct CommandStage {
    uint8_t phase;
    bool select;                // the stage's S/E: select, else execute
    const char* written;        // the command is written (always traced)
    const char* writtenAgain;   // repeated (always traced)
    const char* confirmed;      // its confirmation (always traced)
    const char* waiting;        // a poll for the confirmation (Diag)
    const char* waitingAgain;   // that poll repeated (Diag)
};
const CommandStage kStages[] = {
    {PU_SELECT, true, "Записана команда ТУ(выбор) КП:%d/%d", "Записана команда ТУ(выбор) КП:%d/%d, повтор",
     "Принято подтверждение команды ТУ(выбор) КП:%d/%d", "Ожидание подтверждения начала команды ТУ(выбор) КП:%d/%d",
     "Ожидание подтверждения команды ТУ(выбор) КП:%d/%d, повтор"},
    {PU_EXECUTE, false, "Записана команда <ТУ(исполнение)> КП:%d/%d",
     "Записана команда <ТУ(исполнение)> КП:%d/%d, повтор", "Принято подтверждение команды ТУ(исполнение) КП:%d/%d",
     "Ожидание подтверждения начала команды ТУ(исполнение) КП:%d/%d",
     "Ожидание подтверждения команды ТУ(исполнение) КП:%d/%d, повтор"},
};

const CommandStage& StageOf(uint8_t phase)
{
    return phase <= PU_SELECT_CONFIRM ? kStages[0] : kStages[1];
}

// The station refuses the command: a negative link answer or mirror, or a
// confirmation of it with P/N.
bool Refused(const PuStep& st)
{
    return st.Negative() || (st.s.bTuConfirmed && st.s.tuNegative);
}

// Phases 6 and 8: the select or the execute until acknowledged.
void PhaseCommandWrite(const PuStep& st)
{
    StationSlot& s = st.s;
    const CommandStage& g = StageOf(s.PuPhase);
    const _DataTu& tu = *st.pu->m_tuList.front();
    if (!s.bWaitAnswer) {
        st.Trace(KVO_TRACE_INFO, g.written);
        // S/E by its bit: a value with bit 7 set stays a select, and an
        // execute never carries it
        const uint8_t octet = g.select ? static_cast<uint8_t>(tu.value | 0x80) : static_cast<uint8_t>(tu.value & 0x7F);
        st.pu->NewFrameRequest([&] {
            if (tu.bDouble)
                st.pu->PrepareVar46(tu.ioa, octet, 6);
            else
                st.pu->PrepareVar45(tu.ioa, octet, 6);
        });
        return;
    }
    if (Refused(st)) {
        st.pu->OtkazPuTu(0);
    } else if (st.Ack()) {
        s.bTuConfirmed = 0;
        s.tuNegative = 0;
        st.ClearWait();
        st.pu->ResetFCFlags();
        s.tuDeadline = st.cp->GetNewMS64(st.b->timeTO_TU);
        st.ClassPoll(false);
        s.PuPhase = static_cast<uint8_t>(s.PuPhase + 1);
    } else if (st.Passed(s.deadline)) {
        if (s.repeatCount < st.b->repeat) {
            st.Trace(KVO_TRACE_INFO, g.writtenAgain);
            st.pu->Repeat();
            return;
        }
        st.pu->OtkazPuTu(1);
    }
}

// Phases 7 and 9: polls until the confirmation of the select or execute.
void PhaseCommandConfirm(const PuStep& st)
{
    StationSlot& s = st.s;
    const CommandStage& g = StageOf(s.PuPhase);
    if (Refused(st)) {
        st.pu->OtkazPuTu(0);
        return;
    }
    if (s.bTuConfirmed) {
        st.Trace(KVO_TRACE_INFO, g.confirmed);
        st.ClearWait();
        s.bTuConfirmed = 0;
        s.PuPhase = static_cast<uint8_t>(s.PuPhase + 1);
        return;
    }
    if (st.Passed(s.tuDeadline)) {
        st.pu->OtkazPuTu(2);
        return;
    }
    if (PollForConfirmation(st, g.waiting, g.waitingAgain, true) == PollWait::Expired)
        st.pu->OtkazPuTu(1);
}

// Phase 10: polls until the termination of the command.
void PhaseTermination(const PuStep& st)
{
    StationSlot& s = st.s;
    if (s.bTuConfirmed && !s.tuNegative) {
        st.Trace(KVO_TRACE_INFO, "Завершение команды ТУ КП:%d/%d");
        std::unique_ptr<_DataTu> tu = std::move(st.pu->m_tuList.front());
        st.pu->m_tuList.pop_front();
        st.pu->PuTuAckNack(*tu, true);
        st.ClearWait();
        s.bTuConfirmed = 0;
        s.PuPhase = PU_IDLE;
        st.Next();
        return;
    }
    if (Refused(st)) {
        st.pu->OtkazPuTu(0);
        return;
    }
    if (st.Passed(s.tuDeadline)) {
        st.pu->OtkazPuTu(2);
        return;
    }
    if (st.Answer() || (s.bWaitAnswer && st.Passed(s.deadline)) || !s.bWaitAnswer)
        st.ClassPoll(false);
}

// Every phase of a command needs the command: one that is gone (answered and
// freed elsewhere) leaves the station idle.
void PhaseCommand(const PuStep& st)
{
    StationSlot& s = st.s;
    if (st.listen || st.pu->m_tuList.empty()) {
        st.ClearWait();
        s.PuPhase = PU_IDLE;
        if (!st.listen)
            st.Next();
        return;
    }
    switch (s.PuPhase) {
    case PU_SELECT:
    case PU_EXECUTE:
        PhaseCommandWrite(st);
        break;
    case PU_SELECT_CONFIRM:
    case PU_EXECUTE_CONFIRM:
        PhaseCommandConfirm(st);
        break;
    default:
        PhaseTermination(st);
        break;
    }
}

// ---- idle (phase 100) ----

// The answer of an idle exchange: what is due next for the station.
void IdleAnswered(const PuStep& st)
{
    StationSlot& s = st.s;
    _T_M101* b = st.b;
    CDevPu* pu = st.pu;
    const bool giNow = pu->DueNow(s.bGiDue, s.bGiClass2);
    st.ClearWait();
    if (pu->m_tuList.empty()) {
        if (s.bEndInit) {
            // the station started again: everything is due again, the
            // interrogation also without a period
            s.bEndInit = 0;
            if (b->timeOz >= 0) {
                s.giTime = 0;
                st.GiDueAgain(true);
            }
            if (b->timeSynT != 0)
                s.syncTime = 0;
            s.bCyclicPending = 0;
            s.cyclicTime = 0;
        } else if (s.bSyncDue) {
            s.PuPhase = PU_SYNC;
            s.bSyncDue = 0;
            s.syncTime = st.cp->GetNewMS64(b->timeSynT);
        } else if (giNow) {
            s.PuPhase = PU_GI;
            st.GiDueAgain(false);
            st.Reschedule();
        }
        st.Next();
        return;
    }
    _DataTu& tu = *pu->m_tuList.front();
    // a command starts on its own station only
    if (static_cast<int32_t>(tu.slot) != pu->m_curIndex || tu.ca != s.asduAddress) {
        st.Next();
        return;
    }
    if (b->chanState == M101_CHAN_MAIN) {
        tu.bStarted = 1;
        s.bTuConfirmed = 0;
        s.tuNegative = 0;
        s.PuPhase = PU_SELECT;
        return;
    }
    if (pu->m_nStations > 1) {
        st.m->m_scr->AddToScr("РК ТУ снимаю с очереди на передачу", KVO_TRACE_INFO);
        std::unique_ptr<_DataTu> gone = std::move(pu->m_tuList.front());
        pu->m_tuList.pop_front();
        pu->PuTuAckNack(*gone, false);
    }
    st.Next();
}

// Not waiting: own data first (interrogation answers with their
// terminations, the cyclic set, spontaneous and background data), a class
// poll after each frame of own data and whenever there is none.
void IdleSend(const PuStep& st)
{
    StationSlot& s = st.s;
    _T_M101* b = st.b;
    CDevPu* pu = st.pu;
    s.fcbFcv = CDevPu::NextFcb(s.fcbFcv);
    bool data = false;
    if (s.bLastData) {
        // the turn after own data polls, whatever is queued
        s.bLastData = 0;
    } else {
        bool done = false;
        for (uint8_t g = 0; g < 3 && !done; ++g) {
            if (!s.bGiAnswer[g])
                continue;
            done = true;
            data = true;
            if (!pu->ObrQueueComm(static_cast<uint8_t>(2 + g), static_cast<uint8_t>(20 + g))) {
                s.bGiAnswer[g] = 0;
                pu->PrepareVar100(0, static_cast<uint8_t>(20 + g), 10);
            }
        }
        if (!done && s.bCyclicPending) {
            done = true;
            data = pu->ObrQueueComm(2, 1);
            if (!data) {
                s.bCyclicPending = 0;
                s.cyclicTime = st.cp->GetNewMS64(b->timeKvCikl);
            }
        }
        if (!done) {
            data = pu->ObrQueueComm(0, 3) || pu->ObrQueueComm(1, 2);
            if (!data && b->bKvCikl && pu->m_kvCiklNext < st.now) {
                pu->m_kvCiklNext = st.cp->GetNewMS64(1000);
                pu->PrepareDataKvCikl();
            }
        }
        s.bLastData = data ? 1 : 0;
    }
    if (!data) {
        const uint8_t fc = pu->ClassPollFc();
        if (st.Diag())
            st.m->m_scr->AddToScrF(KVO_TRACE_INFO,
                                   fc == 10 ? "Запрос данных класса 1 КР:%d" : "Запрос данных класса 2 КР:%d",
                                   static_cast<int>(s.asduAddress));
        pu->PrepareFix(fc);
    }
    pu->ResetIOFlags();
    pu->ResetFCFlags();
    pu->Send(false);
}

// Phase 100: one exchange per turn.
void PhaseIdle(const PuStep& st)
{
    StationSlot& s = st.s;
    if (st.listen)
        return;
    if (!s.bWaitAnswer) {
        IdleSend(st);
        return;
    }
    if (st.Negative()) {
        st.pu->ResetFCFlags();
        st.ClearWait();
        st.Next();
        return;
    }
    if (st.Answer()) {
        IdleAnswered(st);
        return;
    }
    if (!st.Passed(s.deadline))
        return;
    if (s.repeatCount < st.b->repeat) {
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
const PhaseRow kPhases[] = {
    {PU_LINK_STATUS, PhaseLinkStatus},
    {PU_RESET_LINK, PhaseResetLink},
    {PU_SYNC, PhaseSync},
    {PU_SYNC_CONFIRM, PhaseSyncConfirm},
    {PU_GI, PhaseGi},
    {PU_GI_CONFIRM, PhaseGiConfirm},
    {PU_GI_END, PhaseGiEnd},
    {PU_SELECT, PhaseCommand},
    {PU_SELECT_CONFIRM, PhaseCommand},
    {PU_EXECUTE, PhaseCommand},
    {PU_EXECUTE_CONFIRM, PhaseCommand},
    {PU_TERMINATION, PhaseCommand},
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
    // a station that cannot be polled hands the step to the next one; a table
    // without a pollable station has nothing to serve
    if (!pu->Pollable(pu->m_curIndex))
        pu->SearchNextKp();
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
            // the interrogation is due on becoming main, also without a period
            if (b->timeOz >= 0) {
                st.s.giTime = 0;
                st.GiDueAgain(true);
            }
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
    if (st.s.cyclicTime < now && b->timeKvCikl != 0 && !st.s.bCyclicPending) {
        st.s.bCyclicPending = 1;
        pu->AddQueueZ0();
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
