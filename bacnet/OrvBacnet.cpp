// Protocol object of the BACnet/IP plug-in: construction, line settings, the
// run loop, connecting, host messages, routed values, timers and the console.
#include "OrvBacnet.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "ProtoObject.h"
#include "CommPrgBacnet.h"
#include "Console.h"
#include "DevBacnet.h"
#include "DevScr.h"
#include "TagWriter.h"
#include "Values.h"

namespace {

const char kLoopback[] = "127.0.0.1";

// The traces of a client key: read (level 4, diagnostic switch), and absent
// or mistyped (level 2, error switch); in the order of the table's rows from
// "DeviceID" on.
const struct {
    const char* found;
    const char* absent;
} kClientKeyTexts[] = {
    {"Прочитан DeviceId:%i", "Не могу считать DeviceID"},
    {"Прочитан errorsBeforeReconnection:%i", "Не могу считать errorsBeforeReconnection"},
    {"Прочитан keepAlive:%i", "Не могу считать keepAlive"},
};
const size_t kFirstClientKey = 3;   // rows before: redLine, IPaddress, port

// The host's transport names: "driver" opens none of them here, TcpServer
// sets server mode; a text that names none (a mistyped TcpServer) gives
// client mode without a word unless traced.
const char* const kDriverNames[] = {"TcpServer", "TcpClient", "Udp", "Async", "LoopBack"};

}  // namespace

COrvBacnet::COrvBacnet(kvoLine* line, kvoSrvInterface* srv)
    : CKvoProtocol(line, srv),
      m_pDevScr(nullptr),
      m_pCommPrg(nullptr),
      m_pBacnet(nullptr),
      m_pTagWriter(nullptr),
      m_pSelf(nullptr),
      m_pChannel(nullptr),
      m_bServer(0),
      m_redLine(0),
      m_port(3671),
      m_keepAlive(60),
      m_clientKeysRead(false)
{
    memset(m_IPaddress, 0, sizeof m_IPaddress);
    m_pChannel = new BacnetChannel();
    m_pDevScr = new CDevScr(line, srv, nullptr);
    m_traceConsole = m_pDevScr;
    m_pCommPrg = new CCommPrgBacnet(line, srv, m_pDevScr);
    m_pBacnet = new CDevBacnet(line, srv, m_pChannel, m_pDevScr, m_pCommPrg);
    m_pTagWriter = new CTagWriter(m_pBacnet, m_pDevScr, m_pCommPrg);

    // the device's system-status stands for the device; in error, so that the
    // first cycle selects the interface and binds the device
    BacnetTag* k = new BacnetTag();
    k->tagId = kKeepAliveTagId;
    k->object_type = bacnet::kObjectDevice;
    k->object_property = bacnet::kPropSystemStatus;
    k->timeout = kBacnetDefaultTimeoutSec;
    k->bError = 1;
    k->bEnabled = 1;
    k->pChannel = m_pChannel;
    // counted from now: the first step sees no time-out
    k->lastTime = m_pBacnet->NowSec();
    m_pChannel->pKeepAliveTag.reset(k);
}

COrvBacnet::~COrvBacnet()
{
    // the client closes the line's endpoint before any record goes
    delete m_pBacnet;
    m_pBacnet = nullptr;
    delete m_pTagWriter;
    m_pTagWriter = nullptr;
    delete m_pChannel;
    m_pChannel = nullptr;
    delete m_pCommPrg;
    m_pCommPrg = nullptr;
    delete m_pDevScr;
    m_pDevScr = nullptr;
}

COrvBacnet* COrvBacnet::Create(kvoLine* line, kvoSrvInterface* srv)
{
    if (!line || !srv)
        return nullptr;
    COrvBacnet* p = nullptr;
    try {
        p = new COrvBacnet(line, srv);
        p->m_pSelf = p;
        p->ReadDriver();
        if (p->Init())
            return p;
    } catch (...) {
    }
    delete p;
    return nullptr;
}

