// The console of an IEC 104 line through the built plug-in (message 45): the
// help with the bits of this driver, the trace list with 40 extra addresses of
// five digits, the command words (case, a rest that is no number, ADR with and
// without "=", CLS, several words in one text) and the status text of a line
// without devices and of one with stations, values queued, after stops and a
// failed restart.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Host.h"
#include "iec104_test_util.h"
#include "kvoMod.h"
#include "test_net_util.h"

using kvohost::Host;
using kvohost::Value;
using namespace iec104test;

namespace {

std::string addressLine(int from, int count)
{
    std::string s;
    for (int i = 0; i < count; ++i)
        s += std::to_string(from + i) + ",";
    return s;
}

const std::vector<std::string> kHelp = {
    " ",
    "Обрабатываемые команды:",
    "HELP - Обрабатываемые команды",
    "INFO - Информация о состоянии направления",
    "DBG - Информация о включенных трассировках",
    "ADR=... - Добавление доп. адреса на контроль",
    "CLS - Очистка списка доп. контролируемых адресов",
    "CMD=0x... - Битовая маска трассировок",
    "Бит 1 - Трассировка приема",
    "Бит 2 - Трассировка передачи",
    "Бит 3 - Трассировка ошибочных сообщений",
    "Бит 4 - Трассировка прием/передача канальная",
    "Бит 5 - Трассировка разбор/подготовка",
    "Бит 6 - Трассировка диагностических сообщений",
    "Бит 7 - Трассировка <<Подписки>>",
    "Бит 8 - Трассировка обработки очередей",
    "Бит 9 - Трассировка обработки кадров I/S",
    "Бит 10 - Передача <<Общего опроса>> в канал",
    "Бит 12 - Трассировка режима команд в лог.файл",
    "Бит 13 - Трассировка контролируемых тег",
    "Бит 14 - Трассировка счетчиков прм/обр/прд",
    "Бит 15 - Трассировка всех адресов на приеме",
    "Бит 16 - Трассировка всех адресов на передачу",
};

const std::vector<std::string> kInfoNoDevices = {
    " ",
    "Информация о состоянии направления:",
    "Состояние сервера - <Основной>",
    "Состояние канала:Отключен",
    "Счетчики. Принято:   0.0. Записано:   0.0. Передано:   0.0",
    "Без общего запроса",
    "Без запроса синхронизации времени",
    "Количество обрабатываемых адресов на приеме:0",
    "Необработанных записей в общей очереди:0",
    "Необработанных записей в общей очереди ТС:0",
    "Необработанных записей в общей очереди ТИ:0",
    "Необработанных пакетов в очереди на передачу:0",
    "Необработанных пакетов в очереди на приеме:0",
    "Переменная состояния передачи: 0/0",
    "Переменная состояния приема: 0/0",
};

}  // namespace

