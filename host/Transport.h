// Transports the host stand-in serves behind DriverCreate/Open/Close/Read/Write/Poll.
// Every transport is non-blocking; the kvoDriver record's state bits are kept true
// by poll().
#ifndef KVOHOST_TRANSPORT_H
#define KVOHOST_TRANSPORT_H

#include <poll.h>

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
    // Close everything; afterwards the record's state is 0.
    virtual void close() = 0;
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

// kind: KVO_DRV_TCP_CLIENT, KVO_DRV_TCP_SERVER, KVO_DRV_UDP or KVO_DRV_SERIAL,
// optionally plus KVO_DRV_EXTENDED (served the same).  The record must stay valid
// for the transport's life.  Returns null for an unknown kind.
std::unique_ptr<Transport> makeTransport(kvoDriver* rec, int kind, TransportLog log);

}  // namespace kvohost

#endif
