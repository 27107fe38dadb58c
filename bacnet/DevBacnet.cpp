// The BACnet client of one line: construction, set-up of the layer and of the
// tag records, the housekeeping step, the interface reload, the resets and the
// cycle's frame.
#include "DevBacnet.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "ProtoObject.h"
#include "AddressFile.h"
#include "CommPrgBacnet.h"
#include "DevScr.h"
#include "KvoFormat.h"
#include "OrvDT.h"

namespace {

// The layer's clock: the frame's monotonic milliseconds.  It may outlive the
// line that hands it over, so it holds nothing of a line.
int64_t MonotonicMs()
{
    // A new COrvDT is used for each reading, so the clock keeps no state between calls.
    return COrvDT().OrvDeadlineNow();
}

// The traces of a tag key as the client reads it: read (level 4; with the tag
// id first unless foundNamesTag is false) and absent or mistyped (level 2,
// error switch).
struct KeyTexts {
    const char* found;
    bool foundNamesTag;
    const char* absent;
};

// Row i is about key i+1 of SourceKeys (instance, type, lifetime, property). The row order must
// stay in step with that key order.
const KeyTexts kSourceTexts[] = {
    {"Тэг:%i | Прочитан source objectInstance:%i", true, "Тэг:%i | Не могу прочесть source objectInstance"},
    {"Тэг:%i | Прочитан source object_type:%i", true, "Тэг:%i | Не могу прочесть source object_type"},
    {"Тэг:%i | Прочитан source COV_lifetime:%i", true, "Тэг:%i | Не могу прочесть source COV_lifetime"},
    {"Прочитан source object_property:%i", false, "Тэг:%i | Не могу прочесть source object_property"},
};
// The rows follow PassKeys after the caption: prop_type, instance, type, property.
const KeyTexts kPassTexts[] = {
    {"Тэг:%i | Прочитан pass prop_type:%i", true, "Тэг:%i | Не могу прочесть pass prop_type"},
    {"Тэг:%i | Прочитан pass objectInstance:%i", true, "Тэг:%i | Не могу прочесть pass objectInstance"},
    {"Тэг:%i | Прочитан pass object_type:%i", true, "Тэг:%i | Не могу прочесть pass object_type"},
    {"Тэг:%i | Прочитан pass object_property:%i", true, "Тэг:%i | Не могу прочесть pass object_property"},
};

// Reads the keys of a tag's table (the caption first, then those of texts)
// with their traces; false when its object or property was refused.
template <size_t N>
bool ReadTagTable(kvoSrvInterface* srv, CDevScr* scr, CCommPrgBacnet* prg, const kvoTag* tag,
                  const std::vector<kvoshared::SettingKey>& keys, const KeyTexts (&texts)[N], bool traced)
{
    const int id = static_cast<int>(tag->id);
    std::vector<kvoshared::KeyResult> r(keys.size());
    const std::string where = KvoFormat("Тэг:%i", id);
    // the client's level-2 traces go with the error switch
    kvoshared::ReadKeys(srv, tag->propHandle, keys.data(), keys.size(), prg->m_bTrError ? scr : nullptr, where,
                        r.data());
    // The known key names are built once per process from both lists. A key of either kind is
    // therefore not reported as unknown in the other kind's table.
    static const std::vector<const char*> known = [] {
        BacnetTagKeys k;
        const std::vector<kvoshared::SettingKey> source = k.SourceKeys(), pass = k.PassKeys();
        return kvoshared::TagKeyNames({{source.data(), source.size()}, {pass.data(), pass.size()}});
    }();
    kvoshared::TraceUnknownKeys(srv, tag->propHandle, {}, known, scr, where, "tag", prg->m_tracedOnce);
    // Stops at whichever ends first, the texts or the keys. With 5 keys and 4 texts, rows 1 to 4
    // are traced.
    for (size_t i = 0; i < N && i + 1 < keys.size(); ++i) {
        const size_t row = i + 1;   // after the caption
        // Every key after the caption points at an int32 field of BacnetTagKeys, so the value is
        // read through that type.
        const int v = *static_cast<const int32_t*>(keys[row].field);
        if (r[row] == kvoshared::KeyTaken) {
            if (texts[i].foundNamesTag)
                TraceLevel4(scr, traced, texts[i].found, id, v);
            else
                TraceLevel4(scr, traced, texts[i].found, v);
        } else if (r[row] != kvoshared::KeyRefused) {
            TraceLevel2(scr, prg->m_bTrError, texts[i].absent, id);
        }
    }
    // False when any key marked Vital was refused; FinishRecord then marks the record bBadObject.
    return !kvoshared::VitalRefused(keys.data(), r.data(), keys.size());
}

// The longest BACNET_IFACE value accepted; a longer one is ignored as a whole.
const size_t kIfaceMax = 80;

}  // namespace

