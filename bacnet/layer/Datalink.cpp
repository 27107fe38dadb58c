// BACnet/IP datalink: the UDP socket and the selection of an interface.
#include "Datalink.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bacnet {

namespace {

// A decimal value of the variable within [lo, hi], else def.
long EnvNumber(const char* name, long lo, long hi, long def)
{
    // An unset or empty variable yields def without parsing.
    const char* s = getenv(name);
    if (!s || !*s)
        return def;
    char* end = nullptr;
    errno = 0;
    long v = strtol(s, &end, 10);
    // A value with trailing characters, one that overflows long (errno set), or one outside [lo,
    // hi] all fall back to def; for example BACNET_APDU_RETRIES=300 exceeds 255 and gives
    // kDefaultApduRetries.
    if (errno || !end || *end || v < lo || v > hi)
        return def;
    return v;
}

std::string ErrnoText(const std::string& what, int err)
{
    // Gives "what: " followed by the strerror text of err.
    return what + ": " + strerror(err);
}

}  // namespace

DatalinkSettings SettingsFromEnvironment()
{
    DatalinkSettings s;
    // The range 1..65535 keeps the uint16_t cast from truncating; 0 is refused, so the port is
    // never chosen by the kernel.
    s.port = (uint16_t)EnvNumber("BACNET_IP_PORT", 1, 65535, kDefaultPort);
    s.apduTimeoutMs = (unsigned)EnvNumber("BACNET_APDU_TIMEOUT", 1, 3600000, kDefaultApduTimeoutMs);
    s.apduRetries = (unsigned)EnvNumber("BACNET_APDU_RETRIES", 0, 255, kDefaultApduRetries);
    const char* bbmd = getenv("BACNET_BBMD_ADDRESS");
    // bbmdAddress stays empty when the variable is unset, which the datalink settings treat as no
    // foreign-device registration.
    if (bbmd)
        s.bbmdAddress = bbmd;
    s.bbmdPort = (uint16_t)EnvNumber("BACNET_BBMD_PORT", 1, 65535, kDefaultPort);
    s.bbmdTtlSec = (unsigned)EnvNumber("BACNET_BBMD_TIMETOLIVE", 1, 65535, 60);
    return s;
}

std::string ResolveIpv4(const std::string& text, uint32_t* ip)
{
    in_addr a{};
    // A dotted-quad text is taken directly and converted to host order; no lookup is made.
    if (inet_pton(AF_INET, text.c_str(), &a) == 1) {
        *ip = ntohl(a.s_addr);
        return "";
    }
    // Texts that are not a dotted quad and are empty or longer than 253 characters are refused
    // with EINVAL before any lookup; the echoed text is cut to 64 characters.
    if (text.empty() || text.size() > 253)
        return "address \"" + text.substr(0, 64) + "\": " + strerror(EINVAL);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(text.c_str(), nullptr, &hints, &res);
    if (rc != 0 || !res)
        return "address \"" + text + "\": " + (rc == EAI_SYSTEM ? strerror(errno) : gai_strerror(rc));
    *ip = ntohl(((const sockaddr_in*)res->ai_addr)->sin_addr.s_addr);
    freeaddrinfo(res);
    return "";
}

