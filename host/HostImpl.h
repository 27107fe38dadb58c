// Inside of the host stand-in: side structures beside the records, the process
// registry that maps records to their host, and Host::Impl, shared by the
// host's source files (Config, Records, Services, Routing, Lines, Log).
//
// Locking: every piece of a Host's state lives in its Impl under Impl::mu; the
// records the lines read without asking (flags, counters, main line) are written
// with the kvoStore* helpers.  Service calls find their Host through a process
// registry (records, property handles, value records), so several hosts may live
// in one process; VariantNew and GetTicks, which carry no record, use the host
// of the calling line thread (or the newest host for other threads).
#ifndef KVOHOST_HOST_IMPL_H
#define KVOHOST_HOST_IMPL_H

#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Host.h"
#include "Output.h"
#include "Transport.h"

namespace kvohost {

// ---- clocks (Log.cpp) ------------------------------------------------------------
int64_t steadyMs();
double wallSeconds();           // DT scale, millisecond resolution
std::string clockText(double t);  // "HH:MM:SS.mmm", local time
// "YYYY-MM-DDTHH:MM:SS.mmm+HH:MM", local time with its offset (ISO 8601); "-"
// for 0 (no time) or a time no calendar holds
std::string isoTimeText(double t);

// ---- record memory -----------------------------------------------------------------
template <class T>
T* newRecord()
{
    void* p = ::operator new(sizeof(T), std::align_val_t(16));
    memset(p, 0, sizeof(T));
    return static_cast<T*>(p);
}

template <class T>
void freeRecord(T* p)
{
    if (p)
        ::operator delete(static_cast<void*>(p), std::align_val_t(16));
}

// Text of a value record, bounded: TYPE 4 by its length, TYPE 5 inside the record.
std::string variantText(const kvoVariant* v);
// A message text as a line receives it: at most 127 bytes, cut at a character border.
std::string boundedText(const char* text);
const char* kindText(uint8_t kind);

// ---- side structures ---------------------------------------------------------------
struct PropEntry {
    const char* name;  // interned
    uint32_t type;
    uint8_t b;
    int32_t i;
    double d;
    const char* text;  // interned
    uint32_t len;
};

struct PropSet {
    std::vector<PropEntry> items;
};

struct Plugin {
    std::string path;
    void* handle = nullptr;
    KvoInitFn init = nullptr;
    KvoRunFn run = nullptr;
    KvoVersionFn version = nullptr;
};

struct LineSide;

// Side structures own their records (freed with them, also when a
// configuration error stops the build half-way).
struct TagSide {
    kvoTag* rec = nullptr;
    LineSide* line = nullptr;
    std::vector<kvoTag*> links;
    kvoVariant* empty = nullptr;  // what TagValue gives while the tag has no value
    bool hasSource = false;
    int32_t source[5] = {};
    ~TagSide()
    {
        freeRecord(empty);
        freeRecord(rec);
    }
};

struct DeviceSide {
    kvoDevice* rec = nullptr;
    std::vector<kvoTag*> lists[4];
    ~DeviceSide() { freeRecord(rec); }
};

struct GroupSide {
    kvoLineGroup* rec = nullptr;
    std::vector<kvoLine*> lines;
    bool autoMain = true;  // the first line that reports active becomes main
    ~GroupSide() { freeRecord(rec); }
};

struct DriverSide {
    kvoDriver* rec = nullptr;
    std::unique_ptr<Transport> transport;
    LineSide* line = nullptr;
    int kind = 0;                          // as created, KVO_DRV_EXTENDED included
    std::atomic<uint64_t> written{0};      // bytes DriverWrite took
    std::atomic<uint64_t> read{0};         // bytes DriverRead gave
    // the line's last wait saw none of its descriptors ready (Services.cpp)
    std::atomic<bool> quiet{false};
};

struct Routed {
    Value value;
    kvoTag* tag;
};

struct QueuedMsg {
    uint8_t code;
    std::string text;
    bool hasValue;
    Value value;
    kvoLine* from;
};

enum class LineState { Idle, Inited, InitFailed, Running, Ended };

// Drops of one kind on one line: logged at the first and then at most once a
// second, with the count since the last entry.
struct DropLog {
    uint64_t unlogged = 0;
    int64_t lastMs = 0;
    bool logged = false;
};

struct LineSide {
    kvoLine* rec = nullptr;
    uint32_t number = 0;
    GroupSide* group = nullptr;
    Plugin* plugin = nullptr;
    std::vector<std::unique_ptr<DeviceSide>> devices;
    std::vector<kvoDevice*> devicePtrs;
    std::vector<kvoTag*> lists[4];
    std::map<uint32_t, kvoTag*> tags;  // by id
    std::vector<kvoTag*> tagOrder;     // file order

