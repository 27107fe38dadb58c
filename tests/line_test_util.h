// Helpers of the tests of the plug-ins that share the family's protocol object
// (IEC 103, Modbus): a line configuration, a line whose protocol object the
// test builds in-process from the plug-in's classes (linked into the test) so
// that it can be set up, stepped or run on a thread of the test and read after
// a fence, and readers of what the host recorded.
#ifndef LINE_TEST_UTIL_H
#define LINE_TEST_UTIL_H

#include <memory>
#include <string>
#include <thread>

#include "Host.h"
#include "iec101_test_util.h"
#include "kvoMod.h"

#include "../iec101/IecProto.h"

namespace linetest {

// A configuration whose line 1 runs the plug-in.
struct Config {
    std::string plugin;
    std::string props;                 // line properties, without braces
    std::string devices;               // JSON array
    std::string tagLists;              // e.g. "\"tagList1\": [10], " (with the comma)
    bool mainServer = true;
    std::string group;                 // group keys, e.g. "\"mainLine\": 2, "
    std::string otherLines;            // more lines of the group, e.g. ", { \"number\": 2 }"
    int nodeTrace = 4;

    Config(const std::string& pluginName, const std::string& devs) : plugin(pluginName), devices(devs) {}

    std::string json() const
    {
        return std::string(R"({ "node": { "mainServer": )") + (mainServer ? "true" : "false") +
               R"(, "traceLevel": )" + std::to_string(nodeTrace) + R"(, "log": "none" },
  "groups": [ { )" + group + R"("lines": [ { "number": 1, "plugin": ")" + plugin + R"(", "traceLevel": 4, )" +
               tagLists + R"("properties": { )" + props + R"( }, "devices": )" + devices + R"( } )" + otherLines +
               R"( ] } ] })";
    }
};

// A line of protocol class P built in-process: KvoInit's steps on the test's
// thread; KvoRun on a thread of the test once started.
template <class P>
struct InProcLineT {
    std::unique_ptr<kvohost::Host> host;
    P* obj = nullptr;
    bool inited = false;
    std::thread thread;

    explicit InProcLineT(const std::string& config)
    {
        host = kvohost::Host::fromText(config, iec101test::hostOptions());
        obj = static_cast<P*>(KvoInitT<P>(host->line(1), host->services()));
        inited = obj != nullptr;
    }
    // KvoRun on a thread; the object belongs to the run from now on.
    void start()
    {
        P* o = obj;
        thread = std::thread([o] { KvoRunT<P>(o); });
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
    ~InProcLineT()
    {
        finish();
        host.reset();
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

// A console line (message 45 to the monitor, the text in its value) that
// contains sub, after seq.
inline bool consoleText(kvohost::Host& h, const std::string& sub, int ms, uint64_t since = 0)
{
    return h.waitMessage(
        [&](const kvohost::Message& m) {
            return m.to == kvohost::kMonitor && m.code == MSG_MON_DEBUG && m.hasValue &&
                   m.value.text.find(sub) != std::string::npos;
        },
        ms, nullptr, since);
}

}  // namespace linetest

#endif
