// Controlled station's FT1.2 link layer: the receiver, the checks of received
// frames, the FCB rule, the function codes, the fixed answers, the mirror of a
// refused ASDU, the transmit sequence and the dispatch by type.
#include <string.h>

#include "CommPrg101.h"
#include "Delivery.h"
#include "DevKp.h"
#include "DevScr.h"
#include "ProtoObject.h"
#include "MonitorDecode.h"

namespace {

const uint8_t kDir = 0x80;
const uint8_t kPrm = 0x40;
const uint8_t kFcb = 0x20;
const uint8_t kFcv = 0x10;
// Refusals of a balanced line that wait to go out; one more is dropped.
const size_t kMirrorsMax = 16;

// Control field of a prepared frame (fixed, or variable from its C on).
uint8_t ControlOf(const _DataSend& rec)
{
    if (rec.length >= 2 && rec.buf[0] == 0x10)
        return rec.buf[1];
    if (rec.length >= 5 && rec.buf[0] == 0x68)
        return rec.buf[4];
    return 0;
}

}  // namespace

// What the shared decoders hand to the controlled station.
class CDevKp::RxSink final : public iec101::DecodeSink {
public:
    explicit RxSink(CDevKp* kp) : kp_(kp) {}
    void Trace(const char* text) override { kp_->m_scr->AddToScr(text, KVO_TRACE_INFO); }
    bool Monitored(uint32_t address) override { return kp_->m_commPrg->TagInCntrListIn(static_cast<int>(address)); }
    void ResetCause() override { kp_->ResetCause(); }
    void Refuse(uint16_t cause) override { kp_->BadCauseOfTrans(kp_->m_rxFrame, kp_->m_rx.len, cause); }
    void Ack() override { kp_->SendFix0(); }
    double MakeTime(const iec101::Cp56& t) override { return MakeTimeOf(kp_->m_commPrg, kp_->m_tM101, t); }
    void Deliver(uint8_t kind, uint32_t address, double value, uint8_t quality, double time, uint16_t ms) override
    {
        kp_->WrDataArch(kind, address, value, quality, time, ms);
    }

private:
    CDevKp* kp_;
};

// ---- header fields ---------------------------------------------------------------

unsigned CDevKp::AddLinkAddr(uint8_t* at) const { return iec101::AddLinkAddr(at, m_tM101->linkAddress, LineLengths()); }
unsigned CDevKp::AddKpIn(uint8_t* at) const { return iec101::AddCa(at, m_tM101->asduAddressIn, LineLengths()); }

// ---- receiver --------------------------------------------------------------------

void CDevKp::NoteReceipt()
{
    // The link test falls due halfway to the deadline, so that a quiet link
    // is tested, and answers, before it would count as lost.
    const int64_t to = m_tM101->timeTO_0;
    m_linkDeadline = m_commPrg->GetNewMS64(to);
    m_linkTestTime = m_commPrg->GetNewMS64(to / 2);
}

void CDevKp::ResetIOFlags()
{
    iec101::Ft12Reset(m_rx);
}

int CDevKp::RdDataChanal(const uint8_t* data, int count)
{
    if (!data || count <= 0)
        return 0;
    CCommPrg101* cp = m_commPrg;
    if (cp->m_bTrChannel && cp->m_bTrRecv) {
        m_scr->AddToScrF(KVO_TRACE_INFO, "Принято %u байт:", static_cast<unsigned>(count));
        m_scr->DataToScr(data, static_cast<unsigned short>(count > 0xFFFF ? 0xFFFF : count));
    }
    for (int i = 0; i < count; ++i) {
        iec101::Ft12Fault fault;
        // the lengths are read again for every byte: a handler may not change
        // them, but a restart between two reads may
        switch (iec101::Ft12Feed(m_rx, m_rxFrame, LineLengths(), data[i], &fault)) {
        case iec101::FT12_SINGLE:
            ObrMek101SingleIn();
            break;
        case iec101::FT12_FIXED:
            ObrMek101FixedIn();
            break;
        case iec101::FT12_VARIABLE:
            ObrMek101VarIn();
            break;
        case iec101::FT12_FAULT:
            if (cp->m_bTrError) {
                char text[160];
                m_scr->AddToScr(iec101::Ft12FaultText(fault, text, sizeof text), KVO_TRACE_INFO);
            }
            break;
        default:
            break;
        }
    }
    if (iec101::Ft12InFrame(m_rx))
        m_rxLastByte = m_commPrg->GetNewMS64(0);
    return 0;
}

