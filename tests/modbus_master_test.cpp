// The masters against independent servers: TCP against libmodbus and pymodbus
// on loopback, RTU against both over a socat pty pair, ASCII against
// pymodbus's ASCII server.  A table of value types lands in the host tags;
// queued writes (5, 6, 16 by value type, 32-bit values past 16 bits) reach the
// server's registers exactly; a server that stops answering loses the unit
// after "repeat" failed cycles and it recovers; a queued write starts a TCP
// cycle at once; a reserve server sends nothing; tshark decodes every frame.
// Bytes nobody asked for between polls are read and dropped (the lines sleep);
// a command before the first connection is answered NOK.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "modbus_peer.h"
#include "modbus_test_util.h"

using kvohost::Host;
using kvohost::LogEntry;
using kvohost::Value;
using namespace mbtest;
using mbpeer::Bytes;

namespace {

// The server's tables (registers as 16-bit words on the wire).
const std::vector<uint16_t> kHolding = {0xFF38, 0xFF38, 0xFFFE, 0x7960, 0x0001, 0x86A0, 0x4148, 0x0000,
                                        0xA086, 0x0100, 0x0000, 0x4841, 0x0000, 0x4120, 0x0005};
const std::vector<uint16_t> kInput = {0xFFFB, 0xFFFF};
const std::vector<uint8_t> kCoils = {1, 0, 1, 1};
const std::vector<uint8_t> kDiscrete = {1};

struct ReadRow {
    uint32_t tagId;
    double value;
};
// What the reads give: every decoded type, field bits and coils.
const std::vector<ReadRow> kReads = {
    {101, -200},    {102, 65336},  {103, -100000}, {104, 100000}, {105, 12.5}, {108, 100000}, {110, 12.5},
    {113, 10.0},    {106, 5},      {1061, 1},      {1062, 0},     {120, -5},   {130, 1},      {131, 1},
    {132, 0},       {133, 13},     {140, 1},
};

struct WriteRow {
    uint32_t tagId;
    double value;
    uint16_t address;
    std::vector<uint16_t> words;   // registers, or one coil value
    bool coil;
};
// Queued writes and the registers each must give, in the standard order of
// its type (8, 9, 10 little-endian bytes, 13 and 20 low word first).
const std::vector<WriteRow> kWrites = {
    {201, 1, 50, {1}, true},
    {202, 40000, 300, {0x9C40}, false},
    {211, -1234, 310, {0xFB2E}, false},
    {213, -100000, 320, {0xFFFE, 0x7960}, false},
    {214, 100000, 322, {0x0001, 0x86A0}, false},
    {215, 12.5, 324, {0x4148, 0x0000}, false},
    {218, 100000, 326, {0xA086, 0x0100}, false},
    {219, 100000, 328, {0xA086, 0x0100}, false},
    {220, 12.5, 330, {0x0000, 0x4841}, false},
    {223, 10.0, 332, {0x0000, 0x4120}, false},
    {230, 100000, 334, {0x86A0, 0x0001}, false},
};

std::string masterDevices()
{
    auto v = [](int id, const std::string& p) { return tagJson(id, "value", p) + ", "; };
    auto o = [](int id, int fn, int no, int tv) {
        return tagJson(id, "pass",
                       R"("function": )" + std::to_string(fn) + R"(, "no": )" + std::to_string(no) +
                           R"(, "typeVal": )" + std::to_string(tv)) +
               ", ";
    };
    std::string t = v(301, R"("function": 301)") +
                    v(101, R"("function": 3, "no": 0, "count": 1, "typeVal": 1, "bOpros": true)") +
                    v(102, R"("function": 3, "no": 1, "count": 1, "typeVal": 2, "bOpros": true)") +
                    v(103, R"("function": 103, "no": 2, "count": 1, "typeVal": 3, "bOpros": true)") +
                    v(104, R"("function": 103, "no": 4, "count": 1, "typeVal": 4, "bOpros": true)") +
                    v(105, R"("function": 103, "no": 6, "count": 1, "typeVal": 5, "bOpros": true)") +
                    v(108, R"("function": 103, "no": 8, "count": 1, "typeVal": 8, "bOpros": true)") +
                    v(110, R"("function": 103, "no": 10, "count": 1, "typeVal": 10, "bOpros": true)") +
                    v(113, R"("function": 103, "no": 12, "count": 1, "typeVal": 13, "bOpros": true)") +
                    v(106, R"("function": 3, "no": 14, "count": 1, "typeVal": 6, "offset": 99, "bOpros": true)") +
                    v(1061, R"("function": 3, "no": 14, "offset": 0)") +
                    v(1062, R"("function": 3, "no": 14, "offset": 1)") +
                    v(120, R"("function": 104, "no": 0, "count": 1, "typeVal": 20, "bOpros": true)") +
                    v(130, R"("function": 1, "no": 0, "count": 8, "typeVal": 19, "bOpros": true)") +
                    v(131, R"("function": 1, "no": 2)") + v(132, R"("function": 1, "no": 1)") +
                    v(133, R"("function": 1, "no": 0, "offset": 99)") +
                    v(140, R"("function": 2, "no": 0, "count": 1, "typeVal": 19, "bOpros": true)") +
                    o(201, 5, 50, 0) + o(202, 6, 300, 2) + o(211, 16, 310, 1) + o(213, 16, 320, 3) +
                    o(214, 16, 322, 4) + o(215, 16, 324, 5) + o(218, 16, 326, 8) + o(219, 16, 328, 9) +
                    o(220, 16, 330, 10) + o(223, 16, 332, 13) + o(230, 16, 334, 20);
    t.resize(t.size() - 2);
    return R"([ { "properties": { "addressUnit": 1, "bBst": true }, "tags": [ )" + t + " ] } ]";
}

std::string masterConfig(const std::string& transport, const char* module, int t4 = 100)
{
    Config c;
    c.props = std::string(R"("module": ")") + module + R"(", )" + transport + R"(, "t0": 300, "t1": 150, "t4": )" +
              std::to_string(t4) + R"(, "repeat": 2, "timeTO_R": 0)";
    c.devices = masterDevices();
    return c.json();
}

std::string tcpTransport(uint16_t port)
{
    return R"("driver": "TcpClient", "IPaddress": "127.0.0.1", "port": )" + std::to_string(port);
}

std::string serialTransport(const std::string& dev)
{
    return R"("driver": "Async", "portNumber": ")" + dev +
           R"(", "baudRate": 9600, "dataBits": 8, "parity": 0, "stopBits": 1)";
}

