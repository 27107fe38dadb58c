// The trace of sent IEC 104 frames: golden lines of I frames (monitor,
// command and system ASDUs), S and U frames under the switch cases, the cause
// line's placement, length texts and their error-only marks, and a crafted
// mirrored ASDU traced with every switch on without reading past it.
#include <gtest/gtest.h>

#include "iec104_rx_util.h"

using namespace iec104test;

namespace {

struct Switches {
    bool send = true, error = true, parse = true, diag = true, allSend = true, frameIS = false;
};

// The lines one sent APDU (from C1) writes.
std::vector<std::string> traceOf(const Bytes& apdu, const Switches& sw, const std::vector<uint32_t>& monitored = {})
{
    // A fresh station per call keeps one case's switches and monitored addresses out of the next.
    RxStation s("", kOneDevice);
    CCommPrg104* cp = s.dev()->m_comm;
    cp->m_bTrSend = sw.send;
    cp->m_bTrError = sw.error;
    cp->m_bTrParse = sw.parse;
    cp->m_bTrDiag = sw.diag;
    cp->m_bTrAllSend = sw.allSend;
    cp->m_bTrFrameIS = sw.frameIS;
    // With allSend off, only the objects whose addresses have an entry in m_CntrAsduListOut are
    // traced, each after its own cause line.
    for (uint32_t a : monitored)
        (*cp->m_CntrAsduListOut)[a] = new _CntrAsdu{a, 0, 0};
    // Takes the newest log sequence number, 0 when nothing is logged yet, so only lines written by
    // ObrMek104VarOut come back.
    const uint64_t since = s.host->logs().empty() ? 0 : s.host->logs().back().seq;
    s.dev()->ObrMek104VarOut(apdu.data(), static_cast<int>(apdu.size()));
    return logTexts(*s.host, since);
}

Bytes I(const Bytes& asdu, uint16_t ns = 3, uint16_t nr = 5)
{
    // Drops the 0x68 start octet and the length octet, since ObrMek104VarOut takes the APDU from
    // its first control octet.
    Bytes f = IFrame(ns, nr, asdu);
    return Bytes(f.begin() + 2, f.end());
}

const char kSpont[] = "Прд Причина прд. <Спорадическая передача>";

}  // namespace

