// The IEC 104 part of a line's common services: the settings file
// "KvoOrv104.ini" with its key LEN_BUF_RECV, the trace bits 8 (I and S
// frames) and 9 (one general interrogation asked from the monitor), and the
// line's value list whose items expire a minute after they were read.
#ifndef COMMPRG104_H
#define COMMPRG104_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "CommPrg.h"

class CCommPrg104 : public CCommPrg {
public:
    static const char* const kIniFile;   // "KvoOrv104.ini"
    static constexpr uint32_t kLenBufRecvMax = 65536;

    // Reads the settings file, applies the mask and lists the traces in force.
    CCommPrg104(kvoLine* line, kvoSrvInterface* srv, CDevScr* scr);
    ~CCommPrg104() override {}

    CCommPrg104(const CCommPrg104&) = delete;
    CCommPrg104& operator=(const CCommPrg104&) = delete;

    bool ReadConfigKey(const std::string& key, const std::string& value) override;
    // The switches; bit 9 is a one-shot request taken out of the current mask.
    void ObrDebugMask() override;
    const TraceBitDesc* TraceBits(size_t* count) const override;
    unsigned char* TraceSwitch(unsigned bit) override;
    // Items expire 60 s after the reading.  Each reading is a new generation
    // of the list (the quasi-cycle's position in an older one is void).
    int ReadDataKp() override;
    uint64_t OutListGeneration() const { return m_outListGen; }

    uint32_t m_lenBufRecv;       // bytes asked for by one transport read
    unsigned char m_bTrFrameIS;  // bit 8
    unsigned char m_bGiRequest;  // bit 9: one general interrogation asked

private:
    uint64_t m_outListGen = 0;
};

#endif  // COMMPRG104_H
