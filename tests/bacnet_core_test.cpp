// The layer's receive path without a socket: our device's answers, the address
// cache, the (invoke id, peer) match, routing of events to endpoints, the
// hostile table and the transaction timers.
#include <errno.h>
#include <string.h>

#include "Core.h"
#include <gtest/gtest.h>

#include "bacnet_test_util.h"

using namespace bacnet;
using namespace bactest;

namespace {

constexpr uint16_t kPort = 47808;
const IpPort kDev{kPeer, kPort};
const IpPort kDev2{kPeer2, kPort};
const char* const kIAm1234 = "1000 C4020004D2 2205C4 9103 220104";

struct Sent {
    Bytes data;
    IpPort to;
};

// The APDU of a datagram we sent, as hex ("" when it has none).
std::string ApduOf(const Bytes& d)
{
    bacnet::Bvlc b;
    Npdu m;
    if (ParseBvlc(d.data(), d.size(), IpPort{}, &b) != BvlcResult::Npdu ||
        ParseNpdu(b.npdu, b.npduLen, &m) != NpduResult::Apdu)
        return "";
    return ToHex(m.apdu, m.apduLen);
}

class CoreTest : public ::testing::Test {
protected:
    std::vector<Sent> sent;
    Core core{[this](const uint8_t* p, size_t n, IpPort to) {
        sent.push_back({Bytes(p, p + n), to});
        return true;
    }};
    Core::Endpoint* a = nullptr;

    void SetUp() override
    {
        core.SetPort(kPort);
        a = Add();
    }

    Core::Endpoint* Add()
    {
        Core::Endpoint* ep = core.AddEndpoint();
        core.SetInterface(ep, true, kLo, kLoBcast);
        core.SetAccepting(ep, true);
        return ep;
    }

    void Feed(const Bytes& b, IpPort from = kDev, Core::Endpoint* polling = nullptr)
    {
        core.HandleDatagram(polling ? polling : a, b.data(), b.size(), from);
    }

    // The endpoint asks for 1234 and the device answers from `at`.
    void Bind(Core::Endpoint* ep, IpPort at = kDev)
    {
        ASSERT_TRUE(core.WhoIs(ep, 1234));
        Feed(Local(kIAm1234), at, ep);
        core.TakeEvents(ep);
        sent.clear();
    }

    uint8_t ReadPv(Core::Endpoint* ep)
    {
        ReadPropertyRequest r;
        r.object = {0, 5};
        r.property = 85;
        return core.ReadProperty(ep, 1234, r);
    }

    std::string LastApdu() { return sent.empty() ? "none" : ApduOf(sent.back().data); }
};

}  // namespace

TEST_F(CoreTest, OurDeviceAnswersReadsAndNeverWhoIs)
{
    // Who-Is, ranged on our instance, unranged, global: no I-Am, no event.
    for (const char* who : {"1008 0B3FFFFF 1B3FFFFF", "1008", "1008 0900 1B3FFFFF"}) {
        Feed(Local(who));
        Feed(Datagram(Cat(Hex("0120FFFF00FF"), Hex(who)), 0x0B));
    }
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(core.TakeEvents(a).empty());
    EXPECT_EQ(core.GetStats().whoIs, 6u);

    struct Case {
        const char* request;  // ReadProperty service data
        const char* answer;   // the APDU we send back
    } cases[] = {
        {"0C023FFFFF 194B", "30070C 0C023FFFFF 194B 3E C4023FFFFF 3F"},
        {"0C023FFFFF 194D", "30070C 0C023FFFFF 194D 3E 750D004B76 6F4F72 7642 61636E 6574 3F"},
        {"0C023FFFFF 194F", "30070C 0C023FFFFF 194F 3E 9108 3F"},
        {"0C023FFFFF 1970", "30070C 0C023FFFFF 1970 3E 9100 3F"},
        {"0C023FFFFF 1978", "30070C 0C023FFFFF 1978 3E 2100 3F"},
        {"0C023FFFFF 1962", "30070C 0C023FFFFF 1962 3E 2101 3F"},
        {"0C023FFFFF 193E", "30070C 0C023FFFFF 193E 3E 2205C4 3F"},
        {"0C023FFFFF 196B", "30070C 0C023FFFFF 196B 3E 9103 3F"},
        {"0C023FFFFF 1955", "50070C 9102 9120"},             // unknown property
        {"0C020004D2 1970", "50070C 9101 911F"},             // another device: unknown object
        {"0C00000000 1955", "50070C 9101 911F"},             // another object
        {"0C023FFFFF 1970 2900", "50070C 9102 9132"},        // an index: not an array
        {"0C023FFFFF", "600704"},                            // undecodable: Reject
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        sent.clear();
        Feed(Local(std::string("0005070C") + c.request, true));
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].to, kDev);
        EXPECT_EQ(ApduOf(sent[0].data), H(c.answer));
    }
    sent.clear();
    Feed(Local("0805070000 0C 0C023FFFFF1970", true));  // segmented request
    Feed(Local("0005080F 0C023FFFFF 1955 3E 9100 3F", true));  // WriteProperty
    Feed(Local("00050811 0900", true));                  // other service
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(ApduOf(sent[0].data), H("710704"));
    EXPECT_EQ(ApduOf(sent[1].data), H("600809"));
    EXPECT_EQ(ApduOf(sent[2].data), H("600809"));
    EXPECT_TRUE(core.TakeEvents(a).empty());

    // A routed sender gets DNET/DADR and hop count 255; a forwarded one is
    // answered at its original address.
    sent.clear();
    Feed(Datagram(Hex("010C 0005 01 0A 0005090C 0C023FFFFF 1970")));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(ToHex(sent[0].data), H("810A0019 0120 0005 01 0A FF 30090C 0C023FFFFF 1970 3E 9100 3F"));
    sent.clear();
    Feed(Datagram(Hex("7F000003BAC0 0104 00050A0C 0C023FFFFF 1970"), 0x04), IpPort{0x7F000009, kPort});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to, kDev2);
}

