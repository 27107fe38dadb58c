// Modbus value decoding: the codec's table for every value type with the byte
// order flag on and off (the worked examples, negative and above-2^24 32-bit
// values, bit fields, coils), answers shorter than their count, the wire forms
// of a double; then the device layer in-process: the written tags, ignory, the
// register rule of bMask0002 within one answer, source time 0 of bMask0001,
// the reserve channel and addresses past 65535.
#include <gtest/gtest.h>
#include <math.h>

#include <string>
#include <vector>

#include "modbus_test_util.h"

using kvohost::LogEntry;
using kvohost::Value;
using namespace mbtest;

namespace {

struct Out {
    int kind;
    uint32_t address;
    uint32_t element;
    double value;
    bool operator==(const Out& o) const
    {
        return kind == o.kind && address == o.address && element == o.element && value == o.value;
    }
};

std::ostream& operator<<(std::ostream& os, const Out& o)
{
    return os << "{" << o.kind << ", " << o.address << ", " << o.element << ", " << o.value << "}";
}

std::vector<uint8_t> hex(const std::string& s)
{
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < s.size(); i += 3)
        v.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    return v;
}

// The bytes of a text of hex pairs in a heap block of exactly their size, so
// that the sanitizer sees every read past them.
struct Bytes {
    std::unique_ptr<uint8_t[]> p;
    size_t n = 0;
    explicit Bytes(const std::vector<uint8_t>& v) : p(new uint8_t[v.size() ? v.size() : 1]), n(v.size())
    {
        std::copy(v.begin(), v.end(), p.get());
    }
};

std::vector<Out> decode(uint32_t typeVal, bool bst, uint16_t no, int32_t count, const std::vector<uint8_t>& data,
                        mbcodec::DecodeStats* st = nullptr)
{
    std::vector<Out> out;
    Bytes b(data);
    mbcodec::DecodeStats s = mbcodec::Decode(
        typeVal, bst, no, count, b.p.get(), b.n,
        [](void* c, const mbcodec::Decoded& d) {
            static_cast<std::vector<Out>*>(c)->push_back({d.kind, d.address, d.element, d.value});
        },
        &out);
    if (st)
        *st = s;
    return out;
}

// What the table gives for one element: a plain value, a field of n bits
// (TI element 99, then TS per bit), or the two copies of types 15-18.
enum Shape { Plain, Field8 = 8, Field16 = 16, Field32 = 32, Dual };

struct TypeCase {
    uint32_t typeVal;
    bool bst;
    const char* data;
    int32_t count;
    Shape shape;
    std::vector<std::pair<uint32_t, double>> values;   // address, value of each element
};

std::vector<Out> expected(const TypeCase& c)
{
    std::vector<Out> out;
    for (const auto& v : c.values) {
        const uint64_t u = static_cast<uint64_t>(v.second);
        switch (c.shape) {
        case Plain:
            out.push_back({2, v.first, 0, v.second});
            break;
        case Dual:
            out.push_back({2, v.first, 99, v.second});
            out.push_back({1, v.first, 0, v.second});
            break;
        default:
            out.push_back({2, v.first, 99, v.second});
            for (uint32_t b = 0; b < static_cast<uint32_t>(c.shape); ++b)
                out.push_back({1, v.first, b, static_cast<double>((u >> b) & 1)});
            break;
        }
    }
    return out;
}

}  // namespace

