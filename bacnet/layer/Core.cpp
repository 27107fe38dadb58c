// The receive path and the shared state behind the endpoints.
#include "Core.h"

#include <errno.h>
#include <string.h>

#include <algorithm>

namespace bacnet {

// Object name that OwnRead returns when a peer reads the object-name property of our own device
// object.
const char* const kOwnDeviceName = "KvoOrvBacnet";

namespace {

// True for the five answer kinds that close a transaction; TakeEvents uses it to decide which
// taken events free their invoke ID.
bool IsAnswer(Event::Kind k)
{
    return k == Event::kSimpleAck || k == Event::kComplexAck || k == Event::kError || k == Event::kReject ||
           k == Event::kAbort;
}

}  // namespace

Core::Core(SendFn send) : send_(std::move(send)), tsm_(new Tsm) {}

Core::~Core() = default;

// Endpoints are held by unique_ptr in eps_, so the returned pointer stays valid as the vector
// grows, until RemoveEndpoint.
Core::Endpoint* Core::AddEndpoint()
{
    eps_.push_back(std::unique_ptr<Endpoint>(new Endpoint));
    return eps_.back().get();
}

// Order matters: ep's transactions are dropped from tsm_ first, and its wanted set is copied
// before erase destroys it. Afterwards a device leaves cache_ only when no remaining endpoint
// wants it, so a device shared by two endpoints keeps its binding.
void Core::RemoveEndpoint(Endpoint* ep)
{
    tsm_->DropOwner(ep);
    std::set<uint32_t> wanted = ep->wanted;
    eps_.erase(std::remove_if(eps_.begin(), eps_.end(),
                              [ep](const std::unique_ptr<Endpoint>& e) { return e.get() == ep; }),
               eps_.end());
    for (uint32_t d : wanted) {
        bool other = std::any_of(eps_.begin(), eps_.end(),
                                 [d](const std::unique_ptr<Endpoint>& e) { return e->wanted.count(d) != 0; });
        if (!other)
            cache_.erase(d);
    }
}

// The address always takes the core's port_, which is what IsOwn compares against to recognise our
// own datagrams.
void Core::SetInterface(Endpoint* ep, bool up, uint32_t ip, uint32_t broadcast)
{
    ep->up = up;
    ep->address.ip = ip;
    ep->address.port = port_;
    ep->broadcast = broadcast;
}

// Turning acceptance off empties the queue and counts each queued event as dropped, both per
// endpoint and globally. Going through TakeEvents instead of a plain clear frees the invoke IDs of
// the answers in it.
void Core::SetAccepting(Endpoint* ep, bool on)
{
    ep->accepting = on;
    if (on || ep->queue.empty())
        return;
    ep->dropped += ep->queue.size();
    stats_.eventsDropped += ep->queue.size();
    TakeEvents(ep);  // releases the transactions they answered
}

// A datagram is ours when it comes from port_ and from the IP of an endpoint that is up; an
// endpoint that is down does not count.
bool Core::IsOwn(IpPort from) const
{
    if (from.port != port_)
        return false;
    return std::any_of(eps_.begin(), eps_.end(),
                       [from](const std::unique_ptr<Endpoint>& e) { return e->up && e->address.ip == from.ip; });
}

// Refuses when ep is null, not accepting, or already holds kEventQueueMax events. The per-endpoint
// counter moves only when there is an endpoint; the global one always does. OnAnswer uses the
// false return to free the transaction at once.
bool Core::Deliver(Endpoint* ep, Event&& ev)
{
    if (!ep || !ep->accepting || ep->queue.size() >= kEventQueueMax) {
        if (ep)
            ++ep->dropped;
        ++stats_.eventsDropped;
        return false;
    }
    ep->queue.push_back(std::move(ev));
    ++stats_.events;
    return true;
}

// Moves the whole queue out and empties it. Each matched, decodable answer frees its invoke ID
// here, so a transaction stays allocated until its owner has taken the answer.
std::vector<Event> Core::TakeEvents(Endpoint* ep)
{
    std::vector<Event> out(std::make_move_iterator(ep->queue.begin()), std::make_move_iterator(ep->queue.end()));
    ep->queue.clear();
    for (const Event& ev : out) {
        // an undecodable ACK left its transaction pending
        if (ev.matched && IsAnswer(ev.kind) && !ev.undecodable)
            tsm_->Release(ev.invokeId);
    }
    return out;
}

// Each accepting endpoint that is up gets its own copy; Deliver may still drop it if that queue is
// full.
void Core::Report(const Event& ev)
{
    for (auto& e : eps_) {
        if (e->accepting && e->up)
            Deliver(e.get(), Event(ev));
    }
}

// An instance above kMaxInstance is refused. One already wanted succeeds even when the set is
// full; a new one needs the set below kMaxWanted. The wanted sets decide who gets I-Am and COV
// events, and which cache entries survive RemoveEndpoint.
bool Core::Want(Endpoint* ep, uint32_t device)
{
    if (device > kMaxInstance)
        return false;
    if (ep->wanted.count(device))
        return true;
    if (ep->wanted.size() >= kMaxWanted)
        return false;
    ep->wanted.insert(device);
    return true;
}

// Succeeds only when the device is wanted and already cached. A miss still leaves it wanted, so a
// later I-Am fills the cache. Either output pointer may be null.
bool Core::Bind(Endpoint* ep, uint32_t device, Address* addr, unsigned* maxApdu)
{
    if (!Want(ep, device))
        return false;
    auto it = cache_.find(device);
    if (it == cache_.end())
        return false;
    if (addr)
        *addr = it->second.address;
    if (maxApdu)
        *maxApdu = it->second.maxApdu;
    return true;
}

// maxApdu is clamped into 50..kMaxApdu, so 10 becomes 50. Any entry already there is overwritten,
// including one learned from an I-Am.
bool Core::SetStatic(Endpoint* ep, uint32_t device, const Address& addr, unsigned maxApdu)
{
    if (!Want(ep, device))
        return false;
    cache_[device] = CacheEntry{addr, std::max(50u, std::min(maxApdu, kMaxApdu))};
    return true;
}

// The Who-Is has its low and high limits both set to the device, so only that instance is asked.
// Want runs first so the answering I-Am binds. The endpoint must be up.
bool Core::WhoIs(Endpoint* ep, uint32_t device)
{
    if (!ep->up || !Want(ep, device))
        return false;
    uint8_t buf[64];
    size_t hdr = WriteLinkHeader(buf, sizeof buf, Address{}, true, true, false);
    size_t n = hdr ? EncodeWhoIs(buf + hdr, sizeof buf - hdr, true, device, device) : 0;
    if (!n)
        return false;
    FinishBvlc(buf, hdr + n);
    // With a foreign-device registration, the function octet of the finished BVLC header is
    // rewritten, and the datagram goes to the BBMD alone instead of the local broadcast address.
    if (fd_.on) {
        // a foreign device broadcasts through its BBMD
        buf[1] = kBvlcDistributeBroadcastToNetwork;
        return send_(buf, hdr + n, fd_.bbmd);
    }
    return send_(buf, hdr + n, IpPort{ep->broadcast, port_});
}

// Shared path of the confirmed requests: bind, allocate an invoke ID, encode, start the
// transaction, send. Returns the invoke ID, or 0 with *why set; 0 means refused because Allocate
// reports exhaustion with 0.
template <class Encode>
uint8_t Core::Request(Endpoint* ep, uint32_t device, uint8_t service, Encode encode, RequestError* why)
{
    auto refuse = [why](RequestError e) {
        if (why)
            *why = e;
        return (uint8_t)0;
    };
    if (why)
        *why = RequestError::None;
    Address addr;
    unsigned maxApdu = kMaxApdu;
    if (!Bind(ep, device, &addr, &maxApdu))
        return refuse(RequestError::Unbound);
    uint8_t id = tsm_->Allocate();
    if (id == 0)
        return refuse(RequestError::NoInvokeId);
    uint8_t buf[kMaxDatagram];
    size_t hdr = WriteLinkHeader(buf, sizeof buf, addr, false, false, true);
    if (!hdr)
        return refuse(RequestError::Unencodable);
    // The encoder gets at most the peer's maxApdu octets, so the APDU never exceeds what the
    // device accepts. A zero return means it did not fit.
    size_t n = encode(buf + hdr, std::min(sizeof buf - hdr, (size_t)maxApdu), id);
    if (!n) {
        // it may fit a larger APDU than this device takes, or never be encodable
        const bool fits = encode(buf + hdr, sizeof buf - hdr, id) != 0;
        return refuse(fits ? RequestError::TooLong : RequestError::Unencodable);
    }
    FinishBvlc(buf, hdr + n);
    // The transaction starts before the send, so Advance can repeat the stored datagram even if
    // this first send fails.
    tsm_->Start(id, ep, addr, service, buf, hdr + n);
    // A failed send is not final: the transaction sends it again.
    send_(buf, hdr + n, addr.Ip());
    return id;
}

// The lambda captures the request by reference, which holds because Request calls it only before
// returning.
uint8_t Core::ReadProperty(Endpoint* ep, uint32_t device, const ReadPropertyRequest& r, RequestError* why)
{
    return Request(
        ep, device, kSvcReadProperty,
        [&r](uint8_t* b, size_t cap, uint8_t id) { return EncodeReadProperty(b, cap, id, r); }, why);
}

uint8_t Core::WriteProperty(Endpoint* ep, uint32_t device, const WritePropertyRequest& r, RequestError* why)
{
    return Request(
        ep, device, kSvcWriteProperty,
        [&r](uint8_t* b, size_t cap, uint8_t id) { return EncodeWriteProperty(b, cap, id, r); }, why);
}

uint8_t Core::SubscribeCov(Endpoint* ep, uint32_t device, const SubscribeCovRequest& r, RequestError* why)
{
    return Request(
        ep, device, kSvcSubscribeCov,
        [&r](uint8_t* b, size_t cap, uint8_t id) { return EncodeSubscribeCov(b, cap, id, r); }, why);
}

// Each retry the TSM asks for resends the stored datagram to the slot's peer. The registration
// timer counts down only on positive steps and runs RegistrationDue once it reaches zero or below.
void Core::Advance(int64_t ms)
{
    tsm_->Advance(ms, [this](const Tsm::Slot& s) {
        ++stats_.retries;
        send_(s.request, s.len, s.peer.Ip());
    });
    if (fd_.on && ms > 0) {
        fd_.dueMs -= ms;
        if (fd_.dueMs <= 0)
            RegistrationDue();
    }
}

// ---- foreign device -------------------------------------------------------------

namespace {

// Half the time to live: a renewal lands well before the BBMD drops us.
int64_t RenewalMs(const ForeignDevice& fd)
{
    // ttlSec is in seconds, so ttlSec * 500 ms is half of it: a ttl of 60 renews every 30000 ms.
    return std::max<int64_t>(500, (int64_t)fd.ttlSec * 500);
}

}  // namespace

// Resets all foreign-device state and clamps the ttl into 1..65535 seconds, so 0 becomes 1. The
// first registration goes out at once.
void Core::SetForeignDevice(IpPort bbmd, unsigned ttlSec)
{
    fd_ = ForeignDevice{};
    fd_.on = true;
    fd_.bbmd = bbmd;
    fd_.ttlSec = (uint16_t)std::max(1u, std::min(ttlSec, 65535u));
    Register();
}

// Each send counts a try and marks the round as waiting. The next check comes one transaction
// timeout later (at least 1 ms), so unanswered registrations repeat at the TSM's pace.
void Core::Register()
{
    uint8_t buf[8];
    size_t n = WriteRegisterForeignDevice(buf, sizeof buf, fd_.ttlSec);
    ++stats_.registrations;
    // a datagram that did not go counts as one without an answer
    send_(buf, n, fd_.bbmd);
    fd_.waiting = true;
    ++fd_.tries;
    fd_.dueMs = std::max<int64_t>(1, tsm_->TimeoutMs());
}

// While waiting, a round ends when tries exceeds the TSM's retry count. With 3 retries, Register
// brings tries to 1, 2, 3, 4; at the fourth expiry 4 > 3, so noAnswer is reported to every
// endpoint and the next round waits a renewal period. A renewal that is not waiting starts again
// from zero tries.
void Core::RegistrationDue()
{
    if (fd_.waiting && fd_.tries > tsm_->Retries()) {
        // a round without an answer: reported, and tried again later
        fd_.waiting = false;
        fd_.registered = false;
        fd_.tries = 0;
        fd_.dueMs = RenewalMs(fd_);
        Event ev;
        ev.kind = Event::kBvlcResult;
        ev.peer = Address::FromIp(fd_.bbmd);
        ev.noAnswer = true;
        Report(ev);
        return;
    }
    if (!fd_.waiting)
        fd_.tries = 0;
    Register();
}

// Results from anything but our BBMD, or with no foreign-device registration, are counted and
// dropped. Only a Success that ends a waiting round marks us registered. A registration NAK while
// waiting gives up until the next renewal; outside a round it is still reported but changes no
// state.
void Core::OnBvlcResult(const Bvlc& b)
{
    if (!fd_.on || b.source != fd_.bbmd) {
        ++stats_.swallowed;  // only our BBMD has anything to tell us
        return;
    }
    Event ev;
    ev.kind = Event::kBvlcResult;
    ev.peer = Address::FromIp(fd_.bbmd);
    ev.bvlcResult = b.resultCode;
    switch (b.resultCode) {
    case kBvlcSuccess:
        if (!fd_.waiting) {
            ++stats_.swallowed;  // a repeat: we are registered already
            return;
        }
        fd_.registered = true;
        fd_.waiting = false;
        fd_.tries = 0;
        fd_.dueMs = RenewalMs(fd_);
        break;
    case kBvlcRegisterForeignDeviceNak:
        if (fd_.waiting) {
            fd_.registered = false;
            fd_.waiting = false;
            fd_.tries = 0;
            fd_.dueMs = RenewalMs(fd_);
        }
        break;
    case kBvlcDistributeBroadcastNak:
        // the BBMD does not know us (restarted, or our entry expired):
        // registered again at once
        fd_.registered = false;
        // A registration already in flight is left to run; otherwise a new round starts from zero
        // tries.
        if (!fd_.waiting) {
            fd_.tries = 0;
            Register();
        }
        break;
    default:
        break;
    }
    ++stats_.bvlcResults;
    Report(ev);
}

// Frames an APDU we send in reply and sends it to `to`. It returns an empty string on success, and
// also when it cannot frame the APDU (no header, n of 0 or too long), so an encoder returning 0
// sends nothing. A failed send gives errno's text, or "not sent" when send_ left errno at 0.
std::string Core::SendApdu(const Address& to, const uint8_t* apdu, size_t n)
{
    uint8_t buf[kMaxDatagram];
    size_t hdr = WriteLinkHeader(buf, sizeof buf, to, false, false, false);
    if (!hdr || n == 0 || n > sizeof buf - hdr)
        return "";
    memcpy(buf + hdr, apdu, n);
    FinishBvlc(buf, hdr + n);
    ++stats_.answers;
    errno = 0;
    if (send_(buf, hdr + n, to.Ip()))
        return "";
    const int err = errno;
    return err ? strerror(err) : "not sent";
}

// The datagram passes through the size check, the own-datagram filter, BVLC, NPDU and APDU, then
// is dispatched by PDU type. Each early drop bumps one counter. polling receives the events that
// no bound endpoint claims.
void Core::HandleDatagram(Endpoint* polling, const uint8_t* p, size_t n, IpPort from)
{
    ++stats_.received;
    if (n > kMaxDatagram) {
        ++stats_.badLink;
        return;
    }
    if (IsOwn(from)) {
        ++stats_.own;
        return;
    }
    Bvlc b;
    switch (ParseBvlc(p, n, from, &b)) {
    case BvlcResult::Dropped:
        ++stats_.badLink;
        return;
    case BvlcResult::Result:
        OnBvlcResult(b);
        return;
    case BvlcResult::Npdu:
        break;
    }
    // A forwarded NPDU names its original source in b.source, so one of our own broadcasts coming
    // back through the BBMD is dropped here too.
    if (b.function == kBvlcForwardedNpdu && IsOwn(b.source)) {
        ++stats_.own;
        return;
    }
    Npdu m;
    if (ParseNpdu(b.npdu, b.npduLen, &m) != NpduResult::Apdu) {
        ++stats_.badLink;
        return;
    }
    // The peer starts as the link source; when the NPDU carries a source network, that network and
    // MAC are added so replies can be routed back.
    Address src = Address::FromIp(b.source);
    if (m.hasSource) {
        src.net = m.snet;
        src.len = m.slen;
        memcpy(src.adr, m.sadr, m.slen);
    }
    Apdu a;
    if (!ParseApdu(m.apdu, m.apduLen, &a)) {
        ++stats_.badApdu;
        return;
    }
    switch (a.type) {
    case kPduConfirmed:
        OnConfirmed(polling, src, a);
        break;
    case kPduUnconfirmed:
        OnUnconfirmed(polling, src, a);
        break;
    default:
        OnAnswer(polling, src, a);
        break;
    }
}

// Reports a confirmed COV notification we refused (segmented or undecodable) to polling, together
// with the text of any failure to send the abort.
void Core::RefuseCov(Endpoint* polling, const Address& src, const Apdu& a, Event::CovFault fault,
                     const std::string& sendError)
{
    Event ev;
    ev.kind = Event::kCov;
    ev.peer = src;
    ev.confirmed = true;
    ev.invokeId = a.invokeId;
    ev.service = kSvcConfirmedCovNotification;
    ev.covFault = fault;
    ev.sendError = sendError;
    Deliver(polling, std::move(ev));
}

// Segmented requests are aborted without reading their data. Only ReadProperty and confirmed COV
// notifications are served; any other service is rejected as unrecognized.
void Core::OnConfirmed(Endpoint* polling, const Address& src, const Apdu& a)
{
    uint8_t out[kMaxApdu];
    if (a.segmented) {
        ++stats_.segmented;
        std::string err =
            SendApdu(src, out, EncodeAbort(out, sizeof out, a.invokeId, kAbortSegmentationNotSupported, true));
        // the sender of a notification is not known before it decodes: the
        // line that polled hears of it
        if (a.service == kSvcConfirmedCovNotification)
            RefuseCov(polling, src, a, Event::kCovSegmented, err);
        return;
    }
    switch (a.service) {
    case kSvcReadProperty: {
        ReadPropertyRequest r;
        if (!DecodeReadPropertyRequest(a.data, a.len, &r)) {
            ++stats_.badApdu;
            SendApdu(src, out, EncodeReject(out, sizeof out, a.invokeId, kRejectInvalidTag));
            return;
        }
        OwnRead(src, a.invokeId, r);
        return;
    }
    case kSvcConfirmedCovNotification: {
        Event ev;
        if (!DecodeCovNotification(a.data, a.len, &ev.cov)) {
            ++stats_.badApdu;
            std::string err = SendApdu(src, out, EncodeAbort(out, sizeof out, a.invokeId, kAbortOther, true));
            RefuseCov(polling, src, a, Event::kCovUndecodable, err);
            return;
        }
        // Every decodable notification is acknowledged, whoever sent it: the
        // sender would otherwise repeat it.
        ev.sendError = SendApdu(src, out, EncodeSimpleAck(out, sizeof out, a.invokeId, kSvcConfirmedCovNotification));
        ev.kind = Event::kCov;
        ev.confirmed = true;
        ev.invokeId = a.invokeId;
        ev.service = kSvcConfirmedCovNotification;
        OnCov(polling, src, std::move(ev));
        return;
    }
    default:
        SendApdu(src, out, EncodeReject(out, sizeof out, a.invokeId, kRejectUnrecognizedService));
        return;
    }
}

// Unconfirmed services never get a reply; undecodable ones are only counted.
void Core::OnUnconfirmed(Endpoint* polling, const Address& src, const Apdu& a)
{
    switch (a.service) {
    case kSvcIAm: {
        IAm i;
        if (!DecodeIAm(a.data, a.len, &i)) {
            ++stats_.badApdu;
            return;
        }
        OnIAm(polling, src, i);
        return;
    }
    case kSvcWhoIs: {
        // Our device 4194303 is the wildcard instance: announcing it would make
        // every host running us one duplicate device, and nobody needs to find us.
        bacnet::WhoIs w;
        if (!DecodeWhoIs(a.data, a.len, &w))
            ++stats_.badApdu;
        else
            ++stats_.whoIs;
        return;
    }
    case kSvcUnconfirmedCovNotification: {
        Event ev;
        if (!DecodeCovNotification(a.data, a.len, &ev.cov)) {
            ++stats_.badApdu;
            return;
        }
        ev.kind = Event::kCov;
        ev.service = kSvcUnconfirmedCovNotification;
        OnCov(polling, src, std::move(ev));
        return;
    }
    default:
        return;  // services we do not take
    }
}

// An I-Am goes to every endpoint wanting the device, or to polling unmatched when none do. The
// first one binds the device; a later one from the same address only refreshes maxApdu, so an
// announced 20 is stored as 50. One from another address is a conflict that carries the bound
// address and leaves the cache unchanged.
void Core::OnIAm(Endpoint* polling, const Address& src, const IAm& iam)
{
    Event ev;
    ev.kind = Event::kIAm;
    ev.peer = src;
    ev.iam = iam;
    std::vector<Endpoint*> asked;
    for (auto& e : eps_) {
        if (e->wanted.count(iam.device))
            asked.push_back(e.get());
    }
    if (asked.empty()) {
        Deliver(polling, std::move(ev));
        return;
    }
    unsigned maxApdu = std::max(50u, std::min(iam.maxApdu, (uint32_t)kMaxApdu));
    auto it = cache_.find(iam.device);
    if (it == cache_.end()) {
        cache_[iam.device] = CacheEntry{src, maxApdu};
        ev.matched = true;
    } else if (it->second.address == src) {
        it->second.maxApdu = maxApdu;
        ev.matched = true;
    } else {
        // A bound device keeps its address until its line clears it.
        ev.conflict = true;
        ev.boundAddress = it->second.address;
    }
    for (Endpoint* e : asked)
        Deliver(e, Event(ev));
}

// A notification is matched only when its device is cached at exactly src. Each endpoint wanting
// it then gets a copy, and the last one gets the original by move. Otherwise it goes to polling
// unmatched.
void Core::OnCov(Endpoint* polling, const Address& src, Event&& ev)
{
    ev.peer = src;
    auto it = cache_.find(ev.cov.device);
    std::vector<Endpoint*> bound;
    if (it != cache_.end() && it->second.address == src) {
        for (auto& e : eps_) {
            if (e->wanted.count(ev.cov.device))
                bound.push_back(e.get());
        }
    }
    if (bound.empty()) {
        Deliver(polling, std::move(ev));
        return;
    }
    ev.matched = true;
    for (size_t i = 0; i + 1 < bound.size(); ++i)
        Deliver(bound[i], Event(ev));
    Deliver(bound.back(), std::move(ev));
}

// Segment ACKs and aborts with the server flag clear never match a transaction, since the device
// aborts a transaction of its own.
void Core::OnAnswer(Endpoint* polling, const Address& src, const Apdu& a)
{
    Event ev;
    ev.peer = src;
    ev.invokeId = a.invokeId;
    ev.service = a.service;
    if (a.type == kPduSegmentAck) {
        ++stats_.unmatched;  // we never send segments
        return;
    }
    if (a.type == kPduAbort && !a.server) {
        // The device aborts a transaction of its own (a notification it sent).
        ++stats_.unmatched;
        ev.kind = Event::kAbort;
        ev.service = 0;
        ev.reason = a.service;
        Deliver(polling, std::move(ev));
        return;
    }
    Tsm::Slot* s = tsm_->Match(a.invokeId, src);
    bool carriesService = a.type == kPduSimpleAck || a.type == kPduComplexAck || a.type == kPduError;
    // An answer naming a different service than its slot is unmatched. Rejects and Aborts carry a
    // reason instead of a service, so they match on invoke ID and source alone.
    if (s && carriesService && s->service != a.service)
        s = nullptr;
    // Unmatched ACKs are dropped, while unmatched Errors, Rejects and Aborts still reach polling.
    if (!s && (a.type == kPduSimpleAck || a.type == kPduComplexAck)) {
        ++stats_.unmatched;  // duplicates and strangers' ACKs
        return;
    }
    switch (a.type) {
    case kPduSimpleAck:
        ev.kind = Event::kSimpleAck;
        break;
    case kPduComplexAck:
        if (a.segmented) {
            // We asked for an unsegmented answer: the transaction fails, and the
            // server hears why.
            ++stats_.segmented;
            // The slot is marked failed, and the abort goes out with the server flag clear because
            // we are the client here.
            tsm_->MarkFailed(a.invokeId);
            uint8_t out[8];
            SendApdu(src, out, EncodeAbort(out, sizeof out, a.invokeId, kAbortSegmentationNotSupported, false));
            return;
        }
        if (a.service == kSvcReadProperty) {
            ReadPropertyAck r;
            if (!DecodeReadPropertyAck(a.data, a.len, &r)) {
                // the transaction stays (a repeat may decode); its line hears of it
                ++stats_.badApdu;
                ev.kind = Event::kComplexAck;
                ev.undecodable = true;
                ev.matched = true;
                // s is non-null here, since unmatched complex ACKs returned above. Without
                // MarkAnswered, and with TakeEvents skipping undecodable events, the slot keeps
                // waiting for a repeat.
                Deliver(static_cast<Endpoint*>(const_cast<void*>(s->owner)), std::move(ev));
                return;
            }
            ev.property.object = r.object;
            ev.property.property = r.property;
            ev.property.index = r.index;
            // Only ReadProperty ACKs are decoded; other complex ACKs arrive with just kind,
            // service and invoke ID.
            ev.value.assign(r.value, r.value + r.valueLen);
        }
        ev.kind = Event::kComplexAck;
        break;
    case kPduError:
        // An undecodable Error is dropped, and its transaction stays open.
        if (!DecodeError(a.data, a.len, &ev.error)) {
            ++stats_.badApdu;
            return;
        }
        ev.kind = Event::kError;
        break;
    case kPduReject:
        ev.kind = Event::kReject;
        ev.reason = a.service;
        ev.service = s ? s->service : 0;
        break;
    case kPduAbort:
        ev.kind = Event::kAbort;
        ev.reason = a.service;
        ev.server = true;
        ev.service = s ? s->service : 0;
        break;
    default:
        return;
    }
    if (!s) {
        ++stats_.unmatched;
        Deliver(polling, std::move(ev));
        return;
    }
    ev.matched = true;
    Endpoint* owner = static_cast<Endpoint*>(const_cast<void*>(s->owner));
    // The transaction is marked answered before delivery. If the owner refuses the event, the
    // invoke ID is freed at once, since TakeEvents will never see that answer.
    tsm_->MarkAnswered(a.invokeId);
    if (!Deliver(owner, std::move(ev)))
        tsm_->Release(a.invokeId);
}

// Serves only our own device object: any other object gets unknown-object. Properties are checked
// before the index, so an unknown property wins over an array index on it, and a known property
// with an index gets property-is-not-an-array.
void Core::OwnRead(const Address& src, uint8_t invokeId, const ReadPropertyRequest& r)
{
    uint8_t out[kMaxApdu];
    auto error = [&](uint32_t cls, uint32_t code) {
        SendApdu(src, out, EncodeError(out, sizeof out, invokeId, kSvcReadProperty, cls, code));
    };
    if (r.object.type != kObjectDevice || r.object.instance != kOwnInstance)
        return error(kErrorClassObject, kErrorUnknownObject);
    AppValue v;
    switch (r.property) {
    case kPropObjectIdentifier:
        v = MakeObjectId(kObjectDevice, kOwnInstance);
        break;
    case kPropObjectName:
        v = MakeCharString(kOwnDeviceName);
        break;
    case kPropObjectType:
        v = MakeEnumerated(kObjectDevice);
        break;
    case kPropSystemStatus:
        v = MakeEnumerated(0);  // operational
        break;
    case kPropVendorIdentifier:
        v = MakeUnsigned(kOwnVendorId);
        break;
    case kPropProtocolVersion:
        v = MakeUnsigned(1);
        break;
    case kPropMaxApduLengthAccepted:
        v = MakeUnsigned(kMaxApdu);
        break;
    case kPropSegmentationSupported:
        v = MakeEnumerated(3);  // no-segmentation
        break;
    default:
        return error(kErrorClassProperty, kErrorUnknownProperty);
    }
    if (r.index != kArrayAll)
        return error(kErrorClassProperty, kErrorPropertyIsNotAnArray);
    SendApdu(src, out, EncodeReadPropertyAck(out, sizeof out, invokeId, r, v));
}

}  // namespace bacnet
