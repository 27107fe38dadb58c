// Control-station polling cycle of the built IEC 101 plug-in under the host
// stand-in, against the test peer as secondary station over loopback TCP and
// a pty pair: bring-up by the synchronisation and interrogation settings,
// clock synchronisation with its time and limits, the host's commands with
// exactly one answer each, a station interrogating the control station, own
// data between polls and the length check of command and system ASDUs.
#include <time.h>

#include <atomic>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Commands.h"
#include "iec101_pu_util.h"

namespace {

using iec101peer::asdu;
using iec101peer::Bytes;
using iec101peer::cat;
using iec101peer::Frame;
using iec101peer::hex;
using iec101peer::le;
using iec101test::DeadlineClock;
using iec101test::KpLine;
using iec101test::KpLineConfig;
using kvohost::Value;
using namespace iec101pu;

// A variable request of the line to station 1.
std::string Var(uint8_t c, const Bytes& a) { return hex(iec101peer::varFrame(c, 1, a, kLen)); }
Bytes Asdu(uint8_t type, uint8_t cause, uint32_t ioa, const Bytes& element, uint32_t ca = 1)
{
    return asdu(type, 1, cause, ca, cat({le(ioa, 2), element}), kLen);
}

// A command tag with more properties.
std::string CmdTag(uint32_t id, uint32_t function, uint32_t no, const std::string& more = "")
{
    return R"({ "id": )" + std::to_string(id) + R"(, "kind": "cmdPass", "properties": { "function": )" +
           std::to_string(function) + R"(, "no": )" + std::to_string(no) + more + " } }";
}

// CP56Time2a of a calendar time, day of week 1 (Monday).
Bytes Cp56(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute, unsigned ms)
{
    return {static_cast<uint8_t>(ms & 0xFF), static_cast<uint8_t>(ms >> 8), static_cast<uint8_t>(minute),
            static_cast<uint8_t>(hour), static_cast<uint8_t>(day | 0x20), static_cast<uint8_t>(month),
            static_cast<uint8_t>(year)};
}

// Brings station 1 up after a connect: status, reset; returns the request
// that follows the reset's acknowledgement.
std::string BringUp(KpLine& line)
{
    iec101peer::Peer& p = line.peer();
    EXPECT_EQ(line.nextFrame(), Req(0x49, 1));
    EXPECT_EQ(line.ask(p.linkStatus(1)), Req(0x40, 1));
    return line.ask(p.ack(1));
}

// The frame of a request in hex.
Frame Parse(const std::string& text)
{
    iec101peer::FrameParser parser(kLen);
    const Bytes b = iec101peer::unhex(text);
    parser.feed(b.data(), b.size());
    Frame f;
    parser.take(&f);
    return f;
}

// Counts what setting the clock would do for the time of a test.
std::atomic<unsigned> g_clockSets{0};
bool CountingSetter(const struct timespec*)
{
    ++g_clockSets;
    return true;
}
struct ClockSetCount {
    ClockSetCount()
    {
        g_clockSets = 0;
        kvohost::TimeSeams s;
        s.setClock = CountingSetter;
        kvohost::setTimeSeams(s);
    }
    ~ClockSetCount() { kvohost::setTimeSeams(kvohost::TimeSeams()); }
    unsigned count() const { return g_clockSets; }
};

// The answers written to a command tag since seq.
std::vector<Value> Answers(kvohost::Host& h, uint32_t tagId, uint64_t since)
{
    std::vector<Value> v;
    for (const kvohost::TagWriteRecord& w : h.tagWrites())
        if (w.seq > since && w.tagId == tagId)
            v.push_back(w.value);
    return v;
}

}  // namespace

