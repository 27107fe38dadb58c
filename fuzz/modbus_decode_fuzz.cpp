// Fuzzes the Modbus value codec: the decoding of a read answer's data for any
// value type, byte order, address and count, and the wire forms of a double.
// Input: typeVal, bBst, address (2 bytes), count (2 bytes, signed), then the
// data; the first 8 data bytes are also read as a double.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "MbCodec.h"

namespace {

struct Check {
    uint32_t lo;
    uint64_t hi;
    int64_t values;
};

void Sink(void* ctx, const mbcodec::Decoded& d)
{
    Check* c = static_cast<Check*>(ctx);
    ++c->values;
    if ((d.kind != 1 && d.kind != 2) || d.element > 99 || d.address < c->lo || d.address > c->hi)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 6)
        return 0;
    const uint32_t typeVal = data[0];
    const bool bst = data[1] & 1;
    const uint16_t no = static_cast<uint16_t>(data[2] | (data[3] << 8));
    const int32_t count = static_cast<int16_t>(data[4] | (data[5] << 8));
    const uint8_t* body = data + 6;
    const size_t avail = size - 6;

    // every address lies within the elements the data can hold
    Check c{no, static_cast<uint64_t>(no) + 64 * (avail + 1) + 8, 0};
    const mbcodec::DecodeStats st = mbcodec::Decode(typeVal, bst, no, count, body, avail, Sink, &c);
    if (st.done > st.wanted || st.done < 0 || (st.done == 0 && c.values != 0))
        __builtin_trap();

    if (avail >= sizeof(double)) {
        double v;
        memcpy(&v, body, sizeof v);
        volatile uint32_t sink = mbcodec::Wire16(v) + mbcodec::SaturateByte(v) +
                                 static_cast<uint32_t>(mbcodec::SaturateInt32(v));
        volatile float f = mbcodec::ToFloat(v);
        (void)sink;
        (void)f;
    }
    return 0;
}
