// BACnet lines over time and side by side, against the node-bacnet device: a
// subscription renewed only after its lifetime (the injected clock), twenty
// tags against a device that answers after 1.5 s, a reserve line that sends
// nothing until it is made main, two lines of one group on one device, and
// the example under the runner with the device script.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "bacnet_client_util.h"

using kvohost::Host;
using kvohost::LogEntry;
using kvohost::Value;
using namespace bacnettest;

namespace {

struct BacnetDeviceLines : NodeDeviceTest {
    static std::function<bool(const JValue&)> WriteOf(int inst, double value)
    {
        return [=](const JValue& v) {
            const JValue* f = JFirstValue(v);
            return JObject(v, 2, inst) && f && f->get("value") && f->get("value")->d == value;
        };
    }
    static std::vector<double> Writes(NodeDevice& dev, int inst)
    {
        std::vector<double> out;
        for (const JValue& v : dev.events("write", 0, Obj(2, inst)))
            if (const JValue* f = JFirstValue(v))
                out.push_back(f->get("value") ? f->get("value")->d : -1);
        return out;
    }
};

}  // namespace

// A step of the wall clock, a day ahead.
int64_t DayAhead()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000 + 86400000;
}

// A subscription with a lifetime of 100 s is renewed only once more than
// 100 s have been counted since it was made on the monotonic clock: not at
// 100, at 101, after the tag bound again.  A step of the wall clock by a day
// expires nothing: no renewal, no keep-alive read.
TEST_F(BacnetDeviceLines, ASubscriptionIsRenewedOnlyAfterItsLifetime)
{
    NodeDevice dev(port);
    ASSERT_TRUE(dev.ready());
    dev.send(R"({"cmd":"set","object":[0,1],"values":[{"type":4,"value":1}]})");
    ASSERT_TRUE(dev.ping());
    MonoClock clock;
    MonoClock::Now() = 10000000;
    SteppedLine l(LineConfig({{10, Src(0, 1, 100)}}, {}, R"("keepAlive": 3600)").json());
    ASSERT_NE(l.o, nullptr);
    BacnetTag* t = l.source(10);
    ASSERT_TRUE(l.until([&] { return t->bSubscribed == 1; }, 10000));
    auto subscriptions = [&] { return dev.events("subscribe", 0, Obj(0, 1)).size(); };
    // the device reports what it took before it answers: a ping lets the report in
    ASSERT_TRUE(dev.ping());
    ASSERT_EQ(subscriptions(), 1u);
    EXPECT_EQ(t->timeout, 100);
    const size_t keepAliveReads = dev.events("read", 0, Obj(8, 1001, 112)).size();
    COrvDT::SetRealtimeClock(&DayAhead);
    l.run(300);
    COrvDT::SetRealtimeClock(nullptr);
    ASSERT_TRUE(dev.ping());
    EXPECT_EQ(subscriptions(), 1u);
    EXPECT_EQ(dev.events("read", 0, Obj(8, 1001, 112)).size(), keepAliveReads);
    for (int i = 1; i <= 100; ++i) {
        MonoClock::Now() += 1000;
        l.step(2);
    }
    ASSERT_TRUE(dev.ping());
    l.step(20);
    EXPECT_EQ(subscriptions(), 1u);
    EXPECT_EQ(t->bSubscribed, 1);
    const uint64_t s = l.host().seq();
    MonoClock::Now() += 1000;
    ASSERT_TRUE(l.until([&] { return subscriptions() == 2 && t->bSubscribed == 1; }));
    EXPECT_FALSE(logsWith(l.host(), "processBacnetSource: Тэг:10 Подписка выключена|прошло секунд:101|таймаут(секунд):100",
                          s)
                     .empty());
    EXPECT_FALSE(logsWith(l.host(), "processBacnetSource: Тэг:10 Девайс найден. ", s).empty());
}

