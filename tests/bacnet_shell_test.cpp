// The BACnet plug-in's entry points, settings and client set-up: the runner
// loads it, KvoInit refuses a finishing line, the line keys (present, absent,
// mistyped, below their least, too long) and the interface handed to the
// layer, the settings file, the source and pass records with their traces,
// object identifiers that cannot go on the wire, the layer's set-up once per
// process and its retry, and the keep-alive clock.
#include <gtest/gtest.h>
#include <stdio.h>

#include <functional>
#include <string>
#include <vector>

#include "bacnet_shell_util.h"

using kvohost::Host;
using kvohost::LogEntry;
using namespace bacnettest;

namespace {

const char kRead[] = "Тэг:";

std::string srcTag(int inst, int type, int prop, int life)
{
    return R"("objectInstance": )" + std::to_string(inst) + R"(, "object_type": )" + std::to_string(type) +
           R"(, "object_property": )" + std::to_string(prop) + R"(, "COV_lifetime": )" + std::to_string(life);
}

bool hasLog(Host& h, const std::string& text, int level = 0, uint64_t since = 0)
{
    for (const LogEntry& l : logsWith(h, text, since))
        if (l.text == text && (level == 0 || l.level == level))
            return true;
    return false;
}

}  // namespace

// The runner loads the plug-in for the example's line, runs it and ends it on
// time; KvoVersion gives the family's numbers and the plug-in's own text.
TEST(BacnetEntry, RunnerLoadsThePlugin)
{
    TempCwd cwd;
    ASSERT_TRUE(cwd.ok());
    ScopedEnv port("BACNET_IP_PORT", std::to_string(testnet::freePort(SOCK_DGRAM)).c_str());
    cwd.writeIni(readFile(std::string(KVO_SOURCE_DIR) + "/examples/bacnet.json"), "line.json");
    RunnerResult r = runRunner("line.json", 1);
    const std::string& out = r.out;
    ASSERT_TRUE(WIFEXITED(r.status)) << out;
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << out;
    EXPECT_NE(out.find("COrvBacnet::Init. Инициализация протокола"), std::string::npos) << out;
    EXPECT_NE(out.find("Изменение статуса канала на основной"), std::string::npos) << out;
    EXPECT_NE(out.find("COrvBacnet::Run. Завершение работы"), std::string::npos) << out;
    EXPECT_EQ(out.find("Ошибка инициализации BACnet/IP"), std::string::npos) << out;
    linetest::expectFamilyVersion("KvoOrvBacnet");
    EXPECT_EQ(kvohost::queryVersion(kvohost::resolvePlugin("KvoOrvBacnet", KVO_LIB_DIR)).text, "KVO BACnet/IP driver");
}

// A finishing line is refused through the built plug-in, with nothing left
// behind; "driver" TcpServer in any case gives server mode.
TEST(BacnetEntry, KvoInitRefusesAFinishingLine)
{
    Config c;
    auto host = Host::fromText(c.json(), hostOptions());
    DumpOnFailure dump(*host);
    host->setLineFlag(1, KVO_LINE_FINISH, true);
    EXPECT_FALSE(host->initLine(1));
    EXPECT_TRUE(host->waitLog("COrvBacnet::Init. Флаг необходимости завершения потока обработки линии", 0));
    EXPECT_EQ(kvoLineFlags(host->line(1)) & KVO_LINE_INIT, 0u);
    EXPECT_EQ(host->counters().live(), 0u);

    for (const auto& d : std::vector<std::pair<std::string, int>>{
             {R"(, "driver": "tcpserver")", 1}, {R"(, "driver": "TcpClient")", 0}, {"", 0}}) {
        Config s;
        s.props += d.first;
        InProc lines(s.json());
        COrvBacnet* o = lines.init();
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o->OperationMode(), d.second) << d.first;
        EXPECT_NE(kvoLineFlags(lines.host->line(1)) & KVO_LINE_INIT, 0u);
    }
}

struct LineKeyCase {
    const char* name;
    std::string props;
    std::function<void(const COrvBacnet&)> check;
    std::vector<std::string> traces;  // each at level 2 unless it starts with "Прочитан"
};

