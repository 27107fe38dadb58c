// Logs, printed lines and observation: the line and node log services, the
// clocks they stamp with, and the harness's records of tag writes, log entries
// and messages with their bounded waits.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "HostImpl.h"

namespace kvohost {

// ---- clocks ----------------------------------------------------------------
int64_t steadyMs()
{
    // Monotonic milliseconds; the nanoseconds are truncated, not rounded.
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Truncated to whole milliseconds, for example 12.3456789 s becomes 12.345.
double wallSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // millisecond resolution, as the DT scale of the records
    return double(int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000) / 1000.0;
}

// Local time of day as HH:MM:SS.mmm, with the fraction rounded to the nearest millisecond and kept
// below 1000.
std::string clockText(double t)
{
    time_t s = time_t(t);
    tm lt;
    localtime_r(&s, &lt);
    char buf[32];
    snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", lt.tm_hour, lt.tm_min, lt.tm_sec,
             int((t - double(s)) * 1000.0 + 0.5) % 1000);
    return buf;
}

std::string isoTimeText(double t)
{
    // Zero, non-finite values and magnitudes above 1e13 seconds print as "-".
    if (t == 0 || !std::isfinite(t) || std::fabs(t) > 1e13)
        return "-";
    int64_t ms = std::llround(t * 1000.0);
    // Floor division keeps the millisecond part positive before the epoch: t = -1.5 gives ms
    // -1500, sec -2 and msPart 500.
    int64_t sec = ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
    int msPart = int(ms - sec * 1000);
    time_t s = time_t(sec);
    tm lt;
    if (!localtime_r(&s, &lt))
        return "-";
    // The UTC offset comes from tm_gmtoff; for example 19800 seconds prints +05:30.
    long off = lt.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    char buf[64];
    snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02ld:%02ld", lt.tm_year + 1900, lt.tm_mon + 1,
             lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec, msPart, sign, off / 3600, off / 60 % 60);
    return buf;
}

// ---- log entries and printed lines ----------------------------------------------
void Impl::addLog(bool isNode, uint32_t line, int level, const char* source, const char* text)
{
    // Callers hold mu (both trace services lock it). Every entry takes the next number of the
    // shared sequence and is kept whatever the verbosity; only printing to logFile depends on
    // level <= verbosity.
    LogEntry e;
    e.seq = ++seq;
    e.time = wallSeconds();
    e.node = isNode;
    e.line = line;
    e.level = level;
    e.source = source ? source : "";
    e.text = text ? text : "";
    if (logFile && level <= verbosity) {
        std::string where = isNode ? std::string("node") : "line " + std::to_string(line);
        std::string text = clockText(e.time) + " " + where + " L" + std::to_string(level);
        if (!e.source.empty())
            text += " [" + e.source + "]";
        out.put(fileno(logFile), text + " " + e.text);
    }
    logs.push_back(std::move(e));
    trim(logs);
    // Wakes waitRecord and waitUntil waiters.
    cv.notify_all();
}

void Impl::echo(const std::string& s)
{
    // Prints only when echo is on and an output stream is set.
    if (opts.echo && opts.out)
        out.put(fileno(opts.out), clockText(wallSeconds()) + " " + s);
}

void Host::print(FILE* f, const std::string& line)
{
    if (f)
        d->out.put(fileno(f), line);
}

bool Host::flushOutput(int ms)
{
    return d->out.drain(ms);
}

// ---- services ------------------------------------------------------------------
void svcLineTrace(kvoLine* line, int level, const char* source, const char* text, int, int)
{
    ServiceCall call;
    auto [h, ls] = lookup<LineSide>(line);
    if (!h)
        h = currentHost();
    if (!h)
        return;
    std::lock_guard<std::mutex> g(h->mu);
    h->addLog(false, ls ? ls->number : 0, level, source, text);
}

void svcNodeTrace(kvoNode* node, int level, const char* source, const char* text)
{
    ServiceCall call;
    auto [h, side] = lookup<NodeSide>(node);
    (void)side;
    if (!h)
        h = currentHost();
    if (!h)
        return;
    std::lock_guard<std::mutex> g(h->mu);
    h->addLog(true, 0, level, source, text);
}

// ---- observation ------------------------------------------------------------------
uint64_t Host::seq() const
{
    std::lock_guard<std::mutex> g(d->mu);
    return d->seq;
}

