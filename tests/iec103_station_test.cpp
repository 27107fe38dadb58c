// The IEC 103 control station of the built plug-in against the test's
// protection device over loopback TCP and a pty pair: start-up with the link
// reset, the general interrogation and the class polls; clock
// synchronisation; generic reads; repetitions and the loss of a station; two
// stations in rotation; a reserve server.  The answer and phase times pass on
// the test's clock only.
#include <gtest/gtest.h>

#include <cmath>
#include <atomic>
#include <thread>
#include <string>
#include <vector>

#include "iec103_line_util.h"
#include "proc_util.h"

using namespace iec103line;
using iec103peer::asdu;
using iec103peer::cp32;
using iec103peer::Device;
using iec101peer::cat;

namespace {

const char kRestored[] = "Восстановление КП:1. Состояние основной";

// The fixed request of the line with control field c to link address 1.
std::string Req(uint8_t c, uint32_t link = 1) { return hex(iec101peer::fixedFrame(c, link, iec101peer::Lengths())); }

std::vector<std::string> StatusTags() { return {tag103(301, 301), tag103(302, 302)}; }

}  // namespace

// Start-up with timeGgi 0: the link reset answered by E5 sets the station and
// channel tags to 1; ASDU 7 (C 0x73) follows, then class 1 polls while the
// device signals ACD, and the values of the interrogation are written; then
// class 2 polls alternate 0x5B/0x7B.  No second interrogation after it.
TEST(Iec103Station, StartUpInterrogationAndClassPolls)
{
    for (bool pty : {false, true}) {
        SCOPED_TRACE(pty ? "pty" : "tcp");
        DeadlineClock clock;
        LineConfig c;
        c.pty = pty;
        c.props = R"("timeGgi": 0, )";
        std::vector<std::string> tags = StatusTags();
        tags.push_back(tag103(10, 1, 160, 16));   // ASDU 1, FUN 160, INF 16
        tags.push_back(tag103(11, 9, 160, 148, 1));   // ASDU 9, element 1
        c.devices = {device103(1, tags)};
        Line103 line(c);
        Device dev(line.peer());
        Device::Station& st = dev.add(1, 1);
        st.ackE5 = true;
        st.giData.push_back(asdu(1, 0x81, 9, 1, 160, 16, cat({{2}, cp32(10, 15, 30250), {0}})));
        st.giData.push_back(asdu(9, 0x02, 9, 1, 160, 148, {0x10, 0x00, 0x20, 0x00}));
        kvohost::Host& h = line.host();
        const uint64_t s0 = h.seq();
        ASSERT_TRUE(line.start());
        ASSERT_TRUE(dev.serveOne());
        EXPECT_EQ(hex(dev.requests.back().raw), "10 40 01 41 16");
        EXPECT_TRUE(line.waitValue(301, 1, s0));
        EXPECT_TRUE(line.waitValue(302, 1, s0));
        EXPECT_TRUE(line.traced(kRestored, s0));
        ASSERT_TRUE(dev.serveOne());
        EXPECT_EQ(hex(dev.requests.back().raw), "68 09 09 68 73 01 07 81 09 01 FF 00 00 05 16");
        // class 1 polls while ACD: the two values, then the end of the interrogation
        ASSERT_TRUE(dev.serveUntil([&] { return st.class1.empty(); }, 10));
        ASSERT_TRUE(dev.serveOne());   // the last class 1 answer read, a class 2 poll follows
        std::vector<std::string> polls;
        for (int i = 0; i < 4; ++i) {
            ASSERT_TRUE(dev.serveOne());
            polls.push_back(hex(dev.requests.back().raw));
        }
        std::vector<std::string> afterGi;
        for (size_t i = 2; i < dev.requests.size(); ++i)
            afterGi.push_back(hex(dev.requests[i].raw));
        // E5 carries no ACD: class 2 first, whose answer signals class 1 data
        ASSERT_GE(afterGi.size(), 3u);
        EXPECT_EQ(afterGi[0], Req(0x5B));
        EXPECT_EQ(afterGi[1], Req(0x7A));
        EXPECT_EQ(afterGi[2], Req(0x5A));
        EXPECT_EQ(polls[0].substr(3, 2) == "5B" ? polls[1] : polls[0], Req(0x7B));
        EXPECT_NE(polls[0], polls[1]);
        for (const std::string& p : polls)
            EXPECT_TRUE(p == Req(0x5B) || p == Req(0x7B)) << p;
        EXPECT_TRUE(line.waitValue(10, 1, s0));
        EXPECT_TRUE(line.waitValue(11, 32, s0));
        EXPECT_EQ(st.asdus.size(), 1u) << "one interrogation after the link reset";
        std::vector<Bytes> frames;
        for (const Frame& f : dev.requests)
            frames.push_back(f.raw);
        EXPECT_EQ(tshark103(frames, line.dir()), "");
    }
}

