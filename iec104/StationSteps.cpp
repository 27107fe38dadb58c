// Station machine of the IEC 104 station object for both roles and both TCP
// sides: one step per pass, the redundancy and rate step, the state of a new
// connection and its end.
#include <string.h>

#include "CommPrg104.h"
#include "DevM104.h"
#include "DevScr.h"
#include "ProtoObject.h"

namespace {

// Interrogation answers of the controlled station: flag, qualifier, queue.
struct GiAnswerRow {
    uint8_t qoi;
    uint8_t mode;
    bool (CDevM104::*send)(uint8_t, uint16_t, int);
};
// Index g matches m_bGiAnswer[g] and bGiPending[g]. Step 11 answers each group as an ActCon (cause
// 7), then the queue drained by the row's function with its mode, then an ActTerm (cause 10).
const GiAnswerRow kGiAnswers[3] = {
    {20, 1, &CDevM104::ObrQueueComm},
    {21, 2, &CDevM104::ObrQueueCommTs},
    {22, 3, &CDevM104::ObrQueueCommTi},
};

// Controlled-station answer steps 7 to 11: cause of the mirror, trace, and
// whether the command ends (phase 0).
struct KpAnswerRow {
    uint32_t step;
    uint8_t cot;
    const char* text;
    bool ends;
};
// SendKpAnswer takes the last row whose step matches. A cause with 0x40 is negative, so step 12
// sends 0x47.
const KpAnswerRow kKpAnswers[] = {
    {7, 7, "Записано отражение команды <<ТУ выбор>>", false},
    {8, 7, "Записано отражение команды <<ТУ исполнение>>", false},
    {9, 10, "Записано подтверждение команды ТУ", true},
    {10, 0x40 | 10, "Записано отказ выполнения команды ТУ", true},
    {11, 9, "Записано деактивация выполнения команды ТУ", true},
    // an execute that reached no host tag: negative execute confirmation
    {12, 0x40 | 7, "Записано отказ выполнения команды ТУ", true},
};

// Causes 44 to 47 are the standard's unknown type, cause, common address and object address.
bool IsRefusal(uint16_t cot)
{
    return cot >= 44 && cot <= 47;
}

}  // namespace

int CDevM104::ThreadLive()
{
    return ThreadLiveT(m_line, m_comm, m_scr, m_T_M104, NoPeriodWork(), KVO_TRACE_ERROR);
}

void CDevM104::IniVarObrKp()
{
    const _T_M104* t = m_T_M104;
    const int64_t now = m_comm->GetNewMS64(0);
    // The first expiry check and the first cyclic set are due one second after the connection
    // starts.
    m_toCheckTime = m_kvCiklTime = now + 1000;
    m_spontTime = m_cyclicTime = now;
    m_syncTime = now + t->timeSynT;
    m_giTime = now + t->timeOz;
    m_bTestFrPending = 0;
    m_bStopDtPending = 0;
    m_bSyncDue = t->timeSynT != 0;
    // A timeOz of 0 still makes one interrogation due. Step 10 re-arms only for a timeOz above 0,
    // and step 21 skips only for a negative one.
    m_bGiDue = t->timeOz >= 0;
    // Every sequence counter restarts at 0 with each new connection.
    m_vs = m_ackNr = m_rxNs = m_vr = m_sentNr = 0;
    ResetIOFlags();
    m_rxCot = 0;
    memset(m_bGiAnswer, 0, sizeof m_bGiAnswer);
    // 0 means t1 is not running; step 8 tests it only when it is non-zero.
    m_t1Deadline = 0;
    m_testFrDeadline = now + t->t1;
    m_t2Deadline = now + t->t2;
    m_t3Deadline = now + t->t3;
    m_giIndex = 0;
    m_giCa = static_cast<uint16_t>(t->asduAddressIn);
    for (int s = 0; s < StationsOut(); ++s)
        ResetListQueueAll(s);
    ResetListQueueSend();
    ResetListQueueRecv();
    m_bSelAnswer = m_bExecAnswer = m_bTermAnswer = 0;
    m_selAnswerCot = m_execAnswerCot = m_termAnswerCot = 0;
    m_tuPn = 0;
    m_tuStep = 0;
    m_kpAnswer = 0;
    m_CommandPhase = 0;
    // commands of the last connection end with their answer, not in silence
    DropCommands();
}

