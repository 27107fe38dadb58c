// Protocol-object operations of the family: transport creation (main,
// alternate TCP address, configuration-tunnel listener), the run loop,
// connecting, the host messages, the timer handling, the draining of values
// routed before the run, the republication of the line's tag values, operation
// mode, the destruction of the owned parts, the redundancy and rate step of the
// line holder, and the run and version entry points.  The IEC 101, IEC 103,
// IEC 104 and Modbus protocol classes derive from CKvoProtoObject; BACnet uses
// its helpers (kvoshared).
//
// Each protocol class D derives from CKvoProtoObject<D> and provides:
//   static const char* const kClassName;   // names the class in its texts
//   static const char* const kConfigFile;  // its settings file
//   static constexpr uint32_t kWaitCapMs;  // longest idle wait of a pass
//   static constexpr bool kRestartEndsOnFailedInit;
//   CDevScr* Scr(); its common services (a CCommPrgBase)* Prg(); a settings
//     block* Block() with chanState, chanStateTag and bAlive;
//   void SetTransport(kvoDriver*)   the transport in use changed
//   void ThreadLive()               redundancy and rate step, every pass
//   void RoleStep()                 the role's step on the connection taken
//   void RoleSetUp()                stations and tags read (run, restart)
//   void RoleReset()                the role's lists emptied (restart, stop)
//   void RoleConnected()            the role's state for a new connection
//   bool ConsoleTrace()             the switch that traces messages 44 and 45
//   void ObrCmdDebug(const char*)   a console command
// and may provide (hiding the base's):
//   void ConnectPrepare()            run before a connection is opened
//   void RunBegins()                 once a run has its transports, before the
//                                    channel set-up
//   void RunStarted()                after the first connect of a run
//   void RunLine()                   the whole run, where its pass order differs
//   void RestartSequence()           the restart on a line that may work
//   kTcpOnly                         "driver" names only TcpClient or TcpServer
//   kChanMainText, kChanReserveText  traces of the channel state at a connect
#ifndef PROTO_OBJECT_H
#define PROTO_OBJECT_H

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "CommPrg.h"
#include "Console.h"
#include "DevScr.h"
#include "KvoFormat.h"
#include "kvoMod.h"
#include "kvoProtocol.h"
#include "PropKeys.h"

// Ends a line's run before its first pass (a transport the host cannot create).
// KvoRunT catches it, destroys the object and reports the text to the line log.
class KvoRunAbort : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace kvoshared {

// The IP address of a transport record, bounded by the record's field.
std::string DriverAddress(const kvoDriver* drv);

// One frame to the transport without waiting; true on failure: no transport,
// a transport that is not writable, or fewer bytes written.
bool WriteFailed(kvoSrvInterface* srv, kvoDriver* drv, const uint8_t* bytes, int count);
// Text property: true when present as text; the text is copied bounded.
bool PropGetText(kvoSrvInterface* srv, kvoPropHandle h, const char* key, std::string* out);

// Node of the line (null without group or node).
kvoNode* LineNode(const kvoLine* line);
// The line's own tag with this id: the host's tag of that id in the line's
// node, then along the chain of tags with the same id; null when none.
kvoTag* LineTag(kvoSrvInterface* srv, kvoLine* line, uint32_t id);
// The one writer of a command's answer, for every plug-in: the command tag
// (kind KVO_CMD_PASS) gets the host's reduced code (0 off, 1 on) with cot 10
// when ack, else 11.  A tag of another kind is traced at level 2 and answered
// nothing.
void AnswerCommandTag(CCommPrgBase* prg, CDevScr* scr, kvoTag* tag, uint8_t code, bool ack);
// The same for the line's own tag of that id; a missing tag is traced at
// level 2.
void AnswerCommand(CCommPrgBase* prg, CDevScr* scr, uint32_t tagId, uint8_t code, bool ack);
// One of the node's two trace levels admits level 4.
bool NodeTraceInfo(const kvoNode* node);

// The keys of a line's transport with the values its run uses.  Read once,
// when the line is initialised, through one table: a key of another type or
// a value outside its range keeps the default, traced at level 2.
struct TransportKeys {
    char driver[32];                      // "LoopBack": no transport
    char IPaddress[KVO_DRV_ADDRESS];      // empty: none given
    int32_t port;
    int32_t portLocal;
    char portNumber[KVO_DRV_SERIAL_NAME]; // empty: none usable (nothing opened)
    int32_t baudRate;                     // the codes as configured
    int32_t dataBits;
    int32_t parity;                       // 0 none, 1 odd, 2 even, 3 mark, 4 space
    int32_t stopBits;                     // 0 one, 1 one and a half, 2 two
    int32_t portCfg;                      // configuration tunnel, 0 none
    int64_t timeoutCfg;                   // its idle limit in ms, 0 none

