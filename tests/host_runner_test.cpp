// The kvohost runner, run as a separate process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "host_test_util.h"

namespace {

const std::string kBin = std::string(KVO_BIN_DIR) + "/kvohost";
const std::string kLib = KVO_LIB_DIR;

struct Proc {
    pid_t pid = -1;
    int in = -1, out = -1, err = -1;
    std::string outText, errText;
    int status = -1;
    bool exited = false;

    // stdin: a pipe kept open, or /dev/null; env: variables set for the runner alone
    static Proc spawn(const std::vector<std::string>& args, bool stdinPipe, const std::string& cwd = "",
                      const std::vector<std::pair<std::string, std::string>>& env = {})
    {
        int pi[2], po[2], pe[2];
        if (pipe2(pi, O_CLOEXEC) || pipe2(po, O_CLOEXEC) || pipe2(pe, O_CLOEXEC))
            abort();
        Proc p;
        p.pid = fork();
        if (p.pid == 0) {
            int nul = open("/dev/null", O_RDONLY);
            dup2(stdinPipe ? pi[0] : nul, 0);
            dup2(po[1], 1);
            dup2(pe[1], 2);
            unsetenv("KVO_PLUGIN_DIR");
            for (const auto& e : env)
                setenv(e.first.c_str(), e.second.c_str(), 1);
            if (!cwd.empty() && chdir(cwd.c_str()) != 0)
                _exit(126);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(kBin.c_str()));
            for (const std::string& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(kBin.c_str(), argv.data());
            _exit(127);
        }
        close(pi[0]);
        close(po[1]);
        close(pe[1]);
        p.in = pi[1];
        p.out = po[0];
        p.err = pe[0];
        if (!stdinPipe) {
            close(p.in);
            p.in = -1;
        }
        return p;
    }

    // Collects output for at most ms; true once stdout (stderr) contains `what`.
    bool waitOut(const std::string& what, int ms) { return waitText(outText, what, ms); }
    bool waitErr(const std::string& what, int ms) { return waitText(errText, what, ms); }
    bool waitText(const std::string& text, const std::string& what, int ms)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            if (text.find(what) != std::string::npos)
                return true;
            int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
            if (left <= 0 || !pump(left))
                return text.find(what) != std::string::npos;
        }
    }

    bool pump(int ms)
    {
        pollfd f[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
        if (out < 0 && err < 0)
            return false;
        if (poll(f, 2, ms) <= 0)
            return true;
        for (int k = 0; k < 2; ++k) {
            if (!(f[k].revents & (POLLIN | POLLHUP)))
                continue;
            char buf[4096];
            ssize_t n = read(f[k].fd, buf, sizeof buf);
            int& fd = k == 0 ? out : err;
            if (n <= 0) {
                close(fd);
                fd = -1;
            } else {
                (k == 0 ? outText : errText).append(buf, size_t(n));
            }
        }
        return true;
    }

    void send(const std::string& s)
    {
        ssize_t n = write(in, s.data(), s.size());
        (void)n;
    }

    // Waits up to ms for the process to end, reading none of its output.
    bool exitsWithin(int ms)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!exited) {
            if (waitpid(pid, &status, WNOHANG) == pid)
                exited = true;
            else if (std::chrono::steady_clock::now() >= end)
                break;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return exited;
    }

    // Exit code; -1 when it had to be killed after ms.
    int finish(int ms)
    {
        if (in >= 0) {
            close(in);
            in = -1;
        }
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (out >= 0 || err >= 0) {
            int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
            if (left <= 0)
                break;
            pump(left);
        }
        for (;;) {
            if (exited || waitpid(pid, &status, WNOHANG) == pid) {
                exited = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            if (std::chrono::steady_clock::now() >= end) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    ~Proc()
    {
        for (int fd : {in, out, err})
            if (fd >= 0)
                close(fd);
    }
};

const char* kEchoConfig = R"({"node": {"log": "stderr"}, "groups": [{"lines": [
  {"number": 1, "plugin": "KvoTestEcho", "traceLevel": 4,
   "devices": [{"tags": [{"id": 8, "kind": "pass", "properties": {"echoTo": 9}}, {"id": 9}]}]}]}]})";

