// Common program services against the host stand-in: settings file, console
// texts, monitored-address lists, value writes.
#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "CommPrg.h"
#include "DevScr.h"
#include "Host.h"

using kvohost::Host;

namespace {

const char kConfig[] = R"({
  "node": { "mainServer": true, "log": "none" },
  "groups": [ {
    "mainLine": 1,
    "lines": [
      { "number": 1, "devices": [
          { "tags": [
              { "id": 10, "kind": "value", "flags": 64, "properties": { "no": 100 } },
              { "id": 11, "kind": "value", "properties": { "no": 101 } },
              { "id": 20, "kind": "pass", "flags": 64,
                "properties": { "no": 200, "function": 13, "valLD": 2 },
                "value": { "value": 1.5, "flag": 2 } },
              { "id": 21, "kind": "pass", "flags": 64, "properties": { "no": 200, "function": 1 } },
              { "id": 22, "kind": "pass", "properties": { "no": 202, "function": "x" }, "value": 7 },
              { "id": 30, "kind": "cmdPass" } ] },
          { "tags": [
              { "id": 23, "kind": "pass", "flags": 64, "properties": { "no": 203, "function": 30 },
                "value": true } ] } ] },
      { "number": 2, "devices": [
          { "tags": [ { "id": 10, "kind": "value" }, { "id": 40, "kind": "value" } ] } ] }
    ] } ]
})";

// A scratch directory removed with its files at the end of the test.
struct TempDir {
    // Absolute path of the directory made by mkdtemp; write and the destructor build every file
    // path from it.
    std::string path;
    TempDir()
    {
        // mkdtemp replaces the trailing XXXXXX in place, so the template must be a writable array,
        // not a pointer to a literal.
        char tmpl[] = "/tmp/frame_commprg_XXXXXX";
        path = mkdtemp(tmpl);
    }
    // Removes the directory and everything written into it, including the symlink one test adds;
    // the single quotes keep the path as one shell word.
    ~TempDir() { (void)system(("rm -rf '" + path + "'").c_str()); }
    // Writes content to name inside the directory, replacing any earlier file of that name, and
    // returns the full path.
    std::string write(const std::string& name, const std::string& content) const
    {
        std::string p = path + "/" + name;
        // Binary mode keeps carriage returns and embedded NUL bytes exactly as given, which
        // several settings cases depend on.
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
};

// Runs a block with the process's current directory in `dir`.
struct CwdGuard {
    // Directory to return to; "/" when getcwd fails.
    std::string old;
    explicit CwdGuard(const std::string& dir)
    {
        char buf[4096];
        old = getcwd(buf, sizeof buf) ? buf : "/";
        // A failed chdir is reported but does not stop the test, which would then read from the
        // old directory.
        EXPECT_EQ(0, chdir(dir.c_str()));
    }
    // The negation consumes the return value so no unused-result warning is raised; failing to go
    // back is ignored.
    ~CwdGuard() { (void)!chdir(old.c_str()); }
};

// One settings-file case: the file's text, the mask and the period in milliseconds the reader must
// leave, and the expected level-2 trace.
struct IniCase {
    const char* content;
    uint32_t mask;
    int64_t ciklWr;
    const char* trace;   // a level-2 text that must appear, or nullptr for none
};

class CommPrgTest : public ::testing::Test {
protected:
    // A fresh host is built from kConfig for each test, so tag flags and main-server state changed
    // by one test do not reach another.
    void SetUp() override
    {
        kvohost::Options o;
        o.verbosity = 0;
        host = Host::fromText(kConfig, o);
        line = host->line(1);
        srv = host->services();
        scr.reset(new CDevScr(line, srv, nullptr));
        // nullptr: no settings file read, defaults in force
        prg.reset(new CCommPrg(line, srv, scr.get(), nullptr));
    }
    void TearDown() override
    {
        // The program object is destroyed before the count is checked, so anything it still holds
        // from the host must be released by then; scr is still alive at that point.
        prg.reset();
        EXPECT_EQ(0u, host->counters().live());
    }

    // texts of line 1's log written after `since`
    std::vector<std::string> Texts(uint64_t since, int level = -1) const
    {
        std::vector<std::string> out;
        // Sequence numbers only grow, so a since taken from host->seq() before an action selects
        // exactly the texts that action logged. Node-level entries and other lines are left out,
        // and a negative level keeps every level.
        for (const auto& e : host->logs())
            if (e.seq > since && !e.node && e.line == 1 && (level < 0 || e.level == level))
                out.push_back(e.text);
        return out;
    }

    std::unique_ptr<Host> host;
    kvoLine* line = nullptr;
    kvoSrvInterface* srv = nullptr;
    // Console object passed to every CCommPrg; the debug-mask test reads its m_bAlsoLog switch.
    std::unique_ptr<CDevScr> scr;
    std::unique_ptr<CCommPrg> prg;

