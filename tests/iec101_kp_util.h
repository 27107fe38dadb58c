// A controlled-station line of the built IEC 101 plug-in under the host
// stand-in, talking to the test peer over loopback TCP or a pty pair (the
// test's own, or one socat makes, whose cut the line sees as a serial port
// that hangs up).  Every
// exchange ends with a marker byte whose trace shows that the line has handled
// everything sent before it, so "no answer" is asserted without waiting out a
// time.
#ifndef IEC101_KP_UTIL_H
#define IEC101_KP_UTIL_H

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Host.h"
#include "iec101_peer.h"
#include "iec101_test_util.h"
#include "proc_util.h"

namespace iec101test {

using iec101peer::Bytes;
using iec101peer::Frame;

// Debug mask of the tests: received, sent, errors, channel, parse, diagnostics,
// all received and sent objects.
const char kTestIni[] = "DEBUG_MASK=C03F\n";
// An unexpected byte at idle: its trace is the marker of an exchange.
const uint8_t kMarkerByte = 0x5A;
const char kMarkerText[] = "Принят неожиданный байт. Обрабатывать не буду. 5A";

// The marker's log entry: its trace as it is, or, when it came at the end of a
// flood of the same trace, the summary that tells the flood (the trace
// console writes it a second after the flood, the marker as its latest entry).
inline bool IsMarkerEntry(const kvohost::LogEntry& e)
{
    static const std::string summary = std::string(kMarkerText) + " (пропущено таких же записей: ";
    return e.text == kMarkerText || e.text.rfind(summary, 0) == 0;
}
const char kConnected[] = "CMek101::Connect. Соединение установлено";

struct KpLineConfig {
    std::string module = "Iec101Kp";
    std::string lineProps;   // more line properties, each followed by ", "
    std::string deviceProps = R"("linkAddress": 1, "asduAddressIn": 1, "asduAddressOut": 2)";
    std::string tags = "[]";
    iec101peer::Lengths lengths;
    bool pty = false;
    // a pty pair made by socat, its ends reached by links in a short folder
    // (a port name holds at most 15 characters)
    bool socat = false;
    bool mainServer = true;
    bool workOnReserve = false;
    int redLine = 0;
    int mainLine = 0;        // the group's main line, 0 none
    std::string otherLines;  // more lines of the group, each preceded by ", "
    std::string ini = kTestIni;
    int t1 = 1000;           // ms: the answer and confirmation time
    int timeTO_0 = 60000;    // ms: the link deadline
    std::string devices;     // the whole device list; empty: one device of deviceProps and tags
};

// A value tag ("kind": "value") at an object address, with more properties.
inline std::string inTag(uint32_t id, uint32_t no, const std::string& props = "")
{
    return R"({ "id": )" + std::to_string(id) + R"(, "kind": "value", "properties": { "no": )" +
           std::to_string(no) + props + " } }";
}

class KpLine {
public:
    explicit KpLine(const KpLineConfig& c) : cfg_(c), peer_(c.lengths)
    {
        pinTimeZone();
        cwd_.writeIni(c.ini);
        std::string transport;
        if (c.socat) {
            char t[] = "/tmp/kXXXXXX";
            if (::mkdtemp(t))
                shortDir_ = t;
            socatOk_ = !shortDir_.empty() && startSocat();
            transport = R"("driver": "Async", "portNumber": ")" + shortDir_ +
                        R"(/a", "baudRate": 9600, "dataBits": 8, "parity": 0, "stopBits": 0)";
        } else if (c.pty) {
            int m = iec101peer::openPtyMaster(&slave_);
            peer_.attach(m);
            transport = R"("driver": "Async", "portNumber": ")" + slave_ +
                        R"(", "baudRate": 9600, "dataBits": 8, "parity": 0, "stopBits": 0)";
        } else {
            port_ = freePort();
            lfd_ = listenOn(port_);
            transport = R"("driver": "TcpClient", "IPaddress": "127.0.0.1", "port": )" + std::to_string(port_);
        }
        const iec101peer::Lengths& l = c.lengths;
        std::string json = R"({ "node": { "mainServer": )" + std::string(c.mainServer ? "true" : "false") +
                           R"(, "traceLevel": 4, "log": "none" },
  "groups": [ { "workOnReserve": )" + std::string(c.workOnReserve ? "true" : "false") +
                           (c.mainLine ? R"(, "mainLine": )" + std::to_string(c.mainLine) : std::string()) +
                           R"(, "lines": [ { "number": 1, "plugin": "KvoOrv101", "traceLevel": 4,
    "properties": { "module": ")" + c.module + R"(", "t0": 300, "t1": )" + std::to_string(c.t1) + R"(, "timeTO_0": )" +
                           std::to_string(c.timeTO_0) + R"(, "redLine": )" +
                           std::to_string(c.redLine) + ", " + c.lineProps +
                           R"("linkAddressLength": )" + std::to_string(l.link) +
                           R"(, "cotLength": )" + std::to_string(l.cot) +
                           R"(, "asduAddressLength": )" + std::to_string(l.ca) +
                           R"(, "noLength": )" + std::to_string(l.ioa) + ", " + transport + R"( },
    "devices": )" + (c.devices.empty() ? "[ { \"properties\": { " + c.deviceProps + " }, \"tags\": " + c.tags + " } ]"
                                       : c.devices) + " } " +
                           c.otherLines + R"( ] } ] })";
        host_ = kvohost::Host::fromText(json, hostOptions());
    }
    ~KpLine()
    {
        if (host_) {
            dumpOnFailure(*host_);
            host_->stop(5000);
        }
        if (lfd_ >= 0)
            ::close(lfd_);
        socat_.stop();
        if (!shortDir_.empty()) {
            const std::string cmd = "rm -rf '" + shortDir_ + "'";
            int r = ::system(cmd.c_str());
            (void)r;
        }
    }

    // Starts the line and waits for its connection to the peer.
    bool start()
    {
        const uint64_t s = host_->seq();
        if (cfg_.socat && (!socatOk_ || !attachSocatEnd()))
            return false;
        if (host_->start() != 1)
            return false;
        if (!cfg_.socat && !cfg_.pty) {
            int fd = acceptWithin(lfd_, 5000);
            if (fd < 0)
                return false;
            peer_.attach(fd);
        }
        return host_->waitLog([](const kvohost::LogEntry& e) { return e.text == kConnected; }, 5000, nullptr, s);
    }

    // The peer drops the TCP connection and takes the line's next one.
    bool reconnect()
    {
        const uint64_t s = host_->seq();
        peer_.stream().close();
        int fd = acceptWithin(lfd_, 5000);
        if (fd < 0)
            return false;
        peer_.attach(fd);
        return host_->waitLog([](const kvohost::LogEntry& e) { return e.text == kConnected; }, 5000, nullptr, s);
    }

    // The connection goes (TCP: the peer closes it and listens no more, so
    // the line's attempts are refused; socat: the pty pair goes, the line's
    // port hangs up) until restore(); true once the line has seen it.
    bool cut()
    {
        const uint64_t s = host_->seq();
        if (cfg_.socat) {
            socat_.stop();
        } else if (lfd_ >= 0) {
            ::close(lfd_);
            lfd_ = -1;
        }
        peer_.stream().close();
        return traced("CMek101::Disconnect. Соединение разорвано", s, 10000);
    }
    // The connection back (the same port, the same pty names); true once the
    // line is connected again.
    bool restore()
    {
        const uint64_t s = host_->seq();
        if (cfg_.socat) {
            if (!startSocat() || !attachSocatEnd())
                return false;
        } else {
            lfd_ = listenOn(port_);
            int fd = acceptWithin(lfd_, 10000);
            if (fd < 0)
                return false;
            peer_.attach(fd);
        }
        return traced(kConnected, s, 10000);
    }

    kvohost::Host& host() { return *host_; }
    iec101peer::Peer& peer() { return peer_; }
    const iec101peer::Lengths& lengths() const { return cfg_.lengths; }
    std::string dir() const { return cwd_.path(); }

    // The exact trace text after since, within ms.
    bool traced(const std::string& text, uint64_t since, int ms = 0)
    {
        return host_->waitLog([&](const kvohost::LogEntry& e) { return e.text == text; }, ms, nullptr, since);
    }
    bool markerSeen(uint64_t since, int ms)
    {
        return host_->waitLog(IsMarkerEntry, ms, nullptr, since);
    }
    size_t tracedCount(const std::string& text, uint64_t since)
    {
        size_t n = 0;
        for (const kvohost::LogEntry& e : host_->logs())
            if (e.seq > since && e.text == text)
                ++n;
        return n;
    }

    // Sends bytes and the marker; returns the frames the line sent meanwhile.
    // *since (when given) is the record sequence before the send.
    std::vector<Frame> exchange(const Bytes& b, uint64_t* since = nullptr)
    {
        const uint64_t s = host_->seq();
        if (since)
            *since = s;
        Bytes out = b;
        out.push_back(kMarkerByte);
        EXPECT_TRUE(peer_.send(out));
        EXPECT_TRUE(markerSeen(s, 5000)) << "no marker after " << iec101peer::hex(b);
        return peer_.drain(0);
    }
    // Sends the first k bytes, waits until the line has read exactly them,
    // then the rest and the marker.
    std::vector<Frame> exchangeSplit(const Bytes& b, size_t k, uint64_t* since = nullptr)
    {
        const uint64_t s = host_->seq();
        if (since)
            *since = s;
        EXPECT_TRUE(peer_.send(Bytes(b.begin(), b.begin() + k)));
        EXPECT_TRUE(traced("Принято " + std::to_string(k) + " байт:", s, 5000));
        uint64_t s2 = 0;
        std::vector<Frame> f = exchange(Bytes(b.begin() + k, b.end()), &s2);
        return f;
    }
    // One exchange that must be answered by exactly the given frame.
    void expectAnswer(const Bytes& b, const std::string& answer)
    {
        std::vector<Frame> f = exchange(b);
        ASSERT_EQ(f.size(), 1u) << "for " << iec101peer::hex(b);
        EXPECT_EQ(iec101peer::hex(f[0].raw), answer) << "for " << iec101peer::hex(b);
        EXPECT_NE(f[0].kind, Frame::Bad) << f[0].fault;
    }
    void expectNoAnswer(const Bytes& b)
    {
        std::vector<Frame> f = exchange(b);
        EXPECT_TRUE(f.empty()) << "for " << iec101peer::hex(b) << ": " << (f.empty() ? "" : iec101peer::hex(f[0].raw));
    }

    // Sends a request and returns the next frame the line sends (hex), "none"
    // when none comes within ms: the answer of a step comes in the pass
    // after the one that read the request.
    std::string ask(const Bytes& b, int ms = 5000)
    {
        EXPECT_TRUE(peer_.send(b));
        return nextFrame(ms);
    }
    std::string nextFrame(int ms = 5000)
    {
        Frame f;
        if (!peer_.next(&f, ms))
            return "none";
        EXPECT_NE(f.kind, Frame::Bad) << f.fault;
        return iec101peer::hex(f.raw);
    }
    // The frames the line has sent by the time it handled two markers, one
    // after the other: a step has run after everything sent before them.
    std::vector<Frame> settle()
    {
        for (int i = 0; i < 2; ++i) {
            const uint64_t s = host_->seq();
            EXPECT_TRUE(peer_.send({kMarkerByte}));
            EXPECT_TRUE(markerSeen(s, 5000));
        }
        // a pty hands the bytes on a moment later
        return peer_.drain(cfg_.pty ? 50 : 0);
    }

    // Every frame the peer received decodes in tshark.
    std::string tshark()
    {
        std::vector<Bytes> frames;
        for (const Frame& f : peer_.received())
            frames.push_back(f.raw);
        return iec101peer::tsharkCheck(frames, cfg_.lengths, cwd_.path());
    }

