// Controlled station: construction, set-up of the line's tags, link-state reset
// and the reset of all role data.
#include "DevKp.h"

#include <string.h>

#include <string>

#include "DevScr.h"
#include "ProtoObject.h"
#include "IecTagKeys.h"


CDevKp::CDevKp(kvoLine* line, kvoSrvInterface* srv, _T_M101* block, CDevScr* scr, CCommPrg101* commPrg)
    : CStation101(line, srv, block, scr, commPrg),
      m_answerTimeout(block->t1),
      m_tuIoa(0),
      m_tuCa(0),
      m_tuDeadline(0),
      m_tuSco(0),
      m_CommandPhase(0),
      m_bExecConfirmDue(0),
      m_bTuDouble(0),
      m_tuTag(0),
      m_bSyncNegative(0),
      m_rxFc(0),
      m_rxPn(0),
      m_rxCot(0),
      m_lastFcb(0),
      m_fcbFcv(0),
      m_bAck(0),
      m_bFc14(0),
      m_bFc15(0),
      m_bSyncReply(0),
      m_bGiReply(0),
      m_bNoReply(0),
      m_bAnswered(0),
      m_rxLastByte(0),
      m_rxPauseMs(iec101::Ft12PauseMs(0)),
      m_bAnswerOpen(0),
      m_bLinkReset(1),
      m_bLinkCheck(0),
      m_bForeignLinkTraced(0),
      m_bServerMainOld(0),
      m_bGiPending{0, 0, 0},
      m_KpPhase(100),
      m_linkDeadline(0),
      m_linkTestTime(0),
      m_cyclicTime(0),
      m_kvCiklTime(0),
      m_queueCheckTime(0),
      m_bCyclicDue(0),
      m_giTime(0),
      m_syncTime(0),
      m_bGiDue(0),
      m_bSyncDue(0),
      m_savedPhase{100, 100, 100},
      m_bSysPending{0, 0},
      m_sysSavedPhase{100, 100},
      m_bSetUp(0),
      m_lastFramePhase(100),
      m_encodeRole(this)
{
    m_encRole = &m_encodeRole;
    memset(m_rxFrame, 0, sizeof m_rxFrame);
    memset(&m_rx, 0, sizeof m_rx);
    memset(&m_lastFrame, 0, sizeof m_lastFrame);
    memset(&m_shortFrame, 0, sizeof m_shortFrame);
    memset(&m_answer, 0, sizeof m_answer);
    memset(&m_held, 0, sizeof m_held);
}

CDevKp::~CDevKp() {}

void CDevKp::InitKp()
{
    // the settings block is filled by Init, after this object was built
    m_answerTimeout = m_tM101->t1;
    // A device past the station arrays keeps its input, output and command
    // tags; only its status and rate tags have nowhere to go (AddInputTag).
    for (uint32_t d = 0; d < m_line->nDevices; ++d) {
        kvoDevice* dev = m_line->devices ? m_line->devices[d] : nullptr;
        if (!dev)
            continue;
        for (uint32_t t = 0; t < dev->inCount && dev->inTags; ++t)
            AddInputTag(dev->inTags[t], d, false);
        AddOutputTags(dev);
        for (uint32_t t = 0; t < dev->cmdCount && dev->cmdTags; ++t) {
            kvoTag* tag = dev->cmdTags[t];
            if (!tag)
                continue;
            CommandTagKeys k(m_tM101->noLength);
            if (!ReadTagKeys(tag, k.keys, k.n))
                continue;
            const uint32_t no = static_cast<uint32_t>(k.no), function = static_cast<uint32_t>(k.function);
            std::unique_ptr<TuInDesc>& slot = m_tuInMap[no];
            if (slot) {
                m_scr->AddToScr(KvoFormat("Ошибка. Перекрытие принимаемых адресов ТУ. Лог.N:%d Адрес:%d", static_cast<int>(d), static_cast<int>(no)).c_str(),
                                KVO_TRACE_ERROR);
            } else {
                slot.reset(new TuInDesc());
            }
            slot->function = function;
            slot->no = no;
            slot->tagId = tag->id;
        }
    }
    m_bSetUp = 1;
    m_scr->AddToScr("Инициализация канала КП выполнена", KVO_TRACE_INFO);
}

