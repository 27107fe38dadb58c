// Tag set-up of the IEC 104 station object: the stations' common addresses,
// input tags with their pair keys and service functions, the transmitted
// tags' last values, and the command tags of both roles.
#include <string.h>

#include "CommPrg104.h"
#include "DevM104.h"
#include "DevScr.h"
#include "ProtoObject.h"
#include "IecTagKeys.h"
#include "Mek104.h"
#include "KvoFormat.h"
#include "ServiceTags.h"

namespace {

// Missing makes ReadOpisMagIn and ReadOpisMagOut stop with 1. Unusable only leaves the station's
// address at 0.
enum class Address { Usable, Missing, Unusable };

// "asduAddress" of a device: missing when absent or not an integer; unusable
// when it is no station's address or does not fit the line's common address
// field (it would be sent cut, as another station's address).
Address ReadAsduAddress(kvoSrvInterface* srv, const kvoDevice* dev, uint32_t caLength, uint16_t* out,
                        int32_t* given)
{
    // The key accepts the whole int32 range, so any integer is taken here and the station's range
    // is tested afterwards.
    int32_t v = 0;
    const kvoshared::SettingKey any = kvoshared::IntKey("asduAddress", &v, INT32_MIN, INT32_MAX);
    kvoshared::KeyResult r = kvoshared::KeyAbsent;
    // With a null device the result stays KeyAbsent, so a null device counts as Missing.
    if (dev)
        kvoshared::ReadKeys(srv, dev->propHandle, &any, 1, nullptr, std::string(), &r);
    if (r != kvoshared::KeyTaken)
        return Address::Missing;
    *given = v;
    // DeviceKey is given a copy, and only its lo and hi bounds are used. Out of range, *given is
    // set but *out is left untouched, so the caller's ca stays 0.
    int32_t ca = v;
    const kvoshared::SettingKey station = CMek104::DeviceKey(&ca, static_cast<int32_t>(caLength));
    if (v < station.lo || v > station.hi)
        return Address::Unusable;
    *out = static_cast<uint16_t>(v);
    return Address::Usable;
}

}  // namespace

// Returns false when the tag's keys were not read; every caller then skips that tag.
bool CDevM104::ReadTagKeys(const kvoTag* tag, const kvoshared::SettingKey* keys, size_t n)
{
    return kvoshared::ReadTagKeys(m_srv, tag, keys, n, IecTagKeyNames(true), m_scr, m_comm->m_tracedOnce);
}

int CDevM104::ReadOpisMagIn()
{
    // Every row of the table is cleared, not just the first n, so rows beyond the device count
    // hold address 0 and device 0.
    for (T_M104_NCI_IN& r : m_NciIn) {
        r.asduAddress = 0;
        r.device = 0;
    }
    // m_nNciIn is a uint8_t, so this clamp is what keeps the count from wrapping.
    const uint32_t n = m_line->nDevices < M104_MAX_STATIONS ? m_line->nDevices : M104_MAX_STATIONS;
    m_nNciIn = static_cast<uint8_t>(n);
    for (uint32_t d = 0; d < n; ++d) {
        uint16_t ca = 0;
        int32_t given = 0;
        const Address a = ReadAsduAddress(m_srv, m_line->devices ? m_line->devices[d] : nullptr,
                                          m_T_M104->asduAddressLength, &ca, &given);
        // Stations read before the failure stay filled; InitKp then sets both counts to 0.
        if (a == Address::Missing) {
            m_scr->AddToScr("ReadOpisMagIn. Ошибка чтения asduAddress", KVO_TRACE_ERROR);
            return 1;
        }
        // a station of address 0 stands for none: the device is skipped
        if (a == Address::Unusable)
            m_scr->AddToScrF(KVO_TRACE_ERROR, "ReadOpisMagIn. Адрес КП:%d недопустим. Устройство Лог.N:%u не обрабатывается",
                             given, d);
        // Also stored for an Unusable address, whose ca is still 0. InitKp and the synchronisation
        // and interrogation walks skip a station of address 0.
        m_NciIn[d].asduAddress = ca;
        m_NciIn[d].device = d;
    }
    return 0;
}

