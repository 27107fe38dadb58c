// Our TCP and RTU slaves polled by independent clients: mbpoll (TCP and RTU,
// 16-bit, 32-bit integer and float, with and without -B), libmodbus clients
// and raw frames.  Reads by value type, the quantity limits (124/125 and
// 61/62 registers, 2040/2041 coils read, 2039/2040 coils written, sent raw
// past libmodbus's own limits), writes 5, 6, 15 and 16 into the host tags,
// the refusals (exception 1, another unit, the address range, a wrong byte
// count, a protocol id other than 0 and a bad CRC unanswered, a split head),
// the unit's status after timeTO_0 and on the next request, and tshark over
// the answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "frame_test_util.h"
#include "modbus_peer.h"
#include "modbus_test_util.h"

using kvohost::Host;
using kvohost::Value;
using namespace mbtest;
using mbpeer::Bytes;
using mbpeer::be16;

namespace {

// Output tags (the images) by type, input tags for the writes, status 300.
std::string slaveDevices(bool bBst)
{
    auto out = [](int id, int fn, int no, int tv, const std::string& value) {
        return R"({ "id": )" + std::to_string(id) + R"(, "kind": "pass", "value": )" + value +
               R"(, "properties": { "function": )" + std::to_string(fn) + R"(, "no": )" + std::to_string(no) +
               R"(, "typeVal": )" + std::to_string(tv) + " } }, ";
    };
    auto in = [](int id, int fn, int no, int tv) {
        return tagJson(id, "value",
                       R"("function": )" + std::to_string(fn) + R"(, "no": )" + std::to_string(no) +
                           R"(, "typeVal": )" + std::to_string(tv)) +
               ", ";
    };
    std::string t = out(501, 3, 0, 1, "-200") + out(502, 3, 1, 2, "65336") + out(503, 3, 10, 3, "-100000") +
                    out(504, 3, 12, 4, "100000") + out(505, 3, 14, 5, "12.5") + out(508, 3, 16, 8, "100000") +
                    out(509, 3, 18, 9, "3000000000") + out(510, 3, 20, 10, "12.5") + out(513, 3, 22, 13, "10.0") +
                    out(520, 1, 0, 0, "1") + out(521, 1, 2, 0, "1") + in(601, 5, 30, 0) + in(602, 6, 31, 0) +
                    in(603, 16, 40, 5) + in(604, 16, 42, 5) + in(605, 15, 50, 0) + in(606, 15, 51, 0) +
                    in(607, 15, 52, 0) + tagJson(700, "cmdPass", R"("function": 6, "no": 60)") + ", " +
                    tagJson(300, "value", R"("function": 301)");
    return std::string(R"([ { "properties": { "addressUnit": 1, "bBst": )") + (bBst ? "true" : "false") +
           R"( }, "tags": [ )" + t + " ] } ]";
}

// The registers every read must give (standard order for 1-5, the types'
// own byte order for 8-10, low word first for 13).
struct RegRow {
    uint16_t address;
    std::vector<uint16_t> words;
};
const std::vector<RegRow> kRegs = {
    {0, {0xFF38}},         {1, {0xFF38}},         {10, {0xFFFE, 0x7960}}, {12, {0x0001, 0x86A0}},
    {14, {0x4148, 0x0000}}, {16, {0xA086, 0x0100}}, {18, {0x005E, 0xD0B2}}, {20, {0x0000, 0x4841}},
    {22, {0x0000, 0x4120}},
};

struct TcpSlave {
    uint16_t port = testnet::freePort();
    std::unique_ptr<Host> host;
    explicit TcpSlave(bool bBst = true, const std::string& extra = "", int t0 = 300)
    {
        Config c;
        c.props = R"x("module": "ModbusTcp(S)", "driver": "TcpServer", "IPaddress": "127.0.0.1", "port": )x" +
                  std::to_string(port) + R"(, "t0": )" + std::to_string(t0) + R"(, "t1": 200, "timeTO_R": 0)" + extra;
        c.devices = slaveDevices(bBst);
        host = Host::fromText(c.json(), hostOptions());
        host->start();
        host->waitLog("Инициализация канала выполнена", 5000);
    }
};

// A read answer's words (big-endian pairs after the byte count).
std::vector<uint16_t> words(const Bytes& b, size_t from, size_t n)
{
    std::vector<uint16_t> w;
    for (size_t i = 0; i < n && from + 2 * i + 1 < b.size(); ++i)
        w.push_back(static_cast<uint16_t>((b[from + 2 * i] << 8) | b[from + 2 * i + 1]));
    return w;
}

// mbpoll against the TCP slave: the line takes a new client once it has
// reopened after the last one left (t0), so a refused connect is tried again.
std::string mbpollTcp(std::vector<std::string> argv, int* code)
{
    std::string out;
    for (int64_t end = testnet::nowMs() + 3000;;) {
        out = mbpeer::run(argv, code);
        if (out.find("Connection refused") == std::string::npos || testnet::nowMs() > end)
            return out;
        ::poll(nullptr, 0, 50);
    }
}

// One raw TCP request and its answer (at least `want` bytes within ms).
Bytes ask(mbpeer::RawClient& c, const Bytes& req, size_t want, int ms = 3000)
{
    if (!c.send(req))
        return {};
    return c.recv(want, ms);
}

// A client the slave serves (a read of register 0 answered).
bool connectTo(mbpeer::RawClient& c, uint16_t port, bool bBst = true)
{
    const Bytes one = bBst ? Bytes{0, 1} : Bytes{1, 0};
    return c.connectServed(port, mbpeer::mbap(1, 1, {0x03, 0, 0, one[0], one[1]}, bBst), 11);
}

// As connectTo, for a line that opens its listener again only after its open
// timer (t0 2 s): each client waits long enough for that.
bool connectPatiently(mbpeer::RawClient& c, uint16_t port, int ms)
{
    for (int64_t end = testnet::nowMs() + ms; testnet::nowMs() < end;) {
        if (c.connect(port, 1000) && ask(c, mbpeer::mbap(1, 1, {0x03, 0, 0, 0, 1}), 11, 5000).size() == 11)
            return true;
        c.stream().close();
    }
    return false;
}

}  // namespace

