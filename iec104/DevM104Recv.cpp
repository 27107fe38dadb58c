// Received ASDUs of the IEC 104 station object: the monitor and private types
// and 111 through the codec's decoders, the tag write, the received time, the
// cause judgement and names, and the system types 70, 101, 102, 103 and 105.
#include <string.h>

#include <string>

#include "Apci.h"
#include "CommPrg104.h"
#include "Commands.h"
#include "Delivery.h"
#include "DevM104.h"
#include "DevScr.h"
#include "ProtoObject.h"
#include "MonitorDecode.h"
#include "SentTrace104.h"

namespace {

// What the codec's decoders hand on, for one received APDU.
class RxSink : public iec101::DecodeSink {
public:
    // The APDU pointer may be null with length 0, as `ObrCauseOfTransIn` passes them; `Refuse`
    // then does nothing, so only monitor decoding can mirror a frame.
    RxSink(CDevM104* d, const uint8_t* apdu, int length) : d_(d), apdu_(apdu), length_(length) {}
    void Trace(const char* text) override { d_->m_scr->AddToScr(text, KVO_TRACE_INFO); }
    bool Monitored(uint32_t address) override { return d_->m_comm->TagInCntrListIn(static_cast<int>(address)); }
    // Neither resetting the cause nor acknowledging has any effect on this station; both calls are
    // accepted and ignored.
    void ResetCause() override {}
    // Mirrors the bound APDU with the codec's cause only when an APDU was given and the line's
    // `bNegMirror` switch is set.
    void Refuse(uint16_t cause) override
    {
        if (!apdu_ || !d_->m_T_M104->bNegMirror)
            return;
        // The frame is only working space for `BadCauseOfTrans` and is not read after the call.
        _DataSend104 mirror;
        d_->BadCauseOfTrans(&mirror, apdu_, length_, cause);
    }
    void Ack() override {}
    // The station's `MakeTime` takes pointers, so the fields are copied to locals; with write-back
    // off they stay unchanged.
    double MakeTime(const iec101::Cp56& t) override
    {
        uint8_t day = t.day, month = t.month, year = t.year, hour = t.hour, minute = t.minute;
        uint16_t ms = t.ms;
        double out = 0.0;
        d_->MakeTime(&day, &month, &year, &hour, &minute, &ms, &out, false);
        return out;
    }
    // Each decoded object goes on, unchanged, to the tag write of `WrDataArch`.
    void Deliver(uint8_t kind, uint32_t address, double value, uint8_t quality, double time, uint16_t ms) override
    {
        d_->WrDataArch(kind, address, value, quality, time, ms);
    }

private:
    CDevM104* d_;
    const uint8_t* apdu_;
    int length_;
};

// Its two %d take the received frame length and the low octet of the expected length, as
// `SysLength` passes them.
const char kLengthText[] = "Прм Несоответствие длины кадра и объектов информации. %d %d. Обрабатывать не буду";

// Indexed by the cause of initialisation, 0 to 2; `ObrVarIn70` names only values below 3.
const char* const kCoiNames[] = {"Местное включение питания", "Местное ручное восстановление(загрузка исходных данных)",
                                 "Удаленный возврат в исходное состояние(загрузка исходных данных)"};
// Indexed by the low five bits of the counter qualifier; only values 0 to 5 are named.
const char* const kQccRequest[] = {"Не опрашивается ни один счетчик.", "Запрос счетчиков группы 1.",
                                   "Запрос счетчиков группы 2.",       "Запрос счетчиков группы 3.",
                                   "Запрос счетчиков группы 4.",       "Общий запрос счетчиков."};
// Indexed by the qualifier's top two bits, `qcc >> 6`, which for an octet is always 0 to 3, so
// every value has a name.
const char* const kQccFreeze[] = {"Нет останова или возврата в исходное состояние",
                                  "Счетчик остановить без возврата в исходное состояние",
                                  "Счетчик остановить с возвратом в исходное состояние",
                                  "Счетчик возвратить в исходное состояние"};

// The typed queues a server's clock synchronisation moves into Comm, in order.
const int kSyncQueueOrder[] = {K101_Ts_0,   K101_Ts_3,   K101_Ts_7,   K101_Ts2_0, K101_Ts2_3,  K101_Ts2_7,
                               K101_Ti_N_3, K101_Ti_N_7, K101_Ti_N,   K101_Ti_M_3, K101_Ti_M_7, K101_Ti_M,
                               K101_Ti_F_3, K101_Ti_F_7, K101_Ti_F,   K101_Tii};

}  // namespace

