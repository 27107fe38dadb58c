// The example pair (examples/iec104-pair.json): a controlled station as TCP
// server and a control station as its client, in the runner and in the host
// stand-in, the client reaching the server through a recording relay of the
// test: data transfer started, link status 1 on both, the idle link tested,
// either line stopped and restarted and the link made again, and every APDU
// the relay saw decoded by tshark.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <algorithm>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Host.h"
#include "iec104_peer.h"
#include "iec104_test_util.h"

using kvohost::Host;
using kvohost::Value;
using namespace iec104test;
using namespace iec104peer;

namespace {

// The bound of every wait for the other side: generous, a loaded machine may
// take seconds where an idle one takes milliseconds.
constexpr int kWait = 30000;

// An APDU the relay forwarded: in which of its connections and which way.
struct Forwarded {
    int session;      // 1 for the first connection
    bool fromServer;  // false: from the client
    std::vector<uint8_t> apdu;
};

// Forwards each connection accepted on its listener to 127.0.0.1:upstream and
// records the APDUs of both directions.  A connection the upstream refuses is
// closed at once (the client tries again).
class Relay {
public:
    explicit Relay(uint16_t upstream) : upstream_(upstream)
    {
        thread_ = std::thread([this] { run(); });
    }
    ~Relay()
    {
        stop_ = true;
        thread_.join();
    }
    uint16_t port() const { return lis_.port; }
    std::vector<std::vector<uint8_t>> apdus()
    {
        std::lock_guard<std::mutex> g(mu_);
        std::vector<std::vector<uint8_t>> out;
        for (const Forwarded& f : seen_)
            out.push_back(f.apdu);
        return out;
    }
    std::vector<Forwarded> forwarded()
    {
        std::lock_guard<std::mutex> g(mu_);
        return seen_;
    }
    int sessions() const { return sessions_; }

private:
    void cut(std::vector<uint8_t>& buf, bool fromServer)
    {
        for (;;) {
            while (!buf.empty() && buf[0] != 0x68)
                buf.erase(buf.begin());
            if (buf.size() < 2 || buf.size() < static_cast<size_t>(buf[1]) + 2)
                return;
            std::lock_guard<std::mutex> g(mu_);
            seen_.push_back({sessions_, fromServer, std::vector<uint8_t>(buf.begin(), buf.begin() + buf[1] + 2)});
            buf.erase(buf.begin(), buf.begin() + buf[1] + 2);
        }
    }
    void run()
    {
        while (!stop_) {
            int a = acceptWithin(lis_.fd, 100);
            if (a < 0)
                continue;
            int b = testnet::connectOnce(upstream_);
            if (b < 0) {
                ::close(a);
                continue;
            }
            ++sessions_;
            std::vector<uint8_t> bufs[2];
            int fds[2] = {a, b};
            bool open = true;
            while (open && !stop_) {
                pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
                if (::poll(p, 2, 100) <= 0)
                    continue;
                for (int i = 0; i < 2 && open; ++i) {
                    if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                        continue;
                    uint8_t tmp[4096];
                    ssize_t n = ::recv(fds[i], tmp, sizeof tmp, 0);
                    if (n <= 0 || ::send(fds[1 - i], tmp, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
                        open = false;
                        break;
                    }
                    bufs[i].insert(bufs[i].end(), tmp, tmp + n);
                    cut(bufs[i], i == 1);
                }
            }
            ::close(a);
            ::close(b);
        }
    }

    Listener lis_;
    uint16_t upstream_;
    std::atomic<bool> stop_{false};
    std::atomic<int> sessions_{0};
    std::mutex mu_;
    std::vector<Forwarded> seen_;
    std::thread thread_;
};

// The example with the server's port and the client's port.
std::string PairJson(uint16_t serverPort, uint16_t clientPort)
{
    std::string json = readFile(std::string(KVO_SOURCE_DIR) + "/examples/iec104-pair.json");
    size_t first = json.find("\"port\": 2404");
    size_t second = json.find("\"port\": 2404", first + 1);
    if (first == std::string::npos || second == std::string::npos)
        return "";
    json.replace(second, 12, "\"port\": " + std::to_string(clientPort));
    json.replace(first, 12, "\"port\": " + std::to_string(serverPort));
    return json;
}

// The example in the host stand-in, the client reaching the server through
// the relay.
struct RelayedPair {
    TempCwd cwd;
    const uint16_t serverPort = freePort();
    std::unique_ptr<Relay> relay{new Relay(serverPort)};
    std::unique_ptr<Host> host{Host::fromText(PairJson(serverPort, relay->port()), hostOptions())};
};

bool Is(const std::vector<uint8_t>& a, uint8_t c1)
{
    return a.size() == 6 && a[2] == c1;
}

size_t CountU(const std::vector<std::vector<uint8_t>>& apdus, uint8_t c1)
{
    size_t n = 0;
    for (const auto& a : apdus)
        n += Is(a, c1);
    return n;
}

}  // namespace

// kvohost run on the example: the client starts data transfer, the server
// confirms, the idle link is tested from both sides.
TEST(Iec104Pair, RunnerShowsTheLink)
{
    TempCwd cwd;
    ASSERT_TRUE(cwd.ok());
    cwd.writeIni("DEBUG_MASK=13\n", "KvoOrv104.ini");   // receive, send, parse
    const uint16_t port = freePort();
    const std::string json = PairJson(port, port);
    ASSERT_FALSE(json.empty());
    cwd.writeIni(json, "pair.json");
    const std::vector<std::string> texts = {"Прд STARTDT.ACT", "Прм STARTDT.ACT", "Прд STARTDT.CON",
                                            "Прм STARTDT.CON", "Прд TESTFR.ACT",  "Прм TESTFR.ACT",
                                            "Прд TESTFR.CON",  "Прм TESTFR.CON",
                                            "CMek104::Connect. Соединение установлено"};
    RunnerResult r = runRunnerUntil("pair.json", texts, kWait);
    ASSERT_TRUE(WIFEXITED(r.status)) << r.out;
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.out;
    for (const std::string& text : texts)
        EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
    EXPECT_EQ(r.out.find("Соединение закрываю"), std::string::npos) << r.out;
}

// The pair in the host stand-in through the relay: link status 1 on both, the
// idle link tested; each line stopped and restarted, the link made again.
// tshark decodes every APDU the relay saw.
TEST(Iec104Pair, StopRestartAndRecording)
{
    RelayedPair pair;
    ASSERT_TRUE(pair.cwd.ok());
    std::unique_ptr<Relay>& relay = pair.relay;
    std::unique_ptr<Host>& host = pair.host;
    DumpOnFailure dump(*host);
    ASSERT_EQ(host->start(), 2);
    auto linkUp = [&](uint64_t since) {
        return host->waitTagWrite(1, 101, [](const Value& v) { return v.number() == 1; }, kWait, nullptr, since) &&
               host->waitTagWrite(2, 201, [](const Value& v) { return v.number() == 1; }, kWait, nullptr, since);
    };
    ASSERT_TRUE(linkUp(0));
    ASSERT_TRUE(host->waitUntil([&] { return CountU(relay->apdus(), 0x83) >= 2; }, kWait));
    // In each connection the client's first APDU is STARTDT act, and the
    // server's STARTDT con answers an act the client sent before it in that
    // connection; what else either side sent in between (a test frame of a
    // slow start, a connection given up) does not matter.
    const std::vector<Forwarded> seen = relay->forwarded();
    size_t cons = 0;
    for (size_t i = 0; i < seen.size(); ++i) {
        const Forwarded& f = seen[i];
        auto sameWay = [&](const Forwarded& g) { return g.session == f.session && g.fromServer == f.fromServer; };
        const bool firstOfItsWay = std::none_of(seen.begin(), seen.begin() + i, sameWay);
        if (!f.fromServer && firstOfItsWay) {
            EXPECT_TRUE(Is(f.apdu, 0x07)) << "connection " << f.session;
        }
        if (f.fromServer && Is(f.apdu, 0x0B)) {
            ++cons;
            EXPECT_TRUE(std::any_of(seen.begin(), seen.begin() + i, [&](const Forwarded& g) {
                return g.session == f.session && !g.fromServer && Is(g.apdu, 0x07);
            })) << "connection " << f.session;
        }
    }
    EXPECT_GE(cons, 1u);
    EXPECT_GE(CountU(relay->apdus(), 0x43), 2u);

    for (uint32_t line : {1u, 2u}) {
        SCOPED_TRACE(line);
        uint64_t s = host->seq();
        host->sendMessage(line, MSG_LINE_STOP);
        const uint32_t other = line == 1 ? 2 : 1;
        const uint32_t otherTag = line == 1 ? 201 : 101;
        ASSERT_TRUE(host->waitTagWrite(other, otherTag, [](const Value& v) { return v.number() == 0; }, kWait,
                                       nullptr, s));
        s = host->seq();
        host->sendMessage(line, MSG_LINE_RESTART);
        EXPECT_TRUE(linkUp(s));
    }
    EXPECT_GE(relay->sessions(), 3);
    EXPECT_TRUE(host->stop(5000));
    // every APDU the relay saw decodes, as many as were written
    const std::vector<std::vector<uint8_t>> all = relay->apdus();
    relay.reset();
    EXPECT_EQ(tsharkCheck(all, "."), "");
}

// The pair without the relay: while the server line may not work (stopped, or
// on a reserve server while the control station's group works on a reserve
// one) the control station's attempts are refused, so it never reports a
// connection and its link and channel status tags stay 0 (no 1 between 0s);
// once the server line works again the link is made again.
TEST(Iec104Pair, ControlStationStaysDownWhileTheServerLineMayNotWork)
{
    TempCwd cwd;
    ASSERT_TRUE(cwd.ok());
    const uint16_t port = freePort();
    std::unique_ptr<Host> host = Host::fromText(PairJson(port, port), hostOptions());
    DumpOnFailure dump(*host);
    ASSERT_EQ(host->start(), 2);
    auto status = [&](uint32_t tag, double v, uint64_t since) {
        return host->waitTagWrite(2, tag, [v](const Value& x) { return x.number() == v; }, kWait, nullptr, since);
    };
    ASSERT_TRUE(status(201, 1, 0));
    ASSERT_TRUE(status(202, 1, 0));
    struct {
        const char* name;
        std::function<void()> off, on;
    } cases[] = {
        {"stopped", [&] { host->sendMessage(1, MSG_LINE_STOP); }, [&] { host->sendMessage(1, MSG_LINE_RESTART); }},
        {"reserve server",
         [&] {
             host->setWorkOnReserve(2, true);
             host->setMainServer(false);
         },
         [&] {
             host->setMainServer(true);
             host->setWorkOnReserve(2, false);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t s = host->seq();
        c.off();
        ASSERT_TRUE(status(201, 0, s));
        ASSERT_TRUE(status(202, 0, s));
        const uint64_t down = host->seq();
        // the control station tries again every t0 (2 s)
        auto refusals = [&] {
            size_t n = 0;
            for (const kvohost::LogEntry& l : host->logs())
                n += l.seq > down && l.line == 2 && l.text.find("connect: Connection refused") != std::string::npos;
            return n;
        };
        ASSERT_TRUE(host->waitUntil([&] { return refusals() >= 2; }, kWait));
        for (const kvohost::TagWriteRecord& w : host->tagWrites()) {
            if (w.seq > down && w.line == 2 && (w.tagId == 201 || w.tagId == 202)) {
                EXPECT_EQ(w.value.number(), 0) << "tag " << w.tagId;
            }
        }
        EXPECT_FALSE(host->waitLog(
            [](const kvohost::LogEntry& l) {
                return l.line == 2 && l.text.find("Соединение установлено") != std::string::npos;
            },
            0, nullptr, down));
        s = host->seq();
        c.on();
        EXPECT_TRUE(status(201, 1, s));
        EXPECT_TRUE(status(202, 1, s));
    }
    EXPECT_TRUE(host->stop(5000));
}

// The pair in the host stand-in: the control station's interrogation is
// confirmed and terminated; a command routed to line 2 reaches line 1's
// command source tag, the harness answers there, and line 2's command tag
// gets cause 10 (or 11) with the command's code.
TEST(Iec104Pair, InterrogationAndCommandAcrossTheLines)
{
    RelayedPair pair;
    ASSERT_TRUE(pair.cwd.ok());
    std::unique_ptr<Relay>& relay = pair.relay;
    std::unique_ptr<Host>& host = pair.host;
    DumpOnFailure dump(*host);
    ASSERT_EQ(host->start(), 2);
    ASSERT_TRUE(host->waitTagWrite(2, 201, [](const Value& v) { return v.number() == 1; }, kWait));
    auto asdu = [](const std::vector<uint8_t>& a, uint8_t type, uint8_t cot) {
        return a.size() > 8 && (a[2] & 1) == 0 && a[6] == type && a[8] == cot;
    };
    auto seen = [&](uint8_t type, uint8_t cot) {
        return host->waitUntil(
            [&] {
                for (const auto& a : relay->apdus())
                    if (asdu(a, type, cot))
                        return true;
                return false;
            },
            kWait);
    };
    EXPECT_TRUE(seen(100, 6));
    EXPECT_TRUE(seen(100, 7));
    EXPECT_TRUE(seen(100, 10));

    for (bool on : {true, false}) {
        SCOPED_TRACE(on);
        const uint64_t s = host->seq();
        ASSERT_EQ(host->routeCommand(230, Value::boolean(on)), 1);
        Value relayed;
        ASSERT_TRUE(host->waitTagWrite(1, 130, [](const Value& v) { return v.cot == 6; }, kWait, &relayed, s));
        EXPECT_EQ(relayed.number(), on ? 1 : 0);
        ASSERT_EQ(host->routeAnswer(130, Value::boolean(on).withCot(on ? 10 : 11)), 1);
        Value answer;
        ASSERT_TRUE(host->waitTagWrite(2, 230, [](const Value& v) { return v.cot == 10 || v.cot == 11; }, kWait,
                                       &answer, s));
        EXPECT_EQ(answer.cot, on ? 10 : 11);
        EXPECT_EQ(answer.number(), on ? 1 : 0);
    }
    EXPECT_TRUE(host->stop(5000));
    const std::vector<std::vector<uint8_t>> all = relay->apdus();
    relay.reset();
    EXPECT_EQ(tsharkCheck(all, "."), "");
}

// The control station's module mistyped (a hyphen, a blank after the name):
// the line is a controlled station and says so once at level 2 with the value;
// a command routed to it is answered 11, never reaching line 1's tag, and the
// two controlled stations do not answer each other's command mirrors without
// end.  With the module corrected the command goes across and is answered 10.
TEST(Iec104Pair, MistypedModuleToldThenCorrected)
{
    for (const std::string module : {"Iec104-Pu", "Iec104Pu ", "Iec104Pu"}) {
        SCOPED_TRACE("module=" + module);
        const bool known = module == "Iec104Pu";
        TempCwd cwd;
        ASSERT_TRUE(cwd.ok());
        const uint16_t serverPort = freePort();
        std::unique_ptr<Relay> relay(new Relay(serverPort));
        std::string json = PairJson(serverPort, relay->port());
        ASSERT_EQ(replaceAll(json, "\"module\": \"Iec104Pu\"", "\"module\": \"" + module + "\""), 1);
        auto host = Host::fromText(json, hostOptions());
        DumpOnFailure dump(*host);
        ASSERT_EQ(host->start(), 2);
        ASSERT_TRUE(host->waitTagWrite(2, 201, [](const Value& v) { return v.number() == 1; }, kWait));
        // data transfer runs on the main channel once line 2's interrogation
        // (either role sends it) is terminated: a command is taken from then on
        ASSERT_TRUE(host->waitUntil(
            [&] {
                for (const auto& a : relay->apdus())
                    if (a.size() > 8 && !(a[2] & 1) && a[6] == 100 && a[8] == 10)
                        return true;
                return false;
            },
            kWait));
        const std::string told =
            "CMek104::Init. Неизвестный module=" + module + " (Iec104Pu, Iec104Kp). Линия работает как КП";
        size_t n = 0;
        for (const kvohost::LogEntry& l : host->logs())
            n += l.line == 2 && l.level == KVO_TRACE_ERROR && l.text == told;
        EXPECT_EQ(n, known ? 0u : 1u);

        const uint64_t s = host->seq();
        ASSERT_EQ(host->routeCommand(230, Value::boolean(true)), 1);
        if (known) {
            ASSERT_TRUE(host->waitTagWrite(1, 130, [](const Value& v) { return v.cot == 6; }, kWait, nullptr, s));
            ASSERT_EQ(host->routeAnswer(130, Value::boolean(true).withCot(10)), 1);
        }
        Value answer;
        ASSERT_TRUE(host->waitTagWrite(2, 230, [](const Value& v) { return v.cot == 10 || v.cot == 11; }, kWait,
                                       &answer, s));
        EXPECT_EQ(answer.cot, known ? 10 : 11);
        EXPECT_TRUE(host->lineRunning(2));
        EXPECT_TRUE(host->stop(5000));
        size_t relayed = 0;
        for (const kvohost::TagWriteRecord& w : host->tagWrites())
            relayed += w.line == 1 && w.tagId == 130 && w.value.cot == 6;
        EXPECT_EQ(relayed, known ? 1u : 0u);
        // select, execute, their confirmations and the termination at most
        size_t commands = 0;
        for (const auto& a : relay->apdus())
            commands += a.size() > 8 && !(a[2] & 1) && a[6] == 45;
        EXPECT_LE(commands, 5u);
        EXPECT_GE(commands, known ? 5u : 1u);
    }
}

// What the lines' clock setter was given (seconds), through the host's seam.
struct ClockSets {
    static inline std::mutex mu;
    static inline std::vector<double> set;
    static bool setter(const struct timespec* ts)
    {
        std::lock_guard<std::mutex> g(mu);
        set.push_back(static_cast<double>(ts->tv_sec) + ts->tv_nsec / 1e9);
        return true;
    }
    static size_t count()
    {
        std::lock_guard<std::mutex> g(mu);
        return set.size();
    }
};

// The server line's 16 routed tags reach the client line's input tags with
// value, quality and source time (the seven-octet types; negative scaled
// values as themselves, the input tags having bSign); the client's clock
// synchronisation sets the server's clock (b103) with the instant it sent; a
// restarted client interrogates and gets the last values again; tshark
// decodes every frame the relay saw.
TEST(Iec104Pair, MonitorTypesReachTheClient)
{
    TempCwd cwd;
    ASSERT_TRUE(cwd.ok());
    const uint16_t serverPort = freePort();
    std::unique_ptr<Relay> relay(new Relay(serverPort));
    std::string json = PairJson(serverPort, relay->port());
    ASSERT_EQ(replaceAll(json, "\"module\": \"Iec104Kp\"", "\"module\": \"Iec104Kp\", \"b103\": true"), 1);
    ASSERT_EQ(replaceAll(json, "\"module\": \"Iec104Pu\"", "\"module\": \"Iec104Pu\", \"timeSynT\": 600"), 1);
    ClockSets::set.clear();
    kvohost::TimeSeams seams;
    seams.setClock = &ClockSets::setter;
    kvohost::setTimeSeams(seams);
    struct Restore {
        ~Restore() { kvohost::setTimeSeams(kvohost::TimeSeams()); }
    } restore;
    const double started = static_cast<double>(time(nullptr));
    auto host = Host::fromText(json, hostOptions());
    DumpOnFailure dump(*host);
    ASSERT_EQ(host->start(), 2);
    ASSERT_TRUE(host->waitTagWrite(2, 201, [](const Value& v) { return v.number() == 1; }, kWait));
    ASSERT_TRUE(host->waitUntil([&] { return CountU(relay->apdus(), 0x0B) >= 1; }, kWait));
    struct Sent {
        uint8_t type;
        double value;
        uint32_t flag;
        bool timed;   // a seven-octet time tag carries the source time
    };
    const Sent sent[16] = {{1, 1, 0, false},    {2, 1, 0x2, false},  {3, 1, 0, false},     {4, 0, 0, false},
                           {9, 1234, 0, false}, {10, 7, 0x2, false}, {11, -1234, 0, false}, {12, 99, 0, false},
                           {13, 2.5, 0x2, false}, {14, -1.5, 0, false}, {15, 123456, 0, false}, {30, 1, 0, true},
                           {31, 1, 0, true},    {34, 4321, 0, true}, {35, -1, 0, true},  {36, 6.25, 0, true}};
    const double source = 1765000000.0 + 0.25;
    for (int i = 0; i < 16; ++i) {
        Value v;
        v.type = KVO_TYPE_DOUBLE;
        v.d = sent[i].value;
        v.flag = sent[i].flag;
        v.dt = v.dtcp = source;
        ASSERT_GE(host->routeValue(static_cast<uint32_t>(110 + i), v), 0);
    }
    for (int i = 0; i < 16; ++i) {
        SCOPED_TRACE(static_cast<int>(sent[i].type));
        Value got;
        ASSERT_TRUE(host->waitTagWrite(2, static_cast<uint32_t>(210 + i), kWait, &got));
        EXPECT_EQ(got.number(), sent[i].value);
        EXPECT_EQ(got.flag, sent[i].flag);
        EXPECT_EQ(got.dtcp, sent[i].timed ? source : 0.0);
    }
    ASSERT_TRUE(host->waitUntil([] { return ClockSets::count() >= 1; }, kWait));
    EXPECT_NEAR(ClockSets::set[0], started, 10.0);

    // a new connection of the client: its interrogation writes every tag again
    const uint64_t s = host->seq();
    host->sendMessage(2, MSG_LINE_STOP);
    ASSERT_TRUE(host->waitTagWrite(1, 101, [](const Value& v) { return v.number() == 0; }, kWait, nullptr, s));
    host->sendMessage(2, MSG_LINE_RESTART);
    for (int i = 0; i < 16; ++i) {
        SCOPED_TRACE(static_cast<int>(sent[i].type));
        Value got;
        ASSERT_TRUE(host->waitTagWrite(2, static_cast<uint32_t>(210 + i), kWait, &got, s));
        EXPECT_EQ(got.number(), sent[i].value);
    }
    EXPECT_TRUE(host->stop(5000));
    const std::vector<std::vector<uint8_t>> all = relay->apdus();
    relay.reset();
    size_t iFrames = 0;
    for (const auto& a : all)
        iFrames += a.size() > 6 && !(a[2] & 1);
    EXPECT_GE(iFrames, 16u);
    auto withCause = [&](uint8_t type, uint8_t cause) {
        return std::count_if(all.begin(), all.end(), [&](const std::vector<uint8_t>& a) {
            return a.size() > 8 && !(a[2] & 1) && a[6] == type && (a[8] & 0x3F) == cause;
        });
    };
    EXPECT_GE(withCause(100, 6), 1);
    EXPECT_GE(withCause(103, 7), 1);
    EXPECT_GE(withCause(1, 20), 1);
    EXPECT_EQ(tsharkCheck(all, "."), "");
}
