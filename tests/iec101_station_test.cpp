// The IEC 101 station objects in-process against the host stand-in, with a
// transport whose writes the test captures: what the wire cannot show yet
// (refusals waiting in balanced mode, step answers repeated, the control
// station's delivery) and the time conversion.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CommPrg101.h"
#include "DevKp.h"
#include "DevM101.h"
#include "DevPu.h"
#include "Mek101.h"
#include "iec101_kp_util.h"
#include "iec101_station_util.h"

using namespace iec101test;
using iec101peer::hex;
using iec101peer::unhex;

namespace {

const char kDevice[] = R"([ { "properties": { "linkAddress": 1, "asduAddressIn": 1, "asduAddressOut": 2 },
    "tags": [ { "id": 1100, "kind": "value", "properties": { "no": 100 } } ] } ])";
using Answers = std::vector<std::string>;

}  // namespace

// Balanced mode: a refused frame is confirmed with FC 0 at once; its mirror
// waits for the step and goes out as primary data with the next FCB; a
// repetition adds none; our own frame is never taken for an answer.
TEST(Iec101Station, BalancedRefusalWaits)
{
    Station st("Iec101Bal", kDevice);
    ASSERT_TRUE(st.ok());
    CDevKp* kp = st.kp();
    // our own primary frame awaiting its confirmation
    kp->PrepareFix9(0x40, &kp->m_lastFrame);
    kp->m_lastFrame.repeatCount = 2;
    const std::string own = "10 49 01 4A 16";

    EXPECT_EQ(st.feed(unhex("10 C0 01 C1 16")), Answers{"10 00 01 01 16"});
    const Bytes refused = unhex("68 09 09 68 F3 01 4D 01 03 01 01 00 00 " +
                                hex({static_cast<uint8_t>(0xF3 + 1 + 0x4D + 1 + 3 + 1 + 1)}) + " 16");
    EXPECT_EQ(st.feed(refused), Answers{"10 00 01 01 16"});
    EXPECT_EQ(kp->MirrorsWaiting(), 1u);
    EXPECT_EQ(st.feed(refused), Answers{"10 00 01 01 16"});
    EXPECT_EQ(kp->MirrorsWaiting(), 1u);
    EXPECT_EQ(hex(Bytes(kp->m_lastFrame.buf, kp->m_lastFrame.buf + kp->m_lastFrame.length)), own);
    EXPECT_EQ(kp->m_lastFrame.repeatCount, 2);

    ASSERT_TRUE(kp->PrepareMirror());
    EXPECT_EQ(hex(Bytes(kp->m_lastFrame.buf, kp->m_lastFrame.buf + kp->m_lastFrame.length)),
              "68 09 09 68 73 01 4D 01 6C 01 01 00 00 " +
                  hex({static_cast<uint8_t>(0x73 + 1 + 0x4D + 1 + 0x6C + 1 + 1)}) + " 16");
    EXPECT_EQ(kp->m_lastFrame.repeatCount, 0);
    EXPECT_FALSE(kp->PrepareMirror());

    // refusals pile up to a bound; one more is dropped with a trace
    Bytes f = refused;
    for (int i = 0; i < 20; ++i) {
        f[4] ^= 0x20;   // a new FCB
        f[f.size() - 2] = static_cast<uint8_t>(f[f.size() - 2] + ((f[4] & 0x20) ? 0x20 : -0x20));
        EXPECT_EQ(st.feed(f), Answers{"10 00 01 01 16"});
    }
    EXPECT_EQ(kp->MirrorsWaiting(), 16u);
    EXPECT_TRUE(st.host().waitLog("Отказ не будет передан: очередь отказов заполнена (16). Тип:77", 0));
    // a new connection sends none of them
    kp->IniVarObrKp();
    EXPECT_EQ(kp->MirrorsWaiting(), 0u);
    EXPECT_TRUE(st.host().waitLog("Отказы не будут переданы: 16", 0));
}

// Unbalanced mode: the answer the step wrote to a request is written again for
// its repetition, and the phase follows that answer.
TEST(Iec101Station, StepAnswerRepeated)
{
    Station st("Iec101Kp", kDevice);
    ASSERT_TRUE(st.ok());
    CDevKp* kp = st.kp();
    EXPECT_EQ(st.feed(unhex("10 40 01 41 16")), Answers{"10 00 01 01 16"});
    const Bytes classReq = unhex("10 7A 01 7B 16");
    EXPECT_EQ(st.feed(classReq), Answers{});
    EXPECT_EQ(kp->m_rxFc, 10);
    // the step answers with user data into m_lastFrame
    kp->PrepareFix9(0, &kp->m_lastFrame);
    kp->m_lastFrame.nextPhase = 201;
    ASSERT_TRUE(kp->Transmit(kp->m_lastFrame));
    kp->m_KpPhase = 201;
    // a status request answered from the other record in between
    EXPECT_EQ(st.feed(unhex("10 49 01 4A 16")), Answers{"10 0B 01 0C 16"});
    // the phase moved on when the answer was first written; what set it
    // since (a command here) stays
    kp->m_KpPhase = 7;
    EXPECT_EQ(st.feed(classReq), Answers{"10 09 01 0A 16"});
    EXPECT_EQ(kp->m_KpPhase, 7);
    // after a reset the reset's confirmation is the last answer: a frame with
    // FCB 0 is its repetition
    EXPECT_EQ(st.feed(unhex("10 40 01 41 16")), Answers{"10 00 01 01 16"});
    EXPECT_EQ(st.feed(unhex("10 5A 01 5B 16")), Answers{"10 00 01 01 16"});
}

