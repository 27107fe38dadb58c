// Control-station lines of the built IEC 101 plug-in against the test peer as
// secondary stations: the device and tag lists of a line, the requests it
// sends and a healthy peer that answers them.
#ifndef IEC101_PU_UTIL_H
#define IEC101_PU_UTIL_H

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

}  // namespace iec101pu

#endif  // IEC101_PU_UTIL_H
