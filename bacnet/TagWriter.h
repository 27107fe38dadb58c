// Output handler of a BACnet line: a value the host routes to a pass tag is
// kept as the tag's last value and traced before it goes into the write queue.
#ifndef TAG_WRITER_H
#define TAG_WRITER_H

#include "BacnetRecords.h"
#include "kvoMod.h"

class CDevScr;
class CCommPrgBacnet;
class CDevBacnet;

class CTagWriter {
public:
    CTagWriter(CDevBacnet* client, CDevScr* scr, CCommPrgBacnet* prg);

    // The pass record of the tag takes the value as its last one (expiring in
    // 60 s); a tag without a pass record is traced and left alone.
    void TagPass(kvoTag* tag, kvoVariant* value);

    CDevScr* m_pDevScr;
    CCommPrgBacnet* m_pCommPrg;
    CDevBacnet* m_pClient;
    BacnetChannel* m_pChannel;
};

#endif  // TAG_WRITER_H
