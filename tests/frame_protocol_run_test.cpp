// The base class's connection supervision end to end: the test protocol plug-in
// runs on a host line as a TCP client against a peer that first refuses, then
// accepts, then drops the connection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Host.h"
#include "frame_test_util.h"
#include "kvoMod.h"

using kvohost::Host;
using kvohost::LogEntry;
using kvohost::Message;
using namespace frametest;

namespace {

const char kConnected[] = "Соединение установлено";
const char kDisconnected[] = "Разрыв соединения";
const char kNoData[] = "Нет данных";
const char kNoDebug[] = "Отладочный режим для данного протокола не поддерживается";

std::string clientConfig(uint16_t port, int t0)
{
    return R"({
  "node": { "mainServer": true, "traceLevel": 0, "log": "none" },
  "groups": [ { "lines": [ {
    "number": 1, "plugin": "KvoTestProto", "traceLevel": 4,
    "properties": { "driver": "TcpClient", "IPaddress": "127.0.0.1", "port": )" +
           std::to_string(port) + R"(, "t0": )" + std::to_string(t0) + R"( } } ] } ]
})";
}

bool isAttempt(const LogEntry& l) { return l.source == "CTestProto::Connect" && l.text == "open attempt"; }

std::vector<LogEntry> attemptsSince(Host& h, uint64_t s)
{
    std::vector<LogEntry> out;
    for (const LogEntry& l : h.logs())
        if (l.seq > s && isAttempt(l))
            out.push_back(l);
    return out;
}

TEST(FrameRun, ReopenCycleStopAndRestart)
{
    const int t0 = 1000;
    uint16_t port = freePort();
    kvohost::Options opts;
    opts.pluginDir = KVO_LIB_DIR;
    auto host = Host::fromText(clientConfig(port, t0), opts);
    ASSERT_EQ(host->start(), 1);

    // nobody listens: an attempt every t0
    ASSERT_TRUE(host->waitUntil([&] { return attemptsSince(*host, 0).size() >= 3; }, 8000));
    std::vector<LogEntry> a = attemptsSince(*host, 0);
    for (size_t i = 1; i < a.size(); ++i) {
        double gap = a[i].time - a[i - 1].time;
        EXPECT_GT(gap, 0.8) << i;
        EXPECT_LT(gap, 2.5) << i;
    }
    EXPECT_FALSE(host->lineActive(1));

    // message 3 stops the attempts
    host->sendMessage(1, MSG_LINE_STOP);
    ASSERT_TRUE(host->waitUntil([&] { return (kvoLineFlags(host->line(1)) & KVO_LINE_STOP) != 0; }, 3000));
    uint64_t afterStop = host->seq();
    EXPECT_FALSE(host->waitLog(isAttempt, 2 * t0 + 500, nullptr, afterStop));

    // the peer listens now; message 2 reopens after 250 ms rather than t0
    int lfd = listenOn(port);
    ASSERT_GE(lfd, 0);
    uint64_t s = host->seq();
    double sent = host->services()->TimeNow();
    host->sendMessage(1, MSG_LINE_RESTART);
    LogEntry e;
    ASSERT_TRUE(host->waitLog(isAttempt, 3000, &e, s));
    EXPECT_GT(e.time - sent, 0.2);
    EXPECT_LT(e.time - sent, 0.8);
    EXPECT_EQ(kvoLineFlags(host->line(1)) & KVO_LINE_STOP, 0u);
    ASSERT_TRUE(host->waitLog(
        [](const LogEntry& l) { return l.source == "CKvoProtocol::Connect" && l.text == kConnected; }, 3000, nullptr, s));
    int peer = acceptWithin(lfd, 3000);
    ASSERT_GE(peer, 0);
    EXPECT_TRUE(host->waitUntil([&] { return host->lineActive(1); }, 3000));

    // the protocol runs: it echoes
    ASSERT_TRUE(writeAll(peer, "hello"));
    EXPECT_EQ(readFor(peer, 5, 3000), "hello");

    // the peer drops the connection: the line turns inactive (no disconnect
    // trace, it was no longer active) and tries again after t0
    s = host->seq();
    ::close(peer);
    ASSERT_TRUE(host->waitUntil([&] { return !host->lineActive(1); }, 3000));
    double lost = host->services()->TimeNow();
    LogEntry again;
    ASSERT_TRUE(host->waitLog(isAttempt, 4000, &again, s));
    EXPECT_GT(again.time - lost, 0.7);
    EXPECT_FALSE(host->waitLog(
        [](const LogEntry& l) { return l.source == "CKvoProtocol::Disconnect"; }, 0, nullptr, s));
    peer = acceptWithin(lfd, 3000);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(host->waitUntil([&] { return host->lineActive(1); }, 3000));

    s = host->seq();
    EXPECT_TRUE(host->stop(5000));
    EXPECT_TRUE(host->waitLog([](const LogEntry& l) { return l.text == "end of run"; }, 1000, nullptr, s));
    // the finishing line was active: its disconnect is traced
    EXPECT_TRUE(host->waitLog(
        [](const LogEntry& l) { return l.source == "CKvoProtocol::Disconnect" && l.text == kDisconnected; }, 1000,
        nullptr, s));
    EXPECT_TRUE(closedWithin(peer, 3000));
    ::close(peer);
    ::close(lfd);
    EXPECT_EQ(host->counters().live(), 0u);
}

// As server, whatever the open time-out: a client is taken the moment it
// connects (the protocol echoes it), and once it leaves the line listens again
// at once, so the next client is served without waiting for t0.
TEST(FrameRun, ServerTakesEachClientAtOnce)
{
    uint16_t port = freePort();
    kvohost::Options opts;
    opts.pluginDir = KVO_LIB_DIR;
    auto host = Host::fromText(R"({
  "node": { "mainServer": true, "traceLevel": 0, "log": "none" },
  "groups": [ { "lines": [ {
    "number": 1, "plugin": "KvoTestProto", "traceLevel": 4,
    "properties": { "driver": "TcpServer", "port": )" +
                                   std::to_string(port) + R"(, "t0": 30000 } } ] } ]
})",
                               opts);
    ASSERT_EQ(host->start(), 1);
    ASSERT_TRUE(host->waitLog(": listening", 5000));
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        int fd = connectWithin(port, 5000);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(writeAll(fd, "hello"));
        EXPECT_EQ(readFor(fd, 5, 5000), "hello");
        EXPECT_TRUE(host->lineActive(1));
        ::close(fd);
    }
    EXPECT_TRUE(host->stop(5000));
    EXPECT_EQ(host->counters().live(), 0u);
}

// The base message handling reached through a running plug-in: a line without
// transport, and a passive line of lower priority value in its group.
TEST(FrameRun, BaseMessagesThroughTheRunner)
{
    kvohost::Options opts;
    opts.pluginDir = KVO_LIB_DIR;
    auto host = Host::fromText(R"({
  "node": { "mainServer": true, "traceLevel": 0, "log": "none" },
  "groups": [ { "lines": [
    { "number": 1, "plugin": "KvoTestProto", "priority": 5, "tagList2": [10],
      "devices": [ { "tags": [ { "id": 10, "kind": "pass", "properties": { "n": 1 } } ] } ] },
    { "number": 2, "priority": 3 } ] } ]
})", opts);
    ASSERT_EQ(host->start(), 1);

    struct Case {
        uint8_t code;
        const char* text;
        uint32_t from;
        uint8_t answer;          // 0: none
        const char* answerText;  // message text of the answer
        const char* valueText;   // null: no value
    };
    const Case cases[] = {
        {MSG_STATISTICS, "", kvohost::kMonitor, MSG_STATISTICS, "", kNoData},
        {MSG_STATISTICS, "", kvohost::kNoSender, 0, nullptr, nullptr},
        {MSG_MON_COMMAND, "HELP", kvohost::kMonitor, MSG_MON_DEBUG, kNoDebug, nullptr},
        {MSG_MON_COMMAND, "", kvohost::kMonitor, 0, nullptr, nullptr},
        {MSG_AUTOCONFIG, "req", kvohost::kMonitor, MSG_AUTOCONFIG, "req", "<tag n=\"1\"/>\r\n"},
        {MSG_AUTOCONFIG, "req", kvohost::kNoSender, 0, nullptr, nullptr},
        {50, "x", kvohost::kMonitor, 0, nullptr, nullptr},
        {255, "", kvohost::kNoSender, 0, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.code) << " from " << c.from);
        uint64_t s = host->seq();
        host->sendMessage(1, c.code, c.text, c.from);
        // messages are served in order: the answer to a second statistics
        // request closes what the first message brought
        host->sendMessage(1, MSG_STATISTICS, "end", kvohost::kMonitor);
        std::vector<Message> got;
        ASSERT_TRUE(host->waitUntil(
            [&] {
                got.clear();
                for (const Message& m : host->messages())
                    if (m.seq > s && m.from == 1)
                        got.push_back(m);
                return got.size() >= (c.answer ? 2u : 1u);
            },
            3000));
        ASSERT_EQ(got.size(), c.answer ? 2u : 1u);
        EXPECT_EQ(got.back().code, MSG_STATISTICS);
        if (!c.answer)
            continue;
        const Message& m = got.front();
        EXPECT_EQ(m.code, c.answer);
        EXPECT_EQ(m.to, kvohost::kMonitor);
        EXPECT_EQ(m.text, c.answerText);
        ASSERT_EQ(m.hasValue, c.valueText != nullptr);
        if (c.valueText)
            expectTextAnswer(m, c.valueText);
    }

    // 48: the open time-out from the group's priorities, logged whatever the
    // trace levels
    uint64_t s = host->seq();
    host->sendMessage(1, MSG_OPEN_TIMEOUT, {}, kvohost::kNoSender);
    LogEntry e;
    ASSERT_TRUE(host->waitLog(
        [](const LogEntry& l) { return l.source == "CKvoProtocol::ProcessingMessage"; }, 3000, &e, s));
    EXPECT_EQ(e.text, "number = 1   priority = 5   m_open_timeout = 3100");
    EXPECT_EQ(e.level, 4);

    // 3 stops the line, 2 lets it work again
    host->sendMessage(1, MSG_LINE_STOP);
    EXPECT_TRUE(host->waitUntil([&] { return (kvoLineFlags(host->line(1)) & KVO_LINE_STOP) != 0; }, 3000));
    host->sendMessage(1, MSG_LINE_RESTART);
    EXPECT_TRUE(host->waitUntil([&] { return (kvoLineFlags(host->line(1)) & KVO_LINE_STOP) == 0; }, 3000));
    EXPECT_TRUE(host->stop(5000));
    EXPECT_EQ(host->counters().live(), 0u);
}

}  // namespace
