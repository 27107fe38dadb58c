// Trace of sent frames: the walk over a prepared buffer, the line builder,
// the function-code and cause lines and the IEC 101 tables of object,
// command and system lines.
#include "SentTrace.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "Commands.h"
#include "Elements.h"

namespace iec101 {

// ---- the frame ---------------------------------------------------------------------

namespace {

// Builds the Russian text for a framing fault into buf and returns buf, so the call can sit
// directly in Fault's argument; f.a and, for two kinds, f.b are printed as hex octets.
const char* SentFaultText(const Ft12Fault& f, uint8_t start, char* buf, size_t size)
{
    switch (f.kind) {
    case FT12_UNEXPECTED_BYTE:
        snprintf(buf, size, "Неожиданный байт в подготовленной для передачи посылке. %02X", f.a);
        break;
    case FT12_LENGTH_MISMATCH:
        snprintf(buf, size, "Несовпадение длин в подготовленной для передачи посылке. %02X %02X", f.a, f.b);
        break;
    case FT12_NO_SECOND_START:
        snprintf(buf, size, "В кадре нет второго стартового байта в подготовленной для передачи посылке. %02X", f.a);
        break;
    case FT12_CHECKSUM:
        snprintf(buf, size, "Контрольная сумма не совпала в подготовленной для передачи посылке. %02X %02X", f.a, f.b);
        break;
    default:
        // Any kind not named above, FT12_NO_END_BYTE among them, lands here; a frame opened by
        // 0x10 gets the plain wording, any other opening byte the "Принят" wording.
        if (start == 0x10)
            snprintf(buf, size, "Не байт окончания в подготовленной для передачи посылке. %02X.", f.a);
        else
            snprintf(buf, size, "Принят не байт окончания в подготовленной для передачи посылке. %02X.", f.a);
        break;
    }
    return buf;
}

}  // namespace

// Feeds the bytes one at a time to Ft12Feed and stops at the first completed frame, calling
// exactly one of Single, Fixed or Variable for it; faults are reported as they occur. If the bytes
// run out before a frame completes, no frame handler is called at all; n == 0 calls nothing.
void WalkSentFrame(const uint8_t* bytes, size_t n, const Lengths& len, SentFrameHandler& h)
{
    // A null buffer writes nothing, not even a fault.
    if (!bytes)
        return;
    // A zeroed receiver starts between frames, so the first byte is taken as a possible start
    // byte.
    Ft12Rx rx = {};
    rx.bHoldHeader = 1;
    // zero past the frame: the handlers may look at a field the frame lacks
    uint8_t frame[kFt12FrameMax] = {};
    // Keeps the byte that opened the current frame attempt; it is refreshed only while neither
    // start flag is set, so inside a frame it still holds 0x10 or 0x68 when an end-byte fault is
    // worded.
    uint8_t start = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!rx.bVarStart && !rx.bFixStart)
            start = bytes[i];
        Ft12Fault f;
        // f is read only on FT12_FAULT; the other outcomes leave it untouched.
        switch (Ft12Feed(rx, frame, len, bytes[i], &f)) {
        case FT12_SINGLE:
            h.Single();
            return;
        case FT12_FIXED:
            h.Fixed(frame);
            return;
        case FT12_VARIABLE:
            // rx.len is the L the receiver accepted, handed on as the count of bytes from C on.
            h.Variable(frame, rx.len);
            return;
        case FT12_FAULT: {
            char text[160];
            // Every fault kind is reported, including the ones after which the walk goes on.
            h.Fault(SentFaultText(f, start, text, sizeof text));
            // a frame that reached its checksum is over, good or not
            if (f.kind == FT12_CHECKSUM || f.kind == FT12_NO_END_BYTE)
                return;
            // Other faults keep walking: the next byte goes to the receiver in whatever state
            // Ft12Feed left it.
            break;
        }
        // Any other outcome means the byte was taken without completing a frame.
        default:
            break;
        }
    }
}

// ---- lines -------------------------------------------------------------------------

