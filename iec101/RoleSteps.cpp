// Role steps and receivers of the two station objects.  Until a role's link
// layer is in place its step sends nothing and received bytes are dropped.
#include "DevKp.h"
#include "DevM101.h"
#include "DevPu.h"

int CDevM101::ThreadKpMek101() { return 0; }
int CDevM101::ThreadKpMek101B() { return 0; }
int CDevM101::ThreadPuMek101() { return 0; }

void CDevKp::RdDataChanal(const uint8_t*, int) {}
void CDevPu::RdDataChanal(const uint8_t*, int) {}
