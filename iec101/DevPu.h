// Control station of an IEC 101 line (role 0): the polling master of up to 32
// stations.  The line holder builds one in every role.  This holds the station
// table read from the line's devices and tags, its reset on each connection and
// the release of the role's lists; the link layer and the polling cycle hang
// off the same object.
#ifndef DEV_PU_H
#define DEV_PU_H

#include <stdint.h>

#include "EncodeRoles.h"
#include "Commands.h"
#include "Ft12.h"
#include "PrimaryLink.h"
#include "Station101.h"

// One station of the table.  The first part has the layout of a sent frame
// and holds the station's last request, sent and repeated unchanged.
struct StationSlot {
    uint8_t buf[1024];
    int64_t deadline;       // answer deadline of the request
    uint16_t length;
    uint8_t repeatCount;
    uint8_t nextPhase;      // not used by the control station
    uint8_t bWaitAnswer;    // the request is out, its answer awaited
    uint8_t bWriteFailed;   // the last write of the request failed
    uint16_t linkAddress;   // device key "linkAddress"
    uint16_t asduAddress;   // device key "asduAddressIn"; 0: skipped by rotating polling
    int32_t device;         // index of the station's device on the line
    int64_t tuDeadline;     // deadline of the confirmation awaited
    int64_t giTime;
    int64_t syncTime;
    int64_t cyclicTime;
    iec101::Ft12Rx rx;      // the station's receiver state
    uint8_t bAlive;         // the station answers
    uint8_t rxFc;           // function code of the last received frame
    uint8_t rxPn;           // P/N of the last received cause (0x40 negative)
    uint8_t fcbFcv;         // FCB/FCV of the next request
    uint16_t rxCot;         // last received cause, without P/N, test bit and originator; 0 none
    uint8_t PuPhase;
    uint8_t bGiDue;
    uint8_t bGiClass2;      // a class 2 poll was answered while the interrogation was due
    uint8_t bSyncDue;
    uint8_t bE5;            // 0xE5 received
    uint8_t bAcd;           // the station has class 1 data
    uint8_t bDfc;
    uint8_t bFc[ft12::FCF_COUNT];   // received function codes (ft12::FcFlag)
    uint8_t bTuConfirmed;
    uint8_t bEndInit;
    uint8_t bGiConfirmed;
    uint8_t bSyncConfirmed;
    uint8_t bCyclicPending;
    uint8_t bGiAnswer[3];
    uint8_t bLastData;
    uint8_t bBadAddress;    // an address does not fit its field: never polled, no commands
    TuOutMap* tuOutMap;     // command tags of the station, owned by the slot
    uint8_t tuNegative;     // the confirmation that set bTuConfirmed had P/N set
};

// Phases of a station in the polling step.
enum PuPhase : uint8_t {
    PU_RESET_LINK = 0,      // FC 0 until acknowledged
    PU_SYNC = 1,            // clock synchronisation until acknowledged
    PU_SYNC_CONFIRM = 2,    // polls until its confirmation
    PU_GI = 3,              // interrogation until acknowledged
    PU_GI_CONFIRM = 4,      // polls until its confirmation
    PU_GI_END = 5,          // polls until its termination
    PU_SELECT = 6,          // select of the head command until acknowledged
    PU_SELECT_CONFIRM = 7,  // polls until its confirmation
    PU_EXECUTE = 8,         // execute until acknowledged
    PU_EXECUTE_CONFIRM = 9, // polls until its confirmation
    PU_TERMINATION = 10,    // polls until the command's termination
    PU_IDLE = 100,          // class polls, one exchange per turn
    PU_LINK_STATUS = 102,   // FC 9 until FC 11
};

class CDevPu : public CStation101, public ft12::PrimaryLink<CDevPu, StationSlot> {
public:
    CDevPu(kvoLine* line, kvoSrvInterface* srv, _T_M101* block, CDevScr* scr, CCommPrg101* commPrg);
    ~CDevPu();
    CDevPu(const CDevPu&) = delete;
    CDevPu& operator=(const CDevPu&) = delete;

    // Station table and tag set-up (start of the run, restart, a connect
    // after a stop).
    void InitPu();
    void ReadOpisMag();
    // The table and the tags have been read since the last Reset.
    bool TableBuilt() const { return m_bTableBuilt; }
    // Every station reset for a new connection.
    void InitStatePu();
    // Empties every list of the line (stop and restart messages).
    void Reset();
    // The block's alive flag from the stations.
    void ObrStateRtu();
    // Every queued command dropped; with answer each is answered cot 11.
    void ResetListQueueTu(bool answer = false);
    void ResetListTuOut(int i);
    // The station the next step serves.
    void SearchNextKp();
    // Slot i is in use and its addresses fit their fields.
    bool Pollable(int i) const { return i >= 0 && i < m_nStations && i < M101_MAX_STATIONS && !m_slots[i].bBadAddress; }
    // The answer to a queued command on its tag: cot 10 with ack, else 11.
    void PuTuAckNack(const _DataTu& tu, bool ack);
    // The head command refused: 0 by the station, 1 repetitions used up, 2
    // no confirmation in time; answered cot 11, freed, the station idle.
    void OtkazPuTu(int reason);
    // Every command of station slot i (queued or started) answered cot 11 and
    // freed: the station is lost.
    void DropStationCommands(int i);
    // The started head command of the current station as its next
    // confirmation must name it; false when none is awaited.
    bool ExpectedConfirmation(iec101::CommandExpect* e) const;

