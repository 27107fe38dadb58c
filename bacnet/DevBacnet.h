// The BACnet client of one line: its layer endpoint, its set-up from the
// line's devices and tags, the housekeeping step of every pass, the client
// cycle, and the line's maps from invoke ids, addresses and notification keys
// to its records.  Nothing of it is shared with another line.
#ifndef DEV_BACNET_H
#define DEV_BACNET_H

#include <stdint.h>

#include <climits>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BacnetRecords.h"
#include "Endpoint.h"
#include "PropKeys.h"
#include "kvoMod.h"

class CDevScr;
class CCommPrgBacnet;
class COrvBacnet;

// The keys of a source tag and of a pass tag with their values (defaults as
// the client takes them when absent): one table per kind of tag.
struct BacnetTagKeys {
    char caption[1024];
    int32_t objectInstance;
    int32_t object_type;
    int32_t COV_lifetime;          // seconds
    int32_t object_property;
    int32_t prop_type;
    BacnetTagKeys();
    std::vector<kvoshared::SettingKey> SourceKeys();
    std::vector<kvoshared::SettingKey> PassKeys();
};

class CDevBacnet {
public:
    CDevBacnet(kvoLine* line, kvoSrvInterface* srv, BacnetChannel* channel, CDevScr* scr, CCommPrgBacnet* prg);
    // Closes the endpoint first: no event reaches a record being freed.
    ~CDevBacnet();
    CDevBacnet(const CDevBacnet&) = delete;
    CDevBacnet& operator=(const CDevBacnet&) = delete;

    // Opens the line's endpoint when it has none, sets the layer up at the
    // first call (a failure is traced and tried again at the next interface
    // reload), and builds the source and pass records from the line's tags.
    void InitBacnet();
    // The client cycle, while the line may work: keep-alive, every source
    // tag, every pass tag, then the channel state.
    void ThreadBacnet();
    // Every pass: server status, channel state towards main or reserve, rates.
    void ThreadLive();

    // Request steps of the cycle.
    void keepAlive();
    void processBacnetSource(BacnetTag* tag);
    void processBacnetPass(BacnetTag* tag);
    // What the layer reports for this line (answers, notifications, I-Am).
    void OnEvent(const bacnet::Event& ev);

    // ---- handlers of what the layer reports ----
    void MyIAmHandler(const bacnet::Event& ev);
    void MyAbortHandler(const bacnet::Event& ev);
    void MyRejectHandler(const bacnet::Event& ev);
    void MyErrorHandler(const bacnet::Event& ev);
    void MyWritePropertySimpleAckHandler(const bacnet::Event& ev);
    void My_COV_ConfirmedSubscribeHandler(const bacnet::Event& ev);
    void My_Confirmed_COV_Notification_Handler(const bacnet::Event& ev);
    void My_Unconfirmed_COV_Notification_Handler(const bacnet::Event& ev);
    void My_Read_Property_Ack_Handler(const bacnet::Event& ev);
    // The BBMD's answer to our registration as a foreign device (or none).
    void MyBvlcResultHandler(const bacnet::Event& ev);
    // The values of a ReadProperty answer to its tag, one after the other,
    // never past the property data.
    void rp_ack_process_data(const bacnet::Event& ev);

    // Removes the identifier from both invoke maps (nothing for 0) and clears
    // the tag's pending identifier.
    void ReleaseInvokeId(BacnetTag* tag, uint8_t invokeId);
    // Empties the invoke and address maps; the device counts as not answering
    // and the keep-alive reloads the interface at its next step.
    void ResetInvokeMaps();
    // Restart and stop: the notification keys, the invoke maps and every
    // record are gone.
    void Reset();

    // Interface reload (the keep-alive's recovery): the pending keep-alive
    // request released, the device's binding forgotten (and taken from the
    // static address file when it names the device), the interface selected
    // again (the layer set up when it is not), the device bound or asked for
    // with Who-Is, and every record of the line back to recovery.
    void ReloadInterface();
    // The static address file of the working folder: its faults traced, the
    // line's device bound when it names it.  True when it did.  Anything but
    // a regular file is skipped (traced once), so a FIFO never holds the line.
    bool LoadAddressFile();
    // The layer's set-up on the line's interface; false (traced) on failure.
    bool SelectInterface();
    // The interface the line names: "BACNET_IFACE" of the line, else the
    // environment's; "" lets the layer choose.
    std::string InterfaceName();

    // Channel state, and the endpoint takes events only in states 1 and 3.
    void SetChannelState(uint8_t state);
    // Monotonic seconds and milliseconds (the frame's clock).
    int64_t NowSec();
    int64_t NowMs();
    // Who-Is for the line's device; paced: none when one went less than a
    // second ago.  False when none went.
    bool SendWhoIs(bool paced = true);

