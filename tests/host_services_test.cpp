// The service table of the host stand-in, called in-process on lines without a
// plug-in (as the frame's own tests use it).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "Host.h"
#include "host_test_util.h"

using hosttest::cp;
using hosttest::makeHost;
using kvohost::Host;
using kvohost::Value;

namespace {

// Line 1 and 2 share tag ids: 10 is produced on 1 and passed to 2, 20 is a command
// that line 2 forwards (source) and line 1 sends (pass), 30 exists once.
const char* kTwoLines = R"({"groups": [{"lines": [
  {"number": 1, "devices": [{"tags": [
     {"id": 10, "kind": "value"}, {"id": 20, "kind": "cmdPass"}, {"id": 30, "kind": "value", "source": [1, 2, 3, 4, 5]}]}]},
  {"number": 2, "devices": [{"tags": [
     {"id": 10, "kind": "pass"}, {"id": 20, "kind": "cmdSource"}]}]},
  {"number": 3, "devices": [{"tags": [{"id": 10, "kind": "pass"}]}]}
 ]}]})";

// Fixture for the service tests: each test gets its own host built from kTwoLines and that host's
// service table, so queues, tag values and counters start empty. number() makes a double variant,
// and waitEndsOn() checks that a blocking LineWait is woken by a trigger.
class Services : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fresh host per test is why the counter checks below can expect exact totals, such as
        // variantsNew == 1.
        h = makeHost(kTwoLines);
        s = h->services();
    }
    kvoVariant* number(double d)
    {
        // The variant comes from VariantNew, so the caller owns it and must hand it to
        // VariantFree. RoutingByTagKind frees it right after TagWrite.
        kvoVariant* v = s->VariantNew();
        v->TYPE = KVO_TYPE_DOUBLE;
        v->VALUE.d = d;
        return v;
    }
    // Runs LineWait(l, 60 s) on a thread and fires the trigger once it runs; true
    // when the wait ended within 10 s.
    bool waitEndsOn(kvoLine* l, const std::function<void()>& fire)
    {
        // started is set just before LineWait is entered. fire() may therefore run a moment before
        // the wait begins, but that is harmless: a line with pending work makes LineWait return at
        // once, as LineWaitEndsEarlyOnValuesAndMessages checks.
        std::atomic<bool> started{false}, done{false};
        std::thread waiter([&] {
            started = true;
            s->LineWait(l, 60000);
            done = true;
        });
        // fire() runs even when the thread was not seen to start, and join always follows. The
        // thread captures locals by reference, and a joinable std::thread that is destroyed calls
        // std::terminate. If the wait never ends, join blocks for up to the full 60 s.
        bool ok = h->waitUntil([&] { return started.load(); }, 5000);
        fire();
        ok = ok && h->waitUntil([&] { return done.load(); }, 10000);
        waiter.join();
        return ok;
    }
    std::unique_ptr<Host> h;
    kvoSrvInterface* s = nullptr;
};

