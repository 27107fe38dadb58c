// BACnet codec and services against octets worked by hand from the encoding
// rules: application values at their edges, tags, lengths, skipping, refusals.
#include <math.h>
#include <string.h>

#include <limits>

#include "Codec.h"
#include "Link.h"
#include "Services.h"
#include "Texts.h"
#include <gtest/gtest.h>

#include "bacnet_test_util.h"

using namespace bacnet;
using bactest::Bytes;
using bactest::H;
using bactest::Hex;
using bactest::ToHex;

namespace {

// Fills n octets with 0x5A so that each expected encoding can be written as a header followed by
// Repeat("5A", n). The tag defaults to octet string.
AppValue Octets(size_t n, uint8_t tag = kTagOctetString)
{
    AppValue v;
    v.tag = tag;
    v.bytes.assign(n, '\x5A');
    return v;
}

// Builds a bit string whose last octet carries `unused` padding bits. Bits(3, "\xA0") holds the
// five bits 10100, since 0xA0 is 10100000 and its low three bits are padding.
AppValue Bits(uint8_t unused, const std::string& octets)
{
    AppValue v;
    v.tag = kTagBitString;
    v.unusedBits = unused;
    v.bytes = octets;
    return v;
}

// Fields go into Date in year, month, day, weekday order. The cases use year 124 for 2024 and 255
// in every field for an unspecified date.
AppValue DateOf(uint8_t y, uint8_t m, uint8_t d, uint8_t w)
{
    AppValue v;
    v.tag = kTagDate;
    v.date = Date{y, m, d, w};
    return v;
}

// Takes hour, minute, second and hundredths in that order, so TimeOf(13, 45, 30, 25) encodes as
// the octets 0D 2D 1E 19.
AppValue TimeOf(uint8_t h, uint8_t m, uint8_t s, uint8_t c)
{
    AppValue v;
    v.tag = kTagTime;
    v.time = Time{h, m, s, c};
    return v;
}

// Joins n copies of a hex fragment to spell out long expected contents, such as 65536 octets of
// 5A.
std::string Repeat(const std::string& hex, size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += hex;
    return s;
}

std::string Encode(const AppValue& v)
{
    // The largest case is 65536 octets behind the six-octet header 65 FF 00010000, which needs
    // 65542 octets, so 70000 leaves the encoder room in every case.
    uint8_t buf[70000];
    int n = EncodeAppValue(v, buf, sizeof buf);
    // A negative result becomes the word "refused", so refusals and encodings are checked with one
    // string comparison.
    return n < 0 ? "refused" : ToHex(buf, (size_t)n);
}

// Field-by-field equality of the member the tag uses (NaN equal to NaN).
void ExpectSame(const AppValue& a, const AppValue& b)
{
    // The tag is asserted first so that the switch reads the same member on both sides; a mismatch
    // stops the comparison before unrelated members are read.
    ASSERT_EQ(a.tag, b.tag);
    switch (a.tag) {
    case kTagBoolean:
        EXPECT_EQ(a.boolean, b.boolean);
        break;
    case kTagUnsigned:
    case kTagEnumerated:
        EXPECT_EQ(a.unsignedValue, b.unsignedValue);
        break;
    case kTagSigned:
        EXPECT_EQ(a.signedValue, b.signedValue);
        break;
    case kTagReal:
        // Bitwise comparison makes a NaN equal to the same NaN, which == would report as unequal.
        EXPECT_EQ(0, memcmp(&a.real, &b.real, 4));
        break;
    case kTagDouble:
        EXPECT_EQ(0, memcmp(&a.dbl, &b.dbl, 8));
        break;
    case kTagCharString:
        EXPECT_EQ(a.charset, b.charset);
        EXPECT_EQ(a.bytes, b.bytes);
        break;
    case kTagBitString:
        EXPECT_EQ(a.unusedBits, b.unusedBits);
        EXPECT_EQ(a.bytes, b.bytes);
        break;
    case kTagOctetString:
        EXPECT_EQ(a.bytes, b.bytes);
        break;
    case kTagDate:
        // Date and time are compared as their first four raw bytes rather than field by field.
        EXPECT_EQ(0, memcmp(&a.date, &b.date, 4));
        break;
    case kTagTime:
        EXPECT_EQ(0, memcmp(&a.time, &b.time, 4));
        break;
    case kTagObjectId:
        EXPECT_TRUE(a.object == b.object);
        break;
    // Null, and any tag not listed, compare by tag alone.
    default:
        break;
    }
}

}  // namespace

