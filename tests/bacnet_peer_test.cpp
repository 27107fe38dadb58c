// The layer on loopback against a scripted device at 127.0.0.2 (and a second
// address, 127.0.0.3), which also listens on 127.255.255.255 for broadcasts:
// set-up, Who-Is, I-Am, answers, notifications, the injected clock, and two
// endpoints on one socket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include "Endpoint.h"
#include <gtest/gtest.h>

#include "bacnet_test_util.h"

using namespace bacnet;
using namespace bactest;

namespace {

// The I-Am for device 1234 that the scripted device sends; once the endpoint has handled it,
// Bind(1234) succeeds and reports the sender's address.
const char* const kIAm1234 = "1000 C4020004D2 2205C4 9103 220104";

// Each test gets a free port, the injected clock set to 1000000, an endpoint that records its
// events, and three peers on the same port: the device, a second device address, and a listener on
// the loopback broadcast address.
class PeerTest : public ::testing::Test {
protected:
    uint16_t port = 0;
    std::unique_ptr<Peer> dev, dev2, bcast;
    // Filled by ep's handler, which runs inside ep->Poll, so an event appears only after a poll
    // has handled its datagram.
    std::vector<Event> events;
    std::unique_ptr<Endpoint> ep;

    void SetUp() override
    {
        // The port is chosen before the endpoint is set up, and the peers are created with the
        // same port value, so every datagram in a test goes to one known port.
        port = UseFreePort();
        FakeClock::Now() = 1000000;
        ep.reset(new Endpoint([this](const Event& e) { events.push_back(e); }, FakeClock::Get));
        ASSERT_EQ(ep->SetUp("lo"), "");
        ep->SetAccepting(true);
        dev.reset(new Peer(kPeer, port));
        dev2.reset(new Peer(kPeer2, port));
        bcast.reset(new Peer(kLoBcast, port));
        ASSERT_TRUE(dev->Ok() && dev2->Ok() && bcast->Ok());
    }

    // Unsets BACNET_IP_PORT after each test so the port from one test does not carry over into the
    // next.
    void TearDown() override { unsetenv("BACNET_IP_PORT"); }

    template <class Pred>
    bool PollUntil(Pred pred, Endpoint* e = nullptr, int ms = 3000)
    {
        // The deadline runs on the wall clock through testnet::nowMs, not on FakeClock, so moving
        // the injected clock never shortens or lengthens a wait.
        int64_t end = testnet::nowMs() + ms;
        // The predicate is checked before the first poll, so an already true condition returns at
        // once; otherwise the endpoint is polled in 5 ms slices until the predicate holds or the
        // deadline passes, and then the function returns false.
        while (!pred()) {
            if (testnet::nowMs() > end)
                return false;
            (e ? e : ep.get())->Poll(5);
        }
        return true;
    }

    // Sends from the device and polls until the layer has handled it.
    void Deliver(const Peer& from, const Bytes& d)
    {
        // The received counter is read through the static Endpoint::GetStats, so with several
        // endpoints on one socket, whichever endpoint reads the datagram raises it.
        uint64_t before = Endpoint::GetStats().received;
        from.Send(d, kLo, port);
        ASSERT_TRUE(PollUntil([&] { return Endpoint::GetStats().received > before; }));
    }

    void BindDevice()
    {
        // The endpoint's own Who-Is must come back and be counted before the I-Am is sent, so the
        // I-Am arrives after the Who-Is it answers.
        uint64_t own = Endpoint::GetStats().own;
        ASSERT_TRUE(ep->SendWhoIs(1234));
        ASSERT_TRUE(PollUntil([&] { return Endpoint::GetStats().own > own; }));  // our broadcast came back
        Deliver(*dev, Local(kIAm1234));
        ASSERT_TRUE(ep->Bind(1234));
        // Drains the broadcast listener and clears the events, so later checks such as
        // bcast->Recv(0) and events.empty() see only traffic caused by the test itself.
        while (!bcast->Recv(0).empty()) {
        }
        events.clear();
    }