TEST_F(CoreTest, IAmFillsTheCacheOnlyForDevicesAskedFor)
{
    Address at;
    Feed(Local(kIAm1234));
    std::vector<Event> ev = core.TakeEvents(a);
    ASSERT_EQ(ev.size(), 1u);  // reported to the polling endpoint, binds nothing
    EXPECT_EQ(ev[0].kind, Event::kIAm);
    EXPECT_FALSE(ev[0].matched);
    EXPECT_FALSE(core.Bind(a, 1234, &at, nullptr));  // asks for it from now on

    Feed(Local(kIAm1234));
    ev = core.TakeEvents(a);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_TRUE(ev[0].matched);
    EXPECT_EQ(ev[0].iam.device, 1234u);
    unsigned maxApdu = 0;
    ASSERT_TRUE(core.Bind(a, 1234, &at, &maxApdu));
    EXPECT_TRUE(at == Address::FromIp(kDev));
    EXPECT_EQ(maxApdu, 1476u);

    // Another address claims 1234: reported with both, the binding stays.
    Feed(Local(kIAm1234), kDev2);
    ev = core.TakeEvents(a);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_FALSE(ev[0].matched);
    EXPECT_TRUE(ev[0].conflict);
    EXPECT_TRUE(ev[0].peer == Address::FromIp(kDev2));
    EXPECT_TRUE(ev[0].boundAddress == Address::FromIp(kDev));
    ASSERT_TRUE(core.Bind(a, 1234, &at, nullptr));
    EXPECT_TRUE(at == Address::FromIp(kDev));

    // Until the line clears it.
    core.ClearBinding(1234);
    EXPECT_FALSE(core.Bind(a, 1234, &at, nullptr));
    Feed(Local(kIAm1234), kDev2);
    ASSERT_TRUE(core.Bind(a, 1234, &at, nullptr));
    EXPECT_TRUE(at == Address::FromIp(kDev2));

    // A device behind a router is bound with its network and address.
    core.Bind(a, 77, nullptr, nullptr);
    Feed(Datagram(Hex("0108 0005 01 0A 1000 C40200004D 2201E0 9103 2100")));
    ASSERT_TRUE(core.Bind(a, 77, &at, &maxApdu));
    EXPECT_EQ(at.net, 5);
    EXPECT_EQ(at.len, 1);
    EXPECT_EQ(maxApdu, 480u);
    sent.clear();
    ASSERT_NE(ReadPv(a), 0);  // (to 1234)
    ReadPropertyRequest r;
    r.object = {0, 1};
    r.property = 85;
    uint8_t id = core.ReadProperty(a, 77, r);
    ASSERT_NE(id, 0);
    const std::string routed = H("810A0016 0124 0005 01 0A FF 0005");
    EXPECT_EQ(ToHex(sent.back().data).substr(0, routed.size()), routed);
}

