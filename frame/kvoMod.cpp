// Base protocol class: host messages, timers, connection supervision and the
// autoconfiguration text.  The configuration tunnel is in CfgTunnel.cpp.
#include "kvoProtocol.h"

#include "DevScr.h"
#include "PropKeys.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <iomanip>
#include <locale>
#include <sstream>

namespace {

const char kNoData[] = "Нет данных";
const char kNoDebug[] = "Отладочный режим для данного протокола не поддерживается";
const char kConnected[] = "Соединение установлено";
const char kDisconnected[] = "Разрыв соединения";

inline uint32_t LineTraceLevel(const kvoLine* l, size_t off) { return kvoLoad32(l, off); }

// Text of a property value, bounded by both its length and its terminator: the
// host's length is not trusted to match the characters behind it.
size_t PropTextLen(const kvoPropValue& v)
{
    if (v.type != KVO_PROP_TEXT)
        return 0;
    const char* p = v.value.text.ptr;
    uint32_t len = v.value.text.len;
    if (!p || len == 0)
        return 0;
    return strnlen(p, len);
}

// "%f" in the C locale, whatever locale the host process set (the stream's
// fixed form is printf's, so -0.0 and NaN keep their sign as with "%f").
std::string FixedC(double d)
{
    std::ostringstream os;
    os.imbue(std::locale::classic());
    os << std::fixed << std::setprecision(6) << d;
    return os.str();
}

// Standard XML attribute escaping; ordinary characters pass unchanged.
void AppendEscaped(std::string& out, const char* p, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        switch (p[i]) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += p[i]; break;
        }
    }
}

}  // namespace

CKvoProtocol::CKvoProtocol(kvoLine* line, kvoSrvInterface* srv)
    : m_srv(srv),
      m_line(line),
      m_hostDriver(nullptr),
      m_open_timeout(3000),
      m_connectRequested(0),
      m_msgTaken(0),
      m_msgValue(nullptr),
      m_msgSource(nullptr),
      m_msgCode(0),
      m_cfgDriver(nullptr),
      m_cfgIdleLimit(0),
      m_busy(0),
      m_waitResult(0),
      m_cfgToPortLen(0),
      m_cfgToToolLen(0),
      m_traceConsole(nullptr)
{
    memset(m_msgText, 0, sizeof(m_msgText));
}

CKvoProtocol::~CKvoProtocol()
{
    // a message still held at the end of the run is the plug-in's to free
    MsgFree();
}

// ---- tests ---------------------------------------------------------------

bool CKvoProtocol::IsFinishing() const
{
    return m_line && (kvoLineFlags(m_line) & KVO_LINE_FINISH);
}

bool CKvoProtocol::IsStopped() const
{
    return m_line && (kvoLineFlags(m_line) & KVO_LINE_STOP);
}

bool CKvoProtocol::MayWork() const
{
    if (!m_line)
        return false;
    if (kvoLineFlags(m_line) & (KVO_LINE_FINISH | KVO_LINE_STOP))
        return false;
    const kvoLineGroup* g = m_line->group;
    if (!g)
        return false;
    const kvoNode* n = g->node;
    if (n && (kvoNodeFlags(n) & KVO_NODE_MAIN_SERVER))
        return true;
    return (kvoGroupFlags(g) & KVO_GROUP_WORK_ON_RESERVE) != 0;
}

bool CKvoProtocol::LineTraceAdmits(int level) const
{
    if (!m_line)
        return false;
    uint32_t l1 = LineTraceLevel(m_line, offsetof(kvoLine, traceLevel));
    uint32_t l2 = LineTraceLevel(m_line, offsetof(kvoLine, traceLevel2));
    return l1 >= (uint32_t)level || l2 >= (uint32_t)level;
}

uint32_t CKvoProtocol::TickDiff(uint32_t a, uint32_t b)
{
    return b - a;  // unsigned arithmetic wraps modulo 2^32
}

