// Control station: construction, station table and tag set-up, the reset of
// every station for a new connection, the generic-read queue's release and the
// release of the line's lists.
#include "DevPu.h"

#include <string.h>

#include "ProtoObject.h"
#include "CommPrg103.h"
#include "KvoFormat.h"
#include "DevScr.h"
#include "ServiceTags.h"

namespace {

// The value fits an address field of that many octets (0: there is no field).
bool Fits(int64_t v, uint32_t octets)
{
    // A length of 0 octets means there is no field, so any value fits. One octet allows 0..255,
    // and two or more allow 0..65535. For example, 300 does not fit one octet.
    if (octets == 0)
        return true;
    const int64_t max = octets >= 2 ? 0xFFFF : 0xFF;
    return v >= 0 && v <= max;
}

// The ASDUs that carry an object, and the service functions.
const int32_t kFunctions103[] = {1, 2, 3, 4, 9, 10, 301, 302, 401, 402, 403, 404, 405, 406};

}  // namespace

// The five Vital keys identify the received object. bOpros is a plain flag, so a tag may leave it
// out.
InputTagKeys103::InputTagKeys103()
{
    using namespace kvoshared;
    // what a received object is matched by: kept at 0, the tag would take
    // another object's values
    keys[0] = Vital(IntKey("no", &no, 0, 255));
    // function's own range is only 0, so any other value it accepts has to come from kFunctions103
    // through WithAlso.
    keys[1] = Vital(WithAlso(IntKey("function", &function, 0, 0), kFunctions103));
    keys[2] = Vital(IntKey("typeFun", &typeFun, 0, 255));
    keys[3] = Vital(IntKey("element", &element, 0, 255));
    keys[4] = Vital(IntKey("gin", &gin, 0, 65535));
    keys[5] = FlagKey("bOpros", &bOpros);
}

CDevPu::CDevPu(kvoLine* line, kvoSrvInterface* srv, _T_M103* block, CDevScr* scr, CCommPrg103* prg)
    : m_srv(srv),
      m_line(line),
      hostDriver(nullptr),
      m_scr(scr),
      m_prg(prg),
      m_pT(block),
      bServerMainOld(0),
      answerTimeout(0),
      rxFrame(new uint8_t[M103_RX_FRAME]()),
      m_pCurSlot(nullptr),
      curIndex(0),
      nStations(0),
      m_bTableBuilt(false)
{
    // Every slot starts zero-filled. m_pCurSlot points at slot 0, so the link hooks have a slot
    // before InitPu runs.
    memset(static_cast<void*>(m_slots), 0, sizeof m_slots);
    m_pCurSlot = &m_slots[0];
}

CDevPu::~CDevPu()
{
    // Empties the generic-read queue, which also clears every slot's curGin.
    ResetListQueueGin();
}

void CDevPu::ReadOpisMag()
{
    // All 32 slots are cleared, not just the ones in use. A station dropped since the last reading
    // therefore keeps no stale address or bad-address mark.
    for (StationSlot& s : m_slots) {
        s.asduAddress = 0;
        s.device = 0;
        s.bBadAddress = 0;
    }
    uint32_t n = m_line->nDevices;
    // A line with more devices than slots is traced as an error and cut to the first
    // M103_MAX_STATIONS.
    if (n > M103_MAX_STATIONS) {
        m_scr->AddToScr(KvoFormat("Устройств на линии %u, обрабатываются первые %d", n, M103_MAX_STATIONS).c_str(),
                        KVO_TRACE_ERROR);
        n = M103_MAX_STATIONS;
    }
    nStations = static_cast<int32_t>(n);
    for (uint32_t i = 0; i < n; ++i) {
        StationSlot& s = m_slots[i];
        s.device = static_cast<int32_t>(i);
        kvoDevice* dev = m_line->devices ? m_line->devices[i] : nullptr;
        // read again without the traces of Init; an address outside its
        // field is marked below, so the station is never polled
        int32_t v = 0;
        kvoshared::KeyResult r = kvoshared::KeyAbsent;
        if (dev) {
            // The key is read over the whole int32 range, so a value too big for the field still
            // gets here and is judged by Fits.
            const kvoshared::SettingKey any = kvoshared::IntKey("asduAddress", &v, INT32_MIN, INT32_MAX);
            kvoshared::ReadKeys(m_srv, dev->propHandle, &any, 1, nullptr, std::string(), &r);
        }
        // A device that is missing or lacks the key keeps address 0. Pollable then skips its slot,
        // except slot 0.
        if (r != kvoshared::KeyTaken) {
            m_scr->AddToScr("ReadOpisMagIn. Ошибка чтения asduAddress", KVO_TRACE_ERROR);
            continue;
        }
        // For example, address 300 with asduAddressLength 1 marks the slot bad, and that slot is
        // never polled.
        if (!Fits(v, m_pT->asduAddressLength)) {
            m_scr->AddToScrF(KVO_TRACE_ERROR, "ReadOpisMagIn. Адрес КП:%d не помещается в поле адреса (%u байт). КП не опрашивается",
                             v, m_pT->asduAddressLength);
            s.bBadAddress = 1;
            continue;
        }
        s.asduAddress = static_cast<uint16_t>(v);
    }
}

