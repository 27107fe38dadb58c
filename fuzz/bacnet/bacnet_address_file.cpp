// Fuzzes the static address file parser (its corpus holds the forms standard
// BACnet tools write): any text gives entries within their ranges (none on our
// own network with a remote address) and faults with printable, short texts.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "AddressFile.h"
#include "Codec.h"
#include "Services.h"

using namespace bacnet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const AddressFile f = ParseAddressFile(reinterpret_cast<const char*>(data), size);
    for (const StaticAddress& a : f.entries) {
        if (a.device >= kMaxInstance || a.maxApdu < 50 || a.maxApdu > kMaxApdu || a.address.macLen != 6 ||
            a.address.Ip().port == 0 || a.address.net == 0xFFFF || (a.address.net == 0) != (a.address.len == 0) ||
            a.address.len > kMaxMac || FindStatic(f, a.device) != &a)
            abort();
        (void)ToString(a.address);
    }
    if (f.faults.size() > kAddressFileFaultsMax)
        abort();
    for (const AddressFileFault& x : f.faults) {
        if (x.text.size() > 80)
            abort();
        for (char c : x.text)
            if (c < 0x20 || c >= 0x7F)
                abort();
    }
    return 0;
}