// mbpoll and libmodbus read every type; the answers decode in tshark.
TEST(MbSlave, TcpReadsByType)
{
    TcpSlave s;
    DumpOnFailure dump(*s.host);
    const std::string port = std::to_string(s.port);
    struct Poll {
        std::vector<std::string> args;
        std::string want;
    };
    const std::vector<Poll> polls = {
        {{"-t", "4", "-r", "0", "-c", "2"}, "[0]: \t65336 (-200)"},
        {{"-t", "4", "-r", "0", "-c", "2"}, "[1]: \t65336 (-200)"},
        {{"-t", "4:int", "-B", "-r", "10"}, "[10]: \t-100000"},
        {{"-t", "4:int", "-B", "-r", "12"}, "[12]: \t100000"},
        {{"-t", "4:float", "-B", "-r", "14"}, "[14]: \t12.5"},
        {{"-t", "4:float", "-r", "22"}, "[22]: \t10"},
        {{"-t", "0", "-r", "0", "-c", "3"}, "[2]: \t1"},
    };
    for (const Poll& p : polls) {
        std::vector<std::string> argv = {"mbpoll", "-m", "tcp", "-a", "1", "-0", "-1", "-o", "1", "-p", port};
        argv.insert(argv.end(), p.args.begin(), p.args.end());
        argv.push_back("127.0.0.1");
        int code = 0;
        std::string out = mbpollTcp(argv, &code);
        EXPECT_EQ(code, 0) << out;
        EXPECT_NE(out.find(p.want), std::string::npos) << out;
    }

    // the server takes the next client once the line has reopened
    mbpeer::LmClient client(modbus_new_tcp("127.0.0.1", s.port));
    modbus_t* ctx = client.ctx;
    ASSERT_TRUE(client.connect(3000));
    for (const RegRow& r : kRegs) {
        uint16_t w[2] = {0, 0};
        ASSERT_EQ(modbus_read_registers(ctx, r.address, static_cast<int>(r.words.size()), w),
                  static_cast<int>(r.words.size()))
            << r.address;
        EXPECT_EQ(std::vector<uint16_t>(w, w + r.words.size()), r.words) << "register " << r.address;
    }
    uint8_t bits[3];
    ASSERT_EQ(modbus_read_bits(ctx, 0, 3, bits), 3);
    EXPECT_EQ(std::vector<uint8_t>(bits, bits + 3), std::vector<uint8_t>({1, 0, 1}));
    client.close();

    // the answers in tshark (from the server's port)
    mbpeer::RawClient c;
    ASSERT_TRUE(c.connectServed(s.port, mbpeer::mbap(7, 1, {0x03, 0, 0, 0, 1}), 11));
    std::vector<Bytes> answers;
    for (const Bytes& pdu : {Bytes{0x03, 0, 10, 0, 4}, Bytes{0x01, 0, 0, 0, 3}, Bytes{0x06, 0, 31, 0, 5},
                             Bytes{0x10, 0, 40, 0, 2, 4, 0x3F, 0xC0, 0, 0}}) {
        Bytes a = ask(c, mbpeer::mbap(7, 1, pdu), 9);
        ASSERT_GE(a.size(), 9u);
        answers.push_back(a);
    }
    TempCwd cwd;
    char dir[PATH_MAX];
    ASSERT_NE(::getcwd(dir, sizeof dir), nullptr);
    std::string report = mbpeer::tsharkFrames(
        answers, false, dir,
        [&](size_t i, const std::string& line) {
            std::vector<std::string> f = mbpeer::fields(line);
            if (f.size() < 7 || f[0].find("mbtcp:modbus") == std::string::npos)
                return std::string("not Modbus/TCP");
            if (!f[5].empty() || !f[6].empty())
                return std::string("malformed or expert warning");
            return f[1] == std::to_string(answers[i][7]) ? std::string() : "function " + f[1];
        },
        true);
    EXPECT_EQ(report, "");
}

