// The client where a device is not on our subnet or the network misbehaves: a
// device reached through a BBMD (registration as a foreign device) or bound
// from the static address file, a write longer than the device takes, the
// handler traces of refused notifications and undecodable answers, a flood of
// foreign I-Am, a refused subscription, and a FIFO named as the address file.
// Lines run in-process against a scripted device (and a BBMD stand-in), or
// under the host or the runner against the node-bacnet device.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "AddressFile.h"
#include "bacnet_client_util.h"

using kvohost::Host;
using kvohost::LogEntry;
using kvohost::Value;
using namespace bacnettest;
using bactest::Bytes;

namespace {

const char kReload[] = "Перезагрузка интерфейса сети";
constexpr uint32_t kBbmdIp = 0x7F000004;  // 127.0.0.4

bool Traced(Host& h, const std::string& text, uint64_t since = 0, int level = -1)
{
    for (const LogEntry& e : logsWith(h, text, since))
        if (level < 0 || e.level == level)
            return true;
    return false;
}

// The host tag was written with the value after since.
bool Wrote(Host& h, uint32_t tag, double v, uint64_t since)
{
    for (const kvohost::TagWriteRecord& w : h.tagWrites())
        if (w.seq > since && w.tagId == tag && w.value.d == v)
            return true;
    return false;
}

std::string Log(Host& h, uint64_t since = 0)
{
    std::string out;
    for (const LogEntry& e : h.logs())
        if (e.seq > since)
            out += "\n  L" + std::to_string(e.level) + " " + e.text;
    return out;
}

uint32_t PropertyOf(const Request& r)
{
    bacnet::ReadPropertyRequest rp;
    return bacnet::DecodeReadPropertyRequest(r.apdu.data, r.apdu.len, &rp) ? rp.property : 0;
}

// The object of a ReadProperty or SubscribeCOV request.
bacnet::ObjectId ObjectOf(const Request& r)
{
    bacnet::ReadPropertyRequest rp;
    if (r.apdu.service == bacnet::kSvcReadProperty &&
        bacnet::DecodeReadPropertyRequest(r.apdu.data, r.apdu.len, &rp))
        return rp.object;
    // SubscribeCOV: [0] process id, [1] object
    bacnet::Reader x(r.apdu.data, r.apdu.len);
    uint32_t pid = 0;
    bacnet::ObjectId o;
    if (r.apdu.service == bacnet::kSvcSubscribeCov && x.ContextUnsigned32(0, &pid) && x.ContextObjectId(1, &o))
        return o;
    return bacnet::ObjectId{};
}

Bytes ReadAckOf(const Request& r, const bacnet::AppValue& v)
{
    bacnet::ReadPropertyRequest rp;
    bacnet::DecodeReadPropertyRequest(r.apdu.data, r.apdu.len, &rp);
    return Apdu([&](uint8_t* b, size_t n) { return bacnet::EncodeReadPropertyAck(b, n, r.apdu.invokeId, rp, v); });
}

Bytes SimpleAckOf(const Request& r)
{
    return Apdu([&](uint8_t* b, size_t n) { return bacnet::EncodeSimpleAck(b, n, r.apdu.invokeId, r.apdu.service); });
}

// The I-Am of a device with its maximum APDU.
Bytes IAmWithApdu(uint32_t device, uint32_t maxApdu)
{
    uint8_t buf[32] = {0x10, 0x00};
    bacnet::Writer x(buf + 2, sizeof buf - 2);
    x.AppObjectId({bacnet::kObjectDevice, device});
    x.AppUnsigned(maxApdu);
    x.AppEnumerated(3);
    x.AppUnsigned(0);
    return bactest::Datagram(bactest::Cat(Bytes{0x01, 0x00}, Bytes(buf, buf + 2 + x.Len())));
}

// The NPDU of an Original-Unicast datagram as a Forwarded-NPDU from orig.
Bytes ForwardedFrom(bacnet::IpPort orig, const Bytes& datagram)
{
    const Bytes from{uint8_t(orig.ip >> 24), uint8_t(orig.ip >> 16), uint8_t(orig.ip >> 8), uint8_t(orig.ip),
                     uint8_t(orig.port >> 8), uint8_t(orig.port)};
    return bactest::Datagram(bactest::Cat(from, Bytes(datagram.begin() + 4, datagram.end())),
                             bacnet::kBvlcForwardedNpdu);
}

bool IsWhoIs(const Bytes& d)
{
    bacnet::Bvlc b;
    bacnet::Npdu n;
    bacnet::Apdu a;
    return bacnet::ParseBvlc(d.data(), d.size(), {}, &b) == bacnet::BvlcResult::Npdu &&
           bacnet::ParseNpdu(b.npdu, b.npduLen, &n) == bacnet::NpduResult::Apdu &&
           bacnet::ParseApdu(n.apdu, n.apduLen, &a) && a.type == bacnet::kPduUnconfirmed &&
           a.service == bacnet::kSvcWhoIs;
}

// The datagram as a router passes it on from a device on net at adr: its
// NPDU gets SNET/SADR.
Bytes FromNetwork(const Bytes& d, uint16_t net, const Bytes& adr)
{
    Bytes npdu{d[4], uint8_t(d[5] | 0x08), uint8_t(net >> 8), uint8_t(net), uint8_t(adr.size())};
    npdu.insert(npdu.end(), adr.begin(), adr.end());
    npdu.insert(npdu.end(), d.begin() + 6, d.end());
    return bactest::Datagram(npdu, d[1]);
}

// What a router hands on to the device on net at adr: the datagram without
// its DNET/DADR and hop count; empty when it is for another device.
Bytes ToNetwork(const Bytes& d, uint16_t net, const Bytes& adr)
{
    if (d.size() < 10 || (d[5] & 0x20) == 0 || (d[5] & 0x08) != 0 || uint16_t(d[6] << 8 | d[7]) != net)
        return {};
    const size_t dlen = d[8];
    if (d.size() < 10 + dlen || Bytes(d.begin() + 9, d.begin() + 9 + dlen) != adr)
        return {};
    Bytes npdu{d[4], uint8_t(d[5] & ~0x20)};
    npdu.insert(npdu.end(), d.begin() + 10 + dlen, d.end());
    return bactest::Datagram(npdu, d[1]);
}

// The scripted device of a test: every datagram the line sends it is kept
// and answered (Who-Is with its I-Am, the keep-alive with system-status 0,
// other reads with `value`, SubscribeCOV and WriteProperty with their ACK)
// unless the test's own answer takes the request; answers reach the line
// through `reply` (straight, or forwarded by a BBMD).  With a network, the
// site is a router with the device behind it at adr: requests must carry
// DNET/DADR, answers carry SNET/SADR.
struct Site {
    ScriptedDevice d;
    std::function<void(const Bytes&)> reply;
    std::function<bool(const Request&)> custom;  // true: answered (or ignored) by the test
    std::vector<Bytes> wire;                      // what the line sent here, in order
    std::vector<Request> requests;                // its confirmed requests
    int whoIs = 0;                                // Who-Is on the broadcast address
    Bytes iam = IAmFrom(1001);
    bacnet::AppValue value = bacnet::MakeReal(0);
    uint16_t net = 0;
    Bytes adr;
    int strayed = 0;                              // unicast not for the device behind the router

