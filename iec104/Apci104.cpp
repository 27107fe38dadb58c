// APCI layer of the IEC 104 station object: the framer over transport reads,
// the receive list, I/S/U frames with their sequence checks, the transmit list
// with the window k, acknowledgement by w and t2, the negative mirror and the
// data unit identifier fields at the line's lengths.
#include <string.h>

#include <memory>

#include "Apci.h"
#include "CommPrg104.h"
#include "DevM104.h"
#include "DevScr.h"

namespace {

// Handlers of received ASDUs, by type identification and role.
enum When : uint8_t {
    // Each row of kRoutes carries one of these. ObrMek104VarIn skips KP_DT rows on a control
    // station (bPu) and PU rows on a controlled one. A matching KP_DT or ANY_DT row ends
    // processing without a handler while data transfer is off.
    ANY,        // either role, always
    ANY_DT,     // either role, while data transfer is on
    KP_DT,      // controlled station, while data transfer is on
    PU,         // control station, always
};
// Handlers get the APDU from C1 and its length, without the start and length octets, exactly as
// ObrMek104VarIn received them.
typedef void (CDevM104::*AsduHandler)(uint8_t*, int);
struct Route {
    // Inclusive bounds on the type identification: the row {1, 16, ...} matches every type from 1
    // to 16.
    uint8_t lo, hi;
    When when;
    AsduHandler handler;
};
// Rows are searched in order and the first one that fits both the type and the role wins. Types 45
// and 46 therefore each have a controlled-station row and a control-station row, and only one row
// of each pair applies to a given line.
const Route kRoutes[] = {
    {1, 16, ANY, &CDevM104::ObrVarInMonitor},
    {21, 21, ANY, &CDevM104::ObrVarInMonitor},
    {30, 37, ANY, &CDevM104::ObrVarInMonitor},
    {45, 45, KP_DT, &CDevM104::ObrVarIn45Kp},
    {46, 46, KP_DT, &CDevM104::ObrVarIn46Kp},
    {45, 45, PU, &CDevM104::ObrVarIn45Pu},
    {46, 46, PU, &CDevM104::ObrVarIn46Pu},
    {70, 70, ANY, &CDevM104::ObrVarIn70},
    {100, 100, ANY_DT, &CDevM104::ObrVarIn100},
    {101, 101, ANY, &CDevM104::ObrVarIn101},
    {102, 102, ANY, &CDevM104::ObrVarIn102},
    {103, 103, ANY_DT, &CDevM104::ObrVarIn103},
    {105, 105, ANY_DT, &CDevM104::ObrVarIn105},
    {111, 111, ANY, &CDevM104::ObrVarIn111},
    {136, 139, ANY, &CDevM104::ObrVarInPrivate},
    {143, 146, ANY, &CDevM104::ObrVarInPrivate},
};

// Texts of the refusals 44-47 that the peer sends back.
const char* const kRefusalText[] = {
    "Прм ASDU:%d. Принято <Неизвестный тип идентификатора>. Обрабатывать не буду",
    "Прм ASDU:%d. Принято <Неизвестная причина передачи>. Обрабатывать не буду",
    "Прм ASDU:%d. Принято <Неизвестный общий адрес станции>. Обрабатывать не буду",
    "Прм ASDU:%d. Принято <Неизвестный адрес объекта информации>. Обрабатывать не буду",
};

struct UText {
    uint8_t code;      // C1 & 0xFC
    const char* rx;
    const char* tx;
};
// Entries are looked up by C1 & 0xFC, so the two low U-format bits do not matter: a received 0x07
// and a sent 0x07 both find code 0x04.
const UText kUTexts[] = {
    {0x04, "Прм STARTDT.ACT", "Прд STARTDT.ACT"}, {0x08, "Прм STARTDT.CON", "Прд STARTDT.CON"},
    {0x10, "Прм STOPDT.ACT", "Прд STOPDT.ACT"},   {0x20, "Прм STOPDT.CON", "Прд STOPDT.CON"},
    {0x40, "Прм TESTFR.ACT", "Прд TESTFR.ACT"},   {0x80, "Прм TESTFR.CON", "Прд TESTFR.CON"},
};
// A C1 whose bits match none of the six functions gives null; the receive side then ignores the
// frame and the send side traces nothing.
const UText* FindU(uint8_t c1)
{
    for (const UText& u : kUTexts)
        if (u.code == (c1 & 0xFC))
            return &u;
    return nullptr;
}

}  // namespace