namespace {

// Waits on the host's condition until some record after `since` matches.
template <class R, class P>
bool waitRecord(Impl& h, const std::deque<R>& q, P pred, int ms, R* out, uint64_t since)
{
    // Scans the records numbered above checked, oldest first. After each scan, checked moves up to
    // the host's latest sequence number, so a wake only looks at newer records. On timeout, one
    // last scan runs. A negative ms means one scan with no wait. Records already removed by trim
    // are not seen. Spurious wakes only cause another scan.
    std::unique_lock<std::mutex> lk(h.mu);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
    uint64_t checked = since;
    for (;;) {
        // in order, from the oldest unchecked record
        for (const R& r : q) {
            if (r.seq <= checked)
                continue;
            if (pred(r)) {
                if (out)
                    *out = r;
                return true;
            }
        }
        checked = std::max(checked, h.seq);
        if (h.cv.wait_until(lk, deadline) == std::cv_status::timeout) {
            for (const R& r : q)
                if (r.seq > checked && pred(r)) {
                    if (out)
                        *out = r;
                    return true;
                }
            return false;
        }
    }
}

}  // namespace

bool Host::waitTagWrite(uint32_t line, uint32_t tagId, std::function<bool(const Value&)> pred, int ms, Value* out,
                        uint64_t since)
{
    TagWriteRecord r;
    bool ok = waitRecord(*d, d->writes, [&](const TagWriteRecord& w) {
        // A null pred accepts any write to that tag on that line.
        return w.line == line && w.tagId == tagId && (!pred || pred(w.value));
    }, ms, &r, since);
    if (ok && out)
        *out = r.value;
    return ok;
}

bool Host::waitLog(const std::string& substring, int ms, LogEntry* out, uint64_t since)
{
    return waitRecord(*d, d->logs, [&](const LogEntry& e) { return e.text.find(substring) != std::string::npos; },
                      ms, out, since);
}

bool Host::waitLog(std::function<bool(const LogEntry&)> pred, int ms, LogEntry* out, uint64_t since)
{
    return waitRecord(*d, d->logs, [&](const LogEntry& e) { return pred(e); }, ms, out, since);
}

bool Host::waitMessage(std::function<bool(const Message&)> pred, int ms, Message* out, uint64_t since)
{
    return waitRecord(*d, d->messages, [&](const Message& m) { return pred(m); }, ms, out, since);
}

bool Host::waitMonitor(uint8_t code, const std::string& substring, int ms, Message* out, uint64_t since)
{
    return waitRecord(*d, d->messages, [&](const Message& m) {
        // Only messages to the monitor with the given code match; an empty substring matches any
        // text.
        return m.to == kMonitor && m.code == code && m.text.find(substring) != std::string::npos;
    }, ms, out, since);
}

bool Host::waitUntil(std::function<bool()> pred, int ms)
{
    // pred is evaluated without mu held, so it may call Host methods that lock. The wait wakes on
    // notify or at most every 5 ms, so conditions that nothing signals are still polled. At the
    // deadline pred gets one last check.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
    for (;;) {
        if (pred())
            return true;
        std::unique_lock<std::mutex> lk(d->mu);
        auto next = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
        d->cv.wait_until(lk, next);
        lk.unlock();
        if (std::chrono::steady_clock::now() >= deadline)
            return pred();
    }
}

std::vector<TagWriteRecord> Host::tagWrites() const
{
    std::lock_guard<std::mutex> g(d->mu);
    // The records are copied under the lock, so the caller gets a consistent snapshot.
    return {d->writes.begin(), d->writes.end()};
}

std::vector<LogEntry> Host::logs() const
{
    std::lock_guard<std::mutex> g(d->mu);
    return {d->logs.begin(), d->logs.end()};
}

std::vector<Message> Host::messages() const
{
    std::lock_guard<std::mutex> g(d->mu);
    return {d->messages.begin(), d->messages.end()};
}

void Host::clearObservations()
{
    std::lock_guard<std::mutex> g(d->mu);
    // seq is not reset, so later records keep higher numbers and existing since values stay valid.
    d->writes.clear();
    d->logs.clear();
    d->messages.clear();
}

Counters Host::counters() const
{
    std::lock_guard<std::mutex> g(d->mu);
    // The retired count is taken after reclaim has run.
    d->reclaim();
    Counters c = d->counters;
    c.retired = d->retired.size();
    return c;
}

}  // namespace kvohost
