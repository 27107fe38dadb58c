// FT1.2 receiver, checksum and frame builders.
#include "Ft12.h"

#include <stdio.h>
#include <string.h>

namespace iec101 {

namespace {

const uint8_t kStartVar = 0x68;
const uint8_t kStartFix = 0x10;
const uint8_t kSingle = 0xE5;
const uint8_t kEnd = 0x16;

// The receiver is reset before the fault is reported, so the next byte starts a new frame. f may
// be null.
Ft12Event Fault(Ft12Rx& rx, Ft12Fault* f, uint8_t kind, uint8_t a, uint8_t b = 0)
{
    Ft12Reset(rx);
    if (f) {
        f->kind = kind;
        f->a = a;
        f->b = b;
    }
    return FT12_FAULT;
}

// A header fault that leaves the frame open.
Ft12Event Held(Ft12Fault* f, uint8_t kind, uint8_t a, uint8_t b = 0)
{
    if (f) {
        f->kind = kind;
        f->a = a;
        f->b = b;
    }
    return FT12_FAULT;
}

// The end byte of a frame of `count` stored bytes.
Ft12Event Finish(Ft12Rx& rx, const uint8_t* frame, size_t count, uint8_t byte, Ft12Event ok, Ft12Fault* f)
{
    // The end byte is checked before the checksum. A frame wrong in both is reported as
    // FT12_NO_END_BYTE.
    if (byte != kEnd)
        return Fault(rx, f, FT12_NO_END_BYTE, byte);
    // The sum covers the stored bytes from C on, not the start or length octets. A mismatch
    // reports the computed sum as a and the received one as b.
    uint8_t sum = CalkKS(frame, count);
    if (sum != rx.cs)
        return Fault(rx, f, FT12_CHECKSUM, sum, rx.cs);
    // On success the receiver returns to idle, but the frame buffer keeps the frame for the
    // caller.
    Ft12Reset(rx);
    return ok;
}

}  // namespace

bool Lengths::Supported(unsigned link, unsigned cot, unsigned ca, unsigned ioa)
{
    return link <= 2 && cot >= 1 && cot <= 2 && ca >= 1 && ca <= 2 && ioa >= 1 && ioa <= 3;
}

bool Lengths::Set(unsigned link, unsigned cot, unsigned ca, unsigned ioa)
{
    // Either all four lengths are stored or none is, so a Lengths never holds a mix.
    if (!Supported(link, cot, ca, ioa))
        return false;
    link_ = static_cast<uint8_t>(link);
    cot_ = static_cast<uint8_t>(cot);
    ca_ = static_cast<uint8_t>(ca);
    ioa_ = static_cast<uint8_t>(ioa);
    return true;
}

void Ft12Reset(Ft12Rx& rx)
{
    // pos, cs, len and bHoldHeader are left as they are. pos is set again when the next frame
    // begins.
    rx.bVarStart = rx.bVarStart2 = rx.bLenFirst = rx.bLenSecond = rx.bFixStart = rx.bCsTaken = 0;
}

Ft12Event Ft12Feed(Ft12Rx& rx, uint8_t* frame, const Lengths& len, uint8_t byte, Ft12Fault* f)
{
    if (rx.bFixStart) {
        if (rx.bCsTaken)
            return Finish(rx, frame, len.link() + 1u, byte, FT12_FIXED, f);
        // With a one-octet link address, pos 0 takes C and pos 1 the address. At pos 2 the byte is
        // the checksum, and the byte after it must be 0x16.
        if (rx.pos <= len.link()) {
            frame[rx.pos++] = byte;
        } else {
            rx.cs = byte;
            rx.bCsTaken = 1;
        }
        return FT12_NONE;
    }
    if (rx.bVarStart) {
        if (!rx.bLenFirst) {
            rx.len = byte;
            rx.bLenFirst = 1;
        } else if (!rx.bLenSecond) {
            // With bHoldHeader, bLenFirst stays set and bLenSecond clear, so the next byte is
            // compared with the first L again.
            if (byte != rx.len)
                return rx.bHoldHeader ? Held(f, FT12_LENGTH_MISMATCH, rx.len, byte)
                                      : Fault(rx, f, FT12_LENGTH_MISMATCH, rx.len, byte);
            rx.bLenSecond = 1;
        } else if (!rx.bVarStart2) {
            // With bHoldHeader, bVarStart2 stays clear, so each following byte is checked again
            // for 0x68.
            if (byte != kStartVar)
                return rx.bHoldHeader ? Held(f, FT12_NO_SECOND_START, byte) : Fault(rx, f, FT12_NO_SECOND_START, byte);
            rx.bVarStart2 = 1;
            rx.pos = 0;
        } else if (rx.bCsTaken) {
            // A variable frame whose L is just C and the link address is reported as a fixed
            // frame. With a one-octet address that is L 2.
            Ft12Event ok = rx.len == len.link() + 1u ? FT12_FIXED : FT12_VARIABLE;
            return Finish(rx, frame, rx.len, byte, ok, f);
        } else if (rx.pos < rx.len) {
            // L is one byte: the position stays below kFt12FrameMax
            frame[rx.pos++] = byte;
        } else {
            // With L 0 the byte after the second 0x68 is already the checksum, and the frame ends
            // with a checksum of 0.
            rx.cs = byte;
            rx.bCsTaken = 1;
        }
        return FT12_NONE;
    }
    switch (byte) {
    case kStartVar:
        rx.bVarStart = 1;
        return FT12_NONE;
    case kSingle:
        // The single character leaves no state behind, because it is complete in one byte.
        return FT12_SINGLE;
    case kStartFix:
        rx.bFixStart = 1;
        rx.pos = 0;
        return FT12_NONE;
    default:
        // Any other byte outside a frame is rejected. Fault resets a receiver that is already
        // idle.
        return Fault(rx, f, FT12_UNEXPECTED_BYTE, byte);
    }
}

bool Ft12InFrame(const Ft12Rx& rx)
{
    return rx.bVarStart || rx.bVarStart2 || rx.bLenFirst || rx.bLenSecond || rx.bFixStart || rx.bCsTaken;
}

int64_t Ft12PauseMs(int32_t baud)
{
    const int64_t floorMs = 100;
    if (baud <= 0)
        return floorMs;
    // At 300 baud, (33000 + 299) / 300 gives 110 ms. At 9600 baud it gives 4 ms, so the 100 ms
    // floor applies.
    const int64_t bits = (33 * 1000 + baud - 1) / baud;   // 33 bit times, rounded up
    return bits > floorMs ? bits : floorMs;
}

void Ft12Pause(Ft12Rx& rx, Ft12Fault* f)
{
    // The FT12_PAUSE kind carries no byte, so a is 0.
    Fault(rx, f, FT12_PAUSE, 0);
}

const char* Ft12FaultText(const Ft12Fault& f, char* buf, size_t size)
{
    switch (f.kind) {
    case FT12_UNEXPECTED_BYTE:
        snprintf(buf, size, "Принят неожиданный байт. Обрабатывать не буду. %02X", f.a);
        break;
    case FT12_LENGTH_MISMATCH:
        snprintf(buf, size, "Несовпадение длин в принятом кадре. Кадр обрабатывать не буду. %02X %02X", f.a, f.b);
        break;
    case FT12_NO_SECOND_START:
        snprintf(buf, size, "В кадре нет второго стартового байта. Кадр обрабатывать не буду. %02X", f.a);
        break;
    case FT12_CHECKSUM:
        snprintf(buf, size, "Контрольная сумма не совпала. Кадр обрабатывать не буду. %02X %02X", f.a, f.b);
        break;
    case FT12_PAUSE:
        snprintf(buf, size, "Пауза внутри кадра. Кадр обрабатывать не буду.");
        break;
    // The default text serves FT12_NO_END_BYTE and any kind not listed.
    default:
        snprintf(buf, size, "Принят не байт окончания. Кадр обрабатывать не буду. %02X.", f.a);
        break;
    }
    return buf;
}

uint8_t CalkKS(const uint8_t* bytes, size_t count)
{
    unsigned sum = 0;
    for (size_t i = 0; i < count; ++i)
        sum += bytes[i];
    // The sum is taken modulo 256: 0xF0 + 0x20 = 0x110 gives 0x10.
    return static_cast<uint8_t>(sum);
}

uint16_t BuildFixed(uint8_t* buf, uint8_t c, uint32_t linkAddress, const Lengths& len, bool varForm)
{
    const unsigned a = len.link();
    uint8_t* p = buf;
    if (varForm) {
        *p++ = kStartVar;
        *p++ = static_cast<uint8_t>(a + 1);
        *p++ = static_cast<uint8_t>(a + 1);
        *p++ = kStartVar;
    } else {
        *p++ = kStartFix;
    }
    // The checksum covers only C and the link address.
    uint8_t* from = p;
    *p++ = c;
    // The link address is written low byte first, taking as many bytes as the line's link length.
    for (unsigned i = 0; i < a; ++i)
        *p++ = static_cast<uint8_t>(linkAddress >> (8 * i));
    *p = CalkKS(from, static_cast<size_t>(p - from));
    ++p;
    *p++ = kEnd;
    // With a two-octet link address the fixed form is 6 bytes and the variable form 9. With no
    // link address the fixed form is 4.
    return static_cast<uint16_t>(p - buf);
}

uint16_t WrapVariable(uint8_t* buf, size_t L)
{
    // L must fit the one-octet length field and the receiver's frame buffer.
    if (L == 0 || L > kFt12FrameMax)
        return 0;
    buf[0] = kStartVar;
    buf[1] = static_cast<uint8_t>(L);
    buf[2] = static_cast<uint8_t>(L);
    buf[3] = kStartVar;
    // The checksum covers the L bytes from C on, which the caller placed at buf + 4 beforehand.
    buf[4 + L] = CalkKS(buf + 4, L);
    buf[5 + L] = kEnd;
    return static_cast<uint16_t>(L + 6);
}

}  // namespace iec101