// HELP, the trace list of every switch with 40 extra addresses of five digits
// (22 on the first line: it passed 127 characters), INFO without devices.
TEST(Iec104Console, HelpTraceListAndInfo)
{
    Config cfg;
    cfg.devices = "[]";
    auto host = Host::fromText(cfg.json(), hostOptions());
    DumpOnFailure dump(*host);
    ASSERT_EQ(host->start(), 1);
    ASSERT_TRUE(attachConsole(*host, 1, "HELP"));
    EXPECT_EQ(consoleRun(*host, 1, "HELP"), kHelp);
    EXPECT_EQ(consoleRun(*host, 1, "INFO"), kInfoNoDevices);

    consoleRun(*host, 1, "CMD=0");
    for (int i = 0; i < 40; ++i)
        consoleRun(*host, 1, "ADR " + std::to_string(10000 + i));
    const std::vector<std::string> dbg = {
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
        "Включена трассировка обработки кадров I/S",
        "Включена трассировка режима команд в лог.файл",
        "Включена трассировка контролируемых тег",
        "Включена трассировка счетчиков прм/обр/прд",
        "Список контролируемых доп. адресов на приеме:",
        addressLine(10000, 22),
        addressLine(10022, 18),
        "Список контролируемых доп. адресов на передачу:",
        addressLine(10000, 22),
        addressLine(10022, 18),
    };
    // bit 9 asks for an interrogation once and is not listed
    std::vector<std::string> want = dbg;
    want.insert(want.begin(), "Принята команда общего запроса из монитора");
    EXPECT_EQ(consoleRun(*host, 1, "CMD=3BFF"), want);
    // bit 5 is on now: each command is traced first
    want = dbg;
    want.insert(want.begin(), "Принята команда<DBG>");
    EXPECT_EQ(consoleRun(*host, 1, "DBG"), want);
    // with the all-addresses switches the lists give way to one line each
    std::vector<std::string> all(dbg.begin(), dbg.begin() + 14);
    all.insert(all.begin(), "Принята команда<CMD=FDFF>");
    all.push_back("Включена трассировка всех адресов на приеме");
    all.push_back("Включена трассировка всех адресов на передачу");
    EXPECT_EQ(consoleRun(*host, 1, "CMD=FDFF"), all);
    EXPECT_TRUE(host->stop(5000));
    EXPECT_EQ(host->counters().live(), 0u);
}

// The words, each looked for in the whole upper-case text, in the order CMD=,
// HELP, INFO, DBG, ADR, CLS.
TEST(Iec104Console, CommandWords)
{
    Config cfg;
    cfg.devices = "[]";
    auto host = Host::fromText(cfg.json(), hostOptions());
    DumpOnFailure dump(*host);
    ASSERT_EQ(host->start(), 1);
    ASSERT_TRUE(attachConsole(*host, 1, "DBG"));

    const std::vector<std::string> maskC004 = {" ", "Информация о включенных трассировках",
                                               "Включена трассировка ошибочных сообщений",
                                               "Включена трассировка всех адресов на приеме",
                                               "Включена трассировка всех адресов на передачу"};
    const std::vector<std::string> mask0 = {" ", "Информация о включенных трассировках"};
    const std::vector<std::string> mask1000 = {" ", "Информация о включенных трассировках",
                                               "Включена трассировка контролируемых тег"};
    auto added = [](int a) { return "В список контролируемых доп. адресов добавлен адрес:" + std::to_string(a); };
    const std::string cls = "Обрабтана команда <CLS - Очистка списка доп. контролируемых адресов>";
    auto list = [](const std::string& line) {
        return std::vector<std::string>{" ", "Информация о включенных трассировках",
                                        "Включена трассировка контролируемых тег",
                                        "Список контролируемых доп. адресов на приеме:", line,
                                        "Список контролируемых доп. адресов на передачу:", line};
    };
    std::vector<std::string> helpInfo = kHelp;
    helpInfo.insert(helpInfo.end(), kInfoNoDevices.begin(), kInfoNoDevices.end());
    std::vector<std::string> maskThenHelp = mask0;
    maskThenHelp.insert(maskThenHelp.end(), kHelp.begin(), kHelp.end());

    struct Case {
        const char* cmd;
        std::vector<std::string> out;
    };
    const std::vector<Case> cases = {
        {"cmd=c004", maskC004},
        {"CMD=xyz", mask0},
        {"help info", helpInfo},
        {"CMD=1000", mask1000},
        {"ADR 1234", {added(1234)}},
        {"ADR 1234", {}},
        {"ADR1234", {}},
        {"DBG", list("1234,")},
        {"ADR", {added(0)}},
        {"ADR=17", {added(17)}},
        {"DBG", list("0,17,1234,")},
        {"CLS", {cls}},
        // the rest after ADR is no number: 0 is added, then the list emptied
        {"ADR 5 CLS", {added(0), cls}},
        {"DBG", mask1000},
        // "C004 HELP" is no number: mask 0, then the help
        {"CMD=C004 HELP", maskThenHelp},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cmd);
        EXPECT_EQ(consoleRun(*host, 1, c.cmd), c.out);
    }
    EXPECT_TRUE(host->stop(5000));
}

