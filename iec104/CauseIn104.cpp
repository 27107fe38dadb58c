// The causes a received ASDU may carry: the accepted causes of the codec and
// the general counter interrogation (37).  Stands in until the receiving
// layer's cause table with its texts replaces it.
#include "DevM104.h"

bool CDevM104::ObrCauseOfTransIn(bool)
{
    return !(iec101::ClassifyCause(m_rxCot) == iec101::CAUSE_ACCEPTED || m_rxCot == 37);
}
