// Control-station lines of the built IEC 101 plug-in under the host stand-in,
// against the test peer as secondary stations (scripted answers, silence,
// stray and garbled frames) over loopback TCP and a pty pair: bring-up, class
// polls, repetitions and loss, status and channel tags, scheduling, the
// receiver's refusals, listen mode and the reserve server.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "iec101_pu_util.h"
#include "proc_util.h"

namespace {

using iec101peer::asdu;
using iec101peer::Bytes;
using iec101peer::cat;
using iec101peer::Frame;
using iec101peer::hex;
using iec101peer::le;
using iec101peer::unhex;
using iec101test::DeadlineClock;
using iec101test::KpLine;
using iec101test::KpLineConfig;
using namespace iec101pu;

}  // namespace

// Bring-up 0x49, 0x40, then 0x7B/0x5B alternating (0x7A/0x5A while ACD), a
// byte-identical repetition after t1, `repeat` 3 giving four sends and the
// loss, then the recovery; the status tag 0 after connect, 1 on the link
// reset, 0 on the loss and on disconnect, 1 on recovery; the channel tag; all
// frames decode in tshark.  Over TCP and a pty pair.
TEST(Iec101PuLink, BringUpPollsRepetitionsLossAndTags)
{
    for (bool pty : {false, true}) {
        SCOPED_TRACE(pty ? "pty" : "tcp");
        DeadlineClock clock;
        KpLineConfig c = PuConfig({device(1, 1, {tag(301, 301), tag(302, 302)})});
        c.pty = pty;
        c.t1 = 10000;   // only the test's clock lets an answer time pass
        KpLine line(c);
        iec101peer::Peer& p = line.peer();
        kvohost::Host& h = line.host();
        const uint64_t s0 = h.seq();
        ASSERT_TRUE(line.start());
        EXPECT_EQ(line.nextFrame(), Req(0x49, 1));
        EXPECT_TRUE(WaitValue(h, 301, 0, s0));
        EXPECT_TRUE(WaitValue(h, 302, 1, s0));   // Connect: main channel
        const uint64_t s1 = h.seq();
        EXPECT_EQ(line.ask(p.linkStatus(1)), Req(0x40, 1));
        EXPECT_EQ(line.ask(p.ack(1)), Req(0x7B, 1));
        EXPECT_TRUE(WaitValue(h, 301, 1, s1));
        EXPECT_TRUE(WaitValue(h, 302, 1, s1));
        EXPECT_TRUE(line.traced("Восстановление КП:1/1. Состояние основной", s1, 5000));
        EXPECT_EQ(line.ask(p.noData(1)), Req(0x5B, 1));
        EXPECT_EQ(line.ask(p.noData(1, true)), Req(0x7A, 1));
        EXPECT_EQ(line.ask(p.ack(1, true)), Req(0x5A, 1));
        EXPECT_EQ(line.ask(p.answerData(1, asdu(1, 1, 3, 1, {0x07, 0x00, 0x01}, kLen))), Req(0x7B, 1));
        // silence: three byte-identical repetitions, then the loss
        const uint64_t s2 = h.seq();
        for (int i = 0; i < 3; ++i) {
            clock.advance(10100);
            EXPECT_EQ(line.nextFrame(), Req(0x7B, 1)) << i;
        }
        clock.advance(10100);
        EXPECT_EQ(line.nextFrame(), Req(0x49, 1));
        EXPECT_TRUE(line.traced("Пропадание КП:1/1", s2, 5000));
        EXPECT_TRUE(WaitValue(h, 301, 0, s2));
        // recovery
        const uint64_t s3 = h.seq();
        EXPECT_EQ(line.ask(p.linkStatus(1)), Req(0x40, 1));
        EXPECT_EQ(line.ask(p.ack(1)), Req(0x7B, 1));
        EXPECT_TRUE(WaitValue(h, 301, 1, s3));
        // disconnect
        const uint64_t s4 = h.seq();
        h.stop(5000);
        EXPECT_EQ(Writes(h, 301, s4), std::vector<double>{0});
        EXPECT_EQ(line.tshark(), "");
    }
}