// After the link reset: with timeSynT the clock synchronisation (type 103,
// cause 6) and its confirmation; with timeOz >= 0 the interrogation (type 100,
// QOI 20), its confirmation and termination; then class polls.  timeOz 0 never
// interrogates again, timeOz 30 after 30 s at the next "no data"; timeOz -1
// never.  The status tag reads 1 on the reset.  The machine's clock is never
// set.  Over TCP and a pty pair.
TEST(Iec101PuPoll, BringUpBySynchronisationAndInterrogationSettings)
{
    ClockSetCount clockSets;
    struct Case {
        const char* name;
        int timeSynT, timeOz;
    };
    const Case cases[] = {{"plain", 0, -1}, {"synchronised", 10, -1}, {"interrogated once", 0, 0},
                          {"interrogated every 30 s", 0, 30}};
    for (bool pty : {false, true}) {
        for (const Case& k : cases) {
            SCOPED_TRACE(std::string(pty ? "pty " : "tcp ") + k.name);
            DeadlineClock clock;
            KpLineConfig c = PuConfig({device(1, 1, {tag(301, 301), tag(302, 302)})},
                                      R"("timeSynT": )" + std::to_string(k.timeSynT) + R"(, "timeOz": )" +
                                          std::to_string(k.timeOz) + ", ");
            c.pty = pty;
            c.t1 = 100000;   // no answer time passes while the test's clock moves
            KpLine line(c);
            iec101peer::Peer& p = line.peer();
            kvohost::Host& h = line.host();
            ASSERT_TRUE(line.start());
            const uint64_t s = h.seq();
            std::string next = BringUp(line);
            EXPECT_TRUE(WaitValue(h, 301, 1, s));
            if (k.timeSynT) {
                // the time of sending, local (UTC+3 in the tests), with its day of week
                const Frame f = Parse(next);
                ASSERT_EQ(f.asdu.size(), 13u) << next;
                EXPECT_EQ(hex(Bytes(f.asdu.begin(), f.asdu.begin() + 6)), "67 01 06 01 00 00");
                EXPECT_EQ(f.c, 0x73);
                const iec101::Cp56 t = iec101::GetCp56(f.asdu.data() + 6);
                const time_t now = time(nullptr) + 3 * 3600;
                struct tm tm;
                gmtime_r(&now, &tm);
                EXPECT_EQ(t.year, tm.tm_year - 100);
                EXPECT_EQ(t.month, tm.tm_mon + 1);
                EXPECT_EQ(t.day, tm.tm_mday);
                EXPECT_EQ(t.dow, tm.tm_wday == 0 ? 7 : tm.tm_wday);
                EXPECT_NEAR(t.hour * 3600 + t.minute * 60 + t.ms / 1000,
                            tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec, 2);
                EXPECT_EQ(line.ask(p.ack(1)), Req(0x5B, 1));
                next = line.ask(p.answerData(1, Asdu(103, 7, 0, Cp56(26, 12, 14, 20, 30, 1000))));
                EXPECT_TRUE(line.traced("Прм время. Тип:103/7 КП:1/1. Адр:0. 14/12/2026 20:30:01.000/0", s));
            }
            if (k.timeOz >= 0) {
                EXPECT_EQ(next, Var(0x73, Asdu(100, 6, 0, {20})));
                EXPECT_EQ(line.ask(p.ack(1)), Req(0x5B, 1));
                EXPECT_EQ(line.ask(p.answerData(1, Asdu(100, 7, 0, {20}))), Req(0x7B, 1));
                next = line.ask(p.answerData(1, Asdu(100, 10, 0, {20})));
            }
            // idle: class 2 polls alternating the frame count
            const uint8_t c1 = k.timeOz >= 0 ? 0x5B : 0x7B;
            EXPECT_EQ(next, Req(c1, 1));
            EXPECT_EQ(line.ask(p.noData(1)), Req(c1 ^ 0x20, 1));
            EXPECT_EQ(line.ask(p.noData(1)), Req(c1, 1));
            // 30 s later: what is periodic is due at the next "no data"
            clock.advance(30500);
            next = line.ask(p.noData(1));
            const Frame f = Parse(next);
            if (k.timeOz > 0 || k.timeSynT) {
                ASSERT_EQ(f.kind, Frame::Variable) << next;
                EXPECT_EQ(f.asdu[0], k.timeOz > 0 ? 100 : 103) << next;
            } else {
                EXPECT_EQ(next, Req(c1 ^ 0x20, 1));
            }
            if (!pty) {
                EXPECT_EQ(line.tshark(), "");
            }
        }
    }
    EXPECT_EQ(clockSets.count(), 0u);
}

