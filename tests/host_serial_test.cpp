// Host serial transport against pty pairs, and its line settings and device paths.
#include "host_transport_util.h"

using namespace transporttest;

namespace {

// ---- serial ---------------------------------------------------------------------

struct Pty {
    // Both descriptors stay -1 when openpty fails, and an empty name then makes the tests stop at
    // their name checks; a test that closes an end itself sets it back to -1 so the destructor
    // does not close it twice.
    int master = -1, slave = -1;
    std::string name;
    Pty()
    {
        char buf[128];
        if (openpty(&master, &slave, buf, nullptr, nullptr) == 0)
            name = buf;
        // Close-on-exec applies only to the master, so no program started through exec keeps that
        // end open and hides a hang-up from the slave side.
        if (master >= 0)
            fcntl(master, F_SETFD, FD_CLOEXEC);
    }
    ~Pty()
    {
        if (master >= 0)
            ::close(master);
        if (slave >= 0)
            ::close(slave);
    }
};

// Each case opens a fresh pty through its name, then checks what tcgetattr on the slave reports.
// Parity codes 4 and 5 give stick parity (CMSPAR), and stop codes 2 and 3 give CSTOPB.
TEST(HostTransportSerial, PtyTakesTheLineSettingsAndCarriesEveryByte)
{
    struct {
        int32_t baud, bits, parity, stop;
        speed_t speed;
        bool twoStop, stick;
    } cases[] = {
        {9600, 8, 0, 1, B9600, false, false},     {19200, 7, 2, 1, B19200, false, false},
        {1200, 5, 3, 2, B1200, true, false},      {115200, 8, 4, 1, B115200, false, true},
        {38400, 6, 5, 3, B38400, true, true},     {57600, 8, 0, 2, B57600, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.baud);
        Pty pty;
        ASSERT_FALSE(pty.name.empty());
        // The transport's record holds a port name of at most KVO_DRV_SERIAL_NAME characters, so a
        // longer pty name could not be tested.
        ASSERT_LE(pty.name.size(), size_t(KVO_DRV_SERIAL_NAME));
        Record r;
        r.serial(pty.name, c.baud, c.bits, c.parity, c.stop);
        Logs logs;
        auto t = makeTransport(r.d(), KVO_DRV_SERIAL | KVO_DRV_EXTENDED, logs.fn());
        t->open();
        ASSERT_EQ(r.state(), kConnected) << logs.all();

        // the port's own settings (a pty keeps speed, stop bits and stick parity;
        // its data size and parity are fixed by the kernel)
        termios tio{};
        ASSERT_EQ(tcgetattr(pty.slave, &tio), 0);
        EXPECT_EQ(cfgetispeed(&tio), c.speed);
        EXPECT_EQ(cfgetospeed(&tio), c.speed);
        EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, c.twoStop);
        EXPECT_EQ((tio.c_cflag & CMSPAR) != 0, c.stick);
        EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
        EXPECT_EQ(tio.c_oflag & OPOST, 0u);
        EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL | ISTRIP), 0u);
        EXPECT_EQ(tio.c_cflag & CRTSCTS, 0u);
        EXPECT_NE(tio.c_cflag & CLOCAL, 0u);
        // VMIN 0 lets a read return what is there instead of blocking for a byte count, which the
        // zero-wait read further down relies on.
        EXPECT_EQ(tio.c_cc[VMIN], 0);
        // Stop code 3 (one and a half bits) becomes two stop bits and is noted at log level 3; the
        // other stop codes log no such line.
        EXPECT_EQ(logs.has("one and a half", 3), c.stop == 3);

        auto bytes = allBytes();
        writeAll(pty.master, bytes);
        // The read flag appears in the state only once bytes are waiting, so the test waits for it
        // before reading them back.
        ASSERT_TRUE(waitState(*t, [](uint32_t s) { return s == (kConnected | KVO_DRV_READ); }));
        EXPECT_EQ(readExactly(*t, bytes.size()), bytes);
        EXPECT_EQ(t->write(bytes.data(), int(bytes.size()), 1000), int(bytes.size()));
        EXPECT_EQ(readExactly(pty.master, bytes.size()), bytes);
        uint8_t b[8];
        // Once the input is drained, a read without a wait returns 0 at once, and poll leaves only
        // the connected state with the read flag cleared.
        EXPECT_EQ(t->read(b, sizeof b, 0), 0);
        t->poll();
        EXPECT_EQ(r.state(), kConnected);

        t->close();
        EXPECT_EQ(r.state(), 0u);
        // A second close of a closed transport is harmless, and the state stays 0.
        t->close();
        EXPECT_EQ(r.state(), 0u);
    }
}

