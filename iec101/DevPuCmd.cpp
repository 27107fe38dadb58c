// Control station's command, interrogation and clock-synchronisation frames,
// and the handlers of the command and system ASDUs its stations send
// (confirmations, terminations, end of initialisation, a station's own
// interrogation, the time of a synchronised clock).
#include <string>

#include "CommPrg101.h"
#include "Delivery.h"
#include "DevPu.h"
#include "DevScr.h"
#include "KvoFormat.h"
#include "MonitorEncode.h"

namespace {

const uint8_t kNegative = 0x40;   // P/N in the cause octet

// Texts appended for a field of an element octet: (octet >> shift) & mask,
// texts[field - first] for first <= field < first + count, every set bit's
// text when byBits.
struct FieldTexts {
    uint8_t shift, mask, first, count, byBits;
    const char* const* texts;
};

void Append(std::string& t, uint8_t octet, const FieldTexts& f)
{
    if (!f.texts)
        return;
    const unsigned v = (octet >> f.shift) & f.mask;
    if (f.byBits) {
        for (unsigned i = 0; i < f.count; ++i)
            if (v & (1u << i))
                t += f.texts[i];
    } else if (v >= f.first && v - f.first < f.count) {
        t += f.texts[v - f.first];
    }
}

const char* const kCoi[] = {"Местное включение питания", "Местное ручное восстановление(загрузка исходных данных",
                            "Удаленный возврат в исходное состояние(загрузка исходных данных)"};
const char* const kQoi[] = {"Общий опрос ", "опрос гр.1 ", "опрос гр.2 "};
using iec101::kTextDcs;
using iec101::kTextFrz;
using iec101::kTextQrp;
using iec101::kTextQu;
using iec101::kTextRqt;
using iec101::kTextScsRun;
using iec101::kTextSeRun;

const FieldTexts kNone = {0, 0, 0, 0, 0, nullptr};

// The receive trace of a command or system ASDU: its head (arguments by
// `args`) and the texts of its element octet.
enum HeadArgs : uint8_t {
    HA_COMMAND,   // link, common address, object address, cause (+ 64 with P/N)
    HA_STATION,   // link, common address, object address
    HA_CAUSE,     // cause, link, common address, object address
};
struct RecvRow {
    uint8_t type;
    uint8_t args;
    bool anyAddress;   // written whatever the monitored receive list says
    const char* head;
    FieldTexts texts[3];
};
const RecvRow kRecv[] = {
    {45, HA_COMMAND, false, "Прм Команда ТУ. КП:%d/%d. Адр:%d. Причина:%d. ",
     {{7, 1, 0, 2, 0, kTextSeRun}, {0, 1, 0, 2, 0, kTextScsRun}, {2, 0x1F, 1, 3, 0, kTextQu}}},
    {46, HA_COMMAND, false, "Прм Команда ТУ. КП:%d/%d. Адр:%d. Причина:%d. ",
     {{7, 1, 0, 2, 0, kTextSeRun}, {0, 3, 0, 4, 0, kTextDcs}, {2, 0x1F, 1, 3, 0, kTextQu}}},
    {70, HA_STATION, false, "Прм Информация о конце инициализации на КП:%d/%d. Адр:%d ",
     {{0, 0x07, 0, 3, 1, kCoi}, kNone, kNone}},
    {100, HA_CAUSE, true, "Прм Тип:100/%d. КП:%d/%d. Адр:%d. ", {{0, 0xFF, 20, 3, 0, kQoi}, kNone, kNone}},
    {101, HA_STATION, false, "Прм Команда опроса объекта. КП:%d/%d. Адр:%d ",
     {{0, 0x1F, 0, 6, 0, kTextRqt}, {6, 0x03, 0, 4, 0, kTextFrz}, kNone}},
    {102, HA_STATION, false, "Прм Команда чтения конкретного объекта. КП:%d/%d. Адр:%d.", {kNone, kNone, kNone}},
    {105, HA_STATION, false, "Прм Команда установки процесса в исходное состояние. КП:%d/%d. Адрес:%d ",
     {{0, 0xFF, 1, 2, 0, kTextQrp}, kNone, kNone}},
};

const RecvRow* RecvRowOf(uint8_t type)
{
    for (const RecvRow& r : kRecv)
        if (r.type == type)
            return &r;
    return nullptr;
}

}  // namespace