    // The request the device received, and its invoke id.
    uint8_t ReadPv(Bytes* request = nullptr)
    {
        // Reads property 85 of object {0, 5} on device 1234. The returned invoke id is 0 when
        // nothing was sent, and the device gets up to 2000 ms to receive the request.
        ReadPropertyRequest r;
        r.object = {0, 5};
        r.property = 85;
        uint8_t id = ep->ReadProperty(1234, r);
        Bytes got = dev->Recv(2000);
        EXPECT_FALSE(got.empty());
        if (request)
            *request = got;
        return id;
    }

    // The format must contain exactly one %02X, which becomes the invoke id as two hex digits; for
    // example, id 7 turns "20%02X0C" into "20070C". Output longer than 255 characters is cut off
    // by snprintf.
    static std::string Apdu(const char* format, uint8_t id)
    {
        char buf[256];
        snprintf(buf, sizeof buf, format, id);
        return buf;
    }
};

}  // namespace

TEST(BacnetSetUp, OncePerProcessErrnoTextOnFailureAndClosedByTheLastUser)
{
    uint16_t port = UseFreePort();
    unsigned before = Endpoint::SetUpCount();
    // The blocker binds the port first, so the endpoint's first SetUp fails with the errno text
    // and the set-up count stays the same.
    int blocker = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    ASSERT_EQ(::bind(blocker, (sockaddr*)&a, sizeof a), 0);
    {
        Endpoint one(nullptr);
        EXPECT_EQ(one.SetUp("lo"), "UDP port " + std::to_string(port) + ": Address already in use");
        EXPECT_FALSE(one.IsUp());
        EXPECT_EQ(Endpoint::SetUpCount(), before);
        // An endpoint that is not up sends nothing, and it returns invoke id 0.
        EXPECT_EQ(one.ReadProperty(1234, ReadPropertyRequest{}), 0);
        ::close(blocker);  // the line tries again later
        EXPECT_EQ(one.SetUp("nosuch0"), "interface nosuch0: No such device");
        EXPECT_FALSE(one.IsUp());
        EXPECT_EQ(Endpoint::SetUpCount(), before + 1);  // the socket opened, the interface did not
        EXPECT_EQ(one.SetUp("lo"), "");
        EXPECT_TRUE(one.IsUp());
        Interface i = one.GetInterface();
        EXPECT_EQ(i.name, "lo");
        EXPECT_EQ(i.ip, kLo);
        EXPECT_EQ(i.broadcast, kLoBcast);  // lo has no broadcast flag: address | ~netmask
        EXPECT_EQ(Endpoint::Port(), port);

        // A second endpoint, and a repeated SetUp on the first, both reuse the one socket, so the
        // count stays at before + 1.
        Endpoint two(nullptr);
        EXPECT_EQ(two.SetUp("lo"), "");  // a second line: the same socket
        EXPECT_EQ(one.SetUp("lo"), "");  // a reload: the same socket
        EXPECT_EQ(Endpoint::SetUpCount(), before + 1);
    }
    // The last user closed the socket: the port is free again.
    EXPECT_EQ(Endpoint::Port(), 0);
    // The bind only succeeds if the last endpoint's destruction released the port.
    blocker = ::socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_EQ(::bind(blocker, (sockaddr*)&a, sizeof a), 0);
    ::close(blocker);
    unsetenv("BACNET_IP_PORT");
}

TEST_F(PeerTest, WhoIsGetsNoIAmButReadsOfOurDeviceAreAnswered)
{
    // Two Who-Is requests, one sent directly and one to the broadcast address. The read that
    // follows makes three datagrams in all, which the poll waits for.
    dev->Send(Local("1008 0B3FFFFF 1B3FFFFF"), kLo, port);
    dev->Send(Datagram(Cat(Hex("0120FFFF00FF"), Hex("1008")), 0x0B), kLoBcast, port);
    (void)bcast->Recv(2000);  // the device's own broadcast
    dev->Send(Local("0005070C 0C023FFFFF 1970", true), kLo, port);
    ASSERT_TRUE(PollUntil([&] { return Endpoint::GetStats().received >= 3; }));
    IpPort from;
    // The first thing the device hears is the answer to its read.
    EXPECT_EQ(ToHex(dev->Recv(2000, &from)), H("810A0014 0100 30070C 0C023FFFFF 1970 3E 9100 3F"));
    EXPECT_EQ(from.ip, kLo);
    EXPECT_EQ(from.port, port);
    // Neither Who-Is produced an I-Am on the broadcast address, and GetStats confirms that both
    // were counted.
    EXPECT_TRUE(bcast->Recv(0).empty());
    EXPECT_EQ(Endpoint::GetStats().whoIs, 2u);
    EXPECT_TRUE(events.empty());
}

