// Protocol object of the IEC 101 plug-in: construction and destruction, line
// settings, the role's parts of the run loop, messages and connect, transport
// input and disconnect.
#include "Mek101.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "CommPrg101.h"
#include "DevKp.h"
#include "DevM101.h"
#include "DevPu.h"
#include "DevScr.h"
#include "OnEv.h"


const char* const CMek101::kClassName = "CMek101";
const char* const CMek101::kConfigFile = "KvoOrv101.ini";

namespace {

// A variable frame's L is one byte: L = maxFrameSize - 4 (start bytes and L
// fields before C), so no frame may be longer than this.
const int32_t kMaxFrameSizeMax = 259;
// Largest element of a monitor object (short float with a seven-byte time tag).
const int32_t kLargestElement = 12;

// Calls pu in the control-station role, kp in either controlled-station role;
// a line without a role does neither.
template <class Pu, class Kp>
void ByRole(uint32_t role, Pu pu, Kp kp)
{
    switch (role) {
    case M101_ROLE_PU:
        pu();
        break;
    case M101_ROLE_KP:
    case M101_ROLE_KP_BAL:
        kp();
        break;
    default:
        break;
    }
}

}  // namespace

CMek101::CMek101(kvoLine* line, kvoSrvInterface* srv)
    : CKvoProtoObject<CMek101>(line, srv),
      m_scr(nullptr),
      m_commPrg(nullptr),
      m_devM101(nullptr),
      m_onEv(nullptr),
      m_tM101(nullptr),
      m_module(M101_ROLE_NONE),
      m_locID(0),
      m_direction(0),
      m_maxFrameSize(253),
      m_linkAddressLength(1),
      m_asduAddressLength(1),
      m_noLength(2),
      m_cotLength(1),
      m_timeSynT(0),
      m_timeOz(-1),
      m_timeTO_TU(10000),
      m_timeQU_TU(0),
      m_timeQueueLive(60000),
      m_timeTO_0(3000),
      m_repeat(3),
      m_timeInAdd(0),
      m_timeOutAdd(0),
      m_bUTC(0),
      m_bWS(0),
      m_b103(0),
      m_bTypeSQ(0),
      m_bVarFixed(0),
      m_bKvCikl(0),
      m_timeKvCikl(0),
      m_typeQuality(0),
      m_bMask0001(0),
      m_bMask0002(0),
      m_bMask0004(1),
      m_t1(1000),
      m_linkAddress(1),
      m_asduAddressIn(1),
      m_asduAddressOut(1),
      m_t0(3000)
{
    m_moduleText[0] = '\0';
    m_scr = new CDevScr(line, srv, nullptr);
    m_traceConsole = m_scr;
    m_commPrg = new CCommPrg101(line, srv, m_scr, kConfigFile);
    m_tM101 = new _T_M101();
    m_devM101 = new CDevM101(line, srv, m_tM101, m_scr, m_commPrg);
    m_onEv = new COnEv(m_devM101, m_scr, m_commPrg);
    m_hostDriver = nullptr;
}

CMek101::~CMek101()
{
    DestroyParts(m_devM101, m_tM101, m_onEv, m_commPrg, m_scr);
}

// ---- settings ----------------------------------------------------------------

