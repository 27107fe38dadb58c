// Helpers of the IEC 104 tests: line configurations, a line whose protocol
// object the test builds in-process from the plug-in's classes (linked into
// the test) so that it can be set up, stepped or run on a thread of the test
// and read after a fence, and a property reader that hides keys.
#ifndef IEC104_TEST_UTIL_H
#define IEC104_TEST_UTIL_H

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "Host.h"
#include "iec101_test_util.h"
#include "kvoMod.h"

#include "../iec101/IecProto.h"
#include "../iec104/CommPrg104.h"
#include "../iec104/DevM104.h"
#include "../iec104/Mek104.h"

namespace iec104test {

using namespace iec101test;

const char* const kOneDevice = R"([ { "properties": { "asduAddress": 1 } } ])";

// A configuration whose line 1 runs the IEC 104 plug-in.
struct Config {
    std::string props;                 // line properties, without braces
    std::string devices = kOneDevice;  // JSON array
    std::string tagLists;              // e.g. "\"tagList1\": [10], " (with the comma)
    bool mainServer = true;
    std::string group;                 // group keys, e.g. "\"mainLine\": 2, "
    std::string otherLines;            // more lines of the group, e.g. ", { \"number\": 2 }"

    std::string json() const
    {
        return std::string(R"({ "node": { "mainServer": )") + (mainServer ? "true" : "false") +
               R"(, "traceLevel": 4, "log": "none" },
  "groups": [ { )" + group + R"("lines": [ { "number": 1, "plugin": "KvoOrv104", "traceLevel": 4, )" + tagLists +
               R"("properties": { )" + props + R"( }, "devices": )" + devices + R"( } )" + otherLines +
               R"( ] } ] })";
    }
};

// A line of the IEC 104 plug-in built in-process: KvoInit's steps on the
// test's thread; KvoRun on a thread of the test once started.
struct InProcLine {
    std::unique_ptr<kvohost::Host> host;
    CMek104* obj = nullptr;
    std::thread thread;

    explicit InProcLine(const std::string& config)
    {
        host = kvohost::Host::fromText(config, hostOptions());
        obj = static_cast<CMek104*>(KvoInitT<CMek104>(host->line(1), host->services()));
    }
    static std::string lineJson(const std::string& props, const std::string& devices = kOneDevice)
    {
        Config c;
        c.props = props;
        c.devices = devices;
        return c.json();
    }
    CDevM104* dev() const { return obj->m_pDev; }
    _T_M104* block() const { return obj->m_pDev->m_T_M104; }
    // KvoRun on a thread; the object belongs to the run from now on.
    void start()
    {
        CMek104* o = obj;
        thread = std::thread([o] { KvoRunT<CMek104>(o); });
    }
    // Finish flag, then the end of the run (which frees the object).
    void finish()
    {
        if (!obj)
            return;
        if (thread.joinable()) {
            host->setLineFlag(1, KVO_LINE_FINISH, true);
            thread.join();
        } else {
            delete obj;
        }
        obj = nullptr;
    }
    ~InProcLine()
    {
        finish();
        host.reset();
    }
};

// Replaces the host's PropGet so that the keys in `hidden` are absent.  One
// host at a time.
struct HideProps {
    static inline std::mutex mu;
    static inline std::set<std::string> hidden;
    static inline int (*orig)(kvoPropHandle, const char*, kvoPropValue*) = nullptr;
    static int get(kvoPropHandle h, const char* key, kvoPropValue* out)
    {
        {
            std::lock_guard<std::mutex> g(mu);
            if (key && hidden.count(key))
                return 0;
        }
        return orig(h, key, out);
    }
    static void install(kvohost::Host& h)
    {
        std::lock_guard<std::mutex> g(mu);
        hidden.clear();
        orig = h.services()->PropGet;
        h.services()->PropGet = &HideProps::get;
    }
    static void hide(const std::string& key)
    {
        std::lock_guard<std::mutex> g(mu);
        hidden.insert(key);
    }
};

// The last value written to the tag after seq, or false.
inline bool lastWrite(kvohost::Host& h, uint32_t tagId, kvohost::Value* out, uint64_t since = 0)
{
    bool found = false;
    for (const kvohost::TagWriteRecord& w : h.tagWrites())
        if (w.seq > since && w.tagId == tagId) {
            *out = w.value;
            found = true;
        }
    return found;
}

// Line-log texts after seq, in order.
inline std::vector<std::string> logTexts(kvohost::Host& h, uint64_t since = 0)
{
    std::vector<std::string> out;
    for (const kvohost::LogEntry& l : h.logs())
        if (l.seq > since && !l.node)
            out.push_back(l.text);
    return out;
}

}  // namespace iec104test

#endif