TEST_F(CoreTest, RequestsNeedABindingAndAnIdAndAreRefusedWhenUnencodable)
{
    EXPECT_EQ(ReadPv(a), 0);  // unbound
    EXPECT_TRUE(sent.empty());
    Bind(a);
    uint8_t id = ReadPv(a);
    ASSERT_NE(id, 0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to, kDev);
    char head[64];
    snprintf(head, sizeof head, "810A0011 0104 0005%02X0C 0C00000005 1955", id);
    EXPECT_EQ(ToHex(sent[0].data), H(head));

    WritePropertyRequest w;
    w.object = {2, 1};
    w.property = 85;
    w.value = MakeReal(1.5f);
    EXPECT_NE(core.WriteProperty(a, 1234, w), 0);
    EXPECT_EQ(LastApdu().substr(0, 4), "0005");
    w.object = {65535, 1};  // above 1023
    EXPECT_EQ(core.WriteProperty(a, 1234, w), 0);
    w.object = {2, 4194304};
    EXPECT_EQ(core.WriteProperty(a, 1234, w), 0);
    w.object = {2, 1};
    w.priority = 17;
    EXPECT_EQ(core.WriteProperty(a, 1234, w), 0);
    w.priority = 0;
    w.value = MakeCharString(std::string(1470, 'x'));  // longer than the device takes
    EXPECT_EQ(core.WriteProperty(a, 1234, w), 0);
    SubscribeCovRequest s;
    s.object = {0, 5};
    s.lifetime = 100;
    EXPECT_NE(core.SubscribeCov(a, 1234, s), 0);
    EXPECT_EQ(LastApdu().substr(6), H("05 0900 1C00000005 2901 3964"));
}

TEST_F(CoreTest, AnswersCountOnlyForTheirPendingInvokeIdAndPeer)
{
    Bind(a);
    struct Case {
        const char* what;
        std::string answer;  // APDU with %02X for the invoke id
        Event::Kind kind;
    } cases[] = {
        {"complex ACK", "30%02X0C 0C00000005 1955 3E 4442280000 3F", Event::kComplexAck},
        {"error", "50%02X0C 9102 9120", Event::kError},
        {"reject", "60%02X09", Event::kReject},
        {"abort, server", "71%02X04", Event::kAbort},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t id = ReadPv(a);
        ASSERT_NE(id, 0);
        char apdu[128];
        snprintf(apdu, sizeof apdu, c.answer.c_str(), id);
        Feed(Local(apdu), kDev2);  // a stranger first
        std::vector<Event> ev = core.TakeEvents(a);
        if (c.kind == Event::kComplexAck) {
            EXPECT_TRUE(ev.empty());  // an ACK from elsewhere is dropped
        } else {
            ASSERT_EQ(ev.size(), 1u);  // reported, but it matches nothing
            EXPECT_FALSE(ev[0].matched);
        }
        EXPECT_FALSE(core.IsFree(a, id));

        Feed(Local(apdu));  // the device
        ev = core.TakeEvents(a);
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0].kind, c.kind);
        EXPECT_TRUE(ev[0].matched);
        EXPECT_EQ(ev[0].invokeId, id);
        EXPECT_EQ(ev[0].service, kSvcReadProperty);
        EXPECT_TRUE(core.IsFree(a, id));
        if (c.kind == Event::kComplexAck) {
            EXPECT_EQ(ev[0].property.property, 85u);
            EXPECT_EQ(ToHex(ev[0].value), "4442280000");
        }
        if (c.kind == Event::kError) {
            EXPECT_EQ(ev[0].error.errorClass, 2u);
            EXPECT_EQ(ev[0].error.errorCode, 32u);
        }
        if (c.kind == Event::kAbort) {
            EXPECT_TRUE(ev[0].server);
        }

        Feed(Local(apdu));  // a duplicate matches nothing
        ev = core.TakeEvents(a);
        for (const Event& e : ev) {
            EXPECT_FALSE(e.matched);
        }
        if (c.kind == Event::kComplexAck) {
            EXPECT_TRUE(ev.empty());
        }
    }

    // A Simple-ACK for another service, and an Abort from the device's own side.
    uint8_t id = ReadPv(a);
    char apdu[32];
    snprintf(apdu, sizeof apdu, "20%02X0F", id);
    Feed(Local(apdu));
    EXPECT_TRUE(core.TakeEvents(a).empty());
    snprintf(apdu, sizeof apdu, "70%02X04", id);
    Feed(Local(apdu));
    std::vector<Event> ev = core.TakeEvents(a);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].kind, Event::kAbort);
    EXPECT_FALSE(ev[0].server);
    EXPECT_FALSE(ev[0].matched);
    EXPECT_FALSE(core.IsFree(a, id));  // our transaction runs on
    snprintf(apdu, sizeof apdu, "20%02X0C", id);
    Feed(Local(apdu));
    ev = core.TakeEvents(a);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].kind, Event::kSimpleAck);
    EXPECT_TRUE(ev[0].matched);
}