// Quantity limits, sent raw: 124/125 registers of a 16-bit type, 61/62 of a
// 32-bit type (61 ends with the first half of a value), 2040/2041 coils
// read, 1976 coils (the most a 260-byte frame carries) and 2040 written; the
// address range; exceptions 1 and 2.
TEST(MbSlave, TcpLimitsAndRefusals)
{
    TcpSlave s;
    DumpOnFailure dump(*s.host);
    mbpeer::RawClient c;
    ASSERT_TRUE(connectTo(c, s.port));
    auto exc = [](uint8_t fn, uint8_t code) { return mbpeer::mbap(1, 1, {static_cast<uint8_t>(fn | 0x80), code}); };

    Bytes a = ask(c, mbpeer::mbap(1, 1, {0x03, 0, 0, 0, 124}), 9 + 248);
    ASSERT_EQ(a.size(), 9u + 248u);
    EXPECT_EQ(a[8], 248);
    EXPECT_EQ(ask(c, mbpeer::mbap(1, 1, {0x03, 0, 0, 0, 125}), 9), exc(3, 2));
    EXPECT_TRUE(s.host->waitLog("КП:1. Количество запрошенных параметров больше допустимого:125", 1000));
    a = ask(c, mbpeer::mbap(1, 1, {0x03, 0, 10, 0, 61}), 9 + 122);
    ASSERT_EQ(a.size(), 9u + 122u);
    EXPECT_EQ(words(a, 9, 2), std::vector<uint16_t>({0xFFFE, 0x7960}));
    EXPECT_EQ(ask(c, mbpeer::mbap(1, 1, {0x03, 0, 10, 0, 62}), 9), exc(3, 2));
    a = ask(c, mbpeer::mbap(1, 1, {0x01, 0, 0, 0x07, 0xF8}), 9 + 255);   // 2040 coils
    ASSERT_EQ(a.size(), 9u + 255u);
    EXPECT_EQ(a[8], 255);
    EXPECT_EQ(a[9], 0x05);
    EXPECT_EQ(ask(c, mbpeer::mbap(1, 1, {0x01, 0, 0, 0x07, 0xF9}), 9), exc(1, 2));

    // the most coils a 260-byte frame carries (247 data bytes); 2040 refused
    Bytes w1976 = {0x0F, 0, 100, 0x07, 0xB8, 247};
    w1976.resize(w1976.size() + 247, 0);
    EXPECT_EQ(ask(c, mbpeer::mbap(1, 1, w1976), 12), mbpeer::mbap(1, 1, {0x0F, 0, 100, 0x07, 0xB8}));
    Bytes w2040 = {0x0F, 0, 100, 0x07, 0xF8, 247};
    w2040.resize(w2040.size() + 247, 0);
    EXPECT_EQ(ask(c, mbpeer::mbap(1, 1, w2040), 9), exc(15, 2));

    // address + quantity past 65536
    EXPECT_EQ(ask(c, mbpeer::mbap(1, 1, {0x03, 0xFF, 0xFF, 0, 2}), 9), exc(3, 2));
    EXPECT_TRUE(s.host->waitLog("КП:1. Адрес запроса выходит за границы ПМЗ:65535", 1000));
    // a function outside 1-6, 15, 16
    EXPECT_EQ(ask(c, mbpeer::mbap(1, 1, {0x07, 0, 0, 0, 0}), 9), exc(7, 1));
    EXPECT_TRUE(s.host->waitLog("КП:1. Ошибка кода запроса: 7", 1000));
    // a wrong byte count
    EXPECT_EQ(ask(c, mbpeer::mbap(1, 1, {0x10, 0, 40, 0, 2, 2, 0, 0}), 9), exc(16, 2));
    EXPECT_TRUE(s.host->waitLog(
        "КП:1. Принят запрос:16 адрес:40 кол-во регистров:2 кол-во байт:4/2. Ошибка чтения информационной части", 1000));
    // another unit: exception 2, and the unit stays alive
    EXPECT_EQ(ask(c, mbpeer::mbap(1, 7, {0x03, 0, 0, 0, 1}), 9), mbpeer::mbap(1, 1, {0x83, 2}));
    EXPECT_TRUE(s.host->waitLog("КП:1. Разные номера КП в кадре и описателе канала:7/1. Не обрабатываю", 1000));
    // a protocol id other than 0: no answer; the next request is answered
    EXPECT_TRUE(ask(c, mbpeer::mbap(1, 1, {0x03, 0, 0, 0, 1}, true, 5), 1, 500).empty());
    EXPECT_TRUE(s.host->waitLog("КП:1. Ошибка идентификатора протокола:0/5", 1000));
    // a head split over two steps still frames the stream
    Bytes req = mbpeer::mbap(9, 1, {0x03, 0, 1, 0, 1});
    ASSERT_TRUE(c.send(Bytes(req.begin(), req.begin() + 5)));
    ::poll(nullptr, 0, 300);   // longer than t1: the head waits across steps
    EXPECT_EQ(ask(c, Bytes(req.begin() + 5, req.end()), 11), mbpeer::mbap(9, 1, {0x03, 2, 0xFF, 0x38}));
}

