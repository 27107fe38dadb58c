// Values, command answers and commands that the host routes to an IEC 101 line.
#include "Mek101.h"

#include <memory>

#include "CommPrg101.h"
#include "DataKp101.h"
#include "DevKp.h"
#include "DevM101.h"
#include "DevPu.h"
#include "DevScr.h"
#include "OnEv.h"
#include "T_M101.h"
#include "kvoMod.h"

namespace {

// A command's value by its type, as numbers are read everywhere (a command
// routed as the double 1.0 is on): the low byte of the integer value.
uint8_t CommandByte(const kvoVariant* v)
{
    switch (v->TYPE) {
    case KVO_TYPE_BOOL:
        return v->VALUE.b;
    case KVO_TYPE_INT:
        return (uint8_t)((uint64_t)v->VALUE.i & 0xFF);
    case KVO_TYPE_DOUBLE: {
        double d = v->VALUE.d;
        if (!(d > -9.0e18 && d < 9.0e18))   // NaN and values no integer holds
            return 0;
        return (uint8_t)((uint64_t)(int64_t)d & 0xFF);
    }
    default:
        return 0;
    }
}

// KVO_CMD_SOURCE: the host's answer to a command the controlled station forwarded.
void CommandAnswer(CMek101* m, kvoTag* tag, kvoVariant* value)
{
    const uint8_t cot = value->cot;
    if (cot != COT_CMD_ACK && cot != COT_CMD_NACK)
        return;
    const bool ack = cot == COT_CMD_ACK;
    const uint8_t code = CommandByte(value);
    const uint32_t tagId = tag->id;
    if (ack)
        m->m_scr->AddToScrF(4, "line=%d tag=%d KVO_CMD_SOURCE:COT_CMD_ACK val=%d",
                            m->m_line->number, tagId, code);
    else
        m->m_scr->AddToScrF(4, "line=%d tag=%d KVO_CMD_SOURCE:COT_CMD_NACK val=%d",
                            m->m_line->number, tagId, code);

    CDevKp* kp = m->m_devM101->m_kp;
    if (kp->m_CommandPhase == 0 || kp->m_tuTag != tagId)
        return;
    const char* state = code == 1 ? "Вкл" : "Откл";
    if (ack)
        m->m_scr->AddToScrF(4, "Положительная квитанция на ТУ. Тег:%d. %s", tagId, state);
    else
        m->m_scr->AddToScrF(4, "Отрицательная квитанция на ТУ. Тег:%d. %s", tagId, state);
    kp->m_CommandPhase = 0;
    kp->m_KpPhase = ack ? 9 : 10;
}

// KVO_CMD_PASS: a command for one of the control station's stations.  A
// command refused here is answered negatively at once.
void CommandPass(CMek101* m, kvoTag* tag, kvoVariant* value)
{
    const uint32_t tagId = tag->id;
    uint8_t code = CommandByte(value);
    const _T_M101* t = m->m_tM101;

    if (t->chanState != M101_CHAN_MAIN) {
        m->m_scr->AddToScrF(4, "Принята команда ТУ(KVO_CMD_PASS). РК. Обрабатывать не буду. Тег:%d Код:%d",
                            tagId, code);
        m->m_commPrg->AnswerCommand(tag, code & 1, false);
        return;
    }
    if (t->bAlive == 0) {
        m->m_scr->AddToScrF(4, "Принята команда ТУ(KVO_CMD_PASS). Канал отключен. Обрабатывать не буду. Тег:%d Код:%d",
                            tagId, code);
        m->m_commPrg->AnswerCommand(tag, code & 1, false);
        return;
    }

    CDevPu* pu = m->m_devM101->m_pu;
    // the slot table has M101_MAX_STATIONS entries whatever the device count says
    int n = pu->m_nStations;
    if (n > M101_MAX_STATIONS)
        n = M101_MAX_STATIONS;
    StationSlot* slot = nullptr;
    TuOutDesc* desc = nullptr;
    for (int i = 0; i < n && !desc; ++i) {
        StationSlot& s = pu->m_slots[i];
        if (!s.tuOutMap)
            continue;
        auto it = s.tuOutMap->find(tagId);
        if (it != s.tuOutMap->end() && it->second) {
            slot = &s;
            desc = &*it->second;
        }
    }
    if (!desc) {
        m->m_scr->AddToScrF(4, "Принят неописанный KVO_CMD_PASS. Не обрабатываю. Тег:%d Код:%d",
                            tagId, code);
        m->m_commPrg->AnswerCommand(tag, code & 1, false);
        return;
    }

    code &= 1;   // only the lowest bit counts: 1 on, 0 off
    std::unique_ptr<_DataTu> tu(new _DataTu());
    tu->deadline = m->m_commPrg->GetNewMS64(t->timeTO_TU);
    tu->bStarted = 0;
    tu->ca = slot->asduAddress;
    tu->desc = desc;
    tu->bDouble = desc->function == 46 ? 1 : 0;
    if (desc->addrOn == 0 && desc->addrOff == 0) {
        tu->ioa = desc->no;
        if (tu->bDouble)
            tu->value = code ? 2 : 1;
        else
            tu->value = code ? 1 : 0;
    } else if (code) {
        tu->ioa = desc->addrOn;
        tu->value = (uint8_t)desc->valOn;
    } else {
        tu->ioa = desc->addrOff;
        tu->value = (uint8_t)desc->valOff;
    }
    m->m_scr->AddToScrF(4, "Принята команда ТУ(KVO_CMD_PASS). Тег:%d Адр:%d Код:%d", tagId,
                        tu->ioa, code);
    pu->m_tuList.push_back(std::move(tu));
}

}  // namespace

void CMek101::ProcessingRouter()
{
    m_busy = 1;
    iecshared::TakeRouted(m_srv, m_line, [this](kvoTag* tag, kvoVariant* value) {
        // a stopped line drops what it is routed
        if (!tag || (kvoLineFlags(m_line) & KVO_LINE_STOP))
            return;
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
