// The handlers of what the layer reports to a line: I-Am, the answers to the
// line's requests (Simple-ACK, ReadProperty ACK, Error, Reject, Abort),
// change-of-value notifications and the BBMD's BVLC-Result.  They run inside the line's own poll, on its
// thread, and see only its own events.  "Matched" is the layer's check that an
// answer is the one to this line's pending request, from the address it went
// to; a notification is matched when it comes from the address the line bound
// for its device.
#include <stdio.h>

#include "CommPrgBacnet.h"
#include "DevBacnet.h"
#include "DevScr.h"
#include "Texts.h"

namespace {

// Turns the tag's identifier into an int, so that it can be printed with the "%i" of every trace
// below.
int Id(const BacnetTag* t)
{
    return static_cast<int>(t->tagId);
}

// Both the Abort handler and the Reject handler call this. A Reject event gets the name of its
// reject reason, and every other kind gets the name of its abort reason, from the same reason
// field.
std::string Reason(const bacnet::Event& ev)
{
    return ev.kind == bacnet::Event::kReject ? bacnet::RejectReasonName(ev.reason)
                                             : bacnet::AbortReasonName(ev.reason);
}

}  // namespace

// Hands each kind of layer event to one handler. Simple-ACKs are handed on only when the layer
// matched them, and they are split by service. Change-of-value notifications are split into
// confirmed and unconfirmed.
void CDevBacnet::OnEvent(const bacnet::Event& ev)
{
    switch (ev.kind) {
    case bacnet::Event::kIAm:
        MyIAmHandler(ev);
        return;
    case bacnet::Event::kSimpleAck:
        if (!ev.matched)
            return;  // the layer hands over only matched ACKs; nothing else counts
        // A Simple-ACK for any service other than SubscribeCOV or WriteProperty reaches no handler
        // and is dropped.
        if (ev.service == bacnet::kSvcSubscribeCov)
            My_COV_ConfirmedSubscribeHandler(ev);
        else if (ev.service == bacnet::kSvcWriteProperty)
            MyWritePropertySimpleAckHandler(ev);
        return;
    case bacnet::Event::kComplexAck:
        My_Read_Property_Ack_Handler(ev);
        return;
    case bacnet::Event::kError:
        MyErrorHandler(ev);
        return;
    case bacnet::Event::kReject:
        MyRejectHandler(ev);
        return;
    case bacnet::Event::kAbort:
        MyAbortHandler(ev);
        return;
    case bacnet::Event::kCov:
        if (ev.confirmed)
            My_Confirmed_COV_Notification_Handler(ev);
        else
            My_Unconfirmed_COV_Notification_Handler(ev);
        return;
    case bacnet::Event::kBvlcResult:
        MyBvlcResultHandler(ev);
        return;
    }
}

// Looks up the record by invoke id alone. The caller checks first that the layer matched the
// answer to this line's request.
BacnetTag* CDevBacnet::AnswerTag(uint8_t invokeId) const
{
    auto it = m_mapInvokeTag.find(invokeId);
    return it == m_mapInvokeTag.end() ? nullptr : it->second;
}

void CDevBacnet::TraceStoredAddress(uint8_t invokeId)
{
    // When the id has no stored address, this default-constructed Address is the one traced.
    bacnet::Address a;
    auto it = m_mapInvokeAddr.find(invokeId);
    if (it != m_mapInvokeAddr.end())
        a = it->second;
    // Always prints six bytes of mac, whatever macLen holds. The len field shows how many of them
    // count.
    TraceLevel4(m_pDevScr, m_pCommPrg->m_bTrDiag, "address:%i.%i.%i.%i.%i.%i:len=%i", a.mac[0], a.mac[1], a.mac[2],
                a.mac[3], a.mac[4], a.mac[5], a.macLen);
}

void CDevBacnet::DisableTag(BacnetTag* t, uint8_t invokeId)
{
    // The tag stays disabled until a restart or the next interface reload. Only the
    // ReleaseInvokeId below touches the maps.
    TraceLevel2(m_pDevScr, m_pCommPrg->m_bTrError, "Тэг:%i будет выключен до перезагрузки протокола", Id(t));
    t->bEnabled = 0;
    // the answer ended the transaction: its id must not name this tag when it
    // serves another request
    ReleaseInvokeId(t, invokeId);
}

