// Arbitrary bytes through the shared FT1.2 primary link's receiver, cut into
// chunks as a transport would hand them, with the function codes, ACD/DFC and
// the mirror of every complete variable frame, over every link length and both
// fixed forms.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "PrimaryLink.h"

namespace {

struct Slot {
    uint8_t buf[300];
    int64_t deadline;
    uint16_t length;
    uint8_t repeatCount, bWaitAnswer, bWriteFailed;
    iec101::Ft12Rx rx;
    uint8_t rxFc, rxPn;
    uint16_t rxCot;
    uint8_t fcbFcv, bE5, bAcd, bDfc;
    uint8_t bFc[ft12::FCF_COUNT];
};

class Link : public ft12::PrimaryLink<Link, Slot> {
public:
    Slot slot = {};
    uint8_t frame[iec101::kFt12FrameMax] = {};
    ft12::LinkConfig cfg = {};
    size_t n = 0;
    Slot& LinkSlot() { return slot; }
    uint8_t* LinkFrame() { return frame; }
    ft12::LinkConfig LinkCfg() { return cfg; }
    uint32_t LinkAddressOf(const Slot&) const { return 0x1234; }
    int64_t LinkClock(int64_t ms) { return ms; }
    bool LinkWrite(const uint8_t* b, int c)
    {
        n += c ? b[c - 1] : 0;
        return false;
    }
    void LinkTrace(const char* t) { n += strlen(t); }
    void LinkDump(const uint8_t*, unsigned c) { n += c; }
    void LinkSent(const uint8_t*, uint16_t c) { n += c; }
    void LinkSingleIn() { ++n; }
    void LinkFixedIn()
    {
        NoteAcdDfc(frame[0], true);
        ObrInFC();
        if (n & 1)
            Repeat();
        else
            NewRequest(ClassPollFc());
    }
    void LinkVarIn()
    {
        NoteAcdDfc(frame[0], false);
        ObrInFC();
        BadCauseOfTrans(frame, slot.rx.len, 46);
        SendFix10_11();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const uint8_t mode = data[0];
    for (unsigned link = 0; link <= 2; ++link) {
        Link l;
        l.cfg.len.Set(link, 1 + (mode & 1), 1 + ((mode >> 1) & 1), 1 + (mode >> 2) % 3);
        l.cfg.varFixed = (mode & 0x20) != 0;
        l.cfg.listen = (mode & 0x40) != 0;
        l.cfg.serverMain = true;
        l.cfg.tr = ft12::LinkTrace{true, true, true, true, true};
        // chunks of 1 to 16 bytes, as a transport hands them
        const size_t chunk = 1 + (data[1] & 0x0F);
        for (size_t i = 2; i < size; i += chunk)
            l.RdDataChanal(data + i, static_cast<int>(size - i < chunk ? size - i : chunk));
    }
    return 0;
}
