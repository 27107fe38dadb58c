// Control station: construction, station table and tag set-up, reset of the
// stations on each connection, the choice of the station served next, the
// answer of a queued command and the release of the role's lists.
#include "DevPu.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "DevScr.h"
#include "ProtoObject.h"
#include "IecTagKeys.h"


CDevPu::CDevPu(kvoLine* line, kvoSrvInterface* srv, _T_M101* block, CDevScr* scr, CCommPrg101* commPrg)
    : CStation101(line, srv, block, scr, commPrg),
      m_bServerMainOld(0),
      m_answerTimeout(0),
      m_rxFrame(static_cast<uint8_t*>(calloc(M101_PU_RX_FRAME, 1))),
      m_curSlot(nullptr),
      m_curIndex(0),
      m_nStations(0),
      m_listenDeadline(0),
      m_kvCiklNext(0),
      m_queueCheckNext(0),
      m_encodeRole(this),
      m_bTableBuilt(false)
{
    if (!m_rxFrame)
        throw std::bad_alloc();
    memset(static_cast<void*>(m_slots), 0, sizeof m_slots);
    m_curSlot = &m_slots[0];
    ResetFCFlags();
    ResetCause();
    m_curSlot->rxFc = 0;
    m_encRole = &m_encodeRole;
}

CDevPu::~CDevPu()
{
    for (int i = 0; i < M101_MAX_STATIONS; ++i) {
        ResetListTuOut(i);
        delete m_slots[i].tuOutMap;
        m_slots[i].tuOutMap = nullptr;
    }
    ResetListQueueTu();
    free(m_rxFrame);
    m_rxFrame = nullptr;
}

void CDevPu::ResetListQueueTu(bool answer)
{
    // the list is emptied before anything is answered: a write of the answer
    // must find no half-freed command
    TuList dropped;
    dropped.swap(m_tuList);
    if (!answer)
        return;
    for (const std::unique_ptr<_DataTu>& tu : dropped)
        PuTuAckNack(*tu, false);
}

void CDevPu::PuTuAckNack(const _DataTu& tu, bool ack)
{
    // the host's own reduced code, not the value byte on the wire: a double
    // command "off" (1) is answered 0
    kvoshared::AnswerCommand(m_commPrg, m_scr, tu.tagId, tu.code, ack);
}

void CDevPu::OtkazPuTu(int reason)
{
    static const char* const kTexts[] = {
        "Отказ от команды ТУ со стороны КП:%d",
        "Отказ от команды ТУ со стороны ПУ по повторам. КП:%d",
        "Отказ от команды ТУ со стороны ПУ по тайм-ауту. КП:%d",
    };
    StationSlot& s = *m_curSlot;
    if (reason >= 0 && reason < 3)
        m_scr->AddToScrF(KVO_TRACE_INFO, kTexts[reason], static_cast<int>(s.asduAddress));
    if (!m_tuList.empty()) {
        // out of the list before its answer is written
        std::unique_ptr<_DataTu> tu = std::move(m_tuList.front());
        m_tuList.pop_front();
        PuTuAckNack(*tu, false);
    }
    if (reason == 0) {
        ResetFCFlags();
        s.bTuConfirmed = 0;
    }
    s.bWaitAnswer = 0;
    ResetCause();
    s.PuPhase = PU_IDLE;
    SearchNextKp();
}

void CDevPu::DropStationCommands(int i)
{
    TuList dropped;
    for (auto it = m_tuList.begin(); it != m_tuList.end();) {
        if (static_cast<int>((*it)->slot) == i)
            dropped.splice(dropped.end(), m_tuList, it++);
        else
            ++it;
    }
    for (const std::unique_ptr<_DataTu>& tu : dropped) {
        m_scr->AddToScrF(KVO_TRACE_INFO, "ТУ снята с очереди: пропадание КП:%d/%d. Тег:%d",
                         static_cast<int>(m_slots[i].linkAddress), static_cast<int>(m_slots[i].asduAddress),
                         static_cast<int>(tu->tagId));
        PuTuAckNack(*tu, false);
    }
}

