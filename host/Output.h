// Printed output of a host (standard output, standard error, the log file):
// callers queue whole lines and one writer thread writes them, so that a reader
// who stops reading never blocks a line or the console, nor the other outputs.
#ifndef KVOHOST_OUTPUT_H
#define KVOHOST_OUTPUT_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace kvohost {

class Output {
public:
    // capBytes: what may wait to be written to one descriptor; a line beyond it
    // is dropped, and "kvohost: N lines dropped" is written where it would have been.
    static constexpr size_t kDefaultCap = size_t(256) << 10;
    explicit Output(size_t capBytes = kDefaultCap);
    ~Output();  // finish(2000)
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // Queues one line (a '\n' is added) for the descriptor; never blocks.
    void put(int fd, const std::string& line);
    // True once everything queued so far is written (or given up), within ms.
    bool drain(int ms);
    // Writes what it can within ms, drops the rest and ends the writer.
    void finish(int ms);
    uint64_t dropped() const;  // lines dropped so far
    void setCapacity(size_t capBytes);  // from now on (0: the default)
    // Caps the file at path, written through fd: before a line would take it
    // past limitBytes it is renamed to path + ".1" (replacing the one before)
    // and written anew on the same descriptor.  A line longer than the limit
    // still goes whole into a fresh file.  Set before the first line for fd.
    void rotate(int fd, const std::string& path, uint64_t limitBytes);

private:
    struct Entry {
        std::string text;   // with its '\n'; empty for a drop marker
        uint64_t drops;     // a drop marker: that many lines were dropped here
    };
    // One descriptor's queue and how the writer reaches it without blocking.
    struct Dest {
        std::deque<Entry> queue;
        size_t bytes = 0;     // text waiting, drop markers not counted
        std::string pending;  // the part of the front entry not yet written
        bool started = false; // the front entry is being written (pending holds its rest)
        int wfd = -1;         // descriptor written to (-1: not set up yet)
        bool ownWfd = false;  // a non-blocking reopen the writer closes
        bool socket = false;
        bool regular = false; // a file never makes a writer wait
        bool failed = false;  // the descriptor failed: its lines are dropped
        bool writable = false; // without an own open: poll saw room for PIPE_BUF bytes
        std::string rotatePath;  // a capped file: its name
        uint64_t limit = 0;      // and its size limit (0: no cap)
        uint64_t fileBytes = 0;  // its size as written
        bool waitsFirst() const { return !ownWfd && !regular && !socket; }
    };
    void run();
    void setUp(int fd, Dest& d);
    // Writes from the front of d's queue, the lock released around each write;
    // false once the descriptor takes no more for now.
    bool writeSome(Dest& d, std::unique_lock<std::mutex>& lk);
    // Moves a capped file aside and opens it anew on its descriptor.
    static void rotateFile(Dest& d);
    bool idleLocked() const;

    size_t cap_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::map<int, Dest> dests_;
    uint64_t dropped_ = 0;
    bool stop_ = false;
    int64_t giveUpAt_ = 0;  // steady ms after which finish() drops what is left
    int wakeFd_ = -1;
    bool sleeping_ = false;  // the writer waits in poll: a put wakes it
    std::thread writer_;
};

}  // namespace kvohost

#endif
