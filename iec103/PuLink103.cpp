// Control station's side of the FT1.2 link: the line's hooks of the shared
// primary link, the ASDUs it sends (6, 7, 21), the checks of a station's
// answers with the dispatch of their ASDUs, and the transmit trace.
#include <string.h>

#include "ProtoObject.h"
#include "CommPrg103.h"
#include "DevPu.h"
#include "DevScr.h"
#include "Elements.h"
#include "SentTrace.h"

// ---- hooks of the primary link -------------------------------------------------

iec101::Lengths CDevPu::LineLengths() const
{
    // Built afresh on each call from the settings block, so every frame built or checked uses the
    // field lengths Init stored.
    iec101::Lengths len;
    // the settings are range-checked at Init; the object address is not used
    len.Set(m_pT->linkAddressLength, m_pT->cotLength, m_pT->asduAddressLength, 1);
    return len;
}

ft12::LinkConfig CDevPu::LinkCfg()
{
    const CCommPrg103* cp = m_prg;
    ft12::LinkConfig c;
    c.len = LineLengths();
    c.varFixed = false;
    // bit 0 of this line's option mask is bMask0001: there is no listen mode
    c.listen = false;
    // Copied on every call, so a change of server role shows in the next configuration built.
    c.serverMain = cp->m_bServerMain != 0;
    c.answerTimeout = answerTimeout;
    // Brace order must match LinkTrace's fields: channel, receive, send, error, diagnostics.
    c.tr = ft12::LinkTrace{cp->m_bTrChannel != 0, cp->m_bTrRecv != 0, cp->m_bTrSend != 0, cp->m_bTrError != 0,
                           cp->m_bTrDiag != 0};
    return c;
}

// The link's deadlines and the polling step's now both come from the common services' millisecond
// clock.
int64_t CDevPu::LinkClock(int64_t ms) { return m_prg->GetNewMS64(ms); }
// No trace switch is checked here; every text given is written at info level.
void CDevPu::LinkTrace(const char* text) { m_scr->AddToScr(text, KVO_TRACE_INFO); }
void CDevPu::LinkDump(const uint8_t* bytes, unsigned count)
{
    // DataToScr takes an unsigned short count, so a longer dump is cut to 65535 octets rather than
    // wrapping: 70000 would otherwise become 4464.
    m_scr->DataToScr(bytes, static_cast<unsigned short>(count > 0xFFFF ? 0xFFFF : count));
}

bool CDevPu::WrDataChanal(const uint8_t* bytes, int count)
{
    // Writes through the driver that SetTransport last stored in hostDriver.
    return kvoshared::WriteFailed(m_srv, hostDriver, bytes, count);
}

// ---- ASDUs sent ------------------------------------------------------------------

namespace {

// The variable frame of an ASDU with one object: C, link address, type, VSQ
// 0x81, cause, common address, then the object's octets; into the slot.
void BuildVar(CDevPu& pu, uint8_t type, uint8_t cause, const uint8_t* object, unsigned size)
{
    // Builds into the current slot's buffer, so m_pCurSlot must be the station being polled; the
    // new frame replaces what the slot held.
    StationSlot& s = *pu.m_pCurSlot;
    const iec101::Lengths len = pu.LineLengths();
    // The first four octets are left for the FT1.2 variable header that WrapVariable fills in.
    uint8_t* at = s.buf + 4;
    unsigned k = 0;
    // 0x43 is PRM with function code 3 (user data, confirm expected); the slot's frame count bits
    // are ORed in.
    at[k++] = static_cast<uint8_t>(0x43 | s.fcbFcv);
    // The link address takes 0 to 2 octets by linkAddressLength, so k counts only what was
    // written.
    k += iec101::AddLinkAddr(at + k, s.linkAddress, len);
    at[k++] = type;
    // VSQ 0x81 is the SQ bit with one object.
    at[k++] = 0x81;
    k += iec101::AddCause(at + k, cause, len);
    k += iec101::AddCa(at + k, s.asduAddress, len);
    memcpy(at + k, object, size);
    k += size;
    // With one octet each for link, cause and common address, type 7 gives k = 1 + 1 + 1 + 1 + 1 +
    // 1 + 3 = 9, the L that SentTrace103 expects.
    s.length = iec101::WrapVariable(s.buf, k);
}

void Prepared(CDevPu& pu, const char* text)
{
    // Traced only when both the parse and send switches are on.
    if (pu.m_prg->m_bTrParse && pu.m_prg->m_bTrSend)
        pu.m_scr->AddToScr(text, KVO_TRACE_INFO);
}

}  // namespace

