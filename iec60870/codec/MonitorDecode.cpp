// Monitor ASDU decoders: one table of types and SQ forms, one decoding pass.
#include "MonitorDecode.h"

#include <stdio.h>

namespace iec101 {

namespace {

// Element after each object address (without a time tag).
enum Elem : uint8_t {
    E_SIQ,    // 1
    E_DIQ,    // 1
    E_VTI,    // VTI, QDS: 2
    E_BSI,    // BSI, QDS: 5 (32 points)
    E_NVA,    // NVA, QDS: 3
    E_SVA,    // SVA, QDS: 3
    E_FLTQ,   // short float, QDS: 5
    E_BCR,    // counter, sequence octet: 5
    E_NVA0,   // NVA without quality: 2
    E_FLT,    // short float without quality: 4
    E_OCT,    // one octet as a number: 1
    E_OCT8,   // one octet of 8 points: 1
    E_SVA0,   // SVA and a qualifier that is not read (111): 3
};
// Indexed by Elem, so this table must stay in the enum's order. For example, E_BCR is index 7 and
// gives 5 octets; E_SVA0 is the last and gives 3.
const uint8_t kElemSize[] = {1, 1, 2, 5, 3, 3, 5, 5, 2, 4, 1, 1, 3};

enum Group : uint8_t { G_TS, G_TI, G_TII, G_MDI };
// Indexed by Group. Head prints the entry for row_->group as the first word after "Прм".
const char* const kGroup[] = {"ТС", "ТИ", "ТИИ", "МДИ"};

// Value part of an object line.
enum Fmt : uint8_t {
    V_SP,     // "Зн-е:%d/%02X": SPI, SIQ without bit 0
    V_DP,     // by DPI, "(НС=0)", "(НС=3)": value, DIQ without DPI
    V_BIT,    // "Зн-е:%d/%02X": bit, QDS without bit 0
    V_BIT0,   // "Зн-е:%d/%02X": bit, 0
    V_IQ,     // "Зн-е:%d/%02X"
    V_UQ,     // "Зн-е:%u/%02X"
    V_IQK,    // "Зн-е:%d/%02X Коэф:%d"
    V_UQK,    // "Зн-е:%u/%02X Коэф:%d"
    V_FQ,     // "Зн-е:%6.3f/%02X"
    V_F,      // "Зн-е:%6.3f"
    V_I,      // "Зн-е:%d"
    V_BCR,    // "Зн-е:%u/%02X N-П:%d"
};

// One decoding form per type and SQ bit. FindRow takes the first match, so each (type, sq) pair
// should appear once.
struct Row {
    uint8_t type;
    uint8_t sq;
    uint8_t decoded;   // 0: the form is acknowledged and not decoded
    uint8_t elem;
    uint8_t tag;       // time tag octets: 0, 3 or 7
    uint8_t shared;    // one time tag after all objects
    uint8_t kind;
    uint8_t group;
    uint8_t fmt;
};

// Expands to the SQ=0 row with sh0 and the SQ=1 row with shared forced to 1. Both are decoded.
#define ROWS2(t, e, tag, sh0, k, g, f) {t, 0, 1, e, tag, sh0, k, g, f}, {t, 1, 1, e, tag, 1, k, g, f}

// Rows written out in full differ from the ROWS2 pair. Type 7 and type 8 decode only SQ=0, while
// type 136 decodes only SQ=1. A form with decoded 0 is acknowledged by a controlled station and
// otherwise dropped.
const Row kRows[] = {
    ROWS2(1, E_SIQ, 0, 0, KIND_POINT, G_TS, V_SP),
    ROWS2(2, E_SIQ, 3, 0, KIND_POINT, G_TS, V_SP),
    ROWS2(3, E_DIQ, 0, 0, KIND_POINT, G_TS, V_DP),
    ROWS2(4, E_DIQ, 3, 0, KIND_POINT, G_TS, V_DP),
    ROWS2(5, E_VTI, 0, 0, KIND_MEASURED, G_MDI, V_IQ),
    ROWS2(6, E_VTI, 3, 0, KIND_MEASURED, G_MDI, V_IQ),
    {7, 0, 1, E_BSI, 0, 0, KIND_POINT, G_TS, V_BIT},
    {7, 1, 0, E_BSI, 0, 1, KIND_POINT, G_TS, V_BIT},
    {8, 0, 1, E_BSI, 3, 0, KIND_POINT, G_TS, V_BIT},
    {8, 1, 0, E_BSI, 3, 1, KIND_POINT, G_TS, V_BIT},
    ROWS2(9, E_NVA, 0, 0, KIND_MEASURED, G_TI, V_IQ),
    ROWS2(10, E_NVA, 3, 0, KIND_MEASURED, G_TI, V_IQ),
    ROWS2(11, E_SVA, 0, 0, KIND_MEASURED, G_TI, V_IQK),
    ROWS2(12, E_SVA, 3, 0, KIND_MEASURED, G_TI, V_IQK),
    ROWS2(13, E_FLTQ, 0, 0, KIND_MEASURED, G_TI, V_FQ),
    ROWS2(14, E_FLTQ, 3, 0, KIND_MEASURED, G_TI, V_FQ),
    ROWS2(15, E_BCR, 0, 0, KIND_TOTAL, G_TII, V_BCR),
    ROWS2(16, E_BCR, 3, 0, KIND_TOTAL, G_TII, V_BCR),
    ROWS2(21, E_NVA0, 0, 0, KIND_MEASURED, G_TI, V_I),
    ROWS2(30, E_SIQ, 7, 0, KIND_POINT, G_TS, V_SP),
    ROWS2(31, E_DIQ, 7, 0, KIND_POINT, G_TS, V_DP),
    ROWS2(32, E_VTI, 7, 0, KIND_MEASURED, G_MDI, V_IQ),
    {33, 0, 1, E_BSI, 7, 0, KIND_POINT, G_TS, V_BIT},
    {33, 1, 0, E_BSI, 7, 1, KIND_POINT, G_TS, V_BIT},
    ROWS2(34, E_NVA, 7, 0, KIND_MEASURED, G_TI, V_UQ),
    ROWS2(35, E_SVA, 7, 0, KIND_MEASURED, G_TI, V_UQK),
    ROWS2(36, E_FLTQ, 7, 0, KIND_MEASURED, G_TI, V_FQ),
    ROWS2(37, E_BCR, 7, 0, KIND_TOTAL, G_TII, V_BCR),
    {136, 0, 0, E_OCT8, 7, 1, KIND_POINT, G_TS, V_BIT0},
    {136, 1, 1, E_OCT8, 7, 1, KIND_POINT, G_TS, V_BIT0},
    ROWS2(137, E_FLT, 0, 0, KIND_MEASURED, G_TI, V_F),
    ROWS2(138, E_FLT, 7, 1, KIND_MEASURED, G_TI, V_FQ),
    ROWS2(139, E_OCT, 0, 0, KIND_MEASURED, G_TI, V_I),
    ROWS2(143, E_NVA, 7, 1, KIND_MEASURED, G_TI, V_UQ),
    ROWS2(144, E_SVA, 7, 1, KIND_MEASURED, G_TI, V_UQK),
    ROWS2(145, E_FLTQ, 7, 1, KIND_MEASURED, G_TI, V_FQ),
    {146, 0, 0, E_BCR, 7, 1, KIND_TOTAL, G_TII, V_BCR},
    {146, 1, 1, E_BCR, 7, 1, KIND_TOTAL, G_TII, V_BCR},
    // IEC 104 only
    {111, 0, 1, E_SVA0, 0, 0, KIND_MEASURED, G_TI, V_IQ},
    {111, 1, 0, E_SVA0, 0, 0, KIND_MEASURED, G_TI, V_IQ},
};

#undef ROWS2

// Type 111 is hidden from the IEC 101 roles, so for them it is neither a monitor type nor decoded.
// All other types match on type and SQ alone.
const Row* FindRow(uint8_t type, uint8_t sq, Role role)
{
    if (type == 111 && role != Role::Net)
        return nullptr;
    for (const Row& r : kRows)
        if (r.type == type && r.sq == sq)
            return &r;
    return nullptr;
}

// Size of every trace line buffer. snprintf truncates longer text.
const size_t kLine = 256;

// One element taken apart: the value handed on and what the trace shows.
struct Obj {
    double value;
    uint8_t quality;    // handed to the delivery
    uint8_t raw;        // element's own qualifier octet as received
    uint32_t number;    // the raw reading (unsigned)
};

// Splits one element into the delivered value and the trace fields. number holds the integer
// reading for the unsigned and bit formats; value is what Deliver receives unless the element is
// split into bits.
Obj TakeElement(uint8_t elem, const uint8_t* p)
{
    Obj o = {0.0, 0, 0, 0};
    switch (elem) {
    case E_SIQ: {
        Point pt = GetSiq(p[0]);
        o.value = pt.value;
        o.quality = pt.quality;
        o.raw = p[0];
        o.number = pt.value;
        break;
    }
    case E_DIQ: {
        Point pt = GetDiq(p[0]);
        o.value = pt.value;
        o.quality = pt.quality;
        o.raw = p[0];
        o.number = pt.value;
        break;
    }
    // For VTI only value is set; number stays 0. V_IQ prints value, so the trace is still right.
    case E_VTI:
        o.value = GetVti(p[0]);
        o.quality = o.raw = p[1];
        break;
    // The 32-bit string goes into number so that Run and ObjectLine can pick single bits from it.
    case E_BSI:
        o.number = GetDword(p);
        o.quality = o.raw = p[4];
        break;
    case E_NVA:
    case E_SVA:
        o.number = GetWord(p);
        o.value = o.number;
        o.quality = o.raw = p[2];
        break;
    case E_FLTQ:
        o.value = GetFloat(p);
        o.quality = o.raw = p[4];
        break;
    case E_BCR:
        o.number = GetDword(p);
        o.value = o.number;
        o.quality = o.raw = p[4];
        break;
    // These forms have no quality octet, so quality and raw stay 0. For SVA0 the third octet is
    // skipped.
    case E_NVA0:
    case E_SVA0:
        o.number = GetWord(p);
        o.value = o.number;
        break;
    case E_FLT:
        o.value = GetFloat(p);
        break;
    case E_OCT:
    case E_OCT8:
        o.number = p[0];
        o.value = o.number;
        break;
    default:
        break;
    }
    return o;
}

// Number of objects an element gives and the value and address of object i.
unsigned Points(uint8_t elem)
{
    // Gives 32 for a bitstring, 8 for an octet of points and 1 otherwise. Run delivers that many
    // addresses per element.
    return elem == E_BSI ? 32 : elem == E_OCT8 ? 8 : 1;
}

// Built afresh for each ASDU by DecodeMonitor. Run sets row_, ca_ and tag_ before any trace method
// runs, and the trace methods depend on those values.
class Decoder {
public:
    Decoder(const RoleCtx& ctx, DecodeSink& sink, const uint8_t* frame, uint8_t L, uint16_t cot)
        : ctx_(ctx), sink_(sink), frame_(frame), L_(L), cot_(cot)
    {
    }

