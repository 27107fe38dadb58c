// Protocol object of the Modbus plug-in: construction and destruction, line
// and device settings, the role's parts of the run loop, messages and connect,
// and disconnecting.
#include "MB.h"

#include <limits.h>
#include <stdint.h>
#include <string.h>
#include <strings.h>

#include "CommPrgMB.h"
#include "DevMB.h"
#include "DevScr.h"
#include "Framing.h"
#include "MbWire.h"

const char* const CMB::kClassName = "CMB";
const char* const CMB::kConfigFile = "KvoOrvMB.ini";

CMB::CMB(kvoLine* line, kvoSrvInterface* srv)
    : CKvoProtoObject<CMB>(line, srv),
      m_pScr(nullptr),
      m_pPrg(nullptr),
      m_pDev(nullptr),
      m_pOnEv(nullptr),
      m_pT(nullptr),
      module(MB_RTU_MASTER),
      locID(0),
      t0(3000),
      t1(1000),
      t4(1000),
      repeat(3),
      ignory(0),
      timeTO_0(3000),
      timeTO_R(1000),
      bMask0001(0),
      bMask0002(0),
      bMask0004(0),
      addressUnit(1)
{
    // the default module by its name, as a key would give it
    kvoshared::CopyBounded(m_moduleText, sizeof m_moduleText, "ModbusRtu", 9);
    m_pScr = new CDevScr(line, srv, nullptr);
    m_traceConsole = m_pScr;
    m_pPrg = new CCommPrgMB(line, srv, m_pScr);
    m_pT = new _T_MB();
    m_pDev = new CDevMB(line, srv, m_pT, m_pScr, m_pPrg);
    m_pDev->m_protocol = this;
    m_pOnEv = new COnEv(m_pDev, m_pScr, m_pPrg);
}

CMB::~CMB()
{
    DestroyParts(m_pDev, m_pT, m_pOnEv, m_pPrg, m_pScr);
}

// ---- settings ----------------------------------------------------------------

std::vector<kvoshared::SettingKey> CMB::LineKeys()
{
    using namespace kvoshared;
    const int64_t hi = INT32_MAX;
    std::vector<SettingKey> k;
    FamilyLineKeys(k);
    k.push_back(WithRange(TextKey("module", m_moduleText, sizeof m_moduleText),
                          "ModbusRtu, ModbusAscii, ModbusTcp(M), ModbusTcp(S), ModbusRtu(S) (any case)"));
    k.push_back(IntKey("locID", &locID, 0, 1));
    // the open time and the answer time-out: a master's cycle waits t1 for
    // each unanswered request, holding the values of every other unit
    k.push_back(MillisKey("t0", &t0, 1, kLongestWaitSec * 1000));
    k.push_back(MillisKey("t1", &t1, 1, kLongestWaitSec * 1000));
    k.push_back(MillisKey("t4", &t4, 1, hi));
    k.push_back(IntKey("repeat", &repeat, 0, hi));
    k.push_back(IntKey("ignory", &ignory, 0, hi));
    k.push_back(MillisKey("timeTO_0", &timeTO_0, 0, hi));
    // every command within it is answered done and dropped: a minute covers
    // the values a slow start re-publishes, a longer window drops live ones
    k.push_back(MillisKey("timeTO_R", &timeTO_R, 0, 60000));
    k.push_back(FlagKey("bMask0001", &bMask0001));
    k.push_back(FlagKey("bMask0002", &bMask0002));
    k.push_back(FlagKey("bMask0004", &bMask0004));
    return k;
}

std::vector<kvoshared::SettingKey> CMB::DeviceKeys(int32_t* addressUnit, uint8_t* bBst, uint32_t module)
{
    using namespace kvoshared;
    // a serial line's unit 0 is the broadcast address and 248..255 are
    // reserved; over TCP the unit byte is any value
    const bool tcp = module == MB_TCP_MASTER || module == MB_TCP_SLAVE;
    return {
        Vital(WithRange(IntKey("addressUnit", addressUnit, tcp ? 0 : 1, tcp ? 255 : 247),
                        "1..247 (RTU, ASCII), 0..255 (TCP)")),
        FlagKey("bBst", bBst),
    };
}

