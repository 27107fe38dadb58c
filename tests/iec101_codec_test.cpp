// The IEC 101 codec library on its own: field lengths, the receiver byte by
// byte, builders, header fields at 101 and 104 positions, causes, element
// conversions and quality mappings, and the decoders in the control
// station's context.
#include <gtest/gtest.h>

#include <float.h>
#include <math.h>

#include <string>
#include <type_traits>
#include <vector>

#include "AsduHeader.h"
#include "Commands.h"
#include "Elements.h"
#include "Ft12.h"
#include "MonitorDecode.h"
#include "iec101_peer.h"

using namespace iec101;
using iec101peer::Bytes;
using iec101peer::hex;
using iec101peer::unhex;
using iec101peer::cat;
using iec101peer::le;

// Default lengths are link 1, cause 1, common address 1 and object address 2, and each rejected
// set below must leave them as they are.
TEST(Iec101Codec, LengthsHoldOnlySupportedValues)
{
    Lengths l;
    EXPECT_EQ(l.link(), 1u);
    EXPECT_EQ(l.cot(), 1u);
    EXPECT_EQ(l.ca(), 1u);
    EXPECT_EQ(l.ioa(), 2u);
    // Each row is link, cause, common address, object address; the rejects are a link of 3, a
    // cause or common address of 0 or 3, and an object address of 0 or 4.
    const unsigned bad[][4] = {{3, 1, 1, 2}, {1, 0, 1, 2}, {1, 3, 1, 2}, {1, 1, 0, 2}, {1, 1, 3, 2}, {1, 1, 1, 0},
                               {1, 1, 1, 4}};
    for (const auto& b : bad) {
        EXPECT_FALSE(l.Set(b[0], b[1], b[2], b[3]));
        EXPECT_EQ(l.link(), 1u);
        EXPECT_EQ(l.ioa(), 2u);
    }
    // A link length of 0 is accepted, and the sum 0+2+2+3 = 7 shows that all four fields took the
    // new values.
    EXPECT_TRUE(l.Set(0, 2, 2, 3));
    EXPECT_EQ(l.link() + l.cot() + l.ca() + l.ioa(), 7u);
}

// The receiver's events and fault texts for one stream fed byte by byte; its
// state is a plain record that a station table may zero.
TEST(Iec101Codec, ReceiverEvents)
{
    static_assert(std::is_trivially_copyable<Ft12Rx>::value, "a plain record");
    // Traced: 10 49 01 4A 16 is fixed (49+01 = 4A); E5 is the single character; the next fixed
    // frame carries 4B against 4A; 68 05 06 fails on its unequal lengths and the following 68
    // starts a new frame; 68 02 02 68 49 01 4A 16 has an L that covers only control and address,
    // so it is reported as fixed; 00 arrives outside a frame; the L=6 frame sums 73+01+09+00+03+01
    // = 81; the last frame has checksum 06 but 17 where the end byte belongs.
    const Bytes stream = unhex("10 49 01 4A 16 E5 10 49 01 4B 16 68 05 06 68 02 02 68 49 01 4A 16 00 "
                               "68 06 06 68 73 01 09 00 03 01 81 16 68 03 03 68 01 02 03 06 17");
    Lengths l;
    // A zeroed record is the idle receiver, and the static_assert above keeps it a plain record
    // that zeroing can reset.
    Ft12Rx rx = {};
    // The frame buffer is kept apart from the receiver state and is filled from the control octet
    // on, so a variable frame's user data is frame[0] up to rx.len.
    uint8_t frame[kFt12FrameMax];
    std::vector<std::string> got;
    char text[160];
    for (uint8_t b : stream) {
        // A fresh fault record for each byte; it is read only when the event is FT12_FAULT.
        Ft12Fault f = {};
        switch (Ft12Feed(rx, frame, l, b, &f)) {
        case FT12_SINGLE: got.push_back("single"); break;
        case FT12_FIXED: got.push_back("fixed " + hex(Bytes(frame, frame + 2))); break;
        case FT12_VARIABLE: got.push_back("variable " + hex(Bytes(frame, frame + rx.len))); break;
        case FT12_FAULT: got.push_back(Ft12FaultText(f, text, sizeof text)); break;
        default: break;
        }
    }
    const std::vector<std::string> want = {
        "fixed 49 01",
        "single",
        "Контрольная сумма не совпала. Кадр обрабатывать не буду. 4A 4B",
        "Несовпадение длин в принятом кадре. Кадр обрабатывать не буду. 05 06",
        "fixed 49 01",
        "Принят неожиданный байт. Обрабатывать не буду. 00",
        "variable 73 01 09 00 03 01",
        "Принят не байт окончания. Кадр обрабатывать не буду. 17.",
    };
    EXPECT_EQ(got, want);
}

