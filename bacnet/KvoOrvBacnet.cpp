// Entry points of the BACnet/IP plug-in.
#include "ProtoObject.h"
#include "OrvBacnet.h"

extern "C" {

// Returns the protocol object as an opaque handle, or null when either argument is null,
// construction throws, or Init refuses a line whose finish flag is already set.
__attribute__((visibility("default"))) void* KvoInit(kvoLine* line, kvoSrvInterface* srv)
{
    return COrvBacnet::Create(line, srv);
}

__attribute__((visibility("default"))) void KvoRun(void* object)
{
    KvoRunT<COrvBacnet>(object);
}

__attribute__((visibility("default"))) void KvoVersion(int64_t* major, int64_t* minor, int64_t* release,
                                                       int64_t* build, const char** text)
{
    static const char kAuthor[] = "KVO BACnet/IP driver";
    kvoshared::VersionFill(major, minor, release, build, nullptr);
    // The text pointer is optional; with a null one the caller still gets the four version numbers
    // filled above.
    if (text)
        *text = kAuthor;
}

}  // extern "C"
