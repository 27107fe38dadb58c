// An IEC 60870-5-101 peer for the tests, independent of the plug-in's code: its
// own FT1.2 framing and checksum, ASDU building, a primary link station (FCB
// alternation) and a receiver that checks every frame the line sends and keeps
// it for tshark.  It talks over a loopback TCP socket or the master of a pty
// pair.  The framing and the receiver serve either side; a secondary side only
// needs its own answers on top of them.
#ifndef IEC101_PEER_H
#define IEC101_PEER_H

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace iec101peer {

using Bytes = std::vector<uint8_t>;

inline int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Field lengths of the link (octets).
struct Lengths {
    unsigned link = 1;
    unsigned cot = 1;
    unsigned ca = 1;
    unsigned ioa = 2;
};

inline Bytes le(uint32_t v, unsigned n)
{
    Bytes b;
    for (unsigned i = 0; i < n; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return b;
}

inline Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline std::string hex(const Bytes& b)
{
    std::string s;
    char t[4];
    for (size_t i = 0; i < b.size(); ++i) {
        snprintf(t, sizeof t, i ? " %02X" : "%02X", b[i]);
        s += t;
    }
    return s;
}

// "68 09 09 68 ..." -> bytes
inline Bytes unhex(const std::string& s)
{
    Bytes b;
    for (size_t i = 0; i + 1 < s.size();) {
        if (s[i] == ' ') {
            ++i;
            continue;
        }
        b.push_back(static_cast<uint8_t>(strtoul(s.substr(i, 2).c_str(), nullptr, 16)));
        i += 2;
    }
    return b;
}

inline uint8_t sum8(const Bytes& b, size_t from, size_t n)
{
    unsigned s = 0;
    for (size_t i = from; i < from + n && i < b.size(); ++i)
        s += b[i];
    return static_cast<uint8_t>(s);
}

// ---- framing ----

inline Bytes fixedFrame(uint8_t c, uint32_t link, const Lengths& l)
{
    Bytes f = cat({{0x10, c}, le(link, l.link)});
    f.push_back(sum8(f, 1, 1 + l.link));
    f.push_back(0x16);
    return f;
}

// A fixed frame in variable form (L = link length + 1).
inline Bytes fixedVarFrame(uint8_t c, uint32_t link, const Lengths& l)
{
    uint8_t L = static_cast<uint8_t>(1 + l.link);
    Bytes f = cat({{0x68, L, L, 0x68, c}, le(link, l.link)});
    f.push_back(sum8(f, 4, L));
    f.push_back(0x16);
    return f;
}

// Variable frame around C, the link address and the ASDU.
inline Bytes varFrame(uint8_t c, uint32_t link, const Bytes& asdu, const Lengths& l)
{
    Bytes body = cat({{c}, le(link, l.link), asdu});
    uint8_t L = static_cast<uint8_t>(body.size());
    Bytes f = cat({{0x68, L, L, 0x68}, body});
    f.push_back(sum8(f, 4, L));
    f.push_back(0x16);
    return f;
}

// ASDU: type, VSQ, cause octet (with P/N and test bits) and originator,
// common address, then the objects as given.
inline Bytes asdu(uint8_t type, uint8_t vsq, uint8_t cause, uint32_t ca, const Bytes& objects, const Lengths& l,
                  uint8_t originator = 0)
{
    Bytes a = {type, vsq, cause};
    if (l.cot == 2)
        a.push_back(originator);
    return cat({a, le(ca, l.ca), objects});
}

// ---- received frames ----

struct Frame {
    enum Kind { Single, Fixed, Variable, Bad } kind = Bad;
    Bytes raw;      // the whole frame as received
    uint8_t c = 0;  // control field
    uint32_t link = 0;
    Bytes asdu;     // variable frame: the bytes after the link address
    std::string fault;
};

// Splits a byte stream into frames, checking lengths, start, checksum and end
// itself.  Bytes it cannot frame make a Bad frame of one byte.
class FrameParser {
public:
    explicit FrameParser(const Lengths& l) : l_(l) {}
    void feed(const uint8_t* p, size_t n) { buf_.insert(buf_.end(), p, p + n); }
    // The next complete frame, false while incomplete.
    bool take(Frame* f)
    {
        if (buf_.empty())
            return false;
        *f = Frame();
        size_t n = 0;
        uint8_t b0 = buf_[0];
        if (b0 == 0xE5) {
            f->kind = Frame::Single;
            n = 1;
        } else if (b0 == 0x10) {
            n = l_.link + 4;
            if (buf_.size() < n)
                return false;
            f->kind = Frame::Fixed;
            f->c = buf_[1];
            f->link = readLe(2, l_.link);
            if (sum8(buf_, 1, 1 + l_.link) != buf_[n - 2])
                bad(f, "checksum");
            else if (buf_[n - 1] != 0x16)
                bad(f, "end byte");
        } else if (b0 == 0x68) {
            if (buf_.size() < 4)
                return false;
            size_t L = buf_[1];
            n = L + 6;
            if (buf_[2] != L || buf_[3] != 0x68) {
                n = 1;
                bad(f, "variable header");
            } else {
                if (buf_.size() < n)
                    return false;
                f->kind = L == l_.link + 1 ? Frame::Fixed : Frame::Variable;
                f->c = buf_[4];
                f->link = readLe(5, l_.link);
                f->asdu.assign(buf_.begin() + 5 + l_.link, buf_.begin() + 4 + L);
                if (sum8(buf_, 4, L) != buf_[n - 2])
                    bad(f, "checksum");
                else if (buf_[n - 1] != 0x16)
                    bad(f, "end byte");
            }
        } else {
            n = 1;
            bad(f, "unexpected byte");
        }
        f->raw.assign(buf_.begin(), buf_.begin() + n);
        buf_.erase(buf_.begin(), buf_.begin() + n);
        return true;
    }
    size_t pending() const { return buf_.size(); }

private:
    uint32_t readLe(size_t pos, unsigned n) const
    {
        uint32_t v = 0;
        for (unsigned i = 0; i < n; ++i)
            v |= static_cast<uint32_t>(buf_[pos + i]) << (8 * i);
        return v;
    }
    static void bad(Frame* f, const char* why)
    {
        f->kind = Frame::Bad;
        f->fault = why;
    }
    Lengths l_;
    Bytes buf_;
};

// ---- the byte stream ----

// A connected stream: a TCP socket or a pty master (the peer owns the fd).
class Stream {
public:
    Stream() = default;
    explicit Stream(int fd) : fd_(fd) {}
    ~Stream() { close(); }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    void reset(int fd)
    {
        close();
        fd_ = fd;
    }
    int fd() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    void close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    bool write(const Bytes& b)
    {
        size_t off = 0;
        int64_t end = nowMs() + 2000;
        while (off < b.size() && nowMs() < end) {
            ssize_t n = ::write(fd_, b.data() + off, b.size() - off);
            if (n > 0) {
                off += static_cast<size_t>(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                pollfd p{fd_, POLLOUT, 0};
                ::poll(&p, 1, 10);
            } else {
                return false;
            }
        }
        return off == b.size();
    }
    // Bytes available within ms (at most one read); empty when none.  A pty
    // master reports EIO while the slave is closed: no data yet.
    Bytes read(int ms)
    {
        Bytes out;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0)
            return out;
        uint8_t buf[4096];
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n > 0)
            out.assign(buf, buf + n);
        else if (n < 0 && errno == EIO)
            ::poll(nullptr, 0, ms < 10 ? ms : 10);
        return out;
    }

private:
    int fd_ = -1;
};

// The master of a pty pair in raw mode; the line opens `slave`.
inline int openPtyMaster(std::string* slave)
{
    int m = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (m < 0)
        return -1;
    const char* name = nullptr;
    if (::grantpt(m) < 0 || ::unlockpt(m) < 0 || !(name = ::ptsname(m))) {
        ::close(m);
        return -1;
    }
    *slave = name;
    termios t{};
    if (::tcgetattr(m, &t) == 0) {
        ::cfmakeraw(&t);
        ::tcsetattr(m, TCSANOW, &t);
    }
    ::fcntl(m, F_SETFL, ::fcntl(m, F_GETFL) | O_NONBLOCK);
    return m;
}

// ---- the peer ----

// A peer on one stream: sends bytes, receives and checks frames, and keeps
// every frame the line sent.
class Peer {
public:
    explicit Peer(const Lengths& l = Lengths()) : l_(l), parser_(l) {}
    void attach(int fd) { stream_.reset(fd); }
    Stream& stream() { return stream_; }
    const Lengths& lengths() const { return l_; }

    bool send(const Bytes& b) { return stream_.write(b); }

    // The next frame within ms (what has already arrived is read with ms 0).
    bool next(Frame* f, int ms)
    {
        int64_t end = nowMs() + ms;
        for (bool first = true;; first = false) {
            if (parser_.take(f)) {
                received_.push_back(*f);
                return true;
            }
            int64_t left = end - nowMs();
            if (left <= 0 && !first)
                return false;
            Bytes b = stream_.read(static_cast<int>(left <= 0 ? 0 : left < 20 ? left : 20));
            if (b.empty() && left <= 0)
                return false;
            parser_.feed(b.data(), b.size());
        }
    }
    // Every frame that has arrived by now (waiting at most ms for the first).
    std::vector<Frame> drain(int ms = 0)
    {
        std::vector<Frame> out;
        Frame f;
        int wait = ms;
        while (next(&f, wait)) {
            out.push_back(f);
            wait = 0;
        }
        return out;
    }
    // Frames the line sent, in order, for tshark.
    const std::vector<Frame>& received() const { return received_; }

    // ---- primary station ----
    // Control field of a primary frame: PRM, then FCB/FCV for a frame with FCV
    // (the FCB alternates from the last one; a reset of the link clears it so
    // the first one after it carries FCB 1).
    uint8_t primaryC(uint8_t fc, bool fcv)
    {
        uint8_t c = static_cast<uint8_t>(0x40 | fc);
        if (fcv) {
            fcb_ ^= 0x20;
            c |= 0x10 | fcb_;
        }
        lastC_ = c;
        return c;
    }
    uint8_t lastC() const { return lastC_; }
    void resetFcb() { fcb_ = 0; }
    Bytes resetLink(uint32_t link)
    {
        resetFcb();
        return fixedFrame(primaryC(0, false), link, l_);
    }
    Bytes requestStatus(uint32_t link) { return fixedFrame(primaryC(9, false), link, l_); }
    Bytes userData(uint32_t link, const Bytes& a, uint8_t fc = 3) { return varFrame(primaryC(fc, fc == 3), link, a, l_); }

    // ---- secondary station ----
    // Control field of an answer: ACD and DFC, the function code, no PRM.
    static uint8_t secondaryC(uint8_t fc, bool acd = false, bool dfc = false)
    {
        return static_cast<uint8_t>((acd ? 0x20 : 0) | (dfc ? 0x10 : 0) | fc);
    }
    Bytes ack(uint32_t link, bool acd = false) { return fixedFrame(secondaryC(0, acd), link, l_); }
    Bytes linkStatus(uint32_t link, bool acd = false) { return fixedFrame(secondaryC(11, acd), link, l_); }
    Bytes noData(uint32_t link, bool acd = false) { return fixedFrame(secondaryC(9, acd), link, l_); }
    Bytes answerData(uint32_t link, const Bytes& a, bool acd = false) { return varFrame(secondaryC(8, acd), link, a, l_); }

private:
    Lengths l_;
    Stream stream_;
    FrameParser parser_;
    std::vector<Frame> received_;
    uint8_t fcb_ = 0;
    uint8_t lastC_ = 0;
};

// ---- tshark ----

// Frames through text2pcap as TCP payloads from port src to port dst, then
// tshark with prefs and "-T fields" args: one '|'-separated line per frame it
// read in *lines.  Returns "" or which tool failed; leaves no file in dir.
inline std::string tsharkLines(const std::vector<Bytes>& frames, const std::string& src, const std::string& dst,
                               const std::string& prefs, const std::string& fieldArgs, const std::string& dir,
                               std::vector<std::string>* lines)
{
    const std::string txt = dir + "/frames.txt", pcap = dir + "/frames.pcap", out = dir + "/tshark.txt";
    {
        std::ofstream f(txt, std::ios::trunc);
        for (const Bytes& b : frames) {
            f << "0000";
            char t[4];
            for (uint8_t x : b) {
                snprintf(t, sizeof t, " %02x", x);
                f << t;
            }
            f << "\n\n";
        }
    }
    std::string cmd = "text2pcap -q -T " + src + "," + dst + " '" + txt + "' '" + pcap + "' >/dev/null 2>&1";
    int rc = system(cmd.c_str());
    ::unlink(txt.c_str());
    if (rc != 0)
        return "text2pcap failed";
    cmd = "tshark -n -r '" + pcap + "'" + prefs + " -T fields -E separator='|' " + fieldArgs + " > '" + out +
          "' 2>/dev/null";
    rc = system(cmd.c_str());
    ::unlink(pcap.c_str());
    std::ifstream in(out);
    std::string line;
    while (rc == 0 && std::getline(in, line))
        lines->push_back(line);
    ::unlink(out.c_str());
    return rc == 0 ? "" : "tshark failed";
}

// Decodes the frames with tshark (IEC 60870-5-101 over a made-up TCP port, the
// length preferences of the line).  Returns "" when every frame decodes as
// IEC 101 with no malformed field or expert error, else what tshark said.
// tshark's options for IEC 101 on port 24101 at the line's field lengths.
inline std::string tsharkPrefs(const Lengths& l)
{
    auto octets = [](unsigned n) { return std::to_string(n) + " octet"; };
    return " -d tcp.port==24101,iec60870_101 -o 'iec60870_101.linkaddr_len:" + octets(l.link) +
           "' -o 'iec60870_101.cot_len:" + octets(l.cot) + "' -o 'iec60870_101.asdu_addr_len:" + octets(l.ca) +
           "' -o 'iec60870_101.asdu_ioa_len:" + octets(l.ioa) + "'";
}

inline std::string tsharkCheck(const std::vector<Bytes>& frames, const Lengths& l, const std::string& dir)
{
    if (frames.empty())
        return "";
    const std::string prefs = tsharkPrefs(l);
    // one line per frame: its protocols, a malformed field, expert severities
    std::vector<std::string> lines;
    std::string report = tsharkLines(frames, "24101", "24102", prefs,
                                     "-e frame.protocols -e _ws.malformed -e _ws.expert.severity", dir, &lines);
    if (!report.empty())
        return report;
    size_t count = 0;
    for (const std::string& line : lines) {
        ++count;
        size_t bar = line.find('|');
        std::string protocols = line.substr(0, bar);
        std::string rest = bar == std::string::npos ? "" : line.substr(bar + 1);
        if (protocols.find("iec60870_101") == std::string::npos || rest != "|")
            report += "frame " + std::to_string(count) + " (" + (count <= frames.size() ? hex(frames[count - 1]) : "?") +
                      "): " + line + "\n";
    }
    if (count != frames.size())
        report += "tshark saw " + std::to_string(count) + " of " + std::to_string(frames.size()) + " frames\n";
    return report;
}

}  // namespace iec101peer

#endif  // IEC101_PEER_H
