// Delivery of received objects to host tags: what both IEC 101 roles and the
// IEC 103 plug-in share after they have found an object's tag and converted
// its value (time rule, the write, the reserve-channel rule, traces, counter),
// and the conversion of received CP56Time2a tags.
#ifndef DELIVERY_H
#define DELIVERY_H

#include <stdint.h>

#include "Elements.h"
#include "MonitorDecode.h"

class CCommPrg;
class CCommPrg101;
class CDevScr;
struct _T_M101;

namespace iecshared {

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
};

// DT = now (the time of reception), DTCP = the whole seconds of the time plus
// ms / 1000.
void DeliverReceived(CCommPrg* cp, CDevScr* scr, double now, const DeliveryRule& rule, ReceivedValue v);

}  // namespace iecshared

// The decoders' trace switches from a line's common services.
iec101::RxTrace RxTraceOf(const CCommPrg& cp);
// Time of a received CP56Time2a on a line (CCommPrg101::MakeTime without
// write-back).
double MakeTimeOf(CCommPrg101* cp, const _T_M101* block, const iec101::Cp56& t);

#endif  // DELIVERY_H