// ---- builders ------------------------------------------------------------------------

void CDevPu::PrepareCommand(uint8_t type, uint8_t cot, uint32_t ca, uint32_t ioa, const uint8_t* element,
                            unsigned size)
{
    iecenc::BuildOneObject(m_encodeRole, type, cot, ca, ioa, element, size);
    if (m_commPrg->m_bTrParse && m_commPrg->m_bTrSend)
        m_scr->AddToScrF(KVO_TRACE_INFO, "Подготовлена посылка с типом %d. Причина:%d", type, cot);
}

namespace {

// S/E and SCS/DCS of the caller's octet, the line's qualifier of command.
uint8_t WithQu(uint8_t octet, uint32_t timeQU_TU)
{
    return static_cast<uint8_t>((octet & 0x83) | ((timeQU_TU * 4) & 0x7C));
}

}  // namespace

void CDevPu::PrepareVar45(uint32_t ioa, uint8_t sco, uint8_t cot)
{
    const uint8_t e = WithQu(sco, m_tM101->timeQU_TU);
    PrepareCommand(45, cot, m_curSlot->asduAddress, ioa, &e, 1);
}

void CDevPu::PrepareVar46(uint32_t ioa, uint8_t dco, uint8_t cot)
{
    const uint8_t e = WithQu(dco, m_tM101->timeQU_TU);
    PrepareCommand(46, cot, m_curSlot->asduAddress, ioa, &e, 1);
}

void CDevPu::PrepareVar100(uint32_t ioa, uint8_t qoi, uint8_t cot)
{
    // our own interrogation names the station; the answer to a station's
    // interrogation names us
    const uint32_t ca = (cot & 0x3F) == 6 ? m_curSlot->asduAddress : m_tM101->asduAddressOut;
    PrepareCommand(100, cot, ca, ioa, &qoi, 1);
}

void CDevPu::PrepareVar103(uint32_t ioa, uint8_t cot)
{
    uint8_t time[7];
    iecenc::PutTimeTag(m_encodeRole, time, 7, m_commPrg->m_dt.OrvTimeNow());
    PrepareCommand(103, cot, m_curSlot->asduAddress, ioa, time, 7);
}

// ---- handlers ------------------------------------------------------------------------

bool CDevPu::RecvTraced(uint32_t ioa, bool anyAddress) const
{
    const CCommPrg101* cp = m_commPrg;
    if (!cp->m_bTrParse || !cp->m_bTrRecv)
        return false;
    return anyAddress || cp->m_bTrAllRecv || m_commPrg->TagInCntrListIn(static_cast<int>(ioa));
}