TEST_F(PeerTest, OurWhoIsIsBroadcastAndTheIAmBindsOnlyFromItsFirstAddress)
{
    ASSERT_TRUE(ep->SendWhoIs(1234));
    IpPort from;
    EXPECT_EQ(ToHex(bcast->Recv(2000, &from)), H("810B0012 0120FFFF00FF 1008 0A04D2 1A04D2"));
    EXPECT_EQ(from.port, port);
    ASSERT_TRUE(PollUntil([] { return Endpoint::GetStats().own >= 1; }));  // our own, dropped

    // The first I-Am both matches the outstanding Who-Is and binds 1234 to 127.0.0.2.
    Deliver(*dev, Local(kIAm1234));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Event::kIAm);
    EXPECT_TRUE(events[0].matched);
    Address at;
    ASSERT_TRUE(ep->Bind(1234, &at));
    EXPECT_EQ(ToString(at), "127.0.0.2:" + std::to_string(port));

    Deliver(*dev2, Local(kIAm1234));  // another address claims 1234
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[1].conflict);
    EXPECT_EQ(ToString(events[1].peer), "127.0.0.3:" + std::to_string(port));
    EXPECT_EQ(ToString(events[1].boundAddress), "127.0.0.2:" + std::to_string(port));
    // The binding stays with the first address. The conflict event reports both the new sender and
    // the bound address, but it rebinds nothing.
    ASSERT_TRUE(ep->Bind(1234, &at));
    EXPECT_EQ(ToString(at), "127.0.0.2:" + std::to_string(port));
}

TEST_F(PeerTest, AnswersDuplicatesStrangersAndMalformedMessages)
{
    BindDevice();
    Stats s0 = Endpoint::GetStats();

    uint8_t id = ReadPv();
    ASSERT_NE(id, 0);
    const std::string ack = Apdu("30%02X0C 0C00000005 1955 3E 4442280000 3F", id);
    Deliver(*dev2, Local(ack));  // spoofed: same id, other address
    EXPECT_TRUE(events.empty());
    Deliver(*dev, Local(ack));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Event::kComplexAck);
    EXPECT_TRUE(events[0].matched);
    EXPECT_EQ(ToHex(events[0].value), "4442280000");
    Deliver(*dev, Local(ack));  // duplicate
    EXPECT_EQ(events.size(), 1u);
    // The two unmatched answers are the spoofed one from dev2 and the duplicate from dev.
    EXPECT_EQ(Endpoint::GetStats().unmatched, s0.unmatched + 2);

    struct Case {
        const char* apdu;
        Event::Kind kind;
        bool matched;
    } cases[] = {
        {"50%02X0C 9101 911F", Event::kError, true},
        {"60%02X04", Event::kReject, true},
        {"71%02X09", Event::kAbort, true},
        {"70%02X09", Event::kAbort, false},  // the device aborts its own transaction
    };
    // Each reply must produce exactly one event. A matched reply frees its invoke id, while the
    // device's own abort leaves the id in use. FreeInvokeId then releases the id in both cases, so
    // the next ReadPv starts clean.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.apdu);
        events.clear();
        id = ReadPv();
        Deliver(*dev, Local(Apdu(c.apdu, id)));
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].kind, c.kind);
        EXPECT_EQ(events[0].matched, c.matched);
        EXPECT_EQ(ep->InvokeIdFree(id), c.matched);
        ep->FreeInvokeId(id);
    }

    // Malformed and hostile: no event, nothing sent back.
    events.clear();
    // Truncated or malformed frames. Each one still raises the received counter that Deliver waits
    // for, even though it yields no event.
    for (const char* junk : {"81", "810A0009 0100 10", "810A0006 01FF", "810A0008 0120 FFFF",
                             "810A000C 0100 30010C 0C0000"}) {
        Deliver(*dev, Hex(junk));
    }
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(dev->Recv(0).empty());
}

