// Event handler of an IEC 101 line: turns each value the host routes to the line
// into an update of the line's output list and of the kind's last value and, on
// a main channel of a main server, into a queued copy for spontaneous sending.
#ifndef ONEV_H
#define ONEV_H

#include "CommPrg101.h"

class CDevScr;
class CDevM101;
struct kvoTag;
struct kvoVariant;

class COnEv {
public:
    COnEv(CDevM101* devM101, CDevScr* scr, CCommPrg101* commPrg);
    ~COnEv() {}

    COnEv(const COnEv&) = delete;
    COnEv& operator=(const COnEv&) = delete;

    // One value of a tag of kind KVO_TAG_PASS; the record stays the caller's.
    void OnEvKvoTagPass(kvoTag* tag, kvoVariant* value);

    // The handler of one kind (all kinds alike).
    void ObrType(int kind, _DataKp* item);

#define KVO101_OBR_TYPE(name, type) \
    void ObrType##type(_DataKp* item) { ObrType(K101_##name, item); }
    KVO101_KINDS(KVO101_OBR_TYPE)
#undef KVO101_OBR_TYPE

private:
    CDevScr* m_scr;
    CCommPrg101* m_commPrg;
    CDevM101* m_devM101;
    IecValueMap* m_ListData[KIND101_COUNT];       // the kinds' last-value maps
    IecValueQueue* m_ListQueue[KIND101_COUNT];    // the kinds' send queues
};

#endif  // ONEV_H
