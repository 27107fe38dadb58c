// A line of the built IEC 104 plug-in run by the host stand-in, with the
// test's APCI peer connected over loopback TCP in either TCP role.
#ifndef IEC104_LINK_UTIL_H
#define IEC104_LINK_UTIL_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Host.h"
#include "iec104_peer.h"
#include "iec104_peer_asdu.h"
#include "iec104_test_util.h"

namespace iec104test {

const char kConnected[] = "CMek104::Connect. Соединение установлено";
// Send, parse and all-send traces (bits 1, 4, 15), with the level-2 errors.
const char kTraceMask[] = "DEBUG_MASK=8012\n";

struct LinkT {
    TempCwd cwd;
    std::unique_ptr<kvohost::Host> host;
    std::unique_ptr<Listener> lis;   // client line: where it connects
    std::unique_ptr<iec104peer::Peer> peer;
    uint16_t port = 0;
    bool server = false;
    bool answerStartDt = true;   // the peer's, from its connection on

    // times: t0, t1, t2, t3 in seconds; more: further line properties, each
    // with a leading comma; otherLines: further lines of the configuration
    LinkT(bool asServer, const std::string& devices, const std::string& more = "",
          const char* times = R"("t0": 1, "t1": 3, "t2": 1, "t3": 5)", const char* mask = kTraceMask)
        : server(asServer)
    {
        cwd.writeIni(mask, "KvoOrv104.ini");
        Config cfg;
        cfg.devices = devices;
        if (server) {
            port = freePort();
            cfg.props = R"("driver": "TcpServer", "port": )" + std::to_string(port);
        } else {
            lis.reset(new Listener());
            port = lis->port;
            cfg.props = R"("driver": "TcpClient", "IPaddress": "127.0.0.1", "port": )" + std::to_string(port);
        }
        cfg.props += std::string(", ") + times + more;
        host = kvohost::Host::fromText(cfg.json(), hostOptions());
    }
    ~LinkT()
    {
        if (host)
            host->stop(5000);
        peer.reset();
    }
    // Starts the line, connects the peer and starts data transfer in the
    // line's role (the peer asks a server, a client asks the peer).
    bool started()
    {
        if (!start())
            return false;
        if (server) {
            if (!peer->sendU(iec104peer::STARTDT_ACT))
                return false;
            return peer->waitU(iec104peer::STARTDT_CON, 30000);
        }
        return peer->waitU(iec104peer::STARTDT_ACT, 30000);
    }
    // The decoded I frames of the line after seq.
    std::vector<iec104peer::PeerAsdu> sent(uint64_t since = 0)
    {
        std::vector<iec104peer::PeerAsdu> out;
        for (const iec104peer::Apdu& a :
             peer->fromLine([](const iec104peer::Apdu& x) { return x.format() == 'I'; }, since))
            out.push_back(iec104peer::DecodeAsdu(a.asdu()));
        return out;
    }
    bool waitSent(const std::function<bool(const iec104peer::PeerAsdu&)>& pred, size_t count, uint64_t since,
                  int ms = 30000)
    {
        return peer->waitLine(
            [&](const iec104peer::Apdu& a) { return a.format() == 'I' && pred(iec104peer::DecodeAsdu(a.asdu())); },
            ms, count, since);
    }
    // Starts the line and connects the peer; false when it did not connect.
    bool start()
    {
        if (host->start() != 1)
            return false;
        return reconnect(0);
    }
    bool reconnect(uint64_t since)
    {
        if (!server) {
            int fd = acceptWithin(lis->fd, 30000);
            if (fd < 0)
                return false;
            peer.reset(new iec104peer::Peer(fd, answerStartDt));
            return host->waitLog(kConnected, 30000, nullptr, since);
        }
        if (!host->waitLog(": listening", 30000, nullptr, since))
            return false;
        // A client that comes in just as the listener's open timer has run
        // is dropped by the line's supervision; such a peer connects again.
        for (int attempt = 0; attempt < 4; ++attempt) {
            const uint64_t s = host->seq();
            int fd = connectWithin(port, 30000);
            if (fd < 0)
                return false;
            peer.reset(new iec104peer::Peer(fd, answerStartDt));
            if (host->waitLog(kConnected, 10000, nullptr, s))
                return true;
        }
        return false;
    }
};

}  // namespace iec104test

#endif
