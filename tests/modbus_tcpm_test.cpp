// The TCP master against a scripted peer: broken answers (exception, length,
// unit, function, transaction, oversized, none) each fail the request once
// with its trace; an answer in pieces is taken; what a broken answer leaves
// is dropped before the next request.  Queue items: an expired one, a
// function or type without a frame.  The channel becoming main.  A restart
// and a stop inside a cycle.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "modbus_peer.h"
#include "modbus_test_util.h"

using kvohost::Host;
using kvohost::Value;
using namespace mbtest;
using mbpeer::Bytes;

namespace {

// One step of an answer: bytes, then a pause before the next piece.
struct Piece {
    Bytes bytes;
    int pauseMs;
};
// Builds the answer pieces to a request (the request's 12 bytes).
typedef std::function<std::vector<Piece>(const Bytes&)> Script;

// A TCP peer that takes connections one after another and answers each
// request of 12 bytes by the script; it keeps every request with the
// connection it came on.
class ScriptPeer {
public:
    explicit ScriptPeer(Script s) : script_(std::move(s)) { thread_ = std::thread([this] { loop(); }); }
    ~ScriptPeer()
    {
        stop_ = true;
        thread_.join();
    }
    uint16_t port() const { return lis_.port; }
    struct Req {
        int conn;
        Bytes bytes;
    };
    std::vector<Req> requests()
    {
        std::lock_guard<std::mutex> g(mu_);
        return reqs_;
    }
    void setScript(Script s)
    {
        std::lock_guard<std::mutex> g(mu_);
        script_ = std::move(s);
    }

private:
    void loop()
    {
        int conn = 0;
        while (!stop_) {
            int fd = testnet::acceptWithin(lis_.fd, 50);
            if (fd < 0)
                continue;
            ++conn;
            iec101peer::Stream s(fd);
            Bytes buf;
            while (!stop_) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 20) <= 0)
                    continue;
                uint8_t b[512];
                ssize_t n = ::read(fd, b, sizeof b);
                if (n <= 0)
                    break;
                buf.insert(buf.end(), b, b + n);
                while (buf.size() >= 12) {
                    Bytes req(buf.begin(), buf.begin() + 12);
                    buf.erase(buf.begin(), buf.begin() + 12);
                    Script sc;
                    {
                        std::lock_guard<std::mutex> g(mu_);
                        reqs_.push_back({conn, req});
                        sc = script_;
                    }
                    for (const Piece& pc : sc(req)) {
                        s.write(pc.bytes);
                        if (pc.pauseMs)
                            ::poll(nullptr, 0, pc.pauseMs);
                    }
                }
            }
        }
    }
    testnet::Listener lis_;
    Script script_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<Req> reqs_;
};

unsigned tidOf(const Bytes& req)
{
    return (req[0] << 8) | req[1];
}

// The valid answer to a read of one register: 0x1234.
Bytes goodAnswer(const Bytes& req)
{
    return mbpeer::mbap(tidOf(req), 1, {0x03, 0x02, 0x12, 0x34});
}

const char* const kOneRegister = R"([ { "properties": { "addressUnit": 1, "bBst": true }, "tags": [
    { "id": 301, "kind": "value", "properties": { "function": 301 } },
    { "id": 101, "kind": "value", "properties": { "function": 3, "no": 0, "count": 1, "typeVal": 2, "bOpros": true } },
    { "id": 201, "kind": "pass", "properties": { "function": 6, "no": 100, "typeVal": 2 } } ] } ])";

