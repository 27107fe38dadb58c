// IEC 104's tables for the trace of sent ASDUs, walked by the shared sent-ASDU
// trace (SentTrace.h), and its cause line.
#ifndef IEC104_SENT_TRACE_H
#define IEC104_SENT_TRACE_H

#include <stdint.h>

#include "SentTrace.h"

namespace iec101 {

// IEC 104's cause line: causes 1 to 49 by name with the diagnostic switch,
// nothing for other values.
void CauseLine104(SentSink& sink, const SentSwitches& sw, uint16_t cause);
// IEC 104's tables: the monitor types 1-4, 9-16, 30, 31, 34-37 (SQ honoured
// by 1, 3, 9, 11, 13, 15), 45, 46, 70, 100, 103, 105.
extern const SentDialect kSentDialect104;

}  // namespace iec101

#endif  // IEC104_SENT_TRACE_H
