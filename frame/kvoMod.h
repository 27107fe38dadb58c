// Host contract: the records the host runtime hands to a plug-in, the constants
// that travel in them and the host's service table.
//
// The records are the host's and are read and written in place, so they are laid
// out as a wire format: little-endian, byte-packed, 8-byte pointers.  Only the
// fields a plug-in touches are named; the filler arrays keep every other byte at
// its place.  Packed members are accessed by name (the compiler emits unaligned
// loads for them); never take the address of a packed member.  Fields that the
// host changes while a line runs (flags, counters, main line, node and group
// flags) are read and written through the kvoLoad32/kvoStore32 helpers below,
// which sit at 4-byte aligned offsets of records the host allocates aligned; a
// tag's value pointer through kvoTagValue.
//
// One definition serves the plug-ins and the host stand-in.
#ifndef KVO_MOD_H
#define KVO_MOD_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint64_t kvoPropHandle;

struct kvoLine;
struct kvoLineGroup;
struct kvoNode;
struct kvoDevice;
struct kvoTag;
struct kvoVariant;
struct kvoDriver;

#pragma pack(push, 1)

// ---- kvoLine -------------------------------------------------------------
typedef struct kvoLine {
    uint32_t number;                 // 0x00
    kvoPropHandle propHandle;        // 0x04
    struct kvoLineGroup* group;      // 0x0C
    uint32_t nDevices;               // 0x14
    struct kvoDevice** devices;      // 0x18
    uint32_t tagCount1;              // 0x20
    uint32_t tagCount2;              // 0x24
    uint32_t tagCount3;              // 0x28
    uint32_t tagCount4;              // 0x2C
    struct kvoTag** tagList1;        // 0x30
    struct kvoTag** tagList2;        // 0x38
    struct kvoTag** tagList3;        // 0x40
    struct kvoTag** tagList4;        // 0x48
    uint8_t _pad50[0x60 - 0x50];
    uint32_t flags;                  // 0x60
    uint32_t traceLevel;             // 0x64
    uint32_t traceLevel2;            // 0x68
    uint32_t priority;               // 0x6C
    uint32_t activeTick;             // 0x70
    uint8_t _pad74[0x84 - 0x74];
    uint32_t msgCount;               // 0x84
    uint8_t _pad88[0x8C - 0x88];
    uint32_t valCount;               // 0x8C
    uint8_t _pad90[0xA0 - 0x90];     // host bytes
} kvoLine;

// ---- kvoLineGroup --------------------------------------------------------
typedef struct kvoLineGroup {
    uint8_t _pad00[0x0C];
    struct kvoNode* node;            // 0x0C
    uint32_t lineCount;              // 0x14
    struct kvoLine** lines;          // 0x18
    uint8_t _pad20[0x50 - 0x20];
    uint8_t flags;                   // 0x50
    uint8_t _pad51[0x58 - 0x51];
    struct kvoLine* mainLine;        // 0x58
    uint8_t _pad60[0x68 - 0x60];
} kvoLineGroup;

// ---- kvoNode -------------------------------------------------------------
typedef struct kvoNode {
    uint8_t _pad00[0x30];
    uint8_t flags;                   // 0x30
    uint8_t _pad31[0x34 - 0x31];
    uint32_t traceLevel;             // 0x34
    uint32_t traceLevel2;            // 0x38
    uint8_t _pad3C[0x40 - 0x3C];
} kvoNode;

// ---- kvoDevice -----------------------------------------------------------
typedef struct kvoDevice {
    uint8_t _pad00[0x04];
    kvoPropHandle propHandle;        // 0x04
    uint8_t _pad0C[0x14 - 0x0C];
    uint32_t inCount;                // 0x14
    uint32_t outCount;               // 0x18
    uint32_t cmdCount;               // 0x1C
    uint32_t passCount;              // 0x20
    struct kvoTag** inTags;          // 0x24
    struct kvoTag** outTags;         // 0x2C
    struct kvoTag** cmdTags;         // 0x34
    struct kvoTag** passTags;        // 0x3C
    uint8_t _pad44[0x48 - 0x44];
} kvoDevice;

