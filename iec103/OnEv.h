// Event handler of an IEC 103 line: the line sends no process data, so a
// routed value has nothing to update.
#ifndef ONEV_103_H
#define ONEV_103_H

#include "OnEvT.h"

class CDevM103;
class CCommPrg103;
typedef COnEvT<CDevM103, CCommPrg103> COnEv;

#endif  // ONEV_103_H
