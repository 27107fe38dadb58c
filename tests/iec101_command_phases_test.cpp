// The controlled station's command handlers in-process: the phases and
// command state that each received command leaves for the step, the execute
// without a usable command tag, the host's answer before the execute, the
// checks of every command type, clock synchronisation with its P/N flag, and
// the answer builders.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "OrvDT.h"
#include "iec101_station_util.h"

using namespace iec101test;
using iec101peer::hex;
using iec101peer::le;
using iec101peer::unhex;

namespace {

const char kDevices[] = R"([ { "properties": { "linkAddress": 1, "asduAddressIn": 1, "asduAddressOut": 2 },
    "tags": [ { "id": 2001, "kind": "cmdSource", "properties": { "no": 5 } },
              { "id": 2002, "kind": "cmdSource", "properties": { "no": 6 } },
              { "id": 1100, "kind": "value", "properties": { "no": 100 } },
              { "id": 3001, "kind": "pass", "properties": { "no": 10, "function": 1 }, "value": 1 },
              { "id": 3002, "kind": "pass", "properties": { "no": 11, "function": 9 }, "value": 5 } ] } ])";
const char kFc0[] = "10 00 01 01 16";
using Answers = std::vector<std::string>;

const int64_t kWallMs = 1710498030125LL;   // 2024-03-15 10:20:30.125 UTC
int64_t FakeWall() { return kWallMs; }

std::mutex g_setMu;
std::vector<double> g_set;
bool g_setOk = true;
bool FakeSetter(const struct timespec* ts)
{
    std::lock_guard<std::mutex> g(g_setMu);
    g_set.push_back(static_cast<double>(ts->tv_sec) + ts->tv_nsec / 1e9);
    return g_setOk;
}

struct Clocks {
    Clocks()
    {
        g_set.clear();
        g_setOk = true;
        COrvDT::SetRealtimeClock(FakeWall);
        COrvDT::SetClockSetter(FakeSetter);
    }
    ~Clocks()
    {
        COrvDT::SetRealtimeClock(nullptr);
        COrvDT::SetClockSetter(nullptr);
    }
};

// A station and a primary peer that builds its frames.
struct Kp {
    Station st;
    iec101peer::Peer peer;
    explicit Kp(const std::string& module = "Iec101Kp", const std::string& props = "") : st(module, kDevices, props)
    {
    }
    CDevKp* kp() { return st.kp(); }
    Answers send(uint8_t type, uint8_t vsq, uint8_t cause, uint32_t ca, const Bytes& objects)
    {
        return st.feed(peer.userData(1, iec101peer::asdu(type, vsq, cause, ca, objects, peer.lengths())));
    }
    Answers command(uint8_t type, uint32_t ioa, uint8_t sco, uint8_t cause = 6, uint32_t ca = 1)
    {
        return send(type, 1, cause, ca, iec101peer::cat({le(ioa, 2), {sco}}));
    }
    // Routes the host's answer on a command tag and lets the line take it.
    void answer(uint32_t tag, bool ack)
    {
        st.host().routeAnswer(tag, kvohost::Value::boolean(true).withCot(ack ? COT_CMD_ACK : COT_CMD_NACK));
        st.obj()->ProcessingRouter();
    }
    std::vector<kvohost::TagWriteRecord> writesSince(uint64_t s)
    {
        std::vector<kvohost::TagWriteRecord> out;
        for (const kvohost::TagWriteRecord& w : st.host().tagWrites())
            if (w.seq > s)
                out.push_back(w);
        return out;
    }
    bool logged(const std::string& text, uint64_t s, int level = -1)
    {
        for (const kvohost::LogEntry& e : st.host().logs())
            if (e.seq > s && e.text == text && (level < 0 || e.level == level))
                return true;
        return false;
    }
};

std::string FrameOf(const _DataSend& f)
{
    return hex(Bytes(f.buf, f.buf + f.length));
}

}  // namespace

