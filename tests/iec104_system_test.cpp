// Received system ASDUs (70, 101, 102, 103, 105) through the IEC 104 station
// object, the negative mirror at both cause lengths, and the tag write's rules
// (pairs, time defaults, bInOff, bMask0800, bUTC and timeInAdd, typeQuality,
// the reserve channel and the counters).  Local time three hours east of UTC.
#include <gtest/gtest.h>

#include <time.h>

#include "iec104_rx_util.h"

using namespace iec104test;

namespace {

const char kT[] = "2A 76 0F 0A 0D 0C 1A";   // 13.12.2026 10:15:30.250
// The epoch the fields of kT give when read as local time: with the zone three hours east,
// 10:15:30.250 local is 07:15:30.250 UTC.
const double kLocalT = utcSeconds(2026, 12, 13, 7, 15, 30) + 0.25;
// The same fields read as UTC, three hours later than kLocalT; the UTC case of the clock test
// expects it and traces it back as 13:15:30.250 local.
const double kUtcT = utcSeconds(2026, 12, 13, 10, 15, 30) + 0.25;

// Builds the device list with one station at common address ca; tags is spliced between the
// brackets as it stands, so it must be comma-joined tag objects without a trailing comma.
std::string oneStation(const std::string& tags = "", int ca = 1)
{
    return R"([ { "properties": { "asduAddress": )" + std::to_string(ca) + R"( }, "tags": [ )" + tags + " ] } ]";
}

// The clock seam: what the line set, and whether it succeeds.
struct ClockSeam {
    // Each instant passed to the setter, as epoch seconds with the nanoseconds as a fraction;
    // static so the plain function pointer can reach it, which allows only one seam at a time.
    static inline std::vector<double> set;
    // What the next setter call reports; false makes the clock correction fail.
    static inline bool ok = true;
    // Installed through SetClockSetter; it only records the instant and reports ok, so the process
    // clock is not touched.
    static bool setter(const struct timespec* ts)
    {
        set.push_back(static_cast<double>(ts->tv_sec) + ts->tv_nsec / 1e9);
        return ok;
    }
    // Resets the shared record and the result so each case starts with nothing set and a
    // succeeding setter.
    ClockSeam()
    {
        set.clear();
        ok = true;
        COrvDT::SetClockSetter(&ClockSeam::setter);
    }
    // Clears the setter on scope exit so a later test does not record into this seam's static
    // state.
    ~ClockSeam() { COrvDT::SetClockSetter(nullptr); }
};

// A queued event with only its value set; the value lets the clock test read back the order of the
// queue.
std::unique_ptr<_DataKp> item(double value)
{
    std::unique_ptr<_DataKp> d(new _DataKp());
    d->value = value;
    return d;
}

}  // namespace

