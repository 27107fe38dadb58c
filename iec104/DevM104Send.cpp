// ASDUs the IEC 104 station object sends: its role in the family's monitor
// encoders (the 104 header, quality and time profile), the one-object
// command and system builders, the transmit scheduling and the quasi-cycle.
#include <string.h>

#include "CommPrg104.h"
#include "DevM104.h"
#include "DevScr.h"
#include "MonitorEncode.h"
#include "SendQueue.h"

namespace {

// Host flags onto the quality octet, in this order: a substituted value
// (0x800) is valid whatever 0x2 said, and blocked (0x80) also means
// substituted.
struct QualityStep {
    int64_t host;
    uint8_t set;
    uint8_t clear;
};
const QualityStep kQuality104[] = {
    {0x2, 0x80, 0}, {0x4, 0x40, 0}, {0x80, 0x30, 0}, {0x800, 0x20, 0x80}, {0x8, 0x10, 0},
};

uint8_t Quality104(uint8_t kind, int64_t flags, uint32_t typeQuality)
{
    if (typeQuality > 1)
        return 0;
    if (kind == iecenc::QK_TII)
        return (flags & 0x2) ? 0x80 : 0;
    uint8_t q = 0;
    for (const QualityStep& s : kQuality104)
        if (flags & s.host)
            q = static_cast<uint8_t>((q & ~s.clear) | s.set);
    if (kind == iecenc::QK_TI && (flags & 0x40))
        q |= 0x01;
    return q;
}

// The station object as a sender of the family's encoders: the APDU with four
// zero control octets from the start byte, the station's own common address.
class Encode104Role final : public iecenc::EncodeRole {
public:
    Encode104Role(CDevM104* d, int station) : d_(d), station_(station) {}

    iecenc::EncodeSettings Settings() override
    {
        const _T_M104* t = d_->m_T_M104;
        return iecenc::SettingsOf(*t, d_->Fmt().len, t->maxFrameSize < 249 ? t->maxFrameSize : 249);
    }
    COrvDT& Dt() override { return d_->m_comm->m_dt; }
    uint8_t* Buf() override { return buf_; }
    unsigned HeaderSize() override { return 2 + d_->Fmt().ioaPos(); }
    uint16_t Finish(uint8_t type, uint8_t vsq, uint16_t cause, uint32_t ca, unsigned end) override
    {
        const iec101::AsduFormat f = d_->Fmt();
        uint8_t* apdu = buf_ + 2;
        buf_[0] = 0x68;
        buf_[1] = static_cast<uint8_t>(end - 2);
        memset(apdu, 0, 4);
        apdu[f.typePos] = type;
        apdu[f.vsqPos()] = vsq;
        iec101::AddCause(apdu + f.cotPos(), cause, f.len);
        iec101::AddCa(apdu + f.caPos(), ca, f.len);
        length_ = static_cast<uint16_t>(end);
        return length_;
    }
    uint32_t MonitorCa() override
    {
        const uint32_t ca = d_->m_NciOut[station_].asduAddress;
        return ca ? ca : d_->m_T_M104->asduAddressOut;
    }
    void Built(uint8_t type, uint16_t cause, unsigned n, bool monitored) override
    {
        d_->m_T_M104->txCount[station_] += n;
        CCommPrg104* cp = d_->m_comm;
        if (cp->m_bTrParse && cp->m_bTrSend && (cp->m_bTrAllSend || monitored))
            d_->m_scr->AddToScrF(KVO_TRACE_INFO, "Подготовлена посылка с типом %d. КП:%d. Причина:%d", type,
                                 static_cast<int>(MonitorCa()), cause);
    }
    bool MonitoredOut(int32_t no) override { return d_->m_comm->TagInCntrListOut(no); }
    void NoValue(const _DataKp& item, const iecenc::MonRow& row) override
    {
        if (!d_->m_comm->m_bTrError)
            return;
        if (row.type == 30)
            d_->m_scr->AddToScrF(KVO_TRACE_INFO, "Нет значения в тег:%d. Передавать не буду:%f/%f",
                                 static_cast<int>(item.tagId), item.dtcp, item.dt);
        else
            d_->m_scr->AddToScrF(KVO_TRACE_INFO, "Нет значения в тег:%d. Передавать не буду",
                                 static_cast<int>(item.tagId));
    }
    // timed items of a common queue go singly: nothing is misplaced
    void Misplaced(int, const iecenc::MonRow&) override {}

