// Control station of an IEC 103 line: the table of up to 32 stations read from
// the line's devices, the descriptors of the input tags, the queue of generic
// reads, the reset of every station for a new connection and the line's alive
// flag.  The polling step, the frames and the decoding hang off this object.
#ifndef DEV_PU_103_H
#define DEV_PU_103_H

#include <stdint.h>

#include <list>
#include <map>
#include <memory>

#include "Asdu103.h"
#include "PrimaryLink.h"
#include "PropKeys.h"
#include "T_M103.h"
#include "kvoMod.h"

class CDevScr;
class CCommPrg103;

struct _DataGin;

// One station of the table; the frame part has the layout of a sent frame.
struct StationSlot {
    uint8_t buf[1024];       // the frame last built for this station
    int64_t deadline;        // answer deadline of the last request
    uint16_t length;         // length of the frame in buf
    uint8_t repeatCount;
    uint8_t bWaitAnswer;
    uint8_t bWriteFailed;
    uint16_t asduAddress;    // common address; link address with several stations
    int32_t device;          // index of the station's device on the line
    int64_t phaseDeadline;
    int64_t syncTime;
    int64_t giTime;
    int64_t ginTime;
    uint16_t linkAddress;    // the address the station is polled by
    iec101::Ft12Rx rx;       // receive state: L of the frame in rx.len
    uint8_t bAlive;          // the station answers (status TS 1)
    uint8_t rxFc;
    uint8_t rxPn;
    uint8_t fcbFcv;
    uint16_t rxCot;
    uint8_t PuPhase;
    uint8_t bSyncDue;
    uint8_t bGiDue;
    uint8_t bGinDue;
    uint8_t bGiClass2;       // a class 2 poll was answered while the interrogation was due
    uint8_t bGinClass2;      // the same for the generic reads
    uint8_t bE5;
    uint8_t bAcd;
    uint8_t bDfc;
    uint8_t bFc[ft12::FCF_COUNT];   // FC 0, 1, 8, 9, 11, 14, 15, 7 received
    uint8_t bSyncDone;
    uint8_t bGiDone;
    uint8_t bGinDone;
    _DataGin* curGin;        // request being executed; owned by the queue
    uint8_t bBadAddress;     // an address does not fit its field: never polled
};

// The keys of an input tag with their values: information number, the ASDU
// that carries the object or a service function, function type, element,
// generic identification number and the periodic read.
struct InputTagKeys103 : kvoshared::TagKeyTable<6> {
    int32_t no = 0;
    int32_t function = 0;
    int32_t typeFun = 0;
    int32_t element = 0;
    int32_t gin = 0;
    uint8_t bOpros = 0;
    InputTagKeys103();
};

// One input tag: a tag whose value the line writes for a received object.
struct InputTagDesc103 {
    uint32_t flags;          // host flags of the value being written
    uint32_t device;
    uint32_t typeFun;        // function type (FUN)
    uint32_t element;        // index of the value within the object
    uint32_t gin;            // group number * 256 + entry number
    uint8_t bOpros;          // read periodically with ASDU 21
    uint32_t function;       // ASDU type or service function
    uint32_t no;             // information number (INF)
    uint32_t tagId;
};

// One queued generic read (ASDU 21).
struct _DataGin {
    int64_t deadline;        // not taken by then: dropped
    uint8_t bSent;           // taken for sending
    uint16_t asduAddress;    // station it is for
    uint8_t fun;
    uint8_t inf;
    uint8_t cot;
    uint8_t rii;
    uint8_t nog;
    uint16_t gin;
    uint8_t kod;
};

// Owning containers: whoever erases an item frees it.
typedef std::map<uint32_t, std::unique_ptr<InputTagDesc103>> InputTag103Map;   // tag id -> descriptor
typedef std::list<std::unique_ptr<_DataGin>> GinQueue;                           // oldest first

// Phases of a station in the polling step.
enum Phase103 : uint8_t {
    PH_RESET = 0,        // reset of the remote link
    PH_POLL = 100,       // class polls
    PH_GI = 200,         // ASDU 7 until acknowledged
    PH_GI_WAIT = 201,    // class polls until ASDU 8 with cause 10
    PH_GIN = 210,        // ASDU 21 until acknowledged
    PH_GIN_WAIT = 211,   // class polls until ASDU 10 with cause 42
    PH_SYNC = 250,       // ASDU 6 until acknowledged
    PH_SYNC_WAIT = 251,  // class polls until ASDU 6 with cause 8
};