// Writes 5 (FF00 gives 1, 00FF gives 0), 6, 15 and 16 (two floats into `no`
// and `no` + 2) reach the input tags, for both byte orders; the unit's status
// turns 0 after timeTO_0 without requests and 1 with the next one.
TEST(MbSlave, TcpWritesAndStatus)
{
    for (bool bBst : {true, false}) {
        SCOPED_TRACE(bBst ? "bBst" : "little-endian");
        TcpSlave s(bBst, R"(, "timeTO_0": 1500, "repeat": 3)");
        DumpOnFailure dump(*s.host);
        Host& h = *s.host;
        mbpeer::RawClient c;
        ASSERT_TRUE(connectTo(c, s.port, bBst));
        auto f = bBst ? be16 : mbpeer::le16;
        auto pdu = [&](uint8_t fn, unsigned a, unsigned q, const Bytes& rest = {}) {
            Bytes p = iec101peer::cat({{fn}, f(a), f(q)});
            p.insert(p.end(), rest.begin(), rest.end());
            return mbpeer::mbap(3, 1, p, bBst);
        };
        Value v;
        uint64_t s0 = h.seq();
        Bytes r = pdu(5, 30, 0xFF00);
        EXPECT_EQ(ask(c, r, 12), r);
        ASSERT_TRUE(h.waitTagWrite(1, 601, 2000, &v, s0));
        EXPECT_EQ(v.number(), 1);
        s0 = h.seq();
        r = pdu(5, 30, 0x00FF);
        EXPECT_EQ(ask(c, r, 12), r);
        ASSERT_TRUE(h.waitTagWrite(1, 601, 2000, &v, s0));
        EXPECT_EQ(v.number(), 0);
        r = pdu(6, 31, 40000);
        EXPECT_EQ(ask(c, r, 12), r);
        ASSERT_TRUE(h.waitTagWrite(1, 602, 2000, &v));
        EXPECT_EQ(v.number(), 40000);
        // 1.5 and -2.25 as floats, standard order with bBst, little-endian bytes without
        const uint32_t a = mbpeer::floatBits(1.5f), b = mbpeer::floatBits(-2.25f);
        Bytes data = bBst ? iec101peer::cat({be16(a >> 16), be16(a & 0xFFFF), be16(b >> 16), be16(b & 0xFFFF)})
                          : iec101peer::cat({iec101peer::le(a, 4), iec101peer::le(b, 4)});
        Bytes req = pdu(16, 40, 4, iec101peer::cat({{8}, data}));
        EXPECT_EQ(ask(c, req, 12), iec101peer::cat({Bytes(req.begin(), req.begin() + 4), f(6),
                                                    Bytes(req.begin() + 6, req.begin() + 12)}));
        ASSERT_TRUE(h.waitTagWrite(1, 603, 2000, &v));
        EXPECT_EQ(v.number(), 1.5);
        ASSERT_TRUE(h.waitTagWrite(1, 604, 2000, &v));
        EXPECT_EQ(v.number(), -2.25);
        req = pdu(15, 50, 3, {1, 0x05});
        EXPECT_EQ(ask(c, req, 12).size(), 12u);
        for (auto [id, bit] : {std::pair<int, int>{605, 1}, {606, 0}, {607, 1}}) {
            ASSERT_TRUE(h.waitTagWrite(1, id, 2000, &v)) << id;
            EXPECT_EQ(v.number(), bit) << id;
        }
        // silence: lost after timeTO_0 (and the idle client closed); the next
        // request brings it back
        ASSERT_TRUE(h.waitTagWrite(1, 300, [](const Value& x) { return x.number() == 1; }, 2000));
        s0 = h.seq();
        ASSERT_TRUE(h.waitTagWrite(1, 300, [](const Value& x) { return x.number() == 0; }, 10000, nullptr, s0));
        s0 = h.seq();
        ASSERT_TRUE(connectTo(c, s.port, bBst));
        EXPECT_TRUE(h.waitTagWrite(1, 300, [](const Value& x) { return x.number() == 1; }, 2000, nullptr, s0));
        EXPECT_TRUE(h.stop(5000));
    }
}