void CDevPu::PrepareVar6(uint8_t fun, uint8_t inf)
{
    const _T_M103* b = m_pT;
    COrvDT& dt = m_prg->m_dt;
    double t = dt.OrvTimeNow();
    kvoSystemTime st;
    // With bUTC the time goes out as UTC; otherwise timeOutAdd is added before converting to local
    // time.
    if (b->bUTC) {
        dt.OrvTimeUtc(t, &st);
    } else {
        t += b->timeOutAdd;
        dt.OrvTimeLocal(t, &st);
    }
    iec101::Cp56 c = {};
    // The CP56 millisecond field carries the seconds too: 42 s 250 ms gives 42250.
    c.ms = static_cast<uint16_t>(st.second * 1000 + st.msec);
    c.minute = static_cast<uint8_t>(st.minute);
    c.hour = static_cast<uint8_t>(st.hour);
    c.day = static_cast<uint8_t>(st.day);
    c.dow = static_cast<uint8_t>(st.dayOfWeek);
    c.month = static_cast<uint8_t>(st.month);
    // Seven-bit year from 2000; the double modulo keeps earlier years in range, e.g. one year
    // before gives (-1 % 128 + 128) % 128 = 127.
    c.year = static_cast<uint8_t>(((st.year - 2000) % 128 + 128) % 128);
    // Function type and information number, then the seven CP56 octets from offset 2: nine octets
    // in all.
    uint8_t o[9] = {fun, inf};
    iec101::PutCp56(o + 2, c);
    // Cause 8 is what SyncDone expects back in rxCot.
    BuildVar(*this, 6, 8, o, sizeof o);
    Prepared(*this, "Подготовлена посылка с типом 6(Синхронизация времени)");
}

void CDevPu::PrepareVar7(uint8_t fun, uint8_t inf, uint8_t scn)
{
    const uint8_t o[3] = {fun, inf, scn};
    BuildVar(*this, 7, 9, o, sizeof o);
    Prepared(*this, "Подготовлена посылка с типом 7(Инициализация общего опроса)");
}

void CDevPu::PrepareVar21(const _DataGin* g)
{
    // GIN goes high octet first: 0x1234 gives 0x12 then 0x34; the cause comes from the queued
    // entry, not a fixed value.
    const uint8_t o[7] = {g->fun, g->inf, g->rii, g->nog, static_cast<uint8_t>(g->gin >> 8),
                          static_cast<uint8_t>(g->gin & 0xFF), g->kod};
    BuildVar(*this, 21, g->cot, o, sizeof o);
    Prepared(*this, "Подготовлена посылка с типом 21(Групповая команда)");
}

// ---- received frames ---------------------------------------------------------------

void CDevPu::ObrMek103SingleIn()
{
    // A single 0xE5 has no address, so it is credited to the station being polled; Step::Ack
    // counts bE5 as an acknowledgement.
    m_pCurSlot->bE5 = 1;
    if (m_prg->m_bTrDiag && m_prg->m_bTrRecv)
        m_scr->AddToScr("Принята контрольная посылка 0xE5", KVO_TRACE_INFO);
}

namespace {

// Another station's answer, or our own request echoed on a two-wire line:
// traced and dropped before anything of it reaches the slot, so the request
// awaiting its answer is repeated as it was and the station keeps the line.
bool Foreign(CDevPu& pu, const uint8_t* frame, size_t size, bool variable)
{
    const CCommPrg103* cp = pu.m_prg;
    const StationSlot& s = *pu.m_pCurSlot;
    const iec101::Lengths len = pu.LineLengths();
    // Variable frames are traced on the error switch alone, fixed frames only with the receive
    // switch as well.
    const bool traced = cp->m_bTrError && (variable || cp->m_bTrRecv);
    // With a link address length of 0 there is nothing to compare and only the PRM check applies.
    if (len.link()) {
        const uint32_t link = iec101::GetLinkAddr(frame, size, len);
        if (link != s.linkAddress) {
            if (traced) {
                const char* text =
                    pu.nStations >= 2
                        ? "Прм Несоответствие номеров КП в кадре и описателе канала. %d-%d. Обрабатывать не буду"
                        : variable ? "Прм Разные номера LINK_ADDRESS в кадре %d-%d. Обрабатывать не буду"
                                   : "Прм Разные LINK_ADDRESS в кадре и описателе канала. %d-%d. Обрабатывать не буду";
                pu.m_scr->AddToScrF(KVO_TRACE_INFO, text, static_cast<int>(link), static_cast<int>(s.linkAddress));
            }
            return true;
        }
    }
    // PRM set means a primary station sent it, such as our own request echoed back; it is never
    // taken as an answer.
    if (frame[0] & ft12::kPrm) {
        if (traced)
            pu.m_scr->AddToScr("Прм PRM != 0 (сообщение от первичной станции). Обрабатывать не буду", KVO_TRACE_INFO);
        return true;
    }
    return false;
}

}  // namespace

