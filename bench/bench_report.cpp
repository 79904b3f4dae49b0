/*
 * Turns collected samples into a printed table with a verdict for each goal. Callers append to
 * Figure::samples, and the statistics are worked out anew at each call, so nothing goes stale
 * while samples are still being added. A goal is a function stored in the figure, which printTable
 * calls through verdict() when it builds the rows.
 */
#include "bench_report.h"

#include <algorithm>
#include <cstdio>

double monotonicNow() {
    using namespace std::chrono;
    // The clock's starting point is arbitrary, so only differences between two calls mean
    // anything.
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double Figure::median() const {
    if (samples.empty()) return 0;
    // Sorts a copy, which keeps the samples in the order they were taken.
    std::vector<double> s = samples;
    std::sort(s.begin(), s.end());
    size_t n = s.size();
    // With 3, 1, 2, 10 the sorted middle pair is 2 and 3, giving 2.5.
    return n % 2 == 1 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
}

double Figure::min() const {
    return samples.empty() ? 0 : *std::min_element(samples.begin(), samples.end());
}

double Figure::max() const {
    return samples.empty() ? 0 : *std::max_element(samples.begin(), samples.end());
}

std::function<bool(const Figure &)> medianAtMost(double limit) {
    // The limit is captured by value because the returned function outlives this call.
    return [limit](const Figure &f) { return f.median() <= limit; };
}

std::function<bool(const Figure &)> maxAtMost(double limit) {
    return [limit](const Figure &f) { return f.max() <= limit; };
}

namespace {

std::string number(double v) {
    char buf[32];
    // Small values get more decimals: 0.05 prints as 0.0500, 3.14159 as 3.14 and 250.4 as 250.
    // Zero takes the second form, 0.00.
    if (v != 0 && v < 0.1)
        snprintf(buf, sizeof buf, "%.4f", v);
    else if (v < 100)
        snprintf(buf, sizeof buf, "%.2f", v);
    else
        snprintf(buf, sizeof buf, "%.0f", v);
    return buf;
}

std::string verdict(const Figure &f) {
    if (f.skipped) return "skipped";
    if (!f.met) return "-";
    // Without samples the median and maximum are 0, which would pass an at-most goal, so this test
    // must come before the goal is asked.
    if (f.samples.empty()) return "MISSED";
    return f.met(f) ? "met" : "MISSED";
}

} // namespace

void printTable(const std::vector<Figure> &figures) {
    struct Line {
        std::string cells[8];
    };
    std::vector<Line> lines;
    lines.push_back({{"figure", "unit", "median", "min", "max", "n", "goal", "result"}});
    for (const auto &f : figures) {
        bool have = !f.skipped && !f.samples.empty();
        lines.push_back({{f.name, f.unit, have ? number(f.median()) : "-",
                          have ? number(f.min()) : "-", have ? number(f.max()) : "-",
                          std::to_string(f.samples.size()), f.goal.empty() ? "report" : f.goal,
                          verdict(f)}});
    }
    // The heading is among the lines measured, so no cell is longer than its column and the
    // padding length below cannot go negative.
    size_t width[8] = {};
    for (const auto &l : lines)
        for (int i = 0; i < 8; ++i) width[i] = std::max(width[i], l.cells[i].size());
    auto print = [&](const Line &l) {
        std::string row = "|";
        for (int i = 0; i < 8; ++i) {
            std::string c = l.cells[i];
            bool right = i >= 2 && i <= 5;
            std::string pad(width[i] - c.size(), ' ');
            row += " " + (right ? pad + c : c + pad) + " |";
        }
        printf("%s\n", row.c_str());
    };
    print(lines[0]);
    std::string rule = "|";
    // The 2 covers the blanks on both sides of a cell.
    for (int i = 0; i < 8; ++i) rule += std::string(width[i] + 2, '-') + "|";
    printf("%s\n", rule.c_str());
    for (size_t i = 1; i < lines.size(); ++i) print(lines[i]);
    bool notes = false;
    for (const auto &f : figures) {
        if (f.note.empty()) continue;
        if (!notes) printf("\n");
        notes = true;
        printf("- %s: %s\n", f.name.c_str(), f.note.c_str());
    }
    fflush(stdout);
}