    TransportKeys();
    // The rows (tcpOnly: "driver", "IPaddress", "port").
    std::vector<SettingKey> Keys(bool tcpOnly);
    // Reads the rows; an absent "portNumber" names "COM1".
    void Read(kvoSrvInterface* srv, kvoPropHandle h, CDevScr* scr, const std::string& source, bool tcpOnly);
    // The serial codes as the transport record takes them (parity 0, 3, 2, 5,
    // 4; stop bits 1, 3, 2).
    int32_t RecordParity() const;
    int32_t RecordStopBits() const;
};

// The names of the transport keys (tcpOnly: "driver", "IPaddress", "port").
std::vector<const char*> TransportKeyNames(bool tcpOnly);

// Takes every value routed to the line, hands it with its tag (which may be
// null) to act, then frees it; before() runs ahead of every take.
template <class B, class F>
void TakeRouted(kvoSrvInterface* srv, kvoLine* line, B before, F act)
{
    while (kvoLineValCount(line)) {
        before();
        kvoTag* tag = nullptr;
        kvoVariant* v = srv->RouterGet(line, &tag);
        if (!v)
            break;
        act(tag, v);
        srv->VariantFree(v);
    }
}
template <class F>
void TakeRouted(kvoSrvInterface* srv, kvoLine* line, F act)
{
    TakeRouted(srv, line, [] {}, act);
}
// Values routed before the run: take and free each without acting on it.
void DrainRouted(kvoSrvInterface* srv, kvoLine* line);
// Republish the current value of every tag of the line's first tag list, each
// distinct tag once (a list with repeats is traced through prg, once).
void Republish(kvoSrvInterface* srv, kvoLine* line, CCommPrgBase* prg);

// Version numbers and author text of every plug-in of the family.
void VersionFill(int64_t* major, int64_t* minor, int64_t* release, int64_t* build, const char** text);

}  // namespace kvoshared

template <class D>
class CKvoProtoObject : public CKvoProtocol {
public:
    // ---- virtual operations the family shares ----

    // The class's RunLine.
    void Run() override { Self().RunLine(); }
    // Start (transports, routed values drained, channel and role set-up, timer
    // 11, one base message, connect), then one pass after another until the
    // finish flag; disconnects at the end.
    void RunLine();
    // The line's transport from the line property "driver", unopened; null
    // when "driver" names no transport.  Throws KvoRunAbort when the host
    // cannot create the record.
    kvoDriver* CreateDriver(bool extended) override;
    // Messages 1, 2, 3, 44, 45 and 46; the others go to the base.
    void ProcessingMessage() override;
    // Timer 0 connects, timer 11 rebuilds the monitored-address lists, every
    // other timer goes to the base.
    void ProcessingTimeout(int id) override;
    // Address switch, open, the wait while the transport connects (serving the
    // line), the base Connect, the role's state, the channel state with its
    // status TS, and the republication when the group had no main line yet.
    void Connect() override;
    int OperationMode() override { return static_cast<int>(m_operationMode); }

