// An IEC 60870-5-103 protection device for the tests, written from the
// standard (IEC 60870-5-103 and -2) on the secondary side of the IEC 101 test
// peer and sharing no code with the plug-in: it repeats its last answer when
// the FCB has not changed, signals class 1 data with ACD, answers E5 or FC 9
// when it has nothing, acknowledges ASDU 7, 6 and 21 and then offers the data
// of the general interrogation with ASDU 8 (cause 10), ASDU 6 (cause 8) or
// ASDU 10 (cause 42).  A script of raw answers (or silence) plays faults.
// With cyclic measurands its class 2 is never empty, as many relays' are.
#ifndef IEC103_PEER_H
#define IEC103_PEER_H

#include <time.h>

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "iec101_peer.h"

namespace iec103peer {

using iec101peer::Bytes;
using iec101peer::cat;
using iec101peer::Frame;
using iec101peer::le;

// An ASDU of the device: type, VSQ, cause (CL octets), common address (AL
// octets), FUN, INF and the rest.
inline Bytes asdu(uint8_t type, uint8_t vsq, uint8_t cause, uint32_t ca, uint8_t fun, uint8_t inf, const Bytes& rest,
                  const iec101peer::Lengths& l = iec101peer::Lengths(), uint8_t originator = 0)
{
    Bytes a = {type, vsq, cause};
    if (l.cot == 2)
        a.push_back(originator);
    return cat({a, le(ca, l.ca), {fun, inf}, rest});
}

// Four-octet time: milliseconds of the minute (low first), minute, hour.
inline Bytes cp32(int hour, int minute, int ms, bool summer = false)
{
    return {static_cast<uint8_t>(ms & 0xFF), static_cast<uint8_t>(ms >> 8), static_cast<uint8_t>(minute),
            static_cast<uint8_t>(hour | (summer ? 0x80 : 0))};
}

// One device (or several on one line, by address).
class Device {
public:
    struct Station {
        uint32_t link = 1;
        uint32_t ca = 1;
        std::deque<Bytes> class1;      // ASDUs waiting as class 1 data
        std::deque<Bytes> class2;
        std::vector<Bytes> cyclic;     // class 2 never empty: these in turn when class2 is
        size_t nextCyclic = 0;
        std::vector<Bytes> giData;     // offered after an ASDU 7, before its ASDU 8
        std::map<uint16_t, Bytes> ginData;   // GIN -> the data set after KOD (GDD, number, data)
        bool emptyE5 = false;          // no data: E5 instead of FC 9
        bool ackE5 = false;            // acknowledge with E5 instead of FC 0
        bool refuseUserData = false;   // FC 1 to ASDU 6, 7, 21
        bool withholdEnd = false;      // ASDU 6, 7, 21 acknowledged, their end never sent
        int lastFcb = -1;              // -1 after a reset: any FCB is new
        Bytes lastAnswer;
        std::vector<Bytes> asdus;      // the ASDUs the line sent, from the type on
        Bytes lastSync;                // the CP56 of the last ASDU 6
        int64_t lastSyncAt = 0;        // our clock (ms since 1970) when it came
    };

    explicit Device(iec101peer::Peer& peer) : peer_(peer), l_(peer.lengths()) {}

    Station& add(uint32_t link, uint32_t ca)
    {
        stations_.push_back(Station());
        stations_.back().link = link;
        stations_.back().ca = ca;
        return stations_.back();
    }
    Station& station(size_t i = 0) { return stations_[i]; }

    // Raw answers for the next requests, in order; an empty one is silence.
    std::deque<Bytes> script;
    // Every request the device answered or ignored.
    std::vector<Frame> requests;

    // Serves one request within ms; false when none came.  beforeAnswer
    // runs once the request has come and before it is answered (the test
    // moves its clock there while the line waits).
    bool serveOne(int ms = 5000, const std::function<void()>& beforeAnswer = nullptr)
    {
        Frame f;
        if (!peer_.next(&f, ms))
            return false;
        requests.push_back(f);
        if (beforeAnswer)
            beforeAnswer();
        if (!script.empty()) {
            Bytes b = script.front();
            script.pop_front();
            if (!b.empty())
                peer_.send(b);
            return true;
        }
        Bytes answer = answerTo(f);
        if (!answer.empty())
            peer_.send(answer);
        return true;
    }
    // Serves requests until pred holds (checked after each), at most n.
    bool serveUntil(const std::function<bool()>& pred, size_t n = 50, int ms = 5000)
    {
        for (size_t i = 0; i < n; ++i) {
            if (!serveOne(ms))
                return false;
            if (pred())
                return true;
        }
        return false;
    }

