// Configuration: the JSON configuration built into records and side structures,
// plug-in loading, the making and unmaking of a host.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "HostImpl.h"
#include "Json.h"

namespace kvohost {

// Tears the host down in three steps. First, under the registry lock, every record, property
// handle and value record of this host leaves the process registry, so a service call from any
// thread stops finding it. Then the records the side structures do not free themselves go: drivers
// and the node. Last goes the log file this host opened. The side structures of tags, lines,
// devices and groups free their own records when the members are destroyed after this body.
Impl::~Impl()
{
    out.finish(2000);  // before the log file closes; a reader that never reads is given up on
    {
        // One hold of the lock covers all the erasing, so a lookup on another thread never sees
        // this host half removed.
        std::lock_guard<std::mutex> g(reg().mu);
        auto& r = reg();
        // After this, currentHost no longer returns this host, so VariantNew and GetTicks on
        // threads without a line fall back to the newest host that remains.
        r.hosts.erase(std::remove(r.hosts.begin(), r.hosts.end(), this), r.hosts.end());
        // erase hands back the following iterator, which is how each of these loops steps past a
        // removed entry; only entries that stay take std::next.
        for (auto it = r.records.begin(); it != r.records.end();)
            it = it->second.host == this ? r.records.erase(it) : std::next(it);
        // Bumped while the registry lock is still held, and only after the record entries are
        // gone.
        g_registryGen.fetch_add(1, std::memory_order_acq_rel);  // cached look-ups of them go
        for (auto it = r.props.begin(); it != r.props.end();)
            it = it->second.first == this ? r.props.erase(it) : std::next(it);
        // records the plug-ins never freed
        for (auto it = r.variants.begin(); it != r.variants.end();) {
            // Value records of other hosts are stepped over. This host's records are freed here
            // whatever their origin, whether handed out or owned by a tag.
            if (it->second.first != this) {
                ++it;
                continue;
            }
            // The registry keys the record as const, but it is this host's own allocation from
            // newRecord, so the const is cast away to free it.
            kvoVariant* v = const_cast<kvoVariant*>(it->first);
            // The pointer is read before TYPE is checked, but it is used only when TYPE says text
            // and the registry's text set still holds it. So a buffer already dropped by
            // VariantClear or VariantSetText is not deleted again.
            char* text = v->VALUE.text.ptr;
            if (v->TYPE == KVO_TYPE_TEXT && r.texts.erase(text))
                delete[] text;
            // freeRecord matches newRecord's 16-byte aligned allocation.
            freeRecord(v);
            it = r.variants.erase(it);
        }
    }
    // the lines have ended: nobody reads the tags' values any more
    for (auto& ts : tags)
        freeRecord(kvoTagValue(ts->rec));
    for (const Retired& r : retired)
        freeRecord(r.rec);
    // Each transport is destroyed while the driver record it was made with still exists; the
    // record is freed right after.
    for (auto& d : drivers) {
        d->transport.reset();
        freeRecord(d->rec);
    }
    // The node has no side structure to free it, so it is freed here by hand.
    freeRecord(node);
    // Only a file opened from node.log's path is closed. stderr and stdout, chosen with "stderr"
    // or "stdout", stay open because ownLogFile is false for them.
    if (ownLogFile && logFile)
        fclose(logFile);
}

namespace {

// ---- configuration -----------------------------------------------------------------
struct Builder {
    // The host being filled. Every record is stored in one of the host's side structures as soon
    // as it is made. So a ConfigError thrown half-way leaves nothing unowned: the caller's
    // unique_ptr destroys the host, and its side structures free what was built.
    Impl& h;
    std::string name;

    // Never returns, so kind() and other callers may end on it without a return statement.
    [[noreturn]] void fail(const std::string& path, const std::string& msg)
    {
        throw ConfigError(name + ": " + path + ": " + msg);
    }

    // Refuses any key outside `allowed` and any key met twice in one object. Keys starting with an
    // underscore are skipped, so "_note" may appear any number of times. An empty key is not a
    // comment and fails as unknown.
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

    // Hands back its argument so a check and its use fit in one expression, as in `const JValue& d
    // = expect(...)` further down.
    const JValue& expect(const JValue& v, JValue::Kind k, const std::string& path)
    {
        if (v.kind != k)
            fail(path, std::string("expected ") + JValue::kindName(k) + ", found " + JValue::kindName(v.kind));
        return v;
    }

