// Control station's handlers of the command and system ASDUs its stations
// send (confirmations of commands, interrogation and clock synchronisation,
// end of initialisation, a station's own interrogation).  Until the commands
// are in place such an ASDU is taken and recorded nowhere.
#include "DevPu.h"

void CDevPu::ObrVarIn45() {}
void CDevPu::ObrVarIn46() {}
void CDevPu::ObrVarIn70() {}
void CDevPu::ObrVarIn100() {}
void CDevPu::ObrVarIn101() {}
void CDevPu::ObrVarIn102() {}
void CDevPu::ObrVarIn103() {}
void CDevPu::ObrVarIn105() {}
