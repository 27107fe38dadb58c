// End to end: the host stand-in loads the echo test plug-in with dlopen, runs its
// lines on their own threads and serves them transports, routing, messages and
// timers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Host.h"
#include "host_test_util.h"

using hosttest::makeHost;
using kvohost::Host;
using kvohost::Value;

namespace {

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// Reads until `want` bytes arrived or the time is up.
std::string readFor(int fd, size_t want, int ms)
{
    std::string got;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got.size() < want) {
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
        if (left <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0)
            continue;
        char buf[256];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        got.append(buf, size_t(n));
    }
    return got;
}

std::string echoLine(const std::string& props)
{
    return R"({"node": {"log": "none"}, "groups": [{"lines": [{"number": 1, "plugin": "KvoTestEcho", "traceLevel": 4,
      "properties": {)" + props + "}}]}]}";
}

// The line's one transport carried n bytes each way (what it read it echoed).
void expectBytes(Host& h, int kind, uint64_t n)
{
    // counted once the write returned, which may be after the peer got the bytes
    EXPECT_TRUE(h.waitUntil([&] { return h.lineBytes(1).written == n; }, 5000));
    std::vector<kvohost::TransportBytes> t = h.transportBytes(1);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].kind, kind + KVO_DRV_EXTENDED);
    EXPECT_EQ(t[0].read, n);
    EXPECT_EQ(t[0].written, n);
    kvohost::TransportBytes sum = h.lineBytes(1);
    EXPECT_EQ(sum.read + sum.written, 2 * n);
    EXPECT_TRUE(h.transportBytes(2).empty());
}

void expectCleanEnd(Host& h)
{
    EXPECT_TRUE(h.stop(10000));
    EXPECT_FALSE(h.lineRunning(1));
    EXPECT_TRUE(h.waitLog("finished", 0));
    kvohost::Counters c = h.counters();
    EXPECT_EQ(c.live(), 0u);
    EXPECT_EQ(c.badFrees, 0u);
}

TEST(HostEcho, TcpClient)
{
    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(ls, 1), 0);
    socklen_t len = sizeof a;
    getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);

    auto h = makeHost(echoLine(R"("driver": "TcpClient", "IPaddress": "127.0.0.1", "port": )" +
                               std::to_string(ntohs(a.sin_port))));
    ASSERT_EQ(h->start(), 1);
    pollfd p{ls, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    int c = accept(ls, nullptr, nullptr);
    ASSERT_GE(c, 0);
    ASSERT_EQ(write(c, "hello, line", 11), 11);
    EXPECT_EQ(readFor(c, 11, 10000), "hello, line");
    expectBytes(*h, KVO_DRV_TCP_CLIENT, 11);
    // connected: the line reports active and becomes its group's main line
    ASSERT_TRUE(h->waitUntil([&] { return h->lineActive(1); }, 10000));
    EXPECT_EQ(kvoGroupMainLine(h->line(1)->group), h->line(1));
    expectCleanEnd(*h);
    EXPECT_EQ(readFor(c, 1, 5000), "");  // the run's end closed the connection
    close(c);
    close(ls);
}

TEST(HostEcho, TcpServer)
{
    uint16_t port = hosttest::freePort(SOCK_STREAM);
    auto h = makeHost(echoLine(R"("driver": "TcpServer", "port": )" + std::to_string(port)));
    ASSERT_EQ(h->start(), 1);
    int c = -1;
    ASSERT_TRUE(h->waitUntil([&] {
        c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(port);
        if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
            return true;
        close(c);
        return false;
    }, 10000));
    ASSERT_EQ(write(c, "\x68\x01\x02\x16", 4), 4);
    EXPECT_EQ(readFor(c, 4, 10000), "\x68\x01\x02\x16");
    expectBytes(*h, KVO_DRV_TCP_SERVER, 4);
    expectCleanEnd(*h);
    close(c);
}

