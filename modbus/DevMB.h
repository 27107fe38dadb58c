// Device layer of a Modbus line: the five framing objects, the unit table (one
// unit per device, up to 32), the request map built from the input tags, the
// units' alive state and the channel state, the rates, the answers to
// commands, the decoding of read answers into tag writes, and the role steps.
#ifndef DEV_MB_H
#define DEV_MB_H

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <memory>

#include "T_MB.h"
#include "kvoMod.h"

class CDevScr;
class CCommPrgMB;
class CMB;
class CDevRtuM;
class CDevRtuS;
class CDevAscii;
class CDevTcpM;
class CDevTcpS;
class CDevChanMB;
class CDevMasterMB;
struct MasterKind;
namespace mbwire {
struct Request;
}

#define MB_RX_BUF 1024

// key -> descriptor, in key order (offset, device, function, address); owns
// its items
typedef std::map<uint64_t, std::unique_ptr<_DataWr>> ReqMap;

class CDevMB {
public:
    CDevMB(kvoLine* line, kvoSrvInterface* srv, _T_MB* block, CDevScr* scr, CCommPrgMB* prg);
    ~CDevMB();
    CDevMB(const CDevMB&) = delete;
    CDevMB& operator=(const CDevMB&) = delete;

    // The key of a tag in the request map: no + (function << 16) +
    // (device << 32) + (offset << 40), each field widened first.
    static uint64_t ReqKey(uint32_t no, uint32_t function, uint32_t device, uint32_t offset);
    static uint16_t SubOverShort(uint16_t v);
    static uint32_t SubOverInt(uint32_t v);
    static uint32_t SubOverFloatLowWord(uint32_t v);

    // ---- set-up (start of a run, restart, a connect after a stop) ----
    // Unit table, request map, service tags, input and command lists; 0.
    int InitPu();
    // The unit table from the devices (the first 32).
    void ReadOpisMag();
    // The request map and every list of the line emptied (restart, stop).
    void Reset();
    void ResetDataWrList();
    void AddListData(mb::_DataKp*, unsigned) {}
    // The request map has been built since the last Reset.
    bool TableBuilt() const { return m_bTableBuilt; }

    // ---- state ----
    // Loss and recovery of the units from this cycle's answers.
    void ObrStateKp();
    // The block's alive flag from the units; none alive clears the register value.
    void ObrStateRtu();
    // Every unit lost, for a new connection or a change of server.
    void InitStatePu();
    // The line has taken a new connection: a TCP slave's client has timeTO_0
    // for its first whole request.
    void ConnectionTaken();
    // Server state, channel state, and at the end of a rate period the write
    // queue's expiry and the rates; 0.
    int ThreadLive();
    // The answer to a command on its tag: cot 10 (ack) or 11, TYPE 1 with the
    // byte.  A tag of another kind than a command is traced and not answered.
    void TuAckNack(uint32_t tagId, uint8_t value, bool ack);

    // ---- no-write window after the start of a run ----
    // Set once per run: no write is queued before now + timeTO_R.
    void StartNoWriteWindow();
    // True while the window lasts, with the ms left.
    bool InNoWriteWindow(int64_t* leftMs);

    // ---- decoding ----
    // One read answer (from its unit byte; length bytes arrived) for the
    // request: after a unit loss or a connect the first "ignory" answers are
    // dropped; otherwise every value the answer's data holds goes to its tag.
    int ObrReq(const _DataWr* request, const uint8_t* answer, size_t length);
    // One value to the input tag of that key (kind 1 single point, 2 measured
    // value), counted as received; written under the channel or register rule.
    int WrDataArch(int kind, int address, int function, int element, int device, double value);

    // ---- transport and role steps ----
    // The record in use, to this layer and all five framing objects.
    void SetDriver(kvoDriver* drv);
    int ThreadRtuM();
    int ThreadAscii();
    int ThreadTcpM();
    int ThreadTcpS();
    int ThreadRtuS();
    // Bumped whenever the request map is emptied or rebuilt: a master cycle
    // that served a message ends when it changed.
    uint32_t MapGeneration() const { return m_mapGen; }

