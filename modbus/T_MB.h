// Records of a Modbus line: the settings and status block, the unit table's
// slots, the request descriptors of the input tags, the value item of the
// value lists and the write queue, and the cell of the register images.
#ifndef T_MB_H
#define T_MB_H

#include <stdint.h>

// Size of the per-device arrays: the most units one line serves.
#define MB_MAX_UNITS 32

// "module": role and framing of the line.
enum MbModule : uint32_t {
    MB_RTU_MASTER = 0,   // "ModbusRtu"
    MB_ASCII_MASTER = 1, // "ModbusAscii": reads only, sends no writes
    MB_TCP_MASTER = 2,   // "ModbusTcp(M)"
    MB_TCP_SLAVE = 3,    // "ModbusTcp(S)"
    MB_RTU_SLAVE = 4,    // "ModbusRtu(S)"
};

// "module" texts (compared without case), in MbModule order.
inline constexpr const char* kMbModuleNames[] = {"ModbusRtu", "ModbusAscii", "ModbusTcp(M)", "ModbusTcp(S)",
                                                 "ModbusRtu(S)"};
inline const char* MbModuleName(uint32_t module)
{
    return module < sizeof kMbModuleNames / sizeof kMbModuleNames[0] ? kMbModuleNames[module] : "?";
}
// Only the RTU and TCP masters send writes: an ASCII master only reads, and a
// slave answers from its register images.
inline bool MbSendsWrites(uint32_t module)
{
    return module == MB_RTU_MASTER || module == MB_TCP_MASTER;
}

// _T_MB.optMask
#define MB_OPT_DTCP0 0x1u      // "bMask0001": values written with source time 0
#define MB_OPT_REGISTER 0x2u   // "bMask0002": written while the register value is not 0
#define MB_OPT_DOUBTFUL 0x4u   // "bMask0004": values with FLAG 0x2 or 0x4 are not queued

// _T_MB.chanState
#define MB_CHAN_RESERVE 0
#define MB_CHAN_MAIN 1
#define MB_CHAN_TO_RESERVE 2
#define MB_CHAN_TO_MAIN 3

// Settings and status block of a line: one per line, zero-filled when created
// and owned by the protocol object; Init fills the settings, the device layer
// the service tags and the run-time state.
struct _T_MB {
    uint32_t lineNo;
    uint32_t kpStateTag[MB_MAX_UNITS];   // unit status TS (function 301)
    uint32_t chanStateTag;               // channel status TS (function 302)
    uint8_t bNoRed;                      // "redLine" is 0
    uint32_t addressUnit;                // the line's unit address (slave, line without devices)
    uint8_t bNoUnit;                     // the line has devices, none with a usable unit: a slave serves none
    uint8_t bBst;                        // "bBst" of the last device read by InitPu
    int64_t t1;                          // answer time-out, ms
    int64_t t4;                          // poll-cycle period, ms
    uint32_t repeat;                     // unanswered requests before a unit is lost
    uint32_t ignory;                     // answers dropped after a loss or a connect
    uint32_t optMask;                    // MB_OPT_*
    uint32_t locID;                      // rate tags 401-403 (0) or 404-406 (1)
    uint32_t module;                     // MbModule
    int64_t timeTO_0;                    // slave: ms without requests before the unit is lost
    int64_t timeTO_R;                    // ms after the start of a run without writes
    int32_t regValue;                    // last value of the bRegInp tag
    uint32_t rxRateTag[MB_MAX_UNITS];
    uint32_t wrRateTag[MB_MAX_UNITS];
    uint32_t txRateTag[MB_MAX_UNITS];
    uint32_t rxCount[MB_MAX_UNITS];      // objects received
    uint32_t wrCount[MB_MAX_UNITS];      // objects written to host tags
    uint32_t txCount[MB_MAX_UNITS];      // stays 0: nothing counts transmitted objects
    float rxRate[MB_MAX_UNITS];
    float wrRate[MB_MAX_UNITS];
    float txRate[MB_MAX_UNITS];
    uint8_t bAlive;                      // at least one unit is alive
    uint8_t chanState;                   // MB_CHAN_*
};

// One unit of the line, in device order.
struct UnitSlot {
    uint32_t unitAddress;   // the device's "addressUnit", 0 when it has none
    uint32_t device;        // index of the device on the line (the slot index)
    uint8_t newState;       // answered in this cycle (master), a request came (slave)
    uint8_t bAlive;
    int32_t failCount;      // requests in a row without a valid answer
};

// One input tag: what to poll and where its values go.  Also the write
// request that a master builds from a queued item.
struct _DataWr {
    uint8_t bBst;           // the device's "bBst": standard Modbus byte order
    uint32_t addressUnit;   // the device's "addressUnit", 0 when absent
    uint32_t device;
    uint32_t count;         // elements requested
    uint32_t offset;        // element within a value: 0, a bit 0..31, 99 the whole field
    uint32_t typeVal;       // value type (decoding table)
    uint8_t bOpros;         // the entry is polled
    uint8_t bRegInp;        // its value is the channel register of "bMask0002"
    uint32_t function;      // Modbus function, 103/104 for 32-bit reads, or a service function
    uint32_t no;            // register or coil address, 0..65535
    uint32_t tagId;
    double value;           // write requests: the routed value, never rounded through a float
    uint16_t value16;       // the same as a 16-bit wire integer, twice
    uint16_t value16b;
};

namespace mb {

// One value of the line's value lists, of the command list and of the write
// queue (the frame's item has another layout).  Allocated singly, zero-filled,
// owned by the one list or queue that holds it.
struct _DataKp {
    double dt;              // DT of the value
    double dtcp;            // DTCP of the value
    float valueF;           // the value as a float
    uint16_t value16;       // the value as a 16-bit wire integer, twice
    uint16_t value16b;
    uint64_t flags;         // FLAG of the value
    int64_t deadline;       // time of reading, or expiry of a queued update
    uint8_t bBst;
    uint32_t addressUnit;
    uint32_t device;
    uint8_t bInit;          // the tag has a value
    uint32_t function;
    uint32_t no;            // 0..65535
    uint32_t typeVal;
    uint32_t tagId;
    double value;           // the routed double, for the writes
};

}  // namespace mb

// One address of a register image: the last value routed to the output tag
// with that address.
struct RegisterCell {
    uint16_t value16;
    uint16_t value16b;
    float valueF;
    uint32_t flags;
    double dt;
    double dtcp;
    uint32_t typeVal;       // set by the output tags' reading only
    double value;           // the routed double, for the slave's reads
};

// Addresses of an image.
#define MB_IMAGE_SIZE 65536

#endif  // T_MB_H
