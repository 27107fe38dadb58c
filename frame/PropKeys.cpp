// The table-driven reader of line, device and tag properties and the trace of
// unknown keys.
#include "PropKeys.h"

#include <ctype.h>
#include <string.h>

#include <unordered_set>

#include "DevScr.h"
#include "KvoFormat.h"

namespace kvoshared {

// Copies at most size - 1 bytes and stops at the first NUL within srcLen. The result is always
// terminated when size > 0; a null src gives an empty string. Example: size 8 and "abcdefghij"
// give "abcdefg".
void CopyBounded(char* dst, size_t size, const char* src, size_t srcLen)
{
    if (size == 0)
        return;
    size_t n = src ? strnlen(src, srcLen) : 0;
    if (n > size - 1)
        n = size - 1;
    if (n)
        memcpy(dst, src, n);
    dst[n] = '\0';
}

// Spaces and tabs may surround the number. A sign is accepted only in base 10, and a "0x" prefix
// only in base 16. No digits, or any other character, makes it fail, and *out is left unchanged.
// Example: " 0x1F " in base 16 gives 31.
bool ParseNumber(const std::string& text, int base, int64_t lo, int64_t hi, int64_t* out)
{
    const size_t n = text.size();
    size_t i = 0;
    auto blank = [&](size_t at) { return at < n && (text[at] == ' ' || text[at] == '\t'); };
    while (blank(i))
        ++i;
    bool neg = false;
    if (base == 10 && i < n && (text[i] == '+' || text[i] == '-')) {
        neg = text[i] == '-';
        ++i;
    }
    // The prefix is skipped only when 'x' follows the '0'. "0x" alone then has no digits and
    // fails.
    if (base == 16 && i + 1 < n && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X'))
        i += 2;
    // the magnitude stops growing past every bound a caller has (64-bit)
    const uint64_t cap = uint64_t(1) << 62;
    uint64_t v = 0;
    size_t digits = 0;
    for (; i < n; ++i, ++digits) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        unsigned d;
        if (isdigit(c))
            d = c - '0';
        else if (base == 16 && isxdigit(c))
            d = static_cast<unsigned>(tolower(c) - 'a' + 10);
        else
            break;
        v = v * static_cast<unsigned>(base) + d;
        if (v > cap)
            return false;
    }
    while (blank(i))
        ++i;
    if (digits == 0 || i != n)
        return false;
    const int64_t x = neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
    // The bounds are checked after the sign is applied: "-5" with lo 0 fails.
    if (x < lo || x > hi)
        return false;
    *out = x;
    return true;
}

namespace {

// Every field is set here, so each key starts from the same defaults, and the modifiers below
// change only their own field.
SettingKey Row(const char* key, SettingKey::Kind kind, void* field, int64_t lo, int64_t hi, size_t size)
{
    SettingKey k;
    k.key = key;
    k.kind = kind;
    k.field = field;
    k.lo = lo;
    k.hi = hi;
    k.size = size;
    k.also = nullptr;
    k.nAlso = 0;
    k.range = nullptr;
    k.vital = false;
    k.numberText = false;
    k.intFormat = nullptr;
    k.label = false;
    return k;
}

// A text as a trace shows it: at most 64 bytes.
std::string Shown(const char* p, size_t len)
{
    // A null pointer gives an empty text whatever len is.
    std::string t(p ? p : "", p ? len : 0);
    KvoCutUtf8(t, 64);
    return t;
}

// A value is taken if it is in lo..hi or equals one of the listed extra values. Example: lo 1, hi
// 10 and also {0} accept 0 and 7, but not 11.
bool Accepted(const SettingKey& k, int64_t x)
{
    if (x >= k.lo && x <= k.hi)
        return true;
    for (size_t i = 0; i < k.nAlso; ++i)
        if (k.also[i] == x)
            return true;
    return false;
}

}  // namespace

SettingKey IntKey(const char* key, void* field, int64_t lo, int64_t hi)
{
    return Row(key, SettingKey::Int, field, lo, hi, 0);
}

SettingKey SecondsKey(const char* key, int64_t* field, int64_t lo, int64_t hi)
{
    return Row(key, SettingKey::Seconds, field, lo, hi, 0);
}

SettingKey MillisKey(const char* key, int64_t* field, int64_t lo, int64_t hi)
{
    return Row(key, SettingKey::Millis, field, lo, hi, 0);
}

SettingKey FlagKey(const char* key, uint8_t* field)
{
    return Row(key, SettingKey::Flag, field, 0, 1, 0);
}

SettingKey TextKey(const char* key, char* field, size_t size)
{
    return Row(key, SettingKey::Text, field, 0, 0, size);
}

// The modifiers take the key by value and return the changed copy, so they chain, as in
// Vital(OrNumberText(IntKey(...))).
SettingKey WithRange(SettingKey k, const char* words)
{
    k.range = words;
    return k;
}

SettingKey Vital(SettingKey k)
{
    k.vital = true;
    return k;
}

SettingKey OrNumberText(SettingKey k)
{
    k.numberText = true;
    return k;
}

SettingKey OrNumberAs(SettingKey k, const char* format)
{
    k.intFormat = format;
    return k;
}

SettingKey Label(SettingKey k)
{
    k.label = true;
    return k;
}

// A vital key that is absent does not count; only a wrong type or a refused value does.
bool VitalRefused(const SettingKey* keys, const KeyResult* results, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (keys[i].vital && (results[i] == KeyWrongType || results[i] == KeyRefused))
            return true;
    return false;
}

// Each key's field is written only when its result is KeyTaken, so it otherwise keeps its earlier
// value. The return value counts the wrong-type and refused keys; results may be null.
size_t ReadKeys(kvoSrvInterface* srv, kvoPropHandle h, const SettingKey* keys, size_t n, CDevScr* scr,
                const std::string& source, KeyResult* results)
{
    size_t refused = 0;
    for (size_t i = 0; i < n; ++i) {
        const SettingKey& k = keys[i];
        KeyResult r = KeyAbsent;
        kvoPropValue v;
        memset(&v, 0, sizeof v);
        // the refusal of a value, traced with what is wrong with it
        auto refuse = [&](const std::string& what) {
            r = KeyRefused;
            if (scr)
                scr->AddToScrF(KVO_TRACE_ERROR, "%s. Недопустимое значение %s%s. Значение не изменено", source.c_str(),
                               k.key, what.c_str());
        };
        // A missing PropGet, or one that returns false, leaves the key KeyAbsent without a trace.
        if (srv && srv->PropGet && srv->PropGet(h, k.key, &v)) {
            const bool text = k.kind == SettingKey::Text;
            const uint32_t want = k.kind == SettingKey::Flag ? KVO_PROP_BOOL : text ? KVO_PROP_TEXT : KVO_PROP_INT;
            // Two substitutions are allowed: a number for a text key that has intFormat, and a
            // text for a numeric key marked numberText.
            const bool alsoTaken = (text && k.intFormat && v.type == KVO_PROP_INT) ||
                                   (!text && k.numberText && v.type == KVO_PROP_TEXT);
            const char* p = v.type == KVO_PROP_TEXT ? v.value.text.ptr : nullptr;
            const size_t len = p ? strnlen(p, v.value.text.len) : 0;
            if (v.type != want && !alsoTaken) {
                r = KeyWrongType;
                if (scr)
                    scr->AddToScrF(KVO_TRACE_ERROR, "%s. Неверный тип ключа %s. Значение не изменено",
                                   source.c_str(), k.key);
            } else if (k.kind == SettingKey::Flag) {
                *static_cast<uint8_t*>(k.field) = v.value.b ? 1 : 0;
                r = KeyTaken;
            } else if (text && v.type == KVO_PROP_INT) {
                // a negative number names no device ("/dev/ttyO-1")
                const std::string made =
                    v.value.i < 0 ? std::string() : KvoFormat(k.intFormat, static_cast<int>(v.value.i));
                // The made text must fit the field with its terminator; with k.size 8, a 7-byte
                // text is taken and an 8-byte one refused.
                if (made.empty() || made.size() > k.size - 1) {
                    refuse(KvoFormat("=%d", static_cast<int>(v.value.i)));
                } else {
                    CopyBounded(static_cast<char*>(k.field), k.size, made.data(), made.size());
                    r = KeyTaken;
                }
            } else if (text && k.label) {
                // An empty label leaves the field and the KeyAbsent result untouched without a
                // trace; a longer one is cut to fit.
                if (len) {
                    CopyBounded(static_cast<char*>(k.field), k.size, p, len);
                    r = KeyTaken;
                }
            } else if (text) {
                // a cut text could name another host or device: refused whole
                if (len == 0)
                    refuse(" (пустой текст)");
                else if (len > k.size - 1)
                    refuse(KvoFormat(" (длиннее %u символов)", static_cast<unsigned>(k.size - 1)));
                else {
                    CopyBounded(static_cast<char*>(k.field), k.size, p, len);
                    r = KeyTaken;
                }
            } else {
                // An integer value is used as given. A text is parsed in base 10 within the int32
                // range, and either then passes through Accepted, so " 15 " becomes 15.
                int64_t x = v.value.i;
                if (v.type == KVO_PROP_TEXT && len == 0)
                    refuse(" (пустой текст)");
                else if (v.type == KVO_PROP_TEXT && !ParseNumber(std::string(p, len), 10, INT32_MIN, INT32_MAX, &x))
                    refuse("=" + Shown(p, len));
                else if (!Accepted(k, x))
                    refuse(KvoFormat("=%lld", static_cast<long long>(x)));
                else {
                    r = KeyTaken;
                    if (k.kind == SettingKey::Int)
                        *static_cast<int32_t*>(k.field) = static_cast<int32_t>(x);
                    else if (k.kind == SettingKey::Millis)
                        *static_cast<int64_t*>(k.field) = x;
                    else
                        *static_cast<int64_t*>(k.field) = x * 1000;  // 32-bit seconds fit 64-bit ms
                }
            }
        }
        // Only wrong types and refused values are counted; absent keys are not.
        if (r == KeyWrongType || r == KeyRefused)
            ++refused;
        if (results)
            results[i] = r;
    }
    return refused;
}

// Names beginning with '_' are skipped. A name is known if it is in any table or in names. The set
// holds "level:name", so each unknown key is traced once per level for as long as the same set is
// passed in.
void TraceUnknownKeys(kvoSrvInterface* srv, kvoPropHandle h, std::initializer_list<KeyTable> tables,
                      const std::vector<const char*>& names, CDevScr* scr, const std::string& source,
                      const char* level, std::set<std::string>& traced)
{
    if (!srv || !srv->PropCount || !srv->PropNameAt || !scr)
        return;
    const int count = srv->PropCount(h);
    for (int i = 0; i < count; ++i) {
        const char* name = srv->PropNameAt(h, i);
        if (!name || name[0] == '_')
            continue;
        bool known = false;
        for (const KeyTable& t : tables)
            for (size_t k = 0; k < t.n && !known; ++k)
                known = strcmp(t.keys[k].key, name) == 0;
        for (const char* n : names)
            known = known || strcmp(n, name) == 0;
        if (known || !traced.insert(std::string(level) + ":" + name).second)
            continue;
        scr->AddToScrF(KVO_TRACE_WARNING, "%s. Неизвестный ключ %s", source.c_str(), name);
    }
}

bool ReadTagKeys(kvoSrvInterface* srv, const kvoTag* tag, const SettingKey* keys, size_t n,
                 const std::vector<const char*>& known, CDevScr* scr, std::set<std::string>& traced)
{
    // a line that is finishing sets up no more tags
    if (LineFinishing(tag->line))
        return false;
    // Every trace of this tag starts with its id, as in "Тег:12".
    const std::string where = KvoFormat("Тег:%d", static_cast<int>(tag->id));
    std::vector<KeyResult> results(n);
    ReadKeys(srv, tag->propHandle, keys, n, scr, where, results.data());
    TraceUnknownKeys(srv, tag->propHandle, {}, known, scr, where, "tag", traced);
    // A refused or wrongly typed non-vital key still leaves the tag in use, with that field
    // unchanged.
    if (!VitalRefused(keys, results.data(), n))
        return true;
    if (scr)
        scr->AddToScrF(KVO_TRACE_ERROR, "%s. Тег не обрабатывается", where.c_str());
    return false;
}

std::vector<const char*> TagKeyNames(std::initializer_list<KeyTable> tables)
{
    std::vector<const char*> names;
    for (const KeyTable& t : tables)
        for (size_t i = 0; i < t.n; ++i)
            names.push_back(t.keys[i].key);
    // "mrid" is always accepted as a tag key, so it is never traced as unknown.
    names.push_back("mrid");
    return names;
}

// Null entries and tags of other lines are skipped, and each tag is kept only at its first
// occurrence. Example: count 5 with one null and one repeat gives 3 tags and a warning "записей 5,
// различных тегов линии 3". The warning is given once per list name for a shared set.
std::vector<kvoTag*> DistinctTags(const kvoLine* line, kvoTag* const* list, uint32_t count, const char* name,
                                  CDevScr* scr, std::set<std::string>* traced)
{
    std::vector<kvoTag*> tags;
    if (!list)
        return tags;
    std::unordered_set<const kvoTag*> seen;
    for (uint32_t i = 0; i < count; ++i) {
        // If the line starts finishing, the tags found so far are returned without the warning.
        if (LineFinishing(line))
            return tags;
        kvoTag* t = list[i];
        if (t && t->line == line && seen.insert(t).second)
            tags.push_back(t);
    }
    if (tags.size() < count && scr && traced && traced->insert(std::string("list:") + name).second)
        scr->AddToScrF(KVO_TRACE_WARNING, "%s: записей %u, различных тегов линии %u. Используются различные", name,
                       count, static_cast<unsigned>(tags.size()));
    return tags;
}

}  // namespace kvoshared
