// Modbus common services: trace bits, output tags and images, write queue.
#include "CommPrgMB.h"

#include <vector>

#include "ProtoObject.h"
#include "DevScr.h"
#include "MB.h"
#include "MbCodec.h"

// The settings file name that the constructor hands to Start once the members are set.
const char* const CCommPrgMB::kIniFile = "KvoOrvMB.ini";

// m_bTrPollCycle starts at 0, and the settings read by Start can switch it on. m_TuOutList is
// owned here: it is allocated in this list and freed by the destructor.
CCommPrgMB::CCommPrgMB(kvoLine* line, kvoSrvInterface* srv, CDevScr* scr)
    : CCommPrgT<mb::_DataKp>(line, srv, scr), m_bTrPollCycle(0), m_TuOutList(new ItemMap)
{
    // the start uses this class's bits
    Start(kIniFile);
}

CCommPrgMB::~CCommPrgMB()
{
    // The command items are freed before the map that holds them is deleted.
    ResetTuOutList();
    delete m_TuOutList;
    m_TuOutList = nullptr;
}

// The table is built once per process on the first call and kept in a static vector, so the
// pointer returned stays valid for the whole run.
const TraceBitDesc* CCommPrgMB::TraceBits(size_t* count) const
{
    // the frame's rows with the poll cycle (bit 8) after the queue bit
    static const std::vector<TraceBitDesc> rows = [this] {
        static const TraceBitDesc kPollCycle = {8, "Бит 9 - Трассировка цикла опроса",
                                                "Включена трассировка цикла опроса"};
        size_t n = 0;
        const TraceBitDesc* all = CCommPrgBase::TraceBits(&n);
        std::vector<TraceBitDesc> v;
        for (size_t i = 0; i < n; ++i) {
            // The poll-cycle row goes before the first base row whose bit is above 8, and only
            // while the last row taken is below 8. With base bits 0..7 and 9..15, it is inserted
            // once before bit 9; bit 10 then sees 9 last and inserts nothing. If no base bit
            // exceeds 8, the row is never added.
            if (all[i].bit > 8 && (v.empty() || v.back().bit < 8))
                v.push_back(kPollCycle);
            v.push_back(all[i]);
        }
        return v;
    }();
    *count = rows.size();
    return rows.data();
}

unsigned char* CCommPrgMB::TraceSwitch(unsigned bit)
{
    // Only bit 8 is served by this class; every other bit is resolved by the base class.
    return bit == 8 ? &m_bTrPollCycle : CCommPrgBase::TraceSwitch(bit);
}

namespace {

// Functions a tag may name: the reads and writes, 32-bit reads, and the
// service functions.
const int32_t kFunctionsMB[] = {15, 16, 103, 104, 301, 302, 401, 402, 403, 404, 405, 406};
// Elements of a value besides bits 0..31: the whole bit field.
const int32_t kWholeField[] = {99};

}  // namespace

// Each key binds a name to the field it fills. The "no" key accepts any int32 here, and its
// 0..65535 limit is enforced later by AddressUsable.
InputTagKeysMB::InputTagKeysMB()
{
    using namespace kvoshared;
    // an address of another type would poll register 0: the tag is skipped;
    // its range is checked with the images (AddressUsable)
    keys[0] = Vital(WithRange(IntKey("no", &no, INT32_MIN, INT32_MAX), "0..65535"));
    // Besides 0..6, the function key also accepts each value listed in kFunctionsMB.
    keys[1] = WithAlso(IntKey("function", &function, 0, 6), kFunctionsMB);
    // its largest value follows the function (checked at the set-up)
    keys[2] = WithRange(IntKey("count", &count, INT32_MIN, INT32_MAX), "up to 2000 (1, 2), 125 (3, 4), 62 (103, 104)");
    // Bit offsets 0..31 are accepted, and 99 is accepted as the whole-field element.
    keys[3] = Vital(WithAlso(IntKey("offset", &offset, 0, 31), kWholeField));
    keys[4] = IntKey("typeVal", &typeVal, 0, 21);
    keys[5] = FlagKey("bOpros", &bOpros);
    keys[6] = FlagKey("bRegInp", &bRegInp);
}

// Output and command tags have no count, offset or poll keys, so three keys fill the table.
OutputTagKeysMB::OutputTagKeysMB()
{
    using namespace kvoshared;
    keys[0] = Vital(WithRange(IntKey("no", &no, INT32_MIN, INT32_MAX), "0..65535"));
    keys[1] = WithAlso(IntKey("function", &function, 0, 6), kFunctionsMB);
    keys[2] = IntKey("typeVal", &typeVal, 0, 21);
}

bool CCommPrgMB::ReadTagKeys(const kvoTag* tag, const kvoshared::SettingKey* keys, size_t n)
{
    // The known names are the union of the input and output tables, built once, so a key that
    // belongs to either tag kind is not taken as unknown.
    static const std::vector<const char*> known = [] {
        InputTagKeysMB in;
        OutputTagKeysMB out;
        return kvoshared::TagKeyNames({in.Table(), out.Table()});
    }();
    return kvoshared::ReadTagKeys(m_srv, tag, keys, n, known, m_scr, m_tracedOnce);
}

