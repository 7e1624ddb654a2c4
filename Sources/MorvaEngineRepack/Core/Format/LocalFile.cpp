/*
 * Wraps the platform's whole-file reader and turns its failure report into std::system_error.
 */
#include "MorvaEngineRepack/Core/Format/LocalFile.hpp"

#include "Platform/WholeFile.hpp"

#include <system_error>

namespace morva {

std::vector<char> readWholeLocalFile(const std::string& path) {
    std::vector<char> bytes;
    if (const std::optional<WholeFileFailure> failure = readWholeFile(path, bytes)) {
        using Step = WholeFileFailure::Step;
        // The failing step picks the call named in the message: a failed open of x gives
        // "open(x)", and any step other than open or status is reported as read.
        const char* call = failure->step == Step::open     ? "open"
                           : failure->step == Step::status ? "fstat"
                                                           : "read";
        throw std::system_error(failure->errorNumber, std::generic_category(),
                                std::string(call) + "(" + path + ")");
    }
    return bytes;
}

} // namespace morva
