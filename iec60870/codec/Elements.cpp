// Information element codec and quality mappings.
#include "Elements.h"

#include <float.h>
#include <string.h>

namespace iec101 {

// ---- time tags ----

Cp24 GetCp24(const uint8_t* p)
{
    // Octets 0-1 hold the milliseconds, low byte first. In octet 2, bits 0-5 are the minute and
    // bit 7 is IV; bit 6 is dropped.
    Cp24 t;
    t.ms = GetWord(p);
    t.minute = p[2] & 0x3F;
    t.iv = (p[2] & 0x80) ? 1 : 0;
    return t;
}

Cp56 GetCp56(const uint8_t* p)
{
    Cp56 t;
    t.ms = GetWord(p);
    t.minute = p[2] & 0x3F;
    t.iv = (p[2] & 0x80) ? 1 : 0;
    // Octet 3 bits 0-4 are the hour and bit 7 is SU. Octet 4 has the day in bits 0-4 and the
    // weekday in bits 5-7. Octet 5 bits 0-3 are the month, and octet 6 bits 0-6 are the year, so
    // the year reads 0 to 127.
    t.hour = p[3] & 0x1F;
    t.su = (p[3] & 0x80) ? 1 : 0;
    t.day = p[4] & 0x1F;
    t.dow = static_cast<uint8_t>(p[4] >> 5);
    t.month = p[5] & 0x0F;
    t.year = p[6] & 0x7F;
    return t;
}

void PutCp24(uint8_t* p, const Cp24& t)
{
    p[0] = static_cast<uint8_t>(t.ms);
    p[1] = static_cast<uint8_t>(t.ms >> 8);
    p[2] = static_cast<uint8_t>((t.minute & 0x3F) | (t.iv ? 0x80 : 0));
}

void PutCp56(uint8_t* p, const Cp56& t)
{
    // The first three octets are shared with CP24Time2a. Every field is masked to its width, so
    // hour 33 is written as 1 and year 130 as 2.
    PutCp24(p, Cp24{t.ms, t.minute, t.iv});
    p[3] = static_cast<uint8_t>((t.hour & 0x1F) | (t.su ? 0x80 : 0));
    p[4] = static_cast<uint8_t>(((t.dow & 0x07) << 5) | (t.day & 0x1F));
    p[5] = t.month & 0x0F;
    p[6] = t.year & 0x7F;
}

bool Cp56Valid(const Cp56& t)
{
    // the year of the century, 2000 to 2099 (time is 64-bit here)
    return t.year <= 99 && t.month != 0 && t.day != 0;
}

// ---- decoding ----

Point GetSiq(uint8_t siq)
{
    // The whole SIQ, including its SPI bit 0, is passed on as the quality.
    return Point{static_cast<uint8_t>(siq & 0x01), siq};
}

Point GetDiq(uint8_t diq)
{
    uint8_t dpi = diq & 0x03;
    uint8_t q = diq & 0xFC;
    // DPI 0 and 3 are the indeterminate states. For example, DIQ 0x83 gives value 1 with quality
    // 0x82, and DIQ 0x01 gives value 0 with quality 0x00.
    if (dpi == 0 || dpi == 3)
        q |= 0x02;
    return Point{static_cast<uint8_t>(dpi >= 2 ? 1 : 0), q};
}

int GetVti(uint8_t vti)
{
    int v = vti & 0x7F;
    // Bit 7 (transient) is dropped. For example, 0x7F reads as -1, 0x40 as -64 and 0x3F as 63.
    return v >= 64 ? v - 128 : v;
}

uint16_t GetWord(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t GetDword(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

float GetFloat(const uint8_t* p)
{
    uint32_t bits = GetDword(p);
    float f;
    memcpy(&f, &bits, sizeof f);
    return f;
}

// ---- conversions ----

int32_t ToInt32(double v)
{
    // Only NaN compares unequal to itself.
    if (v != v)
        return 0;
    // 2147483647.0 is exact in a double, so every value at or above it saturates. 2147483646.9
    // truncates to 2147483646.
    if (v >= 2147483647.0)
        return INT32_MAX;
    if (v <= -2147483648.0)
        return INT32_MIN;
    return static_cast<int32_t>(v);
}

int64_t ToInt64(double v)
{
    if (v != v)
        return 0;
    // 2^63 is exact in a double; every double below it converts
    if (v >= 9223372036854775808.0)
        return INT64_MAX;
    if (v <= -9223372036854775808.0)
        return INT64_MIN;
    return static_cast<int64_t>(v);
}

float ToFloat(double v)
{
    if (v != v)
        return 0.0f;
    // Positive and negative infinity saturate to FLT_MAX as well.
    if (v > FLT_MAX)
        return FLT_MAX;
    if (v < -FLT_MAX)
        return -FLT_MAX;
    return static_cast<float>(v);
}

// ---- encoding ----

uint8_t PutSiq(double v, uint8_t quality)
{
    // Only exactly 1.0 sets SPI, so 0.5 and 2.0 are both sent as off. Only quality bits 4-7 (IV NT
    // SB BL) are kept.
    return static_cast<uint8_t>((v == 1.0 ? 0x01 : 0x00) | (quality & 0xF0));
}

uint8_t PutDiq(double v, int64_t hostFlags, uint8_t quality)
{
    uint8_t dpi;
    // Any bit of HF_POINT_INVALID in the flags selects the indeterminate states: 3 for a value of
    // 1.0, else 0. Without it the value gives 2 (on) or 1 (off).
    if (hostFlags & HF_POINT_INVALID)
        dpi = v == 1.0 ? 3 : 0;
    else
        dpi = v == 1.0 ? 2 : 1;
    return static_cast<uint8_t>(dpi | (quality & 0xF0));
}

uint8_t PutVti(double v)
{
    // The value saturates first, then the low 7 bits are taken: -1 gives 0x7F and 200 gives 0x48.
    // Bit 7 (transient) is always 0.
    return static_cast<uint8_t>(static_cast<uint32_t>(ToInt32(v)) & 0x7F);
}

void PutNva(uint8_t* p, double v)
{
    // There is no 16-bit saturation, only the low 16 bits, low byte first. -1 gives 0xFFFF and
    // 40000 gives 0x9C40.
    uint32_t w = static_cast<uint32_t>(ToInt32(v)) & 0xFFFF;
    p[0] = static_cast<uint8_t>(w);
    p[1] = static_cast<uint8_t>(w >> 8);
}

uint8_t PutSva(uint8_t* p, double v, int32_t valLD)
{
    if (valLD >= 1) {
        // the power in single precision; past 10^38 it is infinite and stays so
        float power = 1.0f;
        // The loop stops after 40 multiplications, so a huge valLD cannot run long.
        for (int32_t i = 0; i < valLD && i < 40; ++i)
            power *= 10.0f;
        v *= static_cast<double>(power);
    }
    PutNva(p, v);
    // The decimals go into QDS bits 1-2. valLD 1 gives 0x02 and valLD 3 gives 0x06; for example, v
    // 1.5 with valLD 1 sends 15 with bits 0x02.
    return static_cast<uint8_t>((static_cast<uint32_t>(valLD) * 2u) & 0x06);
}

void PutFloat(uint8_t* p, double v)
{
    float f = ToFloat(v);
    uint32_t bits;
    memcpy(&bits, &f, sizeof bits);
    // The single's IEEE bit pattern is written low byte first.
    PutBsi(p, bits);
}

void PutBcr(uint8_t* p, double v, uint8_t sequence)
{
    // The value saturates to 64 bits and is then cut to its low 32. -1 gives 0xFFFFFFFF and
    // 4294967301 gives 5.
    PutBsi(p, static_cast<uint32_t>(static_cast<uint64_t>(ToInt64(v))));
    p[4] = sequence;
}

void PutBsi(uint8_t* p, uint32_t bits)
{
    p[0] = static_cast<uint8_t>(bits);
    p[1] = static_cast<uint8_t>(bits >> 8);
    p[2] = static_cast<uint8_t>(bits >> 16);
    p[3] = static_cast<uint8_t>(bits >> 24);
}

unsigned MonitorElementSize(uint8_t element)
{
    // Indexed by MonitorElement in its declared order. Any value from 7 up gives 0.
    static const uint8_t kSize[] = {1, 1, 2, 3, 3, 5, 5};
    return element < sizeof kSize ? kSize[element] : 0;
}

unsigned PutMonitorElement(uint8_t* at, uint8_t element, double value, int64_t hostFlags, uint8_t quality,
                           int32_t valLD, bool invalidStates)
{
    switch (element) {
    case ME_SIQ:
        at[0] = PutSiq(value, quality);
        break;
    case ME_DIQ:
        // Without invalidStates the HF_POINT_INVALID bits are cleared, so the DIQ is always 1 or
        // 2.
        at[0] = PutDiq(value, invalidStates ? hostFlags : (hostFlags & ~static_cast<int64_t>(HF_POINT_INVALID)),
                       quality);
        break;
    case ME_VTI:
        at[0] = PutVti(value);
        at[1] = quality;
        break;
    case ME_NVA:
        PutNva(at, value);
        at[2] = quality;
        break;
    case ME_SVA:
        // PutSva writes octets 0-1 and returns the decimal bits, which are merged into the QDS at
        // octet 2.
        at[2] = static_cast<uint8_t>(quality | PutSva(at, value, valLD));
        break;
    case ME_FLOAT:
        PutFloat(at, value);
        at[4] = quality;
        break;
    case ME_BCR:
        // The quality argument becomes the BCR's fifth, sequence octet.
        PutBcr(at, value, quality);
        break;
    default:
        // An unknown element writes nothing, and 0 tells the caller no bytes were used.
        return 0;
    }
    return MonitorElementSize(element);
}

// ---- quality ----

namespace {

// Pairs a host quality flag with its IEC quality bit. The same table serves both directions.
struct BitMap {
    uint32_t host;
    uint8_t iec;
};

// host flag <-> IEC quality bit of points and measured values
const BitMap kQuality[] = {{HF_IV, 0x80}, {HF_NT, 0x40}, {HF_SB, 0x20}, {HF_BL, 0x10}};

// OV (bit 0) is added only when ov is asked for, which QualityTi does and QualityTs does not.
uint8_t ToIec(int64_t hostFlags, bool ov)
{
    uint8_t q = 0;
    for (const BitMap& m : kQuality)
        if (hostFlags & m.host)
            q |= m.iec;
    if (ov && (hostFlags & HF_OV))
        q |= 0x01;
    return q;
}

// OV is not in the table. ReceiveValue adds HF_OV itself for measured values.
uint32_t ToHost(uint8_t quality)
{
    uint32_t f = 0;
    for (const BitMap& m : kQuality)
        if (quality & m.iec)
            f |= m.host;
    return f;
}

}  // namespace

uint8_t QualityTs(int64_t hostFlags, uint32_t typeQuality)
{
    // typeQuality 0 and 1 send mapped quality bits; any higher value sends none.
    return typeQuality > 1 ? 0 : ToIec(hostFlags, false);
}

uint8_t QualityTi(int64_t hostFlags, uint32_t typeQuality)
{
    return typeQuality > 1 ? 0 : ToIec(hostFlags, true);
}

uint8_t QualityTii(int64_t hostFlags, uint32_t typeQuality)
{
    // Totals carry only IV (0x80).
    return typeQuality > 1 || !(hostFlags & HF_IV) ? 0 : 0x80;
}

double ReceiveValue(uint8_t kind, double value, uint8_t quality, const TagOptions& tag, uint32_t* hostFlags)
{
    // Received quality is mapped for typeQuality 0 or 2. The transmit side maps for 0 or 1.
    const bool mapping = tag.typeQuality == 0 || tag.typeQuality == 2;
    uint32_t flags = 0;
    switch (kind) {
    case KIND_MEASURED: {
        if (tag.bSign) {
            uint32_t w = static_cast<uint32_t>(ToInt32(value)) & 0xFFFF;
            // The low 16 bits read as signed. 65535 becomes -1, 70000 becomes 4464 (70000 &
            // 0xFFFF), and 32767 stays 32767.
            value = w >= 0x8000 ? static_cast<double>(static_cast<int32_t>(w) - 0x10000) : static_cast<double>(w);
        }
        if (mapping) {
            static const double kDivisor[4] = {1.0, 10.0, 100.0, 1000.0};
            // QDS bits 1-2 give the number of decimals. Quality 0x04 gives code 2, so 1234 becomes
            // 12.34.
            unsigned code = (quality >> 1) & 3;
            if (code)
                value /= kDivisor[code];
            flags = ToHost(quality);
            // Bit 0 of a measured value's QDS is OV.
            if (quality & 0x01)
                flags |= HF_OV;
        }
        break;
    }
    case KIND_TOTAL:
        // A total maps only IV; the other quality bits give no flags.
        if (mapping && (quality & 0x80))
            flags = HF_IV;
        break;
    case KIND_POINT:
        if (mapping) {
            flags = ToHost(quality);
            // Bit 1 is the one GetDiq sets for the indeterminate DPI 0 and 3.
            if (quality & 0x02)
                flags |= HF_POINT_INVALID;
        }
        // the tag inverts only points that carry bit 3, whatever typeQuality is
        if ((quality & 0x08) && tag.bIN)
            value = value == 0.0 ? 1.0 : 0.0;
        // Inversion turns 0.0 into 1.0 and any other value into 0.0.
        break;
    default:
        break;
    }
    // hostFlags may be null when the caller wants only the value.
    if (hostFlags)
        *hostFlags = flags;
    return value;
}

}  // namespace iec101
