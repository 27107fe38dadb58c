// The IEC 101 codec per FT1.2 frame (parse and build of a fixed frame and of a
// 250-byte type 13 frame) and per information element (decode and encode of
// each kind), each beside a plain pass over the same bytes in the same run;
// the program ends with the ratios to those references.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "AsduHeader.h"
#include "bench_ratio.h"
#include "Elements.h"
#include "Ft12.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Each object in the frame is an object address from AddAddr followed by five bytes, a four-byte
// float and a QDS byte, and kElements is the element count for every Decode and Encode run.
const int kObjects13 = 34;   // 6 + 34 * 7 = 244 bytes from C: a 250-byte frame
const size_t kElements = 1024;

// Header, 34 floats with QDS and the checksum of a type 13 frame.
size_t BuildType13(uint8_t* buf, const float* values)
{
    const iec101::Lengths len;
    // The first four bytes are left for WrapVariable to fill, so building starts at the control
    // byte; every Add call returns how many bytes it wrote, and p moves on by that count, so the
    // field widths come from the default Lengths.
    uint8_t* p = buf + 4;
    *p++ = 0x08;
    p += iec101::AddLinkAddr(p, 1, len);
    *p++ = 13;
    *p++ = kObjects13;
    p += iec101::AddCause(p, 3, len);
    p += iec101::AddCa(p, 1, len);
    for (int i = 0; i < kObjects13; ++i) {
        p += iec101::AddAddr(p, 300 + i, len);
        iec101::PutFloat(p, values[i]);
        // The QDS byte is written as zero after the float, and p then moves over both, 4 + 1 = 5
        // bytes.
        p[4] = 0;
        p += 5;
    }
    // The user data length is counted from the control byte at buf + 4, and the size WrapVariable
    // returns is taken as the whole frame's length.
    return iec101::WrapVariable(buf, static_cast<size_t>(p - (buf + 4)));
}

Bytes FixedFrame()
{
    // The checksum byte is the sum of the control and address bytes: 0x49 + 0x01 = 0x4A.
    return {0x10, 0x49, 0x01, 0x4A, 0x16};
}

Bytes Type13Frame()
{
    float v[kObjects13];
    // The floats are 0, 1.5, 3.0 and so on, the same set Build13 encodes.
    for (int i = 0; i < kObjects13; ++i)
        v[i] = 1.5f * i;
    // The 300 bytes leave room above the frame, and the vector is then cut to the size BuildType13
    // returned.
    Bytes b(300);
    b.resize(BuildType13(b.data(), v));
    return b;
}

Bytes Elements(size_t size)
{
    Bytes b(kElements * size);
    // A fixed seed gives the same pseudo-random bytes on every run; each byte is bits 16 to 23 of
    // the next state of the linear congruential step.
    uint32_t x = 12345;
    for (uint8_t& c : b) {
        x = x * 1103515245u + 12345u;
        c = static_cast<uint8_t>(x >> 16);
    }
    return b;
}

// ---- frames ----

void Parse(benchmark::State& st, Bytes f)
{
    const iec101::Lengths len;
    // The receiver state is zeroed once and kept across iterations, so each pass feeds the frame
    // to whatever state the previous pass left.
    iec101::Ft12Rx rx = {};
    uint8_t frame[iec101::kFt12FrameMax];
    for (auto _ : st) {
        int events = 0;
        for (uint8_t b : f) {
            iec101::Ft12Fault fault;
            // A byte counts when Feed reports anything but FT12_NONE; the fault it fills is never
            // read.
            events += iec101::Ft12Feed(rx, frame, len, b, &fault) != iec101::FT12_NONE;
        }
        benchmark::DoNotOptimize(events);
    }
    // One item is one frame, so the items rate can be set beside ByteSum over the same frame.
    st.SetItemsProcessed(st.iterations());
}

void ByteSum(benchmark::State& st, Bytes f)
{
    for (auto _ : st) {
        unsigned s = 0;
        // This reference touches each byte once with a single add, which is the floor Parse is
        // measured against.
        for (uint8_t b : f)
            s += b;
        benchmark::DoNotOptimize(s);
    }
    st.SetItemsProcessed(st.iterations());
}

void BuildFixed(benchmark::State& st)
{
    const iec101::Lengths len;
    uint8_t buf[16];
    for (auto _ : st) {
        benchmark::DoNotOptimize(iec101::BuildFixed(buf, 0x0B, 1, len, false));
        // ClobberMemory makes the writes into buf count as used, so the build is not dropped.
        benchmark::ClobberMemory();
    }
    st.SetItemsProcessed(st.iterations());
}

