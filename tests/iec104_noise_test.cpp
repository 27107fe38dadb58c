// Bytes that are no APDU on an IEC 104 server line's connection, as a port
// scanner or a noisy line sends them, end to end: every byte is refused with
// its trace, but the log takes the first ones and then their count once a
// second; the station keeps its values for the proper client that comes next.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Host.h"
#include "iec104_link_util.h"
#include "iec104_peer.h"
#include "iec104_peer_asdu.h"

using namespace iec104test;
using namespace iec104peer;

namespace {

const char kJunkTrace[] = "Принят неожиданный байт. Обрабатывать не буду. ";

bool SendAll(int fd, const std::vector<uint8_t>& b)
{
    size_t off = 0;
    while (off < b.size()) {
        const ssize_t n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// 2 MiB of junk from a client that then leaves; a value routed before it and
// one while it comes.  Each byte is told (written or counted) and the log
// stays about a thousand entries (the first ones); the proper client's
// interrogation has both values.
TEST(Iec104Noise, TwoMegabytesOfJunkKeepTheLogSmallAndTheValues)
{
    const std::string devices = R"([ { "properties": { "asduAddress": 1 }, "tags": [
        { "id": 201, "kind": "pass", "properties": { "function": 13, "no": 100 } },
        { "id": 202, "kind": "pass", "properties": { "function": 1, "no": 101 } } ] } ])";
    // the junk client leaves before t3 would test its silent link
    LinkT l(true, devices, "", R"("t0": 1, "t1": 30, "t2": 1, "t3": 300)", "DEBUG_MASK=C004\n");
    DumpOnFailure dump(*l.host);
    ASSERT_EQ(l.host->start(), 1);
    ASSERT_TRUE(l.host->waitLog(": listening", 30000));
    ASSERT_EQ(l.host->routeValue(201, kvohost::Value::real(2.5)), 1);

    const uint64_t s = l.host->seq();
    const int junkFd = connectWithin(l.port, 30000);
    ASSERT_GE(junkFd, 0);
    ASSERT_TRUE(l.host->waitLog(kConnected, 30000, nullptr, s));
    const size_t total = size_t(2) << 20;
    const std::vector<uint8_t> junk = iec101test::NoiseBytes(total, {0x68});  // no APDU start
    const std::vector<uint8_t> half1(junk.begin(), junk.begin() + total / 2), half2(junk.begin() + total / 2, junk.end());
    ASSERT_TRUE(SendAll(junkFd, half1));
    ASSERT_EQ(l.host->routeValue(202, kvohost::Value::boolean(true)), 1);
    ASSERT_TRUE(SendAll(junkFd, half2));
    // every byte is told once its count is written, a second after the last
    auto read = [&] { return iec101test::ReadSummarised(*l.host, 1, kJunkTrace, s); };
    EXPECT_TRUE(l.host->waitUntil([&] { return read().told >= total; }, 120000)) << read().told << " of " << total;
    const iec101test::SummarisedTrace j = read();
    EXPECT_EQ(j.told, total);
    EXPECT_LT(j.entries, 2000u);
    EXPECT_LT(j.textBytes, 256u * 1024);
    const uint64_t left = l.host->seq();
    ::close(junkFd);

    // the proper client: data transfer, then an interrogation with both values
    ASSERT_TRUE(l.reconnect(left));
    Peer& p = *l.peer;
    ASSERT_TRUE(p.sendU(STARTDT_ACT));
    ASSERT_TRUE(p.waitU(STARTDT_CON, 30000));
    const uint64_t gi = p.seq();
    ASSERT_TRUE(p.sendI(EncodeAsdu(100, 6, 1, 0, {20})));
    ASSERT_TRUE(l.waitSent([](const PeerAsdu& a) { return a.type == 100 && a.cause == 10; }, 1, gi));
    bool gotFloat = false, gotSingle = false;
    for (const PeerAsdu& a : l.sent(gi)) {
        if (a.cause != 20)
            continue;
        for (const InfoObject& o : a.objects) {
            uint8_t q = 0;
            if (a.type == 13 && o.ioa == 100)
                gotFloat = ElementValue(13, o.element, &q) == 2.5;
            if (a.type == 1 && o.ioa == 101)
                gotSingle = ElementValue(1, o.element, &q) == 1;
        }
    }
    EXPECT_TRUE(gotFloat);
    EXPECT_TRUE(gotSingle);
    EXPECT_EQ(tsharkCheck(bytesOf(p.apdus()), "."), "");
}
