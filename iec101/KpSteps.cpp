// Controlled station's transmit cycle: the table of phases, the unbalanced
// step (one answer to each class request) and the balanced step (own primary
// frames, each confirmed or repeated, the reset of the remote link, the link
// test and the station's own requests), with the link and channel transitions.
#include <stdio.h>

#include "CommPrg101.h"
#include "DevKp.h"
#include "DevM101.h"
#include "DevScr.h"

int CDevM101::ThreadKpMek101() { return m_kp->ThreadKpMek101(); }
int CDevM101::ThreadKpMek101B() { return m_kp->ThreadKpMek101B(); }

namespace {

// What a phase sends.
enum PhaseFrame : uint8_t {
    PF_NONE,            // phase 0: nothing
    PF_SYNC_CONFIRM,    // Comm with cause 3 while it holds items, then type 103 cause 7
    PF_GI_CONFIRM,      // type 100 with the group's QOI, cause 7
    PF_GI_DATA,         // the group's queue with its cause, then the termination (cause 10)
    PF_END_INIT,        // type 70, cause 4
    PF_RESET_CONFIRM,   // type 105 QRP 1, cause 7
    PF_MIRROR,          // mirror of the command in progress
    PF_CYCLIC,          // Z0 with cause 1 while it holds items
    PF_IDLE,
    PF_LINK_TEST,       // balanced: primary FC 9
    PF_OWN_WAIT,        // balanced: the reply to an own request awaited
    PF_LINK_RESET,      // after a reset of the link
};

// An interrogation group: its qualifier (also the cause of its data), its
// queue selector and its two phases.
struct GiGroup {
    uint8_t qoi;
    uint8_t selector;
    uint8_t confirm;
    uint8_t data;
};
const GiGroup kGroups[3] = {
    {20, 2, KP_GI_CONFIRM, KP_GI_DATA},
    {21, 3, KP_GI1_CONFIRM, KP_GI1_DATA},
    {22, 4, KP_GI2_CONFIRM, KP_GI2_DATA},
};

const uint8_t kNegative = 0x40;   // P/N of a cause octet

}  // namespace

struct CDevKp::PhaseRow {
    uint8_t phase;
    uint8_t frame;          // PhaseFrame
    uint8_t then;           // the phase once the frame is written
    uint8_t arg;            // mirror: the cause octet; interrogation: the group
    uint8_t balancedOnly;
    uint8_t endsCommand;    // mirror: the command is over
    const char* written;    // mirror: the note after its write (with the object address)
};