// Select, execute, the host's answer: FC 0 to each, the phases of the
// confirmations and the termination, the command tag written on execute only.
TEST(Iec101KpCommands, SelectExecuteAnswer)
{
    Kp k;
    CDevKp* kp = k.kp();
    uint64_t s = k.st.host().seq();
    EXPECT_EQ(k.command(45, 5, 0x81), Answers{kFc0});
    EXPECT_EQ(kp->m_KpPhase, KP_TU_SELECTED);
    EXPECT_EQ(kp->m_CommandPhase, 1);
    EXPECT_EQ(kp->m_tuTag, 2001u);
    EXPECT_EQ(kp->m_tuIoa, 5u);
    EXPECT_EQ(kp->m_tuSco, 0x81);
    EXPECT_TRUE(k.writesSince(s).empty());

    // the host's answer before the execute does not end the command
    k.answer(2001, true);
    EXPECT_TRUE(k.logged("Квитанция на ТУ до исполнения. Тег:2001. Не обрабатываю", s));
    EXPECT_EQ(kp->m_CommandPhase, 1);
    EXPECT_EQ(kp->m_KpPhase, KP_TU_SELECTED);

    s = k.st.host().seq();
    EXPECT_EQ(k.command(45, 5, 0x01), Answers{kFc0});
    EXPECT_EQ(kp->m_KpPhase, KP_TU_EXECUTED);
    EXPECT_EQ(kp->m_CommandPhase, 2);
    std::vector<kvohost::TagWriteRecord> w = k.writesSince(s);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].tagId, 2001u);
    EXPECT_EQ(w[0].value.type, KVO_TYPE_BOOL);
    EXPECT_EQ(w[0].value.b, 1);
    EXPECT_EQ(w[0].value.cot, 6);
    EXPECT_TRUE(k.logged("Ретрансляция команды ТУ. Тег:2001", s));

    k.answer(2001, true);
    EXPECT_EQ(kp->m_CommandPhase, 0);
    EXPECT_EQ(kp->m_KpPhase, KP_TU_DONE);

    // the mirrors the step sends for these phases
    kp->m_fcbFcv = 0x10;
    kp->PrepareVar45(7);
    EXPECT_EQ(FrameOf(kp->m_lastFrame), "68 09 09 68 08 01 2D 01 07 02 05 00 01 46 16");
    kp->PrepareVar45(0x4A);
    EXPECT_EQ(FrameOf(kp->m_lastFrame), "68 09 09 68 08 01 2D 01 4A 02 05 00 01 89 16");
    EXPECT_EQ(kp->m_fcbFcv, 0x10);   // toggled twice
}

// The refusals of the command table, each with its phase and state.
TEST(Iec101KpCommands, RefusedCommands)
{
    Kp k;
    CDevKp* kp = k.kp();
    uint64_t s = k.st.host().seq();

    // an address without a command tag
    EXPECT_EQ(k.command(45, 99, 0x81), Answers{kFc0});
    EXPECT_TRUE(k.logged("ТУ не описано в базе. Команду обрабатывать не буду", s));
    EXPECT_EQ(kp->m_KpPhase, KP_TU_NEGATIVE);
    EXPECT_EQ(kp->m_tuIoa, 99u);
    EXPECT_EQ(kp->m_CommandPhase, 0);

    // an execute without its select
    s = k.st.host().seq();
    EXPECT_EQ(k.command(46, 6, 0x02), Answers{kFc0});
    EXPECT_TRUE(k.logged("Неизвестная фаза ТУ. Команду обрабатывать не буду", s));
    EXPECT_EQ(kp->m_KpPhase, KP_TU_NEGATIVE);
    EXPECT_EQ(kp->m_bTuDouble, 1);
    // a second select
    EXPECT_EQ(k.command(45, 5, 0x81), Answers{kFc0});
    EXPECT_EQ(k.command(45, 5, 0x81), Answers{kFc0});
    EXPECT_EQ(kp->m_KpPhase, KP_TU_NEGATIVE);
    EXPECT_EQ(kp->m_CommandPhase, 0);

    // deactivation at any time
    EXPECT_EQ(k.command(45, 5, 0x81), Answers{kFc0});
    EXPECT_EQ(k.command(45, 5, 0x81, 8), Answers{kFc0});
    EXPECT_EQ(kp->m_KpPhase, KP_TU_DEACTIVATED);
    EXPECT_EQ(kp->m_CommandPhase, 0);

    // an execute for another address than its select: the mismatch, and the
    // termination carries the execute's address
    s = k.st.host().seq();
    EXPECT_EQ(k.command(45, 5, 0x81), Answers{kFc0});
    EXPECT_EQ(k.command(45, 6, 0x01), Answers{kFc0});
    EXPECT_TRUE(
        k.logged("Несоответствие адресации в фазах инициализации и исполнения. Команду ТУ снимаю", s));
    EXPECT_EQ(kp->m_KpPhase, KP_TU_NEGATIVE);
    EXPECT_EQ(kp->m_tuIoa, 6u);
    EXPECT_EQ(kp->m_CommandPhase, 0);

    // DCS 3 on execute
    s = k.st.host().seq();
    EXPECT_EQ(k.command(46, 6, 0x82), Answers{kFc0});
    EXPECT_EQ(k.command(46, 6, 0x03), Answers{kFc0});
    EXPECT_TRUE(k.logged("Состояние not permitted. Команду ТУ снимаю", s));
    EXPECT_EQ(kp->m_KpPhase, KP_TU_NEGATIVE);
    EXPECT_EQ(kp->m_CommandPhase, 0);
    EXPECT_TRUE(k.writesSince(s).empty());
}

