// Helpers of the Modbus tests: line configurations, a line whose protocol
// object the test builds in-process from the plug-in's classes, and a record
// of the values the line writes.
#ifndef MODBUS_TEST_UTIL_H
#define MODBUS_TEST_UTIL_H

#include <memory>
#include <string>
#include <vector>

#include "line_test_util.h"

#include "CommPrgMB.h"
#include "DevMB.h"
#include "Framing.h"
#include "MB.h"
#include "MbCodec.h"

namespace mbtest {

using namespace iec101test;
using linetest::consoleText;
using linetest::lastWrite;

// One device with addressUnit 1 and no tags.
const char* const kOneUnit = R"([ { "properties": { "addressUnit": 1 } } ])";

// One tag of a device: id, kind and its properties (without braces).
inline std::string tagJson(int id, const char* kind, const std::string& props)
{
    return R"({ "id": )" + std::to_string(id) + R"(, "kind": ")" + kind + R"(", "properties": { )" + props + " } }";
}

// A configuration whose line 1 runs the Modbus plug-in.
struct Config : linetest::Config {
    Config() : linetest::Config("KvoOrvMB", kOneUnit) {}
};

inline std::string clientProps(uint16_t port, int t0)
{
    return R"("driver": "TcpClient", "IPaddress": "127.0.0.1", "port": )" + std::to_string(port) + R"(, "t0": )" +
           std::to_string(t0);
}

// A line of the Modbus plug-in built in-process.
struct InProcLine : linetest::InProcLineT<CMB> {
    explicit InProcLine(const std::string& config) : InProcLineT(config) {}
    InProcLine(const std::string& props, const std::string& devices) : InProcLineT(lineJson(props, devices)) {}
    static std::string lineJson(const std::string& props, const std::string& devices)
    {
        Config c;
        c.props = props;
        c.devices = devices;
        return c.json();
    }
    CDevMB* dev() const { return obj->m_pDev; }
    CCommPrgMB* prg() const { return obj->m_pPrg; }
    _T_MB* block() const { return obj->m_pT; }
    // What Run does before its first connect: the transport made, the lists
    // and tags read.
    void setUp()
    {
        obj->SetTransport(obj->CreateDriver(true));
        obj->m_mainDriver = obj->m_hostDriver;
        obj->RunBegins();
        obj->Prg()->InitChanal();
        obj->RoleSetUp();
    }
};

// A line set up as Run does and connected at once (check inited and
// IsConnected); the test steps it.
inline std::unique_ptr<InProcLine> connectedLine(const std::string& config)
{
    std::unique_ptr<InProcLine> l(new InProcLine(config));
    if (l->inited) {
        l->setUp();
        l->obj->Connect();
    }
    return l;
}

// The tag writes after seq, in order.
inline std::vector<kvohost::TagWriteRecord> writesSince(kvohost::Host& h, uint64_t since)
{
    std::vector<kvohost::TagWriteRecord> out;
    for (const kvohost::TagWriteRecord& w : h.tagWrites())
        if (w.seq > since)
            out.push_back(w);
    return out;
}

}  // namespace mbtest

#endif
