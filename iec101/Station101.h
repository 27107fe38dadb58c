// What the two station objects of an IEC 101 line share: the line's host
// pointers, the transport in use, the settings block, and the set-up of a
// device's input and output tags.  The controlled station (CDevKp) and the
// control station (CDevPu) derive from it.
#ifndef STATION101_H
#define STATION101_H

#include <stdint.h>

#include "CommPrg101.h"
#include "T_M101.h"

class CDevScr;

class CStation101 {
public:
    CStation101(kvoLine* line, kvoSrvInterface* srv, _T_M101* block, CDevScr* scr, CCommPrg101* commPrg)
        : m_srv(srv), m_line(line), m_hostDriver(nullptr), m_scr(scr), m_commPrg(commPrg), m_tM101(block)
    {
    }
    CStation101(const CStation101&) = delete;
    CStation101& operator=(const CStation101&) = delete;

    // Copy of item into the last-value map of its kind under key.
    void AddListData(const _DataKp* item, unsigned key) { m_commPrg->AddListData(item, key); }

    kvoSrvInterface* m_srv;
    kvoLine* m_line;
    kvoDriver* m_hostDriver;
    CDevScr* m_scr;
    CCommPrg101* m_commPrg;
    _T_M101* m_tM101;

protected:
    // Destroyed only as the station it is part of.
    ~CStation101() {}

    // One input tag of the station with index `station` (< M101_MAX_STATIONS):
    // its descriptor into m_DataWrList under its object address (controlled
    // station) or its tag id (control station), its item into m_DataInList, and
    // the station's status, channel status and rate tags noted in the block.
    void AddInputTag(kvoTag* tag, uint32_t station, bool keyByTagId);
    // Every output tag of dev: its m_DataOutList item as the kind's last value.
    void AddOutputTags(const kvoDevice* dev);
};

#endif  // STATION101_H
