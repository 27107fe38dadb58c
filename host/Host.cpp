// The host stand-in: records, service table, routing, messages, timers, logs.
//
// Locking: every piece of a Host's state lives in its Impl under Impl::mu; the
// records the lines read without asking (flags, counters, main line) are written
// with the kvoStore* helpers.  Service calls find their Host through a process
// registry (records, property handles, value records), so several hosts may live
// in one process; VariantNew and GetTicks, which carry no record, use the host
// of the calling line thread (or the newest host for other threads).
#include "Host.h"

#include <dlfcn.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

#include "Json.h"
#include "Transport.h"

namespace kvohost {

namespace {

// ---- clocks ----------------------------------------------------------------
int64_t steadyMs()
{
    // Milliseconds of the monotonic clock. Wall-clock changes do not move it, so timer deadlines
    // and ticks are built on it.
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Wall-clock seconds cut to whole milliseconds: 12.3456789 s becomes 12345 ms and then 12.345.
double wallSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // millisecond resolution, as the DT scale of the records
    return double(int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000) / 1000.0;
}

// Local time of day as HH:MM:SS.mmm, e.g. "14:03:07.250", for log and echo lines.
std::string clockText(double t)
{
    time_t s = time_t(t);
    tm lt;
    localtime_r(&s, &lt);
    char buf[32];
    snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", lt.tm_hour, lt.tm_min, lt.tm_sec,
             int((t - double(s)) * 1000.0 + 0.5) % 1000);
    return buf;
}

// ---- records ---------------------------------------------------------------
template <class T>
T* newRecord()
{
    // Raw storage, zeroed and 16-byte aligned. No constructor runs, so record types are used as
    // plain C structures. Each record must go back through freeRecord, whose aligned delete
    // matches this new.
    void* p = ::operator new(sizeof(T), std::align_val_t(16));
    memset(p, 0, sizeof(T));
    return static_cast<T*>(p);
}

// Null is allowed and ignored.
template <class T>
void freeRecord(T* p)
{
    if (p)
        ::operator delete(static_cast<void*>(p), std::align_val_t(16));
}

// Text of a value record, bounded: TYPE 4 by its length, TYPE 5 inside the record.
std::string variantText(const kvoVariant* v)
{
    // A TEXT record with a null pointer gives an empty string, whatever its len says.
    if (v->TYPE == KVO_TYPE_TEXT) {
        const char* p = v->VALUE.text.ptr;
        uint32_t len = v->VALUE.text.len;
        return p ? std::string(p, len) : std::string();
    }
    if (v->TYPE == KVO_TYPE_TEXT_INLINE) {
        // The inline bytes are copied into a buffer one byte longer and ended there. So a full
        // inline field with no NUL still gives all its bytes and no more.
        char buf[sizeof(v->VALUE.inl) + 1];
        memcpy(buf, (const void*)v->VALUE.inl, sizeof(v->VALUE.inl));
        buf[sizeof(v->VALUE.inl)] = 0;
        return std::string(buf, strnlen(buf, sizeof(v->VALUE.inl)));
    }
    return {};
}

// A message text as a line receives it: at most 127 bytes, cut at a character border.
std::string boundedText(const char* text)
{
    if (!text)
        return {};
    // strnlen stops at KVO_MSG_TEXT, so n above KVO_MSG_TEXT - 1 means the text is too long. The
    // cut then steps back over UTF-8 continuation bytes (10xxxxxx). Example: if byte 127 is the
    // second byte of a two-byte character, n goes from 127 to 126 and that whole character is left
    // out.
    size_t n = strnlen(text, KVO_MSG_TEXT);
    if (n > KVO_MSG_TEXT - 1) {
        n = KVO_MSG_TEXT - 1;
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
            --n;
    }
    return std::string(text, n);
}

// Name of a tag kind for echo lines; "?" for anything outside the four kinds.
const char* kindText(uint8_t kind)
{
    switch (kind) {
    case KVO_TAG_VALUE: return "value";
    case KVO_TAG_PASS: return "pass";
    case KVO_CMD_SOURCE: return "cmdSource";
    case KVO_CMD_PASS: return "cmdPass";
    }
    return "?";
}

}  // namespace

// ---- Value -------------------------------------------------------------------
namespace {
// A value of the given type with both time stamps set to now and nothing else filled.
Value stamped(uint8_t type)
{
    Value x;
    x.type = type;
    x.dt = x.dtcp = wallSeconds();
    return x;
}
}  // namespace

Value Value::boolean(bool v)
{
    Value x = stamped(KVO_TYPE_BOOL);
    x.b = v ? 1 : 0;
    return x;
}

Value Value::integer(int64_t v)
{
    Value x = stamped(KVO_TYPE_INT);
    x.i = v;
    return x;
}

Value Value::real(double v)
{
    Value x = stamped(KVO_TYPE_DOUBLE);
    x.d = v;
    return x;
}

// Texts made here are pointer-and-length TEXT, never the inline form.
Value Value::str(const std::string& v)
{
    Value x = stamped(KVO_TYPE_TEXT);
    x.text = v;
    return x;
}

// Copies a record into a Value: time stamps, flag, cot, type and the payload of that type. An
// unknown type keeps only the header fields; a null record gives a default Value.
Value Value::from(const kvoVariant* v)
{
    Value x;
    if (!v)
        return x;
    x.dt = v->DT;
    x.dtcp = v->DTCP;
    x.flag = v->FLAG;
    x.cot = v->cot;
    x.type = v->TYPE;
    switch (x.type) {
    case KVO_TYPE_BOOL: x.b = v->VALUE.b; break;
    case KVO_TYPE_INT: x.i = v->VALUE.i; break;
    case KVO_TYPE_DOUBLE: x.d = v->VALUE.d; break;
    case KVO_TYPE_TEXT:
    case KVO_TYPE_TEXT_INLINE: x.text = variantText(v); break;
    default: break;
    }
    return x;
}

// Numeric view for comparisons; texts and any other type give 0.
double Value::number() const
{
    switch (type) {
    case KVO_TYPE_BOOL: return b;
    case KVO_TYPE_INT: return double(i);
    case KVO_TYPE_DOUBLE: return d;
    }
    return 0;
}

// One line for logs and echoes. Example: integer 5 with flag 0 and cot 3 gives "5 (int) flag=0x0
// cot=3".
std::string Value::toString() const
{
    char buf[96];
    std::string s;
    switch (type) {
    case KVO_TYPE_UNDEF: s = "(empty)"; break;
    case KVO_TYPE_BOOL: snprintf(buf, sizeof buf, "%u (bool)", unsigned(b)); s = buf; break;
    case KVO_TYPE_INT: snprintf(buf, sizeof buf, "%lld (int)", (long long)i); s = buf; break;
    // %.17g prints enough digits to read the same double back.
    case KVO_TYPE_DOUBLE: snprintf(buf, sizeof buf, "%.17g (double)", d); s = buf; break;
    case KVO_TYPE_TEXT:
    case KVO_TYPE_TEXT_INLINE: s = "\"" + text + "\" (text)"; break;
    default: snprintf(buf, sizeof buf, "(type %u)", unsigned(type)); s = buf; break;
    }
    // buf is reused for the suffix, since s already holds its own copy of the first part.
    snprintf(buf, sizeof buf, " flag=0x%X cot=%u", flag, unsigned(cot));
    return s + buf;
}

// ---- side structures ---------------------------------------------------------
namespace {

// One property: type says which of b, i, d or text/len holds the value; the fields of other types
// stay zero.
struct PropEntry {
    const char* name;  // interned
    uint32_t type;
    uint8_t b;
    int32_t i;
    double d;
    const char* text;  // interned
    uint32_t len;
};

// Entries in insertion order, which is the order PropGetAt and PropNameAt index.
struct PropSet {
    std::vector<PropEntry> items;
};

// A loaded library and its three entry points, shared by every line that names the same file.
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
    // Freed by the destructor below, together with empty.
    kvoTag* rec = nullptr;
    LineSide* line = nullptr;
    // Storage behind rec->links. It must not change after build(), since the record points into
    // it.
    std::vector<kvoTag*> links;
    kvoVariant* empty = nullptr;  // what TagValue gives while the tag has no value
    bool hasSource = false;
    // Compared as a whole with memcmp by TagFindBySource.
    int32_t source[5] = {};
    ~TagSide()
    {
        freeRecord(empty);
        freeRecord(rec);
    }
};

// The device's tags split by kind 0..3; the record's four tag pointers point into these vectors.
struct DeviceSide {
    kvoDevice* rec = nullptr;
    std::vector<kvoTag*> lists[4];
    ~DeviceSide() { freeRecord(rec); }
};

// One group; lines is the storage behind rec->lines.
struct GroupSide {
    kvoLineGroup* rec = nullptr;
    std::vector<kvoLine*> lines;
    bool autoMain = true;  // the first line that reports active becomes main
    ~GroupSide() { freeRecord(rec); }
};

// No destructor: ~Impl resets the transport first and then frees rec.
struct DriverSide {
    kvoDriver* rec = nullptr;
    std::unique_ptr<Transport> transport;
    LineSide* line = nullptr;
};

// A value routed to a line and waiting for RouterGet, together with the tag it reached.
struct Routed {
    Value value;
    kvoTag* tag;
};

// A message queued for a line until MsgReceive takes it; from is the sender's line record, or
// null.
struct QueuedMsg {
    uint8_t code;
    std::string text;
    bool hasValue;
    Value value;
    kvoLine* from;
};

// A line is Idle until initLine, then Inited or InitFailed depending on what KvoInit returned.
// runLine moves Inited to Running, and runThread sets Ended once KvoRun returns.
enum class LineState { Idle, Inited, InitFailed, Running, Ended };

struct LineSide {
    kvoLine* rec = nullptr;
    uint32_t number = 0;
    GroupSide* group = nullptr;
    Plugin* plugin = nullptr;
    std::vector<std::unique_ptr<DeviceSide>> devices;
    // Storage behind rec->devices.
    std::vector<kvoDevice*> devicePtrs;
    // The four configured tag lists, behind rec->tagList1..4.
    std::vector<kvoTag*> lists[4];
    std::map<uint32_t, kvoTag*> tags;  // by id
    std::vector<kvoTag*> tagOrder;     // file order

    // What KvoInit returned; it is handed to KvoRun and cleared once the run is over.
    void* object = nullptr;
    LineState state = LineState::Idle;
    std::thread thread;
    // Made in build() for each configured line. The monitor keeps -1, and wake() then does
    // nothing.
    int eventFd = -1;
    // Routed values waiting for RouterGet, at most kMaxQueue; their count is mirrored into the
    // line record.
    std::deque<Routed> routed;
    // Messages waiting for MsgReceive; their count is mirrored into the line record as well.
    std::deque<QueuedMsg> msgs;
    int64_t timers[64] = {};  // steady ms deadline, 0: not armed
    // The last state LineSetActive reported; it is used to pick a main line.
    bool active = false;
    // The line's transports, owned by Impl::drivers.
    std::vector<DriverSide*> drivers;
    // Limits the queue-overflow warning to one per line.
    bool overflowLogged = false;

    // Closes the eventfd and frees the line record.
    ~LineSide()
    {
        if (eventFd >= 0)
            ::close(eventFd);
        freeRecord(rec);
    }

    // Adds 1 to the eventfd counter, which makes it readable and ends a LineWait poll. The write's
    // result is ignored: when it fails because the counter is full, the descriptor is already
    // readable.
    void wake() const
    {
        if (eventFd >= 0) {
            uint64_t one = 1;
            ssize_t r = ::write(eventFd, &one, sizeof one);
            (void)r;
        }
    }
    // a line that runs, will run, or has no plug-in (served in-process) takes
    // routed values and messages; one that ended or was refused does not
    bool accepts() const { return state != LineState::Ended && state != LineState::InitFailed; }
};

