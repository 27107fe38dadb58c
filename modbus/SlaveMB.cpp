// Slave steps over RTU and TCP: every whole request that came is answered from
// the register images; writes go to the input tags.  TCP requests are framed
// by the MBAP length, RTU frames by a silence and then by length and CRC.  The
// checks run in this order:
//  TCP: protocol id (no answer), unit 0 alive, function (exception 1), unit
//       (exception 2), the request's length, address range, then the
//       function's own checks;
//  RTU: the frame's CRC (no answer, no sign of life), unit 0 alive, unit
//       (another unit or a broadcast: no answer, a shared bus would collide),
//       function, address range, the function's checks.
#include <string.h>

#include "CommPrgMB.h"
#include "DevMB.h"
#include "DevScr.h"
#include "Framing.h"
#include "MB.h"
#include "MbWire.h"

using mbwire::Check;
using mbwire::Request;

// Loses unit 0 when it was marked alive and the deadline set by SlaveMarkAlive has passed; a
// timeTO_0 of 0 turns the check off. For example, with timeTO_0 = 5000 and the last request at 10
// 000 ms the deadline is 15 000, so a step at 15 001 clears newState. failCount is set to repeat
// before ObrStateKp and ObrStateRtu take up the new state. Called at the start of each step, so
// the loss is noticed even when no bytes arrive.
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

// Called for each request that passes the framing checks (TCP protocol id, RTU CRC), so each one
// restarts the silence window that SlaveSilence checks.
void CDevMB::SlaveMarkAlive()
{
    // a slave that serves no unit has none to be alive
    if (m_pT->bNoUnit)
        return;
    m_unitSlot[0].newState = 1;
    m_unitSlot[0].failCount = 0;
    m_slaveDeadline = m_prg->GetNewMS64(m_pT->timeTO_0);
}

// Only traces; the caller picks the reaction: TCP answers with exception 2, RTU stays silent.
void CDevMB::SlaveNoUnit(uint8_t unit)
{
    if (m_prg->m_bTrError)
        m_scr->AddToScrF(KVO_TRACE_ERROR, "КП:%d. Ведомый не обслуживает ни одного КП. Не обрабатываю", unit);
}

// pdu points at the unit byte (answer + 6 over TCP, answer itself over RTU), so pdu[2] is the byte
// after the function code, where the exception code goes.
void CDevMB::SlaveException(uint8_t* answer, uint8_t* pdu, uint8_t code, bool tcp)
{
    pdu[2] = code;
    if (tcp)
        m_devTcpS->FunWrErr(answer);
    else
        m_devRtuS->FunWrErr(answer);
}

// Writes are answered by echoing the head of the request. Over TCP that is 12 bytes: the 6-byte
// MBAP header plus unit, function, address and value or quantity. Over RTU it is the same 6 bytes
// after the header, without the request's CRC.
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

