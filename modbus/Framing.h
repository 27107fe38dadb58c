// Framing objects of a Modbus line, one per mode: RTU master and slave, ASCII
// master, TCP master and slave.  Each holds the transport record in use (none
// until the run gives it one), the line's parts and a 512-byte frame buffer;
// the TCP objects add the MBAP transaction and protocol identifiers.  They
// write frames, read with the answer time-out t1 and turn the wire readers'
// verdicts (MbWire) into the line's traces.  The device layer creates all five
// and hands every one the transport, so a restart that changes the mode finds
// the record in place.
#ifndef FRAMING_MB_H
#define FRAMING_MB_H

#include <stdint.h>

#include "MbWire.h"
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

    // True on failure: no record, a record that is not writable (and n not
    // 0), or fewer bytes written than n.  What went out is traced with the
    // channel and send switches.
    bool WrDataChanal(const uint8_t* frame, int n);
    // Up to n bytes within t1 (the frame's monotonic clock), each read waiting
    // for the time left; ends early when the transport has failed.  Returns
    // the count.
    virtual int RdDataChanal(uint8_t* buf, int n);
    // Reads and drops what waits in the transport, traced with the error
    // switch as "Холостая вычитка"; the bytes dropped.
    int Flush();

    kvoSrvInterface* m_srv;
    kvoLine* m_line;
    kvoDriver* hostDriver;
    CDevScr* m_scr;
    CCommPrgMB* m_prg;
    _T_MB* m_pT;
    uint8_t m_buf[MB_FRAME_BUF];   // valid answers are copied here; slaves parse requests here

    // The transport reads of a framing object as the wire readers' source.
    class ChanSource : public mbwire::Source {
    public:
        explicit ChanSource(CDevChanMB* c) : c_(c) {}
        int Read(uint8_t* buf, int n) override { return c_->RdDataChanal(buf, n); }

    private:
        CDevChanMB* c_;
    };

protected:
    // The error traces are on.
    bool TrError() const;
    void Dump(const uint8_t* p, int n);
    // A read piece traced with the channel and receive switches.
    void TracePiece(const uint8_t* p, int n);
    // A valid answer into the buffer; its length.
    int Keep(const mbwire::Answer& a);
    // The RTU and ASCII readers' texts of the verdicts they share, and the
    // bytes of the head their dumps show.
    struct ReaderTexts {
        const char* shortHead;   // unit, count
        const char* wrongUnit;   // unit, unit, unit received
        const char* length;      // unit, expected, counted
        const char* shortRest;   // unit, count
        const char* badCheck;    // unit, received, computed
        const char* other;       // unit, function, function received
        int head;
    };
    // The answer's length in the buffer when valid, else 0 with the
    // verdict's trace (error switch, level 2).
    int ReaderVerdict(const mbwire::Answer& a, const ReaderTexts& t, int unit, int function);
};

// A master's framing: the frame of a request, the answer it expects and the
// reading and checking of that answer.  The answer from its unit byte on
// (ASCII converted) is left in m_buf.
class CDevMasterMB {
public:
    virtual ~CDevMasterMB() {}
    // The frame of the request; its length.
    virtual int Frame(const mbwire::Pdu& p, bool bBst, uint8_t* out) = 0;
    virtual int Expected(const mbwire::Pdu& p) = 0;
    // The answer's length in m_buf, or 0 when none or invalid (traced).
    virtual int ReadAnswer(const mbwire::Pdu& p, int expected, bool bBst) = 0;
};

class CDevRtuM : public CDevChanMB, public CDevMasterMB {
public:
    using CDevChanMB::CDevChanMB;
    static uint16_t CalkCRC_16(uint8_t* bytes, int n, bool append);
    int RdDataChanalRtu(int expected, int unit, int function);

    int Frame(const mbwire::Pdu& p, bool bBst, uint8_t* out) override { return mbwire::RtuFrame(p, bBst, out); }
    int Expected(const mbwire::Pdu& p) override { return mbwire::RtuExpected(p); }
    int ReadAnswer(const mbwire::Pdu& p, int expected, bool) override
    {
        return RdDataChanalRtu(expected, p.unit, p.function);
    }
};

