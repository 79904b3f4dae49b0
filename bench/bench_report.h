// The benchmark's figures: samples of one measured quantity, their median, minimum and
// maximum, the goal they are held against, and the table that prints them all.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

// Seconds on the monotonic clock of this process.
double monotonicNow();

// One row of the table.
struct Figure {
    std::string name;             // what was measured
    std::string unit;             // "ms", "s", "%", "MiB", ...
    std::vector<double> samples;  // one per run (or per device, per request...)
    std::string goal;             // the goal as text, e.g. "median <= 10 ms"
    // Whether the samples meet the goal; empty: reported only, no goal to meet.
    std::function<bool(const Figure &)> met;
    std::string note;             // what else the reader should know (counts, why not run)
    bool skipped = false;         // not measured; the note says why

    double median() const;        // of the samples; 0 when there are none
    double min() const;
    double max() const;
};

// A goal on the median (or the maximum) of the samples: at most `limit`.
std::function<bool(const Figure &)> medianAtMost(double limit);
std::function<bool(const Figure &)> maxAtMost(double limit);

// Prints the figures as one table on standard output, each with median, min, max, the
// number of samples, the goal and "met", "MISSED", "-" (no goal) or "skipped".
void printTable(const std::vector<Figure> &figures);
