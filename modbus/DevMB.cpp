// Device layer: construction, unit table and tag set-up, unit and channel
// state, the redundancy and rate step, the no-write window and the answers to
// commands.
#include "DevMB.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "ProtoObject.h"
#include "CommPrgMB.h"
#include "DevScr.h"
#include "Framing.h"
#include "MB.h"
#include "MbCodec.h"
#include "ServiceTags.h"

namespace {

// Largest count a read of that function may ask for, so that every expected
// answer fits a Modbus frame and the buffers; 0: the function is no read.
uint32_t MaxCount(uint32_t function)
{
    // Each limit keeps the answer's data within one Modbus frame: 2000 bits and 125 registers both
    // take 250 data bytes.
    switch (function) {
    case 1:
    case 2:
        return 2000;
    case 3:
    case 4:
        return 125;
    case 103:
    case 104:
        return 62;
    default:
        return 0;
    }
}

}  // namespace

// The receive buffer comes from calloc, so it starts zeroed, and a failed allocation throws
// bad_alloc. The five framing objects share the line, the block and the common services.
CDevMB::CDevMB(kvoLine* line, kvoSrvInterface* srv, _T_MB* block, CDevScr* scr, CCommPrgMB* prg)
    : m_srv(srv),
      m_line(line),
      hostDriver(nullptr),
      m_scr(scr),
      m_prg(prg),
      m_protocol(nullptr),
      m_rxBuffer(static_cast<uint8_t*>(calloc(MB_RX_BUF, 1))),
      m_nUnits(0),
      m_ignoreCount(0),
      m_nextCycle(0),
      m_slaveDeadline(0),
      m_clientDeadline(0),
      m_noWriteUntil(0),
      m_devRtuM(nullptr),
      m_devRtuS(nullptr),
      m_devTcpM(nullptr),
      m_devTcpS(nullptr),
      m_devAscii(nullptr),
      m_pT(block),
      m_bServerMainOld(0),
      m_bTableBuilt(false),
      m_mapGen(0)
{
    if (!m_rxBuffer)
        throw std::bad_alloc();
    // Every unit slot starts zeroed until ReadOpisMag fills it.
    memset(m_unitSlot, 0, sizeof m_unitSlot);
    m_devRtuM = new CDevRtuM(line, srv, block, scr, prg);
    m_devRtuS = new CDevRtuS(line, srv, block, scr, prg);
    m_devTcpM = new CDevTcpM(line, srv, block, scr, prg);
    m_devTcpS = new CDevTcpS(line, srv, block, scr, prg);
    m_devAscii = new CDevAscii(line, srv, block, scr, prg);
}

CDevMB::~CDevMB()
{
    delete m_devRtuM;
    delete m_devRtuS;
    delete m_devTcpM;
    delete m_devTcpS;
    delete m_devAscii;
    // Empties the request map and bumps m_mapGen before the buffer is freed.
    ResetDataWrList();
    free(m_rxBuffer);
    m_rxBuffer = nullptr;
}

uint64_t CDevMB::ReqKey(uint32_t no, uint32_t function, uint32_t device, uint32_t offset)
{
    // The fields are added rather than ORed. They stay apart while no and function fit 16 bits and
    // device fits 8 bits. Example: no 100, function 3, device 2, offset 0 gives 100 + 196608 +
    // 8589934592 = 8590131300. Key order is therefore offset, then device, then function, then
    // address.
    return static_cast<uint64_t>(no) + (static_cast<uint64_t>(function) << 16) +
           (static_cast<uint64_t>(device) << 32) + (static_cast<uint64_t>(offset) << 40);
}

uint16_t CDevMB::SubOverShort(uint16_t v) { return mbcodec::SubOverShort(v); }
uint32_t CDevMB::SubOverInt(uint32_t v) { return mbcodec::SubOverInt(v); }
uint32_t CDevMB::SubOverFloatLowWord(uint32_t v) { return mbcodec::SubOverFloatLowWord(v); }

// The same driver record goes to this layer and to each of the five framing objects.
void CDevMB::SetDriver(kvoDriver* drv)
{
    hostDriver = drv;
    m_devRtuM->SetDriver(drv);
    m_devRtuS->SetDriver(drv);
    m_devTcpM->SetDriver(drv);
    m_devTcpS->SetDriver(drv);
    m_devAscii->SetDriver(drv);
}

// ---- set-up --------------------------------------------------------------------

