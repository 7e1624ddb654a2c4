/*
 * Decides whether a failed remote attempt may be retried and how long to wait before the next one,
 * for the loop in withRemoteRetries. A status code or transport error code marks a failure as
 * transient. The local backoff is weighed against a server's Retry-After header. That header is
 * read either as decimal seconds or as one of three HTTP date forms by a small cursor parser.
 * RemoteRetryClock::system supplies the real time, jitter and a sleep that cancellation can cut
 * short, and remoteErrorDescription gives the text the audit stores.
 */
#include "MorvaEngineRepack/Core/Remote/RemoteRetry.hpp"

#include "MorvaEngineRepack/Core/Remote/RemoteHttp.hpp"

#include <array>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>
#include <vector>

namespace morva {
namespace {

using E = RepackError;
using Code = RemoteTransportError::Code;
constexpr uint64_t maxU64 = std::numeric_limits<uint64_t>::max();
constexpr uint64_t nanosPerSecond = 1000000000;

bool retryableStatus(int64_t status) {
    return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

// A cursor over the date text; every reader fails by returning nothing.
struct DateCursor {
    // Unread remainder of the header; each reader consumes only on success, except word, which may
    // consume nothing.
    std::string_view rest;

    bool literal(std::string_view text) {
        if (!rest.starts_with(text))
            return false;
        rest.remove_prefix(text.size());
        return true;
    }
    bool blanks() {
        if (rest.empty() || rest.front() != ' ')
            return false;
        while (!rest.empty() && rest.front() == ' ')
            rest.remove_prefix(1);
        return true;
    }
    // Reads between minDigits and maxDigits decimal digits; maxDigits of at most four keeps the
    // int from overflowing.
    std::optional<int> number(size_t minDigits, size_t maxDigits) {
        size_t n = 0;
        int value = 0;
        while (n < rest.size() && n < maxDigits && rest[n] >= '0' && rest[n] <= '9')
            value = value * 10 + (rest[n++] - '0');
        if (n < minDigits)
            return std::nullopt;
        rest.remove_prefix(n);
        return value;
    }
    // Returns the leading run of ASCII letters, possibly empty, which the name checks below then
    // reject.
    std::string_view word() {
        size_t n = 0;
        while (n < rest.size() && ((rest[n] >= 'a' && rest[n] <= 'z') || (rest[n] >= 'A' && rest[n] <= 'Z')))
            ++n;
        std::string_view w = rest.substr(0, n);
        rest.remove_prefix(n);
        return w;
    }
};

constexpr std::array<std::string_view, 7> dayNames = {"sunday",   "monday", "tuesday", "wednesday",
                                                      "thursday", "friday", "saturday"};
constexpr std::array<std::string_view, 12> monthNames = {"jan", "feb", "mar", "apr", "may", "jun",
                                                         "jul", "aug", "sep", "oct", "nov", "dec"};

// Case-insensitive; the full name and its first three letters both match, and nothing checks the
// day against the date.
bool isDayName(std::string_view word) {
    std::string lower = asciiLowercase(word);
    for (auto day : dayNames)
        if (lower == day || lower == day.substr(0, 3))
            return true;
    return false;
}

std::optional<int> monthNumber(std::string_view word) {
    std::string lower = asciiLowercase(word);
    for (size_t i = 0; i < monthNames.size(); ++i)
        if (lower == monthNames[i])
            return static_cast<int>(i) + 1;
    return std::nullopt;
}

bool isGmtZone(std::string_view word) {
    std::string lower = asciiLowercase(word);
    return lower == "gmt" || lower == "utc" || lower == "ut";
}

struct Clock {
    int hour, minute, second;
};

std::optional<Clock> readClock(DateCursor& c) {
    auto h = c.number(2, 2);
    if (!h || !c.literal(":"))
        return std::nullopt;
    auto m = c.number(2, 2);
    if (!m || !c.literal(":"))
        return std::nullopt;
    auto s = c.number(2, 2);
    // A second of 60 is admitted as a leap second; makeDate then rolls it into the next minute.
    if (!s || *h > 23 || *m > 59 || *s > 60)
        return std::nullopt;
    return Clock{*h, *m, *s};
}

std::optional<std::chrono::system_clock::time_point> makeDate(int year, int month, int day, Clock t) {
    using namespace std::chrono;
    year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                       std::chrono::day(static_cast<unsigned>(day))};
    // Rejects impossible calendar days such as 31 Apr or 29 Feb in a non-leap year, which the
    // digit readers let through.
    if (!ymd.ok())
        return std::nullopt;
    return sys_days(ymd) + hours(t.hour) + minutes(t.minute) + seconds(t.second);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<std::chrono::system_clock::time_point> parseRfc1123(std::string_view text) {
    DateCursor c{text};
    if (!isDayName(c.word()) || !c.literal(",") || !c.blanks())
        return std::nullopt;
    auto day = c.number(1, 2);
    if (!day || !c.blanks())
        return std::nullopt;
    auto month = monthNumber(c.word());
    if (!month || !c.blanks())
        return std::nullopt;
    auto year = c.number(4, 4);
    if (!year || !c.blanks())
        return std::nullopt;
    auto clock = readClock(c);
    if (!clock || !c.blanks() || !isGmtZone(c.word()) || !c.rest.empty())
        return std::nullopt;
    return makeDate(*year, *month, *day, *clock);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; the two-digit year lies within 80 years before and 20
// after the current one.
std::optional<std::chrono::system_clock::time_point> parseRfc850(std::string_view text, int currentYear) {
    DateCursor c{text};
    if (!isDayName(c.word()) || !c.literal(",") || !c.blanks())
        return std::nullopt;
    auto day = c.number(1, 2);
    if (!day || !c.literal("-"))
        return std::nullopt;
    auto month = monthNumber(c.word());
    if (!month || !c.literal("-"))
        return std::nullopt;
    auto yy = c.number(2, 2);
    if (!yy || !c.blanks())
        return std::nullopt;
    auto clock = readClock(c);
    if (!clock || !c.blanks() || !isGmtZone(c.word()) || !c.rest.empty())
        return std::nullopt;
    // Example: with currentYear 2050 and yy 94, year is 2094, which is more than 2070, so 1994; yy
    // 10 gives 2010, which stays.
    int year = currentYear / 100 * 100 + *yy;
    if (year > currentYear + 20)
        year -= 100;
    else if (year <= currentYear - 80)
        year += 100;
    return makeDate(year, *month, *day, *clock);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<std::chrono::system_clock::time_point> parseAsctime(std::string_view text) {
    DateCursor c{text};
    if (!isDayName(c.word()) || !c.blanks())
        return std::nullopt;
    auto month = monthNumber(c.word());
    if (!month || !c.blanks())
        return std::nullopt;
    auto day = c.number(1, 2);
    if (!day || !c.blanks())
        return std::nullopt;
    auto clock = readClock(c);
    if (!clock || !c.blanks())
        return std::nullopt;
    auto year = c.number(4, 4);
    if (!year || !c.rest.empty())
        return std::nullopt;
    return makeDate(*year, *month, *day, *clock);
}

} // namespace

// Rethrows the stored exception so its type can be matched; transport errors are matched first,
// then RepackError variants, and anything else is final.
bool RemoteRetryPolicy::isRetryable(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const RemoteTransportError& e) {
        switch (e.code()) {
        case Code::timedOut:
        case Code::networkConnectionLost:
        case Code::cannotConnectToHost:
        case Code::dnsLookupFailed:
        case Code::notConnectedToInternet:
        case Code::resourceUnavailable:
            return true;
        default:
            return false;
        }
    } catch (const RepackError& e) {
        if (auto* s = e.as<E::RemoteHTTPStatus>())
            return retryableStatus(s->status);
        if (auto* r = e.as<E::RemoteHTTPResponse>())
            return retryableStatus(r->status);
        // A truncated body is retried like a connection drop; every other RepackError is final.
        return e.is<E::RemoteBodyTruncated>();
    } catch (...) {
        return false;
    }
}

uint64_t RemoteRetryPolicy::retryDelayNs(const std::exception_ptr& error, uint64_t localDelayNs,
                                         std::chrono::system_clock::time_point now) const {
    // The local wait never exceeds the cap, so only a server's Retry-After can trigger the
    // over-cap error below.
    const uint64_t local = std::min(maxServerDelayNs, localDelayNs);
    std::optional<std::string> retryAfter;
    try {
        std::rethrow_exception(error);
    } catch (const RepackError& e) {
        // Only an HTTP response error carries Retry-After; every other error, including
        // non-RepackError ones swallowed below, uses the local wait.
        if (auto* r = e.as<E::RemoteHTTPResponse>())
            retryAfter = r->retryAfter;
    } catch (...) {
    }
    if (!retryAfter)
        return local;
    const uint64_t server = parseRetryAfterNs(*retryAfter, now);
    if (server > maxServerDelayNs)
        throw RepackError(E::RemoteRetryDelayExceeded{*retryAfter, maxServerDelayNs / nanosPerSecond});
    // Example: a local 3 s with Retry-After "10" waits 10 s, while "7200" under the default 3600 s
    // cap throws instead.
    return std::max(server, local);
}

uint64_t parseRetryAfterNs(const std::string& value, std::chrono::system_clock::time_point now) {
    const std::string_view text = trimWhitespace(value);
    if (auto seconds = parseHttpUnsigned(text)) {
        uint64_t ns = 0;
        // An overflowing seconds count saturates to the maximum, which retryDelayNs then rejects
        // as over the cap.
        return __builtin_mul_overflow(*seconds, nanosPerSecond, &ns) ? maxU64 : ns;
    }
    // The current year anchors the two-digit years of the RFC 850 form.
    const int currentYear =
        static_cast<int>(std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(now)).year());
    auto date = parseRfc1123(text);
    if (!date)
        date = parseRfc850(text, currentYear);
    if (!date)
        date = parseAsctime(text);
    if (!date)
        throw RepackError(E::RemoteProtocolInvalid{"invalid Retry-After " + std::string(text)});
    // A date in the past or present means retry at once.
    const double difference = std::chrono::duration<double>(*date - now).count();
    if (difference <= 0)
        return 0;
    // About the number of whole seconds whose nanoseconds still fit in uint64_t; anything later
    // saturates rather than overflowing the cast.
    if (difference >= 18446744073.0)
        return maxU64;
    return static_cast<uint64_t>(difference * 1e9);
}

RemoteRetryClock RemoteRetryClock::system() {
    RemoteRetryClock clock;
    clock.now = [] { return std::chrono::system_clock::now(); };
    clock.jitter = [] {
        // One engine per thread, so concurrent loops need no lock around it.
        thread_local std::mt19937_64 engine{std::random_device{}()};
        return std::uniform_int_distribution<uint64_t>(0, 249999999)(engine);
    };
    clock.sleeper = [](uint64_t nanoseconds, std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::nanoseconds(std::min<uint64_t>(nanoseconds, uint64_t{1} << 62));
        // The predicate never becomes true, so the wait ends only at the deadline or when stop is
        // requested; nothing else notifies this local condition variable.
        wake.wait_until(lock, stop, deadline, [] { return false; });
        // Tells a stop request apart from a normal timeout by throwing on the former.
        throwIfCancelled(stop);
    };
    return clock;
}

// Any std::exception contributes its what() text; other thrown values get a fixed description.
std::string remoteErrorDescription(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

} // namespace morva
