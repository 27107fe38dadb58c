// ASDU header field readers and writers, cause classification and names.
#include "AsduHeader.h"

#include <stdio.h>

namespace iec101 {

// n is capped at 4, and n of 0 gives 0; the octets 0x34 0x12 with n 2 read as 0x1234.
uint32_t ReadLE(const uint8_t* p, unsigned n)
{
    uint32_t v = 0;
    for (unsigned i = 0; i < n && i < 4; ++i)
        v |= static_cast<uint32_t>(p[i]) << (8 * i);
    return v;
}

// Octets past n are untouched, and the high bytes of v are dropped when n is below 4.
void WriteLE(uint8_t* p, uint32_t v, unsigned n)
{
    for (unsigned i = 0; i < n && i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

namespace {

// A null frame or a field that would pass size reads as 0, the same value a real zero field gives.
uint32_t Field(const uint8_t* frame, size_t size, size_t pos, unsigned n)
{
    if (!frame || pos + n > size)
        return 0;
    return ReadLE(frame + pos, n);
}

}  // namespace

uint32_t GetLinkAddr(const uint8_t* frame, size_t size, const Lengths& len)
{
    // In an IEC 101 frame given from C, the link address starts just after C at position 1.
    return Field(frame, size, 1, len.link());
}

uint8_t GetType(const uint8_t* frame, size_t size, const AsduFormat& f)
{
    return static_cast<uint8_t>(Field(frame, size, f.typePos, 1));
}

uint8_t GetVsq(const uint8_t* frame, size_t size, const AsduFormat& f)
{
    return static_cast<uint8_t>(Field(frame, size, f.vsqPos(), 1));
}

// pn and test keep their bit values 0x40 and 0x80, not 1. With a one-octet cause v is below 256,
// so originator is 0.
Cause GetCause(const uint8_t* frame, size_t size, const AsduFormat& f)
{
    Cause c = {0, 0, 0, 0};
    uint32_t v = Field(frame, size, f.cotPos(), f.len.cot());
    c.cot = static_cast<uint8_t>(v & 0x3F);
    c.pn = static_cast<uint8_t>(v & 0x40);
    c.test = static_cast<uint8_t>(v & 0x80);
    c.originator = static_cast<uint8_t>(v >> 8);
    return c;
}

uint32_t GetAddrKp(const uint8_t* frame, size_t size, const AsduFormat& f)
{
    return Field(frame, size, f.caPos(), f.len.ca());
}

uint32_t GetAddr(const uint8_t* frame, size_t size, size_t pos, const Lengths& len)
{
    return Field(frame, size, pos, len.ioa());
}

// Any length other than 1 gives the two-octet broadcast address.
uint32_t BroadcastCa(const Lengths& len)
{
    return len.ca() == 1 ? 0xFFu : 0xFFFFu;
}

uint32_t BroadcastLink(const Lengths& len)
{
    return len.link() == 0 ? 0u : len.link() == 1 ? 0xFFu : 0xFFFFu;
}

unsigned AddLinkAddr(uint8_t* at, uint32_t linkAddress, const Lengths& len)
{
    WriteLE(at, linkAddress, len.link());
    return len.link();
}

unsigned AddCause(uint8_t* at, uint16_t cause, const Lengths& len)
{
    WriteLE(at, cause, len.cot());
    return len.cot();
}

unsigned AddCa(uint8_t* at, uint32_t ca, const Lengths& len)
{
    WriteLE(at, ca, len.ca());
    return len.ca();
}

unsigned AddAddr(uint8_t* at, uint32_t ioa, const Lengths& len)
{
    WriteLE(at, ioa, len.ioa());
    return len.ioa();
}

// 37 is refused unless accept37 is set; 0 and every value from 50 on are unknown.
CauseVerdict ClassifyCause(uint16_t cot, bool accept37)
{
    if ((cot >= 1 && cot <= 12) || (cot >= 20 && cot <= 22) || (cot >= 44 && cot <= 47) || (accept37 && cot == 37))
        return CAUSE_ACCEPTED;
    if (cot >= 13 && cot <= 49)
        return CAUSE_REFUSED;
    return CAUSE_UNKNOWN;
}

// Causes 1 to 13 come straight from the table. Group numbers count from the first group cause: 21
// gives group 1 and 36 gives 16, while 38 to 41 give counter groups 1 to 4. Causes 14 to 19, 42
// and 43 print as bare numbers.
const char* CauseName(uint16_t cot, char* buf, size_t size, bool lowerCase47)
{
    static const char* const kNames[] = {
        nullptr,
        "Периодическая/циклическая передача",
        "Фоновое сканирование",
        "Спорадическая передача",
        "Сообщение об инициализации",
        "Запрос или запрашиваемые данные",
        "Активизация",
        "Подтверждение активации",
        "Деактивация",
        "Подтверждение деактивации",
        "Завершение активации",
        "Обратная информация, вызванная удаленной командой",
        "Обратная информация, вызванная местной командой",
        "Передача файлов",
    };
    if (cot >= 1 && cot <= 13)
        return kNames[cot];
    if (cot == 20)
        return "Общий опрос";
    if (cot >= 21 && cot <= 36)
        snprintf(buf, size, "Опрос группы %d", cot - 20);
    else if (cot == 37)
        return "Общий опрос счетчиков";
    else if (cot >= 38 && cot <= 41)
        snprintf(buf, size, "Запрос счетчиков группы %d", cot - 37);
    else if (cot == 44)
        return "Неизвестный тип идентификатора";
    else if (cot == 45)
        return "Неизвестная причина передачи";
    else if (cot == 46)
        return "Неизвестный общий адрес станции";
    else if (cot == 47)
        return lowerCase47 ? "Неизвестный адрес объекта информации" : "Неизвестный Адрес объекта информации";
    else if (cot == 48)
        return "Конец передачи среза в формате ЖЭТ";
    else if (cot == 49)
        return "Квитанция ЖЭТ";
    else if (cot >= 14 && cot <= 43)
        snprintf(buf, size, "%d", cot);
    else
        return nullptr;
    // buf is returned only when snprintf formed the text; every other case returns a constant or
    // null.
    return buf;
}

}  // namespace iec101
