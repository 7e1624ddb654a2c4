#pragma once
// Finds stop strings in text that arrives in pieces and releases only text that can no longer
// turn out to be part of one. Once a stop string occurs, everything from its first character
// on is withheld and the matcher is stopped for good.
//
// Characters are extended grapheme clusters and compare by canonical equivalence, so a stop
// string matches only whole characters ("e" does not match the start of "e" + U+0301).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace morva {

class StreamingStopMatcher {
  public:
    // Empty strings are dropped.
    explicit StreamingStopMatcher(std::vector<std::string> stops);

    // Takes the next piece and returns the text that may be released now (possibly empty).
    // After a stop it returns an empty string and drops the piece.
    std::string push(std::string_view delta);

    // The text still held back, which is then cleared; empty after a stop.
    std::string finish();

    bool isStopped() const { return isStopped_; }
    const std::vector<std::string>& stops() const { return stops_; }

  private:
    struct Pattern {
        std::vector<std::string> characters; // composed (NFC) characters of the stop string
        std::vector<std::size_t> failure;    // KMP failure function over `characters`
    };

    std::vector<std::string> stops_;
    std::vector<Pattern> patterns_;
    std::string pending_;
    bool isStopped_ = false;
};

} // namespace morva
