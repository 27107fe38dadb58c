// Received monitor ASDUs through the built plug-in: every type and SQ form to
// host tag values, quality flags and times; refused causes, lengths and time
// tags; the tag and line conversions; the reserve channel.  Local time is
// pinned three hours east of UTC.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "iec101_kp_util.h"

using namespace iec101test;
using iec101peer::asdu;
using iec101peer::cat;
using iec101peer::hex;
using iec101peer::unhex;

namespace {

// Fixed-length FT1.2 frame that confirms a request from link address 1: start 0x10, control 00,
// address 01, checksum 01 (the sum of control and address) and end 0x16.
const char kAck[] = "10 00 01 01 16";
// 13.12.2026 10:15:30.250, local time
const char kT[] = "2A 76 0F 0A 0D 0C 1A";
// The source time that kT must decode to. Its bytes 2A 76 read as 0x762A = 30250 ms (30.250 s),
// then minute 15, hour 10, day 13, month 12 and year 26. With local time three hours east, 10:15
// local becomes 07:15 UTC.
const double kTime = utcSeconds(2026, 12, 13, 7, 15, 30) + 0.25;

// Maps an information object address to the tag id of its input tag. Address 300 gives tag 10300,
// which is the "N10300" in the archive traces.
uint32_t tagOf(uint32_t address)
{
    return 10000 + address;
}

// Input tags: points 100-115, bitstring points 10-41, points 200-215,
// measured values 300-303, 400 with bSign, 401 with bIN.
std::string decodeTags()
{
    std::string t = "[";
    auto add = [&](uint32_t a, const std::string& props = "") {
        // Anything past the opening "[" means an entry is already there, so a separator goes in
        // first.
        if (t.size() > 1)
            t += ", ";
        t += inTag(tagOf(a), a, props);
    };
    for (uint32_t a = 100; a <= 115; ++a)
        add(a);
    for (uint32_t a = 10; a <= 41; ++a)
        add(a);
    for (uint32_t a = 200; a <= 215; ++a)
        add(a);
    for (uint32_t a = 300; a <= 303; ++a)
        add(a);
    // With bSign, 400 reads FF FF as -1 in the type 9 row, while 300 reads the same bytes as
    // 65535.
    add(400, R"(, "bSign": true)");
    // With bIN, 401 writes 0 from SIQ 0x09 and 1 from 0x01. Address 100, which has no bIN, writes
    // 1 from 0x09.
    add(401, R"(, "bIN": true)");
    return t + "]";
}

// What one object must write.
struct Write {
    uint32_t address;
    double value;
    // Host flag bits the tag must get, as mapped from the object's quality. IV (0x80) becomes 0x2,
    // BL (0x10) becomes 0x8, IV with OV (0x81) becomes 0x42, and double point states 0 and 3
    // become 0x30000.
    uint32_t flags;
    double dtcp;   // 0: none
};

struct Row {
    const char* name;
    // ASDU type identification.
    uint8_t type;
    // Variable structure qualifier: bit 7 is SQ and the low seven bits are the object count. For
    // example, 0x83 is one address followed by three elements.
    uint8_t vsq;
    // Cause of transmission. 3 and 20 are accepted. 0, 13 and 48 are refused and answered with a
    // mirror.
    uint8_t cause;
    // Hex text of everything after the ASDU's common address: object addresses, elements and time
    // tags.
    std::string objects;
    // Every tag in this list must be written exactly once, and no other tag may be written.
    std::vector<Write> writes;
    std::string answer;                // "" dropped: the link's confirmation only; a mirror waits as class 1 data
    std::vector<std::string> traces;   // exact lines
};

// Integer-valued expectation. With the default flags and dtcp it means "no quality bits, no source
// time".
Write pt(uint32_t a, int v, uint32_t f = 0, double t = 0) { return Write{a, static_cast<double>(v), f, t}; }

// Expands a bitstring into count consecutive addresses, where bit i of set goes to address from +
// i. For example, bits(10, 32, 0x80000001) gives 1 at addresses 10 and 41 and 0 at the other
// thirty.
std::vector<Write> bits(uint32_t from, uint32_t count, uint64_t set, uint32_t flags = 0, double t = 0)
{
    std::vector<Write> w;
    for (uint32_t i = 0; i < count; ++i)
        w.push_back(Write{from + i, static_cast<double>((set >> i) & 1), flags, t});
    return w;
}

// Expected refusal of an ASDU. The cause byte 0x6D is cause 45 (unknown cause) with the
// negative-confirmation bit 0x40. The common address is 1, and the objects are echoed unchanged.
// Everything is wrapped in a variable frame with control 0x08 for link address 1.
std::string mirror45(uint8_t type, uint8_t vsq, const std::string& objects)
{
    Bytes a = cat({{type, vsq, 0x6D, 0x01}, unhex(objects)});
    return hex(iec101peer::varFrame(0x08, 1, a, iec101peer::Lengths()));
}

std::vector<Row> rows()
{
    // Lets rows append the CP56 tag to their object text with +.
    const std::string T = kT;
    // Rows run in order on one line, so each row sees the link state the previous rows left. One
    // worked row is "30 month 13, hour 24": its time bytes give hour 24, day 1, month 13, year 26.
    // That rolls over to 2 January 2027 at 00:00 local, which is 21:00 UTC on 1 January. One
    // length row is type 13 with VSQ 0x7F: the station expects 6 + 127 × 7 = 895 bytes but
    // receives 6 + 7 = 13.
    std::vector<Row> r = {
        {"1 SQ=0", 1, 0x02, 3, "64 00 01 65 00 00", {pt(100, 1), pt(101, 0)}, kAck,
         {"Прм ТС Тип:1/3 КП:1 Адр:100 Зн-е:1/00", "Прм ТС Тип:1/3 КП:1 Адр:101 Зн-е:0/00"}},
        {"1 SQ=1 from 100", 1, 0x83, 3, "64 00 01 00 01", {pt(100, 1), pt(101, 0), pt(102, 1)}, kAck, {}},
        {"2 CP24 traced only", 2, 0x01, 3, "64 00 81 2A 76 0F", {pt(100, 1, 0x2)}, kAck,
         {"Прм ТС Тип:2/3 КП:1 Адр:100 Зн-е:1/80 Время 15:30.250"}},
        {"3 DPI 0-3", 3, 0x04, 3, "6E 00 00 6F 00 01 70 00 02 71 00 03",
         {pt(110, 0, 0x30000), pt(111, 0), pt(112, 1), pt(113, 1, 0x30000)}, kAck,
         {"Прм ТС Тип:3/3 КП:1 Адр:110 Зн-е:0/00(НС=0)", "Прм ТС Тип:3/3 КП:1 Адр:111 Зн-е:0/00",
          "Прм ТС Тип:3/3 КП:1 Адр:112 Зн-е:1/00", "Прм ТС Тип:3/3 КП:1 Адр:113 Зн-е:1/00(НС=3)"}},
        {"4 SQ=1 CP24", 4, 0x82, 3, "6E 00 02 01 2A 76 0F", {pt(110, 1), pt(111, 0)}, kAck, {}},
        {"5 VTI", 5, 0x04, 3, "2C 01 7F 00 2D 01 3F 00 2E 01 C0 00 2F 01 80 00",
         {pt(300, -1), pt(301, 63), pt(302, -64), pt(303, 0)}, kAck, {"Прм МДИ Тип:5/3 КП:1 Адр:300 Зн-е:-1/00"}},
        {"6 SQ=1 CP24", 6, 0x81, 3, "2C 01 05 10 2A 76 0F", {pt(300, 5, 0x8)}, kAck, {}},
        {"7 BSI at 10", 7, 0x01, 3, "0A 00 01 00 00 80 00", bits(10, 32, 0x80000001ull), kAck,
         {"Прм ТС Тип:7/3 КП:1 Адр:41 Зн-е:1/00"}},
        {"7 SQ=1 not decoded", 7, 0x81, 3, "0A 00 01 00 00 80 00", {}, kAck, {}},
        {"8 BSI CP24", 8, 0x01, 3, "0A 00 FF FF FF FF 10 2A 76 0F", bits(10, 32, 0xFFFFFFFFull, 0x8), kAck, {}},
        {"9 NVA, bSign", 9, 0x02, 3, "2C 01 FF FF 00 90 01 FF FF 00", {pt(300, 65535), pt(400, -1)}, kAck, {}},
        {"10 NVA CP24", 10, 0x01, 3, "2C 01 E8 03 80 2A 76 0F", {pt(300, 1000, 0x2)}, kAck, {}},
        {"11 SVA decimals", 11, 0x01, 3, "2C 01 D2 04 02", {Write{300, 123.4, 0, 0}}, kAck,
         {"Прм ТИ Тип:11/3 КП:1 Адр:300 Зн-е:1234/02 Коэф:1",
          "Запись в архив N10300 123.400   флаг:0 01/01/1970 03:00:00.000"}},
        {"12 SVA CP24", 12, 0x01, 3, "2C 01 D2 04 04 2A 76 0F", {Write{300, 12.34, 0, 0}}, kAck, {}},
        {"13 float", 13, 0x01, 3, "2C 01 00 00 C0 3F 81", {Write{300, 1.5, 0x42, 0}}, kAck,
         {"Прм ТИ Тип:13/3 КП:1 Адр:300 Зн-е: 1.500/81"}},
        {"14 float CP24", 14, 0x01, 3, "2C 01 00 00 C0 BF 00 2A 76 0F", {Write{300, -1.5, 0, 0}}, kAck, {}},
        {"15 BCR 2^24+1", 15, 0x01, 3, "2C 01 01 00 00 01 80", {pt(300, 16777217, 0x2)}, kAck,
         {"Прм ТИИ Тип:15/3 КП:1 Адр:300 Зн-е:16777217/80 N-П:0"}},
        {"16 BCR CP24", 16, 0x01, 3, "2C 01 05 00 00 00 61 2A 76 0F", {pt(300, 5)}, kAck,
         {"Прм ТИИ Тип:16/3 КП:1 Адр:300 Зн-е:5/61. N-П:1. Время 15:30.250"}},
        {"21 NVA", 21, 0x82, 3, "2C 01 34 12 FF FF", {pt(300, 0x1234), pt(301, 65535)}, kAck,
         {"Прм ТИ Тип:21/3 КП:1 Адр:301 Зн-е:65535"}},
        {"30 second object without month", 30, 0x02, 3, "64 00 01 " + T + " 65 00 01 2A 76 0F 0A 0D 00 1A",
         {pt(100, 1, 0, kTime)}, kAck,
         {"Прм ТС Тип:30/3 КП:1 Адр:100 Зн-е:1/00 13/12/2026 10:15:30.250/0",
          "Прм параметр с некорректным временем. Обрабатывать не буду",
          "Прм ТС Тип:30/3 КП:1 Адр:101 Зн-е:1/00 13/00/2026 10:15:30.250/0"}},
        {"30 SQ=1 year 100", 30, 0x81, 3, "64 00 01 2A 76 0F 0A 0D 0C 64", {}, "",
         {"Прм параметр с некорректным временем. Обрабатывать не буду",
          "Прм ТС Тип:30/3 КП:1 Адр:100 13/12/2100 10:15:30.250/0"}},
        {"30 SQ=1 year 38", 30, 0x81, 3, "64 00 01 2A 76 0F 0A 0D 0C 26",
         {pt(100, 1, 0, utcSeconds(2038, 12, 13, 7, 15, 30) + 0.25)}, kAck, {}},
        {"30 SQ=1 year 40 (29 February)", 30, 0x81, 3, "64 00 01 2A 76 0F 0A 1D 02 28",
         {pt(100, 1, 0, utcSeconds(2040, 2, 29, 7, 15, 30) + 0.25)}, kAck,
         {"Прм ТС Тип:30/3 КП:1 Адр:100 Зн-е:1/00 29/02/2040 10:15:30.250/0"}},
        {"36 year 99", 36, 0x01, 3, "2C 01 00 00 20 41 00 2A 76 0F 0A 1F 0C 63",
         {Write{300, 10.0, 0, utcSeconds(2099, 12, 31, 7, 15, 30) + 0.25}}, kAck, {}},
        {"30 month 13, hour 24", 30, 0x01, 3, "64 00 01 00 00 00 18 01 0D 1A",
         {pt(100, 1, 0, utcSeconds(2027, 1, 1, 21, 0, 0))}, kAck, {}},
        {"31", 31, 0x01, 3, "6E 00 02 " + T, {pt(110, 1, 0, kTime)}, kAck, {}},
        {"32", 32, 0x01, 3, "2C 01 05 00 " + T, {pt(300, 5, 0, kTime)}, kAck, {}},
        {"33", 33, 0x01, 3, "0A 00 01 00 00 00 00 " + T, bits(10, 32, 1, 0, kTime), kAck, {}},
        {"33 SQ=1 not decoded", 33, 0x81, 3, "0A 00 01 00 00 00 00 " + T, {}, kAck, {}},
        {"34", 34, 0x01, 3, "2C 01 10 00 00 " + T, {pt(300, 16, 0, kTime)}, kAck, {}},
        {"35 code 3", 35, 0x01, 3, "2C 01 39 30 06 " + T, {Write{300, 12.345, 0, kTime}}, kAck,
         {"Прм ТИ Тип:35/3 КП:1 Адр:300 Зн-е:12345/06 Коэф:3 13/12/2026 10:15:30.250/0"}},
        {"36", 36, 0x01, 3, "2C 01 00 00 20 41 00 " + T, {Write{300, 10.0, 0, kTime}}, kAck, {}},
        {"37", 37, 0x01, 3, "2C 01 FF FF FF FF 80 " + T, {Write{300, 4294967295.0, 0x2, kTime}}, kAck, {}},
        {"136 SQ=1 at 200", 136, 0x82, 3, "C8 00 01 80 " + T, bits(200, 16, 0x8001, 0, kTime), kAck, {}},
        {"136 SQ=0 not decoded", 136, 0x01, 3, "C8 00 01 " + T, {}, kAck, {}},
        {"137", 137, 0x01, 3, "2C 01 00 00 80 3F", {Write{300, 1.0, 0, 0}}, kAck,
         {"Прм ТИ Тип:137/3 КП:1 Адр:300 Зн-е: 1.000"}},
        {"138 SQ=0, one time for both", 138, 0x02, 3, "2C 01 00 00 80 3F 2D 01 00 00 00 40 " + T,
         {Write{300, 1.0, 0, kTime}, Write{301, 2.0, 0, kTime}}, kAck, {}},
        {"138 SQ=0 invalid time", 138, 0x02, 3, "2C 01 00 00 80 3F 2D 01 00 00 00 40 2A 76 0F 0A 00 0C 1A", {},
         kAck, {"Прм ТИ Тип:138/3 КП:1 Адр:301 00/12/2026 10:15:30.250/0"}},
        {"139", 139, 0x82, 3, "2C 01 FF 07", {pt(300, 255), pt(301, 7)}, kAck, {}},
        {"143 SQ=0", 143, 0x01, 3, "2C 01 E8 03 00 " + T, {pt(300, 1000, 0, kTime)}, kAck, {}},
        {"144 SQ=1", 144, 0x81, 3, "2C 01 E8 03 02 " + T, {Write{300, 100.0, 0, kTime}}, kAck, {}},
        {"145 SQ=0", 145, 0x01, 3, "2C 01 00 00 80 3F 00 " + T, {Write{300, 1.0, 0, kTime}}, kAck, {}},
        {"146 SQ=1", 146, 0x81, 3, "2C 01 07 00 00 00 00 " + T, {pt(300, 7, 0, kTime)}, kAck, {}},
        {"146 SQ=0 not decoded", 146, 0x01, 3, "2C 01 07 00 00 00 00 " + T, {}, kAck, {}},
        // the other form of every type
        {"2 SQ=1", 2, 0x82, 3, "64 00 01 00 2A 76 0F", {pt(100, 1), pt(101, 0)}, kAck, {}},
        {"3 SQ=1", 3, 0x82, 3, "6E 00 01 02", {pt(110, 0), pt(111, 1)}, kAck, {}},
        {"4 SQ=0", 4, 0x01, 3, "6E 00 03 2A 76 0F", {pt(110, 1, 0x30000)}, kAck,
         {"Прм ТС Тип:4/3 КП:1 Адр:110 Зн-е:1/00(НС=3) Время 15:30.250"}},
        {"5 SQ=1", 5, 0x82, 3, "2C 01 01 00 02 00", {pt(300, 1), pt(301, 2)}, kAck, {}},
        {"6 SQ=0", 6, 0x01, 3, "2C 01 7E 00 2A 76 0F", {pt(300, -2)}, kAck, {}},
        {"8 SQ=1 not decoded", 8, 0x81, 3, "0A 00 01 00 00 80 00 2A 76 0F", {}, kAck, {}},
        {"9 SQ=1", 9, 0x82, 3, "2C 01 01 00 00 02 00 00", {pt(300, 1), pt(301, 2)}, kAck, {}},
        {"10 SQ=1", 10, 0x81, 3, "2C 01 03 00 00 2A 76 0F", {pt(300, 3)}, kAck, {}},
        {"11 SQ=1", 11, 0x82, 3, "2C 01 0A 00 02 14 00 00", {pt(300, 1), pt(301, 20)}, kAck, {}},
        {"12 SQ=1", 12, 0x81, 3, "2C 01 64 00 06 2A 76 0F", {Write{300, 0.1, 0, 0}}, kAck, {}},
        {"13 SQ=1", 13, 0x82, 3, "2C 01 00 00 80 3F 00 00 00 00 40 00", {pt(300, 1), pt(301, 2)}, kAck, {}},
        {"14 SQ=1", 14, 0x81, 3, "2C 01 00 00 80 40 00 2A 76 0F", {pt(300, 4)}, kAck, {}},
        {"15 SQ=1", 15, 0x82, 3, "2C 01 01 00 00 00 00 02 00 00 00 00", {pt(300, 1), pt(301, 2)}, kAck, {}},
        {"16 SQ=1", 16, 0x81, 3, "2C 01 09 00 00 00 00 2A 76 0F", {pt(300, 9)}, kAck,
         {"Прм ТИИ Тип:16/3 КП:1 Адр:300 Зн-е:9/00 N-П:0 Время 15:30.250"}},
        {"21 SQ=0", 21, 0x01, 3, "2C 01 05 00", {pt(300, 5)}, kAck, {}},
        {"31 SQ=1", 31, 0x81, 3, "6E 00 01 " + T, {pt(110, 0, 0, kTime)}, kAck, {}},
        {"32 SQ=1", 32, 0x81, 3, "2C 01 03 00 " + T, {pt(300, 3, 0, kTime)}, kAck, {}},
        {"34 SQ=1", 34, 0x81, 3, "2C 01 07 00 00 " + T, {pt(300, 7, 0, kTime)}, kAck, {}},
        {"35 SQ=1", 35, 0x81, 3, "2C 01 07 00 00 " + T, {pt(300, 7, 0, kTime)}, kAck, {}},
        {"36 SQ=1", 36, 0x81, 3, "2C 01 00 00 80 3F 00 " + T, {pt(300, 1, 0, kTime)}, kAck, {}},
        {"37 SQ=1", 37, 0x81, 3, "2C 01 08 00 00 00 00 " + T, {pt(300, 8, 0, kTime)}, kAck, {}},
        {"137 SQ=1", 137, 0x82, 3, "2C 01 00 00 80 3F 00 00 00 40", {pt(300, 1), pt(301, 2)}, kAck, {}},
        {"138 SQ=1", 138, 0x81, 3, "2C 01 00 00 80 3F " + T, {pt(300, 1, 0, kTime)}, kAck, {}},
        {"139 SQ=0", 139, 0x01, 3, "2C 01 09", {pt(300, 9)}, kAck, {}},
        {"143 SQ=1", 143, 0x81, 3, "2C 01 0B 00 00 " + T, {pt(300, 11, 0, kTime)}, kAck, {}},
        {"144 SQ=0", 144, 0x01, 3, "2C 01 0B 00 00 " + T, {pt(300, 11, 0, kTime)}, kAck, {}},
        {"145 SQ=1", 145, 0x81, 3, "2C 01 00 00 80 3F 00 " + T, {pt(300, 1, 0, kTime)}, kAck, {}},
        {"length + 1", 1, 0x01, 3, "64 00 01 00", {}, "",
         {"Несоответствие длины кадра и Объектов информации. 10 9. Обрабатывать не буду"}},
        {"length - 1", 1, 0x01, 3, "64 00", {}, "",
         {"Несоответствие длины кадра и Объектов информации. 8 9. Обрабатывать не буду"}},
        {"length of type 1 SQ=1", 1, 0x82, 3, "64 00 01", {}, "",
         {"Прм Несоответствие длины кадра и Объектов информации. 9 10. Обрабатывать не буду"}},
        {"length of an expected length above 255", 13, 0x7F, 3, "2C 01 00 00 80 3F 00", {}, "",
         {"Несоответствие длины кадра и Объектов информации. 13 895. Обрабатывать не буду"}},
        {"n = 0", 9, 0x00, 3, "", {}, kAck, {}},
        {"cause 20", 1, 0x01, 20, "64 00 01", {pt(100, 1)}, kAck, {}},
        {"cause 13", 1, 0x01, 13, "64 00 01", {}, mirror45(1, 0x01, "64 00 01"), {}},
        {"cause 48", 1, 0x01, 48, "64 00 01", {}, mirror45(1, 0x01, "64 00 01"), {}},
        {"cause 0", 1, 0x01, 0, "64 00 01", {}, mirror45(1, 0x01, "64 00 01"),
         {"Прм Неизвестная причина передачи"}},
        {"bIN with bit 3", 1, 0x01, 3, "91 01 09", {pt(401, 0)}, kAck, {}},
        {"bIN without bit 3", 1, 0x01, 3, "91 01 01", {pt(401, 1)}, kAck, {}},
        {"point without bIN, bit 3", 1, 0x01, 3, "64 00 09", {pt(100, 1)}, kAck, {}},
    };
    return r;
}

// The writes since s, tag id -> values in order.
std::map<uint32_t, std::vector<kvohost::Value>> writesSince(kvohost::Host& h, uint64_t s)
{
    std::map<uint32_t, std::vector<kvohost::Value>> m;
    // Collects only records newer than s, keyed by tag id, keeping each tag's values in write
    // order.
    for (const kvohost::TagWriteRecord& w : h.tagWrites())
        if (w.seq > s)
            m[w.tagId].push_back(w.value);
    return m;
}

void expectWrites(kvohost::Host& h, uint64_t s, const std::vector<Write>& writes, double before, double after)
{
    auto got = writesSince(h, s);
    // Counting every value across all tags catches a write to a tag that no row expects.
    size_t total = 0;
    for (auto& e : got)
        total += e.second.size();
    EXPECT_EQ(total, writes.size());
    for (const Write& w : writes) {
        SCOPED_TRACE("address " + std::to_string(w.address));
        auto it = got.find(tagOf(w.address));
        // A tag written twice for one ASDU fails here, as does a missing tag.
        ASSERT_TRUE(it != got.end() && it->second.size() == 1u);
        const kvohost::Value& v = it->second[0];
        // The point tags (addresses 10-41, 100-115, 200-215, and 401) are written as booleans.
        // Measured values 300-303 and 400 are written as doubles.
        bool point = w.address < 300 || w.address == 401;
        EXPECT_EQ(v.type, point ? KVO_TYPE_BOOL : KVO_TYPE_DOUBLE);
        EXPECT_EQ(v.number(), w.value);
        EXPECT_EQ(v.flag, w.flags);
        // The cause is never carried into the written value.
        EXPECT_EQ(v.cot, 0);
        // Compared exactly. 0 means the object had no time tag under the default settings.
        EXPECT_EQ(v.dtcp, w.dtcp);
        // dt is the time of reception, so it must fall inside the window the caller measured
        // around the exchange.
        EXPECT_GE(v.dt, before);
        EXPECT_LE(v.dt, after);
    }
}

double wallNow()
{
    // Realtime seconds with a fraction, on the same scale as the written dt values.
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

}  // namespace

TEST(Iec101KpDecode, Table)
{
    KpLineConfig c;
    c.tags = decodeTags();
    KpLine line(c);
    ASSERT_TRUE(line.start());
    iec101peer::Peer& p = line.peer();
    // The link must be reset before user data is accepted, and the reset is confirmed with the
    // plain acknowledgement.
    line.expectAnswer(p.resetLink(1), kAck);
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.name);
        // Every row goes out under common address 1 with the line's field lengths.
        const Bytes a = asdu(row.type, row.vsq, row.cause, 1, unhex(row.objects), line.lengths());
        // A two-millisecond margin on each side lets dt fall on the window's edges despite clock
        // granularity.
        const double before = wallNow() - 0.002;
        uint64_t s = 0;
        // s receives the sequence point that the write and trace checks count from, so earlier
        // rows cannot satisfy this row's checks.
        std::vector<Frame> got = line.exchange(p.userData(1, a), &s);
        const double after = wallNow() + 0.002;
        // Each request gets exactly one frame, including for dropped and refused ASDUs.
        ASSERT_EQ(got.size(), 1u);
        // A dropped ASDU is still confirmed on the link. The check that nothing was written comes
        // from the row's empty writes.
        if (row.answer.empty()) {
            EXPECT_EQ(hex(got[0].raw), kAck);
        } else if (row.answer[0] == '6') {
            // a refusal: confirmed, its mirror fetched as class 1 data
            EXPECT_EQ(hex(got[0].raw), "10 20 01 21 16");
            // Function 10 asks for class 1 data, which must be exactly the mirror the row expects.
            EXPECT_EQ(line.ask(iec101peer::fixedFrame(p.primaryC(10, true), 1, line.lengths())), row.answer);
        } else {
            EXPECT_EQ(hex(got[0].raw), row.answer);
        }
        expectWrites(line.host(), s, row.writes, before, after);
        for (const std::string& t : row.traces)
            EXPECT_TRUE(line.traced(t, s)) << t;
    }
    // tshark, run over the frames of all rows, must report nothing.
    EXPECT_EQ(line.tshark(), "");
}

