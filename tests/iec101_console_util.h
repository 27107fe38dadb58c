// Helpers of the IEC 101 router and console tests: a line whose protocol object
// the test holds (KvoInit through the built plug-in, KvoRun on a thread of the
// test) so that it can be prepared before the run and read after a fence.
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

#include "CommPrg101.h"
#include "DevKp.h"
#include "DevM101.h"
#include "DevPu.h"
#include "Mek101.h"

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
__attribute__((no_sanitize("vptr"))) inline IecValueMap& lastValuesOf(void* obj, int kind)
{
    return static_cast<CMek101*>(obj)->m_commPrg->m_ListData[kind];
}
__attribute__((no_sanitize("vptr"))) inline IecValueQueue& queueOf(void* obj, int queue)
{
    return static_cast<CMek101*>(obj)->m_commPrg->m_ListQueue[queue];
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
