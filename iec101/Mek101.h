// Protocol object of the IEC 60870-5-101 plug-in: one per line, created by
// KvoInit and destroyed by KvoRun.  It owns the line's trace console, common
// services with the 101 value maps and send queues, the line holder with both
// station objects, the event handler and the settings block.
#ifndef MEK101_H
#define MEK101_H

#include <stdint.h>

#include <vector>

#include "CommPrg101.h"
#include "ProtoObject.h"
#include "T_M101.h"

class CDevScr;
class CDevM101;
class COnEv;

class CMek101 final : public CKvoProtoObject<CMek101> {
public:
    // Class name in texts and the settings file read by the common services.
    static const char* const kClassName;     // "CMek101"
    static const char* const kConfigFile;    // "KvoOrv101.ini"

    CMek101(kvoLine* line, kvoSrvInterface* srv);
    ~CMek101();

    static constexpr uint32_t kWaitCapMs = 10;
    // a restart whose settings fail keeps the role's lists as they are
    static constexpr bool kRestartEndsOnFailedInit = true;

    // ---- virtual operations (Run, CreateDriver, ProcessingMessage,
    // ProcessingTimeout, Connect and OperationMode come from CKvoProtoObject) ----
    bool Init() override;
    void ProcessingRouter() override;          // Mek101Router.cpp
    void ProcessingOutput() override;
    void ProcessingInput() override;
    void Disconnect(bool stop) override;

    // ---- routed values before the run, republication (CKvoProtoObject):
    // ProcessingRouterBeg(), DoSubscribe() ----

    // ---- console (Mek101Console.cpp) ----
    void ObrCmdDebug(const char* text);
    void Mek101Info();

    // ---- hooks CKvoProtoObject calls ----
    CDevScr* Scr() { return m_scr; }
    CCommPrg101* Prg() { return m_commPrg; }
    _T_M101* Block() { return m_tM101; }
    // The transport in use changed: hand it to every part that writes it.
    void SetTransport(kvoDriver* drv);
    void ThreadLive();
    void RoleStep();
    void RoleSetUp();
    void RoleReset();
    void RoleConnected();
    // Before a connection: a controlled station whose lists a stop emptied
    // and no restart rebuilt reads its tags again.
    void ConnectPrepare();
    bool ConsoleTrace();

    // ---- owned parts ----
    CDevScr* m_scr;
    CCommPrg101* m_commPrg;
    CDevM101* m_devM101;
    COnEv* m_onEv;
    _T_M101* m_tM101;

    // ---- settings: one member per line and device key, in the held unit
    // (redLine, portD, timeJmpD, IPaddressD: CKvoProtoObject) ----
    uint32_t m_module;             // role, M101_ROLE_*
    int32_t m_locID;
    int32_t m_direction;
    uint32_t m_maxFrameSize;
    uint32_t m_linkAddressLength;
    uint32_t m_asduAddressLength;
    uint32_t m_noLength;
    uint32_t m_cotLength;
    int64_t m_timeSynT;            // ms
    int64_t m_timeOz;              // ms
    int64_t m_timeTO_TU;           // ms
    int32_t m_timeQU_TU;
    int64_t m_timeQueueLive;       // ms
    int64_t m_timeTO_0;            // ms
    uint32_t m_repeat;
    int32_t m_timeInAdd;           // s
    int32_t m_timeOutAdd;          // s
    uint8_t m_bUTC;
    uint8_t m_bWS;
    uint8_t m_b103;
    uint8_t m_bTypeSQ;
    uint8_t m_bVarFixed;
    uint8_t m_bKvCikl;
    int64_t m_timeKvCikl;          // ms
    int32_t m_typeQuality;
    uint8_t m_bMask0001;
    uint8_t m_bMask0002;
    uint8_t m_bMask0004;
    int64_t m_t1;                  // ms
    uint32_t m_linkAddress;
    uint32_t m_asduAddressIn;
    uint32_t m_asduAddressOut;

    int64_t m_t0;                  // ms, the open time-out
    char m_moduleText[32];         // "module" as read (any text longer names no role)

    // ---- key tables over the members above (Init reads them; the README
    // lists them) ----
    std::vector<kvoshared::SettingKey> LineKeys();
    // "maxFrameSize", whose least value follows the header lengths
    kvoshared::SettingKey FrameSizeKey();
    // the keys of a device, each address within its field
    static std::vector<kvoshared::SettingKey> DeviceKeys(uint32_t* linkAddress, uint32_t* asduAddressIn,
                                                      uint32_t* asduAddressOut, uint32_t linkLength,
                                                      uint32_t asduLength);
};

#endif  // MEK101_H