    explicit Site(uint16_t port) : d(port)
    {
        reply = [this](const Bytes& b) { d.send(net ? FromNetwork(b, net, adr) : b); };
    }
    bool ok() const { return d.ok(); }
    bacnet::IpPort address() const { return {d.ip, d.port}; }

    // Takes and answers what is waiting.
    void take()
    {
        for (Bytes b = d.bcast.Recv(0); !b.empty(); b = d.bcast.Recv(0)) {
            wire.push_back(b);
            if (IsWhoIs(b)) {
                ++whoIs;
                reply(iam);
            }
        }
        bacnet::IpPort from;
        for (Bytes b = d.uni.Recv(0, &from); !b.empty(); b = d.uni.Recv(0, &from)) {
            wire.push_back(b);
            if (net) {
                b = ToNetwork(b, net, adr);
                if (b.empty()) {
                    ++strayed;
                    continue;
                }
            }
            Request r(b, from);
            if (!r.ok || r.apdu.type != bacnet::kPduConfirmed)
                continue;
            requests.push_back(r);
            if (custom && custom(r))
                continue;
            switch (r.apdu.service) {
            case bacnet::kSvcReadProperty:
                reply(ReadAckOf(r, PropertyOf(r) == bacnet::kPropSystemStatus ? bacnet::MakeEnumerated(0) : value));
                break;
            case bacnet::kSvcSubscribeCov:
            case bacnet::kSvcWriteProperty:
                reply(SimpleAckOf(r));
                break;
            default:
                break;
            }
        }
    }
};

// A BBMD on 127.0.0.4: it answers Register-Foreign-Device with the
// BVLC-Result of `result`, answers a Distribute-Broadcast-To-Network of Who-Is
// with the device's I-Am as a Forwarded-NPDU, and forwards the device's
// answers to the line the same way.
struct BbmdStandIn {
    uint16_t port;
    uint16_t linePort;
    bactest::Peer sock;
    bacnet::IpPort device;
    Bytes deviceIAm;
    uint16_t result = bacnet::kBvlcSuccess;
    std::vector<Bytes> wire;             // what the line sent here
    std::vector<int64_t> registrations;  // the monotonic clock at each registration
    int distributedWhoIs = 0;

