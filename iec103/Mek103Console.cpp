// Console commands of an IEC 103 line and its status text.
#include "Mek103.h"

#include "Console.h"
#include "DevM103.h"
#include "DevPu.h"
#include "DevScr.h"

void CMek103::ObrCmdDebug(const char* text)
{
    kvoconsole::RunWords(*m_pPrg, text, [this] { Mek103Info(); });
}

void CMek103::Mek103Info()
{
    const _T_M103* t = m_pT;
    const CDevPu* pu = m_pDev->m_pPu;
    m_pScr->AddToScr(" ", KVO_TRACE_INFO);
    m_pScr->AddToScr("Информация о состоянии направления:", KVO_TRACE_INFO);
    m_pScr->AddToScrF(KVO_TRACE_INFO, "Состояние сервера:%s", m_pPrg->m_bServerMain ? "<Основной>" : "<Резервный>");
    m_pScr->AddToScrF(KVO_TRACE_INFO, "Состояние канала:%s", t->bAlive == 1 ? "Включен" : "Отключен");
    m_pScr->AddToScr("Состояние КП:", KVO_TRACE_INFO);
    for (int32_t i = 0; i < pu->nStations && i < M103_MAX_STATIONS; ++i) {
        const StationSlot& s = pu->m_slots[i];
        m_pScr->AddToScrF(KVO_TRACE_INFO, "КП:%d %s Счетчики %6.1f/%6.1f/%6.1f", s.asduAddress,
                          s.bAlive ? "ВКЛ" : "ОТКЛ", t->rxRate[i], t->wrRate[i], t->txRate[i]);
    }
}
