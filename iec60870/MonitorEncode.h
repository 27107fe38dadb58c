// Monitor ASDUs built from the send queues, for every sender of the family:
// one table row per type sent, the walk that packs the items of one queue
// into one frame, the time tags, and the frame of a command or system ASDU
// with one object.  What differs between the senders (where the frame is
// built, its header, quality mapping, counters and traces) is an EncodeRole.
#ifndef MONITOR_ENCODE_H
#define MONITOR_ENCODE_H

#include <stddef.h>
#include <stdint.h>

#include "CommPrg.h"
#include "IecRecords.h"
#include "Kinds.h"
#include "Ft12.h"
#include "OrvDT.h"

namespace iecenc {

// Quality mapper of a type.
enum QualityKind : uint8_t {
    QK_TS,    // single and double points: IV NT SB BL
    QK_TI,    // measured values and step positions: also OV
    QK_TII,   // integrated totals: IV only
};

struct MonRow {
    uint8_t type;
    uint8_t kind;          // kind of the typed queue (Kind101)
    uint8_t element;       // iec101::MonitorElement
    uint8_t size;          // E: the element with its time tag
    uint8_t quality;       // QualityKind
    uint8_t timeTag;       // 0, 3 or 7 octets
    uint8_t cause1As2;     // cause 1 is sent as 2 (background scan)
    uint8_t sqMax;         // most objects of one SQ run; 0 for a timed type
    const char* misplacedEnd;   // end of the controlled station's misplaced-item trace
};

const size_t kMonRows = 19;
const MonRow& MonRowAt(size_t i);
// Null for a type that is not sent.
const MonRow* MonRowOf(uint32_t type);
// The order in which IEC 101 tries the types for one frame.
extern const uint8_t kObrQueueOrder101[kMonRows];

// The line's settings as the encoders read them.
struct EncodeSettings {
    iec101::Lengths len;
    uint32_t maxFrameSize = 253;   // the next free octet, counted from the start byte, stays within it
    bool bTypeSQ = false;
    uint32_t typeQuality = 0;
    bool bUTC = false;
    bool bWS = false;
    int32_t timeOutAdd = 0;        // s, local time tags only
};

// The settings of a line block that has the family's field names (the IEC
// 101 and IEC 104 blocks).
template <class Block>
EncodeSettings SettingsOf(const Block& b, const iec101::Lengths& len, uint32_t maxFrameSize)
{
    EncodeSettings s;
    s.len = len;
    s.maxFrameSize = maxFrameSize;
    s.bTypeSQ = b.bTypeSQ != 0;
    s.typeQuality = b.typeQuality;
    s.bUTC = b.bUTC != 0;
    s.bWS = b.bWS != 0;
    s.timeOutAdd = b.timeOutAdd;
    return s;
}

// How one queue is read by one encoder call.
struct QueueJob {
    IecValueQueue* queue;
    bool mixed;              // only items of the encoder's type are taken, the others stay in place
    bool sqRuns;             // with bTypeSQ the untimed types go in SQ runs
    int misplacedZ;          // with bTypeSQ a timed item is misplaced in Z<n> and dropped; -1: packed
    uint16_t cause;          // as handed in
};

// What differs between the senders.
class EncodeRole {
public:
    virtual EncodeSettings Settings() = 0;
    virtual COrvDT& Dt() = 0;
    // The frame from its start byte: 1024 octets.
    virtual uint8_t* Buf() = 0;
    // Octets before the first object.
    virtual unsigned HeaderSize() = 0;
    // Writes the header and trailer around the objects that end at `end`;
    // returns the frame length.
    virtual uint16_t Finish(uint8_t type, uint8_t vsq, uint16_t cause, uint32_t ca, unsigned end) = 0;
    // Common address of monitor ASDUs.
    virtual uint32_t MonitorCa() = 0;
    // A monitor frame of n objects was built (cause as written): counters, trace.
    virtual void Built(uint8_t type, uint16_t cause, unsigned n, bool monitored) = 0;
    virtual bool MonitoredOut(int32_t no) = 0;
    // A timed item without any time, dropped.
    virtual void NoValue(const _DataKp& item, const MonRow& row) = 0;
    // A timed item in an interrogation queue packed in SQ runs, dropped.
    virtual void Misplaced(int z, const MonRow& row) = 0;
    // An item packed into the frame being built (before it leaves the queue).
    virtual void Packed(const _DataKp& item) {}