int CDevM104::ReadOpisMagOut()
{
    for (T_M104_NCI_OUT& r : m_NciOut) {
        r.asduAddress = 0;
        r.device = 0;
        // Pending interrogation answers and clock answers of the previous set-up are dropped as
        // well.
        memset(r.bGiPending, 0, sizeof r.bGiPending);
        r.bSyncAnswer = 0;
    }
    const uint32_t n = m_line->nDevices < M104_MAX_STATIONS ? m_line->nDevices : M104_MAX_STATIONS;
    m_nNciOut = static_cast<uint8_t>(n);
    for (uint32_t d = 0; d < n; ++d) {
        uint16_t ca = 0;
        int32_t given = 0;
        // Only Missing stops this pass; an Unusable address is not traced here and stays 0.
        if (ReadAsduAddress(m_srv, m_line->devices ? m_line->devices[d] : nullptr, m_T_M104->asduAddressLength,
                            &ca, &given) == Address::Missing) {
            m_scr->AddToScr("ReadOpisMagOut. Ошибка чтения asduAddress", KVO_TRACE_ERROR);
            return 1;
        }
        m_NciOut[d].asduAddress = ca;
        m_NciOut[d].device = d;
    }
    return 0;
}

// ObrType later finds the item in this map by kind and tag id and overwrites its value there.
void CDevM104::AddListData(const _DataKp* item, int station, uint32_t tagId)
{
    if (!item || station < 0 || station >= M104_MAX_STATIONS)
        return;
    const int kind = Kind104OfType(item->type);
    if (kind < 0) {
        m_scr->AddToScrF(KVO_TRACE_INFO, "Неизвестный тип кадра:%d на передачи. tag:%d", static_cast<int>(item->type),
                         static_cast<int>(item->tagId));
        return;
    }
    // A repeated tag id replaces the earlier copy, which reset frees.
    m_NciOut[station].m_ListData[kind][tagId].reset(new _DataKp(*item));
}