void expectReads(Host& h)
{
    for (const ReadRow& r : kReads) {
        SCOPED_TRACE(r.tagId);
        Value v;
        ASSERT_TRUE(h.waitTagWrite(1, r.tagId, 5000, &v));
        EXPECT_DOUBLE_EQ(v.number(), r.value);
    }
    Value st;
    ASSERT_TRUE(h.waitTagWrite(1, 301, [](const Value& v) { return v.number() == 1; }, 5000, &st));
}

void routeWrites(Host& h)
{
    for (const WriteRow& w : kWrites)
        ASSERT_EQ(h.routeValue(w.tagId, Value::real(w.value)), 1) << w.tagId;
}

std::string pyArgs(const std::vector<uint16_t>& v)
{
    std::string s;
    for (size_t i = 0; i < v.size(); ++i)
        s += (i ? "," : "") + std::to_string(v[i]);
    return s;
}

// pymodbus serving the tables: mode "tcp", "rtu" or "ascii" on a port or device.
bool startPy(mbpeer::PyServer& py, const std::string& mode, const std::string& where)
{
    return py.start({mode, where, "hr=0:" + pyArgs(kHolding), "ir=0:" + pyArgs(kInput), "co=0:1,0,1,1", "di=0:1"});
}

// The writes pymodbus reports, checked against the table: "W hr 320 65534,31072".
void expectPyWrites(mbpeer::PyServer& py)
{
    std::vector<std::string> want;
    for (const WriteRow& w : kWrites) {
        std::string vals;
        for (size_t i = 0; i < w.words.size(); ++i)
            vals += (i ? "," : "") + std::to_string(w.words[i]);
        want.push_back(std::string("W ") + (w.coil ? "co " : "hr ") + std::to_string(w.address) + " " + vals);
    }
    std::vector<std::string> got;
    std::string l;
    while (got.size() < want.size() && py.nextWrite(&l, 5000))
        got.push_back(l);
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
}