// ---- decoders and the common receive operations --------------------------------------

iec101::RoleCtx CDevM104::RxCtx() const
{
    // A network-role context with the line's ASDU format and receive-trace switches. Option bit
    // 0x0800 turns bad times into zero, and `bInOff` sets `timeOff`.
    iec101::RoleCtx c{iec101::Role::Net, Fmt(), 0, RxTraceOf(*m_comm)};
    c.badTimeAsZero = (m_T_M104->optMask & M104_OPT_MASK0800) != 0;
    c.timeOff = m_T_M104->bInOff != 0;
    return c;
}

void CDevM104::ObrVarInMonitor(uint8_t* apdu, int length)
{
    // A null APDU, or a length that is not positive or is above `apci::kMaxLength`, is dropped
    // before the length is narrowed to one octet.
    if (!apdu || length <= 0 || length > apci::kMaxLength)
        return;
    // The sink is bound to this APDU so that a refusal raised while decoding can mirror it back.
    RxSink sink(this, apdu, length);
    iec101::DecodeMonitor(RxCtx(), sink, apdu, static_cast<uint8_t>(length), m_rxCot);
}

void CDevM104::ObrVarInPrivate(uint8_t* apdu, int length)
{
    // Private types go through the same monitor decoder as the standard ones.
    ObrVarInMonitor(apdu, length);
}

void CDevM104::ObrVarIn111(uint8_t* apdu, int length)
{
    // Type 111 goes through the monitor decoder too.
    ObrVarInMonitor(apdu, length);
}

// Without an APDU the sink cannot mirror, so any mirroring is left to the caller. A true result is
// treated by `SysEntry` as a refused cause.
bool CDevM104::ObrCauseOfTransIn(bool trace)
{
    RxSink sink(this, nullptr, 0);
    return iec101::CauseOfTransIn(RxCtx(), sink, m_rxCot, trace);
}

void CDevM104::ObrCauseOfTransOut(uint16_t cot)
{
    // A local sink prints each cause line to the screen. No address counts as monitored here.
    struct : iec101::SentSink {
        CDevScr* scr;
        void Line(const char* text) override { scr->AddToScr(text, KVO_TRACE_INFO); }
        bool Monitored(uint32_t) override { return false; }
    } sink;
    sink.scr = m_scr;
    iec101::SentSwitches sw{};
    sw.diag = m_comm->m_bTrDiag != 0;
    iec101::CauseLine104(sink, sw, cot);
}

// With `writeBack` set, the pointed fields are overwritten with the converted time. `ObrVarIn103`
// uses them afterwards as local-time fields.
void CDevM104::MakeTime(uint8_t* day, uint8_t* month, uint8_t* year, uint8_t* hour, uint8_t* minute,
                        uint16_t* msOfMinute, double* result, bool writeBack)
{
    // The rule carries the line's UTC flag and its time addition. `MakeReceivedTime` turns the
    // fields into an instant on the comm clock.
    const kvoshared::ReceivedTimeRule rule{m_T_M104->bUTC != 0, m_T_M104->timeInAdd};
    *result = kvoshared::MakeReceivedTime(m_comm->m_dt, rule, day, month, year, hour, minute, msOfMinute, writeBack);
}