void CDevPu::CheckAddresses()
{
    const _T_M103* b = m_pT;
    const uint32_t linkLen = b->linkAddressLength;
    // With fewer than two stations, the link field carries the line's linkAddress. A mark here
    // therefore always goes on slot 0.
    if (nStations < 2) {
        // one station: the line's link address goes into the link field
        if (!Fits(b->linkAddress, linkLen)) {
            m_scr->AddToScrF(KVO_TRACE_ERROR,
                             "Адрес канального уровня:%u не помещается в поле адреса (%u байт). КП не опрашивается",
                             b->linkAddress, linkLen);
            m_slots[0].bBadAddress = 1;
        }
        // The line's own asduAddress is checked only when the line has no devices, because only
        // then does InitPu put it in slot 0. A device's address was already checked in
        // ReadOpisMag.
        if (!Fits(b->asduAddress, b->asduAddressLength) && m_line->nDevices == 0) {
            m_scr->AddToScrF(KVO_TRACE_ERROR, "Адрес КП:%u не помещается в поле адреса (%u байт). КП не опрашивается",
                             b->asduAddress, b->asduAddressLength);
            m_slots[0].bBadAddress = 1;
        }
        return;
    }
    // several stations: each station's common address is its link address too,
    // written in the common address's octets where the link field is counted
    if (linkLen == 0 || linkLen != b->asduAddressLength)
        m_scr->AddToScrF(KVO_TRACE_ERROR,
                         "Несколько КП на линии: linkAddressLength=%u и asduAddressLength=%u должны совпадать и быть не 0",
                         linkLen, b->asduAddressLength);
    for (int32_t i = 0; i < nStations; ++i) {
        StationSlot& s = m_slots[i];
        // Stations already marked bad are skipped, so each address error is traced once.
        if (s.bBadAddress || Fits(s.asduAddress, linkLen))
            continue;
        m_scr->AddToScrF(KVO_TRACE_ERROR,
                         "Адрес КП:%d не помещается в поле адреса канального уровня (%u байт). КП не опрашивается",
                         s.asduAddress, linkLen);
        s.bBadAddress = 1;
    }
}

bool CDevPu::ReadTagKeys(const kvoTag* tag, const kvoshared::SettingKey* keys, size_t n)
{
    // every tag key of the plug-in: the input tag's, the frame's output
    // tag's (the line writes none, but reads their values) and "mrid"
    static const std::vector<const char*> known = [] {
        InputTagKeys103 in;
        OutputTagKeys out(3);
        return kvoshared::TagKeyNames({in.Table(), out.Table()});
    }();
    return kvoshared::ReadTagKeys(m_srv, tag, keys, n, known, m_scr, m_prg->m_tracedOnce);
}