// The same over a pty, with other field lengths.
TEST(Iec101KpDecode, OtherLengthsOverPty)
{
    KpLineConfig c;
    c.pty = true;
    // The field lengths of the link address, cause, common address and object address. The ack "10
    // 00 03 00 03 16" shows the two-byte link address, and "2D 01 01" is a three-byte object
    // address, 0x01012D = 65837.
    c.lengths = {2, 2, 2, 3};
    // ASDUs must carry common address 700, which the trace shows as "КП:700".
    c.deviceProps = R"("linkAddress": 3, "asduAddressIn": 700, "asduAddressOut": 2)";
    // 0x010000 + 301 can only be reached with a three-byte object address.
    c.tags = "[" + inTag(tagOf(300), 300) + ", " + inTag(tagOf(301), 0x010000 + 301) + "]";
    KpLine line(c);
    ASSERT_TRUE(line.start());
    iec101peer::Peer& p = line.peer();
    const iec101peer::Lengths& l = line.lengths();
    line.expectAnswer(p.resetLink(3), "10 00 03 00 03 16");
    uint64_t s = 0;
    std::vector<Frame> got = line.exchange(
        p.userData(3, asdu(36, 0x02, 3, 700, unhex("2C 01 00 00 00 40 3F 00 " + std::string(kT) + " 2D 01 01 00 00 20 41 00 " + kT), l)),
        &s);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(hex(got[0].raw), "10 00 03 00 03 16");
    kvohost::Value v;
    // A timeout of 0 checks only the writes already recorded after s.
    ASSERT_TRUE(line.host().waitTagWrite(1, tagOf(300), 0, &v, s));
    EXPECT_EQ(v.d, 0.75);
    EXPECT_EQ(v.dtcp, kTime);
    ASSERT_TRUE(line.host().waitTagWrite(1, tagOf(301), 0, &v, s));
    EXPECT_EQ(v.d, 10.0);
    EXPECT_TRUE(line.traced("Прм ТИ Тип:36/3 КП:700 Адр:65837 Зн-е:10.000/00 13/12/2026 10:15:30.250/0", s));
    EXPECT_EQ(line.tshark(), "");
}

