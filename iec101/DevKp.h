// Controlled station of an IEC 101 line (roles 1 unbalanced and 2 balanced).
// The line holder builds one in every role.  This holds the station's set-up
// of the line's tags, its link-state reset on each connection and the reset of
// all role data; the link layer and the transmit cycle hang off the same object.
#ifndef DEV_KP_H
#define DEV_KP_H

#include <stdint.h>

#include <map>
#include <memory>

#include "Station101.h"

// One command tag the station executes: the tag's "function" and "no" and id.
struct TuInDesc {
    uint32_t function;
    uint32_t no;
    uint32_t tagId;
};
typedef std::map<uint32_t, std::unique_ptr<TuInDesc>> TuInMap;  // command address -> descriptor

class CDevKp : public CStation101 {
public:
    CDevKp(kvoLine* line, kvoSrvInterface* srv, _T_M101* block, CDevScr* scr, CCommPrg101* commPrg);
    ~CDevKp();
    CDevKp(const CDevKp&) = delete;
    CDevKp& operator=(const CDevKp&) = delete;

    // Set-up of the line's tags for this role (start of the run, restart).
    void InitKp();
    // Link state for a new connection.
    void IniVarObrKp();
    // Empties all role data (stop and restart messages).
    void Reset();
    // Received bytes of the transport.
    void RdDataChanal(const uint8_t* data, int count);

    int64_t m_answerTimeout;       // t1, ms

    // command in progress
    uint32_t m_tuIoa;
    uint16_t m_tuCa;
    int64_t m_tuDeadline;
    uint8_t m_tuSco;
    uint8_t m_CommandPhase;        // 0 none, 1 selected, 2 executing
    uint8_t m_bTuDouble;
    uint32_t m_tuTag;

    uint8_t m_rxFc;
    uint8_t m_bLinkReset;
    uint8_t m_bServerMainOld;
    uint8_t m_bGiPending[3];
    uint8_t m_KpPhase;             // what is sent next; 100 idle
    int64_t m_linkDeadline;
    int64_t m_linkTestTime;
    int64_t m_cyclicTime;
    int64_t m_kvCiklTime;
    int64_t m_queueCheckTime;
    uint8_t m_bCyclicDue;
    int64_t m_giTime;
    int64_t m_syncTime;
    uint8_t m_bGiDue;
    uint8_t m_bSyncDue;
    uint8_t m_savedPhase[3];

    TuInMap m_tuInMap;
};

#endif  // DEV_KP_H