// Phases 102 and 0 do not repeat: an unanswered status request or reset is
// tried again at the station's next turn as a new request.
TEST(Iec101PuLink, NoRepetitionBeforeTheLinkIsUp)
{
    DeadlineClock clock;
    KpLine line(PuConfig({device(1, 1)}));
    iec101peer::Peer& p = line.peer();
    ASSERT_TRUE(line.start());
    EXPECT_EQ(line.nextFrame(), Req(0x49, 1));
    clock.advance(1100);
    EXPECT_EQ(line.nextFrame(), Req(0x49, 1));
    EXPECT_EQ(line.ask(p.linkStatus(1)), Req(0x40, 1));
    clock.advance(1100);
    EXPECT_EQ(line.nextFrame(), Req(0x49, 1));
}

// The refusals of the receiver: a frame with PRM (our own request echoed) and
// a frame of another link address, fixed or variable, get nothing and the
// next repetition is the pending request; a wrong common address is mirrored
// with cause byte 0x6E, type 50 with 0x6C, a refused cause with 0x6D; a
// received 44-47 sends nothing back; a header-short frame is dropped.
TEST(Iec101PuLink, Refusals)
{
    DeadlineClock clock;
    KpLine line(PuConfig({device(1, 1)}));
    iec101peer::Peer& p = line.peer();
    ASSERT_TRUE(line.start());
    EXPECT_EQ(line.nextFrame(), Req(0x49, 1));
    EXPECT_EQ(line.ask(p.linkStatus(1)), Req(0x40, 1));
    EXPECT_EQ(line.ask(p.ack(1)), Req(0x7B, 1));

    uint64_t s = 0;
    struct Stray {
        const char* name;
        Bytes frame;
        const char* text;
    };
    const Stray strays[] = {
        {"echo of our request", unhex(Req(0x7B, 1)), "Прм PRM != 0 (сообщение от первичной станции). Обрабатывать не буду"},
        {"fixed, other link", p.noData(2), "Прм Разные LINK_ADDRESS в кадре и описателе канала. 2-1. Обрабатывать не буду"},
        {"variable, other link", p.answerData(2, asdu(1, 1, 3, 1, {0x07, 0x00, 0x01}, kLen)),
         "Прм Разные номера LINK_ADDRESS в кадре 2-1. Обрабатывать не буду"},
        {"variable with PRM", iec101peer::varFrame(0x53, 1, asdu(1, 1, 3, 1, {0x07, 0x00, 0x01}, kLen), kLen),
         "Прм PRM != 0 (сообщение от первичной станции). Обрабатывать не буду"},
        {"header-short", iec101peer::varFrame(0x08, 1, {0x01, 0x01}, kLen),
         "Несоответствие длины кадра и Объектов информации. 4 6. Обрабатывать не буду"},
    };
    for (const Stray& k : strays) {
        SCOPED_TRACE(k.name);
        std::vector<Frame> f = line.exchange(k.frame, &s);
        EXPECT_TRUE(f.empty()) << (f.empty() ? "" : hex(f[0].raw));
        EXPECT_TRUE(line.traced(k.text, s));
    }
    // the pending request is repeated as it was
    clock.advance(1100);
    EXPECT_EQ(line.nextFrame(), Req(0x7B, 1));

    // A frame of another station (common address) is refused before its
    // function code counts: the mirror is awaited and repeated.  Type and cause
    // are refused after the station's user data has counted as its answer: the
    // mirror goes out once and the polls go on.
    struct Mirror {
        const char* name;
        Bytes asdu;
        uint8_t cause;
        bool repeated;
    };
    const Mirror mirrors[] = {
        {"wrong common address", asdu(1, 1, 3, 9, {0x07, 0x00, 0x01}, kLen), 0x6E, true},
        {"type 50", asdu(50, 1, 3, 1, {0x07, 0x00, 0, 0, 0, 0, 0}, kLen), 0x6C, false},
        {"refused cause", asdu(1, 1, 13, 1, {0x07, 0x00, 0x01}, kLen), 0x6D, false},
    };
    for (const Mirror& k : mirrors) {
        SCOPED_TRACE(k.name);
        std::vector<Frame> f = line.exchange(p.answerData(1, k.asdu), &s);
        // polls of the step may come before or after it
        const Frame* m = nullptr;
        for (const Frame& x : f) {
            if (x.kind == Frame::Variable && !m)
                m = &x;
            else
                EXPECT_EQ(x.kind, Frame::Fixed) << hex(x.raw);
        }
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->c & 0x4F, 0x48);   // the received function code as a primary frame
        Bytes want = k.asdu;
        want[2] = k.cause;
        EXPECT_EQ(hex(m->asdu), hex(want));
        if (k.repeated) {
            // the mirror is the request now: a repetition sends it again
            clock.advance(1100);
            EXPECT_EQ(line.nextFrame(), hex(m->raw));
        }
    }
    // the station refuses an ASDU of ours: nothing back, the next is a poll
    std::vector<Frame> f = line.exchange(p.answerData(1, asdu(45, 1, 0x40 | 46, 1, {0x05, 0x00, 0x81}, kLen)), &s);
    EXPECT_TRUE(line.traced("Прм  <Неизвестный общий адрес станции>. Обрабатывать не буду", s));
    for (const Frame& x : f)
        EXPECT_EQ(x.kind, Frame::Fixed) << hex(x.raw);
    EXPECT_EQ(line.tshark(), "");
}

