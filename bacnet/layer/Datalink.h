// BACnet/IP datalink: the UDP socket and the selection of an interface.
#ifndef BACNET_DATALINK_H
#define BACNET_DATALINK_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>

#include "Link.h"

namespace bacnet {

constexpr uint16_t kDefaultPort = 47808;  // 0xBAC0

// Settings read from the environment when the socket opens.
struct DatalinkSettings {
    uint16_t port = kDefaultPort;        // BACNET_IP_PORT
    unsigned apduTimeoutMs = 3000;       // BACNET_APDU_TIMEOUT
    unsigned apduRetries = 3;            // BACNET_APDU_RETRIES
};
DatalinkSettings SettingsFromEnvironment();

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