// A type 103 confirmation with year field 100 is traced as invalid and the
// wait goes on until the 60 000 ms limit from the acknowledgement, then the
// station is polled again; the clock is never set from a station's time.
TEST(Iec101PuPoll, SynchronisationConfirmationLimitAndInvalidYear)
{
    ClockSetCount clockSets;
    DeadlineClock clock;
    KpLineConfig c = PuConfig({device(1, 1)}, R"("timeSynT": 3600, )");
    c.t1 = 100000;
    KpLine line(c);
    iec101peer::Peer& p = line.peer();
    ASSERT_TRUE(line.start());
    const uint64_t s = line.host().seq();
    ASSERT_EQ(BringUp(line).substr(0, 8), "68 0F 0F");
    EXPECT_EQ(line.ask(p.ack(1)), Req(0x5B, 1));
    EXPECT_EQ(line.ask(p.answerData(1, Asdu(103, 7, 0, Cp56(100, 12, 14, 20, 30, 0)))), Req(0x7B, 1));
    EXPECT_TRUE(line.traced("Прм параметр с некорректным временем. Обрабатывать не буду", s));
    EXPECT_TRUE(line.traced("Прм Тип:103/7 КП:1/1 Адр:0 14/12/2100 20:30:00.000/0", s));
    // still waiting: polls until the limit
    clock.advance(59000);
    EXPECT_EQ(line.ask(p.noData(1)), Req(0x5B, 1));
    clock.advance(1500);
    // the limit passed: idle, class polls
    EXPECT_EQ(line.ask(p.noData(1)), Req(0x7B, 1));
    EXPECT_EQ(line.ask(p.noData(1)), Req(0x5B, 1));
    EXPECT_EQ(clockSets.count(), 0u);
}

// A negative confirmation of our interrogation (cause 7 with P/N) ends it:
// the station is idle again and no termination is awaited.
TEST(Iec101PuPoll, NegativeInterrogationConfirmation)
{
    DeadlineClock clock;
    KpLineConfig c = PuConfig({device(1, 1)}, R"("timeOz": 0, )");
    c.t1 = 100000;
    KpLine line(c);
    iec101peer::Peer& p = line.peer();
    ASSERT_TRUE(line.start());
    EXPECT_EQ(BringUp(line), Var(0x73, Asdu(100, 6, 0, {20})));
    EXPECT_EQ(line.ask(p.ack(1)), Req(0x5B, 1));
    const uint64_t s = line.host().seq();
    EXPECT_EQ(line.ask(p.answerData(1, Asdu(100, 0x47, 0, {20}))), Req(0x7B, 1));
    EXPECT_TRUE(line.traced("Запрос данных класса 2 КР:1", s));
    EXPECT_EQ(line.tracedCount("Ожидание завершения общего опроса КП:1/1", s), 0u);
}

namespace {

// One command from the host through the line to the peer and back.  Each
// step answers the line's last request and names the request that must
// follow ("" any class poll).
struct Step {
    Bytes reply;
    std::string want;
    int64_t advance = 0;   // ms the clock moves before the reply
};

struct CommandCase {
    const char* name;
    std::string props;     // line properties
    uint32_t tag;
    Value command;
    std::vector<Step> steps;
    uint8_t cot;           // of the answer
    uint8_t answer;        // its value
    const char* text;      // a trace that must be written, or null
    bool pty = false;      // also over a pty pair
};

}  // namespace