    // Only a JSON integer passes the kind check. intOverflow marks a literal the parser could not
    // hold in int64, and it fails even when lo..hi spans the whole int64 range. Example: lo 0, hi
    // 3 and a value of 4 give "integer out of range 0..3".
    int64_t integer(const JValue& v, const std::string& path, int64_t lo, int64_t hi)
    {
        expect(v, JValue::Int, path);
        if (v.intOverflow || v.i < lo || v.i > hi)
            fail(path, "integer out of range " + std::to_string(lo) + ".." + std::to_string(hi));
        return v.i;
    }

    // An absent key gives def. A present one must lie in 0..4294967295, so -1 fails instead of
    // wrapping to 0xFFFFFFFF.
    uint32_t u32(const JValue& o, const char* key, const std::string& path, uint32_t def)
    {
        const JValue* v = o.get(key);
        return v ? uint32_t(integer(*v, path + "." + key, 0, 0xFFFFFFFFLL)) : def;
    }

    // An absent key gives def. A present value must be a JSON boolean, so 1 or "true" fail with an
    // "expected" message.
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
        // The set is made and registered before the object's kind or entries are checked, so the
        // handle exists even when a later entry fails. The set sits in the host's propSets and
        // goes with the host.
        handle = h.newPropSet();
        if (!v)
            return handle;
        expect(*v, JValue::Object, path);
        // newPropSet just appended this set, so it is the last one in propSets.
        PropSet& ps = *h.propSets.back();
        std::set<std::string> seen;
        for (const auto& m : v->members) {
            std::string p = path + "." + m.first;
            // checkKeys is not used for properties: any name is allowed, including names starting
            // with an underscore, so duplicates are caught here instead.
            if (!seen.insert(m.first).second)
                fail(path, "duplicate property \"" + m.first + "\"");
            PropEntry e{};
            e.name = h.intern(m.first);
            const JValue& x = m.second;
            switch (x.kind) {
            case JValue::Bool: e.type = KVO_PROP_BOOL; e.b = x.b ? 1 : 0; break;
            // Property integers must fit int32: 3000000000 fails with "integer out of range
            // -2147483648..2147483647".
            case JValue::Int: e.type = KVO_PROP_INT; e.i = int32_t(integer(x, p, INT32_MIN, INT32_MAX)); break;
            case JValue::Double: e.type = KVO_PROP_DOUBLE; e.d = x.d; break;
            case JValue::String:
                e.type = KVO_PROP_TEXT;
                // Interned, so the pointer that PropGet hands out stays valid while the host
                // lives; len is the byte count of the JSON string.
                e.text = h.intern(x.s);
                e.len = uint32_t(x.s.size());
                break;
            // Null, arrays and objects end here.
            default: fail(p, std::string("a property is a boolean, integer, double or text, not ") + JValue::kindName(x.kind));
            }
            ps.items.push_back(e);
        }
        return handle;
    }

