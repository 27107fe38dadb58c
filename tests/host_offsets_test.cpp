// The records are a wire format: every listed field must sit at its byte offset
// with its width, in both directions (bytes -> field, field -> bytes).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kvoMod.h"

namespace {

// One row of the layout table, naming a record member together with the size of the whole record,
// the member's expected byte offset and its width, plus a writer and a reader that reach it
// through the real struct type.
struct Field {
    std::string name;
    size_t recordSize;
    size_t offset;
    size_t width;
    // Stores the low `width` bytes of the 64-bit value into the member.
    std::function<void(void*, uint64_t)> set;
    // Reads the member back, zero-extended into a 64-bit value.
    std::function<uint64_t(const void*)> get;
};

// Lets gtest print a parameter by its name alone; the std::function members have no printable
// form.
void PrintTo(const Field& f, std::ostream* os)
{
    *os << f.name;
}

// The sizeof operand is unevaluated, so the null pointer is never dereferenced. The setter copies
// only sizeof x bytes of v into a temporary and assigns it to the member, so bool, double and
// pointer members all take raw sentinel bytes. The getter zeroes v before copying, so a 2-byte
// field reads back as 0x0000NNNN.
#define FIELD(T, m, off)                                                          \
    Field{#T "." #m, sizeof(T), off, sizeof(((T*)nullptr)->m),                     \
          [](void* p, uint64_t v) {                                               \
              T* r = static_cast<T*>(p);                                          \
              decltype(r->m) x;                                                   \
              memcpy(&x, &v, sizeof x);                                           \
              r->m = x;                                                           \
          },                                                                      \
          [](const void* p) {                                                     \
              const T* r = static_cast<const T*>(p);                              \
              decltype(r->m) x = r->m;                                            \
              uint64_t v = 0;                                                     \
              memcpy(&v, &x, sizeof x);                                           \
              return v;                                                           \
          }}

const std::vector<Field>& fields()
{
    // Union alternatives such as VALUE.b, VALUE.i and VALUE.d share an offset but are listed one
    // by one, so each alternative's width and placement is checked separately. The vector is a
    // function-local static so that ValuesIn sees one fully built list.
    static const std::vector<Field> f = {
        FIELD(kvoLine, number, 0x00), FIELD(kvoLine, propHandle, 0x04), FIELD(kvoLine, group, 0x0C),
        FIELD(kvoLine, nDevices, 0x14), FIELD(kvoLine, devices, 0x18), FIELD(kvoLine, tagCount1, 0x20),
        FIELD(kvoLine, tagCount2, 0x24), FIELD(kvoLine, tagCount3, 0x28), FIELD(kvoLine, tagCount4, 0x2C),
        FIELD(kvoLine, tagList1, 0x30), FIELD(kvoLine, tagList2, 0x38), FIELD(kvoLine, tagList3, 0x40),
        FIELD(kvoLine, tagList4, 0x48), FIELD(kvoLine, flags, 0x60), FIELD(kvoLine, traceLevel, 0x64),
        FIELD(kvoLine, traceLevel2, 0x68), FIELD(kvoLine, priority, 0x6C), FIELD(kvoLine, activeTick, 0x70),
        FIELD(kvoLine, msgCount, 0x84), FIELD(kvoLine, valCount, 0x8C),

        FIELD(kvoLineGroup, node, 0x0C), FIELD(kvoLineGroup, lineCount, 0x14), FIELD(kvoLineGroup, lines, 0x18),
        FIELD(kvoLineGroup, flags, 0x50), FIELD(kvoLineGroup, mainLine, 0x58),

        FIELD(kvoNode, flags, 0x30), FIELD(kvoNode, traceLevel, 0x34), FIELD(kvoNode, traceLevel2, 0x38),

        FIELD(kvoDevice, propHandle, 0x04), FIELD(kvoDevice, inCount, 0x14), FIELD(kvoDevice, outCount, 0x18),
        FIELD(kvoDevice, cmdCount, 0x1C), FIELD(kvoDevice, passCount, 0x20), FIELD(kvoDevice, inTags, 0x24),
        FIELD(kvoDevice, outTags, 0x2C), FIELD(kvoDevice, cmdTags, 0x34), FIELD(kvoDevice, passTags, 0x3C),

        FIELD(kvoTag, id, 0x00), FIELD(kvoTag, propHandle, 0x04), FIELD(kvoTag, line, 0x0C),
        FIELD(kvoTag, flags, 0x1C), FIELD(kvoTag, kind, 0x20), FIELD(kvoTag, linkCount, 0x29),
        FIELD(kvoTag, links, 0x2D), FIELD(kvoTag, value, 0x35), FIELD(kvoTag, next, 0x45),

        FIELD(kvoVariant, DT, 0x00), FIELD(kvoVariant, DTCP, 0x08), FIELD(kvoVariant, FLAG, 0x10),
        FIELD(kvoVariant, VALUE.b, 0x14), FIELD(kvoVariant, VALUE.i, 0x14), FIELD(kvoVariant, VALUE.d, 0x14),
        FIELD(kvoVariant, VALUE.text.ptr, 0x14), FIELD(kvoVariant, VALUE.text.len, 0x1C),
        FIELD(kvoVariant, TYPE, 0x3A), FIELD(kvoVariant, cot, 0x3B),

        FIELD(kvoPropValue, type, 0x00), FIELD(kvoPropValue, value.b, 0x04), FIELD(kvoPropValue, value.i, 0x04),
        FIELD(kvoPropValue, value.d, 0x04), FIELD(kvoPropValue, value.text.len, 0x04),
        FIELD(kvoPropValue, value.text.ptr, 0x08),

        FIELD(kvoSystemTime, year, 0), FIELD(kvoSystemTime, month, 4), FIELD(kvoSystemTime, day, 8),
        FIELD(kvoSystemTime, hour, 12), FIELD(kvoSystemTime, minute, 16), FIELD(kvoSystemTime, second, 20),
        FIELD(kvoSystemTime, msec, 24), FIELD(kvoSystemTime, dayOfWeek, 28),

        FIELD(kvoDriver, state, 0x0C), FIELD(kvoDriver, u.serial.baudRate, 0x44),
        FIELD(kvoDriver, u.serial.dataBits, 0x48), FIELD(kvoDriver, u.serial.parity, 0x4C),
        FIELD(kvoDriver, u.serial.stopBits, 0x50), FIELD(kvoDriver, port, 0x84), FIELD(kvoDriver, portLocal, 0x88),
    };
    return f;
}

// Gives a value with distinct bytes, cut to the field's width so that it round-trips exactly
// through the member.
uint64_t sentinel(size_t width)
{
    uint64_t v = 0xA1B2C3D4E5F60718ull;
    // The width >= 8 branch avoids shifting by 64, which is undefined behaviour. For width 2 the
    // mask is (1<<16)-1 = 0xFFFF, so only the two lowest sentinel bytes are kept.
    return width >= 8 ? v : (v & ((1ull << (8 * width)) - 1));
}

class RecordField : public ::testing::TestWithParam<Field> {};

// Checks the bytes -> field direction: bytes placed at the listed offset must be what the member
// reads.
TEST_P(RecordField, BytesAtOffsetAreTheField)
{
    const Field& f = GetParam();
    alignas(16) unsigned char buf[256] = {};
    // A listed offset plus width beyond sizeof(T) means the table and the struct disagree, so the
    // test stops before reading.
    ASSERT_LE(f.offset + f.width, f.recordSize) << f.name;
    uint64_t v = sentinel(f.width);
    memcpy(buf + f.offset, &v, f.width);  // little-endian host
    EXPECT_EQ(f.get(buf), v) << f.name;
}

// Checks the field -> bytes direction: a write through the member must land exactly at the listed
// offset. Every other byte of the buffer must stay zero, which catches a member that is wider than
// listed or placed elsewhere.
TEST_P(RecordField, FieldWritesOnlyItsBytes)
{
    const Field& f = GetParam();
    alignas(16) unsigned char buf[256] = {};
    uint64_t v = sentinel(f.width);
    f.set(buf, v);
    uint64_t back = 0;
    memcpy(&back, buf + f.offset, f.width);
    EXPECT_EQ(back, v) << f.name;
    for (size_t k = 0; k < sizeof buf; ++k) {
        if (k < f.offset || k >= f.offset + f.width) {
            ASSERT_EQ(buf[k], 0) << f.name << " touched byte " << k;
        }
    }
}

// Parameter names must be alphanumeric or underscore, so for example "kvoVariant.VALUE.text.ptr"
// becomes "kvoVariant_VALUE_text_ptr".
INSTANTIATE_TEST_SUITE_P(Records, RecordField, ::testing::ValuesIn(fields()),
                         [](const ::testing::TestParamInfo<Field>& i) {
                             std::string n = i.param.name;
                             // The cast to unsigned char keeps isalnum defined for bytes above
                             // 0x7F.
                             for (char& c : n)
                                 if (!isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return n;
                         });

TEST(RecordLayout, SizesAndTextFields)
{
    EXPECT_EQ(sizeof(kvoVariant), 60u);
    EXPECT_EQ(sizeof(kvoPropValue), 16u);
    EXPECT_EQ(sizeof(kvoSystemTime), 32u);
    // The service interface is expected to be 60 slots of 8 bytes each.
    EXPECT_EQ(sizeof(kvoSrvInterface), 8u * 60);

    alignas(16) unsigned char buf[256] = {};
    const char addr[] = "192.168.100.200";
    // Both u.address and u.serial.name are expected to begin at 0x34 and to read the same text.
    memcpy(buf + 0x34, addr, sizeof addr);
    const kvoDriver* d = reinterpret_cast<const kvoDriver*>(buf);
    EXPECT_STREQ(d->u.address, addr);
    EXPECT_STREQ(d->u.serial.name, addr);  // the same place
    EXPECT_EQ(sizeof(d->u.address), 80u);

    memset(buf, 0, sizeof buf);
    const char inl[] = "inline text";
    memcpy(buf + 0x14, inl, sizeof inl);
    const kvoVariant* v = reinterpret_cast<const kvoVariant*>(buf);
    // The inline text starts at 0x14, where the other VALUE alternatives start.
    EXPECT_STREQ(v->VALUE.inl, inl);
    // The inline buffer runs up to TYPE at 0x3A, which gives 0x26 = 38 bytes.
    EXPECT_EQ(sizeof(v->VALUE.inl), size_t(0x3A - 0x14));
}

// The helpers for fields the host changes while a line runs.
TEST(RecordLayout, CrossThreadHelpersUseTheFieldOffsets)
{
    alignas(16) unsigned char buf[256] = {};
    kvoLine* l = reinterpret_cast<kvoLine*>(buf);
    // The host-side helpers address fields by offset constants. Reading the result through the
    // struct member shows that KVO_OFF_LINE_FLAGS is the member's real offset.
    kvoStore32(l, KVO_OFF_LINE_FLAGS, 0x11223344);
    EXPECT_EQ(l->flags, 0x11223344u);
    EXPECT_EQ(kvoLineFlags(l), 0x11223344u);
    kvoLineOrFlags(l, KVO_LINE_INIT);
    // The low byte goes from 0x44 to 0xC4, so this expectation holds only if KVO_LINE_INIT
    // contributes bit 0x80 here.
    EXPECT_EQ(l->flags, 0x112233C4u);
    // The AND with ~0x11000000 clears just those bits of the top byte and leaves the rest as they
    // were.
    kvoLineAndFlags(l, ~0x11000000u);
    EXPECT_EQ(l->flags, 0x002233C4u);
    l->msgCount = 7;
    l->valCount = 9;
    // A value near the 32-bit limit shows that the helper reads all four bytes.
    l->activeTick = 0xFFFFFFF0u;
    EXPECT_EQ(kvoLineMsgCount(l), 7u);
    EXPECT_EQ(kvoLineValCount(l), 9u);
    EXPECT_EQ(kvoLineActiveTick(l), 0xFFFFFFF0u);

    memset(buf, 0, sizeof buf);
    kvoLineGroup* g = reinterpret_cast<kvoLineGroup*>(buf);
    // Writing by offset and reading by member (and the reverse through the getters) ties both
    // offset constants to the 0x50 and 0x58 placements in the table.
    kvoStore8(g, KVO_OFF_GROUP_FLAGS, 0x01);
    kvoStorePtr(g, KVO_OFF_GROUP_MAIN, l);
    EXPECT_EQ(g->flags, 0x01);
    EXPECT_EQ(g->mainLine, l);
    EXPECT_EQ(kvoGroupFlags(g), 0x01);
    EXPECT_EQ(kvoGroupMainLine(g), l);

    memset(buf, 0, sizeof buf);
    kvoNode* n = reinterpret_cast<kvoNode*>(buf);
    n->flags = KVO_NODE_MAIN_SERVER;
    EXPECT_EQ(kvoNodeFlags(n), KVO_NODE_MAIN_SERVER);

    memset(buf, 0, sizeof buf);
    kvoDriver* d = reinterpret_cast<kvoDriver*>(buf);
    d->state = KVO_DRV_ACTIVE | KVO_DRV_READ;
    EXPECT_EQ(kvoDriverState(d), KVO_DRV_ACTIVE | KVO_DRV_READ);
}

// Each service entry must sit at 8 times its slot index. Indices absent from the list, such as 0,
// 4 and 5, are simply not asserted.
TEST(RecordLayout, ServiceSlots)
{
    struct Slot {
        const char* name;
        size_t offset;
        size_t slot;
    };
#define SLOT(n, i) Slot{#n, offsetof(kvoSrvInterface, n), i}
    const Slot slots[] = {
        SLOT(TagWrite, 1), SLOT(MsgSend, 2), SLOT(RouterGet, 3), SLOT(MsgReceive, 6), SLOT(LineWait, 7),
        SLOT(Sleep, 8), SLOT(LineSetActive, 9), SLOT(LineTrace, 11), SLOT(NodeTrace, 12), SLOT(TagFind, 15),
        SLOT(TagValue, 17), SLOT(LineSetFlag, 19), SLOT(TagFindBySource, 20), SLOT(VariantNew, 23),
        SLOT(VariantFree, 24), SLOT(VariantClear, 25), SLOT(VariantSetText, 28), SLOT(PropCount, 32),
        SLOT(PropGetAt, 33), SLOT(PropGet, 34), SLOT(PropNameAt, 35), SLOT(TimerSet, 38), SLOT(TimerNext, 39),
        SLOT(TimerTake, 40), SLOT(TimerMask, 41), SLOT(TimerExpired, 42), SLOT(TimeNow, 44), SLOT(GetTicks, 49),
        SLOT(DriverCreate, 50), SLOT(DriverOpen, 52), SLOT(DriverClose, 53), SLOT(DriverWrite, 54),
        SLOT(DriverRead, 55), SLOT(DriverPoll, 56), SLOT(PropSet, 59),
    };
#undef SLOT
    // For example, MsgReceive at slot 6 must sit at byte 48.
    for (const Slot& s : slots)
        EXPECT_EQ(s.offset, 8 * s.slot) << s.name;
}

}  // namespace
