// In-process IEC 104 station object for the APCI and set-up tests: a line
// built from the plug-in's classes (not run), its tags read, the link marked
// up; bytes fed as transport reads, the transmit list read back, and a
// transport stand-in whose writes the test scripts and records.
#ifndef IEC104_STATION_UTIL_H
#define IEC104_STATION_UTIL_H

#include <string.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "iec104_test_util.h"

namespace iec104test {

typedef std::vector<uint8_t> Bytes;

// Writes of the line recorded; each result scripted (-2: the whole count).
struct WriteShim {
    static inline std::vector<Bytes> writes;      // bytes each call was given
    static inline std::vector<int> results;       // popped front per call
    static inline kvoDriver drv;
    static int write(kvoDriver*, const void* data, int count, int)
    {
        const uint8_t* p = static_cast<const uint8_t*>(data);
        writes.push_back(Bytes(p, p + count));
        int r = -2;
        if (!results.empty()) {
            r = results.front();
            results.erase(results.begin());
        }
        return r == -2 ? count : r;
    }
    static void poll(kvoDriver*) {}
    static void sleep(uint32_t) {}
    // The station object writes through the stand-in, transport writable.
    static void install(kvohost::Host& h, CDevM104* d)
    {
        writes.clear();
        results.clear();
        memset(&drv, 0, sizeof drv);
        kvoStore32(&drv, KVO_OFF_DRV_STATE, KVO_DRV_WRITE);
        h.services()->DriverWrite = &WriteShim::write;
        h.services()->DriverPoll = &WriteShim::poll;
        h.services()->Sleep = &WriteShim::sleep;
        d->m_hostDriver = &drv;
    }
};

// The line's station object with its tags read and the link up.
struct Station : InProcLine {
    explicit Station(const std::string& props, const std::string& devices = kOneDevice)
        : InProcLine(lineJson(props, devices))
    {
        if (!obj)
            return;
        obj->m_pPrg->ReadDataKp();
        setUp = dev()->InitKp() == 0;
        dev()->m_bLinkUp = 1;
        dev()->IniVarObrKp();
    }
    bool setUp = false;

    // Bytes as one transport read each chunk (0: one read), then processed.
    void feed(const Bytes& bytes, size_t chunk = 0, bool process = true)
    {
        size_t off = 0;
        while (off < bytes.size()) {
            size_t n = chunk ? std::min(chunk, bytes.size() - off) : bytes.size() - off;
            n = std::min(n, dev()->m_rxBufSize);
            memcpy(dev()->m_rxBuf, bytes.data() + off, n);
            dev()->RdDataChanal(static_cast<int>(n));
            off += n;
        }
        if (process)
            dev()->CheckQueueRecv();
    }
    // The transmit list, front first, each frame's bytes.
    std::vector<Bytes> sendList() const
    {
        std::vector<Bytes> out;
        for (const auto& f : dev()->m_ListQueueSend)
            out.push_back(Bytes(f->buf, f->buf + f->length));
        return out;
    }
    size_t traced(const std::string& text, int level = -1) const
    {
        size_t n = 0;
        for (const kvohost::LogEntry& l : host->logs())
            n += !l.node && l.text == text && (level < 0 || l.level == level);
        return n;
    }
};

// APDU helpers: an I frame from its sequence numbers and ASDU, an S and a U
// frame, and an ASDU with the default lengths (cause 2, common address 2,
// object address 3).
inline Bytes IFrame(uint16_t ns, uint16_t nr, const Bytes& asdu)
{
    Bytes f = {0x68, static_cast<uint8_t>(4 + asdu.size()), static_cast<uint8_t>(ns << 1),
               static_cast<uint8_t>(ns >> 7), static_cast<uint8_t>(nr << 1), static_cast<uint8_t>(nr >> 7)};
    f.insert(f.end(), asdu.begin(), asdu.end());
    return f;
}
inline Bytes SFrame(uint16_t nr)
{
    return {0x68, 0x04, 0x01, 0x00, static_cast<uint8_t>(nr << 1), static_cast<uint8_t>(nr >> 7)};
}
inline Bytes UFrame(uint8_t c1)
{
    return {0x68, 0x04, c1, 0x00, 0x00, 0x00};
}
inline Bytes Asdu(uint8_t type, uint8_t cot, uint16_t ca, uint32_t ioa, const Bytes& element = {0x01})
{
    Bytes a = {type, 0x01, cot, 0x00, static_cast<uint8_t>(ca), static_cast<uint8_t>(ca >> 8),
               static_cast<uint8_t>(ioa), static_cast<uint8_t>(ioa >> 8), static_cast<uint8_t>(ioa >> 16)};
    a.insert(a.end(), element.begin(), element.end());
    return a;
}
inline Bytes Cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace iec104test

#endif
