// End to end: the built IEC 101 plug-in as unbalanced controlled station
// under the host stand-in, polled by the test peer over loopback TCP and a
// pty pair: the answers after a reset of the link, one answer per class
// request and the same bytes for a repetition, spontaneous before background
// data, interrogation (also during the cyclic phase), the station's own
// requests, the command mirrors, clock synchronisation; every frame read by
// tshark.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "iec101_kp_util.h"

using namespace iec101test;
using iec101peer::asdu;
using iec101peer::cat;
using iec101peer::fixedFrame;
using iec101peer::hex;
using iec101peer::le;
using iec101peer::unhex;
using iec101peer::varFrame;

namespace {

const char kAck[] = "10 00 01 01 16";
const char kNoData[] = "10 09 01 0A 16";
const char kEndInit[] = "68 09 09 68 08 01 46 01 04 01 00 00 00 55 16";
const char kGiConfirm[] = "68 09 09 68 08 01 64 01 07 01 00 00 14 8A 16";
const char kGiEnd[] = "68 09 09 68 08 01 64 01 0A 01 00 00 14 8D 16";
const char kDevice[] = R"("linkAddress": 1, "asduAddressIn": 1, "asduAddressOut": 1)";

// A single point (10), a measured value (20) and a command tag (5).
const char kTags[] = R"([
    { "id": 3001, "kind": "pass", "properties": { "no": 10, "function": 1 }, "value": 1 },
    { "id": 3003, "kind": "pass", "properties": { "no": 20, "function": 9 }, "value": 7 },
    { "id": 2001, "kind": "cmdSource", "properties": { "no": 5 } } ])";

const iec101peer::Lengths kLen;

// The station's user data: C = 0x08, link address 1.
std::string Data(uint8_t type, uint8_t cause, const Bytes& objects)
{
    return hex(varFrame(0x08, 1, asdu(type, 1, cause, 1, objects, kLen), kLen));
}

struct Unbalanced {
    KpLine line;
    explicit Unbalanced(const std::string& props = "", bool pty = false) : line(Config(props, pty)) {}
    explicit Unbalanced(const KpLineConfig& c) : line(c) {}
    static KpLineConfig Config(const std::string& props, bool pty)
    {
        KpLineConfig c;
        c.deviceProps = kDevice;
        c.tags = kTags;
        c.lineProps = props;
        c.pty = pty;
        return c;
    }
    iec101peer::Peer& peer() { return line.peer(); }
    kvohost::Host& host() { return line.host(); }
    Bytes cls(int c = 2) { return fixedFrame(peer().primaryC(c == 1 ? 10 : 11, true), 1, kLen); }
    Bytes user(uint8_t type, uint8_t cause, const Bytes& objects)
    {
        return peer().userData(1, asdu(type, 1, cause, 1, objects, kLen));
    }
    // Link reset, then the FC 9 and the end of initialisation that follow it.
    void startLink()
    {
        ASSERT_EQ(line.ask(peer().resetLink(1)), kAck);
        ASSERT_EQ(line.ask(cls()), kNoData);
        ASSERT_EQ(line.ask(cls(1)), kEndInit);
    }
    void routed(uint32_t tag, const kvohost::Value& v)
    {
        ASSERT_EQ(host().routeValue(tag, v), 1);
        ASSERT_TRUE(host().waitUntil([&] { return kvoLineValCount(host().line(1)) == 0; }, 3000));
    }
};

}  // namespace

