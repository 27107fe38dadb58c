// Transactions of confirmed requests: allocation, matching, timers, retries.
#include "Tsm.h"

#include <string.h>

namespace bacnet {

// Keeps up to 255 confirmed-request transactions in a fixed table indexed by invoke id, with slot
// 0 never used so that 0 can mean "none". A caller takes an id from Allocate and then calls Start,
// which copies the datagram and marks the slot Pending. An answer found by Match is moved through
// MarkAnswered and then Release. Advance counts timers down, re-sends through the callback and
// turns exhausted slots Failed, which wait until their owner calls Free or DropOwner. Allocate
// reserves nothing, so Start must follow before another Allocate can hand out the same id.
Tsm::Tsm(unsigned timeoutMs, unsigned retries) : timeoutMs_(timeoutMs), retries_(retries) {}

void Tsm::SetTiming(unsigned timeoutMs, unsigned retries)
{
    timeoutMs_ = timeoutMs;
    retries_ = retries;
}

uint8_t Tsm::Allocate() const
{
    unsigned id = next_;
    // Tries at most 255 ids from next_, wrapping 255 to 1 so id 0 is never returned; e.g. with
    // next_ 255 busy the next try is 1.
    for (int i = 0; i < 255; ++i) {
        if (slots_[id].state == Idle)
            return (uint8_t)id;
        id = id == 255 ? 1 : id + 1;
    }
    return 0;
}

bool Tsm::Start(uint8_t id, const void* owner, const Address& peer, uint8_t service, const uint8_t* datagram,
                size_t len)
{
    if (id == 0 || slots_[id].state != Idle || len > sizeof slots_[id].request)
        return false;
    Slot& s = slots_[id];
    s.state = Pending;
    s.owner = owner;
    s.peer = peer;
    s.service = service;
    s.retries = 0;
    s.timerMs = timeoutMs_;
    s.len = len;
    memcpy(s.request, datagram, len);
    // Later allocations search from after this id, so ids rotate instead of reusing the lowest
    // idle one.
    next_ = id == 255 ? 1 : (uint8_t)(id + 1);
    return true;
}

bool Tsm::IsFree(uint8_t id, const void* owner) const
{
    const Slot& s = slots_[id];
    // Id 0, or a slot now held by another owner, counts as free to this caller, as do Idle and
    // Answered slots.
    return id == 0 || s.owner != owner || (s.state != Pending && s.state != Failed);
}

bool Tsm::IsFailed(uint8_t id, const void* owner) const
{
    const Slot& s = slots_[id];
    return id != 0 && s.owner == owner && s.state == Failed;
}

void Tsm::Free(uint8_t id, const void* owner)
{
    Slot& s = slots_[id];
    if (id != 0 && s.owner == owner) {
        s.state = Idle;
        s.owner = nullptr;
    }
}

Tsm::Slot* Tsm::Match(uint8_t id, const Address& peer)
{
    Slot& s = slots_[id];
    if (id == 0 || s.state != Pending || s.peer != peer)
        return nullptr;
    return &s;
}

void Tsm::MarkAnswered(uint8_t id)
{
    if (id != 0 && slots_[id].state == Pending)
        slots_[id].state = Answered;
}

void Tsm::Release(uint8_t id)
{
    Slot& s = slots_[id];
    if (id != 0 && s.state == Answered) {
        s.state = Idle;
        s.owner = nullptr;
    }
}

void Tsm::MarkFailed(uint8_t id)
{
    if (id != 0 && slots_[id].state == Pending)
        slots_[id].state = Failed;
}

void Tsm::Advance(int64_t ms, const ResendFn& resend)
{
    if (ms <= 0)
        return;
    for (unsigned id = 1; id < 256; ++id) {
        Slot& s = slots_[id];
        if (s.state != Pending)
            continue;
        // The timer may go below zero when ms overshoots; the remainder is dropped and a retry
        // restarts from the full timeout.
        s.timerMs -= ms;
        if (s.timerMs > 0)
            continue;
        // With retries_ 3 the request is re-sent at the first three expiries and marked Failed at
        // the fourth, so it goes out four times in all.
        if (s.retries < retries_) {
            ++s.retries;
            s.timerMs = timeoutMs_;
            if (resend)
                resend(s);
        } else {
            s.state = Failed;
        }
    }
}

void Tsm::ResetNextId(const void* owner)
{
    for (unsigned id = 1; id < 256; ++id) {
        // Any request still pending for another owner keeps the rotation where it is.
        if (slots_[id].state == Pending && slots_[id].owner != owner)
            return;
    }
    next_ = 1;
}

void Tsm::DropOwner(const void* owner)
{
    for (unsigned id = 1; id < 256; ++id) {
        if (slots_[id].owner == owner) {
            slots_[id].state = Idle;
            slots_[id].owner = nullptr;
        }
    }
}

bool Tsm::HasPending(const void* owner) const
{
    for (unsigned id = 1; id < 256; ++id) {
        if (slots_[id].state == Pending && slots_[id].owner == owner)
            return true;
    }
    return false;
}

}  // namespace bacnet
