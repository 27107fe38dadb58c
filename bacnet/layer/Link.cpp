// BACnet/IP framing: device addresses, the BVLC header and the NPDU.
#include "Link.h"

#include <stdio.h>
#include <string.h>

#include "Codec.h"

namespace bacnet {

Address Address::FromIp(IpPort ip)
{
    Address a;
    a.macLen = 6;
    a.mac[0] = (uint8_t)(ip.ip >> 24);
    a.mac[1] = (uint8_t)(ip.ip >> 16);
    a.mac[2] = (uint8_t)(ip.ip >> 8);
    a.mac[3] = (uint8_t)ip.ip;
    a.mac[4] = (uint8_t)(ip.port >> 8);
    a.mac[5] = (uint8_t)ip.port;
    return a;
}

IpPort Address::Ip() const
{
    IpPort r;
    if (macLen != 6)
        return r;
    r.ip = ((uint32_t)mac[0] << 24) | ((uint32_t)mac[1] << 16) | ((uint32_t)mac[2] << 8) | mac[3];
    r.port = (uint16_t)((mac[4] << 8) | mac[5]);
    return r;
}

namespace {

// A three-way comparison that follows the field order given in Link.h. Each memcmp runs only after
// the two lengths are found equal, and it covers only the used octets, so octets past len or
// macLen never affect equality or order. The memcmp results may be any negative or positive value,
// so callers test only the sign.
int Compare(const Address& a, const Address& b)
{
    if (a.len != b.len)
        return a.len < b.len ? -1 : 1;
    int c = memcmp(a.adr, b.adr, a.len);
    if (c)
        return c;
    if (a.net != b.net)
        return a.net < b.net ? -1 : 1;
    if (a.macLen != b.macLen)
        return a.macLen < b.macLen ? -1 : 1;
    return memcmp(a.mac, b.mac, a.macLen);
}

}  // namespace

bool operator==(const Address& a, const Address& b)
{
    return Compare(a, b) == 0;
}

bool operator!=(const Address& a, const Address& b)
{
    return Compare(a, b) != 0;
}

// Uses the same total order as ==, so Address can serve as the key of an ordered std::map or
// std::set.
bool operator<(const Address& a, const Address& b)
{
    return Compare(a, b) < 0;
}

std::string ToString(IpPort ip)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%u.%u.%u.%u:%u", ip.ip >> 24, (ip.ip >> 16) & 0xFF, (ip.ip >> 8) & 0xFF,
             ip.ip & 0xFF, ip.port);
    return buf;
}

// A 6-octet MAC prints as ip:port. Any other length prints as hex, capped at 6 because mac holds 6
// octets. A routed address then gets " net N adr " and its adr octets in hex, capped at kMaxMac.
// For example, net 5 with adr 0A 0B adds " net 5 adr 0A0B".
std::string ToString(const Address& a)
{
    std::string s;
    if (a.macLen == 6) {
        s = ToString(a.Ip());
    } else {
        char hex[4];
        for (uint8_t i = 0; i < a.macLen && i < 6; ++i) {
            snprintf(hex, sizeof hex, "%02X", a.mac[i]);
            s += hex;
        }
    }
    if (a.net) {
        char buf[24];
        snprintf(buf, sizeof buf, " net %u adr ", a.net);
        s += buf;
        char hex[4];
        for (uint8_t i = 0; i < a.len && i < kMaxMac; ++i) {
            snprintf(hex, sizeof hex, "%02X", a.adr[i]);
            s += hex;
        }
    }
    return s;
}

// The declared length must equal the whole datagram size, so a 25-octet Original-Unicast carries
// 00 19 and yields an NPDU at p+4 of 21 octets. The Npdu cases fill a local copy and assign *out
// only at the end, so a Dropped datagram leaves *out untouched.
BvlcResult ParseBvlc(const uint8_t* p, size_t n, IpPort from, Bvlc* out)
{
    if (n < 4 || p[0] != 0x81)
        return BvlcResult::Dropped;
    size_t len = ((size_t)p[2] << 8) | p[3];
    if (len != n)
        return BvlcResult::Dropped;
    Bvlc b;
    b.function = p[1];
    b.source = from;
    switch (p[1]) {
    case kBvlcResult:
        if (n != 6)
            return BvlcResult::Dropped;
        out->function = kBvlcResult;
        out->source = from;
        out->npdu = nullptr;
        out->npduLen = 0;
        out->resultCode = (uint16_t)((p[4] << 8) | p[5]);
        return BvlcResult::Result;
    case kBvlcOriginalUnicast:
    case kBvlcOriginalBroadcast:
        b.npdu = p + 4;
        b.npduLen = n - 4;
        break;
    // A Forwarded-NPDU carries the original sender's B/IP address in octets 4..9. Here source is
    // replaced by that address, so it names the originating device rather than the one that
    // forwarded the datagram.
    case kBvlcForwardedNpdu:
        if (n < 10)
            return BvlcResult::Dropped;
        b.source.ip = ((uint32_t)p[4] << 24) | ((uint32_t)p[5] << 16) | ((uint32_t)p[6] << 8) | p[7];
        b.source.port = (uint16_t)((p[8] << 8) | p[9]);
        b.npdu = p + 10;
        b.npduLen = n - 10;
        break;
    default:
        return BvlcResult::Dropped;
    }
    *out = b;
    return BvlcResult::Npdu;
}

