// The IEC 103 control station of the built plug-in against the test's
// protection device over loopback TCP and a pty pair: start-up with the link
// reset, the general interrogation and the class polls; clock
// synchronisation; generic reads; repetitions and the loss of a station; two
// stations in rotation; a reserve server.  The answer and phase times pass on
// the test's clock only.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "iec103_line_util.h"

using namespace iec103line;
using iec103peer::asdu;
using iec103peer::cp32;
using iec103peer::Device;
using iec101peer::cat;

namespace {

const char kRestored[] = "Восстановление КП:1. Состояние основной";

// The fixed request of the line with control field c to link address 1.
std::string Req(uint8_t c, uint32_t link = 1) { return hex(iec101peer::fixedFrame(c, link, iec101peer::Lengths())); }

std::vector<std::string> StatusTags() { return {tag103(301, 301), tag103(302, 302)}; }

}  // namespace

// Start-up with timeGgi 0: the link reset answered by E5 sets the station and
// channel tags to 1; ASDU 7 (C 0x73) follows, then class 1 polls while the
// device signals ACD, and the values of the interrogation are written; then
// class 2 polls alternate 0x5B/0x7B.  No second interrogation after it.
TEST(Iec103Station, StartUpInterrogationAndClassPolls)
{
    for (bool pty : {false, true}) {
        SCOPED_TRACE(pty ? "pty" : "tcp");
        DeadlineClock clock;
        LineConfig c;
        c.pty = pty;
        c.props = R"("timeGgi": 0, )";
        std::vector<std::string> tags = StatusTags();
        tags.push_back(tag103(10, 1, 160, 16));   // ASDU 1, FUN 160, INF 16
        tags.push_back(tag103(11, 9, 160, 148, 1));   // ASDU 9, element 1
        c.devices = {device103(1, tags)};
        Line103 line(c);
        Device dev(line.peer());
        Device::Station& st = dev.add(1, 1);
        st.ackE5 = true;
        st.giData.push_back(asdu(1, 0x81, 9, 1, 160, 16, cat({{2}, cp32(10, 15, 30250), {0}})));
        st.giData.push_back(asdu(9, 0x02, 9, 1, 160, 148, {0x10, 0x00, 0x20, 0x00}));
        kvohost::Host& h = line.host();
        const uint64_t s0 = h.seq();
        ASSERT_TRUE(line.start());
        ASSERT_TRUE(dev.serveOne());
        EXPECT_EQ(hex(dev.requests.back().raw), "10 40 01 41 16");
        EXPECT_TRUE(line.waitValue(301, 1, s0));
        EXPECT_TRUE(line.waitValue(302, 1, s0));
        EXPECT_TRUE(line.traced(kRestored, s0));
        ASSERT_TRUE(dev.serveOne());
        EXPECT_EQ(hex(dev.requests.back().raw), "68 09 09 68 73 01 07 81 09 01 FF 00 00 05 16");
        // class 1 polls while ACD: the two values, then the end of the interrogation
        ASSERT_TRUE(dev.serveUntil([&] { return st.class1.empty(); }, 10));
        ASSERT_TRUE(dev.serveOne());   // the last class 1 answer read, a class 2 poll follows
        std::vector<std::string> polls;
        for (int i = 0; i < 4; ++i) {
            ASSERT_TRUE(dev.serveOne());
            polls.push_back(hex(dev.requests.back().raw));
        }
        std::vector<std::string> afterGi;
        for (size_t i = 2; i < dev.requests.size(); ++i)
            afterGi.push_back(hex(dev.requests[i].raw));
        // E5 carries no ACD: class 2 first, whose answer signals class 1 data
        ASSERT_GE(afterGi.size(), 3u);
        EXPECT_EQ(afterGi[0], Req(0x5B));
        EXPECT_EQ(afterGi[1], Req(0x7A));
        EXPECT_EQ(afterGi[2], Req(0x5A));
        EXPECT_EQ(polls[0].substr(3, 2) == "5B" ? polls[1] : polls[0], Req(0x7B));
        EXPECT_NE(polls[0], polls[1]);
        for (const std::string& p : polls)
            EXPECT_TRUE(p == Req(0x5B) || p == Req(0x7B)) << p;
        EXPECT_TRUE(line.waitValue(10, 1, s0));
        EXPECT_TRUE(line.waitValue(11, 32, s0));
        EXPECT_EQ(st.asdus.size(), 1u) << "one interrogation after the link reset";
    }
}