// Type 70 is traced and never answered; 101 and 102 are refused with a negative mirror; wrong
// lengths and a wrong qualifier are dropped without any mirror.
TEST(Iec104System, EndOfInitialisationCounterAndRead)
{
    pinTimeZone();
    RxStation s("", oneStation());
    ASSERT_TRUE(s.setUp);
    // COI 0, then COI 1 with the top bit set; the logged text names only the cause, not the top
    // bit.
    s.send(Asdu104(70, 0x01, 4, 1, "00 00 00 00"));
    s.send(Asdu104(70, 0x01, 4, 1, "00 00 00 81"));
    s.send(Asdu104(70, 0x01, 13, 1, "00 00 00 02"));   // refused cause: traced only
    EXPECT_TRUE(s.logged("Прм Тип:70/4 КП:1 Адр:0 Информация о конце инициализации. Местное включение питания"));
    EXPECT_TRUE(s.logged("Прм Тип:70/4 КП:1 Адр:0 Информация о конце инициализации. Местное ручное "
                         "восстановление(загрузка исходных данных)"));
    EXPECT_TRUE(s.logged("Прм Причина прд. <Сообщение об инициализации>"));
    // No end of initialisation gets an answer, whatever its cause.
    EXPECT_TRUE(s.sentAsdus().empty());

    // Counter interrogation with qualifier 5: it is logged, yet mirrored with P/N and cause 44, so
    // the station reports it does not handle type 101.
    const Bytes qcc5 = Asdu104(101, 0x01, 6, 1, "00 00 00 05");
    s.send(qcc5);
    EXPECT_TRUE(s.logged("Команда опроса счетчиков. КП:1 Адр:0 Общий запрос счетчиков.Нет останова или возврата в "
                         "исходное состояние"));
    // A read with cause 13 is mirrored with cause 45 rather than 44: the cause is refused before
    // the type.
    const Bytes read13 = Asdu104(102, 0x01, 13, 1, "07 00 00");
    s.send(read13);
    const std::vector<Bytes> sent = s.sentAsdus();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], Mirror104(qcc5, 44));
    // The cause byte of the mirror is P/N plus 44: 0x40 | 44 = 0x6C.
    EXPECT_EQ(sent[0][2], 0x6C);
    EXPECT_EQ(sent[1], Mirror104(read13, 45));

    // exact lengths and the qualifier: traced and dropped, nothing mirrored
    s.send(Asdu104(101, 0x01, 6, 1, "00 00 00 05 00"));
    // One byte over for 101 traces "15 14", one under for 105 traces "13 14": the frame's length,
    // then the length the type demands.
    s.send(Asdu104(105, 0x01, 6, 1, "00 00 00"));
    // VSQ 0x02 announces two objects; type 101 takes only 0x01, so the frame is logged and
    // dropped.
    s.send(Asdu104(101, 0x02, 6, 1, "00 00 00 05 00 00 00 05"));
    EXPECT_EQ(s.traced("Прм Несоответствие длины кадра и объектов информации. 15 14. Обрабатывать не буду"), 1u);
    EXPECT_EQ(s.traced("Прм Несоответствие длины кадра и объектов информации. 13 14. Обрабатывать не буду"), 1u);
    EXPECT_TRUE(s.logged("Классификатор переменной структуры != 0x01 для типа информации 101. Обрабатывать не буду"));
    // Still only the two mirrors from before.
    EXPECT_EQ(s.sentAsdus().size(), 2u);
}

TEST(Iec104System, MirrorsAtBothCauseLengths)
{
    // The same three refusals with a one-byte cause and with a two-byte cause carrying originator
    // 5.
    for (uint32_t cotLength : {1u, 2u}) {
        SCOPED_TRACE(cotLength);
        RxStation s("", oneStation());
        ASSERT_TRUE(s.setUp);
        // Set after setup so both parsing and mirroring use this cause length.
        s.block()->cotLength = cotLength;
        // Builds the ASDU by hand: type, one object, cause, the originator if any, the common
        // address low byte first, IOA 100 and one element byte.
        auto asdu = [&](uint8_t type, uint8_t cot, uint16_t ca) {
            Bytes a = {type, 0x01, cot};
            if (cotLength == 2)
                a.push_back(0x05);   // an originator
            Bytes rest = {static_cast<uint8_t>(ca), static_cast<uint8_t>(ca >> 8), 0x64, 0x00, 0x00, 0x01};
            a.insert(a.end(), rest.begin(), rest.end());
            return a;
        };
        // Three refusals, each by a different rule: the type, cause 13, and common address 9 with
        // only station 1 configured.
        const Bytes unknownType = asdu(0x6C, 3, 1), badCause = asdu(1, 13, 1), foreign = asdu(1, 3, 9);
        s.send(unknownType);
        s.send(badCause);
        s.send(foreign);
        const std::vector<Bytes> sent = s.sentAsdus();
        ASSERT_EQ(sent.size(), 3u);
        const std::pair<const Bytes*, uint8_t> want[] = {{&unknownType, 44}, {&badCause, 45}, {&foreign, 46}};
        for (size_t i = 0; i < 3; ++i) {
            Bytes m = *want[i].first;
            // A mirror keeps every byte but the cause: P/N joins the refusal cause, 44, 45 and 46
            // in turn.
            m[2] = static_cast<uint8_t>(0x40 | want[i].second);
            if (cotLength == 2)
                m[3] = 0;   // originator 0
            EXPECT_EQ(sent[i], m) << i;
        }
        // No refused ASDU reaches a tag.
        EXPECT_EQ(s.writeCount(), 0u);
    }
}

