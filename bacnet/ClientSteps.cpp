// The request steps of the client cycle: the keep-alive, a source tag
// (subscription and reads) and a pass tag (one WriteProperty at a time), and
// the parts they share: clock, binding, pending request, unbound time-out,
// bookkeeping and the one 1 ms poll at the end of a step.
#include <string.h>

#include "CommPrgBacnet.h"
#include "DevBacnet.h"
#include "DevScr.h"
#include "Texts.h"

namespace {

// The texts of the common parts, by step.
struct StepTexts {
    // Each text is a printf format: found and notFound take the tag id; idFree and timeout take
    // the tag id, then the invoke id.
    const char* found;
    const char* notFound;
    const char* idFree;
    const char* idFailed;
    bool failedNamesTag;  // the pass step's text names only the id
    const char* timeout;
};

// The rows are read as kStepTexts[k], so their order must follow the StepKind values: keep-alive,
// source, pass.
const StepTexts kStepTexts[] = {
    {"processBacnet: Тэг:%i Девайс найден. ", "keepAlive: Тэг:%i Не найден девайс! Ждем подключения...",
     "keepAlive: Тэг:%i tsm_invoke_id_free:%i", "keepAlive: Ошибка: tsm_invoke_id_failed: Тэг:%i invoke_id:%i", true,
     "keepAlive:  Ошибка: APDU Timeout! Тэг:%i invoke_id:%i"},
    {"processBacnetSource: Тэг:%i Девайс найден. ",
     "processBacnetSource: Тэг:%i Не найден девайс! Ждем подключения...",
     "processBacnetSource: Тэг:%i tsm_invoke_id_free:%i",
     "processBacnetSource: Ошибка: tsm_invoke_id_failed: Тэг:%i invoke_id:%i", true,
     "processBacnetSource:  Ошибка: APDU Timeout! Тэг:%i invoke_id:%i"},
    {"processBacnetPass: Тэг:%i Девайс найден. ", "processBacnetPass: Тэг:%i Не найден девайс! Ждем подключения...",
     "processBacnetPass: Тэг:%i tsm_invoke_id_free:%i", "processBacnetPass: Ошибка: TSM Timeout!tsm_free_invoke_id:%i",
     false, "processBacnetPass:  Ошибка: APDU Timeout! Тэг:%i invoke_id:%i"},
};

// Gives the host tag id as an int so it can fill the %i of the trace formats.
int Id(const BacnetTag* t)
{
    return static_cast<int>(t->tagId);
}

// A ReadProperty or WriteProperty request naming the tag's object and property.
template <class Request>
Request RequestOf(const BacnetTag* t)
{
    // The object type is narrowed to 16 bits. CheckObject marks source and pass tags whose type is
    // above kMaxObjectType with bBadObject, and such tags never reach a request, so their type is
    // not altered by the narrowing.
    Request r;
    r.object.type = static_cast<uint16_t>(t->object_type);
    r.object.instance = t->objectInstance;
    r.property = t->object_property;
    return r;
}

}  // namespace

// ---- common parts -------------------------------------------------------------------

bool CDevBacnet::Requesting() const
{
    // Only states 1 (main) and 3 (becoming main) send requests. A channel in state 0 or 2 still
    // steps its clock and binding, but sends nothing.
    return m_pChannel->channelState == 1 || m_pChannel->channelState == 3;
}

void CDevBacnet::StepClock(BacnetTag* t)
{
    // m_now and m_delta are members shared by the steps: each step sets them for its own tag, and
    // the pass step later stores m_now back into lastTime.
    m_now = NowSec();
    // Within the same second nothing is counted, and m_delta keeps the value of the previous step.
    if (m_now == t->lastTime)
        return;
    m_delta = m_now - t->lastTime;
    // the layer times its transactions by the same clock itself; here only
    // the tag's own seconds are counted
    if (m_delta > 0) {
        // The sum is widened to 64 bits and then saturated instead of wrapping: elapsed 4294967290
        // plus a delta of 10 gives UINT32_MAX, not 4.
        const uint64_t e = static_cast<uint64_t>(t->elapsed) + static_cast<uint64_t>(m_delta);
        t->elapsed = e > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(e);
    }
    t->lastTime = m_now;
}

