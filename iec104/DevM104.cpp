// Station object of an IEC 104 line: construction, destruction, the kinds of
// its maps and queues, the resets of its containers and their expiry.
#include "DevM104.h"

#include "KvoFormat.h"

#include <string.h>

#include "Apci.h"
#include "CommPrg104.h"
#include "DevScr.h"

namespace {

struct KindTable {
    int to101[KIND104_COUNT];
    int of101[KIND101_COUNT];
    KindTable()
    {
        int n = 0;
        for (int k = 0; k < KIND101_COUNT; ++k) {
            of101[k] = -1;
            if (Kind101IsStep(k) || n >= KIND104_COUNT)
                continue;
            of101[k] = n;
            to101[n++] = k;
        }
    }
};

const KindTable& Kinds()
{
    static const KindTable t;
    return t;
}

}  // namespace

int Kind104To101(int kind)
{
    return Kinds().to101[kind];
}

int Kind104Of101(int kind101)
{
    return kind101 >= 0 && kind101 < KIND101_COUNT ? Kinds().of101[kind101] : -1;
}

int Kind104OfType(uint32_t type)
{
    return Kind104Of101(Kind101OfType(type));
}

const char* Queue104Name(int queue)
{
    switch (queue) {
    case Q104_Comm: return "Comm";
    case Q104_CommTs: return "CommTs";
    case Q104_CommTi: return "CommTi";
    default: return Kind101Info(Kind104To101(queue)).expiryText;
    }
}

CDevM104::CDevM104(kvoLine* line, kvoSrvInterface* srv, CDevScr* scr, CCommPrg104* comm)
    : m_srv(srv), m_line(line), m_hostDriver(nullptr), m_scr(scr), m_comm(comm),
      m_vs(0), m_ackNr(0), m_rxNs(0), m_vr(0), m_sentNr(0),
      m_tuIoa(0), m_tuCa(0), m_tuDeadline(0), m_tuSco(0), m_CommandPhase(0), m_bTuDouble(0), m_tuTag(0), m_tuTest(0), m_kpAnswer(0),
      m_NciIn(), m_NciOut(),
      m_T_M104(new _T_M104()), m_bLinkUp(0), m_rxBuf(nullptr), m_rxBufSize(0), m_rxFrame(new uint8_t[512]()),
      m_rxPn(0), m_tuPn(0), m_rxCot(0), m_syncCot(0), m_giCot(0), m_giActCon(0), m_giActTerm(0),
      m_bRxStart(0), m_bRxLen(0), m_rxLen(0), m_rxPos(0), m_step(100), m_tuStep(0), m_nNciIn(0), m_nNciOut(0), m_rxDevice(0),
      m_kvCiklIter(),
      m_bTestFrPending(0), m_bDataTransfer(0), m_bStartDtSent(0), m_bStopDtPending(0), m_bSyncDue(0), m_bGiDue(0), m_bGiAnswer(),
      m_syncTime(0), m_giTime(0), m_t1Deadline(0), m_testFrDeadline(comm->GetNewMS64(15000)),
      m_t2Deadline(comm->GetNewMS64(10000)), m_t3Deadline(comm->GetNewMS64(20000)), m_toCheckTime(0),
      m_cyclicTime(0), m_spontTime(0), m_kvCiklTime(0), m_stepDeadline(0), m_tuStepDeadline(0), m_now(0), m_giIndex(0), m_giCa(0), m_syncIndex(0), m_syncCa(0),
      m_bSelAnswer(0), m_bExecAnswer(0), m_bTermAnswer(0), m_selAnswerCot(0), m_execAnswerCot(0),
      m_termAnswerCot(0)
{
    // the read size may grow at a restart; reads stay within this buffer
    m_rxBufSize = comm->m_lenBufRecv;
    m_rxBuf = new uint8_t[m_rxBufSize]();
}

CDevM104::~CDevM104()
{
    // unique_ptr members free the descriptors, maps, queues and frames; the
    // run answered its commands before it ended
    ResetListQueueTu();
    delete[] m_rxBuf;
    delete[] m_rxFrame;
    delete m_T_M104;
    m_rxBuf = m_rxFrame = nullptr;
    m_T_M104 = nullptr;
}

void CDevM104::ResetListQueue(int queue, int station)
{
    m_NciOut[station].m_ListQueue[queue].clear();
}