void CDevBacnet::RefuseWrite(BacnetTag* t, uint8_t invokeId, const std::string& why)
{
    // the device will not take this value: sending it again would hold back
    // every later one, and counting it as an error would reload the interface
    if (t->Request_Invoke_ID != invokeId)
        return;
    // The head of the queue is the value in flight. It is dropped here, just as the WriteProperty
    // acknowledgement drops it on success, so that the next value can go out.
    if (!t->writeQueue.empty())
        t->writeQueue.pop_front();
    TraceLevel2(m_pDevScr, m_pCommPrg->m_bTrError,
                "processBacnetPass: Тэг:%i invoke_id:%i Запись отклонена устройством (%s). Значение отброшено", Id(t),
                invokeId, why.c_str());
    // The write is not counted as an error. Only the id is freed for the next request.
    ReleaseInvokeId(t, invokeId);
}

// ---- I-Am --------------------------------------------------------------------------

void CDevBacnet::MyIAmHandler(const bacnet::Event& ev)
{
    BacnetChannel* ch = m_pChannel;
    // Only an I-Am from the line's own, configured device counts. Every other I-Am is ignored in
    // silence.
    if (!ch->bDeviceValid || ev.iam.device != ch->DeviceID)
        return;
    if (ev.conflict) {
        // the device keeps its bound address until the next interface reload
        TraceLevel2(m_pDevScr, m_pCommPrg->m_bTrError,
                    "MyIAmHandler: I-Am устройства %u с адреса %s, устройство привязано к адресу %s. Не принимаю",
                    ch->DeviceID, bacnet::ToString(ev.peer).c_str(), bacnet::ToString(ev.boundAddress).c_str());
        return;
    }
    // The device counts as connected only when the layer matched the I-Am and its peer address is
    // one the line has entered in its address map.
    if (ev.matched && m_mapAddrChannel.count(ev.peer)) {
        TraceLevel4(m_pDevScr, m_pCommPrg->m_bTrDiag, "MyIAmHandler: устройство %u адрес:%s", ch->DeviceID,
                    bacnet::ToString(ev.peer).c_str());
        ch->bConnected = 1;
    }
}

// ---- Abort, Reject, Error ---------------------------------------------------------

void CDevBacnet::MyAbortHandler(const bacnet::Event& ev)
{
    // Every Abort is traced, together with the address stored for its id. Unmatched Aborts and
    // Aborts with no record stop after their trace.
    const bool err = m_pCommPrg->m_bTrError;
    const std::string why = Reason(ev);
    const char* r = why.c_str();
    TraceLevel2(m_pDevScr, err, "Error:BACnet Abort Call: %s", r);
    TraceStoredAddress(ev.invokeId);
    // a client's Abort (server flag clear) answers nothing of ours: never matched
    if (!ev.matched) {
        TraceLevel2(m_pDevScr, err,
                    "BACnet Abort: Получен код отмены, причина: %s тэг:не найден, адрес не распознан. invoke_id:%i", r,
                    ev.invokeId);
        return;
    }
    TraceLevel2(m_pDevScr, err, "BACnet Abort: Получен код отмены, причина: %s", r);
    BacnetTag* t = AnswerTag(ev.invokeId);
    if (!t) {
        TraceLevel2(m_pDevScr, err, "BACnet Abort: Получен код отмены, причина: %s тэг:не найден invoke_id:%i", r,
                    ev.invokeId);
        return;
    }
    // A refused write only loses its queued value. It does not set bError.
    if (ev.service == bacnet::kSvcWriteProperty) {
        RefuseWrite(t, ev.invokeId, "Abort: " + why);
        return;
    }
    // For a ReadProperty this only marks the tag in error. Its invoke id stays in both maps.
    t->bError = 1;
    TraceLevel2(m_pDevScr, err, "BACnet Abort: Получен код отмены, причина: %s тэг:%i invoke_id:%i", r, Id(t),
                ev.invokeId);
    // a refused subscription would be refused again after every recovery
    if (ev.service == bacnet::kSvcSubscribeCov)
        DisableTag(t, ev.invokeId);
}

