// A control station of the unbalanced IEC 101 link as IEC 60870-5-2 has it,
// for the tests, on the test peer's framing: every request waits for its
// answer up to the response time; silence repeats the request unchanged (same
// FCB); an answer that does not fit the request (user data to a SEND/CONFIRM,
// a confirmation to a class request, a garbled frame) is a link error, after
// which the link is reset and the request goes again as a new one.  It counts
// what it had to do, so a test can tell a station that a standard master
// talks to from one that makes it loop.
#ifndef IEC101_MASTER_H
#define IEC101_MASTER_H

#include <functional>
#include <vector>

#include "iec101_peer.h"

namespace iec101peer {

class StandardMaster {
public:
    StandardMaster(Peer& peer, uint32_t link, int responseMs = 3000, int repeats = 2, int resetsMax = 3)
        : peer_(peer), link_(link), responseMs_(responseMs), repeats_(repeats), resetsMax_(resetsMax)
    {
    }

    // What the master had to do so far.
    int timeouts = 0;     // requests unanswered within the response time
    int linkErrors = 0;   // answers that did not fit their request
    int resets = 0;       // resets of the link after the first
    bool acd = false;     // the last answer signalled class 1 data
    std::vector<Bytes> userData;   // the ASDU of every user-data answer, in order

    // Reset of the remote link (FC 0 without FCV) until confirmed.
    bool resetLink()
    {
        for (int i = 0; i <= repeats_; ++i) {
            peer_.resetFcb();
            peer_.send(fixedFrame(peer_.primaryC(0, false), link_, peer_.lengths()));
            Frame f;
            if (!answer(&f)) {
                ++timeouts;
                continue;
            }
            if (f.kind == Frame::Single || (f.kind == Frame::Fixed && (f.c & 0x4F) == 0)) {
                note(f);
                return true;
            }
            ++linkErrors;
        }
        return false;
    }
    // As resetLink, counted as a reset forced by a failure.
    bool resetAgain()
    {
        ++resets;
        return resetLink();
    }

    // SEND/CONFIRM user data (FC 3): confirmed by FC 0 (or E5); FC 1 refuses.
    bool sendConfirm(const Bytes& asdu, Frame* out = nullptr)
    {
        return transact([&] { return varFrame(peer_.primaryC(3, true), link_, asdu, peer_.lengths()); },
                        [](const Frame& f) {
                            return f.kind == Frame::Single ||
                                   (f.kind == Frame::Fixed && ((f.c & 0x4F) == 0 || (f.c & 0x4F) == 1));
                        },
                        out);
    }
    // REQUEST/RESPOND of class 1 or 2 data (FC 10, 11): answered by user data
    // (FC 8), no data (FC 9) or E5.
    bool requestClass(int cls, Frame* out = nullptr)
    {
        const uint8_t fc = cls == 1 ? 10 : 11;
        return transact([&] { return fixedFrame(peer_.primaryC(fc, true), link_, peer_.lengths()); },
                        [](const Frame& f) {
                            return f.kind == Frame::Single || (f.kind == Frame::Variable && (f.c & 0x4F) == 8) ||
                                   (f.kind == Frame::Fixed && (f.c & 0x4F) == 9);
                        },
                        out);
    }
    // The next poll as a master makes it: class 1 while the station signals
    // ACD, else class 2.
    bool poll(Frame* out = nullptr) { return requestClass(acd ? 1 : 2, out); }
    // Polls until the station has nothing (FC 9 or E5), at most n polls.
    bool pollUntilEmpty(size_t n = 50)
    {
        for (size_t i = 0; i < n; ++i) {
            Frame f;
            if (!poll(&f))
                return false;
            if (f.kind != Frame::Variable && !acd)
                return true;
        }
        return false;
    }
    // Polls until an answer's ASDU satisfies pred, at most n polls.
    bool pollUntil(const std::function<bool(const Bytes&)>& pred, size_t n = 50)
    {
        for (size_t i = 0; i < n; ++i) {
            Frame f;
            if (!poll(&f))
                return false;
            if (f.kind == Frame::Variable && pred(f.asdu))
                return true;
        }
        return false;
    }

private:
    bool answer(Frame* f) { return peer_.next(f, responseMs_); }
    void note(const Frame& f)
    {
        acd = f.kind != Frame::Single && (f.c & 0x20) != 0;
        if (f.kind == Frame::Variable)
            userData.push_back(f.asdu);
    }
    // One transaction: a new request, repeated unchanged on silence; a link
    // error or repetitions used up reset the link and start it anew.
    bool transact(const std::function<Bytes()>& build, const std::function<bool(const Frame&)>& fits, Frame* out)
    {
        for (int round = 0; round <= resetsMax_; ++round) {
            if (round > 0 && !resetAgain())
                return false;
            const Bytes request = build();
            for (int i = 0; i <= repeats_; ++i) {
                peer_.send(request);
                Frame f;
                if (!answer(&f)) {
                    ++timeouts;
                    continue;
                }
                if (f.kind != Frame::Bad && fits(f)) {
                    note(f);
                    if (out)
                        *out = f;
                    return true;
                }
                ++linkErrors;
                break;
            }
        }
        return false;
    }

    Peer& peer_;
    uint32_t link_;
    int responseMs_;
    int repeats_;
    int resetsMax_;
};

}  // namespace iec101peer

#endif  // IEC101_MASTER_H
