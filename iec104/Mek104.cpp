// Protocol object of the IEC 104 plug-in: construction and destruction, line
// and device settings, the run, restart, connect hooks, disconnecting,
// received bytes and the test-frame check.
#include "Mek104.h"

#include <limits.h>
#include <stdint.h>
#include <string.h>
#include <strings.h>

#include "CommPrg104.h"
#include "DevM104.h"
#include "DevScr.h"

const char* const CMek104::kClassName = "CMek104";
const char* const CMek104::kConfigFile = "KvoOrv104.ini";

namespace {
// Octets of an APDU besides its header fields: start, length, four control
// octets, type, variable structure qualifier; and the largest object element
// (short float with a seven-octet time tag).
const int32_t kApciAndTypeOctets = 8;
const int32_t kLargestElement = 12;

// "module" texts (compared without case) and the role each gives; another
// text gives a controlled station.
struct ModuleRole {
    const char* name;
    uint8_t bPu;
};
const ModuleRole kModules[] = {{"Iec104Pu", 1}, {"Iec104Kp", 0}};
}  // namespace

CMek104::CMek104(kvoLine* line, kvoSrvInterface* srv)
    : CKvoProtoObject<CMek104>(line, srv),
      m_pScr(nullptr), m_pPrg(nullptr), m_pDev(nullptr), m_pOnEv(nullptr),
      bPu(0), locID(0), transmittingK(12), receivingW(8), maxFrameSize(kMaxFrameSizeMax),
      t0(30000), t1(15000), t2(10000), t3(20000), timeTO_TU(5000), timeSynT(0), timeOz(-1),
      timeQU_TU(0), timeInAdd(0), timeOutAdd(0), asduAddressLength(2), NoLength(3), cotLength(2), asduAddress(0),
      bUTC(0), bWS(0), bInOff(0), b103(0), bTypeSQ(0), bKvCikl(0), timeKvCikl(0), timeQSend(0), typeQuality(0),
      sendAsdu105(0), bMask0001(1), bMask0002(0), bMask0010(0), bMask0080(0), bMask0100(1), bMask0200(0),
      bMask0400(0), bMask0800(0), bMask1000(0)
{
    memset(m_module, 0, sizeof m_module);
    m_pScr = new CDevScr(line, srv, nullptr);
    m_traceConsole = m_pScr;
    m_pPrg = new CCommPrg104(line, srv, m_pScr);
    m_pDev = new CDevM104(line, srv, m_pScr, m_pPrg);
    m_pOnEv = new COnEv(m_pDev, m_pScr, m_pPrg);
}

CMek104::~CMek104()
{
    _T_M104* block = nullptr;   // the station object's own
    DestroyParts(m_pDev, block, m_pOnEv, m_pPrg, m_pScr);
}

// ---- settings ----------------------------------------------------------------

