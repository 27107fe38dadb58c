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

// Whether the line a transport serves may work now (neither stopped nor
// finishing, and its server is the main one or its group works on a reserve
// server).  A TCP server listens only for a line that may work; null: always.
using LineWorks = std::function<bool()>;

class Transport {
public:
    virtual ~Transport() = default;

    // Start connecting, listening, binding or opening the port; returns at once.
    // Reads the settings the plug-in filled into the record.
    virtual void open() = 0;
    // Close the connection; afterwards the record's state is 0.  A TCP server
    // of a line that may work keeps listening for a grace time (see
    // kListenerGraceMs); one of a line that may not work stops listening.
    virtual void close() = 0;
    // Close everything, the listening socket included (the line's run is over).
    virtual void release() { close(); }
    // Lets go of what a close kept once its grace time has passed or its line
    // may no longer work; called from the line's waits.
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

// How long a closed TCP server of a line that may work keeps listening, waiting
// to be opened again.  Such a line closes its transport when its client leaves
// (or its protocol drops the connection) and listens again in its next pass: a
// client that connects in between waits in the backlog and is taken at that
// open instead of being refused.  A line that stays closed this long lets the
// port go.  A line that may not work (stopped, on a reserve server) keeps
// nothing: its close, or the first wait after it may no longer work, closes
// the listener, so a client is refused and one waiting in the backlog is reset.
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
//    and ends the client; the extended kind (a line's main transport) of a
//    line that may work keeps listening for kListenerGraceMs, so an open()
//    within that time takes a client that connected in between; the extended
//    kind of a line that may not work, and the plain kind (a configuration
//    tunnel's listener), close the listener at once, as release() does for
//    both: a client is then refused (ECONNREFUSED) and one that waited in the
//    backlog is reset.  A port that cannot be bound gives error (0x08).
//  UDP: active|write once bound to portLocal (0: any); +0x02 while a datagram of
//    the configured peer waits; datagrams of others are dropped with a log.
//  Serial: active|write once the port is open and set; a hang-up (also one
//    that comes while a read waits) gives error, with a level-2 log.
//    Settings that are not valid (-1, unsupported speed) fail the open with error
//    (0x08) and a log, without touching the device.
// Destroying a transport closes its descriptors but leaves the record alone.

// kind: KVO_DRV_TCP_CLIENT, KVO_DRV_TCP_SERVER, KVO_DRV_UDP or KVO_DRV_SERIAL,
// optionally plus KVO_DRV_EXTENDED (served the same).  The record must stay valid
// for the transport's life.  works tells a TCP server whether its line may work
// (null: it always may).  Returns null for an unknown kind.
std::unique_ptr<Transport> makeTransport(kvoDriver* rec, int kind, TransportLog log, LineWorks works = nullptr);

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
