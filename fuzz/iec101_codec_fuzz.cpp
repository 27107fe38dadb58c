// Arbitrary bytes through the IEC 101 receiver and, for every complete frame,
// the ASDU header readers, the command reader and the monitor decoders in both
// roles' contexts, with the default and other field lengths; the same bytes
// as a sent buffer through the transmit trace's walk and tables; the first
// eight bytes also go through the value conversions and the element encoders
// as a double.  The bytes are also an IEC 104 APDU from C1 (either role's
// context: the decoders, the cause judgement and the sent-ASDU trace).
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <initializer_list>
#include <memory>

#include "AsduHeader.h"
#include "Commands.h"
#include "Elements.h"
#include "Ft12.h"
#include "MonitorDecode.h"
#include "SentTrace.h"
#include "SentTrace104.h"

namespace {

struct Sink : iec101::DecodeSink {
    size_t n = 0;
    double sum = 0;
    void Trace(const char* t) override { n += strlen(t); }
    bool Monitored(uint32_t a) override { return a & 1; }
    void ResetCause() override { ++n; }
    void Refuse(uint16_t c) override { n += c; }
    void Ack() override { ++n; }
    double MakeTime(const iec101::Cp56& t) override { return t.year * 1e7 + t.month * 1e5 + t.ms; }
    void Deliver(uint8_t kind, uint32_t a, double v, uint8_t q, double time, uint16_t ms) override
    {
        uint32_t flags = 0;
        iec101::TagOptions opt{(a & 2) != 0, (a & 4) != 0, q & 3u};
        sum += iec101::ReceiveValue(kind, v, q, opt, &flags) + time + ms + flags;
    }
};

void Frames(const uint8_t* data, size_t size, const iec101::Lengths& len)
{
    iec101::Ft12Rx rx = {};
    uint8_t frame[iec101::kFt12FrameMax];
    const iec101::AsduFormat fmt = iec101::AsduFormat::For101(len);
    Sink sink;
    for (size_t i = 0; i < size; ++i) {
        iec101::Ft12Fault f;
        // a pause before every byte that equals the first one's complement
        if (data[i] == static_cast<uint8_t>(~data[0]) && iec101::Ft12InFrame(rx)) {
            iec101::Ft12Pause(rx, &f);
            char text[160];
            sink.Trace(iec101::Ft12FaultText(f, text, sizeof text));
            sink.n += static_cast<size_t>(iec101::Ft12PauseMs(static_cast<int32_t>(data[i]) * 300 - 1));
        }
        iec101::Ft12Event e = iec101::Ft12Feed(rx, frame, len, data[i], &f);
        if (e == iec101::FT12_FAULT) {
            char text[160];
            sink.Trace(iec101::Ft12FaultText(f, text, sizeof text));
        }
        if (e != iec101::FT12_VARIABLE)
            continue;
        const uint8_t L = rx.len;
        iec101::Cause c = iec101::GetCause(frame, L, fmt);
        sink.n += iec101::GetLinkAddr(frame, L, len) + iec101::GetAddrKp(frame, L, fmt) + c.originator;
        sink.n += iec101::GetAddr(frame, L, fmt.ioaPos(), len);
        const iec101::CommandAsdu cmd = iec101::ReadCommand(frame, L, fmt);
        sink.n += cmd.lengthOk + cmd.octet + cmd.ioa + iec101::Cp56InCalendar(cmd.time) +
                  iec101::CommandSelect(cmd.octet) + iec101::CommandQu(cmd.octet);
        // the confirmation of a command in progress at each stage
        for (uint8_t stage = 0; stage < 3; ++stage) {
            const iec101::CommandExpect e{static_cast<uint8_t>(45 + (data[0] & 1)), cmd.ioa, stage == 0,
                                          static_cast<uint8_t>(stage == 2 ? 10 : 7)};
            sink.n += static_cast<unsigned>(iec101::MatchConfirmation(cmd, e)) +
                      iec101::EndsAwaitedConfirmation(cmd, e);
        }
        for (iec101::Role role : {iec101::Role::Kp, iec101::Role::Pu}) {
            const iec101::RxTrace tr{true, true, true, true, (data[0] & 1) != 0};
            const iec101::RoleCtx ctx{role, fmt, 3, tr};
            iec101::CauseOfTransIn(ctx, sink, c.cot, true);
            iec101::DecodeMonitor(ctx, sink, frame, L, c.cot);
        }
    }
}

// The transmit trace of a buffer: every line is taken apart as the trace
// console would.
struct SentLines : iec101::SentFrameHandler, iec101::SentSink {
    iec101::Lengths len;
    iec101::SentSwitches sw;
    size_t n = 0;
    void Line(const char* t) override { n += strlen(t); }
    bool Monitored(uint32_t a) override { return a & 1; }
    void Single() override { ++n; }
    void Fixed(const uint8_t* f) override { iec101::WriteFcLine(iec101::FcLineKp(n & 1, f[0] & 0x40, f[0]), f[0], sw, *this); }
    void Variable(const uint8_t* f, uint8_t L) override
    {
        const iec101::AsduFormat fmt = iec101::AsduFormat::For101(len);
        const uint16_t cause = iec101::GetCause(f, L, fmt).cot;
        for (bool withLink : {false, true})
            iec101::TraceSentAsdu(iec101::kSentDialectKp, fmt, sw, *this, iec101::SentStation{withLink, 7}, f, L, cause);
        iec101::TraceSentAsdu(iec101::kSentDialectPu, fmt, sw, *this, iec101::SentStation{true, 7}, f, L, cause);
    }
    void Fault(const char* t) override { Line(t); }
};

void Sent(const uint8_t* data, size_t size, const iec101::Lengths& len)
{
    SentLines s;
    s.len = len;
    s.sw = iec101::SentSwitches{true, true, true, true, size > 0 && (data[0] & 1) != 0};
    iec101::WalkSentFrame(data, size, len, s);
}

// An APDU from its first control octet, in a buffer of exactly its size.
void Apdu104(const uint8_t* data, size_t size, const iec101::Lengths& len)
{
    if (size < 4 || size > 253)
        return;
    std::unique_ptr<uint8_t[]> apdu(new uint8_t[size]);
    memcpy(apdu.get(), data, size);
    const uint8_t L = static_cast<uint8_t>(size);
    const iec101::AsduFormat fmt = iec101::AsduFormat::For104(len);
    const uint16_t cot = iec101::GetCause(apdu.get(), L, fmt).cot;
    Sink sink;
    for (bool zeroBadTime : {false, true}) {
        iec101::RoleCtx ctx{iec101::Role::Net, fmt, 0, iec101::RxTrace{true, true, true, true, zeroBadTime}};
        ctx.badTimeAsZero = zeroBadTime;
        ctx.timeOff = (data[0] & 2) != 0;
        iec101::CauseOfTransIn(ctx, sink, cot, true);
        iec101::DecodeMonitor(ctx, sink, apdu.get(), L, cot);
    }
    SentLines s;
    s.len = len;
    s.sw = iec101::SentSwitches{true, true, true, true, (data[0] & 1) != 0};
    iec101::TraceSentAsdu(iec101::kSentDialect104, fmt, s.sw, s, iec101::SentStation{false, 0}, apdu.get(), L, cot);
}

void Conversions(const uint8_t* data, size_t size)
{
    if (size < 8)
        return;
    double v;
    memcpy(&v, data, sizeof v);
    uint8_t out[8];
    iec101::PutNva(out, v);
    iec101::PutSva(out, v, static_cast<int8_t>(data[0]));
    iec101::PutBcr(out, v, data[1]);
    iec101::PutFloat(out, v);
    out[0] = iec101::PutVti(v);
    out[1] = iec101::PutDiq(v, data[2], data[3]);
    uint8_t element[8];
    for (uint8_t e = iec101::ME_SIQ; e <= iec101::ME_BCR; ++e)
        iec101::PutMonitorElement(element, e, v, static_cast<int64_t>(data[5]) << 12, data[6],
                                  static_cast<int8_t>(data[7]), (data[0] & 2) != 0);
    uint32_t flags;
    iec101::TagOptions opt{true, true, 0};
    iec101::ReceiveValue(iec101::KIND_MEASURED, v, data[4], opt, &flags);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const unsigned kLengths[][4] = {{1, 1, 1, 2}, {2, 2, 2, 3}, {0, 1, 1, 1}, {1, 2, 2, 3}};
    for (const auto& l : kLengths) {
        iec101::Lengths len;
        len.Set(l[0], l[1], l[2], l[3]);
        Frames(data, size, len);
        Sent(data, size, len);
        Apdu104(data, size, len);
    }
    Conversions(data, size);
    return 0;
}
