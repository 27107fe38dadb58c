// Entry points of the IEC 101 plug-in.
#include "ProtoObject.h"
#include "Mek101.h"

extern "C" {

// Builds a CMek101 for the given line and server interface and returns it as an untyped pointer,
// the kind KvoRun takes.
__attribute__((visibility("default"))) void* KvoInit(kvoLine* line, kvoSrvInterface* srv)
{
    return KvoInitT<CMek101>(line, srv);
}

__attribute__((visibility("default"))) void KvoRun(void* object)
{
    KvoRunT<CMek101>(object);
}

__attribute__((visibility("default"))) void KvoVersion(int64_t* major, int64_t* minor, int64_t* release,
                                                       int64_t* build, const char** text)
{
    // All five outputs are filled by the shared version helper.
    kvoshared::VersionFill(major, minor, release, build, text);
}

}  // extern "C"
