// Our IEC 101 control station against our controlled station: two lines of the
// built plug-in in one host, joined by socat (a loopback TCP relay or a pty
// pair) that dumps both directions; the dumped frames, split by the test's own
// framing, checked in tshark field by field against the test's own reading.
#ifndef IEC101_PAIR_UTIL_H
#define IEC101_PAIR_UTIL_H

#include <stdio.h>
#include <time.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Host.h"
#include "iec101_kp_util.h"
#include "iec101_peer.h"
#include "iec101_test_util.h"
#include "proc_util.h"

namespace iec101pair {

using iec101peer::Bytes;
using iec101peer::Frame;

const uint32_t kKp = 1;  // line of the controlled station
const uint32_t kPu = 2;  // line of the control station

// Tags of the pair.  Values go up from the controlled station's pass tags to the
// control station's value tags and down from the control station's pass tags to
// the controlled station's value tags; a command routed to a command-pass tag
// of the control station comes out of the controlled station's command-source
// tag.  No id is on both lines: one would route in a circle.
enum : uint32_t {
    kUpSingle = 201,     // pass, controlled station: single point with time, address 1
    kUpFloat = 202,      // pass, controlled station: float with time, address 2
    kGotSingle = 211,    // value, control station, address 1
    kGotFloat = 212,     // value, control station, address 2
    kDownSingle = 221,   // pass, control station: single point with time, address 21
    kDownFloat = 222,    // pass, control station: float with time, address 22
    kGotDownSingle = 231,  // value, controlled station, address 21
    kGotDownFloat = 232,   // value, controlled station, address 22
    kStatus = 301,       // control station: the station's status
    kCmdSingle = 501,    // command pass, control station: single command, address 11
    kCmdDouble = 502,    // command pass, control station: double command, address 12
    kOutSingle = 601,    // command source, controlled station, address 11
    kOutDouble = 602,    // command source, controlled station, address 12
};

inline std::string Tag(uint32_t id, const char* kind, uint32_t no, uint32_t function = 0)
{
    return std::string(R"({ "id": )") + std::to_string(id) + R"(, "kind": ")" + kind +
           R"(", "properties": { "function": )" + std::to_string(function) + R"(, "no": )" + std::to_string(no) +
           " } }";
}

inline std::string Line(uint32_t number, const char* module, const std::string& transport, const std::string& props,
                        const std::vector<std::string>& tags)
{
    std::string t;
    for (size_t i = 0; i < tags.size(); ++i)
        t += (i ? ", " : "") + tags[i];
    return "{ \"workOnReserve\": false, \"lines\": [ { \"number\": " + std::to_string(number) +
           R"(, "plugin": "KvoOrv101", "traceLevel": 4, "properties": { "module": ")" + module +
           R"(", "redLine": 0, "t0": 2000, "bUTC": true, )" + props + transport +
           R"( }, "devices": [ { "properties": { "linkAddress": 1, "asduAddressIn": 1, "asduAddressOut": 1 }, "tags": [ )" +
           t + " ] } ] } ] }";
}

// The pair's configuration over the two transports; puProps, kpProps: more
// properties of the control station and of the controlled station, each
// followed by ", ".
inline std::string PairConfig(const std::string& kpTransport, const std::string& puTransport,
                              const std::string& puProps = "", const std::string& kpProps = "")
{
    const std::string kp = Line(kKp, "Iec101Kp", kpTransport, kpProps,
                                {Tag(kUpSingle, "pass", 1, 30), Tag(kUpFloat, "pass", 2, 36),
                                 Tag(kGotDownSingle, "value", 21), Tag(kGotDownFloat, "value", 22),
                                 Tag(kOutSingle, "cmdSource", 11, 45), Tag(kOutDouble, "cmdSource", 12, 46)});
    const std::string pu = Line(kPu, "Iec101Pu", puTransport, puProps,
                                {Tag(kGotSingle, "value", 1), Tag(kGotFloat, "value", 2), Tag(kStatus, "value", 0, 301),
                                 Tag(kDownSingle, "pass", 21, 30), Tag(kDownFloat, "pass", 22, 36),
                                 Tag(kCmdSingle, "cmdPass", 11, 45), Tag(kCmdDouble, "cmdPass", 12, 46)});
    return R"({ "node": { "mainServer": true, "traceLevel": 4, "log": "none" }, "groups": [ )" + kp + ", " + pu +
           " ] }";
}

