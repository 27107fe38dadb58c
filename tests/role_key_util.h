// The key that picks a line's role or mode, at a value that names none: the
// built plug-in, started by the host, traces it once at level 2 with the value
// and the role it takes, and runs on; a known value gives no such trace.
#ifndef ROLE_KEY_UTIL_H
#define ROLE_KEY_UTIL_H

#include <string>

#include <gtest/gtest.h>

#include "Host.h"
#include "kvoMod.h"

namespace keytest {

// One value of the key and what the line makes of it.
struct RoleRow {
    std::string value;   // the key's text
    std::string trace;   // the level-2 trace it gives; empty: none
    int role;            // the role or mode the protocol object takes
};

// The line n of config started by the host from the built plug-in: it writes
// row.trace at level 2 exactly once (with none: no level-2 entry that
// contains `unknown`), answers a console command and runs on.
inline void RunsWithRoleTrace(const std::string& config, uint32_t n, const RoleRow& row, const std::string& unknown,
                              const kvohost::Options& opts)
{
    auto h = kvohost::Host::fromText(config, opts);
    ASSERT_TRUE(h);
    ASSERT_TRUE(h->startLine(n));
    if (!row.trace.empty()) {
        EXPECT_TRUE(h->waitLog(
            [&](const kvohost::LogEntry& l) { return l.level == KVO_TRACE_ERROR && l.text == row.trace; }, 30000));
    }
    // its loop goes on: a console command is answered
    h->consoleCommand(n, "DBG");
    EXPECT_TRUE(h->waitMonitor(MSG_MON_DEBUG, "", 30000));
    EXPECT_TRUE(h->lineRunning(n));
    size_t traced = 0, other = 0;
    for (const kvohost::LogEntry& l : h->logs()) {
        if (l.level != KVO_TRACE_ERROR)
            continue;
        if (!row.trace.empty() && l.text == row.trace)
            ++traced;
        else if (l.text.find(unknown) != std::string::npos)
            ++other;
    }
    EXPECT_EQ(traced, row.trace.empty() ? 0u : 1u);
    EXPECT_EQ(other, 0u);
    EXPECT_TRUE(h->stop(10000));
}

}  // namespace keytest

#endif  // ROLE_KEY_UTIL_H