// live() is the count of variants handed out and not yet freed. Each check below moves it by one
// known step.
TEST_F(Services, VariantLifecycleAndCounters)
{
    double before = s->TimeNow();
    kvoVariant* v = s->VariantNew();
    ASSERT_TRUE(v);
    // A new variant is stamped with the current time, and its DTCP equals its DT.
    EXPECT_GE(cp(v->DT), before);
    EXPECT_EQ(cp(v->DT), cp(v->DTCP));
    EXPECT_EQ(cp(v->FLAG), 0u);
    EXPECT_EQ(cp(v->TYPE), KVO_TYPE_UNDEF);
    EXPECT_EQ(cp(v->cot), 0);

    // The array holds 8 chars: 7 given ones plus the literal's closing NUL. Passing a length of 7
    // shows the inner NUL does not cut the text short.
    char text[] = "abc\0def";  // the length counts, an inner NUL included
    s->VariantSetText(v, text, 7);
    // The source buffer is changed after the call, so the check below proves the variant keeps its
    // own copy.
    text[0] = 'X';
    ASSERT_EQ(cp(v->TYPE), KVO_TYPE_TEXT);
    ASSERT_EQ(cp(v->VALUE.text.len), 7u);
    // Eight bytes are compared: the 7 text bytes plus the NUL that the copy adds after them.
    EXPECT_EQ(memcmp(cp(v->VALUE.text.ptr), "abc\0def", 8), 0);  // a NUL-terminated copy
    s->VariantSetText(v, "second", 6);  // replaces (the first copy is freed)
    EXPECT_STREQ(cp(v->VALUE.text.ptr), "second");
    s->VariantClear(v);
    EXPECT_EQ(cp(v->TYPE), KVO_TYPE_UNDEF);
    // A null text with a non-zero length gives an empty text of length 0.
    s->VariantSetText(v, nullptr, 5);
    EXPECT_EQ(cp(v->VALUE.text.len), 0u);
    EXPECT_EQ(h->counters().live(), 1u);
    s->VariantFree(v);
    // Freeing nullptr is not counted as a bad free: badFrees is still 0 just below.
    s->VariantFree(nullptr);
    kvohost::Counters c = h->counters();
    EXPECT_EQ(c.variantsNew, 1u);
    EXPECT_EQ(c.variantsNewFreed, 1u);
    EXPECT_EQ(c.live(), 0u);
    EXPECT_EQ(c.badFrees, 0u);

    // a second free and a free of a tag's own value are refused and counted
    s->VariantFree(v);
    // Tag 30 has never been written. TagValue therefore hands back a record that does not come
    // from VariantNew, and freeing it counts as the second bad free.
    kvoTag* t = h->tag(1, 30);
    s->VariantFree(s->TagValue(t));
    EXPECT_EQ(h->counters().badFrees, 2u);
}

TEST_F(Services, TagWriteCopiesAndTagValueIsNeverNull)
{
    kvoTag* t = h->tag(1, 30);
    kvoVariant* empty = s->TagValue(t);
    ASSERT_TRUE(empty);
    EXPECT_EQ(cp(empty->TYPE), KVO_TYPE_UNDEF);
    // The UNDEF record returned for an unwritten tag is not stored in the tag: t->value stays
    // null.
    EXPECT_EQ(cp(t->value), nullptr);

    kvoVariant* v = s->VariantNew();
    s->VariantSetText(v, "hello", 5);
    // FLAG and cot travel with the value, and are checked on the tag's copy below.
    v->FLAG = 0x82;
    v->cot = 3;
    s->TagWrite(t, v);
    s->VariantFree(v);  // the tag holds its own copy
    kvoVariant* cur = s->TagValue(t);
    // After a write, TagValue returns the tag's own record, not a fresh one.
    ASSERT_EQ(cur, cp(t->value));
    ASSERT_EQ(cp(cur->TYPE), KVO_TYPE_TEXT);
    EXPECT_STREQ(cp(cur->VALUE.text.ptr), "hello");
    EXPECT_EQ(cp(cur->FLAG), 0x82u);
    EXPECT_EQ(cp(cur->cot), 3);

    // The write must survive its source being the target record: the text still reads "hello"
    // afterwards.
    s->TagWrite(t, cur);  // source and target the same record
    cur = s->TagValue(t);
    ASSERT_EQ(cp(cur->TYPE), KVO_TYPE_TEXT);
    EXPECT_STREQ(cp(cur->VALUE.text.ptr), "hello");

    // inline text without its NUL is read within the record
    kvoVariant* inl = s->VariantNew();
    inl->TYPE = KVO_TYPE_TEXT_INLINE;
    memset((void*)inl->VALUE.inl, 'z', sizeof(inl->VALUE.inl));
    s->TagWrite(t, inl);
    s->VariantFree(inl);
    Value w;
    // A 0 ms wait only looks at writes already recorded. The text length equals the inline buffer
    // size, so the read stopped at the end of the record.
    ASSERT_TRUE(h->waitTagWrite(1, 30, [](const Value& x) { return x.type == KVO_TYPE_TEXT_INLINE; }, 0, &w));
    EXPECT_EQ(w.text, std::string(sizeof(inl->VALUE.inl), 'z'));

    // Three writes were made: the text, the self-write and the inline text.
    EXPECT_EQ(h->tagWrites().size(), 3u);
    // Every variant made here has been freed. The copies the tag still holds are not part of this
    // count.
    EXPECT_EQ(h->counters().live(), 0u);
}

