// Base protocol class in-process against the host stand-in: a protocol object
// is built on a passive line of a host and driven call by call, so every answer,
// flag and timer can be checked exactly after each host message.

#include <gtest/gtest.h>

#include <QString>

#include <cstring>
#include <string>
#include <vector>
#include <atomic>
#include <functional>
#include <thread>

#include "Host.h"
#include "frame_test_util.h"
#include "kvoProtocol.h"

using kvohost::Host;
using kvohost::kMonitor;
using kvohost::kNoSender;
using kvohost::Message;
using frametest::Listener;

namespace {

const char kNoData[] = "Нет данных";
const char kNoDebug[] = "Отладочный режим для данного протокола не поддерживается";
const char kConnected[] = "Соединение установлено";
const char kDisconnected[] = "Разрыв соединения";

// A concrete protocol with no behaviour of its own, so only the base class is exercised.
// CreateDriver returns null, so each test that needs a transport creates one through the host
// services and stores it in m_hostDriver itself.
class Proto final : public CKvoProtocol {
public:
    Proto(kvoLine* line, kvoSrvInterface* srv) : CKvoProtocol(line, srv) {}
    ~Proto() {}
    bool Init() override { return true; }
    void Run() override {}
    kvoDriver* CreateDriver(bool) override { return nullptr; }
    void ProcessingRouter() override {}
    void ProcessingOutput() override {}
    void ProcessingInput() override {}
    int OperationMode() override { return mode; }
    // Records each call's stop argument before handing on to the base. Tests can then compare the
    // exact sequence of disconnects, for example {true} for a stop while connected, while the base
    // still clears flags and arms timers as usual.
    void Disconnect(bool stop) override
    {
        disconnects.push_back(stop);
        CKvoProtocol::Disconnect(stop);
    }
    // One entry per Disconnect call, in call order, holding its stop argument.
    std::vector<bool> disconnects;
    int mode = 0;  // 1: server operation
};

// Lines 1..4 of one group with priorities 5, 3, 1, 5.  Line 1 carries the tags
// of the autoconfiguration text; line 2 the tags they link to.
const char kConfig[] = R"({
  "node": { "mainServer": true, "traceLevel": 0, "traceLevel2": 0, "log": "none" },
  "groups": [ {
    "workOnReserve": false,
    "mainLine": 1,
    "lines": [
      { "number": 1, "priority": 5, "traceLevel": 0, "traceLevel2": 0,
        "tagList2": [10, 11, 12, 14], "tagList4": [13],
        "devices": [ { "properties": {}, "tags": [
          { "id": 10, "kind": "pass", "links": [20, 21],
            "properties": { "mrid": "", "on": true, "off": false, "count": -42, "k": 1.5,
                            "name": "A&B <\"x\">", "empty": "", "path": "Шина 1" } },
          { "id": 11, "kind": "pass", "links": [22], "properties": { "mrid": "", "no": 7 } },
          { "id": 12, "kind": "pass" },
          { "id": 14, "kind": "pass", "links": [20], "properties": { "mrid": "own" } },
          { "id": 13, "kind": "cmdPass", "links": [21], "properties": { "mrid": "" } } ] } ] },
      { "number": 2, "priority": 3, "tagList2": [],
        "devices": [ { "properties": {}, "tags": [
          { "id": 20, "properties": { "mrid": "" } },
          { "id": 21, "properties": { "mrid": "M21" } },
          { "id": 22, "links": [11, 23], "properties": { "mrid": "" } },
          { "id": 23, "properties": { "mrid": "M23" } } ] } ] },
      { "number": 3, "priority": 1 },
      { "number": 4, "priority": 5 } ] } ]
})";

