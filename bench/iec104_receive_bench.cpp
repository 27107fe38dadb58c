// The IEC 104 receive path under the harness: the tests' APCI peer bursts
// monitor ASDUs (type 13, one object each, then fifteen) into a client line
// with k = 12, w = 8, and the values per second that reach host tags are set
// against a minimal reader over the same kind of loopback connection (read,
// split APDUs, acknowledge every w).  Then the send path of a server line:
// routed value to APDU written, p50 and p99, against a minimal writer that
// wakes on an event and writes one APDU.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Host.h"
#include "bench_ratio.h"
#include "iec104_peer.h"
#include "iec104_peer_asdu.h"
#include "test_net_util.h"

namespace {

using iec104peer::Peer;

// kK is the window handed to every sendIWindow call in Burst and kW the count after which the
// minimal reader acknowledges; both equal the "transmittingK": 12 and "receivingW": 8 that
// LineJson writes into the line, so the line and the minimal reader run under the same k and w.
const int kK = 12;
const int kW = 8;
const int kFrames1 = 4000;     // ASDUs of one object, a multiple of w
const int kFrames15 = 800;     // ASDUs of fifteen objects
const int kRouted = 400;       // values routed one after the other
// Two minutes, used for every window wait, acknowledgement wait and tag-write wait.
const int kWaitMs = 120000;

// The minimal side's socket writes each frame at once, as the line's transport does.
void NoDelay(int fd)
{
    // setsockopt takes the option through a pointer to an int.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Seconds on the steady clock; only differences of two readings are used, so the clock's epoch
// does not matter.
double steadyNow()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Type 13 (short float, QDS) with n objects at addresses 100.. under
// common address 1, cause 3; the values start at base.
std::vector<uint8_t> FloatAsdu(int n, float base)
{
    // Header: type 13, qualifier n with the sequence bit clear so that each object carries its own
    // address (n must therefore stay below 128), cause 3 with originator 0, and common address 1
    // in two octets, low octet first.
    std::vector<uint8_t> a = {13, static_cast<uint8_t>(n), 3, 0, 1, 0};
    // Each object is 3 + 4 + 1 = 8 octets, so fifteen objects make 6 + 15 * 8 = 126 octets of ASDU
    // and 130 of APDU.
    for (int i = 0; i < n; ++i) {
        // Three address octets, low first; the third is always 0.
        const uint32_t ioa = 100 + i;
        a.push_back(static_cast<uint8_t>(ioa));
        a.push_back(static_cast<uint8_t>(ioa >> 8));
        a.push_back(0);
        float f = base + i;
        uint8_t b[4];
        // The four octets of the float as it is stored in memory.
        memcpy(b, &f, 4);
        a.insert(a.end(), b, b + 4);
        // Quality descriptor 0: no quality bit set.
        a.push_back(0);
    }
    return a;
}

// Tag i gets id first + i and "no" 100 + i, matching the object address 100 + i that FloatAsdu
// writes; for example, Tags("value", 2000, 2) gives ids 2000 and 2001 at nos 100 and 101.
std::string Tags(const char* kind, int first, int n)
{
    std::string t;
    for (int i = 0; i < n; ++i)
        t += std::string(i ? ", " : "") + R"({ "id": )" + std::to_string(first + i) + R"(, "kind": ")" + kind +
             R"(", "properties": { "function": 13, "no": )" + std::to_string(100 + i) + " } }";
    return t;
}