TEST_F(CoreTest, HostileDatagramsGiveNoEvent)
{
    Bind(a);
    uint8_t id = ReadPv(a);
    ASSERT_NE(id, 0);
    char ackHead[16];
    snprintf(ackHead, sizeof ackHead, "30%02X0C", id);
    const std::string ack = ackHead;

    // Nesting past the limit inside the value.
    std::string deep = ack + "0C00000005 1955 3E";
    for (int i = 0; i < kMaxDepth + 1; ++i)
        deep += "0E";
    for (int i = 0; i < kMaxDepth + 1; ++i)
        deep += "0F";
    std::vector<Bytes> cases = {
        Hex(""), Hex("81"), Hex("810A"), Hex("810A00"),         // short BVLC
        Hex("810A0004"),                                        // no NPDU
        Hex("810A0009 0100 1000"),                              // length above the datagram
        Hex("810A0005 0100 1000"),                              // length below it
        Hex("820A0008 0100 1000"),                              // not BACnet/IP
        Hex("8105000A 0100 100000000000"),                      // unknown function
        Hex("81040009 7F0000 02BAC0"),                          // forwarded, cut
        Datagram(Hex("0120 FFFF 05 0102")),                         // DLEN past the end
        Datagram(Hex("0108 0005 06 0102")),                         // SLEN past the end
        Datagram(Hex("0108 0005 00 1000")),                         // SLEN 0
        Datagram(Hex("0108 FFFF 01 0A 1000")),                      // SNET 0xFFFF
        Datagram(Cat(Hex("0120 0005 00 FF"), Hex(kIAm1234))),       // for another network
        Datagram(Hex("0180 00 0005")),                              // network message
        Local("1000 C5FF00010000"),                             // extended length past the end
        Local("1000 C4020004D2 25FE0100"),                      // 16-bit length past the end
        Local(ack + "0C00000005 1955 3E 4442280000"),           // unclosed tag
        Local(deep + "3F"),                                     // nesting past the limit
        Local(ack + "0C00000005 1955 3E 65FFFFFFFFFF 3F"),      // 4 GiB string
        Local(ack + "0C00000005 1955"),                         // no value
        Local("50" + ack.substr(2, 2) + "0C 9102"),             // error without its code
        Local("C0"),                                            // APDU type 12
        Local("40" + ack.substr(2, 2) + "0001"),                // segment ACK
    };
    // An NPDU cut at each of its fields: version, control, DNET, DLEN, hop
    // count, SNET, SLEN, SADR.
    Bytes full = Hex("01 28 FFFF 00 0005 01 0A FF");
    for (size_t cut = 0; cut <= full.size(); ++cut)
        cases.push_back(Datagram(Bytes(full.begin(), full.begin() + cut)));

    size_t i = 0;
    for (const Bytes& d : cases) {
        SCOPED_TRACE(i++);
        Feed(d);
        // only an ACK to the pending read that does not decode is told to its line
        for (const Event& e : core.TakeEvents(a))
            EXPECT_TRUE(e.kind == Event::kComplexAck && e.undecodable && e.invokeId == id);
        EXPECT_FALSE(core.IsFree(a, id));  // the pending request is untouched
    }

    // A segmented ACK fails its transaction, tells the server, and gives no event.
    sent.clear();
    Feed(Local("38" + ack.substr(2, 2) + "00010C 0C00000005 1955 3E 4442280000 3F"));
    EXPECT_TRUE(core.TakeEvents(a).empty());
    EXPECT_TRUE(core.IsFailed(a, id));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(ApduOf(sent[0].data), "70" + ack.substr(2, 2) + "04");
}