    uint8_t Quality(uint8_t kind, int64_t hostFlags, uint32_t typeQuality) override
    {
        return Quality104(kind, hostFlags, typeQuality);
    }
    bool TimeInvalid() override { return d_->m_T_M104->bTimeValidTag && !d_->m_T_M104->bTimeValid; }
    bool ReplaceCause1() override { return false; }
    bool SqFitCountsAddress() override { return true; }

    // The frame built last into `frame`; its length, 0 when none.
    uint8_t CopyTo(_DataSend104* frame) const
    {
        const uint16_t n = length_ <= sizeof frame->buf ? length_ : 0;
        memcpy(frame->buf, buf_, n);
        frame->length = static_cast<uint8_t>(n);
        return frame->length;
    }

private:
    CDevM104* d_;
    int station_;
    uint16_t length_ = 0;
    uint8_t buf_[1024] = {};
};

// The order in which each scheduler tries the types for one frame.
const uint8_t kOrderComm[] = {1, 3, 2, 4, 30, 31, 10, 12, 14, 34, 35, 36, 9, 11, 13, 15};
const uint8_t kOrderTs[] = {1, 3, 2, 4, 30, 31};
const uint8_t kOrderTi[] = {10, 12, 14, 34, 35, 36, 9, 11, 13, 15};

// The one-object ASDUs: type, how the common address is written (AddKpOut,
// or AddKpIn for an activation) and the trace of the built frame (arguments:
// none, the cause, or the common address and the cause).
enum Builder { B_45KP, B_46KP, B_45PU, B_46PU, B_70, B_100, B_103, B_105 };
enum TraceArgs : uint8_t { TA_NONE, TA_COT, TA_CA_COT };
struct BuilderRow {
    uint8_t type;
    bool kpInOnActivation;
    TraceArgs args;
    const char* text;
};
const BuilderRow kBuilders[] = {
    {45, false, TA_COT, "Подготовлена посылка с типом 45. Причина:%d"},
    {46, false, TA_COT, "Подготовлена посылка с типом 46. Причина:%d"},
    {45, false, TA_NONE, "Подготовлена посылка с типом 45"},
    {46, false, TA_NONE, "Подготовлена посылка с типом 46"},
    {70, false, TA_CA_COT, "Подготовлена посылка с типом 70. КП:%d. Причина:%d"},
    {100, true, TA_COT, "Подготовлена посылка с типом 100. Причина:%d"},
    {103, true, TA_COT, "Подготовлена посылка с типом 103. Причина:%d"},
    {105, false, TA_COT, "Подготовлена посылка с типом 105. Причина:%d"},
};

void Build(CDevM104* d, Builder b, _DataSend104* frame, uint16_t cot, uint32_t ca, uint32_t ioa,
           const uint8_t* element, unsigned size)
{
    if (!frame)
        return;
    const BuilderRow& row = kBuilders[b];
    const _T_M104* t = d->m_T_M104;
    // both writers put the line's own common address in place of 0
    const bool kpIn = row.kpInOnActivation && (cot & 0x3F) == 6;
    if (!ca)
        ca = kpIn ? t->asduAddressIn : t->asduAddressOut;
    Encode104Role role(d, 0);
    iecenc::BuildOneObject(role, row.type, cot, ca, ioa, element, size);
    *frame = _DataSend104();
    role.CopyTo(frame);
    CCommPrg104* cp = d->m_comm;
    if (!(cp->m_bTrParse && cp->m_bTrSend))
        return;
    switch (row.args) {
    case TA_NONE:
        d->m_scr->AddToScr(row.text, KVO_TRACE_INFO);
        break;
    case TA_COT:
        d->m_scr->AddToScrF(KVO_TRACE_INFO, row.text, static_cast<int>(cot));
        break;
    case TA_CA_COT:
        d->m_scr->AddToScrF(KVO_TRACE_INFO, row.text, static_cast<int>(ca), static_cast<int>(cot));
        break;
    }
}

}  // namespace

