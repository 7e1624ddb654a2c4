/*
 * Gives the exact probability of each id under the sampler's pipeline, so statistical tests can
 * compare drawn counts against it, plus a chi-square statistic for that comparison.
 * samplingDistribution goes in a fixed order: cap, softmax, round, rank, drop zeros, cut to top-k,
 * reweight by temperature, then cut at top-p. chiSquare pools sparse categories, and criticalValue
 * gives the threshold a test compares the statistic against.
 */
#include "Support/Reference/SamplingReference.hpp"

#include "MorvaEngine/Infrastructure/Compute/Float16.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace morva::reference {

std::vector<double> samplingDistribution(const std::vector<float>& logits, float softcap, float temperature,
                                         std::optional<int64_t> topK, std::optional<float> topP) {
    const std::size_t n = logits.size();
    std::vector<double> capped(n);
    for (std::size_t i = 0; i < n; ++i)
        capped[i] = softcap * std::tanh(static_cast<double>(logits[i]) / softcap);
    // The largest capped logit is subtracted before exp, so no term exceeds 1 and the sum cannot
    // overflow.
    const double top = *std::max_element(capped.begin(), capped.end());
    double sum = 0;
    for (double z : capped)
        sum += std::exp(z - top);
    std::vector<double> stored(n);
    for (std::size_t i = 0; i < n; ++i)
        stored[i] = halfToFloat(floatToHalf(static_cast<float>(std::exp(capped[i] - top) / sum)));

    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return stored[a] > stored[b]; });
    // The `!(p > 0)` test removes zero and NaN entries, which sit at the tail of the descending
    // order.
    while (!order.empty() && !(stored[order.back()] > 0))
        order.pop_back();
    if (topK && static_cast<std::size_t>(*topK) < order.size())
        order.resize(static_cast<std::size_t>(*topK));

    std::vector<double> distribution(n, 0.0);
    // The single id left is order.front(): the most probable id, with the lowest index among ties.
    if (temperature == 0.0f || order.size() == 1) {
        distribution[order.front()] = 1.0;
        return distribution;
    }
    std::vector<double> weights;
    // Weights are (p / p_max)^(1/T) computed in log space, so the first is exactly 1. For example,
    // p = 0.5 and 0.25 at T = 0.5 give weights 1 and 0.25.
    for (std::size_t id : order)
        weights.push_back(std::exp((std::log(stored[id]) - std::log(stored[order.front()])) / temperature));
    const double total = std::accumulate(weights.begin(), weights.end(), 0.0);
    std::size_t kept = weights.size();
    // With weights 1 and 0.25 and topP 0.7, the target is 0.875. The running sum of 1 reaches it
    // at i = 0, so only the first id keeps mass. topP of 1 or more keeps every weight.
    if (topP && *topP < 1.0f) {
        double running = 0;
        for (std::size_t i = 0; i < weights.size(); ++i) {
            running += weights[i];
            if (running >= *topP * total) {
                kept = i + 1;
                break;
            }
        }
    }
    const double keptTotal =
        std::accumulate(weights.begin(), weights.begin() + static_cast<std::ptrdiff_t>(kept), 0.0);
    for (std::size_t i = 0; i < kept; ++i)
        distribution[order[i]] = weights[i] / keptTotal;
    return distribution;
}

// `expected` must have at least as many entries as `counts`. The pooled term divides by at least
// 1, and the degrees of freedom never fall below 1, even with a single category.
ChiSquare chiSquare(const std::vector<int64_t>& counts, const std::vector<double>& expected, int64_t draws) {
    double statistic = 0, pooledExpected = 0;
    int64_t pooledCount = 0;
    int categories = 0;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        const double e = expected[i] * static_cast<double>(draws);
        if (e < 5) {
            pooledExpected += e;
            pooledCount += counts[i];
            continue;
        }
        statistic += (static_cast<double>(counts[i]) - e) * (static_cast<double>(counts[i]) - e) / e;
        ++categories;
    }
    if (pooledExpected > 0) {
        const double d = static_cast<double>(pooledCount) - pooledExpected;
        statistic += d * d / std::max(pooledExpected, 1.0);
        ++categories;
    }
    return {statistic, std::max(categories - 1, 1)};
}

double ChiSquare::criticalValue() const {
    const double k = degreesOfFreedom, z = 3.719; // the standard normal's quantile at 1 - 1e-4
    // For example, k = 1 gives c of about 0.222 and a threshold of about 16.2.
    const double c = 2.0 / (9.0 * k);
    return k * std::pow(1.0 - c + z * std::sqrt(c), 3.0);
}

} // namespace morva::reference
