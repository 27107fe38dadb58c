// Decoders of the ASDUs a protection device sends, one table row per type, the
// received causes and the text tables of the sent causes and generic services.
#include "Asdu103.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "Elements.h"

namespace iec103 {

namespace {

// printf format for a refused frame: the first %d is the received length L, the second the length
// the table row expects.
const char kLengthText[] = "Несоответствие длины кадра и Объектов информации. %d %d. Обрабатывать не буду";

// Context of one received ASDU, built on the stack by DecodeAsdu and passed to the row's decoder.
// It holds references to ctx and sink, so it must not outlive that call.
struct Rx {
    const Ctx& ctx;
    Sink& sink;
    // The whole frame. Every offset below is counted from its start.
    const uint8_t* f;
    uint8_t L;
    uint16_t cot;
    unsigned p;       // FUN
    // Station address, read from the frame with GetAddrKp.
    uint32_t ca;
    uint8_t n;        // number of objects
    // VSQ bit 7. It must match the row's sq or the frame is refused.
    bool sq;

    // Formats into a 512-byte buffer. vsnprintf truncates longer texts rather than overrunning.
    void Tracef(const char* fmt, ...) const __attribute__((format(printf, 2, 3)))
    {
        char t[512];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(t, sizeof t, fmt, ap);
        va_end(ap);
        sink.Trace(t);
    }
    // Parse traces need both the parse and the receive switches.
    bool ParseOn() const { return ctx.tr.parse && ctx.tr.recv; }
    uint8_t fun() const { return f[p]; }
    uint8_t inf() const { return f[p + 1]; }
    // A value's trace (when wanted for its tag), then its write.
    void Put(const Value& v, const char* text) const
    {
        // The trace is filtered; the write is not. When parse tracing is on, a value is traced if
        // all receptions are wanted or the sink monitors that value. Sink::Write runs in every
        // case.
        if (ParseOn() && (ctx.tr.allRecv || sink.Monitored(v)))
            sink.Trace(text);
        sink.Write(v);
    }
    // Zero-initialised, so element, flags, gin, time and ms stay 0 unless a decoder sets them.
    Value Base(uint8_t kind, uint8_t function) const
    {
        Value v = {};
        v.kind = kind;
        v.function = function;
        v.fun = fun();
        v.inf = inf();
        return v;
    }
    // CP32 at q: the time and its milliseconds.
    void Time32(unsigned q, Value& v, uint8_t* h, uint8_t* m, uint16_t* ms, uint8_t* su) const
    {
        *ms = static_cast<uint16_t>(f[q] | f[q + 1] << 8);
        *m = f[q + 2] & 0x3F;
        *h = f[q + 3] & 0x1F;
        *su = (f[q + 3] & 0x80) ? 1 : 0;
        // The 16-bit little-endian field carries seconds times 1000 plus milliseconds. For bytes
        // 0x39 0x30, ms is 12345: Time4 receives 12345, and v.ms keeps 345. Minutes are masked to
        // 6 bits and hours to 5; bit 7 of the hour octet becomes su.
        v.time = sink.Time4(*h, *m, *ms, *su);
        v.ms = static_cast<uint16_t>(*ms % 1000);
    }
};

// Big-endian, unlike the little-endian time and measurand words. RET, FAN, GIN and the 2-byte
// generic items go through it.
uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// DPI of types 1 and 2, the whole octet compared.
void Dpi(uint8_t dpi, Value& v, const char** mark)
{
    *mark = "";
    // The whole octet is compared, with no mask. DPI 1 gives 0 and DPI 2 gives 1. 0 and 3 are
    // marked with flags 2. Any other octet, such as 0x81, passes through raw as the value (129).
    switch (dpi) {
    case 1: v.value = 0; break;
    case 2: v.value = 1; break;
    case 0: v.value = 0; v.flags = 2; *mark = "(НС=0)"; break;
    case 3: v.value = 1; v.flags = 2; *mark = "(НС=3)"; break;
    default: v.value = dpi; break;
    }
}

// Types 1 and 2: the first object only.
void Message(const Rx& r, bool relative)
{
    // Only the first object is decoded, although the length check admits n of them.
    const uint8_t type = relative ? 2 : 1;
    Value v = r.Base(KIND_TS, type);
    // The DPI follows FUN and INF. Type 1 then has its 4-byte time at p+3; type 2 first has RET at
    // p+3 and FAN at p+5, and its time at p+7. The SIN octet follows the time in both.
    const unsigned q = r.p + 2;
    const char* mark;
    Dpi(r.f[q], v, &mark);
    uint16_t ret = 0, fan = 0;
    unsigned t = q + 1;
    if (relative) {
        ret = Be16(r.f + q + 1);
        fan = Be16(r.f + q + 3);
        t = q + 5;
    }
    uint8_t h, m, su;
    uint16_t ms;
    r.Time32(t, v, &h, &m, &ms, &su);
    const uint8_t sin = r.f[t + 4];
    char text[320];
    int k = snprintf(text, sizeof text, "Прм ТС Тип:%d/%d/%d КП:%d Адр:%d/%d Зн-е:%d/%02X%s Время %d:%d:%d.%d/%d", type,
                     r.cot, sin, static_cast<int>(r.ca), v.fun, v.inf, static_cast<int>(v.value), 0, mark, h, m,
                     ms / 1000, ms % 1000, su);
    // RET and FAN are appended only when the first text fitted whole. k is the untruncated length,
    // so k ≥ sizeof text would point past the buffer.
    if (relative && k > 0 && static_cast<size_t>(k) < sizeof text)
        snprintf(text + k, sizeof text - k, " RET:%d FAN:%d", ret, fan);
    r.Put(v, text);
}

void Type1(const Rx& r) { Message(r, false); }
void Type2(const Rx& r) { Message(r, true); }

// Types 3 and 9: every measurand, the whole word with bits 0-2 as flags.
void Measurands(const Rx& r, uint8_t type)
{
    // Each measurand is a little-endian word at p+2+2i. element is its index. value keeps the
    // whole word, flag bits included: w = 0x1235 gives value 4661 and flags 5.
    for (unsigned i = 0; i < r.n; ++i) {
        const uint8_t* at = r.f + r.p + 2 + 2 * i;
        const uint16_t w = static_cast<uint16_t>(at[0] | at[1] << 8);
        Value v = r.Base(KIND_TI, type);
        v.element = static_cast<int32_t>(i);
        v.value = w;
        v.flags = w & 0x07;
        char text[200];
        snprintf(text, sizeof text, "Прм ТИ Тип:%d/%d КП:%d Адр:%d/%d/%d Зн-е:%d/%02X", type, r.cot,
                 static_cast<int>(r.ca), v.fun, v.inf, v.element, w, v.flags);
        r.Put(v, text);
    }
}
void Type3(const Rx& r) { Measurands(r, 3); }
void Type9(const Rx& r) { Measurands(r, 9); }

// Layout after FUN and INF: a 4-byte float, RET and FAN (big-endian), then a 4-byte time. That is
// 14 bytes, matching the row's 12+2.
void Type4(const Rx& r)
{
    Value v = r.Base(KIND_TI, 4);
    const unsigned q = r.p + 2;
    v.value = iec101::GetFloat(r.f + q);
    const uint16_t ret = Be16(r.f + q + 4), fan = Be16(r.f + q + 6);
    uint8_t h, m, su;
    uint16_t ms;
    r.Time32(q + 8, v, &h, &m, &ms, &su);
    char text[240];
    snprintf(text, sizeof text, "Прм ТИ Тип:4/%d КП:%d Адр:%d/%d Зн-е:%-9.3f Время %d:%d:%d.%d/%d RET:%d FAN:%d", r.cot,
             static_cast<int>(r.ca), v.fun, v.inf, v.value, h, m, ms / 1000, ms % 1000, su, ret, fan);
    r.Put(v, text);
}

// Octets from the wire in a trace: printable ASCII, else '.'.
char Shown(uint8_t c) { return c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.'; }

// Trace only: no value is written, so with parse tracing off the frame has no effect.
void Type5(const Rx& r)
{
    if (!r.ParseOn())
        return;
    // The octet at p+2 is skipped. Eight octets shown as ASC and four more shown as dop follow it,
    // giving the row's 2+13 bytes.
    const uint8_t* a = r.f + r.p + 3;
    char asc[9], dop[5];
    for (int i = 0; i < 8; ++i)
        asc[i] = Shown(a[i]);
    asc[8] = 0;
    for (int i = 0; i < 4; ++i)
        dop[i] = Shown(a[8 + i]);
    dop[4] = 0;
    r.Tracef("Прм ТС Тип:5/%d/%d/%d КП:%d ASC=<%s> dop=<%s>", r.cot, r.fun(), r.inf(), static_cast<int>(r.ca), asc,
             dop);
}

// A 7-byte CP56 time follows FUN and INF; its year is printed as an offset from 2000.
void Type6(const Rx& r)
{
    if (r.ParseOn()) {
        const iec101::Cp56 t = iec101::GetCp56(r.f + r.p + 2);
        r.Tracef("Прм <Синхронизация времени>. Тип:6/%d КП:%d. Адр:%d/%d. %02d/%02d/%04d %02d:%02d:%02d.%03d/%d", r.cot,
                 static_cast<int>(r.ca), r.fun(), r.inf(), t.day, t.month, t.year + 2000, t.hour, t.minute,
                 t.ms / 1000, t.ms % 1000, t.su);
    }
    // Only cause 8 reports the synchronisation as done. Other causes are just traced.
    if (r.cot == 8)
        r.sink.Done(DONE_SYNC);
}

// The octet after FUN and INF is printed as SCN.
void Type8(const Rx& r)
{
    if (r.ParseOn())
        r.Tracef("Прм Команда опроса объекта Тип:8/%d/%d/%d КП:%d SCN:%d", r.cot, r.fun(), r.inf(),
                 static_cast<int>(r.ca), r.f[r.p + 2]);
    // Cause 10 (end of general interrogation) completes the interrogation.
    if (r.cot == 10)
        r.sink.Done(DONE_GI);
}

// Only the first data set after the header is read; NGD is traced but not used as a count. Header:
// RII p+2, NGD p+3, big-endian GIN p+4, KOD p+6, data type p+7, size p+8, count in the low 7 bits
// of p+9. Data starts at p+10.
void Type10(const Rx& r)
{
    const unsigned p = r.p;
    const uint8_t rii = r.f[p + 2], ngd = r.f[p + 3];
    const uint16_t gin = Be16(r.f + p + 4);
    const uint8_t kod = r.f[p + 6], type = r.f[p + 7], size = r.f[p + 8], count = r.f[p + 9] & 0x7F;
    const RxSwitches& tr = r.ctx.tr;
    if (tr.diag && tr.recv) {
        const char* k = KodText(kod);
        const char* g = GddTypeText(type);
        if (k)
            r.Tracef(k, kod);
        if (g)
            r.Tracef(g, type);
    }
    // Unknown KOD or type values are reported whenever the error switch is on, whether or not
    // receive tracing is on.
    if (tr.error && !KodText(kod))
        r.Tracef("Неизвестный Вид описания:%d", kod);
    if (tr.error && !GddTypeText(type))
        r.Tracef("Неизвестный Тип групповых данных:%d", type);
    char head[200];
    snprintf(head, sizeof head, "Прм Групповая информация Тип:10/%d/%d/%d КП:%d RII:%d NGD:%d GIN:0x%04X KOD:%d. Не обрабатываю DataType:%d/%d",
             r.cot, r.fun(), r.inf(), static_cast<int>(r.ca), rii, ngd, gin, kod, type, size);
    // Three data forms are decoded: packed bits (type 2, any size), 2-byte unsigned (type 3, size
    // 2) and 4-byte float (type 7, size 4).
    const bool decodable = type == 2 || (type == 3 && size == 2) || (type == 7 && size == 4);
    if (decodable) {
        // DecodeAsdu checked only L ≥ p+10; here the length must be exact. For type 2, size 1,
        // count 10: 2 data bytes, so want is p+12.
        const unsigned want = p + 10 + GddDataLength(type, size, count);
        if (r.L != want) {
            if (tr.error) {
                if (type == 2)
                    r.Tracef("%s Number:%d", head, count);
                else
                    r.sink.Trace(head);
                r.Tracef("Несоответствие длины кадра и Объектов информации:%d/%d", r.L, want);
            }
        } else {
            const uint8_t* d = r.f + p + 10;
            // A bit string yields size×count single bits, low bit first in each byte. Item 9 is
            // bit 1 of d[1].
            const unsigned items = type == 2 ? static_cast<unsigned>(size) * count : count;
            for (unsigned i = 0; i < items; ++i) {
                Value v = r.Base(type == 2 ? KIND_TS : KIND_TI, 10);
                v.element = static_cast<int32_t>(i);
                v.gin = gin;
                char text[240];
                if (type == 2) {
                    v.value = (d[i / 8] >> (i % 8)) & 1;
                    snprintf(text, sizeof text, "Прм Групповая информация. ТС(%d) Тип:10/%d КП:%d Адр:%d/%d/%d Зн-е:%d", 2,
                             r.cot, static_cast<int>(r.ca), v.fun, v.inf, v.element, static_cast<int>(v.value));
                } else if (type == 3) {
                    const uint16_t w = Be16(d + 2 * i);
                    v.value = w;
                    snprintf(text, sizeof text,
                             "Прм Групповая информация. ТИ(%d) Тип:10/%d КП:%d Адр:%d/%d/%d GIN:0x%04X Зн-е:0x%04X", 3,
                             r.cot, static_cast<int>(r.ca), v.fun, v.inf, v.element, gin, w);
                } else {
                    v.value = iec101::GetFloat(d + 4 * i);
                    snprintf(text, sizeof text,
                             "Прм Групповая информация. ТИ(%d) Тип:10/%d КП:%d Адр:%d/%d/%d GIN:0x%04X Зн-е:%-9.3f", 7,
                             r.cot, static_cast<int>(r.ca), v.fun, v.inf, v.element, gin, v.value);
                }
                r.Put(v, text);
            }
        }
    } else if (type == 3 || type == 7) {
        if (tr.error) {
            r.sink.Trace(head);
            r.Tracef("Прм Групповая информация Тип:10. Не обрабатываю. Некорректный DataSize:%d", size);
        }
    } else if (r.ParseOn()) {
        r.sink.Trace(head);
    }
    // answered, whatever of it could be decoded
    if (r.cot == 42)
        r.sink.Done(DONE_GIN);
}

// One row per accepted ASDU type. It gives the expected SQ bit and the expected length, L = p +
// perObject·n + fixed.
struct Row {
    uint8_t type;
    bool sq;              // the SQ bit the type comes with
    uint8_t perObject;    // L = p + perObject * n + fixed
    uint8_t fixed;
    // When set, n = 0 is refused even if the length would match.
    bool needsObject;     // a count of 0 is refused
    const char* sqText;
    void (*decode)(const Rx&);
};

// Types 3 and 9 expect SQ = 0; all the others expect SQ = 1. Type 6 has perObject 0, so its length
// is p+9 whatever n is.
const Row kRows[] = {
    {1, true, 6, 2, true, "Прм Тип:1/%d КП:%d. bSQ==0. Не обрабатываю", Type1},
    {2, true, 10, 2, true, "Прм Тип:2/%d КП:%d. bSQ==0. Не обрабатываю", Type2},
    {3, false, 2, 2, false, "Прм Тип:3/%d КП:%d. bSQ==0. Не обрабатываю", Type3},
    {4, true, 12, 2, true, "Прм Тип:4/%d КП:%d. bSQ==0. Не обрабатываю", Type4},
    {5, true, 13, 2, true, "Прм Тип:5/%d КП:%d. bSQ==0. Не обрабатываю", Type5},
    {6, true, 0, 9, false, "Прм Тип:6/%d КП:%d. bSQ==0. Не обрабатываю", Type6},
    {8, true, 1, 2, true, "Прм Команда опроса объекта Тип:8/%d КП:%d. bSQ==0. Не обрабатываю", Type8},
    {9, false, 2, 2, false, "Прм Тип:9/%d КП:%d. bSQ==0. Не обрабатываю", Type9},
    // the generic data set's own length is checked by its decoder
    {10, true, 0, 10, false, "Прм Групповая информация Тип:10/%d КП:%d. bSQ==0. Не обрабатываю", Type10},
};

// Linear search. Types absent from the table, such as 7, give nullptr.
const Row* Find(uint8_t type)
{
    for (const Row& r : kRows)
        if (r.type == type)
            return &r;
    return nullptr;
}

}  // namespace

// True only for the types listed in kRows.
bool IsDecoded(uint8_t type) { return Find(type) != nullptr; }

// A bit string rounds up to whole bytes: size 1, count 10 gives (10+7)/8 = 2. Otherwise it is
// size×count, e.g. 4×3 = 12.
unsigned GddDataLength(uint8_t type, uint8_t size, uint8_t count)
{
    if (type == 2)
        return (static_cast<unsigned>(size) * count + 7) / 8;
    return static_cast<unsigned>(size) * count;
}

// The return value is inverted: false means the cause is known and decoding may go on. true means
// it is unknown, after the sink's cause has been reset.
bool CauseOfTransIn(const Ctx& ctx, Sink& sink, uint16_t cot, bool trace)
{
    struct CauseRow {
        uint8_t cot;
        const char* text;
    };
    static const CauseRow kCauses[] = {
        {1, "Прм Причина прд. <Спорадическая>"},
        {2, "Прм Причина прд. <Циклическая>"},
        {3, "Прм Причина прд. <Сброс бита счета кадров (FCB)>"},
        {4, "Прм Причина прд. <Сброс подсистемы связи (CU)>"},
        {5, "Прм Причина прд. <Старт/рестарт>"},
        {6, "Прм Причина прд. <Включение питания>"},
        {7, "Прм Причина прд. <Тестовый режим>"},
        {8, "Прм Причина прд. <Синхронизация времени>"},
        {9, "Прм Причина прд. <Общий опрос>"},
        {10, "Прм Причина прд. <Завершение общего опроса>"},
        {11, "Прм Причина прд. <Местная операция>"},
        {12, "Прм Причина прд. <Удаленная операция>"},
        {20, "Прм Причина прд. <Положительное подтверждение команды>"},
        {21, "Прм Причина прд. <Отрицательное подтверждение команды>"},
        {31, "Прм Причина прд. <Передача данных о неисправностях>"},
        {40, "Прм Причина прд. <Положительное подтверждение групповой команды записи>"},
        {41, "Прм Причина прд. <Отрицательное подтверждение групповой команды записи>"},
        {42, "Прм Причина прд. <Ответ правильными данными на групповую команду считывания>"},
        {43, "Прм Причина прд. <Ответ на групповую команду считывания данными, среди которых могут быть неправильные>"},
        {44, "Прм Причина прд. <Подтверждение групповой записи>"},
    };
    for (const CauseRow& c : kCauses) {
        if (c.cot != cot)
            continue;
        // A known cause is traced only when the caller asks for it and both the diag and receive
        // switches are on.
        if (trace && ctx.tr.diag && ctx.tr.recv)
            sink.Trace(c.text);
        return false;
    }
    if (ctx.tr.error) {
        char t[64];
        snprintf(t, sizeof t, "Неизвестная причина передачи:%d", cot);
        sink.Trace(t);
    }
    // Runs for every cause not in the table, whether or not it was traced.
    sink.ResetCause();
    return true;
}

// false means the frame was too short to reach the objects or its type has no row. true means this
// function handled it, including every refusal.
bool DecodeAsdu(const Ctx& ctx, Sink& sink, const uint8_t* frame, uint8_t L, uint16_t cot)
{
    const iec101::AsduFormat& fmt = ctx.fmt;
    if (L < fmt.ioaPos())
        return false;
    const Row* row = Find(iec101::GetType(frame, L, fmt));
    if (!row)
        return false;
    const uint8_t vsq = iec101::GetVsq(frame, L, fmt);
    // n is the low 7 bits of VSQ, so at most 127 objects.
    Rx r{ctx, sink, frame, L, cot, fmt.ioaPos(), iec101::GetAddrKp(frame, L, fmt), static_cast<uint8_t>(vsq & 0x7F),
         (vsq & 0x80) != 0};
    // The cause is checked before SQ and length. An unknown cause decodes nothing and is followed
    // by ClassPoll.
    if (CauseOfTransIn(ctx, sink, cot, true)) {
        sink.ClassPoll();
        return true;
    }
    if (r.sq != row->sq) {
        if (ctx.tr.error && ctx.tr.recv)
            r.Tracef(row->sqText, cot, static_cast<int>(r.ca));
        return true;
    }
    // With p = 6, type 3 and n = 4: 6 + 2·4 + 2 = 16.
    const unsigned want = r.p + row->perObject * static_cast<unsigned>(r.n) + row->fixed;
    // a count of 0 leaves nothing to decode: the first object would come
    // from bytes past the frame
    const bool bad = row->type == 10 ? L < want : (L != want || (row->needsObject && r.n == 0));
    if (bad) {
        if (ctx.tr.error)
            r.Tracef(kLengthText, L, want);
        return true;
    }
    row->decode(r);
    return true;
}

// Index 11 and any kod ≥ 24 give nullptr; Type10 reports those as unknown. Each text takes one %d.
const char* KodText(uint8_t kod)
{
    static const char* const kTexts[24] = {
        "Прм Вид описания:%d <Вид не определен>",
        "Прм Вид описания:%d <Текущее значение>",
        "Прм Вид описания:%d <Значение по умолчанию>",
        "Прм Вид описания:%d <Диапазон>",
        "Прм Вид описания:%d <Резерв>",
        "Прм Вид описания:%d <Точность>",
        "Прм Вид описания:%d <Коэффициент>",
        "Прм Вид описания:%d <Процентный предел>",
        "Прм Вид описания:%d <Перечисление>",
        "Прм Вид описания:%d <Размерность>",
        "Прм Вид описания:%d <Описание>",
        nullptr,
        "Прм Вид описания:%d <Элемент, содержащий пароль>",
        "Прм Вид описания:%d <Только для чтения>",
        "Прм Вид описания:%d <Только для записи>",
        "Прм Вид описания:%d <Резерв>",
        "Прм Вид описания:%d <Резерв>",
        "Прм Вид описания:%d <Резерв>",
        "Прм Вид описания:%d <Резерв>",
        "Прм Вид описания:%d <Соответствующий тип функции и номер информации>",
        "Прм Вид описания:%d <Соответствующее событие>",
        "Прм Вид описания:%d <Перечислимый текстовый массив>",
        "Прм Вид описания:%d <Перечислимый массив значений>",
        "Прм Вид описания:%d <Связанный элемент>",
    };
    return kod < 24 ? kTexts[kod] : nullptr;
}

// Types ≥ 25 give nullptr; Type10 reports those as unknown.
const char* GddTypeText(uint8_t type)
{
    static const char* const kTexts[25] = {
        "Прм Тип групповых данных:%d <Нет данных>",
        "Прм Тип групповых данных:%d <Строка байтов ASCII := OS8[1..8]>",
        "Прм Тип групповых данных:%d <Упакованная строка битов := BS1>",
        "Прм Тип групповых данных:%d <Целое число без знака UI>",
        "Прм Тип групповых данных:%d <Целое число I>",
        "Прм Тип групповых данных:%d <Число с фиксированной запятой без знака UF>",
        "Прм Тип групповых данных:%d <Число с фиксированной запятой F>",
        "Прм Тип групповых данных:%d <R32.23 := короткое действительное IEEE 754>",
        "Прм Тип групповых данных:%d <R64.53 := действительное IEEE 754>",
        "Прм Тип групповых данных:%d <Двухэлементная информация>",
        "Прм Тип групповых данных:%d <Одноэлементная информация>",
        "Прм Тип групповых данных:%d <Двухэлементная информация с индикацией переходного состояния и ошибки := UI2[1..2]>",
        "Прм Тип групповых данных:%d <Измеряемая величина с описателем качества>",
        "Прм Тип групповых данных:%d <Резерв>",
        "Прм Тип групповых данных:%d <Время в двоичном коде>",
        "Прм Тип групповых данных:%d <Номер группового идентификатора>",
        "Прм Тип групповых данных:%d <Относительное время>",
        "Прм Тип групповых данных:%d <Тип функции и номер информации := CP16{TYP, INF}>",
        "Прм Тип групповых данных:%d <Сообщение с меткой времени := CP48{DPI, RES, TIME, SIN}>",
        "Прм Тип групповых данных:%d <Сообщение о состоянии с меткой времени с относительным временем := CP80{DPI, RES, RET, FAN, TIME, SIN}>",
        "Прм Тип групповых данных:%d <Измеряемая величина с меткой времени с относительным временем := CP96{VAL, RET, FAN, TIME]>",
        "Прм Тип групповых данных:%d <Номер внешнего текста  :=UIi>",
        "Прм Тип групповых данных:%d <Групповой ответный код GRC>",
        "Прм Тип групповых данных:%d <Структура данных :=CPii{(GDD, GID)}>",
        "Прм Тип групповых данных:%d <Индекс>",
    };
    return type < 25 ? kTexts[type] : nullptr;
}

// Text for a sent cause. 20 and 31 share one text; any other cause gives nullptr.
const char* CauseOutText(uint16_t cot)
{
    switch (cot) {
    case 8: return "Прд Причина прд. <Синхронизация времени>";
    case 9: return "Прд Причина прд. <Инициализация общего опроса>";
    case 20:
    case 31: return "Прд Причина прд. <Общая команда>";
    case 40: return "Прд Причина прд. <Групповая команда записи>";
    case 42: return "Прд Причина прд. <Групповая команда считывания>";
    default: return nullptr;
    }
}

}  // namespace iec103