// Every line key: its type, default, least value and cut; the channel record;
// the keep-alive's instance; the traces (diagnostic switch on); the interface
// name the line hands to the layer, with the environment only read.
TEST(BacnetInit, LineKeys)
{
    TempCwd cwd;
    ASSERT_TRUE(cwd.ok());
    cwd.writeIni("DEBUG_MASK=20\n", "KvoOrvKnx.ini");
    ScopedEnv env("BACNET_IFACE", "envif0");
    const std::string longIp(100, '7');
    const std::string longIface(81, 'e');
    const std::vector<LineKeyCase> cases = {
        {"absent: defaults", "",
         [](const COrvBacnet& m) {
             const BacnetChannel& ch = *m.m_pChannel;
             EXPECT_EQ(m.m_redLine, 0);
             EXPECT_STREQ(m.m_IPaddress, "127.0.0.1");
             EXPECT_EQ(m.m_port, 3671);
             EXPECT_EQ(m.m_keepAlive, 9);
             EXPECT_EQ(m.m_open_timeout, 50u);
             EXPECT_EQ(ch.lineNo, 1u);
             EXPECT_STREQ(ch.ipText, "127.0.0.1");
             EXPECT_EQ(ch.port, 3671);
             EXPECT_EQ(ch.DeviceID, 0u);
             EXPECT_EQ(ch.bDeviceValid, 1);
             EXPECT_EQ(ch.errorsBeforeReconnection, 5);
             EXPECT_EQ(ch.keepAlive, 9);
             EXPECT_EQ(ch.bNoReserve, 1);
             EXPECT_EQ(ch.pKeepAliveTag->objectInstance, 0u);
             EXPECT_EQ(m.m_pBacnet->m_iface, "");
             EXPECT_EQ(m.m_pBacnet->InterfaceName(), "envif0");  // the environment, as a fallback
         },
         {"Не могу считать DeviceID", "Не могу считать errorsBeforeReconnection", "Не могу считать keepAlive"}},
        {"present",
         R"("redLine": 1, "IPaddress": "10.1.2.3", "port": 47809, "DeviceID": 4194302, "errorsBeforeReconnection": 3,
            "keepAlive": 30, "BACNET_IFACE": "lo")",
         [](const COrvBacnet& m) {
             const BacnetChannel& ch = *m.m_pChannel;
             EXPECT_EQ(m.m_redLine, 1);
             EXPECT_STREQ(m.m_IPaddress, "10.1.2.3");
             EXPECT_EQ(m.m_port, 47809);
             EXPECT_EQ(m.m_keepAlive, 30);
             EXPECT_STREQ(ch.ipText, "10.1.2.3");
             EXPECT_EQ(ch.port, 47809);
             EXPECT_EQ(ch.DeviceID, 4194302u);
             EXPECT_EQ(ch.bDeviceValid, 1);
             EXPECT_EQ(ch.errorsBeforeReconnection, 3);
             EXPECT_EQ(ch.keepAlive, 30);
             EXPECT_EQ(ch.bNoReserve, 0);
             EXPECT_EQ(ch.pKeepAliveTag->objectInstance, 4194302u);
             EXPECT_EQ(ch.pKeepAliveTag->bBadObject, 0);
             EXPECT_EQ(m.m_pBacnet->InterfaceName(), "lo");
         },
         {"Прочитан DeviceId:4194302", "Прочитан errorsBeforeReconnection:3", "Прочитан keepAlive:30"}},
        {"mistyped",
         R"("redLine": "1", "IPaddress": 7, "port": "x", "DeviceID": "5", "errorsBeforeReconnection": true,
            "keepAlive": 2.5, "BACNET_IFACE": 5)",
         [](const COrvBacnet& m) {
             EXPECT_EQ(m.m_redLine, 0);
             EXPECT_STREQ(m.m_IPaddress, "127.0.0.1");
             EXPECT_EQ(m.m_port, 3671);
             EXPECT_EQ(m.m_pChannel->DeviceID, 0u);
             EXPECT_EQ(m.m_pChannel->errorsBeforeReconnection, 5);
             EXPECT_EQ(m.m_keepAlive, 9);
             EXPECT_EQ(m.m_pBacnet->InterfaceName(), "envif0");
         },
         {"COrvBacnet::Init. Неверный тип ключа redLine. Значение не изменено",
          "COrvBacnet::Init. Неверный тип ключа IPaddress. Значение не изменено",
          "COrvBacnet::Init. Неверный тип ключа port. Значение не изменено", "Не могу считать DeviceID",
          "Не могу считать errorsBeforeReconnection", "Не могу считать keepAlive",
          "COrvBacnet::Init. Неверный тип ключа BACNET_IFACE. Значение не изменено"}},
        {"zero and negative give 1", R"("keepAlive": 0, "errorsBeforeReconnection": -3)",
         [](const COrvBacnet& m) {
             EXPECT_EQ(m.m_keepAlive, 1);
             EXPECT_EQ(m.m_pChannel->keepAlive, 1);
             EXPECT_EQ(m.m_pChannel->errorsBeforeReconnection, 1);
         },
         {"Прочитан keepAlive:1", "Прочитан errorsBeforeReconnection:1"}},
        {"long texts", R"("IPaddress": ")" + longIp + R"(", "BACNET_IFACE": ")" + longIface + R"(")",
         [](const COrvBacnet& m) {
             EXPECT_STREQ(m.m_IPaddress, "127.0.0.1");
             EXPECT_STREQ(m.m_pChannel->ipText, "127.0.0.1");
             EXPECT_EQ(m.m_pBacnet->m_iface, "");
         },
         {"COrvBacnet::Init. Недопустимое значение IPaddress (длиннее 79 символов). Значение не изменено",
          "COrvBacnet::Init. Недопустимое значение BACNET_IFACE (длиннее 80 символов). Значение не изменено"}},
        {"texts that fit", R"("IPaddress": ")" + longIp.substr(0, 79) + R"(", "BACNET_IFACE": ")" +
             longIface.substr(0, 80) + R"(")",
         [longIp, longIface](const COrvBacnet& m) {
             EXPECT_EQ(std::string(m.m_IPaddress), longIp.substr(0, 79));
             EXPECT_EQ(m.m_pBacnet->m_iface, longIface.substr(0, 80));
         },
         {}},
        {"empty texts", R"("IPaddress": "", "BACNET_IFACE": "")",
         [](const COrvBacnet& m) {
             EXPECT_STREQ(m.m_IPaddress, "127.0.0.1");
             EXPECT_EQ(m.m_pBacnet->InterfaceName(), "envif0");
         },
         {"COrvBacnet::Init. Недопустимое значение IPaddress (пустой текст). Значение не изменено",
          "COrvBacnet::Init. Недопустимое значение BACNET_IFACE (пустой текст). Значение не изменено"}},
        {"device 4194303 is no remote device", R"("DeviceID": 4194303)",
         [](const COrvBacnet& m) {
             EXPECT_EQ(m.m_pChannel->bDeviceValid, 0);
             EXPECT_EQ(m.m_pChannel->pKeepAliveTag->bBadObject, 1);
         },
         {"Недопустимый DeviceID:4194303 (допустимо 0..4194302). Запросы не посылаются"}},
        {"negative device", R"("DeviceID": -1)", [](const COrvBacnet& m) { EXPECT_EQ(m.m_pChannel->bDeviceValid, 0); },
         {"Недопустимый DeviceID:-1 (допустимо 0..4194302). Запросы не посылаются"}},
    };
    for (const LineKeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        Config cfg;
        cfg.props = c.props;
        InProc lines(cfg.json());
        DumpOnFailure dump(*lines.host);
        COrvBacnet* o = lines.init();
        ASSERT_NE(o, nullptr);
        c.check(*o);
        for (const std::string& t : c.traces)
            EXPECT_TRUE(hasLog(*lines.host, t, t.rfind("Прочитан", 0) == 0 ? KVO_TRACE_INFO : KVO_TRACE_ERROR)) << t;
        EXPECT_STREQ(getenv("BACNET_IFACE"), "envif0");
    }

    // the diagnostic switch off: what was read is not traced, what was not is
    cwd.writeIni("DEBUG_MASK=0\n", "KvoOrvKnx.ini");
    Config cfg;
    cfg.props = R"("DeviceID": 7)";
    InProc lines(cfg.json());
    ASSERT_NE(lines.init(), nullptr);
    EXPECT_FALSE(hasLog(*lines.host, "Прочитан DeviceId:7"));
    EXPECT_TRUE(hasLog(*lines.host, "Не могу считать keepAlive", KVO_TRACE_ERROR));
}

