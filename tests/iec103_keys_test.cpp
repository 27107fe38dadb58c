// The IEC 103 plug-in's key tables over its examples: every key refused at
// each value it cannot use with its trace and the previous value kept, the
// line still running; a tag whose object keys are refused left out; a driver
// that names no transport told; unknown keys told once; the README's tables
// made from the same tables.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "iec103_test_util.h"
#include "key_table_util.h"
#include "role_key_util.h"

using kvohost::Host;
using namespace iec103test;

namespace {

keytest::LineTables<CMek103> Tables()
{
    keytest::LineTables<CMek103> t;
    t.line = [](CMek103* m) { return m->LineKeys(); };
    t.device = [](CMek103* m) {
        return CMek103::DeviceKeys(&m->linkAddress, &m->asduAddress);
    };
    t.source = "CMek103::Init";
    return t;
}

}  // namespace

TEST(Iec103Keys, RefusedOverEveryExample)
{
    TempCwd cwd;
    for (const char* name : {"iec103-serial", "iec103-tcp-client"})
        keytest::RefusedOverExample<CMek103>(name, "KvoOrv103", Tables(), hostOptions(),
                                             [](Host& h, uint32_t n, CMek103*) {
                                                 if (kvoTag* t = keytest::FirstTag(h.line(n), 0))
                                                     keytest::CheckTagTable<InputTagKeys103>(
                                                         h, t, [] { return std::make_unique<InputTagKeys103>(); });
                                             });
}

// Through the station's set-up: a tag whose information number, function
// type, element or generic number is refused would match another object at
// 0, so it is left out; a refused bOpros keeps false; unknown keys are told
// once per line whatever the number of tags or readings.
TEST(Iec103Keys, TagKeysInTheStation)
{
    InProcLine l(R"("t0": 1000, "tGgi": 5)", R"([ { "properties": { "asduAddress": 1, "asduAdress": 1 }, "tags": [
        { "id": 10, "properties": { "no": 300, "function": 1, "typeFun": 160 } },
        { "id": 11, "properties": { "no": 5, "function": 1, "typeFun": "160" } },
        { "id": 12, "properties": { "no": 6, "function": 7, "typeFun": 160 } },
        { "id": 13, "properties": { "no": 7, "function": 9, "typeFun": 160, "element": 2, "bOpros": 1, "elment": 1 } },
        { "id": 14, "properties": { "no": 8, "function": 9, "typeFun": 160, "elment": 1 } } ] } ])");
    ASSERT_TRUE(l.inited);
    for (int reading = 0; reading < 2; ++reading) {
        l.pu()->Reset();
        ASSERT_TRUE(l.obj->Init());
        l.obj->m_pPrg->InitChanal();
        l.pu()->InitPu();
    }
    for (const char* t : {"Тег:10. Недопустимое значение no=300. Значение не изменено",
                          "Тег:11. Неверный тип ключа typeFun. Значение не изменено",
                          "Тег:12. Недопустимое значение function=7. Значение не изменено",
                          "Тег:13. Неверный тип ключа bOpros. Значение не изменено"})
        EXPECT_EQ(keytest::Count(*l.host, t, KVO_TRACE_ERROR), 2u) << t;   // at each reading
    EXPECT_EQ(keytest::Count(*l.host, "CMek103::Init. Неизвестный ключ tGgi", KVO_TRACE_WARNING), 1u);
    EXPECT_EQ(keytest::Count(*l.host, "CMek103::Init. Лог.N:0. Неизвестный ключ asduAdress", KVO_TRACE_WARNING), 1u);
    EXPECT_EQ(keytest::Count(*l.host, "Тег:13. Неизвестный ключ elment", KVO_TRACE_WARNING), 1u);
    EXPECT_EQ(keytest::Count(*l.host, "Тег:14. Неизвестный ключ elment", KVO_TRACE_WARNING), 0u);
    const InputTag103Map& tags = l.pu()->m_DataWrList;
    EXPECT_EQ(tags.count(10), 0u);
    EXPECT_EQ(tags.count(11), 0u);
    EXPECT_EQ(tags.count(12), 0u);
    ASSERT_EQ(tags.count(13), 1u);
    EXPECT_EQ(tags.at(13)->bOpros, 0);
    EXPECT_EQ(tags.at(13)->element, 2u);
}

