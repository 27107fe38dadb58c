// The console of an IEC 101 line through the built plug-in: the command
// parser (case, blanks, several commands in one text, "CMD=", "ADR", "CLS") and
// the status text of a controlled-station, a control-station and a role-less line.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include <string>
#include <vector>

#include "Host.h"
#include "iec101_console_util.h"
#include "iec101_test_util.h"
#include "kvoMod.h"

using kvohost::Host;
using kvohost::Value;
using namespace iec101test;

namespace {

// The lines of want appear in out in this order (each as part of a line).
::testing::AssertionResult containsInOrder(const std::vector<std::string>& out, const std::vector<std::string>& want)
{
    // The index i points at the next wanted text, and each output line can advance it by at most
    // one. A wanted text seen before its predecessor therefore does not count. For example, with
    // want {A, B} and out {B, A}, only A matches, i ends at 1, and the result is a failure naming
    // B. An empty want always succeeds.
    size_t i = 0;
    for (const std::string& l : out)
        if (i < want.size() && l.find(want[i]) != std::string::npos)
            ++i;
    // If i stopped short, want[i] is the first text never matched, and i is below want.size(), so
    // the index below is in range.
    if (i == want.size())
        return ::testing::AssertionSuccess();
    // Each output line is put in brackets on its own line, so leading and trailing blanks show in
    // the failure message.
    std::string all;
    for (const std::string& l : out)
        all += "\n  [" + l + "]";
    return ::testing::AssertionFailure() << "missing [" << want[i] << "] in" << all;
}

// The result is a host configuration with one line, number 1, and one device with link address 3,
// ASDU address in 5 and out 6. props is spliced right after the module name, so it must be empty
// or begin with a comma. tags must be a JSON array text. mainServer selects the server state the
// status text shows, <Основной> or <Резервный>.
std::string kpConfig(bool mainServer, const std::string& props, const std::string& tags)
{
    return std::string(R"({ "node": { "mainServer": )") + (mainServer ? "true" : "false") +
           R"(, "traceLevel": 0, "log": "none" },
  "groups": [ { "lines": [ { "number": 1, "plugin": "KvoOrv101", "traceLevel": 4,
    "properties": { "module": "Iec101Kp")" + props + R"( },
    "devices": [ { "properties": { "linkAddress": 3, "asduAddressIn": 5, "asduAddressOut": 6 },
                   "tags": )" + tags + R"( } ] } ] } ] })";
}

// This is the exact INFO text InfoOfControlledStation expects. LINK:3 and ФизN 5/6 come from the
// device properties. Прм 5.7 and Прд 123.4 come from rxRate[0] and txRate[0], which that test
// writes into the block before start. Each kind is counted once, in this fixed order, although the
// tags are listed in another order.
const std::vector<std::string> kKpInfo = {
    " ",
    "Информация о состоянии направления:",
    "Состояние сервера - <Резервный>",
    "Канал КП. LINK:3 ФизN прм:5 ФизN прд:6 Состояние канала:Включен. Счетчики: Прм:   5.7 Зап:   0.0 Прд: 123.4",
    "Общий запрос только при восстановлении канала",
    "Включен режим коррекции времени от ПУ",
    "Количество обрабатываемых адресов на приеме:1",
    "Количество передаваемых ТС без метки времени:1",
    "Количество передаваемых ТС2 без метки времени:1",
    "Количество передаваемых ТИ с пл.точкой:1",
    "Количество передаваемых ТИИ:1",
    "Необработанных записей в очереди ТС без метки времени:0",
    "Необработанных записей в очереди ТС2 без метки времени:0",
    "Необработанных записей в очереди ТИ с пл.точкой:0",
    "Необработанных записей в очереди ТИИ:0",
    "Необработанных записей в общей очереди:0",
    "Необработанных записей в очереди гр.0:0",
    "Необработанных записей в очереди гр.1:0",
    "Необработанных записей в очереди гр.2:0",
};
// This is the exact INFO text of the two-station control line. LINK:1 shows Вкл because the test
// marks slot 0 alive, while LINK:2 stays Откл with the 2.5 and 10.0 written into rxRate[1] and
// txRate[1]. The 120 and 30 second periods are the timeOz and timeSynT properties.
const std::vector<std::string> kPuInfo = {
    " ",
    "Информация о состоянии направления:",
    "Состояние сервера - <Основной>",
    "Канал ПУ. Состояние канала:Включен",
    "Состояние магистрали:",
    "LINK:1 ФизN прм:5 ФизN прд:9 Состояние КП:Вкл. Счетчики: Прм:   0.0 Зап:   0.0 Прд:   0.0",
    "LINK:2 ФизN прм:7 ФизN прд:9 Состояние КП:Откл. Счетчики: Прм:   2.5 Зап:   0.0 Прд:  10.0",
    "Общий запрос каждые 120 секунд",
    "Запрос синхронизации времени каждые 30 секунд",
    "Количество обрабатываемых адресов на приеме:2",
    "Количество записей в очереди ТУ:0",
    "Количество передаваемых ТС с меткой времени 7 байт:1",
    "Количество передаваемых МДИ:1",
    "Необработанных записей в очереди ТС с меткой времени 7 байт:0",
    "Необработанных записей в очереди МДИ:0",
    "Необработанных записей в общей очереди:0",
    "Необработанных записей в очереди гр.0:0",
    "Необработанных записей в очереди гр.1:0",
    "Необработанных записей в очереди гр.2:0",
};

}  // namespace