bool CDevBacnet::BindDevice(BacnetTag* t)
{
    // With no endpoint or an invalid device, the layer is not asked at all and the tag stays
    // unbound.
    if (!m_endpoint || !m_pChannel->bDeviceValid)
        return false;
    if (!m_endpoint->Bind(m_pChannel->DeviceID, &t->address, &m_maxApdu))
        return false;
    // Records which channel the bound address belongs to; ResetInvokeMaps clears this map again.
    m_mapAddrChannel[t->address] = m_pChannel;
    return true;
}

void CDevBacnet::StepBind(BacnetTag* t, StepKind k)
{
    // A bound tag is not asked again. Binding is retried at each step until it succeeds.
    if (t->bBound)
        return;
    const StepTexts& x = kStepTexts[k];
    t->bBound = BindDevice(t) ? 1 : 0;
    // A success is traced every time it happens. A failure is traced only once after a success (or
    // after a recovery, which sets bFoundTraced), because bFoundTraced is cleared here.
    if (t->bBound) {
        TraceLevel4(m_pDevScr, m_pCommPrg->m_bTrDiag, x.found, Id(t));
        t->bFoundTraced = 1;
    } else if (t->bFoundTraced) {
        TraceLevel2(m_pDevScr, m_pCommPrg->m_bTrDiag, x.notFound, Id(t));
        t->bFoundTraced = 0;
    }
}

CDevBacnet::Pending CDevBacnet::StepPending(BacnetTag* t, StepKind k)
{
    // Id 0 means no confirmed request is pending for this tag.
    const uint8_t id = t->Request_Invoke_ID;
    if (id == 0)
        return Pending::None;
    const StepTexts& x = kStepTexts[k];
    // The layer has finished with the id. The tag's own book entries are dropped, and Released
    // lets the caller send its next request in this same step.
    if (m_endpoint->InvokeIdFree(id)) {
        TraceLevel4(m_pDevScr, m_pCommPrg->m_bTrDiag, x.idFree, Id(t), id);
        ReleaseInvokeId(t, id);
        return Pending::Released;
    }
    // The layer reports the transaction as failed. The id goes back to the layer, and bError makes
    // the tag's next step run its recovery.
    if (m_endpoint->InvokeIdFailed(id)) {
        m_endpoint->FreeInvokeId(id);
        if (x.failedNamesTag)
            TraceLevel2(m_pDevScr, m_pCommPrg->m_bTrError, x.idFailed, Id(t), id);
        else
            TraceLevel2(m_pDevScr, m_pCommPrg->m_bTrError, x.idFailed, id);
        t->bError = 1;
        return Pending::Failed;
    }
    return Pending::Running;
}

bool CDevBacnet::StepUnboundTimeout(BacnetTag* t, StepKind k)
{
    // Only an unbound tag is timed here. With a timeout of 9 s, an elapsed of 9 still waits and an
    // elapsed of 10 sets bError.
    if (static_cast<int64_t>(t->elapsed) <= t->timeout)
        return false;
    TraceLevel2(m_pDevScr, m_pCommPrg->m_bTrError, kStepTexts[k].timeout, Id(t), t->Request_Invoke_ID);
    t->bError = 1;
    return true;
}

void CDevBacnet::Book(BacnetTag* t, uint8_t id, bool withAddress, const char* replacedFormat)
{
    // An id already booked for another tag is traced (when a format is given) and then taken over.
    // The other tag keeps its Request_Invoke_ID, but the maps now name t.
    auto it = m_mapInvokeTag.find(id);
    if (it != m_mapInvokeTag.end() && it->second != t && replacedFormat)
        TraceLevel2(m_pDevScr, m_pCommPrg->m_bTrError, replacedFormat, Id(t), id);
    m_mapInvokeTag[id] = t;
    // Reads and subscriptions store the tag's address with the id; writes erase any address left
    // from an earlier use of the id.
    if (withAddress)
        m_mapInvokeAddr[id] = t->address;
    else
        m_mapInvokeAddr.erase(id);
    t->Request_Invoke_ID = id;
}

