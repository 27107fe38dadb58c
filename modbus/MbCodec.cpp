// Modbus value codec: byte orders, wire forms of a double, answer decoding.
#include "MbCodec.h"

#include <float.h>
#include <math.h>
#include <string.h>

namespace mbcodec {

uint16_t SubOverShort(uint16_t v)
{
    return static_cast<uint16_t>((v >> 8) | (v << 8));
}

uint32_t SubOverInt(uint32_t v)
{
    return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

uint32_t SubOverFloatLowWord(uint32_t v)
{
    return ((v & 0x00FF00FFu) << 8) | ((v >> 8) & 0x00FF00FFu);
}

uint16_t Wire16(double v)
{
    if (isnan(v))
        return 0;
    if (v < -32768.0)
        v = -32768.0;
    if (v > 65535.0)
        v = 65535.0;
    // conversion to unsigned is modular: the low 16 bits
    return static_cast<uint16_t>(static_cast<int32_t>(v));
}

uint8_t SaturateByte(double v)
{
    if (isnan(v) || v <= 0.0)
        return 0;
    if (v >= 255.0)
        return 255;
    return static_cast<uint8_t>(v);
}

int32_t SaturateInt32(double v)
{
    if (isnan(v))
        return 0;
    if (v <= -2147483648.0)
        return INT32_MIN;
    if (v >= 2147483647.0)
        return INT32_MAX;
    return static_cast<int32_t>(v);
}

float ToFloat(double v)
{
    if (v > FLT_MAX && !isinf(v))
        return FLT_MAX;
    if (v < -FLT_MAX && !isinf(v))
        return -FLT_MAX;
    return static_cast<float>(v);
}

namespace {

// How the bytes of an element are ordered before conversion.
enum class Order : uint8_t {
    None,     // as received, little-endian
    Bst,      // exchanged when bBst is set: standard Modbus order
    LowWord,  // always SubOverFloatLowWord
};

// What an element becomes.
enum class Conv : uint8_t {
    None,   // no decoding
    S16,
    U16,
    S32,
    U32,
    F32,
    Field,  // TI element 99 with the unsigned value, then TS for each bit
    Dual,   // TI element 99 and TS element 0 with the same unsigned value
    Coils,  // 8 coils a byte: TI element 99 at a + 64 x byte index, TS per coil
};

struct Row {
    uint8_t width;   // bytes of an element
    Order order;
    Conv conv;
    uint8_t step;    // address step between elements
    uint8_t bits;    // bits of a field
};

// One row per typeVal.  Type 7 steps its fields by one address although each
// takes two registers, as peers configure it.
const Row kRows[] = {
    {0, Order::None, Conv::None, 0, 0},      // 0
    {2, Order::Bst, Conv::S16, 1, 0},        // 1
    {2, Order::Bst, Conv::U16, 1, 0},        // 2
    {4, Order::Bst, Conv::S32, 2, 0},        // 3
    {4, Order::Bst, Conv::U32, 2, 0},        // 4
    {4, Order::Bst, Conv::F32, 2, 0},        // 5
    {2, Order::Bst, Conv::Field, 1, 16},     // 6
    {4, Order::Bst, Conv::Field, 1, 32},     // 7
    {4, Order::None, Conv::S32, 2, 0},       // 8
    {4, Order::None, Conv::U32, 2, 0},       // 9
    {4, Order::None, Conv::F32, 2, 0},       // 10
    {2, Order::None, Conv::Field, 1, 16},    // 11
    {4, Order::None, Conv::Field, 1, 32},    // 12
    {4, Order::LowWord, Conv::F32, 2, 0},    // 13
    {1, Order::None, Conv::Field, 1, 8},     // 14
    {2, Order::Bst, Conv::Dual, 1, 0},       // 15
    {4, Order::Bst, Conv::Dual, 1, 0},       // 16
    {2, Order::None, Conv::Dual, 1, 0},      // 17
    {4, Order::None, Conv::Dual, 1, 0},      // 18
    {1, Order::None, Conv::Coils, 8, 8},     // 19
    {4, Order::LowWord, Conv::S32, 2, 0},    // 20
    {4, Order::LowWord, Conv::U32, 2, 0},    // 21
};
const uint32_t kRowCount = sizeof kRows / sizeof kRows[0];

uint32_t ReadLE(const uint8_t* p, unsigned width)
{
    uint32_t v = 0;
    for (unsigned i = width; i-- > 0;)
        v = (v << 8) | p[i];
    return v;
}

uint32_t Ordered(uint32_t raw, const Row& r, bool bBst)
{
    switch (r.order) {
    case Order::Bst:
        if (!bBst)
            return raw;
        return r.width == 2 ? SubOverShort(static_cast<uint16_t>(raw)) : r.width == 4 ? SubOverInt(raw) : raw;
    case Order::LowWord:
        return SubOverFloatLowWord(raw);
    default:
        return raw;
    }
}

double Converted(uint32_t v, Conv conv)
{
    switch (conv) {
    case Conv::S16:
        return static_cast<int16_t>(static_cast<uint16_t>(v));
    case Conv::S32:
        return static_cast<int32_t>(v);
    case Conv::F32: {
        float f;
        memcpy(&f, &v, sizeof f);
        return f;
    }
    default:
        return v;
    }
}

}  // namespace

bool KnownType(uint32_t typeVal)
{
    return typeVal < kRowCount && kRows[typeVal].conv != Conv::None;
}

DecodeStats Decode(uint32_t typeVal, bool bBst, uint16_t no, int32_t count, const uint8_t* data, size_t avail,
                   Sink sink, void* ctx)
{
    DecodeStats st{0, 0};
    if (!KnownType(typeVal) || count < 1)
        return st;
    const Row& r = kRows[typeVal];
    const uint32_t a = no;
    auto put = [&](int kind, uint32_t address, uint32_t element, double value) {
        sink(ctx, Decoded{kind, address, element, value});
    };

    if (r.conv == Conv::Coils) {
        st.wanted = (static_cast<int64_t>(count) + 7) / 8;
        for (int64_t i = 0; i < count; i += 8) {
            const size_t byteIndex = static_cast<size_t>(i / 8);
            if (byteIndex >= avail)
                break;
            const uint8_t byte = data[byteIndex];
            const uint32_t at = a + static_cast<uint32_t>(i);
            put(2, a + 8 * static_cast<uint32_t>(i), 99, byte);
            for (uint32_t b = 0; b < 8; ++b)
                put(1, at + b, 0, (byte >> b) & 1u);
            ++st.done;
        }
        return st;
    }

    st.wanted = count;
    for (int64_t i = 0; i < count; ++i) {
        const size_t off = static_cast<size_t>(i) * r.width;
        if (off + r.width > avail)
            break;
        const uint32_t v = Ordered(ReadLE(data + off, r.width), r, bBst);
        const uint32_t at = a + static_cast<uint32_t>(i) * r.step;
        switch (r.conv) {
        case Conv::Field:
            put(2, at, 99, v);
            for (uint32_t b = 0; b < r.bits; ++b)
                put(1, at, b, (v >> b) & 1u);
            break;
        case Conv::Dual:
            put(2, at, 99, v);
            put(1, at, 0, v);
            break;
        default:
            put(2, at, 0, Converted(v, r.conv));
            break;
        }
        ++st.done;
    }
    return st;
}

}  // namespace mbcodec