TEST(HostRunner, BadInputIsRefusedBeforeAnythingStarts)
{
    hosttest::TempDir dir;
    std::string good = dir.write("good.json", kEchoConfig);
    std::string bad = dir.write("bad.json", "{\n  \"groups\": [ }\n");
    std::string noPlugin = dir.write("np.json", R"({"groups": [{"lines": [{"number": 1, "plugin": "KvoNoSuch"}]}]})");
    // opening a FIFO nobody writes to would block for ever
    std::string fifo = dir.path + "/fifo.json";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string nul = dir.write("nul.json", std::string("{\"groups\": [{\"lines\": [{\"number\": 1,\n"
                                                        "  \"plugin\": \"KvoTestEcho\0.so\"}]}]}", 71));
    std::string esc = dir.write("esc.json", "{\"_c\": \"\x1b[2J\", \"groups\": []}");
    struct Case {
        std::vector<std::string> args;
        int rc;
        const char* err;
    };
    const Case cases[] = {
        {{}, 2, "usage"},
        {{"frobnicate"}, 2, "unknown command"},
        {{"run"}, 2, "usage"},
        {{"run", dir.path + "/missing.json"}, 1, "cannot open configuration"},
        {{"run", bad, "--plugin-dir", kLib}, 1, "bad.json:2:"},
        {{"run", fifo, "--plugin-dir", kLib}, 1, "fifo.json is not a regular file"},
        {{"run", dir.path, "--plugin-dir", kLib}, 1, "is not a regular file"},
        {{"run", nul, "--plugin-dir", kLib}, 1, "nul.json:2:25: control character U+0000 in a string"},
        {{"run", esc, "--plugin-dir", kLib}, 1, "esc.json:1:9: control character U+001B in a string"},
        {{"run", "\x1b[2Jx", "--plugin-dir", kLib}, 1, "cannot open configuration \\x1B[2Jx"},
        {{"run", noPlugin, "--plugin-dir", kLib}, 1, "KvoNoSuch not found"},
        {{"run", good, "--plugin-dir", kLib, "--for", "soon"}, 2, "--for needs"},
        {{"run", good, "--plugin-dir", kLib, "--for"}, 2, "needs a value"},
        {{"run", good, "--plugin-dir", kLib, "--bogus"}, 2, "unexpected argument"},
        {{"version"}, 2, "usage"},
        {{"version", "KvoNoSuch", "--plugin-dir", kLib}, 1, "not found"},
        {{"version", "PelGux_x64", "--plugin-dir", kLib}, 1, "is no plug-in"},
    };
    for (const Case& c : cases) {
        Proc p = Proc::spawn(c.args, false);
        int rc = p.finish(20000);
        std::string what = c.args.empty() ? "(none)" : c.args[0] + (c.args.size() > 1 ? " " + c.args.back() : "");
        EXPECT_EQ(rc, c.rc) << what << "\n" << p.errText;
        EXPECT_NE(p.errText.find(c.err), std::string::npos) << what << "\n" << p.errText;
        EXPECT_EQ(p.outText.find("running"), std::string::npos) << what;
    }
}

TEST(HostRunner, HelpPrintsTheUsage)
{
    for (std::vector<std::string> args : {std::vector<std::string>{"--help"}, {"-h"}, {"help"}, {"run", "--help"},
                                          {"run", "x.json", "-h"}, {"version", "--help"}}) {
        Proc p = Proc::spawn(args, false);
        EXPECT_EQ(p.finish(20000), 0) << args.back() << p.errText;
        EXPECT_NE(p.outText.find("usage: kvohost run CONFIG"), std::string::npos) << args.back() << p.outText;
        EXPECT_EQ(p.errText, "");
    }
}

TEST(HostRunner, Version)
{
    Proc p = Proc::spawn({"version", "KvoTestEcho", "--plugin-dir", kLib}, false);
    EXPECT_EQ(p.finish(20000), 0) << p.errText;
    EXPECT_NE(p.outText.find("2.1.0 build 186"), std::string::npos) << p.outText;
    EXPECT_NE(p.outText.find("TestEcho"), std::string::npos) << p.outText;
    // without --plugin-dir: the lib directory next to the binary's
    Proc q = Proc::spawn({"version", "KvoTestEcho"}, false);
    EXPECT_EQ(q.finish(20000), 0) << q.errText;
    EXPECT_NE(q.outText.find("build 186"), std::string::npos) << q.outText;
}

