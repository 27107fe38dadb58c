// BACnet APDU headers and the services we use: Who-Is, I-Am, ReadProperty and
// its ACK, WriteProperty, SubscribeCOV, COV notifications, Simple-ACK, Error,
// Reject and Abort.
#ifndef BACNET_SERVICES_H
#define BACNET_SERVICES_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "Codec.h"

namespace bacnet {

constexpr unsigned kMaxApdu = 1476;
constexpr uint8_t kMaxApduCode = 5;  // 1476 in the max-APDU field
constexpr size_t kMaxCovValues = 32; // listed properties of a notification we keep

enum PduType : uint8_t {
    kPduConfirmed = 0,
    kPduUnconfirmed = 1,
    kPduSimpleAck = 2,
    kPduComplexAck = 3,
    kPduSegmentAck = 4,
    kPduError = 5,
    kPduReject = 6,
    kPduAbort = 7,
};

enum ConfirmedService : uint8_t {
    kSvcConfirmedCovNotification = 1,
    kSvcSubscribeCov = 5,
    kSvcReadProperty = 12,
    kSvcWriteProperty = 15,
};

enum UnconfirmedService : uint8_t {
    kSvcIAm = 0,
    kSvcUnconfirmedCovNotification = 2,
    kSvcWhoIs = 8,
};

enum AbortReason : uint8_t {
    kAbortOther = 0,
    kAbortSegmentationNotSupported = 4,
};

enum RejectReason : uint8_t {
    kRejectOther = 0,
    kRejectInvalidTag = 4,
    kRejectMissingRequiredParameter = 5,
    kRejectUnrecognizedService = 9,
};

enum ObjectType : uint16_t {
    kObjectDevice = 8,
};

enum PropertyId : uint32_t {
    kPropMaxApduLengthAccepted = 62,
    kPropObjectIdentifier = 75,
    kPropObjectName = 77,
    kPropObjectType = 79,
    kPropPresentValue = 85,
    kPropProtocolVersion = 98,
    kPropSegmentationSupported = 107,
    kPropSystemStatus = 112,
    kPropVendorIdentifier = 120,
};

enum ErrorClass : uint32_t {
    kErrorClassObject = 1,
    kErrorClassProperty = 2,
};

enum ErrorCode : uint32_t {
    kErrorUnknownObject = 31,
    kErrorUnknownProperty = 32,
    kErrorPropertyIsNotAnArray = 50,
};

// Decoded APDU header.
struct Apdu {
    uint8_t type = 0;
    bool segmented = false;      // SEG (confirmed request, complex ACK)
    bool moreFollows = false;
    bool segmentedAccepted = false;
    bool server = false;         // Abort: SRV
    uint8_t maxApduCode = 0;
    uint8_t invokeId = 0;
    uint8_t service = 0;         // service choice; reason of Reject and Abort
    const uint8_t* data = nullptr;  // service data after the header
    size_t len = 0;
};

// False when the header is cut or the type is unknown.
bool ParseApdu(const uint8_t* p, size_t n, Apdu* out);

// ---- encoders: each writes a whole APDU and returns its length, 0 when it
// does not fit or a value is refused -------------------------------------------

struct ReadPropertyRequest {
    ObjectId object;
    uint32_t property = 0;
    uint32_t index = kArrayAll;
};

struct WritePropertyRequest {
    ObjectId object;
    uint32_t property = 0;
    uint32_t index = kArrayAll;  // kArrayAll: none encoded
    AppValue value;
    uint8_t priority = 0;        // 0: none encoded; else 1..16
};

struct SubscribeCovRequest {
    uint32_t processId = 0;
    ObjectId object;
    bool cancel = false;           // true: neither of the two below
    bool confirmed = true;
    uint32_t lifetime = 0;         // seconds
};

size_t EncodeWhoIs(uint8_t* buf, size_t cap, bool ranged, uint32_t low, uint32_t high);
size_t EncodeReadProperty(uint8_t* buf, size_t cap, uint8_t invokeId, const ReadPropertyRequest& r);
size_t EncodeWriteProperty(uint8_t* buf, size_t cap, uint8_t invokeId, const WritePropertyRequest& r);
size_t EncodeSubscribeCov(uint8_t* buf, size_t cap, uint8_t invokeId, const SubscribeCovRequest& r);
size_t EncodeSimpleAck(uint8_t* buf, size_t cap, uint8_t invokeId, uint8_t service);
size_t EncodeReadPropertyAck(uint8_t* buf, size_t cap, uint8_t invokeId, const ReadPropertyRequest& r,
                             const AppValue& value);
size_t EncodeError(uint8_t* buf, size_t cap, uint8_t invokeId, uint8_t service, uint32_t errorClass,
                   uint32_t errorCode);
size_t EncodeReject(uint8_t* buf, size_t cap, uint8_t invokeId, uint8_t reason);
size_t EncodeAbort(uint8_t* buf, size_t cap, uint8_t invokeId, uint8_t reason, bool server);

// ---- decoders of service data (Apdu::data): false on any fault ---------------

struct WhoIs {
    bool ranged = false;
    uint32_t low = 0, high = 0;
};

struct IAm {
    uint32_t device = 0;
    uint32_t maxApdu = 0;
    uint32_t segmentation = 0;
    uint32_t vendor = 0;
};

struct ReadPropertyAck {
    ObjectId object;
    uint32_t property = 0;
    uint32_t index = kArrayAll;
    const uint8_t* value = nullptr;  // the octets between the opening and closing tag 3
    size_t valueLen = 0;
};

struct CovValue {
    uint32_t property = 0;
    uint32_t index = kArrayAll;
};

struct CovNotification {
    uint32_t processId = 0;
    uint32_t device = 0;   // initiating device instance
    ObjectId object;       // monitored object
    uint32_t timeRemaining = 0;
    std::vector<CovValue> values;  // at most kMaxCovValues, values skipped
    size_t valueCount = 0;         // listed in all
};

struct ErrorPdu {
    uint32_t errorClass = 0;
    uint32_t errorCode = 0;
};

bool DecodeWhoIs(const uint8_t* p, size_t n, WhoIs* out);
bool DecodeIAm(const uint8_t* p, size_t n, IAm* out);
bool DecodeReadPropertyRequest(const uint8_t* p, size_t n, ReadPropertyRequest* out);
bool DecodeReadPropertyAck(const uint8_t* p, size_t n, ReadPropertyAck* out);
bool DecodeCovNotification(const uint8_t* p, size_t n, CovNotification* out);
bool DecodeError(const uint8_t* p, size_t n, ErrorPdu* out);

// Length in octets of a max-APDU code (0..5), 0 for a reserved code.
unsigned MaxApduFromCode(uint8_t code);

}  // namespace bacnet

#endif