void CDevKp::IniVarObrKp()
{
    _T_M101* b = m_tM101;
    m_answerTimeout = b->t1;
    // bytes of a frame cut by the previous connection do not start this one's
    ResetIOFlags();
    // nor is a request taken before (another connection, a reserve server)
    // answered in this one
    m_rxFc = 0;
    DropMirrors();
    m_bCyclicDue = 0;
    m_syncTime = m_giTime = m_linkTestTime = m_linkDeadline = m_kvCiklTime = m_cyclicTime = m_queueCheckTime = 0;
    m_bGiDue = b->timeOz >= 0;
    m_bSyncDue = b->timeSynT != 0 && (b->optMask & M101_OPT_MASK2);
    m_bGiPending[0] = m_bGiPending[1] = m_bGiPending[2] = 0;
    m_savedPhase[0] = m_savedPhase[1] = m_savedPhase[2] = 100;
    m_bSysPending[0] = m_bSysPending[1] = 0;
    m_sysSavedPhase[0] = m_sysSavedPhase[1] = 100;
    m_KpPhase = (b->optMask & M101_OPT_LISTEN) ? 100 : 200;
    m_bExecConfirmDue = 0;
    if (b->bBalanced) {
        // a frame of values the peer may not have taken goes again once the
        // new link is reset
        HoldValues();
        // A balanced link reset before is tested first: the station lives
        // once the peer answers, and then resets the remote link before any
        // user data, as on a link never reset (without supervision at once).
        m_bLinkCheck = !m_bLinkReset && b->timeTO_0 != 0;
        if (!m_bLinkCheck && !(b->optMask & M101_OPT_LISTEN))
            m_bLinkReset = 1;
    } else {
        m_bLinkCheck = 0;
    }
    m_lastFrame.bWaitAnswer = 0;
    m_bForeignLinkTraced = 0;
    // the pause that breaks a frame: by the line's speed on a serial line
    m_rxPauseMs = iec101::Ft12PauseMs(m_serialLine && m_hostDriver ? m_hostDriver->u.serial.baudRate : 0);
    b->bAlive = 0;
    m_commPrg->WrArchTS(static_cast<int>(b->kpStateTag[0]), false, false);
}

void CDevKp::DropMirrors()
{
    if (m_mirrors.empty())
        return;
    m_scr->AddToScrF(KVO_TRACE_ERROR, "Отказы не будут переданы: %u", static_cast<unsigned>(m_mirrors.size()));
    m_mirrors.clear();
}

void CDevKp::DropExchange()
{
    DropMirrors();
    m_bGiPending[0] = m_bGiPending[1] = m_bGiPending[2] = 0;
    m_savedPhase[0] = m_savedPhase[1] = m_savedPhase[2] = 100;
    m_bSysPending[0] = m_bSysPending[1] = 0;
    m_sysSavedPhase[0] = m_sysSavedPhase[1] = 100;
    m_bExecConfirmDue = 0;
    if (m_CommandPhase != 0) {
        // its confirmations would go to whoever takes the link next
        m_scr->AddToScrF(KVO_TRACE_ERROR, "ТУ снято с выполнения: пропадание КП. Адр:%d", static_cast<int>(m_tuIoa));
        m_CommandPhase = 0;
    }
}

void CDevKp::Reset()
{
    DropMirrors();
    // a frame of values kept for the next link goes with the queues
    m_framed = FramedValues();
    m_heldValues = FramedValues();
    ResetKvCikl();
    m_commPrg->ResetAllQueues();
    m_commPrg->ResetAllData();
    m_tuInMap.clear();
    m_bSetUp = 0;
    m_commPrg->ResetDataInList();
    m_commPrg->ResetDataOutList();
    m_commPrg->ResetCntrAsduListIn();
    m_commPrg->ResetCntrAsduListOut();
    m_commPrg->ResetCntrAsduListCmd();
}