// Follows the same path as the Abort handler: trace, then the checks for matched and for a record,
// then a write refused, or the tag in error with a subscription disabled.
void CDevBacnet::MyRejectHandler(const bacnet::Event& ev)
{
    const bool err = m_pCommPrg->m_bTrError;
    const std::string why = Reason(ev);
    const char* r = why.c_str();
    TraceLevel4(m_pDevScr, m_pCommPrg->m_bTrDiag, "Error:MyRejectHandler");
    TraceStoredAddress(ev.invokeId);
    if (!ev.matched) {
        TraceLevel2(m_pDevScr, err,
                    "BACnet Reject Handler: Получен код отмены, причина: %s тэг:не найден, адрес не распознан. "
                    "invoke_id:%i",
                    r, ev.invokeId);
        return;
    }
    TraceLevel2(m_pDevScr, err, "BACnet Reject: %s", r);
    BacnetTag* t = AnswerTag(ev.invokeId);
    if (!t) {
        TraceLevel2(m_pDevScr, err, "BACnet Reject Handler: Получен код отмены, причина: %s тэг:не найден invoke_id:%i",
                    r, ev.invokeId);
        return;
    }
    if (ev.service == bacnet::kSvcWriteProperty) {
        RefuseWrite(t, ev.invokeId, "Reject: " + why);
        return;
    }
    t->bError = 1;
    TraceLevel2(m_pDevScr, err, "BACnet Reject Handler: Получен код отмены, причина: %s тэг:%i invoke_id:%i", r, Id(t),
                ev.invokeId);
    if (ev.service == bacnet::kSvcSubscribeCov)
        DisableTag(t, ev.invokeId);
}

// Unlike Abort and Reject, an Error to any request other than a write disables the tag. This
// covers reads as well as subscriptions.
void CDevBacnet::MyErrorHandler(const bacnet::Event& ev)
{
    const bool err = m_pCommPrg->m_bTrError;
    const std::string cls = bacnet::ErrorClassName(ev.error.errorClass);
    const std::string code = bacnet::ErrorCodeName(ev.error.errorCode);
    TraceLevel4(m_pDevScr, m_pCommPrg->m_bTrDiag, "Ошибка:MyErrorHandler");
    if (!ev.matched) {
        TraceLevel2(m_pDevScr, err,
                    "MyErrorHandler: Ошибка BACnet в неопозннанном тэге c неопозннаным адресом invoke_id:%i| класс "
                    "ошибки%s: код:%s",
                    ev.invokeId, cls.c_str(), code.c_str());
        return;
    }
    BacnetTag* t = AnswerTag(ev.invokeId);
    if (!t) {
        TraceLevel2(m_pDevScr, err, "MyErrorHandler: Ошибка BACnet в неопозннанном тэге invoke_id:%i| класс ошибки%s: код:%s",
                    ev.invokeId, cls.c_str(), code.c_str());
        return;
    }
    if (ev.service == bacnet::kSvcWriteProperty) {
        RefuseWrite(t, ev.invokeId, "класс ошибки:" + cls + " код:" + code);
        return;
    }
    t->bError = 1;
    TraceLevel2(m_pDevScr, err, "MyErrorHandler: Ошибка BACnet в тэге:%i invoke_id:%i| класс ошибки%s: код:%s", Id(t),
                ev.invokeId, cls.c_str(), code.c_str());
    // The device answered with an error class and code, not with a transient abort. The tag is
    // skipped until a reload, and its id is released.
    DisableTag(t, ev.invokeId);
}

// ---- Simple-ACKs ------------------------------------------------------------------

