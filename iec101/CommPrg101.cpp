// The last-value maps and send queues of the IEC 101 kinds of information.
#include "CommPrg101.h"

#include <utility>

CCommPrg101::~CCommPrg101()
{
    // queues in kind order, then Comm and the interrogation queues; then the maps
    for (int q = 0; q < QUEUE101_COUNT; ++q)
        ResetListQueue(q);
    for (int k = 0; k < KIND101_COUNT; ++k)
        ResetListData(k);
    ResetDataWrList();
}

void CCommPrg101::AddListData(const _DataKp* item, unsigned key)
{
    if (!item)
        return;
    int kind = Kind101OfType(item->type);
    if (kind < 0)
        return;
    // assignment releases a value stored earlier under the same key
    m_ListData[kind][key].reset(new _DataKp(*item));
}

_DataKp* CCommPrg101::AddQueue(int queue, const _DataKp& item)
{
    m_ListQueue[queue].emplace_back(new _DataKp(item));
    return m_ListQueue[queue].back().get();
}

int CCommPrg101::ReadDataKp()
{
    ++m_outListGen;
    return CCommPrg::ReadDataKp();
}

InputTagDesc* CCommPrg101::AddDataWr(uint32_t key, const InputTagDesc& desc)
{
    std::unique_ptr<InputTagDesc>& slot = m_DataWrList[key];
    slot.reset(new InputTagDesc(desc));
    return slot.get();
}

InputTagDesc* CCommPrg101::FindDataWr(uint32_t key)
{
    InputTagMap::iterator it = m_DataWrList.find(key);
    return it == m_DataWrList.end() ? nullptr : it->second.get();
}

void CCommPrg101::ResetListQueue(int queue)
{
    m_ListQueue[queue].clear();
}

void CCommPrg101::ResetListData(int kind)
{
    m_ListData[kind].clear();
}

void CCommPrg101::ResetDataWrList()
{
    m_DataWrList.clear();
}

void CCommPrg101::ResetAllQueues()
{
    ResetListQueue(Q101_Comm);
    ResetListQueue(Q101_Z0);
    ResetListQueue(Q101_Z1);
    ResetListQueue(Q101_Z2);
    for (int k = 0; k < KIND101_COUNT; ++k)
        ResetListQueue(k);
}

void CCommPrg101::ResetAllData()
{
    for (int k = 0; k < KIND101_COUNT; ++k)
        ResetListData(k);
    ResetDataWrList();
}
