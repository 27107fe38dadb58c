// The console commands every line shares (see Console.h).
#include "Console.h"

#include <QString>

#include "CommPrg.h"
#include "DevScr.h"
#include "KvoFormat.h"
#include "kvoProtocol.h"

namespace kvoconsole {

namespace {

// The rest of a command as an unsigned number in base; 0 when it is none.
uint32_t CommandNumber(const QString& rest, int base)
{
    // The text is trimmed first, so blanks around the number do not make it fail; anything else
    // left over makes toUInt fail, and the result is then 0 rather than a partial number.
    bool ok = false;
    uint32_t v = rest.trimmed().toUInt(&ok, base);
    return ok ? v : 0;
}

// pos is where "ADR" starts, so pos + 3 is the first character after the word. An address already
// in the list is left alone: no new entry is made and nothing is traced.
void AddExtraAddress(CCommPrgBase& prg, const QString& cmd, int pos)
{
    // HELP documents "ADR=...": the equals sign is optional
    QString rest = cmd.mid(pos + 3);
    if (rest.startsWith(QLatin1Char('=')))
        rest.remove(0, 1);
    uint32_t adr = CommandNumber(rest, 10);
    CntrAsduMap* list = prg.m_CntrAsduListCmd;
    if (list->find(adr) != list->end())
        return;
    (*list)[adr] = new _CntrAsdu{adr, 0, 0};
    if (prg.m_bTrMonitored)
        prg.m_scr->AddToScrF(KVO_TRACE_INFO, "В список контролируемых доп. адресов добавлен адрес:%d", adr);
}

}  // namespace

void RunWords(CCommPrgBase& prg, const char* text, const std::function<void()>& info)
{
    // Upper-casing lets the words match in any case. A null text becomes empty and matches no
    // word.
    const QString cmd = QString::fromUtf8(text ? text : "").toUpper();

    int pos = cmd.indexOf(QLatin1String("CMD="));
    if (pos >= 0) {
        // used unchanged while the monitor stays attached
        prg.m_debugMask = CommandNumber(cmd.mid(pos + 4), 16);
        prg.ObrDebugMask();
        prg.InfoTras();
    }
    // contains() finds a word anywhere, even inside another word. Several words in one text each
    // act, in the order of these tests.
    if (cmd.contains(QLatin1String("HELP")))
        prg.InfoHelp();
    if (cmd.contains(QLatin1String("INFO")) && info)
        info();
    if (cmd.contains(QLatin1String("DBG")))
        prg.InfoTras();
    // ADR and CLS are ignored without a trace on lines without extra addresses.
    if (!prg.HasExtraAddresses())
        return;

    // Only the first "ADR" in the text is used.
    pos = cmd.indexOf(QLatin1String("ADR"));
    if (pos >= 0)
        AddExtraAddress(prg, cmd, pos);
    // CLS is tested after ADR, so "ADR=5 CLS" adds 5 and then empties the list.
    if (cmd.contains(QLatin1String("CLS"))) {
        prg.ResetCntrAsduListCmd();
        if (prg.m_bTrMonitored)
            prg.m_scr->AddToScr("Обрабтана команда <CLS - Очистка списка доп. контролируемых адресов>",
                                KVO_TRACE_INFO);
    }
}

void OnMonitorCommand(CKvoProtocol& proto, CCommPrgBase& prg, bool trace,
                      const std::function<void(const char*)>& command)
{
    CDevScr* scr = prg.m_scr;
    // the text is the host's 128-byte buffer; never read past it
    proto.m_msgText[KVO_MSG_TEXT - 1] = '\0';
    if (trace)
        scr->AddToScr(KvoFormat("Принята команда<%s>", proto.m_msgText).c_str(), KVO_TRACE_INFO);
    // Detaching puts back the configured mask and applies it, which undoes any CMD= the monitor
    // sent.
    if (!proto.m_msgSource || proto.m_msgText[0] == '\0') {
        prg.m_debugMask = prg.m_debugMaskCfg;
        prg.ObrDebugMask();
        prg.InfoTras();
        scr->SetMonitor(nullptr);
        return;
    }
    // The greeting is sent straight to the source, because the monitor is not set yet; it is sent
    // only on the first message of an attach.
    if (!scr->GetMonitor()) {
        proto.m_srv->MsgSend(proto.m_msgSource, nullptr, proto.m_line, MSG_MON_DEBUG, "Отладочный режим включен");
        scr->SetMonitor(proto.m_msgSource);
    }
    // The command also runs on the message that attached the monitor.
    if (command)
        command(proto.m_msgText);
}

void StatusText(CDevScr& scr, const char* serverFormat, bool serverMain, bool channelOn,
                const std::vector<UnitStatus>& units)
{
    scr.AddToScr(" ", KVO_TRACE_INFO);
    scr.AddToScr("Информация о состоянии направления:", KVO_TRACE_INFO);
    // serverFormat must hold exactly one %s, which takes the role word.
    scr.AddToScr(KvoFormat(serverFormat, serverMain ? "<Основной>" : "<Резервный>").c_str(), KVO_TRACE_INFO);
    scr.AddToScrF(KVO_TRACE_INFO, "Состояние канала:%s", channelOn ? "Включен" : "Отключен");
    scr.AddToScr("Состояние КП:", KVO_TRACE_INFO);
    // One line per unit, in vector order; with no units the text ends at "Состояние КП:".
    for (const UnitStatus& u : units)
        scr.AddToScrF(KVO_TRACE_INFO, "КП:%d %s Счетчики %6.1f/%6.1f/%6.1f", u.address, u.alive ? "ВКЛ" : "ОТКЛ",
                      u.rxRate, u.wrRate, u.txRate);
}

}  // namespace kvoconsole
