// Control station of an IEC 101 line (role 0): the polling master of up to 32
// stations.  The line holder builds one in every role.  This holds the station
// table read from the line's devices and tags, its reset on each connection and
// the release of the role's lists; the link layer and the polling cycle hang
// off the same object.
#ifndef DEV_PU_H
#define DEV_PU_H

#include <stdint.h>

#include "EncodeRoles.h"
#include "Ft12.h"
#include "Station101.h"

// One station of the table.
struct StationSlot {
    uint16_t linkAddress;   // device key "linkAddress"
    uint16_t asduAddress;   // device key "asduAddressIn"; 0: skipped by rotating polling
    int32_t device;         // index of the station's device on the line
    int64_t giTime;
    int64_t syncTime;
    int64_t cyclicTime;
    uint8_t bWaitAnswer;
    uint8_t bAlive;         // the station answers
    uint8_t fcbFcv;
    uint8_t PuPhase;
    uint8_t bGiDue;
    uint8_t bSyncDue;
    iec101::Ft12Rx rx;      // the station's receiver state
    uint8_t bTuConfirmed;
    uint8_t bEndInit;
    uint8_t bGiConfirmed;
    uint8_t bSyncConfirmed;
    uint8_t bCyclicPending;
    uint8_t bGiAnswer[3];
    uint8_t bLastData;
    TuOutMap* tuOutMap;     // command tags of the station, owned by the slot
    _DataSend frame;        // the frame last built for the station (buf, length, send state)
};

class CDevPu : public CStation101 {
public:
    CDevPu(kvoLine* line, kvoSrvInterface* srv, _T_M101* block, CDevScr* scr, CCommPrg101* commPrg);
    ~CDevPu();
    CDevPu(const CDevPu&) = delete;
    CDevPu& operator=(const CDevPu&) = delete;

    // Station table and tag set-up (start of the run, restart).
    void InitPu();
    void ReadOpisMag();
    // Every station reset for a new connection.
    void InitStatePu();
    // Empties every list of the line (stop and restart messages).
    void Reset();
    // The block's alive flag from the stations.
    void ObrStateRtu();
    void ResetListQueueTu();
    void ResetListTuOut(int i);
    // Received bytes of the transport.
    void RdDataChanal(const uint8_t* data, int count);
    // One received object of the current station to its input tag
    // (Delivery101.cpp).
    void WrDataArch(uint8_t kind, uint32_t address, double value, uint8_t quality, double time, uint16_t ms);
    // One frame of own monitor data for the current station, built into its
    // slot and not sent (StationEncode.cpp).  False in ListenMode, while the
    // slot's bLastData is set, or when the queues give nothing.
    bool ObrQueueComm(uint8_t selector, uint8_t cause);

    uint8_t m_bServerMainOld;
    int64_t m_answerTimeout;
    StationSlot* m_curSlot;
    StationSlot m_slots[M101_MAX_STATIONS];
    int32_t m_curIndex;
    int32_t m_nStations;           // at most M101_MAX_STATIONS
    int64_t m_listenDeadline;
    int64_t m_kvCiklNext;
    int64_t m_queueCheckNext;
    TuList m_tuList;

private:
    PuEncodeRole m_encodeRole;
};

#endif  // DEV_PU_H
