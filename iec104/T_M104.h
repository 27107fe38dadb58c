// Records of an IEC 104 line: the line block _T_M104, the receive-side and
// transmit-side station records with their descriptors, maps and queues, and
// the transmit frame.  The kinds of information are the IEC 101 kinds without
// the step positions, in the same order.
#ifndef T_M104_H
#define T_M104_H

#include <stdint.h>

#include <deque>
#include <list>
#include <map>
#include <memory>

#include "CommPrg.h"
#include "IecRecords.h"
#include "Kinds.h"

#define M104_MAX_STATIONS 64

// Life of a routed value's spontaneous copy in its station's queue, ms.
constexpr int64_t M104_ITEM_LIFE_MS = 60000;

// Kinds of the last-value maps and typed send queues: the IEC 101 kinds without
// the step positions, in their order.
enum { KIND104_COUNT = 16 };
// Queues of a station: the kinds, then Comm, CommTs, CommTi.
enum Queue104 { Q104_Comm = KIND104_COUNT, Q104_CommTs, Q104_CommTi, QUEUE104_COUNT };

// The IEC 101 kind (Kinds.h) of a 104 kind.
int Kind104To101(int kind);
// The 104 kind of an IEC 101 kind or of an ASDU type; -1 when none (the step
// positions included).
int Kind104Of101(int kind101);
int Kind104OfType(uint32_t type);
// Trace names of queue q (a kind's expiry name, "Comm", "CommTs", "CommTi").
const char* Queue104Name(int queue);

// Option bits of optMask.
enum : uint32_t {
    M104_OPT_MASK0001 = 0x1,
    M104_OPT_MASK0002 = 0x2,
    M104_OPT_ASDU105_1 = 0x4,
    M104_OPT_ASDU105_2 = 0x8,
    M104_OPT_MASK0010 = 0x10,
    M104_OPT_MASK0080 = 0x80,
    M104_OPT_MASK0100 = 0x100,
    M104_OPT_MASK0200 = 0x200,
    M104_OPT_MASK0400 = 0x400,
    M104_OPT_MASK0800 = 0x800,
    M104_OPT_MASK1000 = 0x1000,
};

// The line block: settings copied by CMek104::Init, service tags found by the
// tag set-up, run-time state and per-station counters.
struct _T_M104 {
    uint32_t lineNo;
    uint32_t asduAddressIn;      // default common address: "asduAddress" of the last device
    uint32_t asduAddressOut;
    uint32_t kpStateTag;         // link status TS (function 301)
    uint32_t chanStateTag;       // channel main/reserve TS (function 302)
    uint8_t bNoRed;              // "redLine" is 0
    uint8_t bClient;             // TCP client (not in server operation)
    uint8_t bPu;                 // module "Iec104Pu": control station
    int64_t timeOz;              // ms; below 0 none, 0 only when the connection is made
    int64_t timeSynT;            // ms; 0 off
    uint8_t b103;
    uint8_t bTypeSQ;
    int64_t t0, t1, t2, t3;      // ms
    uint32_t transmittingK;      // k
    uint32_t receivingW;         // w
    uint32_t asduAddressLength;
    uint32_t NoLength;
    uint32_t cotLength;
    int32_t timeInAdd;           // s, signed
    int32_t timeOutAdd;          // s, signed
    uint8_t bInOff;
    uint8_t bNegMirror;          // always 1
    uint8_t bKvCikl;
    int64_t timeKvCikl;          // ms; 0 off
    int64_t timeQSend;           // ms; 0 every pass
    uint8_t bUTC;
    uint8_t bWS;
    uint8_t bTimeValid;          // the function-99 tag's value is 1
    uint8_t bTimeValidTag;       // the line has a function-99 tag
    uint32_t typeQuality;
    uint32_t optMask;            // M104_OPT_*
    uint32_t locID;
    uint8_t maxFrameSize;        // at most 249
    uint32_t rxRateTag[M104_MAX_STATIONS];
    uint32_t wrRateTag[M104_MAX_STATIONS];
    uint32_t txRateTag[M104_MAX_STATIONS];
    uint32_t rxCount[M104_MAX_STATIONS];
    uint32_t wrCount[M104_MAX_STATIONS];
    uint32_t txCount[M104_MAX_STATIONS];
    float rxRate[M104_MAX_STATIONS];
    float wrRate[M104_MAX_STATIONS];
    float txRate[M104_MAX_STATIONS];
    int64_t timeTO_TU;           // ms
    uint32_t timeQU_TU;
    uint8_t chanState;           // 0 reserve, 1 main, 2 becoming reserve, 3 becoming main
};

// One input tag of a receive-side station.
struct InputTagDesc104 {
    uint32_t hostFlags;          // scratch of the tag write
    uint8_t bSign;
    uint8_t bIN;
    uint32_t function;
    uint32_t no;
    uint32_t no_d;               // second single point of a pair, 0 none
    uint64_t pairKey;            // no | no_d << 32
    uint32_t tagId;
    float valueNo, valueNoD;
    uint8_t bNoCame, bNoDCame;
};

// One command source tag of a receive-side station (controlled station).
struct TuInDesc {
    uint32_t function;
    uint32_t no;
    uint32_t tagId;
};

// One transmit or received frame from its start byte 0x68.
struct _DataSend104 {
    uint8_t buf[256];
    uint8_t length;              // bytes of the frame, start and length octets included
    int64_t deadline;            // transmit list: expiry; receive list: receive time
};

typedef std::map<uint64_t, std::unique_ptr<InputTagDesc104>> InTagMap104;  // no, or no_d << 32
typedef std::map<uint32_t, std::unique_ptr<TuInDesc>> TuInMap104;          // no
typedef std::map<uint32_t, std::unique_ptr<_DataKp>> DataKp104Map;         // tag id -> last value
typedef std::list<std::unique_ptr<_DataKp>> DataKp104Queue;                // order of arrival
typedef std::deque<std::unique_ptr<_DataSend104>> FrameList104;

// Receive-side station record.  The maps exist for the stations in use between
// the tag set-up and the next reset.
struct T_M104_NCI_IN {
    uint16_t asduAddress;
    uint32_t device;
    std::unique_ptr<InTagMap104> inTagMap;
    std::unique_ptr<TuInMap104> tuInMap;
};

// Transmit-side station record; every record has its queues and maps.
struct T_M104_NCI_OUT {
    uint16_t asduAddress;
    uint32_t device;
    uint8_t bGiPending[3];       // station, group 1, group 2
    uint8_t bSyncAnswer;         // 1 confirm a clock synchronisation, 2 confirm it negatively
    DataKp104Queue m_ListQueue[QUEUE104_COUNT];   // kinds, Comm, CommTs, CommTi
    DataKp104Map m_ListData[KIND104_COUNT];       // last values, kind order
    TuOutMap m_ListTuOut;                         // command tags (control station)
};

#endif  // T_M104_H