bool CKvoProtocol::IsConnected()
{
    if (!m_hostDriver)
        return false;
    uint32_t st = kvoDriverState(m_hostDriver);
    return (st & KVO_DRV_ACTIVE) && !(st & KVO_DRV_ERROR);
}

bool CKvoProtocol::IsActive()
{
    return m_connectRequested && IsConnected();
}

bool CKvoProtocol::IsMain()
{
    return m_line && m_line->group && kvoGroupMainLine(m_line->group) == m_line;
}

bool CKvoProtocol::IsDataTransmission()
{
    return IsActive() && IsMain();
}

// ---- trace ---------------------------------------------------------------

void CKvoProtocol::Print(int level, const char* source, const char* format, ...)
{
    if (!m_srv || !m_line || !format)
        return;
    char buf[256];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buf, sizeof(buf), format, ap);
    va_end(ap);
    if (n < 0)
        return;
    size_t len = strlen(buf);
    if ((size_t)n > len) {
        // cut: do not leave half a UTF-8 character at the end
        size_t i = len;
        while (i > 0 && ((unsigned char)buf[i - 1] & 0xC0) == 0x80)
            --i;
        if (i > 0 && ((unsigned char)buf[i - 1] & 0xC0) == 0xC0) {
            unsigned char lead = (unsigned char)buf[i - 1];
            size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
            if (len - (i - 1) < need)
                buf[i - 1] = 0;
        }
    }
    m_srv->LineTrace(m_line, level, source ? source : "", buf, 0, 0);
}

// ---- host message in hand ------------------------------------------------

void CKvoProtocol::ClearMsg()
{
    if (m_msgValue)
        m_srv->VariantFree(m_msgValue);
    m_msgValue = nullptr;
    m_msgSource = nullptr;
    m_msgCode = 0;
    m_msgText[0] = 0;
}

void CKvoProtocol::MsgFree()
{
    if (!m_msgTaken)
        return;
    m_msgTaken = 0;
    ClearMsg();
}

bool CKvoProtocol::MsgGet()
{
    MsgFree();
    if (!m_srv || !m_line)
        return false;
    ClearMsg();
    bool got = m_srv->MsgReceive(m_line, &m_msgValue, &m_msgSource, &m_msgCode, m_msgText) != 0;
    // the text is handed on and traced as a C string: never trust its terminator
    m_msgText[KVO_MSG_TEXT - 1] = 0;
    m_msgTaken = got ? 1 : 0;
    // nothing taken: drop whatever the host may have left in the fields
    if (!got)
        ClearMsg();
    return got;
}

void CKvoProtocol::SendTextValue(kvoLine* target, uint8_t code, const char* text, uint32_t len,
                                 const char* msgText)
{
    kvoVariant* v = m_srv->VariantNew();
    if (!v)
        return;
    m_srv->VariantSetText(v, text, len);
    double now = m_srv->TimeNow();
    v->DT = now;
    v->DTCP = now;
    v->FLAG = 0;
    v->cot = 0;
    m_srv->MsgSend(target, v, m_line, code, msgText);
    m_srv->VariantFree(v);
}

