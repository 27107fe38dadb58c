// IEC 104 lines of the built plug-in against the test's APCI peer over
// loopback TCP, in both TCP roles: the U functions, the window k with
// withheld acknowledgements, acknowledgement by w and t2, t1 and t3 closing
// the connection and the line reopening after t0.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Host.h"
#include "iec104_link_util.h"
#include "iec104_peer.h"
#include "iec104_station_util.h"

using kvohost::Host;
using kvohost::LogEntry;
using kvohost::Value;
using namespace iec104test;
using namespace iec104peer;

namespace {

const char kStatusTag[] = R"([ { "properties": { "asduAddress": 1 }, "tags": [
    { "id": 101, "kind": "value", "properties": { "function": 301, "no": 0 } },
    { "id": 102, "kind": "value", "properties": { "function": 302, "no": 1 } } ] } ])";

// A line of the built plug-in with its status tags and its peer connected.
struct Link : LinkT {
    Link(bool asServer, const std::string& more = "", const char* times = R"("t0": 1, "t1": 3, "t2": 1, "t3": 5)")
        : LinkT(asServer, kStatusTag, more, times)
    {
    }
};

bool IsU(const Apdu& a, uint8_t c1)
{
    return a.format() == 'U' && a.u() == c1;
}

}  // namespace

// U functions end to end in both roles: a server answers STARTDT act with
// con, a client starts data transfer itself; both answer TESTFR act and
// STOPDT act.
TEST(Iec104Link, UFunctionsBothRoles)
{
    for (bool server : {true, false}) {
        SCOPED_TRACE(server ? "line as server" : "line as client");
        Link l(server);
        DumpOnFailure dump(*l.host);
        ASSERT_TRUE(l.start());
        Peer& p = *l.peer;
        if (server) {
            ASSERT_TRUE(p.sendU(STARTDT_ACT));
            EXPECT_TRUE(p.waitU(STARTDT_CON, 3000));
        } else {
            EXPECT_TRUE(p.waitU(STARTDT_ACT, 3000));
        }
        uint64_t s = p.seq();
        ASSERT_TRUE(p.sendU(TESTFR_ACT));
        EXPECT_TRUE(p.waitU(TESTFR_CON, 3000, s));
        // STOPDT con follows once everything the line sent is acknowledged
        s = p.seq();
        ASSERT_TRUE(p.sendS());
        ASSERT_TRUE(p.sendU(STOPDT_ACT));
        EXPECT_TRUE(p.waitU(STOPDT_CON, 3000, s));
        // every U frame of the line is six octets
        for (const Apdu& a : p.fromLine()) {
            if (a.format() == 'U') {
                EXPECT_EQ(a.bytes.size(), 6u);
            }
        }
        EXPECT_FALSE(p.closed());
    }
}

// k: with acknowledgements withheld, the end of initialisation and 11 of 20
// mirrors leave; the line traces its wait, a TESTFR con still leaves, and an
// S frame with N(R) 12 lets the rest go.
TEST(Iec104Link, WindowKHoldsIFrames)
{
    Link l(true);
    DumpOnFailure dump(*l.host);
    ASSERT_TRUE(l.start());
    Peer& p = *l.peer;
    p.autoAck = false;
    ASSERT_TRUE(p.sendU(STARTDT_ACT));
    ASSERT_TRUE(p.waitU(STARTDT_CON, 3000));
    std::vector<Bytes> sent;
    for (uint32_t i = 0; i < 20; ++i) {
        sent.push_back(Asdu(47, 6, 1, 1000 + i));
        ASSERT_TRUE(p.sendI(sent.back()));
    }
    auto isI = [](const Apdu& a) { return a.format() == 'I'; };
    ASSERT_TRUE(p.waitLine(isI, 5000, 12));
    ASSERT_TRUE(l.host->waitLog("Подождем 12 0", 5000));
    std::vector<Apdu> mirrors = p.fromLine(isI);
    ASSERT_EQ(mirrors.size(), 12u);
    EXPECT_EQ(mirrors[0].type(), 70);
    for (size_t i = 1; i < mirrors.size(); ++i) {
        Bytes want = sent[i - 1];
        want[2] = 0x6C;
        EXPECT_EQ(mirrors[i].asdu(), want) << i;
        EXPECT_EQ(mirrors[i].ns(), i);
    }
    uint64_t s = p.seq();
    ASSERT_TRUE(p.sendU(TESTFR_ACT));
    EXPECT_TRUE(p.waitU(TESTFR_CON, 3000, s));
    EXPECT_EQ(p.fromLine(isI).size(), 12u);
    ASSERT_TRUE(p.sendS(12));
    ASSERT_TRUE(p.waitLine(isI, 5000, 21));
    mirrors = p.fromLine(isI);
    EXPECT_EQ(mirrors.size(), 21u);
    for (size_t i = 12; i < mirrors.size(); ++i)
        EXPECT_EQ(mirrors[i].ns(), i);
    EXPECT_FALSE(p.closed());
    // every APDU of both directions decodes
    EXPECT_EQ(tsharkCheck(bytesOf(p.apdus()), "."), "");
}

