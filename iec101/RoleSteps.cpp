// The control station's step and receiver.  Until they are in place the
// control station sends nothing and drops received bytes.
#include "DevM101.h"
#include "DevPu.h"

int CDevM101::ThreadPuMek101() { return 0; }

void CDevPu::RdDataChanal(const uint8_t*, int) {}
