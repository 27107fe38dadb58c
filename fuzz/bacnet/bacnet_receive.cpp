// Fuzzes the BACnet/IP receive path: one datagram into the layer's core, which
// holds a bound device and pending requests and is registered with a BBMD as
// a foreign device (BVLC-Result, Forwarded-NPDU), plus the codec on the same
// octets.  Input: [source selector] [elapsed ms / 16] [datagram...]; bit 3 of
// the selector makes the BBMD the sender.
#include <stddef.h>
#include <stdint.h>

#include "Codec.h"
#include "Core.h"
#include "Services.h"
#include "Texts.h"

using namespace bacnet;

namespace {

constexpr uint16_t kPort = 47808;
const IpPort kSources[] = {
    {0x7F000002, kPort},  // the bound device
    {0x7F000003, kPort},  // a stranger
    {0x7F000001, kPort},  // ourselves
    {0x7F000002, 1234},   // the device's address, another port
};
const IpPort kBbmd{0x7F000004, kPort};

struct State {
    Core core{[](const uint8_t*, size_t, IpPort) { return true; }};
    Core::Endpoint* a;
    Core::Endpoint* b;
    State()
    {
        core.SetPort(kPort);
        a = core.AddEndpoint();
        b = core.AddEndpoint();
        core.SetInterface(a, true, 0x7F000001, 0x7FFFFFFF);
        core.SetInterface(b, true, 0x7F000001, 0x7FFFFFFF);
        core.SetAccepting(a, true);
        core.SetForeignDevice(kBbmd, 60);
        core.WhoIs(a, 1234);
        core.Bind(b, 1234, nullptr, nullptr);
        // I-Am of 1234 from the device.
        static const uint8_t iam[] = {0x81, 0x0A, 0x00, 0x15, 0x01, 0x00, 0x10, 0x00, 0xC4, 0x02,
                                      0x00, 0x04, 0xD2, 0x22, 0x05, 0xC4, 0x91, 0x03, 0x22, 0x01, 0x04};
        core.HandleDatagram(a, iam, sizeof iam, kSources[0]);
        core.TakeEvents(a);
    }
};

void Codec(const uint8_t* p, size_t n)
{
    AppValue v;
    size_t pos = 0;
    while (pos < n) {
        int len = DecodeAppValue(p + pos, n - pos, &v);
        if (len <= 0)
            len = SkipElement(p + pos, n - pos);
        if (len <= 0)
            break;
        pos += (size_t)len;
    }
    ReadPropertyAck ack;
    if (DecodeReadPropertyAck(p, n, &ack))
        (void)PropertyName(ack.property);
    CovNotification cov;
    (void)DecodeCovNotification(p, n, &cov);
    IAm iam;
    (void)DecodeIAm(p, n, &iam);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static State s;
    if (size < 2)
        return 0;
    // Requests 1..3 pending for a, 4 for b, on every input.
    for (unsigned id = 1; id < 256; ++id) {
        s.core.Free(s.a, (uint8_t)id);
        s.core.Free(s.b, (uint8_t)id);
    }
    s.core.ResetNextId(s.a);
    ReadPropertyRequest rp;
    rp.object = {0, 5};
    rp.property = 85;
    s.core.ReadProperty(s.a, 1234, rp);
    WritePropertyRequest wp;
    wp.object = {2, 1};
    wp.property = 85;
    wp.value = MakeReal(1.5f);
    s.core.WriteProperty(s.a, 1234, wp);
    SubscribeCovRequest sc;
    sc.object = {0, 5};
    sc.lifetime = 100;
    s.core.SubscribeCov(s.a, 1234, sc);
    s.core.ReadProperty(s.b, 1234, rp);
    s.core.SetAccepting(s.b, (data[0] & 4) != 0);

    s.core.Advance((int64_t)data[1] * 16);
    s.core.HandleDatagram(s.a, data + 2, size - 2, (data[0] & 8) ? kBbmd : kSources[data[0] & 3]);
    s.core.TakeEvents(s.a);
    s.core.TakeEvents(s.b);
    Codec(data + 2, size - 2);
    return 0;
}