// After a reset: FC 9 (FC 0 for a request with FC 8), then the end of
// initialisation, then FC 9 while nothing is queued; a repeated request gets
// the same bytes again.  Over TCP and a pty pair.
TEST(Iec101KpUnbalanced, StartSequence)
{
    for (bool pty : {false, true}) {
        SCOPED_TRACE(pty ? "pty" : "tcp");
        Unbalanced u("", pty);
        ASSERT_TRUE(u.line.start());
        EXPECT_EQ(u.line.ask(u.peer().resetLink(1)), kAck);
        EXPECT_EQ(u.line.ask(u.cls()), kNoData);
        const Bytes r = u.cls(1);
        EXPECT_EQ(u.line.ask(r), kEndInit);
        uint64_t s = u.host().seq();
        EXPECT_EQ(u.line.ask(r), kEndInit);
        EXPECT_TRUE(u.line.traced("Неожиданный бит FCB c КР-1. Повторная передача", s, 3000));
        EXPECT_EQ(u.line.ask(u.cls()), kNoData);
        EXPECT_EQ(u.line.ask(u.cls(1)), kNoData);

        EXPECT_EQ(u.line.ask(u.peer().resetLink(1)), kAck);
        EXPECT_EQ(u.line.ask(fixedFrame(u.peer().primaryC(8, false), 1, kLen)), kAck);
        EXPECT_EQ(u.line.ask(u.cls()), kEndInit);
        // a status request or a frame to another station is no class request
        EXPECT_EQ(u.line.ask(u.peer().requestStatus(1)), "10 0B 01 0C 16");
        EXPECT_TRUE(u.line.settle().empty());
        EXPECT_EQ(u.line.tshark(), "");
    }
}

// Spontaneous data (cause 3) before background data (cause 2), one frame a
// request; the quasi-cycle moves a value into the background queue.
TEST(Iec101KpUnbalanced, SpontaneousBeforeBackground)
{
    DeadlineClock clock;
    Unbalanced u(R"("bKvCikl": true, )");
    ASSERT_TRUE(u.line.start());
    u.startLink();
    // the first quasi-cyclic step starts the walk, the next takes a value
    EXPECT_EQ(u.line.ask(u.cls()), kNoData);
    clock.advance(1100);
    EXPECT_EQ(u.line.ask(u.cls()), kNoData);
    u.routed(3003, kvohost::Value::integer(8));
    EXPECT_EQ(u.line.ask(u.cls()), Data(9, 3, unhex("14 00 08 00 00")));
    EXPECT_EQ(u.line.ask(u.cls()), Data(1, 2, unhex("0A 00 01")));
    EXPECT_EQ(u.line.ask(u.cls()), kNoData);
    EXPECT_EQ(u.line.tshark(), "");
}

// A station interrogation: its confirmation, the values with cause 20, the
// termination, each answering one request.
TEST(Iec101KpUnbalanced, Interrogation)
{
    Unbalanced u;
    ASSERT_TRUE(u.line.start());
    u.startLink();
    EXPECT_EQ(u.line.ask(u.user(100, 6, unhex("00 00 14"))), kAck);
    EXPECT_EQ(u.line.ask(u.cls()), kGiConfirm);
    EXPECT_EQ(u.line.ask(u.cls()), Data(1, 20, unhex("0A 00 01")));
    EXPECT_EQ(u.line.ask(u.cls()), Data(9, 20, unhex("14 00 07 00 00")));
    EXPECT_EQ(u.line.ask(u.cls()), kGiEnd);
    EXPECT_EQ(u.line.ask(u.cls()), kNoData);
    EXPECT_EQ(u.line.tshark(), "");
}

