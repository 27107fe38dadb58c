// The BACnet/IP layer as a line sees it: an Endpoint on the one process-wide
// context (one UDP socket, one transaction table, one address cache).
//
// Each line opens its own Endpoint and uses it from its own thread only:
//   - SetUp(iface) opens the socket (once per process; with BACNET_BBMD_ADDRESS
//     it registers as a foreign device) and selects the line's interface; a
//     failure returns the errno text and the line tries again later;
//   - Poll(ms) advances the transaction and registration timers by the elapsed
//     time of the context's monotonic clock, reads every datagram waiting (up
//     to kPollDatagramsMax), and then runs the events queued for this endpoint
//     through its handler, on this thread;
//   - an endpoint takes events only while accepting (SetAccepting).
// The socket closes when the last endpoint is destroyed.
#ifndef BACNET_ENDPOINT_H
#define BACNET_ENDPOINT_H

#include <stdint.h>

#include <functional>
#include <string>

#include "Codec.h"
#include "Core.h"
#include "Datalink.h"
#include "Link.h"
#include "Services.h"

namespace bacnet {

// Datagrams one poll reads at most: a busy network is read to its end, and a
// flood still leaves the line its turn.
constexpr int kPollDatagramsMax = 64;

class Endpoint {
public:
    using Handler = std::function<void(const Event&)>;
    using Clock = std::function<int64_t()>;  // monotonic milliseconds

    // Joins the context.  The context's clock is the one given by the endpoint
    // that created it (a steady clock when none is given).
    explicit Endpoint(Handler handler, Clock clock = nullptr);
    ~Endpoint();
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    // Opens the socket when no endpoint has yet, then selects the interface
    // by name ("": the first IPv4 interface that is up and not loopback).
    // "" on success, else the errno text; nothing ends the process.
    std::string SetUp(const std::string& iface);
    bool IsUp() const;
    Interface GetInterface() const;  // the selected interface (name, address, broadcast)

    void SetAccepting(bool on);
    bool Accepting() const;

    // Waits up to timeoutMs for a datagram, reads every one waiting (at most
    // kPollDatagramsMax), then runs this endpoint's queued events.  Returns the
    // number of events run.
    int Poll(int timeoutMs);

    // Address cache.  Bind only looks up (and marks the device as asked for,
    // so that its I-Am fills the cache).  ClearBinding forgets the device.
    bool Bind(uint32_t device, Address* addr = nullptr, unsigned* maxApdu = nullptr);
    void ClearBinding(uint32_t device);
    // Binds the device as its I-Am from addr would (the static address file).
    bool SetStaticBinding(uint32_t device, const Address& addr, unsigned maxApdu);
    // Who-Is device..device as a global broadcast on the interface (through
    // the BBMD when registered as a foreign device).
    bool SendWhoIs(uint32_t device);

    // Confirmed requests: the invoke id, or 0 when the device is unbound, no id
    // is free, the socket is closed or the request is refused (an object type
    // above 1023, an instance above 4194303, priority above 16, longer than the
    // device's maximum APDU); why says which.
    uint8_t ReadProperty(uint32_t device, const ReadPropertyRequest& r, RequestError* why = nullptr);
    uint8_t WriteProperty(uint32_t device, const WritePropertyRequest& r, RequestError* why = nullptr);
    uint8_t SubscribeCov(uint32_t device, const SubscribeCovRequest& r, RequestError* why = nullptr);

    // Transactions of this endpoint.
    bool InvokeIdFree(uint8_t id) const;    // neither pending nor failed
    bool InvokeIdFailed(uint8_t id) const;  // no answer after the retries
    void FreeInvokeId(uint8_t id);
    // Next invoke id back to 1, unless another endpoint has a request pending.
    void ResetNextInvokeId();

    uint64_t EventsDropped() const;

    // Process-wide figures.
    static unsigned SetUpCount();  // times the socket was opened
    static Stats GetStats();
    static uint16_t Port();        // port of the open socket, else 0
    static ForeignDevice Foreign(); // the registration with the BBMD

private:
    Handler handler_;
    Core::Endpoint* ep_ = nullptr;
    Interface iface_;
};

}  // namespace bacnet

#endif