TEST(Iec104System, ServerClockSynchronisation)
{
    pinTimeZone();
    // One 103 activation received by a server per case: whether and to what instant the clock is
    // set, the answer left in bSyncAnswer, and the trace line with its level.
    struct Case {
        const char* name;
        bool utc;
        bool mainServer;
        bool setterOk;
        const char* time;
        std::vector<double> set;
        uint8_t answer;   // bSyncAnswer: 1 positive, 2 P/N
        const char* line;
        int level;
    };
    // Month 13 and 60000 ms set nothing and leave the answer P/N; year byte 0x2D gives 2045, so
    // the two-digit year counts from 2000; a reserve server refuses to set the clock yet still
    // answers positively.
    const std::vector<Case> cases = {
        {"local fields", false, true, true, kT, {kLocalT}, 1,
         "Коррекция времени по команде 103. 13/12/2026 10:15:30.250", KVO_TRACE_INFO},
        {"UTC fields", true, true, true, kT, {kUtcT}, 1,
         "Коррекция времени по команде 103. 13/12/2026 13:15:30.250", KVO_TRACE_INFO},
        {"reserve server", false, false, true, kT, {}, 1, "РС. Корректировать время по команде 103 не буду",
         KVO_TRACE_INFO},
        {"setter fails", false, true, false, kT, {kLocalT}, 2,
         "Ошибка коррекции времени по команде 103. 13/12/2026 10:15:30.250", KVO_TRACE_ERROR},
        {"month 13", false, true, true, "2A 76 0F 0A 0D 0D 1A", {}, 2, nullptr, 0},
        {"2045", false, true, true, "2A 76 0F 0A 0D 0C 2D", {utcSeconds(2045, 12, 13, 7, 15, 30) + 0.25}, 1,
         "Коррекция времени по команде 103. 13/12/2045 10:15:30.250", KVO_TRACE_INFO},
        {"ms 60000", false, true, true, "60 EA 0F 0A 0D 0C 1A", {}, 2, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClockSeam seam;
        ClockSeam::ok = c.setterOk;
        RxStation s("", oneStation());
        ASSERT_TRUE(s.setUp);
        CDevM104* d = s.dev();
        d->m_T_M104->bClient = 0;
        d->m_T_M104->b103 = 1;
        // bUTC decides whether the seven time bytes are read as local time or as UTC.
        d->m_T_M104->bUTC = c.utc;
        // false makes this a reserve server, the case that must not touch the clock.
        d->m_comm->m_bServerMain = c.mainServer;
        T_M104_NCI_OUT& st = d->m_NciOut[0];
        ASSERT_EQ(st.asduAddress, 1);
        // Pushed out of type order (1, 36, 3) so the expected 1, 3, 36 shows the order is not the
        // order of pushing.
        st.m_ListQueue[Kind104OfType(1)].push_back(item(1));
        st.m_ListQueue[Kind104OfType(36)].push_back(item(36));
        st.m_ListQueue[Kind104OfType(3)].push_back(item(3));
        st.m_ListQueue[Q104_Comm].push_back(item(0));
        // IOA 0, then the seven time bytes of the case.
        s.send(Asdu104(103, 0x01, 6, 1, std::string("00 00 00 ") + c.time));
        // An exact count: an invalid time or a reserve server must not call the setter at all.
        ASSERT_EQ(ClockSeam::set.size(), c.set.size());
        for (size_t i = 0; i < c.set.size(); ++i)
            EXPECT_NEAR(ClockSeam::set[i], c.set[i], 1e-6);
        EXPECT_EQ(st.bSyncAnswer, c.answer);
        // Every case, refused and invalid ones included, leaves the station at step 1.
        EXPECT_EQ(d->m_step, 1u);
        if (c.line)
            EXPECT_EQ(s.traced(c.line, c.level), 1u);
        // the waiting events follow what Comm held, single points first
        std::vector<double> comm;
        for (const auto& i : st.m_ListQueue[Q104_Comm])
            comm.push_back(i->value);
        EXPECT_EQ(comm, (std::vector<double>{0, 1, 3, 36}));
        // Moving into Comm empties type 36's queue.
        EXPECT_TRUE(st.m_ListQueue[Kind104OfType(36)].empty());
    }
}

TEST(Iec104System, ClockSynchronisationBySide)
{
    pinTimeZone();
    ClockSeam seam;
    {
        // a server refuses a 103 other than an activation, keeping the originator
        RxStation s("", oneStation());
        // Server with 103 enabled; the default two-byte cause puts the originator at byte 3.
        s.block()->bClient = 0;
        s.block()->b103 = 1;
        Bytes a = Asdu104(103, 0x01, 7, 1, std::string("00 00 00 ") + kT);
        a[3] = 0x05;
        s.send(a);
        ASSERT_EQ(s.sentAsdus().size(), 1u);
        Bytes want = a;
        // Cause 7 refused as a non-activation: P/N with cause 45, 0x40 | 45 = 0x6D, with
        // originator 5 kept.
        want[2] = 0x6D;
        EXPECT_EQ(s.sentAsdus()[0], want);
        // A refused 103 leaves the station at step 50.
        EXPECT_EQ(s.dev()->m_step, 50u);
        EXPECT_TRUE(ClockSeam::set.empty());
        // a broadcast activation: no station has that address, nothing answers
        const size_t before = s.sentAsdus().size();
        s.send(Asdu104(103, 0x01, 6, 0xFFFF, std::string("00 00 00 ") + kT));
        EXPECT_EQ(s.sentAsdus().size(), before);
        // Station 1 keeps bSyncAnswer 0, so 0xFFFF is not taken as addressing every station.
        EXPECT_EQ(s.dev()->m_NciOut[0].bSyncAnswer, 0);
        EXPECT_TRUE(ClockSeam::set.empty());
    }
    {
        // a client takes the answer from the station it asks now
        const std::string two = R"([ { "properties": { "asduAddress": 1 } }, { "properties": { "asduAddress": 2 } } ])";
        RxStation s("", two);
        ASSERT_TRUE(s.setUp);
        s.block()->bClient = 1;
        s.block()->b103 = 1;
        // A client takes the cause of a 103 only from the common address in m_syncCa.
        s.dev()->m_syncCa = 2;
        s.send(Asdu104(103, 0x01, 7, 1, std::string("00 00 00 ") + kT));
        // The cause from station 1 is ignored while the client asks station 2.
        EXPECT_EQ(s.dev()->m_syncCot, 0);
        s.send(Asdu104(103, 0x01, 7, 2, std::string("00 00 00 ") + kT));
        EXPECT_EQ(s.dev()->m_syncCot, 7);
        // A client neither answers a 103 nor sets the clock from it.
        EXPECT_TRUE(s.sentAsdus().empty());
        EXPECT_TRUE(ClockSeam::set.empty());
    }
}

TEST(Iec104System, ResetProcessEmptiesTheQueues)
{
    RxStation s("", oneStation());
    T_M104_NCI_OUT& st = s.dev()->m_NciOut[0];
    st.m_ListQueue[Kind104OfType(1)].push_back(item(1));
    st.m_ListQueue[Q104_Comm].push_back(item(2));
    s.send(Asdu104(105, 0x01, 6, 1, "00 00 00 00"));   // QRP 0: nothing
    EXPECT_EQ(st.m_ListQueue[Q104_Comm].size(), 1u);
    // QRP 1: general reset of the process.
    s.send(Asdu104(105, 0x01, 6, 1, "00 00 00 01"));
    EXPECT_TRUE(s.logged("Прм Тип:105/6 КП:1 Адр:0 Общая установка процесса в исходное состояние"));
    // Every queue of the station is emptied, not only the two filled above, and the station goes
    // to step 50.
    for (int q = 0; q < QUEUE104_COUNT; ++q)
        EXPECT_TRUE(st.m_ListQueue[q].empty()) << q;
    EXPECT_EQ(s.dev()->m_step, 50u);
    // exactly the confirmation and the end of initialisation
    const std::vector<Bytes> sent = s.sentAsdus();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], Asdu104(105, 0x01, 7, 1, "00 00 00 01"));
    EXPECT_EQ(sent[1], Asdu104(70, 0x01, 4, 1, "00 00 00 00"));
}

