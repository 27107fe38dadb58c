// Values, command answers and commands that the host routes to an IEC 101 line.
#include "Mek101.h"

#include <memory>

#include "CommPrg101.h"
#include "IecRecords.h"
#include "DevKp.h"
#include "DevM101.h"
#include "DevPu.h"
#include "DevScr.h"
#include "ProtoObject.h"
#include "IecCommands.h"
#include "OnEv.h"
#include "T_M101.h"
#include "kvoMod.h"

namespace {

// KVO_CMD_SOURCE: the host's answer to a command the controlled station forwarded.
void CommandAnswer(CMek101* m, kvoTag* tag, kvoVariant* value)
{
    bool ack = false;
    uint8_t code = 0;
    if (!ieccmd::TraceAnswer(m->m_scr, m->m_line, tag, value, &ack, &code))
        return;
    const uint32_t tagId = tag->id;
    CDevKp* kp = m->m_devM101->m_kp;
    if (kp->m_CommandPhase == 0 || kp->m_tuTag != tagId)
        return;
    if (kp->m_CommandPhase == 1) {
        // the host cannot have answered a command it has not been given
        m->m_scr->AddToScrF(4, "Квитанция на ТУ до исполнения. Тег:%d. Не обрабатываю", tagId);
        return;
    }
    ieccmd::TraceAnswerTaken(m->m_scr, tagId, code, ack);
    kp->m_CommandPhase = 0;
    kp->m_KpPhase = ack ? 9 : 10;
}

// The line's negative answer to a command it does not take.
void Refuse(CMek101* m, kvoTag* tag, uint8_t code)
{
    kvoshared::AnswerCommandTag(m->m_commPrg, m->m_scr, tag, code & 1, false);
}

// In a redundant group every line is routed every command and the group's
// main line answers it: a line with a reserve channel configured that is not
// the main one (or is stopped) leaves the command to it.
bool LeftToMainLine(CMek101* m)
{
    return m->m_tM101->bNoRed == 0 && !m->m_commPrg->GetM_S();
}

// KVO_CMD_PASS on a stopped line: nothing is sent; answered negatively unless
// the group's main line answers it.
void CommandStopped(CMek101* m, kvoTag* tag, kvoVariant* value)
{
    const uint8_t code = ieccmd::CommandByte(value);
    if (m->m_tM101->bNoRed == 0) {
        m->m_scr->AddToScrF(4, "Принята команда ТУ(KVO_CMD_PASS). РК. Обрабатывать не буду. Тег:%d Код:%d", tag->id,
                            code);
        return;
    }
    m->m_scr->AddToScrF(4, "Принята команда ТУ(KVO_CMD_PASS). Линия остановлена. Обрабатывать не буду. Тег:%d Код:%d",
                        tag->id, code);
    Refuse(m, tag, code);
}

// KVO_CMD_PASS: a command for one of the control station's stations.  A
// command refused here is answered negatively at once, except on a reserve
// line of a redundant group.
void CommandPass(CMek101* m, kvoTag* tag, kvoVariant* value)
{
    const uint32_t tagId = tag->id;
    uint8_t code = ieccmd::CommandByte(value);
    const _T_M101* t = m->m_tM101;

    if (t->chanState != M101_CHAN_MAIN) {
        m->m_scr->AddToScrF(4, "Принята команда ТУ(KVO_CMD_PASS). РК. Обрабатывать не буду. Тег:%d Код:%d",
                            tagId, code);
        if (!LeftToMainLine(m))
            Refuse(m, tag, code);
        return;
    }
    if (t->bAlive == 0) {
        m->m_scr->AddToScrF(4, "Принята команда ТУ(KVO_CMD_PASS). Канал отключен. Обрабатывать не буду. Тег:%d Код:%d",
                            tagId, code);
        Refuse(m, tag, code);
        return;
    }

    CDevPu* pu = m->m_devM101->m_pu;
    // the slot table has M101_MAX_STATIONS entries whatever the device count says
    int n = pu->m_nStations;
    if (n > M101_MAX_STATIONS)
        n = M101_MAX_STATIONS;
    int slot = -1;
    const TuOutDesc* desc = nullptr;
    for (int i = 0; i < n && !desc; ++i) {
        StationSlot& s = pu->m_slots[i];
        if (!s.tuOutMap)
            continue;
        auto it = s.tuOutMap->find(tagId);
        if (it != s.tuOutMap->end() && it->second) {
            slot = i;
            desc = &*it->second;
        }
    }
    if (!desc) {
        m->m_scr->AddToScrF(4, "Принят неописанный KVO_CMD_PASS. Не обрабатываю. Тег:%d Код:%d",
                            tagId, code);
        Refuse(m, tag, code);
        return;
    }

    // a station whose address does not fit its field is given no command:
    // the cut address would reach another station
    if (pu->m_slots[slot].bBadAddress) {
        m->m_scr->AddToScrF(4, "Принята команда ТУ(KVO_CMD_PASS). Адрес КП не помещается в поле. Обрабатывать не буду. Тег:%d Код:%d",
                            tagId, code);
        Refuse(m, tag, code);
        return;
    }
    // a station that does not answer would pin the polls to itself until
    // the command expires: refused at once as for a line that is down
    if (pu->m_slots[slot].bAlive != 1) {
        m->m_scr->AddToScrF(4, "Принята команда ТУ(KVO_CMD_PASS). Канал отключен. Обрабатывать не буду. Тег:%d Код:%d",
                            tagId, code);
        Refuse(m, tag, code);
        return;
    }
    std::unique_ptr<_DataTu> tu =
        ieccmd::BuildTu(*desc, static_cast<uint32_t>(slot), pu->m_slots[slot].asduAddress, code, m->m_commPrg->GetNewMS64(t->timeTO_TU));
    m->m_scr->AddToScrF(4, "Принята команда ТУ(KVO_CMD_PASS). Тег:%d Адр:%d Код:%d", tagId,
                        tu->ioa, code & 1);
    pu->m_tuList.push_back(std::move(tu));
}

}  // namespace

void CMek101::ProcessingRouter()
{
    m_busy = 1;
    kvoshared::TakeRouted(m_srv, m_line, [this](kvoTag* tag, kvoVariant* value) {
        if (!tag)
            return;
        // a stopped line drops what it is routed; a command still gets its answer
        if (kvoLineFlags(m_line) & KVO_LINE_STOP) {
            if (tag->kind == KVO_CMD_PASS)
                CommandStopped(this, tag, value);
            return;
        }
        switch (tag->kind) {
        case KVO_TAG_PASS:
            m_onEv->OnEvKvoTagPass(tag, value);
            break;
        case KVO_CMD_SOURCE:
            CommandAnswer(this, tag, value);
            break;
        case KVO_CMD_PASS:
            CommandPass(this, tag, value);
            break;
        default:
            break;
        }
    });
}