    BacnetTag* KeepAliveTag() const { return m_pChannel->pKeepAliveTag.get(); }

    uint16_t m_rxLen;
    uint32_t m_rxTimeout;        // ms of one datalink poll
    int64_t m_now;
    int64_t m_delta;
    uint32_t m_maxApdu;
    uint8_t m_bHandlersSet;      // the layer has been set up for this client
    kvoSrvInterface* m_pSrv;
    kvoLine* m_pLine;
    kvoDriver* m_pDriver;        // none: the line opens no host transport
    bacnet::Address m_src;
    CDevScr* m_pDevScr;
    CCommPrgBacnet* m_pCommPrg;
    COrvBacnet* m_pProtocol;     // handed over by Run
    BacnetChannel* m_pChannel;

    // ---- the line's own maps ----
    std::map<uint8_t, BacnetTag*> m_mapInvokeTag;         // pending request -> its record
    std::map<uint8_t, bacnet::Address> m_mapInvokeAddr;   // pending request -> where it went
    std::map<bacnet::Address, BacnetChannel*> m_mapAddrChannel;
    std::map<TagKey, BacnetTag*> m_mapTagKey;             // notification -> source record

    // ---- interface ----
    std::string m_iface;         // "BACNET_IFACE" of the line ("" none), set by Init
    std::string m_ifaceInUse;    // the name last handed to the layer
    // an address file that is no regular file is traced once, not at every reload
    bool m_addressFileSkipTraced = false;
    std::unique_ptr<bacnet::Endpoint> m_endpoint;

    // Tests stand in for the request steps: when set, the cycle calls it
    // instead of keepAlive and the tag steps.
    std::function<void()> m_cycleSeam;

    // ---- pacing (monotonic ms, kNever before the first) ----
    static constexpr int64_t kNever = INT64_MIN;
    int64_t m_lastReloadMs;      // interface reloads: at most one a second
    int64_t m_lastWhoIsMs;       // Who-Is: at most one a second
    int64_t m_lastKeepReadMs;    // keep-alive reads of an unconfirmed device: one a second

private:
    // A record of the tag in list, its caption and first trace; null (traced)
    // when the list has one already.
    BacnetTag* NewRecord(kvoTag* tag, BacnetTagMap& list, const char* initFormat, bool* traced);
    // What both kinds end with: clock, recovery, channel, trace, object check.
    // usable: the object and property keys were taken (else no requests)
    void FinishRecord(BacnetTag* t, bool traced, bool usable);
    void BuildSource(kvoTag* tag);
    void BuildPass(kvoTag* tag);
    // Level-4 set-up traces of a tag: diagnostic switch, and the tag monitored
    // on transmit or all addresses on transmit.
    bool SetUpTraced(uint32_t tagId);
    // A record that cannot be named on the wire is traced and disabled.
    void CheckObject(BacnetTag* t);

    // ---- the common parts of the request steps ----
    enum StepKind { kStepKeepAlive, kStepSource, kStepPass };
    enum class Pending { None, Released, Running, Failed };
    // The step's clock: elapsed seconds of the tag and its lastTime.
    void StepClock(BacnetTag* t);
    // Binds an unbound tag, with the latched found/not-found traces.
    void StepBind(BacnetTag* t, StepKind k);
    // The tag's pending request: free (released), running, or failed (the
    // tag in error; the step ends).
    Pending StepPending(BacnetTag* t, StepKind k);
    // An unbound tag past its time-out is in error; true when it is.
    bool StepUnboundTimeout(BacnetTag* t, StepKind k);
    // Bind request for the device: the tag's address, the address entered
    // for the channel; true when the layer knows the device.
    bool BindDevice(BacnetTag* t);
    // A sent request under its invoke id (never 0), with the address it went to.
    void Book(BacnetTag* t, uint8_t id, bool withAddress, const char* replacedFormat);
    // The error count of a recovering tag; false when it reached
    // errorsBeforeReconnection (the keep-alive reloads the interface).
    bool Recover(BacnetTag* t);
    // Requests go out in channel states 1 and 3 only.
    bool Requesting() const;
    void PollOnce();
    // A WriteProperty the device refused: its value is dropped.
    void RefuseWrite(BacnetTag* t, uint8_t invokeId, const std::string& why);
    // A tag whose request the device refused for good: skipped until a
    // restart or the next interface reload, its answered id released.
    void DisableTag(BacnetTag* t, uint8_t invokeId);
    // The tag of a layer answer that matched this line's request; null (and
    // traced by the caller) when none.
    BacnetTag* AnswerTag(uint8_t invokeId) const;
    // "address:%i.%i.%i.%i.%i.%i:len=%i" of the address stored for the id.
    void TraceStoredAddress(uint8_t invokeId);

    bool m_accepting;
};

#endif  // DEV_BACNET_H