// ---- monitor ASDUs -------------------------------------------------------------------

uint8_t CDevM104::PrepareVarType(_DataSend104* frame, uint8_t type, uint8_t mode, uint16_t cot, int station)
{
    if (!frame)
        return 0;
    frame->length = 0;
    const iecenc::MonRow* row = iecenc::MonRowOf(type);
    const int kind = Kind104OfType(type);
    if (!row || kind < 0 || mode > 3 || station < 0 || station >= M104_MAX_STATIONS)
        return 0;
    iecenc::QueueJob job;
    job.queue = &m_NciOut[station].m_ListQueue[mode == 0 ? kind : Q104_Comm + (mode - 1)];
    job.mixed = mode != 0;
    job.sqRuns = mode != 0;
    job.misplacedZ = -1;
    job.cause = cot;
    Encode104Role role(this, station);
    if (!iecenc::EncodeMonitor(role, *row, job))
        return 0;
    return role.CopyTo(frame);
}

uint8_t CDevM104::PrepareQualityTs(int64_t flags) const
{
    return Quality104(iecenc::QK_TS, flags, m_T_M104->typeQuality);
}

uint8_t CDevM104::PrepareQualityTi(int64_t flags) const
{
    return Quality104(iecenc::QK_TI, flags, m_T_M104->typeQuality);
}

uint8_t CDevM104::PrepareQualityTii(int64_t flags) const
{
    return Quality104(iecenc::QK_TII, flags, m_T_M104->typeQuality);
}

// ---- command and system ASDUs -----------------------------------------------------------

void CDevM104::PrepareVar45Kp(_DataSend104* frame, uint8_t cot)
{
    // the mirror carries the command's test bit as received
    Build(this, B_45KP, frame, static_cast<uint16_t>(cot | m_tuTest), m_tuCa, m_tuIoa, &m_tuSco, 1);
}

void CDevM104::PrepareVar46Kp(_DataSend104* frame, uint8_t cot)
{
    Build(this, B_46KP, frame, static_cast<uint16_t>(cot | m_tuTest), m_tuCa, m_tuIoa, &m_tuSco, 1);
}

// S/E and the state from the command, the qualifier from the line.
static uint8_t PuCommandByte(const _T_M104* t, uint8_t command)
{
    return static_cast<uint8_t>((command & 0x83) | ((t->timeQU_TU & 0x1F) << 2));
}

void CDevM104::PrepareVar45Pu(_DataSend104* frame, uint32_t ioa, uint8_t command, uint16_t ca)
{
    const uint8_t sco = PuCommandByte(m_T_M104, command);
    Build(this, B_45PU, frame, 6, ca, ioa, &sco, 1);
}

void CDevM104::PrepareVar46Pu(_DataSend104* frame, uint32_t ioa, uint8_t command, uint16_t ca)
{
    const uint8_t dco = PuCommandByte(m_T_M104, command);
    Build(this, B_46PU, frame, 6, ca, ioa, &dco, 1);
}

void CDevM104::PrepareVar70(_DataSend104* frame, uint32_t ioa, uint16_t cot, int station)
{
    const uint8_t coi = 0;
    const uint32_t ca = station >= 0 && station < M104_MAX_STATIONS ? m_NciOut[station].asduAddress : 0;
    Build(this, B_70, frame, cot, ca, ioa, &coi, 1);
}

