// Event handler of a line whose routed values need no work of the handler's
// own: it keeps the trace console, the common services and the line holder.
// Generic over the line holder; a plug-in whose values do need work gives its
// holder's OnEvKvoTagPass as an explicit specialisation, declared before use.
#ifndef ONEV_103_H
#define ONEV_103_H

#include "CommPrg.h"

class CDevScr;
struct kvoTag;
struct kvoVariant;

template <class Holder, class Prg = CCommPrg>
class COnEvT {
public:
    COnEvT(Holder* dev, CDevScr* scr, Prg* prg) : m_scr(scr), m_prg(prg), m_pDev(dev) {}
    ~COnEvT() {}
    COnEvT(const COnEvT&) = delete;
    COnEvT& operator=(const COnEvT&) = delete;

    // One value of a tag of kind KVO_TAG_PASS; the record stays the caller's.
    void OnEvKvoTagPass(kvoTag* tag, kvoVariant* value);

    CDevScr* m_scr;
    Prg* m_prg;
    Holder* m_pDev;
};

template <class Holder, class Prg>
void COnEvT<Holder, Prg>::OnEvKvoTagPass(kvoTag*, kvoVariant*)
{
    // the line sends no process data: a routed value has nothing to update
}

class CDevM103;
class CCommPrg103;
// The IEC 103 plug-in's handler.
typedef COnEvT<CDevM103, CCommPrg103> COnEv;

#endif  // ONEV_103_H
