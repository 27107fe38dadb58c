// The host's printed output: a reader that stops reading costs only its own
// lines, dropped with a report where they were; nobody who prints waits.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "Output.h"
#include "test_net_util.h"

namespace {

// Reads until the text contains `what` or ms passed.
std::string readUntil(int fd, const std::string& what, int ms)
{
    std::string got;
    int64_t end = testnet::nowMs() + ms;
    while (got.find(what) == std::string::npos && testnet::nowMs() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0)
            continue;
        char buf[65536];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        got.append(buf, size_t(n));
    }
    return got;
}

struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() { EXPECT_EQ(::pipe2(fd, O_CLOEXEC), 0); }
    ~Pipe()
    {
        for (int f : fd)
            if (f >= 0)
                ::close(f);
    }
};

TEST(HostOutput, AReaderThatStopsReadingCostsOnlyItsOwnLines)
{
    Pipe stalled, read;
    kvohost::Output out(64 * 1024);
    const std::string pad(60, 'x');
    // the stalled pipe takes 64 KiB, the queue 64 KiB more; every put returns at once
    for (int i = 0; i < 20000; ++i)
        out.put(stalled.fd[1], "line " + std::to_string(i) + " " + pad);
    // another reader, meanwhile, gets every line of its own
    for (int i = 0; i < 1000; ++i)
        out.put(read.fd[1], "other " + std::to_string(i));
    std::string other = readUntil(read.fd[0], "other 999\n", 5000);
    EXPECT_EQ(std::count(other.begin(), other.end(), '\n'), 1000);
    uint64_t dropped = out.dropped();
    EXPECT_GT(dropped, 10000u);

    // read at last: the lines kept, in order, with a report where lines were
    // dropped (one for each run of drops), then new lines
    std::string got = readUntil(stalled.fd[0], " lines dropped\n", 5000);
    out.put(stalled.fd[1], "after the drops");
    got += readUntil(stalled.fd[0], "after the drops\n", 5000);
    EXPECT_EQ(got.compare(0, 7, "line 0 "), 0);
    uint64_t kept = 0, reported = 0;
    int last = -1;
    size_t p = 0;
    for (size_t nl; (nl = got.find('\n', p)) != std::string::npos; p = nl + 1) {
        std::string ln = got.substr(p, nl - p);
        if (ln.compare(0, 5, "line ") == 0) {
            int n = std::stoi(ln.substr(5));
            EXPECT_GT(n, last);
            last = n;
            ++kept;
        } else if (ln.compare(0, 9, "kvohost: ") == 0) {
            reported += std::stoull(ln.substr(9));
            EXPECT_NE(ln.find(" lines dropped"), std::string::npos);
        } else {
            EXPECT_EQ(ln, "after the drops");
        }
    }
    EXPECT_GT(reported, 0u);
    EXPECT_EQ(reported, dropped);
    EXPECT_EQ(kept + dropped, 20000u);
    EXPECT_TRUE(out.drain(2000));
}

// A reader that never reads again does not hold the end up beyond its budget.
TEST(HostOutput, FinishGivesUpOnAReaderThatNeverReads)
{
    Pipe stalled;
    kvohost::Output out(1 << 20);
    for (int i = 0; i < 5000; ++i)
        out.put(stalled.fd[1], std::string(100, 'y'));
    int64_t t = testnet::nowMs();
    out.finish(300);
    EXPECT_LT(testnet::nowMs() - t, 3000);
    EXPECT_GT(out.dropped(), 0u);
}

}  // namespace