int CDevM104::InitKp()
{
    _T_M104* b = m_T_M104;
    b->bTimeValid = 0;
    b->bTimeValidTag = 0;
    // a tag no longer configured as a service tag gets no more writes
    servicetags::Clear(b);
    // The || short-circuits, so station output rows are read only when the input rows were read.
    if (ReadOpisMagIn() != 0 || ReadOpisMagOut() != 0) {
        // no half-read table is served: the stations count from the next set-up
        m_nNciIn = m_nNciOut = 0;
        return 1;
    }
    // The maps are created once and emptied on each later set-up.
    for (int i = 0; i < StationsIn(); ++i) {
        T_M104_NCI_IN& r = m_NciIn[i];
        if (r.inTagMap)
            r.inTagMap->clear();
        else
            r.inTagMap.reset(new InTagMap104());
        if (r.tuInMap)
            r.tuInMap->clear();
        else
            r.tuInMap.reset(new TuInMap104());
    }

    CCommPrg104* cp = m_comm;
    // The loop runs over every device, not the clamped count, so a device beyond the table is
    // traced instead of silently dropped.
    for (uint32_t d = 0; d < m_line->nDevices; ++d) {
        const kvoDevice* dev = m_line->devices ? m_line->devices[d] : nullptr;
        if (!dev)
            continue;
        if (d >= M104_MAX_STATIONS) {
            m_scr->AddToScrF(KVO_TRACE_ERROR, "Устройство %u за пределами таблицы из %d КП. Не обрабатываю", d,
                             M104_MAX_STATIONS);
            continue;
        }
        // a device without a station's address has no tags (ReadOpisMagIn
        // told it)
        if (m_NciIn[d].asduAddress == 0)
            continue;
        InTagMap104& inTags = *m_NciIn[d].inTagMap;
        for (uint32_t i = 0; i < dev->inCount && dev->inTags; ++i) {
            const kvoTag* tag = dev->inTags[i];
            if (!tag)
                continue;
            InputTagKeys k(b->NoLength, true);
            if (!ReadTagKeys(tag, k.keys, k.n))
                continue;
            InputTagDesc104 v;
            memset(&v, 0, sizeof v);
            v.no = static_cast<uint32_t>(k.no);
            v.no_d = static_cast<uint32_t>(k.no_d);
            v.function = static_cast<uint32_t>(k.function);
            v.bIN = k.bIN;
            v.bSign = k.bSign;
            v.tagId = tag->id;
            // no fills the low 32 bits and no_d the high 32 bits. For example, no = 5 and no_d = 6
            // give 0x0000000600000005.
            v.pairKey = static_cast<uint64_t>(v.no) | static_cast<uint64_t>(v.no_d) << 32;
            servicetags::Bind(b, v.function, d, tag->id);

            // a second tag at one address replaces the first (later wins)
            std::unique_ptr<InputTagDesc104>& slot = inTags[v.no];
            if (slot)
                m_scr->AddToScrF(KVO_TRACE_ERROR, "Ошибка в T_M104_NCI_IN. Перекрытие адресов. Лог.N:%d Адрес:%d",
                                 static_cast<int>(d), static_cast<int>(v.no));
            else
                slot.reset(new InputTagDesc104());
            *slot = v;
            if (v.no_d != 0) {
                // A key with zero low bits cannot equal a plain address, since no_d is non-zero
                // here. For example, no_d = 6 gives 0x600000000.
                const uint64_t key = static_cast<uint64_t>(v.no_d) << 32;
                if (inTags.count(key))
                    m_scr->AddToScrF(KVO_TRACE_ERROR, "Ошибка в T_M104_NCI_IN. Перекрытие адресов. Лог.N:%d Адрес:%d",
                                     static_cast<int>(d), static_cast<int>(v.no_d));
                else
                    inTags[key].reset(new InputTagDesc104(v));
            }

            _DataKp* item = new _DataKp();
            item->device = d;
            item->function = v.function;
            item->no = static_cast<int32_t>(v.no);
            item->tagId = tag->id;
            _DataKp*& entry = (*cp->m_DataInList)[tag->id];
            // Deleting the earlier entry of the same tag id keeps a repeated set-up from holding
            // two items for one tag.
            delete entry;
            entry = item;
        }

        for (uint32_t i = 0; i < dev->outCount && dev->outTags; ++i) {
            const kvoTag* tag = dev->outTags[i];
            if (!tag)
                continue;
            // the frame's value list read the keys; unknown ones are told here
            ReadTagKeys(tag, nullptr, 0);
            DataKpMap::iterator it = cp->m_DataOutList->find(tag->id);
            // A tag refused when the value list was read is skipped quietly; one never seen at all
            // is an error.
            if (it == cp->m_DataOutList->end() && cp->m_skippedOut.count(tag->id))
                continue;   // its address was refused (traced)
            if (it == cp->m_DataOutList->end() || !it->second) {
                m_scr->AddToScrF(KVO_TRACE_INFO, "N:%d не найден в m_DataOutList", static_cast<int>(tag->id));
                // One missing output tag ends the whole set-up with the counts already set, and
                // the devices after it are left unread.
                return 1;
            }
            const _DataKp* entry = it->second;
            AddListData(entry, static_cast<int>(d), tag->id);
            // A function 99 tag marks time validity. The flag is set only for an initialised value
            // of exactly 1.0; OnEvKvoTagPass updates both flags afterwards.
            if (entry->function == 99) {
                b->bTimeValidTag = 1;
                if (entry->bInit && entry->value == 1.0)
                    b->bTimeValid = 1;
            }
        }

        TuInMap104& tuIn = *m_NciIn[d].tuInMap;
        for (uint32_t i = 0; i < dev->cmdCount && dev->cmdTags; ++i) {
            const kvoTag* tag = dev->cmdTags[i];
            if (!tag)
                continue;
            CommandTagKeys k(b->NoLength);
            if (!ReadTagKeys(tag, k.keys, k.n))
                continue;
            TuInDesc v = {};
            v.function = static_cast<uint32_t>(k.function);
            v.no = static_cast<uint32_t>(k.no);
            v.tagId = tag->id;
            // Command tags are keyed by address alone; of two tags at one address, the later one
            // stays.
            std::unique_ptr<TuInDesc>& slot = tuIn[v.no];
            if (slot)
                m_scr->AddToScrF(KVO_TRACE_ERROR, "Ошибка. Перекрытие принимаемых адресов ТУ. Лог.N:%d Адрес:%d",
                                 static_cast<int>(d), static_cast<int>(v.no));
            else
                slot.reset(new TuInDesc());
            *slot = v;
        }

        TuOutMap& tuOut = m_NciOut[d].m_ListTuOut;
        for (uint32_t i = 0; i < dev->passCount && dev->passTags; ++i) {
            const kvoTag* tag = dev->passTags[i];
            if (!tag)
                continue;
            PassTagKeys k(b->NoLength);
            if (!ReadTagKeys(tag, k.keys, k.n))
                continue;
            // Pass tags of a device go to that station's output list m_ListTuOut.
            AddPassTag(tuOut, k, tag->id, static_cast<int>(d), m_scr);
        }
    }
    return 0;
}
