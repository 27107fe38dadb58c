// IEC 104's tables for the trace of sent ASDUs: its monitor, command and
// system lines and its cause line, walked by the shared sent-ASDU trace.
#include <stdio.h>

#include "SentTrace104.h"

namespace iec101 {

// A line is written only with the diagnostic switch on and the cause between 1 and 49. For
// example, cause 3 is named, but cause 0x0103 (259) writes nothing.
void CauseLine104(SentSink& sink, const SentSwitches& sw, uint16_t cause)
{
    // the whole value: a cause still carrying an originator names nothing
    if (!sw.diag || cause < 1 || cause > 49)
        return;
    char name[kCauseNameMax], line[kSentLineMax];
    // snprintf cuts an over-long text at kSentLineMax rather than overrun the buffer. The text
    // CauseName returns goes between the angle brackets.
    snprintf(line, sizeof line, "Прд Причина прд. <%s>", CauseName(cause, name, sizeof name, true));
    // Each accepted cause gives exactly one call to the sink.
    sink.Line(line);
}

namespace {

// Text A and text B of a length mismatch.
const char kA[] = "Прд Несоответствие длины кадра и Объектов информации. %d %d. Обрабатывать не буду";
// kB differs from kA only in the case of one letter. A row names one of them in each of its two
// mismatch fields: MON rows use kA in both, MSQ rows use their own choice and then kB.
const char kB[] = "Прд Несоответствие длины кадра и объектов информации. %d %d. Обрабатывать не буду";

// Own address per object whatever SQ says; text A always written.
#define MON(type, el, tag, line) {type, el, tag, 0, line, NONE, kA, 0, kA, 0}
// SQ honoured: SQ = 1 line, its mismatch B under the error switch.
#define MSQ(type, el, line, sqLine, mis) {type, el, 0, 1, line, sqLine, mis, 0, kB, 1}
// Only the first of the three format slots is filled, so a row built with ONE has a single format
// for every value.
#define ONE(text) {text, nullptr, nullptr}
// The literals concatenate into three formats: a plain one, one marked for the value 0 and one
// marked for the value 3. Each shares the head's type and station fields.
#define DPI(head, tail)                                                                                      \
    {head "Адр:%d Зн-е:%d/%02X" tail, head "Адр:%d Зн-е:%d/%02X(НС=0)" tail, head "Адр:%d Зн-е:%d/%02X(НС=3)" tail}
// An all-null triple, used where a row has no separate SQ = 1 line.
#define NONE {nullptr, nullptr, nullptr}

// The rows for types 3, 4 and 31 use DPI formats and kB as mismatch text. Types 4 and 31 are
// written out in full because their flag fields differ from both macros: 0/0 for type 4 and 1/1
// for type 31. Type 3 honours SQ but has no SQ = 1 line of its own (NONE).
const SentMonitorRow kMonitor104[] = {
    MSQ(1, SE_SIQ, ONE("Прд Тип:1/%d КП:%s Адр:%d Зн-е:%d/%02X"), ONE("Прд ТС Тип:1/%d КП:%s Адр:%d Зн-е:%d/%02X"), kA),
    MON(2, SE_SIQ, 3, ONE("Прд Тип:2/%d КП:%s Адр:%d Зн-е:%d/%02X")),
    MSQ(3, SE_DIQ, DPI("Прд ТС Тип:3/%d КП:%s ", ""), NONE, kB),
    {4, SE_DIQ, 3, 0, DPI("Прд ТС Тип:4/%d КП:%s ", ""), NONE, kB, 0, kB, 0},
    MSQ(9, SE_NVA, ONE("Прд Тип:9/%d КП:%s Адр:%d Зн-е:%d/%02X"), ONE("Прд ТИ Тип:9/%d КП:%s Адр:%d Зн-е:%d/%02X"), kA),
    MON(10, SE_NVA, 3, ONE("Прд Тип:10/%d КП:%s Адр:%d Зн-е:%d/%02X")),
    MSQ(11, SE_SVA, ONE("Прд Тип:11/%d КП:%s Адр:%d Зн-е:%d/%02X Коэф:%d"),
        ONE("Прд ТИ Тип:11/%d КП:%s Адр:%d Зн-е:%d/%02X Коэф:%d"), kA),
    MON(12, SE_SVA, 3, ONE("Прд Тип:12/%d КП:%s Адр:%d Зн-е:%d/%02X Коэф:%d")),
    MSQ(13, SE_FLOAT, ONE("Прд Тип:13/%d КП:%s Адр:%d Зн-е:%-6.3f/%02X"),
        ONE("Прд ТИ Тип:13/%d КП:%s Адр:%d Зн-е:%-6.3f/%02X"), kA),
    MON(14, SE_FLOAT, 3, ONE("Прд Тип:14/%d КП:%s Адр:%d Зн-е:%-6.3f/%02X")),
    MSQ(15, SE_BCR, ONE("Прд Тип:15/%d КП:%s Адр:%d Зн-е:%u/%02X. N-П:%d"),
        ONE("Прд ТИИ Тип:15/%d КП:%s Адр:%d Зн-е:%u/%02X N-П:%d"), kA),
    MON(16, SE_BCR, 3, ONE("Прд Тип:16/%d КП:%s Адр:%d Зн-е:%u/%02X N Посл.:%d")),
    MON(30, SE_SIQ, 7, ONE("Прд Тип:30/%d КП:%s Адр:%d Зн-е:%d/%02X")),
    {31, SE_DIQ, 7, 0, DPI("Прд ТС Тип:31/%d КП:%s ", ""), NONE, kB, 1, kB, 1},
    MON(34, SE_NVA, 7, ONE("Прд Тип:34/%d КП:%s Адр:%d Зн-е:%u/%02X")),
    MON(35, SE_SVA, 7, ONE("Прд Тип:35/%d КП:%s Адр:%d Зн-е:%u/%02X Коэф:%d")),
    MON(36, SE_FLOAT, 7, ONE("Прд Тип:36/%d КП:%s Адр:%d Зн-е:%-6.3f/%02X")),
    MON(37, SE_BCR, 7, ONE("Прд Тип:37/%d КП:%s Адр:%d Зн-е:%u/%02X N-П:%d.")),
};

#undef MON
#undef MSQ
#undef ONE
#undef DPI
#undef NONE

// Each text table has exactly as many entries as the count beside it in its SentOctetTexts: 2, 2,
// 4, 3, 3, 3 and 2.
const char* const kSelect[] = {"Команда исполнение. ", "Команда выбор. "};
const char* const kScs[] = {"ТУ отключить. ", "ТУ включить. "};
const char* const kDcs[] = {"ТУ отключить. ", "ТУ отключить. ", "ТУ включить. ", "ТУ отключить. "};
const char* const kQu[] = {"Короткий импульс", "Длинный импульс", "Постоянный выход"};
const char* const kCoi[] = {"Местное включение питания", "Местное ручное восстановление(загрузка исходных данных)",
                            "Удаленный возврат в исходное состояние(загрузка исходных данных)"};
const char* const kQoi[] = {"Общий опрос", "Опрос 1 гр", "Опрос 2 гр"};
const char* const kQrp[] = {"Общая установка процесса в исходное состояние",
                            "Сброс информации, хранимой в буфере событий"};

// The two texts, execution then selection, pair with the 0x80 that CommandStep sets in the command
// octet of a select and clears for an execute.
const SentOctetTexts kSe = {7, 0x01, 0, 0, 2, kSelect};
// Types 45 and 46 share this third decoded field.
const SentOctetTexts kQuTexts = {2, 0x1F, 0, 1, 3, kQu};
// An all-zero entry with no table, filling the slots of rows that decode fewer than three fields.
const SentOctetTexts kNoTexts = {0, 0, 0, 0, 0, nullptr};

// Types 45 and 46 differ only in the second decoded field: mask 0x01 with two texts against mask
// 0x03 with four. Types 100 and 105 decode the whole octet (0xFF). Only type 103 carries the 7, kA
// and the date format that appends the clock.
const SentCommandRow kCommands104[] = {
    {45, SH_CAUSE_STATION_ADDR, "Прд Тип:45/%d КП:%s Адр:%d Команда ТУ. ",
     "Прд Классификатор переменной структуры != 0x01 для типа информации 45. Обрабатывать не буду.", 0, nullptr,
     nullptr, {kSe, {0, 0x01, 0, 0, 2, kScs}, kQuTexts}},
    {46, SH_CAUSE_STATION_ADDR, "Прд Тип:46/%d КП:%s Адр:%d Команда ТУ. ",
     "Прд Классификатор переменной структуры != 0x01 для типа информации 46. Обрабатывать не буду.", 0, nullptr,
     nullptr, {kSe, {0, 0x03, 0, 0, 4, kDcs}, kQuTexts}},
    {70, SH_CAUSE_STATION_ADDR, "Прд Тип:70/%d КП:%s Адр:%d Информация о конце инициализации. ",
     "Прд Классификатор переменной структуры != 0x01 для типа информации 70. Обрабатывать не буду", 0, nullptr,
     nullptr, {{0, 0x07, 1, 0, 3, kCoi}, kNoTexts, kNoTexts}},
    {100, SH_CAUSE_STATION_ADDR, "Прд Тип:100/%d КП:%s Адр:%d Команда опроса объекта. ",
     "Классификатор переменной структуры != 0x01, %02X для типа 100. Обрабатывать не буду", 0, nullptr, nullptr,
     {{0, 0xFF, 0, 20, 3, kQoi}, kNoTexts, kNoTexts}},
    {103, SH_CAUSE_STATION_ADDR, "Прд время. Тип:103/%d КП:%s Адр:%d",
     "Прд Классификатор переменной структуры != 0x01, %02X для типа 103. Обрабатывать не буду", 7, kA,
     " %02d/%02d/%04d %02d:%02d:%02d.%03d/%d", {kNoTexts, kNoTexts, kNoTexts}},
    {105, SH_CAUSE_STATION_ADDR, "Прд Тип:105/%d КП:%s Адр:%d ",
     "Прд Классификатор переменной структуры != 0x01, %02X для типа 105. Обрабатывать не буду", 0, nullptr, nullptr,
     {{0, 0xFF, 0, 1, 2, kQrp}, kNoTexts, kNoTexts}},
};

}  // namespace

// The counts come from sizeof, so a row added to either table needs no other edit. The two leading
// formats are the short time (minutes, seconds, milliseconds) and the full date and time.
const SentDialect kSentDialect104 = {
    " %02d:%02d.%03d/%02X",
    " %02d/%02d/%04d %02d:%02d:%02d.%03d/%d/%02X",
    false,
    true,
    &CauseLine104,
    kMonitor104,
    sizeof kMonitor104 / sizeof kMonitor104[0],
    kCommands104,
    sizeof kCommands104 / sizeof kCommands104[0],
};

}  // namespace iec101