// These defaults stand when a key is absent. The object_type default of 65535 is above 1023, so
// CheckObject marks a record left with it as bBadObject.
BacnetTagKeys::BacnetTagKeys() : objectInstance(0), object_type(65535), COV_lifetime(100), object_property(85), prop_type(5)
{
    caption[0] = '\0';
}

namespace {
const char kInstanceWords[] = "0..4194303 (else no requests)";
const char kTypeWords[] = "0..1023 (else no requests)";
}  // namespace

// The keys point into this object's fields, so the object must outlive every use of the returned
// list. The order after the caption must match kSourceTexts.
std::vector<kvoshared::SettingKey> BacnetTagKeys::SourceKeys()
{
    using namespace kvoshared;
    return {
        WithRange(Label(TextKey("caption", caption, sizeof caption)), "any text (the traces show 255 bytes)"),
        // object type and instance are checked with the record (CheckObject)
        Vital(WithRange(IntKey("objectInstance", &objectInstance, INT32_MIN, INT32_MAX), kInstanceWords)),
        Vital(WithRange(IntKey("object_type", &object_type, INT32_MIN, INT32_MAX), kTypeWords)),
        IntKey("COV_lifetime", &COV_lifetime, 0, INT32_MAX),
        Vital(IntKey("object_property", &object_property, 0, bacnet::kMaxInstance)),
    };
}

// Same rule as SourceKeys: the keys point into this object's fields, and the order after the
// caption must match kPassTexts.
std::vector<kvoshared::SettingKey> BacnetTagKeys::PassKeys()
{
    using namespace kvoshared;
    return {
        WithRange(Label(TextKey("caption", caption, sizeof caption)), "any text (the traces show 255 bytes)"),
        // an application tag, used by its low 8 bits
        IntKey("prop_type", &prop_type, 0, 255),
        Vital(WithRange(IntKey("objectInstance", &objectInstance, INT32_MIN, INT32_MAX), kInstanceWords)),
        Vital(WithRange(IntKey("object_type", &object_type, INT32_MIN, INT32_MAX), kTypeWords)),
        Vital(IntKey("object_property", &object_property, 0, bacnet::kMaxInstance)),
    };
}

CDevBacnet::CDevBacnet(kvoLine* line, kvoSrvInterface* srv, BacnetChannel* channel, CDevScr* scr,
                       CCommPrgBacnet* prg)
    : m_rxLen(0),
      m_rxTimeout(1),
      m_now(0),
      m_delta(0),
      m_maxApdu(bacnet::kMaxApdu),
      m_bHandlersSet(0),
      m_pSrv(srv),
      m_pLine(line),
      m_pDriver(nullptr),
      m_pDevScr(scr),
      m_pCommPrg(prg),
      m_pProtocol(nullptr),
      m_pChannel(channel),
      m_lastReloadMs(kNever),
      m_lastWhoIsMs(kNever),
      m_lastKeepReadMs(kNever),
      m_accepting(false)
{
    // The channel starts unconnected and not switched on, so ThreadBacnet applies the main or
    // reserve state at the first connection.
    m_pChannel->bConnected = 0;
    m_pChannel->bSwitchedOn = 0;
}

CDevBacnet::~CDevBacnet()
{
    // The endpoint, whose event callback calls back into this object, is destroyed before any
    // other member.
    m_endpoint.reset();
}

int64_t CDevBacnet::NowSec()
{
    // Whole seconds by integer division: 12999 ms gives 12 s.
    return NowMs() / 1000;
}

int64_t CDevBacnet::NowMs()
{
    return m_pCommPrg->GetNewMS64(0);
}

