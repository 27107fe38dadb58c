// Console commands of an IEC 103 line and its status text.
#include "Mek103.h"

#include "Console.h"
#include "DevM103.h"
#include "DevPu.h"
#include "DevScr.h"

void CMek103::ObrCmdDebug(const char* text)
{
    // The shared console handles the words against the common services, and calls back here when
    // it needs this line's status text.
    kvoconsole::RunWords(*m_pPrg, text, [this] { Mek103Info(); });
}

void CMek103::Mek103Info()
{
    const _T_M103* t = m_pT;
    const CDevPu* pu = m_pDev->m_pPu;
    std::vector<kvoconsole::UnitStatus> units;
    // Bounded by both the station count and the slot array, so only slots that exist are listed.
    for (int32_t i = 0; i < pu->nStations && i < M103_MAX_STATIONS; ++i)
        units.push_back({pu->m_slots[i].asduAddress, pu->m_slots[i].bAlive != 0, t->rxRate[i], t->wrRate[i],
                         t->txRate[i]});
    // The line counts as alive only when bAlive is exactly 1.
    kvoconsole::StatusText(*m_pScr, "Состояние сервера:%s", m_pPrg->m_bServerMain, t->bAlive == 1, units);
}
