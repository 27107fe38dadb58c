// Control station's side of the FT1.2 link: the line's hooks of the shared
// primary link, the checks of a station's answers, the dispatch of their ASDUs
// and the transmit trace of the requests.
#include <string.h>

#include "CommPrg101.h"
#include "Delivery.h"
#include "DevPu.h"
#include "DevScr.h"
#include "ProtoObject.h"
#include "MonitorDecode.h"
#include "SentTrace.h"

// What the shared decoders hand to the control station: the objects go to
// the current station's tags, nothing is acknowledged, a refused cause is
// mirrored.
class CDevPu::RxSink final : public iec101::DecodeSink {
public:
    // The sink holds only this pointer and is built on the stack for one call, in
    // ObrCauseOfTransIn or Dispatch, so it never outlives the frame it serves; each override
    // forwards to the control station.
    explicit RxSink(CDevPu* pu) : pu_(pu) {}
    void Trace(const char* text) override { pu_->m_scr->AddToScr(text, KVO_TRACE_INFO); }
    // The decoders ask whether an address is in the monitored receive list, the same list
    // RecvTraced consults.
    bool Monitored(uint32_t address) override { return pu_->m_commPrg->TagInCntrListIn(static_cast<int>(address)); }
    void ResetCause() override { pu_->ResetCause(); }
    // A refused cause is answered by mirroring the received frame in m_rxFrame, with the current
    // slot's received length and the cause the decoder chose.
    void Refuse(uint16_t cause) override { pu_->BadCauseOfTrans(pu_->m_rxFrame, pu_->m_curSlot->rx.len, cause); }
    // Does nothing: the control station sends no acknowledgement for decoded data.
    void Ack() override {}
    double MakeTime(const iec101::Cp56& t) override { return MakeTimeOf(pu_->m_commPrg, pu_->m_tM101, t); }
    // Each decoded object goes to the current station's input tag through WrDataArch.
    void Deliver(uint8_t kind, uint32_t address, double value, uint8_t quality, double time, uint16_t ms) override
    {
        pu_->WrDataArch(kind, address, value, quality, time, ms);
    }

private:
    CDevPu* pu_;
};

// ---- hooks of the primary link -------------------------------------------------

ft12::LinkConfig CDevPu::LinkCfg()
{
    // A fresh config is built on each call from the block and the program's switches, so a change
    // of a trace flag or of listen mode takes effect at the next call.
    const _T_M101* b = m_tM101;
    const CCommPrg101* cp = m_commPrg;
    ft12::LinkConfig c;
    c.len = LineLengths();
    c.varFixed = b->bVarFixed != 0;
    c.listen = (b->optMask & M101_OPT_LISTEN) != 0;
    c.serverMain = cp->m_bServerMain != 0;
    c.answerTimeout = m_answerTimeout;
    // The five trace switches in the order channel, receive, send, error, diagnostics.
    c.tr = ft12::LinkTrace{cp->m_bTrChannel != 0, cp->m_bTrRecv != 0, cp->m_bTrSend != 0, cp->m_bTrError != 0,
                           cp->m_bTrDiag != 0};
    return c;
}

// The program's clock turns a delay in ms into the returned value; m_listenDeadline is set by the
// same call below.
int64_t CDevPu::LinkClock(int64_t ms) { return m_commPrg->GetNewMS64(ms); }
void CDevPu::LinkTrace(const char* text) { m_scr->AddToScr(text, KVO_TRACE_INFO); }
void CDevPu::LinkDump(const uint8_t* bytes, unsigned count)
{
    // DataToScr takes an unsigned short count, so a larger count is clamped rather than wrapped:
    // 70000 bytes dumps 65535.
    m_scr->DataToScr(bytes, static_cast<unsigned short>(count > 0xFFFF ? 0xFFFF : count));
}
void CDevPu::LinkSent(const uint8_t* bytes, uint16_t count) { ObrMek101Out(bytes, count); }

