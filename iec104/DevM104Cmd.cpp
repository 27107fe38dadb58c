// Single and double commands received in both roles: the controlled station
// checks select, execute and deactivation against its command source tags,
// relays the executed command to its host tag and sets the answer step; the
// control station matches the answers to the command in progress.
#include <string>

#include "Commands.h"
#include "CommPrg104.h"
#include "DevM104.h"
#include "DevScr.h"
#include "IecCommands.h"
#include "KvoFormat.h"

namespace {

const char* const kQuText[4] = {"", "Короткий импульс", "Длинный импульс", "Постоянный выход"};

}  // namespace

bool CDevM104::CommandLengthOk(uint8_t type, int length)
{
    const unsigned expected = iec101::CommandFrameLength(type, Fmt());
    if (expected != 0 && length == static_cast<int>(expected))
        return true;
    if (m_comm->m_bTrError)
        m_scr->AddToScrF(KVO_TRACE_INFO,
                         "Прм Несоответствие длины кадра и объектов информации. %d %d. Обрабатывать не буду", length,
                         static_cast<int>(expected));
    return false;
}

bool CDevM104::TuEntry(uint8_t* apdu, int length, bool dbl, bool pu, iec101::CommandAsdu* out)
{
    // nothing of a frame of another length is read
    if (!apdu || !CommandLengthOk(dbl ? 46 : 45, length))
        return false;
    const iec101::CommandAsdu a = iec101::ReadCommand(apdu, static_cast<size_t>(length), Fmt());
    CCommPrg104* cp = m_comm;
    if (a.vsq != 1) {
        if (!dbl && cp->m_bTrError)
            m_scr->AddToScr(pu ? "Прм Классификатор переменной структуры != 0x01 для типа информации 45. Обрабатывать не буду"
                               : "Классификатор переменной структуры != 0x01 для типа информации 45. Обрабатывать не буду.",
                            KVO_TRACE_INFO);
        return false;
    }
    if (pu)
        m_tuPn = a.cause.pn;
    // a controlled station takes activation and deactivation only: answered
    // with a termination, a mirror (another controlled station's, or its own
    // sent back) would be answered again, without end
    if (ObrCauseOfTransIn(false) || (!pu && m_rxCot != 6 && m_rxCot != 8)) {
        _DataSend104 f;
        BadCauseOfTrans(&f, apdu, length, 45);
        return false;
    }
    if (cp->m_bTrParse && cp->m_bTrRecv) {
        // the control station writes its parts without blanks between them
        const char* sep = pu ? "" : " ";
        const bool on = dbl ? iec101::CommandDcs(a.octet) == 2 : iec101::CommandScs(a.octet) != 0;
        std::string t = KvoFormat(dbl ? "Прм Тип:46/%d КП:%d Адр:%d Команда ТУ. " : "Прм Тип:45/%d КП:%d Адр:%d Команда ТУ. ",
                                  m_rxCot, static_cast<int>(a.ca), static_cast<int>(a.ioa));
        t += std::string(iec101::CommandSelect(a.octet) ? "Команда выбор." : "Команда исполнение.") + sep;
        t += std::string(on ? "ТУ включить." : "ТУ отключить.") + sep;
        const uint8_t qu = iec101::CommandQu(a.octet);
        if (qu <= 3)
            t += kQuText[qu];
        m_scr->AddToScr(t.c_str(), KVO_TRACE_INFO);
    }
    *out = a;
    return true;
}

void CDevM104::ObrVarIn45Kp(uint8_t* apdu, int length) { ObrVarInTuKp(apdu, length, false); }
void CDevM104::ObrVarIn46Kp(uint8_t* apdu, int length) { ObrVarInTuKp(apdu, length, true); }

