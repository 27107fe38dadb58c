// Polling step of the control station: the checks before the phase (server
// and channel state, write failure, expiry of generic reads, due times) and
// the phases from one table: link reset, class polls, and the three requests
// (general interrogation, generic read, clock synchronisation), each with the
// phase that polls until its data have come.
#include "CommPrg103.h"
#include "DevM103.h"
#include "DevPu.h"
#include "DevScr.h"

namespace {

struct Step;

// One request phase and the phase that waits for its data.  Texts take the
// station's address.
struct RequestRow {
    uint8_t phase;
    uint8_t waitPhase;
    int64_t waitMs;               // the data's deadline after the acknowledgement
    const char* ask;              // the request is sent
    const char* askAgain;         // its repetition
    const char* refused;          // FC 1, 14 or 15
    const char* givenUp;          // no acknowledgement after the repetitions
    const char* waitAsk;          // a class poll of the waiting phase
    const char* waitAgain;        // its repetition
    const char* waitExpired;      // the data's deadline passed
    const char* waitGivenUp;      // no answer to the polls after the repetitions
    bool waitRefusable;           // a refusal also ends the waiting phase
    void (*send)(Step&);          // builds and sends the request
    bool (*done)(Step&);          // the data have come
    void (*finish)(Step&);        // what ends the request (and its data's wait)
};

struct Step {
    CDevPu* pu;
    StationSlot& s;
    _T_M103* b;
    CCommPrg103* cp;
    CDevScr* scr;
    int64_t now;