void CDevBacnet::MyWritePropertySimpleAckHandler(const bacnet::Event& ev)
{
    // Looks up the record by id before the trace, so that an ACK with no record leaves no trace at
    // all.
    BacnetTag* t = AnswerTag(ev.invokeId);
    if (!t)
        return;
    TraceLevel4(m_pDevScr, m_pCommPrg->m_bTrDiag, "\nMyWritePropertySimpleAckHandler invoke_id:%i", ev.invokeId);
    // only the acknowledgement of this tag's write in flight, from its device
    if (t->Request_Invoke_ID != ev.invokeId || !t->bBound || t->address != ev.peer)
        return;
    if (!t->writeQueue.empty())
        t->writeQueue.pop_front();
    // Only writes the device confirmed are counted as sent.
    ++m_pChannel->txCount;
    TraceLevel4(m_pDevScr, m_pCommPrg->m_bTrDiag, "\nMyWritePropertySimpleAckHandler подтверждено!");
    ReleaseInvokeId(t, ev.invokeId);
}

void CDevBacnet::My_COV_ConfirmedSubscribeHandler(const bacnet::Event& ev)
{
    BacnetTag* t = AnswerTag(ev.invokeId);
    if (!t) {
        TraceLevel4(m_pDevScr, m_pCommPrg->m_bTrDiag, "My_COV_ConfirmedSubscribeHandler: Не могу распознать invoke_id:%i",
                    ev.invokeId);
        return;
    }
    // The same guard as for a write ACK: the acknowledgement must be for the tag's current id, and
    // it must come from the address the tag bound.
    if (t->Request_Invoke_ID != ev.invokeId || !t->bBound || t->address != ev.peer)
        return;
    // The tag's time-out grows to the subscription lifetime but never shrinks. For a cancel it is
    // left alone. For example, a time-out of 60 with a lifetime of 300 becomes 300, while a
    // lifetime of 30 leaves it at 60.
    if (!t->covData.cancel && static_cast<int64_t>(t->covData.lifetime) > t->timeout)
        t->timeout = t->covData.lifetime;
    t->bSubscribed = 1;
    // An acknowledged subscription shows that the device answers. The keep-alive tag's elapsed
    // time starts again from zero.
    KeepAliveTag()->elapsed = 0;
    ReleaseInvokeId(t, ev.invokeId);
    // Used only for the trace. A negative remainder is shown as 0. For example, a time-out of 300
    // with 310 elapsed gives -10, which is traced as 0.
    const int64_t left = t->timeout - static_cast<int64_t>(t->elapsed);
    TraceLevel4(m_pDevScr, m_pCommPrg->m_bTrDiag,
                "processBacnet: Подписка включена для тэга:%i invoke_id:%i  Ожидание до %u секунд....", Id(t),
                ev.invokeId, static_cast<unsigned>(left < 0 ? 0 : left));
}

// ---- notifications ---------------------------------------------------------------