// ---- settings ----------------------------------------------------------------------

// "driver" is read once, when the line is created, through the key table
// (as the other plug-ins read it): "TcpServer" puts the line in server
// operation; a name of no host transport is told, since a mistyped
// "TcpServer" would silently leave the line a client.
void COrvBacnet::ReadDriver()
{
    char driver[32] = "";
    const kvoshared::SettingKey keys[] = {kvoshared::TextKey("driver", driver, sizeof driver)};
    kvoshared::ReadKeys(m_srv, m_line->propHandle, keys, m_pDevScr, "COrvBacnet::Init");
    m_bServer = strcasecmp(driver, "TcpServer") == 0 ? 1 : 0;
    if (!driver[0])
        return;
    bool known = false;
    for (const char* name : kDriverNames)
        known = known || strcasecmp(driver, name) == 0;
    if (!known)
        m_pDevScr->AddToScrF(KVO_TRACE_ERROR,
                             "COrvBacnet::Init. Неизвестный driver=%s (TcpServer, TcpClient, Udp, Async, LoopBack). "
                             "Линия работает в режиме клиента",
                             driver);
}

COrvBacnet::ClientKeys::ClientKeys() : keepAlive(static_cast<int32_t>(kBacnetDefaultTimeoutSec)) {}

std::vector<kvoshared::SettingKey> COrvBacnet::LineKeys(ClientKeys& k)
{
    using namespace kvoshared;
    return {
        IntKey("redLine", &m_redLine, 0, INT32_MAX),
        TextKey("IPaddress", m_IPaddress, sizeof m_IPaddress),
        IntKey("port", &m_port, 0, 65535),
        // a device the client cannot address is told after reading
        WithRange(IntKey("DeviceID", &k.deviceId, INT32_MIN, INT32_MAX), "0..4194302 (else no requests)"),
        // values below 1 give 1
        WithRange(IntKey("errorsBeforeReconnection", &k.errorsBeforeReconnection, INT32_MIN, INT32_MAX),
                  "1.. (smaller gives 1)"),
        WithRange(IntKey("keepAlive", &k.keepAlive, INT32_MIN, INT32_MAX), "1.. s (smaller gives 1)"),
        TextKey("BACNET_IFACE", k.iface, sizeof k.iface),
    };
}