void CDevMB::ReadOpisMag()
{
    // All MB_MAX_UNITS slots are cleared, so slots past the device count keep address 0 and device
    // 0.
    for (UnitSlot& u : m_unitSlot) {
        u.unitAddress = 0;
        u.device = 0;
    }
    uint32_t n = m_line->nDevices;
    if (n > MB_MAX_UNITS) {
        m_scr->AddToScrF(KVO_TRACE_ERROR, "Устройств на линии %u, обрабатываются первые %d", n, MB_MAX_UNITS);
        n = MB_MAX_UNITS;
    }
    m_nUnits = static_cast<int32_t>(n);
    for (uint32_t i = 0; i < n; ++i) {
        UnitSlot& u = m_unitSlot[i];
        // Slot i stays tied to device i even when its address is refused; that slot then keeps
        // unit address 0.
        u.device = i;
        kvoDevice* dev = m_line->devices ? m_line->devices[i] : nullptr;
        int32_t v = 0;
        uint8_t bBst = 0;
        if (!CMB::UnitOf(m_srv, dev, m_pT->module, &v, &bBst)) {
            // without it the unit would be the broadcast address or another
            // unit's, cut to 8 bits: the device is skipped (InitPu)
            m_scr->AddToScrF(KVO_TRACE_ERROR,
                             "ReadOpisMagIn. Устройство Лог.N:%u: нет допустимого addressUnit (%s). Устройство не "
                             "обрабатывается",
                             i, m_pT->module == MB_TCP_MASTER || m_pT->module == MB_TCP_SLAVE ? "0..255" : "1..247");
            continue;
        }
        u.unitAddress = static_cast<uint32_t>(v);
    }
}

void CDevMB::AddInputTag(kvoTag* tag, uint32_t device, uint32_t addressUnit)
{
    InputTagKeysMB k;
    if (!m_prg->ReadTagKeys(tag, k.keys, k.n) || !m_prg->AddressUsable(tag->id, k.no))
        return;
    std::unique_ptr<_DataWr> desc(new _DataWr());
    // m_pT->bBst holds the value InitPu stored for this device just before the call.
    desc->bBst = m_pT->bBst;
    desc->addressUnit = addressUnit;
    desc->device = device;
    desc->no = static_cast<uint32_t>(k.no);
    desc->function = static_cast<uint32_t>(k.function);
    desc->count = static_cast<uint32_t>(k.count);
    desc->offset = static_cast<uint32_t>(k.offset);
    desc->typeVal = static_cast<uint32_t>(k.typeVal);
    desc->bOpros = k.bOpros;
    desc->bRegInp = k.bRegInp;
    desc->tagId = tag->id;
    // A bad count or function only stops polling. The tag still enters the request map and the
    // input list. Example: function 3 with count 200 exceeds 125, so bOpros becomes 0; function 5
    // has a limit of 0, so it is never polled.
    const uint32_t max = MaxCount(desc->function);
    if (desc->bOpros && !max) {
        m_scr->AddToScrF(KVO_TRACE_ERROR, "Тег:%d. Функция %d не имеет запроса чтения. Не опрашивается",
                         static_cast<int>(tag->id), static_cast<int>(desc->function));
        desc->bOpros = 0;
    }
    if (desc->bOpros && max && desc->count > max) {
        m_scr->AddToScrF(KVO_TRACE_ERROR, "Тег:%d. Количество count=%d больше допустимого %u для функции %d. Не опрашивается",
                         static_cast<int>(tag->id), static_cast<int32_t>(desc->count), max,
                         static_cast<int>(desc->function));
        desc->bOpros = 0;
    }
    servicetags::Bind(m_pT, desc->function, device, tag->id);

    mb::_DataKp* item = new mb::_DataKp();
    item->device = device;
    item->function = desc->function;
    item->no = desc->no;
    item->tagId = tag->id;
    // The input list is keyed by tag id, and an older item for the same id is freed.
    mb::_DataKp*& slot = (*m_prg->m_DataInList)[tag->id];
    delete slot;
    slot = item;
    // a later tag with the same key takes the entry
    m_reqMap[ReqKey(desc->no, desc->function, device, desc->offset)] = std::move(desc);
}

void CDevMB::AddCommandTag(kvoTag* tag, uint32_t device, uint32_t addressUnit)
{
    OutputTagKeysMB k;
    if (!m_prg->ReadTagKeys(tag, k.keys, k.n) || !m_prg->AddressUsable(tag->id, k.no))
        return;
    const int32_t no = k.no, function = k.function, typeVal = k.typeVal;
    // A command tag id seen twice is traced, and its item is reset to defaults and refilled rather
    // than allocated again.
    mb::_DataKp*& slot = (*m_prg->m_TuOutList)[tag->id];
    if (slot) {
        m_scr->AddToScrF(KVO_TRACE_ERROR, "Ошибка. Перекрытие передаваемых адресов ТУ. Лог.N:%d Тег:%d",
                         static_cast<int>(device), static_cast<int>(tag->id));
        *slot = mb::_DataKp();
    } else {
        slot = new mb::_DataKp();
    }
    // The command item's deadline is set to the current time.
    slot->deadline = m_prg->GetNewMS64(0);
    slot->bBst = m_pT->bBst;
    slot->addressUnit = addressUnit;
    slot->device = device;
    slot->function = static_cast<uint32_t>(function);
    slot->no = static_cast<uint32_t>(no);
    slot->typeVal = static_cast<uint32_t>(typeVal);
    slot->tagId = tag->id;
}

