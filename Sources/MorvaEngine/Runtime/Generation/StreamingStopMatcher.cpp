#include "MorvaEngine/Runtime/Generation/StreamingStopMatcher.hpp"

#include "Platform/Unicode.hpp"

#include <algorithm>
#include <deque>
#include <optional>
#include <utility>

namespace morva {
namespace {

// The characters of `text` in composed form, so that canonically equivalent characters are
// byte-equal. ASCII characters are their own composed form and cost nothing.
class ComposedCharacters {
  public:
    explicit ComposedCharacters(std::string_view text) : clusters(unicode::graphemeClusters(text)) {
        keys.reserve(clusters.size());
        for (const std::string_view c : clusters) {
            if (unicode::isAscii(c)) {
                keys.push_back(c);
            } else {
                storage_.push_back(unicode::nfc(c));
                keys.push_back(storage_.back());
            }
        }
    }

    std::vector<std::string_view> clusters; // views into the text
    std::vector<std::string_view> keys;     // their composed forms

  private:
    std::deque<std::string> storage_; // stable addresses for `keys`
};

} // namespace

StreamingStopMatcher::StreamingStopMatcher(std::vector<std::string> stops) {
    for (std::string& stop : stops) {
        if (stop.empty())
            continue;
        Pattern pattern;
        for (const std::string_view c : unicode::graphemeClusters(stop))
            pattern.characters.push_back(unicode::nfc(c));
        const auto& chars = pattern.characters;
        pattern.failure.assign(chars.size(), 0);
        for (std::size_t i = 1, k = 0; i < chars.size(); ++i) {
            while (k > 0 && chars[i] != chars[k])
                k = pattern.failure[k - 1];
            if (chars[i] == chars[k])
                ++k;
            pattern.failure[i] = k;
        }
        patterns_.push_back(std::move(pattern));
        stops_.push_back(std::move(stop));
    }
}

std::string StreamingStopMatcher::push(std::string_view delta) {
    if (isStopped_)
        return {};
    pending_.append(delta);
    if (patterns_.empty())
        return std::exchange(pending_, {});

    const ComposedCharacters text(pending_);
    const std::size_t n = text.keys.size();
    std::optional<std::size_t> earliest; // character index where the first stop string starts
    std::size_t held = 0;                // longestPossibleSuffix: characters that may begin a stop
    for (const Pattern& p : patterns_) {
        // One KMP pass gives both the first occurrence and, when there is none, the longest
        // end of the text that is a proper beginning of the stop string.
        const std::size_t m = p.characters.size();
        std::size_t state = 0;
        for (std::size_t i = 0; i < n; ++i) {
            while (state > 0 && text.keys[i] != p.characters[state])
                state = p.failure[state - 1];
            if (text.keys[i] == p.characters[state])
                ++state;
            if (state == m) {
                const std::size_t start = i + 1 - m;
                if (!earliest || start < *earliest)
                    earliest = start;
                break;
            }
        }
        if (state < m)
            held = std::max(held, state);
    }

    if (earliest) {
        std::string released =
            pending_.substr(0, static_cast<std::size_t>(text.clusters[*earliest].data() - pending_.data()));
        pending_.clear();
        isStopped_ = true;
        return released;
    }
    if (held == 0)
        return std::exchange(pending_, {});
    const std::size_t cut = static_cast<std::size_t>(text.clusters[n - held].data() - pending_.data());
    std::string released = pending_.substr(0, cut);
    pending_.erase(0, cut);
    return released;
}

std::string StreamingStopMatcher::finish() {
    if (isStopped_)
        return {};
    return std::exchange(pending_, {});
}

} // namespace morva
