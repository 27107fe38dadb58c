// A console reporter of Google Benchmark that keeps each run's time and, at
// the end, prints the ratio of each measured run to its reference run.
#ifndef BENCH_RATIO_H
#define BENCH_RATIO_H

#include <benchmark/benchmark.h>

#include <stdio.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Pairs of (measured, reference) benchmark names.
    RatioReporter(const char* heading, std::vector<std::pair<const char*, const char*>> pairs)
        : heading_(heading), pairs_(std::move(pairs))
    {
    }
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration && r.iterations > 0)
                time_[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void Ratios() const
    {
        printf("\n%s:\n", heading_);
        for (const auto& p : pairs_) {
            auto a = time_.find(p.first), b = time_.find(p.second);
            if (a != time_.end() && b != time_.end() && b->second > 0)
                printf("  %-16s / %-15s %8.2f\n", p.first, p.second, a->second / b->second);
        }
    }

private:
    const char* heading_;
    std::vector<std::pair<const char*, const char*>> pairs_;
    std::map<std::string, double> time_;
};

// The main of a benchmark program that ends with the ratios.
inline int RunWithRatios(int argc, char** argv, RatioReporter& reporter)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.Ratios();
    benchmark::Shutdown();
    return 0;
}

#endif  // BENCH_RATIO_H
