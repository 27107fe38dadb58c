// Our IEC 101 control station against our controlled station over loopback TCP,
// two lines of the built plug-in in one host: values per second routed to the
// controlled station's pass tags and written by the control station to its
// tags, beside the same values through the monitor encoder, the FT1.2 receiver
// and the monitor decoder in process; and the bytes both lines wrote per
// delivered value beside the least the frames need (the packed data frames
// and one class-2 poll each).
#include <benchmark/benchmark.h>

#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#include "AsduHeader.h"
#include "Elements.h"
#include "Ft12.h"
#include "Host.h"
#include "MonitorDecode.h"
#include "MonitorEncode.h"
#include "bench_ratio.h"
#include "test_net_util.h"

namespace {

const int kValues = 16;         // values routed per iteration, one per object address 1..16
const uint32_t kKp = 1, kPu = 2;
const uint32_t kPass = 1000;    // controlled station's pass tags kPass + 1 .. (type 13)
const uint32_t kGot = 2000;     // control station's value tags kGot + 1 ..
// A type 13 frame of kValues objects (start bytes, C, link address, type,
// VSQ, cause, common address, address and float with QDS each, checksum,
// end) and the fixed frame of the class-2 poll that fetches it.
const double kLeastBytes = 4 + 1 + 1 + 4 + kValues * 7 + 2 + 5;

std::string Tags(uint32_t base, const char* kind, uint32_t function)
{
    std::string t;
    for (int i = 1; i <= kValues; ++i)
        t += std::string(i > 1 ? ", " : "") + R"({ "id": )" + std::to_string(base + i) + R"(, "kind": ")" + kind +
             R"(", "properties": { "function": )" + std::to_string(function) + R"(, "no": )" + std::to_string(i) +
             " } }";
    return t;
}

std::string Line(uint32_t number, const char* module, const std::string& transport, const std::string& tags)
{
    return R"({ "lines": [ { "number": )" + std::to_string(number) +
           R"(, "plugin": "KvoOrv101", "traceLevel": 0, "properties": { "module": ")" + module +
           R"(", "redLine": 0, "t0": 2000, )" + transport +
           R"( }, "devices": [ { "properties": { "linkAddress": 1, "asduAddressIn": 1, "asduAddressOut": 1 }, "tags": [ )" +
           tags + " ] } ] } ] }";
}

std::string Config(uint16_t port)
{
    return R"({ "node": { "mainServer": true, "traceLevel": 0, "log": "none" }, "groups": [ )" +
           Line(kKp, "Iec101Kp", R"("driver": "TcpServer", "port": )" + std::to_string(port),
                Tags(kPass, "pass", 13)) +
           ", " +
           Line(kPu, "Iec101Pu", R"("driver": "TcpClient", "IPaddress": "127.0.0.1", "port": )" + std::to_string(port),
                Tags(kGot, "value", 0)) +
           " ] }";
}

uint64_t Written(kvohost::Host& h) { return h.lineBytes(kKp).written + h.lineBytes(kPu).written; }