// typeQuality switches the receive mapping: 0 and 2 map and scale, 1 and 3
// do not; bIN inverts whatever it is.
TEST(Iec101KpDecode, TypeQuality)
{
    for (int tq = 0; tq <= 3; ++tq) {
        SCOPED_TRACE("typeQuality " + std::to_string(tq));
        KpLineConfig c;
        c.tags = decodeTags();
        c.lineProps = R"("typeQuality": )" + std::to_string(tq) + ", ";
        KpLine line(c);
        ASSERT_TRUE(line.start());
        iec101peer::Peer& p = line.peer();
        line.expectAnswer(p.resetLink(1), kAck);
        // The other two modes write raw values with no flags.
        const bool mapped = tq == 0 || tq == 2;
        uint64_t s = 0;
        // SVA 1234 with quality byte 0x83. Bits 1-2 give the decimal count (0x02 is 1, 0x04 is 2,
        // 0x06 is 3), so mapped modes write 123.4. Bit 0 (OV) and bit 7 (IV) become flags 0x42.
        line.exchange(p.userData(1, asdu(11, 0x01, 3, 1, unhex("2C 01 D2 04 83"), line.lengths())), &s);
        // Bounds of 0 and 1e12 switch off the check of the reception time.
        expectWrites(line.host(), s, {Write{300, mapped ? 123.4 : 1234.0, mapped ? 0x42u : 0u, 0}}, 0, 1e12);
        line.exchange(p.userData(1, asdu(1, 0x02, 3, 1, unhex("64 00 93 91 01 09"), line.lengths())), &s);
        // SIQ 0x93 maps to 0x3000A only when mapped. The bIN tag at 401 writes 0 from 0x09 in all
        // four modes.
        expectWrites(line.host(), s, {pt(100, 1, mapped ? 0x3000Au : 0u), pt(401, 0)}, 0, 1e12);
        line.exchange(p.userData(1, asdu(15, 0x01, 3, 1, unhex("2C 01 03 00 00 00 E1"), line.lengths())), &s);
        // BCR quality 0xE1 has IV, CA, CY and sequence number 1, yet the mapped flags are only
        // 0x2.
        expectWrites(line.host(), s, {pt(300, 3, mapped ? 0x2u : 0u)}, 0, 1e12);
    }
}

