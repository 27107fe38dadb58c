// printf into a std::string of any length.
#include "KvoFormat.h"

#include <stdio.h>

bool KvoVFormat(std::string& out, const char* format, va_list ap)
{
    out.clear();
    // most texts fit the stack buffer; a longer one is formatted again at its size
    char small[512];
    va_list again;
    va_copy(again, ap);
    int n = vsnprintf(small, sizeof small, format, ap);
    if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
        out.assign(small, static_cast<size_t>(n));
    } else if (n >= 0) {
        out.resize(static_cast<size_t>(n) + 1);
        vsnprintf(&out[0], out.size(), format, again);
        out.resize(static_cast<size_t>(n));
    }
    va_end(again);
    return n >= 0;
}

std::string KvoFormat(const char* format, ...)
{
    std::string out;
    va_list ap;
    va_start(ap, format);
    KvoVFormat(out, format, ap);
    va_end(ap);
    return out;
}

void KvoCutUtf8(std::string& s, size_t maxBytes)
{
    if (s.size() <= maxBytes)
        return;
    size_t n = maxBytes;
    // back over continuation octets to the start of the character that is cut
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80)
        --n;
    s.resize(n);
}
