// Framing objects: transport writes and reads, and the traces of the wire readers' verdicts.
#include "Framing.h"

#include <string.h>

#include "CommPrgMB.h"
#include "DevScr.h"

using mbwire::Answer;
using mbwire::Verdict;

// Carries frames between the framing objects and the host transport, and turns the wire readers'
// verdicts into traces. The master readers wrap the object in a ChanSource, so mbwire reads
// through RdDataChanal under one t1 deadline. A valid answer is then kept in m_buf through
// ReaderVerdict (RTU, ASCII) or Keep (TCP). The slave objects read whatever waits: RtuS up to a
// silence, TcpS as an appended stream that Consume trims. They answer with FunWr, which fills in
// the CRC or the MBAP length before WrDataChanal sends the frame.
CDevChanMB::CDevChanMB(kvoLine* line, kvoSrvInterface* srv, _T_MB* block, CDevScr* scr, CCommPrgMB* prg)
    : m_srv(srv), m_line(line), hostDriver(nullptr), m_scr(scr), m_prg(prg), m_pT(block)
{
    memset(m_buf, 0, sizeof m_buf);
}

bool CDevChanMB::TrError() const
{
    return m_prg->m_bTrError != 0;
}

void CDevChanMB::Dump(const uint8_t* p, int n)
{
    if (n > 0)
        m_scr->DataToScr(p, static_cast<unsigned short>(n));
}

void CDevChanMB::TracePiece(const uint8_t* p, int n)
{
    if (n > 0 && m_prg->m_bTrChannel && m_prg->m_bTrRecv) {
        m_scr->AddToScrF(KVO_TRACE_INFO, "Принято %d байт:", n);
        Dump(p, n);
    }
}

// Returns a.length unchanged, which a master's ReadAnswer passes on as the answer's length.
int CDevChanMB::Keep(const Answer& a)
{
    memcpy(m_buf, a.bytes, static_cast<size_t>(a.length));
    return a.length;
}

// Every verdict but Ok yields 0, so callers read 0 as no usable answer. For WrongUnit the unit is
// passed twice: once for the text's unit and once as the unit waited for, before the unit
// received.
int CDevChanMB::ReaderVerdict(const Answer& a, const ReaderTexts& t, int unit, int function)
{
    const bool err = TrError();
    // the texts' arguments are the same in both readers; a text may show fewer
    switch (a.verdict) {
    case Verdict::Ok:
        return Keep(a);
    case Verdict::ShortHead:
        if (err)
            m_scr->AddToScrF(KVO_TRACE_ERROR, t.shortHead, unit, a.got);
        return 0;
    case Verdict::WrongUnit:
        if (err) {
            m_scr->AddToScrF(KVO_TRACE_ERROR, t.wrongUnit, unit, unit, a.unit);
            // t.head is 3 in the RTU texts and 7 in the ASCII ones.
            Dump(a.raw, t.head);
        }
        return 0;
    case Verdict::Length:
        if (err) {
            m_scr->AddToScrF(KVO_TRACE_ERROR, t.length, unit, a.expected, a.field);
            // A length verdict dumps every byte that arrived, a.got of them.
            Dump(a.raw, a.got);
        }
        return 0;
    case Verdict::ShortRest:
        if (err)
            m_scr->AddToScrF(KVO_TRACE_ERROR, t.shortRest, unit, a.got);
        return 0;
    case Verdict::BadCheck:
        if (err)
            m_scr->AddToScrF(KVO_TRACE_ERROR, t.badCheck, unit, a.checkRx, a.checkCalc);
        return 0;
    case Verdict::OtherFunction:
        if (err) {
            m_scr->AddToScrF(KVO_TRACE_ERROR, t.other, unit, function, a.function);
            Dump(a.raw, t.head);
        }
        return 0;
    default:
        // traced by the reader: exception, bad start
        return 0;
    }
}