// Source times: without a time tag DTCP is 0 while bMask0004 is set (the
// default) and the time of reception otherwise; CP56Time2a tags are local
// time plus timeInAdd, or UTC with bUTC.
TEST(Iec101KpDecode, SourceTimes)
{
    struct Case {
        const char* props;
        double cp56;   // DTCP of the tagged object
        bool zero;     // the untagged object's DTCP is 0
    };
    const Case cases[] = {
        {"", kTime, true},
        {R"("bMask0004": false, )", kTime, false},
        {R"("timeInAdd": 3600, )", kTime + 3600, true},
        {R"("bUTC": true, "timeInAdd": 3600, )", utcSeconds(2026, 12, 13, 10, 15, 30) + 0.25, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.props);
        KpLineConfig c;
        c.tags = decodeTags();
        c.lineProps = k.props;
        KpLine line(c);
        ASSERT_TRUE(line.start());
        iec101peer::Peer& p = line.peer();
        line.expectAnswer(p.resetLink(1), kAck);
        uint64_t s = 0;
        // The CP56-tagged object that the case's cp56 applies to.
        line.exchange(p.userData(1, asdu(30, 0x01, 3, 1, unhex(std::string("64 00 01 ") + kT), line.lengths())), &s);
        expectWrites(line.host(), s, {pt(100, 1, 0, k.cp56)}, 0, 1e12);
        line.exchange(p.userData(1, asdu(1, 0x01, 3, 1, unhex("64 00 01"), line.lengths())), &s);
        kvohost::Value v;
        ASSERT_TRUE(line.host().waitTagWrite(1, tagOf(100), 0, &v, s));
        if (k.zero)
            EXPECT_EQ(v.dtcp, 0.0);
        else
            EXPECT_NEAR(v.dtcp, v.dt, 0.0015);
    }
}