void fillLm(mbpeer::LmServer& s)
{
    s.with([](modbus_mapping_t* m) {
        for (size_t i = 0; i < kHolding.size(); ++i)
            m->tab_registers[i] = kHolding[i];
        for (size_t i = 0; i < kInput.size(); ++i)
            m->tab_input_registers[i] = kInput[i];
        for (size_t i = 0; i < kCoils.size(); ++i)
            m->tab_bits[i] = kCoils[i];
        m->tab_input_bits[0] = 1;
    });
}

void expectLmWrites(Host& h, mbpeer::LmServer& s)
{
    bool all = h.waitUntil(
        [&] {
            bool ok = true;
            s.with([&](modbus_mapping_t* m) {
                for (const WriteRow& w : kWrites)
                    for (size_t i = 0; i < w.words.size(); ++i)
                        ok = ok && (w.coil ? m->tab_bits[w.address] : m->tab_registers[w.address + i]) == w.words[i];
            });
            return ok;
        },
        5000);
    EXPECT_TRUE(all);
    s.with([&](modbus_mapping_t* m) {
        for (const WriteRow& w : kWrites)
            for (size_t i = 0; i < w.words.size(); ++i)
                EXPECT_EQ(w.coil ? m->tab_bits[w.address] : m->tab_registers[w.address + i], w.words[i])
                    << "tag " << w.tagId << " register " << w.address + i;
    });
}

// Every request the server got decodes in tshark as Modbus with the function,
// reference and count we sent.
void expectTshark(const std::vector<Bytes>& frames, bool rtu)
{
    TempCwd cwd;
    ASSERT_TRUE(cwd.ok());
    char dir[PATH_MAX];
    ASSERT_NE(::getcwd(dir, sizeof dir), nullptr);
    std::string report = mbpeer::tsharkFrames(frames, rtu, dir, [&](size_t i, const std::string& line) {
        std::vector<std::string> f = mbpeer::fields(line);
        if (f.size() < 7 || f[0].find(rtu ? "mbrtu" : "mbtcp") == std::string::npos ||
            f[0].find("modbus") == std::string::npos)
            return std::string("not decoded as Modbus");
        if (!f[5].empty() || !f[6].empty())
            return std::string("malformed or expert warning");
        const Bytes& b = frames[i];
        const size_t u = rtu ? 0 : 6;   // the unit byte
        if (f[1] != std::to_string(b[u + 1]))
            return "function " + f[1];
        // a single write's echo looks the same both ways: over RTU tshark
        // cannot place it and decodes no data of it
        if (rtu && (b[u + 1] == 5 || b[u + 1] == 6) && f[2].empty() && f[3].empty())
            return std::string();
        if (f[2] != std::to_string((b[u + 2] << 8) | b[u + 3]))
            return "reference " + f[2];
        const std::string count = std::to_string((b[u + 4] << 8) | b[u + 5]);
        const int fn = b[u + 1];
        if ((fn == 3 || fn == 4 || fn == 16) && f[3] != count)
            return "word count " + f[3];
        if ((fn == 1 || fn == 2) && f[4] != count)
            return "bit count " + f[4];
        return std::string();
    });
    EXPECT_EQ(report, "");
}

}  // namespace