std::string LineJson(bool server, uint16_t port, const std::string& tags)
{
    const std::string driver = server ? R"("module": "Iec104Kp", "driver": "TcpServer")"
                                      : R"("module": "Iec104Pu", "driver": "TcpClient", "IPaddress": "127.0.0.1")";
    return R"({ "node": { "mainServer": true, "log": "none" }, "groups": [ { "lines": [
      { "number": 1, "plugin": "KvoOrv104", "properties": { )" +
           driver + R"(, "t0": 1, "t1": 15, "t2": 1, "t3": 20, "timeOz": -1, "transmittingK": 12, "receivingW": 8, "port": )" +
           std::to_string(port) + R"( }, "devices": [ { "properties": { "asduAddress": 1 }, "tags": [ )" + tags +
           " ] } ] } ] } ] }";
}

std::unique_ptr<kvohost::Host> MakeHost(const std::string& json)
{
    kvohost::Options o;
    o.pluginDir = KVO_LIB_DIR;
    o.verbosity = 0;
    o.keepRecords = 4096;
    return kvohost::Host::fromText(json, o);
}

// Sends `frames` ASDUs of `objects` objects with the window k and waits until
// every one is acknowledged; the seconds it took, or a negative number.
double Burst(Peer& p, int frames, int objects, float base)
{
    // The timing includes every stall in sendIWindow while k frames are unacknowledged, up to the
    // acknowledgement of the last frame.
    const double t0 = steadyNow();
    for (int i = 0; i < frames; ++i)
        if (!p.sendIWindow(FloatAsdu(objects, base + i), kK, kWaitMs))
            return -1;
    if (!p.waitAllAcked(kWaitMs))
        return -1;
    return steadyNow() - t0;
}

// ---- receiving: the client line --------------------------------------------------

void LineReceive(benchmark::State& state)
{
    const int objects = static_cast<int>(state.range(0));
    // range(0) is 1 or 15, the two Args registered for this benchmark.
    const int frames = objects == 1 ? kFrames1 : kFrames15;
    // The test listens and the client line connects to it, so the peer here plays the controlled
    // station sending monitor data.
    testnet::Listener lis;
    auto h = MakeHost(LineJson(false, lis.port, Tags("value", 2000, objects)));
    // start() returns the number of lines that started, here one.
    if (h->start() != 1) {
        state.SkipWithError("the line did not start");
        return;
    }
    const int fd = testnet::acceptWithin(lis.fd, 10000);
    if (fd < 0) {
        state.SkipWithError("the line did not connect");
        return;
    }
    Peer p(fd);
    if (!p.waitU(iec104peer::STARTDT_ACT, 10000)) {
        state.SkipWithError("no STARTDT act");
        return;
    }
    double seconds = 0;
    float base = 0;
    for (auto _ : state) {
        // Only tag writes recorded after this sequence number count, so a write from an earlier
        // burst cannot satisfy the wait.
        const uint64_t since = h->seq();
        const double s = Burst(p, frames, objects, base);
        // the last object's value on its tag
        const float last = base + frames - 1 + objects - 1;
        if (s < 0 || !h->waitTagWrite(1, 2000 + objects - 1, [&](const kvohost::Value& v) { return v.d == last; },
                                      kWaitMs, nullptr, since)) {
            state.SkipWithError("the burst did not arrive");
            break;
        }
        // Only the seconds up to the last acknowledgement are reported; the wait for the tag write
        // after them is not timed.
        state.SetIterationTime(s);
        seconds += s;
        // The next base lies past this burst's largest value, base + frames + objects - 2; with 15
        // objects the base goes from 0 to 815, so the next last value is new.
        base += frames + objects;
    }
    // Values delivered over the summed burst seconds, for example 4000 * 1 * 3 values over three
    // bursts.
    state.counters["values/s"] =
        benchmark::Counter(seconds > 0 ? frames * objects * state.iterations() / seconds : 0);
    h->stop(5000);
}
BENCHMARK(LineReceive)->Arg(1)->Arg(15)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same bursts into a minimal reader: read, split APDUs, acknowledge every
// w I frames.
void MinimalReceive(benchmark::State& state)
{
    const int objects = static_cast<int>(state.range(0));
    const int frames = objects == 1 ? kFrames1 : kFrames15;
    testnet::Listener lis;
    // Both ends are on the loopback: cfd goes to the peer and sfd to the reader thread.
    const int cfd = testnet::connectWithin(lis.port, 5000);
    const int sfd = testnet::acceptWithin(lis.fd, 5000);
    if (cfd < 0 || sfd < 0) {
        state.SkipWithError("no connection");
        return;
    }
    NoDelay(sfd);
    std::thread reader([sfd] {
        std::vector<uint8_t> buf(65536);
        size_t have = 0;
        uint16_t vr = 0, unacked = 0;
        for (;;) {
            // recv appends after a partial APDU left from the last read; the buffer is far larger
            // than one APDU of at most 255 octets.
            const ssize_t n = ::recv(sfd, buf.data() + have, buf.size() - have, 0);
            // End of stream or an error ends the thread; the shutdown of sfd after the bursts
            // causes this.
            if (n <= 0)
                return;
            have += static_cast<size_t>(n);
            size_t pos = 0;
            // A whole APDU is 2 octets plus the value of its length octet; the loop stops at a
            // partial one.
            while (have - pos >= 2 && have - pos >= static_cast<size_t>(buf[pos + 1]) + 2) {
                if ((buf[pos + 2] & 1) == 0) {
                    // The receive count wraps at 32768, as 15-bit sequence numbers do.
                    vr = (vr + 1) & 0x7FFF;
                    if (++unacked >= kW) {
                        // S frame: start octet, length 4, control 0x01 0x00, then N(R) shifted
                        // left by one over two octets; with vr = 8 these are 16 and 0.
                        const uint8_t s[6] = {0x68, 4, 1, 0, static_cast<uint8_t>(vr << 1),
                                              static_cast<uint8_t>(vr >> 7)};
                        if (::send(sfd, s, sizeof s, MSG_NOSIGNAL) != sizeof s)
                            return;
                        unacked = 0;
                    }
                }
                pos += static_cast<size_t>(buf[pos + 1]) + 2;
            }
            // A trailing partial APDU is moved to the front so that the next recv completes it.
            memmove(buf.data(), buf.data() + pos, have - pos);
            have -= pos;
        }
    });
    double seconds = 0;
    {
        Peer p(cfd);
        float base = 0;
        for (auto _ : state) {
            const double s = Burst(p, frames, objects, base);
            if (s < 0) {
                state.SkipWithError("the burst was not acknowledged");
                break;
            }
            state.SetIterationTime(s);
            seconds += s;
            base += frames + objects;
        }
        ::shutdown(sfd, SHUT_RDWR);
    }
    // The shutdown above makes recv return, so the join does not block.
    reader.join();
    ::close(sfd);
    state.counters["values/s"] =
        benchmark::Counter(seconds > 0 ? frames * objects * state.iterations() / seconds : 0);
}
BENCHMARK(MinimalReceive)->Arg(1)->Arg(15)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- sending: routed value to APDU on a server line ---------------------------------

void Percentiles(benchmark::State& state, std::vector<double>& latency)
{
    // Sorted in place; an empty list leaves both counters unset.
    std::sort(latency.begin(), latency.end());
    if (latency.empty())
        return;
    // With 3 iterations of 400 values, 1200 latencies give p50 at index 600 and p99 at index 1188.
    state.counters["p50_ms"] = latency[latency.size() / 2] * 1e3;
    state.counters["p99_ms"] = latency[latency.size() * 99 / 100] * 1e3;
}

void LineRoutedToApdu(benchmark::State& state)
{
    const uint16_t port = testnet::freePort();
    auto h = MakeHost(LineJson(true, port, Tags("pass", 1000, 1)));
    // The peer connects only after the server line logs that it is listening.
    if (h->start() != 1 || !h->waitLog(": listening", 10000)) {
        state.SkipWithError("the line did not start");
        return;
    }
    std::unique_ptr<Peer> p;
    // A connection whose STARTDT act gets no confirmation within 3 s is dropped and tried again,
    // up to 10 times; a failed connect ends the attempts.
    for (int attempt = 0; attempt < 10 && !p; ++attempt) {
        const int fd = testnet::connectWithin(port, 10000);
        if (fd < 0)
            break;
        p.reset(new Peer(fd));
        p->sendU(iec104peer::STARTDT_ACT);
        if (!p->waitU(iec104peer::STARTDT_CON, 3000))
            p.reset();
    }
    if (!p) {
        state.SkipWithError("no STARTDT con");
        return;
    }
    auto isData = [](const iec104peer::Apdu& a) { return a.format() == 'I' && a.type() == 13; };
    std::vector<double> latency;
    for (auto _ : state) {
        double total = 0;
        for (int i = 0; i < kRouted; ++i) {
            // fromLine and waitLine look only at APDUs received after this point, so each value's
            // own APDU is measured.
            const uint64_t since = p->seq();
            kvohost::Value v = kvohost::Value::real(i + 0.5);
            const double t0 = steadyNow();
            // Tag 1000 is the server line's one pass tag, so the value is routed there.
            h->routeValue(1000, v);
            if (!p->waitLine(isData, kWaitMs, 1, since)) {
                state.SkipWithError("the value did not arrive");
                return;
            }
            const std::vector<iec104peer::Apdu> got = p->fromLine(isData, since);
            const double d = got.front().at - t0;
            latency.push_back(d);
            total += d;
        }
        // An iteration's time is the sum of its 400 latencies.
        state.SetIterationTime(total);
    }
    Percentiles(state, latency);
    h->stop(5000);
}
BENCHMARK(LineRoutedToApdu)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// A minimal writer: a thread that sleeps in poll on an event and, woken,
// writes one APDU to the same kind of connection.
void MinimalRoutedToApdu(benchmark::State& state)
{
    testnet::Listener lis;
    const int cfd = testnet::connectWithin(lis.port, 5000);
    const int sfd = testnet::acceptWithin(lis.fd, 5000);
    // A blocking eventfd whose counter starts at 0.
    const int ev = ::eventfd(0, 0);
    if (cfd < 0 || sfd < 0 || ev < 0) {
        state.SkipWithError("no connection");
        return;
    }
    NoDelay(sfd);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        uint16_t vs = 0;
        pollfd pfd{ev, POLLIN, 0};
        while (!done) {
            // The 100 ms poll timeout lets the loop see done; the writer ends at most about that
            // long after done is set.
            if (::poll(&pfd, 1, 100) <= 0)
                continue;
            uint64_t n = 0;
            // The read returns the counter and resets it to 0, so several writes before one read
            // would give a single APDU; the main loop writes again only after each APDU has
            // arrived.
            if (::read(ev, &n, sizeof n) != sizeof n)
                continue;
            // The frame and its ASDU are built anew on each wake, inside the timed path.
            std::vector<uint8_t> f = Peer::iFrame(vs, 0, FloatAsdu(1, 0.5f));
            // The send sequence wraps at 32768.
            vs = (vs + 1) & 0x7FFF;
            if (::send(sfd, f.data(), f.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(f.size()))
                return;
        }
    });
    std::vector<double> latency;
    {
        Peer p(cfd);
        auto isData = [](const iec104peer::Apdu& a) { return a.format() == 'I' && a.type() == 13; };
        for (auto _ : state) {
            double total = 0;
            for (int i = 0; i < kRouted; ++i) {
                const uint64_t since = p.seq();
                const uint64_t one = 1;
                const double t0 = steadyNow();
                // Adding 1 to the counter wakes the writer's poll.
                if (::write(ev, &one, sizeof one) != sizeof one || !p.waitLine(isData, kWaitMs, 1, since)) {
                    state.SkipWithError("the APDU did not arrive");
                    break;
                }
                const double d = p.fromLine(isData, since).front().at - t0;
                latency.push_back(d);
                total += d;
            }
            state.SetIterationTime(total);
        }
        // Set before the join, so that the writer's loop stops.
        done = true;
        writer.join();
        ::shutdown(sfd, SHUT_RDWR);
    }
    ::close(sfd);
    ::close(ev);
    Percentiles(state, latency);
}
BENCHMARK(MinimalRoutedToApdu)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    // The names carry the suffixes the library adds for Arg, Iterations and UseManualTime and must
    // match them exactly.
    RatioReporter r("IEC 104 receive and send paths against a minimal reader and writer (time per burst or value)",
                    {{"LineReceive/1/iterations:3/manual_time", "MinimalReceive/1/iterations:3/manual_time"},
                     {"LineReceive/15/iterations:3/manual_time", "MinimalReceive/15/iterations:3/manual_time"},
                     {"LineRoutedToApdu/iterations:3/manual_time", "MinimalRoutedToApdu/iterations:3/manual_time"}});
    return RunWithRatios(argc, argv, r);
}
