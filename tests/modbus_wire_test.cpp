// The framings' checks and answer readers: CRC-16 and LRC vectors, and the
// RTU and ASCII readers of a line on a pty, fed by a scripted peer on the
// master side: each case's result, trace and buffer (a failure leaves the
// last valid answer in place), with the sanitizers watching every read.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "modbus_peer.h"
#include "modbus_test_util.h"

using kvohost::Host;
using namespace mbtest;
using mbpeer::Bytes;

namespace {

Bytes bytesOf(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

}  // namespace

TEST(MbWire, CrcAndLrcVectors)
{
    struct V {
        Bytes in;
        uint8_t lo, hi;
    };
    for (const V& v : {V{{0x01, 0x03, 0x00, 0x00, 0x00, 0x01}, 0x84, 0x0A}, V{{0x01, 0x03, 0x02, 0x00, 0x0A}, 0x38, 0x43},
                       V{{0x01, 0x83, 0x02}, 0xC0, 0xF1}}) {
        SCOPED_TRACE(mbpeer::hex(v.in));
        Bytes b = v.in;
        b.resize(b.size() + 2);
        const uint16_t crc = CDevRtuM::CalkCRC_16(b.data(), static_cast<int>(v.in.size()), true);
        EXPECT_EQ(crc, v.lo | (v.hi << 8));
        EXPECT_EQ(b[v.in.size()], v.lo);
        EXPECT_EQ(b[v.in.size() + 1], v.hi);
        EXPECT_EQ(CDevRtuS::CalkCRC_16(b.data(), static_cast<int>(b.size()), false), 0);   // over the whole frame
        EXPECT_EQ(mbpeer::rtu(v.in), b);                                                   // the test's own CRC
    }
    const uint8_t req[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01};
    EXPECT_EQ(CDevAscii::CalkCRC_Ascii(req, 6), 0xFB);
    EXPECT_EQ(CDevAscii::CalkCRC_Ascii(req, 0), 0);
    // the request frame of that read: ":010300000001FB\r\n"
    mbwire::Pdu p;
    ASSERT_TRUE(mbwire::ReadPdu(3, 1, 0, 1, &p));
    uint8_t out[MB_REQ_MAX];
    const int n = mbwire::AsciiFrame(p, out);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), ":010300000001FB\r\n");
    EXPECT_EQ(mbwire::RtuFrame(p, true, out), 8);
    EXPECT_EQ(Bytes(out, out + 8), Bytes({0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A}));
    EXPECT_EQ(CDevAscii::TetradToAscii(10), 'A');
    EXPECT_EQ(CDevAscii::TwoAsciiToValue("FB"), 0xFB);
    EXPECT_NE(CDevAscii::TwoAsciiToValue("fb"), 0xFB);   // lower case converts wrong
}

namespace {

// Bytes as a source, in one piece.
class MemSource : public mbwire::Source {
public:
    explicit MemSource(const Bytes& b) : b_(b) {}
    int Read(uint8_t* buf, int n) override
    {
        const int k = std::min<int>(n, static_cast<int>(b_.size() - at_));
        memcpy(buf, b_.data() + at_, static_cast<size_t>(k));
        at_ += static_cast<size_t>(k);
        return k;
    }

private:
    Bytes b_;
    size_t at_ = 0;
};

}  // namespace

// Expected lengths no request makes (found by the fuzzer: an RTU write answer
// expected as 0 bytes counted 256 in 8 bits, a CRC read before the buffer):
// refused as lengths, nothing read outside the frame.
TEST(MbWire, ReadersRefuseImpossibleLengths)
{
    Bytes in = {0x01, 0x06};
    in.resize(300, 0xFF);
    mbwire::Answer a;
    MemSource rtu(in);
    mbwire::ReadRtuAnswer(rtu, 0, 1, 6, &a);
    EXPECT_EQ(a.verdict, mbwire::Verdict::Length);
    MemSource tcp(mbpeer::mbap(0, 1, {0x03}, true, 0, 0));
    mbwire::ReadTcpAnswer(tcp, 5, 0, 1, 3, true, &a);
    EXPECT_EQ(a.verdict, mbwire::Verdict::Length);
    EXPECT_EQ(a.length, 0);
}

