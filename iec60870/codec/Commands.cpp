// Received command ASDUs with one object and the calendar check of a time.
#include "Commands.h"

namespace iec101 {

namespace {

// One row per command type: the type identifier and the size of the element that follows the
// object address.
struct CommandRow {
    uint8_t type;
    uint8_t element;
};
// CommandRowOf searches this table in order. A type that is not listed has no row, so it counts as
// no command at all.
const CommandRow kCommandTypes[] = {
    {45, 1}, {46, 1}, {70, 1}, {100, 1}, {101, 1}, {102, 0}, {103, 7}, {105, 1},
};

const CommandRow* CommandRowOf(uint8_t type)
{
    for (const CommandRow& r : kCommandTypes)
        if (r.type == type)
            return &r;
    return nullptr;
}

}  // namespace

unsigned CommandElementSize(uint8_t type)
{
    const CommandRow* r = CommandRowOf(type);
    // Type 102 and an unlisted type both give 0 here. Only CommandFrameLength tells them apart: it
    // gives a real length for 102.
    return r ? r->element : 0;
}

unsigned CommandFrameLength(uint8_t type, const AsduFormat& f)
{
    const CommandRow* r = CommandRowOf(type);
    // The frame ends right after the element. With ioaPos() 7 and a 2-octet object address, type
    // 45 gives 7 + 2 + 1 = 10 and type 103 gives 7 + 2 + 7 = 16.
    return r ? f.ioaPos() + f.len.ioa() + r->element : 0;
}

CommandAsdu ReadCommand(const uint8_t* frame, size_t L, const AsduFormat& f)
{
    // Zero-initialised, so fields that are not read stay 0. That covers octet for types 102 and
    // 103, time for every type but 103, and everything after an early return.
    CommandAsdu c = {};
    c.type = GetType(frame, L, f);
    c.vsq = GetVsq(frame, L, f);
    c.cause = GetCause(frame, L, f);
    c.ca = GetAddrKp(frame, L, f);
    c.ioa = GetAddr(frame, L, f.ioaPos(), f.len);
    const unsigned expected = CommandFrameLength(c.type, f);
    // An unknown type has expected 0 and so never has lengthOk. Any extra or missing byte also
    // fails, because only exact equality passes.
    c.lengthOk = expected != 0 && L == expected;
    // Returning here means the element is read only when L covers it. It also skips type 102,
    // whose element size is 0.
    if (!c.lengthOk || CommandElementSize(c.type) == 0)
        return c;
    const uint8_t* element = frame + f.ioaPos() + f.len.ioa();
    // Type 103 carries a seven-byte CP56Time2a. Every other listed type with an element carries
    // one command octet.
    if (c.type == 103)
        c.time = GetCp56(element);
    else
        c.octet = element[0];
    return c;
}

Confirm MatchConfirmation(const CommandAsdu& rx, const CommandExpect& e)
{
    // lengthOk is tested first, so a short frame's octet (left 0) never decides the S/E
    // comparison.
    if (!rx.lengthOk || rx.type != e.type || rx.ioa != e.ioa || CommandSelect(rx.octet) != e.select ||
        rx.cause.cot != e.cot)
        return Confirm::None;
    return rx.cause.pn ? Confirm::Negative : Confirm::Positive;
}

bool EndsAwaitedConfirmation(const CommandAsdu& rx, const CommandExpect& e)
{
    // This is checked only while an activation confirmation is awaited. The octet and its S/E bit
    // are ignored, so a negative termination of either stage matches.
    return e.cot == 7 && rx.lengthOk && rx.type == e.type && rx.ioa == e.ioa && rx.cause.cot == 10 && rx.cause.pn;
}

const char* const kTextSeRun[2] = {"Команда исполнение.", "Команда выбор."};
const char* const kTextScsRun[2] = {"ТУ отключить.", "ТУ включить."};
const char* const kTextDcs[4] = {"ТУ not permitted. ", "ТУ отключить. ", "ТУ включить. ", "ТУ not permitted. "};
const char* const kTextQu[3] = {"Короткий импульс", "Длинный импульс", "Постоянный выход"};
const char* const kTextRqt[6] = {"Не опрашивается ни один счетчик.", "Запрос счетчиков группы 1.",
                                 "Запрос счетчиков группы 2.", "Запрос счетчиков группы 3.",
                                 "Запрос счетчиков группы 4.", "Общий запрос счетчиков."};
const char* const kTextFrz[4] = {"Нет останова или возврата в исходное состояние",
                                 "Счетчик остановить без возврата в исходное состояние",
                                 "Счетчик остановить с возвратом в исходное состояние",
                                 "Счетчик возвратить в исходное состояние"};
const char* const kTextQrp[2] = {"Общая установка процесса в исходное состояние",
                                 "Сброс информации, хранимой в буфере событий"};

bool Cp56InCalendar(const Cp56& t)
{
    // The year, the invalid and summer-time bits and the day of week are not checked here.
    if (t.ms >= 60000 || t.minute >= 60 || t.hour >= 24 || t.month < 1 || t.month > 12 || t.day < 1)
        return false;
    static const uint8_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const unsigned year = 2000u + t.year;
    // The Gregorian rule applied to 2000 + year. Year 0 gives 2000, divisible by 400, so a leap
    // year. Year 24 gives 2024, a leap year. Year 100 gives 2100, not a leap year.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // February gains a day in a leap year. Month 2 of year 24 allows day 29, while month 2 of year
    // 23 rejects day 29.
    const unsigned last = kDays[t.month - 1] + (t.month == 2 && leap ? 1 : 0);
    return t.day <= last;
}

}  // namespace iec101
