// End to end: the built IEC 101 plug-in as balanced controlled station under
// the host stand-in, against a balanced master that checks the FCB as a
// standard secondary does (tests/iec101_master.h), over loopback TCP and a
// socat pty pair: values survive a frame that goes unconfirmed (repeated with
// the same FCB, then the link reset and the frame sent again) and a cut of
// the connection while one is unconfirmed (the new link reset before user
// data); a link is established once against a peer that confirms with E5, and
// retried at the pace of the time-outs against one that does not answer.
#include <string.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "iec101_kp_util.h"
#include "iec101_master.h"

using namespace iec101test;
using iec101peer::BalancedMaster;

namespace {

const uint32_t kFloat = 3002;   // pass: float with CP56Time2a (type 36), address 2
const uint32_t kStatus = 101;   // the station's status
const char kRestored[] = "Восстановление КП:1. Состояние основной";
const char kLost[] = "Пропадание КП:1";
const char kExpired[] = "Истек ТО. Удалено из очереди";

KpLineConfig Config(bool socat, const std::string& props)
{
    KpLineConfig c;
    c.module = "Iec101Bal";
    c.socat = socat;
    c.lineProps = props;
    c.deviceProps = R"("linkAddress": 1, "asduAddressIn": 1, "asduAddressOut": 1)";
    c.tags = R"([ { "id": 101, "kind": "value", "properties": { "function": 301, "no": 0 } },
                  { "id": 3002, "kind": "pass", "properties": { "no": 2, "function": 36 } } ])";
    return c;
}

// The floats of every type 36 ASDU the master took, in order.
std::vector<float> Floats(const BalancedMaster& m)
{
    std::vector<float> out;
    for (const Bytes& a : m.taken) {
        if (a.size() < 4 || a[0] != 36)
            continue;
        const size_t n = a[1] & 0x7F;
        for (size_t i = 0, at = 4; i < n && at + 14 <= a.size(); ++i, at += 14) {
            float v;
            memcpy(&v, &a[at + 2], 4);
            out.push_back(v);
        }
    }
    return out;
}

// How often each value arrived.
std::map<float, int> Counts(const BalancedMaster& m)
{
    std::map<float, int> c;
    for (float v : Floats(m))
        ++c[v];
    return c;
}

// The values from..to routed to the station's float, taken by the line.
void Route(KpLine& line, int from, int to)
{
    for (int v = from; v <= to; ++v)
        ASSERT_EQ(line.host().routeValue(kFloat, kvohost::Value::real(v)), 1);
    ASSERT_TRUE(line.host().waitUntil([&] { return kvoLineValCount(line.host().line(1)) == 0; }, 10000));
}

// The master serves until the line has handled everything the master wrote
// and what its steps sent since has been answered: rounds of a marker byte,
// traced by the line, until two rounds in a row brought no frame.
void Settle(KpLine& line, BalancedMaster& m)
{
    for (int quiet = 0, round = 0; quiet < 2 && round < 50; ++round) {
        const uint64_t s = line.host().seq();
        const size_t before = m.frames.size();
        ASSERT_TRUE(line.peer().send({kMarkerByte}));
        ASSERT_TRUE(m.serveUntil([&] { return line.traced(kMarkerText, s); }, 10000));
        m.serve(0);
        quiet = m.frames.size() == before ? quiet + 1 : 0;
    }
}

// Every frame either side wrote, of every line of a test, decoded in one
// tshark run (tshark takes a second or two to start).
class Wire {
public:
    void add(const BalancedMaster& m)
    {
        for (const Frame& f : m.frames)
            frames_.push_back(f.raw);
        frames_.insert(frames_.end(), m.answers.begin(), m.answers.end());
    }
    // "" when every frame decodes as IEC 101 without a malformed field or
    // an expert note.
    std::string check() const
    {
        TempCwd cwd;
        return iec101peer::tsharkCheck(frames_, iec101peer::Lengths(), ".");
    }

private:
    std::vector<Bytes> frames_;
};

size_t StatusWrites(kvohost::Host& h, double value)
{
    size_t n = 0;
    for (const kvohost::TagWriteRecord& w : h.tagWrites())
        if (w.tagId == kStatus && w.value.number() == value)
            ++n;
    return n;
}

const char* TransportName(bool socat) { return socat ? "socat pty pair" : "tcp"; }

}  // namespace