void CKvoProtocol::ProcessingMessage()
{
    if (!m_msgTaken && !MsgGet())
        return;
    m_busy = 1;
    switch (m_msgCode) {
    case MSG_LINE_FINISH:
    case MSG_LINE_RESTART:
        if (m_connectRequested || IsConnected())
            Disconnect(false);
        if (IsStopped())
            m_srv->LineSetFlag(m_line, KVO_LINE_STOP, 0);
        if (m_msgCode == MSG_LINE_RESTART && MayWork())
            m_srv->TimerSet(m_line, KVO_TIMER_OPEN, 250);
        break;
    case MSG_LINE_STOP:
        if (m_connectRequested || IsConnected())
            Disconnect(true);
        if (!IsStopped())
            m_srv->LineSetFlag(m_line, KVO_LINE_STOP, 1);
        break;
    case MSG_STATISTICS:
        if (m_msgSource)
            SendTextValue(m_msgSource, MSG_STATISTICS, kNoData, (uint32_t)strlen(kNoData), nullptr);
        break;
    case MSG_MON_COMMAND:
        if (m_msgSource && m_msgText[0])
            m_srv->MsgSend(m_msgSource, nullptr, m_line, MSG_MON_DEBUG, kNoDebug);
        break;
    case MSG_OPEN_TIMEOUT: {
        uint32_t own = kvoLoad32(m_line, offsetof(kvoLine, priority));
        uint64_t t = 100;
        const kvoLineGroup* g = m_line->group;
        if (g && g->lines) {
            uint32_t n = g->lineCount;
            kvoLine** lines = g->lines;
            for (uint32_t i = 0; i < n; ++i) {
                const kvoLine* l = lines[i];
                if (l && kvoLoad32(l, offsetof(kvoLine, priority)) < own)
                    t += 3000;
            }
        }
        m_open_timeout = t > UINT32_MAX ? UINT32_MAX : (uint32_t)t;
        Print(KVO_TRACE_INFO, "CKvoProtocol::ProcessingMessage", "number = %d   priority = %d   m_open_timeout = %d",
              (int)m_line->number, (int)own, (int)m_open_timeout);
        break;
    }
    case MSG_AUTOCONFIG:
        if (m_msgSource) {
            std::string text;
            AutoconfigurationInfo(text);
            uint32_t len = text.size() > UINT32_MAX ? UINT32_MAX : (uint32_t)text.size();
            SendTextValue(m_msgSource, MSG_AUTOCONFIG, text.c_str(), len, m_msgText);
        }
        break;
    default:
        // codes above 49 and the ones nobody handles are dropped
        break;
    }
    MsgFree();
}

// ---- timers and connection -----------------------------------------------

void CKvoProtocol::ProcessingTimeout(int id)
{
    if (id == KVO_TIMER_TUNNEL) {
        RunCfgLoop();
        m_srv->TimerSet(m_line, KVO_TIMER_TUNNEL, 1000);
    }
}

void CKvoProtocol::Connect()
{
    if (!MayWork())
        return;
    m_connectRequested = 1;
    m_srv->TimerSet(m_line, KVO_TIMER_OPEN, 0);
    for (;;) {
        m_srv->LineSetActive(m_line, IsActive());
        if (m_line->group && kvoGroupMainLine(m_line->group))
            break;
        if (!IsActive() || !MayWork())
            break;
        // The wait serves the line's messages (stop, restart and finish end it)
        // and polls the transport (a peer that drops ends it).  It sleeps: a
        // LineWait would return at once for every routed value, expired timer
        // or received byte left waiting, and spin.
        if (kvoLineMsgCount(m_line)) {
            ProcessingMessage();
            continue;
        }
        m_srv->Sleep(10);
        if (m_hostDriver)
            m_srv->DriverPoll(m_hostDriver);
    }
    m_busy = 1;
    if (LineTraceAdmits(KVO_TRACE_INFO) && IsActive())
        m_srv->LineTrace(m_line, KVO_TRACE_INFO, "CKvoProtocol::Connect", kConnected, 0, 0);
}

void CKvoProtocol::Disconnect(bool stop)
{
    if (LineTraceAdmits(KVO_TRACE_INFO) && IsActive())
        m_srv->LineTrace(m_line, KVO_TRACE_INFO, "CKvoProtocol::Disconnect", kDisconnected, 0, 0);
    m_connectRequested = 0;
    m_srv->LineSetFlag(m_line, KVO_LINE_STOP, stop ? 1 : 0);
    m_srv->TimerSet(m_line, KVO_TIMER_OPEN, 0);
    if (m_hostDriver) {
        m_srv->DriverClose(m_hostDriver);
        while ((kvoDriverState(m_hostDriver) & KVO_DRV_ACTIVE) && !IsFinishing()) {
            m_srv->LineWait(m_line, 10);
            m_srv->DriverPoll(m_hostDriver);
        }
    }
    m_cfgToPortLen = 0;
    m_cfgToToolLen = 0;
    m_srv->LineSetActive(m_line, IsActive());
    if (MayWork())
        m_srv->TimerSet(m_line, KVO_TIMER_OPEN, m_open_timeout);
    m_busy = 1;
}