// The archive writes and the link flags happen only while the link is up. The channel state,
// queues and commands are reset on every call, so a second call only repeats the resets.
void CDevM104::CloseSocketKp(bool write)
{
    if (m_bLinkUp) {
        if (m_comm->m_bTrDiag)
            m_scr->AddToScr("CDevM104::CloseSocketKp", KVO_TRACE_INFO);
        m_bLinkUp = 0;
        m_bDataTransfer = 0;
        m_bStartDtSent = 0;
        m_bStopDtPending = 0;
        if (write) {
            m_comm->WrArchTS(static_cast<int>(m_T_M104->kpStateTag), false, true);
            m_comm->WrArchTS(static_cast<int>(m_T_M104->chanStateTag), false, true);
        }
    }
    m_T_M104->chanState = 0;
    ResetListQueueAllStations();
    // a command taken just before the link dropped is answered now
    DropCommands();
}

void CDevM104::DropCommands()
{
    // the main line of a redundant pair answers the commands itself
    const bool answer = m_T_M104->bNoRed || m_comm->GetM_S();
    while (!m_tuList.empty()) {
        if (answer)
            PuTuAckNack(m_tuList.front().get(), false);
        m_tuList.pop_front();
    }
    m_tuStep = 0;
}

// STARTDT act from a client, unless bMask0010 holds back a repeated one.
static void StartDtUnlessSent(CDevM104* d)
{
    // The STARTDT is held back only when the option bit is set and one was already sent.
    if (!(d->m_T_M104->optMask & M104_OPT_MASK0010) || !d->m_bStartDtSent)
        d->SendStartDtAct();
}

// Reset-process commands of the sendAsdu105 option, one per station.
static void SendReset105(CDevM104* d)
{
    const uint32_t mask = d->m_T_M104->optMask;
    // ASDU105_1 wins when both bits are set; qrp 1 or 2 meets the two kQrp texts.
    const uint8_t qrp = (mask & M104_OPT_ASDU105_1) ? 1 : (mask & M104_OPT_ASDU105_2) ? 2 : 0;
    if (!qrp)
        return;
    for (int s = 0; s < d->StationsOut(); ++s) {
        if (!d->Served(s))
            continue;
        _DataSend104 f = {};
        // Cause 6 goes to each station that Served accepts.
        d->PrepareVar105(&f, 0, 6, qrp, s);
        d->AddQueueSend(&f, true);
    }
}

// The clock synchronisation walk from its first station (the line's own
// common address without station records).
static void StartSync(CDevM104* d)
{
    d->m_bSyncDue = 0;
    d->m_syncIndex = 0;
    // a device without a station's address (0) is skipped
    while (d->m_syncIndex < static_cast<uint32_t>(d->StationsIn()) && d->m_NciIn[d->m_syncIndex].asduAddress == 0)
        ++d->m_syncIndex;
    // If no station has an address, the line's asduAddressIn is used once. m_syncIndex then equals
    // StationsIn, so NextSync ends the walk.
    d->m_syncCa = d->m_syncIndex < static_cast<uint32_t>(d->StationsIn())
                      ? d->m_NciIn[d->m_syncIndex].asduAddress
                      : static_cast<uint16_t>(d->m_T_M104->asduAddressIn);
    d->m_step = 121;
}

// Next station of the clock synchronisation walk, or its end.
static void NextSync(CDevM104* d)
{
    ++d->m_syncIndex;
    while (d->m_syncIndex < static_cast<uint32_t>(d->StationsIn()) && d->m_NciIn[d->m_syncIndex].asduAddress == 0)
        ++d->m_syncIndex;
    if (d->m_syncIndex < static_cast<uint32_t>(d->StationsIn())) {
        d->m_syncCa = d->m_NciIn[d->m_syncIndex].asduAddress;
        d->m_step = 121;
        return;
    }
    // The next walk is due timeSynT after the last station answered or timed out.
    d->m_syncTime = d->m_now + d->m_T_M104->timeSynT;
    d->m_step = 50;
}