// ---- kvoTag --------------------------------------------------------------
typedef struct kvoTag {
    uint32_t id;                     // 0x00
    kvoPropHandle propHandle;        // 0x04
    struct kvoLine* line;            // 0x0C
    uint8_t _pad14[0x1C - 0x14];
    uint32_t flags;                  // 0x1C
    uint8_t kind;                    // 0x20
    uint8_t _pad21[0x29 - 0x21];
    uint32_t linkCount;              // 0x29
    struct kvoTag** links;           // 0x2D
    struct kvoVariant* value;        // 0x35
    uint8_t _pad3D[0x45 - 0x3D];
    struct kvoTag* next;             // 0x45
    uint8_t _pad4D[0x50 - 0x4D];
} kvoTag;

// ---- kvoVariant (60 bytes) -----------------------------------------------
typedef struct kvoVariant {
    double DT;                       // 0x00
    double DTCP;                     // 0x08
    uint32_t FLAG;                   // 0x10
    union {                          // 0x14
        uint8_t b;                   // TYPE 1
        int64_t i;                   // TYPE 2
        double d;                    // TYPE 3
        struct {                     // TYPE 4: host-owned copy
            char* ptr;
            uint32_t len;
        } text;
        char inl[0x3A - 0x14];       // TYPE 5: inline text, NUL-terminated
    } VALUE;
    uint8_t TYPE;                    // 0x3A
    uint8_t cot;                     // 0x3B
} kvoVariant;

// ---- kvoPropValue (16 bytes) ---------------------------------------------
typedef struct kvoPropValue {
    uint32_t type;                   // 0x00
    union {                          // 0x04
        uint8_t b;                   // type 1
        int32_t i;                   // type 2
        double d;                    // type 3
        struct {                     // type 4
            uint32_t len;            // 0x04
            const char* ptr;         // 0x08
        } text;
    } value;
} kvoPropValue;

// ---- kvoSystemTime -------------------------------------------------------
typedef struct kvoSystemTime {
    int32_t year;
    int32_t month;
    int32_t day;
    int32_t hour;
    int32_t minute;
    int32_t second;
    int32_t msec;
    int32_t dayOfWeek;               // 1 Monday .. 7 Sunday
} kvoSystemTime;

// ---- kvoDriver -----------------------------------------------------------
#define KVO_DRV_SERIAL_NAME 16
#define KVO_DRV_ADDRESS 80
typedef struct kvoDriver {
    uint8_t _pad00[0x0C];
    uint32_t state;                  // 0x0C
    uint8_t _pad10[0x34 - 0x10];
    union {                          // 0x34: IP address or serial device name
        char address[KVO_DRV_ADDRESS];
        struct {
            char name[KVO_DRV_SERIAL_NAME]; // 0x34
            int32_t baudRate;        // 0x44
            int32_t dataBits;        // 0x48
            int32_t parity;          // 0x4C
            int32_t stopBits;        // 0x50
        } serial;
    } u;
    uint32_t port;                   // 0x84
    uint32_t portLocal;              // 0x88
    uint8_t _pad8C[0x90 - 0x8C];
} kvoDriver;

#pragma pack(pop)

