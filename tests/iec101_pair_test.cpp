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

INSTANTIATE_TEST_SUITE_P(Transports, Iec101Pair, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Tcp" : "Pty"; });

}  // namespace
