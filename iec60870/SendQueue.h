// Send-queue maintenance shared by the senders of the family: the expiry at a
// queue's head, the interrogation fill from last values, the move of queued
// items into one queue, and the walk of the quasi-cycle over the output list.
#ifndef SEND_QUEUE_H
#define SEND_QUEUE_H

#include <stddef.h>
#include <stdint.h>

#include "CommPrg.h"
#include "IecRecords.h"
#include "Kinds.h"
#include "DevScr.h"

namespace iecq {

// Untimed type of an interrogation or quasi-cyclic copy (1, 3, 5, 9, 11, 13,
// 15); 0 for a type that is none of the 19 kinds.
uint32_t UntimedType(uint32_t type);

// Drops the items at the head of q whose deadline lies before now, up to the
// first that has not expired; dropped(item) sees each before it is freed.
template <class F>
void ExpireHead(IecValueQueue& q, int64_t now, F dropped)
{
    while (!q.empty() && q.front()->deadline < now) {
        dropped(*q.front());
        q.pop_front();
    }
}

// The head sweep of one queue with its expiry trace (while traced): "Истек ТО.
// Удалена запись из очереди. <name>. N:<tag id>" for a queue of one kind, and
// with "Тип:<type>. " before N for a queue of mixed types (withType).  Every
// item dropped is counted in count (see CCommPrgBase::TellExpired).
inline void ExpireHeadTraced(IecValueQueue& q, int64_t now, CDevScr* scr, bool traced, const char* name,
                             bool withType, ExpiryCount& count)
{
    ExpireHead(q, now, [&](const _DataKp& item) {
        ++count.pending;
        if (!traced)
            return;
        if (withType)
            scr->AddToScrF(KVO_TRACE_INFO, "Истек ТО. Удалена запись из очереди. %s. Тип:%d. N:%d", name,
                           static_cast<int>(item.type), static_cast<int>(item.tagId));
        else
            scr->AddToScrF(KVO_TRACE_INFO, "Истек ТО. Удалена запись из очереди. %s. N:%d", name,
                           static_cast<int>(item.tagId));
    });
}

// How a fill walks the maps.  IEC 101 copies every item and sorts the copies;
// IEC 104 copies the items that have a value, in the order of the walk, and
// reports the others.
struct FillRule {
    bool valuedOnly = false;       // items whose bInit is 0 are left out
    bool byAddress = true;         // copies in ascending object address
    void (*skipped)(void* ctx, const _DataKp& item) = nullptr;
    void* ctx = nullptr;
};

// A copy of every item of the maps (in the order given, each in ascending
// tag id), with the deadline and its untimed type, appended to dst; with
// byAddress in ascending object address compared as signed, equal addresses
// keeping the order of the walk.
void FillFromMaps(const IecValueMap* const* maps, size_t count, int64_t deadline, IecValueQueue& dst,
                  const FillRule& rule = FillRule());

// Every item of the queues (in the order given) moved to the back of dst
// with a new deadline; the queues are left empty.
void MoveAll(IecValueQueue* const* from, size_t count, int64_t deadline, IecValueQueue& dst);

// Position of the quasi-cycle in the output list: the end, or the first item
// whose tag id is not below `next`.  It belongs to one filling of the list
// (`gen`); a position of an earlier filling counts as the end.
struct KvCiklIter {
    bool atEnd = true;
    uint32_t next = 0;
    uint64_t gen = 0;
};

// One step of the walk: at the end, the position goes to the first item and
// nothing is found; otherwise the first valued item from the position is
// returned and the position moves past it (to the end after the last item).
// Null when the walk reached the end without a valued item.
const _DataKp* KvCiklNext(const DataKpMap& list, uint64_t gen, KvCiklIter& it);

// Trace of a quasi-cyclic copy of an untimed type (with the tag id, address,
// value and flags to format); null for a type without one.  IEC 104 writes
// its totals' text with a point after "ТИИ".
const char* KvCiklText(uint32_t untimed, bool totalsPoint = false);

}  // namespace iecq

#endif  // SEND_QUEUE_H
