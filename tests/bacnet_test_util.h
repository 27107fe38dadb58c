// Helpers of the BACnet layer tests and benchmarks: hex octets, BVLC/NPDU
// wrapping of hand-written APDUs, a settable clock and a scripted UDP peer.
#ifndef BACNET_TEST_UTIL_H
#define BACNET_TEST_UTIL_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdio.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "Endpoint.h"
#include "test_net_util.h"

namespace bactest {

using Bytes = std::vector<uint8_t>;

// "81 0A 00 08" -> octets; spaces are ignored.
inline Bytes Hex(const std::string& s)
{
    Bytes out;
    int hi = -1;
    for (char c : s) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back((uint8_t)(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

inline std::string ToHex(const uint8_t* p, size_t n)
{
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

inline std::string ToHex(const Bytes& b)
{
    return ToHex(b.data(), b.size());
}

// Normalised hex of a hex text (upper case, no spaces).
inline std::string H(const std::string& s)
{
    return ToHex(Hex(s));
}

inline Bytes Cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// BVLC header (function, length of the whole datagram) before npdu.
inline Bytes Datagram(const Bytes& npdu, uint8_t function = 0x0A)
{
    size_t n = npdu.size() + 4;
    return Cat(Bytes{0x81, function, (uint8_t)(n >> 8), (uint8_t)n}, npdu);
}

// A datagram carrying an APDU from a device on our network.
inline Bytes Local(const std::string& apduHex, bool expectingReply = false)
{
    return Datagram(Cat(Bytes{0x01, (uint8_t)(expectingReply ? 0x04 : 0x00)}, Hex(apduHex)));
}

// A settable monotonic clock for the layer.
struct FakeClock {
    static int64_t& Now()
    {
        static int64_t now = 1000000;
        return now;
    }
    static int64_t Get() { return Now(); }
};

constexpr uint32_t kLo = 0x7F000001;       // 127.0.0.1
constexpr uint32_t kPeer = 0x7F000002;     // 127.0.0.2
constexpr uint32_t kPeer2 = 0x7F000003;    // 127.0.0.3
constexpr uint32_t kLoBcast = 0x7FFFFFFF;  // 127.255.255.255

// A UDP socket bound to ip:port, as the scripted device uses it.
class Peer {
public:
    Peer(uint32_t ip, uint16_t port)
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(ip);
        a.sin_port = htons(port);
        ok_ = ::bind(fd_, (sockaddr*)&a, sizeof a) == 0;
    }
    ~Peer() { ::close(fd_); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    bool Ok() const { return ok_; }

    void Send(const Bytes& b, uint32_t ip, uint16_t port) const
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(ip);
        a.sin_port = htons(port);
        ::sendto(fd_, b.data(), b.size(), 0, (sockaddr*)&a, sizeof a);
    }

    // The next datagram within ms (empty when none came) and its sender.
    Bytes Recv(int ms, bacnet::IpPort* from = nullptr) const
    {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0)
            return {};
        uint8_t buf[2048];
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, (sockaddr*)&a, &len);
        if (n <= 0)
            return {};
        if (from) {
            from->ip = ntohl(a.sin_addr.s_addr);
            from->port = ntohs(a.sin_port);
        }
        return Bytes(buf, buf + n);
    }

private:
    int fd_ = -1;
    bool ok_ = false;
};

inline std::string Shell(const std::string& cmd)
{
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    if (!f)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    pclose(f);
    return out;
}

inline std::vector<std::string> Split(const std::string& s, char sep)
{
    std::vector<std::string> out;
    std::string cur;
    std::istringstream in(s);
    while (std::getline(in, cur, sep))
        out.push_back(cur);
    if (!s.empty() && s.back() == sep)
        out.push_back("");
    return out;
}

// The datagrams as tshark dissects them (text2pcap wraps each in UDP to and
// from the port, decoded as BVLC): one row per datagram, the given fields
// ("-e" names) in order.  Rows missing or extra mean tshark saw something else.
inline std::vector<std::vector<std::string>> TsharkFields(const std::vector<Bytes>& datagrams,
                                                         const std::vector<std::string>& fields,
                                                         uint16_t port = 47808)
{
    char dir[] = "/tmp/bacnet_tshark_XXXXXX";
    if (!mkdtemp(dir))
        return {};
    const std::string txt = std::string(dir) + "/in.txt", pcap = std::string(dir) + "/in.pcap";
    FILE* f = fopen(txt.c_str(), "w");
    if (!f)
        return {};
    for (const Bytes& d : datagrams) {
        for (size_t i = 0; i < d.size(); ++i) {
            if (i % 16 == 0)
                fprintf(f, "%s%06zx", i ? "\n" : "", i);
            fprintf(f, " %02x", d[i]);
        }
        fprintf(f, "\n");
    }
    fclose(f);
    const std::string p = std::to_string(port);
    Shell("text2pcap -q -u " + p + "," + p + " " + txt + " " + pcap + " 2>&1");
    std::string cmd = "tshark -r " + pcap + " -d udp.port==" + p + ",bvlc -T fields -E separator='|'";
    for (const std::string& e : fields)
        cmd += " -e " + e;
    const std::string out = Shell(cmd + " 2>/dev/null");
    Shell(std::string("rm -rf ") + dir);
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> lines = Split(out, '\n');
    if (!lines.empty() && lines.back().empty())
        lines.pop_back();
    for (const std::string& l : lines)
        rows.push_back(Split(l, '|'));
    return rows;
}

// Picks a free UDP port and hands it to the layer through BACNET_IP_PORT.
inline uint16_t UseFreePort()
{
    uint16_t port = testnet::freePort(SOCK_DGRAM);
    setenv("BACNET_IP_PORT", std::to_string(port).c_str(), 1);
    return port;
}

}  // namespace bactest

#endif
