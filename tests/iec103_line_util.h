// A control-station line of the built IEC 103 plug-in under the host
// stand-in, talking to the test's protection device over loopback TCP or a
// pty pair.  A marker byte whose trace shows that the line has handled
// everything sent before it lets "nothing sent" be asserted without waiting
// out a time; the answer times pass on the test's clock only.
#ifndef IEC103_LINE_UTIL_H
#define IEC103_LINE_UTIL_H

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Host.h"
#include "iec101_kp_util.h"
#include "iec103_peer.h"

namespace iec103line {

using iec101peer::Bytes;
using iec101peer::Frame;
using iec101peer::hex;
using iec101test::DeadlineClock;
using iec101test::kMarkerByte;

const char kConnected103[] = "CMek103::Connect. Соединение установлено";

// A tag of the line's first list.
inline std::string tag103(uint32_t id, int function, int fun = 0, int no = 0, int element = 0, int gin = 0,
                          bool opros = false)
{
    return R"({ "id": )" + std::to_string(id) + R"(, "kind": "value", "properties": { "function": )" +
           std::to_string(function) + R"(, "typeFun": )" + std::to_string(fun) + R"(, "no": )" + std::to_string(no) +
           R"(, "element": )" + std::to_string(element) + R"(, "gin": )" + std::to_string(gin) +
           (opros ? R"(, "bOpros": true)" : "") + " } }";
}

inline std::string device103(int asduAddress, const std::vector<std::string>& tags, int linkAddress = -1)
{
    std::string t = "[";
    for (size_t i = 0; i < tags.size(); ++i)
        t += (i ? ", " : " ") + tags[i];
    t += " ]";
    return R"({ "properties": { "asduAddress": )" + std::to_string(asduAddress) +
           (linkAddress >= 0 ? R"(, "linkAddress": )" + std::to_string(linkAddress) : std::string()) +
           R"( }, "tags": )" + t + " }";
}

struct LineConfig {
    std::string props;              // more line properties, each followed by ", "
    std::vector<std::string> devices;
    bool pty = false;
    bool mainServer = true;
    int redLine = 0;
    int mainLine = 0;
    std::string otherLines;
    std::string ini = "DEBUG_MASK=C03F\n";
    int t1 = 10000;   // ms: only the test's clock lets an answer time pass
    int repeat = 3;
};

// Every frame decoded by tshark as IEC 60870-5-103 (it reaches the dissector
// only through RTAC serial encapsulation and reads 1-octet addresses): no
// malformed field or expert note, and the control field, link address, type,
// FUN and INF as sent (it reads no further into ASDU 21).  "" when all is
// well, else what differs.
inline std::string tshark103(const std::vector<Bytes>& frames, const std::string& dir)
{
    if (frames.empty())
        return "";
    const std::string cfg = dir + "/wscfg", txt = dir + "/frames.txt", pcap = dir + "/frames.pcap",
                      out = dir + "/tshark.txt";
    ::mkdir(cfg.c_str(), 0700);
    {
        std::ofstream e(cfg + "/decode_as_entries", std::ios::trunc);
        e << "decode_as_entry: rtacser.data,0,(none),IEC 60870-5-103\n";
        std::ofstream f(txt, std::ios::trunc);
        for (const Bytes& b : frames) {
            f << "0000 00 00 00 00 00 00 00 00 00 00 00 00";
            char t[4];
            for (uint8_t x : b) {
                snprintf(t, sizeof t, " %02x", x);
                f << t;
            }
            f << "\n\n";
        }
    }
    std::string cmd = "text2pcap -q -l 250 '" + txt + "' '" + pcap + "' >/dev/null 2>&1";
    int rc = system(cmd.c_str());
    ::unlink(txt.c_str());
    std::string report;
    if (rc != 0)
        report = "text2pcap failed";
    if (report.empty()) {
        cmd = "WIRESHARK_CONFIG_DIR='" + cfg + "' tshark -n -r '" + pcap +
              "' -T fields -E separator='|' -e frame.protocols -e _ws.malformed -e _ws.expert.severity"
              " -e iec60870_5_103.ctrlfield -e iec60870_5_103.linkaddr -e iec60870_5_103.asdu_typeid_ctrl"
              " -e iec60870_5_103.func_type -e iec60870_5_103.info_num > '" + out + "' 2>/dev/null";
        rc = system(cmd.c_str());
        if (rc != 0)
            report = "tshark failed";
    }
    ::unlink(pcap.c_str());
    std::ifstream in(out);
    std::string line;
    size_t n = 0;
    while (report.empty() && std::getline(in, line)) {
        const Bytes& b = frames[n < frames.size() ? n : frames.size() - 1];
        ++n;
        std::string want;
        char t[64];
        if (b[0] == 0x10) {
            snprintf(t, sizeof t, "|0x%02x|%d|||", b[1], b[2]);
        } else {
            // type, FUN, INF after C, link, type, VSQ, cause, CA
            snprintf(t, sizeof t, "|0x%02x|%d|0x%02x|%d|%d", b[4], b[5], b[6], b[10], b[11]);
        }
        want = "rtacser:iec60870_5_103||" + std::string(t);
        if (line != want)
            report += "frame " + std::to_string(n) + " (" + hex(b) + "): " + line + " want " + want + "\n";
    }
    ::unlink(out.c_str());
    ::unlink((cfg + "/decode_as_entries").c_str());
    ::rmdir(cfg.c_str());
    if (report.empty() && n != frames.size())
        report = "tshark saw " + std::to_string(n) + " of " + std::to_string(frames.size()) + " frames";
    return report;
}

class Line103 {
public:
    explicit Line103(const LineConfig& c) : cfg_(c), peer_(iec101peer::Lengths())
    {
        iec101test::pinTimeZone();
        cwd_.writeIni(c.ini, "KvoOrv103.ini");
        std::string transport;
        if (c.pty) {
            int m = iec101peer::openPtyMaster(&slave_);
            peer_.attach(m);
            transport = R"("driver": "Async", "portNumber": ")" + slave_ +
                        R"(", "baudRate": 9600, "dataBits": 8, "parity": 0, "stopBits": 0)";
        } else {
            port_ = iec101test::freePort();
            lfd_ = iec101test::listenOn(port_);
            transport = R"("driver": "TcpClient", "IPaddress": "127.0.0.1", "port": )" + std::to_string(port_);
        }
        std::string devs = "[";
        for (size_t i = 0; i < c.devices.size(); ++i)
            devs += (i ? ", " : " ") + c.devices[i];
        devs += " ]";
        const std::string json = R"({ "node": { "mainServer": )" + std::string(c.mainServer ? "true" : "false") +
                                 R"(, "traceLevel": 4, "log": "none" },
  "groups": [ { )" + (c.mainLine ? R"("mainLine": )" + std::to_string(c.mainLine) + ", " : std::string()) +
                                 R"("lines": [ { "number": 1, "plugin": "KvoOrv103", "traceLevel": 4,
    "properties": { "t0": 300, "t1": )" + std::to_string(c.t1) +
                                 R"(, "repeat": )" + std::to_string(c.repeat) + R"(, "redLine": )" +
                                 std::to_string(c.redLine) + ", " + c.props + transport + R"( },
    "devices": )" + devs + " } " + c.otherLines + R"( ] } ] })";
        host_ = kvohost::Host::fromText(json, iec101test::hostOptions());
    }
    ~Line103()
    {
        if (host_) {
            iec101test::dumpOnFailure(*host_);
            host_->stop(5000);
        }
        if (lfd_ >= 0)
            ::close(lfd_);
    }
    Line103(const Line103&) = delete;
    Line103& operator=(const Line103&) = delete;

    bool start()
    {
        const uint64_t s = host_->seq();
        if (host_->start() != 1)
            return false;
        if (!cfg_.pty) {
            int fd = iec101test::acceptWithin(lfd_, 5000);
            if (fd < 0)
                return false;
            peer_.attach(fd);
        }
        return host_->waitLog([](const kvohost::LogEntry& e) { return e.text == kConnected103; }, 5000, nullptr, s);
    }

    kvohost::Host& host() { return *host_; }
    iec101peer::Peer& peer() { return peer_; }
    std::string dir() const
    {
        char b[PATH_MAX];
        return ::getcwd(b, sizeof b) ? b : ".";
    }

    bool traced(const std::string& text, uint64_t since, int ms = 5000)
    {
        return host_->waitLog([&](const kvohost::LogEntry& e) { return e.text == text; }, ms, nullptr, since);
    }
    size_t tracedCount(const std::string& text, uint64_t since)
    {
        size_t n = 0;
        for (const kvohost::LogEntry& e : host_->logs())
            if (e.seq > since && e.text == text)
                ++n;
        return n;
    }
    // Sends bytes and the marker; the frames the line sent meanwhile.
    std::vector<Frame> exchange(const Bytes& b)
    {
        const uint64_t s = host_->seq();
        Bytes out = b;
        out.push_back(kMarkerByte);
        EXPECT_TRUE(peer_.send(out));
        EXPECT_TRUE(host_->waitLog(iec101test::IsMarkerEntry, 5000, nullptr, s)) << "no marker after " << hex(b);
        return peer_.drain(cfg_.pty ? 50 : 0);
    }
    // The frames sent by the time three markers were handled one after the
    // other: a whole step has run after everything sent before them, even
    // when the first marker joined earlier bytes in one read.
    std::vector<Frame> settle()
    {
        for (int i = 0; i < 3; ++i) {
            const uint64_t s = host_->seq();
            EXPECT_TRUE(peer_.send({kMarkerByte}));
            EXPECT_TRUE(host_->waitLog(iec101test::IsMarkerEntry, 5000, nullptr, s));
        }
        return peer_.drain(cfg_.pty ? 50 : 0);
    }
    std::string nextFrame(int ms = 5000)
    {
        Frame f;
        if (!peer_.next(&f, ms))
            return "none";
        EXPECT_NE(f.kind, Frame::Bad) << f.fault;
        return hex(f.raw);
    }
    std::vector<double> writes(uint32_t tagId, uint64_t since = 0)
    {
        std::vector<double> v;
        for (const kvohost::TagWriteRecord& w : host_->tagWrites())
            if (w.seq > since && w.tagId == tagId)
                v.push_back(w.value.number());
        return v;
    }
    bool waitValue(uint32_t tagId, double value, uint64_t since, int ms = 5000)
    {
        return host_->waitTagWrite(1, tagId, [value](const kvohost::Value& v) { return v.number() == value; }, ms,
                                   nullptr, since);
    }

private:
    class Cwd : public iec101test::TempCwd {};
    LineConfig cfg_;
    Cwd cwd_;
    iec101peer::Peer peer_;
    std::unique_ptr<kvohost::Host> host_;
    std::string slave_;
    uint16_t port_ = 0;
    int lfd_ = -1;
};

}  // namespace iec103line

#endif
