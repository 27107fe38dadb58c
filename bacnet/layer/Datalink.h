// BACnet/IP datalink: the UDP socket and the selection of an interface.
#ifndef BACNET_DATALINK_H
#define BACNET_DATALINK_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>

#include "Link.h"
#include "Tsm.h"

namespace bacnet {

constexpr uint16_t kDefaultPort = 47808;  // 0xBAC0

// Settings read from the environment when the socket opens.
struct DatalinkSettings {
    uint16_t port = kDefaultPort;        // BACNET_IP_PORT
    unsigned apduTimeoutMs = kDefaultApduTimeoutMs;  // BACNET_APDU_TIMEOUT
    unsigned apduRetries = kDefaultApduRetries;      // BACNET_APDU_RETRIES
    // Registration as a foreign device: none while bbmdAddress is empty.
    std::string bbmdAddress;             // BACNET_BBMD_ADDRESS: IPv4 address or host name
    uint16_t bbmdPort = kDefaultPort;    // BACNET_BBMD_PORT
    unsigned bbmdTtlSec = 60;            // BACNET_BBMD_TIMETOLIVE, 1..65535
};
DatalinkSettings SettingsFromEnvironment();

// The IPv4 address of an address text or host name (host order).  "" on
// success, else what is wrong with it.
std::string ResolveIpv4(const std::string& text, uint32_t* ip);

struct Interface {
    std::string name;
    uint32_t ip = 0;         // host order
    uint32_t broadcast = 0;  // its broadcast address, or ip | ~netmask
};

// The IPv4 interface of that name (it must be up); with an empty name the
// first one that is up and not loopback.  "" on success, else the errno text.
std::string FindInterface(const std::string& name, Interface* out);

class UdpSocket {
public:
    UdpSocket() = default;
    ~UdpSocket() { Close(); }
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // SO_REUSEADDR and SO_BROADCAST, bound to INADDR_ANY:port.  "" on success,
    // else the errno text.
    std::string Open(uint16_t port);
    void Close();
    bool IsOpen() const { return fd_ >= 0; }
    int Fd() const { return fd_; }

    // False with errno set when the datagram did not go.
    bool Send(const uint8_t* p, size_t n, IpPort to) const;
    // Waits up to ms for a datagram; true when one is there.
    bool Wait(int ms) const;
    // One datagram without waiting: its full length (more than cap when it was
    // cut), 0 when none was there.
    size_t Receive(uint8_t* buf, size_t cap, IpPort* from) const;

private:
    int fd_ = -1;
};

}  // namespace bacnet

#endif
