// Console of a line, shared by the drivers: message 44 attaches and detaches
// the monitor, and the command words CMD=, HELP, INFO, DBG (and, on lines with
// extra monitored addresses, ADR and CLS) act on the line's common services;
// INFO's status text has one form for the stations or units of every driver.
#ifndef KVO_CONSOLE_H
#define KVO_CONSOLE_H

#include <functional>
#include <vector>

class CCommPrgBase;
class CKvoProtocol;
class CDevScr;

namespace kvoconsole {

// Every command word found in text (UTF-8, any case; null counts as empty),
// each tested on the whole text, in this order:
// - "CMD=": the rest of the text is one hexadecimal number (blanks, 0x allowed;
//   anything else gives 0) and becomes the debug mask unchanged; the switches
//   follow, then the trace list;
// - "HELP": the help text; "INFO": info(); "DBG": the trace list;
// - only where prg.HasExtraAddresses(): "ADR" adds the decimal number after it
//   ("=" optional, 0 when there is none) to the extra monitored addresses;
//   "CLS" empties them.
void RunWords(CCommPrgBase& prg, const char* text, const std::function<void()>& info);

// The held message 44 of proto.  With trace on, "Принята команда<%s>" first.
// Without a source line or with an empty text the monitor is detached and the
// configured mask restored; otherwise a monitor not yet attached is greeted
// with "Отладочный режим включен" (message 45) and attached, then
// command(text) runs.  The message stays held for the caller to free.
void OnMonitorCommand(CKvoProtocol& proto, CCommPrgBase& prg, bool trace,
                      const std::function<void(const char*)>& command);

// One station or unit of the status text.
struct UnitStatus {
    int address;
    bool alive;
    float rxRate, wrRate, txRate;
};

// The status text of "INFO": the heading, the server line (serverFormat with
// "<Основной>" or "<Резервный>"), the channel line and one line a unit.
void StatusText(CDevScr& scr, const char* serverFormat, bool serverMain, bool channelOn,
                const std::vector<UnitStatus>& units);

}  // namespace kvoconsole

#endif  // KVO_CONSOLE_H
