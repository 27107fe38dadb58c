// The IEC 101 station objects' monitor encoders: the queue of a selector, the
// fixed order of types, the two roles and each role's ObrQueueComm.
#include <string.h>

#include "DevKp.h"
#include "DevPu.h"
#include "DevScr.h"

// ---- shared ---------------------------------------------------------------------

iecenc::EncodeSettings CStation101::EncSettings() const
{
    return iecenc::SettingsOf(*m_tM101, LineLengths(), m_tM101->maxFrameSize);
}

uint16_t CStation101::PrepareVarType(uint8_t type, uint8_t selector, uint8_t cause)
{
    const iecenc::MonRow* row = iecenc::MonRowOf(type);
    // An unknown type, no role set yet, or a selector above 4 builds nothing and returns 0.
    if (!row || !m_encRole || selector > 4)
        return 0;
    iecenc::QueueJob job;
    job.cause = cause;
    // Any queue other than the type's own is mixed. Z queues also allow sequence runs, and
    // misplacedZ names the Z queue (0 to 2) or is -1. Example: selector 3 picks Q101_Z0 + 1 with
    // misplacedZ 1.
    job.mixed = selector != 0;
    job.sqRuns = selector >= 2;
    job.misplacedZ = selector >= 2 ? selector - 2 : -1;
    const int queue = selector == 0 ? row->kind : selector == 1 ? Q101_Comm : Q101_Z0 + (selector - 2);
    job.queue = &m_commPrg->m_ListQueue[queue];
    return iecenc::EncodeMonitor(*m_encRole, *row, job);
}

bool CStation101::PrepareFromQueues(uint8_t selector, uint8_t cause)
{
    // Stops at the first type that yields objects, so one call builds at most one frame and the
    // later types wait for another call.
    for (uint8_t type : iecenc::kObrQueueOrder101)
        if (PrepareVarType(type, selector, cause))
            return true;
    return false;
}

iecenc::EncodeSettings Station101Role::Settings() { return st_->EncSettings(); }
COrvDT& Station101Role::Dt() { return st_->m_commPrg->m_dt; }
unsigned Station101Role::HeaderSize() { return iecenc::HeaderSize101(st_->EncSettings().len); }
uint32_t Station101Role::MonitorCa() { return st_->m_tM101->asduAddressOut; }
bool Station101Role::MonitoredOut(int32_t no) { return st_->m_commPrg->TagInCntrListOut(no); }

void Station101Role::CountAndTrace(uint32_t device, uint8_t type, uint16_t cause, unsigned n, bool monitored)
{
    // Counts only devices inside the table. The control station passes M101_MAX_STATIONS for a
    // negative device, so nothing is counted for it.
    if (device < M101_MAX_STATIONS)
        st_->m_tM101->txCount[device] += n;
    CCommPrg101* cp = st_->m_commPrg;
    // Tracing needs parse and send tracing on, and either all-send tracing or a monitored output.
    if (cp->m_bTrParse && cp->m_bTrSend && (cp->m_bTrAllSend || monitored))
        st_->m_scr->AddToScrF(KVO_TRACE_INFO, "Подготовлена посылка с типом %d. Причина:%d", type, cause);
}

void Station101Role::TraceNoValue(const char* text, const _DataKp& item)
{
    if (st_->m_commPrg->m_bTrError)
        st_->m_scr->AddToScrF(KVO_TRACE_INFO, text, static_cast<int>(item.tagId));
}

void Station101Role::TraceMisplaced(int z, uint8_t type, const char* end)
{
    if (st_->m_commPrg->m_bTrError)
        st_->m_scr->AddToScrF(KVO_TRACE_INFO, "Ошибочно попал в очередь Z%d. Тип:%d%s", z, type, end);
}

// ---- controlled station ---------------------------------------------------------

KpEncodeRole::KpEncodeRole(CDevKp* kp) : Station101Role(kp), kp_(kp) {}

uint8_t* KpEncodeRole::Buf() { return kp_->m_lastFrame.buf; }

uint16_t KpEncodeRole::Finish(uint8_t type, uint8_t vsq, uint16_t cause, uint32_t ca, unsigned end)
{
    const _T_M101* b = kp_->m_tM101;
    // The value alternates between 0x30 and 0x10 on every frame built, also when unbalanced.
    // Example: 0x30 with bDir set gives 0x43 | 0x30 | 0x80 = 0xF3.
    kp_->m_fcbFcv = kp_->m_fcbFcv == 0x30 ? 0x10 : 0x30;
    // unbalanced: secondary user data; balanced: primary SEND/CONFIRM
    uint8_t c = 0x08;
    if (b->bBalanced)
        c = static_cast<uint8_t>(0x43 | kp_->m_fcbFcv | (b->bDir ? 0x80 : 0));
    kp_->m_lastFrame.length =
        iecenc::Finish101(kp_->m_lastFrame.buf, kp_->LineLengths(), c, b->linkAddress, type, vsq, cause, ca, end);
    return kp_->m_lastFrame.length;
}

