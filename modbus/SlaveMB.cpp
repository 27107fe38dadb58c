// Slave steps over RTU and TCP: at most one request a step, answered from the
// register images; writes go to the input tags.  The checks run in this order:
//  TCP: protocol id (no answer), unit 0 alive, function (exception 1), unit
//       (exception 2), address range, then the function's own checks;
//  RTU: the whole frame and its CRC (no answer, no sign of life), unit 0
//       alive, unit (another unit or a broadcast: no answer, a shared bus
//       would collide), function, address range, the function's checks.
#include <string.h>

#include "CommPrgMB.h"
#include "DevMB.h"
#include "DevScr.h"
#include "Framing.h"
#include "MbWire.h"

using mbwire::Check;
using mbwire::ReqRead;
using mbwire::Request;


void CDevMB::SlaveSilence()
{
    UnitSlot& u = m_unitSlot[0];
    if (m_pT->timeTO_0 == 0 || u.newState != 1 || m_slaveDeadline >= m_prg->GetNewMS64(0))
        return;
    u.newState = 0;
    u.failCount = static_cast<int32_t>(m_pT->repeat);
    ObrStateKp();
    ObrStateRtu();
}

void CDevMB::SlaveMarkAlive()
{
    m_unitSlot[0].newState = 1;
    m_unitSlot[0].failCount = 0;
    m_slaveDeadline = m_prg->GetNewMS64(m_pT->timeTO_0);
}

void CDevMB::SlaveException(uint8_t* answer, uint8_t* pdu, uint8_t code, bool tcp)
{
    pdu[2] = code;
    if (tcp)
        m_devTcpS->FunWrErr(answer);
    else
        m_devRtuS->FunWrErr(answer);
}

void CDevMB::SlaveEcho(const uint8_t* request, uint8_t* answer, bool tcp)
{
    if (tcp) {
        memcpy(answer, request, 12);
        m_devTcpS->FunWr(answer, 12);
    } else {
        memcpy(answer, request, 6);
        m_devRtuS->FunWr(answer, 6);
    }
}

int CDevMB::ThreadTcpS()
{
    bool startNow = false;
    if (!RolePrelude(&startNow))
        return 0;
    SlaveSilence();
    CDevTcpS* c = m_devTcpS;
    CCommPrgMB* cp = m_prg;
    const int unit = static_cast<int>(m_pT->addressUnit);
    const bool bBst = m_pT->bBst != 0;
    uint8_t* rq = c->m_buf;
    // a head that came in part waits for the rest in the next step
    c->m_headHave += c->RdDataChanal(rq + c->m_headHave, 12 - c->m_headHave);
    if (c->m_headHave < 12)
        return 0;
    c->m_headHave = 0;
    const int proto = mbwire::Get16(rq + 2, bBst);
    if (proto != c->m_protoId) {
        if (cp->m_bTrError)
            m_scr->AddToScrF(KVO_TRACE_ERROR, "КП:%d. Ошибка идентификатора протокола:%d/%d", unit, c->m_protoId, proto);
        // nothing after it can be framed
        c->Flush();
        return 0;
    }
    SlaveMarkAlive();
    c->m_transId = mbwire::Get16(rq, bBst);
    Request r;
    mbwire::ParseHead(rq + 6, bBst, &r);

    uint8_t answer[MB_SLAVE_ANS_MAX] = {0};
    memcpy(answer, rq, 2);
    answer[6] = static_cast<uint8_t>(m_pT->addressUnit);
    answer[7] = r.function;
    uint8_t* pdu = answer + 6;
    if (!mbwire::KnownFunction(r.function)) {
        if (cp->m_bTrError)
            m_scr->AddToScrF(KVO_TRACE_ERROR, "КП:%d. Ошибка кода запроса: %d", unit, r.function);
        c->Flush();
        SlaveException(answer, pdu, MB_EXC_FUNCTION, true);
        return 0;
    }
    if (r.unit != m_pT->addressUnit) {
        if (cp->m_bTrError)
            m_scr->AddToScrF(KVO_TRACE_ERROR,
                             "КП:%d. Разные номера КП в кадре и описателе канала:%d/%d. Не обрабатываю", unit, r.unit,
                             unit);
        c->Flush();
        SlaveException(answer, pdu, MB_EXC_ADDRESS, true);
        return 0;
    }
    if (!mbwire::RangeOk(r)) {
        if (cp->m_bTrError)
            m_scr->AddToScrF(KVO_TRACE_ERROR, "КП:%d. Адрес запроса выходит за границы ПМЗ:%d", unit, r.address);
        c->Flush();
        SlaveException(answer, pdu, MB_EXC_ADDRESS, true);
        return 0;
    }
    if (r.function == 15 || r.function == 16) {
        int len = 0, dataGot = 0;
        CDevChanMB::ChanSource src(c);
        const ReqRead rr = mbwire::ReadTcpRest(src, rq, &len, &dataGot);
        if (rr != ReqRead::Ok) {
            if (cp->m_bTrError && rr == ReqRead::ShortCount)
                m_scr->AddToScrF(KVO_TRACE_ERROR,
                                 "КП:%d. Принят запрос:%d адрес:%d кол-во регистров:%d. Ошибка чтения кол-ва байт", unit,
                                 r.function, r.address, r.quantity);
            else if (cp->m_bTrError)
                m_scr->AddToScrF(KVO_TRACE_ERROR,
                                 "КП:%d. Принят запрос:%d адрес:%d кол-во регистров:%d кол-во байт:%d/%d. Ошибка "
                                 "чтения информационной части",
                                 unit, r.function, r.address, r.quantity, rq[12], dataGot);
            SlaveException(answer, pdu, MB_EXC_ADDRESS, true);
            ObrStateKp();
            ObrStateRtu();
            return 0;
        }
        mbwire::ParseHead(rq + 6, bBst, &r);
    }
    SlaveServe(r, rq, answer, pdu, true);
    return 0;
}