void CDevKp::RxPause()
{
    if (!iec101::Ft12InFrame(m_rx) || m_commPrg->GetNewMS64(0) - m_rxLastByte <= m_rxPauseMs)
        return;
    // bytes already waiting in the transport belong to the frame: this pass
    // reads them (a line that was held up is no pause on the wire)
    if (m_hostDriver) {
        m_srv->DriverPoll(m_hostDriver);
        if (kvoDriverState(m_hostDriver) & KVO_DRV_READ)
            return;
    }
    iec101::Ft12Fault fault;
    iec101::Ft12Pause(m_rx, &fault);
    if (m_commPrg->m_bTrError) {
        char text[160];
        m_scr->AddToScr(iec101::Ft12FaultText(fault, text, sizeof text), KVO_TRACE_INFO);
    }
}

void CDevKp::ObrMek101SingleIn()
{
    // E5 confirms as FC 0 does; in balanced mode it comes from the one peer,
    // so the link lives on it as on a frame: a peer that confirms with it
    // alone is not found lost (and reset again) a step after each reset
    if (Balanced()) {
        m_bAck = 1;
        NoteReceipt();
    }
    if (m_commPrg->m_bTrDiag)
        m_scr->AddToScr("Принята контрольная посылка 0xE5", KVO_TRACE_INFO);
}

// ---- checks ----------------------------------------------------------------------

bool CDevKp::LinkSideOk(uint8_t c, bool traced)
{
    if (!Balanced()) {
        if (c & kPrm)
            return true;
        // another secondary station's answer on a shared line: no answer of ours
        if (traced)
            m_scr->AddToScr("PRM == 0 (сообщение от вторичной станции). Обрабатывать не буду", KVO_TRACE_INFO);
        return false;
    }
    // the peer must send the opposite DIR
    if (((c & kDir) != 0) == (m_tM101->bDir != 0)) {
        if (traced)
            m_scr->AddToScr("Несоответствие принятого и описанного бита DIR. Обрабатывать не буду", KVO_TRACE_INFO);
        SendFix15();
        return false;
    }
    return true;
}

bool CDevKp::FcbRepeat(const uint8_t* frame, size_t size, bool traced)
{
    const uint8_t c = frame[0];
    if (!(c & kPrm))
        return false;
    if (!(c & kFcv)) {
        // what answers this frame is no answer to the last frame with FCV
        m_bAnswerOpen = 0;
        return false;
    }
    if (!Listen() && (c & kFcb) == m_lastFcb) {
        if (traced)
            m_scr->AddToScrF(KVO_TRACE_INFO, "Неожиданный бит FCB c КР-%d. Повторная передача",
                             static_cast<int>(iec101::GetLinkAddr(frame, size, LineLengths())));
        // The answer built for the original goes out again, whether its first
        // write succeeded or not; a frame that got none gets none again.
        // Its phase moved on when it was first built; what set the phase
        // since (a host answer, a time-out) stays.
        if (m_answer.length) {
            m_answer.deadline = m_commPrg->GetNewMS64(m_answerTimeout);
            m_answer.repeatCount = 0;
            Transmit(m_answer);
        }
        m_bAnswered = 1;
        return true;
    }
    m_lastFcb = c & kFcb;
    m_answer.length = 0;
    m_bAnswerOpen = 1;
    return false;
}

