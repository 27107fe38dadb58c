// Station operations of the IEC 104 station object that the protocol object
// calls.  Until each is in place: the tag set-up reads nothing and accepts the
// line, no step sends anything, received bytes are dropped and nothing
// expires; taking the link down does what the protocol object relies on
// (link flags cleared, status tags written 0, channel state reserve, every
// station's send queues emptied).
#include "CommPrg104.h"
#include "DevM104.h"
#include "DevScr.h"

int CDevM104::InitKp() { return 0; }
int CDevM104::ThreadLive() { return 0; }
int CDevM104::ThreadObrKp() { return 0; }
void CDevM104::IniVarObrKp() {}
void CDevM104::RdDataChanal(int) {}
void CDevM104::CheckQueueTO() {}

void CDevM104::CloseSocketKp(bool write)
{
    if (m_bLinkUp) {
        if (m_comm->m_bTrDiag)
            m_scr->AddToScr("CDevM104::CloseSocketKp", KVO_TRACE_INFO);
        m_bLinkUp = 0;
        m_bDataTransfer = 0;
        m_bStartDtSent = 0;
        if (write) {
            m_comm->WrArchTS(static_cast<int>(m_T_M104->kpStateTag), false, true);
            m_comm->WrArchTS(static_cast<int>(m_T_M104->chanStateTag), false, true);
        }
    }
    m_T_M104->chanState = 0;
    for (int s = 0; s < M104_MAX_STATIONS; ++s)
        ResetListQueueAll(s);
}