namespace {

// Epoch seconds of a received CP56Time2a read as UTC fields.
double Cp56Seconds(const Bytes& t)
{
    struct tm x = {};
    const int ms = t[0] | t[1] << 8;
    x.tm_min = t[2] & 0x3F;
    x.tm_hour = t[3] & 0x1F;
    x.tm_mday = t[4] & 0x1F;
    x.tm_mon = (t[5] & 0x0F) - 1;
    x.tm_year = (t[6] & 0x7F) + 100;
    return static_cast<double>(timegm(&x)) + ms / 1000.0;
}

// The frames of the device's requests as text, from index i on.
std::vector<std::string> Texts(const Device& d, size_t from = 0)
{
    std::vector<std::string> v;
    for (size_t i = from; i < d.requests.size(); ++i)
        v.push_back(hex(d.requests[i].raw));
    return v;
}

}  // namespace

// Clock synchronisation after the link reset: ASDU 6 with L 15 and a time
// within 2 s of the device's clock (UTC with bUTC, else local time plus
// timeOutAdd); ASDU 6 with cause 8 confirms it and class polls follow; FC 1
// refuses it.
TEST(Iec103Station, ClockSynchronisation)
{
    struct Case {
        const char* name;
        bool utc;
        int outAdd;
        bool refuse;
    };
    for (const Case& k : {Case{"UTC", true, 0, false}, Case{"local", false, 0, false},
                          Case{"local plus 120 s", false, 120, false}, Case{"refused", false, 0, true}}) {
        SCOPED_TRACE(k.name);
        DeadlineClock clock;
        LineConfig c;
        c.props = std::string(R"("timeSynT": 3600, "bUTC": )") + (k.utc ? "true" : "false") +
                  R"(, "timeOutAdd": )" + std::to_string(k.outAdd) + ", ";
        c.devices = {device103(1, StatusTags())};
        Line103 line(c);
        Device dev(line.peer());
        Device::Station& st = dev.add(1, 1);
        st.refuseUserData = k.refuse;
        const uint64_t s0 = line.host().seq();
        ASSERT_TRUE(line.start());
        ASSERT_TRUE(dev.serveOne());   // link reset
        ASSERT_TRUE(dev.serveOne());   // ASDU 6
        const Frame& f = dev.requests.back();
        ASSERT_EQ(f.kind, Frame::Variable);
        EXPECT_EQ(f.raw[1], 15);
        EXPECT_EQ(f.c, 0x73);
        ASSERT_EQ(st.asdus.size(), 1u);
        const Bytes& a = st.asdus[0];
        EXPECT_EQ(hex(Bytes(a.begin(), a.begin() + 6)), "06 81 08 01 FF 00");
        const Bytes time(a.begin() + 6, a.end());
        double want = Device::wallMs() / 1000.0;
        if (!k.utc)
            want += 3 * 3600 + k.outAdd;   // the tests' zone is UTC+3
        EXPECT_NEAR(Cp56Seconds(time), want, 2.0);
        EXPECT_EQ(time[3] & 0x80, 0) << "SU 0";
        if (k.refuse) {
            EXPECT_TRUE(line.traced("Ф. Запрос синхронизации времени КП:1. Отрицательная квитанция или услуга не работает", s0));
            ASSERT_TRUE(dev.serveOne());
            EXPECT_EQ(hex(dev.requests.back().raw), Req(0x5B)) << "class polls after the refusal";
            continue;
        }
        // acknowledged: class 1 polls until ASDU 6 with cause 8 comes
        ASSERT_TRUE(dev.serveUntil([&] { return st.class1.empty(); }, 5));
        ASSERT_TRUE(dev.serveOne());
        EXPECT_TRUE(line.traced("Прм Причина прд. <Синхронизация времени>", s0));
        EXPECT_TRUE(line.traced("Запрос данных класса 2 КР:1", s0)) << "back to class polls";
        EXPECT_EQ(line.tracedCount("Ф. Запрос синхронизации времени КП:1. Сняли с обработки по ожиданию подтверждения", s0), 0u);
        EXPECT_EQ(st.asdus.size(), 1u);
    }
}