// Every routed command ends in exactly one answer on its tag: cot 10 after a
// positive termination with the host's code, cot 11 when the station refuses
// the select or the termination, when no confirmation comes in timeTO_TU or
// no acknowledgement after the repetitions.  S/E is the bit: a valOn with bit
// 7 set stays a select and never reaches the execute; a late or foreign
// confirmation is ignored; a refused select is never executed.
TEST(Iec101PuPoll, CommandOutcomes)
{
    const Bytes kAck = iec101peer::fixedFrame(0x00, 1, kLen);
    const Bytes kNoData = iec101peer::fixedFrame(0x09, 1, kLen);
    auto D = [](const Bytes& a) { return iec101peer::varFrame(0x08, 1, a, kLen); };
    const std::string p5 = Req(0x5B, 1), p7 = Req(0x7B, 1);

    const std::vector<CommandCase> cases = {
        {"single on", "", 501, Value::integer(1),
         {{kNoData, Var(0x53, Asdu(45, 6, 10, {0x81}))},
          {kAck, p7},
          {D(Asdu(45, 7, 10, {0x81})), Var(0x53, Asdu(45, 6, 10, {0x01}))},
          {kAck, p7},
          {D(Asdu(45, 7, 10, {0x01})), p5},
          {D(Asdu(45, 10, 10, {0x01})), p7}},
         COT_CMD_ACK, 1, "Завершение команды ТУ КП:1/1"},
        {"single on, qualifier 1", R"("timeQU_TU": 1, )", 501, Value::integer(1),
         {{kNoData, Var(0x53, Asdu(45, 6, 10, {0x85}))},
          {kAck, p7},
          {D(Asdu(45, 7, 10, {0x85})), Var(0x53, Asdu(45, 6, 10, {0x05}))},
          {kAck, p7},
          {D(Asdu(45, 7, 10, {0x05})), p5},
          {D(Asdu(45, 10, 10, {0x05})), p7}},
         COT_CMD_ACK, 1, nullptr},
        {"double on", "", 502, Value::boolean(true),
         {{kNoData, Var(0x53, Asdu(46, 6, 11, {0x82}))},
          {kAck, p7},
          {D(Asdu(46, 7, 11, {0x82})), Var(0x53, Asdu(46, 6, 11, {0x02}))},
          {kAck, p7},
          {D(Asdu(46, 7, 11, {0x02})), p5},
          {D(Asdu(46, 10, 11, {0x02})), p7}},
         COT_CMD_ACK, 1, nullptr},
        {"double off answered 0", "", 502, Value::boolean(false),
         {{kNoData, Var(0x53, Asdu(46, 6, 11, {0x81}))},
          {kAck, p7},
          {D(Asdu(46, 7, 11, {0x81})), Var(0x53, Asdu(46, 6, 11, {0x01}))},
          {kAck, p7},
          {D(Asdu(46, 7, 11, {0x01})), p5},
          {D(Asdu(46, 10, 11, {0x01})), p7}},
         COT_CMD_ACK, 0, nullptr},
        {"valOn with bit 7", "", 503, Value::integer(1),
         {{kNoData, Var(0x53, Asdu(45, 6, 12, {0x81}))},
          {kAck, p7},
          {D(Asdu(45, 7, 12, {0x81})), Var(0x53, Asdu(45, 6, 12, {0x01}))},
          {kAck, p7},
          {D(Asdu(45, 7, 12, {0x01})), p5},
          {D(Asdu(45, 10, 12, {0x01})), p7}},
         COT_CMD_ACK, 1, nullptr},
        {"select refused: no execute", "", 501, Value::integer(1),
         {{kNoData, Var(0x53, Asdu(45, 6, 10, {0x81}))},
          {kAck, p7},
          {D(Asdu(45, 0x40 | 7, 10, {0x81})), p5},
          {kNoData, p7}},
         COT_CMD_NACK, 1, "Отказ от команды ТУ со стороны КП:1"},
        {"negative termination", "", 501, Value::integer(1),
         {{kNoData, Var(0x53, Asdu(45, 6, 10, {0x81}))},
          {kAck, p7},
          {D(Asdu(45, 7, 10, {0x81})), Var(0x53, Asdu(45, 6, 10, {0x01}))},
          {kAck, p7},
          {D(Asdu(45, 7, 10, {0x01})), p5},
          {D(Asdu(45, 0x40 | 10, 10, {0x01})), p7}},
         COT_CMD_NACK, 1, "Отказ от команды ТУ со стороны КП:1"},
        // the station ends the command while a confirmation is awaited: at
        // once, not at timeTO_TU
        {"negative termination instead of the select's confirmation", "", 501, Value::integer(1),
         {{kNoData, Var(0x53, Asdu(45, 6, 10, {0x81}))},
          {kAck, p7},
          {D(Asdu(45, 0x40 | 10, 10, {0x81})), p5},
          {kNoData, p7}},
         COT_CMD_NACK, 1, "Отказ от команды ТУ со стороны КП:1", true},
        {"negative termination instead of the execute's confirmation", "", 502, Value::boolean(true),
         {{kNoData, Var(0x53, Asdu(46, 6, 11, {0x82}))},
          {kAck, p7},
          {D(Asdu(46, 7, 11, {0x82})), Var(0x53, Asdu(46, 6, 11, {0x02}))},
          {kAck, p7},
          {D(Asdu(46, 0x40 | 10, 11, {0x02})), p5},
          {kNoData, p7}},
         COT_CMD_NACK, 1, "Отказ от команды ТУ со стороны КП:1", true},
        {"no confirmation", R"("timeTO_TU": 5, )", 501, Value::integer(1),
         {{kNoData, Var(0x53, Asdu(45, 6, 10, {0x81}))},
          {kAck, p7},
          {kNoData, p5},
          {kNoData, p7, 5100},
          {kNoData, p5}},
         COT_CMD_NACK, 1, "Отказ от команды ТУ со стороны ПУ по тайм-ауту. КП:1"},
        {"late and foreign confirmations ignored", "", 501, Value::integer(1),
         {{kNoData, Var(0x53, Asdu(45, 6, 10, {0x81}))},
          {kAck, p7},
          {D(Asdu(45, 7, 10, {0x01})), p5},     // the execute's, not the select's
          {D(Asdu(45, 7, 13, {0x81})), p7},     // another object
          {D(Asdu(45, 10, 10, {0x81})), p5},    // a termination
          {D(Asdu(46, 7, 10, {0x81})), p7},     // another type
          {D(Asdu(45, 7, 10, {0x81})), Var(0x53, Asdu(45, 6, 10, {0x01}))},
          {kAck, p7},
          {D(Asdu(45, 7, 10, {0x01})), p5},
          {D(Asdu(45, 10, 10, {0x01})), p7}},
         COT_CMD_ACK, 1, "Прм Команда ТУ не относится к выполняемой команде. КП:1/1. Адр:13. Причина:7. Обрабатывать не буду"},
        {"no acknowledgement", "", 501, Value::integer(1),
         {{kNoData, Var(0x53, Asdu(45, 6, 10, {0x81}))},
          {{}, Var(0x53, Asdu(45, 6, 10, {0x81})), 100100},
          {{}, Var(0x53, Asdu(45, 6, 10, {0x81})), 100100},
          {{}, Var(0x53, Asdu(45, 6, 10, {0x81})), 100100},
          {{}, p7, 100100}},
         COT_CMD_NACK, 1, "Отказ от команды ТУ со стороны ПУ по повторам. КП:1"},
        {"station lost before the command starts", R"("timeTO_TU": 1000, )", 502, Value::integer(1),
         {{{}, p7, 100100}, {{}, p7, 100100}, {{}, p7, 100100}, {{}, Req(0x49, 1), 100100}},
         COT_CMD_NACK, 1, "ТУ снята с очереди: пропадание КП:1/1. Тег:502"},
        {"no termination", "", 501, Value::integer(0),
         {{kNoData, Var(0x53, Asdu(45, 6, 10, {0x80}))},
          {kAck, p7},
          {D(Asdu(45, 7, 10, {0x80})), Var(0x53, Asdu(45, 6, 10, {0x00}))},
          {kAck, p7},
          {D(Asdu(45, 7, 10, {0x00})), p5},
          {kNoData, p7},
          // silence past timeTO_TU: refused, the station idle again (its
          // unanswered poll is repeated as it was)
          {{}, p5, 100100},
          {{}, p5, 100100}},
         COT_CMD_NACK, 0, "Отказ от команды ТУ со стороны ПУ по тайм-ауту. КП:1"},
    };
    for (const CommandCase& k : cases) {
        for (bool pty : {false, true}) {
            if (pty && !k.pty)
                continue;
            SCOPED_TRACE(std::string(k.name) + (pty ? ", pty" : ", tcp"));
            DeadlineClock clock;
            KpLineConfig c = PuConfig({device(1, 1,
                                              {CmdTag(501, 45, 10), CmdTag(502, 46, 11),
                                               CmdTag(503, 45, 0, R"(, "addrOn": 12, "valOn": 129, "addrOff": 12, "valOff": 0)")})},
                                      k.props);
            c.t1 = 100000;
            c.pty = pty;
            KpLine line(c);
            kvohost::Host& h = line.host();
            ASSERT_TRUE(line.start());
            ASSERT_EQ(BringUp(line), p7);
            const uint64_t s = h.seq();
            ASSERT_EQ(h.routeCommand(k.tag, k.command), 1);
            ASSERT_TRUE(h.waitLog(
                [](const kvohost::LogEntry& e) { return e.text.find("Принята команда ТУ(KVO_CMD_PASS). Тег:") == 0; }, 5000,
                nullptr, s));
            size_t i = 0;
            for (const Step& st : k.steps) {
                SCOPED_TRACE(i++);
                if (st.advance)
                    clock.advance(st.advance);
                EXPECT_EQ(st.reply.empty() ? line.nextFrame() : line.ask(st.reply), st.want);
            }
            // every frame handled: exactly one answer
            line.settle();
            const std::vector<Value> a = Answers(h, k.tag, s);
            ASSERT_EQ(a.size(), 1u);
            EXPECT_EQ(a[0].cot, k.cot);
            EXPECT_EQ(a[0].b, k.answer);
            if (k.text) {
                EXPECT_TRUE(line.traced(k.text, s));
            }
            EXPECT_EQ(line.tshark(), "");
        }
    }
}