// A frame of ours that gets no confirmation on a live link is repeated with
// the same bytes (the same FCB): lost on the way, the master takes the
// repetition; its confirmation lost, the master discards the repetition as
// one.  Lost `repeat` + 1 times, the link is lost and reset and the frame goes
// again after the end of initialisation, with the FCB of its turn.  The
// master's reset of its own link meanwhile confirms nothing of ours.  Each
// value reaches the master once.
TEST(Iec101KpRecovery, UnconfirmedFrameOnALiveLink)
{
    Wire wire;
    struct Row {
        const char* name;
        int loseFrames;
        int loseConfirms;
        bool masterResets;   // the master resets its own link once the frame is lost
        const char* log;     // what the master saw of the value's frame on
        size_t same;         // frames of the value, the first ones, with the bytes of the first
    };
    const Row rows[] = {
        {"frame lost once", 1, 0, false, "lost, data FCB0", 2},
        {"confirmation lost once", 0, 1, false, "data FCB0, repeat", 2},
        {"frame lost repeat + 1 times", 3, 0, false, "lost, lost, lost, reset, data FCB1, data FCB0", 3},
        // the end of initialisation follows the master's reset
        {"frame lost, the master resets its link", 1, 0, true, "lost, ack, data FCB0, data FCB1", 2},
    };
    for (bool socat : {false, true}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.name) + ", " + TransportName(socat));
            DeadlineClock clock;
            KpLine line(Config(socat, R"("repeat": 2, )"));
            ASSERT_TRUE(line.start());
            BalancedMaster m(line.peer(), 1);
            ASSERT_TRUE(m.serveUntil([&] { return m.takenOf(70) == 1; }, 20000)) << m.logFrom(0);
            const uint64_t s = line.host().seq();
            Settle(line, m);
            const size_t mark = m.log.size();
            m.loseFrames = row.loseFrames;
            m.loseConfirms = row.loseConfirms;
            Route(line, 1, 1);
            ASSERT_TRUE(m.serveUntil([&] { return m.log.size() > mark; }, 10000));
            if (row.masterResets) {
                m.resetStationLink();
                Settle(line, m);
            }
            // the station repeats once its confirmation time (t1) is up: the
            // clock moves on only when its last frame went unanswered
            const size_t want = std::count(row.log, row.log + strlen(row.log), ',') + 1;
            for (int i = 0; i < 10 && m.log.size() - mark < want; ++i) {
                if (m.lastAnswered) {
                    Settle(line, m);
                    continue;
                }
                clock.advance(1100);
                Settle(line, m);
            }
            EXPECT_EQ(m.logFrom(mark), row.log);
            // the repetitions carry the bytes of the first
            size_t same = 0;
            for (size_t i = mark; i < m.frames.size() && same < row.same; ++i) {
                if (m.log[i] == "ack")
                    continue;
                EXPECT_EQ(iec101peer::hex(m.frames[i].raw), iec101peer::hex(m.frames[mark].raw)) << i;
                ++same;
            }
            // what the master took is the value's first ASDU, sent again
            // after a reset with another control field only
            for (size_t i = mark; i < m.log.size(); ++i)
                if (m.log[i].compare(0, 4, "data") == 0 && m.frames[i].asdu[0] == 36) {
                    EXPECT_EQ(iec101peer::hex(m.frames[i].asdu), iec101peer::hex(m.frames[mark].asdu));
                    break;
                }
            // the link goes on
            Route(line, 2, 2);
            ASSERT_TRUE(m.serveUntil([&] { return Floats(m).size() >= 2; }, 10000)) << m.logFrom(mark);
            Settle(line, m);
            EXPECT_EQ(Floats(m), (std::vector<float>{1, 2})) << m.logFrom(mark);
            EXPECT_EQ(line.tracedCount(kRestored, s), row.loseFrames > 2 ? 1u : 0u);
            EXPECT_EQ(line.tracedCount(kLost, s), row.loseFrames > 2 ? 1u : 0u);
            wire.add(m);
        }
    }
    EXPECT_EQ(wire.check(), "");
}

