// Stress of the host stand-in with lines on their own threads: tag values
// published while lines read them and restart, republication on connect,
// message floods, and a line that waits for its group's main line.  CI also
// runs these under ThreadSanitizer, which turns any race they provoke into a
// failure.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Host.h"
#include "host_test_util.h"
#include "kvoMod.h"
#include "test_net_util.h"

using hosttest::cp;
using kvohost::Host;
using kvohost::Value;

namespace {

kvohost::Options options(bool passiveLinesTakeMessages = true)
{
    kvohost::Options o;
    o.pluginDir = KVO_LIB_DIR;
    o.passiveLinesTakeMessages = passiveLinesTakeMessages;
    return o;
}

// Value k as the echo plug-in's watcher checks it whole: an integer, a double
// or a text of one repeated character, in turn.
Value wholeValue(int64_t k, size_t textLen = 0)
{
    switch (k % 3) {
    case 0: return Value::integer(k).withFlag(uint32_t(k) + 1);
    case 1: return Value::real(double(k)).withFlag(uint32_t(k) + 1);
    default: {
        size_t len = textLen ? textLen : 1 + size_t(k % 150);
        return Value::str(std::string(len, char('a' + k % 26))).withFlag(uint32_t(len));
    }
    }
}

int countLogs(Host& h, const std::string& sub)
{
    int n = 0;
    for (const auto& e : h.logs())
        n += e.text.find(sub) != std::string::npos;
    return n;
}

// ---- values published while lines read them ------------------------------------------

// An IEC 101 line whose output tag 11 gets routed values while the line restarts
// every 2 ms (every restart reads its output tags' current values), and an echo
// line that reads the same tag's value in every pass.  No reader ever sees a value
// half written, and every record handed out comes back.
TEST(HostStress, RoutingToAPassTagWhileItsLineRestarts)
{
    std::string config = R"({ "node": { "mainServer": true, "log": "none" }, "groups": [ { "lines": [
      { "number": 1, "plugin": "KvoOrv101", "traceLevel": 4,
        "properties": { "module": "Iec101Kp", "driver": "TcpServer", "port": )" +
                         std::to_string(testnet::freePort()) + R"( },
        "devices": [ { "properties": { "linkAddress": 1, "asduAddressIn": 1, "asduAddressOut": 1 },
          "tags": [ { "id": 11, "kind": "pass", "properties": { "no": 200, "function": 13 } },
                    { "id": 12, "kind": "pass", "properties": { "no": 100, "function": 1 } } ] } ] },
      { "number": 2, "plugin": "KvoTestEcho", "properties": { "watchTag": 11 } } ] } ] })";
    auto h = Host::fromText(config, options());
    ASSERT_EQ(h->start(), 2);
    ASSERT_TRUE(h->waitLog("Выполнено", 5000));  // the output tags read once

    std::atomic<bool> done{false};
    std::thread restarts([&] {
        while (!done) {
            h->sendMessage(1, MSG_LINE_RESTART);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    int64_t k = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < end) {
        for (int i = 0; i < 50; ++i, ++k)
            h->routeValue(11, wholeValue(k));
        // the line takes routed values until none is left: a pause lets it see
        // its messages too
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    done = true;
    restarts.join();

    EXPECT_GT(countLogs(*h, "Выполняю чтение данных тег"), 20);  // restarts read the tags
    EXPECT_TRUE(h->lineRunning(1));
    EXPECT_TRUE(h->stop(10000));
    EXPECT_EQ(countLogs(*h, "torn value"), 0);
    EXPECT_EQ(countLogs(*h, "watched 0 values"), 0);
    EXPECT_TRUE(h->waitLog("watched", 0));
    kvohost::Counters c = h->counters();
    EXPECT_EQ(c.live(), 0u);
    EXPECT_EQ(c.badFrees, 0u);
    EXPECT_EQ(c.refusedChanges, 0u);
    EXPECT_EQ(c.retired, 0u);  // no line runs: nothing can hold a replaced value
}

// Two million 200-byte texts routed to one tag that a line keeps reading: the
// replaced values never pile up, and once the reader has passed a service call
// none is left.  (The tag's own line was refused by its plug-in, so it queues
// nothing: only the values themselves are at stake.)
TEST(HostStress, RoutedTextsAreReclaimed)
{
    const int64_t kTexts = 2000000;
    auto h = Host::fromText(R"({ "node": { "log": "none" }, "groups": [ { "lines": [
      { "number": 1, "plugin": "KvoTestEcho", "properties": { "watchTag": 20 } },
      { "number": 2, "plugin": "KvoTestEcho", "properties": { "refuse": true },
        "devices": [ { "tags": [ { "id": 20, "kind": "pass" } ] } ] } ] } ] })",
                            options());
    ASSERT_EQ(h->start(), 1);
    std::vector<Value> texts;
    for (int c = 0; c < 26; ++c)
        texts.push_back(Value::str(std::string(200, char('a' + c))).withFlag(200));
    uint64_t peak = 0;
    for (int64_t k = 0; k < kTexts; ++k) {
        ASSERT_EQ(h->routeValue(20, texts[size_t(k % 26)]), 1);
        if (k % 100000 == 99999)
            peak = std::max(peak, h->counters().retired);
    }
    // the reader passes service calls all the time: replaced values go in batches
    EXPECT_LT(peak, 65536u);
    EXPECT_TRUE(h->waitUntil([&] { return h->counters().retired == 0; }, 5000)) << h->counters().retired;
    EXPECT_TRUE(h->stop(10000));
    EXPECT_EQ(countLogs(*h, "torn value"), 0);
    EXPECT_EQ(h->counters().live(), 0u);
}

