// BACnet/IP framing: device addresses, the BVLC header and the NPDU.
#ifndef BACNET_LINK_H
#define BACNET_LINK_H

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace bacnet {

constexpr size_t kMaxDatagram = 1506;  // BVLC + NPDU + largest APDU
constexpr size_t kMaxMac = 7;          // longest SADR/DADR we keep

// An IPv4 address and UDP port, both in host order.
struct IpPort {
    uint32_t ip = 0;
    uint16_t port = 0;
    bool operator==(const IpPort& o) const { return ip == o.ip && port == o.port; }
    bool operator!=(const IpPort& o) const { return !(*this == o); }
};

// A device address: the B/IP address it is reached at (6 octets, IP then
// port) and, for a device behind a router, its network and address there.
struct Address {
    uint8_t macLen = 0;
    uint8_t mac[6] = {0, 0, 0, 0, 0, 0};
    uint16_t net = 0;  // 0: on our network
    uint8_t len = 0;   // routed address length (0 when net is 0)
    uint8_t adr[kMaxMac] = {0, 0, 0, 0, 0, 0, 0};

    static Address FromIp(IpPort ip);
    IpPort Ip() const;
    bool IsRouted() const { return net != 0; }
};

// Order: routed length, routed octets, network, MAC length, MAC octets.
bool operator==(const Address& a, const Address& b);
bool operator!=(const Address& a, const Address& b);
bool operator<(const Address& a, const Address& b);
// "127.0.0.2:47808", with " net 5 adr 0A0B" for a routed device.
std::string ToString(const Address& a);
std::string ToString(IpPort ip);

// BVLC functions.
enum BvlcFunction : uint8_t {
    kBvlcResult = 0x00,
    kBvlcForwardedNpdu = 0x04,
    kBvlcRegisterForeignDevice = 0x05,
    kBvlcDistributeBroadcastToNetwork = 0x09,
    kBvlcOriginalUnicast = 0x0A,
    kBvlcOriginalBroadcast = 0x0B,
};

// Result codes of a BVLC-Result.
enum BvlcResultCode : uint16_t {
    kBvlcSuccess = 0x0000,
    kBvlcRegisterForeignDeviceNak = 0x0030,
    kBvlcDistributeBroadcastNak = 0x0060,
};

struct Bvlc {
    uint8_t function = 0;
    IpPort source;          // the datagram's sender, or a Forwarded-NPDU's original one
    const uint8_t* npdu = nullptr;
    size_t npduLen = 0;
    uint16_t resultCode = 0;  // BVLC-Result
};

// Npdu: Original-Unicast, Original-Broadcast or Forwarded-NPDU; Result: a
// BVLC-Result (its code in resultCode); Dropped: anything else.
enum class BvlcResult { Npdu, Result, Dropped };

// Checks type 0x81 and a length equal to the datagram's (6 for a BVLC-Result).
BvlcResult ParseBvlc(const uint8_t* p, size_t n, IpPort from, Bvlc* out);

// Register-Foreign-Device with its time to live in seconds: 6 octets, 0 when
// cap is smaller.
size_t WriteRegisterForeignDevice(uint8_t* buf, size_t cap, uint16_t ttlSec);

struct Npdu {
    uint8_t control = 0;
    bool hasDest = false;
    uint16_t dnet = 0;
    uint8_t dlen = 0;
    bool hasSource = false;
    uint16_t snet = 0;
    uint8_t slen = 0;
    uint8_t sadr[kMaxMac] = {0, 0, 0, 0, 0, 0, 0};
    uint8_t hopCount = 0;
    bool expectingReply = false;
    const uint8_t* apdu = nullptr;
    size_t apduLen = 0;
};

enum class NpduResult { Apdu, Malformed, NetworkMessage, NotForUs };

// Every field is checked before it is read.  Network-layer messages and a
// DNET other than 0xFFFF are not for us.
NpduResult ParseNpdu(const uint8_t* p, size_t n, Npdu* out);

// Writes BVLC (unicast or broadcast) + NPDU header for an APDU sent to `to`:
// a routed device gets DNET/DADR and hop count 255; `globalBroadcast` writes
// DNET 0xFFFF.  A foreign device turns a broadcast into a
// Distribute-Broadcast-To-Network by setting buf[1].  Returns the header length, or 0 when buf is too small.  The
// BVLC length is completed by FinishBvlc once the APDU follows.
size_t WriteLinkHeader(uint8_t* buf, size_t cap, const Address& to, bool broadcast, bool globalBroadcast,
                       bool expectingReply);
void FinishBvlc(uint8_t* buf, size_t totalLen);

}  // namespace bacnet

#endif
