// The end of an IEC 104 control-station command: its one answer on the host
// tag and the refusal of the commands a station can no longer carry out.
#include "CommPrg104.h"
#include "DevM104.h"
#include "DevScr.h"
#include "ProtoObject.h"

void CDevM104::PuTuAckNack(const _DataTu* cmd, bool ok)
{
    if (cmd)
        kvoshared::AnswerCommand(m_comm, m_scr, cmd->tagId, cmd->code, ok);
}

void CDevM104::OtkazTu(bool byStation)
{
    m_scr->AddToScr(byStation ? "Отказ от команды ТУ со стороны КП" : "Отказ от команды ТУ со стороны ПУ по тайм-ауту",
                    KVO_TRACE_INFO);
    if (!m_tuList.empty()) {
        PuTuAckNack(m_tuList.front().get(), false);
        m_tuList.pop_front();
    }
    m_tuStep = 0;
}

void CDevM104::CheckQueueTu()
{
    if (m_tuList.empty())
        return;
    const _DataTu& tu = *m_tuList.front();
    if (tu.bStarted || !(tu.deadline < m_comm->GetNewMS64(0)))
        return;
    m_scr->AddToScr("Истек тайм-аут передачи ТУ на КП. Отрицательная квитанция", KVO_TRACE_INFO);
    PuTuAckNack(&tu, false);
    m_tuList.pop_front();
}
