// End to end: the built IEC 101 plug-in as controlled station under the host
// stand-in, commanded by the test peer over loopback TCP: single and double
// commands reaching the command tag, the checks that drop a command, the
// interrogation fills as the console's INFO text shows them, clock
// synchronisation through the host's clock seams, and the reset process.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "iec101_kp_util.h"

using namespace iec101test;
using iec101peer::le;

namespace {

const char kFc0[] = "10 00 01 01 16";

const char kTags[] = R"([
    { "id": 2001, "kind": "cmdSource", "properties": { "no": 5 } },
    { "id": 2002, "kind": "cmdSource", "properties": { "no": 6 } },
    { "id": 3001, "kind": "pass", "properties": { "no": 10, "function": 1 }, "value": 1 },
    { "id": 3002, "kind": "pass", "properties": { "no": 11, "function": 30 } },
    { "id": 3003, "kind": "pass", "properties": { "no": 20, "function": 9 }, "value": 7 },
    { "id": 3004, "kind": "pass", "properties": { "no": 21, "function": 13 }, "value": 2.5 },
    { "id": 3005, "kind": "pass", "properties": { "no": 22, "function": 15 }, "value": 100 } ])";

std::mutex g_mu;
std::vector<double> g_set;
bool g_setOk = true;

bool FakeSetter(const struct timespec* ts)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_set.push_back(static_cast<double>(ts->tv_sec) + ts->tv_nsec / 1e9);
    return g_setOk;
}

std::vector<double> Sets()
{
    std::lock_guard<std::mutex> g(g_mu);
    return g_set;
}

// The clock setter of the plug-ins the hosts load, for the time of a test.
struct SetterSeam {
    SetterSeam()
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_set.clear();
        g_setOk = true;
        kvohost::TimeSeams s;
        s.setClock = FakeSetter;
        kvohost::setTimeSeams(s);
    }
    ~SetterSeam() { kvohost::setTimeSeams(kvohost::TimeSeams()); }
};

struct Line {
    KpLine line;
    explicit Line(const std::string& props = "") : line(Config(props)) {}
    static KpLineConfig Config(const std::string& props)
    {
        KpLineConfig c;
        c.tags = kTags;
        c.lineProps = props;
        return c;
    }
    kvohost::Host& host() { return line.host(); }
    iec101peer::Peer& peer() { return line.peer(); }
    Bytes frame(uint8_t type, uint8_t vsq, uint8_t cause, const Bytes& objects, uint32_t ca = 1)
    {
        return peer().userData(1, iec101peer::asdu(type, vsq, cause, ca, objects, peer().lengths()));
    }
    Bytes command(uint8_t type, uint32_t ioa, uint8_t sco, uint8_t cause = 6)
    {
        return frame(type, 1, cause, iec101peer::cat({le(ioa, 2), {sco}}));
    }
    std::vector<kvohost::TagWriteRecord> writesSince(uint64_t s)
    {
        std::vector<kvohost::TagWriteRecord> out;
        for (const kvohost::TagWriteRecord& w : host().tagWrites())
            if (w.seq > s && w.tagId < 3000)
                out.push_back(w);
        return out;
    }
    // The host's answer on a command tag, taken by the line.
    void answer(uint32_t tag)
    {
        const uint64_t s = host().seq();
        host().routeAnswer(tag, kvohost::Value::boolean(true).withCot(COT_CMD_ACK));
        ASSERT_TRUE(line.traced("Положительная квитанция на ТУ. Тег:" + std::to_string(tag) + ". Вкл", s, 5000));
    }
    // The INFO text of the console.  While a monitor is attached the traces go
    // to it, so it is detached again (the statistics answer fences that).
    std::vector<std::string> info()
    {
        EXPECT_TRUE(attachConsole(host(), 1, "DBG"));
        std::vector<std::string> out = consoleRun(host(), 1, "INFO");
        const uint64_t s = host().seq();
        host().detachMonitor(1);
        host().sendMessage(1, MSG_STATISTICS);
        EXPECT_TRUE(host().waitMessage(
            [](const kvohost::Message& m) { return m.to == kvohost::kMonitor && m.code == MSG_STATISTICS; }, 5000,
            nullptr, s));
        return out;
    }
};

}  // namespace