// The order matters: the stations are read first, then the single-station fallback is added, then
// the addresses are checked, and only then are link addresses and tags set.
int CDevPu::InitPu()
{
    _T_M103* b = m_pT;
    nStations = 0;
    ReadOpisMag();
    // nStations stays 0 only when the line has no devices. The block's asduAddress then serves as
    // the one station, in slot 0.
    if (nStations == 0) {
        m_slots[0].asduAddress = static_cast<uint16_t>(b->asduAddress);
        m_slots[0].device = 0;
        nStations = 1;
    }
    CheckAddresses();
    // the link address each station is polled by: the line's with one
    // station, else its common address
    for (int32_t i = 0; i < nStations; ++i)
        m_slots[i].linkAddress =
            static_cast<uint16_t>(nStations < 2 ? b->linkAddress : m_slots[i].asduAddress);

    // bindings of an earlier reading go, so a tag no longer of a service
    // function gets no more status or rate writes
    servicetags::Clear(b);
    // Tags are read only for the devices that fit the station table.
    const uint32_t nDev = m_line->nDevices < M103_MAX_STATIONS ? m_line->nDevices : M103_MAX_STATIONS;
    for (uint32_t d = 0; d < nDev; ++d) {
        kvoDevice* dev = m_line->devices ? m_line->devices[d] : nullptr;
        if (!dev)
            continue;
        for (uint32_t t = 0; dev->inTags && t < dev->inCount; ++t) {
            kvoTag* tag = dev->inTags[t];
            if (!tag)
                continue;
            InputTagKeys103 k;
            // A tag whose vital keys cannot be read gets no descriptor, no service binding and no
            // receive-list entry.
            if (!ReadTagKeys(tag, k.keys, k.n))
                continue;
            std::unique_ptr<InputTagDesc103> desc(new InputTagDesc103());
            desc->device = d;
            desc->no = static_cast<uint32_t>(k.no);
            desc->function = static_cast<uint32_t>(k.function);
            desc->typeFun = static_cast<uint32_t>(k.typeFun);
            desc->element = static_cast<uint32_t>(k.element);
            desc->gin = static_cast<uint32_t>(k.gin);
            desc->bOpros = k.bOpros;
            desc->tagId = tag->id;
            servicetags::Bind(b, desc->function, d, tag->id);

            _DataKp* item = new _DataKp();
            item->device = d;
            item->function = desc->function;
            item->no = static_cast<int32_t>(desc->no);
            item->tagId = tag->id;
            // operator[] creates an empty entry for a new tag id. An existing item is freed before
            // it is replaced, so reading the same tag again leaves exactly one item.
            _DataKp*& slot = (*m_prg->m_DataInList)[tag->id];
            delete slot;
            slot = item;
            // The descriptor is also keyed by tag id, so an earlier descriptor for this tag is
            // freed here.
            m_DataWrList[tag->id] = std::move(desc);
        }
        // Output tags only have their keys traced. Each one must already be in the services'
        // output list, and if it is not, an error is traced.
        for (uint32_t t = 0; dev->outTags && t < dev->outCount; ++t) {
            kvoTag* tag = dev->outTags[t];
            if (tag)
                ReadTagKeys(tag, nullptr, 0);
            if (tag && m_prg->m_DataOutList->find(tag->id) == m_prg->m_DataOutList->end())
                m_scr->AddToScrF(KVO_TRACE_ERROR, "N:%d не найден в m_DataOutList", static_cast<int>(tag->id));
        }
    }
    m_bTableBuilt = true;
    m_scr->AddToScr("Инициализация канала ПУ выполнена", KVO_TRACE_INFO);
    return 0;
}

// The index must be below both the station count and the array size. Slot 0 may have address 0
// because it can hold the single-station fallback. For example, slot 3 with address 0 is skipped.
bool CDevPu::Pollable(int i) const
{
    if (i < 0 || i >= nStations || i >= M103_MAX_STATIONS)
        return false;
    const StationSlot& s = m_slots[i];
    // slot 0 is served even without an address
    return !s.bBadAddress && (i == 0 || s.asduAddress != 0);
}

