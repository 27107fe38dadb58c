// Event handler of a Modbus line: a value routed to an output tag updates the
// tag's item and its register-image cell and is queued for a master's write.
#ifndef ONEV_MB_H
#define ONEV_MB_H

#include "OnEvT.h"

class CDevMB;
class CCommPrgMB;
typedef COnEvT<CDevMB, CCommPrgMB> COnEv;

template <>
void COnEvT<CDevMB, CCommPrgMB>::OnEvKvoTagPass(kvoTag* tag, kvoVariant* value);

#endif  // ONEV_MB_H
