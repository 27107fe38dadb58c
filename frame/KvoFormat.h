// printf into a std::string of any length: texts of the frame and the plug-ins
// are not cut at a fixed buffer.
#ifndef KVO_FORMAT_H
#define KVO_FORMAT_H

#include <stdarg.h>

#include <string>

// Formats into out; false (out empty) when the format cannot be expanded.
bool KvoVFormat(std::string& out, const char* format, va_list ap);

// The formatted text, empty when the format cannot be expanded.
std::string KvoFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Cuts s to at most maxBytes without leaving part of a UTF-8 character at its
// end.
void KvoCutUtf8(std::string& s, size_t maxBytes);

#endif
