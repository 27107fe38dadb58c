// The console of a BACnet line through the built plug-in: the command words
// (case, "0x", a rest that is no number, several words in one text, words of
// other plug-ins), and the help, trace list and status texts line by line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bacnet_shell_util.h"

using kvohost::Host;
using namespace bacnettest;

namespace {

// 40 monitored source tags 1000-1039 and 40 monitored pass tags 2000-2039.
std::string monitoredDevices()
{
    return R"([ { "properties": {}, "tags": [ )" +
           linetest::monitoredTags(1000, 40, "value", R"("object_type": 0, "objectInstance": 1, )") + ", " +
           linetest::monitoredTags(2000, 40, "pass", R"("object_type": 2, "objectInstance": 1, )") + " ] } ]";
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
    "Бит 12 - Трассировка режима команд в лог.файл",
    "Бит 14 - Трассировка счетчиков прм/обр/прд",
    "Бит 15 - Трассировка всех адресов на приеме",
    "Бит 16 - Трассировка всех адресов на передачу",
};

const char kDbgHead[] = "Информация о включенных трассировках:";

std::vector<std::string> lists()
{
    return {"Список контролируемых тег на приеме:", idLine(1000, 26), idLine(1026, 14),
            "Список контролируемых тег на передачу:", idLine(2000, 26), idLine(2026, 14)};
}

std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct BacnetConsole : ::testing::Test {
    std::unique_ptr<Host> host;
    void SetUp() override { bactest::UseFreePort(); }
    void TearDown() override
    {
        if (host) {
            dumpOnFailure(*host);
            EXPECT_TRUE(host->stop(5000));
        }
        unsetenv("BACNET_IP_PORT");
    }
    void start(const Config& c)
    {
        host = Host::fromText(c.json(), hostOptions());
        ASSERT_EQ(host->start(), 1);
    }
};

}  // namespace

// HELP without ADR, CLS and bit 13; DBG with its colon, every trace of
// mask 0x38FF and both monitored lists of 40 tags wrapping after 127 characters.
TEST_F(BacnetConsole, HelpAndTraceList)
{
    Config c;
    c.devices = monitoredDevices();
    start(c);
    ASSERT_TRUE(attachConsole(*host, 1, "HELP"));
    EXPECT_EQ(consoleRun(*host, 1, "HELP"), kHelp);

    const std::vector<std::string> dbg = cat(
        {
            " ",
            kDbgHead,
            "Включена трассировка приема",
            "Включена трассировка передачи",
            "Включена трассировка ошибочных сообщений",
            "Включена трассировка прием/передача канальная",
            "Включена трассировка разбор/подготовка",
            "Включена трассировка диагностических сообщений",
            "Включена трассировка <<Подписка>>",
            "Включена трассировка обработка очередей",
            "Включена трассировка режима команд в лог.файл",
            "Включена трассировка контролируемых тег",
            "Включена трассировка счетчиков прм/обр/прд",
        },
        lists());
    EXPECT_EQ(consoleRun(*host, 1, "CMD=38FF"), dbg);
    // bits 4 and 5 now on: each command is traced first
    EXPECT_EQ(consoleRun(*host, 1, "DBG"), cat({"Принята команда<DBG>"}, dbg));
}

// The command words, each on the whole text in the order CMD=, HELP, INFO, DBG.
TEST_F(BacnetConsole, CommandWords)
{
    Config c;
    c.devices = monitoredDevices();
    start(c);
    ASSERT_TRUE(attachConsole(*host, 1, "DBG"));
    const std::vector<std::string> mask0 = cat({" ", kDbgHead}, lists());
    struct Case {
        const char* cmd;
        std::vector<std::string> out;
    };
    const std::vector<Case> cases = {
        {"cmd=1f", cat({" ", kDbgHead, "Включена трассировка приема", "Включена трассировка передачи",
                        "Включена трассировка ошибочных сообщений", "Включена трассировка прием/передача канальная",
                        "Включена трассировка разбор/подготовка"},
                       lists())},
        {"CMD=0xC004",
         {" ", kDbgHead, "Включена трассировка ошибочных сообщений", "Включена трассировка всех адресов на приеме",
          "Включена трассировка всех адресов на передачу"}},
        // a rest that is no number: mask 0, no bit added
        {"CMD=zz", mask0},
        {"help dbg", cat(kHelp, mask0)},
        {"CMD=8000 HELP", cat(mask0, kHelp)},  // the rest "8000 HELP" is no number
        // words of other plug-ins and unknown words do nothing
        {"ADR=5 CLS", {}},
        {"hello", {}},
    };
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.cmd);
        EXPECT_EQ(consoleRun(*host, 1, cs.cmd), cs.out);
    }
}

// INFO: two server lines on a main server, one on a reserve server; the shown
// address cut to 18 characters, the port, the channel and the rates.
TEST_F(BacnetConsole, InfoOnMainAndReserveServers)
{
    Config c;
    c.props += R"(, "IPaddress": "192.168.100.200.1234", "port": 47809)";
    start(c);
    ASSERT_TRUE(attachConsole(*host, 1, "DBG"));
    const std::vector<std::string> tail = {
        "Канал BACNET. BACNET/IP. IP адрес:192.168.100.200.12:47809",
        "Состояние канала-Отключен",
        "Счетчики. Принято:   0.0. Записано:   0.0. Передано:   0.0",
    };
    EXPECT_EQ(consoleRun(*host, 1, "INFO"),
              cat({" ", "Информация о состоянии направления:", "Состояние сервера - <Основной>", "Канал BACNET. BACNET"},
                  tail));
    host->setMainServer(false);
    // the server state is read on every pass
    ASSERT_TRUE(host->waitUntil(
        [&] { return hasText(consoleRun(*host, 1, "INFO"), "Состояние сервера - <Резервный>"); }, 5000));
    EXPECT_EQ(consoleRun(*host, 1, "INFO"),
              cat({" ", "Информация о состоянии направления:", "Состояние сервера - <Резервный>"}, tail));
}
