// The waits of the IEC 103 polling phases (end of a general interrogation
// 120 s, of a generic read 30 s, of a clock synchronisation 60 s) run
// in-process from the plug-in's object library on the frame's monotonic-clock
// seam, moved on by the test: no test waits for them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "OrvDT.h"
#include "iec103_line_util.h"
#include "iec103_test_util.h"

using iec103peer::Device;
using iec103line::device103;
using iec103line::tag103;

namespace {

// Added to the steady clock by TestMonotonic, so a test's advance() makes that many milliseconds
// pass at once for the line.
std::atomic<int64_t> g_offset{0};
int64_t TestMonotonic()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
               .count() +
           g_offset.load();
}

// The frame's monotonic clock of this binary, for the test's life only.
struct MovedClock {
    MovedClock()
    {
        // Zeroed for each case, so one case's advances do not shift the next case's clock.
        g_offset = 0;
        // Set before the line is built, so every deadline the line takes is read on this moved
        // clock.
        COrvDT::SetMonotonicClock(TestMonotonic);
    }
    ~MovedClock() { COrvDT::SetMonotonicClock(nullptr); }
    void advance(int64_t ms) { g_offset += ms; }
};

// Counts only log entries whose text equals the given text exactly, not ones that merely contain
// it.
size_t Count(kvohost::Host& h, const std::string& text)
{
    size_t n = 0;
    for (const kvohost::LogEntry& e : h.logs())
        if (e.text == text)
            ++n;
    return n;
}

}  // namespace

TEST(Iec103Deadlines, InProcessOnTheMonotonicClock)
{
    struct Case {
        const char* name;
        const char* props;
        int64_t ms;
        const char* waitText;
        const char* expired;
    };
    const Case cases[] = {
        {"interrogation", R"("timeGgi": 0, )", 120000, "Ф. Ожидание завершения общего опроса КП:1",
         "Ф. Запрос общий опрос КП:1. Сняли с обработки по ожиданию завершения"},
        {"generic read", R"("timeGin": 0, )", 30000, "Ф. Ожидание завершения групповой команды КП:1",
         "Ф. Запрос групповой команды КП:1. Сняли с обработки по ожиданию завершения"},
        {"synchronisation", R"("timeSynT": 3600, )", 60000, "Ф. Ожидание завершения синхронизации времени КП:1",
         "Ф. Запрос синхронизации времени КП:1. Сняли с обработки по ожиданию подтверждения"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Constructed inside the loop, so each case gets a fresh clock at offset zero.
        MovedClock clock;
        iec101test::TempCwd cwd;
        ASSERT_TRUE(cwd.ok());
        // The debug mask turns on the traces whose texts Count looks for.
        cwd.writeIni("DEBUG_MASK=C03F\n", "KvoOrv103.ini");
        const uint16_t port = iec101test::freePort();
        const int lfd = iec101test::listenOn(port);
        ASSERT_GE(lfd, 0);
        iec103test::InProcLine l(std::string(k.props) + R"("t1": 10000, )" + iec103test::tcpClientProps(port, 300),
                                 "[ " + device103(1, {tag103(40, 10, 160, 7, 0, 0x0102, true)}) + " ]");
        ASSERT_TRUE(l.inited);
        l.start();
        const int fd = iec101test::acceptWithin(lfd, 5000);
        ASSERT_GE(fd, 0);
        iec101peer::Peer peer;
        peer.attach(fd);
        Device dev(peer);
        // withholdEnd is set on station 1, so the phase under test is left waiting for its end.
        dev.add(1, 1).withholdEnd = true;
        kvohost::Host& h = *l.host;
        ASSERT_TRUE(dev.serveUntil([&] { return Count(h, k.waitText) > 0; }, 10));
        // Moves the clock to 1 s before the deadline, e.g. 120000 - 1000 = 119000 ms for the
        // interrogation.
        clock.advance(k.ms - 1000);
        ASSERT_TRUE(dev.serveOne());
        ASSERT_TRUE(dev.serveOne());
        // Two more exchanges served at that time, and still no expiry trace.
        EXPECT_EQ(Count(h, k.expired), 0u);
        // Another 1001 ms puts the clock 1 ms past the deadline (120001 ms), so the expiry trace
        // must appear within five served frames.
        clock.advance(1001);
        EXPECT_TRUE(dev.serveUntil([&] { return Count(h, k.expired) > 0; }, 5));
        l.finish();
        ::close(lfd);
    }
}