void CutUtf8(char* s)
{
    // strnlen never looks past byte 254, and the terminator is written there, so a string longer
    // than 255 bytes is cut to 255 before the UTF-8 check.
    size_t n = strnlen(s, kSentLineMax - 1);
    s[n] = '\0';
    if (n == 0)
        return;
    size_t i = n - 1;
    // Steps back over continuation bytes (10xxxxxx) to the lead byte of the last character,
    // stopping at index 0.
    while (i > 0 && (static_cast<uint8_t>(s[i]) & 0xC0) == 0x80)
        --i;
    const uint8_t lead = static_cast<uint8_t>(s[i]);
    // The number of bytes the lead byte announces: 1 below 0x80, 2 from 0xC0, 3 from 0xE0, 4 from
    // 0xF0; a stray continuation byte left at index 0 counts as 1.
    size_t need = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // A partial last character is dropped whole. Example: "Прд" is D0 9F D1 80 D0 B4; cut after
    // five bytes, i stops at 4 (D0), need is 2 and n - i is 1, so s[4] becomes '\0' and "Пр"
    // remains.
    if (n - i < need)
        s[i] = '\0';
}

namespace {

// One line in a buffer of kSentLineMax bytes; whatever does not fit is cut.
class LineBuf {
public:
    // The buffer must be terminated from the start, because Done and CutUtf8 read it even when
    // nothing was printed.
    LineBuf() { buf_[0] = '\0'; }
    // Appends at len_; once len_ reaches 255 the buffer counts as full and later calls write
    // nothing.
    void Printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        if (!fmt || len_ >= kSentLineMax - 1)
            return;
        va_list ap;
        va_start(ap, fmt);
        // vsnprintf returns the length it wanted, not the length it wrote, and it always
        // terminates within the room left.
        int n = vsnprintf(buf_ + len_, kSentLineMax - len_, fmt, ap);
        va_end(ap);
        if (n > 0)
            len_ = len_ + static_cast<size_t>(n) < kSentLineMax - 1 ? len_ + static_cast<size_t>(n) : kSentLineMax - 1;
    }
    // A null text appends nothing, but still goes through the full-buffer check.
    void Text(const char* t) { Printf("%s", t ? t : ""); }
    const char* Done()
    {
        // vsnprintf cuts by bytes, so a Cyrillic letter may be split at the end; CutUtf8 drops
        // such a partial letter.
        CutUtf8(buf_);
        return buf_;
    }

private:
    char buf_[kSentLineMax];
    size_t len_ = 0;
};

// The formats are the tables' texts; their arguments follow each table's
// stated order.  An argument a format does not consume is ignored.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"

void LineOf(SentSink& sink, const char* fmt, int a, int b = 0)
{
    // Mismatch texts take a as L and b as the expected L; VSQ texts use only a.
    LineBuf l;
    l.Printf(fmt, a, b);
    sink.Line(l.Done());
}

// ---- monitor objects ----

unsigned ElementSize(uint8_t element)
{
    // Octets per element, indexed in SentElement order: SIQ 1, DIQ 1, VTI 2, NVA 3, SVA 3, FLOAT
    // 5, BCR 5. Any other element counts as one octet.
    static const uint8_t kSize[] = {1, 1, 2, 3, 3, 5, 5};
    return element < sizeof kSize ? kSize[element] : 1;
}