// The confirmation of a server's clock synchronisation leaves after the
// events that waited, positive or (the clock not set) with P/N.
TEST(Iec104System, ClockConfirmationAfterTheEvents)
{
    pinTimeZone();
    for (bool setterOk : {true, false}) {
        SCOPED_TRACE(setterOk);
        ClockSeam seam;
        ClockSeam::ok = setterOk;
        RxStation s("", oneStation(inTag104(1, 100)));
        CDevM104* d = s.dev();
        d->m_T_M104->bClient = 0;
        d->m_T_M104->b103 = 1;
        d->m_comm->m_bServerMain = 1;
        // A single point at IOA 100, the configured tag, due 60 s ahead so it is still queued when
        // the 103 arrives.
        std::unique_ptr<_DataKp> e = item(1);
        e->type = 1;
        e->no = 100;
        e->bInit = 1;
        e->deadline = d->m_comm->GetNewMS64(60000);
        d->m_NciOut[0].m_ListQueue[Kind104OfType(1)].push_back(std::move(e));
        s.send(Asdu104(103, 0x01, 6, 1, std::string("00 00 00 ") + kT));
        // One pass of the station's processing sends what waited: the event first, then the 103
        // confirmation.
        d->ThreadObrKp();
        const std::vector<Bytes> sent = s.sentAsdus();
        ASSERT_GE(sent.size(), 2u);
        EXPECT_EQ(sent[0][0], 1);
        EXPECT_EQ(sent[0][2], 3);   // spontaneous
        EXPECT_EQ(sent[1][0], 103);
        // 0x07 is the activation confirmation; 0x47 adds P/N when the setter failed.
        EXPECT_EQ(sent[1][2], setterOk ? 0x07 : 0x47);
    }
}

