// The built plug-in under the host stand-in against a node-bacnet device on
// the loopback: the happy path from Who-Is to a host tag (every datagram we
// sent dissected by tshark), the values read and written by type, the pass
// path, main and reserve lines, two lines of one group against one device, a
// slow device with many tags, and the example with its device script.
#include <gtest/gtest.h>

#include <math.h>

#include <map>
#include <string>
#include <vector>

#include "bacnet_client_util.h"

using kvohost::Host;
using kvohost::LogEntry;
using kvohost::Value;
using namespace bacnettest;
using bactest::Bytes;

namespace {

Value Inline(const std::string& text)
{
    Value v = Value::str(text);
    v.type = KVO_TYPE_TEXT_INLINE;
    return v;
}

struct BacnetDevice : NodeDeviceTest {
    std::unique_ptr<NodeDevice> dev;

    void SetUp() override
    {
        NodeDeviceTest::SetUp();
        if (HasFatalFailure())
            return;
        dev.reset(new NodeDevice(port));
        ASSERT_TRUE(dev->ready());
    }
    void TearDown() override
    {
        dev.reset();
        NodeDeviceTest::TearDown();
    }

    void Set(int type, int inst, const std::string& values, const char* notify = "false")
    {
        dev->send(R"({"cmd":"set","object":[)" + std::to_string(type) + "," + std::to_string(inst) +
                  R"(],"values":)" + values + R"(,"notify":)" + notify + "}");
    }
    // Every source tag subscribed: one SubscribeCOV each, answered.
    bool Subscribed(const std::vector<std::pair<int, int>>& objects, int ms = 10000)
    {
        for (const auto& o : objects)
            if (!dev->wait("subscribe", Obj(o.first, o.second), ms))
                return false;
        return dev->wait("answered", [&](const JValue& v) { return JInt(v, "service") == 5; }, ms) && dev->ping();
    }
};

}  // namespace