void CDevPu::SearchNextKp()
{
    const int n = m_nStations < M101_MAX_STATIONS ? m_nStations : M101_MAX_STATIONS;
    // the rotation: a slot with common address 0 only as slot 0; a slot whose
    // address does not fit its field never, wherever it stands
    auto inTurn = [this](int i) { return Pollable(i) && (i == 0 || m_slots[i].asduAddress != 0); };
    if (!m_tuList.empty()) {
        // the head command pins polling to its own station, not to the first
        // one with its common address
        const _DataTu& tu = *m_tuList.front();
        int found = -1;
        const int own = tu.slot < M101_MAX_STATIONS ? static_cast<int>(tu.slot) : -1;
        if (Pollable(own) && m_slots[own].asduAddress == tu.ca)
            found = own;
        for (int i = 0; found < 0 && i < n; ++i)
            if (Pollable(i) && m_slots[i].asduAddress != 0 && m_slots[i].asduAddress == tu.ca)
                found = i;
        // none: slot 0, or the next one in turn when slot 0 cannot be polled
        if (found < 0)
            found = Pollable(0) ? 0 : ft12::NextStation(m_curIndex, n, inTurn);
        if (found >= 0)
            m_curIndex = found;
    } else if (m_curIndex < m_nStations) {
        const int next = ft12::NextStation(m_curIndex, n, inTurn);
        if (next >= 0)
            m_curIndex = next;
    }
    m_curSlot = &m_slots[m_curIndex];
}

void CDevPu::ResetListTuOut(int i)
{
    if (i < 0 || i >= M101_MAX_STATIONS || !m_slots[i].tuOutMap)
        return;
    m_slots[i].tuOutMap->clear();
}

void CDevPu::ReadOpisMag()
{
    for (int i = 0; i < M101_MAX_STATIONS; ++i) {
        StationSlot& s = m_slots[i];
        s.linkAddress = 0;
        s.asduAddress = 0;
        s.device = 0;
        s.bBadAddress = 0;
        if (s.tuOutMap)
            s.tuOutMap->clear();
        else
            s.tuOutMap = new TuOutMap();
    }
    uint32_t n = m_line->nDevices;
    if (n > M101_MAX_STATIONS) {
        m_scr->AddToScr(KvoFormat("Устройств на линии %u, обрабатываются первые %d", n, M101_MAX_STATIONS).c_str(),
                        KVO_TRACE_ERROR);
        n = M101_MAX_STATIONS;
    }
    m_nStations = static_cast<int32_t>(n);
    for (uint32_t i = 0; i < n; ++i) {
        StationSlot& s = m_slots[i];
        s.device = static_cast<int32_t>(i);
        kvoDevice* dev = m_line->devices ? m_line->devices[i] : nullptr;
        // read again without the traces of Init; an address outside its field
        // marks the slot, and CheckAddresses traces it
        int32_t link = 0, ca = 0;
        const kvoshared::SettingKey keys[] = {kvoshared::IntKey("linkAddress", &link, INT32_MIN, INT32_MAX),
                                           kvoshared::IntKey("asduAddressIn", &ca, INT32_MIN, INT32_MAX)};
        kvoshared::KeyResult r[2] = {kvoshared::KeyAbsent, kvoshared::KeyAbsent};
        if (dev)
            kvoshared::ReadKeys(m_srv, dev->propHandle, keys, nullptr, std::string(), r);
        s.linkAddress = static_cast<uint16_t>(link);
        s.asduAddress = static_cast<uint16_t>(ca);
        s.bBadAddress |= link < 0 || link > 0xFFFF || ca < 0 || ca > 0xFFFF;
        if (r[0] != kvoshared::KeyTaken)
            m_scr->AddToScr("ReadOpisMagIn. Ошибка чтения linkAddress", KVO_TRACE_ERROR);
        if (r[1] != kvoshared::KeyTaken)
            m_scr->AddToScr("ReadOpisMagIn. Ошибка чтения asduAddressIn", KVO_TRACE_ERROR);
    }
}

namespace {

bool Fits(uint32_t v, uint32_t octets)
{
    return octets >= 4 || v < (1ull << (8 * octets));
}

}  // namespace

void CDevPu::CheckAddresses()
{
    const _T_M101* b = m_tM101;
    for (int32_t i = 0; i < m_nStations && i < M101_MAX_STATIONS; ++i) {
        StationSlot& s = m_slots[i];
        // a link address of length 0 is never written nor compared
        const bool linkOk = b->linkAddressLength == 0 || Fits(s.linkAddress, b->linkAddressLength);
        s.bBadAddress |= !(linkOk && Fits(s.asduAddress, b->asduAddressLength));
        if (s.bBadAddress)
            m_scr->AddToScrF(KVO_TRACE_ERROR,
                             "Адрес КП:%d/%d не помещается в поле адреса (%u/%u байт). КП не опрашивается",
                             static_cast<int>(s.linkAddress), static_cast<int>(s.asduAddress), b->linkAddressLength,
                             b->asduAddressLength);
    }
}