// The name reaches the layer: the line's key, else the environment's, which
// stays as it was.
TEST(BacnetInit, InterfaceHandOff)
{
    bactest::UseFreePort();
    for (const char* props : {R"("BACNET_IFACE": "lo")", ""}) {
        SCOPED_TRACE(props);
        ScopedEnv env("BACNET_IFACE", *props ? "no-such-if0" : "lo");
        Config cfg;
        cfg.props = props;
        InProc lines(cfg.json());
        COrvBacnet* o = lines.init();
        ASSERT_NE(o, nullptr);
        o->m_pBacnet->InitBacnet();
        ASSERT_TRUE(o->m_pBacnet->m_endpoint);
        EXPECT_EQ(o->m_pBacnet->m_ifaceInUse, "lo");
        EXPECT_TRUE(o->m_pBacnet->m_endpoint->IsUp());
        EXPECT_EQ(o->m_pBacnet->m_endpoint->GetInterface().name, "lo");
        EXPECT_STREQ(getenv("BACNET_IFACE"), *props ? "no-such-if0" : "lo");
    }
    // an unknown name: traced at level 2, the line stays
    Config cfg;
    cfg.props = R"("BACNET_IFACE": "no-such-if0")";
    InProc lines(cfg.json());
    COrvBacnet* o = lines.init();
    ASSERT_NE(o, nullptr);
    o->m_pBacnet->InitBacnet();
    EXPECT_FALSE(o->m_pBacnet->m_endpoint->IsUp());
    auto e = logsWith(*lines.host, "Ошибка инициализации BACnet/IP. Интерфейс:no-such-if0. ");
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].level, KVO_TRACE_ERROR);
}

