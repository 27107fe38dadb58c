// Trace console of one line: the log or monitor output, the hex dump and the
// summary of a trace that floods.
#include "DevScr.h"

#include <stdarg.h>
#include <string.h>

#include <string>

#include "KvoFormat.h"
#include "OrvDT.h"

namespace {

bool WordChar(unsigned char c)
{
    // Only ASCII letters, digits and '_' count; each byte of a UTF-8 letter such as Cyrillic is
    // hashed on its own.
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool HexDigit(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Which trace a text is: its level and bytes, a word made only of
// (hexadecimal) digits standing for any number, so that "… байт. 3A" and
// "… байт. FF" are one trace, while "Ti_F_7" and "Ti_F_8", words with letters
// in them (queue names), make two.  Never 0.
uint64_t TraceKey(const char* text, int level)
{
    // These are the 64-bit FNV-1a offset basis and prime; each byte is XORed in and then
    // multiplied.
    uint64_t h = 1469598103934665603ULL;
    auto mix = [&h](unsigned char c) {
        h ^= c;
        h *= 1099511628211ULL;
    };
    // The level goes in first, so the same text at two levels gives two keys.
    mix(static_cast<unsigned char>(level));
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    while (*p) {
        if (!WordChar(*p)) {
            mix(*p++);
            continue;
        }
        const unsigned char* w = p;
        bool number = true;
        for (; WordChar(*p); ++p)
            number = number && HexDigit(*p);
        // A word made only of hex digits hashes as one '#'. So "3A", "FF" and "125" match, and so
        // do letter-only words such as "BAD"; "Ti_F_7" has non-hex letters and is hashed in full.
        if (number) {
            mix('#');
            continue;
        }
        while (w < p)
            mix(*w++);
    }
    // 0 marks a free slot in m_runs, so a hash of 0 is moved to 1.
    return h ? h : 1;
}

}  // namespace

CDevScr::CDevScr(kvoLine* line, kvoSrvInterface* srv, kvoLine* monitor)
    : m_srv(srv), m_line(line), m_monitor(monitor), m_bAlsoLog(0)
{
}

CDevScr::~CDevScr()
{
    // The counts are collected under the lock and written after it is released, so the host calls
    // in Write run without m_runMu held.
    Entries out;
    {
        std::lock_guard<std::mutex> g(m_runMu);
        for (TraceRun& r : m_runs)
            TellLeftOut(r, out);
    }
    for (const auto& e : out)
        Write(e.first.c_str(), e.second);
}

void CDevScr::Write(const char* text, int level)
{
    // The monitor is read once, so both tests and the send use the same value.
    kvoLine* monitor = m_monitor;
    if (!monitor || m_bAlsoLog)
        m_srv->LineTrace(m_line, level, "", text, 0, 0);
    if (!monitor)
        return;
    kvoVariant* v = m_srv->VariantNew();
    // Without a variant the monitor copy is dropped; the log copy, if any, has already been
    // written.
    if (!v)
        return;
    v->TYPE = KVO_TYPE_TEXT_INLINE;
    v->cot = 0;
    m_srv->VariantSetText(v, text, static_cast<uint32_t>(strlen(text)));
    m_srv->MsgSend(monitor, v, m_line, MSG_MON_DEBUG, nullptr);
    m_srv->VariantFree(v);
}

void CDevScr::TellLeftOut(TraceRun& r, Entries& out)
{
    if (r.leftOut == 0)
        return;
    // Example: lastText "… байт. FF" with leftOut 5 is written as "… байт. FF (пропущено таких же
    // записей: 5)".
    out.emplace_back(r.lastText + KvoFormat(" (пропущено таких же записей: %llu)",
                                            static_cast<unsigned long long>(r.leftOut)),
                     r.level);
    r.leftOut = 0;
    r.lastText.clear();
}

void CDevScr::TellQuiet(int64_t now, Entries& out)
{
    // Only runs with a pending count that have been silent for at least kRunSecondMs are told.
    for (TraceRun& r : m_runs)
        if (r.leftOut && now - r.lastSeen >= kRunSecondMs)
            TellLeftOut(r, out);
}

bool CDevScr::Admit(const char* text, int level, int64_t now, Entries& out)
{
    TellQuiet(now, out);
    const uint64_t key = TraceKey(text, level);
    TraceRun* run = nullptr;
    TraceRun* oldest = &m_runs[0];
    for (TraceRun& r : m_runs) {
        if (r.key == key) {
            run = &r;
            break;
        }
        // A free slot always wins; once oldest is free it is kept. Among used slots, the one with
        // the smallest lastSeen is chosen.
        if (r.key == 0 || (oldest->key != 0 && r.lastSeen < oldest->lastSeen))
            oldest = &r;
    }
    if (!run) {
        // the trace least recently seen gives its place, its count told first
        run = oldest;
        TellLeftOut(*run, out);
        *run = TraceRun();
        run->key = key;
        run->level = level;
        run->lastSeen = now;
        run->windowStart = now;
    }
    TraceRun& r = *run;
    // If the run was quiet for a second it starts again unsummarised. For a new run this test is
    // false, because lastSeen was just set to now.
    if (now - r.lastSeen >= kRunSecondMs) {
        // quiet for a second: whatever it sends now is written again
        r.summarised = false;
        r.windowStart = now;
        r.inWindow = 0;
    }
    r.lastSeen = now;
    if (!r.summarised) {
        // The per-second window rolls forward, so an unsummarised trace may write up to kRunFirst
        // entries in each new second.
        if (now - r.windowStart >= kRunSecondMs) {
            r.windowStart = now;
            r.inWindow = 0;
        }
        // Example: entries 1 to 1000 in one second are written. The 1001st switches the run to
        // summarised, and that entry and later ones are counted.
        if (++r.inWindow <= kRunFirst)
            return true;
        r.summarised = true;
        r.toldAt = now;
    }
    ++r.leftOut;
    r.lastText = text;
    // While summarised, the latest entry with its count is written when at least a second has
    // passed since toldAt. The first one comes about a second after the switch.
    if (now - r.toldAt >= kRunSecondMs) {
        TellLeftOut(r, out);
        r.toldAt = now;
    }
    return false;
}

void CDevScr::AddToScr(const char* text, int level)
{
    if (!text)
        text = "";
    Entries out;
    bool write;
    {
        std::lock_guard<std::mutex> g(m_runMu);
        // The monotonic deadline clock is used, so setting the system clock does not shift the
        // windows.
        write = Admit(text, level, COrvDT().OrvDeadlineNow(), out);
    }
    // Pending counts are written before the entry, so the output keeps the order of events.
    for (const auto& e : out)
        Write(e.first.c_str(), e.second);
    if (write)
        Write(text, level);
}

void CDevScr::WriteQuietCounts()
{
    Entries out;
    {
        std::lock_guard<std::mutex> g(m_runMu);
        TellQuiet(COrvDT().OrvDeadlineNow(), out);
    }
    for (const auto& e : out)
        Write(e.first.c_str(), e.second);
}

void CDevScr::AddToScrF(int level, const char* fmt, ...)
{
    std::string text;
    va_list ap;
    va_start(ap, fmt);
    bool ok = KvoVFormat(text, fmt, ap);
    va_end(ap);
    // If formatting fails, nothing is written.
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
        // Each byte adds 3 characters. The line passes 120 at the 41st byte (123 characters), so
        // full dump lines hold 41 bytes.
        if (ln.size() > 120) {
            AddToScr(ln.c_str(), KVO_TRACE_INFO);
            ln.clear();
        }
    }
    // The remaining bytes, fewer than 41, form the last line.
    if (!ln.empty())
        AddToScr(ln.c_str(), KVO_TRACE_INFO);
}
