// The BACnet part of a line's common services and the handlers' trace functions.
#include "CommPrgBacnet.h"

#include <stdarg.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "DevScr.h"
#include "KvoFormat.h"

const char* const CCommPrgBacnet::kIniFile = "KvoOrvKnx.ini";

CCommPrgBacnet::CCommPrgBacnet(kvoLine* line, kvoSrvInterface* srv, CDevScr* scr)
    : CCommPrgBase(line, srv, scr)
{
    // the start uses this class's bits and headings
    Start(kIniFile);
}

CCommPrgBacnet::~CCommPrgBacnet()
{
    ResetTagLists();
}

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

const char* CCommPrgBacnet::CntrHeading(bool in) const
{
    return in ? "Список контролируемых тег на приеме:" : "Список контролируемых тег на передачу:";
}

const char* CCommPrgBacnet::TrasHeading() const
{
    return "Информация о включенных трассировках:";
}

bool CCommPrgBacnet::CntrItemKey(bool in, uint32_t tagId, uint32_t* key) const
{
    const BacnetTagMap& list = in ? m_SourceTagList : m_WrTagList_;
    if (!list.count(tagId))
        return false;
    *key = tagId;
    return true;
}

void CCommPrgBacnet::ResetTagLists()
{
    m_SourceTagList.clear();
    m_WrTagList_.clear();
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
    if (!KvoVFormat(text, format, ap))
        return;
    KvoCutUtf8(text, 255);
    scr->AddToScr(text.c_str(), level);
}

}  // namespace

void TraceLevel2(CDevScr* scr, bool on, const char* format, ...)
{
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