void CDevKp::ObrMek101FixedIn()
{
    _T_M101* b = m_tM101;
    CCommPrg101* cp = m_commPrg;
    const iec101::Lengths len = LineLengths();
    NoteReceipt();
    m_bNoReply = 0;
    m_bAnswered = 0;
    const bool traced = cp->m_bTrError && cp->m_bTrRecv;
    const size_t size = len.link() + 1u;
    const uint32_t link = iec101::GetLinkAddr(m_rxFrame, size, len);
    // A balanced line has one peer: its confirmation or answer to our request
    // may carry its own link address, and is taken whatever the address.
    if (len.link() && link != b->linkAddress && Balanced() && !(m_rxFrame[0] & kPrm)) {
        if (!m_bForeignLinkTraced)
            m_scr->AddToScrF(KVO_TRACE_WARNING,
                             "Квитанция с другим LINK_ADDRESS. %d-%d. Принимаю: на линии одна станция",
                             static_cast<int>(link), static_cast<int>(b->linkAddress));
        m_bForeignLinkTraced = 1;
    } else if (len.link() && link != b->linkAddress) {
        // another station's frame on a shared line: no answer of ours
        if (traced)
            m_scr->AddToScrF(KVO_TRACE_INFO, "Разные LINK_ADDRESS в кадре и описателе канала. %d-%d. Обрабатывать не буду",
                             static_cast<int>(link), static_cast<int>(b->linkAddress));
        return;
    }
    const uint8_t c = m_rxFrame[0];
    if (!LinkSideOk(c, traced))
        return;
    if (FcbRepeat(m_rxFrame, size, traced))
        return;
    ObrInFC();
}

void CDevKp::RefuseEarly(uint16_t cause, bool traced)
{
    const uint8_t L = m_rx.len;
    if (!LinkSideOk(m_rxFrame[0], traced) || FcbRepeat(m_rxFrame, L, traced))
        return;
    BadCauseOfTrans(m_rxFrame, L, cause);
}

void CDevKp::ObrMek101VarIn()
{
    ObrVarInChecks();
    // the no-reply rule holds for this frame's handlers only
    m_bNoReply = 0;
}

void CDevKp::ObrVarInChecks()
{
    _T_M101* b = m_tM101;
    CCommPrg101* cp = m_commPrg;
    const iec101::Lengths len = LineLengths();
    const iec101::AsduFormat fmt = iec101::AsduFormat::For101(len);
    const uint8_t L = m_rx.len;
    const bool traced = cp->m_bTrError != 0;
    NoteReceipt();
    m_bNoReply = 0;
    m_bAnswered = 0;
    // no header field is read from a frame too short to hold the header
    if (L < fmt.ioaPos()) {
        if (traced)
            m_scr->AddToScrF(KVO_TRACE_INFO,
                             "Несоответствие длины кадра и Объектов информации. %d %d. Обрабатывать не буду",
                             static_cast<int>(L), static_cast<int>(fmt.ioaPos()));
        // the link layer still confirms a SEND/CONFIRM to this station
        const uint8_t c0 = m_rxFrame[0];
        if (L >= 1 + len.link() && (c0 & kPrm) && (c0 & 0x0F) == 3 &&
            (len.link() == 0 || iec101::GetLinkAddr(m_rxFrame, L, len) == b->linkAddress) && LinkSideOk(c0, traced) &&
            !FcbRepeat(m_rxFrame, L, traced))
            SendFix0();
        return;
    }
    const uint8_t c = m_rxFrame[0];
    const uint8_t type = iec101::GetType(m_rxFrame, L, fmt);
    const uint32_t link = iec101::GetLinkAddr(m_rxFrame, L, len);
    const uint32_t ca = iec101::GetAddrKp(m_rxFrame, L, fmt);
    const iec101::Cause cause = iec101::GetCause(m_rxFrame, L, fmt);
    m_rxCot = cause.cot;
    m_rxPn = cause.pn;
    const bool linkOwn = len.link() == 0 || link == b->linkAddress;
    const bool linkBroadcast = len.link() != 0 && link == iec101::BroadcastLink(len);
    // SEND/NO REPLY and frames to every station are answered by nobody
    m_bNoReply = ((c & kPrm) && (c & 0x0F) == 4) || linkBroadcast;

    // the peer refuses something of ours: confirmed only
    if (m_rxCot >= 44 && m_rxCot <= 47) {
        if (traced)
            m_scr->AddToScr(iec101::PeerRefusalText(m_rxCot), KVO_TRACE_INFO);
        if (linkOwn && LinkSideOk(c, traced) && !FcbRepeat(m_rxFrame, L, traced))
            SendFix0();
        return;
    }

    // addresses: with the global common address the frame is for every
    // station behind this link address or the broadcast one
    const bool caBroadcast = static_cast<uint16_t>(ca) == static_cast<uint16_t>(iec101::BroadcastCa(len));
    if (!(linkOwn || (caBroadcast && linkBroadcast))) {
        // another station's frame on a shared line: no answer of ours
        if (traced)
            m_scr->AddToScrF(KVO_TRACE_INFO,
                             "Прм Разные номера LINK_ADDRESS в кадре и описателе канала. %d-%d. Обрабатывать не буду",
                             static_cast<int>(link), static_cast<int>(b->linkAddress));
        return;
    }
    bool caOk;
    if (caBroadcast)
        caOk = type != 45 && type != 46;   // the global address is no address of a single or double command
    else
        caOk = ca == b->asduAddressIn || ((type == 100 || type == 103) && (ca == b->asduAddressOut || Balanced()));
    if (!caOk) {
        if (traced)
            m_scr->AddToScrF(KVO_TRACE_INFO, "Прм Разные номера КП в кадре и описателе канала. %d-%d. Обрабатывать не буду",
                             static_cast<int>(ca), static_cast<int>(b->asduAddressIn));
        RefuseEarly(46, traced);
        return;
    }

    if (!LinkSideOk(c, traced))
        return;
    if (FcbRepeat(m_rxFrame, L, traced))
        return;
    ObrInFC();
    if (!(c & kPrm)) {   // balanced only
        SendFix15();
        return;
    }
    if (m_rxFc != 3 && m_rxFc != 4)
        return;
    Dispatch(type);
    // Whatever the application layer did with the ASDU, the link layer
    // confirms a correct SEND/CONFIRM: a standard master repeats and resets
    // on silence.
    if (m_rxFc == 3 && !m_bAnswered && !Listen())
        SendFix0();
}

