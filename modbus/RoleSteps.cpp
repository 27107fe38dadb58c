// Role steps of the five modes.  Until the framings and the master and slave
// cycles are in place a step sends and reads nothing.
#include "DevMB.h"

int CDevMB::ThreadRtuM() { return 0; }
int CDevMB::ThreadAscii() { return 0; }
int CDevMB::ThreadTcpM() { return 0; }
int CDevMB::ThreadTcpS() { return 0; }
int CDevMB::ThreadRtuS() { return 0; }
