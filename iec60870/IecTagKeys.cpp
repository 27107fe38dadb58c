// The tag keys of the IEC 101 and IEC 104 plug-ins.
#include "IecTagKeys.h"

#include "CommPrg.h"
#include "DevScr.h"
#include "ServiceTags.h"

// Builds the key tables used to read the properties of IEC 101 and IEC 104 line tags. Each table
// binds property names to its own fields, and object addresses are limited by the line's address
// length in octets. IecTagKeyNames gathers the names of all four tables once for each form.
// AddPassTag copies read pass keys into a command descriptor.
InputTagKeys::InputTagKeys(uint32_t noOctets, bool pairs)
{
    using namespace kvoshared;
    // keys[4] is filled either way, but the count n reaches it only when pairs is set.
    n = pairs ? 5 : 4;
    keys[0] = ObjectAddressKey("no", &no, noOctets);
    // an ASDU type (one octet) or a service function
    keys[1] = WithAlso(IntKey("function", &function, 0, 255), servicetags::kFunctions);
    keys[2] = FlagKey("bIN", &bIN);
    keys[3] = FlagKey("bSign", &bSign);
    keys[4] = ObjectAddressKey("no_d", &no_d, noOctets);
}

CommandTagKeys::CommandTagKeys(uint32_t noOctets)
{
    using namespace kvoshared;
    keys[0] = ObjectAddressKey("no", &no, noOctets);
    keys[1] = IntKey("function", &function, 0, 255);
}

PassTagKeys::PassTagKeys(uint32_t noOctets)
{
    using namespace kvoshared;
    keys[0] = ObjectAddressKey("no", &no, noOctets);
    keys[1] = IntKey("function", &function, 0, 255);
    keys[2] = ObjectAddressKey("addrOn", &addrOn, noOctets);
    keys[3] = ObjectAddressKey("addrOff", &addrOff, noOctets);
    keys[4] = IntKey("valOn", &valOn, 0, 255);
    keys[5] = IntKey("valOff", &valOff, 0, 255);
}

const std::vector<const char*>& IecTagKeyNames(bool pairs)
{
    // Both name lists are built once, on the first call, from temporary key objects. The octet
    // count 3 is needed only to construct those objects.
    static const auto names = [](bool withPairs) {
        InputTagKeys in(3, withPairs);
        CommandTagKeys cmd(3);
        PassTagKeys pass(3);
        OutputTagKeys out(3);
        return kvoshared::TagKeyNames({in.Table(), cmd.Table(), pass.Table(), out.Table()});
    };
    static const std::vector<const char*> of101 = names(false), of104 = names(true);
    return pairs ? of104 : of101;
}

void AddPassTag(TuOutMap& map, const PassTagKeys& k, uint32_t tagId, int device, CDevScr* scr)
{
    // operator[] inserts an empty pointer for a new tag id, so a set pointer means a duplicate tag
    // id. The duplicate is traced and its descriptor is overwritten.
    std::unique_ptr<TuOutDesc>& slot = map[tagId];
    if (slot)
        scr->AddToScrF(KVO_TRACE_ERROR, "Ошибка. Перекрытие передаваемых адресов ТУ. Лог.N:%d Тег:%d", device,
                       static_cast<int>(tagId));
    else
        slot.reset(new TuOutDesc());
    TuOutDesc& d = *slot;
    // Clearing the reused descriptor leaves no field of the earlier tag behind.
    d = TuOutDesc();
    d.no = static_cast<uint32_t>(k.no);
    d.function = static_cast<uint32_t>(k.function);
    d.addrOn = static_cast<uint32_t>(k.addrOn);
    d.addrOff = static_cast<uint32_t>(k.addrOff);
    d.valOn = static_cast<uint32_t>(k.valOn);
    d.valOff = static_cast<uint32_t>(k.valOff);
    d.tagId = tagId;
}