// Next station of the interrogation walk, or its end.
static void NextGi(CDevM104* d)
{
    ++d->m_giIndex;
    // a device without a station's address (0) is skipped
    while (d->m_giIndex < static_cast<uint32_t>(d->StationsIn()) && d->m_NciIn[d->m_giIndex].asduAddress == 0)
        ++d->m_giIndex;
    if (d->m_giIndex < static_cast<uint32_t>(d->StationsIn())) {
        d->m_giCa = d->m_NciIn[d->m_giIndex].asduAddress;
        d->m_step = 123;
        return;
    }
    // The walk's end clears the due flag and arms the next interrogation timeOz from m_now.
    d->m_bGiDue = 0;
    d->m_giTime = d->m_now + d->m_T_M104->timeOz;
    d->m_step = 50;
}

// Steps: 0 idle, 1006 send select, 1007 wait for its confirmation, 1008 send execute, 1009 wait
// for its confirmation, 1010 wait for the termination. The head of m_tuList leaves only through
// PuTuAckNack, OtkazTu or a pop.
void CDevM104::CommandStep(int64_t now)
{
    const _T_M104* t = m_T_M104;
    if (m_tuList.empty()) {
        m_tuStep = 0;
        return;
    }
    if (m_tuStep == 0) {
        // bStarted is set when 1006 begins, so a started head found at step 0 was left in
        // mid-command.
        if (m_tuList.front()->bStarted) {
            // the command's steps were left without ending it
            OtkazTu(false);
            return;
        }
        if (t->chanState != 1) {
            m_scr->AddToScr("РК ТУ снимаю с очереди на передачу", KVO_TRACE_INFO);
            // On a reserve channel the command is dropped; it is answered negatively only by the
            // main line or one without redundancy.
            if (t->bNoRed || m_comm->GetM_S())
                PuTuAckNack(m_tuList.front().get(), false);
            m_tuList.pop_front();
            return;
        }
        // taken up at once, whatever interrogation or clock synchronisation
        // waits for its answers
        if (!DataTransferOn())
            return;
        m_tuList.front()->bStarted = 1;
        m_tuStep = 1006;
    }
    const _DataTu& tu = *m_tuList.front();
    const bool selectStep = m_tuStep == 1006;
    if (selectStep || m_tuStep == 1008) {
        _DataSend104 f = _DataSend104();
        // the select carries S/E set, the execute clear, whatever the value's bit 7
        const uint8_t command = static_cast<uint8_t>(selectStep ? tu.value | 0x80 : tu.value & 0x7F);
        if (tu.bDouble)
            PrepareVar46Pu(&f, tu.ioa, command, static_cast<uint16_t>(tu.ca));
        else
            PrepareVar45Pu(&f, tu.ioa, command, static_cast<uint16_t>(tu.ca));
        AddQueueSend(&f, true);
        m_scr->AddToScr(selectStep ? "Записана команда ТУ(выбор)" : "Записана команда ТУ(исполнение)", KVO_TRACE_INFO);
        // An execute clears only the select's answer, so a termination that arrives early is still
        // seen at 1010.
        if (selectStep) {
            m_bSelAnswer = m_bExecAnswer = m_bTermAnswer = 0;
            m_selAnswerCot = m_execAnswerCot = m_termAnswerCot = 0;
        } else {
            m_bSelAnswer = 0;
        }
        m_tuPn = 0;
        // Each sent frame restarts the timeTO_TU wait.
        m_tuStepDeadline = now + t->timeTO_TU;
        // With MASK0400 no execute confirmation is awaited.
        m_tuStep = selectStep ? 1007 : (t->optMask & M104_OPT_MASK0400) ? 1010 : 1009;
        return;
    }
    // an answer is its cause, with 0x40 when the station said P/N
    if (m_tuStep == 1007 || m_tuStep == 1009) {
        const bool sel = m_tuStep == 1007;
        uint8_t& answered = sel ? m_bSelAnswer : m_bExecAnswer;
        const uint16_t cot = sel ? m_selAnswerCot : m_execAnswerCot;
        // Cause 7 alone is a positive confirmation; anything else waits until the deadline.
        if (answered && cot == 7) {
            m_scr->AddToScr(sel ? "Принято подтверждение команды ТУ(выбор)" : "Принято подтверждение команды ТУ(исполнение)",
                            KVO_TRACE_INFO);
            answered = 0;
            m_tuStep = sel ? 1008 : 1010;
        } else if ((answered && (cot == (0x40 | 7) || IsRefusal(cot))) ||
                   (m_bTermAnswer && m_termAnswerCot == (0x40 | 10))) {
            // a negative termination ends the command at any step
            OtkazTu(true);
        } else if (m_tuStepDeadline < now) {
            OtkazTu(false);
        }
        return;
    }
    if (m_tuStep != 1010) {
        OtkazTu(false);
        return;
    }
    // 1010: the termination
    const bool positive = (t->optMask & M104_OPT_MASK1000) || (m_bTermAnswer && m_termAnswerCot == 10);
    if (positive) {
        m_scr->AddToScr("Завершение команды ТУ", KVO_TRACE_INFO);
        PuTuAckNack(&tu, true);
        m_tuList.pop_front();
        m_bTermAnswer = 0;
        m_tuStep = 0;
    } else if (m_bTermAnswer && (m_termAnswerCot == (0x40 | 10) || IsRefusal(m_termAnswerCot))) {
        m_bTermAnswer = 0;
        OtkazTu(true);
    } else if (m_tuStepDeadline < now) {
        OtkazTu(false);
    }
}

