#pragma once
// The cases of a golden file under Tests/MorvaEngineTests/Data: results another implementation
// (Python Jinja2, the reference tokenizer) wrote for the same inputs. A test driven by them must
// compare some, so a list that is missing or empty is an error, never a test that passes having
// checked nothing. The list is returned by value: a range-for over it owns what it walks.

#include "Support/SharedFixtures.hpp"

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <utility>

namespace morva::test {

template <class Json = nlohmann::json> Json goldenCases(const std::string& file, const std::string& key) {
    Json all =
        Json::parse(readTextFile(std::string(MORVA_SOURCE_DIR) + "/Tests/MorvaEngineTests/Data/" + file));
    auto found = all.find(key);
    if (found == all.end() || !found->is_array() || found->empty())
        throw std::runtime_error(file + " holds no cases under \"" + key + "\"");
    return std::move(*found);
}

} // namespace morva::test
