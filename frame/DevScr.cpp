// Trace console of one line: the line log or the attached monitor.
#include "DevScr.h"

#include <stdarg.h>
#include <string.h>

#include <string>

#include "KvoFormat.h"

CDevScr::CDevScr(kvoLine* line, kvoSrvInterface* srv, kvoLine* monitor)
    : m_srv(srv), m_line(line), m_monitor(monitor), m_bAlsoLog(0)
{
}

CDevScr::~CDevScr() {}

void CDevScr::AddToScr(const char* text, int level)
{
    if (!text)
        text = "";
    kvoLine* monitor = m_monitor;
    if (!monitor || m_bAlsoLog)
        m_srv->LineTrace(m_line, level, "", text, 0, 0);
    if (!monitor)
        return;
    kvoVariant* v = m_srv->VariantNew();
    if (!v)
        return;
    v->TYPE = KVO_TYPE_TEXT_INLINE;
    v->cot = 0;
    m_srv->VariantSetText(v, text, static_cast<uint32_t>(strlen(text)));
    m_srv->MsgSend(monitor, v, m_line, MSG_MON_DEBUG, nullptr);
    m_srv->VariantFree(v);
}

void CDevScr::AddToScrF(int level, const char* fmt, ...)
{
    std::string text;
    va_list ap;
    va_start(ap, fmt);
    bool ok = KvoVFormat(text, fmt, ap);
    va_end(ap);
    if (ok)
        AddToScr(text.c_str(), level);
}

void CDevScr::DataToScr(const unsigned char* data, unsigned short count)
{
    if (!data || count == 0)
        return;
    static const char hex[] = "0123456789ABCDEF";
    std::string ln;
    ln.reserve(128);
    for (unsigned i = 0; i < count; ++i) {
        ln += hex[data[i] >> 4];
        ln += hex[data[i] & 0x0F];
        ln += ' ';
        if (ln.size() > 120) {
            AddToScr(ln.c_str(), KVO_TRACE_INFO);
            ln.clear();
        }
    }
    if (!ln.empty())
        AddToScr(ln.c_str(), KVO_TRACE_INFO);
}