// Each case is encoded and compared with hex worked by hand, then that hex is decoded back, so the
// encoder and the decoder are held to the same octets.
TEST(BacnetCodec, ApplicationValuesAtTheirEdges)
{
    // The NaN rows expect the quiet patterns 7FC00000 and 7FF8000000000000 from these limits.
    const float fnan = std::numeric_limits<float>::quiet_NaN();
    const double dnan = std::numeric_limits<double>::quiet_NaN();
    // In each hex, the first octet's high nibble is the application tag and its low three bits the
    // length (or the boolean value). A length above 4 puts 5 there and follows with a length
    // octet, or with 254 and a 16-bit length, or with 255 and a 32-bit length, as the octet-string
    // rows at 253, 254 and 65536 show.
    struct Case {
        const char* what;
        // Character strings count their leading character-set octet in the length, so "abcd" has
        // length 5 and needs the extended form, and the empty string still has length 1.
        AppValue v;
        // Signed values take the fewest two's-complement octets: 128 needs 00 80 because 80 alone
        // reads back as -128, and -129 needs FF 7F.
        std::string hex;
    } cases[] = {
        {"null", MakeNull(), "00"},
        {"false", MakeBoolean(false), "10"},
        {"true", MakeBoolean(true), "11"},
        {"unsigned 0", MakeUnsigned(0), "2100"},
        {"unsigned 255", MakeUnsigned(255), "21FF"},
        {"unsigned 256", MakeUnsigned(256), "220100"},
        {"unsigned 65536", MakeUnsigned(65536), "23010000"},
        {"unsigned 2^32-1", MakeUnsigned(0xFFFFFFFFu), "24FFFFFFFF"},
        {"unsigned 2^32: length 5", MakeUnsigned(0x100000000ull), "25050100000000"},
        {"unsigned max", MakeUnsigned(~0ull), "2508FFFFFFFFFFFFFFFF"},
        {"signed 0", MakeSigned(0), "3100"},
        {"signed -1", MakeSigned(-1), "31FF"},
        {"signed 127", MakeSigned(127), "317F"},
        {"signed 128", MakeSigned(128), "320080"},
        {"signed -128", MakeSigned(-128), "3180"},
        {"signed -129", MakeSigned(-129), "32FF7F"},
        {"signed int32 max", MakeSigned(2147483647), "347FFFFFFF"},
        {"signed int32 min", MakeSigned(-2147483647 - 1), "3480000000"},
        {"signed int64 max", MakeSigned(std::numeric_limits<int64_t>::max()), "35087FFFFFFFFFFFFFFF"},
        {"signed int64 min", MakeSigned(std::numeric_limits<int64_t>::min()), "35088000000000000000"},
        {"real 0", MakeReal(0.0f), "4400000000"},
        {"real -1.5", MakeReal(-1.5f), "44BFC00000"},
        {"real max", MakeReal(std::numeric_limits<float>::max()), "447F7FFFFF"},
        {"real NaN", MakeReal(fnan), "447FC00000"},
        {"double 1", MakeDouble(1.0), "55083FF0000000000000"},
        {"double -2.5", MakeDouble(-2.5), "5508C004000000000000"},
        {"double NaN", MakeDouble(dnan), "55087FF8000000000000"},
        {"octets 0", Octets(0), "60"},
        {"octets 4", Octets(4), "645A5A5A5A"},
        {"octets 5: length octet", Octets(5), "6505" + Repeat("5A", 5)},
        {"octets 253", Octets(253), "65FD" + Repeat("5A", 253)},
        {"octets 254: form 254", Octets(254), "65FE00FE" + Repeat("5A", 254)},
        {"octets 65535", Octets(65535), "65FEFFFF" + Repeat("5A", 65535)},
        {"octets 65536: form 255", Octets(65536), "65FF00010000" + Repeat("5A", 65536)},
        {"string empty", MakeCharString(""), "7100"},
        {"string A", MakeCharString("A"), "720041"},
        {"string abcd: length 5", MakeCharString("abcd"), "750500" "61626364"},
        {"string UCS-2", MakeCharString(std::string("\0A", 2), kCharsetUcs2), "73040041"},
        {"string ISO 8859-1", MakeCharString("\xE9", kCharsetIso8859_1), "7205E9"},
        {"bits none", Bits(0, ""), "8100"},
        {"bits 10100", Bits(3, "\xA0"), "8203A0"},
        {"enumerated 0", MakeEnumerated(0), "9100"},
        {"enumerated 2^32-1", MakeEnumerated(0xFFFFFFFFu), "94FFFFFFFF"},
        {"date 2024-03-05 Tue", DateOf(124, 3, 5, 2), "A47C030502"},
        {"date unspecified", DateOf(255, 255, 255, 255), "A4FFFFFFFF"},
        {"time 13:45:30.25", TimeOf(13, 45, 30, 25), "B40D2D1E19"},
        {"object device 4194303", MakeObjectId(8, 4194303), "C4023FFFFF"},
        {"object 0 0", MakeObjectId(0, 0), "C400000000"},
        {"object 1023 4194303", MakeObjectId(1023, 4194303), "C4FFFFFFFF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Encode(c.v), c.hex);
        Bytes b = Hex(c.hex);
        AppValue d;
        // Decoding must consume exactly the whole case, so a decoder that stops early or reads
        // past the value fails here before any field is compared.
        ASSERT_EQ(DecodeAppValue(b.data(), b.size(), &d), (int)b.size());
        ExpectSame(d, c.v);
    }
}

// Each value is well-formed in memory but outside what its encoding can carry. It must come back
// as -1, not as a truncated encoding.
TEST(BacnetCodec, EncoderRefusesWhatTheTypeCannotHold)
{
    // Enumerated is capped at 32 bits, although unsigned accepts 2^32 with a five-octet length, as
    // the table above shows.
    AppValue enumTooBig;
    enumTooBig.tag = kTagEnumerated;
    enumTooBig.unsignedValue = 0x100000000ull;
    AppValue tag13;
    tag13.tag = 13;
    uint8_t small[4];
    // An object id packs a 10-bit type over a 22-bit instance; device 8, instance 4194303 is
    // 023FFFFF. Type 1024 and instance 4194304 each need one bit more.
    EXPECT_EQ(Encode(MakeObjectId(1024, 0)), "refused");
    EXPECT_EQ(Encode(MakeObjectId(0, 4194304)), "refused");
    EXPECT_EQ(Encode(enumTooBig), "refused");
    // The unused count must be below 8, and an empty bit string may have no unused bits.
    EXPECT_EQ(Encode(Bits(8, "\xFF")), "refused");
    EXPECT_EQ(Encode(Bits(1, "")), "refused");
    EXPECT_EQ(Encode(tag13), "refused");
    // "abcd" needs seven octets (75 05 00 61 62 63 64), so a four-octet buffer gives -1, with no
    // partial count.
    EXPECT_EQ(EncodeAppValue(MakeCharString("abcd"), small, sizeof small), -1);  // no room
}

// Every input, even the empty one, must give -1 and never 0. A zero length would leave a caller
// that steps by the result stuck in place.
TEST(BacnetCodec, DecoderRefusesBadLengthsAndNeverReturnsZero)
{
    // The last rows declare more content than the buffer holds, at each length form, down to one
    // octet short of 65535.
    const char* refused[] = {
        "",                        // nothing
        "0100",                    // null with a length
        "12",                      // boolean 2
        "20",                      // unsigned without octets
        "2509010203040506070809",  // unsigned of 9 octets
        "2509FF0203040506070809",  // signed... as unsigned tag, 9 octets
        "3509FF0203040506070809",  // signed of 9 octets
        "43000000",                // real of 3
        "4500",                    // real with an extended length of 0
        "54000000FF",              // double of 4
        "70",                      // character string without charset
        "8208FF",                  // bit string with 8 unused bits
        "8103",                    // empty bit string with unused bits
        "950501000000FF",          // enumerated of 5
        "A3010203",                // date of 3
        "B50501020304FF",          // time of 5
        "C3010203",                // object id of 3
        "D100",                    // application tag 13
        "26",                      // application tag with LVT 6
        "0900",                    // context tag where an application value must be
        "64010203",                // 4 declared, 3 there
        "65",                      // extended length cut
        "65FE00",                  // 16-bit length cut
        "65FF000100",              // 32-bit length cut
        "65FF00010000",            // 65536 declared, none there
        "65FEFFFF00",              // 65535 declared, 1 there
    };
    for (const char* hex : refused) {
        SCOPED_TRACE(hex);
        Bytes b = Hex(hex);
        AppValue v;
        EXPECT_EQ(DecodeAppValue(b.data(), b.size(), &v), -1);
    }
}

// DecodeTag returns the header length and fills Tag. Tag numbers from 15 up put F in the high
// nibble and the number in the next octet. ContentLen comes from the LVT or from the extended
// length octets.
TEST(BacnetCodec, TagsOfFifteenAndMoreAndTheLengthForms)
{
    // headerLen counts only the tag and length octets. For "1DFE00FE" that is 1D, FE and 00FE,
    // four octets, ahead of the 254 content octets.
    struct Case {
        std::string hex;
        uint8_t number;
        bool context, opening, closing;
        uint32_t len;
        int headerLen;
    } cases[] = {
        {"0900", 0, true, false, false, 1, 1},
        {"F90F05", 15, true, false, false, 1, 2},
        {"F91405", 20, true, false, false, 1, 2},
        {"F9FE05", 254, true, false, false, 1, 2},
        {"FE14", 20, true, true, false, 0, 2},
        {"FF14", 20, true, false, true, 0, 2},
        {"3E", 3, true, true, false, 0, 1},
        {"3F", 3, true, false, true, 0, 1},
        {"1D05" + Repeat("00", 5), 1, true, false, false, 5, 2},
        {"FD1405" + Repeat("00", 5), 20, true, false, false, 5, 3},
        {"1DFE00FE" + Repeat("00", 254), 1, true, false, false, 254, 4},
        {"1DFF00010000" + Repeat("00", 65536), 1, true, false, false, 65536, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex.substr(0, 16));
        Bytes b = Hex(c.hex);
        Tag t;
        ASSERT_EQ(DecodeTag(b.data(), b.size(), &t), c.headerLen);
        EXPECT_EQ(t.number, c.number);
        EXPECT_EQ(t.context, c.context);
        EXPECT_EQ(t.opening, c.opening);
        EXPECT_EQ(t.closing, c.closing);
        // Opening tags (LVT 6) and closing tags (LVT 7) carry no content, so they report 0.
        EXPECT_EQ(t.ContentLen(), c.len);
    }
    // Encoded the same way.
    uint8_t buf[16];
    // The writer emits the same extended forms: ContextUnsigned(20, 5) writes F9 14 05, and
    // Opening(20) and Closing(20) write FE 14 and FF 14.
    Writer w(buf, sizeof buf);
    w.ContextUnsigned(20, 5);
    w.Opening(20);
    w.Closing(20);
    w.ContextUnsigned(15, 5);
    // Ok() holds only if every write fit; the ten octets fit in the 16-octet buffer.
    ASSERT_TRUE(w.Ok());
    EXPECT_EQ(ToHex(buf, w.Len()), "F91405FE14FF14F90F05");

    // Refused are a missing tag-number or length octet, tag number 255 in the extended octet, and
    // a declared length with no content after it. "19" declares one octet and has none, so
    // DecodeTag also checks that the content is there.
    const char* bad[] = {"F9", "F9FF05", "19", "1D", "1DFE0001", "1DFF00000100"};  // cut or reserved
    for (const char* hex : bad) {
        SCOPED_TRACE(hex);
        Bytes b = Hex(hex);
        Tag t;
        EXPECT_EQ(DecodeTag(b.data(), b.size(), &t), -1);
    }
}

// SkipElement returns the length of the first element, following each opening tag to its matching
// closing tag, or returns -1.
TEST(BacnetCodec, SkipFollowsNestingToItsLimit)
{
    // nested(d) wraps the two octets 21 05 in d opening 0E and d closing 0F octets, 2d + 2 octets
    // in all; nested(3) is 0E0E0E 2105 0F0F0F, eight octets.
    auto nested = [](int depth) {
        std::string s;
        for (int i = 0; i < depth; ++i)
            s += "0E";
        s += "2105";
        for (int i = 0; i < depth; ++i)
            s += "0F";
        return Hex(s);
    };
    // "0E21051E1F0F" is six octets: context 0 opens, holds 21 05 and an empty context-1 pair 1E
    // 1F, then closes with 0F. The 21 00 after it is not counted.
    struct Case {
        Bytes b;
        int len;
    } cases[] = {
        {Hex("2105 2106"), 2},               // one primitive of two
        {Hex("0E21051E1F0F 2100"), 6},       // a constructed element
        {Hex("0E2105"), -1},                 // unclosed
        {Hex("0E1F"), -1},                   // closed by another tag
        {Hex("0F"), -1},                     // a closing tag is no element
        {nested(kMaxDepth), 4 * kMaxDepth / 2 + 2},
        {nested(kMaxDepth + 1), -1},         // past the limit
        {nested(100000), -1},                // no recursion, no stack use
    };
    // 4 * kMaxDepth / 2 + 2 is the 2d + 2 of nested at the limit; one level more is refused.
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(SkipElement(cases[i].b.data(), cases[i].b.size()), cases[i].len);
    }
}