// With no writable driver the result is n != 0, which is failure for any nonempty frame. A short
// write or a negative result also counts as failure. The trace shows n and appears for any
// positive w.
bool CDevChanMB::WrDataChanal(const uint8_t* frame, int n)
{
    if (!hostDriver || !(kvoDriverState(hostDriver) & KVO_DRV_WRITE))
        return n != 0;
    const int w = m_srv->DriverWrite(hostDriver, frame, n, 0);
    if (w > 0 && m_prg->m_bTrChannel && m_prg->m_bTrSend) {
        m_scr->AddToScrF(KVO_TRACE_INFO, "Записано %d байт:", n);
        Dump(frame, n);
    }
    return w != n;
}

int CDevChanMB::RdDataChanal(uint8_t* buf, int n)
{
    if (!hostDriver || n <= 0)
        return 0;
    // The deadline is set once from t1, so partial reads share one budget. With t1 1000, a first
    // read that returns after 300 ms leaves about 700 ms for the next.
    const int64_t deadline = m_prg->GetNewMS64(m_pT->t1);
    int got = 0;
    for (;;) {
        int64_t left = deadline - m_prg->GetNewMS64(0);
        if (left < 0)
            left = 0;
        // Each wait is capped at 60000 ms to fit an int; a longer remainder is spent over several
        // reads.
        const int r = m_srv->DriverRead(hostDriver, buf + got, n - got, static_cast<int>(left > 60000 ? 60000 : left));
        if (r > 0)
            got += r > n - got ? n - got : r;
        // A read made with left at 0 still runs once, so bytes already waiting at the deadline are
        // taken before returning.
        if (got >= n || left == 0)
            return got;
        if (r <= 0) {
            // an early empty read: a transport that failed ends the wait
            m_srv->DriverPoll(hostDriver);
            const uint32_t st = kvoDriverState(hostDriver);
            // An error flag, or a driver no longer active, returns what came; otherwise the loop
            // waits again until the deadline.
            if ((st & KVO_DRV_ERROR) || !(st & KVO_DRV_ACTIVE))
                return got;
        }
    }
}

int CDevChanMB::Flush()
{
    if (!hostDriver)
        return 0;
    uint8_t buf[1024];
    int total = 0;
    // bounded: a peer that floods is read again before the next request
    for (int i = 0; i < 16; ++i) {
        const int r = m_srv->DriverRead(hostDriver, buf, sizeof buf, 0);
        if (r <= 0)
            break;
        total += r;
        if (m_prg->m_bTrError) {
            m_scr->AddToScrF(KVO_TRACE_INFO, "Холостая вычитка. Принято %d байт:", r);
            Dump(buf, r);
        }
    }
    return total;
}

int CDevTcpMB::RdDataChanal(uint8_t* buf, int n)
{
    // Same read as the base; the whole result is traced as one piece, and a zero count traces
    // nothing.
    const int got = CDevChanMB::RdDataChanal(buf, n);
    TracePiece(buf, got);
    return got;
}

// ---- RTU -------------------------------------------------------------------------

uint16_t CDevRtuM::CalkCRC_16(uint8_t* bytes, int n, bool append)
{
    // A count below 1 computes over no bytes. With append the low byte goes to bytes[n] and the
    // high byte to bytes[n + 1], so the buffer needs n + 2 bytes.
    const uint16_t crc = mbwire::Crc16(bytes, n > 0 ? static_cast<size_t>(n) : 0);
    if (append) {
        bytes[n] = static_cast<uint8_t>(crc);
        bytes[n + 1] = static_cast<uint8_t>(crc >> 8);
    }
    return crc;
}