// Where a value record came from: VariantNew, RouterGet, MsgReceive, or a tag's own value.
// VariantFree counts the first three and refuses the last.
enum class Origin { New, Router, Message, Owned };

using Impl = Host::Impl;

// What a registered record is, so that a record of one kind handed to a service
// that takes another is refused instead of read as the wrong side structure.
enum class RecKind : uint8_t { Line, Tag, Node, Driver };
struct NodeSide;  // the node has no side structure

// Maps a side structure type to its record kind at compile time; lookup<S> compares the registered
// kind with it.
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

// What the registry knows of a record: its host, its side structure as an untyped pointer, and its
// kind. lookup checks the kind before casting side back.
struct RecordRef {
    Impl* host;
    void* side;
    RecKind kind;
};

// Process registry: record pointers, property handles and value records to hosts.
struct Registry {
    // One lock for every map below. The code here takes it either alone or while holding a host's
    // mu, and releases it before taking any host's mu.
    std::mutex mu;
    std::unordered_map<const void*, RecordRef> records;  // lines, tags, node, drivers
    // Keyed by handle, with the host id in the upper 32 bits and index + 1 in the lower.
    std::unordered_map<uint64_t, std::pair<Impl*, PropSet*>> props;
    // Every live value record with its host and origin. A record leaves the map when it is freed,
    // which is how VariantFree recognises a second free.
    std::unordered_map<const kvoVariant*, std::pair<Impl*, Origin>> variants;
    std::set<const char*> texts;  // text buffers of value records
    std::vector<Impl*> hosts;     // alive, oldest first
    // Starts at 1, so no host gets id 0.
    uint32_t nextHostId = 1;
};

// The process-wide registry shared by every host.
Registry& reg()
{
    static Registry* r = new Registry;  // never destroyed: line threads may outlive statics
    return *r;
}

// The host of the current thread. It is set for good in a line thread and around KvoInit in
// initLine, and is null elsewhere.
thread_local Impl* tlHost = nullptr;

// Cap on each line's routed-value queue; beyond it the oldest values are dropped.
constexpr size_t kMaxQueue = 65536;

}  // namespace

struct Host::Impl {
    Options opts;
    std::string name;     // configuration name for messages
    std::string baseDir;  // directory of the configuration file
    uint32_t hostId = 0;
    mutable std::mutex mu;
    // Notified on every change someone may wait for: new writes, logs, messages, line states and
    // flags. waitRecord, stop, waitLineEnded and waitUntil wait on it.
    std::condition_variable cv;

    // The table handed to each plug-in's KvoInit, filled by buildServices.
    kvoSrvInterface srv{};
    kvoNode* node = nullptr;
    std::vector<std::unique_ptr<GroupSide>> groups;
    std::vector<std::unique_ptr<LineSide>> lines;  // file order
    // Holds configured lines only; byNumber handles kMonitor itself.
    std::map<uint32_t, LineSide*> lineByNumber;
    std::unique_ptr<LineSide> monitor;
    std::unique_ptr<GroupSide> monitorGroup;
    std::vector<std::unique_ptr<TagSide>> tags;
    std::map<uint32_t, kvoTag*> chains;  // first tag of each id
    // The lower half of a property handle is index + 1 here.
    std::vector<std::unique_ptr<PropSet>> propSets;
    std::deque<std::string> strings;     // interned; never freed while the host lives
    std::map<std::string, std::unique_ptr<Plugin>> plugins;
    std::vector<std::unique_ptr<DriverSide>> drivers;
    std::vector<char*> retiredTexts;     // texts of tag values replaced while lines may read them

    // Where log lines are printed. Null prints nothing, but entries are still kept in logs.
    FILE* logFile = stderr;
    bool ownLogFile = false;
    // Entries with a level up to verbosity are printed.
    int verbosity = 0;

    // One counter shared by writes, logs and messages, so a `since` taken from seq() can be used
    // with any of the waits.
    uint64_t seq = 0;
    std::deque<TagWriteRecord> writes;
    std::deque<LogEntry> logs;
    std::deque<Message> messages;
    Counters counters;

    ~Impl();

    // ---- helpers (mu held unless said otherwise) ----
    const char* intern(const std::string& s)
    {
        // Copies s into a deque, whose push_back keeps earlier elements in place, so each returned
        // pointer stays valid while the host lives. Equal strings are not merged; each call adds a
        // copy.
        strings.push_back(s);
        return strings.back().c_str();
    }
    // Adds an empty property set and registers its handle, with the host id in the upper 32 bits
    // and the new count in the lower. Example: host 1's first set gets 0x100000001. The lower half
    // is never 0, so no handle is 0, the value that means "no set".
    kvoPropHandle newPropSet()
    {
        propSets.push_back(std::make_unique<PropSet>());
        kvoPropHandle h = (uint64_t(hostId) << 32) | uint64_t(propSets.size());
        std::lock_guard<std::mutex> g(reg().mu);
        reg().props[h] = {this, propSets.back().get()};
        return h;
    }
    // Links a record pointer to this host, its side structure and the kind of S. A pointer
    // registered again is overwritten.
    template <class S>
    void registerRecord(const void* rec, S* side)
    {
        std::lock_guard<std::mutex> g(reg().mu);
        reg().records[rec] = {this, side, KindOf<S>::kind};
    }
    // A keepRecords of 0 keeps everything. Otherwise each push drops at most one old entry,
    // holding the deque at the limit.
    template <class D>
    void trim(std::deque<D>& q)
    {
        if (opts.keepRecords && q.size() > opts.keepRecords)
            q.pop_front();
    }

    void addLog(bool isNode, uint32_t line, int level, const char* source, const char* text)
    {
        LogEntry e;
        e.seq = ++seq;
        e.time = wallSeconds();
        e.node = isNode;
        e.line = line;
        e.level = level;
        e.source = source ? source : "";
        e.text = text ? text : "";
        if (logFile && level <= verbosity) {
            std::string where = isNode ? std::string("node") : "line " + std::to_string(line);
            fprintf(logFile, "%s %s L%d%s%s%s %s\n", clockText(e.time).c_str(), where.c_str(), level,
                    e.source.empty() ? "" : " [", e.source.c_str(), e.source.empty() ? "" : "]", e.text.c_str());
            fflush(logFile);
        }
        logs.push_back(std::move(e));
        trim(logs);
        cv.notify_all();
    }
    // A node-level entry with source "kvohost".
    void hostLog(int level, const std::string& text) { addLog(true, 0, level, "kvohost", text.c_str()); }

    // Linear search over the configured lines, the monitor first; null for a null record or one of
    // another host.
    LineSide* sideOf(const kvoLine* l)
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
    LineSide* byNumber(uint32_t n)
    {
        if (n == kMonitor)
            return monitor.get();
        auto it = lineByNumber.find(n);
        return it == lineByNumber.end() ? nullptr : it->second;
    }

    // Text buffers of value records are tracked so a free never touches a
    // pointer the host did not allocate.
    static char* newText(const char* p, size_t len)
    {
        // Copies len bytes and ends them with a NUL, so the input need not be NUL-terminated; a
        // len of 0 gives a one-byte "" buffer. The buffer is registered in the text set so
        // dropText can later tell it is the host's own.
        char* t = new char[len + 1];
        if (len)
            memcpy(t, p, len);
        t[len] = 0;
        std::lock_guard<std::mutex> g(reg().mu);
        reg().texts.insert(t);
        return t;
    }
    // True only for a registered buffer, which it removes from the set; the caller then deletes
    // it. A second call for the same pointer gives false, so a buffer is deleted once.
    static bool dropText(const char* t)
    {
        if (!t)
            return false;
        std::lock_guard<std::mutex> g(reg().mu);
        auto it = reg().texts.find(t);
        if (it == reg().texts.end())
            return false;
        reg().texts.erase(it);
        return true;
    }

    // Fill a record from a value; an old text is freed, or kept for the host's
    // life when `retire` (another thread may hold the pointer).
    void store(kvoVariant* dst, const Value& v, bool retire)
    {
        // Only a TEXT record owns a heap buffer to let go.
        if (dst->TYPE == KVO_TYPE_TEXT) {
            char* old = dst->VALUE.text.ptr;
            if (old && dropText(old)) {
                if (retire)
                    retiredTexts.push_back(old);
                else
                    delete[] old;
            }
        }
        dst->DT = v.dt;
        dst->DTCP = v.dtcp;
        dst->FLAG = v.flag;
        dst->cot = v.cot;
        // The whole payload is cleared first, so no bytes of an earlier, longer value stay behind.
        memset((void*)dst->VALUE.inl, 0, sizeof(dst->VALUE.inl));
        dst->TYPE = v.type;
        switch (v.type) {
        case KVO_TYPE_BOOL: dst->VALUE.b = v.b; break;
        case KVO_TYPE_INT: dst->VALUE.i = v.i; break;
        case KVO_TYPE_DOUBLE: dst->VALUE.d = v.d; break;
        case KVO_TYPE_TEXT:
            dst->VALUE.text.ptr = newText(v.text.data(), v.text.size());
            dst->VALUE.text.len = uint32_t(v.text.size());
            break;
        // The inline form keeps at most KVO_TEXT_INLINE_MAX bytes; the rest of the field is zero.
        case KVO_TYPE_TEXT_INLINE: {
            char buf[sizeof(dst->VALUE.inl)] = {};
            memcpy(buf, v.text.data(), std::min(v.text.size(), size_t(KVO_TEXT_INLINE_MAX)));
            memcpy((void*)dst->VALUE.inl, buf, sizeof buf);
            break;
        }
        default: break;
        }
    }

    // Makes a new record holding v, which the caller owns until VariantFree, then registers it
    // with its origin and counts it. The retire flag makes no difference here, because a fresh
    // record's text pointer is null.
    kvoVariant* handOut(const Value& v, Origin origin)
    {
        kvoVariant* r = newRecord<kvoVariant>();
        store(r, v, false);
        {
            std::lock_guard<std::mutex> g(reg().mu);
            reg().variants[r] = {this, origin};
        }
        switch (origin) {
        case Origin::New: ++counters.variantsNew; break;
        case Origin::Router: ++counters.routerHanded; break;
        case Origin::Message: ++counters.messageHanded; break;
        case Origin::Owned: break;
        }
        return r;
    }

    // A tag keeps one value record for its whole life: the first value creates it as Owned, and
    // later values rewrite it in place. Lines may still hold the pointer from TagValue, so an old
    // text is retired, not deleted.
    void setTagValue(kvoTag* t, const Value& v)
    {
        kvoVariant* cur = t->value;
        if (!cur) {
            cur = newRecord<kvoVariant>();
            {
                std::lock_guard<std::mutex> g(reg().mu);
                reg().variants[cur] = {this, Origin::Owned};
            }
            store(cur, v, false);
            t->value = cur;
        } else {
            store(cur, v, true);
        }
    }

    // Queues v for a line that accepts it; a full queue drops its oldest value and warns once. The
    // new count is stored in the record for lines that read it without asking, and then the line
    // is woken.
    void queueRouted(LineSide* ls, kvoTag* t, const Value& v)
    {
        if (!ls->accepts())
            return;
        if (ls->routed.size() >= kMaxQueue) {
            ls->routed.pop_front();
            if (!ls->overflowLogged) {
                ls->overflowLogged = true;
                hostLog(KVO_TRACE_WARNING, "line " + std::to_string(ls->number) +
                                               " takes no routed values; the oldest are dropped");
            }
        }
        ls->routed.push_back({v, t});
        kvoStore32(ls->rec, KVO_OFF_LINE_VALCOUNT, uint32_t(ls->routed.size()));
        ls->wake();
    }