    BbmdStandIn(uint16_t p, uint16_t line, bacnet::IpPort dev, Bytes iam)
        : port(p), linePort(line), sock(kBbmdIp, p), device(dev), deviceIAm(std::move(iam))
    {
    }
    void forward(const Bytes& datagram) const { sock.Send(ForwardedFrom(device, datagram), bactest::kLo, linePort); }
    void take()
    {
        for (Bytes b = sock.Recv(0); !b.empty(); b = sock.Recv(0)) {
            wire.push_back(b);
            if (b.size() == 6 && b[0] == 0x81 && b[1] == bacnet::kBvlcRegisterForeignDevice) {
                registrations.push_back(MonoClock::Now());
                sock.Send(Bytes{0x81, 0x00, 0x00, 0x06, uint8_t(result >> 8), uint8_t(result)}, bactest::kLo,
                          linePort);
            } else if (b.size() > 4 && b[1] == bacnet::kBvlcDistributeBroadcastToNetwork) {
                // as the BBMD's own subnet would see it
                Bytes local = b;
                local[1] = bacnet::kBvlcOriginalBroadcast;
                if (IsWhoIs(local)) {
                    ++distributedWhoIs;
                    forward(deviceIAm);
                }
            }
        }
    }
};

struct BacnetFaults : ScriptedLineTest {
    // Passes the line, answering, until pred holds (ms of real time); with
    // a clock step, the monotonic clock moves that far after each pass.
    static bool Pump(SteppedLine& l, const std::function<void()>& take, const std::function<bool()>& pred,
                     int ms = 10000, int64_t clockStep = 0)
    {
        const int64_t end = testnet::nowMs() + ms;
        while (!pred()) {
            if (testnet::nowMs() > end)
                return false;
            take();
            l.step();
            MonoClock::Now() += clockStep;
        }
        return true;
    }
    static bool Idle(SteppedLine& l)
    {
        for (auto& e : l.o->m_pCommPrg->m_SourceTagList) {
            const BacnetTag* t = e.second.get();
            if (t->bEnabled && (!t->bSubscribed || t->Request_Invoke_ID != 0 || t->bReadWanted))
                return false;
        }
        return l.channel().bConnected && l.channel().channelState == 1;
    }
};

}  // namespace

// The address file's lines: the address forms, routed devices, comments and
// blank lines, the lines standard BACnet tools write (remote address "00" on
// our network, a trailing blank, a header and a total as comments), a remark
// after the fifth field, and each kind of fault with its reason; a device
// listed twice keeps its first line.
TEST(BacnetAddressFile, LinesAndFaults)
{
    const std::string text =
        "; device  address  network  remote  apdu\r\n"
        "1001 127.0.0.2:47808 0 0 1476\n"
        "   \n"
        "\t1002\tC0:A8:00:18:BA:C0\t0\t0\t480\r"
        "1003 c0a80019bac1 5 0A:0B 50\n"
        "  ; an indented comment\n"
        "1004 10.0.0.1:47808 65534 0102030405060 206\n"  // 6.5 octets: fault
        "1005 10.0.0.1 0 0 1476\n"                       // no port: 47808
        "1006 10.0.0.1:0 0 0 1476\n"
        "1007 C0A800180000 0 0 1476\n"
        "4194303 10.0.0.1:47808 0 0 1476\n"
        "1008 10.0.0.1:47808 0 0 49\n"
        "1009 10.0.0.1:47808 0 0 1477\n"
        "1010 10.0.0.1:47808 5 0 1476\n"
        "1011 10.0.0.1:47809 0 0A 1476\n"  // a remote address on our network names nothing
        "1012 10.0.0.1:47808 65535 0A 1476\n"
        "1013 10.0.0.1:47808 0 0\n"
        "1014 10.0.0.2:47808 0 0 1476 x\n"  // a remark
        "1015 256.0.0.1:47808 0 0 1476\n"
        "-1 10.0.0.1:47808 0 0 1476\n"
        "1001 10.0.0.9:47808 0 0 1476\n"
        "1016 10.0.0.1:47808 1 0102030405060708 1476\n"
        "1018 10.0.0.1 0 0x 1476\n"
        ";Device   MAC (hex)            SNET  SADR (hex)           APDU\n"
        ";-------- -------------------- ----- -------------------- ----\n"
        "1234    0A:63:01:03:BA:C0    0     00                   1476 \n"
        "2001    0A:63:01:01:BA:C0    5     0D                   480 \n"
        ";\n"
        "; Total Devices: 2\n"
        "1017 10.0.0.1:47808 0 0 1476";  // no line end
    const bacnet::AddressFile f = bacnet::ParseAddressFile(text.data(), text.size());
    struct Entry {
        uint32_t device;
        const char* address;
        unsigned apdu, line;
    } entries[] = {
        {1001, "127.0.0.2:47808", 1476, 2},
        {1002, "192.168.0.24:47808", 480, 4},
        {1003, "192.168.0.25:47809 net 5 adr 0A0B", 50, 5},
        {1005, "10.0.0.1:47808", 1476, 8},
        {1011, "10.0.0.1:47809", 1476, 15},
        {1014, "10.0.0.2:47808", 1476, 18},
        {1234, "10.99.1.3:47808", 1476, 26},
        {2001, "10.99.1.1:47808 net 5 adr 0D", 480, 27},
        {1017, "10.0.0.1:47808", 1476, 30},
    };
    ASSERT_EQ(f.entries.size(), sizeof entries / sizeof entries[0]);
    for (size_t i = 0; i < f.entries.size(); ++i) {
        SCOPED_TRACE(entries[i].device);
        EXPECT_EQ(f.entries[i].device, entries[i].device);
        EXPECT_EQ(bacnet::ToString(f.entries[i].address), entries[i].address);
        EXPECT_EQ(f.entries[i].maxApdu, entries[i].apdu);
        EXPECT_EQ(f.entries[i].line, entries[i].line);
    }
    struct Fault {
        unsigned line;
        const char* why;
    } faults[] = {
        {7, "remote address of 1..7 octets in hex expected"},
        {9, "address IPv4:port or 6 octets in hex expected"},
        {10, "port 0"},
        {11, "device instance 0..4194302 expected"},
        {12, "max APDU 50..1476 expected"},
        {13, "max APDU 50..1476 expected"},
        {14, "remote address expected for network 5"},
        {16, "network number 0..65534 expected"},
        {17, "5 fields expected"},
        {19, "address IPv4:port or 6 octets in hex expected"},
        {20, "device instance 0..4194302 expected"},
        {21, "device 1001 already in line 2"},
        {22, "remote address of 1..7 octets in hex expected"},
        {23, "remote address in hex expected"},
    };
    ASSERT_EQ(f.faults.size(), sizeof faults / sizeof faults[0]);
    for (size_t i = 0; i < f.faults.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(f.faults[i].line, faults[i].line);
        EXPECT_EQ(f.faults[i].why, faults[i].why);
    }
    EXPECT_EQ(f.faults[11].text, "1001 10.0.0.9:47808 0 0 1476");
    EXPECT_EQ(f.faultsNotKept, 0u);
    EXPECT_EQ(f.faults[0].text, "1004 10.0.0.1:47808 65534 0102030405060 206");

    // what a trace shows of a line is printable and short
    const std::string junk = std::string("\x01\xD0\x9F") + std::string(200, 'x') + "\n";
    std::string many;
    for (int i = 0; i < 40; ++i)
        many += junk;
    const bacnet::AddressFile g = bacnet::ParseAddressFile(many.data(), many.size());
    ASSERT_EQ(g.faults.size(), bacnet::kAddressFileFaultsMax);
    EXPECT_EQ(g.faultsNotKept, 40u - bacnet::kAddressFileFaultsMax);
    EXPECT_EQ(g.faults[0].text, "???" + std::string(77, 'x'));

    // a missing file is no fault; a folder or a device is no file to read
    const bacnet::AddressFile none = bacnet::ReadAddressFile("/nonexistent/address_cache");
    EXPECT_FALSE(none.present);
    EXPECT_TRUE(none.faults.empty());
    for (const char* path : {"/tmp", "/dev/zero"}) {
        const bacnet::AddressFile other = bacnet::ReadAddressFile(path);
        EXPECT_TRUE(other.present && other.notRegular && other.error.empty()) << path;
    }
}