void ObjectLine(const SentDialect& d, const SentMonitorRow& row, bool sq, const char* station, uint16_t cause,
                uint32_t addr, const uint8_t* el, const uint8_t* tag, SentSink& sink)
{
    // The SQ variant is used only when the row has its own sqLine; for type 16 under SQ = 1 that
    // is the line without the dots.
    const SentObjectLine& ol = sq && row.sqLine.plain ? row.sqLine : row.line;
    const char* fmt = ol.plain;
    unsigned value = 0, quality = 0, extra = 0;
    double number = 0.0;
    switch (row.element) {
    case SE_SIQ:
        value = el[0] & 0x01;
        quality = el[0] & 0xFE;
        break;
    case SE_DIQ: {
        const unsigned dpi = el[0] & 0x03;
        // DPI 0 and 1 show value 0, DPI 2 and 3 show 1. The indeterminate states 0 and 3 switch to
        // their marked formats only when the row has them, as the DPI rows for types 3, 4 and 31
        // do.
        value = dpi >= 2 ? 1 : 0;
        quality = el[0] & 0xFC;
        if (dpi == 0 && ol.dpi0)
            fmt = ol.dpi0;
        else if (dpi == 3 && ol.dpi3)
            fmt = ol.dpi3;
        break;
    }
    case SE_VTI:
        value = el[0];
        quality = el[1];
        break;
    case SE_NVA:
    case SE_SVA:
        // The word comes from el[0..1] and QDS from el[2]; extra is QDS bits 1–2, so QDS 0x06
        // gives 3. The NVA formats have no third number, so for them extra goes unused.
        value = GetWord(el);
        quality = el[2];
        extra = (quality >> 1) & 0x03;
        break;
    case SE_FLOAT:
        // The float is read from el[0..3] and QDS from el[4].
        number = GetFloat(el);
        quality = el[4];
        break;
    case SE_BCR:
        value = GetDword(el);
        quality = el[4];
        // The counter is read from el[0..3]; extra is the low five bits of the sequence octet, so
        // 0x25 gives 5.
        extra = quality & 0x1F;
        break;
    default:
        break;
    }
    LineBuf l;
    const int c = cause, a = static_cast<int>(addr);
    // Float lines must receive a double where their %6.3f stands, so they get their own call;
    // every other format takes the unsigned value, then quality and extra.
    if (row.element == SE_FLOAT)
        l.Printf(fmt, c, station, a, number, quality);
    else
        l.Printf(fmt, c, station, a, value, quality, extra);
    // The time part is appended to the same line. Seconds and milliseconds are split out of t.ms:
    // for example, 12345 shows as 12 and 345. IV is shown as 0x80 or 0.
    if (row.timeTag == 3) {
        const Cp24 t = GetCp24(tag);
        l.Printf(d.cp24, t.minute, t.ms / 1000, t.ms % 1000, t.iv ? 0x80 : 0);
    } else if (row.timeTag == 7) {
        const Cp56 t = GetCp56(tag);
        // The year field is shown offset by 2000, printed as four digits.
        l.Printf(d.cp56, t.day, t.month, 2000 + t.year, t.hour, t.minute, t.ms / 1000, t.ms % 1000, t.su,
                 t.iv ? 0x80 : 0);
    }
    sink.Line(l.Done());
}

// Checks that L equals the length that VSQ's object count implies, then writes one line for each
// object the switches admit. Nothing is written past the length check when it fails.
void TraceMonitor(const SentDialect& d, const SentMonitorRow& row, const AsduFormat& fmt, const SentSwitches& sw,
                  SentSink& sink, const char* station, const uint8_t* frame, uint8_t L, uint16_t cause)
{
    const size_t h = fmt.ioaPos();
    const size_t ioa = fmt.len.ioa();
    const uint8_t vsq = GetVsq(frame, L, fmt);
    // The object count is VSQ's low seven bits; the SQ bit counts only on rows that honour it.
    const size_t n = vsq & 0x7F;
    const bool sq = (vsq & 0x80) && row.sqHonoured;
    // With allSend the cause line comes first, before the length check and regardless of the parse
    // switch.
    if (sw.allSend)
        d.causeLine(sink, sw, cause);
    const size_t v = ElementSize(row.element);
    const size_t t = row.timeTag;
    // Example for type 30 (one element octet, seven tag octets) with h = 6, a two-octet address
    // and n = 3: SQ = 0 gives 6 + 3·(2+1+7) = 36; SQ = 1 gives 6 + 2 + 3·1 + 7 = 18.
    const size_t expected = sq ? h + ioa + n * v + t : h + n * (ioa + v + t);
    // Shown as octets; compared whole, so no object is read past L.
    if (expected != L) {
        const char* text = sq ? row.sqMismatch : row.mismatch;
        const bool needsError = sq ? row.sqMismatchNeedsError : row.mismatchNeedsError;
        // The MON rows set both NeedsError flags to 0, so the 101 mismatch line is written
        // whatever the switches. The expected length is printed modulo 256.
        if (text && (!needsError || sw.error))
            LineOf(sink, text, L, static_cast<uint8_t>(expected));
        return;
    }
    // Under SQ the address is read once and object i gets first + i; all objects share the one tag
    // placed after the n elements.
    const uint32_t first = sq ? GetAddr(frame, L, h, fmt.len) : 0;
    for (size_t i = 0; i < n; ++i) {
        uint32_t addr;
        const uint8_t* el;
        const uint8_t* tag;
        if (sq) {
            addr = first + static_cast<uint32_t>(i);
            el = frame + h + ioa + i * v;
            tag = frame + h + ioa + n * v;
        } else {
            // Without SQ, each object carries its own address, element and tag, laid out back to
            // back.
            const size_t pos = h + i * (ioa + v + t);
            addr = GetAddr(frame, L, pos, fmt.len);
            el = frame + pos + ioa;
            tag = el + v;
        }
        // Monitored is asked only without allSend; with parse or send off, no object lines are
        // written, though the cause and mismatch lines above may be.
        if (!sw.parse || !sw.send || !(sw.allSend || sink.Monitored(addr)))
            continue;
        // Both 101 dialects set WithAll and clear WithoutAll, so with allSend the cause line is
        // repeated before every object, after the one already written first.
        if (sw.allSend ? d.causeBeforeEachWithAll : d.causeBeforeEachWithoutAll)
            d.causeLine(sink, sw, cause);
        ObjectLine(d, row, sq, station, cause, addr, el, tag, sink);
    }
}