// Scheduling: common addresses 5, 0 and 7 are polled 0, 2, 0, 2 (slot 1 never).
TEST(Iec101PuLink, RotationSkipsCommonAddressZeroExceptSlotZero)
{
    KpLine line(PuConfig({device(1, 5), device(2, 0), device(3, 7)}));
    ASSERT_TRUE(line.start());
    std::vector<Frame> seen = Serve(line, 16);
    std::vector<uint32_t> polled;
    for (const Frame& f : seen) {
        EXPECT_NE(f.link, 2u) << hex(f.raw);
        if ((f.c & 0x0F) == 11)
            polled.push_back(f.link);
    }
    ASSERT_GE(polled.size(), 4u);
    for (size_t i = 0; i < polled.size(); ++i)
        EXPECT_EQ(polled[i], i % 2 ? 3u : 1u) << i;
}

// A command on the second of two devices sharing a common address pins the
// polls to its link address: its select goes there, and the polls for its
// confirmation stay there until timeTO_TU refuses it with cot 11.
TEST(Iec101PuLink, CommandPinsItsOwnStation)
{
    DeadlineClock clock;
    KpLineConfig c = PuConfig({device(1, 5), device(2, 5, {tag(77, 45, 10, "cmdPass")})}, R"("timeTO_TU": 30, )");
    c.t1 = 100000;
    KpLine line(c);
    kvohost::Host& h = line.host();
    ASSERT_TRUE(line.start());
    Serve(line, 8);
    const uint64_t s = h.seq();
    ASSERT_EQ(h.routeCommand(77, kvohost::Value::integer(1)), 1);
    ASSERT_TRUE(line.traced("Принята команда ТУ(KVO_CMD_PASS). Тег:77 Адр:10 Код:1", s, 5000));
    // user data acknowledged, polls answered "no data"
    auto answer = [&](const Frame& f) {
        return (f.c & 0x0F) == 3 ? line.peer().ack(f.link) : line.peer().noData(f.link);
    };
    std::vector<Frame> seen = Serve(line, 6, answer);
    ASSERT_EQ(seen.size(), 6u);
    bool selected = false;
    for (size_t i = 0; i < seen.size(); ++i) {
        if (i > 0)
            EXPECT_EQ(seen[i].link, 2u) << i << " " << hex(seen[i].raw);
        selected |= seen[i].kind == Frame::Variable && seen[i].link == 2 && seen[i].asdu[0] == 45;
    }
    EXPECT_TRUE(selected);
    clock.advance(31000);
    Serve(line, 2, answer);
    kvohost::Value v;
    ASSERT_TRUE(h.waitTagWrite(1, 77, 5000, &v, s));
    EXPECT_EQ(v.cot, COT_CMD_NACK);
    EXPECT_TRUE(line.traced("Отказ от команды ТУ со стороны ПУ по тайм-ауту. КП:5", s));
}

// Monitor ASDUs of two stations with the same object address land on each
// station's own tag.
TEST(Iec101PuLink, SameObjectAddressOnTwoStations)
{
    KpLine line(PuConfig({device(1, 1, {tag(11, 0, 100)}), device(2, 2, {tag(22, 0, 100)})}));
    kvohost::Host& h = line.host();
    ASSERT_TRUE(line.start());
    const uint64_t s = h.seq();
    Serve(line, 12, [&](const Frame& f) {
        const uint8_t v = f.link == 1 ? 1 : 0;
        return line.peer().answerData(f.link, asdu(1, 1, 3, f.link, cat({le(100, 2), {v}}), kLen));
    });
    EXPECT_TRUE(WaitValue(h, 11, 1, s));
    EXPECT_TRUE(WaitValue(h, 22, 0, s));
    for (double x : Writes(h, 11, s))
        EXPECT_EQ(x, 1);
    for (double x : Writes(h, 22, s))
        EXPECT_EQ(x, 0);
}