class CDevRtuS : public CDevChanMB {
public:
    using CDevChanMB::CDevChanMB;
    // The silence that ends a frame, ms (from the serial settings; see
    // mbwire::RtuSilenceMs).
    void SetSilence(int ms) { m_silenceMs = ms; }
    int SilenceMs() const { return m_silenceMs; }
    // One chunk into m_buf: what waits now and what follows it until a silence
    // (or until the buffer is full); 0 when nothing waits.
    int ReadChunk();
    static uint16_t CalkCRC_16(uint8_t* bytes, int n, bool append) { return CDevRtuM::CalkCRC_16(bytes, n, append); }
    // Length n, or byte 2 + 3 when n is 0; the CRC appended.  Nonzero on a
    // write failure (traced).
    int FunWr(uint8_t* answer, int n);
    // unit, function | 0x80, code and the CRC.
    int FunWrErr(uint8_t* answer);

private:
    int m_silenceMs = 2;
};

class CDevAscii : public CDevChanMB, public CDevMasterMB {
public:
    using CDevChanMB::CDevChanMB;
    static char TetradToAscii(unsigned n) { return mbwire::TetradToAscii(n); }
    static uint8_t TwoAsciiToValue(const char* c) { return mbwire::TwoAsciiToValue(c); }
    static uint8_t CalkCRC_Ascii(const uint8_t* bytes, int n)
    {
        return n < 1 ? 0 : mbwire::Lrc(bytes, static_cast<size_t>(n));
    }
    // expected in characters; the bytes placed in m_buf (N + 4) or 0.
    int RdDataChanalAscii(int expected, int unit, int function);

    // always big-endian
    int Frame(const mbwire::Pdu& p, bool, uint8_t* out) override { return mbwire::AsciiFrame(p, out); }
    int Expected(const mbwire::Pdu& p) override { return mbwire::AsciiExpected(p); }
    int ReadAnswer(const mbwire::Pdu& p, int expected, bool) override
    {
        return RdDataChanalAscii(expected, p.unit, p.function);
    }
};

// The MBAP identifiers: 0 at construction and at every connect.  The TCP
// reads trace every piece that came.
class CDevTcpMB : public CDevChanMB {
public:
    using CDevChanMB::CDevChanMB;
    virtual void ResetIds()
    {
        m_transId = 0;
        m_protoId = 0;
    }
    int RdDataChanal(uint8_t* buf, int n) override;
    uint16_t m_transId = 0;
    uint16_t m_protoId = 0;
};

class CDevTcpM : public CDevTcpMB, public CDevMasterMB {
public:
    using CDevTcpMB::CDevTcpMB;
    // The answer to the request sent with transaction id transId, checked.
    int ReadAnswerTcp(const mbwire::Pdu& p, int expected, bool bBst, uint16_t transId);

    // The frame carries the transaction counter; the answer must carry it too.
    int Frame(const mbwire::Pdu& p, bool bBst, uint8_t* out) override
    {
        return mbwire::TcpFrame(p, bBst, m_transId, out);
    }
    int Expected(const mbwire::Pdu& p) override { return mbwire::TcpExpected(p); }
    int ReadAnswer(const mbwire::Pdu& p, int expected, bool bBst) override
    {
        return ReadAnswerTcp(p, expected, bBst, m_transId);
    }
};

class CDevTcpS : public CDevTcpMB {
public:
    using CDevTcpMB::CDevTcpMB;
    // A new connection starts a new stream.
    void ResetIds() override
    {
        CDevTcpMB::ResetIds();
        m_have = 0;
    }
    // What waits in the transport appended to the stream in m_buf (without
    // waiting); the bytes read.
    int Fill();
    // The first n bytes of the stream are done with.
    void Consume(int n);
    // Echo of the head's first n bytes with the length field n - 6, or, with
    // n 0, the read answer of byte count (byte 8) + 9 bytes.  Nonzero on a
    // write failure (traced).
    int FunWr(uint8_t* answer, int n);
    // Length 3: unit, function | 0x80, code; 9 bytes.
    int FunWrErr(uint8_t* answer);
    // Bytes of the stream in m_buf: requests that came in part wait there for
    // their rest.
    int m_have = 0;
};

#endif  // FRAMING_MB_H