    void Trace(int level, const char* fmt) const { scr->AddToScrF(level, fmt, static_cast<int>(s.asduAddress)); }
    void Diag(const char* fmt) const
    {
        if (cp->m_bTrDiag)
            Trace(KVO_TRACE_INFO, fmt);
    }
    bool Passed(int64_t deadline) const { return deadline < now; }
    bool Ack() const { return s.bE5 || s.bFc[ft12::FCF_ACK]; }
    bool Answer() const { return Ack() || s.bFc[ft12::FCF_USER_DATA] || s.bFc[ft12::FCF_NO_DATA]; }
    bool LinkRefused() const { return s.bFc[ft12::FCF_NOT_FUNCTIONING] || s.bFc[ft12::FCF_NOT_IMPLEMENTED]; }
    bool Refused() const { return s.bFc[ft12::FCF_NACK] || LinkRefused(); }
    void StopWaiting() const
    {
        s.bWaitAnswer = 0;
        pu->ResetCause();
    }
    void Next() const { pu->SearchNextKp(); }
    void StatusTag(bool on) const
    {
        const int i = pu->curIndex;
        if (i >= 0 && i < M103_MAX_STATIONS)
            cp->WrArchTS(static_cast<int>(b->kpStateTag[i]), on, true);
    }
    void Lost() const
    {
        if (!s.bAlive)
            return;
        StatusTag(false);
        s.bAlive = 0;
        pu->ObrStateRtu();
        Trace(KVO_TRACE_ERROR, "Пропадание КП:%d");
    }
    void ClassPoll() const
    {
        const uint8_t fc = pu->ClassPollFc();
        pu->NewRequest(fc);
    }
    // A new request of the frame just built: the frame count alternates.
    void SendBuilt() const
    {
        pu->ResetIOFlags();
        pu->ResetFCFlags();
        pu->Send(false);
    }
    void NewFcb() const { s.fcbFcv = CDevPu::NextFcb(s.fcbFcv); }
    // Repetition, or true when the repetitions are used up.
    bool RepeatOrGiveUp(const char* again) const
    {
        if (s.repeatCount >= b->repeat)
            return true;
        Diag(again);
        pu->Repeat();
        return false;
    }
    // Due flags raised on an acknowledged link reset and a channel that
    // becomes main: a period of 0 means once after each of them.
    void DueAfterReset() const
    {
        s.bGiDue = b->timeGgi >= 0;
        s.bGiClass2 = 0;
        s.bGinDue = b->timeGin >= 0;
        s.bGinClass2 = 0;
    }
};

void SendGi(Step& st)
{
    st.s.bGiDone = 0;
    st.NewFcb();
    st.pu->PrepareVar7(255, 0, 0);
    st.SendBuilt();
}
bool GiDone(Step& st) { return st.s.bGiDone && st.s.rxCot == 10; }
void GiFinish(Step& st)
{
    st.s.bGiDone = 0;
    if (st.b->timeGgi > 0)
        st.s.giTime = st.now + st.b->timeGgi;
}

void SendGin(Step& st)
{
    st.s.bGinDone = 0;
    st.NewFcb();
    st.pu->PrepareVar21(st.s.curGin);
    st.SendBuilt();
}
bool GinDone(Step& st) { return st.s.bGinDone && st.s.rxCot == 42; }
void GinFinish(Step& st)
{
    st.pu->DelHeadGin();
    st.s.bGinDone = 0;
    if (st.b->timeGin > 0)
        st.s.ginTime = st.now + st.b->timeGin;
}

void SendSync(Step& st)
{
    st.s.bSyncDone = 0;
    st.NewFcb();
    st.pu->PrepareVar6(255, 0);
    st.SendBuilt();
}
bool SyncDone(Step& st) { return st.s.bSyncDone && st.s.rxCot == 8; }
void SyncFinish(Step& st)
{
    st.s.bSyncDone = 0;
    st.s.syncTime = st.now + st.b->timeSynT;
}

const RequestRow kRequests[] = {
    {PH_GI, PH_GI_WAIT, 120000, "Ф. Запрос общий опрос КП:%d", "Ф. Запрос общий опрос КП:%d, повтор",
     "Ф. Запрос общий опрос КП:%d. Отрицательная квитанция или услуга не работает",
     "Ф. Запрос общий опрос КП:%d. Сняли с обработки по повторам", "Ф. Ожидание завершения общего опроса КП:%d",
     "Ф. Ожидание завершения общего опроса КП:%d, повтор",
     "Ф. Запрос общий опрос КП:%d. Сняли с обработки по ожиданию завершения",
     "Ф. Запрос общий опрос КП:%d. Сняли с обработки по повторам ожидания завершения", false, SendGi, GiDone,
     GiFinish},
    {PH_GIN, PH_GIN_WAIT, 30000, "Ф. Запрос групповая команда КП:%d", "Ф. Запрос групповая команда КП:%d, повтор",
     "Ф. Запрос групповой команды КП:%d. Отрицательная квитанция или услуга не работает",
     "Ф. Запрос групповой команды КП:%d. Сняли с обработки по повторам",
     "Ф. Ожидание завершения групповой команды КП:%d", "Ф. Ожидание завершения групповой команды КП:%d, повтор",
     "Ф. Запрос групповой команды КП:%d. Сняли с обработки по ожиданию завершения",
     "Ф. Запрос групповой команды КП:%d. Сняли с обработки по повторам ожидания завершения", false, SendGin, GinDone,
     GinFinish},
    {PH_SYNC, PH_SYNC_WAIT, 60000, "Ф. Запрос синхронизации времени КП:%d",
     "Ф. Запрос синхронизации времени КП:%d, повтор",
     "Ф. Запрос синхронизации времени КП:%d. Отрицательная квитанция или услуга не работает",
     "Ф. Запрос синхронизации времени КП:%d. Сняли с обработки по повторам",
     "Ф. Ожидание завершения синхронизации времени КП:%d",
     "Ф. Ожидание завершения синхронизации времени КП:%d, повтор",
     "Ф. Запрос синхронизации времени КП:%d. Сняли с обработки по ожиданию подтверждения",
     "Ф. Запрос синхронизации времени КП:%d. Сняли с обработки по повторам ожидания подтверждения", true, SendSync,
     SyncDone, SyncFinish},
};

// A request phase: sent, acknowledged (on to its waiting phase), refused or
// given up (back to class polls).
void PhaseRequest(Step& st, const RequestRow& r)
{
    StationSlot& s = st.s;
    _T_M103* b = st.b;
    if (r.phase == PH_GI)
        s.bGiDue = s.bGiClass2 = 0;
    if (r.phase == PH_GIN)
        s.bGinDue = s.bGinClass2 = 0;
    if (r.phase == PH_GIN && !s.curGin) {
        // the request went with a reset of the queue
        s.bWaitAnswer = 0;
        s.PuPhase = PH_POLL;
        return;
    }
    if (!s.bWaitAnswer) {
        st.Diag(r.ask);
        r.send(st);
        return;
    }
    if (st.Refused()) {
        st.pu->ResetFCFlags();
        st.StopWaiting();
        st.Diag(r.refused);
        if (r.phase == PH_SYNC)
            s.bSyncDue = 0;
        r.finish(st);
        s.PuPhase = PH_POLL;
        st.Next();
        return;
    }
    if (st.Ack()) {
        st.StopWaiting();
        st.pu->ResetFCFlags();
        s.phaseDeadline = st.now + r.waitMs;
        if (r.phase == PH_SYNC) {
            s.syncTime = st.now + b->timeSynT;
            s.bSyncDue = 0;
        }
        s.PuPhase = r.waitPhase;
        return;
    }
    if (!st.Passed(s.deadline) || !st.RepeatOrGiveUp(r.askAgain))
        return;
    st.Diag(r.givenUp);
    st.StopWaiting();
    // a clock synchronisation stays due and is tried after the next answer
    if (r.phase != PH_SYNC)
        r.finish(st);
    s.PuPhase = PH_POLL;
    st.Next();
}

// A waiting phase: class polls until the data have come, their deadline
// passes or the polls stay unanswered.
void PhaseWait(Step& st, const RequestRow& r)
{
    StationSlot& s = st.s;
    auto end = [&](const char* text) {
        if (text)
            st.Diag(text);
        st.StopWaiting();
        r.finish(st);
        s.PuPhase = PH_POLL;
        st.Next();
    };
    if (r.waitRefusable && s.bWaitAnswer && st.Refused()) {
        st.pu->ResetFCFlags();
        s.bSyncDue = 0;
        end(r.refused);
        return;
    }
    if (r.done(st) || s.bFc[ft12::FCF_END_OF_BLOCKS]) {
        end(nullptr);
        return;
    }
    if (st.Passed(s.phaseDeadline)) {
        end(r.waitExpired);
        return;
    }
    if (!s.bWaitAnswer) {
        st.Diag(r.waitAsk);
        st.ClassPoll();
        return;
    }
    if (st.Answer()) {
        st.StopWaiting();
        return;
    }
    if (st.Passed(s.deadline) && st.RepeatOrGiveUp(r.waitAgain))
        end(r.waitGivenUp);
}

void PhaseReset(Step& st)
{
    StationSlot& s = st.s;
    _T_M103* b = st.b;
    if (!s.bWaitAnswer) {
        st.Diag("Ф. Установка в начальное состояние КП:%d");
        s.rxCot = 0;
        st.pu->NewRequest(0);
        return;
    }
    if (st.Ack()) {
        st.StopWaiting();
        st.pu->ResetFCFlags();
        st.DueAfterReset();
        if (b->timeSynT != 0) {
            s.PuPhase = PH_SYNC;
        } else if (b->timeGgi >= 0) {
            s.PuPhase = PH_GI;
            s.bGiDue = 0;
            s.giTime = st.now + b->timeGgi;
        } else if (b->timeGin >= 0 && !st.pu->m_ListQueueGin.empty()) {
            s.PuPhase = PH_RESET;   // reset again on its next turn, after the queued reads
        } else {
            if (b->timeGin >= 0) {
                st.pu->AddQueueGin();
                s.bGinDue = s.bGinClass2 = 0;
                s.ginTime = st.now + b->timeGin;
            }
            s.PuPhase = PH_POLL;
        }
        st.StatusTag(true);
        s.bAlive = 1;
        st.pu->ObrStateRtu();
        if (b->bNoRed == 0 && !st.cp->GetM_S()) {
            b->chanState = 0;
            st.cp->WrArchTS(static_cast<int>(b->chanStateTag), false, true);
            st.Trace(KVO_TRACE_ERROR, "Восстановление КП:%d. Состояние резервный");
        } else {
            b->chanState = 1;
            st.cp->WrArchTS(static_cast<int>(b->chanStateTag), true, true);
            st.Trace(KVO_TRACE_ERROR, "Восстановление КП:%d. Состояние основной");
        }
        st.Next();
        return;
    }
    if (st.Passed(s.deadline)) {
        // no repetition: the station is tried again on its next turn
        st.StopWaiting();
        s.PuPhase = PH_RESET;
        st.Next();
    }
}

void PhasePoll(Step& st)
{
    StationSlot& s = st.s;
    _T_M103* b = st.b;
    CDevPu* pu = st.pu;
    if (!s.bWaitAnswer) {
        if (st.cp->m_bTrDiag)
            st.Trace(KVO_TRACE_INFO, pu->ClassPollFc() == 10 ? "Запрос данных класса 1 КР:%d" : "Запрос данных класса 2 КР:%d");
        st.ClassPoll();
        return;
    }
    if (st.LinkRefused()) {
        pu->ResetFCFlags();
        st.StopWaiting();
        s.PuPhase = PH_POLL;
        st.Next();
        return;
    }
    if (st.Answer()) {
        const bool giNow = pu->DueNow(s.bGiDue, s.bGiClass2);
        const bool ginNow = pu->DueNow(s.bGinDue, s.bGinClass2);
        st.StopWaiting();
        if (pu->m_ListQueueGin.empty()) {
            if (s.bSyncDue) {
                s.PuPhase = PH_SYNC;
                s.bSyncDue = 0;
                s.syncTime = st.now + b->timeSynT;
            } else if (giNow) {
                s.PuPhase = PH_GI;
                s.bGiDue = s.bGiClass2 = 0;
                if (b->timeGgi > 0)
                    s.giTime = st.now + b->timeGgi;
            } else if (ginNow) {
                pu->AddQueueGin();
                s.PuPhase = PH_POLL;
                s.bGinDue = s.bGinClass2 = 0;
                if (b->timeGin > 0)
                    s.ginTime = st.now + b->timeGin;
            }
            st.Next();
            return;
        }
        _DataGin* head = pu->m_ListQueueGin.front().get();
        if (head->asduAddress != s.asduAddress) {
            st.Next();
            return;
        }
        if (b->chanState != 1) {
            st.scr->AddToScr("РК. Групповую команду снимаю с очереди на передачу", KVO_TRACE_INFO);
            pu->DelHeadGin();
            st.Next();
            return;
        }
        head->bSent = 1;
        s.curGin = head;
        s.PuPhase = PH_GIN;
        return;
    }
    if (st.Passed(s.deadline) && st.RepeatOrGiveUp("Ф:100. Повторная передача. КР:%d")) {
        st.StopWaiting();
        s.PuPhase = PH_RESET;
        st.Lost();
        st.Next();
    }
}

}  // namespace

