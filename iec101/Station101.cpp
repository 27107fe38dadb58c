// Tag set-up that both station objects of an IEC 101 line share.
#include "Station101.h"

#include "DevScr.h"
#include "ProtoObject.h"
#include "ServiceTags.h"
#include "IecTagKeys.h"

bool CStation101::ReadTagKeys(const kvoTag* tag, const kvoshared::SettingKey* keys, size_t n)
{
    return kvoshared::ReadTagKeys(m_srv, tag, keys, n, IecTagKeyNames(false), m_scr, m_commPrg->m_tracedOnce);
}

void CStation101::AddInputTag(kvoTag* tag, uint32_t station, bool keyByTagId)
{
    // A null tag, or one whose keys give no usable address, registers nothing.
    if (!tag)
        return;
    _T_M101* b = m_tM101;
    InputTagKeys k(b->noLength, false);
    if (!ReadTagKeys(tag, k.keys, k.n))
        return;
    InputTagDesc desc = {};
    desc.device = station;
    desc.no = static_cast<uint32_t>(k.no);
    desc.function = static_cast<uint32_t>(k.function);
    desc.bIN = k.bIN;
    desc.bSign = k.bSign;
    desc.tagId = tag->id;
    // Functions 301 and 401 to 406 are per-station service tags. A failed bind is traced only for
    // these, and only when the station index lies past the table, e.g. station M101_MAX_STATIONS
    // with function 403.
    const bool perStation = desc.function == 301 || (desc.function >= 401 && desc.function <= 406);
    if (!servicetags::Bind(b, desc.function, station, tag->id) && perStation && station >= M101_MAX_STATIONS)
        m_scr->AddToScrF(KVO_TRACE_ERROR, "Устройство %u за пределами таблицы из %d КП. Служебный тег:%d не привязан",
                         station, M101_MAX_STATIONS, static_cast<int>(tag->id));
    // The descriptor is stored even when binding failed.
    m_commPrg->AddDataWr(keyByTagId ? tag->id : desc.no, desc);
    _DataKp* item = new _DataKp();
    item->device = station;
    item->function = desc.function;
    item->no = static_cast<int32_t>(desc.no);
    item->tagId = tag->id;
    // Any item already under this tag id is deleted and replaced, so registering a tag twice
    // leaves one item.
    _DataKp*& slot = (*m_commPrg->m_DataInList)[tag->id];
    delete slot;
    slot = item;
}

void CStation101::AddOutputTags(const kvoDevice* dev)
{
    // A device without an out-tag array adds nothing, whatever outCount says.
    for (uint32_t t = 0; t < dev->outCount && dev->outTags; ++t) {
        kvoTag* tag = dev->outTags[t];
        if (!tag)
            continue;
        // the frame's value list read the keys; unknown ones are told here
        ReadTagKeys(tag, nullptr, 0);
        auto it = m_commPrg->m_DataOutList->find(tag->id);
        // A tag missing from m_DataOutList is skipped quietly when its id is in m_skippedOut.
        // Otherwise, as with a null entry, an error is traced.
        if (it == m_commPrg->m_DataOutList->end() && m_commPrg->m_skippedOut.count(tag->id))
            continue;   // its address was refused (traced)
        if (it == m_commPrg->m_DataOutList->end() || !it->second) {
            m_scr->AddToScr(KvoFormat("N:%d не найден в m_DataOutList", static_cast<int>(tag->id)).c_str(),
                            KVO_TRACE_ERROR);
            continue;
        }
        AddListData(it->second, tag->id);
    }
}

// Built from the settings block on each call, so the header helpers below follow the block as it
// is at that moment.
iec101::Lengths CStation101::LineLengths() const
{
    const _T_M101* b = m_tM101;
    iec101::Lengths l;
    // Init admits supported lengths only; anything else keeps the defaults
    l.Set(b->linkAddressLength, b->cotLength, b->asduAddressLength, b->noLength);
    return l;
}

unsigned CStation101::AddCause(uint8_t* at, uint16_t cause) const
{
    return iec101::AddCause(at, cause, LineLengths());
}
unsigned CStation101::AddKpOut(uint8_t* at) const { return iec101::AddCa(at, m_tM101->asduAddressOut, LineLengths()); }
unsigned CStation101::AddAddr(uint8_t* at, uint32_t ioa) const { return iec101::AddAddr(at, ioa, LineLengths()); }
