// Independent Modbus peers of the tests: the test's own framing (CRC, LRC,
// MBAP, written here and not taken from the plug-in), a libmodbus server on
// loopback TCP or a pty, a pymodbus server process (TCP, RTU or ASCII), a
// socat pty pair, runs of mbpoll, a raw TCP client, and the tshark check of
// recorded frames.
#ifndef MODBUS_PEER_H
#define MODBUS_PEER_H

#include <errno.h>
#include <fcntl.h>
#include <modbus/modbus.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "iec101_peer.h"
#include "proc_util.h"
#include "test_net_util.h"

extern char** environ;

namespace mbpeer {

using iec101peer::Bytes;
using iec101peer::hex;
using testnet::nowMs;

// ---- the test's own framing ----

inline uint16_t crc16(const Bytes& b, size_t n)
{
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= b[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

// The bytes with their CRC, low byte first.
inline Bytes rtu(Bytes b)
{
    uint16_t c = crc16(b, b.size());
    b.push_back(static_cast<uint8_t>(c));
    b.push_back(static_cast<uint8_t>(c >> 8));
    return b;
}

inline uint8_t lrc(const Bytes& b)
{
    unsigned s = 0;
    for (uint8_t x : b)
        s += x;
    return static_cast<uint8_t>(-s);
}

// ':' + hex pairs (upper case unless lower) + LRC + CR LF.
inline Bytes ascii(const Bytes& b, bool lower = false)
{
    Bytes all = b;
    all.push_back(lrc(b));
    std::string s = ":";
    char t[4];
    for (uint8_t x : all) {
        snprintf(t, sizeof t, lower ? "%02x" : "%02X", x);
        s += t;
    }
    s += "\r\n";
    return Bytes(s.begin(), s.end());
}

inline Bytes be16(unsigned v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
inline Bytes le16(unsigned v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }

// MBAP header (length = unit + pdu) and the pdu after the unit.
inline Bytes mbap(unsigned trans, uint8_t unit, const Bytes& pdu, bool big = true, unsigned proto = 0, int length = -1)
{
    auto f = big ? be16 : le16;
    Bytes b = iec101peer::cat({f(trans), f(proto), f(length < 0 ? static_cast<unsigned>(pdu.size() + 1) : length)});
    b.push_back(unit);
    b.insert(b.end(), pdu.begin(), pdu.end());
    return b;
}

inline uint32_t floatBits(float f)
{
    uint32_t v;
    memcpy(&v, &f, 4);
    return v;
}

// ---- processes ----

using testproc::Proc;
using testproc::run;
using testproc::SocatPair;

// ---- libmodbus servers ----

// A libmodbus server on a thread: TCP on a loopback port, or RTU on a serial
// device.  It answers unit `unit` (TCP: any unit unless strict) from its
// mapping; paused, it reads requests and answers nothing.  Every request it
// got is kept, raw.
class LmServer {
public:
    ~LmServer() { stop(); }
    bool startTcp(int unit = 1)
    {
        port = testnet::freePort();
        ctx_ = modbus_new_tcp("127.0.0.1", port);
        if (!ctx_)
            return false;
        listen_ = modbus_tcp_listen(ctx_, 1);
        if (listen_ < 0)
            return false;
        tcp_ = true;
        return begin(unit);
    }
    bool startRtu(const std::string& device, int unit = 1)
    {
        ctx_ = modbus_new_rtu(device.c_str(), 9600, 'N', 8, 1);
        if (!ctx_)
            return false;
        if (modbus_connect(ctx_) < 0)
            return false;
        return begin(unit);
    }
    void stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (ctx_) {
            modbus_close(ctx_);
            modbus_free(ctx_);
            ctx_ = nullptr;
        }
        if (listen_ >= 0)
            ::close(listen_);
        listen_ = -1;
        if (map_)
            modbus_mapping_free(map_);
        map_ = nullptr;
    }
    // The mapping under the server's lock.
    template <class F>
    void with(F f)
    {
        std::lock_guard<std::mutex> g(mu_);
        f(map_);
    }
    void setPaused(bool p) { paused_ = p; }
    std::vector<Bytes> requests()
    {
        std::lock_guard<std::mutex> g(mu_);
        return requests_;
    }
    size_t requestCount()
    {
        std::lock_guard<std::mutex> g(mu_);
        return requests_.size();
    }
    // Waits until the server has answered n requests in all.
    bool waitRequests(size_t n, int ms)
    {
        int64_t end = nowMs() + ms;
        while (requestCount() < n) {
            if (nowMs() > end)
                return false;
            ::poll(nullptr, 0, 5);
        }
        return true;
    }
    uint16_t port = 0;

private:
    bool begin(int unit)
    {
        map_ = modbus_mapping_new(65535, 65535, 65535, 65535);
        if (!map_)
            return false;
        modbus_set_slave(ctx_, unit);
        modbus_set_indication_timeout(ctx_, 0, 50000);
        thread_ = std::thread([this] { loop(); });
        return true;
    }
    void loop()
    {
        uint8_t q[MODBUS_TCP_MAX_ADU_LENGTH];
        bool connected = !tcp_;
        while (!stop_) {
            if (!connected) {
                pollfd p{listen_, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0)
                    continue;
                int fd = ::accept(listen_, nullptr, nullptr);
                if (fd < 0)
                    continue;
                modbus_set_socket(ctx_, fd);
                connected = true;
            }
            int n = modbus_receive(ctx_, q);
            if (n < 0) {
                if (tcp_ && errno != ETIMEDOUT) {
                    ::close(modbus_get_socket(ctx_));
                    connected = false;
                }
                continue;
            }
            if (n == 0)
                continue;
            std::lock_guard<std::mutex> g(mu_);
            requests_.emplace_back(q, q + n);
            if (!paused_)
                modbus_reply(ctx_, q, n, map_);
        }
        if (tcp_ && connected)
            ::close(modbus_get_socket(ctx_));
    }
    modbus_t* ctx_ = nullptr;
    modbus_mapping_t* map_ = nullptr;
    int listen_ = -1;
    bool tcp_ = false;
    std::thread thread_;
    std::mutex mu_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> paused_{false};
    std::vector<Bytes> requests_;
};

// A libmodbus client context, freed with its owner; slave 1.
struct LmClient {
    modbus_t* ctx;
    explicit LmClient(modbus_t* c) : ctx(c)
    {
        if (ctx)
            modbus_set_slave(ctx, 1);
    }
    ~LmClient() { close(); }
    LmClient(const LmClient&) = delete;
    LmClient& operator=(const LmClient&) = delete;
    // Connects, retrying (and reading one register to see that it is served)
    // until ms have passed.
    bool connect(int ms)
    {
        if (!ctx)
            return false;
        int64_t end = nowMs() + ms;
        for (;;) {
            uint16_t w;
            if (modbus_connect(ctx) == 0 && modbus_read_registers(ctx, 0, 1, &w) == 1)
                return true;
            modbus_close(ctx);
            if (nowMs() >= end)
                return false;
            ::poll(nullptr, 0, 50);
        }
    }
    void close()
    {
        if (ctx) {
            modbus_close(ctx);
            modbus_free(ctx);
        }
        ctx = nullptr;
    }
};

// ---- pymodbus server ----

// The pymodbus server process of tests/modbus_pyserver.py: "tcp PORT",
// "rtu DEVICE" or "ascii DEVICE", with initial tables ("hr=ADDR:V,V,..."
// etc.).  It prints "READY" and one line "W fc addr v,v,..." per write.
class PyServer {
public:
    bool start(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = {"/usr/bin/python3", std::string(KVO_SOURCE_DIR) + "/tests/modbus_pyserver.py"};
        argv.insert(argv.end(), args.begin(), args.end());
        if (!proc_.start(argv))
            return false;
        return proc_.waitFor("READY", 15000);
    }
    // The next write line "W fc addr values" within ms.
    bool nextWrite(std::string* w, int ms) { return proc_.waitFor("W ", ms, w); }
    Proc& proc() { return proc_; }

private:
    Proc proc_;
};

// ---- raw TCP client ----

// A client that sends bytes as given and reads what comes back.
class RawClient {
public:
    bool connect(uint16_t port, int ms = 5000)
    {
        int fd = testnet::connectWithin(port, ms);
        if (fd < 0)
            return false;
        s_.reset(fd);
        return true;
    }
    // Connects and sends probe until its answer (n bytes) comes: a server
    // line drops a client that came while it was reopening.
    bool connectServed(uint16_t port, const Bytes& probe, size_t n, int ms = 5000)
    {
        for (int64_t end = nowMs() + ms; nowMs() < end;) {
            if (connect(port, 1000) && send(probe) && recv(n, 500).size() >= n)
                return true;
            s_.close();
        }
        return false;
    }
    bool send(const Bytes& b) { return s_.write(b); }
    // At least n bytes within ms, or what came.
    Bytes recv(size_t n, int ms)
    {
        Bytes out;
        int64_t end = nowMs() + ms;
        while (out.size() < n) {
            int64_t left = end - nowMs();
            if (left <= 0)
                break;
            Bytes b = s_.read(static_cast<int>(left));
            out.insert(out.end(), b.begin(), b.end());
        }
        return out;
    }
    iec101peer::Stream& stream() { return s_; }

private:
    iec101peer::Stream s_;
};

// ---- tshark ----

// Decodes frames with tshark (requests, or answers with fromServer): TCP
// frames with the server side as port 502,
// RTU frames as mbrtu on a TCP port with CRC verification.  check(i, fields)
// gets, per frame, "protocols|function|reference|count|malformed|expert";
// returns "" when every frame decodes with no malformed field or expert
// warning and check accepts it, else what went wrong.
inline std::string tsharkFrames(const std::vector<Bytes>& frames, bool rtuFrames, const std::string& dir,
                                std::function<std::string(size_t, const std::string&)> check,
                                bool fromServer = false)
{
    if (frames.empty())
        return "no frames";
    // requests travel from the client (port 40000) to the server, answers back
    const std::string server = rtuFrames ? "5020" : "502", client = "40000";
    const std::string prefs = rtuFrames ? " -d tcp.port==5020,mbrtu -o mbrtu.crc_verification:TRUE" : "";
    std::vector<std::string> lines;
    std::string report = iec101peer::tsharkLines(
        frames, fromServer ? server : client, fromServer ? client : server, prefs,
        "-e frame.protocols -e modbus.func_code -e modbus.reference_num -e modbus.word_cnt -e modbus.bit_cnt "
        "-e _ws.malformed -e _ws.expert.severity",
        dir, &lines);
    if (!report.empty())
        return report;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string why = check(i, lines[i]);
        if (!why.empty())
            report += "frame " + std::to_string(i + 1) + " (" +
                      (i < frames.size() ? hex(frames[i]) : std::string("?")) + "): " + why + " [" + lines[i] + "]\n";
    }
    if (lines.size() != frames.size())
        report += "tshark saw " + std::to_string(lines.size()) + " of " + std::to_string(frames.size()) + " frames\n";
    return report;
}

// Splits a tshark fields line.
inline std::vector<std::string> fields(const std::string& line)
{
    std::vector<std::string> f;
    size_t start = 0;
    for (;;) {
        size_t bar = line.find('|', start);
        f.push_back(line.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos)
            return f;
        start = bar + 1;
    }
}

}  // namespace mbpeer

#endif  // MODBUS_PEER_H
