// IEC 103 control station, the behaviours that differ from a plain reading:
// foreign and echoed frames are dropped without an answer and the pending
// request is repeated as it was; a two-octet cause with an originator is
// accepted; a period of 0 means once after every link reset; the traces of
// sent ASDUs and generic-service texts; the identification text of ASDU 5
// shows only printable octets.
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

Bytes Ans(const Bytes& a, uint8_t c = 0x08, uint32_t link = 1,
          const iec101peer::Lengths& l = iec101peer::Lengths())
{
    return iec101peer::varFrame(c, link, a, l);
}

size_t CountAsdu(const Device::Station& s, uint8_t type)
{
    size_t n = 0;
    for (const Bytes& a : s.asdus)
        if (!a.empty() && a[0] == type)
            ++n;
    return n;
}

}  // namespace

// With two stations, a late answer of station 4 while station 3 is asked,
// and the line's own request echoed back, are traced and dropped: nothing is
// sent, station 3 keeps the line, and its request is repeated byte for byte.
TEST(Iec103Decisions, ForeignAndEchoedFramesAreDroppedSilently)
{
    DeadlineClock clock;
    LineConfig c;
    c.devices = {device103(3, {tag103(10, 9, 160, 148, 0)}), device103(4, {tag103(11, 9, 160, 148, 0)})};
    Line103 line(c);
    Device dev(line.peer());
    dev.add(3, 3);
    dev.add(4, 4);
    kvohost::Host& h = line.host();
    ASSERT_TRUE(line.start());
    ASSERT_TRUE(dev.serveOne());   // reset of 3
    ASSERT_TRUE(dev.serveOne());   // reset of 4
    const std::string pending = line.nextFrame();   // the class poll to 3, left unanswered
    ASSERT_EQ(pending, hex(iec101peer::fixedFrame(0x7B, 3, iec101peer::Lengths())));
    uint64_t s = h.seq();
    // station 4's late answer: traced, nothing sent, nothing written
    EXPECT_TRUE(line.exchange(Ans(asdu(9, 0x01, 2, 4, 160, 148, {0x19, 0x00}), 0x08, 4)).empty());
    EXPECT_TRUE(line.traced("Прм Несоответствие номеров КП в кадре и описателе канала. 4-3. Обрабатывать не буду", s, 0));
    EXPECT_TRUE(line.writes(11, s).empty());
    EXPECT_TRUE(line.writes(10, s).empty());
    // our own request echoed on a two-wire line
    s = h.seq();
    EXPECT_TRUE(line.exchange(iec101peer::unhex(pending)).empty());
    EXPECT_TRUE(line.traced("Прм PRM != 0 (сообщение от первичной станции). Обрабатывать не буду", s, 0));
    EXPECT_TRUE(line.settle().empty()) << "no loop of answers";
    // the request awaits its answer: its repetition is the same frame
    clock.advance(10001);
    EXPECT_EQ(line.nextFrame(), pending);
    // and station 3's answer to it is taken
    s = h.seq();
    line.exchange(Ans(asdu(9, 0x01, 2, 3, 160, 148, {0x19, 0x00}), 0x08, 3));
    EXPECT_EQ(line.writes(10, s), std::vector<double>{25});
}

// A two-octet cause with an originator: compared without it.
TEST(Iec103Decisions, CauseWithOriginatorIsAccepted)
{
    DeadlineClock clock;
    LineConfig c;
    c.props = R"("cotLength": 2, )";
    c.devices = {device103(1, {tag103(10, 9, 160, 148, 0)})};
    Line103 line(c);
    Device dev(line.peer());
    dev.add(1, 1);
    ASSERT_TRUE(line.start());
    ASSERT_TRUE(dev.serveOne());
    line.settle();
    iec101peer::Lengths l;
    l.cot = 2;
    const uint64_t s = line.host().seq();
    line.exchange(Ans(asdu(9, 0x01, 2, 1, 160, 148, {0x19, 0x00}, l, 0x05), 0x08, 1, l));
    EXPECT_EQ(line.writes(10, s), std::vector<double>{25});
    EXPECT_EQ(line.tracedCount("Неизвестная причина передачи:1282", s), 0u);
}

// timeGgi 0 with the clock synchronisation on: the synchronisation first,
// the general interrogation after the next no-data answer, and both again
// after a station restart (loss and link reset), not only after a reconnect.
TEST(Iec103Decisions, PeriodZeroMeansOnceAfterEveryLinkReset)
{
    DeadlineClock clock;
    LineConfig c;
    c.repeat = 0;
    c.props = R"("timeGgi": 0, "timeSynT": 3600, )";
    c.devices = {device103(1, {tag103(301, 301)})};
    Line103 line(c);
    Device dev(line.peer());
    Device::Station& st = dev.add(1, 1);
    const uint64_t s0 = line.host().seq();
    ASSERT_TRUE(line.start());
    ASSERT_TRUE(dev.serveUntil([&] { return CountAsdu(st, 7) == 1; }, 20));
    EXPECT_EQ(st.asdus.front()[0], 6) << "the synchronisation first";
    ASSERT_TRUE(dev.serveUntil([&] { return st.class1.empty(); }, 20));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(dev.serveOne());
    EXPECT_EQ(CountAsdu(st, 7), 1u) << "none without a reset";
    // the relay restarts: a poll goes unanswered, the station is lost
    dev.script.push_back(Bytes());
    ASSERT_TRUE(dev.serveOne());
    clock.advance(10001);
    EXPECT_TRUE(line.traced("Пропадание КП:1", s0));
    ASSERT_TRUE(dev.serveUntil([&] { return CountAsdu(st, 7) == 2; }, 20));
    EXPECT_EQ(CountAsdu(st, 6), 2u);
}

