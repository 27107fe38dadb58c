// The BACnet part of a line's common services: its settings file, trace bits
// and console texts, monitored lists keyed by tag id, the line's tag records,
// and the trace functions the client's handlers use.
#ifndef COMMPRG_BACNET_H
#define COMMPRG_BACNET_H

#include <stddef.h>
#include <stdint.h>

#include "BacnetRecords.h"
#include "CommPrg.h"

class CCommPrgBacnet : public CCommPrgBase {
public:
    static const char* const kIniFile;   // "KvoOrvKnx.ini"

    // Reads the settings file (once: a restart does not read it again),
    // applies the mask and lists the traces in force.
    CCommPrgBacnet(kvoLine* line, kvoSrvInterface* srv, CDevScr* scr);
    ~CCommPrgBacnet() override;

    CCommPrgBacnet(const CCommPrgBacnet&) = delete;
    CCommPrgBacnet& operator=(const CCommPrgBacnet&) = delete;

    const TraceBitDesc* TraceBits(size_t* count) const override;
    const char* CntrHeading(bool in) const override;
    const char* TrasHeading() const override;
    bool HasExtraAddresses() const override { return false; }

    // The line keeps no value list: its records are built by the client's set-up.
    int ReadDataKp() override { return 0; }

    // The records of both kinds are freed.
    void ResetTagLists();

    // The value gate: a value read for a tag is written to its host tag only
    // on a main channel (state 1), else traced with "РК." and dropped.  True
    // when the host tag was written.
    bool WrDataArch(const bacnet::AppValue& value, uint32_t flags, double time, const BacnetTag* tag,
                    BacnetChannel* channel);
    // Writes a read value to the line's value tag of that id, by its
    // application tag (see bacvalue::ToHost); values of other kinds are
    // traced at level 2 and not written.  True when written.
    bool FormReqToKvo(uint32_t tagId, double dt, double dtcp, const bacnet::AppValue& value, uint32_t flags);

    // Host tag id -> source record (first tag list of each device) and pass
    // record (second tag list); both own their records.
    BacnetTagMap m_SourceTagList;
    BacnetTagMap m_WrTagList_;

protected:
    // A tag is monitored when it has a record of its kind; keyed by tag id.
    bool CntrItemKey(bool in, uint32_t tagId, uint32_t* key) const override;
};

// A trace of at most 255 bytes at level 2 or 4 on the line's console, when on;
// without a console the fixed line "no global_m_DevSrc!" goes to the standard
// output instead.
void TraceLevel2(CDevScr* scr, bool on, const char* format, ...) __attribute__((format(printf, 3, 4)));
void TraceLevel4(CDevScr* scr, bool on, const char* format, ...) __attribute__((format(printf, 3, 4)));

#endif  // COMMPRG_BACNET_H