TEST(HostRunner, EndOfInputDoesNotQuitABoundedRun)
{
    hosttest::TempDir dir;
    std::string cfg = dir.write("echo.json", kEchoConfig);
    Proc p = Proc::spawn({"run", cfg, "--plugin-dir", kLib, "--for", "1"}, false);
    EXPECT_EQ(p.finish(30000), 0) << p.errText;
    EXPECT_NE(p.outText.find("1 of 1 lines running"), std::string::npos) << p.outText;
    EXPECT_NE(p.outText.find("time is up"), std::string::npos) << p.outText;
    EXPECT_NE(p.outText.find("kvohost: done"), std::string::npos) << p.outText;
    EXPECT_NE(p.errText.find("[TestEcho] finished"), std::string::npos) << p.errText;
}

TEST(HostRunner, ConsoleCommands)
{
    hosttest::TempDir dir;
    std::string cfg = dir.write("echo.json", kEchoConfig);
    Proc p = Proc::spawn({"run", cfg, "--plugin-dir", kLib}, true);
    ASSERT_TRUE(p.waitOut("lines running", 20000)) << p.errText;
    struct Step {
        const char* command;
        const char* out;  // awaited on stdout, or null
        const char* err;  // awaited on stderr (the line's log), or null
    };
    const Step steps[] = {
        {"route 8 5\n", "tag 9 line 1 value = 5 (int)", nullptr},
        {"route 8 \"двa слова\" 4 3\n", "tag 9 line 1 value = \"двa слова\" (text) flag=0x4 cot=3", nullptr},
        {"stats 1\n", "monitor <- line 1 code 34: echoed 0 bytes", nullptr},
        {"console 1 HELP me\n", "monitor <- line 1 code 45: echo: HELP me", nullptr},
        {"autoconfig 1\n", "monitor <- line 1 code 49", nullptr},
        {"set 1 9 2.5\n", nullptr, nullptr},
        {"lines\n", "line 1: running flags=0x80", nullptr},
        {"lines\n", "msgCount=0 bytesOut=0 bytesIn=0", nullptr},
        {"attach 1\n", "monitor <- line 1 code 45: echo: INFO", nullptr},
        {"detach 1\n", nullptr, "[TestEcho] monitor detached"},
        {"msg 1 46 two words\n", nullptr, "[TestEcho] message 46 from 65535: two words"},
        {"stop 1\n", nullptr, "[TestEcho] stopped"},
        {"lines\n", "line 1: running flags=0x90", nullptr},
        {"restart 1\n", nullptr, "[TestEcho] restart"},
        {"main 1\n", nullptr, "line 1 is the main line of its group"},
        {"lines\n", "main=yes", nullptr},
        {"mainserver off\n", "main server off", nullptr},
        {"reserve 1\n", "work on reserve on", nullptr},
        {"help\n", "attach LINE", nullptr},
    };
    for (const Step& s : steps) {
        p.send(s.command);
        if (s.out) {
            EXPECT_TRUE(p.waitOut(s.out, 20000)) << s.command << p.outText;
        }
        if (s.err) {
            EXPECT_TRUE(p.waitErr(s.err, 20000)) << s.command << p.errText;
        }
    }
    p.send(std::string(70000, 'x') + "\nbogus\nroute x 1\nset 9 9 1\n\x1b[2J\x1b[31mred\x7f\n");
    p.send("lines\n");
    ASSERT_TRUE(p.waitOut("node: main server no", 20000)) << p.outText;
    p.send("quit\n");
    EXPECT_EQ(p.finish(30000), 0) << p.errText;
    EXPECT_NE(p.errText.find("console line longer than 65536 bytes dropped"), std::string::npos) << p.errText;
    EXPECT_EQ(p.errText.find("unknown command \"xxx"), std::string::npos);  // no part of it ran
    EXPECT_NE(p.errText.find("unknown command \"bogus\""), std::string::npos) << p.errText;
    EXPECT_NE(p.errText.find("usage: route TAG VALUE"), std::string::npos) << p.errText;
    EXPECT_NE(p.errText.find("no such line 9"), std::string::npos) << p.errText;
    // echoed with its control characters escaped: nothing reaches the terminal raw
    EXPECT_NE(p.errText.find("unknown command \"\\x1B[2J\\x1B[31mred\\x7F\""), std::string::npos) << p.errText;
    EXPECT_EQ(p.errText.find('\x1b'), std::string::npos);
    EXPECT_NE(p.outText.find("quit, finishing the lines"), std::string::npos) << p.outText;
}