// Select and execute each get FC 0; the execute reaches the command tag as
// TYPE 1 with cot 6 (single: SCS; double: DCS 2 on, DCS 1 off); an answer of
// the host before the execute does not end the command.
TEST(Iec101Commands, SelectAndExecuteReachTheTag)
{
    Line l;
    ASSERT_TRUE(l.line.start());
    l.line.expectAnswer(l.peer().resetLink(1), kFc0);
    struct Case {
        uint8_t type;
        uint32_t ioa;
        uint8_t state;
        uint32_t tag;
        uint8_t value;
    };
    const Case cases[] = {{45, 5, 1, 2001, 1}, {45, 6, 0, 2002, 0}, {46, 5, 2, 2001, 1}, {46, 6, 1, 2002, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.ioa));
        const uint64_t s = l.host().seq();
        l.line.expectAnswer(l.command(c.type, c.ioa, static_cast<uint8_t>(0x80 | c.state)), kFc0);
        EXPECT_TRUE(l.writesSince(s).empty());
        if (c.type == 46) {
            const uint64_t a = l.host().seq();
            l.host().routeAnswer(c.tag, kvohost::Value::boolean(true).withCot(COT_CMD_ACK));
            ASSERT_TRUE(l.line.traced(
                "Квитанция на ТУ до исполнения. Тег:" + std::to_string(c.tag) + ". Не обрабатываю", a, 5000));
        }
        l.line.expectAnswer(l.command(c.type, c.ioa, c.state), kFc0);
        kvohost::Value v;
        ASSERT_TRUE(l.host().waitTagWrite(1, c.tag, 5000, &v, s));
        EXPECT_EQ(v.type, KVO_TYPE_BOOL);
        EXPECT_EQ(v.b, c.value);
        EXPECT_EQ(v.cot, 6);
        EXPECT_EQ(l.writesSince(s).size(), 1u);
        l.answer(c.tag);
    }
    EXPECT_EQ(l.line.tshark(), "");
}

// VSQ other than 1, and every command type one octet short or long: only the
// link's confirmation (FC 0), no write to a host tag.
TEST(Iec101Commands, MalformedCommandsAreDropped)
{
    Line l(R"("b103": true, )");
    SetterSeam seam;
    ASSERT_TRUE(l.line.start());
    l.line.expectAnswer(l.peer().resetLink(1), kFc0);
    const uint64_t s = l.host().seq();
    // selected: an execute that lacks its SCO must not act on the select's
    // octet that the receive buffer still holds
    l.line.expectAnswer(l.command(45, 5, 0x81), kFc0);
    const struct {
        uint8_t type;
        Bytes element;
    } types[] = {{45, {0x01}}, {46, {0x02}}, {70, {0x00}}, {100, {20}}, {103, {0, 0, 0, 1, 1, 1, 24}}, {105, {2}}};
    for (const auto& t : types) {
        SCOPED_TRACE(int(t.type));
        const Bytes objects = iec101peer::cat({le(5, 2), t.element});
        Bytes longer = objects;
        longer.push_back(0x81);
        l.line.expectAnswer(l.frame(t.type, 1, 6, Bytes(objects.begin(), objects.end() - 1)), kFc0);
        l.line.expectAnswer(l.frame(t.type, 1, 6, longer), kFc0);
        l.line.expectAnswer(l.frame(t.type, 2, 6, iec101peer::cat({objects, objects})), kFc0);
        l.line.expectAnswer(l.frame(t.type, 0x81, 6, objects), kFc0);
    }
    EXPECT_TRUE(l.writesSince(s).empty());
    EXPECT_TRUE(Sets().empty());
    // the select still stands: a whole execute completes it
    l.line.expectAnswer(l.command(45, 5, 0x01), kFc0);
    EXPECT_TRUE(l.host().waitTagWrite(1, 2001, 5000, nullptr, s));
    EXPECT_EQ(l.line.tshark(), "");
}

// Interrogation with QOI 20, 21, 22 and 23: FC 0 each; the queues of the
// INFO text filled (and emptied) as each group's fill does; then a reset
// process with QRP 2 empties every queue.
TEST(Iec101Commands, InterrogationFillsAndResetProcess)
{
    Line l;
    ASSERT_TRUE(l.line.start());
    l.line.expectAnswer(l.peer().resetLink(1), kFc0);
    auto queues = [&]() {
        std::vector<std::string> info = l.info();
        return std::vector<long>{infoNumber(info, "Необработанных записей в очереди гр.0:"),
                                 infoNumber(info, "Необработанных записей в очереди гр.1:"),
                                 infoNumber(info, "Необработанных записей в очереди гр.2:")};
    };
    EXPECT_EQ(queues(), (std::vector<long>{0, 0, 0}));
    l.line.expectAnswer(l.frame(100, 1, 6, {0, 0, 21}), kFc0);
    EXPECT_EQ(queues(), (std::vector<long>{0, 2, 0}));
    l.line.expectAnswer(l.frame(100, 1, 6, {0, 0, 22}), kFc0);
    EXPECT_EQ(queues(), (std::vector<long>{0, 2, 3}));
    l.line.expectAnswer(l.frame(100, 1, 6, {0, 0, 20}), kFc0);
    EXPECT_EQ(queues(), (std::vector<long>{5, 2, 3}));
    l.line.expectAnswer(l.frame(100, 1, 6, {0, 0, 23}), kFc0);
    EXPECT_EQ(queues(), (std::vector<long>{5, 2, 3}));
    // a second station interrogation replaces the first one's copies
    l.line.expectAnswer(l.frame(100, 1, 6, {0, 0, 20}), kFc0);
    EXPECT_EQ(queues(), (std::vector<long>{5, 2, 3}));

    l.line.expectAnswer(l.frame(105, 1, 6, {0, 0, 0}), kFc0);
    EXPECT_EQ(queues(), (std::vector<long>{5, 2, 3}));
    l.line.expectAnswer(l.frame(105, 1, 6, {0, 0, 2}), kFc0);
    EXPECT_EQ(queues(), (std::vector<long>{0, 0, 0}));
    EXPECT_EQ(l.line.tshark(), "");
}

