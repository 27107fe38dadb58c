// The IEC 104 line's run through the built plug-in's classes: connecting as
// client and as server (channel state, reopening after t0, the named client of
// a server), the host messages (restart order, failed restart, a restart
// before the run, stop, list rebuild), the settings file with its keys and
// bit 9, reads within the receive buffer, the test-frame check and a line that
// waits when idle.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "Host.h"
#include "iec104_test_util.h"
#include "kvoMod.h"

using kvohost::Host;
using kvohost::LogEntry;
using kvohost::Message;
using kvohost::Value;
using namespace iec104test;

namespace {

const char kConnected[] = "CMek104::Connect. Соединение установлено";
const char kDisconnected[] = "CMek104::Disconnect. Соединение разорвано";
const char kRestart[] = "CMek104::ProcessingMessage. MSG_LINE_FINISH | MSG_LINE_RESTART";
const char kGiAsked[] = "Принята команда общего запроса из монитора";

size_t countSince(Host& h, const std::function<bool(const LogEntry&)>& pred, uint64_t since)
{
    size_t n = 0;
    for (const LogEntry& l : h.logs())
        n += l.seq > since && pred(l);
    return n;
}

// Position of the first line-log text after seq that contains sub; -1 none.
long indexOf(const std::vector<std::string>& texts, const std::string& sub)
{
    for (size_t i = 0; i < texts.size(); ++i)
        if (texts[i].find(sub) != std::string::npos)
            return static_cast<long>(i);
    return -1;
}

// A TCP connection from the source address to 127.0.0.1:port; -1 when it failed.
int connectFrom(const char* source, uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &a.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    if (fd < 0 || ::bind(fd, (sockaddr*)&a, sizeof a) < 0 || ::connect(fd, (sockaddr*)&to, sizeof to) < 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

// Records the largest size the line asked DriverRead for.
struct ReadShim {
    static inline std::atomic<int> largest{0};
    static inline std::atomic<int> reads{0};
    static inline int (*orig)(kvoDriver*, void*, int, int) = nullptr;
    static int read(kvoDriver* d, void* buf, int size, int ms)
    {
        if (size > largest)
            largest = size;
        int n = orig(d, buf, size, ms);
        if (n > 0)
            ++reads;
        return n;
    }
    static void install(Host& h)
    {
        largest = 0;
        reads = 0;
        orig = h.services()->DriverRead;
        h.services()->DriverRead = &ReadShim::read;
    }
};

bool stopped(Host& h)
{
    return (kvoLineFlags(h.line(1)) & KVO_LINE_STOP) != 0;
}

}  // namespace

// As client: connected with the channel state of the line (main, or reserve on
// a redundant line whose group has another main line); the peer closes, the
// line disconnects and reopens after t0.
TEST(Iec104Connect, ClientReopensAfterT0)
{
    struct Case {
        const char* name;
        bool redundant;
        const char* trace;
    };
    for (const Case& c : {Case{"main", false, "Восстановление канала. Состояние основной"},
                          Case{"reserve", true, "Восстановление канала. Состояние резервный"}}) {
        SCOPED_TRACE(c.name);
        Listener lis;
        ASSERT_GE(lis.fd, 0);
        Config cfg;
        cfg.props = tcpClientProps(lis.port, 1) + (c.redundant ? R"(, "redLine": 1)" : "");
        if (c.redundant) {
            cfg.group = R"("mainLine": 2, )";
            cfg.otherLines = R"(, { "number": 2 })";
        }
        auto host = Host::fromText(cfg.json(), hostOptions());
        DumpOnFailure dump(*host);
        ASSERT_EQ(host->start(), 1);
        int peer = acceptWithin(lis.fd, 5000);
        ASSERT_GE(peer, 0);
        LogEntry e;
        ASSERT_TRUE(host->waitLog(kConnected, 5000, &e));
        EXPECT_EQ(e.level, KVO_TRACE_ERROR);
        ASSERT_TRUE(host->waitLog(c.trace, 5000, &e));
        EXPECT_EQ(e.level, KVO_TRACE_ERROR);

        uint64_t s = host->seq();
        ::close(peer);
        LogEntry down, up;
        ASSERT_TRUE(host->waitLog(kDisconnected, 5000, &down, s));
        peer = acceptWithin(lis.fd, 5000);
        ASSERT_GE(peer, 0);
        ASSERT_TRUE(host->waitLog(kConnected, 5000, &up, down.seq));
        EXPECT_GE(up.time - down.time, 0.9);  // not before t0 (1 s)
        EXPECT_TRUE(host->stop(5000));
        ::close(peer);
        EXPECT_EQ(host->counters().live(), 0u);
    }
}

// As server: with "IPaddress" only that client is taken (one from 127.0.0.2
// is refused and logged); without it any client is.
TEST(Iec104Connect, ServerTakesTheNamedClientOnly)
{
    for (bool named : {true, false}) {
        SCOPED_TRACE(named ? "IPaddress 127.0.0.1" : "no IPaddress");
        const uint16_t port = freePort();
        Config cfg;
        cfg.props = R"("driver": "TcpServer", "t0": 1, "port": )" + std::to_string(port) +
                    (named ? R"(, "IPaddress": "127.0.0.1")" : "");
        auto host = Host::fromText(cfg.json(), hostOptions());
        DumpOnFailure dump(*host);
        ASSERT_EQ(host->start(), 1);
        ASSERT_TRUE(host->waitLog(": listening", 5000));
        int other = connectFrom("127.0.0.2", port);
        ASSERT_GE(other, 0);
        if (named) {
            EXPECT_TRUE(host->waitLog("connection from 127.0.0.2", 5000));
            EXPECT_TRUE(host->waitLog("refused, not the configured client", 0));
            EXPECT_FALSE(host->waitLog(kConnected, 1500));
            int own = connectFrom("127.0.0.1", port);
            ASSERT_GE(own, 0);
            EXPECT_TRUE(host->waitLog(kConnected, 5000));
            ::close(own);
        } else {
            EXPECT_TRUE(host->waitLog(kConnected, 5000));
            EXPECT_TRUE(host->waitLog("Восстановление канала. Состояние основной", 3000));
        }
        EXPECT_TRUE(host->stop(5000));
        ::close(other);
    }
}

// A restart empties the station object first (the console's extra address is
// gone before the trace list of the settings file is written), then reads the
// file, Init, the value list, and reopens 250 ms later (t0 is 300 s).
TEST(Iec104Messages, RestartOrder)
{
    TempCwd cwd;
    ASSERT_TRUE(cwd.ok());
    cwd.writeIni("DEBUG_MASK=0\n", "KvoOrv104.ini");
    const uint16_t p = freePort();
    Config cfg;
    cfg.props = tcpClientProps(p, 300);
    auto host = Host::fromText(cfg.json(), hostOptions());
    DumpOnFailure dump(*host);
    ASSERT_EQ(host->start(), 1);
    ASSERT_TRUE(host->waitLog(refusedAt(p), 5000));
    ASSERT_TRUE(attachConsole(*host, 1, "ADR 77"));
    std::vector<std::string> out = consoleRun(*host, 1, "DBG");
    EXPECT_TRUE(hasText(out, "Список контролируемых доп. адресов на приеме:"));
    host->detachMonitor(1);
    ASSERT_TRUE(host->waitUntil([&] { return kvoLineMsgCount(host->line(1)) == 0; }, 3000));

    const uint64_t s = host->seq();
    host->sendMessage(1, MSG_LINE_RESTART);
    ASSERT_TRUE(host->waitLog(refusedAt(p), 3000, nullptr, s));
    const std::vector<std::string> texts = logTexts(*host, s);
    const long restart = indexOf(texts, kRestart);
    const long traces = indexOf(texts, "Информация о включенных трассировках");
    const long init = indexOf(texts, "CMek104::Init. Инициализация протокола");
    const long read = indexOf(texts, "Выполняю чтение данных тег...");
    ASSERT_GE(restart, 0);
    EXPECT_LT(restart, traces);
    EXPECT_LT(traces, init);
    EXPECT_LT(init, read);
    EXPECT_EQ(indexOf(texts, "Список контролируемых доп. адресов на приеме:"), -1);
    EXPECT_TRUE(host->stop(5000));
    EXPECT_EQ(host->counters().live(), 0u);
}

// A restart whose Init fails arms no 250 ms timer: the line stays closed until
// the open time-out (300 s here), and no value list is read.
TEST(Iec104Messages, FailedInitArmsNoTimer)
{
    const uint16_t p = freePort();
    Config cfg;
    cfg.props = tcpClientProps(p, 300);
    auto host = Host::fromText(cfg.json(), hostOptions());
    DumpOnFailure dump(*host);
    ASSERT_EQ(host->start(), 1);
    ASSERT_TRUE(host->waitLog(refusedAt(p), 5000));
    // the device loses its properties; the message orders the store before the
    // line's reading
    host->line(1)->devices[0]->propHandle = 0;
    const uint64_t s = host->seq();
    host->sendMessage(1, MSG_LINE_RESTART);
    ASSERT_TRUE(host->waitLog("CMek104::Init. Ошибка. В направлении нет привязанных устройств", 3000, nullptr, s));
    EXPECT_FALSE(host->waitLog(refusedAt(p), 1000, nullptr, s));
    EXPECT_FALSE(host->waitLog("Выполняю чтение данных тег...", 0, nullptr, s));
    // INFO after the failed restart
    ASSERT_TRUE(attachConsole(*host, 1, "INFO"));
    EXPECT_TRUE(host->stop(5000));
    EXPECT_EQ(host->counters().live(), 0u);
}

// A restart taken before the first pass gets the base handling: no restart
// sequence (Init once), and the line opens again 250 ms later.
TEST(Iec104Messages, RestartBeforeTheRun)
{
    const uint16_t p = freePort();
    InProcLine l(InProcLine::lineJson(tcpClientProps(p, 300)));
    DumpOnFailure dump(*l.host);
    ASSERT_NE(l.obj, nullptr);
    l.host->sendMessage(1, MSG_LINE_RESTART);
    l.start();
    ASSERT_TRUE(l.host->waitUntil([&] { return countSince(*l.host, refusedAt(p), 0) >= 2; }, 30000));
    EXPECT_FALSE(l.host->waitLog(kRestart, 0));
    EXPECT_EQ(countLogs(*l.host, "CMek104::Init. Инициализация протокола"), 1u);
}

// Stop: the stopped flag, no more attempts, routed values freed without being
// handled; INFO after one and after two stops; a restart clears the flag.
// Message 46 rebuilds the monitored lists (the pass tag joins, then leaves).
TEST(Iec104Messages, StopAndListRebuild)
{
    TempCwd cwd;
    ASSERT_TRUE(cwd.ok());
    cwd.writeIni("DEBUG_MASK=1080\n", "KvoOrv104.ini");  // queues and monitored tags
    const uint16_t p = freePort();
    Config cfg;
    cfg.props = tcpClientProps(p, 300);
    cfg.devices = R"([ { "properties": { "asduAddress": 1 }, "tags": [
        { "id": 41, "kind": "pass", "properties": { "function": 13, "no": 9 } } ] } ])";
    auto host = Host::fromText(cfg.json(), hostOptions());
    DumpOnFailure dump(*host);
    ASSERT_EQ(host->start(), 1);
    ASSERT_TRUE(host->waitLog(refusedAt(p), 5000));

    kvoTag* t = host->tag(1, 41);
    ASSERT_NE(t, nullptr);
    uint64_t s = host->seq();
    kvoStore32(t, offsetof(kvoTag, flags), KVO_TAGF_MONITORED);
    host->sendMessage(1, MSG_CNTR_REFRESH);
    EXPECT_TRUE(host->waitLog("Тег:41 добавлен в список контроля параметров на передачу", 3000, nullptr, s));
    kvoStore32(t, offsetof(kvoTag, flags), 0);
    host->sendMessage(1, MSG_CNTR_REFRESH);
    EXPECT_TRUE(host->waitLog("Тег:41 удален из списка контроля параметров на передачу", 3000, nullptr, s));

    // handled while the line works
    s = host->seq();
    ASSERT_EQ(host->routeValue(41, Value::real(1.5)), 1);
    EXPECT_TRUE(host->waitLog("KVO_TAG_PASS. m_line->valCount:0/1", 3000, nullptr, s));

    for (int i = 0; i < 2; ++i) {
        s = host->seq();
        host->sendMessage(1, MSG_LINE_STOP);
        ASSERT_TRUE(host->waitLog("CMek104::ProcessingMessage. MSG_LINE_STOP", 3000, nullptr, s));
        ASSERT_TRUE(host->waitUntil([&] { return stopped(*host); }, 3000));
        ASSERT_TRUE(attachConsole(*host, 1, "INFO"));
        host->detachMonitor(1);
    }
    s = host->seq();
    const uint64_t handed = host->counters().routerHanded;
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(host->routeValue(41, Value::real(i)), 1);
    ASSERT_TRUE(host->waitUntil(
        [&] {
            kvohost::Counters c = host->counters();
            return c.routerHanded == handed + 20 && c.routerFreed == c.routerHanded;
        },
        3000));
    EXPECT_EQ(countLogs(*host, "/1", s), 0u);
    EXPECT_FALSE(host->waitLog(refusedAt(p), 0, nullptr, s));

    s = host->seq();
    host->sendMessage(1, MSG_LINE_RESTART);
    EXPECT_TRUE(host->waitLog(refusedAt(p), 3000, nullptr, s));
    EXPECT_FALSE(stopped(*host));
    EXPECT_TRUE(host->stop(5000));
    EXPECT_EQ(host->counters().live(), 0u);
}