// The RTU slave over a socat pair, polled by mbpoll and libmodbus; raw frames
// on a pty: a bad CRC and another unit (or a broadcast) get no answer, the
// unit's requests are answered.
TEST(MbSlave, RtuPolledAndRefusals)
{
    mbpeer::SocatPair pair;
    ASSERT_TRUE(pair.open());
    Config c;
    c.props = R"x("module": "ModbusRtu(S)", "driver": "Async", "portNumber": ")x" + pair.a +
              R"(", "baudRate": 9600, "dataBits": 8, "parity": 0, "stopBits": 1, "t1": 200, "timeTO_R": 0)";
    c.devices = slaveDevices(true);
    auto host = Host::fromText(c.json(), hostOptions());
    DumpOnFailure dump(*host);
    ASSERT_EQ(host->start(), 1);
    ASSERT_TRUE(host->waitLog("CMB::Connect. Соединение установлено", 5000));
    struct Poll {
        std::vector<std::string> args;
        std::string want;
    };
    for (const Poll& p : {Poll{{"-t", "4", "-r", "1"}, "[1]: \t65336 (-200)"},
                          Poll{{"-t", "4:int", "-B", "-r", "10"}, "[10]: \t-100000"},
                          Poll{{"-t", "4:float", "-B", "-r", "14"}, "[14]: \t12.5"}}) {
        std::vector<std::string> argv = {"mbpoll", "-m", "rtu", "-b", "9600", "-P", "none", "-a", "1", "-0", "-1", "-o", "1"};
        argv.insert(argv.end(), p.args.begin(), p.args.end());
        argv.push_back(pair.b);
        int code = 0;
        std::string out = mbpeer::run(argv, &code);
        EXPECT_EQ(code, 0) << out;
        EXPECT_NE(out.find(p.want), std::string::npos) << out;
    }
    mbpeer::LmClient client(modbus_new_rtu(pair.b.c_str(), 9600, 'N', 8, 1));
    modbus_t* ctx = client.ctx;
    ASSERT_TRUE(client.connect(0));
    for (const RegRow& r : kRegs) {
        uint16_t w[2] = {0, 0};
        ASSERT_EQ(modbus_read_registers(ctx, r.address, static_cast<int>(r.words.size()), w),
                  static_cast<int>(r.words.size()));
        EXPECT_EQ(std::vector<uint16_t>(w, w + r.words.size()), r.words) << "register " << r.address;
    }
    ASSERT_EQ(modbus_write_register(ctx, 31, 1234), 1);
    Value v;
    ASSERT_TRUE(host->waitTagWrite(1, 602, 2000, &v));
    EXPECT_EQ(v.number(), 1234);
    client.close();
    EXPECT_TRUE(host->stop(5000));
}

// Raw RTU frames on a pty: the unit's read is answered; a bad CRC, another
// unit and a broadcast get no answer (a good frame right behind a bad one is
// answered); exception 1 and a wrong byte count are answered; a frame cut
// short is dropped.
TEST(MbSlave, RtuRawFrames)
{
    std::string slave;
    int m = iec101peer::openPtyMaster(&slave);
    ASSERT_GE(m, 0);
    iec101peer::Stream peer(m);
    Config c;
    c.props = R"x("module": "ModbusRtu(S)", "driver": "Async", "portNumber": ")x" + slave +
              R"(", "t1": 150, "timeTO_R": 0)";
    c.devices = slaveDevices(true);
    auto host = Host::fromText(c.json(), hostOptions());
    DumpOnFailure dump(*host);
    ASSERT_EQ(host->start(), 1);
    ASSERT_TRUE(host->waitLog("CMB::Connect. Соединение установлено", 5000));
    auto answer = [&](const Bytes& req, int ms) {
        peer.write(req);
        Bytes out;
        int64_t end = testnet::nowMs() + ms;
        while (testnet::nowMs() < end) {
            Bytes b = peer.read(20);
            out.insert(out.end(), b.begin(), b.end());
        }
        return out;
    };
    const Bytes good = mbpeer::rtu({0x01, 0x03, 0x00, 0x00, 0x00, 0x01});
    const Bytes goodAnswer = mbpeer::rtu({0x01, 0x03, 0x02, 0xFF, 0x38});
    EXPECT_EQ(answer(good, 300), goodAnswer);
    Bytes bad = good;
    bad[7] ^= 0x55;
    uint64_t s = host->seq();
    EXPECT_EQ(answer(iec101peer::cat({bad, good}), 400), goodAnswer);   // a bad frame costs only itself
    EXPECT_TRUE(host->waitLog("Принята посылка с неправильным CRC", 0, nullptr, s));
    EXPECT_TRUE(answer(mbpeer::rtu({0x07, 0x03, 0x00, 0x00, 0x00, 0x01}), 400).empty());
    EXPECT_TRUE(host->waitLog("КП:1. Разные номера КП в кадре и описателе канала:7/1. Не обрабатываю", 0));
    s = host->seq();
    EXPECT_TRUE(answer(mbpeer::rtu({0x00, 0x06, 0x00, 31, 0x00, 0x09}), 400).empty());   // broadcast
    Value v;
    EXPECT_FALSE(lastWrite(*host, 602, &v, s));
    EXPECT_EQ(answer(mbpeer::rtu({0x01, 0x07, 0x00, 0x00, 0x00, 0x00}), 300), mbpeer::rtu({0x01, 0x87, 0x01}));
    EXPECT_EQ(answer(mbpeer::rtu({0x01, 0x10, 0x00, 40, 0x00, 0x02, 0x02, 0x00, 0x00}), 300),
              mbpeer::rtu({0x01, 0x90, 0x02}));
    s = host->seq();
    EXPECT_TRUE(answer({0x01, 0x10, 0x00, 40, 0x00, 0x02, 0x04, 0x00, 0x00}, 400).empty());
    EXPECT_TRUE(host->waitLog("КП:1. Принят запрос:16 адрес:40 кол-во регистров:2. Ошибка чтения кол-ва байт", 0,
                              nullptr, s));
    EXPECT_EQ(answer(good, 300), goodAnswer);
    EXPECT_TRUE(host->stop(5000));
}

