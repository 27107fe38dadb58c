// Two million 200-byte texts routed to one tag that a line keeps reading: time
// per routed value and what the process's resident memory grew by, with the
// replaced values left when the routing stops.  The reference in the same run
// makes, fills and frees the same records without a host.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "Host.h"
#include "bench_memory.h"

namespace {

constexpr int64_t kTexts = 2000000;

double seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

// What a published record costs without a host: one block with its text,
// filled and freed.
double referenceNsPerRecord(const std::vector<std::string>& texts)
{
    auto t0 = std::chrono::steady_clock::now();
    for (int64_t k = 0; k < kTexts; ++k) {
        const std::string& s = texts[size_t(k % 26)];
        void* p = ::operator new(64 + s.size() + 1, std::align_val_t(16));
        memset(p, 0, 64);
        memcpy(static_cast<char*>(p) + 64, s.data(), s.size() + 1);
        benchmark::DoNotOptimize(p);
        ::operator delete(p, std::align_val_t(16));
    }
    return seconds(t0, std::chrono::steady_clock::now()) * 1e9 / double(kTexts);
}

void RoutedTexts(benchmark::State& state)
{
    kvohost::Options o;
    o.pluginDir = KVO_LIB_DIR;
    o.verbosity = 0;
    auto h = kvohost::Host::fromText(R"({ "node": { "log": "none" }, "groups": [ { "lines": [
      { "number": 1, "plugin": "KvoTestEcho", "properties": { "watchTag": 20 } },
      { "number": 2, "plugin": "KvoTestEcho", "properties": { "refuse": true },
        "devices": [ { "tags": [ { "id": 20, "kind": "pass" } ] } ] } ] } ] })",
                                     o);
    if (h->start() != 1) {
        state.SkipWithError("the reading line did not start");
        return;
    }
    std::vector<kvohost::Value> values;
    std::vector<std::string> texts;
    for (int c = 0; c < 26; ++c) {
        texts.push_back(std::string(200, char('a' + c)));
        values.push_back(kvohost::Value::str(texts.back()).withFlag(200));
    }
    long rss0 = residentKb();
    double ns = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        for (int64_t k = 0; k < kTexts; ++k)
            h->routeValue(20, values[size_t(k % 26)]);
        ns = seconds(t0, std::chrono::steady_clock::now()) * 1e9 / double(kTexts);
    }
    long grown = residentKb() - rss0;
    uint64_t left = h->counters().retired;
    h->waitUntil([&] { return h->counters().retired == 0; }, 5000);
    uint64_t settled = h->counters().retired;
    h->stop(10000);
    double ref = referenceNsPerRecord(texts);
    state.counters["ns_per_route"] = ns;
    state.counters["rss_growth_MB"] = double(grown) / 1024.0;
    state.counters["retired_at_end"] = double(left);
    state.counters["retired_settled"] = double(settled);
    state.counters["vs_bare_records"] = ref > 0 ? ns / ref : 0;
}

BENCHMARK(RoutedTexts)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