void CDevPu::ObrMek103FixedIn()
{
    const uint8_t* f = rxFrame.get();
    // A fixed frame's address follows the control octet, so the size is 1 plus the link octets,
    // e.g. 2 for a one-octet address.
    if (Foreign(*this, f, 1u + LineLengths().link(), false))
        return;
    // ACD and DFC are noted only once the frame is known to be this station's answer; ObrInFC then
    // records its function code.
    NoteAcdDfc(f[0], true);
    ObrInFC();
}

void CDevPu::ObrMek103VarIn()
{
    StationSlot& s = *m_pCurSlot;
    const uint8_t* f = rxFrame.get();
    const iec101::AsduFormat fmt = iec101::AsduFormat::For101(LineLengths());
    const uint8_t L = s.rx.len;
    // no header field is read from a frame too short to hold the header
    if (L < fmt.ioaPos()) {
        // ioaPos counts from the control octet: with one-octet fields it is 6, so a frame with L
        // of 5 is dropped.
        if (m_prg->m_bTrError)
            m_scr->AddToScrF(KVO_TRACE_INFO, "Несоответствие длины кадра и Объектов информации. %d %d. Обрабатывать не буду",
                             static_cast<int>(L), static_cast<int>(fmt.ioaPos()));
        return;
    }
    if (Foreign(*this, f, L, true))
        return;
    const uint32_t ca = iec101::GetAddrKp(f, L, fmt);
    const iec101::Cause cause = iec101::GetCause(f, L, fmt);
    // compared without the originator
    s.rxCot = cause.cot;
    s.rxPn = cause.pn;
    const uint8_t type = iec101::GetType(f, L, fmt);
    // Types 100 and 103 pass whatever their common address; any other type with another address
    // gets SendFix10_11 and is not decoded.
    if (type != 100 && type != 103 && ca != s.asduAddress) {
        if (m_prg->m_bTrError)
            m_scr->AddToScrF(KVO_TRACE_INFO, "Прм Разные номера КП в кадре и описателе канала. %d-%d. Обрабатывать не буду",
                             static_cast<int>(ca), static_cast<int>(s.asduAddress));
        SendFix10_11();
        return;
    }
    NoteAcdDfc(f[0], true);
    ObrInFC();
    // Only function codes 7 and 8 go on to the ASDU; any other leaves just its function-code flag
    // for the polling step.
    if (s.rxFc != 7 && s.rxFc != 8)
        return;
    // A type the decoder does not know gets the same SendFix10_11 as a foreign address.
    if (!iec103::IsDecoded(type)) {
        if (m_prg->m_bTrError)
            m_scr->AddToScrF(KVO_TRACE_INFO, "Неизвестный Тип идентификатора-%d", type);
        SendFix10_11();
        return;
    }
    DecodeAsdu();
}

// ---- transmit trace ----------------------------------------------------------------

