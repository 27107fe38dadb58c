// Event handler of an IEC 104 line: each value the host routes to the line
// updates the line's value list and its station's last value and, when the
// channel and link allow it, is queued as a copy for spontaneous sending.
#ifndef ONEV104_H
#define ONEV104_H

#include "T_M104.h"

class CDevScr;
class CDevM104;
class CCommPrg104;
struct kvoTag;
struct kvoVariant;

class COnEv {
public:
    COnEv(CDevM104* dev, CDevScr* scr, CCommPrg104* comm);
    ~COnEv() {}

    COnEv(const COnEv&) = delete;
    COnEv& operator=(const COnEv&) = delete;

    // One value of a tag of kind KVO_TAG_PASS; the record stays the caller's.
    void OnEvKvoTagPass(kvoTag* tag, kvoVariant* value);
    // The handler of one kind (the 104 kinds alike).
    void ObrType(int kind, _DataKp* item);

private:
    CDevScr* m_scr;
    CCommPrg104* m_comm;
    CDevM104* m_dev;
    _T_M104* m_T_M104;
    T_M104_NCI_OUT* m_pNciOut;
};

#endif  // ONEV104_H
