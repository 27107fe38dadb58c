// The general interrogation and the generic reads of the built IEC 103
// plug-in against a device whose class 2 always holds cyclic measurands, so
// that it never answers "no data": each still starts after the link comes up
// and at every period, at the first class 2 answer once it is due (after the
// class 1 data the device announces), and the values it reads reach their
// tags.  The period passes on the test's deadline clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "iec103_line_util.h"

using namespace iec103line;
using iec101peer::cat;
using iec103peer::asdu;
using iec103peer::cp32;
using iec103peer::Device;

namespace {

bool IsAsdu(const Frame& f, uint8_t type) { return f.kind == Frame::Variable && !f.asdu.empty() && f.asdu[0] == type; }
bool IsPoll(const Frame& f, uint8_t fc) { return f.kind == Frame::Fixed && (f.c & 0x0F) == fc; }

std::string Hex(const Frame& f) { return hex(f.raw); }

size_t CountAsdu(const Device& d, uint8_t type)
{
    size_t n = 0;
    for (const Frame& f : d.requests)
        n += IsAsdu(f, type);
    return n;
}

// The states the device reports in an interrogation: ASDU 1 (FUN 160, INF 16)
// and ASDU 2 (INF 17) with double points dpi1 and dpi2.
std::vector<Bytes> States(uint8_t dpi1, uint8_t dpi2)
{
    return {asdu(1, 0x81, 9, 1, 160, 16, cat({{dpi1}, cp32(10, 15, 30250), {0}})),
            asdu(2, 0x81, 9, 1, 160, 17, cat({{dpi2, 0x00, 0x05, 0x00, 0x07}, cp32(10, 15, 30500), {0}}))};
}

struct Case {
    const char* name;
    bool pty;
    bool sync;     // timeSynT 3600: the synchronisation after the link reset
    bool cyclic;   // class 2 always holds measurands; else "no data"
    bool e5;       // "no data" as E5
};

const int kWait = 20000;   // ms for each request or value: a loaded machine

// Station 1 of the device: with cyclic measurands when the case asks (class 2
// never empty), "no data" as E5 when it asks, and its states for the first
// interrogation.
Device::Station& AddStation(Device& dev, const Case& k)
{
    Device::Station& st = dev.add(1, 1);
    if (k.cyclic)
        st.cyclic = {asdu(9, 0x02, 2, 1, 160, 148, {0x19, 0x00, 0x20, 0x00}),
                     asdu(9, 0x02, 2, 1, 160, 148, {0x1A, 0x00, 0x20, 0x00})};
    st.emptyE5 = k.e5;
    st.giData = States(2, 1);
    return st;
}

// The period passes on the line's clock while a poll waits for its answer;
// with event the device then has a class 1 event, which is polled first and
// written (tag 13) after s.
void PassThePeriod(Device& dev, Device::Station& st, DeadlineClock& clock, Line103& line, bool event, uint64_t s)
{
    ASSERT_TRUE(dev.serveOne(kWait, [&] {
        clock.advance(200001);
        if (event)
            st.class1.push_back(asdu(1, 0x81, 1, 1, 160, 18, cat({{2}, cp32(11, 0, 0), {0}})));
    }));
    if (event) {
        ASSERT_TRUE(dev.serveOne(kWait));
        EXPECT_TRUE(IsPoll(dev.requests.back(), 10)) << "the announced class 1 data first";
        EXPECT_TRUE(line.waitValue(13, 1, s, kWait));
    }
}

// What tshark says of every frame the line sent ("" when it decodes them all).
std::string Decoded(const Device& dev, Line103& line)
{
    std::vector<Bytes> frames;
    for (const Frame& f : dev.requests)
        frames.push_back(f.raw);
    return tshark103(frames, line.dir());
}

// The initial interrogation and two periods of timeGgi (200 s), the states of
// each written; with cyclic measurands, in the second period the device
// has a class 1 event when the period passes.  Every frame decoded by tshark.
void Interrogations(const Case& k)
{
    DeadlineClock clock;
    LineConfig c;
    c.pty = k.pty;
    // a period no loaded machine reaches in real time, and no answer time
    // passes while it is moved on
    c.t1 = 255000;  // the longest answer time a line takes
    c.props = k.sync ? R"("timeGgi": 200, "timeSynT": 3600, )" : R"("timeGgi": 200, )";
    c.devices = {device103(1, {tag103(301, 301), tag103(10, 1, 160, 16), tag103(11, 2, 160, 17),
                               tag103(12, 9, 160, 148), tag103(13, 1, 160, 18)})};
    Line103 line(c);
    Device dev(line.peer());
    Device::Station& st = AddStation(dev, k);
    kvohost::Host& h = line.host();
    const uint64_t s0 = h.seq();
    ASSERT_TRUE(line.start());

    // the initial interrogation
    ASSERT_TRUE(dev.serveUntil([&] { return CountAsdu(dev, 7) == 1; }, 20, kWait));
    size_t i7 = dev.requests.size() - 1;
    if (k.sync) {
        size_t i6 = 0;
        while (i6 < i7 && !IsAsdu(dev.requests[i6], 6))
            ++i6;
        ASSERT_LT(i6, i7) << "the synchronisation first";
        size_t class2 = 0;
        for (size_t i = i6 + 1; i < i7; ++i)
            class2 += IsPoll(dev.requests[i], 11);
        EXPECT_LE(class2, 1u) << "one class 2 answer after the synchronisation at most";
    } else {
        EXPECT_EQ(i7, 1u) << "right after the link reset";
    }
    ASSERT_TRUE(dev.serveUntil([&] { return st.class1.empty(); }, 20, kWait));
    EXPECT_TRUE(line.waitValue(10, 1, s0, kWait));
    EXPECT_TRUE(line.waitValue(11, 0, s0, kWait));

    // not before the period
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(dev.serveOne(kWait));
    EXPECT_EQ(CountAsdu(dev, 7), 1u);
    if (k.cyclic) {
        EXPECT_TRUE(h.waitTagWrite(1, 12, kWait, nullptr, s0)) << "the cyclic measurands are read";
    }

    // two periods: the states flip each time; in the second the
    // device has a class 1 event when the period passes
    for (int period = 1; period <= 2; ++period) {
        SCOPED_TRACE("period " + std::to_string(period));
        const bool event = k.cyclic && period == 2;
        st.giData = period == 1 ? States(1, 2) : States(2, 1);
        const uint64_t s = h.seq();
        const size_t from = dev.requests.size();
        ASSERT_NO_FATAL_FAILURE(PassThePeriod(dev, st, clock, line, event, s));
        EXPECT_TRUE(IsPoll(dev.requests[from], 11)) << Hex(dev.requests[from]);
        ASSERT_TRUE(dev.serveOne(kWait));
        EXPECT_TRUE(IsAsdu(dev.requests.back(), 7)) << Hex(dev.requests.back());
        EXPECT_EQ(CountAsdu(dev, 7), static_cast<size_t>(period + 1));
        ASSERT_TRUE(dev.serveUntil([&] { return st.class1.empty(); }, 20, kWait));
        EXPECT_TRUE(line.waitValue(10, period == 1 ? 0 : 1, s, kWait));
        EXPECT_TRUE(line.waitValue(11, period == 1 ? 1 : 0, s, kWait));
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(dev.serveOne(kWait));
        EXPECT_EQ(CountAsdu(dev, 7), static_cast<size_t>(period + 1)) << "one per period";
    }
    EXPECT_EQ(Decoded(dev, line), "");
}

// The generic data set of GIN 0x0102: UI, 2 octets, one element.
Bytes Ui(uint16_t v) { return {3, 2, 1, static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }

size_t ClassTwoPolls(const Device& d, size_t from, size_t to)
{
    size_t n = 0;
    for (size_t i = from; i < to; ++i)
        n += IsPoll(d.requests[i], 11);
    return n;
}

// A generic-read tag (GIN 0x0102) with timeGin 200 s and the interrogation
// once after the link reset: the read follows the interrogation (and the
// synchronisation), and in two periods goes out one poll after the period
// has passed, its value written each time; with cyclic measurands, in the
// second period the device has a class 1 event when the period passes.
// Every frame decoded by tshark.
void GenericReads(const Case& k)
{
    DeadlineClock clock;
    LineConfig c;
    c.pty = k.pty;
    c.t1 = 255000;  // the longest answer time a line takes
    c.props = k.sync ? R"("timeGgi": 0, "timeGin": 200, "timeSynT": 3600, )" : R"("timeGgi": 0, "timeGin": 200, )";
    c.devices = {device103(1, {tag103(301, 301), tag103(10, 1, 160, 16), tag103(11, 2, 160, 17),
                               tag103(12, 9, 160, 148), tag103(13, 1, 160, 18),
                               tag103(40, 10, 160, 7, 0, 0x0102, true)})};
    Line103 line(c);
    Device dev(line.peer());
    Device::Station& st = AddStation(dev, k);
    st.ginData[0x0102] = Ui(300);
    kvohost::Host& h = line.host();
    const uint64_t s0 = h.seq();
    ASSERT_TRUE(line.start());

    // the interrogation first, then the generic read: one answer queues it,
    // the next takes it
    ASSERT_TRUE(dev.serveUntil([&] { return CountAsdu(dev, 21) == 1; }, 20, kWait));
    const size_t i21 = dev.requests.size() - 1;
    size_t i7 = 0;
    while (i7 < i21 && !IsAsdu(dev.requests[i7], 7))
        ++i7;
    ASSERT_LT(i7, i21) << "the interrogation first";
    EXPECT_EQ(CountAsdu(dev, 6), k.sync ? 1u : 0u);
    EXPECT_LE(ClassTwoPolls(dev, i7 + 1, i21), 2u);
    ASSERT_TRUE(dev.serveUntil([&] { return st.class1.empty(); }, 20, kWait));
    EXPECT_TRUE(line.waitValue(40, 300, s0, kWait));
    EXPECT_TRUE(line.waitValue(10, 1, s0, kWait));

    // not before the period
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(dev.serveOne(kWait));
    EXPECT_EQ(CountAsdu(dev, 21), 1u);
    if (k.cyclic) {
        EXPECT_TRUE(h.waitTagWrite(1, 12, kWait, nullptr, s0)) << "the cyclic measurands are read";
    }

    for (int period = 1; period <= 2; ++period) {
        SCOPED_TRACE("period " + std::to_string(period));
        const bool event = k.cyclic && period == 2;
        const uint16_t value = static_cast<uint16_t>(300 + period);
        st.ginData[0x0102] = Ui(value);
        const uint64_t s = h.seq();
        const size_t from = dev.requests.size();
        ASSERT_NO_FATAL_FAILURE(PassThePeriod(dev, st, clock, line, event, s));
        EXPECT_TRUE(IsPoll(dev.requests[from], 11)) << Hex(dev.requests[from]);
        // one answer queues the read, the next takes it
        ASSERT_TRUE(dev.serveOne(kWait));
        EXPECT_TRUE(IsPoll(dev.requests.back(), 11)) << Hex(dev.requests.back());
        ASSERT_TRUE(dev.serveOne(kWait));
        EXPECT_TRUE(IsAsdu(dev.requests.back(), 21)) << Hex(dev.requests.back());
        EXPECT_EQ(CountAsdu(dev, 21), static_cast<size_t>(period + 1));
        ASSERT_TRUE(dev.serveUntil([&] { return st.class1.empty(); }, 20, kWait));
        EXPECT_TRUE(line.waitValue(40, value, s, kWait));
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(dev.serveOne(kWait));
        EXPECT_EQ(CountAsdu(dev, 21), static_cast<size_t>(period + 1)) << "one per period";
    }
    EXPECT_EQ(CountAsdu(dev, 7), 1u) << "timeGgi 0: once after the link reset";
    EXPECT_EQ(Decoded(dev, line), "");
}

}  // namespace

// timeGgi against a device whose class 2 is never empty: the initial
// interrogation follows the link reset (or, with timeSynT, the first class 2
// answer after the synchronisation), and each later one the first class 2
// answer after the period has passed; the states of each interrogation are
// written.  A class 1 event the device announces when the period passes is
// polled before ASDU 7.  Over TCP and a pty pair.
TEST(Iec103Interrogation, ClassTwoNeverEmpty)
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

// A device with nothing in class 2 gets its interrogations at its "no data"
// answers (FC 9 or E5), in the same places.
TEST(Iec103Interrogation, AtNoDataAnswers)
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

// timeGin against a device whose class 2 is never empty: the reads go out
// after the interrogation that follows the link reset (and the
// synchronisation), then one poll after each period; a class 1 event the
// device announces is polled first.  Their values are written.  Over TCP and
// a pty pair.
TEST(Iec103GenericRead, ClassTwoNeverEmpty)
{
    const Case cases[] = {
        {"tcp", false, false, true, false},
        {"tcp, timeSynT", false, true, true, false},
        {"pty", true, false, true, false},
        {"pty, timeSynT", true, true, true, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        GenericReads(k);
    }
}

// A device with nothing in class 2 gets its reads at its "no data" answers
// (FC 9 or E5), in the same places.
TEST(Iec103GenericRead, AtNoDataAnswers)
{
    const Case cases[] = {
        {"FC 9", false, false, false, false},
        {"E5, timeSynT", false, true, false, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        GenericReads(k);
    }
}
