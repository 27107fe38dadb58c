// The IEC 104 framer per APDU: a stream of I frames (16 octets each) and of
// APDUs of the largest length cut in one read and in reads of 7 octets, each
// beside a plain copy of the same bytes into the same frame buffer; the
// program ends with the ratios to those copies.
#include <benchmark/benchmark.h>

#include <string.h>

#include <vector>

#include "Apci.h"
#include "bench_ratio.h"

namespace {

using Bytes = std::vector<uint8_t>;
const size_t kApdus = 256;

// kApdus I frames with an ASDU of asduLen octets.
Bytes Stream(size_t asduLen)
{
    Bytes s;
    for (size_t i = 0; i < kApdus; ++i) {
        s.push_back(apci::kStart);
        s.push_back(static_cast<uint8_t>(4 + asduLen));
        uint8_t c[4];
        apci::PutI(c, static_cast<uint16_t>(i), 0);
        s.insert(s.end(), c, c + 4);
        for (size_t k = 0; k < asduLen; ++k)
            s.push_back(static_cast<uint8_t>(k * 7 + i));
    }
    return s;
}

// Frames completed; state kept across reads of `chunk` octets (0: one read).
void Frame(benchmark::State& state, size_t asduLen, size_t chunk)
{
    const Bytes s = Stream(asduLen);
    uint8_t frame[256];
    for (auto _ : state) {
        uint8_t start = 0, hasLen = 0, len = 0, pos = 0;
        size_t done = 0;
        const size_t step = chunk ? chunk : s.size();
        for (size_t off = 0; off < s.size(); off += step) {
            const size_t end = off + step < s.size() ? off + step : s.size();
            for (size_t i = off; i < end; ++i)
                done += apci::Feed(start, hasLen, len, pos, frame, s[i]) == apci::FEED_DONE;
        }
        benchmark::DoNotOptimize(done);
        benchmark::DoNotOptimize(frame);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kApdus));
}

// The same bytes copied APDU by APDU into the frame buffer.
void Copy(benchmark::State& state, size_t asduLen)
{
    const Bytes s = Stream(asduLen);
    uint8_t frame[256];
    for (auto _ : state) {
        for (size_t off = 0; off < s.size(); off += 2 + s[off + 1]) {
            memcpy(frame, &s[off + 2], s[off + 1]);
            benchmark::ClobberMemory();
        }
        benchmark::DoNotOptimize(frame);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kApdus));
}

void FrameSmall(benchmark::State& s) { Frame(s, 12, 0); }
void FrameSmallSplit(benchmark::State& s) { Frame(s, 12, 7); }
void FrameLarge(benchmark::State& s) { Frame(s, 249, 0); }
void FrameLargeSplit(benchmark::State& s) { Frame(s, 249, 7); }
void CopySmall(benchmark::State& s) { Copy(s, 12); }
void CopyLarge(benchmark::State& s) { Copy(s, 249); }

BENCHMARK(FrameSmall);
BENCHMARK(FrameSmallSplit);
BENCHMARK(FrameLarge);
BENCHMARK(FrameLargeSplit);
BENCHMARK(CopySmall);
BENCHMARK(CopyLarge);

}  // namespace

int main(int argc, char** argv)
{
    RatioReporter reporter("ratio to a plain copy of the same APDUs",
                           {
                               {"FrameSmall", "CopySmall"},
                               {"FrameSmallSplit", "CopySmall"},
                               {"FrameLarge", "CopyLarge"},
                               {"FrameLargeSplit", "CopyLarge"},
                           });
    return RunWithRatios(argc, argv, reporter);
}