// Each iteration routes kValues new values and waits until the control station
// has written the last of them.
void Loopback(benchmark::State& st)
{
    kvohost::Options o;
    o.pluginDir = KVO_LIB_DIR;
    o.verbosity = 0;
    o.keepRecords = 4096;
    std::unique_ptr<kvohost::Host> h = kvohost::Host::fromText(Config(testnet::freePort()), o);
    if (h->start() != 2) {
        st.SkipWithError("the lines did not start");
        return;
    }
    // linked up once a first value has come through
    bool up = false;
    for (int tries = 0; tries < 20 && !up; ++tries) {
        h->routeValue(kPass + kValues, kvohost::Value::real(-1));
        up = h->waitTagWrite(kPu, kGot + kValues, [](const kvohost::Value& v) { return v.number() == -1; }, 1000);
    }
    if (!up) {
        st.SkipWithError("the pair did not link up");
        return;
    }
    const uint64_t before = Written(*h);
    double next = 0;
    int64_t lost = 0;
    for (auto _ : st) {
        const uint64_t since = h->seq();
        for (int i = 1; i <= kValues; ++i)
            h->routeValue(kPass + i, kvohost::Value::real(++next));
        const double last = next;
        if (!h->waitTagWrite(kPu, kGot + kValues, [last](const kvohost::Value& v) { return v.number() == last; }, 5000,
                             nullptr, since))
            ++lost;
    }
    const double delivered = static_cast<double>(st.iterations()) * kValues;
    st.SetItemsProcessed(static_cast<int64_t>(delivered));
    st.counters["bytes_per_value"] = static_cast<double>(Written(*h) - before) / delivered;
    st.counters["least_bytes_per_value"] = kLeastBytes / kValues;
    st.counters["bytes_vs_least"] = static_cast<double>(Written(*h) - before) / (kLeastBytes * st.iterations());
    h->stop(5000);
    if (lost)
        st.SkipWithError((std::to_string(lost) + " iterations lost a value").c_str());
}

// What the decoder hands on, written as a control station writes a tag.
struct Sink : iec101::DecodeSink {
    int delivered = 0;
    double sum = 0;
    void Trace(const char*) override {}
    bool Monitored(uint32_t) override { return false; }
    void ResetCause() override {}
    void Refuse(uint16_t) override {}
    void Ack() override {}
    double MakeTime(const iec101::Cp56&) override { return 0; }
    void Deliver(uint8_t kind, uint32_t, double v, uint8_t q, double, uint16_t) override
    {
        uint32_t flags = 0;
        sum += iec101::ReceiveValue(kind, v, q, iec101::TagOptions{false, false, 0}, &flags) + flags;
        ++delivered;
    }
};

// The same kValues values per iteration queued, encoded into one frame, read
// back byte by byte through the FT1.2 receiver and decoded.
void InProcess(benchmark::State& st)
{
    iecenc::EncodeSettings s;
    iecenc::FrameRole101 role(s, 0x08, 1, 1);
    const iecenc::MonRow* row = iecenc::MonRowOf(13);
    IecValueQueue q;
    const iecenc::QueueJob job{&q, false, false, -1, 3};
    const iec101::Lengths len;
    const iec101::AsduFormat fmt = iec101::AsduFormat::For101(len);
    const iec101::RoleCtx ctx{iec101::Role::Pu, fmt, 1, iec101::RxTrace{false, false, false, false, false}};
    iec101::Ft12Rx rx = {};
    uint8_t frame[iec101::kFt12FrameMax];
    iec101::Ft12Fault fault;
    Sink sink;
    double next = 0;
    for (auto _ : st) {
        for (int i = 1; i <= kValues; ++i) {
            std::unique_ptr<_DataKp> d(new _DataKp());
            d->type = 13;
            d->no = i;
            d->value = ++next;
            d->bInit = 1;
            q.push_back(std::move(d));
        }
        if (iecenc::EncodeMonitor(role, *row, job) != kValues) {
            st.SkipWithError("the encoder packed fewer values");
            break;
        }
        const size_t n = role.buf[1] + 6u;
        for (size_t i = 0; i < n; ++i)
            if (iec101::Ft12Feed(rx, frame, len, role.buf[i], &fault) == iec101::FT12_VARIABLE) {
                const iec101::Cause c = iec101::GetCause(frame, rx.len, fmt);
                iec101::DecodeMonitor(ctx, sink, frame, rx.len, c.cot);
            }
    }
    if (sink.delivered != st.iterations() * kValues)
        st.SkipWithError("the decoder delivered fewer values");
    benchmark::DoNotOptimize(sink.sum);
    st.SetItemsProcessed(st.iterations() * kValues);
}

BENCHMARK(Loopback)->Iterations(300)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(InProcess)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv)
{
    RatioReporter reporter("ratio of the time per value over loopback to the time in process",
                           {{"Loopback/iterations:300/real_time", "InProcess"}});
    return RunWithRatios(argc, argv, reporter);
}