    // Each case's file read by a new line's services: the mask and period it
    // leaves, and its one level-2 trace (the whole text, or its beginning)
    // or none.
    template <size_t N>
    void ReadsAsTheCasesSay(const IniCase (&cases)[N], bool wholeTrace)
    {
        // One directory serves all cases; each case overwrites the same k.ini.
        TempDir dir;
        for (const IniCase& c : cases) {
            SCOPED_TRACE(c.content);
            // A new program object per case, so a value set by one case cannot carry into the
            // next; nullptr again skips the constructor's own file read.
            CCommPrg p(line, srv, scr.get(), nullptr);
            uint64_t since = host->seq();
            // ReadConfigPath returns 0 for every file that opens and reads, even when some of its
            // values are refused.
            EXPECT_EQ(0, p.ReadConfigPath(dir.write("k.ini", c.content)));
            EXPECT_EQ(c.mask, p.m_debugMask);
            // The working mask and the copy kept as read from the file must agree right after
            // reading.
            EXPECT_EQ(c.mask, p.m_debugMaskCfg);
            EXPECT_EQ(c.ciklWr, p.m_ciklWrCnt);
            std::vector<std::string> errs = Texts(since, KVO_TRACE_ERROR);
            if (!c.trace) {
                // The streamed text is built only when the expectation fails, that is when errs is
                // not empty, so front() then has an element.
                EXPECT_TRUE(errs.empty()) << errs.front();
            } else {
                ASSERT_EQ(1u, errs.size());
                if (wholeTrace) {
                    EXPECT_EQ(errs[0], c.trace);
                } else {
                    // Prefix match: the case gives only the start of the trace, and it must begin
                    // at position 0.
                    EXPECT_EQ(0u, errs[0].find(c.trace)) << errs[0];
                }
            }
        }
    }
};

// ---- settings file -------------------------------------------------------------

const IniCase kIniCases[] = {
    {"DEBUG_MASK=10", 0x14, 10000, nullptr},
    {"DEBUG_MASK=0", 0x4, 10000, nullptr},
    {"DEBUG_MASK=0x1F", 0x1F, 10000, nullptr},
    {"DEBUG_MASK=  ff\n", 0xFF, 10000, nullptr},
    {"DEBUG_MASK=FFFFFFFF", 0xFFFFFFFF, 10000, nullptr},
    {"CIKL_WR_CNT=5", 0xC004, 5000, nullptr},
    {"CIKL_WR_CNT=2147483647", 0xC004, 2147483647000LL, nullptr},
    {"DEBUG_MASK=10\r\nCIKL_WR_CNT=5\r\n", 0x14, 5000, nullptr},
    {"\n\r\n\rCIKL_WR_CNT=7\r", 0xC004, 7000, nullptr},
    {"DEBUG_MASK=1\nDEBUG_MASK=2\nCIKL_WR_CNT=3\nCIKL_WR_CNT=4", 0x6, 4000, nullptr},
    {"OTHER=1\nDEBUG_MASK=8", 0xC, 10000, nullptr},
    {"debug_mask=10\ncikl_wr_cnt=5", 0xC004, 10000, nullptr},
    {"DEBUG_MASK =10\n CIKL_WR_CNT=5", 0xC004, 10000, nullptr},
    {"DEBUG_MASK\nCIKL_WR_CNT", 0xC004, 10000, nullptr},
    {"DEBUG_MASK=zz", 0xC004, 10000, "DEBUG_MASK=zz"},
    {"DEBUG_MASK=1FFFFFFFF", 0xC004, 10000, "DEBUG_MASK=1FFFFFFFF"},
    {"DEBUG_MASK=", 0xC004, 10000, "DEBUG_MASK="},
    {"CIKL_WR_CNT=0", 0xC004, 10000, "CIKL_WR_CNT=0"},
    {"CIKL_WR_CNT=-3", 0xC004, 10000, "CIKL_WR_CNT=-3"},
    {"CIKL_WR_CNT=abc", 0xC004, 10000, "CIKL_WR_CNT=abc"},
    {"CIKL_WR_CNT=99999999999999999999", 0xC004, 10000, "CIKL_WR_CNT=99999999999999999999"},
    {"CIKL_WR_CNT=2147483648", 0xC004, 10000, "CIKL_WR_CNT=2147483648"},
    // a bad value keeps what an earlier line set
    {"CIKL_WR_CNT=6\nCIKL_WR_CNT=x", 0xC004, 6000, "CIKL_WR_CNT=x"},
};

// Bit 2 (0x4) is always ORed into a mask read from the file, so 10 gives 0x14 and 0 gives 0x4. The
// mask is hex with or without 0x, and the period is seconds times 1000, so 5 gives 5000. Keys are
// case-sensitive and must start the line with no blank before =. Later lines win, so 1 then 2
// gives 0x6. Values over 32 bits, over 2147483647 seconds, below 1, or not numbers are refused
// with a trace, and the default 0xC004 or 10000 stays.
TEST_F(CommPrgTest, SettingsFileTable)
{
    ReadsAsTheCasesSay(kIniCases, false);
}

// A value is one number: anything after it (half a number, a unit, a word)
// refuses the whole value with one level-2 trace naming the key and the value
// kept, the one an earlier line gave; blanks around the number are no part
// of it.
const IniCase kHalfNumberCases[] = {
    {"DEBUG_MASK=C004 junk", 0xC004, 10000, "DEBUG_MASK=C004 junk: не шестнадцатеричное число, маска остается 0xC004"},
    {"DEBUG_MASK=10\nDEBUG_MASK=20x", 0x14, 10000, "DEBUG_MASK=20x: не шестнадцатеричное число, маска остается 0x14"},
    {"DEBUG_MASK=0x", 0xC004, 10000, "DEBUG_MASK=0x: не шестнадцатеричное число, маска остается 0xC004"},
    {"DEBUG_MASK=1.5", 0xC004, 10000, "DEBUG_MASK=1.5: не шестнадцатеричное число, маска остается 0xC004"},
    {"CIKL_WR_CNT=1.5", 0xC004, 10000,
     "CIKL_WR_CNT=1.5: нужно целое число секунд не меньше 1, период остается 10000 мс"},
    {"CIKL_WR_CNT=7\nCIKL_WR_CNT=1e3", 0xC004, 7000,
     "CIKL_WR_CNT=1e3: нужно целое число секунд не меньше 1, период остается 7000 мс"},
    {"CIKL_WR_CNT=5 s", 0xC004, 10000,
     "CIKL_WR_CNT=5 s: нужно целое число секунд не меньше 1, период остается 10000 мс"},
    {"CIKL_WR_CNT=0x10", 0xC004, 10000,
     "CIKL_WR_CNT=0x10: нужно целое число секунд не меньше 1, период остается 10000 мс"},
    // blanks around the number
    {"DEBUG_MASK= 0x10 \t\nCIKL_WR_CNT=\t5 ", 0x14, 5000, nullptr},
    {"CIKL_WR_CNT=+5", 0xC004, 5000, nullptr},
};

// Here the whole trace is compared. It names the key and raw value and reports the mask in hex or
// the period in milliseconds still in force. With DEBUG_MASK=10 then DEBUG_MASK=20x, the first
// line already gave 0x14, so that is what the trace reports and what stays. A leading + is
// accepted for the period, but a 0x prefix is not.
TEST_F(CommPrgTest, SettingsFileHalfNumbersRefused)
{
    ReadsAsTheCasesSay(kHalfNumberCases, true);
}

// Every case here returns 1, logs exactly one level-2 text built from the format and the path, and
// leaves the defaults 0xC004 and 10000. A file that cannot be opened gets the opening message. One
// that opens but yields no text gets the reading message: an empty file, one starting with a NUL
// byte, a directory, or the endless zero device.
TEST_F(CommPrgTest, SettingsFileMissingOrEmptyKeepsDefaults)
{
    TempDir dir;
    std::string empty = dir.write("empty.ini", "");
    // Thirteen bytes, a NUL then DEBUG_MASK=1, so the setting after the NUL is never seen.
    std::string nulStart = dir.write("nul.ini", std::string("\0DEBUG_MASK=1", 13));
    std::string missing = dir.path + "/missing.ini";
    struct {
        std::string path;
        const char* fmt;
    } cases[] = {
        {missing, "Ошибка открытия файла %s"},
        {empty, "Ошибка чтения файла %s"},
        {nulStart, "Ошибка чтения файла %s"},
        {dir.path, "Ошибка чтения файла %s"},   // a directory opens but reads nothing
        {dir.path + "/zero.ini", "Ошибка чтения файла %s"},   // endless zeros: read up to the first
    };
    // The symlink is made after the case table, which only holds its path; it must exist before
    // the loop reaches the last case.
    ASSERT_EQ(0, symlink("/dev/zero", (dir.path + "/zero.ini").c_str()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        uint64_t since = host->seq();
        // The shared fixture object is reused, but since every case fails, none of them can change
        // the values checked after it.
        EXPECT_EQ(1, prg->ReadConfigPath(c.path));
        char expect[512];
        snprintf(expect, sizeof expect, c.fmt, c.path.c_str());
        EXPECT_EQ(std::vector<std::string>{expect}, Texts(since, KVO_TRACE_ERROR));
        EXPECT_EQ(0xC004u, prg->m_debugMask);
        EXPECT_EQ(10000, prg->m_ciklWrCnt);
    }
}

// ReadConfig takes a bare file name and reads it from the current directory, and its failure trace
// names the full path built from that directory. DEBUG_MASK=100 gives 0x100 plus the forced bit 2,
// that is 0x104.
TEST_F(CommPrgTest, ReadConfigUsesTheCurrentDirectory)
{
    TempDir dir;
    dir.write("mine.ini", "DEBUG_MASK=100");
    CwdGuard cwd(dir.path);
    EXPECT_EQ(0, prg->ReadConfig("mine.ini"));
    EXPECT_EQ(0x104u, prg->m_debugMask);
    uint64_t since = host->seq();
    EXPECT_EQ(1, prg->ReadConfig("other.ini"));
    char expect[512];
    snprintf(expect, sizeof expect, "Ошибка открытия файла %s", (dir.path + "/other.ini").c_str());
    EXPECT_EQ(std::vector<std::string>{expect}, Texts(since, KVO_TRACE_ERROR));
}

// The three-argument constructor reads KvoOrv101.ini from the current directory. 0x1021 with bit 2
// forced is 0x1025, which sets bits 0, 2, 5 and 12: the receive, error, diagnostic and monitored
// switches. Bit 15 is clear, so the send-all switch is off. CIKL_WR_CNT=3 gives a 3000 ms period,
// yet the deadline checked below still lies the default 10000 ms ahead.
TEST_F(CommPrgTest, ConstructorReadsTheFileAppliesAndListsTheMask)
{
    TempDir dir;
    dir.write("KvoOrv101.ini", "DEBUG_MASK=0x1021\nCIKL_WR_CNT=3\n");
    CwdGuard cwd(dir.path);
    uint64_t since = host->seq();
    CCommPrg p(line, srv, scr.get());
    EXPECT_EQ(0x1025u, p.m_debugMask);
    EXPECT_EQ(0x1025u, p.m_debugMaskCfg);
    EXPECT_EQ(3000, p.m_ciklWrCnt);
    EXPECT_EQ(1, p.m_bTrRecv);
    EXPECT_EQ(1, p.m_bTrError);
    EXPECT_EQ(1, p.m_bTrDiag);
    EXPECT_EQ(1, p.m_bTrMonitored);
    EXPECT_EQ(0, p.m_bTrAllSend);
    // The constructor leaves both server fields at 0 although the configuration names this node
    // main server; GetServerStatus is what sets m_bServerMain, as ServerAndMainLine shows.
    EXPECT_EQ(0, p.m_bServerMain);
    EXPECT_EQ(0, p.m_bServerMainOld);
    // the rate deadline lies one default period ahead
    int64_t left = p.m_nextCiklWr - p.GetNewMS64(0);
    // The lower bound allows up to a second between setting the deadline and reading the clock
    // here.
    EXPECT_GT(left, 9000);
    EXPECT_LE(left, 10000);
    // A blank line, a heading, then one text per switch that is on, in bit order.
    std::vector<std::string> want = {
        " ", "Информация о включенных трассировках", "Включена трассировка приема", "Включена трассировка ошибочных сообщений", "Включена трассировка диагностических сообщений", "Включена трассировка контролируемых тег",
    };
    EXPECT_EQ(want, Texts(since, KVO_TRACE_INFO));
}

// Without the file the defaults stay. 0xC004 is bits 2, 14 and 15, so the error switch and both
// all-addresses switches are on, and the open failure is traced with the full path.
TEST_F(CommPrgTest, ConstructorWithoutFileKeepsDefaults)
{
    TempDir dir;
    CwdGuard cwd(dir.path);
    uint64_t since = host->seq();
    CCommPrg p(line, srv, scr.get());
    EXPECT_EQ(0xC004u, p.m_debugMask);
    EXPECT_EQ(10000, p.m_ciklWrCnt);
    EXPECT_EQ(1, p.m_bTrAllRecv);
    EXPECT_EQ(1, p.m_bTrAllSend);
    char expect[512];
    snprintf(expect, sizeof expect, "Ошибка открытия файла %s", (dir.path + "/KvoOrv101.ini").c_str());
    EXPECT_EQ(std::vector<std::string>{expect}, Texts(since, KVO_TRACE_ERROR));
    std::vector<std::string> want = {" ", "Информация о включенных трассировках", "Включена трассировка ошибочных сообщений", "Включена трассировка всех адресов на приеме", "Включена трассировка всех адресов на передачу"};
    EXPECT_EQ(want, Texts(since, KVO_TRACE_INFO));
}

// ---- debug mask and console texts ------------------------------------------------

TEST_F(CommPrgTest, DebugMaskSetsEachSwitchAndTheConsoleCopy)
{
    // Bit numbers with the switch each one drives; bits 8, 9 and 10 have none.
    struct {
        unsigned bit;
        unsigned char CCommPrg::*sw;
    } bits[] = {
        {0, &CCommPrg::m_bTrRecv},      {1, &CCommPrg::m_bTrSend},       {2, &CCommPrg::m_bTrError},
        {3, &CCommPrg::m_bTrChannel},   {4, &CCommPrg::m_bTrParse},      {5, &CCommPrg::m_bTrDiag},
        {6, &CCommPrg::m_bTrSubscr},    {7, &CCommPrg::m_bTrQueue},      {11, &CCommPrg::m_bTrCmdLog},
        {12, &CCommPrg::m_bTrMonitored}, {13, &CCommPrg::m_bTrCounters}, {14, &CCommPrg::m_bTrAllRecv},
        {15, &CCommPrg::m_bTrAllSend},
    };
    for (const auto& b : bits) {
        SCOPED_TRACE(b.bit);
        // Only one bit is set per pass, so every other switch must read 0, which shows
        // ObrDebugMask clears switches as well as setting them.
        prg->m_debugMask = 1u << b.bit;
        prg->ObrDebugMask();
        for (const auto& o : bits)
            EXPECT_EQ(o.bit == b.bit ? 1 : 0, (*prg).*(o.sw)) << "switch of bit " << o.bit;
        // Bit 11 also drives the console object's copy-to-log switch.
        EXPECT_EQ(b.bit == 11 ? 1 : 0, scr->m_bAlsoLog);
    }
    // bits 8, 9, 10 switch nothing and leave the mask as it is
    prg->m_debugMask = 0x700;
    prg->ObrDebugMask();
    for (const auto& o : bits)
        EXPECT_EQ(0, (*prg).*(o.sw));
    // 0x700 stays 0x700, so bit 2 is added when the mask is read from the file, not by
    // ObrDebugMask.
    EXPECT_EQ(0x700u, prg->m_debugMask);
}

// InfoHelp writes the command list and one line per switched bit, numbering bits from 1. The first
// bit line is bit 0 and the last, numbered 16, is bit 15; bits 8 to 10 are not listed.
TEST_F(CommPrgTest, HelpText)
{
    uint64_t since = host->seq();
    prg->InfoHelp();
    std::vector<std::string> want = {
        " ", "Обрабатываемые команды:", "HELP - Обрабатываемые команды", "INFO - Информация о состоянии направления", "DBG - Информация о включенных трассировках", "ADR=... - Добавление доп. адреса на контроль", "CLS - Очистка списка доп. контролируемых адресов", "CMD=0x... - Битовая маска трассировок",
        "Бит 1 - Трассировка приема", "Бит 2 - Трассировка передачи", "Бит 3 - Трассировка ошибочных сообщений", "Бит 4 - Трассировка прием/передача канальная", "Бит 5 - Трассировка разбор/подготовка", "Бит 6 - Трассировка диагностических сообщений", "Бит 7 - Трассировка <<Подписки>>", "Бит 8 - Трассировка обработки очередей",
        "Бит 12 - Трассировка режима команд в лог.файл", "Бит 13 - Трассировка контролируемых тег", "Бит 14 - Трассировка счетчиков прм/обр/прд", "Бит 15 - Трассировка всех адресов на приеме", "Бит 16 - Трассировка всех адресов на передачу",
    };
    EXPECT_EQ(want, Texts(since, KVO_TRACE_INFO));
    // Comparing the count over all levels shows the help writes nothing at any other level.
    EXPECT_EQ(want.size(), Texts(since).size());
}

// With every bit set each switch is listed, and no address list appears, because the all-addresses
// switches replace both sides' lists.
TEST_F(CommPrgTest, DbgTextAllSwitches)
{
    prg->m_debugMask = 0xFFFFFFFF;
    prg->ObrDebugMask();
    // lists exist but the all-addresses switches hide them
    (*prg->m_CntrAsduListIn)[5] = new _CntrAsdu{5, 1, 0};
    (*prg->m_CntrAsduListOut)[6] = new _CntrAsdu{6, 1, 0};
    (*prg->m_CntrAsduListCmd)[7] = new _CntrAsdu{7, 1, 0};
    uint64_t since = host->seq();
    prg->InfoTras();
    std::vector<std::string> want = {
        " ", "Информация о включенных трассировках", "Включена трассировка приема", "Включена трассировка передачи", "Включена трассировка ошибочных сообщений", "Включена трассировка прием/передача канальная", "Включена трассировка разбор/подготовка", "Включена трассировка диагностических сообщений", "Включена трассировка <<Подписка>>", "Включена трассировка обработка очередей",
        "Включена трассировка режима команд в лог.файл", "Включена трассировка контролируемых тег", "Включена трассировка счетчиков прм/обр/прд", "Включена трассировка всех адресов на приеме", "Включена трассировка всех адресов на передачу",
    };
    EXPECT_EQ(want, Texts(since, KVO_TRACE_INFO));
}

// Monitored lists are keyed by object number and printed in ascending order, each number followed
// by a comma, so 300 and 2 print as 2,300,. The additional list is printed on both sides. With bit
// 14 the receive lists give way to the receive-all text; with bit 15 the send lists give way to
// the send-all text.
TEST_F(CommPrgTest, DbgTextListsMonitoredAddresses)
{
    struct Case {
        uint32_t mask;
        std::vector<std::string> want;
    };
    (*prg->m_CntrAsduListIn)[300] = new _CntrAsdu{300, 1, 0};
    (*prg->m_CntrAsduListIn)[2] = new _CntrAsdu{2, 2, 0};
    (*prg->m_CntrAsduListOut)[40] = new _CntrAsdu{40, 3, 0};
    (*prg->m_CntrAsduListCmd)[9] = new _CntrAsdu{9, 0, 0};
    const Case cases[] = {
        {0x0004, {" ", "Информация о включенных трассировках", "Включена трассировка ошибочных сообщений", "Список контролируемых адресов на приеме:", "2,300,", "Список контролируемых доп. адресов на приеме:", "9,", "Список контролируемых адресов на передачу:", "40,", "Список контролируемых доп. адресов на передачу:", "9,"}},
        {0x4004, {" ", "Информация о включенных трассировках", "Включена трассировка ошибочных сообщений", "Включена трассировка всех адресов на приеме", "Список контролируемых адресов на передачу:", "40,", "Список контролируемых доп. адресов на передачу:", "9,"}},
        {0x8004, {" ", "Информация о включенных трассировках", "Включена трассировка ошибочных сообщений", "Список контролируемых адресов на приеме:", "2,300,", "Список контролируемых доп. адресов на приеме:", "9,", "Включена трассировка всех адресов на передачу"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mask);
        prg->m_debugMask = c.mask;
        prg->ObrDebugMask();
        uint64_t since = host->seq();
        prg->InfoTras();
        EXPECT_EQ(c.want, Texts(since, KVO_TRACE_INFO));
    }
}

// Numbers are appended to the line with a comma, and the line is written once it exceeds 127
// characters. What is left is written at the end, which is an empty line when the last number just
// caused a write.
TEST_F(CommPrgTest, DbgAddressLinesBreakAfter127Characters)
{
    prg->m_debugMask = 0x8004;   // receive side only
    prg->ObrDebugMask();
    auto keys = [](uint32_t from, int n, std::vector<uint32_t> more = {}) {
        std::vector<uint32_t> k;
        for (int i = 0; i < n; ++i)
            k.push_back(from + i);
        k.insert(k.end(), more.begin(), more.end());
        return k;
    };
    auto text = [](const std::vector<uint32_t>& k, size_t from, size_t n) {
        std::string s;
        for (size_t i = from; i < from + n; ++i)
            s += std::to_string(k[i]) + ",";
        return s;
    };
    // five digits and a comma: 6 characters a number; the 22nd passes 127
    const std::vector<uint32_t> k21 = keys(10000, 21), k22 = keys(10000, 22), k40 = keys(10000, 40),
                                k44 = keys(10000, 44), k127 = keys(10000, 20, {100000}),
                                k128 = keys(10000, 20, {1000000});
    struct Case {
        std::vector<uint32_t> keys;
        std::vector<std::string> lines;
    };
    // For k40, the 22nd number takes the line to 132 characters, so it is written with 22 numbers,
    // and the remaining 18 (108 characters) end the list. k127 is twenty five-digit numbers (120
    // characters) plus "100000," (7), exactly 127, which is not yet over the limit.
    const Case cases[] = {
        {k21, {text(k21, 0, 21)}},
        {k22, {text(k22, 0, 22), ""}},
        {k40, {text(k40, 0, 22), text(k40, 22, 18)}},
        {k44, {text(k44, 0, 22), text(k44, 22, 22), ""}},
        {k127, {text(k127, 0, 21)}},        // exactly 127 characters: not yet written
        {k128, {text(k128, 0, 21), ""}},    // 128: written, then the empty rest
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys.size());
        // Each case starts from an empty receive list.
        prg->ResetCntrAsduListIn();
        for (uint32_t k : c.keys)
            (*prg->m_CntrAsduListIn)[k] = new _CntrAsdu{k, 1, 0};
        uint64_t since = host->seq();
        prg->InfoTras();
        std::vector<std::string> got = Texts(since, KVO_TRACE_INFO);
        std::vector<std::string> want = {" ", "Информация о включенных трассировках",
                                         "Включена трассировка ошибочных сообщений",
                                         "Список контролируемых адресов на приеме:"};
        want.insert(want.end(), c.lines.begin(), c.lines.end());
        want.push_back("Включена трассировка всех адресов на передачу");
        EXPECT_EQ(want, got);
    }
    // Confirms the k127 arithmetic the boundary cases rely on.
    EXPECT_EQ(127u, text(k127, 0, 21).size());
}

// ---- output tags and monitored lists ------------------------------------------------

TEST_F(CommPrgTest, ReadDataKpFillsTheOutputList)
{
    // an item left from before is replaced
    (*prg->m_DataOutList)[99] = new _DataKp();
    uint64_t since = host->seq();
    EXPECT_EQ(0, prg->ReadDataKp());
    EXPECT_EQ((std::vector<std::string>{"Выполняю чтение данных тег...", "Выполнено"}), Texts(since, KVO_TRACE_INFO));
    ASSERT_EQ(4u, prg->m_DataOutList->size());

    // The time stamps in the entry are taken from the host's value of the tag.
    kvoVariant* v20 = srv->TagValue(host->tag(1, 20));
    const _DataKp* a = prg->m_DataOutList->at(20);
    EXPECT_EQ(v20->DT, a->dt);
    EXPECT_EQ(v20->DTCP, a->dtcp);
    EXPECT_EQ(1.5, a->value);
    EXPECT_EQ(2, a->flags);
    EXPECT_EQ(13u, a->type);
    // type follows a numeric function; for a string function it is 0, as tag 22 shows.
    EXPECT_EQ(13u, a->function);
    EXPECT_EQ(0u, a->device);
    EXPECT_EQ(1, a->bInit);
    EXPECT_EQ(2, a->valLD);
    EXPECT_EQ(200, a->no);
    EXPECT_EQ(20u, a->tagId);
    // The deadline is set within the last five seconds, up to now.
    EXPECT_LE(a->deadline, prg->GetNewMS64(0));
    EXPECT_GT(a->deadline, prg->GetNewMS64(-5000));

    const _DataKp* b = prg->m_DataOutList->at(21);   // no value
    // A tag with no value in the configuration is marked uninitialised, with value 0.
    EXPECT_EQ(0, b->bInit);
    EXPECT_EQ(0.0, b->value);
    EXPECT_EQ(1u, b->type);

    const _DataKp* c = prg->m_DataOutList->at(22);   // "function" of another type
    EXPECT_EQ(0u, c->type);
    EXPECT_EQ(7.0, c->value);
    EXPECT_EQ(202, c->no);

    const _DataKp* d = prg->m_DataOutList->at(23);   // second device
    EXPECT_EQ(1u, d->device);
    // Boolean true is stored as 1.0; device is the device's position on the line, counted from 0.
    EXPECT_EQ(1.0, d->value);
    EXPECT_EQ(30u, d->type);
}

// Monitored lists are keyed by object number, not tag id. The receive list is built from the input
// values and the send list from the output values, each taking tags whose flags carry the
// monitored bit. Mask 0x1004 turns on bit 12, so every addition and removal is traced.
TEST_F(CommPrgTest, MonitoredListsFollowTheTagFlags)
{
    prg->m_debugMask = 0x1004;
    prg->ObrDebugMask();
    // Output values come from ReadDataKp; input values are placed by hand, with object numbers 100
    // and 101 for tags 10 and 11.
    prg->ReadDataKp();
    (*prg->m_DataInList)[10] = new _DataKp{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 100, 10};
    (*prg->m_DataInList)[11] = new _DataKp{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 101, 11};

    uint64_t since = host->seq();
    prg->ObrCntrAsduIn();
    prg->ObrCntrAsduOut();
    // two monitored output tags share object 200: one entry, the first tag's
    EXPECT_EQ((std::vector<std::string>{"Тег:10 добавлен в список контроля параметров на приеме",
                                        "Тег:20 добавлен в список контроля параметров на передачу",
                                        "Тег:23 добавлен в список контроля параметров на передачу"}),
              Texts(since));
    // Only tag 10 carries the monitored flag at first, so the receive list holds object 100 alone.
    ASSERT_EQ(1u, prg->m_CntrAsduListIn->size());
    EXPECT_EQ(10u, prg->m_CntrAsduListIn->at(100)->tagId);
    ASSERT_EQ(2u, prg->m_CntrAsduListOut->size());
    EXPECT_EQ(20u, prg->m_CntrAsduListOut->at(200)->tagId);
    EXPECT_EQ(23u, prg->m_CntrAsduListOut->at(203)->tagId);
    EXPECT_EQ(0, prg->m_CntrAsduListOut->at(200)->mark);
    // These lookups take an object number: 100 is tag 10's, 203 is tag 23's.
    EXPECT_TRUE(prg->TagInCntrListIn(100));
    EXPECT_FALSE(prg->TagInCntrListIn(101));
    EXPECT_TRUE(prg->TagInCntrListOut(203));
    EXPECT_FALSE(prg->TagInCntrListOut(100));

    // unchanged flags: a rebuild changes nothing
    since = host->seq();
    prg->ObrCntrAsduIn();
    prg->ObrCntrAsduOut();
    // Entries already listed and still flagged are kept without a new trace.
    EXPECT_TRUE(Texts(since).empty());
    EXPECT_EQ(2u, prg->m_CntrAsduListOut->size());

    // the host clears the flag of tag 23 and of tag 10, and sets it on tag 11
    host->tag(1, 23)->flags = 0;
    host->tag(1, 10)->flags = 0;
    host->tag(1, 11)->flags = KVO_TAGF_MONITORED;
    since = host->seq();
    prg->ObrCntrAsduIn();
    prg->ObrCntrAsduOut();
    // In this rebuild the receive side traces its addition before its removal, then the send side
    // follows.
    EXPECT_EQ((std::vector<std::string>{"Тег:11 добавлен в список контроля параметров на приеме",
                                        "Тег:10 удален из списка контроля параметров на приеме",
                                        "Тег:23 удален из списка контроля параметров на передачу"}),
              Texts(since));
    EXPECT_TRUE(prg->TagInCntrListIn(101));
    EXPECT_FALSE(prg->TagInCntrListIn(100));
    EXPECT_FALSE(prg->TagInCntrListOut(203));

    // the additional list counts on both sides
    (*prg->m_CntrAsduListCmd)[777] = new _CntrAsdu{777, 0, 0};
    EXPECT_TRUE(prg->TagInCntrListIn(777));
    EXPECT_TRUE(prg->TagInCntrListOut(777));
    // After ResetCntrAsduListCmd, 777 is no longer found on the send side.
    prg->ResetCntrAsduListCmd();
    EXPECT_FALSE(prg->TagInCntrListOut(777));

    // without the switch the changes are silent; a tag missing from the value
    // map is skipped
    prg->m_debugMask = 0x4;
    prg->ObrDebugMask();
    // With the output value map emptied, rebuilding the send list removes every entry, and with
    // the switch off no text is written.
    prg->ResetDataOutList();
    since = host->seq();
    prg->ObrCntrAsduOut();
    EXPECT_TRUE(Texts(since).empty());
    EXPECT_TRUE(prg->m_CntrAsduListOut->empty());
}

// ---- value writes --------------------------------------------------------------------

TEST_F(CommPrgTest, FormReqToServWritesOwnValueTagsOnly)
{
    struct Case {
        int tagId;
        double value;
        int flags;
        unsigned char kind;
        uint8_t type;     // TYPE written, 0: nothing written
        double stored;    // the byte or the double
        const char* refusal;
    };
    const double nan = std::nan("");
    const Case cases[] = {
        {10, 2.5, 0x10, 1, KVO_TYPE_BOOL, 1, nullptr},
        {10, 0.0, 0, 1, KVO_TYPE_BOOL, 0, nullptr},
        {10, -0.0, 0, 1, KVO_TYPE_BOOL, 0, nullptr},
        {10, nan, 0, 1, KVO_TYPE_BOOL, 1, nullptr},
        {10, 2.5, 0x12, 2, KVO_TYPE_DOUBLE, 2.5, nullptr},
        {11, -7.25, 0, 3, KVO_TYPE_DOUBLE, -7.25, nullptr},
        {11, 1.0, 0, 0, KVO_TYPE_DOUBLE, 1.0, nullptr},
        {40, 1.0, 0, 2, 0, 0, "FormReqToServ. Тег:40 == NULL"},     // only on line 2
        {99, 1.0, 0, 2, 0, 0, "FormReqToServ. Тег:99 == NULL"},     // nowhere
        {20, 1.0, 0, 2, 0, 0, "FormReqToServ. Необрабатываемый тип тега:20/1"},
        {30, 1.0, 0, 1, 0, 0, "FormReqToServ. Необрабатываемый тип тега:30/3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tagId);
        host->clearObservations();
        uint64_t since = host->seq();
        // Times, flags and value pass unchanged into the write record; the cause field is written
        // as 0.
        prg->FormReqToServ(c.tagId, 1000.5, 2000.25, c.value, c.flags, c.kind);
        std::vector<kvohost::TagWriteRecord> w = host->tagWrites();
        // type 0 marks a case that must be refused.
        if (!c.type) {
            EXPECT_TRUE(w.empty());
            EXPECT_EQ(std::vector<std::string>{c.refusal}, Texts(since, KVO_TRACE_ERROR));
            continue;
        }
        ASSERT_EQ(1u, w.size());
        EXPECT_EQ(1u, w[0].line);
        EXPECT_EQ(static_cast<uint32_t>(c.tagId), w[0].tagId);
        EXPECT_EQ(c.type, w[0].value.type);
        EXPECT_EQ(c.stored, c.type == KVO_TYPE_BOOL ? w[0].value.b : w[0].value.d);
        EXPECT_EQ(1000.5, w[0].value.dt);
        EXPECT_EQ(2000.25, w[0].value.dtcp);
        EXPECT_EQ(static_cast<uint32_t>(c.flags), w[0].value.flag);
        EXPECT_EQ(0, w[0].value.cot);
        EXPECT_TRUE(Texts(since).empty());
    }
}

// Fixed wall clock in milliseconds; the writes below turn it into seconds, 1700000000123 into
// 1700000000.123.
int64_t FixedRealtime() { return 1700000000123LL; }

// WrArchTS writes a boolean and WrArchTI a double to the named tag, with flag 0 and the same time
// in both stamps: the clock in seconds when stamp is true, 0 otherwise. An info text naming the
// tag and value follows only when m_bTrDiag is set; the TI text shows three decimals.
TEST_F(CommPrgTest, ServiceValueWrites)
{
    COrvDT::SetRealtimeClock(FixedRealtime);
    struct Case {
        bool ti;
        int tagId;
        float value;
        bool stamp;
        bool diag;
        uint8_t type;
        double stored;
        const char* trace;
    };
    const Case cases[] = {
        {false, 10, 1, true, true, KVO_TYPE_BOOL, 1, "Запись служебного ТС. N:10 Зн:1"},
        {false, 10, 0, false, true, KVO_TYPE_BOOL, 0, "Запись служебного ТС. N:10 Зн:0"},
        {false, 10, 1, true, false, KVO_TYPE_BOOL, 1, nullptr},
        {true, 11, 12.5f, true, true, KVO_TYPE_DOUBLE, 12.5, "Запись служебного ТИ. N:11 Зн:12.500"},
        {true, 11, -1.25f, false, false, KVO_TYPE_DOUBLE, -1.25, nullptr},
        {true, 11, 3, false, true, KVO_TYPE_DOUBLE, 3, "Запись служебного ТИ. N:11 Зн:3.000 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.trace ? c.trace : "no trace");
        // m_bTrDiag is set directly, without a mask, so each case decides the trace on its own.
        prg->m_bTrDiag = c.diag;
        host->clearObservations();
        uint64_t since = host->seq();
        if (c.ti)
            prg->WrArchTI(c.tagId, c.value, c.stamp);
        else
            prg->WrArchTS(c.tagId, c.value != 0, c.stamp);
        std::vector<kvohost::TagWriteRecord> w = host->tagWrites();
        ASSERT_EQ(1u, w.size());
        EXPECT_EQ(c.type, w[0].value.type);
        EXPECT_EQ(c.stored, c.ti ? w[0].value.d : w[0].value.b);
        double t = c.stamp ? 1700000000.123 : 0.0;
        EXPECT_DOUBLE_EQ(t, w[0].value.dt);
        EXPECT_EQ(w[0].value.dt, w[0].value.dtcp);
        EXPECT_EQ(0u, w[0].value.flag);
        std::vector<std::string> info = Texts(since, KVO_TRACE_INFO);
        if (c.trace)
            EXPECT_EQ(std::vector<std::string>{c.trace}, info);
        else
            EXPECT_TRUE(info.empty());
    }
    // tag 0: nothing at all; a refused tag still gets the service trace
    prg->m_bTrDiag = 1;
    host->clearObservations();
    uint64_t since = host->seq();
    // Tag 0 is skipped before any write or trace, even with the diagnostic switch on.
    prg->WrArchTS(0, true, true);
    prg->WrArchTI(0, 1, true);
    EXPECT_TRUE(Texts(since).empty());
    // Tag 20 is refused by FormReqToServ, and the service text is still written after the refusal.
    prg->WrArchTS(20, true, false);
    EXPECT_TRUE(host->tagWrites().empty());
    EXPECT_EQ((std::vector<std::string>{"FormReqToServ. Необрабатываемый тип тега:20/1",
                                        "Запись служебного ТС. N:20 Зн:1"}),
              Texts(since));
    // Clears the fixed clock set at the start of this test.
    COrvDT::SetRealtimeClock(nullptr);
}

// dVar turns a variant into a double. Boolean and integer values convert, a double is returned as
// is, and undefined, both text types and the unknown type 9 give 0. The inline bytes are filled
// for those types, so a 0 shows they are not read as a number; a null pointer also gives 0.
TEST(CommPrgValue, DVar)
{
    struct Case {
        uint8_t type;
        double want;
    };
    const Case cases[] = {
        {KVO_TYPE_UNDEF, 0}, {KVO_TYPE_BOOL, 1}, {KVO_TYPE_INT, -1234567890123.0},
        {KVO_TYPE_DOUBLE, 2.75}, {KVO_TYPE_TEXT, 0}, {KVO_TYPE_TEXT_INLINE, 0}, {9, 0},
    };
    for (const Case& c : cases) {
        kvoVariant v;
        // Zeroing first leaves every byte the case does not set defined.
        memset(&v, 0, sizeof v);
        v.TYPE = c.type;
        switch (c.type) {
        case KVO_TYPE_BOOL: v.VALUE.b = 1; break;
        case KVO_TYPE_INT: v.VALUE.i = -1234567890123LL; break;
        case KVO_TYPE_DOUBLE: v.VALUE.d = 2.75; break;
        default: memset(v.VALUE.inl, 'A', 8); break;
        }
        EXPECT_EQ(c.want, CCommPrg::dVar(&v)) << int(c.type);
    }
    EXPECT_EQ(0.0, CCommPrg::dVar(nullptr));
}

TEST_F(CommPrgTest, ServerAndMainLine)
{
    EXPECT_TRUE(prg->GetServerStatus());
    EXPECT_EQ(1, prg->m_bServerMain);
    EXPECT_TRUE(prg->GetM_S());
    host->setMainServer(false);
    EXPECT_FALSE(prg->GetServerStatus());
    EXPECT_EQ(0, prg->m_bServerMain);
    host->setMainLine(2);
    EXPECT_FALSE(prg->GetM_S());
    host->clearMainLine(1);
    EXPECT_FALSE(prg->GetM_S());

    // no line at all
    CCommPrg none(nullptr, srv, scr.get(), nullptr);
    EXPECT_FALSE(none.GetServerStatus());
    EXPECT_FALSE(none.GetM_S());
}

// A driver's own variant: its bit table, switches, keys and help extension.
class CCommPrgX : public CCommPrg {
public:
    // Passes nullptr so the base constructor reads no file; Begin then runs the protected Start
    // with a chosen name.
    CCommPrgX(kvoLine* l, kvoSrvInterface* s, CDevScr* c) : CCommPrg(l, s, c, nullptr) {}
    void Begin(const char* ini) { Start(ini); }
    // Replaces the base bit table. Each entry gives the bit, its help text and its text for the
    // list of switches that are on; n receives the entry count.
    const TraceBitDesc* TraceBits(size_t* n) const override
    {
        static const TraceBitDesc t[] = {{2, "H2", "D2"}, {8, "H8", "D8"}, {14, "H14", "D14"}, {15, "H15", "D15"}};
        *n = 4;
        return t;
    }
    // Bit 8 drives this class's own switch; every other bit keeps the base class's switch.
    unsigned char* TraceSwitch(unsigned bit) override { return bit == 8 ? &m_bTrFrame : CCommPrg::TraceSwitch(bit); }
    // Handles LEN itself and passes every other key to the base, which is how DEBUG_MASK in the
    // same file still takes effect.
    bool ReadConfigKey(const std::string& k, const std::string& v) override
    {
        if (k == "LEN") {
            m_len = atoi(v.c_str());
            return true;
        }
        return CCommPrg::ReadConfigKey(k, v);
    }
    // Off until bit 8 is set by ObrDebugMask.
    unsigned char m_bTrFrame = 0;
    // Kept when the file has no LEN line.
    int m_len = 1024;
};

// Start with a name missing from the current directory traces and keeps the defaults. The file
// read by full path then sets LEN=512 and DEBUG_MASK=100, that is 0x104 with bit 2 forced, so bits
// 2 and 8 are on. InfoTras lists the table's texts for set bits only, D2 and D8. FuncKeyToScr
// lists the help text of every table entry, whatever the mask.
TEST_F(CommPrgTest, DerivedDriverVariant)
{
    TempDir dir;
    std::string ini = dir.write("x.ini", "LEN=512\nDEBUG_MASK=100\n");
    uint64_t since = host->seq();
    std::unique_ptr<CCommPrg> p(new CCommPrgX(line, srv, scr.get()));
    static_cast<CCommPrgX*>(p.get())->Begin("x.ini");   // not in the cwd: traced, defaults
    EXPECT_EQ(1, p->ReadConfigPath(dir.path + "/nothere"));
    EXPECT_EQ(0, p->ReadConfigPath(ini));
    // Called here so the switches, including the derived bit-8 one, follow the mask just read.
    p->ObrDebugMask();
    EXPECT_EQ(512, static_cast<CCommPrgX*>(p.get())->m_len);
    EXPECT_EQ(1, static_cast<CCommPrgX*>(p.get())->m_bTrFrame);
    since = host->seq();
    p->InfoTras();
    EXPECT_EQ((std::vector<std::string>{" ", "Информация о включенных трассировках", "D2", "D8"}), Texts(since));
    since = host->seq();
    p->FuncKeyToScr();
    EXPECT_EQ((std::vector<std::string>{"H2", "H8", "H14", "H15"}), Texts(since));
}

}  // namespace