// ---- settings file ----------------------------------------------------------------

// The settings file's keys, each line read on its own; a value the key does not
// take keeps the previous one with a level-2 trace.
TEST(Iec104Settings, FileKeys)
{
    struct Case {
        const char* name;
        std::string text;  // "" with file false: no file
        bool file;
        uint32_t mask;
        int64_t cikl;
        uint32_t len;
        const char* trace;  // level-2 trace expected, or nullptr
    };
    const std::string longKey(300, 'K');
    const std::vector<Case> cases = {
        {"DEBUG_MASK=3", "DEBUG_MASK=3\n", true, 0x7, 10000, 1024, nullptr},
        {"blanks around =", "DEBUG_MASK = 3\n", true, 0xC004, 10000, 1024, nullptr},
        {"CIKL_WR_CNT=5", "CIKL_WR_CNT=5\r\n", true, 0xC004, 5000, 1024, nullptr},
        {"LEN_BUF_RECV=512", "LEN_BUF_RECV=512\n", true, 0xC004, 10000, 512, nullptr},
        {"LEN_BUF_RECV=0", "LEN_BUF_RECV=0\n", true, 0xC004, 10000, 1024, "LEN_BUF_RECV=0: нужно число байт"},
        {"LEN_BUF_RECV huge", "LEN_BUF_RECV=99999999999\n", true, 0xC004, 10000, 1024,
         "LEN_BUF_RECV=99999999999: нужно число байт"},
        {"LEN_BUF_RECV above 65536", "LEN_BUF_RECV=65537\n", true, 0xC004, 10000, 1024,
         "LEN_BUF_RECV=65537: нужно число байт"},
        {"LEN_BUF_RECV no number", "LEN_BUF_RECV=abc\n", true, 0xC004, 10000, 1024,
         "LEN_BUF_RECV=abc: нужно число байт"},
        {"DEBUG_MASK no number", "DEBUG_MASK=xyz\n", true, 0xC004, 10000, 1024, "DEBUG_MASK=xyz"},
        {"CIKL_WR_CNT 0", "CIKL_WR_CNT=0\n", true, 0xC004, 10000, 1024, "CIKL_WR_CNT=0"},
        {"long key", longKey + "=5\nLEN_BUF_RECV=64\n", true, 0xC004, 10000, 64, nullptr},
        {"missing", "", false, 0xC004, 10000, 1024, "Ошибка открытия файла"},
        {"empty", "", true, 0xC004, 10000, 1024, "Ошибка чтения файла"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempCwd cwd;
        ASSERT_TRUE(cwd.ok());
        if (c.file)
            cwd.writeIni(c.text, "KvoOrv104.ini");
        Config cfg;
        auto host = Host::fromText(cfg.json(), hostOptions());
        DumpOnFailure dump(*host);
        CDevScr scr(host->line(1), host->services(), nullptr);
        CCommPrg104 prg(host->line(1), host->services(), &scr);
        EXPECT_EQ(prg.m_debugMask, c.mask);
        EXPECT_EQ(prg.m_debugMaskCfg, c.mask);
        EXPECT_EQ(prg.m_ciklWrCnt, c.cikl);
        EXPECT_EQ(prg.m_lenBufRecv, c.len);
        size_t level2 = 0;
        for (const LogEntry& l : host->logs())
            level2 += l.level == KVO_TRACE_ERROR;
        EXPECT_EQ(level2, c.trace ? 1u : 0u);
        if (c.trace) {
            LogEntry e;
            EXPECT_TRUE(host->waitLog(c.trace, 0, &e));
            EXPECT_EQ(e.level, KVO_TRACE_ERROR);
        }
    }
}

// Bit 9 asks once for a general interrogation: taken out of the current mask
// only, so each reading of the file (construction, restart) and each end of
// the monitor's debug mode asks again; a console mask with bit 9 asks too.
TEST(Iec104Settings, Bit9AsksOnce)
{
    TempCwd cwd;
    ASSERT_TRUE(cwd.ok());
    cwd.writeIni("DEBUG_MASK=200\n", "KvoOrv104.ini");
    {
        Config cfg;
        auto host = Host::fromText(cfg.json(), hostOptions());
        CDevScr scr(host->line(1), host->services(), nullptr);
        CCommPrg104 prg(host->line(1), host->services(), &scr);
        EXPECT_EQ(prg.m_bGiRequest, 1);
        EXPECT_EQ(prg.m_debugMask, 0x4u);
        EXPECT_EQ(prg.m_debugMaskCfg, 0x204u);
        EXPECT_EQ(countLogs(*host, kGiAsked), 1u);
        // the help names bit 9, the trace list does not
        prg.InfoTras();
        EXPECT_EQ(countLogs(*host, "Бит 10"), 0u);
    }
    Config cfg;
    auto host = Host::fromText(cfg.json(), hostOptions());
    DumpOnFailure dump(*host);
    ASSERT_EQ(host->start(), 1);
    ASSERT_TRUE(host->waitLog(kGiAsked, 3000));
    ASSERT_TRUE(attachConsole(*host, 1, "CMD=4"));
    uint64_t s = host->seq();
    std::vector<std::string> out = consoleRun(*host, 1, "CMD=204");
    EXPECT_TRUE(hasText(out, kGiAsked));
    // the monitor still gets the texts of its detach
    s = host->seq();
    host->detachMonitor(1);
    EXPECT_TRUE(host->waitMessage(
        [](const Message& m) { return m.to == kvohost::kMonitor && m.code == MSG_MON_DEBUG && m.value.text == kGiAsked; },
        3000, nullptr, s));
    s = host->seq();
    host->sendMessage(1, MSG_LINE_RESTART);
    EXPECT_TRUE(host->waitLog(kGiAsked, 3000, nullptr, s));
    EXPECT_TRUE(host->stop(5000));
}

// The value list holds the line's pass tags only, each item due a minute
// after the reading, with the tag's current value when it has one.
TEST(Iec104Settings, ValueListOfPassTags)
{
    InProcLine l(InProcLine::lineJson("", R"([ { "properties": { "asduAddress": 1 }, "tags": [
        { "id": 10, "kind": "value", "properties": { "function": 1, "no": 1 } },
        { "id": 11, "kind": "pass", "properties": { "function": 13, "no": 2, "valLD": 2 }, "value": 2.5 },
        { "id": 12, "kind": "pass", "properties": { "function": 1, "no": 3 } } ] },
      { "properties": { "asduAddress": 2 }, "tags": [
        { "id": 13, "kind": "cmdPass", "properties": { "function": 45, "no": 4 } },
        { "id": 14, "kind": "pass", "properties": { "function": 9, "no": 5 } } ] } ])"));
    ASSERT_NE(l.obj, nullptr);
    const int64_t before = l.obj->m_pPrg->GetNewMS64(60000);
    EXPECT_EQ(l.obj->m_pPrg->ReadDataKp(), 0);
    const int64_t after = l.obj->m_pPrg->GetNewMS64(60000);
    DataKpMap& list = *l.obj->m_pPrg->m_DataOutList;
    ASSERT_EQ(list.size(), 3u);
    for (uint32_t id : {11u, 12u, 14u})
        ASSERT_EQ(list.count(id), 1u) << id;
    const _DataKp& a = *list[11];
    EXPECT_EQ(a.bInit, 1);
    EXPECT_EQ(a.value, 2.5);
    EXPECT_EQ(a.type, 13u);
    EXPECT_EQ(a.valLD, 2);
    EXPECT_EQ(a.device, 0u);
    EXPECT_GE(a.deadline, before);
    EXPECT_LE(a.deadline, after);
    EXPECT_EQ(list[12]->bInit, 0);
    EXPECT_EQ(list[12]->value, 0.0);
    EXPECT_EQ(list[14]->device, 1u);
}