void COrvBacnet::ReadLineKeys()
{
    const kvoPropHandle h = m_line->propHandle;
    const std::string source = "COrvBacnet::Init";
    CCommPrgBacnet* p = m_pCommPrg;
    BacnetChannel* ch = m_pChannel;
    BacnetTag* keep = ch->pKeepAliveTag.get();

    char previousIp[sizeof m_IPaddress];
    memcpy(previousIp, m_IPaddress, sizeof previousIp);
    kvoshared::CopyBounded(m_IPaddress, sizeof m_IPaddress, kLoopback, sizeof kLoopback);
    // an absent key gives its default; one of another type keeps what the
    // previous reading gave (the default at the first)
    const ClientKeys defaults;
    ClientKeys k;
    if (m_clientKeysRead) {
        k.deviceId = static_cast<int32_t>(ch->DeviceID);
        k.errorsBeforeReconnection = ch->errorsBeforeReconnection;
        k.keepAlive = m_keepAlive;
    }
    m_clientKeysRead = true;
    const std::vector<kvoshared::SettingKey> keys = LineKeys(k);
    std::vector<kvoshared::KeyResult> r(keys.size());
    kvoshared::ReadKeys(m_srv, h, keys.data(), keys.size(), m_pDevScr, source, r.data());
    kvoshared::TraceUnknownKeys(m_srv, h, {kvoshared::KeyTable{keys.data(), keys.size()}},
                                kvoshared::TransportKeyNames(true), m_pDevScr, source, "line", p->m_tracedOnce);

    // refused (another type, empty, too long to hold): the address before
    if ((r[1] == kvoshared::KeyWrongType || r[1] == kvoshared::KeyRefused) && previousIp[0])
        memcpy(m_IPaddress, previousIp, sizeof m_IPaddress);
    int32_t* const values[] = {&k.deviceId, &k.errorsBeforeReconnection, &k.keepAlive};
    const int32_t absent[] = {defaults.deviceId, defaults.errorsBeforeReconnection, defaults.keepAlive};
    for (size_t i = 0; i < sizeof values / sizeof values[0]; ++i) {
        int32_t& v = *values[i];
        if (r[kFirstClientKey + i] == kvoshared::KeyAbsent)
            v = absent[i];
        if (r[kFirstClientKey + i] == kvoshared::KeyTaken) {
            if (values[i] != &k.deviceId && v < 1)
                v = 1;
            TraceLevel4(m_pDevScr, p->m_bTrDiag, kClientKeyTexts[i].found, v);
        } else {
            TraceLevel2(m_pDevScr, p->m_bTrError, "%s", kClientKeyTexts[i].absent);
        }
    }
    ch->DeviceID = static_cast<uint32_t>(k.deviceId);
    ch->bDeviceValid = k.deviceId >= 0 && ch->DeviceID <= kBacnetMaxDeviceId;
    if (!ch->bDeviceValid)
        TraceLevel2(m_pDevScr, p->m_bTrError, "Недопустимый DeviceID:%i (допустимо 0..%u). Запросы не посылаются",
                    k.deviceId, kBacnetMaxDeviceId);
    keep->objectInstance = ch->DeviceID;
    ch->errorsBeforeReconnection = k.errorsBeforeReconnection;
    m_keepAlive = k.keepAlive;
    keep->bBadObject = ch->bDeviceValid ? 0 : 1;

    // the line's interface goes to the layer; the environment is never written
    const kvoshared::KeyResult ifaceRead = r.back();
    if (ifaceRead == kvoshared::KeyTaken) {
        m_pBacnet->m_iface = k.iface;
    } else if (ifaceRead == kvoshared::KeyAbsent) {
        m_pBacnet->m_iface.clear();
    }
}

bool COrvBacnet::Init()
{
    if (kvoLineFlags(m_line) & KVO_LINE_FINISH) {
        m_pDevScr->AddToScr("COrvBacnet::Init. Флаг необходимости завершения потока обработки линии",
                            KVO_TRACE_INFO);
        return false;
    }
    m_pDevScr->AddToScr("COrvBacnet::Init. Инициализация протокола", KVO_TRACE_INFO);
    m_open_timeout = 50;
    ReadLineKeys();

    BacnetChannel* ch = m_pChannel;
    ch->lineNo = m_line->number;
    kvoshared::CopyBounded(ch->ipText, sizeof ch->ipText, m_IPaddress, sizeof m_IPaddress);
    ch->port = m_port;
    ch->keepAlive = m_keepAlive;
    ch->bNoReserve = m_redLine == 0 ? 1 : 0;

    kvoLineOrFlags(m_line, KVO_LINE_INIT);
    TraceLevel4(m_pDevScr, m_pCommPrg->m_bTrDiag, "COrvBacnet::Init. Выполнено");
    return true;
}

// ---- run ---------------------------------------------------------------------------

void COrvBacnet::Run()
{
    Start();
    while (!IsFinishing())
        RunPassWait(Pass(), 10);
    TraceLevel2(m_pDevScr, m_pCommPrg->m_bTrError, "COrvBacnet::Run. Завершение работы");
    if (IsActive())
        Disconnect(true);
}

void COrvBacnet::Start()
{
    m_pBacnet->m_pProtocol = m_pSelf;
    m_pBacnet->m_pDriver = m_hostDriver;
    kvoshared::DrainRouted(m_srv, m_line);
    m_pBacnet->InitBacnet();
    m_srv->TimerSet(m_line, KVO_TIMER_CNTR, 1);
    FrameProcessingMessage();
    m_srv->LineSetActive(m_line, IsActive());
    m_pCommPrg->GetServerStatus();
    if (MayWork())
        Connect();
}