// Each test gets a fresh host built from kConfig. Protocol objects are driven directly through
// ProcessingMessage, Connect and the other calls, with no runner thread, so state can be checked
// right after each call.
class ProtoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        host = Host::fromText(kConfig);
        srv = host->services();
    }
    kvoLine* line(uint32_t n) { return host->line(n); }
    // Every call builds a new, independent Proto on line n with the host's services. A test that
    // needs one protocol state across calls must keep the returned pointer.
    std::unique_ptr<Proto> proto(uint32_t n) { return std::make_unique<Proto>(line(n), srv); }
    // A TCP client transport of line n, opening towards the loopback port.
    kvoDriver* openClient(uint32_t n, uint16_t port)
    {
        // DriverCreate may fail, and then nothing is opened. The driver is opened here but not
        // polled, so the TCP connection completes only on later DriverPoll calls.
        kvoDriver* d = srv->DriverCreate(line(n), KVO_DRV_TCP_CLIENT);
        if (!d)
            return nullptr;
        strcpy(d->u.address, "127.0.0.1");
        d->port = port;
        srv->DriverOpen(d);
        return d;
    }
    // Gives the protocol a TCP client transport connected to the peer.
    bool connectClient(Proto& p, uint16_t port)
    {
        p.m_hostDriver = openClient(1, port);
        return p.m_hostDriver && host->waitUntil(
                                     [&] {
                                         srv->DriverPoll(p.m_hostDriver);
                                         return p.IsConnected();
                                     },
                                     3000);
    }
    // Timer 0 is bit 0 of the line's timer mask. The tests treat it as the reopen timer armed by
    // Disconnect and by messages 1 and 2.
    bool timer0Armed(uint32_t n) { return (srv->TimerMask(line(n)) & 1u) != 0; }
    std::vector<Message> messagesSince(uint64_t s)
    {
        std::vector<Message> out;
        for (const Message& m : host->messages())
            if (m.seq > s)
                out.push_back(m);
        return out;
    }
    std::string mrid(uint32_t lineNo, uint32_t id)
    {
        kvoPropValue v;
        // Zeroed before the read, so nothing from the stack shows through in fields the read does
        // not set.
        memset(&v, 0, sizeof v);
        kvoTag* t = host->tag(lineNo, id);
        if (!t || !srv->PropGet(t->propHandle, "mrid", &v) || v.type != KVO_PROP_TEXT)
            return "<none>";
        return std::string(v.value.text.ptr, strnlen(v.value.text.ptr, v.value.text.len));
    }

    std::unique_ptr<Host> host;
    kvoSrvInterface* srv = nullptr;
};

// ---- messages 1, 2 and 3: disconnect, stop flag, reopen timer --------------

struct FlowCase {
    const char* name;
    uint8_t code;
    uint32_t from;
    bool connected;     // a connection is requested when the message comes
    bool stopBefore;
    // Whether the host acts as main server (true) or reserve server (false) while the message is
    // handled.
    bool mainServer;
    // Expected stop arguments of the Disconnect calls the message causes, in order. Empty means no
    // disconnect.
    std::vector<bool> disconnects;
    // Expected state of KVO_LINE_STOP after the message.
    bool stopAfter;
    int timer0;         // 0 not armed, else the armed period (250 or 3000)
};

const FlowCase kFlowCases[] = {
    {"finish_connected_stopped", MSG_LINE_FINISH, kMonitor, true, true, true, {false}, false, 3000},
    {"finish_idle_stopped", MSG_LINE_FINISH, kNoSender, false, true, true, {}, false, 0},
    {"restart_connected", MSG_LINE_RESTART, kMonitor, true, false, true, {false}, false, 250},
    {"restart_stopped_no_sender", MSG_LINE_RESTART, kNoSender, false, true, true, {}, false, 250},
    {"restart_on_reserve_server", MSG_LINE_RESTART, kMonitor, true, true, false, {false}, false, 0},
    {"stop_connected", MSG_LINE_STOP, kMonitor, true, false, true, {true}, true, 0},
    {"stop_idle_no_sender", MSG_LINE_STOP, kNoSender, false, false, true, {}, true, 0},
    {"stop_again", MSG_LINE_STOP, kMonitor, false, true, true, {}, true, 0},
};

class FlowTest : public ProtoTest, public ::testing::WithParamInterface<FlowCase> {};

TEST_P(FlowTest, DisconnectsFlagsAndTimer)
{
    const FlowCase& c = GetParam();
    // The host state is set before the message is queued. ProcessingMessage then takes exactly
    // that one message.
    host->setMainServer(c.mainServer);
    host->setLineFlag(1, KVO_LINE_STOP, c.stopBefore);
    auto p = proto(1);
    p->m_connectRequested = c.connected;
    uint64_t s = host->seq();
    host->sendMessage(1, c.code, {}, c.from);
    p->ProcessingMessage();

    EXPECT_EQ(p->disconnects, c.disconnects);
    EXPECT_EQ((kvoLineFlags(line(1)) & KVO_LINE_STOP) != 0, c.stopAfter);
    // Whatever the message, the handling ends with no connection requested, the busy mark set and
    // the message released.
    EXPECT_EQ(p->m_connectRequested, 0);
    EXPECT_EQ(p->m_busy, 1);
    EXPECT_EQ(p->m_msgTaken, 0);
    ASSERT_EQ(timer0Armed(1), c.timer0 != 0);
    // TimerNext is the time left on the timer. The bounds allow up to 200 ms to pass between
    // arming and the check: for a 250 ms period, a value in (50, 250].
    if (c.timer0) {
        uint32_t next = srv->TimerNext(line(1));
        EXPECT_LE(next, (uint32_t)c.timer0);
        EXPECT_GT(next, (uint32_t)c.timer0 - 200);
    }
    // None of messages 1, 2 and 3 is answered.
    EXPECT_TRUE(messagesSince(s).empty());
}

