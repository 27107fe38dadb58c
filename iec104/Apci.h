// IEC 104 APCI over byte spans: the framer that cuts APDUs out of a TCP byte
// stream, the control field of the I, S and U formats and the sequence-number
// arithmetic modulo 32768.  No host, Qt or plug-in class: fuzzers and
// benchmarks link it alone.
#ifndef APCI104_H
#define APCI104_H

#include <stddef.h>
#include <stdint.h>

namespace apci {

const uint8_t kStart = 0x68;
// Largest length octet taken; 254 and 255 are refused.
const uint8_t kMaxLength = 253;
// Octets of a U or S frame: start, length, four control octets.
const uint8_t kShortFrame = 6;
// Sequence numbers count modulo 32768.
const uint16_t kSeqMask = 0x7FFF;

// ---- sequence numbers ----
inline uint16_t SeqNext(uint16_t v) { return static_cast<uint16_t>((v + 1u) & kSeqMask); }
// (a - b) mod 32768.
inline uint16_t SeqDiff(uint16_t a, uint16_t b) { return static_cast<uint16_t>((a - b) & kSeqMask); }

// ---- control field (c points at C1) ----
enum Format : uint8_t { FMT_I, FMT_S, FMT_U };
inline Format FormatOf(uint8_t c1)
{
    if ((c1 & 1) == 0)
        return FMT_I;
    return (c1 & 3) == 1 ? FMT_S : FMT_U;
}
inline uint16_t GetNs(const uint8_t* c) { return static_cast<uint16_t>(((c[0] >> 1) | (c[1] << 7)) & kSeqMask); }
inline uint16_t GetNr(const uint8_t* c) { return static_cast<uint16_t>(((c[2] >> 1) | (c[3] << 7)) & kSeqMask); }
inline void PutNr(uint8_t* c, uint16_t nr)
{
    c[2] = static_cast<uint8_t>((nr << 1) & 0xFE);
    c[3] = static_cast<uint8_t>((nr >> 7) & 0xFF);
}
inline void PutI(uint8_t* c, uint16_t ns, uint16_t nr)
{
    c[0] = static_cast<uint8_t>((ns << 1) & 0xFE);
    c[1] = static_cast<uint8_t>((ns >> 7) & 0xFF);
    PutNr(c, nr);
}
inline void PutS(uint8_t* c, uint16_t nr)
{
    c[0] = 0x01;
    c[1] = 0;
    PutNr(c, nr);
}

// U functions as sent in C1; a received C1 is classified by C1 & 0xFC.
enum : uint8_t {
    U_STARTDT_ACT = 0x07,
    U_STARTDT_CON = 0x0B,
    U_STOPDT_ACT = 0x13,
    U_STOPDT_CON = 0x23,
    U_TESTFR_ACT = 0x43,
    U_TESTFR_CON = 0x83,
};
// A whole U frame (6 octets) of function c1 into out.
inline void PutU(uint8_t* out, uint8_t c1)
{
    out[0] = kStart;
    out[1] = 4;
    out[2] = c1;
    out[3] = out[4] = out[5] = 0;
}

// ---- framer ----
// What one byte did.
enum FeedResult : uint8_t {
    FEED_MORE,      // taken; the APDU goes on
    FEED_JUNK,      // not a start byte while one was awaited: dropped
    FEED_TOO_LONG,  // length octet 254 or 255: the framer starts over
    FEED_DONE,      // the APDU is complete: frame[0 .. len) holds it from C1
};
// One byte into the framer state (start seen, length seen, length octet,
// bytes stored) and frame (at least 256 bytes).  Completion is tested after
// storing, at stored >= length, so a length octet of 0 takes one byte.
inline FeedResult Feed(uint8_t& bStart, uint8_t& bLen, uint8_t& len, uint8_t& pos, uint8_t* frame, uint8_t b)
{
    if (!bStart) {
        if (b != kStart)
            return FEED_JUNK;
        bStart = 1;
        return FEED_MORE;
    }
    if (!bLen) {
        if (b > kMaxLength) {
            bStart = 0;
            return FEED_TOO_LONG;
        }
        len = b;
        pos = 0;
        bLen = 1;
        return FEED_MORE;
    }
    frame[pos] = b;
    ++pos;
    if (pos >= len) {
        bStart = 0;
        bLen = 0;
        return FEED_DONE;
    }
    return FEED_MORE;
}

}  // namespace apci

#endif  // APCI104_H