// A bOpros tag with gin 0x0102 is read with ASDU 21 after the link reset
// (timeGin 0), and the ASDU 10 values are written; on a reserve channel the
// request is taken off the queue.
TEST(Iec103Station, GenericRead)
{
    DeadlineClock clock;
    LineConfig c;
    c.props = R"("timeGin": 0, )";
    c.devices = {device103(1, {tag103(301, 301), tag103(40, 10, 160, 7, 0, 0x0102, true)})};
    Line103 line(c);
    Device dev(line.peer());
    Device::Station& st = dev.add(1, 1);
    st.ginData[0x0102] = {3, 2, 1, 0x01, 0x2C};   // UI, 2 octets, one element: 300
    const uint64_t s0 = line.host().seq();
    ASSERT_TRUE(line.start());
    ASSERT_TRUE(dev.serveUntil([&] { return !st.asdus.empty(); }, 5));
    const std::string req = hex(dev.requests.back().raw);
    EXPECT_EQ(req.substr(0, 11), "68 0D 0D 68");
    EXPECT_EQ(req.substr(15), "01 15 81 2A 01 A0 07 00 01 01 02 01 " + req.substr(req.size() - 5)) << req;
    ASSERT_TRUE(dev.serveUntil([&] { return st.class1.empty(); }, 5));
    EXPECT_TRUE(line.waitValue(40, 300, s0));
    ASSERT_TRUE(dev.serveOne());
    EXPECT_TRUE(line.traced("Запрос данных класса 2 КР:1", s0));
    EXPECT_EQ(st.asdus.size(), 1u);
}

TEST(Iec103Station, GenericReadOnReserveChannelIsDropped)
{
    DeadlineClock clock;
    LineConfig c;
    c.props = R"("timeGin": 0, )";
    c.redLine = 1;
    c.mainLine = 2;
    c.otherLines = R"(, { "number": 2 })";
    c.devices = {device103(1, {tag103(40, 10, 160, 7, 0, 0x0102, true)})};
    Line103 line(c);
    Device dev(line.peer());
    Device::Station& st = dev.add(1, 1);
    const uint64_t s0 = line.host().seq();
    ASSERT_TRUE(line.start());
    ASSERT_TRUE(dev.serveOne());
    EXPECT_TRUE(line.traced("Восстановление КП:1. Состояние резервный", s0));
    ASSERT_TRUE(dev.serveOne());
    EXPECT_TRUE(line.traced("РК. Групповую команду снимаю с очереди на передачу", s0));
    ASSERT_TRUE(dev.serveOne());
    EXPECT_TRUE(st.asdus.empty());
}

// A write failure while the generic read is being sent gives the request up:
// the station is lost and reset, and with only generic reads configured the
// line goes on to class polls instead of resetting the link for ever.
TEST(Iec103Station, WriteFailureInGenericReadGivesItUp)
{
    DeadlineClock clock;
    LineConfig c;
    c.props = R"("timeGin": 0, )";
    c.devices = {device103(1, {tag103(301, 301), tag103(40, 10, 160, 7, 0, 0x0102, true)})};
    Line103 line(c);
    iec101test::WriteFailShim::install(line.host());
    Device dev(line.peer());
    dev.add(1, 1);
    const uint64_t s0 = line.host().seq();
    ASSERT_TRUE(line.start());
    ASSERT_TRUE(dev.serveOne());   // link reset
    ASSERT_TRUE(dev.serveOne());   // class 2 poll: no data, the read is taken
    // the line writes ASDU 21 next: it fails
    iec101test::WriteFailShim::fail = true;
    ASSERT_TRUE(line.host().waitUntil([] { return iec101test::WriteFailShim::failed > 0; }, 5000));
    iec101test::WriteFailShim::fail = false;
    EXPECT_TRUE(line.traced("Пропадание КП:1", s0));
    // a link reset, then class polls: the read is not retried by resets
    ASSERT_TRUE(dev.serveOne());
    EXPECT_EQ(hex(dev.requests.back().raw), "10 40 01 41 16");
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(dev.serveOne());
    const std::vector<std::string> t = Texts(dev, 3);
    for (const std::string& x : t)
        EXPECT_NE(x, "10 40 01 41 16") << "no endless link resets";
}

