// The static address file: devices bound without Who-Is, one a line.
#include "AddressFile.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "Codec.h"
#include "Datalink.h"
#include "Services.h"

namespace bacnet {

namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Digits only, at most max.
bool Decimal(const std::string& s, uint32_t max, uint32_t* out)
{
    // At most 10 digits are taken, so the 64-bit sum cannot overflow before the max check; leading
    // zeros count toward the 10.
    if (s.empty() || s.size() > 10)
        return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (uint64_t)(c - '0');
    }
    if (v > max)
        return false;
    *out = (uint32_t)v;
    return true;
}

// "C0:A8:00:18:BA:C0" or "C0A80018BAC0": 1..max octets.
bool HexOctets(const std::string& s, size_t max, uint8_t* out, size_t* len)
{
    // A single colon anywhere switches to colon mode, where every pair but the last must be
    // followed by a colon. "C0:A8" reads as two octets; "C0A8:00" fails because 'A' stands where
    // the first colon should be.
    const bool colons = s.find(':') != std::string::npos;
    size_t n = 0, i = 0;
    while (i < s.size()) {
        // More octets than max fail the whole text instead of being cut off.
        if (n == max)
            return false;
        int hi = HexDigit(s[i]);
        // A lone last digit has no partner, so an odd count of digits fails.
        int lo = i + 1 < s.size() ? HexDigit(s[i + 1]) : -1;
        if (hi < 0 || lo < 0)
            return false;
        out[n++] = (uint8_t)(hi << 4 | lo);
        i += 2;
        if (colons && i < s.size()) {
            if (s[i] != ':' || i + 1 == s.size())
                return false;
            ++i;
        }
    }
    *len = n;
    return n > 0;
}

// "a.b.c.d:port", port 1..65535; "a.b.c.d" alone is the standard port 47808.
bool IpAndPort(const std::string& s, IpPort* out)
{
    // Requiring a dot keeps twelve hex digits such as "C0A80018BAC0" from being read as an IPv4
    // address.
    if (s.find('.') == std::string::npos)
        return false;
    const size_t colon = s.rfind(':');
    const std::string host = colon == std::string::npos ? s : s.substr(0, colon);
    uint32_t ip = 0, part = 0, port = kDefaultPort;
    size_t start = 0;
    for (int i = 0; i < 4; ++i) {
        // Each of the four parts must have one to three digits and a value of at most 255; the
        // fourth part runs to the end of the host text, so "1.2.3.4.5" fails on the dot in "4.5".
        const size_t dot = i < 3 ? host.find('.', start) : host.size();
        if (dot == std::string::npos || dot == start || dot - start > 3 ||
            !Decimal(host.substr(start, dot - start), 255, &part))
            return false;
        ip = ip << 8 | part;
        start = dot + 1;
    }
    if (start != host.size() + 1)
        return false;
    if (colon != std::string::npos && (!Decimal(s.substr(colon + 1), 65535, &port) || port == 0))
        return false;
    out->ip = ip;
    out->port = (uint16_t)port;
    return true;
}

// Hex digits, with or without colons between them: what a remote address on
// our own network may hold (standard tools write "00" there).
bool HexText(const std::string& s)
{
    // At least one hex digit is needed, so a text of colons alone is refused, while "00" passes.
    bool digit = false;
    for (char c : s) {
        if (HexDigit(c) >= 0)
            digit = true;
        else if (c != ':')
            return false;
    }
    return digit;
}

// Printable ASCII of a line for a trace, at most 80 octets.
std::string Shown(const char* p, size_t n)
{
    std::string s;
    // Octets outside printable ASCII show as '?', so a trace line never carries control
    // characters.
    for (size_t i = 0; i < n && s.size() < 80; ++i)
        s += (p[i] >= 0x20 && p[i] < 0x7F) ? p[i] : '?';
    return s;
}

}  // namespace

bool ParseAddressLine(const char* p, size_t n, StaticAddress* out, std::string* why)
{
    std::vector<std::string> f;
    size_t i = 0;
    // Runs of blanks separate fields; fields after the fifth are read but not kept.
    while (i < n) {
        while (i < n && IsBlank(p[i]))
            ++i;
        size_t start = i;
        while (i < n && !IsBlank(p[i]))
            ++i;
        // what follows the fifth field is a remark
        if (i > start && f.size() < 5)
            f.emplace_back(p + start, i - start);
    }
    if (f.size() != 5) {
        *why = "5 fields expected";
        return false;
    }
    StaticAddress a;
    // The top instance kMaxInstance is refused along with every value above it.
    if (!Decimal(f[0], kMaxInstance - 1, &a.device)) {
        *why = "device instance 0..4194302 expected";
        return false;
    }
    IpPort ip;
    size_t len = 0;
    if (IpAndPort(f[1], &ip)) {
        a.address = Address::FromIp(ip);
    } else if (HexOctets(f[1], 6, a.address.mac, &len) && len == 6) {
        a.address.macLen = 6;
        if (a.address.Ip().port == 0) {
            *why = "port 0";
            return false;
        }
    } else {
        *why = "address IPv4:port or 6 octets in hex expected";
        return false;
    }
    uint32_t net = 0;
    if (!Decimal(f[2], 65534, &net)) {
        *why = "network number 0..65534 expected";
        return false;
    }
    a.address.net = (uint16_t)net;
    // On network 0 the remote address is only checked for hex and is not stored, so len stays 0.
    if (net == 0) {
        // on our own network the device is its MAC: whatever is written here
        // ("00" from standard tools) names nothing
        if (!HexText(f[3])) {
            *why = "remote address in hex expected";
            return false;
        }
    } else if (f[3] == "0") {
        *why = "remote address expected for network " + f[2];
        return false;
    } else if (!HexOctets(f[3], kMaxMac, a.address.adr, &len)) {
        *why = "remote address of 1..7 octets in hex expected";
        return false;
    } else {
        a.address.len = (uint8_t)len;
    }
    uint32_t apdu = 0;
    // Anything above kMaxApdu fails in Decimal, and anything below 50 fails here.
    if (!Decimal(f[4], kMaxApdu, &apdu) || apdu < 50) {
        *why = "max APDU 50..1476 expected";
        return false;
    }
    a.maxApdu = apdu;
    *out = a;
    return true;
}