bool CDevBacnet::SendWhoIs(bool paced)
{
    if (!m_endpoint || !m_pChannel->bDeviceValid)
        return false;
    const int64_t now = NowMs();
    // A paced call within 1000 ms of the last Who-Is sends nothing; an unpaced call always sends.
    // Both stamp m_lastWhoIsMs.
    if (paced && m_lastWhoIsMs != kNever && now - m_lastWhoIsMs < 1000)
        return false;
    m_lastWhoIsMs = now;
    return m_endpoint->SendWhoIs(m_pChannel->DeviceID);
}

// ---- interface --------------------------------------------------------------------

std::string CDevBacnet::InterfaceName()
{
    // A name already kept in m_iface takes precedence over the environment.
    if (!m_iface.empty())
        return m_iface;
    // the environment is only read: a line thread writing it would race with
    // every getenv of the process
    const char* env = getenv("BACNET_IFACE");
    if (!env)
        return std::string();
    // A value over 80 characters is refused whole, and the layer then gets an empty name.
    if (strlen(env) > kIfaceMax) {
        TraceLevel2(m_pDevScr, m_pCommPrg->m_bTrError,
                    "BACNET_IFACE окружения длиннее %u символов. Не использую", static_cast<unsigned>(kIfaceMax));
        return std::string();
    }
    return env;
}

bool CDevBacnet::SelectInterface()
{
    if (!m_endpoint)
        return false;
    // The name tried is kept even when SetUp fails.
    m_ifaceInUse = InterfaceName();
    const std::string err = m_endpoint->SetUp(m_ifaceInUse);
    if (!err.empty()) {
        TraceLevel2(m_pDevScr, m_pCommPrg->m_bTrError, "Ошибка инициализации BACnet/IP. Интерфейс:%s. %s",
                    m_ifaceInUse.c_str(), err.c_str());
        return false;
    }
    const bacnet::Interface i = m_endpoint->GetInterface();
    TraceLevel4(m_pDevScr, m_pCommPrg->m_bTrDiag, "BACnet/IP. Интерфейс:%s адрес:%s", i.name.c_str(),
                bacnet::ToString(bacnet::IpPort{i.ip, bacnet::Endpoint::Port()}).c_str());
    return true;
}

void CDevBacnet::SetChannelState(uint8_t state)
{
    m_pChannel->channelState = state;
    const bool accept = state == 1 || state == 3;
    // The layer is told only on a change between accepting (states 1 and 3) and not accepting (0
    // and 2). m_accepting mirrors the last value sent.
    if (m_endpoint && accept != m_accepting) {
        m_endpoint->SetAccepting(accept);
        m_accepting = accept;
    }
}

void CDevBacnet::ReloadInterface()
{
    BacnetChannel* ch = m_pChannel;
    BacnetTag* t = KeepAliveTag();
    // The pending id is saved before its release so the trace can still show it.
    const uint8_t pending = t->Request_Invoke_ID;
    ReleaseInvokeId(t, pending);
    t->bError = 0;
    // From now on the keep-alive's connected interval is the line's keepAlive in seconds.
    t->timeout = ch->keepAlive;
    ch->bConnected = 0;
    // The old binding is dropped, so the device is found again through the address file's static
    // entry or a new Who-Is answer.
    if (m_endpoint && ch->bDeviceValid)
        m_endpoint->ClearBinding(ch->DeviceID);
    // Read again at each reload, so changes to the file take effect without a restart.
    LoadAddressFile();
    TraceLevel2(m_pDevScr, m_pCommPrg->m_bTrError,
                "keepAlive Ошибка: Тэг:%i Зарегистрирована ошибка подключения. Перезагрузка интерфейса сети. "
                "invoke_id:%i",
                static_cast<int>(t->tagId), pending);
    SelectInterface();
    t->elapsed = 0;
    // counted from now: the first step after a reload sees no time-out
    t->lastTime = NowSec();
    t->bBound = BindDevice(t) ? 1 : 0;
    // the keep-alive paces its reloads
    if (!t->bBound)
        SendWhoIs(false);
    t->bFoundTraced = 1;
    // Every record is flagged and its count set back to -1, so at its next step each one recovers
    // with a full allowance of errors.
    for (BacnetTagMap* list : {&m_pCommPrg->m_SourceTagList, &m_pCommPrg->m_WrTagList_})
        for (auto& e : *list) {
            BacnetTag* r = e.second.get();
            r->bError = 1;
            r->errorCount = -1;
            // A reload enables every tag again except those that can never be requested.
            r->bEnabled = r->bBadObject ? 0 : 1;
        }
}

