// The clocks of plug-ins the host loads with dlopen, driven by a test through
// the host's time seams: every plug-in built exports the hook, and lines of
// the IEC 101 and IEC 103 plug-ins take their deadlines and their wall clock
// from the seams (an hour's rate period passes at once).
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <sstream>
#include <string>
#include <vector>

#include "Host.h"
#include "iec101_test_util.h"

namespace {

// 2024-03-15 12:00:00.250 UTC
const int64_t kWallMs = 1710504000250LL;
std::atomic<int64_t> g_monoOffset{0};

int64_t FakeWall() { return kWallMs; }
int64_t FakeMono()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000 + g_monoOffset.load();
}

struct SeamsGuard {
    SeamsGuard()
    {
        g_monoOffset = 0;
        kvohost::TimeSeams s;
        s.realtimeMs = FakeWall;
        s.monotonicMs = FakeMono;
        kvohost::setTimeSeams(s);
    }
    ~SeamsGuard() { kvohost::setTimeSeams(kvohost::TimeSeams()); }
};

std::vector<std::string> Split(const std::string& s, char sep)
{
    std::vector<std::string> out;
    std::stringstream in(s);
    for (std::string item; std::getline(in, item, sep);)
        if (!item.empty())
            out.push_back(item);
    return out;
}

std::string RateLine(int number, const char* plugin, const char* props, uint16_t port, const char* device)
{
    return std::string(R"({ "lines": [ { "number": )") + std::to_string(number) + R"(, "plugin": ")" + plugin +
           R"(", "traceLevel": 4, "properties": { )" + props + R"("driver": "TcpServer", "port": )" +
           std::to_string(port) + R"( }, "devices": [ { "properties": { )" + device +
           R"( }, "tags": [ { "id": )" + std::to_string(number * 100 + 1) +
           R"(, "kind": "value", "properties": { "function": 401 } } ] } ] } ] })";
}

}  // namespace

// Every plug-in target of the build carries the hook.
TEST(HostTimeSeams, EveryPluginExportsTheHook)
{
    const std::vector<std::string> files = Split(KVO_PLUGIN_FILES, '|');
    ASSERT_FALSE(files.empty());
    for (const std::string& f : files) {
        void* h = dlopen(f.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(h, nullptr) << f << ": " << dlerror();
        EXPECT_NE(dlsym(h, "KvoTestTimeSeams"), nullptr) << f;
        dlclose(h);
    }
}

// A rate period of an hour passes when the test moves the deadline clock;
// the rate is stamped with the test's wall clock.
TEST(HostTimeSeams, LinesOfEachIecPluginFollowTheSeams)
{
    SeamsGuard seams;
    iec101test::TempCwd cwd;
    ASSERT_TRUE(cwd.ok());
    cwd.writeIni("CIKL_WR_CNT=3600\n");
    cwd.writeIni("CIKL_WR_CNT=3600\n", "KvoOrv103.ini");
    const std::string json = std::string(R"({ "node": { "mainServer": true, "log": "none" }, "groups": [ )") +
                             RateLine(1, "KvoOrv101", R"("module": "Iec101Kp", )", iec101test::freePort(),
                                      R"("linkAddress": 1, "asduAddressIn": 1, "asduAddressOut": 1)") +
                             ", " + RateLine(2, "KvoOrv103", "", iec101test::freePort(), R"("asduAddress": 1)") +
                             " ] }";
    std::unique_ptr<kvohost::Host> host = kvohost::Host::fromText(json, iec101test::hostOptions());
    // the first period (10 s from the start of each line) ends only when the
    // test moves the clock
    ASSERT_EQ(host->start(), 2);
    const uint64_t s = host->seq();
    g_monoOffset = 3601 * 1000LL;
    for (uint32_t line : {1u, 2u}) {
        kvohost::Value v;
        ASSERT_TRUE(host->waitTagWrite(line, line * 100 + 1, 5000, &v, s)) << "line " << line;
        EXPECT_DOUBLE_EQ(v.dt, kWallMs / 1000.0) << "line " << line;
    }
    host->stop(5000);
}
