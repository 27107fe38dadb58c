// Line holder of an IEC 103 line: the transport in use, the receive buffer and
// the control station, with the per-pass redundancy and rate step and the
// polling step.
#ifndef DEV_M103_H
#define DEV_M103_H

#include <stdint.h>

#include "T_M103.h"
#include "kvoMod.h"

class CDevScr;
class CCommPrg103;
class CDevPu;

#define M103_RX_BUF 1024

class CDevM103 {
public:
    CDevM103(kvoLine* line, kvoSrvInterface* srv, _T_M103* block, CDevScr* scr, CCommPrg103* prg);
    ~CDevM103();
    CDevM103(const CDevM103&) = delete;
    CDevM103& operator=(const CDevM103&) = delete;

    // Server state, channel state and the rate period; 0.
    int ThreadLive();
    // One step of the polling machine while the transport is connected; 0.
    int ThreadPuMek103();

    kvoSrvInterface* m_srv;
    kvoLine* m_line;
    kvoDriver* hostDriver;
    uint8_t* m_rxBuf;        // M103_RX_BUF bytes, owned
    CDevScr* m_scr;
    CCommPrg103* m_prg;
    CDevPu* m_pPu;
    _T_M103* m_pT;
};

#endif  // DEV_M103_H