struct RouteCase {
    const char* name;
    uint32_t writeLine;
    uint32_t tagId;
    std::vector<uint32_t> reached;  // lines that get the value
};

TEST_F(Services, RoutingByTagKind)
{
    const RouteCase cases[] = {
        {"value to pass tags of other lines", 1, 10, {2, 3}},
        {"command to command-pass tags", 2, 20, {1}},
        {"answer back to command-source tags", 1, 20, {2}},
        {"pass tag written: no routing", 2, 10, {}},
        {"value without other lines", 1, 30, {}},
    };
    for (const RouteCase& c : cases) {
        // The value tagId + 0.5 (10.5, 20.5, 30.5) lets each receiver check that it got this
        // case's value.
        kvoVariant* v = number(c.tagId + 0.5);
        // cot is set so the test can check that the cause travels with the routed copy.
        v->cot = COT_CMD_ACK;
        s->TagWrite(h->tag(c.writeLine, c.tagId), v);
        s->VariantFree(v);
        // Every line is checked, not only the reached ones: an unreached line must hold zero
        // queued values.
        for (uint32_t n : {1u, 2u, 3u}) {
            kvoLine* l = h->line(n);
            bool expect = std::find(c.reached.begin(), c.reached.end(), n) != c.reached.end();
            ASSERT_EQ(kvoLineValCount(l), expect ? 1u : 0u) << c.name << " line " << n;
            // out starts as a non-null marker, so the test sees RouterGet reset it to nullptr on
            // an empty queue.
            kvoTag* tag = reinterpret_cast<kvoTag*>(1);
            kvoVariant* r = s->RouterGet(l, &tag);
            if (!expect) {
                EXPECT_EQ(r, nullptr) << c.name;
                EXPECT_EQ(tag, nullptr) << c.name;
                continue;
            }
            ASSERT_TRUE(r) << c.name;
            EXPECT_EQ(tag, h->tag(n, c.tagId)) << c.name;
            EXPECT_EQ(cp(r->VALUE.d), c.tagId + 0.5) << c.name;
            EXPECT_EQ(cp(r->cot), COT_CMD_ACK) << c.name;
            // RouterGet takes the value off the queue, so the count drops from 1 to 0.
            EXPECT_EQ(kvoLineValCount(l), 0u) << c.name;
            // the receiving tag's current value follows
            EXPECT_EQ(cp(s->TagValue(tag)->VALUE.d), c.tagId + 0.5) << c.name;
            // The receiver owns the routed variant, and freeing it raises routerFreed.
            s->VariantFree(r);
        }
    }
    kvohost::Counters c = h->counters();
    EXPECT_EQ(c.routerHanded, 4u);
    EXPECT_EQ(c.routerFreed, 4u);
    EXPECT_EQ(c.live(), 0u);
}

TEST_F(Services, RoutedValuesQueueInOrderWithExactCount)
{
    for (int k = 0; k < 5; ++k)
        EXPECT_EQ(h->routeValue(10, Value::integer(k)), 2);
    EXPECT_EQ(h->routeCommand(20, Value::boolean(true)), 1);
    EXPECT_EQ(h->routeAnswer(20, Value::boolean(true).withCot(COT_CMD_NACK)), 1);
    kvoLine* l2 = h->line(2);
    EXPECT_EQ(kvoLineValCount(l2), 6u);
    // The queue is first in, first out: the k-th value taken is k, with 5 - k entries left.
    for (int k = 0; k < 5; ++k) {
        kvoTag* tag = nullptr;
        kvoVariant* r = s->RouterGet(l2, &tag);
        ASSERT_TRUE(r);
        EXPECT_EQ(cp(r->VALUE.i), k);
        EXPECT_EQ(kvoLineValCount(l2), uint32_t(5 - k));
        s->VariantFree(r);
    }
    kvoVariant* r = s->RouterGet(l2, nullptr);  // the tag is optional
    ASSERT_TRUE(r);
    // The last entry is the answer, identified by its NACK cause.
    EXPECT_EQ(cp(r->cot), COT_CMD_NACK);
    s->VariantFree(r);
    EXPECT_TRUE(h->setTagValue(2, 10, Value::real(7)));
    EXPECT_EQ(kvoLineValCount(l2), 0u);  // setting a value routes nothing
    EXPECT_FALSE(h->setTagValue(2, 30, Value::real(7)));
}