// ---- transport reads and the test frame -----------------------------------------------

// A LEN_BUF_RECV larger than the buffer the station object was made with
// (read at a restart) does not make a read larger than that buffer.
TEST(Iec104Run, ReadsStayWithinTheBuffer)
{
    TempCwd cwd;
    ASSERT_TRUE(cwd.ok());
    cwd.writeIni("LEN_BUF_RECV=16\n", "KvoOrv104.ini");
    Listener lis;
    ASSERT_GE(lis.fd, 0);
    InProcLine l(InProcLine::lineJson(tcpClientProps(lis.port, 1)));
    DumpOnFailure dump(*l.host);
    ASSERT_NE(l.obj, nullptr);
    EXPECT_EQ(l.dev()->m_rxBufSize, 16u);
    ReadShim::install(*l.host);
    l.start();
    int peer = acceptWithin(lis.fd, 5000);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(l.host->waitLog(kConnected, 5000));
    cwd.writeIni("LEN_BUF_RECV=65536\n", "KvoOrv104.ini");
    uint64_t s = l.host->seq();
    l.host->sendMessage(1, MSG_LINE_RESTART);
    ASSERT_TRUE(l.host->waitLog("CMek104::Init. Выполнено", 3000, nullptr, s));
    ::close(peer);
    peer = acceptWithin(lis.fd, 5000);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(l.host->waitLog(kConnected, 5000, nullptr, s));
    std::vector<char> data(4096, 0x55);
    ASSERT_EQ(::write(peer, data.data(), data.size()), (ssize_t)data.size());
    EXPECT_TRUE(l.host->waitUntil([] { return ReadShim::reads >= 4096 / 16; }, 5000));
    EXPECT_EQ(ReadShim::largest, 16);
    l.finish();
    ::close(peer);
}