AddressFile ParseAddressFile(const char* p, size_t n)
{
    AddressFile f;
    f.present = true;
    // The first line naming a device wins; each later line for it is a fault that names the line
    // kept.
    std::map<uint32_t, unsigned> lineOf;  // device -> its line
    unsigned line = 0;
    size_t i = 0;
    // Only the first kAddressFileFaultsMax faults are stored with their text; the rest only raise
    // faultsNotKept.
    auto fault = [&f](unsigned l, const std::string& why, const char* text, size_t len) {
        if (f.faults.size() < kAddressFileFaultsMax)
            f.faults.push_back({l, why, Shown(text, len)});
        else
            ++f.faultsNotKept;
    };
    while (i < n) {
        size_t end = i;
        while (end < n && p[end] != '\n' && p[end] != '\r')
            ++end;
        // Line numbers count every line, blank and comment lines included, so they match what an
        // editor shows.
        ++line;
        const char* text = p + i;
        const size_t len = end - i;
        // CRLF is one line end
        i = end < n && p[end] == '\r' && end + 1 < n && p[end + 1] == '\n' ? end + 2 : end + 1;
        size_t first = 0;
        while (first < len && IsBlank(text[first]))
            ++first;
        // Lines of blanks only, or whose first non-blank is ';', are skipped without a fault.
        if (first == len || text[first] == ';')
            continue;
        StaticAddress a;
        std::string why;
        if (!ParseAddressLine(text, len, &a, &why)) {
            fault(line, why, text, len);
            continue;
        }
        a.line = line;
        auto seen = lineOf.emplace(a.device, line);
        if (!seen.second) {
            fault(line, "device " + std::to_string(a.device) + " already in line " + std::to_string(seen.first->second),
                  text, len);
            continue;
        }
        f.entries.push_back(a);
    }
    return f;
}

AddressFile ReadAddressFile(const std::string& path)
{
    AddressFile f;
    // without blocking: a FIFO would wait in open for a writer, for ever; the
    // kind is taken from the descriptor opened, so nothing can swap the file
    // between a look and the open
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    // Only ENOENT leaves present false with no error; any other failure to open marks the file
    // present with the strerror text.
    if (fd < 0) {
        if (errno != ENOENT) {
            f.present = true;
            f.error = strerror(errno);
        }
        return f;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        f.present = true;
        f.error = strerror(err);
        return f;
    }
    // A non-regular file is closed and marked notRegular, and none of it is read.
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        f.present = true;
        f.notRegular = true;
        return f;
    }
    std::string text;
    char buf[4096];
    bool cut = false;
    int err = 0;
    for (;;) {
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            err = errno;
            break;
        }
        if (got == 0)
            break;
        // The chunk that would pass the limit is appended only up to kAddressFileMax octets, and
        // reading stops there.
        if (text.size() + (size_t)got > kAddressFileMax) {
            text.append(buf, kAddressFileMax - text.size());
            cut = true;
            break;
        }
        text.append(buf, (size_t)got);
    }
    ::close(fd);
    if (err) {
        f.present = true;
        f.error = strerror(err);
        return f;
    }
    if (cut) {
        // the last line may be cut in two: it is not read
        size_t end = text.find_last_of("\r\n");
        // Everything from the last CR or LF on is dropped; a cut text with no line end at all
        // leaves nothing to parse.
        text.resize(end == std::string::npos ? 0 : end);
    }
    // f is replaced by the parse, which sets present, and cut is then put back on it.
    f = ParseAddressFile(text.data(), text.size());
    f.cut = cut;
    return f;
}

// A linear search; entries hold each device at most once, since ParseAddressFile refuses
// duplicates. The pointer stays valid while f is not changed.
const StaticAddress* FindStatic(const AddressFile& f, uint32_t device)
{
    for (const StaticAddress& a : f.entries)
        if (a.device == device)
            return &a;
    return nullptr;
}

}  // namespace bacnet
