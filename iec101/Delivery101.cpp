// Delivery of received objects to host tags by the IEC 101 stations: the
// object's tag found and converted, then the shared tail (Delivery.cpp).
#include "Delivery.h"

#include "CommPrg101.h"
#include "DevKp.h"
#include "DevPu.h"
#include "DevScr.h"

// Copies the CP56Time2a fields into locals, so MakeTime works on copies with writeBack false and t
// is left untouched; only the converted time is returned.
double MakeTimeOf(CCommPrg101* cp, const _T_M101* block, const iec101::Cp56& t)
{
    uint8_t day = t.day, month = t.month, year = t.year, hour = t.hour, minute = t.minute;
    uint16_t ms = t.ms;
    double out = 0.0;
    cp->MakeTime(&day, &month, &year, &hour, &minute, &ms, &out, block, false);
    return out;
}

void CCommPrg101::MakeTime(uint8_t* day, uint8_t* month, uint8_t* year, uint8_t* hour, uint8_t* minute,
                           uint16_t* ms, double* out, const _T_M101* block, bool writeBack)
{
    // The time is converted against the line's clock m_dt, as UTC or local by the block's bUTC,
    // with its timeInAdd setting.
    kvoshared::ReceivedTimeRule rule{block->bUTC != 0, block->timeInAdd};
    *out = kvoshared::MakeReceivedTime(m_dt, rule, day, month, year, hour, minute, ms, writeBack);
}

namespace {

bool WriteTraced(CCommPrg* cp, uint32_t address)
{
    // A write is traced only while both the parse and receive switches are on, and then either for
    // every received object (m_bTrAllRecv) or for an address that TagInCntrListIn accepts.
    return cp->m_bTrParse && cp->m_bTrRecv && (cp->m_bTrAllRecv || cp->TagInCntrListIn(static_cast<int>(address)));
}

// Converts the object for its tag and hands it to the shared tail.
void Deliver(CCommPrg101* cp, CDevScr* scr, _T_M101* b, InputTagDesc* d, uint32_t station, uint8_t kind,
             uint32_t address, double value, uint8_t quality, double time, uint16_t ms, double now, bool pu)
{
    d->flags = 0;
    iec101::TagOptions opt{d->bSign != 0, d->bIN != 0, b->typeQuality};
    uint32_t flags = 0;
    // The value is converted by its kind, its quality and the tag's sign and IN options; the host
    // flags it yields go to the descriptor and to the write.
    value = iec101::ReceiveValue(kind, value, quality, opt, &flags);
    d->flags = flags;
    // Option mask 4 keeps a zero time; only the main channel writes; the write counter is the
    // station's slot of wrCount; pu picks the control station's trace text.
    kvoshared::DeliveryRule rule{(b->optMask & M101_OPT_MASK4) != 0, b->chanState == M101_CHAN_MAIN,
                                 &b->wrCount[station], WriteTraced(cp, address), pu, nullptr, nullptr};
    kvoshared::DeliverReceived(cp, scr, now, rule,
                               kvoshared::ReceivedValue{static_cast<int>(d->tagId), value, flags, kind, time, ms});
}

}  // namespace

void CDevKp::WrDataArch(uint8_t kind, uint32_t address, double value, uint8_t quality, double time, uint16_t ms)
{
    double now = m_commPrg->m_dt.OrvTimeNow();
    // Counted before the lookup, so an object whose address has no input tag is still counted as
    // received.
    ++m_tM101->rxCount[0];
    InputTagDesc* d = m_commPrg->FindDataWr(address);
    if (!d)
        return;
    // A controlled station uses slot 0 of the counters.
    Deliver(m_commPrg, m_scr, m_tM101, d, 0, kind, address, value, quality, time, ms, now, false);
}

void CDevPu::WrDataArch(uint8_t kind, uint32_t address, double value, uint8_t quality, double time, uint16_t ms)
{
    double now = m_commPrg->m_dt.OrvTimeNow();
    // Without a current slot, or with a device outside 0..M101_MAX_STATIONS-1, the object is
    // dropped before any counter, since the device indexes rxCount and wrCount.
    if (!m_curSlot || m_curSlot->device < 0 || m_curSlot->device >= M101_MAX_STATIONS)
        return;
    const uint32_t station = static_cast<uint32_t>(m_curSlot->device);
    ++m_tM101->rxCount[station];
    // the input tags of all stations, keyed by tag id: the first of this
    // station with this address
    for (auto& e : m_commPrg->m_DataWrList) {
        // Linear scan of every input tag: only the first tag of this station with this address
        // receives the object, so a later tag with the same pair never does.
        InputTagDesc* d = e.second.get();
        if (d && d->device == station && d->no == address) {
            Deliver(m_commPrg, m_scr, m_tM101, d, station, kind, address, value, quality, time, ms, now, true);
            return;
        }
    }
}
