// Console commands of an IEC 104 line and its status text.
#include "Mek104.h"

#include "CommPrg104.h"
#include "Console.h"
#include "DevM104.h"
#include "DevScr.h"

// Console words go to the shared command runner over the line's common services; the lambda lets
// it print this line's status text through Mek104Info.
void CMek104::ObrCmdDebug(const char* text)
{
    kvoconsole::RunWords(*m_pPrg, text, [this] { Mek104Info(); });
}

void CMek104::Mek104Info()
{
    const CDevM104* d = m_pDev;
    const _T_M104* t = d->m_T_M104;
    CDevScr* s = m_pScr;

    double rx = 0, wr = 0, tx = 0;
    size_t inAddresses = 0;
    size_t sent[KIND104_COUNT] = {};
    size_t waiting[KIND104_COUNT] = {};
    size_t comm = 0, commTs = 0, commTi = 0;
    // Totals run over indexes 0..StationsIn()-1: the rates add up as doubles, and the per-kind
    // list sizes come from the outgoing station with the same index.
    for (int i = 0; i < d->StationsIn(); ++i) {
        rx += t->rxRate[i];
        wr += t->wrRate[i];
        tx += t->txRate[i];
        // A station without a tag map adds no addresses.
        if (d->m_NciIn[i].inTagMap)
            inAddresses += d->m_NciIn[i].inTagMap->size();
        const T_M104_NCI_OUT& o = d->m_NciOut[i];
        for (int k = 0; k < KIND104_COUNT; ++k) {
            sent[k] += o.m_ListData[k].size();
            waiting[k] += o.m_ListQueue[k].size();
        }
        comm += o.m_ListQueue[Q104_Comm].size();
        commTs += o.m_ListQueue[Q104_CommTs].size();
        commTi += o.m_ListQueue[Q104_CommTi].size();
    }

    s->AddToScr(" ", 4);
    s->AddToScr("Информация о состоянии направления:", 4);
    s->AddToScrF(4, "Состояние сервера - %s", m_pPrg->m_bServerMain ? "<Основной>" : "<Резервный>");
    s->AddToScrF(4, "Состояние канала:%s", IsConnected() ? "Включен" : "Отключен");
    s->AddToScrF(4, "Счетчики. Принято:%6.1f. Записано:%6.1f. Передано:%6.1f", rx, wr, tx);
    // The texts follow timeOz: a positive value is a period, printed in whole seconds (30500 ms
    // prints 30); 0 means only when the channel is restored; a negative value, the default -1,
    // means none.
    if (t->timeOz > 0)
        s->AddToScrF(4, "Общий запрос каждые %d секунд", (int)(t->timeOz / 1000));
    else if (t->timeOz == 0)
        s->AddToScr("Общий запрос только при восстановлении канала", 4);
    else
        s->AddToScr("Без общего запроса", 4);
    // Only 0 means no time sync request; any other value prints as truncated seconds.
    if (t->timeSynT == 0)
        s->AddToScr("Без запроса синхронизации времени", 4);
    else
        s->AddToScrF(4, "Запрос синхронизации времени каждые %d секунд", (int)(t->timeSynT / 1000));
    s->AddToScrF(4, "Количество обрабатываемых адресов на приеме:%d", (int)inAddresses);

    // the kinds in the INFO order of the IEC 101 table, without step positions
    auto eachKind = [&](const char* format, const size_t* counts) {
        // IEC 101 kinds with no IEC 104 kind (k < 0) are skipped. A kind with nothing sent is also
        // skipped, so its waiting count stays hidden even when its queue holds entries.
        for (int i = 0; i < KIND101_COUNT; ++i) {
            const int k = Kind104Of101(g_kind101InfoOrder[i]);
            if (k >= 0 && sent[k] != 0)
                s->AddToScrF(4, format, Kind101Info(g_kind101InfoOrder[i]).phrase, (int)counts[k]);
        }
    };
    eachKind("Количество передаваемых %s:%d", sent);
    eachKind("Необработанных записей в очереди %s:%d", waiting);
    s->AddToScrF(4, "Необработанных записей в общей очереди:%d", (int)comm);
    s->AddToScrF(4, "Необработанных записей в общей очереди ТС:%d", (int)commTs);
    s->AddToScrF(4, "Необработанных записей в общей очереди ТИ:%d", (int)commTi);
    s->AddToScrF(4, "Необработанных пакетов в очереди на передачу:%d", (int)d->m_ListQueueSend.size());
    s->AddToScrF(4, "Необработанных пакетов в очереди на приеме:%d", (int)d->m_ListQueueRecv.size());
    s->AddToScrF(4, "Переменная состояния передачи: %d/%d", d->m_vs, d->m_ackNr);
    // Both zero print 0/0; otherwise the received number is shown plus one (m_rxNs 4 prints 5).
    if (d->m_rxNs == 0 && d->m_vr == 0)
        s->AddToScr("Переменная состояния приема: 0/0", 4);
    else
        s->AddToScrF(4, "Переменная состояния приема: %d/%d", d->m_rxNs + 1, d->m_vr);
}