// The tag write for one received object. It finds the input station of the current device, finds
// the tag by address, joins double-address pairs, converts the quality and hands the value to
// delivery.
void CDevM104::WrDataArch(uint8_t kind, uint32_t address, double value, uint8_t quality, double time, uint16_t ms)
{
    CCommPrg104* cp = m_comm;
    _T_M104* t = m_T_M104;
    const double now = cp->m_dt.OrvTimeNow();
    int i = 0;
    // A linear search over the input stations. If no station matches `m_rxDevice`, the object is
    // dropped without being counted.
    while (i < StationsIn() && m_NciIn[i].device != m_rxDevice)
        ++i;
    if (i >= StationsIn())
        return;
    // The station counts every object it receives, including objects for which no tag is found.
    ++t->rxCount[i];
    InTagMap104* map = m_NciIn[i].inTagMap.get();
    if (!map)
        return;
    // A tag is keyed by its own address, or by its second address shifted into the high 32 bits.
    // For example, address 100 is tried as 100 and then as 429496729600.
    auto it = map->find(address);
    const bool atNo = it != map->end();
    if (!atNo)
        it = map->find(static_cast<uint64_t>(address) << 32);
    if (it == map->end() || !it->second)
        return;
    InputTagDesc104* d = it->second.get();
    // Tracing needs both parse and receive tracing on, and then either all-receive tracing or the
    // tag's number in the control list.
    const bool traced = cp->m_bTrParse && cp->m_bTrRecv && (cp->m_bTrAllRecv || cp->TagInCntrListIn(static_cast<int>(d->no)));

    if (d->no_d != 0) {
        // the partner is the other key of this very pair; an overlapping
        // address of another tag must not be written as its partner
        const uint64_t partnerKey = atNo ? (d->pairKey & 0xFFFFFFFF00000000ull) : (d->pairKey & 0xFFFFFFFFull);
        auto p = map->find(partnerKey);
        InputTagDesc104* pd = p != map->end() ? p->second.get() : nullptr;
        // The partner must exist, must be a different descriptor and must carry the same
        // `pairKey`; otherwise an error is traced and the object is dropped.
        if (!pd || pd == d || pd->pairKey != d->pairKey) {
            m_scr->AddToScrF(KVO_TRACE_ERROR, "Тег:%d. Нет пары адресов %d/%d для Адр:%d. Обрабатывать не буду",
                             static_cast<int>(d->tagId), static_cast<int>(d->no), static_cast<int>(d->no_d),
                             static_cast<int>(address));
            return;
        }
        // The arriving half is stored; the other half and its arrival flag are taken from the
        // partner. The copy that follows leaves both descriptors identical.
        if (atNo) {
            d->bNoCame = 1;
            d->valueNo = static_cast<float>(value);
            d->bNoDCame = pd->bNoDCame;
            d->valueNoD = pd->valueNoD;
        } else {
            d->bNoDCame = 1;
            d->valueNoD = static_cast<float>(value);
            d->bNoCame = pd->bNoCame;
            d->valueNo = pd->valueNo;
        }
        *pd = *d;
        // Nothing is delivered until both halves have arrived. The arrival flags are not cleared
        // here, so once both are set, each later arrival delivers at once with the other half's
        // last value.
        if (!d->bNoCame || !d->bNoDCame) {
            if (traced) {
                kvoSystemTime lt;
                // The received time is shown, unless option 0x0100 is clear and the time is zero;
                // in that case the current time is shown.
                cp->m_dt.OrvTimeLocal(!(t->optMask & M104_OPT_MASK0100) && time == 0.0 ? now : time, &lt);
                m_scr->AddToScrF(KVO_TRACE_INFO,
                                 "Не все принял. Зн. для записи в тег:%d %-6.3f флаг:%X %02d/%02d/%02d %02d:%02d:%02d.%03d",
                                 static_cast<int>(d->tagId), value, d->hostFlags, lt.day, lt.month, lt.year, lt.hour,
                                 lt.minute, lt.second, lt.msec);
            }
            return;
        }
        // The value follows the second half. With no=0 and no_d=1 the value is 1 and the quality
        // is untouched; with both at 1 the value is 1 and bit 0x02 is set.
        value = d->valueNoD == 1.0f ? 1.0 : 0.0;
        if ((d->valueNo == 1.0f) == (d->valueNoD == 1.0f))
            quality |= 0x02;   // the two states contradict
    }

    // The codec turns the raw value and quality into the host value and host flags, using the
    // tag's sign and IN settings and the line's quality type.
    const iec101::TagOptions opt{d->bSign != 0, d->bIN != 0, t->typeQuality};
    uint32_t flags = 0;
    value = iec101::ReceiveValue(kind, value, quality, opt, &flags);
    d->hostFlags = flags;
    // The partner gets the same host flags, so both keys of a pair show the last conversion.
    if (d->no_d != 0) {
        auto p = map->find(atNo ? (d->pairKey & 0xFFFFFFFF00000000ull) : (d->pairKey & 0xFFFFFFFFull));
        if (p != map->end() && p->second)
            p->second->hostFlags = flags;
    }
    // Delivery uses the 0x0100 option, whether the channel state is 1, this station's write
    // counter, the trace decision and two trace formats.
    const kvoshared::DeliveryRule rule{(t->optMask & M104_OPT_MASK0100) != 0,
                                       t->chanState == 1,
                                       &t->wrCount[i],
                                       traced,
                                       false,
                                       "Запись в тег:%d %-6.3f флаг:%X %02d/%02d/%02d %02d:%02d:%02d.%03d",
                                       "РК Зн. для записи в тег:%d %-6.3f флаг:%X %02d/%02d/%02d %02d:%02d:%02d.%03d"};
    kvoshared::DeliverReceived(cp, m_scr, now, rule,
                               kvoshared::ReceivedValue{static_cast<int>(d->tagId), value, flags, kind, time, ms});
}