// ---- run-loop steps ------------------------------------------------------

uint32_t CKvoProtocol::RunPassHostWork()
{
    if (kvoLineMsgCount(m_line))
        ProcessingMessage();
    uint32_t next = m_srv->TimerNext(m_line);
    if (m_srv->TimerExpired(m_line)) {
        ProcessingTimeout(m_srv->TimerTake(m_line));
        m_busy = 1;
    }
    if (m_hostDriver) {
        m_srv->DriverPoll(m_hostDriver);
        if ((kvoDriverState(m_hostDriver) & KVO_DRV_WRITE) && IsActive())
            ProcessingOutput();
        if ((kvoDriverState(m_hostDriver) & KVO_DRV_READ) && IsActive())
            ProcessingInput();
    }
    if (kvoLineValCount(m_line))
        ProcessingRouter();
    return next;
}

void CKvoProtocol::RunPassSupervision()
{
    const uint32_t st = m_hostDriver ? kvoDriverState(m_hostDriver) : 0;
    const bool server = m_hostDriver && OperationMode() == 1;
    if (MayWork()) {
        if (IsActive())
            return;
        // A transport that connected by itself (a listener took a client) is
        // taken at once: the client must not wait for the open timer, and
        // dropping it would leave it waiting for its own time-out.  A server
        // transport that neither listens nor holds a client (its client left,
        // the line may work again) listens again at once; timer 0 retries only
        // a listener that failed.
        if (!m_connectRequested &&
            (IsConnected() || (server && !(st & (KVO_DRV_ACTIVE | KVO_DRV_LISTENING | KVO_DRV_ERROR))))) {
            Connect();
            m_busy = 1;
            return;
        }
        if (!(m_srv->TimerMask(m_line) & 1u)) {
            if (m_connectRequested || IsConnected()) {
                Disconnect(false);
            } else {
                m_srv->TimerSet(m_line, KVO_TIMER_OPEN, m_open_timeout);
                m_busy = 1;
            }
        }
    } else if (IsActive()) {
        Disconnect((kvoLineFlags(m_line) & (KVO_LINE_FINISH | KVO_LINE_STOP)) != 0);
    } else if (server && (st & (KVO_DRV_ACTIVE | KVO_DRV_LISTENING | KVO_DRV_REOPEN))) {
        // A line that may not work takes no client and completes no
        // connection: a client must be refused, not left waiting connected to
        // nobody (and one left waiting with its bytes would wake the line's
        // wait at once, pass after pass).  A listener whose client has just
        // left (reopen) listens too.
        m_srv->DriverClose(m_hostDriver);
        m_busy = 1;
    }
}

bool CKvoProtocol::RunPassActivityDue() const
{
    return TickDiff(kvoLineActiveTick(m_line), m_srv->GetTicks()) > 1000;
}

void CKvoProtocol::RunPassWait(uint32_t next, uint32_t capMs)
{
    if (m_traceConsole)
        m_traceConsole->WriteQuietCounts();
    m_waitResult = m_srv->LineWait(m_line, m_busy ? 0 : (next < capMs ? next : capMs));
}

bool CKvoProtocol::WaitWhileConnecting(const std::function<bool()>& serve)
{
    for (;;) {
        m_srv->DriverPoll(m_hostDriver);
        uint32_t flags = kvoLineFlags(m_line);
        if (flags & (KVO_LINE_FINISH | KVO_LINE_STOP)) {
            if (!(flags & KVO_LINE_FINISH))
                m_srv->DriverClose(m_hostDriver);
            return false;
        }
        if (!MayWork()) {
            m_srv->DriverClose(m_hostDriver);
            return false;
        }
        if (!(kvoDriverState(m_hostDriver) & KVO_DRV_CONNECTING))
            return true;
        if (!serve())
            return false;
        m_srv->LineWait(m_line, 50);
    }
}