// Standard output that nobody reads: the lines go on writing tags, --for ends
// the run on time, and once the output is read again the lines that did not fit
// are reported as dropped where they were.
TEST(HostRunner, OutputNotReadStallsNoLine)
{
    std::string lines;
    for (int n = 1; n <= 8; ++n)
        lines += std::string(n > 1 ? "," : "") + R"({"number": )" + std::to_string(n) +
                 R"(, "plugin": "KvoTestEcho", "properties": {"timerMs": 1, "tickTag": 9},
                     "devices": [{"tags": [{"id": 9}]}]})";
    hosttest::TempDir dir;
    std::string cfg = dir.write("ticks.json", R"({"node": {"log": "none"}, "groups": [{"lines": [)" + lines + "]}]}");

    // a small output buffer, so that a slow machine fills it quickly too
    setenv("KVOHOST_OUTPUT_BUFFER", "16384", 1);
    // never read: the run still ends after its second, the writer giving up on the output
    Proc q = Proc::spawn({"run", cfg, "--plugin-dir", kLib, "--for", "1"}, false);
    EXPECT_TRUE(q.exitsWithin(15000));
    EXPECT_EQ(q.finish(20000), 0);

    // not read until the pipe is full and a second more (the writer's small
    // buffer fills within milliseconds of ticks), then read until ticks come
    // after the report of the lines dropped; the test ends the run
    Proc p = Proc::spawn({"run", cfg, "--plugin-dir", kLib, "--for", "120"}, false);
    unsetenv("KVOHOST_OUTPUT_BUFFER");
    const int pipeSize = fcntl(p.out, F_GETPIPE_SZ);
    ASSERT_GT(pipeSize, 0);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int queued = 0;
    // full: no room for another line (a line is written whole or not at all)
    const int full = pipeSize - PIPE_BUF;
    while (ioctl(p.out, FIONREAD, &queued) == 0 && queued < full && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(queued, full);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_TRUE(p.waitOut(" lines dropped\n", 30000)) << p.outText.substr(0, 2000);
    const size_t report = p.outText.find(" lines dropped\n");
    const std::string key = "tag 9 line 1 value = ";
    auto tickOf = [&](bool after) {
        size_t k = after ? p.outText.find(key, report) : p.outText.rfind(key, report);
        return k == std::string::npos || p.outText.find('\n', k) == std::string::npos
                   ? -1L
                   : std::stol(p.outText.substr(k + key.size()));
    };
    // line 1 went on ticking while lines of its ticks were dropped
    const long before = tickOf(false);
    auto later = [&] { return tickOf(true) > before + 1; };
    until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!later() && std::chrono::steady_clock::now() < until && p.pump(100)) {
    }
    EXPECT_GT(before, 0);
    EXPECT_TRUE(later()) << before << " " << tickOf(true);
    kill(p.pid, SIGTERM);
    EXPECT_EQ(p.finish(30000), 0) << p.errText;
    EXPECT_NE(p.outText.find("signal, finishing the lines"), std::string::npos);
    EXPECT_NE(p.outText.find("kvohost: done"), std::string::npos);
}

std::string readAll(const std::string& path)
{
    std::string text;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    fclose(f);
    return text;
}

void replaceEvery(std::string& s, const std::string& from, const std::string& to)
{
    for (size_t k = s.find(from); k != std::string::npos; k = s.find(from, k + to.size()))
        s.replace(k, from.size(), to);
}