// Function-16 data of the 32-bit integer types: the value truncated toward
// zero and saturated to the type's range (not a 16-bit value sign-extended),
// in each type's word order; inside 16 bits the data are the 16-bit value
// sign- (3, 8) or zero-extended (4, 9), both byte orders; 20 and 21 are
// integers low word first, NaN gives 0.
TEST(MbWire, WriteDataOf32BitIntegers)
{
    struct Case {
        uint32_t typeVal;
        double value;
        bool bBst;
        Bytes data;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Case> cases = {
        {3, 100000, true, {0x00, 0x01, 0x86, 0xA0}},     {3, 100000, false, {0xA0, 0x86, 0x01, 0x00}},
        {3, -1.9, true, {0xFF, 0xFF, 0xFF, 0xFF}},       {3, 1e10, true, {0x7F, 0xFF, 0xFF, 0xFF}},
        {3, -1e10, false, {0x00, 0x00, 0x00, 0x80}},     {3, nan, true, {0x00, 0x00, 0x00, 0x00}},
        {4, 5e9, true, {0xFF, 0xFF, 0xFF, 0xFF}},        {4, -5, false, {0x00, 0x00, 0x00, 0x00}},
        {4, 100000.7, true, {0x00, 0x01, 0x86, 0xA0}},   {8, 100000, true, {0xA0, 0x86, 0x01, 0x00}},
        {8, -1e10, true, {0x00, 0x00, 0x00, 0x80}},      {9, 5e9, false, {0xFF, 0xFF, 0xFF, 0xFF}},
        {9, nan, true, {0x00, 0x00, 0x00, 0x00}},        {20, 100000, true, {0x86, 0xA0, 0x00, 0x01}},
        {20, -2, false, {0xFF, 0xFE, 0xFF, 0xFF}},       {20, 1e10, true, {0xFF, 0xFF, 0x7F, 0xFF}},
        {21, 5e9, true, {0xFF, 0xFF, 0xFF, 0xFF}},       {21, -1, true, {0x00, 0x00, 0x00, 0x00}},
        {21, 100000, false, {0x86, 0xA0, 0x00, 0x01}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.typeVal) + " " + std::to_string(c.value) + (c.bBst ? " bBst" : ""));
        uint8_t out[4];
        uint8_t n = 0;
        // value16 carries the low 16 bits, as the queue gives them: unused for these types
        ASSERT_TRUE(mbwire::WriteData16(c.typeVal, c.value, 0x1234, c.bBst, out, &n));
        ASSERT_EQ(n, 4);
        EXPECT_EQ(Bytes(out, out + 4), c.data);
    }
    // inside 16 bits: the 16-bit value extended to 32 bits, in order (big-endian
    // with bBst for 3 and 4, little-endian otherwise and always for 8 and 9)
    for (int v : {-32768, -1234, -1, 0, 1, 255, 32767, 40000, 65535}) {
        for (uint32_t tv : {3u, 4u, 8u, 9u}) {
            const bool isSigned = tv == 3 || tv == 8;
            if ((isSigned && v > 32767) || (!isSigned && v < 0))
                continue;
            const uint16_t v16 = static_cast<uint16_t>(v);
            const uint32_t ext = isSigned ? static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(v16))) : v16;
            for (bool bBst : {true, false}) {
                SCOPED_TRACE(std::to_string(tv) + " " + std::to_string(v) + (bBst ? " bBst" : ""));
                const bool big = bBst && (tv == 3 || tv == 4);
                Bytes want(4);
                for (int i = 0; i < 4; ++i)
                    want[static_cast<size_t>(i)] = static_cast<uint8_t>(ext >> (big ? 24 - 8 * i : 8 * i));
                uint8_t out[4];
                uint8_t n = 0;
                ASSERT_TRUE(mbwire::WriteData16(tv, v, v16, bBst, out, &n));
                EXPECT_EQ(Bytes(out, out + n), want);
            }
        }
    }
}

namespace {

// A line of that module on a pty whose master side the test scripts.
struct PtyLine {
    std::string slave;
    iec101peer::Stream peer;
    std::unique_ptr<InProcLine> line;
    explicit PtyLine(const char* module)
    {
        int m = iec101peer::openPtyMaster(&slave);
        if (m < 0)
            return;
        peer.reset(m);
        Config c;
        c.props = std::string(R"("module": ")") + module + R"(", "driver": "Async", "portNumber": ")" + slave +
                  R"(", "t1": 150)";
        line = connectedLine(c.json());
    }
    bool ok() const { return line && line->inited && line->obj->IsConnected(); }
};

struct ReadCase {
    const char* name;
    Bytes in;            // what the peer sends
    int result;          // length returned
    const char* trace;   // a level-2 trace that must appear ("" none)
    bool flush = true;   // drop what waits before the case
};