void Build13(benchmark::State& st)
{
    float v[kObjects13];
    for (int i = 0; i < kObjects13; ++i)
        v[i] = 1.5f * i;
    uint8_t buf[300];
    for (auto _ : st) {
        benchmark::DoNotOptimize(BuildType13(buf, v));
        benchmark::ClobberMemory();
    }
    st.SetItemsProcessed(st.iterations());
}

// BENCHMARK_CAPTURE names these Parse/fixed and Parse/type13, the names main pairs with
// ByteSum/fixed and ByteSum/type13.
BENCHMARK_CAPTURE(Parse, fixed, FixedFrame());
BENCHMARK_CAPTURE(Parse, type13, Type13Frame());
BENCHMARK(BuildFixed);
BENCHMARK(Build13);
BENCHMARK_CAPTURE(ByteSum, fixed, FixedFrame());
BENCHMARK_CAPTURE(ByteSum, type13, Type13Frame());

// ---- elements: kElements a run, items = elements ----

template <size_t Size, class F>
void Decode(benchmark::State& st, F f)
{
    // The element bytes are made before timing starts, so only the decode loop is measured.
    const Bytes b = Elements(Size);
    for (auto _ : st) {
        double s = 0;
        for (size_t i = 0; i < kElements; ++i)
            s += f(b.data() + i * Size);
        benchmark::DoNotOptimize(s);
    }
    st.SetItemsProcessed(st.iterations() * kElements);
}

template <size_t Size, class F>
void Encode(benchmark::State& st, F f)
{
    Bytes b(kElements * Size);
    for (auto _ : st) {
        for (size_t i = 0; i < kElements; ++i)
            f(b.data() + i * Size, static_cast<double>(i) * 1.25);
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
    }
    st.SetItemsProcessed(st.iterations() * kElements);
}

void LoadLE(benchmark::State& st)
{
    // LoadLE is the decode reference: a four-byte memcpy load per element, converted to double.
    Decode<4>(st, [](const uint8_t* p) {
        uint32_t v;
        memcpy(&v, p, sizeof v);
        return static_cast<double>(v);
    });
}

void StoreLE(benchmark::State& st)
{
    Encode<4>(st, [](uint8_t* p, double v) {
        uint32_t x = static_cast<uint32_t>(v);
        memcpy(p, &x, sizeof x);
    });
}

void DecodeSiq(benchmark::State& st) { Decode<1>(st, [](const uint8_t* p) { return iec101::GetSiq(p[0]).value; }); }
void DecodeDiq(benchmark::State& st) { Decode<1>(st, [](const uint8_t* p) { return iec101::GetDiq(p[0]).quality; }); }
void DecodeVti(benchmark::State& st) { Decode<2>(st, [](const uint8_t* p) { return iec101::GetVti(p[0]); }); }
void DecodeNva(benchmark::State& st) { Decode<3>(st, [](const uint8_t* p) { return iec101::GetWord(p); }); }
void DecodeFloat(benchmark::State& st) { Decode<5>(st, [](const uint8_t* p) { return iec101::GetFloat(p); }); }
// The fifth byte is added to the dword, so all five bytes of each element are read.
void DecodeBcr(benchmark::State& st) { Decode<5>(st, [](const uint8_t* p) { return iec101::GetDword(p) + p[4]; }); }
void DecodeBsi(benchmark::State& st) { Decode<5>(st, [](const uint8_t* p) { return iec101::GetDword(p); }); }
void DecodeCp56(benchmark::State& st)
{
    Decode<7>(st, [](const uint8_t* p) {
        iec101::Cp56 t = iec101::GetCp56(p);
        // The milliseconds, the day and the validity are summed, so every part of the decoded time
        // is used.
        return t.ms + t.day + iec101::Cp56Valid(t);
    });
}
void DecodeReceived(benchmark::State& st)
{
    Decode<3>(st, [](const uint8_t* p) {
        uint32_t f;
        // The word and the quality byte p[2] go through ReceiveValue as a measured kind; the flags
        // written to f are not read.
        return iec101::ReceiveValue(iec101::KIND_MEASURED, iec101::GetWord(p), p[2], iec101::TagOptions{true, false, 0},
                                    &f);
    });
}

