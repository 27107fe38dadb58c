// Protocol object of the IEC 60870-5-104 plug-in: one per line, created by
// KvoInit and destroyed by KvoRun.  It owns the line's trace console, common
// services, station object (with the line block) and event handler.
// Transport creation, the host messages, the timers, the wait while the
// transport connects and the entry points are the family's (CKvoProtoObject);
// this class adds the settings, its own pass order and restart order,
// disconnecting, the test-frame check, routed values and the console.
#ifndef MEK104_H
#define MEK104_H

#include <stdint.h>

#include <vector>

#include "ProtoObject.h"
#include "CommPrg104.h"
#include "DevM104.h"
#include "OnEv.h"

class CDevScr;

class CMek104 final : public CKvoProtoObject<CMek104> {
public:
    static const char* const kClassName;     // "CMek104"
    static const char* const kConfigFile;    // "KvoOrv104.ini"
    static constexpr uint32_t kWaitCapMs = 10;
    static constexpr bool kTcpOnly = true;
    static constexpr const char* kChanMainText = "Восстановление канала. Состояние основной";
    static constexpr const char* kChanReserveText = "Восстановление канала. Состояние резервный";
    static constexpr int32_t kMaxFrameSizeMax = 249;

    CMek104(kvoLine* line, kvoSrvInterface* srv);
    ~CMek104();

    // ---- virtual operations (CreateDriver, ProcessingMessage,
    // ProcessingTimeout, Connect and OperationMode come from CKvoProtoObject) ----
    bool Init() override;
    void ProcessingRouter() override;          // Mek104Router.cpp
    void ProcessingOutput() override {}
    void ProcessingInput() override;
    void Disconnect(bool stop) override;

    // ---- non-virtual ----
    // TESTFR act queued at the front when t3 has passed and none is pending.
    void CheckTestFrAct();

    // ---- console (Mek104Console.cpp) ----
    void ObrCmdDebug(const char* text);
    void Mek104Info();

    // ---- hooks CKvoProtoObject calls ----
    CDevScr* Scr() { return m_pScr; }
    CCommPrg104* Prg() { return m_pPrg; }
    _T_M104* Block() { return m_pDev->m_T_M104; }
    void SetTransport(kvoDriver* drv);
    // The run: start, then passes in this driver's order until the finish flag.
    void RunLine();
    // Restart on a line that may work: the station object emptied first, then
    // the settings file, Init, the value list, the stations; each only after the
    // one before succeeded, and the line reopens 250 ms later.
    void RestartSequence();
    void RoleReset() { m_pDev->Reset(); }
    // Link up, the connection's state, link status TS 1, first step of the role.
    void RoleConnected();
    bool ConsoleTrace() { return m_pPrg->m_bTrDiag != 0; }

    // ---- owned parts ----
    CDevScr* m_pScr;
    CCommPrg104* m_pPrg;
    CDevM104* m_pDev;
    COnEv* m_pOnEv;

    // ---- settings in the held unit (redLine: CKvoProtoObject; bServer:
    // m_operationMode) ----
    char m_module[32];             // "module"; "Iec104Pu" (any case) makes bPu
    uint8_t bPu;
    int32_t locID;
    int32_t transmittingK;
    int32_t receivingW;
    int32_t maxFrameSize;
    int64_t t0;                    // ms
    int64_t t1;                    // ms
    int64_t t2;                    // ms
    int64_t t3;                    // ms
    int64_t timeTO_TU;             // ms
    int64_t timeSynT;              // ms
    int64_t timeOz;                // ms
    int32_t timeQU_TU;
    int32_t timeInAdd;             // s
    int32_t timeOutAdd;            // s
    int32_t asduAddressLength;
    int32_t NoLength;
    int32_t cotLength;
    int32_t asduAddress;           // the last device's key
    uint8_t bUTC, bWS, bInOff, b103, bTypeSQ, bKvCikl;
    int64_t timeKvCikl;            // ms
    int64_t timeQSend;             // ms
    int32_t typeQuality;
    int32_t sendAsdu105;
    uint8_t bMask0001, bMask0002, bMask0010, bMask0080, bMask0100, bMask0200, bMask0400, bMask0800, bMask1000;

    // ---- key tables over the members above (Init reads them; the README
    // lists them) ----
    std::vector<kvoshared::SettingKey> LineKeys();
    // "maxFrameSize" into frame, whose least value follows the header lengths
    kvoshared::SettingKey FrameSizeKey(int32_t* frame);
    // a device's common address: a station's, within its field
    static kvoshared::SettingKey DeviceKey(int32_t* asduAddress, int32_t asduLength);
};

#endif  // MEK104_H