// Unit 0's sign of life, stepped in-process: a good frame for another unit
// (or a broadcast) marks it and restarts the timeTO_0 wait though it is not
// answered; a bad CRC does neither.
TEST(MbSlave, SignOfLife)
{
    std::string slave;
    int m = iec101peer::openPtyMaster(&slave);
    ASSERT_GE(m, 0);
    iec101peer::Stream peer(m);
    Config c;
    c.props = R"x("module": "ModbusRtu(S)", "driver": "Async", "portNumber": ")x" + slave + R"(", "t1": 100)";
    c.devices = slaveDevices(true);
    std::unique_ptr<InProcLine> l = connectedLine(c.json());
    ASSERT_TRUE(l->inited && l->obj->IsConnected());
    DumpOnFailure dump(*l->host);
    CDevMB* dev = l->dev();
    struct Case {
        const char* name;
        Bytes frame;
        bool marked;
    };
    Bytes bad = mbpeer::rtu({0x01, 0x03, 0x00, 0x00, 0x00, 0x01});
    bad[6] ^= 1;
    for (const Case& k : {Case{"another unit", mbpeer::rtu({0x07, 0x03, 0x00, 0x00, 0x00, 0x01}), true},
                          Case{"broadcast", mbpeer::rtu({0x00, 0x06, 0x00, 31, 0x00, 0x09}), true},
                          Case{"bad CRC", bad, false}}) {
        SCOPED_TRACE(k.name);
        dev->m_unitSlot[0].newState = 0;
        dev->m_slaveDeadline = 0;
        ASSERT_TRUE(peer.write(k.frame));
        dev->ThreadRtuS();
        EXPECT_EQ(dev->m_unitSlot[0].newState, k.marked ? 1 : 0);
        EXPECT_EQ(dev->m_slaveDeadline > 0, k.marked);
        EXPECT_TRUE(peer.read(50).empty());   // no answer
    }
}

