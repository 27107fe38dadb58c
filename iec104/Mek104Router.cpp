// Values, command answers and commands that the host routes to an IEC 104 line.
#include "Mek104.h"

#include <memory>

#include "CommPrg104.h"
#include "DevM104.h"
#include "DevScr.h"
#include "IecCommands.h"
#include "OnEv.h"
#include "kvoMod.h"

namespace {

// KVO_CMD_SOURCE: the host's answer to a command the controlled station
// relayed.  It ends the command only while it executes.
void CommandAnswer(CMek104* m, kvoTag* tag, kvoVariant* value)
{
    bool ack = false;
    uint8_t code = 0;
    if (!ieccmd::TraceAnswer(m->m_pScr, m->m_line, tag, value, &ack, &code))
        return;
    CDevM104* d = m->m_pDev;
    if (d->m_CommandPhase != 2 || d->m_tuTag != tag->id)
        return;
    ieccmd::TraceAnswerTaken(m->m_pScr, tag->id, code, ack);
    d->m_CommandPhase = 0;
    d->m_kpAnswer = ack ? 9 : 10;
}

// KVO_CMD_PASS: a command for one of the control station's stations.  Every
// refusal is answered negatively, except on a redundant line the host has not
// chosen as its group's main line: the main line answers the same command.
void CommandPass(CMek104* m, kvoTag* tag, kvoVariant* value)
{
    const uint32_t tagId = tag->id;
    const uint8_t code = ieccmd::CommandByte(value);
    const _T_M104* t = m->m_pDev->m_T_M104;
    const bool otherAnswers = m->m_redLine != 0 && !m->m_pPrg->GetM_S();
    auto refuse = [&](const char* text, bool answer) {
        m->m_pScr->AddToScrF(4, text, tagId, code);
        if (answer)
            m->m_pPrg->AnswerCommand(tag, code & 1, false);
    };

    if (m->IsStopped()) {
        refuse("Принята команда ТУ(KVO_CMD_PASS). Линия остановлена. Обрабатывать не буду. Тег:%d Код:%d",
               !otherAnswers);
        return;
    }
    if (t->chanState != 1) {
        refuse("Принята команда ТУ(KVO_CMD_PASS). РК. Обрабатывать не буду. Тег:%d Код:%d", !otherAnswers);
        return;
    }
    if (!m->IsConnected()) {
        refuse("Принята команда ТУ(KVO_CMD_PASS). Канал отключен. Обрабатывать не буду. Тег:%d Код:%d", true);
        return;
    }

    // the last station whose command map holds the tag wins
    CDevM104* d = m->m_pDev;
    int station = -1;
    const TuOutDesc* desc = nullptr;
    for (int i = 0; i < d->StationsOut(); ++i) {
        T_M104_NCI_OUT& s = d->m_NciOut[i];
        auto it = s.m_ListTuOut.find(tagId);
        if (it != s.m_ListTuOut.end() && it->second) {
            station = i;
            desc = it->second.get();
        }
    }
    if (!desc) {
        refuse("Принят неописанный KVO_CMD_PASS. Не обрабатываю. Тег:%d Код:%d", true);
        return;
    }
    std::unique_ptr<_DataTu> tu =
        ieccmd::BuildTu(*desc, static_cast<uint32_t>(station), d->m_NciOut[station].asduAddress, code,
                        m->m_pPrg->GetNewMS64(t->timeTO_TU));
    m->m_pScr->AddToScrF(4, "Принята команда ТУ(KVO_CMD_PASS). Тег:%d Адр:%d Код:%d", tagId, tu->ioa, code & 1);
    d->m_tuList.push_back(std::move(tu));
}

}  // namespace

void CMek104::ProcessingRouter()
{
    m_busy = 1;
    kvoshared::TakeRouted(
        m_srv, m_line,
        [this] {
            if (m_pPrg->m_bTrQueue)
                m_pScr->AddToScrF(4, "KVO_TAG_PASS. m_line->valCount:%d", kvoLineValCount(m_line));
        },
        [this](kvoTag* tag, kvoVariant* value) {
            if (!tag)
                return;
            switch (tag->kind) {
            case KVO_CMD_PASS:
                // a stopped line answers the command it cannot serve
                CommandPass(this, tag, value);
                break;
            case KVO_CMD_SOURCE:
                if (!IsStopped())
                    CommandAnswer(this, tag, value);
                break;
            case KVO_TAG_PASS:
                // a stopped line drops the values it is routed
                if (IsStopped())
                    break;
                if (m_pPrg->m_bTrQueue)
                    m_pScr->AddToScrF(4, "KVO_TAG_PASS. m_line->valCount:%d/%d", kvoLineValCount(m_line), 1);
                m_pOnEv->OnEvKvoTagPass(tag, value);
                break;
            default:
                break;
            }
        });
}
