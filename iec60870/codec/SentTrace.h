// The trace of a frame a line has sent: the prepared buffer parsed again with
// the receiver's framing, and the lines of its ASDU written from tables of
// format texts (monitor objects, commands, system commands).  Every sender of
// the family uses it with its own handlers and tables: the IEC 101 controlled
// and control stations, the IEC 103 control station (framing only) and the
// IEC 104 stations (ASDU lines only).  It only reads the frame.
#ifndef IEC101_SENT_TRACE_H
#define IEC101_SENT_TRACE_H

#include <stddef.h>
#include <stdint.h>

#include "AsduHeader.h"
#include "Ft12.h"

namespace iec101 {

// ---- the frame of a prepared buffer ----

// What the walk finds.  Fixed and Variable get the frame from C on (a
// buffer of kFt12FrameMax bytes, zero past the frame).
class SentFrameHandler {
public:
    virtual void Single() = 0;
    virtual void Fixed(const uint8_t* frame) = 0;                // C and link address
    virtual void Variable(const uint8_t* frame, uint8_t L) = 0;  // L bytes from C on
    // A framing fault, as traced ("Неожиданный байт в подготовленной ...").
    virtual void Fault(const char* text) = 0;

protected:
    ~SentFrameHandler() = default;
};

// Parses the n bytes with the framing rules of the receiver: a fixed frame
// (and a variable one whose L is the link length + 1) goes to Fixed, a
// variable frame to Variable, 0xE5 to Single.  A byte that starts no frame is
// a fault and the next byte is tried; a second L unequal to the first or a
// missing second 0x68 is a fault and the next byte is checked again.  The
// walk ends with the first frame (or its checksum or end-byte fault): a
// prepared buffer holds one frame.
void WalkSentFrame(const uint8_t* bytes, size_t n, const Lengths& len, SentFrameHandler& h);

// ---- lines ----

const size_t kSentLineMax = 256;   // a line with its terminator

// Cuts s (terminated, at most kSentLineMax - 1 bytes) after its last
// complete UTF-8 character.
void CutUtf8(char* s);

// Trace switches that admit the lines.
struct SentSwitches {
    bool send;      // frames are traced at all; object lines
    bool error;     // unknown codes and faults
    bool parse;     // object, command and system lines
    bool diag;      // function-code and cause lines
    bool allSend;   // every object, not only monitored addresses
};

class SentSink {
public:
    virtual void Line(const char* text) = 0;        // one line at level 4
    virtual bool Monitored(uint32_t address) = 0;   // a monitored transmit address

protected:
    ~SentSink() = default;
};

// Function-code line: its text (a format with the code as its only
// argument) and the switch that admits it.
struct FcLine {
    const char* text;
    bool needsError;   // else the diagnostic switch
};
// The controlled station's function-code lines: by the line's mode and, on a
// balanced line, by PRM for FC 0.
FcLine FcLineKp(bool balanced, bool prm, uint8_t fc);
// A control station's request function code as named in the transmit trace
// ("Прд FC. Запрос данных класса 2"); null for the unnamed codes 2, 5-7, 12, 13.
const char* PrimaryFcName(uint8_t fc);
// Writes the function-code line of C.
void WriteFcLine(const FcLine& l, uint8_t fc, const SentSwitches& sw, SentSink& sink);

// IEC 101's cause line ("Прд Причина прд. <...>"): causes 1 to 49 by name
// with the diagnostic switch, others by number with the error switch.  The
// names are the receive trace's.
void CauseLine101(SentSink& sink, const SentSwitches& sw, uint16_t cause);

// ---- ASDU tables ----

// Element of a monitor object after its address (without time tag).
enum SentElement : uint8_t {
    SE_SIQ,     // 1: value SPI, quality SIQ & 0xFE
    SE_DIQ,     // 1: value 1 for DPI 2 and 3, quality DIQ & 0xFC; DPI 0 and 3 have their own lines
    SE_VTI,     // 2: the VTI octet, QDS
    SE_NVA,     // 3: the word, QDS
    SE_SVA,     // 3: the word, QDS, then the decimal-scale bits (QDS >> 1) & 3
    SE_FLOAT,   // 5: the number (a double argument), QDS
    SE_BCR,     // 5: the counter, the sequence octet, then its number & 0x1F
};

// The line of an object, with its DPI variants for a double point (null:
// the plain line).  Arguments: cause, station (a text), object address, value
// (unsigned, or a double for SE_FLOAT), quality, the extra number of SE_SVA
// and SE_BCR; the time tag's part follows (SentDialect::cp24, cp56).
struct SentObjectLine {
    const char* plain;
    const char* dpi0;
    const char* dpi3;
};

struct SentMonitorRow {
    uint8_t type;
    uint8_t element;      // SentElement
    uint8_t timeTag;      // 0, 3 or 7 octets
    uint8_t sqHonoured;   // SQ = 1 packs one address and one time tag; else every object has its own
    SentObjectLine line;
    SentObjectLine sqLine;   // plain null: as line
    // Length mismatch (arguments: L, expected L) and whether the error
    // switch admits it (else it is always written), for SQ = 0 and SQ = 1.
    const char* mismatch;
    uint8_t mismatchNeedsError;
    const char* sqMismatch;
    uint8_t sqMismatchNeedsError;
};

// Texts appended by a field of the element octet: the field is
// (octet >> shift) & mask; by value, texts[field - first] for a field from
// first to first + count - 1 (nothing for others); by bits, texts[i] for
// every bit i below count set in the field, in order.
struct SentOctetTexts {
    uint8_t shift;
    uint8_t mask;
    uint8_t byBits;
    uint8_t first;
    uint8_t count;
    const char* const* texts;
};

enum SentHeadArgs : uint8_t {
    SH_CAUSE_STATION_ADDR,
    SH_STATION_ADDR,
    SH_ADDR,
};

// A command or system ASDU with one object.  The VSQ check (when vsqText is
// set) comes first, then the cause line; then (when lengthTag is set) the length of an object with a seven-octet
// time; then, with the parse switch, the head with its arguments, the time
// tag's fields (timeFmt) or the texts of the element octet.
struct SentCommandRow {
    uint8_t type;
    uint8_t headArgs;         // SentHeadArgs
    const char* head;
    const char* vsqText;      // VSQ must be 0x01, else this line (argument: VSQ) and nothing more; null: not checked
    uint8_t lengthTag;        // 7: L must hold a CP56Time2a object
    const char* mismatch;     // its length text (L, expected L), always written
    const char* timeFmt;      // day, month, year, hour, minute, second, ms, summer time, IV
    SentOctetTexts texts[3];
};

// One protocol's tables and line rules.
struct SentDialect {
    const char* cp24;   // after an object's line: minute, second, ms, IV
    const char* cp56;   // day, month, year, hour, minute, second, ms, summer time, IV
    // With allSend the cause line comes once first and, when set, again
    // before every object line; without allSend none comes first and, when
    // set, one before every object line shown.
    bool causeBeforeEachWithAll;
    bool causeBeforeEachWithoutAll;
    void (*causeLine)(SentSink& sink, const SentSwitches& sw, uint16_t cause);
    const SentMonitorRow* monitor;
    size_t monitorCount;
    const SentCommandRow* commands;
    size_t commandCount;
};

// IEC 101's tables: the monitor types 1-6, 9-16, 30-32 and 34-37 (both
// stations), the controlled station's commands 45, 46, 70, 100, 103, 105.
extern const SentDialect kSentDialectKp;
// The control station's: the same monitor types, its commands 45, 46, 100,
// 101, 102, 103 and 105 (70 has no row).
extern const SentDialect kSentDialectPu;

// The station shown after "КП:": the common address, or "link/common".
struct SentStation {
    bool withLink;
    uint32_t link;
};

// The lines of the ASDU in the frame (from its first control octet, L
// bytes; nothing past them is read) under the cause (its six bits).  False,
// with nothing written, when the type has no row.
bool TraceSentAsdu(const SentDialect& d, const AsduFormat& fmt, const SentSwitches& sw, SentSink& sink,
                   const SentStation& station, const uint8_t* frame, uint8_t L, uint16_t cause);

}  // namespace iec101

#endif  // IEC101_SENT_TRACE_H
