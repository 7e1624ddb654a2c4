/*
 * TempDir makes a unique directory with mkdtemp and removes it recursively when destroyed,
 * ignoring removal errors; copying is deleted so only one object removes it. keysAtIndent finds
 * object keys in pretty-printed JSON purely by text position, with no parsing.
 */
#pragma once
// Small file helpers for the installer tests: a private temporary directory removed at the
// end of the test, and whole-file reads and writes.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace morva::testing {

class TempDir {
  public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "morva-repack-XXXXXX").string();
        // mkdtemp replaces the trailing X characters inside the string's own buffer, so the string
        // then holds the created path.
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing.
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

inline void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The stream state is checked after the write, so failure to open or to write throws.
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Object keys written at exactly `indent` spaces in pretty-printed JSON, in byte order.
inline std::vector<std::string> keysAtIndent(const std::string& bytes, size_t indent) {
    std::vector<std::string> keys;
    const std::string prefix = "\n" + std::string(indent, ' ') + "\"";
    // For indent 2 the prefix is a newline, two spaces and a quote; each search resumes one byte
    // past the last hit.
    for (size_t pos = bytes.find(prefix); pos != std::string::npos; pos = bytes.find(prefix, pos + 1)) {
        size_t start = pos + prefix.size();
        size_t end = bytes.find('"', start);
        // Only a quote followed by `" : ` counts, so string values at the same indent are not
        // taken as keys.
        if (end != std::string::npos && bytes.compare(end, 4, "\" : ") == 0)
            keys.push_back(bytes.substr(start, end - start));
    }
    return keys;
}

// Copies the text into a new vector.
inline std::vector<uint8_t> bytesOf(const std::string& text) {
    return {text.begin(), text.end()};
}

} // namespace morva::testing
