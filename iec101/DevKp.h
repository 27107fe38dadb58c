// Controlled station of an IEC 101 line (roles 1 unbalanced and 2 balanced).
// The line holder builds one in every role.  This holds the station's set-up
// of the line's tags, its link-state reset on each connection, the reset of
// all role data, its FT1.2 link layer (DevKpLink.cpp), the delivery of
// received objects (Delivery101.cpp), its commands (KpCommands.cpp), the
// transmit cycle of both modes (KpSteps.cpp) and the trace of what it sends
// (KpTrace.cpp).
#ifndef DEV_KP_H
#define DEV_KP_H

#include <stdint.h>

#include <deque>
#include <map>
#include <memory>

#include "AsduHeader.h"
#include "Commands.h"
#include "EncodeRoles.h"
#include "Ft12.h"
#include "Station101.h"

// What the controlled station sends next (m_KpPhase), and what follows it.
enum KpPhase : uint8_t {
    KP_WRITE_FAILED = 0,        // an unbalanced write failed; becomes idle
    KP_SYNC_CONFIRM = 1,        // Comm with cause 3, then type 103 cause 7 (P/N with m_bSyncNegative)
    KP_GI_CONFIRM = 2,          // type 100 QOI 20 cause 7, then 3
    KP_GI_DATA = 3,             // Z0 cause 20, then the termination (cause 10)
    KP_USER_RESET_END = 4,      // end of initialisation after FC 1
    KP_RESET_CONFIRM = 5,       // type 105 QRP 1 cause 7, then 6
    KP_RESET_END = 6,           // end of initialisation
    KP_TU_SELECTED = 7,         // mirror, cause 7
    KP_TU_EXECUTED = 8,         // mirror, cause 7
    KP_TU_DONE = 9,             // mirror, cause 10
    KP_TU_NEGATIVE = 10,        // mirror, cause 10 with P/N (0x4A)
    KP_TU_DEACTIVATED = 11,     // mirror, cause 9
    KP_GI1_CONFIRM = 12,
    KP_GI1_DATA = 13,
    KP_TU_REFUSED = 14,         // execute without a usable command tag: mirror, cause 7 with P/N (0x47)
    KP_GI2_CONFIRM = 22,
    KP_GI2_DATA = 23,
    KP_CYCLIC = 43,             // Z0 cause 1
    KP_IDLE = 100,
    KP_LINK_TEST = 101,
    KP_SYNC_WAIT = 121,
    KP_GI_WAIT = 122,
    KP_LINK_RESET = 200,
    KP_LINK_END_INIT = 201,
};

// One command tag the station executes: the tag's "function" and "no" and id.
struct TuInDesc {
    uint32_t function;
    uint32_t no;
    uint32_t tagId;
};
typedef std::map<uint32_t, std::unique_ptr<TuInDesc>> TuInMap;  // command address -> descriptor

class CDevKp : public CStation101 {
public:
    CDevKp(kvoLine* line, kvoSrvInterface* srv, _T_M101* block, CDevScr* scr, CCommPrg101* commPrg);
    ~CDevKp();
    CDevKp(const CDevKp&) = delete;
    CDevKp& operator=(const CDevKp&) = delete;

    // Set-up of the line's tags for this role (start of the run, restart).
    void InitKp();
    // InitKp has run since the last Reset.
    bool SetUp() const { return m_bSetUp != 0; }
    // Link state for a new connection.
    void IniVarObrKp();
    // Empties all role data (stop and restart messages).
    void Reset();

    // ---- transmit cycle (KpSteps.cpp); each returns 0 ----
    int ThreadKpMek101();    // unbalanced: answers to class requests
    int ThreadKpMek101B();   // balanced: own primary frames, each confirmed
    // The station answers again (status tags, alive flag, channel state).
    void LinkUp();
    void LinkLost();

