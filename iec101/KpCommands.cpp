// Controlled station: received commands and system commands (single and
// double commands with select, execute and deactivation, interrogation, clock
// synchronisation, reset process, end of initialisation) and the builders of
// their answers and of the station's own requests.
#include <string>

#include "DevKp.h"
#include "DevScr.h"
#include "IecCommands.h"
#include "ProtoObject.h"
#include "KvoFormat.h"

namespace {

// Indexed by the QU bits of the command octet, 0 to 3; a QU of 0 adds no text.
const char* const kQuText[4] = {"", "Короткий импульс", "Длинный импульс", "Постоянный выход"};

// Only the QOI values 20, 21 and 22 are named; any other qualifier gets an empty string appended
// to the trace.
const char* QoiText(uint8_t qoi)
{
    switch (qoi) {
    case 20:
        return "Общий опрос";
    case 21:
        return "опрос гр.1";
    case 22:
        return "опрос гр.2";
    default:
        return "";
    }
}

}  // namespace

// ---- common entry ----------------------------------------------------------------

CDevKp::Fc0Result CDevKp::ConfirmFc0(uint8_t phase)
{
    // On a reserve server nothing is sent and no state changes, so callers check for FC0_RESERVE
    // before they record the command.
    if (!m_commPrg->m_bServerMain)
        return FC0_RESERVE;
    m_bAnswered = 1;
    // a frame that gets no answer cannot be confirmed
    if (m_bNoReply)
        return FC0_FAILED;
    // The phase rides in the short frame as nextPhase, so a repetition of this confirmation still
    // moves the station on to it.
    PrepareFix0(0, &m_shortFrame);
    m_shortFrame.nextPhase = phase;
    // a failed write is kept for the repetition and the phase taken all the same
    if (!Transmit(m_shortFrame, true))
        return FC0_FAILED;
    m_KpPhase = phase;
    return FC0_WRITTEN;
}

// Returns true only if the length, the VSQ of exactly one object and the cause all pass.
// lengthFirst chooses whether the length is checked before the other checks or after them; type
// 103 passes false.
bool CDevKp::CommandEntry(const iec101::CommandAsdu& a, bool lengthFirst, bool causeTrace)
{
    const bool err = m_commPrg->m_bTrError != 0;
    const uint8_t L = m_rx.len;
    auto lengthOk = [&]() {
        if (a.lengthOk)
            return true;
        if (err)
            m_scr->AddToScrF(KVO_TRACE_INFO,
                             "Несоответствие длины кадра и Объектов информации. %d %d. Обрабатывать не буду",
                             static_cast<int>(L), static_cast<int>(iec101::CommandFrameLength(a.type, Format())));
        return false;
    };
    // nothing of a frame of another length is read: no stale octet of an
    // earlier frame can act
    if (lengthFirst && !lengthOk())
        return false;
    if (a.vsq != 1) {
        if (err && (a.type == 103 || a.type == 105))
            m_scr->AddToScrF(KVO_TRACE_INFO, "Классификатор переменной структуры != 0x01, %02X. Обрабатывать не буду",
                             a.vsq);
        else if (err)
            m_scr->AddToScrF(KVO_TRACE_INFO,
                             "Классификатор переменной структуры != 0x01 для типа информации %d. Обрабатывать не буду.",
                             a.type);
        return false;
    }
    if (ObrCauseOfTransIn(causeTrace)) {
        // The code 45 is passed for every command type that fails its cause check here.
        BadCauseOfTrans(m_rxFrame, L, 45);
        return false;
    }
    return lengthFirst || lengthOk();
}

// ---- single and double commands --------------------------------------------------

void CDevKp::ObrVarIn45() { ObrVarInTu(false); }
void CDevKp::ObrVarIn46() { ObrVarInTu(true); }

