// A serial port that vanishes under running lines (a USB adapter pulled): the
// runner with a pair of lines on the two ends of a socat pty pair that the test
// closes and opens again: the Modbus RTU example (slave and master) and an IEC
// 101 controlled and control station.  Every line traces the hang-up, nothing
// spins while the port is gone, every line reopens when it is back, values
// flow again, and the run ends on --for with exit 0.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "iec101_test_util.h"
#include "proc_util.h"

using iec101test::readFile;
using iec101test::replaceAll;
using iec101test::writeFile;
using testnet::nowMs;

namespace {

// A folder with a short path: a port name holds at most 15 characters.
struct ShortDir {
    std::string path;
    ShortDir()
    {
        char t[] = "/tmp/kXXXXXX";
        if (::mkdtemp(t))
            path = t;
    }
    ~ShortDir()
    {
        if (!path.empty()) {
            const std::string cmd = "rm -rf '" + path + "'";
            int r = ::system(cmd.c_str());
            (void)r;
        }
    }
};

// socat between two pty ends reached by links a and b.
bool openPair(testproc::Proc& socat, const std::string& a, const std::string& b)
{
    return socat.start({"socat", "-d", "-d", "pty,raw,echo=0,link=" + a, "pty,raw,echo=0,link=" + b}) &&
           socat.waitFor("starting data transfer loop", 10000);
}

// User and system CPU seconds of a process.
double cpuOf(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t close = s.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream in(s.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && in >> field; ++i)
        if (i >= 14)
            ticks += std::stod(field);
    return ticks / double(::sysconf(_SC_CLK_TCK));
}

// Reads the runner's lines until every text was seen (in any order) or ms
// passed; the ones not seen are left in `texts`.
void waitAll(testproc::Proc& p, std::vector<std::string>& texts, int ms)
{
    const int64_t end = nowMs() + ms;
    std::string l;
    while (!texts.empty() && p.line(&l, static_cast<int>(std::max<int64_t>(0, end - nowMs()))))
        for (size_t i = 0; i < texts.size(); ++i)
            if (l.find(texts[i]) != std::string::npos) {
                texts.erase(texts.begin() + static_cast<long>(i));
                break;
            }
}

// Waits ms, reading every runner's output meanwhile (a runner whose output
// is not read drops lines).
template <class Runs>
void sleepFor(int ms, Runs& runs)
{
    const int64_t end = nowMs() + ms;
    std::string l;
    while (nowMs() < end)
        for (auto& r : runs)
            r->runner.line(&l, 20);
}

// One pair of lines on the two ends of a pty pair, run by its own runner: the
// configuration for the ends a and b, what its lines trace when the port
// goes, and an output line that shows values flowing.
struct Row {
    const char* name;
    std::function<std::string(const std::string& a, const std::string& b)> config;
    const char* disconnect;
    const char* flowing;
};

std::string iec101Pair(const std::string& a, const std::string& b)
{
    auto line = [](int n, const char* module, const std::string& port, const std::string& tags) {
        return R"({ "lines": [ { "number": )" + std::to_string(n) + R"(, "plugin": "KvoOrv101", "traceLevel": 4,
    "properties": { "module": ")" + module + R"(", "t0": 1000, "driver": "Async", "portNumber": ")" + port +
               R"(", "baudRate": 9600, "dataBits": 8, "parity": 0, "stopBits": 0 },
    "devices": [ { "properties": { "linkAddress": 1, "asduAddressIn": 1, "asduAddressOut": 1 }, "tags": )" + tags +
               " } ] } ] }";
    };
    return R"({ "node": { "mainServer": true, "traceLevel": 4, "log": "stderr" }, "groups": [ )" +
           line(1, "Iec101Kp", a, "[]") + ", " +
           line(2, "Iec101Pu", b, R"([ { "id": 201, "kind": "value", "properties": { "function": 301 } } ])") +
           " ] }";
}

std::string modbusExample(const std::string& a, const std::string& b)
{
    std::string json = readFile(std::string(KVO_SOURCE_DIR) + "/examples/modbus-rtu.json");
    EXPECT_EQ(replaceAll(json, "/dev/pts/101", a), 1);
    EXPECT_EQ(replaceAll(json, "/dev/pts/102", b), 1);
    return json;
}

const Row kRows[] = {
    {"Modbus RTU slave and master (the example)", modbusExample, "CMB::Disconnect. Соединение разорвано",
     "tag 3131 line 2 value = 12.5 (double)"},
    {"IEC 101 controlled and control station", iec101Pair, "CMek101::Disconnect. Соединение разорвано",
     "tag 201 line 2 value = 1 (bool)"},
};

// A row at work: its folder, its pty pair and its runner.
struct PairRun {
    const Row& row;
    ShortDir dir;
    std::string a = dir.path + "/a", b = dir.path + "/b";
    testproc::Proc socat, runner;
    explicit PairRun(const Row& r) : row(r) {}
};

}  // namespace

// The pairs run side by side, each under its own runner; the ptys go and come
// back at the same moment for both.
TEST(HostSerialOutage, SerialLinesTraceReopenAndTheRunEndsOnTime)
{
    std::vector<std::unique_ptr<PairRun>> runs;
    for (const Row& r : kRows)
        runs.push_back(std::make_unique<PairRun>(r));
    for (auto& r : runs) {
        SCOPED_TRACE(r->row.name);
        ASSERT_FALSE(r->dir.path.empty());
        ASSERT_LE(r->a.size(), 15u);
        ASSERT_TRUE(openPair(r->socat, r->a, r->b));
        writeFile(r->dir.path + "/line.json", r->row.config(r->a, r->b));
        ASSERT_TRUE(r->runner.start({std::string(KVO_BIN_DIR) + "/kvohost", "run", r->dir.path + "/line.json",
                                     "--for", "25", "--plugin-dir", KVO_LIB_DIR}));
    }
    for (auto& r : runs)
        ASSERT_TRUE(r->runner.waitFor(r->row.flowing, 15000)) << r->row.name << "\n" << r->runner.output();

    // the pairs go: every end hangs up
    for (auto& r : runs)
        r->socat.stop();
    for (auto& r : runs) {
        SCOPED_TRACE(r->row.name);
        std::vector<std::string> lost = {"line 1 L2 [Transport] serial port " + r->a + ": hang-up or device error",
                                         "line 2 L2 [Transport] serial port " + r->b + ": hang-up or device error",
                                         std::string("line 1 L2 ") + r->row.disconnect,
                                         std::string("line 2 L2 ") + r->row.disconnect};
        waitAll(r->runner, lost, 10000);
        EXPECT_TRUE(lost.empty()) << lost.front() << "\n" << r->runner.output();
    }

    // nothing spins while the ports are gone (the lines try to open them every t0)
    std::vector<double> cpu;
    for (auto& r : runs)
        cpu.push_back(cpuOf(r->runner.pid()));
    const int64_t t = nowMs();
    sleepFor(3000, runs);
    for (size_t i = 0; i < runs.size(); ++i) {
        const double share = (cpuOf(runs[i]->runner.pid()) - cpu[i]) / (double(nowMs() - t) / 1000.0);
        std::printf("%s: runner CPU while the port was gone: %.3f of a core\n", runs[i]->row.name, share);
        EXPECT_LT(share, 0.5) << runs[i]->row.name;
    }

    // the pairs are back under the same names: every line opens its port again
    // and values flow
    for (auto& r : runs)
        ASSERT_TRUE(openPair(r->socat, r->a, r->b)) << r->row.name;
    for (auto& r : runs) {
        SCOPED_TRACE(r->row.name);
        std::vector<std::string> back = {"line 1 L4 [Transport] serial port " + r->a + ": opened",
                                         "line 2 L4 [Transport] serial port " + r->b + ": opened"};
        waitAll(r->runner, back, 15000);
        EXPECT_TRUE(back.empty()) << back.front() << "\n" << r->runner.output();
        EXPECT_TRUE(r->runner.waitFor(r->row.flowing, 15000)) << r->runner.output();
    }

    for (auto& r : runs) {
        SCOPED_TRACE(r->row.name);
        int status = -1;
        const std::string out = r->runner.finish(40000, &status);
        ASSERT_TRUE(WIFEXITED(status)) << out;
        EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    }
}