TEST_F(CoreTest, CovNotificationsAreAcknowledgedAndRoutedByTheirBoundSender)
{
    Core::Endpoint* b = Add();
    Bind(a);
    core.Bind(b, 1234, nullptr, nullptr);  // b asks for 1234 too
    const std::string body = "0900 1C020004D2 2C00000005 393C 4E 0955 2E 4442280000 2F 4F";

    Feed(Local("00052A01 " + body, true));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(ApduOf(sent[0].data), "202A01");
    for (Core::Endpoint* ep : {a, b}) {
        std::vector<Event> ev = core.TakeEvents(ep);
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0].kind, Event::kCov);
        EXPECT_TRUE(ev[0].matched);
        EXPECT_TRUE(ev[0].confirmed);
        EXPECT_EQ(ev[0].cov.device, 1234u);
        ASSERT_EQ(ev[0].cov.values.size(), 1u);
        EXPECT_EQ(ev[0].cov.values[0].property, 85u);
    }

    // From another address: still acknowledged, reported only to the poller.
    sent.clear();
    Feed(Local("00052B01 " + body, true), kDev2, b);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to, kDev2);
    EXPECT_EQ(ApduOf(sent[0].data), "202B01");
    EXPECT_TRUE(core.TakeEvents(a).empty());
    std::vector<Event> ev = core.TakeEvents(b);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_FALSE(ev[0].matched);

    // Segmented: Abort 4; undecodable: Abort 0; both as server, and told to
    // the poller without a notification.
    sent.clear();
    Feed(Local("08052C0001 01 " + body, true));
    Feed(Local("00052D01 0900 1C020004D2", true));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(ApduOf(sent[0].data), "712C04");
    EXPECT_EQ(ApduOf(sent[1].data), "712D00");
    ev = core.TakeEvents(a);
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].covFault, Event::kCovSegmented);
    EXPECT_EQ(ev[1].covFault, Event::kCovUndecodable);
    EXPECT_TRUE(ev[1].cov.values.empty());

    // Unconfirmed: no answer, same routing.
    sent.clear();
    Feed(Local("1002 " + body));
    EXPECT_TRUE(sent.empty());
    ev = core.TakeEvents(a);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_FALSE(ev[0].confirmed);
    EXPECT_TRUE(ev[0].matched);
}

TEST_F(CoreTest, EndpointsTakeEventsOnlyWhileAcceptingAndUpToTheirBound)
{
    Bind(a);
    uint8_t id = ReadPv(a);
    core.SetAccepting(a, false);
    char apdu[16];
    snprintf(apdu, sizeof apdu, "20%02X0C", id);
    Feed(Local(apdu));  // answered, but a reserve line takes no event
    EXPECT_TRUE(core.TakeEvents(a).empty());
    EXPECT_TRUE(core.IsFree(a, id));
    EXPECT_EQ(a->dropped, 1u);
    EXPECT_EQ(core.Transactions().At(id).state, Tsm::Idle);

    core.SetAccepting(a, true);
    for (size_t i = 0; i < kEventQueueMax + 10; ++i)
        Feed(Local(kIAm1234));
    EXPECT_EQ(core.TakeEvents(a).size(), kEventQueueMax);
    EXPECT_EQ(a->dropped, 11u);
    EXPECT_EQ(core.GetStats().eventsDropped, 11u);

    // Queued while accepting, then the line turns reserve before it polls: the
    // events go, and so does the hold on the answered transaction.
    id = ReadPv(a);
    snprintf(apdu, sizeof apdu, "20%02X0C", id);
    Feed(Local(apdu));
    EXPECT_EQ(core.Transactions().At(id).state, Tsm::Answered);
    core.SetAccepting(a, false);
    EXPECT_EQ(core.Transactions().At(id).state, Tsm::Idle);
    EXPECT_EQ(a->dropped, 12u);
    core.SetAccepting(a, true);
    EXPECT_TRUE(core.TakeEvents(a).empty());
}

TEST_F(CoreTest, TwoEndpointsEachGetTheirOwnAnswersAndAClosedOneLeavesNothing)
{
    Core::Endpoint* b = Add();
    Bind(a);
    Bind(b);
    core.TakeEvents(a);  // a asked for 1234 too: it heard the I-Am
    uint8_t ia = ReadPv(a), ib = ReadPv(b);
    ASSERT_NE(ia, 0);
    ASSERT_NE(ib, 0);
    ASSERT_NE(ia, ib);
    char apdu[16];
    snprintf(apdu, sizeof apdu, "60%02X09", ib);
    Feed(Local(apdu), kDev, a);  // a polls, b's answer arrives
    EXPECT_TRUE(core.TakeEvents(a).empty());
    std::vector<Event> ev = core.TakeEvents(b);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].invokeId, ib);
    EXPECT_TRUE(ev[0].matched);

    // b goes with requests pending: nothing of it stays.
    ib = ReadPv(b);
    uint8_t ib2 = ReadPv(b);
    core.RemoveEndpoint(b);
    EXPECT_EQ(core.Transactions().At(ib).state, Tsm::Idle);
    EXPECT_EQ(core.Transactions().At(ib2).state, Tsm::Idle);
    EXPECT_FALSE(core.Transactions().HasPending(b));
    char ack[64];
    snprintf(ack, sizeof ack, "30%02X0C 0C00000005 1955 3E 4442280000 3F", ib);
    Feed(Local(ack));  // its late answer is dropped
    EXPECT_TRUE(core.TakeEvents(a).empty());
    Address at;
    EXPECT_TRUE(core.Bind(a, 1234, &at, nullptr));  // a still asks for 1234
    core.RemoveEndpoint(a);
    a = Add();
    EXPECT_FALSE(core.Bind(a, 1234, &at, nullptr));  // nobody asked: forgotten
}