// 33 devices: the first 32 are served, the 33rd is traced and never polled.
TEST(Iec101PuLink, ThirtyThreeDevices)
{
    std::vector<std::string> devs;
    for (uint32_t i = 1; i <= 33; ++i)
        devs.push_back(device(i, i, {tag(1000 + i, 301)}));
    KpLine line(PuConfig(devs));
    ASSERT_TRUE(line.start());
    EXPECT_TRUE(line.traced("Устройств на линии 33, обрабатываются первые 32", 0));
    std::vector<Frame> seen = Serve(line, 100);
    bool saw32 = false;
    for (const Frame& f : seen) {
        EXPECT_LE(f.link, 32u);
        saw32 |= f.link == 32;
    }
    EXPECT_TRUE(saw32);
}

// An address that does not fit its field: traced, never polled, no command.
TEST(Iec101PuLink, AddressThatDoesNotFitItsField)
{
    KpLine line(PuConfig({device(1, 1), device(300, 2, {tag(78, 45, 10, "cmdPass")}), device(3, 256)}));
    kvohost::Host& h = line.host();
    ASSERT_TRUE(line.start());
    EXPECT_TRUE(line.traced("Адрес КП:300/2 не помещается в поле адреса (1/1 байт). КП не опрашивается", 0));
    EXPECT_TRUE(line.traced("Адрес КП:3/256 не помещается в поле адреса (1/1 байт). КП не опрашивается", 0));
    for (const Frame& f : Serve(line, 10))
        EXPECT_EQ(f.link, 1u) << hex(f.raw);
    const uint64_t s = h.seq();
    ASSERT_EQ(h.routeCommand(78, kvohost::Value::integer(1)), 1);
    kvohost::Value v;
    ASSERT_TRUE(h.waitTagWrite(1, 78, 5000, &v, s));
    EXPECT_EQ(v.cot, COT_CMD_NACK);
    EXPECT_TRUE(line.traced(
        "Принята команда ТУ(KVO_CMD_PASS). Адрес КП не помещается в поле. Обрабатывать не буду. Тег:78 Код:1", s));
}

// A station whose link address does not fit its field stops no other: first,
// in the middle or last, the two good stations are polled in turn and their
// values reach their tags; nothing goes to the cut address, and the unfit
// station's command is answered 11.  Over TCP and a pty pair.
TEST(Iec101PuLink, UnfitStationAnywhereStopsNoOther)
{
    for (bool pty : {false, true}) {
        for (size_t at = 0; at < 3; ++at) {
            SCOPED_TRACE(std::string(pty ? "pty" : "tcp") + ", unfit station at " + std::to_string(at));
            std::vector<std::string> devs = {device(1, 1, {tag(11, 0, 100)}), device(2, 2, {tag(22, 0, 100)})};
            devs.insert(devs.begin() + static_cast<long>(at), device(300, 5, {tag(78, 45, 10, "cmdPass")}));
            KpLineConfig c = PuConfig(devs);
            c.pty = pty;
            KpLine line(c);
            kvohost::Host& h = line.host();
            const uint64_t s = h.seq();
            ASSERT_TRUE(line.start());
            EXPECT_TRUE(line.traced("Адрес КП:300/5 не помещается в поле адреса (1/1 байт). КП не опрашивается", s));
            std::vector<Frame> seen = Serve(line, 24, [&](const Frame& f) {
                return line.peer().answerData(f.link, asdu(1, 1, 3, f.link, cat({le(100, 2), {1}}), kLen));
            });
            bool polled[3] = {false, false, false};
            for (const Frame& f : seen) {
                ASSERT_TRUE(f.link == 1 || f.link == 2) << hex(f.raw);
                polled[f.link] = true;
            }
            EXPECT_TRUE(polled[1] && polled[2]);
            EXPECT_TRUE(WaitValue(h, 11, 1, s));
            EXPECT_TRUE(WaitValue(h, 22, 1, s));
            const uint64_t s2 = h.seq();
            ASSERT_EQ(h.routeCommand(78, kvohost::Value::integer(1)), 1);
            kvohost::Value v;
            ASSERT_TRUE(h.waitTagWrite(1, 78, 5000, &v, s2));
            EXPECT_EQ(v.cot, COT_CMD_NACK);
            EXPECT_EQ(line.tshark(), "");
        }
    }
}

