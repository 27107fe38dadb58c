// What the two station objects of an IEC 101 line share: the line's host
// pointers, the transport in use, the settings block, the set-up of a
// device's input and output tags, the monitor encoders on the line's send
// queues and the maintenance of those queues.  The controlled station (CDevKp)
// and the control station (CDevPu) derive from it; each gives the encoders
// its role (where the frame is built, its header, counters and texts).
#ifndef STATION101_H
#define STATION101_H

#include <stdint.h>

#include "AsduHeader.h"
#include "CommPrg101.h"
#include "Elements.h"
#include "MonitorEncode.h"
#include "SendQueue.h"
#include "T_M101.h"

class CDevScr;

class CStation101 {
public:
    CStation101(kvoLine* line, kvoSrvInterface* srv, _T_M101* block, CDevScr* scr, CCommPrg101* commPrg)
        : m_srv(srv), m_line(line), m_hostDriver(nullptr), m_scr(scr), m_commPrg(commPrg), m_tM101(block),
          m_encRole(nullptr)
    {
    }
    CStation101(const CStation101&) = delete;
    CStation101& operator=(const CStation101&) = delete;

    // Reads a tag's keys (a table of IecTagKeys.h) with their traces, and
    // traces the keys no tag table of the plug-in knows; false when the tag
    // has no usable address.
    bool ReadTagKeys(const kvoTag* tag, const kvoshared::SettingKey* keys, size_t n);

    // Copy of item into the last-value map of its kind under key.
    void AddListData(const _DataKp* item, unsigned key) { m_commPrg->AddListData(item, key); }

    // ---- monitor encoders (StationEncode.cpp) ----
    // One frame of `type` from the queue of the selector (0 the type's own
    // queue, 1 Comm, 2 to 4 Z0 to Z2) with the cause; the number of objects,
    // 0 when none was built.
    uint16_t PrepareVarType(uint8_t type, uint8_t selector, uint8_t cause);
#define KVO101_PREPARE_VAR(n) \
    uint16_t PrepareVar##n(uint8_t selector, uint8_t cause) { return PrepareVarType(n, selector, cause); }
    KVO101_PREPARE_VAR(1) KVO101_PREPARE_VAR(2) KVO101_PREPARE_VAR(3) KVO101_PREPARE_VAR(4)
    KVO101_PREPARE_VAR(5) KVO101_PREPARE_VAR(6) KVO101_PREPARE_VAR(9) KVO101_PREPARE_VAR(10)
    KVO101_PREPARE_VAR(11) KVO101_PREPARE_VAR(12) KVO101_PREPARE_VAR(13) KVO101_PREPARE_VAR(14)
    KVO101_PREPARE_VAR(15) KVO101_PREPARE_VAR(30) KVO101_PREPARE_VAR(31) KVO101_PREPARE_VAR(32)
    KVO101_PREPARE_VAR(34) KVO101_PREPARE_VAR(35) KVO101_PREPARE_VAR(36)
#undef KVO101_PREPARE_VAR
    // The types tried in their fixed order until one builds a frame.
    bool PrepareFromQueues(uint8_t selector, uint8_t cause);
    // Quality octets as the line sends them.
    uint8_t PrepareQualityTs(int64_t flags) const { return iec101::QualityTs(flags, m_tM101->typeQuality); }
    uint8_t PrepareQualityTi(int64_t flags) const { return iec101::QualityTi(flags, m_tM101->typeQuality); }
    uint8_t PrepareQualityTii(int64_t flags) const { return iec101::QualityTii(flags, m_tM101->typeQuality); }
    // The line's settings as the encoders read them.
    iecenc::EncodeSettings EncSettings() const;

    // ---- header fields at the line's lengths (Station101.cpp) ----
    iec101::Lengths LineLengths() const;
    iec101::AsduFormat Format() const { return iec101::AsduFormat::For101(LineLengths()); }
    unsigned AddCause(uint8_t* at, uint16_t cause) const;
    unsigned AddKpOut(uint8_t* at) const;
    unsigned AddAddr(uint8_t* at, uint32_t ioa) const;

    // ---- send-queue maintenance (QueueMaint.cpp) ----
    // Drops the expired items at the head of every queue.
    void CheckQueueTO();
    // Interrogation fills: station (Z0), group 1 (Z1), group 2 (Z2).
    void AddQueueZ0() { AddQueueZ(0); }
    void AddQueueZ1() { AddQueueZ(1); }
    void AddQueueZ2() { AddQueueZ(2); }
    // One step of the quasi-cycle: at most one valued output into Comm.
    void PrepareDataKvCikl();
    // Every item of the kind queues moved into Comm with a new deadline.
    void MoveQueuesToComm();
    // The quasi-cycle starts over (the output list was emptied).
    void ResetKvCikl() { m_kvCiklIter = iecq::KvCiklIter(); }

    kvoSrvInterface* m_srv;
    kvoLine* m_line;
    kvoDriver* m_hostDriver;
    CDevScr* m_scr;
    CCommPrg101* m_commPrg;
    _T_M101* m_tM101;
    iecq::KvCiklIter m_kvCiklIter;   // next candidate of the quasi-cycle

protected:
    // The role of the encoders; set by the derived station.
    iecenc::EncodeRole* m_encRole;

    // Destroyed only as the station it is part of.
    ~CStation101() {}

    // One input tag of the station with index `station`: its descriptor into
    // m_DataWrList under its object address (controlled station) or its tag
    // id (control station), its item into m_DataInList, and the station's
    // status, channel status and rate tags noted in the block (a station past
    // the block's arrays binds no status or rate tag; traced).
    void AddInputTag(kvoTag* tag, uint32_t station, bool keyByTagId);
    // Every output tag of dev: its m_DataOutList item as the kind's last value.
    void AddOutputTags(const kvoDevice* dev);

private:
    void AddQueueZ(int group);
};

#endif  // STATION101_H