// Station loss for repeat 0, 1 and 3: the class poll is repeated unchanged
// (same FCB) `repeat` times, then "Пропадание КП:1", TS 0 and a link reset;
// the link reset itself is never repeated.
TEST(Iec103Station, RepetitionsAndLoss)
{
    for (int repeat : {0, 1, 3}) {
        SCOPED_TRACE(repeat);
        DeadlineClock clock;
        LineConfig c;
        c.repeat = repeat;
        c.devices = {device103(1, StatusTags())};
        Line103 line(c);
        Device dev(line.peer());
        dev.add(1, 1);
        const uint64_t s0 = line.host().seq();
        ASSERT_TRUE(line.start());
        ASSERT_TRUE(dev.serveOne());   // link reset
        EXPECT_TRUE(line.waitValue(301, 1, s0));
        const uint64_t s1 = line.host().seq();
        dev.script.push_back(Bytes());   // silence
        ASSERT_TRUE(dev.serveOne());
        const std::string poll = hex(dev.requests.back().raw);
        for (int i = 0; i < repeat; ++i) {
            dev.script.push_back(Bytes());
            clock.advance(10001);
            ASSERT_TRUE(dev.serveOne());
            EXPECT_EQ(hex(dev.requests.back().raw), poll) << "repetition " << i;
        }
        clock.advance(10001);
        EXPECT_TRUE(line.traced("Пропадание КП:1", s1));
        EXPECT_TRUE(line.waitValue(301, 0, s1));
        // the link reset: unanswered, it is not repeated but sent afresh on
        // the station's next turn
        dev.script.push_back(Bytes());
        ASSERT_TRUE(dev.serveOne());
        EXPECT_EQ(hex(dev.requests.back().raw), "10 40 01 41 16");
        EXPECT_EQ(line.tracedCount("Ф:100. Повторная передача. КР:1", s1), static_cast<size_t>(repeat));
    }
}

// Two stations polled in rotation, each by its own address; one in the
// general interrogation keeps the line until its end.
TEST(Iec103Station, TwoStationsInRotation)
{
    DeadlineClock clock;
    LineConfig c;
    c.props = R"("timeGgi": 0, )";
    c.devices = {device103(3, {tag103(301, 301)}), device103(4, {tag103(302, 301)})};
    Line103 line(c);
    Device dev(line.peer());
    Device::Station& a = dev.add(3, 3);
    Device::Station& b = dev.add(4, 4);
    a.giData.push_back(asdu(9, 0x01, 9, 3, 160, 148, {0x08, 0x00}));
    ASSERT_TRUE(line.start());
    // the resets of both, then the interrogation of station 3 with its polls
    ASSERT_TRUE(dev.serveUntil([&] { return !a.asdus.empty() && !b.asdus.empty(); }, 30));
    std::vector<uint32_t> links;
    for (const Frame& f : dev.requests)
        links.push_back(f.link);
    EXPECT_EQ(links[0], 3u);
    EXPECT_EQ(links[1], 4u);
    // from station 3's ASDU 7 to its ASDU 8 only station 3 is asked
    size_t gi3 = 0;
    while (gi3 < dev.requests.size() && !(dev.requests[gi3].kind == Frame::Variable && dev.requests[gi3].link == 3))
        ++gi3;
    ASSERT_LT(gi3, dev.requests.size());
    EXPECT_EQ(dev.requests[gi3].asdu[3], 3) << "common address 3";
    for (size_t i = gi3 + 1; i < gi3 + 3 && i < dev.requests.size(); ++i)
        EXPECT_EQ(dev.requests[i].link, 3u) << "station 3 keeps the line during its interrogation";
    ASSERT_TRUE(dev.serveUntil([&] { return a.class1.empty() && b.class1.empty(); }, 30));
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(dev.serveOne());
    EXPECT_NE(dev.requests[dev.requests.size() - 1].link, dev.requests[dev.requests.size() - 2].link);
}

