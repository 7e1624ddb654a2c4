// Any bytes either decode to a structurally valid layout or fail with VexlorFormatError; a
// decoded layout encodes and decodes back to itself.

#include "MorvaEngineFormat/VexlorFormatError.hpp"
#include "MorvaEngineFormat/VexlorPackedExpertsLayoutV1.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    morva::VexlorPackedExpertsLayoutV1 layout;
    try {
        layout = morva::VexlorPackedExpertsLayoutCodec::decode(bytes);
    } catch (const morva::VexlorFormatError&) {
        return 0;
    }
    const std::string encoded = morva::VexlorPackedExpertsLayoutCodec::encode(layout);
    if (!(morva::VexlorPackedExpertsLayoutCodec::decode(encoded) == layout))
        std::abort();
    return 0;
}
