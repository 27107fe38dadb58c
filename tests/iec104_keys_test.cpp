// The IEC 104 plug-in's key tables over its examples: every key refused at
// each value it cannot use with its trace and the previous value kept, the
// line still running; a device whose common address is no station's skipped;
// a module that names no role told; unknown keys told once; the README's
// tables made from the same tables.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "iec104_test_util.h"
#include "iec_key_table_util.h"
#include "key_table_util.h"
#include "role_key_util.h"

using kvohost::Host;
using namespace iec104test;

namespace {

keytest::LineTables<CMek104> Tables()
{
    keytest::LineTables<CMek104> t;
    t.line = [](CMek104* m) {
        std::vector<kvoshared::SettingKey> k = m->LineKeys();
        k.push_back(m->FrameSizeKey(&m->maxFrameSize));
        return k;
    };
    t.device = [](CMek104* m) {
        return std::vector<kvoshared::SettingKey>{CMek104::DeviceKey(&m->asduAddress, m->asduAddressLength)};
    };
    t.source = "CMek104::Init";
    return t;
}

}  // namespace

TEST(Iec104Keys, RefusedOverEveryExample)
{
    TempCwd cwd;
    for (const char* name : {"iec104-pair", "iec104-tcp-client", "iec104-tcp-server"})
        keytest::RefusedOverExample<CMek104>(name, "KvoOrv104", Tables(), hostOptions(), [](Host& h, uint32_t n,
                                                                                          CMek104* m) {
            keytest::CheckIecTagTables(h, h.line(n), static_cast<uint32_t>(m->NoLength), true);
        });
}

// A station address of 0 (or the broadcast address, or one wider than the
// field) is refused at set-up with its trace and its device skipped: its tags
// are not set up, nothing is sent under it, and a peer's ASDU for common
// address 0 is refused as for no station; the other stations are served.
TEST(Iec104Keys, StationAddressZeroSkipsItsDevice)
{
    for (const char* ca : {"0", "65535", "70000"}) {
        SCOPED_TRACE(ca);
        InProcLine l(InProcLine::lineJson(
            R"("module": "Iec104Kp")",
            std::string(R"([ { "properties": { "asduAddress": )") + ca + R"( }, "tags": [
                { "id": 10, "kind": "pass", "properties": { "no": 100, "function": 13 } },
                { "id": 11, "kind": "cmdSource", "properties": { "no": 200, "function": 45 } } ] },
              { "properties": { "asduAddress": 7 }, "tags": [
                { "id": 20, "kind": "pass", "properties": { "no": 100, "function": 13 } } ] } ])"));
        ASSERT_TRUE(l.inited);
        EXPECT_EQ(keytest::Count(*l.host, std::string("CMek104::Init. Лог.N:0. Недопустимое значение asduAddress=") + ca +
                                     ". Значение не изменено",
                        KVO_TRACE_ERROR),
                  1u);
        l.obj->m_pPrg->InitChanal();
        ASSERT_EQ(l.dev()->InitKp(), 0);
        EXPECT_EQ(keytest::Count(*l.host, std::string("ReadOpisMagIn. Адрес КП:") + ca +
                                     " недопустим. Устройство Лог.N:0 не обрабатывается",
                        KVO_TRACE_ERROR),
                  1u);
        // the line's own address is the usable device's
        EXPECT_EQ(l.block()->asduAddressIn, 7u);
        CDevM104* d = l.dev();
        EXPECT_EQ(d->m_NciIn[0].asduAddress, 0u);
        EXPECT_TRUE(d->m_NciIn[0].tuInMap->empty());
        for (const auto& map : d->m_NciOut[0].m_ListData)
            EXPECT_TRUE(map.empty());
        EXPECT_EQ(d->m_NciOut[1].asduAddress, 7u);
        size_t second = 0;
        for (const auto& map : d->m_NciOut[1].m_ListData)
            second += map.size();
        EXPECT_EQ(second, 1u);
    }
}

// A module that names no role (a mistyped or blank-tailed Iec104Pu) gives a
// controlled station, as any other text does, and says so once at level 2 with
// the value; the two names, in any case, are taken without a word.
TEST(Iec104Keys, UnknownModuleTold)
{
    TempCwd cwd;
    const std::string kp = "Линия работает как КП";
    const keytest::RoleRow rows[] = {
        {"Iec104-Pu", "CMek104::Init. Неизвестный module=Iec104-Pu (Iec104Pu, Iec104Kp). " + kp, 0},
        {"Iec104Pu ", "CMek104::Init. Неизвестный module=Iec104Pu  (Iec104Pu, Iec104Kp). " + kp, 0},
        {"Iec104Kp", "", 0},
        {"iec104pu", "", 1},
        {"IEC104KP", "", 0},
    };
    for (const keytest::RoleRow& r : rows) {
        SCOPED_TRACE("module=" + r.value);
        const std::string config = InProcLine::lineJson(R"("module": ")" + r.value + "\"");
        {
            InProcLine l(config);
            ASSERT_TRUE(l.inited);
            EXPECT_EQ(static_cast<int>(l.block()->bPu), r.role);
            EXPECT_EQ(keytest::Count(*l.host, r.trace, KVO_TRACE_ERROR), r.trace.empty() ? 0u : 1u);
        }
        keytest::RunsWithRoleTrace(config, 1, r, "Неизвестный module", hostOptions());
    }
}

