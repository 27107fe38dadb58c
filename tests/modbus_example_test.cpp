// The runner with the Modbus pair examples: TCP on loopback, RTU on a socat
// pty pair.  The slave's output values arrive in the master's input tags and
// the unit turns alive.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "modbus_peer.h"
#include "modbus_test_util.h"

using namespace mbtest;

namespace {

// The example (edited) run in a temporary folder until it printed every one
// of the texts (at most 30 s).
RunnerResult runExample(const std::string& json, const std::vector<std::string>& texts)
{
    TempCwd cwd;
    EXPECT_TRUE(cwd.ok());
    cwd.writeIni(json, "line.json");
    return runRunnerUntil("line.json", texts);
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
    const std::vector<std::string> texts = {
        "tag 2130 line 2 value = 0 (double)", "tag 2131 line 2 value = 12.5 (double)",
        "tag 2132 line 2 value = 1 (bool)", "tag 2101 line 2 value = 1 (bool)"};
    const RunnerResult r = runExample(json, texts);
    const std::string& out = r.out;
    ASSERT_TRUE(WIFEXITED(r.status)) << out;
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << out;
    for (const std::string& text : texts)
        EXPECT_NE(out.find(text), std::string::npos) << out;
}

TEST(MbExample, RtuPairMovesValues)
{
    mbpeer::SocatPair pair;
    ASSERT_TRUE(pair.open());
    std::string json = example("modbus-rtu.json");
    EXPECT_EQ(replaceAll(json, "/dev/pts/101", pair.a), 1);
    EXPECT_EQ(replaceAll(json, "/dev/pts/102", pair.b), 1);
    const std::vector<std::string> texts = {"tag 3131 line 2 value = 12.5 (double)",
                                            "tag 3101 line 2 value = 1 (bool)"};
    const RunnerResult r = runExample(json, texts);
    const std::string& out = r.out;
    ASSERT_TRUE(WIFEXITED(r.status)) << out;
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << out;
    for (const std::string& text : texts)
        EXPECT_NE(out.find(text), std::string::npos) << out;
}