// Clock synchronisation with b103: the setter is asked for the received time
// converted (bUTC: as UTC; otherwise local time plus timeInAdd); a time the
// rule calls invalid (year 100) gets only the link's confirmation and no set;
// one outside the calendar (month 13, hour 24) sets nothing and traces the
// failure, as does a setter that fails.
TEST(Iec101Commands, ClockSynchronisationThroughTheSeam)
{
    SetterSeam seam;
    auto sync = [](Line& l, uint16_t ms, uint8_t minute, uint8_t hour, uint8_t day, uint8_t month, uint8_t year) {
        return l.frame(103, 1, 6,
                       {0, 0, uint8_t(ms), uint8_t(ms >> 8), minute, hour, uint8_t(0xA0 | day), month, year});
    };
    {
        Line l(R"("b103": true, "bUTC": true, )");
        ASSERT_TRUE(l.line.start());
        l.line.expectAnswer(l.peer().resetLink(1), kFc0);
        uint64_t s = 0;
        std::vector<iec101peer::Frame> f = l.line.exchange(sync(l, 30125, 20, 10, 15, 3, 24), &s);
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(iec101peer::hex(f[0].raw), kFc0);
        ASSERT_EQ(Sets().size(), 1u);
        EXPECT_DOUBLE_EQ(Sets()[0], utcSeconds(2024, 3, 15, 10, 20, 30) + 0.125);
        EXPECT_TRUE(l.line.traced("Коррекция времени по команде 103. 15/03/2024 13:20:30.125", s));

        l.line.expectAnswer(sync(l, 30125, 20, 10, 15, 3, 100), kFc0);
        for (const Bytes& bad : {Bytes{13, 10}, Bytes{3, 24}}) {
            l.line.expectAnswer(sync(l, 30125, 20, bad[1], 15, bad[0], 24), kFc0);
        }
        EXPECT_EQ(Sets().size(), 1u);
        EXPECT_EQ(l.line.tracedCount("Ошибка коррекции времени по команде 103. 15/01/2025 13:20:30.125", s) +
                      l.line.tracedCount("Ошибка коррекции времени по команде 103. 16/03/2024 03:20:30.125", s),
                  2u);

        {
            std::lock_guard<std::mutex> g(g_mu);
            g_setOk = false;
        }
        s = l.host().seq();
        l.line.expectAnswer(sync(l, 30125, 20, 10, 15, 3, 24), kFc0);
        EXPECT_TRUE(l.line.traced("Ошибка коррекции времени по команде 103. 15/03/2024 13:20:30.125", s));
        EXPECT_EQ(l.line.tracedCount("Коррекция времени по команде 103. 15/03/2024 13:20:30.125", s), 0u);
        EXPECT_EQ(l.line.tshark(), "");
    }
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_set.clear();
        g_setOk = true;
    }
    {
        Line l(R"("b103": true, "timeInAdd": 3600, )");
        ASSERT_TRUE(l.line.start());
        l.line.expectAnswer(l.peer().resetLink(1), kFc0);
        l.line.expectAnswer(sync(l, 30125, 20, 10, 15, 3, 24), kFc0);
        ASSERT_EQ(Sets().size(), 1u);
        // 10:20 local (+03:00) is 07:20 UTC, an hour later with timeInAdd
        EXPECT_DOUBLE_EQ(Sets()[0], utcSeconds(2024, 3, 15, 8, 20, 30) + 0.125);
    }
    {
        // without b103 the clock is never set
        Line l(R"("b103": false, )");
        ASSERT_TRUE(l.line.start());
        l.line.expectAnswer(l.peer().resetLink(1), kFc0);
        l.line.expectAnswer(sync(l, 30125, 20, 10, 15, 3, 24), kFc0);
        EXPECT_EQ(Sets().size(), 1u);
    }
}
