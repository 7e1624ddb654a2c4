/*
 * Wraps ICU for the text checks and transforms the program needs: validity and ASCII tests, NFC
 * and NFD normalization, lowercasing, grapheme segmentation, canonical comparison and per-scalar
 * character properties. Most entry points test for pure ASCII first and answer without ICU, since
 * ASCII is already normalized and its boundaries and properties are fixed. Text reaches ICU either
 * as a UTF-16 UnicodeString or, for segmentation and the NFC check, directly as UTF-8. ICU
 * failures are thrown as std::runtime_error.
 */
#include "Platform/Unicode.hpp"

#include "Platform/Check.hpp"

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace morva::unicode {
namespace {

icu::UnicodeString fromUtf8(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string toUtf8(const icu::UnicodeString& s) {
    std::string out;
    s.toUTF8String(out);
    return out;
}

const icu::Normalizer2& nfcNormalizer() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* norm = icu::Normalizer2::getNFCInstance(status);
    // The NFC instance is an ICU-owned singleton, so a reference is returned and never deleted.
    if (U_FAILURE(status) || norm == nullptr)
        throw std::runtime_error("ICU normalizer unavailable");
    return *norm;
}

std::string normalize(std::string_view text, bool compose) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* norm =
        compose ? icu::Normalizer2::getNFCInstance(status) : icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status))
        throw std::runtime_error("ICU normalizer unavailable");
    icu::UnicodeString out = norm->normalize(fromUtf8(text), status);
    if (U_FAILURE(status))
        throw std::runtime_error("ICU normalization failed");
    return toUtf8(out);
}

// The NFC form of `text`: `text` itself when it is already normalized (always so for ASCII),
// otherwise a normalized copy held in `storage`.
std::string_view nfcView(std::string_view text, std::string& storage) {
    // ASCII is unchanged by NFC, so it is returned without touching ICU or `storage`.
    if (isAscii(text))
        return text;
    // Ill-formed input skips the byte-level check and goes through a UTF-16 copy, always landing
    // in `storage`.
    if (!isValidUtf8(text)) {
        storage = normalize(text, true);
        return storage;
    }
    const icu::Normalizer2& norm = nfcNormalizer();
    UErrorCode status = U_ZERO_ERROR;
    const icu::StringPiece piece(text.data(), static_cast<int32_t>(text.size()));
    // The common case: text that is already NFC comes back as the same view, with no copy.
    if (norm.isNormalizedUTF8(piece, status) && U_SUCCESS(status))
        return text;
    // status is reset because ICU calls return at once when handed a failure code, which would
    // leave `storage` empty.
    status = U_ZERO_ERROR;
    storage.clear();
    // The sink appends to `storage`, and the input length serves as its capacity hint.
    icu::StringByteSink<std::string> sink(&storage, static_cast<int32_t>(text.size()));
    norm.normalizeUTF8(0, piece, sink, nullptr, status);
    if (U_FAILURE(status))
        throw std::runtime_error("ICU normalization failed");
    return storage;
}

// One character break iterator per thread: creating one loads rule tables, which costs far
// more than segmenting a typical text.
icu::BreakIterator& characterBreaker() {
    // thread_local because a break iterator holds its own text and position and cannot be shared
    // between threads; if creation throws, the next call on that thread tries again.
    thread_local std::unique_ptr<icu::BreakIterator> breaker = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> it(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status) || !it)
            throw std::runtime_error("ICU character break iterator unavailable");
        return it;
    }();
    return *breaker;
}

// Calls `emit(begin, end)` for every character of `text` (byte offsets).
template <class Emit> void forEachCluster(std::string_view text, Emit&& emit) {
    if (text.empty())
        return;
    if (isAscii(text)) {
        // Between two ASCII characters there is always a boundary, except inside CR LF.
        for (std::size_t i = 0; i < text.size();) {
            // CR LF is the one ASCII pair kept together: "a\r\nb" emits [0,1), [1,3), [3,4).
            const std::size_t n = (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
            emit(i, i + n);
            i += n;
        }
        return;
    }
    MORVA_CHECK_MSG(text.size() <= static_cast<std::size_t>(INT32_MAX), "text too long to segment");
    UErrorCode status = U_ZERO_ERROR;
    UText storage = UTEXT_INITIALIZER;
    // UText reads the UTF-8 bytes in place, so the iterator's boundaries are byte offsets into
    // `text`.
    UText* ut = utext_openUTF8(&storage, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_FAILURE(status))
        throw std::runtime_error("ICU text open failed");
    icu::BreakIterator& breaker = characterBreaker();
    breaker.setText(ut, status);
    if (U_FAILURE(status)) {
        utext_close(ut);
        throw std::runtime_error("ICU segmentation failed");
    }
    // Each pair of consecutive boundaries is one cluster; first() is 0 and the last value before
    // DONE is the text's length.
    int32_t begin = breaker.first();
    for (int32_t end = breaker.next(); end != icu::BreakIterator::DONE; end = breaker.next()) {
        emit(static_cast<std::size_t>(begin), static_cast<std::size_t>(end));
        begin = end;
    }
    utext_close(ut);
}

} // namespace

bool isAscii(std::string_view text) noexcept {
    // Eight bytes at a time: the common case is long ASCII text.
    std::size_t i = 0;
    // A byte at or above 0x80 has its top bit set, which the mask tests in all eight bytes at
    // once; memcpy reads them without any alignment requirement.
    for (; i + 8 <= text.size(); i += 8) {
        uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        if (word & 0x8080808080808080ull)
            return false;
    }
    for (; i < text.size(); ++i)
        if (static_cast<unsigned char>(text[i]) >= 0x80)
            return false;
    return true;
}

