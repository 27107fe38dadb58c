// Controlled station's transmit trace: a written frame parsed again by the
// codec's walker and traced with the controlled station's function-code
// lines and its tables of object, command and system lines.
#include "CommPrg101.h"
#include "DevKp.h"
#include "DevScr.h"
#include "SentTrace.h"

// Adapter that routes the frame walker's callbacks to this station's trace methods and screen; it
// holds only a non-owning pointer to the station, so each one is built on the stack for a single
// call.
class CDevKp::SentTrace final : public iec101::SentFrameHandler, public iec101::SentSink {
public:
    explicit SentTrace(CDevKp* kp) : kp_(kp) {}
    void Single() override { kp_->ObrMek101SingleOut(); }
    void Fixed(const uint8_t* frame) override { kp_->ObrMek101FixedOut(frame); }
    void Variable(const uint8_t* frame, uint8_t L) override { kp_->ObrMek101VarOut(frame, L); }
    void Fault(const char* text) override
    {
        // Fault texts reach the screen only while error tracing is switched on.
        if (kp_->m_commPrg->m_bTrError)
            Line(text);
    }
    void Line(const char* text) override { kp_->m_scr->AddToScr(text, KVO_TRACE_INFO); }
    // Asks the command program whether this address is on its output check list.
    bool Monitored(uint32_t address) override
    {
        return kp_->m_commPrg->TagInCntrListOut(static_cast<int>(address));
    }

    // Turns the program's integer trace flags into the codec's booleans: send, error, parse,
    // diagnostics and all-send.
    static iec101::SentSwitches Switches(const CCommPrg101& cp)
    {
        return iec101::SentSwitches{cp.m_bTrSend != 0, cp.m_bTrError != 0, cp.m_bTrParse != 0, cp.m_bTrDiag != 0,
                                    cp.m_bTrAllSend != 0};
    }

private:
    CDevKp* kp_;
};

void CDevKp::ObrMek101Out(const uint8_t* frame, uint16_t length)
{
    SentTrace t(this);
    // The walker cuts the written bytes into frames using the line's field lengths and calls
    // Single, Fixed or Variable once per frame.
    iec101::WalkSentFrame(frame, length, LineLengths(), t);
}

void CDevKp::ObrMek101SingleOut()
{
    if (m_commPrg->m_bTrDiag)
        m_scr->AddToScr("Принята контрольная посылка 0xE5", KVO_TRACE_INFO);
}

void CDevKp::ObrMek101FixedOut(const uint8_t* frame)
{
    ObrOutFC(frame);
}

void CDevKp::ObrOutFC(const uint8_t* frame)
{
    SentTrace t(this);
    // Bit 0x40 of the control octet (the primary-station bit) and its low four bits (the function
    // code) choose the function-code line.
    const uint8_t c = frame[0];
    iec101::WriteFcLine(iec101::FcLineKp(Balanced(), (c & 0x40) != 0, c & 0x0F), c, SentTrace::Switches(*m_commPrg),
                        t);
}

void CDevKp::ObrCauseOfTransOut(uint16_t cause)
{
    SentTrace t(this);
    iec101::CauseLine101(t, SentTrace::Switches(*m_commPrg), cause);
}

void CDevKp::ObrMek101VarOut(const uint8_t* frame, uint8_t L)
{
    // With L of zero no frame bytes are traced.
    if (L == 0)
        return;
    ObrOutFC(frame);
    // only user data carries an ASDU
    const uint8_t fc = frame[0] & 0x0F;
    // Example: a control octet of 0x48 gives function code 8 and goes on to the ASDU; 0x4B gives
    // 11 and stops here.
    if (fc != 8 && fc != 3)
        return;
    const iec101::AsduFormat fmt = Format();
    const uint16_t cause = iec101::GetCause(frame, L, fmt).cot;
    SentTrace t(this);
    const iec101::SentSwitches sw = SentTrace::Switches(*m_commPrg);
    // When no table of this dialect knows the type identifier and error tracing is on, the raw
    // type number is written instead.
    if (!iec101::TraceSentAsdu(iec101::kSentDialectKp, fmt, sw, t, iec101::SentStation{false, 0}, frame, L, cause) &&
        sw.error)
        m_scr->AddToScrF(KVO_TRACE_INFO, "Прд Неизвестный Тип идентификатора-%d",
                         iec101::GetType(frame, L, fmt));
}
