// An IEC 101 line as a new user sets it up: a TCP server that keeps its port
// between clients, a serial device name that does not fit, settings the
// plug-in cannot use.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Host.h"
#include "iec101_test_util.h"
#include "kvoMod.h"

using kvohost::Host;
using kvohost::LogEntry;
using namespace iec101test;
using testnet::connectOnce;

namespace {

std::string oneLine(const std::string& props)
{
    return R"({ "node": { "mainServer": true, "traceLevel": 4, "log": "none" },
  "groups": [ { "lines": [ { "number": 1, "plugin": "KvoOrv101", "traceLevel": 4,
    "properties": { )" +
           props + R"( }, "devices": [ { "properties": { "linkAddress": 1 } } ] } ] } ] })";
}

const char kConnected[] = "CMek101::Connect. Соединение установлено";
const char kLost[] = "CMek101::Disconnect. Соединение разорвано";

size_t countLevel(Host& h, const std::string& sub, int level)
{
    size_t n = 0;
    for (const LogEntry& l : h.logs())
        n += l.level == level && l.text.find(sub) != std::string::npos;
    return n;
}

// Bytes from fd until n arrived or ms passed.
std::vector<uint8_t> readSome(int fd, size_t n, int ms)
{
    std::vector<uint8_t> got;
    int64_t end = nowMs() + ms;
    while (got.size() < n) {
        int left = int(end - nowMs());
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, left) <= 0)
            break;
        uint8_t b[64];
        ssize_t r = ::read(fd, b, sizeof b);
        if (r <= 0)
            break;
        got.insert(got.end(), b, b + r);
    }
    return got;
}

// The line listens again as soon as its client leaves: a client that connects
// right after is not refused and is served at once.  The port goes with the end
// of the run.
TEST(Iec101LineSetup, TcpServerKeepsItsPortBetweenClients)
{
    TempCwd cwd;
    ASSERT_TRUE(cwd.ok());
    cwd.writeIni("DEBUG_MASK=0\n");
    uint16_t port = freePort();
    auto host = Host::fromText(oneLine(R"("module": "Iec101Kp", "driver": "TcpServer", "t0": 30000, "port": )" +
                                       std::to_string(port)),
                               hostOptions());
    DumpOnFailure dump(*host);
    DriverShim::install(*host);
    ASSERT_EQ(host->start(), 1);
    ASSERT_TRUE(host->waitUntil([] { return DriverShim::count() == 1; }, 5000));

    int first = connectWithin(port, 5000);
    ASSERT_GE(first, 0);
    ASSERT_TRUE(host->waitLog(kConnected, 5000));
    ::close(first);
    ASSERT_TRUE(host->waitLog(kLost, 5000));
    uint64_t gap = host->seq();
    int second = connectOnce(port);
    ASSERT_GE(second, 0) << "refused after the first client left";
    ASSERT_TRUE(host->waitLog(kConnected, 5000, nullptr, gap));
    EXPECT_EQ(countLogs(*host, "refused", gap), 0u);

    // served: a request of the link status gets its answer (fixed frame, FC 11)
    const uint8_t status[] = {0x10, 0x49, 0x01, 0x4A, 0x16};
    ASSERT_EQ(::write(second, status, sizeof status), ssize_t(sizeof status));
    std::vector<uint8_t> answer = readSome(second, 5, 5000);
    ASSERT_EQ(answer.size(), 5u);
    EXPECT_EQ(answer[0], 0x10);
    EXPECT_EQ(answer[1] & 0x0F, 0x0B);
    ::close(second);

    ASSERT_TRUE(host->stop(5000));
    EXPECT_LT(connectOnce(port), 0);  // the run is over: the port is free
}

// A device name longer than the record's 15 characters is not cut (the cut
// name could be another device): one level-2 trace naming the key and the
// limit, nothing opened, the line keeps trying as for a missing port.
TEST(Iec101LineSetup, SerialNameTooLongOpensNothing)
{
    TempCwd cwd;
    ASSERT_TRUE(cwd.ok());
    cwd.writeIni("DEBUG_MASK=0\n");
    const std::string longName = "/dev/serial/by-id/usb-FTDI_FT232R_A12345-if00-port0";
    auto host = Host::fromText(oneLine(R"("module": "Iec101Kp", "driver": "Async", "t0": 200, "portNumber": ")" +
                                       longName + "\""),
                               hostOptions());
    DumpOnFailure dump(*host);
    DriverShim::install(*host);
    ASSERT_EQ(host->start(), 1);
    ASSERT_TRUE(host->waitUntil([&] { return countLogs(*host, "no device name") >= 3; }, 5000));
    EXPECT_EQ(countLevel(*host,
                         "CMek101::Init. Недопустимое значение portNumber (длиннее 15 символов). Значение не изменено",
                         KVO_TRACE_ERROR),
              1u);
    EXPECT_EQ(countLevel(*host, "no device name", KVO_TRACE_ERROR), countLogs(*host, "no device name"));
    EXPECT_EQ(countLogs(*host, "opened"), 0u);
    ASSERT_EQ(DriverShim::count(), 1u);
    char name[KVO_DRV_SERIAL_NAME];
    memcpy(name, DriverShim::at(0).rec->u.serial.name, sizeof name);
    EXPECT_EQ(std::string(name, strnlen(name, sizeof name)), "");
    EXPECT_EQ(countLogs(*host, kConnected), 0u);
    ASSERT_TRUE(host->stop(5000));

    // fifteen characters fit and are used as they are
    auto fits = Host::fromText(oneLine(R"("module": "Iec101Kp", "driver": "Async", "portNumber": "/dev/ttyUSB0123")"),
                               hostOptions());
    DumpOnFailure dumpFits(*fits);
    DriverShim::install(*fits);
    ASSERT_EQ(fits->start(), 1);
    ASSERT_TRUE(fits->waitLog("/dev/ttyUSB0123: open:", 5000));
    EXPECT_EQ(countLogs(*fits, "portNumber"), 0u);
}

// An empty device name names no device: one level-2 trace, nothing opened
// (not the default port), the line keeps trying as for a missing port.
TEST(Iec101LineSetup, EmptySerialNameOpensNothing)
{
    TempCwd cwd;
    ASSERT_TRUE(cwd.ok());
    cwd.writeIni("DEBUG_MASK=0\n");
    auto host = Host::fromText(oneLine(R"("module": "Iec101Kp", "driver": "Async", "t0": 200, "portNumber": "")"),
                               hostOptions());
    DumpOnFailure dump(*host);
    DriverShim::install(*host);
    ASSERT_EQ(host->start(), 1);
    ASSERT_TRUE(host->waitUntil([&] { return countLogs(*host, "no device name") >= 3; }, 10000));
    EXPECT_EQ(countLevel(*host, "CMek101::Init. Недопустимое значение portNumber (пустой текст). Значение не изменено",
                         KVO_TRACE_ERROR),
              1u);
    EXPECT_EQ(countLogs(*host, "opened"), 0u);
    ASSERT_EQ(DriverShim::count(), 1u);
    char name[KVO_DRV_SERIAL_NAME];
    memcpy(name, DriverShim::at(0).rec->u.serial.name, sizeof name);
    EXPECT_EQ(std::string(name, strnlen(name, sizeof name)), "");
    ASSERT_TRUE(host->stop(5000));
}

// Settings the plug-in cannot use are told once, at level 2, when the line is
// initialised; the line keeps the defaults (a port that is no port is 0, not
// 4294967295).
TEST(Iec101LineSetup, UnusableSettingsAreTracedOnce)
{
    TempCwd cwd;
    ASSERT_TRUE(cwd.ok());
    cwd.writeIni("DEBUG_MASK=0\n");
    struct Case {
        const char* name;
        std::string props;
        std::vector<std::string> traces;  // each exactly once at level 2
        uint32_t port;                    // as the record gets it
    };
    const Case cases[] = {
        {"unknown module", R"("module": "Bogus", "driver": "TcpClient", "t0": 200, "port": 1)",
         {"CMek101::Init. Неизвестный module=Bogus (Iec101Pu, Iec101Kp, Iec101Bal). Линия работает без роли"}, 1},
        {"no module", R"("driver": "TcpClient", "t0": 200, "port": 1)",
         {"CMek101::Init. Не задан module"}, 1},
        {"port as a text", R"("module": "Iec101Pu", "driver": "TcpClient", "t0": 200, "port": "25102")",
         {"CMek101::Init. Неверный тип ключа port. Значение не изменено"}, 0},
        {"negative port", R"("module": "Iec101Pu", "driver": "TcpClient", "t0": 200, "port": -1)",
         {"CMek101::Init. Недопустимое значение port=-1. Значение не изменено"}, 0},
        {"mistyped line keys", R"("module": 1, "driver": "TcpClient", "t0": "200", "bUTC": 1, "port": 1)",
         {"CMek101::Init. Неверный тип ключа module.", "CMek101::Init. Неверный тип ключа t0.",
          "CMek101::Init. Неверный тип ключа bUTC."},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto host = Host::fromText(oneLine(c.props), hostOptions());
        DumpOnFailure dump(*host);
        DriverShim::install(*host);
        ASSERT_EQ(host->start(), 1);
        // a few connect attempts: the traces do not come again
        ASSERT_TRUE(host->waitUntil([&] { return countLogs(*host, "127.0.0.1:") >= 2; }, 10000));
        for (const std::string& t : c.traces) {
            EXPECT_EQ(countLevel(*host, t, KVO_TRACE_ERROR), 1u) << t;
        }
        ASSERT_EQ(DriverShim::count(), 1u);
        uint32_t recPort = DriverShim::at(0).rec->port;
        EXPECT_EQ(recPort, c.port);
        ASSERT_TRUE(host->stop(5000));
    }
}

}  // namespace