// ---- system data ---------------------------------------------------------------------

// The qualifier (exactly 1) and the cause of a system ASDU.  False when it is
// dropped or refused (refused: mirrored with 45 when mirror is set).
bool CDevM104::SysEntry(uint8_t* apdu, int length, const char* vsqText, bool mirror)
{
    const iec101::AsduFormat f = Fmt();
    // The qualifier must be exactly 1: a single object with no sequence bit. Any other value is
    // traced with the type's text and dropped.
    const uint8_t vsq = apdu[f.vsqPos()];
    if (vsq != 1) {
        if (m_comm->m_bTrError)
            m_scr->AddToScrF(KVO_TRACE_INFO, vsqText, vsq);
        return false;
    }
    // A refused cause blocks the ASDU only when `mirror` is set. It is then mirrored with cause 45
    // if negative mirroring is on, and dropped even if it is not.
    if (ObrCauseOfTransIn(true) && mirror) {
        if (m_T_M104->bNegMirror) {
            _DataSend104 frame;
            BadCauseOfTrans(&frame, apdu, length, 45);
        }
        return false;
    }
    return true;
}

// The one object of a system ASDU fills the frame exactly (element octets
// after the object address); else the length text and false.
bool CDevM104::SysLength(int length, unsigned element)
{
    // The header up to the object address, plus the address octets, plus the element. For
    // instance, an address at offset 6 with three octets and a one-octet element expects exactly
    // 10.
    const unsigned expected = Fmt().ioaPos() + Fmt().len.ioa() + element;
    if (static_cast<unsigned>(length) == expected)
        return true;
    if (m_comm->m_bTrError)
        m_scr->AddToScrF(KVO_TRACE_INFO, kLengthText, length, static_cast<int>(expected & 0xFF));
    return false;
}