// A frame that has begun is dropped after a pause: the receiver is idle for
// the next frame.  The pause is 33 bit times on a slow serial line and 100 ms
// otherwise.
TEST(Iec101Codec, PauseDropsAPartialFrame)
{
    Lengths l;
    Ft12Rx rx = {};
    uint8_t frame[kFt12FrameMax];
    Ft12Fault f = {};
    EXPECT_FALSE(Ft12InFrame(rx));
    // The header announces L = 255, so six bytes leave the receiver inside a frame without raising
    // any event.
    for (uint8_t b : unhex("68 FF FF 68 73 01"))
        EXPECT_EQ(Ft12Feed(rx, frame, l, b, &f), FT12_NONE);
    EXPECT_TRUE(Ft12InFrame(rx));
    // Ft12Pause drops the partial frame and writes the pause text into the fault record, and the
    // next fixed frame then decodes from its start byte.
    Ft12Pause(rx, &f);
    EXPECT_FALSE(Ft12InFrame(rx));
    char text[160];
    EXPECT_STREQ(Ft12FaultText(f, text, sizeof text), "Пауза внутри кадра. Кадр обрабатывать не буду.");
    Ft12Event e = FT12_NONE;
    for (uint8_t b : unhex("10 49 01 4A 16"))
        e = Ft12Feed(rx, frame, l, b, &f);
    EXPECT_EQ(e, FT12_FIXED);
    // 100 ms is the floor: at 9600 baud, 33 bit times are about 3.4 ms; at 300 baud they are
    // 33000/300 = 110 ms, and at 110 baud 33000/110 = 300 ms; a rate of 0 also gives 100.
    EXPECT_EQ(Ft12PauseMs(0), 100);
    EXPECT_EQ(Ft12PauseMs(9600), 100);
    EXPECT_EQ(Ft12PauseMs(300), 110);
    EXPECT_EQ(Ft12PauseMs(110), 300);
}

TEST(Iec101Codec, Builders)
{
    uint8_t buf[300];
    Lengths l;
    // The checksum is the sum of control and address, 0B + 01 = 0C; with the last argument true,
    // the same octets go into a variable frame whose L of 2 covers exactly them.
    EXPECT_EQ(hex(Bytes(buf, buf + BuildFixed(buf, 0x0B, 1, l, false))), "10 0B 01 0C 16");
    EXPECT_EQ(hex(Bytes(buf, buf + BuildFixed(buf, 0x0B, 1, l, true))), "68 02 02 68 0B 01 0C 16");
    ASSERT_TRUE(l.Set(2, 1, 1, 2));
    // A two-octet link address is written low octet first (34 12), and the checksum covers both
    // octets: 80+34+12 = C6.
    EXPECT_EQ(hex(Bytes(buf, buf + BuildFixed(buf, 0x80, 0x1234, l, false))), "10 80 34 12 C6 16");
    ASSERT_TRUE(l.Set(0, 1, 1, 2));
    // With a link length of 0 no address octet is written, so L is 1 and the checksum equals the
    // control octet 09.
    EXPECT_EQ(hex(Bytes(buf, buf + BuildFixed(buf, 0x09, 7, l, true))), "68 01 01 68 09 09 16");
    // WrapVariable expects the user data to be in place already at buf+4, behind room for the 68 L
    // L 68 header, and it returns the length of the whole frame.
    const Bytes body = unhex("08 01 09 00 03 01");
    std::copy(body.begin(), body.end(), buf + 4);
    // The checksum 08+01+09+00+03+01 = 16 happens to equal the end byte here.
    EXPECT_EQ(hex(Bytes(buf, buf + WrapVariable(buf, body.size()))), "68 06 06 68 08 01 09 00 03 01 16 16");
    // An empty body, or one of 256 octets that a one-octet L cannot hold, yields 0 and no frame.
    EXPECT_EQ(WrapVariable(buf, 0), 0);
    EXPECT_EQ(WrapVariable(buf, 256), 0);
    EXPECT_EQ(CalkKS(buf, 0), 0);
}