bool CDevBacnet::LoadAddressFile()
{
    const bacnet::AddressFile f = bacnet::ReadAddressFile(bacnet::kAddressFileName);
    const bool err = m_pCommPrg->m_bTrError;
    // Traced once, then not again until the file has been seen as a regular file.
    if (f.notRegular) {
        if (!m_addressFileSkipTraced)
            TraceLevel2(m_pDevScr, err, "%s: не обычный файл, не читается", bacnet::kAddressFileName);
        m_addressFileSkipTraced = true;
        return false;
    }
    m_addressFileSkipTraced = false;
    // An absent file is not an error and is not traced.
    if (!f.present)
        return false;
    if (!f.error.empty()) {
        TraceLevel2(m_pDevScr, err, "%s: ошибка чтения файла: %s", bacnet::kAddressFileName, f.error.c_str());
        return false;
    }
    for (const bacnet::AddressFileFault& x : f.faults)
        TraceLevel2(m_pDevScr, err, "%s: строка %u пропущена (%s): %s", bacnet::kAddressFileName, x.line,
                    x.why.c_str(), x.text.c_str());
    if (f.faultsNotKept)
        TraceLevel2(m_pDevScr, err, "%s: пропущено еще ошибочных строк: %u", bacnet::kAddressFileName, f.faultsNotKept);
    if (f.cut)
        TraceLevel2(m_pDevScr, err, "%s: файл длиннее %u байт, прочитано начало", bacnet::kAddressFileName,
                    static_cast<unsigned>(bacnet::kAddressFileMax));
    if (!m_endpoint || !m_pChannel->bDeviceValid)
        return false;
    // Only the entry for this line's own device is applied.
    const bacnet::StaticAddress* a = bacnet::FindStatic(f, m_pChannel->DeviceID);
    if (!a || !m_endpoint->SetStaticBinding(a->device, a->address, a->maxApdu))
        return false;
    TraceLevel4(m_pDevScr, m_pCommPrg->m_bTrDiag, "%s: устройство %u адрес:%s макс. APDU:%u (строка %u)",
                bacnet::kAddressFileName, a->device, bacnet::ToString(a->address).c_str(), a->maxApdu, a->line);
    return true;
}

// ---- set-up -----------------------------------------------------------------------

bool CDevBacnet::SetUpTraced(uint32_t tagId)
{
    const CCommPrgBacnet* p = m_pCommPrg;
    // Set-up traces follow the transmit monitor list, for source tags as well as pass tags.
    return p->m_bTrDiag && (p->m_bTrAllSend || m_pCommPrg->TagInCntrListOut(static_cast<int>(tagId)));
}

void CDevBacnet::CheckObject(BacnetTag* t)
{
    // Either limit marks the record. An invalid device line marks every record, whatever its
    // object.
    if (t->object_type > bacnet::kMaxObjectType || t->objectInstance > bacnet::kMaxInstance) {
        TraceLevel2(m_pDevScr, m_pCommPrg->m_bTrError,
                    "Тэг:%i | Объект тип:%u номер:%u не передается в BACnet (тип до 1023, номер до 4194303). "
                    "Запросы не посылаются",
                    static_cast<int>(t->tagId), t->object_type, t->objectInstance);
        t->bBadObject = 1;
    }
    // a line whose device is not valid sends nothing (traced by Init)
    if (!m_pChannel->bDeviceValid)
        t->bBadObject = 1;
    // bEnabled always follows bBadObject at this point.
    t->bEnabled = t->bBadObject ? 0 : 1;
}