    // ---- non-virtual ----
    void ProcessingRouterBeg() { kvoshared::DrainRouted(m_srv, m_line); }
    // The line's activity report, at most once a second: active while a
    // station is alive and the connection is up; the server state is read.
    void ReportActivity();
    void DoSubscribe() { kvoshared::Republish(m_srv, m_line, Self().Prg()); }
    // The transport keys, read once when the line is initialised (a restart
    // keeps the transports the run made); "driver" "TcpServer" (any case)
    // puts the object in server operation.
    void ReadTransportKeys()
    {
        m_transport.Read(m_srv, m_line->propHandle, Self().Scr(), Src("Init"), D::kTcpOnly);
        m_operationMode = strcasecmp(m_transport.driver, "TcpServer") == 0 ? 1 : 0;
    }
    bool DriverIs(const char* name) const { return strcasecmp(m_transport.driver, name) == 0; }
    // The rows of the transport keys this class reads, over m_transport.
    std::vector<kvoshared::SettingKey> TransportRows() { return m_transport.Keys(D::kTcpOnly); }
    // The rows of the keys every line of the family has (redundancy and the
    // alternate address), appended to a line's table.
    void FamilyLineKeys(std::vector<kvoshared::SettingKey>& keys)
    {
        using namespace kvoshared;
        keys.push_back(IntKey("redLine", &m_redLine, 0, INT32_MAX));
        keys.push_back(IntKey("portD", &m_portD, 0, 65535));
        keys.push_back(SecondsKey("timeJmpD", &m_timeJmpD, 0, INT32_MAX));
        keys.push_back(TextKey("IPaddressD", m_IPaddressD, sizeof m_IPaddressD));
    }
    // Line keys that neither the line's tables nor the transport know: traced
    // once per line at level 3.
    void TraceUnknownLineKeys(std::initializer_list<kvoshared::KeyTable> tables)
    {
        std::vector<const char*> names = kvoshared::TransportKeyNames(D::kTcpOnly);
        kvoshared::TraceUnknownKeys(m_srv, m_line->propHandle, tables, names, Self().Scr(), Src("Init"), "line",
                                    Self().Prg()->m_tracedOnce);
    }
    // The device keys of the first `limit` devices, each read over the same
    // rows (so the last device read decides) with "<source>. Лог.N:<i>" in
    // front, its unknown keys traced once per line.  False, with its trace,
    // when a device of the line has no record: the line cannot work.
    bool ReadDeviceKeys(const std::vector<kvoshared::SettingKey>& keys, uint32_t limit = UINT32_MAX)
    {
        const std::string source = Src("Init");
        for (uint32_t i = 0; i < m_line->nDevices; ++i) {
            kvoDevice* dev = m_line->devices ? m_line->devices[i] : nullptr;
            if (!dev || dev->propHandle == 0) {
                Self().Scr()->AddToScr((source + ". Ошибка. В направлении нет привязанных устройств").c_str(),
                                       KVO_TRACE_ERROR);
                return false;
            }
            if (i >= limit)
                continue;
            const std::string where = source + KvoFormat(". Лог.N:%u", i);
            kvoshared::ReadKeys(m_srv, dev->propHandle, keys.data(), keys.size(), Self().Scr(), where);
            kvoshared::TraceUnknownKeys(m_srv, dev->propHandle, {kvoshared::KeyTable{keys.data(), keys.size()}}, {},
                                        Self().Scr(), where, "device", Self().Prg()->m_tracedOnce);
        }
        return true;
    }

    // Second transport for an alternate TCP address; throws KvoRunAbort when the
    // host cannot create it.  jmpMs is the time between switches.
    kvoDriver* CreateDriverD(const char* driverName, const char* ip, int32_t port, int64_t jmpMs);
    // Switch between the main and the alternate address when the switch time
    // has passed (first step of Connect).
    void SwitchAddress(int32_t portD, int64_t jmpMs);

    kvoshared::TransportKeys m_transport;  // read by KvoInit
    uint32_t m_operationMode;  // 1 server operation, set only by KvoInit
    kvoDriver* m_mainDriver;   // made by CreateDriver
    kvoDriver* m_altDriver;    // alternate TCP address or none
    int64_t m_jmpDeadline;     // next switch between them
    bool m_inConnect;          // Connect is waiting for its transport

    // ---- line keys every member of the family reads ----
    int32_t m_redLine;         // "redLine": the line has a reserve channel
    int32_t m_portD;           // "portD": port of the alternate address, 0 none
    int64_t m_timeJmpD;        // "timeJmpD" in ms: time between switches
    char m_IPaddressD[80];     // "IPaddressD", NUL-terminated

protected:
    CKvoProtoObject(kvoLine* line, kvoSrvInterface* srv)
        : CKvoProtocol(line, srv), m_operationMode(0), m_mainDriver(nullptr), m_altDriver(nullptr),
          m_jmpDeadline(0), m_inConnect(false), m_redLine(0), m_portD(0), m_timeJmpD(0)
    {
        memset(m_IPaddressD, 0, sizeof m_IPaddressD);
    }
    ~CKvoProtoObject() {}

