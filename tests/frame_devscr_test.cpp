// Trace console: routing between line log and monitor, hex dump lines.
#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "CommPrg.h"
#include "DevScr.h"
#include "Host.h"

using kvohost::Host;

namespace {

const char kConfig[] = R"({
  "node": { "mainServer": true, "log": "none" },
  "groups": [ { "lines": [ { "number": 3 } ] } ]
})";

class DevScrTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kvohost::Options o;
        o.verbosity = 0;
        host = Host::fromText(kConfig, o);
        line = host->line(3);
        scr.reset(new CDevScr(line, host->services(), nullptr));
    }
    void TearDown() override { EXPECT_EQ(0u, host->counters().live()); }

    std::vector<kvohost::LogEntry> Logs(uint64_t since) const
    {
        std::vector<kvohost::LogEntry> out;
        for (const auto& e : host->logs())
            if (e.seq > since)
                out.push_back(e);
        return out;
    }
    std::vector<kvohost::Message> Msgs(uint64_t since) const
    {
        std::vector<kvohost::Message> out;
        for (const auto& m : host->messages())
            if (m.seq > since)
                out.push_back(m);
        return out;
    }

    std::unique_ptr<Host> host;
    kvoLine* line = nullptr;
    std::unique_ptr<CDevScr> scr;
};

TEST_F(DevScrTest, RoutingBetweenLogAndMonitor)
{
    EXPECT_EQ(nullptr, scr->m_monitor);
    EXPECT_EQ(0, scr->m_bAlsoLog);
    struct Case {
        bool monitor;
        bool alsoLog;
        bool toLog;
        bool toMonitor;
    };
    const Case cases[] = {
        {false, false, true, false},
        {false, true, true, false},
        {true, false, false, true},
        {true, true, true, true},
    };
    const char text[] = "Прм: Тип:1 Adr:5 — трасса";
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.monitor << c.alsoLog);
        scr->SetMonitor(c.monitor ? host->monitor() : nullptr);
        scr->m_bAlsoLog = c.alsoLog;
        for (int level : {KVO_TRACE_ERROR, KVO_TRACE_INFO}) {
            uint64_t since = host->seq();
            scr->AddToScr(text, level);
            std::vector<kvohost::LogEntry> logs = Logs(since);
            ASSERT_EQ(c.toLog ? 1u : 0u, logs.size());
            if (c.toLog) {
                EXPECT_FALSE(logs[0].node);
                EXPECT_EQ(3u, logs[0].line);
                EXPECT_EQ(level, logs[0].level);
                EXPECT_EQ("", logs[0].source);
                EXPECT_EQ(text, logs[0].text);
            }
            std::vector<kvohost::Message> msgs = Msgs(since);
            ASSERT_EQ(c.toMonitor ? 1u : 0u, msgs.size());
            if (c.toMonitor) {
                EXPECT_EQ(kvohost::kMonitor, msgs[0].to);
                EXPECT_EQ(3u, msgs[0].from);
                EXPECT_EQ(MSG_MON_DEBUG, msgs[0].code);
                EXPECT_EQ("", msgs[0].text);
                ASSERT_TRUE(msgs[0].hasValue);
                EXPECT_EQ(text, msgs[0].value.text);
                EXPECT_EQ(0, msgs[0].value.cot);
            }
        }
    }
}

TEST_F(DevScrTest, DebugMaskBit11DrivesTheAlsoLogCopy)
{
    CCommPrg prg(line, host->services(), scr.get(), nullptr);
    scr->SetMonitor(host->monitor());
    for (uint32_t mask : {0x0804u, 0x0004u}) {
        prg.m_debugMask = mask;
        prg.ObrDebugMask();
        uint64_t since = host->seq();
        scr->AddToScr("x", KVO_TRACE_INFO);
        EXPECT_EQ(mask & 0x800 ? 1u : 0u, Logs(since).size());
        EXPECT_EQ(1u, Msgs(since).size());
    }
}

TEST_F(DevScrTest, FormattedAndLongLines)
{
    uint64_t since = host->seq();
    scr->AddToScrF(KVO_TRACE_ERROR, "Ошибка %d/%s", 7, "x");
    std::string longText(3000, 'z');
    scr->AddToScrF(KVO_TRACE_INFO, "%s!", longText.c_str());
    scr->AddToScr(nullptr, KVO_TRACE_INFO);
    std::vector<kvohost::LogEntry> logs = Logs(since);
    ASSERT_EQ(3u, logs.size());
    EXPECT_EQ("Ошибка 7/x", logs[0].text);
    EXPECT_EQ(longText + "!", logs[1].text);
    EXPECT_EQ("", logs[2].text);
}

TEST_F(DevScrTest, MonitorThatIsGoneIsNotWrittenThrough)
{
    // a monitor the host does not know (gone without detaching): the console
    // only hands the address to the host, which drops the message
    kvoLine stale;
    memset(&stale, 0xA5, sizeof stale);
    scr->SetMonitor(&stale);
    uint64_t since = host->seq();
    scr->AddToScr("после ухода монитора", KVO_TRACE_INFO);
    EXPECT_TRUE(Msgs(since).empty());
    // detached again: back to the log
    scr->SetMonitor(nullptr);
    scr->AddToScr("в лог", KVO_TRACE_INFO);
    std::vector<kvohost::LogEntry> logs = Logs(since);
    ASSERT_EQ(1u, logs.size());
    EXPECT_EQ("в лог", logs[0].text);
}

TEST_F(DevScrTest, HexDumpLines)
{
    auto hex = [](int from, int n) {
        std::string s;
        char b[4];
        for (int i = 0; i < n; ++i) {
            snprintf(b, sizeof b, "%02X ", (from + i) & 0xFF);
            s += b;
        }
        return s;
    };
    struct Case {
        int count;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {0, {}},
        {1, {"00 "}},
        {40, {hex(0, 40)}},
        {41, {hex(0, 41)}},
        {42, {hex(0, 41), hex(41, 1)}},
        {82, {hex(0, 41), hex(41, 41)}},
        {83, {hex(0, 41), hex(41, 41), hex(82, 1)}},
    };
    std::vector<unsigned char> data(300);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        uint64_t since = host->seq();
        scr->DataToScr(data.data(), static_cast<unsigned short>(c.count));
        std::vector<std::string> got;
        for (const auto& e : Logs(since)) {
            EXPECT_EQ(KVO_TRACE_INFO, e.level);
            got.push_back(e.text);
        }
        EXPECT_EQ(c.lines, got);
        if (c.count == 41) {
            EXPECT_EQ(123u, got[0].size());
        }
    }
    // upper-case digits
    const unsigned char ab[] = {0xAB, 0x0F};
    uint64_t since = host->seq();
    scr->DataToScr(ab, 2);
    ASSERT_EQ(1u, Logs(since).size());
    EXPECT_EQ("AB 0F ", Logs(since)[0].text);
    // the largest count
    std::vector<unsigned char> big(65535, 0x5A);
    since = host->seq();
    scr->DataToScr(big.data(), 65535);
    EXPECT_EQ(65535u / 41 + 1, Logs(since).size());
}

}  // namespace
