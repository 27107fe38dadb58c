// Device layer: decoding of read answers and the writes of their values to
// the input tags, under the main-channel or the register rule.
#include "CommPrgMB.h"
#include "DevMB.h"
#include "DevScr.h"
#include "MbCodec.h"

// Turns a read answer into tag writes. ObrReq first drops a configured number of answers, then
// bounds the data by both the answer's byte count and the bytes received. It lets mbcodec::Decode
// split those bytes into values and hands each one through a callback to WrDataArch. WrDataArch
// counts the value against its device and finds the request entry by address, function, device and
// element. It writes to the archive only when the register rule or the main-channel rule allows,
// and traces the outcome under the parse and receive switches.
int CDevMB::ObrReq(const _DataWr* request, const uint8_t* answer, size_t length)
{
    if (!request || !answer)
        return 0;
    CCommPrgMB* prg = m_prg;
    const int32_t ignory = static_cast<int32_t>(m_pT->ignory);
    // m_ignoreCount grows by one per dropped answer until it reaches ignory. With ignory 3,
    // answers at counts 0, 1 and 2 are dropped and the fourth is decoded. With ignory 0 nothing is
    // dropped.
    if (m_ignoreCount < ignory) {
        if (prg->m_bTrParse && prg->m_bTrRecv &&
            (prg->m_bTrAllRecv || prg->TagInCntrListIn(static_cast<int>(request->tagId))))
            m_scr->AddToScrF(KVO_TRACE_INFO, "Игнорирую кадр по количеству после восстановления канала:%d/%d",
                             m_ignoreCount, ignory);
        ++m_ignoreCount;
        return 0;
    }

    // The data are the bytes after unit, function and byte count that both
    // the byte count and what arrived cover.
    size_t avail = 0;
    // Example: length 9 with byte count 4 gives avail 4, while length 6 with byte count 4 gives 3,
    // so a cut answer offers only what arrived. A length of 3 or less leaves avail at 0.
    if (length > 3) {
        avail = length - 3;
        if (answer[2] < avail)
            avail = answer[2];
    }
    // The lambda takes no captures, so it reaches the device and the request through this context.
    // The context lives on the stack until Decode returns.
    struct Ctx {
        CDevMB* dev;
        const _DataWr* req;
    } ctx{this, request};
    const mbcodec::DecodeStats st = mbcodec::Decode(
        request->typeVal, request->bBst != 0, static_cast<uint16_t>(request->no), static_cast<int32_t>(request->count),
        length > 3 ? answer + 3 : answer, avail,
        [](void* c, const mbcodec::Decoded& v) {
            Ctx* x = static_cast<Ctx*>(c);
            x->dev->WrDataArch(v.kind, static_cast<int>(v.address), static_cast<int>(x->req->function),
                               static_cast<int>(v.element), static_cast<int>(x->req->device), v.value);
        },
        &ctx);
    // A shortfall is traced only; the values already delivered have been written.
    if (st.done < st.wanted && prg->m_bTrError)
        m_scr->AddToScrF(KVO_TRACE_ERROR,
                         "КП:%d. Запрос регистра:%d. В ответе данные %lld из %lld значений, остальные не обработаны",
                         static_cast<int>(request->addressUnit), static_cast<int>(request->no),
                         static_cast<long long>(st.done), static_cast<long long>(st.wanted));
    return 0;
}

int CDevMB::WrDataArch(int kind, int address, int function, int element, int device, double value)
{
    _T_MB* b = m_pT;
    CCommPrgMB* prg = m_prg;
    const double now = prg->m_dt.OrvTimeNow();
    // With MB_OPT_DTCP0 the source time is 0 instead of now. That source time is what both the
    // archive write and the trace's date carry.
    const double source = (b->optMask & MB_OPT_DTCP0) ? 0.0 : now;
    // the rate arrays hold the first 32 devices
    if (device < 0 || device >= MB_MAX_UNITS)
        return 0;
    // rxCount counts every value decoded for the device, even one with no tag; wrCount below
    // counts only the values written.
    ++b->rxCount[device];
    // An address past 65535 would reach into the function's bits of the key
    // and find another function's tag: no tag has such an address.
    if (address < 0 || address > 0xFFFF || element < 0 || function < 0)
        return 0;
    auto it = m_reqMap.find(ReqKey(static_cast<uint32_t>(address), static_cast<uint32_t>(function),
                                   static_cast<uint32_t>(device), static_cast<uint32_t>(element)));
    if (it == m_reqMap.end())
        return 0;
    const _DataWr& e = *it->second;
    // An entry marked bRegInp sets regValue, saturated to int32, before the register rule tests
    // it. Its own value is therefore judged by the value it has just set.
    if (e.bRegInp)
        b->regValue = mbcodec::SaturateInt32(value);

    const char* text;
    bool write;
    // Register rule: write only while regValue is nonzero. Otherwise write only while chanState is
    // MB_CHAN_MAIN. A value not written still gets the "РК" trace.
    if (b->optMask & MB_OPT_REGISTER) {
        write = b->regValue != 0;
        text = write ? nullptr : "РК по регистру. Зн-е для записи N%d %-9.3f флаг:%0X %02d/%02d/%04d %02d:%02d:%02d.%03d";
    } else {
        write = b->chanState == MB_CHAN_MAIN;
        text = write ? nullptr : "РК. Зн-е для записи N%d %-9.3f флаг:%0X %02d/%02d/%04d %02d:%02d:%02d.%03d";
    }
    if (write) {
        prg->FormReqToServ(static_cast<int>(e.tagId), now, source, value, 0, static_cast<unsigned char>(kind));
        ++b->wrCount[device];
        text = "Запись в архив N%d %-9.3f флаг:%X %02d/%02d/%04d %02d:%02d:%02d.%03d";
    }
    if (prg->m_bTrParse && prg->m_bTrRecv &&
        (prg->m_bTrAllRecv || prg->TagInCntrListIn(static_cast<int>(e.tagId)))) {
        kvoSystemTime st;
        prg->m_dt.OrvTimeLocal(source, &st);
        // The format's flag argument is always passed as 0.
        m_scr->AddToScrF(KVO_TRACE_INFO, text, static_cast<int>(e.tagId), value, 0, st.day, st.month, st.year,
                         st.hour, st.minute, st.second, st.msec);
    }
    return 0;
}
