// Configuration tunnel: a TCP listener beside a serial line.  While no tool is
// connected the protocol runs; a connected tool stops it and is relayed byte for
// byte to the serial port until either side drops, the relay falls idle or the
// line ends.  Runs from line timer 30 on the line's own thread.
#include <string.h>

#include "kvoProtocol.h"

namespace {

const char kNoStatistics[] = "Статистика пока не поддерживается !!!";

inline bool DrvConnected(const kvoDriver* d)
{
    uint32_t st = kvoDriverState(d);
    return (st & KVO_DRV_ACTIVE) && !(st & KVO_DRV_ERROR);
}

// Moves bytes from src into buf while it is empty, and from buf to dst while it
// holds some.  Returns whether anything moved; lastRx is restarted by a read.
bool Pump(kvoSrvInterface* srv, kvoDriver* src, kvoDriver* dst, uint8_t* buf, int& len,
          int size, uint32_t& lastRx)
{
    bool moved = false;
    if (len > 0) {
        int n = srv->DriverWrite(dst, buf, len, 50);
        if (n > 0) {
            if (n > len)
                n = len;
            memmove(buf, buf + n, (size_t)(len - n));
            len -= n;
            moved = true;
        }
    }
    if (len == 0 && (kvoDriverState(src) & KVO_DRV_READ)) {
        int n = srv->DriverRead(src, buf, size, 50);
        if (n > 0) {
            len = n > size ? size : n;
            lastRx = srv->GetTicks();
            moved = true;
        }
    }
    return moved;
}

}  // namespace

// A message taken while the tool has the serial port: 3 and 2 move the stop
// flag, 34 is answered, every other code is dropped.  False when none was waiting.
bool CKvoProtocol::CfgServeMessage()
{
    if (!kvoLineMsgCount(m_line))
        return false;
    kvoLine* source = nullptr;
    uint8_t code = 0;
    if (!m_srv->MsgReceive(m_line, nullptr, &source, &code, nullptr))
        return false;
    switch (code) {
    case MSG_LINE_STOP:
        if (!IsStopped())
            m_srv->LineSetFlag(m_line, KVO_LINE_STOP, 1);
        break;
    case MSG_LINE_RESTART:
        if (IsStopped())
            m_srv->LineSetFlag(m_line, KVO_LINE_STOP, 0);
        break;
    case MSG_STATISTICS:
        if (source)
            SendTextValue(source, MSG_STATISTICS, kNoStatistics, (uint32_t)strlen(kNoStatistics), nullptr);
        break;
    default:
        break;
    }
    return true;
}

// One pass of a running relay; false when the relay ends.
bool CKvoProtocol::CfgRelayPass(uint32_t& lastRx)
{
    if (IsFinishing())
        return false;
    m_busy = 0;

    if (CfgServeMessage())
        m_busy = 1;

    m_srv->DriverPoll(m_hostDriver);
    if (!DrvConnected(m_hostDriver))
        return false;
    m_srv->DriverPoll(m_cfgDriver);
    if (!DrvConnected(m_cfgDriver))
        return false;

    if (Pump(m_srv, m_cfgDriver, m_hostDriver, m_cfgToPort, m_cfgToPortLen, CFG_BUF, lastRx))
        m_busy = 1;
    if (Pump(m_srv, m_hostDriver, m_cfgDriver, m_cfgToTool, m_cfgToToolLen, CFG_BUF, lastRx))
        m_busy = 1;

    uint32_t now = m_srv->GetTicks();
    if (TickDiff(kvoLineActiveTick(m_line), now) > 1000)
        m_srv->LineSetActive(m_line, 0);

    if (m_busy)
        return true;
    if (m_cfgIdleLimit && TickDiff(lastRx, now) > m_cfgIdleLimit)
        return false;
    // routed values and timers wait for the protocol; they would end a LineWait
    // at once, so the relay sleeps in short steps while they are pending
    if (kvoLineValCount(m_line) || m_srv->TimerExpired(m_line))
        m_srv->Sleep(10);
    else
        m_srv->LineWait(m_line, 100);
    return true;
}

void CKvoProtocol::RunCfgLoop()
{
    if (!m_srv || !m_line || IsFinishing() || !m_hostDriver || !m_cfgDriver)
        return;

    m_srv->DriverPoll(m_cfgDriver);
    uint32_t st = kvoDriverState(m_cfgDriver);

    if (st == 0) {
        // the listener opens only while the serial port is up
        if (MayWork()) {
            m_srv->DriverPoll(m_hostDriver);
            if (kvoDriverState(m_hostDriver) & KVO_DRV_ACTIVE)
                m_srv->DriverOpen(m_cfgDriver);
        }
        return;
    }

    if (!(st & KVO_DRV_ACTIVE)) {
        if (!MayWork() || (st & KVO_DRV_ERROR))
            m_srv->DriverClose(m_cfgDriver);
        else if (st & KVO_DRV_REOPEN)
            m_srv->DriverOpen(m_cfgDriver);
        return;
    }

    // A tool that came in while the line was stopped or lost the main server
    // gets no relay: the relay would clear the stop flag and so undo a stop
    // message, and the listener is kept only while the line may work.
    if (!MayWork()) {
        m_srv->DriverClose(m_cfgDriver);
        return;
    }

    // A tool is connected: hand the serial port over to it.
    Disconnect(true);
    m_srv->LineSetFlag(m_line, KVO_LINE_STOP, 0);
    m_srv->Sleep(100);
    m_srv->DriverOpen(m_hostDriver);

    // Wait for the serial port.  It sleeps rather than LineWait, which would
    // return at once for the tool's bytes or anything else left waiting; the
    // messages a relay serves are served here too.
    bool up = false;
    uint32_t start = m_srv->GetTicks();
    for (;;) {
        for (int i = 0; i < 16 && CfgServeMessage(); ++i) {
        }
        m_srv->Sleep(50);
        m_srv->DriverPoll(m_hostDriver);
        if (IsFinishing())
            break;
        if (DrvConnected(m_hostDriver)) {
            up = true;
            break;
        }
        if (TickDiff(start, m_srv->GetTicks()) > 5000)
            break;
    }

    if (up) {
        m_cfgToPortLen = 0;
        m_cfgToToolLen = 0;
        uint32_t lastRx = m_srv->GetTicks();
        while (CfgRelayPass(lastRx)) {
        }
    }

    // bytes still held are discarded with the relay
    m_cfgToPortLen = 0;
    m_cfgToToolLen = 0;
    m_srv->DriverClose(m_cfgDriver);
    m_srv->DriverClose(m_hostDriver);
}