// ---- data unit identifier ----------------------------------------------------------

iec101::AsduFormat CDevM104::Fmt() const
{
    // The lengths come from the station's block. When Set refuses them, the line falls back to a
    // two-octet cause, a two-octet common address and a three-octet object address.
    iec101::Lengths len;
    const _T_M104* t = m_T_M104;
    // Init admits only supported lengths; a block never set keeps the defaults
    if (!len.Set(0, t->cotLength, t->asduAddressLength, t->NoLength))
        len.Set(0, 2, 2, 3);
    return iec101::AsduFormat::For104(len);
}

uint32_t CDevM104::GetKp(const uint8_t* apdu, int length) const
{
    // A non-positive length gives common address 0 without reading the buffer.
    return length > 0 ? iec101::GetAddrKp(apdu, static_cast<size_t>(length), Fmt()) : 0;
}

uint32_t CDevM104::GetCommonAddrKp() const
{
    // The broadcast common address is all ones at the configured width. Any other width yields 0.
    switch (m_T_M104->asduAddressLength) {
    case 1: return 0xFF;
    case 2: return 0xFFFF;
    default: return 0;
    }
}

uint16_t CDevM104::GetCause(const uint8_t* apdu, int length)
{
    if (length <= 0)
        return 0;
    const iec101::Cause c = iec101::GetCause(apdu, static_cast<size_t>(length), Fmt());
    // This stores the P/N bit of the last received ASDU as a side effect of reading the cause.
    m_rxPn = c.pn;
    // With a two-octet cause, the originator goes into the high byte: cause 6 from originator 3
    // returns 0x0306, and with a one-octet cause the result is just 6.
    return static_cast<uint16_t>(c.cot | (m_T_M104->cotLength == 2 ? c.originator << 8 : 0));
}

uint32_t CDevM104::GetAddr(const uint8_t* p) const
{
    return iec101::ReadLE(p, Fmt().len.ioa());
}

unsigned CDevM104::AddAddr(uint8_t* p, uint32_t ioa) const
{
    return iec101::AddAddr(p, ioa, Fmt().len);
}

unsigned CDevM104::AddCause(uint8_t* p, uint16_t cot) const
{
    return iec101::AddCause(p, cot, Fmt().len);
}

unsigned CDevM104::AddKpIn(uint8_t* p, uint16_t ca) const
{
    // A common address of 0 selects the configured receive-side address; AddKpOut does the same
    // with the transmit-side one.
    return iec101::AddCa(p, ca ? ca : m_T_M104->asduAddressIn, Fmt().len);
}

unsigned CDevM104::AddKpOut(uint8_t* p, uint16_t ca) const
{
    return iec101::AddCa(p, ca ? ca : m_T_M104->asduAddressOut, Fmt().len);
}

// ---- receiving -------------------------------------------------------------------------

void CDevM104::ResetIOFlags()
{
    // Only the phase flags are cleared, so the next byte must be a start octet. A partly stored
    // APDU is abandoned, and length and position are reset at the next length octet.
    m_bRxStart = 0;
    m_bRxLen = 0;
}