TEST_F(PeerTest, ConfirmedNotificationsGetTheirSimpleAckFromAnySender)
{
    BindDevice();
    const std::string body = "0900 1C020004D2 2C00000005 393C 4E 0955 2E 4442280000 2F 4F";
    Deliver(*dev, Local("00051101 " + body, true));
    // The reply echoes the request's invoke id, which is 11 here and 12 below, whether the request
    // came from the bound device or from a stranger.
    EXPECT_EQ(ToHex(dev->Recv(2000)), H("810A0009 0100 201101"));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].matched);

    Deliver(*dev2, Local("00051201 " + body, true));  // a stranger
    EXPECT_EQ(ToHex(dev2->Recv(2000)), H("810A0009 0100 201201"));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_FALSE(events[1].matched);

    // The segmented request and the one with a cut-short body each get a reply of their own
    // instead of the plain acknowledgement, together with an event that carries a covFault.
    Deliver(*dev, Local("08051300 01 01 " + body, true));
    EXPECT_EQ(ToHex(dev->Recv(2000)), H("810A0009 0100 711304"));
    Deliver(*dev, Local("00051401 0900", true));
    EXPECT_EQ(ToHex(dev->Recv(2000)), H("810A0009 0100 711400"));
    // both told to the line, without a notification
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[2].covFault, Event::kCovSegmented);
    EXPECT_EQ(events[3].covFault, Event::kCovUndecodable);
}

TEST_F(PeerTest, RetriesRunOnTheInjectedClockOncePerPollWhoeverPolls)
{
    BindDevice();
    Endpoint line2(nullptr);  // another line on the same context, polling as often
    ASSERT_EQ(line2.SetUp("lo"), "");
    Bytes request;
    uint8_t id = ReadPv(&request);
    ASSERT_NE(id, 0);
    // A request for another object: when the device hears it first, nothing
    // was re-sent before it.
    auto noResendYet = [&] {
        // Sends a second request, for object 6, and succeeds only if that request is the first
        // thing the device hears, proving the first request was not re-sent before it. Its invoke
        // id is freed again straight away.
        ReadPropertyRequest r;
        r.object = {0, 6};
        r.property = 85;
        uint8_t m = ep->ReadProperty(1234, r);
        Bytes got = dev->Recv(2000);
        ep->FreeInvokeId(m);
        return m != 0 && !got.empty() && got != request;
    };
    // Twenty polls with the injected clock standing still send nothing.
    for (int i = 0; i < 20; ++i) {
        ep->Poll(0);
        line2.Poll(0);
    }
    EXPECT_TRUE(noResendYet());  // no time, no step
    for (int retry = 1; retry <= 3; ++retry) {
        // 1000 + 1000 + 999 = 2999 ms passes without a re-send; the extra 1 ms at 3000 triggers
        // one. The same timing repeats for each of the three retries.
        for (int step = 0; step < 3; ++step) {  // 2999 ms, every line polling after each step
            FakeClock::Now() += step == 2 ? 999 : 1000;
            ep->Poll(0);
            line2.Poll(0);
            line2.Poll(0);
        }
        EXPECT_TRUE(noResendYet()) << retry;
        // Only one poll, by either line, is needed to send the retry, because the retry timing is
        // shared across endpoints on the same socket.
        FakeClock::Now() += 1;
        (retry % 2 ? ep.get() : &line2)->Poll(0);  // whichever line polls
        EXPECT_EQ(dev->Recv(2000), request) << retry;
        EXPECT_FALSE(ep->InvokeIdFailed(id));
    }
    // After the third retry, 2999 ms still leaves the request pending. At 3000 ms it fails, even
    // though it is line2 that polls.
    FakeClock::Now() += 2999;
    ep->Poll(0);
    EXPECT_FALSE(ep->InvokeIdFailed(id));
    FakeClock::Now() += 1;
    line2.Poll(0);
    EXPECT_TRUE(ep->InvokeIdFailed(id));  // after 3 retries
    EXPECT_FALSE(ep->InvokeIdFree(id));
    EXPECT_FALSE(line2.InvokeIdFailed(id));  // not line2's
    ep->FreeInvokeId(id);
    EXPECT_TRUE(ep->InvokeIdFree(id));
    // Exactly three re-sends were counted, with no duplicates from the two lines polling together.
    EXPECT_EQ(Endpoint::GetStats().retries, 3u);
}

