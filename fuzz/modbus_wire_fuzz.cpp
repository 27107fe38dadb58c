// Fuzzes the Modbus framings' wire readers, one target per MB_FUZZ_MODE:
//  0 the RTU master's answer reader, 1 the ASCII one, 2 the TCP one,
//  3 the RTU slave's framing of requests, 4 the TCP slave's.
// Input: 6 parameter bytes (expected length, unit, function, flags, two more),
// then the byte stream; byte 5's low bits cut the stream into short reads, as
// a transport that delivers in pieces.  A valid answer is decoded as a master
// would; a valid request is checked and answered from an image, its writes
// decoded, as a slave would.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "MbCodec.h"
#include "MbWire.h"

#ifndef MB_FUZZ_MODE
#define MB_FUZZ_MODE 0
#endif

namespace {

class FuzzSource : public mbwire::Source {
public:
    FuzzSource(const uint8_t* p, size_t n, unsigned piece) : p_(p), n_(n), piece_(piece) {}
    int Read(uint8_t* buf, int want) override
    {
        if (want <= 0)
            return 0;
        size_t n = static_cast<size_t>(want);
        if (piece_ && n > piece_)
            n = piece_;   // a short read: the reader must cope with what came
        if (n > n_)
            n = n_;
        memcpy(buf, p_, n);
        p_ += n;
        n_ -= n;
        return static_cast<int>(n);
    }

private:
    const uint8_t* p_;
    size_t n_;
    unsigned piece_;
};

RegisterImage g_image;

void DecodeSink(void*, const mbcodec::Decoded& d)
{
    if (d.kind != 1 && d.kind != 2)
        __builtin_trap();
}

void WriteSink(void* ctx, unsigned index, double)
{
    if (index >= *static_cast<unsigned*>(ctx))
        __builtin_trap();
}

[[maybe_unused]] void Answer(const uint8_t* prm, FuzzSource& src)
{
    mbwire::Answer a;
    const int expected = prm[0] + (prm[3] & 0x10 ? 256 : 0);
    const bool bBst = prm[3] & 1;
#if MB_FUZZ_MODE == 0
    mbwire::ReadRtuAnswer(src, expected, prm[1], prm[2], &a);
#elif MB_FUZZ_MODE == 1
    mbwire::ReadAsciiAnswer(src, expected, prm[1], prm[2], &a);
#else
    mbwire::ReadTcpAnswer(src, expected, static_cast<uint16_t>(prm[4] | (prm[5] << 8)), prm[1], prm[2], bBst, &a);
#endif
    if (a.got > MB_ANSWER_MAX || a.length > MB_ANSWER_MAX / 2)
        __builtin_trap();
    if (a.verdict != mbwire::Verdict::Ok)
        return;
    if (a.length != (MB_FUZZ_MODE == 1 ? a.bytes[2] + 4 : MB_FUZZ_MODE == 0 ? expected : expected - 6))
        __builtin_trap();
    // what the master's decoding would see
    size_t avail = a.length > 3 ? static_cast<size_t>(a.length - 3) : 0;
    if (a.bytes[2] < avail)
        avail = a.bytes[2];
    mbcodec::Decode(prm[4] % 24, bBst, static_cast<uint16_t>(prm[5] << 8), prm[4], a.bytes + 3, avail, DecodeSink,
                    nullptr);
}

// One whole request as a slave checks and answers it.
[[maybe_unused]] void Serve(const uint8_t* prm, const uint8_t* unitOn, int n)
{
    uint8_t answer[MB_SLAVE_ANS_MAX];
    const bool bBst = prm[3] & 1;
    if (n < 2 || n > MB_SLAVE_REQ_MAX)
        __builtin_trap();
    // the slave parses a copy in a zeroed request buffer
    uint8_t rq[MB_SLAVE_REQ_MAX] = {0};
    memcpy(rq, unitOn, static_cast<size_t>(n));
    mbwire::Request r;
    mbwire::ParseHead(rq, bBst, &r);
    if (!mbwire::KnownFunction(r.function) || mbwire::FitRequest(rq, n) != mbwire::ReqFit::Ok ||
        !mbwire::RangeOk(r))
        return;
    if ((r.function == 15 || r.function == 16) && 7 + r.byteCount != n)
        __builtin_trap();
    g_image.Make(r.address)->typeVal = prm[4] % 24;
    if (mbwire::CheckQuantity(r, g_image[r.address].typeVal) != mbwire::Check::Ok)
        return;
    unsigned quantity = r.quantity;
    switch (r.function) {
    case 1:
    case 2:
        if (mbwire::EncodeCoils(g_image, r.address, r.quantity, answer + 9) > 255)
            __builtin_trap();
        break;
    case 3:
    case 4:
        if (mbwire::EncodeRegisters(g_image, r.address, r.quantity, bBst, answer + 9) > 255)
            __builtin_trap();
        break;
    case 15:
        for (unsigned i = 0; i < r.quantity; ++i)
            answer[0] ^= static_cast<uint8_t>((r.data[i / 8] >> (i % 8)) & 1u);
        break;
    case 16:
        mbwire::DecodeWrite16(prm[2] % 24, bBst, r.data, r.byteCount, r.quantity, WriteSink, &quantity);
        break;
    default:
        break;
    }
}

// The stream as a slave frames it: RTU in chunks (byte 5's low bits cut the
// chunks) told apart by length and CRC; TCP by the MBAP length, the rest of a
// request waiting for the next piece.
[[maybe_unused]] void Requests(const uint8_t* prm, const uint8_t* p, size_t size)
{
    const size_t piece = (prm[5] & 7) ? (prm[5] & 7) * 37u : 512u;
#if MB_FUZZ_MODE == 3
    for (size_t at = 0; at < size;) {
        const int n = static_cast<int>(size - at < piece ? size - at : piece);
        for (int i = 0; i < n;) {
            const mbwire::RtuFrameAt f = mbwire::NextRtuFrame(p + at + i, n - i);
            if (f.length < 1 || f.length > n - i)
                __builtin_trap();
            if (f.part == mbwire::RtuPart::Request && f.length >= 4)
                Serve(prm, p + at + i, f.length - 2);
            i += f.length;
        }
        at += static_cast<size_t>(n);
    }
#else
    uint8_t buf[512];
    int have = 0;
    for (size_t at = 0; at < size;) {
        const size_t room = sizeof buf - static_cast<size_t>(have);
        size_t n = size - at < piece ? size - at : piece;
        if (n > room)
            n = room;
        memcpy(buf + have, p + at, n);
        have += static_cast<int>(n);
        at += n;
        for (;;) {
            int len = 0;
            const mbwire::TcpAdu adu = mbwire::NextTcpAdu(buf, have, prm[3] & 1, &len);
            if (adu == mbwire::TcpAdu::BadLength)
                return;
            if (adu == mbwire::TcpAdu::Incomplete)
                break;
            if (len < 8 || len > 260 || len > have)
                __builtin_trap();
            Serve(prm, buf + 6, len - 6);
            memmove(buf, buf + len, static_cast<size_t>(have - len));
            have -= len;
        }
        if (have == static_cast<int>(sizeof buf))
            __builtin_trap();   // a whole ADU always fits
    }
#endif
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 6)
        return 0;
#if MB_FUZZ_MODE <= 2
    FuzzSource src(data + 6, size - 6, data[5] & 7);
    Answer(data, src);
#else
    Requests(data, data + 6, size - 6);
#endif
    return 0;
}