void CDevM104::ObrVarInTuKp(uint8_t* apdu, int length, bool dbl)
{
    iec101::CommandAsdu a;
    if (!TuEntry(apdu, length, dbl, false, &a))
        return;
    CCommPrg104* cp = m_comm;
    const bool select = iec101::CommandSelect(a.octet);
    const bool on = dbl ? iec101::CommandDcs(a.octet) == 2 : iec101::CommandScs(a.octet) != 0;

    // the receive-side record of the common address, then the object address
    const TuInDesc* desc = nullptr;
    for (int i = 0; i < StationsIn(); ++i) {
        if (m_NciIn[i].asduAddress != a.ca)
            continue;
        if (m_NciIn[i].tuInMap) {
            TuInMap104::const_iterator it = m_NciIn[i].tuInMap->find(a.ioa);
            if (it != m_NciIn[i].tuInMap->end())
                desc = it->second.get();
        }
        break;
    }
    const int64_t now = cp->GetNewMS64(0);
    if (m_CommandPhase == 2) {
        // one command executes at a time: it keeps its slot and its
        // termination, the new one is refused at once from its own ASDU
        m_scr->AddToScr("Команда ТУ уже исполняется. Новую команду обрабатывать не буду", KVO_TRACE_INFO);
        _DataSend104 f;
        BadCauseOfTrans(&f, apdu, length, static_cast<uint16_t>((m_rxCot == 8 ? 9 : 7) | a.cause.test));
        return;
    }
    // the last command's answer still waiting (the host's, or its time-out)
    // leaves before this command takes the slot
    if (m_kpAnswer) {
        const uint32_t pending = m_kpAnswer;
        m_kpAnswer = 0;
        if (!SendKpAnswer(pending))
            return;
    }
    // this command's answer is queued at once: a second command of the same
    // read cannot take its place
    auto answer = [&](uint32_t step) { SendKpAnswer(step); };
    auto take = [&]() {
        m_tuIoa = a.ioa;
        m_tuCa = static_cast<uint16_t>(a.ca);
        m_tuSco = a.octet;
        m_tuTest = a.cause.test;
        m_bTuDouble = dbl ? 1 : 0;
    };
    auto refuse = [&](const char* text) {
        m_scr->AddToScr(text, KVO_TRACE_INFO);
        take();
        m_CommandPhase = 0;
        m_tuDeadline = now + 60000;
        answer(10);
    };
    if (!desc) {
        refuse("ТУ не описано в базе. Команду обрабатывать не буду");
        return;
    }
    if (m_rxCot == 8) {
        take();
        m_CommandPhase = 0;
        answer(11);
        return;
    }
    const _T_M104* t = m_T_M104;
    if (m_CommandPhase == 0 && select) {
        take();
        m_tuTag = desc->tagId;
        m_CommandPhase = 1;
        // without a command time-out a select still ends: after a minute
        m_tuDeadline = now + (t->timeTO_TU != 0 ? t->timeTO_TU : 60000);
        answer(7);
        return;
    }
    if (m_CommandPhase != 1 || select) {
        refuse("Неизвестная фаза ТУ. Команду обрабатывать не буду");
        return;
    }
    m_tuTag = desc->tagId;
    // the execute belongs to its select by the addresses alone
    if (a.ioa != m_tuIoa || a.ca != m_tuCa) {
        m_scr->AddToScr("Несоответствие адресации в фазах инициализации и исполнения. Команду ТУ снимаю",
                        KVO_TRACE_INFO);
        take();
        m_CommandPhase = 0;
        answer(10);
        return;
    }
    take();
    const uint8_t dcs = iec101::CommandDcs(a.octet);
    if (dbl && dcs != 1 && dcs != 2) {
        // a state that is not permitted is never relayed as "off"
        m_scr->AddToScr("Состояние not permitted. Команду ТУ снимаю", KVO_TRACE_INFO);
        m_CommandPhase = 0;
        m_tuDeadline = now + 60000;
        answer(10);
        return;
    }
    bool relayed = false;
    if (!a.cause.test) {
        // a test command reaches no host tag
        m_scr->AddToScrF(KVO_TRACE_INFO, "Ретрансляция команды ТУ. Тег:%d", static_cast<int>(m_tuTag));
        relayed = ieccmd::RelayCommand(m_srv, m_line, m_scr, m_tuTag, on, dbl ? "ObrVarIn46Kp" : "ObrVarIn45Kp", false);
    }
    m_tuDeadline = now + t->timeTO_TU;
    if (relayed) {
        m_CommandPhase = 2;
        answer(8);
    } else {
        // nothing can answer it: refused at once, never confirmed
        m_CommandPhase = 0;
        answer(12);
    }
}

void CDevM104::ObrVarIn45Pu(uint8_t* apdu, int length) { ObrVarInTuPu(apdu, length, false); }
void CDevM104::ObrVarIn46Pu(uint8_t* apdu, int length) { ObrVarInTuPu(apdu, length, true); }

void CDevM104::ObrVarInTuPu(uint8_t* apdu, int length, bool dbl)
{
    const uint8_t type = dbl ? 46 : 45;
    iec101::CommandAsdu a;
    if (!TuEntry(apdu, length, dbl, true, &a))
        return;
    CCommPrg104* cp = m_comm;
    // only an answer naming the command in progress counts, each in its own
    // slot: a termination read together with the execute confirmation waits
    // for its step
    const _DataTu* tu = m_tuList.empty() ? nullptr : m_tuList.front().get();
    struct Slot {
        bool select;
        uint8_t cot;
        uint8_t* answered;
        uint16_t* cause;
    } slots[] = {
        {true, 7, &m_bSelAnswer, &m_selAnswerCot},
        {false, 7, &m_bExecAnswer, &m_execAnswerCot},
        {false, 10, &m_bTermAnswer, &m_termAnswerCot},
    };
    if (tu && tu->bStarted && a.ca == tu->ca && (tu->bDouble != 0) == dbl) {
        for (const Slot& s : slots) {
            const iec101::CommandExpect e = {type, tu->ioa, s.select, s.cot};
            const iec101::Confirm c = iec101::MatchConfirmation(a, e);
            if (c == iec101::Confirm::None)
                continue;
            *s.answered = 1;
            *s.cause = static_cast<uint16_t>(s.cot | (c == iec101::Confirm::Negative ? 0x40 : 0));
            return;
        }
    }
    if (cp->m_bTrError)
        m_scr->AddToScrF(KVO_TRACE_INFO, "Прм Тип:%d/%d КП:%d Адр:%d. Нет команды ТУ с таким ответом. Игнорирую", type,
                         m_rxCot, static_cast<int>(a.ca), static_cast<int>(a.ioa));
}
