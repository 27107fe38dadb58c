// The IEC 101 plug-in's key tables over its examples: every key of every
// level refused at each value it cannot use (another type, past its bounds,
// negative, huge) with its trace and the previous value kept; unknown keys
// told once; and the README's tables made from the same tables.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "DevKp.h"
#include "DevM101.h"
#include "Mek101.h"
#include "Host.h"
#include "iec101_kp_util.h"
#include "iec101_test_util.h"
#include "iec_key_table_util.h"
#include "key_table_util.h"

using kvohost::Host;
using namespace iec101test;

namespace {

const char* const kExamples[] = {"default", "iec101-kp-balanced", "iec101-kp-unbalanced", "iec101-serial",
                                 "iec101-tcp-client", "iec101-tcp-server", "iec101-udp"};

keytest::LineTables<CMek101> Tables()
{
    keytest::LineTables<CMek101> t;
    t.line = [](CMek101* m) {
        std::vector<kvoshared::SettingKey> k = m->LineKeys();
        k.push_back(m->FrameSizeKey());
        return k;
    };
    t.device = [](CMek101* m) {
        return CMek101::DeviceKeys(&m->m_linkAddress, &m->m_asduAddressIn, &m->m_asduAddressOut,
                                   m->m_linkAddressLength, m->m_asduAddressLength);
    };
    t.source = "CMek101::Init";
    return t;
}

}  // namespace

