// Send-queue operations shared by the senders of the family (IEC 101 and
// IEC 104): untimed types, the fill from last values, the move into one
// queue and the walk of the quasi-cycle.
#include "SendQueue.h"

#include <algorithm>
#include <iterator>
#include <vector>

namespace iecq {

// A type with no kind gives 0; otherwise the kind's untimed counterpart from Kind101Info is
// returned.
uint32_t UntimedType(uint32_t type)
{
    int kind = Kind101OfType(type);
    return kind < 0 ? 0 : Kind101Info(kind).untimed;
}

void FillFromMaps(const IecValueMap* const* maps, size_t count, int64_t deadline, IecValueQueue& dst,
                  const FillRule& rule)
{
    // Copies are gathered first so that they can be sorted among themselves; items already in dst
    // stay ahead of them.
    std::vector<std::unique_ptr<_DataKp>> copies;
    for (size_t m = 0; m < count; ++m) {
        for (const auto& e : *maps[m]) {
            // Null entries are skipped without reaching the skipped callback.
            if (!e.second)
                continue;
            if (rule.valuedOnly && !e.second->bInit) {
                if (rule.skipped)
                    rule.skipped(rule.ctx, *e.second);
                continue;
            }
            std::unique_ptr<_DataKp> c(new _DataKp(*e.second));
            c->deadline = deadline;
            // A type with no untimed counterpart keeps its own type.
            if (uint32_t u = UntimedType(c->type))
                c->type = u;
            copies.push_back(std::move(c));
        }
    }
    if (rule.byAddress)
        std::stable_sort(
            copies.begin(), copies.end(),
            [](const std::unique_ptr<_DataKp>& a, const std::unique_ptr<_DataKp>& b) { return a->no < b->no; });
    for (std::unique_ptr<_DataKp>& c : copies)
        dst.push_back(std::move(c));
}

void MoveAll(IecValueQueue* const* from, size_t count, int64_t deadline, IecValueQueue& dst)
{
    for (size_t i = 0; i < count; ++i) {
        for (std::unique_ptr<_DataKp>& item : *from[i])
            item->deadline = deadline;
        // splice moves the list nodes, keeping their order, so each source is left empty; the
        // deadline is set before the move.
        dst.splice(dst.end(), *from[i]);
    }
}

// The position is kept as a key rather than an iterator, so it survives changes to the map within
// one generation. A restart spends one call: it returns null even when the list has valued items.
const _DataKp* KvCiklNext(const DataKpMap& list, uint64_t gen, KvCiklIter& it)
{
    if (it.atEnd || it.gen != gen) {
        it.gen = gen;
        it.atEnd = list.empty();
        if (!list.empty())
            it.next = list.begin()->first;
        return nullptr;
    }
    // lower_bound resumes at the first tag id not below next, even if that entry was removed
    // meanwhile.
    for (DataKpMap::const_iterator p = list.lower_bound(it.next); p != list.end(); ++p) {
        if (!p->second || !p->second->bInit)
            continue;
        DataKpMap::const_iterator after = std::next(p);
        it.atEnd = after == list.end();
        if (!it.atEnd)
            it.next = after->first;
        return p->second;
    }
    // With no valued item left, the next call starts over from the first item.
    it.atEnd = true;
    return nullptr;
}

// Only type 15 depends on totalsPoint; any type not listed, such as a timed one, gives null.
const char* KvCiklText(uint32_t untimed, bool totalsPoint)
{
    switch (untimed) {
    case 1:
        return "Квазицикл. В очередь добавлен ТС_0. N:%d/%d Зн-е:%6.3f Флаги:%04X";
    case 3:
        return "Квазицикл. В очередь добавлен ТС2_0. N:%d/%d Зн-е:%6.3f Флаги:%04X";
    case 9:
        return "Квазицикл. В очередь добавлен ТИ_N. N:%d/%d Зн-е:%6.3f Флаги:%04X";
    case 11:
        return "Квазицикл. В очередь добавлен ТИ_M. N:%d/%d Зн-е:%6.3f Флаги:%04X";
    case 13:
        return "Квазицикл. В очередь добавлен ТИ_F. N:%d/%d Зн-е:%6.3f Флаги:%04X";
    case 15:
        return totalsPoint ? "Квазицикл. В очередь добавлен ТИИ. N:%d/%d Зн-е:%6.3f Флаги:%04X"
                           : "Квазицикл. В очередь добавлен ТИИ N:%d/%d Зн-е:%6.3f Флаги:%04X";
    case 5:
        return "Квазицикл. В очередь добавлен МДИ N:%d/%d Зн-е:%6.3f Флаги:%04X";
    default:
        return nullptr;
    }
}

}  // namespace iecq
