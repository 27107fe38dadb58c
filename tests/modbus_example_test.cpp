// The runner with the Modbus pair examples: TCP on loopback, RTU on a socat
// pty pair.  A value routed from the runner's console to the slave's output
// tag (before the lines connect) arrives in the master's input tag.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <string>

#include "modbus_peer.h"
#include "modbus_test_util.h"

using namespace mbtest;

namespace {

// The example run for 2 s with console commands on its standard input.
std::string runWith(const std::string& json, const std::string& commands, int* status)
{
    TempCwd cwd;
    EXPECT_TRUE(cwd.ok());
    cwd.writeIni(json, "line.json");
    const std::string cmd = "printf '" + commands + "' | " + std::string(KVO_BIN_DIR) +
                            "/kvohost run line.json --for 2 --plugin-dir " + KVO_LIB_DIR + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (p && fgets(buf, sizeof buf, p))
        out += buf;
    *status = p ? pclose(p) : -1;
    return out;
}

std::string example(const char* name)
{
    return readFile(std::string(KVO_SOURCE_DIR) + "/examples/" + name);
}

}  // namespace

TEST(MbExample, TcpPairMovesValues)
{
    std::string json = example("modbus-tcp.json");
    EXPECT_EQ(replaceAll(json, "\"port\": 1502", "\"port\": " + std::to_string(freePort())), 2);
    int status = 0;
    const std::string out = runWith(json, "route 2020 42\\n", &status);
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    EXPECT_NE(out.find("tag 2130 line 2 value = 42 (double)"), std::string::npos) << out;
    EXPECT_NE(out.find("tag 2131 line 2 value = 12.5 (double)"), std::string::npos) << out;
    EXPECT_NE(out.find("tag 2101 line 2 value = 1 (bool)"), std::string::npos) << out;
}

TEST(MbExample, RtuPairMovesValues)
{
    mbpeer::SocatPair pair;
    ASSERT_TRUE(pair.open());
    std::string json = example("modbus-rtu.json");
    EXPECT_EQ(replaceAll(json, "/dev/pts/101", pair.a), 1);
    EXPECT_EQ(replaceAll(json, "/dev/pts/102", pair.b), 1);
    int status = 0;
    const std::string out = runWith(json, "route 3020 42\\n", &status);
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    EXPECT_NE(out.find("tag 3130 line 2 value = 42 (double)"), std::string::npos) << out;
    EXPECT_NE(out.find("tag 3101 line 2 value = 1 (bool)"), std::string::npos) << out;
}