// Listen mode: not one byte written; the station lives on its own answers and
// is lost after timeTO_0 of silence while the other master's requests keep
// coming.
TEST(Iec101PuLink, ListenMode)
{
    DeadlineClock clock;
    KpLineConfig c = PuConfig({device(1, 1, {tag(301, 301)})}, R"("bMask0001": true, )");
    c.timeTO_0 = 5000;
    KpLine line(c);
    kvohost::Host& h = line.host();
    iec101peer::Peer& p = line.peer();
    ASSERT_TRUE(line.start());
    const uint64_t s = h.seq();
    // the other master's request and the station's answer
    EXPECT_TRUE(line.exchange(cat({p.resetLink(1), p.ack(1)})).empty());
    EXPECT_TRUE(WaitValue(h, 301, 1, s));
    const uint64_t s2 = h.seq();
    for (int i = 0; i < 3; ++i) {
        clock.advance(2000);
        EXPECT_TRUE(line.exchange(p.requestStatus(1)).empty());
    }
    EXPECT_TRUE(line.traced("Пропадание КП:1/1", s2, 5000));
    EXPECT_TRUE(WaitValue(h, 301, 0, s2));
    EXPECT_TRUE(line.settle().empty());
    EXPECT_TRUE(p.received().empty());
}

// Reserve server: nothing written; when main again the stations restart at
// 102.
TEST(Iec101PuLink, ReserveServer)
{
    KpLineConfig c = PuConfig({device(1, 1)});
    c.mainServer = false;
    c.workOnReserve = true;
    KpLine line(c);
    kvohost::Host& h = line.host();
    ASSERT_TRUE(line.start());
    EXPECT_TRUE(line.settle().empty());
    const uint64_t s = h.seq();
    h.setMainServer(true);
    EXPECT_EQ(line.nextFrame(), Req(0x49, 1));
    EXPECT_TRUE(line.traced("Изменение статуса сервера на основной", s, 5000));
}

// Stop, restart on a reserve server, main again: the table is built again on
// the connect and received values still land.
TEST(Iec101PuLink, StopRestartOnReserveMainAgain)
{
    // a restart on a reserve server that may not work there only clears the stop
    KpLineConfig c = PuConfig({device(1, 1, {tag(11, 0, 100)})});
    KpLine line(c);
    kvohost::Host& h = line.host();
    ASSERT_TRUE(line.start());
    Serve(line, 3);
    uint64_t s = h.seq();
    h.sendMessage(1, MSG_LINE_STOP, "");
    ASSERT_TRUE(line.traced("CMek101::ProcessingMessage. MSG_LINE_STOP", s, 5000));
    h.setMainServer(false);
    s = h.seq();
    h.sendMessage(1, MSG_LINE_RESTART, "");
    ASSERT_TRUE(line.traced("CMek101::ProcessingMessage. MSG_LINE_FINISH | MSG_LINE_RESTART", s, 5000));
    h.setMainServer(true);
    ASSERT_TRUE(line.reconnect());
    s = h.seq();
    Serve(line, 8, [&](const Frame& f) {
        return line.peer().answerData(f.link, asdu(1, 1, 3, 1, cat({le(100, 2), {1}}), kLen));
    });
    EXPECT_TRUE(WaitValue(h, 11, 1, s));
}

// examples/default.json: the control-station line links up with the
// controlled-station line; its status and channel tags read 1.
TEST(Iec101PuLink, DefaultExampleLinksUp)
{
    std::string json = iec101test::readFile(std::string(KVO_SOURCE_DIR) + "/examples/default.json");
    ASSERT_EQ(iec101test::replaceAll(json, R"("log": "stderr")", R"("log": "none")"), 1);
    const uint16_t port = iec101test::freePort();
    ASSERT_EQ(iec101test::replaceAll(json, R"("port": 24101)", R"("port": )" + std::to_string(port)), 2);
    auto host = kvohost::Host::fromText(json, iec101test::hostOptions());
    iec101test::DumpOnFailure dump(*host);
    ASSERT_EQ(host->start(), static_cast<int>(host->lineNumbers().size()));
    auto one = [](const kvohost::Value& v) { return v.number() == 1; };
    EXPECT_TRUE(host->waitTagWrite(2, 301, one, 15000));
    EXPECT_TRUE(host->waitTagWrite(2, 302, one, 15000));
    EXPECT_TRUE(host->waitLog("Восстановление КП:1/1. Состояние основной", 5000));
    EXPECT_TRUE(host->stop(5000));
}