TEST_F(Services, MessagesAndTheMonitor)
{
    kvoLine* l1 = h->line(1);
    kvoLine* l2 = h->line(2);
    Value withText = Value::str("payload");
    // Sent with a text, the monitor as sender and a value. The 300-char text in the next message
    // has no sender.
    h->sendMessage(1, MSG_STATISTICS, "stat", kvohost::kMonitor, &withText);
    h->sendMessage(1, MSG_MON_COMMAND, std::string(300, 'x'), kvohost::kNoSender);
    EXPECT_EQ(kvoLineMsgCount(l1), 2u);

    kvoVariant* v = nullptr;
    kvoLine* src = nullptr;
    uint8_t code = 0;
    // The buffer is filled with 'Q' past KVO_MSG_TEXT, so any write beyond the message text size
    // would show.
    char text[KVO_MSG_TEXT + 16];
    memset(text, 'Q', sizeof text);
    ASSERT_TRUE(s->MsgReceive(l1, &v, &src, &code, text));
    EXPECT_EQ(code, MSG_STATISTICS);
    EXPECT_EQ(src, h->monitor());
    EXPECT_STREQ(text, "stat");
    ASSERT_TRUE(v);
    EXPECT_STREQ(cp(v->VALUE.text.ptr), "payload");
    s->VariantFree(v);
    EXPECT_EQ(kvoLineMsgCount(l1), 1u);

    ASSERT_TRUE(s->MsgReceive(l1, nullptr, &src, &code, text));  // no value wanted
    EXPECT_EQ(src, nullptr);
    EXPECT_EQ(strlen(text), size_t(KVO_MSG_TEXT - 1));  // texts travel in 128 bytes
    // strlen is KVO_MSG_TEXT - 1, so the NUL sits at index KVO_MSG_TEXT - 1 and the byte after it
    // is untouched.
    EXPECT_EQ(text[KVO_MSG_TEXT], 'Q');
    // On an empty queue MsgReceive returns false and sets the value pointer to null.
    EXPECT_FALSE(s->MsgReceive(l1, &v, &src, &code, text));
    EXPECT_EQ(v, nullptr);

    // a line answers the monitor, and sends to another line
    uint64_t mark = h->seq();
    kvoVariant* a = s->VariantNew();
    s->VariantSetText(a, "answer", 6);
    // The order is target, value, sender, code, text. The variant a is freed right after the call,
    // yet the monitor's record still holds "answer".
    s->MsgSend(h->monitor(), a, l1, MSG_STATISTICS, "Нет данных");
    s->VariantFree(a);
    kvohost::Message m;
    ASSERT_TRUE(h->waitMonitor(MSG_STATISTICS, "Нет данных", 0, &m, mark));
    EXPECT_EQ(m.from, 1u);
    EXPECT_TRUE(m.hasValue);
    EXPECT_EQ(m.value.text, "answer");
    // A null text arrives as "" and a null value arrives as no value.
    s->MsgSend(l2, nullptr, l1, MSG_MON_DEBUG, nullptr);
    EXPECT_EQ(kvoLineMsgCount(l2), 1u);
    ASSERT_TRUE(s->MsgReceive(l2, &v, &src, &code, text));
    EXPECT_EQ(src, l1);
    EXPECT_EQ(code, MSG_MON_DEBUG);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(v, nullptr);
    EXPECT_FALSE(h->waitMonitor(MSG_MON_DEBUG, "", 0, nullptr, mark));  // that one went to line 2
    EXPECT_EQ(h->counters().live(), 0u);
}

