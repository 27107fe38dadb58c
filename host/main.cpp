// kvohost: runs protocol plug-ins on the lines of a configuration.
//
//   kvohost run CONFIG [--plugin-dir DIR] [--for SECONDS] [--verbose LEVEL]
//   kvohost version PLUGIN [--plugin-dir DIR]
//
// While running, tag writes, monitor messages and log entries are printed one a
// line, and console commands are read from stdin ("help" lists them).  The end of
// stdin does not stop the run; SIGINT or SIGTERM (or the end of --for) sets the
// finish flag on every line and waits for the lines to end.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstdarg>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "Host.h"

using namespace kvohost;

namespace {

int g_sigPipe[2] = {-1, -1};

void onSignal(int)
{
    int saved = errno;  // the interrupted code may be reading errno
    char c = 1;
    ssize_t r = write(g_sigPipe[1], &c, 1);
    (void)r;
    errno = saved;
}

void usage(FILE* f)
{
    fprintf(f,
            "usage: kvohost run CONFIG [--plugin-dir DIR] [--for SECONDS] [--verbose LEVEL]\n"
            "       kvohost version PLUGIN [--plugin-dir DIR]\n"
            "Plug-ins named by file name are looked up in DIR (default: $KVO_PLUGIN_DIR,\n"
            "else ../lib next to kvohost, else the current directory).\n");
}

bool isHelp(const std::string& a) { return a == "--help" || a == "-h"; }

const char* kHelp =
    "commands:\n"
    "  help                          this text\n"
    "  lines                         lines, their state and flags\n"
    "  set LINE TAG VALUE [FLAG [COT]]   set a tag's current value (no routing)\n"
    "  route TAG VALUE [FLAG [COT]]      route a value to the pass tags of TAG\n"
    "  command TAG VALUE [FLAG [COT]]    route a command to the command-pass tags of TAG\n"
    "  answer TAG VALUE [FLAG [COT]]     route a command answer to the command-source tags\n"
    "  restart LINE | stop LINE | stats LINE | autoconfig LINE\n"
    "  msg LINE CODE [TEXT]          send a line message from the monitor\n"
    "  console LINE TEXT             send a console command (message 44) from the monitor\n"
    "  attach LINE | detach LINE     attach the monitor to a line's console (INFO) or detach it\n"
    "  main LINE                     make LINE the main line of its group\n"
    "  mainserver [on|off]           set or toggle the main-server flag of the node\n"
    "  reserve LINE [on|off]         set or toggle work-on-reserve of LINE's group\n"
    "  trace LINE LEVEL LEVEL2       set the trace levels of a line\n"
    "  quit                          finish every line and end\n"
    "VALUE: true, false, an integer, a number with a point or exponent, or \"text\"\n";

bool parseU32(const std::string& s, uint32_t& out)
{
    if (s.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(s.c_str(), &end, 0);
    if (errno || *end || v > 0xFFFFFFFFull || s[0] == '-')
        return false;
    out = uint32_t(v);
    return true;
}

bool parseValue(const std::string& s, Value& v)
{
    if (s == "true" || s == "false") {
        v = Value::boolean(s == "true");
        return true;
    }
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') {
        v = Value::str(s.substr(1, s.size() - 2));
        return true;
    }
    if (s.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    if (s.find_first_of(".eE") == std::string::npos) {
        long long i = strtoll(s.c_str(), &end, 10);
        if (errno || *end)
            return false;
        v = Value::integer(i);
        return true;
    }
    double d = strtod(s.c_str(), &end);
    if (errno || *end)
        return false;
    v = Value::real(d);
    return true;
}

// Splits a command line into words; a double-quoted word keeps its quotes and spaces.
std::vector<std::string> words(const std::string& line)
{
    std::vector<std::string> w;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isspace(static_cast<unsigned char>(line[i])))
            ++i;
        if (i >= line.size())
            break;
        size_t j = i;
        if (line[i] == '"') {
            j = line.find('"', i + 1);
            j = j == std::string::npos ? line.size() : j + 1;
        } else {
            while (j < line.size() && !isspace(static_cast<unsigned char>(line[j])))
                ++j;
        }
        w.push_back(line.substr(i, j - i));
        i = j;
    }
    return w;
}