    // Hooks a class may hide: before a connection is opened; once a run has
    // its transports (before the channel set-up); after the run's first
    // connect.
    void ConnectPrepare() {}
    void RunBegins() {}
    void RunStarted() {}
    // The console's line on the alternate transport carries the node log's
    // ", line=N" as well; a class may hide this with false.
    static constexpr bool kAltCreatedWithLine = true;
    // A class may hide these: only TCP transports, and the channel-state texts.
    static constexpr bool kTcpOnly = false;
    static constexpr const char* kChanMainText = "Подключение канала. Состояние основной";
    static constexpr const char* kChanReserveText = "Подключение канала. Состояние резервный";
    // Restart on a line that may work: settings file, Init, the role's lists
    // read again, reopen after 250 ms.
    void RestartSequence();

    D& Self() { return static_cast<D&>(*this); }
    std::string Src(const char* op) const { return std::string(D::kClassName) + "::" + op; }

    // Creation trace to the node log, with ", line=%d", when the node admits
    // level 4 (or always).
    void NodeLog(const char* op, const std::string& text, bool always);

    // Marks Connect's wait so that a timer 0 taken inside it does not start a
    // second Connect.
    class ConnectGuard {
    public:
        explicit ConnectGuard(CKvoProtoObject* p) : p_(p), entered_(!p->m_inConnect) { p_->m_inConnect = true; }
        ~ConnectGuard()
        {
            if (entered_)
                p_->m_inConnect = false;
        }
        bool Entered() const { return entered_; }

    private:
        CKvoProtoObject* p_;
        bool entered_;
    };
};

// ---- owned parts ------------------------------------------------------------
// Deletes the parts in the family's order: line holder, settings block, event
// handler, common services, trace console; each pointer becomes null.
template <class A, class B, class C, class E, class F>
void DestroyParts(A*& devM, B*& block, C*& onEv, E*& commPrg, F*& scr)
{
    delete devM;
    devM = nullptr;
    delete block;
    block = nullptr;
    delete onEv;
    onEv = nullptr;
    delete commPrg;
    commPrg = nullptr;
    delete scr;
    scr = nullptr;
}

// ---- redundancy and rate step of the line holder ------------------------------
// TBlock carries bNoRed, chanState and the per-station counters, rates and rate
// tags.  periodEnd() runs when a rate period has ended, before the rates.
// level: the trace level of the channel-state changes ("Стать резервным",
// "Стать основным"), 4 in IEC 101, 2 in IEC 104.  Returns 0.
struct NoPeriodWork {
    void operator()() const {}
};
template <class TBlock, class TCommPrg, class PeriodEnd = NoPeriodWork>
int ThreadLiveT(kvoLine* line, TCommPrg* cp, CDevScr* scr, TBlock* b, PeriodEnd periodEnd = PeriodEnd(),
                int level = KVO_TRACE_INFO)
{
    int64_t now = cp->GetNewMS64(0);
    cp->GetServerStatus();
    if (cp->m_bServerMain != cp->m_bServerMainOld) {
        cp->m_bServerMainOld = cp->m_bServerMain;
        scr->AddToScr(cp->m_bServerMain ? "Изменение статуса сервера в режим основного"
                                        : "Изменение статуса сервера в режим резервного",
                      KVO_TRACE_ERROR);
    }
    if (kvoLineFlags(line) & KVO_LINE_STOP)
        return 0;

    bool targetMain = b->bNoRed || cp->GetM_S();
    if (!targetMain && (b->chanState == 1 || b->chanState == 3)) {
        scr->AddToScr("Стать резервным", level);
        b->chanState = 2;
    } else if (targetMain && (b->chanState == 0 || b->chanState == 2)) {
        scr->AddToScr("Стать основным", level);
        b->chanState = 3;
    }

    if (cp->m_nextCiklWr >= now)
        return 0;
    periodEnd();

    const size_t slots = sizeof(b->rxCount) / sizeof(b->rxCount[0]);
    size_t n = line->nDevices;
    if (n > slots)
        n = slots;
    // A period below one second gives no rate (whole seconds, as configured).
    int64_t periodSec = cp->m_ciklWrCnt / 1000;
    for (size_t i = 0; i < n; ++i) {
        if (periodSec > 0) {
            float p = static_cast<float>(periodSec);
            b->rxRate[i] = static_cast<float>(static_cast<int32_t>(b->rxCount[i])) / p;
            b->wrRate[i] = static_cast<float>(static_cast<int32_t>(b->wrCount[i])) / p;
            b->txRate[i] = static_cast<float>(static_cast<int32_t>(b->txCount[i])) / p;
            cp->WrArchTI(static_cast<int>(b->rxRateTag[i]), b->rxRate[i], true);
            cp->WrArchTI(static_cast<int>(b->wrRateTag[i]), b->wrRate[i], true);
            cp->WrArchTI(static_cast<int>(b->txRateTag[i]), b->txRate[i], true);
            if (cp->m_bTrCounters) {
                char text[160];
                snprintf(text, sizeof text, "Счетчики. КП:%d    %6.1f/%6.1f/%6.1f", static_cast<int>(i),
                         b->rxRate[i], b->wrRate[i], b->txRate[i]);
                scr->AddToScr(text, KVO_TRACE_INFO);
            }
        }
        b->rxCount[i] = 0;
        b->wrCount[i] = 0;
        b->txCount[i] = 0;
    }
    cp->m_nextCiklWr = cp->GetNewMS64(cp->m_ciklWrCnt);
    return 0;
}

