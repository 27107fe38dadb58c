// A minimal protocol plug-in on the driver frame, loaded by the host stand-in
// like a real one.  It runs the frame's run-loop contract and leaves every host
// message to the base class; as "protocol" it echoes what it receives, so a test
// can tell the protocol running from the configuration tunnel relaying.
//
// Line keys: "t0" (ms), "driver" (TcpClient, TcpServer, Async; anything else no
// transport), "IPaddress", "port", "portNumber" (text device path or integer N),
// "baudRate", "dataBits", "parity", "stopBits" (record values), "portCfg",
// "timeoutCfg" (seconds), "startDelay" (ms the run takes before it creates its
// transport, or less when the line is finished meanwhile).
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <new>

#include "TestPluginProps.h"
#include "kvoProtocol.h"

using testplugin::propInt;
using testplugin::propText;

// The protocol object that KvoInit creates for one line and KvoRun drives to its end. It takes its
// transport and settings from the line's keys, and it echoes every byte it reads back to the
// sender.
class CTestProto final : public CKvoProtocol {
public:
    CTestProto(kvoLine* line, kvoSrvInterface* srv) : CKvoProtocol(line, srv) {}
    ~CTestProto() {}

    // Returns false once the line is finishing, and KvoInit then deletes the object. Only a
    // positive "t0" replaces m_open_timeout; a zero, negative or missing value keeps the base
    // class's value.
    bool Init() override
    {
        if (IsFinishing())
            return false;
        kvoPropHandle h = m_line->propHandle;
        int t0 = 0;
        if (propInt(m_srv, h, "t0", t0) && t0 > 0)
            m_open_timeout = (uint32_t)t0;
        kvoLineOrFlags(m_line, KVO_LINE_INIT);
        return true;
    }

    void Run() override
    {
        // a slow start (a line with much to set up), cut short by a finish
        int delay = 0;
        // The wait polls every 5 ms so that a finish ends it early. For example, a "startDelay" of
        // 200 waits about 200 ms, or about one 5 ms sleep after the finish when the finish comes
        // first.
        if (!IsFinishing() && propInt(m_srv, m_line->propHandle, "startDelay", delay) && delay > 0) {
            Print(KVO_TRACE_INFO, "CTestProto::Run", "start delay %d ms", delay);
            const uint32_t begun = m_srv->GetTicks();
            while (!IsFinishing() && TickDiff(begun, m_srv->GetTicks()) < (uint32_t)delay)
                m_srv->Sleep(5);
        }
        // Only a known "driver" kind sets m_wantDriver. A line with no transport key runs on
        // without a driver, but a known kind whose creation fails ends the run here.
        m_hostDriver = CreateDriver(true);
        if (m_wantDriver && !m_hostDriver) {
            Print(KVO_TRACE_ERROR, "CTestProto::Run", "transport not created");
            return;
        }
        // Values the router queued before the loop started are drained and discarded first.
        if (kvoLineValCount(m_line))
            ProcessingRouter();
        // This counter timer fires into ProcessingTimeout, which ignores KVO_TIMER_CNTR, so it
        // only wakes the loop.
        m_srv->TimerSet(m_line, KVO_TIMER_CNTR, 1);
        CKvoProtocol::ProcessingMessage();
        m_srv->LineSetActive(m_line, IsActive());
        if (MayWork())
            Connect();
        while (!IsFinishing()) {
            // m_busy is cleared on each pass; ProcessingInput sets it to 1 when input arrives
            // during that pass.
            m_busy = 0;
            uint32_t next = RunPassHostWork();
            RunPassSupervision();
            if (RunPassActivityDue())
                m_srv->LineSetActive(m_line, IsActive());
            RunPassWait(next, 10);
        }
        Print(KVO_TRACE_ERROR, "CTestProto::Run", "end of run");
        if (IsActive())
            Disconnect(true);
    }

    kvoDriver* CreateDriver(bool extended) override
    {
        kvoPropHandle h = m_line->propHandle;
        char driver[32] = "";
        propText(m_srv, h, "driver", driver, sizeof(driver));
        int kind = 0;
        if (!strcasecmp(driver, "TcpClient"))
            kind = KVO_DRV_TCP_CLIENT;
        else if (!strcasecmp(driver, "TcpServer"))
            kind = KVO_DRV_TCP_SERVER;
        else if (!strcasecmp(driver, "Async"))
            kind = KVO_DRV_SERIAL;
        if (!kind)
            return nullptr;
        m_wantDriver = true;
        kvoDriver* d = m_srv->DriverCreate(m_line, kind + (extended ? KVO_DRV_EXTENDED : 0));
        if (!d)
            return nullptr;
        int port = 0;
        if (kind != KVO_DRV_SERIAL) {
            char ip[KVO_DRV_ADDRESS] = "127.0.0.1";
            propText(m_srv, h, "IPaddress", ip, sizeof(ip));
            // The whole KVO_DRV_ADDRESS buffer is copied, including its terminating zeros.
            memcpy(d->u.address, ip, sizeof(ip));
            propInt(m_srv, h, "port", port);
            d->port = (uint32_t)port;
            Print(KVO_TRACE_INFO, "CTestProto::CreateDriver", "driver %s port %d", driver, port);
            return d;
        }
        char name[KVO_DRV_SERIAL_NAME] = "COM1";
        int n = 0;
        // An integer "portNumber" of 3 gives "/dev/ttyO3". A text value is used as it stands. With
        // no value, the name stays "COM1".
        if (propInt(m_srv, h, "portNumber", n))
            snprintf(name, sizeof(name), "/dev/ttyO%d", n);
        else
            propText(m_srv, h, "portNumber", name, sizeof(name));
        memcpy(d->u.serial.name, name, sizeof(name));
        // These are the serial defaults when a key is missing or is not an integer: 19200 baud, 8
        // data bits, parity 0 and 1 stop bit.
        int baud = 19200, bits = 8, parity = 0, stop = 1;
        propInt(m_srv, h, "baudRate", baud);
        propInt(m_srv, h, "dataBits", bits);
        propInt(m_srv, h, "parity", parity);
        propInt(m_srv, h, "stopBits", stop);
        d->u.serial.baudRate = baud;
        d->u.serial.dataBits = bits;
        d->u.serial.parity = parity;
        d->u.serial.stopBits = stop;

        int portCfg = 0;
        // The tunnel listener is made only once, while m_cfgDriver is null. It gets a zeroed
        // address and the port from "portCfg".
        if (!m_cfgDriver && propInt(m_srv, h, "portCfg", portCfg) && portCfg != 0) {
            kvoDriver* l = m_srv->DriverCreate(m_line, KVO_DRV_TCP_SERVER);
            if (!l)
                return nullptr;
            memset(l->u.address, 0, sizeof(l->u.address));
            l->port = (uint32_t)portCfg;
            m_cfgDriver = l;
            int idle = 0;
            if (propInt(m_srv, h, "timeoutCfg", idle) && idle > 0)
                m_cfgIdleLimit = (uint32_t)idle * 1000u;
            m_srv->TimerSet(m_line, KVO_TIMER_TUNNEL, 1000);
        }
        return d;
    }