bool CDevPu::CommandEntry(const iec101::CommandAsdu& a)
{
    const bool err = m_commPrg->m_bTrError != 0;
    const uint8_t L = m_curSlot->rx.len;
    // nothing of a frame of another length is read or recorded
    if (!a.lengthOk) {
        if (err)
            m_scr->AddToScrF(KVO_TRACE_INFO,
                             "Несоответствие длины кадра и Объектов информации. %d %d. Обрабатывать не буду",
                             static_cast<int>(L), static_cast<int>(iec101::CommandFrameLength(a.type, Format())));
        return false;
    }
    if (a.vsq != 1) {
        if (err && a.type == 103)
            m_scr->AddToScrF(KVO_TRACE_INFO, "Классификатор переменной структуры != 0x01, %02X. Обрабатывать не буду",
                             a.vsq);
        else if (err)
            m_scr->AddToScrF(KVO_TRACE_INFO,
                             "Классификатор переменной структуры != 0x01 для типа информации %d. Обрабатывать не буду.",
                             a.type);
        return false;
    }
    // the station restarted whether or not its cause is one we take
    if (a.type == 70)
        m_curSlot->bEndInit = 1;
    if (ObrCauseOfTransIn(a.type != 45 && a.type != 46)) {
        if (m_tM101->bNegMirror)
            BadCauseOfTrans(m_rxFrame, L, 45);
        else
            SendFix10_11();
        return false;
    }
    const RecvRow* row = RecvRowOf(a.type);
    if (row && RecvTraced(a.ioa, row->anyAddress)) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
        const int link = static_cast<int>(m_curSlot->linkAddress), ca = static_cast<int>(a.ca),
                  ioa = static_cast<int>(a.ioa), cot = a.cause.cot;
        std::string t;
        switch (row->args) {
        case HA_COMMAND:
            t = KvoFormat(row->head, link, ca, ioa, cot + (a.cause.pn ? 64 : 0));
            break;
        case HA_CAUSE:
            t = KvoFormat(row->head, cot, link, ca, ioa);
            break;
        default:
            t = KvoFormat(row->head, link, ca, ioa);
            break;
        }
#pragma GCC diagnostic pop
        for (const FieldTexts& f : row->texts)
            Append(t, a.octet, f);
        m_scr->AddToScr(t.c_str(), KVO_TRACE_INFO);
    }
    return true;
}

bool CDevPu::ExpectedConfirmation(iec101::CommandExpect* e) const
{
    const StationSlot& s = *m_curSlot;
    if (m_tuList.empty() || s.PuPhase < PU_SELECT || s.PuPhase > PU_TERMINATION)
        return false;
    const _DataTu& tu = *m_tuList.front();
    if (!tu.bStarted || static_cast<int32_t>(tu.slot) != m_curIndex)
        return false;
    e->type = tu.bDouble ? 46 : 45;
    e->ioa = tu.ioa;
    e->select = s.PuPhase <= PU_SELECT_CONFIRM;
    e->cot = s.PuPhase == PU_TERMINATION ? 10 : 7;
    return true;
}

void CDevPu::ObrVarInTu(const iec101::CommandAsdu& a)
{
    if (!CommandEntry(a))
        return;
    StationSlot& s = *m_curSlot;
    // only the command in progress is confirmed: a late answer to a refused
    // or expired command, or one of another object, stage or cause, is not
    iec101::CommandExpect e;
    const bool expected = ExpectedConfirmation(&e);
    iec101::Confirm c = expected ? iec101::MatchConfirmation(a, e) : iec101::Confirm::None;
    // a negative termination instead of the confirmation refuses the command
    if (c == iec101::Confirm::None && expected && iec101::EndsAwaitedConfirmation(a, e))
        c = iec101::Confirm::Negative;
    if (c == iec101::Confirm::None) {
        m_scr->AddToScrF(KVO_TRACE_INFO,
                         "Прм Команда ТУ не относится к выполняемой команде. КП:%d/%d. Адр:%d. Причина:%d. Обрабатывать не буду",
                         static_cast<int>(s.linkAddress), static_cast<int>(a.ca), static_cast<int>(a.ioa),
                         a.cause.cot + (a.cause.pn ? 64 : 0));
        return;
    }
    s.bTuConfirmed = 1;
    s.tuNegative = c == iec101::Confirm::Negative;
}

void CDevPu::ObrVarIn45() { ObrVarInTu(iec101::ReadCommand(m_rxFrame, m_curSlot->rx.len, Format())); }
void CDevPu::ObrVarIn46() { ObrVarInTu(iec101::ReadCommand(m_rxFrame, m_curSlot->rx.len, Format())); }

void CDevPu::ObrVarIn70()
{
    // the polling step re-arms the station at its next answer
    CommandEntry(iec101::ReadCommand(m_rxFrame, m_curSlot->rx.len, Format()));
}

