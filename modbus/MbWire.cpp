// Modbus framings without the host: checks, request frames, answer and request readers.
#include "MbWire.h"

#include <math.h>
#include <string.h>

#include "MbCodec.h"

namespace mbwire {

// ---- checks and ASCII ------------------------------------------------------------

uint16_t Crc16(const uint8_t* p, size_t n)
{
    // This is the Modbus RTU CRC. It starts at 0xFFFF, XORs each byte into the low bits, then
    // shifts right eight times, XORing in 0xA001 whenever a 1 bit falls out. Run over a whole
    // frame including its trailing CRC (sent low byte first), it yields 0, which is the test the
    // answer and request readers use.
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

uint8_t Lrc(const uint8_t* p, size_t n)
{
    uint8_t sum = 0;
    for (size_t i = 0; i < n; ++i)
        sum = static_cast<uint8_t>(sum + p[i]);
    // The two's complement of the byte sum, so all bytes plus the LRC add to 0 modulo 256; bytes
    // 0x01 0x03 sum to 4 and give LRC 0xFC.
    return static_cast<uint8_t>(0 - sum);
}

char TetradToAscii(unsigned n)
{
    // Only the low four bits count, so a whole byte can be passed for its low nibble; 10..15
    // become uppercase 'A'..'F'.
    n &= 0x0F;
    return static_cast<char>(n < 10 ? '0' + n : 'A' + (n - 10));
}

uint8_t TwoAsciiToValue(const char* c)
{
    // '7' is 'A' minus 10, so uppercase 'A'..'F' map to 10..15; the first character is the high
    // nibble, so "3C" gives 0x3C.
    auto nib = [](char x) { return static_cast<uint8_t>(x >= '0' && x <= '9' ? x - '0' : x - '7'); };
    return static_cast<uint8_t>((nib(c[0]) << 4) + nib(c[1]));
}

uint16_t Get16(const uint8_t* p, bool bBst)
{
    // With bBst the first byte is the high one (Modbus network order), without it the low one:
    // bytes 0x12 0x34 read as 0x1234 or 0x3412.
    return bBst ? static_cast<uint16_t>((p[0] << 8) | p[1]) : static_cast<uint16_t>(p[0] | (p[1] << 8));
}

void Put16(uint8_t* p, uint16_t v, bool bBst)
{
    // The mirror of Get16, so a value written and read back with the same bBst comes out
    // unchanged.
    p[bBst ? 0 : 1] = static_cast<uint8_t>(v >> 8);
    p[bBst ? 1 : 0] = static_cast<uint8_t>(v);
}

namespace {

bool IsWrite(uint8_t function)
{
    // These are the single coil, single register, multiple coils and multiple registers writes,
    // whose answers echo a fixed head instead of carrying a byte count; the expected-length
    // functions therefore size them apart.
    return function == 5 || function == 6 || function == 15 || function == 16;
}

void PutLE32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t GetLE32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

uint32_t FloatBits(float f)
{
    uint32_t v;
    memcpy(&v, &f, sizeof v);
    return v;
}

float BitsFloat(uint32_t v)
{
    float f;
    memcpy(&f, &v, sizeof f);
    return f;
}

// Truncated toward zero and saturated to 0..4294967295; NaN 0.
uint32_t SaturateU32(double v)
{
    if (isnan(v) || v <= 0.0)
        return 0;
    if (v >= 4294967295.0)
        return UINT32_MAX;
    return static_cast<uint32_t>(v);
}

// Truncated to a 64-bit integer (saturated, NaN 0), its low 32 bits.
uint32_t Low32OfInt64(double v)
{
    if (isnan(v))
        return 0;
    int64_t i;
    // The bounds are tested before the cast because converting a double outside the int64 range is
    // undefined; the low 32 bits then wrap, so -1.0 gives 0xFFFFFFFF.
    if (v <= -9223372036854775808.0)
        i = INT64_MIN;
    else if (v >= 9223372036854775807.0)
        i = INT64_MAX;
    else
        i = static_cast<int64_t>(v);
    return static_cast<uint32_t>(static_cast<uint64_t>(i));
}

// How the four bytes of a 32-bit value lie on the wire.
enum class Word : uint8_t {
    Bst,      // big-endian with bBst, little-endian without
    Le,       // always little-endian
    LowWord,  // first register low-order, each register big-endian
};

// One row per 32-bit typeVal of writes and of the slave's reads.
enum class Kind32 : uint8_t { S32, U32, F32 };
struct Row32 {
    uint32_t typeVal;
    Kind32 kind;
    Word word;
};
// Each 32-bit typeVal with its kind and word layout. Types 1 and 2 are the 16-bit ones handled
// apart, and any typeVal not listed has no 32-bit form, so Find32 returns null for it.
const Row32 kRows32[] = {
    {3, Kind32::S32, Word::Bst},     {4, Kind32::U32, Word::Bst},     {5, Kind32::F32, Word::Bst},
    {8, Kind32::S32, Word::Le},      {9, Kind32::U32, Word::Le},      {10, Kind32::F32, Word::Le},
    {13, Kind32::F32, Word::LowWord}, {20, Kind32::S32, Word::LowWord}, {21, Kind32::U32, Word::LowWord},
};

const Row32* Find32(uint32_t typeVal)
{
    for (const Row32& r : kRows32)
        if (r.typeVal == typeVal)
            return &r;
    return nullptr;
}

void Put32(uint8_t* out, uint32_t v, Word w, bool bBst)
{
    switch (w) {
    case Word::Bst:
        // Stored through PutLE32, so SubOverInt under bBst puts the most significant byte first:
        // 0x11223344 goes out as 11 22 33 44 with bBst and 44 33 22 11 without. LowWord writes it
        // as 33 44 11 22, low register first, each big-endian.
        PutLE32(out, bBst ? mbcodec::SubOverInt(v) : v);
        break;
    case Word::Le:
        PutLE32(out, v);
        break;
    case Word::LowWord:
        PutLE32(out, mbcodec::SubOverFloatLowWord(v));
        break;
    }
}

uint32_t Get32(const uint8_t* in, Word w, bool bBst)
{
    // The inverse of Put32 for each layout, since both swaps undo themselves.
    const uint32_t raw = GetLE32(in);
    switch (w) {
    case Word::Bst:
        return bBst ? mbcodec::SubOverInt(raw) : raw;
    case Word::LowWord:
        return mbcodec::SubOverFloatLowWord(raw);
    default:
        return raw;
    }
}

}  // namespace

// ---- master requests -----------------------------------------------------------

bool ReadPdu(uint32_t function, uint8_t unit, uint16_t no, uint32_t count, Pdu* out)
{
    // code sent, registers per element, data bytes per element (0: bits)
    static const struct {
        uint32_t function;
        uint8_t code;
        uint8_t regs;
        uint8_t bytes;
    } kReads[] = {{1, 1, 1, 0}, {2, 2, 1, 0}, {3, 3, 1, 2}, {4, 4, 1, 2}, {103, 3, 2, 4}, {104, 4, 2, 4}};
    // Functions 103 and 104 are sent as codes 3 and 4 with two registers per element: 103 with
    // count 10 asks for quantity 20 and expects 40 data bytes. Bit reads (1, 2) expect (count+7)/8
    // bytes, so 10 coils expect 2.
    for (const auto& r : kReads) {
        if (r.function != function)
            continue;
        const uint64_t quantity = static_cast<uint64_t>(count) * r.regs;
        // The register quantity must fit the 16-bit field; an unlisted function also returns
        // false.
        if (quantity > 0xFFFF)
            return false;
        *out = Pdu();
        out->unit = unit;
        out->function = r.code;
        out->address = no;
        out->quantity = static_cast<uint16_t>(quantity);
        out->dataExpected = r.bytes ? static_cast<int>(count * r.bytes) : static_cast<int>((count + 7) / 8);
        return true;
    }
    return false;
}

bool WriteData16(uint32_t typeVal, double value, uint16_t value16, bool bBst, uint8_t* out, uint8_t* nData)
{
    // Types 1 and 2 send the already converted value16 as one register. 32-bit types convert the
    // double by their kind (saturated integer or nearest float) and lay it out as Put32 does. It
    // returns false for a typeVal with neither form, which makes WritePdu fail.
    if (typeVal == 1 || typeVal == 2) {
        Put16(out, value16, bBst);
        *nData = 2;
        return true;
    }
    const Row32* r = Find32(typeVal);
    if (!r)
        return false;
    uint32_t v = 0;
    switch (r->kind) {
    case Kind32::S32:
        v = static_cast<uint32_t>(mbcodec::SaturateInt32(value));
        break;
    case Kind32::U32:
        v = SaturateU32(value);
        break;
    case Kind32::F32:
        v = FloatBits(mbcodec::ToFloat(value));
        break;
    }
    Put32(out, v, r->word, bBst);
    *nData = 4;
    return true;
}

bool WritePdu(uint32_t function, uint32_t typeVal, uint8_t unit, uint16_t no, double value, uint16_t value16,
              uint16_t value16b, bool bBst, Pdu* out)
{
    *out = Pdu();
    out->unit = unit;
    out->address = no;
    switch (function) {
    case 5:
        out->function = 5;
        // A single coil write carries its state in the quantity slot: 0xFF00 for any nonzero
        // value16b, 0x0000 for zero.
        out->quantity = value16b ? 0xFF00 : 0x0000;
        return true;
    case 6:
        out->function = 6;
        // The register value travels in the quantity slot as value16b; value and value16 are not
        // used for function 6.
        out->quantity = value16b;
        return true;
    case 16:
        out->function = 16;
        if (!WriteData16(typeVal, value, value16, bBst, out->data, &out->nData))
            return false;
        // The count of registers written: 2 data bytes give quantity 1, 4 give 2.
        out->quantity = static_cast<uint16_t>(out->nData / 2);
        return true;
    // Any other function, function 15 among them, makes no frame.
    default:
        return false;
    }
}

namespace {

// unit, function, address, quantity or value, and for 16 byte count and data.
int PduBytes(const Pdu& p, bool bBst, uint8_t* out)
{
    // Six bytes for every function but 16, because the value of 5 and 6 rides in the quantity
    // slot; 16 adds its byte count and data, which from WritePdu makes 9 or 11 bytes.
    out[0] = p.unit;
    out[1] = p.function;
    Put16(out + 2, p.address, bBst);
    Put16(out + 4, p.quantity, bBst);
    if (p.function != 16)
        return 6;
    out[6] = p.nData;
    memcpy(out + 7, p.data, p.nData);
    return 7 + p.nData;
}

}  // namespace

int RtuFrame(const Pdu& p, bool bBst, uint8_t* out)
{
    // The CRC is appended low byte first, so a 6-byte read request becomes an 8-byte frame.
    const int n = PduBytes(p, bBst, out);
    const uint16_t crc = Crc16(out, static_cast<size_t>(n));
    out[n] = static_cast<uint8_t>(crc);
    out[n + 1] = static_cast<uint8_t>(crc >> 8);
    return n + 2;
}

int AsciiFrame(const Pdu& p, uint8_t* out)
{
    // ASCII PDUs are always big-endian; 16 bytes hold the largest PDU (11 bytes) plus the LRC.
    uint8_t bytes[16];
    const int n = PduBytes(p, true, bytes);
    bytes[n] = Lrc(bytes, static_cast<size_t>(n));
    int k = 0;
    out[k++] = ':';
    // i runs to n inclusive so the LRC is hex-encoded as well: a 6-byte read becomes ':' plus 14
    // characters plus CR LF, 17 bytes.
    for (int i = 0; i <= n; ++i) {
        out[k++] = static_cast<uint8_t>(TetradToAscii(bytes[i] >> 4));
        out[k++] = static_cast<uint8_t>(TetradToAscii(bytes[i]));
    }
    out[k++] = '\r';
    out[k++] = '\n';
    return k;
}

int TcpFrame(const Pdu& p, bool bBst, uint16_t transId, uint8_t* out)
{
    // The MBAP header holds the transaction id, protocol id 0 and a length counting from the unit
    // byte, which is the PDU size n; a read request is 6 + 6 = 12 bytes. bBst orders the header
    // fields too.
    const int n = PduBytes(p, bBst, out + 6);
    Put16(out, transId, bBst);
    Put16(out + 2, 0, bBst);
    Put16(out + 4, static_cast<uint16_t>(n), bBst);
    return n + 6;
}

int RtuExpected(const Pdu& p)
{
    // A write answer is 8 bytes (unit, function, address, quantity, CRC). A read answer adds unit,
    // function, byte count and two CRC bytes to the data, so 40 data bytes give 45.
    return IsWrite(p.function) ? 8 : p.dataExpected + 5;
}

int AsciiExpected(const Pdu& p)
{
    // Counts the characters of a read answer: the colon, hex pairs of unit, function, count, data
    // and LRC, then CR LF, giving 1 + 2*(dataExpected+4) + 2.
    return 2 * p.dataExpected + 11;
}

int TcpExpected(const Pdu& p)
{
    // A write answer is a 6-byte header plus a 6-byte echo. A read answer is the header plus unit,
    // function, count and data, dataExpected + 9.
    return IsWrite(p.function) ? 12 : p.dataExpected + 9;
}

// ---- master answers ------------------------------------------------------------

namespace {

int ReadInto(Source& src, Answer* a, int n)
{
    // It reads at most n more bytes after those already in raw, capped so got never passes
    // MB_ANSWER_MAX. A negative or oversized return from Read counts as 0 or n. Callers compare
    // the result with n to detect a short read.
    if (n <= 0)
        return 0;
    if (a->got + n > MB_ANSWER_MAX)
        n = MB_ANSWER_MAX - a->got;
    const int m = src.Read(a->raw + a->got, n);
    const int got = m < 0 ? 0 : m > n ? n : m;
    a->got += got;
    return got;
}

void Start(Answer* a, int expected)
{
    // ShortHead is the starting verdict, so it is what stands when not even the head arrives.
    a->verdict = Verdict::ShortHead;
    a->got = 0;
    a->length = 0;
    a->expected = expected;
    a->unit = a->function = a->code = 0;
    a->field = 0;
    a->checkRx = a->checkCalc = 0;
    a->transRx = 0;
}

}  // namespace

void ReadRtuAnswer(Source& src, int expected, uint8_t unit, uint8_t function, Answer* a)
{
    Start(a, expected);
    // The head is unit, function and the byte count, or for an exception its code.
    if (ReadInto(src, a, 3) < 3)
        return;
    a->unit = a->raw[0];
    a->function = a->raw[1];
    if (a->unit != unit) {
        a->verdict = Verdict::WrongUnit;
        return;
    }
    if (a->function == function) {
        // lengths in 8 bits, as the frame counts them
        const int rest = (IsWrite(function) ? expected - 3 : a->raw[2] + 2) & 0xFF;
        const int total = (rest + 3) & 0xFF;
        a->field = total;
        // shorter than unit, function, one byte and the CRC: no answer at all
        if (total != expected || total < 5) {
            a->verdict = Verdict::Length;
            return;
        }
        if (ReadInto(src, a, rest) < rest) {
            a->verdict = Verdict::ShortRest;
            return;
        }
        // Only on a failed CRC are the received and computed values kept, for tracing.
        if (Crc16(a->raw, static_cast<size_t>(total)) != 0) {
            a->checkRx = static_cast<uint16_t>(a->raw[total - 2] | (a->raw[total - 1] << 8));
            a->checkCalc = Crc16(a->raw, static_cast<size_t>(total - 2));
            a->verdict = Verdict::BadCheck;
            return;
        }
        // bytes receives the full frame including its CRC, and length its size.
        memcpy(a->bytes, a->raw, static_cast<size_t>(total));
        a->length = total;
        a->verdict = Verdict::Ok;
        return;
    }
    // An exception answer carries the function with its top bit set and one code byte, so 0x83
    // answers function 3.
    if ((a->function & 0x80) && (a->function & 0x7F) == function) {
        a->code = a->raw[2];
        ReadInto(src, a, 2);   // its CRC: nothing of it stays for the next request
        a->verdict = Verdict::Exception;
        return;
    }
    // Any other function byte ends reading, and the rest of that frame is left unread.
    a->verdict = Verdict::OtherFunction;
}

void ReadAsciiAnswer(Source& src, int expected, uint8_t unit, uint8_t function, Answer* a)
{
    Start(a, expected);
    // The colon and hex pairs of unit, function and byte count make 7 characters.
    if (ReadInto(src, a, 7) < 7)
        return;
    const char* c = reinterpret_cast<const char*>(a->raw);
    if (c[0] != ':') {
        a->verdict = Verdict::BadStart;
        return;
    }
    a->unit = TwoAsciiToValue(c + 1);
    a->function = TwoAsciiToValue(c + 3);
    const uint8_t count = TwoAsciiToValue(c + 5);
    if (a->unit != unit) {
        a->verdict = Verdict::WrongUnit;
        return;
    }
    if (a->function == function) {
        const int n = count;
        a->field = 2 * n + 11;
        // The AsciiExpected formula applied to the received count: count 4 needs 19 characters in
        // all.
        if (a->field != expected) {
            a->verdict = Verdict::Length;
            return;
        }
        // The 2n data characters, 2 for the LRC, then CR and LF complete the 2n + 11 characters in
        // raw.
        if (ReadInto(src, a, 2 * n + 4) < 2 * n + 4) {
            a->verdict = Verdict::ShortRest;
            return;
        }
        // Decodes n + 4 bytes from just after the colon: unit, function, count, the n data bytes,
        // and the LRC at index n + 3.
        for (int i = 0; i < n + 4; ++i)
            a->bytes[i] = TwoAsciiToValue(c + 1 + 2 * i);
        a->checkRx = a->bytes[n + 3];
        a->checkCalc = Lrc(a->bytes, static_cast<size_t>(n + 3));
        if (a->checkRx != a->checkCalc) {
            a->verdict = Verdict::BadCheck;
            return;
        }
        a->length = n + 4;
        a->verdict = Verdict::Ok;
        return;
    }
    if ((a->function & 0x80) && (a->function & 0x7F) == function) {
        // In an exception answer, the pair in the count position is the exception code.
        a->code = count;
        ReadInto(src, a, 4);   // LRC, CR, LF
        a->verdict = Verdict::Exception;
        return;
    }
    a->verdict = Verdict::OtherFunction;
}

void ReadTcpAnswer(Source& src, int expected, uint16_t transId, uint8_t unit, uint8_t function, bool bBst, Answer* a)
{
    Start(a, expected);
    // The MBAP header plus the unit byte.
    if (ReadInto(src, a, 7) < 7)
        return;
    a->transRx = Get16(a->raw, bBst);
    // no answer is shorter than an exception or longer than the buffer
    if (expected < 9 || expected > MB_ANSWER_MAX / 2) {
        a->verdict = Verdict::Length;
        return;
    }
    a->field = Get16(a->raw + 4, bBst);
    a->unit = a->raw[6];
    // The length field counts from the unit byte, so a full answer's field is expected - 6. A read
    // of 40 data bytes has expected 49 and field 43, and 42 more bytes follow the first 7.
    if (a->field == expected - 6) {
        if (ReadInto(src, a, expected - 7) < expected - 7) {
            a->verdict = Verdict::ShortRest;
            return;
        }
    } else if (a->field == 3) {
        if (ReadInto(src, a, 2) < 2) {
            a->verdict = Verdict::ShortRest;
            return;
        }
        a->function = a->raw[7];
        a->code = a->raw[8];
        a->verdict = (a->function & 0x80) ? Verdict::Exception : Verdict::Length;
        return;
    } else {
        a->verdict = Verdict::Length;
        return;
    }
    a->function = a->raw[7];
    // The tests run in order, so a wrong transaction id is reported ahead of a wrong unit or
    // function.
    if (a->transRx != transId)
        a->verdict = Verdict::TransId;
    else if (a->unit != unit)
        a->verdict = Verdict::WrongUnit;
    else if (a->function & 0x80)
        a->verdict = Verdict::FunctionError;
    else if (a->function != function)
        a->verdict = Verdict::OtherFunction;
    else {
        // bytes keeps the PDU from the unit byte on, without the MBAP header.
        a->length = expected - 6;
        memcpy(a->bytes, a->raw + 6, static_cast<size_t>(a->length));
        a->verdict = Verdict::Ok;
    }
}

// ---- slave requests --------------------------------------------------------------

void ParseHead(const uint8_t* p, bool bBst, Request* r)
{
    // The caller must supply at least 7 bytes at p; byteCount and data carry meaning only for
    // functions 15 and 16.
    r->unit = p[0];
    r->function = p[1];
    r->address = Get16(p + 2, bBst);
    r->quantity = Get16(p + 4, bBst);
    r->byteCount = p[6];
    r->data = p + 7;
}

int RtuSilenceMs(int32_t baud, int bitsPerChar)
{
    if (baud <= 0 || bitsPerChar <= 0)
        return 2;
    // Three and a half character times in ms, held at 1.75 above 19200 baud: 9600 baud with 11
    // bits gives 4.01, rounded up to 5. The result is never below 2, which is also what a
    // non-positive baud gets.
    const double ms = baud > 19200 ? 1.75 : 3.5 * bitsPerChar * 1000.0 / baud;
    // Subtracting the epsilon keeps a whole number spoiled by floating rounding from being raised
    // to the next millisecond.
    const int whole = static_cast<int>(ceil(ms - 1e-9));
    return whole < 2 ? 2 : whole;
}

int RtuRequestLength(const uint8_t* p, int n)
{
    // Returns -1 while too few bytes have come to tell, and 0 for an unknown function. Lengths
    // include the CRC, so function 16 with byte count 4 gives 13.
    if (n < 2)
        return -1;
    switch (p[1]) {
    case 1: case 2: case 3: case 4: case 5: case 6: case 8:
        return 8;
    case 7: case 11: case 12: case 17:
        return 4;
    case 15: case 16:
        return n < 7 ? -1 : 9 + p[6];
    case 20: case 21:
        return n < 3 ? -1 : 5 + p[2];
    case 22:
        return 10;
    case 23:
        return n < 11 ? -1 : 13 + p[10];
    case 24:
        return 6;
    case 43:
        return 7;
    default:
        return 0;
    }
}

namespace {

// The length of another station's answer from its first bytes, or 0.
int RtuAnswerLength(const uint8_t* p, int n)
{
    if (n < 3)
        return 0;
    const uint8_t f = p[1];
    // An exception answer is unit, function, code and CRC: 5 bytes.
    if (f & 0x80)
        return 5;
    switch (f) {
    case 1: case 2: case 3: case 4: case 12: case 17: case 20: case 21: case 23:
        return 5 + p[2];
    case 5: case 6: case 8: case 11: case 15: case 16:
        return 8;
    case 7:
        return 5;
    case 22:
        return 10;
    default:
        return 0;
    }
}

// A frame of len bytes fits what came and the slave's request buffer, and its
// CRC holds.
bool GoodCrc(const uint8_t* p, int len, int n)
{
    // A length of -1 or 0 from the length functions fails the first test.
    return len >= 4 && len <= n && len <= MB_SLAVE_REQ_MAX && Crc16(p, static_cast<size_t>(len)) == 0;
}

}  // namespace

RtuFrameAt NextRtuFrame(const uint8_t* p, int n)
{
    // Fewer than 4 bytes cannot hold a frame, so the first byte is dropped as noise.
    if (n < 4)
        return {RtuPart::Noise, 1};
    // It tries a request of this function's length first, then another station's answer, then the
    // whole buffer. The first length whose CRC holds wins; otherwise one byte is Noise, so the
    // caller can drop it and resynchronize.
    const int req = RtuRequestLength(p, n);
    if (GoodCrc(p, req, n))
        return {RtuPart::Request, req};
    const int ans = RtuAnswerLength(p, n);
    if (GoodCrc(p, ans, n))
        return {RtuPart::Answer, ans};
    // what a silence delimits is a frame whatever its function says
    if (GoodCrc(p, n, n))
        return {RtuPart::Request, n};
    return {RtuPart::Noise, 1};
}

TcpAdu NextTcpAdu(const uint8_t* p, int n, bool bBst, int* aduLen)
{
    if (n < 6)
        return TcpAdu::Incomplete;
    const int len = Get16(p + 4, bBst);
    // The length covers at least unit and function; outside 2..254 the stream is reported as
    // BadLength.
    if (len < 2 || len > 254)
        return TcpAdu::BadLength;
    // The result stays Incomplete until all 6 + len bytes are in, and aduLen is written only on
    // Ok.
    if (n < 6 + len)
        return TcpAdu::Incomplete;
    *aduLen = 6 + len;
    return TcpAdu::Ok;
}

ReqFit FitRequest(const uint8_t* p, int n)
{
    // n runs from the unit byte through the data, without any CRC. Fixed-head functions are
    // exactly 6 bytes, and 15 and 16 must carry exactly byteCount data bytes after their 7-byte
    // head. Other functions pass here.
    switch (p[1]) {
    case 1: case 2: case 3: case 4: case 5: case 6:
        return n == 6 ? ReqFit::Ok : ReqFit::Length;
    case 15: case 16:
        if (n < 7)
            return ReqFit::ShortCount;
        return n - 7 == p[6] ? ReqFit::Ok : ReqFit::ShortData;
    default:
        return ReqFit::Ok;
    }
}

bool KnownFunction(uint8_t f)
{
    return (f >= 1 && f <= 6) || f == 15 || f == 16;
}

bool RangeOk(const Request& r)
{
    if (r.function == 5 || r.function == 6 || r.function == 16)
        return true;
    // For reads and function 15, the span must end within 65536 addresses: address 65530 with
    // quantity 7 fails.
    return static_cast<uint32_t>(r.address) + r.quantity <= 65536u;
}

unsigned RegistersOf(uint32_t typeVal)
{
    return typeVal == 1 || typeVal == 2 ? 1 : 2;
}

Check CheckQuantity(const Request& r, uint32_t firstTypeVal)
{
    switch (r.function) {
    case 1:
    case 2:
        return r.quantity > 2040 ? Check::Quantity : Check::Ok;
    case 3:
    case 4:
        // The register read limit depends on the first cell's type: under 125 registers for 16-bit
        // types and under 62 for 32-bit types, so 124 or 61 is the most accepted.
        return r.quantity >= (RegistersOf(firstTypeVal) == 1 ? 125 : 62) ? Check::Quantity : Check::Ok;
    case 15:
        if (r.quantity >= 2040)
            return Check::Quantity;
        // The byte count must match the coils packed eight to a byte: 10 coils need 2.
        return r.byteCount != (r.quantity + 7) / 8 ? Check::ByteCount : Check::Ok;
    case 16:
        if (r.quantity > 127)
            return Check::Quantity;
        return r.byteCount != 2 * r.quantity ? Check::ByteCount : Check::Ok;
    case 5:
    case 6:
        return Check::Ok;
    default:
        return Check::Function;
    }
}

int EncodeCoils(const RegisterImage& bits, uint16_t address, uint16_t quantity, uint8_t* out)
{
    // Coil i goes to bit i%8 of byte i/8, least significant first, and is on when its valueF is
    // nonzero. Addresses past the image leave 0 bits. Ten coils give 2 bytes.
    const int n = (quantity + 7) / 8;
    memset(out, 0, static_cast<size_t>(n));
    for (unsigned i = 0; i < quantity && address + i < MB_IMAGE_SIZE; ++i)
        if (bits[address + i].valueF != 0.0f)
            out[i / 8] = static_cast<uint8_t>(out[i / 8] | (1u << (i % 8)));
    return n;
}

int EncodeRegisters(const RegisterImage& regs, uint16_t address, uint16_t quantity, bool bBst, uint8_t* out)
{
    // The first cell's type sets the width for the whole answer, so every cell is sent as that
    // type, stepping per registers at a time.
    const uint32_t t = regs[address].typeVal;
    const unsigned per = RegistersOf(t);
    const Row32* row = Find32(t);
    for (unsigned r = 0; r < quantity && address + r < MB_IMAGE_SIZE; r += per) {
        const RegisterCell& c = regs[address + r];
        if (per == 1) {
            // A 16-bit cell sends value16 for type 1 and value16b otherwise.
            Put16(out + 2 * r, t == 1 ? c.value16 : c.value16b, bBst);
            continue;
        }
        // A two-register type without a row in kRows32 sends zeros.
        uint8_t v[4] = {0, 0, 0, 0};
        if (row) {
            uint32_t bits = 0;
            switch (row->kind) {
            case Kind32::S32:
                bits = static_cast<uint32_t>(mbcodec::SaturateInt32(c.value));
                break;
            case Kind32::U32:
                // Unlike writes, which clamp negatives to 0, this wraps them through the 64-bit
                // conversion, so -1 goes out as 0xFFFFFFFF.
                bits = Low32OfInt64(c.value);
                break;
            case Kind32::F32:
                bits = FloatBits(c.valueF);
                break;
            }
            // the slave sends 20 and 21 as floats, as external masters read them
            Put32(v, t == 20 || t == 21 ? FloatBits(c.valueF) : bits, row->word, bBst);
        }
        // an odd quantity ends with the first half of a value
        memcpy(out + 2 * r, v, quantity - r >= 2 ? 4u : 2u);
    }
    return 2 * quantity;
}

bool DecodeWrite16(uint32_t typeVal, bool bBst, const uint8_t* data, unsigned byteCount, unsigned quantity,
                   WriteSink sink, void* ctx)
{
    if (typeVal == 1 || typeVal == 2) {
        // 16-bit types hand over one value per register index i, and stop when the data ends.
        for (unsigned i = 0; i < quantity && 2 * i + 2 <= byteCount; ++i) {
            const uint16_t v = Get16(data + 2 * i, bBst);
            sink(ctx, i, typeVal == 1 ? static_cast<double>(static_cast<int16_t>(v)) : static_cast<double>(v));
        }
        return true;
    }
    const Row32* row = Find32(typeVal);
    // It returns false for a typeVal without a 32-bit row, and nothing reaches sink.
    if (!row)
        return false;
    // 13, 20 and 21 come as floats, as external masters write them
    const Kind32 kind = typeVal == 20 || typeVal == 21 ? Kind32::F32 : row->kind;
    // Hands over one value per register pair, with i the register offset (0, 2, 4...), and stops
    // when fewer than 4 data bytes remain.
    for (unsigned i = 0; i < quantity && 2 * i + 4 <= byteCount; i += 2) {
        const uint32_t v = Get32(data + 2 * i, row->word, bBst);
        double d = 0;
        switch (kind) {
        case Kind32::S32:
            d = static_cast<int32_t>(v);
            break;
        case Kind32::U32:
            d = v;
            break;
        case Kind32::F32:
            d = BitsFloat(v);
            break;
        }
        sink(ctx, i, d);
    }
    return true;
}

}  // namespace mbwire