// Each case's name becomes the test name, so names must be unique and usable as identifiers.
INSTANTIATE_TEST_SUITE_P(Messages, FlowTest, ::testing::ValuesIn(kFlowCases),
                         [](const ::testing::TestParamInfo<FlowCase>& i) { return std::string(i.param.name); });

// ---- answered and dropped messages -------------------------------------------

struct AnswerCase {
    const char* name;
    uint8_t code;
    const char* text;
    // Sender of the message. kNoSender gets no answer in any case.
    uint32_t from;
    uint8_t answerCode;      // 0: no answer
    const char* answerText;  // message text
    // Expected text value of the answer.
    const char* valueText;   // null: the answer carries no value
};

const AnswerCase kAnswerCases[] = {
    {"statistics", MSG_STATISTICS, "", kMonitor, MSG_STATISTICS, "", kNoData},
    {"statistics_from_line", MSG_STATISTICS, "x", 2, MSG_STATISTICS, "", kNoData},
    {"statistics_no_sender", MSG_STATISTICS, "", kNoSender, 0, nullptr, nullptr},
    {"console", MSG_MON_COMMAND, "HELP", kMonitor, MSG_MON_DEBUG, kNoDebug, nullptr},
    {"console_empty_text", MSG_MON_COMMAND, "", kMonitor, 0, nullptr, nullptr},
    {"console_no_sender", MSG_MON_COMMAND, "HELP", kNoSender, 0, nullptr, nullptr},
    {"autoconfig_no_sender", MSG_AUTOCONFIG, "req", kNoSender, 0, nullptr, nullptr},
    {"mon_debug", MSG_MON_DEBUG, "x", kMonitor, 0, nullptr, nullptr},
    {"cntr_refresh", MSG_CNTR_REFRESH, "", kMonitor, 0, nullptr, nullptr},
    {"code_50", 50, "x", kMonitor, 0, nullptr, nullptr},
    {"code_255_no_sender", 255, "", kNoSender, 0, nullptr, nullptr},
};

class AnswerTest : public ProtoTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(AnswerTest, AnswerOrDrop)
{
    const AnswerCase& c = GetParam();
    auto p = proto(1);
    uint64_t s = host->seq();
    // every message carries a value: the base frees what it took
    kvohost::Value carried = kvohost::Value::integer(5);
    host->sendMessage(1, c.code, c.text, c.from, &carried);
    // Taken before processing, so the answer's timestamp can be checked against it with one second
    // of slack.
    double before = srv->TimeNow();
    p->ProcessingMessage();

