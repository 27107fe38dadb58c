// Fuzzes the values between host tags and BACnet: every application value of
// a ReadProperty answer's property data (as the read loop walks it) to its
// host value, and a routed value of every host type through every prop_type.
// Input: [prop_type] [host type] [property data or routed value...].
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "Codec.h"
#include "Values.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const int32_t propType = static_cast<int8_t>(data[0]) * 257;  // its low 8 bits are data[0]
    const uint8_t hostType = data[1] % 6;
    const uint8_t* p = data + 2;
    const size_t n = size - 2;

    // the read loop: stops at a length of 0 or less, never past the data
    size_t off = 0;
    do {
        bacnet::AppValue v;
        const int len = bacnet::DecodeAppValue(p + off, n - off, &v);
        if (len <= 0)
            break;
        off += static_cast<size_t>(len);
        if (off > n)
            __builtin_trap();
        bacvalue::HostValue h;
        std::string why;
        if (bacvalue::ToHost(v, &h, &why)) {
            if ((h.type == 5 && h.text.size() > bacvalue::kInlineTextMax) || (h.type == 4 && h.text.size() <= bacvalue::kInlineTextMax))
                __builtin_trap();
            bacvalue::TraceNumber(h);
        }
    } while (off < n);

    bacvalue::Routed r;
    r.type = hostType;
    int64_t i = 0;
    double d = 0;
    memcpy(&i, p, n < sizeof i ? n : sizeof i);
    memcpy(&d, p, n < sizeof d ? n : sizeof d);
    r.i = i;
    r.d = d;
    r.text.assign(reinterpret_cast<const char*>(p), n < bacvalue::kInlineTextMax ? n : bacvalue::kInlineTextMax);
    r.text = r.text.c_str();  // an inline text ends at its first NUL
    bacnet::AppValue out;
    if (bacvalue::ToWire(propType, r, &out) == bacvalue::WriteResult::Queued) {
        uint8_t buf[1500];
        if (bacnet::EncodeAppValue(out, buf, sizeof buf) <= 0 && out.tag != bacnet::kTagCharString)
            __builtin_trap();  // every converted value but a too long text encodes
    }
    return 0;
}