// ---- entry points -------------------------------------------------------------
// Creates the protocol object of a line: server operation when "driver" is
// "TcpServer" (without case), then Init; null when Init refuses (the object is
// destroyed) or construction fails.
template <class P>
void* KvoInitT(kvoLine* line, kvoSrvInterface* srv)
{
    if (!line || !srv)
        return nullptr;
    P* p = nullptr;
    try {
        p = new P(line, srv);
        p->ReadTransportKeys();
        if (p->Init())
            return p;
    } catch (...) {
    }
    delete p;
    return nullptr;
}

// Runs the object's Run and destroys it as its own class.  A run that ends with
// an error (a transport the host cannot create) is reported to the line log
// after the object is gone.
template <class P>
void KvoRunT(void* object)
{
    P* p = static_cast<P*>(object);
    if (!p)
        return;
    kvoSrvInterface* srv = p->m_srv;
    kvoLine* line = p->m_line;
    std::string error;
    try {
        p->Run();
    } catch (const std::exception& e) {
        error = e.what();
        if (error.empty())
            error = "exception";
    } catch (...) {
        error = "exception";
    }
    delete p;
    if (!error.empty() && srv && srv->LineTrace)
        srv->LineTrace(line, KVO_TRACE_ERROR, "KvoRun", error.c_str(), 0, 0);
}

// ---- template members -----------------------------------------------------------

template <class D>
void CKvoProtoObject<D>::NodeLog(const char* op, const std::string& text, bool always)
{
    kvoNode* node = kvoshared::LineNode(m_line);
    if (!node || !m_srv->NodeTrace)
        return;
    if (!always && !kvoshared::NodeTraceInfo(node))
        return;
    std::string full = text;
    if (!always)
        full += KvoFormat(", line=%d", static_cast<int>(m_line->number));
    m_srv->NodeTrace(node, KVO_TRACE_INFO, Src(op).c_str(), full.c_str());
}

