/*
 * Turns token pieces back into text. TokenDecoder::apply copies the list of pieces and runs each
 * decoder step over it in order, so each step sees the previous step's output. It then
 * concatenates what is left without separators. Byte-fallback pieces of the form "<0xHH>" are
 * gathered into runs of raw bytes. A run is kept as one piece when it forms valid UTF-8, and
 * otherwise each of its bytes becomes a replacement character.
 */
#include "MorvaEngine/Tokenization/Pretrained/TokenDecoder.hpp"

#include "MorvaEngine/Tokenization/Pretrained/Normalizer.hpp"
#include "Platform/Unicode.hpp"

namespace morva {
namespace {

// Accepts both letter cases and returns 0 to 15, or -1 for any other character, so a caller can
// test one sign for failure.
int hexDigit(char c) noexcept {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Length in bytes of the UTF-8 sequence starting with `lead` (1 for stray bytes).
size_t utf8Length(unsigned char lead) noexcept {
    if (lead < 0xC0)
        return 1;
    if (lead < 0xE0)
        return 2;
    if (lead < 0xF0)
        return 3;
    return 4;
}

// Splits text into characters (UTF-8 sequences).
std::vector<std::string_view> characters(std::string_view text) {
    std::vector<std::string_view> out;
    for (size_t i = 0; i < text.size();) {
        // The min keeps a sequence cut off at the end of the text inside the text: a 3-byte lead
        // with only 1 byte left yields a 1-byte character.
        size_t n = std::min(utf8Length(static_cast<unsigned char>(text[i])), text.size() - i);
        out.push_back(text.substr(i, n));
        i += n;
    }
    return out;
}

// An empty run adds nothing. After the call the run is always empty, so the caller can start the
// next run at once.
void flushBytes(std::string& bytes, std::vector<std::string>& out) {
    if (bytes.empty())
        return;
    if (unicode::isValidUtf8(bytes)) {
        out.push_back(bytes);
    } else {
        // Bytes that do not form UTF-8 become one replacement character each.
        for (size_t i = 0; i < bytes.size(); ++i)
            out.emplace_back("\xEF\xBF\xBD");
    }
    bytes.clear();
}

} // namespace

int byteFallbackValue(std::string_view piece) noexcept {
    // Only the exact 6-character form counts: "<0x0A>" gives 0*16+10 = 10, while "<0x0A" or
    // "<0xZZ>" give -1.
    if (piece.size() != 6 || !piece.starts_with("<0x") || piece[5] != '>')
        return -1;
    int hi = hexDigit(piece[3]), lo = hexDigit(piece[4]);
    if (hi < 0 || lo < 0)
        return -1;
    return hi * 16 + lo;
}

// Pieces are taken by value, so each step rewrites this local list in place.
std::string TokenDecoder::apply(std::vector<std::string> pieces) const {
    // With no decoder the pieces are joined with one space between them: ["a","b"] gives "a b" and
    // an empty list gives "".
    if (!present) {
        std::string joined;
        for (size_t i = 0; i < pieces.size(); ++i) {
            if (i)
                joined += ' ';
            joined += pieces[i];
        }
        return joined;
    }
    for (const Step& step : steps) {
        if (const auto* replace = std::get_if<Replace>(&step)) {
            // Each piece is rewritten on its own, so a pattern split across two pieces is not
            // matched unless a Fuse step came first.
            for (std::string& p : pieces)
                p = replaceAll(p, replace->pattern, replace->content);
        } else if (std::holds_alternative<ByteFallback>(step)) {
            std::vector<std::string> out;
            out.reserve(pieces.size());
            std::string bytes;
            for (std::string& p : pieces) {
                // Consecutive byte pieces collect into `bytes`, so a character encoded as three
                // byte pieces is checked as one sequence.
                int b = byteFallbackValue(p);
                if (b >= 0) {
                    bytes.push_back(static_cast<char>(b));
                    continue;
                }
                // The run is flushed before a normal piece so that the output keeps the pieces'
                // original order.
                flushBytes(bytes, out);
                out.push_back(std::move(p));
            }
            // A run at the end of the list has no following piece to flush it, so it is flushed
            // here.
            flushBytes(bytes, out);
            pieces = std::move(out);
        } else if (std::holds_alternative<Fuse>(step)) {
            std::string fused;
            for (const std::string& p : pieces)
                fused += p;
            // Even an empty list becomes one empty piece, and any later Strip acts on the whole
            // joined text.
            pieces.assign(1, std::move(fused));
        } else {
            const auto& strip = std::get<Strip>(step);
            for (std::string& p : pieces) {
                // Comparing whole UTF-8 characters lets a multi-byte `content` match as one unit.
                auto chars = characters(p);
                size_t begin = 0, end = chars.size();
                // At most `start` leading copies are removed: with content " " and start 1, "  hi"
                // becomes " hi".
                while (begin < strip.start && begin < end && chars[begin] == strip.content)
                    ++begin;
                size_t cut = 0;
                // `end > begin` keeps the trailing cut from reaching characters already removed at
                // the front, so a piece made only of `content` ends up empty.
                while (cut < strip.stop && end > begin && chars[end - 1] == strip.content)
                    --end, ++cut;
                std::string kept;
                for (size_t i = begin; i < end; ++i)
                    kept += chars[i];
                p = std::move(kept);
            }
        }
    }
    std::string text;
    for (const std::string& p : pieces)
        text += p;
    return text;
}

} // namespace morva
