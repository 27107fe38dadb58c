// Configuration tunnel end to end: the test protocol plug-in runs a serial line
// on a pty (the test holds the device side) with a tunnel port; a TCP client in
// the test plays the configuration tool.  The protocol echoes what the device
// sends, so an echo tells the protocol running and its absence the relay.
#include <gtest/gtest.h>

#include <string>

#include "Host.h"
#include "frame_test_util.h"
#include "kvoMod.h"

using kvohost::Host;
using kvohost::Message;
using namespace frametest;

namespace {

const char kNoStatistics[] = "Статистика пока не поддерживается !!!";

std::string serialConfig(const std::string& device, uint16_t portCfg, int timeoutCfg)
{
    std::string props = R"("driver": "Async", "portNumber": ")" + device + R"(", "baudRate": 9600, "t0": 500)";
    if (portCfg)
        props += R"(, "portCfg": )" + std::to_string(portCfg);
    if (timeoutCfg)
        props += R"(, "timeoutCfg": )" + std::to_string(timeoutCfg);
    return R"({
  "node": { "mainServer": true, "traceLevel": 0, "log": "none" },
  "groups": [ { "lines": [ {
    "number": 1, "plugin": "KvoTestProto", "traceLevel": 4,
    "properties": { )" +
           props + R"( } } ] } ]
})";
}

std::unique_ptr<Host> startHost(const std::string& config)
{
    kvohost::Options opts;
    opts.pluginDir = KVO_LIB_DIR;
    auto host = Host::fromText(config, opts);
    if (host->start() != 1)
        return nullptr;
    return host;
}

std::string allBytes(bool reverse)
{
    std::string s;
    for (int i = 0; i < 256; ++i)
        s += (char)(reverse ? 255 - i : i);
    return s;
}

bool stopFlag(Host& h) { return (kvoLineFlags(h.line(1)) & KVO_LINE_STOP) != 0; }

// A serial line with a tunnel port on a pty; its protocol echoes what the
// device sends.  Members go in reverse order: tool, host, then the pty.
struct TunnelLine {
    Pty pty;
    uint16_t portCfg = freePort();
    std::unique_ptr<Host> host;
    int tool = -1;

    ~TunnelLine() { closeTool(); }
    // The line runs and its protocol answers the device.
    bool start(int timeoutCfg)
    {
        if (!pty.ok())
            return false;
        host = startHost(serialConfig(pty.slave, portCfg, timeoutCfg));
        return host && pty.echoes("ping", 30000);
    }
    // A tool connects once the serial port is up.
    bool connectTool()
    {
        tool = connectWithin(portCfg, 30000);
        return tool >= 0;
    }
    // A byte of the tool reaches the device: the relay runs.
    bool relaying() { return writeAll(tool, "x") && readFor(pty.master, 1, 30000) == "x"; }
    void closeTool()
    {
        if (tool >= 0)
            ::close(tool);
        tool = -1;
    }
};

TEST(FrameTunnel, RelaysBothWaysAndProtocolResumes)
{
    TunnelLine t;
    ASSERT_TRUE(t.start(0));
    Pty& pty = t.pty;
    Host* host = t.host.get();
    const uint16_t portCfg = t.portCfg;

    // the listener opens once the serial port is connected
    ASSERT_TRUE(t.connectTool());
    int& tool = t.tool;

    // tool to device, every byte value unchanged, and nothing echoed: the
    // protocol is stopped while the relay runs
    const std::string up = allBytes(false);
    ASSERT_TRUE(writeAll(tool, up));
    EXPECT_EQ(readFor(pty.master, up.size(), 30000), up);
    const std::string down = allBytes(true) + "\r\n\x11\x13";
    ASSERT_TRUE(writeAll(pty.master, down));
    EXPECT_EQ(readFor(tool, down.size(), 30000), down);
    EXPECT_EQ(readFor(pty.master, 1, 300), "");

    // messages during the relay: 34 answered by the tunnel, 3 and 2 only move
    // the stop flag, the relay goes on
    uint64_t s = host->seq();
    host->sendMessage(1, MSG_STATISTICS);
    Message m;
    ASSERT_TRUE(host->waitMessage([](const Message& x) { return x.code == MSG_STATISTICS; }, 3000, &m, s));
    EXPECT_EQ(m.to, kvohost::kMonitor);
    EXPECT_EQ(m.text, "");
    expectTextAnswer(m, kNoStatistics);
    EXPECT_EQ(m.value.text.size(), 67u);
    host->sendMessage(1, MSG_STATISTICS, {}, kvohost::kNoSender);
    host->sendMessage(1, MSG_LINE_STOP);
    ASSERT_TRUE(host->waitUntil([&] { return stopFlag(*host); }, 3000));
    host->sendMessage(1, MSG_LINE_RESTART);
    ASSERT_TRUE(host->waitUntil([&] { return !stopFlag(*host); }, 3000));
    int answers = 0;
    for (const Message& x : host->messages())
        answers += x.seq > s && x.code == MSG_STATISTICS;
    EXPECT_EQ(answers, 1);

    // without an idle limit a silent relay stays up
    ::poll(nullptr, 0, 1500);
    ASSERT_TRUE(writeAll(tool, "still"));
    EXPECT_EQ(readFor(pty.master, 5, 30000), "still");

    // the tool leaves: the protocol comes back and echoes again
    t.closeTool();
    EXPECT_TRUE(pty.echoes("pong", 30000));
    EXPECT_FALSE(stopFlag(*host));

    // and the listener takes the next tool; the line's end ends that relay
    tool = connectWithin(portCfg, 5000);
    ASSERT_GE(tool, 0);
    ASSERT_TRUE(writeAll(tool, "again"));
    EXPECT_EQ(readFor(pty.master, 5, 30000), "again");
    EXPECT_TRUE(host->stop(30000));
    EXPECT_TRUE(closedWithin(tool, 30000));
    t.closeTool();
    EXPECT_EQ(host->counters().live(), 0u);
}

TEST(FrameTunnel, StopDuringRelayKeepsTheLineStopped)
{
    TunnelLine t;
    ASSERT_TRUE(t.start(0));
    ASSERT_TRUE(t.connectTool());
    ASSERT_TRUE(t.relaying());
    Host& host = *t.host;
    host.sendMessage(1, MSG_LINE_STOP);
    ASSERT_TRUE(host.waitUntil([&] { return stopFlag(host); }, 30000));
    t.closeTool();
    // the relay ends; the stopped line neither echoes nor offers the tunnel
    EXPECT_FALSE(t.pty.echoes("ping", 2000));
    EXPECT_TRUE(stopFlag(host));
    int late = connectOnce(t.portCfg);
    EXPECT_LT(late, 0);
    if (late >= 0)
        ::close(late);
    // message 2 brings the protocol back
    host.sendMessage(1, MSG_LINE_RESTART);
    EXPECT_TRUE(t.pty.echoes("back", 30000));
}

TEST(FrameTunnel, IdleLimitEndsASilentRelay)
{
    TunnelLine t;
    ASSERT_TRUE(t.start(1));
    ASSERT_TRUE(t.connectTool());
    ASSERT_TRUE(t.relaying());
    int64_t lastData = nowMs();
    ASSERT_TRUE(closedWithin(t.tool, 30000));
    EXPECT_GE(nowMs() - lastData, 900);
    t.closeTool();
    EXPECT_TRUE(t.pty.echoes("pong", 30000));
}

// A tool connects after the device went away: the tunnel stops the protocol and
// waits up to 5 s for the serial port, which does not come back.  The wait
// sleeps with a message pending and answers a statistics request as a relay does.
TEST(FrameTunnel, WaitForTheSerialPortSleepsAndServesMessages)
{
    TunnelLine t;
    ASSERT_TRUE(t.start(0));
    Host& host = *t.host;
    const std::string port = "port " + std::to_string(t.portCfg) + ": ";
    ASSERT_TRUE(host.waitLog(port + "listening", 3000));
    // The device goes away and the serial port cannot be opened again.  The
    // test holds the slave side open meanwhile: a pty number given up is given
    // to the next pty made on the machine (another test's), which the line
    // would then open.
    const int hold = ::open(t.pty.slave.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(hold, 0);
    ::close(t.pty.master);
    t.pty.master = -1;
    uint64_t s = host.seq();
    ASSERT_TRUE(t.connectTool());
    ASSERT_TRUE(host.waitLog(port + "client", 3000, nullptr, s));
    ::poll(nullptr, 0, 300);  // the protocol is stopped, the wait has begun

    host.sendMessage(1, 99);  // a code nobody answers
    double cpu = cpuSeconds();
    ::poll(nullptr, 0, 1000);
    EXPECT_LT(cpuSeconds() - cpu, 0.3);
    s = host.seq();
    host.sendMessage(1, MSG_STATISTICS);
    Message m;
    ASSERT_TRUE(host.waitMessage([](const Message& x) { return x.code == MSG_STATISTICS; }, 1500, &m, s));
    expectTextAnswer(m, kNoStatistics);
    // no port within 5 s: the tool is let go
    EXPECT_TRUE(closedWithin(t.tool, 30000));
    t.closeTool();
    EXPECT_TRUE(host.stop(5000));
    ::close(hold);
}

TEST(FrameTunnel, ListenerStaysClosedWhileTheSerialPortIsDown)
{
    uint16_t portCfg = freePort();
    auto host = startHost(serialConfig("/dev/kvo-none", portCfg, 0));
    ASSERT_TRUE(host);
    // several tunnel steps pass; the port is never offered
    int64_t end = nowMs() + 2500;
    int accepted = 0;
    while (nowMs() < end) {
        int fd = connectOnce(portCfg);
        if (fd >= 0) {
            ++accepted;
            ::close(fd);
        }
        ::poll(nullptr, 0, 100);
    }
    EXPECT_EQ(accepted, 0);
    EXPECT_FALSE(host->lineActive(1));
}

}  // namespace
