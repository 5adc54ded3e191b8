// The console reporter both in-process benchmarks print through. It keeps, per benchmark, the
// mean time per iteration (the average of its runs, or the "mean" aggregate when only aggregates
// are reported), so each benchmark can print its ratios after the runs.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

class mean_reporter : public benchmark::ConsoleReporter {
public:
    // Plain text when the output goes to a file, so that saved results stay readable.
    mean_reporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.error_occurred) continue;
            if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
                sample& s = runs_[r.run_name.function_name];
                s.sum += r.GetAdjustedRealTime();
                ++s.count;
            } else if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "mean") {
                means_[r.run_name.function_name] = r.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Mean time per iteration of the named benchmark; false when it did not run.
    bool mean_time(const std::string& name, double& out) const {
        if (auto it = runs_.find(name); it != runs_.end() && it->second.count > 0) {
            out = it->second.sum / it->second.count;
            return true;
        }
        if (auto it = means_.find(name); it != means_.end()) {
            out = it->second;
            return true;
        }
        return false;
    }

private:
    struct sample {
        double sum = 0;
        int count = 0;
    };
    std::map<std::string, sample> runs_;
    std::map<std::string, double> means_;
};
