// Protocol object of the IEC 103 plug-in: construction and destruction, line
// and device settings, the role's parts of the run loop, messages and connect,
// disconnecting, routed values and received bytes.
#include "Mek103.h"

#include <limits.h>
#include <stdint.h>
#include <string.h>

#include "CommPrg103.h"
#include "DevM103.h"
#include "DevPu.h"
#include "DevScr.h"

const char* const CMek103::kClassName = "CMek103";
const char* const CMek103::kConfigFile = "KvoOrv103.ini";

CMek103::CMek103(kvoLine* line, kvoSrvInterface* srv)
    : CKvoProtoObject<CMek103>(line, srv),
      m_pScr(nullptr),
      m_pPrg(nullptr),
      m_pDev(nullptr),
      m_pOnEv(nullptr),
      m_pT(nullptr),
      locID(0),
      maxFrameSize(253),
      linkAddressLength(1),
      asduAddressLength(1),
      noLength(2),
      cotLength(1),
      timeSynT(0),
      timeGgi(-1),
      timeGin(-1),
      repeat(3),
      timeInAdd(0),
      timeOutAdd(0),
      bUTC(0),
      bWS(0),
      bInOff(0),
      typeQuality(0),
      bMask0001(0),
      t0(3000),
      t1(1000),
      linkAddress(1),
      asduAddress(1)
{
    m_pScr = new CDevScr(line, srv, nullptr);
    m_traceConsole = m_pScr;
    m_pPrg = new CCommPrg103(line, srv, m_pScr);
    m_pT = new _T_M103();
    m_pDev = new CDevM103(line, srv, m_pT, m_pScr, m_pPrg);
    m_pOnEv = new COnEv(m_pDev, m_pScr, m_pPrg);
}

CMek103::~CMek103()
{
    DestroyParts(m_pDev, m_pT, m_pOnEv, m_pPrg, m_pScr);
}

// ---- settings ----------------------------------------------------------------

std::vector<kvoshared::SettingKey> CMek103::LineKeys()
{
    using namespace kvoshared;
    const int64_t hi = INT32_MAX;
    std::vector<SettingKey> k;
    FamilyLineKeys(k);
    k.push_back(IntKey("locID", &locID, 0, 1));
    // FT1.2: L is one octet
    k.push_back(IntKey("maxFrameSize", &maxFrameSize, 1, 259));
    k.push_back(IntKey("linkAddressLength", &linkAddressLength, 0, 2));
    k.push_back(IntKey("asduAddressLength", &asduAddressLength, 1, 2));
    k.push_back(IntKey("noLength", &noLength, 1, 3));
    k.push_back(IntKey("cotLength", &cotLength, 1, 2));
    k.push_back(SecondsKey("timeSynT", &timeSynT, 0, hi));
    k.push_back(SecondsKey("timeGgi", &timeGgi, -1, hi));
    k.push_back(SecondsKey("timeGin", &timeGin, -1, hi));
    // the repetition count of a station is one octet
    k.push_back(IntKey("repeat", &repeat, 0, 255));
    k.push_back(IntKey("timeInAdd", &timeInAdd, -86400, 86400));
    k.push_back(IntKey("timeOutAdd", &timeOutAdd, -86400, 86400));
    k.push_back(FlagKey("bUTC", &bUTC));
    k.push_back(FlagKey("bWS", &bWS));
    k.push_back(FlagKey("bInOff", &bInOff));
    k.push_back(IntKey("typeQuality", &typeQuality, 0, 3));
    k.push_back(FlagKey("bMask0001", &bMask0001));
    // the open time and the answer time-out: a silent station holds the
    // polls of the others for t1 at each repetition
    k.push_back(MillisKey("t0", &t0, 1, kLongestWaitSec * 1000));
    k.push_back(MillisKey("t1", &t1, 1, kLongestWaitSec * 1000));
    return k;
}

std::vector<kvoshared::SettingKey> CMek103::DeviceKeys(int32_t* linkAddress, int32_t* asduAddress)
{
    using namespace kvoshared;
    // an address outside its field is taken and its station left out of
    // polling with a trace (CDevPu): kept at another value, another station
    // would be polled in its place
    return {
        WithRange(IntKey("linkAddress", linkAddress, INT32_MIN, INT32_MAX),
                  "fits linkAddressLength (else not polled)"),
        WithRange(IntKey("asduAddress", asduAddress, INT32_MIN, INT32_MAX),
                  "fits asduAddressLength (else not polled)"),
    };
}

