// Monitor ASDU encoders shared by the senders of the family: the type table,
// the packing walk, time tags and one-object frames.
#include "MonitorEncode.h"

#include <string.h>

#include "AsduHeader.h"
#include "Elements.h"

namespace iecenc {

namespace {

// Trace ending for the rows whose misplacedEnd is not empty; rows 14 and 30 to 36 end their
// misplaced-item trace with an empty string instead.
const char kNotSent[] = ". Передавать не буду";

// A variable frame's L is one octet: the objects end at 259 at the latest
// (start, L, L, start before C), and the buffer holds that with CS and end.
const unsigned kEndMax = 259;

// Arguments follow MonRow's field order; kind is pasted after K101_ and element is taken from
// iec101. For example, ROW(1, Ts_0, ME_SIQ, 1, QK_TS, 0, 1, 127, kNotSent) gives type 1 with a
// one-octet element, no time tag, cause 1 sent as 2, and at most 127 objects in an SQ run.
#define ROW(type, kind, elem, size, q, tag, c1, sq, end) \
    {type, K101_##kind, iec101::elem, size, q, tag, c1, sq, end}
// size is the element plus its time tag: type 13 has 5 octets, type 14 has 5 + 3 = 8, and type 36
// has 5 + 7 = 12. Only the untimed rows have a nonzero sqMax (127, 126, 125 or 123), and only
// types 1, 3 and 5 set cause1As2.
const MonRow kRows[kMonRows] = {
    ROW(1, Ts_0, ME_SIQ, 1, QK_TS, 0, 1, 127, kNotSent),
    ROW(2, Ts_3, ME_SIQ, 4, QK_TS, 3, 0, 0, kNotSent),
    ROW(3, Ts2_0, ME_DIQ, 1, QK_TS, 0, 1, 127, kNotSent),
    ROW(4, Ts2_3, ME_DIQ, 4, QK_TS, 3, 0, 0, kNotSent),
    ROW(5, Mdi, ME_VTI, 2, QK_TI, 0, 1, 126, kNotSent),
    ROW(6, Mdi_3, ME_VTI, 5, QK_TI, 3, 0, 0, kNotSent),
    ROW(9, Ti_N, ME_NVA, 3, QK_TI, 0, 0, 125, kNotSent),
    ROW(10, Ti_N_3, ME_NVA, 6, QK_TI, 3, 0, 0, kNotSent),
    ROW(11, Ti_M, ME_SVA, 3, QK_TI, 0, 0, 125, kNotSent),
    ROW(12, Ti_M_3, ME_SVA, 6, QK_TI, 3, 0, 0, kNotSent),
    ROW(13, Ti_F, ME_FLOAT, 5, QK_TI, 0, 0, 123, kNotSent),
    ROW(14, Ti_F_3, ME_FLOAT, 8, QK_TI, 3, 0, 0, ""),
    ROW(15, Tii, ME_BCR, 5, QK_TII, 0, 0, 123, kNotSent),
    ROW(30, Ts_7, ME_SIQ, 8, QK_TS, 7, 0, 0, ""),
    ROW(31, Ts2_7, ME_DIQ, 8, QK_TS, 7, 0, 0, ""),
    ROW(32, Mdi_7, ME_VTI, 9, QK_TI, 7, 0, 0, ""),
    ROW(34, Ti_N_7, ME_NVA, 10, QK_TI, 7, 0, 0, ""),
    ROW(35, Ti_M_7, ME_SVA, 10, QK_TI, 7, 0, 0, ""),
    ROW(36, Ti_F_7, ME_FLOAT, 12, QK_TI, 7, 0, 0, ""),
};
#undef ROW

// The object of one item at `at`: address, element, time tag; its octets.
unsigned PutObject(EncodeRole& role, const EncodeSettings& s, const MonRow& row, uint8_t* at, const _DataKp& item,
                   bool address)
{
    // Inside an SQ run the caller writes the run's single address itself, so address is false
    // there. The returned count covers the address (if any), the element and the time tag.
    unsigned n = address ? iec101::AddAddr(at, static_cast<uint32_t>(item.no), s.len) : 0;
    // The quality octet comes through the role so that a sender can replace the IEC 101 mapping;
    // the same q also decides which time is stamped below.
    const uint8_t q = role.Quality(row.quality, item.flags, s.typeQuality);
    n += iec101::PutMonitorElement(at + n, row.element, item.value, item.flags, q, item.valLD,
                                   role.DiqInvalidStates(row.type));
    if (row.timeTag) {
        // a substituted value is stamped with the time it was substituted
        PutTimeTag(role, at + n, row.timeTag, (q & 0x20) ? item.dt : item.dtcp);
        // After this step n equals row.size plus the address octets, which is the amount the fit
        // tests in EncodeMonitor reserve for each object.
        n += row.timeTag;
    }
    return n;
}

}  // namespace

// An index past the table falls back to row 0 (type 1), so a caller never reads past kRows.
const MonRow& MonRowAt(size_t i)
{
    return kRows[i < kMonRows ? i : 0];
}

// A linear scan of the 19 rows; a type that has no row, such as 7 or 33, gives null.
const MonRow* MonRowOf(uint32_t type)
{
    for (const MonRow& r : kRows)
        if (r.type == type)
            return &r;
    return nullptr;
}

// Each of the 19 types appears exactly once. Points come first together with their timed variants,
// then the timed measured values before the untimed ones, then totals, and step positions last.
const uint8_t kObrQueueOrder101[kMonRows] = {1, 2, 30, 3, 4, 31, 10, 34, 12, 35, 14, 36, 9, 11, 13, 15, 5, 6, 32};

// QK_TII, and any kind value outside the three, goes to the totals mapper.
uint8_t EncodeRole::Quality(uint8_t kind, int64_t hostFlags, uint32_t typeQuality)
{
    switch (kind) {
    case QK_TS:
        return iec101::QualityTs(hostFlags, typeQuality);
    case QK_TI:
        return iec101::QualityTi(hostFlags, typeQuality);
    default:
        return iec101::QualityTii(hostFlags, typeQuality);
    }
}

// timeOutAdd is applied only to local tags and before the conversion, so it also shifts the DST
// test. ms counts seconds and milliseconds together: 42 s 250 ms becomes 42250.
void PutTimeTag(EncodeRole& role, uint8_t* at, unsigned octets, double t)
{
    const EncodeSettings s = role.Settings();
    COrvDT& dt = role.Dt();
    kvoSystemTime st;
    if (!s.bUTC)
        t += s.timeOutAdd;
    if (s.bUTC)
        dt.OrvTimeUtc(t, &st);
    else
        dt.OrvTimeLocal(t, &st);
    iec101::Cp56 c = {};
    c.ms = static_cast<uint16_t>(st.second * 1000 + st.msec);
    c.minute = static_cast<uint8_t>(st.minute);
    c.iv = role.TimeInvalid() ? 1 : 0;
    // Any octet count below 7 writes the three-octet form, which carries only ms, minute and IV.
    if (octets < 7) {
        iec101::PutCp24(at, iec101::Cp24{c.ms, c.minute, c.iv});
        return;
    }
    c.hour = static_cast<uint8_t>(st.hour);
    c.su = s.bWS && dt.OrvGetDst(t) > 0 ? 1 : 0;
    c.day = static_cast<uint8_t>(st.day);
    c.dow = static_cast<uint8_t>(st.dayOfWeek);
    c.month = static_cast<uint8_t>(st.month);
    // The double modulo keeps the year in the range 0 to 127 even before 2000: 2024 gives 24, and
    // 1999 gives 127.
    c.year = static_cast<uint8_t>(((st.year - 2000) % 128 + 128) % 128);
    iec101::PutCp56(at, c);
}

uint16_t EncodeMonitor(EncodeRole& role, const MonRow& row, const QueueJob& job)
{
    if (!job.queue || job.queue->empty())
        return 0;
    IecValueQueue& q = *job.queue;
    const EncodeSettings s = role.Settings();
    uint8_t* buf = role.Buf();
    const unsigned noLen = s.len.ioa();
    const unsigned E = row.size;
    const bool timed = row.timeTag != 0;
    // SQ packing needs all three: a mixed queue, a job that asks for runs, and the line's bTypeSQ
    // setting.
    const bool sq = job.mixed && job.sqRuns && s.bTypeSQ;
    // The limit is the lesser of the setting and 259; with the default 253, no object may end past
    // octet 253 counted from the start byte.
    const unsigned limit = s.maxFrameSize < kEndMax ? s.maxFrameSize : kEndMax;
    unsigned pos = role.HeaderSize();
    unsigned n = 0;
    bool monitored = false;

    if (sq && timed && job.misplacedZ >= 0) {
        // interrogation fills carry untimed types only
        for (IecValueQueue::iterator it = q.begin(); it != q.end();) {
            if ((*it)->type != row.type) {
                ++it;
                continue;
            }
            // Every item of this row's type is traced and erased, and items of other types stay.
            // The function returns 0 with the buffer untouched.
            role.Misplaced(job.misplacedZ, row);
            it = q.erase(it);
        }
        return 0;
    }

    // A run writes one address and then consecutive elements, and its VSQ carries the SQ bit.
    const bool run = sq && !timed;
    if (run) {
        // The role decides whether the fit test of every object also reserves the address octets.
        const unsigned addrFit = role.SqFitCountsAddress() ? noLen : 0;
        uint32_t expected = 0;
        for (IecValueQueue::iterator it = q.begin(); it != q.end();) {
            if (pos + E + addrFit > limit || n >= row.sqMax)
                break;
            const _DataKp& item = **it;
            if (item.type != row.type) {
                ++it;
                continue;
            }
            // The first item opens the run with its own address. Its fit is checked against 259
            // with the address included, while later items are checked against limit.
            if (n == 0) {
                if (pos + noLen + E > kEndMax)
                    break;
                pos += iec101::AddAddr(buf + pos, static_cast<uint32_t>(item.no), s.len);
            } else if (static_cast<uint32_t>(item.no) != expected) {
                break;   // a gap ends the run; the item starts the next frame
            }
            pos += PutObject(role, s, row, buf + pos, item, false);
            role.Packed(item);
            // A run starting at address 100 accepts only 101, then 102, and so on. Items of other
            // types that lie between them are skipped and do not break the run.
            expected = static_cast<uint32_t>(item.no) + 1;
            // MonitoredOut is called before the OR, so it runs for every packed item, and a single
            // monitored item marks the whole frame.
            monitored = role.MonitoredOut(item.no) || monitored;
            it = q.erase(it);
            ++n;
        }
    } else {
        for (IecValueQueue::iterator it = q.begin(); it != q.end();) {
            // the VSQ counts at most 127 objects
            if (pos + noLen + E > limit || n >= 127)
                break;
            const _DataKp& item = **it;
            // In a queue that is not mixed, every item is packed under this row whatever its type
            // field holds.
            if (job.mixed && item.type != row.type) {
                ++it;
                continue;
            }
            // A timed item whose two times are both zero is dropped through NoValue and is not
            // counted in n.
            if (timed && item.dt == 0.0 && item.dtcp == 0.0) {
                role.NoValue(item, row);
                it = q.erase(it);
                continue;
            }
            pos += PutObject(role, s, row, buf + pos, item, true);
            role.Packed(item);
            monitored = role.MonitoredOut(item.no) || monitored;
            it = q.erase(it);
            ++n;
        }
    }
    // Returning before Finish leaves the frame buffer untouched when nothing was packed.
    if (n == 0)
        return 0;
    uint16_t cause = job.cause;
    // Only rows 1, 3 and 5 allow this, and only if the role agrees; Built then receives the cause
    // as it was written.
    if (cause == 1 && row.cause1As2 && role.ReplaceCause1())
        cause = 2;
    // n is at most 127, so it fits under the SQ bit; a run of 10 objects gives VSQ 0x8A. The frame
    // length returned by Finish is discarded, because the object count is returned instead.
    role.Finish(row.type, static_cast<uint8_t>(n | (run ? 0x80 : 0)), cause, role.MonitorCa(), pos);
    role.Built(row.type, cause, n, monitored);
    return static_cast<uint16_t>(n);
}

// Always VSQ 1: the address and then a copy of the element's size octets. Unlike EncodeMonitor, it
// returns the frame length.
uint16_t BuildOneObject(EncodeRole& role, uint8_t type, uint16_t cause, uint32_t ca, uint32_t ioa,
                        const uint8_t* element, unsigned size)
{
    const EncodeSettings s = role.Settings();
    uint8_t* buf = role.Buf();
    unsigned pos = role.HeaderSize();
    pos += iec101::AddAddr(buf + pos, ioa, s.len);
    memcpy(buf + pos, element, size);
    return role.Finish(type, 1, cause, ca, pos + size);
}

unsigned FrameRole101::HeaderSize()
{
    return HeaderSize101(settings.len);
}

uint16_t FrameRole101::Finish(uint8_t type, uint8_t vsq, uint16_t cause, uint32_t ca, unsigned end)
{
    return Finish101(buf, settings.len, control, linkAddress, type, vsq, cause, ca, end);
}

// The fixed 7 octets are start, L, L, start, C, type and VSQ. With one-octet link, cause and
// common address the first object stands at octet 10.
unsigned HeaderSize101(const iec101::Lengths& len)
{
    return 7 + len.link() + len.cot() + len.ca();
}

uint16_t Finish101(uint8_t* buf, const iec101::Lengths& len, uint8_t c, uint32_t link, uint8_t type, uint8_t vsq,
                   uint16_t cause, uint32_t ca, unsigned end)
{
    const iec101::AsduFormat f = iec101::AsduFormat::For101(len);
    uint8_t* asdu = buf + 4;   // the L octets from C on
    asdu[0] = c;
    iec101::AddLinkAddr(asdu + 1, link, len);
    // Positions are relative to C, so the type sits at 1 + link length, just after the link
    // address.
    asdu[f.typePos] = type;
    asdu[f.vsqPos()] = vsq;
    iec101::AddCause(asdu + f.cotPos(), cause, len);
    iec101::AddCa(asdu + f.caPos(), ca, len);
    // end - 4 is L, the count from C to the last object: objects ending at 20 give L 16, and the
    // frame is 22 octets.
    return iec101::WrapVariable(buf, end - 4);
}

}  // namespace iecenc
