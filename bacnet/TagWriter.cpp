// Output handler of a BACnet line.
#include "TagWriter.h"

#include "CommPrgBacnet.h"
#include "DevBacnet.h"
#include "DevScr.h"

// The channel is taken from the client when one is given and is left null otherwise, so the queue
// trace in TagPass looks at m_pChannel before reading its state.
CTagWriter::CTagWriter(CDevBacnet* client, CDevScr* scr, CCommPrgBacnet* prg)
    : m_pDevScr(scr), m_pCommPrg(prg), m_pClient(client), m_pChannel(client ? client->m_pChannel : nullptr)
{
}

void CTagWriter::TagPass(kvoTag* tag, kvoVariant* value)
{
    CCommPrgBacnet* p = m_pCommPrg;
    const int id = static_cast<int>(tag->id);
    // The tag is looked up by its id in the program's pass list; a tag not there is only traced
    // (when error tracing is on) and nothing of the value is kept.
    auto it = p->m_WrTagList_.find(tag->id);
    if (it == p->m_WrTagList_.end()) {
        TraceLevel2(m_pDevScr, p->m_bTrError, "П-ка N:%d не найден в m_WrTagList_. Обрабатывать не буду", id);
        return;
    }
    BacnetTag* t = it->second.get();
    // The value is stored as the double that dVar gives, with its two time stamps and flags, and
    // it expires 60000 ms from now as GetNewMS64 counts.
    t->lastValue = CCommPrgBase::dVar(value);
    t->lastDT = value->DT;
    t->lastDTCP = value->DTCP;
    t->lastFlags = value->FLAG;
    t->lastExpiry = static_cast<uint64_t>(p->GetNewMS64(60000));

    // A value is traced when every send is traced or when the tag's id is in the output control
    // list; the two traces below also need their own switches.
    const bool traced = p->m_bTrAllSend || p->TagInCntrListOut(id);
    if (p->m_bTrSubscr && traced) {
        kvoSystemTime st;
        p->m_dt.OrvTimeLocal(t->lastDTCP, &st);
        TraceLevel4(m_pDevScr, true,
                    "П-ка N:%d Tag:instanse %i-property %i Зн:%6.2f Фл:%04X %02d/%02d/%02d %02d:%02d:%02d.%03d", id,
                    static_cast<int>(t->objectInstance), static_cast<int>(t->object_property), t->lastValue,
                    t->lastFlags, st.day, st.month, st.year, st.hour, st.minute, st.second, st.msec);
    }
    // The first text is chosen only when the channel exists and its state is 1; a missing channel
    // or any other state gives the second.
    if (p->m_bTrQueue && traced) {
        if (m_pChannel && m_pChannel->channelState == 1)
            TraceLevel4(m_pDevScr, true,
                        "(1) В очередь передачи добавлен Тип:%d. N:%d/instanse %i-property %i. Зн-е:%9.2f Флаги:%04X",
                        0, id, static_cast<int>(t->objectInstance), static_cast<int>(t->object_property),
                        t->lastValue, t->lastFlags);
        else
            TraceLevel4(m_pDevScr, true,
                        "РК. В очередь на прд. не добавляю. N:%d/instanse %i-property %i. Зн-е:%9.2f Флаги:%04X", id,
                        static_cast<int>(t->objectInstance), static_cast<int>(t->object_property), t->lastValue,
                        t->lastFlags);
    }
}
