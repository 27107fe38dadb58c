// Delivery of received objects to host tags: what both IEC 101 roles, the
// IEC 104 station object and the IEC 103 plug-in share after they have found
// an object's tag and converted its value (time rule, the write, the
// reserve-channel rule, traces, counter), and the conversion of received
// CP56Time2a tags.
#ifndef DELIVERY_H
#define DELIVERY_H

#include <stdint.h>

#include "Elements.h"
#include "MonitorDecode.h"

class CCommPrg;
class CDevScr;
class COrvDT;

namespace kvoshared {

struct ReceivedValue {
    int tagId;
    double value;
    uint32_t flags;    // host flags
    uint8_t kind;      // 1 writes a boolean, any other a double
    double time;       // source time, 0 without one
    uint16_t ms;       // its milliseconds, 0..999
};

struct DeliveryRule {
    bool keepZeroTime;   // a time of 0 stays 0; else it becomes the time of reception
    bool mainChannel;    // only a main channel writes
    uint32_t* wrCount;   // counted on every write; may be null
    bool traced;         // the write (or "РК.") trace is wanted
    bool controlStation; // the control station's form of the "РК." text
    // The plug-in's own write and reserve texts (null: IEC 101's); arguments
    // tag id, value, flags, day, month, year, hour, minute, second, ms.
    const char* writeText;
    const char* reserveText;
};

// DT = now (the time of reception), DTCP = the whole seconds of the time plus
// ms / 1000.
void DeliverReceived(CCommPrg* cp, CDevScr* scr, double now, const DeliveryRule& rule, ReceivedValue v);

// How a line reads a received seven-octet time: as UTC, or as local time
// moved by addSeconds.
struct ReceivedTimeRule {
    bool utc;
    int32_t addSeconds;
};
// The time of the fields (year within the century, ms of the minute); with
// writeBack the fields become those of the local time of the result.  Defined
// for any field values.
double MakeReceivedTime(COrvDT& dt, const ReceivedTimeRule& rule, uint8_t* day, uint8_t* month, uint8_t* year,
                        uint8_t* hour, uint8_t* minute, uint16_t* ms, bool writeBack);

}  // namespace kvoshared

// The decoders' trace switches from a line's common services.
iec101::RxTrace RxTraceOf(const CCommPrg& cp);

#endif  // DELIVERY_H