bool CMB::UnitOf(kvoSrvInterface* srv, const kvoDevice* dev, uint32_t module, int32_t* unit, uint8_t* bBst)
{
    int32_t u = 0;
    uint8_t b = 0;
    const std::vector<kvoshared::SettingKey> keys = DeviceKeys(&u, &b, module);
    kvoshared::KeyResult r[2] = {kvoshared::KeyAbsent, kvoshared::KeyAbsent};
    if (dev)
        kvoshared::ReadKeys(srv, dev->propHandle, keys.data(), keys.size(), nullptr, std::string(), r);
    *unit = u;
    *bBst = b;
    return r[0] == kvoshared::KeyTaken;
}

bool CMB::Init()
{
    if (kvoLineFlags(m_line) & KVO_LINE_FINISH) {
        m_pScr->AddToScr("CMB::Init. Флаг необходимости завершения потока обработки линии", KVO_TRACE_INFO);
        return false;
    }
    m_pScr->AddToScr("CMB::Init. Инициализация протокола", KVO_TRACE_INFO);

    const std::string source = Src("Init");
    m_serialLine = DriverIs("Async");
    const std::vector<kvoshared::SettingKey> lineKeys = LineKeys();
    kvoshared::ReadKeys(m_srv, m_line->propHandle, lineKeys.data(), lineKeys.size(), m_pScr, source);
    if (m_moduleText[0]) {
        module = MB_RTU_MASTER;
        bool known = false;
        for (uint32_t m = 0; m < sizeof kMbModuleNames / sizeof kMbModuleNames[0]; ++m)
            if (strcasecmp(m_moduleText, kMbModuleNames[m]) == 0) {
                module = m;
                known = true;
            }
        if (!known)
            m_pScr->AddToScrF(KVO_TRACE_ERROR, "%s. Неизвестный module=%s. Используется ModbusRtu", source.c_str(),
                              m_moduleText);
    }
    TraceUnknownLineKeys({kvoshared::KeyTable{lineKeys.data(), lineKeys.size()}});

    int32_t unit = addressUnit;
    uint8_t bBst = 0;
    // the unit table holds the first 32 devices (its set-up traces the rest)
    if (!ReadDeviceKeys(DeviceKeys(&unit, &bBst, module), MB_MAX_UNITS))
        return false;
    // the last device with a usable unit address gives the line's
    addressUnit = unit;
    m_pPrg->m_module = module;
    // a slave answering the default unit 1 would answer for nobody's unit
    bool anyUnit = m_line->nDevices == 0;
    for (uint32_t i = 0; !anyUnit && m_line->devices && i < m_line->nDevices && i < MB_MAX_UNITS; ++i) {
        int32_t u = 0;
        uint8_t bst = 0;
        anyUnit = UnitOf(m_srv, m_line->devices[i], module, &u, &bst);
    }
    if (!anyUnit && (module == MB_TCP_SLAVE || module == MB_RTU_SLAVE))
        m_pScr->AddToScrF(KVO_TRACE_ERROR, "%s. Нет устройства с допустимым addressUnit. Запросы не обслуживаются",
                          source.c_str());

    _T_MB* b = m_pT;
    b->lineNo = m_line->number;
    b->locID = static_cast<uint32_t>(locID);
    b->module = module;
    b->chanStateTag = 0;
    b->bNoRed = m_redLine == 0;
    b->addressUnit = static_cast<uint32_t>(addressUnit);
    b->bNoUnit = anyUnit ? 0 : 1;
    b->optMask = (bMask0001 ? MB_OPT_DTCP0 : 0u) | (bMask0002 ? MB_OPT_REGISTER : 0u) |
                 (bMask0004 ? MB_OPT_DOUBTFUL : 0u);
    b->t1 = t1;
    b->t4 = t4;
    b->repeat = static_cast<uint32_t>(repeat);
    b->ignory = static_cast<uint32_t>(ignory);
    b->timeTO_0 = timeTO_0;
    b->timeTO_R = timeTO_R;
    m_open_timeout = static_cast<uint32_t>(t0);

    kvoLineOrFlags(m_line, KVO_LINE_INIT);
    m_pScr->AddToScr("CMB::Init. Выполнено", KVO_TRACE_INFO);
    return true;
}