    EXPECT_EQ(p->m_busy, 1);
    EXPECT_EQ(p->m_msgTaken, 0);
    EXPECT_EQ(p->m_msgValue, nullptr);
    EXPECT_EQ(kvoLineFlags(line(1)) & KVO_LINE_STOP, 0u);
    EXPECT_FALSE(timer0Armed(1));
    EXPECT_EQ(host->counters().live(), 0u);
    EXPECT_EQ(host->counters().badFrees, 0u);
    std::vector<Message> got = messagesSince(s);
    if (!c.answerCode) {
        EXPECT_TRUE(got.empty());
        return;
    }
    ASSERT_EQ(got.size(), 1u);
    const Message& m = got[0];
    EXPECT_EQ(m.code, c.answerCode);
    EXPECT_EQ(m.from, 1u);
    // Answers are addressed back to whoever sent the request.
    EXPECT_EQ(m.to, c.from);
    EXPECT_EQ(m.text, c.answerText);
    ASSERT_EQ(m.hasValue, c.valueText != nullptr);
    if (c.valueText) {
        frametest::expectTextAnswer(m, c.valueText);
        EXPECT_GE(m.value.dt, before - 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Messages, AnswerTest, ::testing::ValuesIn(kAnswerCases),
                         [](const ::testing::TestParamInfo<AnswerCase>& i) { return std::string(i.param.name); });

// kNoData must be exactly 19 bytes of UTF-8, and kNoDebug must survive a round trip through
// QString unchanged. This makes the texts compared in the cases above byte-exact.
TEST_F(ProtoTest, AnswerTextsHaveTheirByteLengths)
{
    EXPECT_EQ(strlen(kNoData), 19u);
    EXPECT_EQ(QString::fromUtf8(kNoDebug).toUtf8(), QByteArray(kNoDebug));
}

// ---- message 48: open time-out from the group's priorities -------------------

TEST_F(ProtoTest, OpenTimeoutFromPriorities)
{
    struct {
        uint32_t line;
        uint32_t priority;
        uint32_t timeout;
    } cases[] = {{1, 5, 6100}, {2, 3, 3100}, {3, 1, 100}, {4, 5, 6100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto p = proto(c.line);
        uint64_t s = host->seq();
        host->sendMessage(c.line, MSG_OPEN_TIMEOUT, {}, kNoSender);
        p->ProcessingMessage();
        EXPECT_EQ(p->m_open_timeout, c.timeout);
        // written whatever the line's trace levels (all 0 here)
        kvohost::LogEntry e;
        std::string text = "number = " + std::to_string(c.line) + "   priority = " + std::to_string(c.priority) +
                           "   m_open_timeout = " + std::to_string(c.timeout);
        // waitLog looks only at entries after s, so the entry of the previous case cannot match.
        ASSERT_TRUE(host->waitLog([&](const kvohost::LogEntry& l) { return l.text == text; }, 1000, &e, s));
        EXPECT_FALSE(e.node);
        EXPECT_EQ(e.line, c.line);
        // Level 4, although every trace level of the line is 0 in kConfig.
        EXPECT_EQ(e.level, 4);
        EXPECT_EQ(e.source, "CKvoProtocol::ProcessingMessage");
        EXPECT_TRUE(messagesSince(s).empty());
    }
}

// ---- message 49: the autoconfiguration text ----------------------------------

TEST_F(ProtoTest, AutoconfigurationTextGolden)
{
    auto p = proto(1);
    uint64_t s = host->seq();
    host->sendMessage(1, MSG_AUTOCONFIG, "cfg-request", kMonitor);
    p->ProcessingMessage();
    std::vector<Message> got = messagesSince(s);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].code, MSG_AUTOCONFIG);
    EXPECT_EQ(got[0].to, kMonitor);
    EXPECT_EQ(got[0].text, "cfg-request");
    // tag 10: mrid from its second link (its first has none and no links);
    // tag 11: mrid from a link of its link; tag 12: no properties; tag 14 keeps
    // its own.  Values that need it are escaped; empty texts are left out.
    const std::string golden =
        "<tag mrid=\"M21\" on=\"true\" off=\"false\" count=\"-42\" k=\"1.500000\""
        " name=\"A&amp;B &lt;&quot;x&quot;&gt;\" path=\"Шина 1\"/>\r\n"
        "<tag mrid=\"M23\" no=\"7\"/>\r\n"
        "<tag/>\r\n"
        "<tag mrid=\"own\"/>\r\n";
    // Compares the answer's text value with the golden text, attribute order included. Tag 10's
    // attributes come out in its property order, with "empty" dropped.
    frametest::expectTextAnswer(got[0], golden);
    // list 4 was filled as well; tags outside the lists are untouched
    EXPECT_EQ(mrid(1, 13), "M21");
    EXPECT_EQ(mrid(2, 20), "");
    EXPECT_EQ(mrid(2, 22), "");
    EXPECT_EQ(host->counters().live(), 0u);
}

TEST_F(ProtoTest, AutoconfigurationOfAnEmptyList)
{
    auto p = proto(2);
    std::string out = "stale";
    p->AutoconfigurationInfo(out);
    EXPECT_EQ(out, "");
    uint64_t s = host->seq();
    host->sendMessage(2, MSG_AUTOCONFIG, {}, kMonitor);
    p->ProcessingMessage();
    std::vector<Message> got = messagesSince(s);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(got[0].hasValue);
    EXPECT_EQ(got[0].value.text, "");
}

// The expected text is built with "%f" for each property in its config order. The test thereby
// checks both the number format and that attributes follow the property order.
TEST(ProtoAutoconfig, DoublesAreWrittenAsPrintfF)
{
    // the sign of a negative zero and of values that round to zero stays, as
    // with "%f"
    const double values[] = {-0.0, -1e-7, -2.25, 1e20, 0.0000015};
    auto host = Host::fromText(R"({
  "node": { "mainServer": true, "log": "none" },
  "groups": [ { "lines": [ { "number": 1, "tagList2": [10], "devices": [ { "tags": [
    { "id": 10, "kind": "pass",
      "properties": { "a": -0.0, "b": -1e-7, "c": -2.25, "d": 1e20, "e": 0.0000015 } } ] } ] } ] } ]
})");
    Proto p(host->line(1), host->services());
    std::string want = "<tag";
    const char* names[] = {"a", "b", "c", "d", "e"};
    for (size_t i = 0; i < 5; ++i) {
        char buf[64];
        snprintf(buf, sizeof buf, " %s=\"%f\"", names[i], values[i]);
        want += buf;
    }
    want += "/>\r\n";
    std::string out;
    p.AutoconfigurationInfo(out);
    EXPECT_EQ(want, out);
    EXPECT_NE(std::string::npos, out.find("a=\"-0.000000\""));
}