void CDevPu::ObrVarIn101() { CommandEntry(iec101::ReadCommand(m_rxFrame, m_curSlot->rx.len, Format())); }
void CDevPu::ObrVarIn102() { CommandEntry(iec101::ReadCommand(m_rxFrame, m_curSlot->rx.len, Format())); }
void CDevPu::ObrVarIn105() { CommandEntry(iec101::ReadCommand(m_rxFrame, m_curSlot->rx.len, Format())); }

void CDevPu::ObrVarIn100()
{
    const iec101::CommandAsdu a = iec101::ReadCommand(m_rxFrame, m_curSlot->rx.len, Format());
    if (!CommandEntry(a))
        return;
    if (m_tM101->optMask & M101_OPT_LISTEN)
        return;
    StationSlot& s = *m_curSlot;
    if (a.cause.cot != 6) {
        // the answer to our own interrogation: the polling step reads the cause
        s.bGiConfirmed = 1;
        return;
    }
    // The station interrogates us: the queue filled now, the confirmation at
    // once, the objects and the termination at its next idle turns.  A
    // qualifier we have no answer for is refused, not confirmed.
    bool known = true;
    switch (a.octet) {
    case 20:
        AddQueueZ0();
        s.bGiAnswer[0] = 1;
        break;
    case 21:
        AddQueueZ1();
        s.bGiAnswer[1] = 1;
        break;
    case 22:
        AddQueueZ2();
        s.bGiAnswer[2] = 1;
        break;
    default:
        known = false;
        break;
    }
    ResetCause();
    NewFrameRequest([&] { PrepareVar100(0, a.octet, static_cast<uint8_t>(known ? 7 : 7 | kNegative)); });
}

void CDevPu::ObrVarIn103()
{
    const iec101::CommandAsdu a = iec101::ReadCommand(m_rxFrame, m_curSlot->rx.len, Format());
    if (!CommandEntry(a))
        return;
    CCommPrg101* cp = m_commPrg;
    StationSlot& s = *m_curSlot;
    const iec101::Cp56& t = a.time;
    const int link = static_cast<int>(s.linkAddress), ca = static_cast<int>(a.ca), ioa = static_cast<int>(a.ioa);
    const uint8_t year = t.year & 0x7F, month = t.month & 0x0F, day = t.day & 0x1F;
    if (year >= 39 || month == 0 || day == 0) {
        if (cp->m_bTrError && cp->m_bTrRecv) {
            m_scr->AddToScr("Прм параметр с некорректным временем. Обрабатывать не буду", KVO_TRACE_INFO);
            m_scr->AddToScrF(KVO_TRACE_INFO, "Прм Тип:103/%d КП:%d/%d Адр:%d %02d/%02d/%04d %02d:%02d:%02d.%03d/%d",
                             a.cause.cot, link, ca, ioa, day, month, 2000 + year, t.hour & 0x1F, t.minute & 0x3F,
                             t.ms / 1000, t.ms % 1000, t.su);
        }
        return;
    }
    // the station's time is only shown: the clock of this machine is never
    // set from a station
    MakeTimeOf(cp, m_tM101, t);
    if (RecvTraced(a.ioa, true)) {
        m_scr->AddToScrF(KVO_TRACE_INFO,
                         "Прм время. Тип:103/%d КП:%d/%d. Адр:%d. %02d/%02d/%04d %02d:%02d:%02d.%03d/%d", a.cause.cot,
                         link, ca, ioa, day, month, 2000 + year, t.hour & 0x1F, t.minute & 0x3F, t.ms / 1000,
                         t.ms % 1000, t.su);
        kvoSystemTime now;
        cp->m_dt.OrvTimeLocal(cp->m_dt.OrvTimeNow(), &now);
        m_scr->AddToScrF(KVO_TRACE_INFO, "Время компьютера. %02d/%02d/%04d %02d:%02d:%02d.%03d", now.day, now.month,
                         now.year, now.hour, now.minute, now.second, now.msec);
    }
    s.bSyncConfirmed = 1;
}