// A TCP master line on the peer, stepped by the test.
struct SteppedLine {
    std::unique_ptr<InProcLine> line;
    SteppedLine(uint16_t port, const char* devices, const std::string& extra = "")
    {
        Config c;
        c.props = R"x("module": "ModbusTcp(M)", "driver": "TcpClient", "IPaddress": "127.0.0.1", "port": )x" +
                  std::to_string(port) + R"(, "t1": 200, "t4": 0, "repeat": 100, "timeTO_R": 0)" + extra;
        c.devices = devices;
        line = connectedLine(c.json());
    }
    bool ok() const { return line && line->inited && line->obj->IsConnected(); }
    CDevMB* dev() const { return line->dev(); }
    // One cycle, due at once.
    void cycle()
    {
        dev()->m_nextCycle = 0;
        dev()->ThreadTcpM();
    }
};

}  // namespace

TEST(MbTcpMaster, BrokenAnswersFailOnceEach)
{
    struct Case {
        const char* name;
        std::function<std::vector<Piece>(const Bytes&)> answer;
        const char* trace;   // "" for a valid answer
    };
    const std::vector<Case> cases = {
        {"valid", [](const Bytes& r) { return std::vector<Piece>{{goodAnswer(r), 0}}; }, ""},
        {"exception", [](const Bytes& r) { return std::vector<Piece>{{mbpeer::mbap(tidOf(r), 1, {0x83, 0x02}), 0}}; },
         "КП:1. Из канала приняли <Ошибки запроса>. Код:2"},
        {"length field", [](const Bytes& r) {
             return std::vector<Piece>{{mbpeer::mbap(tidOf(r), 1, {0x03, 0x02, 0x12, 0x34}, true, 0, 4), 0}};
         },
         "КП:1. Прм Ошибка длины квитанции : 4/5"},
        {"unit", [](const Bytes& r) { return std::vector<Piece>{{mbpeer::mbap(tidOf(r), 2, {0x03, 0x02, 0x12, 0x34}), 0}}; },
         "КП:1. Разные номера КП в кадре и описателе канала:2/1. Не обрабатываю"},
        {"function", [](const Bytes& r) { return std::vector<Piece>{{mbpeer::mbap(tidOf(r), 1, {0x04, 0x02, 0x12, 0x34}), 0}}; },
         "КП:1. Прм Разные коды функции в квитанции и запросе:04/03"},
        {"function with bit 7", [](const Bytes& r) {
             return std::vector<Piece>{{mbpeer::mbap(tidOf(r), 1, {0x83, 0x02, 0x12, 0x34}), 0}};
         },
         "КП:1. Прм Код функции: с признаком ошибки:83"},
        {"transaction", [](const Bytes& r) {
             return std::vector<Piece>{{mbpeer::mbap(tidOf(r) + 1, 1, {0x03, 0x02, 0x12, 0x34}), 0}};
         },
         "КП:1. Прм Разные идентификаторы транзакции в квитанции и запросе:"},
        {"oversized", [](const Bytes& r) {
             Bytes pdu = {0x03, 0xFF};
             pdu.resize(258, 0x55);
             return std::vector<Piece>{{mbpeer::mbap(tidOf(r), 1, pdu), 0}};
         },
         "КП:1. Прм Ошибка длины квитанции : 259/5"},
        {"none", [](const Bytes&) { return std::vector<Piece>{}; },
         "КП:1. Ошибка чтения из канала. Заказано:11 байт. Принято:0 байт"},
        {"short", [](const Bytes& r) {
             Bytes a = goodAnswer(r);
             a.resize(8);
             return std::vector<Piece>{{a, 0}};
         },
         "КП:1. Ошибка чтения из канала. Заказано:11 байт. Принято:8 байт"},
        // the first pieces add up to 9 bytes, the length of an exception
        {"in pieces", [](const Bytes& r) {
             Bytes a = goodAnswer(r);
             return std::vector<Piece>{{Bytes(a.begin(), a.begin() + 5), 20}, {Bytes(a.begin() + 5, a.begin() + 9), 60},
                                       {Bytes(a.begin() + 9, a.end()), 0}};
         },
         ""},
    };
    size_t at = 0;
    std::mutex mu;
    ScriptPeer peer([&](const Bytes& r) {
        std::lock_guard<std::mutex> g(mu);
        return cases[at].answer(r);
    });
    SteppedLine l(peer.port(), kOneRegister);
    ASSERT_TRUE(l.ok());
    Host& h = *l.line->host;
    DumpOnFailure dump(h);
    UnitSlot& u = l.dev()->m_unitSlot[0];
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> g(mu);
            at = i;
        }
        const int32_t before = u.failCount;
        const uint64_t s = h.seq();
        l.cycle();
        Value v;
        if (*c.trace) {
            EXPECT_EQ(u.failCount, before + 1);
            EXPECT_TRUE(h.waitLog(c.trace, 0, nullptr, s));
            EXPECT_FALSE(lastWrite(h, 101, &v, s));
        } else {
            EXPECT_EQ(u.failCount, 0);
            ASSERT_TRUE(lastWrite(h, 101, &v, s));
            EXPECT_EQ(v.number(), 0x1234);
        }
    }
    // every request carried its own transaction id, from 0 after the connect
    std::vector<ScriptPeer::Req> r = peer.requests();
    ASSERT_EQ(r.size(), cases.size());
    for (size_t i = 0; i < r.size(); ++i)
        EXPECT_EQ(tidOf(r[i].bytes), i);
    // what the broken answers left was read and dropped before a request
    EXPECT_GE(countLogs(h, "Холостая вычитка. Принято"), 1u);
}