std::vector<kvoshared::SettingKey> CMek101::LineKeys()
{
    using namespace kvoshared;
    const int64_t hi = INT32_MAX;
    const int64_t waitMax = kLongestWaitSec;
    std::vector<SettingKey> k;
    FamilyLineKeys(k);
    k.push_back(WithRange(TextKey("module", m_moduleText, sizeof m_moduleText),
                          "Iec101Pu, Iec101Kp, Iec101Bal (any case; another: no role)"));
    k.push_back(IntKey("locID", &m_locID, 0, 1));
    k.push_back(IntKey("direction", &m_direction, 0, 1));
    k.push_back(IntKey("linkAddressLength", &m_linkAddressLength, 0, 2));
    k.push_back(IntKey("asduAddressLength", &m_asduAddressLength, 1, 2));
    k.push_back(IntKey("noLength", &m_noLength, 1, 3));
    k.push_back(IntKey("cotLength", &m_cotLength, 1, 2));
    k.push_back(SecondsKey("timeSynT", &m_timeSynT, 0, hi));
    k.push_back(SecondsKey("timeOz", &m_timeOz, -1, hi));
    // a command the control station has sent pins the polls to its station
    // until it ends; a station may take minutes to end one, but a wait
    // without bound holds the values of every other station for good
    k.push_back(SecondsKey("timeTO_TU", &m_timeTO_TU, 1, 3600));
    k.push_back(IntKey("timeQU_TU", &m_timeQU_TU, 0, 31));
    // the queues have no other bound: copies kept longer than an hour pile up
    // while the link is down and then hold every fresh value behind them
    k.push_back(SecondsKey("timeQueueLive", &m_timeQueueLive, 1, 3600));
    // 0: no link supervision (the balanced station's link test)
    k.push_back(MillisKey("timeTO_0", &m_timeTO_0, 0, hi));
    // the repetition count of a station is one octet
    k.push_back(IntKey("repeat", &m_repeat, 0, 255));
    k.push_back(IntKey("timeInAdd", &m_timeInAdd, -86400, 86400));
    k.push_back(IntKey("timeOutAdd", &m_timeOutAdd, -86400, 86400));
    k.push_back(FlagKey("bUTC", &m_bUTC));
    k.push_back(FlagKey("bWS", &m_bWS));
    k.push_back(FlagKey("b103", &m_b103));
    k.push_back(FlagKey("bTypeSQ", &m_bTypeSQ));
    k.push_back(FlagKey("bVarFixed", &m_bVarFixed));
    k.push_back(FlagKey("bKvCikl", &m_bKvCikl));
    k.push_back(SecondsKey("timeKvCikl", &m_timeKvCikl, 0, hi));
    k.push_back(IntKey("typeQuality", &m_typeQuality, 0, 3));
    k.push_back(FlagKey("bMask0001", &m_bMask0001));
    k.push_back(FlagKey("bMask0002", &m_bMask0002));
    k.push_back(FlagKey("bMask0004", &m_bMask0004));
    // the open time and the link's answer time-out
    k.push_back(MillisKey("t0", &m_t0, 1, waitMax * 1000));
    k.push_back(MillisKey("t1", &m_t1, 1, waitMax * 1000));
    return k;
}

kvoshared::SettingKey CMek101::FrameSizeKey()
{
    // The frame holds the header and one object of the largest element; a
    // variable frame's L is one octet.
    const int64_t least =
        7 + m_linkAddressLength + m_cotLength + m_asduAddressLength + m_noLength + kLargestElement;
    return kvoshared::WithRange(kvoshared::IntKey("maxFrameSize", &m_maxFrameSize, least, kMaxFrameSizeMax),
                                "one object of 12 octets after the header .. 259");
}

std::vector<kvoshared::SettingKey> CMek101::DeviceKeys(uint32_t* linkAddress, uint32_t* asduAddressIn,
                                                   uint32_t* asduAddressOut, uint32_t linkLength,
                                                   uint32_t asduLength)
{
    using namespace kvoshared;
    // a line without a link address field (length 0) never writes it
    const int64_t linkMax = linkLength == 1 ? 0xFF : 0xFFFF;
    const int64_t caMax = asduLength == 1 ? 0xFF : 0xFFFF;
    return {
        WithRange(IntKey("linkAddress", linkAddress, 0, linkMax), "fits linkAddressLength"),
        WithRange(IntKey("asduAddressIn", asduAddressIn, 0, caMax), "fits asduAddressLength"),
        WithRange(IntKey("asduAddressOut", asduAddressOut, 0, caMax), "fits asduAddressLength"),
    };
}

