// Trace console of one line: every trace line goes to the host's line log or,
// while a monitor console is attached, to that monitor as message 45.  A trace
// that floods (bytes of a noisy line, one entry each) is summarised here.
#ifndef DEV_SCR_H
#define DEV_SCR_H

#include <stdint.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kvoMod.h"

class CDevScr
{
public:
    CDevScr(kvoLine* line, kvoSrvInterface* srv, kvoLine* monitor);
    // writes the counts still open
    virtual ~CDevScr();

    // one trace line; levels used: 2 errors and state changes, 3 warnings,
    // 4 details
    void AddToScr(const char* text, int level);
    // printf-style form of AddToScr
    void AddToScrF(int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    // hex dump, "%02X " a byte, a line written once it passes 120 characters
    void DataToScr(const unsigned char* data, unsigned short count);

    // Writes the count of a summarised trace that has stopped coming for a
    // second; the run loop calls it every pass, so the count does not wait
    // for the line's next trace.
    void WriteQuietCounts();

    // The monitor is only an address handed back to the host's MsgSend; the
    // console never reads through it.  The protocol object's message handling
    // attaches and detaches it (message 44); a monitor that disappears without
    // detaching is dropped by the host, which ignores messages to unknown lines.
    void SetMonitor(kvoLine* monitor) { m_monitor = monitor; }
    kvoLine* GetMonitor() const { return m_monitor; }

    kvoSrvInterface* m_srv;
    kvoLine* m_line;
    kvoLine* m_monitor;
    unsigned char m_bAlsoLog;   // debug-mask bit 11: monitor output also to the log

    // A trace is one text but for its numbers, at one level.  Within a second
    // the first kRunFirst entries of a trace are written as they come; beyond
    // them the trace is summarised: its entries are counted, and at most once
    // a second the latest one is written with the count of those left out
    // since the last one written (" (пропущено таких же записей: N)").  A
    // trace quiet for a second has its count written and is written in full
    // again.
    static constexpr unsigned kRunFirst = 1000;
    static constexpr int64_t kRunSecondMs = 1000;

private:
    struct TraceRun {
        uint64_t key = 0;          // 0: slot free
        int64_t windowStart = 0;   // first entry of the current second
        int64_t lastSeen = 0;
        int64_t toldAt = 0;        // last entry written while summarised
        unsigned inWindow = 0;
        bool summarised = false;
        uint64_t leftOut = 0;      // entries not written since the last one written
        int level = 0;
        std::string lastText;      // the latest entry left out
    };
    typedef std::vector<std::pair<std::string, int>> Entries;

    void Write(const char* text, int level);
    // Under m_runMu: adds to out the counts to write before this entry (of
    // traces gone quiet, or this one's once a second); true when the entry
    // itself is written after them.
    bool Admit(const char* text, int level, int64_t now, Entries& out);
    void TellQuiet(int64_t now, Entries& out);
    static void TellLeftOut(TraceRun& r, Entries& out);

    enum { kRuns = 16 };
    std::mutex m_runMu;  // guards m_runs: a console is not promised to one thread
    TraceRun m_runs[kRuns];
};

#endif  // DEV_SCR_H