// The connection is cut while a frame of values is unconfirmed, values are
// routed meanwhile, and the connection comes back.  The station tests the new
// link, resets it once the master answers, sends its end of initialisation
// and then the unconfirmed frame again, before any newer value.  Lost on the
// way, every value reaches the master once and in order; with only its
// confirmation lost, the master that took it takes it once more after the
// reset (a reset clears what lets a secondary know a repetition): no value is
// lost.  Nothing expires.  Without link supervision (timeTO_0 0) the new
// link is reset at once.
TEST(Iec101KpRecovery, CutWhileAFrameIsUnconfirmed)
{
    Wire wire;
    struct Row {
        bool socat;
        bool confirmLost;
        bool supervised;
    };
    const Row rows[] = {{false, false, true}, {true, false, true}, {false, true, true},
                        {true, true, true},   {false, false, false}};
    for (const Row& row : rows) {
        const bool socat = row.socat, confirmLost = row.confirmLost;
        SCOPED_TRACE(std::string(confirmLost ? "confirmation lost, " : "frame lost, ") + TransportName(socat) +
                     (row.supervised ? "" : ", timeTO_0 0"));
        KpLineConfig c = Config(socat, R"("repeat": 2, )");
        if (!row.supervised)
            c.timeTO_0 = 0;
        KpLine line(c);
        kvohost::Host& h = line.host();
        ASSERT_TRUE(line.start());
        BalancedMaster m(line.peer(), 1);
        ASSERT_TRUE(m.serveUntil([&] { return m.takenOf(70) == 1; }, 20000)) << m.logFrom(0);
        const uint64_t s = h.seq();
        Route(line, 1, 5);
        ASSERT_TRUE(m.serveUntil([&] { return Floats(m).size() >= 5; }, 10000)) << m.logFrom(0);
        Settle(line, m);

        // the frame of value 6 is unconfirmed when the connection goes
        (confirmLost ? m.loseConfirms : m.loseFrames) = 1;
        Route(line, 6, 6);
        ASSERT_TRUE(m.serveUntil([&] { return m.loseFrames == 0 && m.loseConfirms == 0; }, 10000));
        ASSERT_TRUE(line.cut());
        Route(line, 7, 10);
        const size_t mark = m.log.size();
        ASSERT_TRUE(line.restore());
        ASSERT_TRUE(m.serveUntil([&] { return Counts(m).size() >= 10; }, 30000)) << m.logFrom(mark);
        Route(line, 11, 15);
        ASSERT_TRUE(m.serveUntil([&] { return Counts(m).size() >= 15; }, 30000)) << m.logFrom(mark);
        Settle(line, m);

        // the new link: tested, reset, then data from FCB 1
        const std::string after = m.logFrom(mark);
        const std::string begin =
            std::string(row.supervised ? "status, " : "") + "reset, data FCB1, data FCB0, data F";
        EXPECT_EQ(after.compare(0, begin.size(), begin), 0) << after;
        EXPECT_EQ(m.resets, 2) << "the first link and the new one";
        std::vector<float> want;
        for (int v = 1; v <= 15; ++v) {
            want.push_back(static_cast<float>(v));
            if (v == 6 && confirmLost)
                want.push_back(6);
        }
        EXPECT_EQ(Floats(m), want) << after;
        EXPECT_EQ(line.tracedCount(kLost, s), 1u) << "the disconnection, once";
        EXPECT_EQ(line.tracedCount(kRestored, s), 1u);
        for (const kvohost::LogEntry& e : h.logs())
            EXPECT_EQ(e.text.find(kExpired), std::string::npos) << e.text;
        wire.add(m);
    }
    EXPECT_EQ(wire.check(), "");
}

