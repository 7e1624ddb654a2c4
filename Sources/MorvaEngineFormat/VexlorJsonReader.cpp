/*
 * Holds the typed accessors over a parsed JSON document. Each accessor checks the value's JSON
 * kind and either returns it or throws VexlorFormatError::invalid, naming the reader's file field.
 * The description names the rendered key path. Paths are chains of stack objects and are rendered
 * only on failure, so reading a valid file builds no path strings.
 */
#include "MorvaEngineFormat/VexlorJsonReader.hpp"

#include "MorvaEngineFormat/VexlorFormatError.hpp"
#include "Platform/JsonWriter.hpp"

#include <limits>
#include <vector>

namespace morva {

using nlohmann::json;

// Walks parent links up to the root, then emits the steps from the top down: a member is joined
// with a dot and an element is written as "[n]".
// root.member("arch").member("fullAttentionLayerMask").element(3) renders as
// "arch.fullAttentionLayerMask[3]" in quotes.
std::string VexlorJsonPath::render() const {
    std::vector<const VexlorJsonPath*> chain;
    for (const VexlorJsonPath* p = this; p && !p->isRoot; p = p->parent)
        chain.push_back(p);
    std::string out;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        const VexlorJsonPath& step = **it;
        if (step.key.empty()) {
            out += "[" + std::to_string(step.index) + "]";
        } else {
            if (!out.empty())
                out.push_back('.');
            out.append(step.key);
        }
    }
    // A path with no steps names the document itself.
    return out.empty() ? "the top level" : "\"" + out + "\"";
}

void VexlorJsonReader::fail(std::string description) const {
    throw VexlorFormatError::invalid(std::string(fileField_), std::move(description));
}

void VexlorJsonReader::typeMismatch(const char* expected, const VexlorJsonPath& path) const {
    fail(std::string("expected ") + expected + " at " + path.render());
}

json VexlorJsonReader::parseObject(std::string_view bytes) const {
    json document;
    try {
        // nlohmann's DOM parser assigns each member through operator[], so of two equal keys in
        // one object the later value is the one kept.
        document = json::parse(bytes.begin(), bytes.end());
    } catch (const json::exception& e) {
        // The parser's own message, which includes the position of the error, becomes the
        // description.
        fail(e.what());
    }
    if (!document.is_object())
        fail("expected a JSON object at the top level");
    return document;
}

const json* VexlorJsonReader::optionalMember(const json& object, std::string_view key) const {
    auto it = object.find(key);
    // A JSON null is treated exactly like a missing key, so an optional field written as null
    // reads as absent.
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

const json& VexlorJsonReader::member(const json& object, std::string_view key,
                                     const VexlorJsonPath& path) const {
    const json* value = optionalMember(object, key);
    // The error names the full path of the missing key, such as "arch.hiddenSize", not only its
    // parent.
    if (!value)
        fail("missing value for key " + path.member(key).render());
    return *value;
}

int64_t VexlorJsonReader::int64(const json& value, const VexlorJsonPath& path) const {
    // nlohmann stores a non-negative integer as unsigned, so this first branch only takes negative
    // values. Floats such as 1.0 fail both branches.
    if (value.is_number_integer() && !value.is_number_unsigned())
        return value.get<int64_t>();
    // An unsigned value above INT64_MAX, such as 9223372036854775808, is refused rather than
    // wrapped to a negative number.
    if (value.is_number_unsigned() && value.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()))
        return static_cast<int64_t>(value.get<uint64_t>());
    typeMismatch("a signed 64-bit integer", path);
}

uint64_t VexlorJsonReader::uint64(const json& value, const VexlorJsonPath& path) const {
    // Negative integers and floats fail here. 18446744073709551615 is accepted.
    if (value.is_number_unsigned())
        return value.get<uint64_t>();
    // "-0" parses as a signed zero; it is not negative.
    if (value.is_number_integer() && value.get<int64_t>() == 0)
        return 0;
    typeMismatch("an unsigned 64-bit integer", path);
}

uint32_t VexlorJsonReader::uint32(const json& value, const VexlorJsonPath& path) const {
    // Values from 0 up to 4294967295 pass; 4294967296 is refused instead of being truncated.
    if (value.is_number_unsigned() && value.get<uint64_t>() <= std::numeric_limits<uint32_t>::max())
        return static_cast<uint32_t>(value.get<uint64_t>());
    if (value.is_number_integer() && value.get<int64_t>() == 0)
        return 0;
    typeMismatch("an unsigned 32-bit integer", path);
}

double VexlorJsonReader::number(const json& value, const VexlorJsonPath& path) const {
    // Accepts integers and floats alike; integers are converted to double.
    if (!value.is_number())
        typeMismatch("a number", path);
    return value.get<double>();
}

bool VexlorJsonReader::boolean(const json& value, const VexlorJsonPath& path) const {
    if (!value.is_boolean())
        typeMismatch("a boolean", path);
    return value.get<bool>();
}

const std::string& VexlorJsonReader::string(const json& value, const VexlorJsonPath& path) const {
    if (!value.is_string())
        typeMismatch("a string", path);
    // The returned reference points into the parsed document and is only valid while that document
    // is alive.
    return value.get_ref<const std::string&>();
}

const json& VexlorJsonReader::object(const json& value, const VexlorJsonPath& path) const {
    if (!value.is_object())
        typeMismatch("an object", path);
    return value;
}

const json& VexlorJsonReader::array(const json& value, const VexlorJsonPath& path) const {
    if (!value.is_array())
        typeMismatch("an array", path);
    return value;
}

// A failure while serializing, such as a non-finite number, is rethrown as an invalid error on the
// given file field.
std::string vexlorWriteJson(const json& value, std::string_view fileField) {
    try {
        return writeJson(value);
    } catch (const std::exception& e) {
        throw VexlorFormatError::invalid(std::string(fileField), e.what());
    }
}

} // namespace morva