// INFO of a connected client line with one station: the addresses it
// receives, the transmitted addresses and queued items of the kinds Ts_0 and
// Ti_F (nothing is sent before STARTDT con, which the peer withholds); after
// a stop, a second stop and a restart that fails in the tag set-up the line
// has no stations and says so.
TEST(Iec104Console, InfoWithStations)
{
    TempCwd cwd;
    testnet::Listener lis;
    Config cfg;
    cfg.props = R"("driver": "TcpClient", "IPaddress": "127.0.0.1", "t0": 255, "t1": 60, "t3": 60, "port": )" +
                std::to_string(lis.port);
    cfg.devices = R"([ { "properties": { "asduAddress": 1 }, "tags": [
        { "id": 11, "kind": "pass", "properties": { "function": 1, "no": 1 } },
        { "id": 12, "kind": "pass", "properties": { "function": 13, "no": 2 } },
        { "id": 20, "kind": "value", "properties": { "function": 301, "no": 10 } },
        { "id": 21, "kind": "value", "properties": { "function": 1, "no": 11 } } ] } ])";
    auto host = Host::fromText(cfg.json(), hostOptions());
    DumpOnFailure dump(*host);
    ASSERT_EQ(host->start(), 1);
    const int peer = testnet::acceptWithin(lis.fd, 5000);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(host->waitLog("CMek104::Connect. Соединение установлено", 5000));
    ASSERT_TRUE(attachConsole(*host, 1, "HELP"));
    ASSERT_EQ(host->routeValue(11, Value::real(1)), 1);
    ASSERT_EQ(host->routeValue(12, Value::real(1.5)), 1);
    ASSERT_EQ(host->routeValue(12, Value::real(2.5)), 1);

    std::vector<std::string> want = kInfoNoDevices;
    want[3] = "Состояние канала:Включен";
    want[7] = "Количество обрабатываемых адресов на приеме:2";
    want.insert(want.begin() + 8, {"Количество передаваемых ТС без метки времени:1",
                                   "Количество передаваемых ТИ с пл.точкой:1",
                                   "Необработанных записей в очереди ТС без метки времени:1",
                                   "Необработанных записей в очереди ТИ с пл.точкой:2"});
    std::vector<std::string> info;
    ASSERT_TRUE(host->waitUntil(
        [&] {
            info = consoleRun(*host, 1, "INFO");
            return info == want;
        },
        5000))
        << testing::PrintToString(info);

    // no stations after a stop, a second stop and a failed restart (the
    // stop's own trace may reach the monitor with the text)
    const std::vector<std::string> none = kInfoNoDevices;
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        host->sendMessage(1, MSG_LINE_STOP);
        ASSERT_TRUE(host->waitUntil([&] { return (kvoLineFlags(host->line(1)) & KVO_LINE_STOP) != 0; }, 3000));
        info = consoleRun(*host, 1, "INFO");
        if (!info.empty() && info[0] == "CMek104::ProcessingMessage. MSG_LINE_STOP")
            info.erase(info.begin());
        EXPECT_EQ(info, none);
    }
    // the traces go to the log again while no monitor is attached
    host->detachMonitor(1);
    const uint64_t s = host->seq();
    setTextProp(*host, host->line(1)->devices[0]->propHandle, "asduAddress", "1");
    host->sendMessage(1, MSG_LINE_RESTART);
    ASSERT_TRUE(host->waitLog("ReadOpisMagIn. Ошибка чтения asduAddress", 3000, nullptr, s));
    ASSERT_TRUE(attachConsole(*host, 1, "HELP"));
    EXPECT_EQ(consoleRun(*host, 1, "INFO"), none);
    EXPECT_TRUE(host->stop(5000));
    ::close(peer);
    EXPECT_EQ(host->counters().live(), 0u);
}