BacnetTag* CDevBacnet::NewRecord(kvoTag* tag, BacnetTagMap& list, const char* initFormat, bool* traced)
{
    const uint32_t id = tag->id;
    // The first record of an id is kept; a later tag with the same id gets no record.
    if (list.count(id)) {
        TraceLevel2(m_pDevScr, m_pCommPrg->m_bTrError, "Тэг:%i уже зарегистрирован. Обрабатывать не буду",
                    static_cast<int>(id));
        return nullptr;
    }
    *traced = SetUpTraced(id);
    BacnetTag* t = new BacnetTag();
    // The map owns the record from this point on, before any of its keys are read.
    list[id].reset(t);
    t->tagId = id;
    // "caption" for the traces, at most 255 bytes (its record's table reads
    // it again and tells a mistyped one)
    char caption[1024] = {0};
    const kvoshared::SettingKey captionKey = kvoshared::Label(kvoshared::TextKey("caption", caption, sizeof caption));
    // Read without a console: ReadTagTable reads the caption again with its traces.
    kvoshared::ReadKeys(m_pSrv, tag->propHandle, &captionKey, 1, nullptr, std::string());
    t->caption = caption;
    KvoCutUtf8(t->caption, 255);
    // initFormat takes the caption first, then the id.
    TraceLevel4(m_pDevScr, *traced, initFormat, t->caption.c_str(), static_cast<int>(id));
    return t;
}

void CDevBacnet::FinishRecord(BacnetTag* t, bool traced, bool usable)
{
    t->lastTime = NowSec();
    // A new record starts in error with count -1. Its first step runs Recover, which brings the
    // count to 0 and binds the tag.
    t->bError = 1;
    t->errorCount = -1;
    t->pChannel = m_pChannel;
    TraceLevel4(m_pDevScr, traced, "Зарегистрирован тэг с номером:%i", static_cast<int>(t->tagId));
    // at a default object or property its requests would reach another one
    if (!usable) {
        TraceLevel2(m_pDevScr, m_pCommPrg->m_bTrError, "Тэг:%i | Объект или свойство недопустимы. Запросы не посылаются",
                    static_cast<int>(t->tagId));
        t->bBadObject = 1;
    }
    CheckObject(t);
}

void CDevBacnet::BuildSource(kvoTag* tag)
{
    bool traced = false;
    BacnetTag* t = NewRecord(tag, m_pCommPrg->m_SourceTagList, "Инициализация для source tag с названием:%s id:%i", &traced);
    if (!t)
        return;
    // Source tags get the default time-out; pass tags keep 0.
    t->timeout = kBacnetDefaultTimeoutSec;
    BacnetTagKeys k;
    const bool usable = ReadTagTable(m_pSrv, m_pDevScr, m_pCommPrg, tag, k.SourceKeys(), kSourceTexts, traced);
    t->objectInstance = static_cast<uint32_t>(k.objectInstance);
    t->object_type = static_cast<uint32_t>(k.object_type);
    t->object_property = static_cast<uint32_t>(k.object_property);
    bacnet::SubscribeCovRequest& cov = t->covData;
    cov.processId = 0;
    // The subscription carries the low 16 bits of the type. Records with a type above 1023 are bad
    // and never subscribe.
    cov.object.type = static_cast<uint16_t>(t->object_type & 0xFFFF);
    cov.object.instance = t->objectInstance;
    cov.cancel = false;
    cov.confirmed = true;
    // The lifetime is taken from COV_lifetime as read, 100 when the key is absent.
    cov.lifetime = static_cast<uint32_t>(k.COV_lifetime);
    t->bReadWanted = 0;
    FinishRecord(t, traced, usable);
    // Bad records get no key, so notifications for their object find no tag.
    if (t->bBadObject)
        return;
    const TagKey key{m_pChannel->DeviceID, t->objectInstance, t->object_type, t->object_property};
    BacnetTag*& slot = m_mapTagKey[key];
    // On a duplicate key, the later record takes the slot. The earlier one stays in the list but
    // receives no notifications.
    if (slot)
        TraceLevel2(m_pDevScr, m_pCommPrg->m_bTrError,
                    "Тэг:%i | Объект и свойство те же, что у тэга:%i. Уведомления получит только тэг:%i",
                    static_cast<int>(t->tagId), static_cast<int>(slot->tagId), static_cast<int>(t->tagId));
    slot = t;
}

