// The controlled-station examples: both start with "kvohost run"; under the
// harness the unbalanced one answers an interrogation with its output tags
// and mirrors a command, the balanced one resets the remote link and sends
// its end of initialisation and interrogation request, and the controlled
// station of examples/default.json answers its control station.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "iec101_kp_util.h"

using namespace iec101test;
using iec101peer::asdu;
using iec101peer::fixedFrame;
using iec101peer::hex;
using iec101peer::unhex;
using iec101peer::varFrame;

namespace {

const iec101peer::Lengths kLen;

// The example with its port replaced by a free one, its log off unless kept.
std::string Example(const std::string& name, const std::string& port, uint16_t* out, bool keepLog = false)
{
    std::string json = readFile(std::string(KVO_SOURCE_DIR) + "/examples/" + name);
    if (!keepLog) {
        EXPECT_EQ(replaceAll(json, R"("log": "stderr")", R"("log": "none")"), 1);
    }
    *out = freePort();
    EXPECT_EQ(replaceAll(json, port, std::to_string(*out)), 1);
    return json;
}

std::string Next(iec101peer::Peer& peer, int ms = 5000)
{
    Frame f;
    if (!peer.next(&f, ms))
        return "none";
    EXPECT_NE(f.kind, Frame::Bad) << f.fault;
    return hex(f.raw);
}

std::string Ask(iec101peer::Peer& peer, const Bytes& b)
{
    EXPECT_TRUE(peer.send(b));
    return Next(peer);
}

std::string Data(uint8_t c, uint8_t type, uint8_t cause, const std::string& objects)
{
    return hex(varFrame(c, 1, asdu(type, 1, cause, 1, unhex(objects), kLen), kLen));
}

// An unbalanced station at link address 1: the reset of its link, its end of
// initialisation, a station interrogation and its confirmation.
void StartAndInterrogate(iec101peer::Peer& peer)
{
    auto cls = [&] { return fixedFrame(peer.primaryC(11, true), 1, kLen); };
    EXPECT_EQ(Ask(peer, peer.resetLink(1)), "10 00 01 01 16");
    EXPECT_EQ(Ask(peer, cls()), "10 09 01 0A 16");
    EXPECT_EQ(Ask(peer, cls()), "68 09 09 68 08 01 46 01 04 01 00 00 00 55 16");
    EXPECT_EQ(Ask(peer, peer.userData(1, asdu(100, 1, 6, 1, unhex("00 00 14"), kLen))), "10 00 01 01 16");
    EXPECT_EQ(Ask(peer, cls()), "68 09 09 68 08 01 64 01 07 01 00 00 14 8A 16");
}

std::string Tshark(const iec101peer::Peer& peer)
{
    std::vector<Bytes> frames;
    for (const Frame& f : peer.received())
        frames.push_back(f.raw);
    TempCwd dir;
    char cwd[PATH_MAX];
    return ::getcwd(cwd, sizeof cwd) ? iec101peer::tsharkCheck(frames, kLen, cwd) : "no folder";
}

}  // namespace

