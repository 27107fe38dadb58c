// The console of an IEC 103 line through the built plug-in: the command words
// (case, blanks, a rest that is no number, several words in one text, words of
// other plug-ins), and the help, trace list and status texts line by line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Host.h"
#include "iec103_test_util.h"
#include "kvoMod.h"

using kvohost::Host;
using namespace iec103test;

namespace {

// Device 0 (address 3) with 40 monitored input tags 1000-1039, device 1
// (address 4) with 40 monitored output tags 2000-2039.
std::string monitoredDevices()
{
    return R"([ { "properties": { "asduAddress": 3 }, "tags": [ )" +
           linetest::monitoredTags(1000, 40, "value", R"("function": 1, )") +
           R"( ] }, { "properties": { "asduAddress": 4 }, "tags": [ )" + linetest::monitoredTags(2000, 40, "pass", "") +
           " ] } ]";
}

using linetest::idLine;

const std::vector<std::string> kHelp = {
    " ",
    "Обрабатываемые команды:",
    "HELP - Обрабатываемые команды",
    "INFO - Информация о состоянии направления",
    "DBG - Информация о включенных трассировках",
    "CMD=0x... - Битовая маска трассировок",
    "Бит 1 - Трассировка приема",
    "Бит 2 - Трассировка передачи",
    "Бит 3 - Трассировка ошибочных сообщений",
    "Бит 4 - Трассировка прием/передача канальная",
    "Бит 5 - Трассировка разбор/подготовка",
    "Бит 6 - Трассировка диагностических сообщений",
    "Бит 12 - Трассировка режима команд в лог.файл",
    "Бит 13 - Трассировка контролируемых тег",
    "Бит 14 - Трассировка счетчиков прм/обр/прд",
    "Бит 15 - Трассировка всех адресов на приеме",
    "Бит 16 - Трассировка всех адресов на передачу",
};

}  // namespace

TEST(Iec103Console, HelpTraceListAndInfo)
{
    Config cfg;
    cfg.devices = monitoredDevices();
    auto host = Host::fromText(cfg.json(), hostOptions());
    DumpOnFailure dump(*host);
    ASSERT_EQ(host->start(), 1);
    ASSERT_TRUE(attachConsole(*host, 1, "HELP"));

    EXPECT_EQ(consoleRun(*host, 1, "HELP"), kHelp);

    // bits 0-5 and 11-13; the lists of 40 tags wrap after 127 characters
    const std::vector<std::string> dbg = {
        " ",
        "Информация о включенных трассировках",
        "Включена трассировка приема",
        "Включена трассировка передачи",
        "Включена трассировка ошибочных сообщений",
        "Включена трассировка прием/передача канальная",
        "Включена трассировка разбор/подготовка",
        "Включена трассировка диагностических сообщений",
        "Включена трассировка режима команд в лог.файл",
        "Включена трассировка контролируемых тег",
        "Включена трассировка счетчиков прм/обр/прд",
        "Список контролируемых тег на приеме:",
        idLine(1000, 26),
        idLine(1026, 14),
        "Список контролируемых тег на передачу:",
        idLine(2000, 26),
        idLine(2026, 14),
    };
    EXPECT_EQ(consoleRun(*host, 1, "CMD=383F"), dbg);

    // bit 4 now on: each command is traced first
    std::vector<std::string> info = {
        "Принята команда<INFO>",
        " ",
        "Информация о состоянии направления:",
        "Состояние сервера:<Основной>",
        "Состояние канала:Отключен",
        "Состояние КП:",
        "КП:3 ОТКЛ Счетчики    0.0/   0.0/   0.0",
        "КП:4 ОТКЛ Счетчики    0.0/   0.0/   0.0",
    };
    EXPECT_EQ(consoleRun(*host, 1, "INFO"), info);
    EXPECT_TRUE(host->stop(5000));

    // a line without devices shows one station with the line's address
    Config none;
    none.devices = "[]";
    auto h2 = Host::fromText(none.json(), hostOptions());
    ASSERT_EQ(h2->start(), 1);
    ASSERT_TRUE(attachConsole(*h2, 1, "DBG"));
    std::vector<std::string> out = consoleRun(*h2, 1, "info");
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), "КП:1 ОТКЛ Счетчики    0.0/   0.0/   0.0");
    EXPECT_TRUE(h2->stop(5000));
}

TEST(Iec103Console, CommandWords)
{
    Config cfg;
    cfg.devices = monitoredDevices();
    auto host = Host::fromText(cfg.json(), hostOptions());
    DumpOnFailure dump(*host);
    ASSERT_EQ(host->start(), 1);
    ASSERT_TRUE(attachConsole(*host, 1, "DBG"));

    const std::vector<std::string> mask8004 = {
        " ", "Информация о включенных трассировках", "Включена трассировка ошибочных сообщений",
        "Список контролируемых тег на приеме:", idLine(1000, 26), idLine(1026, 14),
        "Включена трассировка всех адресов на передачу"};
    const std::vector<std::string> mask0 = {
        " ", "Информация о включенных трассировках", "Список контролируемых тег на приеме:", idLine(1000, 26),
        idLine(1026, 14), "Список контролируемых тег на передачу:", idLine(2000, 26), idLine(2026, 14)};
    struct Case {
        const char* cmd;
        std::vector<std::string> out;
    };
    const std::vector<Case> cases = {
        {"cmd=8004", mask8004},
        {"CMD=0x8004", mask8004},
        {"CMD= 8004 ", mask8004},
        // a rest that is no number: mask 0, every trace off
        {"CMD=zz", mask0},
        {"CMD=8004 HELP", {}},  // checked below
        {"hello", {}},
        // words of other plug-ins do nothing here
        {"ADR=5 CLS", {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cmd);
        std::vector<std::string> out = consoleRun(*host, 1, c.cmd);
        if (std::string(c.cmd) == "CMD=8004 HELP") {
            // mask 0 (the rest is no number), then the help text
            std::vector<std::string> want = mask0;
            want.insert(want.end(), kHelp.begin(), kHelp.end());
            EXPECT_EQ(out, want);
            continue;
        }
        if (std::string(c.cmd).empty()) {
            // an empty command detaches the monitor: the last list goes to it
            EXPECT_TRUE(hasText(out, "Информация о включенных трассировках"));
            continue;
        }
        EXPECT_EQ(out, c.out);
    }
    ASSERT_TRUE(attachConsole(*host, 1, "DBG"));
    // the configured mask again (0xC004)
    std::vector<std::string> want = kHelp;
    want.insert(want.end(), {" ", "Информация о включенных трассировках", "Включена трассировка ошибочных сообщений",
                             "Включена трассировка всех адресов на приеме",
                             "Включена трассировка всех адресов на передачу"});
    EXPECT_EQ(consoleRun(*host, 1, "  help dbg "), want);
    EXPECT_TRUE(host->stop(5000));
}