// Every value type with bBst on and off, at address 10.
TEST(MbCodec, EveryTypeWithAndWithoutByteOrder)
{
    const std::vector<TypeCase> cases = {
        // worked example: FF 38 is -200 in the standard order, 14591 as received
        {1, true, "FF 38 00 05", 2, Plain, {{10, -200}, {11, 5}}},
        {1, false, "FF 38 00 05", 2, Plain, {{10, 14591}, {11, 1280}}},
        {2, true, "FF 38", 1, Plain, {{10, 65336}}},
        {2, false, "FF 38", 1, Plain, {{10, 14591}}},
        // 32-bit values: negative, and 2^24 + 1 (no float could carry it)
        {3, true, "FF FF FF 38 01 00 00 01", 2, Plain, {{10, -200}, {12, 16777217}}},
        {3, false, "38 FF FF FF 01 00 00 01", 2, Plain, {{10, -200}, {12, 16777217}}},
        {4, true, "FF FF FF 38 01 00 00 01", 2, Plain, {{10, 4294967096.0}, {12, 16777217}}},
        {4, false, "FF FF FF 38", 1, Plain, {{10, 956301311}}},
        // worked example: 41 20 00 00 is 10.0 in the standard order
        {5, true, "41 20 00 00", 1, Plain, {{10, 10.0}}},
        {5, false, "00 00 20 41", 1, Plain, {{10, 10.0}}},
        // worked example: the field 0x0005
        {6, true, "00 05", 1, Field16, {{10, 5}}},
        {6, false, "05 00", 1, Field16, {{10, 5}}},
        // 32-bit fields step one address per element
        {7, true, "80 00 00 01 00 00 00 02", 2, Field32, {{10, 2147483649.0}, {11, 2}}},
        {7, false, "01 00 00 80", 1, Field32, {{10, 2147483649.0}}},
        {8, true, "38 FF FF FF", 1, Plain, {{10, -200}}},
        {8, false, "38 FF FF FF", 1, Plain, {{10, -200}}},
        {9, true, "38 FF FF FF", 1, Plain, {{10, 4294967096.0}}},
        {9, false, "01 00 00 01", 1, Plain, {{10, 16777217}}},
        {10, true, "00 00 20 41", 1, Plain, {{10, 10.0}}},
        {10, false, "00 00 20 41", 1, Plain, {{10, 10.0}}},
        {11, true, "05 00", 1, Field16, {{10, 5}}},
        {11, false, "05 00", 1, Field16, {{10, 5}}},
        {12, true, "01 00 00 80", 1, Field32, {{10, 2147483649.0}}},
        {12, false, "01 00 00 80", 1, Field32, {{10, 2147483649.0}}},
        // worked example: the first register is the low-order word
        {13, true, "00 00 41 20", 1, Plain, {{10, 10.0}}},
        {13, false, "00 00 41 20 00 00 3F 80", 2, Plain, {{10, 10.0}, {12, 1.0}}},
        {14, true, "A5 01", 2, Field8, {{10, 165}, {11, 1}}},
        {14, false, "A5", 1, Field8, {{10, 165}}},
        {15, true, "FF 38", 1, Dual, {{10, 65336}}},
        {15, false, "FF 38", 1, Dual, {{10, 14591}}},
        {16, true, "FF FF FF 38 00 00 00 07", 2, Dual, {{10, 4294967096.0}, {11, 7}}},
        {16, false, "FF FF FF 38", 1, Dual, {{10, 956301311}}},
        {17, true, "FF 38", 1, Dual, {{10, 14591}}},
        {17, false, "FF 38", 1, Dual, {{10, 14591}}},
        {18, true, "FF FF FF 38", 1, Dual, {{10, 956301311}}},
        {18, false, "FF FF FF 38", 1, Dual, {{10, 956301311}}},
        {20, true, "FF 38 FF FF", 1, Plain, {{10, -200}}},
        {20, false, "00 01 00 00 FF 38 FF FF", 2, Plain, {{10, 1}, {12, -200}}},
        {21, true, "FF 38 FF FF", 1, Plain, {{10, 4294967096.0}}},
        {21, false, "00 01 01 00", 1, Plain, {{10, 16777217}}},
        // no decoding
        {0, true, "01 02", 1, Plain, {}},
        {22, false, "01 02", 1, Plain, {}},
        {255, true, "01 02", 1, Plain, {}},
    };
    for (const TypeCase& c : cases) {
        SCOPED_TRACE("typeVal " + std::to_string(c.typeVal) + (c.bst ? " bBst" : ""));
        EXPECT_EQ(decode(c.typeVal, c.bst, 10, c.count, hex(c.data)), expected(c));
    }
}

// Worked example: 16 coils, bytes 05 81: the coils at a..a+15 and the bytes'
// values at a and a + 64.
TEST(MbCodec, Coils)
{
    std::vector<Out> want;
    want.push_back({2, 10, 99, 5});
    for (uint32_t b = 0; b < 8; ++b)
        want.push_back({1, 10 + b, 0, static_cast<double>((0x05 >> b) & 1)});
    want.push_back({2, 74, 99, 0x81});
    for (uint32_t b = 0; b < 8; ++b)
        want.push_back({1, 18 + b, 0, static_cast<double>((0x81 >> b) & 1)});
    for (bool bst : {true, false})
        EXPECT_EQ(decode(19, bst, 10, 16, hex("05 81")), want);
    // a count that is no multiple of 8 still takes its whole last byte
    EXPECT_EQ(decode(19, false, 10, 9, hex("05 81")), want);
}

