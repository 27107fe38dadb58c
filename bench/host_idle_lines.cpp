// N idle IEC 101 lines (TCP server, no peer) in one host: CPU time, wake-ups and
// resident memory per line.  The reference in the same run is N bare threads
// doing only the wait an idle line makes (a 10 ms poll on an eventfd), so
// cpu_vs_wait tells what a line's pass costs beyond its wait.
// N idle Modbus lines (TCP masters connected to a peer that never answers and
// with nothing to poll, or TCP slaves without a client) against N idle IEC 101
// lines in the same run: each set runs in a child process of its own, so that
// neither finds the memory the other freed.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/wait.h>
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

// ---- Modbus against IEC 101 ----

enum Kind { kIec101 = 0, kModbusTcpMaster = 1, kModbusTcpSlave = 2 };

// Accepts every connection on a loopback port and never answers.
class Sink {
public:
    Sink() : lis_(256)
    {
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                int fd = testnet::acceptWithin(lis_.fd, 50);
                if (fd >= 0)
                    fds_.push_back(fd);
            }
        });
    }
    ~Sink()
    {
        stop_ = true;
        thread_.join();
        for (int fd : fds_)
            close(fd);
    }
    uint16_t port() const { return lis_.port; }

private:
    testnet::Listener lis_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::vector<int> fds_;
};

std::string linesConfig(Kind kind, int n, uint16_t sinkPort)
{
    if (kind == kIec101)
        return config(n);
    std::vector<uint16_t> ports = freePorts(n);
    std::string lines;
    for (int i = 0; i < n; ++i) {
        const std::string transport =
            kind == kModbusTcpMaster
                ? R"x("module": "ModbusTcp(M)", "driver": "TcpClient", "IPaddress": "127.0.0.1", "port": )x" +
                      std::to_string(sinkPort)
                : R"x("module": "ModbusTcp(S)", "driver": "TcpServer", "port": )x" + std::to_string(ports[size_t(i)]);
        // an unpolled input tag and an output tag with a register
        const std::string tags = R"([{"id": )" + std::to_string(10000 + 2 * i) +
                                 R"(, "kind": "value", "properties": {"function": 3, "no": 0}}, {"id": )" +
                                 std::to_string(10001 + 2 * i) +
                                 R"(, "kind": "pass", "properties": {"function": 3, "no": 0, "typeVal": 1}}])";
        lines += std::string(i ? "," : "") + R"({"number": )" + std::to_string(i + 1) +
                 R"(, "plugin": "KvoOrvMB", "properties": {)" + transport +
                 R"(}, "devices": [{"properties": {"addressUnit": 1}, "tags": )" + tags + "}]}";
    }
    return R"({"node": {"mainServer": true, "log": "none"}, "groups": [{"lines": [)" + lines + "]}]}";
}

struct LineFigures {
    double cpuPct = 0;      // % of one core, per line
    double wakeups = 0;     // per line per second
    double rssKb = 0;       // per line
    int ok = 0;
};

// n idle lines of a kind in this process: started, settled, measured.
LineFigures measureKind(Kind kind, int n)
{
    LineFigures out;
    kvohost::Options o;
    o.pluginDir = KVO_LIB_DIR;
    o.verbosity = 0;
    std::unique_ptr<Sink> sink;
    if (kind == kModbusTcpMaster)
        sink.reset(new Sink());
    const long rss0 = residentKb();
    auto h = kvohost::Host::fromText(linesConfig(kind, n, sink ? sink->port() : 0), o);
    if (h->start() != n)
        return out;
    // settled: every master connected, every listener up
    const char* mark = kind == kModbusTcpMaster ? "CMB::Connect. Соединение установлено" : ": listening";
    bool up = h->waitUntil([&] {
        int count = 0;
        for (const auto& e : h->logs())
            count += e.text.find(mark) != std::string::npos;
        return count >= n;
    }, 60000);
    if (!up)
        return out;
    h->clearObservations();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Figures f = measure(n);
    out.cpuPct = f.cpuPct;
    out.wakeups = f.wakeups;
    out.rssKb = double(residentKb() - rss0) / n;
    out.ok = 1;
    h->stop(20000);
    return out;
}

// measureKind in a child process; ok 0 when the child failed.
LineFigures measureInChild(Kind kind, int n)
{
    LineFigures out;
    int fds[2];
    if (pipe(fds) < 0)
        return out;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        LineFigures f = measureKind(kind, n);
        ssize_t w = write(fds[1], &f, sizeof f);
        _exit(w == ssize_t(sizeof f) ? 0 : 1);
    }
    close(fds[1]);
    if (pid > 0) {
        if (read(fds[0], &out, sizeof out) != ssize_t(sizeof out))
            out = LineFigures();
        int status = 0;
        waitpid(pid, &status, 0);
    }
    close(fds[0]);
    return out;
}

// Modbus lines of a kind against IEC 101 lines, the same number, in the same
// run: per line resident memory, wake-ups and CPU of each, and the ratios.
void IdleModbusLines(benchmark::State& state)
{
    const Kind kind = Kind(state.range(0));
    const int n = int(state.range(1));
    LineFigures mb, ref;
    for (auto _ : state) {
        mb = measureInChild(kind, n);
        ref = measureInChild(kIec101, n);
    }
    if (!mb.ok || !ref.ok) {
        state.SkipWithError("a set of lines did not come up");
        return;
    }
    state.counters["rss_kB_per_line"] = mb.rssKb;
    state.counters["wakeups_per_line_s"] = mb.wakeups;
    state.counters["cpu_pct_per_line"] = mb.cpuPct;
    state.counters["iec101_rss_kB_per_line"] = ref.rssKb;
    state.counters["iec101_wakeups_per_line_s"] = ref.wakeups;
    state.counters["rss_vs_iec101"] = ref.rssKb > 0 ? mb.rssKb / ref.rssKb : 0;
    state.counters["wakeups_vs_iec101"] = ref.wakeups > 0 ? mb.wakeups / ref.wakeups : 0;
}

// kind (1 TCP master, 2 TCP slave), lines
BENCHMARK(IdleModbusLines)
    ->ArgsProduct({{kModbusTcpMaster, kModbusTcpSlave}, {10, 100}})
    ->ArgNames({"kind", "lines"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