void CDevM104::PrepareVar100(_DataSend104* frame, uint32_t ioa, uint8_t qoi, uint16_t cot, uint16_t ca)
{
    Build(this, B_100, frame, cot, ca, ioa, &qoi, 1);
}

void CDevM104::PrepareVar103(_DataSend104* frame, uint32_t ioa, uint16_t cot, uint16_t ca)
{
    uint8_t time[7];
    Encode104Role role(this, 0);
    iecenc::PutTimeTag(role, time, 7, m_comm->m_dt.OrvTimeNow());
    Build(this, B_103, frame, cot, ca, ioa, time, 7);
}

void CDevM104::PrepareVar105(_DataSend104* frame, uint32_t ioa, uint16_t cot, uint8_t qrp, int station)
{
    const uint32_t ca = station >= 0 && station < M104_MAX_STATIONS ? m_NciOut[station].asduAddress : 0;
    Build(this, B_105, frame, cot, ca, ioa, &qrp, 1);
}

// ---- transmit scheduling ------------------------------------------------------------------

// The first type of the order with objects in the queue: one frame at the
// back of the transmit list.
static bool SendFirst(CDevM104* d, const uint8_t* order, size_t n, uint8_t mode, uint16_t cot, int station)
{
    for (size_t i = 0; i < n; ++i) {
        _DataSend104 f;
        if (d->PrepareVarType(&f, order[i], mode, cot, station)) {
            d->AddQueueSend(&f, true);
            return true;
        }
    }
    return false;
}

bool CDevM104::ObrQueueComm(uint8_t mode, uint16_t cot, int station)
{
    return SendFirst(this, kOrderComm, sizeof kOrderComm, mode, cot, station);
}

bool CDevM104::ObrQueueCommTs(uint8_t mode, uint16_t cot, int station)
{
    return SendFirst(this, kOrderTs, sizeof kOrderTs, mode, cot, station);
}

bool CDevM104::ObrQueueCommTi(uint8_t mode, uint16_t cot, int station)
{
    return SendFirst(this, kOrderTi, sizeof kOrderTi, mode, cot, station);
}

// ---- quasi-cycle ---------------------------------------------------------------------------

void CDevM104::PrepareDataCikl(int)
{
    CCommPrg104* cp = m_comm;
    // a new filling of the list is walked from its start
    if (m_kvCiklIter.gen != cp->OutListGeneration()) {
        m_kvCiklIter = iecq::KvCiklIter();
        m_kvCiklIter.atEnd = false;
        m_kvCiklIter.gen = cp->OutListGeneration();
    }
    const _DataKp* item = iecq::KvCiklNext(*cp->m_DataOutList, cp->OutListGeneration(), m_kvCiklIter);
    if (!item)
        return;
    // the copy goes to the item's own station: a value never leaves under
    // another station's common address
    if (item->device >= static_cast<uint32_t>(StationsOut())) {
        if (cp->m_bTrQueue && cp->m_bTrError)
            m_scr->AddToScrF(KVO_TRACE_INFO, "Квазицикл. Станция %u вне списка КП. N:%d", item->device,
                             static_cast<int>(item->tagId));
        return;
    }
    std::unique_ptr<_DataKp> copy(new _DataKp(*item));
    copy->dt = copy->dtcp = cp->m_dt.OrvTimeNow();
    copy->deadline = cp->GetNewMS64(60000);
    // step positions and other types keep theirs, untraced
    if (Kind104OfType(copy->type) >= 0) {
        copy->type = iecq::UntimedType(copy->type);
        const char* text = iecq::KvCiklText(copy->type, true);
        if (text && cp->m_bTrQueue && (cp->m_bTrAllSend || cp->TagInCntrListOut(copy->no)))
            m_scr->AddToScrF(KVO_TRACE_INFO, text, static_cast<int>(copy->tagId), copy->no, copy->value,
                             static_cast<unsigned>(copy->flags));
    }
    m_NciOut[item->device].m_ListQueue[Q104_Comm].push_back(std::move(copy));
}