const CDevKp::PhaseRow* CDevKp::FindPhase(uint8_t phase, bool balanced)
{
    static const PhaseRow kPhases[] = {
        {KP_WRITE_FAILED, PF_NONE, KP_IDLE, 0, 0, 0, nullptr},
        {KP_SYNC_CONFIRM, PF_SYNC_CONFIRM, KP_IDLE, 0, 0, 0, nullptr},
        {KP_GI_CONFIRM, PF_GI_CONFIRM, KP_GI_DATA, 0, 0, 0, nullptr},
        {KP_GI_DATA, PF_GI_DATA, 0, 0, 0, 0, nullptr},
        {KP_USER_RESET_END, PF_END_INIT, KP_IDLE, 0, 0, 0, nullptr},
        {KP_RESET_CONFIRM, PF_RESET_CONFIRM, KP_RESET_END, 0, 0, 0, nullptr},
        {KP_RESET_END, PF_END_INIT, KP_IDLE, 0, 0, 0, nullptr},
        {KP_TU_SELECTED, PF_MIRROR, KP_IDLE, 7, 0, 0, "Записано отражение команды <ТУ выбор>. Адр:%d"},
        {KP_TU_EXECUTED, PF_MIRROR, KP_IDLE, 7, 0, 0, "Записано отражение команды <ТУ исполнение>. Адр:%d"},
        {KP_TU_DONE, PF_MIRROR, KP_IDLE, 10, 0, 1, "Записано подтверждение команды ТУ. Адр:%d"},
        {KP_TU_NEGATIVE, PF_MIRROR, KP_IDLE, 10 | kNegative, 0, 1, "Записано отказ выполнения команды ТУ. Адр:%d"},
        {KP_TU_DEACTIVATED, PF_MIRROR, KP_IDLE, 9, 0, 1, "Записано деактивация выполнения команды ТУ. Адр:%d"},
        {KP_GI1_CONFIRM, PF_GI_CONFIRM, KP_GI1_DATA, 1, 0, 0, nullptr},
        {KP_GI1_DATA, PF_GI_DATA, 0, 1, 0, 0, nullptr},
        {KP_TU_REFUSED, PF_MIRROR, KP_IDLE, 7 | kNegative, 0, 1, "Записано отказ выполнения команды ТУ. Адр:%d"},
        {KP_GI2_CONFIRM, PF_GI_CONFIRM, KP_GI2_DATA, 2, 0, 0, nullptr},
        {KP_GI2_DATA, PF_GI_DATA, 0, 2, 0, 0, nullptr},
        {KP_CYCLIC, PF_CYCLIC, KP_IDLE, 0, 0, 0, nullptr},
        {KP_IDLE, PF_IDLE, KP_IDLE, 0, 0, 0, nullptr},
        {KP_LINK_TEST, PF_LINK_TEST, KP_IDLE, 0, 1, 0, nullptr},
        {KP_SYNC_WAIT, PF_OWN_WAIT, KP_IDLE, 0, 1, 0, nullptr},
        {KP_GI_WAIT, PF_OWN_WAIT, KP_IDLE, 0, 1, 0, nullptr},
        {KP_LINK_RESET, PF_LINK_RESET, KP_LINK_END_INIT, 0, 0, 0, nullptr},
        {KP_LINK_END_INIT, PF_END_INIT, KP_IDLE, 0, 0, 0, nullptr},
    };
    for (const PhaseRow& r : kPhases)
        if (r.phase == phase)
            return r.balancedOnly && !balanced ? nullptr : &r;
    return nullptr;
}

// ---- link, channel, server -----------------------------------------------------------

void CDevKp::LinkUp()
{
    _T_M101* b = m_tM101;
    CCommPrg101* cp = m_commPrg;
    cp->WrArchTS(static_cast<int>(b->kpStateTag[0]), true, true);
    b->bAlive = 1;
    b->chanState = (b->bNoRed || cp->GetM_S()) ? M101_CHAN_MAIN : M101_CHAN_RESERVE;
    cp->WrArchTS(static_cast<int>(b->chanStateTag), b->chanState == M101_CHAN_MAIN, true);
    m_scr->AddToScrF(KVO_TRACE_ERROR, b->chanState == M101_CHAN_MAIN ? "Восстановление КП:%d. Состояние основной"
                                                                     : "Восстановление КП:%d. Состояние резервный",
                     static_cast<int>(b->asduAddressIn));
    m_bGiDue = b->timeOz >= 0;
}

void CDevKp::LinkLost()
{
    _T_M101* b = m_tM101;
    m_commPrg->WrArchTS(static_cast<int>(b->kpStateTag[0]), false, true);
    b->bAlive = 0;
    m_scr->AddToScrF(KVO_TRACE_ERROR, "Пропадание КП:%d", static_cast<int>(b->asduAddressIn));
}

void CDevKp::ChannelTransitions()
{
    _T_M101* b = m_tM101;
    if (b->chanState == M101_CHAN_TO_RESERVE) {
        b->chanState = M101_CHAN_RESERVE;
        m_commPrg->WrArchTS(static_cast<int>(b->chanStateTag), false, true);
        m_scr->AddToScrF(KVO_TRACE_INFO, "Изменение статуса канала на резервный. КП:%d",
                         static_cast<int>(b->asduAddressIn));
    } else if (b->chanState == M101_CHAN_TO_MAIN) {
        b->chanState = M101_CHAN_MAIN;
        m_commPrg->WrArchTS(static_cast<int>(b->chanStateTag), true, true);
        m_scr->AddToScrF(KVO_TRACE_INFO, "Изменение статуса канала на основной. КП:%d",
                         static_cast<int>(b->asduAddressIn));
        m_bGiDue = b->timeOz >= 0;
    }
}

