// Our control station against our controlled station with a setting that once
// lost or repeated data: a negative command time-out, an answer time-out of
// 0, a negative cyclic period.  Each is refused with its trace, the default
// holds, and the pair moves every value once and answers its command.  A pair
// whose send queue expires values under load tells it with the count, and a
// huge first tag list is left at once when the line is finished.
#include <string.h>

#include <atomic>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "iec101_kp_util.h"
#include "iec101_pair_util.h"

namespace {

using namespace iec101pair;

const int kValues = 300;

// Each of kValues floats routed to `from` reaches `to` of the other line
// exactly once (the last one ends the wait).
void EveryValueOnce(kvohost::Host& h, uint32_t from, uint32_t toLine, uint32_t to)
{
    const uint64_t s = h.seq();
    for (int i = 1; i <= kValues; ++i)
        ASSERT_EQ(h.routeValue(from, kvohost::Value::real(i)), 1);
    ASSERT_TRUE(h.waitTagWrite(toLine, to, [](const kvohost::Value& v) { return v.number() == kValues; }, 60000,
                               nullptr, s));
    std::multiset<double> got;
    for (const kvohost::TagWriteRecord& w : h.tagWrites())
        if (w.seq > s && w.line == toLine && w.tagId == to)
            got.insert(w.value.number());
    EXPECT_EQ(got.size(), static_cast<size_t>(kValues));
    for (int i = 1; i <= kValues; ++i)
        EXPECT_EQ(got.count(i), 1u) << i;
}

// A command through the pair: out of the controlled station, answered there,
// done (cot 10) on the control station's tag, once.
void CommandDone(kvohost::Host& h)
{
    const uint64_t s = h.seq();
    ASSERT_EQ(h.routeCommand(kCmdSingle, kvohost::Value::integer(1)), 1);
    ASSERT_TRUE(h.waitTagWrite(kKp, kOutSingle, 15000, nullptr, s));
    ASSERT_EQ(h.routeAnswer(kOutSingle, kvohost::Value::boolean(true).withCot(COT_CMD_ACK)), 1);
    kvohost::Value answer;
    ASSERT_TRUE(h.waitTagWrite(kPu, kCmdSingle, 15000, &answer, s));
    EXPECT_EQ(answer.cot, COT_CMD_ACK);
}

struct BadSetting {
    const char* name;
    const char* kpProps;
    const char* puProps;
    uint32_t tracedOn;
    const char* trace;
};

void PrintTo(const BadSetting& c, std::ostream* os)
{
    *os << c.name;
}

class Iec101BadSetting : public ::testing::TestWithParam<BadSetting> {};

TEST_P(Iec101BadSetting, PairMovesEveryValue)
{
    const BadSetting& c = GetParam();
    Pair pair(true, c.puProps, c.kpProps);
    kvohost::Host& h = pair.host();
    ASSERT_TRUE(pair.start());
    EXPECT_TRUE(h.waitLog([&](const kvohost::LogEntry& l) {
        return l.line == c.tracedOn && l.level == KVO_TRACE_ERROR && l.text == c.trace;
    }, 0));
    CommandDone(h);
    EveryValueOnce(h, kUpFloat, kPu, kGotFloat);
    EveryValueOnce(h, kDownFloat, kKp, kGotDownFloat);
    CommandDone(h);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, Iec101BadSetting,
    ::testing::Values(
        BadSetting{"KpCommandTimeOutNegative", R"("timeTO_TU": -5, )", "", kKp,
                   "CMek101::Init. Недопустимое значение timeTO_TU=-5. Значение не изменено"},
        BadSetting{"PuCommandTimeOutNegative", "", R"("timeTO_TU": -5, )", kPu,
                   "CMek101::Init. Недопустимое значение timeTO_TU=-5. Значение не изменено"},
        BadSetting{"PuAnswerTimeOutZero", "", R"("t1": 0, )", kPu,
                   "CMek101::Init. Недопустимое значение t1=0. Значение не изменено"},
        BadSetting{"KpCyclicPeriodNegative", R"("timeKvCikl": -5, )", "", kKp,
                   "CMek101::Init. Недопустимое значение timeKvCikl=-5. Значение не изменено"}),
    [](const ::testing::TestParamInfo<BadSetting>& i) { return std::string(i.param.name); });

// More values than the link carries before their life in the queue ends:
// the expiry drops them and the controlled station says how many, at level 3
// and without any trace switch (the test's settings file sets none of the
// queue's); the pair goes on.
TEST(Iec101QueueExpiry, DroppedValuesAreCounted)
{
    iec101test::DeadlineClock clock;
    Pair pair(true, "", R"("timeQueueLive": 10, )");
    kvohost::Host& h = pair.host();
    ASSERT_TRUE(pair.start());
    const uint64_t s = h.seq();
    for (int i = 1; i <= 5000; ++i)
        ASSERT_EQ(h.routeValue(kUpFloat, kvohost::Value::real(i)), 1);
    // the routed values are taken, then their life passes at once
    ASSERT_TRUE(h.waitTagWrite(kPu, kGotFloat, 30000, nullptr, s));
    clock.advance(20000);
    kvohost::LogEntry told;
    ASSERT_TRUE(h.waitLog([](const kvohost::LogEntry& l) {
        return l.line == kKp && l.level == KVO_TRACE_WARNING &&
               l.text.rfind("Истек ТО. Удалено из очереди Ti_F_7 записей:", 0) == 0;
    }, 30000, &told, s));
    EXPECT_GT(std::stoul(told.text.substr(told.text.find(':') + 1)), 0u);
    const uint64_t s2 = h.seq();
    ASSERT_EQ(h.routeValue(kUpFloat, kvohost::Value::real(-1)), 1);
    EXPECT_TRUE(h.waitTagWrite(kPu, kGotFloat, [](const kvohost::Value& v) { return v.number() == -1; }, 30000,
                               nullptr, s2));
}

}  // namespace