// A station whose address does not fit its field stops no other: first, in
// the middle or last, the two good stations are reset, interrogated and
// polled in turn, and their values reach their tags; nothing goes to the cut
// address.  Over TCP and a pty pair.
TEST(Iec103Station, UnfitStationAnywhereStopsNoOther)
{
    for (bool pty : {false, true}) {
        for (size_t at = 0; at < 3; ++at) {
            SCOPED_TRACE(std::string(pty ? "pty" : "tcp") + ", unfit station at " + std::to_string(at));
            DeadlineClock clock;
            LineConfig c;
            c.pty = pty;
            c.props = R"("timeGgi": 0, )";
            c.devices = {device103(3, {tag103(301, 301), tag103(31, 9, 160, 148)}),
                         device103(4, {tag103(302, 301), tag103(41, 9, 160, 148)})};
            c.devices.insert(c.devices.begin() + static_cast<long>(at), device103(300, {tag103(303, 301)}));
            Line103 line(c);
            Device dev(line.peer());
            Device::Station& a = dev.add(3, 3);
            Device::Station& b = dev.add(4, 4);
            a.giData.push_back(asdu(9, 0x01, 9, 3, 160, 148, {0x08, 0x00}));
            b.giData.push_back(asdu(9, 0x01, 9, 4, 160, 148, {0x10, 0x00}));
            kvohost::Host& h = line.host();
            const uint64_t s0 = h.seq();
            ASSERT_TRUE(line.start());
            EXPECT_TRUE(line.traced("ReadOpisMagIn. Адрес КП:300 не помещается в поле адреса (1 байт). КП не опрашивается",
                                    s0));
            auto written = [&](uint32_t id) { return h.waitTagWrite(1, id, 0, nullptr, s0); };
            ASSERT_TRUE(dev.serveUntil([&] { return written(31) && written(41); }, 60));
            EXPECT_TRUE(line.waitValue(301, 1, s0));
            EXPECT_TRUE(line.waitValue(302, 1, s0));
            for (double x : line.writes(303, s0))
                EXPECT_EQ(x, 0) << "the unfit station never lives";
            std::vector<Bytes> frames;
            for (const Frame& f : dev.requests) {
                EXPECT_TRUE(f.link == 3 || f.link == 4) << hex(f.raw);
                frames.push_back(f.raw);
            }
            EXPECT_EQ(tshark103(frames, line.dir()), "");
        }
    }
}

// A command the host routes to the line puts nothing on the wire; a server
// that becomes reserve writes nothing more.
TEST(Iec103Station, RoutedCommandAndReserveServerSendNothing)
{
    DeadlineClock clock;
    LineConfig c;
    std::vector<std::string> tags = StatusTags();
    tags.push_back(R"({ "id": 50, "kind": "cmdPass", "properties": { "function": 1, "no": 2 } })");
    c.devices = {device103(1, tags)};
    Line103 line(c);
    Device dev(line.peer());
    dev.add(1, 1);
    kvohost::Host& h = line.host();
    ASSERT_TRUE(line.start());
    ASSERT_TRUE(dev.serveOne());   // link reset
    EXPECT_EQ(line.nextFrame(), Req(0x7B));   // the class poll, left unanswered
    uint64_t s = h.seq();
    ASSERT_EQ(h.routeCommand(50, kvohost::Value::boolean(true)), 1);
    EXPECT_TRUE(line.traced("Принята команда ТУ(KVO_CMD_PASS). Команды не выполняются. Тег:50", s));
    EXPECT_TRUE(line.settle().empty());
    s = h.seq();
    h.setMainServer(false);
    EXPECT_TRUE(line.traced("CMek103::Disconnect. Соединение разорвано", s));
    clock.advance(20000);
    EXPECT_TRUE(line.peer().drain(50).empty());
}