// The shared writer's result is passed on unchanged as LinkWrite's result.
bool CDevPu::WrDataChanal(const uint8_t* bytes, int count)
{
    return kvoshared::WriteFailed(m_srv, m_hostDriver, bytes, count);
}

unsigned CDevPu::AddLinkAddr(uint8_t* at) const
{
    // The current slot's link address is written with the line's field length, so each request
    // names the station being served, not the line.
    return iec101::AddLinkAddr(at, m_curSlot->linkAddress, LineLengths());
}
unsigned CDevPu::AddKpIn(uint8_t* at) const { return iec101::AddCa(at, m_curSlot->asduAddress, LineLengths()); }

// ---- received frames ---------------------------------------------------------------

void CDevPu::ObrMek101SingleIn()
{
    // Only the flag is set; unlike fixed and variable answers, the listen deadline is not pushed
    // out.
    m_curSlot->bE5 = 1;
    if (m_commPrg->m_bTrDiag && m_commPrg->m_bTrRecv)
        m_scr->AddToScr("Принята контрольная посылка 0xE5", KVO_TRACE_INFO);
}

void CDevPu::ObrMek101FixedIn()
{
    CCommPrg101* cp = m_commPrg;
    StationSlot& s = *m_curSlot;
    const iec101::Lengths len = LineLengths();
    const bool traced = cp->m_bTrError && cp->m_bTrRecv;
    // The length passed covers the control octet plus the link address field.
    const uint32_t link = iec101::GetLinkAddr(m_rxFrame, len.link() + 1u, len);
    // Another station's answer or our own request echoed on a two-wire line:
    // dropped before anything of it reaches the slot, so the request awaiting
    // its answer is repeated as it was.
    if (len.link() && link != s.linkAddress) {
        if (traced)
            m_scr->AddToScrF(KVO_TRACE_INFO,
                             "Прм Разные LINK_ADDRESS в кадре и описателе канала. %d-%d. Обрабатывать не буду",
                             static_cast<int>(link), static_cast<int>(s.linkAddress));
        return;
    }
    const uint8_t c = m_rxFrame[0];
    // A secondary's answer has PRM clear; a set PRM means a primary station's frame, which is
    // dropped.
    if (c & ft12::kPrm) {
        if (traced)
            m_scr->AddToScr("Прм PRM != 0 (сообщение от первичной станции). Обрабатывать не буду", KVO_TRACE_INFO);
        return;
    }
    // only the asked station's own answer shows that it lives
    m_listenDeadline = m_commPrg->GetNewMS64(m_tM101->timeTO_0);
    // ACD and DFC are noted from the control octet (true here for a fixed frame, false at 695 for
    // a variable one), then ObrInFC handles the function code.
    NoteAcdDfc(c, true);
    ObrInFC();
}

