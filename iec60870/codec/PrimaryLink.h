// FT1.2 primary link of an unbalanced control station, written once for every
// plug-in that polls stations over FT1.2 (IEC 101, IEC 103): request frames and
// the frame count bit, the send step, the per-station receiver, the received
// function codes and the refusal answers.  A template over the station slot
// and the plug-in's class, which supplies the hooks below; it knows nothing of
// the host, the ASDUs or the plug-in's dispatch.
#ifndef IEC101_PRIMARY_LINK_H
#define IEC101_PRIMARY_LINK_H

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "AsduHeader.h"
#include "Ft12.h"

namespace ft12 {

// A slot's received secondary function codes, one flag each (index in bFc).
enum FcFlag : uint8_t {
    FCF_ACK,             // FC 0 positive acknowledgement
    FCF_NACK,            // FC 1 negative acknowledgement
    FCF_USER_DATA,       // FC 8 user data
    FCF_NO_DATA,         // FC 9 requested data not available
    FCF_STATUS,          // FC 11 status of link
    FCF_NOT_FUNCTIONING, // FC 14 link service not functioning
    FCF_NOT_IMPLEMENTED, // FC 15 link service not implemented
    FCF_END_OF_BLOCKS,   // FC 7
    FCF_COUNT
};

// Trace switches the link consults.
struct LinkTrace {
    bool channel;
    bool recv;
    bool send;
    bool error;
    bool diag;
};

// What the link needs to know of its line at the moment.
struct LinkConfig {
    iec101::Lengths len;
    bool varFixed;        // fixed requests in variable form
    bool listen;          // listen mode: nothing is written
    bool serverMain;      // only a main server writes
    int64_t answerTimeout;
    LinkTrace tr;
};

// The rotation of the polling step: the first station after `current` that
// `pollable` admits, wrapping to the start of the table (so `current` itself
// when it is the only one); -1 when none is.  A station that cannot be polled
// never stops the others, wherever it stands in the table.
template <class Pollable>
int NextStation(int current, int count, Pollable pollable)
{
    if (count <= 0)
        return -1;
    if (current < 0 || current >= count)
        current = count - 1;
    for (int k = 1; k <= count; ++k) {
        const int i = (current + k) % count;
        if (pollable(i))
            return i;
    }
    return -1;
}

const uint8_t kPrm = 0x40;
const uint8_t kAcd = 0x20;
const uint8_t kDfc = 0x10;

// Requirements.
//   Slot: buf (at least 264 bytes), deadline, length, repeatCount,
//   bWaitAnswer, bWriteFailed, rx (iec101::Ft12Rx), rxFc, rxPn, rxCot, fcbFcv,
//   bE5, bAcd, bDfc, bFc[FCF_COUNT].
//   D (derives from PrimaryLink<D, Slot>):
//     Slot& LinkSlot();                         the current station
//     uint8_t* LinkFrame();                     receive buffer, kFt12FrameMax bytes
//     LinkConfig LinkCfg();
//     uint32_t LinkAddressOf(const Slot&);      the address in its requests
//     int64_t LinkClock(int64_t ms);            monotonic now + ms
//     bool LinkWrite(const uint8_t*, int);      true on failure
//     void LinkTrace(const char*);              one trace line
//     void LinkDump(const uint8_t*, unsigned);  hex dump
//     void LinkSent(const uint8_t*, uint16_t);  transmit trace of a written frame
//     void LinkSingleIn(); void LinkFixedIn(); void LinkVarIn();
template <class D, class Slot>
class PrimaryLink {
public:
    static uint8_t NextFcb(uint8_t f) { return f == 0x30 ? 0x10 : 0x30; }

    // ---- frames into the current slot's buf ----
    // Fixed request frame: PRM, the slot's FCB/FCV (none for FC 0), fc.
    void PrepareFix(uint8_t fc)
    {
        Slot& s = d().LinkSlot();
        const LinkConfig cfg = d().LinkCfg();
        const uint8_t c = static_cast<uint8_t>(kPrm | (fc == 0 ? 0 : s.fcbFcv) | fc);
        s.length = iec101::BuildFixed(s.buf, c, d().LinkAddressOf(s), cfg.len, cfg.varFixed);
    }
    void PrepareFix0() { PrepareFix(0); }
    void PrepareFix9() { PrepareFix(9); }
    void PrepareFix10() { PrepareFix(10); }
    void PrepareFix11() { PrepareFix(11); }
    void PrepareFix15() { PrepareFix(15); }