int CDevRtuM::RdDataChanalRtu(int expected, int unit, int function)
{
    // The texts follow the order of ReaderTexts' fields; the last value, 3, is the number of head
    // bytes dumped for wrong-unit and other-function verdicts.
    static const ReaderTexts kTexts = {
        "КП:%d. Ошибка чтения. Принято:%d байт",
        "КП:%d. Принята информация не с того устройства. Ждали:%d Пришло:%d",
        "КП:%d. Ошибка. Заказано:%d байт. Принято:%d байт",
        "КП:%d. Ошибка чтения. Принят:%d байт",
        "КП:%d. Принята посылка с неправильным CRC",
        "КП:%d. Принята информация не на запрос. Ждали:%d Пришло:%d",
        3,
    };
    ChanSource src(this);
    Answer a;
    mbwire::ReadRtuAnswer(src, expected, static_cast<uint8_t>(unit), static_cast<uint8_t>(function), &a);
    // A frame with a bad CRC is still dumped under the receive trace before ReaderVerdict traces
    // the CRC error.
    if ((a.verdict == Verdict::Ok || a.verdict == Verdict::BadCheck) && m_prg->m_bTrChannel && m_prg->m_bTrRecv) {
        m_scr->AddToScrF(KVO_TRACE_INFO, "КП:%d. Принято:%d байт:", unit, a.got);
        Dump(a.raw, a.got);
    }
    if (a.verdict == Verdict::Exception && TrError()) {
        m_scr->AddToScrF(KVO_TRACE_ERROR, "КП:%d. Принят код ошибки. Ждали:0x%0X Пришло:0x%X. Код ошибки:%d", unit,
                         function, a.function, a.code);
        // An exception answer carries the unit, the function with its high bit set and the code,
        // hence the 3 bytes.
        Dump(a.raw, 3);
    }
    return ReaderVerdict(a, kTexts, unit, function);
}

int CDevRtuS::ReadChunk()
{
    if (!hostDriver)
        return 0;
    // The first read does not wait, so an idle port returns 0 at once. Each chunk starts again at
    // m_buf[0], over the previous one.
    int got = m_srv->DriverRead(hostDriver, m_buf, MB_FRAME_BUF, 0);
    if (got <= 0)
        return 0;
    while (got < MB_FRAME_BUF) {
        // Each later read waits up to m_silenceMs. With 2 ms, bytes arriving 1 ms apart join one
        // chunk, while a gap longer than 2 ms ends it.
        const int r = m_srv->DriverRead(hostDriver, m_buf + got, MB_FRAME_BUF - got, m_silenceMs);
        if (r <= 0)
            break;   // a silence ends the frame (or the port failed)
        got += r;
    }
    TracePiece(m_buf, got);
    return got;
}

int CDevRtuS::FunWr(uint8_t* answer, int n)
{
    // With n 0 the length comes from the byte count. Byte 2 = 4 gives 7 bytes (unit, function,
    // count, 4 data), then 9 with the CRC. The buffer needs len + 2 bytes.
    const int len = n ? n : answer[2] + 3;
    CalkCRC_16(answer, len, true);
    if (WrDataChanal(answer, len + 2)) {
        if (TrError())
            m_scr->AddToScrF(KVO_TRACE_ERROR, "КП:%d. Ошибка записи в канал", static_cast<int>(m_pT->addressUnit));
        return 1;
    }
    return 0;
}

int CDevRtuS::FunWrErr(uint8_t* answer)
{
    // The exception code must already be at byte 2; the function's high bit is set, and 3 bytes
    // plus the CRC go out.
    answer[1] = static_cast<uint8_t>(answer[1] | 0x80);
    return FunWr(answer, 3);
}

// ---- ASCII ---------------------------------------------------------------------------