// Every case on the line: the peer's bytes, the reader's result, the trace,
// and the buffer still holding the last valid answer (kept bytes).
template <class Read>
void runCases(PtyLine& p, CDevChanMB* chan, const std::vector<ReadCase>& cases, Read read, const Bytes& kept)
{
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.flush)
            chan->Flush();
        const uint64_t s = p.line->host->seq();
        ASSERT_TRUE(c.in.empty() || p.peer.write(c.in));
        EXPECT_EQ(read(), c.result);
        EXPECT_EQ(Bytes(chan->m_buf, chan->m_buf + kept.size()), kept);
        if (*c.trace)
            EXPECT_TRUE(p.line->host->waitLog(c.trace, 0, nullptr, s));
        else
            EXPECT_EQ(countLogs(*p.line->host, "КП:1.", s), 0u);
    }
}

}  // namespace

// RTU reader for unit 1, function 3, expected 7 (one register): every
// refusal with its text, the exception frame read whole so that the answer
// after it is taken, lengths counted in 8 bits.
TEST(MbWire, RtuReaderTable)
{
    PtyLine p("ModbusRtu");
    ASSERT_TRUE(p.ok());
    DumpOnFailure dump(*p.line->host);
    CDevRtuM* rtu = p.line->dev()->m_devRtuM;
    const Bytes good = mbpeer::rtu({0x01, 0x03, 0x02, 0x00, 0x0A});
    Bytes bad = good;
    bad[6] ^= 0xFF;
    Bytes n255 = mbpeer::rtu({0x01, 0x03, 0xFF});
    n255.resize(300, 0x11);
    const std::vector<ReadCase> cases = {
        {"good", good, 7, ""},
        {"nothing", {}, 0, "КП:1. Ошибка чтения. Принято:0 байт"},
        {"short head", {0x01, 0x03}, 0, "КП:1. Ошибка чтения. Принято:2 байт"},
        {"wrong unit", mbpeer::rtu({0x02, 0x03, 0x02, 0x00, 0x0A}), 0,
         "КП:1. Принята информация не с того устройства. Ждали:1 Пришло:2"},
        // the exception frame is read whole: the answer behind it is taken
        {"exception", iec101peer::cat({mbpeer::rtu({0x01, 0x83, 0x02}), good}), 0,
         "КП:1. Принят код ошибки. Ждали:0x3 Пришло:0x83. Код ошибки:2"},
        {"good after the exception", {}, 7, "", false},
        {"other function", mbpeer::rtu({0x01, 0x04, 0x02, 0x00, 0x0A}), 0,
         "КП:1. Принята информация не на запрос. Ждали:3 Пришло:4"},
        {"short rest", {0x01, 0x03, 0x02, 0x00}, 0, "КП:1. Ошибка чтения. Принят:4 байт"},
        {"8-bit wrap", {0x01, 0x03, 0xFE, 0x00, 0x0A}, 0, "КП:1. Ошибка. Заказано:7 байт. Принято:3 байт"},
        {"N = 255", n255, 0, "КП:1. Ошибка. Заказано:7 байт. Принято:4 байт"},
        {"byte count too long", mbpeer::rtu({0x01, 0x03, 0x04, 0, 1, 0, 2}), 0,
         "КП:1. Ошибка. Заказано:7 байт. Принято:9 байт"},
        {"bad CRC", bad, 0, "КП:1. Принята посылка с неправильным CRC"},
    };
    runCases(p, rtu, cases, [rtu] { return rtu->RdDataChanalRtu(7, 1, 3); }, good);
    // a write answer (function 6) is 8 bytes whatever its data say
    rtu->Flush();
    const Bytes echo = mbpeer::rtu({0x01, 0x06, 0x00, 0x64, 0xFF, 0xFF});
    ASSERT_TRUE(p.peer.write(echo));
    EXPECT_EQ(rtu->RdDataChanalRtu(8, 1, 6), 8);
    EXPECT_EQ(Bytes(rtu->m_buf, rtu->m_buf + 8), echo);
}