namespace {

// Own data of the control station: output tags with values.
std::string OwnTags()
{
    return R"({ "id": 601, "kind": "pass", "properties": { "no": 20, "function": 1 }, "value": 1 },
              { "id": 602, "kind": "pass", "properties": { "no": 21, "function": 1 }, "value": 0 })";
}

}  // namespace

// A station interrogates the control station: the confirmation goes out at
// once (cause 7, our common address), the objects with cause 20 at the next
// idle turn, a class poll, then the termination (cause 10).  A qualifier other
// than 20-22 is refused (cause 7 with P/N) and nothing follows.  An
// interrogation arriving while our own interrogation runs (phase 4) is
// answered the same way once the station is idle again: its objects are not
// lost.
TEST(Iec101PuPoll, StationInterrogatesUs)
{
    const Bytes kAck = iec101peer::fixedFrame(0x00, 1, kLen);
    const Bytes kNoData = iec101peer::fixedFrame(0x09, 1, kLen);
    auto D = [](const Bytes& a) { return iec101peer::varFrame(0x08, 1, a, kLen); };
    auto objectsOf = [](const std::string& text, uint8_t cause) {
        const Frame f = Parse(text);
        return f.kind == Frame::Variable && f.asdu.size() > 2 && f.asdu[0] == 1 && f.asdu[2] == cause;
    };
    for (bool during : {false, true}) {
        SCOPED_TRACE(during ? "during our interrogation" : "after link-up");
        DeadlineClock clock;
        KpLineConfig c = PuConfig({R"({ "properties": { "linkAddress": 1, "asduAddressIn": 1, "asduAddressOut": 1 },
                                       "tags": [ )" + OwnTags() + " ] }"},
                                  during ? R"("timeOz": 0, )" : "");
        c.t1 = 100000;
        KpLine line(c);
        ASSERT_TRUE(line.start());
        std::string next = BringUp(line);
        if (during) {
            EXPECT_EQ(next, Var(0x73, Asdu(100, 6, 0, {20})));
            EXPECT_EQ(line.ask(kAck), Req(0x5B, 1));
            // phase 4: the station's own interrogation is confirmed at once
            EXPECT_EQ(line.ask(D(Asdu(100, 6, 0, {20}))), Var(0x73, Asdu(100, 7, 0, {20})));
            EXPECT_EQ(line.ask(kAck), Req(0x5B, 1));
            EXPECT_EQ(line.ask(D(Asdu(100, 7, 0, {20}))), Req(0x7B, 1));
            EXPECT_EQ(line.ask(D(Asdu(100, 10, 0, {20}))), Req(0x5B, 1));
            EXPECT_TRUE(objectsOf(line.ask(kNoData), 20));
        } else {
            EXPECT_EQ(next, Req(0x7B, 1));
            EXPECT_EQ(line.ask(D(Asdu(100, 6, 0, {20}))), Var(0x53, Asdu(100, 7, 0, {20})));
            EXPECT_TRUE(objectsOf(line.ask(kAck), 20));
        }
        // a class poll after own data, then the termination
        EXPECT_EQ(line.ask(kAck), Req(0x5B, 1));
        EXPECT_EQ(line.ask(kNoData), Var(0x73, Asdu(100, 10, 0, {20})));
        EXPECT_EQ(line.ask(kAck), Req(0x5B, 1));
        // qualifier 23: refused, nothing follows but polls
        EXPECT_EQ(line.ask(D(Asdu(100, 6, 0, {23}))), Var(0x73, Asdu(100, 0x47, 0, {23})));
        EXPECT_EQ(line.ask(kAck), Req(0x5B, 1));
        EXPECT_EQ(line.ask(kNoData), Req(0x7B, 1));
        EXPECT_EQ(line.tshark(), "");
    }
}

