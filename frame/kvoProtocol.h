// Base of every protocol object: one object serves one line for the whole run.
//
// It keeps the line's host pointers and main transport, the host message in
// hand, the connection state and the open time-out, and supplies what every
// driver uses unchanged: the host messages and timers a driver leaves to it,
// the base part of connecting and disconnecting, the connection tests, the
// autoconfiguration text and the configuration tunnel.
//
// The virtual table order is part of the plug-in's binary form; keep it.  There
// is no virtual destructor: the run entry point destroys the object through its
// own class, so the destructor is protected here.
#ifndef KVO_PROTOCOL_H
#define KVO_PROTOCOL_H

#include <stdint.h>

#include <functional>
#include <string>

#include "kvoMod.h"

class CDevScr;

class CKvoProtocol {
public:
    CKvoProtocol(kvoLine* line, kvoSrvInterface* srv);

    // ---- virtual operations, in table order ----
    virtual bool Init() = 0;
    virtual void Run() = 0;
    virtual kvoDriver* CreateDriver(bool extended) = 0;
    virtual void ProcessingMessage();
    virtual void ProcessingRouter() = 0;
    virtual void ProcessingOutput() = 0;
    virtual void ProcessingInput() = 0;
    virtual void ProcessingTimeout(int id);
    virtual void Connect();
    virtual void Disconnect(bool stop);
    virtual bool IsActive();
    virtual bool IsConnected();
    virtual int OperationMode() = 0;
    virtual void AutoconfigurationInfo(std::string& out);
    // This line is the main line the host chose for its group.
    virtual bool IsMain();
    // The protocol is connected on the group's main line.
    virtual bool IsDataTransmission();

    // ---- host message in hand ----
    bool MsgGet();
    void MsgFree();

    void FillingMridFromRelayTags();
    // Line log at that level and source, whatever the line's trace levels;
    // at most 255 bytes of text.
    void Print(int level, const char* source, const char* format, ...)
        __attribute__((format(printf, 4, 5)));
    // One step of the configuration tunnel (timer 30).
    void RunCfgLoop();

    // ---- tests shared by the drivers ----
    // The line exists, is neither finishing nor stopped, and its server is the
    // main one or its group works on a reserve server.
    bool MayWork() const;
    bool IsFinishing() const;
    bool IsStopped() const;
    // One of the line's two trace levels admits the level.
    bool LineTraceAdmits(int level) const;
    // Elapsed 32-bit milliseconds from tick a to tick b, with wrap-around.
    static uint32_t TickDiff(uint32_t a, uint32_t b);

    // ---- steps of the run-loop contract, for drivers' Run ----
    // Messages, one expired timer, transport poll with output and input, routed
    // values.  Returns the time to the next armed timer (TimerNext).
    uint32_t RunPassHostWork();
    // Link supervision: take a connection the transport made by itself (a
    // server's client), listen again at once on a server line, arm the open
    // timer or disconnect; a server line that may not work closes its
    // transport, listening or not, so that it completes no connection.
    void RunPassSupervision();
    // More than a second has passed since the line's last activity report.
    bool RunPassActivityDue() const;
    // Idle wait at the end of a pass: none after work, else up to the next timer
    // and at most capMs.  First the trace console writes the counts of
    // summarised traces that have gone quiet.
    void RunPassWait(uint32_t next, uint32_t capMs);

    // A driver's Connect after DriverOpen: polls the transport every 50 ms while
    // it connects, calling serve() between polls for what the line must not leave
    // waiting.  False when the line stopped, finished or may no longer work (the
    // transport is then closed, except on a finishing line) or serve() returned
    // false; true once the transport is no longer connecting.
    bool WaitWhileConnecting(const std::function<bool()>& serve);

    kvoSrvInterface* m_srv;
    kvoLine* m_line;
    kvoDriver* m_hostDriver;
    uint32_t m_open_timeout;
    uint8_t m_connectRequested;
    uint8_t m_msgTaken;
    kvoVariant* m_msgValue;
    kvoLine* m_msgSource;
    uint8_t m_msgCode;
    char m_msgText[KVO_MSG_TEXT];
    kvoDriver* m_cfgDriver;
    uint32_t m_cfgIdleLimit;
    uint8_t m_busy;
    int m_waitResult;  // result of the last LineWait of the run loop

    // Relay buffers of the configuration tunnel: tool to serial port and back.
    enum { CFG_BUF = 1024 };
    uint8_t m_cfgToPort[CFG_BUF];
    int m_cfgToPortLen;
    uint8_t m_cfgToTool[CFG_BUF];
    int m_cfgToToolLen;

    // The line's trace console, set by the protocol object that creates it.
    CDevScr* m_traceConsole;

protected:
    ~CKvoProtocol();

private:
    CKvoProtocol(const CKvoProtocol&) = delete;
    CKvoProtocol& operator=(const CKvoProtocol&) = delete;

    // Frees the held value and empties the message fields.
    void ClearMsg();
    // A new text value record sent to target under code, then freed.
    void SendTextValue(kvoLine* target, uint8_t code, const char* text, uint32_t len,
                       const char* msgText);
    bool CfgServeMessage();
    bool CfgRelayPass(uint32_t& lastRx);
};

#endif  // KVO_PROTOCOL_H