// The republication after a connect writes a copy: the record the host handed out
// as the tag's value keeps its invalid flag and cause, the new value has neither.
TEST(HostStress, RepublicationLeavesThePublishedRecordAlone)
{
    testnet::Listener peer;
    ASSERT_GE(peer.fd, 0);
    auto h = Host::fromText(R"({ "node": { "log": "none" }, "groups": [ { "lines": [
      { "number": 1, "plugin": "KvoOrv101", "tagList1": [10],
        "properties": { "module": "Iec101Kp", "driver": "TcpClient", "IPaddress": "127.0.0.1", "port": )" +
                                std::to_string(peer.port) + R"( },
        "devices": [ { "properties": { "linkAddress": 1, "asduAddressIn": 1, "asduAddressOut": 1 },
          "tags": [ { "id": 10, "kind": "pass", "properties": { "no": 1, "function": 13 },
                      "value": { "value": 2.5, "flag": 6, "cot": 3 } } ] } ] } ] } ] })",
                            options());
    kvoSrvInterface* s = h->services();
    kvoTag* t = h->tag(1, 10);
    ASSERT_TRUE(h->initLine(1));  // KvoInit calls services on this thread
    const kvoVariant* held = s->TagValue(t);  // held by this thread until its next service call
    ASSERT_TRUE(h->runLine(1));
    Value v;
    ASSERT_TRUE(h->waitTagWrite(1, 10, 5000, &v));
    EXPECT_EQ(v.flag, 0x4u);
    EXPECT_EQ(v.cot, 0);
    EXPECT_EQ(v.d, 2.5);
    EXPECT_EQ(cp(held->FLAG), 0x6u);
    EXPECT_EQ(cp(held->cot), 3);
    EXPECT_EQ(cp(held->VALUE.d), 2.5);
    const kvoVariant* now = s->TagValue(t);
    EXPECT_EQ(cp(now->FLAG), 0x4u);
    EXPECT_EQ(cp(now->cot), 0);
    // a published record cannot be changed through the text services either
    s->VariantClear(const_cast<kvoVariant*>(now));
    s->VariantSetText(const_cast<kvoVariant*>(now), "x", 1);
    EXPECT_EQ(cp(now->TYPE), KVO_TYPE_DOUBLE);
    EXPECT_EQ(h->counters().refusedChanges, 2u);
    EXPECT_TRUE(h->waitLog("VariantSetText of a value record the host did not hand out", 0));
    EXPECT_TRUE(h->stop(10000));
}

