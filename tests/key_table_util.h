// Helpers of the tests of the plug-ins' key tables: the values a key must
// refuse, the members a table fills as text (to compare before and after),
// properties set on host records, and the README's tables made from the key
// tables and compared with the README.
#ifndef KEY_TABLE_UTIL_H
#define KEY_TABLE_UTIL_H

#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ProtoObject.h"
#include "Host.h"
#include "PropKeys.h"
#include "kvoMod.h"

namespace keytest {

using kvoshared::SettingKey;

// One value written to a property in a test, with what the trace shows.
struct BadValue {
    kvoPropValue value;
    std::string label;    // for the test's messages
    std::string trace;    // the part of the level-2 trace after "<source>. "
};

inline kvoPropValue IntValue(int32_t v)
{
    kvoPropValue p;
    memset(&p, 0, sizeof p);
    p.type = KVO_PROP_INT;
    p.value.i = v;
    return p;
}

inline bool Accepts(const SettingKey& k, int64_t v)
{
    if (v >= k.lo && v <= k.hi)
        return true;
    for (size_t i = 0; i < k.nAlso; ++i)
        if (k.also[i] == v)
            return true;
    return false;
}

inline kvoPropValue TextValue(const char* text, size_t len)
{
    kvoPropValue p;
    memset(&p, 0, sizeof p);
    p.type = KVO_PROP_TEXT;
    p.value.text.ptr = text;
    p.value.text.len = static_cast<uint32_t>(len);
    return p;
}

// Another type (a text for a number or flag, a number for a text, a bool for
// a key that takes both), and for a number each bound minus one and plus one,
// a negative and a huge value, each only where the key refuses it; for a text
// an empty one and one a character longer than its field holds (a label
// takes any); for a number given as text one that is half a number.
inline std::vector<BadValue> BadValues(const SettingKey& k)
{
    std::vector<BadValue> out;
    const std::string wrongType = std::string("Неверный тип ключа ") + k.key + ". Значение не изменено";
    const std::string refused = std::string("Недопустимое значение ") + k.key;
    const std::string kept = ". Значение не изменено";
    kvoPropValue other;
    memset(&other, 0, sizeof other);
    static const char kText[] = "x";
    if ((k.kind == SettingKey::Text && k.intFormat) || k.numberText) {
        other.type = KVO_PROP_BOOL;
        other.value.b = 1;
    } else if (k.kind == SettingKey::Text) {
        other.type = KVO_PROP_INT;
        other.value.i = 1;
    } else {
        other = TextValue(kText, 1);
    }
    out.push_back({other, "another type", wrongType});
    if (k.kind == SettingKey::Flag || (k.kind == SettingKey::Text && k.label))
        return out;
    static const std::string kLong(4096, 'a');
    if (k.kind == SettingKey::Text) {
        out.push_back({TextValue("", 0), "an empty text", refused + " (пустой текст)" + kept});
        if (k.size <= kLong.size())
            out.push_back({TextValue(kLong.data(), k.size), "a text too long",
                           refused + " (длиннее " + std::to_string(k.size - 1) + " символов)" + kept});
        char made[64];
        if (k.intFormat && static_cast<size_t>(snprintf(made, sizeof made, k.intFormat, INT32_MIN)) > k.size - 1)
            out.push_back({IntValue(INT32_MIN), "a number whose text is too long",
                           refused + "=" + std::to_string(INT32_MIN) + kept});
        // a negative number names no device, though its text fits ("/dev/ttyO-1")
        if (k.intFormat)
            for (int32_t n : {-1, -5})
                out.push_back({IntValue(n), "a negative number " + std::to_string(n),
                               refused + "=" + std::to_string(n) + kept});
        return out;
    }
    if (k.numberText) {
        static const char kHalf[] = "12 junk";
        out.push_back({TextValue(kHalf, sizeof kHalf - 1), "half a number", refused + "=" + kHalf + kept});
        out.push_back({TextValue("", 0), "an empty text", refused + " (пустой текст)" + kept});
    }
    const int64_t candidates[] = {k.lo - 1, k.hi + 1, -5, INT32_MIN, INT32_MAX};
    for (int64_t c : candidates) {
        if (c < INT32_MIN || c > INT32_MAX || Accepts(k, c))
            continue;
        bool seen = false;
        for (const BadValue& b : out)
            seen = seen || (b.value.type == KVO_PROP_INT && b.value.value.i == c);
        if (seen)
            continue;
        out.push_back({IntValue(static_cast<int32_t>(c)), std::to_string(c), refused + "=" + std::to_string(c) + kept});
    }
    return out;
}

// The member a row fills, as text.
inline std::string FieldText(const SettingKey& k)
{
    switch (k.kind) {
    case SettingKey::Int:
        return std::to_string(*static_cast<const int32_t*>(k.field));
    case SettingKey::Seconds:
    case SettingKey::Millis:
        return std::to_string(*static_cast<const int64_t*>(k.field));
    case SettingKey::Flag:
        return std::to_string(*static_cast<const uint8_t*>(k.field));
    case SettingKey::Text:
        return std::string(static_cast<const char*>(k.field), strnlen(static_cast<const char*>(k.field), k.size));
    }
    return std::string();
}

inline std::vector<std::string> Snapshot(const std::vector<SettingKey>& keys)
{
    std::vector<std::string> s;
    for (const SettingKey& k : keys)
        s.push_back(std::string(k.key) + "=" + FieldText(k));
    return s;
}

// ---- the README's tables --------------------------------------------------------

inline std::string TypeText(const SettingKey& k)
{
    switch (k.kind) {
    case SettingKey::Int: return k.numberText ? "integer or decimal text" : "integer";
    case SettingKey::Seconds: return "integer, s";
    case SettingKey::Millis: return "integer, ms";
    case SettingKey::Flag: return "bool";
    case SettingKey::Text: return k.intFormat ? "text or integer" : "text";
    }
    return std::string();
}

// The default as the key is written (seconds for a key held in ms).
inline std::string DefaultText(const SettingKey& k)
{
    switch (k.kind) {
    case SettingKey::Int:
        return std::to_string(*static_cast<const int32_t*>(k.field));
    case SettingKey::Seconds: {
        const int64_t ms = *static_cast<const int64_t*>(k.field);
        return ms % 1000 ? std::to_string(ms) + " ms" : std::to_string(ms / 1000);
    }
    case SettingKey::Millis:
        return std::to_string(*static_cast<const int64_t*>(k.field));
    case SettingKey::Flag:
        return *static_cast<const uint8_t*>(k.field) ? "true" : "false";
    case SettingKey::Text: {
        const std::string t = FieldText(k);
        return t.empty() ? "empty" : "\"" + t + "\"";
    }
    }
    return std::string();
}

inline std::string RangeText(const SettingKey& k)
{
    if (k.range)
        return k.range;
    if (k.kind == SettingKey::Flag)
        return "";
    if (k.kind == SettingKey::Text)
        return "1.." + std::to_string(k.size - 1) + " characters";
    std::string r;
    if (k.lo <= INT32_MIN && k.hi >= INT32_MAX)
        r = "any";
    else if (k.hi >= INT32_MAX)
        r = std::to_string(k.lo) + " or more";
    else if (k.lo == k.hi)
        r = std::to_string(k.lo);
    else
        r = std::to_string(k.lo) + ".." + std::to_string(k.hi);
    // further values, runs of consecutive ones joined
    for (size_t i = 0; i < k.nAlso;) {
        size_t j = i;
        while (j + 1 < k.nAlso && k.also[j + 1] == k.also[j] + 1)
            ++j;
        r += ", " + std::to_string(k.also[i]);
        if (j > i)
            r += ".." + std::to_string(k.also[j]);
        i = j + 1;
    }
    return r;
}

// The rows a tag table uses (its first n).
template <class Table>
std::vector<SettingKey> Rows(const Table& t)
{
    return std::vector<SettingKey>(t.keys, t.keys + t.n);
}

// A markdown table of keys with a heading line.
inline std::string MarkdownTable(const std::string& heading, const std::vector<SettingKey>& keys)
{
    std::ostringstream o;
    o << heading << "\n\n| key | type | default | range |\n|---|---|---|---|\n";
    for (const SettingKey& k : keys)
        o << "| `" << k.key << "` | " << TypeText(k) << " | " << DefaultText(k) << " | " << RangeText(k) << " |\n";
    return o.str();
}

// The README's text between "<!-- keys NAME -->" and "<!-- end keys NAME -->".
// With KVO_WRITE_README set in the environment, the section is replaced by
// want first (how the tables are brought up to date).
inline std::string ReadmeSection(const std::string& readme, const std::string& name, const std::string& want)
{
    const std::string open = "<!-- keys " + name + " -->\n", close = "<!-- end keys " + name + " -->";
    std::ifstream in(readme);
    std::stringstream all;
    all << in.rdbuf();
    std::string text = all.str();
    const size_t a = text.find(open), b = text.find(close);
    if (a == std::string::npos || b == std::string::npos || b < a)
        return "(no section " + name + ")";
    if (getenv("KVO_WRITE_README")) {
        text.replace(a + open.size(), b - a - open.size(), want);
        std::ofstream(readme) << text;
        return want;
    }
    return text.substr(a + open.size(), b - a - open.size());
}

// A property of the value a row's member holds, in the key's unit (a text
// points into the member: the host copies it).
inline kvoPropValue ValueOf(const SettingKey& k)
{
    kvoPropValue v;
    memset(&v, 0, sizeof v);
    switch (k.kind) {
    case SettingKey::Int:
        return IntValue(*static_cast<const int32_t*>(k.field));
    case SettingKey::Seconds:
        return IntValue(static_cast<int32_t>(*static_cast<const int64_t*>(k.field) / 1000));
    case SettingKey::Millis:
        return IntValue(static_cast<int32_t>(*static_cast<const int64_t*>(k.field)));
    case SettingKey::Flag:
        v.type = KVO_PROP_BOOL;
        v.value.b = *static_cast<const uint8_t*>(k.field);
        return v;
    case SettingKey::Text:
        v.type = KVO_PROP_TEXT;
        v.value.text.ptr = static_cast<const char*>(k.field);
        v.value.text.len = static_cast<uint32_t>(strnlen(static_cast<const char*>(k.field), k.size));
        return v;
    }
    return v;
}

// ---- a line's tables over an example --------------------------------------------

// The tables of a protocol object that its Init reads: the line's and those of
// one device (over the members the last device fills).
template <class P>
struct LineTables {
    std::function<std::vector<SettingKey>(P*)> line;
    std::function<std::vector<SettingKey>(P*)> device;
    std::string source;                       // "CMek101::Init"
};

inline void SetProp(kvohost::Host& h, kvoPropHandle handle, const char* key, const kvoPropValue& v)
{
    h.services()->PropSet(handle, key, &v);
}

// How many log lines of the level read text exactly.
inline size_t Count(kvohost::Host& h, const std::string& text, int level)
{
    size_t n = 0;
    for (const kvohost::LogEntry& l : h.logs())
        n += l.text == text && l.level == level;
    return n;
}

inline bool Traced(kvohost::Host& h, const std::string& text, int level, uint64_t since)
{
    return h.waitLog([&](const kvohost::LogEntry& l) { return l.level == level && l.text == text; }, 0, nullptr,
                     since);
}

// Every key of the line's and the first device's tables, set on an object
// that read the configuration once, to each value it must refuse; a second
// Init (as a restart reads) traces it at level 2 and every member keeps the
// value of the first reading.  Init does not fail.  make builds the protocol
// object for a line of a host (KvoInit's steps).
template <class P>
void CheckRefusals(const std::string& config, uint32_t lineNo, const LineTables<P>& t, const kvohost::Options& opts,
                   std::function<P*(kvohost::Host&, uint32_t)> make)
{
    // (key, device) pairs: each on a host of its own, so nothing is to undo
    auto variant = [&](bool device, size_t row, const BadValue* bad) {
        auto h = kvohost::Host::fromText(config, opts);
        std::unique_ptr<P> obj(make(*h, lineNo));
        EXPECT_TRUE(obj);
        if (!obj)
            return;
        const std::vector<SettingKey> keys = device ? t.device(obj.get()) : t.line(obj.get());
        const std::vector<std::string> before = Snapshot(keys);
        if (!bad)
            return;
        kvoLine* line = h->line(lineNo);
        const kvoPropHandle handle = device ? line->devices[0]->propHandle : line->propHandle;
        const uint64_t since = h->seq();
        SetProp(*h, handle, keys[row].key, bad->value);
        ASSERT_TRUE(obj->Init());
        EXPECT_TRUE(Traced(*h, t.source + (device ? ". Лог.N:0. " : ". ") + bad->trace, KVO_TRACE_ERROR, since));
        // the last device decides a device key: with one, it keeps its value
        if (!device || line->nDevices == 1) {
            EXPECT_EQ(Snapshot(device ? t.device(obj.get()) : t.line(obj.get())), before);
        }
    };
    auto h = kvohost::Host::fromText(config, opts);
    std::unique_ptr<P> obj(make(*h, lineNo));
    ASSERT_TRUE(obj);
    const bool devices = h->line(lineNo)->nDevices > 0 && h->line(lineNo)->devices[0];
    for (int level = 0; level < (devices ? 2 : 1); ++level) {
        const std::vector<SettingKey> keys = level ? t.device(obj.get()) : t.line(obj.get());
        for (size_t i = 0; i < keys.size(); ++i)
            for (const BadValue& b : BadValues(keys[i])) {
                SCOPED_TRACE(std::string(level ? "device key " : "line key ") + keys[i].key + " = " + b.label);
                variant(level == 1, i, &b);
            }
    }
}

// The first tag of a kind (0 value, 1 pass, 2 cmdSource, 3 cmdPass) on the
// line, or null.
inline kvoTag* FirstTag(kvoLine* line, int kind)
{
    for (uint32_t d = 0; d < line->nDevices; ++d) {
        const kvoDevice* dev = line->devices[d];
        if (!dev)
            continue;
        const uint32_t n[] = {dev->inCount, dev->outCount, dev->cmdCount, dev->passCount};
        kvoTag** const lists[] = {dev->inTags, dev->outTags, dev->cmdTags, dev->passTags};
        if (n[kind] && lists[kind])
            return lists[kind][0];
    }
    return nullptr;
}

// An example configuration, logging nowhere.
inline std::string Example(const std::string& name)
{
    std::ifstream in(std::string(KVO_SOURCE_DIR) + "/examples/" + name + ".json");
    std::stringstream all;
    all << in.rdbuf();
    std::string json = all.str();
    const std::string from = R"("log": "stderr")", to = R"("log": "none")";
    for (size_t at = json.find(from); at != std::string::npos; at = json.find(from, at))
        json.replace(at, from.size(), to);
    return json;
}

// The line with every key of its table of another type still runs: started
// by the host (the built plug-in), it initialises and passes its loop.
inline void RunsWithEveryKeyRefused(const std::string& config, uint32_t n, const std::vector<SettingKey>& keys,
                                    const std::string& source, const kvohost::Options& opts)
{
    auto h = kvohost::Host::fromText(config, opts);
    ASSERT_TRUE(h);
    for (const SettingKey& k : keys)
        SetProp(*h, h->line(n)->propHandle, k.key, BadValues(k)[0].value);
    ASSERT_TRUE(h->startLine(n));
    EXPECT_TRUE(h->waitLog(source + ". Выполнено", 10000));
    EXPECT_TRUE(h->waitLog(source + ". Неверный тип ключа " + keys.back().key + ". Значение не изменено", 0));
    // its loop goes on: a console command is answered
    h->consoleCommand(n, "DBG");
    EXPECT_TRUE(h->waitMonitor(MSG_MON_DEBUG, "", 10000));
    EXPECT_TRUE(h->lineRunning(n));
    EXPECT_TRUE(h->stop(10000));
}

// The protocol object of a line, made as KvoInit makes it.
template <class P>
P* MadeBy(kvohost::Host& h, uint32_t line)
{
    return static_cast<P*>(KvoInitT<P>(h.line(line), h.services()));
}

// check(config, host, line number) for every line of an example that names
// the plug-in.
inline void ForEachLineOf(const std::string& example, const char* plugin, const kvohost::Options& opts,
                          const std::function<void(const std::string&, kvohost::Host&, uint32_t)>& check)
{
    const std::string config = Example(example);
    auto host = kvohost::Host::fromText(config, opts);
    ASSERT_TRUE(host);
    for (uint32_t n : host->lineNumbers()) {
        if (!host->line(n) || config.find(plugin) == std::string::npos)
            continue;
        SCOPED_TRACE(example + " line " + std::to_string(n));
        check(config, *host, n);
    }
}

// Every line of the plug-in in the example: its tables checked (CheckRefusals),
// tagChecks(host, line number, object) for its tag tables, then the line run
// with every line key refused.
template <class P>
void RefusedOverExample(const std::string& example, const char* plugin, const LineTables<P>& t,
                        const kvohost::Options& opts, std::function<void(kvohost::Host&, uint32_t, P*)> tagChecks)
{
    ForEachLineOf(example, plugin, opts, [&](const std::string& config, kvohost::Host& host, uint32_t n) {
        CheckRefusals<P>(config, n, t, opts, MadeBy<P>);
        P* obj = MadeBy<P>(host, n);
        ASSERT_NE(obj, nullptr);
        if (tagChecks)
            tagChecks(host, n, obj);
        const std::vector<SettingKey> keys = t.line(obj);
        delete obj;
        RunsWithEveryKeyRefused(config, n, keys, t.source, opts);
    });
}

// Tag keys: each value a tag table refuses, set on the tag, is refused by the
// table's reading, and the table's members keep their defaults.  make gives a
// new table (its rows point into it, so it is never copied).
template <class Table>
void CheckTagTable(kvohost::Host& h, kvoTag* tag, std::function<std::unique_ptr<Table>()> make)
{
    std::unique_ptr<Table> fresh = make();
    const size_t n = sizeof fresh->keys / sizeof fresh->keys[0];
    const std::vector<SettingKey> rows(fresh->keys, fresh->keys + n);
    const std::vector<std::string> defaults = Snapshot(rows);
    std::unique_ptr<Table> asRead = make();
    kvoshared::ReadKeys(h.services(), tag->propHandle, asRead->keys, n, nullptr, std::string());
    const std::vector<std::string> read = Snapshot(std::vector<SettingKey>(asRead->keys, asRead->keys + n));
    for (size_t i = 0; i < n; ++i) {
        const SettingKey& k = rows[i];
        kvoPropValue saved;
        const bool had = h.services()->PropGet(tag->propHandle, k.key, &saved) != 0;
        std::vector<std::string> want = read;
        want[i] = defaults[i];
        for (const BadValue& b : BadValues(k)) {
            SCOPED_TRACE(std::string("tag key ") + k.key + " = " + b.label);
            SetProp(h, tag->propHandle, k.key, b.value);
            std::unique_ptr<Table> t = make();
            std::vector<kvoshared::KeyResult> r(n);
            kvoshared::ReadKeys(h.services(), tag->propHandle, t->keys, n, nullptr, std::string(), r.data());
            EXPECT_EQ(Snapshot(std::vector<SettingKey>(t->keys, t->keys + n)), want);
            EXPECT_TRUE(r[i] == kvoshared::KeyWrongType || r[i] == kvoshared::KeyRefused);
        }
        // the tag's own value again (a key it did not have: its default)
        SetProp(h, tag->propHandle, k.key, had ? saved : ValueOf(fresh->keys[i]));
    }
}

// ---- transport keys and single rows ---------------------------------------------

// Every transport key of the line (the rows its class reads), set to each
// value it must refuse on an example's line: the object made by KvoInit
// traces it once at level 2, its member keeps the default (the keys are read
// once) and every other key is as the example gives it.  make builds the
// protocol object (KvoInit's steps).
template <class P>
void CheckTransportRefusals(const std::string& config, uint32_t lineNo, const std::string& source,
                            const kvohost::Options& opts, std::function<P*(kvohost::Host&, uint32_t)> make)
{
    auto plain = kvohost::Host::fromText(config, opts);
    std::unique_ptr<P> asGiven(make(*plain, lineNo));
    ASSERT_TRUE(asGiven);
    const std::vector<SettingKey> given0 = asGiven->TransportRows();
    const std::vector<std::string> given = Snapshot(given0);
    // the same rows over a record that read nothing: the defaults
    kvoshared::TransportKeys defaults;
    const bool tcpOnly = given0.size() == kvoshared::TransportKeyNames(true).size();
    const std::vector<SettingKey> rows = defaults.Keys(tcpOnly);
    const std::vector<std::string> fresh = Snapshot(rows);
    for (size_t i = 0; i < rows.size(); ++i)
        for (const BadValue& b : BadValues(rows[i])) {
            SCOPED_TRACE(std::string("transport key ") + rows[i].key + " = " + b.label);
            auto h = kvohost::Host::fromText(config, opts);
            SetProp(*h, h->line(lineNo)->propHandle, rows[i].key, b.value);
            std::unique_ptr<P> obj(make(*h, lineNo));
            ASSERT_TRUE(obj);
            EXPECT_EQ(Count(*h, source + ". " + b.trace, KVO_TRACE_ERROR), 1u);
            std::vector<std::string> want = given;
            want[i] = fresh[i];
            EXPECT_EQ(Snapshot(obj->TransportRows()), want);
        }
}

// The same over every line of an example.
template <class P>
void TransportRefusedOverExample(const std::string& example, const char* plugin, const std::string& source,
                                 const kvohost::Options& opts)
{
    ForEachLineOf(example, plugin, opts, [&](const std::string& config, kvohost::Host&, uint32_t n) {
        CheckTransportRefusals<P>(config, n, source, opts, MadeBy<P>);
    });
}

// A key set to a value the line refuses, with the trace after "<source>. ".
struct KeyRow {
    std::string key;
    kvoPropValue value;
    std::string trace;
};

// The line with every row's value set starts through the host (the built
// plug-in), traces each row exactly once at level 2 and runs: its loop
// answers a console command.
inline void RunsWithRows(const std::string& config, uint32_t n, const std::vector<KeyRow>& rows,
                         const std::string& source, const kvohost::Options& opts)
{
    auto h = kvohost::Host::fromText(config, opts);
    ASSERT_TRUE(h);
    for (const KeyRow& r : rows)
        SetProp(*h, h->line(n)->propHandle, r.key.c_str(), r.value);
    ASSERT_TRUE(h->startLine(n));
    h->consoleCommand(n, "DBG");
    EXPECT_TRUE(h->waitMonitor(MSG_MON_DEBUG, "", 10000));
    EXPECT_TRUE(h->lineRunning(n));
    for (const KeyRow& r : rows)
        EXPECT_EQ(Count(*h, source + ". " + r.trace, KVO_TRACE_ERROR), 1u) << r.key << ": " << r.trace;
    EXPECT_TRUE(h->stop(10000));
}

// ---- single values of a line key, as rows --------------------------------------

// One integer value of a line key and what reading it gives: refused (with
// its level-2 trace, the member keeping its value) or taken.
struct IntRow {
    const char* key;
    int32_t value;
    bool taken;
};

// Each row on the line of config: read by Init on an object that read the
// configuration once (as a restart reads), a refused value is traced with its
// key and every member keeps its value, a taken one is in its member (ms for
// a key in seconds) without a trace; then the line started by the host with
// the value runs and answers its console.
template <class P>
void CheckKeyRows(const std::string& config, uint32_t lineNo, const LineTables<P>& t, const kvohost::Options& opts,
                  const std::vector<IntRow>& rows)
{
    for (const IntRow& row : rows) {
        SCOPED_TRACE(std::string(row.key) + " = " + std::to_string(row.value));
        const std::string trace = t.source + ". Недопустимое значение " + row.key + "=" +
                                  std::to_string(row.value) + ". Значение не изменено";
        {
            auto h = kvohost::Host::fromText(config, opts);
            ASSERT_TRUE(h);
            std::unique_ptr<P> obj(static_cast<P*>(KvoInitT<P>(h->line(lineNo), h->services())));
            ASSERT_TRUE(obj);
            const std::vector<SettingKey> keys = t.line(obj.get());
            size_t at = keys.size();
            for (size_t i = 0; i < keys.size(); ++i)
                if (std::string(keys[i].key) == row.key)
                    at = i;
            ASSERT_LT(at, keys.size()) << "no such key";
            const std::vector<std::string> before = Snapshot(keys);
            SetProp(*h, h->line(lineNo)->propHandle, row.key, IntValue(row.value));
            ASSERT_TRUE(obj->Init());
            EXPECT_EQ(Count(*h, trace, KVO_TRACE_ERROR), row.taken ? 0u : 1u);
            const std::vector<SettingKey> after = t.line(obj.get());
            if (row.taken) {
                const int64_t unit = after[at].kind == SettingKey::Seconds ? 1000 : 1;
                EXPECT_EQ(FieldText(after[at]), std::to_string(row.value * unit));
            } else {
                EXPECT_EQ(Snapshot(after), before);
            }
        }
        auto h = kvohost::Host::fromText(config, opts);
        ASSERT_TRUE(h);
        SetProp(*h, h->line(lineNo)->propHandle, row.key, IntValue(row.value));
        ASSERT_TRUE(h->startLine(lineNo));
        if (!row.taken) {
            EXPECT_TRUE(h->waitLog(trace, 10000));
        }
        h->consoleCommand(lineNo, "DBG");
        EXPECT_TRUE(h->waitMonitor(MSG_MON_DEBUG, "", 10000));
        EXPECT_TRUE(h->lineRunning(lineNo));
        EXPECT_TRUE(h->stop(10000));
    }
}

}  // namespace keytest

#endif  // KEY_TABLE_UTIL_H
