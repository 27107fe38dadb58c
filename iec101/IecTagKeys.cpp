// The tag keys of the IEC 101 and IEC 104 plug-ins.
#include "IecTagKeys.h"

#include "CommPrg.h"
#include "ServiceTags.h"

namespace {

const char* const kAddressWords = "fits the object address length";

// Builds an integer key whose range runs from 0 to the largest object address that noOctets octets
// can hold, marked vital and given kAddressWords as its range text, so that "no", "no_d", "addrOn"
// and "addrOff" share one limit.
iecshared::KeySpec AddressKey(const char* key, int32_t* field, uint32_t noOctets)
{
    return iecshared::Vital(
        iecshared::WithRange(iecshared::IntKey(key, field, 0, MaxObjectAddress(noOctets)), kAddressWords));
}

}  // namespace

// With pairs the count is 5 and "no_d" is used; without it the count is 4. keys[4] is still
// filled, but IecTagKeyNames reads only the first n keys.
InputTagKeys::InputTagKeys(uint32_t noOctets, bool pairs) : n(pairs ? 5 : 4)
{
    using namespace iecshared;
    keys[0] = AddressKey("no", &no, noOctets);
    // an ASDU type (one octet) or a service function
    keys[1] = WithAlso(IntKey("function", &function, 0, 255), servicetags::kFunctions);
    keys[2] = FlagKey("bIN", &bIN);
    keys[3] = FlagKey("bSign", &bSign);
    keys[4] = AddressKey("no_d", &no_d, noOctets);
}

CommandTagKeys::CommandTagKeys(uint32_t noOctets)
{
    using namespace iecshared;
    keys[0] = AddressKey("no", &no, noOctets);
    keys[1] = IntKey("function", &function, 0, 255);
}

PassTagKeys::PassTagKeys(uint32_t noOctets)
{
    using namespace iecshared;
    keys[0] = AddressKey("no", &no, noOctets);
    keys[1] = IntKey("function", &function, 0, 255);
    keys[2] = AddressKey("addrOn", &addrOn, noOctets);
    keys[3] = AddressKey("addrOff", &addrOff, noOctets);
    keys[4] = IntKey("valOn", &valOn, 0, 255);
    keys[5] = IntKey("valOff", &valOff, 0, 255);
}

const std::vector<const char*>& IecTagKeyNames(bool pairs)
{
    // The key objects are built only to read their key strings, so any octet count would do here;
    // 3 is passed throughout. The order is input, command, pass and output keys, followed by
    // "mrid".
    static const auto names = [](bool withPairs) {
        std::vector<const char*> n;
        InputTagKeys in(3, withPairs);
        CommandTagKeys cmd(3);
        PassTagKeys pass(3);
        OutputTagKeys out(3);
        for (size_t i = 0; i < in.n; ++i)
            n.push_back(in.keys[i].key);
        for (const auto& k : cmd.keys)
            n.push_back(k.key);
        for (const auto& k : pass.keys)
            n.push_back(k.key);
        for (const auto& k : out.keys)
            n.push_back(k.key);
        n.push_back("mrid");  // the frame's autoconfiguration
        return n;
    };
    // Each list is built once, on the first call, and kept for later calls: of104 includes "no_d"
    // and of101 does not.
    static const std::vector<const char*> of101 = names(false), of104 = names(true);
    return pairs ? of104 : of101;
}