// The settings file is read once, with the frame's checks: a period below
// 1 s or a mask that is no number keeps the value before it.
TEST(BacnetInit, SettingsFile)
{
    struct Case {
        const char* ini;
        uint32_t mask;
        int64_t periodMs;
        const char* trace;
    };
    const std::vector<Case> cases = {
        {"DEBUG_MASK=1F\nCIKL_WR_CNT=2", 0x1F, 2000, nullptr},
        {"DEBUG_MASK=0\r\nCIKL_WR_CNT=1\r\n", 0x4, 1000, nullptr},
        {"DEBUG_MASK=zz\n", 0xC004, 10000, "DEBUG_MASK=zz: не шестнадцатеричное число, маска остается 0xC004"},
        {"CIKL_WR_CNT=0\n", 0xC004, 10000, "CIKL_WR_CNT=0: нужно целое число секунд не меньше 1, период остается 10000 мс"},
        {"CIKL_WR_CNT=-5\nDEBUG_MASK=8004", 0x8004, 10000, "CIKL_WR_CNT=-5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini);
        TempCwd cwd;
        ASSERT_TRUE(cwd.ok());
        cwd.writeIni(c.ini, "KvoOrvKnx.ini");
        InProc lines(Config().json());
        COrvBacnet* o = lines.init();
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o->m_pCommPrg->m_debugMask, c.mask);
        EXPECT_EQ(o->m_pCommPrg->m_debugMaskCfg, c.mask);
        EXPECT_EQ(o->m_pCommPrg->m_ciklWrCnt, c.periodMs);
        if (c.trace) {
            EXPECT_EQ(logsWith(*lines.host, c.trace).size(), 1u);
        }
    }
    // no file: the defaults, traced
    TempCwd cwd;
    InProc lines(Config().json());
    COrvBacnet* o = lines.init();
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->m_pCommPrg->m_debugMask, 0xC004u);
    EXPECT_EQ(o->m_pCommPrg->m_ciklWrCnt, 10000);
    EXPECT_EQ(logsWith(*lines.host, "Ошибка открытия файла ").size(), 1u);
}

// ---- client set-up ---------------------------------------------------------------

struct BacnetClientSetUp : ::testing::Test {
    std::unique_ptr<TempCwd> cwd;
    void SetUp() override
    {
        cwd.reset(new TempCwd);
        ASSERT_TRUE(cwd->ok());
        bactest::UseFreePort();
    }
    void TearDown() override { unsetenv("BACNET_IP_PORT"); }
    void mask(const char* m) { cwd->writeIni(std::string("DEBUG_MASK=") + m + "\n", "KvoOrvKnx.ini"); }
};

