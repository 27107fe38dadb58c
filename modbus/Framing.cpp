// Framing objects: the part every mode shares.
#include "Framing.h"

#include <string.h>

CDevChanMB::CDevChanMB(kvoLine* line, kvoSrvInterface* srv, _T_MB* block, CDevScr* scr, CCommPrgMB* prg)
    : m_srv(srv), m_line(line), hostDriver(nullptr), m_scr(scr), m_prg(prg), m_pT(block)
{
    memset(m_buf, 0, sizeof m_buf);
}
