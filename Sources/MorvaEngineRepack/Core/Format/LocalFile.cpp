#include "MorvaEngineRepack/Core/Format/LocalFile.hpp"

#include "Platform/WholeFile.hpp"

#include <system_error>

namespace morva {

std::vector<char> readWholeLocalFile(const std::string& path) {
    std::vector<char> bytes;
    const std::optional<WholeFileFailure> failure = readWholeFile(path, [&](uint64_t size) {
        bytes.resize(static_cast<size_t>(size));
        return bytes.data();
    });
    if (failure) {
        using Step = WholeFileFailure::Step;
        const char* call = failure->step == Step::open     ? "open"
                           : failure->step == Step::status ? "fstat"
                                                           : "read";
        throw std::system_error(failure->errorNumber, std::generic_category(),
                                std::string(call) + "(" + path + ")");
    }
    return bytes;
}

} // namespace morva
