// Protocol object of the BACnet/IP plug-in: one per line, created by KvoInit
// and destroyed by KvoRun.  It owns the line's trace console, common services,
// BACnet client, output handler and channel record.  The line opens no host
// transport: the client reaches its one remote device through the BACnet/IP
// layer, whose endpoint belongs to the line.
#ifndef ORV_BACNET_H
#define ORV_BACNET_H

#include <stdint.h>

#include <vector>

#include "BacnetRecords.h"
#include "kvoMod.h"
#include "kvoProtocol.h"
#include "PropKeys.h"

class CDevScr;
class CCommPrgBacnet;
class CDevBacnet;
class CTagWriter;

class COrvBacnet final : public CKvoProtocol {
public:
    COrvBacnet(kvoLine* line, kvoSrvInterface* srv);
    ~COrvBacnet();

    // KvoInit: the object, its server mode from "driver", Init; null when
    // Init refuses (the object is then destroyed).
    static COrvBacnet* Create(kvoLine* line, kvoSrvInterface* srv);

    // ---- virtual operations ----
    bool Init() override;
    void Run() override;
    kvoDriver* CreateDriver(bool) override { return nullptr; }
    void ProcessingMessage() override;
    void ProcessingRouter() override;
    void ProcessingOutput() override {}
    void ProcessingInput() override {}
    void ProcessingTimeout(int id) override;
    void Connect() override;
    void Disconnect(bool stop) override;
    // The remote device has answered.
    bool IsConnected() override;
    int OperationMode() override { return static_cast<int>(m_bServer); }

    // Run's parts: what comes before the loop, and one pass of the loop
    // without its wait (the time to the next host timer).
    void Start();
    uint32_t Pass();

    // The base's handling of a message with 48 and 49 ignored: the message
    // taken before the loop, and the codes ProcessingMessage passes on.
    void FrameProcessingMessage();
    bool IsLineOff() const { return !MayWork(); }

    // A value routed to a pass tag into its write queue.
    bool FormReqToBacnet(kvoTag* tag, kvoVariant* value);

    // ---- console ----
    void ObrCmdDebug(const char* text);
    void InfoState();

    CDevScr* m_pDevScr;
    CCommPrgBacnet* m_pCommPrg;
    CDevBacnet* m_pBacnet;
    CTagWriter* m_pTagWriter;
    COrvBacnet* m_pSelf;
    BacnetChannel* m_pChannel;
    uint32_t m_bServer;          // "driver" is "TcpServer" (any case)
    int32_t m_redLine;           // "redLine": the line has a reserve channel
    char m_IPaddress[80];        // "IPaddress", shown by INFO
    int32_t m_port;              // "port", shown by INFO
    int32_t m_keepAlive;         // "keepAlive", seconds

    // The client's keys as read, before they go to the channel (defaults
    // when absent).
    struct ClientKeys {
        int32_t deviceId = 0;
        int32_t errorsBeforeReconnection = 5;
        int32_t keepAlive;
        char iface[81] = {0};    // "BACNET_IFACE", at most 80 characters
        ClientKeys();
    };
    // The line's key table over the members above and k (Init reads it; the
    // README lists it).
    std::vector<kvoshared::SettingKey> LineKeys(ClientKeys& k);
    bool m_clientKeysRead;       // a reading gave the client's keys before

private:
    void Restart();
    void ReadLineKeys();
    void ReadDriver();
};

#endif  // ORV_BACNET_H
