// Helpers of the IEC 103 tests: line configurations, and a line whose protocol
// object the test builds in-process from the plug-in's classes.
#ifndef IEC103_TEST_UTIL_H
#define IEC103_TEST_UTIL_H

#include <string>

#include "line_test_util.h"

#include "CommPrg103.h"
#include "DevM103.h"
#include "DevPu.h"
#include "Mek103.h"

namespace iec103test {

using namespace iec101test;
using linetest::consoleText;
using linetest::lastWrite;
using linetest::refusedAt;
using linetest::tcpClientProps;
using linetest::WaitShim;

// One device with asduAddress 1 and no tags.
const char* const kOneDevice = R"([ { "properties": { "asduAddress": 1 } } ])";

// A configuration whose line 1 runs the IEC 103 plug-in.
struct Config : linetest::Config {
    Config() : linetest::Config("KvoOrv103", kOneDevice) {}
};

// A line of the IEC 103 plug-in built in-process.
struct InProcLine : linetest::InProcLineT<CMek103> {
    explicit InProcLine(const std::string& config) : InProcLineT(config) {}
    InProcLine(const std::string& props, const std::string& devices) : InProcLineT(lineJson(props, devices)) {}
    static std::string lineJson(const std::string& props, const std::string& devices)
    {
        Config c;
        c.props = props;
        c.devices = devices;
        return c.json();
    }
    CDevPu* pu() const { return obj->m_pDev->m_pPu; }
    _T_M103* block() const { return obj->m_pT; }
};

}  // namespace iec103test

#endif
