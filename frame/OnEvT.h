// Event handler of a line, generic over its line holder and common services:
// it keeps the trace console, the common services and the holder.  A routed
// value needs no work unless a plug-in gives its holder's OnEvKvoTagPass as an
// explicit specialisation, declared before use.
#ifndef ONEV_T_H
#define ONEV_T_H

class CDevScr;
struct kvoTag;
struct kvoVariant;

template <class Holder, class Prg>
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
    // a line that sends no process data has nothing to update
}

#endif  // ONEV_T_H