// ---- constants -----------------------------------------------------------
// line flags
#define KVO_LINE_FINISH       0x08u
#define KVO_LINE_STOP         0x10u
#define KVO_LINE_INIT         0x80u
#define KVO_LINE_ROLESTEP     0x200u
#define KVO_LINE_CHANNEL_OFF  0x800u
// group and node flags
#define KVO_GROUP_WORK_ON_RESERVE 0x01u
#define KVO_NODE_MAIN_SERVER      0x02u
// tag flags
#define KVO_TAGF_NO_REPUBLISH 0x02u
#define KVO_TAGF_MONITORED    0x40u
#define KVO_TAGF_ONESHOT      0x1000u
// tag kinds
#define KVO_TAG_VALUE   0
#define KVO_TAG_PASS    1
#define KVO_CMD_SOURCE  2
#define KVO_CMD_PASS    3
// value types
#define KVO_TYPE_UNDEF  0
#define KVO_TYPE_BOOL   1
#define KVO_TYPE_INT    2
#define KVO_TYPE_DOUBLE 3
#define KVO_TYPE_TEXT   4
#define KVO_TYPE_TEXT_INLINE 5
#define KVO_TEXT_INLINE_MAX 37
// causes carried in kvoVariant.cot
#define COT_CMD_ACK  10
#define COT_CMD_NACK 11
// property types
#define KVO_PROP_BOOL   1
#define KVO_PROP_INT    2
#define KVO_PROP_DOUBLE 3
#define KVO_PROP_TEXT   4
// transport kinds (plus KVO_DRV_EXTENDED for a line's main transport)
#define KVO_DRV_TCP_CLIENT 2
#define KVO_DRV_TCP_SERVER 3
#define KVO_DRV_UDP        4
#define KVO_DRV_SERIAL     5
#define KVO_DRV_EXTENDED   16
// transport state bits
#define KVO_DRV_ACTIVE     0x01u
#define KVO_DRV_READ       0x02u
#define KVO_DRV_WRITE      0x04u
#define KVO_DRV_ERROR      0x08u
#define KVO_DRV_CONNECTING 0x10u
#define KVO_DRV_LISTENING  0x20u
#define KVO_DRV_REOPEN     0x40u
// line messages
#define MSG_LINE_FINISH   1
#define MSG_LINE_RESTART  2
#define MSG_LINE_STOP     3
#define MSG_STATISTICS    34
#define MSG_MON_COMMAND   44
#define MSG_MON_DEBUG     45
#define MSG_CNTR_REFRESH  46
#define MSG_OPEN_TIMEOUT  48
#define MSG_AUTOCONFIG    49
#define KVO_MSG_TEXT      128
// line timers
#define KVO_TIMER_OPEN    0
#define KVO_TIMER_CNTR    11
#define KVO_TIMER_TUNNEL  30
// trace levels
#define KVO_TRACE_ERROR   2
#define KVO_TRACE_WARNING 3
#define KVO_TRACE_INFO    4

// ---- service table -------------------------------------------------------
// Slot i lies at byte 8i.  Reserved slots are never called; the host fills them
// with a stub that names the slot and aborts.  Two of the reserved positions
// carry services only some plug-ins use: slot 20 TagFindBySource, slot 25
// VariantClear.
typedef void (*kvoReservedFn)(void);