// ---- the role's parts ------------------------------------------------------------

void CMB::SetTransport(kvoDriver* drv)
{
    m_hostDriver = drv;
    m_pDev->SetDriver(drv);
    // An RTU frame ends at a silence of 3.5 characters at the line's rate.
    int silence = mbwire::RtuSilenceMs(0, 0);
    if (drv && m_serialLine) {
        const kvoDriver& r = *drv;
        const int dataBits = r.u.serial.dataBits >= 5 && r.u.serial.dataBits <= 8 ? r.u.serial.dataBits : 8;
        const int bits = 1 + dataBits + (r.u.serial.parity != 0 ? 1 : 0) + (r.u.serial.stopBits == 1 ? 1 : 2);
        silence = mbwire::RtuSilenceMs(r.u.serial.baudRate, bits);
    }
    m_pDev->m_devRtuS->SetSilence(silence);
}

void CMB::ThreadLive()
{
    m_pDev->ThreadLive();
}

void CMB::RoleStep()
{
    // The units' state follows the connection the line has taken.
    if (!IsActive())
        return;
    // Atomic bit operations: the host sets the finish flag in the same word
    // from its own thread.
    kvoLineOrFlags(m_line, KVO_LINE_ROLESTEP);
    switch (m_pT->module) {
    case MB_RTU_MASTER:
        m_pDev->ThreadRtuM();
        break;
    case MB_ASCII_MASTER:
        m_pDev->ThreadAscii();
        break;
    case MB_TCP_MASTER:
        m_pDev->ThreadTcpM();
        break;
    case MB_TCP_SLAVE:
        m_pDev->ThreadTcpS();
        break;
    case MB_RTU_SLAVE:
        m_pDev->ThreadRtuS();
        break;
    default:
        break;
    }
    kvoLineAndFlags(m_line, ~KVO_LINE_ROLESTEP);
}

void CMB::RoleSetUp()
{
    m_pDev->InitPu();
}

void CMB::RoleReset()
{
    m_pDev->Reset();
}

void CMB::RoleConnected()
{
    if (m_pT->module == MB_TCP_MASTER)
        m_pDev->m_devTcpM->ResetIds();
    else if (m_pT->module == MB_TCP_SLAVE)
        m_pDev->m_devTcpS->ResetIds();
    m_pDev->InitStatePu();
    m_pDev->ConnectionTaken();
}

void CMB::ConnectPrepare()
{
    // After a stop no restart rebuilt the lists (a restart on a reserve
    // server, or message 1, only clears the stop): without this the line
    // would poll nothing and find no output tag.
    if (m_pDev->TableBuilt())
        return;
    m_pPrg->ReadDataKp();
    m_pDev->InitPu();
}

void CMB::RunBegins()
{
    m_pDev->StartNoWriteWindow();
}

void CMB::RunStarted()
{
    m_pScr->AddToScrF(KVO_TRACE_INFO, "В очереди на прд. :%d/%d", static_cast<int>(m_pPrg->QueueOutCount()),
                      static_cast<int>(kvoLineValCount(m_line)));
}

// ---- disconnect ----------------------------------------------------------------------

void CMB::Disconnect(bool stop)
{
    m_pScr->AddToScr("CMB::Disconnect. Соединение разорвано", KVO_TRACE_ERROR);
    CDevMB* dev = m_pDev;
    for (int32_t i = 0; i < dev->m_nUnits && i < MB_MAX_UNITS; ++i) {
        UnitSlot& u = dev->m_unitSlot[i];
        if (u.unitAddress == 0 || !u.bAlive)
            continue;
        m_pPrg->WrArchTS(static_cast<int>(m_pT->kpStateTag[i]), false, true);
        u.bAlive = 0;
        u.newState = 0;
        m_pScr->AddToScrF(KVO_TRACE_ERROR, "Пропадание КП:%d", static_cast<int>(u.unitAddress));
    }
    m_pT->bAlive = 0;
    m_pT->regValue = 0;
    CKvoProtocol::Disconnect(stop);
}
