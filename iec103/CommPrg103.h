// The IEC 103 part of a line's common services: its settings file, its trace
// bits (0-5, 11-15), monitored lists keyed by tag id without the console's extra
// addresses, and the date of a received four-octet time tag.
#ifndef COMMPRG103_H
#define COMMPRG103_H

#include <stddef.h>
#include <stdint.h>

#include "CommPrg.h"
#include "T_M103.h"

class CCommPrg103 : public CCommPrg {
public:
    static const char* const kIniFile;   // "KvoOrv103.ini"

    // Reads the settings file, applies the mask and lists the traces in force.
    CCommPrg103(kvoLine* line, kvoSrvInterface* srv, CDevScr* scr);
    ~CCommPrg103() override {}

    CCommPrg103(const CCommPrg103&) = delete;
    CCommPrg103& operator=(const CCommPrg103&) = delete;

    const TraceBitDesc* TraceBits(size_t* count) const override;
    uint32_t CntrKey(const _DataKp& item) const override { return item.tagId; }
    const char* CntrHeading(bool in) const override;
    bool HasExtraAddresses() const override { return false; }

    // Seconds since 1970 of a four-octet time tag (hour, minute, milliseconds
    // of the minute) on the day (yesterday, today or tomorrow) that puts it
    // within 12 hours of now: UTC with bUTC, else local time of now +
    // timeOutAdd, to which timeInAdd is then added.  summer is not used.
    double MakeTime4(uint8_t hour, uint8_t minute, uint16_t msOfMinute, const _T_M103* block, uint8_t summer);
};

#endif  // COMMPRG103_H