    // Reads a value given either as a bare scalar or as an object with "value" and optional "flag"
    // and "cot". Example: {"value": 5, "cot": 3} gives type INT, i 5, flag 0, cot 3. Both time
    // stamps get the build time.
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
        // A JSON string becomes a pointer-and-length text, never the inline form.
        case JValue::String: x.type = KVO_TYPE_TEXT; x.text = scalar->s; break;
        default: fail(path, "a value is a boolean, integer, double or text");
        }
        x.dt = x.dtcp = wallSeconds();
        return x;
    }

    // No "kind" means a value tag. The result is a kind 0..3, given either as a number or as the
    // position of its name in the list below, so "cmdSource" gives 2. tag() uses it directly as an
    // index into a device's four lists, which is why nothing above 3 may pass.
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
        // Reached for an unknown name as well as for any other JSON kind.
        fail(path, "kind is value, pass, cmdSource, cmdPass or 0..3");
    }

    // Links may name tags of lines later in the file, so a tag's link ids are kept here and
    // resolved in build() once every tag exists.
    struct PendingLinks {
        TagSide* tag;
        std::vector<uint32_t> ids;
        std::string path;
    };
    // One entry per tag that has "links", in file order.
    std::vector<PendingLinks> pending;

    // Builds one tag: its record, side structure and empty value record. It then files the tag in
    // the line's id map and file order, in its device's list for its kind, in the host-wide chain
    // of its id, in the tag index and in the registry. An id may repeat across lines but not on
    // one line.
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
        // The side structure is stored before any record is made, so a fail() below still leaves
        // rec and empty owned by the host and freed with it.
        h.tags.push_back(std::make_unique<TagSide>());
        TagSide* ts = h.tags.back().get();
        kvoTag* rec = newRecord<kvoTag>();
        ts->rec = rec;
        ts->line = &ls;
        // What TagValue returns while the tag has no value of its own.
        ts->empty = newRecord<kvoVariant>();
        rec->id = id;
        rec->line = ls.rec;
        rec->kind = kind(t.get("kind"), path + ".kind");
        rec->flags = u32(t, "flags", path, 0);
        rec->propHandle = props(t.get("properties"), path + ".properties");
        // The first value creates the tag's owned value record; see setTagValue.
        if (const JValue* v = t.get("value"))
            h.setTagValue(rec, value(*v, path + ".value"));
        if (const JValue* s = t.get("source")) {
            expect(*s, JValue::Array, path + ".source");
            // Exactly five integers are required, e.g. [1, 0, 3, 7, 2]; TagFindBySource compares
            // all five at once.
            if (s->items.size() != 5)
                fail(path + ".source", "a source address has five integers");
            for (int k = 0; k < 5; ++k)
                ts->source[k] = int32_t(integer(s->items[size_t(k)], path + ".source", INT32_MIN, INT32_MAX));
            ts->hasSource = true;
        }
        // Only the ids are read here; whether they name existing tags is checked in build().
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
            // The tag is appended at the end of the chain by walking next from its first tag, so
            // the order follows the file: a third tag of id 7 comes after the second.
            kvoTag* last = it->second;
            while (last->next)
                last = last->next;
            last->next = rec;
        }
        ls.tags[id] = rec;
        ls.tagOrder.push_back(rec);
        // kind() limited the kind to 0..3, so this index stays inside the four lists.
        ds.lists[rec->kind].push_back(rec);
        // Lets route() get from a chained tag record back to its side structure.
        h.tagIndex[rec] = ts;
        h.registerRecord(rec, ts);
    }

    // Builds one line: record, properties, plug-in, devices with their tags, then the four tag
    // lists, whose entries must be tags of this same line. The record's device and list pointers
    // point into vectors of the side structures. Each pointer is set only after its vector is
    // complete, because a later push_back could move the storage.
    void line(GroupSide& gs, const JValue& l, const std::string& path)
    {
        expect(l, JValue::Object, path);
        checkKeys(l, path, {"number", "plugin", "priority", "traceLevel", "traceLevel2", "properties", "tagList1",
                            "tagList2", "tagList3", "tagList4", "devices"});
        const JValue* nv = l.get("number");
        if (!nv)
            fail(path, "missing \"number\"");
        uint32_t number = uint32_t(integer(*nv, path + ".number", 0, 0xFFFFFFFFLL));
        // kMonitor and kNoSender are refused so that neither the monitor line nor the no-sender
        // mark in messages can clash with a configured line.
        if (number == kMonitor || number == kNoSender)
            fail(path + ".number", std::to_string(number) + " is the monitor's number");
        // Line numbers are unique across the whole host, not only within one group.
        if (h.lineByNumber.count(number))
            fail(path + ".number", "line " + std::to_string(number) + " appears twice");
        // Stored first, so the line record made next is freed with the host if a check below
        // fails.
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
            // resolvePlugin's error carries no JSON path. It is thrown again through fail() so the
            // message names the configuration and the key.
            try {
                file = resolvePlugin(p->s, h.opts.pluginDir, h.baseDir);
            } catch (const ConfigError& e) {
                fail(path + ".plugin", e.what());
            }
            // Several lines naming the same file share one loaded Plugin.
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
                // Counts per kind. Example: a device with two "value" tags and one "cmdSource" tag
                // gets inCount 2, outCount 0, cmdCount 1, passCount 0.
                dr->inCount = uint32_t(ds->lists[0].size());
                dr->outCount = uint32_t(ds->lists[1].size());
                dr->cmdCount = uint32_t(ds->lists[2].size());
                dr->passCount = uint32_t(ds->lists[3].size());
                // An empty list gives a null pointer rather than the data() of an empty vector.
                dr->inTags = ds->lists[0].empty() ? nullptr : ds->lists[0].data();
                dr->outTags = ds->lists[1].empty() ? nullptr : ds->lists[1].data();
                dr->cmdTags = ds->lists[2].empty() ? nullptr : ds->lists[2].data();
                dr->passTags = ds->lists[3].empty() ? nullptr : ds->lists[3].data();
                ls->devicePtrs.push_back(dr);
            }
        }
        // Set only after the device loop, since every push_back into devicePtrs may have moved its
        // storage.
        rec->nDevices = uint32_t(ls->devicePtrs.size());
        rec->devices = ls->devicePtrs.empty() ? nullptr : ls->devicePtrs.data();
        static const char* listKeys[] = {"tagList1", "tagList2", "tagList3", "tagList4"};
        for (int k = 0; k < 4; ++k) {
            const JValue* lv = l.get(listKeys[k]);
            if (!lv)
                continue;
            std::string lp = path + "." + listKeys[k];
            expect(*lv, JValue::Array, lp);
            for (const JValue& x : lv->items) {
                // The id must belong to a tag built above on this line, so a tag list cannot reach
                // a tag of another line.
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
        // The group's own count and pointer are set in build() after all its lines are added.
        gs.lines.push_back(rec);
        // Registered last, once the record is complete.
        h.registerRecord(rec, ls);
    }

    // Loads a plug-in file at most once per host, keyed by its resolved path. A file that cannot
    // be loaded, or that lacks any of the three entry points, fails the build.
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
            // dlerror may give null; the message then shows "?".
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
        // Stored only after every check has passed.
        h.plugins[file] = std::move(p);
        return raw;
    }

    // Builds the host in the order its references need. The node comes first, since groups point
    // to it. Then each group is built with its lines and tags, and the pending links are resolved
    // once every tag exists. The monitor line follows, and last an eventfd is made for each
    // configured line.
    void build(const JValue& root)
    {
        checkKeys(root, "(root)", {"node", "groups"});
        h.node = newRecord<kvoNode>();
        // The node has no side structure. It is registered with a null one only so
        // lookup<NodeSide> can tell a node record from records of other kinds.
        h.registerRecord(h.node, static_cast<NodeSide*>(nullptr));
        if (const JValue* n = root.get("node")) {
            expect(*n, JValue::Object, "node");
            checkKeys(*n, "node", {"mainServer", "traceLevel", "traceLevel2", "log"});
            // mainServer defaults to true, and so does the node when "node" is absent altogether.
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
                    // A relative log path is taken from the configuration's directory. fromText
                    // has an empty baseDir, so there the path stays relative to the working
                    // directory.
                    std::string file = (t[0] == '/' || h.baseDir.empty()) ? t : h.baseDir + "/" + t;
                    h.logFile = fopen(file.c_str(), "a");
                    if (!h.logFile)
                        fail("node.log", "cannot open " + file + ": " + strerror(errno));
                    // Marks the file as this host's own, so the destructor closes it.
                    h.ownLogFile = true;
                    // A logLimit of 0 means kDefaultLogLimit.
                    h.out.rotate(fileno(h.logFile), file, h.opts.logLimit ? h.opts.logLimit : kDefaultLogLimit);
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
            // Set after the loop, once the group's vector is complete.
            gs->rec->lineCount = uint32_t(gs->lines.size());
            gs->rec->lines = gs->lines.empty() ? nullptr : gs->lines.data();
            // A configured main line turns the automatic choice off, so LineSetActive does not
            // move it.
            if (const JValue* m = g.get("mainLine")) {
                uint32_t n = uint32_t(integer(*m, gp + ".mainLine", 0, 0xFFFFFFFFLL));
                // byNumber searches the whole host, so membership in this group is checked
                // separately: naming a line of another group fails.
                LineSide* ms = h.byNumber(n);
                if (!ms || ms->group != gs)
                    fail(gp + ".mainLine", "line " + std::to_string(n) + " is not a line of this group");
                gs->rec->mainLine = ms->rec;
                gs->autoMain = false;
            }
        }
        for (PendingLinks& p : pending) {
            for (uint32_t id : p.ids) {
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
            // Set after the vector is complete, as in line().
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
        // The monitor gets an empty property set rather than handle 0.
        h.monitor->rec->propHandle = h.newPropSet();
        h.monitorGroup->lines.push_back(h.monitor->rec);
        h.monitorGroup->rec->lineCount = 1;
        h.monitorGroup->rec->lines = h.monitorGroup->lines.data();
        // The monitor's group never picks a main line by itself.
        h.monitorGroup->autoMain = false;
        // Registered so MsgSend can address the monitor. It gets no eventfd, since the loop below
        // covers only configured lines, and it never runs a plug-in.
        h.registerRecord(h.monitor->rec, h.monitor.get());
        for (auto& ls : h.lines) {
            // The eventfd is each line's wake signal: wake() writes to it, and LineWait polls and
            // reads it. It is non-blocking so that read never stalls.
            ls->eventFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
            if (ls->eventFd < 0)
                fail("line " + std::to_string(ls->number), std::string("eventfd: ") + strerror(errno));
        }
    }
};

// True only for an existing regular file; a directory or a missing path gives false.
bool fileExists(const std::string& f)
{
    struct stat st;
    return stat(f.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// ---- public API -----------------------------------------------------------------------
std::string resolvePlugin(const std::string& name, const std::string& dir, const std::string& baseDir)
{
    // Finds the file of a plug-in name. A name with a slash is a path, with relative ones taken
    // from baseDir. Any other name is searched in dir (or ".") as name, libname.so.1, libname.so
    // and name.so, in that order. Example: "abc" in "/p" tries /p/abc, /p/libabc.so.1,
    // /p/libabc.so and /p/abc.so.
    if (name.empty())
        throw ConfigError("empty plug-in name");
    if (name.find('/') != std::string::npos) {
        // name[0] exists, because an empty name was refused above.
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

// Loads the library and asks its KvoVersion for the four numbers and a text. Unlike plugin(), it
// does not check KvoInit or KvoRun. A null text becomes "".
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

// Makes an empty host with its options, a process-unique id and its service table, before any
// configuration is read. A negative opts.verbosity means the level comes from KVOHOST_VERBOSE when
// set (non-numeric text gives 0 through atoi); otherwise the Impl default stays.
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
    h->out.setCapacity(h->opts.outputBuffer);
    {
        std::lock_guard<std::mutex> g(reg().mu);
        // newPropSet puts this id in the upper half of every property handle, so handles of
        // different hosts never collide.
        h->hostId = reg().nextHostId++;
    }
    buildServices(h->srv);
    return h;
}

// Parses before taking the host lock, then builds with the lock held, as the Impl helpers expect
// mu to be held.
void buildHost(Impl& h, const std::string& text)
{
    JValue root = parseJson(text, h.name);
    Builder b{h, h.name, {}};
    std::lock_guard<std::mutex> g(h.mu);  // nothing runs yet; keeps the helpers' contract
    b.build(root);
}

}  // namespace

// The host joins the registry's list of live hosts only after its build has succeeded, so a failed
// build never becomes currentHost's answer. A ConfigError from buildHost destroys impl on the way
// out. Error messages name the configuration "configuration".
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

// Reads a configuration file of at most 16 MiB and builds a host from it, with relative paths in
// it taken from the file's directory.
std::unique_ptr<Host> Host::fromFile(const std::string& path, Options opts)
{
    // without blocking: opening a FIFO nobody writes to would wait for ever
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw ConfigError("cannot open configuration " + path + ": " + strerror(errno));
    struct stat st;
    // Only a regular file is read; a FIFO, device or directory is refused once opened.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw ConfigError("configuration " + path + " is not a regular file");
    }
    // fdopen takes the descriptor over, so the fclose below closes it; the descriptor is closed by
    // hand only when fdopen fails.
    FILE* f = fdopen(fd, "rb");
    if (!f) {
        ::close(fd);
        throw ConfigError("cannot open configuration " + path + ": " + strerror(errno));
    }
    // bounded as well, should the file grow while it is read
    constexpr size_t kMaxConfig = 16u << 20;
    std::string text;
    char buf[65536];
    size_t n;
    // Reading stops once the text passes the limit, so at most one buffer more than 16 MiB is
    // read. Example: a 20 MiB file stops at 16 MiB plus 64 KiB, and the size check below refuses
    // it.
    while (text.size() <= kMaxConfig && (n = fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    bool bad = ferror(f) != 0;
    fclose(f);
    if (bad)
        throw ConfigError("cannot read configuration " + path);
    if (text.size() > kMaxConfig)
        throw ConfigError("configuration " + path + " is larger than " + std::to_string(kMaxConfig >> 20) + " MiB");
    size_t slash = path.rfind('/');
    // The base directory: "cfg.json" gives ".", "/cfg.json" gives "/", and "a/b/cfg.json" gives
    // "a/b".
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

// stop() sets the finish flag on every line and waits up to 10000 ms for the lines to end. If one
// still runs, the running lines are named on stderr and the process aborts.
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

}  // namespace kvohost