TEST(BacnetSetUp, ApduTimeoutAndRetriesFromTheEnvironment)
{
    uint16_t port = UseFreePort();
    // With a 500 ms timeout and 1 retry, the request is re-sent at +500 and fails at +1000.
    setenv("BACNET_APDU_TIMEOUT", "500", 1);
    setenv("BACNET_APDU_RETRIES", "1", 1);
    FakeClock::Now() = 5000;
    {
        Endpoint e(nullptr, FakeClock::Get);
        ASSERT_EQ(e.SetUp("lo"), "");
        Peer dev(kPeer, port);
        ASSERT_TRUE(e.SendWhoIs(1234));
        dev.Send(Local(kIAm1234), kLo, port);
        // Polls for up to 400 × 5 ms until the I-Am has bound 1234.
        for (int i = 0; i < 400 && !e.Bind(1234); ++i)
            e.Poll(5);
        ReadPropertyRequest r;
        r.object = {0, 5};
        r.property = 85;
        uint8_t id = e.ReadProperty(1234, r);
        ASSERT_NE(id, 0);
        Bytes request = dev.Recv(2000);
        FakeClock::Now() += 500;
        e.Poll(0);
        EXPECT_EQ(dev.Recv(2000), request);
        EXPECT_FALSE(e.InvokeIdFailed(id));
        FakeClock::Now() += 500;
        e.Poll(0);
        EXPECT_TRUE(e.InvokeIdFailed(id));  // one retry only
    }
    unsetenv("BACNET_APDU_TIMEOUT");
    unsetenv("BACNET_APDU_RETRIES");
    unsetenv("BACNET_IP_PORT");
}

TEST_F(PeerTest, ADatagramLongerThan1506OctetsIsDropped)
{
    BindDevice();
    Bytes big = Local("1000 C4020004D2 2205C4 9103 220104");
    // Pads the frame with zeros to 1600 octets and writes 1600 = 0x0640 big-endian into octets 2
    // and 3, so the length field agrees with the datagram size.
    big.resize(1600, 0);
    big[2] = 1600 >> 8;
    big[3] = 1600 & 0xFF;
    Stats before = Endpoint::GetStats();
    Deliver(*dev, big);
    EXPECT_TRUE(events.empty());
    // The frame is counted under badLink and produces no event.
    EXPECT_EQ(Endpoint::GetStats().badLink, before.badLink + 1);
}

