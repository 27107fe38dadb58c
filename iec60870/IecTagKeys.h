// The tag keys of the IEC 101 and IEC 104 plug-ins: one table per kind of tag
// over the values it fills, the names every table of a plug-in knows, and a
// pass tag's command descriptor into its station's map.
#ifndef IEC_TAG_KEYS_H
#define IEC_TAG_KEYS_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "IecRecords.h"
#include "PropKeys.h"

class CDevScr;

// An input tag (values the line writes): object address, its kind or a
// service function, and the two decoding flags; an IEC 104 input tag also has
// the address of the second single point of a pair (n is 4 without "no_d").
struct InputTagKeys : kvoshared::TagKeyTable<5> {
    int32_t no = 0;
    int32_t no_d = 0;
    int32_t function = 0;
    uint8_t bIN = 0;
    uint8_t bSign = 0;
    InputTagKeys(uint32_t noOctets, bool pairs);
};

// A command the controlled station receives and forwards to its tag.
struct CommandTagKeys : kvoshared::TagKeyTable<2> {
    int32_t no = 0;
    int32_t function = 0;
    explicit CommandTagKeys(uint32_t noOctets);
};

// A command the control station sends: the address (or one per state) and
// the command byte of each state.
struct PassTagKeys : kvoshared::TagKeyTable<6> {
    int32_t no = 0;
    int32_t function = 0;
    int32_t addrOn = 0;
    int32_t addrOff = 0;
    int32_t valOn = 0;
    int32_t valOff = 0;
    explicit PassTagKeys(uint32_t noOctets);
};

// Every tag key of the plug-in (its tables, the frame's output-tag keys and
// "mrid"): a tag key outside it is unknown.  pairs: IEC 104.
const std::vector<const char*>& IecTagKeyNames(bool pairs);

// The pass tag's command descriptor into its station's map, under the tag
// id; a tag already there is traced ("Перекрытие передаваемых адресов ТУ",
// with the device) and takes the new values.
void AddPassTag(TuOutMap& map, const PassTagKeys& k, uint32_t tagId, int device, CDevScr* scr);

#endif  // IEC_TAG_KEYS_H
