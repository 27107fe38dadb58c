// Framing objects of a Modbus line, one per mode: RTU master and slave, ASCII
// master, TCP master and slave.  Each holds the transport record in use (none
// until the run gives it one), the line's parts and a 512-byte frame buffer;
// the TCP objects add the MBAP transaction and protocol identifiers.  The
// device layer creates all five and hands every one the transport, so a
// restart that changes the mode finds the record in place.
#ifndef FRAMING_MB_H
#define FRAMING_MB_H

#include <stdint.h>

#include "T_MB.h"
#include "kvoMod.h"

class CDevScr;
class CCommPrgMB;

#define MB_FRAME_BUF 512

class CDevChanMB {
public:
    CDevChanMB(kvoLine* line, kvoSrvInterface* srv, _T_MB* block, CDevScr* scr, CCommPrgMB* prg);
    virtual ~CDevChanMB() {}
    CDevChanMB(const CDevChanMB&) = delete;
    CDevChanMB& operator=(const CDevChanMB&) = delete;

    void SetDriver(kvoDriver* drv) { hostDriver = drv; }

    kvoSrvInterface* m_srv;
    kvoLine* m_line;
    kvoDriver* hostDriver;
    CDevScr* m_scr;
    CCommPrgMB* m_prg;
    _T_MB* m_pT;
    uint8_t m_buf[MB_FRAME_BUF];   // valid answers are copied here; slaves parse requests here
};

class CDevRtuM : public CDevChanMB {
public:
    using CDevChanMB::CDevChanMB;
};

class CDevRtuS : public CDevChanMB {
public:
    using CDevChanMB::CDevChanMB;
};

class CDevAscii : public CDevChanMB {
public:
    using CDevChanMB::CDevChanMB;
};

// The MBAP identifiers: 0 at construction and at every connect.
class CDevTcpMB : public CDevChanMB {
public:
    using CDevChanMB::CDevChanMB;
    void ResetIds()
    {
        m_transId = 0;
        m_protoId = 0;
    }
    uint16_t m_transId = 0;
    uint16_t m_protoId = 0;
};

class CDevTcpM : public CDevTcpMB {
public:
    using CDevTcpMB::CDevTcpMB;
};

class CDevTcpS : public CDevTcpMB {
public:
    using CDevTcpMB::CDevTcpMB;
};

#endif  // FRAMING_MB_H
