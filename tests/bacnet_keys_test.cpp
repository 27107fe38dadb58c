// The BACnet plug-in's key tables over its example: every line key refused at
// each value it cannot use with its trace and the previous value kept, the
// line still running; the tag tables likewise; a caption of another type told;
// a driver that names no transport told; unknown keys told once; the README's
// tables made from the same tables.
#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bacnet_shell_util.h"
#include "key_table_util.h"
#include "role_key_util.h"

using kvohost::Host;
using namespace bacnettest;

namespace {

// The line's keys as the protocol object reads them, each over the state it
// ends in (the client's keys go to the channel).
keytest::LineTables<COrvBacnet> Tables()
{
    keytest::LineTables<COrvBacnet> t;
    t.line = [](COrvBacnet* o) {
        COrvBacnet::ClientKeys k;
        std::vector<kvoshared::SettingKey> keys = o->LineKeys(k);
        std::vector<kvoshared::SettingKey> state;
        for (kvoshared::SettingKey s : keys) {
            const std::string name = s.key;
            if (name == "DeviceID")
                s.field = &o->m_pChannel->DeviceID;
            else if (name == "errorsBeforeReconnection")
                s.field = &o->m_pChannel->errorsBeforeReconnection;
            else if (name == "keepAlive")
                s.field = &o->m_keepAlive;
            else if (name == "BACNET_IFACE")
                continue;   // the layer's text (its own tests)
            state.push_back(s);
        }
        return state;
    };
    t.device = [](COrvBacnet*) { return std::vector<kvoshared::SettingKey>(); };
    t.source = "COrvBacnet::Init";
    return t;
}

// A tag table as an array of rows over its own values.
struct SourceTable {
    BacnetTagKeys values;
    kvoshared::SettingKey keys[5];
    SourceTable()
    {
        const std::vector<kvoshared::SettingKey> k = values.SourceKeys();
        // a new key row needs a larger array here, never a cut table
        if (k.size() != std::size(keys))
            throw std::length_error("tag key table and its test array differ in size");
        std::copy(k.begin(), k.end(), keys);
    }
};
struct PassTable {
    BacnetTagKeys values;
    kvoshared::SettingKey keys[5];
    PassTable()
    {
        const std::vector<kvoshared::SettingKey> k = values.PassKeys();
        // a new key row needs a larger array here, never a cut table
        if (k.size() != std::size(keys))
            throw std::length_error("tag key table and its test array differ in size");
        std::copy(k.begin(), k.end(), keys);
    }
};

}  // namespace

TEST(BacnetKeys, RefusedOverTheExample)
{
    TempCwd cwd;
    // the diagnostic switch on: "Выполнено" of Init is traced with it
    cwd.writeIni("DEBUG_MASK=C024\n", "KvoOrvKnx.ini");
    const std::string config = keytest::Example("bacnet");
    auto host = Host::fromText(config, hostOptions());
    ASSERT_TRUE(host);
    keytest::CheckRefusals<COrvBacnet>(config, 1, Tables(), hostOptions(), [](Host& h, uint32_t l) {
        return COrvBacnet::Create(h.line(l), h.services());
    });
    COrvBacnet* o = COrvBacnet::Create(host->line(1), host->services());
    ASSERT_NE(o, nullptr);
    for (int kind : {0, 1}) {
        kvoTag* t = keytest::FirstTag(host->line(1), kind);
        ASSERT_NE(t, nullptr);
        if (kind == 0)
            keytest::CheckTagTable<SourceTable>(*host, t, [] { return std::make_unique<SourceTable>(); });
        else
            keytest::CheckTagTable<PassTable>(*host, t, [] { return std::make_unique<PassTable>(); });
    }
    COrvBacnet::ClientKeys k;
    const std::vector<kvoshared::SettingKey> keys = o->LineKeys(k);
    delete o;
    keytest::RunsWithEveryKeyRefused(config, 1, keys, "COrvBacnet::Init", hostOptions());
}