// These encoders return 0, not -1, when they refuse, so hex() turns a zero result into "refused".
// A confirmed request starts 00, then the octet 05, the invoke id and the service number.
TEST(BacnetServices, RequestsAndAnswersAsWorkedByHand)
{
    uint8_t buf[256];
    auto hex = [&](size_t n) { return n ? ToHex(buf, n) : std::string("refused"); };

    // The range goes out as context 0 and 1 unsigned values. 4194303 needs three octets, hence
    // 0B3FFFFF; 4194304 is past the 22-bit instance range and is refused.
    EXPECT_EQ(hex(EncodeWhoIs(buf, sizeof buf, true, 100, 100)), H("1008 0964 1964"));
    EXPECT_EQ(hex(EncodeWhoIs(buf, sizeof buf, true, 4194303, 4194303)), H("1008 0B3FFFFF 1B3FFFFF"));
    // Without a range only the two header octets 10 08 are written, whatever low and high hold.
    EXPECT_EQ(hex(EncodeWhoIs(buf, sizeof buf, false, 0, 0)), H("1008"));
    EXPECT_EQ(hex(EncodeWhoIs(buf, sizeof buf, true, 0, 4194304)), "refused");

    // ReadProperty is service 0C. The object goes in context 0 and the property in context 1 (0x55
    // = 85); an index goes in context 2, and only once it is set.
    ReadPropertyRequest rp;
    rp.object = {0, 0};
    rp.property = kPropPresentValue;
    EXPECT_EQ(hex(EncodeReadProperty(buf, sizeof buf, 1, rp)), H("0005010C 0C00000000 1955"));
    rp.index = 3;
    EXPECT_EQ(hex(EncodeReadProperty(buf, sizeof buf, 1, rp)), H("0005010C 0C00000000 1955 2903"));
    rp.index = 0;  // index 0 (the array size) is an index, not "all"
    EXPECT_EQ(hex(EncodeReadProperty(buf, sizeof buf, 1, rp)), H("0005010C 0C00000000 1955 2900"));
    rp.object = {1024, 0};
    EXPECT_EQ(hex(EncodeReadProperty(buf, sizeof buf, 1, rp)), "refused");
    rp.object = {8, 4194304};
    EXPECT_EQ(hex(EncodeReadProperty(buf, sizeof buf, 1, rp)), "refused");

    // WriteProperty is service 0F. Its value sits between the opening 3E and closing 3F of context
    // 3, and a priority, once set, goes in context 4 as 49 08.
    WritePropertyRequest wp;
    wp.object = {2, 1};
    wp.property = kPropPresentValue;
    wp.value = MakeReal(1.5f);
    EXPECT_EQ(hex(EncodeWriteProperty(buf, sizeof buf, 2, wp)), H("0005020F 0C00800001 1955 3E 443FC00000 3F"));
    wp.priority = 8;
    EXPECT_EQ(hex(EncodeWriteProperty(buf, sizeof buf, 2, wp)),
              H("0005020F 0C00800001 1955 3E 443FC00000 3F 4908"));
    // Priority 17 is refused; the COV decoder below also refuses priority 0.
    wp.priority = 17;
    EXPECT_EQ(hex(EncodeWriteProperty(buf, sizeof buf, 2, wp)), "refused");

    // SubscribeCOV is service 05: process id 0 in context 0, the object in context 1, then 29 01
    // in context 2 and the lifetime 100 (0x64) in context 3.
    SubscribeCovRequest sc;
    sc.object = {0, 5};
    sc.lifetime = 100;
    EXPECT_EQ(hex(EncodeSubscribeCov(buf, sizeof buf, 3, sc)), H("00050305 0900 1C00000005 2901 3964"));
    // Cancelling drops the context 2 and context 3 fields and keeps the process id and the object.
    sc.cancel = true;
    EXPECT_EQ(hex(EncodeSubscribeCov(buf, sizeof buf, 3, sc)), H("00050305 0900 1C00000005"));

    EXPECT_EQ(hex(EncodeSimpleAck(buf, sizeof buf, 7, 1)), H("200701"));
    // The complex ack echoes the object and the property (0x70 = 112) and wraps the value in
    // context 3, as WriteProperty does.
    ReadPropertyRequest own;
    own.object = {8, 4194303};
    own.property = kPropSystemStatus;
    EXPECT_EQ(hex(EncodeReadPropertyAck(buf, sizeof buf, 9, own, MakeEnumerated(0))),
              H("30090C 0C023FFFFF 1970 3E 9100 3F"));
    // The error PDU is type 5 with the invoke id and service, then class 2 and code 0x20 = 32 as
    // application enumerated values.
    EXPECT_EQ(hex(EncodeError(buf, sizeof buf, 9, 12, 2, 32)), H("50090C 9102 9120"));
    EXPECT_EQ(hex(EncodeReject(buf, sizeof buf, 5, 9)), H("600509"));
    // The abort's low bit follows the last argument, 71 for true and 70 for false, and ParseApdu
    // below reads that bit back as server.
    EXPECT_EQ(hex(EncodeAbort(buf, sizeof buf, 5, 4, true)), H("710504"));
    EXPECT_EQ(hex(EncodeAbort(buf, sizeof buf, 5, 4, false)), H("700504"));
}