// The replaced span is the 24 characters of `{ "id": 20, "properties"`. Tag 20 thereby gains a
// link to tag 23. Tag 10's first link now leads to M23, which is taken in preference to M21 from
// its second link.
TEST_F(ProtoTest, MridFillPrefersTheFirstLinksOwnLink)
{
    // tag 20 (first link of tag 10) gets a link with an mrid of its own: that
    // one wins over the second link's
    host = Host::fromText(std::string(kConfig).replace(
        std::string(kConfig).find("{ \"id\": 20, \"properties\""), 24, "{ \"id\": 20, \"links\": [23], \"properties\""));
    // The old host was destroyed by the assignment above, so the services pointer has to be taken
    // again from the new one.
    srv = host->services();
    auto p = proto(1);
    p->FillingMridFromRelayTags();
    EXPECT_EQ(mrid(1, 10), "M23");
    EXPECT_EQ(mrid(1, 11), "M23");
    EXPECT_EQ(mrid(1, 14), "own");
}

// ---- hostile message text ------------------------------------------------------

kvoLine* gMonitor = nullptr;
// A receive service that always reports one message from gMonitor with code MSG_AUTOCONFIG. All
// KVO_MSG_TEXT bytes of the text are filled with 'A', with no terminator. It clears the value when
// asked for one and returns 1 on every call.
int FloodText(kvoLine*, kvoVariant** value, kvoLine** source, uint8_t* code, char* text)
{
    if (value)
        *value = nullptr;
    *source = gMonitor;
    *code = MSG_AUTOCONFIG;
    memset(text, 'A', KVO_MSG_TEXT);  // no terminator anywhere
    return 1;
}

TEST_F(ProtoTest, UnterminatedMessageTextIsCut)
{
    // A copy of the host's service table with only MsgReceive replaced. Answers still reach the
    // host through the copied send services.
    kvoSrvInterface bent = *srv;
    bent.MsgReceive = FloodText;
    gMonitor = host->monitor();
    Proto p(line(2), &bent);
    uint64_t s = host->seq();
    p.ProcessingMessage();
    std::vector<Message> got = messagesSince(s);
    ASSERT_EQ(got.size(), 1u);
    // The echoed text is cut to KVO_MSG_TEXT - 1 bytes, which leaves the last byte for a
    // terminator.
    EXPECT_EQ(got[0].text, std::string(KVO_MSG_TEXT - 1, 'A'));
}

// ---- Print ------------------------------------------------------------------

TEST_F(ProtoTest, PrintIsBoundedAndKeepsWholeCharacters)
{
    // 200 copies of "Ж" are 400 bytes of UTF-8, longer than Print keeps. A leading "x" shifts
    // every character by one byte, so one of the two runs would cut a character in half if the cut
    // were made by bytes alone.
    auto p = proto(1);
    std::string longText;
    for (int i = 0; i < 200; ++i)
        longText += "Ж";
    for (int lead = 0; lead < 2; ++lead) {
        uint64_t s = host->seq();
        p->Print(2, "src", "%s%s", lead ? "x" : "", longText.c_str());
        kvohost::LogEntry e;
        ASSERT_TRUE(host->waitLog([](const kvohost::LogEntry& l) { return l.source == "src"; }, 1000, &e, s));
        // The kept text is 254 or 255 bytes, depending on where the last whole character ends.
        EXPECT_LE(e.text.size(), 255u);
        EXPECT_GE(e.text.size(), 254u);
        // Round-tripping through QString changes a string with a broken UTF-8 sequence, so
        // equality shows only whole characters were kept.
        EXPECT_EQ(QString::fromUtf8(e.text.c_str()).toStdString(), e.text);
        EXPECT_EQ(e.level, 2);
    }
}