// The text after the first n words.
std::string rest(const std::string& line, size_t n)
{
    size_t i = 0;
    for (size_t k = 0; k < n; ++k) {
        while (i < line.size() && isspace(static_cast<unsigned char>(line[i])))
            ++i;
        while (i < line.size() && !isspace(static_cast<unsigned char>(line[i])))
            ++i;
    }
    while (i < line.size() && isspace(static_cast<unsigned char>(line[i])))
        ++i;
    return line.substr(i);
}

// A text as the terminal may show it: control characters (ESC and the like)
// as \xNN, so that an echoed word cannot move the cursor or recolour the screen.
std::string printable(const std::string& s)
{
    std::string out;
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7F) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    return out;
}

// printf into a string
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// Console output goes through the host's writer like every other printed line:
// a terminal or pipe that is not read blocks neither the console nor --for.
struct Console {
    Host& host;
    bool quit = false;

    void out(const std::string& line) { host.print(stdout, line); }
    void err(const std::string& line) { host.print(stderr, line); }

    bool lineArg(const std::vector<std::string>& w, size_t k, uint32_t& n)
    {
        if (w.size() <= k || !parseU32(w[k], n) || !host.line(n) || n == kMonitor) {
            err(format("kvohost: no such line%s%s", w.size() > k ? " " : "", w.size() > k ? printable(w[k]).c_str() : ""));
            return false;
        }
        return true;
    }

    bool valueArgs(const std::vector<std::string>& w, size_t k, Value& v)
    {
        if (w.size() <= k || !parseValue(w[k], v)) {
            err(format("kvohost: bad value%s%s", w.size() > k ? " " : "", w.size() > k ? printable(w[k]).c_str() : ""));
            return false;
        }
        uint32_t x;
        if (w.size() > k + 1) {
            if (!parseU32(w[k + 1], x)) {
                err(format("kvohost: bad flag %s", printable(w[k + 1]).c_str()));
                return false;
            }
            v.flag = x;
        }
        if (w.size() > k + 2) {
            if (!parseU32(w[k + 2], x) || x > 255) {
                err(format("kvohost: bad cause %s", printable(w[k + 2]).c_str()));
                return false;
            }
            v.cot = uint8_t(x);
        }
        return true;
    }

    bool onOff(const std::vector<std::string>& w, size_t k, bool current, bool& out)
    {
        if (w.size() <= k) {
            out = !current;
            return true;
        }
        if (w[k] == "on" || w[k] == "off") {
            out = w[k] == "on";
            return true;
        }
        err(format("kvohost: expected on or off, not %s", printable(w[k]).c_str()));
        return false;
    }