// Data shorter than the count: only the elements whose bytes are all there,
// none past the data (ASan reads every byte); a count below 1 decodes nothing.
TEST(MbCodec, ShortDataAndCounts)
{
    struct Case {
        uint32_t typeVal;
        int32_t count;
        const char* data;
        int64_t done, wanted;
    };
    for (const Case& c : {Case{1, 4, "00 01 00", 1, 4}, Case{3, 2, "00 00 00 01 00 00 00", 1, 2},
                          Case{13, 3, "00 00 41 20 00 00 3F", 1, 3}, Case{7, 1, "00 00 01", 0, 1},
                          Case{19, 24, "FF 00", 2, 3}, Case{14, 2, "", 0, 2}, Case{1, 0, "00 01", 0, 0},
                          Case{1, -5, "00 01", 0, 0}, Case{2, 0x7FFFFFFF, "00 01 00 02", 2, 0x7FFFFFFF}}) {
        SCOPED_TRACE("typeVal " + std::to_string(c.typeVal) + " count " + std::to_string(c.count));
        mbcodec::DecodeStats st{};
        decode(c.typeVal, true, 0, c.count, hex(c.data), &st);
        EXPECT_EQ(st.done, c.done);
        EXPECT_EQ(st.wanted, c.wanted);
    }
}

// The 16-bit wire integer, the answer byte and the register value of a double.
TEST(MbCodec, WireForms)
{
    struct Case {
        double v;
        uint16_t wire;
        uint8_t byte;
        int32_t reg;
    };
    for (const Case& c : {Case{40000, 0x9C40, 255, 40000}, Case{-5, 0xFFFB, 0, -5}, Case{1.9, 1, 1, 1},
                          Case{-1.9, 0xFFFF, 0, -1}, Case{1e10, 0xFFFF, 255, INT32_MAX},
                          Case{-1e10, 0x8000, 0, INT32_MIN}, Case{NAN, 0, 0, 0}, Case{INFINITY, 0xFFFF, 255, INT32_MAX},
                          Case{-INFINITY, 0x8000, 0, INT32_MIN}, Case{65535.5, 0xFFFF, 255, 65535}}) {
        SCOPED_TRACE(c.v);
        EXPECT_EQ(mbcodec::Wire16(c.v), c.wire);
        EXPECT_EQ(mbcodec::SaturateByte(c.v), c.byte);
        EXPECT_EQ(mbcodec::SaturateInt32(c.v), c.reg);
    }
    EXPECT_EQ(mbcodec::ToFloat(1e300), 3.4028234663852886e38f);
    EXPECT_EQ(mbcodec::ToFloat(-1e300), -3.4028234663852886e38f);
    EXPECT_TRUE(isinf(mbcodec::ToFloat(INFINITY)));
    EXPECT_TRUE(isnan(mbcodec::ToFloat(NAN)));
    EXPECT_EQ(CDevMB::SubOverShort(0x1234), 0x3412);
    EXPECT_EQ(CDevMB::SubOverInt(0x12345678u), 0x78563412u);
    EXPECT_EQ(CDevMB::SubOverFloatLowWord(0x12345678u), 0x34127856u);
}

// ---- the device layer in-process -------------------------------------------------

namespace {

// Input tags of device 0 (bBst): 40 at register 0 (bRegInp), 41 and 42 after
// it, 43 a 32-bit value at 10, 44/45 coils 0 and 9 with the first byte's value
// (element 99) at 0; 46 function 4 at address 0.
const char* const kInputs = R"([ { "properties": { "addressUnit": 7, "bBst": true }, "tags": [
    { "id": 40, "kind": "value", "properties": { "function": 3, "no": 0, "count": 3, "typeVal": 1, "bRegInp": true } },
    { "id": 41, "kind": "value", "properties": { "function": 3, "no": 1, "typeVal": 1 } },
    { "id": 42, "kind": "value", "properties": { "function": 3, "no": 2, "typeVal": 1 } },
    { "id": 43, "kind": "value", "properties": { "function": 103, "no": 10, "count": 1, "typeVal": 4 } },
    { "id": 44, "kind": "value", "properties": { "function": 1, "no": 0, "count": 16, "typeVal": 19 } },
    { "id": 45, "kind": "value", "properties": { "function": 1, "no": 9, "typeVal": 19 } },
    { "id": 47, "kind": "value", "properties": { "function": 1, "no": 0, "offset": 99, "typeVal": 19 } },
    { "id": 46, "kind": "value", "properties": { "function": 4, "no": 0, "typeVal": 1 } },
    { "id": 48, "kind": "value", "properties": { "function": 3, "no": 65535, "count": 2, "typeVal": 1 } } ] } ])";