int CDevMB::InitPu()
{
    _T_MB* b = m_pT;
    m_nUnits = 0;
    b->regValue = 0;
    ReadOpisMag();
    // When no device gives a usable unit, one slot is made from the block's own addressUnit on
    // device 0, so the unit table is never empty.
    if (m_nUnits == 0) {
        m_unitSlot[0].unitAddress = b->addressUnit;
        m_unitSlot[0].device = 0;
        m_nUnits = 1;
    }
    // bindings of an earlier reading go, so a tag no longer of a service
    // function gets no more status or rate writes
    servicetags::Clear(b);
    const uint32_t nDev = m_line->nDevices < MB_MAX_UNITS ? m_line->nDevices : MB_MAX_UNITS;
    for (uint32_t d = 0; m_line->devices && d < nDev; ++d) {
        kvoDevice* dev = m_line->devices[d];
        if (!dev)
            continue;
        int32_t addressUnit = 0;
        uint8_t bBst = 0;
        const bool usable = CMB::UnitOf(m_srv, dev, b->module, &addressUnit, &bBst);
        // bBst is stored per device before the usability check; AddInputTag and AddCommandTag read
        // it from the block.
        b->bBst = bBst;
        // a device without a usable unit address has no requests and no
        // commands (ReadOpisMag told it)
        if (!usable)
            continue;
        for (uint32_t t = 0; dev->inTags && t < dev->inCount; ++t)
            if (dev->inTags[t])
                AddInputTag(dev->inTags[t], d, static_cast<uint32_t>(addressUnit));
        // Output tags are only checked against m_DataOutList, which ReadDataKp fills. If
        // ReadDataKp has not run first, every output tag is traced as missing.
        for (uint32_t t = 0; dev->outTags && t < dev->outCount; ++t) {
            kvoTag* tag = dev->outTags[t];
            if (tag && m_prg->m_DataOutList->find(tag->id) == m_prg->m_DataOutList->end())
                m_scr->AddToScrF(KVO_TRACE_ERROR, "N:%d не найден в m_DataOutList", static_cast<int>(tag->id));
        }
        for (uint32_t t = 0; dev->passTags && t < dev->passCount; ++t)
            if (dev->passTags[t])
                AddCommandTag(dev->passTags[t], d, static_cast<uint32_t>(addressUnit));
    }
    // m_bTableBuilt and the bumped m_mapGen show that the map was rebuilt.
    m_bTableBuilt = true;
    ++m_mapGen;
    m_scr->AddToScr("Инициализация канала выполнена", KVO_TRACE_INFO);
    return 0;
}

void CDevMB::ResetDataWrList()
{
    m_reqMap.clear();
    ++m_mapGen;
}

void CDevMB::Reset()
{
    // ResetDataWrList also bumps m_mapGen, so a running master cycle sees the change.
    ResetDataWrList();
    m_prg->ResetDataInList();
    m_prg->ResetDataOutList();
    m_prg->ResetTuOutList();
    m_prg->ResetCntrAsduListIn();
    m_prg->ResetCntrAsduListOut();
    m_bTableBuilt = false;
}

// ---- state -----------------------------------------------------------------------

void CDevMB::WriteUnitState(int slot, bool alive)
{
    // The slot's status tag id comes from the block's kpStateTag table.
    m_prg->WrArchTS(static_cast<int>(m_pT->kpStateTag[slot]), alive, true);
}