void CDevBacnet::BuildPass(kvoTag* tag)
{
    bool traced = false;
    BacnetTag* t = NewRecord(tag, m_pCommPrg->m_WrTagList_, "Инициализация pass tag с названием:%s id:%i", &traced);
    if (!t)
        return;
    BacnetTagKeys k;
    const bool usable = ReadTagTable(m_pSrv, m_pDevScr, m_pCommPrg, tag, k.PassKeys(), kPassTexts, traced);
    t->prop_type = k.prop_type;
    t->objectInstance = static_cast<uint32_t>(k.objectInstance);
    t->object_type = static_cast<uint32_t>(k.object_type);
    t->object_property = static_cast<uint32_t>(k.object_property);
    FinishRecord(t, traced, usable);
}

void CDevBacnet::InitBacnet()
{
    CCommPrgBacnet* p = m_pCommPrg;
    if (!m_endpoint) {
        // The endpoint is created once per client; its events go to OnEvent, and it keeps time by
        // MonotonicMs.
        m_endpoint.reset(new bacnet::Endpoint([this](const bacnet::Event& ev) { OnEvent(ev); }, &MonotonicMs));
        m_accepting = false;
        // With m_accepting cleared, the layer is told to accept when the current state is 1 or 3.
        SetChannelState(m_pChannel->channelState);
    }
    TraceLevel4(m_pDevScr, p->m_bTrDiag, "IFACE:%s", InterfaceName().c_str());
    if (!m_bHandlersSet) {
        TraceLevel4(m_pDevScr, p->m_bTrDiag, "Инициализация service handlers with BACNET_IFACE:%s",
                    InterfaceName().c_str());
        // the layer opens its socket once per process; a failure is tried
        // again at the next interface reload, and the line runs on
        SelectInterface();
        // Set even when SelectInterface failed: the next interface reload tries again.
        m_bHandlersSet = 1;
        TraceLevel4(m_pDevScr, p->m_bTrDiag, "Инициализация Bacnet начата");
    }
    // set up twice without a reset: the old records go first
    if (!p->m_SourceTagList.empty() || !p->m_WrTagList_.empty())
        Reset();

    const uint32_t nDev = m_pLine->nDevices;
    // devs stays null for a line with no devices, so the loop does not run.
    kvoDevice** devs = nDev ? m_pLine->devices : nullptr;
    for (uint32_t d = 0; devs && d < nDev; ++d) {
        kvoDevice* dev = devs[d];
        if (!dev)
            continue;
        // the client reads no device key: each one is unknown
        kvoshared::TraceUnknownKeys(m_pSrv, dev->propHandle, {}, {}, m_pDevScr,
                                    KvoFormat("COrvBacnet::Init. Лог.N:%u", d), "device", p->m_tracedOnce);
        // a line that is finishing sets up no more tags
        for (uint32_t i = 0; dev->inTags && i < dev->inCount && !kvoshared::LineFinishing(m_pLine); ++i)
            if (dev->inTags[i])
                BuildSource(dev->inTags[i]);
        for (uint32_t i = 0; dev->outTags && i < dev->outCount && !kvoshared::LineFinishing(m_pLine); ++i)
            if (dev->outTags[i])
                BuildPass(dev->outTags[i]);
    }
    TraceLevel4(m_pDevScr, p->m_bTrDiag, "Инициализация канала Bacnet выполнена");
}

// ---- housekeeping -----------------------------------------------------------------