    // Hands a value written on a tag of `fromKind` (on line `from`, or none) to the
    // tags of the same id that take it.  Returns the number reached.
    int route(uint32_t id, const Value& v, uint8_t fromKind, const LineSide* from)
    {
        uint8_t toKind;
        switch (fromKind) {
        case KVO_TAG_VALUE: toKind = KVO_TAG_PASS; break;
        case KVO_CMD_SOURCE: toKind = KVO_CMD_PASS; break;
        case KVO_CMD_PASS: toKind = KVO_CMD_SOURCE; break;
        default: return 0;
        }
        auto it = chains.find(id);
        int n = 0;
        for (kvoTag* t = it == chains.end() ? nullptr : it->second; t; t = t->next) {
            if (t->kind != toKind)
                continue;
            TagSide* ts = tagSide(t);
            if (!ts || ts->line == from)
                continue;
            // The target tag's own value is updated before its line is told, so a TagValue after
            // the RouterGet sees it.
            setTagValue(t, v);
            queueRouted(ts->line, t, v);
            ++n;
        }
        return n;
    }

    // Filled by the builder for each tag.
    std::unordered_map<const kvoTag*, TagSide*> tagIndex;
    TagSide* tagSide(const kvoTag* t)
    {
        auto it = tagIndex.find(t);
        return it == tagIndex.end() ? nullptr : it->second;
    }

    // Echoes to opts.out when echoing is on; used for tag writes and for messages to the monitor.
    void echo(const std::string& s)
    {
        if (opts.echo && opts.out) {
            fprintf(opts.out, "%s %s\n", clockText(wallSeconds()).c_str(), s.c_str());
            fflush(opts.out);
        }
    }

    void runThread(LineSide* ls);
    void closeTransports(LineSide* ls);
};

namespace {

// ---- registry lookups ----------------------------------------------------------
void complain(const char* what)
{
    // Goes only to stderr, so it needs no host.
    fprintf(stderr, "kvohost: %s\n", what);
}

// Names of record kinds, for complaints.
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

// The host and side structure of a record of kind S; none for an unknown record
// or one of another kind.
template <class S>
std::pair<Impl*, S*> lookup(const void* rec)
{
    // Finds rec's host and side structure. The pointer is only compared as a key and never read,
    // so any value may be passed. An unknown pointer gives {null, null} quietly; one of another
    // kind gives {null, null} and a complaint. The registry lock is released before printing.
    if (!rec)
        return {nullptr, nullptr};
    RecKind found;
    {
        std::lock_guard<std::mutex> g(reg().mu);
        auto it = reg().records.find(rec);
        if (it == reg().records.end())
            return {nullptr, nullptr};
        if (it->second.kind == KindOf<S>::kind)
            return {it->second.host, static_cast<S*>(it->second.side)};
        found = it->second.kind;
    }
    std::string what = std::string("a ") + kindName(found) + " record passed where a " + kindName(KindOf<S>::kind) +
                       " record belongs; the call is ignored";
    complain(what.c_str());
    return {nullptr, nullptr};
}

// The thread's own host first, otherwise the newest live host, and null when no host is alive. A
// helper thread in a process with two hosts therefore gets the newer one.
Impl* currentHost()
{
    if (tlHost)
        return tlHost;
    std::lock_guard<std::mutex> g(reg().mu);
    return reg().hosts.empty() ? nullptr : reg().hosts.back();
}

// ---- services ------------------------------------------------------------------
void svcTagWrite(kvoTag* tag, kvoVariant* value)
{
    // Writes a value to a tag. It records the write, echoes it, stores it as the tag's value and
    // routes it to the matching tags of other lines, all under one hold of the host lock.
    auto [h, ts] = lookup<TagSide>(tag);
    if (!h || !value) {
        complain("TagWrite with an unknown tag or without a value");
        return;
    }
    // copied under the lock (the record may be a tag's current value, which routing
    // on other threads rewrites) and before anything changes (it may be this tag's own)
    std::lock_guard<std::mutex> g(h->mu);
    Value v = Value::from(value);
    TagWriteRecord r;
    r.seq = ++h->seq;
    r.line = ts->line->number;
    r.tagId = tag->id;
    r.kind = tag->kind;
    r.value = v;
    h->echo("tag " + std::to_string(r.tagId) + " line " + std::to_string(r.line) + " " + kindText(r.kind) +
            " = " + v.toString());
    h->writes.push_back(std::move(r));
    h->trim(h->writes);
    h->setTagValue(tag, v);
    // The writer's line is passed so it gets no copy of its own write.
    h->route(tag->id, v, tag->kind, ts->line);
    h->cv.notify_all();
}

// Sends a message to a line; every message is recorded and takes a sequence number. One to the
// monitor is only echoed. One to a line that accepts it is queued and wakes the line; one to an
// ended or refused line is only recorded. An unknown sender gives kNoSender.
void svcMsgSend(kvoLine* target, kvoVariant* value, kvoLine* own, uint8_t code, const char* text)
{
    auto [h, tls] = lookup<LineSide>(target);
    if (!h) {
        complain("MsgSend to an unknown line");
        return;
    }
    std::lock_guard<std::mutex> g(h->mu);
    LineSide* from = h->sideOf(own);
    Message m;
    m.seq = ++h->seq;
    m.from = from ? from->number : kNoSender;
    m.to = tls->number;
    m.code = code;
    // Cut to what a line receives; see boundedText.
    m.text = boundedText(text);
    m.hasValue = value != nullptr;
    if (value)
        m.value = Value::from(value);
    if (tls == h->monitor.get()) {
        h->echo("monitor <- line " + (from ? std::to_string(from->number) : std::string("-")) + " code " +
                std::to_string(code) + ": " + m.text + (m.hasValue ? " value " + m.value.toString() : ""));
    } else if (tls->accepts()) {
        tls->msgs.push_back({code, m.text, m.hasValue, m.value, from ? from->rec : nullptr});
        kvoStore32(tls->rec, KVO_OFF_LINE_MSGCOUNT, uint32_t(tls->msgs.size()));
        tls->wake();
    }
    h->messages.push_back(std::move(m));
    h->trim(h->messages);
    h->cv.notify_all();
}

// Takes the line's oldest routed value as a new record, which the caller frees with VariantFree;
// null when there is none. *tag is cleared first, so it is null on each empty return.
kvoVariant* svcRouterGet(kvoLine* line, kvoTag** tag)
{
    if (tag)
        *tag = nullptr;
    auto [h, ls] = lookup<LineSide>(line);
    if (!h)
        return nullptr;
    std::lock_guard<std::mutex> g(h->mu);
    if (ls->routed.empty())
        return nullptr;
    Routed r = std::move(ls->routed.front());
    ls->routed.pop_front();
    kvoStore32(ls->rec, KVO_OFF_LINE_VALCOUNT, uint32_t(ls->routed.size()));
    if (tag)
        *tag = r.tag;
    return h->handOut(r.value, Origin::Router);
}

// Takes the oldest message: code, sender and text go to the outputs given, and a value record is
// made only when the message has one and value is not null. Returns 1 with a message and 0
// without. text needs room for 127 bytes and a NUL.
int svcMsgReceive(kvoLine* line, kvoVariant** value, kvoLine** source, uint8_t* code, char* text)
{
    if (value)
        *value = nullptr;
    if (source)
        *source = nullptr;
    auto [h, ls] = lookup<LineSide>(line);
    if (!h)
        return 0;
    std::lock_guard<std::mutex> g(h->mu);
    if (ls->msgs.empty())
        return 0;
    QueuedMsg m = std::move(ls->msgs.front());
    ls->msgs.pop_front();
    kvoStore32(ls->rec, KVO_OFF_LINE_MSGCOUNT, uint32_t(ls->msgs.size()));
    if (code)
        *code = m.code;
    if (source)
        *source = m.from;
    if (text) {
        memcpy(text, m.text.data(), m.text.size());  // at most 127 bytes
        text[m.text.size()] = 0;
    }
    if (value && m.hasValue)
        *value = h->handOut(m.value, Origin::Message);
    return 1;
}

// Milliseconds to the earliest armed deadline: 0 if it has passed, and 1000 when no timer is
// armed. Example: deadlines 5200 and 5000 at now 4900 give 100.
uint32_t timerNextLocked(LineSide* ls, int64_t now)
{
    int64_t best = -1;
    for (int64_t d : ls->timers)
        if (d && (best < 0 || d < best))
            best = d;
    if (best < 0)
        return 1000;
    return best <= now ? 0 : uint32_t(std::min<int64_t>(best - now, 0x7FFFFFFF));
}

// Waits for work. Returns 1 at once when routed values, messages or the finish flag are waiting.
// Otherwise polls the line's eventfd and its transports' descriptors for at most ms, shortened to
// the next timer. Returns 1 when something became ready, and 0 on timeout or poll error. An
// unknown line just sleeps ms and gives 0.
int svcLineWait(kvoLine* line, uint32_t ms)
{
    auto [h, ls] = lookup<LineSide>(line);
    if (!h) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return 0;
    }
    std::vector<pollfd> fds;
    std::vector<DriverSide*> drivers;
    uint32_t timeout = ms;
    {
        std::lock_guard<std::mutex> g(h->mu);
        // Checked under the lock: anything queued before is seen here, and anything queued after
        // writes the eventfd, which the poll below sees.
        if (!ls->routed.empty() || !ls->msgs.empty() || (kvoLineFlags(ls->rec) & KVO_LINE_FINISH))
            return 1;
        timeout = std::min(timeout, timerNextLocked(ls, steadyMs()));
        fds.push_back({ls->eventFd, POLLIN, 0});
        // Copied so the poll runs without the host lock.
        drivers = ls->drivers;
    }
    for (DriverSide* d : drivers)  // the line's own transports: only this thread uses them
        d->transport->waitFds(fds);
    int r = ::poll(fds.data(), nfds_t(fds.size()), int(std::min<uint32_t>(timeout, 0x7FFFFFFF)));
    // One read resets the eventfd counter to zero, so several wakes are cleared at once.
    if (r > 0 && (fds[0].revents & POLLIN)) {
        uint64_t cnt;
        ssize_t n = ::read(ls->eventFd, &cnt, sizeof cnt);
        (void)n;
    }
    return r > 0 ? 1 : 0;
}

