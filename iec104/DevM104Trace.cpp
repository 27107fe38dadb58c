// Trace of the frames an IEC 104 line has sent: I and S frames by their
// sequence numbers, U frames by function, and the ASDU of an I frame through
// the shared sent-ASDU trace with IEC 104's tables.  It only reads the frame.
#include "Apci.h"
#include "CommPrg104.h"
#include "DevM104.h"
#include "DevScr.h"
#include "SentTrace104.h"

namespace {

class TraceSink : public iec101::SentSink {
public:
    explicit TraceSink(CDevM104* d) : d_(d) {}
    void Line(const char* text) override { d_->m_scr->AddToScr(text, KVO_TRACE_INFO); }
    bool Monitored(uint32_t address) override { return d_->m_comm->TagInCntrListOut(static_cast<int>(address)); }

private:
    CDevM104* d_;
};

}  // namespace

void CDevM104::ObrMek104VarOut(const uint8_t* apdu, int length)
{
    if (!apdu || length < 4 || length > apci::kMaxLength)
        return;
    CCommPrg104* cp = m_comm;
    switch (apci::FormatOf(apdu[0])) {
    case apci::FMT_U:
        ObrFormatOutU(apdu);
        return;
    case apci::FMT_S:
        if (cp->m_bTrFrameIS && cp->m_bTrSend)
            m_scr->AddToScrF(KVO_TRACE_INFO, "Прд кадр S:%d", apci::GetNr(apdu));
        return;
    case apci::FMT_I:
        break;
    }
    if (cp->m_bTrFrameIS) {
        if (!cp->m_bTrSend)
            return;
        m_scr->AddToScrF(KVO_TRACE_INFO, "Прд кадр I:%d/%d", apci::GetNs(apdu), apci::GetNr(apdu));
    }
    if (!(cp->m_bTrParse && cp->m_bTrSend))
        return;
    const iec101::AsduFormat fmt = Fmt();
    const uint8_t L = static_cast<uint8_t>(length);
    // the readers change nothing (a sent frame is no received cause)
    const uint16_t cot = iec101::GetCause(apdu, L, fmt).cot;
    const iec101::SentSwitches sw{cp->m_bTrSend != 0, cp->m_bTrError != 0, cp->m_bTrParse != 0, cp->m_bTrDiag != 0,
                                  cp->m_bTrAllSend != 0};
    TraceSink sink(this);
    if (!iec101::TraceSentAsdu(iec101::kSentDialect104, fmt, sw, sink, iec101::SentStation{false, 0}, apdu, L, cot))
        m_scr->AddToScrF(KVO_TRACE_INFO, "Подготовил неизвестный Тип идентификатора:%d",
                         iec101::GetType(apdu, L, fmt));
}
