// A serial port that vanishes under a running line (a USB adapter pulled):
// the runner with the Modbus RTU example, its slave and master on the two ends
// of a socat pty pair that the test closes and opens again.  Both lines trace
// the hang-up, neither spins while the port is gone, both reopen when it is
// back, values flow again, and the run ends on --for with exit 0.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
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

}  // namespace

TEST(HostSerialOutage, ModbusRtuSlaveAndMasterReopenAndTheRunEndsOnTime)
{
    ShortDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string a = dir.path + "/a", b = dir.path + "/b";
    ASSERT_LE(a.size(), 15u);
    testproc::Proc socat;
    ASSERT_TRUE(openPair(socat, a, b));
    std::string json = readFile(std::string(KVO_SOURCE_DIR) + "/examples/modbus-rtu.json");
    ASSERT_EQ(replaceAll(json, "/dev/pts/101", a), 1);
    ASSERT_EQ(replaceAll(json, "/dev/pts/102", b), 1);
    writeFile(dir.path + "/line.json", json);

    testproc::Proc runner;
    ASSERT_TRUE(runner.start({std::string(KVO_BIN_DIR) + "/kvohost", "run", dir.path + "/line.json", "--for", "25",
                              "--plugin-dir", KVO_LIB_DIR}));
    const std::string value = "tag 3131 line 2 value = 12.5 (double)";
    ASSERT_TRUE(runner.waitFor(value, 15000)) << runner.output();

    // the pair goes: both ends hang up
    socat.stop();
    std::vector<std::string> lost = {"line 1 L2 [Transport] serial port " + a + ": hang-up or device error",
                                     "line 2 L2 [Transport] serial port " + b + ": hang-up or device error",
                                     "line 1 L2 CMB::Disconnect. Соединение разорвано",
                                     "line 2 L2 CMB::Disconnect. Соединение разорвано"};
    waitAll(runner, lost, 10000);
    EXPECT_TRUE(lost.empty()) << lost.front() << "\n" << runner.output();

    // nothing spins while the port is gone (the lines try to open it every t0)
    const double cpu = cpuOf(runner.pid());
    const int64_t t = nowMs();
    std::vector<std::string> none = {"\x01never printed"};
    waitAll(runner, none, 3000);
    const double share = (cpuOf(runner.pid()) - cpu) / (double(nowMs() - t) / 1000.0);
    std::printf("runner CPU while the port was gone: %.3f of a core\n", share);
    EXPECT_LT(share, 0.5);

    // the pair is back under the same names: both lines open it again and
    // values flow
    ASSERT_TRUE(openPair(socat, a, b));
    std::vector<std::string> back = {"line 1 L4 [Transport] serial port " + a + ": opened",
                                     "line 2 L4 [Transport] serial port " + b + ": opened"};
    waitAll(runner, back, 15000);
    EXPECT_TRUE(back.empty()) << back.front() << "\n" << runner.output();
    EXPECT_TRUE(runner.waitFor(value, 15000)) << runner.output();

    int status = -1;
    const std::string out = runner.finish(40000, &status);
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
}