// A frame kept for the next link is dropped when its values expire: counted
// in the expiry trace of the queue they left, never sent.
TEST(Iec101KpRecovery, KeptFrameExpires)
{
    Wire wire;
    DeadlineClock clock;
    KpLine line(Config(false, R"("repeat": 2, "timeQueueLive": 5, )"));
    ASSERT_TRUE(line.start());
    BalancedMaster m(line.peer(), 1);
    ASSERT_TRUE(m.serveUntil([&] { return m.takenOf(70) == 1; }, 20000)) << m.logFrom(0);
    Settle(line, m);
    // a value's frame lost on the way; the master is gone
    m.loseFrames = 1;
    Route(line, 1, 1);
    ASSERT_TRUE(m.serveUntil([&] { return m.loseFrames == 0; }, 10000));
    ASSERT_EQ(m.log.back(), "lost");
    m.silent = true;
    const uint64_t s = line.host().seq();
    // repeated twice, then the link is lost and reset (unanswered) until
    // the values have outlived timeQueueLive
    for (int i = 0; i < 8; ++i) {
        clock.advance(1100);
        Settle(line, m);
    }
    EXPECT_TRUE(line.traced(kLost, s));
    EXPECT_TRUE(line.traced(std::string(kExpired) + " Ti_F_7 записей:1", s, 5000)) << [&] {
        std::string t;
        for (const kvohost::LogEntry& e : line.host().logs())
            if (e.seq > s)
                t += e.text + "\n";
        return t;
    }();
    // the master answers again: the link comes up with nothing of the expired frame
    const size_t mark = m.log.size();
    m.silent = false;
    clock.advance(1100);
    ASSERT_TRUE(m.serveUntil([&] { return m.takenOf(70) == 2; }, 10000)) << m.logFrom(mark);
    Settle(line, m);
    EXPECT_EQ(m.logFrom(mark).find("data FCB0"), std::string::npos) << m.logFrom(mark);
    EXPECT_TRUE(Floats(m).empty());
    wire.add(m);
    EXPECT_EQ(wire.check(), "");
}

// How the station establishes its link against peers that answer in their
// own ways, over at least 6 s of its clock (t1 1 s, timeTO_0 3 s): a peer that
// confirms every frame (with E5 or FC 0) gets one reset and one end of
// initialisation, and the station lives on; one that answers nothing gets the
// reset every t1, no faster; one that confirms the reset alone gets it again
// only once the link deadline has passed.  The status tag and the traces
// change only with the state.
TEST(Iec101KpRecovery, LinkEstablishmentPace)
{
    Wire wire;
    struct Row {
        const char* name;
        bool e5;
        bool silent;
        bool resetsOnly;
    };
    const Row rows[] = {
        {"E5 to every frame", true, false, false},
        {"FC 0 to every frame", false, false, false},
        {"no answer", false, true, false},
        {"E5 to the reset only", true, false, true},
    };
    const int64_t t1 = 1000, timeTO_0 = 3000;
    for (bool socat : {false, true}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.name) + ", " + TransportName(socat));
            DeadlineClock clock;
            KpLineConfig c = Config(socat, "");
            c.timeTO_0 = timeTO_0;
            KpLine line(c);
            kvohost::Host& h = line.host();
            BalancedMaster m(line.peer(), 1);
            m.e5 = row.e5;
            m.silent = row.silent;
            m.answersResetsOnly = row.resetsOnly;
            const int64_t begin = DeadlineClock::Now();
            ASSERT_TRUE(line.start());
            Settle(line, m);
            for (int t = 0; t < 6000; t += 200) {
                if (t == 1000)
                    Route(line, 1, 1);
                clock.advance(200);
                Settle(line, m);
            }
            // the station's clock also ran with the real time the test took
            const int64_t elapsed = DeadlineClock::Now() - begin;
            const size_t restored = line.tracedCount(kRestored, 0), lost = line.tracedCount(kLost, 0);
            EXPECT_LE(m.resets, elapsed / t1 + 1) << m.logFrom(0);
            if (!row.silent && !row.resetsOnly) {
                EXPECT_EQ(m.resets, 1) << m.logFrom(0);
                EXPECT_EQ(m.takenOf(70), 1u) << m.logFrom(0);
                EXPECT_EQ(Floats(m), std::vector<float>{1}) << m.logFrom(0);
                EXPECT_EQ(restored, 1u);
                EXPECT_EQ(lost, 0u);
            } else if (row.silent) {
                EXPECT_GE(m.resets, 3) << "it keeps trying: " << m.logFrom(0);
                EXPECT_EQ(restored, 0u);
            } else {
                // up on each confirmed reset, lost at the link deadline
                EXPECT_GE(m.resets, 2) << m.logFrom(0);
                EXPECT_LE(m.resets, elapsed / timeTO_0 + 1) << m.logFrom(0);
                EXPECT_EQ(restored, static_cast<size_t>(m.resets));
                EXPECT_GE(lost + 1, restored);
                EXPECT_LE(lost, restored);
            }
            EXPECT_EQ(StatusWrites(h, 1), restored);
            wire.add(m);
        }
    }
    EXPECT_EQ(wire.check(), "");
}