// ---- commands and system commands ----

void TraceCommand(const SentDialect& d, const SentCommandRow& row, const AsduFormat& fmt, const SentSwitches& sw,
                  SentSink& sink, const char* station, const uint8_t* frame, uint8_t L, uint16_t cause)
{
    // When the row has a VSQ text, any VSQ other than 1 writes that line and nothing more. None of
    // the 101 rows sets one.
    const uint8_t vsq = GetVsq(frame, L, fmt);
    if (row.vsqText && vsq != 1) {
        LineOf(sink, row.vsqText, vsq);
        return;
    }
    // Written before the length check and the parse switch, so it appears even when nothing else
    // follows.
    d.causeLine(sink, sw, cause);
    const size_t h = fmt.ioaPos();
    // at is the first octet after the object address: the element octet, or the time tag on rows
    // 103.
    const size_t at = h + fmt.len.ioa();
    if (row.lengthTag) {
        // For rows 103, lengthTag is 7, so L must be exactly at + 7.
        const size_t expected = at + row.lengthTag;
        if (expected != L) {
            if (row.mismatch)
                LineOf(sink, row.mismatch, L, static_cast<uint8_t>(expected));
            return;
        }
    }
    // Without the parse switch, only the cause line and any mismatch line come out.
    if (!sw.parse)
        return;
    const int c = cause;
    const int addr = static_cast<int>(GetAddr(frame, L, h, fmt.len));
    LineBuf l;
    switch (row.headArgs) {
    case SH_CAUSE_STATION_ADDR:
        l.Printf(row.head, c, station, addr);
        break;
    case SH_STATION_ADDR:
        l.Printf(row.head, station, addr);
        break;
    default:
        l.Printf(row.head, addr);
        break;
    }
    // The length check has already passed here, so all seven time octets lie inside L.
    if (row.timeFmt && row.lengthTag == 7) {
        const Cp56 t = GetCp56(frame + at);
        l.Printf(row.timeFmt, t.day, t.month, 2000 + t.year, t.hour, t.minute, t.ms / 1000, t.ms % 1000, t.su,
                 t.iv ? 0x80 : 0);
    }
    // An element octet past L reads as 0, so every field built from it is 0.
    const uint8_t octet = at < L ? frame[at] : 0;
    for (const SentOctetTexts& x : row.texts) {
        if (!x.texts)
            continue;
        // Example, type 46 with octet 0x82: kSe takes bit 7, which is 1, giving "Команда выбор. ";
        // the DCS field (mask 3) is 2, giving kTextDcs[2]; QU is (0x82 >> 2) & 0x1F = 0, below
        // first = 1, so it adds nothing.
        const unsigned field = (octet >> x.shift) & x.mask;
        if (x.byBits) {
            // Type 70's COI entry works by bits: octet 0x05 appends kCoi[0], then kCoi[2].
            for (unsigned i = 0; i < x.count; ++i)
                if (field & (1u << i))
                    l.Text(x.texts[i]);
        } else if (field >= x.first && field - x.first < x.count) {
            l.Text(x.texts[field - x.first]);
        }
    }
    sink.Line(l.Done());
}

