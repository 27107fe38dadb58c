// Trace console: routing between line log and monitor, hex dump lines, the
// summary of a trace that floods.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "CommPrg.h"
#include "DevScr.h"
#include "Host.h"
#include "OrvDT.h"

using kvohost::Host;

namespace {

// The deadline clock the console's seconds are counted on, moved by the test.
std::atomic<int64_t> g_scrClock{1000000};
int64_t ScrClock() { return g_scrClock; }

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
        COrvDT::SetMonotonicClock(ScrClock);
        scr.reset(new CDevScr(line, host->services(), nullptr));
    }
    void TearDown() override
    {
        scr.reset();
        COrvDT::SetMonotonicClock(nullptr);
        EXPECT_EQ(0u, host->counters().live());
    }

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
    // the largest count: 1598 full lines, of which the console writes the
    // first kRunFirst and then their count once the dump is over, and the last
    // line
    std::vector<unsigned char> big(65535, 0x5A);
    auto fives = [](int n) {
        std::string t;
        for (int i = 0; i < n; ++i)
            t += "5A ";
        return t;
    };
    g_scrClock += 10 * CDevScr::kRunSecondMs;   // the lines above are long past
    since = host->seq();
    scr->DataToScr(big.data(), 65535);
    g_scrClock += CDevScr::kRunSecondMs;
    scr->WriteQuietCounts();
    const std::vector<kvohost::LogEntry> lines = Logs(since);
    const size_t first = CDevScr::kRunFirst;
    ASSERT_EQ(first + 2, lines.size());
    for (size_t i = 0; i < first; ++i)
        EXPECT_EQ(lines[i].text, fives(41));
    EXPECT_EQ(lines[first].text, fives(17));
    EXPECT_EQ(lines[first + 1].text, fives(41) + " (пропущено таких же записей: " + std::to_string(1598 - first) + ")");
}

// ---- summary of a flood -------------------------------------------------------------

// One trace, its numbers aside, at one level.
TEST_F(DevScrTest, WhatCountsAsOneTrace)
{
    struct Case {
        const char* a;
        const char* b;
        int levelB;
        bool one;
    };
    const Case cases[] = {
        {"Принят неожиданный байт. Обрабатывать не буду. 3A", "Принят неожиданный байт. Обрабатывать не буду. FF",
         KVO_TRACE_INFO, true},
        {"Прм кадр I:12/7", "Прм кадр I:13/8", KVO_TRACE_INFO, true},
        {"Принят неожиданный байт. Обрабатывать не буду. 3A", "Принят неожиданный байт. Обрабатывать не буду. 3A",
         KVO_TRACE_ERROR, false},
        {"Истек ТО. Удалено из очереди Ti_F_7 записей:3", "Истек ТО. Удалено из очереди Ti_F_8 записей:3",
         KVO_TRACE_INFO, false},
        {"Прд STARTDT.ACT", "Прд STARTDT.CON", KVO_TRACE_INFO, false},
        {"Контрольная сумма не совпала. Кадр обрабатывать не буду. 01 02",
         "Принят неожиданный байт. Обрабатывать не буду. 01", KVO_TRACE_INFO, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        g_scrClock += 10 * CDevScr::kRunSecondMs;  // every trace quiet before
        const uint64_t since = host->seq();
        for (unsigned i = 0; i < CDevScr::kRunFirst; ++i)
            scr->AddToScr(c.a, KVO_TRACE_INFO);
        scr->AddToScr(c.b, c.levelB);
        const std::vector<kvohost::LogEntry> logs = Logs(since);
        ASSERT_EQ(logs.size(), c.one ? CDevScr::kRunFirst : CDevScr::kRunFirst + 1);
        g_scrClock += CDevScr::kRunSecondMs;
        scr->WriteQuietCounts();
        if (c.one) {
            ASSERT_EQ(Logs(since).size(), CDevScr::kRunFirst + 1);
            EXPECT_EQ(Logs(since).back().text, std::string(c.b) + " (пропущено таких же записей: 1)");
        }
    }
}

// Thousands of one trace within a second (a noisy line, a byte an entry):
// the first entries as they come, then the latest with the count of those
// left out, once a second; a trace under the rate and the traces between are
// not touched; every entry is written or counted.
TEST_F(DevScrTest, FloodOfOneTraceIsSummarised)
{
    const uint64_t since = host->seq();
    auto junk = [](int i) {
        char t[128];
        snprintf(t, sizeof t, "Принят неожиданный байт. Обрабатывать не буду. %02X", i & 0xFF);
        return std::string(t);
    };
    int sent = 0;
    // five seconds of 2000 junk bytes and 10 frames a second, 100 ms apart
    for (int tenth = 0; tenth < 50; ++tenth) {
        for (int i = 0; i < 200; ++i)
            scr->AddToScr(junk(sent++).c_str(), KVO_TRACE_INFO);
        scr->AddToScrF(KVO_TRACE_INFO, "Прм кадр I:%d/0", tenth);
        g_scrClock += 100;
    }
    // quiet for a second: the count of the last one is written without
    // another trace
    g_scrClock += CDevScr::kRunSecondMs;
    scr->WriteQuietCounts();
    const std::vector<kvohost::LogEntry> logs = Logs(since);
    uint64_t full = 0, counted = 0, told = 0, frames = 0;
    for (const kvohost::LogEntry& e : logs) {
        if (e.text.rfind("Прм кадр I:", 0) == 0) {
            EXPECT_EQ(e.text, "Прм кадр I:" + std::to_string(frames++) + "/0");
            continue;
        }
        ASSERT_EQ(e.text.rfind("Принят неожиданный байт. Обрабатывать не буду. ", 0), 0u) << e.text;
        const size_t open = e.text.find(" (пропущено таких же записей: ");
        if (open == std::string::npos) {
            EXPECT_EQ(e.text, junk(static_cast<int>(full)));   // the first ones, in order
            ++full;
            continue;
        }
        ++told;
        counted += std::stoull(e.text.substr(open + strlen(" (пропущено таких же записей: ")));
    }
    EXPECT_EQ(frames, 50u);
    EXPECT_EQ(full, CDevScr::kRunFirst);
    EXPECT_EQ(full + counted, static_cast<uint64_t>(sent));
    EXPECT_EQ(told, 5u);   // once each second, the last when it went quiet
    // a second later the trace is written in full again
    g_scrClock += CDevScr::kRunSecondMs;
    const uint64_t again = host->seq();
    scr->AddToScr(junk(7).c_str(), KVO_TRACE_INFO);
    ASSERT_EQ(Logs(again).size(), 1u);
    EXPECT_EQ(Logs(again)[0].text, junk(7));
}

// Counts still open when the console goes are written then.
TEST_F(DevScrTest, OpenCountsAreWrittenAtTheEnd)
{
    const uint64_t since = host->seq();
    for (unsigned i = 0; i < CDevScr::kRunFirst + 5; ++i)
        scr->AddToScrF(KVO_TRACE_INFO, "Превышена максимальная длина поля APDU. Обрабатывать не буду. Принята длина:%u",
                       254 + i % 2);
    EXPECT_EQ(Logs(since).size(), CDevScr::kRunFirst);
    scr.reset();
    const std::vector<kvohost::LogEntry> logs = Logs(since);
    ASSERT_EQ(logs.size(), CDevScr::kRunFirst + 1);
    EXPECT_EQ(logs.back().text,
              "Превышена максимальная длина поля APDU. Обрабатывать не буду. Принята длина:254 (пропущено таких же "
              "записей: 5)");
}

}  // namespace
