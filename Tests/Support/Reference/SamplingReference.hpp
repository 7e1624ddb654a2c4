#pragma once
// The distribution one sampling draw follows, computed independently of the engine in double
// precision: soft-capped softmax, probabilities stored as FP16 (as the device keeps them), the
// top-k most probable ids (equal probabilities by lower id), weights (p / p_max)^(1 / temperature)
// computed in log space, then the smallest prefix of them whose weight reaches topP of the total.

#include <cstdint>
#include <optional>
#include <vector>

namespace morva::reference {

// P(id) for every id of `logits`; temperature 0 puts all mass on the most probable id.
std::vector<double> samplingDistribution(const std::vector<float>& logits, float softcap, float temperature,
                                         std::optional<int64_t> topK, std::optional<float> topP);

// Pearson's chi-square statistic of `counts` against `expected` probabilities over `draws`, and
// its degrees of freedom: categories whose expected count is below 5 are pooled into one.
struct ChiSquare {
    double statistic;
    int degreesOfFreedom;
    // The statistic's quantile at 1 - 1e-4 (Wilson-Hilferty): a correct sampler exceeds it once
    // in ten thousand seeds.
    double criticalValue() const;
};
ChiSquare chiSquare(const std::vector<int64_t>& counts, const std::vector<double>& expected, int64_t draws);

} // namespace morva::reference
