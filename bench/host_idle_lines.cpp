// N idle IEC 101 lines (TCP server, no peer) in one host: CPU time, wake-ups and
// resident memory per line.  The reference in the same run is N bare threads
// doing only the wait an idle line makes (a 10 ms poll on an eventfd), so
// cpu_vs_wait tells what a line's pass costs beyond its wait.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "Host.h"
#include "bench_memory.h"
#include "test_net_util.h"

namespace {

constexpr int kWindowMs = 3000;

struct Usage {
    double cpu = 0;   // user + system seconds
    long switches = 0;  // context switches: a blocked wait that ends is one
};

Usage usage()
{
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    Usage u;
    u.cpu = double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
    u.switches = r.ru_nvcsw + r.ru_nivcsw;
    return u;
}

// n distinct free ports: each held bound until all are picked
std::vector<uint16_t> freePorts(int n)
{
    std::vector<int> held;
    std::vector<uint16_t> ports;
    for (int i = 0; i < n; ++i) {
        int fd = testnet::listenOn(0);
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        held.push_back(fd);
        ports.push_back(ntohs(a.sin_port));
    }
    for (int fd : held)
        close(fd);
    return ports;
}

std::string config(int n)
{
    std::vector<uint16_t> ports = freePorts(n);
    std::string lines;
    for (int i = 0; i < n; ++i) {
        if (i)
            lines += ",";
        lines += R"({"number": )" + std::to_string(i + 1) +
                 R"(, "plugin": "KvoOrv101", "properties": {"module": "Iec101Kp", "driver": "TcpServer", "port": )" +
                 std::to_string(ports[size_t(i)]) +
                 R"(}, "devices": [{"properties": {"linkAddress": 1, "asduAddressIn": 1, "asduAddressOut": 1}}]})";
    }
    return R"({"node": {"mainServer": true, "log": "none"}, "groups": [{"lines": [)" + lines + "]}]}";
}

struct Figures {
    double cpuPct = 0;      // % of one core, per line
    double wakeups = 0;     // per line per second
};

Figures measure(int n)
{
    Usage a = usage();
    std::this_thread::sleep_for(std::chrono::milliseconds(kWindowMs));
    Usage b = usage();
    double s = kWindowMs / 1000.0;
    return {(b.cpu - a.cpu) / s / n * 100.0, double(b.switches - a.switches) / s / n};
}

// N threads that only wait as an idle line does.
Figures referenceWait(int n)
{
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
        int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        fds.push_back(fd);
        threads.emplace_back([fd, &stop] {
            while (!stop.load(std::memory_order_relaxed)) {
                pollfd p{fd, POLLIN, 0};
                ::poll(&p, 1, 10);
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Figures f = measure(n);
    stop = true;
    for (auto& t : threads)
        t.join();
    for (int fd : fds)
        close(fd);
    return f;
}

void IdleLines(benchmark::State& state)
{
    int n = int(state.range(0));
    kvohost::Options o;
    o.pluginDir = KVO_LIB_DIR;
    o.verbosity = 0;
    long rss0 = residentKb();
    auto h = kvohost::Host::fromText(config(n), o);
    int started = h->start();
    if (started != n) {
        state.SkipWithError("not every line started");
        return;
    }
    // every listener up, then a moment for the lines to settle into idle passes
    bool up = h->waitUntil([&] {
        int listening = 0;
        for (const auto& e : h->logs())
            listening += e.text.find(": listening") != std::string::npos;
        return listening >= n;
    }, 30000);
    if (!up) {
        state.SkipWithError("not every line listens");
        return;
    }
    h->clearObservations();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Figures lines;
    for (auto _ : state)
        lines = measure(n);
    long rss = residentKb() - rss0;
    h->stop(20000);
    h.reset();
    Figures ref = referenceWait(n);
    state.counters["cpu_pct_per_line"] = lines.cpuPct;
    state.counters["wakeups_per_line_s"] = lines.wakeups;
    state.counters["rss_kB_per_line"] = double(rss) / n;
    state.counters["wait_cpu_pct_per_thread"] = ref.cpuPct;
    state.counters["cpu_vs_wait"] = ref.cpuPct > 0 ? lines.cpuPct / ref.cpuPct : 0;
}

BENCHMARK(IdleLines)->Arg(10)->Arg(100)->Arg(500)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