// An execute whose command tag is missing or is no command source is refused
// at once with its own phase (mirror cause 7 with P/N), never confirmed.
TEST(Iec101KpCommands, ExecuteWithoutUsableTag)
{
    Kp k;
    CDevKp* kp = k.kp();
    struct Case {
        uint32_t tagId;
        const char* level2;
    };
    const Case cases[] = {{9999, "ObrVarIn45. Тег:9999 == NULL"},
                          {1100, "ObrVarIn45. Необрабатываемый тип тега:1100/0"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tagId);
        const uint64_t s = k.st.host().seq();
        EXPECT_EQ(k.command(45, 5, 0x81), Answers{kFc0});
        kp->m_tuTag = c.tagId;
        EXPECT_EQ(k.command(45, 5, 0x01), Answers{kFc0});
        EXPECT_EQ(kp->m_KpPhase, KP_TU_REFUSED);
        EXPECT_EQ(kp->m_CommandPhase, 0);
        EXPECT_TRUE(k.logged(c.level2, s, KVO_TRACE_ERROR));
        EXPECT_TRUE(k.writesSince(s).empty());
    }
    kp->PrepareVar45(0x47);
    EXPECT_EQ(FrameOf(kp->m_lastFrame), "68 09 09 68 08 01 2D 01 47 02 05 00 01 86 16");
}

// ListenMode traces and does nothing; a reserve server writes nothing and
// keeps the command state, except for an address without a command tag.
TEST(Iec101KpCommands, ListenModeAndReserveServer)
{
    Kp k;
    CDevKp* kp = k.kp();
    k.st.block()->optMask |= M101_OPT_LISTEN;
    uint64_t s = k.st.host().seq();
    EXPECT_EQ(k.command(46, 6, 0x86), Answers{});
    EXPECT_TRUE(k.logged("Прм Команда ТУ. КП:1. Адр:6. Команда выбор. ТУ включить. Короткий импульс. Режим <Ухо>. "
                         "Обрабатывать не буду",
                         s));
    EXPECT_EQ(kp->m_CommandPhase, 0);
    EXPECT_EQ(kp->m_tuIoa, 0u);
    k.st.block()->optMask &= ~M101_OPT_LISTEN;

    k.st.commPrg()->m_bServerMain = 0;
    kp->m_KpPhase = KP_IDLE;
    EXPECT_EQ(k.command(45, 5, 0x81), Answers{});
    EXPECT_EQ(kp->m_CommandPhase, 0);
    EXPECT_EQ(kp->m_tuIoa, 0u);
    EXPECT_EQ(k.command(45, 77, 0x81), Answers{});
    EXPECT_EQ(kp->m_tuIoa, 77u);
    EXPECT_EQ(kp->m_KpPhase, KP_IDLE);
    k.st.commPrg()->m_bServerMain = 1;

    // the receive trace of a command
    s = k.st.host().seq();
    EXPECT_EQ(k.command(45, 5, 0x8C), Answers{kFc0});
    EXPECT_TRUE(k.logged("Прм Команда ТУ. КП:1. Адр:5. Команда выбор. ТУ отключить. Постоянный выход", s));
}

