// Values between host tags and BACnet application values.
#include "Values.h"

#include <float.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <limits>

namespace bacvalue {

namespace {

// Encodes one code point in one to three UTF-8 octets, so it takes values only up to 0xFFFF, which
// is all that ISO 8859-1 and UCS-2 give. Example: 0xE9 gives 0xC0|(0xE9>>6) = 0xC3, then
// 0x80|(0xE9&0x3F) = 0xA9.
void PutUtf8(uint32_t cp, std::string* out)
{
    if (cp < 0x80) {
        out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// An unsigned value above INT64_MAX clamps to it: 2^64-1 becomes 2^63-1 instead of turning
// negative.
int64_t SaturateI64(uint64_t v)
{
    return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                           : static_cast<int64_t>(v);
}

// strtoll and strtod as the C library reads them (both saturate; no number
// gives 0).
int64_t TextInt(const std::string& s)
{
    return strtoll(s.c_str(), nullptr, 10);
}

double TextDouble(const std::string& s)
{
    return strtod(s.c_str(), nullptr);
}

std::string PrintF(double d)
{
    // "%f" of the largest double has 316 characters before the point
    char buf[400];
    // snprintf returns the length it would have written, which may exceed the buffer, so the
    // result is cut to what the buffer really holds.
    int n = snprintf(buf, sizeof buf, "%f", d);
    if (n < 0)
        return std::string();
    return std::string(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

}  // namespace

uint64_t SaturateU64(double d)
{
    // NaN, zero and every negative value give 0; a positive fraction truncates toward zero, so 0.7
    // gives 0.
    if (isnan(d) || d <= 0)
        return 0;
    // 2^64 is exact in a double, and every double below it fits uint64_t, so the cast below cannot
    // overflow.
    if (d >= 18446744073709551616.0)  // 2^64
        return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(d);
}

int32_t SaturateI32(double d)
{
    if (isnan(d))
        return 0;
    // Both bounds are exact in a double, so a value at or past either end returns that end, and
    // only values strictly inside reach the truncating cast.
    if (d <= static_cast<double>(std::numeric_limits<int32_t>::min()))
        return std::numeric_limits<int32_t>::min();
    if (d >= static_cast<double>(std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(d);
}

int32_t SaturateI32(int64_t v)
{
    if (v < std::numeric_limits<int32_t>::min())
        return std::numeric_limits<int32_t>::min();
    if (v > std::numeric_limits<int32_t>::max())
        return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(v);
}

float SaturateFloat(double d)
{
    // infinities and NaN go as they are; a finite value beyond the float range
    // takes its largest value of that sign
    if (isnan(d) || isinf(d))
        return static_cast<float>(d);
    if (d > FLT_MAX)
        return FLT_MAX;
    if (d < -FLT_MAX)
        return -FLT_MAX;
    return static_cast<float>(d);
}

bool CharStringToUtf8(const std::string& octets, uint8_t charset, std::string* out)
{
    out->clear();
    switch (charset) {
    // UTF-8 octets are copied as they are, without checking that they form valid UTF-8.
    case bacnet::kCharsetUtf8:
        *out = octets;
        return true;
    case bacnet::kCharsetIso8859_1:
        for (unsigned char c : octets)
            PutUtf8(c, out);
        return true;
    case bacnet::kCharsetUcs2:
        // UCS-2 needs two octets per character; an odd count is refused and out is left empty.
        if (octets.size() % 2 != 0)
            return false;
        for (size_t i = 0; i < octets.size(); i += 2) {
            // Each pair is read big endian: octets 0x00 0x41 give U+0041.
            uint32_t cp = static_cast<uint32_t>(static_cast<unsigned char>(octets[i])) << 8 |
                          static_cast<unsigned char>(octets[i + 1]);
            if (cp >= 0xD800 && cp <= 0xDFFF)
                cp = 0xFFFD;  // UCS-2 has no surrogates
            PutUtf8(cp, out);
        }
        return true;
    default:
        return false;
    }
}

// out is reset first, so a false return leaves a HostValue of type 0 with empty text.
bool ToHost(const bacnet::AppValue& v, HostValue* out, std::string* why)
{
    *out = HostValue();
    switch (v.tag) {
    case bacnet::kTagBoolean:
        out->type = 1;
        out->b = v.boolean ? 1 : 0;
        return true;
    case bacnet::kTagUnsigned:
    case bacnet::kTagEnumerated:
        out->type = 2;
        // Enumerated values share unsignedValue with unsigned ones and become host integers in the
        // same way.
        out->i = SaturateI64(v.unsignedValue);
        return true;
    case bacnet::kTagSigned:
        out->type = 2;
        out->i = v.signedValue;
        return true;
    case bacnet::kTagReal:
        out->type = 3;
        out->d = static_cast<double>(v.real);
        return true;
    case bacnet::kTagDouble:
        out->type = 3;
        out->d = v.dbl;
        return true;
    case bacnet::kTagCharString:
        if (!CharStringToUtf8(v.bytes, v.charset, &out->text)) {
            char b[48];
            snprintf(b, sizeof b, "character-string charset %u", static_cast<unsigned>(v.charset));
            *why = b;
            return false;
        }
        // The limit counts UTF-8 octets, not characters: a 37-octet text stays inline as type 5,
        // and a 38-octet one becomes type 4.
        out->type = out->text.size() <= kInlineTextMax ? 5 : 4;
        return true;
    case bacnet::kTagNull:
        *why = "null";
        return false;
    case bacnet::kTagOctetString:
        *why = "octet-string";
        return false;
    case bacnet::kTagBitString:
        *why = "bit-string";
        return false;
    case bacnet::kTagDate:
        *why = "date";
        return false;
    case bacnet::kTagTime:
        *why = "time";
        return false;
    case bacnet::kTagObjectId:
        *why = "object-identifier";
        return false;
    // Any tag outside the cases above is named by its number in the reason.
    default:
        *why = "tag " + std::to_string(v.tag);
        return false;
    }
}

double TraceNumber(const HostValue& v)
{
    switch (v.type) {
    case 1: return v.b;
    case 2: return static_cast<double>(v.i);
    case 3: return v.d;
    default: return 0;
    }
}

WriteResult ToWire(int32_t propType, const Routed& in, bacnet::AppValue* out)
{
    // For a boolean host value the 0 or 1 is expected in i, so type 1 is handled as an integer;
    // types 0 and 4, and any other, send nothing.
    uint8_t type = in.type == 1 ? 2 : in.type;
    if (type != 2 && type != 3 && type != 5)
        return WriteResult::NotQueued;
    // Only the low 8 bits of prop_type choose the application tag, so 0x104 and 4 give the same
    // tag.
    const uint8_t tag = static_cast<uint8_t>(propType & 0xFF);
    *out = bacnet::AppValue();
    out->tag = tag;
    switch (tag) {
    case bacnet::kTagNull:
        return WriteResult::Queued;
    case bacnet::kTagBoolean:
        // A text counts as true only when it is exactly "true"; "TRUE" or "1" give false.
        out->boolean = type == 2 ? in.i != 0 : type == 3 ? in.d != 0.0 : in.text == "true";
        return WriteResult::Queued;
    case bacnet::kTagUnsigned:
        // an integer or a text number goes as its 64-bit pattern: -1 is all ones
        out->unsignedValue = type == 2   ? static_cast<uint64_t>(in.i)
                             : type == 3 ? SaturateU64(in.d)
                                         : static_cast<uint64_t>(TextInt(in.text));
        return WriteResult::Queued;
    case bacnet::kTagSigned:
        // The target is 64 bits wide, but every source is clamped to the 32-bit range, so
        // 5000000000 goes as 2147483647.
        out->signedValue = type == 2 ? SaturateI32(in.i) : type == 3 ? SaturateI32(in.d) : SaturateI32(TextInt(in.text));
        return WriteResult::Queued;
    case bacnet::kTagReal:
        out->real = SaturateFloat(type == 2 ? static_cast<double>(in.i) : type == 3 ? in.d : TextDouble(in.text));
        return WriteResult::Queued;
    case bacnet::kTagDouble:
        out->dbl = type == 2 ? static_cast<double>(in.i) : type == 3 ? in.d : TextDouble(in.text);
        return WriteResult::Queued;
    case bacnet::kTagCharString:
        out->charset = bacnet::kCharsetUtf8;
        // Integers go as decimal digits; doubles go through "%f", so 1.5 becomes "1.500000".
        out->bytes = type == 2 ? std::to_string(in.i) : type == 3 ? PrintF(in.d) : in.text;
        return WriteResult::Queued;
    case bacnet::kTagEnumerated: {
        double d = type == 2 ? static_cast<double>(in.i) : type == 3 ? in.d : TextDouble(in.text);
        // An integer is range-checked on its exact value and sent from i, so its precision does
        // not pass through the double.
        if (type == 2 && (in.i < 0 || in.i > 0xFFFFFFFFll))
            return WriteResult::OutOfRange;
        if (isnan(d))
            return WriteResult::OutOfRange;
        // Doubles and text numbers are truncated toward zero: 3.9 gives 3, and -0.5 gives -0.0,
        // which is not below 0 and so goes as 0. A text that is no number reads as 0.
        d = trunc(d);
        if (d < 0 || d > 4294967295.0)
            return WriteResult::OutOfRange;
        out->unsignedValue = type == 2 ? static_cast<uint64_t>(in.i) : static_cast<uint64_t>(d);
        return WriteResult::Queued;
    }
    default:
        // Null excepted, every tag the switch does not name, octet and bit strings, date, time and
        // object identifier among them, has no write form here.
        return WriteResult::BadPropType;
    }
}

}  // namespace bacvalue