// The console session the README shows, run as it shows it against
// examples/default.json (on a free port, in a folder with the sample settings
// file, as scripts/run.sh runs in examples/): after each command typed (lines
// starting with "> ") the lines shown below it are awaited, on either output;
// a line ending in "…" is the start of the line printed.  The server line
// listens before the client line connects (no refused attempt), and a routed
// value reaches the other line with the moment it was routed as its source
// time, printed in ISO 8601 with milliseconds.
TEST(HostRunner, ReadmeSessionRunsAsShown)
{
    const std::string src = KVO_SOURCE_DIR;
    std::string readme = readAll(src + "/README.md");
    size_t begin = readme.find("<!-- console session");
    size_t end = readme.find("<!-- end of console session -->");
    ASSERT_NE(begin, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    struct Step {
        std::string command;  // empty: the start
        std::vector<std::string> shown;
    };
    std::vector<Step> steps(1);
    std::string port = std::to_string(hosttest::freePort(SOCK_STREAM));
    std::string block = readme.substr(begin, end - begin);
    for (size_t k = 0; k < block.size();) {
        size_t nl = block.find('\n', k);
        std::string ln = block.substr(k, nl == std::string::npos ? std::string::npos : nl - k);
        k = nl == std::string::npos ? block.size() : nl + 1;
        if (ln.compare(0, 4, "    ") != 0)
            continue;
        ln.erase(0, 4);
        replaceEvery(ln, "24101", port);
        if (ln.compare(0, 2, "> ") == 0) {
            steps.push_back({ln.substr(2), {}});
            continue;
        }
        // "…" ends a line that goes on (a time, more fields): its start is shown
        const std::string more = "…";
        if (ln.size() > more.size() && ln.compare(ln.size() - more.size(), more.size(), more) == 0) {
            ln.erase(ln.size() - more.size());
            while (!ln.empty() && ln.back() == ' ')
                ln.pop_back();
        }
        steps.back().shown.push_back(ln);
    }
    ASSERT_GE(steps.size(), 3u);
    ASSERT_EQ(steps.back().command, "quit");

    std::string json = readAll(src + "/examples/default.json");
    ASSERT_NE(json.find("24101"), std::string::npos);
    replaceEvery(json, "24101", port);
    hosttest::TempDir dir;
    dir.write("default.json", json);
    dir.write("KvoOrv101.ini", readAll(src + "/examples/KvoOrv101.ini"));
    const time_t started = time(nullptr);
    Proc p = Proc::spawn({"run", "default.json", "--plugin-dir", kLib}, true, dir.path);
    auto shownOnce = [&](const std::string& what) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            if (p.outText.find(what) != std::string::npos || p.errText.find(what) != std::string::npos)
                return true;
            int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
                               .count());
            if (left <= 0 || !p.pump(left))
                return false;
        }
    };
    for (const Step& s : steps) {
        if (!s.command.empty())
            p.send(s.command + "\n");
        for (const std::string& line : s.shown)
            EXPECT_TRUE(shownOnce(line)) << "> " << s.command << "\nshould show: " << line << "\n" << p.outText
                                         << p.errText;
    }
    EXPECT_EQ(p.finish(30000), 0) << p.errText;
    EXPECT_EQ(p.errText.find("Ошибка открытия файла"), std::string::npos);  // the sample was found
    EXPECT_EQ(p.errText.find("Connection refused"), std::string::npos) << p.errText;

    const std::string written = "tag 211 line 2 value = 1 (bool) flag=0x0 cot=0 dtcp=";
    const size_t at = p.outText.find(written);
    ASSERT_NE(at, std::string::npos) << p.outText;
    tm t{};
    int ms = 0, offH = 0, offM = 0, used = 0;
    char sign = 0;
    ASSERT_EQ(sscanf(p.outText.c_str() + at + written.size(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c%2d:%2d\n%n", &t.tm_year,
                     &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min, &t.tm_sec, &ms, &sign, &offH, &offM, &used),
              10)
        << p.outText.substr(at);
    EXPECT_EQ(used, 30) << p.outText.substr(at);  // "YYYY-MM-DDTHH:MM:SS.mmm+HH:MM" and the line's end
    ASSERT_TRUE(sign == '+' || sign == '-') << sign;
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    const long offset = (sign == '-' ? -1 : 1) * (offH * 3600L + offM * 60L);
    const double source = double(timegm(&t) - offset) + ms / 1000.0;
    EXPECT_GT(source, double(started) - 1);
    EXPECT_LT(source, double(time(nullptr)) + 1);
}