TEST(HostEcho, Udp)
{
    int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    ASSERT_EQ(bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(u, reinterpret_cast<sockaddr*>(&a), &len);
    uint16_t local = hosttest::freePort(SOCK_DGRAM);
    auto h = makeHost(echoLine(R"("driver": "Udp", "IPaddress": "127.0.0.1", "port": )" +
                               std::to_string(ntohs(a.sin_port)) + R"(, "portLocal": )" + std::to_string(local)));
    ASSERT_EQ(h->start(), 1);
    sockaddr_in to = loopback(local);
    std::string got;
    // datagrams sent before the line has bound its port are lost: send until one comes back
    ASSERT_TRUE(h->waitUntil([&] {
        sendto(u, "dgram", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        got = readFor(u, 5, 100);
        return !got.empty();
    }, 10000));
    EXPECT_EQ(got, "dgram");
    expectCleanEnd(*h);
    close(u);
}

TEST(HostEcho, SerialPortOverPty)
{
    int master = -1, slave = -1;
    char name[64];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    ASSERT_LT(strlen(name), size_t(KVO_DRV_SERIAL_NAME));
    termios t;
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    auto h = makeHost(echoLine(R"("driver": "Async", "portNumber": ")" + std::string(name) +
                               R"(", "baudRate": 19200, "dataBits": 8, "parity": 2, "stopBits": 1)"));
    ASSERT_EQ(h->start(), 1);
    ASSERT_TRUE(h->waitUntil([&] { return h->lineActive(1); }, 10000));
    const std::string frame("\x10\x49\x01\x4A\x16", 5);
    ASSERT_EQ(write(master, frame.data(), frame.size()), ssize_t(frame.size()));
    EXPECT_EQ(readFor(master, frame.size(), 10000), frame);
    expectCleanEnd(*h);
    close(slave);
    close(master);
}

// Two lines of the plug-in: values, commands and answers travel between them.
const char* kPair = R"({"node": {"log": "none"}, "groups": [{"lines": [
  {"number": 1, "plugin": "KvoTestEcho", "properties": {"timerMs": 20, "tickTag": 11},
   "devices": [{"tags": [{"id": 8, "kind": "pass", "properties": {"echoTo": 9}}, {"id": 9},
                         {"id": 11}, {"id": 20, "kind": "cmdPass"}]}]},
  {"number": 2, "plugin": "KvoTestEcho",
   "devices": [{"tags": [{"id": 9, "kind": "pass", "properties": {"echoTo": 10}}, {"id": 10},
                         {"id": 20, "kind": "cmdSource"}]}]},
  {"number": 3, "plugin": "KvoTestEcho", "properties": {"refuse": true}}]}]})";