// A broadcast Who-Is for the line's device only, the I-Am, the keep-alive
// read of system-status until the device is operational, Connect, then one
// SubscribeCOV per source tag (process 0, confirmed, the tag's lifetime).  A
// notification is acknowledged, read, and the host tag written with its type,
// value and flags.  tshark finds every datagram we sent well formed.
TEST_F(BacnetDevice, FromWhoIsToTheHostTag)
{
    Set(0, 1, R"([{"type":4,"value":12.5}])");
    Set(3, 2, R"([{"type":9,"value":0}])");
    ASSERT_TRUE(dev->ping());
    auto host = Host::fromText(LineConfig({{10, Src(0, 1, 300)}, {11, Src(3, 2)}}, {}).json(), hostOptions());
    Host& h = *host;
    DumpOnFailure dump(h);
    ASSERT_EQ(h.start(), 1);

    JValue e;
    ASSERT_TRUE(dev->wait("whoIs", [&](const JValue& v) { return JStr(v, "from") == us; }, 5000, &e));
    EXPECT_EQ(JInt(e, "low"), 1001);
    EXPECT_EQ(JInt(e, "high"), 1001);
    EXPECT_FALSE(dev->events("rx", 0, [&](const JValue& v) {
                        return JStr(v, "from") == us && JStr(v, "via") == "broadcast";
                    }).empty());
    ASSERT_TRUE(dev->wait("read", Obj(8, 1001, 112), 5000));
    ASSERT_TRUE(h.waitLog("Подключение канала. Состояние основной", 5000));
    ASSERT_TRUE(Subscribed({{0, 1}, {3, 2}}));
    for (const auto& o : std::vector<std::pair<int, int>>{{0, 1}, {3, 2}}) {
        auto subs = dev->events("subscribe", 0, Obj(o.first, o.second));
        ASSERT_EQ(subs.size(), 1u);
        EXPECT_EQ(JInt(subs[0], "processId"), 0);
        EXPECT_EQ(JInt(subs[0], "confirmed"), 1);
        EXPECT_EQ(JInt(subs[0], "lifetime"), o.first == 0 ? 300 : 100);
    }
    // the keep-alive confirmed the device before any subscription
    EXPECT_LT(dev->events("read", 0, Obj(8, 1001, 112)).size(), 4u);
    EXPECT_TRUE(dev->events("read", 0, Obj(0, 1)).empty());

    uint64_t s = h.seq(), ds = dev->seq();
    Set(0, 1, R"([{"type":4,"value":17.25}])", "true");
    ASSERT_TRUE(dev->wait("notified", [](const JValue& v) { return JInt(v, "ok") == 1; }, 5000, nullptr, ds));
    ASSERT_TRUE(dev->wait("read", Obj(0, 1, 85), 5000, nullptr, ds));
    Value v;
    ASSERT_TRUE(h.waitTagWrite(1, 10, 5000, &v, s));
    EXPECT_EQ(v.type, KVO_TYPE_DOUBLE);
    EXPECT_EQ(v.d, 17.25);
    EXPECT_EQ(v.flag, 0u);
    EXPECT_EQ(v.cot, 0);
    // the trace follows the tag write
    EXPECT_TRUE(h.waitLog("Запись в архив N10 17.250", 5000, nullptr, s));
    s = h.seq(), ds = dev->seq();
    Set(3, 2, R"([{"type":9,"value":1}])", "true");
    ASSERT_TRUE(h.waitTagWrite(1, 11, 5000, &v, s));
    EXPECT_EQ(v.type, KVO_TYPE_INT);
    EXPECT_EQ(v.i, 1);
    // the device's report of what it took lags behind its answers
    ASSERT_TRUE(dev->wait("notified", [](const JValue& v) { return JInt(v, "ok") == 1; }, 5000, nullptr, ds));
    ASSERT_TRUE(dev->wait("read", Obj(3, 2, 85), 5000, nullptr, ds));
    EXPECT_TRUE(h.stop(5000));

    const std::vector<Bytes> sent = dev->received(us);
    const auto rows = bactest::TsharkFields(sent, {"bvlc.function", "bacapp.type", "bacapp.confirmed_service",
                                          "bacapp.unconfirmed_service", "_ws.malformed", "_ws.expert.severity"},
                                   port);
    ASSERT_EQ(rows.size(), sent.size());
    std::map<std::string, int> kinds;  // "type/service" 
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(bactest::ToHex(sent[i]));
        ASSERT_EQ(rows[i].size(), 6u);
        EXPECT_EQ(rows[i][4], "");
        EXPECT_EQ(rows[i][5], "");
        ++kinds[rows[i][1] + "/" + rows[i][2] + rows[i][3]];
    }
    EXPECT_EQ(kinds["1/8"], 1);        // Who-Is
    EXPECT_GE(kinds["0/12"], 3);       // ReadProperty: keep-alive and the two tags
    EXPECT_EQ(kinds["0/5"], 2);        // SubscribeCOV
    EXPECT_EQ(kinds["2/1"], 2);        // the Simple-ACKs of the notifications
}