bool CDevKp::ServerState()
{
    // a reserve server sends nothing and supervises nothing
    if (!m_commPrg->m_bServerMain) {
        if (m_bServerMainOld) {
            m_scr->AddToScr("Изменение статуса сервера на резервный", KVO_TRACE_INFO);
            IniVarObrKp();
            m_bServerMainOld = 0;
        }
        return false;
    }
    if (!m_bServerMainOld) {
        m_scr->AddToScr("Изменение статуса сервера на основной", KVO_TRACE_INFO);
        IniVarObrKp();
        m_bServerMainOld = 1;
    }
    return true;
}

void CDevKp::CommandTimeout(int64_t now)
{
    if ((m_CommandPhase != 1 && m_CommandPhase != 2) || m_tuDeadline >= now)
        return;
    const bool select = m_CommandPhase == 1;
    m_CommandPhase = 0;
    m_KpPhase = Listen() ? KP_IDLE : KP_TU_NEGATIVE;
    const int to = static_cast<int>(m_tM101->timeTO_TU);
    if (Balanced())
        m_scr->AddToScrF(KVO_TRACE_INFO, select ? "ТУ снято с выполнения по тайм-ауту:%d. Фаза:выбор"
                                                : "ТУ снято с выполнения по тайм-ауту:%d. Фаза:исполнение",
                         to);
    else
        m_scr->AddToScrF(KVO_TRACE_INFO, select ? "ТУ снято с выполнения по тайм-ауту:%d. Фаза:выбор. Адр:%d"
                                                : "ТУ снято с выполнения по тайм-ауту:%d. Фаза:исполнение. Адр:%d",
                         to, static_cast<int>(m_tuIoa));
}

void CDevKp::Timers(int64_t now, bool syncNeedsMask)
{
    const _T_M101* b = m_tM101;
    if (m_cyclicTime < now && b->timeKvCikl != 0)
        m_bCyclicDue = 1;
    if (m_giTime < now && b->timeOz > 0)
        m_bGiDue = 1;
    if (m_syncTime < now && b->timeSynT != 0 && (!syncNeedsMask || (b->optMask & M101_OPT_MASK2)))
        m_bSyncDue = 1;
}

void CDevKp::TakePendingInterrogation()
{
    for (int g = 0; g < 3; ++g) {
        if (!m_bGiPending[g])
            continue;
        if (Listen()) {
            m_KpPhase = KP_IDLE;
        } else {
            m_savedPhase[g] = m_KpPhase;
            m_KpPhase = kGroups[g].confirm;
        }
        return;
    }
    static const uint8_t kConfirm[2] = {KP_SYNC_CONFIRM, KP_RESET_CONFIRM};
    for (int k = 0; k < 2; ++k) {
        if (!m_bSysPending[k])
            continue;
        m_bSysPending[k] = 0;
        if (Listen()) {
            m_KpPhase = KP_IDLE;
        } else {
            m_sysSavedPhase[k] = m_KpPhase;
            m_KpPhase = kConfirm[k];
        }
        return;
    }
}

// ---- sending -----------------------------------------------------------------------------

bool CDevKp::SendLast(uint8_t then, TraceHandOver trace, const char* written)
{
    m_lastFrame.nextPhase = then;
    m_lastFrame.deadline = m_commPrg->GetNewMS64(m_answerTimeout);
    if (Balanced()) {
        m_bAck = 0;
        m_lastFrame.repeatCount = 0;
        m_lastFramePhase = m_KpPhase;
    }
    if (!Transmit(m_lastFrame, false, trace, written))
        return false;
    m_KpPhase = then;
    return true;
}

bool CDevKp::QueueFrame(uint8_t selector, uint8_t cause)
{
    const uint8_t phase = m_KpPhase;
    if (!ObrQueueComm(selector, cause))
        return false;
    if (Balanced()) {
        m_bAck = 0;
        m_lastFramePhase = phase;
    }
    return true;
}