// Both record kinds from their keys: present, absent and mistyped; the
// subscription of a source tag; the level-4 traces only with the diagnostic
// switch and, for each tag, all addresses on transmit or the tag monitored on
// transmit; the level-2 traces with the error switch.
TEST_F(BacnetClientSetUp, RecordsFromTagKeys)
{
    const std::string dev =
        device({{10, R"("caption": "Датчик", )" + srcTag(3, 0, 85, 300)},
                {11, R"("objectInstance": "3", "object_type": 2.0)"}},
               {{20, R"("caption": "Уставка", "prop_type": 4, "objectInstance": 9, "object_type": 2, "object_property": 87)"},
                {21, ""}},
               KVO_TAGF_MONITORED);
    mask("8024");
    Config cfg;
    cfg.devices = "[" + dev + "]";
    MonoClock clock;
    MonoClock::Now() = 7000500;
    InProc lines(cfg.json());
    COrvBacnet* o = lines.init();
    ASSERT_NE(o, nullptr);
    Host& h = *lines.host;
    uint64_t s = h.seq();
    o->m_pBacnet->InitBacnet();
    CCommPrgBacnet& p = *o->m_pCommPrg;
    ASSERT_EQ(p.m_SourceTagList.size(), 2u);
    ASSERT_EQ(p.m_WrTagList_.size(), 2u);

    const BacnetTag& a = *p.m_SourceTagList.at(10);
    EXPECT_EQ(a.tagId, 10u);
    EXPECT_EQ(a.caption, "Датчик");
    EXPECT_EQ(a.objectInstance, 3u);
    EXPECT_EQ(a.object_type, 0u);
    EXPECT_EQ(a.object_property, 85u);
    EXPECT_EQ(a.covData.processId, 0u);
    EXPECT_EQ(a.covData.object.type, 0);
    EXPECT_EQ(a.covData.object.instance, 3u);
    EXPECT_TRUE(a.covData.confirmed);
    EXPECT_FALSE(a.covData.cancel);
    EXPECT_EQ(a.covData.lifetime, 300u);
    EXPECT_EQ(a.timeout, 9);
    EXPECT_EQ(a.lastTime, 7000);
    EXPECT_EQ(a.bError, 1);
    EXPECT_EQ(a.bReadWanted, 0);
    EXPECT_EQ(a.bEnabled, 1);
    EXPECT_EQ(a.errorCount, -1);
    EXPECT_EQ(a.pChannel, o->m_pChannel);

    // the defaults: object type 65535 (never requested, see below), property 85
    const BacnetTag& b = *p.m_SourceTagList.at(11);
    EXPECT_EQ(b.objectInstance, 0u);
    EXPECT_EQ(b.object_type, 65535u);
    EXPECT_EQ(b.object_property, 85u);
    EXPECT_EQ(b.covData.lifetime, 100u);
    EXPECT_EQ(b.caption, "");

    const BacnetTag& w = *p.m_WrTagList_.at(20);
    EXPECT_EQ(w.caption, "Уставка");
    EXPECT_EQ(w.prop_type, 4);
    EXPECT_EQ(w.objectInstance, 9u);
    EXPECT_EQ(w.object_type, 2u);
    EXPECT_EQ(w.object_property, 87u);
    EXPECT_EQ(w.timeout, 0);
    EXPECT_EQ(w.priority, 0);
    EXPECT_TRUE(w.writeQueue.empty());
    EXPECT_EQ(w.bError, 1);
    EXPECT_EQ(w.bEnabled, 1);
    EXPECT_EQ(w.errorCount, -1);
    EXPECT_EQ(w.lastTime, 7000);
    const BacnetTag& d = *p.m_WrTagList_.at(21);
    EXPECT_EQ(d.prop_type, 5);
    EXPECT_EQ(d.object_type, 65535u);
    EXPECT_EQ(d.object_property, 85u);

    // the notification key of the source tag that can be requested
    ASSERT_EQ(o->m_pBacnet->m_mapTagKey.size(), 1u);
    EXPECT_EQ(o->m_pBacnet->m_mapTagKey.begin()->second, &a);

    for (const char* t : {"Инициализация для source tag с названием:Датчик id:10", "Тэг:10 | Прочитан source objectInstance:3",
                          "Тэг:10 | Прочитан source object_type:0", "Тэг:10 | Прочитан source COV_lifetime:300",
                          "Прочитан source object_property:85", "Зарегистрирован тэг с номером:10",
                          "Инициализация pass tag с названием:Уставка id:20", "Тэг:20 | Прочитан pass prop_type:4",
                          "Тэг:20 | Прочитан pass objectInstance:9", "Тэг:20 | Прочитан pass object_type:2",
                          "Тэг:20 | Прочитан pass object_property:87", "Инициализация канала Bacnet выполнена"})
        EXPECT_TRUE(hasLog(h, t, KVO_TRACE_INFO, s)) << t;
    for (const char* t : {"Тэг:11 | Не могу прочесть source objectInstance", "Тэг:11 | Не могу прочесть source object_type",
                          "Тэг:11 | Не могу прочесть source COV_lifetime", "Тэг:11 | Не могу прочесть source object_property",
                          "Тэг:21 | Не могу прочесть pass prop_type", "Тэг:21 | Не могу прочесть pass objectInstance",
                          "Тэг:21 | Не могу прочесть pass object_type", "Тэг:21 | Не могу прочесть pass object_property"})
        EXPECT_TRUE(hasLog(h, t, KVO_TRACE_ERROR, s)) << t;

    // diagnostic switch without all addresses: traced only for tags monitored
    // on transmit (pass tags), and only once the lists are built
    o->m_pCommPrg->m_debugMask = 0x24;
    o->m_pCommPrg->ObrDebugMask();
    o->m_pCommPrg->ObrCntrAsduIn();
    o->m_pCommPrg->ObrCntrAsduOut();
    EXPECT_EQ(o->m_pCommPrg->m_CntrAsduListIn->size(), 2u);
    EXPECT_EQ(o->m_pCommPrg->m_CntrAsduListOut->size(), 2u);
    s = h.seq();
    o->m_pBacnet->Reset();
    o->m_pBacnet->InitBacnet();
    EXPECT_TRUE(hasLog(h, "Тэг:20 | Прочитан pass objectInstance:9", KVO_TRACE_INFO, s));
    EXPECT_FALSE(hasLog(h, "Тэг:10 | Прочитан source objectInstance:3", 0, s));
    EXPECT_TRUE(hasLog(h, "Тэг:11 | Не могу прочесть source objectInstance", KVO_TRACE_ERROR, s));

    // all addresses without the diagnostic switch: no level-4 trace of a tag
    o->m_pCommPrg->m_debugMask = 0x8004;
    o->m_pCommPrg->ObrDebugMask();
    s = h.seq();
    o->m_pBacnet->Reset();
    o->m_pBacnet->InitBacnet();
    for (const LogEntry& l : logsWith(h, kRead, s))
        EXPECT_EQ(l.level, KVO_TRACE_ERROR) << l.text;
    EXPECT_FALSE(hasLog(h, "Зарегистрирован тэг с номером:20", 0, s));

    // the error switch off (console mask 0): nothing of the reader
    o->m_pCommPrg->m_debugMask = 0;
    o->m_pCommPrg->ObrDebugMask();
    s = h.seq();
    o->m_pBacnet->Reset();
    o->m_pBacnet->InitBacnet();
    EXPECT_TRUE(logsWith(h, kRead, s).empty());
}