std::string FindInterface(const std::string& name, Interface* out)
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return ErrnoText("getifaddrs", errno);
    bool named = false, down = false, found = false;
    // The loop ends at the first usable entry, so with an empty name the earliest up, non-loopback
    // IPv4 interface in the list wins.
    for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_name)
            continue;
        if (name.empty()) {
            if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK))
                continue;
        } else {
            if (name != i->ifa_name)
                continue;
            named = true;
            // A named interface that is down is remembered so the error becomes ENETDOWN; the
            // search goes on in case another IPv4 entry of that name is up.
            if (!(i->ifa_flags & IFF_UP)) {
                down = true;
                continue;
            }
        }
        uint32_t ip = ntohl(((const sockaddr_in*)i->ifa_addr)->sin_addr.s_addr);
        // A missing netmask counts as all ones, making the derived broadcast equal to ip.
        uint32_t mask = i->ifa_netmask ? ntohl(((const sockaddr_in*)i->ifa_netmask)->sin_addr.s_addr) : 0xFFFFFFFFu;
        uint32_t bcast = ip | ~mask;
        // The kernel's own broadcast address, when the interface has one, replaces the derived
        // value.
        if ((i->ifa_flags & IFF_BROADCAST) && i->ifa_broadaddr && i->ifa_broadaddr->sa_family == AF_INET)
            bcast = ntohl(((const sockaddr_in*)i->ifa_broadaddr)->sin_addr.s_addr);
        out->name = i->ifa_name;
        out->ip = ip;
        out->broadcast = bcast;
        found = true;
    }
    freeifaddrs(list);
    if (found)
        return "";
    const std::string what = name.empty() ? std::string("no IPv4 interface up") : "interface " + name;
    if (down)
        return ErrnoText(what, ENETDOWN);
    // ENODEV when no IPv4 entry carries that name; EADDRNOTAVAIL when no name was given.
    return ErrnoText(what, named || name.empty() ? EADDRNOTAVAIL : ENODEV);
}

std::string UdpSocket::Open(uint16_t port)
{
    // Reopening closes the previous descriptor first, so a failed Open leaves the socket closed.
    Close();
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return ErrnoText("socket", errno);
    int one = 1;
    // SO_BROADCAST is needed to send to broadcast addresses; without it such sendto calls fail.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) {
        // errno is saved because close may overwrite it.
        int err = errno;
        ::close(fd);
        return ErrnoText("setsockopt", err);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Bound to every local address so broadcasts and unicasts arrive on any interface; the
    // interface an endpoint uses is selected separately.
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    if (::bind(fd, (const sockaddr*)&a, sizeof a) != 0) {
        int err = errno;
        ::close(fd);
        return ErrnoText("UDP port " + std::to_string(port), err);
    }
    // fd_ is set only after bind succeeds, so IsOpen stays false on any failure above.
    fd_ = fd;
    return "";
}

void UdpSocket::Close()
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool UdpSocket::Send(const uint8_t* p, size_t n, IpPort to) const
{
    if (fd_ < 0) {
        // Callers can report the errno text even when no socket exists.
        errno = EBADF;
        return false;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(to.ip);
    a.sin_port = htons(to.port);
    for (;;) {
        // MSG_NOSIGNAL keeps a send error from raising SIGPIPE.
        ssize_t r = ::sendto(fd_, p, n, MSG_NOSIGNAL, (const sockaddr*)&a, sizeof a);
        // An interrupted send is retried rather than reported.
        if (r < 0 && errno == EINTR)
            continue;
        if (r >= 0 && r != (ssize_t)n)
            errno = EMSGSIZE;  // a datagram goes whole or not at all
        return r == (ssize_t)n;
    }
}

bool UdpSocket::Wait(int ms) const
{
    if (fd_ < 0)
        return false;
    pollfd p{fd_, POLLIN, 0};
    // A negative timeout becomes 0, so Wait never blocks indefinitely.
    int r = ::poll(&p, 1, ms < 0 ? 0 : ms);
    return r > 0 && (p.revents & POLLIN);
}

size_t UdpSocket::Receive(uint8_t* buf, size_t cap, IpPort* from) const
{
    if (fd_ < 0)
        return 0;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ssize_t r;
    do {
        // MSG_DONTWAIT never blocks; MSG_TRUNC makes the return the datagram's real length, so a
        // result above cap shows truncation.
        r = ::recvfrom(fd_, buf, cap, MSG_DONTWAIT | MSG_TRUNC, (sockaddr*)&a, &len);
    } while (r < 0 && errno == EINTR);
    // An error, an empty datagram or a non-IPv4 sender all read as 0, the same as nothing waiting.
    if (r <= 0 || a.sin_family != AF_INET)
        return 0;
    from->ip = ntohl(a.sin_addr.s_addr);
    from->port = ntohs(a.sin_port);
    return (size_t)r;
}

}  // namespace bacnet