void svcSleep(uint32_t ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Monotonic milliseconds cut to 32 bits, so they wrap after about 49.7 days; the host's tickOffset
// is added.
uint32_t ticksOf(Impl* h)
{
    return uint32_t(steadyMs()) + (h ? h->opts.tickOffset : 0);
}

void svcLineSetActive(kvoLine* line, int active)
{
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
    if (ls->active && !main) {
        kvoStorePtr(gs->rec, KVO_OFF_GROUP_MAIN, ls->rec);
        h->hostLog(KVO_TRACE_INFO, "line " + std::to_string(ls->number) + " is the main line of its group");
    } else if (!ls->active && main == ls->rec) {
        // the main line lost its link: another active line of the group takes over
        for (kvoLine* other : gs->lines) {
            LineSide* os = h->sideOf(other);
            if (os && os != ls && os->active) {
                kvoStorePtr(gs->rec, KVO_OFF_GROUP_MAIN, other);
                h->hostLog(KVO_TRACE_INFO, "line " + std::to_string(os->number) + " is the main line of its group");
                break;
            }
        }
    }
    h->cv.notify_all();
}

void svcLineTrace(kvoLine* line, int level, const char* source, const char* text, int, int)
{
    auto [h, ls] = lookup<LineSide>(line);
    if (!h)
        h = currentHost();
    if (!h)
        return;
    std::lock_guard<std::mutex> g(h->mu);
    h->addLog(false, ls ? ls->number : 0, level, source, text);
}

// Logs at node level; an unknown node falls back to the current host.
void svcNodeTrace(kvoNode* node, int level, const char* source, const char* text)
{
    auto [h, side] = lookup<NodeSide>(node);
    (void)side;
    if (!h)
        h = currentHost();
    if (!h)
        return;
    std::lock_guard<std::mutex> g(h->mu);
    h->addLog(true, 0, level, source, text);
}

// The first tag of that id in file order, on any line of the node's host.
kvoTag* svcTagFind(kvoNode* node, uint32_t id)
{
    auto [h, side] = lookup<NodeSide>(node);
    (void)side;
    if (!h)
        return nullptr;
    std::lock_guard<std::mutex> g(h->mu);
    auto it = h->chains.find(id);
    return it == h->chains.end() ? nullptr : it->second;
}

// One zeroed record for unknown tags, made once and never freed. It is not registered, so
// VariantFree refuses it.
kvoVariant* emptyVariant()
{
    static kvoVariant* e = newRecord<kvoVariant>();
    return e;
}

// The tag's own value record, or its empty one. The pointer stays valid while the host lives, but
// routing may rewrite its contents under the host lock.
kvoVariant* svcTagValue(kvoTag* tag)
{
    auto [h, ts] = lookup<TagSide>(tag);
    if (!h)
        return emptyVariant();
    std::lock_guard<std::mutex> g(h->mu);
    return tag->value ? tag->value : ts->empty;
}

// The flags are written without the host lock through the kvoLine*Flags helpers. The lock is taken
// only for the notify, so waiters see the change when they check again.
void svcLineSetFlag(kvoLine* line, uint32_t mask, int on)
{
    auto [h, ls] = lookup<LineSide>(line);
    if (!h)
        return;
    if (on)
        kvoLineOrFlags(ls->rec, mask);
    else
        kvoLineAndFlags(ls->rec, ~mask);
    std::lock_guard<std::mutex> g(h->mu);
    h->cv.notify_all();
}

// Finds a tag by its five-part source address; each of the five properties must be an integer,
// otherwise the result is null. The search goes through the host's tags in build order and returns
// the first match. It looks on the given line or, for an unknown line, on any line of the current
// host. The second parameter is not used.
kvoTag* svcTagFindBySource(kvoLine* line, int, const kvoPropValue* key5)
{
    if (!key5)
        return nullptr;
    int32_t key[5];
    for (int k = 0; k < 5; ++k) {
        if (key5[k].type != KVO_PROP_INT)
            return nullptr;
        key[k] = key5[k].value.i;
    }
    auto [h, ls] = lookup<LineSide>(line);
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

// A new empty record stamped now and owned by the caller. Without any live host it is still
// registered, with no host, so VariantFree can free it.
kvoVariant* svcVariantNew()
{
    Impl* h = currentHost();
    Value v;
    v.dt = v.dtcp = wallSeconds();
    if (!h) {  // no host alive: still a sound record
        kvoVariant* r = newRecord<kvoVariant>();
        r->DT = r->DTCP = v.dt;
        std::lock_guard<std::mutex> g(reg().mu);
        reg().variants[r] = {nullptr, Origin::New};
        return r;
    }
    std::lock_guard<std::mutex> g(h->mu);
    return h->handOut(v, Origin::New);
}

// Frees a record handed out by VariantNew, RouterGet or MsgReceive. The registry entry is erased
// before the record is freed, so a second free of the same pointer finds nothing and is refused; a
// tag's own record is refused too. Refusals are counted in badFrees and logged.
void svcVariantFree(kvoVariant* v)
{
    if (!v)
        return;
    Impl* h = nullptr;
    Origin o = Origin::New;
    bool known = false;
    {
        std::lock_guard<std::mutex> g(reg().mu);
        auto it = reg().variants.find(v);
        if (it != reg().variants.end() && it->second.second != Origin::Owned) {
            h = it->second.first;
            o = it->second.second;
            known = true;
            reg().variants.erase(it);
        } else if (it != reg().variants.end()) {
            h = it->second.first;
        }
    }
    if (!known) {
        // a double free or a record the host owns: refused, and counted
        Impl* c = h ? h : currentHost();
        if (c) {
            std::lock_guard<std::mutex> g(c->mu);
            ++c->counters.badFrees;
            c->hostLog(KVO_TRACE_ERROR, "VariantFree of a value record the host did not hand out");
        } else {
            complain("VariantFree of a value record the host did not hand out");
        }
        return;
    }
    // The text set is checked first, so a buffer already dropped is not deleted again.
    if (v->TYPE == KVO_TYPE_TEXT && Impl::dropText(v->VALUE.text.ptr))
        delete[] v->VALUE.text.ptr;
    freeRecord(v);
    if (h) {
        std::lock_guard<std::mutex> g(h->mu);
        switch (o) {
        case Origin::New: ++h->counters.variantsNewFreed; break;
        case Origin::Router: ++h->counters.routerFreed; break;
        case Origin::Message: ++h->counters.messageFreed; break;
        case Origin::Owned: break;
        }
        h->cv.notify_all();
    }
}

// Empties any record to UNDEF, registered or not, tag values included; its time stamps, flag and
// cot stay.
void svcVariantClear(kvoVariant* v)
{
    if (!v)
        return;
    if (v->TYPE == KVO_TYPE_TEXT && Impl::dropText(v->VALUE.text.ptr))
        delete[] v->VALUE.text.ptr;
    memset((void*)v->VALUE.inl, 0, sizeof(v->VALUE.inl));
    v->TYPE = KVO_TYPE_UNDEF;
}

// Makes v a TEXT record holding a copy of len bytes of text; a null text gives an empty text. Any
// text v held before is dropped first.
void svcVariantSetText(kvoVariant* v, const char* text, uint32_t len)
{
    if (!v)
        return;
    if (v->TYPE == KVO_TYPE_TEXT && Impl::dropText(v->VALUE.text.ptr))
        delete[] v->VALUE.text.ptr;
    if (!text)
        len = 0;
    memset((void*)v->VALUE.inl, 0, sizeof(v->VALUE.inl));
    v->VALUE.text.ptr = Impl::newText(text, len);
    v->VALUE.text.len = len;
    v->TYPE = KVO_TYPE_TEXT;
}

// Handle 0 is never registered, so it gives {null, null}.
std::pair<Impl*, PropSet*> propLookup(kvoPropHandle h)
{
    std::lock_guard<std::mutex> g(reg().mu);
    auto it = reg().props.find(h);
    if (it == reg().props.end())
        return {nullptr, nullptr};
    return it->second;
}

// The text pointer handed out is interned and stays valid while the host lives.
void fillProp(const PropEntry& e, kvoPropValue* out)
{
    memset((void*)out, 0, sizeof *out);
    out->type = e.type;
    switch (e.type) {
    case KVO_PROP_BOOL: out->value.b = e.b; break;
    case KVO_PROP_INT: out->value.i = e.i; break;
    case KVO_PROP_DOUBLE: out->value.d = e.d; break;
    case KVO_PROP_TEXT:
        out->value.text.len = e.len;
        out->value.text.ptr = e.text;
        break;
    }
}

int svcPropCount(kvoPropHandle handle)
{
    auto [h, ps] = propLookup(handle);
    if (!h)
        return 0;
    std::lock_guard<std::mutex> g(h->mu);
    return int(ps->items.size());
}

// An index outside 0..count-1 gives 0.
int svcPropGetAt(kvoPropHandle handle, int index, kvoPropValue* out)
{
    auto [h, ps] = propLookup(handle);
    if (!h || !out)
        return 0;
    std::lock_guard<std::mutex> g(h->mu);
    if (index < 0 || size_t(index) >= ps->items.size())
        return 0;
    fillProp(ps->items[size_t(index)], out);
    return 1;
}

// Uses the first entry of that name; out may be null to test whether a name exists.
int svcPropGet(kvoPropHandle handle, const char* key, kvoPropValue* out)
{
    auto [h, ps] = propLookup(handle);
    if (!h || !key)
        return 0;
    std::lock_guard<std::mutex> g(h->mu);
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
    auto [h, ps] = propLookup(handle);
    if (!h)
        return nullptr;
    std::lock_guard<std::mutex> g(h->mu);
    if (index < 0 || size_t(index) >= ps->items.size())
        return nullptr;
    return ps->items[size_t(index)].name;
}

// Sets or adds a property. The type must be one of the four, and a text with a null pointer must
// have length 0, in which case it becomes empty. An existing name is replaced in place, keeping
// its position and name pointer. A new name is appended, so a later PropGetAt sees it last.
int svcPropSet(kvoPropHandle handle, const char* key, const kvoPropValue* value)
{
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

// Arms timer id (0..63) to fire ms from now on the monotonic clock; an ms of 0 disarms it. Other
// ids are logged and ignored.
void svcTimerSet(kvoLine* line, int id, uint32_t ms)
{
    auto [h, ls] = lookup<LineSide>(line);
    if (!h)
        return;
    std::lock_guard<std::mutex> g(h->mu);
    if (id < 0 || id >= 64) {
        h->hostLog(KVO_TRACE_WARNING, "line " + std::to_string(ls->number) + ": timer " + std::to_string(id) +
                                          " does not exist");
        return;
    }
    // no wake: the line arms its own timers, and its next LineWait is bounded by them
    ls->timers[id] = ms ? steadyMs() + int64_t(ms) : 0;
}

// An unknown line gets 1000, like a line with no timer armed.
uint32_t svcTimerNext(kvoLine* line)
{
    auto [h, ls] = lookup<LineSide>(line);
    if (!h)
        return 1000;
    std::lock_guard<std::mutex> g(h->mu);
    return timerNextLocked(ls, steadyMs());
}

// Takes the expired timer with the earliest deadline, disarms it and returns its id; -1 when none
// has expired. On equal deadlines the lowest id wins.
int svcTimerTake(kvoLine* line)
{
    auto [h, ls] = lookup<LineSide>(line);
    if (!h)
        return -1;
    std::lock_guard<std::mutex> g(h->mu);
    int64_t now = steadyMs();
    int best = -1;
    for (int i = 0; i < 64; ++i)
        if (ls->timers[i] && ls->timers[i] <= now && (best < 0 || ls->timers[i] < ls->timers[best]))
            best = i;
    if (best >= 0)
        ls->timers[best] = 0;
    return best;
}

// One bit per armed timer. Only ids 0..31 fit, so timers 32..63 are left out.
uint32_t svcTimerMask(kvoLine* line)
{
    auto [h, ls] = lookup<LineSide>(line);
    if (!h)
        return 0;
    std::lock_guard<std::mutex> g(h->mu);
    uint32_t m = 0;
    for (int i = 0; i < 32; ++i)
        if (ls->timers[i])
            m |= 1u << i;
    return m;
}

// 1 when any armed timer's deadline has passed; nothing is disarmed.
int svcTimerExpired(kvoLine* line)
{
    auto [h, ls] = lookup<LineSide>(line);
    if (!h)
        return 0;
    std::lock_guard<std::mutex> g(h->mu);
    int64_t now = steadyMs();
    for (int64_t d : ls->timers)
        if (d && d <= now)
            return 1;
    return 0;
}

double svcTimeNow()
{
    return wallSeconds();
}

// Uses the current host for the tick offset, since no record is passed.
uint32_t svcGetTicks()
{
    return ticksOf(currentHost());
}

// Makes a transport for the line. kind must be one of the TCP-client to serial kinds, optionally
// with KVO_DRV_EXTENDED, and carry no other bits. makeTransport runs before the host lock is
// taken, because the log callback it receives takes that lock.
kvoDriver* svcDriverCreate(kvoLine* line, int kind)
{
    auto [h, ls] = lookup<LineSide>(line);
    if (!h)
        return nullptr;
    int plain = kind & ~KVO_DRV_EXTENDED;
    if (plain < KVO_DRV_TCP_CLIENT || plain > KVO_DRV_SERIAL || (kind & ~(KVO_DRV_EXTENDED | 7))) {
        std::lock_guard<std::mutex> g(h->mu);
        h->addLog(false, ls->number, KVO_TRACE_ERROR, "kvohost", ("no transport of kind " + std::to_string(kind)).c_str());
        return nullptr;
    }
    auto d = std::make_unique<DriverSide>();
    d->rec = newRecord<kvoDriver>();
    d->line = ls;
    Impl* host = h;
    uint32_t number = ls->number;
    // transports log from their own calls, which run outside the host lock
    d->transport = makeTransport(d->rec, kind, [host, number](int level, const std::string& text) {
        std::lock_guard<std::mutex> g2(host->mu);
        host->addLog(false, number, level, "Transport", text.c_str());
    });
    std::lock_guard<std::mutex> g(h->mu);
    // A null transport means the kind was not made; the record is freed and the error logged.
    if (!d->transport) {
        freeRecord(d->rec);
        h->addLog(false, ls->number, KVO_TRACE_ERROR, "kvohost", ("no transport of kind " + std::to_string(kind)).c_str());
        return nullptr;
    }
    kvoDriver* rec = d->rec;
    ls->drivers.push_back(d.get());
    h->drivers.push_back(std::move(d));
    {
        std::lock_guard<std::mutex> g2(reg().mu);
        // Registered as a driver only once stored, so lookup<DriverSide> finds a complete side
        // structure.
        reg().records[rec] = {h, h->drivers.back().get(), RecKind::Driver};
    }
    return rec;
}

// Transports are used by their line's thread only and live as long as the host:
// calls run outside the host lock.
Transport* transportOf(kvoDriver* drv)
{
    // Null for an unknown or wrong-kind record, with a complaint.
    auto [h, ds] = lookup<DriverSide>(drv);
    if (!h) {
        complain("transport call with an unknown transport record");
        return nullptr;
    }
    return ds->transport.get();
}

void svcDriverOpen(kvoDriver* drv)
{
    if (Transport* t = transportOf(drv))
        t->open();
}

void svcDriverClose(kvoDriver* drv)
{
    if (Transport* t = transportOf(drv))
        t->close();
}

// A null buffer or a count <= 0 gives 0 without calling the transport.
int svcDriverWrite(kvoDriver* drv, const void* data, int count, int ms)
{
    Transport* t = transportOf(drv);
    if (!t || !data || count <= 0)
        return 0;
    return t->write(data, count, ms);
}

int svcDriverRead(kvoDriver* drv, void* buf, int size, int ms)
{
    Transport* t = transportOf(drv);
    if (!t || !buf || size <= 0)
        return 0;
    return t->read(buf, size, ms);
}

void svcDriverPoll(kvoDriver* drv)
{
    if (Transport* t = transportOf(drv))
        t->poll();
}

// Reserved slots are never called; one that is names itself and stops the process.
template <int N>
void reservedSlot()
{
    // Names slot N on stderr and aborts.
    fprintf(stderr, "kvohost: reserved service slot %d called\n", N);
    fflush(stderr);
    abort();
}

// A fold expression fills slots[0..N-1], each with its own reservedSlot<N>.
template <int... N>
void fillReserved(kvoReservedFn* slots, std::integer_sequence<int, N...>)
{
    ((slots[N] = &reservedSlot<N>), ...);
}

// Fills every slot of the table with its reserved stub first, then sets the named services over
// them. A slot no name covers aborts with its index when called. The table is treated as
// KVO_SRV_SLOTS function pointers in a row.
void buildServices(kvoSrvInterface& s)
{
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

}  // namespace

// ---- line threads ----------------------------------------------------------------
void Impl::closeTransports(LineSide* ls)
{
    // The list is copied under the lock, and the transports are closed outside it.
    std::vector<DriverSide*> ds;
    {
        std::lock_guard<std::mutex> g(mu);
        ds = ls->drivers;
    }
    for (DriverSide* d : ds)
        d->transport->close();
}

// Body of a line thread. It runs the plug-in with tlHost set, then closes the line's transports,
// clears its queues and counts, and marks it inactive and Ended. If the line held its group's main
// line automatically, the main line is cleared; no other line is made main here. Waiters are
// notified.
void Impl::runThread(LineSide* ls)
{
    tlHost = this;
    ls->plugin->run(ls->object);
    closeTransports(ls);  // the run is over: ports and sockets go
    std::lock_guard<std::mutex> g(mu);
    ls->object = nullptr;
    ls->state = LineState::Ended;
    ls->routed.clear();
    ls->msgs.clear();
    kvoStore32(ls->rec, KVO_OFF_LINE_VALCOUNT, 0);
    kvoStore32(ls->rec, KVO_OFF_LINE_MSGCOUNT, 0);
    ls->active = false;
    if (ls->group && kvoGroupMainLine(ls->group->rec) == ls->rec && ls->group->autoMain)
        kvoStorePtr(ls->group->rec, KVO_OFF_GROUP_MAIN, nullptr);
    hostLog(KVO_TRACE_INFO, "line " + std::to_string(ls->number) + " ended");
    cv.notify_all();
}

// Removes this host from the registry first: its records, property handles, live-host entry and
// every value record it made or owns. Then it frees the retired texts, the drivers, the node and
// an owned log file. The side structures free the rest as the members are destroyed.
Impl::~Impl()
{
    {
        std::lock_guard<std::mutex> g(reg().mu);
        auto& r = reg();
        r.hosts.erase(std::remove(r.hosts.begin(), r.hosts.end(), this), r.hosts.end());
        for (auto it = r.records.begin(); it != r.records.end();)
            it = it->second.host == this ? r.records.erase(it) : std::next(it);
        // Handles carry this host's id, so once erased they find nothing.
        for (auto it = r.props.begin(); it != r.props.end();)
            it = it->second.first == this ? r.props.erase(it) : std::next(it);
        // records the plug-ins never freed, and the tags' own values
        for (auto it = r.variants.begin(); it != r.variants.end();) {
            if (it->second.first != this) {
                ++it;
                continue;
            }
            // The key is const, but the record is this host's own allocation.
            kvoVariant* v = const_cast<kvoVariant*>(it->first);
            // Used only when TYPE is text and the text set still holds it, so a buffer dropped
            // earlier is not deleted again.
            char* text = v->VALUE.text.ptr;
            if (v->TYPE == KVO_TYPE_TEXT && r.texts.erase(text))
                delete[] text;
            freeRecord(v);
            it = r.variants.erase(it);
        }
    }
    // Texts of replaced tag values, kept until now because a line could still hold them.
    for (char* t : retiredTexts)
        delete[] t;
    // Each transport goes before the driver record it was made with.
    for (auto& d : drivers) {
        d->transport.reset();
        freeRecord(d->rec);
    }
    freeRecord(node);
    // Only a file this host opened is closed.
    if (ownLogFile && logFile)
        fclose(logFile);
}

namespace {

// ---- configuration -----------------------------------------------------------------
struct Builder {
    // The host being filled. Records go into its side structures as soon as they are made, so a
    // failed build leaves them to be freed with the host.
    Impl& h;
    // Prefix of every error, which reads "name: path: msg".
    std::string name;

    // Never returns, so callers may end on it without a return statement.
    [[noreturn]] void fail(const std::string& path, const std::string& msg)
    {
        throw ConfigError(name + ": " + path + ": " + msg);
    }

    // Unknown and repeated keys fail. Keys starting with an underscore are comments and are
    // skipped, even when repeated.
    void checkKeys(const JValue& o, const std::string& path, std::initializer_list<const char*> allowed)
    {
        std::set<std::string> seen;
        for (const auto& m : o.members) {
            if (!m.first.empty() && m.first[0] == '_')
                continue;  // comments
            bool ok = false;
            for (const char* a : allowed)
                ok = ok || m.first == a;
            if (!ok)
                fail(path, "unknown key \"" + m.first + "\"");
            if (!seen.insert(m.first).second)
                fail(path, "duplicate key \"" + m.first + "\"");
        }
    }

    const JValue& expect(const JValue& v, JValue::Kind k, const std::string& path)
    {
        if (v.kind != k)
            fail(path, std::string("expected ") + JValue::kindName(k) + ", found " + JValue::kindName(v.kind));
        return v;
    }

    // The value must be a JSON integer within lo..hi; a literal flagged intOverflow always fails.
    int64_t integer(const JValue& v, const std::string& path, int64_t lo, int64_t hi)
    {
        expect(v, JValue::Int, path);
        if (v.intOverflow || v.i < lo || v.i > hi)
            fail(path, "integer out of range " + std::to_string(lo) + ".." + std::to_string(hi));
        return v.i;
    }

    // An absent key gives def; a present one must be 0..4294967295.
    uint32_t u32(const JValue& o, const char* key, const std::string& path, uint32_t def)
    {
        const JValue* v = o.get(key);
        return v ? uint32_t(integer(*v, path + "." + key, 0, 0xFFFFFFFFLL)) : def;
    }

    // An absent key gives def; a present one must be a JSON boolean.
    bool boolean(const JValue& o, const char* key, const std::string& path, bool def)
    {
        const JValue* v = o.get(key);
        return v ? expect(*v, JValue::Bool, path + "." + key).b : def;
    }

    // null: no property set (handle 0); absent: an empty one
    kvoPropHandle props(const JValue* v, const std::string& path)
    {
        kvoPropHandle handle = 0;
        if (v && v->kind == JValue::Null)
            return 0;
        // Registered before any entry is checked, so the set belongs to the host even if the build
        // fails below.
        handle = h.newPropSet();
        if (!v)
            return handle;
        expect(*v, JValue::Object, path);
        PropSet& ps = *h.propSets.back();
        std::set<std::string> seen;
        for (const auto& m : v->members) {
            std::string p = path + "." + m.first;
            // Property names are not filtered by checkKeys, so an underscore name is a property
            // here and duplicates are caught directly.
            if (!seen.insert(m.first).second)
                fail(path, "duplicate property \"" + m.first + "\"");
            PropEntry e{};
            e.name = h.intern(m.first);
            const JValue& x = m.second;
            switch (x.kind) {
            case JValue::Bool: e.type = KVO_PROP_BOOL; e.b = x.b ? 1 : 0; break;
            // Example: 2147483648 fails, since property integers must fit int32.
            case JValue::Int: e.type = KVO_PROP_INT; e.i = int32_t(integer(x, p, INT32_MIN, INT32_MAX)); break;
            case JValue::Double: e.type = KVO_PROP_DOUBLE; e.d = x.d; break;
            case JValue::String:
                e.type = KVO_PROP_TEXT;
                e.text = h.intern(x.s);
                e.len = uint32_t(x.s.size());
                break;
            default: fail(p, std::string("a property is a boolean, integer, double or text, not ") + JValue::kindName(x.kind));
            }
            ps.items.push_back(e);
        }
        return handle;
    }

    // A value may be a bare scalar or {"value", "flag", "cot"}. Example: {"value": true, "flag":
    // 4} gives BOOL 1, flag 4, cot 0, stamped with the build time.
    Value value(const JValue& v, const std::string& path)
    {
        Value x;
        const JValue* scalar = &v;
        if (v.kind == JValue::Object) {
            checkKeys(v, path, {"value", "flag", "cot"});
            scalar = v.get("value");
            if (!scalar)
                fail(path, "missing \"value\"");
            x.flag = u32(v, "flag", path, 0);
            if (const JValue* c = v.get("cot"))
                x.cot = uint8_t(integer(*c, path + ".cot", 0, 255));
        }
        switch (scalar->kind) {
        case JValue::Bool: x.type = KVO_TYPE_BOOL; x.b = scalar->b ? 1 : 0; break;
        case JValue::Int: x.type = KVO_TYPE_INT; x.i = integer(*scalar, path, INT64_MIN, INT64_MAX); break;
        case JValue::Double: x.type = KVO_TYPE_DOUBLE; x.d = scalar->d; break;
        case JValue::String: x.type = KVO_TYPE_TEXT; x.text = scalar->s; break;
        default: fail(path, "a value is a boolean, integer, double or text");
        }
        x.dt = x.dtcp = wallSeconds();
        return x;
    }

    // Absent means a value tag. A number 0..3 or one of the four names is accepted; a name maps to
    // its index, so "pass" gives 1. The result indexes a device's four lists.
    uint8_t kind(const JValue* v, const std::string& path)
    {
        if (!v)
            return KVO_TAG_VALUE;
        if (v->kind == JValue::Int)
            return uint8_t(integer(*v, path, 0, 3));
        if (v->kind == JValue::String) {
            static const char* names[] = {"value", "pass", "cmdSource", "cmdPass"};
            for (int k = 0; k < 4; ++k)
                if (v->s == names[k])
                    return uint8_t(k);
        }
        fail(path, "kind is value, pass, cmdSource, cmdPass or 0..3");
    }

    // Link ids wait here until every tag of every line has been built.
    struct PendingLinks {
        TagSide* tag;
        std::vector<uint32_t> ids;
        std::string path;
    };
    std::vector<PendingLinks> pending;

    // Builds one tag and enters it in the line's map and order, its device's kind list, its id
    // chain, the tag index and the registry.
    void tag(LineSide& ls, DeviceSide& ds, const JValue& t, const std::string& path)
    {
        expect(t, JValue::Object, path);
        checkKeys(t, path, {"id", "kind", "flags", "properties", "links", "value", "source"});
        const JValue* idv = t.get("id");
        if (!idv)
            fail(path, "missing \"id\"");
        uint32_t id = uint32_t(integer(*idv, path + ".id", 0, 0xFFFFFFFFLL));
        if (ls.tags.count(id))
            fail(path, "tag id " + std::to_string(id) + " appears twice on line " + std::to_string(ls.number));
        // Owned by the host before its records exist, so a fail() below cannot leave them unfreed.
        h.tags.push_back(std::make_unique<TagSide>());
        TagSide* ts = h.tags.back().get();
        kvoTag* rec = newRecord<kvoTag>();
        ts->rec = rec;
        ts->line = &ls;
        // Handed out by TagValue until the tag gets a value.
        ts->empty = newRecord<kvoVariant>();
        rec->id = id;
        rec->line = ls.rec;
        rec->kind = kind(t.get("kind"), path + ".kind");
        rec->flags = u32(t, "flags", path, 0);
        rec->propHandle = props(t.get("properties"), path + ".properties");
        if (const JValue* v = t.get("value"))
            h.setTagValue(rec, value(*v, path + ".value"));
        if (const JValue* s = t.get("source")) {
            expect(*s, JValue::Array, path + ".source");
            // A source address has exactly five int32 values; TagFindBySource compares them all.
            if (s->items.size() != 5)
                fail(path + ".source", "a source address has five integers");
            for (int k = 0; k < 5; ++k)
                ts->source[k] = int32_t(integer(s->items[size_t(k)], path + ".source", INT32_MIN, INT32_MAX));
            ts->hasSource = true;
        }
        if (const JValue* l = t.get("links")) {
            expect(*l, JValue::Array, path + ".links");
            PendingLinks p{ts, {}, path + ".links"};
            for (const JValue& x : l->items)
                p.ids.push_back(uint32_t(integer(x, path + ".links", 0, 0xFFFFFFFFLL)));
            pending.push_back(std::move(p));
        }
        // chain: tags of one id in file order
        auto it = h.chains.find(id);
        if (it == h.chains.end()) {
            h.chains[id] = rec;
        } else {
            kvoTag* last = it->second;
            // The chain keeps file order; a new tag of an id goes after the last one already
            // there.
            while (last->next)
                last = last->next;
            last->next = rec;
        }
        ls.tags[id] = rec;
        ls.tagOrder.push_back(rec);
        // A kind is always 0..3 here, so it is a safe index into the four lists.
        ds.lists[rec->kind].push_back(rec);
        h.tagIndex[rec] = ts;
        h.registerRecord(rec, ts);
    }

    // Builds one line. Record pointers into its vectors are set only once each vector is complete,
    // since a push_back may move the storage.
    void line(GroupSide& gs, const JValue& l, const std::string& path)
    {
        expect(l, JValue::Object, path);
        checkKeys(l, path, {"number", "plugin", "priority", "traceLevel", "traceLevel2", "properties", "tagList1",
                            "tagList2", "tagList3", "tagList4", "devices"});
        const JValue* nv = l.get("number");
        if (!nv)
            fail(path, "missing \"number\"");
        uint32_t number = uint32_t(integer(*nv, path + ".number", 0, 0xFFFFFFFFLL));
        // These two numbers belong to the monitor and to the no-sender mark in messages.
        if (number == kMonitor || number == kNoSender)
            fail(path + ".number", std::to_string(number) + " is the monitor's number");
        if (h.lineByNumber.count(number))
            fail(path + ".number", "line " + std::to_string(number) + " appears twice");
        h.lines.push_back(std::make_unique<LineSide>());
        LineSide* ls = h.lines.back().get();
        ls->number = number;
        ls->group = &gs;
        kvoLine* rec = newRecord<kvoLine>();
        ls->rec = rec;
        rec->number = number;
        rec->group = gs.rec;
        rec->priority = u32(l, "priority", path, 0);
        rec->traceLevel = u32(l, "traceLevel", path, 0);
        rec->traceLevel2 = u32(l, "traceLevel2", path, 0);
        rec->propHandle = props(l.get("properties"), path + ".properties");
        if (const JValue* p = l.get("plugin")) {
            expect(*p, JValue::String, path + ".plugin");
            std::string file;
            try {
                // Rethrown through fail() so the error names the configuration and the JSON path.
                file = resolvePlugin(p->s, h.opts.pluginDir, h.baseDir);
            } catch (const ConfigError& e) {
                fail(path + ".plugin", e.what());
            }
            ls->plugin = plugin(file, path + ".plugin");
        }
        h.lineByNumber[number] = ls;
        if (const JValue* dv = l.get("devices")) {
            expect(*dv, JValue::Array, path + ".devices");
            for (size_t k = 0; k < dv->items.size(); ++k) {
                std::string dp = path + ".devices[" + std::to_string(k) + "]";
                const JValue& d = expect(dv->items[k], JValue::Object, dp);
                checkKeys(d, dp, {"properties", "tags"});
                ls->devices.push_back(std::make_unique<DeviceSide>());
                DeviceSide* ds = ls->devices.back().get();
                ds->rec = newRecord<kvoDevice>();
                ds->rec->propHandle = props(d.get("properties"), dp + ".properties");
                if (const JValue* tv = d.get("tags")) {
                    expect(*tv, JValue::Array, dp + ".tags");
                    for (size_t j = 0; j < tv->items.size(); ++j)
                        tag(*ls, *ds, tv->items[j], dp + ".tags[" + std::to_string(j) + "]");
                }
                kvoDevice* dr = ds->rec;
                // Example: three "pass" tags and one "cmdPass" tag give outCount 3, passCount 1,
                // inCount 0, cmdCount 0.
                dr->inCount = uint32_t(ds->lists[0].size());
                dr->outCount = uint32_t(ds->lists[1].size());
                dr->cmdCount = uint32_t(ds->lists[2].size());
                dr->passCount = uint32_t(ds->lists[3].size());
                dr->inTags = ds->lists[0].empty() ? nullptr : ds->lists[0].data();
                dr->outTags = ds->lists[1].empty() ? nullptr : ds->lists[1].data();
                dr->cmdTags = ds->lists[2].empty() ? nullptr : ds->lists[2].data();
                dr->passTags = ds->lists[3].empty() ? nullptr : ds->lists[3].data();
                ls->devicePtrs.push_back(dr);
            }
        }
        rec->nDevices = uint32_t(ls->devicePtrs.size());
        rec->devices = ls->devicePtrs.empty() ? nullptr : ls->devicePtrs.data();
        // Each list may name only tags of this line, by id.
        static const char* listKeys[] = {"tagList1", "tagList2", "tagList3", "tagList4"};
        for (int k = 0; k < 4; ++k) {
            const JValue* lv = l.get(listKeys[k]);
            if (!lv)
                continue;
            std::string lp = path + "." + listKeys[k];
            expect(*lv, JValue::Array, lp);
            for (const JValue& x : lv->items) {
                uint32_t id = uint32_t(integer(x, lp, 0, 0xFFFFFFFFLL));
                auto it = ls->tags.find(id);
                if (it == ls->tags.end())
                    fail(lp, "tag " + std::to_string(id) + " is not a tag of line " + std::to_string(number));
                ls->lists[k].push_back(it->second);
            }
        }
        rec->tagCount1 = uint32_t(ls->lists[0].size());
        rec->tagCount2 = uint32_t(ls->lists[1].size());
        rec->tagCount3 = uint32_t(ls->lists[2].size());
        rec->tagCount4 = uint32_t(ls->lists[3].size());
        rec->tagList1 = ls->lists[0].empty() ? nullptr : ls->lists[0].data();
        rec->tagList2 = ls->lists[1].empty() ? nullptr : ls->lists[1].data();
        rec->tagList3 = ls->lists[2].empty() ? nullptr : ls->lists[2].data();
        rec->tagList4 = ls->lists[3].empty() ? nullptr : ls->lists[3].data();
        gs.lines.push_back(rec);
        h.registerRecord(rec, ls);
    }

    // Loads each resolved file once per host. A library lacking KvoInit, KvoRun or KvoVersion
    // fails the build.
    Plugin* plugin(const std::string& file, const std::string& path)
    {
        auto it = h.plugins.find(file);
        if (it != h.plugins.end())
            return it->second.get();
        auto p = std::make_unique<Plugin>();
        p->path = file;
        // one global scope: the plug-ins' exported time lock is one object in the process
        p->handle = dlopen(file.c_str(), RTLD_NOW | RTLD_GLOBAL);
        if (!p->handle) {
            const char* e = dlerror();
            fail(path, "cannot load " + file + ": " + (e ? e : "?"));
        }
        p->init = reinterpret_cast<KvoInitFn>(dlsym(p->handle, "KvoInit"));
        p->run = reinterpret_cast<KvoRunFn>(dlsym(p->handle, "KvoRun"));
        p->version = reinterpret_cast<KvoVersionFn>(dlsym(p->handle, "KvoVersion"));
        if (!p->init || !p->run || !p->version)
            fail(path, file + " is no plug-in: it lacks KvoInit, KvoRun or KvoVersion");
        installTimeSeams(p->handle);
        Plugin* raw = p.get();
        h.plugins[file] = std::move(p);
        return raw;
    }

    // Order: node, groups with their lines, pending links, monitor, and finally eventfds. Links
    // need every tag to exist, and groups need the node.
    void build(const JValue& root)
    {
        checkKeys(root, "(root)", {"node", "groups"});
        h.node = newRecord<kvoNode>();
        // The node is registered with a null side only so its kind can be checked.
        h.registerRecord(h.node, static_cast<NodeSide*>(nullptr));
        if (const JValue* n = root.get("node")) {
            expect(*n, JValue::Object, "node");
            checkKeys(*n, "node", {"mainServer", "traceLevel", "traceLevel2", "log"});
            h.node->flags = boolean(*n, "mainServer", "node", true) ? KVO_NODE_MAIN_SERVER : 0;
            h.node->traceLevel = u32(*n, "traceLevel", "node", 0);
            h.node->traceLevel2 = u32(*n, "traceLevel2", "node", 0);
            if (const JValue* lg = n->get("log")) {
                const std::string& t = expect(*lg, JValue::String, "node.log").s;
                if (t == "stderr")
                    h.logFile = stderr;
                else if (t == "stdout")
                    h.logFile = stdout;
                else if (t == "none")
                    h.logFile = nullptr;
                else {
                    // A relative path follows the configuration's directory; with fromText's empty
                    // baseDir it stays relative to the working directory.
                    std::string file = (t[0] == '/' || h.baseDir.empty()) ? t : h.baseDir + "/" + t;
                    h.logFile = fopen(file.c_str(), "a");
                    if (!h.logFile)
                        fail("node.log", "cannot open " + file + ": " + strerror(errno));
                    h.ownLogFile = true;
                }
            }
        } else {
            h.node->flags = KVO_NODE_MAIN_SERVER;
        }
        const JValue* gv = root.get("groups");
        if (!gv)
            fail("(root)", "missing \"groups\"");
        expect(*gv, JValue::Array, "groups");
        for (size_t k = 0; k < gv->items.size(); ++k) {
            std::string gp = "groups[" + std::to_string(k) + "]";
            const JValue& g = expect(gv->items[k], JValue::Object, gp);
            checkKeys(g, gp, {"workOnReserve", "mainLine", "lines"});
            h.groups.push_back(std::make_unique<GroupSide>());
            GroupSide* gs = h.groups.back().get();
            gs->rec = newRecord<kvoLineGroup>();
            gs->rec->node = h.node;
            gs->rec->flags = boolean(g, "workOnReserve", gp, false) ? KVO_GROUP_WORK_ON_RESERVE : 0;
            const JValue* lv = g.get("lines");
            if (!lv)
                fail(gp, "missing \"lines\"");
            expect(*lv, JValue::Array, gp + ".lines");
            for (size_t j = 0; j < lv->items.size(); ++j)
                line(*gs, lv->items[j], gp + ".lines[" + std::to_string(j) + "]");
            gs->rec->lineCount = uint32_t(gs->lines.size());
            gs->rec->lines = gs->lines.empty() ? nullptr : gs->lines.data();
            // A configured main line switches the group's automatic choice off.
            if (const JValue* m = g.get("mainLine")) {
                uint32_t n = uint32_t(integer(*m, gp + ".mainLine", 0, 0xFFFFFFFFLL));
                LineSide* ms = h.byNumber(n);
                if (!ms || ms->group != gs)
                    fail(gp + ".mainLine", "line " + std::to_string(n) + " is not a line of this group");
                gs->rec->mainLine = ms->rec;
                gs->autoMain = false;
            }
        }
        for (PendingLinks& p : pending) {
            for (uint32_t id : p.ids) {
                // The tag's own line is searched first, then the first tag of that id anywhere in
                // file order.
                auto own = p.tag->line->tags.find(id);
                kvoTag* target = nullptr;
                if (own != p.tag->line->tags.end())
                    target = own->second;
                else if (h.chains.count(id))
                    target = h.chains[id];
                if (!target)
                    fail(p.path, "no tag " + std::to_string(id));
                p.tag->links.push_back(target);
            }
            p.tag->rec->linkCount = uint32_t(p.tag->links.size());
            p.tag->rec->links = p.tag->links.empty() ? nullptr : p.tag->links.data();
        }
        // the monitor: a line record of its own group that can send and receive messages
        h.monitorGroup = std::make_unique<GroupSide>();
        h.monitorGroup->rec = newRecord<kvoLineGroup>();
        h.monitorGroup->rec->node = h.node;
        h.monitor = std::make_unique<LineSide>();
        h.monitor->number = kMonitor;
        h.monitor->group = h.monitorGroup.get();
        h.monitor->rec = newRecord<kvoLine>();
        h.monitor->rec->number = kMonitor;
        h.monitor->rec->group = h.monitorGroup->rec;
        // The monitor gets an empty property set, not handle 0.
        h.monitor->rec->propHandle = h.newPropSet();
        h.monitorGroup->lines.push_back(h.monitor->rec);
        h.monitorGroup->rec->lineCount = 1;
        h.monitorGroup->rec->lines = h.monitorGroup->lines.data();
        h.monitorGroup->autoMain = false;
        h.registerRecord(h.monitor->rec, h.monitor.get());
        for (auto& ls : h.lines) {
            // Only configured lines get an eventfd; the monitor keeps -1.
            ls->eventFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
            if (ls->eventFd < 0)
                fail("line " + std::to_string(ls->number), std::string("eventfd: ") + strerror(errno));
        }
    }
};

// True only for a regular file that exists.
bool fileExists(const std::string& f)
{
    struct stat st;
    return stat(f.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// ---- public API -----------------------------------------------------------------------
std::string resolvePlugin(const std::string& name, const std::string& dir, const std::string& baseDir)
{
    // A name with a slash is a path; otherwise dir (or ".") is searched for name, libname.so.1,
    // libname.so and name.so, in that order.
    if (name.empty())
        throw ConfigError("empty plug-in name");
    if (name.find('/') != std::string::npos) {
        std::string f = (name[0] == '/' || baseDir.empty()) ? name : baseDir + "/" + name;
        if (!fileExists(f))
            throw ConfigError("plug-in " + f + " does not exist");
        return f;
    }
    std::string d = dir.empty() ? "." : dir;
    for (const std::string& c : {name, "lib" + name + ".so.1", "lib" + name + ".so", name + ".so"}) {
        std::string f = d + "/" + c;
        if (fileExists(f))
            return f;
    }
    throw ConfigError("plug-in " + name + " not found in " + d);
}

// Asks KvoVersion for its numbers and text; a null text becomes "".
PluginVersion queryVersion(const std::string& path)
{
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!handle) {
        const char* e = dlerror();
        throw ConfigError("cannot load " + path + ": " + (e ? e : "?"));
    }
    auto fn = reinterpret_cast<KvoVersionFn>(dlsym(handle, "KvoVersion"));
    if (!fn)
        throw ConfigError(path + " is no plug-in: it lacks KvoVersion");
    PluginVersion v;
    const char* text = nullptr;
    fn(&v.major, &v.minor, &v.release, &v.build, &text);
    v.text = text ? text : "";
    return v;
}

namespace {

// A negative verbosity option defers to KVOHOST_VERBOSE; the host gets a new process-unique id and
// its own service table.
std::unique_ptr<Impl> makeImpl(Options opts, const std::string& name, const std::string& baseDir)
{
    auto h = std::make_unique<Impl>();
    h->opts = std::move(opts);
    h->name = name;
    h->baseDir = baseDir;
    if (h->opts.verbosity >= 0) {
        h->verbosity = h->opts.verbosity;
    } else if (const char* e = getenv("KVOHOST_VERBOSE")) {
        h->verbosity = atoi(e);
    }
    {
        std::lock_guard<std::mutex> g(reg().mu);
        h->hostId = reg().nextHostId++;
    }
    buildServices(h->srv);
    return h;
}

// Parses first, then builds with mu held, since the helpers expect it.
void buildHost(Impl& h, const std::string& text)
{
    JValue root = parseJson(text, h.name);
    Builder b{h, h.name, {}};
    std::lock_guard<std::mutex> g(h.mu);  // nothing runs yet; keeps the helpers' contract
    b.build(root);
}

}  // namespace

// Joins the live-host list only after a successful build.
std::unique_ptr<Host> Host::fromText(const std::string& json, Options opts)
{
    auto impl = makeImpl(std::move(opts), "configuration", "");
    buildHost(*impl, json);
    {
        std::lock_guard<std::mutex> g(reg().mu);
        reg().hosts.push_back(impl.get());
    }
    return std::unique_ptr<Host>(new Host(std::move(impl)));
}

std::unique_ptr<Host> Host::fromFile(const std::string& path, Options opts)
{
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        throw ConfigError("cannot open configuration " + path + ": " + strerror(errno));
    // bounded: a path that names a device or a pipe must not fill the memory
    constexpr size_t kMaxConfig = 16u << 20;
    std::string text;
    char buf[65536];
    size_t n;
    // Reading stops once the text passes 16 MiB, so at most one 64 KiB buffer beyond it is read;
    // the check below then refuses the file.
    while (text.size() <= kMaxConfig && (n = fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    bool bad = ferror(f) != 0;
    fclose(f);
    if (bad)
        throw ConfigError("cannot read configuration " + path);
    if (text.size() > kMaxConfig)
        throw ConfigError("configuration " + path + " is larger than " + std::to_string(kMaxConfig >> 20) + " MiB");
    size_t slash = path.rfind('/');
    // "dir/cfg.json" gives "dir", "/cfg.json" gives "/", and "cfg.json" gives ".".
    std::string base = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    auto impl = makeImpl(std::move(opts), path, base);
    buildHost(*impl, text);
    {
        std::lock_guard<std::mutex> g(reg().mu);
        reg().hosts.push_back(impl.get());
    }
    return std::unique_ptr<Host>(new Host(std::move(impl)));
}

Host::Host(std::unique_ptr<Impl> impl) : d(std::move(impl)) {}

// Asks every line to finish and waits up to 10000 ms. If a line still runs, the running lines are
// named on stderr and the process aborts.
Host::~Host()
{
    if (!stop(10000)) {
        std::lock_guard<std::mutex> g(d->mu);
        for (auto& ls : d->lines)
            if (ls->state == LineState::Running)
                fprintf(stderr, "kvohost: line %u did not end after its finish flag\n", ls->number);
        fflush(stderr);
        abort();  // freeing the records under a running line would be worse
    }
}

// These pointers are set once by the build and stay valid while the host lives.
kvoSrvInterface* Host::services() { return &d->srv; }
kvoNode* Host::node() { return d->node; }
kvoLine* Host::monitor() { return d->monitor->rec; }

// Null for an unknown number; kMonitor gives the monitor's record.
kvoLine* Host::line(uint32_t number)
{
    std::lock_guard<std::mutex> g(d->mu);
    LineSide* ls = d->byNumber(number);
    return ls ? ls->rec : nullptr;
}

// A tag by line and id; null when either is unknown.
kvoTag* Host::tag(uint32_t line, uint32_t id)
{
    std::lock_guard<std::mutex> g(d->mu);
    LineSide* ls = d->byNumber(line);
    if (!ls)
        return nullptr;
    auto it = ls->tags.find(id);
    return it == ls->tags.end() ? nullptr : it->second;
}

// The first tag of that id in file order.
kvoTag* Host::findTag(uint32_t id)
{
    std::lock_guard<std::mutex> g(d->mu);
    auto it = d->chains.find(id);
    return it == d->chains.end() ? nullptr : it->second;
}

// Configured lines in file order, without the monitor.
std::vector<uint32_t> Host::lineNumbers() const
{
    std::lock_guard<std::mutex> g(d->mu);
    std::vector<uint32_t> v;
    for (auto& ls : d->lines)
        v.push_back(ls->number);
    return v;
}

// 0 for an unknown line as well as for a line configured with "properties": null.
kvoPropHandle Host::properties(uint32_t line)
{
    kvoLine* l = this->line(line);
    return l ? l->propHandle : 0;
}

// Calls the plug-in's KvoInit for an Idle line that has a plug-in. The call runs without the host
// lock, since the plug-in may call services that take it. Meanwhile tlHost points at this host, so
// VariantNew and GetTicks made during init find it; the previous value is restored afterwards. A
// null object marks the line InitFailed, so it takes no routed values or messages.
bool Host::initLine(uint32_t number)
{
    LineSide* ls;
    {
        std::lock_guard<std::mutex> g(d->mu);
        ls = d->byNumber(number);
        if (!ls || ls == d->monitor.get() || !ls->plugin || ls->state != LineState::Idle)
            return false;
    }
    Impl* prev = tlHost;
    tlHost = d.get();
    void* obj = ls->plugin->init(ls->rec, &d->srv);
    tlHost = prev;
    std::lock_guard<std::mutex> g(d->mu);
    ls->object = obj;
    ls->state = obj ? LineState::Inited : LineState::InitFailed;
    d->hostLog(obj ? KVO_TRACE_INFO : KVO_TRACE_ERROR,
               "line " + std::to_string(number) + (obj ? " initialised" : ": the plug-in refused the line"));
    d->cv.notify_all();
    return obj != nullptr;
}

// Starts the thread of an Inited line. The state is set to Running under the lock before the
// thread exists, so stop() already counts it.
bool Host::runLine(uint32_t number)
{
    std::lock_guard<std::mutex> g(d->mu);
    LineSide* ls = d->byNumber(number);
    if (!ls || ls->state != LineState::Inited)
        return false;
    ls->state = LineState::Running;
    Impl* h = d.get();
    ls->thread = std::thread([h, ls] { h->runThread(ls); });
    return true;
}

// Initialises every Idle line that has a plug-in, then runs the ones KvoInit accepted, so no line
// runs before all are initialised. Returns the number started.
int Host::start()
{
    std::vector<uint32_t> numbers;
    {
        std::lock_guard<std::mutex> g(d->mu);
        for (auto& ls : d->lines)
            if (ls->plugin && ls->state == LineState::Idle)
                numbers.push_back(ls->number);
    }
    std::vector<uint32_t> ok;
    for (uint32_t n : numbers)
        if (initLine(n))
            ok.push_back(n);
    int started = 0;
    for (uint32_t n : ok)
        started += runLine(n) ? 1 : 0;
    return started;
}

// Asks every line to finish and waits up to ms (a negative ms means 0) until none is Running.
// Threads of lines no longer running are joined after the lock is released, since a thread's last
// steps take that lock. Returns true when no line is still running.
bool Host::stop(int ms)
{
    // a line KvoInit accepted but nobody ran still owns its object: running it with
    // the finish flag set lets the plug-in free it
    std::vector<uint32_t> pending;
    {
        std::lock_guard<std::mutex> g(d->mu);
        for (auto& ls : d->lines) {
            // Set on every line, including lines that never started; each line is woken so a
            // LineWait returns.
            kvoLineOrFlags(ls->rec, KVO_LINE_FINISH);
            ls->wake();
            if (ls->state == LineState::Inited)
                pending.push_back(ls->number);
        }
    }
    for (uint32_t n : pending)
        runLine(n);
    std::unique_lock<std::mutex> lk(d->mu);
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

// True once the line is Ended; false on timeout or for an unknown line. A line that never runs
// never ends, so waiting on it takes the whole ms.
bool Host::waitLineEnded(uint32_t number, int ms)
{
    std::unique_lock<std::mutex> lk(d->mu);
    LineSide* ls = d->byNumber(number);
    if (!ls)
        return false;
    return d->cv.wait_for(lk, std::chrono::milliseconds(ms), [ls] { return ls->state == LineState::Ended; });
}

// The last sequence number handed out; pass it as `since` to wait only for what comes after.
uint64_t Host::seq() const
{
    std::lock_guard<std::mutex> g(d->mu);
    return d->seq;
}

namespace {

// Waits on the host's condition until some record after `since` matches.
template <class R, class P>
bool waitRecord(Impl& h, const std::deque<R>& q, P pred, int ms, R* out, uint64_t since)
{
    // Scans q for the first matching record after since, waiting on cv between scans until the
    // deadline. After each scan, checked is raised to h.seq: every record numbered up to it was in
    // q then and has been looked at, so later scans skip it. One last scan follows a timeout.
    std::unique_lock<std::mutex> lk(h.mu);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
    uint64_t checked = since;
    for (;;) {
        // in order, from the oldest unchecked record
        for (const R& r : q) {
            if (r.seq <= checked)
                continue;
            if (pred(r)) {
                if (out)
                    *out = r;
                return true;
            }
        }
        // Example: since 10, logs 11 and 12 just checked, and h.seq 14 because 13 and 14 are
        // messages; checked becomes 14.
        checked = std::max(checked, h.seq);
        if (h.cv.wait_until(lk, deadline) == std::cv_status::timeout) {
            for (const R& r : q)
                if (r.seq > checked && pred(r)) {
                    if (out)
                        *out = r;
                    return true;
                }
            return false;
        }
    }
}

}  // namespace

// A write to that tag of that line whose value passes pred; an empty pred accepts any value.
bool Host::waitTagWrite(uint32_t line, uint32_t tagId, std::function<bool(const Value&)> pred, int ms, Value* out,
                        uint64_t since)
{
    TagWriteRecord r;
    bool ok = waitRecord(*d, d->writes, [&](const TagWriteRecord& w) {
        return w.line == line && w.tagId == tagId && (!pred || pred(w.value));
    }, ms, &r, since);
    if (ok && out)
        *out = r.value;
    return ok;
}

// A log whose text contains substring; "" matches any log.
bool Host::waitLog(const std::string& substring, int ms, LogEntry* out, uint64_t since)
{
    return waitRecord(*d, d->logs, [&](const LogEntry& e) { return e.text.find(substring) != std::string::npos; },
                      ms, out, since);
}

bool Host::waitLog(std::function<bool(const LogEntry&)> pred, int ms, LogEntry* out, uint64_t since)
{
    return waitRecord(*d, d->logs, [&](const LogEntry& e) { return pred(e); }, ms, out, since);
}

bool Host::waitMessage(std::function<bool(const Message&)> pred, int ms, Message* out, uint64_t since)
{
    return waitRecord(*d, d->messages, [&](const Message& m) { return pred(m); }, ms, out, since);
}

// A message to the monitor with that code whose text contains substring.
bool Host::waitMonitor(uint8_t code, const std::string& substring, int ms, Message* out, uint64_t since)
{
    return waitRecord(*d, d->messages, [&](const Message& m) {
        return m.to == kMonitor && m.code == code && m.text.find(substring) != std::string::npos;
    }, ms, out, since);
}

// pred is called without the host lock. Between calls the thread waits on cv for at most 5 ms, so
// a condition nobody signals is still polled. After the deadline pred gets one last call.
bool Host::waitUntil(std::function<bool()> pred, int ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
    for (;;) {
        if (pred())
            return true;
        std::unique_lock<std::mutex> lk(d->mu);
        auto next = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
        d->cv.wait_until(lk, next);
        lk.unlock();
        if (std::chrono::steady_clock::now() >= deadline)
            return pred();
    }
}

std::vector<TagWriteRecord> Host::tagWrites() const
{
    std::lock_guard<std::mutex> g(d->mu);
    return {d->writes.begin(), d->writes.end()};
}

std::vector<LogEntry> Host::logs() const
{
    std::lock_guard<std::mutex> g(d->mu);
    return {d->logs.begin(), d->logs.end()};
}

std::vector<Message> Host::messages() const
{
    std::lock_guard<std::mutex> g(d->mu);
    return {d->messages.begin(), d->messages.end()};
}

// seq is not reset, so `since` values taken earlier stay meaningful.
void Host::clearObservations()
{
    std::lock_guard<std::mutex> g(d->mu);
    d->writes.clear();
    d->logs.clear();
    d->messages.clear();
}

Counters Host::counters() const
{
    std::lock_guard<std::mutex> g(d->mu);
    return d->counters;
}

// Queues a message for a configured line as if sent by line `from`; kNoSender or an unknown number
// gives no sender. The message is not recorded in messages, and its text is cut as boundedText
// cuts it.
void Host::sendMessage(uint32_t line, uint8_t code, const std::string& text, uint32_t from, const Value* value)
{
    std::lock_guard<std::mutex> g(d->mu);
    LineSide* ls = d->byNumber(line);
    if (!ls || ls == d->monitor.get())
        return;
    LineSide* src = from == kNoSender ? nullptr : d->byNumber(from);
    QueuedMsg m{code, boundedText(text.c_str()), value != nullptr, value ? *value : Value{}, src ? src->rec : nullptr};
    ls->msgs.push_back(std::move(m));
    kvoStore32(ls->rec, KVO_OFF_LINE_MSGCOUNT, uint32_t(ls->msgs.size()));
    ls->wake();
}

// Routes v as if written on a tag of kind asKind with that id from no line, so every matching tag
// is reached; returns how many were.
int Host::routeValue(uint32_t tagId, const Value& v, uint8_t asKind)
{
    std::lock_guard<std::mutex> g(d->mu);
    int n = d->route(tagId, v, asKind, nullptr);
    d->cv.notify_all();
    return n;
}

// Sets a tag's value without routing it or recording a write.
bool Host::setTagValue(uint32_t line, uint32_t tagId, const Value& v)
{
    std::lock_guard<std::mutex> g(d->mu);
    LineSide* ls = d->byNumber(line);
    if (!ls)
        return false;
    auto it = ls->tags.find(tagId);
    if (it == ls->tags.end())
        return false;
    d->setTagValue(it->second, v);
    return true;
}

// Makes the line the main line of its group and turns the group's automatic choice off for good;
// the group's lines are woken.
bool Host::setMainLine(uint32_t line)
{
    std::lock_guard<std::mutex> g(d->mu);
    LineSide* ls = d->byNumber(line);
    if (!ls || !ls->group || ls == d->monitor.get())
        return false;
    ls->group->autoMain = false;
    kvoStorePtr(ls->group->rec, KVO_OFF_GROUP_MAIN, ls->rec);
    d->hostLog(KVO_TRACE_INFO, "line " + std::to_string(line) + " is the main line of its group");
    for (kvoLine* l : ls->group->lines)
        if (LineSide* o = d->sideOf(l))
            o->wake();
    d->cv.notify_all();
    return true;
}

// groupOf is any line of the group. Clears the group's main line and turns its automatic choice
// off.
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

// The read and the store happen under the host lock, so two such host calls cannot lose each
// other's change. Every line is woken.
void Host::setMainServer(bool on)
{
    std::lock_guard<std::mutex> g(d->mu);
    kvoStore8(d->node, KVO_OFF_NODE_FLAGS,
              uint8_t(on ? (kvoNodeFlags(d->node) | KVO_NODE_MAIN_SERVER) : (kvoNodeFlags(d->node) & ~KVO_NODE_MAIN_SERVER)));
    for (auto& ls : d->lines)
        ls->wake();
}

// groupOf is any line of the group; the group's lines are woken after the flag changes.
void Host::setWorkOnReserve(uint32_t groupOf, bool on)
{
    std::lock_guard<std::mutex> g(d->mu);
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

// Works like LineSetFlag, but also wakes the line.
void Host::setLineFlag(uint32_t line, uint32_t mask, bool on)
{
    std::lock_guard<std::mutex> g(d->mu);
    LineSide* ls = d->byNumber(line);
    if (!ls)
        return;
    if (on)
        kvoLineOrFlags(ls->rec, mask);
    else
        kvoLineAndFlags(ls->rec, ~mask);
    ls->wake();
}

// Written with kvoStore32, since lines read these fields without the lock.
void Host::setTraceLevels(uint32_t line, uint32_t level, uint32_t level2)
{
    std::lock_guard<std::mutex> g(d->mu);
    LineSide* ls = d->byNumber(line);
    if (!ls)
        return;
    kvoStore32(ls->rec, offsetof(kvoLine, traceLevel), level);
    kvoStore32(ls->rec, offsetof(kvoLine, traceLevel2), level2);
}

void Host::setNodeTraceLevels(uint32_t level, uint32_t level2)
{
    std::lock_guard<std::mutex> g(d->mu);
    kvoStore32(d->node, offsetof(kvoNode, traceLevel), level);
    kvoStore32(d->node, offsetof(kvoNode, traceLevel2), level2);
}

// The last state LineSetActive reported.
bool Host::lineActive(uint32_t line) const
{
    std::lock_guard<std::mutex> g(d->mu);
    LineSide* ls = d->byNumber(line);
    return ls && ls->active;
}

}  // namespace kvohost