// Registered with a BBMD as a foreign device: the line registers at once
// (time to live from the environment), renews before the time to live runs
// out, sends its Who-Is to the BBMD as Distribute-Broadcast-To-Network (none
// on the local broadcast address), binds the device from the I-Am the BBMD
// forwards, and reads its value from the forwarded answers.  A NAK is traced
// with its code.  tshark decodes every BVLC the line sent.
TEST_F(BacnetFaults, AForeignDeviceReachesItsDeviceThroughTheBbmd)
{
    const uint16_t bbmdPort = testnet::freePort(SOCK_DGRAM);
    ScopedEnv addr("BACNET_BBMD_ADDRESS", "127.0.0.4");
    ScopedEnv bport("BACNET_BBMD_PORT", std::to_string(bbmdPort).c_str());
    ScopedEnv ttl("BACNET_BBMD_TIMETOLIVE", "20");
    MonoClock clock;
    MonoClock::Now() = 110000000;
    Site site(port);
    BbmdStandIn bbmd(bbmdPort, port, site.address(), site.iam);
    ASSERT_TRUE(site.ok() && bbmd.sock.Ok());
    site.reply = [&](const Bytes& b) { bbmd.forward(b); };
    SteppedLine l(LineConfig({{10, Src(0, 1)}}, {}, R"("keepAlive": 3600)").json());
    ASSERT_NE(l.o, nullptr);
    Host& h = l.host();
    auto take = [&] {
        bbmd.take();
        site.take();
    };

    ASSERT_TRUE(Pump(l, take, [&] { return Idle(l); }, 10000, 100)) << Log(h);
    ASSERT_FALSE(bbmd.registrations.empty());
    EXPECT_TRUE(Traced(h, "BBMD 127.0.0.4:" + std::to_string(bbmdPort) + ": регистрация внешнего устройства подтверждена",
                       0, KVO_TRACE_INFO));
    EXPECT_GE(bbmd.distributedWhoIs, 1);
    EXPECT_EQ(site.whoIs, 0);
    BacnetTag* t = l.source(10);
    EXPECT_EQ(bacnet::ToString(t->address), "127.0.0.2:" + std::to_string(port));

    // a notification, forwarded; the read goes straight to the device and its
    // answer comes back forwarded
    const uint64_t s = h.seq();
    site.value = bacnet::MakeReal(21.5f);
    bbmd.forward(CovFrom(true, 60, 0, 1001, 0, 1, 85, bacnet::MakeReal(21.5f)));
    ASSERT_TRUE(Pump(l, take, [&] { return Wrote(h, 10, 21.5, s); }, 10000, 100)) << Log(h, s);

    // renewals: each before the time to live has run out
    ASSERT_TRUE(Pump(l, take, [&] { return bbmd.registrations.size() >= 4; }, 20000, 100));
    for (size_t i = 1; i < bbmd.registrations.size(); ++i) {
        EXPECT_GT(bbmd.registrations[i] - bbmd.registrations[i - 1], 0);
        EXPECT_LT(bbmd.registrations[i] - bbmd.registrations[i - 1], 20000);
    }
    const uint64_t s2 = h.seq();
    bbmd.result = bacnet::kBvlcRegisterForeignDeviceNak;
    const std::string nak = "BBMD 127.0.0.4:" + std::to_string(bbmdPort) +
                            ": BVLC-Result NAK 0x0030 (Register-Foreign-Device NAK)";
    ASSERT_TRUE(Pump(l, take, [&] { return Traced(h, nak, s2); }, 20000, 100)) << Log(h, s2);
    EXPECT_TRUE(Traced(h, nak, s2, KVO_TRACE_ERROR));
    EXPECT_FALSE(Traced(h, kReload, s));
    EXPECT_EQ(site.whoIs, 0);

    // every BVLC we sent, as tshark reads it
    std::vector<Bytes> sent = bbmd.wire;
    sent.insert(sent.end(), site.wire.begin(), site.wire.end());
    const auto rows = bactest::TsharkFields(sent,
                                            {"bvlc.function", "bvlc.reg_ttl", "bacapp.type", "bacapp.confirmed_service",
                                             "bacapp.unconfirmed_service", "_ws.malformed", "_ws.expert.severity"},
                                            port);
    ASSERT_EQ(rows.size(), sent.size());
    std::map<std::string, int> kinds;
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(bactest::ToHex(sent[i]));
        ASSERT_EQ(rows[i].size(), 7u);
        EXPECT_EQ(rows[i][5], "");
        EXPECT_EQ(rows[i][6], "");
        if (rows[i][0] == "0x05") {
            EXPECT_EQ(rows[i][1], "20");
        }
        ++kinds[rows[i][0] + " " + rows[i][2] + "/" + rows[i][3] + rows[i][4]];
    }
    EXPECT_GE(kinds["0x05 /"], 5);       // Register-Foreign-Device
    EXPECT_GE(kinds["0x09 1/8"], 1);     // Who-Is through the BBMD
    EXPECT_GE(kinds["0x0a 0/12"], 2);    // ReadProperty, straight to the device
    EXPECT_EQ(kinds["0x0a 0/5"], 1);     // SubscribeCOV
    EXPECT_EQ(kinds["0x0a 2/1"], 1);     // the notification's Simple-ACK
    EXPECT_EQ(kinds["0x0b 1/8"], 0);     // no local broadcast
}

