// Station object of an IEC 104 line: the line block, the 64 receive-side and
// transmit-side station records, the APCI and station-machine state, the
// receive buffer and the transmit and receive lists.  It serves both roles
// for every station of the line; the protocol object drives it.
#ifndef DEV_M104_H
#define DEV_M104_H

#include <stddef.h>
#include <stdint.h>

#include "T_M104.h"
#include "kvoMod.h"

class CDevScr;
class CCommPrg104;

class CDevM104 {
public:
    CDevM104(kvoLine* line, kvoSrvInterface* srv, CDevScr* scr, CCommPrg104* comm);
    ~CDevM104();
    CDevM104(const CDevM104&) = delete;
    CDevM104& operator=(const CDevM104&) = delete;

    // ---- life cycle and containers (DevM104.cpp) ----
    // Empties what the tag set-up filled (station maps, queues, command lists,
    // frame lists) and the common services' value and monitored lists.
    void Reset();
    void ResetListQueue(int queue, int station);
    void ResetListQueueAll(int station);     // Comm, CommTs, CommTi, then the kinds
    void ResetListData(int kind, int station);
    void ResetListTuOut(int station);
    void ResetListQueueRecv();
    void ResetListQueueSend();
    void ResetListQueueTu();                 // no answer to the host
    // A copy of frame, deadline one minute ahead: at the front of the transmit
    // list (U and S frames) or, with back, at its end (I frames).
    void AddQueueSend(const _DataSend104* frame, bool back);
    // Stations in use, bounded by the record tables.
    int StationsIn() const { return m_nNciIn < M104_MAX_STATIONS ? m_nNciIn : M104_MAX_STATIONS; }
    int StationsOut() const { return m_nNciOut < M104_MAX_STATIONS ? m_nNciOut : M104_MAX_STATIONS; }

    // ---- station operations (StationSteps.cpp) ----
    int InitKp();                 // 0, or 1 when the description is unusable
    int ThreadLive();             // redundancy and counters, every pass
    int ThreadObrKp();            // one step of the station machine
    void IniVarObrKp();           // state of a new connection
    void CloseSocketKp(bool write);
    void RdDataChanal(int n);     // n bytes read into m_rxBuf
    void CheckQueueTO();          // expiry of queued items, once a second

    kvoSrvInterface* m_srv;
    kvoLine* m_line;
    kvoDriver* m_hostDriver;
    CDevScr* m_scr;
    CCommPrg104* m_comm;

    uint16_t m_vs;
    uint16_t m_ackNr;
    uint16_t m_rxNs;
    uint16_t m_vr;
    uint16_t m_sentNr;
    uint32_t m_tuIoa;
    uint16_t m_tuCa;
    int64_t m_tuDeadline;
    uint8_t m_tuSco;
    uint8_t m_CommandPhase;       // 0 none, 1 selected, 2 executing
    uint8_t m_bTuDouble;
    uint32_t m_tuTag;
    T_M104_NCI_IN m_NciIn[M104_MAX_STATIONS];
    T_M104_NCI_OUT m_NciOut[M104_MAX_STATIONS];
    _T_M104* m_T_M104;            // owned
    uint8_t m_bLinkUp;
    uint8_t* m_rxBuf;             // owned, m_rxBufSize bytes
    size_t m_rxBufSize;           // LEN_BUF_RECV when the object was made
    uint8_t* m_rxFrame;           // owned, 512 bytes
    uint8_t m_rxPn;
    uint8_t m_tuPn;
    uint16_t m_rxCot;
    uint16_t m_syncCot;
    uint16_t m_giCot;
    uint16_t m_giActCon;
    uint16_t m_giActTerm;
    uint8_t m_bRxStart;
    uint8_t m_bRxLen;
    uint8_t m_rxLen;
    uint8_t m_rxPos;
    uint32_t m_step;
    uint8_t m_nNciIn;
    uint8_t m_nNciOut;
    uint32_t m_rxDevice;
    DataKpMap::iterator m_kvCiklIter;
    uint8_t m_bTestFrPending;
    uint8_t m_bDataTransfer;
    uint8_t m_bStartDtSent;
    uint8_t m_bSyncDue;
    uint8_t m_bGiDue;
    uint8_t m_bGiAnswer[3];
    int64_t m_syncTime;
    int64_t m_giTime;
    int64_t m_t1Deadline;
    int64_t m_testFrDeadline;
    int64_t m_t2Deadline;
    int64_t m_t3Deadline;
    int64_t m_toCheckTime;
    int64_t m_cyclicTime;
    int64_t m_spontTime;
    int64_t m_kvCiklTime;
    int64_t m_stepDeadline;
    uint32_t m_giIndex;
    uint16_t m_giCa;
    uint8_t m_bSelAnswer, m_bExecAnswer, m_bTermAnswer;
    uint16_t m_selAnswerCot, m_execAnswerCot, m_termAnswerCot;
    TuList m_tuList;
    FrameList104 m_ListQueueRecv;
    FrameList104 m_ListQueueSend;
};

#endif  // DEV_M104_H
