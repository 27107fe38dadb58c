// The host stand-in: builds the node, groups, lines, devices, tags and property
// sets from a JSON configuration, serves the service table to the plug-ins it
// loads with dlopen, runs one thread per line and lets a runner or a test watch
// and steer everything the lines do.
//
// Configuration (JSON).  Object keys keep their file order (property order is
// what PropGetAt/PropNameAt enumerate), and a number written with a fraction or
// exponent ("1.0", "2e3") is a double while one without is an integer:
//
// {
//   "node": { "mainServer": true, "traceLevel": 4, "traceLevel2": 0,
//             "log": "stderr" },                    // "stdout", "none" or a file path
//   "groups": [ {
//     "workOnReserve": false,                       // group flag 0x01
//     "mainLine": 1,                                // optional; without it the first
//                                                   // line that reports active becomes main
//     "lines": [ {
//       "number": 1, "plugin": "KvoOrv101",         // file name, lib<name>.so.1 or a path;
//                                                   // no plugin: a passive line
//       "priority": 0, "traceLevel": 4, "traceLevel2": 0,
//       "properties": { "driver": "TcpClient", "port": 2404, "t0": 3000.0, "bUTC": true },
//       "tagList1": [10], "tagList2": [], "tagList3": [], "tagList4": [],   // tag ids of this line
//       "devices": [ {
//         "properties": { "linkAddress": 1 },         // null: a device without handle (0)
//         "tags": [ { "id": 10, "kind": "value",    // value|pass|cmdSource|cmdPass or 0..3
//                     "flags": 64, "properties": { "no": 100 },
//                     "links": [11], "source": [1, 2, 3, 4, 5],   // TagFindBySource key
//                     "value": 1.5 } ] } ]      // or {"value": .., "flag": .., "cot": ..}
//     } ] } ]
// }
//
// Keys starting with "_" are comments.  Unknown keys, wrong types, duplicate line
// numbers, duplicate tag ids on one line, duplicate property names, unresolved tag
// references and unusable plug-ins are ConfigErrors.
//
// Routing, as the host does it between lines: a value written (TagWrite) on a tag
// of kind value reaches the pass tags of the same id on the other lines; one on a
// command-source tag (a command the line forwards) reaches the command-pass tags;
// one on a command-pass tag (the answer, cot 10/11) reaches the command-source
// tags.  Every tag reached takes the value as its current one and its line gets it
// queued for RouterGet (valCount), which ends the line's LineWait.
//
// The monitor is a pseudo-line (number kMonitor) that sends messages to lines and
// receives what they send it (MsgSend with the monitor as target is recorded).
//
// Tag values are never rewritten: every new value (TagWrite, routing, setTagValue)
// is a fresh record swapped into the tag (kvoTagValue), and the one it replaces is
// freed once every thread that may read it has passed a service call.  A record
// read through a tag or handed out by TagValue stays as it is up to the end of the
// reader's next service call; VariantClear and VariantSetText refuse it.
#ifndef KVOHOST_HOST_H
#define KVOHOST_HOST_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "kvoMod.h"

namespace kvohost {

// Bad configuration: unreadable or malformed file (with line and column), wrong
// types, duplicates, unknown or unusable plug-in.
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A host-side copy of a value record (texts of TYPE 4 and 5 as std::string).
struct Value {
    uint8_t type = KVO_TYPE_UNDEF;
    uint8_t b = 0;        // TYPE 1
    int64_t i = 0;        // TYPE 2
    double d = 0;         // TYPE 3
    std::string text;     // TYPE 4 and 5
    double dt = 0;
    double dtcp = 0;
    uint32_t flag = 0;
    uint8_t cot = 0;

    // Stamped with the current time in DT and DTCP.
    static Value boolean(bool v);
    static Value integer(int64_t v);
    static Value real(double v);
    static Value str(const std::string& v);
    Value& withFlag(uint32_t f) { flag = f; return *this; }
    Value& withCot(uint8_t c) { cot = c; return *this; }

