// The BACnet part of a line's common services and the handlers' trace functions.
#include "CommPrgBacnet.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "DevScr.h"
#include "KvoFormat.h"
#include "Values.h"

// The name of the settings file that the constructor passes to Start.
const char* const CCommPrgBacnet::kIniFile = "KvoOrvKnx.ini";

CCommPrgBacnet::CCommPrgBacnet(kvoLine* line, kvoSrvInterface* srv, CDevScr* scr)
    : CCommPrgBase(line, srv, scr)
{
    // the start uses this class's bits and headings
    Start(kIniFile);
}

// The records are owned by the two maps, so clearing them frees every record.
CCommPrgBacnet::~CCommPrgBacnet()
{
    ResetTagLists();
}

// Built once per process, on the first call, from the base class's rows. Every later call and
// every instance gets the same copy.
const TraceBitDesc* CCommPrgBacnet::TraceBits(size_t* count) const
{
    // the frame's rows; bit 12 switches its trace but HELP does not name it
    static const std::vector<TraceBitDesc> rows = [this] {
        size_t n = 0;
        const TraceBitDesc* all = CCommPrgBase::TraceBits(&n);
        std::vector<TraceBitDesc> v(all, all + n);
        for (TraceBitDesc& r : v)
            if (r.bit == 12)
                r.help = nullptr;
        return v;
    }();
    *count = rows.size();
    return rows.data();
}

// in selects the heading of the receive list; otherwise the heading of the transmit list is given.
const char* CCommPrgBacnet::CntrHeading(bool in) const
{
    return in ? "Список контролируемых тег на приеме:" : "Список контролируемых тег на передачу:";
}

const char* CCommPrgBacnet::TrasHeading() const
{
    return "Информация о включенных трассировках:";
}

// in selects the source records, otherwise the pass records. A tag without a record of that kind
// is not monitored, and its key is its own id.
bool CCommPrgBacnet::CntrItemKey(bool in, uint32_t tagId, uint32_t* key) const
{
    const BacnetTagMap& list = in ? m_SourceTagList : m_WrTagList_;
    if (!list.count(tagId))
        return false;
    *key = tagId;
    return true;
}

// Any raw pointer into these records must be gone first: CDevBacnet::Reset clears its key map and
// invoke maps before calling this.
void CCommPrgBacnet::ResetTagLists()
{
    m_SourceTagList.clear();
    m_WrTagList_.clear();
}

// ---- values read -------------------------------------------------------------------

bool CCommPrgBacnet::FormReqToKvo(uint32_t tagId, double dt, double dtcp, const bacnet::AppValue& value,
                                  uint32_t flags)
{
    const int id = static_cast<int>(tagId);
    kvoTag* tag = FindLineTag(tagId);
    // Neither this case nor the next two write anything; each returns false with a level-2 trace.
    if (!tag) {
        TraceLevel2(m_scr, m_bTrError, "FormReqToKvo. Тег:%d == NULL", id);
        return false;
    }
    if (tag->kind != KVO_TAG_VALUE) {
        TraceLevel2(m_scr, m_bTrError, "Тэг:%i | FormReqToKvo.Необрабатываемый тип тега:%d/%d", id, id,
                    static_cast<int>(tag->kind));
        return false;
    }
    bacvalue::HostValue h;
    std::string why;
    // ToHost picks the host type from the application tag and gives its reason in why when it
    // cannot.
    if (!bacvalue::ToHost(value, &h, &why)) {
        TraceLevel2(m_scr, m_bTrError, "Тэг:%i | FormReqToKvo. Значение типа %s не записывается в тег", id,
                    why.c_str());
        return false;
    }
    kvoVariant* v = m_srv->VariantNew();
    // A failed VariantNew returns false without a trace.
    if (!v)
        return false;
    // DT receives the time of writing and DTCP the value's own time, as WrDataArch passes them.
    v->DT = dt;
    v->DTCP = dtcp;
    v->FLAG = flags;
    v->cot = 0;
    // The read traces follow the diagnostics switch and the transmit monitor list, not the receive
    // list.
    const bool traced = m_bTrDiag && (m_bTrAllSend || TagInCntrListOut(id));
    switch (h.type) {
    case KVO_TYPE_BOOL:
        v->TYPE = KVO_TYPE_BOOL;
        v->VALUE.b = h.b;
        if (h.b)
            TraceLevel4(m_scr, traced, "Тэг:%i| Прочитано логическое значение : true", id);
        else
            TraceLevel4(m_scr, traced, "Тэг:%i| Прочитано логическое значение: false", id);
        break;
    case KVO_TYPE_INT:
        v->TYPE = KVO_TYPE_INT;
        v->VALUE.i = h.i;
        // Signed and enumerated values are traced from h.i. Any other integer is traced from the
        // wire's unsignedValue.
        if (value.tag == bacnet::kTagSigned)
            TraceLevel4(m_scr, traced, "Тэг:%i| Прочитано целое значение со знаком:%lld", id,
                        static_cast<long long>(h.i));
        else if (value.tag == bacnet::kTagEnumerated)
            TraceLevel4(m_scr, traced, "Тэг:%i| Прочитано значение перечисления:%lld", id, static_cast<long long>(h.i));
        else
            TraceLevel4(m_scr, traced, "Тэг:%i| Прочитано беззнаковое целое значение:%llu", id,
                        static_cast<unsigned long long>(value.unsignedValue));
        break;
    case KVO_TYPE_DOUBLE:
        v->TYPE = KVO_TYPE_DOUBLE;
        v->VALUE.d = h.d;
        // Only a Real is traced. Other values converted to double are written to the tag untraced.
        if (value.tag == bacnet::kTagReal)
            TraceLevel4(m_scr, traced, "Тэг:%i| Прочитано вещественное знечение:%f", id, h.d);
        break;
    default:
        // a text: inline up to its 37 octets, a longer one owned by the host
        if (h.type == KVO_TYPE_TEXT_INLINE) {
            v->TYPE = KVO_TYPE_TEXT_INLINE;
            // The inline buffer is zeroed first, so the bytes after the copied text are all 0.
            memset(v->VALUE.inl, 0, sizeof v->VALUE.inl);
            memcpy(v->VALUE.inl, h.text.data(), h.text.size());
        } else {
            // Longer texts are handed to the host, which keeps its own copy in the variant.
            m_srv->VariantSetText(v, h.text.data(), static_cast<uint32_t>(h.text.size()));
        }
        TraceLevel4(m_scr, traced, "Тэг:%i| Прочитано строковое значеие:\"%.*s\"", id, static_cast<int>(h.text.size()),
                    h.text.data());
        break;
    }
    // The variant is freed right after the write, whatever the write did.
    m_srv->TagWrite(tag, v);
    m_srv->VariantFree(v);
    return true;
}