TEST(BacnetServices, DecodersOfWhatDevicesSend)
{
    // The service data alone, with no APDU header: device 1234 (04D2), max APDU 05C4 = 1476,
    // segmentation 3 and vendor 0104 = 260.
    Bytes iam = Hex("C4020004D2 2205C4 9103 220104");
    IAm i;
    ASSERT_TRUE(DecodeIAm(iam.data(), iam.size(), &i));
    EXPECT_EQ(i.device, 1234u);
    EXPECT_EQ(i.maxApdu, 1476u);
    EXPECT_EQ(i.segmentation, 3u);
    EXPECT_EQ(i.vendor, 260u);
    // A trailing 00 is refused along with out-of-range fields, so DecodeIAm must end exactly at
    // the end of its input.
    for (const char* bad : {"C4000004D2 2205C4 9103 220104",  // not a device
                            "C4020004D2 2205C4 9104 220104",  // segmentation 4
                            "C4020004D2 2205C4 9103 2301FFFF", // vendor above 65535
                            "C4020004D2 2205C4 9103", "C4020004D2 2205C4 9103 220104 00"}) {
        Bytes b = Hex(bad);
        EXPECT_FALSE(DecodeIAm(b.data(), b.size(), &i)) << bad;
    }

    // value and valueLen span the octets between 3E and 3F, here the real 42.0 (42280000), and
    // index 3 comes from context 2.
    Bytes ack = Hex("0C00000005 1955 2903 3E 4442280000 3F");
    ReadPropertyAck a;
    ASSERT_TRUE(DecodeReadPropertyAck(ack.data(), ack.size(), &a));
    EXPECT_EQ(a.object.type, 0);
    EXPECT_EQ(a.object.instance, 5u);
    EXPECT_EQ(a.property, 85u);
    EXPECT_EQ(a.index, 3u);
    EXPECT_EQ(ToHex(a.value, a.valueLen), "4442280000");
    // With no index the ack reports kArrayAll. The value span runs to the closing 3F and keeps the
    // nested 0E 21 05 0F as it came.
    Bytes list = Hex("0C00000005 194C 3E C400000001 0E21050F C400000002 3F");  // constructed inside
    ASSERT_TRUE(DecodeReadPropertyAck(list.data(), list.size(), &a));
    EXPECT_EQ(a.index, kArrayAll);
    EXPECT_EQ(ToHex(a.value, a.valueLen), "C4000000010E21050FC400000002");
    for (const char* bad : {"0C00000005 1955 3E 4442280000",         // unclosed
                            "0C00000005 1955 3E 4442280000 4F",      // closed by another tag
                            "0C00000005 1955 3E 444228 3F",          // value cut
                            "0C00000005 1955 4442280000", "0C00000005"}) {
        Bytes b = Hex(bad);
        EXPECT_FALSE(DecodeReadPropertyAck(b.data(), b.size(), &a)) << bad;
    }

    // pid 0, device 1234, analog-input 5, 60 s left; present-value [index 3] 42.0,
    // status-flags with priority 8.
    Bytes cov = Hex("0900 1C020004D2 2C00000005 393C 4E 0955 1903 2E 4442280000 2F 096F 2E 82 04 00 2F 3908 4F");
    // timeRemaining is 0x3C = 60. The second entry is property 0x6F = 111 with no index, holds a
    // two-octet bit string (4 unused bits, octet 00) and carries priority 8 in context 3.
    CovNotification c;
    ASSERT_TRUE(DecodeCovNotification(cov.data(), cov.size(), &c));
    EXPECT_EQ(c.processId, 0u);
    EXPECT_EQ(c.device, 1234u);
    EXPECT_EQ(c.object.type, 0);
    EXPECT_EQ(c.object.instance, 5u);
    EXPECT_EQ(c.timeRemaining, 60u);
    ASSERT_EQ(c.values.size(), 2u);
    EXPECT_EQ(c.values[0].property, 85u);
    EXPECT_EQ(c.values[0].index, 3u);
    EXPECT_EQ(c.values[1].property, 111u);
    EXPECT_EQ(c.values[1].index, kArrayAll);
    // The list is kept to its bound but read to its end.
    std::string many = "0900 1C020004D2 2C00000005 393C 4E";
    for (int i = 0; i < 40; ++i)
        many += "0955 2E 9100 2F";
    many += "4F";
    // Forty entries of 0955 2E 9100 2F are parsed; values stops at kMaxCovValues while valueCount
    // still counts all 40.
    Bytes m = Hex(many);
    ASSERT_TRUE(DecodeCovNotification(m.data(), m.size(), &c));
    EXPECT_EQ(c.values.size(), kMaxCovValues);
    EXPECT_EQ(c.valueCount, 40u);
    for (const char* bad : {"0900 1C020004D2 2C00000005 393C 4E 0955 2E 4442280000 2F",  // list unclosed
                            "0900 1C020004D2 2C00000005 393C 4E 0955 4442280000 4F",    // value not wrapped
                            "0900 1C020004D2 2C00000005 393C 4E 0955 2E 4442280000 2F 3900 4F",  // priority 0
                            "0900 1C000004D2 2C00000005 393C 4E 4F"}) {  // initiator not a device
        Bytes b = Hex(bad);
        EXPECT_FALSE(DecodeCovNotification(b.data(), b.size(), &c)) << bad;
    }

    // DecodeError reads only the class and code values that follow the error header.
    Bytes err = Hex("9102 9120");
    ErrorPdu e;
    ASSERT_TRUE(DecodeError(err.data(), err.size(), &e));
    EXPECT_EQ(e.errorClass, 2u);
    EXPECT_EQ(e.errorCode, 32u);

    WhoIs w;
    Bytes who = Hex("0964 1964");
    ASSERT_TRUE(DecodeWhoIs(who.data(), who.size(), &w));
    EXPECT_TRUE(w.ranged);
    EXPECT_EQ(w.low, 100u);
    // Context 0 of length 3 holding 400000 is 4194304, one past the instance range the encoder
    // also enforces.
    Bytes whoBad = Hex("0B400000 1B400000");  // 4194304
    EXPECT_FALSE(DecodeWhoIs(whoBad.data(), whoBad.size(), &w));
}