// Queued items that cannot go out are dropped with a trace, the rest goes:
// an item past its expiry, a function without a write frame, a 16 whose
// type has no data.  A channel becoming main writes its units' status 0.
TEST(MbTcpMaster, QueueItemsAndChannelState)
{
    ScriptPeer peer([](const Bytes& r) {
        if (r[7] == 6)
            return std::vector<Piece>{{r, 0}};
        return std::vector<Piece>{{goodAnswer(r), 0}};
    });
    SteppedLine l(peer.port(), kOneRegister);
    ASSERT_TRUE(l.ok());
    Host& h = *l.line->host;
    DumpOnFailure dump(h);
    CCommPrgMB* cp = l.line->prg();
    cp->m_bTrQueue = 1;
    auto item = [&](uint32_t tagId, uint32_t fn, uint32_t tv, int64_t liveMs) {
        mb::_DataKp k = *cp->m_DataOutList->at(201);
        k.tagId = tagId;
        k.function = fn;
        k.typeVal = tv;
        k.value16 = k.value16b = 7;
        k.deadline = cp->GetNewMS64(liveMs);
        cp->AddQueueOut(k);
    };
    item(901, 6, 2, -1);      // expired
    item(902, 15, 2, 10000);  // no frame for 15
    item(903, 16, 7, 10000);  // 16 with a type without data
    item(904, 6, 2, 10000);   // goes out
    l.cycle();
    EXPECT_EQ(cp->QueueOutCount(), 0u);
    EXPECT_TRUE(h.waitLog("Истек ТО. Удалена запись из очереди m_ListQueueOut. N:901", 0));
    EXPECT_TRUE(h.waitLog("КП:1. Тег:902. Функция записи 15 не поддерживается. Запись удалена из очереди", 0));
    EXPECT_TRUE(h.waitLog("КП:1. Тег:903. Тип значения 7 для функции 16 не поддерживается. Запись удалена из очереди", 0));
    std::vector<ScriptPeer::Req> r = peer.requests();
    ASSERT_EQ(r.size(), 2u);   // the write, then the poll
    EXPECT_EQ(r[0].bytes, mbpeer::mbap(0, 1, {0x06, 0x00, 0x64, 0x00, 0x07}));
    EXPECT_EQ(r[1].bytes[7], 3);
    EXPECT_EQ(l.dev()->m_unitSlot[0].bAlive, 1);

    // the channel becomes main: units start over as lost, status TS 0
    const uint64_t s = h.seq();
    l.line->block()->chanState = MB_CHAN_TO_MAIN;
    peer.setScript([](const Bytes&) { return std::vector<Piece>{}; });
    l.cycle();
    EXPECT_TRUE(h.waitLog("Изменение статуса канала на основной", 0, nullptr, s));
    Value v;
    ASSERT_TRUE(lastWrite(h, 301, &v, s));
    EXPECT_EQ(v.number(), 0);
    EXPECT_EQ(l.dev()->m_unitSlot[0].bAlive, 0);
}

