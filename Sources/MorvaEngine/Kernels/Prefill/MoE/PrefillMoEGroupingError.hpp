/*
 * Holds one grouping failure as a std::variant of case structs, each carrying the values that
 * broke its rule, and builds the message from them once in the constructor. Static factories
 * create each case. The is<Case>() and as<Case>() templates let a caller test for a case and read
 * its fields. Equality compares only the payload, since the message follows from it.
 */
#pragma once
// Why a chunk's token-expert pairs cannot be grouped: a bad count or a pair that breaks the
// chunk's shape. Every case renders one fixed message.

#include <cstdint>
#include <exception>
#include <string>
#include <variant>

namespace morva {

class PrefillMoEGroupingError : public std::exception {
  public:
    // Rejected counts keep the caller's int64_t, so a negative value reaches the message
    // unchanged.
    struct InvalidQueryCount {
        int64_t value;
        bool operator==(const InvalidQueryCount&) const = default;
    };
    struct InvalidTopK {
        int64_t value;
        bool operator==(const InvalidTopK&) const = default;
    };
    struct InvalidNumExperts {
        int64_t value;
        bool operator==(const InvalidNumExperts&) const = default;
    };
    struct InvalidTileExpertCount {
        int64_t value;
        bool operator==(const InvalidTileExpertCount&) const = default;
    };
    // expected is queryCount x topK; actual is the size of the pair span that was passed in.
    struct PairCountMismatch {
        int64_t expected;
        int64_t actual;
        bool operator==(const PairCountMismatch&) const = default;
    };
    // Pair fields keep the uint32_t form they have in the offending pair.
    struct TokenOutOfRange {
        uint32_t value;
        bool operator==(const TokenOutOfRange&) const = default;
    };
    struct RankOutOfRange {
        uint32_t value;
        bool operator==(const RankOutOfRange&) const = default;
    };
    struct ExpertOutOfRange {
        uint32_t value;
        bool operator==(const ExpertOutOfRange&) const = default;
    };
    struct DuplicateTokenRank {
        uint32_t token;
        uint32_t rank;
        bool operator==(const DuplicateTokenRank&) const = default;
    };
    // expected is numExperts; actual is the number of sort keys given.
    struct ExpertSortKeyCountMismatch {
        int64_t expected;
        int64_t actual;
        bool operator==(const ExpertSortKeyCountMismatch&) const = default;
    };

    using Payload = std::variant<InvalidQueryCount, InvalidTopK, InvalidNumExperts, InvalidTileExpertCount,
                                 PairCountMismatch, TokenOutOfRange, RankOutOfRange, ExpertOutOfRange,
                                 DuplicateTokenRank, ExpertSortKeyCountMismatch>;

    explicit PrefillMoEGroupingError(Payload payload);

    static PrefillMoEGroupingError invalidQueryCount(int64_t v) {
        return PrefillMoEGroupingError(InvalidQueryCount{v});
    }
    static PrefillMoEGroupingError invalidTopK(int64_t v) { return PrefillMoEGroupingError(InvalidTopK{v}); }
    static PrefillMoEGroupingError invalidNumExperts(int64_t v) {
        return PrefillMoEGroupingError(InvalidNumExperts{v});
    }
    static PrefillMoEGroupingError invalidTileExpertCount(int64_t v) {
        return PrefillMoEGroupingError(InvalidTileExpertCount{v});
    }
    static PrefillMoEGroupingError pairCountMismatch(int64_t expected, int64_t actual) {
        return PrefillMoEGroupingError(PairCountMismatch{expected, actual});
    }
    static PrefillMoEGroupingError tokenOutOfRange(uint32_t v) {
        return PrefillMoEGroupingError(TokenOutOfRange{v});
    }
    static PrefillMoEGroupingError rankOutOfRange(uint32_t v) {
        return PrefillMoEGroupingError(RankOutOfRange{v});
    }
    static PrefillMoEGroupingError expertOutOfRange(uint32_t v) {
        return PrefillMoEGroupingError(ExpertOutOfRange{v});
    }
    static PrefillMoEGroupingError duplicateTokenRank(uint32_t token, uint32_t rank) {
        return PrefillMoEGroupingError(DuplicateTokenRank{token, rank});
    }
    static PrefillMoEGroupingError expertSortKeyCountMismatch(int64_t expected, int64_t actual) {
        return PrefillMoEGroupingError(ExpertSortKeyCountMismatch{expected, actual});
    }

    const Payload& payload() const { return payload_; }
    template <class Case> bool is() const { return std::holds_alternative<Case>(payload_); }
    // Returns null when the payload holds a different case.
    template <class Case> const Case* as() const { return std::get_if<Case>(&payload_); }

    const std::string& description() const { return message_; }
    // Points into message_, so the pointer stays valid only while the error object lives.
    const char* what() const noexcept override { return message_.c_str(); }

    // Errors are equal when their case and fields match; messages are not compared, because each
    // is derived from its payload.
    friend bool operator==(const PrefillMoEGroupingError& a, const PrefillMoEGroupingError& b) {
        return a.payload_ == b.payload_;
    }

  private:
    // Must stay declared before message_: members initialize in declaration order, so the
    // constructor's visitor reads a payload that has already been moved in.
    Payload payload_;
    std::string message_;
};

} // namespace morva