std::vector<kvoshared::SettingKey> CMek104::LineKeys()
{
    using namespace kvoshared;
    const int64_t hi = INT32_MAX;
    // t0..t2 within IEC 60870-5-104's 255 s: a longer t0 keeps a closed line
    // closed, a longer t1 keeps sending into a dead connection (t0 also fits
    // the open timer's 32-bit ms)
    const int64_t waitMax = kvoshared::kLongestWaitSec;
    // the idle test within the standard's 48 h: only it finds a peer that
    // went in silence, and until then the connection holds every value
    const int64_t t3Max = 48 * 3600;
    // a spontaneous value waits up to timeQSend in a queue that drops it
    // after M104_ITEM_LIFE_MS: half of that leaves a late pass time to send it
    const int64_t qSendMax = M104_ITEM_LIFE_MS / 2;
    return {
        WithRange(TextKey("module", m_module, sizeof m_module),
                  "Iec104Pu, Iec104Kp (any case); another: controlled station, traced"),
        IntKey("redLine", &m_redLine, 0, INT32_MAX),
        IntKey("locID", &locID, 0, 1),
        IntKey("transmittingK", &transmittingK, 1, 32767),
        // below 1: an S frame on every pass
        IntKey("receivingW", &receivingW, 0, 32767),
        SecondsKey("t0", &t0, 1, waitMax),
        SecondsKey("t1", &t1, 1, waitMax),
        SecondsKey("t2", &t2, 1, waitMax),
        SecondsKey("t3", &t3, 1, t3Max),
        SecondsKey("timeSynT", &timeSynT, 0, hi),
        SecondsKey("timeOz", &timeOz, -1, hi),
        // 0: a controlled station's execute waits for the host without limit
        SecondsKey("timeTO_TU", &timeTO_TU, 0, hi),
        IntKey("timeQU_TU", &timeQU_TU, 0, 31),
        IntKey("timeInAdd", &timeInAdd, -86400, 86400),
        IntKey("timeOutAdd", &timeOutAdd, -86400, 86400),
        IntKey("asduAddressLength", &asduAddressLength, 1, 2),
        IntKey("NoLength", &NoLength, 1, 3),
        IntKey("cotLength", &cotLength, 1, 2),
        FlagKey("bUTC", &bUTC),
        FlagKey("bWS", &bWS),
        FlagKey("bInOff", &bInOff),
        FlagKey("b103", &b103),
        FlagKey("bTypeSQ", &bTypeSQ),
        FlagKey("bKvCikl", &bKvCikl),
        SecondsKey("timeKvCikl", &timeKvCikl, 0, hi),
        MillisKey("timeQSend", &timeQSend, 0, qSendMax),
        IntKey("typeQuality", &typeQuality, 0, 3),
        WithRange(IntKey("sendAsdu105", &sendAsdu105, 0, hi), "0 or more (1, 2: the reset command's qualifier)"),
        FlagKey("bMask0001", &bMask0001),
        FlagKey("bMask0002", &bMask0002),
        FlagKey("bMask0010", &bMask0010),
        FlagKey("bMask0080", &bMask0080),
        FlagKey("bMask0100", &bMask0100),
        FlagKey("bMask0200", &bMask0200),
        FlagKey("bMask0400", &bMask0400),
        FlagKey("bMask0800", &bMask0800),
        FlagKey("bMask1000", &bMask1000),
    };
}

kvoshared::SettingKey CMek104::FrameSizeKey(int32_t* frame)
{
    // The frame holds the header and one object of the largest element.
    const int64_t least = kApciAndTypeOctets + cotLength + asduAddressLength + NoLength + kLargestElement;
    return kvoshared::WithRange(kvoshared::IntKey("maxFrameSize", frame, least, INT32_MAX),
                                "one object of 12 octets after the header; above 249 gives 249");
}

kvoshared::SettingKey CMek104::DeviceKey(int32_t* asduAddress, int32_t asduLength)
{
    // 0 is no station and the greatest value of the field is the broadcast
    // address
    return kvoshared::WithRange(kvoshared::IntKey("asduAddress", asduAddress, 1, asduLength == 1 ? 0xFE : 0xFFFE),
                                "1..254 (1 octet), 1..65534 (2 octets)");
}