// Every command type: one octet short or long, or VSQ other than 1: only the
// link's confirmation, nothing changed; a refused cause: confirmed (ACD) and
// the mirror with cause 45 waits.
TEST(Iec101KpCommands, ChecksOfEveryType)
{
    Kp k;
    CDevKp* kp = k.kp();
    const struct {
        uint8_t type;
        Bytes element;
    } types[] = {{45, {0x81}}, {46, {0x82}}, {70, {0x00}}, {100, {20}}, {103, {0, 0, 0, 1, 1, 1, 24}}, {105, {2}}};
    CCommPrg101* cp = k.st.commPrg();
    for (const auto& t : types) {
        SCOPED_TRACE(int(t.type));
        Bytes objects = iec101peer::cat({le(5, 2), t.element});
        Bytes shorter(objects.begin(), objects.end() - 1);
        Bytes longer = objects;
        longer.push_back(0);
        cp->AddQueue(K101_Ts_0, _DataKp{});
        const uint64_t s = k.st.host().seq();
        EXPECT_EQ(k.send(t.type, 1, 6, 1, shorter), Answers{kFc0});
        EXPECT_EQ(k.send(t.type, 1, 6, 1, longer), Answers{kFc0});
        EXPECT_EQ(k.send(t.type, 2, 6, 1, objects), Answers{kFc0});
        EXPECT_EQ(kp->m_CommandPhase, 0);
        EXPECT_EQ(kp->m_KpPhase, KP_LINK_RESET);
        EXPECT_EQ(cp->QueueCount(K101_Ts_0), 1u);
        EXPECT_EQ(cp->QueueCount(Q101_Z0), 0u);
        EXPECT_TRUE(k.writesSince(s).empty());
        cp->ResetListQueueTs_0();
        const std::string lenText = "Несоответствие длины кадра и Объектов информации. " +
                                    std::to_string(6 + objects.size() - 1) + " " +
                                    std::to_string(6 + objects.size()) + ". Обрабатывать не буду";
        EXPECT_TRUE(k.logged(lenText, s)) << lenText;
        // a refused cause
        EXPECT_EQ(k.send(t.type, 1, 13, 1, objects), Answers{"10 20 01 21 16"});
        ASSERT_EQ(kp->MirrorsWaiting(), 1u);
        ASSERT_TRUE(kp->PrepareMirror());
        Bytes m = Bytes(kp->m_lastFrame.buf, kp->m_lastFrame.buf + kp->m_lastFrame.length);
        ASSERT_GT(m.size(), 8u);
        EXPECT_EQ(m[4], 0x08);
        EXPECT_EQ(m[8], 0x40 | 45);
    }
    EXPECT_TRUE(k.logged("Классификатор переменной структуры != 0x01 для типа информации 45. Обрабатывать не буду.", 0));
    EXPECT_TRUE(k.logged("Классификатор переменной структуры != 0x01, 02. Обрабатывать не буду", 0));
}

// Interrogation: FC 0; the fill and the pending answer by qualifier; another
// cause is the reply to our own request.
TEST(Iec101KpCommands, Interrogation)
{
    Kp k;
    CDevKp* kp = k.kp();
    CCommPrg101* cp = k.st.commPrg();
    const uint8_t phase = kp->m_KpPhase;
    EXPECT_EQ(k.send(100, 1, 6, 1, {0, 0, 21}), Answers{kFc0});
    EXPECT_EQ(cp->QueueCount(Q101_Z1), 1u);
    EXPECT_EQ(kp->m_bGiPending[1], 1);
    EXPECT_EQ(k.send(100, 1, 6, 2, {0, 0, 20}), Answers{kFc0});   // asduAddressOut is taken too
    EXPECT_EQ(cp->QueueCount(Q101_Z0), 2u);
    EXPECT_EQ(kp->m_bGiPending[0], 1);
    EXPECT_EQ(k.send(100, 1, 6, 1, {0, 0, 23}), Answers{kFc0});
    EXPECT_EQ(kp->m_bGiPending[2], 0);
    EXPECT_EQ(kp->m_KpPhase, phase);
    EXPECT_EQ(kp->m_bGiReply, 0);
    EXPECT_EQ(k.send(100, 1, 7, 1, {0, 0, 20}), Answers{kFc0});
    EXPECT_EQ(kp->m_bGiReply, 1);
    EXPECT_TRUE(k.logged("Прм Тип:100/6 КП:2 Адр:0Общий опрос", 0));
}

