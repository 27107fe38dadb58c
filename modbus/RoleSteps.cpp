// Role steps: the server and channel state every step starts with, and the
// three masters' poll cycle.  One cycle serves RTU, ASCII and TCP; what tells
// them apart is its MasterKind row below (kRtuMaster, kAsciiMaster,
// kTcpMaster), so every difference stays visible:
//  - ASCII takes no queued writes (its frames are always big-endian);
//  - TCP serves host messages between requests (a restart or stop that
//    rebuilds or empties the request map ends the cycle), and starts a cycle
//    at once when a write is queued;
//  - trace rules T1-T3 per master.
// Every master drops what waits in the transport before a request, so the
// rest of an answer that failed never fails the next one, and between cycles,
// so that bytes nobody asked for never keep the line awake.
#include <stdio.h>

#include "CommPrgMB.h"
#include "DevMB.h"
#include "DevScr.h"
#include "Framing.h"
#include "MB.h"
#include "MbWire.h"

// When a request trace is written (level 4): both switches on, and every
// address traced or the request's tag monitored on that side.
struct TraceRule {
    unsigned char CCommPrgBase::*a;
    unsigned char CCommPrgBase::*b;
    bool recv;   // the receive side's switch and list, else the send side's
};

struct MasterKind {
    const char* name;
    bool takesWrites;    // queued writes go out before the map
    bool tcp;            // messages between requests, a cycle on a queued write, transaction ids
    bool shortReadText;  // ASCII: the read trace names the address only
    TraceRule t1;        // the request
    TraceRule t2;        // "Выполнено"
    TraceRule t3;        // the answer to a write
};

namespace {

const TraceRule kParseSend = {&CCommPrgBase::m_bTrParse, &CCommPrgBase::m_bTrSend, false};
const TraceRule kDiagSend = {&CCommPrgBase::m_bTrDiag, &CCommPrgBase::m_bTrSend, false};
const TraceRule kParseRecv = {&CCommPrgBase::m_bTrParse, &CCommPrgBase::m_bTrRecv, true};

const MasterKind kRtuMaster = {"RTU", true, false, false, kParseSend, kParseSend, kParseSend};
const MasterKind kAsciiMaster = {"ASCII", false, false, true, kParseSend, kParseSend, kParseSend};
const MasterKind kTcpMaster = {"TCP", true, true, false, kParseSend, kDiagSend, kParseRecv};

bool Traced(CCommPrgMB* cp, const TraceRule& r, uint32_t tagId)
{
    if (!(cp->*r.a) || !(cp->*r.b))
        return false;
    if (r.recv)
        return cp->m_bTrAllRecv || cp->TagInCntrListIn(static_cast<int>(tagId));
    return cp->m_bTrAllSend || cp->TagInCntrListOut(static_cast<int>(tagId));
}

bool IsWriteFunction(uint32_t f)
{
    return f == 5 || f == 6 || f == 15 || f == 16;
}

}  // namespace

int CDevMB::ThreadRtuM()
{
    return MasterStep(kRtuMaster, m_devRtuM, m_devRtuM);
}

int CDevMB::ThreadAscii()
{
    return MasterStep(kAsciiMaster, m_devAscii, m_devAscii);
}

int CDevMB::ThreadTcpM()
{
    return MasterStep(kTcpMaster, m_devTcpM, m_devTcpM);
}

bool CDevMB::RolePrelude(bool* startNow)
{
    CCommPrgMB* cp = m_prg;
    _T_MB* b = m_pT;
    *startNow = false;
    if (cp->m_bServerMain != m_bServerMainOld) {
        m_bServerMainOld = cp->m_bServerMain;
        m_scr->AddToScr(cp->m_bServerMain ? "Изменение статуса сервера на основной"
                                          : "Изменение статуса сервера на резервный",
                        KVO_TRACE_INFO);
        InitStatePu();
        // InitStatePu reports the channel off; a main channel keeps saying it is on
        if (cp->m_bServerMain && b->chanState == MB_CHAN_MAIN)
            cp->WrArchTS(static_cast<int>(b->chanStateTag), true, true);
    }
    if (!cp->m_bServerMain)
        return false;
    if (b->chanState == MB_CHAN_TO_RESERVE) {
        b->chanState = MB_CHAN_RESERVE;
        cp->WrArchTS(static_cast<int>(b->chanStateTag), false, true);
        m_scr->AddToScr("Изменение статуса канала на резервный", KVO_TRACE_INFO);
    } else if (b->chanState == MB_CHAN_TO_MAIN) {
        b->chanState = MB_CHAN_MAIN;
        cp->WrArchTS(static_cast<int>(b->chanStateTag), true, true);
        m_scr->AddToScr("Изменение статуса канала на основной", KVO_TRACE_INFO);
        m_ignoreCount = 0;
        m_nextCycle = 0;
        // every unit starts over as lost, its status TS with it
        LoseUnits(false);
        *startNow = true;
    }
    return true;
}

