// Modbus value codec: byte orders, the wire forms of a routed double, and the
// decoding of a read answer's data by value type.  Pure functions over byte
// spans, without the host or a plug-in class, so fuzzers and benchmarks link
// them alone.
#ifndef MB_CODEC_H
#define MB_CODEC_H

#include <stddef.h>
#include <stdint.h>

namespace mbcodec {

// The two bytes of a 16-bit value exchanged.
uint16_t SubOverShort(uint16_t v);
// The four bytes of a 32-bit value reversed.
uint32_t SubOverInt(uint32_t v);
// The bytes inside each 16-bit half exchanged, the halves in place: received
// bytes r0 r1 r2 r3 (read little-endian) give low word r0*256+r1 and high word
// r2*256+r3, the first register being the low-order word.
uint32_t SubOverFloatLowWord(uint32_t v);

// A routed value as the 16-bit wire integer: clamped to -32768..65535 (NaN 0),
// truncated, its low 16 bits (40000 is 0x9C40, -5 is 0xFFFB).
uint16_t Wire16(double v);
// Truncated and saturated to 0..255, NaN 0.
uint8_t SaturateByte(double v);
// Truncated and saturated to the 32-bit range, NaN 0.
int32_t SaturateInt32(double v);
// The float nearest to v; finite values beyond the float range give the
// largest float of their sign.
float ToFloat(double v);

// One decoded value for the tag at (address, element).
struct Decoded {
    int kind;           // 1 single point (TS), 2 measured value (TI)
    uint32_t address;   // may lie past 65535: no tag has such an address
    uint32_t element;   // 0 plain value or single-point copy, 99 whole field, else a bit
    double value;
};
typedef void (*Sink)(void* ctx, const Decoded& v);

// Values of a request the data of an answer held: done of wanted.
struct DecodeStats {
    int64_t done;
    int64_t wanted;
};

// A value type (typeVal) that has a decoding.
bool KnownType(uint32_t typeVal);

// Decodes the data of one read answer (the bytes after its byte count, avail
// of them present) for a request of typeVal, byte order bBst, address no and
// count elements; hands every value to sink in the order of the table.  An
// element whose bytes are not all inside the data is not decoded, nor is any
// after it.
DecodeStats Decode(uint32_t typeVal, bool bBst, uint16_t no, int32_t count, const uint8_t* data, size_t avail,
                   Sink sink, void* ctx);

}  // namespace mbcodec

#endif  // MB_CODEC_H
