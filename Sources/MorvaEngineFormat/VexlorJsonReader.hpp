#pragma once
// Typed reading of the format's JSON files over nlohmann::json, which keeps signed, unsigned and
// floating numbers apart and refuses malformed UTF-8. A missing key and a JSON null are both
// absent; unknown keys are never looked at. Every failure is VexlorFormatError::invalid with the
// file's field ("manifest.json", "packed_experts/layout.json") and a description naming the
// offending key path.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morva {

// One step of the path to a JSON value, kept on the stack and rendered only when reading fails.
struct VexlorJsonPath {
    const VexlorJsonPath* parent = nullptr;
    std::string_view key; // member name, or empty for an array element
    size_t index = 0;     // array position when `key` is empty
    bool isRoot = true;

    VexlorJsonPath member(std::string_view name) const { return {this, name, 0, false}; }
    VexlorJsonPath element(size_t position) const { return {this, {}, position, false}; }
    std::string render() const;
};

class VexlorJsonReader {
  public:
    explicit VexlorJsonReader(std::string_view fileField) : fileField_(fileField) {}

    // Parses one document whose top level must be an object. Duplicate keys: the last one wins.
    nlohmann::json parseObject(std::string_view bytes) const;

    // The member `key` of `object` (already known to be an object), or null when it is missing
    // or null.
    const nlohmann::json* optionalMember(const nlohmann::json& object, std::string_view key) const;
    const nlohmann::json& member(const nlohmann::json& object, std::string_view key,
                                 const VexlorJsonPath& path) const;

    int64_t int64(const nlohmann::json& value, const VexlorJsonPath& path) const;
    uint64_t uint64(const nlohmann::json& value, const VexlorJsonPath& path) const;
    uint32_t uint32(const nlohmann::json& value, const VexlorJsonPath& path) const;
    double number(const nlohmann::json& value, const VexlorJsonPath& path) const;
    bool boolean(const nlohmann::json& value, const VexlorJsonPath& path) const;
    const std::string& string(const nlohmann::json& value, const VexlorJsonPath& path) const;
    const nlohmann::json& object(const nlohmann::json& value, const VexlorJsonPath& path) const;
    const nlohmann::json& array(const nlohmann::json& value, const VexlorJsonPath& path) const;

    [[noreturn]] void fail(std::string description) const;

  private:
    [[noreturn]] void typeMismatch(const char* expected, const VexlorJsonPath& path) const;

    std::string_view fileField_;
};

// A JSON object of a format file with its path; member readers by key. The reader, the value and
// the path must outlive it.
class VexlorJsonObject {
  public:
    VexlorJsonObject(const VexlorJsonReader& reader, const nlohmann::json& value, const VexlorJsonPath& path)
        : reader_(reader), value_(reader.object(value, path)), path_(path) {}

    int64_t int64(std::string_view key) const { return reader_.int64(member(key), path_.member(key)); }
    uint64_t uint64(std::string_view key) const { return reader_.uint64(member(key), path_.member(key)); }
    double number(std::string_view key) const { return reader_.number(member(key), path_.member(key)); }
    bool boolean(std::string_view key) const { return reader_.boolean(member(key), path_.member(key)); }
    const std::string& string(std::string_view key) const {
        return reader_.string(member(key), path_.member(key));
    }
    const nlohmann::json& object(std::string_view key) const {
        return reader_.object(member(key), path_.member(key));
    }
    const nlohmann::json& array(std::string_view key) const {
        return reader_.array(member(key), path_.member(key));
    }

    std::optional<int64_t> optionalInt64(std::string_view key) const {
        const nlohmann::json* v = reader_.optionalMember(value_, key);
        if (!v)
            return std::nullopt;
        return reader_.int64(*v, path_.member(key));
    }
    std::optional<std::string> optionalString(std::string_view key) const {
        const nlohmann::json* v = reader_.optionalMember(value_, key);
        if (!v)
            return std::nullopt;
        return reader_.string(*v, path_.member(key));
    }
    const nlohmann::json* optionalObject(std::string_view key) const {
        const nlohmann::json* v = reader_.optionalMember(value_, key);
        return v ? &reader_.object(*v, path_.member(key)) : nullptr;
    }

    const nlohmann::json& member(std::string_view key) const { return reader_.member(value_, key, path_); }
    const nlohmann::json& value() const { return value_; }
    const VexlorJsonPath& path() const { return path_; }
    const VexlorJsonReader& reader() const { return reader_; }

  private:
    const VexlorJsonReader& reader_;
    const nlohmann::json& value_;
    const VexlorJsonPath& path_;
};

// Writes a record's JSON for a format file: pretty-printed, keys sorted, "/" unescaped, whole
// doubles without a fraction. Failures (a non-finite number, text that is not UTF-8) become
// VexlorFormatError::invalid(fileField, description).
std::string vexlorWriteJson(const nlohmann::json& value, std::string_view fileField);

} // namespace morva
