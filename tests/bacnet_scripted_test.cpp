// The client's handlers against a scripted device that sends what node-bacnet
// cannot: Abort, Reject and Error from the device and from a stranger, an
// Abort from the client side, segmented and malformed notifications, a
// stranger's notification and I-Am, read values at the edges of their types
// and the read loop, the write queue (order, one write in flight, refusals,
// time-outs, its bound), the recoveries and the reload they lead to, and the
// pacing of reloads, Who-Is and keep-alive reads.  The line runs in-process,
// pass by pass, on the injected monotonic clock where time matters.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bacnet_client_util.h"

using kvohost::Host;
using kvohost::LogEntry;
using kvohost::Value;
using namespace bacnettest;
using bactest::Bytes;

namespace {

const char kReload[] = "Перезагрузка интерфейса сети";

bool Traced(Host& h, const std::string& text, uint64_t since = 0)
{
    return !logsWith(h, text, since).empty();
}

// The line's log since seq, for failure messages.
std::string Since(Host& h, uint64_t since)
{
    std::string out;
    for (const LogEntry& e : h.logs())
        if (e.seq > since)
            out += "\n  L" + std::to_string(e.level) + " " + e.text;
    return out;
}

int Count(Host& h, const std::string& text, uint64_t since = 0)
{
    return static_cast<int>(logsWith(h, text, since).size());
}

std::string F(const char* format, int a, int b = 0)
{
    char buf[512];
    snprintf(buf, sizeof buf, format, a, b);
    return buf;
}

struct BacnetScripted : ScriptedLineTest {
    static bool AllSubscribed(SteppedLine& l)
    {
        for (auto& e : l.o->m_pCommPrg->m_SourceTagList)
            if (!e.second->bSubscribed)
                return false;
        return true;
    }
    // Bound, confirmed, main, every source tag subscribed and without a read.
    static void BringUp(SteppedLine& l, ScriptedDevice& d)
    {
        ASSERT_TRUE(d.serve(l, [&] {
            bool idle = true;
            for (auto& e : l.o->m_pCommPrg->m_SourceTagList)
                idle = idle && e.second->Request_Invoke_ID == 0 && !e.second->bReadWanted;
            return l.channel().bConnected && l.channel().channelState == 1 && AllSubscribed(l) && idle;
        }));
    }
    // A notification for the tag's object from the device, and the line's read.
    static Request NotifyAndRead(SteppedLine& l, ScriptedDevice& d, uint16_t type, uint32_t inst)
    {
        d.send(CovFrom(true, 77, 0, 1001, type, inst, 85, bacnet::MakeReal(1)));
        Request r;
        EXPECT_TRUE(d.nextRead(l, &r));
        return r;
    }
    static uint32_t Property(const Request& r)
    {
        bacnet::ReadPropertyRequest rp;
        return bacnet::DecodeReadPropertyRequest(r.apdu.data, r.apdu.len, &rp) ? rp.property : 0;
    }
    static Bytes ReadAck(const Request& r, const bacnet::AppValue& v)
    {
        bacnet::ReadPropertyRequest rp;
        bacnet::DecodeReadPropertyRequest(r.apdu.data, r.apdu.len, &rp);
        return Apdu([&](uint8_t* b, size_t n) { return bacnet::EncodeReadPropertyAck(b, n, r.apdu.invokeId, rp, v); });
    }
};

}  // namespace

