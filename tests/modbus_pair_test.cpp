// Our master against our slave, two lines in one runner: TCP with bBst set
// and clear, RTU over a socat pty pair.  Values routed to the slave's output
// tags (coils and every type the slave encodes) arrive in the master's input
// tags; a command and a routed value on the master reach the slave's input
// tags.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modbus_peer.h"
#include "modbus_test_util.h"

using kvohost::Host;
using kvohost::Value;
using namespace mbtest;

namespace {

// One routed value: routeValue on slave output tag 700 + i must show up, as the same number, on
// master input tag 800 + i.
struct Row {
    int fn;          // the slave's output tag function (the master reads 103 for 32-bit types)
    // The register or coil address; the slave and the master use the same one.
    int no;
    // The encoding code; the master switches to function 103 when it is 3 or more.
    int typeVal;
    double value;
};
// Output tag 700 + i on the slave, input tag 800 + i on the master.
const std::vector<Row> kRows = {
    {3, 0, 1, -200},  {3, 1, 2, 65000},  {3, 10, 3, -100000}, {3, 12, 4, 3000000000.0}, {3, 14, 5, 12.5},
    {3, 16, 8, -7},   {3, 18, 9, 100000}, {3, 20, 10, -1.25}, {3, 22, 13, 10.0},        {1, 30, 0, 1},
    {1, 31, 0, 0},
};

// Builds a one-device JSON array with addressUnit 1 and the given bBst; tags is pasted in
// verbatim, so it must be a comma-separated list without a trailing comma.
std::string device(bool bBst, const std::string& tags)
{
    return std::string(R"([ { "properties": { "addressUnit": 1, "bBst": )") + (bBst ? "true" : "false") +
           R"( }, "tags": [ )" + tags + " ] } ]";
}

std::string slaveTags()
{
    std::string t;
    // Each row's tag is followed by ", ", so the two value tags appended after the loop close the
    // list without a trailing comma.
    for (size_t i = 0; i < kRows.size(); ++i) {
        const Row& r = kRows[i];
        t += tagJson(700 + static_cast<int>(i), "pass",
                     "\"function\": " + std::to_string(r.fn) + ", \"no\": " + std::to_string(r.no) +
                         ", \"typeVal\": " + std::to_string(r.typeVal)) +
             ", ";
    }
    // Tags 750 and 751 receive the master's function 5 write at 40 and function 6 write at 41.
    return t + tagJson(750, "value", R"("function": 5, "no": 40)") + ", " +
           tagJson(751, "value", R"("function": 6, "no": 41)");
}

std::string masterTags()
{
    std::string t;
    for (size_t i = 0; i < kRows.size(); ++i) {
        const Row& r = kRows[i];
        // Example: row {3, 10, 3, -100000} has typeVal 3, so the master polls it with function 103
        // at address 10.
        const bool wide = r.typeVal >= 3;
        // Coil rows are polled as 8 bits with typeVal 19, so the rows at 30 and 31 each read a
        // block of 8.
        const bool coil = r.fn == 1;
        t += tagJson(800 + static_cast<int>(i), "value",
                     "\"function\": " + std::to_string(wide ? 103 : r.fn) + ", \"no\": " + std::to_string(r.no) +
                         ", \"count\": " + (coil ? "8" : "1") + ", \"typeVal\": " +
                         std::to_string(coil ? 19 : r.typeVal) + ", \"bOpros\": true") +
             ", ";
    }
    // 850 sends a command with function 5 at 40, and 851 passes a value with function 6 at 41 and
    // typeVal 2; they reach slave tags 750 and 751.
    return t + tagJson(850, "cmdPass", R"("function": 5, "no": 40)") + ", " +
           tagJson(851, "pass", R"("function": 6, "no": 41, "typeVal": 2)");
}

std::string pairConfig(const std::string& slaveTransport, const std::string& masterTransport, bool bBst,
                       const char* slaveModule, const char* masterModule)
{
    return std::string(R"({ "node": { "mainServer": true, "traceLevel": 4, "log": "none" }, "groups": [
      { "lines": [ { "number": 1, "plugin": "KvoOrvMB", "traceLevel": 4, "properties": { "module": ")") +
           slaveModule + R"(", )" + slaveTransport + R"(, "t0": 300, "t1": 200, "timeTO_R": 0 },
          "devices": )" + device(bBst, slaveTags()) + R"( } ] },
      { "lines": [ { "number": 2, "plugin": "KvoOrvMB", "traceLevel": 4, "properties": { "module": ")" +
           masterModule + R"(", )" + masterTransport + R"(, "t0": 300, "t1": 200, "t4": 50, "timeTO_R": 0 },
          "devices": )" + device(bBst, masterTags()) + " } ] } ] }";
}