void CDevM104::RdDataChanal(int n)
{
    // bytes that arrive while no connection of ours is up belong to none
    if (n <= 0 || !m_bLinkUp)
        return;
    // The count is clamped to the receive buffer, even if the caller reports more bytes.
    if (static_cast<size_t>(n) > m_rxBufSize)
        n = static_cast<int>(m_rxBufSize);
    CCommPrg104* cp = m_comm;
    if (cp->m_bTrChannel && cp->m_bTrRecv) {
        m_scr->AddToScrF(KVO_TRACE_INFO, "Принято %u байт:", static_cast<unsigned>(n));
        m_scr->DataToScr(m_rxBuf, static_cast<unsigned short>(n));
    }
    // The clock is read once, at the first complete APDU of this read. Every APDU of the read then
    // shares that value as its deadline.
    int64_t now = 0;
    for (int i = 0; i < n; ++i) {
        const uint8_t b = m_rxBuf[i];
        // The framer's state lives in members, so an APDU split across two reads continues where
        // the previous read stopped.
        switch (apci::Feed(m_bRxStart, m_bRxLen, m_rxLen, m_rxPos, m_rxFrame, b)) {
        case apci::FEED_MORE:
            break;
        case apci::FEED_JUNK:
            if (cp->m_bTrError)
                m_scr->AddToScrF(KVO_TRACE_INFO, "Принят неожиданный байт. Обрабатывать не буду. %02X", b);
            break;
        case apci::FEED_TOO_LONG:
            m_scr->AddToScrF(KVO_TRACE_INFO,
                             "Превышена максимальная длина поля APDU. Обрабатывать не буду. Принята длина:%u", b);
            break;
        case apci::FEED_DONE: {
            if (now == 0)
                now = cp->GetNewMS64(0);
            // The queued copy gets its start and length octets back, so buf holds the whole APDU
            // and length is the length octet plus 2 (a length octet of 4 gives 6).
            std::unique_ptr<_DataSend104> f(new _DataSend104());
            f->buf[0] = apci::kStart;
            f->buf[1] = m_rxLen;
            memcpy(f->buf + 2, m_rxFrame, m_rxLen);
            f->length = static_cast<uint8_t>(m_rxLen + 2);
            f->deadline = now;
            m_ListQueueRecv.push_back(std::move(f));
            break;
        }
        }
    }
}

// Frames are taken one at a time from the front. Any decoded frame may close the connection, which
// ends the loop and discards the frames that remain.
void CDevM104::CheckQueueRecv()
{
    while (!m_ListQueueRecv.empty()) {
        std::unique_ptr<_DataSend104> f = std::move(m_ListQueueRecv.front());
        m_ListQueueRecv.pop_front();
        const int length = f->length;
        // four control octets at least: a shorter APDU is no frame
        if (length < apci::kShortFrame) {
            m_scr->AddToScrF(KVO_TRACE_ERROR, "pDataRecv->lBufObr = %d", length);
            continue;
        }
        try {
            ObrMek104VarIn(f->buf + 2, length - 2);
        } catch (...) {
            m_scr->AddToScr("Исключение в ObrMek104VarIn()", KVO_TRACE_ERROR);
            m_scr->DataToScr(f->buf + 2, static_cast<unsigned short>(length - 2));
        }
        // the w-th unacknowledged I frame is acknowledged before the next one
        // is taken, so that the peer's window never fills in a burst
        if (m_bLinkUp && apci::FormatOf(f->buf[2]) == apci::FMT_I && AckDue(false)) {
            CheckK_W();
            if (CheckQueueSend() == 1)
                CloseSocketKp(true);
        }
        // frames read behind a closing fault belong to the closed connection
        if (!m_bLinkUp) {
            ResetListQueueRecv();
            return;
        }
    }
}

// Decoding comes first, then the acknowledgement check and a send pass. A send failure (result 1)
// closes the connection.
void CDevM104::TakeReceived()
{
    CheckQueueRecv();
    if (!m_bLinkUp)
        return;
    // what the frames asked for leaves in the same pass
    CheckK_W();
    if (CheckQueueSend() == 1)
        CloseSocketKp(true);
}

// N(R) of a received I or S frame: one acknowledging a frame never sent
// closes the connection (unless bMask0200 waives the sequence checks); t1
// stops once all our frames are acknowledged and runs on for the rest.
static bool TakeAck(CDevM104* d, uint16_t nr, int64_t now)
{
    // Both differences count modulo 32768 from the last acknowledged number. With m_ackNr 32766,
    // m_vs 3 and nr 1, acked is 3 and outstanding is 5, so the frame is accepted. An nr of 4 would
    // give acked 6 and close the connection.
    const uint16_t acked = apci::SeqDiff(nr, d->m_ackNr);
    const uint16_t outstanding = apci::SeqDiff(d->m_vs, d->m_ackNr);
    if (!(d->m_T_M104->optMask & M104_OPT_MASK0200) && acked > outstanding) {
        d->m_scr->AddToScrF(KVO_TRACE_ERROR, "Принят неверный N(R) %d/%d. Соединение закрываю", nr, d->m_vs);
        d->CloseSocketKp(true);
        return false;
    }
    // t1 stops when everything is acknowledged and restarts when this N(R) acknowledged something
    // new. A repeated N(R) leaves it as it is.
    if (nr == d->m_vs)
        d->m_t1Deadline = 0;
    else if (acked != 0)
        d->m_t1Deadline = now + d->m_T_M104->t1;
    // m_ackNr moves even when the check is waived, so later differences count from the peer's
    // latest N(R).
    d->m_ackNr = nr;
    return true;
}