// Twenty source tags against a device that answers everything after 1.5 s:
// every subscription and every read succeeds at the first request.
TEST_F(BacnetDeviceLines, TwentyTagsAgainstASlowDevice)
{
    NodeDevice dev(port);
    ASSERT_TRUE(dev.ready());
    std::vector<std::pair<int, std::string>> tags;
    for (int i = 1; i <= 20; ++i) {
        dev.send(R"({"cmd":"set","object":[0,)" + std::to_string(i) + R"(],"values":[{"type":4,"value":0}]})");
        tags.push_back({100 + i, Src(0, i)});
    }
    dev.send(R"({"cmd":"delay","ms":1500})");
    ASSERT_TRUE(dev.ping());
    auto host = Host::fromText(LineConfig(tags, {}).json(), hostOptions());
    Host& h = *host;
    DumpOnFailure dump(h);
    ASSERT_EQ(h.start(), 1);
    ASSERT_TRUE(h.waitUntil([&] {
        return dev.events("answered", 0, [](const JValue& v) { return JInt(v, "service") == 5; }).size() == 20;
    }, 20000));
    const uint64_t s = h.seq();
    for (int i = 1; i <= 20; ++i)
        dev.send(R"({"cmd":"set","object":[0,)" + std::to_string(i) + R"(],"values":[{"type":4,"value":)" +
                 std::to_string(i) + R"(.5}],"notify":true})");
    for (int i = 1; i <= 20; ++i) {
        Value v;
        ASSERT_TRUE(h.waitTagWrite(1, 100 + i, 15000, &v, s)) << i;
        EXPECT_EQ(v.d, i + 0.5);
    }
    ASSERT_TRUE(dev.ping());
    for (int i = 1; i <= 20; ++i) {
        EXPECT_EQ(dev.events("subscribe", 0, Obj(0, i)).size(), 1u) << i;
        EXPECT_EQ(dev.events("read", 0, Obj(0, i)).size(), 1u) << i;
    }
    for (const LogEntry& e : h.logs())
        EXPECT_TRUE(e.text.find("Timeout") == std::string::npos && e.text.find("tsm_invoke_id_failed") == std::string::npos)
            << e.text;
    EXPECT_TRUE(h.stop(5000));
}

// A reserve line (redLine, not its group's main line) neither reads nor
// subscribes nor writes; the values routed to it are queued, with the "РК."
// trace, and written in order once it is made main.
TEST_F(BacnetDeviceLines, AReserveLineWritesItsQueueOnceMain)
{
    NodeDevice dev(port);
    ASSERT_TRUE(dev.ready());
    dev.send(R"({"cmd":"set","object":[0,1],"values":[{"type":4,"value":1}]})");
    ASSERT_TRUE(dev.ping());
    Config cfg = LineConfig({{10, Src(0, 1)}}, {{20, Pass(2, 3, 4)}}, R"("redLine": 1)");
    cfg.group = R"("mainLine": 2, )";
    cfg.otherLines = R"(, { "number": 2 })";
    auto host = Host::fromText(cfg.json(), hostOptions());
    Host& h = *host;
    DumpOnFailure dump(h);
    ASSERT_EQ(h.start(), 1);
    ASSERT_TRUE(h.waitLog("Инициализация канала Bacnet выполнена", 5000));
    ASSERT_TRUE(h.waitLog("keepAlive Ошибка: Тэг:-1 Зарегистрирована ошибка подключения", 5000));
    for (int i = 1; i <= 3; ++i)
        ASSERT_EQ(h.routeValue(20, Value::real(i)), 1);
    ASSERT_TRUE(h.waitLog("РК. В очередь на прд. не добавляю. N:20/instanse 3-property 85. Зн-е:     3.00", 5000));
    // a second of the reserve line's passes: nothing asked of the device
    const int64_t end = testnet::nowMs() + 1000;
    h.waitUntil([&] { return testnet::nowMs() > end; }, 2000);
    ASSERT_TRUE(dev.ping());
    for (const char* ev : {"read", "subscribe", "write"})
        EXPECT_TRUE(dev.events(ev, 0, [&](const JValue& v) { return JStr(v, "from") == us; }).empty()) << ev;

    const uint64_t s = h.seq();
    ASSERT_TRUE(h.setMainLine(1));
    ASSERT_TRUE(h.waitLog("Подключение канала. Состояние основной", 10000, nullptr, s));
    ASSERT_TRUE(dev.wait("write", WriteOf(3, 3), 10000));
    EXPECT_EQ(Writes(dev, 3), (std::vector<double>{1, 2, 3}));
    EXPECT_TRUE(dev.wait("subscribe", Obj(0, 1), 5000));
    EXPECT_TRUE(h.stop(5000));
}