// errorCount starts at -1. With errorsBeforeReconnection 3, errors bring it to 0, 1 and 2, which
// recover; the fourth error reaches 3 and hands over to the keep-alive. With 0, the first error
// does.
bool CDevBacnet::Recover(BacnetTag* t)
{
    // counted up to the limit only: a deferred reload keeps it there
    if (t->errorCount < m_pChannel->errorsBeforeReconnection)
        ++t->errorCount;
    if (t->errorCount >= m_pChannel->errorsBeforeReconnection) {
        // The next keepAlive then reloads the interface, and that reload sets every record's
        // errorCount back to -1.
        KeepAliveTag()->bError = 1;
        return false;
    }
    // The failed request's id is dropped, and the tag's elapsed starts again, so the tag gets a
    // fresh time-out.
    ReleaseInvokeId(t, t->Request_Invoke_ID);
    t->bError = 0;
    t->elapsed = 0;
    return true;
}

void CDevBacnet::PollOnce()
{
    // m_rxTimeout is 1, set by the constructor and not changed in the code shown, so each step
    // waits at most that long for incoming data.
    if (m_endpoint)
        m_endpoint->Poll(static_cast<int>(m_rxTimeout));
}

// ---- keep-alive ----------------------------------------------------------------------

void CDevBacnet::keepAlive()
{
    BacnetTag* t = KeepAliveTag();
    BacnetChannel* ch = m_pChannel;
    // A flagged keep-alive (set by Recover, ResetInvokeMaps, a failed request or a time-out)
    // reloads the interface before anything else in this step.
    if (t->bError) {
        // at most one reload, and so one Who-Is, a second
        const int64_t ms = NowMs();
        // The first reload runs at once (kNever). A second flag within 1000 ms skips the whole
        // step, polling included.
        if (m_lastReloadMs != kNever && ms - m_lastReloadMs < 1000)
            return;
        m_lastReloadMs = ms;
        ReloadInterface();
    }
    // The reload above runs even for a bad object; only the requests are skipped.
    if (t->bBadObject || !m_endpoint)
        return;
    StepClock(t);
    StepBind(t, kStepKeepAlive);
    if (!Requesting())
        return;
    if (t->bBound) {
        const Pending p = StepPending(t, kStepKeepAlive);
        // bError is already set, so the next keepAlive reloads the interface.
        if (p == Pending::Failed)
            return;
        if (p != Pending::Running) {
            // an unconfirmed device is asked once a second, a confirmed one
            // after keepAlive seconds without a request
            const int64_t ms = NowMs();
            // For example, with keepAlive 30 and a connected device, the read is sent once elapsed
            // reaches 31. Until the device answers, a read goes out every 1000 ms instead.
            const bool due = ch->bConnected == 0
                                 ? m_lastKeepReadMs == kNever || ms - m_lastKeepReadMs >= 1000
                                 : static_cast<int64_t>(t->elapsed) > t->timeout;
            if (due) {
                // The keep-alive reads its own object and property from the line's device.
                const uint8_t id = m_endpoint->ReadProperty(ch->DeviceID, RequestOf<bacnet::ReadPropertyRequest>(t));
                if (id == 0) {
                    TraceLevel4(m_pDevScr, m_pCommPrg->m_bTrError,
                                "keepAlive: Ошибка: Тэг:%i. При попытке отправить запрос на чтение "
                                "tag->Request_Invoke_ID = 0",
                                Id(t));
                    t->bError = 1;
                    return;
                }
                Book(t, id, true, nullptr);
                TraceLevel4(m_pDevScr, m_pCommPrg->m_bTrDiag,
                            "keepAlive: Посылается запрос на чтение значения invoke_id:%i. Тэг:%i;", id, Id(t));
                // Restarting elapsed makes the connected interval count from this request.
                t->elapsed = 0;
                m_lastKeepReadMs = ms;
            }
        }
    } else if (StepUnboundTimeout(t, kStepKeepAlive)) {
        // the whole channel starts again
        ResetInvokeMaps();
        // ResetInvokeMaps has set this tag's bError, so the next keepAlive reloads the interface.
        // This step ends without a poll.
        return;
    }
    PollOnce();
}

