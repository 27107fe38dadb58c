// Received command ASDUs with one object and the calendar check of a time.
#include "Commands.h"

namespace iec101 {

// Returns the octets of the one information element that follows the object address for a command
// type. Types 45, 46, 70, 100 and 105 carry one octet and type 103 carries a seven-octet time. Any
// other type gives 0, and the callers treat that as a frame they do not accept.
unsigned CommandElementSize(uint8_t type)
{
    switch (type) {
    case 45:
    case 46:
    case 70:
    case 100:
    case 105:
        return 1;
    case 103:
        return 7;
    default:
        return 0;
    }
}

// The expected length is the object address position, then the address octets, then the element.
// For example, with ioaPos 5, a two-octet object address and type 45, the length is 5 + 2 + 1 = 8.
// An unknown type gives 0 rather than a length.
unsigned CommandFrameLength(uint8_t type, const AsduFormat& f)
{
    const unsigned e = CommandElementSize(type);
    return e ? f.ioaPos() + f.len.ioa() + e : 0;
}

CommandAsdu ReadCommand(const uint8_t* frame, size_t L, const AsduFormat& f)
{
    CommandAsdu c = {};
    c.type = GetType(frame, L, f);
    c.vsq = GetVsq(frame, L, f);
    c.cause = GetCause(frame, L, f);
    c.ca = GetAddrKp(frame, L, f);
    c.ioa = GetAddr(frame, L, f.ioaPos(), f.len);
    const unsigned expected = CommandFrameLength(c.type, f);
    // The header fields above are read whatever the length is. The element is read only when L
    // matches exactly, so a short frame is never read past its end.
    c.lengthOk = expected != 0 && L == expected;
    if (!c.lengthOk)
        return c;
    const uint8_t* element = frame + f.ioaPos() + f.len.ioa();
    if (c.type == 103)
        c.time = GetCp56(element);
    else
        c.octet = element[0];
    return c;
}

bool Cp56InCalendar(const Cp56& t)
{
    // The year is taken as 2000 plus the two-digit year. For example, year 24 gives 2024, which is
    // a leap year, so 29 February passes; in a year not divisible by 4, day 29 of month 2 fails.
    if (t.ms >= 60000 || t.minute >= 60 || t.hour >= 24 || t.month < 1 || t.month > 12 || t.day < 1)
        return false;
    static const uint8_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const unsigned year = 2000u + t.year;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const unsigned last = kDays[t.month - 1] + (t.month == 2 && leap ? 1 : 0);
    return t.day <= last;
}

}  // namespace iec101