// Type 70 checks its qualifier inline instead of through `SysEntry`, so its cause is only traced
// and never refused.
void CDevM104::ObrVarIn70(uint8_t* apdu, int length)
{
    const iec101::AsduFormat f = Fmt();
    const uint8_t vsq = apdu[f.vsqPos()];
    if (vsq != 1) {
        if (m_comm->m_bTrError)
            m_scr->AddToScr("Классификатор переменной структуры != 0x01 для типа информации 70. Обрабатывать не буду",
                            KVO_TRACE_INFO);
        return;
    }
    ObrCauseOfTransIn(true);   // traced only: a peer's end of initialisation is never refused
    if (!SysLength(length, 1))
        return;
    // Type 70 produces nothing but a trace, so without parse and receive tracing there is nothing
    // left to do.
    if (!(m_comm->m_bTrParse && m_comm->m_bTrRecv))
        return;
    const uint32_t ioa = GetAddr(apdu + f.ioaPos());
    // The top bit is masked off, so only the cause value selects a name. Causes 3 and above get
    // the header line alone.
    const uint8_t coi = apdu[f.ioaPos() + f.len.ioa()] & 0x7F;
    std::string line = KvoFormat("Прм Тип:70/%d КП:%d Адр:%d Информация о конце инициализации. ", m_rxCot,
                                 static_cast<int>(GetKp(apdu, length)), static_cast<int>(ioa));
    if (coi < 3)
        line += kCoiNames[coi];
    m_scr->AddToScr(line.c_str(), KVO_TRACE_INFO);
}

void CDevM104::ObrVarIn101(uint8_t* apdu, int length)
{
    if (!SysEntry(apdu, length,
                  "Классификатор переменной структуры != 0x01 для типа информации 101. Обрабатывать не буду", true) ||
        !SysLength(length, 1))
        return;
    const iec101::AsduFormat f = Fmt();
    const uint32_t ioa = GetAddr(apdu + f.ioaPos());
    CCommPrg104* cp = m_comm;
    if (cp->m_bTrParse && cp->m_bTrRecv && (cp->m_bTrAllRecv || cp->TagInCntrListIn(static_cast<int>(ioa)))) {
        const uint8_t qcc = apdu[f.ioaPos() + f.len.ioa()];
        std::string line = KvoFormat("Команда опроса счетчиков. КП:%d Адр:%d ", static_cast<int>(GetKp(apdu, length)),
                                     static_cast<int>(ioa));
        if ((qcc & 0x1F) < 6)
            line += kQccRequest[qcc & 0x1F];
        // Unlike the request part, the freeze part is always appended, since every two-bit value
        // is named.
        line += kQccFreeze[qcc >> 6];
        m_scr->AddToScr(line.c_str(), KVO_TRACE_INFO);
    }
    // Counter interrogation is always answered with cause 44 when negative mirroring is on. It is
    // never carried out.
    if (m_T_M104->bNegMirror) {
        _DataSend104 frame;
        BadCauseOfTrans(&frame, apdu, length, 44);
    }
}

// A read command has no element after the object address, hence the zero element length. Like type
// 101, it is only traced and mirrored with 44.
void CDevM104::ObrVarIn102(uint8_t* apdu, int length)
{
    if (!SysEntry(apdu, length,
                  "Классификатор переменной структуры != 0x01 для типа информации 102. Обрабатывать не буду", true) ||
        !SysLength(length, 0))
        return;
    const uint32_t ioa = GetAddr(apdu + Fmt().ioaPos());
    CCommPrg104* cp = m_comm;
    if (cp->m_bTrParse && cp->m_bTrRecv && (cp->m_bTrAllRecv || cp->TagInCntrListIn(static_cast<int>(ioa))))
        m_scr->AddToScrF(KVO_TRACE_INFO, "Команда чтения конкретного объекта. КП:%d Адр:%d",
                         static_cast<int>(GetKp(apdu, length)), static_cast<int>(ioa));
    if (m_T_M104->bNegMirror) {
        _DataSend104 frame;
        BadCauseOfTrans(&frame, apdu, length, 44);
    }
}