int CDevAscii::RdDataChanalAscii(int expected, int unit, int function)
{
    // The last value, 7, is the number of raw characters dumped from the frame's start for
    // wrong-unit and other-function verdicts.
    static const ReaderTexts kTexts = {
        "КП:%d. Ошибка чтения. Принято:%d байт",
        "КП:%d. Принята информация не с того устройства. Ждали:%d Пришло:%d",
        "КП:%d. Ошибка! Заказано:%d байт. Принято:%d байт",
        "КП:%d. Ошибка чтения",
        "КП:%d. Принята посылка с неправильным CRC. CRC_прием.:0x%04x  CRC_расч.:0x%04x",
        "КП:%d. Принята информация не на запрос. Ждали:%d Пришло:%d",
        7,
    };
    ChanSource src(this);
    Answer a;
    mbwire::ReadAsciiAnswer(src, expected, static_cast<uint8_t>(unit), static_cast<uint8_t>(function), &a);
    const bool err = TrError();
    // Unlike RTU, this trace needs only the receive switch, not the channel switch.
    if ((a.verdict == Verdict::Ok || a.verdict == Verdict::BadCheck) && m_prg->m_bTrRecv) {
        m_scr->AddToScrF(KVO_TRACE_INFO, "КП:%d. Принято %d байт:", unit, a.got);
        Dump(a.raw, a.got);
    }
    if (a.verdict == Verdict::BadStart && err) {
        // raw[0] is the character that came where the ':' start marker (0x3A) was expected.
        m_scr->AddToScrF(KVO_TRACE_ERROR, "КП:%d. Неверное начало посылки. Ждали:0х3А Пришло:0x%02X", unit, a.raw[0]);
        Dump(a.raw, 7);
    }
    if (a.verdict == Verdict::Exception && err) {
        static const char* const kWhy[] = {
            "неизвестная ошибка",
            "функция не поддерживается",
            "задан адрес несуществующего регистра или он недоступен для чтения",
            "количество регистров задано неправильно",
            "неправильная контрольная сумма",
        };
        // Codes 1 to 4 pick their own text; any other code, 0 included, picks the unknown-error
        // text at index 0. Example: code 2 picks the third text, the unreadable or missing
        // register.
        const char* why = a.code >= 1 && a.code <= 4 ? kWhy[a.code] : kWhy[0];
        m_scr->AddToScrF(KVO_TRACE_ERROR, "КП:%d. Принят код ошибки. Ждали:0x%02X Пришло:0x%02X. Код ошибки:%d (%s)",
                         unit, function, a.function, a.code, why);
        Dump(a.raw, 7);
    }
    return ReaderVerdict(a, kTexts, unit, function);
}

// ---- TCP -----------------------------------------------------------------------------