TEST(HostTransportSerial, HangUpOfTheFarEndIsAnError)
{
    Pty pty;
    Record r;
    r.serial(pty.name, 9600, 8, 0, 1);
    Logs logs;
    auto t = makeTransport(r.d(), KVO_DRV_SERIAL, logs.fn());
    t->open();
    ASSERT_EQ(r.state(), kConnected);
    ::close(pty.master);
    // Done before the asserts, so the destructor does not close the master again.
    pty.master = -1;
    EXPECT_TRUE(waitState(*t, [](uint32_t s) { return !connected(s); }));
    // The state becomes exactly KVO_DRV_ERROR, with no connected or read bits left over.
    EXPECT_EQ(r.state(), KVO_DRV_ERROR);
    uint8_t b[4] = {};
    EXPECT_EQ(t->write(b, 4, 0), 0);
    EXPECT_LE(t->read(b, 4, 0), 0);
    t->close();
    EXPECT_EQ(r.state(), 0u);
}

// A port that hangs up while a read waits for bytes (a USB adapter pulled, the
// other end of a pty pair closed): a hung-up port reads 0 bytes and polls
// readable for ever, so the read must end the stream, not go round until its
// time is up, and never beyond.  Level-2 log, error state, the descriptor gone.
TEST(HostTransportSerial, HangUpEndsAWaitingRead)
{
    // Case 0 loops on reads that return at once; case 3000 checks that one waiting read ends at
    // the hang-up.
    for (int waitMs : {0, 3000}) {
        SCOPED_TRACE(waitMs);
        Pty pty;
        Record r;
        r.serial(pty.name, 9600, 8, 0, 1);
        Logs logs;
        auto t = makeTransport(r.d(), KVO_DRV_SERIAL | KVO_DRV_EXTENDED, logs.fn());
        t->open();
        ASSERT_EQ(r.state(), kConnected);
        // The master closes about 100 ms after the read starts, so the hang-up arrives while the
        // read is in progress.
        std::thread closer([&pty] {
            ::poll(nullptr, 0, 100);
            ::close(pty.master);
            // The thread is joined before pty's destructor runs, so this write is seen there.
            pty.master = -1;
        });
        uint8_t b[16];
        int got = 0;
        double cpu = testnet::cpuSeconds();
        auto start = std::chrono::steady_clock::now();
        // a read without a wait returns at once: repeat it until the hang-up
        while ((got = t->read(b, sizeof b, waitMs)) == 0 &&
               std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
            ::poll(nullptr, 0, 5);
        closer.join();
        // -1 marks the end of the stream, not 0, which would mean no bytes yet and keep the loop
        // going.
        EXPECT_EQ(got, -1);
        if (waitMs) {
            EXPECT_LT(testnet::cpuSeconds() - cpu, 1.0);  // the read waited, it did not go round
        }
        EXPECT_EQ(r.state(), KVO_DRV_ERROR);
        EXPECT_TRUE(logs.has("hang-up or device error", 2)) << logs.all();
        // An empty set shows the transport gave up its descriptor and no longer asks to be polled.
        std::vector<pollfd> fds;
        t->waitFds(fds);
        EXPECT_TRUE(fds.empty());
    }
}

// Each bad value (baud, data bits, parity code, stop code, name) must fail at open with a level-2
// log line.
TEST(HostTransportSerial, PortThatCannotBeUsedIsAnErrorAndLeavesTheDeviceAlone)
{
    Pty pty;
    termios before{};
    ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
    struct {
        std::string name;
        int32_t baud, bits, parity, stop;
    } cases[] = {
        {pty.name, -1, 8, 0, 1},     {pty.name, 14400, 8, 0, 1}, {pty.name, 0, 8, 0, 1},
        {pty.name, 9600, -1, 0, 1},  {pty.name, 9600, 4, 0, 1},  {pty.name, 9600, 9, 0, 1},
        {pty.name, 9600, 8, -1, 1},  {pty.name, 9600, 8, 1, 1},  {pty.name, 9600, 8, 6, 1},
        {pty.name, 9600, 8, 0, -1},  {pty.name, 9600, 8, 0, 0},  {pty.name, 9600, 8, 0, 4},
        {"", 9600, 8, 0, 1},         {"/nonexistent/tty", 9600, 8, 0, 1},
        {"/dev/null", 9600, 8, 0, 1},  // not a terminal
    };
    // Comparing the open descriptor count over all cases shows that no failed open leaves a
    // descriptor behind.
    int fdsBefore = countFds();
    for (const auto& c : cases) {
        Record r;
        r.serial(c.name, c.baud, c.bits, c.parity, c.stop);
        Logs logs;
        auto t = makeTransport(r.d(), KVO_DRV_SERIAL, logs.fn());
        t->open();
        EXPECT_EQ(r.state(), KVO_DRV_ERROR) << c.name << " " << c.baud << " " << c.bits << " " << c.parity << " " << c.stop;
        EXPECT_TRUE(!logs.lines.empty() && logs.lines[0].first == 2);
        expectInert(*t);
        t->close();
        EXPECT_EQ(r.state(), 0u);
    }
    EXPECT_EQ(countFds(), fdsBefore);
    termios after{};
    ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
    // The slave's speed and local modes are unchanged, so a rejected setting is never applied to
    // the device.
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
    EXPECT_EQ(after.c_lflag, before.c_lflag);
}

// The full settings, including what a pty does not keep.
TEST(HostTransportSerial, LineSettingsFromTheRecordValues)
{
    struct {
        int32_t baud, bits, parity, stop;
        speed_t speed;
        // The expected value of only these bits; bits outside the mask are checked on their own.
        tcflag_t cflag;  // of CSIZE | PARENB | PARODD | CMSPAR | CSTOPB
        bool noted;
    } ok[] = {
        {1200, 5, 0, 1, B1200, CS5, false},
        {2400, 6, 2, 1, B2400, CS6 | PARENB, false},
        {4800, 7, 3, 2, B4800, CS7 | PARENB | PARODD | CSTOPB, false},
        {9600, 8, 4, 1, B9600, CS8 | PARENB | CMSPAR, false},
        {19200, 8, 5, 1, B19200, CS8 | PARENB | PARODD | CMSPAR, false},
        {115200, 8, 0, 3, B115200, CS8 | CSTOPB, true},
    };
    const tcflag_t mask = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB;
    for (const auto& c : ok) {
        termios t{};
        // serialTermios must overwrite, not OR in, the size, parity and stop bits, and it must
        // clear hardware and software flow control.
        t.c_cflag = CS5 | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;  // stale bits are replaced
        t.c_iflag = IXON | IXOFF;
        std::string why, note;
        ASSERT_TRUE(serialTermios(c.baud, c.bits, c.parity, c.stop, t, why, note)) << c.baud << why;
        EXPECT_EQ(t.c_cflag & mask, c.cflag) << c.baud;
        EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
        EXPECT_EQ(t.c_iflag & (IXON | IXOFF), 0u);
        EXPECT_EQ(cfgetospeed(&t), c.speed);
        // Only stop code 3 yields a note, since it is mapped to two stop bits.
        EXPECT_EQ(!note.empty(), c.noted);
    }
    struct {
        int32_t baud, bits, parity, stop;
    } bad[] = {{-1, 8, 0, 1}, {14400, 8, 0, 1}, {9600, 9, 0, 1}, {9600, 8, 7, 1}, {9600, 8, 1, 1}, {9600, 8, 0, 5}};
    for (const auto& c : bad) {
        termios t{};
        std::string why, note;
        // A rejected value leaves a reason in why, which the open path logs.
        EXPECT_FALSE(serialTermios(c.baud, c.bits, c.parity, c.stop, t, why, note));
        EXPECT_FALSE(why.empty());
    }
}

// COMn (in either case) maps to /dev/ttyS(n-1), so COM1 becomes ttyS0. A path beginning with /dev/
// is kept, and any other name, COM0 and COMx included, only gets /dev/ in front.
TEST(HostTransportSerial, DevicePathOfAPortName)
{
    struct {
        const char* name;
        const char* path;
    } cases[] = {{"/dev/ttyO3", "/dev/ttyO3"}, {"COM1", "/dev/ttyS0"},  {"com12", "/dev/ttyS11"},
                 {"ttyUSB0", "/dev/ttyUSB0"},  {"COM0", "/dev/COM0"},   {"COMx", "/dev/COMx"}};
    for (const auto& c : cases)
        EXPECT_EQ(serialDevicePath(c.name), c.path);
}

}  // namespace
