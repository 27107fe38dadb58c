// Command and system-command ASDUs with one object (types 45, 46, 70, 100,
// 101, 102, 103, 105): the fields of a received one, the length it must have,
// the parts of its command byte, the match of a confirmation against the
// command in progress, and the calendar check of a time to set a clock from.
#ifndef IEC101_COMMANDS_H
#define IEC101_COMMANDS_H

#include <stddef.h>
#include <stdint.h>

#include "AsduHeader.h"
#include "Elements.h"

namespace iec101 {

// Size of the element after the object address: 7 for type 103, 0 for type
// 102 (a read command carries none), 1 for the other command types, 0 for a
// type that is none of them.
unsigned CommandElementSize(uint8_t type);
// The L of a frame carrying the command ASDU of type with one object (C, the
// link address and the ASDU); 0 for a type that is no command.
unsigned CommandFrameLength(uint8_t type, const AsduFormat& f);

struct CommandAsdu {
    uint8_t type;
    uint8_t vsq;
    Cause cause;
    uint32_t ca;
    uint32_t ioa;
    bool lengthOk;     // L is exactly CommandFrameLength
    uint8_t octet;     // SCO, DCO, COI, QOI, QCC or QRP; 0 for types 102 and 103
    Cp56 time;         // type 103 only
};

// The fields of a received frame given from its first control octet (L
// bytes).  Nothing is read beyond L: a field that the frame does not hold
// reads as 0, and the element is read only when lengthOk.
CommandAsdu ReadCommand(const uint8_t* frame, size_t L, const AsduFormat& f);

// ---- single (SCO) and double (DCO) command octets ----
inline bool CommandSelect(uint8_t sco) { return (sco & 0x80) != 0; }   // S/E 1
inline uint8_t CommandQu(uint8_t sco) { return static_cast<uint8_t>((sco >> 2) & 0x1F); }
inline uint8_t CommandScs(uint8_t sco) { return sco & 0x01; }
inline uint8_t CommandDcs(uint8_t dco) { return dco & 0x03; }

// ---- confirmation of a command a control station sent ----
// The command in progress as its confirmation must name it.
struct CommandExpect {
    uint8_t type;     // 45 or 46
    uint32_t ioa;     // object address the command was sent to
    bool select;      // S/E of the stage: the select until it is confirmed, then the execute
    uint8_t cot;      // 7 activation confirmation, 10 termination
};
enum class Confirm : uint8_t {
    None,       // not this command's: a late answer to an earlier one, another object, stage or cause
    Positive,   // the expected cause with P/N clear
    Negative,   // the expected cause with P/N set: the station refuses
};
// Whether a received single or double command ASDU (its fields by
// ReadCommand) confirms the command in progress.  Type, object address, the
// S/E bit and the cause (without the originator) must all be the expected
// ones and the frame's length exact; P/N then tells the outcome.
Confirm MatchConfirmation(const CommandAsdu& rx, const CommandExpect& e);
// While a confirmation (cause 7) is awaited, whether the ASDU is a termination
// with P/N (cause 10) of the same type and object, whatever its S/E bit: the
// station ends the command.
bool EndsAwaitedConfirmation(const CommandAsdu& rx, const CommandExpect& e);

// ---- texts of command octets, as the receive and transmit traces write them ----
extern const char* const kTextSeRun[2];   // S/E 0, 1, no trailing blank
extern const char* const kTextScsRun[2];  // SCS 0, 1, no trailing blank
extern const char* const kTextDcs[4];     // DCS 0 to 3
extern const char* const kTextQu[3];      // QU 1 to 3
extern const char* const kTextRqt[6];     // RQT 0 to 5 of a counter interrogation
extern const char* const kTextFrz[4];     // FRZ 0 to 3
extern const char* const kTextQrp[2];     // QRP 1, 2

// ---- time of a clock synchronisation ----
// Every field within the calendar: milliseconds below 60000, minute below 60,
// hour below 24, month 1 to 12, day 1 to the last day of that month of the
// year 2000 + year.
bool Cp56InCalendar(const Cp56& t);

}  // namespace iec101

#endif  // IEC101_COMMANDS_H