    void ResetIOFlags() { iec101::Ft12Reset(d().LinkSlot().rx); }
    // Not ACD: it tells what the next data request asks for.
    void ResetFCFlags()
    {
        Slot& s = d().LinkSlot();
        s.bE5 = 0;
        s.bDfc = 0;
        memset(s.bFc, 0, sizeof s.bFc);
    }
    void ResetCause()
    {
        Slot& s = d().LinkSlot();
        s.rxCot = 0;
        s.rxPn = 0;
    }

    // ---- sending ----
    // The send step of the frame in the slot's buf: answer deadline, wait,
    // cause cleared, written on a main server only.  False when the write
    // failed (bWriteFailed is then set).
    bool Send(bool repetition)
    {
        Slot& s = d().LinkSlot();
        const LinkConfig cfg = d().LinkCfg();
        s.repeatCount = repetition ? static_cast<uint8_t>(s.repeatCount + 1) : 0;
        s.deadline = d().LinkClock(cfg.answerTimeout);
        s.bWaitAnswer = 1;
        ResetCause();
        // a reserve server and a listening line count the request as sent
        if (!cfg.serverMain || cfg.listen)
            return true;
        if (d().LinkWrite(s.buf, s.length)) {
            s.bWriteFailed = 1;
            return false;
        }
        s.bWriteFailed = 0;
        if (cfg.tr.send) {
            if (cfg.tr.channel) {
                char t[40];
                snprintf(t, sizeof t, "Записано байт-%d", s.length);
                d().LinkTrace(t);
                d().LinkDump(s.buf, s.length);
            }
            d().LinkSent(s.buf, s.length);
        }
        return true;
    }
    // A new fixed request of the polling step: the link reset and the status
    // request start the frame count over, every other request alternates it.
    bool NewRequest(uint8_t fc)
    {
        Slot& s = d().LinkSlot();
        if (fc == 0 || fc == 9)
            s.fcbFcv = 0;
        else
            s.fcbFcv = NextFcb(s.fcbFcv);
        PrepareFix(fc);
        ResetIOFlags();
        ResetFCFlags();
        return Send(false);
    }
    // A new request of a variable frame that build() writes into the slot's
    // buf: the frame count alternates before it is built.
    template <class F>
    bool NewFrameRequest(F build)
    {
        Slot& s = d().LinkSlot();
        s.fcbFcv = NextFcb(s.fcbFcv);
        build();
        ResetIOFlags();
        ResetFCFlags();
        return Send(false);
    }
    // The frame in buf once more, byte for byte.
    bool Repeat()
    {
        ResetIOFlags();
        ResetFCFlags();
        return Send(true);
    }
    // Class 1 while the station signals ACD, else class 2.
    uint8_t ClassPollFc() { return d().LinkSlot().bAcd ? 10 : 11; }

    // The station said it has nothing: FC 9 or E5.
    bool NoData()
    {
        const Slot& s = d().LinkSlot();
        return s.bE5 || s.bFc[FCF_NO_DATA];
    }
    // The request in the slot's buf (fixed frame, also in variable form)
    // asks for class 2 data.
    bool AskedClass2()
    {
        const Slot& s = d().LinkSlot();
        const uint8_t c = s.buf[0] == 0x68 ? s.buf[4] : s.buf[1];
        return (c & 0x0F) == 11;
    }
    // Whether a due request of the polling step (an interrogation, a
    // generic read) starts at this answer.  It waits for a no-data answer,
    // but no longer than the next answer to a class 2 poll (class2 remembers
    // one came while it was due): a station whose class 2 always holds data
    // would never give one.  Class 1 data the station announces are polled
    // first.
    bool DueNow(uint8_t due, uint8_t& class2)
    {
        if (due && AskedClass2())
            class2 = 1;
        return due && (NoData() || (class2 && !d().LinkSlot().bAcd));
    }

    // The next data request after a refused or unusable answer.
    void SendFix10_11()
    {
        if (d().LinkCfg().listen)
            return;
        Slot& s = d().LinkSlot();
        s.fcbFcv = NextFcb(s.fcbFcv);
        ResetIOFlags();
        ResetFCFlags();
        PrepareFix(ClassPollFc());
        Send(false);
    }

