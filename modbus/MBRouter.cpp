// Values and commands that the host routes to a Modbus line.
#include "MB.h"

#include <stddef.h>

#include "CommPrgMB.h"
#include "DevMB.h"
#include "DevScr.h"
#include "MbCodec.h"

void CMB::ProcessingRouter()
{
    m_busy = 1;
    kvoshared::TakeRouted(m_srv, m_line, [this](kvoTag* tag, kvoVariant* value) {
        // a stopped line drops what it is routed
        if (!tag || IsStopped())
            return;
        switch (tag->kind) {
        case KVO_TAG_PASS:
            m_pOnEv->OnEvKvoTagPass(tag, value);
            break;
        case KVO_CMD_PASS:
            CommandPass(tag, value);
            break;
        default:
            break;
        }
    });
}

// Every command taken ends in one answer, but on a redundant line the host
// has not chosen as its group's main line, whose main line answers it: OK
// only when the write is queued, NOK when it is refused here (a command
// acknowledged and then dropped would report a failure as success).  Once
// queued, a write that fails or expires reports nothing more.
void CMB::CommandPass(kvoTag* tag, const kvoVariant* value)
{
    const int tagId = static_cast<int>(tag->id);
    const double d = CCommPrgMB::dVar(value);
    const uint8_t answer = mbcodec::SaturateByte(d);
    // the traces show the first byte of the value field, whatever its type
    const int code = reinterpret_cast<const uint8_t*>(value)[offsetof(kvoVariant, VALUE)];
    auto refuse = [&](const char* text, bool answered) {
        m_pScr->AddToScrF(KVO_TRACE_INFO, text, tagId, code);
        if (answered)
            m_pDev->TuAckNack(tag->id, answer, false);
    };

    // The channel state says "main" only once a connection has been set up;
    // before it a command is the line's to refuse, not a reserve channel's.
    if (m_redLine != 0 && !m_pPrg->GetM_S()) {
        refuse("Принята команда ТУ(KVO_CMD_PASS). РК. Обрабатывать не буду. Тег:%d Код:%d", false);
        return;
    }
    if (!IsConnected()) {
        refuse("Принята команда ТУ(KVO_CMD_PASS). Канал отключен. Обрабатывать не буду. Тег:%d Код:%d", true);
        return;
    }
    // connected: main, or about to be made main by the next role step
    if (m_pT->chanState != MB_CHAN_MAIN && m_pT->chanState != MB_CHAN_TO_MAIN) {
        refuse("Принята команда ТУ(KVO_CMD_PASS). РК. Обрабатывать не буду. Тег:%d Код:%d", true);
        return;
    }
    auto it = m_pPrg->m_TuOutList->find(tag->id);
    if (it == m_pPrg->m_TuOutList->end() || !it->second) {
        refuse("Принят неописанный KVO_CMD_PASS. Не обрабатываю. Тег:%d Код:%d", true);
        return;
    }
    mb::_DataKp* cmd = it->second;
    cmd->bInit = 1;
    CCommPrgMB::SetValue(*cmd, value);
    cmd->deadline = m_pPrg->GetNewMS64(CCommPrgMB::kQueueLiveMs);
    m_pScr->AddToScrF(KVO_TRACE_INFO, "Принята команда ТУ(KVO_CMD_PASS). Тег:%d Адр:%d Код:%d", tagId,
                      static_cast<int>(cmd->no), code);

    const int no = static_cast<int>(cmd->no);
    const unsigned flags = static_cast<unsigned>(cmd->flags);
    int64_t left = 0;
    bool refused = true;
    if (!MbSendsWrites(m_pT->module))
        // an ASCII master only reads; a slave never sends a request
        m_pScr->AddToScrF(KVO_TRACE_INFO, "Команду ТУ игнорирую. Линия %s не передает запись. N:%d/%d Зн-е:%9.2f Флаги:%04X",
                          MbModuleName(m_pT->module), tagId, no, cmd->value, flags);
    else if (m_pDev->InNoWriteWindow(&left))
        m_pScr->AddToScrF(KVO_TRACE_INFO,
                          "Команду ТУ игнорирую по времени до начала передачи в канал. Осталось:%d(ms). Тег:%d "
                          "Код:%d",
                          static_cast<int>(left), tagId, code);
    else if ((m_pT->optMask & MB_OPT_DOUBTFUL) && (cmd->flags & 0x6))
        m_pScr->AddToScrF(KVO_TRACE_INFO,
                          "Команду ТУ игнорирую. Значение недостоверно. N:%d/%d Зн-е:%9.2f Флаги:%04X", tagId, no,
                          cmd->value, flags);
    else
        refused = false;
    m_pDev->TuAckNack(tag->id, answer, !refused);
    if (refused)
        return;
    m_pPrg->AddQueueOut(*cmd);
    m_pScr->AddToScrF(KVO_TRACE_INFO, "В очередь добавлено ТУ. N:%d/%d Зн-е:%9.2f Флаги:%04X", tagId, no,
                      cmd->value, flags);
}