struct DecodeLine : InProcLine {
    explicit DecodeLine(const std::string& props) : InProcLine(props, kInputs)
    {
        setUp();
        block()->chanState = MB_CHAN_MAIN;
    }
    const _DataWr* req(uint32_t tagId) const
    {
        for (const auto& e : dev()->m_reqMap)
            if (e.second->tagId == tagId)
                return e.second.get();
        return nullptr;
    }
    // One answer for the request of tagId: unit, function, byte count, data.
    void answer(uint32_t tagId, const std::string& data, int byteCount = -1, size_t cut = 0)
    {
        std::vector<uint8_t> a = {7, 3, 0};
        std::vector<uint8_t> d = hex(data);
        a[2] = static_cast<uint8_t>(byteCount < 0 ? d.size() : static_cast<size_t>(byteCount));
        a.insert(a.end(), d.begin(), d.end());
        a.resize(a.size() - cut);
        Bytes arrived(a);
        dev()->ObrReq(req(tagId), arrived.p.get(), arrived.n);
    }
    void traceAll() { prg()->m_debugMask = 0x4015; prg()->ObrDebugMask(); }
};

double written(kvohost::Host& h, uint32_t tagId, uint64_t since, Value* v = nullptr)
{
    Value x;
    if (!lastWrite(h, tagId, &x, since))
        return NAN;
    if (v)
        *v = x;
    return x.number();
}

}  // namespace

// Values reach their tags with the request's function and device; 32-bit
// values keep every bit; coils are written as booleans; the counters count
// every value, written or not.
TEST(MbDecode, ValuesToTags)
{
    DecodeLine l("");
    DumpOnFailure dump(*l.host);
    ASSERT_TRUE(l.inited);
    uint64_t s = l.host->seq();
    l.answer(40, "00 05 FF 38 00 07");
    EXPECT_EQ(written(*l.host, 40, s), 5);
    EXPECT_EQ(written(*l.host, 41, s), -200);
    EXPECT_EQ(written(*l.host, 42, s), 7);
    EXPECT_EQ(l.block()->regValue, 5);
    l.answer(43, "01 00 00 01");
    Value v;
    EXPECT_EQ(written(*l.host, 43, s, &v), 16777217.0);
    EXPECT_EQ(v.type, KVO_TYPE_DOUBLE);
    l.answer(44, "01 02");   // coils 0 and 9 on, the first byte's value 1
    EXPECT_EQ(written(*l.host, 44, s, &v), 1);
    EXPECT_EQ(v.type, KVO_TYPE_BOOL);
    EXPECT_EQ(written(*l.host, 45, s), 1);
    EXPECT_EQ(written(*l.host, 47, s, &v), 1);
    EXPECT_EQ(v.type, KVO_TYPE_DOUBLE);
    EXPECT_TRUE(isnan(written(*l.host, 46, s)));   // function 4: another key
    EXPECT_EQ(l.block()->rxCount[0], 3u + 1u + 2u * 9u);
    EXPECT_EQ(l.block()->wrCount[0], 3u + 1u + 3u);
}

// An address past 65535 reaches no tag: it would otherwise land on the next
// function's address 0.
TEST(MbDecode, AddressPast65535)
{
    DecodeLine l("");
    ASSERT_TRUE(l.inited);
    uint64_t s = l.host->seq();
    l.answer(48, "00 01 00 02");
    EXPECT_EQ(written(*l.host, 48, s), 1);
    EXPECT_TRUE(isnan(written(*l.host, 46, s)));
    EXPECT_EQ(l.block()->rxCount[0], 2u);
}

// With ignory 2 the first two answers after a connect or a unit loss write
// nothing (traced with the receive and parse switches); the third does.
TEST(MbDecode, Ignory)
{
    DecodeLine l(R"("ignory": 2)");
    DumpOnFailure dump(*l.host);
    ASSERT_TRUE(l.inited);
    l.traceAll();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round ? "after a unit loss" : "after a connect");
        if (round) {
            // a unit that was alive is lost after repeat cycles without answer
            l.dev()->m_unitSlot[0].bAlive = 1;
            l.dev()->m_unitSlot[0].newState = 0;
            l.dev()->m_unitSlot[0].failCount = 3;
            l.dev()->ObrStateKp();
            ASSERT_EQ(l.dev()->m_ignoreCount, 0);
        } else {
            l.dev()->InitStatePu();
        }
        uint64_t s = l.host->seq();
        l.answer(40, "00 01 00 01");
        l.answer(40, "00 01 00 02");
        EXPECT_TRUE(isnan(written(*l.host, 41, s)));
        EXPECT_TRUE(l.host->waitLog("Игнорирую кадр по количеству после восстановления канала:0/2", 0, nullptr, s));
        EXPECT_TRUE(l.host->waitLog("Игнорирую кадр по количеству после восстановления канала:1/2", 0, nullptr, s));
        l.answer(40, "00 01 00 03");
        EXPECT_EQ(written(*l.host, 41, s), 3);
    }
}

