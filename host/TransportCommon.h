// Shared internals of the host transports: helpers, the Base and Stream classes, factories.
// Every call returns within its time budget; poll() is what keeps the record's state
// bits true.  A transport is used from one thread at a time (the line's thread).
#ifndef KVOHOST_TRANSPORT_COMMON_H
#define KVOHOST_TRANSPORT_COMMON_H

#include "Transport.h"

#include <sys/socket.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kvohost {
namespace transport {

using Clock = std::chrono::steady_clock;

class Deadline {
public:
    explicit Deadline(int ms) : end_(Clock::now() + std::chrono::milliseconds(ms > 0 ? ms : 0)) {}
    // Milliseconds left, rounded up so a wait does not end before the deadline.
    int left() const
    {
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(end_ - Clock::now()).count();
        if (us <= 0)
            return 0;
        long long ms = (us + 999) / 1000;
        return ms > INT_MAX ? INT_MAX : int(ms);
    }

private:
    Clock::time_point end_;
};

// Waits for events on one descriptor; revents, or 0 on time-out.
short waitFd(int fd, short events, const Deadline& dl);

void closeFd(int& fd);

// Close with a reset so that a refused peer learns at once.
void resetFd(int& fd);

std::string errText(int err);

// A text field of the record that need not end with a NUL inside its bytes.
std::string recordText(const char* p, size_t max);

struct Endpoint {
    sockaddr_storage ss{};
    socklen_t len = 0;
    int family() const { return ss.ss_family; }
};

// Numeric IPv4 or IPv6 text (brackets allowed) and a port; no name look-up, which
// could block the line's thread.
bool parseEndpoint(std::string text, uint32_t port, Endpoint& out);

Endpoint anyEndpoint(int family, uint32_t port);

bool sameHost(const sockaddr_storage& a, const sockaddr_storage& b);

uint16_t portOf(const sockaddr_storage& a);

std::string showAddr(const sockaddr_storage& a);

// ---- byte streams (TCP sockets, serial ports) ---------------------------------

// Writes as much as the descriptor takes within the deadline.  err is set when the
// descriptor failed; the bytes written before stay counted.
int writeStream(int fd, bool socket, const uint8_t* p, int count, const Deadline& dl, int& err);

// Reads what has arrived, waiting up to the deadline for the first bytes.
// Returns the count, 0 when none arrived; eof/err tell why the stream ended
// (eof on a port: it hung up).
int readStream(int fd, bool socket, uint8_t* p, int size, const Deadline& dl, bool& eof, int& err);

// State of a connected socket: read bit while bytes wait; false when the peer has
// gone (closed or failed), with the reason in why.
bool peekSocket(int fd, bool& data, std::string& why);

void setNoDelay(int fd);

class Base : public Transport {
protected:
    Base(kvoDriver* rec, int kind, TransportLog log, const char* what)
        : Transport(rec, kind, std::move(log)), what_(what)
    {
    }
    void say(int level, const std::string& text) const
    {
        if (log_)
            log_(level, what_ + " " + text);
    }
    std::string what_;
};

// A transport over one byte-stream descriptor (a TCP connection or a serial port):
// writes and reads go the same way, only the descriptor and what happens when it
// fails are the kind's own.
class Stream : public Base {
protected:
    struct Texts {
        const char* write;  // names the failed call: "send", "write"
        const char* read;
        const char* eof;    // the peer ended the stream, or the port hung up
    };
    Stream(kvoDriver* rec, int kind, TransportLog log, const char* what, bool socket, Texts texts)
        : Base(rec, kind, std::move(log), what), socket_(socket), texts_(texts)
    {
    }
    // Brings the state up to date; true while bytes can flow.
    virtual bool refresh() = 0;
    virtual int streamFd() const = 0;
    // The stream failed or ended (level of its log line).
    virtual void lost(const std::string& why, int level) = 0;

public:
    void poll() override { refresh(); }

    int write(const void* data, int count, int ms) override
    {
        if (!data || count <= 0 || !refresh())
            return 0;
        int err = 0;
        int n = writeStream(streamFd(), socket_, static_cast<const uint8_t*>(data), count, Deadline(ms), err);
        if (err)
            lost(std::string(texts_.write) + ": " + errText(err), 2);
        return n;
    }

    int read(void* buf, int size, int ms) override
    {
        if (!buf || size <= 0)
            return 0;
        if (!refresh())
            return -1;
        bool eof = false;
        int err = 0;
        int n = readStream(streamFd(), socket_, static_cast<uint8_t*>(buf), size, Deadline(ms), eof, err);
        if (n > 0) {
            refresh();
            return n;
        }
        if (eof)
            lost(texts_.eof, socket_ ? 4 : 2);
        else if (err)
            lost(std::string(texts_.read) + ": " + errText(err), 2);
        return eof || err ? -1 : 0;
    }

private:
    bool socket_;
    Texts texts_;
};

// The kinds makeTransport serves; kind is the plain kind.
std::unique_ptr<Transport> makeTcpClient(kvoDriver* rec, int kind, TransportLog log);
// grace and works: see TcpServer.
std::unique_ptr<Transport> makeTcpServer(kvoDriver* rec, int kind, TransportLog log, bool grace, LineWorks works);
std::unique_ptr<Transport> makeUdp(kvoDriver* rec, int kind, TransportLog log);
std::unique_ptr<Transport> makeSerial(kvoDriver* rec, int kind, TransportLog log);

}  // namespace transport
}  // namespace kvohost

#endif