    // ---- profile: IEC 101 unless a role says otherwise ----
    virtual uint8_t Quality(uint8_t kind, int64_t hostFlags, uint32_t typeQuality);
    // A double point without time tag or with CP56Time2a takes its
    // indeterminate states from the host flags (the 101 roles: every type).
    virtual bool DiqInvalidStates(uint8_t type) { return true; }
    virtual bool TimeInvalid() { return false; }           // IV of the time tags
    virtual bool ReplaceCause1() { return true; }          // cause 1 sent as 2 where the row says
    virtual bool SqFitCountsAddress() { return false; }    // the fit test of SQ runs counts the address

protected:
    ~EncodeRole() = default;
};

// A sender without a station: IEC 101 frames into its own buffer with a
// fixed control field, link address and common address, no counters and no
// traces (tools, benchmarks, tests).
class FrameRole101 : public EncodeRole {
public:
    FrameRole101(const EncodeSettings& s, uint8_t c, uint32_t link, uint32_t ca)
        : settings(s), control(c), linkAddress(link), commonAddress(ca)
    {
    }
    EncodeSettings Settings() override { return settings; }
    COrvDT& Dt() override { return dt_; }
    uint8_t* Buf() override { return buf; }
    unsigned HeaderSize() override;
    uint16_t Finish(uint8_t type, uint8_t vsq, uint16_t cause, uint32_t ca, unsigned end) override;
    uint32_t MonitorCa() override { return commonAddress; }
    void Built(uint8_t, uint16_t, unsigned, bool) override {}
    bool MonitoredOut(int32_t) override { return false; }
    void NoValue(const _DataKp&, const MonRow&) override {}
    void Misplaced(int, const MonRow&) override {}

    EncodeSettings settings;
    uint8_t control;
    uint32_t linkAddress;
    uint32_t commonAddress;
    uint8_t buf[1024];

private:
    COrvDT dt_;
};

// One frame of the row's type from the job's queue; the number of objects
// in it, 0 when none was built (the frame buffer is then untouched, though
// dropped items may have left the queue).  Packed and dropped items are
// erased from the queue, which frees them.
uint16_t EncodeMonitor(EncodeRole& role, const MonRow& row, const QueueJob& job);

// Time tag of t: 3 (CP24Time2a) or 7 (CP56Time2a) octets; UTC with bUTC,
// else local time of t + timeOutAdd.
void PutTimeTag(EncodeRole& role, uint8_t* at, unsigned octets, double t);

// A command or system ASDU with one object and its element; the frame
// length.
uint16_t BuildOneObject(EncodeRole& role, uint8_t type, uint16_t cause, uint32_t ca, uint32_t ioa,
                        const uint8_t* element, unsigned size);

// The IEC 101 variable frame around an ASDU whose objects end at `end` in
// buf: start, L, C, link address, type, VSQ, cause, common address, then CS
// and the end byte.  Returns the frame length, L + 6.
uint16_t Finish101(uint8_t* buf, const iec101::Lengths& len, uint8_t c, uint32_t link, uint8_t type, uint8_t vsq,
                   uint16_t cause, uint32_t ca, unsigned end);
// Octets before the first object of an IEC 101 frame.
unsigned HeaderSize101(const iec101::Lengths& len);

}  // namespace iecenc

#endif  // MONITOR_ENCODE_H