void CDevPu::ObrMek101VarIn()
{
    CCommPrg101* cp = m_commPrg;
    StationSlot& s = *m_curSlot;
    const iec101::Lengths len = LineLengths();
    const iec101::AsduFormat fmt = iec101::AsduFormat::For101(len);
    // The length counted by the slot's receiver; every header read below uses it.
    const uint8_t L = s.rx.len;
    const bool traced = cp->m_bTrError != 0;
    // no header field is read from a frame too short to hold the header
    if (L < fmt.ioaPos()) {
        if (traced)
            m_scr->AddToScrF(KVO_TRACE_INFO,
                             "Несоответствие длины кадра и Объектов информации. %d %d. Обрабатывать не буду",
                             static_cast<int>(L), static_cast<int>(fmt.ioaPos()));
        return;
    }
    const uint8_t c = m_rxFrame[0];
    // The checks run in the same order as for a fixed frame (link address, then PRM), and the
    // listen deadline is pushed out only when both pass.
    const uint32_t link = iec101::GetLinkAddr(m_rxFrame, L, len);
    if (len.link() && link != s.linkAddress) {
        if (traced)
            m_scr->AddToScrF(KVO_TRACE_INFO, "Прм Разные номера LINK_ADDRESS в кадре %d-%d. Обрабатывать не буду",
                             static_cast<int>(link), static_cast<int>(s.linkAddress));
        return;
    }
    if (c & ft12::kPrm) {
        if (traced)
            m_scr->AddToScr("Прм PRM != 0 (сообщение от первичной станции). Обрабатывать не буду", KVO_TRACE_INFO);
        return;
    }
    m_listenDeadline = m_commPrg->GetNewMS64(m_tM101->timeTO_0);
    const uint32_t ca = iec101::GetAddrKp(m_rxFrame, L, fmt);
    const iec101::Cause cause = iec101::GetCause(m_rxFrame, L, fmt);
    // compared without the originator
    s.rxCot = cause.cot;
    s.rxPn = cause.pn;
    const uint8_t type = iec101::GetType(m_rxFrame, L, fmt);

    // the station refuses an ASDU of ours: the polling step reads the cause
    if (s.rxCot >= 44 && s.rxCot <= 47) {
        if (traced)
            m_scr->AddToScr(iec101::PeerRefusalText(s.rxCot), KVO_TRACE_INFO);
        return;
    }
    // Types 100 and 103 are taken whatever common address they carry; any other type naming
    // another station is refused by mirroring with cause 46.
    if (type != 100 && type != 103 && ca != s.asduAddress) {
        if (traced)
            m_scr->AddToScrF(KVO_TRACE_INFO, "Прм Разные номера КП в кадре и описателе канала. %d-%d. Обрабатывать не буду",
                             static_cast<int>(ca), static_cast<int>(s.asduAddress));
        BadCauseOfTrans(m_rxFrame, L, 46);
        return;
    }
    NoteAcdDfc(c, false);
    ObrInFC();
    // Only FC 8 and FC 7, as rxFc holds them after ObrInFC, lead to the ASDU's decoder; any other
    // code ends here with just the link handling.
    if (s.rxFc != 8 && s.rxFc != 7)
        return;
    Dispatch(type);
}

// The flag chooses whether the shared judge writes its trace; the result is true when the cause is
// refused, and the refusal itself goes out through the sink's Refuse.
bool CDevPu::ObrCauseOfTransIn(bool trace)
{
    RxSink sink(this);
    iec101::RoleCtx ctx{iec101::Role::Pu, Format(), m_curSlot->linkAddress, RxTraceOf(*m_commPrg)};
    return iec101::CauseOfTransIn(ctx, sink, m_curSlot->rxCot, trace);
}

void CDevPu::Dispatch(uint8_t type)
{
    struct Row {
        uint8_t type;
        void (CDevPu::*handler)();
    };
    // A type that is neither a monitor type nor in this table is unknown and is refused with cause
    // 44 at the end.
    static const Row kHandlers[] = {
        {45, &CDevPu::ObrVarIn45},   {46, &CDevPu::ObrVarIn46},   {70, &CDevPu::ObrVarIn70},
        {100, &CDevPu::ObrVarIn100}, {101, &CDevPu::ObrVarIn101}, {102, &CDevPu::ObrVarIn102},
        {103, &CDevPu::ObrVarIn103}, {105, &CDevPu::ObrVarIn105},
    };
    const uint8_t L = m_curSlot->rx.len;
    // Monitor types go to the shared decoder, which delivers through the sink; the handler table
    // is searched only for the other types.
    if (iec101::IsMonitorType(type)) {
        RxSink sink(this);
        iec101::RoleCtx ctx{iec101::Role::Pu, Format(), m_curSlot->linkAddress, RxTraceOf(*m_commPrg)};
        iec101::DecodeMonitor(ctx, sink, m_rxFrame, L, m_curSlot->rxCot);
        return;
    }
    for (const Row& r : kHandlers) {
        if (r.type == type) {
            (this->*r.handler)();
            return;
        }
    }
    if (m_commPrg->m_bTrError)
        m_scr->AddToScrF(KVO_TRACE_INFO, "Неизвестный Тип идентификатора-%d", type);
    BadCauseOfTrans(m_rxFrame, L, 44);
}