TEST(HostRunner, SignalFinishesTheLines)
{
    hosttest::TempDir dir;
    std::string cfg = dir.write("echo.json", kEchoConfig);
    for (int sig : {SIGTERM, SIGINT}) {
        Proc p = Proc::spawn({"run", cfg, "--plugin-dir", kLib}, true);
        ASSERT_TRUE(p.waitOut("lines running", 20000)) << p.errText;
        kill(p.pid, sig);
        EXPECT_EQ(p.finish(30000), 0) << sig << p.errText;
        EXPECT_NE(p.outText.find("signal, finishing the lines"), std::string::npos) << p.outText;
        EXPECT_NE(p.errText.find("[TestEcho] finished"), std::string::npos) << p.errText;
    }
}

// A finish asked while the lines start: no further line is started, the one
// starting ends at its finish flag and those not yet run end at once, so the
// run ends promptly instead of after every line's start (here 4 s each).
TEST(HostRunner, SignalDuringTheStartEndsTheRunAtOnce)
{
    hosttest::TempDir dir;
    std::string lines;
    for (int n = 1; n <= 4; ++n)
        lines += std::string(n > 1 ? ", " : "") + R"({"number": )" + std::to_string(n) +
                 R"(, "plugin": "KvoTestProto", "properties": {"startDelay": 4000}})";
    std::string cfg = dir.write("slow.json", R"({"node": {"log": "stderr"}, "groups": [{"lines": [)" + lines + "]}]}");
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        Proc p = Proc::spawn({"run", cfg, "--plugin-dir", kLib}, true);
        ASSERT_TRUE(p.waitErr("line 1 L4 [CTestProto::Run] start delay 4000 ms", 30000)) << p.errText;
        const auto asked = std::chrono::steady_clock::now();
        kill(p.pid, sig);
        EXPECT_EQ(p.finish(60000), 0) << p.outText << p.errText;
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count();
        EXPECT_LT(took, 6000) << p.errText;
        EXPECT_NE(p.outText.find("kvohost: 1 of 4 lines running"), std::string::npos) << p.outText;
        EXPECT_NE(p.outText.find("signal, finishing the lines"), std::string::npos) << p.outText;
        for (int n = 1; n <= 4; ++n)
            EXPECT_NE(p.errText.find("[kvohost] line " + std::to_string(n) + " ended"), std::string::npos)
                << n << p.errText;
        EXPECT_EQ(p.errText.find("line 2 L4 [CTestProto::Run] start delay"), std::string::npos) << p.errText;
    }
}

// The tick numbers of a log text, in order.
std::vector<long> ticksOf(const std::string& text)
{
    std::vector<long> ticks;
    const std::string mark = "[TestEcho] timer 5 tick ";
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1))
        ticks.push_back(std::stol(text.substr(at + mark.size())));
    return ticks;
}