void CDevKp::OwnSyncRequest(int64_t now)
{
    if (m_commPrg->m_bTrDiag)
        m_scr->AddToScr("Запрос синхронизации времени", KVO_TRACE_INFO);
    m_bSyncDue = 0;
    m_syncTime = now + m_tM101->timeSynT;
    m_bSyncReply = 0;
    m_bAck = 0;
    PrepareVar103(0, 6);
    m_lastFrame.repeatCount = 0;
    if (Balanced()) {
        // only what answers this request may end its wait
        m_bFc14 = m_bFc15 = 0;
        ResetCause();
    }
    SendLast(Balanced() ? static_cast<uint8_t>(KP_SYNC_WAIT) : m_KpPhase);
}

void CDevKp::OwnGiRequest(int64_t now)
{
    if (m_commPrg->m_bTrDiag)
        m_scr->AddToScr("Запрос общий опрос", KVO_TRACE_INFO);
    m_bGiDue = 0;
    if (m_tM101->timeOz > 0)
        m_giTime = now + m_tM101->timeOz;
    PrepareVar100(0, 6, 20);
    if (Balanced()) {
        m_bGiReply = 0;
        m_bFc14 = m_bFc15 = 0;
        ResetCause();
    }
    SendLast(Balanced() ? KP_GI_WAIT : KP_IDLE);
}

// ---- the phases ----------------------------------------------------------------------------

void CDevKp::ActPhase(int64_t now, uint8_t reqFc)
{
    const bool bal = Balanced();
    const PhaseRow* row = FindPhase(m_KpPhase, bal);
    if (!row) {
        m_scr->AddToScrF(KVO_TRACE_INFO, bal ? "ThreadKpMek101B. Неизвестная фаза:%d" : "ThreadKpMek101. Неизвестная фаза:%d",
                         m_KpPhase);
        m_KpPhase = KP_IDLE;
        return;
    }
    if (Listen()) {
        // commands are not executed in ListenMode: a mirror's command is over
        if (row->frame == PF_MIRROR)
            m_CommandPhase = 0;
        m_KpPhase = KP_IDLE;
        return;
    }
    switch (row->frame) {
    case PF_NONE:
        if (!bal)
            m_KpPhase = KP_IDLE;
        break;
    case PF_SYNC_CONFIRM: {
        // the events queued before the synchronisation go out first
        if (QueueFrame(1, 3))
            break;
        // then the phase it interrupted, unless that was its own
        uint8_t then = m_sysSavedPhase[0];
        m_sysSavedPhase[0] = KP_IDLE;
        if (then == KP_WRITE_FAILED)
            then = KP_IDLE;
        PrepareVar103(0, static_cast<uint8_t>(7 | (m_bSyncNegative ? kNegative : 0)));
        SendLast(then);
        break;
    }
    case PF_GI_CONFIRM: {
        const GiGroup& g = kGroups[row->arg];
        PrepareVar100(0, 7, g.qoi);
        // sent, or kept for the repetition (unbalanced) or repeated by the
        // confirmation wait (balanced)
        SendLast(row->then);
        m_bGiPending[row->arg] = 0;
        break;
    }
    case PF_GI_DATA: {
        const GiGroup& g = kGroups[row->arg];
        if (QueueFrame(g.selector, g.qoi))
            break;
        // the interrupted phase resumes, unless it was this interrogation's own
        uint8_t then = m_savedPhase[row->arg];
        if (then == KP_WRITE_FAILED || then == g.confirm || then == g.data)
            then = KP_IDLE;
        PrepareVar100(0, 10, g.qoi);
        SendLast(then);
        break;
    }
    case PF_END_INIT: {
        // after a reset process, the phase it interrupted
        uint8_t then = row->then;
        if (row->phase == KP_RESET_END) {
            then = m_sysSavedPhase[1];
            m_sysSavedPhase[1] = KP_IDLE;
            if (then == KP_WRITE_FAILED || then == KP_RESET_CONFIRM || then == KP_RESET_END)
                then = KP_IDLE;
        }
        PrepareVar70(0, 4);
        SendLast(then);
        break;
    }
    case PF_RESET_CONFIRM:
        PrepareVar105(0, 7, 1);
        SendLast(row->then);
        break;
    case PF_MIRROR: {
        // the host answered (or the time ran out) before the execute's
        // confirmation went out: the confirmation goes first, the termination
        // after it, so the control station is not left without it
        uint8_t then = row->then;
        if (m_bExecConfirmDue && (row->phase == KP_TU_DONE || row->phase == KP_TU_NEGATIVE)) {
            then = row->phase;
            row = FindPhase(KP_TU_EXECUTED, bal);
        }
        if (row->phase == KP_TU_EXECUTED)
            m_bExecConfirmDue = 0;
        if (m_bTuDouble)
            PrepareVar46(row->arg);
        else
            PrepareVar45(row->arg);
        if (row->endsCommand)
            m_CommandPhase = 0;
        char note[160];
        snprintf(note, sizeof note, row->written, static_cast<int>(m_tuIoa));
        // a command mirror is traced whatever the transmit switch says
        SendLast(then, TRACE_ALWAYS, note);
        break;
    }
    case PF_CYCLIC:
        if (QueueFrame(2, 1))
            break;
        m_KpPhase = KP_IDLE;
        if (!bal) {
            PrepareFix9(0, &m_lastFrame);
            SendLast(KP_IDLE);
        }
        break;
    case PF_IDLE:
        Idle(now);
        break;
    case PF_LINK_TEST:
        // answered by the status of link (FC 11), which confirms nothing
        PrepareFix9(0x40, &m_lastFrame);
        m_lastFrame.nextPhase = KP_IDLE;
        m_lastFrame.deadline = m_commPrg->GetNewMS64(m_answerTimeout);
        if (Transmit(m_lastFrame))
            m_KpPhase = KP_IDLE;
        break;
    case PF_OWN_WAIT:
        OwnRequestWait(now);
        break;
    case PF_LINK_RESET:
        if (bal) {
            if (m_tM101->bAlive == 0)
                LinkUp();
            m_KpPhase = KP_LINK_END_INIT;
        } else {
            // the request captured before it was cleared: FC 8 is confirmed
            if (reqFc == 8)
                PrepareFix0(0, &m_lastFrame);
            else
                PrepareFix9(0, &m_lastFrame);
            SendLast(row->then);
        }
        break;
    default:
        break;
    }
}

