// Helpers of the IEC 104 receive tests: a station object of either role with
// input tags, its switches set, ASDUs fed as numbered I frames, the writes and
// mirrors read back.
#ifndef IEC104_RX_UTIL_H
#define IEC104_RX_UTIL_H

#include <map>
#include <string>
#include <vector>

#include "iec101_peer.h"
#include "iec104_station_util.h"

namespace iec104test {

// Input tag at an object address with more properties.
inline std::string inTag104(uint32_t id, uint32_t no, const std::string& props = "")
{
    return R"({ "id": )" + std::to_string(id) + R"(, "kind": "value", "properties": { "function": 1, "no": )" +
           std::to_string(no) + props + " } }";
}

// A station of the line with its switches on (parse, receive, errors,
// diagnostics, all received objects), the channel main, data transfer on.
struct RxStation : Station {
    explicit RxStation(const std::string& props, const std::string& devices) : Station(props, devices)
    {
        if (!obj)
            return;
        CCommPrg104* cp = dev()->m_comm;
        cp->m_bTrParse = cp->m_bTrRecv = cp->m_bTrError = cp->m_bTrDiag = cp->m_bTrAllRecv = 1;
        block()->chanState = 1;
        dev()->m_bDataTransfer = 1;
    }
    // The ASDU as the next I frame.
    void send(const Bytes& asdu) { feed(IFrame(ns++, 0, asdu)); }
    // Tag id -> values written, in order.
    std::map<uint32_t, std::vector<kvohost::Value>> writes() const
    {
        std::map<uint32_t, std::vector<kvohost::Value>> m;
        for (const kvohost::TagWriteRecord& w : host->tagWrites())
            m[w.tagId].push_back(w.value);
        return m;
    }
    size_t writeCount() const { return host->tagWrites().size(); }
    // The ASDUs of the transmit list's I frames.
    std::vector<Bytes> sentAsdus() const
    {
        std::vector<Bytes> out;
        for (const Bytes& f : sendList())
            if (f.size() > 6 && !(f[2] & 1))
                out.push_back(Bytes(f.begin() + 6, f.end()));
        return out;
    }
    bool logged(const std::string& text) const { return traced(text) > 0; }
    uint16_t ns = 0;
};

// An ASDU with the default lengths (cause and common address 2 octets each).
inline Bytes Asdu104(uint8_t type, uint8_t vsq, uint8_t cot, uint16_t ca, const std::string& objects)
{
    Bytes a = {type, vsq, cot, 0x00, static_cast<uint8_t>(ca), static_cast<uint8_t>(ca >> 8)};
    Bytes o = iec101peer::unhex(objects);
    a.insert(a.end(), o.begin(), o.end());
    return a;
}

// The ASDU sent back with P/N and cause (originator 0).
inline Bytes Mirror104(Bytes asdu, uint8_t cause)
{
    asdu[2] = static_cast<uint8_t>(0x40 | cause);
    asdu[3] = 0;
    return asdu;
}

}  // namespace iec104test

#endif