    // The received variable frame (L bytes from C on) sent back as a primary
    // frame with the negative bit and cause cot; it replaces the slot's
    // request, so a repetition sends it again.
    void BadCauseOfTrans(const uint8_t* frame, uint8_t L, uint16_t cot)
    {
        const LinkConfig cfg = d().LinkCfg();
        const iec101::AsduFormat fmt = iec101::AsduFormat::For101(cfg.len);
        if (cfg.listen || L < fmt.ioaPos())
            return;
        Slot& s = d().LinkSlot();
        memmove(s.buf + 4, frame, L);
        s.fcbFcv = NextFcb(s.fcbFcv);
        s.buf[4] = static_cast<uint8_t>((frame[0] & 0x0F) | s.fcbFcv | kPrm);
        iec101::AddCause(s.buf + 4 + fmt.cotPos(), static_cast<uint16_t>((cot & 0x3F) | 0x40), cfg.len);
        s.length = iec101::WrapVariable(s.buf, L);
        Send(false);
    }

    // ---- receiving ----
    // Bytes of the transport, assembled in the current slot's receiver.
    int RdDataChanal(const uint8_t* bytes, int count)
    {
        if (!bytes || count <= 0)
            return 0;
        LinkConfig cfg = d().LinkCfg();
        if (cfg.tr.channel && cfg.tr.recv) {
            char t[40];
            snprintf(t, sizeof t, "Принято %u байт:", static_cast<unsigned>(count));
            d().LinkTrace(t);
            d().LinkDump(bytes, static_cast<unsigned>(count > 0xFFFF ? 0xFFFF : count));
        }
        for (int i = 0; i < count; ++i) {
            iec101::Ft12Fault fault;
            // the slot and the lengths again for every byte: a handler may
            // not change them, but nothing holds them across a frame either
            Slot& s = d().LinkSlot();
            cfg = d().LinkCfg();
            switch (iec101::Ft12Feed(s.rx, d().LinkFrame(), cfg.len, bytes[i], &fault)) {
            case iec101::FT12_SINGLE:
                d().LinkSingleIn();
                break;
            case iec101::FT12_FIXED:
                d().LinkFixedIn();
                break;
            case iec101::FT12_VARIABLE:
                d().LinkVarIn();
                break;
            case iec101::FT12_FAULT:
                if (cfg.tr.error) {
                    char text[160];
                    d().LinkTrace(iec101::Ft12FaultText(fault, text, sizeof text));
                }
                break;
            default:
                break;
            }
        }
        return 0;
    }

    // Records the function code of the received frame's control field.
    void ObrInFC()
    {
        struct Row {
            uint8_t fc;
            uint8_t flag;
            const char* text;
        };
        static const Row kRows[] = {
            {0, FCF_ACK, "Прм FC. Положительная квитанция"},
            {1, FCF_NACK, "Прм FC. Отрицательная квитанция"},
            {7, FCF_END_OF_BLOCKS, "Прм FC. Конец последовательности блоков"},
            {8, FCF_USER_DATA, "Прм FC. Пользовательские данные"},
            {9, FCF_NO_DATA, "Прм FC. Запрошенные данные недоступны"},
            {11, FCF_STATUS, "Прм FC. Статус канального уровня"},
            {14, FCF_NOT_FUNCTIONING, "Прм FC. Услуги канала не работают"},
            {15, FCF_NOT_IMPLEMENTED, "Прм FC. Услуги канала не предусмотрены"},
        };
        Slot& s = d().LinkSlot();
        const LinkConfig cfg = d().LinkCfg();
        // a listener takes whatever the station said as acknowledged
        if (cfg.listen)
            s.bFc[FCF_ACK] = 1;
        s.rxFc = d().LinkFrame()[0] & 0x0F;
        for (const Row& r : kRows) {
            if (r.fc != s.rxFc)
                continue;
            s.bFc[r.flag] = 1;
            if (cfg.tr.diag && cfg.tr.recv)
                d().LinkTrace(r.text);
            return;
        }
        if (cfg.tr.error && cfg.tr.recv) {
            char t[40];
            snprintf(t, sizeof t, "Прм Неизвестный FC-%02X", s.rxFc);
            d().LinkTrace(t);
        }
    }

    // The received frame's ACD and DFC bits; true when ACD is set.
    void NoteAcdDfc(uint8_t c, bool recordDfc)
    {
        Slot& s = d().LinkSlot();
        const LinkConfig cfg = d().LinkCfg();
        const bool diag = cfg.tr.diag && cfg.tr.recv;
        s.bAcd = (c & kAcd) ? 1 : 0;
        if (s.bAcd && diag)
            d().LinkTrace("Прм ACD != 0 (наличие высокоприоритетной информации)");
        if (c & kDfc) {
            if (recordDfc)
                s.bDfc = 1;
            if (diag)
                d().LinkTrace("Прм DFC != 0 (возможно переполнение)");
        }
    }

private:
    D& d() { return static_cast<D&>(*this); }
};

}  // namespace ft12

#endif  // IEC101_PRIMARY_LINK_H