void exchange(Host& h)
{
    ASSERT_TRUE(h.waitLog([](const kvohost::LogEntry& e) { return e.line == 2 && e.text.find("Восстановление КП:1") != std::string::npos; },
                          8000));
    for (size_t i = 0; i < kRows.size(); ++i)
        ASSERT_EQ(h.routeValue(700 + static_cast<uint32_t>(i), Value::real(kRows[i].value)), 1);
    for (size_t i = 0; i < kRows.size(); ++i) {
        SCOPED_TRACE(800 + i);
        const double want = kRows[i].value;
        Value v;
        // The comparison is exact, so each row's value must survive its encoding unchanged; the
        // last value seen is printed on timeout.
        EXPECT_TRUE(h.waitTagWrite(2, 800 + static_cast<uint32_t>(i), [want](const Value& x) { return x.number() == want; },
                                   5000, &v))
            << "last: " << v.number();
    }
    ASSERT_EQ(h.routeCommand(850, Value::real(1)), 1);
    Value v;
    ASSERT_TRUE(h.waitTagWrite(2, 850, 3000, &v));
    // The master's answer to the command must carry cot 10.
    EXPECT_EQ(v.cot, 10);
    // The command's value 1 must reach slave tag 750.
    EXPECT_TRUE(h.waitTagWrite(1, 750, [](const Value& x) { return x.number() == 1; }, 5000));
    ASSERT_EQ(h.routeValue(851, Value::real(1234)), 1);
    EXPECT_TRUE(h.waitTagWrite(1, 751, [](const Value& x) { return x.number() == 1234; }, 5000));
}

}  // namespace

TEST(MbPair, TcpBothByteOrders)
{
    // Each byte order gets a new host on a new free port, so the two runs share no state.
    for (bool bBst : {true, false}) {
        SCOPED_TRACE(bBst ? "bBst" : "little-endian");
        const std::string port = std::to_string(testnet::freePort());
        auto host = Host::fromText(
            pairConfig(R"("driver": "TcpServer", "IPaddress": "127.0.0.1", "port": )" + port,
                       R"("driver": "TcpClient", "IPaddress": "127.0.0.1", "port": )" + port, bBst, "ModbusTcp(S)",
                       "ModbusTcp(M)"),
            hostOptions());
        DumpOnFailure dump(*host);
        // 2 matches the two lines in the config.
        ASSERT_EQ(host->start(), 2);
        exchange(*host);
        EXPECT_TRUE(host->stop(5000));
        // Nothing created by the host may remain live after stop.
        EXPECT_EQ(host->counters().live(), 0u);
    }
}

TEST(MbPair, RtuOverAPtyPair)
{
    // The slave opens pty a and the master pty b; only bBst true is run over RTU.
    mbpeer::SocatPair pair;
    ASSERT_TRUE(pair.open());
    auto serial = [](const std::string& dev) {
        return R"("driver": "Async", "portNumber": ")" + dev +
               R"(", "baudRate": 9600, "dataBits": 8, "parity": 0, "stopBits": 1)";
    };
    auto host = Host::fromText(pairConfig(serial(pair.a), serial(pair.b), true, "ModbusRtu(S)", "ModbusRtu"),
                               hostOptions());
    DumpOnFailure dump(*host);
    ASSERT_EQ(host->start(), 2);
    exchange(*host);
    EXPECT_TRUE(host->stop(5000));
}
