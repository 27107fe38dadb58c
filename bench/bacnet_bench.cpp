// BACnet/IP layer speed: encode and decode per service in ns, each beside a
// memcpy of the same octets; a ReadProperty round trip through an endpoint on
// loopback against a canned responder, beside a raw UDP round trip.
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Codec.h"
#include "Core.h"
#include "Endpoint.h"
#include "Services.h"
#include "bacnet_test_util.h"

using namespace bacnet;
using bactest::Bytes;
using bactest::Hex;
using bactest::Peer;

namespace {

// ---- encode ----------------------------------------------------------------

template <class Fn>
void Encode(benchmark::State& st, Fn fn)
{
    uint8_t buf[kMaxApdu];
    size_t n = 0;
    for (auto _ : st) {
        n = fn(buf);
        // Both the buffer and the length are marked as used so the compiler cannot drop the encode
        // call.
        benchmark::DoNotOptimize(buf);
        benchmark::DoNotOptimize(n);
    }
    // Records the length from the last iteration, so it can be set beside the memcpy of the same
    // size.
    st.counters["octets"] = (double)n;
}

void BM_Encode_WhoIs(benchmark::State& st)
{
    Encode(st, [](uint8_t* b) { return EncodeWhoIs(b, kMaxApdu, true, 1234, 1234); });
}

void BM_Encode_ReadProperty(benchmark::State& st)
{
    ReadPropertyRequest r;
    r.object = {0, 5};
    r.property = 85;
    Encode(st, [&](uint8_t* b) { return EncodeReadProperty(b, kMaxApdu, 1, r); });
}

void BM_Encode_WriteProperty(benchmark::State& st)
{
    WritePropertyRequest w;
    w.object = {2, 1};
    w.property = 85;
    w.value = MakeReal(1.5f);
    Encode(st, [&](uint8_t* b) { return EncodeWriteProperty(b, kMaxApdu, 1, w); });
}

void BM_Encode_SubscribeCov(benchmark::State& st)
{
    SubscribeCovRequest s;
    s.object = {0, 5};
    s.lifetime = 100;
    Encode(st, [&](uint8_t* b) { return EncodeSubscribeCov(b, kMaxApdu, 1, s); });
}

void BM_Encode_SimpleAck(benchmark::State& st)
{
    Encode(st, [](uint8_t* b) { return EncodeSimpleAck(b, kMaxApdu, 1, 1); });
}

void BM_Encode_ReadPropertyAck(benchmark::State& st)
{
    ReadPropertyRequest r;
    r.object = {8, kMaxInstance};
    r.property = 77;
    AppValue v = MakeCharString(kOwnDeviceName);
    Encode(st, [&](uint8_t* b) { return EncodeReadPropertyAck(b, kMaxApdu, 1, r, v); });
}

void BM_Encode_Error(benchmark::State& st)
{
    Encode(st, [](uint8_t* b) { return EncodeError(b, kMaxApdu, 1, 12, 2, 32); });
}

void BM_Encode_Abort(benchmark::State& st)
{
    Encode(st, [](uint8_t* b) { return EncodeAbort(b, kMaxApdu, 1, 4, true); });
}

// ---- decode ----------------------------------------------------------------

const Bytes kIAm = Hex("C4020004D2 2205C4 9103 220104");
const Bytes kRpAck = Hex("0C00000005 1955 3E 4442280000 3F");
const Bytes kCov = Hex("0900 1C020004D2 2C00000005 393C 4E 0955 2E 4442280000 2F 096F 2E 820400 2F 4F");
const Bytes kError = Hex("9102 9120");
const Bytes kRpRequest = Hex("0C023FFFFF 1970");

template <class Fn>
void Decode(benchmark::State& st, const Bytes& in, Fn fn)
{
    for (auto _ : st) {
        bool ok = fn(in.data(), in.size());
        benchmark::DoNotOptimize(ok);
    }
    st.counters["octets"] = (double)in.size();
}

void BM_Decode_IAm(benchmark::State& st)
{
    IAm i;
    Decode(st, kIAm, [&](const uint8_t* p, size_t n) { return DecodeIAm(p, n, &i); });
}

void BM_Decode_ReadPropertyAck(benchmark::State& st)
{
    ReadPropertyAck a;
    AppValue v;
    Decode(st, kRpAck, [&](const uint8_t* p, size_t n) {
        // Succeeds only if the ACK parses and its embedded value also decodes to a positive
        // length, so both steps are timed together.
        return DecodeReadPropertyAck(p, n, &a) && DecodeAppValue(a.value, a.valueLen, &v) > 0;
    });
}

void BM_Decode_CovNotification(benchmark::State& st)
{
    CovNotification c;
    // Capacity is reserved before the loop so that growing the values vector is not part of the
    // timed iterations.
    c.values.reserve(kMaxCovValues);
    Decode(st, kCov, [&](const uint8_t* p, size_t n) { return DecodeCovNotification(p, n, &c); });
}

void BM_Decode_Error(benchmark::State& st)
{
    ErrorPdu e;
    Decode(st, kError, [&](const uint8_t* p, size_t n) { return DecodeError(p, n, &e); });
}

void BM_Decode_ReadPropertyRequest(benchmark::State& st)
{
    ReadPropertyRequest r;
    Decode(st, kRpRequest, [&](const uint8_t* p, size_t n) { return DecodeReadPropertyRequest(p, n, &r); });
}

// The reference: a memcpy of as many octets as the message.
void BM_Memcpy(benchmark::State& st)
{
    // The argument is the octet count; the source is filled with one fixed byte.
    std::vector<uint8_t> src((size_t)st.range(0), 0x5A), dst(src.size());
    for (auto _ : st) {
        memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        // Makes the copy count as written to memory on every iteration, so it is not folded away.
        benchmark::ClobberMemory();
    }
}

// ---- round trips on loopback --------------------------------------------------

using bactest::kLo;
using bactest::kPeer;

// A device at 127.0.0.2:port: answers a ReadProperty with a canned ACK and
// sends anything else back as it came.
class Responder {
public:
    explicit Responder(uint16_t port) : peer_(kPeer, port)
    {
        thread_ = std::thread([this] { Loop(); });
    }
    // Setting stop_ before join lets Loop leave within one bounded receive wait.
    ~Responder()
    {
        stop_ = true;
        thread_.join();
    }
    bool Ok() const { return peer_.Ok(); }

private:
    void Loop()
    {
        static const Bytes ack = Hex("810A0017 0100 30000C 0C00000005 1955 3E 4442280000 3F");
        Bytes out = ack;
        // The receive wait is bounded, so stop_ is rechecked even when no datagram arrives.
        while (!stop_) {
            IpPort from;
            Bytes q = peer_.Recv(20, &from);
            if (q.empty())
                continue;
            // Datagrams shorter than 10 octets, or that fail these fixed-offset tests, take the
            // echo path.
            if (q.size() >= 10 && q[0] == 0x81 && q[6] == 0x00 && q[9] == 0x0C) {
                out[7] = q[8];  // its invoke id
                peer_.Send(out, from.ip, from.port);
            } else {
                peer_.Send(q, from.ip, from.port);
            }
        }
    }
    Peer peer_;
    // Atomic because the destructor writes it on one thread while Loop reads it on another.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void BM_RoundTrip_ReadProperty(benchmark::State& st)
{
    uint16_t port = bactest::UseFreePort();
    Responder dev(port);
    int answers = 0;
    // Counts only matched complex ACKs; the bool adds as 0 or 1.
    Endpoint ep([&](const Event& e) { answers += e.matched && e.kind == Event::kComplexAck; });
    // SetUp reports success with an empty string.
    if (!dev.Ok() || !ep.SetUp("lo").empty()) {
        st.SkipWithError("loopback set-up failed");
        return;
    }
    ep.SetAccepting(true);
    ep.SendWhoIs(1234);
    {
        // An I-Am of 1234 from the responder's address binds it.
        Peer iam(kPeer, port);
        iam.Send(bactest::Local("1000 C4020004D2 2205C4 9103 220104"), kLo, port);
    }
    // Polls at most 200 times until device 1234 is bound; a failed bind shows up later as "no
    // request" or "no answer".
    for (int k = 0; k < 200 && !ep.Bind(1234); ++k)
        ep.Poll(5);
    ReadPropertyRequest r;
    r.object = {0, 5};
    r.property = 85;
    for (auto _ : st) {
        int before = answers;
        if (!ep.ReadProperty(1234, r)) {
            st.SkipWithError("no request");
            break;
        }
        // Waits at most 20 polls for the counter to move, so a lost answer ends the benchmark with
        // an error instead of hanging.
        for (int k = 0; answers == before && k < 20; ++k)
            ep.Poll(100);
        if (answers == before) {
            st.SkipWithError("no answer");
            break;
        }
    }
    // Removes BACNET_IP_PORT from the environment so later benchmarks in this process do not see
    // it.
    unsetenv("BACNET_IP_PORT");
}

void BM_RoundTrip_RawUdp(benchmark::State& st)
{
    uint16_t port = testnet::freePort(SOCK_DGRAM);
    Responder dev(port);
    Peer client(kLo, 0);
    // The first octet is 0, so the responder's test fails and it echoes these 19 octets back,
    // giving a bare UDP round trip.
    const Bytes q(19, 0);
    for (auto _ : st) {
        client.Send(q, kPeer, port);
        // Each iteration waits for the echo before sending again, so one datagram is in flight at
        // a time.
        benchmark::DoNotOptimize(client.Recv(1000));
    }
}

}  // namespace

BENCHMARK(BM_Encode_WhoIs);
BENCHMARK(BM_Encode_ReadProperty);
BENCHMARK(BM_Encode_WriteProperty);
BENCHMARK(BM_Encode_SubscribeCov);
BENCHMARK(BM_Encode_SimpleAck);
BENCHMARK(BM_Encode_ReadPropertyAck);
BENCHMARK(BM_Encode_Error);
BENCHMARK(BM_Encode_Abort);
BENCHMARK(BM_Decode_IAm);
BENCHMARK(BM_Decode_ReadPropertyAck);
BENCHMARK(BM_Decode_CovNotification);
BENCHMARK(BM_Decode_Error);
BENCHMARK(BM_Decode_ReadPropertyRequest);
// Each argument is a message size in octets, to set beside the encode and decode octets counters.
BENCHMARK(BM_Memcpy)->Arg(3)->Arg(8)->Arg(13)->Arg(14)->Arg(15)->Arg(25)->Arg(33);
// Real time is used because each round trip mostly waits on sockets and another thread, which the
// main thread's CPU time would not show.
BENCHMARK(BM_RoundTrip_ReadProperty)->UseRealTime();
BENCHMARK(BM_RoundTrip_RawUdp)->UseRealTime();

BENCHMARK_MAIN();