// Header fields at the positions the lengths give, for a 101 frame from C and
// a 104 APDU from its first control octet; readers change nothing and read 0
// outside the span.
TEST(Iec101Codec, HeaderFields)
{
    Lengths l;
    // Two-octet link, cause and common address with a three-octet object address give the 101
    // positions C 0, link 1-2, type 3, VSQ 4, cause 5-6, common address 7-8 and object address
    // 9-11.
    ASSERT_TRUE(l.Set(2, 2, 2, 3));
    const AsduFormat f101 = AsduFormat::For101(l);
    const Bytes frame = unhex("73 34 12 0D 02 C3 09 BC 02 03 02 01 00");
    EXPECT_EQ(GetLinkAddr(frame.data(), frame.size(), l), 0x1234u);
    EXPECT_EQ(GetType(frame.data(), frame.size(), f101), 13);
    EXPECT_EQ(GetVsq(frame.data(), frame.size(), f101), 2);
    // The cause octet C3 splits into test 0x80, P/N 0x40 and cause 3; the second cause octet, 09,
    // is the originator.
    Cause c = GetCause(frame.data(), frame.size(), f101);
    EXPECT_EQ(c.cot, 3);
    EXPECT_EQ(c.pn, 0x40);
    EXPECT_EQ(c.test, 0x80);
    EXPECT_EQ(c.originator, 9);
    // The common address BC 02 is read low octet first, 0x02BC = 700; in the same way the object
    // address 03 02 01 gives 0x010203.
    EXPECT_EQ(GetAddrKp(frame.data(), frame.size(), f101), 700u);
    EXPECT_EQ(GetAddr(frame.data(), frame.size(), f101.ioaPos(), l), 0x010203u);
    // The object address needs octets 9 to 11, so a span of 11 reads 0; the common address needs
    // octets 7 and 8, so a span of 8 reads 0.
    EXPECT_EQ(GetAddr(frame.data(), 11, f101.ioaPos(), l), 0u);
    EXPECT_EQ(GetAddrKp(frame.data(), 8, f101), 0u);
    EXPECT_EQ(hex(frame), "73 34 12 0D 02 C3 09 BC 02 03 02 01 00");

    const AsduFormat f104 = AsduFormat::For104(l);
    // For 104 the span starts at the first of four control octets, which puts the type at 4, the
    // cause at 6-7, the common address at 8-9 and the object address at 10.
    const Bytes apdu = unhex("02 00 04 00 0D 01 03 00 BC 02 03 02 01");
    EXPECT_EQ(GetType(apdu.data(), apdu.size(), f104), 13);
    EXPECT_EQ(GetCause(apdu.data(), apdu.size(), f104).cot, 3);
    EXPECT_EQ(GetAddrKp(apdu.data(), apdu.size(), f104), 700u);
    EXPECT_EQ(f104.ioaPos(), 10u);

    uint8_t out[8] = {};
    // Each writer returns how many octets it wrote at the configured length, with the low octet
    // first.
    EXPECT_EQ(AddCause(out, 0x0A47, l), 2u);
    EXPECT_EQ(hex(Bytes(out, out + 2)), "47 0A");
    EXPECT_EQ(AddAddr(out, 0x0A0B0C, l), 3u);
    EXPECT_EQ(hex(Bytes(out, out + 3)), "0C 0B 0A");
    EXPECT_EQ(AddLinkAddr(out, 258, l), 2u);
    EXPECT_EQ(AddCa(out, 65535, l), 2u);
    // Broadcast addresses follow the field width: 65535 for two octets and 255 for one; with a
    // link length of 0 the broadcast link address is 0 and AddLinkAddr writes nothing.
    EXPECT_EQ(BroadcastCa(l), 65535u);
    EXPECT_EQ(BroadcastLink(l), 65535u);
    ASSERT_TRUE(l.Set(0, 1, 1, 1));
    EXPECT_EQ(BroadcastCa(l), 255u);
    EXPECT_EQ(BroadcastLink(l), 0u);
    EXPECT_EQ(AddLinkAddr(out, 5, l), 0u);
}

TEST(Iec101Codec, Causes)
{
    char buf[kCauseNameMax];
    struct Case {
        uint16_t cot;
        CauseVerdict v;
        const char* name;
    };
    // Each cause is checked for both its verdict and its name: 19 and 43 have no text and are
    // named by their number, while 0, 50 and 0x0103 give an unknown verdict and no name at all.
    const Case cases[] = {
        {0, CAUSE_UNKNOWN, nullptr},
        {1, CAUSE_ACCEPTED, "Периодическая/циклическая передача"},
        {12, CAUSE_ACCEPTED, "Обратная информация, вызванная местной командой"},
        {13, CAUSE_REFUSED, "Передача файлов"},
        {19, CAUSE_REFUSED, "19"},
        {20, CAUSE_ACCEPTED, "Общий опрос"},
        {22, CAUSE_ACCEPTED, "Опрос группы 2"},
        {36, CAUSE_REFUSED, "Опрос группы 16"},
        {37, CAUSE_REFUSED, "Общий опрос счетчиков"},
        {41, CAUSE_REFUSED, "Запрос счетчиков группы 4"},
        {43, CAUSE_REFUSED, "43"},
        {47, CAUSE_ACCEPTED, "Неизвестный Адрес объекта информации"},
        {48, CAUSE_REFUSED, "Конец передачи среза в формате ЖЭТ"},
        {49, CAUSE_REFUSED, "Квитанция ЖЭТ"},
        {50, CAUSE_UNKNOWN, nullptr},
        {0x0103, CAUSE_UNKNOWN, nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ClassifyCause(c.cot), c.v) << c.cot;
        const char* n = CauseName(c.cot, buf, sizeof buf);
        // A cause without a name must come back as a null pointer, not as an empty string.
        if (c.name)
            EXPECT_STREQ(n, c.name);
        else
            EXPECT_EQ(n, nullptr);
    }
}