#pragma GCC diagnostic pop

}  // namespace

// ---- function codes and causes -------------------------------------------------------

const char* PrimaryFcName(uint8_t fc)
{
    // Indexed by the low four bits; codes without a name hold null.
    static const char* const kNames[16] = {
        "Прд FC. Сброс удаленного канального уровня",
        "Прд FC. Сброс пользовательского процесса",
        nullptr,
        "Прд FC. Пользовательские данные",
        "Прд FC. Общие данные при магистральной структуре",
        nullptr,
        nullptr,
        nullptr,
        "Прд FC. Общий запрос",
        "Прд FC. Запрос состояния связи",
        "Прд FC. Запрос данных класса 1",
        "Прд FC. Запрос данных класса 2",
        nullptr,
        nullptr,
        "Прд FC. Услуги канала не работают",
        "Прд FC. Услуги канала не предусмотрены",
    };
    // The mask keeps any fc within the sixteen entries.
    return kNames[fc & 0x0F];
}

FcLine FcLineKp(bool balanced, bool prm, uint8_t fc)
{
    // Indexed by the code; the entries with needsError set are the unknown-code lines, which take
    // the code as their argument.
    static const FcLine kUnbalanced[16] = {
        {"Прд FC. Положительная квитанция", false},
        {"Прд FC. Отрицательная квитанция", false},
        {"Прд Неизвестный FC-%1X", false},
        {"Прд Неизвестный FC-%1X", false},
        {"Прд Неизвестный FC-%02X", true},
        {"Прд Неизвестный FC-%02X", true},
        {"Прд Неизвестный FC-%02X", true},
        {"Прд Неизвестный FC-%02X", true},
        {"Прд FC. Пользовательские данные", false},
        {"Прд FC. Запрошенные данные недоступны", false},
        {"Прд Неизвестный FC-%02X", true},
        {"Прд FC. Статус канального уровня", false},
        {"Прд Неизвестный FC-%02X", true},
        {"Прд Неизвестный FC-%02X", true},
        {"Прд FC. Услуги канала не работают", false},
        {"Прд FC. Услуги канала не предусмотрены", false},
    };
    fc &= 0x0F;
    // A balanced line overrides codes 2, 3 and 9, and code 0 only with PRM set; code 0 without
    // PRM, and every other code, falls back to the unbalanced table.
    if (balanced) {
        switch (fc) {
        case 0:
            if (prm)
                return {"Прд FC. Сброс удаленного канального уровня", false};
            break;
        case 2:
            return {"Прд FC. Тестирование канала", false};
        case 3:
            return {"Прд FC. Пользовательские данные", false};
        case 9:
            return {"Прд FC. Запрос состояния связи", false};
        default:
            break;
        }
    }
    return kUnbalanced[fc];
}

void WriteFcLine(const FcLine& l, uint8_t fc, const SentSwitches& sw, SentSink& sink)
{
    // Unknown-code lines need the error switch; named lines need the diagnostic switch.
    if (!(l.needsError ? sw.error : sw.diag))
        return;
    char line[kSentLineMax];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The code is always passed; the named texts have no conversion, so they ignore it. Code 10
    // gives "Прд Неизвестный FC-0A".
    snprintf(line, sizeof line, l.text, fc & 0x0F);
#pragma GCC diagnostic pop
    sink.Line(line);
}

void CauseLine101(SentSink& sink, const SentSwitches& sw, uint16_t cause)
{
    char name[kCauseNameMax], line[kSentLineMax];
    // Only causes 1 to 49 are looked up by name; a cause outside that range, or a null from
    // CauseName, is written by number, so cause 50 gives "...передачи:50" under the error switch.
    const char* n = cause >= 1 && cause <= 49 ? CauseName(cause, name, sizeof name) : nullptr;
    if (n) {
        if (!sw.diag)
            return;
        snprintf(line, sizeof line, "Прд Причина прд. <%s>", n);
    } else {
        if (!sw.error)
            return;
        snprintf(line, sizeof line, "Прд Неизвестная причина передачи:%d", cause);
    }
    sink.Line(line);
}

// ---- the IEC 101 tables ----------------------------------------------------------------

