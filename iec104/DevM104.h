// Station object of an IEC 104 line: the line block, the 64 receive-side and
// transmit-side station records, the APCI and station-machine state, the
// receive buffer and the transmit and receive lists.  It serves both roles
// for every station of the line; the protocol object drives it.
#ifndef DEV_M104_H
#define DEV_M104_H

#include <stddef.h>
#include <stdint.h>

#include "AsduHeader.h"
#include "Commands.h"
#include "CommPrg.h"
#include "MonitorDecode.h"
#include "PropKeys.h"
#include "SendQueue.h"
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
    // list (U and S frames) or, with back, at its end (I frames).  A frame
    // shorter than a U frame (a builder that built nothing) is not queued.
    void AddQueueSend(const _DataSend104* frame, bool back);
    // Sends the controlled station's answer `step` (7-12) to its command;
    // false when the connection closed on it.
    bool SendKpAnswer(uint32_t step);
    // Every send queue of every station emptied.
    void ResetListQueueAllStations();
    // Each queued command answered negatively (unless the group's main line
    // answers it) and dropped.
    void DropCommands();
    // Stations in use, bounded by the record tables.
    int StationsIn() const { return m_nNciIn < M104_MAX_STATIONS ? m_nNciIn : M104_MAX_STATIONS; }
    int StationsOut() const { return m_nNciOut < M104_MAX_STATIONS ? m_nNciOut : M104_MAX_STATIONS; }
    // A device whose address was refused keeps 0 there and is no station:
    // nothing is sent for it (its builders would put the line's own address in).
    bool Served(int station) const { return m_NciOut[station].asduAddress != 0; }

    // ---- tag set-up (StationConfig104.cpp) ----
    int InitKp();                 // 0, or 1 when the description is unusable
    // A tag's keys with their traces; the keys no tag table knows are traced;
    // false when the tag has no usable address.
    bool ReadTagKeys(const kvoTag* tag, const kvoshared::SettingKey* keys, size_t n);
    int ReadOpisMagIn();          // 0, or 1 without an integer "asduAddress"
    int ReadOpisMagOut();
    // A copy of item as the last value of its type's map of station `station`.
    void AddListData(const _DataKp* item, int station, uint32_t tagId);

    // ---- station machine and redundancy (StationSteps.cpp) ----
    int ThreadLive();             // redundancy and counters, every pass
    int ThreadObrKp();            // one step of the station machine
    // One step of the command at the head of the list: taken up as soon as
    // data transfer runs, then select, execute and termination.
    void CommandStep(int64_t now);
    void IniVarObrKp();           // state of a new connection
    void CloseSocketKp(bool write);
    void CheckQueueTO();          // expiry of queued items, once a second

    // ---- APCI layer (Apci104.cpp) ----
    void RdDataChanal(int n);     // n bytes read into m_rxBuf
    void ResetIOFlags();          // the framer waits for a start byte
    // Handles the received APDUs oldest first; the w-th unacknowledged I
    // frame is acknowledged at once.
    void CheckQueueRecv();
    // What a transport read brought, handled in the same pass: the received
    // APDUs, then acknowledgement and the transmit list.
    void TakeReceived();
    // One received APDU from C1, `length` its length octet.
    void ObrMek104VarIn(uint8_t* apdu, int length);
    void ObrFormatInU(const uint8_t* apdu);
    void ObrFormatOutU(const uint8_t* apdu);
    // 1 when the link is down or a frame could not be written, else 0.
    uint8_t CheckQueueSend();
    int WrDataChanal(const uint8_t* buf, int len);
    void CheckK_W();
    // I frames may leave: data transfer on and no STOPDT con owed.
    bool DataTransferOn() const { return m_bDataTransfer && !m_bStopDtPending; }
    // w received I frames are unacknowledged (or, with byT2, t2 has passed
    // over at least one).
    bool AckDue(bool byT2);
    int64_t SendStartDtAct();
    int64_t SendStopDtAct();
    // A U frame of function c1 at the front of the transmit list.
    void SendU(uint8_t c1);
    // The received APDU mirrored with the P/N bit and cause cot, queued at the
    // back; frame is the caller's scratch.
    void BadCauseOfTrans(_DataSend104* frame, const uint8_t* apdu, int length, uint16_t cot);
    // Data unit identifier fields at the line's lengths (APDU from C1; the
    // readers read within the APDU's `length` octets).
    uint32_t GetKp(const uint8_t* apdu, int length) const;
    uint32_t GetCommonAddrKp() const;
    uint16_t GetCause(const uint8_t* apdu, int length);   // stores P/N in m_rxPn
    uint32_t GetAddr(const uint8_t* p) const;
    unsigned AddAddr(uint8_t* p, uint32_t ioa) const;
    unsigned AddCause(uint8_t* p, uint16_t cot) const;
    unsigned AddKpIn(uint8_t* p, uint16_t ca) const;
    unsigned AddKpOut(uint8_t* p, uint16_t ca) const;
    // Field positions of an APDU given from C1.
    iec101::AsduFormat Fmt() const;

    // ---- received ASDUs (DevM104Recv.cpp) ----
    void ObrVarInMonitor(uint8_t* apdu, int length);   // 1-16, 21, 30-37
    void ObrVarInPrivate(uint8_t* apdu, int length);   // 136-139, 143-146
    void ObrVarIn70(uint8_t* apdu, int length);
    void ObrVarIn101(uint8_t* apdu, int length);
    void ObrVarIn102(uint8_t* apdu, int length);
    void ObrVarIn103(uint8_t* apdu, int length);
    void ObrVarIn105(uint8_t* apdu, int length);
    void ObrVarIn111(uint8_t* apdu, int length);
    // The decoders' context: IEC 104 at the line's lengths, trace switches and
    // time rule.
    iec101::RoleCtx RxCtx() const;
    // True when m_rxCot is refused (traced by name with trace; an unknown
    // cause is always traced with the error switch).
    bool ObrCauseOfTransIn(bool trace);
    // "Прд Причина прд. <...>" for causes 1 to 49 with the diagnostic switch.
    void ObrCauseOfTransOut(uint16_t cot);
    // Fields of a CP56Time2a to a time with the line's bUTC and timeInAdd;
    // with writeBack the fields become the local time of the result.
    void MakeTime(uint8_t* day, uint8_t* month, uint8_t* year, uint8_t* hour, uint8_t* minute, uint16_t* msOfMinute,
                  double* result, bool writeBack);
    // One received value to the input tag of station m_rxDevice at address.
    void WrDataArch(uint8_t kind, uint32_t address, double value, uint8_t quality, double time, uint16_t ms);
    bool SysEntry(uint8_t* apdu, int length, const char* vsqText, bool mirror);
    bool SysLength(int length, unsigned element);

    // The trace of a sent APDU from C1 (DevM104Trace.cpp).
    void ObrMek104VarOut(const uint8_t* apdu, int length);

    // ---- commands (DevM104Cmd.cpp), builders, scheduling and fills
    // (DevM104Send.cpp, DevM104Fill.cpp) ----
    void ObrVarIn45Kp(uint8_t* apdu, int length);
    void ObrVarIn46Kp(uint8_t* apdu, int length);
    void ObrVarInTuKp(uint8_t* apdu, int length, bool dbl);
    void ObrVarInTuPu(uint8_t* apdu, int length, bool dbl);
    // The checks and trace a command ASDU passes in either role (length,
    // qualifier, cause); its fields, or false when it is dropped.
    bool TuEntry(uint8_t* apdu, int length, bool dbl, bool pu, iec101::CommandAsdu* out);
    void ObrVarIn45Pu(uint8_t* apdu, int length);
    void ObrVarIn46Pu(uint8_t* apdu, int length);
    void ObrVarIn100(uint8_t* apdu, int length);
    void PrepareVar45Kp(_DataSend104* frame, uint8_t cot);
    void PrepareVar46Kp(_DataSend104* frame, uint8_t cot);
    void PrepareVar45Pu(_DataSend104* frame, uint32_t ioa, uint8_t command, uint16_t ca);
    void PrepareVar46Pu(_DataSend104* frame, uint32_t ioa, uint8_t command, uint16_t ca);
    void PrepareVar70(_DataSend104* frame, uint32_t ioa, uint16_t cot, int station);
    void PrepareVar100(_DataSend104* frame, uint32_t ioa, uint8_t qoi, uint16_t cot, uint16_t ca);
    void PrepareVar103(_DataSend104* frame, uint32_t ioa, uint16_t cot, uint16_t ca);
    void PrepareVar105(_DataSend104* frame, uint32_t ioa, uint16_t cot, uint8_t qrp, int station);
    // One monitor ASDU of `type` from a queue of station `station` (mode 0
    // the type's own queue, 1 Comm, 2 CommTs, 3 CommTi); the bytes to send,
    // 0 when nothing was built (DevM104Send.cpp).
    uint8_t PrepareVarType(_DataSend104* frame, uint8_t type, uint8_t mode, uint16_t cot, int station);
