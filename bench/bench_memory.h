// Resident memory of the running benchmark, for figures of memory per item.
#ifndef BENCH_MEMORY_H
#define BENCH_MEMORY_H

#include <unistd.h>

#include <cstdio>

// Resident set of this process in KiB (0 when /proc cannot tell).
inline long residentKb()
{
    long pages = 0, rss = 0;
    FILE* f = fopen("/proc/self/statm", "r");
    if (f) {
        if (fscanf(f, "%ld %ld", &pages, &rss) != 2)
            rss = 0;
        fclose(f);
    }
    return rss * (sysconf(_SC_PAGESIZE) / 1024);
}

#endif
