// Entry points of the IEC 103 plug-in.
#include "ProtoObject.h"
#include "Mek103.h"

extern "C" {

// Exported with C linkage and default visibility so the host can find these entry points by name;
// the returned pointer is the object that KvoRun later takes.
__attribute__((visibility("default"))) void* KvoInit(kvoLine* line, kvoSrvInterface* srv)
{
    return KvoInitT<CMek103>(line, srv);
}

__attribute__((visibility("default"))) void KvoRun(void* object)
{
    KvoRunT<CMek103>(object);
}

__attribute__((visibility("default"))) void KvoVersion(int64_t* major, int64_t* minor, int64_t* release,
                                                       int64_t* build, const char** text)
{
    kvoshared::VersionFill(major, minor, release, build, text);
}

}  // extern "C"