    // ---- command, interrogation and clock frames (DevPuCmd.cpp) ----
    // Built into the current slot, not sent.  The command octet's qualifier
    // bits are the line's timeQU_TU; type 100 with a cause other than 6
    // carries asduAddressOut; type 103 carries the time of building.
    void PrepareVar45(uint32_t ioa, uint8_t sco, uint8_t cot);
    void PrepareVar46(uint32_t ioa, uint8_t dco, uint8_t cot);
    void PrepareVar100(uint32_t ioa, uint8_t qoi, uint8_t cot);
    void PrepareVar103(uint32_t ioa, uint8_t cot);

    // ---- link (DevPuLink.cpp) ----
    bool WrDataChanal(const uint8_t* bytes, int count);
    void ObrMek101SingleIn();
    void ObrMek101FixedIn();
    void ObrMek101VarIn();
    // Header fields with the current station's addresses (the others are
    // the line's, in CStation101).
    unsigned AddLinkAddr(uint8_t* at) const;
    unsigned AddKpIn(uint8_t* at) const;
    // Hooks of the primary link.
    StationSlot& LinkSlot() { return *m_curSlot; }
    uint8_t* LinkFrame() { return m_rxFrame; }
    ft12::LinkConfig LinkCfg();
    uint32_t LinkAddressOf(const StationSlot& s) const { return s.linkAddress; }
    int64_t LinkClock(int64_t ms);
    bool LinkWrite(const uint8_t* bytes, int count) { return WrDataChanal(bytes, count); }
    void LinkTrace(const char* text);
    void LinkDump(const uint8_t* bytes, unsigned count);
    void LinkSent(const uint8_t* bytes, uint16_t count);
    void LinkSingleIn() { ObrMek101SingleIn(); }
    void LinkFixedIn() { ObrMek101FixedIn(); }
    void LinkVarIn() { ObrMek101VarIn(); }

    // The received cause judged as the decoders do: true when refused.
    bool ObrCauseOfTransIn(bool trace);

    // ---- received command and system ASDUs of the station (DevPuCmd.cpp) ----
    void ObrVarIn45();
    void ObrVarIn46();
    void ObrVarIn70();
    void ObrVarIn100();
    void ObrVarIn101();
    void ObrVarIn102();
    void ObrVarIn103();
    void ObrVarIn105();

    // One received object of the current station to its input tag
    // (Delivery101.cpp).
    void WrDataArch(uint8_t kind, uint32_t address, double value, uint8_t quality, double time, uint16_t ms);
    // One frame of own monitor data for the current station, built into its
    // slot and not sent (StationEncode.cpp).  False in ListenMode, while the
    // slot's bLastData is set, or when the queues give nothing.
    bool ObrQueueComm(uint8_t selector, uint8_t cause);
    // Transmit trace of a sent frame (the shared walker of sent frames).
    void ObrMek101Out(const uint8_t* frame, uint16_t length);

    uint8_t m_bServerMainOld;
    int64_t m_answerTimeout;
    uint8_t* m_rxFrame;            // M101_PU_RX_FRAME bytes, owned: received frame from C on
    StationSlot* m_curSlot;
    StationSlot m_slots[M101_MAX_STATIONS];
    int32_t m_curIndex;
    int32_t m_nStations;           // at most M101_MAX_STATIONS
    int64_t m_listenDeadline;
    int64_t m_kvCiklNext;
    int64_t m_queueCheckNext;
    TuList m_tuList;

private:
    class RxSink;
    void PrepareCommand(uint8_t type, uint8_t cot, uint32_t ca, uint32_t ioa, const uint8_t* element, unsigned size);
    // Length, qualifier and cause of a received command ASDU; false when it
    // is dropped (traced, a refused cause mirrored).
    bool CommandEntry(const iec101::CommandAsdu& a);
    void ObrVarInTu(const iec101::CommandAsdu& a);
    // The receive trace of a command ASDU is written.
    bool RecvTraced(uint32_t ioa, bool anyAddress) const;
    // The ASDU of the received variable frame to its decoder.
    void Dispatch(uint8_t type);
    // Addresses of the stations checked against the field lengths.
    void CheckAddresses();

    PuEncodeRole m_encodeRole;
    bool m_bTableBuilt;
};

#define M101_PU_RX_FRAME 512

#endif  // DEV_PU_H
