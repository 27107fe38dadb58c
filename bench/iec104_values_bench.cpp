// Type-36 values routed to an IEC 104 server line and written by its client
// line over loopback (1 and 64 stations), beside the same values through the
// codec's element encoding and the 104 decoder in process.  Reports values/s
// and the p50/p99 latency from routing a value to the client's tag write.
#include <benchmark/benchmark.h>

#include <string.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Elements.h"
#include "Host.h"
#include "MonitorDecode.h"
#include "bench_ratio.h"
#include "test_net_util.h"

namespace {

const int kValues = 2000;

double wallNow()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// The pair: line 1 a controlled station (server) with one type-36 routed tag
// per station, line 2 its control station client with one input tag per
// station.
std::string PairJson(uint16_t port, int stations)
{
    std::string srv, cli;
    for (int s = 0; s < stations; ++s) {
        const std::string ca = std::to_string(s + 1);
        srv += std::string(s ? ", " : "") + R"({ "properties": { "asduAddress": )" + ca +
               R"( }, "tags": [ { "id": )" + std::to_string(1000 + s) +
               R"(, "kind": "pass", "properties": { "function": 36, "no": 100 } } ] })";
        cli += std::string(s ? ", " : "") + R"({ "properties": { "asduAddress": )" + ca +
               R"( }, "tags": [ { "id": )" + std::to_string(2000 + s) +
               R"(, "kind": "value", "properties": { "function": 36, "no": 100 } } ] })";
    }
    const std::string common = R"("t0": 2, "t1": 15, "t2": 1, "t3": 20, "timeOz": -1, "IPaddress": "127.0.0.1", "port": )" +
                               std::to_string(port);
    return R"({ "node": { "mainServer": true, "log": "none" }, "groups": [
      { "lines": [ { "number": 1, "plugin": "KvoOrv104", "properties": { "module": "Iec104Kp", "driver": "TcpServer", )" +
           common + R"( }, "devices": [ )" + srv + R"( ] } ] },
      { "lines": [ { "number": 2, "plugin": "KvoOrv104", "properties": { "module": "Iec104Pu", "driver": "TcpClient", )" +
           common + R"( }, "devices": [ )" + cli + R"( ] } ] } ] })";
}

void Loopback(benchmark::State& state)
{
    const int stations = static_cast<int>(state.range(0));
    kvohost::Options o;
    o.pluginDir = KVO_LIB_DIR;
    o.verbosity = 0;
    auto h = kvohost::Host::fromText(PairJson(testnet::freePort(), stations), o);
    if (h->start() != 2) {
        state.SkipWithError("the lines did not start");
        return;
    }
    // the link is up once a first value reaches the client
    for (int tries = 0; tries < 20; ++tries) {
        kvohost::Value v;
        v.type = KVO_TYPE_DOUBLE;
        v.d = -1;
        v.dt = v.dtcp = wallNow();
        h->routeValue(1000, v);
        if (h->waitTagWrite(2, 2000, 1000))
            break;
    }
    std::vector<double> latency;
    int64_t written = 0;
    for (auto _ : state) {
        state.PauseTiming();
        latency.clear();
        state.ResumeTiming();
        std::vector<double> routedAt(kValues);
        const uint64_t since = h->seq();
        for (int i = 0; i < kValues; ++i) {
            kvohost::Value v;
            v.type = KVO_TYPE_DOUBLE;
            v.d = i + 0.5;
            v.dt = v.dtcp = wallNow();
            routedAt[i] = v.dt;
            h->routeValue(static_cast<uint32_t>(1000 + i % stations), v);
        }
        // every value written by the client (a later value may replace an
        // earlier one of the same station before it is sent)
        const bool done = h->waitUntil(
            [&] {
                for (const kvohost::TagWriteRecord& w : h->tagWrites())
                    if (w.seq > since && w.line == 2 && w.value.d == kValues - 1 + 0.5)
                        return true;
                return false;
            },
            30000);
        if (!done) {
            state.SkipWithError("the last value did not arrive");
            return;
        }
        state.PauseTiming();
        for (const kvohost::TagWriteRecord& w : h->tagWrites()) {
            if (w.seq <= since || w.line != 2 || w.tagId < 2000)
                continue;
            const int i = static_cast<int>(w.value.d);
            if (i >= 0 && i < kValues)
                latency.push_back(w.value.dt - routedAt[i]);
        }
        written += static_cast<int64_t>(latency.size());
        state.ResumeTiming();
    }
    std::sort(latency.begin(), latency.end());
    if (!latency.empty()) {
        state.counters["p50_ms"] = latency[latency.size() / 2] * 1e3;
        state.counters["p99_ms"] = latency[latency.size() * 99 / 100] * 1e3;
    }
    state.counters["written"] = benchmark::Counter(static_cast<double>(written));
    state.counters["values/s"] = benchmark::Counter(static_cast<double>(kValues) * state.iterations(),
                                                    benchmark::Counter::kIsRate);
    h->stop(5000);
}
BENCHMARK(Loopback)->Arg(1)->Arg(64)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same values in process: the object (float, QDS, CP56Time2a) encoded,
// the ASDU of one object decoded in the 104 context.
struct NullSink : iec101::DecodeSink {
    double sum = 0;
    void Trace(const char*) override {}
    bool Monitored(uint32_t) override { return false; }
    void ResetCause() override {}
    void Refuse(uint16_t) override {}
    void Ack() override {}
    double MakeTime(const iec101::Cp56& t) override { return t.ms; }
    void Deliver(uint8_t, uint32_t, double v, uint8_t, double time, uint16_t) override { sum += v + time; }
};

void InProcess(benchmark::State& state)
{
    iec101::Lengths len;
    len.Set(0, 2, 2, 3);
    const iec101::RoleCtx ctx{iec101::Role::Net, iec101::AsduFormat::For104(len), 0,
                              iec101::RxTrace{false, false, false, false, false}};
    NullSink sink;
    uint8_t apdu[4 + 6 + 15] = {0, 0, 0, 0, 36, 0x01, 3, 0, 1, 0, 100, 0, 0};
    for (auto _ : state) {
        for (int i = 0; i < kValues; ++i) {
            iec101::PutFloat(apdu + 13, i + 0.5);
            apdu[17] = 0;
            iec101::PutCp56(apdu + 18, iec101::Cp56{30250, 15, 0, 10, 0, 13, 0, 12, 26});
            iec101::DecodeMonitor(ctx, sink, apdu, sizeof apdu, 3);
        }
    }
    benchmark::DoNotOptimize(sink.sum);
    state.counters["values/s"] =
        benchmark::Counter(static_cast<double>(kValues) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(InProcess)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    RatioReporter r("IEC 104 type-36 values, loopback pair against the codec in process",
                    {{"Loopback/1/iterations:3/real_time", "InProcess/real_time"},
                     {"Loopback/64/iterations:3/real_time", "InProcess/real_time"}});
    return RunWithRatios(argc, argv, r);
}
