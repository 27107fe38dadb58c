// What the IEC 103 control station makes of the ASDUs a protection device
// sends, through the built plug-in: one fixture of tags and a table of ASDUs
// (types 1, 2, 3, 4, 9 and 10 with bit strings, unsigned integers and R32)
// with the value, host flags and time each tag gets; the quality setting,
// bMask0001 and a reserve channel; and a table of refused frames, each with
// its trace, no write and the answer it gets (a class poll, or nothing).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "iec103_line_util.h"

using namespace iec103line;
using iec101peer::cat;
using iec103peer::asdu;
using iec103peer::cp32;
using iec103peer::Device;

namespace {

// A variable frame of the device with control field c.
Bytes Ans(const Bytes& a, uint8_t c = 0x08, uint32_t link = 1)
{
    return iec101peer::varFrame(c, link, a, iec101peer::Lengths());
}

Bytes Float(float f)
{
    uint8_t b[4];
    memcpy(b, &f, 4);   // the test machine is little-endian, as the wire
    return Bytes(b, b + 4);
}

std::vector<std::string> Tags()
{
    return {
        tag103(10, 1, 160, 16),                                           // ASDU 1
        tag103(11, 2, 160, 17),                                           // ASDU 2
        tag103(12, 3, 160, 144, 0), tag103(13, 3, 160, 144, 1),           // ASDU 3
        tag103(14, 4, 160, 50),                                           // ASDU 4
        tag103(15, 9, 160, 148, 0), tag103(16, 9, 160, 148, 4),           // ASDU 9
        tag103(20, 10, 254, 1, 0, 0x0102), tag103(21, 10, 254, 1, 1, 0x0102), tag103(22, 10, 254, 1, 9, 0x0102),
        tag103(23, 10, 254, 1, 15, 0x0102),                               // GDD 2
        tag103(24, 10, 254, 2, 0, 0x0203),                                // GDD 3
        tag103(25, 10, 254, 3, 1, 0x0304),                                // GDD 7
    };
}

struct Write {
    bool found = false;
    kvohost::Value v;
};

Write LastWrite(kvohost::Host& h, uint32_t tagId, uint64_t since)
{
    Write w;
    for (const kvohost::TagWriteRecord& r : h.tagWrites())
        if (r.seq > since && r.tagId == tagId) {
            w.found = true;
            w.v = r.value;
        }
    return w;
}

// A line in class polls with the fixture's tags.
struct DecodeLine {
    DeadlineClock clock;
    Line103 line;
    Device dev;
    explicit DecodeLine(const LineConfig& c) : line(c), dev(line.peer())
    {
        dev.add(1, 1);
        EXPECT_TRUE(line.start());
        EXPECT_TRUE(dev.serveOne());   // link reset
        line.settle();                 // a class poll awaits its answer
    }
};

LineConfig Config(const std::string& props = "")
{
    LineConfig c;
    c.props = props;
    c.devices = {device103(1, Tags())};
    return c;
}

const double kPointInvalid = 0x30000;

}  // namespace

