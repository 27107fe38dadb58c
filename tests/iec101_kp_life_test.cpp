// The controlled station's set-up and link life: the station status tag
// following the link deadline, a reserve server's silence and its unstamped
// status, channel changes completed by the step, ListenMode, a connection
// after a stop that no restart rebuilt, a restart before the end, and a line
// with more devices than the station arrays (in-process: the set-up's lists
// and the answer time taken after Init).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "iec101_station_util.h"

using namespace iec101test;
using iec101peer::asdu;
using iec101peer::cat;
using iec101peer::fixedFrame;
using iec101peer::hex;
using iec101peer::le;
using iec101peer::unhex;
using iec101peer::varFrame;

namespace {

const char kAck[] = "10 00 01 01 16";
const char kNoData[] = "10 09 01 0A 16";
const iec101peer::Lengths kLen;

const char kTags[] = R"([
    { "id": 101, "kind": "value", "properties": { "function": 301 } },
    { "id": 102, "kind": "value", "properties": { "function": 302 } },
    { "id": 1100, "kind": "value", "properties": { "no": 100 } },
    { "id": 3001, "kind": "pass", "properties": { "no": 10, "function": 1 }, "value": 1 },
    { "id": 2001, "kind": "cmdSource", "properties": { "no": 5 } } ])";

KpLineConfig Config(const std::string& module = "Iec101Kp", const std::string& props = "")
{
    KpLineConfig c;
    c.module = module;
    c.tags = kTags;
    c.lineProps = props;
    c.deviceProps = R"("linkAddress": 1, "asduAddressIn": 1, "asduAddressOut": 1)";
    return c;
}

Bytes Class(iec101peer::Peer& p) { return fixedFrame(p.primaryC(11, true), 1, kLen); }

// A status write of tag: value b, stamped or not.
std::function<bool(const kvohost::Value&)> Status(bool b, bool stamped)
{
    return [b, stamped](const kvohost::Value& v) { return v.b == (b ? 1 : 0) && (v.dt != 0) == stamped; };
}

}  // namespace

// No frame for timeTO_0: the station status 0 (stamped) and "Пропадание";
// frames again: 1 and "Восстановление".
TEST(Iec101KpLife, StationStatusFollowsTheLinkDeadline)
{
    DeadlineClock clock;
    KpLine line(Config());
    ASSERT_TRUE(line.start());
    kvohost::Host& h = line.host();
    uint64_t s = h.seq();
    EXPECT_EQ(line.ask(line.peer().resetLink(1)), kAck);
    ASSERT_TRUE(h.waitTagWrite(1, 101, Status(true, true), 3000, nullptr, s));
    EXPECT_TRUE(h.waitTagWrite(1, 102, Status(true, true), 3000, nullptr, s));
    EXPECT_TRUE(line.traced("Восстановление КП:1. Состояние основной", s, 3000));
    s = h.seq();
    clock.advance(61000);
    ASSERT_TRUE(h.waitTagWrite(1, 101, Status(false, true), 3000, nullptr, s));
    EXPECT_TRUE(line.traced("Пропадание КП:1", s, 3000));
    s = h.seq();
    EXPECT_EQ(line.ask(line.peer().requestStatus(1)), "10 0B 01 0C 16");
    EXPECT_TRUE(h.waitTagWrite(1, 101, Status(true, true), 3000, nullptr, s));
}

// A reserve server answers nothing; the change to reserve and back resets
// the link state and writes 0 without a time stamp to the station status.
TEST(Iec101KpLife, ReserveServerIsSilent)
{
    for (const char* module : {"Iec101Kp", "Iec101Bal"}) {
        SCOPED_TRACE(module);
        KpLineConfig c = Config(module);
        c.workOnReserve = true;
        c.t1 = 100;
        KpLine line(c);
        ASSERT_TRUE(line.start());
        kvohost::Host& h = line.host();
        iec101peer::Peer& p = line.peer();
        const bool bal = std::string(module) == "Iec101Bal";
        if (bal) {
            ASSERT_EQ(line.nextFrame(), "10 40 01 41 16");
        } else {
            ASSERT_EQ(line.ask(p.resetLink(1)), kAck);
        }
        uint64_t s = h.seq();
        h.setMainServer(false);
        ASSERT_TRUE(line.traced("Изменение статуса сервера на резервный", s, 3000));
        EXPECT_TRUE(h.waitTagWrite(1, 101, Status(false, false), 3000, nullptr, s));
        // what was sent before the change
        line.settle();
        // nothing, whatever comes and however long (several t1)
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(line.exchange(p.resetLink(1)).empty());
            EXPECT_TRUE(line.exchange(Class(p)).empty());
        }
        EXPECT_EQ(line.nextFrame(300), "none");
        s = h.seq();
        h.setMainServer(true);
        ASSERT_TRUE(line.traced("Изменение статуса сервера на основной", s, 3000));
        EXPECT_TRUE(h.waitTagWrite(1, 101, Status(false, false), 3000, nullptr, s));
        if (bal) {
            EXPECT_EQ(line.nextFrame(), "10 40 01 41 16");
        } else {
            EXPECT_EQ(line.ask(p.resetLink(1)), kAck);
            EXPECT_EQ(line.ask(Class(p)), kNoData);
        }
        EXPECT_EQ(line.tshark(), "");
    }
}