void CDevBacnet::ThreadLive()
{
    CCommPrgBacnet* p = m_pCommPrg;
    BacnetChannel* ch = m_pChannel;
    const int64_t now = p->GetNewMS64(0);
    p->GetServerStatus();
    // A change of the server's main/reserve status is traced once.
    if (p->m_bServerMain != p->m_bServerMainOld) {
        p->m_bServerMainOld = p->m_bServerMain;
        m_pDevScr->AddToScr(p->m_bServerMain ? "Изменение статуса сервера в режим основного"
                                             : "Изменение статуса сервера в режим резервного",
                            KVO_TRACE_ERROR);
    }
    // A stopped line changes no channel state and updates no rates.
    if (kvoLineFlags(m_pLine) & KVO_LINE_STOP)
        return;
    // Only the transient states 3 and 2 are set here; ThreadBacnet completes them to 1 and 0 at
    // the end of a cycle.
    if (ch->bNoReserve || p->GetM_S()) {
        if (ch->channelState != 1 && ch->channelState != 3) {
            SetChannelState(3);
            m_pDevScr->AddToScr("Стать основным", KVO_TRACE_ERROR);
        }
    } else if (ch->channelState != 0 && ch->channelState != 2) {
        SetChannelState(2);
    }
    if (now <= p->m_nextCiklWr)
        return;
    // the settings reader keeps the period at 1 s or more
    const int64_t sec = p->m_ciklWrCnt / 1000;
    if (sec > 0) {
        const float f = static_cast<float>(sec);
        ch->rxRate = static_cast<float>(ch->rxCount) / f;
        ch->wrRate = static_cast<float>(ch->wrCount) / f;
        ch->txRate = static_cast<float>(ch->txCount) / f;
        TraceLevel4(m_pDevScr, p->m_bTrCounters, "Счетчики: %6.1f/%6.1f/%6.1f", ch->rxRate, ch->wrRate, ch->txRate);
    }
    // The counts are cleared even when no rate was computed.
    ch->rxCount = ch->wrCount = ch->txCount = 0;
    p->m_nextCiklWr = now + p->m_ciklWrCnt;
}

// ---- client cycle -----------------------------------------------------------------

void CDevBacnet::ThreadBacnet()
{
    // When set, m_cycleSeam replaces all three steps; the state handling below still runs.
    if (m_cycleSeam) {
        m_cycleSeam();
    } else {
        // The keep-alive goes first, so a reload it makes is seen by every tag step of the same
        // cycle. The tags are then stepped in ascending id order.
        keepAlive();
        for (auto& e : m_pCommPrg->m_SourceTagList)
            processBacnetSource(e.second.get());
        for (auto& e : m_pCommPrg->m_WrTagList_)
            processBacnetPass(e.second.get());
    }
    BacnetChannel* ch = m_pChannel;
    // A transient state lasts one full cycle before it becomes 0 or 1.
    if (ch->channelState == 2) {
        SetChannelState(0);
        m_pDevScr->AddToScr("Изменение статуса канала на резервный", KVO_TRACE_ERROR);
    } else if (ch->channelState == 3) {
        SetChannelState(1);
        m_pDevScr->AddToScr("Изменение статуса канала на основной", KVO_TRACE_ERROR);
    }
    const bool mustBeMain = ch->bNoReserve || m_pCommPrg->GetM_S();
    if (ch->bConnected) {
        // At the first connection after a disconnect, the state is set to 1 or 0 directly. After
        // that, only a line that must be main is held at 1.
        if (!ch->bSwitchedOn) {
            SetChannelState(mustBeMain ? 1 : 0);
            ch->bSwitchedOn = 1;
        } else if (mustBeMain) {
            SetChannelState(1);
        }
    } else {
        // Losing the connection clears bSwitchedOn, so the next connection sets the state again.
        ch->bSwitchedOn = 0;
    }
}

// ---- resets -----------------------------------------------------------------------

void CDevBacnet::ReleaseInvokeId(BacnetTag* tag, uint8_t invokeId)
{
    // only the calling tag's entries: the id may already serve another request
    auto it = invokeId != 0 ? m_mapInvokeTag.find(invokeId) : m_mapInvokeTag.end();
    if (it != m_mapInvokeTag.end() && it->second == tag) {
        m_mapInvokeTag.erase(it);
        m_mapInvokeAddr.erase(invokeId);
    }
    // A null tag is allowed: then nothing is erased and nothing is reset.
    if (tag)
        tag->Request_Invoke_ID = 0;
}

void CDevBacnet::ResetInvokeMaps()
{
    // Every booked request, address and channel binding is dropped. The keep-alive is flagged so
    // the next cycle reloads the interface, and the layer's invoke ids start again.
    m_mapInvokeTag.clear();
    m_mapInvokeAddr.clear();
    m_mapAddrChannel.clear();
    m_pChannel->bConnected = 0;
    KeepAliveTag()->bError = 1;
    if (m_endpoint)
        m_endpoint->ResetNextInvokeId();
}

void CDevBacnet::Reset()
{
    // The key map holds raw pointers to records, so it is cleared before ResetTagLists frees them.
    m_mapTagKey.clear();
    ResetInvokeMaps();
    m_pCommPrg->ResetTagLists();
}