bool CDevMB::QueuedRequest(const mb::_DataKp& item, _DataWr* req)
{
    *req = _DataWr();
    req->bBst = item.bBst;
    req->addressUnit = item.addressUnit;
    req->device = item.device;
    req->typeVal = item.typeVal;
    req->function = item.function;
    req->no = item.no & 0xFFFF;
    req->tagId = item.tagId;
    req->value = item.value;
    req->value16 = item.value16;
    req->value16b = item.value16b;
    if (item.function != 5 && item.function != 6 && item.function != 16) {
        m_scr->AddToScrF(KVO_TRACE_ERROR, "КП:%d. Тег:%d. Функция записи %d не поддерживается. Запись удалена из очереди",
                         static_cast<int>(item.addressUnit), static_cast<int>(item.tagId),
                         static_cast<int>(item.function));
        return false;
    }
    uint8_t data[4], n = 0;
    if (item.function == 16 && !mbwire::WriteData16(item.typeVal, 0, 0, false, data, &n)) {
        m_scr->AddToScrF(KVO_TRACE_ERROR,
                         "КП:%d. Тег:%d. Тип значения %d для функции 16 не поддерживается. Запись удалена из очереди",
                         static_cast<int>(item.addressUnit), static_cast<int>(item.tagId),
                         static_cast<int>(item.typeVal));
        return false;
    }
    return true;
}

int CDevMB::MasterStep(const MasterKind& kind, CDevMasterMB* chan, CDevChanMB* io)
{
    CCommPrgMB* cp = m_prg;
    bool startNow = false;
    if (!RolePrelude(&startNow)) {
        DropStray(io);
        return 0;
    }
    const int64_t begin = cp->GetNewMS64(0);
    const bool queued = kind.takesWrites && cp->QueueOutCount() > 0;
    if (!startNow && begin <= m_nextCycle && !(kind.tcp && queued)) {
        // a late or repeated answer, line noise
        DropStray(io);
        return 0;
    }

    for (int32_t i = 0; i < m_nUnits && i < MB_MAX_UNITS; ++i)
        m_unitSlot[i].newState = 0;
    if (cp->m_bTrPollCycle)
        m_scr->AddToScr("Начало цикла опроса", KVO_TRACE_INFO);

    const uint32_t gen = m_mapGen;
    bool mapLeft = true;
    uint64_t nextKey = 0;
    for (;;) {
        if (kvoLineFlags(m_line) & KVO_LINE_FINISH)
            return 0;
        if (kind.tcp) {
            if (cp->m_bTrQueue && cp->QueueOutCount())
                m_scr->AddToScrF(KVO_TRACE_INFO, "В очереди на прд. :%d", static_cast<int>(cp->QueueOutCount()));
            if (kvoLineMsgCount(m_line))
                m_protocol->ProcessingMessage();
            // a restart or stop rebuilt or emptied the map (and disconnected):
            // the next cycle starts from the new map
            if (gen != m_mapGen || !m_protocol->IsConnected())
                return 0;
        }
        // expired writes go first, each traced
        if (kind.takesWrites)
            cp->CheckQueueTO();
        const bool write = kind.takesWrites && cp->QueueOutCount() > 0;
        if (!write && !mapLeft)
            break;

        _DataWr req;
        const _DataWr* entry = nullptr;
        if (write) {
            std::unique_ptr<mb::_DataKp> item = std::move(cp->m_ListQueueOut.front());
            cp->m_ListQueueOut.pop_front();
            if (!QueuedRequest(*item, &req))
                continue;
        } else {
            auto it = m_reqMap.lower_bound(nextKey);
            while (it != m_reqMap.end() && !it->second->bOpros)
                ++it;
            if (it == m_reqMap.end()) {
                mapLeft = false;
                continue;
            }
            nextKey = it->first + 1;
            entry = it->second.get();
            req = *entry;
        }
        io->Flush();
        m_protocol->SendStateLine();
        MasterRequest(kind, chan, io, req, entry);
    }

    if (cp->m_bTrPollCycle)
        m_scr->AddToScrF(KVO_TRACE_INFO, "Окончание цикла опроса:%d ms",
                         static_cast<int>(cp->GetNewMS64(0) - begin));
    ObrStateKp();
    ObrStateRtu();
    m_nextCycle = cp->GetNewMS64(m_pT->t4);
    return 0;
}