// ---- function codes --------------------------------------------------------------

void CDevKp::ObrInFC()
{
    CCommPrg101* cp = m_commPrg;
    const uint8_t c = m_rxFrame[0];
    const bool prm = (c & kPrm) != 0;
    const bool diag = cp->m_bTrDiag != 0;
    const bool err = cp->m_bTrError && cp->m_bTrRecv;
    const bool listen = Listen();
    auto text = [&](bool on, const char* t) {
        if (on)
            m_scr->AddToScr(t, KVO_TRACE_INFO);
    };
    m_rxFc = c & 0x0F;
    switch (m_rxFc) {
    case 0:
        if (prm) {
            text(diag, "Прм FC. Сброс удаленного канального уровня");
            SendFix0();
            // The peer resets its own link to us: no confirmation of a frame
            // of ours, which still awaits its own (a balanced link has one
            // per direction).
            m_lastFcb = 0;
            // The reset's confirmation is the last answer: a frame with FCB 0
            // after it is a repetition and gets it again.
            m_answer = m_shortFrame;
            if (listen || m_bNoReply)
                m_answer.length = 0;
            m_bAnswerOpen = 0;
            m_KpPhase = listen ? 100 : 200;
        } else {
            text(diag, "Прм FC. Положительная квитанция");
            m_bAck = 1;
        }
        break;
    case 1:
        text(diag, "Прм FC. Сброс пользовательского процесса");
        cp->ResetAllQueues();
        PrepareFix0(0, &m_shortFrame);
        m_shortFrame.nextPhase = listen ? 100 : 4;
        m_bAnswered = 1;
        if (!listen && !m_bNoReply && Transmit(m_shortFrame))
            m_KpPhase = 4;
        break;
    case 2:
        if (Balanced()) {
            text(diag, "Прм FC. Тестирование канала");
            SendFix0();
        } else if (err) {
            m_scr->AddToScrF(KVO_TRACE_INFO, "Прм Неизвестный FC-%1X", m_rxFc);
        }
        break;
    case 3:
        text(diag, "Прм FC. Пользовательские данные");
        break;
    case 4:
        text(diag, "Прм FC. Общие данные при магистральной структуре");
        break;
    case 8:
        text(diag, "Прм FC. Общий запрос");
        break;
    case 9:
        text(diag, "Прм FC. Запрос состояния связи");
        PrepareFix11(0, &m_shortFrame);
        // the status of the link changes nothing of what waits to be sent
        m_shortFrame.nextPhase = listen ? 100 : m_KpPhase;
        m_bAnswered = 1;
        if (listen)
            m_KpPhase = 100;
        else if (!m_bNoReply)
            Transmit(m_shortFrame);
        break;
    case 10:
        if (!Balanced())
            text(diag, "Прм FC. Запрос данных класса 1");
        break;
    case 11:
        if (!Balanced() && prm)
            text(diag, "Прм FC. Запрос данных класса 2");
        else if (Balanced() && !prm)
            text(diag, "Прм FC. Состояние связи");
        break;
    case 14:
        m_bFc14 = 1;
        text(diag, "Прм FC. Услуги канала не работают");
        break;
    case 15:
        m_bFc15 = 1;
        text(diag, "Прм FC. Услуги канала не предусмотрены");
        break;
    default:
        if (err)
            m_scr->AddToScrF(KVO_TRACE_INFO, "Прм Неизвестный FC-%02X", m_rxFc);
        break;
    }
}