    // ---- link layer (DevKpLink.cpp) ----
    // Received bytes of the transport, fed to the receiver; returns 0.  A frame
    // is handled when its end byte arrives, before the next byte.
    int RdDataChanal(const uint8_t* data, int count);
    // Receiver back to idle.
    void ResetIOFlags();
    void ObrMek101SingleIn();
    void ObrMek101FixedIn();
    void ObrMek101VarIn();
    // Acts on the function code of the frame in m_rxFrame.
    void ObrInFC();
    // Fixed frame with function code 0, 9, 11 or 15 into rec (C = control bits
    // or'ed with the code, DIR added on a balanced line with bDir).
    void PrepareFix0(uint8_t ctrl, _DataSend* rec) { PrepareFix(0, ctrl, rec); }
    void PrepareFix9(uint8_t ctrl, _DataSend* rec) { PrepareFix(9, ctrl, rec); }
    void PrepareFix11(uint8_t ctrl, _DataSend* rec) { PrepareFix(11, ctrl, rec); }
    void PrepareFix15(uint8_t ctrl, _DataSend* rec) { PrepareFix(15, ctrl, rec); }
    // Fixed answers of the receive path in m_shortFrame.
    void SendFix0() { SendFix(0, TRACE_IF_SEND); }
    void SendFix15() { SendFix(15, TRACE_NONE); }
    // Refuses the received ASDU with P/N and cause: the frame is confirmed
    // with FC 0 and its mirror waits to go out as user data (PrepareMirror):
    // unbalanced at the next class request (ACD tells the master it waits),
    // balanced as a primary frame once nothing of ours awaits confirmation.
    void BadCauseOfTrans(const uint8_t* frame, uint8_t length, uint16_t cause);
    // The oldest waiting mirror into m_lastFrame (unbalanced C = 0x08, balanced
    // a primary frame with the next FCB); false when none waits.  The step
    // transmits it.
    bool PrepareMirror();
    size_t MirrorsWaiting() const { return m_mirrors.size(); }
    // Transport write; true on FAILURE.
    bool WrDataChanal(const uint8_t* bytes, int count);
    // Whether a written frame goes to the transmit trace: never (FC 15),
    // with the transmit switch, or always (command mirrors).
    enum TraceHandOver : uint8_t { TRACE_NONE, TRACE_IF_SEND, TRACE_ALWAYS };
    // The transmit sequence of every sender: nothing is written on a reserve
    // server or in ListenMode (the frame stays prepared).  A secondary frame
    // built as the answer to an open primary frame with FCV is remembered for
    // its repetition, written or not; in unbalanced mode it carries ACD while
    // a refusal waits.  A failed write sets bWriteFailed (balanced) and the
    // answer deadline when asked; a secondary frame that failed is kept for
    // the peer's repetition, so the exchange goes on: the phase becomes the
    // frame's nextPhase as after a write.  A written frame gets the note
    // `written` (when given), its length trace and dump and the transmit
    // trace.  True when the frame was written.
    bool Transmit(_DataSend& rec, bool deadlineOnFailure = false, TraceHandOver trace = TRACE_IF_SEND,
                  const char* written = nullptr);

    // ---- transmit trace (KpTrace.cpp): reads the frame, changes nothing ----
    void ObrMek101Out(const uint8_t* frame, uint16_t length);
    void ObrMek101SingleOut();
    void ObrMek101FixedOut(const uint8_t* frame);
    void ObrMek101VarOut(const uint8_t* frame, uint8_t L);
    void ObrOutFC(const uint8_t* frame);
    void ObrCauseOfTransOut(uint16_t cause);

    // ---- header fields on the line's lengths ----
    uint32_t GetCommonAddrKp() const { return iec101::BroadcastCa(LineLengths()); }
    unsigned AddLinkAddr(uint8_t* at) const;
    unsigned AddKpIn(uint8_t* at) const;

    // ---- received ASDUs ----
    // False when the received cause is accepted, true when it is refused or
    // unknown (then traced and reset).
    bool ObrCauseOfTransIn(bool trace);
    void ResetCause();
    // Monitor ASDUs, through the shared decoders.
    void ObrVarInMonitor();
    // Commands and system commands.
    void ObrVarIn45();
    void ObrVarIn46();
    void ObrVarIn70();
    void ObrVarIn100();
    void ObrVarIn103();
    void ObrVarIn105();
    // A type without a handler: traced and refused with cause 44.
    void RefuseType();

    // ---- monitor frames (StationEncode.cpp) ----
    // One frame from the queues of the selector, built into m_lastFrame and
    // written (true also when the write fails or the server is a reserve
    // one); false when nothing was built.  In ListenMode: phase 100, false.
    bool ObrQueueComm(uint8_t selector, uint8_t cause);

    // ---- answers to commands and system commands, and own requests, each
    // one frame into m_lastFrame; the caller sets nextPhase and deadline and
    // transmits (KpCommands.cpp).  The cause is the whole octet, P/N included.
    void PrepareVar45(uint8_t cause);   // mirror of the command in progress
    void PrepareVar46(uint8_t cause);
    void PrepareVar70(uint32_t ioa, uint8_t cause);                    // COI 0
    void PrepareVar100(uint32_t ioa, uint8_t cause, uint8_t qoi);      // asduAddressIn with cause 6
    void PrepareVar103(uint32_t ioa, uint8_t cause);                   // the current time
    void PrepareVar105(uint32_t ioa, uint8_t cause, uint8_t qrp);
    // One received object to its input tag (Delivery101.cpp).
    void WrDataArch(uint8_t kind, uint32_t address, double value, uint8_t quality, double time, uint16_t ms);