    void* object = nullptr;
    LineState state = LineState::Idle;
    std::thread thread;
    int eventFd = -1;
    // a wake is written and not yet read: no second write (Lines.cpp, Services.cpp)
    mutable std::atomic<bool> wakePending{false};
    std::deque<Routed> routed;
    std::deque<QueuedMsg> msgs;
    // steady ms deadline, 0: not armed; under timerMu, not the host lock: every
    // idle pass of every line reads them
    int64_t timers[64] = {};
    std::mutex timerMu;
    bool active = false;
    // the run opened a transport, waited or ended: its start is made (Host::start)
    std::atomic<bool> settled{false};
    std::vector<DriverSide*> drivers;
    DropLog routedDrops;   // routed values dropped, the queue being full
    DropLog msgDrops;      // messages dropped, the queue being full
    DropLog msgRefusals;   // messages refused: the line runs nothing

    ~LineSide();
    void wake() const;
    // a line that runs, will run, or has no plug-in (served in-process) takes
    // routed values and messages; one that ended or was refused does not
    bool accepts() const { return state != LineState::Ended && state != LineState::InitFailed; }
};

// Who a handed-out record came from (the plug-in frees it).
enum class Origin { New, Router, Message };

using Impl = Host::Impl;

// What a registered record is, so that a record of one kind handed to a service
// that takes another is refused instead of read as the wrong side structure.
enum class RecKind : uint8_t { Line, Tag, Node, Driver };
struct NodeSide;  // the node has no side structure

template <class S>
struct KindOf;
template <>
struct KindOf<LineSide> {
    static constexpr RecKind kind = RecKind::Line;
};
template <>
struct KindOf<TagSide> {
    static constexpr RecKind kind = RecKind::Tag;
};
template <>
struct KindOf<NodeSide> {
    static constexpr RecKind kind = RecKind::Node;
};
template <>
struct KindOf<DriverSide> {
    static constexpr RecKind kind = RecKind::Driver;
};

struct RecordRef {
    Impl* host;
    void* side;
    RecKind kind;
};

// Process registry: record pointers, property handles and value records to hosts.
struct Registry {
    std::mutex mu;
    std::unordered_map<const void*, RecordRef> records;  // lines, tags, node, drivers
    std::unordered_map<uint64_t, std::pair<Impl*, PropSet*>> props;
    std::unordered_map<const kvoVariant*, std::pair<Impl*, Origin>> variants;
    std::set<const char*> texts;  // text buffers of value records
    std::vector<Impl*> hosts;     // alive, oldest first
    uint32_t nextHostId = 1;
};

Registry& reg();

// The host whose line runs on this thread (set by the line threads and KvoInit).
extern thread_local Impl* tlHost;

constexpr size_t kMaxQueue = 65536;
// Size a log file named in the configuration reaches before it is rotated.
constexpr uint64_t kDefaultLogLimit = uint64_t(16) << 20;

struct Host::Impl {
    Options opts;
    std::string name;     // configuration name for messages
    std::string baseDir;  // directory of the configuration file
    uint32_t hostId = 0;
    mutable std::mutex mu;
    std::condition_variable cv;

