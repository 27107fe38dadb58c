// Transports the host stand-in serves behind DriverCreate/Open/Close/Read/Write/Poll.
// Every transport is non-blocking; the kvoDriver record's state bits are kept true
// by poll().
#ifndef KVOHOST_TRANSPORT_H
#define KVOHOST_TRANSPORT_H

#include <poll.h>
#include <termios.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kvoMod.h"

namespace kvohost {

// Where a transport reports what it does (connects, refusals, dropped peers).
// level: 2 error, 3 warning, 4 information.
using TransportLog = std::function<void(int level, const std::string& text)>;

class Transport {
public:
    virtual ~Transport() = default;

    // Start connecting, listening, binding or opening the port; returns at once.
    // Reads the settings the plug-in filled into the record.
    virtual void open() = 0;
    // Close the connection; afterwards the record's state is 0.  A TCP server
    // keeps its listening socket for a grace time (see kListenerGraceMs).
    virtual void close() = 0;
    // Close everything, the listening socket included (the line's run is over).
    virtual void release() { close(); }
    // Lets go of what a close kept once its grace time has passed; called from
    // the line's waits.
    virtual void housekeep(std::chrono::steady_clock::time_point now) { (void)now; }
    // Refresh the record's state bits (KVO_DRV_*).
    virtual void poll() = 0;
    // Bytes written (0 when none could be), never blocking longer than ms.
    virtual int write(const void* data, int count, int ms) = 0;
    // Bytes read, 0 or less when none, never blocking longer than ms.
    virtual int read(void* buf, int size, int ms) = 0;
    // Descriptors LineWait watches so that arriving data ends the wait early
    // (POLLIN on sockets and ports, POLLIN on listeners, POLLOUT while connecting).
    virtual void waitFds(std::vector<pollfd>& out) const = 0;

    kvoDriver* record() const { return rec_; }
    int kind() const { return kind_; }  // 2..5, without the extended bit

protected:
    Transport(kvoDriver* rec, int kind, TransportLog log) : rec_(rec), kind_(kind), log_(std::move(log)) {}
    void setState(uint32_t s) { kvoStore32(rec_, KVO_OFF_DRV_STATE, s); }
    uint32_t state() const { return kvoDriverState(rec_); }

    kvoDriver* rec_;
    int kind_;
    TransportLog log_;
};

// How long a closed TCP server keeps its port bound, waiting to be opened again.
// A line closes its transport when the client leaves and listens again at once,
// and closes it while it may not work (stopped, a reserve server): a client that
// connects in between waits in the backlog and is taken at the next open instead
// of being refused.  A line that stays closed lets the port go after this time;
// the end of its run lets it go at once.
constexpr int kListenerGraceMs = 10000;

// What the state bits go through:
//  TCP client: connecting (0x10), then active|write (0x05, +0x02 while bytes wait).
//    A refused or failed connect and a connection the peer ended give error (0x08)
//    until the next open() or close(); bytes the peer sent before it closed are
//    still read first.
//  TCP server: listening (0x20); active|write while its one client is connected
//    (further clients, and any client but the one a non-empty address names, are
//    refused with a reset and a log, at most once a second with a count).  When
//    the client leaves: reopen (0x40), and nobody is accepted until the next
//    open(), which listens again on the same socket (a client that connected
//    meanwhile is then taken).  A client that has closed its end while its
//    unread bytes keep it connected leaves the same way once a new client
//    waits, so the one that left never keeps the next out.  close() gives 0
//    and ends the client; the extended
//    kind (a line's main transport) keeps the listening socket for
//    kListenerGraceMs, so an open() within that time takes a client that
//    connected in between, the plain kind (a configuration tunnel's listener)
//    lets it go at once, as release() does for both.  A port that cannot be
//    bound gives error (0x08).
//  UDP: active|write once bound to portLocal (0: any); +0x02 while a datagram of
//    the configured peer waits; datagrams of others are dropped with a log.
//  Serial: active|write once the port is open and set; a hang-up (also one
//    that comes while a read waits) gives error, with a level-2 log.
//    Settings that are not valid (-1, unsupported speed) fail the open with error
//    (0x08) and a log, without touching the device.
// Destroying a transport closes its descriptors but leaves the record alone.

// kind: KVO_DRV_TCP_CLIENT, KVO_DRV_TCP_SERVER, KVO_DRV_UDP or KVO_DRV_SERIAL,
// optionally plus KVO_DRV_EXTENDED (served the same).  The record must stay valid
// for the transport's life.  Returns null for an unknown kind.
std::unique_ptr<Transport> makeTransport(kvoDriver* rec, int kind, TransportLog log);

// Raw-mode line settings of a serial transport from the record's values: speed in
// bit/s, data bits 5..8, parity (0 none, 2 even, 3 odd, 4 space, 5 mark), stop bits
// (1 one, 2 two, 3 one and a half); raw, no flow control, reads never wait (VMIN 0,
// VTIME 0); other fields of t are kept as far as raw mode allows.  Returns false with the
// reason in why when a value cannot be used; note tells of a value that had to be
// replaced (one and a half stop bits are sent as two).
bool serialTermios(int32_t baudRate, int32_t dataBits, int32_t parity, int32_t stopBits,
                   termios& t, std::string& why, std::string& note);

// Device path of a serial port name: an absolute path is kept, "COMn" is the n-th
// standard port (/dev/ttyS<n-1>), any other name is looked up under /dev.
std::string serialDevicePath(const std::string& name);

}  // namespace kvohost

#endif
