// Hostile ASDUs from the test peer against the built plug-in in both roles
// over loopback TCP: wrong lengths, n = 0, a crafted object count, forms a
// type does not take, an unknown type, refused and unknown causes, a foreign
// common address.  Each gets its mirror or its trace, no tag is written, the
// link stays and the next ASDU decodes.
#include <gtest/gtest.h>

#include "iec104_link_util.h"
#include "iec104_peer_rx.h"

using namespace iec104test;
using namespace iec104peer;

namespace {

const char kDevices[] = R"([ { "properties": { "asduAddress": 1 }, "tags": [
    { "id": 7, "kind": "value", "properties": { "function": 36, "no": 300 } } ] } ])";
// Receive, errors, parse (bits 0, 2, 4).
const char kMask[] = "DEBUG_MASK=0015\n";

}  // namespace

TEST(Iec104BadAsdu, RefusedOrTracedThenTheNextDecodes)
{
    for (bool server : {true, false}) {
        SCOPED_TRACE(server ? "controlled station, TCP server" : "control station, TCP client");
        LinkT l(server, kDevices, server ? R"(, "module": "Iec104Kp")" : R"(, "module": "Iec104Pu")",
                R"("t0": 1, "t1": 15, "t2": 1, "t3": 20)", kMask);
        DumpOnFailure dump(*l.host);
        ASSERT_TRUE(l.start());
        Peer& p = *l.peer;
        if (server) {
            ASSERT_TRUE(p.sendU(STARTDT_ACT));
            ASSERT_TRUE(p.waitU(STARTDT_CON, 3000));
        } else {
            ASSERT_TRUE(p.waitU(STARTDT_ACT, 3000));
        }
        const std::vector<uint8_t> good = floatObject(300, 2.5f);
        std::vector<uint8_t> longer = good, shorter = good;
        longer.push_back(0);
        shorter.pop_back();
        // n = 127 in an APDU of 123 octets: 10 + 127 * 15 = 1915, whose low
        // eight bits are 123; compared in full it is refused
        std::vector<uint8_t> crafted(123 - 4 - 6, 0x41);
        const std::vector<uint8_t> bsi = {0x2C, 0x01, 0x00, 1, 0, 0, 0, 0};
        const std::vector<uint8_t> packed = {0x2C, 0x01, 0x00, 0xFF, 0x2A, 0x76, 0x0F, 0x0A, 0x0D, 0x0C, 0x1A};
        struct Bad {
            std::vector<uint8_t> asdu;
            int mirror;   // 0: none
            const char* trace;
        };
        const std::vector<Bad> bad = {
            {rxAsdu(36, 0x01, 3, 1, longer), 0,
             "Прм Несоответствие длины кадра и объектов информации. 26 25. Обрабатывать не буду"},
            {rxAsdu(36, 0x01, 3, 1, shorter), 0,
             "Прм Несоответствие длины кадра и объектов информации. 24 25. Обрабатывать не буду"},
            {rxAsdu(36, 0x00, 3, 1, good), 0,
             "Прм Несоответствие длины кадра и объектов информации. 25 10. Обрабатывать не буду"},
            {rxAsdu(36, 0x7F, 3, 1, crafted), 0,
             "Прм Несоответствие длины кадра и объектов информации. 123 123. Обрабатывать не буду"},
            {rxAsdu(7, 0x81, 3, 1, bsi), 0, nullptr},
            {rxAsdu(136, 0x01, 3, 1, packed), 0, nullptr},
            {rxAsdu(0x6C, 0x01, 3, 1, good), 44, "Неизвестный Тип идентификатора:108"},
            {rxAsdu(36, 0x01, 0, 1, good), 45, "Прм Неизвестная причина передачи"},
            {rxAsdu(36, 0x01, 13, 1, good), 45, nullptr},
            {rxAsdu(36, 0x01, 48, 1, good), 45, nullptr},
            {rxAsdu(36, 0x01, 49, 1, good), 45, nullptr},
            {rxAsdu(36, 0x01, 63, 1, good), 45, nullptr},
            {rxAsdu(36, 0x01, 3, 9, good), 46, nullptr},
        };
        const uint64_t since = p.seq();
        for (const Bad& b : bad)
            ASSERT_TRUE(p.sendI(b.asdu));
        ASSERT_TRUE(p.sendI(rxAsdu(36, 0x01, 3, 1, floatObject(300, 7.25f))));
        kvohost::Value v;
        ASSERT_TRUE(l.host->waitTagWrite(1, 7, 5000, &v));
        EXPECT_EQ(v.number(), 7.25);
        EXPECT_EQ(l.host->tagWrites().size(), 1u);
        std::vector<std::vector<uint8_t>> want;
        for (const Bad& b : bad)
            if (b.mirror)
                want.push_back(negativeMirror(b.asdu, static_cast<uint8_t>(b.mirror)));
        auto isMirror = [](const Apdu& a) { return a.format() == 'I' && a.asdu().size() > 2 && (a.asdu()[2] & 0x40); };
        ASSERT_TRUE(p.waitLine(isMirror, 5000, want.size(), since));
        std::vector<std::vector<uint8_t>> got;
        for (const Apdu& a : p.fromLine(isMirror, since))
            got.push_back(a.asdu());
        EXPECT_EQ(got, want);
        for (const Bad& b : bad)
            if (b.trace)
                EXPECT_TRUE(l.host->waitLog(b.trace, 1000)) << b.trace;
        EXPECT_FALSE(p.closed());
    }
}