void CDevKp::Idle(int64_t now)
{
    const _T_M101* b = m_tM101;
    const bool bal = Balanced();
    // with the link supervised the station lives on what it receives only
    if (bal && b->bAlive == 0 && b->timeTO_0 == 0)
        LinkUp();
    if (QueueFrame(0, 3) || QueueFrame(1, 2))
        return;
    if (b->bKvCikl && m_kvCiklTime < now) {
        m_kvCiklTime = now + 1000;
        PrepareDataKvCikl();
        if (!bal) {
            PrepareFix9(0, &m_lastFrame);
            SendLast(KP_IDLE);
        }
        return;
    }
    if (m_bSyncDue) {
        OwnSyncRequest(now);
        return;
    }
    if (m_bGiDue) {
        OwnGiRequest(now);
        return;
    }
    if (m_bCyclicDue) {
        if (m_commPrg->m_bTrDiag)
            m_scr->AddToScr("Подготовлен набор для циклической передачи", KVO_TRACE_INFO);
        AddQueueZ0();
        m_KpPhase = KP_CYCLIC;
        m_bCyclicDue = 0;
        m_cyclicTime = now + b->timeKvCikl;
        if (!bal) {
            PrepareFix9(0, &m_lastFrame);
            SendLast(KP_CYCLIC);
        }
        return;
    }
    if (!bal) {
        PrepareFix9(0, &m_lastFrame);
        SendLast(KP_IDLE);
    }
}

// ---- the balanced station's own requests ------------------------------------------------------

void CDevKp::EndOwnRequest(uint8_t phase, int64_t now)
{
    const _T_M101* b = m_tM101;
    if (phase == KP_SYNC_WAIT) {
        m_syncTime = now + b->timeSynT;
        m_bSyncDue = 0;
    } else {
        if (b->timeOz > 0)
            m_giTime = now + b->timeOz;
        m_bGiDue = 0;
    }
    m_KpPhase = KP_IDLE;
}