// Clock synchronisation: the queued events go to Comm before the
// confirmation (phase 1, at once when idle, after the end of initialisation
// that waits otherwise); with b103 the clock is set to the converted time
// under the lock; a failed set or a time outside the calendar marks the
// confirmation negative; a time the rule calls invalid is only confirmed on
// the link.
TEST(Iec101KpCommands, ClockSynchronisation)
{
    Clocks clocks;
    Kp k("Iec101Kp", R"("b103": true, "bUTC": true, )");
    CDevKp* kp = k.kp();
    CCommPrg101* cp = k.st.commPrg();
    auto sync = [&](uint8_t cause, uint16_t ms, uint8_t minute, uint8_t hour, uint8_t day, uint8_t month,
                    uint8_t year) {
        return k.send(103, 1, cause, 1,
                      {0, 0, uint8_t(ms), uint8_t(ms >> 8), minute, hour, uint8_t(day | 0xA0), month, year});
    };
    cp->AddQueue(K101_Ts_0, _DataKp{});
    cp->AddQueue(K101_Ti_N, _DataKp{});
    const int32_t changed = __atomic_load_n(&LOCAL_TIME_CHANGED, __ATOMIC_SEQ_CST);
    uint64_t s = k.st.host().seq();
    EXPECT_EQ(sync(6, 30125, 20, 10, 15, 3, 24), Answers{kFc0});
    EXPECT_EQ(kp->m_KpPhase, KP_LINK_RESET) << "the end of initialisation is not lost";
    EXPECT_EQ(kp->m_bSysPending[0], 1);
    EXPECT_EQ(kp->m_bSyncNegative, 0);
    EXPECT_EQ(cp->QueueCount(Q101_Comm), 2u);
    EXPECT_EQ(cp->QueueCount(K101_Ts_0), 0u);
    ASSERT_EQ(g_set.size(), 1u);
    EXPECT_DOUBLE_EQ(g_set[0], utcSeconds(2024, 3, 15, 10, 20, 30) + 0.125);
    EXPECT_EQ(__atomic_load_n(&LOCAL_TIME_CHANGED, __ATOMIC_SEQ_CST), changed + 1);
    EXPECT_TRUE(k.logged("Коррекция времени по команде 103. 15/03/2024 13:20:30.125", s));

    // the setter fails
    g_setOk = false;
    s = k.st.host().seq();
    EXPECT_EQ(sync(6, 30125, 20, 10, 15, 3, 24), Answers{kFc0});
    EXPECT_EQ(kp->m_bSyncNegative, 1);
    EXPECT_TRUE(k.logged("Ошибка коррекции времени по команде 103. 15/03/2024 13:20:30.125", s, KVO_TRACE_ERROR));
    EXPECT_FALSE(k.logged("Коррекция времени по команде 103. 15/03/2024 13:20:30.125", s));
    g_setOk = true;

    // outside the calendar: confirmed negatively, the clock is not touched
    g_set.clear();
    struct Bad {
        uint16_t ms;
        uint8_t minute, hour, day, month;
    };
    for (const Bad& b : {Bad{30125, 20, 10, 15, 13}, Bad{30125, 20, 24, 15, 3}, Bad{60000, 20, 10, 15, 3},
                         Bad{30125, 60, 10, 15, 3}, Bad{30125, 20, 10, 30, 2}}) {
        EXPECT_EQ(sync(6, b.ms, b.minute, b.hour, b.day, b.month, 24), Answers{kFc0});
        EXPECT_EQ(kp->m_bSyncNegative, 1);
    }
    EXPECT_EQ(sync(6, 0, 0, 0, 29, 2, 24), Answers{kFc0});   // a leap day
    EXPECT_EQ(kp->m_bSyncNegative, 0);
    EXPECT_EQ(g_set.size(), 1u);
    // past 2038: 2045 is set like any year of the century
    EXPECT_EQ(sync(6, 30125, 20, 10, 15, 3, 45), Answers{kFc0});
    EXPECT_EQ(kp->m_bSyncNegative, 0);
    ASSERT_EQ(g_set.size(), 2u);
    EXPECT_DOUBLE_EQ(g_set[1], utcSeconds(2045, 3, 15, 10, 20, 30) + 0.125);

    // invalid by the rule: only the link's confirmation
    g_set.clear();
    kp->m_KpPhase = KP_IDLE;
    kp->m_bSysPending[0] = 0;
    for (const Bytes& t : {Bytes{100, 3, 15}, Bytes{24, 0, 15}, Bytes{24, 3, 0}})
        EXPECT_EQ(sync(6, 30125, 20, 10, t[2], t[1], t[0]), Answers{kFc0});
    EXPECT_EQ(kp->m_KpPhase, KP_IDLE);
    EXPECT_EQ(kp->m_bSysPending[0], 0);
    EXPECT_TRUE(g_set.empty());
    // idle: the confirmation is next at once
    EXPECT_EQ(sync(6, 30125, 20, 10, 15, 3, 24), Answers{kFc0});
    EXPECT_EQ(kp->m_KpPhase, KP_SYNC_CONFIRM);
    g_set.clear();

    // a reply to our own request: confirmed, no set
    EXPECT_EQ(sync(7, 30125, 20, 10, 15, 3, 24), Answers{kFc0});
    // ListenMode sets nothing
    k.st.block()->optMask |= M101_OPT_LISTEN;
    EXPECT_EQ(sync(6, 30125, 20, 10, 15, 3, 24), Answers{});
    EXPECT_TRUE(g_set.empty());
}

