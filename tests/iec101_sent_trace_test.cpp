// The transmit trace: the codec's walk over a prepared buffer (framing faults,
// one frame a buffer), the controlled station's lines of each family through
// its station object in-process (function codes by mode and PRM, causes,
// objects gated by the switches and monitored addresses, lengths, commands
// and system commands, a line cut to 255 bytes of whole UTF-8 characters),
// the gating of the hand-over by the transmit sequence, and a receive state
// that tracing leaves as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SentTrace.h"
#include "iec101_station_util.h"

using namespace iec101test;
using iec101peer::asdu;
using iec101peer::cat;
using iec101peer::fixedFrame;
using iec101peer::hex;
using iec101peer::le;
using iec101peer::unhex;
using iec101peer::varFrame;

namespace {

using Lines = std::vector<std::string>;

const char kDevice[] = R"([ { "properties": { "linkAddress": 1, "asduAddressIn": 1, "asduAddressOut": 1 },
    "tags": [ { "id": 2001, "kind": "cmdSource", "properties": { "no": 5 } } ] } ])";

// The walk's findings as text.
struct WalkLog : iec101::SentFrameHandler {
    Lines got;
    void Single() override { got.push_back("single"); }
    void Fixed(const uint8_t* f) override { got.push_back("fixed " + hex(Bytes(f, f + 2))); }
    void Variable(const uint8_t* f, uint8_t L) override { got.push_back("variable " + hex(Bytes(f, f + L))); }
    void Fault(const char* text) override { got.push_back(text); }
};

Lines Walk(const std::string& bytes)
{
    WalkLog w;
    const Bytes b = unhex(bytes);
    iec101::WalkSentFrame(b.data(), b.size(), iec101::Lengths(), w);
    return w.got;
}

struct Switches {
    bool send = true, error = true, parse = true, diag = true, allSend = true, channel = false;
};

// A controlled station in-process whose trace lines a test reads.
struct Tracer {
    Station st;
    explicit Tracer(const std::string& module = "Iec101Kp", const std::string& props = "")
        : st(module, kDevice, props)
    {
    }
    void set(const Switches& s)
    {
        CCommPrg101* cp = st.commPrg();
        cp->m_bTrSend = s.send;
        cp->m_bTrError = s.error;
        cp->m_bTrParse = s.parse;
        cp->m_bTrDiag = s.diag;
        cp->m_bTrAllSend = s.allSend;
        cp->m_bTrChannel = s.channel;
    }
    Lines since(uint64_t s)
    {
        Lines out;
        for (const kvohost::LogEntry& e : st.host().logs())
            if (e.seq > s && !e.node)
                out.push_back(e.text);
        return out;
    }
    Lines trace(const Bytes& frame, const Switches& s = Switches())
    {
        set(s);
        const uint64_t seq = st.host().seq();
        st.kp()->ObrMek101Out(frame.data(), static_cast<uint16_t>(frame.size()));
        return since(seq);
    }
    void monitor(uint32_t address)
    {
        (*st.commPrg()->m_CntrAsduListCmd)[address] = new _CntrAsdu{address, 0, 0};
    }
};

const iec101peer::Lengths kLen;

Bytes Secondary(const Bytes& a) { return varFrame(0x08, 1, a, kLen); }

bool ValidUtf8(const std::string& s)
{
    for (size_t i = 0; i < s.size();) {
        const uint8_t c = static_cast<uint8_t>(s[i]);
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size())
            return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<uint8_t>(s[i + k]) & 0xC0) != 0x80)
                return false;
        i += n;
    }
    return true;
}

}  // namespace