// Half a number in the settings file is refused whole, not read up to its
// first odd character ("LEN_BUF_RECV=1e18" gave 1-byte reads): each key is
// traced once at level 2 with the value kept, and the running line reads
// 1024 bytes at a time.
TEST(Iec104Settings, HalfNumbersRefusedLineRuns)
{
    TempCwd cwd;
    ASSERT_TRUE(cwd.ok());
    cwd.writeIni("LEN_BUF_RECV=1e18\nCIKL_WR_CNT=1.5\nDEBUG_MASK=C004 junk\n", "KvoOrv104.ini");
    Listener lis;
    ASSERT_GE(lis.fd, 0);
    InProcLine l(InProcLine::lineJson(tcpClientProps(lis.port, 1)));
    DumpOnFailure dump(*l.host);
    ASSERT_NE(l.obj, nullptr);
    EXPECT_EQ(l.obj->m_pPrg->m_lenBufRecv, 1024u);
    EXPECT_EQ(l.obj->m_pPrg->m_ciklWrCnt, 10000);
    EXPECT_EQ(l.obj->m_pPrg->m_debugMask, 0xC004u);
    for (const char* t : {"LEN_BUF_RECV=1e18: нужно число байт от 1 до 65536, остается 1024",
                          "CIKL_WR_CNT=1.5: нужно целое число секунд не меньше 1, период остается 10000 мс",
                          "DEBUG_MASK=C004 junk: не шестнадцатеричное число, маска остается 0xC004"}) {
        size_t n = 0;
        for (const LogEntry& e : l.host->logs())
            n += e.text == t && e.level == KVO_TRACE_ERROR;
        EXPECT_EQ(n, 1u) << t;
    }
    ReadShim::install(*l.host);
    l.start();
    int peer = acceptWithin(lis.fd, 30000);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(l.host->waitLog(kConnected, 30000));
    std::vector<char> data(4096, 0x55);
    ASSERT_EQ(::write(peer, data.data(), data.size()), (ssize_t)data.size());
    EXPECT_TRUE(l.host->waitUntil([] { return ReadShim::reads >= 1; }, 30000));
    EXPECT_EQ(ReadShim::largest, 1024);
    l.finish();
    ::close(peer);
}

