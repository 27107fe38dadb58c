// The controlled station's steps in-process, on a deadline clock of the
// test's own: the write failures of both modes, the link test's times and
// its start from the idle phase only (a host answer set meanwhile goes out
// first), the deadlines unmoved by the wall clock, and an interrogation that
// returns to the phase it interrupted.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "OrvDT.h"
#include "iec101_station_util.h"

using namespace iec101test;
using iec101peer::hex;
using iec101peer::unhex;

namespace {

using Answers = std::vector<std::string>;

const char kDevice[] = R"([ { "properties": { "linkAddress": 1, "asduAddressIn": 1, "asduAddressOut": 1 },
    "tags": [ { "id": 2001, "kind": "cmdSource", "properties": { "no": 5 } },
              { "id": 3001, "kind": "pass", "properties": { "no": 10, "function": 1 }, "value": 1 } ] } ])";

std::atomic<int64_t> g_mono{1000000};
std::atomic<int64_t> g_wall{1710504000000LL};
int64_t Mono() { return g_mono; }
int64_t Wall() { return g_wall; }

// Both clocks of the in-process frame, moved by the test only.
struct Clocks {
    Clocks()
    {
        g_mono = 1000000;
        COrvDT::SetMonotonicClock(Mono);
        COrvDT::SetRealtimeClock(Wall);
    }
    ~Clocks()
    {
        COrvDT::SetMonotonicClock(nullptr);
        COrvDT::SetRealtimeClock(nullptr);
    }
};

// One step, then what it wrote.
Answers Step(Station& st)
{
    st.clearWritten();
    if (st.block()->bBalanced)
        st.kp()->ThreadKpMek101B();
    else
        st.kp()->ThreadKpMek101();
    return st.written();
}

const char kConfirm[] = "10 80 01 81 16";   // the balanced peer's FC 0, DIR 1

// The station's frame of one object with control field c.
std::string Primary(uint8_t c, uint8_t type, uint8_t cause, const char* object)
{
    const iec101peer::Lengths l;
    return hex(iec101peer::varFrame(c, 1, iec101peer::asdu(type, 1, cause, 1, unhex(object), l), l));
}
const char kTest[] = "10 49 01 4A 16";

// A balanced station with its remote link reset and its end of
// initialisation confirmed.
void BalancedUp(Station& st)
{
    EXPECT_EQ(Step(st), Answers{"10 40 01 41 16"});
    st.feed(unhex(kConfirm));
    EXPECT_EQ(Step(st), Answers{});
    EXPECT_EQ(Step(st), Answers{Primary(0x73, 70, 4, "00 00 00")});
    st.feed(unhex(kConfirm));
    EXPECT_EQ(Step(st), Answers{});
    EXPECT_EQ(st.block()->bAlive, 1);
}

}  // namespace

// Unbalanced: a failed write of an own request is kept for the repetition
// (the phase goes on as after a write); a repeated request gets it, a new one
// is answered anew.
TEST(Iec101KpSteps, UnbalancedWriteFailure)
{
    Clocks clocks;
    Station st("Iec101Kp", kDevice, R"("timeOz": 0, )");
    CDevKp* kp = st.kp();
    iec101peer::Peer p;
    Step(st);
    st.feed(p.resetLink(1));
    const iec101peer::Lengths l;
    auto request = [&] { st.feed(iec101peer::fixedFrame(p.primaryC(11, true), 1, l)); };
    request();
    EXPECT_EQ(Step(st), Answers{"10 09 01 0A 16"});
    request();
    EXPECT_EQ(Step(st), Answers{"68 09 09 68 08 01 46 01 04 01 00 00 00 55 16"});
    st.driver().state = KVO_DRV_ACTIVE;   // no longer writable
    const Bytes last = iec101peer::fixedFrame(p.primaryC(11, true), 1, l);
    st.feed(last);
    EXPECT_EQ(Step(st), Answers{});
    EXPECT_EQ(kp->m_KpPhase, KP_IDLE);
    EXPECT_EQ(kp->m_bGiDue, 0);
    st.driver().state = KVO_DRV_ACTIVE | KVO_DRV_WRITE;
    EXPECT_EQ(Step(st), Answers{});
    // the master repeats (same FCB): the interrogation request it never got
    EXPECT_EQ(st.feed(last), Answers{"68 09 09 68 08 01 64 01 06 01 00 00 14 89 16"});
    request();
    EXPECT_EQ(Step(st), Answers{"10 09 01 0A 16"});
}