// ListenMode: nothing is written in either mode, whatever is received.
TEST(Iec101KpLife, ListenModeWritesNothing)
{
    for (const char* module : {"Iec101Kp", "Iec101Bal"}) {
        SCOPED_TRACE(module);
        KpLineConfig c = Config(module, R"("bMask0001": true, "timeOz": 0, "timeSynT": 1, "timeKvCikl": 1, )");
        c.t1 = 100;
        KpLine line(c);
        ASSERT_TRUE(line.start());
        iec101peer::Peer& p = line.peer();
        // a balanced peer's frames carry DIR
        const uint8_t dir = std::string(module) == "Iec101Bal" ? 0x80 : 0;
        auto user = [&](const Bytes& a) { return varFrame(static_cast<uint8_t>(dir | p.primaryC(3, true)), 1, a, kLen); };
        auto cls = [&] { return fixedFrame(static_cast<uint8_t>(dir | p.primaryC(11, true)), 1, kLen); };
        p.resetFcb();
        const uint64_t s = line.host().seq();
        EXPECT_TRUE(line.exchange(fixedFrame(static_cast<uint8_t>(dir | 0x40), 1, kLen)).empty());
        EXPECT_TRUE(line.exchange(cls()).empty());
        EXPECT_TRUE(line.exchange(user(asdu(100, 1, 6, 1, unhex("00 00 14"), kLen))).empty());
        EXPECT_TRUE(line.exchange(cls()).empty());
        EXPECT_TRUE(line.exchange(user(asdu(45, 1, 6, 1, unhex("05 00 81"), kLen))).empty());
        EXPECT_TRUE(line.exchange(cls()).empty());
        EXPECT_EQ(line.nextFrame(500), "none");
        EXPECT_TRUE(line.host().waitLog("Прм Тип:100/6 КП:1 Адр:0Общий опрос", 0, nullptr, s));
        EXPECT_TRUE(p.received().empty());
    }
}

// A stop empties the role's lists; a restart on a reserve server only clears
// the stop; the connection once the server is main again reads the tags
// first: values are delivered, commands taken, interrogations answered.
TEST(Iec101KpLife, ConnectAfterStopReadsTheTags)
{
    KpLine line(Config());
    ASSERT_TRUE(line.start());
    kvohost::Host& h = line.host();
    ASSERT_EQ(line.ask(line.peer().resetLink(1)), kAck);
    uint64_t s = h.seq();
    h.sendMessage(1, MSG_LINE_STOP);
    ASSERT_TRUE(line.traced("CMek101::ProcessingMessage. MSG_LINE_STOP", s, 3000));
    h.setMainServer(false);
    ASSERT_TRUE(line.traced("Изменение статуса сервера в режим резервного", s, 3000));
    s = h.seq();
    h.sendMessage(1, MSG_LINE_RESTART);
    ASSERT_TRUE(line.traced("CMek101::ProcessingMessage. MSG_LINE_FINISH | MSG_LINE_RESTART", s, 3000));
    EXPECT_FALSE(line.traced("Инициализация канала КП выполнена", s));
    h.setMainServer(true);
    ASSERT_TRUE(line.reconnect());
    EXPECT_TRUE(line.traced("Инициализация канала КП выполнена", s));

    iec101peer::Peer& p = line.peer();
    p.resetFcb();
    ASSERT_EQ(line.ask(p.resetLink(1)), kAck);
    ASSERT_EQ(line.ask(Class(p)), kNoData);
    ASSERT_EQ(line.ask(Class(p)), "68 09 09 68 08 01 46 01 04 01 00 00 00 55 16");
    s = h.seq();
    EXPECT_EQ(line.ask(p.userData(1, asdu(1, 1, 3, 1, unhex("64 00 01"), kLen))), kAck);
    EXPECT_TRUE(h.waitTagWrite(1, 1100, 3000, nullptr, s));
    EXPECT_EQ(line.ask(p.userData(1, asdu(45, 1, 6, 1, unhex("05 00 81"), kLen))), kAck);
    EXPECT_EQ(line.ask(Class(p)), hex(varFrame(0x08, 1, asdu(45, 1, 7, 1, unhex("05 00 81"), kLen), kLen)));
    EXPECT_EQ(line.ask(p.userData(1, asdu(100, 1, 6, 1, unhex("00 00 14"), kLen))), kAck);
    EXPECT_EQ(line.ask(Class(p)), "68 09 09 68 08 01 64 01 07 01 00 00 14 8A 16");
    EXPECT_EQ(line.ask(Class(p)), hex(varFrame(0x08, 1, asdu(1, 1, 20, 1, unhex("0A 00 01"), kLen), kLen)));
    EXPECT_FALSE(line.traced("ТУ не описано в базе. Команду обрабатывать не буду", s));
    EXPECT_EQ(line.tshark(), "");
}

