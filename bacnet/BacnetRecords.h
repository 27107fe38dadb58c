// Records of a BACnet line: its channel, its tags (source, pass and the
// keep-alive pseudo-tag) and the key that finds a source tag from a
// change-of-value notification.  Every record belongs to one line.
#ifndef BACNET_RECORDS_H
#define BACNET_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "Codec.h"
#include "Datalink.h"
#include "Link.h"
#include "Services.h"
#include "Tsm.h"

// Seconds a request may stay unanswered: the layer's retries times its APDU
// time-out, from the layer's defaults (3 x 3 s).
constexpr int64_t kBacnetDefaultTimeoutSec =
    static_cast<int64_t>(bacnet::kDefaultApduRetries) * bacnet::kDefaultApduTimeoutMs / 1000;

// Values a pass tag keeps for WriteProperty; beyond it the oldest not yet
// sent is dropped (a reserve line keeps every routed value until it is main).
constexpr size_t kWriteQueueMax = 1000;

// Host tag id of the keep-alive pseudo-tag (all bits set).
constexpr uint32_t kKeepAliveTagId = 0xFFFFFFFFu;

// The largest remote device instance a line may name: 4194303 is the
// standard's wildcard and our own device.
constexpr uint32_t kBacnetMaxDeviceId = bacnet::kMaxInstance - 1;

struct BacnetChannel;

// One source tag (first tag list of a device), pass tag (second list) or the
// channel's keep-alive pseudo-tag.
struct BacnetTag {
    uint32_t tagId = 0;
    std::string caption;              // "caption", at most 255 bytes; traces only
    uint32_t objectInstance = 0;
    uint32_t object_type = 0;
    uint32_t object_property = 0;
    int32_t prop_type = 0;            // pass tags: application tag of written values (low 8 bits)
    uint8_t priority = 0;             // WriteProperty priority; 0: none
    double lastDT = 0;                // pass tags: the last routed value
    double lastDTCP = 0;
    double lastValue = 0;
    uint32_t lastFlags = 0;
    uint64_t lastExpiry = 0;
    bacnet::Address address;          // the bound address of the remote device
    uint8_t bBound = 0;
    uint8_t bError = 0;               // the next step recovers
    int64_t lastTime = 0;             // monotonic seconds at this tag's last step
    int64_t timeout = 0;              // seconds without an answer
    uint32_t elapsed = 0;             // seconds counted since the last request or recovery
    uint8_t Request_Invoke_ID = 0;    // pending confirmed request, 0 none
    int32_t errorCount = 0;           // recoveries since set-up or the last reload; from -1
    uint8_t bReadWanted = 0;          // source tags: a notification asks for a read
    uint8_t bEnabled = 0;             // 0: skipped (a BACnet Error, or no valid object)
    uint8_t bFoundTraced = 0;
    BacnetChannel* pChannel = nullptr;
    bacnet::SubscribeCovRequest covData;  // source tags: the subscription
    uint8_t bSubscribed = 0;
    std::deque<bacnet::AppValue> writeQueue;  // pass tags: values for WriteProperty, oldest first
    // The object cannot be named on the wire (type above 1023, instance above
    // 4194303) or the line's device is not valid: the tag is never requested,
    // and an interface reload does not enable it.
    uint8_t bBadObject = 0;
};

// The channel of one line, owned by its protocol object.
struct BacnetChannel {
    uint32_t lineNo = 0;
    uint8_t bNoReserve = 0;           // "redLine" 0: the line is always main
    char ipText[19] = {};             // "IPaddress" as INFO shows it
    int32_t port = 0;                 // "port" as INFO shows it
    uint32_t DeviceID = 0;            // the remote device instance
    uint8_t bDeviceValid = 1;         // DeviceID is 0..4194302: the line may send
    int32_t keepAlive = 0;            // seconds
    uint32_t rxCount = 0;             // since the last rate period: values received,
    uint32_t wrCount = 0;             // written to host tags,
    uint32_t txCount = 0;             // writes acknowledged
    float rxRate = 0;                 // per second over the last period
    float wrRate = 0;
    float txRate = 0;
    uint8_t bConnected = 0;           // the remote device has answered
    uint8_t bSwitchedOn = 0;          // INFO "Включен"; line flag 0x800 while not 1
    uint8_t channelState = 0;         // 0 reserve, 1 main, 2 becoming reserve, 3 becoming main
    int32_t errorsBeforeReconnection = 0;
    std::unique_ptr<BacnetTag> pKeepAliveTag;
};

// Finds a source tag from a notification: device, instance, type, property;
// the first two compared unsigned, the last two signed.
struct TagKey {
    uint32_t DeviceID = 0;
    uint32_t objectInstance = 0;
    uint32_t object_type = 0;
    uint32_t object_property = 0;

    bool operator<(const TagKey& o) const
    {
        return std::make_tuple(DeviceID, objectInstance, static_cast<int32_t>(object_type),
                               static_cast<int32_t>(object_property)) <
               std::make_tuple(o.DeviceID, o.objectInstance, static_cast<int32_t>(o.object_type),
                               static_cast<int32_t>(o.object_property));
    }
};

// Host tag id -> record, ascending; the map owns its records.
typedef std::map<uint32_t, std::unique_ptr<BacnetTag>> BacnetTagMap;

#endif  // BACNET_RECORDS_H