    void Run(uint8_t type);

private:
    bool ObjTraced(uint32_t addr)
    {
        // An object line needs the parse and receive switches, and then either all receive traces
        // or an address on the sink's monitored list.
        return ctx_.tr.parse && ctx_.tr.recv && (ctx_.tr.allRecv || sink_.Monitored(addr));
    }
    bool FaultTraced(uint32_t addr)
    {
        // IEC 104 traces time faults at every address, even when the address is not monitored.
        return ctx_.tr.error && ctx_.tr.recv && (net_ || ctx_.tr.allRecv || sink_.Monitored(addr));
    }
    void Ack()
    {
        // Only a controlled station confirms. The control station and IEC 104 return silently.
        if (ctx_.role == Role::Kp)
            sink_.Ack();
    }
    void LengthText(uint8_t type, uint8_t sq, size_t expected);
    // "Прм ТС Тип:1/%d КП:%d Адр:%d" into buf; returns its length.
    int Head(char* buf, uint32_t addr, const char* addrEnd);
    int TimePart(char* buf, size_t size);
    void ObjectLine(uint32_t addr, const Obj& o, uint32_t bit);
    // IEC 104's value parts where they differ from IEC 101's; -1 elsewhere.
    int NetValue(char* p, size_t left, const Obj& o, uint32_t bit);
    void TimeLine(uint32_t addr);
    void InvalidTime() { sink_.Trace("Прм параметр с некорректным временем. Обрабатывать не буду"); }