// examples/iec103-tcp-client.json under "kvohost run" against the device:
// the link comes up and the values of the interrogation and of the generic
// read are written.
TEST(Iec103Station, ExampleRunsAgainstTheDevice)
{
    iec101test::TempCwd cwd;
    ASSERT_TRUE(cwd.ok());
    std::string json = iec101test::readFile(std::string(KVO_SOURCE_DIR) + "/examples/iec103-tcp-client.json");
    const uint16_t port = iec101test::freePort();
    ASSERT_EQ(iec101test::replaceAll(json, "\"port\": 24103", "\"port\": " + std::to_string(port)), 1);
    cwd.writeIni(json, "line.json");
    cwd.writeIni("DEBUG_MASK=C03F\n", "KvoOrv103.ini");
    const int lfd = iec101test::listenOn(port);
    ASSERT_GE(lfd, 0);
    iec101test::RunnerResult r;
    std::thread runner([&] { r = iec101test::runRunner("line.json", 3); });
    const int fd = iec101test::acceptWithin(lfd, 5000);
    EXPECT_GE(fd, 0);
    if (fd >= 0) {
        iec101peer::Peer peer;
        peer.attach(fd);
        Device dev(peer);
        Device::Station& st = dev.add(1, 1);
        st.giData.push_back(asdu(9, 0x03, 9, 1, 160, 148, {0x10, 0x00, 0x20, 0x00, 0x48, 0x00}));
        st.ginData[0x0901] = {7, 4, 1, 0x00, 0x00, 0x48, 0x41};
        while (dev.serveOne(1500)) {
        }
    }
    runner.join();
    ::close(lfd);
    EXPECT_NE(r.out.find("Восстановление КП:1. Состояние основной"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Запись в архив N1013 72.000"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Запись в архив N1014 12.500"), std::string::npos) << r.out;
}