// Clock synchronisation carries a seven-octet time after the object address.
void CDevM104::ObrVarIn103(uint8_t* apdu, int length)
{
    if (!SysEntry(apdu, length, "Классификатор переменной структуры != 0x01, %02X для типа 103. Обрабатывать не буду",
                  true) ||
        !SysLength(length, 7))
        return;
    CCommPrg104* cp = m_comm;
    _T_M104* t = m_T_M104;
    const iec101::AsduFormat f = Fmt();
    const uint32_t ca = GetKp(apdu, length);
    const uint32_t ioa = GetAddr(apdu + f.ioaPos());
    const iec101::Cp56 rx = iec101::GetCp56(apdu + f.ioaPos() + f.len.ioa());
    const bool rxTraced = cp->m_bTrParse && cp->m_bTrRecv;
    if (rxTraced)
        m_scr->AddToScrF(KVO_TRACE_INFO, "Прм время. Тип:103/%d КП:%d Адр:%d %02d/%02d/%04d %02d:%02d:%02d.%03d/%d",
                         m_rxCot, static_cast<int>(ca), static_cast<int>(ioa), rx.day, rx.month, 2000 + rx.year, rx.hour,
                         rx.minute, rx.ms / 1000, rx.ms % 1000, rx.iv);
    // A time the codec judges invalid is traced under the error switches and then dropped without
    // any answer.
    if (!iec101::Cp56Valid(rx)) {
        if (cp->m_bTrError && cp->m_bTrRecv) {
            m_scr->AddToScr("Прм параметр с некорректным временем. Обрабатывать не буду", KVO_TRACE_INFO);
            m_scr->AddToScrF(KVO_TRACE_INFO, "Прм Тип:103/%d КП:%d Адр:%d %02d/%02d/%04d %02d:%02d:%02d.%03d/%d",
                             m_rxCot, static_cast<int>(ca), static_cast<int>(ioa), rx.day, rx.month, 2000 + rx.year,
                             rx.hour, rx.minute, rx.ms / 1000, rx.ms % 1000, rx.iv);
        }
        return;
    }
    // judged on the fields as received: the conversion would normalise them
    const bool inCalendar = iec101::Cp56InCalendar(rx);
    uint8_t day = rx.day, month = rx.month, year = rx.year, hour = rx.hour, minute = rx.minute;
    uint16_t ms = rx.ms;
    double instant = 0.0;
    // Write-back is on, so the fields now hold the converted time. These are the values the
    // clock-correction trace prints.
    MakeTime(&day, &month, &year, &hour, &minute, &ms, &instant, true);
    if (rxTraced) {
        kvoSystemTime n;
        cp->m_dt.OrvTimeLocal(cp->m_dt.OrvTimeNow(), &n);
        m_scr->AddToScrF(KVO_TRACE_INFO, "Время компьютера. %02d/%02d/%04d %02d:%02d:%02d.%03d", n.day, n.month, n.year,
                         n.hour, n.minute, n.second, n.msec);
    }

    // As client, the ASDU is taken as the answer to our own request, and its cause is recorded
    // only for the common address being synchronised now.
    if (t->bClient) {
        // the answer to our own request: only from the station asked now
        if (ca == m_syncCa)
            m_syncCot = m_rxCot;
        return;
    }
    // As server, only activation (cause 6) is acted on. Any other cause returns the APDU as
    // received, with only its cause octet replaced.
    if (m_rxCot != 6) {
        // refused, the originator octet as received
        _DataSend104 frame;
        memset(&frame, 0, sizeof frame);
        frame.buf[0] = apci::kStart;
        frame.buf[1] = static_cast<uint8_t>(length);
        memcpy(frame.buf + 2, apdu, static_cast<size_t>(length));
        // The cause octet's position is offset by 2 for the start and length octets in front of
        // the APDU.
        frame.buf[2 + f.cotPos()] = 0x6D;
        frame.length = static_cast<uint8_t>(length + 2);
        AddQueueSend(&frame, true);
        m_step = 50;
        return;
    }
    bool any = false, setFailed = false;
    for (int s = 0; s < StationsOut(); ++s) {
        T_M104_NCI_OUT& st = m_NciOut[s];
        if (st.asduAddress != ca)
            continue;
        // the events waiting leave ahead of the confirmation
        const int64_t deadline = cp->GetNewMS64(60000);
        DataKp104Queue& comm = st.m_ListQueue[Q104_Comm];
        for (int k101 : kSyncQueueOrder) {
            // Types that have no 104 queue map to a negative kind and are skipped.
            const int k = Kind104Of101(k101);
            if (k < 0)
                continue;
            for (auto& item : st.m_ListQueue[k]) {
                item->deadline = deadline;
                // Moving leaves empty pointers behind, which the `clear` that follows removes.
                comm.push_back(std::move(item));
            }
            st.m_ListQueue[k].clear();
        }
        // The clock is set at most once per ASDU, even when several stations share the common
        // address.
        if (!any && t->b103) {
            if (cp->m_bServerMain) {
                kvoSystemTime lt = {};
                lt.year = year + 2000;
                lt.month = month;
                lt.day = day;
                lt.hour = hour;
                lt.minute = minute;
                lt.second = ms / 1000;
                lt.msec = ms % 1000;
                // the instant itself: the written-back fields are local time
                if (inCalendar && cp->m_dt.OrvTimeSet(instant)) {
                    m_scr->AddToScrF(KVO_TRACE_INFO, "Коррекция времени по команде 103. %02d/%02d/%04d %02d:%02d:%02d.%03d",
                                     lt.day, lt.month, lt.year, lt.hour, lt.minute, lt.second, lt.msec);
                } else {
                    // The flag stays set for the rest of the loop, so every later matching station
                    // also confirms negatively.
                    setFailed = true;
                    m_scr->AddToScrF(KVO_TRACE_ERROR,
                                     "Ошибка коррекции времени по команде 103. %02d/%02d/%04d %02d:%02d:%02d.%03d", lt.day,
                                     lt.month, lt.year, lt.hour, lt.minute, lt.second, lt.msec);
                }
            } else {
                // A server that is not the main one leaves the clock alone but still confirms
                // positively when the time is in the calendar.
                m_scr->AddToScr("РС. Корректировать время по команде 103 не буду", KVO_TRACE_INFO);
            }
        }
        any = true;
        // a time outside the calendar, or one the clock refused, is confirmed negatively
        st.bSyncAnswer = !inCalendar || setFailed ? 2 : 1;
    }
    // If no station has the common address, `m_step` is left unchanged and no confirmation is
    // arranged.
    if (any)
        m_step = 1;
}