// One step of the TCP slave. When RolePrelude refuses the step, the received bytes are dropped and
// nothing is served.
int CDevMB::ThreadTcpS()
{
    CDevTcpS* c = m_devTcpS;
    bool startNow = false;
    if (!RolePrelude(&startNow)) {
        DropStray(c);
        return 0;
    }
    SlaveSilence();
    CCommPrgMB* cp = m_prg;
    const int unit = static_cast<int>(m_pT->addressUnit);
    const bool bBst = m_pT->bBst != 0;
    // After Fill, m_buf holds m_have bytes, and a request left incomplete by the last step is
    // still at the front.
    c->Fill();
    // every whole request is answered; a request that came in part waits for
    // its rest in the next step
    for (;;) {
        int len = 0;
        // NextTcpAdu frames by the MBAP length field and, when a whole ADU is there, puts its size
        // in len.
        const mbwire::TcpAdu adu = mbwire::NextTcpAdu(c->m_buf, c->m_have, bBst, &len);
        if (adu == mbwire::TcpAdu::Incomplete)
            break;
        if (adu == mbwire::TcpAdu::BadLength) {
            // nothing after it can be framed
            m_scr->AddToScrF(KVO_TRACE_ERROR, "КП:%d. Ошибка длины запроса в заголовке:%d. Соединение закрываю", unit,
                             mbwire::Get16(c->m_buf + 4, bBst));
            // The buffer is emptied as well as the connection closed, so none of the unframable
            // bytes reach the next client.
            c->m_have = 0;
            m_protocol->Disconnect(false);
            return 0;
        }
        // A zero-filled copy lets the parser read up to MB_SLAVE_REQ_MAX bytes past a short
        // request without seeing old bytes. It also survives Consume shifting the buffer.
        uint8_t rq[MB_SLAVE_REQ_MAX] = {0};
        memcpy(rq, c->m_buf, static_cast<size_t>(len));
        c->Consume(len);
        SlaveTcpRequest(rq, len);
        // Serving may close the connection, and then the bytes still buffered must not be served.
        if (!m_protocol->IsActive())
            return 0;
    }
    // a client that sends no whole request within timeTO_0 makes way for the next
    if (m_pT->timeTO_0 != 0 && m_clientDeadline < cp->GetNewMS64(0)) {
        m_scr->AddToScrF(KVO_TRACE_ERROR, "КП:%d. Нет запросов от клиента %lld мс. Соединение закрываю", unit,
                         static_cast<long long>(m_pT->timeTO_0));
        c->m_have = 0;
        m_protocol->Disconnect(false);
    }
    return 0;
}

void CDevMB::SlaveTcpRequest(uint8_t* rq, int len)
{
    CDevTcpS* c = m_devTcpS;
    CCommPrgMB* cp = m_prg;
    const int unit = static_cast<int>(m_pT->addressUnit);
    const bool bBst = m_pT->bBst != 0;
    const int proto = mbwire::Get16(rq + 2, bBst);
    // A wrong protocol id gets no answer, and it neither marks the unit alive nor extends the
    // client deadline.
    if (proto != c->m_protoId) {
        if (cp->m_bTrError)
            m_scr->AddToScrF(KVO_TRACE_ERROR, "КП:%d. Ошибка идентификатора протокола:%d/%d", unit, c->m_protoId, proto);
        return;
    }
    SlaveMarkAlive();
    m_clientDeadline = cp->GetNewMS64(m_pT->timeTO_0);
    // The transaction id is kept for the writer, and its two bytes are also copied into the
    // answer's header.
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
        SlaveException(answer, pdu, MB_EXC_FUNCTION, true);
        return;
    }
    if (m_pT->bNoUnit) {
        SlaveNoUnit(r.unit);
        // With no unit served, the exception carries the unit that was asked for instead of the
        // line's address.
        answer[6] = r.unit;
        SlaveException(answer, pdu, MB_EXC_ADDRESS, true);
        return;
    }
    if (r.unit != m_pT->addressUnit) {
        if (cp->m_bTrError)
            m_scr->AddToScrF(KVO_TRACE_ERROR,
                             "КП:%d. Разные номера КП в кадре и описателе канала:%d/%d. Не обрабатываю", unit, r.unit,
                             unit);
        SlaveException(answer, pdu, MB_EXC_ADDRESS, true);
        return;
    }
    // rq + 6 skips the MBAP header, so the length checks see the same unit-first PDU that RTU
    // passes. A length error is also passed on through ObrStateKp and ObrStateRtu.
    if (!SlaveFits(rq + 6, len - 6, r)) {
        SlaveException(answer, pdu, MB_EXC_ADDRESS, true);
        ObrStateKp();
        ObrStateRtu();
        return;
    }
    if (!mbwire::RangeOk(r)) {
        if (cp->m_bTrError)
            m_scr->AddToScrF(KVO_TRACE_ERROR, "КП:%d. Адрес запроса выходит за границы ПМЗ:%d", unit, r.address);
        SlaveException(answer, pdu, MB_EXC_ADDRESS, true);
        return;
    }
    SlaveServe(r, rq, answer, pdu, true);
}