void CDevBacnet::My_Confirmed_COV_Notification_Handler(const bacnet::Event& ev)
{
    // segmented and undecodable notifications are aborted by the layer, and
    // every decodable one is acknowledged there
    CCommPrgBacnet* p = m_pCommPrg;
    const bool diag = p->m_bTrDiag;
    const bacnet::CovNotification& n = ev.cov;
    TraceLevel4(m_pDevScr, diag, "My_Confirmed_COV_Notification_Handler: Получено уведомление! invoke_id:%i", ev.invokeId);
    // the layer sent the Abort, or the ACK, before it handed the notification over
    auto sendFailed = [&] {
        if (!ev.sendError.empty())
            TraceLevel4(m_pDevScr, p->m_bTrError, "My_Confirmed_COV_Notification_Handler: не получилось послать PDU (%s)!",
                        ev.sendError.c_str());
    };
    // Segmented notifications and notifications that cannot be decoded stop here, after their
    // trace. No tag is looked up for them.
    if (ev.covFault == bacnet::Event::kCovSegmented) {
        TraceLevel4(m_pDevScr, diag, "My_Confirmed_COV_Notification_Handler: Сегментированное сообщение. Посылаю Abort!");
        sendFailed();
        return;
    }
    if (ev.covFault == bacnet::Event::kCovUndecodable) {
        TraceLevel2(m_pDevScr, diag, "My_Confirmed_COV_Notification_Handler: Плохое кодирование. Посылаю Abort!");
        sendFailed();
        return;
    }
    TraceLevel4(m_pDevScr, diag, "handler_ccov_notification_callback");
    TraceLevel4(m_pDevScr, diag, "My_Confirmed_COV_Notification_Handler: PID=%u ", n.processId);
    TraceLevel4(m_pDevScr, diag, "номер=%u ", n.device);
    TraceLevel4(m_pDevScr, diag, "%s %u ", bacnet::ObjectTypeName(n.object.type).c_str(), n.object.instance);
    TraceLevel4(m_pDevScr, diag, "осталось %u секунд ", n.timeRemaining);
    TraceLevel4(m_pDevScr, diag, "%s", "");
    for (const bacnet::CovValue& v : n.values) {
        // Property numbers above 511 have no name to look up, so they are traced as plain numbers.
        if (v.property > 511)
            TraceLevel4(m_pDevScr, diag, "proprietary %u ", v.property);
        else
            TraceLevel4(m_pDevScr, diag, "%s ", bacnet::PropertyName(v.property).c_str());
        // An array index is traced only when the value names a single element, not the whole
        // array.
        if (v.index != bacnet::kArrayAll)
            TraceLevel4(m_pDevScr, diag, "%u ", v.index);
    }
    sendFailed();
    // The send failure is traced before this check, so an unmatched notification still reports a
    // failed ACK.
    if (!ev.matched) {
        TraceLevel2(m_pDevScr, p->m_bTrError,
                    "My_Confirmed_COV_Notification_Handler: Уведомление устройства %u с адреса %s, не привязанного к "
                    "линии. Не обрабатываю",
                    n.device, bacnet::ToString(ev.peer).c_str());
        return;
    }
    // Only the first value's property is used to find the record. A notification with no values
    // marks nothing.
    if (n.values.empty())
        return;
    // The key combines the device, the object instance, the object type and the first property.
    // For example, a notification whose values list Present_Value first looks up only the
    // Present_Value record of that object.
    const TagKey key{n.device, n.object.instance, n.object.type, n.values.front().property};
    auto it = m_mapTagKey.find(key);
    if (it == m_mapTagKey.end())
        return;
    BacnetTag* t = it->second;
    // only the device the tag bound, for the subscription it made (PID 0)
    if (n.processId != t->covData.processId || !t->bBound || t->address != ev.peer) {
        TraceLevel2(m_pDevScr, p->m_bTrError,
                    "My_Confirmed_COV_Notification_Handler: Тэг:%i Уведомление с адреса %s PID=%u не от подписки "
                    "тэга. Не обрабатываю",
                    Id(t), bacnet::ToString(ev.peer).c_str(), n.processId);
        return;
    }
    TraceLevel4(m_pDevScr, diag, "readProperty: Тэг:%i Принят запрос на чтение", Id(t));
    // The values carried in the notification are not stored. The tag is flagged, so that a
    // ReadProperty fetches the value.
    t->bReadWanted = 1;
    m_pChannel->bConnected = 1;
}

void CDevBacnet::My_Unconfirmed_COV_Notification_Handler(const bacnet::Event& /*ev*/)
{
    // an unconfirmed notification marks no tag: values are read after a
    // confirmed one
    TraceLevel4(m_pDevScr, m_pCommPrg->m_bTrDiag, "My_Unconfirmed_COV_Notification_Handler notification");
}

// ---- ReadProperty ACK ----------------------------------------------------------------

void CDevBacnet::My_Read_Property_Ack_Handler(const bacnet::Event& ev)
{
    const bool diag = m_pCommPrg->m_bTrDiag;
    TraceLevel4(m_pDevScr, diag, "My_Read_Property_Ack_Handler: %i", ev.invokeId);
    if (!ev.matched)
        return;
    TraceLevel4(m_pDevScr, diag, "My_Read_Property_Ack_Handler: %i address match", ev.invokeId);
    // The invoke id is left booked. Either the device sends a decodable repeat, or the step's
    // time-out fails the request.
    if (ev.undecodable) {
        // the request stays pending: the device's repeat may decode, or it fails
        TraceLevel2(m_pDevScr, m_pCommPrg->m_bTrError, "My_Read_Property_Ack_Handler: ошибка декодирования!");
        return;
    }
    rp_ack_process_data(ev);
    TraceLevel4(m_pDevScr, diag, "My_Read_Property_Ack_Handler: подтверждено!");
}