class CDevPu : public ft12::PrimaryLink<CDevPu, StationSlot> {
public:
    CDevPu(kvoLine* line, kvoSrvInterface* srv, _T_M103* block, CDevScr* scr, CCommPrg103* prg);
    ~CDevPu();
    CDevPu(const CDevPu&) = delete;
    CDevPu& operator=(const CDevPu&) = delete;

    // Stations and tags from the line (start of the run, restart, a connect
    // after a stop); 0.
    int InitPu();
    void ReadOpisMag();
    // A tag's keys with their traces; the keys no tag table knows are traced;
    // false when the tag cannot be matched to an object.
    bool ReadTagKeys(const kvoTag* tag, const kvoshared::SettingKey* keys, size_t n);
    // Every list of the line emptied (restart, stop).
    void Reset();
    // Every station reset for a new connection or a change of server.
    void InitStatePu();
    // The block's alive flag from the stations in use.
    void ObrStateRtu();
    // The generic-read queue: oldest request removed, or all of them.
    void DelHeadGin();
    void ResetListQueueGin();
    // Generic reads of the current station's bOpros tags queued.
    void AddQueueGin();
    // The station the next step serves.
    int SearchNextKp();

    // ---- link (PuLink103.cpp) ----
    bool WrDataChanal(const uint8_t* bytes, int count);
    iec101::Lengths LineLengths() const;
    void PrepareVar6(uint8_t fun, uint8_t inf);
    void PrepareVar7(uint8_t fun, uint8_t inf, uint8_t scn);
    void PrepareVar21(const _DataGin* g);
    void ObrMek103SingleIn();
    void ObrMek103FixedIn();
    void ObrMek103VarIn();
    // Check and trace of a frame written to the line.
    void ObrMek103Out(const uint8_t* frame, uint16_t length);
    // Hooks of the primary link.
    StationSlot& LinkSlot() { return *m_pCurSlot; }
    uint8_t* LinkFrame() { return rxFrame.get(); }
    ft12::LinkConfig LinkCfg();
    uint32_t LinkAddressOf(const StationSlot& s) const { return s.linkAddress; }
    int64_t LinkClock(int64_t ms);
    bool LinkWrite(const uint8_t* bytes, int count) { return WrDataChanal(bytes, count); }
    void LinkTrace(const char* text);
    void LinkDump(const uint8_t* bytes, unsigned count);
    void LinkSent(const uint8_t* bytes, uint16_t count) { ObrMek103Out(bytes, count); }
    void LinkSingleIn() { ObrMek103SingleIn(); }
    void LinkFixedIn() { ObrMek103FixedIn(); }
    void LinkVarIn() { ObrMek103VarIn(); }

    // ---- received values (Decode103.cpp) ----
    bool ObrCauseOfTransIn(bool trace);
    void WrDataArch(uint8_t kind, uint8_t function, uint8_t fun, int32_t inf, int32_t element, uint16_t gin,
                    double value, uint8_t flags, double time, uint16_t ms);
    uint32_t FoundTagSource(uint8_t function, uint8_t fun, int32_t inf, int32_t element, uint16_t gin);
    iec103::Ctx DecodeCtx() const;
    // The ASDU of the accepted frame in rxFrame to its decoder.
    void DecodeAsdu();

    // The station of slot i may be polled: in use and with addresses that
    // fit their fields.
    bool Pollable(int i) const;
    // The table and the descriptors have been read since the last Reset.
    bool TableBuilt() const { return m_bTableBuilt; }

    kvoSrvInterface* m_srv;
    kvoLine* m_line;
    kvoDriver* hostDriver;
    CDevScr* m_scr;
    CCommPrg103* m_prg;
    _T_M103* m_pT;
    uint8_t bServerMainOld;
    int64_t answerTimeout;           // ms
    std::unique_ptr<uint8_t[]> rxFrame;   // 512 bytes: received frame from C on
    StationSlot* m_pCurSlot;
    StationSlot m_slots[M103_MAX_STATIONS];
    int32_t curIndex;
    int32_t nStations;               // at most M103_MAX_STATIONS
    InputTag103Map m_DataWrList;
    GinQueue m_ListQueueGin;

private:
    // Addresses of the stations checked against the field lengths.
    void CheckAddresses();
    bool m_bTableBuilt;
};

#define M103_RX_FRAME 512

#endif  // DEV_PU_103_H