template <class D>
kvoDriver* CKvoProtoObject<D>::CreateDriver(bool extended)
{
    using namespace kvoshared;
    const TransportKeys& t = m_transport;
    const char* drvName = t.driver;
    const char* x = extended ? "X" : "";
    const int plus = extended ? KVO_DRV_EXTENDED : 0;
    auto create = [&](int kind) {
        kvoDriver* drv = m_srv->DriverCreate(m_line, kind + plus);
        if (!drv)
            throw KvoRunAbort(Src("CreateDriver") + KvoFormat(". Драйвер (%s) не создан", drvName));
        return drv;
    };
    // "IPaddress" into the record when given, else fallback (none: the record
    // keeps what the host put there)
    auto setAddress = [&](kvoDriver* drv, const char* fallback) {
        const char* ip = t.IPaddress[0] ? t.IPaddress : fallback;
        if (ip)
            CopyBounded(drv->u.address, KVO_DRV_ADDRESS, ip, strlen(ip));
    };

    const bool client = DriverIs("TcpClient") && OperationMode() == 0;
    const bool server = DriverIs("TcpServer") && OperationMode() == 1;
    if (client || server) {
        kvoDriver* drv = create(client ? KVO_DRV_TCP_CLIENT : KVO_DRV_TCP_SERVER);
        setAddress(drv, client ? "127.0.0.1" : nullptr);
        drv->port = static_cast<uint32_t>(t.port);
        NodeLog("CreateDriver",
                KvoFormat("Создан драйвер %s %s (ip=%s, port=%d)", drvName, x, DriverAddress(drv).c_str(), t.port),
                false);
        return drv;
    }
    if (D::kTcpOnly) {
        Self().Scr()->AddToScr((Src("CreateDriver") + ". Стандартный драйвер не указан").c_str(), KVO_TRACE_ERROR);
        return nullptr;
    }
    if (DriverIs("Async")) {
        kvoDriver* drv = create(KVO_DRV_SERIAL);
        memcpy(drv->u.serial.name, t.portNumber, sizeof t.portNumber);
        drv->u.serial.baudRate = t.baudRate;
        drv->u.serial.dataBits = t.dataBits;
        drv->u.serial.parity = t.RecordParity();
        drv->u.serial.stopBits = t.RecordStopBits();
        NodeLog("CreateDriver",
                KvoFormat("Создан драйвер %s %s (port=%s baudRate=%d dataBits=%d parity=%d stopBits=%d)", drvName, x,
                    t.portNumber, t.baudRate, t.dataBits, t.RecordParity(), t.RecordStopBits()),
                false);

        if (!m_cfgDriver && t.portCfg != 0) {
            kvoDriver* cfg = m_srv->DriverCreate(m_line, KVO_DRV_TCP_SERVER);
            if (!cfg)
                throw KvoRunAbort(Src("CreateDriver") + ". Драйвер TCP/IP для настройки по COM-порту не создан");
            memset(cfg->u.address, 0, KVO_DRV_ADDRESS);
            cfg->port = static_cast<uint32_t>(t.portCfg);
            m_cfgDriver = cfg;
            NodeLog("CreateDriver",
                    KvoFormat("Создан драйвер TCP/IP для настройки по COM-порту (port=%d), line=%d", t.portCfg,
                        static_cast<int>(m_line->number)),
                    true);
            // the row's range keeps the limit within the 32-bit milliseconds
            if (t.timeoutCfg > 0)
                m_cfgIdleLimit = static_cast<uint32_t>(t.timeoutCfg);
            m_srv->TimerSet(m_line, KVO_TIMER_TUNNEL, 1000);
        }
        return drv;
    }
    if (DriverIs("Udp")) {
        kvoDriver* drv = create(KVO_DRV_UDP);
        setAddress(drv, "127.0.0.1");
        drv->port = static_cast<uint32_t>(t.port);
        drv->portLocal = static_cast<uint32_t>(t.portLocal);
        NodeLog("CreateDriver",
                KvoFormat("Создан драйвер %s %s (port=%d portLocal=%d)", drvName, x, t.port, t.portLocal), false);
        return drv;
    }
    Self().Scr()->AddToScr((Src("CreateDriver") + ". Стандартный драйвер не указан").c_str(), KVO_TRACE_ERROR);
    return nullptr;
}

template <class D>
kvoDriver* CKvoProtoObject<D>::CreateDriverD(const char* driverName, const char* ip, int32_t port, int64_t jmpMs)
{
    using namespace kvoshared;
    kvoDriver* drv = m_srv->DriverCreate(m_line, KVO_DRV_TCP_CLIENT);
    if (!drv)
        throw KvoRunAbort(Src("CreateDriverD") + KvoFormat(". Драйвер (%s) не создан", driverName));
    CopyBounded(drv->u.address, KVO_DRV_ADDRESS, ip, strlen(ip));
    drv->port = static_cast<uint32_t>(port);
    m_altDriver = drv;
    const std::string text = KvoFormat("Создан драйвер доп. (ip=%s, port=%d)", DriverAddress(drv).c_str(), port);
    std::string logged = text;
    kvoNode* node = LineNode(m_line);
    if (node && NodeTraceInfo(node)) {
        logged += KvoFormat(", line=%d", static_cast<int>(m_line->number));
        if (m_srv->NodeTrace)
            m_srv->NodeTrace(node, KVO_TRACE_INFO, Src("CreateDriverD").c_str(), logged.c_str());
    }
    Self().Scr()->AddToScr(D::kAltCreatedWithLine ? logged.c_str() : text.c_str(), KVO_TRACE_INFO);
    m_jmpDeadline = Self().Prg()->GetNewMS64(jmpMs);
    return drv;
}