void CDevKp::ObrVarInTu(bool dbl)
{
    // The select/execute state lives in m_CommandPhase: 0 means no command, 1 means selected and 2
    // means executed and awaiting the host. A deactivation (cause 8) is handled in any phase, a
    // select only in phase 0 and an execute only in phase 1; any other combination is refused with
    // a negative mirror and returns to phase 0.
    const iec101::CommandAsdu a = iec101::ReadCommand(m_rxFrame, m_rx.len, Format());
    if (!CommandEntry(a, true, false))
        return;
    CCommPrg101* cp = m_commPrg;
    const bool select = iec101::CommandSelect(a.octet);
    const uint8_t dcs = iec101::CommandDcs(a.octet);
    if (cp->m_bTrParse && cp->m_bTrRecv) {
        std::string t = KvoFormat("Прм Команда ТУ. КП:%d. Адр:%d. ", static_cast<int>(a.ca), static_cast<int>(a.ioa));
        t += select ? "Команда выбор. " : "Команда исполнение. ";
        if (!dbl)
            t += iec101::CommandScs(a.octet) ? "ТУ включить. " : "ТУ отключить. ";
        else
            t += dcs == 1 ? "ТУ отключить. " : dcs == 2 ? "ТУ включить. " : "ТУ not permitted. ";
        const uint8_t qu = iec101::CommandQu(a.octet);
        if (qu <= 3)
            t += kQuText[qu];
        // In listen mode the command is traced but never acted on.
        if (Listen())
            t += ". Режим <Ухо>. Обрабатывать не буду";
        m_scr->AddToScr(t.c_str(), KVO_TRACE_INFO);
    }
    if (Listen())
        return;

    // Records what the mirror frames echo (address, common address, octet and kind) and restarts
    // the timeTO_TU deadline that CommandTimeout checks.
    auto take = [&]() {
        m_tuIoa = a.ioa;
        m_tuCa = static_cast<uint16_t>(a.ca);
        m_tuSco = a.octet;
        m_bTuDouble = dbl ? 1 : 0;
        m_tuDeadline = cp->GetNewMS64(m_tM101->timeTO_TU);
        m_bExecConfirmDue = 0;
    };
    TuInMap::const_iterator desc = m_tuInMap.find(a.ioa);
    // An address that is missing, or mapped to a null descriptor, is still recorded so that the
    // negative mirror echoes it.
    if (desc == m_tuInMap.end() || !desc->second) {
        m_scr->AddToScr("ТУ не описано в базе. Команду обрабатывать не буду", KVO_TRACE_INFO);
        take();
        m_CommandPhase = 0;
        ConfirmFc0(KP_TU_NEGATIVE);
        return;
    }
    if (a.cause.cot == 8) {
        if (ConfirmFc0(KP_TU_DEACTIVATED) != FC0_RESERVE) {
            take();
            m_CommandPhase = 0;
        }
        return;
    }
    // A select received while already in phase 1 falls through to the unknown-phase branch below,
    // which refuses it and drops the earlier select.
    if (m_CommandPhase == 0 && select) {
        if (ConfirmFc0(KP_TU_SELECTED) != FC0_RESERVE) {
            m_tuTag = desc->second->tagId;
            take();
            m_CommandPhase = 1;
        }
        return;
    }
    if (m_CommandPhase == 1 && !select) {
        // executed only once its confirmation is on the line; otherwise the
        // select stays and its time-out refuses the command
        const uint8_t before = m_KpPhase;
        // Any result other than a written confirmation, including a reserve server, undoes the
        // phase that ConfirmFc0 may have taken and leaves m_CommandPhase at 1.
        if (ConfirmFc0(KP_TU_EXECUTED) == FC0_WRITTEN)
            ExecuteTu(a, dbl);
        else
            m_KpPhase = before;
        return;
    }
    m_scr->AddToScr("Неизвестная фаза ТУ. Команду обрабатывать не буду", KVO_TRACE_INFO);
    if (ConfirmFc0(KP_TU_NEGATIVE) != FC0_RESERVE) {
        take();
        m_CommandPhase = 0;
    }
}

void CDevKp::ExecuteTu(const iec101::CommandAsdu& a, bool dbl)
{
    CCommPrg101* cp = m_commPrg;
    const uint8_t dcs = iec101::CommandDcs(a.octet);
    // A DCS of 0 or 3 on a double command is refused at execution time, after the select was
    // accepted.
    if (dbl && dcs != 1 && dcs != 2) {
        if (cp->m_bTrChannel)
            m_scr->AddToScr("Состояние not permitted. Команду ТУ снимаю", KVO_TRACE_INFO);
        m_CommandPhase = 0;
        m_tuDeadline = cp->GetNewMS64(m_tM101->timeTO_TU);
        m_KpPhase = KP_TU_NEGATIVE;
        return;
    }
    // the execute belongs to its select by the addresses alone
    if (a.ioa != m_tuIoa || a.ca != m_tuCa) {
        m_scr->AddToScr("Несоответствие адресации в фазах инициализации и исполнения. Команду ТУ снимаю",
                        KVO_TRACE_INFO);
        // The mirror then echoes the execute's addresses, not those of the select.
        m_tuIoa = a.ioa;
        m_tuCa = static_cast<uint16_t>(a.ca);
        m_tuSco = a.octet;
        m_bTuDouble = dbl ? 1 : 0;
        m_tuDeadline = cp->GetNewMS64(m_tM101->timeTO_TU);
        m_CommandPhase = 0;
        m_KpPhase = KP_TU_NEGATIVE;
        return;
    }
    m_tuSco = a.octet;
    m_scr->AddToScrF(KVO_TRACE_INFO, "Ретрансляция команды ТУ. Тег:%d", static_cast<int>(m_tuTag));
    const bool written = WriteCommandTag(dbl);
    m_tuDeadline = cp->GetNewMS64(m_tM101->timeTO_TU);
    // m_bExecConfirmDue makes the mirror phases send the execute's confirmation before any
    // termination. Phase 2 waits for the host's answer or the timeout.
    if (written) {
        m_CommandPhase = 2;
        m_KpPhase = KP_TU_EXECUTED;
        m_bExecConfirmDue = 1;
    } else {
        // nothing can answer it: refused at once instead of confirmed and timed out
        m_CommandPhase = 0;
        m_KpPhase = KP_TU_REFUSED;
    }
}