bool CMek104::Init()
{
    if (kvoLineFlags(m_line) & KVO_LINE_FINISH) {
        m_pScr->AddToScr("CMek104::Init. Флаг необходимости завершения потока обработки линии", KVO_TRACE_INFO);
        return false;
    }
    m_pScr->AddToScr("CMek104::Init. Инициализация протокола", KVO_TRACE_INFO);

    const std::string source = Src("Init");
    const kvoPropHandle h = m_line->propHandle;
    const std::vector<kvoshared::SettingKey> lineKeys = LineKeys();
    kvoshared::ReadKeys(m_srv, h, lineKeys.data(), lineKeys.size(), m_pScr, source);
    bPu = 0;
    if (m_module[0]) {
        bool known = false;
        for (const ModuleRole& r : kModules)
            if (strcasecmp(m_module, r.name) == 0) {
                bPu = r.bPu;
                known = true;
            }
        // a mistyped control station would otherwise answer every command
        // 11 without a word
        if (!known)
            m_pScr->AddToScrF(KVO_TRACE_ERROR, "%s. Неизвестный module=%s (Iec104Pu, Iec104Kp). Линия работает как КП",
                              source.c_str(), m_module);
    }
    // the frame size is checked once the header lengths are known; above 249
    // the encoders' limit stands
    int32_t frame = maxFrameSize;
    const kvoshared::SettingKey frameKey = FrameSizeKey(&frame);
    kvoshared::ReadKeys(m_srv, h, &frameKey, 1, m_pScr, source);
    maxFrameSize = frame > kMaxFrameSizeMax ? kMaxFrameSizeMax : frame;
    TraceUnknownLineKeys({kvoshared::KeyTable{lineKeys.data(), lineKeys.size()}, kvoshared::KeyTable{&frameKey, 1}});

    if (!ReadDeviceKeys({DeviceKey(&asduAddress, asduAddressLength)}))
        return false;
    m_pPrg->m_noOctets = static_cast<uint32_t>(NoLength);

    _T_M104* b = m_pDev->m_T_M104;
    b->lineNo = m_line->number;
    b->bClient = OperationMode() == 0 ? 1 : 0;
    b->bPu = bPu;
    b->locID = static_cast<uint32_t>(locID);
    b->transmittingK = static_cast<uint32_t>(transmittingK);
    b->receivingW = static_cast<uint32_t>(receivingW);
    b->maxFrameSize = static_cast<uint8_t>(maxFrameSize);
    b->asduAddressLength = static_cast<uint32_t>(asduAddressLength);
    b->NoLength = static_cast<uint32_t>(NoLength);
    b->cotLength = static_cast<uint32_t>(cotLength);
    b->asduAddressIn = static_cast<uint32_t>(asduAddress);
    b->asduAddressOut = static_cast<uint32_t>(asduAddress);
    b->t0 = t0;
    b->t1 = t1;
    b->t2 = t2;
    b->t3 = t3;
    b->bNoRed = m_redLine == 0 ? 1 : 0;
    b->bNegMirror = 1;
    b->timeOz = timeOz;
    b->timeSynT = timeSynT;
    b->timeTO_TU = timeTO_TU;
    b->timeQU_TU = static_cast<uint32_t>(timeQU_TU);
    b->timeInAdd = timeInAdd;
    b->timeOutAdd = timeOutAdd;
    b->bUTC = bUTC;
    b->bWS = bWS;
    b->bInOff = bInOff;
    b->b103 = b103;
    b->bTypeSQ = bTypeSQ;
    b->bKvCikl = bKvCikl;
    b->timeKvCikl = timeKvCikl;
    b->timeQSend = timeQSend;
    b->typeQuality = static_cast<uint32_t>(typeQuality);
    b->optMask = (bMask0001 ? M104_OPT_MASK0001 : 0u) | (bMask0002 ? M104_OPT_MASK0002 : 0u) |
                 (sendAsdu105 == 1 ? M104_OPT_ASDU105_1 : 0u) | (sendAsdu105 == 2 ? M104_OPT_ASDU105_2 : 0u) |
                 (bMask0010 ? M104_OPT_MASK0010 : 0u) | (bMask0080 ? M104_OPT_MASK0080 : 0u) |
                 (bMask0100 ? M104_OPT_MASK0100 : 0u) | (bMask0200 ? M104_OPT_MASK0200 : 0u) |
                 (bMask0400 ? M104_OPT_MASK0400 : 0u) | (bMask0800 ? M104_OPT_MASK0800 : 0u) |
                 (bMask1000 ? M104_OPT_MASK1000 : 0u);
    m_open_timeout = static_cast<uint32_t>(t0);

    kvoLineOrFlags(m_line, KVO_LINE_INIT);
    m_pScr->AddToScr("CMek104::Init. Выполнено", KVO_TRACE_INFO);
    return true;
}

// ---- run ---------------------------------------------------------------------

void CMek104::SetTransport(kvoDriver* drv)
{
    m_hostDriver = drv;
    m_pDev->m_hostDriver = drv;
}