template <class D>
void CKvoProtoObject<D>::SwitchAddress(int32_t portD, int64_t jmpMs)
{
    if (portD == 0 || !m_altDriver || jmpMs <= 0)
        return;
    if (m_jmpDeadline >= Self().Prg()->GetNewMS64(0))
        return;
    if (m_hostDriver)
        m_srv->DriverClose(m_hostDriver);
    kvoDriver* next = m_hostDriver == m_mainDriver ? m_altDriver : m_mainDriver;
    Self().SetTransport(next);
    Self().Scr()->AddToScr(KvoFormat("Переход на доп. адрес (ip=%s, port=%d)",
                                          kvoshared::DriverAddress(next).c_str(), static_cast<int>(next->port))
                               .c_str(),
                           KVO_TRACE_INFO);
    m_jmpDeadline = Self().Prg()->GetNewMS64(jmpMs);
}

template <class D>
void CKvoProtoObject<D>::RunLine()
{
    D& d = Self();
    d.SetTransport(CreateDriver(true));
    if (m_portD != 0 && DriverIs("TcpClient") && OperationMode() == 0)
        CreateDriverD(m_transport.driver, m_IPaddressD, m_portD, m_timeJmpD);
    m_mainDriver = m_hostDriver;
    if (kvoLineValCount(m_line))
        ProcessingRouterBeg();
    d.RunBegins();
    d.Prg()->InitChanal();
    d.RoleSetUp();
    m_srv->TimerSet(m_line, KVO_TIMER_CNTR, 1);
    CKvoProtocol::ProcessingMessage();
    m_srv->LineSetActive(m_line, IsActive());
    d.Prg()->GetServerStatus();
    if (MayWork())
        Connect();
    d.RunStarted();

    while (!(kvoLineFlags(m_line) & KVO_LINE_FINISH)) {
        m_busy = 0;
        d.ThreadLive();
        // only on the connection the line has taken: a client a listener
        // accepted is the role's once Connect has set it up
        if (IsActive())
            d.RoleStep();
        uint32_t next = RunPassHostWork();
        RunPassSupervision();
        ReportActivity();
        RunPassWait(next, D::kWaitCapMs);
    }
    d.Scr()->AddToScr((Src("Run") + ". Завершение работы").c_str(), KVO_TRACE_ERROR);
    if (IsActive())
        Disconnect(true);
}

template <class D>
void CKvoProtoObject<D>::ReportActivity()
{
    if (!RunPassActivityDue())
        return;
    m_srv->LineSetActive(m_line, Self().Block()->bAlive == 1 && IsActive());
    Self().Prg()->GetServerStatus();
}

template <class D>
void CKvoProtoObject<D>::RestartSequence()
{
    D& d = Self();
    auto* prg = d.Prg();
    prg->ReadConfig(D::kConfigFile);
    prg->ObrDebugMask();
    prg->InfoTras();
    if (!d.Init() && D::kRestartEndsOnFailedInit)
        return;
    d.RoleReset();
    prg->ReadDataKp();
    d.RoleSetUp();
    m_srv->TimerSet(m_line, KVO_TIMER_OPEN, 250);
}

