// Trace console of one line: every trace line goes to the host's line log or,
// while a monitor console is attached, to that monitor as message 45.
#ifndef DEV_SCR_H
#define DEV_SCR_H

#include "kvoMod.h"

class CDevScr
{
public:
    CDevScr(kvoLine* line, kvoSrvInterface* srv, kvoLine* monitor);
    virtual ~CDevScr();

    // one trace line; levels used: 2 errors and state changes, 3 warnings,
    // 4 details
    void AddToScr(const char* text, int level);
    // printf-style form of AddToScr
    void AddToScrF(int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    // hex dump, "%02X " a byte, a line written once it passes 120 characters
    void DataToScr(const unsigned char* data, unsigned short count);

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
};

#endif  // DEV_SCR_H