TEST(Iec104SentTrace, GoldenLines)
{
    struct Case {
        const char* name;
        Bytes apdu;
        Switches sw;
        std::vector<std::string> lines;
    };
    Switches isOn;
    isOn.frameIS = true;
    Switches isNoSend = isOn;
    isNoSend.send = false;
    Switches noDiag;
    noDiag.diag = false;
    Switches noError = noDiag;
    noError.error = false;
    // In the mismatch lines the first number is the APDU length from the first control octet and
    // the second the length the objects need: the clock frame one octet short is 4 + 6 + 3 + 6 =
    // 19 against 20.
    const std::vector<Case> cases = {
        {"1 SQ=0", I(Asdu104(1, 0x02, 3, 1, "64 00 00 01 65 00 00 F0")), Switches(),
         {kSpont, "Прд Тип:1/3 КП:1 Адр:100 Зн-е:1/00", "Прд Тип:1/3 КП:1 Адр:101 Зн-е:0/F0"}},
        {"1 SQ=1", I(Asdu104(1, 0x82, 20, 1, "64 00 00 01 00")), noDiag,
         {"Прд ТС Тип:1/20 КП:1 Адр:100 Зн-е:1/00", "Прд ТС Тип:1/20 КП:1 Адр:101 Зн-е:0/00"}},
        {"I frame numbers", I(Asdu104(1, 0x01, 3, 1, "64 00 00 01"), 300, 7), isOn,
         {"Прд кадр I:300/7", kSpont, "Прд Тип:1/3 КП:1 Адр:100 Зн-е:1/00"}},
        {"I frame without the send switch: nothing", I(Asdu104(1, 0x01, 3, 1, "64 00 00 01")), isNoSend, {}},
        {"3 DPI 0 and 3", I(Asdu104(3, 0x02, 3, 1, "6E 00 00 00 6F 00 00 83")), noDiag,
         {"Прд ТС Тип:3/3 КП:1 Адр:110 Зн-е:0/00(НС=0)", "Прд ТС Тип:3/3 КП:1 Адр:111 Зн-е:1/80(НС=3)"}},
        {"4 CP24 with IV", I(Asdu104(4, 0x01, 3, 1, "6E 00 00 02 2A 76 8F")), noDiag,
         {"Прд ТС Тип:4/3 КП:1 Адр:110 Зн-е:1/00 15:30.250/80"}},
        {"9 of -1", I(Asdu104(9, 0x01, 3, 1, "2C 01 00 FF FF 00")), noDiag,
         {"Прд Тип:9/3 КП:1 Адр:300 Зн-е:65535/00"}},
        {"13", I(Asdu104(13, 0x01, 3, 1, "2C 01 00 00 00 C0 3F 01")), noDiag,
         {"Прд Тип:13/3 КП:1 Адр:300 Зн-е:1.500 /01"}},
        {"15 of -1", I(Asdu104(15, 0x01, 3, 1, "2C 01 00 FF FF FF FF 23")), noDiag,
         {"Прд Тип:15/3 КП:1 Адр:300 Зн-е:4294967295/23. N-П:3"}},
        {"2 with SQ set: own addresses", I(Asdu104(2, 0x81, 3, 1, "64 00 00 01 2A 76 0F")), noDiag,
         {"Прд Тип:2/3 КП:1 Адр:100 Зн-е:1/00 15:30.250/00"}},
        {"36", I(Asdu104(36, 0x01, 3, 1, "2C 01 00 00 00 20 41 00 2A 76 8F 8A 0D 0C 1A")), noDiag,
         {"Прд Тип:36/3 КП:1 Адр:300 Зн-е:10.000/00 13/12/2026 10:15:30.250/1/80"}},
        {"45 select on, long pulse", I(Asdu104(45, 0x01, 6, 1, "64 00 00 89")), Switches(),
         {"Прд Причина прд. <Активизация>", "Прд Тип:45/6 КП:1 Адр:100 Команда ТУ. Команда выбор. ТУ включить. Длинный импульс"}},
        {"46 DCS 3 off", I(Asdu104(46, 0x01, 6, 1, "64 00 00 03")), noDiag,
         {"Прд Тип:46/6 КП:1 Адр:100 Команда ТУ. Команда исполнение. ТУ отключить. "}},
        {"45 VSQ 2", I(Asdu104(45, 0x02, 6, 1, "64 00 00 01")), noError,
         {"Прд Классификатор переменной структуры != 0x01 для типа информации 45. Обрабатывать не буду."}},
        // cut at 255 bytes after a whole character
        {"70 COI 5", I(Asdu104(70, 0x01, 4, 1, "00 00 00 05")), noDiag,
         {"Прд Тип:70/4 КП:1 Адр:0 Информация о конце инициализации. Местное включение питанияУдаленный возврат в "
          "исходное состояние(загрузка исходных д"}},
        {"100 group 2", I(Asdu104(100, 0x01, 6, 1, "00 00 00 16")), noDiag,
         {"Прд Тип:100/6 КП:1 Адр:0 Команда опроса объекта. Опрос 2 гр"}},
        {"103", I(Asdu104(103, 0x01, 7, 1, "00 00 00 2A 76 8F 8A 0D 0C 1A")), Switches(),
         {"Прд Причина прд. <Подтверждение активации>", "Прд время. Тип:103/7 КП:1 Адр:0 13/12/2026 10:15:30.250/1"}},
        {"103 one short", I(Asdu104(103, 0x01, 7, 1, "00 00 00 2A 76 8F 8A 0D 0C")), noError,
         {"Прд Несоответствие длины кадра и Объектов информации. 19 20. Обрабатывать не буду"}},
        {"105 QRP 1", I(Asdu104(105, 0x01, 7, 1, "00 00 00 01")), noDiag,
         {"Прд Тип:105/7 КП:1 Адр:0 Общая установка процесса в исходное состояние"}},
        {"unknown type", I(Asdu104(200, 0x01, 3, 1, "00 00 00 01")), noDiag,
         {"Подготовил неизвестный Тип идентификатора:200"}},
        {"cause 47 lower case", I(Asdu104(1, 0x01, 47, 1, "64 00 00 01")), Switches(),
         {"Прд Причина прд. <Неизвестный адрес объекта информации>", "Прд Тип:1/47 КП:1 Адр:100 Зн-е:1/00"}},
        {"cause 42 by number", I(Asdu104(9, 0x00, 42, 1, "")), Switches(), {"Прд Причина прд. <42>"}},
        {"cause 0 nothing", I(Asdu104(9, 0x00, 0, 1, "")), Switches(), {}},
        {"1 length A always", I(Asdu104(1, 0x01, 3, 1, "64 00 00 01 00")), noError,
         {"Прд Несоответствие длины кадра и Объектов информации. 15 14. Обрабатывать не буду"}},
        {"1 SQ=1 length B only with errors", I(Asdu104(1, 0x82, 3, 1, "64 00 00 01")), noError, {}},
        {"1 SQ=1 length B", I(Asdu104(1, 0x82, 3, 1, "64 00 00 01")), noDiag,
         {"Прд Несоответствие длины кадра и объектов информации. 14 15. Обрабатывать не буду"}},
        {"3 length B always", I(Asdu104(3, 0x01, 3, 1, "64 00 00")), noError,
         {"Прд Несоответствие длины кадра и объектов информации. 13 14. Обрабатывать не буду"}},
        {"S frame", {0x01, 0x00, 0x0A, 0x00}, isOn, {"Прд кадр S:5"}},
        {"S frame without IS switch", {0x01, 0x00, 0x0A, 0x00}, Switches(), {}},
        {"U frame", {0x07, 0x00, 0x00, 0x00}, noDiag, {"Прд STARTDT.ACT"}},
    };
    // Each APDU is traced by its own station, and the lines must match in number and order.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(traceOf(c.apdu, c.sw), c.lines);
    }
}

