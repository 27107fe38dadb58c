// Records of the IEC 101 and IEC 104 lines that travel between the protocol
// object, the common services and the station objects: input-tag descriptors,
// command descriptors and queued commands, with the owning containers that
// hold them.
//
// `_DataKp` (one process value) is the frame's record (CommPrg.h): the frame's
// value lists and the maps and queues of the kinds hold the same type.
#ifndef IEC_RECORDS_H
#define IEC_RECORDS_H

#include <stdint.h>

#include <list>
#include <map>
#include <memory>

struct _DataKp;

// One input tag: a tag whose value the line writes for a received object.
// Held in CCommPrg101::m_DataWrList (controlled station: key `no`; control
// station: key `tagId`).
struct InputTagDesc {
    uint32_t flags;     // working field of WrDataArch: host flags being written
    uint32_t device;    // device index on the line
    uint8_t bSign;      // tag property "bSign": read a measured value as signed 16-bit
    uint8_t bIN;        // tag property "bIN": invert a single point
    uint32_t function;  // tag property "function"
    uint32_t no;        // tag property "no": information object address
    uint32_t tagId;     // host tag id
};

// One command tag of a control-station slot (tag properties of the same names).
struct TuOutDesc {
    uint32_t addrOn;
    uint32_t addrOff;
    uint32_t valOn;
    uint32_t valOff;
    uint32_t function;  // 45 single command, 46 double command
    uint32_t no;
    uint32_t tagId;
};

// One command routed by the host and queued for the control station.  It is
// self-contained: it names its station slot and command tag instead of
// pointing into a slot's map, so a map rebuilt while it waits leaves it valid.
struct _DataTu {
    int64_t deadline;   // a command not started by then is refused
    uint8_t bStarted;   // set when its select has been sent
    uint32_t slot;      // index of the station slot whose command map holds the tag
    uint32_t tagId;     // the command tag: the host's answer goes there
    uint8_t code;       // the host's command reduced to 0 off, 1 on
    uint32_t ca;        // common address of the target station
    uint32_t ioa;       // information object address
    uint8_t value;      // command value byte to send
    uint8_t bDouble;    // descriptor function 46
};

// One transmit frame and its sending state.
struct _DataSend {
    uint8_t buf[1024];      // the frame from its first byte
    int64_t deadline;       // GetNewMS64 tick by which the answer is due
    uint16_t length;        // bytes of buf to write
    uint8_t repeatCount;    // retransmissions so far (balanced mode)
    uint8_t nextPhase;      // m_KpPhase once written (unbalanced) or confirmed (balanced)
    uint8_t bWaitAnswer;    // a reset of the link is out, its confirmation awaited
    uint8_t bWriteFailed;   // the last write of this frame failed (balanced mode)
};

// Owning containers.  Every item is allocated singly; whoever erases it frees it
// (the unique_ptr does), and list nodes keep each item's address stable.
typedef std::map<uint32_t, std::unique_ptr<InputTagDesc>> InputTagMap;
typedef std::map<uint32_t, std::unique_ptr<TuOutDesc>> TuOutMap;      // slot's tuOutMap: tag id -> descriptor
typedef std::list<std::unique_ptr<_DataTu>> TuList;                   // CDevPu::m_tuList
typedef std::map<uint32_t, std::unique_ptr<_DataKp>> IecValueMap;   // tag id -> last value
typedef std::list<std::unique_ptr<_DataKp>> IecValueQueue;          // order of arrival

#endif  // IEC_RECORDS_H