// One fixture, one row per object: value, host flags, and the times.
TEST(Iec103Decode, ValuesFlagsAndTimes)
{
    DecodeLine d(Config());
    kvohost::Host& h = d.line.host();
    struct Case {
        const char* name;
        Bytes asdu;
        uint32_t tag;
        double value;
        uint32_t flag;
        bool timed;   // DTCP carries the object's time 10:15:30.250 local
    };
    const Bytes t = cp32(10, 15, 30250);
    const std::vector<Case> cases = {
        {"ASDU 1 DPI 2", asdu(1, 0x81, 1, 1, 160, 16, cat({{2}, t, {7}})), 10, 1, 0, true},
        {"ASDU 1 DPI 1", asdu(1, 0x81, 1, 1, 160, 16, cat({{1}, t, {7}})), 10, 0, 0, true},
        {"ASDU 1 DPI 0", asdu(1, 0x81, 1, 1, 160, 16, cat({{0}, t, {7}})), 10, 0, kPointInvalid, true},
        {"ASDU 1 DPI 3", asdu(1, 0x81, 1, 1, 160, 16, cat({{3}, t, {7}})), 10, 1, kPointInvalid, true},
        {"ASDU 1 another octet", asdu(1, 0x81, 1, 1, 160, 16, cat({{0x05}, t, {7}})), 10, 1, 0, true},
        {"ASDU 2", asdu(2, 0x81, 1, 1, 160, 17, cat({{2, 0x01, 0x00, 0x00, 0x09}, t, {7}})), 11, 1, 0, true},
        {"ASDU 3 first", asdu(3, 0x02, 2, 1, 160, 144, {0x19, 0x00, 0x02, 0x01}), 12, 25, 0x40, false},
        {"ASDU 3 second, error bit", asdu(3, 0x02, 2, 1, 160, 144, {0x19, 0x00, 0x02, 0x01}), 13, 258, 0x1, false},
        {"ASDU 4 R32 low octet first", asdu(4, 0x81, 1, 1, 160, 50, cat({Float(-12.5f), {0, 1, 0, 2}, t})), 14,
         -12.5, 0, true},
        {"ASDU 9 0x0019", asdu(9, 0x05, 2, 1, 160, 148, {0x19, 0, 0, 0, 0, 0, 0, 0, 0x10, 0x27}), 15, 25, 0x40, false},
        {"ASDU 9 fifth measurand", asdu(9, 0x05, 2, 1, 160, 148, {0x19, 0, 0, 0, 0, 0, 0, 0, 0x10, 0x27}), 16, 10000,
         0, false},
        {"ASDU 10 GDD 2 bit 0", asdu(10, 0x81, 42, 1, 254, 1, {0, 1, 1, 2, 1, 2, 1, 16, 0x01, 0x82}), 20, 1, 0, false},
        {"ASDU 10 GDD 2 bit 1", asdu(10, 0x81, 42, 1, 254, 1, {0, 1, 1, 2, 1, 2, 1, 16, 0x01, 0x82}), 21, 0, 0, false},
        {"ASDU 10 GDD 2 bit 9", asdu(10, 0x81, 42, 1, 254, 1, {0, 1, 1, 2, 1, 2, 1, 16, 0x01, 0x82}), 22, 1, 0, false},
        {"ASDU 10 GDD 2 bit 15", asdu(10, 0x81, 42, 1, 254, 1, {0, 1, 1, 2, 1, 2, 1, 16, 0x01, 0x82}), 23, 1, 0, false},
        // one bit of a bit string of size 1 takes one octet (L = p + 11)
        {"ASDU 10 GDD 2 one bit", asdu(10, 0x81, 42, 1, 254, 1, {0, 1, 1, 2, 1, 2, 1, 1, 0x00}), 20, 0, 0, false},
        // an unsigned integer high octet first, like the GIN
        {"ASDU 10 GDD 3", asdu(10, 0x81, 42, 1, 254, 2, {0, 1, 2, 3, 1, 3, 2, 1, 0x12, 0x34}), 24, 0x1234, 0, false},
        {"ASDU 10 GDD 7", asdu(10, 0x81, 42, 1, 254, 3, cat({{0, 1, 3, 4, 1, 7, 4, 2}, Float(1.0f), Float(2.75f)})), 25,
         2.75, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t s = h.seq();
        const double before = Device::wallMs() / 1000.0;
        d.line.exchange(Ans(c.asdu));
        const Write w = LastWrite(h, c.tag, s);
        ASSERT_TRUE(w.found);
        EXPECT_EQ(w.v.number(), c.value);
        EXPECT_EQ(w.v.flag, c.flag);
        EXPECT_NEAR(w.v.dt, before, 5.0) << "DT is the reception time";
        if (c.timed) {
            // the zone is UTC+3: 10:15:30.250 local is 07:15:30.250 UTC
            const double inDay = fmod(w.v.dtcp, 86400.0);
            EXPECT_NEAR(inDay, 7 * 3600 + 15 * 60 + 30.25, 0.0005) << "to the millisecond";
        } else {
            EXPECT_NEAR(w.v.dtcp, before, 5.0) << "reception time without a time tag";
        }
    }
}

// typeQuality 1 maps no quality; bMask0001 leaves an object without a time
// tag at time 0; a reserve channel writes nothing and traces "РК.".
TEST(Iec103Decode, QualityMask0001AndReserveChannel)
{
    {
        DecodeLine d(Config(R"("typeQuality": 1, "bMask0001": true, )"));
        kvohost::Host& h = d.line.host();
        uint64_t s = h.seq();
        d.line.exchange(Ans(asdu(1, 0x81, 1, 1, 160, 16, cat({{3}, cp32(10, 15, 30250), {7}}))));
        Write w = LastWrite(h, 10, s);
        ASSERT_TRUE(w.found);
        EXPECT_EQ(w.v.number(), 1);
        EXPECT_EQ(w.v.flag, 0u);
        s = h.seq();
        d.line.exchange(Ans(asdu(9, 0x01, 2, 1, 160, 148, {0x19, 0x00})));
        w = LastWrite(h, 15, s);
        ASSERT_TRUE(w.found);
        EXPECT_EQ(w.v.flag, 0u);
        EXPECT_EQ(w.v.dtcp, 0.0);
    }
    {
        LineConfig c = Config();
        c.redLine = 1;
        c.mainLine = 2;
        c.otherLines = R"(, { "number": 2 })";
        DecodeLine d(c);
        kvohost::Host& h = d.line.host();
        const uint64_t s = h.seq();
        d.line.exchange(Ans(asdu(9, 0x01, 2, 1, 160, 148, {0x19, 0x00})));
        EXPECT_FALSE(LastWrite(h, 15, s).found);
        EXPECT_TRUE(h.waitLog([](const kvohost::LogEntry& e) { return e.text.rfind("РК. Зн-е для записи N15 25.000", 0) == 0; },
                              0, nullptr, s));
    }
}

// Refused frames: each its trace, no write, no crash; the answer it gets.
TEST(Iec103Decode, Refusals)
{
    DecodeLine d(Config());
    kvohost::Host& h = d.line.host();
    // an immediate class poll; nothing at all (the pending request waits);
    // an answer to the pending request, so the next poll follows
    enum Answer { ClassPoll, Nothing, Answered };
    struct Case {
        const char* name;
        Bytes bytes;
        const char* trace;
        Answer answer;
    };
    const Bytes one9 = asdu(9, 0x01, 2, 1, 160, 148, {0x19, 0x00});
    auto withL = [](Bytes f, int delta) {
        // a frame whose L (both) is off by delta, checksum fixed
        const uint8_t L = static_cast<uint8_t>(f[1] + delta);
        Bytes body(f.begin() + 4, f.begin() + 4 + f[1]);
        body.resize(L, 0);
        Bytes out = {0x68, L, L, 0x68};
        out.insert(out.end(), body.begin(), body.end());
        unsigned cs = 0;
        for (uint8_t b : body)
            cs += b;
        out.push_back(static_cast<uint8_t>(cs));
        out.push_back(0x16);
        return out;
    };
    Bytes badCs = Ans(one9);
    badCs[badCs.size() - 2] ^= 0xFF;
    Bytes badEnd = Ans(one9);
    badEnd.back() = 0x17;
    const std::vector<Case> cases = {
        {"cause 22", Ans(asdu(9, 0x01, 22, 1, 160, 148, {0x19, 0x00})), "Неизвестная причина передачи:22", ClassPoll},
        {"wrong common address", Ans(asdu(9, 0x01, 2, 7, 160, 148, {0x19, 0x00})),
         "Прм Разные номера КП в кадре и описателе канала. 7-1. Обрабатывать не буду", ClassPoll},
        {"type 100", Ans(asdu(100, 0x01, 2, 1, 160, 148, {0x19, 0x00})), "Неизвестный Тип идентификатора-100",
         ClassPoll},
        {"wrong link address", Ans(one9, 0x08, 2),
         "Прм Разные номера LINK_ADDRESS в кадре 2-1. Обрабатывать не буду", Nothing},
        {"PRM set (our own echo)", Ans(one9, 0x48), "Прм PRM != 0 (сообщение от первичной станции). Обрабатывать не буду",
         Nothing},
        {"fixed frame, PRM set", iec101peer::fixedFrame(0x4B, 1, iec101peer::Lengths()),
         "Прм PRM != 0 (сообщение от первичной станции). Обрабатывать не буду", Nothing},
        {"wrong SQ of ASDU 9", Ans(asdu(9, 0x81, 2, 1, 160, 148, {0x19, 0x00})),
         "Прм Тип:9/2 КП:1. bSQ==0. Не обрабатываю", Answered},
        {"wrong SQ of ASDU 1", Ans(asdu(1, 0x01, 1, 1, 160, 16, cat({{2}, cp32(1, 2, 3), {0}}))),
         "Прм Тип:1/1 КП:1. bSQ==0. Не обрабатываю", Answered},
        {"wrong L of ASDU 9", withL(Ans(one9), 1),
         "Несоответствие длины кадра и Объектов информации. 11 10. Обрабатывать не буду", Answered},
        {"ASDU 1 with count 0", Ans(asdu(1, 0x80, 1, 1, 160, 16, {2})),
         "Несоответствие длины кадра и Объектов информации. 9 8. Обрабатывать не буду", Answered},
        {"ASDU 4 with count 0", Ans(asdu(4, 0x80, 1, 1, 160, 50, {})),
         "Несоответствие длины кадра и Объектов информации. 8 8. Обрабатывать не буду", Answered},
        {"long frame", withL(Ans(one9), 245),
         "Несоответствие длины кадра и Объектов информации. 255 10. Обрабатывать не буду", Answered},
        {"short header", Ans({9, 0x01, 2}),
         "Несоответствие длины кадра и Объектов информации. 5 6. Обрабатывать не буду", Nothing},
        {"ASDU 10 shorter than its data set header", Ans(asdu(10, 0x81, 42, 1, 254, 1, {0, 1, 1, 2})),
         "Несоответствие длины кадра и Объектов информации. 12 16. Обрабатывать не буду", Answered},
        {"FC 9 carrying an ASDU", Ans(one9, 0x09), "Прм FC. Запрошенные данные недоступны", Answered},
        {"bad checksum", badCs, "Контрольная сумма не совпала. Кадр обрабатывать не буду.", Nothing},
        {"bad end byte", badEnd, "Принят не байт окончания. Кадр обрабатывать не буду.", Nothing},
        {"garbled start", {0x68, 0x05, 0x06}, "Несовпадение длин в принятом кадре.", Nothing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        d.line.settle();   // the line waits for the answer to its poll
        const uint64_t s = h.seq();
        const std::vector<Frame> sent = d.line.exchange(c.bytes);
        EXPECT_TRUE(h.waitLog([&](const kvohost::LogEntry& e) { return e.text.rfind(c.trace, 0) == 0; }, 0, nullptr,
                              s))
            << c.trace;
        for (uint32_t tag : {15u, 10u, 14u})
            EXPECT_FALSE(LastWrite(h, tag, s).found);
        if (c.answer == ClassPoll) {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].kind, Frame::Fixed);
            EXPECT_TRUE((sent[0].c & 0x0F) == 10 || (sent[0].c & 0x0F) == 11) << hex(sent[0].raw);
        } else if (c.answer == Nothing) {
            EXPECT_TRUE(sent.empty()) << hex(sent.empty() ? Bytes() : sent[0].raw);
        }
    }
    // a long garbage run and random-length junk do not crash the line
    Bytes junk;
    for (int i = 0; i < 600; ++i)
        junk.push_back(static_cast<uint8_t>(i * 37 + 0x68));
    d.line.exchange(junk);
    d.line.settle();
}
