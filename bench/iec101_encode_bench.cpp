// The IEC 101 monitor encoder per frame (81 single points each with its
// address, an SQ run of 127, 21 single points with CP56Time2a) beside a plain
// packing of the same queue into the same bytes in the same run; both refill
// their queue with new items first, as the queues are filled in the driver.
#include <benchmark/benchmark.h>

#include <string.h>

#include <vector>

#include "AsduHeader.h"
#include "MonitorEncode.h"
#include "bench_ratio.h"

namespace {

iecenc::EncodeSettings Settings(bool sq)
{
    iecenc::EncodeSettings s;
    s.bTypeSQ = sq;
    s.bUTC = true;
    return s;
}

std::vector<_DataKp> Items(uint32_t type, int n)
{
    std::vector<_DataKp> v(n);
    for (int i = 0; i < n; ++i) {
        v[i] = _DataKp();
        v[i].type = type;
        v[i].no = 100 + i;
        v[i].value = i & 1;
        v[i].dtcp = v[i].dt = 1710498030.125 + i;
    }
    return v;
}

void Refill(IecValueQueue& q, const std::vector<_DataKp>& items)
{
    for (const _DataKp& i : items)
        q.emplace_back(new _DataKp(i));
}

void Encode(benchmark::State& st, uint32_t type, int n, bool sq)
{
    iecenc::FrameRole101 role(Settings(sq), 0x08, 1, 1);
    IecValueQueue q;
    const std::vector<_DataKp> items = Items(type, n);
    const iecenc::MonRow* row = iecenc::MonRowOf(type);
    const iecenc::QueueJob job{&q, sq, sq, sq ? 0 : -1, 20};
    for (auto _ : st) {
        Refill(q, items);
        benchmark::DoNotOptimize(iecenc::EncodeMonitor(role, *row, job));
        benchmark::DoNotOptimize(role.buf);
    }
    if (!q.empty())
        st.SkipWithError("the queue was not emptied");
    st.SetItemsProcessed(st.iterations() * n);
}

// The same bytes packed by hand: address (unless in a run), SIQ, a constant
// time tag; then the frame wrapped.
void Plain(benchmark::State& st, int n, bool sq, unsigned tag)
{
    uint8_t buf[1024];
    IecValueQueue q;
    const std::vector<_DataKp> items = Items(1, n);
    const uint8_t time[7] = {0xAD, 0x75, 0x14, 0x0A, 0xAF, 0x03, 0x18};
    for (auto _ : st) {
        Refill(q, items);
        uint8_t* p = buf + 10;
        bool first = true;
        for (const auto& i : q) {
            if (!sq || first) {
                p[0] = static_cast<uint8_t>(i->no);
                p[1] = static_cast<uint8_t>(i->no >> 8);
                p += 2;
            }
            first = false;
            *p++ = i->value == 1.0 ? 1 : 0;
            memcpy(p, time, tag);
            p += tag;
        }
        q.clear();
        benchmark::DoNotOptimize(iec101::WrapVariable(buf, static_cast<size_t>(p - (buf + 4))));
        benchmark::DoNotOptimize(buf);
    }
    st.SetItemsProcessed(st.iterations() * n);
}

void Single81(benchmark::State& st) { Encode(st, 1, 81, false); }
void PlainSingle81(benchmark::State& st) { Plain(st, 81, false, 0); }
void Run127(benchmark::State& st) { Encode(st, 1, 127, true); }
void PlainRun127(benchmark::State& st) { Plain(st, 127, true, 0); }
void Timed21(benchmark::State& st) { Encode(st, 30, 21, false); }
void PlainTimed21(benchmark::State& st) { Plain(st, 21, false, 7); }

BENCHMARK(Single81);
BENCHMARK(PlainSingle81);
BENCHMARK(Run127);
BENCHMARK(PlainRun127);
BENCHMARK(Timed21);
BENCHMARK(PlainTimed21);

}  // namespace

int main(int argc, char** argv)
{
    RatioReporter reporter("ratio to the plain packing of the same queue",
                           {{"Single81", "PlainSingle81"}, {"Run127", "PlainRun127"}, {"Timed21", "PlainTimed21"}});
    return RunWithRatios(argc, argv, reporter);
}