void CDevMB::MasterRequest(const MasterKind& kind, CDevMasterMB* chan, CDevChanMB* io, const _DataWr& req,
                           const _DataWr* entry)
{
    CCommPrgMB* cp = m_prg;
    const int unit = static_cast<int>(req.addressUnit);
    const bool bBst = req.bBst != 0;
    mbwire::Pdu pdu;
    const bool write = entry == nullptr;
    if (write) {
        mbwire::WritePdu(req.function, req.typeVal, static_cast<uint8_t>(req.addressUnit),
                         static_cast<uint16_t>(req.no), req.value, req.value16, req.value16b, bBst, &pdu);
    } else if (!mbwire::ReadPdu(req.function, static_cast<uint8_t>(req.addressUnit), static_cast<uint16_t>(req.no),
                                req.count, &pdu)) {
        // the set-up leaves such entries unpolled; a count past 16 bits ends here
        m_scr->AddToScrF(KVO_TRACE_ERROR, "КП:%d. Тег:%d. Запрос функции %d на %u значений не строится. Пропущен",
                         unit, static_cast<int>(req.tagId), static_cast<int>(req.function), req.count);
        return;
    }
    uint8_t frame[MB_REQ_MAX];
    const int n = chan->Frame(pdu, bBst, frame);
    const int64_t sent = cp->GetNewMS64(0);

    if (Traced(cp, kind.t1, req.tagId)) {
        if (!write && kind.shortReadText)
            m_scr->AddToScrF(KVO_TRACE_INFO, "КП:%d. Выполняю запрос регистра:%d", unit, static_cast<int>(pdu.address));
        else if (!write)
            m_scr->AddToScrF(KVO_TRACE_INFO, "КП:%d. Выполняю запрос регистра:%d/%d", unit,
                             static_cast<int>(pdu.address), static_cast<int>(pdu.quantity));
        else if (req.typeVal == 5 || req.typeVal == 10 || req.typeVal == 13)
            m_scr->AddToScrF(KVO_TRACE_INFO, "КП:%d. Выполняю запись в регистр:%d. Ф-я:%d Зн-е:%9.2f", unit,
                             static_cast<int>(pdu.address), static_cast<int>(pdu.function), req.value);
        else
            m_scr->AddToScrF(KVO_TRACE_INFO, "КП:%d. Выполняю запись в регистр:%d. Ф-я:%d Зн-е:%d", unit,
                             static_cast<int>(pdu.address), static_cast<int>(pdu.function),
                             static_cast<int>(static_cast<int16_t>(req.value16)));
    }

    UnitSlot* slot = req.device < static_cast<uint32_t>(m_nUnits) && req.device < MB_MAX_UNITS
                         ? &m_unitSlot[req.device]
                         : nullptr;
    if (io->WrDataChanal(frame, n)) {
        if (cp->m_bTrError)
            m_scr->AddToScrF(KVO_TRACE_ERROR, "КП:%d. Ошибка записи в канал", unit);
        if (kind.tcp)
            ++m_devTcpM->m_transId;
        return;
    }
    const int len = chan->ReadAnswer(pdu, chan->Expected(pdu), bBst);
    if (kind.tcp)
        ++m_devTcpM->m_transId;
    if (len == 0) {
        if (slot)
            ++slot->failCount;
        return;
    }
    if (slot) {
        slot->failCount = 0;
        slot->newState = 1;
    }
    if (Traced(cp, kind.t2, req.tagId))
        m_scr->AddToScrF(KVO_TRACE_INFO, "КП:%d. Выполнено. Время опроса:%d", unit,
                         static_cast<int>(cp->GetNewMS64(0) - sent));
    if (IsWriteFunction(pdu.function)) {
        if (Traced(cp, kind.t3, req.tagId)) {
            m_scr->AddToScrF(KVO_TRACE_INFO, "КП:%d. Принята квитанция на запрос %d", unit,
                             static_cast<int>(pdu.function));
            if (cp->m_bTrChannel)
                m_scr->DataToScr(io->m_buf, static_cast<unsigned short>(len));
        }
        return;
    }
    ObrReq(entry, io->m_buf, static_cast<size_t>(len));
}