TEST_F(CoreTest, TransactionsResendAtTheTimeoutThenFail)
{
    Bind(a);
    uint8_t id = ReadPv(a);
    ASSERT_EQ(sent.size(), 1u);
    const Bytes request = sent[0].data;
    for (int i = 0; i < 100; ++i)
        core.Advance(0);  // no time, no step
    core.Advance(2999);
    EXPECT_EQ(sent.size(), 1u);
    for (int retry = 1; retry <= 3; ++retry) {
        core.Advance(1);
        ASSERT_EQ(sent.size(), 1u + retry);
        EXPECT_EQ(sent.back().data, request);
        EXPECT_FALSE(core.IsFailed(a, id));
        core.Advance(2999);
        EXPECT_EQ(sent.size(), 1u + retry);
    }
    core.Advance(1);
    EXPECT_EQ(sent.size(), 4u);
    EXPECT_TRUE(core.IsFailed(a, id));
    EXPECT_FALSE(core.IsFree(a, id));
    core.Free(a, id);
    EXPECT_TRUE(core.IsFree(a, id));
    EXPECT_EQ(core.GetStats().retries, 3u);
}

TEST_F(CoreTest, InvokeIdsAreOneTo255AndAFullTableGivesZero)
{
    Bind(a);
    std::set<uint8_t> ids;
    for (int i = 0; i < 255; ++i) {
        uint8_t id = ReadPv(a);
        ASSERT_NE(id, 0);
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 255u);
    EXPECT_EQ(ReadPv(a), 0);
    core.Free(a, 77);
    EXPECT_EQ(ReadPv(a), 77);
}

TEST_F(CoreTest, NextInvokeIdReturnsToOneOnlyWhenNoOtherEndpointWaits)
{
    Core::Endpoint* b = Add();
    Bind(a);
    Bind(b);
    EXPECT_EQ(ReadPv(a), 1);
    EXPECT_EQ(ReadPv(a), 2);
    uint8_t ib = ReadPv(b);
    EXPECT_EQ(ib, 3);
    core.ResetNextId(a);  // b has a request pending
    EXPECT_EQ(ReadPv(a), 4);
    core.Free(b, ib);
    core.ResetNextId(a);  // only a's own are pending: back to 1, skipping busy ids
    EXPECT_EQ(ReadPv(a), 3);
}

// ---- registration with a BBMD, static bindings, why a request gets no id,
// and what a line hears of refused notifications and undecodable ACKs ----

namespace {

const IpPort kBbmd{0x7F000004, 47809};

Bytes BvlcResultOf(uint16_t code)
{
    return Bytes{0x81, 0x00, 0x00, 0x06, uint8_t(code >> 8), uint8_t(code)};
}

// A Forwarded-NPDU of npdu from its original source.
Bytes Forwarded(IpPort orig, const Bytes& npdu)
{
    const Bytes from{uint8_t(orig.ip >> 24), uint8_t(orig.ip >> 16), uint8_t(orig.ip >> 8), uint8_t(orig.ip),
                     uint8_t(orig.port >> 8), uint8_t(orig.port)};
    return Datagram(Cat(from, npdu), kBvlcForwardedNpdu);
}

}  // namespace

