// The receive path and the shared state behind the endpoints: address cache,
// transactions, our own device 4194303, and the routing of each event to its
// endpoint.  Not locked and without a socket: the datalink context calls it
// under its mutex and gives it a send function.
#ifndef BACNET_CORE_H
#define BACNET_CORE_H

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Codec.h"
#include "Link.h"
#include "Services.h"
#include "Tsm.h"

namespace bacnet {

constexpr size_t kEventQueueMax = 256;  // per endpoint; more are dropped and counted
constexpr size_t kMaxWanted = 64;       // device instances one endpoint may ask for
constexpr uint32_t kOwnInstance = kMaxInstance;
constexpr uint16_t kOwnVendorId = 0;
extern const char* const kOwnDeviceName;

// What arrives for an endpoint.
struct Event {
    enum Kind : uint8_t { kIAm, kSimpleAck, kComplexAck, kError, kReject, kAbort, kCov, kBvlcResult };
    // A confirmed COV notification answered with an Abort instead of its ACK.
    enum CovFault : uint8_t { kCovOk, kCovSegmented, kCovUndecodable };
    Kind kind = kIAm;
    Address peer;          // the sender (with SNET/SADR when routed)
    uint8_t invokeId = 0;  // answers, confirmed notifications
    uint8_t service = 0;   // the answered request's service; 1 or 2 for notifications
    // Answers: the answer to this endpoint's pending (invoke id, peer).
    // Notifications: sent by the address this endpoint bound for their device.
    // I-Am: from the device's bound address (or binding it now).
    bool matched = false;

    IAm iam;               // I-Am
    bool conflict = false; // I-Am: the device is bound to boundAddress, not to peer
    Address boundAddress;

    ErrorPdu error;        // Error
    uint8_t reason = 0;    // Reject, Abort
    bool server = false;   // Abort: sent by the server of the transaction

    ReadPropertyRequest property;  // ReadProperty ACK: object, property, index
    std::vector<uint8_t> value;    // ReadProperty ACK: the property value octets
    // ReadProperty ACK to the pending request whose service data do not
    // decode: the request stays pending (a repeat may decode).
    bool undecodable = false;

    bool confirmed = false;        // COV notification
    CovNotification cov;           // empty unless covFault is kCovOk
    CovFault covFault = kCovOk;
    std::string sendError;         // confirmed COV notification: our answer did not go (errno text)

    uint16_t bvlcResult = 0;       // BVLC-Result of the BBMD (peer)
    bool noAnswer = false;         // BVLC-Result: none came to our registration after the retries
};

// Why a confirmed request got no invoke id.
enum class RequestError : uint8_t {
    None,
    Closed,       // no socket
    Unbound,      // the device is not bound
    NoInvokeId,   // all 255 are taken
    TooLong,      // longer than the device's maximum APDU
    Unencodable,  // a value or field the encoder refuses
};

struct Stats {
    uint64_t received = 0;        // datagrams handed to the core
    uint64_t own = 0;             // our own, dropped
    uint64_t badLink = 0;         // BVLC or NPDU malformed or not for us, network messages
    uint64_t swallowed = 0;       // BVLC-Result not from our BBMD, or a repeated success
    uint64_t bvlcResults = 0;     // BVLC-Result of our BBMD
    uint64_t registrations = 0;   // Register-Foreign-Device sent
    uint64_t badApdu = 0;         // APDU or service data that does not decode
    uint64_t unmatched = 0;       // answers that match no pending transaction
    uint64_t whoIs = 0;           // Who-Is, never answered
    uint64_t answers = 0;         // Simple-ACK, ACK, Error, Reject, Abort we sent
    uint64_t segmented = 0;       // segmented requests and ACKs refused
    uint64_t events = 0;          // queued for an endpoint
    uint64_t eventsDropped = 0;   // endpoint not accepting, or its queue full
    uint64_t retries = 0;         // requests sent again
};

// Registration with a BBMD as a foreign device.  Each round sends
// Register-Foreign-Device and again after every APDU time-out while no
// BVLC-Result comes, up to the APDU retries; the next round starts half the
// time to live after a result (or after a round without one).
struct ForeignDevice {
    bool on = false;
    IpPort bbmd;
    uint16_t ttlSec = 60;
    bool registered = false;  // the BBMD accepted our last registration
    bool waiting = false;     // a registration is out without its result
    unsigned tries = 0;       // sent in this round without a result
    int64_t dueMs = 0;        // until the next registration or retry
};

class Core {
public:
    using SendFn = std::function<bool(const uint8_t* p, size_t n, IpPort to)>;