// A restart served inside a cycle ends it: the old map's next entry is never
// polled, and after the reconnect the cycle polls the new map (the tag moved
// to another address).  A stop inside a cycle ends it the same way, and the
// line ends without a leak.
TEST(MbTcpMaster, RestartAndStopInsideACycle)
{
    const char* devices = R"([ { "properties": { "addressUnit": 1, "bBst": true }, "tags": [
        { "id": 101, "kind": "value", "properties": { "function": 3, "no": 10, "count": 1, "typeVal": 2, "bOpros": true } },
        { "id": 102, "kind": "value", "properties": { "function": 3, "no": 11, "count": 1, "typeVal": 2, "bOpros": true } } ] } ])";
    std::atomic<int> restarts{0};
    Host* hp = nullptr;
    std::atomic<uint8_t> message{MSG_LINE_RESTART};
    ScriptPeer peer([&](const Bytes& r) {
        // the first request for 10 asks for the message before it is answered
        if (r[9] == 10 && restarts++ == 0) {
            iec101test::setIntProp(*hp, hp->tag(1, 101)->propHandle, "no", 20);
            hp->sendMessage(1, message);
        }
        return std::vector<Piece>{{goodAnswer(r), 0}};
    });
    Config c;
    c.props = R"x("module": "ModbusTcp(M)", "driver": "TcpClient", "IPaddress": "127.0.0.1", "port": )x" +
              std::to_string(peer.port()) + R"(, "t0": 300, "t1": 300, "t4": 50, "timeTO_R": 0)";
    c.devices = devices;
    auto host = Host::fromText(c.json(), hostOptions());
    hp = host.get();
    DumpOnFailure dump(*host);
    ASSERT_EQ(host->start(), 1);
    ASSERT_TRUE(host->waitUntil(
        [&] {
            for (const ScriptPeer::Req& q : peer.requests())
                if (q.conn == 2 && q.bytes[9] == 20)
                    return true;
            return false;
        },
        5000));
    std::vector<ScriptPeer::Req> r = peer.requests();
    ASSERT_GE(r.size(), 2u);
    EXPECT_EQ(r[0].conn, 1);
    EXPECT_EQ(r[0].bytes[9], 10);
    for (const ScriptPeer::Req& q : r) {
        EXPECT_FALSE(q.conn == 1 && q.bytes[9] == 11) << "the old map walked on";
        EXPECT_FALSE(q.conn == 2 && q.bytes[9] == 10) << "the old address polled";
    }
    // a cycle walking on would have tried the closed transport
    EXPECT_EQ(countLogs(*host, "Ошибка записи в канал"), 0u);
    EXPECT_TRUE(host->stop(5000));
    EXPECT_EQ(host->counters().live(), 0u);

    // a stop inside a cycle: no further request, the line stays down
    restarts = 0;
    message = MSG_LINE_STOP;
    auto host2 = Host::fromText(c.json(), hostOptions());
    hp = host2.get();
    DumpOnFailure dump2(*host2);
    const size_t before = peer.requests().size();
    ASSERT_EQ(host2->start(), 1);
    ASSERT_TRUE(host2->waitLog("CMB::ProcessingMessage. MSG_LINE_STOP", 5000));
    EXPECT_TRUE(host2->waitLog("CMB::Disconnect. Соединение разорвано", 2000));
    EXPECT_EQ(peer.requests().size(), before + 1);
    EXPECT_TRUE(host2->stop(5000));
    EXPECT_EQ(host2->counters().live(), 0u);
}