// Values out of range saturate before their low bits are taken; NaN gives 0.
TEST(Iec101Codec, EncodingConversions)
{
    // Conversions truncate toward zero (-7.9 gives -7) and clamp infinities and huge values to the
    // limits of the target type.
    const double nan = NAN, inf = INFINITY;
    EXPECT_EQ(ToInt32(nan), 0);
    EXPECT_EQ(ToInt32(inf), INT32_MAX);
    EXPECT_EQ(ToInt32(-1e300), INT32_MIN);
    EXPECT_EQ(ToInt32(-7.9), -7);
    EXPECT_EQ(ToInt64(nan), 0);
    EXPECT_EQ(ToInt64(1e30), INT64_MAX);
    EXPECT_EQ(ToInt64(-inf), INT64_MIN);
    EXPECT_EQ(ToFloat(nan), 0.0f);
    EXPECT_EQ(ToFloat(1e300), FLT_MAX);
    EXPECT_EQ(ToFloat(-inf), -FLT_MAX);

    uint8_t b[8];
    // The helper shows the two octets that PutNva wrote, low octet first.
    auto nva = [&](double v) {
        PutNva(b, v);
        return hex(Bytes(b, b + 2));
    };
    // 70000.7 truncates to 70000, which fits in int32; its low 16 bits are 70000 - 65536 = 4464 =
    // 0x1170, written as 70 11.
    EXPECT_EQ(nva(70000.7), "70 11");
    EXPECT_EQ(nva(-1.0), "FF FF");
    // 1e12 first saturates to INT32_MAX, whose low bits are FF FF; -1e12 saturates to INT32_MIN,
    // whose low bits are 00 00.
    EXPECT_EQ(nva(1e12), "FF FF");
    EXPECT_EQ(nva(-1e12), "00 00");
    EXPECT_EQ(nva(nan), "00 00");
    // The seven-bit value keeps the low bits of the truncated number: -1 gives 0x7F and 63.9 gives
    // 63 = 0x3F.
    EXPECT_EQ(PutVti(-1.0), 0x7F);
    EXPECT_EQ(PutVti(63.9), 0x3F);
    EXPECT_EQ(PutVti(nan), 0);
    // The value is scaled by 10 to the power of the third argument: 12.345 * 100 = 1234.5
    // truncates to 1234 = 0x04D2, written as D2 04; with a power of 0 it is 12 = 0x0C.
    EXPECT_EQ(PutSva(b, 12.345, 2), 0x04);
    EXPECT_EQ(hex(Bytes(b, b + 2)), "D2 04");
    EXPECT_EQ(PutSva(b, 12.345, 0), 0x00);
    EXPECT_EQ(hex(Bytes(b, b + 2)), "0C 00");
    // 10 to the 1000 overflows to infinity, so 1.0 saturates to FF FF.
    EXPECT_EQ(PutSva(b, 1.0, 1000), 0x00);
    EXPECT_EQ(hex(Bytes(b, b + 2)), "FF FF");
    EXPECT_EQ(PutSva(b, 0.0, 1000), 0x00);   // 0 times an infinite power: NaN, 0
    EXPECT_EQ(hex(Bytes(b, b + 2)), "00 00");
    // 4294967301 is 2^32 + 5; saturating to 64 bits and keeping the low 32 leaves 5, and the
    // second argument is written as the fifth octet.
    PutBcr(b, 4294967301.0, 0x05);
    EXPECT_EQ(hex(Bytes(b, b + 5)), "05 00 00 00 05");
    PutBcr(b, -1.0, 0);
    EXPECT_EQ(hex(Bytes(b, b + 4)), "FF FF FF FF");
    // -1 and 1e30 both end as FF FF FF FF: -1 through its own low bits, 1e30 after saturating to
    // INT64_MAX.
    PutBcr(b, 1e30, 0);
    EXPECT_EQ(hex(Bytes(b, b + 4)), "FF FF FF FF");
    PutFloat(b, nan);
    EXPECT_EQ(hex(Bytes(b, b + 4)), "00 00 00 00");
    // 1.5 is 0x3FC00000 as an IEEE single, written low octet first, and it reads back unchanged.
    PutFloat(b, 1.5);
    EXPECT_EQ(hex(Bytes(b, b + 4)), "00 00 C0 3F");
    EXPECT_EQ(GetFloat(b), 1.5f);
    // Only 1.0 sets the state bit (0.5 gives 0), and a quality argument of 0xFF adds 0xF0, which
    // gives 0xF1.
    EXPECT_EQ(PutSiq(1.0, 0xFF), 0xF1);
    EXPECT_EQ(PutSiq(0.5, 0x00), 0x00);
    // The double-point state is 2 for 1.0 and 1 for 0.0, and the invalid flag forces 3; 0x80 in
    // the third argument shows up as 0x82.
    EXPECT_EQ(PutDiq(1.0, HF_POINT_INVALID, 0), 3);
    EXPECT_EQ(PutDiq(0.0, 0x10000, 0), 0);
    EXPECT_EQ(PutDiq(1.0, 0, 0x80), 0x82);
    EXPECT_EQ(PutDiq(0.0, 0, 0), 1);
}