// The walk: a framing fault is traced with the sent-frame texts; a header
// fault is checked again on the next byte; the walk ends with the first frame.
TEST(Iec101SentTrace, WalkFramingFaults)
{
    struct Case {
        const char* bytes;
        Lines want;
    };
    const Case cases[] = {
        {"10 0B 01 0C 16", {"fixed 0B 01"}},
        {"E5 10 0B 01 0C 16", {"single"}},
        {"68 02 02 68 0B 01 0C 16", {"fixed 0B 01"}},
        {"68 03 03 68 08 01 46 4F 16 10 0B 01 0C 16", {"variable 08 01 46"}},
        {"00 10 0B 01 0C 16", {"Неожиданный байт в подготовленной для передачи посылке. 00", "fixed 0B 01"}},
        {"10 0B 01 0D 16 10 0B 01 0C 16",
         {"Контрольная сумма не совпала в подготовленной для передачи посылке. 0C 0D"}},
        {"10 0B 01 0C 17", {"Не байт окончания в подготовленной для передачи посылке. 17."}},
        {"68 03 03 68 08 01 46 4F 17", {"Принят не байт окончания в подготовленной для передачи посылке. 17."}},
        {"68 03 04 03 68 08 01 46 4F 16",
         {"Несовпадение длин в подготовленной для передачи посылке. 03 04", "variable 08 01 46"}},
        {"68 03 03 10 68 08 01 46 4F 16",
         {"В кадре нет второго стартового байта в подготовленной для передачи посылке. 10", "variable 08 01 46"}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(Walk(c.bytes), c.want);
    }
}

// Lines are cut after their last whole UTF-8 character.
TEST(Iec101SentTrace, CutUtf8)
{
    char s[iec101::kSentLineMax];
    snprintf(s, sizeof s, "%s", "ab\xD0\x9F\xD1");   // a lead byte without its continuation
    iec101::CutUtf8(s);
    EXPECT_STREQ(s, "ab\xD0\x9F");
    snprintf(s, sizeof s, "%s", "\xE2\x82");
    iec101::CutUtf8(s);
    EXPECT_STREQ(s, "");
    snprintf(s, sizeof s, "%s", "Прд");
    iec101::CutUtf8(s);
    EXPECT_STREQ(s, "Прд");
}

// Function-code lines by the line's mode and PRM, and their switches; a fixed
// frame in variable form gives the same single line.
TEST(Iec101SentTrace, FunctionCodeLines)
{
    Switches diagOnly;
    diagOnly.error = false;
    Switches errorOnly;
    errorOnly.diag = false;
    struct Case {
        const char* module;
        const char* frame;
        Switches sw;
        Lines want;
    };
    const Case cases[] = {
        {"Iec101Kp", "10 0B 01 0C 16", diagOnly, {"Прд FC. Статус канального уровня"}},
        {"Iec101Kp", "68 02 02 68 0B 01 0C 16", diagOnly, {"Прд FC. Статус канального уровня"}},
        {"Iec101Kp", "10 0B 01 0C 16", errorOnly, {}},
        {"Iec101Kp", "10 0A 01 0B 16", errorOnly, {"Прд Неизвестный FC-0A"}},
        {"Iec101Kp", "10 0A 01 0B 16", diagOnly, {}},
        {"Iec101Kp", "10 03 01 04 16", diagOnly, {"Прд Неизвестный FC-3"}},
        {"Iec101Kp", "10 00 01 01 16", diagOnly, {"Прд FC. Положительная квитанция"}},
        {"Iec101Kp", "10 09 01 0A 16", diagOnly, {"Прд FC. Запрошенные данные недоступны"}},
        {"Iec101Kp", "10 0F 01 10 16", diagOnly, {"Прд FC. Услуги канала не предусмотрены"}},
        {"Iec101Bal", "10 40 01 41 16", diagOnly, {"Прд FC. Сброс удаленного канального уровня"}},
        {"Iec101Bal", "10 00 01 01 16", diagOnly, {"Прд FC. Положительная квитанция"}},
        {"Iec101Bal", "10 49 01 4A 16", diagOnly, {"Прд FC. Запрос состояния связи"}},
        {"Iec101Bal", "10 42 01 43 16", diagOnly, {"Прд FC. Тестирование канала"}},
        {"Iec101Bal", "10 0E 01 0F 16", diagOnly, {"Прд FC. Услуги канала не работают"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.module) + " " + c.frame);
        Tracer t(c.module);
        EXPECT_EQ(t.trace(unhex(c.frame), c.sw), c.want);
    }
}

// Type 1, two objects, cause 3: with every switch six lines; with the object
// lines only for monitored addresses, the function-code line and one line.
TEST(Iec101SentTrace, ObjectsByAllSendAndMonitoredAddresses)
{
    Tracer t;
    const Bytes f = Secondary(asdu(1, 0x02, 3, 1, unhex("64 00 01 65 00 00"), kLen));
    const std::string cause = "Прд Причина прд. <Спорадическая передача>";
    EXPECT_EQ(t.trace(f), (Lines{"Прд FC. Пользовательские данные", cause, cause,
                                 "Прд ТС Тип:1/3 КП:1 Адр:100 Зн-е:1/00", cause,
                                 "Прд ТС Тип:1/3 КП:1 Адр:101 Зн-е:0/00"}));
    Switches monitored;
    monitored.allSend = false;
    EXPECT_EQ(t.trace(f, monitored), Lines{"Прд FC. Пользовательские данные"});
    t.monitor(101);
    EXPECT_EQ(t.trace(f, monitored),
              (Lines{"Прд FC. Пользовательские данные", "Прд ТС Тип:1/3 КП:1 Адр:101 Зн-е:0/00"}));
    // object lines need the transmit switch as well as the parse switch
    Switches noParse;
    noParse.parse = false;
    EXPECT_EQ(t.trace(f, noParse), (Lines{"Прд FC. Пользовательские данные", cause}));
}

// One frame of each monitor family: values, qualities, scale and sequence
// numbers, both time tags, SQ with consecutive addresses and one shared time.
TEST(Iec101SentTrace, MonitorLines)
{
    Tracer t;
    // 2024-03-15 12:20:30.250, summer time
    const Bytes cp56 = unhex("2A 76 14 8C 0F 03 18");
    const Bytes cp24 = unhex("2A 76 14");
    struct Case {
        const char* name;
        Bytes asdu;
        Lines want;
    };
    const Case cases[] = {
        {"double points by DPI", asdu(3, 0x03, 20, 1, unhex("0A 00 02 0B 00 03 0C 00 F0"), kLen),
         {"Прд ТС Тип:3/20 КП:1 Адр:10 Зн-е:1/00", "Прд ТС Тип:3/20 КП:1 Адр:11 Зн-е:1/00(НС=3)",
          "Прд ТС Тип:3/20 КП:1 Адр:12 Зн-е:0/F0(НС=0)"}},
        {"single point with CP24Time2a", asdu(2, 0x01, 3, 1, cat({unhex("0A 00 81"), cp24}), kLen),
         {"Прд ТС Тип:2/3 КП:1 Адр:10 Зн-е:1/80 Время 20:30.250"}},
        {"step position", asdu(5, 0x01, 3, 1, unhex("0A 00 85 10"), kLen),
         {"Прд МДИ Тип:5/3 КП:1 Адр:10 Зн-е:133/10"}},
        {"normalized value", asdu(9, 0x01, 3, 1, unhex("0A 00 FF FF 01"), kLen),
         {"Прд ТИ Тип:9/3 КП:1 Адр:10 Зн-е:65535/01"}},
        {"scaled value with its scale", asdu(11, 0x01, 3, 1, unhex("0A 00 39 30 04"), kLen),
         {"Прд ТИ Тип:11/3 КП:1 Адр:10 Зн-е:12345/04 Коэф:2"}},
        {"float, SQ = 1, three objects", asdu(13, 0x83, 3, 1, unhex("2C 01 00 00 C0 3F 00 00 00 20 C0 00 00 00 00 00 80"), kLen),
         {"Прд ТИ Тип:13/3 КП:1 Адр:300 Зн-е: 1.500/00", "Прд ТИ Тип:13/3 КП:1 Адр:301 Зн-е:-2.500/00",
          "Прд ТИ Тип:13/3 КП:1 Адр:302 Зн-е: 0.000/80"}},
        {"integrated total", asdu(15, 0x01, 37, 1, unhex("0A 00 40 42 0F 00 25"), kLen),
         {"Прд ТИИ Тип:15/37 КП:1 Адр:10 Зн-е:1000000/25 N-П:5"}},
        {"total with CP24Time2a", asdu(16, 0x01, 3, 1, cat({unhex("0A 00 01 00 00 00 02"), cp24}), kLen),
         {"Прд ТИИ Тип:16/3 КП:1 Адр:10. Зн-е:1/02. N-П:2. Время 20:30.250"}},
        {"single points with CP56Time2a, SQ = 1", asdu(30, 0x82, 3, 1, cat({unhex("0A 00 01 00"), cp56}), kLen),
         {"Прд ТС Тип:30/3 КП:1 Адр:10 Зн-е:1/00. 15/03/2024 12:20:30.250/1",
          "Прд ТС Тип:30/3 КП:1 Адр:11 Зн-е:0/00. 15/03/2024 12:20:30.250/1"}},
        {"float with CP56Time2a", asdu(36, 0x01, 3, 1, cat({unhex("0A 00 00 00 C0 3F 00"), cp56}), kLen),
         {"Прд ТИ Тип:36/3 КП:1 Адр:10 Зн-е: 1.500/00 15/03/2024 12:20:30.250/1"}},
        {"total with CP56Time2a, SQ = 1", asdu(37, 0x81, 3, 1, cat({unhex("0A 00 07 00 00 00 03"), cp56}), kLen),
         {"Прд ТИИ Тип:37/3 КП:1 Адр:10 Зн-е:7/03 N-П: 3 15/03/2024 12:20:30.250/1"}},
    };
    Switches objectsOnly;
    objectsOnly.diag = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(t.trace(Secondary(c.asdu), objectsOnly), c.want);
    }
}