// Balanced: a link test that could not be written is given up (phase 100,
// the failure forgotten); a frame that awaits its confirmation is repeated.
TEST(Iec101KpSteps, BalancedWriteFailure)
{
    Clocks clocks;
    Station st("Iec101Bal", kDevice, R"("timeTO_0": 1000, )");
    CDevKp* kp = st.kp();
    BalancedUp(st);
    g_mono += 600;
    st.driver().state = KVO_DRV_ACTIVE;
    EXPECT_EQ(Step(st), Answers{});
    EXPECT_EQ(kp->m_lastFrame.bWriteFailed, 1);
    EXPECT_EQ(Step(st), Answers{});
    EXPECT_EQ(kp->m_KpPhase, KP_IDLE);
    EXPECT_EQ(kp->m_lastFrame.bWriteFailed, 0);
    // a data frame that fails: repeated once its time is up, then confirmed
    st.driver().state = KVO_DRV_ACTIVE | KVO_DRV_WRITE;
    st.feed(unhex("10 8B 01 8C 16"));   // the link lives on
    st.host().routeValue(3001, kvohost::Value::boolean(false));
    st.obj()->ProcessingRouter();
    st.driver().state = KVO_DRV_ACTIVE;
    EXPECT_EQ(Step(st), Answers{});
    EXPECT_EQ(kp->m_lastFrame.bWriteFailed, 1);
    st.driver().state = KVO_DRV_ACTIVE | KVO_DRV_WRITE;
    EXPECT_EQ(Step(st), Answers{});
    g_mono += 1001;
    st.feed(unhex("10 8B 01 8C 16"));
    EXPECT_EQ(Step(st), Answers{Primary(0x53, 1, 3, "0A 00 00")});
    EXPECT_EQ(kp->m_lastFrame.bWriteFailed, 0);
    st.feed(unhex(kConfirm));
    EXPECT_EQ(Step(st), Answers{});
}

// The link test falls due halfway to the link deadline and only from the
// idle phase: a host answer set meanwhile goes out first.  The wall clock
// moves no deadline.
TEST(Iec101KpSteps, LinkTestTimesAndPhase)
{
    Clocks clocks;
    Station st("Iec101Bal", kDevice, R"("timeTO_0": 1000, )");
    CDevKp* kp = st.kp();
    BalancedUp(st);
    const int64_t t = g_mono;
    st.feed(unhex("10 8B 01 8C 16"));
    EXPECT_EQ(kp->m_linkTestTime, t + 500);
    EXPECT_EQ(kp->m_linkDeadline, t + 1000);
    // a day on the wall clock: nothing falls due
    g_wall += 86400000;
    EXPECT_EQ(Step(st), Answers{});
    // the host confirms a command just as the test falls due
    g_mono = t + 501;
    kp->m_tuIoa = 5;
    kp->m_tuSco = 0x01;
    kp->m_KpPhase = KP_TU_DONE;
    EXPECT_EQ(Step(st), Answers{Primary(0x53, 45, 10, "05 00 01")});
    // its confirmation moves the test time on
    st.feed(unhex(kConfirm));
    EXPECT_EQ(kp->m_linkTestTime, t + 1001);
    EXPECT_EQ(Step(st), Answers{});
    g_mono = t + 1002;
    EXPECT_EQ(Step(st), Answers{kTest});
    // unanswered: lost at the deadline of the last frame received, and the
    // remote link is reset
    g_mono = t + 1502;
    EXPECT_EQ(Step(st), Answers{"10 40 01 41 16"});
    EXPECT_EQ(st.block()->bAlive, 0);
}

// An interrogation interrupts the cyclic phase and returns to it; a phase
// that interrupted nothing returns to idle.
TEST(Iec101KpSteps, InterrogationReturnsToTheInterruptedPhase)
{
    Clocks clocks;
    Station st("Iec101Kp", kDevice);
    CDevKp* kp = st.kp();
    iec101peer::Peer p;
    const iec101peer::Lengths l;
    Step(st);
    st.feed(p.resetLink(1));
    kp->m_KpPhase = KP_CYCLIC;
    st.feed(p.userData(1, iec101peer::asdu(100, 1, 6, 1, unhex("00 00 14"), l)));
    for (int i = 0; i < 3; ++i) {
        st.feed(iec101peer::fixedFrame(p.primaryC(11, true), 1, l));
        Step(st);
    }
    EXPECT_EQ(st.written(), Answers{"68 09 09 68 08 01 64 01 0A 01 00 00 14 8D 16"});
    EXPECT_EQ(kp->m_KpPhase, KP_CYCLIC);
    st.feed(p.userData(1, iec101peer::asdu(100, 1, 6, 1, unhex("00 00 14"), l)));
    kp->m_KpPhase = KP_IDLE;
    for (int i = 0; i < 3; ++i) {
        st.feed(iec101peer::fixedFrame(p.primaryC(11, true), 1, l));
        Step(st);
    }
    EXPECT_EQ(kp->m_KpPhase, KP_IDLE);
}