void CDevM104::ObrMek104VarIn(uint8_t* apdu, int length)
{
    if (!apdu || length < 4)
        return;
    CCommPrg104* cp = m_comm;
    _T_M104* t = m_T_M104;
    const int64_t now = cp->GetNewMS64(0);
    const bool traceIS = cp->m_bTrFrameIS && cp->m_bTrRecv;
    switch (apci::FormatOf(apdu[0])) {
    case apci::FMT_S: {
        // Every frame with a valid format restarts the t3 idle timer, whatever its format.
        m_t3Deadline = now + t->t3;
        const uint16_t nr = apci::GetNr(apdu);
        if (traceIS)
            m_scr->AddToScrF(KVO_TRACE_INFO, "Прм кадр S:%d", nr);
        TakeAck(this, nr, now);
        return;
    }
    case apci::FMT_U:
        m_t3Deadline = now + t->t3;
        ObrFormatInU(apdu);
        return;
    case apci::FMT_I:
        break;
    }

    m_t3Deadline = now + t->t3;
    const uint16_t ns = apci::GetNs(apdu), nr = apci::GetNr(apdu);
    m_rxNs = ns;
    if (traceIS)
        m_scr->AddToScrF(KVO_TRACE_INFO, "Прм кадр I:%d/%d", ns, nr);
    if (!(t->optMask & M104_OPT_MASK0200) && ns != m_vr) {
        m_scr->AddToScrF(KVO_TRACE_ERROR, "Приняли внеочередной кадр %d/%d. Соединение закрываю", ns, m_vr);
        CloseSocketKp(true);
        return;
    }
    if (!TakeAck(this, nr, now))
        return;
    // V(R) advances before the ASDU is checked, so even a too-short ASDU counts as received and
    // will be acknowledged.
    m_vr = apci::SeqNext(ns);

    // the sequence numbers count; an ASDU without its whole header does not
    const iec101::AsduFormat fmt = Fmt();
    if (length < static_cast<int>(fmt.ioaPos())) {
        m_scr->AddToScrF(KVO_TRACE_ERROR, "pDataRecv->lBufObr = %d", length + 2);
        return;
    }
    const uint8_t type = apdu[fmt.typePos];
    // Only the six cause bits are kept. The test bit, the P/N bit and any originator are dropped.
    m_rxCot = static_cast<uint16_t>(GetCause(apdu, length) & 0x3F);
    const uint32_t ca = GetKp(apdu, length);

    // Causes 44 to 47 are the peer's refusals, and kRefusalText is indexed by the cause minus 44.
    // A refusal is never routed to a handler and never mirrored back.
    if (m_rxCot >= 44 && m_rxCot <= 47) {
        const uint32_t ioaPos = fmt.ioaPos();
        const bool hasIoa = length >= static_cast<int>(ioaPos + fmt.len.ioa());
        const uint32_t ioa = hasIoa ? GetAddr(apdu + ioaPos) : 0;
        // only a refusal of what is pending here counts as its answer
        if ((type == 45 || type == 46) && hasIoa && !m_tuList.empty()) {
            const _DataTu& tu = *m_tuList.front();
            // The refusal must match the command at the head of m_tuList by station, object
            // address and kind: type 46 matches only an entry with bDouble set. All three answer
            // flags then take the refusal cause, so every phase of that command sees it.
            if (tu.bStarted && tu.ca == ca && tu.ioa == ioa && (type == 46) == (tu.bDouble != 0)) {
                m_bSelAnswer = m_bExecAnswer = m_bTermAnswer = 1;
                m_selAnswerCot = m_execAnswerCot = m_termAnswerCot = m_rxCot;
            }
        } else if (type == 100 && (m_step == 124 || m_step == 125) && ca == m_giCa) {
            m_giCot = m_rxCot;
        } else if (type == 103 && m_step == 122 && ca == m_syncCa) {
            m_syncCot = m_rxCot;
        }
        if (cp->m_bTrError)
            m_scr->AddToScrF(KVO_TRACE_INFO, kRefusalText[m_rxCot - 44], type);
        return;
    }

    // common address: broadcast as station 0; a command (cause 6) for a
    // transmit-side station, anything else from a receive-side one
    m_rxDevice = 0;
    bool known = ca == GetCommonAddrKp();
    // 0 is no configured station's address (a device given it is skipped)
    const bool noStation = ca == 0 && StationsIn() > 0;
    // The empty branch leaves known as the broadcast comparison set it. Address 0 therefore passes
    // only where that comparison already accepted it.
    if (noStation) {
    } else if (!known && m_rxCot == 6) {
        for (int i = 0; i < StationsOut() && !known; ++i)
            known = m_NciOut[i].asduAddress == ca;
    } else if (!known) {
        // When no receive-side stations are listed, the line's single receive address is compared
        // instead, and m_rxDevice stays 0.
        if (StationsIn() == 0)
            known = ca == t->asduAddressIn;
        for (int i = 0; i < StationsIn() && !known; ++i)
            if (m_NciIn[i].asduAddress == ca) {
                known = true;
                m_rxDevice = m_NciIn[i].device;
            }
    }
    // mirror is only scratch storage. AddQueueSend queues a copy, so mirror may go out of scope at
    // the return.
    _DataSend104 mirror;
    if (!known) {
        if (cp->m_bTrError)
            m_scr->AddToScrF(KVO_TRACE_INFO,
                             "Прм ASDU:%d. Разные номера КП в кадре и описателе канала. %d-%d. Обрабатывать не буду",
                             type, ca, m_rxCot == 6 ? t->asduAddressOut : t->asduAddressIn);
        if (t->bNegMirror)
            BadCauseOfTrans(&mirror, apdu, length, 46);
        return;
    }

    for (const Route& r : kRoutes) {
        if (type < r.lo || type > r.hi)
            continue;
        if ((r.when == KP_DT && t->bPu) || (r.when == PU && !t->bPu))
            continue;
        // A matching row that needs data transfer returns here, so the unknown-type path and its
        // cause-44 mirror are not reached.
        if ((r.when == KP_DT || r.when == ANY_DT) && !m_bDataTransfer)
            return;
        (this->*r.handler)(apdu, length);
        return;
    }
    if (cp->m_bTrError)
        m_scr->AddToScrF(KVO_TRACE_INFO, "Неизвестный Тип идентификатора:%d", type);
    if (t->bNegMirror)
        BadCauseOfTrans(&mirror, apdu, length, 44);
    m_step = 50;
}