// A length that does not fit the objects: the length text (received and
// expected L), no object line; with SQ = 1 the expected length counts one
// address and one time tag.
TEST(Iec101SentTrace, LengthText)
{
    Tracer t;
    Switches objectsOnly;
    objectsOnly.diag = false;
    Bytes a = asdu(1, 0x02, 3, 1, unhex("64 00 01 65 00"), kLen);
    EXPECT_EQ(t.trace(Secondary(a), objectsOnly),
              Lines{"Прд Несоответствие длины кадра и Объектов информации. 11 12. Обрабатывать не буду"});
    a = asdu(13, 0x83, 3, 1, unhex("2C 01 00 00 C0 3F 00 00 00 20 C0 00"), kLen);
    // H + noLength + 3 x 5 = 6 + 2 + 15
    EXPECT_EQ(t.trace(Secondary(a), objectsOnly),
              Lines{"Прд Несоответствие длины кадра и Объектов информации. 18 23. Обрабатывать не буду"});
    // the text needs no switch of its own
    Switches none;
    none.error = none.diag = none.parse = none.allSend = false;
    EXPECT_EQ(t.trace(Secondary(a), none).size(), 1u);
}

// Causes: a negative confirmation shows the name of its cause; causes
// without a name by number; types without a table row by number.
TEST(Iec101SentTrace, CausesAndUnknownTypes)
{
    Tracer t;
    Switches diagError;
    diagError.parse = false;
    diagError.allSend = false;
    auto causeLines = [&](uint8_t cot) {
        Lines l = t.trace(Secondary(asdu(100, 1, cot, 1, unhex("00 00 14"), kLen)), diagError);
        return l.size() > 1 ? l[1] : "";
    };
    EXPECT_EQ(causeLines(0x47), "Прд Причина прд. <Подтверждение активации>");
    EXPECT_EQ(causeLines(7), "Прд Причина прд. <Подтверждение активации>");
    EXPECT_EQ(causeLines(0), "Прд Неизвестная причина передачи:0");
    EXPECT_EQ(causeLines(50), "Прд Неизвестная причина передачи:50");
    EXPECT_EQ(causeLines(23), "Прд Причина прд. <Опрос группы 3>");
    EXPECT_EQ(causeLines(17), "Прд Причина прд. <17>");
    EXPECT_EQ(causeLines(40), "Прд Причина прд. <Запрос счетчиков группы 3>");
    EXPECT_EQ(causeLines(49), "Прд Причина прд. <Квитанция ЖЭТ>");
    EXPECT_EQ(t.trace(Secondary(asdu(21, 1, 3, 1, unhex("0A 00 01 00"), kLen)), diagError),
              (Lines{"Прд FC. Пользовательские данные", "Прд Неизвестный Тип идентификатора-21"}));
    // a frame without user data shows its function code only
    EXPECT_EQ(t.trace(varFrame(0x09, 1, asdu(1, 1, 3, 1, unhex("0A 00 01"), kLen), kLen), diagError),
              Lines{"Прд FC. Запрошенные данные недоступны"});
}