// The control station is the plug-in's only role; its driver picks the
// transport and the operation mode.  One that names no transport (a blank
// after TcpClient, a mistyped TcpServer) leaves the line in client mode
// without a transport, told once at level 2 when the line would create it;
// the line runs on.  A transport's name, in any case, is taken.
TEST(Iec103Keys, UnknownDriverTold)
{
    TempCwd cwd;
    const std::string none = "CMek103::CreateDriver. Стандартный драйвер не указан";
    const keytest::RoleRow rows[] = {
        {"TcpClient ", none, 0},
        {"Tcp-Server", none, 0},
        {"tcpserver", "", 1},
    };
    for (const keytest::RoleRow& r : rows) {
        SCOPED_TRACE("driver=" + r.value);
        const std::string config = InProcLine::lineJson(
            R"("driver": ")" + r.value + R"(", "port": )" + std::to_string(testnet::freePort()),
            R"([ { "properties": { "asduAddress": 1 } } ])");
        {
            InProcLine l(config);
            ASSERT_TRUE(l.inited);
            EXPECT_EQ(l.obj->OperationMode(), r.role);
        }
        keytest::RunsWithRoleTrace(config, 1, r, "Стандартный драйвер не указан", hostOptions());
    }
}

// The open time and the answer time-out are bounded: a silent station holds
// the polls of the others for t1 at each repetition.
TEST(Iec103Keys, TimesThatHoldValuesBounded)
{
    TempCwd cwd;
    keytest::CheckKeyRows<CMek103>(keytest::Example("iec103-tcp-client"), 1, Tables(), hostOptions(),
                                   {{"t0", 255001, false}, {"t1", 255001, false}, {"t1", INT32_MAX, false},
                                    {"t1", 255000, true}});
}

TEST(Iec103Keys, ReadmeTables)
{
    TempCwd cwd;
    auto host = Host::fromText(InProcLine::lineJson("", kOneDevice), hostOptions());
    CMek103 m(host->line(1), host->services());
    InputTagKeys103 in;
    const std::string want =
        keytest::MarkdownTable("Line:", m.LineKeys()) + "\n" +
        keytest::MarkdownTable("Device:", CMek103::DeviceKeys(&m.linkAddress, &m.asduAddress)) +
        "\n" + keytest::MarkdownTable("Input tag (`value`):", keytest::Rows(in));
    EXPECT_EQ(keytest::ReadmeSection(std::string(KVO_SOURCE_DIR) + "/README.md", "KvoOrv103", want), want);
}

// The transport keys through their table over the examples: each refused
// value traced once naming the key, the default kept.
TEST(Iec103Keys, TransportKeysRefusedOverEveryExample)
{
    TempCwd cwd;
    for (const char* name : {"iec103-serial", "iec103-tcp-client"})
        keytest::TransportRefusedOverExample<CMek103>(name, "KvoOrv103", "CMek103::Init", hostOptions());
}

// A line whose alternate address and serial keys are refused traces each
// once and runs.
TEST(Iec103Keys, RefusedTextAndTransportKeysLineRuns)
{
    TempCwd cwd;
    using keytest::IntValue;
    using keytest::TextValue;
    const std::string kept = ". Значение не изменено";
    static const std::string longName(16, 'd');
    const std::vector<keytest::KeyRow> rows = {
        {"IPaddressD", TextValue("", 0), "Недопустимое значение IPaddressD (пустой текст)" + kept},
        {"portNumber", TextValue(longName.data(), longName.size()),
         "Недопустимое значение portNumber (длиннее 15 символов)" + kept},
        {"parity", IntValue(7), "Недопустимое значение parity=7" + kept},
        {"stopBits", TextValue("1.5", 3), "Недопустимое значение stopBits=1.5" + kept},
    };
    keytest::RunsWithRows(keytest::Example("iec103-serial"), 1, rows, "CMek103::Init", hostOptions());
}
