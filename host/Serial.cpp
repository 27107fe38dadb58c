// Serial port transport of the host stand-in, its line settings and port device paths.
#include "TransportCommon.h"

#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace kvohost {
namespace transport {

// ---- serial port ------------------------------------------------------------

class Serial final : public Stream {
public:
    // A new port holds no descriptor (fd_ is -1), so refresh() reports nothing and waitFds() adds
    // nothing until open() succeeds.
    Serial(kvoDriver* rec, int kind, TransportLog log)
        : Stream(rec, kind, std::move(log), "serial port", false, {"write", "read", "hang-up or device error"})
    {
    }
    ~Serial() override { closeFd(fd_); }

    void open() override
    {
        // A repeated open() drops the descriptor of the earlier one before the record is read
        // again.
        closeFd(fd_);
        std::string name = recordText(rec_->u.serial.name, KVO_DRV_SERIAL_NAME);
        int32_t baud = rec_->u.serial.baudRate;
        int32_t bits = rec_->u.serial.dataBits;
        int32_t parity = rec_->u.serial.parity;
        int32_t stop = rec_->u.serial.stopBits;
        // dev_ gets a label even for an empty name, so the log line from fail() still names
        // something.
        dev_ = name.empty() ? std::string("(no name)") : serialDevicePath(name);
        if (name.empty()) {
            fail("no device name");
            return;
        }
        termios t{};
        std::string why, note;
        // settings are checked before the device is touched
        if (!serialTermios(baud, bits, parity, stop, t, why, note)) {
            fail(why);
            return;
        }
        // O_NONBLOCK keeps open() from waiting on modem lines, and O_NOCTTY keeps the port from
        // becoming the process's controlling terminal.
        fd_ = ::open(dev_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) {
            fail("open: " + errText(errno));
            return;
        }
        // tcgetattr fails on a device or file that is not a terminal, which is why that failure is
        // reported as "not a serial port".
        if (::tcgetattr(fd_, &t) < 0) {
            fail("not a serial port: " + errText(errno));
            return;
        }
        // The first call only validated the settings on a blank termios. This one rebuilds them
        // over the attributes read from the device, so flags that cfmakeraw leaves alone keep the
        // device's values. Its result can be ignored because the same inputs already passed.
        serialTermios(baud, bits, parity, stop, t, why, note);
        if (::tcsetattr(fd_, TCSANOW, &t) < 0) {
            fail("line settings: " + errText(errno));
            return;
        }
        ::tcflush(fd_, TCIOFLUSH);
        // The note is set only for one and a half stop bits; it is logged as a warning once the
        // port is open.
        if (!note.empty())
            say(3, dev_ + ": " + note);
        say(4, dev_ + ": opened, " + std::to_string(baud) + " bit/s, " + std::to_string(bits) + " data bits, parity " +
                   std::to_string(parity) + ", stop bits " + std::to_string(stop));
        // Sets ACTIVE|WRITE, plus READ when bytes already wait, or fails at once if the line has
        // hung up.
        refresh();
    }

    void close() override
    {
        closeFd(fd_);
        // State 0 marks a deliberate close, unlike the KVO_DRV_ERROR that fail() leaves.
        setState(0);
    }

    void waitFds(std::vector<pollfd>& out) const override
    {
        if (fd_ >= 0)
            out.push_back(pollfd{fd_, POLLIN, 0});
    }

private:
    int streamFd() const override { return fd_; }
    // The level is ignored: every loss is logged as an error and leaves the port in error state.
    void lost(const std::string& why, int) override { fail(why); }

    bool refresh() override
    {
        if (fd_ < 0)
            return false;
        pollfd p{fd_, POLLIN, 0};
        int r;
        do
            r = ::poll(&p, 1, 0);
        while (r < 0 && errno == EINTR);
        // POLLHUP, POLLERR and POLLNVAL are reported even though only POLLIN is asked for; r can
        // be positive from POLLIN alone, so revents decides.
        if (r > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
            fail("hang-up or device error");
            return false;
        }
        int avail = 0;
        // If FIONREAD fails, the port counts as having no data, so READ is set only when the
        // kernel reports at least one byte.
        if (::ioctl(fd_, FIONREAD, &avail) < 0)
            avail = 0;
        setState(KVO_DRV_ACTIVE | KVO_DRV_WRITE | (avail > 0 ? KVO_DRV_READ : 0));
        return true;
    }

    // Logs the reason, drops the descriptor and leaves KVO_DRV_ERROR until the next open() or
    // close().
    void fail(const std::string& why)
    {
        say(2, dev_ + ": " + why);
        closeFd(fd_);
        setState(KVO_DRV_ERROR);
    }