int CDevMB::ThreadRtuS()
{
    bool startNow = false;
    if (!RolePrelude(&startNow))
        return 0;
    SlaveSilence();
    CDevRtuS* c = m_devRtuS;
    CCommPrgMB* cp = m_prg;
    const int unit = static_cast<int>(m_pT->addressUnit);
    const bool bBst = m_pT->bBst != 0;
    uint8_t* rq = c->m_buf;
    int len = 0;
    CDevChanMB::ChanSource src(c);
    const ReqRead rr = mbwire::ReadRtuRequest(src, rq, &len);
    if (rr == ReqRead::Short)
        return 0;
    Request r;
    mbwire::ParseHead(rq, bBst, &r);
    if (rr != ReqRead::Ok) {
        // no answer: the frame cannot be told from noise or another unit's
        if (cp->m_bTrError && rr == ReqRead::BadCrc)
            m_scr->AddToScr("Принята посылка с неправильным CRC", KVO_TRACE_ERROR);
        else if (cp->m_bTrError)
            m_scr->AddToScrF(KVO_TRACE_ERROR,
                             "КП:%d. Принят запрос:%d адрес:%d кол-во регистров:%d. Ошибка чтения кол-ва байт", unit,
                             r.function, r.address, r.quantity);
        c->Flush();
        return 0;
    }
    SlaveMarkAlive();
    uint8_t answer[MB_SLAVE_ANS_MAX] = {0};
    answer[0] = r.unit;
    answer[1] = r.function;
    if (r.unit != m_pT->addressUnit) {
        if (cp->m_bTrError)
            m_scr->AddToScrF(KVO_TRACE_ERROR,
                             "КП:%d. Разные номера КП в кадре и описателе канала:%d/%d. Не обрабатываю", unit, r.unit,
                             unit);
        return 0;
    }
    if (!mbwire::KnownFunction(r.function)) {
        if (cp->m_bTrError)
            m_scr->AddToScrF(KVO_TRACE_ERROR, "КП:%d. Ошибка кода запроса: %d", unit, r.function);
        SlaveException(answer, answer, MB_EXC_FUNCTION, false);
        return 0;
    }
    if (!mbwire::RangeOk(r)) {
        if (cp->m_bTrError)
            m_scr->AddToScrF(KVO_TRACE_ERROR, "КП:%d. Адрес запроса выходит за границы ПМЗ:%d", unit, r.address);
        SlaveException(answer, answer, MB_EXC_ADDRESS, false);
        return 0;
    }
    SlaveServe(r, rq, answer, answer, false);
    return 0;
}

