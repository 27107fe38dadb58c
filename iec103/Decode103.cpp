// Received ASDUs of the current station to their decoders, and each decoded
// value to the tag of its descriptor through the family's delivery tail.
#include <string.h>

#include "Delivery.h"
#include "CommPrg103.h"
#include "DevPu.h"
#include "DevScr.h"

namespace {

// What the decoders hand to the control station.
class RxSink103 final : public iec103::Sink {
public:
    // The sink only holds the control station, and every callback reaches the station's current
    // slot, block and services through it. It is built on the stack for one decode call.
    explicit RxSink103(CDevPu* pu) : pu_(pu) {}
    void Trace(const char* text) override { pu_->m_scr->AddToScr(text, KVO_TRACE_INFO); }
    bool Monitored(const iec103::Value& v) override
    {
        // The value's five source keys are looked up as a tag through the server. An id of 0 means
        // no tag was found, so the value counts as not monitored.
        const uint32_t id = pu_->FoundTagSource(v.function, v.fun, v.inf, v.element, v.gin);
        return id != 0 && pu_->m_prg->TagInCntrListIn(static_cast<int>(id));
    }
    void ClassPoll() override { pu_->SendFix10_11(); }
    void ResetCause() override { pu_->ResetCause(); }
    double Time4(uint8_t hour, uint8_t minute, uint16_t ms, uint8_t summer) override
    {
        // The four-octet time is dated with the control station's block, which supplies bUTC and
        // the time offsets.
        return pu_->m_prg->MakeTime4(hour, minute, ms, pu_->m_pT, summer);
    }
    void Write(const iec103::Value& v) override
    {
        pu_->WrDataArch(v.kind, v.function, v.fun, v.inf, v.element, v.gin, v.value, v.flags, v.time, v.ms);
    }
    void Done(iec103::Done which) override
    {
        // Marks the current station's flag: the sync flag, the interrogation flag, or the
        // generic-read flag for any other value.
        StationSlot& s = *pu_->m_pCurSlot;
        (which == iec103::DONE_SYNC ? s.bSyncDone : which == iec103::DONE_GI ? s.bGiDone : s.bGinDone) = 1;
    }

private:
    CDevPu* pu_;
};

}  // namespace

// The address format is rebuilt from the line's field lengths on each call. The five trace
// switches become booleans, so the decoder sees the services' current settings.
iec103::Ctx CDevPu::DecodeCtx() const
{
    const CCommPrg103& cp = *m_prg;
    return iec103::Ctx{iec101::AsduFormat::For101(LineLengths()),
                       iec103::RxSwitches{cp.m_bTrError != 0, cp.m_bTrRecv != 0, cp.m_bTrParse != 0,
                                          cp.m_bTrDiag != 0, cp.m_bTrAllRecv != 0}};
}

void CDevPu::DecodeAsdu()
{
    RxSink103 sink(this);
    // The frame is in rxFrame, and the current slot's rx.len holds its L.
    iec103::DecodeAsdu(DecodeCtx(), sink, rxFrame.get(), m_pCurSlot->rx.len, m_pCurSlot->rxCot);
}

bool CDevPu::ObrCauseOfTransIn(bool trace)
{
    RxSink103 sink(this);
    return iec103::CauseOfTransIn(DecodeCtx(), sink, m_pCurSlot->rxCot, trace);
}

// Values for a device index outside the table are dropped before they are counted. Otherwise the
// receive counter of the station rises even when no descriptor matches.
void CDevPu::WrDataArch(uint8_t kind, uint8_t function, uint8_t fun, int32_t inf, int32_t element, uint16_t gin,
                        double value, uint8_t flags, double time, uint16_t ms)
{
    _T_M103* b = m_pT;
    const double now = m_prg->m_dt.OrvTimeNow();
    const StationSlot& s = *m_pCurSlot;
    if (s.device < 0 || s.device >= M103_MAX_STATIONS)
        return;
    const uint32_t station = static_cast<uint32_t>(s.device);
    ++b->rxCount[station];
    InputTagDesc103* d = nullptr;
    // This is a linear search for the first descriptor whose device and all five source keys
    // match. A value that no tag takes is counted but never written.
    for (auto& e : m_DataWrList) {
        InputTagDesc103* c = e.second.get();
        if (c && c->device == station && c->function == function && c->typeFun == fun &&
            c->no == static_cast<uint32_t>(inf) && c->element == static_cast<uint32_t>(element) && c->gin == gin) {
            d = c;
            break;
        }
    }
    if (!d)
        return;
    uint32_t host = 0;
    // With typeQuality 0 or 2, the received flags map to host flags: for TS, bit 1 marks the point
    // invalid; for TI, bit 0 sets HF_OV and bit 1 adds 1. For example, TI with flags 3 gives HF_OV
    // + 1. Any other typeQuality writes the value with host flags 0.
    if (b->typeQuality == 0 || b->typeQuality == 2) {
        if (kind == iec103::KIND_TS && (flags & 0x2))
            host = iec101::HF_POINT_INVALID;
        if (kind == iec103::KIND_TI) {
            if (flags & 0x1)
                host |= iec101::HF_OV;
            if (flags & 0x2)
                host += 0x1;
        }
    }
    d->flags = host;
    const CCommPrg103& cp = *m_prg;
    // A value is traced only when the parse and receive traces are both on, and only if all
    // received values are traced or the tag is in the monitored receive list.
    const bool traced = cp.m_bTrParse && cp.m_bTrRecv &&
                        (cp.m_bTrAllRecv || m_prg->TagInCntrListIn(static_cast<int>(d->tagId)));
    // The rule carries mask bit 0, whether this channel is main (chanState 1), and the station's
    // written-value counter for the delivery tail to update.
    kvoshared::DeliveryRule rule{(b->optMask & M103_OPT_MASK0001) != 0, b->chanState == 1, &b->wrCount[station],
                                 traced, true, nullptr, nullptr};
    kvoshared::DeliverReceived(m_prg, m_scr, now, rule,
                               kvoshared::ReceivedValue{static_cast<int>(d->tagId), value, host, kind, time, ms});
}

uint32_t CDevPu::FoundTagSource(uint8_t function, uint8_t fun, int32_t inf, int32_t element, uint16_t gin)
{
    // Without a server or its lookup function, no tag is found.
    if (!m_srv || !m_srv->TagFindBySource)
        return 0;
    kvoPropValue key[5];
    // The keys are zeroed so that every part of each key not set below is 0.
    memset(key, 0, sizeof key);
    const int32_t v[5] = {function, fun, inf, element, gin};
    for (int i = 0; i < 5; ++i) {
        key[i].type = KVO_PROP_INT;
        key[i].value.i = v[i];
    }
    kvoTag* tag = m_srv->TagFindBySource(m_line, 0, key);
    return tag ? tag->id : 0;
}