    void ProcessingRouter() override
    {
        // Stops early when RouterGet yields no value, even if the count is still nonzero. Each
        // value that is fetched is freed.
        while (kvoLineValCount(m_line)) {
            kvoTag* tag = nullptr;
            kvoVariant* v = m_srv->RouterGet(m_line, &tag);
            if (!v)
                break;
            m_srv->VariantFree(v);
        }
    }

    void ProcessingOutput() override {}

    void ProcessingInput() override
    {
        m_busy = 1;
        unsigned char buf[1024];
        // Reads up to 1024 bytes with timeout 0 and writes the same n bytes back with timeout 50.
        // The clamp keeps n within buf.
        int n = m_srv->DriverRead(m_hostDriver, buf, sizeof(buf), 0);
        if (n > (int)sizeof(buf))
            n = sizeof(buf);
        if (n > 0)
            m_srv->DriverWrite(m_hostDriver, buf, n, 50);
    }

    void ProcessingTimeout(int id) override
    {
        // The open timer switches itself off (0) before each retry.
        if (id == KVO_TIMER_OPEN) {
            m_srv->TimerSet(m_line, KVO_TIMER_OPEN, 0);
            Connect();
        } else if (id != KVO_TIMER_CNTR) {
            CKvoProtocol::ProcessingTimeout(id);
        }
    }

    // Open the transport and wait while it connects, then the base part.
    void Connect() override
    {
        if (!m_hostDriver || !MayWork())
            return;
        Print(KVO_TRACE_INFO, "CTestProto::Connect", "open attempt");
        m_srv->DriverOpen(m_hostDriver);
        uint32_t start = m_srv->GetTicks();
        bool capped = false;
        // While the transport connects, host messages are still handled. The callback returns
        // false to stop the wait once 10000 ticks have passed since DriverOpen.
        bool connecting = WaitWhileConnecting([&] {
            if (kvoLineMsgCount(m_line))
                ProcessingMessage();
            capped = TickDiff(start, m_srv->GetTicks()) > 10000;
            return !capped;
        });
        // The base part runs only when the transport reports connected and the wait either
        // returned true or was ended by the 10 s cap.
        if ((!connecting && !capped) || !IsConnected())
            return;
        CKvoProtocol::Connect();
    }

    int OperationMode() override { return m_operationMode; }

    // Set to 1 by KvoInit for a "TcpServer" line, before Init runs; otherwise it stays 0.
    int m_operationMode = 0;
    bool m_wantDriver = false;
};

extern "C" {

__attribute__((visibility("default"))) void* KvoInit(kvoLine* line, kvoSrvInterface* srv)
{
    // Gives nullptr for a null line or server, a failed allocation, or a failed Init.
    if (!line || !srv)
        return nullptr;
    CTestProto* p = new (std::nothrow) CTestProto(line, srv);
    if (!p)
        return nullptr;
    char driver[32] = "";
    if (propText(srv, line->propHandle, "driver", driver, sizeof(driver)))
        p->m_operationMode = strcasecmp(driver, "TcpServer") == 0 ? 1 : 0;
    if (!p->Init()) {
        delete p;
        return nullptr;
    }
    return p;
}

__attribute__((visibility("default"))) void KvoRun(void* object)
{
    CTestProto* p = static_cast<CTestProto*>(object);
    if (!p)
        return;
    // Run returns only when the line finishes or the transport fails. The object is then deleted,
    // so the pointer from KvoInit is invalid afterwards.
    p->Run();
    delete p;
}

__attribute__((visibility("default"))) void KvoVersion(int64_t* major, int64_t* minor, int64_t* release,
                                                       int64_t* build, const char** text)
{
    // Only out pointers that are not null are written.
    if (major) *major = 2;
    if (minor) *minor = 1;
    if (release) *release = 0;
    if (build) *build = 186;
    if (text) *text = "frame test protocol";
}

}  // extern "C"