// ---- source tags -----------------------------------------------------------------------

void CDevBacnet::processBacnetSource(BacnetTag* s)
{
    // bEnabled is cleared after a BACnet Error and restored by an interface reload. Tags with
    // bBadObject are never stepped.
    if (!s->bEnabled || s->bBadObject || !m_endpoint)
        return;
    BacnetChannel* ch = m_pChannel;
    // When Recover returns false, the keep-alive has been flagged and this tag waits for its
    // reload.
    if (s->bError) {
        if (!Recover(s))
            return;
        s->timeout = kBacnetDefaultTimeoutSec;
        // The tag is rebound at once. A failure asks for the device with Who-Is instead of waiting
        // for StepBind.
        s->bBound = BindDevice(s) ? 1 : 0;
        if (!s->bBound)
            SendWhoIs();
        // Clearing bSubscribed makes this step, or a later one, subscribe again.
        s->bSubscribed = 0;
        // Set so that a failing StepBind traces the "not found" text once.
        s->bFoundTraced = 1;
    }
    StepClock(s);
    StepBind(s, kStepSource);
    // Source steps also need the device to have answered the keep-alive (bConnected), not only a
    // main channel.
    if (!ch->bConnected || !Requesting())
        return;
    if (s->bBound) {
        // The lifetime time-out is counted on the same elapsed seconds as the unbound time-out.
        if (s->bSubscribed && static_cast<int64_t>(s->elapsed) > s->timeout) {
            // the lifetime is over: the tag binds again, then subscribes again
            s->bSubscribed = 0;
            TraceLevel4(m_pDevScr, m_pCommPrg->m_bTrDiag,
                        "processBacnetSource: Тэг:%i Подписка выключена|прошло секунд:%i|таймаут(секунд):%lli", Id(s),
                        static_cast<int>(s->elapsed), static_cast<long long>(s->timeout));
            ReleaseInvokeId(s, s->Request_Invoke_ID);
            s->timeout = kBacnetDefaultTimeoutSec;
            s->elapsed = 0;
            // Unbinding sends the next step through StepBind again before it subscribes anew.
            s->bBound = 0;
            PollOnce();
            return;
        }
        const Pending p = StepPending(s, kStepSource);
        if (p == Pending::Failed)
            return;
        // The subscription always comes first. Reads wanted by a notification go out only once the
        // tag is subscribed and no request is pending.
        if (p != Pending::Running && !s->bSubscribed) {
            const uint8_t id = m_endpoint->SubscribeCov(ch->DeviceID, s->covData);
            if (id == 0) {
                TraceLevel2(m_pDevScr, m_pCommPrg->m_bTrError,
                            "processBacnetSource: Ошибка! Не удается послать запрос на подключение подписки invoke_id = "
                            "0. Тэг:%i",
                            Id(s));
                s->bError = 1;
                return;
            }
            Book(s, id, true, "processBacnetSource: Тэг:%i Ошибка! Такое значение уже используется invoke_ID:%i");
            TraceLevel4(m_pDevScr, m_pCommPrg->m_bTrDiag,
                        "processBacnetSource: Посылается запрос на подключение подписки invoke_id:%i. Тэг:%i;", id,
                        Id(s));
        } else if (p != Pending::Running && s->bReadWanted) {
            // A source read counts as traffic with the device, so it also delays the keep-alive's
            // next connected read.
            KeepAliveTag()->elapsed = 0;
            const uint8_t id = m_endpoint->ReadProperty(ch->DeviceID, RequestOf<bacnet::ReadPropertyRequest>(s));
            if (id == 0) {
                TraceLevel4(m_pDevScr, m_pCommPrg->m_bTrError,
                            "processBacnetSource: Ошибка: Тэг:%i. При попытке отправить запрос на чтение "
                            "tag->Request_Invoke_ID = 0",
                            Id(s));
                s->bError = 1;
                return;
            }
            Book(s, id, true, "processBacnetSource: Тэг:%i Ошибка! Такое значение уже используется invoke_ID:%i");
            TraceLevel4(m_pDevScr, m_pCommPrg->m_bTrDiag,
                        "processBacnetSource: Посылается запрос на чтение значения invoke_id:%i. Тэг:%i;", id, Id(s));
        }
    } else if (StepUnboundTimeout(s, kStepSource)) {
        // bError is now set, so the next step runs Recover. This step ends without a poll.
        return;
    }
    PollOnce();
}