TEST(HostEcho, RoutingCommandsMessagesTimers)
{
    auto h = makeHost(kPair);
    EXPECT_EQ(h->start(), 2);  // line 3 refuses
    EXPECT_TRUE(h->lineRunning(1));
    EXPECT_TRUE(h->lineRunning(2));
    EXPECT_FALSE(h->lineRunning(3));
    EXPECT_TRUE(kvoLineFlags(h->line(1)) & KVO_LINE_INIT);

    // value: host -> line 1 (pass 8) -> tag 9 -> line 2 (pass 9) -> tag 10
    EXPECT_EQ(h->routeValue(8, Value::integer(5).withFlag(0x4)), 1);
    Value v;
    ASSERT_TRUE(h->waitTagWrite(2, 10, 10000, &v));
    EXPECT_EQ(v.type, KVO_TYPE_INT);
    EXPECT_EQ(v.i, 5);
    EXPECT_EQ(v.flag, 0x4u);
    Value text = Value::str("через две линии");
    h->routeValue(8, text);
    ASSERT_TRUE(h->waitTagWrite(2, 10, [](const Value& x) { return x.type == KVO_TYPE_TEXT; }, 10000, &v));
    EXPECT_EQ(v.text, "через две линии");

    // command: forwarded to the command-pass tag of line 1, answered there, the
    // answer reaches the command-source tag of line 2
    EXPECT_EQ(h->routeCommand(20, Value::integer(1)), 1);
    ASSERT_TRUE(h->waitTagWrite(1, 20, 10000, &v));
    EXPECT_EQ(v.type, KVO_TYPE_BOOL);
    EXPECT_EQ(v.b, 1);
    EXPECT_EQ(v.cot, COT_CMD_ACK);
    kvohost::LogEntry e;
    ASSERT_TRUE(h->waitLog("answer tag 20 cot 10", 10000, &e));
    EXPECT_EQ(e.line, 2u);

    // messages from the monitor
    Value payload = Value::str("with a value");
    h->sendMessage(1, MSG_STATISTICS, "", kvohost::kMonitor, &payload);
    kvohost::Message m;
    ASSERT_TRUE(h->waitMonitor(MSG_STATISTICS, "echoed", 10000, &m));
    EXPECT_EQ(m.from, 1u);
    EXPECT_TRUE(m.hasValue);
    h->consoleCommand(1, "HELP");
    ASSERT_TRUE(h->waitMonitor(MSG_MON_DEBUG, "echo: HELP", 10000));
    h->sendMessage(2, MSG_AUTOCONFIG);
    ASSERT_TRUE(h->waitMonitor(MSG_AUTOCONFIG, "<tag", 10000, &m));
    EXPECT_EQ(m.from, 2u);
    h->detachMonitor(1);
    ASSERT_TRUE(h->waitLog("monitor detached", 10000));
    h->sendMessage(1, MSG_LINE_STOP);
    ASSERT_TRUE(h->waitUntil([&] { return (kvoLineFlags(h->line(1)) & KVO_LINE_STOP) != 0; }, 10000));
    h->sendMessage(1, MSG_LINE_RESTART);
    ASSERT_TRUE(h->waitUntil([&] { return (kvoLineFlags(h->line(1)) & KVO_LINE_STOP) == 0; }, 10000));
    // a message between lines, sent by the host on behalf of line 2
    h->sendMessage(1, MSG_STATISTICS, "", 2);
    ASSERT_TRUE(h->waitMessage([](const kvohost::Message& x) { return x.to == 2 && x.code == MSG_STATISTICS; },
                               10000));

    // timer 5 of line 1 ticks into tag 11
    ASSERT_TRUE(h->waitTagWrite(1, 11, [](const Value& x) { return x.i >= 3; }, 10000));

    EXPECT_TRUE(h->stop(10000));
    EXPECT_TRUE(h->waitLineEnded(1, 0));
    EXPECT_TRUE(h->waitLineEnded(2, 0));
    kvohost::Counters c = h->counters();
    EXPECT_EQ(c.live(), 0u);
    EXPECT_EQ(c.badFrees, 0u);
    EXPECT_GE(c.routerHanded, 4u);
    EXPECT_GE(c.messageHanded, 1u);
}

TEST(HostEcho, InitWithoutRunAndRefusal)
{
    auto h = makeHost(kPair);
    EXPECT_FALSE(h->initLine(3));  // the plug-in refuses
    EXPECT_FALSE(h->runLine(3));
    EXPECT_TRUE(h->initLine(1));
    EXPECT_FALSE(h->initLine(1));  // once
    EXPECT_FALSE(h->lineRunning(1));
    EXPECT_TRUE(h->waitLog("init line=1", 0));
    // values and messages wait for the run
    h->routeValue(8, Value::integer(1));
    EXPECT_EQ(kvoLineValCount(h->line(1)), 1u);
    // stop runs the accepted line with its finish flag set, so the plug-in frees its object
    EXPECT_TRUE(h->stop(10000));
    EXPECT_TRUE(h->waitLineEnded(1, 0));
    EXPECT_TRUE(h->waitLog([](const kvohost::LogEntry& e) { return e.line == 1 && e.text == "finished"; }, 0));
    EXPECT_EQ(kvoLineValCount(h->line(1)), 0u);
    EXPECT_EQ(h->counters().live(), 0u);
}

TEST(HostEcho, FinishFlagEndsARunStartedAlone)
{
    auto h = makeHost(kPair);
    ASSERT_TRUE(h->startLine(2));
    EXPECT_FALSE(h->lineRunning(1));
    h->setLineFlag(2, KVO_LINE_FINISH, true);
    EXPECT_TRUE(h->waitLineEnded(2, 10000));
    EXPECT_FALSE(h->lineRunning(2));
    // an ended line takes no more values
    h->routeValue(9, Value::integer(1));
    EXPECT_EQ(kvoLineValCount(h->line(2)), 0u);
}

}  // namespace