void CDevM104::ObrVarIn105(uint8_t* apdu, int length)
{
    if (!SysEntry(apdu, length, "Классификатор переменной структуры != 0x01, %02X для типа 105. Обрабатывать не буду",
                  true) ||
        !SysLength(length, 1))
        return;
    const iec101::AsduFormat f = Fmt();
    const uint32_t ca = GetKp(apdu, length);
    const uint32_t ioa = GetAddr(apdu + f.ioaPos());
    // Only qualifiers 1 and 2 are named in the trace.
    const uint8_t qrp = apdu[f.ioaPos() + f.len.ioa()];
    if (m_comm->m_bTrParse && m_comm->m_bTrRecv) {
        std::string line = KvoFormat("Прм Тип:105/%d КП:%d Адр:%d ", m_rxCot, static_cast<int>(ca), static_cast<int>(ioa));
        if (qrp == 1)
            line += "Общая установка процесса в исходное состояние";
        else if (qrp == 2)
            line += "Сброс информации, хранимой в буфере событий";
        m_scr->AddToScr(line.c_str(), KVO_TRACE_INFO);
    }
    // Only an activation whose qualifier has a nonzero low pair of bits acts. Qualifier 3 acts
    // without a name in the trace; qualifier 4 does nothing.
    if (m_rxCot != 6 || (qrp & 0x03) == 0)
        return;
    for (int s = 0; s < StationsOut(); ++s) {
        if (m_NciOut[s].asduAddress != ca)
            continue;
        // The station's queues are emptied first. Then a confirmation of 105 with cause 7 is
        // queued, followed by an end of initialisation with cause 4, both under the station's own
        // common address.
        ResetListQueueAll(s);
        _DataSend104 frame = _DataSend104();
        PrepareVar105(&frame, 0, 7, qrp, s);
        AddQueueSend(&frame, true);
        // The frame is reset to zeros before the second builder reuses it.
        frame = _DataSend104();
        PrepareVar70(&frame, 0, 4, s);
        AddQueueSend(&frame, true);
        m_step = 50;
    }
}
