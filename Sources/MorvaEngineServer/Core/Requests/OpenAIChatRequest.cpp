/*
 * Turns a parsed JSON body into OpenAIChatRequest and its nested records, and joins message
 * content into one text. Each reader takes a value and a dotted path, and either returns the typed
 * field or throws JSONDecodingError through fail, so the first mismatch anywhere stops the whole
 * decode. optional and required look a key up through member, which treats JSON null like a
 * missing key, then extend the path with at. list applies a reader to each array element with an
 * indexed path. fromJSON wires these readers to the top-level keys starting from an empty path, so
 * errors read like "messages[0].role: required".
 */
#include "MorvaEngineServer/Core/Requests/OpenAIChatRequest.hpp"

#include "MorvaEngineServer/Core/Requests/ServerRequestError.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace morva {

// A plain string comes back unchanged; only the parts form is joined.
std::string OpenAIMessageContent::textValue() const {
    if (const auto* text = std::get_if<std::string>(&value))
        return *text;
    std::string joined;
    // Content reaches this loop only as Parts, so std::get cannot fail here. A "text" part whose
    // text is missing or null is refused like a non-text part, so [{"type":"text"}] throws rather
    // than adding nothing.
    for (const OpenAITextPart& part : std::get<Parts>(value)) {
        if (part.type != "text" || !part.text)
            throw ServerRequestError::invalid("only text content parts are supported", "messages",
                                              "unsupported_content");
        joined += *part.text;
    }
    return joined;
}

namespace {

// Failures name the place by our own field names only: a decoding error never repeats what the
// client sent.
[[noreturn]] void fail(const std::string& path, std::string_view problem) {
    throw JSONDecodingError(path + ": " + std::string(problem));
}

// Joins a key onto a path with a dot, except at the root: at("", "model") is "model", and
// at("messages[0]", "role") is "messages[0].role".
std::string at(const std::string& path, std::string_view key) {
    return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// Array positions are appended in brackets with no dot: at("messages", 2) is "messages[2]".
std::string at(const std::string& path, std::size_t index) {
    return path + "[" + std::to_string(index) + "]";
}

const JSONValue::Object& object(const JSONValue& value, const std::string& path) {
    if (value.kind() != JSONValue::Kind::object)
        fail(path, "expected an object");
    return value.asObject();
}

// The member under `key`, or null when it is missing or JSON null (both mean absent).
const JSONValue* member(const JSONValue::Object& members, std::string_view key) {
    auto found = members.find(key);
    if (found == members.end() || found->second.isNull())
        return nullptr;
    return &found->second;
}

std::string text(const JSONValue& value, const std::string& path) {
    if (value.kind() != JSONValue::Kind::string)
        fail(path, "expected a string");
    return value.asString();
}

bool boolean(const JSONValue& value, const std::string& path) {
    if (value.kind() != JSONValue::Kind::boolean)
        fail(path, "expected a boolean");
    return value.asBool();
}

// A decimal with no fractional part, as a sign and a magnitude; absent otherwise or when the
// magnitude passes 2^64 - 1.
std::optional<std::pair<bool, uint64_t>> integralDecimal(const Decimal& d) {
    if (d.exponent() < 0)
        return std::nullopt; // normalized: a negative exponent means a fraction
    // Scales in 128 bits so a multiply never overflows: the check before each step keeps the value
    // at most 2^64 - 1, and ten times that still fits. Example: significand 125 with exponent 2
    // gives 12500. A value that passes the limit on the last step is caught after the loop.
    unsigned __int128 magnitude = d.significand();
    for (int i = 0; i < d.exponent(); ++i) {
        if (magnitude > std::numeric_limits<uint64_t>::max())
            return std::nullopt;
        magnitude *= 10;
    }
    if (magnitude > std::numeric_limits<uint64_t>::max())
        return std::nullopt;
    return std::pair{d.isNegative(), static_cast<uint64_t>(magnitude)};
}

// Only a number whose value is a whole number within the type's range.
int64_t signedInteger(const JSONValue& value, const std::string& path) {
    // A value that JSONValue holds as unsignedInteger falls to default and fails, even when it is
    // small.
    switch (value.kind()) {
    case JSONValue::Kind::integer:
        return value.asInteger();
    case JSONValue::Kind::decimal:
        if (auto whole = integralDecimal(value.asDecimal())) {
            const auto [negative, magnitude] = *whole;
            // The magnitude of the lowest int64 is one more than the highest, so negatives get a
            // limit one higher. 0 - magnitude wraps in unsigned arithmetic and the cast gives back
            // the negative value, so magnitude 9223372036854775808 yields the lowest int64.
            constexpr uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
            if (!negative && magnitude <= limit)
                return static_cast<int64_t>(magnitude);
            if (negative && magnitude <= limit + 1)
                return static_cast<int64_t>(0 - magnitude);
        }
        break;
    default:
        break;
    }
    fail(path, "expected a 64-bit integer");
}

uint64_t unsignedInteger(const JSONValue& value, const std::string& path) {
    switch (value.kind()) {
    case JSONValue::Kind::integer:
        if (value.asInteger() >= 0)
            return static_cast<uint64_t>(value.asInteger());
        break;
    case JSONValue::Kind::unsignedInteger:
        return value.asUnsignedInteger();
    case JSONValue::Kind::decimal:
        // A negative decimal is accepted only when its magnitude is zero, so -0 reads as 0 while
        // -1e0 fails.
        if (auto whole = integralDecimal(value.asDecimal()); whole && (!whole->first || whole->second == 0))
            return whole->second;
        break;
    default:
        break;
    }
    fail(path, "expected an unsigned 64-bit integer");
}

// The nearest 32-bit float to the number; a number beyond the float range fails.
float float32(const JSONValue& value, const std::string& path) {
    switch (value.kind()) {
    case JSONValue::Kind::integer:
        return static_cast<float>(value.asInteger());
    case JSONValue::Kind::unsignedInteger:
        return static_cast<float>(value.asUnsignedInteger());
    case JSONValue::Kind::decimal: {
        const Decimal& d = value.asDecimal();
        // The decimal's plain text is parsed by from_chars, so the float is rounded once from the
        // digits. Success needs the whole text consumed.
        const std::string digits = d.plainText();
        float result = 0;
        const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), result);
        if (parsed.ec == std::errc() && parsed.ptr == digits.data() + digits.size())
            return result;
        if (parsed.ec == std::errc::result_out_of_range) {
            // Too small for a normal float: the double holds it (decimals reach 1e-166) and
            // narrows to the nearest subnormal or zero. Too large fails below.
            double wide = 0;
            std::from_chars(digits.data(), digits.data() + digits.size(), wide);
            // fabs(wide) < 1 separates underflow from overflow. A too-large value like 1e39 also
            // reports out of range, but its magnitude is at least 1, so it falls through to fail.
            if (std::fabs(wide) < 1)
                return static_cast<float>(wide);
        }
        break;
    }
    default:
        break;
    }
    fail(path, "expected a number within the 32-bit float range");
}