// An interrogation during the cyclic transmission (phase 43): its frames,
// then phase 43 resumes.  Group 1 leaves the cyclic set's measured value to
// follow with cause 1; a station interrogation takes the whole set (it
// empties Z0 first), so the resumed phase finds Z0 empty and answers FC 9.
TEST(Iec101KpUnbalanced, InterrogationDuringCyclicResumesIt)
{
    struct Case {
        uint8_t qoi;
        std::vector<std::string> data;   // the interrogation's frames
        std::string resumed;             // the resumed phase 43's answer
    };
    const Case cases[] = {
        {21, {Data(1, 21, unhex("0A 00 01"))}, Data(9, 1, unhex("14 00 07 00 00"))},
        {20, {Data(1, 20, unhex("0A 00 01")), Data(9, 20, unhex("14 00 07 00 00"))}, kNoData},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.qoi));
        Unbalanced u(R"("timeKvCikl": 600, )");
        ASSERT_TRUE(u.line.start());
        u.startLink();
        uint64_t s = u.host().seq();
        // the cyclic set is due at once: FC 9, then its frames with cause 1
        // (2 for single points)
        EXPECT_EQ(u.line.ask(u.cls()), kNoData);
        EXPECT_TRUE(u.line.traced("Подготовлен набор для циклической передачи", s, 3000));
        EXPECT_EQ(u.line.ask(u.cls()), Data(1, 2, unhex("0A 00 01")));
        EXPECT_EQ(u.line.ask(u.user(100, 6, Bytes{0, 0, c.qoi})), kAck);
        EXPECT_EQ(u.line.ask(u.cls()), Data(100, 7, Bytes{0, 0, c.qoi}));
        for (const std::string& f : c.data)
            EXPECT_EQ(u.line.ask(u.cls()), f);
        EXPECT_EQ(u.line.ask(u.cls()), Data(100, 10, Bytes{0, 0, c.qoi}));
        // back in the cyclic phase
        EXPECT_EQ(u.line.ask(u.cls()), c.resumed);
        EXPECT_EQ(u.line.ask(u.cls()), kNoData);
        EXPECT_EQ(u.line.tshark(), "");
    }
}

// Own interrogation requests: none with timeOz -1, one after the link start
// with 0, and every period with a period; own clock-synchronisation requests
// only with bMask0002.
TEST(Iec101KpUnbalanced, OwnRequests)
{
    const std::string giRequest = Data(100, 6, unhex("00 00 14"));
    struct Case {
        const char* props;
        bool giFirst, giAgain, sync;
    };
    const Case cases[] = {
        {"", false, false, false},
        {R"("timeOz": 0, )", true, false, false},
        {R"("timeOz": 5, )", true, true, false},
        {R"("timeSynT": 5, )", false, false, false},
        {R"("timeSynT": 5, "bMask0002": true, )", false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.props);
        DeadlineClock clock;
        Unbalanced u(c.props);
        ASSERT_TRUE(u.line.start());
        u.startLink();
        auto syncRequest = [&](const std::string& f) {
            // type 103, cause 6, common address asduAddressIn, object 0
            return f.compare(0, 36, "68 0F 0F 68 08 01 67 01 06 01 00 00 ") == 0;
        };
        if (c.sync) {
            EXPECT_TRUE(syncRequest(u.line.ask(u.cls())));
        }
        if (c.giFirst) {
            EXPECT_EQ(u.line.ask(u.cls()), giRequest);
        }
        EXPECT_EQ(u.line.ask(u.cls()), kNoData);
        clock.advance(6000);
        if (c.sync) {
            EXPECT_TRUE(syncRequest(u.line.ask(u.cls())));
        }
        if (c.giAgain) {
            EXPECT_EQ(u.line.ask(u.cls()), giRequest);
        }
        EXPECT_EQ(u.line.ask(u.cls()), kNoData);
        EXPECT_EQ(u.line.tshark(), "");
    }
}