namespace {

// Shared by every monitor row for both SQ cases; its arguments are L and the expected L.
const char kMismatch101[] = "Прд Несоответствие длины кадра и Объектов информации. %d %d. Обрабатывать не буду";

// Every row built here honours SQ, and its mismatch lines are written regardless of the error
// switch.
#define MON(type, el, tag, line, sqLine) {type, el, tag, 1, line, sqLine, kMismatch101, 0, kMismatch101, 0}
#define ONE(text) {text, nullptr, nullptr}
// The three formats share head and tail and differ only in the marker for DPI 0 or DPI 3.
#define DPI(head, tail)                                                                                    \
    {head "Адр:%d Зн-е:%d/%02X" tail, head "Адр:%d Зн-е:%d/%02X(НС=0)" tail, head "Адр:%d Зн-е:%d/%02X(НС=3)" tail}
// With sqLine empty, the plain line serves under SQ as well.
#define NONE {nullptr, nullptr, nullptr}

// The station is a text: the common address, or link and common address.
const SentMonitorRow kMonitor101[] = {
    MON(1, SE_SIQ, 0, ONE("Прд ТС Тип:1/%d КП:%s Адр:%d Зн-е:%d/%02X"), NONE),
    MON(2, SE_SIQ, 3, ONE("Прд ТС Тип:2/%d КП:%s Адр:%d Зн-е:%d/%02X"), NONE),
    MON(3, SE_DIQ, 0, DPI("Прд ТС Тип:3/%d КП:%s ", ""), NONE),
    MON(4, SE_DIQ, 3, DPI("Прд ТС Тип:4/%d КП:%s ", ""), NONE),
    MON(5, SE_VTI, 0, ONE("Прд МДИ Тип:5/%d КП:%s Адр:%d Зн-е:%d/%02X"), NONE),
    MON(6, SE_VTI, 3, ONE("Прд МДИ Тип:6/%d КП:%s Адр:%d Зн-е:%d/%02X"), NONE),
    MON(9, SE_NVA, 0, ONE("Прд ТИ Тип:9/%d КП:%s Адр:%d Зн-е:%d/%02X"), NONE),
    MON(10, SE_NVA, 3, ONE("Прд ТИ Тип:10/%d КП:%s Адр:%d Зн-е:%d/%02X"), NONE),
    MON(11, SE_SVA, 0, ONE("Прд ТИ Тип:11/%d КП:%s Адр:%d Зн-е:%d/%02X Коэф:%d"), NONE),
    MON(12, SE_SVA, 3, ONE("Прд ТИ Тип:12/%d КП:%s Адр:%d Зн-е:%d/%02X Коэф:%d"), NONE),
    MON(13, SE_FLOAT, 0, ONE("Прд ТИ Тип:13/%d КП:%s Адр:%d Зн-е:%6.3f/%02X"), NONE),
    MON(14, SE_FLOAT, 3, ONE("Прд ТИ Тип:14/%d КП:%s Адр:%d Зн-е:%6.3f/%02X"), NONE),
    MON(15, SE_BCR, 0, ONE("Прд ТИИ Тип:15/%d КП:%s Адр:%d Зн-е:%u/%02X N-П:%d"), NONE),
    MON(16, SE_BCR, 3, ONE("Прд ТИИ Тип:16/%d КП:%s Адр:%d. Зн-е:%u/%02X. N-П:%d."),
        ONE("Прд ТИИ Тип:16/%d КП:%s Адр:%d Зн-е:%u/%02X N-П:%d")),
    MON(30, SE_SIQ, 7, ONE("Прд ТС Тип:30/%d КП:%s Адр:%d Зн-е:%d/%02X"),
        ONE("Прд ТС Тип:30/%d КП:%s Адр:%d Зн-е:%d/%02X.")),
    MON(31, SE_DIQ, 7, DPI("Прд ТС Тип:31/%d КП:%s ", ""), NONE),
    MON(32, SE_VTI, 7, ONE("Прд МДИ Тип:32/%d КП:%s Адр:%d Зн-е:%u/%02X"), NONE),
    MON(34, SE_NVA, 7, ONE("Прд ТИ Тип:34/%d КП:%s Адр:%d Зн-е:%u/%02X"), NONE),
    MON(35, SE_SVA, 7, ONE("Прд ТИ Тип:35/%d КП:%s Адр:%d Зн-е:%u/%02X Коэф:%d"), NONE),
    MON(36, SE_FLOAT, 7, ONE("Прд ТИ Тип:36/%d КП:%s Адр:%d Зн-е:%6.3f/%02X"), NONE),
    MON(37, SE_BCR, 7, ONE("Прд ТИИ Тип:37/%d КП:%s Адр:%d Зн-е:%u/%02X N-П:%d"),
        ONE("Прд ТИИ Тип:37/%d КП:%s Адр:%d Зн-е:%u/%02X N-П: %d")),
};

#undef MON
#undef ONE
#undef DPI
#undef NONE

// Indexed by the bit's value: S/E 0 is execute and 1 is select; SCS 0 is off and 1 is on.
const char* const kSelect[] = {"Команда исполнение. ", "Команда выбор. "};
const char* const kScs[] = {"ТУ отключить. ", "ТУ включить. "};
const char* const kCoi[] = {"Местное включение питания", "Местное ручное восстановление(загрузка исходных данных)",
                            "Удаленный возврат в исходное состояние(загрузка исходных данных)"};
const char* const kQoi[] = {"Общий опрос"};

// S/E is bit 7 of the element octet, looked up by value 0 to 1.
const SentOctetTexts kSe = {7, 0x01, 0, 0, 2, kSelect};
// QU is bits 2–6; only the values 1 to 3 have texts.
const SentOctetTexts kQuTexts = {2, 0x1F, 0, 1, 3, kTextQu};
// TraceCommand skips this entry because its texts pointer is null.
const SentOctetTexts kNoTexts = {0, 0, 0, 0, 0, nullptr};

// Each row gives, in order: type, head arguments, head, VSQ text, lengthTag, mismatch text, time
// format, and the three octet fields.
const SentCommandRow kCommandsKp[] = {
    {45, SH_STATION_ADDR, "Прд Команда ТУ. КП:%s. Адр:%d. ", nullptr, 0, nullptr, nullptr,
     {kSe, {0, 0x01, 0, 0, 2, kScs}, kQuTexts}},
    {46, SH_STATION_ADDR, "Прд Команда ТУ. КП:%s. Адр:%d. ", nullptr, 0, nullptr, nullptr,
     {kSe, {0, 0x03, 0, 0, 4, kTextDcs}, kQuTexts}},
    {70, SH_STATION_ADDR, "Прд Информация о конце инициализации на КП:%s. Адр:%d. ", nullptr, 0, nullptr, nullptr,
     {{0, 0x07, 1, 0, 3, kCoi}, kNoTexts, kNoTexts}},
    {100, SH_CAUSE_STATION_ADDR, "Прд Тип:100/%d КП:%s Адр:%d Команда опроса объекта. ", nullptr, 0, nullptr,
     nullptr, {{0, 0xFF, 0, 20, 1, kQoi}, kNoTexts, kNoTexts}},
    {103, SH_CAUSE_STATION_ADDR, "Прд время. Тип:103/%d КП:%s. Адр:%d.", nullptr, 7,
     "Несоответствие длины кадра и Объектов информации. %d %d. Обрабатывать не буду",
     " %02d/%02d/%04d %02d:%02d:%02d.%03d/%d", {kNoTexts, kNoTexts, kNoTexts}},
    {105, SH_ADDR, "Прд Команда установки процесса в исходное состояние. Адр:%d ", nullptr, 0, nullptr, nullptr,
     {{0, 0xFF, 0, 1, 2, kTextQrp}, kNoTexts, kNoTexts}},
};

// The control station's own commands: S/E and SCS run together with the
// pulse text (no blanks), the DCS texts keep theirs; 101 and 102 are its
// alone, 70 it never sends.
const SentOctetTexts kSePu = {7, 0x01, 0, 0, 2, kTextSeRun};

// The head of row 100 here reads "ип:" as it stands.
const SentCommandRow kCommandsPu[] = {
    {45, SH_STATION_ADDR, "Прд Команда ТУ. КП:%s. Адр:%d. ", nullptr, 0, nullptr, nullptr,
     {kSePu, {0, 0x01, 0, 0, 2, kTextScsRun}, kQuTexts}},
    {46, SH_STATION_ADDR, "Прд Команда ТУ. КП:%s. Адр:%d. ", nullptr, 0, nullptr, nullptr,
     {kSePu, {0, 0x03, 0, 0, 4, kTextDcs}, kQuTexts}},
    {100, SH_CAUSE_STATION_ADDR, "Прд ип:100/%d КП:%s. Адр:%d ", nullptr, 0, nullptr, nullptr,
     {{0, 0xFF, 0, 20, 1, kQoi}, kNoTexts, kNoTexts}},
    {101, SH_STATION_ADDR, "Прд Команда опроса объекта. КП:%s. Адр:%d ", nullptr, 0, nullptr, nullptr,
     {{0, 0x1F, 0, 0, 6, kTextRqt}, {6, 0x03, 0, 0, 4, kTextFrz}, kNoTexts}},
    {102, SH_STATION_ADDR, "Прд Команда чтения конкретного объекта. КП:%s. Адр:%d.", nullptr, 0, nullptr, nullptr,
     {kNoTexts, kNoTexts, kNoTexts}},
    {103, SH_CAUSE_STATION_ADDR, "Прд время. Тип:103/%d КП:%s. Адр:%d.", nullptr, 7,
     "Несоответствие длины кадра и Объектов информации. %d %d. Обрабатывать не буду",
     " %02d/%02d/%04d %02d:%02d:%02d.%03d/%d", {kNoTexts, kNoTexts, kNoTexts}},
    {105, SH_STATION_ADDR, "Прд Команда установки процесса в исходное состояние. КП:%s. Адрес:%d ", nullptr, 0,
     nullptr, nullptr, {{0, 0xFF, 0, 1, 2, kTextQrp}, kNoTexts, kNoTexts}},
};

}  // namespace

