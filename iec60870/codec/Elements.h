// Information elements of IEC 60870-5-101 (SIQ, DIQ, VTI, QDS, NVA, SVA,
// short float, BCR, BSI, CP24Time2a, CP56Time2a): decoding, encoding with
// defined conversions of out-of-range values, and the mappings between IEC
// quality bits and host quality flags.
#ifndef IEC101_ELEMENTS_H
#define IEC101_ELEMENTS_H

#include <stdint.h>

namespace iec101 {

// Host quality flags.
enum : uint32_t {
    HF_IV = 0x2,
    HF_NT = 0x4,
    HF_BL = 0x8,
    HF_OV = 0x40,
    HF_SB = 0x80,
    HF_POINT_INVALID = 0x30000,   // a point state that is not valid
};

// Kinds of a delivered object.
enum : uint8_t {
    KIND_POINT = 1,     // single or double point, bit of a bitstring: a boolean
    KIND_MEASURED = 2,  // measured value or step position: a double
    KIND_TOTAL = 3,     // integrated total: a double
};

// ---- time tags ----
struct Cp24 {
    uint16_t ms;      // milliseconds of the minute
    uint8_t minute;   // 0 to 63 as received
    uint8_t iv;       // 1 when the invalid bit is set
};
struct Cp56 {
    uint16_t ms;      // milliseconds of the minute, 0..59999 when valid
    uint8_t minute;
    uint8_t iv;       // 1 when the invalid bit is set
    uint8_t hour;
    uint8_t su;       // 1 when the summer-time bit is set
    uint8_t day;
    uint8_t dow;      // day of the week, 1 Monday to 7 Sunday, 0 none
    uint8_t month;
    uint8_t year;     // within the century
};
Cp24 GetCp24(const uint8_t* p);
Cp56 GetCp56(const uint8_t* p);
void PutCp24(uint8_t* p, const Cp24& t);
void PutCp56(uint8_t* p, const Cp56& t);
// A received CP56Time2a is used when its year is 0 to 99 (2000-2099) and its
// month and day are not 0; nothing else is examined.
bool Cp56Valid(const Cp56& t);

// ---- decoding ----
struct Point {
    uint8_t value;     // 0 or 1
    uint8_t quality;   // quality handed on to the delivery
};
// Single point: SPI, and the SIQ as it is.
Point GetSiq(uint8_t siq);
// Double point: 1 for DPI 2 and 3; the DIQ with DPI cleared and bit 1 set
// for the indeterminate states 0 and 3.
Point GetDiq(uint8_t diq);
// Step position: bits 0 to 6 as a 7-bit two's-complement number.
int GetVti(uint8_t vti);
uint16_t GetWord(const uint8_t* p);    // NVA, SVA
uint32_t GetDword(const uint8_t* p);   // BCR counter, BSI
float GetFloat(const uint8_t* p);      // IEEE 754 short float

// ---- conversions: truncation toward zero; NaN gives 0 and values out of
// range saturate before any low bits are taken ----
int32_t ToInt32(double v);
int64_t ToInt64(double v);
float ToFloat(double v);   // nearest single, at most FLT_MAX in magnitude

// ---- encoding ----
uint8_t PutSiq(double v, uint8_t quality);               // SPI = (v == 1.0)
uint8_t PutDiq(double v, int64_t hostFlags, uint8_t quality);
uint8_t PutVti(double v);                                // low 7 bits, transient 0
void PutNva(uint8_t* p, double v);                       // low 16 bits
// Scaled value with `valLD` decimals (multiplied by 10^valLD when valLD is at
// least 1); returns the decimal bits of its QDS.
uint8_t PutSva(uint8_t* p, double v, int32_t valLD);
void PutFloat(uint8_t* p, double v);
void PutBcr(uint8_t* p, double v, uint8_t sequence);    // low 32 bits, then the sequence octet
void PutBsi(uint8_t* p, uint32_t bits);

// ---- monitor objects sent: the element after the object address, without
// its time tag ----
enum MonitorElement : uint8_t {
    ME_SIQ,     // 1
    ME_DIQ,     // 1
    ME_VTI,     // VTI, QDS: 2
    ME_NVA,     // NVA, QDS: 3
    ME_SVA,     // SVA, QDS with the decimals' bits: 3
    ME_FLOAT,   // short float, QDS: 5
    ME_BCR,     // counter, sequence octet (the quality): 5
};
unsigned MonitorElementSize(uint8_t element);
// Writes the element of value with its quality octet and returns its size.
// A DIQ takes the indeterminate states from the host flags only when
// invalidStates is set; a SVA is scaled by valLD decimals.
unsigned PutMonitorElement(uint8_t* at, uint8_t element, double value, int64_t hostFlags, uint8_t quality,
                           int32_t valLD, bool invalidStates);

// ---- quality of transmitted objects; 0 when typeQuality is above 1 ----
uint8_t QualityTs(int64_t hostFlags, uint32_t typeQuality);    // points: IV NT SB BL
uint8_t QualityTi(int64_t hostFlags, uint32_t typeQuality);    // measured, steps: also OV
uint8_t QualityTii(int64_t hostFlags, uint32_t typeQuality);   // totals: IV only

// ---- received objects ----
// What a received object's tag gets: the conversions of the tag (bSign reads
// a measured value as signed 16-bit, bIN inverts a point whose quality has
// bit 3) and, while typeQuality is 0 or 2, the decimal scale of QDS bits 1-2
// and the host flags of the quality byte.
struct TagOptions {
    bool bSign;
    bool bIN;
    uint32_t typeQuality;
};
double ReceiveValue(uint8_t kind, double value, uint8_t quality, const TagOptions& tag, uint32_t* hostFlags);

}  // namespace iec101

#endif  // IEC101_ELEMENTS_H