// Maps FitRequest's verdict to a trace and a yes or no. In the last message, n - 7 is the number
// of data bytes after unit, function, address, quantity and byte count: a function-16 request for
// 2 registers has n = 11 and 4 data bytes. Any verdict that is not Ok, Length or ShortCount is
// treated as short data.
bool CDevMB::SlaveFits(const uint8_t* unitOn, int n, const Request& r)
{
    CCommPrgMB* cp = m_prg;
    const int unit = static_cast<int>(m_pT->addressUnit);
    switch (mbwire::FitRequest(unitOn, n)) {
    case mbwire::ReqFit::Ok:
        return true;
    case mbwire::ReqFit::Length:
        if (cp->m_bTrError)
            m_scr->AddToScrF(KVO_TRACE_ERROR, "КП:%d. Принят запрос:%d. Ошибка длины запроса:%d", unit, r.function, n);
        return false;
    case mbwire::ReqFit::ShortCount:
        if (cp->m_bTrError)
            m_scr->AddToScrF(KVO_TRACE_ERROR,
                             "КП:%d. Принят запрос:%d адрес:%d кол-во регистров:%d. Ошибка чтения кол-ва байт", unit,
                             r.function, r.address, r.quantity);
        return false;
    case mbwire::ReqFit::ShortData:
    default:
        if (cp->m_bTrError)
            m_scr->AddToScrF(KVO_TRACE_ERROR,
                             "КП:%d. Принят запрос:%d адрес:%d кол-во регистров:%d кол-во байт:%d/%d. Ошибка "
                             "чтения информационной части",
                             unit, r.function, r.address, r.quantity, r.byteCount, n - 7);
        return false;
    }
}

// One RTU slave step over the bytes ReadChunk put in m_buf. Frames are found by length and CRC
// inside the chunk.
int CDevMB::ThreadRtuS()
{
    CDevRtuS* c = m_devRtuS;
    bool startNow = false;
    if (!RolePrelude(&startNow)) {
        DropStray(c);
        return 0;
    }
    SlaveSilence();
    const int n = c->ReadChunk();
    // frames told apart by length and CRC: what fails costs only its own bytes
    int dropFrom = -1;
    // Runs of noise next to each other are merged into one dropped span that starts at dropFrom.
    // For example, 3 noise bytes, an 8-byte request, then 2 noise bytes give a drop of 3 at offset
    // 0, the request served at offset 3, and a drop of 2 reported after the loop. Parts other than
    // Request and Noise are stepped over without an answer.
    for (int at = 0; at < n;) {
        const mbwire::RtuFrameAt f = mbwire::NextRtuFrame(c->m_buf + at, n - at);
        if (f.part == mbwire::RtuPart::Noise) {
            if (dropFrom < 0)
                dropFrom = at;
            at += f.length;
            continue;
        }
        if (dropFrom >= 0)
            SlaveRtuDropped(c->m_buf + dropFrom, at - dropFrom);
        dropFrom = -1;
        if (f.part == mbwire::RtuPart::Request) {
            uint8_t rq[MB_SLAVE_REQ_MAX] = {0};
            memcpy(rq, c->m_buf + at, static_cast<size_t>(f.length));
            SlaveRtuRequest(rq, f.length);
        }
        at += f.length;
    }
    if (dropFrom >= 0)
        SlaveRtuDropped(c->m_buf + dropFrom, n - dropFrom);
    return 0;
}

