// Helpers of the IEC 101 router and console tests: the console output of one
// command, and a line whose protocol object the test holds (KvoInit through the
// built plug-in, KvoRun on a thread of the test) so that it can be prepared
// before the run and read after a fence.
#ifndef IEC101_CONSOLE_UTIL_H
#define IEC101_CONSOLE_UTIL_H

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Host.h"
#include "iec101_test_util.h"
#include "kvoMod.h"

#include "../iec101/CommPrg101.h"
#include "../iec101/DevKp.h"
#include "../iec101/DevM101.h"
#include "../iec101/DevPu.h"
#include "../iec101/Mek101.h"

namespace iec101test {

// Parts of a protocol object made by the plug-in.  The class's type information
// lives in the plug-in only, so the object is read without the sanitizer's
// dynamic-type check.
__attribute__((no_sanitize("vptr"))) inline _T_M101* blockOf(void* obj)
{
    return static_cast<CMek101*>(obj)->m_tM101;
}
__attribute__((no_sanitize("vptr"))) inline CDevPu* puOf(void* obj)
{
    return static_cast<CMek101*>(obj)->m_devM101->m_pu;
}
__attribute__((no_sanitize("vptr"))) inline CDevKp* kpOf(void* obj)
{
    return static_cast<CMek101*>(obj)->m_devM101->m_kp;
}
__attribute__((no_sanitize("vptr"))) inline DataKpMap& outListOf(void* obj)
{
    return *static_cast<CMek101*>(obj)->m_commPrg->m_DataOutList;
}
__attribute__((no_sanitize("vptr"))) inline DataKp101Map& lastValuesOf(void* obj, int kind)
{
    return static_cast<CMek101*>(obj)->m_commPrg->m_ListData[kind];
}
__attribute__((no_sanitize("vptr"))) inline DataKp101Queue& queueOf(void* obj, int queue)
{
    return static_cast<CMek101*>(obj)->m_commPrg->m_ListQueue[queue];
}

// The monitor texts (message 45 values) a console command produced.  A
// statistics request from the monitor follows the command and fences its
// output: the line takes its messages in order.
inline std::vector<std::string> consoleRun(kvohost::Host& h, uint32_t line, const std::string& cmd,
                                           bool* answered = nullptr, int ms = 5000)
{
    const uint64_t s0 = h.seq();
    h.consoleCommand(line, cmd);
    h.sendMessage(line, MSG_STATISTICS);
    kvohost::Message fence;
    bool ok = h.waitMessage(
        [](const kvohost::Message& m) { return m.to == kvohost::kMonitor && m.code == MSG_STATISTICS; }, ms,
        &fence, s0);
    if (answered)
        *answered = ok;
    std::vector<std::string> out;
    if (!ok)
        return out;
    for (const kvohost::Message& m : h.messages())
        if (m.seq > s0 && m.seq < fence.seq && m.to == kvohost::kMonitor && m.code == MSG_MON_DEBUG &&
            m.hasValue)
            out.push_back(m.value.text);
    return out;
}

// Attaches the monitor with a first command.  The one message a line takes
// before its first pass goes to the base handler, which refuses the console;
// the command is repeated until the line answers it.
inline bool attachConsole(kvohost::Host& h, uint32_t line, const std::string& cmd)
{
    for (int i = 0; i < 50; ++i) {
        const uint64_t s0 = h.seq();
        bool answered = false;
        consoleRun(h, line, cmd, &answered);
        if (answered && h.waitMonitor(MSG_MON_DEBUG, "Отладочный режим включен", 0, nullptr, s0))
            return true;
        ::usleep(20000);
    }
    return false;
}

// The number after prefix in the first text that starts with it, -1 when none.
inline long infoNumber(const std::vector<std::string>& lines, const std::string& prefix)
{
    for (const std::string& l : lines)
        if (l.compare(0, prefix.size(), prefix) == 0)
            return std::strtol(l.c_str() + prefix.size(), nullptr, 10);
    return -1;
}

inline bool hasText(const std::vector<std::string>& lines, const std::string& sub)
{
    for (const std::string& l : lines)
        if (l.find(sub) != std::string::npos)
            return true;
    return false;
}

// A line of the IEC 101 plug-in whose object the test holds.
struct HeldLine {
    std::unique_ptr<kvohost::Host> host;
    void* handle = nullptr;
    KvoRunFn run = nullptr;
    void* obj = nullptr;
    std::thread thread;

    HeldLine(const std::string& config, uint32_t line = 1)
    {
        host = kvohost::Host::fromText(config, hostOptions());
        handle = dlopen((std::string(KVO_LIB_DIR) + "/libKvoOrv101.so.1").c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            return;
        KvoInitFn init = reinterpret_cast<KvoInitFn>(dlsym(handle, "KvoInit"));
        run = reinterpret_cast<KvoRunFn>(dlsym(handle, "KvoRun"));
        if (init && run)
            obj = init(host->line(line), host->services());
        lineNo = line;
    }
    // KvoRun on a thread of the test; the object belongs to the run from now on.
    void start()
    {
        void* o = obj;
        KvoRunFn r = run;
        thread = std::thread([o, r] { r(o); });
    }
    // Finish flag, then wait for KvoRun (which frees the object).
    void finish()
    {
        if (!obj)
            return;
        host->setLineFlag(lineNo, KVO_LINE_FINISH, true);
        if (thread.joinable())
            thread.join();
        else
            run(obj);
        obj = nullptr;
    }
    ~HeldLine()
    {
        finish();
        host.reset();
        if (handle)
            dlclose(handle);
    }
    uint32_t lineNo = 1;
};

}  // namespace iec101test

#endif