// The device's Abort, Reject and Error answering a read mark the tag; the same
// answer from another address is traced as not recognised and marks nothing
// (the read stays pending).  An Error disables the tag; Abort and Reject send
// it to recovery, which subscribes again.
TEST_F(BacnetScripted, AnswersMarkTheTagOnlyFromTheAddressTheRequestWentTo)
{
    SteppedLine l(LineConfig({{10, Src(0, 1)}}, {}, R"("keepAlive": 3600)").json());
    ASSERT_NE(l.o, nullptr);
    ScriptedDevice d(port);
    bactest::Peer stranger(bactest::kPeer2, port);
    ASSERT_TRUE(d.ok() && stranger.Ok());
    BringUp(l, d);
    BacnetTag* t = l.source(10);
    Host& h = l.host();

    struct Case {
        const char* kind;
        std::function<Bytes(uint8_t)> answer;
        const char* wrong;
        const char* right;
    };
    const Case cases[] = {
        {"Abort",
         [](uint8_t id) {
             return Apdu([id](uint8_t* b, size_t n) { return bacnet::EncodeAbort(b, n, id, 3, true); });
         },
         "BACnet Abort: Получен код отмены, причина: preempted-by-higher-priority-task тэг:не найден, адрес не "
         "распознан. invoke_id:%i",
         "BACnet Abort: Получен код отмены, причина: preempted-by-higher-priority-task тэг:10 invoke_id:%i"},
        {"Reject",
         [](uint8_t id) {
             return Apdu([id](uint8_t* b, size_t n) { return bacnet::EncodeReject(b, n, id, 4); });
         },
         "BACnet Reject Handler: Получен код отмены, причина: invalid-tag тэг:не найден, адрес не распознан. "
         "invoke_id:%i",
         "BACnet Reject Handler: Получен код отмены, причина: invalid-tag тэг:10 invoke_id:%i"},
        {"Error",
         [](uint8_t id) {
             return Apdu([id](uint8_t* b, size_t n) {
                 return bacnet::EncodeError(b, n, id, bacnet::kSvcReadProperty, 2, 32);
             });
         },
         "MyErrorHandler: Ошибка BACnet в неопозннанном тэге c неопозннаным адресом invoke_id:%i| класс "
         "ошибкиproperty: код:unknown-property",
         "MyErrorHandler: Ошибка BACnet в тэге:10 invoke_id:%i| класс ошибкиproperty: код:unknown-property"},
    };
    int errors = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        Request r = NotifyAndRead(l, d, 0, 1);
        const uint8_t id = r.apdu.invokeId;
        ASSERT_EQ(t->Request_Invoke_ID, id);
        uint64_t s = h.seq();
        stranger.Send(c.answer(id), bactest::kLo, port);
        ASSERT_TRUE(l.until([&] { return Traced(h, F(c.wrong, id), s); })) << Since(h, s);
        l.step(5);
        EXPECT_EQ(t->Request_Invoke_ID, id);
        EXPECT_EQ(t->bError, 0);
        EXPECT_EQ(t->errorCount, errors);
        EXPECT_EQ(Count(h, F(c.right, id), s), 0);

        s = h.seq();
        d.send(c.answer(id));
        ASSERT_TRUE(l.until([&] { return Traced(h, F(c.right, id), s); }));
        for (const LogEntry& e : logsWith(h, F(c.right, id), s))
            EXPECT_EQ(e.level, KVO_TRACE_ERROR);
        if (std::string(c.kind) == "Error") {
            EXPECT_TRUE(Traced(h, "Тэг:10 будет выключен до перезагрузки протокола", s));
            EXPECT_EQ(t->bEnabled, 0);
            // a disabled tag asks nothing more
            d.send(CovFrom(true, 78, 0, 1001, 0, 1, 85, bacnet::MakeReal(1)));
            Request more;
            EXPECT_FALSE(d.nextRead(l, &more, 85, 500));
        } else {
            // recovery: counted, subscribed again (and the wanted read answered)
            ++errors;
            ASSERT_TRUE(d.serve(l, [&] {
                return t->bSubscribed == 1 && t->bError == 0 && !t->bReadWanted && t->Request_Invoke_ID == 0;
            }));
            EXPECT_EQ(t->errorCount, errors);
            EXPECT_EQ(t->bEnabled, 1);
        }
    }
    EXPECT_EQ(Count(h, kReload), 1);  // only the start's
}

// An Abort with the server flag clear answers nothing of ours: it never marks
// the tag, and the read it names is answered and written afterwards.
TEST_F(BacnetScripted, AClientSideAbortMarksNothing)
{
    SteppedLine l(LineConfig({{10, Src(0, 1)}}, {}, R"("keepAlive": 3600)").json());
    ASSERT_NE(l.o, nullptr);
    ScriptedDevice d(port);
    ASSERT_TRUE(d.ok());
    BringUp(l, d);
    Host& h = l.host();
    BacnetTag* t = l.source(10);
    Request r = NotifyAndRead(l, d, 0, 1);
    const uint8_t id = r.apdu.invokeId;
    uint64_t s = h.seq();
    d.send(Apdu([id](uint8_t* b, size_t n) { return bacnet::EncodeAbort(b, n, id, 0, false); }));
    ASSERT_TRUE(l.until([&] {
        return Traced(h, F("BACnet Abort: Получен код отмены, причина: other тэг:не найден, адрес не распознан. "
                           "invoke_id:%i",
                           id),
                      s);
    }));
    l.step(5);
    EXPECT_EQ(t->bError, 0);
    EXPECT_EQ(t->Request_Invoke_ID, id);
    d.send(ReadAck(r, bacnet::MakeReal(21.5f)));
    Value v;
    ASSERT_TRUE(l.until([&] { return linetest::lastWrite(h, 10, &v); }));
    EXPECT_EQ(v.type, KVO_TYPE_DOUBLE);
    EXPECT_EQ(v.d, 21.5);
    EXPECT_EQ(t->errorCount, 0);
}

