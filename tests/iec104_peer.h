// An IEC 104 APCI peer for the tests, written independently of the plug-in:
// its own framing, sequence numbers and U answers over one loopback TCP
// socket, in either TCP role (it connects to a line's server, or the test
// accepts a line's client and hands the socket over).  A reader thread
// records every APDU of both directions; acknowledgements are automatic (by
// w, like a station) or withheld; scripted frames are sent whole or split.
#ifndef IEC104_PEER_H
#define IEC104_PEER_H

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace iec104peer {

// One APDU as it went over the wire, from its start byte.
struct Apdu {
    std::vector<uint8_t> bytes;
    bool fromPeer = false;   // written by the peer (else by the line)
    uint64_t seq = 0;        // order of recording, from 1
    double at = 0;           // steady clock when recorded, seconds

    char format() const
    {
        if (bytes.size() < 6)
            return '?';
        if ((bytes[2] & 1) == 0)
            return 'I';
        return (bytes[2] & 3) == 1 ? 'S' : 'U';
    }
    uint16_t ns() const { return static_cast<uint16_t>(((bytes[2] >> 1) | (bytes[3] << 7)) & 0x7FFF); }
    uint16_t nr() const { return static_cast<uint16_t>(((bytes[4] >> 1) | (bytes[5] << 7)) & 0x7FFF); }
    uint8_t u() const { return bytes.size() >= 3 ? bytes[2] : 0; }
    // ASDU octets after the control field (type at 0).
    std::vector<uint8_t> asdu() const
    {
        return bytes.size() > 6 ? std::vector<uint8_t>(bytes.begin() + 6, bytes.end()) : std::vector<uint8_t>();
    }
    uint8_t type() const { return bytes.size() > 6 ? bytes[6] : 0; }
};

enum : uint8_t {
    STARTDT_ACT = 0x07, STARTDT_CON = 0x0B, STOPDT_ACT = 0x13,
    STOPDT_CON = 0x23, TESTFR_ACT = 0x43, TESTFR_CON = 0x83,
};

class Peer {
public:
    // Takes over a connected socket and starts reading.
    // answerStart false: the first STARTDT act, which may come at once, is
    // already left unanswered.
    explicit Peer(int fd, bool answerStart = true) : fd_(fd)
    {
        // each frame leaves when written, as a station's would
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        answerStartDt = answerStart;
        reader_ = std::thread([this] { readLoop(); });
    }
    ~Peer() { close(); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // ---- behaviour (set before the line sends) ----
    std::atomic<bool> autoAck{true};      // S frame once w I frames are unacknowledged
    std::atomic<int> w{8};
    std::atomic<bool> answerStartDt{true};  // STARTDT act -> con (peer as server)
    std::atomic<bool> answerStopDt{true};   // STOPDT act -> con
    std::atomic<bool> answerTestFr{true};   // TESTFR act -> con

    // ---- sending ----
    bool sendU(uint8_t c1) { return sendFrame({0x68, 0x04, c1, 0, 0, 0}); }
    // S frame acknowledging everything received so far, or N(R) nr.
    bool sendS()
    {
        std::lock_guard<std::mutex> g(mu_);
        return sendLocked(sFrame(vr_));
    }
    bool sendS(uint16_t nr) { return sendFrame(sFrame(nr)); }
    // I frame with the peer's own V(S), and V(R) as N(R) (while acknowledging
    // automatically; otherwise the N(R) last sent); asdu from the type octet.
    bool sendI(const std::vector<uint8_t>& asdu)
    {
        std::lock_guard<std::mutex> g(mu_);
        std::vector<uint8_t> f = iFrame(vs_, autoAck ? vr_ : ackedVr_, asdu);
        vs_ = (vs_ + 1) & 0x7FFF;
        return sendLocked(f);
    }
    // As sendI, once fewer than k of the peer's I frames are unacknowledged by
    // the line (a sender that keeps the window k); false when the window has
    // not opened within ms.
    bool sendIWindow(const std::vector<uint8_t>& asdu, int k, int ms)
    {
        std::unique_lock<std::mutex> g(mu_);
        if (!cv_.wait_for(g, std::chrono::milliseconds(ms),
                          [&] { return closed_ || ((vs_ - lineAck_) & 0x7FFF) < static_cast<unsigned>(k); }) ||
            closed_)
            return false;
        std::vector<uint8_t> f = iFrame(vs_, autoAck ? vr_ : ackedVr_, asdu);
        vs_ = (vs_ + 1) & 0x7FFF;
        return sendLocked(f);
    }
    // Waits until the line has acknowledged every I frame the peer sent.
    bool waitAllAcked(int ms)
    {
        std::unique_lock<std::mutex> g(mu_);
        return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return lineAck_ == vs_; });
    }
    // For each acknowledgement of the line that moved N(R): how many of the
    // peer's I frames it acknowledged.
    std::vector<unsigned> ackCovers()
    {
        std::lock_guard<std::mutex> g(mu_);
        return covers_;
    }
    // I frame with chosen sequence numbers; V(S) is not changed.
    bool sendIAt(uint16_t ns, uint16_t nr, const std::vector<uint8_t>& asdu)
    {
        return sendFrame(iFrame(ns, nr, asdu));
    }
    // Raw bytes, in writes of `chunk` bytes (0: one write); not recorded.
    bool sendRaw(const std::vector<uint8_t>& bytes, size_t chunk = 0)
    {
        std::lock_guard<std::mutex> g(mu_);
        return writeAll(bytes, chunk);
    }
    void setVs(uint16_t v)
    {
        std::lock_guard<std::mutex> g(mu_);
        vs_ = v & 0x7FFF;
    }
    void setVr(uint16_t v)
    {
        std::lock_guard<std::mutex> g(mu_);
        vr_ = v & 0x7FFF;
        ackedVr_ = vr_;
    }
    uint16_t vr()
    {
        std::lock_guard<std::mutex> g(mu_);
        return vr_;
    }

    // ---- what was recorded ----
    std::vector<Apdu> apdus()
    {
        std::lock_guard<std::mutex> g(mu_);
        return log_;
    }
    uint64_t seq()
    {
        std::lock_guard<std::mutex> g(mu_);
        return log_.empty() ? 0 : log_.back().seq;
    }
    // APDUs the line sent after seq that match.
    std::vector<Apdu> fromLine(const std::function<bool(const Apdu&)>& pred = nullptr, uint64_t since = 0)
    {
        std::vector<Apdu> out;
        std::lock_guard<std::mutex> g(mu_);
        for (const Apdu& a : log_)
            if (!a.fromPeer && a.seq > since && (!pred || pred(a)))
                out.push_back(a);
        return out;
    }
    // Waits until `count` APDUs from the line after seq match; false at ms.
    bool waitLine(const std::function<bool(const Apdu&)>& pred, int ms, size_t count = 1, uint64_t since = 0)
    {
        std::unique_lock<std::mutex> g(mu_);
        return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] {
            size_t n = 0;
            for (const Apdu& a : log_)
                n += !a.fromPeer && a.seq > since && pred(a);
            return n >= count;
        });
    }
    bool waitU(uint8_t c1, int ms, uint64_t since = 0)
    {
        return waitLine([c1](const Apdu& a) { return a.format() == 'U' && a.u() == c1; }, ms, 1, since);
    }
    // Waits until the line closes the connection.
    bool waitClosed(int ms)
    {
        std::unique_lock<std::mutex> g(mu_);
        return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return closed_; });
    }
    bool closed()
    {
        std::lock_guard<std::mutex> g(mu_);
        return closed_;
    }
    void close()
    {
        if (fd_ >= 0)
            ::shutdown(fd_, SHUT_RDWR);
        if (reader_.joinable())
            reader_.join();
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

    static std::vector<uint8_t> iFrame(uint16_t ns, uint16_t nr, const std::vector<uint8_t>& asdu)
    {
        std::vector<uint8_t> f = {0x68, static_cast<uint8_t>(4 + asdu.size()), static_cast<uint8_t>(ns << 1),
                                  static_cast<uint8_t>(ns >> 7), static_cast<uint8_t>(nr << 1),
                                  static_cast<uint8_t>(nr >> 7)};
        f.insert(f.end(), asdu.begin(), asdu.end());
        return f;
    }
    static std::vector<uint8_t> sFrame(uint16_t nr)
    {
        return {0x68, 0x04, 0x01, 0x00, static_cast<uint8_t>(nr << 1), static_cast<uint8_t>(nr >> 7)};
    }

private:
    bool sendFrame(const std::vector<uint8_t>& f)
    {
        std::lock_guard<std::mutex> g(mu_);
        return sendLocked(f);
    }
    bool sendLocked(const std::vector<uint8_t>& f)
    {
        if (!writeAll(f, 0))
            return false;
        if (f.size() >= 6 && (f[2] & 3) != 3)
            ackedVr_ = static_cast<uint16_t>(((f[4] >> 1) | (f[5] << 7)) & 0x7FFF);
        record(f, true);
        return true;
    }
    bool writeAll(const std::vector<uint8_t>& bytes, size_t chunk)
    {
        size_t off = 0;
        while (off < bytes.size()) {
            size_t n = chunk ? std::min(chunk, bytes.size() - off) : bytes.size() - off;
            ssize_t r = ::send(fd_, bytes.data() + off, n, MSG_NOSIGNAL);
            if (r <= 0)
                return false;
            off += static_cast<size_t>(r);
        }
        return true;
    }
    void record(const std::vector<uint8_t>& f, bool fromPeer)
    {
        Apdu a;
        a.bytes = f;
        a.fromPeer = fromPeer;
        a.seq = ++seq_;
        a.at = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        log_.push_back(a);
        cv_.notify_all();
    }
    // One APDU from the line: recorded, then answered as a station would.
    void take(const std::vector<uint8_t>& f)
    {
        std::lock_guard<std::mutex> g(mu_);
        record(f, false);
        Apdu a;
        a.bytes = f;
        if (a.format() == 'I' || a.format() == 'S') {
            const unsigned covered = (a.nr() - lineAck_) & 0x7FFF;
            if (covered != 0) {
                covers_.push_back(covered);
                lineAck_ = a.nr();
            }
        }
        switch (a.format()) {
        case 'I':
            vr_ = (a.ns() + 1) & 0x7FFF;
            if (autoAck && ((vr_ - ackedVr_) & 0x7FFF) >= static_cast<unsigned>(w.load()))
                sendLocked(sFrame(vr_));
            break;
        case 'U':
            if (a.u() == STARTDT_ACT && answerStartDt)
                sendLocked({0x68, 4, STARTDT_CON, 0, 0, 0});
            else if (a.u() == STOPDT_ACT && answerStopDt)
                sendLocked({0x68, 4, STOPDT_CON, 0, 0, 0});
            else if (a.u() == TESTFR_ACT && answerTestFr)
                sendLocked({0x68, 4, TESTFR_CON, 0, 0, 0});
            break;
        default:
            break;
        }
    }
    void readLoop()
    {
        std::vector<uint8_t> buf;
        uint8_t tmp[4096];
        for (;;) {
            ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
            if (n <= 0)
                break;
            buf.insert(buf.end(), tmp, tmp + n);
            for (;;) {
                while (!buf.empty() && buf[0] != 0x68)
                    buf.erase(buf.begin());
                if (buf.size() < 2 || buf.size() < static_cast<size_t>(buf[1]) + 2)
                    break;
                std::vector<uint8_t> f(buf.begin(), buf.begin() + buf[1] + 2);
                buf.erase(buf.begin(), buf.begin() + buf[1] + 2);
                take(f);
            }
        }
        std::lock_guard<std::mutex> g(mu_);
        closed_ = true;
        cv_.notify_all();
    }

    int fd_;
    std::thread reader_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Apdu> log_;
    uint64_t seq_ = 0;
    uint16_t vs_ = 0, vr_ = 0, ackedVr_ = 0;
    uint16_t lineAck_ = 0;            // the line's last N(R)
    std::vector<unsigned> covers_;   // frames each of its acknowledgements covered
    bool closed_ = false;
};