    kvoSrvInterface srv{};
    kvoNode* node = nullptr;
    std::vector<std::unique_ptr<GroupSide>> groups;
    std::vector<std::unique_ptr<LineSide>> lines;  // file order
    std::map<uint32_t, LineSide*> lineByNumber;
    std::unique_ptr<LineSide> monitor;
    std::unique_ptr<GroupSide> monitorGroup;
    std::vector<std::unique_ptr<TagSide>> tags;
    std::map<uint32_t, kvoTag*> chains;  // first tag of each id
    std::unordered_map<const kvoTag*, TagSide*> tagIndex;
    std::vector<std::unique_ptr<PropSet>> propSets;
    std::deque<std::string> strings;     // interned; never freed while the host lives
    std::map<std::string, std::unique_ptr<Plugin>> plugins;
    std::vector<std::unique_ptr<DriverSide>> drivers;

    // Tags' values replaced while readers may hold them, oldest first, with the
    // epoch at which each was replaced (Records.cpp).
    struct Retired {
        kvoVariant* rec;
        uint64_t epoch;
    };
    std::deque<Retired> retired;
    static constexpr size_t kReclaimBatch = 256;
    static constexpr size_t kRetiredWarn = 65536;
    size_t retiredWarnAt = kRetiredWarn;

    FILE* logFile = stderr;
    bool ownLogFile = false;
    int verbosity = 0;
    Output out;  // every printed line goes through it, formatted under the lock

    uint64_t seq = 0;
    std::deque<TagWriteRecord> writes;
    std::deque<LogEntry> logs;
    std::deque<Message> messages;
    Counters counters;

    ~Impl();

    // ---- helpers (mu held unless said otherwise) ----
    const char* intern(const std::string& s)
    {
        strings.push_back(s);
        return strings.back().c_str();
    }
    kvoPropHandle newPropSet();
    template <class S>
    void registerRecord(const void* rec, S* side)
    {
        std::lock_guard<std::mutex> g(reg().mu);
        reg().records[rec] = {this, side, KindOf<S>::kind};
    }
    template <class D>
    void trim(std::deque<D>& q)
    {
        if (opts.keepRecords && q.size() > opts.keepRecords)
            q.pop_front();
    }

    // ---- logs and printed lines (Log.cpp) ----
    void addLog(bool isNode, uint32_t line, int level, const char* source, const char* text);
    void hostLog(int level, const std::string& text) { addLog(true, 0, level, "kvohost", text.c_str()); }
    void echo(const std::string& s);

    LineSide* sideOf(const kvoLine* l);
    LineSide* byNumber(uint32_t n);
    TagSide* tagSide(const kvoTag* t)
    {
        auto it = tagIndex.find(t);
        return it == tagIndex.end() ? nullptr : it->second;
    }

    // ---- value records (Records.cpp) ----
    // Text buffers of value records are tracked so a free never touches a
    // pointer the host did not allocate.  Registry lock taken inside.
    static char* newText(const char* p, size_t len);
    static bool dropText(const char* t);
    kvoVariant* handOut(const Value& v, Origin origin);
    // Publishes a fresh record as the tag's value; the one it replaces is retired.
    void setTagValue(kvoTag* t, const Value& v);
    // Frees the retired records no reader can hold any more.
    void reclaim();

    // ---- routing (Routing.cpp) ----
    void queueRouted(LineSide* ls, kvoTag* t, const Value& v);
    // A message for a line: refused (logged) when the line runs nothing, the
    // oldest dropped (logged) when its queue is full.
    void queueMessage(LineSide* ls, QueuedMsg m);
    // Counts a drop; logs "<what> (N since the last report)" when one is due.
    void noteDrop(DropLog& d, const std::string& what);
    // Hands a value written on a tag of `fromKind` (on line `from`, or none) to the
    // tags of the same id that take it.  Returns the number reached.
    int route(uint32_t id, const Value& v, uint8_t fromKind, const LineSide* from);