void CDevM104::ObrFormatInU(const uint8_t* apdu)
{
    const uint8_t c1 = apdu[0];
    const UText* u = FindU(c1);
    if (!u)
        return;
    CCommPrg104* cp = m_comm;
    if (cp->m_bTrParse && cp->m_bTrRecv)
        m_scr->AddToScr(u->rx, KVO_TRACE_INFO);
    // Activations of STARTDT are confirmed only on the server side. A client only records the
    // confirmation it receives.
    const bool server = !m_T_M104->bClient;
    switch (u->code) {
    case 0x04:
        m_t1Deadline = 0;
        if (server) {
            SendU(apci::U_STARTDT_CON);
            m_bDataTransfer = 1;
            m_bStopDtPending = 0;
        }
        break;
    case 0x08:
        m_t1Deadline = 0;
        if (!server)
            m_bDataTransfer = 1;
        break;
    case 0x10:
        // no new I frame leaves; the confirmation follows once everything
        // sent is acknowledged (at once, or in CheckQueueSend)
        m_t1Deadline = 0;
        if (apci::SeqDiff(m_vs, m_ackNr) == 0)
            SendU(apci::U_STOPDT_CON);
        else
            m_bStopDtPending = 1;
        if (server)
            m_bDataTransfer = 0;
        break;
    case 0x20:
        m_t1Deadline = 0;
        if (server)
            m_bDataTransfer = 0;
        break;
    case 0x40:
        // TESTFR activations are answered in either role and leave the data-transfer state
        // unchanged.
        SendU(apci::U_TESTFR_CON);
        break;
    case 0x80:
        // A confirmed test frame restarts t3 and clears the pending flag, so a new TESTFR may be
        // sent.
        m_t3Deadline = cp->GetNewMS64(m_T_M104->t3);
        m_bTestFrPending = 0;
        break;
    }
}