// The first cyclic set after a connect goes out (cause 1, every own value),
// and own spontaneous data alternates with class polls.
TEST(Iec101PuPoll, OwnDataBetweenPolls)
{
    const Bytes kNoData = iec101peer::fixedFrame(0x09, 1, kLen);
    const Bytes kAck = iec101peer::fixedFrame(0x00, 1, kLen);
    DeadlineClock clock;
    KpLineConfig c = PuConfig({R"({ "properties": { "linkAddress": 1, "asduAddressIn": 1, "asduAddressOut": 1 },
                                   "tags": [ )" + OwnTags() + " ] }"},
                              R"("timeKvCikl": 600, )");
    c.t1 = 100000;
    KpLine line(c);
    kvohost::Host& h = line.host();
    ASSERT_TRUE(line.start());
    EXPECT_EQ(BringUp(line), Req(0x7B, 1));
    const Frame cyclic = Parse(line.ask(kNoData));
    ASSERT_EQ(cyclic.kind, Frame::Variable);
    EXPECT_EQ(cyclic.asdu[0], 1);
    // every own value at once (cause 1, which single points carry as 2)
    EXPECT_EQ(cyclic.asdu[1] & 0x7F, 2) << hex(cyclic.raw);
    EXPECT_TRUE(cyclic.asdu[2] == 1 || cyclic.asdu[2] == 2) << hex(cyclic.raw);
    EXPECT_EQ(line.ask(kAck), Req(0x7B, 1));
    EXPECT_EQ(line.ask(kNoData), Req(0x5B, 1));   // the set is used up
    // a routed value goes out spontaneously, then a poll
    h.routeValue(601, Value::boolean(false));
    line.settle();
    const Frame spont = Parse(line.ask(kNoData));
    ASSERT_EQ(spont.kind, Frame::Variable);
    EXPECT_EQ(spont.asdu[2], 3);
    EXPECT_EQ(Parse(line.ask(kAck)).kind, Frame::Fixed);
}