// w: eight I frames in one write get one S frame with N(R) 8; one more gets
// its S frame once t2 has passed.
TEST(Iec104Link, WAndT2Acknowledge)
{
    Link l(true);
    DumpOnFailure dump(*l.host);
    ASSERT_TRUE(l.start());
    Peer& p = *l.peer;
    ASSERT_TRUE(p.sendU(STARTDT_ACT));
    ASSERT_TRUE(p.waitU(STARTDT_CON, 3000));
    Bytes eight;
    for (uint16_t i = 0; i < 8; ++i)
        eight = Cat(eight, Peer::iFrame(i, 0, Asdu(1, 3, 1, i)));
    p.setVs(8);
    ASSERT_TRUE(p.sendRaw(eight));
    auto isS = [](const Apdu& a) { return a.format() == 'S'; };
    ASSERT_TRUE(p.waitLine(isS, 3000));
    std::vector<Apdu> acks = p.fromLine(isS);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].nr(), 8);
    ASSERT_TRUE(p.sendI(Asdu(1, 3, 1, 8)));
    ASSERT_TRUE(p.waitLine(isS, 5000, 2));
    acks = p.fromLine(isS);
    EXPECT_EQ(acks.back().nr(), 9);
    EXPECT_EQ(acks.size(), 2u);
}

// t1: a STARTDT act left unanswered, and a mirror left unacknowledged, close
// the connection with the t1 text; the link (301) and channel (302) status
// go to 0 and the line reopens after t0, both back at 1.
TEST(Iec104Link, T1ClosesAndReopens)
{
    for (bool server : {false, true}) {
        SCOPED_TRACE(server ? "mirror unacknowledged" : "STARTDT act unanswered");
        Link l(server, "", R"("t0": 1, "t1": 2, "t2": 1, "t3": 5)");
        l.answerStartDt = false;
        DumpOnFailure dump(*l.host);
        ASSERT_TRUE(l.start());
        ASSERT_TRUE(l.host->waitTagWrite(1, 101, [](const Value& v) { return v.number() == 1; }, 3000));
        EXPECT_TRUE(l.host->waitTagWrite(1, 102, [](const Value& v) { return v.number() == 1; }, 3000));
        Peer& p = *l.peer;
        p.autoAck = false;
        if (server) {
            ASSERT_TRUE(p.sendU(STARTDT_ACT));
            ASSERT_TRUE(p.waitU(STARTDT_CON, 3000));
            ASSERT_TRUE(p.sendI(Asdu(47, 6, 1, 5)));
        }
        const uint64_t s = l.host->seq();
        LogEntry e;
        ASSERT_TRUE(l.host->waitLog("Нет подтверждения приема ASDU в течении T1:2. Соединение закрываю", 6000, &e, s));
        EXPECT_EQ(e.level, KVO_TRACE_ERROR);
        EXPECT_TRUE(p.waitClosed(3000));
        EXPECT_TRUE(l.host->waitTagWrite(1, 101, [](const Value& v) { return v.number() == 0; }, 3000, nullptr, s));
        EXPECT_TRUE(l.host->waitTagWrite(1, 102, [](const Value& v) { return v.number() == 0; }, 3000, nullptr, s));
        ASSERT_TRUE(l.reconnect(e.seq));
        EXPECT_TRUE(l.host->waitTagWrite(1, 101, [](const Value& v) { return v.number() == 1; }, 3000, nullptr, e.seq));
        EXPECT_TRUE(l.host->waitTagWrite(1, 102, [](const Value& v) { return v.number() == 1; }, 3000, nullptr, e.seq));
    }
}

// t3: an idle connection gets exactly one TESTFR act; left unanswered, the
// line closes the connection.
TEST(Iec104Link, T3TestsAnIdleConnection)
{
    Link l(false, "", R"("t0": 5, "t1": 2, "t2": 1, "t3": 1)");
    DumpOnFailure dump(*l.host);
    ASSERT_TRUE(l.start());
    Peer& p = *l.peer;
    p.answerTestFr = false;
    ASSERT_TRUE(p.waitU(STARTDT_ACT, 3000));
    ASSERT_TRUE(p.waitU(TESTFR_ACT, 5000));
    LogEntry e;
    ASSERT_TRUE(l.host->waitLog("Нет ответа при тестировании канала. Соединение закрываю", 6000, &e));
    EXPECT_EQ(e.level, KVO_TRACE_ERROR);
    EXPECT_TRUE(p.waitClosed(3000));
    EXPECT_EQ(p.fromLine([](const Apdu& a) { return IsU(a, TESTFR_ACT); }).size(), 1u);
}
