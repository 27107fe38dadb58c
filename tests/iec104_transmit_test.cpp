// What an IEC 104 controlled station of the built plug-in sends, end to end
// against the test peer over loopback TCP in both TCP roles: each type routed
// goes out spontaneously with its quality and time, interrogations are
// confirmed, answered and terminated, cyclic and background data carry their
// causes, and a command reaches its host tag and ends with the host's answer.
// Every APDU decodes with tshark.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "Host.h"
#include "iec104_link_util.h"
#include "iec104_peer.h"
#include "iec104_peer_asdu.h"

using kvohost::Value;
using namespace iec104test;
using namespace iec104peer;

namespace {

const uint8_t kTypes[] = {1, 2, 3, 4, 9, 10, 11, 12, 13, 14, 15, 30, 31, 34, 35, 36};

// One station (common address 1): a pass tag of each sent type (id 200 + i,
// address 10 + i) and a command source tag (id 300, address 500).
std::string Devices()
{
    std::string tags;
    for (size_t i = 0; i < sizeof kTypes; ++i)
        tags += R"({ "id": )" + std::to_string(200 + i) + R"(, "kind": "pass", "properties": { "function": )" +
                std::to_string(kTypes[i]) + R"(, "no": )" + std::to_string(10 + i) + " } }, ";
    tags += R"({ "id": 300, "kind": "cmdSource", "properties": { "function": 45, "no": 500 } })";
    return R"([ { "properties": { "asduAddress": 1 }, "tags": [ )" + tags + " ] } ]";
}

struct Line : LinkT {
    explicit Line(bool server, const std::string& more = "") : LinkT(server, Devices(), more) {}
};

bool Cause(const PeerAsdu& a, uint8_t type, uint8_t cause)
{
    return a.type == type && a.cause == cause;
}

}  // namespace

// Every type routed leaves with cause 3, its value, quality and time tag.
TEST(Iec104Transmit, SpontaneousEachTypeBothRoles)
{
    for (bool server : {true, false}) {
        SCOPED_TRACE(server ? "server" : "client");
        Line l(server);
        DumpOnFailure dump(*l.host);
        ASSERT_TRUE(l.started());
        // the server's end of initialisation comes first
        if (server) {
            ASSERT_TRUE(l.waitSent([](const PeerAsdu& a) { return Cause(a, 70, 4); }, 1, 0));
        }
        const uint64_t s = l.peer->seq();
        for (size_t i = 0; i < sizeof kTypes; ++i)
            ASSERT_EQ(l.host->routeValue(static_cast<uint32_t>(200 + i), Value::real(1.0).withFlag(i == 4 ? 0x2 : 0)),
                      1);
        ASSERT_TRUE(l.waitSent([](const PeerAsdu& a) { return a.cause == 3; }, sizeof kTypes, s));
        std::set<uint8_t> types;
        for (const PeerAsdu& a : l.sent(s)) {
            SCOPED_TRACE(int(a.type));
            ASSERT_TRUE(a.ok);
            EXPECT_EQ(a.cause, 3);
            EXPECT_EQ(a.ca, 1u);
            ASSERT_EQ(a.objects.size(), 1u);
            size_t i = 0;
            while (i < sizeof kTypes && kTypes[i] != a.type)
                ++i;
            ASSERT_LT(i, sizeof kTypes);
            types.insert(a.type);
            EXPECT_EQ(a.objects[0].ioa, 10 + i);
            uint8_t q = 0;
            const double v = ElementValue(a.type, a.objects[0].element, &q);
            const bool dbl = a.type == 3 || a.type == 4 || a.type == 31;
            EXPECT_EQ(v, dbl ? 2.0 : 1.0);
            EXPECT_EQ(q, i == 4 ? 0x80 : 0);
            if (unsigned at = TimeTagAt(a.type)) {
                const PeerTime t = TimeAt(&a.objects[0].element[at], a.objects[0].element.size() - at);
                EXPECT_FALSE(t.iv);
                EXPECT_LT(t.ms, 60000u);
                EXPECT_LT(t.minute, 60u);
            }
        }
        EXPECT_EQ(types.size(), sizeof kTypes);
        EXPECT_EQ(tsharkCheck(bytesOf(l.peer->apdus()), "."), "");
    }
}