// Through the client's set-up: a caption of another type is told; an object
// type or instance out of BACnet's range leaves the tag without requests (its
// record's check); a lifetime or a property type out of range keeps its
// default; an unknown key is told once.
TEST(BacnetKeys, TagKeysInTheClient)
{
    TempCwd cwd;
    Config cfg;
    cfg.devices = "[ " +
                  device({{10, R"("caption": 5, "objectInstance": 1, "object_type": 0, "COV_lifetime": -1, "cov": 1)"},
                          {11, R"("objectInstance": 2, "object_type": 2000, "cov": 1)"}},
                         {{20, R"("objectInstance": -4, "object_type": 2, "prop_type": 300)"}}) +
                  " ]";
    // a line key put on the device: the client reads no device key
    replaceAll(cfg.devices, R"("properties": {}, "tags")", R"("properties": { "DeviceID": 5 }, "tags")");
    InProc lines(cfg.json());
    COrvBacnet* o = lines.init();
    ASSERT_NE(o, nullptr);
    o->m_pBacnet->InitBacnet();
    Host& h = *lines.host;
    for (const char* t : {"Тэг:10. Неверный тип ключа caption. Значение не изменено",
                          "Тэг:10. Недопустимое значение COV_lifetime=-1. Значение не изменено",
                          "Тэг:20. Недопустимое значение prop_type=300. Значение не изменено",
                          "Тэг:11 | Объект тип:2000 номер:2 не передается в BACnet (тип до 1023, номер до 4194303). "
                          "Запросы не посылаются",
                          "Тэг:20 | Объект тип:2 номер:4294967292 не передается в BACnet (тип до 1023, номер до "
                          "4194303). Запросы не посылаются"})
        EXPECT_EQ(keytest::Count(h, t, KVO_TRACE_ERROR), 1u) << t;
    EXPECT_EQ(keytest::Count(h, "Тэг:10. Неизвестный ключ cov", KVO_TRACE_WARNING), 1u);
    EXPECT_EQ(keytest::Count(h, "COrvBacnet::Init. Лог.N:0. Неизвестный ключ DeviceID", KVO_TRACE_WARNING), 1u);
    EXPECT_EQ(keytest::Count(h, "Тэг:11. Неизвестный ключ cov", KVO_TRACE_WARNING), 0u);
    CCommPrgBacnet* p = o->m_pCommPrg;
    const BacnetTag* a = p->m_SourceTagList.at(10).get();
    EXPECT_EQ(a->covData.lifetime, 100u);
    EXPECT_EQ(a->bBadObject, 0);
    EXPECT_EQ(p->m_SourceTagList.at(11)->bBadObject, 1);
    const BacnetTag* w = p->m_WrTagList_.at(20).get();
    EXPECT_EQ(w->bBadObject, 1);
    EXPECT_EQ(w->prop_type, 5);
}

// The driver sets only the mode the host is told (TcpServer: server, any
// other text: client).  A text that names none of the host's transports (a
// mistyped TcpServer) gives client mode and says so once at level 2 with the
// value; a transport's name, in any case, is taken without a word.
TEST(BacnetKeys, UnknownDriverTold)
{
    TempCwd cwd;
    ScopedEnv port("BACNET_IP_PORT", std::to_string(testnet::freePort(SOCK_DGRAM)).c_str());
    const std::string names = " (TcpServer, TcpClient, Udp, Async, LoopBack). Линия работает в режиме клиента";
    const keytest::RoleRow rows[] = {
        {"Tcp-Server", "COrvBacnet::Init. Неизвестный driver=Tcp-Server" + names, 0},
        {"TcpServer ", "COrvBacnet::Init. Неизвестный driver=TcpServer " + names, 0},
        {"tcpserver", "", 1},
        {"Udp", "", 0},
    };
    for (const keytest::RoleRow& r : rows) {
        SCOPED_TRACE("driver=" + r.value);
        Config cfg;
        cfg.props += R"(, "driver": ")" + r.value + "\"";
        {
            InProc lines(cfg.json());
            COrvBacnet* o = lines.init();
            ASSERT_NE(o, nullptr);
            EXPECT_EQ(o->OperationMode(), r.role);
            EXPECT_EQ(keytest::Count(*lines.host, r.trace, KVO_TRACE_ERROR), r.trace.empty() ? 0u : 1u);
        }
        keytest::RunsWithRoleTrace(cfg.json(), 1, r, "Неизвестный driver", hostOptions());
    }
}