// Select, execute and the host's answer: mirrors with cause 7, 7, then 10 (a
// positive answer) or 0x4A (negative, or the command's time-out), also when
// the host answers or the time runs out before the execute's confirmation has
// gone out (the confirmation still goes first); an execute
// without a usable command tag 0x47; a deactivation 9.  Mirrors are traced
// with the transmit switch off.
TEST(Iec101KpUnbalanced, CommandMirrors)
{
    DeadlineClock clock;
    KpLineConfig c = Unbalanced::Config(R"("timeTO_TU": 5, )", false);
    c.ini = "DEBUG_MASK=0034\n";   // errors, parse and diagnostics; no transmit trace
    Unbalanced u(c);
    KpLine& line = u.line;
    ASSERT_TRUE(line.start());
    iec101peer::Peer& p = line.peer();
    auto cmd = [&](uint8_t sco, uint8_t cause = 6) { return p.userData(1, asdu(45, 1, cause, 1, cat({le(5, 2), {sco}}), kLen)); };
    auto mirror = [&](uint8_t cause, uint8_t sco) { return Data(45, cause, cat({le(5, 2), {sco}})); };
    ASSERT_EQ(line.ask(p.resetLink(1)), kAck);
    ASSERT_EQ(line.ask(u.cls()), kNoData);
    ASSERT_EQ(line.ask(u.cls()), kEndInit);

    struct Case {
        const char* name;
        int end;      // 0 positive answer, 1 negative, 2 time-out
        bool early;   // before the class request that fetches the execute's confirmation
        uint8_t cause;
        const char* note;
    };
    const Case cases[] = {
        {"positive", 0, false, 10, "Записано подтверждение команды ТУ. Адр:5"},
        {"negative", 1, false, 0x4A, "Записано отказ выполнения команды ТУ. Адр:5"},
        {"time-out", 2, false, 0x4A, "Записано отказ выполнения команды ТУ. Адр:5"},
        {"positive early", 0, true, 10, "Записано подтверждение команды ТУ. Адр:5"},
        {"negative early", 1, true, 0x4A, "Записано отказ выполнения команды ТУ. Адр:5"},
        {"time-out early", 2, true, 0x4A, "Записано отказ выполнения команды ТУ. Адр:5"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        uint64_t s = line.host().seq();
        EXPECT_EQ(line.ask(cmd(0x81)), kAck);
        EXPECT_EQ(line.ask(u.cls()), mirror(7, 0x81));
        EXPECT_TRUE(line.traced("Записано отражение команды <ТУ выбор>. Адр:5", s, 3000));
        EXPECT_TRUE(line.traced("Прд Команда ТУ. КП:1. Адр:5. Команда выбор. ТУ включить. ", s, 3000));
        EXPECT_EQ(line.ask(cmd(0x01)), kAck);
        ASSERT_TRUE(line.host().waitTagWrite(1, 2001, 3000, nullptr, s));
        auto confirmed = [&] {
            EXPECT_EQ(line.ask(u.cls()), mirror(7, 0x01));
            EXPECT_TRUE(line.traced("Записано отражение команды <ТУ исполнение>. Адр:5", s, 3000));
        };
        if (!k.early)
            confirmed();
        s = line.host().seq();
        if (k.end == 2) {
            clock.advance(6000);
            if (k.early)
                confirmed();
            // The line may still be between the relay write and setting the
            // command's deadline when the clock moves; then the deadline lies
            // past this advance and needs another.
            std::string answer = line.ask(u.cls());
            for (int i = 0; i < 5 && answer == kNoData; ++i) {
                clock.advance(6000);
                answer = line.ask(u.cls());
            }
            EXPECT_EQ(answer, mirror(k.cause, 0x01));
            EXPECT_TRUE(line.traced("ТУ снято с выполнения по тайм-ауту:5000. Фаза:исполнение. Адр:5", s, 3000));
        } else {
            line.host().routeAnswer(2001, kvohost::Value::boolean(true).withCot(k.end == 0 ? COT_CMD_ACK : COT_CMD_NACK));
            ASSERT_TRUE(line.traced(k.end == 0 ? "Положительная квитанция на ТУ. Тег:2001. Вкл"
                                               : "Отрицательная квитанция на ТУ. Тег:2001. Вкл",
                                    s, 3000));
            if (k.early)
                confirmed();
            EXPECT_EQ(line.ask(u.cls()), mirror(k.cause, 0x01));
        }
        EXPECT_TRUE(line.traced(k.note, s, 3000));
        EXPECT_EQ(line.ask(u.cls()), kNoData);
    }

    // deactivation of a selected command
    EXPECT_EQ(line.ask(cmd(0x81)), kAck);
    EXPECT_EQ(line.ask(u.cls()), mirror(7, 0x81));
    EXPECT_EQ(line.ask(cmd(0x81, 8)), kAck);
    EXPECT_EQ(line.ask(u.cls()), mirror(9, 0x81));

    // the command tag is no command source at the execute: refused with 0x47
    EXPECT_EQ(line.ask(cmd(0x81)), kAck);
    EXPECT_EQ(line.ask(u.cls()), mirror(7, 0x81));
    line.host().tag(1, 2001)->kind = KVO_TAG_VALUE;
    uint64_t s = line.host().seq();
    EXPECT_EQ(line.ask(cmd(0x01)), kAck);
    EXPECT_EQ(line.ask(u.cls()), mirror(0x47, 0x01));
    EXPECT_TRUE(line.traced("Записано отказ выполнения команды ТУ. Адр:5", s, 3000));
    EXPECT_FALSE(line.host().waitTagWrite(1, 2001, 0, nullptr, s));
    line.host().tag(1, 2001)->kind = KVO_CMD_SOURCE;
    EXPECT_EQ(line.ask(u.cls()), kNoData);
    EXPECT_EQ(line.tshark(), "");
}

// A repeated command whose FC 0 was lost gets FC 0 again and is not taken
// twice; a repeated class request gets its mirror again.
TEST(Iec101KpUnbalanced, RepetitionsOfCommandAndRequest)
{
    Unbalanced u;
    ASSERT_TRUE(u.line.start());
    u.startLink();
    const Bytes select = u.user(45, 6, cat({le(5, 2), {0x81}}));
    uint64_t s = u.host().seq();
    EXPECT_EQ(u.line.ask(select), kAck);
    EXPECT_EQ(u.line.ask(select), kAck);
    EXPECT_TRUE(u.line.traced("Неожиданный бит FCB c КР-1. Повторная передача", s, 3000));
    const Bytes r = u.cls();
    const std::string mirror = Data(45, 7, cat({le(5, 2), {0x81}}));
    EXPECT_EQ(u.line.ask(r), mirror);
    EXPECT_EQ(u.line.ask(r), mirror);
    EXPECT_EQ(u.line.ask(u.cls()), kNoData);
    EXPECT_TRUE(u.line.settle().empty());
    EXPECT_EQ(u.line.tshark(), "");
}

namespace {

std::mutex g_mu;
bool g_setOk = true;
int g_sets = 0;
bool Setter(const struct timespec*)
{
    std::lock_guard<std::mutex> g(g_mu);
    ++g_sets;
    return g_setOk;
}

}  // namespace

// Clock synchronisation with events queued: the events go out first (cause
// 3), then the confirmation; a clock that cannot be set gives it P/N.
TEST(Iec101KpUnbalanced, ClockSynchronisation)
{
    for (bool setterOk : {true, false}) {
        SCOPED_TRACE(setterOk ? "clock set" : "setter fails");
        g_setOk = setterOk;
        g_sets = 0;
        kvohost::TimeSeams seams;
        seams.setClock = &Setter;
        DeadlineClock clock(seams);
        Unbalanced u(R"("b103": true, )");
        ASSERT_TRUE(u.line.start());
        u.startLink();
        u.routed(3001, kvohost::Value::boolean(false));
        u.routed(3003, kvohost::Value::integer(9));
        const Bytes time = unhex("10 27 1E 0A 0F 03 18");   // 15/03/2024 10:30:10.000
        EXPECT_EQ(u.line.ask(u.user(103, 6, cat({le(0, 2), time}))), kAck);
        EXPECT_EQ(u.line.ask(u.cls()), Data(1, 3, unhex("0A 00 00")));
        EXPECT_EQ(u.line.ask(u.cls()), Data(9, 3, unhex("14 00 09 00 00")));
        const std::string confirm = u.line.ask(u.cls());
        // type 103, cause 7 or 0x47, then the station's current time
        EXPECT_EQ(confirm.compare(0, 36, std::string("68 0F 0F 68 08 01 67 01 ") + (setterOk ? "07" : "47") + " 01 00 00 "), 0)
            << confirm;
        EXPECT_EQ(u.line.ask(u.cls()), kNoData);
        {
            std::lock_guard<std::mutex> g(g_mu);
            EXPECT_EQ(g_sets, 1);
        }
        EXPECT_EQ(u.line.tshark(), "");
    }
}
