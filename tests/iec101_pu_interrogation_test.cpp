// The station interrogation of the built IEC 101 control station against a
// station whose class 2 always holds cyclic measurands, so that it never
// answers "no data": the interrogation still starts after the link comes up,
// at every period and after the station restarts, at the first class 2 answer
// once it is due (after the class 1 data the station announces), and the
// states it reads reach their tags.  The period passes on the test's
// deadline clock.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "iec101_pu_util.h"

namespace {

using iec101peer::asdu;
using iec101peer::cat;
using iec101peer::le;
using iec101test::DeadlineClock;
using namespace iec101pu;

bool IsAsdu(const Frame& f, uint8_t type, uint8_t cause)
{
    return f.kind == Frame::Variable && f.asdu.size() > 2 && f.asdu[0] == type && f.asdu[2] == cause;
}
bool IsPoll(const Frame& f, uint8_t fc) { return f.kind == Frame::Fixed && (f.c & 0x0F) == fc; }
bool IsGi(const Frame& f) { return IsAsdu(f, 100, 6); }

size_t Count(const Station& st, bool (*is)(const Frame&))
{
    size_t n = 0;
    for (const Frame& f : st.requests)
        n += is(f);
    return n;
}
size_t ClassTwoPolls(const Station& st, size_t from, size_t to)
{
    size_t n = 0;
    for (size_t i = from; i < to; ++i)
        n += IsPoll(st.requests[i], 11);
    return n;
}

// The states an interrogation reads: single points at 100 and 101 (cause 20).
std::vector<Bytes> States(uint8_t sp100, uint8_t sp101)
{
    return {asdu(1, 2, 20, 1, cat({le(100, 2), {sp100}, le(101, 2), {sp101}}), kLen)};
}
// A cyclic measurand at 200: short float, cause 1.
Bytes Measurand(float v)
{
    uint8_t b[4];
    memcpy(b, &v, 4);
    return asdu(13, 1, 1, 1, cat({le(200, 2), Bytes(b, b + 4), {0}}), kLen);
}

struct Case {
    const char* name;
    bool pty;
    bool sync;     // timeSynT 3600: the synchronisation after the link reset
    bool cyclic;   // class 2 always holds measurands; else "no data"
    bool e5;       // "no data" as E5
};

const int kWait = 20000;   // ms for each request or value: a loaded machine

// The initial interrogation, two periods of timeOz (200 s) and a restart of
// the station (end of initialisation), the states of each interrogation
// written; with cyclic measurands, in the second period the station has a
// class 1 event when the period passes.  Every frame decoded by tshark.
void Interrogations(const Case& k)
{
    DeadlineClock clock;
    KpLineConfig c = PuConfig({device(1, 1, {tag(301, 301), tag(10, 0, 100), tag(11, 0, 101), tag(12, 0, 200),
                                              tag(13, 0, 102)})},
                              k.sync ? R"("timeOz": 200, "timeSynT": 3600, )" : R"("timeOz": 200, )");
    c.pty = k.pty;
    // no answer time passes while the period is moved on
    c.t1 = 255000;  // the longest answer time a line takes
    KpLine line(c);
    Station st(line.peer());
    if (k.cyclic)
        st.cyclic = {Measurand(1.5f), Measurand(2.5f)};
    st.emptyE5 = k.e5;
    st.giData = States(1, 0);
    kvohost::Host& h = line.host();
    const uint64_t s0 = h.seq();
    ASSERT_TRUE(line.start());

    // the initial interrogation
    ASSERT_TRUE(st.serveUntil([&] { return Count(st, IsGi) == 1; }, 20, kWait));
    const size_t iGi = st.requests.size() - 1;
    if (k.sync) {
        size_t iSync = 0;
        while (iSync < iGi && !IsAsdu(st.requests[iSync], 103, 6))
            ++iSync;
        ASSERT_LT(iSync, iGi) << "the synchronisation first";
        EXPECT_EQ(ClassTwoPolls(st, iSync + 1, iGi), 1u) << "the first class 2 answer after it";
    } else {
        EXPECT_EQ(iGi, 2u) << "right after the link reset";
    }
    ASSERT_TRUE(st.serveUntil([&] { return st.class1.empty(); }, 20, kWait));
    EXPECT_TRUE(WaitValue(h, 301, 1, s0, kWait));
    EXPECT_TRUE(WaitValue(h, 10, 1, s0, kWait));
    EXPECT_TRUE(WaitValue(h, 11, 0, s0, kWait));

    // not before the period
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(st.serveOne(kWait));
    EXPECT_EQ(Count(st, IsGi), 1u);
    if (k.cyclic) {
        EXPECT_TRUE(h.waitTagWrite(1, 12, kWait, nullptr, s0)) << "the cyclic measurands are read";
    }

    // two periods: the states flip each time; in the second the station
    // has a class 1 event when the period passes
    for (int period = 1; period <= 2; ++period) {
        SCOPED_TRACE("period " + std::to_string(period));
        const bool event = k.cyclic && period == 2;
        st.giData = period == 1 ? States(0, 1) : States(1, 0);
        const uint64_t s = h.seq();
        const size_t from = st.requests.size();
        // the poll waiting for its answer when the period passes
        ASSERT_TRUE(st.serveOne(kWait, [&] {
            clock.advance(200001);
            if (event)
                st.class1.push_back(asdu(1, 1, 3, 1, cat({le(102, 2), {1}}), kLen));
        }));
        EXPECT_TRUE(IsPoll(st.requests[from], 11)) << hex(st.requests[from].raw);
        if (event) {
            ASSERT_TRUE(st.serveOne(kWait));
            EXPECT_TRUE(IsPoll(st.requests.back(), 10)) << "the announced class 1 data first";
            EXPECT_TRUE(WaitValue(h, 13, 1, s, kWait));
        }
        ASSERT_TRUE(st.serveOne(kWait));
        EXPECT_TRUE(IsGi(st.requests.back())) << hex(st.requests.back().raw);
        EXPECT_EQ(Count(st, IsGi), static_cast<size_t>(period + 1));
        ASSERT_TRUE(st.serveUntil([&] { return st.class1.empty(); }, 20, kWait));
        EXPECT_TRUE(WaitValue(h, 10, period == 1 ? 0 : 1, s, kWait));
        EXPECT_TRUE(WaitValue(h, 11, period == 1 ? 1 : 0, s, kWait));
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(st.serveOne(kWait));
        EXPECT_EQ(Count(st, IsGi), static_cast<size_t>(period + 1)) << "one per period";
    }

    // the station restarts: its end of initialisation (class 1) makes the
    // interrogation due again, after the synchronisation
    {
        SCOPED_TRACE("end of initialisation");
        st.giData = States(0, 0);
        const uint64_t s = h.seq();
        const size_t from = st.requests.size();
        ASSERT_TRUE(st.serveOne(kWait, [&] { st.class1.push_back(asdu(70, 1, 4, 1, cat({le(0, 2), {0}}), kLen)); }));
        ASSERT_TRUE(st.serveUntil([&] { return Count(st, IsGi) == 4; }, 20, kWait));
        const size_t iGi2 = st.requests.size() - 1;
        size_t after = from;
        if (k.sync) {
            while (after < iGi2 && !IsAsdu(st.requests[after], 103, 6))
                ++after;
            ASSERT_LT(after, iGi2) << "the synchronisation first";
        } else {
            while (after < iGi2 && !IsPoll(st.requests[after], 10))
                ++after;
            ASSERT_LT(after, iGi2) << "the end of initialisation read";
        }
        EXPECT_LE(ClassTwoPolls(st, after + 1, iGi2), 1u);
        ASSERT_TRUE(st.serveUntil([&] { return st.class1.empty(); }, 20, kWait));
        EXPECT_TRUE(WaitValue(h, 10, 0, s, kWait));
    }

    std::vector<Bytes> frames;
    for (const Frame& f : st.requests)
        frames.push_back(f.raw);
    EXPECT_EQ(iec101peer::tsharkCheck(frames, kLen, line.dir()), "");
}

}  // namespace

// timeOz against a station whose class 2 is never empty: the initial
// interrogation follows the link reset (or, with timeSynT, the first class 2
// answer after the synchronisation), each periodic one the first class 2
// answer after the period has passed, and the one after an end of
// initialisation the first class 2 answer after it; the states of each are
// written.  A class 1 event the station announces when the period passes is
// polled before the interrogation.  Over TCP and a pty pair.
TEST(Iec101PuInterrogation, ClassTwoNeverEmpty)
{
    const Case cases[] = {
        {"tcp", false, false, true, false},
        {"tcp, timeSynT", false, true, true, false},
        {"pty", true, false, true, false},
        {"pty, timeSynT", true, true, true, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Interrogations(k);
    }
}

// A station with nothing in class 2 gets its interrogations at its "no data"
// answers (FC 9 or E5), in the same places.
TEST(Iec101PuInterrogation, AtNoDataAnswers)
{
    const Case cases[] = {
        {"FC 9", false, false, false, false},
        {"E5, timeSynT", false, true, false, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Interrogations(k);
    }
}
