// Console commands of a Modbus line and its status text.
#include "MB.h"

#include "Console.h"
#include "DevMB.h"
#include "DevScr.h"

void CMB::ObrCmdDebug(const char* text)
{
    kvoconsole::RunWords(*m_pPrg, text, [this] { MBInfo(); });
}

void CMB::MBInfo()
{
    const _T_MB* t = m_pT;
    const CDevMB* dev = m_pDev;
    m_pScr->AddToScr(" ", KVO_TRACE_INFO);
    m_pScr->AddToScr("Информация о состоянии направления:", KVO_TRACE_INFO);
    m_pScr->AddToScrF(KVO_TRACE_INFO, "Состояние сервера - %s", m_pPrg->m_bServerMain ? "<Основной>" : "<Резервный>");
    m_pScr->AddToScrF(KVO_TRACE_INFO, "Состояние канала:%s", t->bAlive == 1 ? "Включен" : "Отключен");
    m_pScr->AddToScr("Состояние КП:", KVO_TRACE_INFO);
    for (int32_t i = 0; i < dev->m_nUnits && i < MB_MAX_UNITS; ++i) {
        const UnitSlot& u = dev->m_unitSlot[i];
        m_pScr->AddToScrF(KVO_TRACE_INFO, "КП:%d %s Счетчики %6.1f/%6.1f/%6.1f", static_cast<int>(u.unitAddress),
                          u.bAlive ? "ВКЛ" : "ОТКЛ", t->rxRate[i], t->wrRate[i], t->txRate[i]);
    }
}
