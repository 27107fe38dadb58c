// Interrogation and cyclic fills of the IEC 104 station object: the common
// queues of a station filled from its last values, and the received
// interrogation command of both roles.
#include <string.h>

#include <string>

#include "Commands.h"
#include "CommPrg104.h"
#include "DevM104.h"
#include "DevScr.h"
#include "KvoFormat.h"
#include "SendQueue.h"

namespace {

// The kinds in the order each fill empties their queues and walks their maps.
const Kind101 kEmptyPoints[] = {K101_Ts_0, K101_Ts_3, K101_Ts_7, K101_Ts2_0, K101_Ts2_3, K101_Ts2_7};
const Kind101 kEmptyMeasured[] = {K101_Ti_N, K101_Ti_N_3, K101_Ti_N_7, K101_Ti_M, K101_Ti_M_3,
                                  K101_Ti_M_7, K101_Ti_F, K101_Ti_F_3, K101_Ti_F_7, K101_Tii};
const Kind101 kMapsPoints[] = {K101_Ts_0, K101_Ts_3, K101_Ts_7, K101_Ts2_0, K101_Ts2_3, K101_Ts2_7};
const Kind101 kMapsMeasured[] = {K101_Ti_N_3, K101_Ti_N_7, K101_Ti_N, K101_Ti_M_3, K101_Ti_M_7,
                                 K101_Ti_M, K101_Ti_F_3, K101_Ti_F_7, K101_Ti_F, K101_Tii};

// One fill: its common queue, which halves of the kinds it takes (points,
// measured values and totals) and its interrogation flag (-1 none).
struct FillRow {
    int target;
    bool points;
    bool measured;
    int flag;
};
const FillRow kFills[4] = {
    {Q104_Comm, true, true, 0},
    {Q104_CommTs, true, false, 1},
    {Q104_CommTi, false, true, 2},
    {Q104_Comm, true, true, -1},
};

struct SkipCtx {
    CDevM104* d;
    int which;
};

void TraceSkipped(void* ctx, const _DataKp& item)
{
    const SkipCtx* c = static_cast<const SkipCtx*>(ctx);
    CCommPrg104* cp = c->d->m_comm;
    if (cp->m_bTrQueue && (cp->m_bTrAllSend || cp->TagInCntrListOut(item.no)))
        c->d->m_scr->AddToScrF(KVO_TRACE_INFO, "AddQueueZ%d. Зн-е не инициализировано. В очередь не добавляю. %d/%d",
                               c->which, static_cast<int>(item.tagId), item.no);
}

const char* QoiText(uint8_t qoi)
{
    switch (qoi) {
    case 20: return "Общий опрос";
    case 21: return "опрос гр.1";
    case 22: return "опрос гр.2";
    default: return "";
    }
}

}  // namespace

void CDevM104::AddQueueZ(int which, int station)
{
    if (which < 0 || which > 3 || station < 0 || station >= M104_MAX_STATIONS)
        return;
    const FillRow& row = kFills[which];
    T_M104_NCI_OUT& st = m_NciOut[station];
    if (!(m_T_M104->optMask & M104_OPT_MASK0080)) {
        // the current values travel in the answer instead of the queued changes
        ResetListQueue(row.target, station);
        if (row.points)
            for (Kind101 k : kEmptyPoints)
                ResetListQueue(Kind104Of101(k), station);
        if (row.measured)
            for (Kind101 k : kEmptyMeasured)
                ResetListQueue(Kind104Of101(k), station);
    }
    const int64_t deadline = m_comm->GetNewMS64(60000);
    if (row.flag >= 0)
        m_bGiAnswer[row.flag] = 1;
    const IecValueMap* maps[sizeof kMapsPoints / sizeof kMapsPoints[0] + sizeof kMapsMeasured / sizeof kMapsMeasured[0]];
    size_t n = 0;
    if (row.points)
        for (Kind101 k : kMapsPoints)
            maps[n++] = &st.m_ListData[Kind104Of101(k)];
    if (row.measured)
        for (Kind101 k : kMapsMeasured)
            maps[n++] = &st.m_ListData[Kind104Of101(k)];
    SkipCtx ctx = {this, which};
    iecq::FillRule rule;
    rule.valuedOnly = true;
    rule.byAddress = false;
    rule.skipped = &TraceSkipped;
    rule.ctx = &ctx;
    iecq::FillFromMaps(maps, n, deadline, st.m_ListQueue[row.target], rule);
}

void CDevM104::ObrVarIn100(uint8_t* apdu, int length)
{
    if (!apdu || !CommandLengthOk(100, length))
        return;
    const iec101::CommandAsdu a = iec101::ReadCommand(apdu, static_cast<size_t>(length), Fmt());
    CCommPrg104* cp = m_comm;
    if (a.vsq != 1) {
        if (cp->m_bTrError)
            m_scr->AddToScrF(KVO_TRACE_INFO,
                             "Классификатор переменной структуры != 0x01, %02X для типа 100. Обрабатывать не буду",
                             a.vsq);
        return;
    }
    _DataSend104 f;
    if (ObrCauseOfTransIn(true)) {
        BadCauseOfTrans(&f, apdu, length, 45);
        return;
    }
    if (cp->m_bTrParse && cp->m_bTrRecv)
        m_scr->AddToScr((KvoFormat("Прм Тип:100/%d КП:%d Адр:%d Команда опроса объекта. ", m_rxCot,
                                   static_cast<int>(a.ca), static_cast<int>(a.ioa)) +
                         QoiText(a.octet))
                            .c_str(),
                        KVO_TRACE_INFO);
    // the answers to our own interrogation count for its station only; a
    // negative confirmation refuses it
    switch (m_rxCot) {
    case 7:
        if (a.ca != m_giCa)
            return;
        if (a.cause.pn) {
            m_giCot = 0x40 | 7;
            return;
        }
        m_giActCon = 7;
        m_giCot = 7;
        return;
    case 10:
        if (a.ca != m_giCa)
            return;
        m_giActTerm = 10;
        m_giCot = 10;
        return;
    case 6:
        break;
    default:
        m_giCot = m_rxCot;
        return;
    }
    if (a.octet >= 20 && a.octet <= 22) {
        // to the broadcast address every station answers, each as its own
        // interrogation under its own common address
        const int g = a.octet - 20;
        const bool broadcast = a.ca == GetCommonAddrKp();
        for (int s = 0; s < StationsOut(); ++s) {
            // a device without a station's address (0) answers nothing
            if ((m_NciOut[s].asduAddress != a.ca && !broadcast) || m_NciOut[s].asduAddress == 0)
                continue;
            m_NciOut[s].bGiPending[g] = 1;
            AddQueueZ(g, s);
        }
        return;
    }
    // another qualifier: the ASDU back with P/N and cause 47, originator kept
    f = _DataSend104();
    f.buf[0] = 0x68;
    f.buf[1] = static_cast<uint8_t>(length);
    memcpy(f.buf + 2, apdu, static_cast<size_t>(length));
    f.buf[2 + Fmt().cotPos()] = 0x6F;
    f.length = static_cast<uint8_t>(length + 2);
    AddQueueSend(&f, true);
    m_step = 50;
}
