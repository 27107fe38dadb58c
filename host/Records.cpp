// Value records: the host's copies (Value), record and text memory, tags'
// current values and the value-record services (TagValue, VariantNew, VariantFree,
// VariantClear, VariantSetText).
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "HostImpl.h"

namespace kvohost {

// Text of a value record, bounded: TYPE 4 by its length, TYPE 5 inside the record.
std::string variantText(const kvoVariant* v)
{
    if (v->TYPE == KVO_TYPE_TEXT) {
        const char* p = v->VALUE.text.ptr;
        uint32_t len = v->VALUE.text.len;
        return p ? std::string(p, len) : std::string();
    }
    if (v->TYPE == KVO_TYPE_TEXT_INLINE) {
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
    size_t n = strnlen(text, KVO_MSG_TEXT);
    if (n > KVO_MSG_TEXT - 1) {
        n = KVO_MSG_TEXT - 1;
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
            --n;
    }
    return std::string(text, n);
}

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


// ---- Value -------------------------------------------------------------------
namespace {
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

Value Value::str(const std::string& v)
{
    Value x = stamped(KVO_TYPE_TEXT);
    x.text = v;
    return x;
}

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

double Value::number() const
{
    switch (type) {
    case KVO_TYPE_BOOL: return b;
    case KVO_TYPE_INT: return double(i);
    case KVO_TYPE_DOUBLE: return d;
    }
    return 0;
}

std::string Value::toString() const
{
    char buf[96];
    std::string s;
    switch (type) {
    case KVO_TYPE_UNDEF: s = "(empty)"; break;
    case KVO_TYPE_BOOL: snprintf(buf, sizeof buf, "%u (bool)", unsigned(b)); s = buf; break;
    case KVO_TYPE_INT: snprintf(buf, sizeof buf, "%lld (int)", (long long)i); s = buf; break;
    case KVO_TYPE_DOUBLE: snprintf(buf, sizeof buf, "%.17g (double)", d); s = buf; break;
    case KVO_TYPE_TEXT:
    case KVO_TYPE_TEXT_INLINE: s = "\"" + text + "\" (text)"; break;
    default: snprintf(buf, sizeof buf, "(type %u)", unsigned(type)); s = buf; break;
    }
    snprintf(buf, sizeof buf, " flag=0x%X cot=%u", flag, unsigned(cot));
    return s + buf;
}

// ---- readers of published records -------------------------------------------------
// A tag's current value is never rewritten: each new value is a fresh record and
// the one it replaces is retired.  Line threads read records without the host
// lock (TagValue's pointer, the tag's value field) up to their next service
// call, so a record retired at epoch R is freed once every reader slot has
// passed a service call after R, or holds nothing (offline).  A line's thread
// is a reader from its start to its end except while it blocks in LineWait or
// Sleep; any other thread only from a TagValue to its next service call.
namespace {

constexpr uint64_t kOffline = UINT64_MAX;

struct ReaderSlot {
    std::atomic<uint64_t> seen{kOffline};  // epoch of its last quiescent point
    bool line = false;
};

std::atomic<uint64_t> g_epoch{1};

struct Slots {
    std::mutex mu;
    std::vector<ReaderSlot*> all;
};

Slots& slots()
{
    static Slots* s = new Slots;  // never destroyed: threads may end after statics
    return *s;
}

// The calling thread's slot, made at its first use and dropped with the thread.
struct SlotOwner {
    ReaderSlot* slot = nullptr;
    ReaderSlot* get()
    {
        if (!slot) {
            slot = new ReaderSlot;
            std::lock_guard<std::mutex> g(slots().mu);
            slots().all.push_back(slot);
        }
        return slot;
    }
    ~SlotOwner()
    {
        if (!slot)
            return;
        {
            std::lock_guard<std::mutex> g(slots().mu);
            auto& a = slots().all;
            a.erase(std::remove(a.begin(), a.end(), slot), a.end());
        }
        delete slot;
    }
};

thread_local SlotOwner tlSlot;

// Offline to online.  The swap of a tag's value, the epoch step, this store,
// the reclaimer's look at the slots and the readers' loads of a tag's value are
// all sequentially consistent: either the reclaimer sees this slot online or
// this thread sees every swap made before the epoch it reads.
void goOnline(ReaderSlot* s)
{
    s->seen.store(g_epoch.load(std::memory_order_seq_cst), std::memory_order_seq_cst);
}

uint64_t minSeen()
{
    uint64_t m = kOffline;
    std::lock_guard<std::mutex> g(slots().mu);
    for (ReaderSlot* s : slots().all)
        m = std::min(m, s->seen.load(std::memory_order_seq_cst));
    return m;
}

}  // namespace

ServiceCall::~ServiceCall()
{
    ReaderSlot* s = tlSlot.slot;
    if (!s)
        return;
    if (s->line)
        s->seen.store(g_epoch.load(std::memory_order_acquire), std::memory_order_release);
    else
        s->seen.store(kOffline, std::memory_order_release);
}

void readerLineBegin()
{
    ReaderSlot* s = tlSlot.get();
    s->line = true;
    goOnline(s);
}

void readerLineEnd()
{
    if (ReaderSlot* s = tlSlot.slot) {
        s->line = false;
        s->seen.store(kOffline, std::memory_order_release);
    }
}

void readerBlocks()
{
    if (ReaderSlot* s = tlSlot.slot)
        s->seen.store(kOffline, std::memory_order_release);
}

void readerWakes()
{
    ReaderSlot* s = tlSlot.slot;
    if (s && s->line)
        goOnline(s);
}

namespace {

// What TagValue's caller reads: held from here to its next service call.
void readerHolds()
{
    ReaderSlot* s = tlSlot.get();
    goOnline(s);
}

}  // namespace

// ---- value records of a host ---------------------------------------------------
char* Impl::newText(const char* p, size_t len)
{
    char* t = new char[len + 1];
    if (len)
        memcpy(t, p, len);
    t[len] = 0;
    std::lock_guard<std::mutex> g(reg().mu);
    reg().texts.insert(t);
    return t;
}

bool Impl::dropText(const char* t)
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

namespace {

// Fills an empty record; a text of TYPE 4 is `text`, a copy the caller made.
void fill(kvoVariant* dst, const Value& v, char* text)
{
    dst->DT = v.dt;
    dst->DTCP = v.dtcp;
    dst->FLAG = v.flag;
    dst->cot = v.cot;
    dst->TYPE = v.type;
    switch (v.type) {
    case KVO_TYPE_BOOL: dst->VALUE.b = v.b; break;
    case KVO_TYPE_INT: dst->VALUE.i = v.i; break;
    case KVO_TYPE_DOUBLE: dst->VALUE.d = v.d; break;
    case KVO_TYPE_TEXT:
        dst->VALUE.text.ptr = text;
        dst->VALUE.text.len = uint32_t(v.text.size());
        break;
    case KVO_TYPE_TEXT_INLINE: {
        char buf[sizeof(dst->VALUE.inl)] = {};
        memcpy(buf, v.text.data(), std::min(v.text.size(), size_t(KVO_TEXT_INLINE_MAX)));
        memcpy((void*)dst->VALUE.inl, buf, sizeof buf);
        break;
    }
    default: break;
    }
}

// A published record carries its text in the same block, right after it: it
// is freed whole, whatever a plug-in may have written into its fields.
constexpr size_t kPublishedHead = 64;
static_assert(sizeof(kvoVariant) <= kPublishedHead, "record head");

kvoVariant* newPublished(const Value& v)
{
    size_t size = kPublishedHead + (v.type == KVO_TYPE_TEXT ? v.text.size() + 1 : 0);
    void* p = ::operator new(size, std::align_val_t(16));
    memset(p, 0, kPublishedHead);
    char* text = static_cast<char*>(p) + kPublishedHead;
    if (v.type == KVO_TYPE_TEXT) {
        memcpy(text, v.text.data(), v.text.size());
        text[v.text.size()] = 0;
    }
    auto* r = static_cast<kvoVariant*>(p);
    fill(r, v, text);
    return r;
}

}  // namespace

kvoVariant* Impl::handOut(const Value& v, Origin origin)
{
    kvoVariant* r = newRecord<kvoVariant>();
    char* text = v.type == KVO_TYPE_TEXT ? newText(v.text.data(), v.text.size()) : nullptr;
    fill(r, v, text);
    {
        std::lock_guard<std::mutex> g(reg().mu);
        reg().variants[r] = {this, origin};
    }
    switch (origin) {
    case Origin::New: ++counters.variantsNew; break;
    case Origin::Router: ++counters.routerHanded; break;
    case Origin::Message: ++counters.messageHanded; break;
    }
    return r;
}

void Impl::setTagValue(kvoTag* t, const Value& v)
{
    kvoVariant* old = kvoTagValue(t);
    kvoStoreTagValue(t, newPublished(v));
    if (!old)
        return;
    retired.push_back({old, g_epoch.fetch_add(1, std::memory_order_seq_cst) + 1});
    if (retired.size() >= kReclaimBatch)
        reclaim();
}

void Impl::reclaim()
{
    if (retired.empty())
        return;
    uint64_t seen = minSeen();
    while (!retired.empty() && retired.front().epoch <= seen) {
        freeRecord(retired.front().rec);
        retired.pop_front();
    }
    if (retired.size() >= retiredWarnAt) {
        hostLog(KVO_TRACE_WARNING, std::to_string(retired.size()) +
                                       " replaced tag values are kept: a line has not called the host since");
        retiredWarnAt *= 2;
    } else if (retired.size() < kRetiredWarn / 4) {
        retiredWarnAt = kRetiredWarn;
    }
}

// ---- services ------------------------------------------------------------------
namespace {

kvoVariant* emptyVariant()
{
    static kvoVariant* e = newRecord<kvoVariant>();
    return e;
}

// VariantClear and VariantSetText change only records the host handed out for
// the caller to fill; a tag's current value (or anything else) stays as it is.
bool changeable(kvoVariant* v, const char* service)
{
    Impl* h = nullptr;
    {
        std::lock_guard<std::mutex> g(reg().mu);
        auto it = reg().variants.find(v);
        if (it != reg().variants.end())
            return true;
    }
    h = currentHost();
    std::string what = std::string(service) + " of a value record the host did not hand out (a tag's current value?) refused";
    if (!h) {
        complain(what.c_str());
        return false;
    }
    std::lock_guard<std::mutex> g(h->mu);
    ++h->counters.refusedChanges;
    h->hostLog(KVO_TRACE_ERROR, what);
    return false;
}

}  // namespace

kvoVariant* svcTagValue(kvoTag* tag)
{
    // the caller reads the record after the lock: it stays until its next call
    readerHolds();
    auto [h, ts] = lookup<TagSide>(tag);
    if (!h)
        return emptyVariant();
    std::lock_guard<std::mutex> g(h->mu);
    kvoVariant* v = kvoTagValue(tag);
    return v ? v : ts->empty;
}

kvoVariant* svcVariantNew()
{
    ServiceCall call;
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

void svcVariantFree(kvoVariant* v)
{
    ServiceCall call;
    if (!v)
        return;
    Impl* h = nullptr;
    Origin o = Origin::New;
    bool known = false;
    {
        std::lock_guard<std::mutex> g(reg().mu);
        auto it = reg().variants.find(v);
        if (it != reg().variants.end()) {
            h = it->second.first;
            o = it->second.second;
            known = true;
            reg().variants.erase(it);
        }
    }
    if (!known) {
        // a double free or a record the host owns: refused, and counted
        Impl* c = currentHost();
        if (c) {
            std::lock_guard<std::mutex> g(c->mu);
            ++c->counters.badFrees;
            c->hostLog(KVO_TRACE_ERROR, "VariantFree of a value record the host did not hand out");
        } else {
            complain("VariantFree of a value record the host did not hand out");
        }
        return;
    }
    if (v->TYPE == KVO_TYPE_TEXT && Impl::dropText(v->VALUE.text.ptr))
        delete[] v->VALUE.text.ptr;
    freeRecord(v);
    if (h) {
        std::lock_guard<std::mutex> g(h->mu);
        switch (o) {
        case Origin::New: ++h->counters.variantsNewFreed; break;
        case Origin::Router: ++h->counters.routerFreed; break;
        case Origin::Message: ++h->counters.messageFreed; break;
        }
        h->cv.notify_all();
    }
}

void svcVariantClear(kvoVariant* v)
{
    ServiceCall call;
    if (!v || !changeable(v, "VariantClear"))
        return;
    if (v->TYPE == KVO_TYPE_TEXT && Impl::dropText(v->VALUE.text.ptr))
        delete[] v->VALUE.text.ptr;
    memset((void*)v->VALUE.inl, 0, sizeof(v->VALUE.inl));
    v->TYPE = KVO_TYPE_UNDEF;
}

void svcVariantSetText(kvoVariant* v, const char* text, uint32_t len)
{
    ServiceCall call;
    if (!v || !changeable(v, "VariantSetText"))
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

}  // namespace kvohost
