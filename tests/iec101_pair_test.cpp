// Our control station against our controlled station, two lines in one host,
// over a loopback TCP relay and over a socat pty pair: values reach the other
// side's tags with quality and source time, and every frame either side wrote
// decodes in tshark with the fields as sent.
#include <math.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "iec101_pair_util.h"

namespace {

using namespace iec101pair;

// A value with its source time (seconds since 1970, whole milliseconds) and flags.
kvohost::Value Timed(kvohost::Value v, double dtcp, uint32_t flag)
{
    v.dtcp = dtcp;
    v.flag = flag;
    return v;
}

// Waits for a write on the tag with that number, returning it in *got.
bool WaitNumber(kvohost::Host& h, uint32_t line, uint32_t tag, double value, uint64_t since, kvohost::Value* got)
{
    return h.waitTagWrite(line, tag, [value](const kvohost::Value& v) { return v.number() == value; }, 15000, got,
                          since);
}

// A source time an hour back, on a whole millisecond.
double SourceTime()
{
    return floor((kvohost::Value::real(0).dt - 3600) * 1000) / 1000 + 0.25;
}

class Iec101Pair : public ::testing::TestWithParam<bool> {};

// Values routed to the controlled station's pass tags reach the control
// station's tags with value, quality and source time; the frames decode in
// tshark with the CP56Time2a as the controlled station sent it.
TEST_P(Iec101Pair, ValuesGoUp)
{
    Pair pair(GetParam());
    kvohost::Host& h = pair.host();
    ASSERT_TRUE(pair.start());
    const double t = SourceTime();
    const uint64_t s = h.seq();
    ASSERT_EQ(h.routeValue(kUpSingle, Timed(kvohost::Value::boolean(true), t, 0x08)), 1);   // BL
    ASSERT_EQ(h.routeValue(kUpFloat, Timed(kvohost::Value::real(12.5), t + 1, 0x44)), 1);  // OV, NT
    kvohost::Value single, real;
    ASSERT_TRUE(WaitNumber(h, kPu, kGotSingle, 1, s, &single));
    ASSERT_TRUE(WaitNumber(h, kPu, kGotFloat, 12.5, s, &real));
    EXPECT_EQ(single.flag, 0x08u);
    EXPECT_EQ(real.flag, 0x44u);
    EXPECT_NEAR(single.dtcp, t, 0.0005);
    EXPECT_NEAR(real.dtcp, t + 1, 0.0005);
    // received now: the time of reception, not the source time
    EXPECT_GT(single.dt, t + 3000);

    std::vector<Frame> kp, pu;
    pair.finish(&kp, &pu);
    std::vector<Asdu> up, down;
    EXPECT_EQ(TsharkFields(kp, &up), "");
    EXPECT_EQ(TsharkFields(pu, &down), "");
    // the controlled station answers, the control station asks
    for (const Frame& f : kp)
        EXPECT_FALSE(f.kind != Frame::Single && (f.c & 0x40)) << iec101peer::hex(f.raw);
    for (const Frame& f : pu)
        EXPECT_TRUE(f.kind == Frame::Bad || (f.c & 0x40)) << iec101peer::hex(f.raw);
    int seen = 0;
    for (const Asdu& a : up) {
        if (a.cause != 3)
            continue;
        for (size_t i = 0; i < a.ioa.size(); ++i) {
            if (a.type == 30 && a.ioa[i] == 1) {
                ++seen;
                EXPECT_EQ(a.octet[i], 0x11);  // on, BL
                EXPECT_EQ(Text(a.time[i]), Text(Cp56OfUtc(t)));
            } else if (a.type == 36 && a.ioa[i] == 2) {
                ++seen;
                EXPECT_EQ(a.value[i], 12.5f);
                EXPECT_EQ(a.octet[i], 0x41);  // NT, OV
                EXPECT_EQ(Text(a.time[i]), Text(Cp56OfUtc(t + 1)));
            }
        }
    }
    EXPECT_EQ(seen, 2);
}

// Seconds since 1970 of a CP56Time2a read as UTC.
double Seconds(const Cp56& t)
{
    struct tm tm = {};
    tm.tm_year = 100 + t.year;
    tm.tm_mon = t.month - 1;
    tm.tm_mday = t.day;
    tm.tm_hour = t.hour;
    tm.tm_min = t.min;
    return static_cast<double>(timegm(&tm)) + t.ms / 1000.0;
}

// The command octets of one type and cause the frames carry at an address.
std::vector<int> Octets(const std::vector<Asdu>& asdus, uint8_t type, uint8_t cause, bool negative, uint32_t ioa)
{
    std::vector<int> v;
    for (const Asdu& a : asdus)
        if (a.type == type && a.cause == cause && a.negative == negative)
            for (size_t i = 0; i < a.ioa.size(); ++i)
                if (a.ioa[i] == ioa)
                    v.push_back(a.octet[i]);
    return v;
}

// The control station interrogates and synchronises the clock after the link
// reset, sends its own values down (cause 3) to the controlled station's tags
// with quality and source time, and carries two commands: a single command
// answered positively and a double command answered negatively by the host
// behind the controlled station, each answered once on its tag with the
// host's code; every frame of both sides decodes in tshark with the SCO, DCO,
// QOI and CP56Time2a fields as sent.
TEST_P(Iec101Pair, ValuesGoDownAndCommandsComeBack)
{
    Pair pair(GetParam(), R"("timeOz": 0, "timeSynT": 10, )");
    kvohost::Host& h = pair.host();
    const double started = kvohost::Value::real(0).dt;
    ASSERT_TRUE(pair.start());
    const double t = SourceTime();
    uint64_t s = h.seq();
    ASSERT_EQ(h.routeValue(kDownSingle, Timed(kvohost::Value::boolean(true), t, 0x04)), 1);  // NT
    ASSERT_EQ(h.routeValue(kDownFloat, Timed(kvohost::Value::real(-7.25), t + 2, 0x02)), 1);  // IV
    kvohost::Value single, real;
    ASSERT_TRUE(WaitNumber(h, kKp, kGotDownSingle, 1, s, &single));
    ASSERT_TRUE(WaitNumber(h, kKp, kGotDownFloat, -7.25, s, &real));
    EXPECT_EQ(single.flag, 0x04u);
    EXPECT_EQ(real.flag, 0x02u);
    EXPECT_NEAR(single.dtcp, t, 0.0005);
    EXPECT_NEAR(real.dtcp, t + 2, 0.0005);

    // single command "on": the host behind the controlled station says done
    s = h.seq();
    ASSERT_EQ(h.routeCommand(kCmdSingle, kvohost::Value::integer(1)), 1);
    kvohost::Value out;
    ASSERT_TRUE(WaitNumber(h, kKp, kOutSingle, 1, s, &out));
    ASSERT_EQ(h.routeAnswer(kOutSingle, kvohost::Value::boolean(true).withCot(COT_CMD_ACK)), 1);
    kvohost::Value answer;
    ASSERT_TRUE(h.waitTagWrite(kPu, kCmdSingle, 15000, &answer, s));
    EXPECT_EQ(answer.cot, COT_CMD_ACK);
    EXPECT_EQ(answer.number(), 1);
    // double command "on": refused by the host behind the controlled station
    const uint64_t s2 = h.seq();
    ASSERT_EQ(h.routeCommand(kCmdDouble, kvohost::Value::integer(1)), 1);
    ASSERT_TRUE(WaitNumber(h, kKp, kOutDouble, 1, s2, &out));
    ASSERT_EQ(h.routeAnswer(kOutDouble, kvohost::Value::boolean(true).withCot(COT_CMD_NACK)), 1);
    ASSERT_TRUE(h.waitTagWrite(kPu, kCmdDouble, 15000, &answer, s2));
    EXPECT_EQ(answer.cot, COT_CMD_NACK);
    EXPECT_EQ(answer.number(), 1);

    std::vector<Frame> kp, pu;
    pair.finish(&kp, &pu);
    // one answer each, nothing more
    size_t answers = 0;
    for (const kvohost::TagWriteRecord& w : h.tagWrites())
        if (w.seq > s && w.line == kPu && (w.tagId == kCmdSingle || w.tagId == kCmdDouble))
            ++answers;
    EXPECT_EQ(answers, 2u);

    std::vector<Asdu> up, down;
    EXPECT_EQ(TsharkFields(kp, &up), "");
    EXPECT_EQ(TsharkFields(pu, &down), "");
    // down: select then execute, interrogation, clock synchronisation of now
    EXPECT_EQ(Octets(down, 45, 6, false, 11), (std::vector<int>{0x81, 0x01}));
    EXPECT_EQ(Octets(down, 46, 6, false, 12), (std::vector<int>{0x82, 0x02}));
    EXPECT_EQ(Octets(down, 100, 6, false, 0), std::vector<int>{20});
    int clocks = 0;
    for (const Asdu& a : down)
        if (a.type == 103 && a.cause == 6) {
            ++clocks;
            ASSERT_EQ(a.time.size(), 1u);
            EXPECT_GE(Seconds(a.time[0]), floor(started) - 1) << Text(a.time[0]);
            EXPECT_LE(Seconds(a.time[0]), kvohost::Value::real(0).dt + 1) << Text(a.time[0]);
        }
    EXPECT_GE(clocks, 1);
    int values = 0;
    for (const Asdu& a : down)
        for (size_t i = 0; a.cause == 3 && i < a.ioa.size(); ++i) {
            if (a.type == 30 && a.ioa[i] == 21) {
                ++values;
                EXPECT_EQ(a.octet[i], 0x41);  // on, NT
                EXPECT_EQ(Text(a.time[i]), Text(Cp56OfUtc(t)));
            } else if (a.type == 36 && a.ioa[i] == 22) {
                ++values;
                EXPECT_EQ(a.value[i], -7.25f);
                EXPECT_EQ(a.octet[i], 0x80);  // IV
                EXPECT_EQ(Text(a.time[i]), Text(Cp56OfUtc(t + 2)));
            }
        }
    EXPECT_EQ(values, 2);
    // up: confirmations (cause 7) and terminations (cause 10, P/N for the refusal)
    EXPECT_EQ(Octets(up, 45, 7, false, 11), (std::vector<int>{0x81, 0x01}));
    EXPECT_EQ(Octets(up, 45, 10, false, 11), std::vector<int>{0x01});
    EXPECT_EQ(Octets(up, 46, 7, false, 12), (std::vector<int>{0x82, 0x02}));
    EXPECT_EQ(Octets(up, 46, 10, true, 12), std::vector<int>{0x02});
    EXPECT_EQ(Octets(up, 100, 7, false, 0), std::vector<int>{20});
    EXPECT_EQ(Octets(up, 100, 10, false, 0), std::vector<int>{20});
}

INSTANTIATE_TEST_SUITE_P(Transports, Iec101Pair, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Tcp" : "Pty"; });

}  // namespace