TEST(Iec104Keys, UnknownKeysToldOnce)
{
    InProcLine l(InProcLine::lineJson(R"("module": "Iec104Kp", "t11": 5, "_comment": "x")",
                                      R"([ { "properties": { "asduAdress": 2, "asduAddress": 1 }, "tags": [
                { "id": 10, "properties": { "no": 1, "no_dd": 0 } },
                { "id": 11, "properties": { "no": 2, "no_dd": 0 } } ] } ])"));
    ASSERT_TRUE(l.inited);
    for (int reading = 0; reading < 2; ++reading) {
        l.dev()->Reset();
        ASSERT_TRUE(l.obj->Init());
        l.obj->m_pPrg->InitChanal();
        ASSERT_EQ(l.dev()->InitKp(), 0);
    }
    EXPECT_EQ(keytest::Count(*l.host, "CMek104::Init. Неизвестный ключ t11", KVO_TRACE_WARNING), 1u);
    EXPECT_EQ(keytest::Count(*l.host, "CMek104::Init. Лог.N:0. Неизвестный ключ asduAdress", KVO_TRACE_WARNING), 1u);
    EXPECT_EQ(keytest::Count(*l.host, "Тег:10. Неизвестный ключ no_dd", KVO_TRACE_WARNING), 1u);
    EXPECT_EQ(keytest::Count(*l.host, "Тег:11. Неизвестный ключ no_dd", KVO_TRACE_WARNING), 0u);
}

// Times that hold values are bounded: a spontaneous value waits timeQSend in
// a queue that keeps it 60 s, and the connection's times keep the standard's
// ranges; each value past its bound refused and traced, the bound taken, the
// line running.
TEST(Iec104Keys, TimesThatHoldValuesBounded)
{
    TempCwd cwd;
    keytest::CheckKeyRows<CMek104>(keytest::Example("iec104-pair"), 1, Tables(), hostOptions(),
                                   {{"timeQSend", INT32_MAX, false},
                                    {"timeQSend", 30001, false},
                                    {"timeQSend", 30000, true},
                                    {"t0", 256, false},
                                    {"t0", 255, true},
                                    {"t1", 256, false},
                                    {"t2", 256, false},
                                    {"t3", 172801, false},
                                    {"t3", 172800, true}});
}

// End to end in the example pair: values routed to the controlled station's
// pass tags reach the control station's input tags.  With timeQSend at its
// bound (30 s) they are held for the period and still arrive once the
// deadline clock has passed it, short of their queue's 60 s; with 2147483647
// (24.8 days: once taken, nothing arrived) the value is refused at set-up and
// the default, every pass, sends them at once.
TEST(Iec104Keys, SpontaneousDelayBoundedInThePair)
{
    struct Case {
        std::string timeQSend;
        bool refused;
        int64_t advanceMs;   // the deadline clock moved past the period
    };
    const struct {
        uint32_t tag;
        double value;
    } sent[9] = {{110, 1}, {111, 1}, {112, 1}, {113, 0}, {114, 1234}, {115, 7}, {116, -1234}, {117, 99}, {118, 2.5}};
    for (const Case& c : {Case{"30000", false, 31000}, Case{"2147483647", true, 0}}) {
        SCOPED_TRACE(c.timeQSend);
        TempCwd cwd;
        // the queue's traces: what the server line has queued
        cwd.writeIni("DEBUG_MASK=8080\n", "KvoOrv104.ini");
        DeadlineClock clock;
        std::string json = keytest::Example("iec104-pair");
        const std::string port = std::to_string(freePort());
        ASSERT_EQ(replaceAll(json, "\"port\": 2404", "\"port\": " + port), 2);
        ASSERT_EQ(replaceAll(json, "\"module\": \"Iec104Kp\"",
                             "\"module\": \"Iec104Kp\", \"timeQSend\": " + c.timeQSend),
                  1);
        // t1 and t3 longer than the clock's steps: the link takes them
        // without a test frame or a time-out
        ASSERT_EQ(replaceAll(json, "\"t1\": 3,", "\"t1\": 255,"), 2);
        ASSERT_EQ(replaceAll(json, "\"t3\": 2,", "\"t3\": 600,"), 2);
        // no interrogation: its answer would carry the held values
        ASSERT_EQ(replaceAll(json, "\"timeOz\": 0,", "\"timeOz\": -1,"), 1);
        auto host = Host::fromText(json, hostOptions());
        ASSERT_TRUE(host);
        DumpOnFailure dump(*host);
        ASSERT_EQ(host->start(), 2);
        EXPECT_EQ(keytest::Count(*host, "CMek104::Init. Недопустимое значение timeQSend=" + c.timeQSend +
                                            ". Значение не изменено",
                                 KVO_TRACE_ERROR),
                  c.refused ? 1u : 0u);
        auto queued = [&](uint64_t since) {
            size_t n = 0;
            for (const kvohost::LogEntry& e : host->logs())
                n += e.seq > since && e.line == 1 && e.text.rfind("В очередь добавлен", 0) == 0;
            return n;
        };
        // a value the server queues once the client has started data
        // transfer; sent at the end of the period, it starts the next one
        bool first = false;
        uint64_t s = 0;
        for (int i = 0; i < 30 && !first; ++i) {
            s = host->seq();
            ASSERT_EQ(host->routeValue(119, kvohost::Value::real(5 + i)), 1);
            first = host->waitUntil([&] { return queued(s) == 1; }, 1000);
        }
        ASSERT_TRUE(first);
        clock.advance(c.advanceMs);
        ASSERT_TRUE(host->waitTagWrite(2, 219, 30000, nullptr, s));
        s = host->seq();
        for (const auto& v : sent)
            ASSERT_EQ(host->routeValue(v.tag, kvohost::Value::real(v.value)), 1);
        ASSERT_TRUE(host->waitUntil([&] { return queued(s) == 9; }, 30000));
        if (c.advanceMs) {
            // held for the period
            EXPECT_FALSE(host->waitTagWrite(2, 210, 500, nullptr, s));
            clock.advance(c.advanceMs);
        }
        for (const auto& v : sent) {
            SCOPED_TRACE(v.tag);
            kvohost::Value got;
            ASSERT_TRUE(host->waitTagWrite(2, v.tag + 100, 30000, &got, s));
            EXPECT_EQ(got.number(), v.value);
        }
        EXPECT_TRUE(host->stop(10000));
    }
}