// bMask0002: values are written while the register tag's last value is not 0;
// a 0 in an answer withholds the later values of the same answer.
TEST(MbDecode, RegisterRuleWithinOneAnswer)
{
    DecodeLine l(R"("bMask0002": true)");
    DumpOnFailure dump(*l.host);
    ASSERT_TRUE(l.inited);
    l.traceAll();
    l.block()->chanState = MB_CHAN_RESERVE;   // the register rule replaces the channel rule
    uint64_t s = l.host->seq();
    l.answer(40, "00 00 00 07 00 09");
    EXPECT_TRUE(isnan(written(*l.host, 40, s)));
    EXPECT_TRUE(isnan(written(*l.host, 41, s)));
    EXPECT_TRUE(isnan(written(*l.host, 42, s)));
    EXPECT_EQ(countLogs(*l.host, "РК по регистру. Зн-е для записи N4", s), 3u);
    s = l.host->seq();
    l.answer(40, "00 02 00 07 00 09");
    EXPECT_EQ(written(*l.host, 40, s), 2);
    EXPECT_EQ(written(*l.host, 42, s), 9);
    EXPECT_TRUE(l.host->waitLog("Запись в архив N42 9.000     флаг:0", 0, nullptr, s));
    // the first value sets the register before its own write is decided
    s = l.host->seq();
    l.answer(40, "00 00 00 07");
    EXPECT_TRUE(isnan(written(*l.host, 40, s)));
    EXPECT_EQ(l.block()->regValue, 0);
}

// bMask0001 writes source time 0; without it both times are now.  A reserve
// channel writes nothing and traces the value with "РК.".
TEST(MbDecode, SourceTimeAndReserveChannel)
{
    for (bool dtcp0 : {true, false}) {
        DecodeLine l(dtcp0 ? R"("bMask0001": true)" : "");
        ASSERT_TRUE(l.inited);
        uint64_t s = l.host->seq();
        const double before = l.host->services()->TimeNow();
        l.answer(40, "00 01 00 05");
        Value v;
        ASSERT_EQ(written(*l.host, 41, s, &v), 5);
        EXPECT_GE(v.dt, before - 0.01);
        if (dtcp0)
            EXPECT_EQ(v.dtcp, 0.0);
        else
            EXPECT_NEAR(v.dtcp, v.dt, 0.01);
    }
    DecodeLine l("");
    ASSERT_TRUE(l.inited);
    l.traceAll();
    l.block()->chanState = MB_CHAN_RESERVE;
    uint64_t s = l.host->seq();
    l.answer(40, "00 01 00 05");
    EXPECT_TRUE(isnan(written(*l.host, 41, s)));
    EXPECT_TRUE(l.host->waitLog("РК. Зн-е для записи N41 5.000     флаг:0", 0, nullptr, s));
    EXPECT_EQ(l.block()->wrCount[0], 0u);
}

// An answer shorter than its count, or whose byte count promises more than
// arrived, decodes what is there and traces the rest; a type for 32-bit
// values on a 16-bit read never turns stale bytes into values.
TEST(MbDecode, ShortAnswers)
{
    DecodeLine l("");
    DumpOnFailure dump(*l.host);
    ASSERT_TRUE(l.inited);
    uint64_t s = l.host->seq();
    l.answer(40, "00 01 00 02");   // count 3, two values
    EXPECT_EQ(written(*l.host, 41, s), 2);
    EXPECT_TRUE(isnan(written(*l.host, 42, s)));
    EXPECT_TRUE(l.host->waitLog("КП:7. Запрос регистра:0. В ответе данные 2 из 3 значений, остальные не обработаны", 0,
                                nullptr, s));
    s = l.host->seq();
    l.answer(40, "00 04 00 05 00 06", 200, 3);   // byte count 200, 1.5 values arrived
    EXPECT_EQ(written(*l.host, 40, s), 4);
    EXPECT_TRUE(isnan(written(*l.host, 41, s)));
    s = l.host->seq();
    l.answer(43, "00 01", 4, 0);   // a 32-bit value, two bytes
    EXPECT_TRUE(isnan(written(*l.host, 43, s)));
    s = l.host->seq();
    // unit and function only
    Bytes two({7, 3});
    l.dev()->ObrReq(l.req(40), two.p.get(), two.n);
    EXPECT_TRUE(writesSince(*l.host, s).empty());
}