// Only the main channel writes; a reserve channel traces what it would have
// written.  With the link up the step completes a change of the channel at
// once (becoming main and becoming reserve: Iec101KpLife).
TEST(Iec101KpDecode, ReserveChannelWritesNothing)
{
    // The time at the end is DTCP 0 shown in local time +03:00, the same as in the archive trace
    // of the SVA row.
    const char kReserveText[] = "РК. Зн-е для записи N10100 1.000     флаг:0 01/01/1970 03:00:00.000";
    KpLineConfig c;
    c.tags = decodeTags();
    c.redLine = 2;
    c.mainLine = 2;
    c.otherLines = R"(, { "number": 2 })";
    // Built from the configured lengths before the line exists, so the same bytes are sent in all
    // three states.
    const Bytes point = asdu(1, 0x01, 3, 1, unhex("64 00 01"), c.lengths);
    // one object, written or only traced
    auto deliverOnce = [&](KpLine& line, bool written) {
        uint64_t s = 0;
        line.exchange(line.peer().userData(1, point), &s);
        // A timeout of 0 only looks at writes already made. A write and the reserve trace must
        // exclude each other.
        EXPECT_EQ(line.host().waitTagWrite(1, tagOf(100), 0, nullptr, s), written);
        EXPECT_EQ(line.traced(kReserveText, s), !written);
    };
    KpLine line(c);
    ASSERT_TRUE(line.start());
    line.expectAnswer(line.peer().resetLink(1), kAck);
    // The state is reported after the link reset. Up to 3000 ms are allowed for it.
    ASSERT_TRUE(line.traced("Восстановление КП:1. Состояние резервный", 0, 3000));
    {
        SCOPED_TRACE("chanState 0");
        deliverOnce(line, false);
    }
    // Taking the sequence point before the switch makes the trace search ignore older status
    // lines.
    uint64_t s = line.host().seq();
    line.host().setMainLine(1);
    ASSERT_TRUE(line.traced("Изменение статуса канала на основной. КП:1", s, 3000));
    {
        SCOPED_TRACE("chanState 1");
        deliverOnce(line, true);
    }
    s = line.host().seq();
    line.host().setMainLine(2);
    ASSERT_TRUE(line.traced("Изменение статуса канала на резервный. КП:1", s, 3000));
    SCOPED_TRACE("chanState 0 again");
    deliverOnce(line, false);
}