// One TESTFR act is queued at the front once t3 has passed, and no second one
// while it is pending; t1 gives its deadline.
TEST(Iec104Run, TestFrameCheck)
{
    InProcLine l(InProcLine::lineJson(R"("t1": 7)"));
    ASSERT_NE(l.obj, nullptr);
    CDevM104* d = l.dev();
    _DataSend104 other = {};
    other.length = 6;
    d->AddQueueSend(&other, true);
    d->m_t3Deadline = l.obj->m_pPrg->GetNewMS64(60000);
    l.obj->CheckTestFrAct();
    EXPECT_EQ(d->m_ListQueueSend.size(), 1u);
    EXPECT_EQ(d->m_bTestFrPending, 0);

    d->m_t3Deadline = l.obj->m_pPrg->GetNewMS64(-1);
    const int64_t lo = l.obj->m_pPrg->GetNewMS64(7000);
    l.obj->CheckTestFrAct();
    const int64_t hi = l.obj->m_pPrg->GetNewMS64(7000);
    ASSERT_EQ(d->m_ListQueueSend.size(), 2u);
    const _DataSend104& f = *d->m_ListQueueSend.front();
    EXPECT_EQ(f.length, 6);
    EXPECT_EQ(std::vector<uint8_t>(f.buf, f.buf + 6), (std::vector<uint8_t>{0x68, 0x04, 0x43, 0x00, 0x00, 0x00}));
    EXPECT_EQ(d->m_bTestFrPending, 1);
    EXPECT_GE(d->m_testFrDeadline, lo);
    EXPECT_LE(d->m_testFrDeadline, hi);
    l.obj->CheckTestFrAct();
    EXPECT_EQ(d->m_ListQueueSend.size(), 2u);
    d->m_bTestFrPending = 0;
    l.obj->CheckTestFrAct();
    EXPECT_EQ(d->m_ListQueueSend.size(), 3u);
}