// Two source tags with one key: the later one gets the notifications (traced);
// both are set up.  A line without devices, or a device without tags, has
// only the keep-alive.
TEST_F(BacnetClientSetUp, DuplicatesAndNoDevices)
{
    mask("4");
    Config cfg;
    cfg.devices = "[" + device({{10, srcTag(3, 0, 85, 100)}}, {}) + ", " + device({{12, srcTag(3, 0, 85, 50)}}, {}) + "]";
    InProc lines(cfg.json());
    COrvBacnet* o = lines.init();
    ASSERT_NE(o, nullptr);
    o->m_pBacnet->InitBacnet();
    const CCommPrgBacnet& p = *o->m_pCommPrg;
    ASSERT_EQ(p.m_SourceTagList.size(), 2u);
    ASSERT_EQ(o->m_pBacnet->m_mapTagKey.size(), 1u);
    EXPECT_EQ(o->m_pBacnet->m_mapTagKey.begin()->second, p.m_SourceTagList.at(12).get());
    EXPECT_TRUE(hasLog(*lines.host, "Тэг:12 | Объект и свойство те же, что у тэга:10. Уведомления получит только тэг:12",
                       KVO_TRACE_ERROR));

    for (const char* devices : {"[]", R"([ { "properties": {} } ])"}) {
        Config e;
        e.devices = devices;
        InProc none(e.json());
        COrvBacnet* n = none.init();
        ASSERT_NE(n, nullptr);
        n->m_pBacnet->InitBacnet();
        EXPECT_TRUE(n->m_pCommPrg->m_SourceTagList.empty());
        EXPECT_TRUE(n->m_pCommPrg->m_WrTagList_.empty());
        EXPECT_TRUE(n->m_pBacnet->m_mapTagKey.empty());
        EXPECT_NE(n->m_pChannel->pKeepAliveTag, nullptr);
    }
}

// An object the wire cannot carry (type above 1023, the default 65535 too, or
// instance above 4194303) is set up, traced at level 2 and never enabled, also
// after an interface reload; a device id that is not valid keeps every record
// of the line, and the Who-Is of the reload, off.
TEST_F(BacnetClientSetUp, ObjectIdentifiers)
{
    mask("4");
    struct Case {
        int id;
        std::string props;
        bool bad;
    };
    const std::vector<Case> cases = {
        {10, srcTag(4194303, 1023, 85, 100), false}, {11, srcTag(0, 1024, 85, 100), true},
        {12, srcTag(4194304, 0, 85, 100), true},     {13, srcTag(-1, 0, 85, 100), true},
        {14, R"("objectInstance": 1)", true},         {15, srcTag(1, 8, 112, 100), false},
    };
    std::vector<std::pair<int, std::string>> src, pass;
    for (const Case& c : cases) {
        src.push_back({c.id, c.props});
        pass.push_back({c.id + 100, c.props});
    }
    Config cfg;
    cfg.devices = "[" + device(src, pass) + "]";
    InProc lines(cfg.json());
    COrvBacnet* o = lines.init();
    ASSERT_NE(o, nullptr);
    CDevBacnet& cl = *o->m_pBacnet;
    cl.InitBacnet();
    auto check = [&](const char* when) {
        SCOPED_TRACE(when);
        for (const Case& c : cases) {
            for (int id : {c.id, c.id + 100}) {
                const BacnetTagMap& list = id < 100 ? o->m_pCommPrg->m_SourceTagList : o->m_pCommPrg->m_WrTagList_;
                ASSERT_EQ(list.count(id), 1u) << id;
                EXPECT_EQ(list.at(id)->bBadObject, c.bad ? 1 : 0) << id;
                EXPECT_EQ(list.at(id)->bEnabled, c.bad ? 0 : 1) << id;
                EXPECT_EQ(list.at(id)->bError, 1) << id;
            }
        }
    };
    check("set-up");
    EXPECT_TRUE(hasLog(*lines.host,
                       "Тэг:11 | Объект тип:1024 номер:0 не передается в BACnet (тип до 1023, номер до 4194303). "
                       "Запросы не посылаются",
                       KVO_TRACE_ERROR));
    EXPECT_EQ(logsWith(*lines.host, "не передается в BACnet").size(), 8u);
    // the notification keys hold only what can be requested
    EXPECT_EQ(cl.m_mapTagKey.size(), 2u);
    cl.ReloadInterface();
    check("after a reload");

    // DeviceID 4194303: the line sends nothing, not even a Who-Is
    bactest::Peer bcast(bactest::kLoBcast, bacnet::Endpoint::Port());
    ASSERT_TRUE(bcast.Ok());
    Config bad;
    bad.props = R"("DeviceID": 4194303, "BACNET_IFACE": "lo")";
    bad.devices = "[" + device({{10, srcTag(1, 0, 85, 100)}}, {{20, srcTag(1, 2, 85, 100)}}) + "]";
    InProc other(bad.json());
    COrvBacnet* b = other.init();
    ASSERT_NE(b, nullptr);
    b->m_pBacnet->InitBacnet();
    EXPECT_EQ(b->m_pCommPrg->m_SourceTagList.at(10)->bEnabled, 0);
    EXPECT_EQ(b->m_pCommPrg->m_WrTagList_.at(20)->bEnabled, 0);
    b->m_pBacnet->ReloadInterface();
    EXPECT_EQ(b->m_pCommPrg->m_SourceTagList.at(10)->bEnabled, 0);
    EXPECT_TRUE(bcast.Recv(200).empty());
    // a valid device is asked for at the reload
    cl.ResetInvokeMaps();
    cl.ReloadInterface();
    EXPECT_FALSE(bcast.Recv(2000).empty());
}