    const RoleCtx& ctx_;
    // This initializer reads ctx_, so net_ must stay declared after ctx_. If it moved above, it
    // would read an unbound reference.
    const bool net_ = ctx_.role == Role::Net;
    DecodeSink& sink_;
    const uint8_t* frame_;
    uint8_t L_;
    uint16_t cot_;
    const Row* row_ = nullptr;
    uint32_t ca_ = 0;
    // For SQ=1 and shared forms this points at the one tag after all elements; otherwise it points
    // just past the element in hand.
    const uint8_t* tag_ = nullptr;   // time tag of the object in hand
};

// IEC 104 prints only the low octet of the expected length, so 300 shows as 44. IEC 101 prints the
// full value, with "Прм " only for a controlled station's type 1 sequence.
void Decoder::LengthText(uint8_t type, uint8_t sq, size_t expected)
{
    if (!ctx_.tr.error)
        return;
    char line[kLine];
    if (net_) {
        snprintf(line, sizeof line, "Прм Несоответствие длины кадра и объектов информации. %d %d. Обрабатывать не буду",
                 static_cast<int>(L_), static_cast<int>(expected & 0xFF));
        sink_.Trace(line);
        return;
    }
    const char* prefix = ctx_.role == Role::Kp && type == 1 && sq == 1 ? "Прм " : "";
    snprintf(line, sizeof line, "%sНесоответствие длины кадра и Объектов информации. %d %d. Обрабатывать не буду",
             prefix, static_cast<int>(L_), static_cast<int>(expected));
    sink_.Trace(line);
}

int Decoder::Head(char* buf, uint32_t addr, const char* addrEnd)
{
    // The control station also prints the station's link address before the common address, as
    // "КП:link/ca".
    const char* g = kGroup[row_->group];
    if (ctx_.role != Role::Pu)
        return snprintf(buf, kLine, "Прм %s Тип:%u/%d КП:%d Адр:%d%s", g, row_->type, cot_, static_cast<int>(ca_),
                        static_cast<int>(addr), addrEnd);
    return snprintf(buf, kLine, "Прм %s Тип:%u/%d КП:%d/%d Адр:%d%s", g, row_->type, cot_,
                    static_cast<int>(ctx_.stationLink), static_cast<int>(ca_), static_cast<int>(addr), addrEnd);
}

int Decoder::TimePart(char* buf, size_t size)
{
    // A CP24Time2a gives minutes and milliseconds. With ms 12345 and minute 5, IEC 104 writes "
    // 05:12.345" and IEC 101 writes " Время 5:12.345".
    if (row_->tag == 3) {
        Cp24 t = GetCp24(tag_);
        if (net_)
            return snprintf(buf, size, " %02d:%02d.%03d", t.minute, t.ms / 1000, t.ms % 1000);
        return snprintf(buf, size, " Время %d:%d.%d", t.minute, t.ms / 1000, t.ms % 1000);
    }
    if (row_->tag == 7) {
        Cp56 t = GetCp56(tag_);
        // IEC 104 ends with the invalid bit, IEC 101 with summer time
        return snprintf(buf, size, " %02d/%02d/%04d %02d:%02d:%02d.%03d/%d", t.day, t.month, 2000 + t.year, t.hour,
                        t.minute, t.ms / 1000, t.ms % 1000, net_ ? t.iv : t.su);
    }
    // Forms without a tag leave an empty string, so the line ends at its value.
    if (size)
        buf[0] = '\0';
    return 0;
}

void Decoder::ObjectLine(uint32_t addr, const Obj& o, uint32_t bit)
{
    char line[kLine];
    // Type 16 without SQ has its own punctuation: ". " after the address for the control station,
    // and dots around the sequence number.
    const bool special16 = row_->type == 16 && row_->sq == 0;
    int n = Head(line, addr, special16 && ctx_.role == Role::Pu ? ". " : " ");
    // A truncated head is clamped so that p stays inside line and left is at least 1.
    if (n < 0 || static_cast<size_t>(n) >= kLine)
        n = kLine - 1;
    char* p = line + n;
    size_t left = kLine - static_cast<size_t>(n);
    int v = net_ ? NetValue(p, left, o, bit) : -1;
    // A non-negative v means NetValue has already written the value. 0xFF matches no case, so the
    // IEC 101 formats are skipped.
    switch (v >= 0 ? static_cast<uint8_t>(0xFF) : row_->fmt) {
    case V_SP:
        // Bit 0 is the value, so the qualifier is shown without it.
        v = snprintf(p, left, "Зн-е:%d/%02X", static_cast<int>(o.number), o.raw & 0xFE);
        break;
    case V_DP: {
        // DPI 0 and 3 are marked "(НС=0)" and "(НС=3)"; the printed qualifier masks the two DPI
        // bits.
        uint8_t dpi = o.raw & 0x03;
        const char* tail = dpi == 0 ? "(НС=0)" : dpi == 3 ? "(НС=3)" : "";
        v = snprintf(p, left, "Зн-е:%d/%02X%s", static_cast<int>(o.number), o.raw & 0xFC, tail);
        break;
    }
    case V_BIT:
        v = snprintf(p, left, "Зн-е:%d/%02X", static_cast<int>(bit), o.raw & 0xFE);
        break;
    case V_BIT0:
        v = snprintf(p, left, "Зн-е:%d/%02X", static_cast<int>(bit), 0);
        break;
    case V_IQ:
        v = snprintf(p, left, "Зн-е:%d/%02X", static_cast<int>(o.value), o.raw);
        break;
    case V_UQ:
        v = snprintf(p, left, "Зн-е:%u/%02X", o.number, o.raw);
        break;
    case V_IQK:
        // The coefficient is bits 1 and 2 of the qualifier octet, so 0x06 shows Коэф:3.
        v = snprintf(p, left, "Зн-е:%d/%02X Коэф:%d", static_cast<int>(o.number), o.raw, (o.raw >> 1) & 3);
        break;
    case V_UQK:
        v = snprintf(p, left, "Зн-е:%u/%02X Коэф:%d", o.number, o.raw, (o.raw >> 1) & 3);
        break;
    case V_FQ:
        v = snprintf(p, left, "Зн-е:%6.3f/%02X", o.value, o.raw);
        break;
    case V_F:
        v = snprintf(p, left, "Зн-е:%6.3f", o.value);
        break;
    case V_I:
        v = snprintf(p, left, "Зн-е:%d", static_cast<int>(o.number));
        break;
    // The sequence number is the low 5 bits of the octet, so 0x25 shows N-П:5.
    case V_BCR:
        if (special16)
            v = snprintf(p, left, "Зн-е:%u/%02X. N-П:%d.", o.number, o.raw, o.raw & 31);
        else
            v = snprintf(p, left, "Зн-е:%u/%02X N-П:%d", o.number, o.raw, o.raw & 31);
        break;
    default:
        break;
    }
    // The time is appended only when the value part fit. Otherwise the line is sent truncated
    // without it.
    if (v > 0 && static_cast<size_t>(v) < left)
        TimePart(p + v, left - static_cast<size_t>(v));
    sink_.Trace(line);
}

// Returns the snprintf result when IEC 104's text differs, or -1 to fall back to the IEC 101
// format. The float formats are left-aligned here.
int Decoder::NetValue(char* p, size_t left, const Obj& o, uint32_t bit)
{
    const uint8_t t = row_->type;
    const bool sq = row_->sq != 0;
    switch (row_->fmt) {
    case V_FQ:
        return snprintf(p, left, "Зн-е:%-6.3f/%02X", o.value, o.raw);
    case V_F:
        return snprintf(p, left, "Зн-е:%-6.3f", o.value);
    case V_IQ:
        if (t == 32)
            return snprintf(p, left, "Зн-е:%u/%02X", static_cast<unsigned>(static_cast<int>(o.value)), o.raw);
        if (t == 111)
            return snprintf(p, left, "Зн-е:%d/%02X", static_cast<int>(o.number), 0);
        return -1;
    case V_UQK:
        if (t == 144 && !sq)
            return snprintf(p, left, "Зн-е:%u/%02X Коэф: %d", o.number, o.raw, (o.raw >> 1) & 3);
        return -1;
    case V_BCR:
        if (t == 15 && !sq)
            return snprintf(p, left, "Зн-е:%u/%02X. N-П:%d", o.number, o.raw, o.raw & 31);
        if (t == 16 && !sq)
            return snprintf(p, left, "Зн-е:%u/%02X N Посл.:%d", o.number, o.raw, o.raw & 31);
        if (t == 37 && !sq)
            return snprintf(p, left, "Зн-е:%u/%02X N-П:%d.", o.number, o.raw, o.raw & 31);
        return snprintf(p, left, "Зн-е:%u/%02X N-П:%d", o.number, o.raw, o.raw & 31);
    default:
        return -1;
    }
}

// Head plus time with no value part. This traces the tag of an object dropped for a bad time.
void Decoder::TimeLine(uint32_t addr)
{
    char line[kLine];
    int n = Head(line, addr, "");
    if (n > 0 && static_cast<size_t>(n) < kLine)
        TimePart(line + n, kLine - static_cast<size_t>(n));
    sink_.Trace(line);
}

void Decoder::Run(uint8_t type)
{
    const AsduFormat& f = ctx_.fmt;
    const Lengths& len = f.len;
    const size_t h = f.ioaPos();
    // The frame is too short for even the ASDU header. The length is traced as expected h, and
    // nothing is acknowledged.
    if (L_ < h) {
        LengthText(type, 0, h);
        return;
    }
    const uint8_t vsq = frame_[f.vsqPos()];
    const unsigned n = vsq & 0x7F;
    const uint8_t sq = vsq >> 7;
    ca_ = GetAddrKp(frame_, L_, f);

    // A refused or unknown cause is answered with cause 45 through the sink, before the type is
    // even looked up.
    if (CauseOfTransIn(ctx_, sink_, cot_, false)) {
        sink_.Refuse(45);
        return;
    }
    row_ = FindRow(type, sq, ctx_.role);
    // Unknown forms and forms marked not decoded are only acknowledged.
    if (!row_ || !row_->decoded) {
        Ack();
        return;
    }
    const size_t e = kElemSize[row_->elem];
    const size_t ioa = len.ioa();
    const size_t tag = row_->tag;
    // Example with h 6 and a 3-octet address: type 30 SQ=0 with 2 objects expects 6+2·(3+1+7)=28;
    // with SQ=1 it expects 6+3+2·1+7=18.
    size_t expected;
    if (sq)
        expected = h + ioa + n * e + tag;
    else if (row_->shared)
        expected = h + n * (ioa + e) + tag;
    else
        expected = h + n * (ioa + e + tag);
    // A length mismatch is traced and dropped without acknowledgement.
    if (expected != L_) {
        LengthText(type, sq, expected);
        return;
    }
    // An ASDU with no objects is valid and is acknowledged with nothing delivered.
    if (n == 0) {
        Ack();
        return;
    }

    const uint8_t* sharedTag = nullptr;
    if (sq)
        sharedTag = frame_ + h + ioa + n * e;
    else if (row_->shared)
        sharedTag = frame_ + h + n * (ioa + e);
    // Only a sequence carries one address; each SQ=0 object reads its own in the loop.
    const uint32_t first = sq ? GetAddr(frame_, L_, h, len) : 0;
    const bool zeroBadTime = net_ && ctx_.badTimeAsZero;
    // One invalid shared CP56Time2a voids the whole sequence. The fault is traced once here, so
    // the loop does not trace it again for SQ=1.
    if (sq && tag == 7 && !Cp56Valid(GetCp56(sharedTag))) {
        tag_ = sharedTag;
        if (FaultTraced(first)) {
            InvalidTime();
            TimeLine(first);
        }
        if (!zeroBadTime)
            return;   // dropped without acknowledgement
    }

    const unsigned points = Points(row_->elem);
    for (unsigned i = 0; i < n; ++i) {
        uint32_t addr;
        const uint8_t* el;
        if (sq) {
            el = frame_ + h + ioa + i * e;
            // A sequence of 8-point octets steps the address by 8 per element, so first 100 and
            // i=2 give 116. Other elements step by 1.
            addr = first + (row_->elem == E_OCT8 ? 8 * i : i);
            tag_ = sharedTag;
        } else {
            // Each SQ=0 object spans address, element and its own tag; with a shared tag the
            // stride omits the tag.
            size_t pos = h + i * (ioa + e + (row_->shared ? 0 : tag));
            addr = GetAddr(frame_, L_, pos, len);
            el = frame_ + pos + ioa;
            tag_ = row_->shared ? sharedTag : el + e;
        }
        Obj o = TakeElement(row_->elem, el);
        double time = 0.0;
        uint16_t ms = 0;
        // Only seven-octet tags produce a delivered time. Three-octet tags are shown in the trace,
        // and the time stays 0.
        if (tag == 7) {
            Cp56 t = GetCp56(tag_);
            if (!Cp56Valid(t)) {
                if (!sq && FaultTraced(addr)) {
                    InvalidTime();
                    if (row_->shared && !net_)
                        TimeLine(addr);
                    else
                        ObjectLine(addr, o, points > 1 ? (o.number & 1) : 0);
                }
                // The object is skipped, so Deliver never sees it. With zeroBadTime it is
                // delivered with time 0 instead.
                if (!zeroBadTime) {
                    // IEC 104's 138 gives up at its first object, the others skip it
                    if (net_ && row_->type == 138)
                        return;
                    continue;
                }
            } else if (!(net_ && ctx_.timeOff)) {
                time = sink_.MakeTime(t);
                // The milliseconds within the second: 12345 gives 345.
                ms = static_cast<uint16_t>(t.ms % 1000);
            }
        }
        for (unsigned b = 0; b < points; ++b) {
            uint32_t a = addr + b;
            double value = o.value;
            uint32_t bit = 0;
            // A multi-point element delivers each bit at its own address. Bit 3 of the string is
            // delivered at addr+3 with value 0 or 1 and the element's quality.
            if (points > 1) {
                bit = (o.number >> b) & 1;
                value = bit;
            }
            if (ObjTraced(a))
                ObjectLine(a, o, bit);
            sink_.Deliver(row_->kind, a, value, o.quality, time, ms);
        }
    }
    // Reached also when objects were skipped for bad times; only a return inside the loop avoids
    // the acknowledgement.
    Ack();
}

}  // namespace

bool CauseOfTransIn(const RoleCtx& ctx, DecodeSink& sink, uint16_t cot, bool trace)
{
    const bool net = ctx.role == Role::Net;
    CauseVerdict v = ClassifyCause(cot, net);
    if (v != CAUSE_UNKNOWN) {
        if (trace && ctx.tr.diag && ctx.tr.recv) {
            char name[kCauseNameMax], line[kLine];
            snprintf(line, sizeof line, "Прм Причина прд. <%s>", CauseName(cot, name, sizeof name, net));
            sink.Trace(line);
        }
        // A known cause returns true only when ClassifyCause refuses it.
        return v == CAUSE_REFUSED;
    }
    if (ctx.tr.error) {
        if (ctx.role != Role::Pu) {
            sink.Trace("Прм Неизвестная причина передачи");
        } else {
            char line[kLine];
            snprintf(line, sizeof line, "Неизвестная причина передачи:%d", cot);
            sink.Trace(line);
        }
    }
    // An unknown cause is traced when error tracing is on, then cleared through the sink. It is
    // always reported as refused.
    sink.ResetCause();
    return true;
}

bool IsMonitorType(uint8_t type, Role role)
{
    // Every type in kRows has an SQ=0 row, so probing SQ 0 finds each decodable type. That
    // includes 136, whose SQ=0 form is only acknowledged.
    return FindRow(type, 0, role) != nullptr;
}

bool DecodeMonitor(const RoleCtx& ctx, DecodeSink& sink, const uint8_t* frame, uint8_t L, uint16_t cot)
{
    if (!frame)
        return false;
    const AsduFormat& f = ctx.fmt;
    // the type is read only when L covers it
    if (L <= f.typePos)
        return false;
    uint8_t type = frame[f.typePos];
    if (!IsMonitorType(type, ctx.role))
        return false;
    // True from here on, even when Run dropped or refused the ASDU.
    Decoder(ctx, sink, frame, L, cot).Run(type);
    return true;
}

const char* PeerRefusalText(uint16_t cot)
{
    static const char* const kRefused[] = {
        "Прм  <Неизвестный тип идентификатора>. Обрабатывать не буду",
        "Прм  <Неизвестная причина передачи>. Обрабатывать не буду",
        "Прм  <Неизвестный общий адрес станции>. Обрабатывать не буду",
        "Прм  <Неизвестный адрес объекта информации>. Обрабатывать не буду",
    };
    // Causes 44 to 47 map to entries 0 to 3 in order. For example, cause 46 gives the third text.
    return cot >= 44 && cot <= 47 ? kRefused[cot - 44] : nullptr;
}

}  // namespace iec101
