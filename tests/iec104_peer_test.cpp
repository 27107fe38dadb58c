// IEC 104 lines of the built plug-in as a standard peer meets them, end to end
// against the test peer over loopback TCP: a burst acknowledged at w, STOPDT
// after the acknowledgement of everything sent, the broadcast interrogation
// answered by every station, one end of initialisation for each station
// served (none for a device skipped), the clock synchronisation of each
// station, a command refused while another executes, and a command that an
// interrogation waiting for its answers does not hold back.  Every APDU
// decodes with tshark.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Host.h"
#include "iec104_link_util.h"
#include "iec104_peer.h"
#include "iec104_peer_asdu.h"

using kvohost::Value;
using namespace iec104test;
using namespace iec104peer;

namespace {

// Stations of common address 1 .. n, each with the tags `tags` gives it.
std::string Stations(int n, const std::function<std::string(int)>& tags)
{
    std::string d = "[";
    for (int s = 1; s <= n; ++s)
        d += std::string(s > 1 ? ", " : "") + R"({ "properties": { "asduAddress": )" + std::to_string(s) +
             R"( }, "tags": [ )" + tags(s) + " ] }";
    return d + "]";
}

std::string Tag(int id, const char* kind, int function, int no)
{
    return R"({ "id": )" + std::to_string(id) + R"(, "kind": ")" + kind + R"(", "properties": { "function": )" +
           std::to_string(function) + R"(, "no": )" + std::to_string(no) + " } }";
}

// Type 13 (short float, QDS 0) of one object.
std::vector<uint8_t> Float13(uint16_t ca, uint32_t ioa, float v)
{
    uint8_t b[4];
    memcpy(b, &v, sizeof b);
    return EncodeAsdu(13, 3, ca, ioa, {b[0], b[1], b[2], b[3], 0});
}

bool Is(const PeerAsdu& a, uint8_t type, uint8_t cause)
{
    return a.type == type && a.cause == cause;
}

std::string Show(const std::vector<PeerAsdu>& v)
{
    std::string s;
    for (const PeerAsdu& a : v)
        s += std::to_string(a.type) + "/" + std::to_string(a.cause) + (a.pn ? "-" : "") + "@" +
             std::to_string(a.ca) + " ";
    return s;
}

const std::vector<uint8_t> kTime7 = {0x10, 0x27, 0x05, 0x0A, 0x0D, 0x04, 0x1A};

// The common addresses of the ends of initialisation (type 70, cause 4) among
// the APDUs as tshark decodes them, in ascending order.
std::vector<std::string> tsharkEndsOfInitialisation(const std::vector<std::vector<uint8_t>>& apdus)
{
    std::vector<std::string> found;
    for (const std::string& f :
         tsharkFields(apdus, ".", {"iec60870_asdu.typeid", "iec60870_asdu.causetx", "iec60870_asdu.addr"}))
        if (f.rfind("70|4|", 0) == 0)
            found.push_back(f.substr(5));
        else if (f == "tshark failed")
            found.push_back(f);
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace

// A peer bursting 200 I frames with k = 12: each acknowledgement of the line
// covers at most w = 8 of them, and all 200 values reach their tags, in both
// TCP roles.
TEST(Iec104Link, AcknowledgesAtWInABurst)
{
    const std::string devices = Stations(1, [](int) {
        std::string t;
        for (int i = 0; i < 10; ++i)
            t += (i ? ", " : "") + Tag(1000 + i, "value", 13, 100 + i);
        return t;
    });
    for (bool server : {false, true}) {
        SCOPED_TRACE(server ? "line as server" : "line as client");
        LinkT l(server, devices, server ? "" : R"(, "module": "Iec104Pu")");
        DumpOnFailure dump(*l.host);
        ASSERT_TRUE(l.started());
        Peer& p = *l.peer;
        const uint64_t since = l.host->seq();
        for (int i = 0; i < 200; ++i)
            ASSERT_TRUE(p.sendIWindow(Float13(1, 100 + i % 10, static_cast<float>(i)), 12, 20000)) << i;
        ASSERT_TRUE(p.waitAllAcked(20000));
        const std::vector<unsigned> covers = p.ackCovers();
        unsigned total = 0;
        for (unsigned c : covers) {
            EXPECT_LE(c, 8u);
            total += c;
        }
        EXPECT_EQ(total, 200u);
        // every value on its tag
        std::set<std::pair<uint32_t, int>> want;
        for (int i = 0; i < 200; ++i)
            want.insert({1000u + i % 10, i});
        ASSERT_TRUE(l.host->waitUntil(
            [&] {
                std::set<std::pair<uint32_t, int>> got;
                for (const kvohost::TagWriteRecord& w : l.host->tagWrites())
                    if (w.seq > since)
                        got.insert({w.tagId, static_cast<int>(w.value.number())});
                return got == want;
            },
            20000));
    }
}

// STOPDT act with frames of the line unacknowledged: the confirmation waits
// for their acknowledgement, no I frame leaves after it, and a mirror made
// meanwhile waits for STARTDT.
TEST(Iec104Link, StopDtAfterAcknowledgement)
{
    LinkT l(true, Stations(1, [](int) { return Tag(101, "value", 301, 0); }));
    DumpOnFailure dump(*l.host);
    ASSERT_TRUE(l.start());
    Peer& p = *l.peer;
    p.autoAck = false;
    ASSERT_TRUE(p.sendU(STARTDT_ACT));
    ASSERT_TRUE(p.waitU(STARTDT_CON, 5000));
    // the end of initialisation and two mirrors stay unacknowledged
    ASSERT_TRUE(p.sendI(EncodeAsdu(47, 6, 1, 1, {0})));
    ASSERT_TRUE(p.sendI(EncodeAsdu(47, 6, 1, 2, {0})));
    auto isI = [](const Apdu& a) { return a.format() == 'I'; };
    ASSERT_TRUE(p.waitLine(isI, 5000, 3));

    const uint64_t stop = p.seq();
    ASSERT_TRUE(p.sendU(STOPDT_ACT));
    ASSERT_TRUE(p.sendI(EncodeAsdu(47, 6, 1, 3, {0})));   // its mirror must wait
    ASSERT_TRUE(p.sendU(TESTFR_ACT));
    ASSERT_TRUE(p.waitU(TESTFR_CON, 5000, stop));
    EXPECT_TRUE(p.fromLine([](const Apdu& a) { return a.format() == 'U' && a.u() == STOPDT_CON; }, stop).empty());

    ASSERT_TRUE(p.sendS());   // everything the line sent
    ASSERT_TRUE(p.waitU(STOPDT_CON, 5000, stop));
    const uint64_t probe = p.seq();
    ASSERT_TRUE(p.sendU(TESTFR_ACT));
    ASSERT_TRUE(p.waitU(TESTFR_CON, 5000, probe));
    EXPECT_TRUE(p.fromLine(isI, stop).empty());

    ASSERT_TRUE(p.sendU(STARTDT_ACT));
    ASSERT_TRUE(p.waitU(STARTDT_CON, 5000, probe));
    ASSERT_TRUE(p.waitLine(isI, 5000, 1, probe));
    const std::vector<Apdu> after = p.fromLine(nullptr, probe);
    size_t con = after.size(), mirror = after.size();
    for (size_t i = 0; i < after.size(); ++i) {
        if (after[i].format() == 'U' && after[i].u() == STARTDT_CON)
            con = i;
        if (after[i].format() == 'I')
            mirror = i;
    }
    ASSERT_LT(mirror, after.size());
    EXPECT_LT(con, mirror);
    const PeerAsdu m = DecodeAsdu(after[mirror].asdu());
    EXPECT_EQ(m.type, 47);
    EXPECT_TRUE(m.pn);
    EXPECT_EQ(m.cause, 44);
    EXPECT_EQ(m.objects.size(), 0u);   // the unknown type's object is not decoded
    EXPECT_FALSE(p.closed());
    EXPECT_EQ(tsharkCheck(bytesOf(p.apdus()), "."), "");
}

// An interrogation to the broadcast address on a line of three stations:
// each answers under its own common address, confirmation, data and
// termination, one station after the other.
TEST(Iec104Stations, BroadcastInterrogation)
{
    LinkT l(true, Stations(3, [](int s) { return Tag(200 + s, "pass", 1, 10); }));
    DumpOnFailure dump(*l.host);
    ASSERT_TRUE(l.started());
    for (int s = 1; s <= 3; ++s)
        ASSERT_EQ(l.host->routeValue(200 + s, Value::boolean(s != 2)), 1);
    ASSERT_TRUE(l.waitSent([](const PeerAsdu& a) { return Is(a, 1, 3); }, 3, 0));
    // each station's end of initialisation may follow the values routed at
    // once: all of it is out before the interrogation
    ASSERT_TRUE(l.waitSent([](const PeerAsdu& a) { return Is(a, 70, 4); }, 3, 0));

    const uint64_t s = l.peer->seq();
    ASSERT_TRUE(l.peer->sendI(EncodeAsdu(100, 6, 0xFFFF, 0, {20})));
    ASSERT_TRUE(l.waitSent([](const PeerAsdu& a) { return Is(a, 100, 10); }, 3, s));
    const std::vector<PeerAsdu> sent = l.sent(s);
    ASSERT_EQ(sent.size(), 9u) << Show(sent);
    for (int st = 1; st <= 3; ++st) {
        SCOPED_TRACE(st);
        const PeerAsdu* a = &sent[(st - 1) * 3];
        EXPECT_TRUE(Is(a[0], 100, 7) && !a[0].pn) << Show(sent);
        EXPECT_TRUE(Is(a[1], 1, 20)) << Show(sent);
        EXPECT_TRUE(Is(a[2], 100, 10)) << Show(sent);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(a[i].ca, static_cast<uint32_t>(st));
        EXPECT_EQ(a[0].objects.at(0).element.at(0), 20);
        uint8_t q = 0;
        EXPECT_EQ(ElementValue(1, a[1].objects.at(0).element, &q), st != 2 ? 1 : 0);
    }
    EXPECT_EQ(tsharkCheck(bytesOf(l.peer->apdus()), "."), "");
}

// A device whose common address is refused (0, the broadcast address, wider
// than the field) is no station: after STARTDT the server line sends one end
// of initialisation for each station it serves, under that station's address,
// and none for the skipped device, wherever it stands among the devices.
// tshark reads the same types and addresses off the wire.
TEST(Iec104Stations, EndOfInitialisationOnlyForServedStations)
{
    struct Case {
        const char* refused;
        int at;   // its place among the three devices
    };
    for (const Case& c : {Case{"0", 0}, Case{"70000", 1}, Case{"0", 2}, Case{"65535", 0}}) {
        SCOPED_TRACE(std::string("asduAddress ") + c.refused + " at " + std::to_string(c.at));
        std::vector<std::string> devices = {"1", "2"};
        devices.insert(devices.begin() + c.at, c.refused);
        std::string json = "[";
        for (size_t i = 0; i < devices.size(); ++i)
            json += std::string(i ? ", " : "") + R"({ "properties": { "asduAddress": )" + devices[i] +
                    R"( }, "tags": [ )" + Tag(static_cast<int>(300 + i), "pass", 1, 10) + " ] }";
        LinkT l(true, json + "]");
        DumpOnFailure dump(*l.host);
        ASSERT_TRUE(l.started());
        ASSERT_TRUE(l.waitSent([](const PeerAsdu& a) { return Is(a, 70, 4); }, 1, 0));
        // every end of initialisation is queued at once: an interrogation
        // answered after it shows that all of them are out
        const uint64_t gi = l.peer->seq();
        ASSERT_TRUE(l.peer->sendI(EncodeAsdu(100, 6, 2, 0, {20})));
        ASSERT_TRUE(l.waitSent([](const PeerAsdu& a) { return Is(a, 100, 10); }, 1, gi));

        std::vector<uint32_t> inits;
        for (const PeerAsdu& a : l.sent())
            if (Is(a, 70, 4))
                inits.push_back(a.ca);
        std::sort(inits.begin(), inits.end());
        EXPECT_EQ(inits, (std::vector<uint32_t>{1, 2})) << Show(l.sent());
        const std::vector<std::vector<uint8_t>> wire = bytesOf(l.peer->apdus());
        EXPECT_EQ(tsharkCheck(wire, "."), "");
        EXPECT_EQ(tsharkEndsOfInitialisation(wire), (std::vector<std::string>{"1", "2"}));
    }
}

// A control station of three stations synchronises the clock of each under
// its own common address, one after the other; a confirmation counts for the
// station asked only.
TEST(Iec104Stations, ClockSynchronisationOfEachStation)
{
    LinkT l(false, Stations(3, [](int s) { return Tag(100 + s, "value", 1, 10); }),
            R"(, "module": "Iec104Pu", "timeSynT": 600)");
    DumpOnFailure dump(*l.host);
    ASSERT_TRUE(l.started());
    Peer& p = *l.peer;
    auto request = [](uint32_t ca) { return [ca](const PeerAsdu& a) { return Is(a, 103, 6) && a.ca == ca; }; };
    for (uint16_t ca = 1; ca <= 3; ++ca) {
        SCOPED_TRACE(ca);
        ASSERT_TRUE(l.waitSent(request(ca), 1, 0));
        if (ca == 2) {
            // the first station's confirmation again: not the answer awaited
            const uint64_t s = p.seq();
            ASSERT_TRUE(p.sendI(EncodeAsdu(103, 7, 1, 0, kTime7)));
            ASSERT_TRUE(p.sendU(TESTFR_ACT));
            ASSERT_TRUE(p.waitU(TESTFR_CON, 5000, s));
            EXPECT_TRUE(l.sent(s).empty()) << Show(l.sent(s));
        }
        ASSERT_TRUE(p.sendI(EncodeAsdu(103, 7, ca, 0, kTime7)));
    }
    const uint64_t s = p.seq();
    ASSERT_TRUE(p.sendU(TESTFR_ACT));
    ASSERT_TRUE(p.waitU(TESTFR_CON, 5000, s));
    std::vector<uint32_t> asked;
    for (const PeerAsdu& a : l.sent())
        if (a.type == 103)
            asked.push_back(a.ca);
    EXPECT_EQ(asked, (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(tsharkCheck(bytesOf(p.apdus()), "."), "");
}

// While a command executes (relayed, the host has not answered), a second
// select and an execute get a negative confirmation at once; the executing
// command keeps its termination.
TEST(Iec104KpCommand, SecondCommandWhileExecuting)
{
    LinkT l(true, Stations(1, [](int) { return Tag(300, "cmdSource", 45, 500) + ", " + Tag(301, "cmdSource", 45, 501); }),
            R"(, "timeTO_TU": 5)");
    DumpOnFailure dump(*l.host);
    ASSERT_TRUE(l.started());
    Peer& p = *l.peer;
    const uint64_t h = l.host->seq();
    uint64_t s = p.seq();
    ASSERT_TRUE(p.sendI(EncodeAsdu(45, 6, 1, 500, {0x81})));
    ASSERT_TRUE(l.waitSent([](const PeerAsdu& a) { return Is(a, 45, 7); }, 1, s));
    ASSERT_TRUE(p.sendI(EncodeAsdu(45, 6, 1, 500, {0x01})));
    ASSERT_TRUE(l.waitSent([](const PeerAsdu& a) { return Is(a, 45, 7); }, 2, s));
    ASSERT_TRUE(l.host->waitTagWrite(1, 300, [](const Value& v) { return v.cot == 6; }, 5000, nullptr, h));

    const uint64_t second = p.seq();
    ASSERT_TRUE(p.sendI(EncodeAsdu(45, 6, 1, 501, {0x81})));
    ASSERT_TRUE(p.sendI(EncodeAsdu(45, 6, 1, 501, {0x01})));
    ASSERT_TRUE(l.waitSent([](const PeerAsdu& a) { return a.type == 45; }, 2, second));
    for (const PeerAsdu& a : l.sent(second)) {
        EXPECT_TRUE(Is(a, 45, 7) && a.pn) << Show(l.sent(second));
        EXPECT_EQ(a.objects.at(0).ioa, 501u);
    }
    EXPECT_TRUE(l.host->waitLog("Команда ТУ уже исполняется. Новую команду обрабатывать не буду", 0));

    s = p.seq();
    ASSERT_EQ(l.host->routeAnswer(300, Value::boolean(true).withCot(10)), 1);
    ASSERT_TRUE(l.waitSent([](const PeerAsdu& a) { return a.type == 45; }, 1, s));
    const PeerAsdu end = l.sent(s).at(0);
    EXPECT_TRUE(Is(end, 45, 10) && !end.pn);
    EXPECT_EQ(end.objects.at(0).ioa, 500u);
    for (const kvohost::TagWriteRecord& w : l.host->tagWrites())
        EXPECT_FALSE(w.seq > h && w.tagId == 301) << "the refused command reached its tag";
    EXPECT_EQ(tsharkCheck(bytesOf(p.apdus()), "."), "");
}

// A station that answers its interrogation slowly: a command routed while
// the line waits for the termination goes out at once and ends with cause
// 10; the interrogation still ends with its termination and the line goes on
// to the next station.
TEST(Iec104PuCommand, CommandDuringSlowInterrogation)
{
    LinkT l(false, Stations(2, [](int s) { return s == 1 ? Tag(230, "cmdPass", 45, 2001) : Tag(240, "value", 1, 10); }),
            R"(, "module": "Iec104Pu", "timeOz": 600, "timeTO_TU": 5)", R"("t0": 1, "t1": 3, "t2": 1, "t3": 5)",
            "DEBUG_MASK=8032\n");
    DumpOnFailure dump(*l.host);
    ASSERT_TRUE(l.started());
    Peer& p = *l.peer;
    auto gi = [](uint32_t ca) { return [ca](const PeerAsdu& a) { return Is(a, 100, 6) && a.ca == ca; }; };
    ASSERT_TRUE(l.waitSent(gi(1), 1, 0));
    ASSERT_TRUE(p.sendI(EncodeAsdu(100, 7, 1, 0, {20})));

    // the termination is held back while the command runs
    const uint64_t h = l.host->seq();
    uint64_t s = p.seq();
    ASSERT_EQ(l.host->routeCommand(230, Value::boolean(true)), 1);
    ASSERT_TRUE(l.waitSent([](const PeerAsdu& a) { return Is(a, 45, 6); }, 1, s));
    const PeerAsdu select = l.sent(s).at(0);
    EXPECT_EQ(select.objects.at(0).element.at(0), 0x81);
    ASSERT_TRUE(p.sendI(EncodeAsdu(45, 7, 1, 2001, {0x81})));
    s = p.seq();
    ASSERT_TRUE(l.waitSent([](const PeerAsdu& a) { return Is(a, 45, 6); }, 1, s));
    EXPECT_EQ(l.sent(s).at(0).objects.at(0).element.at(0), 0x01);
    ASSERT_TRUE(p.sendI(EncodeAsdu(45, 7, 1, 2001, {0x01})));
    ASSERT_TRUE(p.sendI(EncodeAsdu(45, 10, 1, 2001, {0x01})));
    Value answer;
    ASSERT_TRUE(l.host->waitTagWrite(1, 230, [](const Value& v) { return v.cot == 10 || v.cot == 11; }, 10000,
                                     &answer, h));
    EXPECT_EQ(answer.cot, 10);
    for (const PeerAsdu& a : l.sent())
        EXPECT_FALSE(gi(2)(a)) << "the next station asked before the termination";

    ASSERT_TRUE(p.sendI(EncodeAsdu(100, 10, 1, 0, {20})));
    ASSERT_TRUE(l.waitSent(gi(2), 1, 0));
    EXPECT_FALSE(l.host->waitLog("Сняли с обработки", 0));
    EXPECT_EQ(tsharkCheck(bytesOf(p.apdus()), "."), "");
}