TEST_F(PeerTest, TwoEndpointsOnOneSocketEachGetOnlyTheirOwnAnswers)
{
    std::vector<Event> eventsB;
    std::unique_ptr<Endpoint> b(new Endpoint([&](const Event& e) { eventsB.push_back(e); }));
    ASSERT_EQ(b->SetUp("lo"), "");
    b->SetAccepting(true);
    BindDevice();
    ASSERT_TRUE(b->Bind(1234));  // bound by the I-Am a heard: the cache is shared

    ReadPropertyRequest r;
    r.object = {0, 5};
    r.property = 85;
    uint8_t ia = ep->ReadProperty(1234, r);
    uint8_t ib = b->ReadProperty(1234, r);
    // The two endpoints draw invoke ids that differ, so each answer can be routed to exactly one
    // endpoint.
    ASSERT_TRUE(ia && ib && ia != ib);
    dev->Recv(2000);
    dev->Recv(2000);
    // b's answer, read while a polls: it waits for b.
    Deliver(*dev, Local(Apdu("20%02X0C", ib)));
    EXPECT_TRUE(events.empty());
    ASSERT_TRUE(PollUntil([&] { return !eventsB.empty(); }, b.get()));
    EXPECT_EQ(eventsB[0].invokeId, ib);
    EXPECT_TRUE(eventsB[0].matched);
    uint64_t received = Endpoint::GetStats().received;
    // The reverse case: b reads ep's answer but does not report it, and ep reports it later when
    // it polls.
    dev->Send(Local(Apdu("20%02X0C", ia)), kLo, port);
    ASSERT_TRUE(PollUntil([&] { return Endpoint::GetStats().received > received; }, b.get()));
    EXPECT_EQ(eventsB.size(), 1u);
    ASSERT_TRUE(PollUntil([&] { return !events.empty(); }));
    EXPECT_EQ(events[0].invokeId, ia);

    // b closes with two requests pending: nothing of it stays.
    uint8_t ib1 = b->ReadProperty(1234, r), ib2 = b->ReadProperty(1234, r);
    ASSERT_TRUE(ib1 && ib2);
    dev->Recv(2000);
    dev->Recv(2000);
    // Destroying b drops its two pending requests, so their late answers count as unmatched and
    // raise no event.
    b.reset();
    events.clear();
    uint64_t unmatched = Endpoint::GetStats().unmatched;
    Deliver(*dev, Local(Apdu("20%02X0C", ib1)));  // late answers
    Deliver(*dev, Local(Apdu("30%02X0C 0C00000005 1955 3E 4442280000 3F", ib2)));
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(Endpoint::GetStats().unmatched, unmatched + 2);
    // With nobody else waiting, the invoke id counter starts again at 1.
    ep->ResetNextInvokeId();  // nobody else waits: back to 1
    EXPECT_EQ(ep->ReadProperty(1234, r), 1);
}

TEST_F(PeerTest, TwoLineThreadsRoundTripConcurrently)
{
    std::atomic<bool> stop{false};
    // The device answers every ReadProperty with a canned value.
    std::thread responder([&] {
        // The responder loop answers any request whose octet 6 is 0x00 and octet 9 is 0x0C, using
        // octet 8 as the invoke id. It wakes every 20 ms to check the stop flag.
        while (!stop) {
            Bytes q = dev->Recv(20);
            if (q.size() >= 10 && q[6] == 0x00 && q[9] == 0x0C)
                dev->Send(Local(Apdu("30%02X0C 0C00000005 1955 3E 4442280000 3F", q[8])), kLo, port);
        }
    });
    BindDevice();
    // Each line counts, in its handler and so on its own thread, the answers
    // that come to it.
    struct Line {
        // Answers are counted inside the line's handler, which runs on the thread that polls that
        // line. Each counter is therefore written by one thread only.
        int answered = 0;
        int other = 0;
        std::unique_ptr<Endpoint> e;
    } lines[2];
    for (Line& l : lines) {
        l.e.reset(new Endpoint([&l](const Event& ev) {
            if (ev.matched && ev.kind == Event::kComplexAck)
                ++l.answered;
            else
                ++l.other;
        }));
        ASSERT_EQ(l.e->SetUp("lo"), "");
        l.e->SetAccepting(true);
        ASSERT_TRUE(l.e->Bind(1234));
    }
    const int kRounds = 40;
    // Each round sends one read and polls until its invoke id is free. A 10 s wall-clock deadline
    // bounds both the rounds and the final wait for all kRounds answers.
    auto run = [&](Line* l) {
        ReadPropertyRequest r;
        r.object = {0, 5};
        r.property = 85;
        int64_t end = testnet::nowMs() + 10000;
        for (int i = 0; i < kRounds && testnet::nowMs() < end; ++i) {
            uint8_t id = l->e->ReadProperty(1234, r);
            while (id && !l->e->InvokeIdFree(id) && testnet::nowMs() < end)
                l->e->Poll(2);
        }
        while (l->answered < kRounds && testnet::nowMs() < end)
            l->e->Poll(2);
    };
    std::thread t0(run, &lines[0]), t1(run, &lines[1]);
    t0.join();
    t1.join();
    stop = true;
    responder.join();
    for (Line& l : lines) {
        // Each line counted exactly its own 40 answers and nothing else, so no answer went to the
        // wrong line.
        EXPECT_EQ(l.answered, kRounds);
        EXPECT_EQ(l.other, 0);
    }
}
