// The process-wide context (socket, core, clock) and the endpoints on it.
#include "Endpoint.h"

#include <time.h>

#include <mutex>

namespace bacnet {

namespace {

int64_t SteadyMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Monotonic milliseconds, unaffected by wall-clock changes; tv_sec 5 with tv_nsec 250000000
    // gives 5250.
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Shared by every endpoint; lastNow and haveNow let Poll turn clock readings into elapsed time for
// the core, and users decides when it is deleted.
struct Context {
    UdpSocket socket;
    Core core;
    Endpoint::Clock clock;
    int64_t lastNow = 0;
    bool haveNow = false;
    unsigned users = 0;

    // The core's send function goes through this context's socket; socket is declared before core,
    // so it is constructed first and destroyed last.
    Context() : core([this](const uint8_t* p, size_t n, IpPort to) { return socket.Send(p, n, to); }) {}
};

// Never destroyed: an endpoint that outlives static destruction still locks it.
std::mutex& Mu()
{
    static std::mutex* m = new std::mutex;
    return *m;
}

Context* g_ctx = nullptr;  // exists while it has users
// Counts socket openings across contexts; it is never reset when a context is deleted.
unsigned g_setups = 0;

}  // namespace

Endpoint::Endpoint(Handler handler, Clock clock) : handler_(std::move(handler))
{
    std::lock_guard<std::mutex> lock(Mu());
    if (!g_ctx) {
        g_ctx = new Context;
        // Only the first endpoint's clock is used; clocks given to later endpoints while the
        // context exists are ignored.
        g_ctx->clock = clock ? std::move(clock) : Clock(SteadyMs);
    }
    ++g_ctx->users;
    ep_ = g_ctx->core.AddEndpoint();
}

Endpoint::~Endpoint()
{
    std::lock_guard<std::mutex> lock(Mu());
    // The endpoint leaves the core before the context may be deleted with it.
    g_ctx->core.RemoveEndpoint(ep_);
    if (--g_ctx->users == 0) {
        delete g_ctx;  // the last user closes the socket
        g_ctx = nullptr;
    }
}

std::string Endpoint::SetUp(const std::string& name)
{
    std::lock_guard<std::mutex> lock(Mu());
    Context* c = g_ctx;
    // Settings are read and the socket opened only once per context; later calls only select an
    // interface.
    if (!c->socket.IsOpen()) {
        DatalinkSettings s = SettingsFromEnvironment();
        uint32_t bbmd = 0;
        if (!s.bbmdAddress.empty()) {
            // a BBMD that cannot be named keeps the layer down: without it the
            // devices behind it are never found
            std::string err = ResolveIpv4(s.bbmdAddress, &bbmd);
            // Resolving before opening means a bad BBMD leaves the socket closed, so the next
            // SetUp tries everything again.
            if (!err.empty())
                return "BACNET_BBMD_ADDRESS " + err;
        }
        std::string err = c->socket.Open(s.port);
        if (!err.empty())
            return err;
        // Port, timing and registration are applied only after the bind has succeeded.
        c->core.SetPort(s.port);
        c->core.SetTiming(s.apduTimeoutMs, s.apduRetries);
        if (!s.bbmdAddress.empty())
            c->core.SetForeignDevice(IpPort{bbmd, s.bbmdPort}, s.bbmdTtlSec);
        ++g_setups;
    }
    Interface i;
    std::string err = FindInterface(name, &i);
    if (!err.empty()) {
        // A failed interface lookup marks this endpoint down and clears its interface, but the
        // shared socket stays open.
        c->core.SetInterface(ep_, false, 0, 0);
        iface_ = Interface{};
        return err;
    }
    iface_ = i;
    c->core.SetInterface(ep_, true, i.ip, i.broadcast);
    return "";
}

bool Endpoint::IsUp() const
{
    std::lock_guard<std::mutex> lock(Mu());
    return g_ctx->socket.IsOpen() && ep_->up;
}

Interface Endpoint::GetInterface() const
{
    std::lock_guard<std::mutex> lock(Mu());
    return iface_;
}

void Endpoint::SetAccepting(bool on)
{
    std::lock_guard<std::mutex> lock(Mu());
    g_ctx->core.SetAccepting(ep_, on);
}

bool Endpoint::Accepting() const
{
    std::lock_guard<std::mutex> lock(Mu());
    return ep_->accepting;
}

int Endpoint::Poll(int timeoutMs)
{
    Context* c = g_ctx;  // stays while this endpoint exists
    bool open;
    {
        std::lock_guard<std::mutex> lock(Mu());
        int64_t now = c->clock();
        // Time only moves forward: with lastNow 1000, a reading of 1250 advances the core by 250;
        // a reading of 900 advances nothing and keeps lastNow at 1000.
        if (c->haveNow && now > c->lastNow)
            c->core.Advance(now - c->lastNow);
        if (!c->haveNow || now > c->lastNow) {
            c->lastNow = now;
            c->haveNow = true;
        }
        open = c->socket.IsOpen();
    }
    // The socket is only closed by the last endpoint, so it stays open here.
    if (open && c->socket.Wait(timeoutMs)) {
        uint8_t buf[kMaxDatagram];
        IpPort from;
        // At most kPollDatagramsMax datagrams per call, each under its own lock, so other threads
        // can interleave between them.
        for (int i = 0; i < kPollDatagramsMax; ++i) {
            std::lock_guard<std::mutex> lock(Mu());
            size_t n = c->socket.Receive(buf, sizeof buf, &from);
            if (n == 0)
                break;
            c->core.HandleDatagram(ep_, buf, n, from);  // a cut datagram (n > size) is only counted
        }
    }
    std::vector<Event> events;
    {
        std::lock_guard<std::mutex> lock(Mu());
        // Events are taken under the lock, but handlers run after it is released, so a handler can
        // call this endpoint's locking methods without deadlocking on the non-recursive mutex.
        events = c->core.TakeEvents(ep_);
    }
    for (const Event& ev : events) {
        if (handler_)
            handler_(ev);
    }
    // Counts the events taken, even when there is no handler.
    return (int)events.size();
}

bool Endpoint::Bind(uint32_t device, Address* addr, unsigned* maxApdu)
{
    std::lock_guard<std::mutex> lock(Mu());
    return g_ctx->core.Bind(ep_, device, addr, maxApdu);
}

void Endpoint::ClearBinding(uint32_t device)
{
    std::lock_guard<std::mutex> lock(Mu());
    g_ctx->core.ClearBinding(device);
}

bool Endpoint::SetStaticBinding(uint32_t device, const Address& addr, unsigned maxApdu)
{
    std::lock_guard<std::mutex> lock(Mu());
    return g_ctx->core.SetStatic(ep_, device, addr, maxApdu);
}

bool Endpoint::SendWhoIs(uint32_t device)
{
    std::lock_guard<std::mutex> lock(Mu());
    return g_ctx->socket.IsOpen() && g_ctx->core.WhoIs(ep_, device);
}

uint8_t Endpoint::ReadProperty(uint32_t device, const ReadPropertyRequest& r, RequestError* why)
{
    std::lock_guard<std::mutex> lock(Mu());
    // A closed socket is reported as Closed before the core is asked.
    if (!g_ctx->socket.IsOpen()) {
        if (why)
            *why = RequestError::Closed;
        return 0;
    }
    return g_ctx->core.ReadProperty(ep_, device, r, why);
}

uint8_t Endpoint::WriteProperty(uint32_t device, const WritePropertyRequest& r, RequestError* why)
{
    std::lock_guard<std::mutex> lock(Mu());
    if (!g_ctx->socket.IsOpen()) {
        if (why)
            *why = RequestError::Closed;
        return 0;
    }
    return g_ctx->core.WriteProperty(ep_, device, r, why);
}

uint8_t Endpoint::SubscribeCov(uint32_t device, const SubscribeCovRequest& r, RequestError* why)
{
    std::lock_guard<std::mutex> lock(Mu());
    if (!g_ctx->socket.IsOpen()) {
        if (why)
            *why = RequestError::Closed;
        return 0;
    }
    return g_ctx->core.SubscribeCov(ep_, device, r, why);
}

bool Endpoint::InvokeIdFree(uint8_t id) const
{
    std::lock_guard<std::mutex> lock(Mu());
    return g_ctx->core.IsFree(ep_, id);
}

bool Endpoint::InvokeIdFailed(uint8_t id) const
{
    std::lock_guard<std::mutex> lock(Mu());
    return g_ctx->core.IsFailed(ep_, id);
}

void Endpoint::FreeInvokeId(uint8_t id)
{
    std::lock_guard<std::mutex> lock(Mu());
    g_ctx->core.Free(ep_, id);
}

void Endpoint::ResetNextInvokeId()
{
    std::lock_guard<std::mutex> lock(Mu());
    g_ctx->core.ResetNextId(ep_);
}

uint64_t Endpoint::EventsDropped() const
{
    std::lock_guard<std::mutex> lock(Mu());
    return ep_->dropped;
}

unsigned Endpoint::SetUpCount()
{
    std::lock_guard<std::mutex> lock(Mu());
    return g_setups;
}

Stats Endpoint::GetStats()
{
    std::lock_guard<std::mutex> lock(Mu());
    // These static accessors may run with no context; they then return zeroed values.
    return g_ctx ? g_ctx->core.GetStats() : Stats{};
}

ForeignDevice Endpoint::Foreign()
{
    std::lock_guard<std::mutex> lock(Mu());
    return g_ctx ? g_ctx->core.Foreign() : ForeignDevice{};
}

uint16_t Endpoint::Port()
{
    std::lock_guard<std::mutex> lock(Mu());
    // 0 when there is no context or its socket is not open.
    return g_ctx && g_ctx->socket.IsOpen() ? g_ctx->core.Port() : 0;
}

}  // namespace bacnet