// Without a transport the line opens nothing, takes its messages (console,
// restart, stop) and waits between passes.
TEST(Iec104Run, NoTransportIdles)
{
    Config cfg;
    cfg.props = R"("t0": 1)";
    auto host = Host::fromText(cfg.json(), hostOptions());
    DumpOnFailure dump(*host);
    WaitShim::install(*host);
    ASSERT_EQ(host->start(), 1);
    ASSERT_TRUE(host->waitLog("CMek104::CreateDriver. Стандартный драйвер не указан", 5000));
    ASSERT_TRUE(attachConsole(*host, 1, "INFO"));
    host->sendMessage(1, MSG_LINE_RESTART);
    host->sendMessage(1, MSG_LINE_STOP);
    host->sendMessage(1, MSG_LINE_RESTART);
    host->detachMonitor(1);
    ASSERT_TRUE(host->waitUntil([&] { return kvoLineMsgCount(host->line(1)) == 0; }, 3000));

    const int calls = WaitShim::calls, zero = WaitShim::zero;
    EXPECT_FALSE(host->waitUntil([] { return false; }, 1000));
    // at most one wait each 10 ms, and a pass without wait only around the open
    // timer (each second)
    EXPECT_LT(WaitShim::calls - calls, 200);
    EXPECT_LT(WaitShim::zero - zero, 20);
    EXPECT_FALSE(host->waitLog(kConnected, 0));
    EXPECT_TRUE(host->stop(5000));
    EXPECT_EQ(host->counters().live(), 0u);
}