typedef struct kvoSrvInterface {
    kvoReservedFn reserved0;                                                         // 0
    void (*TagWrite)(struct kvoTag* tag, struct kvoVariant* value);                  // 1
    void (*MsgSend)(struct kvoLine* target, struct kvoVariant* value,
                    struct kvoLine* own, uint8_t code, const char* text);            // 2
    struct kvoVariant* (*RouterGet)(struct kvoLine* line, struct kvoTag** tag);      // 3
    kvoReservedFn reserved4;                                                         // 4
    kvoReservedFn reserved5;                                                         // 5
    int (*MsgReceive)(struct kvoLine* line, struct kvoVariant** value,
                      struct kvoLine** source, uint8_t* code, char* text);           // 6
    int (*LineWait)(struct kvoLine* line, uint32_t ms);                              // 7
    void (*Sleep)(uint32_t ms);                                                      // 8
    void (*LineSetActive)(struct kvoLine* line, int active);                         // 9
    kvoReservedFn reserved10;                                                        // 10
    void (*LineTrace)(struct kvoLine* line, int level, const char* source,
                      const char* text, int a, int b);                               // 11
    void (*NodeTrace)(struct kvoNode* node, int level, const char* source,
                      const char* text);                                             // 12
    kvoReservedFn reserved13;                                                        // 13
    kvoReservedFn reserved14;                                                        // 14
    struct kvoTag* (*TagFind)(struct kvoNode* node, uint32_t id);                    // 15
    kvoReservedFn reserved16;                                                        // 16
    struct kvoVariant* (*TagValue)(struct kvoTag* tag);                              // 17
    kvoReservedFn reserved18;                                                        // 18
    void (*LineSetFlag)(struct kvoLine* line, uint32_t mask, int on);                // 19
    struct kvoTag* (*TagFindBySource)(struct kvoLine* line, int zero,
                                      const kvoPropValue* key5);                     // 20
    kvoReservedFn reserved21;                                                        // 21
    kvoReservedFn reserved22;                                                        // 22
    struct kvoVariant* (*VariantNew)(void);                                          // 23
    void (*VariantFree)(struct kvoVariant* value);                                   // 24
    void (*VariantClear)(struct kvoVariant* value);                                  // 25
    kvoReservedFn reserved26;                                                        // 26
    kvoReservedFn reserved27;                                                        // 27
    void (*VariantSetText)(struct kvoVariant* value, const char* text, uint32_t len); // 28
    kvoReservedFn reserved29;                                                        // 29
    kvoReservedFn reserved30;                                                        // 30
    kvoReservedFn reserved31;                                                        // 31
    int (*PropCount)(kvoPropHandle handle);                                          // 32
    int (*PropGetAt)(kvoPropHandle handle, int index, kvoPropValue* out);            // 33
    int (*PropGet)(kvoPropHandle handle, const char* key, kvoPropValue* out);        // 34
    const char* (*PropNameAt)(kvoPropHandle handle, int index);                      // 35
    kvoReservedFn reserved36;                                                        // 36
    kvoReservedFn reserved37;                                                        // 37
    void (*TimerSet)(struct kvoLine* line, int id, uint32_t ms);                     // 38
    uint32_t (*TimerNext)(struct kvoLine* line);                                     // 39
    int (*TimerTake)(struct kvoLine* line);                                          // 40
    uint32_t (*TimerMask)(struct kvoLine* line);                                     // 41
    int (*TimerExpired)(struct kvoLine* line);                                       // 42
    kvoReservedFn reserved43;                                                        // 43
    double (*TimeNow)(void);                                                         // 44
    kvoReservedFn reserved45;                                                        // 45
    kvoReservedFn reserved46;                                                        // 46
    kvoReservedFn reserved47;                                                        // 47
    kvoReservedFn reserved48;                                                        // 48
    uint32_t (*GetTicks)(void);                                                      // 49
    struct kvoDriver* (*DriverCreate)(struct kvoLine* line, int kind);               // 50
    kvoReservedFn reserved51;                                                        // 51
    void (*DriverOpen)(struct kvoDriver* drv);                                       // 52
    void (*DriverClose)(struct kvoDriver* drv);                                      // 53
    int (*DriverWrite)(struct kvoDriver* drv, const void* data, int count, int ms);  // 54
    int (*DriverRead)(struct kvoDriver* drv, void* buf, int size, int ms);           // 55
    void (*DriverPoll)(struct kvoDriver* drv);                                       // 56
    kvoReservedFn reserved57;                                                        // 57
    kvoReservedFn reserved58;                                                        // 58
    int (*PropSet)(kvoPropHandle handle, const char* key, const kvoPropValue* value); // 59
} kvoSrvInterface;

#define KVO_SRV_SLOTS 60