// Optional field: absent when missing or null, otherwise read with `read`.
template <class Read>
auto optional(const JSONValue::Object& members, std::string_view key, const std::string& path, Read read)
    -> std::optional<decltype(read(std::declval<const JSONValue&>(), path))> {
    if (const JSONValue* found = member(members, key))
        return read(*found, at(path, key));
    return std::nullopt;
}

// Required field: missing or null fails.
template <class Read>
auto required(const JSONValue::Object& members, std::string_view key, const std::string& path, Read read) {
    const JSONValue* found = member(members, key);
    if (!found)
        fail(at(path, key), "required");
    return read(*found, at(path, key));
}

// The first bad element stops the list, with a path such as "tools[3].function.name: required".
template <class Read> auto list(const JSONValue& value, const std::string& path, Read read) {
    if (value.kind() != JSONValue::Kind::array)
        fail(path, "expected an array");
    std::vector<decltype(read(value, path))> items;
    const JSONValue::Array& elements = value.asArray();
    items.reserve(elements.size());
    for (std::size_t i = 0; i < elements.size(); ++i)
        items.push_back(read(elements[i], at(path, i)));
    return items;
}

OpenAITextPart textPart(const JSONValue& value, const std::string& path) {
    const auto& members = object(value, path);
    // type is required but any string is kept. text stays optional here; textValue decides later
    // whether a part is usable.
    return OpenAITextPart{required(members, "type", path, text), optional(members, "text", path, text)};
}

// A string, else a list of parts; when both fail, the list attempt's failure is the one reported.
OpenAIMessageContent content(const JSONValue& value, const std::string& path) {
    if (value.kind() == JSONValue::Kind::string)
        return OpenAIMessageContent{value.asString()};
    return OpenAIMessageContent{list(value, path, textPart)};
}

// Every element of a stop list must be a string; an empty list is accepted here.
OpenAIStop stopValue(const JSONValue& value, const std::string& path) {
    if (value.kind() == JSONValue::Kind::string)
        return OpenAIStop{value.asString()};
    return OpenAIStop{list(value, path, text)};
}