void CDevMB::ObrStateKp()
{
    _T_MB* b = m_pT;
    for (int32_t i = 0; i < m_nUnits && i < MB_MAX_UNITS; ++i) {
        UnitSlot& u = m_unitSlot[i];
        // Only a slot whose new state differs from its current state is handled.
        if (u.bAlive == u.newState)
            continue;
        if (u.bAlive) {
            // A loss is confirmed only once failCount reaches repeat. With repeat 3, a failCount
            // of 2 is traced as a repeat and the unit stays alive; at 3 the unit is lost.
            if (u.failCount < static_cast<int32_t>(b->repeat)) {
                m_scr->AddToScrF(KVO_TRACE_ERROR, "Состояние КП:%d. Повтор:%d", static_cast<int>(u.unitAddress),
                                 u.failCount);
                continue;
            }
            u.bAlive = 0;
            WriteUnitState(i, false);
            // Resetting m_ignoreCount makes ObrReq drop the first answers after a loss.
            m_ignoreCount = 0;
            m_scr->AddToScrF(KVO_TRACE_ERROR, "Пропадание КП:%d/%d", static_cast<int>(u.unitAddress), u.failCount);
            continue;
        }
        u.bAlive = 1;
        WriteUnitState(i, true);
        // A recovered unit puts the channel in reserve only when redundancy is on (bNoRed 0) and
        // GetM_S is false. Otherwise the channel is main, and its TS is written as 1.
        const bool reserve = !b->bNoRed && !m_prg->GetM_S();
        b->chanState = reserve ? MB_CHAN_RESERVE : MB_CHAN_MAIN;
        m_prg->WrArchTS(static_cast<int>(b->chanStateTag), !reserve, true);
        m_scr->AddToScrF(KVO_TRACE_ERROR, reserve ? "Восстановление КП:%d. Состояние резервный"
                                                  : "Восстановление КП:%d. Состояние основной",
                         static_cast<int>(u.unitAddress));
    }
}

void CDevMB::ObrStateRtu()
{
    uint8_t alive = 0;
    // A single alive unit is enough to mark the block alive.
    for (int32_t i = 0; i < m_nUnits && i < MB_MAX_UNITS; ++i)
        if (m_unitSlot[i].bAlive)
            alive = 1;
    m_pT->bAlive = alive;
    if (!alive)
        m_pT->regValue = 0;
}

void CDevMB::LoseUnits(bool channelTs)
{
    // With m_nUnits at 0, nothing is written, not even the channel TS.
    for (int32_t i = 0; i < m_nUnits && i < MB_MAX_UNITS; ++i) {
        m_unitSlot[i].bAlive = 0;
        m_unitSlot[i].failCount = 0;
        WriteUnitState(i, false);
        if (channelTs)
            m_prg->WrArchTS(static_cast<int>(m_pT->chanStateTag), false, true);
    }
}

void CDevMB::InitStatePu()
{
    _T_MB* b = m_pT;
    // Ignore count and cycle and slave deadlines return to 0, every unit is lost with the channel
    // TS written, and the block is marked not alive.
    m_ignoreCount = 0;
    m_nextCycle = 0;
    m_slaveDeadline = 0;
    LoseUnits(true);
    b->bAlive = 0;
    b->regValue = 0;
}

void CDevMB::ConnectionTaken()
{
    // The deadline is GetNewMS64 with timeTO_0, counted from this connect.
    m_clientDeadline = m_prg->GetNewMS64(m_pT->timeTO_0);
}

void CDevMB::DropStray(CDevChanMB* io)
{
    // The transport is flushed only when a driver is set and its state has KVO_DRV_READ; otherwise
    // nothing is read.
    if (hostDriver && (kvoDriverState(hostDriver) & KVO_DRV_READ))
        io->Flush();
}

int CDevMB::ThreadLive()
{
    CCommPrgMB* prg = m_prg;
    // The queue's expiry check is passed as a callback that captures only the prg pointer.
    return ThreadLiveT(m_line, prg, m_scr, m_pT, [prg] { prg->CheckQueueTO(); });
}

void CDevMB::StartNoWriteWindow()
{
    // The window ends timeTO_R after this call.
    m_noWriteUntil = m_prg->GetNewMS64(m_pT->timeTO_R);
}

bool CDevMB::InNoWriteWindow(int64_t* leftMs)
{
    const int64_t now = m_prg->GetNewMS64(0);
    // leftMs is written only while the window lasts. Example: now 1000 and m_noWriteUntil 1500
    // give true with 500.
    if (now >= m_noWriteUntil)
        return false;
    *leftMs = m_noWriteUntil - now;
    return true;
}

void CDevMB::TuAckNack(uint32_t tagId, uint8_t value, bool ack)
{
    // The tag is looked up among the line's tags by its id, and an unknown id is only traced.
    kvoTag* tag = m_prg->FindLineTag(tagId);
    if (!tag) {
        m_scr->AddToScrF(KVO_TRACE_ERROR, "TuAckNack. Тег:%d == NULL", static_cast<int>(tagId));
        return;
    }
    if (tag->kind != KVO_CMD_PASS) {
        m_scr->AddToScrF(KVO_TRACE_ERROR, "TuAckNack. Необрабатываемый тип тега:%d/%d", static_cast<int>(tagId),
                         static_cast<int>(tag->kind));
        return;
    }
    m_scr->AddToScrF(KVO_TRACE_ERROR, "Квитанция ТУ:%s. Тег:%d", ack ? "OK" : "NOK", static_cast<int>(tagId));
    m_prg->AnswerCommand(tag, value, ack);
}