// Requests framed by the MBAP length: several in one segment (function 7, 22
// and 23 answered with exception 1, a function-16 write, a read) are each
// answered in turn; a length field past the protocol's bounds drops the
// connection with its trace.
TEST(MbSlave, TcpFramedByLength)
{
    TcpSlave s;
    DumpOnFailure dump(*s.host);
    using iec101peer::cat;
    using mbpeer::mbap;
    mbpeer::RawClient c;
    ASSERT_TRUE(connectTo(c, s.port));
    const Bytes read = mbap(5, 1, {0x03, 0, 0, 0, 1});
    const Bytes readAnswer = mbap(5, 1, {0x03, 2, 0xFF, 0x38});

    // a 7-byte request of function 7, then the read, in one segment
    EXPECT_EQ(ask(c, cat({mbap(4, 1, {0x07}), read}), 9 + 11), cat({mbap(4, 1, {0x87, 1}), readAnswer}));
    EXPECT_TRUE(s.host->waitLog("КП:1. Ошибка кода запроса: 7", 1000));

    const Bytes fn22 = mbap(7, 1, {22, 0, 4, 0, 0xF2, 0, 0x25});
    const Bytes fn23 = mbap(8, 1, {23, 0, 3, 0, 1, 0, 14, 0, 1, 2, 0, 0xFF});
    const Bytes w16 = mbap(6, 1, {0x10, 0, 40, 0, 2, 4, 0x3F, 0xC0, 0, 0});
    const uint64_t s0 = s.host->seq();
    EXPECT_EQ(ask(c, cat({fn22, fn23, w16, read}), 9 + 9 + 12 + 11),
              cat({mbap(7, 1, {0x96, 1}), mbap(8, 1, {0x97, 1}), mbap(6, 1, {0x10, 0, 40, 0, 2}), readAnswer}));
    Value v;
    ASSERT_TRUE(s.host->waitTagWrite(1, 603, 2000, &v, s0));
    EXPECT_EQ(v.number(), 1.5);

    // a read with a length field that says more than its function needs
    EXPECT_EQ(ask(c, mbap(9, 1, {0x03, 0, 0, 0, 1, 0}), 9), mbap(9, 1, {0x83, 2}));
    EXPECT_TRUE(s.host->waitLog("КП:1. Принят запрос:3. Ошибка длины запроса:7", 1000));

    const uint64_t s1 = s.host->seq();
    ASSERT_TRUE(c.send(mbap(10, 1, {0x03, 0, 0, 0, 1}, true, 0, 300)));
    EXPECT_TRUE(s.host->waitLog("КП:1. Ошибка длины запроса в заголовке:300. Соединение закрываю", 5000, nullptr, s1));
    EXPECT_TRUE(frametest::closedWithin(c.stream().fd(), 5000));
}

// The unit's status follows the connection the line has taken: a client that
// comes while the line waits for its open timer is taken at once, its
// requests make the status 1 and it stays 1 while they come (never 1, 0, 1
// when the line connects); the client leaves: 0.  A client that sends no
// whole request within timeTO_0 is closed with a trace, and the next one is
// served.
TEST(MbSlave, TcpClientsComeAndGo)
{
    TcpSlave s(true, R"(, "timeTO_0": 1500)", 2000);
    DumpOnFailure dump(*s.host);
    Host& h = *s.host;
    auto statusValues = [&](uint64_t since) {
        std::vector<double> out;
        for (const kvohost::TagWriteRecord& w : writesSince(h, since))
            if (w.tagId == 300)
                out.push_back(w.value.number());
        return out;
    };
    ASSERT_TRUE(h.waitLog(": listening", 5000));   // the listener opened, the open timer armed
    const uint64_t s0 = h.seq();
    uint64_t left = 0;
    {
        mbpeer::RawClient a;
        ASSERT_TRUE(connectPatiently(a, s.port, 20000));
        // requests for longer than the open timer
        for (int64_t end = testnet::nowMs() + 2500; testnet::nowMs() < end;) {
            EXPECT_EQ(ask(a, mbpeer::mbap(2, 1, {0x03, 0, 0, 0, 1}), 11).size(), 11u);
            ::poll(nullptr, 0, 100);
        }
        std::vector<double> st = statusValues(s0);
        auto first1 = std::find(st.begin(), st.end(), 1.0);
        ASSERT_NE(first1, st.end());
        EXPECT_EQ(std::count(first1, st.end(), 0.0), 0) << "a false loss while the client polled";
        left = h.seq();
    }
    // the client left: lost
    EXPECT_TRUE(h.waitTagWrite(1, 300, [](const Value& x) { return x.number() == 0; }, 10000, nullptr, left));
    EXPECT_TRUE(h.waitLog("Пропадание КП:1", 10000, nullptr, left));

    // a silent client is closed after timeTO_0; the next client is served
    mbpeer::RawClient silent;
    const uint64_t s1 = h.seq();
    ASSERT_TRUE(silent.connect(s.port, 10000));
    const int64_t came = testnet::nowMs();
    EXPECT_TRUE(h.waitLog("КП:1. Нет запросов от клиента 1500 мс. Соединение закрываю", 20000, nullptr, s1));
    EXPECT_TRUE(frametest::closedWithin(silent.stream().fd(), 5000));
    EXPECT_GE(testnet::nowMs() - came, 1000);
    mbpeer::RawClient next;
    EXPECT_TRUE(connectPatiently(next, s.port, 20000));
}