// Command and system ASDUs one octet short are dropped with the length text
// and record nothing: a short interrogation of ours gets no confirmation, a
// short end of initialisation re-arms nothing, while a whole one re-arms the
// interrogation (timeOz 0) at the next "no data".
TEST(Iec101PuPoll, ShortCommandAsdusAreDropped)
{
    const Bytes kNoData = iec101peer::fixedFrame(0x09, 1, kLen);
    auto D = [](const Bytes& a) { return iec101peer::varFrame(0x08, 1, a, kLen); };
    DeadlineClock clock;
    KpLineConfig c = PuConfig({device(1, 1)}, R"("timeOz": 0, )");
    c.t1 = 100000;
    KpLine line(c);
    iec101peer::Peer& p = line.peer();
    ASSERT_TRUE(line.start());
    EXPECT_EQ(BringUp(line), Var(0x73, Asdu(100, 6, 0, {20})));
    EXPECT_EQ(line.ask(p.ack(1)), Req(0x5B, 1));
    EXPECT_EQ(line.ask(D(Asdu(100, 7, 0, {20}))), Req(0x7B, 1));
    EXPECT_EQ(line.ask(D(Asdu(100, 10, 0, {20}))), Req(0x5B, 1));
    EXPECT_EQ(line.ask(kNoData), Req(0x7B, 1));

    struct Short {
        uint8_t type;
        uint8_t cause;
        Bytes element;   // the whole element; one octet is cut
    };
    const Short shorts[] = {{45, 7, {0x81}}, {46, 7, {0x82}}, {70, 4, {0x00}}, {100, 6, {20}},
                            {101, 6, {0x05}}, {102, 5, {}},   {103, 7, Cp56(26, 1, 1, 0, 0, 0)},
                            {105, 6, {0x01}}};
    uint8_t poll = 0x5B;
    for (const Short& k : shorts) {
        SCOPED_TRACE(int(k.type));
        Bytes a = Asdu(k.type, k.cause, 5, k.element);
        a.pop_back();
        const uint64_t s = line.host().seq();
        EXPECT_EQ(line.ask(D(a)), Req(poll, 1));
        poll ^= 0x20;
        char text[256];
        snprintf(text, sizeof text, "Несоответствие длины кадра и Объектов информации. %u %u. Обрабатывать не буду",
                 unsigned(a.size() + 2), unsigned(a.size() + 3));
        EXPECT_TRUE(line.traced(text, s, 2000)) << text;
        // nothing recorded: "no data" does not start an interrogation
        EXPECT_EQ(line.ask(kNoData), Req(poll, 1));
        poll ^= 0x20;
    }
    // the whole end of initialisation re-arms the interrogation
    EXPECT_EQ(line.ask(D(Asdu(70, 4, 0, {0x00}))), Req(poll, 1));
    const Frame gi = Parse(line.ask(kNoData));
    ASSERT_EQ(gi.kind, Frame::Variable);
    EXPECT_EQ(gi.asdu[0], 100);
}