bool CCommPrgBacnet::WrDataArch(const bacnet::AppValue& value, uint32_t flags, double time, const BacnetTag* tag,
                                BacnetChannel* channel)
{
    kvoSystemTime st;
    // The value's time is converted to local time only for the traces below.
    m_dt.OrvTimeLocal(time, &st);
    const int id = static_cast<int>(tag->tagId);
    // These traces need the parse and receive switches, and then either all-received or the tag in
    // the receive monitor list.
    const bool traced = m_bTrParse && m_bTrRecv && (m_bTrAllRecv || TagInCntrListIn(id));
    bacvalue::HostValue h;
    std::string why;
    // A value that cannot be converted is shown as 0.0 in the trace.
    const double shown = bacvalue::ToHost(value, &h, &why) ? bacvalue::TraceNumber(h) : 0.0;
    // Only state 1 writes. A value arriving while the channel is still becoming main (state 3) is
    // dropped like one on a reserve channel.
    if (channel->channelState == 1) {
        const bool written = FormReqToKvo(tag->tagId, m_dt.OrvTimeNow(), time, value, flags);
        if (written)
            ++channel->wrCount;
        TraceLevel4(m_scr, traced, "Запись в архив N%d %-9.3f флаг:%X %02d/%02d/%04d %02d:%02d:%02d.%03d", id, shown,
                    flags, st.day, st.month, st.year, st.hour, st.minute, st.second, st.msec);
        return written;
    }
    TraceLevel2(m_scr, m_bTrError, "Error: ChannelState=%i", channel->channelState);
    TraceLevel2(m_scr, traced, "РК. Зн-е для записи N%d %-9.3f флаг:%0X %02d/%02d/%04d %02d:%02d:%02d.%03d", id, shown,
                flags, st.day, st.month, st.year, st.hour, st.minute, st.second, st.msec);
    return false;
}

// ---- trace functions -------------------------------------------------------------

namespace {

void TraceV(CDevScr* scr, int level, const char* format, va_list ap)
{
    if (!scr) {
        puts("no global_m_DevSrc!");
        return;
    }
    std::string text;
    // A format that fails shows nothing at all.
    if (!KvoVFormat(text, format, ap))
        return;
    // The text is cut to 255 bytes by KvoCutUtf8 before it reaches the console.
    KvoCutUtf8(text, 255);
    scr->AddToScr(text.c_str(), level);
}

}  // namespace

void TraceLevel2(CDevScr* scr, bool on, const char* format, ...)
{
    // When the switch is off, the arguments are not even formatted.
    if (!on)
        return;
    va_list ap;
    va_start(ap, format);
    TraceV(scr, KVO_TRACE_ERROR, format, ap);
    va_end(ap);
}

void TraceLevel4(CDevScr* scr, bool on, const char* format, ...)
{
    if (!on)
        return;
    va_list ap;
    va_start(ap, format);
    TraceV(scr, KVO_TRACE_INFO, format, ap);
    va_end(ap);
}