uint32_t COrvBacnet::Pass()
{
    m_busy = 0;
    m_pBacnet->ThreadLive();
    if (MayWork()) {
        kvoLineOrFlags(m_line, KVO_LINE_ROLESTEP);
        m_pBacnet->ThreadBacnet();
        if (IsConnected() && !m_connectRequested)
            Connect();
        kvoLineAndFlags(m_line, ~KVO_LINE_ROLESTEP);
    }
    const uint32_t next = RunPassHostWork();
    RunPassSupervision();
    if (RunPassActivityDue()) {
        const bool on = m_pChannel->bSwitchedOn == 1;
        m_srv->LineSetActive(m_line, IsActive() && on);
        // the host sees that the channel is switched off
        m_srv->LineSetFlag(m_line, KVO_LINE_CHANNEL_OFF, on ? 0 : 1);
        m_pCommPrg->GetServerStatus();
    }
    return next;
}

bool COrvBacnet::IsConnected()
{
    return m_pChannel->bConnected != 0;
}

void COrvBacnet::Connect()
{
    if (!IsConnected())
        return;
    TraceLevel4(m_pDevScr, m_pCommPrg->m_bTrDiag, "COrvBacnet::Connect. Соединение установлено");
    m_connectRequested = 1;
    // the next cycle switches the channel on again
    m_pChannel->bSwitchedOn = 0;
    if (m_redLine == 0 || m_pCommPrg->GetM_S()) {
        m_pBacnet->SetChannelState(1);
        m_pDevScr->AddToScr("Подключение канала. Состояние основной", KVO_TRACE_ERROR);
    } else {
        m_pBacnet->SetChannelState(0);
        m_pDevScr->AddToScr("Подключение канала. Состояние резервный", KVO_TRACE_ERROR);
    }
    if (!(m_line->group && kvoGroupMainLine(m_line->group)))
        kvoshared::Republish(m_srv, m_line, m_pCommPrg);
}

void COrvBacnet::Disconnect(bool /*stop*/)
{
    // nothing to close: the endpoint stays, the client binds again by itself
    m_connectRequested = 0;
    TraceLevel2(m_pDevScr, m_pCommPrg->m_bTrError, "COrvBacnet::Disconnect. Соединение разорвано");
}

// ---- messages and timers -------------------------------------------------------------

void COrvBacnet::FrameProcessingMessage()
{
    if (!m_msgTaken && !MsgGet())
        return;
    if (m_msgCode == MSG_OPEN_TIMEOUT || m_msgCode == MSG_AUTOCONFIG) {
        m_busy = 1;
        MsgFree();
        return;
    }
    CKvoProtocol::ProcessingMessage();
}

void COrvBacnet::Restart()
{
    // the settings file is not read again
    m_pBacnet->Reset();
    m_pCommPrg->ObrDebugMask();
    m_pCommPrg->InfoTras();
    if (!Init())
        return;
    m_pBacnet->InitBacnet();
    m_srv->TimerSet(m_line, KVO_TIMER_OPEN, m_open_timeout);
}