TEST_F(Services, Timers)
{
    kvoLine* l = h->line(1);
    // With nothing armed, TimerNext reports 1000, TimerTake reports -1 and the mask is empty.
    EXPECT_EQ(s->TimerNext(l), 1000u);  // none armed
    EXPECT_EQ(s->TimerTake(l), -1);
    EXPECT_EQ(s->TimerMask(l), 0u);
    // Three timers are armed: 0 at 40 ms, 11 at 1 ms and 63 at 100 s. Slots 64 and -1 are ignored.
    // The mask check expects exactly bits 0 and 11 (0x801).
    s->TimerSet(l, 0, 40);
    s->TimerSet(l, 11, 1);
    s->TimerSet(l, 63, 100000);
    s->TimerSet(l, 64, 1);   // no such timer
    s->TimerSet(l, -1, 1);
    EXPECT_EQ(s->TimerMask(l), (1u << 0) | (1u << 11));
    ASSERT_TRUE(h->waitUntil([&] { return s->TimerExpired(l) != 0; }, 2000));
    // Once any timer has expired, TimerNext is 0.
    EXPECT_EQ(s->TimerNext(l), 0u);
    // Timer 11, the 1 ms one, is taken first, and taking it clears its bit.
    EXPECT_EQ(s->TimerTake(l), 11);
    EXPECT_EQ(s->TimerMask(l), 1u << 0);
    uint32_t next = s->TimerNext(l);
    EXPECT_LE(next, 40u);
    ASSERT_TRUE(h->waitUntil([&] { return s->TimerExpired(l) != 0; }, 2000));
    EXPECT_EQ(s->TimerTake(l), 0);
    EXPECT_EQ(s->TimerTake(l), -1);
    EXPECT_EQ(s->TimerExpired(l), 0);
    // Only timer 63 is left. Its distance is reported in full, above the 1000 given when nothing
    // is armed.
    EXPECT_GT(s->TimerNext(l), 1000u);  // only the long one is left
    s->TimerSet(l, 63, 0);              // 0 ms stops
    EXPECT_EQ(s->TimerNext(l), 1000u);
    EXPECT_EQ(s->TimerMask(h->line(2)), 0u);  // timers are per line
}

TEST_F(Services, LineWaitEndsEarlyOnValuesAndMessages)
{
    kvoLine* l = h->line(2);
    // LineWait returns 0 on time-out and 1 when work is pending.
    EXPECT_EQ(s->LineWait(l, 20), 0);  // nothing: the time-out

    struct Trigger {
        const char* name;
        std::function<void()> fire;
    };
    const Trigger triggers[] = {
        {"routed value", [&] { h->routeValue(10, Value::integer(1)); }},
        {"message", [&] { h->sendMessage(2, MSG_CNTR_REFRESH); }},
        {"finish flag", [&] { h->setLineFlag(2, KVO_LINE_FINISH, true); }},
    };
    for (const Trigger& t : triggers) {
        EXPECT_TRUE(waitEndsOn(l, t.fire)) << t.name;
        // pending work makes the next wait return at once
        EXPECT_EQ(s->LineWait(l, 60000), 1) << t.name;
        // The routed values and messages are drained and the finish flag cleared, so the next
        // trigger starts from an idle line.
        kvoVariant* v;
        while ((v = s->RouterGet(l, nullptr)))
            s->VariantFree(v);
        while (s->MsgReceive(l, nullptr, nullptr, nullptr, nullptr)) {
        }
        h->setLineFlag(2, KVO_LINE_FINISH, false);
    }
    // an armed timer shortens the wait
    s->TimerSet(l, 3, 10);
    // The trigger does nothing: only the 10 ms timer can end the 60 s wait within 10 s.
    EXPECT_TRUE(waitEndsOn(l, [] {}));
}

// Bytes arriving on one of the line's transports end its wait, as do a client at
// its listener.
TEST_F(Services, LineWaitEndsEarlyOnTransportData)
{
    // Port 0 in the zeroed address lets bind pick a free loopback port, and getsockname reads back
    // which one.
    kvoLine* l = h->line(2);
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(lfd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(lfd, 1), 0);
    ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len), 0);

    kvoDriver* d = s->DriverCreate(l, KVO_DRV_TCP_CLIENT);
    ASSERT_TRUE(d);
    strcpy(d->u.address, "127.0.0.1");
    d->port = ntohs(a.sin_port);
    s->DriverOpen(d);
    // Polling is repeated until the client transport reports ACTIVE | WRITE, meaning it is
    // connected.
    ASSERT_TRUE(h->waitUntil([&] {
        s->DriverPoll(d);
        return kvoDriverState(d) == (KVO_DRV_ACTIVE | KVO_DRV_WRITE);
    }, 10000));
    int peer = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(peer, 0);

    // A single byte from the peer must end the line's wait.
    EXPECT_TRUE(waitEndsOn(l, [&] { ASSERT_EQ(send(peer, "x", 1, MSG_NOSIGNAL), 1); }));
    s->DriverPoll(d);
    // Only a DriverPoll after the wait shows the byte as READ on the transport.
    EXPECT_TRUE(kvoDriverState(d) & KVO_DRV_READ);
    s->DriverClose(d);
    close(peer);
    close(lfd);
}

