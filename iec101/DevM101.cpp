// Line holder of an IEC 101 line.
#include "DevM101.h"

#include <stdlib.h>

#include "CommPrg101.h"
#include "DevKp.h"
#include "DevPu.h"
#include "ProtoObject.h"

CDevM101::CDevM101(kvoLine* line, kvoSrvInterface* srv, _T_M101* block, CDevScr* scr, CCommPrg101* commPrg)
    : m_srv(srv),
      m_line(line),
      m_hostDriver(nullptr),
      m_rxBuf(static_cast<uint8_t*>(calloc(M101_RX_BUF, 1))),
      m_scr(scr),
      m_commPrg(commPrg),
      m_kp(nullptr),
      m_pu(nullptr),
      m_tM101(block)
{
    // calloc reports failure with a null pointer rather than an exception, so it is raised as
    // std::bad_alloc here, before either station object is made.
    if (!m_rxBuf)
        throw std::bad_alloc();
    // Both station objects are built over the same line, block, screen and program objects; the
    // destructor deletes them and frees the buffer.
    m_kp = new CDevKp(line, srv, block, scr, commPrg);
    m_pu = new CDevPu(line, srv, block, scr, commPrg);
}

CDevM101::~CDevM101()
{
    delete m_kp;
    m_kp = nullptr;
    delete m_pu;
    m_pu = nullptr;
    free(m_rxBuf);
    m_rxBuf = nullptr;
}

int CDevM101::ThreadLive()
{
    return ThreadLiveT(m_line, m_commPrg, m_scr, m_tM101);
}