// All cases run in order against one host and one attached console. The trace mask and the list of
// extra addresses carry over from case to case, so reordering the cases changes what later ones
// see.
TEST(Iec101Console, CommandParser)
{
    // This is a controlled-station module on a main server, with no extra properties and no tags.
    auto h = Host::fromText(kpConfig(true, "", "[]"), hostOptions());
    ASSERT_EQ(h->start(), 1);
    ASSERT_TRUE(attachConsole(*h, 1, "DBG"));

    struct Case {
        const char* cmd;
        std::vector<std::string> in;   // in this order
        std::vector<std::string> out;  // nowhere
        // When exact is set and in is empty, the command must produce no output at all, as for
        // "adr17" and "hello".
        bool exact;                    // the output is exactly `in`
    };
    // The list grows by 17, 5 and then 0 (from "ADR=x"), and DBG prints it ascending as "0,5,17,".
    // The second "cls" runs on an empty list and still traces. In "CMD=0 CLS" the zero mask takes
    // effect first, so the CLS that empties the 9 leaves no trace. The DBG after "CMD=1000" shows
    // that the list is gone.
    const std::vector<Case> cases = {
        // turned into capitals first
        {"cmd=c004",
         {"Информация о включенных трассировках", "Включена трассировка ошибочных сообщений",
          "Включена трассировка всех адресов на приеме", "Включена трассировка всех адресов на передачу"},
         {"Включена трассировка приема"}, false},
        // blanks around the number, 0x prefix; the mask is used as given
        {"CMD= 0x1000 ", {"Информация о включенных трассировках", "Включена трассировка контролируемых тег"},
         {"Включена трассировка ошибочных сообщений"}, false},
        // the rest after CMD= is no number: mask 0, the help text still follows
        {"CMD=C004 HELP",
         {"Информация о включенных трассировках", "Обрабатываемые команды:",
          "ADR=... - Добавление доп. адреса на контроль", "Бит 16 - Трассировка всех адресов на передачу"},
         {"Включена трассировка"}, false},
        {"  help info ", {"Обрабатываемые команды:", "Информация о состоянии направления:"}, {}, false},
        {"Info Dbg", {"Информация о состоянии направления:", "Информация о включенных трассировках"}, {}, false},
        {"CMD=1000", {"Включена трассировка контролируемых тег"}, {}, false},
        // ADR with or without the equals sign HELP shows
        {"ADR=17", {"В список контролируемых доп. адресов добавлен адрес:17"}, {}, true},
        {"adr17", {}, {}, true},
        {"ADR 5", {"В список контролируемых доп. адресов добавлен адрес:5"}, {}, true},
        {"ADR5", {}, {}, true},
        {"ADR=x", {"В список контролируемых доп. адресов добавлен адрес:0"}, {}, true},
        {"DBG",
         {"Включена трассировка контролируемых тег", "Список контролируемых доп. адресов на приеме:", "0,5,17,",
          "Список контролируемых доп. адресов на передачу:", "0,5,17,"},
         {}, false},
        {"cls", {"Обрабтана команда <CLS - Очистка списка доп. контролируемых адресов>"}, {}, true},
        // an empty list: the trace only
        {"cls", {"Обрабтана команда <CLS - Очистка списка доп. контролируемых адресов>"}, {}, true},
        {"DBG", {"Информация о включенных трассировках"}, {"доп. адресов"}, false},
        {"ADR=9", {"В список контролируемых доп. адресов добавлен адрес:9"}, {}, true},
        // mask 0 first, so the list is emptied without a trace
        {"CMD=0 CLS", {"Информация о включенных трассировках"}, {"Обрабтана", "Включена"}, false},
        {"CMD=1000", {}, {}, false},
        {"DBG", {"Информация о включенных трассировках"}, {"доп. адресов"}, false},
        {"hello", {}, {}, true},
    };
    // Every command must be answered, even one that prints nothing.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cmd);
        bool answered = false;
        std::vector<std::string> out = consoleRun(*h, 1, c.cmd, &answered);
        ASSERT_TRUE(answered);
        if (c.exact)
            EXPECT_EQ(out, c.in);
        else
            EXPECT_TRUE(containsInOrder(out, c.in));
        // The texts in out must appear on no line, not even as part of one.
        for (const std::string& no : c.out)
            EXPECT_FALSE(hasText(out, no)) << no;
    }

    // An empty command while no monitor is attached: the configured mask (none)
    // comes back and nothing is sent to the console.
    uint64_t s0 = h->seq();
    // Detaching alone is not waited for. The statistics message sent after it comes back to the
    // monitor only once the line has handled the detach, so it serves as a fence.
    h->detachMonitor(1);
    h->sendMessage(1, MSG_STATISTICS);
    ASSERT_TRUE(h->waitMessage(
        [](const kvohost::Message& m) { return m.to == kvohost::kMonitor && m.code == MSG_STATISTICS; }, 5000, nullptr,
        s0));
    s0 = h->seq();
    bool answered = false;
    // With no monitor attached, the empty command must yield no lines and no MSG_MON_DEBUG after
    // s0. The trace-settings report goes to the log instead.
    std::vector<std::string> none = consoleRun(*h, 1, "", &answered);
    EXPECT_TRUE(none.empty()) << none.size() << " " << (none.empty() ? "" : none[0]);
    ASSERT_TRUE(answered);
    EXPECT_FALSE(h->waitMonitor(MSG_MON_DEBUG, "", 0, nullptr, s0));
    EXPECT_TRUE(h->waitLog("Информация о включенных трассировках", 0, nullptr, s0));
    // The console is attached again to check which mask is now in force.
    ASSERT_TRUE(attachConsole(*h, 1, "DBG"));
    std::vector<std::string> out = consoleRun(*h, 1, "DBG");
    EXPECT_TRUE(hasText(out, "Информация о включенных трассировках"));
    // After the empty command, the 0x1000 bit set by the earlier CMD=1000 no longer shows.
    EXPECT_FALSE(hasText(out, "Включена трассировка контролируемых тег")) << "the mask set by CMD= stays";
}