// ---- transmit trace ----------------------------------------------------------------

namespace {

// Trace of one sent frame: WalkSentFrame calls Single, Fixed or Variable by frame kind, and the
// ASDU part is traced through the control station's dialect of the shared tracer.
class PuSentTrace final : public iec101::SentFrameHandler, public iec101::SentSink {
public:
    PuSentTrace(CDevPu* pu, const iec101::AsduFormat& fmt) : pu_(pu), fmt_(fmt) {}
    iec101::SentSwitches Switches() const
    {
        const CCommPrg101& cp = *pu_->m_commPrg;
        return iec101::SentSwitches{cp.m_bTrSend != 0, cp.m_bTrError != 0, cp.m_bTrParse != 0, cp.m_bTrDiag != 0,
                                    cp.m_bTrAllSend != 0};
    }
    void Single() override
    {
        if (pu_->m_commPrg->m_bTrDiag)
            Line("Принята контрольная посылка 0xE5");
    }
    void Fixed(const uint8_t* frame) override { FcLine(frame[0]); }
    void Variable(const uint8_t* frame, uint8_t L) override
    {
        // A zero length has no control octet to read.
        if (L == 0)
            return;
        FcLine(frame[0]);
        // Only FC 3 (user data with confirmation) carries an ASDU; any other request gets just its
        // function-code line.
        if ((frame[0] & 0x0F) != 3)
            return;
        const uint8_t type = iec101::GetType(frame, L, fmt_);
        const uint16_t cause = iec101::GetCause(frame, L, fmt_).cot;
        const iec101::SentSwitches sw = Switches();
        // When the shared tracer does not recognise the type and error trace is on, the bare type
        // number is written.
        if (!iec101::TraceSentAsdu(iec101::kSentDialectPu, fmt_, sw, *this,
                                   iec101::SentStation{true, pu_->m_curSlot->linkAddress}, frame, L, cause) &&
            sw.error)
            pu_->m_scr->AddToScrF(KVO_TRACE_INFO, "Прд Неизвестный Тип идентификатора-%d", type);
    }
    void Fault(const char* text) override
    {
        if (pu_->m_commPrg->m_bTrError)
            Line(text);
    }
    void Line(const char* text) override { pu_->m_scr->AddToScr(text, KVO_TRACE_INFO); }
    bool Monitored(uint32_t address) override { return pu_->m_commPrg->TagInCntrListOut(static_cast<int>(address)); }

private:
    // One table of the requests' function codes, whatever PRM says.
    void FcLine(uint8_t c)
    {
        // Known codes are named under diagnostics trace and unknown ones under error trace; for
        // example, c = 0x5B gives fc 11.
        const uint8_t fc = c & 0x0F;
        const CCommPrg101& cp = *pu_->m_commPrg;
        const char* name = iec101::PrimaryFcName(fc);
        if (name) {
            if (cp.m_bTrDiag)
                Line(name);
        } else if (cp.m_bTrError) {
            pu_->m_scr->AddToScrF(KVO_TRACE_INFO, "Прд Неизвестный FC-%02X", fc);
        }
    }
    CDevPu* pu_;
    iec101::AsduFormat fmt_;
};

}  // namespace

void CDevPu::ObrMek101Out(const uint8_t* frame, uint16_t length)
{
    // The trace is built per call with the current format, so it follows the line's field lengths
    // as they are now.
    PuSentTrace t(this, Format());
    iec101::WalkSentFrame(frame, length, LineLengths(), t);
}
