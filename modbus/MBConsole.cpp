// Console commands of a Modbus line and its status text.
#include "MB.h"

#include "Console.h"
#include "DevMB.h"
#include "DevScr.h"

// Hands the command text to the shared console word parser; MBInfo is passed as the action that
// prints this line's status.
void CMB::ObrCmdDebug(const char* text)
{
    kvoconsole::RunWords(*m_pPrg, text, [this] { MBInfo(); });
}

void CMB::MBInfo()
{
    const _T_MB* t = m_pT;
    const CDevMB* dev = m_pDev;
    std::vector<kvoconsole::UnitStatus> units;
    // The loop stops at whichever is smaller, m_nUnits or MB_MAX_UNITS, so the block's per-unit
    // rate arrays are never indexed past their size.
    for (int32_t i = 0; i < dev->m_nUnits && i < MB_MAX_UNITS; ++i)
        units.push_back({static_cast<int>(dev->m_unitSlot[i].unitAddress), dev->m_unitSlot[i].bAlive != 0,
                         t->rxRate[i], t->wrRate[i], t->txRate[i]});
    kvoconsole::StatusText(*m_pScr, "Состояние сервера - %s", m_pPrg->m_bServerMain, t->bAlive == 1, units);
}
