// Control stations of the IEC 101 link as IEC 60870-5-2 has them, for the
// tests, on the test peer's framing.
//
// StandardMaster, the unbalanced one: every request waits for its answer up to
// the response time; silence repeats the request unchanged (same FCB); an
// answer that does not fit the request (user data to a SEND/CONFIRM, a
// confirmation to a class request, a garbled frame) is a link error, after
// which the link is reset and the request goes again as a new one.  It counts
// what it had to do, so a test can tell a station that a standard master
// talks to from one that makes it loop.
//
// BalancedMaster, the secondary side of a balanced master as it meets the
// controlled station's primary frames: the FCB checked as a standard
// secondary checks it, its state kept across a cut of the connection, and
// frames or confirmations lost on purpose.
#ifndef IEC101_MASTER_H
#define IEC101_MASTER_H

#include <functional>
#include <string>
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

// The secondary station of a balanced master (its frames carry DIR 1, the
// station's DIR 0).  A reset of the link (FC 0) is confirmed and makes the
// next frame with FCV carry FCB 1; a link-status request (FC 9) gets the
// status (FC 11), a test of the link (FC 2) the confirmation.  User data with
// FCV (FC 3) whose FCB equals that of the last frame taken is a repetition:
// confirmed again and discarded; any other is taken and confirmed (the first
// after the master started whatever its FCB).  Its state survives a cut of
// the connection, as a master's does: only a reset clears it.  It answers
// what has arrived when the test lets it serve.
class BalancedMaster {
public:
    BalancedMaster(Peer& peer, uint32_t link) : peer_(peer), link_(link) {}

    // How it answers.
    bool e5 = false;      // every answer is the single character E5
    bool silent = false;  // it answers nothing (and takes nothing)
    bool answersResetsOnly = false;   // it confirms resets of the link and nothing else
    int loseFrames = 0;   // the next n frames of user data are lost on the way: not taken, not confirmed
    int loseConfirms = 0; // the confirmations of the next n frames of user data are lost (taken or not)

    // What it saw.
    std::vector<Frame> frames;     // every frame of the station, in order
    std::vector<Bytes> answers;    // every answer it wrote, in order
    std::vector<Bytes> taken;      // the ASDU of every frame of user data taken, in order
    // One word per frame of the station: "reset", "status", "test",
    // "data FCB0"/"data FCB1" (taken), "repeat" (a repetition discarded),
    // "lost" (lost on the way), "ack" (its confirmation of ours), "other",
    // "bad".
    std::vector<std::string> log;
    int resets = 0;
    int repetitions = 0;
    bool lastAnswered = false;     // the last frame served got an answer

    // The master's own primary side resets its link to the station (FC 0).
    void resetStationLink()
    {
        Bytes b = fixedFrame(0xC0, link_, peer_.lengths());
        answers.push_back(b);
        peer_.send(b);
    }

    // Serves the frames that arrive within ms (the first waited for up to ms,
    // the rest as they come); the number served.
    size_t serve(int ms)
    {
        size_t n = 0;
        Frame f;
        for (int wait = ms; peer_.next(&f, wait); wait = 0) {
            handle(f);
            ++n;
        }
        return n;
    }
    // Serves until pred holds, at most ms.
    bool serveUntil(const std::function<bool()>& pred, int ms)
    {
        for (int64_t end = nowMs() + ms; !pred();) {
            if (nowMs() >= end)
                return false;
            serve(5);
        }
        return true;
    }
    // ASDUs of that type taken.
    size_t takenOf(uint8_t type) const
    {
        size_t n = 0;
        for (const Bytes& a : taken)
            if (!a.empty() && a[0] == type)
                ++n;
        return n;
    }
    // Words of the log from index `from` on, separated by ", ".
    std::string logFrom(size_t from) const
    {
        std::string s;
        for (size_t i = from; i < log.size(); ++i)
            s += (s.empty() ? "" : ", ") + log[i];
        return s;
    }

private:
    void answer(uint8_t fc)
    {
        lastAnswered = true;
        Bytes b = e5 ? Bytes{0xE5} : fixedFrame(static_cast<uint8_t>(0x80 | fc), link_, peer_.lengths());
        answers.push_back(b);
        peer_.send(b);
    }
    void handle(const Frame& f)
    {
        frames.push_back(f);
        lastAnswered = false;
        if (f.kind == Frame::Bad || f.kind == Frame::Single) {
            log.push_back(f.kind == Frame::Bad ? "bad" : "other");
            return;
        }
        const uint8_t fc = f.c & 0x0F;
        if (!(f.c & 0x40) || f.link != link_) {
            log.push_back(f.kind == Frame::Fixed && f.c == 0 && f.link == link_ ? "ack" : "other");
            return;
        }
        const bool reset = f.kind == Frame::Fixed && fc == 0;
        if (silent || (answersResetsOnly && !reset)) {
            log.push_back(reset ? "reset" : "other");
            resets += reset;
            return;
        }
        if (f.kind == Frame::Fixed) {
            if (fc == 0) {
                ++resets;
                log.push_back("reset");
                haveFcb_ = true;
                lastFcb_ = 0;
                answer(0);
            } else if (fc == 9) {
                log.push_back("status");
                answer(11);
            } else if (fc == 2) {
                log.push_back("test");
                answer(0);
            } else {
                log.push_back("other");
            }
            return;
        }
        if (fc != 3 || !(f.c & 0x10)) {
            log.push_back("other");
            return;
        }
        if (loseFrames > 0) {
            --loseFrames;
            log.push_back("lost");
            return;
        }
        const uint8_t fcb = (f.c & 0x20) ? 1 : 0;
        if (haveFcb_ && fcb == lastFcb_) {
            ++repetitions;
            log.push_back("repeat");
        } else {
            haveFcb_ = true;
            lastFcb_ = fcb;
            taken.push_back(f.asdu);
            log.push_back(fcb ? "data FCB1" : "data FCB0");
        }
        if (loseConfirms > 0) {
            --loseConfirms;
            return;
        }
        answer(0);
    }

    Peer& peer_;
    uint32_t link_;
    bool haveFcb_ = false;
    uint8_t lastFcb_ = 0;
};

}  // namespace iec101peer

#endif  // IEC101_MASTER_H