TEST(Iec101Codec, QualityAndTimeTags)
{
    // With every flag set, QualityTs gives 0xF0 and QualityTi gives 0xF1 for a second argument of
    // 1; QualityTii keeps only 0x80 and gives nothing for HF_NT alone.
    const int64_t all = HF_IV | HF_NT | HF_SB | HF_BL | HF_OV;
    EXPECT_EQ(QualityTs(all, 0), 0xF0);
    EXPECT_EQ(QualityTi(all, 1), 0xF1);
    EXPECT_EQ(QualityTii(all, 0), 0x80);
    EXPECT_EQ(QualityTii(HF_NT, 0), 0x00);
    EXPECT_EQ(QualityTi(all, 2), 0x00);

    Cp56 t = {30250, 15, 0, 10, 1, 13, 7, 12, 26};
    uint8_t b[7];
    // Traced: 30250 = 0x762A is written low first as 2A 76; minute 15 is 0F; hour 10 with the
    // summer-time bit 0x80 is 8A; day 13 with day of week 7 in the top three bits is 0xE0 | 0x0D =
    // ED; month 0C; year 26 is 1A.
    PutCp56(b, t);
    EXPECT_EQ(hex(Bytes(b, b + 7)), "2A 76 0F 8A ED 0C 1A");
    Cp56 r = GetCp56(b);
    EXPECT_EQ(r.ms, 30250);
    EXPECT_EQ(r.su, 1);
    EXPECT_EQ(r.dow, 7);
    EXPECT_EQ(r.day, 13);
    EXPECT_TRUE(Cp56Valid(r));
    // Two-digit years pass up to 99, including those around 2038, while year 100, month 0 and day
    // 0 fail.
    for (uint8_t year : {38, 39, 40, 99}) {
        r.year = year;
        EXPECT_TRUE(Cp56Valid(r)) << int(year);
    }
    r.year = 100;
    EXPECT_FALSE(Cp56Valid(r));
    r.year = 0;
    r.month = 0;
    EXPECT_FALSE(Cp56Valid(r));
    r.month = 1;
    r.day = 0;
    EXPECT_FALSE(Cp56Valid(r));
    // The three-octet form reads the same milliseconds; the 0x80 in the minute octet 8F is the
    // invalid bit, which leaves minute 15.
    Cp24 c = GetCp24(unhex("2A 76 8F").data());
    EXPECT_EQ(c.ms, 30250);
    EXPECT_EQ(c.minute, 15);
    EXPECT_EQ(c.iv, 1);
}