// The log file the configuration names grows to its limit, then goes to
// "<file>.1" (one older file kept, the one before it dropped) and is begun
// anew: no entry is lost at the change, and neither file passes the limit.
TEST(HostRunner, LogFileIsCappedWithOneRotation)
{
    hosttest::TempDir dir;
    std::string cfg = dir.write("tick.json", R"({"node": {"log": "node.log"}, "groups": [{"lines": [
      {"number": 1, "plugin": "KvoTestEcho", "traceLevel": 4, "properties": {"timerMs": 1}}]}]})");
    const long limit = 20000;
    setenv("KVOHOST_LOG_LIMIT", std::to_string(limit).c_str(), 1);
    Proc p = Proc::spawn({"run", cfg, "--plugin-dir", kLib}, true);
    unsetenv("KVOHOST_LOG_LIMIT");
    const std::string log = dir.path + "/node.log", old = log + ".1";
    // until the older file was replaced once: a second rotation at least
    auto rotatedTwice = [&] {
        std::vector<long> t = ticksOf(readAll(old));
        return !t.empty() && t.front() > 1;
    };
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // the output is read while the files grow; a runner whose outputs closed
    // has ended and rotates nothing more
    while (!rotatedTwice() && std::chrono::steady_clock::now() < end && p.pump(20)) {
    }
    p.send("quit\n");
    EXPECT_EQ(p.finish(30000), 0) << p.errText;
    ASSERT_TRUE(rotatedTwice());
    const std::string before = readAll(old), now = readAll(log);
    EXPECT_LE(long(before.size()), limit);
    EXPECT_LE(long(now.size()), limit);
    EXPECT_GT(long(before.size()), limit - 200) << "the older file was full";
    struct stat st;
    EXPECT_NE(stat((log + ".2").c_str(), &st), 0);
    // one run of ticks across the two files
    std::vector<long> ticks = ticksOf(before), later = ticksOf(now);
    ticks.insert(ticks.end(), later.begin(), later.end());
    ASSERT_GT(ticks.size(), 2u);
    for (size_t i = 1; i < ticks.size(); ++i)
        ASSERT_EQ(ticks[i], ticks[i - 1] + 1) << i;
    // each file holds whole entries, from a time stamp to the end of a line
    for (const std::string* f : {&before, &now}) {
        ASSERT_GT(f->size(), 13u);
        EXPECT_TRUE((*f)[2] == ':' && (*f)[5] == ':' && (*f)[8] == '.') << f->substr(0, 40);
        EXPECT_EQ(f->back(), '\n');
    }
}

// The runner's byte counts from the environment: anything but a plain number
// of bytes within the variable's range is refused before anything starts (the
// message names the variable and the value, the log file is not opened, no
// line runs); a plain number in range runs.
TEST(HostRunner, EnvironmentByteCountsChecked)
{
    hosttest::TempDir dir;
    std::string cfg = dir.write("echo.json", R"({"node": {"log": "node.log"}, "groups": [{"lines": [
      {"number": 1, "plugin": "KvoTestEcho", "traceLevel": 4, "devices": [{"tags": [{"id": 9}]}]}]}]})");
    const std::string log = dir.path + "/node.log";
    const struct Var {
        const char* name;
        const char* below;  // the least less one, and the most plus one
        const char* above;
        const char* range;
    } vars[] = {
        {"KVOHOST_OUTPUT_BUFFER", "16383", "268435457", "from 16384 to 268435456"},
        {"KVOHOST_LOG_LIMIT", "16383", "68719476737", "from 16384 to 68719476736"},
    };
    for (const Var& v : vars) {
        for (const char* value : {"16M", "1e6", "-1", "abc", "", " 65536", "+65536", "0x10000", "0", v.below, v.above,
                                  "184467440737095516160"}) {
            SCOPED_TRACE(std::string(v.name) + "=" + value);
            Proc p = Proc::spawn({"run", cfg, "--plugin-dir", kLib, "--for", "30"}, false, "", {{v.name, value}});
            EXPECT_EQ(p.finish(20000), 1) << p.errText;
            const std::string told = std::string("kvohost: ") + v.name + "=" + value + ": a number of bytes " + v.range;
            EXPECT_NE(p.errText.find(told), std::string::npos) << p.errText;
            EXPECT_EQ(p.outText.find("running"), std::string::npos) << p.outText;
            struct stat st;
            EXPECT_NE(stat(log.c_str(), &st), 0) << "the log file was opened";
        }
        for (const char* value : {"16384", "1048576"}) {
            SCOPED_TRACE(std::string(v.name) + "=" + value);
            Proc p = Proc::spawn({"run", cfg, "--plugin-dir", kLib, "--for", "1"}, false, "", {{v.name, value}});
            EXPECT_EQ(p.finish(30000), 0) << p.errText;
            EXPECT_NE(p.outText.find("1 of 1 lines running"), std::string::npos) << p.outText;
            EXPECT_NE(readAll(log).find("[TestEcho] finished"), std::string::npos) << readAll(log);
            unlink(log.c_str());
        }
    }
}

}  // namespace