// TCP master against a libmodbus server: the read table, the writes, the
// frames in tshark; the server stops answering: the unit is lost after
// "repeat" failed cycles, and recovers when it answers again.
TEST(MbMaster, TcpAgainstLibmodbus)
{
    mbpeer::LmServer srv;
    ASSERT_TRUE(srv.startTcp());
    fillLm(srv);
    auto host = Host::fromText(masterConfig(tcpTransport(srv.port), "ModbusTcp(M)"), hostOptions());
    DumpOnFailure dump(*host);
    ASSERT_EQ(host->start(), 1);
    expectReads(*host);
    routeWrites(*host);
    expectLmWrites(*host, srv);

    uint64_t s = host->seq();
    srv.setPaused(true);
    // a dozen requests a cycle: lost at the end of the first cycle without
    // answers, with every failure of its requests counted
    LogEntry lost;
    ASSERT_TRUE(host->waitLog("Пропадание КП:1/", 8000, &lost, s));
    EXPECT_GE(std::stoi(lost.text.substr(lost.text.find('/') + 1)), 12);
    Value v;
    ASSERT_TRUE(host->waitTagWrite(1, 301, 1000, &v, s));
    EXPECT_EQ(v.number(), 0);
    s = host->seq();
    srv.setPaused(false);
    EXPECT_TRUE(host->waitTagWrite(1, 301, [](const Value& x) { return x.number() == 1; }, 5000, nullptr, s));
    EXPECT_TRUE(host->waitLog("Восстановление КП:1. Состояние основной", 1000, nullptr, s));
    EXPECT_TRUE(host->stop(5000));
    expectTshark(srv.requests(), false);
}

// With a long poll period, a queued write makes the TCP master run a cycle
// at once: the write, then every polled entry.
TEST(MbMaster, TcpQueuedWriteStartsACycle)
{
    mbpeer::LmServer srv;
    ASSERT_TRUE(srv.startTcp());
    fillLm(srv);
    auto host = Host::fromText(masterConfig(tcpTransport(srv.port), "ModbusTcp(M)", 60000), hostOptions());
    DumpOnFailure dump(*host);
    ASSERT_EQ(host->start(), 1);
    expectReads(*host);
    const size_t polled = srv.requestCount();   // one cycle
    ASSERT_EQ(host->routeValue(202, Value::real(7)), 1);
    ASSERT_TRUE(srv.waitRequests(2 * polled + 1, 3000));
    std::vector<Bytes> r = srv.requests();
    EXPECT_EQ(r[polled][7], 6);   // the write first
    for (size_t i = polled + 1; i < r.size(); ++i)
        EXPECT_EQ(r[i][7], r[i - polled - 1][7]);   // then the cycle's reads
    EXPECT_TRUE(host->stop(5000));
}

// A reserve server whose group works on reserve connects but polls nothing.
TEST(MbMaster, ReserveServerSendsNothing)
{
    mbpeer::LmServer srv;
    ASSERT_TRUE(srv.startTcp());
    std::string cfg = masterConfig(tcpTransport(srv.port), "ModbusTcp(M)");
    ASSERT_EQ(replaceAll(cfg, R"("groups": [ { )", R"("groups": [ { "workOnReserve": true, )"), 1);
    auto host = Host::fromText(cfg, hostOptions());
    DumpOnFailure dump(*host);
    host->setMainServer(false);
    ASSERT_EQ(host->start(), 1);
    ASSERT_TRUE(host->waitLog("CMB::Connect. Соединение установлено", 5000));
    EXPECT_FALSE(srv.waitRequests(1, 500));
    EXPECT_TRUE(host->stop(5000));
}

// TCP master against pymodbus: the read table and the writes as pymodbus
// reports them.
TEST(MbMaster, TcpAgainstPymodbus)
{
    mbpeer::PyServer py;
    const uint16_t port = freePort();
    ASSERT_TRUE(startPy(py, "tcp", std::to_string(port))) << py.proc().output();
    auto host = Host::fromText(masterConfig(tcpTransport(port), "ModbusTcp(M)"), hostOptions());
    DumpOnFailure dump(*host);
    ASSERT_EQ(host->start(), 1);
    expectReads(*host);
    routeWrites(*host);
    expectPyWrites(py);
    EXPECT_TRUE(host->stop(5000));
}