    static Value from(const kvoVariant* v);  // null gives an empty value
    double number() const;                   // TYPE 1, 2, 3; 0 otherwise
    std::string toString() const;            // readable, e.g. "1.5 (double) flag=0x0 cot=0"
};

struct TagWriteRecord {
    uint64_t seq = 0;
    uint32_t line = 0;     // number of the tag's line
    uint32_t tagId = 0;
    uint8_t kind = 0;
    Value value;
};

struct LogEntry {
    uint64_t seq = 0;
    double time = 0;
    bool node = false;     // node log, else line log
    uint32_t line = 0;     // line number for line log entries
    int level = 0;
    std::string source;
    std::string text;
};

// A message sent with MsgSend (by a plug-in) to a line or to the monitor.
struct Message {
    uint64_t seq = 0;
    uint32_t from = 0;     // number of the sending line, kNoSender without one
    uint32_t to = 0;       // target line number or kMonitor
    uint8_t code = 0;
    std::string text;
    bool hasValue = false;
    Value value;
};

// Value records the host handed out and got back.
struct Counters {
    uint64_t variantsNew = 0;     // VariantNew
    uint64_t variantsNewFreed = 0;
    uint64_t routerHanded = 0;    // RouterGet
    uint64_t routerFreed = 0;
    uint64_t messageHanded = 0;   // MsgReceive values
    uint64_t messageFreed = 0;
    uint64_t badFrees = 0;        // VariantFree of a record the host did not hand out
    uint64_t refusedChanges = 0;  // VariantClear/VariantSetText of a record it did not hand out
    uint64_t retired = 0;         // replaced tag values not yet freed (a line may still read them)
    uint64_t live() const
    {
        return variantsNew + routerHanded + messageHanded - variantsNewFreed - routerFreed - messageFreed;
    }
};

// Bytes one transport carried: what DriverWrite took and DriverRead gave, the
// protocol's frames and everything else alike.
struct TransportBytes {
    int kind = 0;           // as created: 2 TCP client .. 5 serial, plus 16 for a main transport
    uint64_t written = 0;
    uint64_t read = 0;
};

constexpr uint32_t kMonitor = 0xFFFF;        // number of the monitor pseudo-line
constexpr uint32_t kNoSender = 0xFFFFFFFFu;  // a message without sender

struct Options {
    std::string pluginDir;     // where plug-ins named by file name are found ("" = ".")
    int verbosity = -1;        // print log entries with level <= verbosity; -1: from
                               // KVOHOST_VERBOSE (0 when unset: print nothing)
    bool echo = false;         // print tag writes and monitor messages to `out`
    FILE* out = stdout;
    uint32_t tickOffset = 0;   // added to GetTicks (lets a run start near the wrap)
    size_t keepRecords = 0;    // tag writes, logs and messages kept for observation; 0: all
    // A line without a plug-in takes messages, for a test that serves it in-process;
    // off (the runner), a message to a line that runs nothing is refused and logged.
    bool passiveLinesTakeMessages = true;
    // Printed lines that may wait for one output (stdout, stderr, the log file)
    // before further ones are dropped; 0: 256 KiB.
    size_t outputBuffer = 0;
    // A log file the configuration names grows to this many bytes, then is
    // renamed to "<file>.1" (one older file kept) and begun anew; 0: 16 MiB.
    uint64_t logLimit = 0;
};

struct PluginVersion {
    int64_t major = 0, minor = 0, release = 0, build = 0;
    std::string text;
};

// The file a plug-in name resolves to: a name with '/' as given (relative to
// baseDir when not absolute), else the first of dir/name, dir/lib<name>.so.1,
// dir/lib<name>.so, dir/<name>.so that exists.  ConfigError when none exists.
std::string resolvePlugin(const std::string& name, const std::string& dir, const std::string& baseDir = "");
// Loads the plug-in and calls KvoVersion; ConfigError when it cannot.
PluginVersion queryVersion(const std::string& path);

// Clocks of the plug-ins in a test build.  Each plug-in that exports the
// frame's hook KvoTestTimeSeams gets, when the host loads it, clocks that call
// the functions set here (any of them null: the system's).  A test sets them
// for the time it runs and sets them back to {} after; it never sets the
// machine's clock.
struct TimeSeams {
    int64_t (*realtimeMs)() = nullptr;                  // wall clock, ms since 1970
    int64_t (*monotonicMs)() = nullptr;                 // deadline clock, ms
    bool (*setClock)(const struct timespec*) = nullptr; // what setting the clock does
};
void setTimeSeams(const TimeSeams& seams);
// Hands the host's clocks to a loaded plug-in (nothing when it has no hook).
void installTimeSeams(void* pluginHandle);

class Host {
public:
    // Parse, build the records and dlopen every plug-in; ConfigError on bad input.
    static std::unique_ptr<Host> fromFile(const std::string& path, Options opts = {});
    static std::unique_ptr<Host> fromText(const std::string& json, Options opts = {});
    // stop(10000), then frees everything; a line that does not end after its finish
    // flag aborts the process (its records cannot be freed under it)
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // ---- records ----
    kvoSrvInterface* services();
    kvoNode* node();
    kvoLine* line(uint32_t number);           // null when unknown; kMonitor gives the monitor
    kvoLine* monitor();
    kvoTag* tag(uint32_t line, uint32_t id);  // null when unknown
    kvoTag* findTag(uint32_t id);             // first of the chain, as TagFind
    std::vector<uint32_t> lineNumbers() const;  // configured lines in file order
    kvoPropHandle properties(uint32_t line);    // the line's handle