// ---- cross-thread fields ---------------------------------------------------
// The host changes these while the line's thread reads them.  They sit at
// 4-byte aligned offsets of records the host allocates aligned, so a relaxed
// atomic access is both race-free and free of unaligned-access UB.
static inline uint32_t kvoLoad32(const void* rec, size_t off)
{
    return __atomic_load_n((const uint32_t*)((const char*)rec + off), __ATOMIC_ACQUIRE);
}
static inline void kvoStore32(void* rec, size_t off, uint32_t v)
{
    __atomic_store_n((uint32_t*)((char*)rec + off), v, __ATOMIC_RELEASE);
}
static inline uint8_t kvoLoad8(const void* rec, size_t off)
{
    return __atomic_load_n((const uint8_t*)rec + off, __ATOMIC_ACQUIRE);
}
static inline void kvoStore8(void* rec, size_t off, uint8_t v)
{
    __atomic_store_n((uint8_t*)rec + off, v, __ATOMIC_RELEASE);
}
static inline void* kvoLoadPtr(const void* rec, size_t off)
{
    // 0x58 of a group is 8-byte aligned
    return __atomic_load_n((void* const*)((const char*)rec + off), __ATOMIC_ACQUIRE);
}
static inline void kvoStorePtr(void* rec, size_t off, void* p)
{
    __atomic_store_n((void**)((char*)rec + off), p, __ATOMIC_RELEASE);
}

#define KVO_OFF_LINE_FLAGS    0x60
#define KVO_OFF_LINE_ACTIVE   0x70
#define KVO_OFF_LINE_MSGCOUNT 0x84
#define KVO_OFF_LINE_VALCOUNT 0x8C
#define KVO_OFF_GROUP_FLAGS   0x50
#define KVO_OFF_GROUP_MAIN    0x58
#define KVO_OFF_NODE_FLAGS    0x30
#define KVO_OFF_DRV_STATE     0x0C

static inline uint32_t kvoLineFlags(const kvoLine* l) { return kvoLoad32(l, KVO_OFF_LINE_FLAGS); }
static inline uint32_t kvoLineMsgCount(const kvoLine* l) { return kvoLoad32(l, KVO_OFF_LINE_MSGCOUNT); }
static inline uint32_t kvoLineValCount(const kvoLine* l) { return kvoLoad32(l, KVO_OFF_LINE_VALCOUNT); }
static inline uint32_t kvoLineActiveTick(const kvoLine* l) { return kvoLoad32(l, KVO_OFF_LINE_ACTIVE); }
static inline uint8_t kvoGroupFlags(const kvoLineGroup* g) { return kvoLoad8(g, KVO_OFF_GROUP_FLAGS); }
static inline kvoLine* kvoGroupMainLine(const kvoLineGroup* g) { return (kvoLine*)kvoLoadPtr(g, KVO_OFF_GROUP_MAIN); }
static inline uint8_t kvoNodeFlags(const kvoNode* n) { return kvoLoad8(n, KVO_OFF_NODE_FLAGS); }
static inline uint32_t kvoDriverState(const kvoDriver* d) { return kvoLoad32(d, KVO_OFF_DRV_STATE); }
// A tag's current value.  The host publishes every new value as a fresh record
// and swaps this pointer, so it is read whole: the field sits at 0x35, not
// aligned, but the host allocates tags 16-byte aligned, so the 8 bytes never
// cross a cache line and x86-64 loads and stores them in one access.  A record
// read through it (or handed out by TagValue) never changes and stays valid until
// the end of the reading thread's next service call.  Sequentially consistent
// (a plain load on x86-64): the host's reclamation of replaced records needs it.
#define KVO_OFF_TAG_VALUE 0x35
static inline struct kvoVariant* kvoTagValue(const kvoTag* t)
{
    return (struct kvoVariant*)__atomic_load_n((void* const*)((const char*)t + KVO_OFF_TAG_VALUE), __ATOMIC_SEQ_CST);
}
static inline void kvoStoreTagValue(kvoTag* t, struct kvoVariant* v)
{
    __atomic_store_n((void**)((char*)t + KVO_OFF_TAG_VALUE), (void*)v, __ATOMIC_SEQ_CST);
}
// Init sets its flag straight into the record
static inline void kvoLineOrFlags(kvoLine* l, uint32_t bits)
{
    __atomic_fetch_or((uint32_t*)((char*)l + KVO_OFF_LINE_FLAGS), bits, __ATOMIC_ACQ_REL);
}
static inline void kvoLineAndFlags(kvoLine* l, uint32_t bits)
{
    __atomic_fetch_and((uint32_t*)((char*)l + KVO_OFF_LINE_FLAGS), bits, __ATOMIC_ACQ_REL);
}