    // ---- line threads (Lines.cpp) ----
    void runThread(LineSide* ls);
    void closeTransports(LineSide* ls);
};

// ---- readers of published records (Records.cpp) -----------------------------------
// Every service slot opens with a ServiceCall: when the call returns, the calling
// thread holds no record it read before (a line's thread passes a quiescent
// point, any other thread holds nothing).  TagValue is the exception: its
// caller holds the record it returns.
struct ServiceCall {
    ServiceCall() = default;
    ServiceCall(const ServiceCall&) = delete;
    ServiceCall& operator=(const ServiceCall&) = delete;
    ~ServiceCall();
};
void readerLineBegin();  // the calling thread runs a line (KvoInit, KvoRun)
void readerLineEnd();
void readerBlocks();     // a line's blocking wait begins: it holds nothing
void readerWakes();

// ---- registry lookups (Services.cpp) -------------------------------------------------
void complain(const char* what);
const char* kindName(RecKind k);
Impl* currentHost();

// Bumped whenever records leave the registry (a host goes): every thread's
// cached look-ups made before no longer count.
extern std::atomic<uint64_t> g_registryGen;

// A thread's last look-ups, so that a line's every service call does not take
// the process-wide registry lock: records stay registered for their host's life.
struct LookupCache {
    static constexpr size_t kSlots = 8;
    const void* rec[kSlots] = {};
    RecordRef ref[kSlots] = {};
    uint64_t gen[kSlots] = {};
};
// What a thread keeps between service calls: its look-ups and LineWait's
// descriptor lists (so that an idle pass allocates nothing).  Made at the
// thread's first call and kept out of its static TLS, which every line thread's
// stack would carry.
struct ThreadState {
    LookupCache lookups;
    std::vector<pollfd> waitFds;
    std::vector<DriverSide*> waitDrivers;
    std::vector<size_t> waitFirstFd;
};
ThreadState& threadState();

// The host and side structure of a record of kind S; none for an unknown record
// or one of another kind.
template <class S>
std::pair<Impl*, S*> lookup(const void* rec)
{
    if (!rec)
        return {nullptr, nullptr};
    uint64_t gen = g_registryGen.load(std::memory_order_acquire);
    size_t slot = (reinterpret_cast<uintptr_t>(rec) >> 4) % LookupCache::kSlots;
    LookupCache& cache = threadState().lookups;
    RecordRef r;
    if (cache.rec[slot] == rec && cache.gen[slot] == gen) {
        r = cache.ref[slot];
    } else {
        std::lock_guard<std::mutex> g(reg().mu);
        auto it = reg().records.find(rec);
        if (it == reg().records.end())
            return {nullptr, nullptr};
        r = it->second;
        cache.rec[slot] = rec;
        cache.ref[slot] = r;
        cache.gen[slot] = gen;
    }
    if (r.kind == KindOf<S>::kind)
        return {r.host, static_cast<S*>(r.side)};
    std::string what = std::string("a ") + kindName(r.kind) + " record passed where a " + kindName(KindOf<S>::kind) +
                       " record belongs; the call is ignored";
    complain(what.c_str());
    return {nullptr, nullptr};
}

// ---- the service table, slot by slot ---------------------------------------------------
// Records.cpp
kvoVariant* svcTagValue(kvoTag* tag);
kvoVariant* svcVariantNew();
void svcVariantFree(kvoVariant* v);
void svcVariantClear(kvoVariant* v);
void svcVariantSetText(kvoVariant* v, const char* text, uint32_t len);
// Routing.cpp
void svcTagWrite(kvoTag* tag, kvoVariant* value);
void svcMsgSend(kvoLine* target, kvoVariant* value, kvoLine* own, uint8_t code, const char* text);
kvoVariant* svcRouterGet(kvoLine* line, kvoTag** tag);
int svcMsgReceive(kvoLine* line, kvoVariant** value, kvoLine** source, uint8_t* code, char* text);
// Log.cpp
void svcLineTrace(kvoLine* line, int level, const char* source, const char* text, int, int);
void svcNodeTrace(kvoNode* node, int level, const char* source, const char* text);
// Services.cpp fills the table with these and its own slots.
void buildServices(kvoSrvInterface& s);

}  // namespace kvohost

#endif