// ---- autoconfiguration ---------------------------------------------------

namespace {

bool MridText(kvoSrvInterface* srv, const kvoTag* t, kvoPropValue& v)
{
    memset(&v, 0, sizeof(v));
    if (!t)
        return false;
    if (!srv->PropGet(t->propHandle, "mrid", &v))
        return false;
    return v.type == KVO_PROP_TEXT;
}

bool NonEmptyMrid(kvoSrvInterface* srv, const kvoTag* t, kvoPropValue& v)
{
    return MridText(srv, t, v) && PropTextLen(v) > 0;
}

void FillMridList(kvoSrvInterface* srv, const kvoLine* line, uint32_t count, kvoTag** list, const char* name)
{
    if (count == 0 || !list)
        return;
    kvoPropValue v;
    if (!MridText(srv, list[0], v))
        return;
    for (kvoTag* t : kvoshared::DistinctTags(line, list, count, name, nullptr, nullptr)) {
        if (kvoshared::LineFinishing(line))
            return;
        // a tag without an "mrid" property is not given one
        if (!MridText(srv, t, v) || PropTextLen(v) > 0)
            continue;
        kvoTag** links = t->links;
        uint32_t nl = links ? t->linkCount : 0;
        bool found = false;
        for (uint32_t j = 0; j < nl && !found; ++j) {
            const kvoTag* r = links[j];
            if (!r)
                continue;
            if (NonEmptyMrid(srv, r, v)) {
                srv->PropSet(t->propHandle, "mrid", &v);
                found = true;
                break;
            }
            kvoTag** rl = r->links;
            uint32_t nr = rl ? r->linkCount : 0;
            for (uint32_t k = 0; k < nr; ++k) {
                const kvoTag* s = rl[k];
                if (!s || s == t)
                    continue;
                if (NonEmptyMrid(srv, s, v)) {
                    srv->PropSet(t->propHandle, "mrid", &v);
                    found = true;
                    break;
                }
            }
        }
    }
}

}  // namespace

void CKvoProtocol::FillingMridFromRelayTags()
{
    if (!m_srv || !m_line)
        return;
    FillMridList(m_srv, m_line, m_line->tagCount2, m_line->tagList2, "tagList2");
    FillMridList(m_srv, m_line, m_line->tagCount4, m_line->tagList4, "tagList4");
}

void CKvoProtocol::AutoconfigurationInfo(std::string& out)
{
    FillingMridFromRelayTags();
    out.clear();
    if (!m_srv || !m_line)
        return;
    for (const kvoTag* t : kvoshared::DistinctTags(m_line, m_line->tagList2, m_line->tagCount2, "tagList2", nullptr,
                                                   nullptr)) {
        if (kvoshared::LineFinishing(m_line))
            return;
        out += "<tag";
        kvoPropHandle h = t->propHandle;
        int n = m_srv->PropCount(h);
        for (int k = 0; k < n; ++k) {
            const char* name = m_srv->PropNameAt(h, k);
            kvoPropValue v;
            memset(&v, 0, sizeof(v));
            m_srv->PropGetAt(h, k, &v);
            if (!name)
                continue;
            switch (v.type) {
            case KVO_PROP_BOOL:
                out += ' ';
                out += name;
                out += v.value.b ? "=\"true\"" : "=\"false\"";
                break;
            case KVO_PROP_INT:
                out += ' ';
                out += name;
                out += "=\"";
                out += std::to_string((int)v.value.i);
                out += '"';
                break;
            case KVO_PROP_DOUBLE:
                out += ' ';
                out += name;
                out += "=\"";
                out += FixedC(v.value.d);
                out += '"';
                break;
            case KVO_PROP_TEXT: {
                size_t len = PropTextLen(v);
                if (len == 0)
                    break;
                out += ' ';
                out += name;
                out += "=\"";
                AppendEscaped(out, v.value.text.ptr, len);
                out += '"';
                break;
            }
            default:
                break;
            }
        }
        out += "/>\r\n";
    }
}