namespace {

// A controlled station on one device with the given line keys and tags.
std::string KpLineWith(const std::string& props, const std::string& devProps, const std::string& tags)
{
    return R"({ "node": { "mainServer": true, "traceLevel": 4, "log": "none" }, "groups": [ { "lines": [
      { "number": 1, "plugin": "KvoOrv101", "traceLevel": 4, "properties": { "module": "Iec101Kp", )" +
           props + R"( }, "devices": [ { "properties": { )" + devProps + R"( }, "tags": [ )" + tags +
           " ] } ] } ] } ] }";
}

}  // namespace

TEST(Iec101Keys, RefusedOverEveryExample)
{
    TempCwd cwd;
    cwd.writeIni(kTestIni);
    for (const char* name : kExamples)
        keytest::RefusedOverExample<CMek101>(name, "KvoOrv101", Tables(), hostOptions(), [](Host& h, uint32_t n,
                                                                                          CMek101* m) {
            // the tag tables, on a tag of each kind the example has
            keytest::CheckIecTagTables(h, h.line(n), m->m_tM101->noLength, false);
        });
}

// The README's tables of keys are the plug-in's tables, defaults and ranges
// as the code has them.
// Times that hold values are bounded: a command pins the polls to its
// station for up to timeTO_TU, queued copies live timeQueueLive, t0 and t1
// keep a line closed or waiting; each value past its bound refused and traced, the
// bound itself taken, the line running.
TEST(Iec101Keys, TimesThatHoldValuesBounded)
{
    TempCwd cwd;
    keytest::CheckKeyRows<CMek101>(keytest::Example("iec101-tcp-client"), 1, Tables(), hostOptions(),
                                   {{"timeTO_TU", 3601, false},
                                    {"timeTO_TU", INT32_MAX, false},
                                    {"timeTO_TU", 3600, true},
                                    {"timeQueueLive", 3601, false},
                                    {"timeQueueLive", 3600, true},
                                    {"t0", 255001, false},
                                    {"t1", 255001, false},
                                    {"t1", 255000, true}});
}

TEST(Iec101Keys, ReadmeTables)
{
    TempCwd cwd;
    auto host = Host::fromText(KpLineWith(R"("redLine": 0)", "", ""), hostOptions());
    CMek101 m(host->line(1), host->services());
    std::vector<kvoshared::SettingKey> line = m.LineKeys();
    line.push_back(m.FrameSizeKey());
    InputTagKeys in(m.m_noLength, false);
    OutputTagKeys out(m.m_noLength);
    CommandTagKeys cmd(m.m_noLength);
    PassTagKeys pass(m.m_noLength);
    const std::string want =
        keytest::MarkdownTable("Line:", line) + "\n" +
        keytest::MarkdownTable("Device:", CMek101::DeviceKeys(&m.m_linkAddress, &m.m_asduAddressIn,
                                                              &m.m_asduAddressOut, m.m_linkAddressLength,
                                                              m.m_asduAddressLength)) +
        "\n" + keytest::MarkdownTable("Input tag (`value`):", {in.keys, in.keys + in.n}) + "\n" +
        keytest::MarkdownTable("Output tag (`pass`):", keytest::Rows(out)) + "\n" +
        keytest::MarkdownTable("Command tag of the controlled station (`cmdSource`):", keytest::Rows(cmd)) +
        "\n" + keytest::MarkdownTable("Command tag of the control station (`cmdPass`):", keytest::Rows(pass));
    EXPECT_EQ(keytest::ReadmeSection(std::string(KVO_SOURCE_DIR) + "/README.md", "KvoOrv101", want), want);
}

// A misspelt key at each level is told once per line at level 3, whatever the
// number of tags that carry it or of readings; a comment key never.
TEST(Iec101Keys, UnknownKeysToldOnce)
{
    TempCwd cwd;
    cwd.writeIni(kTestIni);
    auto host = Host::fromText(
        KpLineWith(R"("tl": 500, "_comment": "t1 misspelt")", R"("linkAdress": 3, "_note": 1, "asduAddressIn": 1)",
               R"({ "id": 10, "properties": { "no": 1, "funtion": 1, "_c": 0 } },
                  { "id": 11, "properties": { "no": 2, "funtion": 1 } },
                  { "id": 12, "kind": "pass", "properties": { "no": 3, "function": 30, "valDL": 1 } })"),
        hostOptions());
    std::unique_ptr<CMek101> m(static_cast<CMek101*>(KvoInitT<CMek101>(host->line(1), host->services())));
    ASSERT_TRUE(m);
    for (int reading = 0; reading < 2; ++reading) {
        m->RoleReset();
        ASSERT_TRUE(m->Init());
        m->Prg()->InitChanal();
        m->RoleSetUp();
    }
    EXPECT_EQ(keytest::Count(*host, "CMek101::Init. Неизвестный ключ tl", KVO_TRACE_WARNING), 1u);
    EXPECT_EQ(keytest::Count(*host, "CMek101::Init. Лог.N:0. Неизвестный ключ linkAdress", KVO_TRACE_WARNING), 1u);
    EXPECT_EQ(keytest::Count(*host, "Тег:10. Неизвестный ключ funtion", KVO_TRACE_WARNING), 1u);
    EXPECT_EQ(keytest::Count(*host, "Тег:11. Неизвестный ключ funtion", KVO_TRACE_WARNING), 0u);
    EXPECT_EQ(keytest::Count(*host, "Тег:12. Неизвестный ключ valDL", KVO_TRACE_WARNING), 1u);
    for (const kvohost::LogEntry& l : host->logs())
        EXPECT_EQ(l.text.find("Неизвестный ключ _"), std::string::npos) << l.text;
    // the misspelt t1 changed nothing
    EXPECT_EQ(m->m_tM101->t1, 1000);
}

// Tag keys through the stations' set-up: a refused address leaves the tag
// out (at address 0 it would take another object's values), another refused
// key keeps its default in the tag's descriptor.
TEST(Iec101Keys, TagKeysInTheStation)
{
    TempCwd cwd;
    cwd.writeIni(kTestIni);
    auto host = Host::fromText(
        KpLineWith(R"("noLength": 2)", R"("asduAddressIn": 1)",
               R"({ "id": 10, "properties": { "no": 70000, "function": 1 } },
                  { "id": 11, "properties": { "no": 5, "function": "1", "bSign": 1 } },
                  { "id": 12, "properties": { "no": 6, "function": 302 } },
                  { "id": 13, "kind": "pass", "properties": { "no": -1, "function": 30 } },
                  { "id": 14, "kind": "pass", "properties": { "no": 7, "function": 30, "valLD": 9 } },
                  { "id": 15, "kind": "cmdSource", "properties": { "no": 1.5, "function": 45 } })"),
        hostOptions());
    std::unique_ptr<CMek101> m(static_cast<CMek101*>(KvoInitT<CMek101>(host->line(1), host->services())));
    ASSERT_TRUE(m);
    m->Prg()->InitChanal();
    m->RoleSetUp();
    for (const char* t : {"Тег:10. Недопустимое значение no=70000. Значение не изменено", "Тег:10. Тег не обрабатывается",
                          "Тег:11. Неверный тип ключа function. Значение не изменено",
                          "Тег:11. Неверный тип ключа bSign. Значение не изменено",
                          "Тег:13. Недопустимое значение no=-1. Значение не изменено", "Тег:13. Тег не обрабатывается",
                          "Тег:14. Недопустимое значение valLD=9. Значение не изменено",
                          "Тег:15. Неверный тип ключа no. Значение не изменено", "Тег:15. Тег не обрабатывается"})
        EXPECT_EQ(keytest::Count(*host, t, KVO_TRACE_ERROR), 1u) << t;
    CCommPrg101* cp = m->Prg();
    EXPECT_EQ(cp->FindDataWr(0), nullptr);        // tag 10 nowhere
    const InputTagDesc* d = cp->FindDataWr(5);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->function, 0u);
    EXPECT_EQ(d->bSign, 0);
    EXPECT_EQ(m->m_tM101->chanStateTag, 12u);     // a service function is taken
    EXPECT_EQ(cp->m_DataOutList->count(13), 0u);
    ASSERT_EQ(cp->m_DataOutList->count(14), 1u);
    EXPECT_EQ(cp->m_DataOutList->at(14)->valLD, 0);
    EXPECT_TRUE(m->m_devM101->m_kp->m_tuInMap.empty());
}