TEST(Iec104SentTrace, CauseLineBeforeEachMonitoredObject)
{
    // Three objects at addresses 100, 101 and 102; only 100 and 102 are monitored below.
    const Bytes apdu = I(Asdu104(1, 0x03, 3, 1, "64 00 00 01 65 00 00 00 66 00 00 01"));
    Switches notAll;
    notAll.allSend = false;
    // The cause line is repeated before each monitored object, and 101 is not traced.
    EXPECT_EQ(traceOf(apdu, notAll, {100, 102}),
              (std::vector<std::string>{kSpont, "Прд Тип:1/3 КП:1 Адр:100 Зн-е:1/00", kSpont,
                                        "Прд Тип:1/3 КП:1 Адр:102 Зн-е:1/00"}));
    // n = 0 with its length: the cause line only
    EXPECT_EQ(traceOf(I(Asdu104(1, 0x00, 3, 1, "")), Switches()), std::vector<std::string>{kSpont});
}

// A peer's ASDU mirrored back: n = 127 in a frame of 253 octets; every switch
// on, nothing read past the frame (the sanitizer watches a buffer of exactly
// its size).
TEST(Iec104SentTrace, CraftedMirrorWithinItsBytes)
{
    Switches all;
    all.frameIS = true;
    for (uint8_t type : {1, 3, 13, 15, 31, 36, 37, 45, 100, 103}) {
        for (uint8_t vsq : {0x7F, 0xFF, 0x00, 0x01}) {
            for (size_t n : {10u, 11u, 253u}) {
                // Cause 45 with the P/N bit, as a mirrored answer carries it.
                Bytes asdu = Asdu104(type, vsq, 0x40 | 45, 1, "");
                // n is the APDU length once the four control octets are added; at 253 with
                // structure qualifier 0x7F the frame claims 127 objects, and every octet past the
                // header is 0x5A.
                asdu.resize(n - 4, 0x5A);
                const Bytes apdu = I(asdu);
                // The copy goes to a heap block of exactly the APDU's size, so any read past its
                // end falls outside the allocation.
                std::unique_ptr<uint8_t[]> exact(new uint8_t[apdu.size()]);
                memcpy(exact.get(), apdu.data(), apdu.size());
                RxStation s("", kOneDevice);
                CCommPrg104* cp = s.dev()->m_comm;
                cp->m_bTrSend = cp->m_bTrError = cp->m_bTrParse = cp->m_bTrDiag = cp->m_bTrAllSend = 1;
                cp->m_bTrFrameIS = 1;
                s.dev()->ObrMek104VarOut(exact.get(), static_cast<int>(apdu.size()));
                // Each traced line, cut or not, stays within 255 bytes.
                for (const std::string& l : logTexts(*s.host))
                    EXPECT_LE(l.size(), 255u);
            }
        }
    }
}