    struct Endpoint {
        bool accepting = false;
        bool up = false;        // an interface is selected
        IpPort address;         // its interface address, our port
        uint32_t broadcast = 0; // its broadcast address
        std::set<uint32_t> wanted;  // device instances it asked for
        std::deque<Event> queue;
        uint64_t dropped = 0;
    };

    explicit Core(SendFn send);
    ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    void SetPort(uint16_t port) { port_ = port; }
    // Registers with the BBMD at once and keeps the registration: broadcasts
    // go to it as Distribute-Broadcast-To-Network from now on.
    void SetForeignDevice(IpPort bbmd, unsigned ttlSec);
    const ForeignDevice& Foreign() const { return fd_; }
    uint16_t Port() const { return port_; }
    void SetTiming(unsigned timeoutMs, unsigned retries) { tsm_->SetTiming(timeoutMs, retries); }
    const Tsm& Transactions() const { return *tsm_; }
    const Stats& GetStats() const { return stats_; }

    Endpoint* AddEndpoint();
    // Frees its transactions, its queue and the cache entries nobody else asked for.
    void RemoveEndpoint(Endpoint* ep);
    void SetInterface(Endpoint* ep, bool up, uint32_t ip, uint32_t broadcast);
    // An endpoint that stops accepting loses the events it had not yet taken.
    void SetAccepting(Endpoint* ep, bool on);

    // One datagram from `from`, read while `polling` polled.
    void HandleDatagram(Endpoint* polling, const uint8_t* p, size_t n, IpPort from);
    // Transaction and registration timers, by elapsed milliseconds.
    void Advance(int64_t ms);
    // The events queued for ep, in arrival order; their transactions become reusable.
    std::vector<Event> TakeEvents(Endpoint* ep);

    // Looks the device up in the cache (it also marks it as asked for).
    bool Bind(Endpoint* ep, uint32_t device, Address* addr, unsigned* maxApdu);
    void ClearBinding(uint32_t device) { cache_.erase(device); }
    // Binds the device to addr as its I-Am would (it is asked for from now on).
    bool SetStatic(Endpoint* ep, uint32_t device, const Address& addr, unsigned maxApdu);
    bool WhoIs(Endpoint* ep, uint32_t device);
    // Invoke id, or 0 when the device is unbound, no id is free or the request
    // cannot be encoded or is longer than the device takes (why says which).
    uint8_t ReadProperty(Endpoint* ep, uint32_t device, const ReadPropertyRequest& r, RequestError* why = nullptr);
    uint8_t WriteProperty(Endpoint* ep, uint32_t device, const WritePropertyRequest& r, RequestError* why = nullptr);
    uint8_t SubscribeCov(Endpoint* ep, uint32_t device, const SubscribeCovRequest& r, RequestError* why = nullptr);

    bool IsFree(Endpoint* ep, uint8_t id) const { return tsm_->IsFree(id, ep); }
    bool IsFailed(Endpoint* ep, uint8_t id) const { return tsm_->IsFailed(id, ep); }
    void Free(Endpoint* ep, uint8_t id) { tsm_->Free(id, ep); }
    void ResetNextId(Endpoint* ep) { tsm_->ResetNextId(ep); }

private:
    struct CacheEntry {
        Address address;
        unsigned maxApdu = kMaxApdu;
    };

    bool IsOwn(IpPort from) const;
    bool Deliver(Endpoint* ep, Event&& ev);
    // To every endpoint that takes events.
    void Report(const Event& ev);
    bool Want(Endpoint* ep, uint32_t device);
    // "" when it went, else the errno text.
    std::string SendApdu(const Address& to, const uint8_t* apdu, size_t n);
    template <class Encode>
    uint8_t Request(Endpoint* ep, uint32_t device, uint8_t service, Encode encode, RequestError* why);
    void Register();
    void RegistrationDue();
    void OnBvlcResult(const Bvlc& b);
    void RefuseCov(Endpoint* polling, const Address& src, const Apdu& a, Event::CovFault fault,
                   const std::string& sendError);

    void OnConfirmed(Endpoint* polling, const Address& src, const Apdu& a);
    void OnUnconfirmed(Endpoint* polling, const Address& src, const Apdu& a);
    void OnAnswer(Endpoint* polling, const Address& src, const Apdu& a);
    void OnIAm(Endpoint* polling, const Address& src, const IAm& iam);
    void OnCov(Endpoint* polling, const Address& src, Event&& ev);
    void OwnRead(const Address& src, uint8_t invokeId, const ReadPropertyRequest& r);

    SendFn send_;
    uint16_t port_ = 47808;
    std::unique_ptr<Tsm> tsm_;  // large: kept off the stack
    Stats stats_;
    std::vector<std::unique_ptr<Endpoint>> eps_;
    std::map<uint32_t, CacheEntry> cache_;
    ForeignDevice fd_;
};

}  // namespace bacnet

#endif
