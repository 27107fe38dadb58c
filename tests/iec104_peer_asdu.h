// The IEC 104 test peer's own ASDU codec, written from the standard and
// sharing nothing with the plug-in: the data unit identifier at given field
// lengths, the information objects of the monitor and command types with
// their element sizes, element values and time tags, and the commands the
// peer sends.
#ifndef IEC104_PEER_ASDU_H
#define IEC104_PEER_ASDU_H

#include <stdint.h>
#include <string.h>

#include <vector>

namespace iec104peer {

struct FieldLengths {
    unsigned cot = 2, ca = 2, ioa = 3;
};

// Octets of the element (value, quality, time tag) of a type; 0 unknown.
inline unsigned ElementSize(uint8_t type)
{
    switch (type) {
    case 1: case 3: case 45: case 46: case 70: case 100: case 105: return 1;
    case 9: case 11: return 3;
    case 2: case 4: return 4;
    case 13: case 15: return 5;
    case 10: case 12: return 6;
    case 14: case 30: case 31: return 8;
    case 34: case 35: return 10;
    case 36: return 12;
    case 103: return 7;
    default: return 0;
    }
}

// Offset of the time tag within the element; 0 none.
inline unsigned TimeTagAt(uint8_t type)
{
    switch (type) {
    case 2: case 4: case 30: case 31: return 1;
    case 10: case 12: case 34: case 35: return 3;
    case 14: case 36: return 5;
    default: return 0;
    }
}

struct InfoObject {
    uint32_t ioa = 0;
    std::vector<uint8_t> element;
};

struct PeerAsdu {
    bool ok = false;   // the length matches the objects the header announces
    uint8_t type = 0;
    uint8_t count = 0;
    bool sq = false;
    uint8_t cause = 0;     // six bits
    bool pn = false, test = false;
    uint8_t originator = 0;
    uint32_t ca = 0;
    std::vector<InfoObject> objects;
};

inline uint32_t PeerLe(const uint8_t* p, unsigned n)
{
    uint32_t v = 0;
    for (unsigned i = 0; i < n; ++i)
        v |= static_cast<uint32_t>(p[i]) << (8 * i);
    return v;
}

// The ASDU after the control field.
inline PeerAsdu DecodeAsdu(const std::vector<uint8_t>& a, const FieldLengths& l = FieldLengths())
{
    PeerAsdu d;
    const size_t head = 2 + l.cot + l.ca;
    if (a.size() < head)
        return d;
    d.type = a[0];
    d.count = a[1] & 0x7F;
    d.sq = (a[1] & 0x80) != 0;
    d.cause = a[2] & 0x3F;
    d.pn = (a[2] & 0x40) != 0;
    d.test = (a[2] & 0x80) != 0;
    d.originator = l.cot > 1 ? a[3] : 0;
    d.ca = PeerLe(&a[2 + l.cot], l.ca);
    const unsigned e = ElementSize(d.type);
    if (!e || !d.count)
        return d;
    const size_t want = d.sq ? head + l.ioa + d.count * e : head + d.count * (l.ioa + e);
    if (a.size() != want)
        return d;
    size_t pos = head;
    uint32_t first = 0;
    for (unsigned i = 0; i < d.count; ++i) {
        InfoObject o;
        if (!d.sq || i == 0) {
            o.ioa = PeerLe(&a[pos], l.ioa);
            pos += l.ioa;
            first = o.ioa;
        } else {
            o.ioa = first + i;
        }
        o.element.assign(a.begin() + pos, a.begin() + pos + e);
        pos += e;
        d.objects.push_back(o);
    }
    d.ok = true;
    return d;
}

// A one-object ASDU the peer sends.
inline std::vector<uint8_t> EncodeAsdu(uint8_t type, uint8_t cause, uint32_t ca, uint32_t ioa,
                                       const std::vector<uint8_t>& element, const FieldLengths& l = FieldLengths())
{
    std::vector<uint8_t> a = {type, 0x01, cause};
    if (l.cot > 1)
        a.push_back(0);
    for (unsigned i = 0; i < l.ca; ++i)
        a.push_back(static_cast<uint8_t>(ca >> (8 * i)));
    for (unsigned i = 0; i < l.ioa; ++i)
        a.push_back(static_cast<uint8_t>(ioa >> (8 * i)));
    a.insert(a.end(), element.begin(), element.end());
    return a;
}

// ---- element values ----
inline int16_t Int16At(const std::vector<uint8_t>& e, size_t at)
{
    return static_cast<int16_t>(e[at] | e[at + 1] << 8);
}
inline float FloatAt(const std::vector<uint8_t>& e, size_t at)
{
    uint32_t u = PeerLe(&e[at], 4);
    float f;
    memcpy(&f, &u, sizeof f);
    return f;
}
// The value of a monitor element as a number (SPI, DPI, NVA, SVA, float,
// counter) and its quality octet.
inline double ElementValue(uint8_t type, const std::vector<uint8_t>& e, uint8_t* quality)
{
    switch (type) {
    case 1: case 2: case 30:
        *quality = e[0] & 0xF0;
        return e[0] & 1;
    case 3: case 4: case 31:
        *quality = e[0] & 0xF0;
        return e[0] & 3;
    case 9: case 10: case 34: case 11: case 12: case 35:
        *quality = e[2];
        return Int16At(e, 0);
    case 13: case 14: case 36:
        *quality = e[4];
        return FloatAt(e, 0);
    case 15:
        *quality = e[4];
        return static_cast<int32_t>(PeerLe(&e[0], 4));
    default:
        *quality = 0;
        return 0;
    }
}

struct PeerTime {
    unsigned ms, minute, hour, day, dow, month, year;
    bool iv;
};
// CP24Time2a (3 octets) or CP56Time2a (7) at p.
inline PeerTime TimeAt(const uint8_t* p, unsigned octets)
{
    PeerTime t = {};
    t.ms = p[0] | p[1] << 8;
    t.minute = p[2] & 0x3F;
    t.iv = (p[2] & 0x80) != 0;
    if (octets >= 7) {
        t.hour = p[3] & 0x1F;
        t.day = p[4] & 0x1F;
        t.dow = p[4] >> 5;
        t.month = p[5] & 0x0F;
        t.year = p[6] & 0x7F;
    }
    return t;
}

}  // namespace iec104peer

#endif
