// Helpers of the host stand-in tests.
#ifndef KVO_TESTS_HOST_TEST_UTIL_H
#define KVO_TESTS_HOST_TEST_UTIL_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "Host.h"

namespace hosttest {

// A copy of a (possibly packed) record field: gtest's macros bind references,
// which a packed member must never get.
template <class T>
inline T cp(T v)
{
    return v;
}

inline std::unique_ptr<kvohost::Host> makeHost(const std::string& json)
{
    kvohost::Options o;
    o.pluginDir = KVO_LIB_DIR;
    return kvohost::Host::fromText(json, o);
}

// A port that was free a moment ago (bind to 0, read it back, close).
inline uint16_t freePort(int type)
{
    int s = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

// A temporary directory removed with its files at the end of the test.
struct TempDir {
    std::string path;
    TempDir()
    {
        char t[] = "/tmp/kvohost-test-XXXXXX";
        path = mkdtemp(t);
    }
    ~TempDir()
    {
        std::string cmd = "rm -rf '" + path + "'";
        int r = system(cmd.c_str());
        (void)r;
    }
    std::string write(const std::string& name, const std::string& text) const
    {
        std::string f = path + "/" + name;
        FILE* fp = fopen(f.c_str(), "wb");
        if (fp) {
            fwrite(text.data(), 1, text.size(), fp);
            fclose(fp);
        }
        return f;
    }
};

}  // namespace hosttest

#endif
