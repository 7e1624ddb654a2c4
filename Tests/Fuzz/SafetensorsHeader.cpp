// Any header bytes either parse into tensors that lie inside the shard and whose sizes match
// their shapes, or fail with RepackError or the JSON reader's own error.

#include "MorvaEngineRepack/Core/Format/Safetensors.hpp"
#include "MorvaEngineRepack/Core/Workflow/RepackError.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first eight bytes choose the shard's size; the rest is the header.
    if (size < 8)
        return 0;
    uint64_t fileSize = 0;
    std::memcpy(&fileSize, data, 8);
    morva::Safetensors::Header header;
    try {
        header =
            morva::Safetensors::parseHeaderBytes("fuzz.safetensors", fileSize, std::span(data + 8, size - 8));
    } catch (const morva::RepackError&) {
        return 0;
    } catch (const nlohmann::json::exception&) {
        return 0;
    }
    for (const auto& t : header.tensors) {
        uint64_t end = 0, count = morva::SourceTensor::bytesPerElement(t.dtype);
        if (__builtin_add_overflow(t.absoluteOffset, t.sizeBytes, &end) || end > fileSize ||
            t.absoluteOffset < 8 + (size - 8))
            std::abort();
        bool zero = false;
        for (uint64_t d : t.shape)
            zero |= d == 0, count *= d;
        if ((zero ? 0 : count) != t.sizeBytes)
            std::abort();
    }
    return 0;
}