// A controlled-station line of a reserve server: the kinds are listed in the
// status text's own order whatever the order of the tags.
TEST(Iec101Console, InfoOfControlledStation)
{
    // TempCwd gives the test its own working directory, so the ini file written next affects only
    // this test.
    TempCwd cwd;
    ASSERT_TRUE(cwd.ok());
    cwd.writeIni("CIKL_WR_CNT=3600\n");  // the rates set below stay for the test
    // The tags are listed out of the status text's order, and one is a value tag, to show the
    // listing does not depend on tag order.
    HeldLine line(kpConfig(false, R"(, "timeOz": 0, "b103": true)", R"([
        { "id": 11, "kind": "pass", "properties": { "no": 200, "function": 13 } },
        { "id": 14, "kind": "pass", "properties": { "no": 102, "function": 15 } },
        { "id": 13, "kind": "pass", "properties": { "no": 101, "function": 3 } },
        { "id": 10, "kind": "pass", "properties": { "no": 100, "function": 1 } },
        { "id": 50, "kind": "value", "properties": { "no": 400, "function": 1 } } ])"));
    ASSERT_NE(line.obj, nullptr);
    // The block is written while the line is held and not yet started. bAlive shows the channel as
    // Включен, and the rates become the counters in the text.
    _T_M101* b = blockOf(line.obj);
    b->bAlive = 1;
    b->rxRate[0] = 5.7f;
    b->txRate[0] = 123.4f;
    line.start();
    ASSERT_TRUE(attachConsole(*line.host, 1, "DBG"));
    // The whole INFO output must equal kKpInfo, line for line.
    EXPECT_EQ(consoleRun(*line.host, 1, "INFO"), kKpInfo);
}

// A control-station line with two stations, the second not answering.
TEST(Iec101Console, InfoOfControlStation)
{
    TempCwd cwd;
    ASSERT_TRUE(cwd.ok());
    cwd.writeIni("CIKL_WR_CNT=3600\n");
    // The first device has no asduAddressOut, and the second adds 9.
    HeldLine line(R"({ "node": { "mainServer": true, "traceLevel": 0, "log": "none" },
  "groups": [ { "lines": [ { "number": 1, "plugin": "KvoOrv101", "traceLevel": 4,
    "properties": { "module": "Iec101Pu", "timeOz": 120, "timeSynT": 30 },
    "devices": [
      { "properties": { "linkAddress": 1, "asduAddressIn": 5 }, "tags": [
          { "id": 60, "kind": "pass", "properties": { "no": 10, "function": 30 } },
          { "id": 61, "kind": "value", "properties": { "no": 20, "function": 1 } } ] },
      { "properties": { "linkAddress": 2, "asduAddressIn": 7, "asduAddressOut": 9 }, "tags": [
          { "id": 62, "kind": "pass", "properties": { "no": 11, "function": 5 } },
          { "id": 63, "kind": "value", "properties": { "no": 21, "function": 1 } } ] } ] } ] } ] })");
    ASSERT_NE(line.obj, nullptr);
    _T_M101* b = blockOf(line.obj);
    b->bAlive = 1;
    b->rxRate[1] = 2.5f;
    b->txRate[1] = 10.0f;
    // Only the first station is marked alive, so the second is listed as Откл.
    puOf(line.obj)->m_slots[0].bAlive = 1;
    line.start();
    ASSERT_TRUE(attachConsole(*line.host, 1, "DBG"));
    EXPECT_EQ(consoleRun(*line.host, 1, "INFO"), kPuInfo);
}