TEST_F(CoreTest, AForeignDeviceRegistersRenewsAndBroadcastsThroughItsBbmd)
{
    const Bytes reg = Hex("81050006 0014");  // time to live 20 s
    core.SetForeignDevice(kBbmd, 20);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to, kBbmd);
    EXPECT_EQ(sent[0].data, reg);
    // No answer: sent again after each APDU time-out, then the round ends and is told.
    for (size_t retry = 1; retry <= 3; ++retry) {
        core.Advance(2999);
        EXPECT_EQ(sent.size(), retry);
        core.Advance(1);
        ASSERT_EQ(sent.size(), retry + 1);
        EXPECT_EQ(sent.back().data, reg);
    }
    EXPECT_TRUE(core.TakeEvents(a).empty());
    core.Advance(3000);
    EXPECT_EQ(sent.size(), 4u);
    std::vector<Event> ev = core.TakeEvents(a);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].kind, Event::kBvlcResult);
    EXPECT_TRUE(ev[0].noAnswer);
    EXPECT_TRUE(ev[0].peer == Address::FromIp(kBbmd));
    EXPECT_FALSE(core.Foreign().registered);

    // The next round half the time to live later; only the BBMD's result counts.
    core.Advance(9999);
    EXPECT_EQ(sent.size(), 4u);
    core.Advance(1);
    ASSERT_EQ(sent.size(), 5u);
    Feed(BvlcResultOf(0x0000), kDev2);
    EXPECT_TRUE(core.TakeEvents(a).empty());
    EXPECT_FALSE(core.Foreign().registered);
    Feed(BvlcResultOf(0x0000), kBbmd);
    ev = core.TakeEvents(a);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].bvlcResult, 0);
    EXPECT_FALSE(ev[0].noAnswer);
    EXPECT_TRUE(core.Foreign().registered);
    Feed(BvlcResultOf(0x0000), kBbmd);  // a repeat tells nothing new
    EXPECT_TRUE(core.TakeEvents(a).empty());

    // Renewed half the time to live later, well before the BBMD drops us.
    core.Advance(9999);
    EXPECT_EQ(sent.size(), 5u);
    core.Advance(1);
    ASSERT_EQ(sent.size(), 6u);
    EXPECT_EQ(sent.back().data, reg);
    Feed(BvlcResultOf(0x0030), kBbmd);  // a NAK, with its code
    ev = core.TakeEvents(a);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].bvlcResult, 0x0030);
    EXPECT_FALSE(core.Foreign().registered);
    EXPECT_FALSE(core.Foreign().waiting);
    Feed(Hex("81000005 00"), kBbmd);  // a result of the wrong length
    EXPECT_TRUE(core.TakeEvents(a).empty());

    // Who-Is goes to the BBMD as Distribute-Broadcast-To-Network.
    sent.clear();
    ASSERT_TRUE(core.WhoIs(a, 1234));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to, kBbmd);
    EXPECT_EQ(ToHex(sent[0].data), H("81090012 0120FFFF00FF 1008 0A04D2 1A04D2"));

    // The BBMD does not know us: registered again at once.
    sent.clear();
    Feed(BvlcResultOf(0x0060), kBbmd);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].data, reg);
    ev = core.TakeEvents(a);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].bvlcResult, 0x0060);

    // The BBMD forwards the device's I-Am: bound at its original address,
    // requests go straight there, and a forwarded answer matches them.
    const IpPort far{0x0A010203, 47808};
    Feed(Forwarded(far, Cat(Hex("0100"), Hex(kIAm1234))), kBbmd);
    core.TakeEvents(a);
    Address at;
    ASSERT_TRUE(core.Bind(a, 1234, &at, nullptr));
    EXPECT_TRUE(at == Address::FromIp(far));
    sent.clear();
    uint8_t id = ReadPv(a);
    ASSERT_NE(id, 0);
    EXPECT_EQ(sent.back().to, far);
    EXPECT_EQ(sent.back().data[1], kBvlcOriginalUnicast);
    char ack[64];
    snprintf(ack, sizeof ack, "30%02X0C 0C00000005 1955 3E 4442280000 3F", id);
    Feed(Forwarded(far, Cat(Hex("0100"), Hex(ack))), kBbmd);
    ev = core.TakeEvents(a);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].kind, Event::kComplexAck);
    EXPECT_TRUE(ev[0].matched);
}