// The transport keys through their table, over every example's line: each
// value a row refuses (another type, out of range, an empty text, a text its
// field cannot hold whole: a cut address or device name could be another
// host or device) is traced once naming the key and keeps the default.
TEST(Iec101Keys, TransportKeysRefusedOverEveryExample)
{
    TempCwd cwd;
    cwd.writeIni(kTestIni);
    for (const char* name : kExamples)
        keytest::TransportRefusedOverExample<CMek101>(name, "KvoOrv101", "CMek101::Init", hostOptions());
}

// Text keys once cut or ignored without a word, and transport keys once read
// outside the one reader: a line given such values traces each once and runs.
TEST(Iec101Keys, RefusedTextAndTransportKeysLineRuns)
{
    TempCwd cwd;
    cwd.writeIni(kTestIni);
    using keytest::IntValue;
    using keytest::TextValue;
    static const std::string longIp(80, '1');
    static const char kJunk[] = "9600 junk";
    const std::string kept = ". Значение не изменено";
    const std::vector<keytest::KeyRow> rows = {
        {"IPaddressD", TextValue(longIp.data(), longIp.size()),
         "Недопустимое значение IPaddressD (длиннее 79 символов)" + kept},
        {"IPaddress", TextValue("", 0), "Недопустимое значение IPaddress (пустой текст)" + kept},
        {"port", IntValue(70000), "Недопустимое значение port=70000" + kept},
        {"baudRate", TextValue(kJunk, sizeof kJunk - 1), "Недопустимое значение baudRate=9600 junk" + kept},
        {"portNumber", IntValue(1234567), "Недопустимое значение portNumber=1234567" + kept},
        {"timeoutCfg", IntValue(-5), "Недопустимое значение timeoutCfg=-5" + kept},
    };
    keytest::RunsWithRows(keytest::Example("iec101-tcp-client"), 1, rows, "CMek101::Init", hostOptions());
}

// The README's table of transport keys is the table the plug-ins read.
TEST(Iec101Keys, TransportReadmeTable)
{
    kvoshared::TransportKeys t;
    const std::string want = keytest::MarkdownTable("Transport:", t.Keys(false));
    EXPECT_EQ(keytest::ReadmeSection(std::string(KVO_SOURCE_DIR) + "/README.md", "Transport", want), want);
}