// Only traces. A function-15 or function-16 span whose length cannot be known, or needs more than
// the span holds, is reported as a byte-count error; anything else is reported as a bad CRC.
void CDevMB::SlaveRtuDropped(const uint8_t* p, int n)
{
    CCommPrgMB* cp = m_prg;
    if (!cp->m_bTrError)
        return;
    const int need = mbwire::RtuRequestLength(p, n);
    if (n >= 2 && (p[1] == 15 || p[1] == 16) && (need < 0 || need > n)) {
        // Zero-filled to 8 bytes so that ParseHead reads zeros, not stray bytes, past a span
        // shorter than a request head.
        uint8_t head[8] = {0};
        memcpy(head, p, static_cast<size_t>(n < 8 ? n : 8));
        Request r;
        mbwire::ParseHead(head, m_pT->bBst != 0, &r);
        m_scr->AddToScrF(KVO_TRACE_ERROR,
                         "КП:%d. Принят запрос:%d адрес:%d кол-во регистров:%d. Ошибка чтения кол-ва байт",
                         static_cast<int>(m_pT->addressUnit), r.function, r.address, r.quantity);
        return;
    }
    m_scr->AddToScr("Принята посылка с неправильным CRC", KVO_TRACE_ERROR);
}

// Unlike TCP, the unit is checked before the function, and a frame for another unit gets no
// answer. answer doubles as the PDU, and len - 2 leaves out the CRC.
void CDevMB::SlaveRtuRequest(uint8_t* rq, int len)
{
    CCommPrgMB* cp = m_prg;
    const int unit = static_cast<int>(m_pT->addressUnit);
    Request r;
    mbwire::ParseHead(rq, m_pT->bBst != 0, &r);
    // any good frame is a sign that the master polls
    SlaveMarkAlive();
    uint8_t answer[MB_SLAVE_ANS_MAX] = {0};
    answer[0] = r.unit;
    answer[1] = r.function;
    if (m_pT->bNoUnit) {
        SlaveNoUnit(r.unit);
        return;
    }
    if (r.unit != m_pT->addressUnit) {
        // another unit or a broadcast: an answer would collide on a shared bus
        if (cp->m_bTrError)
            m_scr->AddToScrF(KVO_TRACE_ERROR,
                             "КП:%d. Разные номера КП в кадре и описателе канала:%d/%d. Не обрабатываю", unit, r.unit,
                             unit);
        return;
    }
    if (!mbwire::KnownFunction(r.function)) {
        if (cp->m_bTrError)
            m_scr->AddToScrF(KVO_TRACE_ERROR, "КП:%d. Ошибка кода запроса: %d", unit, r.function);
        SlaveException(answer, answer, MB_EXC_FUNCTION, false);
        return;
    }
    if (!SlaveFits(rq, len - 2, r)) {
        SlaveException(answer, answer, MB_EXC_ADDRESS, false);
        ObrStateKp();
        ObrStateRtu();
        return;
    }
    if (!mbwire::RangeOk(r)) {
        if (cp->m_bTrError)
            m_scr->AddToScrF(KVO_TRACE_ERROR, "КП:%d. Адрес запроса выходит за границы ПМЗ:%d", unit, r.address);
        SlaveException(answer, answer, MB_EXC_ADDRESS, false);
        return;
    }
    SlaveServe(r, rq, answer, answer, false);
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

    // The quantity limit depends on the type of the first addressed cell, which only the output
    // tags' reading sets.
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
        // EncodeCoils writes the packed bits after the byte-count field and returns their length,
        // which fills pdu[2].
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
        // For function 5 the value field is r.quantity: 0xFF00 becomes 1 and any other value 0.
        // For function 6 the register value is passed on as it is.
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
        // Takes the first device, in index order, that has a function-16 descriptor at this
        // address. Without one nothing is decoded or written, but the request is still echoed.
        for (uint32_t d = 0; d < MB_MAX_UNITS && !e; ++d) {
            auto it = m_reqMap.find(ReqKey(r.address, 16, d, 0));
            if (it != m_reqMap.end())
                e = it->second.get();
        }
        // The callback is a lambda without captures passed as a function with a void* context, so
        // the device and the descriptor travel in ctx. Each decoded value i goes to address e->no
        // + i.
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
        // Echoed even when decoding failed, so the master sees the write as accepted.
        SlaveEcho(request, answer, tcp);
        break;
    }
    default:
        break;
    }
    // Each served request ends with the unit and channel status updated.
    ObrStateKp();
    ObrStateRtu();
}