    int fd_ = -1;
    std::string dev_;
};

std::unique_ptr<Transport> makeSerial(kvoDriver* rec, int kind, TransportLog log)
{
    return std::make_unique<Serial>(rec, kind, std::move(log));
}

}  // namespace transport


// Returns false with why set on the first invalid setting. note is cleared first and set only for
// stop bits 3. Example: 9600, 8, 0, 1 gives B9600, CS8, no parity and one stop bit in raw mode.
bool serialTermios(int32_t baudRate, int32_t dataBits, int32_t parity, int32_t stopBits, termios& t,
                   std::string& why, std::string& note)
{
    static const struct {
        int32_t rate;
        speed_t code;
    } speeds[] = {{300, B300},     {600, B600},     {1200, B1200},     {2400, B2400},     {4800, B4800},
                  {9600, B9600},   {19200, B19200}, {38400, B38400},   {57600, B57600},   {115200, B115200},
                  {230400, B230400}};
    note.clear();
    speed_t speed = 0;
    bool found = false;
    // Only the listed rates are accepted; a rate such as 14400 matches no entry and is rejected
    // below.
    for (const auto& s : speeds)
        if (s.rate == baudRate) {
            speed = s.code;
            found = true;
        }
    if (!found) {
        why = "baud rate " + std::to_string(baudRate) + " is not supported";
        return false;
    }
    tcflag_t size;
    switch (dataBits) {
    case 5: size = CS5; break;
    case 6: size = CS6; break;
    case 7: size = CS7; break;
    case 8: size = CS8; break;
    default: why = "data bits " + std::to_string(dataBits) + " are not valid"; return false;
    }
    tcflag_t par;
    // Code 0 is no parity, 2 is PARENB, 3 is PARENB|PARODD. Codes 4 and 5 need CMSPAR. Code 1 and
    // anything else fall to the default and are rejected.
    switch (parity) {
    case 0: par = 0; break;
    case 2: par = PARENB; break;
    case 3: par = PARENB | PARODD; break;
#ifdef CMSPAR
    case 4: par = PARENB | CMSPAR; break;
    case 5: par = PARENB | CMSPAR | PARODD; break;
#else
    case 4:
    case 5: why = "mark and space parity are not available"; return false;
#endif
    default: why = "parity " + std::to_string(parity) + " is not valid"; return false;
    }
    tcflag_t stop;
    switch (stopBits) {
    case 1: stop = 0; break;
    case 2: stop = CSTOPB; break;
    // Termios has no one-and-a-half setting, so code 3 is served with two stop bits and a warning
    // note.
    case 3:
        stop = CSTOPB;
        note = "one and a half stop bits are not available, two are used";
        break;
    default: why = "stop bits " + std::to_string(stopBits) + " are not valid"; return false;
    }
    // cfmakeraw turns off echo, line editing and character translation; the next line also
    // disables software flow control and input parity checking.
    cfmakeraw(&t);
    t.c_iflag &= ~tcflag_t(IXON | IXOFF | IXANY | INPCK);
    // The field bits are cleared before the new ones are or-ed in, so values read from the device
    // in the second call cannot linger; CRTSCTS is cleared too, leaving no hardware flow control.
    tcflag_t clear = CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS;
#ifdef CMSPAR
    clear |= CMSPAR;
#endif
    // CLOCAL ignores the modem control lines and CREAD enables the receiver.
    t.c_cflag = (t.c_cflag & ~clear) | size | par | stop | CLOCAL | CREAD;
    // With VMIN and VTIME both 0, a read returns at once with whatever bytes are waiting, possibly
    // none.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    return true;
}

// An absolute path is kept as given. "COM3" (any case) becomes "/dev/ttyS2". "COM0", "COM300" and
// a bare "COM" fall through, so "COM0" gives "/dev/COM0", and "ttyUSB0" gives "/dev/ttyUSB0".
std::string serialDevicePath(const std::string& name)
{
    if (!name.empty() && name[0] == '/')
        return name;
    if (name.size() > 3 && strncasecmp(name.c_str(), "COM", 3) == 0 &&
        name.find_first_not_of("0123456789", 3) == std::string::npos) {
        // Only digits follow "COM" here, so strtol reads them all; an overlong number saturates
        // and fails the 1..256 range check.
        long n = std::strtol(name.c_str() + 3, nullptr, 10);
        if (n >= 1 && n <= 256)
            return "/dev/ttyS" + std::to_string(n - 1);
    }
    return "/dev/" + name;
}

}  // namespace kvohost