// ---- messages ------------------------------------------------------------------------

// A flood of messages to a line that runs nothing is refused with a log entry
// that does not flood the log; one to a line that takes none is capped, the
// oldest dropped.  Both through the service and the harness.
TEST(HostStress, MessageFloods)
{
    const char* config = R"({ "node": { "log": "none" }, "groups": [ { "lines": [
      { "number": 1, "plugin": "KvoTestEcho", "properties": { "refuse": true } }, { "number": 2 } ] } ] })";
    struct {
        const char* name;
        bool passiveTakes;
        uint32_t to;
        uint32_t queued;
        const char* logged;
    } cases[] = {
        {"no_plugin", false, 2, 0, "line 2 runs no plug-in: message 99 refused"},
        {"refused_by_its_plugin", true, 1, 0, "line 1 was refused by its plug-in: message 99 refused"},
        {"nobody_takes", true, 2, 65536, "line 2 takes no messages: the oldest is dropped"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto h = Host::fromText(config, options(c.passiveTakes));
        EXPECT_EQ(h->start(), 0);
        kvoSrvInterface* s = h->services();
        for (int i = 0; i < 40000; ++i) {
            h->sendMessage(c.to, 99, "flood");
            s->MsgSend(h->line(c.to), nullptr, h->monitor(), 99, "flood");
        }
        EXPECT_EQ(kvoLineMsgCount(h->line(c.to)), c.queued);
        int entries = countLogs(*h, c.logged);
        EXPECT_GE(entries, 1);
        EXPECT_LE(entries, 20);  // at most one a second with its count
    }
}

// ---- a line waiting for its group's main line -----------------------------------------

// The frame's test protocol connects to a peer while its group has no main line:
// its Connect waits.  Meanwhile it answers messages and uses little CPU, and a
// stop, a restart or the peer dropping ends the wait.
TEST(HostStress, WaitForTheMainLineServesTheLine)
{
    struct {
        const char* name;
        std::function<void(Host&, int& peerFd)> act;
        std::function<bool(Host&)> ended;
    } cases[] = {
        {"stop", [](Host& h, int&) { h.sendMessage(1, MSG_LINE_STOP); },
         [](Host& h) { return (kvoLineFlags(h.line(1)) & KVO_LINE_STOP) && !h.lineActive(1); }},
        {"restart", [](Host& h, int&) { h.sendMessage(1, MSG_LINE_RESTART); },
         [](Host& h) { return h.waitLog("Разрыв соединения", 0); }},
        {"peer_drops", [](Host&, int& fd) { ::close(fd); fd = -1; },
         [](Host& h) { return !h.lineActive(1); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testnet::Listener peer;
        ASSERT_GE(peer.fd, 0);
        auto h = Host::fromText(R"({ "node": { "log": "none" }, "groups": [ { "lines": [
          { "number": 1, "plugin": "KvoTestProto", "traceLevel": 4,
            "properties": { "driver": "TcpClient", "port": )" +
                                    std::to_string(peer.port) + R"(, "t0": 200 } } ] } ] })",
                                options());
        h->clearMainLine(1);  // the host names no main line
        ASSERT_EQ(h->start(), 1);
        int fd = testnet::acceptWithin(peer.fd, 5000);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(h->waitUntil([&] { return h->lineActive(1); }, 5000));  // Connect reports from its wait

        // a console command is answered from the wait, which sleeps meanwhile
        uint64_t s = h->seq();
        h->consoleCommand(1, "HELP");
        EXPECT_TRUE(h->waitMonitor(MSG_MON_DEBUG, "", 3000, nullptr, s));
        double cpu = testnet::cpuSeconds();
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        EXPECT_LT(testnet::cpuSeconds() - cpu, 0.3);
        EXPECT_TRUE(h->lineActive(1));

        c.act(*h, fd);
        EXPECT_TRUE(h->waitUntil([&] { return c.ended(*h); }, 3000));
        EXPECT_TRUE(h->stop(5000));
        if (fd >= 0)
            ::close(fd);
    }
}

}  // namespace