void COrvBacnet::ProcessingMessage()
{
    if (!m_msgTaken && !MsgGet())
        return;
    m_busy = 1;
    // the text is the host's 128-byte buffer; never read past it
    m_msgText[KVO_MSG_TEXT - 1] = '\0';
    CCommPrgBacnet* p = m_pCommPrg;
    const bool consoleTrace = p->m_bTrParse && p->m_bTrDiag;
    switch (m_msgCode) {
    case MSG_LINE_FINISH:
    case MSG_LINE_RESTART:
        TraceLevel2(m_pDevScr, p->m_bTrError, "COrvBacnet::ProcessingMessage. MSG_LINE_FINISH | MSG_LINE_RESTART");
        if (m_connectRequested || IsConnected())
            Disconnect(false);
        if (IsStopped())
            m_srv->LineSetFlag(m_line, KVO_LINE_STOP, 0);
        if (m_msgCode == MSG_LINE_RESTART && MayWork())
            Restart();
        break;
    case MSG_LINE_STOP:
        TraceLevel2(m_pDevScr, p->m_bTrError, "COrvBacnet::ProcessingMessage. MSG_LINE_STOP");
        if (m_connectRequested || IsConnected())
            Disconnect(true);
        if (!IsStopped())
            m_srv->LineSetFlag(m_line, KVO_LINE_STOP, 1);
        m_pBacnet->Reset();
        break;
    case MSG_MON_COMMAND:
        kvoconsole::OnMonitorCommand(*this, *p, consoleTrace, [this](const char* text) { ObrCmdDebug(text); });
        break;
    case MSG_MON_DEBUG:
        TraceLevel4(m_pDevScr, consoleTrace, "COrvBacnet::ProcessingMessage. MSG_MON_DEBUG");
        break;
    case MSG_CNTR_REFRESH:
        m_srv->TimerSet(m_line, KVO_TIMER_CNTR, 1);
        break;
    default:
        FrameProcessingMessage();
        return;
    }
    MsgFree();
}

void COrvBacnet::ProcessingTimeout(int id)
{
    switch (id) {
    case KVO_TIMER_OPEN:
        // paces the supervision only; the loop connects once the device answers
        m_srv->TimerSet(m_line, KVO_TIMER_OPEN, 0);
        return;
    case KVO_TIMER_CNTR:
        m_pCommPrg->ObrCntrAsduIn();
        m_pCommPrg->ObrCntrAsduOut();
        return;
    default:
        return;
    }
}

// ---- routed values ---------------------------------------------------------------------

void COrvBacnet::ProcessingRouter()
{
    m_busy = 1;
    kvoshared::TakeRouted(m_srv, m_line, [this](kvoTag* tag, kvoVariant* value) {
        if (!tag)
            return;
        if (tag->kind == KVO_TAG_PASS) {
            // a stopped line drops what it is routed
            if (!IsStopped()) {
                m_pTagWriter->TagPass(tag, value);
                FormReqToBacnet(tag, value);
            }
            return;
        }
        if (tag->kind != KVO_CMD_PASS)
            return;
        // The line executes no commands.  Where it answers them (the main line
        // of a redundant group, or a line without reserve) it refuses at once.
        if (IsStopped() || (m_redLine != 0 && !m_pCommPrg->GetM_S())) {
            m_pDevScr->AddToScrF(KVO_TRACE_INFO, "Принята команда ТУ(KVO_CMD_PASS). РК. Обрабатывать не буду. Тег:%u",
                                 tag->id);
            return;
        }
        m_pDevScr->AddToScrF(KVO_TRACE_INFO, "Принята команда ТУ(KVO_CMD_PASS). Команды не выполняются. Тег:%u",
                             tag->id);
        m_pCommPrg->AnswerCommand(tag, CCommPrgBase::dVar(value) != 0.0 ? 1 : 0, false);
    });
}