// Fields are read in wire order. The control bits used are 0x20 for DNET present, 0x08 for SNET
// present, 0x04 for expecting reply and 0x80 for a network message. The DADR octets are consumed
// but not kept. *out is written only when the result is Apdu, and m.apdu points into p, so it
// stays valid only as long as the caller's buffer does.
NpduResult ParseNpdu(const uint8_t* p, size_t n, Npdu* out)
{
    Reader r(p, n);
    uint8_t version, control;
    if (!r.Byte(&version) || version != 1 || !r.Byte(&control))
        return NpduResult::Malformed;
    Npdu m;
    m.control = control;
    m.expectingReply = (control & 0x04) != 0;
    if (control & 0x20) {
        m.hasDest = true;
        const uint8_t* dadr;
        if (!r.U16(&m.dnet) || !r.Byte(&m.dlen) || !r.Bytes(m.dlen, &dadr))
            return NpduResult::Malformed;
    }
    if (control & 0x08) {
        m.hasSource = true;
        const uint8_t* sadr;
        if (!r.U16(&m.snet) || !r.Byte(&m.slen) || !r.Bytes(m.slen, &sadr))
            return NpduResult::Malformed;
        // SNET 0 or 0xFFFF and an empty or overlong SADR name no device.
        if (m.snet == 0 || m.snet == 0xFFFF || m.slen == 0 || m.slen > kMaxMac)
            return NpduResult::Malformed;
        memcpy(m.sadr, sadr, m.slen);
    }
    // The hop count follows the source fields and appears only when a destination is present, so
    // it must be read after both address blocks.
    if (m.hasDest && !r.Byte(&m.hopCount))
        return NpduResult::Malformed;
    if (control & 0x80)
        return NpduResult::NetworkMessage;
    // Only a global broadcast (DNET 0xFFFF) counts as addressed to us. For example, DNET 5 gives
    // NotForUs, while DNET 0xFFFF goes on to the APDU. An NPDU with nothing after its header is
    // then Malformed.
    if (m.hasDest && m.dnet != 0xFFFF)
        return NpduResult::NotForUs;
    if (r.AtEnd())
        return NpduResult::Malformed;
    m.apdu = r.Here();
    m.apduLen = r.Remaining();
    *out = m;
    return NpduResult::Apdu;
}

// The layout is 0x81, function, a zero length placeholder, version 1, control, then the optional
// destination. A local unicast yields 6 octets. A global broadcast adds DNET FFFF, DLEN 0 and hop
// count 255, giving 10 octets. A routed device adds 3 octets plus its adr length, plus the hop
// count. A Writer overflow returns 0.
size_t WriteLinkHeader(uint8_t* buf, size_t cap, const Address& to, bool broadcast, bool globalBroadcast,
                       bool expectingReply)
{
    Writer w(buf, cap);
    w.Byte(0x81);
    w.Byte(broadcast ? kBvlcOriginalBroadcast : kBvlcOriginalUnicast);
    w.U16(0);  // completed by FinishBvlc
    w.Byte(1);
    bool dest = globalBroadcast || to.net != 0;
    w.Byte((uint8_t)((dest ? 0x20 : 0) | (expectingReply ? 0x04 : 0)));
    if (dest) {
        if (globalBroadcast) {
            w.U16(0xFFFF);
            w.Byte(0);
        } else {
            w.U16(to.net);
            w.Byte(to.len);
            w.Bytes(to.adr, to.len);
        }
        w.Byte(255);
    }
    return w.Ok() ? w.Len() : 0;
}

// The message is always 6 octets: the header declares length 6, then the TTL follows big-endian.
// For example, a ttlSec of 60 gives 81 05 00 06 00 3C.
size_t WriteRegisterForeignDevice(uint8_t* buf, size_t cap, uint16_t ttlSec)
{
    Writer w(buf, cap);
    w.Byte(0x81);
    w.Byte(kBvlcRegisterForeignDevice);
    w.U16(6);
    w.U16(ttlSec);
    return w.Ok() ? w.Len() : 0;
}

// Writes the final datagram length (header, NPDU and APDU) big-endian into octets 2..3, which
// WriteLinkHeader left at zero. It must run after the APDU is appended. For example, a total of 25
// gives 00 19.
void FinishBvlc(uint8_t* buf, size_t totalLen)
{
    buf[2] = (uint8_t)(totalLen >> 8);
    buf[3] = (uint8_t)totalLen;
}

}  // namespace bacnet
