// Role steps, the control station's receiver, the controlled station's command
// handlers and the transmit trace.  Until each is in place a step sends
// nothing, the control station drops received bytes, a command type is refused
// like a type without a handler and written frames are not traced.
#include "DevKp.h"
#include "DevM101.h"
#include "DevPu.h"

int CDevM101::ThreadKpMek101() { return 0; }
int CDevM101::ThreadKpMek101B() { return 0; }
int CDevM101::ThreadPuMek101() { return 0; }

void CDevPu::RdDataChanal(const uint8_t*, int) {}

void CDevKp::ObrVarIn45() { RefuseType(); }
void CDevKp::ObrVarIn46() { RefuseType(); }
void CDevKp::ObrVarIn70() { RefuseType(); }
void CDevKp::ObrVarIn100() { RefuseType(); }
void CDevKp::ObrVarIn103() { RefuseType(); }
void CDevKp::ObrVarIn105() { RefuseType(); }

void CDevKp::ObrMek101Out(const uint8_t*, uint16_t) {}