int CDevTcpM::ReadAnswerTcp(const mbwire::Pdu& p, int expected, bool bBst, uint16_t transId)
{
    // Traces come in two groups. Short reads, exceptions and length errors are reported before the
    // diagnostic "Длина: OK" line. Transaction, unit and function mismatches are reported before
    // "Код функции OK". The length check compares the MBAP length field with expected - 6, the
    // bytes after the 6-byte MBAP head.
    ChanSource src(this);
    Answer a;
    mbwire::ReadTcpAnswer(src, expected, transId, p.unit, p.function, bBst, &a);
    CCommPrgMB* cp = m_prg;
    const bool err = cp->m_bTrError != 0;
    // The receive switch alone shows the length, transaction and function mismatches. Short reads,
    // exceptions and a wrong unit need the error switch.
    const bool errOrRecv = err || cp->m_bTrRecv;
    const bool diag = cp->m_bTrRecv && cp->m_bTrDiag;
    const int unit = p.unit;
    switch (a.verdict) {
    case Verdict::ShortHead:
    case Verdict::ShortRest:
        if (err) {
            m_scr->AddToScrF(KVO_TRACE_ERROR, "КП:%d. Ошибка чтения из канала. Заказано:%d байт. Принято:%d байт", unit,
                             expected, a.got);
            Dump(a.raw, a.got);
        }
        return 0;
    case Verdict::Exception:
        if (err) {
            m_scr->AddToScrF(KVO_TRACE_ERROR, "КП:%d. Из канала приняли <Ошибки запроса>. Код:%d", unit, a.code);
            Dump(a.raw, a.got);
        }
        return 0;
    case Verdict::Length:
        if (errOrRecv)
            m_scr->AddToScrF(KVO_TRACE_ERROR, "КП:%d. Прм Ошибка длины квитанции : %d/%d", unit, a.field,
                             expected - 6);
        return 0;
    default:
        break;
    }
    if (diag)
        m_scr->AddToScrF(KVO_TRACE_INFO, "КП:%d. Прм Длина: OK", unit);
    switch (a.verdict) {
    case Verdict::TransId:
        if (errOrRecv)
            m_scr->AddToScrF(KVO_TRACE_ERROR, "КП:%d. Прм Разные идентификаторы транзакции в квитанции и запросе:%d/%d",
                             unit, a.transRx, transId);
        return 0;
    case Verdict::WrongUnit:
        if (err)
            m_scr->AddToScrF(KVO_TRACE_ERROR,
                             "КП:%d. Разные номера КП в кадре и описателе канала:%d/%d. Не обрабатываю", unit, a.unit,
                             unit);
        return 0;
    case Verdict::FunctionError:
        if (errOrRecv)
            m_scr->AddToScrF(KVO_TRACE_ERROR, "КП:%d. Прм Код функции: с признаком ошибки:%02X", unit, a.function);
        return 0;
    case Verdict::OtherFunction:
        if (errOrRecv)
            m_scr->AddToScrF(KVO_TRACE_ERROR, "КП:%d. Прм Разные коды функции в квитанции и запросе:%02X/%02X", unit,
                             a.function, p.function);
        return 0;
    default:
        break;
    }
    if (diag)
        m_scr->AddToScrF(KVO_TRACE_INFO, "КП:%d. Прм Код функции OK:%02X", unit, a.function);
    // Reached only by a verdict none of the cases above took; the answer is copied into m_buf.
    return Keep(a);
}

int CDevTcpS::Fill()
{
    // Returns 0 both when nothing waits and when the buffer is full; only Consume frees space.
    if (!hostDriver || m_have >= MB_FRAME_BUF)
        return 0;
    const int r = m_srv->DriverRead(hostDriver, m_buf + m_have, MB_FRAME_BUF - m_have, 0);
    if (r <= 0)
        return 0;
    TracePiece(m_buf + m_have, r);
    m_have += r;
    return r;
}

void CDevTcpS::Consume(int n)
{
    // Shifts the rest of the stream down so the next request starts at m_buf[0]. With m_have 20
    // and n 12, 8 bytes move to the front. An n at or past m_have empties the stream.
    if (n >= m_have) {
        m_have = 0;
        return;
    }
    memmove(m_buf, m_buf + n, static_cast<size_t>(m_have - n));
    m_have -= n;
}

int CDevTcpS::FunWr(uint8_t* answer, int n)
{
    const bool bBst = m_pT->bBst != 0;
    int len = n;
    // The length field sits at bytes 4 and 5, and bBst picks its byte order. With n 0, byte count
    // 4 gives a length of 7 (unit, function, count, 4 data) and 13 bytes sent, 6 of them MBAP
    // head.
    if (n) {
        mbwire::Put16(answer + 4, static_cast<uint16_t>(n - 6), bBst);
    } else {
        mbwire::Put16(answer + 4, static_cast<uint16_t>(answer[8] + 3), bBst);
        len = answer[8] + 9;
    }
    if (WrDataChanal(answer, len)) {
        if (TrError())
            m_scr->AddToScrF(KVO_TRACE_ERROR, "КП:%d. Ошибка записи в канал", static_cast<int>(m_pT->addressUnit));
        return 1;
    }
    return 0;
}

int CDevTcpS::FunWrErr(uint8_t* answer)
{
    // Byte 7 is the function after the 7-byte head. Nine bytes are sent (head, function and code),
    // and the length field becomes 3.
    answer[7] = static_cast<uint8_t>(answer[7] | 0x80);
    return FunWr(answer, 9);
}