inline std::string AsyncTransport(const std::string& device)
{
    return R"("driver": "Async", "portNumber": ")" + device +
           R"(", "baudRate": 9600, "dataBits": 8, "parity": 0, "stopBits": 0)";
}

// The two lines, started and linked up, with socat between them.
class Pair {
public:
    // tcp: the control station connects to socat, which relays to the
    // controlled station's server; else each line opens one end of socat's ptys.
    Pair(bool tcp, const std::string& puProps = "", const std::string& kpProps = "") : tcp_(tcp)
    {
        iec101test::pinTimeZone();
        cwd_.writeIni(iec101test::kTestIni);
        std::string kpT, puT;
        if (tcp) {
            kpPort_ = iec101test::freePort();
            relayPort_ = iec101test::freePort();
            kpT = R"("driver": "TcpServer", "port": )" + std::to_string(kpPort_);
            puT = R"("driver": "TcpClient", "IPaddress": "127.0.0.1", "port": )" + std::to_string(relayPort_);
        } else {
            ok_ = socat_.open(true);
            kpT = AsyncTransport(socat_.a);
            puT = AsyncTransport(socat_.b);
        }
        host_ = kvohost::Host::fromText(PairConfig(kpT, puT, puProps, kpProps), iec101test::hostOptions());
    }
    ~Pair()
    {
        if (host_) {
            iec101test::dumpOnFailure(*host_);
            host_->stop(5000);
        }
    }
    kvohost::Host& host() { return *host_; }

    // Starts the controlled station, then (once it listens) the relay and the
    // control station; true once the control station reports its station alive.
    bool start()
    {
        if (!ok_ || !host_->startLine(kKp))
            return false;
        if (tcp_) {
            if (!host_->waitLog("TCP server port " + std::to_string(kpPort_) + ": listening", 5000))
                return false;
            if (!socat_.openTcp(relayPort_, kpPort_, true))
                return false;
        }
        if (!host_->startLine(kPu))
            return false;
        return host_->waitTagWrite(kPu, kStatus, [](const kvohost::Value& v) { return v.number() == 1; }, 15000);
    }

    // Stops both lines and returns every frame each side wrote, in order, split
    // by the test's own framing (the first end's are the controlled station's
    // on a pty pair, the control station's over the relay).
    void finish(std::vector<Frame>* fromKp, std::vector<Frame>* fromPu)
    {
        host_->stop(5000);
        iec101peer::FrameParser kp{iec101peer::Lengths()}, pu{iec101peer::Lengths()};
        for (const testproc::SocatPair::Transfer& t : socat_.transfers(300)) {
            const bool byKp = tcp_ ? !t.aToB : t.aToB;
            (byKp ? kp : pu).feed(t.bytes.data(), t.bytes.size());
        }
        Frame f;
        while (kp.take(&f))
            fromKp->push_back(f);
        while (pu.take(&f))
            fromPu->push_back(f);
    }

private:
    bool tcp_;
    bool ok_ = true;
    uint16_t kpPort_ = 0, relayPort_ = 0;
    iec101test::TempCwd cwd_;
    testproc::SocatPair socat_;
    std::unique_ptr<kvohost::Host> host_;
};

// ---- the test's own reading of the frames ----

struct Cp56 {
    int ms = 0, min = 0, hour = 0, su = 0, day = 0, dow = 0, month = 0, year = 0;
};

inline Cp56 ReadCp56(const uint8_t* p)
{
    Cp56 t;
    t.ms = p[0] | p[1] << 8;
    t.min = p[2] & 0x3F;
    t.hour = p[3] & 0x1F;
    t.su = p[3] >> 7;
    t.day = p[4] & 0x1F;
    t.dow = p[4] >> 5;
    t.month = p[5] & 0x0F;
    t.year = p[6] & 0x7F;
    return t;
}

