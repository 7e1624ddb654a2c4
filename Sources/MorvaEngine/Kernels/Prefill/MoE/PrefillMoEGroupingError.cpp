/*
 * Renders the message for each grouping error at construction. The Render visitor has one overload
 * per payload case and formats that case's fields with std::to_string into a fixed sentence. The
 * constructor stores the result, so what() and description() return it with no further work.
 */
#include "MorvaEngine/Kernels/Prefill/MoE/PrefillMoEGroupingError.hpp"

namespace morva {
namespace {

using E = PrefillMoEGroupingError;
using std::to_string;

struct Render {
    std::string operator()(const E::InvalidQueryCount& e) const {
        return "queryCount must be non-negative, got " + to_string(e.value);
    }
    std::string operator()(const E::InvalidTopK& e) const {
        return "topK must be positive, got " + to_string(e.value);
    }
    std::string operator()(const E::InvalidNumExperts& e) const {
        return "numExperts must be positive, got " + to_string(e.value);
    }
    std::string operator()(const E::InvalidTileExpertCount& e) const {
        // The 1...16 range repeats the bound checked in groupTokenExpertPairs, so changing either
        // one means changing this text as well.
        return "tileExpertCount must be in 1...16, got " + to_string(e.value);
    }
    std::string operator()(const E::PairCountMismatch& e) const {
        return "expected " + to_string(e.expected) + " route pairs, got " + to_string(e.actual);
    }
    std::string operator()(const E::TokenOutOfRange& e) const {
        return "route token " + to_string(e.value) + " is out of range";
    }
    std::string operator()(const E::RankOutOfRange& e) const {
        return "route rank " + to_string(e.value) + " is out of range";
    }
    std::string operator()(const E::ExpertOutOfRange& e) const {
        return "route expert " + to_string(e.value) + " is out of range";
    }
    std::string operator()(const E::DuplicateTokenRank& e) const {
        // Token and rank come from the first repeat met in input order, before any sorting.
        return "duplicate route pair for token " + to_string(e.token) + ", rank " + to_string(e.rank);
    }
    std::string operator()(const E::ExpertSortKeyCountMismatch& e) const {
        return "expected " + to_string(e.expected) + " expert sort keys, got " + to_string(e.actual);
    }
};

} // namespace

PrefillMoEGroupingError::PrefillMoEGroupingError(Payload payload)
    : payload_(std::move(payload)), message_(std::visit(Render{}, payload_)) {}

} // namespace morva