// Returns false only when the step-8 flush failed and the socket was closed. An unknown step sends
// nothing and returns true.
bool CDevM104::SendKpAnswer(uint32_t step)
{
    const KpAnswerRow* row = nullptr;
    for (const KpAnswerRow& r : kKpAnswers)
        if (r.step == step)
            row = &r;
    if (!row)
        return true;
    _DataSend104 f = _DataSend104();
    // The mirror is type 46 or 45 according to whether the command received was double.
    if (m_bTuDouble)
        PrepareVar46Kp(&f, row->cot);
    else
        PrepareVar45Kp(&f, row->cot);
    AddQueueSend(&f, true);
    m_scr->AddToScr(row->text, KVO_TRACE_INFO);
    if (row->ends)
        m_CommandPhase = 0;
    // With no host wait, the execute mirror is flushed first, then the recursive call sends step
    // 9's termination (cause 10).
    if (row->step == 8 && m_T_M104->timeTO_TU == 0) {
        // nobody waits for the host: the termination follows at once
        m_CommandPhase = 0;
        if (CheckQueueSend() == 1) {
            CloseSocketKp(true);
            return false;
        }
        return SendKpAnswer(9);
    }
    return true;
}

int CDevM104::ThreadObrKp()
{
    _T_M104* t = m_T_M104;
    CCommPrg104* cp = m_comm;
    // m_now is what NextSync and NextGi read to arm the next walk.
    const int64_t now = m_now = cp->GetNewMS64(0);
    const bool client = t->bClient != 0;
    _DataSend104 f;

    // 1. expiry, once a second
    if (m_toCheckTime < now) {
        m_toCheckTime = now + 1000;
        CheckQueueTO();
    }
    // 2., 18. client start
    if (m_step == 150) {
        m_step = 151;
        m_bDataTransfer = 0;
        m_bStartDtSent = 0;
        // On the reserve side of a redundant pair the channel state stays reserve. With MASK0002
        // the link is still started; otherwise STOPDT is sent unless MASK0001 is set.
        if (!t->bNoRed && !cp->GetM_S()) {
            if (t->optMask & M104_OPT_MASK0002) {
                StartDtUnlessSent(this);
                SendReset105(this);
            } else if (!(t->optMask & M104_OPT_MASK0001)) {
                SendStopDtAct();
            }
            cp->WrArchTS(static_cast<int>(t->chanStateTag), false, true);
        } else {
            ResetListQueueSend();
            t->chanState = 1;
            cp->WrArchTS(static_cast<int>(t->chanStateTag), true, true);
            StartDtUnlessSent(this);
            SendReset105(this);
        }
        if (CheckQueueSend() == 1) {
            CloseSocketKp(true);
            return 0;
        }
    }
    // 3. becoming reserve
    if (t->chanState == 2) {
        if (!(t->optMask & M104_OPT_MASK0002)) {
            if (client) {
                SendStopDtAct();
                m_bDataTransfer = 0;
                m_step = 151;
            }
        } else if (!m_bDataTransfer) {
            if (client)
                StartDtUnlessSent(this);
            m_step = 151;
            SendReset105(this);
        } else {
            m_step = 50;
        }
        t->chanState = 0;
        cp->WrArchTS(static_cast<int>(t->chanStateTag), false, true);
        ResetListQueueAllStations();
        m_scr->AddToScr("Изменение статуса канала на резервный", KVO_TRACE_ERROR);
    }
    // 4. becoming main
    if (t->chanState == 3) {
        ResetListQueueSend();
        ResetListQueueAllStations();
        if (client) {
            StartDtUnlessSent(this);
            m_bDataTransfer = 0;
        }
        m_step = 151;
        SendReset105(this);
        t->chanState = 1;
        cp->WrArchTS(static_cast<int>(t->chanStateTag), true, true);
        m_scr->AddToScr("Изменение статуса канала на основной", KVO_TRACE_ERROR);
    }
    // 5. received frames, the transmit list, acknowledgement, command expiry
    CheckQueueRecv();
    // Received frames are processed even when the link is down; everything after this needs a live
    // link.
    if (!m_bLinkUp)
        return 0;
    if (CheckQueueSend() == 1) {
        CloseSocketKp(true);
        return 0;
    }
    CheckK_W();
    CheckQueueTu();
    // 6. controlled-station command time-outs
    if (m_CommandPhase == 1 && m_tuDeadline < now) {
        m_CommandPhase = 0;
        m_kpAnswer = 10;
        m_scr->AddToScr("ТУ снято с выполнения по тайм-ауту:60. Фаза:выбор", KVO_TRACE_INFO);
    } else if (m_CommandPhase == 2 && t->timeTO_TU != 0 && m_tuDeadline < now) {
        m_CommandPhase = 0;
        m_kpAnswer = 10;
        m_scr->AddToScrF(KVO_TRACE_INFO, "ТУ снято с выполнения по тайм-ауту:%d. Фаза:исполнение",
                         static_cast<int>(t->timeTO_TU / 1000));
    }
    // 7. test frame unanswered
    if (m_bTestFrPending && m_testFrDeadline < now) {
        m_scr->AddToScr("Нет ответа при тестировании канала. Соединение закрываю", KVO_TRACE_ERROR);
        CloseSocketKp(true);
        return 0;
    }
    // 8. t1
    if (m_t1Deadline != 0 && m_t1Deadline < now) {
        m_scr->AddToScrF(KVO_TRACE_ERROR, "Нет подтверждения приема ASDU в течении T1:%d. Соединение закрываю",
                         static_cast<int>(t->t1 / 1000));
        CloseSocketKp(true);
        return 0;
    }
    // 9. regular transmission
    const int nOut = StationsOut();
    // Nothing is sent from the queues while a general interrogation answer is pending or in step
    // 1.
    if (DataTransferOn() && m_step != 1 && !m_bGiAnswer[0]) {
        // A timeQSend of 0 drains the spontaneous queue on every pass.
        if (t->timeQSend == 0 || m_spontTime < now) {
            for (int s = 0; s < nOut; ++s)
                while (ObrQueueComm(0, 3, s)) {
                }
            m_spontTime = now + t->timeQSend;
        }
        for (int s = 0; s < nOut; ++s)
            while (ObrQueueComm(1, 2, s)) {
            }
        if (t->timeKvCikl != 0 && m_cyclicTime < now) {
            if (cp->m_bTrDiag)
                m_scr->AddToScr("Циклическая передача", KVO_TRACE_INFO);
            for (int s = 0; s < nOut; ++s) {
                AddQueueZ3(s);
                while (ObrQueueComm(1, 1, s)) {
                }
            }
            m_cyclicTime = now + t->timeKvCikl;
        }
        // The cyclic set is prepared once a second, and only on the main channel.
        if (t->chanState == 1 && t->bKvCikl && m_kvCiklTime < now) {
            for (int s = 0; s < nOut; ++s)
                PrepareDataCikl(s);
            m_kvCiklTime = now + 1000;
        }
    }
    // 10. due flags
    if (m_giTime < now && t->timeOz > 0)
        m_bGiDue = 1;
    if (cp->m_bGiRequest) {
        m_bGiDue = 1;
        cp->m_bGiRequest = 0;
    }
    if (m_syncTime < now && t->timeSynT != 0)
        m_bSyncDue = 1;
    // 11. interrogation answers of the controlled station
    if (DataTransferOn()) {
        for (int g = 0; g < 3; ++g) {
            if (!m_bGiAnswer[g])
                continue;
            m_bGiAnswer[g] = 0;
            const GiAnswerRow& row = kGiAnswers[g];
            for (int s = 0; s < nOut; ++s) {
                T_M104_NCI_OUT& st = m_NciOut[s];
                if (!st.bGiPending[g])
                    continue;
                st.bGiPending[g] = 0;
                f = _DataSend104();
                PrepareVar100(&f, 0, row.qoi, 7, st.asduAddress);
                AddQueueSend(&f, true);
                while ((this->*row.send)(row.mode, row.qoi, s)) {
                }
                f = _DataSend104();
                PrepareVar100(&f, 0, row.qoi, 10, st.asduAddress);
                AddQueueSend(&f, true);
            }
        }
    }

    // 13. the controlled station's answer to its command, whatever m_step is
    if (m_kpAnswer) {
        const uint32_t answer = m_kpAnswer;
        m_kpAnswer = 0;
        if (!SendKpAnswer(answer))
            return 0;
    }

    // 22. the command at the head of the list, beside whatever m_step waits for
    CommandStep(now);

    // 12. step dispatch
    switch (m_step) {
    case 1:
        // 14. clock-synchronisation answers
        if (m_bDataTransfer) {
            for (int s = 0; s < nOut; ++s) {
                T_M104_NCI_OUT& st = m_NciOut[s];
                if (!st.bSyncAnswer)
                    continue;
                // 2: the clock was not set (P/N)
                const uint16_t cot = st.bSyncAnswer == 2 ? 0x47 : 7;
                st.bSyncAnswer = 0;
                while (ObrQueueComm(1, 3, s)) {
                }
                f = _DataSend104();
                PrepareVar103(&f, 0, cot, st.asduAddress);
                AddQueueSend(&f, true);
            }
        }
        m_step = 50;
        break;
    case 7: case 8: case 9: case 10: case 11: case 12:
        // Clearing m_kpAnswer keeps step 13 from sending the same answer again next pass.
        m_kpAnswer = 0;
        if (!SendKpAnswer(m_step))
            return 0;
        m_step = 50;
        break;
    case 50:
        // 15. idle: a waiting command goes first (CommandStep takes it up)
        if (m_tuList.empty()) {
            // When both are due, synchronisation goes before interrogation.
            if (m_bSyncDue) {
                m_syncTime = now + t->timeSynT;
                StartSync(this);
            } else if (m_bGiDue) {
                m_bGiDue = 0;
                m_giTime = now + t->timeOz;
                m_giIndex = 0;
                while (m_giIndex < static_cast<uint32_t>(StationsIn()) && m_NciIn[m_giIndex].asduAddress == 0)
                    ++m_giIndex;
                m_giCa = m_giIndex < static_cast<uint32_t>(StationsIn()) ? m_NciIn[m_giIndex].asduAddress
                                                                          : static_cast<uint16_t>(t->asduAddressIn);
                m_step = 123;
            }
        }
        break;
    case 100:
        // 16. server: end of initialisation of each station once data transfer runs
        if (m_bDataTransfer) {
            for (int s = 0; s < nOut; ++s) {
                if (!Served(s))
                    continue;
                f = _DataSend104();
                PrepareVar70(&f, 0, 4, s);
                AddQueueSend(&f, true);
            }
            m_step = 50;
        }
        break;
    case 151:
        // 17. client: first task once data transfer runs
        if (m_bDataTransfer) {
            if (t->timeSynT != 0)
                StartSync(this);
            else
                m_step = 50;
            // m_giTime 0 makes step 10 set the interrogation due on the next pass when timeOz is
            // above 0.
            if (t->timeOz != 0)
                m_giTime = 0;
        }
        break;
    case 121:
        // 20. clock synchronisation, each station under its own common address
        if (cp->m_bTrDiag)
            m_scr->AddToScrF(KVO_TRACE_INFO, "Запрос синхронизации времени. КП:%d", m_syncCa);
        f = _DataSend104();
        PrepareVar103(&f, 0, 6, m_syncCa);
        AddQueueSend(&f, true);
        m_syncCot = 0;
        // Each station gets a fixed 20 s answer wait.
        m_stepDeadline = now + 20000;
        m_bSyncDue = 0;
        m_syncTime = now + t->timeSynT;
        m_step = 122;
        break;
    case 122:
        // A refusal ends the wait for that station just as a confirmation does.
        if (m_syncCot == 7 || IsRefusal(m_syncCot)) {
            NextSync(this);
        } else if (m_stepDeadline < now) {
            if (cp->m_bTrDiag)
                m_scr->AddToScrF(KVO_TRACE_INFO,
                                 "Ф. Запрос синхронизации времени КП:%d. Сняли с обработки по ожиданию завершения",
                                 m_syncCa);
            NextSync(this);
        }
        break;
    case 123: case 124: case 125:
        // 21. station interrogation
        if (t->timeOz < 0) {
            m_step = 50;
        } else if (m_step == 123) {
            if (cp->m_bTrDiag)
                m_scr->AddToScrF(KVO_TRACE_INFO, "Запрос общий опрос. КП:%d", m_giCa);
            f = _DataSend104();
            PrepareVar100(&f, 0, 20, 6, m_giCa);
            AddQueueSend(&f, true);
            m_stepDeadline = now + 20000;
            m_giCot = m_giActCon = m_giActTerm = 0;
            m_step = 124;
        } else if (m_step == 124) {
            // An ActCon moves to 125, where the ActTerm (10) or the same 20 s deadline ends the
            // station.
            if (m_giActCon == 7) {
                m_giCot = m_giActCon = 0;
                m_giTime = now + t->timeOz;
                m_bGiDue = 0;
                m_step = 125;
            } else if (IsRefusal(m_giCot) || m_giCot == (0x40 | 7)) {
                m_giCot = m_giActCon = m_giActTerm = 0;
                NextGi(this);
            } else if (m_stepDeadline < now) {
                if (cp->m_bTrDiag)
                    m_scr->AddToScrF(KVO_TRACE_INFO,
                                     "Ф. Запрос общий опрос КП:%d. Сняли с обработки по ожиданию подтверждения",
                                     m_giCa);
                NextGi(this);
            }
        } else if (m_giActTerm == 10) {
            NextGi(this);
        } else if (m_stepDeadline < now) {
            if (cp->m_bTrDiag)
                m_scr->AddToScrF(KVO_TRACE_INFO,
                                 "Ф. Запрос общий опрос КП:%d. Сняли с обработки по ожиданию завершения", m_giCa);
            NextGi(this);
        }
        break;
    default:
        // An unknown step is traced and sent back to idle.
        m_scr->AddToScrF(KVO_TRACE_INFO, "ThreadObrKp default:%d", static_cast<int>(m_step));
        m_step = 50;
        break;
    }
    // what this step queued leaves in the same pass, not after an idle wait
    if (m_bLinkUp && !m_ListQueueSend.empty() && CheckQueueSend() == 1)
        CloseSocketKp(true);
    return 0;
}
