// Settings and status block of an IEC 103 line: one per line, zero-filled when
// created and owned by the protocol object; the line holder and the control
// station read it.
#ifndef T_M103_H
#define T_M103_H

#include <stdint.h>

// Size of the per-station arrays: the most stations one line serves.
#define M103_MAX_STATIONS 32

struct _T_M103 {
    uint32_t lineNo;
    uint32_t kpStateTag[M103_MAX_STATIONS];   // station status TS (function 301)
    uint32_t chanStateTag;                    // channel status TS (function 302)
    uint8_t bNoRed;                           // "redLine" is 0
    uint32_t asduAddress;                     // the last device's "asduAddress"
    uint32_t linkAddress;                     // the last device's "linkAddress"
    int64_t timeGgi;                          // ms: <0 off, 0 after each link reset
    int64_t timeGin;                          // ms: <0 off, 0 after each link reset
    int64_t timeSynT;                         // ms, 0 off
    uint32_t maxFrameSize;                    // stored, no frame uses it
    uint32_t asduAddressLength;               // 1 or 2
    uint32_t noLength;                        // stored, no frame uses it
    uint32_t cotLength;                       // 1 or 2
    uint32_t linkAddressLength;               // 0, 1 or 2
    int32_t timeInAdd;                        // s added to received times
    int32_t timeOutAdd;                       // s added to sent times
    uint8_t bUTC;
    uint8_t bWS;                              // stored, unused
    uint32_t typeQuality;
    int64_t t1;                               // answer time-out, ms
    uint32_t repeat;                          // repetitions of a request
    uint32_t optMask;                         // bit 0: "bMask0001"
    uint32_t locID;                           // rate tags 401-403 (0) or 404-406 (1)
    uint32_t rxRateTag[M103_MAX_STATIONS];
    uint32_t wrRateTag[M103_MAX_STATIONS];
    uint32_t txRateTag[M103_MAX_STATIONS];
    uint32_t rxCount[M103_MAX_STATIONS];      // objects received
    uint32_t wrCount[M103_MAX_STATIONS];      // objects written to the host
    uint32_t txCount[M103_MAX_STATIONS];      // stays 0: the line sends no objects
    float rxRate[M103_MAX_STATIONS];
    float wrRate[M103_MAX_STATIONS];
    float txRate[M103_MAX_STATIONS];
    uint8_t bAlive;                           // at least one station answers
    uint8_t chanState;                        // 0 reserve, 1 main, 2 becoming reserve, 3 becoming main
};

#define M103_OPT_MASK0001 0x1u

#endif  // T_M103_H
