// The IEC 101 and IEC 104 tag tables checked on a tag of each kind a line has.
#ifndef IEC_KEY_TABLE_UTIL_H
#define IEC_KEY_TABLE_UTIL_H

#include <memory>

#include "IecTagKeys.h"
#include "key_table_util.h"

namespace keytest {

// noOctets: the line's object address length; pairs: IEC 104's input table.
inline void CheckIecTagTables(kvohost::Host& h, kvoLine* line, uint32_t noOctets, bool pairs)
{
    const uint32_t o = noOctets;
    if (kvoTag* t = FirstTag(line, 0))
        CheckTagTable<InputTagKeys>(h, t, [o, pairs] { return std::make_unique<InputTagKeys>(o, pairs); });
    if (kvoTag* t = FirstTag(line, 1))
        CheckTagTable<OutputTagKeys>(h, t, [o] { return std::make_unique<OutputTagKeys>(o); });
    if (kvoTag* t = FirstTag(line, 2))
        CheckTagTable<CommandTagKeys>(h, t, [o] { return std::make_unique<CommandTagKeys>(o); });
    if (kvoTag* t = FirstTag(line, 3))
        CheckTagTable<PassTagKeys>(h, t, [o] { return std::make_unique<PassTagKeys>(o); });
}

}  // namespace keytest

#endif