// Commands and system commands: cause line first, then one line with the
// parse switch; type 70 with every COI bit is cut to 255 bytes of whole
// characters.
TEST(Iec101SentTrace, CommandAndSystemLines)
{
    Tracer t;
    Switches noFc;
    noFc.diag = false;
    struct Case {
        const char* name;
        Bytes asdu;
        const char* want;
    };
    const Case cases[] = {
        {"select on, short pulse", asdu(45, 1, 7, 1, unhex("05 00 85"), kLen),
         "Прд Команда ТУ. КП:1. Адр:5. Команда выбор. ТУ включить. Короткий импульс"},
        {"execute off", asdu(45, 1, 0x4A, 1, unhex("05 00 00"), kLen), "Прд Команда ТУ. КП:1. Адр:5. Команда исполнение. ТУ отключить. "},
        {"double, DCS 0", asdu(46, 1, 7, 1, unhex("05 00 8C"), kLen),
         "Прд Команда ТУ. КП:1. Адр:5. Команда выбор. ТУ not permitted. Постоянный выход"},
        {"double on", asdu(46, 1, 10, 1, unhex("05 00 02"), kLen), "Прд Команда ТУ. КП:1. Адр:5. Команда исполнение. ТУ включить. "},
        {"end of initialisation, COI 0", asdu(70, 1, 4, 1, unhex("00 00 00"), kLen),
         "Прд Информация о конце инициализации на КП:1. Адр:0. "},
        {"end of initialisation, COI 2", asdu(70, 1, 4, 1, unhex("00 00 02"), kLen),
         "Прд Информация о конце инициализации на КП:1. Адр:0. Местное ручное восстановление(загрузка исходных данных)"},
        {"interrogation", asdu(100, 1, 7, 1, unhex("00 00 14"), kLen),
         "Прд Тип:100/7 КП:1 Адр:0 Команда опроса объекта. Общий опрос"},
        {"group interrogation", asdu(100, 1, 7, 1, unhex("00 00 15"), kLen),
         "Прд Тип:100/7 КП:1 Адр:0 Команда опроса объекта. "},
        {"clock synchronisation", asdu(103, 1, 7, 1, unhex("00 00 2A 76 14 8C 0F 03 18"), kLen),
         "Прд время. Тип:103/7 КП:1. Адр:0. 15/03/2024 12:20:30.250/1"},
        {"reset process", asdu(105, 1, 7, 1, unhex("00 00 01"), kLen),
         "Прд Команда установки процесса в исходное состояние. Адр:0 Общая установка процесса в исходное состояние"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Lines l = t.trace(Secondary(c.asdu), noFc);
        ASSERT_EQ(l.size(), 1u);
        EXPECT_EQ(l[0], c.want);
    }
    // the cause line comes first whatever the AllSend switch says
    Switches diag;
    diag.allSend = false;
    EXPECT_EQ(t.trace(Secondary(asdu(105, 1, 7, 1, unhex("00 00 02"), kLen)), diag),
              (Lines{"Прд FC. Пользовательские данные", "Прд Причина прд. <Подтверждение активации>",
                     "Прд Команда установки процесса в исходное состояние. Адр:0 Сброс информации, хранимой в буфере событий"}));
    // type 103 of another length: the length text, no line
    EXPECT_EQ(t.trace(Secondary(asdu(103, 1, 7, 1, unhex("00 00 2A 76 14 8C 0F 03"), kLen)), noFc),
              Lines{"Несоответствие длины кадра и Объектов информации. 14 15. Обрабатывать не буду"});

    const std::string full =
        "Прд Информация о конце инициализации на КП:1. Адр:0. Местное включение питания"
        "Местное ручное восстановление(загрузка исходных данных)"
        "Удаленный возврат в исходное состояние(загрузка исходных данных)";
    ASSERT_GT(full.size(), 255u);
    Lines l = t.trace(Secondary(asdu(70, 1, 4, 1, unhex("00 00 07"), kLen)), noFc);
    ASSERT_EQ(l.size(), 1u);
    EXPECT_LE(l[0].size(), 255u);
    EXPECT_GE(l[0].size(), 250u);
    EXPECT_TRUE(ValidUtf8(l[0]));
    EXPECT_EQ(full.compare(0, l[0].size(), l[0]), 0);
}

// The transmit sequence hands a written frame to the trace only with the
// transmit switch, never a frame whose write failed; a command mirror always.
TEST(Iec101SentTrace, HandOverGating)
{
    Tracer t;
    CDevKp* kp = t.st.kp();
    Switches off;
    off.send = false;
    t.set(off);
    uint64_t s = t.st.host().seq();
    kp->PrepareFix9(0, &kp->m_lastFrame);
    ASSERT_TRUE(kp->Transmit(kp->m_lastFrame));
    EXPECT_TRUE(t.since(s).empty());

    // a mirror with the transmit switch off: its note, then its lines
    kp->m_tuIoa = 5;
    kp->m_tuSco = 0x81;
    kp->PrepareVar45(7);
    s = t.st.host().seq();
    ASSERT_TRUE(kp->Transmit(kp->m_lastFrame, false, CDevKp::TRACE_ALWAYS, "Записано отражение команды <ТУ выбор>. Адр:5"));
    EXPECT_EQ(t.since(s), (Lines{"Записано отражение команды <ТУ выбор>. Адр:5", "Прд FC. Пользовательские данные",
                                 "Прд Причина прд. <Подтверждение активации>",
                                 "Прд Команда ТУ. КП:1. Адр:5. Команда выбор. ТУ включить. "}));

    // with the transmit and channel switches: the length and dump first
    Switches all;
    all.channel = true;
    t.set(all);
    kp->PrepareFix9(0, &kp->m_lastFrame);
    s = t.st.host().seq();
    ASSERT_TRUE(kp->Transmit(kp->m_lastFrame));
    Lines l = t.since(s);
    ASSERT_GE(l.size(), 2u);
    EXPECT_EQ(l.front(), "Записано байт-5");
    EXPECT_EQ(l.back(), "Прд FC. Запрошенные данные недоступны");

    // a failed write: nothing
    t.st.driver().state = KVO_DRV_ACTIVE;
    s = t.st.host().seq();
    EXPECT_FALSE(kp->Transmit(kp->m_lastFrame, false, CDevKp::TRACE_ALWAYS, "Записано"));
    EXPECT_TRUE(t.since(s).empty());
}

// Tracing reads the frame only: the receive state, a frame half received
// and the received cause with its P/N stay as they were.
TEST(Iec101SentTrace, ReceiveStateUnchanged)
{
    Tracer t;
    CDevKp* kp = t.st.kp();
    const Bytes frame = varFrame(0x73, 1, asdu(100, 1, 6, 1, unhex("00 00 14"), kLen), kLen);
    // the first half of a frame
    t.st.feed(Bytes(frame.begin(), frame.begin() + 7));
    const iec101::Ft12Rx rx = kp->m_rx;
    kp->m_rxCot = 3;
    kp->m_rxPn = 0;
    kp->m_rxFc = 10;
    EXPECT_FALSE(t.trace(Secondary(asdu(100, 1, 0x47, 1, unhex("00 00 14"), kLen))).empty());
    EXPECT_EQ(kp->m_rxCot, 3);
    EXPECT_EQ(kp->m_rxPn, 0);
    EXPECT_EQ(kp->m_rxFc, 10);
    EXPECT_EQ(rx.bVarStart, kp->m_rx.bVarStart);
    EXPECT_EQ(rx.bVarStart2, kp->m_rx.bVarStart2);
    EXPECT_EQ(rx.len, kp->m_rx.len);
    EXPECT_EQ(rx.pos, kp->m_rx.pos);
    // the rest of the frame completes it
    t.st.feed(Bytes(frame.begin() + 7, frame.end()));
    EXPECT_EQ(kp->m_bGiPending[0], 1);
}