bool CMek103::Init()
{
    if (kvoLineFlags(m_line) & KVO_LINE_FINISH) {
        m_pScr->AddToScr("CMek103::Init. Флаг необходимости завершения потока обработки линии", KVO_TRACE_INFO);
        return false;
    }
    m_pScr->AddToScr("CMek103::Init. Инициализация протокола", KVO_TRACE_INFO);

    const std::string source = Src("Init");
    const std::vector<kvoshared::SettingKey> lineKeys = LineKeys();
    kvoshared::ReadKeys(m_srv, m_line->propHandle, lineKeys.data(), lineKeys.size(), m_pScr, source);
    TraceUnknownLineKeys({kvoshared::KeyTable{lineKeys.data(), lineKeys.size()}});

    if (!ReadDeviceKeys(DeviceKeys(&linkAddress, &asduAddress)))
        return false;

    _T_M103* b = m_pT;
    b->lineNo = m_line->number;
    b->locID = static_cast<uint32_t>(locID);
    b->chanStateTag = 0;
    b->bNoRed = m_redLine == 0;
    b->asduAddress = static_cast<uint32_t>(asduAddress);
    b->linkAddress = static_cast<uint32_t>(linkAddress);
    b->timeGgi = timeGgi;
    b->timeGin = timeGin;
    b->timeSynT = timeSynT;
    b->maxFrameSize = static_cast<uint32_t>(maxFrameSize);
    b->asduAddressLength = static_cast<uint32_t>(asduAddressLength);
    b->noLength = static_cast<uint32_t>(noLength);
    b->cotLength = static_cast<uint32_t>(cotLength);
    b->linkAddressLength = static_cast<uint32_t>(linkAddressLength);
    b->timeInAdd = timeInAdd;
    b->timeOutAdd = timeOutAdd;
    b->bUTC = bUTC;
    b->bWS = bWS;
    b->typeQuality = static_cast<uint32_t>(typeQuality);
    b->optMask = bMask0001 ? M103_OPT_MASK0001 : 0u;
    b->t1 = t1;
    b->repeat = static_cast<uint32_t>(repeat);
    m_open_timeout = static_cast<uint32_t>(t0);

    kvoLineOrFlags(m_line, KVO_LINE_INIT);
    m_pScr->AddToScr("CMek103::Init. Выполнено", KVO_TRACE_INFO);
    return true;
}

// ---- the role's parts ------------------------------------------------------------

void CMek103::SetTransport(kvoDriver* drv)
{
    m_hostDriver = drv;
    m_pDev->hostDriver = drv;
    m_pDev->m_pPu->hostDriver = drv;
}

void CMek103::ThreadLive()
{
    m_pDev->ThreadLive();
}

void CMek103::RoleStep()
{
    m_pDev->ThreadPuMek103();
}

void CMek103::RoleSetUp()
{
    m_pDev->m_pPu->InitPu();
}

void CMek103::RoleReset()
{
    m_pDev->m_pPu->Reset();
}

void CMek103::RoleConnected()
{
    m_pDev->m_pPu->InitStatePu();
}

void CMek103::ConnectPrepare()
{
    // After a stop no restart rebuilt the table (a restart on a reserve
    // server only clears the stop): without this every received value would
    // find no descriptor.
    if (m_pDev->m_pPu->TableBuilt())
        return;
    m_pPrg->ReadDataKp();
    m_pDev->m_pPu->InitPu();
}

// ---- disconnect, routed values, received bytes -----------------------------------

void CMek103::Disconnect(bool stop)
{
    m_pScr->AddToScr("CMek103::Disconnect. Соединение разорвано", KVO_TRACE_ERROR);
    CDevPu* pu = m_pDev->m_pPu;
    for (int32_t i = 0; i < pu->nStations && i < M103_MAX_STATIONS; ++i) {
        StationSlot& s = pu->m_slots[i];
        // slot 0 is polled without an address too, so it can be alive
        if (!s.bAlive)
            continue;
        m_pPrg->WrArchTS(static_cast<int>(m_pT->kpStateTag[i]), false, true);
        s.bAlive = 0;
        m_pScr->AddToScrF(KVO_TRACE_ERROR, "Пропадание КП:%d", s.asduAddress);
    }
    m_pT->bAlive = 0;
    CKvoProtocol::Disconnect(stop);
}

void CMek103::ProcessingRouter()
{
    m_busy = 1;
    kvoshared::TakeRouted(m_srv, m_line, [this](kvoTag* tag, kvoVariant* value) {
        if (!tag)
            return;
        switch (tag->kind) {
        case KVO_TAG_PASS:
            // a stopped line drops what it is routed
            if (!IsStopped())
                m_pOnEv->OnEvKvoTagPass(tag, value);
            break;
        case KVO_CMD_PASS:
            // the line executes no commands, and answers none
            m_pScr->AddToScrF(KVO_TRACE_INFO, "Принята команда ТУ(KVO_CMD_PASS). Команды не выполняются. Тег:%u",
                              tag->id);
            break;
        case KVO_CMD_SOURCE:
            m_pScr->AddToScrF(KVO_TRACE_INFO, "Принята квитанция (KVO_CMD_SOURCE). Не обрабатываю. Тег:%u", tag->id);
            break;
        default:
            break;
        }
    });
}

void CMek103::ProcessingInput()
{
    m_busy = 1;
    if (!m_hostDriver)
        return;
    int n = m_srv->DriverRead(m_hostDriver, m_pDev->m_rxBuf, M103_RX_BUF, 0);
    if (n <= 0)
        return;
    if (n > M103_RX_BUF)
        n = M103_RX_BUF;
    m_pDev->m_pPu->RdDataChanal(m_pDev->m_rxBuf, n);
}