// Reset process: all 23 queues emptied and the confirmation after the end of
// initialisation that waits; other qualifiers and causes only the link's
// confirmation.
TEST(Iec101KpCommands, ResetProcess)
{
    Kp k;
    CDevKp* kp = k.kp();
    CCommPrg101* cp = k.st.commPrg();
    auto fill = [&]() {
        for (int q = 0; q < QUEUE101_COUNT; ++q)
            cp->AddQueue(q, _DataKp{});
    };
    fill();
    EXPECT_EQ(k.send(105, 1, 6, 1, {0, 0, 0}), Answers{kFc0});
    EXPECT_EQ(k.send(105, 1, 7, 1, {0, 0, 2}), Answers{kFc0});
    EXPECT_EQ(cp->QueueCount(Q101_Z2), 1u);
    EXPECT_EQ(kp->m_bSysPending[1], 0);
    EXPECT_EQ(k.send(105, 1, 6, 1, {0, 0, 2}), Answers{kFc0});
    EXPECT_EQ(kp->m_KpPhase, KP_LINK_RESET);
    EXPECT_EQ(kp->m_bSysPending[1], 1);
    for (int q = 0; q < QUEUE101_COUNT; ++q)
        EXPECT_EQ(cp->QueueCount(q), 0u) << q;
    EXPECT_TRUE(k.logged("Прм Команда установки процесса в исходное состояние. Адр:0 Сброс информации, хранимой в "
                         "буфере событий",
                         0));
    // end of initialisation received
    EXPECT_EQ(k.send(70, 1, 4, 1, {0, 0, 1}), Answers{kFc0});
    EXPECT_TRUE(k.logged(
        "Прм Информация о конце инициализации на КП:1. Адр:0 Местное ручное восстановление(загрузка исходных данных)",
        0));
}

// The builders of the station's answers and own requests: header, common
// address by cause, element, the FCB toggled for every frame; balanced with
// PRM, FCV and DIR.
TEST(Iec101KpCommands, Builders)
{
    Clocks clocks;
    Kp k("Iec101Bal", R"("direction": 1, )");
    CDevKp* kp = k.kp();
    kp->m_fcbFcv = 0x10;
    kp->PrepareVar100(0, 6, 20);
    EXPECT_EQ(FrameOf(kp->m_lastFrame), "68 09 09 68 F3 01 64 01 06 01 00 00 14 74 16");
    kp->PrepareVar100(0, 10, 21);
    EXPECT_EQ(FrameOf(kp->m_lastFrame), "68 09 09 68 D3 01 64 01 0A 02 00 00 15 5A 16");
    kp->PrepareVar105(0, 7, 1);
    EXPECT_EQ(FrameOf(kp->m_lastFrame), "68 09 09 68 F3 01 69 01 07 02 00 00 01 68 16");
    kp->PrepareVar70(0, 4);
    EXPECT_EQ(FrameOf(kp->m_lastFrame), "68 09 09 68 D3 01 46 01 04 02 00 00 00 21 16");
    // the current time, local (+03:00) without bUTC
    kp->PrepareVar103(0, 6);
    EXPECT_EQ(FrameOf(kp->m_lastFrame), "68 0F 0F 68 F3 01 67 01 06 01 00 00 AD 75 14 0D AF 03 18 70 16");
    k.st.block()->bUTC = 1;
    kp->PrepareVar103(0, 7);
    EXPECT_EQ(FrameOf(kp->m_lastFrame), "68 0F 0F 68 D3 01 67 01 07 02 00 00 AD 75 14 0A AF 03 18 4F 16");
    std::vector<Bytes> all;
    kp->PrepareVar46(0x4A);
    all.push_back(unhex(FrameOf(kp->m_lastFrame)));
    EXPECT_EQ(iec101peer::tsharkCheck(all, iec101peer::Lengths(), "."), "");
}