// Values read, by application tag: boolean, unsigned, signed, real, double and
// enumerated with their host types; character strings in UTF-8 up to 37
// octets inline and longer as a host text, UCS-2 and ISO 8859-1 as UTF-8; a
// string of another character set and a date are not written (level 2).
TEST_F(BacnetDevice, ValuesReadByType)
{
    struct Case {
        int inst;
        std::string values;
        uint8_t type;      // host TYPE, 0: not written
        double number;
        const char* text;
        const char* refusal;
    };
    const std::string long40 = "Температура подачи, ° ";  // 40 octets
    ASSERT_EQ(long40.size(), 40u);
    const std::vector<Case> cases = {
        {1, R"([{"type":1,"value":true}])", KVO_TYPE_BOOL, 1, "", nullptr},
        {2, R"([{"type":2,"value":4000000000}])", KVO_TYPE_INT, 4000000000.0, "", nullptr},
        {3, R"([{"type":3,"value":-123456}])", KVO_TYPE_INT, -123456, "", nullptr},
        {4, R"([{"type":4,"value":1.5}])", KVO_TYPE_DOUBLE, 1.5, "", nullptr},
        {5, R"([{"type":5,"value":1e300}])", KVO_TYPE_DOUBLE, 1e300, "", nullptr},
        {9, R"([{"type":9,"value":7}])", KVO_TYPE_INT, 7, "", nullptr},
        {71, R"([{"type":7,"value":"abcde"}])", KVO_TYPE_TEXT_INLINE, 0, "abcde", nullptr},
        {72, R"([{"type":7,"value":")" + long40 + R"("}])", KVO_TYPE_TEXT, 0, "", nullptr},
        {73, R"([{"type":7,"value":"Привет","encoding":4}])", KVO_TYPE_TEXT_INLINE, 0, "Привет", nullptr},
        {74, R"([{"type":7,"value":"café","encoding":5}])", KVO_TYPE_TEXT_INLINE, 0, "café", nullptr},
        {76, R"([{"type":7,"value":"%s%n%x"}])", KVO_TYPE_TEXT_INLINE, 0, "%s%n%x", nullptr},
        {75, R"([{"type":7,"value":"abc","encoding":1}])", 0, 0, "", "character-string charset 1"},
        {10, R"([{"type":10,"value":"2024-03-05T00:00:00"}])", 0, 0, "", "date"},
        {11, R"([{"type":11,"value":"2024-03-05T13:45:30"}])", 0, 0, "", "time"},
        {20, R"([{"type":0,"value":null}])", 0, 0, "", "null"},
        {60, R"([{"type":6,"value":[1,2,3]}])", 0, 0, "", "octet-string"},
        {12, R"([{"type":12,"value":{"type":8,"instance":5}}])", 0, 0, "", "object-identifier"},
    };
    std::vector<std::pair<int, std::string>> tags;
    for (const Case& c : cases) {
        Set(2, c.inst, c.values);
        tags.push_back({100 + c.inst, Src(2, c.inst)});
    }
    ASSERT_TRUE(dev->ping());
    auto host = Host::fromText(LineConfig(tags, {}, R"("keepAlive": 3600)").json(), hostOptions());
    Host& h = *host;
    DumpOnFailure dump(h);
    ASSERT_EQ(h.start(), 1);
    std::vector<std::pair<int, int>> objects;
    for (const Case& c : cases)
        objects.push_back({2, c.inst});
    ASSERT_TRUE(Subscribed(objects));
    const uint64_t s = h.seq(), ds = dev->seq();
    for (const Case& c : cases)
        dev->send(R"({"cmd":"notify","object":[2,)" + std::to_string(c.inst) + R"(],"values":)" + c.values + "}");
    for (const Case& c : cases)
        ASSERT_TRUE(dev->wait("read", Obj(2, c.inst, 85), 5000, nullptr, ds)) << c.inst;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.values);
        const uint32_t id = 100 + c.inst;
        Value v;
        if (!c.type) {
            const std::string t = "Тэг:" + std::to_string(id) + " | FormReqToKvo. Значение типа " + c.refusal +
                                  " не записывается в тег";
            LogEntry e;
            ASSERT_TRUE(h.waitLog(t, 5000, &e, s));
            EXPECT_EQ(e.level, KVO_TRACE_ERROR);
            EXPECT_FALSE(WriteAfter(h, id, s));
            continue;
        }
        ASSERT_TRUE(h.waitTagWrite(1, id, 5000, &v, s));
        EXPECT_EQ(v.type, c.type);
        if (c.type == KVO_TYPE_TEXT)
            EXPECT_EQ(v.text, long40);
        else if (c.type == KVO_TYPE_TEXT_INLINE)
            EXPECT_EQ(v.text, c.text);
        else
            EXPECT_EQ(v.number(), c.number);
    }
    EXPECT_TRUE(h.waitLog("Тэг:171| Прочитано строковое значеие:\"abcde\"", 0, nullptr, s));
    // a text is traced as it is, never taken as a format
    EXPECT_TRUE(h.waitLog("Тэг:176| Прочитано строковое значеие:\"%s%n%x\"", 0, nullptr, s));
    EXPECT_TRUE(h.stop(5000));
}