int CDevM103::ThreadPuMek103()
{
    CDevPu* pu = m_pPu;
    _T_M103* b = m_pT;
    CCommPrg103* cp = m_prg;
    const int64_t now = cp->GetNewMS64(0);
    if (!cp->m_bServerMain) {
        if (pu->bServerMainOld) {
            m_scr->AddToScr("Изменение статуса сервера на резервный", KVO_TRACE_INFO);
            pu->InitStatePu();
            pu->bServerMainOld = 0;
        }
        return 0;
    }
    if (!pu->bServerMainOld) {
        m_scr->AddToScr("Изменение статуса сервера на основной", KVO_TRACE_INFO);
        pu->InitStatePu();
        pu->bServerMainOld = 1;
    }
    // a station whose addresses do not fit their fields is never polled: the
    // step goes to the next one; a table without one has nothing to serve
    if (!pu->Pollable(pu->curIndex) || !pu->m_pCurSlot)
        pu->SearchNextKp();
    if (!pu->Pollable(pu->curIndex))
        return 0;
    StationSlot* s = pu->m_pCurSlot;
    if (s->PuPhase != PH_RESET) {
        if (b->chanState == 2) {
            b->chanState = 0;
            cp->WrArchTS(static_cast<int>(b->chanStateTag), false, true);
            m_scr->AddToScr("Изменение статуса канала на резервный", KVO_TRACE_INFO);
        } else if (b->chanState == 3) {
            b->chanState = 1;
            cp->WrArchTS(static_cast<int>(b->chanStateTag), true, true);
            m_scr->AddToScr("Изменение статуса канала на основной", KVO_TRACE_INFO);
            if (b->timeGgi >= 0)
                s->giTime = 0;
            if (b->timeGin >= 0)
                s->ginTime = 0;
            s->bGiDue = b->timeGgi >= 0;
            s->bGinDue = b->timeGin >= 0;
        }
    }
    if (s->bWriteFailed) {
        s->bWriteFailed = 0;
        s->bWaitAnswer = 0;
        pu->ResetCause();
        // a generic read being sent is given up, or it would hold the head
        // of the queue for ever
        if ((s->PuPhase == PH_GIN || s->PuPhase == PH_GIN_WAIT) && s->curGin)
            pu->DelHeadGin();
        s->PuPhase = PH_RESET;
        if (s->bAlive) {
            if (pu->curIndex >= 0 && pu->curIndex < M103_MAX_STATIONS)
                cp->WrArchTS(static_cast<int>(b->kpStateTag[pu->curIndex]), false, true);
            s->bAlive = 0;
            pu->ObrStateRtu();
            m_scr->AddToScrF(KVO_TRACE_ERROR, "Пропадание КП:%d", s->asduAddress);
        }
        pu->SearchNextKp();
        s = pu->m_pCurSlot;
    }
    if (!pu->m_ListQueueGin.empty()) {
        const _DataGin* head = pu->m_ListQueueGin.front().get();
        if (!head->bSent && head->deadline < now) {
            if (cp->m_bTrDiag)
                m_scr->AddToScrF(KVO_TRACE_INFO, "Истек тайм-аут передачи Gin на КП:%d. Снимаю с обработки",
                                 s->asduAddress);
            pu->DelHeadGin();
        }
    }
    if (s->ginTime < now && b->timeGin > 0) {
        s->bGinDue = 1;
        s->ginTime = now + b->timeGin;
    }
    if (s->giTime < now && b->timeGgi > 0) {
        s->bGiDue = 1;
        s->giTime = now + b->timeGgi;
    }
    if (s->syncTime < now && b->timeSynT != 0) {
        s->bSyncDue = 1;
        s->syncTime = now + b->timeSynT;
    }

    Step st{pu, *s, b, cp, m_scr, now};
    if (s->PuPhase == PH_RESET) {
        PhaseReset(st);
        return 0;
    }
    if (s->PuPhase == PH_POLL) {
        PhasePoll(st);
        return 0;
    }
    for (const RequestRow& r : kRequests) {
        if (s->PuPhase == r.phase) {
            PhaseRequest(st, r);
            return 0;
        }
        if (s->PuPhase == r.waitPhase) {
            PhaseWait(st, r);
            return 0;
        }
    }
    m_scr->AddToScrF(KVO_TRACE_INFO, "ThreadPuMek103. Неизвестная фаза:%d", s->PuPhase);
    return 0;
}
