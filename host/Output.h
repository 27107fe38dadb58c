// Printed output of a host (standard output, standard error, the log file):
// callers queue whole lines and one writer thread writes them, so that a reader
// who stops reading never blocks a line or the console.
#ifndef KVOHOST_OUTPUT_H
#define KVOHOST_OUTPUT_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace kvohost {

class Output {
public:
    // capBytes: what may wait to be written; a line beyond it is dropped, and
    // the writer puts "kvohost: N lines dropped" where the dropped lines were.
    explicit Output(size_t capBytes = size_t(1) << 20);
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

private:
    struct Entry {
        int fd;
        std::string text;   // with its '\n'; empty for a drop marker
        uint64_t drops;     // a drop marker: that many lines were dropped here
    };
    void run();
    bool writeAll(int fd, const std::string& text);

    const size_t cap_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Entry> queue_;
    size_t bytes_ = 0;
    uint64_t dropped_ = 0;
    bool writing_ = false;   // the writer holds an entry it has taken
    bool stop_ = false;
    int64_t giveUpAt_ = 0;   // steady ms after which finish() drops what is left
    std::thread writer_;
};

}  // namespace kvohost

#endif