// A restart message and then the end of the line: the command map is freed
// once (the sanitizers watch), and the restarted line takes commands.
TEST(Iec101KpLife, RestartThenFinish)
{
    KpLine line(Config());
    ASSERT_TRUE(line.start());
    kvohost::Host& h = line.host();
    const uint64_t s = h.seq();
    h.sendMessage(1, MSG_LINE_RESTART);
    ASSERT_TRUE(line.reconnect());
    EXPECT_TRUE(line.traced("Инициализация канала КП выполнена", s));
    iec101peer::Peer& p = line.peer();
    p.resetFcb();
    ASSERT_EQ(line.ask(p.resetLink(1)), kAck);
    EXPECT_EQ(line.ask(p.userData(1, asdu(45, 1, 6, 1, unhex("05 00 81"), kLen))), kAck);
    EXPECT_FALSE(line.traced("ТУ не описано в базе. Команду обрабатывать не буду", s));
    EXPECT_TRUE(h.stop(5000));
    EXPECT_EQ(h.counters().live(), 0u);
}

// A line of a redundancy group (redLine): when another line becomes the
// group's main one, the step completes the channel's move with a stamped 0 on
// the channel status tag; back to main, a stamped 1 and an own interrogation
// request (timeOz 0) at the next class request.
TEST(Iec101KpLife, ChannelStatesWithRedLine)
{
    KpLineConfig c = Config("Iec101Kp", R"("timeOz": 0, )");
    c.redLine = 1;
    c.mainLine = 1;
    c.otherLines = R"(, { "number": 2 })";
    KpLine line(c);
    ASSERT_TRUE(line.start());
    kvohost::Host& h = line.host();
    iec101peer::Peer& p = line.peer();
    const std::string giRequest = hex(varFrame(0x08, 1, asdu(100, 1, 6, 1, unhex("00 00 14"), kLen), kLen));
    uint64_t s = h.seq();
    ASSERT_EQ(line.ask(p.resetLink(1)), kAck);
    ASSERT_TRUE(h.waitTagWrite(1, 102, Status(true, true), 3000, nullptr, s));
    EXPECT_TRUE(line.traced("Восстановление КП:1. Состояние основной", s, 3000));
    ASSERT_EQ(line.ask(Class(p)), kNoData);
    ASSERT_EQ(line.ask(Class(p)), "68 09 09 68 08 01 46 01 04 01 00 00 00 55 16");
    EXPECT_EQ(line.ask(Class(p)), giRequest);
    EXPECT_EQ(line.ask(Class(p)), kNoData);

    s = h.seq();
    ASSERT_TRUE(h.setMainLine(2));
    ASSERT_TRUE(line.traced("Стать резервным", s, 3000));
    EXPECT_TRUE(line.traced("Изменение статуса канала на резервный. КП:1", s, 3000));
    EXPECT_TRUE(h.waitTagWrite(1, 102, Status(false, true), 3000, nullptr, s));
    EXPECT_EQ(line.ask(Class(p)), kNoData);

    s = h.seq();
    ASSERT_TRUE(h.setMainLine(1));
    ASSERT_TRUE(line.traced("Стать основным", s, 3000));
    EXPECT_TRUE(line.traced("Изменение статуса канала на основной. КП:1", s, 3000));
    EXPECT_TRUE(h.waitTagWrite(1, 102, Status(true, true), 3000, nullptr, s));
    EXPECT_EQ(line.ask(Class(p)), giRequest);
    EXPECT_EQ(line.ask(Class(p)), kNoData);
    // the station status stayed up throughout
    EXPECT_FALSE(h.waitTagWrite(1, 101, Status(false, true), 0, nullptr, 0));
    EXPECT_EQ(line.tshark(), "");
}