namespace {

// Callbacks for WalkSentFrame: the function code of each fixed or variable frame is traced, and
// for user data the ASDU's type, cause and fields, each text under its own switch.
class SentTrace103 final : public iec101::SentFrameHandler {
public:
    explicit SentTrace103(CDevPu* pu) : pu_(pu), cp_(*pu->m_prg) {}
    void Single() override {}
    void Fixed(const uint8_t* frame) override { FcLine(frame[0]); }
    void Variable(const uint8_t* frame, uint8_t L) override
    {
        // An empty variable frame has no control octet to read.
        if (L == 0)
            return;
        FcLine(frame[0]);
        // Only function code 3 carries an ASDU here; other variable frames get just their
        // function-code line.
        if ((frame[0] & 0x0F) != 3)
            return;
        const iec101::Lengths len = pu_->LineLengths();
        const iec101::AsduFormat fmt = iec101::AsduFormat::For101(len);
        // Too short for the header: nothing past it is read.
        if (L < fmt.ioaPos())
            return;
        struct Row {
            uint8_t type;
            uint8_t extra;   // L = LL + CL + AL + extra
        };
        // extra is control, type and VSQ plus the object octets: type 6 is 3 + 9 = 12, type 7 is 3
        // + 3 = 6, type 21 is 3 + 7 = 10, as PrepareVar6, 7 and 21 build them.
        static const Row kRows[] = {{6, 12}, {7, 6}, {21, 10}};
        const uint8_t type = iec101::GetType(frame, L, fmt);
        const Row* row = nullptr;
        for (const Row& r : kRows)
            if (r.type == type)
                row = &r;
        if (!row) {
            if (cp_.m_bTrError)
                Line(KvoFormat("Прд Неизвестный Тип идентификатора-%d", type).c_str());
            return;
        }
        const uint16_t cot = iec101::GetCause(frame, L, fmt).cot;
        const int ca = static_cast<int>(iec101::GetAddrKp(frame, L, fmt));
        const char* causeText = iec103::CauseOutText(cot);
        if (causeText && cp_.m_bTrDiag)
            Line(causeText);
        else if (!causeText && cp_.m_bTrError)
            Line(KvoFormat("Прд Неизвестная причина передачи:%d", cot).c_str());
        // With one-octet fields type 7 needs 1 + 1 + 1 + 6 = 9; a mismatch is traced whatever the
        // switches are.
        const unsigned want = len.link() + len.cot() + len.ca() + row->extra;
        if (L != want) {
            Line(KvoFormat("Несоответствие длины кадра и Объектов информации. %d %d. Обрабатывать не буду", L, want)
                     .c_str());
            return;
        }
        // The decoded text needs both parse and send switches, as Prepared does.
        if (!(cp_.m_bTrParse && cp_.m_bTrSend))
            return;
        // o[0] and o[1] are the function type and information number that every row starts with.
        const uint8_t* o = frame + fmt.ioaPos();
        if (type == 6) {
            // CP56 starts after those two octets; the year is shown as 2000 plus its seven bits.
            const iec101::Cp56 t = iec101::GetCp56(o + 2);
            Line(KvoFormat("Прд <Синхронизация времени>. Тип:6/%d КП:%d. Адр:%d/%d. %02d/%02d/%04d %02d:%02d:%02d.%03d/%d",
                           cot, ca, o[0], o[1], t.day, t.month, t.year + 2000, t.hour, t.minute, t.ms / 1000,
                           t.ms % 1000, t.su)
                     .c_str());
        } else if (type == 7) {
            Line(KvoFormat("Прд <Инициализация общего опроса>. Тип:7/%d КП:%d. Адр:%d/%d. SCN:%d", cot, ca, o[0], o[1],
                           o[2])
                     .c_str());
        } else {
            Line(KvoFormat("Прд <Групповая команда>. Тип:21/%d КП:%d. Адр:%d/%d. RII:%d NOG:%d GIN:%04X KOD:%d", cot, ca,
                           o[0], o[1], o[2], o[3], o[4] * 256 + o[5], o[6])
                     .c_str());
        }
    }
    // Faults the walker reports are traced only under the error switch.
    void Fault(const char* text) override
    {
        if (cp_.m_bTrError)
            Line(text);
    }

private:
    void Line(const char* text) { pu_->m_scr->AddToScr(text, KVO_TRACE_INFO); }
    void FcLine(uint8_t c)
    {
        // The low four bits of the control octet are the function code: a known name is traced
        // under diagnostics, an unknown code under errors.
        const uint8_t fc = c & 0x0F;
        const char* name = iec101::PrimaryFcName(fc);
        if (name) {
            if (cp_.m_bTrDiag)
                Line(name);
        } else if (cp_.m_bTrError) {
            Line(KvoFormat("Прд Неизвестный FC-%02X", fc).c_str());
        }
    }
    CDevPu* pu_;
    // Bound at construction to this station's common services; the tracer lives only within
    // ObrMek103Out.
    const CCommPrg103& cp_;
};

}  // namespace

void CDevPu::ObrMek103Out(const uint8_t* frame, uint16_t length)
{
    SentTrace103 t(this);
    // The walker gets the same field lengths the frame was built with, so it splits the header as
    // BuildVar laid it out.
    iec101::WalkSentFrame(frame, length, LineLengths(), t);
}
