// Polling step and byte receiver of the control station.  Until the polling
// machine and the link layer are in place the step sends nothing and received
// bytes are dropped.
#include "DevM103.h"
#include "DevPu.h"

int CDevM103::ThreadPuMek103() { return 0; }

void CDevPu::RdDataChanal(const uint8_t*, int) {}