TEST_F(CoreTest, AStaticBindingActsAsAnIAmAndRequestsSayWhyTheyGetNoId)
{
    ReadPropertyRequest r;
    r.object = {0, 5};
    r.property = 85;
    RequestError why = RequestError::None;
    EXPECT_EQ(core.ReadProperty(a, 1234, r, &why), 0);
    EXPECT_EQ(why, RequestError::Unbound);

    Address routed = Address::FromIp({0x0A000001, 47808});
    routed.net = 5;
    routed.len = 1;
    routed.adr[0] = 0x0A;
    ASSERT_TRUE(core.SetStatic(a, 1234, routed, 50));
    Address at;
    unsigned maxApdu = 0;
    ASSERT_TRUE(core.Bind(a, 1234, &at, &maxApdu));
    EXPECT_TRUE(at == routed);
    EXPECT_EQ(maxApdu, 50u);
    Feed(Local(kIAm1234), kDev2);  // an I-Am from elsewhere does not move it
    std::vector<Event> ev = core.TakeEvents(a);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_TRUE(ev[0].conflict);
    ASSERT_TRUE(core.Bind(a, 1234, &at, nullptr));
    EXPECT_TRUE(at == routed);

    EXPECT_NE(core.ReadProperty(a, 1234, r, &why), 0);
    EXPECT_EQ(why, RequestError::None);
    WritePropertyRequest w;
    w.object = {2, 1};
    w.property = 85;
    w.value = MakeCharString(std::string(30, 'x'));  // 46 octets
    EXPECT_NE(core.WriteProperty(a, 1234, w, &why), 0);
    w.value = MakeCharString(std::string(40, 'x'));  // 56 octets: more than the device takes
    EXPECT_EQ(core.WriteProperty(a, 1234, w, &why), 0);
    EXPECT_EQ(why, RequestError::TooLong);
    w.value = MakeReal(1);
    w.priority = 17;
    EXPECT_EQ(core.WriteProperty(a, 1234, w, &why), 0);
    EXPECT_EQ(why, RequestError::Unencodable);
    while (core.ReadProperty(a, 1234, r, &why) != 0) {
    }
    EXPECT_EQ(why, RequestError::NoInvokeId);
}

TEST(BacnetCoreToLine, RefusedNotificationsUndecodableAcksAndAnswersThatDidNotGo)
{
    int sendErrno = 0;
    std::vector<Bytes> sent;
    Core core([&](const uint8_t* p, size_t n, IpPort) {
        sent.push_back(Bytes(p, p + n));
        errno = sendErrno;
        return sendErrno == 0;
    });
    core.SetPort(kPort);
    Core::Endpoint* a = core.AddEndpoint();
    core.SetInterface(a, true, kLo, kLoBcast);
    core.SetAccepting(a, true);
    auto feed = [&](const std::string& apdu, IpPort from = kDev) {
        const Bytes d = Local(apdu, true);
        core.HandleDatagram(a, d.data(), d.size(), from);
        return core.TakeEvents(a);
    };
    const std::string body = "0900 1C020004D2 2C00000005 393C 4E 0955 2E 4442280000 2F 4F";

    // The ACK, or the Abort, did not go: the line hears the system's text.
    sendErrno = EINVAL;
    struct Case {
        const char* what;
        std::string apdu;
        Event::CovFault fault;
    } cases[] = {
        {"decodable", "00052A01 " + body, Event::kCovOk},
        {"segmented", "08052B0001 01 " + body, Event::kCovSegmented},
        {"undecodable", "00052C01 0900 1C020004D2", Event::kCovUndecodable},
    };
    for (int ok = 0; ok < 2; ++ok) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (ok ? ", sent" : ", not sent"));
            sent.clear();
            std::vector<Event> ev = feed(c.apdu);
            EXPECT_EQ(sent.size(), 1u);
            ASSERT_EQ(ev.size(), 1u);
            EXPECT_EQ(ev[0].kind, Event::kCov);
            EXPECT_TRUE(ev[0].confirmed);
            EXPECT_EQ(ev[0].covFault, c.fault);
            EXPECT_EQ(ev[0].sendError, ok ? std::string() : std::string(strerror(EINVAL)));
        }
        sendErrno = 0;
    }

    // An ACK to our pending read that does not decode: told to the line as
    // matched and undecodable, the read stays pending; a stranger's is not told.
    ASSERT_TRUE(core.WhoIs(a, 1234));
    feed(kIAm1234);
    ReadPropertyRequest r;
    r.object = {0, 5};
    r.property = 85;
    const uint8_t id = core.ReadProperty(a, 1234, r);
    ASSERT_NE(id, 0);
    char ack[64];
    snprintf(ack, sizeof ack, "30%02X0C 0C00000005 1955 3E 44422800", id);
    EXPECT_TRUE(feed(ack, kDev2).empty());
    std::vector<Event> ev = feed(ack);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].kind, Event::kComplexAck);
    EXPECT_TRUE(ev[0].matched);
    EXPECT_TRUE(ev[0].undecodable);
    EXPECT_EQ(core.Transactions().At(id).state, Tsm::Pending);
    snprintf(ack, sizeof ack, "30%02X0C 0C00000005 1955 3E 4442280000 3F", id);
    ev = feed(ack);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_FALSE(ev[0].undecodable);
    EXPECT_TRUE(core.IsFree(a, id));
}