void KpEncodeRole::Built(uint8_t type, uint16_t cause, unsigned n, bool monitored)
{
    CountAndTrace(0, type, cause, n, monitored);
}

void KpEncodeRole::NoValue(const _DataKp& item, const iecenc::MonRow&)
{
    TraceNoValue("Нет значения в тег:%d. Передавать не буду", item);
}

void KpEncodeRole::Misplaced(int z, const iecenc::MonRow& row)
{
    TraceMisplaced(z, row.type, row.misplacedEnd);
}

void KpEncodeRole::Packed(const _DataKp& item)
{
    // Keeps the earliest deadline among the packed items, starting from whatever FramedValues()
    // sets before each build.
    if (item.deadline < kp_->m_framed.expiry)
        kp_->m_framed.expiry = item.deadline;
}

bool CDevKp::ObrQueueComm(uint8_t selector, uint8_t cause)
{
    if (Listen()) {
        // While Listen() holds, the phase returns to idle and nothing is built.
        m_KpPhase = KP_IDLE;
        return false;
    }
    // Cleared before the build so Packed starts fresh, and cleared again on failure so no partial
    // values remain.
    m_framed = FramedValues();
    if (!PrepareFromQueues(selector, cause)) {
        m_framed = FramedValues();
        return false;
    }
    // what the frame carries, for the balanced link to keep it until confirmed
    const iec101::AsduFormat fmt = Format();
    const uint8_t* asdu = m_lastFrame.buf + 4;
    const iecenc::MonRow* row = iecenc::MonRowOf(asdu[fmt.typePos]);
    // The low seven VSQ bits give the object count: VSQ 0x85 yields 5.
    m_framed.count = static_cast<uint16_t>(asdu[fmt.vsqPos()] & 0x7F);
    // Same queue choice as PrepareVarType. An unknown type read back falls to queue 0.
    m_framed.queue = static_cast<uint8_t>(selector == 0 ? (row ? row->kind : 0)
                                          : selector == 1 ? Q101_Comm : Q101_Z0 + (selector - 2));
    // Retries start at zero, the current phase is kept as the next one, and the answer wait runs
    // from now.
    m_lastFrame.repeatCount = 0;
    m_lastFrame.nextPhase = m_KpPhase;
    m_lastFrame.deadline = m_commPrg->GetNewMS64(m_answerTimeout);
    // a reserve server consumes the items without writing them
    if (m_commPrg->m_bServerMain)
        Transmit(m_lastFrame);
    return true;
}

// ---- control station ------------------------------------------------------------

PuEncodeRole::PuEncodeRole(CDevPu* pu) : Station101Role(pu), pu_(pu) {}

// Needs m_curSlot set; CDevPu::ObrQueueComm checks it before any encoding.
uint8_t* PuEncodeRole::Buf() { return pu_->m_curSlot->buf; }

uint16_t PuEncodeRole::Finish(uint8_t type, uint8_t vsq, uint16_t cause, uint32_t ca, unsigned end)
{
    StationSlot* s = pu_->m_curSlot;
    // Unlike the controlled station, the control octet is 0x43 with the slot's own bits, with no
    // toggle here and no direction bit, and the address is the slot's link address.
    s->length = iecenc::Finish101(s->buf, pu_->EncSettings().len, static_cast<uint8_t>(0x43 | s->fcbFcv),
                                  s->linkAddress, type, vsq, cause, ca, end);
    return s->length;
}

void PuEncodeRole::Built(uint8_t type, uint16_t cause, unsigned n, bool monitored)
{
    const int32_t device = pu_->m_curSlot->device;
    CountAndTrace(device < 0 ? M101_MAX_STATIONS : static_cast<uint32_t>(device), type, cause, n, monitored);
}

void PuEncodeRole::NoValue(const _DataKp& item, const iecenc::MonRow&)
{
    TraceNoValue("Нет значения в архиве:%d. Передавать не буду", item);
}

void PuEncodeRole::Misplaced(int z, const iecenc::MonRow& row)
{
    TraceMisplaced(z, row.type, ". Передавать не буду");
}

bool CDevPu::ObrQueueComm(uint8_t selector, uint8_t cause)
{
    // own data and class polls alternate per station
    if ((m_tM101->optMask & M101_OPT_LISTEN) || !m_curSlot || m_curSlot->bLastData)
        return false;
    return PrepareFromQueues(selector, cause);
}