TEST(BacnetKeys, UnknownLineKeysToldOnce)
{
    TempCwd cwd;
    Config cfg;
    cfg.props += R"(, "keepAlve": 5, "_comment": "x")";
    InProc lines(cfg.json());
    COrvBacnet* o = lines.init();
    ASSERT_NE(o, nullptr);
    ASSERT_TRUE(o->Init());
    EXPECT_EQ(keytest::Count(*lines.host, "COrvBacnet::Init. Неизвестный ключ keepAlve", KVO_TRACE_WARNING), 1u);
}

// A driver of another type, an empty one or one too long is told as the
// other plug-ins tell it, once: the line keeps its mode (no server operation)
// and runs.
TEST(BacnetKeys, DriverOfAnotherTypeTold)
{
    TempCwd cwd;
    const std::string config = keytest::Example("bacnet");
    char field[32];
    for (const keytest::BadValue& v : keytest::BadValues(kvoshared::TextKey("driver", field, sizeof field))) {
        SCOPED_TRACE(v.label);
        const std::string trace = "COrvBacnet::Init. " + v.trace;
        {
            auto h = Host::fromText(config, hostOptions());
            ASSERT_TRUE(h);
            keytest::SetProp(*h, h->line(1)->propHandle, "driver", v.value);
            std::unique_ptr<COrvBacnet> o(COrvBacnet::Create(h->line(1), h->services()));
            ASSERT_TRUE(o);
            EXPECT_EQ(keytest::Count(*h, trace, KVO_TRACE_ERROR), 1u);
            EXPECT_EQ(o->m_bServer, 0u);
        }
        auto h = Host::fromText(config, hostOptions());
        ASSERT_TRUE(h);
        keytest::SetProp(*h, h->line(1)->propHandle, "driver", v.value);
        ASSERT_TRUE(h->startLine(1));
        EXPECT_TRUE(h->waitLog(trace, 10000));
        h->consoleCommand(1, "DBG");
        EXPECT_TRUE(h->waitMonitor(MSG_MON_DEBUG, "", 10000));
        EXPECT_TRUE(h->lineRunning(1));
        EXPECT_TRUE(h->stop(10000));
    }
}

TEST(BacnetKeys, ReadmeTables)
{
    TempCwd cwd;
    InProc lines(Config().json());
    COrvBacnet* o = lines.init();
    ASSERT_NE(o, nullptr);
    // the defaults of a line that has none of the keys
    COrvBacnet fresh(lines.host->line(1), lines.host->services());
    COrvBacnet::ClientKeys k;
    kvoshared::CopyBounded(fresh.m_IPaddress, sizeof fresh.m_IPaddress, "127.0.0.1", 9);
    BacnetTagKeys tags;
    const std::string want = keytest::MarkdownTable("Line:", fresh.LineKeys(k)) + "\n" +
                             keytest::MarkdownTable("Source tag (`value`):", tags.SourceKeys()) + "\n" +
                             keytest::MarkdownTable("Pass tag (`pass`):", tags.PassKeys());
    EXPECT_EQ(keytest::ReadmeSection(std::string(KVO_SOURCE_DIR) + "/README.md", "KvoOrvBacnet", want), want);
}

// The line's address and interface texts: one too long to hold whole or an
// empty one is traced once naming the key (a cut name could be another host
// or interface); the line runs.
TEST(BacnetKeys, RefusedTextKeysLineRuns)
{
    TempCwd cwd;
    cwd.writeIni("DEBUG_MASK=C024\n", "KvoOrvKnx.ini");
    using keytest::TextValue;
    const std::string kept = ". Значение не изменено";
    static const std::string longText(81, 'i');
    const std::vector<keytest::KeyRow> rows = {
        {"IPaddress", TextValue(longText.data(), 80), "Недопустимое значение IPaddress (длиннее 79 символов)" + kept},
        {"BACNET_IFACE", TextValue(longText.data(), 81),
         "Недопустимое значение BACNET_IFACE (длиннее 80 символов)" + kept},
    };
    keytest::RunsWithRows(keytest::Example("bacnet"), 1, rows, "COrvBacnet::Init", hostOptions());
}
