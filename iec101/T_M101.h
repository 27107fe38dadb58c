// Settings and status block of an IEC 101 line: one per line, zero-filled when
// created and owned by the protocol object; every station object reads it.
#ifndef T_M101_H
#define T_M101_H

#include <stdint.h>

// Size of the per-station arrays: the most stations one line serves.
#define M101_MAX_STATIONS 32

struct _T_M101 {
    uint32_t lineNo;
    uint8_t bBalanced;
    uint32_t kpStateTag[M101_MAX_STATIONS];
    uint32_t chanStateTag;
    uint8_t bNoRed;
    uint32_t asduAddressIn;
    uint32_t asduAddressOut;
    uint32_t linkAddress;
    uint8_t bPu;
    uint8_t bDir;
    int64_t timeOz;             // ms: <0 none, 0 only when the link comes up
    int64_t timeSynT;           // ms, 0 off
    uint8_t b103;
    uint32_t maxFrameSize;
    uint32_t asduAddressLength;
    uint32_t noLength;
    uint32_t cotLength;
    uint32_t linkAddressLength;
    int64_t timeQueueLive;      // ms
    int32_t timeInAdd;          // s
    int32_t timeOutAdd;         // s
    uint8_t bVarFixed;
    uint8_t bNegMirror;
    int64_t timeTO_0;           // ms
    uint8_t bKvCikl;
    uint8_t bTypeSQ;
    int64_t timeKvCikl;         // ms, 0 off
    uint8_t bUTC;
    uint8_t bWS;
    int64_t timeTO_TU;          // ms
    uint32_t timeQU_TU;
    uint32_t typeQuality;
    int64_t t1;                 // ms
    uint32_t repeat;
    uint32_t optMask;           // bit 0 listen mode, bit 1 bMask0002, bit 2 bMask0004
    uint32_t locID;
    uint32_t module;            // 0 control station, 1 controlled, 2 balanced, 99 none
    uint32_t rxRateTag[M101_MAX_STATIONS];
    uint32_t wrRateTag[M101_MAX_STATIONS];
    uint32_t txRateTag[M101_MAX_STATIONS];
    uint32_t rxCount[M101_MAX_STATIONS];
    uint32_t wrCount[M101_MAX_STATIONS];
    uint32_t txCount[M101_MAX_STATIONS];
    float rxRate[M101_MAX_STATIONS];
    float wrRate[M101_MAX_STATIONS];
    float txRate[M101_MAX_STATIONS];
    uint8_t bAlive;
    uint8_t chanState;          // 0 reserve, 1 main, 2 becoming reserve, 3 becoming main
};

// Channel states
enum {
    M101_CHAN_RESERVE = 0,
    M101_CHAN_MAIN = 1,
    M101_CHAN_TO_RESERVE = 2,
    M101_CHAN_TO_MAIN = 3,
};

// Roles (line property "module")
enum {
    M101_ROLE_PU = 0,
    M101_ROLE_KP = 1,
    M101_ROLE_KP_BAL = 2,
    M101_ROLE_NONE = 99,
};

// Option bits of optMask
#define M101_OPT_LISTEN 0x1u
#define M101_OPT_MASK2  0x2u
#define M101_OPT_MASK4  0x4u

#endif  // T_M101_H
