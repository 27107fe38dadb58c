// Decoders of received monitor ASDUs (types 1-16, 21, 30-37, 136-139,
// 143-146, and 111 in IEC 104), one table row per type and SQ form, and the
// acceptance of a received cause.  What differs between the roles that decode (controlled or
// control station) is a small context; what they do with the results is a sink.
#ifndef IEC101_MONITOR_DECODE_H
#define IEC101_MONITOR_DECODE_H

#include <stdint.h>

#include "AsduHeader.h"
#include "Elements.h"

namespace iec101 {

enum class Role : uint8_t {
    Kp,   // controlled station: acknowledges, names the station "КП:%d"
    Pu,   // control station: acknowledges nothing, "КП:%d/%d"
    Net,  // IEC 104 (either role): acknowledges nothing, "КП:%d", its own trace forms
};

// Trace switches that the decoders consult.
struct RxTrace {
    bool error;
    bool recv;
    bool parse;
    bool diag;
    bool allRecv;
};

struct RoleCtx {
    Role role;
    AsduFormat fmt;
    uint32_t stationLink;   // control station: the station's link address
    RxTrace tr;
    // IEC 104's time rule: an invalid CP56Time2a writes its object with time
    // 0 instead of skipping it; every seven-octet tag is left unused.
    bool badTimeAsZero = false;
    bool timeOff = false;
};

// What a decoder hands on.  The plug-ins' station objects implement it; a
// fuzz target or a test can implement it alone.
class DecodeSink {
public:
    virtual void Trace(const char* text) = 0;             // one line at level 4
    virtual bool Monitored(uint32_t address) = 0;         // address in the monitored receive list
    virtual void ResetCause() = 0;                        // received cause and P/N to 0
    virtual void Refuse(uint16_t cause) = 0;              // send the ASDU back with P/N and cause
    virtual void Ack() = 0;                               // positive confirmation (controlled station)
    virtual double MakeTime(const Cp56& t) = 0;           // time of a valid CP56Time2a
    // One object: kind, address, value, quality octet, time (0 without a
    // seven-octet tag) and its milliseconds 0..999.
    virtual void Deliver(uint8_t kind, uint32_t address, double value, uint8_t quality, double time,
                         uint16_t ms) = 0;

protected:
    ~DecodeSink() = default;
};

// The received cause judged: false when accepted, true when refused or
// unknown (an unknown one is traced and reset through the sink).  With trace
// the name of a known cause is traced.
bool CauseOfTransIn(const RoleCtx& ctx, DecodeSink& sink, uint16_t cot, bool trace);

// True for the monitor types that have a decoder (111 in IEC 104 only).
bool IsMonitorType(uint8_t type, Role role = Role::Kp);

// The receive text of a peer's refusal of our ASDU (causes 44 to 47); null
// for any other cause.
const char* PeerRefusalText(uint16_t cot);

// One received monitor ASDU in the frame given from its first control octet
// (L bytes).  cot is the received cause without P/N, test bit and originator.
// False, with nothing done, when the type has no decoder.
bool DecodeMonitor(const RoleCtx& ctx, DecodeSink& sink, const uint8_t* frame, uint8_t L, uint16_t cot);

}  // namespace iec101

#endif  // IEC101_MONITOR_DECODE_H
