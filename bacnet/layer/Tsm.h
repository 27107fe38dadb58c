// Transactions of confirmed requests: invoke ids 1-255, each with its peer,
// owner, stored request, timer and retries.
#ifndef BACNET_TSM_H
#define BACNET_TSM_H

#include <stddef.h>
#include <stdint.h>

#include <functional>

#include "Link.h"

namespace bacnet {

constexpr unsigned kDefaultApduTimeoutMs = 3000;
constexpr unsigned kDefaultApduRetries = 3;

class Tsm {
public:
    enum State : uint8_t {
        Idle,      // free to allocate
        Pending,   // sent, waiting for its answer
        Answered,  // its answer waits in the owner's queue; ended, but not yet reusable
        Failed,    // no answer after the retries; held until its owner frees it
    };

    struct Slot {
        State state = Idle;
        const void* owner = nullptr;
        Address peer;
        uint8_t service = 0;
        unsigned retries = 0;
        int64_t timerMs = 0;
        size_t len = 0;
        uint8_t request[kMaxDatagram];  // the whole datagram, re-sent as it is
    };

    using ResendFn = std::function<void(const Slot&)>;

    Tsm(unsigned timeoutMs = kDefaultApduTimeoutMs, unsigned retries = kDefaultApduRetries);
    void SetTiming(unsigned timeoutMs, unsigned retries);
    unsigned TimeoutMs() const { return timeoutMs_; }
    unsigned Retries() const { return retries_; }

    // The next idle id (never 0), or 0 when all 255 are taken.
    uint8_t Allocate() const;
    // Stores a sent request under id and moves the next id past it; false when
    // id is 0 or not idle, or the request is too long.
    bool Start(uint8_t id, const void* owner, const Address& peer, uint8_t service, const uint8_t* datagram,
               size_t len);

    // For its owner: free means not pending and not failed.
    bool IsFree(uint8_t id, const void* owner) const;
    bool IsFailed(uint8_t id, const void* owner) const;
    // Ends the owner's transaction whatever its state.
    void Free(uint8_t id, const void* owner);

    // The pending slot an answer with this id from this peer belongs to.
    Slot* Match(uint8_t id, const Address& peer);
    void MarkAnswered(uint8_t id);
    void Release(uint8_t id);  // Answered -> Idle
    void MarkFailed(uint8_t id);

    // Counts down every pending request by ms: at 0 it is re-sent while retries
    // remain, else it fails.  Nothing happens for ms <= 0.
    void Advance(int64_t ms, const ResendFn& resend);

    // Next id back to 1, unless an owner other than this one has a request pending.
    void ResetNextId(const void* owner);
    // Frees every slot of an owner (it is going away).
    void DropOwner(const void* owner);
    bool HasPending(const void* owner) const;
    const Slot& At(uint8_t id) const { return slots_[id]; }

private:
    Slot slots_[256];  // index 0 unused
    uint8_t next_ = 1;
    unsigned timeoutMs_;
    unsigned retries_;
};

}  // namespace bacnet

#endif
