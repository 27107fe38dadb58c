// ASDUs of IEC 60870-5-103 that a protection device sends (types 1-6, 8-10):
// one decoder table, the acceptance of received causes, and the text tables of
// the sent causes and of the generic services (KOD, GDD data types).
#ifndef IEC103_ASDU103_H
#define IEC103_ASDU103_H

#include <stdint.h>

#include "AsduHeader.h"

namespace iec103 {

// Trace switches the decoders consult.
struct RxSwitches {
    bool error;
    bool recv;
    bool parse;
    bool diag;
    bool allRecv;
};

struct Ctx {
    iec101::AsduFormat fmt;   // For101 of the line's lengths
    RxSwitches tr;
};

// Kinds of a written value.
enum : uint8_t {
    KIND_TS = 1,   // a boolean
    KIND_TI = 2,   // a double
};

// Completion flags the decoders raise.
enum Done : uint8_t {
    DONE_SYNC,   // ASDU 6 with cause 8
    DONE_GI,     // ASDU 8 with cause 10
    DONE_GIN,    // ASDU 10 with cause 42
};

// One received value, with the six numbers that find its tag.
struct Value {
    uint8_t kind;
    uint8_t function;   // the ASDU type that carries it
    uint8_t fun;
    int32_t inf;
    int32_t element;
    uint16_t gin;
    double value;
    uint8_t flags;      // bit 0 overflow, bit 1 invalid or error
    double time;        // 0 without a time tag
    uint16_t ms;        // 0..999
};

class Sink {
public:
    virtual void Trace(const char* text) = 0;    // one line at level 4
    // The value's tag is in the monitored receive list.
    virtual bool Monitored(const Value& v) = 0;
    virtual void ClassPoll() = 0;                // an immediate class poll
    virtual void ResetCause() = 0;               // the received cause to 0
    // Seconds since 1970 of a four-octet time tag.
    virtual double Time4(uint8_t hour, uint8_t minute, uint16_t msOfMinute, uint8_t summer) = 0;
    virtual void Write(const Value& v) = 0;
    virtual void Done(Done which) = 0;

protected:
    ~Sink() = default;
};

// The received cause (without the originator) judged: false when accepted
// (its text traced with trace), true when refused (traced, cause reset).
bool CauseOfTransIn(const Ctx& ctx, Sink& sink, uint16_t cot, bool trace);

// A type with a decoder.
bool IsDecoded(uint8_t type);

// The ASDU of the frame given from C (L octets, L at least the header's
// length), for a station of that cause: false, with nothing done, when the
// type has no decoder.
bool DecodeAsdu(const Ctx& ctx, Sink& sink, const uint8_t* frame, uint8_t L, uint16_t cot);

// Texts with one %d for the number; null when the table has none.
const char* KodText(uint8_t kod);
const char* GddTypeText(uint8_t type);
// Text of a cause we send; null when unknown.
const char* CauseOutText(uint16_t cot);

// Length of the generic data of a data set: ceil(size * count / 8) octets
// for a bit string (size in bits), count * size otherwise.
unsigned GddDataLength(uint8_t type, uint8_t size, uint8_t count);

}  // namespace iec103

#endif  // IEC103_ASDU103_H
