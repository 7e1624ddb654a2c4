/*
 * Formats and writes the server's log lines. The descriptor and the clock live in two process-wide
 * atomics that write and writeUnstamped read on every call. ScopedOutput swaps those atomics for a
 * test and puts the old values back when it is destroyed. The message builders return plain
 * strings, so request texts can be checked without writing anything; accepted, prepared and
 * completed only stamp those strings and write them.
 */
#include "MorvaEngineServer/Core/Process/ServerLog.hpp"

#include "Platform/PositionedIO.hpp"

#include <atomic>
#include <charconv>

namespace morva {

namespace {

// Standard error until a ScopedOutput replaces it; read anew on every write, so a swap takes
// effect at the next line.
std::atomic<int> outputFd{2};
std::atomic<std::time_t (*)()> outputClock{nullptr};

void appendTwoDigits(std::string& out, int value) {
    // Writes only the last two digits of value; line splits the year into two such pairs.
    out += static_cast<char>('0' + value / 10 % 10);
    out += static_cast<char>('0' + value % 10);
}

void appendInteger(std::string& out, int64_t value) {
    // Room for any int64: at most 19 digits and a minus sign.
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

std::string requestPrefix(std::string_view id) {
    std::string message = "request ";
    message += id;
    return message;
}

} // namespace

std::string ServerLog::line(std::string_view message, std::time_t now) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::string text;
    // 24 is the fixed part of the line: "[", the 20-character time, "] " and the line feed.
    text.reserve(24 + message.size());
    text += '[';
    const int year = utc.tm_year + 1900;
    // Year 2026 is written as 20, then 26.
    appendTwoDigits(text, year / 100);
    appendTwoDigits(text, year % 100);
    text += '-';
    // tm_mon counts months from 0.
    appendTwoDigits(text, utc.tm_mon + 1);
    text += '-';
    appendTwoDigits(text, utc.tm_mday);
    text += 'T';
    appendTwoDigits(text, utc.tm_hour);
    text += ':';
    appendTwoDigits(text, utc.tm_min);
    text += ':';
    appendTwoDigits(text, utc.tm_sec);
    text += "Z] ";
    text += message;
    text += '\n';
    return text;
}

void ServerLog::write(std::string_view message) {
    // The clock is read once per line, just before that line is formatted and written.
    std::time_t (*clock)() = outputClock.load(std::memory_order_acquire);
    writeUnstamped(line(message, clock ? clock() : std::time(nullptr)));
}

void ServerLog::writeUnstamped(std::string_view text) {
    // One write per line; a short write (a full pipe) continues where it stopped.
    writeAll(outputFd.load(std::memory_order_acquire), text);
}

std::string ServerLog::acceptedMessage(std::string_view id, bool streaming) {
    return requestPrefix(id) + (streaming ? " accepted streaming=true" : " accepted streaming=false");
}

std::string ServerLog::preparedMessage(std::string_view id, std::optional<int64_t> promptTokens) {
    std::string message = requestPrefix(id) + " prepared prompt=";
    if (promptTokens)
        appendInteger(message, *promptTokens);
    else
        message += "backend-managed";
    return message;
}

std::string ServerLog::completedMessage(std::string_view id, std::chrono::nanoseconds duration,
                                        const ServerCompletion& completion) {
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(duration);
    // Whole seconds and the nanosecond rest are converted apart, so a long duration keeps its
    // fractional digits: 1,234,567,890 ns gives 1 + 0.23456789, printed as "1.235".
    const double seconds =
        static_cast<double>(whole.count()) + static_cast<double>((duration - whole).count()) / 1e9;
    // Three decimals as "%.3f" gives them, but with "." whatever the process locale says.
    char buffer[64];
    const auto formatted =
        std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed, 3);

    std::string message = requestPrefix(id) + " completed in ";
    message.append(buffer, formatted.ptr);
    message += "s prompt=";
    appendInteger(message, completion.usage.promptTokens);
    message += " cached=";
    appendInteger(message, completion.usage.promptTokensDetails.cachedTokens);
    message += " completion=";
    appendInteger(message, completion.usage.completionTokens);
    message += " finish=";
    message += completion.finishReason;
    return message;
}

void ServerLog::accepted(std::string_view id, bool streaming) {
    write(acceptedMessage(id, streaming));
}

void ServerLog::prepared(std::string_view id, std::optional<int64_t> promptTokens) {
    write(preparedMessage(id, promptTokens));
}

void ServerLog::completed(std::string_view id, std::chrono::nanoseconds duration,
                          const ServerCompletion& completion) {
    write(completedMessage(id, duration, completion));
}

ServerLog::ScopedOutput::ScopedOutput(Output output)
    : previous_{outputFd.exchange(output.fd), outputClock.exchange(output.now)} {}

ServerLog::ScopedOutput::~ScopedOutput() {
    outputFd.store(previous_.fd);
    outputClock.store(previous_.now);
}

} // namespace morva
