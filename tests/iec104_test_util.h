// Helpers of the IEC 104 tests: the line configuration, the in-process line
// with its station object and block, a property reader that hides keys, the
// line log's texts.
#ifndef IEC104_TEST_UTIL_H
#define IEC104_TEST_UTIL_H

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Host.h"
#include "line_test_util.h"
#include "kvoMod.h"

#include "CommPrg104.h"
#include "DevM104.h"
#include "Mek104.h"

namespace iec104test {

using namespace iec101test;
using linetest::lastWrite;
using linetest::refusedAt;
using linetest::tcpClientProps;
using linetest::WaitShim;

const char* const kOneDevice = R"([ { "properties": { "asduAddress": 1 } } ])";

// A configuration whose line 1 runs the IEC 104 plug-in.
struct Config : linetest::Config {
    Config() : linetest::Config("KvoOrv104", kOneDevice) {}
};

// A line of the IEC 104 plug-in built in-process.
struct InProcLine : linetest::InProcLineT<CMek104> {
    explicit InProcLine(const std::string& config) : InProcLineT(config) {}
    static std::string lineJson(const std::string& props, const std::string& devices = kOneDevice)
    {
        Config c;
        c.props = props;
        c.devices = devices;
        return c.json();
    }
    CDevM104* dev() const { return obj->m_pDev; }
    _T_M104* block() const { return obj->m_pDev->m_T_M104; }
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