bool COrvBacnet::FormReqToBacnet(kvoTag* tag, kvoVariant* value)
{
    auto it = m_pCommPrg->m_WrTagList_.find(tag->id);
    if (it == m_pCommPrg->m_WrTagList_.end() || !value)
        return false;  // CTagWriter::TagPass has traced it
    BacnetTag* t = it->second.get();
    const int id = static_cast<int>(t->tagId);
    CCommPrgBacnet* p = m_pCommPrg;
    bacvalue::Routed r;
    r.type = value->TYPE;
    switch (value->TYPE) {
    case KVO_TYPE_BOOL: r.i = value->VALUE.b; break;
    case KVO_TYPE_INT: r.i = value->VALUE.i; break;
    case KVO_TYPE_DOUBLE: r.d = value->VALUE.d; break;
    case KVO_TYPE_TEXT_INLINE:
        r.text.assign(value->VALUE.inl, strnlen(value->VALUE.inl, sizeof value->VALUE.inl));
        break;
    case KVO_TYPE_TEXT:
        // a host-owned text is released, not sent
        if (m_srv->VariantClear)
            m_srv->VariantClear(value);
        TraceLevel2(m_pDevScr, p->m_bTrError, "Тэг:%i | Значение типа 4 (текст) не передается", id);
        return false;
    default:
        return false;
    }
    if (t->bBadObject) {
        TraceLevel2(m_pDevScr, p->m_bTrError, "Тэг:%i | Объект не передается в BACnet. Значение отброшено", id);
        return false;
    }
    bacnet::AppValue v;
    switch (bacvalue::ToWire(t->prop_type, r, &v)) {
    case bacvalue::WriteResult::Queued:
        break;
    case bacvalue::WriteResult::NotQueued:
        return false;
    case bacvalue::WriteResult::BadPropType:
        TraceLevel2(m_pDevScr, p->m_bTrError, "Тэг:%i | prop_type:%i не передается. Значение отброшено", id,
                    static_cast<int>(t->prop_type));
        return false;
    case bacvalue::WriteResult::OutOfRange:
        TraceLevel2(m_pDevScr, p->m_bTrError,
                    "Тэг:%i | Значение %.17g вне диапазона перечисления 0..4294967295. Значение отброшено", id,
                    value->TYPE == KVO_TYPE_TEXT_INLINE ? strtod(r.text.c_str(), nullptr)
                    : value->TYPE == KVO_TYPE_DOUBLE  ? r.d
                                                       : static_cast<double>(r.i));
        return false;
    }
    std::deque<bacnet::AppValue>& q = t->writeQueue;
    if (q.size() >= kWriteQueueMax) {
        // the oldest value that is not on its way to the device goes
        const size_t drop = t->Request_Invoke_ID != 0 && q.size() > 1 ? 1 : 0;
        q.erase(q.begin() + static_cast<std::ptrdiff_t>(drop));
        TraceLevel2(m_pDevScr, p->m_bTrError, "Тэг:%i | Очередь записи полна (%u). Отброшено самое старое значение", id,
                    static_cast<unsigned>(kWriteQueueMax));
    }
    q.push_back(v);
    return true;
}

// ---- console ---------------------------------------------------------------------------

void COrvBacnet::ObrCmdDebug(const char* text)
{
    kvoconsole::RunWords(*m_pCommPrg, text, [this] { InfoState(); });
}

void COrvBacnet::InfoState()
{
    CDevScr* s = m_pDevScr;
    const BacnetChannel* ch = m_pChannel;
    s->AddToScr(" ", KVO_TRACE_INFO);
    s->AddToScr("Информация о состоянии направления:", KVO_TRACE_INFO);
    if (m_pCommPrg->m_bServerMain) {
        s->AddToScr("Состояние сервера - <Основной>", KVO_TRACE_INFO);
        s->AddToScr("Канал BACNET. BACNET", KVO_TRACE_INFO);
    } else {
        s->AddToScr("Состояние сервера - <Резервный>", KVO_TRACE_INFO);
    }
    s->AddToScrF(KVO_TRACE_INFO, "Канал BACNET. BACNET/IP. IP адрес:%s:%d", ch->ipText, ch->port);
    s->AddToScrF(KVO_TRACE_INFO, "Состояние канала-%s", ch->bSwitchedOn == 1 ? "Включен" : "Отключен");
    s->AddToScrF(KVO_TRACE_INFO, "Счетчики. Принято:%6.1f. Записано:%6.1f. Передано:%6.1f",
                 static_cast<double>(ch->rxRate), static_cast<double>(ch->wrRate), static_cast<double>(ch->txRate));
}