bool CMek101::Init()
{
    if (kvoLineFlags(m_line) & KVO_LINE_FINISH) {
        m_scr->AddToScr("CMek101::Init. Флаг необходимости завершения потока обработки линии", KVO_TRACE_INFO);
        return false;
    }
    m_scr->AddToScr("CMek101::Init. Инициализация протокола", KVO_TRACE_INFO);

    const std::string source = Src("Init");
    const kvoPropHandle lh = m_line->propHandle;
    const std::vector<kvoshared::SettingKey> keys = LineKeys();
    std::vector<kvoshared::KeyResult> results(keys.size());
    kvoshared::ReadKeys(m_srv, lh, keys.data(), keys.size(), m_scr, source, results.data());
    size_t moduleRow = 0;
    while (strcmp(keys[moduleRow].key, "module") != 0)
        ++moduleRow;
    if (m_moduleText[0]) {
        if (strcasecmp(m_moduleText, "Iec101Pu") == 0)
            m_module = M101_ROLE_PU;
        else if (strcasecmp(m_moduleText, "Iec101Kp") == 0)
            m_module = M101_ROLE_KP;
        else if (strcasecmp(m_moduleText, "Iec101Bal") == 0)
            m_module = M101_ROLE_KP_BAL;
        else
            m_module = M101_ROLE_NONE;
        if (m_module == M101_ROLE_NONE)
            m_scr->AddToScrF(KVO_TRACE_ERROR,
                             "CMek101::Init. Неизвестный module=%s (Iec101Pu, Iec101Kp, Iec101Bal). Линия "
                             "работает без роли",
                             m_moduleText);
    } else if (m_module == M101_ROLE_NONE && results[moduleRow] != kvoshared::KeyWrongType) {
        m_scr->AddToScr("CMek101::Init. Не задан module (Iec101Pu, Iec101Kp, Iec101Bal). Линия работает без роли",
                        KVO_TRACE_ERROR);
    }
    // the frame size is checked once the header lengths are known
    const kvoshared::SettingKey frameKey = FrameSizeKey();
    kvoshared::ReadKeys(m_srv, lh, &frameKey, 1, m_scr, source);
    TraceUnknownLineKeys({kvoshared::KeyTable{keys.data(), keys.size()}, kvoshared::KeyTable{&frameKey, 1}});

    if (!ReadDeviceKeys(DeviceKeys(&m_linkAddress, &m_asduAddressIn, &m_asduAddressOut, m_linkAddressLength,
                                   m_asduAddressLength)))
        return false;
    m_commPrg->m_noOctets = m_noLength;

    _T_M101* b = m_tM101;
    b->lineNo = m_line->number;
    b->locID = static_cast<uint32_t>(m_locID);
    b->module = m_module;
    b->bBalanced = m_module == M101_ROLE_KP_BAL;
    b->chanStateTag = 0;
    b->bNoRed = m_redLine == 0;
    b->asduAddressIn = m_asduAddressIn;
    b->asduAddressOut = m_asduAddressOut;
    b->linkAddress = m_linkAddress;
    b->bPu = m_module == M101_ROLE_PU;
    b->bDir = m_direction == 1;
    b->timeOz = m_timeOz;
    b->timeSynT = m_timeSynT;
    b->b103 = m_b103;
    b->maxFrameSize = m_maxFrameSize;
    b->asduAddressLength = m_asduAddressLength;
    b->noLength = m_noLength;
    b->cotLength = m_cotLength;
    b->linkAddressLength = m_linkAddressLength;
    b->timeQueueLive = m_timeQueueLive;
    b->timeInAdd = m_timeInAdd;
    b->timeOutAdd = m_timeOutAdd;
    b->bVarFixed = m_bVarFixed;
    b->bNegMirror = 1;
    b->timeTO_0 = m_timeTO_0;
    b->bKvCikl = m_bKvCikl;
    b->bTypeSQ = m_bTypeSQ;
    b->timeKvCikl = m_timeKvCikl;
    b->bUTC = m_bUTC;
    b->bWS = m_bWS;
    b->timeTO_TU = m_timeTO_TU;
    b->timeQU_TU = static_cast<uint32_t>(m_timeQU_TU);
    b->typeQuality = static_cast<uint32_t>(m_typeQuality);
    b->optMask = (m_bMask0001 ? M101_OPT_LISTEN : 0u) | (m_bMask0002 ? M101_OPT_MASK2 : 0u) |
                 (m_bMask0004 ? M101_OPT_MASK4 : 0u);
    b->t1 = m_t1;
    b->repeat = m_repeat;

    m_open_timeout = static_cast<uint32_t>(m_t0);
    kvoLineOrFlags(m_line, KVO_LINE_INIT);
    m_scr->AddToScr("CMek101::Init. Выполнено", KVO_TRACE_INFO);
    return true;
}

// ---- transports ----------------------------------------------------------------

void CMek101::SetTransport(kvoDriver* drv)
{
    m_hostDriver = drv;
    m_devM101->m_hostDriver = drv;
    m_devM101->m_kp->m_hostDriver = drv;
    m_devM101->m_kp->m_serialLine = DriverIs("Async");
    m_devM101->m_pu->m_hostDriver = drv;
}