void CDevMB::SlaveServe(const Request& r, const uint8_t* request, uint8_t* answer, uint8_t* pdu, bool tcp)
{
    CCommPrgMB* cp = m_prg;
    const int unit = static_cast<int>(m_pT->addressUnit);
    const bool bBst = m_pT->bBst != 0;
    const int fn = r.function;
    if (cp->m_bTrParse && fn >= 1 && fn <= 4)
        m_scr->AddToScrF(KVO_TRACE_INFO, "КП:%d. Принят запрос:%d адрес:%d количество:%d", unit, fn, r.address,
                         r.quantity);
    if ((fn == 15 || fn == 16) && cp->m_bTrParse)
        m_scr->AddToScrF(KVO_TRACE_INFO, "КП:%d. Принят запрос:%d адрес:%d кол-во регистров:%d кол-во байт:%d", unit,
                         fn, r.address, r.quantity, r.byteCount);

    const uint32_t firstType = cp->m_regImage[r.address].typeVal;
    switch (mbwire::CheckQuantity(r, firstType)) {
    case Check::Ok:
        break;
    case Check::ByteCount:
        if (cp->m_bTrError)
            m_scr->AddToScrF(KVO_TRACE_ERROR,
                             "КП:%d. Принят запрос:%d адрес:%d кол-во регистров:%d кол-во байт:%d/%d. Ошибка чтения "
                             "информационной части",
                             unit, fn, r.address, r.quantity, fn == 15 ? (r.quantity + 7) / 8 : 2 * r.quantity,
                             r.byteCount);
        SlaveException(answer, pdu, MB_EXC_ADDRESS, tcp);
        ObrStateKp();
        ObrStateRtu();
        return;
    default:
        if (cp->m_bTrError)
            m_scr->AddToScrF(KVO_TRACE_ERROR, "КП:%d. Количество запрошенных параметров больше допустимого:%d", unit,
                             r.quantity);
        SlaveException(answer, pdu, MB_EXC_ADDRESS, tcp);
        ObrStateKp();
        ObrStateRtu();
        return;
    }

    switch (fn) {
    case 1:
    case 2:
        pdu[2] = static_cast<uint8_t>(mbwire::EncodeCoils(cp->m_bitImage, r.address, r.quantity, pdu + 3));
        tcp ? m_devTcpS->FunWr(answer, 0) : m_devRtuS->FunWr(answer, 0);
        break;
    case 3:
    case 4:
        pdu[2] = static_cast<uint8_t>(mbwire::EncodeRegisters(cp->m_regImage, r.address, r.quantity, bBst, pdu + 3));
        tcp ? m_devTcpS->FunWr(answer, 0) : m_devRtuS->FunWr(answer, 0);
        break;
    case 5:
    case 6: {
        SlaveEcho(request, answer, tcp);
        if (cp->m_bTrParse)
            m_scr->AddToScrF(KVO_TRACE_INFO, "КП:%d. Принят запрос:%d адрес:%d значение:0x%04X", unit, fn, r.address,
                             r.quantity);
        const double value = fn == 5 ? (r.quantity == 0xFF00 ? 1.0 : 0.0) : static_cast<double>(r.quantity);
        WrDataArch(2, r.address, fn, 0, 0, value);
        break;
    }
    case 15:
        for (unsigned i = 0; i < r.quantity; ++i)
            WrDataArch(1, r.address + static_cast<int>(i), 15, 0, 0, (r.data[i / 8] >> (i % 8)) & 1u ? 1.0 : 0.0);
        SlaveEcho(request, answer, tcp);
        break;
    case 16: {
        const _DataWr* e = nullptr;
        for (uint32_t d = 0; d < MB_MAX_UNITS && !e; ++d) {
            auto it = m_reqMap.find(ReqKey(r.address, 16, d, 0));
            if (it != m_reqMap.end())
                e = it->second.get();
        }
        struct Ctx {
            CDevMB* dev;
            const _DataWr* e;
        } ctx{this, e};
        const bool decoded =
            e && mbwire::DecodeWrite16(
                     e->typeVal, e->bBst != 0, r.data, r.byteCount, r.quantity,
                     [](void* p, unsigned i, double v) {
                         Ctx* c = static_cast<Ctx*>(p);
                         c->dev->WrDataArch(2, static_cast<int>(c->e->no + i), 16, 0, static_cast<int>(c->e->device), v);
                     },
                     &ctx);
        if (!decoded && cp->m_bTrError)
            m_scr->AddToScrF(KVO_TRACE_INFO,
                             "КП:%d. Принят запрос:%d адрес:%d кол-во регистров:%d кол-во байт:%d. Ошибка разбора "
                             "информационной части",
                             unit, fn, r.address, r.quantity, r.byteCount);
        SlaveEcho(request, answer, tcp);
        break;
    }
    default:
        break;
    }
    ObrStateKp();
    ObrStateRtu();
}