// The order is: cp24, cp56, cause line repeated with allSend, cause line before each shown object
// without allSend, then the cause writer and both tables with their sizes.
const SentDialect kSentDialectKp = {
    " Время %d:%d.%d",
    " %02d/%02d/%04d %02d:%02d:%02d.%03d/%d",
    true,
    false,
    &CauseLine101,
    kMonitor101,
    sizeof kMonitor101 / sizeof kMonitor101[0],
    kCommandsKp,
    sizeof kCommandsKp / sizeof kCommandsKp[0],
};

// The same as the controlled station's dialect, except that the command table is the control
// station's.
const SentDialect kSentDialectPu = {
    " Время %d:%d.%d",
    " %02d/%02d/%04d %02d:%02d:%02d.%03d/%d",
    true,
    false,
    &CauseLine101,
    kMonitor101,
    sizeof kMonitor101 / sizeof kMonitor101[0],
    kCommandsPu,
    sizeof kCommandsPu / sizeof kCommandsPu[0],
};

// ---- the ASDU ----------------------------------------------------------------------------

bool TraceSentAsdu(const SentDialect& d, const AsduFormat& fmt, const SentSwitches& sw, SentSink& sink,
                   const SentStation& station, const uint8_t* frame, uint8_t L, uint16_t cause)
{
    // A null frame writes nothing and reports no row.
    if (!frame)
        return false;
    const uint8_t type = GetType(frame, L, fmt);
    char st[32];
    const uint32_t ca = GetAddrKp(frame, L, fmt);
    // The station text is "ca" or "link/ca", both printed as signed decimals.
    if (station.withLink)
        snprintf(st, sizeof st, "%d/%d", static_cast<int>(station.link), static_cast<int>(ca));
    else
        snprintf(st, sizeof st, "%d", static_cast<int>(ca));
    // The monitor table is searched first, then the commands; the first row whose type matches is
    // the one traced.
    for (size_t i = 0; i < d.monitorCount; ++i) {
        if (d.monitor[i].type == type) {
            TraceMonitor(d, d.monitor[i], fmt, sw, sink, st, frame, L, cause);
            return true;
        }
    }
    for (size_t i = 0; i < d.commandCount; ++i) {
        if (d.commands[i].type == type) {
            TraceCommand(d, d.commands[i], fmt, sw, sink, st, frame, L, cause);
            return true;
        }
    }
    return false;
}

}  // namespace iec101