void CDevM104::ObrFormatOutU(const uint8_t* apdu)
{
    const UText* u = FindU(apdu[0]);
    if (u && m_comm->m_bTrParse && m_comm->m_bTrSend)
        m_scr->AddToScr(u->tx, KVO_TRACE_INFO);
}

// ---- transmitting ----------------------------------------------------------------------

void CDevM104::SendU(uint8_t c1)
{
    _DataSend104 f;
    memset(&f, 0, sizeof f);
    apci::PutU(f.buf, c1);
    f.length = apci::kShortFrame;
    AddQueueSend(&f, false);
}

int64_t CDevM104::SendStartDtAct()
{
    SendU(apci::U_STARTDT_ACT);
    // The flag marks an activation as outstanding. t1 runs until ObrFormatInU clears m_t1Deadline
    // on the confirmation.
    m_bStartDtSent = 1;
    m_t1Deadline = m_comm->GetNewMS64(m_T_M104->t1);
    return m_t1Deadline;
}

int64_t CDevM104::SendStopDtAct()
{
    SendU(apci::U_STOPDT_ACT);
    m_bStartDtSent = 0;
    m_t1Deadline = m_comm->GetNewMS64(m_T_M104->t1);
    return m_t1Deadline;
}

int CDevM104::WrDataChanal(const uint8_t* buf, int len)
{
    // Without a driver handle nothing is written and 0 is returned, which CheckQueueSend treats as
    // a failed write.
    if (!m_hostDriver || len <= 0)
        return 0;
    return m_srv->DriverWrite(m_hostDriver, buf, len, 0);
}