    int64_t m_answerTimeout;       // t1, ms

    // command in progress
    uint32_t m_tuIoa;
    uint16_t m_tuCa;
    int64_t m_tuDeadline;
    uint8_t m_tuSco;
    uint8_t m_CommandPhase;        // 0 none, 1 selected, 2 executing
    // The execute's confirmation (cause 7) is still to be sent: an end of the
    // command that comes first waits behind it.
    uint8_t m_bExecConfirmDue;
    uint8_t m_bTuDouble;
    uint32_t m_tuTag;
    // The clock of the last clock synchronisation (cause 6) was not set: a time
    // outside the calendar, or the setter failed.  Its confirmation carries P/N.
    uint8_t m_bSyncNegative;

    // receive state
    uint8_t m_rxFrame[512];        // the frame being received, from C on
    iec101::Ft12Rx m_rx;           // framer; L of the last variable frame in m_rx.len
    uint8_t m_rxFc;
    uint8_t m_rxPn;                // P/N (0x40 or 0) of the last received cause
    uint16_t m_rxCot;              // last received cause, without P/N, test bit and originator
    uint8_t m_lastFcb;             // FCB of the last accepted primary frame with FCV
    uint8_t m_fcbFcv;              // FCB and FCV of the next own primary frame
    uint8_t m_bAck;
    uint8_t m_bFc14;
    uint8_t m_bFc15;
    uint8_t m_bSyncReply;
    uint8_t m_bGiReply;
    uint8_t m_bNoReply;            // the frame in hand gets no answer (SEND/NO REPLY, broadcast link address)
    uint8_t m_bAnswered;           // the frame in hand has been answered (or that was tried)
    int64_t m_rxLastByte;          // when the receiver last took a byte of a frame not yet complete
    int64_t m_rxPauseMs;           // the longest pause inside a frame on this transport
    bool m_serialLine = false;     // the transport is a serial port (set with the transport)

    // transmit frames
    _DataSend m_lastFrame;         // every ASDU and step answer
    _DataSend m_shortFrame;        // fixed answers of the receive path
    // The answer written to the last accepted primary frame with FCV (length 0:
    // none); a repetition of that frame gets it again.
    _DataSend m_answer;
    uint8_t m_bAnswerOpen;         // such a frame came and its answer is not written yet
    // Balanced mode: refusals waiting to go out as primary frames.
    std::deque<std::unique_ptr<_DataSend>> m_mirrors;
    // Balanced mode: the values a frame built from the send queues carries:
    // how many, the queue they left (whose expiry count tells of them when
    // they are dropped) and the earliest expiry among them.
    struct FramedValues {
        uint16_t count = 0;        // 0: none
        uint8_t queue = 0;
        int64_t expiry = INT64_MAX;
    };
    FramedValues m_framed;         // those of m_lastFrame, until it is confirmed
    // An unconfirmed frame of values when the link was lost or reset: sent
    // again, with the FCB of its turn, once the remote link has been reset.
    _DataSend m_held;
    FramedValues m_heldValues;

    uint8_t m_bLinkReset;
    // Balanced: a new connection of a link reset before; the link test goes
    // out first and the station lives only on an answer.
    uint8_t m_bLinkCheck;
    // Balanced: a confirmation under another link address has been traced on
    // this connection.
    uint8_t m_bForeignLinkTraced;
    uint8_t m_bServerMainOld;       // the server was main at the previous step
    uint8_t m_bGiPending[3];
    uint8_t m_KpPhase;             // what is sent next; 100 idle
    int64_t m_linkDeadline;
    int64_t m_linkTestTime;
    int64_t m_cyclicTime;
    int64_t m_kvCiklTime;
    int64_t m_queueCheckTime;
    uint8_t m_bCyclicDue;
    int64_t m_giTime;
    int64_t m_syncTime;
    uint8_t m_bGiDue;
    uint8_t m_bSyncDue;
    uint8_t m_savedPhase[3];
    // Confirmations of a clock synchronisation (0) and a reset process (1)
    // that came while another answer was waiting: sent after it, then the
    // interrupted phase resumes, like an interrogation's.
    uint8_t m_bSysPending[2];
    uint8_t m_sysSavedPhase[2];

    TuInMap m_tuInMap;

private:
    uint8_t m_bSetUp;
    // The phase from which the step sent m_lastFrame: a retransmission that
    // finds it unchanged moves on to the frame's nextPhase, one that finds a
    // newer phase (a host answer, a command) keeps it.
    uint8_t m_lastFramePhase;