// What a received object's tag gets (the values travel as double).
TEST(Iec101Codec, ReceivedValues)
{
    uint32_t f = 0;
    // With 0x02 in the quality argument, 1234 comes back as 123.4 for plain options, while the
    // options with 1 in their last field keep 1234.
    const TagOptions plain{false, false, 0}, sign{true, false, 0}, inv{false, true, 0}, off{false, false, 1};
    EXPECT_EQ(ReceiveValue(KIND_POINT, 1.0, 0x09, inv, &f), 0.0);
    EXPECT_EQ(ReceiveValue(KIND_POINT, 1.0, 0x01, inv, &f), 1.0);
    EXPECT_EQ(ReceiveValue(KIND_POINT, 0.0, 0x08, TagOptions{false, true, 3}, &f), 1.0);
    EXPECT_EQ(f, 0u);
    // 65535 passes through unchanged by default and is read as the signed 16-bit value -1 when the
    // first option is set.
    EXPECT_EQ(ReceiveValue(KIND_MEASURED, 65535.0, 0, plain, &f), 65535.0);
    EXPECT_EQ(ReceiveValue(KIND_MEASURED, 65535.0, 0, sign, &f), -1.0);
    EXPECT_EQ(ReceiveValue(KIND_MEASURED, 1234.0, 0x02, plain, &f), 123.4);
    EXPECT_EQ(ReceiveValue(KIND_MEASURED, 1234.0, 0x02, off, &f), 1234.0);
    EXPECT_EQ(f, 0u);
    ReceiveValue(KIND_MEASURED, 1.0, 0x81, plain, &f);
    EXPECT_EQ(f, 0x42u);
    Point dp = GetDiq(0x03);
    EXPECT_EQ(ReceiveValue(KIND_POINT, dp.value, dp.quality, plain, &f), 1.0);
    EXPECT_EQ(f, 0x30000u);
    ReceiveValue(KIND_TOTAL, 1.0, 0x80, plain, &f);
    EXPECT_EQ(f, 0x2u);
    ReceiveValue(KIND_TOTAL, 1.0, 0x60, plain, &f);
    EXPECT_EQ(f, 0u);
    // 16777217 is 2^24 + 1, which a float cannot hold exactly; travelling as a double keeps it.
    EXPECT_EQ(ReceiveValue(KIND_TOTAL, 16777217.0, 0, plain, &f), 16777217.0);
    EXPECT_EQ(ReceiveValue(KIND_MEASURED, NAN, 0, sign, &f), 0.0);
    // The seven-bit value is signed and bit 7 is ignored: 0x7F gives -1, 0xC0 keeps 0x40 and gives
    // -64, and 0x80 gives 0.
    EXPECT_EQ(GetVti(0x7F), -1);
    EXPECT_EQ(GetVti(0xC0), -64);
    EXPECT_EQ(GetVti(0x80), 0);
}

namespace {

// Records what the decoders hand on.
struct Recorder : DecodeSink {
    // Traces and events are kept apart so that delivered values and log text can be asserted
    // separately.
    std::vector<std::string> traces, events;
    void Trace(const char* t) override { traces.push_back(t); }
    bool Monitored(uint32_t) override { return false; }
    void ResetCause() override { events.push_back("reset cause"); }
    void Refuse(uint16_t c) override { events.push_back("refuse " + std::to_string(c)); }
    void Ack() override { events.push_back("ack"); }
    // Gives the milliseconds field in seconds, so a seven-octet tag with 30250 ms shows as t30.25.
    double MakeTime(const Cp56& t) override { return t.ms / 1000.0; }
    void Deliver(uint8_t kind, uint32_t a, double v, uint8_t q, double time, uint16_t ms) override
    {
        char b[96];
        // Each delivery becomes "kind address=value qQuality tTime msMs", so it can be compared as
        // a string.
        snprintf(b, sizeof b, "%u %u=%g q%02X t%g ms%u", kind, a, v, q, time, ms);
        events.push_back(b);
    }
};

}  // namespace

// The control station's context: the same decoders, no acknowledgement, its
// own station naming and texts.
TEST(Iec101Codec, ControlStationContext)
{
    // A Pu role with default 101 lengths, with 4 as the first number after КП in traces, and with
    // every receive trace on.
    const RoleCtx pu{Role::Pu, AsduFormat::For101(Lengths()), 4, RxTrace{true, true, true, true, true}};
    // Each run starts a fresh Recorder and requires the decoder to accept the frame; the cause is
    // passed alongside the frame.
    auto run = [&](const std::string& frame, uint16_t cot) {
        Recorder r;
        Bytes f = unhex(frame);
        EXPECT_TRUE(DecodeMonitor(pu, r, f.data(), static_cast<uint8_t>(f.size()), cot));
        return r;
    };
    // Type 16 with a three-octet time: object 2C 01 = 300, counter 05 00 00 00 = 5, sequence octet
    // 21; the time appears only in the trace, and the delivered time and ms are 0.
    Recorder r = run("08 04 10 01 03 07 2C 01 05 00 00 00 21 2A 76 0F", 3);
    EXPECT_EQ(r.events, std::vector<std::string>{"3 300=5 q21 t0 ms0"});
    EXPECT_EQ(r.traces,
              std::vector<std::string>{"Прм ТИИ Тип:16/3 КП:4/7 Адр:300. Зн-е:5/21. N-П:1. Время 15:30.250"});
    // VSQ 0x82 is a sequence of two, so 6 header octets + 2 address + 2 single points = 10 are
    // expected but 9 arrive, and nothing is delivered.
    r = run("08 04 01 82 03 07 64 00 01", 3);
    EXPECT_TRUE(r.events.empty());
    EXPECT_EQ(r.traces,
              std::vector<std::string>{"Несоответствие длины кадра и Объектов информации. 9 10. Обрабатывать не буду"});
    // Cause 0 is unknown: the decoder resets the cause and refuses with 45.
    r = run("08 04 01 01 00 07 64 00 01", 0);
    EXPECT_EQ(r.events, (std::vector<std::string>{"reset cause", "refuse 45"}));
    EXPECT_EQ(r.traces, std::vector<std::string>{"Неизвестная причина передачи:0"});
    // A bitstring object of the right length (6 + 2 + 5 = 13) is accepted but delivers nothing in
    // this context.
    r = run("08 04 07 81 03 07 0A 00 01 00 00 00 00", 3);
    EXPECT_TRUE(r.events.empty());
    // Type 30 with a seven-octet time: MakeTime turns 30250 ms into 30.25, ms is 250, and the Pu
    // role adds no ack after the delivery.
    r = run("08 04 1E 01 03 07 64 00 01 2A 76 0F 0A 0D 0C 1A", 3);
    EXPECT_EQ(r.events, std::vector<std::string>{"1 100=1 q01 t30.25 ms250"});
    EXPECT_EQ(r.traces[0], "Прм ТС Тип:30/3 КП:4/7 Адр:100 Зн-е:1/00 13/12/2026 10:15:30.250/0");
    Bytes f = unhex("08 04 4D 01 03 07");
    // Type 0x4D = 77 makes DecodeMonitor return false.
    EXPECT_FALSE(DecodeMonitor(pu, r, f.data(), static_cast<uint8_t>(f.size()), 3));
    // too short for its header: nothing read past L
    f = unhex("08 04 01 01");
    r = Recorder();
    // Four octets are accepted without any delivery.
    EXPECT_TRUE(DecodeMonitor(pu, r, f.data(), static_cast<uint8_t>(f.size()), 3));
    EXPECT_TRUE(r.events.empty());
}