bool CDevKp::OwnRequestRefused(int64_t now)
{
    if (m_KpPhase != KP_SYNC_WAIT && m_KpPhase != KP_GI_WAIT)
        return false;
    const bool linkRefused = m_bFc14 || m_bFc15;
    if (!linkRefused && !(m_rxCot >= 44 && m_rxCot <= 47))
        return false;
    EndOwnRequest(m_KpPhase, now);
    m_bFc14 = m_bFc15 = 0;
    // FC 14 or 15 is the peer's answer to the request: it is not repeated
    if (linkRefused)
        m_bAck = 1;
    return true;
}

void CDevKp::OwnRequestWait(int64_t now)
{
    const uint8_t phase = m_KpPhase;
    const bool diag = m_commPrg->m_bTrDiag != 0;
    bool over = m_lastFrame.deadline < now;
    if (phase == KP_SYNC_WAIT && m_bSyncReply && m_rxCot == 7) {
        if (diag)
            m_scr->AddToScr("Принято подтверждение синхронизации времени", KVO_TRACE_INFO);
        over = true;
    } else if (phase == KP_GI_WAIT && m_bGiReply && m_rxCot == 10) {
        if (diag)
            m_scr->AddToScr("Принято завершение общего опроса", KVO_TRACE_INFO);
        over = true;
    }
    if (over)
        EndOwnRequest(phase, now);
    if (phase == KP_SYNC_WAIT)
        m_bSyncReply = 0;
    else
        m_bGiReply = 0;
    // data goes on while the reply is awaited, each frame confirmed in turn
    if (QueueFrame(0, 3) || QueueFrame(1, 2))
        return;
    if (m_tM101->bKvCikl && m_kvCiklTime < now) {
        m_kvCiklTime = now + 1000;
        PrepareDataKvCikl();
    }
}

// ---- balanced confirmation ------------------------------------------------------------------

void CDevKp::LoseBalancedLink()
{
    // values that went out unconfirmed go again after the reset
    HoldValues();
    m_bAck = 0;
    m_KpPhase = KP_IDLE;
    m_lastFrame.repeatCount = 0;
    m_lastFrame.bWaitAnswer = 0;
    m_bLinkReset = 1;
    m_bLinkCheck = 0;
    // the reset that follows starts clean: the next master gets nothing of
    // this one's exchange
    DropExchange();
    if (m_tM101->bAlive == 1)
        LinkLost();
}

bool CDevKp::LinkCheck(int64_t now)
{
    if (!m_bLinkCheck)
        return true;
    if (Listen()) {
        m_bLinkCheck = 0;
        m_lastFrame.bWaitAnswer = 0;
        m_bAck = 1;
        return true;
    }
    if (m_tM101->bAlive == 1) {
        // The peer answered: the station lives, and resets the remote link
        // before any user data, since what the peer took of ours before the
        // connection went is unknown (its FCB would take our next frame for
        // a repetition).
        m_bLinkCheck = 0;
        m_lastFrame.bWaitAnswer = 0;
        m_bLinkReset = 1;
        return true;
    }
    if (!m_lastFrame.bWaitAnswer) {
        // the link test replaces the reset that the new connection set
        if (m_KpPhase == KP_LINK_RESET)
            m_KpPhase = KP_IDLE;
        m_lastFrame.bWaitAnswer = 1;
        m_lastFrame.repeatCount = 0;
        PrepareFix9(0x40, &m_lastFrame);
        m_lastFrame.nextPhase = KP_IDLE;
        m_lastFrame.deadline = m_commPrg->GetNewMS64(m_answerTimeout);
        m_linkTestTime = now + m_tM101->timeTO_0 / 2;
        Transmit(m_lastFrame);
        return false;
    }
    if (now <= m_lastFrame.deadline)
        return false;
    // no answer: the link is reset (it is not alive: the loss was told
    // when the connection went, or never had to be)
    m_bLinkCheck = 0;
    m_lastFrame.bWaitAnswer = 0;
    m_KpPhase = KP_IDLE;
    m_bLinkReset = 1;
    DropExchange();
    return false;
}