// In-process: the channel's transitional states write nothing; the step
// completes them once the link is up, with their status writes.
TEST(Iec101KpLife, BecomingMainOrReserve)
{
    Station st("Iec101Kp", std::string(R"([ { "properties": { "linkAddress": 1, "asduAddressIn": 1 }, "tags": )") +
                               kTags + " } ]");
    ASSERT_TRUE(st.ok());
    kvohost::Host& h = st.host();
    CDevKp* kp = st.kp();
    iec101peer::Peer p;
    // the first step notes the main server; a frame, and the link comes up
    kp->ThreadKpMek101();
    st.feed(p.resetLink(1));
    kp->ThreadKpMek101();
    ASSERT_EQ(st.block()->bAlive, 1);
    for (uint8_t state : {M101_CHAN_TO_RESERVE, M101_CHAN_TO_MAIN}) {
        SCOPED_TRACE(static_cast<int>(state));
        st.block()->chanState = state;
        const uint64_t s = h.seq();
        st.feed(p.userData(1, asdu(1, 1, 3, 1, unhex("64 00 01"), kLen)));
        EXPECT_FALSE(h.waitTagWrite(1, 1100, 0, nullptr, s));
        EXPECT_TRUE(h.waitLog("РК. Зн-е для записи N1100", 0, nullptr, s));
        kp->ThreadKpMek101();
        const bool main = state == M101_CHAN_TO_MAIN;
        EXPECT_EQ(st.block()->chanState, main ? M101_CHAN_MAIN : M101_CHAN_RESERVE);
        EXPECT_TRUE(h.waitTagWrite(1, 102, Status(main, true), 0, nullptr, s));
    }
}

// In-process: 33 devices.  Every device's input, output and command tags are
// taken; the status and rate tags of the 33rd have no place (traced).  The
// answer time is the one Init read.
TEST(Iec101KpLife, SetUpOf33Devices)
{
    std::string devices = "[";
    for (int i = 0; i < 33; ++i) {
        if (i)
            devices += ", ";
        const std::string n = std::to_string(i);
        devices += R"({ "properties": { "linkAddress": 1, "asduAddressIn": 1 }, "tags": [
            { "id": )" + std::to_string(1000 + i) + R"(, "kind": "value", "properties": { "no": )" + std::to_string(100 + i) +
                   R"( } },
            { "id": )" + std::to_string(2000 + i) + R"(, "kind": "cmdSource", "properties": { "no": )" + std::to_string(i) +
                   R"( } },
            { "id": )" + std::to_string(3000 + i) + R"(, "kind": "pass", "properties": { "no": )" + std::to_string(200 + i) +
                   R"(, "function": 1 }, "value": 1 },
            { "id": )" + std::to_string(4000 + i) + R"(, "kind": "value", "properties": { "function": 301 } } ] })";
    }
    devices += "]";
    Station st("Iec101Kp", devices, R"("t1": 250, )");
    ASSERT_TRUE(st.ok());
    CDevKp* kp = st.kp();
    CCommPrg101* cp = st.commPrg();
    EXPECT_EQ(kp->m_answerTimeout, 250);
    ASSERT_NE(cp->FindDataWr(132), nullptr);
    EXPECT_EQ(cp->FindDataWr(132)->tagId, 1032u);
    EXPECT_EQ(cp->m_DataInList->count(1032), 1u);
    EXPECT_EQ(cp->m_ListData[K101_Ts_0].count(3032), 1u);
    ASSERT_EQ(kp->m_tuInMap.count(32), 1u);
    EXPECT_EQ(kp->m_tuInMap.at(32)->tagId, 2032u);
    EXPECT_EQ(st.block()->kpStateTag[31], 4031u);
    EXPECT_TRUE(st.host().waitLog("Устройство 32 за пределами таблицы из 32 КП. Служебный тег:4032 не привязан", 0));
    // a restart reads them again; the stop empties them
    st.restart();
    EXPECT_EQ(kp->m_tuInMap.count(32), 1u);
    EXPECT_TRUE(kp->SetUp());
    st.obj()->RoleReset();
    EXPECT_TRUE(kp->m_tuInMap.empty());
    EXPECT_FALSE(kp->SetUp());
}