// Decodes the property data as a run of application values. Each decoded length moves the offset
// on, and the loop stops when the offset reaches the data size, or when a value does not decode.
void CDevBacnet::rp_ack_process_data(const bacnet::Event& ev)
{
    CCommPrgBacnet* p = m_pCommPrg;
    BacnetChannel* ch = m_pChannel;
    const uint8_t* data = ev.value.data();
    const size_t n = ev.value.size();
    size_t off = 0;
    do {
        bacnet::AppValue v;
        const int len = bacnet::DecodeAppValue(data + off, n - off, &v);
        // A zero or negative length means nothing more can be read safely. The values written so
        // far stay written.
        if (len <= 0) {
            TraceLevel2(m_pDevScr, p->m_bTrError, "rp_ack_process_data: Не могу декодировать! %s:%s",
                        bacnet::ObjectTypeName(ev.property.object.type).c_str(),
                        bacnet::PropertyName(ev.property.property).c_str());
            return;
        }
        off += static_cast<size_t>(len);
        // The record is looked up again for each value. The ReleaseInvokeId below removes the id,
        // so a later value of the same answer finds no record and ends the loop here.
        BacnetTag* t = AnswerTag(ev.invokeId);
        if (!t) {
            TraceLevel2(m_pDevScr, p->m_bTrDiag, "rp_ack_process_data: не найден тэг для записи");
            return;
        }
        TraceLevel4(m_pDevScr, p->m_bTrDiag,
                    "rp_ack_process_data: invoke_id:%i  тип объекта:%s свойство:%s номер:%i DeviceID:%i", ev.invokeId,
                    bacnet::ObjectTypeName(ev.property.object.type).c_str(),
                    bacnet::PropertyName(ev.property.property).c_str(), static_cast<int>(ev.property.object.instance),
                    static_cast<int>(ch->DeviceID));
        // The keep-alive's answer is not archived. Only an enumerated 0 on the keep-alive record
        // confirms the connection, and the answer is not counted as received.
        if (t->tagId == kKeepAliveTagId && v.tag == bacnet::kTagEnumerated && v.unsignedValue == 0) {
            TraceLevel4(m_pDevScr, p->m_bTrDiag, "Keep alive: соединение подвтверждено\n");
            ReleaseInvokeId(t, ev.invokeId);
            ch->bConnected = 1;
            return;
        }
        // The read is done: the flag set by a notification is cleared and the id is freed before
        // the value is archived.
        t->bReadWanted = 0;
        ReleaseInvokeId(t, ev.invokeId);
        ++ch->rxCount;
        // The decoded value is archived with the current time of the frame's clock, under this
        // record and its channel.
        p->WrDataArch(v, 0, p->m_dt.OrvTimeNow(), t, ch);
    } while (off < n);
}

// ---- BVLC-Result of the BBMD -------------------------------------------------------

void CDevBacnet::MyBvlcResultHandler(const bacnet::Event& ev)
{
    const std::string bbmd = bacnet::ToString(ev.peer);
    // Reports that no answer came to the foreign-device registration. Nothing else changes on the
    // line.
    if (ev.noAnswer) {
        TraceLevel2(m_pDevScr, m_pCommPrg->m_bTrError,
                    "BBMD %s: нет ответа на регистрацию внешнего устройства (Register-Foreign-Device)", bbmd.c_str());
        return;
    }
    if (ev.bvlcResult == bacnet::kBvlcSuccess) {
        TraceLevel4(m_pDevScr, m_pCommPrg->m_bTrDiag, "BBMD %s: регистрация внешнего устройства подтверждена",
                    bbmd.c_str());
        return;
    }
    // A non-success result is traced as its code in hexadecimal together with its name.
    // Registration is not retried from here.
    TraceLevel2(m_pDevScr, m_pCommPrg->m_bTrError, "BBMD %s: BVLC-Result NAK 0x%04X (%s)", bbmd.c_str(),
                ev.bvlcResult, bacnet::BvlcResultName(ev.bvlcResult).c_str());
}