// Writes the APDUs as one TCP segment each (port 2404, as tshark's
// IEC 60870-5-104 dissector expects) to the capture file pcap; false when
// text2pcap fails.
inline bool writePcap(const std::vector<std::vector<uint8_t>>& apdus, const std::string& dir, const std::string& pcap)
{
    const std::string txt = dir + "/apdus.txt";
    {
        std::ofstream f(txt, std::ios::trunc);
        for (const std::vector<uint8_t>& b : apdus) {
            f << "0000";
            char t[4];
            for (uint8_t x : b) {
                snprintf(t, sizeof t, " %02x", x);
                f << t;
            }
            f << "\n\n";
        }
    }
    const std::string cmd = "text2pcap -q -T 40000,2404 '" + txt + "' '" + pcap + "' >/dev/null 2>&1";
    const int rc = system(cmd.c_str());
    ::unlink(txt.c_str());
    return rc == 0;
}

// The fields (tshark -e names) of each APDU as tshark decodes them, one line
// per APDU with the fields joined by '|'; {"tshark failed"} when it fails.
inline std::vector<std::string> tsharkFields(const std::vector<std::vector<uint8_t>>& apdus, const std::string& dir,
                                             const std::vector<std::string>& fields)
{
    const std::string pcap = dir + "/fields.pcap", out = dir + "/fields.txt";
    if (!writePcap(apdus, dir, pcap))
        return {"tshark failed"};
    std::string cmd = "tshark -n -r '" + pcap + "' -T fields -E separator='|'";
    for (const std::string& f : fields)
        cmd += " -e " + f;
    const int rc = system((cmd + " > '" + out + "' 2>/dev/null").c_str());
    ::unlink(pcap.c_str());
    std::vector<std::string> lines;
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    ::unlink(out.c_str());
    if (rc != 0)
        return {"tshark failed"};
    return lines;
}

