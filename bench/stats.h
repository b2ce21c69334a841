/*
 * Sorts a copy of the samples and picks percentiles from it, so the caller's order is kept and no
 * samples give all zeros.
 */
#pragma once
// Percentiles from raw samples.

#include <algorithm>
#include <cmath>
#include <vector>

struct Summary {
    double median = 0;
    double p99 = 0;
    double mean = 0;
    size_t count = 0;
};

// Nearest-rank percentiles; samples in any unit.
inline Summary summarize(std::vector<double> samples) {
    Summary s;
    s.count = samples.size();
    if (samples.empty())
        return s;
    std::sort(samples.begin(), samples.end());
    auto rank = [&](double p) {
        // Ranks count from 1: for 10 samples 0.5 gives rank 5, index 4, and 0.99 gives rank 10,
        // the largest.
        const size_t i = size_t(std::ceil(p * double(samples.size())));
        return samples[std::min(samples.size() - 1, i == 0 ? 0 : i - 1)];
    };
    s.median = rank(0.5);
    s.p99 = rank(0.99);
    double sum = 0;
    for (double v : samples)
        sum += v;
    s.mean = sum / double(samples.size());
    return s;
}
