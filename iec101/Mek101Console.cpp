// Console commands of an IEC 101 line and its status text.
#include "Mek101.h"

#include "CommPrg101.h"
#include "Console.h"
#include "DevM101.h"
#include "DevPu.h"
#include "DevScr.h"
#include "T_M101.h"

void CMek101::ObrCmdDebug(const char* text)
{
    // Hands the command text and the line's common services to the shared console word runner; the
    // callback lets it print this line's status through Mek101Info.
    kvoconsole::RunWords(*m_commPrg, text, [this] { Mek101Info(); });
}

// Writes the status block at trace level 4. The first part depends on the role in bPu: a control
// station (bPu 1) lists each of its stations, and any other value shows the single
// controlled-station channel. The per-kind counts and queue counts that follow are printed for
// either role.
void CMek101::Mek101Info()
{
    CCommPrg101* cp = m_commPrg;
    const _T_M101* t = m_tM101;

    m_scr->AddToScr(" ", 4);
    m_scr->AddToScr("Информация о состоянии направления:", 4);
    m_scr->AddToScrF(4, "Состояние сервера - %s", cp->m_bServerMain ? "<Основной>" : "<Резервный>");

    // Turns the interrogation period into text. A positive timeOz is in ms and is printed in whole
    // seconds, so 30000 shows as 30. Zero means an interrogation only when the channel comes back,
    // and a negative value means none at all.
    auto interrogation = [&]() {
        if (t->timeOz > 0)
            m_scr->AddToScrF(4, "Общий запрос каждые %d секунд", (int)(t->timeOz / 1000));
        else if (t->timeOz == 0)
            m_scr->AddToScr("Общий запрос только при восстановлении канала", 4);
        else
            m_scr->AddToScr("Без общего запроса", 4);
    };

    if (t->bPu == 1) {
        CDevPu* pu = m_devM101->m_pu;
        m_scr->AddToScrF(4, "Канал ПУ. Состояние канала:%s", t->bAlive == 1 ? "Включен" : "Отключен");
        m_scr->AddToScr("Состояние магистрали:", 4);
        int n = pu->m_nStations;
        // The slot table and the per-station rate arrays hold only M101_MAX_STATIONS entries, so a
        // larger station count is cut to that size before indexing.
        if (n > M101_MAX_STATIONS)
            n = M101_MAX_STATIONS;
        for (int i = 0; i < n; ++i) {
            const StationSlot& s = pu->m_slots[i];
            // The receive address and the alive flag come from each slot, but the send address is
            // the line's one asduAddressOut and so repeats on every row. The counters are indexed
            // by the same slot number.
            m_scr->AddToScrF(4,
                "LINK:%d ФизN прм:%d ФизN прд:%d Состояние КП:%s. Счетчики: Прм:%6.1f Зап:%6.1f Прд:%6.1f",
                s.linkAddress, s.asduAddress, t->asduAddressOut, s.bAlive == 1 ? "Вкл" : "Откл",
                t->rxRate[i], t->wrRate[i], t->txRate[i]);
        }
        interrogation();
        if (t->timeSynT != 0)
            m_scr->AddToScrF(4, "Запрос синхронизации времени каждые %d секунд", (int)(t->timeSynT / 1000));
        else
            m_scr->AddToScr("Без запроса синхронизации времени", 4);
        m_scr->AddToScrF(4, "Количество обрабатываемых адресов на приеме:%d", (int)cp->m_DataWrList.size());
        m_scr->AddToScrF(4, "Количество записей в очереди ТУ:%d", (int)pu->m_tuList.size());
    } else {
        // A controlled station has one channel, so its counters sit at index 0 of the rate arrays.
        m_scr->AddToScrF(4,
            "Канал КП. LINK:%d ФизN прм:%d ФизN прд:%d Состояние канала:%s. Счетчики: Прм:%6.1f Зап:%6.1f Прд:%6.1f",
            t->linkAddress, t->asduAddressIn, t->asduAddressOut, t->bAlive == 1 ? "Включен" : "Отключен",
            t->rxRate[0], t->wrRate[0], t->txRate[0]);
        interrogation();
        m_scr->AddToScr(t->b103 ? "Включен режим коррекции времени от ПУ"
                                : "Отключен режим коррекции времени от ПУ", 4);
        m_scr->AddToScrF(4, "Количество обрабатываемых адресов на приеме:%d", (int)cp->m_DataWrList.size());
    }

    // Kinds are visited in the order given by g_kind101InfoOrder. A kind whose last-value map is
    // empty is skipped.
    for (int i = 0; i < KIND101_COUNT; ++i) {
        int k = g_kind101InfoOrder[i];
        if (!cp->m_ListData[k].empty())
            m_scr->AddToScrF(4, "Количество передаваемых %s:%d", Kind101Info(k).phrase,
                             (int)cp->m_ListData[k].size());
    }
    // The queue count is shown only for kinds whose last-value map is non-empty, so a queue of a
    // kind with an empty map is not listed here.
    for (int i = 0; i < KIND101_COUNT; ++i) {
        int k = g_kind101InfoOrder[i];
        if (!cp->m_ListData[k].empty())
            m_scr->AddToScrF(4, "Необработанных записей в очереди %s:%d", Kind101Info(k).phrase,
                             (int)cp->QueueCount(k));
    }
    // The common queue and the three group queues are always printed, even when they are empty.
    m_scr->AddToScrF(4, "Необработанных записей в общей очереди:%d", (int)cp->QueueCount(Q101_Comm));
    m_scr->AddToScrF(4, "Необработанных записей в очереди гр.0:%d", (int)cp->QueueCount(Q101_Z0));
    m_scr->AddToScrF(4, "Необработанных записей в очереди гр.1:%d", (int)cp->QueueCount(Q101_Z1));
    m_scr->AddToScrF(4, "Необработанных записей в очереди гр.2:%d", (int)cp->QueueCount(Q101_Z2));
}
