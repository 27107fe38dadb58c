// Fuzzes the Modbus framings' wire readers, one target per MB_FUZZ_MODE:
//  0 the RTU master's answer reader, 1 the ASCII one, 2 the TCP one,
//  3 the RTU slave's request reader, 4 the TCP slave's.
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

RegisterCell g_image[MB_IMAGE_SIZE];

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

[[maybe_unused]] void Request(const uint8_t* prm, FuzzSource& src)
{
    uint8_t buf[MB_SLAVE_REQ_MAX];
    uint8_t answer[MB_SLAVE_ANS_MAX];
    const bool bBst = prm[3] & 1;
    int len = 0;
    mbwire::Request r;
#if MB_FUZZ_MODE == 3
    if (mbwire::ReadRtuRequest(src, buf, &len) != mbwire::ReqRead::Ok)
        return;
    mbwire::ParseHead(buf, bBst, &r);
#else
    if (src.Read(buf, 12) < 12)
        return;
    mbwire::ParseHead(buf + 6, bBst, &r);
    if (mbwire::KnownFunction(r.function) && mbwire::RangeOk(r)) {
        int dataGot = 0;
        if (mbwire::ReadTcpRest(src, buf, &len, &dataGot) != mbwire::ReqRead::Ok)
            return;
        mbwire::ParseHead(buf + 6, bBst, &r);
    }
#endif
    if (len > MB_SLAVE_REQ_MAX)
        __builtin_trap();
    if (!mbwire::KnownFunction(r.function) || !mbwire::RangeOk(r))
        return;
    g_image[r.address].typeVal = prm[4] % 24;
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 6)
        return 0;
    FuzzSource src(data + 6, size - 6, data[5] & 7);
#if MB_FUZZ_MODE <= 2
    Answer(data, src);
#else
    Request(data, src);
#endif
    return 0;
}