// Decodes the APDUs with tshark (IEC 60870-5-104 on TCP port 2404, its
// default lengths).  Returns "" when tshark sees as many APDUs as given, each
// as iec60870_104 (I frames also as iec60870_asdu) without a malformed
// field; else what it saw.
inline std::string tsharkCheck(const std::vector<std::vector<uint8_t>>& apdus, const std::string& dir)
{
    if (apdus.empty())
        return "";
    const std::string pcap = dir + "/apdus.pcap", out = dir + "/tshark.txt";
    if (!writePcap(apdus, dir, pcap))
        return "text2pcap failed";
    const std::string cmd = "tshark -n -r '" + pcap +
                            "' -T fields -E separator='|' -e frame.protocols -e _ws.malformed > '" + out +
                            "' 2>/dev/null";
    const int rc = system(cmd.c_str());
    ::unlink(pcap.c_str());
    if (rc != 0)
        return "tshark failed";
    std::ifstream in(out);
    std::string line, report;
    size_t count = 0;
    while (std::getline(in, line)) {
        const std::vector<uint8_t>& a = apdus[count < apdus.size() ? count : apdus.size() - 1];
        ++count;
        const bool iFormat = a.size() > 6 && (a[2] & 1) == 0;
        const std::string protocols = line.substr(0, line.find('|'));
        const std::string want = iFormat ? "iec60870_104:iec60870_asdu" : "iec60870_104";
        if (protocols.size() < want.size() || protocols.compare(protocols.size() - want.size(), want.size(), want) ||
            line.substr(line.find('|') + 1) != "")
            report += "APDU " + std::to_string(count) + ": " + line + "\n";
    }
    ::unlink(out.c_str());
    if (count != apdus.size())
        report += "tshark saw " + std::to_string(count) + " of " + std::to_string(apdus.size()) + " APDUs\n";
    return report;
}

inline std::vector<std::vector<uint8_t>> bytesOf(const std::vector<Apdu>& apdus)
{
    std::vector<std::vector<uint8_t>> out;
    for (const Apdu& a : apdus)
        out.push_back(a.bytes);
    return out;
}

}  // namespace iec104peer

#endif
