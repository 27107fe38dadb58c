// Test plug-in: carries the driver frame and reports, for KvoInit with a null
// line, the addresses its code binds the exported time globals to.
#include "OrvDT.h"
#include "kvoMod.h"

namespace {
struct Bound {
    void* mutex;
    void* counter;
};
}  // namespace

extern "C" __attribute__((visibility("default"))) void* KvoInit(kvoLine* line, kvoSrvInterface*)
{
    static Bound b;
    if (line)
        return nullptr;
    b.mutex = &LOCAL_TIME_MUTEX;
    b.counter = &LOCAL_TIME_CHANGED;
    return &b;
}

extern "C" __attribute__((visibility("default"))) void KvoRun(void*) {}
