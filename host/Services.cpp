// The service table: registry look-ups, the slots that are neither value records,
// routing nor logs (line wait, activity, flags, tag look-up, properties, timers,
// time, transports) and the table itself.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "HostImpl.h"

namespace kvohost {

// Every look-up below that touches hosts, property handles or records takes reg().mu; host state
// itself is guarded separately by each host's mu.
Registry& reg()
{
    static Registry* r = new Registry;  // never destroyed: line threads may outlive statics
    return *r;
}

// When set, this thread's host; otherwise currentHost() falls back to the last registered host.
thread_local Impl* tlHost = nullptr;

std::atomic<uint64_t> g_registryGen{1};

ThreadState& threadState()
{
    // Created on first use per thread. Its vectors are kept between calls, so svcLineWait reuses
    // their storage instead of allocating on every wait.
    thread_local std::unique_ptr<ThreadState> state;
    if (!state)
        state = std::make_unique<ThreadState>();
    return *state;
}

// ---- registry lookups ----------------------------------------------------------
void complain(const char* what)
{
    fprintf(stderr, "kvohost: %s\n", what);
}

// Driver records are named "transport" in messages; a value outside the enum gives "?".
const char* kindName(RecKind k)
{
    switch (k) {
    case RecKind::Line: return "line";
    case RecKind::Tag: return "tag";
    case RecKind::Node: return "node";
    case RecKind::Driver: return "transport";
    }
    return "?";
}

// Returns nullptr when the thread has no host and none is registered.
Impl* currentHost()
{
    if (tlHost)
        return tlHost;
    std::lock_guard<std::mutex> g(reg().mu);
    return reg().hosts.empty() ? nullptr : reg().hosts.back();
}

// The handle carries hostId in its high 32 bits and the 1-based set count in its low half.
// Example: host 2's first set gives 0x0000000200000001, so no handle is 0.
kvoPropHandle Impl::newPropSet()
{
    propSets.push_back(std::make_unique<PropSet>());
    kvoPropHandle h = (uint64_t(hostId) << 32) | uint64_t(propSets.size());
    std::lock_guard<std::mutex> g(reg().mu);
    reg().props[h] = {this, propSets.back().get()};
    return h;
}

namespace {

// ---- services ------------------------------------------------------------------
uint32_t timerNextLocked(LineSide* ls, int64_t now)
{
    // Deadlines are absolute steadyMs values, and 0 means unarmed. With none armed the wait is
    // 1000 ms; a past deadline gives 0. Example: now 5000 with deadlines 0, 5200 and 5100 gives
    // 100. The caller holds timerMu.
    int64_t best = -1;
    for (int64_t d : ls->timers)
        if (d && (best < 0 || d < best))
            best = d;
    if (best < 0)
        return 1000;
    return best <= now ? 0 : uint32_t(std::min<int64_t>(best - now, 0x7FFFFFFF));
}

// Returns 1 when work is already pending or the poll saw any event, 0 on timeout or poll error. An
// unknown line just sleeps ms and returns 0.
int svcLineWait(kvoLine* line, uint32_t ms)
{
    auto [h, ls] = lookup<LineSide>(line);
    if (!h) {
        ServiceCall call;
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return 0;
    }
    ls->settled.store(true);
    ThreadState& ts = threadState();
    // The per-thread vectors are cleared, not replaced, so their capacity carries over between
    // waits.
    std::vector<pollfd>& fds = ts.waitFds;
    std::vector<DriverSide*>& drivers = ts.waitDrivers;
    std::vector<size_t>& firstFd = ts.waitFirstFd;
    fds.clear();
    drivers.clear();
    firstFd.clear();
    uint32_t timeout = ms;
    {
        std::lock_guard<std::mutex> g(h->mu);
        h->reclaim();
        if (!ls->routed.empty() || !ls->msgs.empty() || (kvoLineFlags(ls->rec) & KVO_LINE_FINISH)) {
            // no look at the transports this time: their next polls ask the kernel
            for (DriverSide* d : ls->drivers)
                d->quiet.store(false, std::memory_order_relaxed);
            ServiceCall call;
            return 1;
        }
        {
            std::lock_guard<std::mutex> t(ls->timerMu);
            // The wait is cut short to the earliest timer deadline, so an expired timer ends it.
            timeout = std::min(timeout, timerNextLocked(ls, steadyMs()));
        }
        // The line's event descriptor always comes first, so fds[0] below is the wake signal and
        // transport descriptors start at index 1.
        fds.push_back({ls->eventFd, POLLIN, 0});
        // The driver list is copied under the lock, and the transports are then used without it,
        // which their logging lambdas need because they take h->mu themselves.
        drivers.assign(ls->drivers.begin(), ls->drivers.end());
    }
    // the line's own transports: only this thread uses them
    auto now = std::chrono::steady_clock::now();
    for (DriverSide* d : drivers) {
        // housekeep runs before waitFds, because it may close descriptors that waitFds would
        // otherwise add.
        d->transport->housekeep(now);
        // firstFd[k] is where driver k's descriptors start. Example: driver A adds one and driver
        // B none, so firstFd is {1, 2} with fds.size() 2, and B's range is empty.
        firstFd.push_back(fds.size());
        d->transport->waitFds(fds);
    }
    readerBlocks();
    // The timeout is clamped to fit poll's int argument.
    int r = ::poll(fds.data(), nfds_t(fds.size()), int(std::min<uint32_t>(timeout, 0x7FFFFFFF)));
    readerWakes();
    if (r > 0 && (fds[0].revents & POLLIN)) {
        ls->wakePending = false;  // before the read: a wake after it writes again
        uint64_t cnt;
        // The byte count is not used; the read only consumes the pending wake.
        ssize_t n = ::read(ls->eventFd, &cnt, sizeof cnt);
        (void)n;
    }
    // A transport whose descriptors the wait saw quiet has nothing new: its next
    // poll keeps the state it has instead of asking the kernel again.
    for (size_t k = 0; k < drivers.size(); ++k) {
        size_t end = k + 1 < drivers.size() ? firstFd[k + 1] : fds.size();
        // After a poll error no transport is marked quiet. After a timeout every one is, including
        // a transport that added no descriptor.
        bool quiet = r >= 0;
        for (size_t i = firstFd[k]; i < end && quiet; ++i)
            quiet = fds[i].revents == 0;
        drivers[k]->quiet.store(quiet, std::memory_order_relaxed);
    }
    return r > 0 ? 1 : 0;
}

// Unlike the other services, no ServiceCall is held here while sleeping.
void svcSleep(uint32_t ms)
{
    readerBlocks();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    readerWakes();
}

uint32_t ticksOf(Impl* h)
{
    // The 32-bit millisecond count wraps around, and the host's tickOffset is added with unsigned
    // wrap-around too.
    return uint32_t(steadyMs()) + (h ? h->opts.tickOffset : 0);
}

// Stamps the line's activity tick and, for groups with autoMain, moves the main line to follow
// which lines are active.
void svcLineSetActive(kvoLine* line, int active)
{
    ServiceCall call;
    auto [h, ls] = lookup<LineSide>(line);
    if (!h)
        return;
    std::lock_guard<std::mutex> g(h->mu);
    kvoStore32(ls->rec, KVO_OFF_LINE_ACTIVE, ticksOf(h));
    ls->active = active != 0;
    GroupSide* gs = ls->group;
    if (!gs || !gs->autoMain)
        return;
    kvoLine* main = kvoGroupMainLine(gs->rec);
    // The first line to become active while the group has no main line takes that role.
    if (ls->active && !main) {
        kvoStorePtr(gs->rec, KVO_OFF_GROUP_MAIN, ls->rec);
        h->hostLog(KVO_TRACE_INFO, "line " + std::to_string(ls->number) + " is the main line of its group");
    } else if (!ls->active && main == ls->rec) {
        // the main line lost its link: another active line of the group takes over
        for (kvoLine* other : gs->lines) {
            LineSide* os = h->sideOf(other);
            // If no other line is active, the inactive line stays recorded as main.
            if (os && os != ls && os->active) {
                kvoStorePtr(gs->rec, KVO_OFF_GROUP_MAIN, other);
                h->hostLog(KVO_TRACE_INFO, "line " + std::to_string(os->number) + " is the main line of its group");
                break;
            }
        }
    }
    // Threads waiting on the host's condition variable re-check the new activity and main line.
    h->cv.notify_all();
}

kvoTag* svcTagFind(kvoNode* node, uint32_t id)
{
    ServiceCall call;
    // The node only has to be a known record: ids are looked up in the host-wide chains map, not
    // per node.
    auto [h, side] = lookup<NodeSide>(node);
    (void)side;
    if (!h)
        return nullptr;
    std::lock_guard<std::mutex> g(h->mu);
    auto it = h->chains.find(id);
    return it == h->chains.end() ? nullptr : it->second;
}

void svcLineSetFlag(kvoLine* line, uint32_t mask, int on)
{
    ServiceCall call;
    auto [h, ls] = lookup<LineSide>(line);
    if (!h)
        return;
    // The flag word is changed before the host lock is taken; the lock is held only to notify
    // waiters.
    if (on)
        kvoLineOrFlags(ls->rec, mask);
    else
        kvoLineAndFlags(ls->rec, ~mask);
    std::lock_guard<std::mutex> g(h->mu);
    h->cv.notify_all();
}

// The int argument is ignored. All five key parts must be integers, or nothing is found.
kvoTag* svcTagFindBySource(kvoLine* line, int, const kvoPropValue* key5)
{
    ServiceCall call;
    if (!key5)
        return nullptr;
    int32_t key[5];
    for (int k = 0; k < 5; ++k) {
        if (key5[k].type != KVO_PROP_INT)
            return nullptr;
        key[k] = key5[k].value.i;
    }
    auto [h, ls] = lookup<LineSide>(line);
    // For an unknown line the current host is searched, and ls stays null, so tags of every line
    // match.
    if (!h)
        h = currentHost();
    if (!h)
        return nullptr;
    std::lock_guard<std::mutex> g(h->mu);
    for (auto& ts : h->tags)
        if (ts->hasSource && (!ls || ts->line == ls) && memcmp(ts->source, key, sizeof key) == 0)
            return ts->rec;
    return nullptr;
}

std::pair<Impl*, PropSet*> propLookup(kvoPropHandle h)
{
    std::lock_guard<std::mutex> g(reg().mu);
    auto it = reg().props.find(h);
    if (it == reg().props.end())
        return {nullptr, nullptr};
    return it->second;
}

void fillProp(const PropEntry& e, kvoPropValue* out)
{
    // The whole value is zeroed first, so union bytes that the chosen type does not use read as 0.
    memset((void*)out, 0, sizeof *out);
    out->type = e.type;
    switch (e.type) {
    case KVO_PROP_BOOL: out->value.b = e.b; break;
    case KVO_PROP_INT: out->value.i = e.i; break;
    case KVO_PROP_DOUBLE: out->value.d = e.d; break;
    case KVO_PROP_TEXT:
        out->value.text.len = e.len;
        // out points at the entry's stored text; the bytes are not copied.
        out->value.text.ptr = e.text;
        break;
    }
}

int svcPropCount(kvoPropHandle handle)
{
    ServiceCall call;
    auto [h, ps] = propLookup(handle);
    if (!h)
        return 0;
    std::lock_guard<std::mutex> g(h->mu);
    return int(ps->items.size());
}

int svcPropGetAt(kvoPropHandle handle, int index, kvoPropValue* out)
{
    ServiceCall call;
    auto [h, ps] = propLookup(handle);
    if (!h || !out)
        return 0;
    std::lock_guard<std::mutex> g(h->mu);
    // Out-of-range indexes, negative ones included, give 0 and leave out untouched.
    if (index < 0 || size_t(index) >= ps->items.size())
        return 0;
    fillProp(ps->items[size_t(index)], out);
    return 1;
}

int svcPropGet(kvoPropHandle handle, const char* key, kvoPropValue* out)
{
    ServiceCall call;
    auto [h, ps] = propLookup(handle);
    if (!h || !key)
        return 0;
    std::lock_guard<std::mutex> g(h->mu);
    // Names are compared exactly, and the first entry with the name is used; a null out only tests
    // whether the key exists.
    for (const PropEntry& e : ps->items)
        if (strcmp(e.name, key) == 0) {
            if (out)
                fillProp(e, out);
            return 1;
        }
    return 0;
}

const char* svcPropNameAt(kvoPropHandle handle, int index)
{
    ServiceCall call;
    auto [h, ps] = propLookup(handle);
    if (!h)
        return nullptr;
    std::lock_guard<std::mutex> g(h->mu);
    if (index < 0 || size_t(index) >= ps->items.size())
        return nullptr;
    return ps->items[size_t(index)].name;
}

// Rejects unknown types and a text with a null pointer but a nonzero length; a null pointer with
// length 0 stores an empty text.
int svcPropSet(kvoPropHandle handle, const char* key, const kvoPropValue* value)
{
    ServiceCall call;
    auto [h, ps] = propLookup(handle);
    if (!h || !key || !value)
        return 0;
    uint32_t type = value->type;
    if (type < KVO_PROP_BOOL || type > KVO_PROP_TEXT)
        return 0;
    if (type == KVO_PROP_TEXT && !value->value.text.ptr && value->value.text.len)
        return 0;
    std::lock_guard<std::mutex> g(h->mu);
    PropEntry e{};
    e.type = type;
    switch (type) {
    case KVO_PROP_BOOL: e.b = value->value.b ? 1 : 0; break;
    case KVO_PROP_INT: e.i = value->value.i; break;
    case KVO_PROP_DOUBLE: e.d = value->value.d; break;
    case KVO_PROP_TEXT: {
        uint32_t len = value->value.text.len;
        const char* p = value->value.text.ptr;
        // texts handed out earlier stay valid: the new one is a new interned string
        e.text = h->intern(p ? std::string(p, len) : std::string());
        e.len = len;
        break;
    }
    }
    // An existing key keeps its name pointer and its position, so indexes used by PropGetAt and
    // PropNameAt still match; a new key is appended.
    for (PropEntry& x : ps->items)
        if (strcmp(x.name, key) == 0) {
            e.name = x.name;
            x = e;
            return 1;
        }
    e.name = h->intern(key);
    ps->items.push_back(e);
    return 1;
}

// Each line has 64 timers, ids 0 to 63. A nonzero ms arms a deadline and 0 disarms: ms 250 at
// steadyMs 10000 stores 10250.
void svcTimerSet(kvoLine* line, int id, uint32_t ms)
{
    ServiceCall call;
    auto [h, ls] = lookup<LineSide>(line);
    if (!h)
        return;
    if (id < 0 || id >= 64) {
        std::lock_guard<std::mutex> g(h->mu);
        h->hostLog(KVO_TRACE_WARNING, "line " + std::to_string(ls->number) + ": timer " + std::to_string(id) +
                                          " does not exist");
        return;
    }
    // no wake: the line arms its own timers, and its next LineWait is bounded by them
    std::lock_guard<std::mutex> g(ls->timerMu);
    ls->timers[id] = ms ? steadyMs() + int64_t(ms) : 0;
}

uint32_t svcTimerNext(kvoLine* line)
{
    ServiceCall call;
    auto [h, ls] = lookup<LineSide>(line);
    if (!h)
        return 1000;
    std::lock_guard<std::mutex> g(ls->timerMu);
    return timerNextLocked(ls, steadyMs());
}

// Returns the id of the earliest expired timer and disarms it. On equal deadlines the lowest id
// wins; -1 means none expired or an unknown line.
int svcTimerTake(kvoLine* line)
{
    ServiceCall call;
    auto [h, ls] = lookup<LineSide>(line);
    if (!h)
        return -1;
    std::lock_guard<std::mutex> g(ls->timerMu);
    int64_t now = steadyMs();
    int best = -1;
    for (int i = 0; i < 64; ++i)
        if (ls->timers[i] && ls->timers[i] <= now && (best < 0 || ls->timers[i] < ls->timers[best]))
            best = i;
    if (best >= 0)
        ls->timers[best] = 0;
    return best;
}

uint32_t svcTimerMask(kvoLine* line)
{
    ServiceCall call;
    auto [h, ls] = lookup<LineSide>(line);
    if (!h)
        return 0;
    std::lock_guard<std::mutex> g(ls->timerMu);
    uint32_t m = 0;
    // Only timers 0 to 31 fit the mask; armed timers 32 to 63 are not reported.
    for (int i = 0; i < 32; ++i)
        if (ls->timers[i])
            m |= 1u << i;
    return m;
}

int svcTimerExpired(kvoLine* line)
{
    ServiceCall call;
    auto [h, ls] = lookup<LineSide>(line);
    if (!h)
        return 0;
    std::lock_guard<std::mutex> g(ls->timerMu);
    int64_t now = steadyMs();
    // Returns 1 if any armed timer is due, without disarming it.
    for (int64_t d : ls->timers)
        if (d && d <= now)
            return 1;
    return 0;
}

double svcTimeNow()
{
    ServiceCall call;
    return wallSeconds();
}

uint32_t svcGetTicks()
{
    ServiceCall call;
    return ticksOf(currentHost());
}

// The line may work, as its plug-in judges it: neither finishing nor stopped,
// and its node is the main server or its group works on a reserve server.
bool lineMayWork(const kvoLine* l)
{
    if (kvoLineFlags(l) & (KVO_LINE_FINISH | KVO_LINE_STOP))
        return false;
    // A line without a group may not work.
    const kvoLineGroup* g = l->group;
    if (!g)
        return false;
    if (g->node && (kvoNodeFlags(g->node) & KVO_NODE_MAIN_SERVER))
        return true;
    return (kvoGroupFlags(g) & KVO_GROUP_WORK_ON_RESERVE) != 0;
}

kvoDriver* svcDriverCreate(kvoLine* line, int kind)
{
    ServiceCall call;
    auto [h, ls] = lookup<LineSide>(line);
    if (!h)
        return nullptr;
    // Only the EXTENDED bit and the low three bits may be set, and the plain kind must lie between
    // TCP client and serial.
    int plain = kind & ~KVO_DRV_EXTENDED;
    if (plain < KVO_DRV_TCP_CLIENT || plain > KVO_DRV_SERIAL || (kind & ~(KVO_DRV_EXTENDED | 7))) {
        std::lock_guard<std::mutex> g(h->mu);
        h->addLog(false, ls->number, KVO_TRACE_ERROR, "kvohost", ("no transport of kind " + std::to_string(kind)).c_str());
        return nullptr;
    }
    auto d = std::make_unique<DriverSide>();
    // The record exists before the transport is built and is freed again if the factory returns
    // none.
    d->rec = newRecord<kvoDriver>();
    d->line = ls;
    d->kind = kind;
    Impl* host = h;
    uint32_t number = ls->number;
    // transports log from their own calls, which run outside the host lock
    const kvoLine* lineRec = ls->rec;
    // The log callback takes the host lock itself, and the second callback re-checks whether the
    // line may work each time it is called.
    d->transport = makeTransport(
        d->rec, kind,
        [host, number](int level, const std::string& text) {
            std::lock_guard<std::mutex> g2(host->mu);
            host->addLog(false, number, level, "Transport", text.c_str());
        },
        [lineRec] { return lineMayWork(lineRec); });
    std::lock_guard<std::mutex> g(h->mu);
    if (!d->transport) {
        freeRecord(d->rec);
        h->addLog(false, ls->number, KVO_TRACE_ERROR, "kvohost", ("no transport of kind " + std::to_string(kind)).c_str());
        return nullptr;
    }
    kvoDriver* rec = d->rec;
    // The line keeps a raw pointer, while the host's drivers list owns the object.
    ls->drivers.push_back(d.get());
    h->drivers.push_back(std::move(d));
    {
        std::lock_guard<std::mutex> g2(reg().mu);
        // Registering the record lets lookup<DriverSide> resolve it in the calls below.
        reg().records[rec] = {h, h->drivers.back().get(), RecKind::Driver};
    }
    return rec;
}

// Transports are used by their line's thread only and live as long as the host:
// calls run outside the host lock.
DriverSide* driverOf(kvoDriver* drv)
{
    // An unknown record is reported on stderr, and the caller then does nothing and returns its
    // empty result.
    auto [h, ds] = lookup<DriverSide>(drv);
    if (!h) {
        complain("transport call with an unknown transport record");
        return nullptr;
    }
    return ds;
}

void svcDriverOpen(kvoDriver* drv)
{
    ServiceCall call;
    if (DriverSide* d = driverOf(drv)) {
        // Any direct use of the transport clears quiet, so the next poll asks the kernel instead
        // of trusting the last wait.
        d->quiet.store(false, std::memory_order_relaxed);
        d->transport->open();
        d->line->settled.store(true);
    }
}

void svcDriverClose(kvoDriver* drv)
{
    ServiceCall call;
    if (DriverSide* d = driverOf(drv)) {
        d->quiet.store(false, std::memory_order_relaxed);
        d->transport->close();
    }
}

int svcDriverWrite(kvoDriver* drv, const void* data, int count, int ms)
{
    ServiceCall call;
    DriverSide* d = driverOf(drv);
    if (!d || !data || count <= 0)
        return 0;
    d->quiet.store(false, std::memory_order_relaxed);
    int n = d->transport->write(data, count, ms);
    // Only positive results count toward the written and read totals; reads are clamped to the
    // buffer size.
    if (n > 0)
        d->written.fetch_add(uint64_t(n), std::memory_order_relaxed);
    return n;
}

int svcDriverRead(kvoDriver* drv, void* buf, int size, int ms)
{
    ServiceCall call;
    DriverSide* d = driverOf(drv);
    if (!d || !buf || size <= 0)
        return 0;
    d->quiet.store(false, std::memory_order_relaxed);
    int n = d->transport->read(buf, size, ms);
    if (n > 0)
        d->read.fetch_add(uint64_t(std::min(n, size)), std::memory_order_relaxed);
    return n;
}

void svcDriverPoll(kvoDriver* drv)
{
    ServiceCall call;
    DriverSide* d = driverOf(drv);
    if (!d)
        return;
    // nothing happened since the line's last wait looked: the state stands
    if (d->quiet.exchange(false, std::memory_order_relaxed))
        return;
    d->transport->poll();
}

// Reserved slots are never called; one that is names itself and stops the process.
template <int N>
void reservedSlot()
{
    fprintf(stderr, "kvohost: reserved service slot %d called\n", N);
    fflush(stderr);
    abort();
}

// The fold expression gives each slot its own reservedSlot instance.
template <int... N>
void fillReserved(kvoReservedFn* slots, std::integer_sequence<int, N...>)
{
    ((slots[N] = &reservedSlot<N>), ...);
}

}  // namespace

void buildServices(kvoSrvInterface& s)
{
    // The table is treated as KVO_SRV_SLOTS function pointers. Every slot first gets an aborting
    // trap, and the assignments below replace the ones that have services, so any slot left over
    // stops the process with its index.
    fillReserved(reinterpret_cast<kvoReservedFn*>(&s), std::make_integer_sequence<int, KVO_SRV_SLOTS>());
    s.TagWrite = svcTagWrite;
    s.MsgSend = svcMsgSend;
    s.RouterGet = svcRouterGet;
    s.MsgReceive = svcMsgReceive;
    s.LineWait = svcLineWait;
    s.Sleep = svcSleep;
    s.LineSetActive = svcLineSetActive;
    s.LineTrace = svcLineTrace;
    s.NodeTrace = svcNodeTrace;
    s.TagFind = svcTagFind;
    s.TagValue = svcTagValue;
    s.LineSetFlag = svcLineSetFlag;
    s.TagFindBySource = svcTagFindBySource;
    s.VariantNew = svcVariantNew;
    s.VariantFree = svcVariantFree;
    s.VariantClear = svcVariantClear;
    s.VariantSetText = svcVariantSetText;
    s.PropCount = svcPropCount;
    s.PropGetAt = svcPropGetAt;
    s.PropGet = svcPropGet;
    s.PropNameAt = svcPropNameAt;
    s.TimerSet = svcTimerSet;
    s.TimerNext = svcTimerNext;
    s.TimerTake = svcTimerTake;
    s.TimerMask = svcTimerMask;
    s.TimerExpired = svcTimerExpired;
    s.TimeNow = svcTimeNow;
    s.GetTicks = svcGetTicks;
    s.DriverCreate = svcDriverCreate;
    s.DriverOpen = svcDriverOpen;
    s.DriverClose = svcDriverClose;
    s.DriverWrite = svcDriverWrite;
    s.DriverRead = svcDriverRead;
    s.DriverPoll = svcDriverPoll;
    s.PropSet = svcPropSet;
}

}  // namespace kvohost