    void run(const std::string& line)
    {
        std::vector<std::string> w = words(line);
        if (w.empty())
            return;
        const std::string& c = w[0];
        uint32_t n = 0, tag = 0;
        Value v;
        if (c == "help") {
            std::string help = kHelp;
            out(help.substr(0, help.size() - 1));  // without its last newline
        } else if (c == "quit" || c == "exit") {
            quit = true;
        } else if (c == "lines") {
            for (uint32_t num : host.lineNumbers()) {
                kvoLine* l = host.line(num);
                kvoLine* main = kvoGroupMainLine(l->group);
                TransportBytes b = host.lineBytes(num);
                out(format("line %u: %s flags=0x%X active=%d main=%s valCount=%u msgCount=%u bytesOut=%llu bytesIn=%llu",
                           num, host.lineRunning(num) ? "running" : "not running", kvoLineFlags(l),
                           host.lineActive(num) ? 1 : 0, main == l ? "yes" : "no", kvoLineValCount(l),
                           kvoLineMsgCount(l), (unsigned long long)b.written, (unsigned long long)b.read));
            }
            out(format("node: main server %s", (kvoNodeFlags(host.node()) & KVO_NODE_MAIN_SERVER) ? "yes" : "no"));
        } else if (c == "set") {
            if (w.size() < 4 || !lineArg(w, 1, n) || !parseU32(w[2], tag)) {
                err("kvohost: usage: set LINE TAG VALUE [FLAG [COT]]");
                return;
            }
            if (!valueArgs(w, 3, v))
                return;
            if (!host.setTagValue(n, tag, v))
                err(format("kvohost: line %u has no tag %u", n, tag));
        } else if (c == "route" || c == "command" || c == "answer") {
            if (w.size() < 3 || !parseU32(w[1], tag)) {
                err(format("kvohost: usage: %s TAG VALUE [FLAG [COT]]", c.c_str()));
                return;
            }
            if (!valueArgs(w, 2, v))
                return;
            // written now, as a tag of another line would be: that is its source time
            v.dt = v.dtcp = host.services()->TimeNow();
            uint8_t kind = c == "route" ? KVO_TAG_VALUE : c == "command" ? KVO_CMD_SOURCE : KVO_CMD_PASS;
            int reached = host.routeValue(tag, v, kind);
            out(format("kvohost: %d tag%s reached", reached, reached == 1 ? "" : "s"));
        } else if (c == "restart" || c == "stop" || c == "stats" || c == "autoconfig") {
            if (!lineArg(w, 1, n))
                return;
            uint8_t code = c == "restart" ? MSG_LINE_RESTART : c == "stop" ? MSG_LINE_STOP
                         : c == "stats" ? MSG_STATISTICS : MSG_AUTOCONFIG;
            host.sendMessage(n, code);
        } else if (c == "msg") {
            uint32_t code = 0;
            if (!lineArg(w, 1, n))
                return;
            if (w.size() < 3 || !parseU32(w[2], code) || code > 255) {
                err("kvohost: usage: msg LINE CODE [TEXT]");
                return;
            }
            host.sendMessage(n, uint8_t(code), rest(line, 3));
        } else if (c == "console") {
            if (!lineArg(w, 1, n))
                return;
            std::string text = rest(line, 2);
            if (text.empty()) {
                err("kvohost: usage: console LINE TEXT");
                return;
            }
            host.consoleCommand(n, text);
        } else if (c == "attach") {
            if (lineArg(w, 1, n))
                host.consoleCommand(n, "INFO");
        } else if (c == "detach") {
            if (lineArg(w, 1, n))
                host.detachMonitor(n);
        } else if (c == "main") {
            if (lineArg(w, 1, n))
                host.setMainLine(n);
        } else if (c == "mainserver") {
            bool on;
            if (onOff(w, 1, (kvoNodeFlags(host.node()) & KVO_NODE_MAIN_SERVER) != 0, on)) {
                host.setMainServer(on);
                out(format("kvohost: main server %s", on ? "on" : "off"));
            }
        } else if (c == "reserve") {
            bool on;
            if (!lineArg(w, 1, n))
                return;
            if (onOff(w, 2, (kvoGroupFlags(host.line(n)->group) & KVO_GROUP_WORK_ON_RESERVE) != 0, on)) {
                host.setWorkOnReserve(n, on);
                out(format("kvohost: work on reserve %s", on ? "on" : "off"));
            }
        } else if (c == "trace") {
            uint32_t a, b;
            if (!lineArg(w, 1, n))
                return;
            if (w.size() < 4 || !parseU32(w[2], a) || !parseU32(w[3], b)) {
                err("kvohost: usage: trace LINE LEVEL LEVEL2");
                return;
            }
            host.setTraceLevels(n, a, b);
        } else {
            err(format("kvohost: unknown command \"%s\" (help lists them)", printable(c).c_str()));
        }
    }
};

// The runner's byte counts from the environment: a plain decimal number within
// the row's range.  The least holds a log entry many times over (a plug-in's
// trace text is cut at 255 bytes); the most is what one output may hold in
// memory, or one log file on disk.
struct EnvBytes {
    const char* name;
    uint64_t lo, hi;
};
constexpr EnvBytes kOutputBufferEnv{"KVOHOST_OUTPUT_BUFFER", uint64_t(16) << 10, uint64_t(256) << 20};
constexpr EnvBytes kLogLimitEnv{"KVOHOST_LOG_LIMIT", uint64_t(16) << 10, uint64_t(64) << 30};