// The control station writes an object to the input tag of the station whose
// answer it decodes, found by station and address.
TEST(Iec101Station, ControlStationDeliveryByStationAndAddress)
{
    const std::string devices = R"([
      { "properties": { "linkAddress": 1, "asduAddressIn": 1 }, "tags": [
        { "id": 1, "kind": "value", "properties": { "no": 100 } },
        { "id": 3, "kind": "value", "properties": { "no": 101 } } ] },
      { "properties": { "linkAddress": 2, "asduAddressIn": 2 }, "tags": [
        { "id": 2, "kind": "value", "properties": { "no": 100, "bSign": true } } ] } ])";
    Station st("Iec101Pu", devices);
    ASSERT_TRUE(st.ok());
    CDevPu* pu = st.pu();
    kvohost::Host& h = st.host();
    const uint64_t s = h.seq();
    pu->m_curSlot = &pu->m_slots[1];
    pu->WrDataArch(2, 100, 65535.0, 0x02, 0.0, 0);
    pu->WrDataArch(1, 101, 1.0, 0, 0.0, 0);
    pu->m_curSlot = &pu->m_slots[0];
    pu->WrDataArch(2, 100, 7.0, 0x00, 0.0, 0);
    std::vector<kvohost::TagWriteRecord> w;
    for (const kvohost::TagWriteRecord& r : h.tagWrites())
        if (r.seq > s)
            w.push_back(r);
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].tagId, 2u);
    EXPECT_EQ(w[0].value.d, -0.1);   // signed, then the decimal code 1
    EXPECT_EQ(w[1].tagId, 1u);
    EXPECT_EQ(w[1].value.d, 7.0);
    EXPECT_EQ(st.block()->rxCount[0], 1u);
    EXPECT_EQ(st.block()->rxCount[1], 2u);
    EXPECT_EQ(st.block()->wrCount[0], 1u);
    EXPECT_EQ(st.block()->wrCount[1], 1u);
    // the reserve channel: the control station's own trace text
    st.block()->chanState = M101_CHAN_TO_MAIN;
    pu->WrDataArch(2, 100, 3.0, 0, 0.0, 0);
    EXPECT_TRUE(h.waitLog("РК. Зн-е для записи N1 3.000     флаг:0 01/01/1970 03:00:00.000", 0));
    EXPECT_EQ(st.block()->wrCount[0], 1u);
}

// MakeTime: local time plus timeInAdd or UTC, write-back, and any field
// values (normalised, never out of a table).
TEST(Iec101Station, MakeTime)
{
    Station st("Iec101Kp", kDevice);
    CCommPrg101* cp = st.commPrg();
    _T_M101* b = st.block();
    struct Case {
        uint8_t bUTC;
        int32_t timeInAdd;
        uint8_t day, month, year, hour, minute;
        uint16_t ms;
        double expect;
    };
    const Case cases[] = {
        {0, 0, 13, 12, 26, 10, 15, 30250, utcSeconds(2026, 12, 13, 7, 15, 30) + 0.25},
        {0, 3600, 13, 12, 26, 10, 15, 30250, utcSeconds(2026, 12, 13, 8, 15, 30) + 0.25},
        {1, 3600, 13, 12, 26, 10, 15, 30250, utcSeconds(2026, 12, 13, 10, 15, 30) + 0.25},
        {0, 0, 31, 2, 26, 0, 0, 0, utcSeconds(2026, 3, 2, 21, 0, 0)},
        {0, 0, 1, 13, 26, 24, 0, 0, utcSeconds(2027, 1, 1, 21, 0, 0)},
        {0, 0, 31, 15, 127, 31, 63, 65535, utcSeconds(2128, 4, 1, 5, 4, 5) + 0.535},
        {0, 0, 0, 0, 0, 0, 0, 0, utcSeconds(1999, 11, 29, 21, 0, 0)},
    };
    for (const Case& c : cases) {
        b->bUTC = c.bUTC;
        b->timeInAdd = c.timeInAdd;
        uint8_t day = c.day, month = c.month, year = c.year, hour = c.hour, minute = c.minute;
        uint16_t ms = c.ms;
        double t = 0;
        cp->MakeTime(&day, &month, &year, &hour, &minute, &ms, &t, b, false);
        EXPECT_EQ(t, c.expect) << int(c.day) << "." << int(c.month) << "." << int(c.year);
        EXPECT_EQ(day, c.day);
    }
    b->bUTC = 0;
    b->timeInAdd = 3600;
    uint8_t day = 13, month = 12, year = 26, hour = 10, minute = 15;
    uint16_t ms = 30250;
    double t = 0;
    cp->MakeTime(&day, &month, &year, &hour, &minute, &ms, &t, b, true);
    EXPECT_EQ(day, 13);
    EXPECT_EQ(month, 12);
    EXPECT_EQ(year, 26);
    EXPECT_EQ(hour, 11);
    EXPECT_EQ(minute, 15);
    EXPECT_EQ(ms, 30250);
}