    // ---- running ----
    // KvoInit for every line with a plug-in, then one thread each running KvoRun.
    // Returns the number of lines started (KvoInit non-null).  With settleMs, the
    // lines run in file order, each once the one before it has opened its
    // transport, waited or ended (at most settleMs later): a server line listens
    // before a client line after it in the file tries to connect.  Once
    // stopAsked returns true (asked between the lines and while one settles)
    // no further line is initialised or run: a finish during the start
    // (stop) waits for no line still to come.
    int start(int settleMs = 0, std::function<bool()> stopAsked = nullptr);
    bool initLine(uint32_t number);   // KvoInit only; true when it returned an object
    bool runLine(uint32_t number);    // KvoRun on a thread for a line initLine accepted
    bool startLine(uint32_t number) { return initLine(number) && runLine(number); }
    // Sets finish (0x08) on every line, wakes them and joins; false when some run
    // did not end within ms.
    bool stop(int ms = 5000);
    bool lineRunning(uint32_t number) const;   // KvoRun entered and not returned
    bool waitLineEnded(uint32_t number, int ms);

    // ---- observation (every wait bounded; `since` skips records up to that seq) ----
    uint64_t seq() const;  // sequence number of the latest record
    bool waitTagWrite(uint32_t line, uint32_t tagId, std::function<bool(const Value&)> pred, int ms,
                      Value* out = nullptr, uint64_t since = 0);
    bool waitTagWrite(uint32_t line, uint32_t tagId, int ms, Value* out = nullptr, uint64_t since = 0)
    {
        return waitTagWrite(line, tagId, nullptr, ms, out, since);
    }
    bool waitLog(const std::string& substring, int ms, LogEntry* out = nullptr, uint64_t since = 0);
    bool waitLog(std::function<bool(const LogEntry&)> pred, int ms, LogEntry* out = nullptr, uint64_t since = 0);
    bool waitMessage(std::function<bool(const Message&)> pred, int ms, Message* out = nullptr, uint64_t since = 0);
    // A message to the monitor with that code whose text contains the substring.
    bool waitMonitor(uint8_t code, const std::string& substring, int ms, Message* out = nullptr, uint64_t since = 0);
    // Wait for any condition; re-checked on every record and every few ms.
    bool waitUntil(std::function<bool()> pred, int ms);
    std::vector<TagWriteRecord> tagWrites() const;
    std::vector<LogEntry> logs() const;
    std::vector<Message> messages() const;
    void clearObservations();
    Counters counters() const;

    // ---- control ----
    // A message to a line, from the monitor (default), another line or none; an
    // empty text arrives as "", a longer one is cut to 127 bytes.
    void sendMessage(uint32_t line, uint8_t code, const std::string& text = {}, uint32_t from = kMonitor,
                     const Value* value = nullptr);
    void consoleCommand(uint32_t line, const std::string& text) { sendMessage(line, MSG_MON_COMMAND, text, kMonitor); }
    void detachMonitor(uint32_t line) { sendMessage(line, MSG_MON_COMMAND, {}, kNoSender); }
    // As if a tag of kind `asKind` with this id on another line was written:
    // KVO_TAG_VALUE reaches the pass tags, KVO_CMD_SOURCE the command-pass tags,
    // KVO_CMD_PASS (an answer) the command-source tags.  Returns the tags reached.
    int routeValue(uint32_t tagId, const Value& v, uint8_t asKind = KVO_TAG_VALUE);
    int routeCommand(uint32_t tagId, const Value& v) { return routeValue(tagId, v, KVO_CMD_SOURCE); }
    int routeAnswer(uint32_t tagId, const Value& v) { return routeValue(tagId, v, KVO_CMD_PASS); }
    // Sets the tag's current value (TagValue) without routing; false when unknown.
    bool setTagValue(uint32_t line, uint32_t tagId, const Value& v);
    // The group of that line gets it as main line; 0 (or an unknown number) clears
    // the main line of the group of `groupOf`.
    bool setMainLine(uint32_t line);
    void clearMainLine(uint32_t groupOf);
    void setMainServer(bool on);
    void setWorkOnReserve(uint32_t groupOf, bool on);
    void setLineFlag(uint32_t line, uint32_t mask, bool on);
    void setTraceLevels(uint32_t line, uint32_t level, uint32_t level2);
    void setNodeTraceLevels(uint32_t level, uint32_t level2);
    bool lineActive(uint32_t line) const;   // last LineSetActive report
    // The transports a line created, in creation order, with their byte counts
    // (they count on while the line runs); lineBytes sums them (kind 0).
    std::vector<TransportBytes> transportBytes(uint32_t line) const;
    TransportBytes lineBytes(uint32_t line) const;

    // ---- printed output ----
    // Log entries up to the verbosity, tag writes and monitor messages (echo) and
    // what print() is given are written by one writer thread through a bounded
    // buffer: a reader that stops reading never blocks a line.  When the buffer
    // is full, lines are dropped and "kvohost: N lines dropped" takes their place.
    void print(FILE* f, const std::string& line);  // one line, '\n' added
    bool flushOutput(int ms);                      // everything so far written, within ms

    struct Impl;

private:
    explicit Host(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> d;
};

}  // namespace kvohost

#endif