bool CCommPrgMB::AddressUsable(uint32_t tagId, int64_t no)
{
    // The check runs on int64, so a negative "no" such as -1 is refused here instead of wrapping
    // to a large address when it is later cast to uint32.
    if (no >= 0 && no < MB_IMAGE_SIZE)
        return true;
    m_scr->AddToScrF(KVO_TRACE_ERROR, "Тег:%d. Адрес no=%lld вне диапазона 0..65535. Тег не обрабатывается",
                     static_cast<int>(tagId), static_cast<long long>(no));
    return false;
}

RegisterCell* CCommPrgMB::Cell(uint32_t function, uint32_t no)
{
    // Functions 1, 2 and 5 address the bit image; every other function, 3 for example, addresses
    // the register image.
    const bool bits = function == 1 || function == 2 || function == 5;
    return bits ? m_bitImage.Make(no) : m_regImage.Make(no);
}

void CCommPrgMB::UpdateCell(const mb::_DataKp& item)
{
    RegisterCell* c = Cell(item.function, item.no);
    // An address with no cell in the image leaves nothing to update.
    if (!c)
        return;
    c->value16 = item.value16;
    c->value16b = item.value16b;
    c->valueF = item.valueF;
    c->value = item.value;
    c->flags = static_cast<uint32_t>(item.flags);
    c->dt = item.dt;
    c->dtcp = item.dtcp;
}

void CCommPrgMB::SetValue(mb::_DataKp& item, const kvoVariant* v)
{
    if (!v)
        return;
    item.dt = v->DT;
    item.dtcp = v->DTCP;
    item.value = dVar(v);
    item.valueF = mbcodec::ToFloat(item.value);
    // Both 16-bit fields get the same wire form of the double.
    item.value16 = item.value16b = mbcodec::Wire16(item.value);
    item.flags = v->FLAG;
}

int CCommPrgMB::ReadDataKp()
{
    m_scr->AddToScr("Выполняю чтение данных тег...", KVO_TRACE_INFO);
    // The list is emptied first, so the rebuilt list holds only the current output tags.
    ResetDataOutList();
    uint32_t nDev = m_line ? m_line->nDevices : 0;
    // The count is capped at MB_MAX_UNITS, so devices beyond that limit get no output items here.
    if (nDev > MB_MAX_UNITS)
        nDev = MB_MAX_UNITS;   // the unit table's trace names the rest
    for (uint32_t d = 0; m_line && m_line->devices && d < nDev; ++d) {
        kvoDevice* dev = m_line->devices[d];
        if (!dev)
            continue;
        int32_t addressUnit = 0;
        uint8_t bBst = 0;
        // a device without a usable unit address is skipped (its unit table
        // tells it)
        if (!CMB::UnitOf(m_srv, dev, m_module, &addressUnit, &bBst))
            continue;
        for (uint32_t t = 0; dev->outTags && t < dev->outCount; ++t) {
            kvoTag* tag = dev->outTags[t];
            if (!tag)
                continue;
            OutputTagKeysMB k;
            // A tag whose keys were refused, or whose "no" lies outside the image, gets no item
            // and no cell.
            if (!ReadTagKeys(tag, k.keys, k.n) || !AddressUsable(tag->id, k.no))
                continue;
            const int32_t no = k.no;
            std::unique_ptr<mb::_DataKp> item(new mb::_DataKp());
            // the host hands an empty record for a tag without a value
            item->bInit = kvoTagValue(tag) != nullptr ? 1 : 0;
            kvoVariant* v = m_srv->TagValue(tag);
            SetValue(*item, v);
            // The deadline is set to the current time.
            item->deadline = GetNewMS64(0);
            item->bBst = bBst;
            item->addressUnit = static_cast<uint32_t>(addressUnit);
            item->device = d;
            item->function = static_cast<uint32_t>(k.function);
            item->no = static_cast<uint32_t>(no);
            item->typeVal = static_cast<uint32_t>(k.typeVal);
            item->tagId = tag->id;
            UpdateCell(*item);
            // The type is set after UpdateCell, because UpdateCell leaves typeVal as it was.
            Cell(item->function, item->no)->typeVal = item->typeVal;
            // A second item with the same tag id replaces the first one, which is freed.
            mb::_DataKp*& slot = (*m_DataOutList)[item->tagId];
            delete slot;
            slot = item.release();
        }
    }
    m_scr->AddToScr("Выполнено", KVO_TRACE_INFO);
    // The result is 0 whatever was skipped.
    return 0;
}

void CCommPrgMB::AddQueueOut(const mb::_DataKp& item)
{
    // The item is copied to the tail, so the head always holds the oldest write.
    m_ListQueueOut.emplace_back(new mb::_DataKp(item));
}

void CCommPrgMB::CheckQueueTO()
{
    const int64_t now = GetNewMS64(0);
    // An item expires only when its deadline is strictly earlier than now.
    while (!m_ListQueueOut.empty() && m_ListQueueOut.front()->deadline < now) {
        if (m_bTrQueue)
            m_scr->AddToScrF(KVO_TRACE_INFO, "Истек ТО. Удалена запись из очереди m_ListQueueOut. N:%d",
                             static_cast<int>(m_ListQueueOut.front()->tagId));
        m_ListQueueOut.pop_front();
        // Drops are only counted here; TellExpired reports the pending count after the loop.
        ++m_expiredOut.pending;
    }
    TellExpired(m_expiredOut, "m_ListQueueOut");
}