// ---- the tag write ------------------------------------------------------------------

TEST(Iec104Write, PairsAndOverlaps)
{
    // tag 1: pair 500/501; tags 2 and 3 overlap at 600 (the later, 3, keeps that key), so tag 2's
    // 601 finds a partner of another pair
    const std::string tags = R"({ "id": 1, "kind": "value", "properties": { "function": 1, "no": 500, "no_d": 501 } },
        { "id": 2, "kind": "value", "properties": { "function": 1, "no": 600, "no_d": 601 } },
        { "id": 3, "kind": "value", "properties": { "function": 1, "no": 600, "no_d": 602 } })";
    RxStation s("", oneStation(tags));
    ASSERT_TRUE(s.setUp);
    s.send(Asdu104(1, 0x01, 3, 1, "F4 01 00 01"));   // 500 = 1: the other has not come
    EXPECT_EQ(s.writeCount(), 0u);
    s.send(Asdu104(1, 0x01, 3, 1, "F5 01 00 00"));   // 501 = 0: written 0, states differ
    s.send(Asdu104(1, 0x01, 3, 1, "F4 01 00 00"));   // 500 = 0: both 0 contradict
    s.send(Asdu104(1, 0x01, 3, 1, "F5 01 00 01"));   // 501 = 1
    auto w = s.writes();
    // Four frames make three writes, since the first half of a pair alone writes nothing; the
    // contradiction keeps value 0 and changes only the flag, to 0x30000.
    ASSERT_EQ(w[1].size(), 3u);
    EXPECT_EQ(w[1][0].number(), 0);
    EXPECT_EQ(w[1][0].flag, 0u);
    EXPECT_EQ(w[1][1].number(), 0);
    EXPECT_EQ(w[1][1].flag, 0x30000u);
    EXPECT_EQ(w[1][2].number(), 1);
    EXPECT_EQ(w[1][2].flag, 0u);
    // 601 belongs to tag 2, whose partner key 600 now holds tag 3: dropped with a trace
    s.send(Asdu104(1, 0x01, 3, 1, "59 02 00 01"));
    EXPECT_EQ(s.writes().count(2), 0u);
    EXPECT_EQ(s.writes().count(3), 0u);
    EXPECT_EQ(s.traced("Тег:2. Нет пары адресов 600/601 для Адр:601. Обрабатывать не буду", KVO_TRACE_ERROR), 1u);
}

