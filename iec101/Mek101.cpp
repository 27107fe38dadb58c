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
    : CKvoIecProto<CMek101>(line, srv),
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
      m_asduAddressOut(1)
{
    m_scr = new CDevScr(line, srv, nullptr);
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

// The readers of Init: a key present with another type is traced and keeps the
// member as it is.
bool CMek101::PropInt(const char* key, int32_t& out)
{
    if (iecshared::PropGetInt(m_srv, m_line->propHandle, key, &out))
        return true;
    iecshared::TraceWrongType(m_srv, m_line->propHandle, key, KVO_PROP_INT, m_scr, "CMek101::Init");
    return false;
}

bool CMek101::PropFlag(const char* key, uint8_t& out)
{
    if (iecshared::PropGetBool(m_srv, m_line->propHandle, key, &out))
        return true;
    iecshared::TraceWrongType(m_srv, m_line->propHandle, key, KVO_PROP_BOOL, m_scr, "CMek101::Init");
    return false;
}

bool CMek101::PropText(const char* key, char* out, size_t size)
{
    std::string t;
    if (!iecshared::PropGetText(m_srv, m_line->propHandle, key, &t)) {
        iecshared::TraceWrongType(m_srv, m_line->propHandle, key, KVO_PROP_TEXT, m_scr, "CMek101::Init");
        return false;
    }
    if (t.empty())
        return false;
    iecshared::CopyBounded(out, size, t.data(), t.size());
    return true;
}

void CMek101::PropSeconds(const char* key, int64_t& outMs, int64_t minSec, int64_t maxSec)
{
    int32_t v = 0;
    if (!PropInt(key, v))
        return;
    if (v < minSec || v > maxSec) {
        RejectTrace(key, v);
        return;
    }
    int64_t ms = 0;
    // 64-bit product: every 32-bit number of seconds fits
    iecshared::SecondsToMs(v, INT64_MAX / 2, &ms);
    outMs = ms;
}

void CMek101::RejectTrace(const char* key, int64_t value)
{
    m_scr->AddToScr(KvoFormat("CMek101::Init. Недопустимое значение %s=%lld. Значение не изменено", key,
                        static_cast<long long>(value))
                        .c_str(),
                    KVO_TRACE_ERROR);
}

bool CMek101::Init()
{
    if (kvoLineFlags(m_line) & KVO_LINE_FINISH) {
        m_scr->AddToScr("CMek101::Init. Флаг необходимости завершения потока обработки линии", KVO_TRACE_INFO);
        return false;
    }
    m_scr->AddToScr("CMek101::Init. Инициализация протокола", KVO_TRACE_INFO);

    int32_t v = 0;
    if (PropInt("redLine", v))
        m_redLine = v;
    if (PropInt("portD", v))
        m_portD = v;
    PropSeconds("timeJmpD", m_timeJmpD, INT32_MIN, INT32_MAX);
    PropText("IPaddressD", m_IPaddressD, sizeof m_IPaddressD);
    {
        std::string module;
        if (iecshared::PropGetText(m_srv, m_line->propHandle, "module", &module)) {
            if (strcasecmp(module.c_str(), "Iec101Pu") == 0)
                m_module = M101_ROLE_PU;
            else if (strcasecmp(module.c_str(), "Iec101Kp") == 0)
                m_module = M101_ROLE_KP;
            else if (strcasecmp(module.c_str(), "Iec101Bal") == 0)
                m_module = M101_ROLE_KP_BAL;
            else
                m_module = M101_ROLE_NONE;
            if (m_module == M101_ROLE_NONE)
                m_scr->AddToScrF(KVO_TRACE_ERROR,
                                 "CMek101::Init. Неизвестный module=%s (Iec101Pu, Iec101Kp, Iec101Bal). Линия "
                                 "работает без роли",
                                 module.c_str());
        } else if (!iecshared::TraceWrongType(m_srv, m_line->propHandle, "module", KVO_PROP_TEXT, m_scr,
                                              "CMek101::Init") &&
                   m_module == M101_ROLE_NONE) {
            m_scr->AddToScr("CMek101::Init. Не задан module (Iec101Pu, Iec101Kp, Iec101Bal). Линия работает без роли",
                            KVO_TRACE_ERROR);
        }
    }
    if (PropInt("locID", v))
        m_locID = v;
    if (PropInt("direction", v))
        m_direction = v;
    // The frame size is checked once the header lengths are known.
    int32_t maxFrame = 0;
    bool maxFrameGiven = PropInt("maxFrameSize", maxFrame);
    struct LengthKey {
        const char* key;
        uint32_t* field;
        int32_t lo, hi;
    } lengths[] = {
        {"linkAddressLength", &m_linkAddressLength, 0, 2},
        {"asduAddressLength", &m_asduAddressLength, 1, 2},
        {"noLength", &m_noLength, 1, 3},
        {"cotLength", &m_cotLength, 1, 2},
    };
    for (const LengthKey& k : lengths) {
        if (!PropInt(k.key, v))
            continue;
        if (v < k.lo || v > k.hi)
            RejectTrace(k.key, v);
        else
            *k.field = static_cast<uint32_t>(v);
    }
    if (maxFrameGiven) {
        int32_t minFrame = static_cast<int32_t>(7 + m_linkAddressLength + m_cotLength + m_asduAddressLength +
                                                m_noLength) + kLargestElement;
        if (maxFrame < minFrame || maxFrame > kMaxFrameSizeMax)
            RejectTrace("maxFrameSize", maxFrame);
        else
            m_maxFrameSize = static_cast<uint32_t>(maxFrame);
    }
    PropSeconds("timeSynT", m_timeSynT, INT32_MIN, INT32_MAX);
    PropSeconds("timeOz", m_timeOz, INT32_MIN, INT32_MAX);
    PropSeconds("timeTO_TU", m_timeTO_TU, INT32_MIN, INT32_MAX);
    if (PropInt("timeQU_TU", v))
        m_timeQU_TU = v;
    PropSeconds("timeQueueLive", m_timeQueueLive, INT32_MIN, INT32_MAX);
    if (PropInt("timeTO_0", v))
        m_timeTO_0 = v;
    if (PropInt("repeat", v)) {
        if (v < 0)
            RejectTrace("repeat", v);
        else
            m_repeat = static_cast<uint32_t>(v);
    }
    if (PropInt("timeInAdd", v))
        m_timeInAdd = v;
    if (PropInt("timeOutAdd", v))
        m_timeOutAdd = v;
    PropFlag("bUTC", m_bUTC);
    PropFlag("bWS", m_bWS);
    PropFlag("b103", m_b103);
    PropFlag("bTypeSQ", m_bTypeSQ);
    PropFlag("bVarFixed", m_bVarFixed);
    PropFlag("bKvCikl", m_bKvCikl);
    PropSeconds("timeKvCikl", m_timeKvCikl, INT32_MIN, INT32_MAX);
    if (PropInt("typeQuality", v))
        m_typeQuality = v;
    PropFlag("bMask0001", m_bMask0001);
    PropFlag("bMask0002", m_bMask0002);
    PropFlag("bMask0004", m_bMask0004);
    int32_t t0 = 0;
    bool t0Given = PropInt("t0", t0);
    if (t0Given && t0 <= 0) {
        RejectTrace("t0", t0);
        t0Given = false;
    }
    if (PropInt("t1", v))
        m_t1 = v;

    uint32_t nDevices = m_line->nDevices;
    kvoDevice** devices = m_line->devices;
    for (uint32_t i = 0; i < nDevices; ++i) {
        kvoDevice* dev = devices ? devices[i] : nullptr;
        if (!dev || dev->propHandle == 0) {
            m_scr->AddToScr("CMek101::Init. Ошибка. В направлении нет привязанных устройств", KVO_TRACE_ERROR);
            return false;
        }
        kvoPropHandle h = dev->propHandle;
        const struct {
            const char* key;
            uint32_t* field;
        } addresses[] = {
            {"linkAddress", &m_linkAddress},
            {"asduAddressIn", &m_asduAddressIn},
            {"asduAddressOut", &m_asduAddressOut},
        };
        for (const auto& a : addresses) {
            if (iecshared::PropGetInt(m_srv, h, a.key, &v))
                *a.field = static_cast<uint32_t>(v);
            else
                iecshared::TraceWrongType(m_srv, h, a.key, KVO_PROP_INT, m_scr, "CMek101::Init");
        }
    }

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

    if (t0Given)
        m_open_timeout = static_cast<uint32_t>(t0);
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