#define M104_PREPARE_VAR(n) \
    uint8_t PrepareVar##n(_DataSend104* f, uint8_t mode, uint16_t cot, int station) \
    { \
        return PrepareVarType(f, n, mode, cot, station); \
    }
    M104_PREPARE_VAR(1) M104_PREPARE_VAR(2) M104_PREPARE_VAR(3) M104_PREPARE_VAR(4)
    M104_PREPARE_VAR(9) M104_PREPARE_VAR(10) M104_PREPARE_VAR(11) M104_PREPARE_VAR(12)
    M104_PREPARE_VAR(13) M104_PREPARE_VAR(14) M104_PREPARE_VAR(15) M104_PREPARE_VAR(30)
    M104_PREPARE_VAR(31) M104_PREPARE_VAR(34) M104_PREPARE_VAR(35) M104_PREPARE_VAR(36)
#undef M104_PREPARE_VAR
    // Quality octets of host flags: points, measured values, totals.
    uint8_t PrepareQualityTs(int64_t flags) const;
    uint8_t PrepareQualityTi(int64_t flags) const;
    uint8_t PrepareQualityTii(int64_t flags) const;
    bool ObrQueueComm(uint8_t mode, uint16_t cot, int station);
    bool ObrQueueCommTs(uint8_t mode, uint16_t cot, int station);
    bool ObrQueueCommTi(uint8_t mode, uint16_t cot, int station);
    void PrepareDataCikl(int station);
    // Interrogation (0 station, 1 group 1, 2 group 2) and cyclic (3) fills of
    // a station's common queue from its last values.
    void AddQueueZ(int which, int station);
    void AddQueueZ0(int station) { AddQueueZ(0, station); }
    void AddQueueZ1(int station) { AddQueueZ(1, station); }
    void AddQueueZ2(int station) { AddQueueZ(2, station); }
    void AddQueueZ3(int station) { AddQueueZ(3, station); }
    // The exact APDU length of a one-object command of `type`; traced and
    // false otherwise (DevM104Cmd.cpp).
    bool CommandLengthOk(uint8_t type, int length);
    // The host's answer (cause 10 or 11) on the command's tag.
    void PuTuAckNack(const _DataTu* cmd, bool ok);
    // The oldest command refused (by the station, or for its time-out).
    void OtkazTu(bool byStation);
    // The oldest command, not started and past its deadline, refused.
    void CheckQueueTu();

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
    uint8_t m_tuTest;             // test bit (0x80) of the command answered
    // Answer step (9-10) the host or a time-out gave the controlled station's
    // command, sent at the next step (or before a new command takes the
    // slot); the answers to received commands are queued at once.  0 none.
    uint32_t m_kpAnswer;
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
    // Step of the control station's command at the head of m_tuList (1006
    // select ... 1010 termination, 0 none); it runs beside m_step, so an
    // interrogation or a clock synchronisation waiting for its answers does
    // not hold a command back.
    uint32_t m_tuStep;
    uint8_t m_nNciIn;
    uint8_t m_nNciOut;
    // what the expiry of each station's queue dropped, not yet told
    ExpiryCount m_expired[M104_MAX_STATIONS][QUEUE104_COUNT];
    ExpiryCount m_sendExpired;   // frames of the transmit list dropped by expiry
    uint32_t m_rxDevice;
    iecq::KvCiklIter m_kvCiklIter;   // quasi-cycle position in the value list
    uint8_t m_bTestFrPending;
    uint8_t m_bDataTransfer;
    uint8_t m_bStartDtSent;
    // STOPDT act received: no I frame leaves until STOPDT con has gone, which
    // waits until every I frame sent is acknowledged
    uint8_t m_bStopDtPending;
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
    int64_t m_tuStepDeadline;     // of the command's step
    int64_t m_now;                // the clock as ThreadObrKp read it
    uint32_t m_giIndex;
    uint16_t m_giCa;
    // clock synchronisation walks the stations as the interrogation does
    uint32_t m_syncIndex;
    uint16_t m_syncCa;
    uint8_t m_bSelAnswer, m_bExecAnswer, m_bTermAnswer;
    // the answer's cause with 0x40 for P/N, or the peer's refusal 44-47
    uint16_t m_selAnswerCot, m_execAnswerCot, m_termAnswerCot;
    TuList m_tuList;
    FrameList104 m_ListQueueRecv;
    FrameList104 m_ListQueueSend;
};

#endif  // DEV_M104_H