// The same decoders on a 104 APDU (from its first control octet).
TEST(Iec101Codec, DecodersAt104Positions)
{
    Lengths l;
    // Two-octet cause and common address, three-octet object address, and no link address.
    ASSERT_TRUE(l.Set(0, 2, 2, 3));
    const RoleCtx ctx{Role::Kp, AsduFormat::For104(l), 0, RxTrace{false, false, false, false, false}};
    Recorder r;
    // Type 13: object 2C 01 00 = 300, float 00 00 C0 3F = 1.5, quality 00; the Kp role delivers it
    // as kind 2 and then acknowledges.
    Bytes apdu = unhex("00 00 00 00 0D 01 03 00 01 00 2C 01 00 00 00 C0 3F 00");
    EXPECT_TRUE(DecodeMonitor(ctx, r, apdu.data(), static_cast<uint8_t>(apdu.size()), 3));
    EXPECT_EQ(r.events, (std::vector<std::string>{"2 300=1.5 q00 t0 ms0", "ack"}));
}

// A received single or double command counts for the command in progress
// only with its type, object address, S/E bit and cause; P/N then refuses.
// A negative termination ends it while a confirmation is awaited.
TEST(Iec101Codec, ConfirmationMatchesTheCommandInProgress)
{
    Lengths l;
    ASSERT_TRUE(l.Set(1, 2, 1, 2));   // link, cot (with originator), ca, ioa
    const AsduFormat f = AsduFormat::For101(l);
    // The peer builds a two-octet cause so it can carry an originator, matching the codec's cause
    // length of 2.
    iec101peer::Lengths pl;
    pl.cot = 2;
    // rx puts control 08 and link address 01 in front of a one-object ASDU with common address 1
    // and a two-octet object address.
    auto rx = [&](uint8_t type, uint8_t cause, uint32_t ioa, uint8_t octet, uint8_t originator = 0) {
        Bytes body = cat({{0x08, 0x01}, iec101peer::asdu(type, 1, cause, 1, cat({le(ioa, 2), {octet}}), pl, originator)});
        return ReadCommand(body.data(), body.size(), f);
    };
    // Each expectation gives the type, the object address, whether the S/E select bit is awaited,
    // and the awaited cause: 7 for confirmations, 10 for the termination.
    const CommandExpect select{45, 12, true, 7};
    const CommandExpect execute{45, 12, false, 7};
    const CommandExpect term{45, 12, false, 10};
    const CommandExpect dselect{46, 12, true, 7};
    struct Case {
        const char* what;
        CommandAsdu rx;
        CommandExpect e;
        Confirm want;
    } cases[] = {
        {"select confirmed", rx(45, 7, 12, 0x81), select, Confirm::Positive},
        {"originator ignored", rx(45, 7, 12, 0x81, 9), select, Confirm::Positive},
        {"select refused", rx(45, 7 | 0x40, 12, 0x81), select, Confirm::Negative},
        {"execute confirmation while a select is awaited", rx(45, 7, 12, 0x01), select, Confirm::None},
        {"select confirmation while the execute is awaited", rx(45, 7, 12, 0x81), execute, Confirm::None},
        {"execute confirmed", rx(45, 7, 12, 0x01), execute, Confirm::Positive},
        {"termination while the confirmation is awaited", rx(45, 10, 12, 0x01), execute, Confirm::None},
        {"termination", rx(45, 10, 12, 0x01), term, Confirm::Positive},
        {"negative termination", rx(45, 10 | 0x40, 12, 0x01), term, Confirm::Negative},
        {"another object", rx(45, 7, 13, 0x81), select, Confirm::None},
        {"another type", rx(46, 7, 12, 0x81), select, Confirm::None},
        {"double command", rx(46, 7, 12, 0x82), dselect, Confirm::Positive},
        {"activation instead of a confirmation", rx(45, 6, 12, 0x81), select, Confirm::None},
        {"deactivation confirmation", rx(45, 9, 12, 0x81), select, Confirm::None},
        {"DCS 2 is no S/E", rx(46, 7, 12, 0x02), dselect, Confirm::None},
    };
    // A match needs the same type and address, an S/E bit 0x80 that agrees with the expectation,
    // and the awaited cause; P/N 0x40 on that cause gives Negative, and the originator is ignored.
    for (const Case& c : cases)
        EXPECT_EQ(MatchConfirmation(c.rx, c.e), c.want) << c.what;

    // a negative termination ends a command whose confirmation is awaited
    const struct {
        const char* what;
        CommandAsdu rx;
        CommandExpect e;
        bool ends;
    } ends[] = {
        {"while the select is awaited", rx(45, 10 | 0x40, 12, 0x81), select, true},
        {"without S/E while the select is awaited", rx(45, 10 | 0x40, 12, 0x01), select, true},
        {"while the execute is awaited", rx(45, 10 | 0x40, 12, 0x01), execute, true},
        {"positive", rx(45, 10, 12, 0x01), execute, false},
        {"of another object", rx(45, 10 | 0x40, 13, 0x01), execute, false},
        {"of another type", rx(46, 10 | 0x40, 12, 0x01), execute, false},
        {"while the termination is awaited", rx(45, 10 | 0x40, 12, 0x01), term, false},
    };
    // A command ends only on a negative termination (10 | 0x40) for the same type and address
    // while cause 7 is awaited, whatever its S/E bit; once the termination itself is awaited,
    // MatchConfirmation answers instead.
    for (const auto& c : ends)
        EXPECT_EQ(EndsAwaitedConfirmation(c.rx, c.e), c.ends) << c.what;

    // a frame one octet short or long matches nothing
    Bytes body = cat({{0x08, 0x01}, iec101peer::asdu(45, 1, 7, 1, cat({le(12, 2), {0x81}}), pl)});
    // A span one octet short and one octet long both give Confirm::None.
    EXPECT_EQ(MatchConfirmation(ReadCommand(body.data(), body.size() - 1, f), select), Confirm::None);
    body.push_back(0);
    EXPECT_EQ(MatchConfirmation(ReadCommand(body.data(), body.size(), f), select), Confirm::None);
}

