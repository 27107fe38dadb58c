// Line holder of an IEC 101 line: the transport in use, the receive buffer and
// both station objects, with the per-pass redundancy and rate step and the
// role steps.
#ifndef DEV_M101_H
#define DEV_M101_H

#include <stdint.h>

#include "kvoMod.h"
#include "T_M101.h"

class CDevScr;
class CCommPrg101;
class CDevKp;
class CDevPu;

#define M101_RX_BUF 1024

class CDevM101 {
public:
    CDevM101(kvoLine* line, kvoSrvInterface* srv, _T_M101* block, CDevScr* scr, CCommPrg101* commPrg);
    ~CDevM101();
    CDevM101(const CDevM101&) = delete;
    CDevM101& operator=(const CDevM101&) = delete;

    // Server state, channel state and the rate period; returns 0.
    int ThreadLive();
    // Role steps, one per pass while the transport is connected; return 0.
    int ThreadKpMek101();    // controlled station, unbalanced
    int ThreadKpMek101B();   // controlled station, balanced
    int ThreadPuMek101();    // control station

    kvoSrvInterface* m_srv;
    kvoLine* m_line;
    kvoDriver* m_hostDriver;
    uint8_t* m_rxBuf;        // M101_RX_BUF bytes, owned
    CDevScr* m_scr;
    CCommPrg101* m_commPrg;
    CDevKp* m_kp;
    CDevPu* m_pu;
    _T_M101* m_tM101;
};

#endif  // DEV_M101_H
