// Control-station lines of the built IEC 101 plug-in against the test peer as
// secondary stations: the device and tag lists of a line, the requests it
// sends, a healthy peer that answers them and a station that keeps its data
// in classes.
#ifndef IEC101_PU_UTIL_H
#define IEC101_PU_UTIL_H

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "iec101_kp_util.h"

namespace iec101pu {

using iec101peer::Bytes;
using iec101peer::Frame;
using iec101peer::hex;
using iec101test::KpLine;
using iec101test::KpLineConfig;

const iec101peer::Lengths kLen;

inline std::string tag(uint32_t id, uint32_t function, uint32_t no = 0, const char* kind = "value")
{
    return R"({ "id": )" + std::to_string(id) + R"(, "kind": ")" + kind + R"(", "properties": { "function": )" +
           std::to_string(function) + R"(, "no": )" + std::to_string(no) + " } }";
}

inline std::string device(uint32_t link, uint32_t ca, const std::vector<std::string>& tags = {})
{
    std::string t = "[";
    for (size_t i = 0; i < tags.size(); ++i)
        t += (i ? ", " : " ") + tags[i];
    t += " ]";
    return R"({ "properties": { "linkAddress": )" + std::to_string(link) + R"(, "asduAddressIn": )" +
           std::to_string(ca) + R"(, "asduAddressOut": 1 }, "tags": )" + t + " }";
}

inline std::string devices(const std::vector<std::string>& d)
{
    std::string s = "[";
    for (size_t i = 0; i < d.size(); ++i)
        s += (i ? ", " : " ") + d[i];
    return s + " ]";
}

inline KpLineConfig PuConfig(const std::vector<std::string>& devs, const std::string& props = "")
{
    KpLineConfig c;
    c.module = "Iec101Pu";
    c.devices = devices(devs);
    c.lineProps = props;
    return c;
}

// Fixed request of the line to a link address.
inline std::string Req(uint8_t c, uint32_t link) { return hex(iec101peer::fixedFrame(c, link, kLen)); }

// The values the line wrote to a tag since seq, in order.
inline std::vector<double> Writes(kvohost::Host& h, uint32_t tagId, uint64_t since = 0)
{
    std::vector<double> v;
    for (const kvohost::TagWriteRecord& w : h.tagWrites())
        if (w.seq > since && w.tagId == tagId)
            v.push_back(w.value.number());
    return v;
}

inline bool WaitValue(kvohost::Host& h, uint32_t tagId, double value, uint64_t since, int ms = 5000)
{
    return h.waitTagWrite(1, tagId, [value](const kvohost::Value& v) { return v.number() == value; }, ms, nullptr,
                          since);
}

// The next request and its control field and link address.
inline bool NextRequest(KpLine& line, Frame* f, int ms = 5000)
{
    if (!line.peer().next(f, ms))
        return false;
    EXPECT_NE(f->kind, Frame::Bad) << f->fault;
    return true;
}

// Answers requests as a set of healthy stations until pred says stop (or
// n requests): status to FC 9, acknowledgement to FC 0, the poll answer to a
// class poll.  Returns the requests seen.
inline std::vector<Frame> Serve(KpLine& line, size_t n, std::function<Bytes(const Frame&)> poll = nullptr)
{
    std::vector<Frame> seen;
    iec101peer::Peer& p = line.peer();
    for (size_t i = 0; i < n; ++i) {
        Frame f;
        if (!NextRequest(line, &f))
            break;
        seen.push_back(f);
        const uint8_t fc = f.c & 0x0F;
        if (fc == 9)
            p.send(p.linkStatus(f.link));
        else if (fc == 0)
            p.send(p.ack(f.link));
        else if (poll)
            p.send(poll(f));
        else
            p.send(p.noData(f.link));
    }
    return seen;
}

// A secondary station written from IEC 60870-5-2 and -101, sharing no code
// with the plug-in: it repeats its last answer when the FCB has not changed,
// announces class 1 data with ACD, answers FC 9 (or E5) when it has nothing,
// acknowledges an interrogation (type 100, cause 6) and then offers its
// confirmation, the objects of giData and the termination as class 1 data,
// and a clock synchronisation (type 103) its confirmation.  With cyclic data
// its class 2 is never empty, as many stations' are.
class Station {
public:
    explicit Station(iec101peer::Peer& peer, uint32_t link = 1) : peer_(peer), link_(link) {}