// The exact lengths of the command and system ASDUs: a read command (102)
// carries no element, a clock synchronisation seven octets.
TEST(Iec101Codec, CommandLengths)
{
    Lengths l;
    // One-octet link, cause and common address with a two-octet object address come to 6 header
    // octets + 2 = 8.
    ASSERT_TRUE(l.Set(1, 1, 1, 2));
    const AsduFormat f = AsduFormat::For101(l);
    // Types 45 and 101 add one element octet (9), type 102 adds none (8) and type 103 adds seven
    // time octets (15); a monitor type such as 1 has no command length and gives 0.
    EXPECT_EQ(CommandFrameLength(45, f), 9u);
    EXPECT_EQ(CommandFrameLength(101, f), 9u);
    EXPECT_EQ(CommandFrameLength(102, f), 8u);
    EXPECT_EQ(CommandFrameLength(103, f), 15u);
    EXPECT_EQ(CommandFrameLength(1, f), 0u);
    // a 102 of its exact length reads no element past its end
    const Bytes body = cat({{0x08, 0x01}, iec101peer::asdu(102, 1, 5, 1, le(7, 2), iec101peer::Lengths())});
    // At exactly 8 octets the length is reported as right, the object address 7 is read and the
    // element octet stays 0.
    const CommandAsdu a = ReadCommand(body.data(), body.size(), f);
    EXPECT_TRUE(a.lengthOk);
    EXPECT_EQ(a.ioa, 7u);
    EXPECT_EQ(a.octet, 0);
}