bool isValidUtf8(std::string_view text) noexcept {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const int64_t length = static_cast<int64_t>(text.size());
    int64_t i = 0;
    while (i < length) {
        // ASCII bytes skip the macro; U8_NEXT moves i past a whole sequence and sets c negative
        // when the sequence is ill-formed.
        if (s[i] < 0x80) {
            ++i;
            continue;
        }
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0)
            return false;
    }
    return true;
}

std::string nfc(std::string_view text) {
    // ASCII is already in both NFC and NFD, so it is copied without ICU.
    if (isAscii(text))
        return std::string(text);
    return normalize(text, true);
}

std::string nfd(std::string_view text) {
    if (isAscii(text))
        return std::string(text);
    return normalize(text, false);
}

std::string lowercased(std::string_view text, const char* locale) {
    icu::UnicodeString s = fromUtf8(text);
    s.toLower(icu::Locale(locale));
    return toUtf8(s);
}

std::vector<std::string_view> graphemeClusters(std::string_view text) {
    std::vector<std::string_view> clusters;
    // One slot per byte is the most ever needed, since every cluster holds at least one byte.
    clusters.reserve(text.size());
    forEachCluster(text, [&](std::size_t begin, std::size_t end) {
        clusters.push_back(text.substr(begin, end - begin));
    });
    return clusters;
}

std::size_t graphemeCount(std::string_view text) {
    std::size_t count = 0;
    forEachCluster(text, [&](std::size_t, std::size_t) { ++count; });
    return count;
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
    // Identical bytes are equal without normalizing.
    if (a == b)
        return true;
    // Two different ASCII texts are both already NFC, so they can never be canonically equal.
    if (isAscii(a) && isAscii(b))
        return false;
    return canonicalCompare(a, b) == 0;
}

int canonicalCompare(std::string_view a, std::string_view b) {
    std::string storageA;
    std::string storageB;
    const std::string_view na = nfcView(a, storageA);
    const std::string_view nb = nfcView(b, storageB);
    // UTF-8 byte order is scalar-value order.
    const int c = na.compare(nb);
    // string_view::compare may return any value of the right sign, so it is clamped to -1, 0 or 1.
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

char32_t firstScalar(std::string_view text) noexcept {
    // Empty text has no first scalar and reports U+FFFD, as an ill-formed start does.
    if (text.empty())
        return 0xFFFD;
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    if (s[0] < 0x80)
        return s[0];
    // A scalar takes at most four bytes, so only the first four are decoded.
    const int32_t length = static_cast<int32_t>(std::min<std::size_t>(text.size(), 4));
    int32_t i = 0;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    return c < 0 ? char32_t{0xFFFD} : static_cast<char32_t>(c);
}

bool isAlphabetic(char32_t scalar) noexcept {
    if (scalar < 0x80)
        return (scalar | 0x20) >= 'a' && (scalar | 0x20) <= 'z';
    return u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_ALPHABETIC);
}

bool hasNumericType(char32_t scalar) noexcept {
    if (scalar < 0x80)
        return scalar >= '0' && scalar <= '9';
    return u_getIntPropertyValue(static_cast<UChar32>(scalar), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool isWhiteSpace(char32_t scalar) noexcept {
    if (scalar < 0x80)
        return scalar == ' ' || (scalar >= 0x09 && scalar <= 0x0D);
    return u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_WHITE_SPACE);
}

std::string_view trimmingWhiteSpace(std::string_view text) noexcept {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = static_cast<int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
    // begin stays -1 until the first scalar that is not white space; end follows the byte after
    // the latest such scalar, so trailing white space is left out.
    int32_t i = 0, begin = -1, end = 0;
    while (i < length) {
        const int32_t at = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        // An ill-formed sequence counts as content, not white space.
        if (c >= 0 && isWhiteSpace(static_cast<char32_t>(c)))
            continue;
        if (begin < 0)
            begin = at;
        end = i;
    }
    // Empty text, or text that is all white space, yields an empty view at its start.
    return begin < 0 ? text.substr(0, 0) : text.substr(begin, end - begin);
}

void appendUtf8(std::string& out, char32_t scalar) {
    // Values past U+10FFFF and surrogates are not scalars and are written as U+FFFD.
    if (scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF))
        scalar = 0xFFFD;
    if (scalar < 0x80) {
        out.push_back(static_cast<char>(scalar));
    } else if (scalar < 0x800) {
        // Two-byte form for U+0080 to U+07FF: U+00E9 gives 0xC3 0xA9.
        out.push_back(static_cast<char>(0xC0 | (scalar >> 6)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    } else if (scalar < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (scalar >> 12)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    } else {
        // Four-byte form: U+1F600 gives 0xF0 0x9F 0x98 0x80.
        out.push_back(static_cast<char>(0xF0 | (scalar >> 18)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    }
}

std::string replacingInvalidUtf8(std::string_view text) {
    // Valid text is copied unchanged, so the decoding loop runs only when something must be
    // replaced.
    if (isValidUtf8(text))
        return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    // U8_NEXT is a macro, so 64-bit offsets work for any length.
    const int64_t length = static_cast<int64_t>(text.size());
    int64_t i = 0;
    while (i < length) {
        const int64_t start = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        // Each ill-formed sequence that U8_NEXT skips becomes one U+FFFD; well-formed sequences
        // are copied as their original bytes.
        if (c < 0)
            appendUtf8(out, 0xFFFD);
        else
            out.append(text.data() + start, static_cast<std::size_t>(i - start));
    }
    return out;
}

} // namespace morva::unicode