// ---- entry points ----------------------------------------------------------
typedef void* (*KvoInitFn)(kvoLine* line, kvoSrvInterface* srv);
typedef void (*KvoRunFn)(void* object);
typedef void (*KvoVersionFn)(int64_t* major, int64_t* minor, int64_t* release,
                             int64_t* build, const char** text);

#ifdef __cplusplus
}  // extern "C"

static_assert(offsetof(kvoLine, propHandle) == 0x04, "kvoLine");
static_assert(offsetof(kvoLine, group) == 0x0C, "kvoLine");
static_assert(offsetof(kvoLine, nDevices) == 0x14, "kvoLine");
static_assert(offsetof(kvoLine, devices) == 0x18, "kvoLine");
static_assert(offsetof(kvoLine, tagCount1) == 0x20, "kvoLine");
static_assert(offsetof(kvoLine, tagCount4) == 0x2C, "kvoLine");
static_assert(offsetof(kvoLine, tagList1) == 0x30, "kvoLine");
static_assert(offsetof(kvoLine, tagList4) == 0x48, "kvoLine");
static_assert(offsetof(kvoLine, flags) == 0x60, "kvoLine");
static_assert(offsetof(kvoLine, traceLevel) == 0x64, "kvoLine");
static_assert(offsetof(kvoLine, traceLevel2) == 0x68, "kvoLine");
static_assert(offsetof(kvoLine, priority) == 0x6C, "kvoLine");
static_assert(offsetof(kvoLine, activeTick) == 0x70, "kvoLine");
static_assert(offsetof(kvoLine, msgCount) == 0x84, "kvoLine");
static_assert(offsetof(kvoLine, valCount) == 0x8C, "kvoLine");
static_assert(offsetof(kvoLineGroup, node) == 0x0C, "kvoLineGroup");
static_assert(offsetof(kvoLineGroup, lineCount) == 0x14, "kvoLineGroup");
static_assert(offsetof(kvoLineGroup, lines) == 0x18, "kvoLineGroup");
static_assert(offsetof(kvoLineGroup, flags) == 0x50, "kvoLineGroup");
static_assert(offsetof(kvoLineGroup, mainLine) == 0x58, "kvoLineGroup");
static_assert(offsetof(kvoNode, flags) == 0x30, "kvoNode");
static_assert(offsetof(kvoNode, traceLevel) == 0x34, "kvoNode");
static_assert(offsetof(kvoNode, traceLevel2) == 0x38, "kvoNode");
static_assert(offsetof(kvoDevice, propHandle) == 0x04, "kvoDevice");
static_assert(offsetof(kvoDevice, inCount) == 0x14, "kvoDevice");
static_assert(offsetof(kvoDevice, outCount) == 0x18, "kvoDevice");
static_assert(offsetof(kvoDevice, cmdCount) == 0x1C, "kvoDevice");
static_assert(offsetof(kvoDevice, passCount) == 0x20, "kvoDevice");
static_assert(offsetof(kvoDevice, inTags) == 0x24, "kvoDevice");
static_assert(offsetof(kvoDevice, outTags) == 0x2C, "kvoDevice");
static_assert(offsetof(kvoDevice, cmdTags) == 0x34, "kvoDevice");
static_assert(offsetof(kvoDevice, passTags) == 0x3C, "kvoDevice");
static_assert(offsetof(kvoTag, propHandle) == 0x04, "kvoTag");
static_assert(offsetof(kvoTag, line) == 0x0C, "kvoTag");
static_assert(offsetof(kvoTag, flags) == 0x1C, "kvoTag");
static_assert(offsetof(kvoTag, kind) == 0x20, "kvoTag");
static_assert(offsetof(kvoTag, linkCount) == 0x29, "kvoTag");
static_assert(offsetof(kvoTag, links) == 0x2D, "kvoTag");
static_assert(offsetof(kvoTag, value) == 0x35, "kvoTag");
static_assert(offsetof(kvoTag, next) == 0x45, "kvoTag");
static_assert(sizeof(kvoVariant) == 60, "kvoVariant");
static_assert(offsetof(kvoVariant, DTCP) == 0x08, "kvoVariant");
static_assert(offsetof(kvoVariant, FLAG) == 0x10, "kvoVariant");
static_assert(offsetof(kvoVariant, VALUE) == 0x14, "kvoVariant");
static_assert(offsetof(kvoVariant, TYPE) == 0x3A, "kvoVariant");
static_assert(offsetof(kvoVariant, cot) == 0x3B, "kvoVariant");
static_assert(sizeof(kvoPropValue) == 16, "kvoPropValue");
static_assert(offsetof(kvoPropValue, value) == 0x04, "kvoPropValue");
static_assert(offsetof(kvoPropValue, value.text.ptr) == 0x08, "kvoPropValue");
static_assert(sizeof(kvoSystemTime) == 32, "kvoSystemTime");
static_assert(offsetof(kvoDriver, state) == 0x0C, "kvoDriver");
static_assert(offsetof(kvoDriver, u.address) == 0x34, "kvoDriver");
static_assert(offsetof(kvoDriver, u.serial.baudRate) == 0x44, "kvoDriver");
static_assert(offsetof(kvoDriver, u.serial.dataBits) == 0x48, "kvoDriver");
static_assert(offsetof(kvoDriver, u.serial.parity) == 0x4C, "kvoDriver");
static_assert(offsetof(kvoDriver, u.serial.stopBits) == 0x50, "kvoDriver");
static_assert(offsetof(kvoDriver, port) == 0x84, "kvoDriver");
static_assert(offsetof(kvoDriver, portLocal) == 0x88, "kvoDriver");
static_assert(offsetof(kvoSrvInterface, TagWrite) == 8 * 1, "slot");
static_assert(offsetof(kvoSrvInterface, RouterGet) == 8 * 3, "slot");
static_assert(offsetof(kvoSrvInterface, MsgReceive) == 8 * 6, "slot");
static_assert(offsetof(kvoSrvInterface, LineTrace) == 8 * 11, "slot");
static_assert(offsetof(kvoSrvInterface, TagFind) == 8 * 15, "slot");
static_assert(offsetof(kvoSrvInterface, TagValue) == 8 * 17, "slot");
static_assert(offsetof(kvoSrvInterface, LineSetFlag) == 8 * 19, "slot");
static_assert(offsetof(kvoSrvInterface, TagFindBySource) == 8 * 20, "slot");
static_assert(offsetof(kvoSrvInterface, VariantNew) == 8 * 23, "slot");
static_assert(offsetof(kvoSrvInterface, VariantClear) == 8 * 25, "slot");
static_assert(offsetof(kvoSrvInterface, VariantSetText) == 8 * 28, "slot");
static_assert(offsetof(kvoSrvInterface, PropCount) == 8 * 32, "slot");
static_assert(offsetof(kvoSrvInterface, PropNameAt) == 8 * 35, "slot");
static_assert(offsetof(kvoSrvInterface, TimerSet) == 8 * 38, "slot");
static_assert(offsetof(kvoSrvInterface, TimerExpired) == 8 * 42, "slot");
static_assert(offsetof(kvoSrvInterface, TimeNow) == 8 * 44, "slot");
static_assert(offsetof(kvoSrvInterface, GetTicks) == 8 * 49, "slot");
static_assert(offsetof(kvoSrvInterface, DriverCreate) == 8 * 50, "slot");
static_assert(offsetof(kvoSrvInterface, DriverOpen) == 8 * 52, "slot");
static_assert(offsetof(kvoSrvInterface, DriverPoll) == 8 * 56, "slot");
static_assert(offsetof(kvoSrvInterface, PropSet) == 8 * 59, "slot");
static_assert(sizeof(kvoSrvInterface) == 8 * KVO_SRV_SLOTS, "service table");
#endif

#endif  // KVO_MOD_H