void CDevPu::InitPu()
{
    _T_M101* b = m_tM101;
    m_nStations = 0;
    ReadOpisMag();
    if (m_nStations == 0) {
        m_slots[0].asduAddress = static_cast<uint16_t>(b->asduAddressIn);
        m_slots[0].linkAddress = static_cast<uint16_t>(b->linkAddress);
        m_slots[0].device = 0;
        m_nStations = 1;
    }
    if (m_line->nDevices == 0)
        m_slots[0].bBadAddress = b->linkAddress > 0xFFFF || b->asduAddressIn > 0xFFFF;
    CheckAddresses();
    for (int32_t i = 0; i < m_nStations && static_cast<uint32_t>(i) < m_line->nDevices; ++i) {
        kvoDevice* dev = m_line->devices ? m_line->devices[i] : nullptr;
        if (!dev)
            continue;
        for (uint32_t t = 0; t < dev->inCount && dev->inTags; ++t)
            AddInputTag(dev->inTags[t], static_cast<uint32_t>(i), true);
        AddOutputTags(dev);
        for (uint32_t t = 0; t < dev->passCount && dev->passTags; ++t) {
            kvoTag* tag = dev->passTags[t];
            if (!tag)
                continue;
            PassTagKeys k(b->noLength);
            if (!ReadTagKeys(tag, k.keys, k.n))
                continue;
            if (TuOutMap* map = m_slots[i].tuOutMap)
                AddPassTag(*map, k, tag->id, i, m_scr);
        }
    }
    m_bTableBuilt = true;
    m_scr->AddToScr("Инициализация канала ПУ выполнена", KVO_TRACE_INFO);
}

void CDevPu::InitStatePu()
{
    _T_M101* b = m_tM101;
    m_curIndex = 0;
    m_listenDeadline = m_kvCiklNext = m_queueCheckNext = 0;
    m_answerTimeout = b->t1;
    bool listen = (b->optMask & M101_OPT_LISTEN) != 0;
    for (int32_t i = 0; i < m_nStations && i < M101_MAX_STATIONS; ++i) {
        StationSlot& s = m_slots[i];
        s.bWaitAnswer = 0;
        memset(s.bGiAnswer, 0, sizeof s.bGiAnswer);
        s.bLastData = 1;
        iec101::Ft12Reset(s.rx);
        s.rx.len = 0;
        s.rx.pos = 0;
        s.bTuConfirmed = s.bEndInit = s.bGiConfirmed = s.bSyncConfirmed = s.bCyclicPending = 0;
        s.fcbFcv = 0;
        s.giTime = s.syncTime = s.cyclicTime = 0;
        s.bSyncDue = b->timeSynT != 0;
        s.bGiDue = b->timeOz >= 0;
        s.bGiClass2 = 0;
        s.bAlive = 0;
        s.PuPhase = listen ? 0 : 102;
        m_commPrg->WrArchTS(static_cast<int>(b->kpStateTag[i]), false, true);
        m_commPrg->WrArchTS(static_cast<int>(b->chanStateTag), false, true);
    }
    ObrStateRtu();
    m_curSlot = &m_slots[m_curIndex];
    // every command taken ends in one answer
    ResetListQueueTu(true);
}

void CDevPu::ObrStateRtu()
{
    uint8_t alive = 0;
    for (int32_t i = 0; i < m_nStations && i < M101_MAX_STATIONS; ++i)
        if (m_slots[i].bAlive == 1)
            alive = 1;
    m_tM101->bAlive = alive;
}

void CDevPu::Reset()
{
    // the commands first, answered, so that none outlives its tag's
    // descriptor; the maps stay (emptied) for commands routed before the
    // next set-up, which finds no descriptor and refuses them
    ResetListQueueTu(true);
    m_commPrg->ResetAllQueues();
    m_commPrg->ResetAllData();
    for (int i = 0; i < M101_MAX_STATIONS; ++i)
        ResetListTuOut(i);
    m_bTableBuilt = false;
    m_commPrg->ResetDataInList();
    m_commPrg->ResetDataOutList();
    ResetKvCikl();
    m_commPrg->ResetCntrAsduListIn();
    m_commPrg->ResetCntrAsduListOut();
    m_commPrg->ResetCntrAsduListCmd();
}
