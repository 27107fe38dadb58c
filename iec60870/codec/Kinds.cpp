// The table of the kinds of information a controlled station sends.
#include "Kinds.h"

namespace {

// Kind order; queued texts mix Cyrillic and Latin letters, expiry texts are Latin.
const Kind101Desc s_kinds[KIND101_COUNT] = {
    {1, "Ts_0", "ТС_0", "TC_0", 1, 1, "ТС без метки времени"},
    {2, "Ts_3", "ТС_3", "TC_3", 1, 1, "ТС с меткой времени 3 байта"},
    {30, "Ts_7", "ТС_7", "TC_7", 1, 1, "ТС с меткой времени 7 байт"},
    {9, "Ti_N", "ТИ_N", "TI_N", 2, 9, "ТИ нормализованных"},
    {10, "Ti_N_3", "ТИ_N_3", "Ti_N_3", 2, 9, "ТИ нормализованных с меткой времени 3 байта"},
    {34, "Ti_N_7", "ТИ_N_7", "Ti_N_7", 2, 9, "ТИ нормализованных с меткой времени 7 байт"},
    {11, "Ti_M", "ТИ_M", "TI_M", 2, 11, "ТИ масштабированных"},
    {12, "Ti_M_3", "ТИ_M_3", "Ti_M_3", 2, 11, "ТИ масштабированных с меткой времени 3 байта"},
    {35, "Ti_M_7", "ТИ_M_7", "Ti_M_7", 2, 11, "ТИ масштабированных с меткой времени 7 байт"},
    {13, "Ti_F", "ТИ_F", "TI_F", 2, 13, "ТИ с пл.точкой"},
    {14, "Ti_F_3", "ТИ_F_3", "Ti_F_3", 2, 13, "ТИ с пл.точкой и меткой времени 3 байта"},
    {36, "Ti_F_7", "ТИ_F_7", "Ti_F_7", 2, 13, "ТИ с пл.точкой и меткой времени 7 байт"},
    {15, "Tii", "ТИИ", "TII", 2, 15, "ТИИ"},
    {5, "Mdi", "МДИ", "MDI", 2, 5, "МДИ"},
    {6, "Mdi_3", "МДИ_3", "MDI_3", 2, 5, "МДИ с меткой времени 3 байта"},
    {32, "Mdi_7", "МДИ_7", "MDI_7", 2, 5, "МДИ с меткой времени 7 байт"},
    {3, "Ts2_0", "ТС2_0", "TC2_0", 1, 3, "ТС2 без метки времени"},
    {4, "Ts2_3", "ТС2_3", "TC2_3", 1, 3, "ТС2 с меткой времени 3 байта"},
    {31, "Ts2_7", "ТС2_7", "TC2_7", 1, 3, "ТС2 с меткой времени 7 байт"},
};

}  // namespace

// A permutation of all 19 kinds, each exactly once. It is read as a list of Kind101 values, so its
// entries index s_kinds and never stand for ASDU types.
const int g_kind101InfoOrder[KIND101_COUNT] = {
    K101_Ts_0, K101_Ts_3, K101_Ts_7, K101_Ts2_0, K101_Ts2_3, K101_Ts2_7,
    K101_Ti_N, K101_Ti_N_3, K101_Ti_N_7, K101_Ti_M, K101_Ti_M_3, K101_Ti_M_7, K101_Ti_F, K101_Ti_F_3, K101_Ti_F_7,
    K101_Tii, K101_Mdi, K101_Mdi_3, K101_Mdi_7};

// The kind must lie in 0..KIND101_COUNT-1, because it indexes s_kinds directly. s_kinds is valid
// only while its rows follow the enum order of KVO101_KINDS, which matches them entry by entry.
const Kind101Desc& Kind101Info(int kind)
{
    return s_kinds[kind];
}

// This is a linear search over the 19 rows, and the table's types are distinct, so at most one
// kind matches. For example, type 30 gives kind 2 (K101_Ts_7) and type 7 gives -1.
int Kind101OfType(uint32_t type)
{
    for (int k = 0; k < KIND101_COUNT; ++k)
        if (s_kinds[k].type == type)
            return k;
    return -1;
}

bool Kind101IsStep(int kind)
{
    // The test uses the untimed type rather than the kind's own type. That way Mdi, Mdi_3 and
    // Mdi_7 all match through their shared value 5.
    return s_kinds[kind].untimed == 5;
}