private:
    class Cwd : public TempCwd {
    public:
        std::string path() const
        {
            char b[PATH_MAX];
            return ::getcwd(b, sizeof b) ? b : ".";
        }
    };
    bool startSocat()
    {
        return socat_.start({"socat", "-d", "-d", "pty,raw,echo=0,link=" + shortDir_ + "/a",
                             "pty,raw,echo=0,link=" + shortDir_ + "/b"}) &&
               socat_.waitFor("starting data transfer loop", 10000);
    }
    // The peer opens socat's second end.
    bool attachSocatEnd()
    {
        int fd = ::open((shortDir_ + "/b").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0)
            return false;
        termios t{};
        if (::tcgetattr(fd, &t) == 0) {
            ::cfmakeraw(&t);
            ::tcsetattr(fd, TCSANOW, &t);
        }
        peer_.attach(fd);
        return true;
    }

    KpLineConfig cfg_;
    Cwd cwd_;
    iec101peer::Peer peer_;
    std::unique_ptr<kvohost::Host> host_;
    std::string slave_;
    uint16_t port_ = 0;
    int lfd_ = -1;
    std::string shortDir_;
    bool socatOk_ = false;
    testproc::Proc socat_;
};

// The peer connects to a controlled station that serves TCP on port: a
// client that comes before the line takes its connection is dropped once (the
// line reopens its listener), so the peer connects again, within a bound.
inline bool connectPeer(kvohost::Host& host, uint16_t port, iec101peer::Peer& peer)
{
    for (int64_t end = nowMs() + 10000; nowMs() < end;) {
        const uint64_t s = host.seq();
        int fd = connectWithin(port, 1000);
        if (fd < 0)
            continue;
        peer.attach(fd);
        for (int64_t until = nowMs() + 1000; nowMs() < until;) {
            if (host.waitLog(kConnected, 50, nullptr, s))
                return true;
            pollfd pf{fd, POLLIN, 0};
            char b;
            if (::poll(&pf, 1, 0) > 0 && ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0)
                break;
        }
    }
    return false;
}

}  // namespace iec101test

#endif