// ParseApdu takes the PDU type from the high nibble. Bit 0x08 marks a segmented PDU, which puts a
// sequence number and a window before the service, and len counts the octets after the header.
TEST(BacnetServices, ApduHeaders)
{
    // Unconfirmed requests carry no invoke id, so 10 08 reports 0. The refused rows stop before
    // their service octet or carry type 8.
    struct Case {
        const char* hex;
        bool ok;
        uint8_t type, invokeId, service;
        bool segmented, server;
        size_t dataLen;
    } cases[] = {
        {"0005010C 0C00000000", true, kPduConfirmed, 1, 12, false, false, 5},
        {"0805010203 01 0C", true, kPduConfirmed, 1, 1, true, false, 1},  // segmented: seq, window
        {"1008", true, kPduUnconfirmed, 0, 8, false, false, 0},
        {"200701", true, kPduSimpleAck, 7, 1, false, false, 0},
        {"30090C 00", true, kPduComplexAck, 9, 12, false, false, 1},
        {"3809 00 01 0C 00", true, kPduComplexAck, 9, 12, true, false, 1},
        {"50090C 9102 9120", true, kPduError, 9, 12, false, false, 4},
        {"600509", true, kPduReject, 5, 9, false, false, 0},
        {"710504", true, kPduAbort, 5, 4, false, true, 0},
        {"700504", true, kPduAbort, 5, 4, false, false, 0},
        {"000501", false, 0, 0, 0, false, false, 0},  // cut
        {"080501", false, 0, 0, 0, false, false, 0},
        {"3809", false, 0, 0, 0, false, false, 0},
        {"10", false, 0, 0, 0, false, false, 0},
        {"8000", false, 0, 0, 0, false, false, 0},  // type 8
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        Bytes b = Hex(c.hex);
        Apdu a;
        ASSERT_EQ(ParseApdu(b.data(), b.size(), &a), c.ok);
        if (!c.ok)
            continue;
        EXPECT_EQ(a.type, c.type);
        EXPECT_EQ(a.invokeId, c.invokeId);
        EXPECT_EQ(a.service, c.service);
        EXPECT_EQ(a.segmented, c.segmented);
        EXPECT_EQ(a.server, c.server);
        EXPECT_EQ(a.len, c.dataLen);
    }
}

