// The IEC 101 part of a line's common services: the 19 kinds of information the
// driver sends, one last-value map and one send queue per kind, the common and
// interrogation queues, and the input-tag descriptors.
//
// Containers are members, so their addresses stay the same for the whole life
// of the line and other objects may keep pointers to them.  Every map and queue
// owns its items; an item erased from one is freed by the erase.
#ifndef COMMPRG101_H
#define COMMPRG101_H

#include <stddef.h>
#include <stdint.h>

#include <list>
#include <map>
#include <memory>

#include "CommPrg.h"
#include "IecRecords.h"
#include "Kinds.h"

struct _T_M101;

// Queues: one per kind (same index as the kind), then Comm, Z0, Z1, Z2.
enum Queue101 {
    Q101_Comm = KIND101_COUNT,
    Q101_Z0,
    Q101_Z1,
    Q101_Z2,
    QUEUE101_COUNT
};

class CCommPrg101 : public CCommPrg {
public:
    using CCommPrg::CCommPrg;
    ~CCommPrg101();

    CCommPrg101(const CCommPrg101&) = delete;
    CCommPrg101& operator=(const CCommPrg101&) = delete;

    // Station set-up: store a copy of item in the last-value map of its kind under
    // key; an item of another type is not stored.  A value already stored under
    // key is released.
    void AddListData(const _DataKp* item, unsigned key);

    // Append a new copy of item at the back of a queue; the copy's address stays
    // valid until it is erased.  Returns the copy.
    _DataKp* AddQueue(int queue, const _DataKp& item);
    size_t QueueCount(int queue) const { return m_ListQueue[queue].size(); }

    // The output list is read again (its items are new); the generation
    // tells positions in the old list from positions in the new one.
    int ReadDataKp() override;
    uint64_t OutListGeneration() const { return m_outListGen; }

    // Input-tag descriptors: store a copy under key (replacing an earlier one),
    // look one up (null when absent).
    InputTagDesc* AddDataWr(uint32_t key, const InputTagDesc& desc);
    InputTagDesc* FindDataWr(uint32_t key);

    // Resets: free every item and empty the container (the container stays).
    void ResetListQueue(int queue);
    void ResetListData(int kind);
    void ResetDataWrList();
    // Every queue in the order Comm, Z0, Z1, Z2, then the kinds.
    void ResetAllQueues();
    // The 19 maps in kind order, then m_DataWrList.
    void ResetAllData();

    // Fields of a CP56Time2a (year from 2000, ms of the minute) to a time in
    // *out: local time plus timeInAdd, or UTC with bUTC.  With writeBack the
    // fields become those of the local time of the result.  Defined for any
    // field values (Delivery101.cpp).
    void MakeTime(uint8_t* day, uint8_t* month, uint8_t* year, uint8_t* hour, uint8_t* minute, uint16_t* ms,
                  double* out, const _T_M101* block, bool writeBack);

#define KVO101_RESET_KIND(name, type)                                   \
    void ResetListQueue##name() { ResetListQueue(K101_##name); }        \
    void ResetListData##name() { ResetListData(K101_##name); }
    KVO101_KINDS(KVO101_RESET_KIND)
#undef KVO101_RESET_KIND
    void ResetListQueueComm() { ResetListQueue(Q101_Comm); }
    void ResetListQueueZ0() { ResetListQueue(Q101_Z0); }
    void ResetListQueueZ1() { ResetListQueue(Q101_Z1); }
    void ResetListQueueZ2() { ResetListQueue(Q101_Z2); }

    IecValueMap m_ListData[KIND101_COUNT];        // last values, kind order
    InputTagMap m_DataWrList;                   // input-tag descriptors
    IecValueQueue m_ListQueue[QUEUE101_COUNT];    // kinds, Comm, Z0, Z1, Z2
    ExpiryCount m_expired[QUEUE101_COUNT];         // what each queue's expiry dropped, not yet told

private:
    uint64_t m_outListGen = 0;
};

namespace iec101 {
struct Cp56;
}

// Time of a received CP56Time2a on a line (CCommPrg101::MakeTime without
// writing the fields back).
double MakeTimeOf(CCommPrg101* cp, const _T_M101* block, const iec101::Cp56& t);

#endif  // COMMPRG101_H
