// Protocol object of the Modbus plug-in: one per line, created by KvoInit and
// destroyed by KvoRun.  It owns the line's trace console, common services,
// settings block, device layer and event handler.  The run loop, connecting,
// the messages and the transports are the family's (CKvoProtoObject); this class
// adds the settings, the role's parts (with line flag 0x200 around its step),
// disconnecting, routed values and commands, and the console.
#ifndef MB_H
#define MB_H

#include <stdint.h>

#include <vector>

#include "ProtoObject.h"
#include "CommPrgMB.h"
#include "OnEv.h"
#include "T_MB.h"

class CDevScr;
class CDevMB;

class CMB final : public CKvoProtoObject<CMB> {
public:
    static const char* const kClassName;     // "CMB"
    static const char* const kConfigFile;    // "KvoOrvMB.ini"
    static constexpr uint32_t kWaitCapMs = 10;
    // the tags are read again with whatever settings stand
    static constexpr bool kRestartEndsOnFailedInit = false;
    static constexpr bool kAltCreatedWithLine = false;

    CMB(kvoLine* line, kvoSrvInterface* srv);
    ~CMB();

    // ---- virtual operations (Run, CreateDriver, ProcessingMessage, Connect
    // and OperationMode come from CKvoProtoObject) ----
    bool Init() override;
    void ProcessingRouter() override;
    // the role steps read and write the transport themselves
    void ProcessingOutput() override {}
    void ProcessingInput() override {}
    void Disconnect(bool stop) override;

    // The activity report, at most once a second (every pass, and the master
    // steps before every request).
    void SendStateLine() { ReportActivity(); }

    // ---- console (MBConsole.cpp) ----
    void ObrCmdDebug(const char* text);
    void MBInfo();

    // ---- hooks CKvoProtoObject calls ----
    CDevScr* Scr() { return m_pScr; }
    CCommPrgMB* Prg() { return m_pPrg; }
    _T_MB* Block() { return m_pT; }
    void SetTransport(kvoDriver* drv);
    void ThreadLive();
    void RoleStep();
    void RoleSetUp();
    void RoleReset();
    void RoleConnected();
    bool ConsoleTrace() { return m_pPrg->m_bTrParse != 0; }
    // A connect after a stop that no restart followed reads the tags first.
    void ConnectPrepare();
    // The no-write window starts once per run.
    void RunBegins();
    // "В очереди на прд. :%d/%d" after the run's first connect.
    void RunStarted();

    // ---- owned parts ----
    CDevScr* m_pScr;
    CCommPrgMB* m_pPrg;
    CDevMB* m_pDev;
    COnEv* m_pOnEv;
    _T_MB* m_pT;

    // ---- settings (redLine, portD, timeJmpD, IPaddressD: CKvoProtoObject;
    // the server flag: m_operationMode) ----
    uint32_t module;               // MbModule
    int32_t locID;
    int64_t t0;                    // ms, the open time-out
    int64_t t1;                    // ms
    int64_t t4;                    // ms
    int32_t repeat;
    int32_t ignory;
    int64_t timeTO_0;              // ms
    int64_t timeTO_R;              // ms
    uint8_t bMask0001;
    uint8_t bMask0002;
    uint8_t bMask0004;
    int32_t addressUnit;           // the last device's key
    bool m_serialLine = false;     // "driver" is "Async"
    char m_moduleText[32];         // "module" as read (a longer text names no module)

    // ---- key tables over the members above (Init reads them; the README
    // lists them) ----
    std::vector<kvoshared::SettingKey> LineKeys();
    // a device's keys: its unit address within the module's range, bBst
    static std::vector<kvoshared::SettingKey> DeviceKeys(int32_t* addressUnit, uint8_t* bBst, uint32_t module);
    // A device's unit address and bBst, read without traces (Init gave them);
    // false when the device has no usable unit address, and is skipped.
    static bool UnitOf(kvoSrvInterface* srv, const kvoDevice* dev, uint32_t module, int32_t* unit, uint8_t* bBst);

private:
    // A command routed to a command tag of the line.
    void CommandPass(kvoTag* tag, const kvoVariant* value);
};

#endif  // MB_H
