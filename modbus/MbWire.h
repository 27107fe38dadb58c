// Modbus framings without the host: CRC-16 and LRC, the ASCII hex pairs, the
// request frames of the masters, the readers and checks of the masters'
// answers (RTU, ASCII, TCP) and of the slaves' requests (RTU, TCP), and the
// data of the slaves' answers and of their register writes.  Bytes come from
// a Source that the caller binds to its transport (or a fuzzer to its input),
// so fuzzers and benchmarks link this file alone.
#ifndef MB_WIRE_H
#define MB_WIRE_H

#include <stddef.h>
#include <stdint.h>

#include "MbImage.h"
#include "T_MB.h"

namespace mbwire {

// ---- checks and ASCII ----------------------------------------------------------
// Modbus CRC-16 (0xFFFF, reflected 0xA001, no final complement); 0 over a
// frame that ends with its own CRC, low byte first.
uint16_t Crc16(const uint8_t* p, size_t n);
// Two's complement of the 8-bit sum; 0 when n < 1.
uint8_t Lrc(const uint8_t* p, size_t n);
// '0'..'9' for 0..9, 'A'..'F' for 10..15 (n & 15).
char TetradToAscii(unsigned n);
// Two characters, high nibble first: '0'..'9' give c - '0', any other c - '7'
// (upper-case 'A'..'F' give 10..15, lower case gives wrong values).
uint8_t TwoAsciiToValue(const char* c);

// A 16-bit field of a frame: big-endian with bBst, little-endian without.
uint16_t Get16(const uint8_t* p, bool bBst);
void Put16(uint8_t* p, uint16_t v, bool bBst);

// ---- byte source -----------------------------------------------------------------
// Reads up to n bytes into buf, waiting at most its own time-out for each
// call; returns how many came (0..n).
class Source {
public:
    virtual ~Source() {}
    virtual int Read(uint8_t* buf, int n) = 0;
};

// ---- master requests -------------------------------------------------------------
// Largest frame a master sends, in characters (ASCII) or bytes.
#define MB_REQ_MAX 64
// Largest answer a master reads: ASCII 2 x 255 + 11 characters.
#define MB_ANSWER_MAX 528

// The PDU of one request with its unit.  Reads carry address and quantity;
// 5 and 6 address and value; 16 address, quantity and nData bytes of data.
struct Pdu {
    uint8_t unit;
    uint8_t function;      // code sent
    uint16_t address;
    uint16_t quantity;     // or the value of 5 and 6
    uint8_t nData;         // 16: 2 or 4
    uint8_t data[4];
    int dataExpected;      // reads: data bytes of the answer
};

// A polled function's request: false when the function is outside the read
// table (1, 2, 3, 4, 103, 104).
bool ReadPdu(uint32_t function, uint8_t unit, uint16_t no, uint32_t count, Pdu* out);
// The data of a function-16 write by typeVal: the order of each row with
// bBst, 32-bit integers truncated and saturated to the type's range; false
// for a typeVal without a row.
bool WriteData16(uint32_t typeVal, double value, uint16_t value16, bool bBst, uint8_t* out, uint8_t* nData);
// A queued write's request (5, 6 or 16); false for another function or a 16
// whose typeVal has no row.
bool WritePdu(uint32_t function, uint32_t typeVal, uint8_t unit, uint16_t no, double value, uint16_t value16,
              uint16_t value16b, bool bBst, Pdu* out);

// Frames of a request; each returns its length.  order: the 16-bit fields'
// byte order (bBst); ASCII always big-endian.
int RtuFrame(const Pdu& p, bool bBst, uint8_t* out);
int AsciiFrame(const Pdu& p, uint8_t* out);
int TcpFrame(const Pdu& p, bool bBst, uint16_t transId, uint8_t* out);
// Expected answer length: RTU data + 5 (writes 8), ASCII 2 x data + 11
// (characters), TCP data + 9 (writes 12).
int RtuExpected(const Pdu& p);
int AsciiExpected(const Pdu& p);
int TcpExpected(const Pdu& p);

// ---- master answers --------------------------------------------------------------
enum class Verdict : uint8_t {
    Ok,
    ShortHead,      // the head did not come whole
    BadStart,       // ASCII: not ':'
    WrongUnit,
    Length,         // counts or length field differ from the request
    ShortRest,      // the rest did not come whole
    BadCheck,       // CRC or LRC
    Exception,      // exception answer (code)
    OtherFunction,  // another function
    TransId,        // TCP: another transaction
    FunctionError,  // TCP: a whole answer with bit 7 in its function
};

// One answer as read: the verdict and what its trace shows.  raw holds every
// byte (character) read, got of them; bytes the answer in bytes from its
// unit on (ASCII converted), length of them when Ok.
struct Answer {
    Verdict verdict = Verdict::ShortHead;
    int got = 0;
    int length = 0;
    int expected = 0;
    uint8_t unit = 0;        // received
    uint8_t function = 0;    // received
    uint8_t code = 0;        // exception code
    int field = 0;           // TCP length field; ASCII and RTU: total counted
    uint16_t checkRx = 0, checkCalc = 0;
    uint16_t transRx = 0;
    uint8_t raw[MB_ANSWER_MAX];
    uint8_t bytes[MB_ANSWER_MAX / 2];
};

// RTU: 3 bytes; the unit; for the function, the rest (expected - 3 for 5, 6,
// 15 and 16, byte count + 2 otherwise, counted in 8 bits) checked against
// expected before it is read, then the CRC; an exception frame is read whole
// (5 bytes).
void ReadRtuAnswer(Source& src, int expected, uint8_t unit, uint8_t function, Answer* a);
// ASCII (expected in characters): 7 characters, ':', unit; for the function
// 2N + 11 checked against expected before the 2N + 4 further characters are
// read, then the LRC; an exception frame is read whole (11 characters).
void ReadAsciiAnswer(Source& src, int expected, uint8_t unit, uint8_t function, Answer* a);
// TCP: the 7-byte header; the rest its length field announces (in bBst order)
// when it matches expected - 6, or 2 bytes for an exception (length 3); then
// transaction, unit, function.  bytes hold the answer from its unit on.
void ReadTcpAnswer(Source& src, int expected, uint16_t transId, uint8_t unit, uint8_t function, bool bBst,
                   Answer* a);

// ---- slave requests --------------------------------------------------------------
// Largest request a slave reads: TCP 12 + 1 + 255.
#define MB_SLAVE_REQ_MAX 272
// Largest answer a slave writes: TCP 9 + 255.
#define MB_SLAVE_ANS_MAX 272

// Fields of a request head (RTU from byte 0, TCP from byte 6: unit on).
struct Request {
    uint8_t unit;
    uint8_t function;
    uint16_t address;
    uint16_t quantity;      // or the value of 5 and 6
    uint8_t byteCount;      // 15, 16
    const uint8_t* data;    // 15, 16: byteCount bytes
};
void ParseHead(const uint8_t* unitOn, bool bBst, Request* r);

// ---- slave framing -----------------------------------------------------------------
// The silence that ends an RTU frame, in whole ms (rounded up, at least 2): 3.5
// characters of bitsPerChar bits at baud, 1.75 ms above 19200 bit/s.  A baud
// rate that is no rate (not a serial line) gives 2.
int RtuSilenceMs(int32_t baud, int bitsPerChar);

// The length of an RTU request from its first bytes (n of them; unit,
// function, ... CRC): the standard functions' lengths, 0 for a function of
// unknown length, -1 when the bytes that tell it have not come.
int RtuRequestLength(const uint8_t* p, int n);

// What starts at p in an RTU chunk (the n bytes between two silences).  A
// chunk is one frame, but a late reader may find a frame of another station
// and ours in one chunk: each frame is told by its length and its CRC, so a
// frame that fails costs only its own bytes.
enum class RtuPart : uint8_t {
    Request,  // a request with a good CRC (of its function's length, or the chunk's rest)
    Answer,   // another station's answer with a good CRC
    Noise,    // no frame starts here: one byte to drop
};
struct RtuFrameAt {
    RtuPart part;
    int length;
};
RtuFrameAt NextRtuFrame(const uint8_t* p, int n);

// TCP: the first ADU of a stream (n bytes): Incomplete until its MBAP header
// and the bytes its length field announces (in bBst order) are in; BadLength
// when that field is below 2 or above 254 (an ADU has at most 260 bytes).
enum class TcpAdu : uint8_t { Incomplete, Ok, BadLength };
TcpAdu NextTcpAdu(const uint8_t* p, int n, bool bBst, int* aduLen);

// Does a whole request (n bytes from its unit on, without a CRC) hold what its
// function needs?  1-6: exactly the head (6 bytes); 15, 16: the byte count
// and as many data bytes as it says.  Other functions are not looked at.
enum class ReqFit : uint8_t {
    Ok,
    Length,      // 1-6: another length than 6
    ShortCount,  // 15/16: no byte count
    ShortData,   // 15/16: data bytes other than the byte count
};
ReqFit FitRequest(const uint8_t* unitOn, int n);

// Exceptions a slave answers with.
#define MB_EXC_FUNCTION 1
#define MB_EXC_ADDRESS 2

// What a well-read request gets, by the checks of its function.
enum class Check : uint8_t {
    Ok,
    Function,    // not 1-6, 15, 16: exception 1
    Range,       // address + quantity past 65536: exception 2
    Quantity,    // above the function's limit: exception 2
    ByteCount,   // 15/16: byte count not ceil(q/8) or 2q: exception 2
};
bool KnownFunction(uint8_t function);
// Address range of the functions other than 5, 6 and 16.
bool RangeOk(const Request& r);
// Quantity limit (1, 2: 2040; 3, 4: 124 for typeVal 1 and 2, else 61; 15:
// 2039; 16: 127) and, for 15 and 16, the byte count.
Check CheckQuantity(const Request& r, uint32_t firstTypeVal);

// Read answers: the data after the byte count, from the images; returns the
// byte count.  Coils: bit i set when the cell at address + i has valueF not
// 0.  Registers: encoded by the typeVal of the first cell, two registers a
// value for the 32-bit types (an odd quantity sends the first half of the
// last value); no cell past address + quantity - 1 is read.
int EncodeCoils(const RegisterImage& bits, uint16_t address, uint16_t quantity, uint8_t* out);
int EncodeRegisters(const RegisterImage& regs, uint16_t address, uint16_t quantity, bool bBst, uint8_t* out);
// The registers a typeVal takes (1 or 2).
unsigned RegistersOf(uint32_t typeVal);

// The values of a function-16 write for an entry of typeVal: sink(index,
// value) for each whole value inside the data (index counts registers);
// false when typeVal has no decoding.
typedef void (*WriteSink)(void* ctx, unsigned index, double value);
bool DecodeWrite16(uint32_t typeVal, bool bBst, const uint8_t* data, unsigned byteCount, unsigned quantity,
                   WriteSink sink, void* ctx);

}  // namespace mbwire

#endif  // MB_WIRE_H