// A line without a role connects, drops what it receives, keeps no last values
// and shows the controlled-station form of the status text.
TEST(Iec101Console, LineWithoutRole)
{
    // The plug-in is a TcpClient and connects out to this loopback listener.
    testnet::Listener peer;
    ASSERT_GE(peer.fd, 0);
    auto h = Host::fromText(R"({ "node": { "mainServer": true, "traceLevel": 0, "log": "none" },
  "groups": [ { "lines": [ { "number": 1, "plugin": "KvoOrv101", "traceLevel": 4,
    "properties": { "driver": "TcpClient", "IPaddress": "127.0.0.1", "port": )" +
                                std::to_string(peer.port) + R"( },
    "devices": [ { "properties": { "linkAddress": 3, "asduAddressIn": 5, "asduAddressOut": 6 },
                   "tags": [ { "id": 10, "kind": "pass", "properties": { "no": 100, "function": 1 }, "value": 0 } ] } ] } ] } ] })",
                            hostOptions());
    DumpOnFailure dump_host(*h);
    ASSERT_EQ(h->start(), 1);
    // The connection must be accepted within 5 s before any data is sent.
    int fd = testnet::acceptWithin(peer.fd, 5000);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(h->waitLog("CMek101::Connect. Соединение установлено", 5000));
    // Attaching the monitor makes the line's traces arrive as MSG_MON_DEBUG messages, which the
    // subscription check below waits for.
    ASSERT_TRUE(attachConsole(*h, 1, "CMD=8004"));

    // a start byte of a variable frame followed by more than the receive buffer
    std::string junk(3000, '\x68');
    // MSG_NOSIGNAL makes a send on a closed socket return an error instead of raising SIGPIPE. The
    // whole 3000-byte block must be accepted.
    ASSERT_EQ(::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL), ssize_t(junk.size()));
    // s is taken after the junk, so only messages from the value routed next are matched.
    const uint64_t s = h->seq();
    // A value is routed to tag 10. The role-less line keeps no last values and must trace that it
    // will not process it.
    h->routeValue(10, Value::boolean(true));
    char noLast[128];
    snprintf(noLast, sizeof noLast, "Подписка. N:%d не найден в m_ListDataTs_0. Обрабатывать не буду", 10);
    EXPECT_TRUE(h->waitMessage(
        [&](const kvohost::Message& m) {
            return m.to == kvohost::kMonitor && m.code == MSG_MON_DEBUG && m.value.text == noLast;
        },
        5000, nullptr, s));

    // The channel line is built with %6.1f, so each zero counter is right-aligned to the
    // six-character width the status text uses ("   0.0").
    char channel[256];
    snprintf(channel, sizeof channel, "Канал КП. LINK:%d ФизN прм:%d ФизN прд:%d Состояние канала:%s. Счетчики: Прм:%6.1f Зап:%6.1f Прд:%6.1f", 3, 5, 6, "Отключен", 0.0, 0.0, 0.0);
    // The role-less form shows no per-kind counts and 0 receive addresses, but keeps the general
    // and group queue lines.
    const std::vector<std::string> want = {
        " ",
        "Информация о состоянии направления:",
        "Состояние сервера - <Основной>",
        channel,
        "Без общего запроса",
        "Отключен режим коррекции времени от ПУ",
        "Количество обрабатываемых адресов на приеме:0",
        "Необработанных записей в общей очереди:0",
        "Необработанных записей в очереди гр.0:0",
        "Необработанных записей в очереди гр.1:0",
        "Необработанных записей в очереди гр.2:0",
    };
    EXPECT_EQ(consoleRun(*h, 1, "INFO"), want);
    // A zero timeout only checks the log as it stands: the junk has not made the line drop the
    // connection.
    EXPECT_FALSE(h->waitLog("CMek101::Disconnect. Соединение разорвано", 0));
    EXPECT_TRUE(h->stop(5000));
    // After stop, every message the router handed out must have been freed again.
    EXPECT_EQ(h->counters().routerHanded, h->counters().routerFreed);
    ::close(fd);
}
