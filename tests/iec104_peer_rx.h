// The test peer's own ASDU codec for what a line receives: monitor ASDUs
// built from their fields (crafted ones included) at the default lengths, and
// the line's negative mirror of one of them.  It shares no code with the
// plug-in.
#ifndef IEC104_PEER_RX_H
#define IEC104_PEER_RX_H

#include <cstdint>
#include <cstring>
#include <vector>

namespace iec104peer {

// Type, VSQ, cause octet, originator, common address (two octets), then the
// objects as given.
inline std::vector<uint8_t> rxAsdu(uint8_t type, uint8_t vsq, uint8_t cause, uint16_t ca,
                                   const std::vector<uint8_t>& objects, uint8_t originator = 0)
{
    std::vector<uint8_t> a = {type, vsq, cause, originator, static_cast<uint8_t>(ca & 0xFF),
                              static_cast<uint8_t>(ca >> 8)};
    a.insert(a.end(), objects.begin(), objects.end());
    return a;
}

// One short floating-point object with QDS and CP56Time2a (type 36) at a
// three-octet address: 2026-12-13 10:15:30.250.
inline std::vector<uint8_t> floatObject(uint32_t ioa, float v, uint8_t qds = 0)
{
    uint8_t f[4];
    std::memcpy(f, &v, 4);
    return {static_cast<uint8_t>(ioa), static_cast<uint8_t>(ioa >> 8), static_cast<uint8_t>(ioa >> 16),
            f[0], f[1], f[2], f[3], qds, 0x2A, 0x76, 0x0F, 0x0A, 0x0D, 0x0C, 0x1A};
}

// What the line must send back: the ASDU with P/N and the cause, originator 0.
inline std::vector<uint8_t> negativeMirror(std::vector<uint8_t> asdu, uint8_t cause)
{
    asdu[2] = static_cast<uint8_t>(0x40 | cause);
    asdu[3] = 0;
    return asdu;
}

}  // namespace iec104peer

#endif