// The CP56Time2a a sender under bUTC gives a time (seconds since 1970).
inline Cp56 Cp56OfUtc(double seconds)
{
    const time_t whole = static_cast<time_t>(seconds);
    struct tm tm;
    gmtime_r(&whole, &tm);
    Cp56 t;
    t.ms = tm.tm_sec * 1000 + static_cast<int>((seconds - whole) * 1000 + 0.5);
    t.min = tm.tm_min;
    t.hour = tm.tm_hour;
    t.day = tm.tm_mday;
    t.dow = tm.tm_wday == 0 ? 7 : tm.tm_wday;
    t.month = tm.tm_mon + 1;
    t.year = tm.tm_year % 100;
    return t;
}

inline bool operator==(const Cp56& a, const Cp56& b)
{
    return a.ms == b.ms && a.min == b.min && a.hour == b.hour && a.su == b.su && a.day == b.day && a.dow == b.dow &&
           a.month == b.month && a.year == b.year;
}

inline std::string Text(const Cp56& t)
{
    char b[96];
    snprintf(b, sizeof b, "%02d/%02d/%02d dow %d %02d:%02d %05d su %d", t.day, t.month, t.year, t.dow, t.hour, t.min,
             t.ms, t.su);
    return b;
}

// One ASDU as the test reads it (one-octet cause, common and link address,
// two-octet object address).
struct Asdu {
    bool prm = false;
    uint8_t type = 0;
    uint8_t cause = 0;  // without P/N and test bit
    bool negative = false;
    std::vector<uint32_t> ioa;
    std::vector<uint8_t> octet;  // SCO, DCO, QOI, SIQ, QDS
    std::vector<Cp56> time;
    std::vector<float> value;    // floats of type 36
};

// Element size and where its CP56Time2a starts (-1: none) for the types the
// pair sends; other types are decoded by tshark without a field check.
struct ElementShape {
    uint8_t type;
    int size;
    int timeAt;
};
const ElementShape kShapes[] = {{1, 1, -1},  {3, 1, -1},  {13, 5, -1}, {30, 8, 1},  {31, 8, 1},  {36, 12, 5},
                                {45, 1, -1}, {46, 1, -1}, {70, 1, -1}, {100, 1, -1}, {103, 7, 0}};

inline bool ReadAsdu(const Frame& f, Asdu* a)
{
    if (f.kind != Frame::Variable || f.asdu.size() < 4)
        return false;
    const Bytes& b = f.asdu;
    a->prm = (f.c & 0x40) != 0;
    a->type = b[0];
    a->cause = b[2] & 0x3F;
    a->negative = (b[2] & 0x40) != 0;
    const ElementShape* shape = nullptr;
    for (const ElementShape& s : kShapes)
        if (s.type == a->type)
            shape = &s;
    if (!shape)
        return false;
    const bool sq = (b[1] & 0x80) != 0;
    const int n = b[1] & 0x7F;
    size_t at = 4;
    uint32_t ioa = 0;
    for (int i = 0; i < n; ++i) {
        if (!sq || i == 0) {
            if (at + 2 > b.size())
                return false;
            ioa = b[at] | b[at + 1] << 8;
            at += 2;
        } else {
            ++ioa;
        }
        if (at + static_cast<size_t>(shape->size) > b.size())
            return false;
        const uint8_t* e = &b[at];
        a->ioa.push_back(ioa);
        if (a->type == 36) {
            float v;
            memcpy(&v, e, 4);
            a->value.push_back(v);
            a->octet.push_back(e[4]);
        } else if (a->type != 103) {
            a->octet.push_back(a->type == 13 ? e[4] : e[0]);
        }
        if (shape->timeAt >= 0)
            a->time.push_back(ReadCp56(e + shape->timeAt));
        at += static_cast<size_t>(shape->size);
    }
    return at == b.size();
}