// Two lines of one group, in one process, against one device: each subscribes
// and writes its own objects and gets its own values; when one finishes the
// other goes on.
TEST_F(BacnetDeviceLines, TwoLinesOfOneGroupOnOneDevice)
{
    NodeDevice dev(port);
    ASSERT_TRUE(dev.ready());
    for (int i : {1, 2})
        dev.send(R"({"cmd":"set","object":[0,)" + std::to_string(i) + R"(],"values":[{"type":4,"value":0}]})");
    ASSERT_TRUE(dev.ping());
    Config cfg = LineConfig({{10, Src(0, 1)}}, {{30, Pass(2, 31, 5)}});
    cfg.otherLines = R"(, { "number": 2, "plugin": "KvoOrvBacnet", "traceLevel": 4,
        "properties": { "DeviceID": 1001, "BACNET_IFACE": "lo" }, "devices": [ )" +
                     device({{20, Src(0, 2)}}, {{40, Pass(2, 41, 5)}}) + " ] }";
    auto host = Host::fromText(cfg.json(), hostOptions());
    Host& h = *host;
    DumpOnFailure dump(h);
    ASSERT_EQ(h.start(), 2);
    ASSERT_TRUE(dev.wait("subscribe", Obj(0, 1), 10000));
    ASSERT_TRUE(dev.wait("subscribe", Obj(0, 2), 10000));
    ASSERT_TRUE(h.waitUntil([&] {
        return dev.events("answered", 0, [](const JValue& v) { return JInt(v, "service") == 5; }).size() >= 2;
    }, 5000));

    uint64_t s = h.seq();
    dev.send(R"({"cmd":"set","object":[0,1],"values":[{"type":4,"value":1.5}],"notify":true})");
    dev.send(R"({"cmd":"set","object":[0,2],"values":[{"type":4,"value":2.5}],"notify":true})");
    Value v;
    ASSERT_TRUE(h.waitTagWrite(1, 10, 5000, &v, s));
    EXPECT_EQ(v.d, 1.5);
    ASSERT_TRUE(h.waitTagWrite(2, 20, 5000, &v, s));
    EXPECT_EQ(v.d, 2.5);
    h.routeValue(30, Value::real(31));
    h.routeValue(40, Value::real(41));
    ASSERT_TRUE(dev.wait("write", WriteOf(31, 31), 5000));
    ASSERT_TRUE(dev.wait("write", WriteOf(41, 41), 5000));
    for (const kvohost::TagWriteRecord& w : h.tagWrites())
        EXPECT_TRUE((w.line == 1 && w.tagId == 10) || (w.line == 2 && w.tagId == 20)) << w.line << "/" << w.tagId;

    h.setLineFlag(1, KVO_LINE_FINISH, true);
    ASSERT_TRUE(h.waitLineEnded(1, 5000));
    s = h.seq();
    const uint64_t ds = dev.seq();
    dev.send(R"({"cmd":"set","object":[0,2],"values":[{"type":4,"value":3.5}],"notify":true})");
    ASSERT_TRUE(h.waitTagWrite(2, 20, 5000, &v, s));
    EXPECT_EQ(v.d, 3.5);
    h.routeValue(40, Value::real(42));
    ASSERT_TRUE(dev.wait("write", WriteOf(41, 42), 5000, nullptr, ds));
    EXPECT_TRUE(h.stop(5000));
    EXPECT_EQ(h.counters().live(), 0u);
}