TEST(Iec104Write, TimeRules)
{
    pinTimeZone();
    const std::string tags = inTag104(1, 100);
    struct Case {
        const char* name;
        uint32_t optMask;
        bool inOff;
        bool utc;
        int32_t add;
        std::string asdu;   // type, vsq and objects at address 100
        uint8_t type;
        size_t writes;
        double dtcp;        // -1: the time of receipt
    };
    const std::string T = kT;
    const std::string bad = "2A 76 0F 0A 0D 00 1A";   // month 0
    // Going by the case names, optMask 0x100 is bMask0100 and 0x800 bMask0800, so 0x900 sets both;
    // a month-0 time is skipped unless bMask0800 turns it into time 0.
    const std::vector<Case> cases = {
        {"bMask0100 on: no time stays 0", 0x100, false, false, 0, "64 00 00 01", 1, 1, 0},
        {"bMask0100 off: time of receipt", 0, false, false, 0, "64 00 00 01", 1, 1, -1},
        {"CP56 local", 0x100, false, false, 0, "64 00 00 01 " + T, 30, 1, kLocalT},
        {"CP56 UTC", 0x100, false, true, 0, "64 00 00 01 " + T, 30, 1, kUtcT},
        {"CP56 local + 3600 s", 0x100, false, false, 3600, "64 00 00 01 " + T, 30, 1, kLocalT + 3600},
        {"bInOff, bMask0100 on", 0x100, true, false, 0, "64 00 00 01 " + T, 30, 1, 0},
        {"bInOff, bMask0100 off", 0, true, false, 0, "64 00 00 01 " + T, 30, 1, -1},
        {"bad time skipped", 0x100, false, false, 0, "64 00 00 01 " + bad, 30, 0, 0},
        {"bad time, bMask0800: time 0", 0x900, false, false, 0, "64 00 00 01 " + bad, 30, 1, 0},
        {"bad SQ=1 time, bMask0800", 0x900, false, false, 0, "64 00 00 01 " + bad, 136, 8, 0},
        {"138 with bInOff", 0x100, true, false, 0, "64 00 00 00 00 80 3F " + T, 138, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string ts = tags;
        // Tags 2 to 8 at IOA 101 to 107 join tag 1 at 100, so type 136's case has eight tags to
        // write.
        for (uint32_t a = 101; a <= 107; ++a)
            ts += ", " + inTag104(a - 100 + 1, a);
        RxStation s("", oneStation(ts));
        ASSERT_TRUE(s.setUp);
        s.block()->optMask = c.optMask;
        s.block()->bInOff = c.inOff;
        s.block()->bUTC = c.utc;
        s.block()->timeInAdd = c.add;
        // Only type 136 is sent with VSQ 0x81; its case expects eight writes from one frame.
        const uint8_t vsq = c.type == 136 ? 0x81 : 0x01;
        struct timespec t0;
        // Receipt time taken just before sending; a case with dtcp -1 must stamp within 5 s of it.
        clock_gettime(CLOCK_REALTIME, &t0);
        s.send(Asdu104(c.type, vsq, 3, 1, c.asdu));
        ASSERT_EQ(s.writeCount(), c.writes);
        if (!c.writes)
            continue;
        const kvohost::Value v = s.host->tagWrites()[0].value;
        if (c.dtcp < 0)
            EXPECT_NEAR(v.dtcp, static_cast<double>(t0.tv_sec), 5.0);
        else
            EXPECT_NEAR(v.dtcp, c.dtcp, 1e-6);
    }
}

TEST(Iec104Write, QualityReserveAndCounters)
{
    pinTimeZone();
    const std::string tags = inTag104(1, 100) + ", " + inTag104(2, 300);
    for (uint32_t tq : {0u, 1u, 2u}) {
        SCOPED_TRACE(tq);
        RxStation s("", oneStation(tags));
        // typeQuality 1 writes flag 0 and the raw 1000; 0 and 2 give IV flag 0x2, IV with NT 0x6,
        // and scale the same element to 10.
        s.block()->typeQuality = tq;
        s.send(Asdu104(1, 0x01, 3, 1, "64 00 00 81"));      // IV
        s.send(Asdu104(11, 0x01, 3, 1, "2C 01 00 E8 03 C4"));  // IV NT, two decimals
        auto w = s.writes();
        ASSERT_EQ(w[1].size(), 1u);
        ASSERT_EQ(w[2].size(), 1u);
        EXPECT_EQ(w[1][0].flag, tq == 1 ? 0u : 0x2u);
        EXPECT_EQ(w[2][0].flag, tq == 1 ? 0u : 0x6u);
        EXPECT_NEAR(w[2][0].number(), tq == 1 ? 1000 : 10, 1e-9);
    }
    RxStation s("", oneStation(tags));
    // chanState 0: the reserve channel counts both received objects but writes neither, tracing
    // each would-be write with the RK prefix.
    s.block()->chanState = 0;
    s.send(Asdu104(1, 0x02, 3, 1, "64 00 00 01 65 00 00 01"));
    EXPECT_EQ(s.writeCount(), 0u);
    EXPECT_EQ(s.block()->rxCount[0], 2u);
    EXPECT_EQ(s.block()->wrCount[0], 0u);
    // An untimed point carries time 0, which prints as 03:00 on 1 January 1970 in the pinned zone.
    EXPECT_EQ(s.traced("РК Зн. для записи в тег:1 1.000  флаг:0 01/01/1970 03:00:00.000"), 1u);
    s.block()->chanState = 1;
    s.send(Asdu104(1, 0x01, 3, 1, "64 00 00 01"));
    // Back on chanState 1 the counters keep their totals: rx 2 + 1 = 3, wr 0 + 1 = 1.
    EXPECT_EQ(s.block()->rxCount[0], 3u);
    EXPECT_EQ(s.block()->wrCount[0], 1u);
}

// Causes 0-63 received and sent: the verdict, the name, the switches.
TEST(Iec104Causes, ReceivedAndSent)
{
    RxStation s("", oneStation());
    CDevM104* d = s.dev();
    CCommPrg104* cp = d->m_comm;
    // The cause texts checked in full; 14 and 43 print as bare numbers, and the other known causes
    // need only the prefix.
    auto names = [](int c) -> std::string {
        static const std::map<int, std::string> named = {
            {1, "Периодическая/циклическая передача"}, {3, "Спорадическая передача"}, {6, "Активизация"},
            {13, "Передача файлов"}, {14, "14"}, {20, "Общий опрос"}, {22, "Опрос группы 2"},
            {36, "Опрос группы 16"}, {37, "Общий опрос счетчиков"}, {41, "Запрос счетчиков группы 4"},
            {43, "43"}, {47, "Неизвестный адрес объекта информации"}, {48, "Конец передачи среза в формате ЖЭТ"},
            {49, "Квитанция ЖЭТ"}};
        auto it = named.find(c);
        return it == named.end() ? "" : it->second;
    };
    for (int c = 0; c < 64; ++c) {
        SCOPED_TRACE(c);
        // ObrCauseOfTransIn returns true for a refused cause, so every accepted cause gives false.
        const bool accepted = (c >= 1 && c <= 12) || (c >= 20 && c <= 22) || c == 37 || (c >= 44 && c <= 47);
        // Causes 1 to 49 have a name; 0 and 50 to 63 take the unknown-cause line.
        const bool known = c >= 1 && c <= 49;
        d->m_rxCot = static_cast<uint16_t>(c);
        cp->m_bTrDiag = cp->m_bTrRecv = cp->m_bTrError = 1;
        uint64_t since = s.host->seq();
        // With trace on and every switch set, each cause writes exactly one line.
        EXPECT_EQ(d->ObrCauseOfTransIn(true), !accepted);
        std::vector<std::string> lines = logTexts(*s.host, since);
        ASSERT_EQ(lines.size(), 1u);
        if (known) {
            EXPECT_EQ(lines[0].rfind("Прм Причина прд. <", 0), 0u);
            if (!names(c).empty())
                EXPECT_EQ(lines[0], "Прм Причина прд. <" + names(c) + ">");
        } else {
            EXPECT_EQ(lines[0], "Прм Неизвестная причина передачи");
        }
        // without trace only the unknown ones are written; without the error switch not even those
        since = s.host->seq();
        EXPECT_EQ(d->ObrCauseOfTransIn(false), !accepted);
        EXPECT_EQ(logTexts(*s.host, since).size(), known ? 0u : 1u);
        cp->m_bTrError = 0;
        cp->m_bTrRecv = 0;
        since = s.host->seq();
        EXPECT_EQ(d->ObrCauseOfTransIn(true), !accepted);
        // With the error and receive switches off, even an unknown cause writes nothing.
        EXPECT_TRUE(logTexts(*s.host, since).empty());

        since = s.host->seq();
        d->ObrCauseOfTransOut(static_cast<uint16_t>(c));
        d->ObrCauseOfTransOut(static_cast<uint16_t>(c | 0x0500));   // an originator: the whole value is compared
        lines = logTexts(*s.host, since);
        // Two sends but at most one line: with originator 5 the value is no longer 1 to 49, e.g. 3
        // | 0x0500 = 0x0503, so only the plain cause prints.
        ASSERT_EQ(lines.size(), known ? 1u : 0u);
        if (known && !names(c).empty())
            EXPECT_EQ(lines[0], "Прд Причина прд. <" + names(c) + ">");
    }
}