TEST(BacnetLink, NpduFieldsAndTheLinkHeaderWeWrite)
{
    Npdu m;
    // Control 08 flags a source: SNET 0005, SLEN 1, SADR 0A, which leaves 10 00 as a two-octet
    // APDU.
    Bytes routed = Hex("0108 0005 01 0A 1000");  // SNET 5, SADR 0A
    ASSERT_EQ(ParseNpdu(routed.data(), routed.size(), &m), NpduResult::Apdu);
    EXPECT_TRUE(m.hasSource);
    EXPECT_EQ(m.snet, 5);
    EXPECT_EQ(m.slen, 1);
    EXPECT_EQ(m.sadr[0], 0x0A);
    EXPECT_EQ(m.apduLen, 2u);
    // Destination FFFF with DLEN 0 and hop count FF is global and is accepted; network 7 with
    // address 05 comes back NotForUs.
    Bytes global = Hex("0120 FFFF 00 FF 1008");
    EXPECT_EQ(ParseNpdu(global.data(), global.size(), &m), NpduResult::Apdu);
    Bytes other = Hex("0120 0007 01 05 FF 1008");
    EXPECT_EQ(ParseNpdu(other.data(), other.size(), &m), NpduResult::NotForUs);
    // Control 80 marks a network-layer message, which is reported apart from APDUs.
    Bytes network = Hex("0180 00 0005");
    EXPECT_EQ(ParseNpdu(network.data(), network.size(), &m), NpduResult::NetworkMessage);

    // What we send to that routed device: DNET/DADR and hop count 255.
    Address to = Address::FromIp({0x7F000002, 47808});
    // Network 5, one routed octet 0A: the routed device from the parse above.
    to.net = 5;
    to.len = 1;
    to.adr[0] = 0x0A;
    uint8_t buf[64];
    // The header is 11 octets. FinishBvlc writes n + 2 = 13 = 0x0D as the BVLC length, counting
    // two APDU octets. Control 24 is the destination bit 20 plus 04, which comes with the last
    // flag set.
    size_t n = WriteLinkHeader(buf, sizeof buf, to, false, false, true);
    FinishBvlc(buf, n + 2);
    EXPECT_EQ(ToHex(buf, n), H("810A 000D 0124 0005 01 0A FF"));
    // Without FinishBvlc the length stays 0000. This call gives function 0B and the global
    // destination FFFF with hop count FF; the direct call below gives 0A and a bare 01 00.
    n = WriteLinkHeader(buf, sizeof buf, Address{}, true, true, false);
    EXPECT_EQ(ToHex(buf, n), H("810B 0000 0120 FFFF 00 FF"));
    n = WriteLinkHeader(buf, sizeof buf, Address::FromIp({0x7F000002, 47808}), false, false, false);
    EXPECT_EQ(ToHex(buf, n), H("810A 0000 0100"));

    // Address order: routed length, routed octets, network, MAC length, MAC.
    Address a = Address::FromIp({0x7F000002, 47808}), b = a;
    EXPECT_TRUE(a == b);
    b.net = 5;
    // a and b differ only in network, 0 against 5.
    EXPECT_TRUE(a < b);
    EXPECT_TRUE(a != b);
    Address c = Address::FromIp({0x7F000003, 1});
    c.len = 1;
    // c has a higher IP, but its routed length of 1 against b's 0 decides the order first.
    EXPECT_TRUE(b < c);  // routed length first
    // ToString gives IP:port, then the network and the routed octets in hex.
    EXPECT_EQ(ToString(to), "127.0.0.2:47808 net 5 adr 0A");
}