// function is read by a nested reader, so its errors carry paths ending in function.name or
// function.arguments. arguments stays unparsed text at this stage.
OpenAIToolCall toolCall(const JSONValue& value, const std::string& path) {
    const auto& members = object(value, path);
    return OpenAIToolCall{required(members, "id", path, text), required(members, "type", path, text),
                          required(members, "function", path, [](const JSONValue& v, const std::string& p) {
                              const auto& function = object(v, p);
                              return OpenAIFunctionCall{required(function, "name", p, text),
                                                        required(function, "arguments", p, text)};
                          })};
}

// Only role is required here. Whether content or tool_calls must be present depends on the role,
// and the validator checks that.
OpenAIChatMessage message(const JSONValue& value, const std::string& path) {
    const auto& members = object(value, path);
    return OpenAIChatMessage{
        required(members, "role", path, text),
        optional(members, "content", path, content),
        optional(members, "tool_calls", path,
                 [](const JSONValue& v, const std::string& p) { return list(v, p, toolCall); }),
        optional(members, "tool_call_id", path, text),
        optional(members, "name", path, text),
    };
}

OpenAIFunctionDefinition functionDefinition(const JSONValue& value, const std::string& path) {
    const auto& members = object(value, path);
    std::string name = required(members, "name", path, text);
    std::optional<std::string> description = optional(members, "description", path, text);
    // "parameters" must be present, but null is a value here: the validator refuses it.
    auto parameters = members.find(std::string_view("parameters"));
    if (parameters == members.end())
        fail(at(path, "parameters"), "required");
    return OpenAIFunctionDefinition{std::move(name), std::move(description), parameters->second};
}

OpenAITool tool(const JSONValue& value, const std::string& path) {
    const auto& members = object(value, path);
    return OpenAITool{required(members, "type", path, text),
                      required(members, "function", path, functionDefinition)};
}

OpenAIStreamOptions streamOptionsValue(const JSONValue& value, const std::string& path) {
    const auto& members = object(value, path);
    return OpenAIStreamOptions{optional(members, "include_usage", path, boolean)};
}

// tool_choice accepts any JSON value, string or object. null never reaches this reader because
// optional treats null as absent.
JSONValue anyValue(const JSONValue& value, const std::string&) {
    return value;
}

} // namespace

OpenAIChatRequest OpenAIChatRequest::decode(std::string_view body) {
    return fromJSON(JSONValue::parse(body));
}

OpenAIChatRequest OpenAIChatRequest::fromJSON(const JSONValue& value) {
    // The empty root makes top-level paths bare key names; only the object check itself names the
    // place "body".
    const std::string root;
    const auto& members = object(value, "body");
    OpenAIChatRequest request;
    request.model = required(members, "model", root, text);
    request.messages = required(members, "messages", root,
                                [](const JSONValue& v, const std::string& p) { return list(v, p, message); });
    request.stream = optional(members, "stream", root, boolean);
    request.streamOptions = optional(members, "stream_options", root, streamOptionsValue);
    // Sampling values are narrowed with float32, so 1e40 fails as out of range while 1e-50 reads
    // as 0.
    request.temperature = optional(members, "temperature", root, float32);
    request.topP = optional(members, "top_p", root, float32);
    // Token counts are read as signed, so a negative value survives decoding and is refused by the
    // validator's range checks.
    request.maxTokens = optional(members, "max_tokens", root, signedInteger);
    request.maxCompletionTokens = optional(members, "max_completion_tokens", root, signedInteger);
    request.stop = optional(members, "stop", root, stopValue);
    // seed must be a whole number of at least zero; the full unsigned 64-bit range is accepted.
    request.seed = optional(members, "seed", root, unsignedInteger);
    request.tools = optional(members, "tools", root,
                             [](const JSONValue& v, const std::string& p) { return list(v, p, tool); });
    request.toolChoice = optional(members, "tool_choice", root, anyValue);
    request.parallelToolCalls = optional(members, "parallel_tool_calls", root, boolean);
    request.topK = optional(members, "top_k", root, signedInteger);
    request.repetitionPenalty = optional(members, "repetition_penalty", root, float32);
    request.n = optional(members, "n", root, signedInteger);
    request.logprobs = optional(members, "logprobs", root, boolean);
    request.presencePenalty = optional(members, "presence_penalty", root, float32);
    request.frequencyPenalty = optional(members, "frequency_penalty", root, float32);
    return request;
}

} // namespace morva