// Both controlled-station examples start with the runner and end on time.
TEST(Iec101KpExample, RunnerStartsBoth)
{
    const struct {
        const char* file;
        const char* port;
    } examples[] = {{"iec101-kp-unbalanced.json", "24106"}, {"iec101-kp-balanced.json", "24107"}};
    for (const auto& e : examples) {
        SCOPED_TRACE(e.file);
        TempCwd cwd;
        ASSERT_TRUE(cwd.ok());
        uint16_t port = 0;
        cwd.writeIni(Example(e.file, e.port, &port, true), "line.json");
        RunnerResult r = runRunner("line.json", 1);
        ASSERT_TRUE(WIFEXITED(r.status)) << r.out;
        EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.out;
        EXPECT_NE(r.out.find("CMek101::Init. Выполнено"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Инициализация канала КП выполнена"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("CMek101::Run. Завершение работы"), std::string::npos) << r.out;
    }
}

// The unbalanced example: an interrogation brings every output tag in kind
// order, a command reaches its command tag and the host's answer its mirror.
TEST(Iec101KpExample, UnbalancedAnswers)
{
    pinTimeZone();
    uint16_t port = 0;
    auto host = kvohost::Host::fromText(Example("iec101-kp-unbalanced.json", "24106", &port), hostOptions());
    DumpOnFailure dump(*host);
    ASSERT_EQ(host->start(), 1);
    iec101peer::Peer peer;
    ASSERT_TRUE(connectPeer(*host, port, peer));
    auto cls = [&] { return fixedFrame(peer.primaryC(11, true), 1, kLen); };
    StartAndInterrogate(peer);
    const std::vector<std::string> values = {
        Data(0x08, 1, 20, "E8 03 01"),
        Data(0x08, 3, 20, "E9 03 01"),
        Data(0x08, 9, 20, "4C 04 DC 05 00"),
        Data(0x08, 11, 20, "4D 04 E2 04 04"),
        Data(0x08, 13, 20, "4E 04 00 80 66 43 00"),
        Data(0x08, 15, 20, "B0 04 40 E2 01 00 00"),
    };
    for (const std::string& v : values)
        EXPECT_EQ(Ask(peer, cls()), v);
    EXPECT_EQ(Ask(peer, cls()), "68 09 09 68 08 01 64 01 0A 01 00 00 14 8D 16");

    const uint64_t s = host->seq();
    EXPECT_EQ(Ask(peer, peer.userData(1, asdu(46, 1, 6, 1, unhex("89 13 82"), kLen))), "10 00 01 01 16");
    EXPECT_EQ(Ask(peer, cls()), Data(0x08, 46, 7, "89 13 82"));
    EXPECT_EQ(Ask(peer, peer.userData(1, asdu(46, 1, 6, 1, unhex("89 13 02"), kLen))), "10 00 01 01 16");
    kvohost::Value v;
    ASSERT_TRUE(host->waitTagWrite(1, 5001, 3000, &v, s));
    EXPECT_EQ(v.b, 1);
    EXPECT_EQ(Ask(peer, cls()), Data(0x08, 46, 7, "89 13 02"));
    host->routeAnswer(5001, kvohost::Value::boolean(true).withCot(COT_CMD_ACK));
    ASSERT_TRUE(host->waitLog("Положительная квитанция на ТУ. Тег:5001. Вкл", 3000, nullptr, s));
    EXPECT_EQ(Ask(peer, cls()), Data(0x08, 46, 10, "89 13 02"));
    EXPECT_EQ(Tshark(peer), "");
    EXPECT_TRUE(host->stop(5000));
}

// The balanced example: the reset of the remote link, the end of
// initialisation and the interrogation request, each confirmed.
TEST(Iec101KpExample, BalancedStarts)
{
    uint16_t port = 0;
    auto host = kvohost::Host::fromText(Example("iec101-kp-balanced.json", "24107", &port), hostOptions());
    DumpOnFailure dump(*host);
    ASSERT_EQ(host->start(), 1);
    iec101peer::Peer peer;
    ASSERT_TRUE(connectPeer(*host, port, peer));
    const Bytes confirm = fixedFrame(0x80, 1, kLen);
    EXPECT_EQ(Next(peer), "10 40 01 41 16");
    EXPECT_EQ(Ask(peer, confirm), Data(0x73, 70, 4, "00 00 00"));
    EXPECT_EQ(Ask(peer, confirm), Data(0x53, 100, 6, "00 00 14"));
    ASSERT_TRUE(peer.send(confirm));
    EXPECT_TRUE(host->waitLog("Восстановление КП:1. Состояние основной", 3000));
    EXPECT_EQ(Tshark(peer), "");
    EXPECT_TRUE(host->stop(5000));
}

// The controlled station of the main example answers its control station.
TEST(Iec101KpExample, DefaultControlledStationAnswers)
{
    std::string json = readFile(std::string(KVO_SOURCE_DIR) + "/examples/default.json");
    ASSERT_EQ(replaceAll(json, R"("log": "stderr")", R"("log": "none")"), 1);
    // the control station of the example goes to a port where nobody listens
    const uint16_t port = freePort();
    const std::string key = R"("port": )";
    const size_t first = json.find(key + "24101");
    ASSERT_NE(first, std::string::npos);
    json.replace(first + key.size(), 5, std::to_string(port));
    ASSERT_EQ(replaceAll(json, key + "24101", key + std::to_string(freePort())), 1);
    auto host = kvohost::Host::fromText(json, hostOptions());
    DumpOnFailure dump(*host);
    ASSERT_EQ(host->startLine(1), true);
    iec101peer::Peer peer;
    ASSERT_TRUE(connectPeer(*host, port, peer));
    auto cls = [&] { return fixedFrame(peer.primaryC(11, true), 1, kLen); };
    StartAndInterrogate(peer);
    EXPECT_EQ(Ask(peer, cls()), Data(0x08, 1, 20, "01 00 00"));
    EXPECT_EQ(Ask(peer, cls()), Data(0x08, 13, 20, "02 00 00 00 00 00 00"));
    EXPECT_EQ(Ask(peer, cls()), "68 09 09 68 08 01 64 01 0A 01 00 00 14 8D 16");
    EXPECT_EQ(Tshark(peer), "");
    EXPECT_TRUE(host->stop(5000));
}
