// The kinds of information the IEC 101 and IEC 104 controlled stations send:
// ASDU type, names in traces, interrogation group and INFO phrase, in the
// order of their last-value maps and send queues.
#ifndef IEC101_KINDS_H
#define IEC101_KINDS_H

#include <stdint.h>

// The kinds in kind order: name, ASDU type.
#define KVO101_KINDS(X) \
    X(Ts_0, 1)          \
    X(Ts_3, 2)          \
    X(Ts_7, 30)         \
    X(Ti_N, 9)          \
    X(Ti_N_3, 10)       \
    X(Ti_N_7, 34)       \
    X(Ti_M, 11)         \
    X(Ti_M_3, 12)       \
    X(Ti_M_7, 35)       \
    X(Ti_F, 13)         \
    X(Ti_F_3, 14)       \
    X(Ti_F_7, 36)       \
    X(Tii, 15)          \
    X(Mdi, 5)           \
    X(Mdi_3, 6)         \
    X(Mdi_7, 32)        \
    X(Ts2_0, 3)         \
    X(Ts2_3, 4)         \
    X(Ts2_7, 31)

enum Kind101 {
#define KVO101_ENUM_KIND(name, type) K101_##name,
    KVO101_KINDS(KVO101_ENUM_KIND)
#undef KVO101_ENUM_KIND
    KIND101_COUNT
};

struct Kind101Desc {
    uint32_t type;           // ASDU type identification
    const char* name;        // "Ts_0": the map is m_ListDataTs_0 in traces
    const char* queuedText;  // name written when a copy is queued
    const char* expiryText;  // name written when a queued copy expires
    int group;               // interrogation group (Z1 or Z2) besides Z0
    uint32_t untimed;        // type of interrogation and quasi-cyclic copies
    const char* phrase;      // INFO text of the kind
};

// Description of kind k (0 <= k < KIND101_COUNT).
const Kind101Desc& Kind101Info(int kind);
// Kind of an ASDU type, -1 when the type is none of the 19.
int Kind101OfType(uint32_t type);
// The kind carries step positions (types 5, 6, 32), which IEC 104 does not send.
bool Kind101IsStep(int kind);
// Kinds in the order of the INFO text (the single points and double points
// first, then the measured values, totals and step positions).
extern const int g_kind101InfoOrder[KIND101_COUNT];

#endif  // IEC101_KINDS_H
