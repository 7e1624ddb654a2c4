/*
 * Loops over query rows, then heads, then the visible key positions, accumulating everything in
 * double; each query head reads the key-value head found by integer division by the group size.
 */
#include "Support/Reference/PrefillAttentionReference.hpp"

#include <algorithm>
#include <cmath>

namespace morva::reference {

std::vector<double> prefillAttention(const PrefillAttentionCase& c, const std::vector<float>& q,
                                     const std::vector<float>& keys, const std::vector<float>& values) {
    const uint64_t d = c.headDim, qRow = uint64_t{c.numQHeads} * d, kvRow = uint64_t{c.numKVHeads} * d;
    const uint32_t group = c.numQHeads / c.numKVHeads;
    std::vector<double> out(c.count * qRow, 0.0);
    for (uint32_t i = 0; i < c.count; ++i) {
        const uint64_t p = uint64_t{c.start} + i;
        // The first visible position: with window 4 and p = 5, first is 2, so positions 2 to 5 are
        // visible (four of them). When p + 1 <= window, first is 0.
        const uint64_t first = p + 1 > c.window ? p + 1 - c.window : 0;
        for (uint32_t h = 0; h < c.numQHeads; ++h) {
            // With 8 query heads and 2 key-value heads, group is 4, so heads 0 to 3 read key-value
            // head 0.
            const uint64_t kv = h / group;
            const float* qh = q.data() + i * qRow + h * d;
            std::vector<double> scores;
            for (uint64_t j = first; j <= p; ++j) {
                double s = 0.0;
                for (uint64_t e = 0; e < d; ++e)
                    s += double(qh[e]) * double(keys[j * kvRow + kv * d + e]);
                scores.push_back(s * c.scale);
            }
            // Subtracting the maximum before exp keeps exp from overflowing and leaves the softmax
            // unchanged.
            const double top = *std::max_element(scores.begin(), scores.end());
            double total = 0.0;
            for (double& s : scores)
                total += (s = std::exp(s - top));
            double* o = out.data() + i * qRow + h * d;
            for (uint64_t j = first; j <= p; ++j)
                for (uint64_t e = 0; e < d; ++e)
                    o[e] += scores[j - first] / total * double(values[j * kvRow + kv * d + e]);
        }
    }
    return out;
}

} // namespace morva::reference