// The layer is set up once per process; a failure is traced at level 2, the
// line runs on, and the next interface reload sets it up.
TEST_F(BacnetClientSetUp, SetUpOncePerProcessAndRetried)
{
    mask("4");
    const uint16_t port = static_cast<uint16_t>(atoi(getenv("BACNET_IP_PORT")));
    PortBlocker blocker(port);
    ASSERT_GE(blocker.fd, 0);
    const unsigned before = bacnet::Endpoint::SetUpCount();
    InProc lines(Config().json());
    COrvBacnet* o = lines.init();
    ASSERT_NE(o, nullptr);
    o->m_pBacnet->InitBacnet();
    EXPECT_FALSE(o->m_pBacnet->m_endpoint->IsUp());
    EXPECT_EQ(bacnet::Endpoint::SetUpCount(), before);
    auto e = logsWith(*lines.host, "Ошибка инициализации BACnet/IP. Интерфейс:lo. ");
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].level, KVO_TRACE_ERROR);
    // a restart's set-up does not try again: the reload does
    o->m_pBacnet->InitBacnet();
    EXPECT_EQ(logsWith(*lines.host, "Ошибка инициализации BACnet/IP").size(), 1u);

    blocker.release();
    o->m_pBacnet->ReloadInterface();
    EXPECT_TRUE(o->m_pBacnet->m_endpoint->IsUp());
    EXPECT_EQ(bacnet::Endpoint::SetUpCount(), before + 1);
    EXPECT_EQ(udpSocketsOnPort(port), 1);

    // a second line and more reloads open nothing more
    Config two;
    two.otherLines = R"(, { "number": 2, "properties": { "BACNET_IFACE": "lo" } })";
    InProc both(two.json());
    COrvBacnet* l2 = both.init(2);
    ASSERT_NE(l2, nullptr);
    l2->m_pBacnet->InitBacnet();
    o->m_pBacnet->ReloadInterface();
    EXPECT_TRUE(l2->m_pBacnet->m_endpoint->IsUp());
    EXPECT_EQ(bacnet::Endpoint::SetUpCount(), before + 1);
    EXPECT_EQ(udpSocketsOnPort(port), 1);
}

// The keep-alive's clock starts at construction and again at every reload:
// monotonic seconds, so the first step after either sees no time-out.
TEST_F(BacnetClientSetUp, KeepAliveClock)
{
    mask("4");
    MonoClock clock;
    MonoClock::Now() = 123456789;
    InProc lines(Config().json());
    COrvBacnet* o = lines.init();
    ASSERT_NE(o, nullptr);
    BacnetTag* k = o->m_pChannel->pKeepAliveTag.get();
    EXPECT_EQ(k->lastTime, 123456);
    EXPECT_EQ(k->tagId, kKeepAliveTagId);
    EXPECT_EQ(k->object_type, 8u);
    EXPECT_EQ(k->object_property, 112u);
    EXPECT_EQ(k->objectInstance, 1001u);
    EXPECT_EQ(k->timeout, 9);
    EXPECT_EQ(k->bError, 1);
    EXPECT_EQ(k->bEnabled, 1);
    EXPECT_EQ(k->pChannel, o->m_pChannel);

    o->m_pBacnet->InitBacnet();
    MonoClock::Now() = 200000000;
    k->elapsed = 77;
    o->m_pBacnet->ReloadInterface();
    EXPECT_EQ(k->lastTime, 200000);
    EXPECT_EQ(k->elapsed, 0u);
    EXPECT_EQ(k->bError, 0);
    EXPECT_EQ(k->timeout, 9);  // keepAlive of the line (default)
    EXPECT_EQ(o->m_pChannel->bConnected, 0);
    EXPECT_TRUE(hasLog(*lines.host,
                       "keepAlive Ошибка: Тэг:-1 Зарегистрирована ошибка подключения. Перезагрузка интерфейса сети. "
                       "invoke_id:0",
                       KVO_TRACE_ERROR));
}