bool CDevKp::Confirmed(int64_t now)
{
    if (m_bAck) {
        // the values of m_lastFrame have arrived
        m_framed = FramedValues();
        return true;
    }
    if (now <= m_lastFrame.deadline)
        return false;
    // the counter is one octet: 255 repetitions are the most it can count
    if (m_lastFrame.repeatCount >= m_tM101->repeat || m_lastFrame.repeatCount == 0xFF) {
        LoseBalancedLink();
        return false;
    }
    if (m_commPrg->m_bTrDiag)
        m_scr->AddToScr("Повторная передача посылки в канал, нет квитанции", KVO_TRACE_INFO);
    if (m_lastFrame.nextPhase == KP_WRITE_FAILED)
        m_lastFrame.nextPhase = KP_IDLE;
    m_lastFrame.deadline = m_commPrg->GetNewMS64(m_answerTimeout);
    ++m_lastFrame.repeatCount;
    // the same bytes, the same FCB
    if (Transmit(m_lastFrame) && m_KpPhase == m_lastFramePhase)
        m_KpPhase = m_lastFrame.nextPhase;
    return false;
}

void CDevKp::HoldValues()
{
    if (m_framed.count == 0)
        return;
    if (!m_bAck) {
        if (m_heldValues.count) {
            // one frame is kept at a time and goes before any newer one, so
            // this cannot be; were it so, its values are counted, not lost
            // unseen
            m_commPrg->m_expired[m_heldValues.queue].pending += m_heldValues.count;
        }
        m_held = m_lastFrame;
        m_heldValues = m_framed;
        if (m_commPrg->m_bTrDiag)
            m_scr->AddToScr("Нет квитанции. Посылка будет передана после сброса канала", KVO_TRACE_INFO);
    }
    m_framed = FramedValues();
}

bool CDevKp::SendHeld(int64_t now)
{
    // after the reset of the link its end of initialisation goes first
    if (m_heldValues.count == 0 || m_KpPhase == KP_LINK_RESET || m_KpPhase == KP_LINK_END_INIT)
        return false;
    m_lastFrame = m_held;
    m_framed = m_heldValues;
    m_heldValues = FramedValues();
    // the FCB of its turn after the reset; the checksum follows the control field
    m_fcbFcv = m_fcbFcv == 0x30 ? 0x10 : 0x30;
    uint8_t& c = m_lastFrame.buf[4];
    const uint8_t was = c;
    c = static_cast<uint8_t>((c & ~0x30) | m_fcbFcv);
    m_lastFrame.buf[m_lastFrame.length - 2] = static_cast<uint8_t>(m_lastFrame.buf[m_lastFrame.length - 2] + c - was);
    m_lastFrame.nextPhase = m_KpPhase;
    m_lastFrame.repeatCount = 0;
    m_lastFrame.bWaitAnswer = 0;
    m_lastFrame.bWriteFailed = 0;
    m_lastFrame.deadline = now + m_answerTimeout;
    m_bAck = 0;
    m_lastFramePhase = m_KpPhase;
    if (m_commPrg->m_bTrDiag)
        m_scr->AddToScr("Передача посылки, не получившей квитанции до сброса канала", KVO_TRACE_INFO);
    Transmit(m_lastFrame);
    return true;
}

void CDevKp::ExpireHeld(int64_t now)
{
    if (m_heldValues.count == 0 || m_heldValues.expiry >= now)
        return;
    // told with the expiry of the queue the values came from
    m_commPrg->m_expired[m_heldValues.queue].pending += m_heldValues.count;
    m_heldValues = FramedValues();
}

// ---- the steps ----------------------------------------------------------------------------------

int CDevKp::ThreadKpMek101()
{
    RxPause();
    if (!ServerState())
        return 0;
    _T_M101* b = m_tM101;
    const int64_t now = m_commPrg->GetNewMS64(0);
    if (m_queueCheckTime < now) {
        m_queueCheckTime = now + 1000;
        CheckQueueTO();
    }
    if (m_linkDeadline < now) {
        if (b->bAlive == 1) {
            m_savedPhase[0] = m_savedPhase[1] = m_savedPhase[2] = KP_IDLE;
            m_bGiPending[0] = m_bGiPending[1] = m_bGiPending[2] = 0;
            // refusals for a master that is gone are not kept for the next
            DropMirrors();
            LinkLost();
        }
    } else if (b->bAlive == 0) {
        LinkUp();
    } else {
        ChannelTransitions();
    }
    CommandTimeout(now);
    if (m_KpPhase == KP_WRITE_FAILED && !Listen() && (m_shortFrame.length || m_lastFrame.length))
        m_KpPhase = KP_IDLE;
    Timers(now, true);
    // only a request of class 1 or 2 data (or FC 8) is answered, and once
    const uint8_t reqFc = m_rxFc;
    if (reqFc != 8 && reqFc != 10 && reqFc != 11)
        return 0;
    m_rxFc = 0;
    // a refusal waits as class 1 data: it answers the next request first
    if (!Listen() && PrepareMirror()) {
        SendLast(m_KpPhase);
        return 0;
    }
    TakePendingInterrogation();
    ActPhase(now, reqFc);
    return 0;
}