// Interrogation of the station and of groups 1 and 2: confirmation, the
// values as untimed types with the qualifier's cause, termination; group 3
// comes back with P/N and cause 47; VSQ 0x81 and another common address get
// no interrogation answer.
TEST(Iec104Transmit, Interrogation)
{
    Line l(true);
    DumpOnFailure dump(*l.host);
    ASSERT_TRUE(l.started());
    for (size_t i = 0; i < sizeof kTypes; ++i)
        ASSERT_EQ(l.host->routeValue(static_cast<uint32_t>(200 + i), Value::real(1.0)), 1);
    ASSERT_TRUE(l.waitSent([](const PeerAsdu& a) { return a.cause == 3; }, sizeof kTypes, 0));
    // the end of initialisation may follow the values routed at once: it is
    // out before the interrogations, whose answers are counted
    ASSERT_TRUE(l.waitSent([](const PeerAsdu& a) { return Cause(a, 70, 4); }, 1, 0));

    struct Case {
        uint8_t qoi;
        std::vector<uint8_t> types;   // the answer's types, in order
    } cases[] = {
        {20, {1, 3, 9, 11, 13, 15}},
        {21, {1, 3}},
        {22, {9, 11, 13, 15}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.qoi));
        const uint64_t s = l.peer->seq();
        ASSERT_TRUE(l.peer->sendI(EncodeAsdu(100, 6, 1, 0, {c.qoi})));
        ASSERT_TRUE(l.waitSent([](const PeerAsdu& a) { return Cause(a, 100, 10); }, 1, s));
        std::vector<PeerAsdu> sent = l.sent(s);
        ASSERT_EQ(sent.size(), c.types.size() + 2);
        EXPECT_TRUE(Cause(sent.front(), 100, 7));
        EXPECT_EQ(sent.front().objects.at(0).element.at(0), c.qoi);
        size_t objects = 0;
        for (size_t i = 0; i < c.types.size(); ++i) {
            EXPECT_TRUE(Cause(sent[i + 1], c.types[i], c.qoi)) << int(sent[i + 1].type);
            objects += sent[i + 1].objects.size();
        }
        EXPECT_EQ(objects, c.types.size() == 6 ? 16u : c.types.size() == 2 ? 6u : 10u);
    }

    uint64_t s = l.peer->seq();
    ASSERT_TRUE(l.peer->sendI(EncodeAsdu(100, 6, 1, 0, {23})));
    ASSERT_TRUE(l.waitSent([](const PeerAsdu& a) { return a.type == 100; }, 1, s));
    PeerAsdu m = l.sent(s).at(0);
    EXPECT_TRUE(m.pn);
    EXPECT_EQ(m.cause, 47);

    s = l.peer->seq();
    std::vector<uint8_t> sq = EncodeAsdu(100, 6, 1, 0, {20});
    sq[1] = 0x81;
    ASSERT_TRUE(l.peer->sendI(sq));
    ASSERT_TRUE(l.peer->sendI(EncodeAsdu(100, 6, 9, 0, {20})));
    // the foreign address is mirrored (cause 46); nothing answers either
    ASSERT_TRUE(l.waitSent([](const PeerAsdu& a) { return a.pn && a.cause == 46; }, 1, s));
    ASSERT_TRUE(l.peer->sendU(TESTFR_ACT));
    ASSERT_TRUE(l.peer->waitU(TESTFR_CON, 5000, s));
    for (const PeerAsdu& a : l.sent(s))
        EXPECT_TRUE(a.pn) << int(a.type) << "/" << int(a.cause);
    EXPECT_EQ(tsharkCheck(bytesOf(l.peer->apdus()), "."), "");
}

// Cyclic data every timeKvCikl with cause 1; the quasi-cycle's background
// copies with cause 2.
TEST(Iec104Transmit, CyclicAndBackground)
{
    struct Case {
        const char* props;
        uint8_t cause;
    } cases[] = {{R"(, "timeKvCikl": 1)", 1}, {R"(, "bKvCikl": true)", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.props);
        Line l(true, c.props);
        DumpOnFailure dump(*l.host);
        ASSERT_TRUE(l.started());
        ASSERT_EQ(l.host->routeValue(200, Value::real(1.0)), 1);
        ASSERT_EQ(l.host->routeValue(204, Value::real(-7.0)), 1);
        const uint64_t s = l.peer->seq();
        ASSERT_TRUE(l.waitSent([&](const PeerAsdu& a) { return Cause(a, 9, c.cause); }, 1, s, 8000));
        ASSERT_TRUE(l.waitSent([&](const PeerAsdu& a) { return Cause(a, 1, c.cause); }, 1, s, 8000));
        for (const PeerAsdu& a : l.sent(s)) {
            if (a.type == 9 && a.cause == c.cause) {
                uint8_t q = 0;
                EXPECT_EQ(ElementValue(9, a.objects.at(0).element, &q), -7.0);
            }
        }
    }
}

// A command selected and executed by the peer reaches the command source
// tag; the host's answer terminates it (cause 10, or 0x4A for a refusal).
TEST(Iec104Transmit, CommandThroughTheHost)
{
    for (uint8_t answer : {10, 11}) {
        SCOPED_TRACE(int(answer));
        Line l(true, R"(, "timeTO_TU": 5)");
        DumpOnFailure dump(*l.host);
        ASSERT_TRUE(l.started());
        const uint64_t h = l.host->seq();
        uint64_t s = l.peer->seq();
        ASSERT_TRUE(l.peer->sendI(EncodeAsdu(45, 6, 1, 500, {0x81})));
        ASSERT_TRUE(l.waitSent([](const PeerAsdu& a) { return Cause(a, 45, 7); }, 1, s));
        s = l.peer->seq();
        ASSERT_TRUE(l.peer->sendI(EncodeAsdu(45, 6, 1, 500, {0x01})));
        ASSERT_TRUE(l.waitSent([](const PeerAsdu& a) { return Cause(a, 45, 7); }, 1, s));
        bool relayed = false;
        for (const kvohost::TagWriteRecord& w : l.host->tagWrites())
            relayed = relayed || (w.seq > h && w.tagId == 300 && w.value.cot == 6);
        EXPECT_TRUE(relayed);
        s = l.peer->seq();
        ASSERT_EQ(l.host->routeAnswer(300, Value::boolean(true).withCot(answer)), 1);
        ASSERT_TRUE(l.waitSent([](const PeerAsdu& a) { return a.type == 45; }, 1, s));
        PeerAsdu end = l.sent(s).at(0);
        EXPECT_EQ(end.cause, 10);
        EXPECT_EQ(end.pn, answer == 11);
        EXPECT_EQ(end.objects.at(0).element.at(0), 0x01);
        EXPECT_EQ(tsharkCheck(bytesOf(l.peer->apdus()), "."), "");
    }
}