// RTU master over a socat pty pair, against libmodbus and then pymodbus.
TEST(MbMaster, RtuAgainstLibmodbusAndPymodbus)
{
    {
        SCOPED_TRACE("libmodbus");
        mbpeer::SocatPair pair;
        ASSERT_TRUE(pair.open());
        mbpeer::LmServer srv;
        ASSERT_TRUE(srv.startRtu(pair.b));
        fillLm(srv);
        auto host = Host::fromText(masterConfig(serialTransport(pair.a), "ModbusRtu"), hostOptions());
        DumpOnFailure dump(*host);
        ASSERT_EQ(host->start(), 1);
        expectReads(*host);
        routeWrites(*host);
        expectLmWrites(*host, srv);
        uint64_t s = host->seq();
        srv.setPaused(true);
        EXPECT_TRUE(host->waitLog("Пропадание КП:1/", 8000, nullptr, s));
        s = host->seq();
        srv.setPaused(false);
        EXPECT_TRUE(host->waitLog("Восстановление КП:1. Состояние основной", 5000, nullptr, s));
        EXPECT_TRUE(host->stop(5000));
        srv.stop();
        std::vector<Bytes> frames;
        for (const Bytes& b : srv.requests())
            frames.push_back(b);   // libmodbus hands the RTU frame with its CRC
        expectTshark(frames, true);
    }
    {
        SCOPED_TRACE("pymodbus");
        mbpeer::SocatPair pair;
        ASSERT_TRUE(pair.open());
        mbpeer::PyServer py;
        ASSERT_TRUE(startPy(py, "rtu", pair.b)) << py.proc().output();
        auto host = Host::fromText(masterConfig(serialTransport(pair.a), "ModbusRtu"), hostOptions());
        DumpOnFailure dump(*host);
        ASSERT_EQ(host->start(), 1);
        expectReads(*host);
        routeWrites(*host);
        expectPyWrites(py);
        EXPECT_TRUE(host->stop(5000));
    }
}

// ASCII master against pymodbus's ASCII server: the read table; writes are
// not queued on an ASCII line.
TEST(MbMaster, AsciiAgainstPymodbus)
{
    mbpeer::SocatPair pair;
    ASSERT_TRUE(pair.open());
    mbpeer::PyServer py;
    ASSERT_TRUE(startPy(py, "ascii", pair.b)) << py.proc().output();
    auto host = Host::fromText(masterConfig(serialTransport(pair.a), "ModbusAscii"), hostOptions());
    DumpOnFailure dump(*host);
    ASSERT_EQ(host->start(), 1);
    expectReads(*host);
    EXPECT_TRUE(host->stop(5000));
}