void CMek104::RunLine()
{
    SetTransport(CreateDriver(true));
    m_mainDriver = m_hostDriver;
    if (kvoLineValCount(m_line))
        ProcessingRouterBeg();
    m_pPrg->InitChanal();
    // an inconsistent station or tag description ends the run here
    if (m_pDev->InitKp() != 0)
        return;
    m_srv->TimerSet(m_line, KVO_TIMER_CNTR, 1);
    CKvoProtocol::ProcessingMessage();
    m_srv->LineSetActive(m_line, IsActive());
    m_pPrg->GetServerStatus();
    if (MayWork())
        Connect();

    while (!(kvoLineFlags(m_line) & KVO_LINE_FINISH)) {
        m_busy = 0;
        m_pDev->ThreadLive();
        if (m_pDev->m_bLinkUp && IsConnected()) {
            m_pDev->ThreadObrKp();
            if (!m_pDev->m_bLinkUp && (m_connectRequested || IsConnected()))
                Disconnect(false);
        }
        if (kvoLineMsgCount(m_line))
            ProcessingMessage();
        const uint32_t next = m_srv->TimerNext(m_line);
        if (m_srv->TimerExpired(m_line)) {
            ProcessingTimeout(m_srv->TimerTake(m_line));
            m_busy = 1;
        }
        bool data = false;
        if (m_hostDriver) {
            m_srv->DriverPoll(m_hostDriver);
            data = (kvoDriverState(m_hostDriver) & KVO_DRV_READ) != 0;
        }
        if (data && IsActive())
            ProcessingInput();
        else
            CheckTestFrAct();
        if (kvoLineValCount(m_line))
            ProcessingRouter();
        RunPassSupervision();
        if (RunPassActivityDue()) {
            m_srv->LineSetActive(m_line, IsActive());
            m_pPrg->GetServerStatus();
        }
        RunPassWait(next, kWaitCapMs);
    }
    m_pScr->AddToScr("CMek104::Run. Завершение работы", KVO_TRACE_ERROR);
    if (IsActive())
        Disconnect(true);
    // commands still queued end with their answer before the line goes
    m_pDev->DropCommands();
}

void CMek104::RestartSequence()
{
    m_pDev->Reset();
    m_pPrg->ReadConfig(kConfigFile);
    m_pPrg->ObrDebugMask();
    m_pPrg->InfoTras();
    if (!Init())
        return;
    if (m_pPrg->ReadDataKp() != 0)
        return;
    if (m_pDev->InitKp() != 0)
        return;
    m_srv->TimerSet(m_line, KVO_TIMER_OPEN, 250);
}

void CMek104::RoleConnected()
{
    m_pDev->m_bLinkUp = 1;
    m_pDev->IniVarObrKp();
    m_pPrg->WrArchTS(static_cast<int>(m_pDev->m_T_M104->kpStateTag), true, true);
    // the client starts data transfer, the server waits for it
    m_pDev->m_step = m_pDev->m_T_M104->bClient ? 150 : 100;
}

void CMek104::Disconnect(bool stop)
{
    m_pScr->AddToScr("CMek104::Disconnect. Соединение разорвано", KVO_TRACE_ERROR);
    m_pDev->CloseSocketKp(true);
    CKvoProtocol::Disconnect(stop);
}

// ---- received bytes and the test frame -----------------------------------------

void CMek104::ProcessingInput()
{
    m_busy = 1;
    if (!m_hostDriver)
        return;
    // a larger LEN_BUF_RECV read at a restart does not outgrow the buffer
    size_t size = m_pPrg->m_lenBufRecv;
    if (size > m_pDev->m_rxBufSize)
        size = m_pDev->m_rxBufSize;
    int n = m_srv->DriverRead(m_hostDriver, m_pDev->m_rxBuf, static_cast<int>(size), 0);
    if (n < 1) {
        CheckTestFrAct();
        return;
    }
    if (static_cast<size_t>(n) > size)
        n = static_cast<int>(size);
    m_pDev->RdDataChanal(n);
    // the frames of this read are handled and acknowledged now, not a pass later
    if (m_pDev->m_bLinkUp && IsConnected()) {
        m_pDev->TakeReceived();
        if (!m_pDev->m_bLinkUp && (m_connectRequested || IsConnected()))
            Disconnect(false);
    }
}

void CMek104::CheckTestFrAct()
{
    const int64_t now = m_pPrg->GetNewMS64(0);
    CDevM104* d = m_pDev;
    if (!(d->m_t3Deadline < now) || d->m_bTestFrPending)
        return;
    d->m_testFrDeadline = now + d->m_T_M104->t1;
    d->m_bTestFrPending = 1;
    _DataSend104 frame = {};
    const uint8_t testFrAct[] = {0x68, 0x04, 0x43, 0x00, 0x00, 0x00};
    memcpy(frame.buf, testFrAct, sizeof testFrAct);
    frame.length = sizeof testFrAct;
    d->AddQueueSend(&frame, false);
}