template <class D>
void CKvoProtoObject<D>::ProcessingMessage()
{
    D& d = Self();
    if (!m_msgTaken && !MsgGet())
        return;
    m_busy = 1;
    // the text is the host's 128-byte buffer; never read past it
    m_msgText[KVO_MSG_TEXT - 1] = '\0';
    switch (m_msgCode) {
    case MSG_LINE_FINISH:
    case MSG_LINE_RESTART:
        d.Scr()->AddToScr((Src("ProcessingMessage") + ". MSG_LINE_FINISH | MSG_LINE_RESTART").c_str(),
                          KVO_TRACE_ERROR);
        if (m_connectRequested || IsConnected())
            Disconnect(false);
        if (IsStopped())
            m_srv->LineSetFlag(m_line, KVO_LINE_STOP, 0);
        if (m_msgCode == MSG_LINE_RESTART && MayWork())
            d.RestartSequence();
        break;
    case MSG_LINE_STOP:
        d.Scr()->AddToScr((Src("ProcessingMessage") + ". MSG_LINE_STOP").c_str(), KVO_TRACE_ERROR);
        if (m_connectRequested || IsConnected())
            Disconnect(true);
        if (!IsStopped())
            m_srv->LineSetFlag(m_line, KVO_LINE_STOP, 1);
        d.RoleReset();
        break;
    case MSG_MON_COMMAND:
        kvoconsole::OnMonitorCommand(*this, *d.Prg(), d.ConsoleTrace(), [&d](const char* text) { d.ObrCmdDebug(text); });
        break;
    case MSG_MON_DEBUG:
        if (d.ConsoleTrace())
            d.Scr()->AddToScr((Src("ProcessingMessage") + ". MSG_MON_DEBUG").c_str(), KVO_TRACE_INFO);
        break;
    case MSG_CNTR_REFRESH:
        m_srv->TimerSet(m_line, KVO_TIMER_CNTR, 1);
        break;
    default:
        CKvoProtocol::ProcessingMessage();
        return;
    }
    MsgFree();
}

template <class D>
void CKvoProtoObject<D>::Connect()
{
    D& d = Self();
    // The wait below serves messages and timers; none of them may start a
    // second Connect inside this one.
    ConnectGuard guard(this);
    if (!guard.Entered())
        return;
    // A stopped, finishing or reserve line opens nothing (an open timer armed
    // before a stop message would otherwise open the transport once more).
    if (!MayWork())
        return;
    d.ConnectPrepare();

    SwitchAddress(m_portD, m_timeJmpD);
    // no transport ("driver" names none): nothing to open
    if (!m_hostDriver)
        return;
    // A listener that has taken a client (the run loop takes it at once) is
    // connected already; opening it again would drop that client.
    m_srv->DriverPoll(m_hostDriver);
    if (!IsConnected())
        m_srv->DriverOpen(m_hostDriver);
    bool connecting = WaitWhileConnecting([this, &d] {
        if (kvoLineMsgCount(m_line))
            ProcessingMessage();
        if (kvoLineValCount(m_line))
            ProcessingRouter();
        if (RunPassActivityDue()) {
            m_srv->LineSetActive(m_line, IsActive());
            d.Prg()->GetServerStatus();
        }
        if (m_srv->TimerExpired(m_line)) {
            ProcessingTimeout(m_srv->TimerTake(m_line));
            m_busy = 1;
        }
        // a message or timer handled above may have switched the transport off
        return m_hostDriver != nullptr;
    });
    if (!connecting || !IsConnected())
        return;

    bool hadMain = m_line->group && kvoGroupMainLine(m_line->group) != nullptr;
    d.Scr()->AddToScr((Src("Connect") + ". Соединение установлено").c_str(), KVO_TRACE_ERROR);
    CKvoProtocol::Connect();
    // the wait for the group's main line serves messages and watches the peer:
    // a stop, a restart or a dropped peer there leaves nothing to set up
    if (!IsActive())
        return;
    d.RoleConnected();

    // channel state: 0 reserve, 1 main
    auto* b = d.Block();
    if (m_redLine != 0 && !d.Prg()->GetM_S()) {
        b->chanState = 0;
        d.Prg()->WrArchTS(static_cast<int>(b->chanStateTag), false, true);
        d.Scr()->AddToScr(D::kChanReserveText, KVO_TRACE_ERROR);
    } else {
        b->chanState = 1;
        d.Prg()->WrArchTS(static_cast<int>(b->chanStateTag), true, true);
        d.Scr()->AddToScr(D::kChanMainText, KVO_TRACE_ERROR);
    }
    if (!hadMain)
        DoSubscribe();
}

template <class D>
void CKvoProtoObject<D>::ProcessingTimeout(int id)
{
    switch (id) {
    case KVO_TIMER_OPEN:
        m_srv->TimerSet(m_line, KVO_TIMER_OPEN, 0);
        // Connect's own wait serves the line's timers: the connection it is
        // making is the one this timer asks for.
        if (m_inConnect)
            return;
        Connect();
        return;
    case KVO_TIMER_CNTR:
        Self().Prg()->ObrCntrAsduIn();
        Self().Prg()->ObrCntrAsduOut();
        return;
    default:
        CKvoProtocol::ProcessingTimeout(id);
        return;
    }
}

#endif  // PROTO_OBJECT_H