void CDevM104::ResetListQueueAll(int station)
{
    for (int q : {Q104_Comm, Q104_CommTs, Q104_CommTi})
        ResetListQueue(q, station);
    for (int k = 0; k < KIND104_COUNT; ++k)
        ResetListQueue(k, station);
}

void CDevM104::ResetListData(int kind, int station)
{
    m_NciOut[station].m_ListData[kind].clear();
}

void CDevM104::ResetListTuOut(int station)
{
    m_NciOut[station].m_ListTuOut.clear();
}

void CDevM104::ResetListQueueRecv()
{
    m_ListQueueRecv.clear();
}

void CDevM104::ResetListQueueSend()
{
    m_ListQueueSend.clear();
}

void CDevM104::ResetListQueueTu()
{
    m_tuList.clear();
    m_tuStep = 0;
}

void CDevM104::ResetListQueueAllStations()
{
    for (int s = 0; s < M104_MAX_STATIONS; ++s)
        ResetListQueueAll(s);
}

void CDevM104::Reset()
{
    // The receive-side maps are emptied, not destroyed, and no station is in
    // use until the tags are read again: a second Reset, the console or a
    // decoder after a stop or a failed restart finds empty tables.
    for (int i = 0; i < M104_MAX_STATIONS; ++i) {
        if (m_NciIn[i].inTagMap)
            m_NciIn[i].inTagMap->clear();
        if (m_NciIn[i].tuInMap)
            m_NciIn[i].tuInMap->clear();
    }
    m_nNciIn = 0;
    m_nNciOut = 0;
    DropCommands();
    for (int s = 0; s < M104_MAX_STATIONS; ++s) {
        ResetListQueueAll(s);
        for (int k = 0; k < KIND104_COUNT; ++k)
            ResetListData(k, s);
        ResetListTuOut(s);
    }
    ResetListQueueSend();
    ResetListQueueRecv();
    m_comm->ResetDataInList();
    m_comm->ResetDataOutList();
    m_comm->ResetCntrAsduListIn();
    m_comm->ResetCntrAsduListOut();
    m_comm->ResetCntrAsduListCmd();
    // the quasi-cycle starts over with the list
    m_kvCiklIter = iecq::KvCiklIter();
}

void CDevM104::AddQueueSend(const _DataSend104* frame, bool back)
{
    if (!frame || frame->length < apci::kShortFrame)
        return;
    std::unique_ptr<_DataSend104> copy(new _DataSend104(*frame));
    copy->deadline = m_comm->GetNewMS64(60000);
    if (back)
        m_ListQueueSend.push_back(std::move(copy));
    else
        m_ListQueueSend.push_front(std::move(copy));
}

void CDevM104::CheckQueueTO()
{
    const int64_t now = m_comm->GetNewMS64(0);
    const bool traced = m_comm->m_bTrQueue != 0;
    // I frames held while data transfer is off expire wherever they wait
    int expired = 0;
    for (auto it = m_ListQueueSend.begin(); it != m_ListQueueSend.end();) {
        if ((*it)->deadline >= now) {
            ++it;
            continue;
        }
        it = m_ListQueueSend.erase(it);
        ++expired;
        if (traced)
            m_scr->AddToScr("Истек ТО. Удален пакет из очереди на передачу", KVO_TRACE_INFO);
    }
    // counted at most once a second, however often the sweep runs
    m_sendExpired.pending += static_cast<uint64_t>(expired);
    if (const uint64_t n = m_sendExpired.Due(now))
        m_scr->AddToScrF(KVO_TRACE_ERROR, "Истек ТО. Из очереди на передачу удалено пакетов: %llu",
                         static_cast<unsigned long long>(n));
    for (int s = 0; s < StationsOut(); ++s)
        for (int q = 0; q < QUEUE104_COUNT; ++q) {
            ExpiryCount& count = m_expired[s][q];
            iecq::ExpireHeadTraced(m_NciOut[s].m_ListQueue[q], now, m_scr, traced, Queue104Name(q), q >= Q104_Comm,
                                   count);
            if (count.pending)
                m_comm->TellExpired(count, KvoFormat("%s. КП:%d", Queue104Name(q),
                                                     static_cast<int>(m_NciOut[s].asduAddress)).c_str());
        }
}