    // The answer of the standard's secondary station to a request.
    Bytes answerTo(const Frame& f)
    {
        if (f.kind == Frame::Bad || f.kind == Frame::Single || !(f.c & 0x40))
            return Bytes();
        Station* s = find(f.link);
        if (!s)
            return Bytes();
        const uint8_t fc = f.c & 0x0F;
        const bool fcv = (f.c & 0x10) != 0;
        const int fcb = (f.c & 0x20) ? 1 : 0;
        if (fc == 0) {
            s->lastFcb = -1;
            s->lastAnswer = s->ackE5 ? Bytes{0xE5} : secondary(*s, 0);
            return s->lastAnswer;
        }
        if (fcv && fcb == s->lastFcb && !s->lastAnswer.empty())
            return s->lastAnswer;   // the primary repeats: so do we
        if (fcv)
            s->lastFcb = fcb;
        Bytes a;
        if (fc == 9) {
            a = secondary(*s, 11);
        } else if (fc == 3 && f.kind == Frame::Variable) {
            a = userData(*s, f.asdu);
        } else if (fc == 10 || fc == 11) {
            std::deque<Bytes>& q = fc == 10 ? s->class1 : s->class2;
            Bytes d;
            if (!q.empty()) {
                d = q.front();
                q.pop_front();
            } else if (fc == 11 && !s->cyclic.empty()) {
                d = s->cyclic[s->nextCyclic++ % s->cyclic.size()];
            }
            if (d.empty())
                a = nothing(*s);
            else
                a = iec101peer::varFrame(iec101peer::Peer::secondaryC(8, !s->class1.empty()), s->link, d, l_);
        } else {
            a = secondary(*s, 15);
        }
        s->lastAnswer = a;
        return a;
    }

    // ms since 1970 of our clock
    static int64_t wallMs()
    {
        timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    }

private:
    Station* find(uint32_t link)
    {
        for (Station& s : stations_)
            if (l_.link == 0 || s.link == link)
                return &s;
        return nullptr;
    }
    Bytes secondary(const Station& s, uint8_t fc)
    {
        return iec101peer::fixedFrame(iec101peer::Peer::secondaryC(fc, !s.class1.empty()), s.link, l_);
    }
    Bytes nothing(const Station& s)
    {
        if (s.emptyE5 && s.class1.empty())
            return Bytes{0xE5};
        return secondary(s, 9);
    }
    // ASDU 6, 7 and 21 acknowledged, their data queued as class 1.
    Bytes userData(Station& s, const Bytes& a)
    {
        s.asdus.push_back(a);
        const unsigned hdr = 2 + l_.cot + l_.ca;   // type, VSQ, cause, CA
        if (a.size() < hdr + 2)
            return secondary(s, 1);
        const uint8_t type = a[0];
        if (s.refuseUserData)
            return secondary(s, 1);
        const uint8_t* o = a.data() + hdr;   // FUN
        if (s.withholdEnd && (type == 6 || type == 7 || type == 21))
            return s.ackE5 ? Bytes{0xE5} : secondary(s, 0);
        if (type == 7 && a.size() == hdr + 3) {
            for (const Bytes& d : s.giData)
                s.class1.push_back(d);
            s.class1.push_back(asdu(8, 0x81, 10, s.ca, 255, 0, {o[2]}, l_));
        } else if (type == 6 && a.size() == hdr + 9) {
            s.lastSync.assign(o + 2, o + 9);
            s.lastSyncAt = wallMs();
            s.class1.push_back(asdu(6, 0x81, 8, s.ca, 255, 0, s.lastSync, l_));
        } else if (type == 21 && a.size() == hdr + 7) {
            const uint16_t gin = static_cast<uint16_t>(o[4] << 8 | o[5]);
            auto it = s.ginData.find(gin);
            Bytes set = it != s.ginData.end() ? it->second : Bytes{0, 0, 0};
            s.class1.push_back(asdu(10, 0x81, 42, s.ca, o[0], o[1], cat({{o[2], 1, o[4], o[5], 1}, set}), l_));
        } else {
            return secondary(s, 15);
        }
        return s.ackE5 ? Bytes{0xE5} : secondary(s, 0);
    }

    iec101peer::Peer& peer_;
    iec101peer::Lengths l_;
    std::deque<Station> stations_;
};

}  // namespace iec103peer

#endif  // IEC103_PEER_H