// A record of one kind handed where another belongs is refused, not read as the
// wrong record: no crash, no effect, the answer of an unknown record.
TEST_F(Services, RecordsOfAnotherKindAreRefused)
{
    kvoLine* l1 = h->line(1);
    kvoTag* tag = h->tag(1, 10);
    kvoNode* node = h->node();
    // A real driver record, so that a third foreign kind is tried as a line.
    kvoDriver* drv = s->DriverCreate(l1, KVO_DRV_UDP);
    ASSERT_TRUE(drv);
    kvoLine* asLine[] = {reinterpret_cast<kvoLine*>(tag), reinterpret_cast<kvoLine*>(node),
                         reinterpret_cast<kvoLine*>(drv)};
    uint64_t before = h->seq();
    for (kvoLine* bad : asLine) {
        // out starts non-null, so the test sees a refused RouterGet still reset it.
        kvoTag* out = tag;
        EXPECT_EQ(s->RouterGet(bad, &out), nullptr);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(s->MsgReceive(bad, nullptr, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(s->LineWait(bad, 1), 0);
        s->LineSetActive(bad, 1);
        s->LineSetFlag(bad, KVO_LINE_STOP, 1);
        s->TimerSet(bad, 1, 10);
        EXPECT_EQ(s->TimerMask(bad), 0u);
        EXPECT_EQ(s->TimerTake(bad), -1);
        EXPECT_EQ(s->TimerExpired(bad), 0);
        EXPECT_EQ(s->DriverCreate(bad, KVO_DRV_TCP_CLIENT), nullptr);
        // Here the wrong record is the target. The check below shows no message was recorded.
        s->MsgSend(bad, nullptr, l1, MSG_STATISTICS, "x");
    }
    // The LineSetActive calls on wrong records picked no main line.
    EXPECT_EQ(kvoGroupMainLine(l1->group), nullptr);  // nobody reported active
    EXPECT_TRUE(h->messages().empty());

    kvoVariant* v = number(1);
    // Writes through a line or a node taken as a tag are not recorded as tag writes.
    s->TagWrite(reinterpret_cast<kvoTag*>(l1), v);
    s->TagWrite(reinterpret_cast<kvoTag*>(node), v);
    s->VariantFree(v);
    EXPECT_TRUE(h->tagWrites().empty());
    // A non-tag record yields the same UNDEF answer as an unwritten tag.
    kvoVariant* none = s->TagValue(reinterpret_cast<kvoTag*>(drv));
    ASSERT_TRUE(none);
    EXPECT_EQ(cp(none->TYPE), KVO_TYPE_UNDEF);
    EXPECT_EQ(s->TagFind(reinterpret_cast<kvoNode*>(l1), 10), nullptr);
    s->DriverOpen(reinterpret_cast<kvoDriver*>(l1));
    s->DriverPoll(reinterpret_cast<kvoDriver*>(tag));
    uint8_t b[4] = {};
    EXPECT_EQ(s->DriverWrite(reinterpret_cast<kvoDriver*>(node), b, 4, 0), 0);
    EXPECT_EQ(s->DriverRead(reinterpret_cast<kvoDriver*>(l1), b, 4, 0), 0);
    // a trace with a line that is none still reaches the log, without a line number
    s->LineTrace(reinterpret_cast<kvoLine*>(tag), KVO_TRACE_INFO, "", "traced anyway", 0, 0);
    kvohost::LogEntry e;
    ASSERT_TRUE(h->waitLog("traced anyway", 0, &e, before));
    EXPECT_EQ(e.line, 0u);
    EXPECT_EQ(kvoLineFlags(l1) & KVO_LINE_STOP, 0u);
    EXPECT_EQ(h->counters().live(), 0u);
}

TEST_F(Services, ActivityFlagsAndMainLine)
{
    kvoLine* l1 = h->line(1);
    kvoLine* l2 = h->line(2);
    kvoLineGroup* g = l1->group;
    EXPECT_EQ(kvoGroupMainLine(g), nullptr);
    uint32_t t0 = s->GetTicks();
    s->LineSetActive(l2, 0);
    EXPECT_EQ(kvoGroupMainLine(g), nullptr);  // an inactive report picks none
    // Even an inactive report stamps the line's active tick from GetTicks.
    EXPECT_GE(kvoLineActiveTick(l2) - t0, 0u);
    EXPECT_LT(kvoLineActiveTick(l2) - t0, 10000u);
    s->LineSetActive(l2, 1);
    EXPECT_EQ(kvoGroupMainLine(g), l2);  // the first active line becomes main
    s->LineSetActive(l1, 1);
    EXPECT_EQ(kvoGroupMainLine(g), l2);
    s->LineSetActive(l2, 0);
    EXPECT_EQ(kvoGroupMainLine(g), l1);  // another active line takes over
    EXPECT_TRUE(h->lineActive(1));
    EXPECT_FALSE(h->lineActive(2));

    // runtime controls
    EXPECT_TRUE(h->setMainLine(3));
    EXPECT_EQ(kvoGroupMainLine(g), h->line(3));
    s->LineSetActive(l1, 0);
    s->LineSetActive(l2, 1);
    EXPECT_EQ(kvoGroupMainLine(g), h->line(3));  // chosen by hand: kept
    h->clearMainLine(1);
    EXPECT_EQ(kvoGroupMainLine(g), nullptr);
    h->setMainServer(false);
    EXPECT_EQ(kvoNodeFlags(h->node()), 0);
    h->setMainServer(true);
    EXPECT_EQ(kvoNodeFlags(h->node()), KVO_NODE_MAIN_SERVER);
    h->setWorkOnReserve(2, true);
    EXPECT_EQ(kvoGroupFlags(g), KVO_GROUP_WORK_ON_RESERVE);
    h->setWorkOnReserve(2, false);
    EXPECT_EQ(kvoGroupFlags(g), 0);

    // Bits other than KVO_LINE_STOP, such as 0x800, are kept as given. Clearing STOP leaves 0x800
    // alone.
    s->LineSetFlag(l1, KVO_LINE_STOP | 0x800, 1);
    EXPECT_EQ(kvoLineFlags(l1), KVO_LINE_STOP | 0x800u);
    s->LineSetFlag(l1, KVO_LINE_STOP, 0);
    EXPECT_EQ(kvoLineFlags(l1), 0x800u);
    // The first argument is the line number, followed by its two trace levels.
    h->setTraceLevels(1, 4, 2);
    EXPECT_EQ(cp(l1->traceLevel), 4u);
    EXPECT_EQ(cp(l1->traceLevel2), 2u);
    h->setNodeTraceLevels(3, 1);
    EXPECT_EQ(cp(h->node()->traceLevel), 3u);
}

TEST_F(Services, FindLogsAndClocks)
{
    kvoLine* l1 = h->line(1);
    EXPECT_EQ(s->TagFind(h->node(), 10), h->tag(1, 10));
    EXPECT_EQ(s->TagFind(h->node(), 99), nullptr);

    kvoPropValue key[5];
    memset(key, 0, sizeof key);
    for (int k = 0; k < 5; ++k) {
        key[k].type = KVO_PROP_INT;
        key[k].value.i = k + 1;
    }
    EXPECT_EQ(s->TagFindBySource(l1, 0, key), h->tag(1, 30));
    EXPECT_EQ(s->TagFindBySource(h->line(2), 0, key), nullptr);  // another line's tag
    // A different last key (6) fails to match, and so does a key whose type differs (double).
    key[4].value.i = 6;
    EXPECT_EQ(s->TagFindBySource(l1, 0, key), nullptr);
    key[4].type = KVO_PROP_DOUBLE;
    EXPECT_EQ(s->TagFindBySource(l1, 0, key), nullptr);
    EXPECT_EQ(s->TagFindBySource(l1, 0, nullptr), nullptr);

    s->LineTrace(l1, KVO_TRACE_WARNING, "Src", "line text", 0, 0);
    // A null source is logged as an empty source.
    s->NodeTrace(h->node(), KVO_TRACE_ERROR, nullptr, "node text");
    kvohost::LogEntry e;
    ASSERT_TRUE(h->waitLog("line text", 0, &e));
    EXPECT_FALSE(e.node);
    EXPECT_EQ(e.line, 1u);
    EXPECT_EQ(e.level, KVO_TRACE_WARNING);
    EXPECT_EQ(e.source, "Src");
    ASSERT_TRUE(h->waitLog([](const kvohost::LogEntry& x) { return x.node && x.text == "node text"; }, 0, &e));
    EXPECT_EQ(e.source, "");
    // Only an entry present within 30 ms counts, so this text is reported absent.
    EXPECT_FALSE(h->waitLog("never written", 30));

    double now = s->TimeNow();
    // TimeNow is in seconds since the Unix epoch.
    EXPECT_GT(now, 1.6e9);
    EXPECT_EQ(now * 1000, double(int64_t(now * 1000 + 0.5)));  // millisecond resolution
    uint32_t a = s->GetTicks();
    s->Sleep(15);
    uint32_t b = s->GetTicks();
    // Sleep(15) lasts at least 15 ticks.
    EXPECT_GE(b - a, 15u);
    EXPECT_LT(b - a, 10000u);
}

TEST(HostServices, TicksWrapAround)
{
    kvohost::Options o;
    o.tickOffset = 0xFFFFFFFFu - uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now().time_since_epoch())
                                              .count()) -
                   1500;  // the wrap comes 1.5 s after the host is made
    auto h = Host::fromText(R"({"groups": []})", o);
    kvoSrvInterface* s = h->services();
    uint32_t a = s->GetTicks();
    // The first reading is within 65536 ms of the wrap.
    EXPECT_GT(a, 0xFFFF0000u);
    ASSERT_TRUE(h->waitUntil([&] { return s->GetTicks() < 0x10000u; }, 20000));  // wrapped
    // The difference is taken in uint32_t. For example, a = 0xFFFFFA23 and a later 500 give 500 +
    // 1501 = 2001 ms.
    EXPECT_LT(uint32_t(s->GetTicks() - a), 20000u);  // differences stay right across the wrap
}