bool CDevKp::WriteCommandTag(bool dbl)
{
    // On a double command only DCS 2 switches on. For example, DCS 1 gives off, and so does DCS 0
    // or 3, though ExecuteTu refuses those before they get here. On a single command any non-zero
    // SCS switches on.
    const bool on = dbl ? iec101::CommandDcs(m_tuSco) == 2 : iec101::CommandScs(m_tuSco) != 0;
    return ieccmd::RelayCommand(m_srv, m_line, m_scr, m_tuTag, on, dbl ? "ObrVarIn46" : "ObrVarIn45", true);
}

// ---- system commands -------------------------------------------------------------

void CDevKp::ObrVarIn100()
{
    const iec101::CommandAsdu a = iec101::ReadCommand(m_rxFrame, m_rx.len, Format());
    if (!CommandEntry(a, true, true))
        return;
    CCommPrg101* cp = m_commPrg;
    if (cp->m_bTrParse && cp->m_bTrRecv)
        m_scr->AddToScr((KvoFormat("Прм Тип:100/%d КП:%d Адр:%d", m_rxCot, static_cast<int>(a.ca),
                                   static_cast<int>(a.ioa)) +
                         QoiText(a.octet))
                            .c_str(),
                        KVO_TRACE_INFO);
    if (Listen())
        return;
    // A cause other than activation (6) is taken as the reply to the station's own interrogation;
    // m_bGiReply is what lets the balanced wait for that reply end.
    if (m_rxCot != 6) {
        // the control station answers our own request
        SendFix0();
        m_bGiReply = 1;
        return;
    }
    // The group is queued and marked pending; TakePendingInterrogation later saves the current
    // phase and switches to that group's confirmation. Any other QOI is only confirmed at link
    // level.
    switch (a.octet) {
    case 20:
        AddQueueZ0();
        m_bGiPending[0] = 1;
        break;
    case 21:
        AddQueueZ1();
        m_bGiPending[1] = 1;
        break;
    case 22:
        AddQueueZ2();
        m_bGiPending[2] = 1;
        break;
    default:
        break;
    }
    SendFix0();
}

