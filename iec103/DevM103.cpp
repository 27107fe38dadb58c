// Line holder of an IEC 103 line.
#include "DevM103.h"

#include <stdlib.h>

#include <new>

#include "ProtoObject.h"
#include "CommPrg103.h"
#include "DevPu.h"

// The receive buffer of M103_RX_BUF bytes is allocated zero-filled, and a failed allocation throws
// std::bad_alloc. The control station gets the same line, server, block, screen and services, none
// of which this object frees.
CDevM103::CDevM103(kvoLine* line, kvoSrvInterface* srv, _T_M103* block, CDevScr* scr, CCommPrg103* prg)
    : m_srv(srv),
      m_line(line),
      hostDriver(nullptr),
      m_rxBuf(static_cast<uint8_t*>(calloc(M103_RX_BUF, 1))),
      m_scr(scr),
      m_prg(prg),
      m_pPu(nullptr),
      m_pT(block)
{
    if (!m_rxBuf)
        throw std::bad_alloc();
    m_pPu = new CDevPu(line, srv, block, scr, prg);
}

CDevM103::~CDevM103()
{
    // The control station is deleted first; its destructor empties the generic-read queue. The
    // buffer is freed after it.
    delete m_pPu;
    m_pPu = nullptr;
    free(m_rxBuf);
    m_rxBuf = nullptr;
}

int CDevM103::ThreadLive()
{
    // Hands the line, services, screen and block to ThreadLiveT and returns what it returns.
    return ThreadLiveT(m_line, m_prg, m_scr, m_pT);
}
