// Service tags of a line's settings block: an input tag whose "function" is
// 301 (station status TS), 302 (channel status TS) or a rate TI (401-403 with
// locID 0, 404-406 with locID 1) is noted in the block, where the redundancy
// and rate step and the station objects write it.
//
// A block has kpStateTag (one per station, or one for the line), chanStateTag,
// locID and per-station rxRateTag, wrRateTag and txRateTag.
#ifndef KVO_SERVICE_TAGS_H
#define KVO_SERVICE_TAGS_H

#include <stddef.h>
#include <stdint.h>

#include <type_traits>

namespace servicetags {

// The service functions an input tag may name, besides its own kinds.
inline constexpr int32_t kFunctions[] = {301, 302, 401, 402, 403, 404, 405, 406};

// Entry `station` of a per-station field, or the field itself when the block
// keeps one for the line; null past the end of the array.
template <class F>
uint32_t* Entry(F& field, uint32_t station)
{
    if constexpr (std::is_array<F>::value) {
        const size_t n = sizeof field / sizeof field[0];
        return station < n ? &field[station] : nullptr;
    } else {
        return &field;
    }
}

// Binds tagId when function is a service function of this block's locID.
// Returns true when it was bound; a station past the arrays binds nothing.
template <class B>
bool Bind(B* b, uint32_t function, uint32_t station, uint32_t tagId)
{
    uint32_t* slot = nullptr;
    switch (function) {
    case 301:
        slot = Entry(b->kpStateTag, station);
        break;
    case 302:
        slot = &b->chanStateTag;
        break;
    case 401: case 402: case 403:
    case 404: case 405: case 406: {
        const uint32_t base = b->locID == 0 ? 401 : b->locID == 1 ? 404 : 0;
        if (base && function >= base && function < base + 3) {
            uint32_t* rates[] = {Entry(b->rxRateTag, station), Entry(b->wrRateTag, station),
                                 Entry(b->txRateTag, station)};
            slot = rates[function - base];
        }
        break;
    }
    default:
        break;
    }
    if (!slot)
        return false;
    *slot = tagId;
    return true;
}

// Forgets every binding, so that a tag no longer configured as a service tag
// gets no more status or rate writes after the tags are read again.
template <class B>
void Clear(B* b)
{
    auto zero = [](auto& f) {
        if constexpr (std::is_array<std::remove_reference_t<decltype(f)>>::value) {
            for (auto& e : f)
                e = 0;
        } else {
            f = 0;
        }
    };
    zero(b->kpStateTag);
    zero(b->chanStateTag);
    zero(b->rxRateTag);
    zero(b->wrRateTag);
    zero(b->txRateTag);
}

}  // namespace servicetags

#endif  // KVO_SERVICE_TAGS_H
