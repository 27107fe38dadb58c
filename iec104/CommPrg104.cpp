// The IEC 104 part of a line's common services (see CommPrg104.h).
#include "CommPrg104.h"

#include <vector>

#include "PropKeys.h"

const char* const CCommPrg104::kIniFile = "KvoOrv104.ini";

CCommPrg104::CCommPrg104(kvoLine* line, kvoSrvInterface* srv, CDevScr* scr)
    : CCommPrg(line, srv, scr, nullptr), m_lenBufRecv(1024), m_bTrFrameIS(0), m_bGiRequest(0)
{
    // the start uses this class's keys and bits
    Start(kIniFile);
}

bool CCommPrg104::ReadConfigKey(const std::string& key, const std::string& value)
{
    if (key != "LEN_BUF_RECV")
        return CCommPrg::ReadConfigKey(key, value);
    int64_t n = 0;
    if (!kvoshared::ParseNumber(value, 10, 1, kLenBufRecvMax, &n)) {
        m_scr->AddToScrF(KVO_TRACE_ERROR, "%s=%s: нужно число байт от 1 до %u, остается %u", key.c_str(),
                         value.c_str(), kLenBufRecvMax, m_lenBufRecv);
        return true;
    }
    m_lenBufRecv = static_cast<uint32_t>(n);
    return true;
}

const TraceBitDesc* CCommPrg104::TraceBits(size_t* count) const
{
    // the frame's rows with bits 8 and 9 after bit 7
    static const std::vector<TraceBitDesc> rows = [this] {
        size_t n = 0;
        const TraceBitDesc* all = CCommPrg::TraceBits(&n);
        std::vector<TraceBitDesc> v;
        for (size_t i = 0; i < n; ++i) {
            v.push_back(all[i]);
            if (all[i].bit == 7) {
                v.push_back({8, "Бит 9 - Трассировка обработки кадров I/S", "Включена трассировка обработки кадров I/S"});
                v.push_back({9, "Бит 10 - Передача <<Общего опроса>> в канал", nullptr});
            }
        }
        return v;
    }();
    *count = rows.size();
    return rows.data();
}

unsigned char* CCommPrg104::TraceSwitch(unsigned bit)
{
    switch (bit) {
    case 8: return &m_bTrFrameIS;
    case 9: return &m_bGiRequest;
    default: return CCommPrg::TraceSwitch(bit);
    }
}

void CCommPrg104::ObrDebugMask()
{
    CCommPrg::ObrDebugMask();
    if (m_bGiRequest) {
        // asked once: the configured mask keeps the bit, so each reading of the
        // file and each end of the monitor's debug mode asks again
        m_debugMask &= ~(1u << 9);
        m_scr->AddToScr("Принята команда общего запроса из монитора", KVO_TRACE_INFO);
    }
}

int CCommPrg104::ReadDataKp()
{
    ++m_outListGen;
    return ReadDataKpFor(60000);
}
