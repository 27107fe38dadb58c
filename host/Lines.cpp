// Lines: their threads (KvoInit, KvoRun), start and stop, the record look-ups
// of the harness and its controls of lines, groups and the node.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "HostImpl.h"

namespace kvohost {

// Closes the wake descriptor only when one was opened (a negative value means none), then hands
// the line record to freeRecord.
LineSide::~LineSide()
{
    if (eventFd >= 0)
        ::close(eventFd);
    freeRecord(rec);
}

void LineSide::wake() const
{
    // The exchange sets wakePending and returns its old value, so only the first call writes to
    // the descriptor; while the flag stays true, further calls write nothing and the wakes merge
    // into one. The result of the write is ignored.
    if (eventFd >= 0 && !wakePending.exchange(true)) {
        uint64_t one = 1;
        ssize_t r = ::write(eventFd, &one, sizeof one);
        (void)r;
    }
}

// Maps a record pointer back to its side: the monitor is checked first, then the lines are
// searched one by one. A null or unknown pointer gives nullptr.
LineSide* Impl::sideOf(const kvoLine* l)
{
    if (!l)
        return nullptr;
    if (monitor && l == monitor->rec)
        return monitor.get();
    for (auto& s : lines)
        if (s->rec == l)
            return s.get();
    return nullptr;
}

// The reserved number kMonitor goes to the monitor; every other number goes through lineByNumber.
// The callers shown all hold mu.
LineSide* Impl::byNumber(uint32_t n)
{
    if (n == kMonitor)
        return monitor.get();
    auto it = lineByNumber.find(n);
    return it == lineByNumber.end() ? nullptr : it->second;
}

// ---- line threads ----------------------------------------------------------------
void Impl::closeTransports(LineSide* ls)
{
    // The driver list is copied under mu and released after the lock is dropped, so no release
    // runs while mu is held.
    std::vector<DriverSide*> ds;
    {
        std::lock_guard<std::mutex> g(mu);
        ds = ls->drivers;
    }
    for (DriverSide* d : ds)
        d->transport->release();
}

// Body of each line thread. tlHost lets service calls made during run find this host, which
// svcLineTrace uses when the record is unknown. Transports are closed and settled is set before
// the state becomes Ended, so a waiter that sees Ended finds the ports and sockets already
// released. notify_all wakes stop() and waitLineEnded.
void Impl::runThread(LineSide* ls)
{
    tlHost = this;
    readerLineBegin();
    ls->plugin->run(ls->object);
    readerLineEnd();
    closeTransports(ls);  // the run is over: ports and sockets go
    // start() polls this flag during its settle wait; it is stored before mu is taken.
    ls->settled.store(true);
    std::lock_guard<std::mutex> g(mu);
    ls->object = nullptr;
    ls->state = LineState::Ended;
    ls->routed.clear();
    ls->msgs.clear();
    kvoStore32(ls->rec, KVO_OFF_LINE_VALCOUNT, 0);
    kvoStore32(ls->rec, KVO_OFF_LINE_MSGCOUNT, 0);
    ls->active = false;
    // The group's main pointer is cleared only when it points at this line and the main was chosen
    // automatically; a main set by setMainLine (autoMain false) stays after the line ends.
    if (ls->group && kvoGroupMainLine(ls->group->rec) == ls->rec && ls->group->autoMain)
        kvoStorePtr(ls->group->rec, KVO_OFF_GROUP_MAIN, nullptr);
    hostLog(KVO_TRACE_INFO, "line " + std::to_string(ls->number) + " ended");
    cv.notify_all();
}

// ---- records -----------------------------------------------------------------------
kvoSrvInterface* Host::services() { return &d->srv; }
kvoNode* Host::node() { return d->node; }
kvoLine* Host::monitor() { return d->monitor->rec; }

kvoLine* Host::line(uint32_t number)
{
    std::lock_guard<std::mutex> g(d->mu);
    LineSide* ls = d->byNumber(number);
    return ls ? ls->rec : nullptr;
}

kvoTag* Host::tag(uint32_t line, uint32_t id)
{
    std::lock_guard<std::mutex> g(d->mu);
    LineSide* ls = d->byNumber(line);
    if (!ls)
        return nullptr;
    auto it = ls->tags.find(id);
    return it == ls->tags.end() ? nullptr : it->second;
}

kvoTag* Host::findTag(uint32_t id)
{
    std::lock_guard<std::mutex> g(d->mu);
    auto it = d->chains.find(id);
    return it == d->chains.end() ? nullptr : it->second;
}

std::vector<uint32_t> Host::lineNumbers() const
{
    std::lock_guard<std::mutex> g(d->mu);
    std::vector<uint32_t> v;
    for (auto& ls : d->lines)
        v.push_back(ls->number);
    return v;
}

kvoPropHandle Host::properties(uint32_t line)
{
    // line() takes mu itself, so nothing is locked here; an unknown line gives handle 0.
    kvoLine* l = this->line(line);
    return l ? l->propHandle : 0;
}

// ---- running -----------------------------------------------------------------------
bool Host::initLine(uint32_t number)
{
    LineSide* ls;
    {
        std::lock_guard<std::mutex> g(d->mu);
        ls = d->byNumber(number);
        // The monitor, lines without a plug-in and lines past Idle are refused, so each line is
        // initialised at most once.
        if (!ls || ls == d->monitor.get() || !ls->plugin || ls->state != LineState::Idle)
            return false;
    }
    // init runs without mu held, because a trace service call made from init locks mu
    // (svcLineTrace) and would block on a mutex this thread already holds. The previous tlHost is
    // restored afterwards, because the calling thread is not a line thread.
    Impl* prev = tlHost;
    tlHost = d.get();
    readerLineBegin();  // the plug-in may read tag values as a running line does
    void* obj = ls->plugin->init(ls->rec, &d->srv);
    readerLineEnd();
    tlHost = prev;
    std::lock_guard<std::mutex> g(d->mu);
    ls->object = obj;
    // A null object means the plug-in refused. InitFailed is never picked up again by runLine or
    // start, and it never becomes Ended.
    ls->state = obj ? LineState::Inited : LineState::InitFailed;
    d->hostLog(obj ? KVO_TRACE_INFO : KVO_TRACE_ERROR,
               "line " + std::to_string(number) + (obj ? " initialised" : ": the plug-in refused the line"));
    d->cv.notify_all();
    return obj != nullptr;
}

bool Host::runLine(uint32_t number)
{
    std::lock_guard<std::mutex> g(d->mu);
    LineSide* ls = d->byNumber(number);
    // The state moves to Running under mu before the thread exists, so a second call for the same
    // line returns false. The thread keeps the raw ls pointer, and stop() joins it.
    if (!ls || ls->state != LineState::Inited)
        return false;
    ls->state = LineState::Running;
    Impl* h = d.get();
    ls->thread = std::thread([h, ls] { h->runThread(ls); });
    return true;
}

// Runs in three passes: collect the Idle lines that have a plug-in, initialise each one in order,
// then run the accepted ones. A stop request during initialisation returns 0 at once, and lines
// left Inited are run by stop(). After running line i, it waits up to settleMs for that line's run
// to return, polling every 2 ms. For example, with settleMs 100 and three accepted lines, it waits
// after the first and second but not after the third. Returns how many lines were started.
int Host::start(int settleMs, std::function<bool()> stopAsked)
{
    // An empty stopAsked counts as never stopping.
    auto stopping = [&stopAsked] { return stopAsked && stopAsked(); };
    std::vector<uint32_t> numbers;
    {
        std::lock_guard<std::mutex> g(d->mu);
        for (auto& ls : d->lines)
            if (ls->plugin && ls->state == LineState::Idle)
                numbers.push_back(ls->number);
    }
    std::vector<uint32_t> ok;
    for (uint32_t n : numbers) {
        if (stopping())
            return 0;
        if (initLine(n))
            ok.push_back(n);
    }
    int started = 0;
    for (size_t i = 0; i < ok.size(); ++i) {
        // a line initialised and never run is run by stop(), finish flag set
        if (stopping())
            break;
        if (!runLine(ok[i]))
            continue;
        ++started;
        if (settleMs <= 0 || i + 1 == ok.size())
            continue;
        LineSide* ls;
        {
            std::lock_guard<std::mutex> g(d->mu);
            // The pointer is taken under mu; settled is atomic and is read without the lock.
            ls = d->byNumber(ok[i]);
        }
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(settleMs);
        while (!ls->settled.load() && std::chrono::steady_clock::now() < until && !stopping())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return started;
}

// Sets the finish flag on every line and wakes it, then runs the pending Inited lines so that they
// end. It waits up to ms (a negative value means only one check) until no line is Running. Only
// the threads of lines no longer Running are joined; a still-running thread stays joinable for a
// later stop. Returns whether all lines stopped.
bool Host::stop(int ms)
{
    // a line KvoInit accepted but nobody ran still owns its object: running it with
    // the finish flag set lets the plug-in free it
    std::vector<uint32_t> pending;
    {
        std::lock_guard<std::mutex> g(d->mu);
        for (auto& ls : d->lines) {
            kvoLineOrFlags(ls->rec, KVO_LINE_FINISH);
            ls->wake();
            if (ls->state == LineState::Inited)
                pending.push_back(ls->number);
        }
    }
    for (uint32_t n : pending)
        runLine(n);
    std::unique_lock<std::mutex> lk(d->mu);
    // The predicate is checked before any waiting, and again on each notify_all that runThread
    // sends when a line ends.
    bool all = d->cv.wait_for(lk, std::chrono::milliseconds(ms < 0 ? 0 : ms), [this] {
        for (auto& ls : d->lines)
            if (ls->state == LineState::Running)
                return false;
        return true;
    });
    std::vector<std::thread> done;
    for (auto& ls : d->lines)
        if (ls->state != LineState::Running && ls->thread.joinable())
            done.push_back(std::move(ls->thread));
    // The threads are moved out under the lock and joined after it is released, so other host
    // calls are not blocked during the joins.
    lk.unlock();
    for (auto& t : done)
        t.join();
    return all;
}

bool Host::lineRunning(uint32_t number) const
{
    std::lock_guard<std::mutex> g(d->mu);
    LineSide* ls = d->byNumber(number);
    return ls && ls->state == LineState::Running;
}

// Returns false for an unknown line. If the line has already Ended it returns true at once;
// otherwise it returns whether it Ended within ms.
bool Host::waitLineEnded(uint32_t number, int ms)
{
    std::unique_lock<std::mutex> lk(d->mu);
    LineSide* ls = d->byNumber(number);
    if (!ls)
        return false;
    return d->cv.wait_for(lk, std::chrono::milliseconds(ms), [ls] { return ls->state == LineState::Ended; });
}

// ---- control -----------------------------------------------------------------------
bool Host::setMainLine(uint32_t line)
{
    std::lock_guard<std::mutex> g(d->mu);
    LineSide* ls = d->byNumber(line);
    if (!ls || !ls->group || ls == d->monitor.get())
        return false;
    // A manual choice turns off autoMain, so the group keeps this main even after the line ends.
    // Every line of the group is woken to see the change.
    ls->group->autoMain = false;
    kvoStorePtr(ls->group->rec, KVO_OFF_GROUP_MAIN, ls->rec);
    d->hostLog(KVO_TRACE_INFO, "line " + std::to_string(line) + " is the main line of its group");
    for (kvoLine* l : ls->group->lines)
        if (LineSide* o = d->sideOf(l))
            o->wake();
    d->cv.notify_all();
    return true;
}

// The argument may be any line of the group. This also turns off automatic choice, so the group
// stays without a main until setMainLine is called.
void Host::clearMainLine(uint32_t groupOf)
{
    std::lock_guard<std::mutex> g(d->mu);
    LineSide* ls = d->byNumber(groupOf);
    if (!ls || !ls->group || ls == d->monitor.get())
        return;
    ls->group->autoMain = false;
    kvoStorePtr(ls->group->rec, KVO_OFF_GROUP_MAIN, nullptr);
    d->cv.notify_all();
}

void Host::setMainServer(bool on)
{
    std::lock_guard<std::mutex> g(d->mu);
    // The node flags are read, changed and stored under mu, so two concurrent calls cannot lose a
    // bit. Each line in lines is then woken.
    kvoStore8(d->node, KVO_OFF_NODE_FLAGS,
              uint8_t(on ? (kvoNodeFlags(d->node) | KVO_NODE_MAIN_SERVER) : (kvoNodeFlags(d->node) & ~KVO_NODE_MAIN_SERVER)));
    for (auto& ls : d->lines)
        ls->wake();
}

void Host::setWorkOnReserve(uint32_t groupOf, bool on)
{
    std::lock_guard<std::mutex> g(d->mu);
    // The group is found through any of its member lines. The flag is changed in the group record
    // and every member is woken.
    LineSide* ls = d->byNumber(groupOf);
    if (!ls || !ls->group)
        return;
    kvoLineGroup* gr = ls->group->rec;
    kvoStore8(gr, KVO_OFF_GROUP_FLAGS,
              uint8_t(on ? (kvoGroupFlags(gr) | KVO_GROUP_WORK_ON_RESERVE) : (kvoGroupFlags(gr) & ~KVO_GROUP_WORK_ON_RESERVE)));
    for (kvoLine* l : ls->group->lines)
        if (LineSide* o = d->sideOf(l))
            o->wake();
}

void Host::setLineFlag(uint32_t line, uint32_t mask, bool on)
{
    std::lock_guard<std::mutex> g(d->mu);
    LineSide* ls = d->byNumber(line);
    if (!ls)
        return;
    // The mask may hold several bits; turning them off ANDs the flags with the mask's complement.
    if (on)
        kvoLineOrFlags(ls->rec, mask);
    else
        kvoLineAndFlags(ls->rec, ~mask);
    ls->wake();
}

void Host::setTraceLevels(uint32_t line, uint32_t level, uint32_t level2)
{
    std::lock_guard<std::mutex> g(d->mu);
    LineSide* ls = d->byNumber(line);
    if (!ls)
        return;
    // Both levels are stored straight into the record fields by their offsets.
    kvoStore32(ls->rec, offsetof(kvoLine, traceLevel), level);
    kvoStore32(ls->rec, offsetof(kvoLine, traceLevel2), level2);
}

void Host::setNodeTraceLevels(uint32_t level, uint32_t level2)
{
    std::lock_guard<std::mutex> g(d->mu);
    kvoStore32(d->node, offsetof(kvoNode, traceLevel), level);
    kvoStore32(d->node, offsetof(kvoNode, traceLevel2), level2);
}

std::vector<TransportBytes> Host::transportBytes(uint32_t line) const
{
    std::lock_guard<std::mutex> g(d->mu);
    std::vector<TransportBytes> out;
    // Each driver's counters are read relaxed, one at a time, so the pairs are a snapshot per
    // driver and are not taken at one instant across drivers. An unknown line gives an empty list.
    if (LineSide* ls = d->byNumber(line))
        for (DriverSide* ds : ls->drivers)
            out.push_back({ds->kind, ds->written.load(std::memory_order_relaxed), ds->read.load(std::memory_order_relaxed)});
    return out;
}

TransportBytes Host::lineBytes(uint32_t line) const
{
    // Sums the per-driver counts of transportBytes; an unknown line gives the default-constructed
    // value.
    TransportBytes sum;
    for (const TransportBytes& t : transportBytes(line)) {
        sum.written += t.written;
        sum.read += t.read;
    }
    return sum;
}

bool Host::lineActive(uint32_t line) const
{
    std::lock_guard<std::mutex> g(d->mu);
    LineSide* ls = d->byNumber(line);
    return ls && ls->active;
}

}  // namespace kvohost