void CDevPu::InitStatePu()
{
    _T_M103* b = m_pT;
    curIndex = 0;
    // The answer timeout is taken from t1. Sync is due when timeSynT is non-zero, interrogation
    // when timeGgi is at least 0, and generic reads when timeGin is at least 0.
    answerTimeout = b->t1;
    for (int32_t i = 0; i < nStations && i < M103_MAX_STATIONS; ++i) {
        StationSlot& s = m_slots[i];
        s.bWaitAnswer = 0;
        iec101::Ft12Reset(s.rx);
        s.rx.len = 0;
        s.rx.pos = 0;
        s.bSyncDone = s.bGiDone = s.bGinDone = 0;
        s.fcbFcv = 0;
        s.syncTime = s.giTime = s.ginTime = 0;
        s.bSyncDue = b->timeSynT != 0;
        s.bGiDue = b->timeGgi >= 0;
        s.bGiClass2 = 0;
        s.bGinDue = b->timeGin >= 0;
        s.bGinClass2 = 0;
        s.PuPhase = 0;
        s.bAlive = 0;
        // Each station's state tag, and the channel state tag, are written as status false.
        m_prg->WrArchTS(static_cast<int>(b->kpStateTag[i]), false, true);
        m_prg->WrArchTS(static_cast<int>(b->chanStateTag), false, true);
    }
    // Every bAlive was just cleared, so the block's alive flag becomes 0 here.
    ObrStateRtu();
    m_pCurSlot = &m_slots[curIndex];
    // Every curGin is cleared together with the queue, so no slot points at a freed request.
    ResetListQueueGin();
}

void CDevPu::ObrStateRtu()
{
    uint8_t alive = 0;
    // The line is alive if at least one station in use has bAlive 1.
    for (int32_t i = 0; i < nStations && i < M103_MAX_STATIONS; ++i)
        if (m_slots[i].bAlive == 1)
            alive = 1;
    m_pT->bAlive = alive;
}

int CDevPu::SearchNextKp()
{
    const int n = nStations < M103_MAX_STATIONS ? nStations : M103_MAX_STATIONS;
    // When no station is pollable, the current index is kept. It is reset to 0 only if it lies
    // outside the array.
    const int next = ft12::NextStation(curIndex, n, [this](int i) { return Pollable(i); });
    if (next >= 0)
        curIndex = next;
    else if (curIndex < 0 || curIndex >= M103_MAX_STATIONS)
        curIndex = 0;
    m_pCurSlot = &m_slots[curIndex];
    return curIndex;
}

// One request is queued for each bOpros descriptor of the current station's device. Each has a
// deadline 60000 ms ahead, cause 42, RII 0, NOG 1 and KOD 1, and FUN and INF are cut to eight
// bits.
void CDevPu::AddQueueGin()
{
    const StationSlot& s = *m_pCurSlot;
    for (const auto& e : m_DataWrList) {
        const InputTagDesc103* d = e.second.get();
        if (!d || !d->bOpros || static_cast<int32_t>(d->device) != s.device)
            continue;
        std::unique_ptr<_DataGin> g(new _DataGin());
        g->deadline = m_prg->GetNewMS64(60000);
        g->asduAddress = s.asduAddress;
        g->fun = static_cast<uint8_t>(d->typeFun);
        g->inf = static_cast<uint8_t>(d->no);
        g->cot = 42;
        g->rii = 0;
        g->nog = 1;
        g->gin = static_cast<uint16_t>(d->gin);
        g->kod = 1;
        if (m_prg->m_bTrDiag && m_prg->m_bTrSend)
            m_scr->AddToScrF(KVO_TRACE_INFO, "В очередь добавлена ГК. Тип:21/%d КП:%d. Адр:%d/%d. RII:%d NOG:%d GIN:%04X KOD:%d",
                             g->cot, g->asduAddress, g->fun, g->inf, g->rii, g->nog, g->gin, g->kod);
        m_ListQueueGin.push_back(std::move(g));
    }
}

void CDevPu::DelHeadGin()
{
    if (m_ListQueueGin.empty())
        return;
    const _DataGin* head = m_ListQueueGin.front().get();
    // Slots that point at the head are cleared before it is freed, so no slot keeps a freed
    // pointer.
    for (StationSlot& s : m_slots)
        if (s.curGin == head)
            s.curGin = nullptr;
    m_ListQueueGin.pop_front();
}

void CDevPu::ResetListQueueGin()
{
    for (StationSlot& s : m_slots)
        s.curGin = nullptr;
    m_ListQueueGin.clear();
}

// Empties the queue, the descriptors and the services' four lists. TableBuilt then reports false
// until InitPu runs again.
void CDevPu::Reset()
{
    ResetListQueueGin();
    m_DataWrList.clear();
    m_prg->ResetDataInList();
    m_prg->ResetDataOutList();
    m_prg->ResetCntrAsduListIn();
    m_prg->ResetCntrAsduListOut();
    m_bTableBuilt = false;
}