void CDevKp::ObrVarIn103()
{
    const iec101::CommandAsdu a = iec101::ReadCommand(m_rxFrame, m_rx.len, Format());
    // The length is checked last, so a 103 with a wrong VSQ or cause is traced as such before any
    // length complaint.
    if (!CommandEntry(a, false, true))
        return;
    CCommPrg101* cp = m_commPrg;
    const bool recv = cp->m_bTrParse && cp->m_bTrRecv;
    iec101::Cp56 t = a.time;
    if (recv)
        m_scr->AddToScrF(KVO_TRACE_INFO, "Прм время. Тип:103/%d КП:%d. Адр:%d. %02d/%02d/%04d %02d:%02d:%02d.%03d/%d",
                         m_rxCot, static_cast<int>(a.ca), static_cast<int>(a.ioa), t.day, t.month, t.year + 2000,
                         t.hour, t.minute, t.ms / 1000, t.ms % 1000, t.su);
    if (!iec101::Cp56Valid(t)) {
        if (cp->m_bTrError && cp->m_bTrRecv &&
            (cp->m_bTrAllRecv || cp->TagInCntrListIn(static_cast<int>(a.ioa)))) {
            m_scr->AddToScr("Прм параметр с некорректным временем. Обрабатывать не буду", KVO_TRACE_INFO);
            m_scr->AddToScrF(KVO_TRACE_INFO, "Прм Тип:103/%d КП:%d Адр:%d %02d/%02d/%04d %02d:%02d:%02d.%03d/%d",
                             m_rxCot, static_cast<int>(a.ca), static_cast<int>(a.ioa), t.day, t.month,
                             t.year + 2000, t.hour, t.minute, t.ms / 1000, t.ms % 1000, t.su);
        }
        return;
    }
    // judged on the fields as received: the conversion would normalise them
    const bool inCalendar = iec101::Cp56InCalendar(t);
    double converted = 0.0;
    cp->MakeTime(&t.day, &t.month, &t.year, &t.hour, &t.minute, &t.ms, &converted, m_tM101, true);
    if (recv) {
        kvoSystemTime now;
        cp->m_dt.OrvTimeLocal(cp->m_dt.OrvTimeNow(), &now);
        m_scr->AddToScrF(KVO_TRACE_INFO, "Время компьютера. %02d/%02d/%04d %02d:%02d:%02d.%03d", now.day, now.month,
                         now.year, now.hour, now.minute, now.second, now.msec);
    }
    if (Listen())
        return;
    if (m_rxCot != 6) {
        // the control station answers our own request; a correct SEND/CONFIRM
        // is confirmed in either mode
        SendFix0();
        m_bSyncReply = 1;
        return;
    }
    // the events queued so far go out before the confirmation
    MoveQueuesToComm();
    // The confirmation frame is built later by the sync-confirm phase, which reads m_bSyncNegative
    // at that point. A failure inside SetClock below therefore still turns it negative.
    m_bSyncNegative = inCalendar ? 0 : 1;
    ConfirmSystem(0);
    // The clock is set only when b103 is on; otherwise the time is confirmed but not applied.
    if (m_tM101->b103)
        SetClock(t, inCalendar);
}

void CDevKp::SetClock(iec101::Cp56 t, bool inCalendar)
{
    COrvDT& dt = m_commPrg->m_dt;
    kvoSystemTime st;
    // Starts from the current local time, so any field of st not overwritten below keeps its
    // present value.
    dt.OrvTimeLocal(dt.OrvTimeNow(), &st);
    st.year = t.year + 2000;
    st.month = t.month;
    st.day = t.day;
    st.hour = t.hour;
    st.minute = t.minute;
    // ms carries seconds and milliseconds together: 12345 gives second 12 and msec 345. The year
    // is stored as an offset from 2000.
    st.second = t.ms / 1000;
    st.msec = t.ms % 1000;
    // a time outside the calendar would set the clock to its normalised form
    if (inCalendar && dt.OrvTimeSet(dt.OrvTimeMake(&st, false))) {
        m_scr->AddToScrF(KVO_TRACE_INFO, "Коррекция времени по команде 103. %02d/%02d/%04d %02d:%02d:%02d.%03d", st.day,
                         st.month, st.year, st.hour, st.minute, st.second, st.msec);
        return;
    }
    m_bSyncNegative = 1;
    m_scr->AddToScrF(KVO_TRACE_ERROR, "Ошибка коррекции времени по команде 103. %02d/%02d/%04d %02d:%02d:%02d.%03d",
                     st.day, st.month, st.year, st.hour, st.minute, st.second, st.msec);
}

void CDevKp::ObrVarIn105()
{
    const iec101::CommandAsdu a = iec101::ReadCommand(m_rxFrame, m_rx.len, Format());
    if (!CommandEntry(a, true, true))
        return;
    CCommPrg101* cp = m_commPrg;
    if (cp->m_bTrParse && cp->m_bTrRecv) {
        std::string text = KvoFormat("Прм Команда установки процесса в исходное состояние. Адр:%d ",
                                     static_cast<int>(a.ioa));
        if (a.octet == 1)
            text += "Общая установка процесса в исходное состояние";
        else if (a.octet == 2)
            text += "Сброс информации, хранимой в буфере событий";
        m_scr->AddToScr(text.c_str(), KVO_TRACE_INFO);
    }
    // Only an activation with QRP bits 1, 2 or 3 resets; every queue is cleared before the
    // confirmation is queued.
    if (Listen() || m_rxCot != 6 || (a.octet & 3) == 0)
        return;
    cp->ResetAllQueues();
    ConfirmSystem(1);
}

