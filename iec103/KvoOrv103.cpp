// Entry points of the IEC 103 plug-in.
#include <strings.h>

#include <new>
#include <string>

#include "../iec101/IecProto.h"
#include "Mek103.h"

extern "C" {

__attribute__((visibility("default"))) void* KvoInit(kvoLine* line, kvoSrvInterface* srv)
{
    if (!line || !srv)
        return nullptr;
    CMek103* p = nullptr;
    try {
        p = new CMek103(line, srv);
        std::string driver;
        if (iecshared::PropGetText(srv, line->propHandle, "driver", &driver))
            p->m_operationMode = strcasecmp(driver.c_str(), "TcpServer") == 0 ? 1 : 0;
        if (p->Init())
            return p;
    } catch (...) {
    }
    delete p;
    return nullptr;
}

__attribute__((visibility("default"))) void KvoRun(void* object)
{
    KvoRunT<CMek103>(object);
}

__attribute__((visibility("default"))) void KvoVersion(int64_t* major, int64_t* minor, int64_t* release,
                                                       int64_t* build, const char** text)
{
    iecshared::VersionFill(major, minor, release, build, text);
}

}  // extern "C"