// ---- Connect and Disconnect over a TCP transport ------------------------------

struct TraceCase {
    // The line's two trace levels, and whether the connect and disconnect traces are expected.
    // Level 4 or level2 5 gives them; 3/3 and 0/0 do not.
    uint32_t level, level2;
    bool traced;
};

class ConnectTest : public ProtoTest, public ::testing::WithParamInterface<TraceCase> {};

TEST_P(ConnectTest, ConnectAndDisconnect)
{
    const TraceCase& c = GetParam();
    host->setTraceLevels(1, c.level, c.level2);
    Listener peer;
    ASSERT_GT(peer.port, 0);
    auto p = proto(1);
    ASSERT_TRUE(connectClient(*p, peer.port));
    EXPECT_FALSE(p->IsActive());
    // The open timer is armed first, so the check after Connect shows that Connect clears it.
    srv->TimerSet(line(1), KVO_TIMER_OPEN, 5000);

    uint64_t s = host->seq();
    p->Connect();
    EXPECT_EQ(p->m_connectRequested, 1);
    EXPECT_TRUE(p->IsActive());
    EXPECT_EQ(p->m_busy, 1);
    EXPECT_FALSE(timer0Armed(1));
    EXPECT_TRUE(host->lineActive(1));
    EXPECT_TRUE(p->IsMain());
    EXPECT_TRUE(p->IsDataTransmission());

    // Cleared by hand so the check after Disconnect shows that Disconnect sets the busy mark again
    // itself.
    p->m_busy = 0;
    p->Disconnect(false);
    EXPECT_EQ(p->m_connectRequested, 0);
    EXPECT_FALSE(p->IsConnected());
    EXPECT_EQ(kvoDriverState(p->m_hostDriver) & KVO_DRV_ACTIVE, 0u);
    EXPECT_FALSE(host->lineActive(1));
    EXPECT_FALSE(p->IsDataTransmission());
    EXPECT_EQ(p->m_busy, 1);
    ASSERT_TRUE(timer0Armed(1));
    // The reopen delay after a plain disconnect is well above the 250 ms a restart message uses.
    EXPECT_GT(srv->TimerNext(line(1)), 2000u);

    auto logged = [&](const char* source, const char* text) {
        for (const auto& l : host->logs())
            if (l.seq > s && l.source == source && l.text == text && l.level == 4 && l.line == 1)
                return true;
        return false;
    };
    EXPECT_EQ(logged("CKvoProtocol::Connect", kConnected), c.traced);
    EXPECT_EQ(logged("CKvoProtocol::Disconnect", kDisconnected), c.traced);
}

INSTANTIATE_TEST_SUITE_P(TraceLevels, ConnectTest,
                         ::testing::Values(TraceCase{4, 0, true}, TraceCase{0, 5, true}, TraceCase{3, 3, false},
                                           TraceCase{0, 0, false}),
                         [](const ::testing::TestParamInfo<TraceCase>& i) {
                             return "levels_" + std::to_string(i.param.level) + "_" + std::to_string(i.param.level2);
                         });

TEST_F(ProtoTest, ConnectOnALineThatMayNotWork)
{
    auto p = proto(1);
    host->setLineFlag(1, KVO_LINE_STOP, true);
    p->Connect();
    EXPECT_EQ(p->m_connectRequested, 0);
    host->setLineFlag(1, KVO_LINE_STOP, false);
    host->setMainServer(false);
    p->Connect();
    EXPECT_EQ(p->m_connectRequested, 0);
    EXPECT_FALSE(p->MayWork());
    host->setWorkOnReserve(1, true);
    EXPECT_TRUE(p->MayWork());
    EXPECT_TRUE(p->IsMain());
    EXPECT_FALSE(proto(2)->IsMain());
    host->clearMainLine(1);
    EXPECT_FALSE(p->IsMain());
}