// Commands that cannot be carried out are each answered once with cot 11: a
// queued one when the connection drops, one for a station that is down, one
// routed to a stopped line.
TEST(Iec101PuPoll, CommandsAroundReconnectAndStop)
{
    DeadlineClock clock;
    KpLineConfig c = PuConfig({device(1, 1, {CmdTag(501, 45, 10)})});
    c.t1 = 100000;
    KpLine line(c);
    kvohost::Host& h = line.host();
    ASSERT_TRUE(line.start());
    ASSERT_EQ(BringUp(line), Req(0x7B, 1));
    // queued while the poll is unanswered; the connection drops
    uint64_t s = h.seq();
    ASSERT_EQ(h.routeCommand(501, Value::integer(1)), 1);
    ASSERT_TRUE(h.waitLog("Принята команда ТУ(KVO_CMD_PASS). Тег:501", 5000, nullptr, s));
    ASSERT_TRUE(line.reconnect());
    Value v;
    ASSERT_TRUE(h.waitTagWrite(1, 501, 5000, &v, s));
    EXPECT_EQ(v.cot, COT_CMD_NACK);
    // the station is down until its link is reset: refused at once
    const uint64_t s2 = h.seq();
    ASSERT_EQ(h.routeCommand(501, Value::integer(1)), 1);
    ASSERT_TRUE(h.waitTagWrite(1, 501, 5000, &v, s2));
    EXPECT_EQ(v.cot, COT_CMD_NACK);
    EXPECT_TRUE(line.traced("Принята команда ТУ(KVO_CMD_PASS). Канал отключен. Обрабатывать не буду. Тег:501 Код:1", s2));
    // a stopped line without redundancy answers what it is routed
    const uint64_t s3 = h.seq();
    h.sendMessage(1, MSG_LINE_STOP, "");
    ASSERT_TRUE(line.traced("CMek101::ProcessingMessage. MSG_LINE_STOP", s3, 5000));
    ASSERT_EQ(h.routeCommand(501, Value::integer(0)), 1);
    ASSERT_TRUE(h.waitTagWrite(1, 501, 5000, &v, s3));
    EXPECT_EQ(v.cot, COT_CMD_NACK);
    EXPECT_EQ(v.b, 0);
    EXPECT_TRUE(line.traced("Принята команда ТУ(KVO_CMD_PASS). Линия остановлена. Обрабатывать не буду. Тег:501 Код:0", s3));
    EXPECT_EQ(Answers(h, 501, s).size(), 3u);
}

// A command queued while the line is main whose station's turn comes when
// the channel has become reserve: with several stations it is taken off the
// queue and answered cot 11 at once ("РК ТУ снимаю с очереди на передачу"),
// with one it waits and expires after timeTO_TU; it is never sent.
TEST(Iec101PuPoll, CommandOnAChannelTurnedReserve)
{
    for (bool two : {false, true}) {
        SCOPED_TRACE(two ? "two stations" : "one station");
        DeadlineClock clock;
        std::vector<std::string> devs = {device(1, 1, {CmdTag(501, 45, 10)})};
        if (two)
            devs.push_back(device(2, 2));
        KpLineConfig c = PuConfig(devs, R"("timeTO_TU": 30, )");
        c.t1 = 100000;
        c.redLine = 1;
        c.mainLine = 1;
        c.workOnReserve = true;
        c.otherLines = R"(, { "number": 2 })";
        KpLine line(c);
        kvohost::Host& h = line.host();
        ASSERT_TRUE(line.start());
        Serve(line, two ? 8 : 3);
        // the line's next request stays unanswered; a command comes
        Frame pending;
        ASSERT_TRUE(NextRequest(line, &pending));
        const uint64_t s = h.seq();
        ASSERT_EQ(h.routeCommand(501, Value::integer(1)), 1);
        ASSERT_TRUE(line.traced("Принята команда ТУ(KVO_CMD_PASS). Тег:501 Адр:10 Код:1", s, 5000));
        // the line's last request is unanswered: the command cannot start
        // before the channel has turned reserve
        h.setMainLine(2);
        ASSERT_TRUE(line.traced("Изменение статуса канала на резервный", s, 5000));
        ASSERT_TRUE(line.peer().send(line.peer().noData(pending.link)));
        std::vector<Frame> seen = Serve(line, 6);
        if (two) {
            EXPECT_TRUE(line.traced("РК ТУ снимаю с очереди на передачу", s, 5000));
        } else {
            EXPECT_TRUE(Answers(h, 501, s).empty());
            clock.advance(31000);
            seen = Serve(line, 2);
            EXPECT_TRUE(line.traced("Истек тайм-аут передачи ТУ на КП:1/1. Отрицательная квитанция", s, 5000));
        }
        line.settle();
        for (const Frame& f : seen)
            EXPECT_NE(f.kind, Frame::Variable) << hex(f.raw);
        const std::vector<Value> a = Answers(h, 501, s);
        ASSERT_EQ(a.size(), 1u);
        EXPECT_EQ(a[0].cot, COT_CMD_NACK);
    }
}
