// Role steps, the control station's receiver and the transmit trace.  Until
// each is in place a step sends nothing, the control station drops received
// bytes and written frames are not traced.
#include "DevKp.h"
#include "DevM101.h"
#include "DevPu.h"

int CDevM101::ThreadKpMek101() { return 0; }
int CDevM101::ThreadKpMek101B() { return 0; }
int CDevM101::ThreadPuMek101() { return 0; }

void CDevPu::RdDataChanal(const uint8_t*, int) {}

void CDevKp::ObrMek101Out(const uint8_t*, uint16_t) {}