    std::deque<Bytes> class1;      // ASDUs waiting as class 1 data
    std::vector<Bytes> cyclic;     // class 2: these in turn; empty: nothing
    std::vector<Bytes> giData;     // the ASDUs an interrogation reads (cause 20)
    bool emptyE5 = false;          // nothing: E5 instead of FC 9
    std::vector<Frame> requests;   // every request the station was sent

    // Serves one request within ms; false when none came.  beforeAnswer runs
    // once it has come and before it is answered (the test moves its clock
    // there while the line waits).
    bool serveOne(int ms = 5000, const std::function<void()>& beforeAnswer = nullptr)
    {
        Frame f;
        if (!peer_.next(&f, ms))
            return false;
        EXPECT_NE(f.kind, Frame::Bad) << f.fault;
        requests.push_back(f);
        if (beforeAnswer)
            beforeAnswer();
        const Bytes a = answerTo(f);
        if (!a.empty())
            peer_.send(a);
        return true;
    }
    // Serves requests until pred holds (checked after each), at most n.
    bool serveUntil(const std::function<bool()>& pred, size_t n = 50, int ms = 5000)
    {
        for (size_t i = 0; i < n; ++i) {
            if (!serveOne(ms))
                return false;
            if (pred())
                return true;
        }
        return false;
    }

private:
    Bytes answerTo(const Frame& f)
    {
        if (f.kind == Frame::Bad || f.kind == Frame::Single || !(f.c & 0x40) || f.link != link_)
            return Bytes();
        const uint8_t fc = f.c & 0x0F;
        const bool fcv = (f.c & 0x10) != 0;
        const int fcb = (f.c & 0x20) ? 1 : 0;
        if (fc == 0) {
            lastFcb_ = -1;
            return last_ = fixed(0);
        }
        if (fc == 9)
            return fixed(11);
        if (fcv && fcb == lastFcb_ && !last_.empty())
            return last_;   // the primary repeats: so do we
        if (fcv)
            lastFcb_ = fcb;
        Bytes d;
        if (fc == 3 && f.kind == Frame::Variable) {
            userData(f.asdu);
            last_ = fixed(0);
            return last_;
        }
        if (fc == 10 && !class1.empty()) {
            d = class1.front();
            class1.pop_front();
        } else if (fc == 11 && !cyclic.empty()) {
            d = cyclic[nextCyclic_++ % cyclic.size()];
        } else if (fc != 10 && fc != 11) {
            return last_ = fixed(15);
        }
        if (d.empty())
            last_ = emptyE5 && class1.empty() ? Bytes{0xE5} : fixed(9);
        else
            last_ = iec101peer::varFrame(iec101peer::Peer::secondaryC(8, !class1.empty()), link_, d, kLen);
        return last_;
    }
    Bytes fixed(uint8_t fc) const
    {
        return iec101peer::fixedFrame(iec101peer::Peer::secondaryC(fc, !class1.empty()), link_, kLen);
    }
    // A command ASDU of the control station: its answers queued as class 1.
    void userData(const Bytes& a)
    {
        if (a.size() < 4)
            return;
        Bytes mirror = a;
        if (a[0] == 100 && a[2] == 6) {
            mirror[2] = 7;
            class1.push_back(mirror);
            for (const Bytes& d : giData)
                class1.push_back(d);
            mirror[2] = 10;
            class1.push_back(mirror);
        } else if (a[0] == 103 && a[2] == 6) {
            mirror[2] = 7;
            class1.push_back(mirror);
        } else {
            mirror[2] = 0x40 | 44;   // unknown type
            class1.push_back(mirror);
        }
    }

    iec101peer::Peer& peer_;
    uint32_t link_;
    int lastFcb_ = -1;   // after a reset any FCB is new
    Bytes last_;
    size_t nextCyclic_ = 0;
};

}  // namespace iec101pu

#endif  // IEC101_PU_UTIL_H