// ---- answers ---------------------------------------------------------------------

void CDevKp::PrepareFix(uint8_t fc, uint8_t ctrl, _DataSend* rec)
{
    const _T_M101* b = m_tM101;
    uint8_t c = static_cast<uint8_t>(ctrl | fc | (b->bDir && b->bBalanced ? kDir : 0));
    rec->length = iec101::BuildFixed(rec->buf, c, b->linkAddress, LineLengths(), b->bVarFixed != 0);
}

void CDevKp::SendFix(uint8_t fc, TraceHandOver trace)
{
    m_bAnswered = 1;
    if (Listen()) {
        m_KpPhase = 100;
        return;
    }
    if (m_bNoReply)
        return;
    m_shortFrame.nextPhase = m_KpPhase;
    PrepareFix(fc, 0, &m_shortFrame);
    Transmit(m_shortFrame, true, trace);
}

void CDevKp::BadCauseOfTrans(const uint8_t* frame, uint8_t length, uint16_t cause)
{
    const iec101::AsduFormat fmt = Format();
    m_bAnswered = 1;
    if (Listen()) {
        m_KpPhase = 100;
        return;
    }
    if (m_bNoReply || length < fmt.ioaPos())
        return;
    // the mirror waits first, so that the confirmation tells of it (ACD)
    if (m_mirrors.size() >= kMirrorsMax) {
        m_scr->AddToScrF(KVO_TRACE_ERROR, "Отказ не будет передан: очередь отказов заполнена (%u). Тип:%d",
                         static_cast<unsigned>(m_mirrors.size()), frame[fmt.typePos]);
    } else {
        std::unique_ptr<_DataSend> m(new _DataSend());
        memmove(m->buf + 4, frame, length);
        iec101::AddCause(m->buf + 4 + fmt.cotPos(), static_cast<uint16_t>((cause & 0x3F) | 0x40), fmt.len);
        m->length = iec101::WrapVariable(m->buf, length);
        m_mirrors.push_back(std::move(m));
    }
    // a correct SEND/CONFIRM is confirmed; the refusal travels as user data
    SendFix0();
}

bool CDevKp::PrepareMirror()
{
    if (m_mirrors.empty())
        return false;
    std::unique_ptr<_DataSend> m = std::move(m_mirrors.front());
    m_mirrors.pop_front();
    // switched in either mode (unbalanced frames do not use it)
    m_fcbFcv = m_fcbFcv == 0x30 ? 0x10 : 0x30;
    uint8_t L = m->buf[1];
    if (Balanced())
        m->buf[4] = static_cast<uint8_t>((m->buf[4] & 0x0F) | 0x50 | m_fcbFcv | (m_tM101->bDir ? kDir : 0));
    else
        m->buf[4] = 0x08;
    m_lastFrame = *m;
    m_lastFrame.length = iec101::WrapVariable(m_lastFrame.buf, L);
    m_lastFrame.nextPhase = m_KpPhase;
    m_lastFrame.repeatCount = 0;
    m_lastFrame.bWaitAnswer = 0;
    m_lastFrame.bWriteFailed = 0;
    m_lastFrame.deadline = m_commPrg->GetNewMS64(m_answerTimeout);
    return true;
}

