// Value records: the host's copies (Value), record and text memory, tags'
// current values and the value-record services (TagValue, VariantNew, VariantFree,
// VariantClear, VariantSetText).
#include <algorithm>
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

void Impl::store(kvoVariant* dst, const Value& v, bool retire)
{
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
    case KVO_TYPE_TEXT_INLINE: {
        char buf[sizeof(dst->VALUE.inl)] = {};
        memcpy(buf, v.text.data(), std::min(v.text.size(), size_t(KVO_TEXT_INLINE_MAX)));
        memcpy((void*)dst->VALUE.inl, buf, sizeof buf);
        break;
    }
    default: break;
    }
}

kvoVariant* Impl::handOut(const Value& v, Origin origin)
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

void Impl::setTagValue(kvoTag* t, const Value& v)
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

// ---- services ------------------------------------------------------------------
namespace {

kvoVariant* emptyVariant()
{
    static kvoVariant* e = newRecord<kvoVariant>();
    return e;
}

}  // namespace

kvoVariant* svcTagValue(kvoTag* tag)
{
    auto [h, ts] = lookup<TagSide>(tag);
    if (!h)
        return emptyVariant();
    std::lock_guard<std::mutex> g(h->mu);
    return tag->value ? tag->value : ts->empty;
}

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

void svcVariantClear(kvoVariant* v)
{
    if (!v)
        return;
    if (v->TYPE == KVO_TYPE_TEXT && Impl::dropText(v->VALUE.text.ptr))
        delete[] v->VALUE.text.ptr;
    memset((void*)v->VALUE.inl, 0, sizeof(v->VALUE.inl));
    v->TYPE = KVO_TYPE_UNDEF;
}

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

}  // namespace kvohost