// The same example with a station whose address does not fit its field put
// first: the good station still links up and its values are written.
TEST(Iec103Station, ExampleWithAnUnfitStationFirst)
{
    iec101test::TempCwd cwd;
    ASSERT_TRUE(cwd.ok());
    std::string json = iec101test::readFile(std::string(KVO_SOURCE_DIR) + "/examples/iec103-tcp-client.json");
    const uint16_t port = iec101test::freePort();
    ASSERT_EQ(iec101test::replaceAll(json, "\"port\": 24103", "\"port\": " + std::to_string(port)), 1);
    const size_t devs = json.find("\"devices\": [");
    ASSERT_NE(devs, std::string::npos);
    json.insert(devs + std::string("\"devices\": [").size(), R"( { "properties": { "asduAddress": 300 }, "tags": [] },)");
    cwd.writeIni(json, "line.json");
    cwd.writeIni("DEBUG_MASK=C03F\n", "KvoOrv103.ini");
    const int lfd = iec101test::listenOn(port);
    ASSERT_GE(lfd, 0);
    testproc::Proc runner;
    ASSERT_TRUE(runner.start({std::string(KVO_BIN_DIR) + "/kvohost", "run", "line.json", "--for", "120",
                              "--plugin-dir", KVO_LIB_DIR}));
    const int fd = iec101test::acceptWithin(lfd, 10000);
    ASSERT_GE(fd, 0);
    iec101peer::Peer peer;
    peer.attach(fd);
    Device dev(peer);
    Device::Station& st = dev.add(1, 1);
    st.giData.push_back(asdu(9, 0x03, 9, 1, 160, 148, {0x10, 0x00, 0x20, 0x00, 0x48, 0x00}));
    st.ginData[0x0901] = {7, 4, 1, 0x00, 0x00, 0x48, 0x41};
    std::atomic<bool> done{false};
    std::thread serve([&] {
        while (!done)
            dev.serveOne(200);
    });
    EXPECT_TRUE(runner.waitFor("Запись в архив N1014 12.500", 30000)) << runner.output();
    done = true;
    serve.join();
    runner.stop();
    ::close(lfd);
    const std::string& out = runner.output();
    EXPECT_NE(out.find("ReadOpisMagIn. Адрес КП:300 не помещается в поле адреса (1 байт). КП не опрашивается"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Восстановление КП:1. Состояние основной"), std::string::npos) << out;
    EXPECT_NE(out.find("Запись в архив N1013 72.000"), std::string::npos) << out;
    for (const Frame& f : dev.requests)
        EXPECT_EQ(f.link, 1u) << hex(f.raw);
}

// The waits for the end of a general interrogation (120 s), a generic read
// (30 s) and a clock synchronisation (60 s) pass on the deadline clock; the
// line is finished during the wait (the queued read is freed with it).
TEST(Iec103Station, PhaseDeadlines)
{
    struct Case {
        const char* name;
        const char* props;
        int64_t ms;
        const char* waitText;
        const char* expired;
    };
    const Case cases[] = {
        {"interrogation", R"("timeGgi": 0, )", 120000, "Ф. Ожидание завершения общего опроса КП:1",
         "Ф. Запрос общий опрос КП:1. Сняли с обработки по ожиданию завершения"},
        {"generic read", R"("timeGin": 0, )", 30000, "Ф. Ожидание завершения групповой команды КП:1",
         "Ф. Запрос групповой команды КП:1. Сняли с обработки по ожиданию завершения"},
        {"synchronisation", R"("timeSynT": 3600, )", 60000, "Ф. Ожидание завершения синхронизации времени КП:1",
         "Ф. Запрос синхронизации времени КП:1. Сняли с обработки по ожиданию подтверждения"},
        // the line finishes while it waits: the read in the queue goes with it
        {"generic read, finished while waiting", R"("timeGin": 0, )", 0, "Ф. Ожидание завершения групповой команды КП:1",
         nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        DeadlineClock clock;
        LineConfig c;
        c.props = k.props;
        c.devices = {device103(1, {tag103(40, 10, 160, 7, 0, 0x0102, true)})};
        Line103 line(c);
        Device dev(line.peer());
        Device::Station& st = dev.add(1, 1);
        st.withholdEnd = true;
        const uint64_t s0 = line.host().seq();
        ASSERT_TRUE(line.start());
        ASSERT_TRUE(dev.serveUntil([&] { return line.tracedCount(k.waitText, s0) > 0; }, 10));
        if (!k.expired)
            continue;
        // polls answered, the end withheld: just before the deadline it waits on
        clock.advance(k.ms - 1000);
        ASSERT_TRUE(dev.serveOne());
        ASSERT_TRUE(dev.serveOne());
        EXPECT_EQ(line.tracedCount(k.expired, s0), 0u);
        clock.advance(1001);
        ASSERT_TRUE(dev.serveUntil([&] { return line.tracedCount(k.expired, s0) > 0; }, 5));
        ASSERT_TRUE(dev.serveOne());
        EXPECT_TRUE(line.traced("Запрос данных класса 2 КР:1", s0));
        EXPECT_EQ(st.asdus.size(), 1u);
    }
}

// A queued generic read that is not taken within 60 s is dropped with its
// trace; the station is not read afterwards (timeGin 0: once per reset).
TEST(Iec103Station, UntakenGenericReadExpires)
{
    DeadlineClock clock;
    LineConfig c;
    c.props = R"("timeGin": 0, )";
    c.repeat = 10;
    c.devices = {device103(1, {tag103(40, 10, 160, 7, 0, 0x0102, true)})};
    Line103 line(c);
    Device dev(line.peer());
    Device::Station& st = dev.add(1, 1);
    const uint64_t s0 = line.host().seq();
    ASSERT_TRUE(line.start());
    ASSERT_TRUE(dev.serveOne());   // link reset: the read is queued
    dev.script.push_back(Bytes());
    ASSERT_TRUE(dev.serveOne());   // the poll goes unanswered
    clock.advance(60001);
    EXPECT_TRUE(line.traced("Истек тайм-аут передачи Gin на КП:1. Снимаю с обработки", s0));
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(dev.serveOne());
    EXPECT_TRUE(st.asdus.empty());
}