    kvoSrvInterface* m_srv;
    kvoLine* m_line;
    kvoDriver* hostDriver;
    CDevScr* m_scr;
    CCommPrgMB* m_prg;
    CMB* m_protocol;
    uint8_t* m_rxBuffer;           // MB_RX_BUF bytes, owned
    UnitSlot m_unitSlot[MB_MAX_UNITS];
    int32_t m_nUnits;              // at most MB_MAX_UNITS
    int32_t m_ignoreCount;
    int64_t m_nextCycle;
    int64_t m_slaveDeadline;
    int64_t m_clientDeadline;      // TCP slave: the connection's next whole request
    int64_t m_noWriteUntil;
    CDevRtuM* m_devRtuM;
    CDevRtuS* m_devRtuS;
    CDevTcpM* m_devTcpM;
    CDevTcpS* m_devTcpS;
    CDevAscii* m_devAscii;
    _T_MB* m_pT;
    uint8_t m_bServerMainOld;
    ReqMap m_reqMap;

private:
    // One input tag into the request map, the input list and the service tags.
    void AddInputTag(kvoTag* tag, uint32_t device, uint32_t addressUnit);
    // One command tag into the command list.
    void AddCommandTag(kvoTag* tag, uint32_t device, uint32_t addressUnit);
    // Status TS of a unit slot.
    void WriteUnitState(int slot, bool alive);
    // Every unit not alive, failCount 0, its status TS 0 (and, with
    // channelTs, the channel's too).
    void LoseUnits(bool channelTs);

    // ---- role steps (RoleSteps.cpp, SlaveMB.cpp) ----
    // Server and channel state at the start of every step: false while this
    // server is the reserve; startNow when the channel has just become main.
    bool RolePrelude(bool* startNow);
    // One master step: a whole poll cycle when it is due.
    int MasterStep(const MasterKind& kind, CDevMasterMB* chan, CDevChanMB* io);
    // One request of the queue or the map: sent, answered and counted.
    void MasterRequest(const MasterKind& kind, CDevMasterMB* chan, CDevChanMB* io, const _DataWr& req,
                       const _DataWr* entry);
    // A queued write's request, or false (traced) when it has none.
    bool QueuedRequest(const mb::_DataKp& item, _DataWr* req);
    // Slave: unit 0 lost after timeTO_0 without a request.
    void SlaveSilence();
    // Slave: a request arrived.
    void SlaveMarkAlive();
    // A request to a slave that serves no unit: traced (error switch).
    void SlaveNoUnit(uint8_t unit);
    // Slave: one whole TCP request (len bytes, MBAP on), answered.
    void SlaveTcpRequest(uint8_t* rq, int len);
    // Slave: one RTU request with a good CRC (len bytes with it), answered
    // when it is for this unit.
    void SlaveRtuRequest(uint8_t* rq, int len);
    // Slave: bytes of an RTU chunk that hold no frame, traced.
    void SlaveRtuDropped(const uint8_t* p, int n);
    // Slave: the request (n bytes from its unit on) holds what its function
    // needs; otherwise traced, false.
    bool SlaveFits(const uint8_t* unitOn, int n, const mbwire::Request& r);
    // What waits in the transport while the step serves nothing (a reserve
    // server, a cycle not due) is read and dropped: a readable transport
    // nobody reads would wake the line's wait at once, pass after pass.
    void DropStray(CDevChanMB* io);
    // Slave: a request that passed the unit and function checks; answer is
    // the framing's buffer, pdu its unit byte (RTU answer, TCP answer + 6).
    void SlaveServe(const mbwire::Request& r, const uint8_t* request, uint8_t* answer, uint8_t* pdu, bool tcp);
    // Slave: an exception answer.
    void SlaveException(uint8_t* answer, uint8_t* pdu, uint8_t code, bool tcp);
    // Slave: the echo answer of 5, 6, 15 and 16.
    void SlaveEcho(const uint8_t* request, uint8_t* answer, bool tcp);

    bool m_bTableBuilt;
    uint32_t m_mapGen;
};

#endif  // DEV_MB_H
