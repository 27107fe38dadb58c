// FT1.2 link frames: the line's field lengths, the byte receiver, the checksum
// and the builders of fixed and variable frames.
#ifndef IEC101_FT12_H
#define IEC101_FT12_H

#include <stddef.h>
#include <stdint.h>

namespace iec101 {

// Field lengths of a line.  Only supported lengths can be held: link address
// 0 to 2 octets, cause 1 or 2, common address 1 or 2, object address 1 to 3.
class Lengths {
public:
    Lengths() : link_(1), cot_(1), ca_(1), ioa_(2) {}
    static bool Supported(unsigned link, unsigned cot, unsigned ca, unsigned ioa);
    // False, and nothing changed, when one of them is unsupported.
    bool Set(unsigned link, unsigned cot, unsigned ca, unsigned ioa);

    unsigned link() const { return link_; }
    unsigned cot() const { return cot_; }
    unsigned ca() const { return ca_; }
    unsigned ioa() const { return ioa_; }

private:
    uint8_t link_, cot_, ca_, ioa_;
};

// Receive state of one FT1.2 link: idle when the six flags are clear.  A plain
// record (one per controlled station, one per control-station slot).
struct Ft12Rx {
    uint8_t bVarStart;    // first 0x68 taken
    uint8_t bVarStart2;   // second 0x68 taken
    uint8_t bLenFirst;    // first L taken
    uint8_t bLenSecond;   // second L taken and equal
    uint8_t bFixStart;    // 0x10 taken
    uint8_t bCsTaken;     // checksum taken, end byte expected
    uint8_t cs;           // received checksum
    uint8_t len;          // received L
    uint16_t pos;         // bytes stored in the frame buffer
    // A second L unequal to the first, or a missing second 0x68, keeps the
    // frame open and the next byte is checked again (the re-parse of a frame
    // the line has sent); clear: the receiver drops the frame.  Kept by
    // Ft12Reset.
    uint8_t bHoldHeader;
};

// Back to idle (the frame buffer and the other fields stay).
void Ft12Reset(Ft12Rx& rx);

enum Ft12Event : uint8_t {
    FT12_NONE,       // byte taken, no frame complete
    FT12_SINGLE,     // single character 0xE5
    FT12_FIXED,      // fixed frame, or a variable one with L = link length + 1:
                     // C and the link address are in the frame buffer
    FT12_VARIABLE,   // variable frame: its L bytes from C on are in the buffer
    FT12_FAULT,      // a framing fault; the receiver is idle again
};

enum Ft12FaultKind : uint8_t {
    FT12_UNEXPECTED_BYTE,   // a = the byte
    FT12_LENGTH_MISMATCH,   // a = first L, b = second L
    FT12_NO_SECOND_START,   // a = the byte
    FT12_CHECKSUM,          // a = computed, b = received
    FT12_NO_END_BYTE,       // a = the byte
    FT12_PAUSE,             // a partial frame after a pause (Ft12Pause)
};

struct Ft12Fault {
    uint8_t kind;
    uint8_t a;
    uint8_t b;
};

// The buffer a receiver needs: a variable frame carries at most 255 bytes
// from C on.
const size_t kFt12FrameMax = 255;

// One received byte.  `frame` holds at least kFt12FrameMax bytes; the frame
// in it is valid when FT12_FIXED or FT12_VARIABLE is returned (its L in
// rx.len for a variable frame).  A fault fills `fault`; after it the receiver
// is idle, except for the header faults of a receiver with bHoldHeader.
Ft12Event Ft12Feed(Ft12Rx& rx, uint8_t* frame, const Lengths& len, uint8_t byte, Ft12Fault* fault);

// A frame has begun and is not complete yet.
bool Ft12InFrame(const Ft12Rx& rx);

// FT1.2 admits no idle time inside a frame: the longest pause between two of
// its bytes.  On a serial line 33 bit times at its speed, and never below
// 100 ms, since a line reads its transport in passes of several ms; on TCP
// and UDP (baud 0 or less) 100 ms, well under a master's answer time.
int64_t Ft12PauseMs(int32_t baud);

// The partial frame of a receiver that waited too long for its next byte is
// dropped: the receiver is idle again and `fault` tells FT12_PAUSE.
void Ft12Pause(Ft12Rx& rx, Ft12Fault* fault);

// The receive text of a fault, as traced ("Контрольная сумма не совпала. ...").
const char* Ft12FaultText(const Ft12Fault& f, char* buf, size_t size);

// 8-bit arithmetic sum; 0 for no bytes.
uint8_t CalkKS(const uint8_t* bytes, size_t count);

// Fixed frame with control field c: 0x10, C, link address, CS, 0x16, or in
// variable form 0x68, L, L, 0x68, C, link address, CS, 0x16 with L = link
// length + 1.  buf holds at least 9 bytes; returns the frame length.
uint16_t BuildFixed(uint8_t* buf, uint8_t c, uint32_t linkAddress, const Lengths& len, bool varForm);

// Variable frame around the L bytes from C on that stand at buf + 4: writes
// 0x68, L, L, 0x68 before them and CS, 0x16 after; buf holds L + 6 bytes.
// Returns L + 6, or 0 (nothing written) for L 0 or above 255.
uint16_t WrapVariable(uint8_t* buf, size_t L);

}  // namespace iec101

#endif  // IEC101_FT12_H