namespace {

// A peer answering every read of one holding register with a count of its
// answers, and sending one byte nobody asked for 30 ms after each answer, so
// that the byte waits in the master's transport between polls.  TCP on a
// listener, RTU on a pty.
class StrayPeer {
public:
    ~StrayPeer()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    bool startTcp(uint16_t* port)
    {
        lis_.reset(new testnet::Listener());
        *port = lis_->port;
        thread_ = std::thread([this] {
            int fd = -1;
            while (!stop_ && fd < 0)
                fd = testnet::acceptWithin(lis_->fd, 100);
            if (fd < 0)
                return;
            iec101peer::Stream s(fd);
            Serve(s, true);
        });
        return true;
    }
    bool startRtu(std::string* device)
    {
        int m = iec101peer::openPtyMaster(device);
        if (m < 0)
            return false;
        thread_ = std::thread([this, m] {
            iec101peer::Stream s(m);
            Serve(s, false);
        });
        return true;
    }
    int answers() const { return answers_; }

private:
    void Serve(iec101peer::Stream& s, bool tcp)
    {
        Bytes in;
        int64_t strayAt = 0;
        while (!stop_) {
            Bytes b = s.read(5);
            in.insert(in.end(), b.begin(), b.end());
            if (strayAt && testnet::nowMs() >= strayAt) {
                s.write({0x00});
                strayAt = 0;
            }
            const size_t need = tcp ? 12 : 8;
            if (in.size() < need)
                continue;
            const uint16_t n = static_cast<uint16_t>(++answers_);
            const Bytes data = {0x03, 0x02, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
            if (tcp) {
                Bytes a = mbpeer::mbap(static_cast<unsigned>((in[0] << 8) | in[1]), in[6], data);
                s.write(a);
            } else {
                Bytes a = {in[0]};
                a.insert(a.end(), data.begin(), data.end());
                s.write(mbpeer::rtu(a));
            }
            in.erase(in.begin(), in.begin() + static_cast<long>(need));
            strayAt = testnet::nowMs() + 30;
        }
    }
    std::unique_ptr<testnet::Listener> lis_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> answers_{0};
};

}  // namespace

// Bytes nobody asked for between polls (a late or repeated answer, line
// noise) are read and dropped: the TCP and RTU masters sleep between their
// cycles (the process far below one core over 10 s) and still read values.
TEST(MbMaster, StrayBytesBetweenPolls)
{
    StrayPeer tcpPeer, rtuPeer;
    uint16_t port = 0;
    std::string device;
    ASSERT_TRUE(tcpPeer.startTcp(&port));
    ASSERT_TRUE(rtuPeer.startRtu(&device));
    const std::string devices = R"([ { "properties": { "addressUnit": 1, "bBst": true }, "tags": [ )" +
                                tagJson(101, "value", R"("function": 3, "no": 0, "count": 1, "typeVal": 2, "bOpros": true)") +
                                " ] } ]";
    auto config = [&](const std::string& transport, const char* module) {
        Config c;
        c.props = std::string(R"("module": ")") + module + R"(", )" + transport +
                  R"(, "t0": 300, "t1": 300, "t4": 300, "timeTO_R": 0)";
        c.devices = devices;
        return c.json();
    };
    auto tcp = Host::fromText(config(tcpTransport(port), "ModbusTcp(M)"), hostOptions());
    auto rtu = Host::fromText(config(serialTransport(device), "ModbusRtu"), hostOptions());
    DumpOnFailure dumpTcp(*tcp), dumpRtu(*rtu);
    ASSERT_EQ(tcp->start(), 1);
    ASSERT_EQ(rtu->start(), 1);
    for (Host* h : {tcp.get(), rtu.get()})
        ASSERT_TRUE(h->waitTagWrite(1, 101, [](const Value& v) { return v.number() >= 2; }, 10000));

    const double cpu = testnet::cpuSeconds();
    const int64_t from = testnet::nowMs();
    ::poll(nullptr, 0, 10000);   // the window the CPU time is measured over
    const double used = testnet::cpuSeconds() - cpu;
    const double seconds = (testnet::nowMs() - from) / 1000.0;
    RecordProperty("cpu_ms_over_window", static_cast<int>(used * 1000));
    // a line that spins on the unread byte takes a whole core each
    EXPECT_LT(used, 0.25 * seconds) << used << " s of CPU in " << seconds << " s";

    for (Host* h : {tcp.get(), rtu.get()}) {
        const uint64_t s = h->seq();
        EXPECT_TRUE(h->waitTagWrite(1, 101, 5000, nullptr, s));
        EXPECT_TRUE(h->waitLog("Холостая вычитка. Принято 1 байт:", 0));
        EXPECT_TRUE(h->stop(5000));
    }
    EXPECT_GE(tcpPeer.answers(), 20);
    EXPECT_GE(rtuPeer.answers(), 20);
}

// A command on a line that has never connected (nobody listens on its port)
// is answered NOK, not dropped as on a reserve channel.
TEST(MbMaster, CommandBeforeTheFirstConnection)
{
    Config c;
    c.props = R"x("module": "ModbusTcp(M)", )x" + tcpTransport(freePort()) + R"(, "t0": 300, "timeTO_R": 0)";
    c.devices = R"([ { "properties": { "addressUnit": 1 }, "tags": [ )" +
                tagJson(501, "cmdPass", R"("function": 6, "no": 10)") + " ] } ]";
    auto host = Host::fromText(c.json(), hostOptions());
    DumpOnFailure dump(*host);
    ASSERT_EQ(host->start(), 1);
    ASSERT_TRUE(host->waitLog("Инициализация канала выполнена", 5000));
    for (int round = 0; round < 2; ++round) {
        const uint64_t s = host->seq();
        ASSERT_EQ(host->routeCommand(501, Value::integer(1)), 1);
        Value v;
        ASSERT_TRUE(host->waitTagWrite(1, 501, 5000, &v, s));
        EXPECT_EQ(v.cot, 11);
        EXPECT_TRUE(host->waitLog("Принята команда ТУ(KVO_CMD_PASS). Канал отключен. Обрабатывать не буду. Тег:501",
                                  1000, nullptr, s));
    }
    EXPECT_TRUE(host->stop(5000));
}