// Connect holds a connected line until the host names a main line for its
// group (any line of it), and gives up when the line may no longer work; a
// connection that is not active does not wait at all.
TEST_F(ProtoTest, ConnectWaitsForTheGroupsMainLine)
{
    {
        // With no main line and no connection, Connect marks the request but returns at once,
        // leaving the line inactive.
        auto p = proto(1);
        host->clearMainLine(1);
        p->Connect();
        EXPECT_EQ(p->m_connectRequested, 1);
        EXPECT_FALSE(p->IsActive());
        EXPECT_FALSE(p->IsMain());
    }
    struct {
        const char* name;
        std::function<void()> release;
    } cases[] = {
        {"main_line_named", [&] { host->setMainLine(2); }},
        {"stopped", [&] { host->setLineFlag(1, KVO_LINE_STOP, true); }},
        {"reserve_server", [&] { host->setMainServer(false); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host->setLineFlag(1, KVO_LINE_STOP, false);
        host->setMainServer(true);
        host->clearMainLine(1);
        Listener peer;
        ASSERT_GT(peer.port, 0);
        auto p = proto(1);
        ASSERT_TRUE(connectClient(*p, peer.port));
        // Set by the helper thread just before it releases Connect, so the main thread can tell
        // whether Connect returned on its own.
        std::atomic<bool> released{false};
        // released only once Connect has reported the line active from its wait
        std::thread t([&] {
            // Waits until Connect has made the line active, which shows Connect is inside its
            // wait, and only then applies the case's release.
            if (host->waitUntil([&] { return host->lineActive(1); }, 3000)) {
                released = true;
                c.release();
            } else {
                host->setLineFlag(1, KVO_LINE_FINISH | KVO_LINE_STOP, true);   // never hang
            }
        });
        // Blocks on this thread until the helper thread releases it, or until the fallback flags
        // end the wait.
        p->Connect();
        EXPECT_TRUE(released);   // Connect returned only after the release
        t.join();
        EXPECT_EQ(p->m_connectRequested, 1);
        EXPECT_TRUE(p->IsActive());
        EXPECT_FALSE(p->IsMain());
        // Clears FINISH in case the fallback set it. STOP and the server role are reset at the
        // start of the next case.
        host->setLineFlag(1, KVO_LINE_FINISH, false);
        p->Disconnect(false);
    }
}

// A server line that may not work completes no connection, also when its
// client has just left and the line has not listened again yet (reopen): the
// supervision closes the listener, so the client waiting behind the one that
// left is reset and the next one refused, instead of both waiting connected to
// a line that serves nobody.
TEST_F(ProtoTest, ServerLineThatMayNotWorkClosesTheListenerItsClientLeft)
{
    struct {
        const char* name;
        std::function<void(bool)> mayNotWork;
    } cases[] = {
        {"stopped", [&](bool on) { host->setLineFlag(1, KVO_LINE_STOP, on); }},
        {"reserve_server", [&](bool on) { host->setMainServer(!on); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = proto(1);
        p->mode = 1;
        const uint16_t port = frametest::freePort();
        // An extended TCP server with a zeroed address, listening on the free port. OperationMode
        // was set to 1 above, so the base treats the line as a server.
        kvoDriver* d = srv->DriverCreate(line(1), KVO_DRV_TCP_SERVER | KVO_DRV_EXTENDED);
        ASSERT_NE(d, nullptr);
        memset(d->u.address, 0, sizeof d->u.address);
        d->port = port;
        p->m_hostDriver = d;
        srv->DriverOpen(d);
        ASSERT_EQ(kvoDriverState(d), KVO_DRV_LISTENING);
        int first = frametest::connectOnce(port);
        ASSERT_GE(first, 0);
        ASSERT_TRUE(host->waitUntil(
            [&] {
                srv->DriverPoll(d);
                return p->IsConnected();
            },
            10000));
        p->Connect();
        ASSERT_TRUE(p->IsActive());
        ::close(first);
        ASSERT_TRUE(host->waitUntil(
            [&] {
                srv->DriverPoll(d);
                // After the first client leaves, the driver is between clients and not yet
                // listening again.
                return kvoDriverState(d) == KVO_DRV_REOPEN;
            },
            10000));
        // This connect still completes, because the listening socket stays open while the driver
        // waits to reopen.
        int behind = frametest::connectOnce(port);
        ASSERT_GE(behind, 0);

        c.mayNotWork(true);
        // One supervision pass on a line that may not work must close the listener, leaving driver
        // state 0.
        p->RunPassSupervision();
        EXPECT_EQ(kvoDriverState(d), 0u);
        pollfd pf{behind, POLLIN, 0};
        // Waits up to 10 s for the waiting client's socket to become readable. A non-blocking read
        // then reports the reset instead of data.
        ASSERT_EQ(::poll(&pf, 1, 10000), 1);
        char b;
        errno = 0;
        EXPECT_EQ(::recv(behind, &b, 1, MSG_DONTWAIT), -1);
        EXPECT_EQ(errno, ECONNRESET);
        ::close(behind);
        errno = 0;
        // With the listener closed, a fresh connection is refused.
        EXPECT_LT(frametest::connectOnce(port), 0);
        EXPECT_EQ(errno, ECONNREFUSED);
        // Lets the line work again before disconnecting, so the next case starts from a working
        // line.
        c.mayNotWork(false);
        p->Disconnect(false);
    }
}

// Disconnect(true) sets the stop flag and arms no reopen. Disconnect(false) clears the flag again
// and arms timer 0.
TEST_F(ProtoTest, DisconnectStopSetsTheFlagAndArmsNothing)
{
    auto p = proto(1);
    p->Disconnect(true);
    EXPECT_NE(kvoLineFlags(line(1)) & KVO_LINE_STOP, 0u);
    EXPECT_FALSE(timer0Armed(1));
    p->Disconnect(false);
    EXPECT_EQ(kvoLineFlags(line(1)) & KVO_LINE_STOP, 0u);
    EXPECT_TRUE(timer0Armed(1));
}

// ---- configuration tunnel on a line that may not work -------------------------

TEST_F(ProtoTest, TunnelToolOnALineThatMayNotWorkGetsNoRelay)
{
    struct Case {
        const char* name;
        bool stopped;
        bool mainServer;
    } cases[] = {{"stopped", true, true}, {"reserve_server", false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new host for each case, so the flags and server role set by the previous case do not
        // carry over.
        host = Host::fromText(kConfig);
        srv = host->services();
        Listener peer;
        ASSERT_GT(peer.port, 0);
        auto p = proto(1);
        p->m_hostDriver = openClient(1, peer.port);
        ASSERT_NE(p->m_hostDriver, nullptr);
        // A TCP server transport for the configuration tool, separate from the host link in
        // m_hostDriver.
        kvoDriver* cfg = srv->DriverCreate(line(1), KVO_DRV_TCP_SERVER);
        ASSERT_NE(cfg, nullptr);
        cfg->port = frametest::freePort();
        srv->DriverOpen(cfg);
        p->m_cfgDriver = cfg;
        p->m_cfgIdleLimit = 500;   // a relay started by mistake ends by itself
        int tool = frametest::connectWithin(cfg->port, 3000);
        ASSERT_GE(tool, 0);
        // Polls both drivers until the tool is connected and the host link is up, giving up after
        // 3 s.
        ASSERT_TRUE(host->waitUntil(
            [&] {
                srv->DriverPoll(cfg);
                srv->DriverPoll(p->m_hostDriver);
                return (kvoDriverState(cfg) & KVO_DRV_ACTIVE) && p->IsConnected();
            },
            3000));

        // the stop message came (or the server turned reserve) while the tool
        // was connecting
        host->setLineFlag(1, KVO_LINE_STOP, c.stopped);
        host->setMainServer(c.mainServer);
        // On a line that may not work, the loop closes the tool's connection without relaying. It
        // leaves the host link connected, the stop flag as set, and Disconnect uncalled.
        p->RunCfgLoop();
        EXPECT_TRUE(frametest::closedWithin(tool, 2000));
        ::close(tool);
        EXPECT_EQ(kvoDriverState(cfg) & KVO_DRV_ACTIVE, 0u);
        EXPECT_EQ((kvoLineFlags(line(1)) & KVO_LINE_STOP) != 0, c.stopped);
        EXPECT_TRUE(p->disconnects.empty());
        EXPECT_TRUE(p->IsConnected());
    }
}

// Elapsed ticks behind the activity report, the tunnel's idle limit and its
// wait for the serial port: exact across the 32-bit wrap of the tick counter.
TEST(ProtoTicks, ElapsedAcrossTheWrap)
{
    // Cases for unsigned 32-bit subtraction. 0xFFFFFC18 is 2^32 - 1000, so counting to 0 gives
    // 1000 and to 1 gives 1001. The same start and end give 0.
    struct {
        uint32_t from, to, elapsed;
    } cases[] = {{100, 1100, 1000}, {5, 5, 0}, {0xFFFFFFFFu, 0, 1}, {0xFFFFFC18u, 0, 1000},
                 {0xFFFFFC18u, 1, 1001}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from);
        EXPECT_EQ(CKvoProtocol::TickDiff(c.from, c.to), c.elapsed);
    }
}

}  // namespace