// A command on a slave line is refused (cot 11) with its trace: a slave sends
// no writes.  A value routed to an output tag reaches the register image that
// a libmodbus client reads, and is not queued for a write that never leaves.
TEST(MbSlave, CommandsRefusedValuesServed)
{
    TcpSlave s;
    DumpOnFailure dump(*s.host);
    Host& h = *s.host;
    mbpeer::LmClient client(modbus_new_tcp("127.0.0.1", s.port));
    ASSERT_TRUE(client.connect(10000));
    // errors, queues, all transmit addresses; the traces go to the monitor
    uint64_t s0 = h.seq();
    h.consoleCommand(1, "CMD=8084");
    ASSERT_TRUE(consoleText(h, "Включена трассировка обработка очередей", 5000, s0));

    s0 = h.seq();
    ASSERT_EQ(h.routeCommand(700, Value::integer(1)), 1);
    Value v;
    ASSERT_TRUE(h.waitTagWrite(1, 700, 5000, &v, s0));
    EXPECT_EQ(v.cot, 11);
    EXPECT_TRUE(consoleText(h, "Команду ТУ игнорирую. Линия ModbusTcp(S) не передает запись. N:700/60", 5000, s0));

    s0 = h.seq();
    ASSERT_EQ(h.routeValue(501, Value::real(-7)), 1);
    ASSERT_EQ(h.routeValue(505, Value::real(-0.5)), 1);
    EXPECT_TRUE(
        consoleText(h, "В очередь на передачу не добавляю. Линия ModbusTcp(S) не передает запись. N:505/14", 5000, s0));
    EXPECT_FALSE(consoleText(h, "В очередь добавлен", 0, s0));
    // read back (again on a new connection when the line has closed an idle one)
    bool read = h.waitUntil(
        [&] {
            uint16_t w[2] = {0, 0};
            if (modbus_read_registers(client.ctx, 0, 1, w) != 1) {
                modbus_close(client.ctx);
                modbus_connect(client.ctx);
                return false;
            }
            if (w[0] != 0xFFF9)
                return false;
            return modbus_read_registers(client.ctx, 14, 2, w) == 2 && w[0] == 0xBF00 && w[1] == 0;
        },
        10000);
    EXPECT_TRUE(read);
}

// An RTU slave on a bus shared with another unit: the master asks unit 7, unit
// 7 answers and, 5 ms later, the master asks ours: ours is answered in every
// one of 200 rounds, whether or not the line saw the silences between the
// frames.  Functions of other lengths (22, 23) get exception 1.
TEST(MbSlave, RtuSharedBus)
{
    std::string slave;
    int m = iec101peer::openPtyMaster(&slave);
    ASSERT_GE(m, 0);
    iec101peer::Stream peer(m);
    Config c;
    c.props = R"x("module": "ModbusRtu(S)", "driver": "Async", "portNumber": ")x" + slave +
              R"(", "baudRate": 9600, "dataBits": 8, "parity": 0, "stopBits": 0, "t1": 150, "timeTO_R": 0)";
    c.devices = slaveDevices(true);
    auto host = Host::fromText(c.json(), hostOptions());
    DumpOnFailure dump(*host);
    ASSERT_EQ(host->start(), 1);
    ASSERT_TRUE(host->waitLog("CMB::Connect. Соединение установлено", 5000));
    auto readAnswer = [&](size_t want, int ms) {
        Bytes out;
        for (int64_t end = testnet::nowMs() + ms; out.size() < want && testnet::nowMs() < end;) {
            Bytes b = peer.read(20);
            out.insert(out.end(), b.begin(), b.end());
        }
        return out;
    };
    const Bytes ask7 = mbpeer::rtu({0x07, 0x03, 0x00, 0x00, 0x00, 0x02});
    const Bytes answer7 = mbpeer::rtu({0x07, 0x03, 0x04, 0x00, 0x01, 0x00, 0x02});
    const Bytes ours = mbpeer::rtu({0x01, 0x03, 0x00, 0x00, 0x00, 0x01});
    const Bytes ourAnswer = mbpeer::rtu({0x01, 0x03, 0x02, 0xFF, 0x38});
    int answered = 0;
    for (int round = 0; round < 200; ++round) {
        ASSERT_TRUE(peer.write(ask7));
        ::poll(nullptr, 0, 2);   // unit 7 answers
        ASSERT_TRUE(peer.write(answer7));
        ::poll(nullptr, 0, 5);   // the master's next request
        ASSERT_TRUE(peer.write(ours));
        const Bytes a = readAnswer(ourAnswer.size(), 5000);
        EXPECT_EQ(a, ourAnswer) << "round " << round;
        answered += a == ourAnswer;
    }
    EXPECT_EQ(answered, 200);
    EXPECT_EQ(readAnswer(1, 300), Bytes());   // nothing for unit 7
    peer.write(mbpeer::rtu({0x01, 22, 0, 4, 0, 0xF2, 0, 0x25}));
    EXPECT_EQ(readAnswer(5, 5000), mbpeer::rtu({0x01, 0x96, 0x01}));
    peer.write(mbpeer::rtu({0x01, 23, 0, 3, 0, 1, 0, 14, 0, 1, 2, 0, 0xFF}));
    EXPECT_EQ(readAnswer(5, 5000), mbpeer::rtu({0x01, 0x97, 0x01}));
    EXPECT_TRUE(host->stop(5000));
}