// Notifications the layer refuses: a segmented one gets an Abort
// (segmentation-not-supported, from the server), an undecodable one an Abort
// (other); neither leads to a read.
TEST_F(BacnetScripted, SegmentedAndMalformedNotificationsAreAborted)
{
    SteppedLine l(LineConfig({{10, Src(0, 1)}}, {}, R"("keepAlive": 3600)").json());
    ASSERT_NE(l.o, nullptr);
    ScriptedDevice d(port);
    ASSERT_TRUE(d.ok());
    BringUp(l, d);
    Bytes seg = CovFrom(true, 40, 0, 1001, 0, 1, 85, bacnet::MakeReal(2));
    // SEG and MOR, sequence 0, window 1, after the invoke id
    seg[6] = 0x0C;
    seg.insert(seg.begin() + 9, {0x00, 0x01});
    seg[2] = uint8_t(seg.size() >> 8);
    seg[3] = uint8_t(seg.size());
    const Bytes bad = bactest::Local("00052901 0900 FFFF", true);
    struct Case {
        const char* what;
        Bytes datagram;
        uint8_t id, reason;
    } cases[] = {{"segmented", seg, 40, bacnet::kAbortSegmentationNotSupported}, {"malformed", bad, 41, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        d.send(c.datagram);
        Request a;
        ASSERT_TRUE(d.next(l, &a, 3000, [](const Request& r) { return r.ok && r.apdu.type == bacnet::kPduAbort; }));
        EXPECT_EQ(a.apdu.invokeId, c.id);
        EXPECT_EQ(a.apdu.service, c.reason);  // the reason
        EXPECT_TRUE(a.apdu.server);
    }
    Request r;
    EXPECT_FALSE(d.nextRead(l, &r, 85, 500));
    EXPECT_EQ(l.source(10)->bReadWanted, 0);
}

// A stranger's notification is acknowledged (the layer's rule) but changes
// nothing, with a level-2 trace; so does one from the device with another
// subscriber process id, and an unconfirmed one marks nothing.  The device's
// own leads to the read.
TEST_F(BacnetScripted, OnlyTheBoundDevicesNotificationLeadsToARead)
{
    SteppedLine l(LineConfig({{10, Src(0, 1)}}, {}, R"("keepAlive": 3600)").json());
    ASSERT_NE(l.o, nullptr);
    ScriptedDevice d(port);
    bactest::Peer stranger(bactest::kPeer2, port);
    ASSERT_TRUE(d.ok() && stranger.Ok());
    BringUp(l, d);
    Host& h = l.host();
    BacnetTag* t = l.source(10);
    l.channel().bConnected = 0;  // a notification of the device counts as its answer; a stranger's does not

    uint64_t s = h.seq();
    stranger.Send(CovFrom(true, 50, 0, 1001, 0, 1, 85, bacnet::MakeReal(3)), bactest::kLo, port);
    Bytes ack;
    const int64_t end = testnet::nowMs() + 3000;
    while (ack.empty() && testnet::nowMs() < end) {
        ack = stranger.Recv(0);
        l.step();
    }
    ASSERT_FALSE(ack.empty());
    Request a = ParseRequest(ack, {bactest::kLo, port});
    EXPECT_EQ(a.apdu.type, bacnet::kPduSimpleAck);
    EXPECT_EQ(a.apdu.invokeId, 50);
    ASSERT_TRUE(l.until([&] {
        return Traced(h, "My_Confirmed_COV_Notification_Handler: Уведомление устройства 1001 с адреса 127.0.0.3:" +
                             std::to_string(port) + ", не привязанного к линии. Не обрабатываю",
                      s);
    }));
    for (const LogEntry& e : logsWith(h, "не привязанного к линии", s))
        EXPECT_EQ(e.level, KVO_TRACE_ERROR);

    s = h.seq();
    d.send(CovFrom(true, 51, 5, 1001, 0, 1, 85, bacnet::MakeReal(3)));
    ASSERT_TRUE(l.until([&] { return Traced(h, "PID=5 не от подписки тэга", s); }));
    d.send(CovFrom(false, 0, 0, 1001, 0, 1, 85, bacnet::MakeReal(3)));
    ASSERT_TRUE(l.until([&] { return Traced(h, "My_Unconfirmed_COV_Notification_Handler notification", s); }));
    Request r;
    EXPECT_FALSE(d.nextRead(l, &r, 85, 500));
    EXPECT_EQ(t->bReadWanted, 0);
    EXPECT_EQ(l.channel().bConnected, 0);

    d.send(CovFrom(true, 52, 0, 1001, 0, 1, 85, bacnet::MakeReal(3)));
    ASSERT_TRUE(d.nextRead(l, &r));
    EXPECT_EQ(l.channel().bConnected, 1);
    EXPECT_TRUE(Traced(h, "readProperty: Тэг:10 Принят запрос на чтение", s));
}

// An I-Am for the line's device from another address than the one it bound is
// traced with both addresses and changes nothing: the device is not counted
// as answering, and requests still go to the bound address.  The bound
// address's own I-Am counts.
TEST_F(BacnetScripted, ASpoofedIAmBindsNothing)
{
    SteppedLine l(LineConfig({{10, Src(0, 1)}}, {}).json());
    ASSERT_NE(l.o, nullptr);
    ScriptedDevice d(port);
    bactest::Peer stranger(bactest::kPeer2, port);
    ASSERT_TRUE(d.ok() && stranger.Ok());
    Host& h = l.host();
    ASSERT_TRUE(d.answerWhoIs(l));
    // the device binds, and is asked; it does not answer yet
    Request k;
    ASSERT_TRUE(d.nextRead(l, &k, bacnet::kPropSystemStatus));
    const uint64_t s = h.seq();
    stranger.Send(IAmFrom(1001), bactest::kLo, port);
    const std::string p = std::to_string(port);
    ASSERT_TRUE(l.until([&] {
        return Traced(h, "MyIAmHandler: I-Am устройства 1001 с адреса 127.0.0.3:" + p +
                             ", устройство привязано к адресу 127.0.0.2:" + p + ". Не принимаю",
                      s);
    }));
    l.step(20);
    EXPECT_EQ(l.channel().bConnected, 0);
    EXPECT_EQ(l.keep()->address, bacnet::Address::FromIp({bactest::kPeer, port}));
    EXPECT_TRUE(stranger.Recv(0).empty());
    d.send(IAmFrom(1001));
    EXPECT_TRUE(l.until([&] { return l.channel().bConnected == 1; }));
    EXPECT_TRUE(stranger.Recv(0).empty());
}

// Values at the edges of their types, and the read loop: a second value in
// the property data finds its tag released; a value that does not decode
// stops the loop; an empty property decodes nothing.  The keep-alive's
// system-status 1 does not confirm the device and reaches no tag.
TEST_F(BacnetScripted, ReadValuesAndTheReadLoop)
{
    SteppedLine l(LineConfig({{10, Src(0, 1)}}, {}, R"("keepAlive": 3600)").json());
    ASSERT_NE(l.o, nullptr);
    ScriptedDevice d(port);
    ASSERT_TRUE(d.ok());
    Host& h = l.host();

    // the keep-alive answered with status 1: not confirmed, asked again later
    ASSERT_TRUE(d.answerWhoIs(l));
    Request k;
    ASSERT_TRUE(d.nextRead(l, &k, bacnet::kPropSystemStatus));
    uint64_t s = h.seq();
    d.send(ReadAck(k, bacnet::MakeEnumerated(1)));
    ASSERT_TRUE(l.until([&] { return Traced(h, "FormReqToKvo. Тег:-1 == NULL", s); }));
    EXPECT_EQ(l.channel().bConnected, 0);
    BringUp(l, d);

    BacnetTag* t = l.source(10);
    auto readWith = [&](const Bytes& valueOctets) {
        Request r = NotifyAndRead(l, d, 0, 1);
        const uint8_t id = r.apdu.invokeId;
        Bytes apdu = bactest::Cat(bactest::Hex("30"), Bytes{id});
        apdu = bactest::Cat(apdu, bactest::Hex("0C 0C00000001 19 55 3E"));
        apdu = bactest::Cat(apdu, valueOctets);
        apdu = bactest::Cat(apdu, bactest::Hex("3F"));
        d.send(bactest::Datagram(bactest::Cat(Bytes{0x01, 0x00}, apdu)));
    };

    // unsigned above INT64_MAX saturates
    s = h.seq();
    readWith(bactest::Hex("25 08 FFFFFFFFFFFFFFFF"));
    Value v;
    ASSERT_TRUE(l.until([&] { return WriteAfter(h, 10, s, &v); })) << Since(h, s);
    EXPECT_EQ(v.type, KVO_TYPE_INT);
    EXPECT_EQ(v.i, INT64_MAX);

    // two values: the first written, the second finds no tag
    s = h.seq();
    readWith(bactest::Hex("44 41AC0000 44 42280000"));
    ASSERT_TRUE(l.until([&] { return Traced(h, "rp_ack_process_data: не найден тэг для записи", s); }));
    ASSERT_TRUE(WriteAfter(h, 10, s, &v));
    EXPECT_EQ(v.d, 21.5);
    int writes = 0;
    for (const auto& w : h.tagWrites())
        writes += w.seq > s && w.tagId == 10;
    EXPECT_EQ(writes, 1);

    // a value that does not decode (a real of three octets) stops the loop
    s = h.seq();
    readWith(bactest::Hex("44 41B00000 43 010203"));
    ASSERT_TRUE(l.until([&] { return Traced(h, "rp_ack_process_data: Не могу декодировать! analog-input:present-value", s); }));
    ASSERT_TRUE(WriteAfter(h, 10, s, &v));
    EXPECT_EQ(v.d, 22.0);
    EXPECT_FALSE(Traced(h, "не найден тэг для записи", s));

    // an empty property decodes nothing: nothing written, the tag asks again
    s = h.seq();
    readWith(Bytes{});
    ASSERT_TRUE(l.until([&] { return Traced(h, "rp_ack_process_data: Не могу декодировать!", s); }));
    writes = 0;
    for (const auto& w : h.tagWrites())
        writes += w.seq > s && w.tagId == 10;
    EXPECT_EQ(writes, 0);
    EXPECT_EQ(t->bReadWanted, 1);
}

// The value gate writes only on a main channel; in any other state it traces
// the value with "РК." and writes nothing.  A missing host tag and one of
// another kind are traced.
TEST_F(BacnetScripted, TheValueGateWritesOnlyOnAMainChannel)
{
    Config cfg = LineConfig({{10, Src(0, 1)}}, {{20, Pass(2, 3, 5)}});
    SteppedLine l(cfg.json());
    ASSERT_NE(l.o, nullptr);
    Host& h = l.host();
    CCommPrgBacnet& p = *l.o->m_pCommPrg;
    BacnetChannel& ch = l.channel();
    const double now = p.m_dt.OrvTimeNow();
    for (uint8_t state : {0, 2, 3}) {
        SCOPED_TRACE(state);
        ch.channelState = state;
        const uint64_t s = h.seq();
        EXPECT_FALSE(p.WrDataArch(bacnet::MakeReal(4.5f), 0, now, l.source(10), &ch));
        EXPECT_FALSE(WriteAfter(h, 10, s));
        EXPECT_TRUE(Traced(h, "Error: ChannelState=" + std::to_string(state), s));
        auto rk = logsWith(h, "РК. Зн-е для записи N10 4.500     флаг:0 ", s);
        ASSERT_EQ(rk.size(), 1u);
        EXPECT_EQ(rk[0].level, KVO_TRACE_ERROR);
    }
    ch.channelState = 1;
    uint64_t s = h.seq();
    const uint32_t counted = ch.wrCount;
    EXPECT_TRUE(p.WrDataArch(bacnet::MakeReal(4.5f), 0, now, l.source(10), &ch));
    Value v;
    ASSERT_TRUE(WriteAfter(h, 10, s, &v));
    EXPECT_EQ(v.d, 4.5);
    EXPECT_EQ(ch.wrCount, counted + 1);
    // the keep-alive has no host tag, a pass tag is not written
    s = h.seq();
    EXPECT_FALSE(p.WrDataArch(bacnet::MakeEnumerated(1), 0, now, l.keep(), &ch));
    EXPECT_TRUE(Traced(h, "FormReqToKvo. Тег:-1 == NULL", s));
    EXPECT_FALSE(p.FormReqToKvo(20, now, now, bacnet::MakeReal(1), 0));
    EXPECT_TRUE(Traced(h, "Тэг:20 | FormReqToKvo.Необрабатываемый тип тега:20/1", s));
    EXPECT_EQ(ch.wrCount, counted + 1);
}

// ---- the write queue ----------------------------------------------------------

struct BacnetWriteQueue : BacnetScripted {
    // Routed values for pass tag 20 reach the line at its next pass.
    static void Route(Host& h, double v) { ASSERT_EQ(h.routeValue(20, Value::real(v)), 1); }
    static double Written(const Request& r)
    {
        // WriteProperty of a double: the value's 8 octets before the closing tag 3
        const uint8_t* p = r.apdu.data + r.apdu.len - 9;
        uint64_t bits = 0;
        for (int i = 0; i < 8; ++i)
            bits = bits << 8 | p[i];
        double d;
        memcpy(&d, &bits, 8);
        return d;
    }
};

// One WriteProperty at a time, of the queue's head, in the order the values
// came; each Simple-ACK from the device removes the head and counts; a
// duplicate ACK loses nothing; an Error, Reject or Abort refusing a write
// drops only that value, with a level-2 trace, and leaves the tag bound and
// without error.
TEST_F(BacnetWriteQueue, InOrderOneInFlightRefusalsDropOnlyTheirValue)
{
    SteppedLine l(LineConfig({}, {{20, Pass(2, 3, 5)}}, R"("keepAlive": 3600)").json());
    ASSERT_NE(l.o, nullptr);
    ScriptedDevice d(port);
    ASSERT_TRUE(d.ok());
    BringUp(l, d);
    Host& h = l.host();
    BacnetTag* w = l.pass(20);
    for (double v : {1.0, 2.0, 3.0})
        Route(h, v);
    Request r;
    ASSERT_TRUE(d.nextService(l, bacnet::kSvcWriteProperty, &r));
    EXPECT_EQ(Written(r), 1.0);
    // nothing more while it waits for its ACK
    Request more;
    EXPECT_FALSE(d.nextService(l, bacnet::kSvcWriteProperty, &more, 300));
    EXPECT_EQ(w->writeQueue.size(), 3u);

    const Bytes ack = Apdu([&](uint8_t* b, size_t n) {
        return bacnet::EncodeSimpleAck(b, n, r.apdu.invokeId, bacnet::kSvcWriteProperty);
    });
    d.send(ack);
    d.send(ack);  // a duplicate
    ASSERT_TRUE(d.nextService(l, bacnet::kSvcWriteProperty, &r));
    EXPECT_EQ(Written(r), 2.0);
    EXPECT_EQ(w->writeQueue.size(), 2u);
    EXPECT_EQ(l.channel().txCount, 1u);
    d.send(ack);  // the first ACK once more, now for nothing
    l.step(10);
    EXPECT_EQ(w->writeQueue.size(), 2u);

    // refusals: each drops its value only
    struct Refusal {
        const char* kind;
        std::function<Bytes(uint8_t)> answer;
        const char* why;
    } refusals[] = {
        {"Error",
         [](uint8_t id) {
             return Apdu([id](uint8_t* b, size_t n) {
                 return bacnet::EncodeError(b, n, id, bacnet::kSvcWriteProperty, 2, 40);
             });
         },
         "(класс ошибки:property код:write-access-denied)"},
        {"Reject", [](uint8_t id) { return Apdu([id](uint8_t* b, size_t n) { return bacnet::EncodeReject(b, n, id, 5); }); },
         "(Reject: missing-required-parameter)"},
        {"Abort",
         [](uint8_t id) { return Apdu([id](uint8_t* b, size_t n) { return bacnet::EncodeAbort(b, n, id, 0, true); }); },
         "(Abort: other)"},
    };
    double next = 4.0;
    for (const Refusal& x : refusals) {
        SCOPED_TRACE(x.kind);
        // the head (2 or the previous case's survivor) is in flight: refuse it
        const double refused = Written(r);
        const uint64_t s = h.seq();
        Route(h, next);
        d.send(x.answer(r.apdu.invokeId));
        ASSERT_TRUE(d.nextService(l, bacnet::kSvcWriteProperty, &r));
        EXPECT_NE(Written(r), refused);
        std::vector<LogEntry> refusedTraces;
        for (const LogEntry& e : logsWith(h, "Запись отклонена устройством", s))
            refusedTraces.push_back(e);
        ASSERT_EQ(refusedTraces.size(), 1u);
        EXPECT_NE(refusedTraces[0].text.find(x.why), std::string::npos) << refusedTraces[0].text;
        EXPECT_EQ(refusedTraces[0].level, KVO_TRACE_ERROR);
        EXPECT_EQ(w->bError, 0);
        EXPECT_EQ(w->bBound, 1);
        EXPECT_EQ(w->bEnabled, 1);
        EXPECT_EQ(w->errorCount, 0);
        next += 1;
    }
    // 2, 3 and 4 were refused; what remains goes in order
    std::vector<double> rest{Written(r)};
    for (;;) {
        d.send(Apdu([&](uint8_t* b, size_t n) {
            return bacnet::EncodeSimpleAck(b, n, r.apdu.invokeId, bacnet::kSvcWriteProperty);
        }));
        if (!d.nextService(l, bacnet::kSvcWriteProperty, &r, 500))
            break;
        rest.push_back(Written(r));
    }
    EXPECT_EQ(rest, (std::vector<double>{5.0, 6.0}));
    EXPECT_TRUE(l.until([&] { return w->writeQueue.empty(); }));
    EXPECT_EQ(l.channel().txCount, 3u);
    // every value went out once, in order
    std::vector<double> all;
    for (const Request& x : d.seen)
        if (x.ok && x.apdu.type == bacnet::kPduConfirmed && x.apdu.service == bacnet::kSvcWriteProperty)
            all.push_back(Written(x));
    EXPECT_EQ(all, (std::vector<double>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(Count(h, kReload), 1);
}

// A write that gets no answer fails after the layer's retries and is sent
// again after the recovery: its value is kept.  The queue holds at most 1000
// values: the oldest not in flight goes, with a level-2 trace.
TEST_F(BacnetWriteQueue, ATimeOutKeepsTheValueAndTheQueueIsBounded)
{
    MonoClock clock;
    MonoClock::Now() = 50000000;
    SteppedLine l(LineConfig({}, {{20, Pass(2, 3, 5)}}, R"("keepAlive": 3600)").json());
    ASSERT_NE(l.o, nullptr);
    ScriptedDevice d(port);
    ASSERT_TRUE(d.ok());
    BringUp(l, d);
    Host& h = l.host();
    BacnetTag* w = l.pass(20);
    Route(h, 7.0);
    Request r;
    ASSERT_TRUE(d.nextService(l, bacnet::kSvcWriteProperty, &r));
    const uint8_t first = r.apdu.invokeId;
    // three repeats of the same request, then the transaction fails and the
    // recovery sends the same value again under a new id
    int repeats = 0;
    const uint64_t s = h.seq();
    for (int i = 0; i < 12; ++i) {
        MonoClock::Now() += 3001;
        if (!d.nextService(l, bacnet::kSvcWriteProperty, &r, 300))
            continue;
        if (r.apdu.invokeId != first)
            break;
        ++repeats;
    }
    EXPECT_EQ(repeats, 3);
    EXPECT_NE(r.apdu.invokeId, first);
    EXPECT_EQ(Written(r), 7.0);
    EXPECT_TRUE(Traced(h, "processBacnetPass: Ошибка: TSM Timeout!tsm_free_invoke_id:" + std::to_string(first), s));
    EXPECT_EQ(w->errorCount, 1);

    // 1000 more while 7 is in flight: 7 stays, the oldest behind it goes
    const uint64_t s2 = h.seq();
    for (int i = 1; i <= 1000; ++i)
        h.routeValue(20, Value::real(1000.0 + i));
    ASSERT_TRUE(l.until([&] { return kvoLineValCount(h.line(1)) == 0; }));
    l.step();
    EXPECT_EQ(w->writeQueue.size(), kWriteQueueMax);
    auto drops = logsWith(h, "Тэг:20 | Очередь записи полна (1000). Отброшено самое старое значение", s2);
    ASSERT_EQ(drops.size(), 1u);
    EXPECT_EQ(drops[0].level, KVO_TRACE_ERROR);
    d.send(Apdu([&](uint8_t* b, size_t n) {
        return bacnet::EncodeSimpleAck(b, n, r.apdu.invokeId, bacnet::kSvcWriteProperty);
    }));
    ASSERT_TRUE(d.nextService(l, bacnet::kSvcWriteProperty, &r));
    EXPECT_EQ(Written(r), 1002.0);  // 1001 was the oldest not in flight
}

// ---- recovery ------------------------------------------------------------------

// errorsBeforeReconnection errors of one tag after the start's reload make the
// keep-alive reload the interface, whatever the error: a request the layer
// cannot send (no invoke id free), a transaction that fails, an unbound
// time-out, an Abort.
TEST_F(BacnetScripted, RecoveryReloadsTheInterfaceAfterErrorsBeforeReconnection)
{
    enum Kind { kIdZero, kFailed, kUnbound, kAbort };
    const char* names[] = {"invoke id 0", "failed transaction", "unbound time-out", "Abort"};
    const char* traces[] = {
        "processBacnetSource: Ошибка! Не удается послать запрос на подключение подписки invoke_id = 0. Тэг:10",
        "processBacnetSource: Ошибка: tsm_invoke_id_failed: Тэг:10",
        "processBacnetSource:  Ошибка: APDU Timeout! Тэг:10",
        "BACnet Abort: Получен код отмены, причина: other тэг:10",
    };
    for (int limit : {1, 5}) {
        for (int kind = kIdZero; kind <= kAbort; ++kind) {
            SCOPED_TRACE(std::string(names[kind]) + ", errorsBeforeReconnection " + std::to_string(limit));
            port = bactest::UseFreePort();
            MonoClock clock;
            MonoClock::Now() = 70000000;
            SteppedLine l(LineConfig({{10, Src(0, 1, 20)}}, {},
                                     R"("keepAlive": 3600, "errorsBeforeReconnection": )" + std::to_string(limit))
                              .json());
            ASSERT_NE(l.o, nullptr);
            ScriptedDevice d(port);
            ASSERT_TRUE(d.ok());
            Host& h = l.host();
            BacnetTag* t = l.source(10);
            std::unique_ptr<bacnet::Endpoint> other;
            if (kind == kIdZero || kind == kUnbound) {
                // subscribed; then the device is forgotten, or another endpoint
                // holds every invoke id, and the lifetime ends
                BringUp(l, d);
                other.reset(new bacnet::Endpoint(nullptr));
                if (kind == kUnbound) {
                    other->ClearBinding(1001);
                } else {
                    bacnet::ReadPropertyRequest rp;
                    rp.object = {0, 99};
                    rp.property = 85;
                    while (other->ReadProperty(1001, rp) != 0) {
                    }
                }
                MonoClock::Now() += 21000;
            } else {
                // confirmed; the subscription gets no answer, or (Abort) its
                // ACK and a notification whose read is aborted
                ASSERT_TRUE(d.serve(
                    l, [&] { return l.channel().bConnected && l.channel().channelState == 1; }, 5000, false));
            }
            auto abortSubscriptions = [&](const std::vector<Request>& rs) {
                for (const Request& r : rs) {
                    if (!r.ok || r.apdu.type != bacnet::kPduConfirmed)
                        continue;
                    if (r.apdu.service == bacnet::kSvcSubscribeCov) {
                        d.send(Apdu([&](uint8_t* b, size_t n) {
                            return bacnet::EncodeSimpleAck(b, n, r.apdu.invokeId, bacnet::kSvcSubscribeCov);
                        }));
                        d.send(CovFrom(true, 90, 0, 1001, 0, 1, 85, bacnet::MakeReal(1)));
                    } else if (r.apdu.service == bacnet::kSvcReadProperty && Property(r) == 85) {
                        d.send(Apdu([&](uint8_t* b, size_t n) { return bacnet::EncodeAbort(b, n, r.apdu.invokeId, 0, true); }));
                    }
                }
            };
            if (kind == kAbort)
                abortSubscriptions(d.seen);
            const uint64_t s = h.seq();
            const int64_t end = testnet::nowMs() + 10000;
            while (!Traced(h, kReload, s) && testnet::nowMs() < end) {
                bacnet::IpPort from;
                Bytes got = d.uni.Recv(0, &from);
                if (!got.empty() && kind == kAbort)
                    abortSubscriptions({ParseRequest(got, from)});
                MonoClock::Now() += kind == kFailed ? 3001 : kind == kUnbound ? 1000 : 100;
                l.step();
                // a request that got no id books nothing
                EXPECT_EQ(l.client().m_mapInvokeTag.count(0) + l.client().m_mapInvokeAddr.count(0), 0u);
            }
            EXPECT_TRUE(Traced(h, kReload, s));
            EXPECT_EQ(Count(h, traces[kind], s), limit);
            // the reload starts every tag again
            EXPECT_LE(t->errorCount, 0);
        }
    }
}

// ---- pacing -----------------------------------------------------------------------

// A device that answers its keep-alive with system-status 1 is asked at most
// once a second; a device that goes quiet gets at most one interface reload
// and one Who-Is a second, its unbound keep-alive empties the invoke maps, the
// channel-off flag stays on and no tag is written.
TEST_F(BacnetScripted, KeepAliveReadsReloadsAndWhoIsAtMostOnceASecond)
{
    MonoClock clock;
    MonoClock::Now() = 90000000;
    SteppedLine l(LineConfig({{10, Src(0, 1)}}, {{20, Pass(2, 3, 5)}}, R"("keepAlive": 2)").json());
    ASSERT_NE(l.o, nullptr);
    ServiceShim::install(l.host(), true);
    ScriptedDevice d(port);
    ASSERT_TRUE(d.ok());
    Host& h = l.host();

    // status 1: one read a second over five seconds of 50 ms passes
    ASSERT_TRUE(d.answerWhoIs(l));
    int reads = 0;
    for (int i = 0; i < 100; ++i) {
        bacnet::IpPort from;
        for (Bytes got = d.uni.Recv(0, &from); !got.empty(); got = d.uni.Recv(0, &from)) {
            Request r = ParseRequest(got, from);
            if (r.ok && r.apdu.service == bacnet::kSvcReadProperty) {
                ++reads;
                d.send(ReadAck(r, bacnet::MakeEnumerated(1)));
            }
        }
        l.step(3);
        MonoClock::Now() += 50;
    }
    EXPECT_GE(reads, 4);
    EXPECT_LE(reads, 6);
    EXPECT_EQ(l.channel().bConnected, 0);

    BringUp(l, d);
    h.routeValue(20, Value::real(1));
    Request r;
    ASSERT_TRUE(d.nextService(l, bacnet::kSvcWriteProperty, &r));
    // quiet from now on: 60 s in 100 ms passes
    const uint64_t s = h.seq();
    const size_t writes = h.tagWrites().size();
    std::vector<int64_t> whoIs, reloads;
    bool mapsEmptied = false;
    for (int i = 0; i < 600; ++i) {
        while (!d.bcast.Recv(0).empty())
            whoIs.push_back(MonoClock::Now());
        while (!d.uni.Recv(0).empty()) {
        }
        const int before = Count(h, kReload, s);
        const uint64_t s1 = h.seq();
        l.step();
        if (Count(h, kReload, s) > before)
            reloads.push_back(MonoClock::Now());
        if (Traced(h, "keepAlive:  Ошибка: APDU Timeout! Тэг:-1", s1))
            mapsEmptied = mapsEmptied || (l.client().m_mapInvokeTag.empty() && l.client().m_mapAddrChannel.empty());
        MonoClock::Now() += 100;
    }
    EXPECT_GE(reloads.size(), 3u);
    for (size_t i = 1; i < reloads.size(); ++i)
        EXPECT_GE(reloads[i] - reloads[i - 1], 1000);
    EXPECT_GE(whoIs.size(), 3u);
    for (size_t i = 1; i < whoIs.size(); ++i)
        EXPECT_GE(whoIs[i] - whoIs[i - 1], 1000);
    EXPECT_TRUE(mapsEmptied);
    EXPECT_EQ(l.channel().bConnected, 0);
    EXPECT_EQ(h.tagWrites().size(), writes);
    auto off = ServiceShim::flagCalls(KVO_LINE_CHANNEL_OFF);
    ASSERT_FALSE(off.empty());
    EXPECT_TRUE(off.back().on);
}