TEST(Iec104Keys, ReadmeTables)
{
    TempCwd cwd;
    auto host = Host::fromText(InProcLine::lineJson(""), hostOptions());
    CMek104 m(host->line(1), host->services());
    std::vector<kvoshared::SettingKey> line = m.LineKeys();
    line.push_back(m.FrameSizeKey(&m.maxFrameSize));
    const uint32_t o = static_cast<uint32_t>(m.NoLength);
    InputTagKeys in(o, true);
    OutputTagKeys out(o);
    CommandTagKeys cmd(o);
    PassTagKeys pass(o);
    const std::string want =
        keytest::MarkdownTable("Line:", line) + "\n" +
        keytest::MarkdownTable("Device:", {CMek104::DeviceKey(&m.asduAddress, m.asduAddressLength)}) + "\n" +
        keytest::MarkdownTable("Input tag (`value`):", {in.keys, in.keys + in.n}) + "\n" +
        keytest::MarkdownTable("Transmitted tag (`pass`):", keytest::Rows(out)) + "\n" +
        keytest::MarkdownTable("Command tag of the controlled station (`cmdSource`):", keytest::Rows(cmd)) +
        "\n" + keytest::MarkdownTable("Command tag of the control station (`cmdPass`):", keytest::Rows(pass));
    EXPECT_EQ(keytest::ReadmeSection(std::string(KVO_SOURCE_DIR) + "/README.md", "KvoOrv104", want), want);
}

// The transport keys IEC 104 reads ("driver", "IPaddress", "port") through
// their table over the examples: each refused value traced once naming the
// key, the default kept.
TEST(Iec104Keys, TransportKeysRefusedOverEveryExample)
{
    TempCwd cwd;
    for (const char* name : {"iec104-pair", "iec104-tcp-client", "iec104-tcp-server"})
        keytest::TransportRefusedOverExample<CMek104>(name, "KvoOrv104", "CMek104::Init", hostOptions());
}

// A server whose address text is too long to hold (it names the only client
// taken) and a module that cannot be held whole trace each once; the line
// runs.
TEST(Iec104Keys, RefusedTextAndTransportKeysLineRuns)
{
    TempCwd cwd;
    using keytest::IntValue;
    using keytest::TextValue;
    const std::string kept = ". Значение не изменено";
    static const std::string longText(100, 'h');
    const std::vector<keytest::KeyRow> rows = {
        {"IPaddress", TextValue(longText.data(), longText.size()),
         "Недопустимое значение IPaddress (длиннее 79 символов)" + kept},
        {"port", IntValue(99999), "Недопустимое значение port=99999" + kept},
        {"module", TextValue(longText.data(), 32), "Недопустимое значение module (длиннее 31 символов)" + kept},
    };
    keytest::RunsWithRows(keytest::Example("iec104-tcp-server"), 1, rows, "CMek104::Init", hostOptions());
}