// ---- role parts ------------------------------------------------------------------

void CMek101::RoleSetUp()
{
    ByRole(m_module, [this] { m_devM101->m_pu->InitPu(); }, [this] { m_devM101->m_kp->InitKp(); });
}

void CMek101::RoleReset()
{
    ByRole(m_module, [this] { m_devM101->m_pu->Reset(); }, [this] { m_devM101->m_kp->Reset(); });
}

void CMek101::RoleConnected()
{
    ByRole(m_module, [this] { m_devM101->m_pu->InitStatePu(); }, [this] { m_devM101->m_kp->IniVarObrKp(); });
}

void CMek101::ConnectPrepare()
{
    if (m_module == M101_ROLE_PU) {
        // After a stop no restart rebuilt the table (a restart on a reserve
        // server, a failed Init): without this every received value would
        // find no input tag.
        CDevPu* pu = m_devM101->m_pu;
        if (pu->TableBuilt())
            return;
        m_commPrg->ReadDataKp();
        pu->InitPu();
        return;
    }
    if (m_module != M101_ROLE_KP && m_module != M101_ROLE_KP_BAL)
        return;
    CDevKp* kp = m_devM101->m_kp;
    if (kp->SetUp())
        return;
    // without this every received value would find no input tag, every
    // command would be refused as not described and interrogations would
    // find no values
    m_commPrg->ReadDataKp();
    kp->InitKp();
    m_srv->TimerSet(m_line, KVO_TIMER_CNTR, 1);
}

void CMek101::ThreadLive()
{
    m_devM101->ThreadLive();
}

void CMek101::RoleStep()
{
    switch (m_module) {
    case M101_ROLE_PU:
        m_devM101->ThreadPuMek101();
        break;
    case M101_ROLE_KP:
        m_devM101->ThreadKpMek101();
        break;
    case M101_ROLE_KP_BAL:
        m_devM101->ThreadKpMek101B();
        break;
    default:
        break;
    }
}

bool CMek101::ConsoleTrace()
{
    return m_commPrg->m_bTrDiag != 0;
}

// ---- transport hooks -----------------------------------------------------------------

void CMek101::ProcessingOutput()
{
    // the role steps write their frames themselves
}

void CMek101::ProcessingInput()
{
    m_busy = 1;
    if (!m_hostDriver)
        return;
    int n = m_srv->DriverRead(m_hostDriver, m_devM101->m_rxBuf, M101_RX_BUF, 0);
    if (n <= 0)
        return;
    if (n > M101_RX_BUF)
        n = M101_RX_BUF;
    const uint8_t* buf = m_devM101->m_rxBuf;
    ByRole(m_module, [&] { m_devM101->m_pu->RdDataChanal(buf, n); },
           [&] { m_devM101->m_kp->RdDataChanal(buf, n); });
}

// ---- disconnect ----------------------------------------------------------------------

void CMek101::Disconnect(bool stop)
{
    m_scr->AddToScr("CMek101::Disconnect. Соединение разорвано", KVO_TRACE_ERROR);
    _T_M101* b = m_tM101;
    switch (m_module) {
    case M101_ROLE_PU: {
        CDevPu* pu = m_devM101->m_pu;
        for (int i = 0; i < pu->m_nStations && i < M101_MAX_STATIONS; ++i) {
            StationSlot& s = pu->m_slots[i];
            // slot 0 is polled through the wrap whatever its common address,
            // so it can be alive with address 0
            if (!s.bAlive)
                continue;
            m_commPrg->WrArchTS(static_cast<int>(b->kpStateTag[i]), false, true);
            s.bAlive = 0;
            m_scr->AddToScr(KvoFormat("Пропадание КП:%d/%d", s.linkAddress, s.asduAddress).c_str(), KVO_TRACE_ERROR);
        }
        b->bAlive = 0;
        break;
    }
    case M101_ROLE_KP:
    case M101_ROLE_KP_BAL:
        if (b->bAlive == 1) {
            m_commPrg->WrArchTS(static_cast<int>(b->kpStateTag[0]), false, true);
            b->bAlive = 0;
            m_scr->AddToScr(KvoFormat("Пропадание КП:%d", static_cast<int>(b->asduAddressIn)).c_str(), KVO_TRACE_ERROR);
        }
        break;
    default:
        break;
    }
    CKvoProtocol::Disconnect(stop);
}