// Reset, ResetInvokeMaps and ReleaseInvokeId empty the line's own maps.
TEST_F(BacnetClientSetUp, ResetsAndInvokeIds)
{
    mask("4");
    Config cfg;
    cfg.devices = "[" + device({{10, srcTag(1, 0, 85, 100)}}, {{20, srcTag(2, 2, 85, 100)}}) + "]";
    InProc lines(cfg.json());
    COrvBacnet* o = lines.init();
    ASSERT_NE(o, nullptr);
    CDevBacnet& cl = *o->m_pBacnet;
    cl.InitBacnet();
    BacnetTag* s = o->m_pCommPrg->m_SourceTagList.at(10).get();
    BacnetTag* w = o->m_pCommPrg->m_WrTagList_.at(20).get();
    s->Request_Invoke_ID = 7;
    cl.m_mapInvokeTag[7] = s;
    cl.m_mapInvokeAddr[7] = bacnet::Address::FromIp({0x7F000002, 47808});
    w->Request_Invoke_ID = 8;
    cl.m_mapInvokeTag[8] = w;
    cl.ReleaseInvokeId(s, 7);
    EXPECT_EQ(s->Request_Invoke_ID, 0);
    EXPECT_EQ(cl.m_mapInvokeTag.count(7), 0u);
    EXPECT_EQ(cl.m_mapInvokeAddr.count(7), 0u);
    EXPECT_EQ(cl.m_mapInvokeTag.count(8), 1u);
    cl.ReleaseInvokeId(w, 0);  // 0: only the tag
    EXPECT_EQ(cl.m_mapInvokeTag.count(8), 1u);
    EXPECT_EQ(w->Request_Invoke_ID, 0);
    // a stale id of one tag that now serves another: only the caller's own
    // entries go
    s->Request_Invoke_ID = 8;
    cl.ReleaseInvokeId(s, 8);
    EXPECT_EQ(s->Request_Invoke_ID, 0);
    ASSERT_EQ(cl.m_mapInvokeTag.count(8), 1u);
    EXPECT_EQ(cl.m_mapInvokeTag.at(8), w);

    cl.m_mapAddrChannel[bacnet::Address::FromIp({0x7F000002, 47808})] = o->m_pChannel;
    o->m_pChannel->bConnected = 1;
    o->m_pChannel->pKeepAliveTag->bError = 0;
    cl.ResetInvokeMaps();
    EXPECT_TRUE(cl.m_mapInvokeTag.empty());
    EXPECT_TRUE(cl.m_mapInvokeAddr.empty());
    EXPECT_TRUE(cl.m_mapAddrChannel.empty());
    EXPECT_EQ(o->m_pChannel->bConnected, 0);
    EXPECT_EQ(o->m_pChannel->pKeepAliveTag->bError, 1);
    EXPECT_EQ(o->m_pCommPrg->m_SourceTagList.size(), 1u);

    cl.Reset();
    EXPECT_TRUE(cl.m_mapTagKey.empty());
    EXPECT_TRUE(o->m_pCommPrg->m_SourceTagList.empty());
    EXPECT_TRUE(o->m_pCommPrg->m_WrTagList_.empty());
}

// Traces of at most 255 bytes, never cut inside a character; without a
// console the fixed line goes to the standard output.  A caption is cut the
// same way.
TEST_F(BacnetClientSetUp, TraceAndCaptionBounds)
{
    mask("4");
    std::string longCaption;
    for (int i = 0; i < 150; ++i)
        longCaption += "Ж";
    Config cfg;
    cfg.devices = "[" + device({{10, R"("caption": ")" + longCaption + R"(", )" + srcTag(1, 0, 85, 100)}}, {}) + "]";
    InProc lines(cfg.json());
    COrvBacnet* o = lines.init();
    ASSERT_NE(o, nullptr);
    o->m_pBacnet->InitBacnet();
    EXPECT_EQ(o->m_pCommPrg->m_SourceTagList.at(10)->caption, longCaption.substr(0, 254));

    const uint64_t s = lines.host->seq();
    TraceLevel2(o->m_pDevScr, true, "%s|%s", std::string(200, 'a').c_str(), longCaption.c_str());
    TraceLevel4(o->m_pDevScr, false, "off");
    auto e = logsWith(*lines.host, "aaaa|", s);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].level, KVO_TRACE_ERROR);
    EXPECT_EQ(e[0].text, std::string(200, 'a') + "|" + longCaption.substr(0, 54));  // 255 bytes hold 201 + 27 letters
    EXPECT_TRUE(logsWith(*lines.host, "off", s).empty());

    testing::internal::CaptureStdout();
    TraceLevel4(nullptr, true, "Тэг:%i", 5);
    TraceLevel2(nullptr, false, "x");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "no global_m_DevSrc!\n");
}