uint8_t CDevM104::CheckQueueSend()
{
    // A result of 1 tells the caller to close the connection. A result of 0 means the queue was
    // sent or must wait for a later pass.
    if (!m_bLinkUp)
        return 1;
    CCommPrg104* cp = m_comm;
    const _T_M104* t = m_T_M104;
    const bool traceWait = cp->m_bTrParse && cp->m_bTrSend;
    if (m_bStopDtPending && apci::SeqDiff(m_vs, m_ackNr) == 0) {
        m_bStopDtPending = 0;
        SendU(apci::U_STOPDT_CON);
    }
    while (!m_ListQueueSend.empty()) {
        // The driver is polled before each frame so that its write-ready state is current. When it
        // is not writable, the rest of the queue waits for the next pass.
        if (m_hostDriver)
            m_srv->DriverPoll(m_hostDriver);
        if (!m_hostDriver || !(kvoDriverState(m_hostDriver) & KVO_DRV_WRITE)) {
            if (traceWait)
                m_scr->AddToScr("Подождем KVO_DRIVER_WRITE", KVO_TRACE_INFO);
            return 0;
        }
        _DataSend104& front = *m_ListQueueSend.front();
        const apci::Format fmt = apci::FormatOf(front.buf[2]);
        if (fmt == apci::FMT_I && apci::SeqDiff(m_vs, m_ackNr) >= t->transmittingK) {
            if (traceWait && cp->m_bTrAllSend)
                m_scr->AddToScrF(KVO_TRACE_INFO, "Подождем %d %d", m_vs, m_ackNr);
            return 0;
        }
        // without data transfer I frames wait in the list (under their
        // expiry) for STARTDT; the U and S frames queued behind them leave
        auto pick = m_ListQueueSend.begin();
        if (fmt == apci::FMT_I && !DataTransferOn()) {
            while (pick != m_ListQueueSend.end() && apci::FormatOf((*pick)->buf[2]) == apci::FMT_I)
                ++pick;
            if (pick == m_ListQueueSend.end())
                return 0;
        }
        const apci::Format pickFmt = apci::FormatOf((*pick)->buf[2]);
        std::unique_ptr<_DataSend104> f = std::move(*pick);
        m_ListQueueSend.erase(pick);
        const int64_t now = cp->GetNewMS64(0);
        if (pickFmt == apci::FMT_S) {
            apci::PutS(f->buf + 2, m_vr);
            m_t2Deadline = now + t->t2;
            m_sentNr = m_vr;
        } else if (pickFmt == apci::FMT_I) {
            apci::PutI(f->buf + 2, m_vs, m_vr);
            m_t1Deadline = now + t->t1;
            m_t2Deadline = now + t->t2;
            m_vs = apci::SeqNext(m_vs);
            m_sentNr = m_vr;
        }

        // a result outside 0..length counts as nothing written
        const int length = f->length;
        int written = WrDataChanal(f->buf, length);
        if (written < 0 || written > length)
            written = 0;
        // A short write gets one retry of the remainder, after a 100 ms pause when the host offers
        // Sleep. If the write is still short, the result is 1.
        if (written < length) {
            if (m_srv->Sleep)
                m_srv->Sleep(100);
            int more = WrDataChanal(f->buf + written, length - written);
            if (more < 0 || more > length - written)
                more = 0;
            if (written + more < length) {
                m_scr->AddToScrF(KVO_TRACE_INFO, "Ошибка WrDataChanal. Записано %d/%d байт", length, written);
                return 1;
            }
        }
        if (cp->m_bTrChannel && cp->m_bTrSend) {
            m_scr->AddToScrF(KVO_TRACE_INFO, "Записано %d байт", length);
            m_scr->DataToScr(f->buf, static_cast<unsigned short>(length));
        }
        // After a complete write, the sent APDU from C1 goes through ObrMek104VarOut.
        ObrMek104VarOut(f->buf + 2, length - 2);
    }
    return 0;
}

bool CDevM104::AckDue(bool byT2)
{
    const uint16_t unacked = apci::SeqDiff(m_vr, m_sentNr);
    const int32_t w = static_cast<int32_t>(m_T_M104->receivingW);
    return w < 1 || unacked >= static_cast<uint32_t>(w) ||
           (byT2 && unacked >= 1 && m_t2Deadline < m_comm->GetNewMS64(0));
}

void CDevM104::CheckK_W()
{
    if (!AckDue(true))
        return;
    // one S frame waiting is enough: it carries V(R) as it is when it leaves
    for (const std::unique_ptr<_DataSend104>& f : m_ListQueueSend)
        if (apci::FormatOf(f->buf[2]) == apci::FMT_S)
            return;
    _DataSend104 s;
    memset(&s, 0, sizeof s);
    s.buf[0] = apci::kStart;
    s.buf[1] = 4;
    // N(R) 0 is overwritten: CheckQueueSend writes the current V(R) when the S frame leaves.
    apci::PutS(s.buf + 2, 0);
    s.length = apci::kShortFrame;
    AddQueueSend(&s, false);
}

void CDevM104::BadCauseOfTrans(_DataSend104* frame, const uint8_t* apdu, int length, uint16_t cot)
{
    const iec101::AsduFormat fmt = Fmt();
    // The APDU must reach at least the common address position and must fit a length octet of at
    // most 253.
    if (!frame || !apdu || length < static_cast<int>(fmt.caPos()) || length > apci::kMaxLength)
        return;
    memset(frame, 0, sizeof *frame);
    frame->buf[0] = apci::kStart;
    frame->buf[1] = static_cast<uint8_t>(length);
    memcpy(frame->buf + 2, apdu, static_cast<size_t>(length));
    // a test bit the caller gives is kept
    AddCause(frame->buf + 2 + fmt.cotPos(), static_cast<uint16_t>((cot & 0xBF) | 0x40));
    frame->length = static_cast<uint8_t>(length + 2);
    // Mirrors go to the back of the send queue, unlike the U and S frames, which go to the front.
    AddQueueSend(frame, true);
}