void CDevKp::ConfirmSystem(int kind)
{
    // kind 0 is the clock synchronisation and kind 1 the reset process; each indexes kConfirm,
    // m_sysSavedPhase and m_bSysPending.
    static const uint8_t kConfirm[2] = {KP_SYNC_CONFIRM, KP_RESET_CONFIRM};
    // a command mirror, a termination or an end of initialisation that
    // waits is not overwritten: the confirmation interrupts it at the next
    // request and it resumes afterwards
    const bool idle = m_KpPhase == KP_IDLE || m_KpPhase == KP_WRITE_FAILED;
    // nothing follows a frame that gets no answer (a reserve server, SEND/NO REPLY)
    if (ConfirmFc0(idle ? kConfirm[kind] : m_KpPhase) == FC0_RESERVE || m_bNoReply)
        return;
    // m_KpPhase is set here again because a failed write returns without taking the phase. The
    // phase to resume is IDLE, since nothing was interrupted.
    if (idle) {
        m_sysSavedPhase[kind] = KP_IDLE;
        m_KpPhase = kConfirm[kind];
    } else {
        // TakePendingInterrogation later saves the busy phase in m_sysSavedPhase and switches to
        // the confirmation; the confirmation phase returns to the saved phase afterwards.
        m_bSysPending[kind] = 1;
    }
}

void CDevKp::ObrVarIn70()
{
    const iec101::CommandAsdu a = iec101::ReadCommand(m_rxFrame, m_rx.len, Format());
    if (!CommandEntry(a, true, true))
        return;
    CCommPrg101* cp = m_commPrg;
    if (cp->m_bTrParse && cp->m_bTrRecv) {
        static const char* const kCoi[] = {
            "Местное включение питания",
            "Местное ручное восстановление(загрузка исходных данных)",
            "Удаленный возврат в исходное состояние(загрузка исходных данных)",
        };
        // The top bit of COI is masked off; only causes 0 to 2 get a text.
        const uint8_t coi = a.octet & 0x7F;
        m_scr->AddToScr((KvoFormat("Прм Информация о конце инициализации на КП:%d. Адр:%d ", static_cast<int>(a.ca),
                                   static_cast<int>(a.ioa)) +
                         (coi < 3 ? kCoi[coi] : ""))
                            .c_str(),
                        KVO_TRACE_INFO);
    }
    // The end of initialisation is confirmed whatever its COI.
    SendFix0();
}

// ---- builders --------------------------------------------------------------------

void CDevKp::PrepareCommand(uint8_t type, uint8_t cause, uint32_t ca, uint32_t ioa, const uint8_t* element,
                            unsigned size)
{
    iecenc::BuildOneObject(m_encodeRole, type, cause, ca, ioa, element, size);
    if (m_commPrg->m_bTrParse && m_commPrg->m_bTrSend)
        m_scr->AddToScrF(KVO_TRACE_INFO, "Подготовлена посылка с типом %d. Причина:%d", type, cause);
}

void CDevKp::PrepareVar45(uint8_t cause)
{
    PrepareCommand(45, cause, m_tM101->asduAddressOut, m_tuIoa, &m_tuSco, 1);
}

void CDevKp::PrepareVar46(uint8_t cause)
{
    PrepareCommand(46, cause, m_tM101->asduAddressOut, m_tuIoa, &m_tuSco, 1);
}

void CDevKp::PrepareVar70(uint32_t ioa, uint8_t cause)
{
    const uint8_t coi = 0;
    PrepareCommand(70, cause, m_tM101->asduAddressOut, ioa, &coi, 1);
}

void CDevKp::PrepareVar100(uint32_t ioa, uint8_t cause, uint8_t qoi)
{
    // The station's own request (cause 6) carries asduAddressIn, and every other cause carries
    // asduAddressOut: PrepareVar100(0, 6, 20) uses In, while the cause 7 confirmation uses Out.
    PrepareCommand(100, cause, cause == 6 ? m_tM101->asduAddressIn : m_tM101->asduAddressOut, ioa, &qoi, 1);
}

void CDevKp::PrepareVar103(uint32_t ioa, uint8_t cause)
{
    uint8_t time[7];
    // The 7-octet time tag holds the time at which the frame is built, not the time of any
    // received command.
    iecenc::PutTimeTag(m_encodeRole, time, 7, m_commPrg->m_dt.OrvTimeNow());
    PrepareCommand(103, cause, cause == 6 ? m_tM101->asduAddressIn : m_tM101->asduAddressOut, ioa, time, 7);
}

void CDevKp::PrepareVar105(uint32_t ioa, uint8_t cause, uint8_t qrp)
{
    PrepareCommand(105, cause, m_tM101->asduAddressOut, ioa, &qrp, 1);
}