namespace {

// Line traces of the host, and the finish flag set on line 1 the moment it
// traces its channel state: the next thing it does is republish its first
// tag list, so the flag is up while the million entries are gone through.
struct FinishAtSubscribe {
    static inline decltype(kvoSrvInterface::LineTrace) orig = nullptr;
    static inline kvoLine* line = nullptr;
    static inline std::atomic<bool> set{false};
    static void trace(kvoLine* l, int level, const char* source, const char* text, int a, int b)
    {
        if (l == line && text && strcmp(text, "Подключение канала. Состояние основной") == 0 && !set.exchange(true))
            kvoLineOrFlags(l, KVO_LINE_FINISH);
        orig(l, level, source, text, a, b);
    }
};

// A first tag list of a million entries (one tag over and over) on the
// example's controlled station, finished while the line goes through it: the
// line leaves the list at once (neither its count nor a value republished)
// and ends; it once went on republishing past the finish flag, and the
// runner gave up on the line (exit 3).
TEST(Iec101HugeList, RunEndsOnTime)
{
    iec101test::TempCwd cwd;
    ASSERT_TRUE(cwd.ok());
    std::string json = iec101test::readFile(std::string(KVO_SOURCE_DIR) + "/examples/default.json");
    const std::string port = std::to_string(iec101test::freePort());
    ASSERT_GE(iec101test::replaceAll(json, "24101", port), 2);
    std::string list = "\"tagList1\": [";
    list.reserve(5 * 1000000 + 32);
    for (int i = 0; i < 1000000; ++i)
        list += i ? ", 201" : "201";
    list += "], ";
    ASSERT_EQ(iec101test::replaceAll(json, "\"number\": 1,", "\"number\": 1, " + list), 1);
    ASSERT_EQ(iec101test::replaceAll(json, "\"log\": \"stderr\"", "\"log\": \"none\""), 1);
    auto host = kvohost::Host::fromText(json, iec101test::hostOptions());
    iec101test::DumpOnFailure dump(*host);
    FinishAtSubscribe::orig = host->services()->LineTrace;
    FinishAtSubscribe::line = host->line(1);
    FinishAtSubscribe::set = false;
    host->services()->LineTrace = &FinishAtSubscribe::trace;
    // the value the list would republish
    ASSERT_TRUE(host->setTagValue(1, 201, kvohost::Value::boolean(true)));
    const uint64_t s = host->seq();
    ASSERT_EQ(host->start(), 2);
    ASSERT_TRUE(host->waitLineEnded(1, 60000));
    EXPECT_TRUE(FinishAtSubscribe::set);
    EXPECT_FALSE(host->waitLog("tagList1: записей 1000000", 0, nullptr, s));
    for (const kvohost::TagWriteRecord& w : host->tagWrites())
        EXPECT_FALSE(w.seq > s && w.line == 1 && w.tagId == 201) << "republished after the finish";
    EXPECT_TRUE(host->stop(10000));
}

}  // namespace