// Values written, by "prop_type" and host TYPE, as the device decodes them and
// as tshark reads them: the edge cases of each (NaN, saturation, "-1", "True",
// "%f"), "prop_type" 9 in 0..2^32-1 only, 0 as null, the types not written.
TEST_F(BacnetDevice, ValuesWrittenByPropType)
{
    const double nan = NAN;
    struct Case {
        int propType;
        Value value;
        int tag;              // application tag at the device; -1 not sent
        const char* device;   // the value as the device reports it (JSON), "" not checked
        const char* tshark;   // present_value field and its value, "" not checked
        const char* trace;    // level-2 trace of a value not sent
    };
    const std::vector<Case> cases = {
        {1, Value::integer(5), 1, "true", "boolean=1", nullptr},
        {1, Value::real(0.0), 1, "false", "boolean=0", nullptr},
        {1, Value::real(nan), 1, "true", "boolean=1", nullptr},
        {1, Inline("True"), 1, "false", "boolean=0", nullptr},
        {1, Inline("true"), 1, "true", "boolean=1", nullptr},
        {2, Value::integer(123456), 2, "123456", "uint=123456", nullptr},
        {2, Value::real(-5.0), 2, "0", "uint=0", nullptr},
        {2, Value::real(nan), 2, "0", "uint=0", nullptr},
        {2, Value::real(1e30), -2, "", "uint=18446744073709551615", nullptr},
        {2, Inline("-1"), -2, "", "uint=18446744073709551615", nullptr},
        {3, Value::real(-3.9), 3, "-3", "int=-3", nullptr},
        {3, Value::integer(5000000000LL), 3, "2147483647", "int=2147483647", nullptr},
        {3, Inline("-42"), 3, "-42", "int=-42", nullptr},
        {4, Value::integer(3), 4, "3", "real=3", nullptr},
        {4, Value::real(1e300), 4, "", "real=3.40282346638529e+38", nullptr},
        {5, Value::boolean(true), 5, "1", "double=1", nullptr},
        {5, Inline("2.5"), 5, "2.5", "double=2.5", nullptr},
        {261, Value::real(0.25), 5, "0.25", "double=0.25", nullptr},  // 0x105: its low 8 bits
        {7, Value::real(1.5), 7, "\"1.500000\"", "char_string=1.500000", nullptr},
        {7, Value::integer(-7), 7, "\"-7\"", "char_string=-7", nullptr},
        {7, Inline("Привет"), 7, "\"Привет\"", "char_string=Привет", nullptr},
        {9, Value::real(1.0), 9, "1", "enum_index=1", nullptr},
        {9, Value::real(2.9), 9, "2", "enum_index=2", nullptr},
        {9, Value::integer(4294967295LL), 9, "4294967295", "enum_index=4294967295", nullptr},
        {9, Value::integer(-1), -1, "", "", "вне диапазона перечисления 0..4294967295"},
        {9, Value::real(4294967296.0), -1, "", "", "вне диапазона перечисления 0..4294967295"},
        {9, Value::real(nan), -1, "", "", "вне диапазона перечисления 0..4294967295"},
        {0, Value::real(5), 0, "null", "null=", nullptr},
        {6, Value::real(1), -1, "", "", "prop_type:6 не передается"},
        {8, Value::real(1), -1, "", "", "prop_type:8 не передается"},
        {10, Value::real(1), -1, "", "", "prop_type:10 не передается"},
        {12, Value::real(1), -1, "", "", "prop_type:12 не передается"},
        {13, Value::real(1), -1, "", "", "prop_type:13 не передается"},
        {5, Value::str("a host text"), -1, "", "", "Значение типа 4 (текст) не передается"},
    };
    std::vector<std::pair<int, std::string>> pass;
    for (size_t i = 0; i < cases.size(); ++i)
        pass.push_back({static_cast<int>(200 + i), Pass(2, static_cast<int>(200 + i), cases[i].propType)});
    auto host = Host::fromText(LineConfig({}, pass).json(), hostOptions());
    Host& h = *host;
    DumpOnFailure dump(h);
    ASSERT_EQ(h.start(), 1);
    ASSERT_TRUE(dev->wait("read", Obj(8, 1001, 112), 5000));
    ASSERT_TRUE(h.waitLog("Подключение канала. Состояние основной", 5000));
    const uint64_t s = h.seq(), ds = dev->seq();
    for (size_t i = 0; i < cases.size(); ++i)
        ASSERT_EQ(h.routeValue(static_cast<uint32_t>(200 + i), cases[i].value), 1);
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const int inst = static_cast<int>(200 + i);
        SCOPED_TRACE("prop_type " + std::to_string(c.propType) + ", " + c.value.toString());
        JValue w;
        if (c.tag == -1) {
            LogEntry e;
            ASSERT_TRUE(h.waitLog("Тэг:" + std::to_string(inst) + " | ", 5000, nullptr, s));
            ASSERT_TRUE(h.waitLog(
                [&](const LogEntry& l) {
                    return l.text.find("Тэг:" + std::to_string(inst) + " |") == 0 && l.text.find(c.trace) != std::string::npos;
                },
                5000, &e, s));
            EXPECT_EQ(e.level, KVO_TRACE_ERROR);
            continue;
        }
        if (c.tag == -2) {
            // beyond what node-bacnet decodes (48 bits): it answers with an
            // Error, and tshark alone reads the value
            ASSERT_TRUE(h.waitLog("processBacnetPass: Тэг:" + std::to_string(inst) +
                                      " invoke_id:", 5000, nullptr, s));
            EXPECT_TRUE(h.waitLog(
                [&](const LogEntry& l) {
                    return l.text.find("processBacnetPass: Тэг:" + std::to_string(inst) + " invoke_id:") == 0 &&
                           l.text.find("Запись отклонена устройством (класс ошибки:property код:value-out-of-range)") !=
                               std::string::npos;
                },
                5000, nullptr, s));
            continue;
        }
        ASSERT_TRUE(dev->wait("write", Obj(2, inst), 5000, &w, ds));
        const JValue* first = JFirstValue(w);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(JInt(*first, "type"), c.tag);
        const JValue* val = first->get("value");
        ASSERT_NE(val, nullptr);
        std::string got;
        switch (val->kind) {
        case JValue::Null: got = "null"; break;
        case JValue::Bool: got = val->b ? "true" : "false"; break;
        case JValue::Int: got = std::to_string(val->i); break;
        case JValue::Double: {
            char b[64];
            snprintf(b, sizeof b, "%.17g", val->d);
            got = b;
            break;
        }
        case JValue::String: got = "\"" + val->s + "\""; break;
        default: break;
        }
        if (*c.device) {
            EXPECT_EQ(got, c.device);
        }
        if (c.tag == 7) {
            EXPECT_EQ(JInt(*first, "encoding"), 0);
        }
    }
    ASSERT_TRUE(dev->ping());
    EXPECT_TRUE(h.stop(5000));

    // tshark: the application tag and the present value of every WriteProperty
    std::vector<Bytes> writes;
    std::vector<const Case*> which;
    for (const Bytes& d : dev->received(us)) {
        Request r = ParseRequest(d, {bactest::kLo, port});
        if (!r.ok || r.apdu.type != bacnet::kPduConfirmed || r.apdu.service != bacnet::kSvcWriteProperty)
            continue;
        bacnet::Reader rd(r.apdu.data, r.apdu.len);
        bacnet::ObjectId o;
        ASSERT_TRUE(rd.ContextObjectId(0, &o));
        writes.push_back(d);
        which.push_back(&cases.at(o.instance - 200));
    }
    const std::vector<std::string> fields = {"bacapp.application_tag_number", "bacapp.present_value.null",
                                             "bacapp.present_value.boolean", "bacapp.present_value.uint",
                                             "bacapp.present_value.int", "bacapp.present_value.real",
                                             "bacapp.present_value.double", "bacapp.present_value.char_string",
                                             "bacapp.present_value.enum_index", "bacapp.string_character_set",
                                             "_ws.malformed", "_ws.expert.severity"};
    const auto rows = bactest::TsharkFields(writes, fields, port);
    ASSERT_EQ(rows.size(), writes.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const Case& c = *which[i];
        SCOPED_TRACE("prop_type " + std::to_string(c.propType) + ", " + c.value.toString() + ": " +
                     bactest::ToHex(writes[i]));
        ASSERT_EQ(rows[i].size(), fields.size());
        EXPECT_EQ(rows[i][0], std::to_string(c.propType & 0xFF));
        EXPECT_EQ(rows[i][10], "");
        EXPECT_EQ(rows[i][11], "");
        const std::string want = c.tshark;
        const std::string name = want.substr(0, want.find('='));
        const std::string value = want.substr(want.find('=') + 1);
        for (size_t f = 1; f <= 8; ++f) {
            if (fields[f] != "bacapp.present_value." + name || name == "null")
                continue;
            if (name == "real") {
                EXPECT_NEAR(atof(rows[i][f].c_str()), atof(value.c_str()), 1e32);
            } else {
                EXPECT_EQ(rows[i][f], value);
            }
        }
        if (c.propType == 7) {
            EXPECT_EQ(rows[i][9], "0");
        }
    }
}