void CDevKp::SetAcd(_DataSend& rec) const
{
    if (rec.length < 5 || (rec.buf[0] != 0x10 && rec.buf[0] != 0x68))
        return;
    uint8_t& c = rec.buf[rec.buf[0] == 0x10 ? 1 : 4];
    if (c & kPrm)
        return;
    const uint8_t want = static_cast<uint8_t>(m_mirrors.empty() ? c & ~kFcb : c | kFcb);   // ACD is 0x20
    rec.buf[rec.length - 2] = static_cast<uint8_t>(rec.buf[rec.length - 2] + want - c);
    c = want;
}

bool CDevKp::WrDataChanal(const uint8_t* bytes, int count)
{
    return kvoshared::WriteFailed(m_srv, m_hostDriver, bytes, count);
}

bool CDevKp::Transmit(_DataSend& rec, bool deadlineOnFailure, TraceHandOver trace, const char* written)
{
    CCommPrg101* cp = m_commPrg;
    if (!cp->m_bServerMain || Listen())
        return false;
    const bool secondary = !(ControlOf(rec) & kPrm);
    // a repetition goes out with the bytes of the original
    if (!Balanced() && &rec != &m_answer)
        SetAcd(rec);
    // The first secondary frame built after a new primary frame with FCV is
    // its answer (in balanced mode our own primary frames are none), kept
    // for its repetition whether this write succeeds or not.
    if (m_bAnswerOpen && &rec != &m_answer && secondary) {
        m_answer = rec;
        m_bAnswerOpen = 0;
    }
    if (WrDataChanal(rec.buf, rec.length)) {
        if (deadlineOnFailure)
            rec.deadline = cp->GetNewMS64(m_answerTimeout);
        if (Balanced())
            rec.bWriteFailed = 1;
        // an answer is kept for the peer's repetition: what it answers goes on
        if (secondary && &rec != &m_answer)
            m_KpPhase = rec.nextPhase;
        return false;
    }
    if (Balanced())
        rec.bWriteFailed = 0;
    if (written)
        m_scr->AddToScr(written, KVO_TRACE_INFO);
    if (cp->m_bTrChannel && cp->m_bTrSend) {
        m_scr->AddToScrF(KVO_TRACE_INFO, "Записано байт-%d", rec.length);
        m_scr->DataToScr(rec.buf, rec.length);
    }
    if (trace == TRACE_ALWAYS || (trace == TRACE_IF_SEND && cp->m_bTrSend))
        ObrMek101Out(rec.buf, rec.length);
    return true;
}

// ---- received ASDUs --------------------------------------------------------------

void CDevKp::Dispatch(uint8_t type)
{
    struct Row {
        uint8_t type;
        void (CDevKp::*handler)();
    };
    static const Row kHandlers[] = {
        {45, &CDevKp::ObrVarIn45},   {46, &CDevKp::ObrVarIn46},   {70, &CDevKp::ObrVarIn70},
        {100, &CDevKp::ObrVarIn100}, {103, &CDevKp::ObrVarIn103}, {105, &CDevKp::ObrVarIn105},
    };
    if (iec101::IsMonitorType(type)) {
        ObrVarInMonitor();
        return;
    }
    for (const Row& r : kHandlers) {
        if (r.type == type) {
            (this->*r.handler)();
            return;
        }
    }
    RefuseType();
}

void CDevKp::RefuseType()
{
    const iec101::AsduFormat fmt = Format();
    if (m_commPrg->m_bTrError)
        m_scr->AddToScrF(KVO_TRACE_INFO, "Неизвестный Тип идентификатора-%d",
                         iec101::GetType(m_rxFrame, m_rx.len, fmt));
    BadCauseOfTrans(m_rxFrame, m_rx.len, 44);
}

void CDevKp::ResetCause()
{
    m_rxCot = 0;
    m_rxPn = 0;
}

bool CDevKp::ObrCauseOfTransIn(bool trace)
{
    RxSink sink(this);
    iec101::RoleCtx ctx{iec101::Role::Kp, Format(), 0, RxTraceOf(*m_commPrg)};
    return iec101::CauseOfTransIn(ctx, sink, m_rxCot, trace);
}

void CDevKp::ObrVarInMonitor()
{
    RxSink sink(this);
    iec101::RoleCtx ctx{iec101::Role::Kp, Format(), 0, RxTraceOf(*m_commPrg)};
    iec101::DecodeMonitor(ctx, sink, m_rxFrame, m_rx.len, m_rxCot);
}
