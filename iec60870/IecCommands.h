// Commands routed by the host that the IEC 101 and IEC 104 plug-ins share: the
// command byte of a routed value, the queued command built from a command
// tag's descriptor, and the traces of the host's answer to a command the
// controlled station relayed.
#ifndef IEC_COMMANDS_H
#define IEC_COMMANDS_H

#include <stdint.h>

#include <memory>

#include "IecRecords.h"
#include "kvoMod.h"

class CDevScr;

namespace ieccmd {

// A command's value by its type, as numbers are read everywhere (a command
// routed as the double 1.0 is on): the low byte of the integer value; 0 for a
// NaN, a value no integer holds or a text.
uint8_t CommandByte(const kvoVariant* v);

// The command for desc of station slot `slot` at common address ca: bit 0 of
// code is on/off; without addrOn and addrOff the descriptor's own address with
// the single (1/0) or double (2/1) state, else addrOn/valOn or addrOff/valOff.
std::unique_ptr<_DataTu> BuildTu(const TuOutDesc& desc, uint32_t slot, uint32_t ca, uint8_t code, int64_t deadline);

// The host's answer to a relayed command (KVO_CMD_SOURCE).  False for a cause
// other than 10 and 11 (nothing traced).  Otherwise traces the answer with the
// line, tag and command byte and gives ack and the byte.
bool TraceAnswer(CDevScr* scr, const kvoLine* line, const kvoTag* tag, const kvoVariant* value, bool* ack,
                 uint8_t* code);
// The answer ends the command in progress on that tag.
void TraceAnswerTaken(CDevScr* scr, uint32_t tagId, uint8_t code, bool ack);

// Relays an executed command to the line's command source tag: a new value
// (now, quality 0, bool `on`, cause 6).  A missing tag or one of another kind
// is traced ("<who>. Тег:%d == NULL", "<who>. Необрабатываемый тип тега:%d/%d",
// level 2; the kind text also at level 4 with kindAlsoInfo) and gives false.
bool RelayCommand(kvoSrvInterface* srv, kvoLine* line, CDevScr* scr, uint32_t tagId, bool on, const char* who,
                  bool kindAlsoInfo);

}  // namespace ieccmd

#endif  // IEC_COMMANDS_H