// The pass path: routed values go one WriteProperty at a time, in order; a
// duplicated Simple-ACK loses nothing; a refused value is dropped alone.
TEST_F(BacnetDevice, PassValuesInOrderOneAtATime)
{
    auto host = Host::fromText(LineConfig({}, {{20, Pass(2, 3, 4)}}).json(), hostOptions());
    Host& h = *host;
    DumpOnFailure dump(h);
    dev->send(R"({"cmd":"delay","ms":100})");
    dev->send(R"({"cmd":"duplicate","on":true})");
    ASSERT_TRUE(dev->ping());
    ASSERT_EQ(h.start(), 1);
    ASSERT_TRUE(h.waitLog("Подключение канала. Состояние основной", 5000));
    const uint64_t ds = dev->seq();
    for (int i = 1; i <= 5; ++i)
        h.routeValue(20, Value::real(i));
    ASSERT_TRUE(dev->wait("write", [](const JValue& v) {
        const JValue* f = JFirstValue(v);
        return f && f->get("value") && f->get("value")->d == 5.0;
    }, 10000, nullptr, ds));
    // the third is refused: the ones after it still go
    dev->send(R"({"cmd":"refuse","service":"writeProperty","count":1,"class":2,"code":40})");
    ASSERT_TRUE(dev->ping());
    const uint64_t ds2 = dev->seq();
    const uint64_t s2 = h.seq();
    for (int i = 6; i <= 8; ++i)
        h.routeValue(20, Value::real(i));
    ASSERT_TRUE(dev->wait("write", [](const JValue& v) {
        const JValue* f = JFirstValue(v);
        return f && f->get("value") && f->get("value")->d == 8.0;
    }, 10000, nullptr, ds2));
    ASSERT_TRUE(h.waitUntil([&] { return dev->events("answered", ds).size() == dev->events("write", ds).size(); },
                            5000));
    // writes and their answers alternate: never two writes in flight
    std::vector<double> order;
    int open = 0, most = 0;
    for (const NodeDevice::Event& e : dev->all(ds)) {
        if (e.ev == "write") {
            const JValue* f = JFirstValue(e.v);
            ASSERT_NE(f, nullptr);
            order.push_back(f->get("value")->d);
            most = std::max(most, ++open);
        } else if (e.ev == "answered" && JInt(e.v, "service") == 15) {
            --open;
        }
    }
    EXPECT_EQ(most, 1);
    EXPECT_EQ(order, (std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_TRUE(h.waitLog("Запись отклонена устройством (класс ошибки:property код:write-access-denied)", 5000,
                          nullptr, s2));
    EXPECT_TRUE(h.stop(5000));
}