int CDevKp::ThreadKpMek101B()
{
    RxPause();
    if (!ServerState())
        return 0;
    _T_M101* b = m_tM101;
    if (b->bAlive == 1)
        ChannelTransitions();
    const int64_t now = m_commPrg->GetNewMS64(0);
    if (m_queueCheckTime < now) {
        m_queueCheckTime = now + 1000;
        ExpireHeld(now);
        CheckQueueTO();
    }
    if (b->timeTO_0 != 0) {
        // The test starts from the idle phase only: a phase set by a host
        // answer or a command is never overwritten.  A frame received pushes
        // the test time to half the link deadline, so a live link is tested
        // before it counts as lost.
        if (m_linkTestTime < now && m_KpPhase == KP_IDLE) {
            m_linkTestTime = now + b->timeTO_0 / 2;
            m_KpPhase = Listen() ? KP_IDLE : KP_LINK_TEST;
        }
        if (m_linkDeadline < now && b->bAlive == 1) {
            if (!m_bLinkReset) {
                LoseBalancedLink();
            } else {
                DropExchange();
                LinkLost();
            }
        } else if (m_linkDeadline >= now && b->bAlive == 0) {
            LinkUp();
        }
    }
    CommandTimeout(now);
    if (!Listen()) {
        m_shortFrame.bWriteFailed = 0;
        // A frame that awaits no confirmation (the link test) is given up;
        // one that does is repeated by the confirmation wait.
        if (m_lastFrame.bWriteFailed && m_bAck) {
            m_lastFrame.bWriteFailed = 0;
            m_KpPhase = KP_IDLE;
        }
    }
    // a new connection's link test, before the reset that follows its answer
    if (!LinkCheck(now))
        return 0;
    // reset of the remote link, every t1 until it is confirmed
    if (m_bLinkReset) {
        if (!m_lastFrame.bWaitAnswer) {
            HoldValues();
            if (m_commPrg->m_bTrDiag)
                m_scr->AddToScr("Установка в начальное состояние", KVO_TRACE_INFO);
            m_fcbFcv = 0;
            m_bAck = 0;
            m_lastFrame.bWaitAnswer = 1;
            m_lastFrame.repeatCount = 0;
            PrepareFix0(0x40, &m_lastFrame);
            m_lastFrame.nextPhase = m_KpPhase;
            m_lastFrame.deadline = m_commPrg->GetNewMS64(m_answerTimeout);
            Transmit(m_lastFrame);
        } else if (!m_bAck) {
            if (now > m_lastFrame.deadline)
                m_lastFrame.bWaitAnswer = 0;
        } else {
            m_bLinkReset = 0;
            m_lastFrame.bWaitAnswer = 0;
            m_KpPhase = Listen() ? KP_IDLE : KP_LINK_RESET;
            if (b->bAlive == 0)
                LinkUp();
        }
        if (m_bLinkReset)
            return 0;
    }
    Timers(now, false);
    // a refusal of an own request ends its wait before any repetition
    if (OwnRequestRefused(now))
        return 0;
    if (!Confirmed(now))
        return 0;
    // values that went unconfirmed before the reset go before anything newer
    if (!Listen() && SendHeld(now))
        return 0;
    // nothing of ours awaits confirmation: a refusal held back goes out now
    if (!Listen() && PrepareMirror()) {
        m_bAck = 0;
        m_lastFramePhase = m_KpPhase;
        Transmit(m_lastFrame);
        return 0;
    }
    TakePendingInterrogation();
    ActPhase(now, 0);
    return 0;
}