// Known numbers map to names, and any other number comes back as its decimal text, as at object
// type 65, property 18, error class 8 and reject reason 10.
TEST(BacnetTexts, NamesAndNumbers)
{
    EXPECT_EQ(ObjectTypeName(0), "analog-input");
    EXPECT_EQ(ObjectTypeName(8), "device");
    EXPECT_EQ(ObjectTypeName(64), "color-temperature");
    EXPECT_EQ(ObjectTypeName(65), "65");
    EXPECT_EQ(ObjectTypeName(65535), "65535");
    EXPECT_EQ(PropertyName(85), "present-value");
    EXPECT_EQ(PropertyName(112), "system-status");
    EXPECT_EQ(PropertyName(371), "property-list");
    EXPECT_EQ(PropertyName(18), "18");  // removed
    EXPECT_EQ(PropertyName(512), "512");
    EXPECT_EQ(ErrorClassName(2), "property");
    EXPECT_EQ(ErrorClassName(8), "8");
    EXPECT_EQ(ErrorCodeName(32), "unknown-property");
    EXPECT_EQ(ErrorCodeName(33), "33");
    EXPECT_EQ(AbortReasonName(4), "segmentation-not-supported");
    EXPECT_EQ(AbortReasonName(11), "apdu-too-long");
    EXPECT_EQ(AbortReasonName(12), "12");
    EXPECT_EQ(RejectReasonName(9), "unrecognized-service");
    EXPECT_EQ(RejectReasonName(10), "10");
}