TEST(HostServices, TransportsByKind)
{
    auto h = makeHost(R"({"groups": [{"lines": [{"number": 1}]}]})");
    kvoSrvInterface* s = h->services();
    kvoLine* l = h->line(1);
    // Kinds outside the accepted set get no transport.
    for (int kind : {0, 1, 6, 15, 17, 22, 32, -1})
        EXPECT_EQ(s->DriverCreate(l, kind), nullptr) << kind;
    // Each accepted kind starts closed (state 0) with port 0. Polling it and reading into a null
    // buffer return without data.
    for (int kind : {2, 3, 4, 5, 18, 19, 20, 21}) {
        kvoDriver* d = s->DriverCreate(l, kind);
        ASSERT_TRUE(d) << kind;
        EXPECT_EQ(kvoDriverState(d), 0u) << kind;
        EXPECT_EQ(cp(d->port), 0u);
        s->DriverPoll(d);
        EXPECT_EQ(s->DriverRead(d, nullptr, 10, 0), 0);
    }
}

TEST(HostServicesDeath, ReservedSlotsNameThemselves)
{
    // The "threadsafe" style re-executes the test binary for each death check, instead of forking
    // the current process as it stands.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto h = makeHost(R"({"groups": []})");
    // The service table is read as an array of reserved-slot functions. Each listed slot must
    // abort with a message that names its index.
    kvoReservedFn* slots = reinterpret_cast<kvoReservedFn*>(h->services());
    for (int slot : {0, 4, 13, 26, 45, 58})
        EXPECT_DEATH(slots[slot](), "reserved service slot " + std::to_string(slot) + " called") << slot;
}

}  // namespace