void EncodeSiq(benchmark::State& st) { Encode<1>(st, [](uint8_t* p, double v) { p[0] = iec101::PutSiq(v, 0x80); }); }
void EncodeDiq(benchmark::State& st) { Encode<1>(st, [](uint8_t* p, double v) { p[0] = iec101::PutDiq(v, 0x10000, 0); }); }
void EncodeVti(benchmark::State& st) { Encode<2>(st, [](uint8_t* p, double v) { p[0] = iec101::PutVti(v); }); }
void EncodeNva(benchmark::State& st) { Encode<3>(st, [](uint8_t* p, double v) { iec101::PutNva(p, v); }); }
// PutSva's return value is stored in the element's third byte.
void EncodeSva(benchmark::State& st) { Encode<3>(st, [](uint8_t* p, double v) { p[2] = iec101::PutSva(p, v, 2); }); }
void EncodeFloat(benchmark::State& st) { Encode<5>(st, [](uint8_t* p, double v) { iec101::PutFloat(p, v); }); }
void EncodeBcr(benchmark::State& st) { Encode<5>(st, [](uint8_t* p, double v) { iec101::PutBcr(p, v, 0); }); }
void EncodeBsi(benchmark::State& st) { Encode<5>(st, [](uint8_t* p, double v) { iec101::PutBsi(p, static_cast<uint32_t>(v)); }); }
void EncodeCp56(benchmark::State& st)
{
    Encode<7>(st, [](uint8_t* p, double v) {
        // Only the milliseconds change from element to element; the largest value, 1278.75,
        // becomes 1278, which fits in uint16_t.
        uint16_t ms = static_cast<uint16_t>(v);
        iec101::PutCp56(p, iec101::Cp56{ms, 15, 0, 10, 0, 13, 7, 12, 26});
    });
}
void EncodeQuality(benchmark::State& st)
{
    Encode<1>(st, [](uint8_t* p, double v) { p[0] = iec101::QualityTi(static_cast<int64_t>(v), 0); });
}

BENCHMARK(LoadLE);
BENCHMARK(DecodeSiq);
BENCHMARK(DecodeDiq);
BENCHMARK(DecodeVti);
BENCHMARK(DecodeNva);
BENCHMARK(DecodeFloat);
BENCHMARK(DecodeBcr);
BENCHMARK(DecodeBsi);
BENCHMARK(DecodeCp56);
BENCHMARK(DecodeReceived);
BENCHMARK(StoreLE);
BENCHMARK(EncodeSiq);
BENCHMARK(EncodeDiq);
BENCHMARK(EncodeVti);
BENCHMARK(EncodeNva);
BENCHMARK(EncodeSva);
BENCHMARK(EncodeFloat);
BENCHMARK(EncodeBcr);
BENCHMARK(EncodeBsi);
BENCHMARK(EncodeCp56);
BENCHMARK(EncodeQuality);

}  // namespace

int main(int argc, char** argv)
{
    // Each pair is a measured benchmark and its reference, and both names must match registered
    // names, the captured ones with their slash suffix.
    RatioReporter reporter("ratio to the plain pass over the same bytes",
                           {
                               {"Parse/fixed", "ByteSum/fixed"}, {"Parse/type13", "ByteSum/type13"},
                               {"BuildFixed", "ByteSum/fixed"},  {"Build13", "ByteSum/type13"},
                               {"DecodeSiq", "LoadLE"},          {"DecodeDiq", "LoadLE"},
                               {"DecodeVti", "LoadLE"},          {"DecodeNva", "LoadLE"},
                               {"DecodeFloat", "LoadLE"},        {"DecodeBcr", "LoadLE"},
                               {"DecodeBsi", "LoadLE"},          {"DecodeCp56", "LoadLE"},
                               {"DecodeReceived", "LoadLE"},     {"EncodeSiq", "StoreLE"},
                               {"EncodeDiq", "StoreLE"},         {"EncodeVti", "StoreLE"},
                               {"EncodeNva", "StoreLE"},         {"EncodeSva", "StoreLE"},
                               {"EncodeFloat", "StoreLE"},       {"EncodeBcr", "StoreLE"},
                               {"EncodeBsi", "StoreLE"},         {"EncodeCp56", "StoreLE"},
                               {"EncodeQuality", "StoreLE"},
                           });
    // RunWithRatios runs the benchmarks with this reporter, and its result is the program's exit
    // status.
    return RunWithRatios(argc, argv, reporter);
}