// ---- pass tags -------------------------------------------------------------------------

void CDevBacnet::processBacnetPass(BacnetTag* w)
{
    // An empty queue skips the whole step, clock included. lastTime then stays at the last step
    // that ran, and the next StepClock adds the idle seconds to elapsed.
    if (!w->bEnabled || w->bBadObject || w->writeQueue.empty() || !m_endpoint)
        return;
    BacnetChannel* ch = m_pChannel;
    // Unlike a source tag, the pass record keeps the timeout it was built with: BuildPass sets
    // none, so it stays 0 and an unbound pass tag errs once a second has been counted.
    if (w->bError) {
        if (!Recover(w))
            return;
        w->bBound = BindDevice(w) ? 1 : 0;
        w->bFoundTraced = 1;
    }
    StepClock(w);
    StepBind(w, kStepPass);
    if (!Requesting())
        return;
    if (w->bBound) {
        if (w->Request_Invoke_ID != 0) {
            // one write at a time; a finished one lets the next go at the next step
            const Pending p = StepPending(w, kStepPass);
            // Released and Failed both end the step without a poll; the front value is sent at the
            // next step.
            if (p != Pending::Running)
                return;
        } else {
            TraceLevel4(m_pDevScr, m_pCommPrg->m_bTrDiag,
                        "Send_Write_Property_Request Тэг: %i тип:%s номер:%i свойство:%s |", Id(w),
                        bacnet::ObjectTypeName(w->object_type).c_str(), static_cast<int>(w->objectInstance),
                        bacnet::PropertyName(w->object_property).c_str());
            auto r = RequestOf<bacnet::WritePropertyRequest>(w);
            // The front value is copied and not popped: it stays queued until its acknowledgement
            // removes it.
            r.value = w->writeQueue.front();
            // The request is always sent with priority 0 (none).
            r.priority = 0;
            bacnet::RequestError why = bacnet::RequestError::None;
            const uint8_t id = m_endpoint->WriteProperty(ch->DeviceID, r, &why);
            // Only these two errors drop the value; any other failure to send keeps it queued for
            // after recovery.
            if (why == bacnet::RequestError::TooLong || why == bacnet::RequestError::Unencodable) {
                // this value can never go: sending it again would hold back
                // every later one and lead to interface reloads
                w->writeQueue.pop_front();
                if (why == bacnet::RequestError::TooLong)
                    TraceLevel2(m_pDevScr, m_pCommPrg->m_bTrError,
                                "processBacnetPass: Тэг:%i Запрос WriteProperty длиннее макс. APDU устройства (%u). "
                                "Значение отброшено",
                                Id(w), static_cast<unsigned>(m_maxApdu));
                else
                    TraceLevel2(m_pDevScr, m_pCommPrg->m_bTrError,
                                "processBacnetPass: Тэг:%i Значение не кодируется в WriteProperty (тип:%i). Значение "
                                "отброшено",
                                Id(w), static_cast<int>(r.value.tag));
                PollOnce();
                // Even a dropped value updates lastTime, so the next StepClock counts only the
                // seconds from this step.
                w->lastTime = m_now;
                return;
            }
            // An id of 0 without a reason that drops the value sends the tag into recovery, with
            // the value still at the front of its queue.
            if (id == 0) {
                TraceLevel2(m_pDevScr, m_pCommPrg->m_bTrError,
                            "processBacnetPass: Ошибка! Не удается послать запрос на подключение подписки invoke_id = 0. "
                            "Тэг:%i",
                            Id(w));
                w->bError = 1;
                return;
            }
            // the value stays queued until its acknowledgement
            Book(w, id, false, nullptr);
        }
    } else if (StepUnboundTimeout(w, kStepPass)) {
        return;
    }
    // A pending write that is still running also gets here and polls once for its answer.
    PollOnce();
    w->lastTime = m_now;
}
