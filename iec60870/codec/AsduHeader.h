// ASDU header fields (type, VSQ, cause, common address, object address) read
// and written at the positions the line's lengths give, and the causes of
// transmission with their names.
#ifndef IEC101_ASDU_HEADER_H
#define IEC101_ASDU_HEADER_H

#include <stddef.h>
#include <stdint.h>

#include "Ft12.h"

namespace iec101 {

// Where the data unit identifier stands in a frame given from its first
// control octet: in IEC 101 after C and the link address, in IEC 104 after the
// four control octets.
struct AsduFormat {
    Lengths len;
    uint8_t typePos;

    static AsduFormat For101(const Lengths& l) { return AsduFormat{l, static_cast<uint8_t>(1 + l.link())}; }
    static AsduFormat For104(const Lengths& l) { return AsduFormat{l, 4}; }

    unsigned vsqPos() const { return typePos + 1u; }
    unsigned cotPos() const { return typePos + 2u; }
    unsigned caPos() const { return cotPos() + len.cot(); }
    // The first object address; also the least frame length that holds the
    // whole header.
    unsigned ioaPos() const { return caPos() + len.ca(); }
};

// Little-endian field of n (0 to 4) bytes.
uint32_t ReadLE(const uint8_t* p, unsigned n);
void WriteLE(uint8_t* p, uint32_t v, unsigned n);

// ---- readers: the frame from its first control octet with `size` valid
// bytes; they change nothing, and a field that does not fit reads as 0. ----
uint32_t GetLinkAddr(const uint8_t* frame, size_t size, const Lengths& len);
uint8_t GetType(const uint8_t* frame, size_t size, const AsduFormat& f);
uint8_t GetVsq(const uint8_t* frame, size_t size, const AsduFormat& f);

struct Cause {
    uint8_t cot;          // bits 0 to 5
    uint8_t pn;           // 0x40 or 0
    uint8_t test;         // 0x80 or 0
    uint8_t originator;   // second octet with a two-octet field, else 0
};
Cause GetCause(const uint8_t* frame, size_t size, const AsduFormat& f);
uint32_t GetAddrKp(const uint8_t* frame, size_t size, const AsduFormat& f);
// Object address at byte position pos of the frame.
uint32_t GetAddr(const uint8_t* frame, size_t size, size_t pos, const Lengths& len);

// Broadcast addresses: 255 with one octet, 65535 with two; no link address 0.
uint32_t BroadcastCa(const Lengths& len);
uint32_t BroadcastLink(const Lengths& len);

// ---- writers: write at `at` and return the bytes written ----
unsigned AddLinkAddr(uint8_t* at, uint32_t linkAddress, const Lengths& len);
// Cause byte (the low byte of cause; P/N and test bits are part of it), then,
// with two octets, the originator from the high byte.
unsigned AddCause(uint8_t* at, uint16_t cause, const Lengths& len);
unsigned AddCa(uint8_t* at, uint32_t ca, const Lengths& len);
unsigned AddAddr(uint8_t* at, uint32_t ioa, const Lengths& len);

// ---- causes of transmission ----
enum CauseVerdict : uint8_t {
    CAUSE_ACCEPTED,   // 1 to 12, 20 to 22, 44 to 47 (and 37 where counters are interrogated)
    CAUSE_REFUSED,    // the other causes up to 49
    CAUSE_UNKNOWN,    // 0 and from 50 on
};
// IEC 104 also accepts 37 (general counter interrogation).
CauseVerdict ClassifyCause(uint16_t cot, bool accept37 = false);
// Name of a cause 1 to 49 (the causes without a name give their number),
// formed in buf when it is not a constant; null for any other value.  IEC 104
// writes cause 47 with a lower-case "адрес".
const size_t kCauseNameMax = 64;
const char* CauseName(uint16_t cot, char* buf, size_t size, bool lowerCase47 = false);

}  // namespace iec101

#endif  // IEC101_ASDU_HEADER_H