// ASCII reader for unit 1, function 3, expected 15 characters: every refusal
// with its text, 2N + 11 checked before the rest is read (N = 255 reads no
// further), lower case failing, an exception frame read whole.
TEST(MbWire, AsciiReaderTable)
{
    PtyLine p("ModbusAscii");
    ASSERT_TRUE(p.ok());
    DumpOnFailure dump(*p.line->host);
    CDevAscii* a = p.line->dev()->m_devAscii;
    const Bytes good = mbpeer::ascii({0x01, 0x03, 0x02, 0x00, 0x0A});
    ASSERT_EQ(std::string(good.begin(), good.end()), ":010302000AF0\r\n");
    Bytes badLrc = good;
    badLrc[12] = '1';
    Bytes n255 = bytesOf(":0103FF");
    n255.resize(n255.size() + 600, '0');
    const std::vector<ReadCase> cases = {
        {"good", good, 6, ""},
        {"short head", bytesOf(":0103"), 0, "КП:1. Ошибка чтения. Принято:5 байт"},
        {"bad start", bytesOf("X010302000AF0\r\n"), 0, "КП:1. Неверное начало посылки. Ждали:0х3А Пришло:0x58"},
        {"wrong unit", mbpeer::ascii({0x02, 0x03, 0x02, 0x00, 0x0A}), 0,
         "КП:1. Принята информация не с того устройства. Ждали:1 Пришло:2"},
        {"exception", iec101peer::cat({mbpeer::ascii({0x01, 0x83, 0x02}), good}), 0,
         "КП:1. Принят код ошибки. Ждали:0x03 Пришло:0x83. Код ошибки:2 (задан адрес несуществующего регистра или он "
         "недоступен для чтения)"},
        {"good after the exception", {}, 6, "", false},
        {"unknown exception", mbpeer::ascii({0x01, 0x83, 0x09}), 0, "Код ошибки:9 (неизвестная ошибка)"},
        {"other function", mbpeer::ascii({0x01, 0x04, 0x02, 0x00, 0x0A}), 0,
         "КП:1. Принята информация не на запрос. Ждали:3 Пришло:4"},
        {"N = 255", n255, 0, "КП:1. Ошибка! Заказано:15 байт. Принято:521 байт"},
        {"short rest", bytesOf(":010302000A"), 0, "КП:1. Ошибка чтения"},
        {"bad LRC", badLrc, 0, "КП:1. Принята посылка с неправильным CRC. CRC_прием.:0x00f1  CRC_расч.:0x00f0"},
        {"lower case", mbpeer::ascii({0x01, 0x03, 0x02, 0x00, 0x0A}, true), 0,
         "КП:1. Принята посылка с неправильным CRC"},
    };
    runCases(p, a, cases, [a] { return a->RdDataChanalAscii(15, 1, 3); }, Bytes({0x01, 0x03, 0x02, 0x00, 0x0A, 0xF0}));
}

// The silence that ends an RTU frame: 3.5 characters at the line's rate,
// 1.75 ms above 19200 bit/s, in whole ms of at least 2.
TEST(MbWire, RtuSilence)
{
    struct Case {
        int32_t baud;
        int bits;
        int ms;
    };
    for (const Case& c : {Case{9600, 11, 5}, Case{9600, 10, 4}, Case{1200, 11, 33}, Case{19200, 11, 3},
                          Case{38400, 11, 2}, Case{115200, 10, 2}, Case{0, 11, 2}, Case{-1, 11, 2}}) {
        SCOPED_TRACE(std::to_string(c.baud) + " bit/s, " + std::to_string(c.bits) + " bits");
        EXPECT_EQ(mbwire::RtuSilenceMs(c.baud, c.bits), c.ms);
    }
}