// The example configuration: a controlled station on TCP that writes the
// objects it receives to input tags of several kinds.
TEST(Iec101KpExample, Unbalanced)
{
    // The example's kTime check depends on local time three hours east of UTC.
    pinTimeZone();
    std::string json = readFile(std::string(KVO_SOURCE_DIR) + "/examples/iec101-kp-unbalanced.json");
    // Each replacement must hit exactly once, so a changed example file fails here instead of
    // running with its own log or port.
    ASSERT_EQ(replaceAll(json, R"("log": "stderr")", R"("log": "none")"), 1);
    const uint16_t port = freePort();
    ASSERT_EQ(replaceAll(json, "24106", std::to_string(port)), 1);
    auto host = kvohost::Host::fromText(json, hostOptions());
    // Dumps the host's state if the test fails.
    DumpOnFailure dump(*host);
    ASSERT_EQ(host->start(), 1);
    iec101peer::Peer peer;
    ASSERT_TRUE(connectPeer(*host, port, peer));
    const iec101peer::Lengths l;
    auto ack = [&](const Bytes& frame) {
        ASSERT_TRUE(peer.send(frame));
        Frame f;
        ASSERT_TRUE(peer.next(&f, 3000));
        EXPECT_EQ(hex(f.raw), kAck);
    };
    ack(peer.resetLink(1));
    // Taken after the reset, so only writes of the data frames below count.
    const uint64_t s = host->seq();
    ack(peer.userData(1, asdu(1, 0x01, 3, 1, unhex("64 00 01"), l)));
    ack(peer.userData(1, asdu(3, 0x01, 3, 1, unhex("65 00 03"), l)));
    ack(peer.userData(1, asdu(5, 0x01, 3, 1, unhex("66 00 80 00"), l)));
    ack(peer.userData(1, asdu(9, 0x01, 3, 1, unhex("C8 00 FE FF 00"), l)));
    // 0x3039 = 12345 with quality byte 04 (two decimals) gives 123.45 for tag 1201.
    ack(peer.userData(1, asdu(11, 0x01, 3, 1, unhex("C9 00 39 30 04"), l)));
    ack(peer.userData(1, asdu(36, 0x01, 3, 1, unhex("CA 00 00 00 C0 3F 00 2A 76 0F 0A 0D 0C 1A"), l)));
    // Cause 20 is accepted like cause 3. 0x0F4240 = 1000000 for tag 1300.
    ack(peer.userData(1, asdu(15, 0x01, 20, 1, unhex("2C 01 40 42 0F 00 00"), l)));
    struct Want {
        uint32_t tag;
        double value;
        uint32_t flags;
    };
    // 1101 gets 1 with 0x30000 from DPI 3. 1200 gets -2 from FE FF, a signed reading. 1202 gets
    // 1.5 from float 3FC00000.
    const Want want[] = {{1100, 1, 0},    {1101, 1, 0x30000}, {1102, 0, 0},   {1200, -2, 0},
                         {1201, 123.45, 0}, {1202, 1.5, 0},   {1300, 1e6, 0}};
    for (const Want& w : want) {
        kvohost::Value v;
        ASSERT_TRUE(host->waitTagWrite(1, w.tag, 3000, &v, s)) << w.tag;
        EXPECT_EQ(v.number(), w.value) << w.tag;
        EXPECT_EQ(v.flag, w.flags) << w.tag;
    }
    kvohost::Value v;
    ASSERT_TRUE(host->waitTagWrite(1, 1202, 0, &v, s));
    // The float of type 36 carries kT, so its DTCP must equal kTime under the pinned time zone.
    EXPECT_EQ(v.dtcp, kTime);
    std::vector<Bytes> frames;
    for (const Frame& f : peer.received())
        frames.push_back(f.raw);
    // Gives tshark a temporary working directory for its files.
    TempCwd dir;
    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(iec101peer::tsharkCheck(frames, l, cwd), "");
    // The host must stop within 5000 ms, and after that no counted object may still be alive.
    EXPECT_TRUE(host->stop(5000));
    EXPECT_EQ(host->counters().live(), 0u);
}