// Unset: true with out unchanged.  Anything but digits (a unit, an exponent,
// a sign, blanks, nothing) or a number out of range: false, with the message.
bool readEnvBytes(const EnvBytes& e, uint64_t& out, std::string& message)
{
    const char* v = getenv(e.name);
    if (!v)
        return true;
    const std::string s = v;
    bool ok = !s.empty() && s.size() <= 20 && s.find_first_not_of("0123456789") == std::string::npos;
    unsigned long long n = 0;
    if (ok) {
        errno = 0;
        n = strtoull(s.c_str(), nullptr, 10);
        ok = errno == 0 && n >= e.lo && n <= e.hi;
    }
    if (!ok) {
        message = format("%s=%s: a number of bytes from %llu to %llu expected (digits only)", e.name,
                         printable(s).c_str(), (unsigned long long)e.lo, (unsigned long long)e.hi);
        return false;
    }
    out = n;
    return true;
}

std::string defaultPluginDir(const char* argv0)
{
    if (const char* e = getenv("KVO_PLUGIN_DIR"))
        return e;
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string exe = n > 0 ? std::string(buf, size_t(n)) : std::string(argv0);
    size_t slash = exe.rfind('/');
    if (slash != std::string::npos) {
        std::string lib = exe.substr(0, slash) + "/../lib";
        if (access(lib.c_str(), F_OK) == 0)
            return lib;
    }
    return ".";
}

int cmdVersion(const std::vector<std::string>& args, const char* argv0)
{
    std::string plugin, dir;
    for (size_t i = 0; i < args.size(); ++i) {
        if (isHelp(args[i])) {
            usage(stdout);
            return 0;
        }
        if (args[i] == "--plugin-dir" && i + 1 < args.size())
            dir = args[++i];
        else if (plugin.empty() && args[i].compare(0, 2, "--") != 0)
            plugin = args[i];
        else {
            fprintf(stderr, "kvohost: unexpected argument %s\n", printable(args[i]).c_str());
            return 2;
        }
    }
    if (plugin.empty()) {
        usage(stderr);
        return 2;
    }
    try {
        std::string file = resolvePlugin(plugin, dir.empty() ? defaultPluginDir(argv0) : dir, ".");
        PluginVersion v = queryVersion(file);
        printf("%lld.%lld.%lld build %lld\n%s\n", (long long)v.major, (long long)v.minor, (long long)v.release,
               (long long)v.build, v.text.c_str());
        return 0;
    } catch (const ConfigError& e) {
        fprintf(stderr, "kvohost: %s\n", printable(e.what()).c_str());
        return 1;
    }
}