// The static address file as a standard BACnet tool writes it (its header,
// fixed columns, a trailing blank, remote address "00" on our network, a
// total), with a line mistyped by hand: a device on our network and one
// behind a router (network 5, address 0D there) are each bound from it without
// any Who-Is (tshark finds none among what the line sent), the routed one's
// requests carry DNET/DADR, the device's notification leads to its value, and
// the mistyped line is traced at level 2 with its number and reason.
TEST_F(BacnetFaults, TheStaticAddressFileBindsWithoutWhoIs)
{
    struct Case {
        uint32_t device;
        uint16_t net;
        const char* bound;
    } cases[] = {
        {1001, 0, ""},
        {1002, 5, " net 5 adr 0D"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        port = bactest::UseFreePort();
        char mac[32];
        snprintf(mac, sizeof mac, "7F:00:00:02:%02X:%02X", port >> 8, port & 0xFF);
        cwd->writeIni(";Device   MAC (hex)            SNET  SADR (hex)           APDU\n"
                      ";-------- -------------------- ----- -------------------- ----\n"
                      "1001    " + std::string(mac) + "    0     00                   1476 \n"
                      "1002    " + std::string(mac) + "    5     0D                   480 \n"
                      "1003    7F:00:00:09:00:00    0     00                   1476 \n"
                      ";\n"
                      "; Total Devices: 3\n",
                      bacnet::kAddressFileName);
        Site site(port);
        ASSERT_TRUE(site.ok());
        if (c.net) {
            site.net = c.net;
            site.adr = {0x0D};
        }
        Config cfg = LineConfig({{10, Src(0, 1)}}, {}, R"("keepAlive": 3600)");
        cfg.props.replace(cfg.props.find("1001"), 4, std::to_string(c.device));
        SteppedLine l(cfg.json());
        ASSERT_NE(l.o, nullptr);
        Host& h = l.host();
        auto take = [&] { site.take(); };
        ASSERT_TRUE(Pump(l, take, [&] { return Idle(l); })) << Log(h);
        EXPECT_TRUE(Traced(h, "address_cache: строка 5 пропущена (port 0): 1003    7F:00:00:09:00:00    0     00", 0,
                           KVO_TRACE_ERROR))
            << Log(h);
        EXPECT_EQ(logsWith(h, "address_cache: строка").size(), 1u) << Log(h);
        const std::string bound = "127.0.0.2:" + std::to_string(port) + c.bound;
        EXPECT_TRUE(Traced(h, "address_cache: устройство " + std::to_string(c.device) + " адрес:" + bound, 0,
                           KVO_TRACE_INFO))
            << Log(h);
        EXPECT_EQ(bacnet::ToString(l.source(10)->address), bound);
        const uint64_t s = h.seq();
        site.value = bacnet::MakeReal(3.25f);
        site.reply(CovFrom(true, 61, 0, c.device, 0, 1, 85, bacnet::MakeReal(3.25f)));
        ASSERT_TRUE(Pump(l, take, [&] { return Wrote(h, 10, 3.25, s); })) << Log(h, s);
        EXPECT_EQ(site.whoIs, 0);
        EXPECT_EQ(site.strayed, 0);

        const auto rows = bactest::TsharkFields(
            site.wire, {"bvlc.function", "bacapp.type", "bacapp.unconfirmed_service", "_ws.malformed", "bacnet.dnet"},
            port);
        ASSERT_EQ(rows.size(), site.wire.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE(bactest::ToHex(site.wire[i]));
            ASSERT_EQ(rows[i].size(), 5u);
            EXPECT_EQ(rows[i][0], "0x0a");
            EXPECT_NE(rows[i][2], "8");  // no Who-Is
            EXPECT_EQ(rows[i][3], "");
            EXPECT_EQ(rows[i][4], c.net ? std::to_string(c.net) : "");
        }
    }
}

// A FIFO named address_cache, in-process, against a device that never
// answers: the line's interface reloads again and again, each without
// waiting on the FIFO, and the FIFO is traced once at level 2.
TEST_F(BacnetFaults, AnAddressFileThatIsNoFileIsTracedOnce)
{
    ASSERT_EQ(mkfifo(bacnet::kAddressFileName, 0600), 0);
    struct Unlink {
        ~Unlink() { unlink(bacnet::kAddressFileName); }
    } unlinkFifo;
    MonoClock clock;
    MonoClock::Now() = 130000000;
    SteppedLine l(LineConfig({{10, Src(0, 1)}}, {}, R"("keepAlive": 1)").json());
    ASSERT_NE(l.o, nullptr);
    Host& h = l.host();
    ASSERT_TRUE(Pump(l, [] {}, [&] { return logsWith(h, kReload).size() >= 3; }, 30000, 100)) << Log(h);
    const auto traced = logsWith(h, "address_cache: не обычный файл, не читается");
    ASSERT_EQ(traced.size(), 1u) << Log(h);
    EXPECT_EQ(traced[0].level, KVO_TRACE_ERROR);
}

// A value whose WriteProperty is longer than the device's maximum APDU (the
// "%f" text of 1e300 for a device of 50 octets) is dropped with a level-2
// trace, like a refusal; the next value is written, and nothing reloads.
TEST_F(BacnetFaults, AWriteLongerThanTheDeviceTakesIsDropped)
{
    Site site(port);
    ASSERT_TRUE(site.ok());
    site.iam = IAmWithApdu(1001, 50);
    SteppedLine l(LineConfig({}, {{20, Pass(2, 3, 7)}}, R"("keepAlive": 3600)").json());
    ASSERT_NE(l.o, nullptr);
    Host& h = l.host();
    auto take = [&] { site.take(); };
    ASSERT_TRUE(Pump(l, take, [&] { return Idle(l); })) << Log(h);
    const uint64_t s = h.seq();
    h.routeValue(20, Value::real(1e300));
    h.routeValue(20, Value::real(1.5));
    BacnetTag* w = l.pass(20);
    auto writes = [&] {
        std::vector<std::string> v;
        for (const Request& r : site.requests)
            if (r.apdu.service == bacnet::kSvcWriteProperty)
                v.push_back(std::string(reinterpret_cast<const char*>(r.apdu.data), r.apdu.len));
        return v;
    };
    ASSERT_TRUE(Pump(l, take, [&] { return !writes().empty() && w->writeQueue.empty(); })) << Log(h, s);
    ASSERT_EQ(writes().size(), 1u);
    EXPECT_NE(writes()[0].find("1.500000"), std::string::npos);
    EXPECT_TRUE(Traced(h,
                       "processBacnetPass: Тэг:20 Запрос WriteProperty длиннее макс. APDU устройства (50). Значение "
                       "отброшено",
                       s, KVO_TRACE_ERROR))
        << Log(h, s);
    EXPECT_EQ(l.channel().txCount, 1u);
    EXPECT_EQ(w->bError, 0);
    EXPECT_FALSE(Traced(h, kReload, s));
}

// The four handler traces, each from a crafted datagram: a segmented and an
// undecodable notification (answered with an Abort), a notification whose ACK
// cannot be sent (its original source in a Forwarded-NPDU has port 0), and an
// ACK to our read that does not decode.
TEST_F(BacnetFaults, TheHandlerTracesOfWhatTheLayerRefuses)
{
    Site site(port);
    ASSERT_TRUE(site.ok());
    SteppedLine l(LineConfig({{10, Src(0, 1)}}, {}, R"("keepAlive": 3600)").json());
    ASSERT_NE(l.o, nullptr);
    Host& h = l.host();
    auto take = [&] { site.take(); };
    ASSERT_TRUE(Pump(l, take, [&] { return Idle(l); })) << Log(h);

    Bytes seg = CovFrom(true, 40, 0, 1001, 0, 1, 85, bacnet::MakeReal(2));
    seg[6] = 0x0C;  // SEG and MOR; sequence 0 and window 1 after the invoke id
    seg.insert(seg.begin() + 9, {0x00, 0x01});
    seg[2] = uint8_t(seg.size() >> 8);
    seg[3] = uint8_t(seg.size());
    struct Case {
        const char* text;
        int level;
        Bytes datagram;
    } cases[] = {
        {"My_Confirmed_COV_Notification_Handler: Сегментированное сообщение. Посылаю Abort!", KVO_TRACE_INFO, seg},
        {"My_Confirmed_COV_Notification_Handler: Плохое кодирование. Посылаю Abort!", KVO_TRACE_ERROR,
         bactest::Local("00052901 0900 FFFF", true)},
        {"My_Confirmed_COV_Notification_Handler: не получилось послать PDU (Invalid argument)!", KVO_TRACE_INFO,
         ForwardedFrom({bactest::kPeer, 0}, CovFrom(true, 42, 0, 1001, 0, 1, 85, bacnet::MakeReal(2)))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const uint64_t s = h.seq();
        site.d.send(c.datagram);
        ASSERT_TRUE(Pump(l, take, [&] { return Traced(h, c.text, s); })) << Log(h, s);
        EXPECT_TRUE(Traced(h, c.text, s, c.level));
    }

    // the read that a notification leads to gets a cut ACK
    const uint64_t s = h.seq();
    bool cut = false;
    site.custom = [&](const Request& r) {
        if (r.apdu.service != bacnet::kSvcReadProperty || PropertyOf(r) != 85 || cut)
            return false;
        Bytes ack = ReadAckOf(r, bacnet::MakeReal(5));
        ack.resize(ack.size() - 2);  // the value and its closing tag cut
        ack[3] = uint8_t(ack.size());
        site.reply(ack);
        cut = true;
        return true;
    };
    site.d.send(CovFrom(true, 43, 0, 1001, 0, 1, 85, bacnet::MakeReal(5)));
    const std::string bad = "My_Read_Property_Ack_Handler: ошибка декодирования!";
    ASSERT_TRUE(Pump(l, take, [&] { return Traced(h, bad, s); })) << Log(h, s);
    EXPECT_TRUE(Traced(h, bad, s, KVO_TRACE_ERROR));
    EXPECT_FALSE(Wrote(h, 10, 5, s));
    EXPECT_NE(l.source(10)->Request_Invoke_ID, 0);  // the read waits for a repeat
}

// A Reject, or an Abort, answering one tag's SubscribeCOV disables that tag
// with its level-2 trace; the other tag's values still arrive, and no Who-Is
// or interface reload follows, however long the line runs.
TEST_F(BacnetFaults, ARefusedSubscriptionDisablesOnlyItsTag)
{
    struct Case {
        const char* kind;
        std::function<Bytes(uint8_t)> answer;
        const char* trace;
    } cases[] = {
        {"Reject", [](uint8_t id) { return Apdu([id](uint8_t* b, size_t n) { return bacnet::EncodeReject(b, n, id, 9); }); },
         "BACnet Reject Handler: Получен код отмены, причина: unrecognized-service тэг:10"},
        {"Abort",
         [](uint8_t id) { return Apdu([id](uint8_t* b, size_t n) { return bacnet::EncodeAbort(b, n, id, 0, true); }); },
         "BACnet Abort: Получен код отмены, причина: other тэг:10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        port = bactest::UseFreePort();
        MonoClock clock;
        MonoClock::Now() = 120000000;
        Site site(port);
        ASSERT_TRUE(site.ok());
        site.custom = [&](const Request& r) {
            if (r.apdu.service != bacnet::kSvcSubscribeCov || ObjectOf(r).instance != 1)
                return false;
            site.reply(c.answer(r.apdu.invokeId));
            return true;
        };
        SteppedLine l(LineConfig({{10, Src(0, 1)}, {11, Src(0, 2)}}, {}, R"("keepAlive": 5)").json());
        ASSERT_NE(l.o, nullptr);
        Host& h = l.host();
        auto take = [&] { site.take(); };
        BacnetTag* refused = l.source(10);
        BacnetTag* other = l.source(11);
        ASSERT_TRUE(Pump(l, take, [&] { return !refused->bEnabled && other->bSubscribed; }, 10000, 50)) << Log(h);
        EXPECT_TRUE(Traced(h, c.trace, 0, KVO_TRACE_ERROR));
        EXPECT_TRUE(Traced(h, "Тэг:10 будет выключен до перезагрузки протокола", 0, KVO_TRACE_ERROR));
        EXPECT_EQ(refused->Request_Invoke_ID, 0);
        EXPECT_EQ(l.client().m_mapInvokeTag.count(site.requests.back().apdu.invokeId), 0u);

        const uint64_t s = h.seq();
        const int whoIs = site.whoIs;
        auto subscriptionsOf1 = [&] {
            int n = 0;
            for (const Request& r : site.requests)
                n += r.apdu.service == bacnet::kSvcSubscribeCov && ObjectOf(r).instance == 1;
            return n;
        };
        const int refusedOnce = subscriptionsOf1();
        for (int i = 1; i <= 3; ++i) {
            const uint64_t si = h.seq();
            site.value = bacnet::MakeReal(float(i));
            site.d.send(CovFrom(true, uint8_t(70 + i), 0, 1001, 0, 2, 85, bacnet::MakeReal(float(i))));
            ASSERT_TRUE(Pump(l, take, [&] { return Wrote(h, 11, i, si); }, 10000, 50)) << Log(h, si);
        }
        // a minute more on the line's clock: the keep-alive runs, nothing restarts
        const int64_t until = MonoClock::Now() + 60000;
        ASSERT_TRUE(Pump(l, take, [&] { return MonoClock::Now() >= until; }, 30000, 100));
        EXPECT_EQ(site.whoIs, whoIs);
        EXPECT_FALSE(Traced(h, kReload, s)) << Log(h, s);
        EXPECT_EQ(subscriptionsOf1(), refusedOnce);
        EXPECT_EQ(refused->bEnabled, 0);
        EXPECT_EQ(l.channel().bConnected, 1);
    }
}

// 1,000 foreign I-Am a second for 10 s from another address: while the bound
// device sends its notifications (the first 4 s) every notification leads to
// its read and its value, and then the keep-alive reads go on and are
// answered (the last 6 s); nothing reloads and nothing times out.
TEST_F(NodeDeviceTest, AFloodOfForeignIAmDelaysNothingOfTheLine)
{
    NodeDevice dev(port);
    ASSERT_TRUE(dev.ready());
    dev.send(R"({"cmd":"set","object":[0,1],"values":[{"type":4,"value":0}]})");
    ASSERT_TRUE(dev.ping());
    auto host = Host::fromText(LineConfig({{10, Src(0, 1, 3600)}}, {}, R"("keepAlive": 1)").json(), hostOptions());
    Host& h = *host;
    DumpOnFailure dump(h);
    ASSERT_EQ(h.start(), 1);
    ASSERT_TRUE(dev.wait("subscribe", Obj(0, 1), 10000));
    ASSERT_TRUE(dev.wait("answered", [](const JValue& v) { return JInt(v, "service") == 5; }, 10000));
    ASSERT_TRUE(h.waitLog("Подключение канала. Состояние основной", 10000));

    const uint64_t s = h.seq(), ds = dev.seq();
    std::atomic<int> sentIAm{0};
    std::thread flood([&] {
        bactest::Peer stranger(bactest::kPeer2, port);
        const int64_t start = testnet::nowMs();
        for (int i = 0; i < 10000; ++i) {
            while (testnet::nowMs() - start < i)
                usleep(200);
            stranger.Send(IAmWithApdu(200000 + i % 1000, 1476), bactest::kLo, port);
            ++sentIAm;
        }
    });
    int values = 0;
    std::vector<int> missed;
    while (sentIAm < 4000) {
        ++values;
        const uint64_t sv = h.seq();
        dev.send(R"({"cmd":"set","object":[0,1],"values":[{"type":4,"value":)" + std::to_string(values) +
                 R"(}],"notify":true})");
        const int64_t end = testnet::nowMs() + 20000;
        while (!Wrote(h, 10, values, sv) && testnet::nowMs() < end)
            usleep(2000);
        if (!Wrote(h, 10, values, sv))
            missed.push_back(values);
        usleep(50000);
    }
    const uint64_t dq = dev.seq();
    flood.join();
    EXPECT_EQ(sentIAm, 10000);
    EXPECT_TRUE(missed.empty()) << missed.size() << " of " << values << " notified values never reached the tag";
    const auto notified = dev.events("notified", ds, [](const JValue& v) { return JInt(v, "ok") == 1; });
    EXPECT_EQ(static_cast<int>(notified.size()), values);
    EXPECT_GE(dev.events("read", ds, Obj(0, 1, 85)).size(), notified.size());
    // the keep-alive, once the notifications stopped resetting its count
    EXPECT_GE(dev.events("read", dq, Obj(8, 1001, 112)).size(), 1u);
    EXPECT_FALSE(Traced(h, kReload, s));
    EXPECT_FALSE(Traced(h, "APDU Timeout!", s));
    EXPECT_FALSE(Traced(h, "tsm_invoke_id_failed", s));
    EXPECT_TRUE(h.stop(5000));
}

// A FIFO named address_cache (no writer ever opens it) under the runner: the
// line traces it once at level 2, asks for its device with Who-Is as without
// a file, binds it, and the run ends on --for with exit 0.
TEST_F(NodeDeviceTest, AFifoNamedAddressCacheHoldsNothing)
{
    NodeDevice dev(port);
    ASSERT_TRUE(dev.ready());
    cwd->writeIni(readFile(std::string(KVO_SOURCE_DIR) + "/examples/bacnet.json"), "line.json");
    ASSERT_EQ(mkfifo(bacnet::kAddressFileName, 0600), 0);
    struct Unlink {
        ~Unlink() { unlink(bacnet::kAddressFileName); }
    } unlinkFifo;
    const RunnerResult r = runRunner("line.json", 5);
    ASSERT_TRUE(WIFEXITED(r.status)) << r.out;
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.out;
    const std::string trace = "line 1 L2 address_cache: не обычный файл, не читается";
    const size_t at = r.out.find(trace);
    EXPECT_NE(at, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(trace, at + 1), std::string::npos) << r.out;
    EXPECT_FALSE(dev.events("whoIs").empty()) << r.out;
    EXPECT_NE(r.out.find("Подключение канала. Состояние основной"), std::string::npos) << r.out;
}