    // ---- steps (KpSteps.cpp) ----
    struct PhaseRow;
    static const PhaseRow* FindPhase(uint8_t phase, bool balanced);
    // Item 1 of both steps: false on a reserve server.
    bool ServerState();
    void ChannelTransitions();
    void CommandTimeout(int64_t now);
    void Timers(int64_t now, bool syncNeedsMask);
    // A waiting interrogation, clock-synchronisation or reset-process
    // confirmation interrupts the phase (kept to resume it).
    void TakePendingInterrogation();
    // The confirmation of a system command at once when the station is idle,
    // else after what waits (kind 0 clock synchronisation, 1 reset process).
    void ConfirmSystem(int kind);
    // The phase of the table acted on; reqFc is the request that an
    // unbalanced answer answers.
    void ActPhase(int64_t now, uint8_t reqFc);
    void Idle(int64_t now);
    void OwnRequestWait(int64_t now);
    bool OwnRequestRefused(int64_t now);
    void EndOwnRequest(uint8_t phase, int64_t now);
    void OwnSyncRequest(int64_t now);
    void OwnGiRequest(int64_t now);
    // m_lastFrame, as built, sent with its next phase; in balanced mode it
    // then awaits its confirmation.  True when written.
    bool SendLast(uint8_t then, TraceHandOver trace = TRACE_IF_SEND, const char* written = nullptr);
    // One queue frame (ObrQueueComm); in balanced mode it awaits confirmation.
    bool QueueFrame(uint8_t selector, uint8_t cause);
    // Balanced: the confirmation of m_lastFrame awaited, repeated or given up;
    // false when the step ends here.
    bool Confirmed(int64_t now);
    void LoseBalancedLink();
    // The values of an unconfirmed m_lastFrame kept for after the reset of
    // the link (a confirmed one has none left to keep).
    void HoldValues();
    // The kept frame sent again, once the link is reset and its end of
    // initialisation is out; false when none is due.
    bool SendHeld(int64_t now);
    // The kept frame dropped when its values have expired (counted).
    void ExpireHeld(int64_t now);

    class RxSink;
    KpEncodeRole m_encodeRole;
    class SentTrace;
    // FC 0 of the receive path with the phase that follows it.
    enum Fc0Result { FC0_WRITTEN, FC0_FAILED, FC0_RESERVE };
    Fc0Result ConfirmFc0(uint8_t phase);
    // Commands: the checks every command handler starts with; false when the
    // frame is dropped or refused.
    bool CommandEntry(const iec101::CommandAsdu& a, bool lengthFirst, bool causeTrace);
    void ObrVarInTu(bool dbl);
    void ExecuteTu(const iec101::CommandAsdu& a, bool dbl);
    // The execute to the command tag (TYPE 1, cot 6); false when the tag is
    // missing or no command source.
    bool WriteCommandTag(bool dbl);
    void SetClock(iec101::Cp56 t, bool inCalendar);
    void PrepareCommand(uint8_t type, uint8_t cause, uint32_t ca, uint32_t ioa, const uint8_t* element,
                        unsigned size);
    bool Listen() const { return (m_tM101->optMask & M101_OPT_LISTEN) != 0; }
    bool Balanced() const { return m_tM101->bBalanced != 0; }
    void PrepareFix(uint8_t fc, uint8_t ctrl, _DataSend* rec);
    void SendFix(uint8_t fc, TraceHandOver trace);
    // A frame arrived: the link deadline and the link test time move on.
    void NoteReceipt();
    // PRM in unbalanced mode and DIR in balanced mode; false (traced, balanced
    // DIR answered with FC 15) when the frame comes from the wrong side.
    bool LinkSideOk(uint8_t c, bool traced);
    // The FCB rule for an accepted primary frame; true when it is a repetition
    // (its remembered answer has been written again).
    bool FcbRepeat(const uint8_t* frame, size_t size, bool traced);
    // A refusal before the FCB rule: only to a frame from the right side, and a
    // repetition gets its remembered answer instead.
    void RefuseEarly(uint16_t cause, bool traced);
    // The checks of a variable frame in their order, then its dispatch.
    void ObrVarInChecks();
    void Dispatch(uint8_t type);
    // Refusals of a previous connection are not sent on this one.
    void DropMirrors();
    // The lost link's exchange: refusals, pending confirmations and the
    // command in progress dropped with a trace; monitor data stays queued.
    void DropExchange();
    // A partial frame whose next byte is late is dropped (traced once).
    void RxPause();
    // Unbalanced: ACD of a secondary frame tells whether a refusal waits.
    void SetAcd(_DataSend& rec) const;
    // Balanced: a new connection's link test and its answer; false when the
    // step ends here.
    bool LinkCheck(int64_t now);
};

#endif  // DEV_KP_H