int cmdRun(const std::vector<std::string>& args, const char* argv0)
{
    std::string config, dir;
    double forSeconds = -1;
    int verbose = 4;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (isHelp(a)) {
            usage(stdout);
            fputs(kHelp, stdout);
            return 0;
        }
        if ((a == "--plugin-dir" || a == "--for" || a == "--verbose") && i + 1 >= args.size()) {
            fprintf(stderr, "kvohost: %s needs a value\n", a.c_str());
            return 2;
        }
        if (a == "--plugin-dir") {
            dir = args[++i];
        } else if (a == "--for") {
            char* end = nullptr;
            forSeconds = strtod(args[++i].c_str(), &end);
            if (*end || !(forSeconds > 0) || forSeconds > 1e7) {
                fprintf(stderr, "kvohost: --for needs a positive number of seconds, not %s\n", printable(args[i]).c_str());
                return 2;
            }
        } else if (a == "--verbose") {
            char* end = nullptr;
            long l = strtol(args[++i].c_str(), &end, 10);
            if (*end || l < 0 || l > 10) {
                fprintf(stderr, "kvohost: --verbose needs a level 0..10, not %s\n", printable(args[i]).c_str());
                return 2;
            }
            verbose = int(l);
        } else if (config.empty() && a.compare(0, 2, "--") != 0) {
            config = a;
        } else {
            fprintf(stderr, "kvohost: unexpected argument %s\n", printable(a).c_str());
            return 2;
        }
    }
    if (config.empty()) {
        usage(stderr);
        return 2;
    }
    Options opts;
    opts.pluginDir = dir.empty() ? defaultPluginDir(argv0) : dir;
    opts.verbosity = verbose;
    opts.echo = true;
    opts.out = stdout;
    opts.keepRecords = 1000;  // a long run keeps only the latest records
    opts.passiveLinesTakeMessages = false;  // nobody here serves a line in-process
    // refused before anything starts, as a bad configuration is
    uint64_t outputBuffer = 0, logLimit = 0;
    std::string bad;
    if (!readEnvBytes(kOutputBufferEnv, outputBuffer, bad) || !readEnvBytes(kLogLimitEnv, logLimit, bad)) {
        fprintf(stderr, "kvohost: %s\n", bad.c_str());
        return 1;
    }
    opts.outputBuffer = size_t(outputBuffer);
    opts.logLimit = logLimit;
    // SIGINT and SIGTERM stay blocked in every thread (the host's and the
    // plug-ins' inherit this mask) and are taken only while the console loop
    // waits below: a signal reaches that wait, never a line thread busy in
    // its own calls, and one that comes during the start is not lost.
    sigset_t finishing, waitMask;
    sigemptyset(&finishing);
    sigaddset(&finishing, SIGINT);
    sigaddset(&finishing, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &finishing, &waitMask);
    sigdelset(&waitMask, SIGINT);
    sigdelset(&waitMask, SIGTERM);
    std::unique_ptr<Host> host;
    try {
        host = Host::fromFile(config, opts);
    } catch (const ConfigError& e) {
        fprintf(stderr, "kvohost: %s\n", printable(e.what()).c_str());
        return 1;
    }

    if (pipe2(g_sigPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        perror("kvohost: pipe");
        return 1;
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // one line after another, so that a server line of the file listens before
    // a client line after it connects (no refused first attempt); a signal
    // still blocked here stops the start, and the loop below takes it
    int started = host->start(5000, [] {
        sigset_t pending;
        if (sigpending(&pending) != 0)
            return false;
        return sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1;
    });
    host->print(stdout, format("kvohost: %d of %zu lines running (help lists the commands)", started,
                               host->lineNumbers().size()));

    Console console{*host};
    auto end = std::chrono::steady_clock::now() +
               std::chrono::milliseconds(forSeconds > 0 ? int64_t(forSeconds * 1000) : 0);
    bool stdinOpen = true;
    std::string pending;
    constexpr size_t kMaxCommand = 65536;  // a longer console line is dropped whole
    bool dropping = false;
    const char* why = "quit";
    for (;;) {
        int timeout = -1;
        if (forSeconds > 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                why = "time is up";
                break;
            }
            timeout = int(std::min<int64_t>(left.count(), 1000));
        }
        pollfd fds[2] = {{g_sigPipe[0], POLLIN, 0}, {stdinOpen ? 0 : -1, POLLIN, 0}};
        timespec ts{timeout / 1000, long(timeout % 1000) * 1000000L};
        int r = ppoll(fds, 2, timeout < 0 ? nullptr : &ts, &waitMask);
        if (r < 0 && errno != EINTR) {
            perror("kvohost: poll");
            break;
        }
        if (fds[0].revents & POLLIN) {
            why = "signal";
            break;
        }
        if (stdinOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            char buf[4096];
            ssize_t n = read(0, buf, sizeof buf);
            if (n <= 0) {
                stdinOpen = false;  // no console: keep running until a signal or --for
                continue;
            }
            pending.append(buf, size_t(n));
            size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                std::string cmd = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                if (dropping) {  // the end of a line too long to take
                    dropping = false;
                    continue;
                }
                if (!cmd.empty() && cmd.back() == '\r')
                    cmd.pop_back();
                console.run(cmd);
                if (console.quit)
                    break;
            }
            if (console.quit)
                break;
            if (pending.size() > kMaxCommand) {
                host->print(stderr, format("kvohost: console line longer than %zu bytes dropped", kMaxCommand));
                pending.clear();
                dropping = true;
            }
        }
    }
    host->print(stdout, format("kvohost: %s, finishing the lines", why));
    if (!host->stop(10000)) {
        host->print(stderr, "kvohost: some lines did not end after their finish flag");
        host->flushOutput(2000);
        _exit(3);
    }
    host->print(stdout, "kvohost: done");
    host.reset();  // writes what is left, giving up on a reader that never reads
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        usage(stderr);
        return 2;
    }
    std::string cmd = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    if (cmd == "run")
        return cmdRun(args, argv[0]);
    if (cmd == "version")
        return cmdVersion(args, argv[0]);
    if (cmd == "help" || isHelp(cmd)) {
        usage(stdout);
        fputs(kHelp, stdout);
        return 0;
    }
    fprintf(stderr, "kvohost: unknown command %s\n", printable(cmd).c_str());
    usage(stderr);
    return 2;
}