// RTU chunks as a late reader may find them: frames told apart by length and
// CRC (requests of known and unknown length, other stations' answers and
// exceptions); bytes that hold no frame are dropped one at a time, so a bad
// frame costs only itself.
TEST(MbWire, RtuChunks)
{
    using mbwire::RtuPart;
    const Bytes read7 = mbpeer::rtu({7, 3, 0, 0, 0, 2});
    const Bytes answer7 = mbpeer::rtu({7, 3, 4, 1, 2, 3, 4});
    const Bytes ours = mbpeer::rtu({1, 3, 0, 10, 0, 1});
    const Bytes write16 = mbpeer::rtu({1, 16, 0, 40, 0, 2, 4, 0x3F, 0xC0, 0, 0});
    const Bytes fn22 = mbpeer::rtu({1, 22, 0, 4, 0, 0xF2, 0, 0x25});
    const Bytes fn23 = mbpeer::rtu({1, 23, 0, 3, 0, 1, 0, 14, 0, 1, 2, 0, 0xFF});
    const Bytes fn99 = mbpeer::rtu({1, 99, 5});
    const Bytes exc7 = mbpeer::rtu({7, 0x83, 2});
    Bytes bad = ours;
    bad[7] ^= 0x55;
    struct Case {
        const char* name;
        std::vector<Bytes> frames;
        // the parts found, in order (Noise counted once per run of dropped bytes)
        std::vector<std::pair<RtuPart, int>> want;
    };
    const std::vector<Case> cases = {
        {"one read", {ours}, {{RtuPart::Request, 8}}},
        {"another unit's exchange and ours", {read7, answer7, ours},
         {{RtuPart::Request, 8}, {RtuPart::Answer, 9}, {RtuPart::Request, 8}}},
        {"an exception answer and ours", {exc7, ours}, {{RtuPart::Answer, 5}, {RtuPart::Request, 8}}},
        {"a write of two registers", {write16, ours}, {{RtuPart::Request, 13}, {RtuPart::Request, 8}}},
        {"functions 22 and 23", {fn22, fn23}, {{RtuPart::Request, 10}, {RtuPart::Request, 15}}},
        {"a function of unknown length: the chunk", {fn99}, {{RtuPart::Request, 5}}},
        {"a bad CRC, then ours", {bad, ours}, {{RtuPart::Noise, 8}, {RtuPart::Request, 8}}},
        {"noise before ours", {{0xFF, 0x00, 0x13}, ours}, {{RtuPart::Noise, 3}, {RtuPart::Request, 8}}},
        {"a request cut short", {Bytes(ours.begin(), ours.begin() + 5)}, {{RtuPart::Noise, 5}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes chunk;
        for (const Bytes& f : c.frames)
            chunk.insert(chunk.end(), f.begin(), f.end());
        std::vector<std::pair<RtuPart, int>> got;
        for (int at = 0, n = static_cast<int>(chunk.size()); at < n;) {
            const mbwire::RtuFrameAt f = mbwire::NextRtuFrame(chunk.data() + at, n - at);
            ASSERT_GE(f.length, 1);
            ASSERT_LE(f.length, n - at);
            if (f.part == RtuPart::Noise && !got.empty() && got.back().first == RtuPart::Noise)
                got.back().second += f.length;
            else
                got.push_back({f.part, f.length});
            at += f.length;
        }
        EXPECT_EQ(got, c.want);
    }
}

// TCP requests framed by the MBAP length in their byte order: a request waits
// for its rest; a length field outside 2..254 is refused; whole requests are
// checked against what their function needs.
TEST(MbWire, TcpAdusAndRequestLengths)
{
    using mbwire::TcpAdu;
    struct Case {
        const char* name;
        Bytes stream;
        bool bBst;
        TcpAdu want;
        int len;
    };
    const Bytes read = mbpeer::mbap(1, 1, {3, 0, 0, 0, 1});
    const std::vector<Case> cases = {
        {"a read", read, true, TcpAdu::Ok, 12},
        {"a read, little-endian", mbpeer::mbap(1, 1, {3, 0, 0, 1, 0}, false), false, TcpAdu::Ok, 12},
        {"function 7 and a read", iec101peer::cat({mbpeer::mbap(2, 1, {7}), read}), true, TcpAdu::Ok, 8},
        {"the head in part", Bytes(read.begin(), read.begin() + 5), true, TcpAdu::Incomplete, 0},
        {"the rest not yet in", Bytes(read.begin(), read.begin() + 11), true, TcpAdu::Incomplete, 0},
        {"length 1", mbpeer::mbap(1, 1, {}, true, 0, 1), true, TcpAdu::BadLength, 0},
        {"length 255", mbpeer::mbap(1, 1, {3}, true, 0, 255), true, TcpAdu::BadLength, 0},
        {"length 254, whole", mbpeer::mbap(1, 1, Bytes(253, 0)), true, TcpAdu::Ok, 260},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int len = 0;
        EXPECT_EQ(mbwire::NextTcpAdu(c.stream.data(), static_cast<int>(c.stream.size()), c.bBst, &len), c.want);
        if (c.want == TcpAdu::Ok) {
            EXPECT_EQ(len, c.len);
        }
    }

    using mbwire::ReqFit;
    struct Fit {
        Bytes unitOn;
        ReqFit want;
    };
    for (const Fit& f : {Fit{{1, 3, 0, 0, 0, 1}, ReqFit::Ok}, Fit{{1, 3, 0, 0, 0}, ReqFit::Length},
                         Fit{{1, 6, 0, 0, 0, 1, 9}, ReqFit::Length}, Fit{{1, 16, 0, 0, 0, 1}, ReqFit::ShortCount},
                         Fit{{1, 16, 0, 0, 0, 1, 2, 0, 5}, ReqFit::Ok}, Fit{{1, 16, 0, 0, 0, 1, 2, 0}, ReqFit::ShortData},
                         Fit{{1, 15, 0, 0, 0, 3, 1, 5, 0}, ReqFit::ShortData}, Fit{{1, 7}, ReqFit::Ok}}) {
        SCOPED_TRACE(mbpeer::hex(f.unitOn));
        EXPECT_EQ(mbwire::FitRequest(f.unitOn.data(), static_cast<int>(f.unitOn.size())), f.want);
    }
}
