// The Modbus part of a line's common services: its settings file and trace
// bits (the frame's and bit 8, the poll cycle), the value lists of the line's
// tags in the Modbus item layout, the command list, the write queue that the
// masters empty, and the two register images that the slaves answer from.
// Monitored lists are keyed by tag id, without the console's extra addresses.
#ifndef COMMPRG_MB_H
#define COMMPRG_MB_H

#include <stddef.h>
#include <stdint.h>

#include <list>
#include <memory>

#include "CommPrg.h"
#include "MbImage.h"
#include "T_MB.h"

// The keys of an input tag (polled or written by a master, written by a
// slave's master) with their values.
struct InputTagKeysMB : kvoshared::TagKeyTable<7> {
    int32_t no = 0;
    int32_t function = 0;
    int32_t count = 0;
    int32_t offset = 0;
    int32_t typeVal = 0;
    uint8_t bOpros = 0;
    uint8_t bRegInp = 0;
    InputTagKeysMB();
};

// The keys of an output tag (its register image, written by a master) and of
// a command tag.
struct OutputTagKeysMB : kvoshared::TagKeyTable<3> {
    int32_t no = 0;
    int32_t function = 0;
    int32_t typeVal = 0;
    OutputTagKeysMB();
};

class CCommPrgMB : public CCommPrgT<mb::_DataKp> {
public:
    static const char* const kIniFile;   // "KvoOrvMB.ini"
    // Oldest first; whoever removes an item frees it.
    typedef std::list<std::unique_ptr<mb::_DataKp>> QueueOut;
    // How long a queued update waits for a master, ms.
    static constexpr int64_t kQueueLiveMs = 10000;

    // Empty lists and queue, zeroed images, then the settings file, the mask
    // and the traces in force.
    CCommPrgMB(kvoLine* line, kvoSrvInterface* srv, CDevScr* scr);
    ~CCommPrgMB() override;
    CCommPrgMB(const CCommPrgMB&) = delete;
    CCommPrgMB& operator=(const CCommPrgMB&) = delete;

    const TraceBitDesc* TraceBits(size_t* count) const override;
    unsigned char* TraceSwitch(unsigned bit) override;
    uint32_t CntrKey(const mb::_DataKp& item) const override { return item.tagId; }
    bool HasExtraAddresses() const override { return false; }

    // The output tags of the line's devices into m_DataOutList and the images;
    // a tag whose "no" is no image address is skipped with a trace.  0.
    int ReadDataKp() override;

    // True when no is an image address (0..65535); otherwise the tag is traced
    // at level 2 as skipped.
    bool AddressUsable(uint32_t tagId, int64_t no);
    // A tag's keys with their traces, and the keys no tag table of the
    // plug-in knows; false when its address was refused (the tag is skipped).
    bool ReadTagKeys(const kvoTag* tag, const kvoshared::SettingKey* keys, size_t n);
    // The line's module (set by Init): the range of a device's unit address.
    uint32_t m_module = MB_RTU_MASTER;
    // what the write queue's expiry dropped, not yet told
    ExpiryCount m_expiredOut;
    // The cell of an address, made when new: the bit image for functions 1, 2
    // and 5, the register image for the others; null past the images.
    RegisterCell* Cell(uint32_t function, uint32_t no);
    // The item's value, flags and times into its cell (typeVal stays).
    void UpdateCell(const mb::_DataKp& item);
    // Value fields of an item from a value record (null: left as they are):
    // times, the double, its float and 16-bit wire forms, the flags.
    static void SetValue(mb::_DataKp& item, const kvoVariant* v);

    // ---- write queue --------------------------------------------------------
    void AddQueueOut(const mb::_DataKp& item);
    size_t QueueOutCount() const { return m_ListQueueOut.size(); }
    // Drops the expired writes from the head, each traced with the queue
    // switch; stops at the first that has not expired.
    void CheckQueueTO();
    void ResetListQueueOut() { m_ListQueueOut.clear(); }
    void ResetTuOutList() { ResetMap(m_TuOutList); }

    unsigned char m_bTrPollCycle;   // bit 8

    // Cells only for the output tags' addresses: other addresses read as zero.
    RegisterImage m_regImage;
    RegisterImage m_bitImage;
    // command tags: tag id -> descriptor; owns its items
    ItemMap* m_TuOutList;
    QueueOut m_ListQueueOut;
};

#endif  // COMMPRG_MB_H