// The sent ASDUs' traces, the generic-service texts of a received data set,
// and the identification text; with the transmit trace bit off, none of the
// sent-frame lines.
TEST(Iec103Decisions, Traces)
{
    for (bool sendBit : {true, false}) {
        SCOPED_TRACE(sendBit ? "bit 1 on" : "bit 1 off");
        DeadlineClock clock;
        LineConfig c;
        c.ini = sendBit ? "DEBUG_MASK=C03F\n" : "DEBUG_MASK=C03D\n";
        c.props = R"("timeGgi": 0, "timeSynT": 3600, "timeGin": 0, "bUTC": true, )";
        c.devices = {device103(1, {tag103(40, 10, 160, 7, 0, 0x0102, true)})};
        Line103 line(c);
        Device dev(line.peer());
        Device::Station& st = dev.add(1, 1);
        st.ginData[0x0102] = {3, 2, 1, 0x01, 0x2C};
        kvohost::Host& h = line.host();
        const uint64_t s0 = h.seq();
        ASSERT_TRUE(line.start());
        ASSERT_TRUE(dev.serveUntil([&] { return CountAsdu(st, 21) == 1 && st.class1.empty(); }, 40));
        ASSERT_TRUE(dev.serveOne());
        const size_t want = sendBit ? 1 : 0;
        EXPECT_EQ(line.tracedCount("Прд <Инициализация общего опроса>. Тип:7/9 КП:1. Адр:255/0. SCN:0", s0), want);
        EXPECT_EQ(line.tracedCount("Прд Причина прд. <Инициализация общего опроса>", s0), want);
        EXPECT_EQ(line.tracedCount("Прд <Групповая команда>. Тип:21/42 КП:1. Адр:160/7. RII:0 NOG:1 GIN:0102 KOD:1", s0),
                  want);
        EXPECT_EQ(line.tracedCount("Прд Причина прд. <Групповая команда считывания>", s0), want);
        EXPECT_EQ(line.tracedCount("Подготовлена посылка с типом 6(Синхронизация времени)", s0), want);
        size_t sync = 0;
        for (const kvohost::LogEntry& e : h.logs())
            if (e.seq > s0 && e.text.rfind("Прд <Синхронизация времени>. Тип:6/8 КП:1. Адр:255/0. ", 0) == 0)
                ++sync;
        EXPECT_EQ(sync, want);
        EXPECT_EQ(line.tracedCount("Прд FC. Сброс удаленного канального уровня", s0), want);
        EXPECT_EQ(line.tracedCount("Прм Вид описания:1 <Текущее значение>", s0), 1u);
        EXPECT_EQ(line.tracedCount("Прм Тип групповых данных:3 <Целое число без знака UI>", s0), 1u);
        if (!sendBit)
            continue;
        // every frame the line sent decodes in tshark
        std::vector<Bytes> frames;
        for (const Frame& f : dev.requests)
            frames.push_back(f.raw);
        EXPECT_EQ(tshark103(frames, line.dir()), "");
        // KOD 11 and GDD type 25 are named unknown; a text with control
        // octets shows them as "."
        uint64_t s = h.seq();
        line.exchange(Ans(asdu(10, 0x81, 42, 1, 160, 7, {0, 1, 1, 2, 11, 25, 1, 0})));
        EXPECT_TRUE(line.traced("Неизвестный Вид описания:11", s, 0));
        EXPECT_TRUE(line.traced("Неизвестный Тип групповых данных:25", s, 0));
        s = h.seq();
        line.exchange(Ans(asdu(5, 0x81, 3, 1, 160, 3, {2, 'R', 'E', 'L', '\n', 0x07, 'B', 0xC3, 0xA9, '1', 0x00, '2', 0x7F})));
        EXPECT_TRUE(line.traced("Прм ТС Тип:5/3/160/3 КП:1 ASC=<REL..B..> dop=<1.2.>", s, 0));
    }
}

// A refused ASDU gets an immediate class poll with the next FCB; an E5 to it
// answers the pending poll, and the next poll toggles the FCB again.
TEST(Iec103Decisions, ImmediateClassPollTogglesTheFcb)
{
    DeadlineClock clock;
    LineConfig c;
    c.devices = {device103(1, {tag103(10, 9, 160, 148, 0)})};
    Line103 line(c);
    Device dev(line.peer());
    dev.add(1, 1);
    ASSERT_TRUE(line.start());
    ASSERT_TRUE(dev.serveOne());   // link reset
    EXPECT_EQ(line.nextFrame(), hex(iec101peer::fixedFrame(0x7B, 1, iec101peer::Lengths())));
    const std::vector<Frame> poll = line.exchange(Ans(asdu(9, 0x01, 22, 1, 160, 148, {0x19, 0x00})));
    ASSERT_EQ(poll.size(), 1u);
    EXPECT_EQ(poll[0].c, 0x5B) << "the immediate poll with the next FCB";
    std::vector<Frame> next = line.exchange({0xE5});
    Frame f;
    if (next.empty() && line.peer().next(&f, 5000))
        next.push_back(f);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].c, 0x7B) << "E5 answered it: a new poll";
}