// The example: examples/bacnet.json under "kvohost run" with the device
// script in its example mode; the device's values reach the source tags and a
// value routed on the console reaches the device.  The device changes
// analog-input 1 on its own clock, so the value it answered our first read
// with (its JSON events) is the one the runner must print, exactly (the REAL
// widened to double), and so is each later one.
TEST_F(BacnetDeviceLines, TheExampleUnderTheRunner)
{
    NodeDevice dev(port, 1001, "127.0.0.2", {"--demo", "--json"});
    ASSERT_TRUE(dev.ready());
    cwd->writeIni(readFile(std::string(KVO_SOURCE_DIR) + "/examples/bacnet.json"), "line.json");
    std::mutex mu;
    std::vector<std::string> out;
    ChildProcess runner({std::string(KVO_BIN_DIR) + "/kvohost", "run", "line.json", "--for", "20", "--plugin-dir",
                         KVO_LIB_DIR},
                        [&](const std::string& line) {
                            std::lock_guard<std::mutex> g(mu);
                            out.push_back(line);
                        },
                        ChildProcess::kMerge);
    ASSERT_TRUE(runner.started());
    auto seen = [&](const std::string& text) {
        std::lock_guard<std::mutex> g(mu);
        for (const std::string& l : out)
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    };
    // the values the runner printed for tag 2001, in order
    auto printed = [&] {
        const std::string head = "tag 2001 line 1 value = ";
        std::lock_guard<std::mutex> g(mu);
        std::vector<double> v;
        for (const std::string& l : out) {
            const size_t at = l.find(head);
            if (at != std::string::npos && l.find(" (double)", at) != std::string::npos)
                v.push_back(strtod(l.c_str() + at + head.size(), nullptr));
        }
        return v;
    };
    auto waitUntil = [&](const std::function<bool()>& pred, int ms) {
        const int64_t end = testnet::nowMs() + ms;
        while (!pred()) {
            if (testnet::nowMs() > end)
                return false;
            dev.ping(100);
        }
        return true;
    };
    auto waitFor = [&](const std::string& text, int ms) { return waitUntil([&] { return seen(text); }, ms); };
    // what the device answered to reads of analog-input 1: invoke id, the REAL as we hold it
    auto answers = [&] {
        std::vector<std::pair<int64_t, double>> v;
        for (const JValue& a : dev.events("answered", 0, Obj(0, 1, 85)))
            if (const JValue* f = JFirstValue(a))
                if (const JValue* x = f->get("value"))
                    v.emplace_back(JInt(a, "invokeId"), static_cast<double>(static_cast<float>(x->d)));
        return v;
    };
    auto answered = [&](double value, int64_t invokeId) {
        for (const auto& a : answers())
            if (a.second == value && (invokeId < 0 || a.first == invokeId))
                return true;
        return false;
    };
    EXPECT_TRUE(waitFor("Подключение канала. Состояние основной", 10000));
    // the initial notifications of both subscriptions are read and written
    ASSERT_TRUE(waitUntil([&] { return !printed().empty(); }, 10000));
    const double first = printed()[0];
    // the answer to the first read (or to its repeat, under the same invoke id);
    // the device's events come on their own pipe, perhaps after the runner's line
    ASSERT_TRUE(waitUntil([&] { return !answers().empty(); }, 5000));
    EXPECT_TRUE(waitUntil([&] { return answered(first, answers()[0].first); }, 5000))
        << "first value " << first << ", the device's first answer " << answers()[0].second;
    EXPECT_TRUE(waitFor("tag 2002 line 1 value = 0 (int)", 10000));
    runner.send("route 2003 22.5");
    EXPECT_TRUE(dev.wait("write", [](const JValue& v) {
        const JValue* f = JFirstValue(v);
        return JObject(v, 2, 3) && f && f->get("value") && f->get("value")->d == 22.5;
    }, 10000));
    // the device's next change reaches the host, as the device sent it
    ASSERT_TRUE(waitUntil([&] {
        for (double v : printed())
            if (v != first)
                return true;
        return false;
    }, 10000));
    for (double v : printed())
        EXPECT_TRUE(waitUntil([&] { return answered(v, -1); }, 5000)) << v << " printed, never answered by the device";
    runner.send("quit");
    EXPECT_TRUE(runner.waitEnd(15000));
    if (HasFailure()) {
        std::lock_guard<std::mutex> g(mu);
        for (const std::string& l : out)
            ADD_FAILURE() << l;
    }
}
