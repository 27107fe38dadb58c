// Arbitrary bytes through the FT1.2 receiver and, for every complete frame,
// the IEC 103 decoders (ASDU 1-10, every GDD data type and size) and the
// received causes, with one- and two-octet cause and address fields; the
// text tables are read for every octet.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <initializer_list>

#include "Asdu103.h"
#include "Ft12.h"

namespace {

// Counts trace text lengths and callback calls in n and adds every field of each written value to
// sum, so the decoders' outputs are all read; odd information numbers count as monitored.
struct Sink : iec103::Sink {
    size_t n = 0;
    double sum = 0;
    void Trace(const char* t) override { n += strlen(t); }
    bool Monitored(const iec103::Value& v) override { return v.inf & 1; }
    void ClassPoll() override { ++n; }
    void ResetCause() override { ++n; }
    // Converts to seconds, e.g. h=1, m=2, ms=500, su=0 gives 3600 + 120 + 0.5 = 3720.5.
    double Time4(uint8_t h, uint8_t m, uint16_t ms, uint8_t su) override { return h * 3600.0 + m * 60 + ms / 1000.0 + su; }
    void Write(const iec103::Value& v) override
    {
        sum += v.value + v.time + v.ms + v.flags + v.kind + v.function + v.fun + v.inf + v.element + v.gin;
    }
    void Done(iec103::Done d) override { n += d; }
};

void Frames(const uint8_t* data, size_t size, const iec101::Lengths& len)
{
    iec101::Ft12Rx rx = {};
    uint8_t frame[iec101::kFt12FrameMax];
    const iec101::AsduFormat fmt = iec101::AsduFormat::For101(len);
    Sink sink;
    for (size_t i = 0; i < size; ++i) {
        iec101::Ft12Fault f;
        // Only complete variable frames reach the decoders; fixed frames, single characters and
        // faults are skipped.
        if (iec101::Ft12Feed(rx, frame, len, data[i], &f) != iec101::FT12_VARIABLE)
            continue;
        const uint8_t L = rx.len;
        const iec101::Cause c = iec101::GetCause(frame, L, fmt);
        // Bit 0 of the input's first byte sets the last receive switch for every frame of this
        // input.
        const iec103::Ctx ctx{fmt, iec103::RxSwitches{true, true, true, true, (data[0] & 1) != 0}};
        iec103::CauseOfTransIn(ctx, sink, c.cot, true);
        iec103::DecodeAsdu(ctx, sink, frame, L, c.cot);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    // Four passes, the second and third Set arguments each 1 or 2; a fifth pass follows with first
    // argument 0.
    for (unsigned cot : {1u, 2u}) {
        for (unsigned ca : {1u, 2u}) {
            iec101::Lengths len;
            len.Set(1, cot, ca, 1);
            Frames(data, size, len);
        }
    }
    iec101::Lengths none;
    none.Set(0, 1, 1, 1);
    Frames(data, size, none);
    size_t n = 0;
    // At most the first 64 bytes go through the text tables; a null text counts as length 0.
    for (size_t i = 0; i < size && i < 64; ++i) {
        const char* k = iec103::KodText(data[i]);
        const char* g = iec103::GddTypeText(data[i]);
        const char* c = iec103::CauseOutText(data[i]);
        n += (k ? strlen(k) : 0) + (g ? strlen(g) : 0) + (c ? strlen(c) : 0);
        // The next two bytes wrap modulo size, so with size 1 all three arguments come from
        // data[0]; the third is masked to 0..127.
        n += iec103::GddDataLength(data[i], data[(i + 1) % size], data[(i + 2) % size] & 0x7F);
    }
    // Returns 0 unless n equals the largest size_t, so the summed results are used.
    return n == static_cast<size_t>(-1);
}
