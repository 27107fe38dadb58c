// The console of a Modbus line through the built plug-in: the help, trace
// list and status texts line by line, the poll-cycle bit, the monitored lists
// (keyed by tag id, built on timer 11 and on message 46), and the words of
// other plug-ins that this line does not take.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modbus_test_util.h"

using kvohost::Host;
using namespace mbtest;

namespace {

// Unit 3 with 30 monitored input tags 1000-1029 and one unmonitored, unit 4
// with 30 monitored output tags 2000-2029.
std::string monitoredDevices()
{
    return R"([ { "properties": { "addressUnit": 3 }, "tags": [ )" +
           linetest::monitoredTags(1000, 30, "value", R"("function": 3, )") +
           R"(, { "id": 1999, "kind": "value", "properties": { "function": 3, "no": 99 } } ] },
             { "properties": { "addressUnit": 4 }, "tags": [ )" +
           linetest::monitoredTags(2000, 30, "pass", R"("function": 6, )") + " ] } ]";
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
    "Бит 7 - Трассировка <<Подписки>>",
    "Бит 8 - Трассировка обработки очередей",
    "Бит 9 - Трассировка цикла опроса",
    "Бит 12 - Трассировка режима команд в лог.файл",
    "Бит 13 - Трассировка контролируемых тег",
    "Бит 14 - Трассировка счетчиков прм/обр/прд",
    "Бит 15 - Трассировка всех адресов на приеме",
    "Бит 16 - Трассировка всех адресов на передачу",
};

}  // namespace

TEST(MbConsole, HelpTraceListAndInfo)
{
    TempCwd cwd;
    ASSERT_TRUE(cwd.ok());
    cwd.writeIni("DEBUG_MASK=1000\n", "KvoOrvMB.ini");
    Config cfg;
    cfg.devices = monitoredDevices();
    auto host = Host::fromText(cfg.json(), hostOptions());
    DumpOnFailure dump(*host);
    ASSERT_EQ(host->start(), 1);
    // timer 11 at the start builds the lists
    ASSERT_TRUE(host->waitLog("Тег:1029 добавлен в список контроля параметров на приеме", 5000));
    ASSERT_TRUE(host->waitLog("Тег:2029 добавлен в список контроля параметров на передачу", 5000));
    EXPECT_EQ(countLogs(*host, "Тег:1999 добавлен"), 0u);
    ASSERT_TRUE(attachConsole(*host, 1, "HELP"));

    EXPECT_EQ(consoleRun(*host, 1, "HELP"), kHelp);

    // every switch but the all-addresses ones; the lists of 30 tags wrap after
    // 127 characters
    const std::vector<std::string> all = {
        " ",
        "Информация о включенных трассировках",
        "Включена трассировка приема",
        "Включена трассировка передачи",
        "Включена трассировка ошибочных сообщений",
        "Включена трассировка прием/передача канальная",
        "Включена трассировка разбор/подготовка",
        "Включена трассировка диагностических сообщений",
        "Включена трассировка <<Подписка>>",
        "Включена трассировка обработка очередей",
        "Включена трассировка цикла опроса",
        "Включена трассировка режима команд в лог.файл",
        "Включена трассировка контролируемых тег",
        "Включена трассировка счетчиков прм/обр/прд",
        "Список контролируемых адресов на приеме:",
        idLine(1000, 26),
        idLine(1026, 4),
        "Список контролируемых адресов на передачу:",
        idLine(2000, 26),
        idLine(2026, 4),
    };
    EXPECT_EQ(consoleRun(*host, 1, "cmd=3fff"), all);

    const std::vector<std::string> dbg4105 = {
        " ",
        "Информация о включенных трассировках",
        "Включена трассировка приема",
        "Включена трассировка ошибочных сообщений",
        "Включена трассировка цикла опроса",
        "Включена трассировка всех адресов на приеме",
        "Список контролируемых адресов на передачу:",
        idLine(2000, 26),
        idLine(2026, 4),
    };
    // the mask before it had bit 4: the command is traced first
    std::vector<std::string> set4105 = {"Принята команда<CMD=4105>"};
    set4105.insert(set4105.end(), dbg4105.begin(), dbg4105.end());
    EXPECT_EQ(consoleRun(*host, 1, "CMD=4105"), set4105);
    EXPECT_EQ(consoleRun(*host, 1, "DBG"), dbg4105);

    const std::vector<std::string> info = {
        " ",
        "Информация о состоянии направления:",
        "Состояние сервера - <Основной>",
        "Состояние канала:Отключен",
        "Состояние КП:",
        "КП:3 ОТКЛ Счетчики    0.0/   0.0/   0.0",
        "КП:4 ОТКЛ Счетчики    0.0/   0.0/   0.0",
    };
    EXPECT_EQ(consoleRun(*host, 1, "INFO"), info);
    // with bit 4 each command is traced first
    std::vector<std::string> traced = {"Принята команда<info>"};
    traced.insert(traced.end(), info.begin(), info.end());
    consoleRun(*host, 1, "CMD=10");
    EXPECT_EQ(consoleRun(*host, 1, "info"), traced);

    // the extra addresses of the IEC 101 console are no words here
    EXPECT_EQ(consoleRun(*host, 1, "ADR=5"), std::vector<std::string>{"Принята команда<ADR=5>"});
    EXPECT_EQ(consoleRun(*host, 1, "CLS"), std::vector<std::string>{"Принята команда<CLS>"});

    // a tag that loses its monitored flag leaves the list on message 46
    kvoTag* t = host->tag(1, 1000);
    ASSERT_NE(t, nullptr);
    consoleRun(*host, 1, "CMD=1000");
    uint64_t s = host->seq();
    kvoStore32(t, offsetof(kvoTag, flags), 0);
    host->sendMessage(1, MSG_CNTR_REFRESH);
    EXPECT_TRUE(consoleText(*host, "Тег:1000 удален из списка контроля параметров на приеме", 3000, s));
    EXPECT_TRUE(host->stop(5000));

    // a line without devices shows one unit with the line's address
    Config none;
    none.props = R"j("module": "ModbusRtu(S)")j";
    none.devices = "[]";
    auto h2 = Host::fromText(none.json(), hostOptions());
    ASSERT_EQ(h2->start(), 1);
    ASSERT_TRUE(attachConsole(*h2, 1, "DBG"));
    std::vector<std::string> out = consoleRun(*h2, 1, "INFO");
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), "КП:1 ОТКЛ Счетчики    0.0/   0.0/   0.0");
    EXPECT_TRUE(h2->stop(5000));
}
