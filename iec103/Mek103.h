// Protocol object of the IEC 60870-5-103 plug-in: one per line, created by
// KvoInit and destroyed by KvoRun.  It owns the line's trace console, common
// services, settings block, line holder (with the control station) and event
// handler.  The run loop, connecting, the messages and the transports are the
// family's (CKvoProtoObject); this class adds the settings, the role's parts,
// disconnecting, routed values, received bytes and the console.
#ifndef MEK103_H
#define MEK103_H

#include <stdint.h>

#include <vector>

#include "ProtoObject.h"
#include "CommPrg103.h"
#include "OnEv.h"
#include "T_M103.h"

class CDevScr;
class CDevM103;

class CMek103 final : public CKvoProtoObject<CMek103> {
public:
    static const char* const kClassName;     // "CMek103"
    static const char* const kConfigFile;    // "KvoOrv103.ini"
    static constexpr uint32_t kWaitCapMs = 5;
    // the tags are read again with whatever settings stand
    static constexpr bool kRestartEndsOnFailedInit = false;
    static constexpr bool kAltCreatedWithLine = false;

    CMek103(kvoLine* line, kvoSrvInterface* srv);
    ~CMek103();

    // ---- virtual operations (Run, CreateDriver, ProcessingMessage,
    // ProcessingTimeout, Connect and OperationMode come from CKvoProtoObject) ----
    bool Init() override;
    void ProcessingRouter() override;
    void ProcessingOutput() override {}
    void ProcessingInput() override;
    void Disconnect(bool stop) override;

    // ---- console (Mek103Console.cpp) ----
    void ObrCmdDebug(const char* text);
    void Mek103Info();

    // ---- hooks CKvoProtoObject calls ----
    CDevScr* Scr() { return m_pScr; }
    CCommPrg103* Prg() { return m_pPrg; }
    _T_M103* Block() { return m_pT; }
    void SetTransport(kvoDriver* drv);
    void ThreadLive();
    void RoleStep();
    void RoleSetUp();
    void RoleReset();
    void RoleConnected();
    bool ConsoleTrace() { return m_pPrg->m_bTrParse != 0; }
    // A connect after a stop that no restart followed reads the tags first.
    void ConnectPrepare();

    // ---- owned parts ----
    CDevScr* m_pScr;
    CCommPrg103* m_pPrg;
    CDevM103* m_pDev;
    COnEv* m_pOnEv;
    _T_M103* m_pT;

    // ---- settings in the held unit (redLine, portD, timeJmpD, IPaddressD:
    // CKvoProtoObject; bServer: m_operationMode) ----
    int32_t locID;
    int32_t maxFrameSize;          // stored, unused
    int32_t linkAddressLength;
    int32_t asduAddressLength;
    int32_t noLength;              // stored, unused
    int32_t cotLength;
    int64_t timeSynT;              // ms
    int64_t timeGgi;               // ms
    int64_t timeGin;               // ms
    int32_t repeat;
    int32_t timeInAdd;             // s
    int32_t timeOutAdd;            // s
    uint8_t bUTC;
    uint8_t bWS;                   // stored, unused
    uint8_t bInOff;                // stored, unused
    int32_t typeQuality;
    uint8_t bMask0001;
    int64_t t0;                    // ms
    int64_t t1;                    // ms
    int32_t linkAddress;           // the last device's key
    int32_t asduAddress;           // the last device's key

    // ---- key tables over the members above (Init reads them; the README
    // lists them) ----
    std::vector<kvoshared::SettingKey> LineKeys();
    static std::vector<kvoshared::SettingKey> DeviceKeys(int32_t* linkAddress, int32_t* asduAddress);
};

#endif  // MEK103_H