// What tshark must print for the frame's fields, from the test's own reading.
inline std::string Expected(const Asdu& a)
{
    auto join = [](const std::vector<std::string>& v) {
        std::string s;
        for (size_t i = 0; i < v.size(); ++i)
            s += (i ? "," : "") + v[i];
        return s;
    };
    std::vector<std::string> ioa, sco, dco, qoi, ms, min, hour, su, day, dow, month, year;
    char h[8];
    for (size_t i = 0; i < a.octet.size(); ++i) {
        snprintf(h, sizeof h, "0x%02x", a.octet[i]);
        if (a.type == 45)
            sco.push_back(h);
        else if (a.type == 46)
            dco.push_back(h);
        else if (a.type == 100)
            qoi.push_back(std::to_string(a.octet[i]));
    }
    for (uint32_t x : a.ioa)
        ioa.push_back(std::to_string(x));
    for (const Cp56& t : a.time) {
        ms.push_back(std::to_string(t.ms));
        min.push_back(std::to_string(t.min));
        hour.push_back(std::to_string(t.hour));
        su.push_back(std::to_string(t.su));
        day.push_back(std::to_string(t.day));
        dow.push_back(std::to_string(t.dow));
        month.push_back(std::to_string(t.month));
        year.push_back(std::to_string(t.year));
    }
    return std::to_string(a.type) + "|" + std::to_string(a.cause) + "|" + join(ioa) + "|" + join(sco) + "|" +
           join(dco) + "|" + join(qoi) + "|" + join(ms) + "|" + join(min) + "|" + join(hour) + "|" + join(su) + "|" +
           join(day) + "|" + join(dow) + "|" + join(month) + "|" + join(year);
}

const char kFields[] =
    "-e frame.protocols -e _ws.malformed -e _ws.expert.severity -e iec60870_asdu.typeid -e iec60870_asdu.causetx "
    "-e iec60870_asdu.ioa -e iec60870_asdu.sco -e iec60870_asdu.dco -e iec60870_asdu.qoi "
    "-e iec60870_asdu.cp56time.ms -e iec60870_asdu.cp56time.min -e iec60870_asdu.cp56time.hour "
    "-e iec60870_asdu.cp56time.su -e iec60870_asdu.cp56time.day -e iec60870_asdu.cp56time.dow "
    "-e iec60870_asdu.cp56time.month -e iec60870_asdu.cp56time.year";

// Every frame through tshark: each must decode as IEC 101 without a malformed
// field or an expert note, and an ASDU of a type the test reads must show the
// fields the test read.  Returns "" or what differed; *asdus gets the ASDUs read,
// a frame that repeats the one before it once only: the link layer repeats a
// request whose answer came late (a loaded machine), and the answer with it.
inline std::string TsharkFields(const std::vector<Frame>& frames, std::vector<Asdu>* asdus)
{
    std::vector<Bytes> raw;
    std::string report;
    for (const Frame& f : frames) {
        if (f.kind == Frame::Bad)
            report += "bad frame (" + f.fault + "): " + iec101peer::hex(f.raw) + "\n";
        raw.push_back(f.raw);
    }
    std::vector<std::string> lines;
    const std::string run = iec101peer::tsharkLines(raw, "24101", "24102", iec101peer::tsharkPrefs(iec101peer::Lengths()),
                                                    kFields, ".", &lines);
    if (!run.empty())
        return run;
    if (lines.size() != frames.size())
        report += "tshark saw " + std::to_string(lines.size()) + " of " + std::to_string(frames.size()) + " frames\n";
    for (size_t i = 0; i < lines.size() && i < frames.size(); ++i) {
        const std::string& l = lines[i];
        const size_t p1 = l.find('|'), p2 = l.find('|', p1 + 1), p3 = l.find('|', p2 + 1);
        if (p3 == std::string::npos || l.substr(0, p1).find("iec60870_101") == std::string::npos ||
            p2 != p1 + 1 || p3 != p2 + 1) {
            report += "frame " + iec101peer::hex(frames[i].raw) + ": " + l + "\n";
            continue;
        }
        Asdu a;
        if (!ReadAsdu(frames[i], &a))
            continue;
        if (i == 0 || frames[i].raw != frames[i - 1].raw)
            asdus->push_back(a);
        if (l.substr(p3 + 1) != Expected(a))
            report += "frame " + iec101peer::hex(frames[i].raw) + "\n  tshark: " + l.substr(p3 + 1) +
                      "\n  sent:   " + Expected(a) + "\n";
    }
    return report;
}

}  // namespace iec101pair

#endif  // IEC101_PAIR_UTIL_H