// examples/default.json under "kvohost run" with a station whose link address
// does not fit its field first on the control-station line (and an
// interrogation at link-up): the good station links up and the controlled
// station's values reach its tags.
TEST(Iec101PuLink, RunnerWithAnUnfitStationFirst)
{
    iec101test::TempCwd cwd;
    ASSERT_TRUE(cwd.ok());
    std::string json = iec101test::readFile(std::string(KVO_SOURCE_DIR) + "/examples/default.json");
    const uint16_t port = iec101test::freePort();
    ASSERT_EQ(iec101test::replaceAll(json, R"("port": 24101)", R"("port": )" + std::to_string(port)), 2);
    ASSERT_EQ(iec101test::replaceAll(json, R"("module": "Iec101Pu",)", R"("module": "Iec101Pu", "timeOz": 0,)"), 1);
    const size_t devs = json.find(R"("devices": [)", json.find(R"("module": "Iec101Pu")"));
    ASSERT_NE(devs, std::string::npos);
    json.insert(devs + std::string(R"("devices": [)").size(),
                R"( { "properties": { "linkAddress": 300, "asduAddressIn": 5, "asduAddressOut": 1 }, "tags": [] },)");
    cwd.writeIni(json, "line.json");
    cwd.writeIni("DEBUG_MASK=C03F\n");
    testproc::Proc runner;
    ASSERT_TRUE(runner.start({std::string(KVO_BIN_DIR) + "/kvohost", "run", "line.json", "--for", "120",
                              "--plugin-dir", KVO_LIB_DIR}));
    EXPECT_TRUE(runner.waitFor("Запись в архив N211 ", 30000)) << runner.output();
    EXPECT_TRUE(runner.waitFor("Запись в архив N212 ", 30000)) << runner.output();
    runner.stop();
    const std::string& out = runner.output();
    EXPECT_NE(out.find("Адрес КП:300/5 не помещается в поле адреса (1/1 байт). КП не опрашивается"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Восстановление КП:1/1. Состояние основной"), std::string::npos) << out;
}

// Disconnect writes status 0 for every alive station, the first one with
// common address 0 included (the wrap polls it).
TEST(Iec101PuLink, DisconnectWritesEveryAliveStation)
{
    KpLine line(PuConfig({device(1, 0, {tag(301, 301)}), device(2, 5, {tag(302, 301)})}));
    kvohost::Host& h = line.host();
    const uint64_t s0 = h.seq();
    ASSERT_TRUE(line.start());
    Serve(line, 4);
    ASSERT_TRUE(WaitValue(h, 301, 1, s0));
    ASSERT_TRUE(WaitValue(h, 302, 1, s0));
    const uint64_t s = h.seq();
    h.stop(5000);
    EXPECT_EQ(Writes(h, 301, s), std::vector<double>{0});
    EXPECT_EQ(Writes(h, 302, s), std::vector<double>{0});
    EXPECT_TRUE(line.traced("Пропадание КП:1/0", s));
}

// A stop drops the queued commands, each answered cot 11 once.
TEST(Iec101PuLink, StopAnswersQueuedCommands)
{
    KpLine line(PuConfig({device(1, 5, {tag(77, 45, 10, "cmdPass"), tag(78, 46, 11, "cmdPass")})}));
    kvohost::Host& h = line.host();
    ASSERT_TRUE(line.start());
    Serve(line, 3);
    const uint64_t s = h.seq();
    ASSERT_EQ(h.routeCommand(77, kvohost::Value::integer(1)), 1);
    ASSERT_EQ(h.routeCommand(78, kvohost::Value::integer(0)), 1);
    ASSERT_TRUE(line.traced("Принята команда ТУ(KVO_CMD_PASS). Тег:78 Адр:11 Код:0", s, 5000));
    h.sendMessage(1, MSG_LINE_STOP, "");
    ASSERT_TRUE(h.waitTagWrite(1, 78, 5000, nullptr, s));
    for (uint32_t id : {77u, 78u}) {
        size_t n = 0;
        for (const kvohost::TagWriteRecord& w : h.tagWrites())
            if (w.seq > s && w.tagId == id) {
                ++n;
                EXPECT_EQ(w.value.cot, COT_CMD_NACK);
            }
        EXPECT_EQ(n, 1u) << id;
    }
}
