// Any bytes either decode to a manifest that passes every rule, or fail with VexlorFormatError;
// a decoded manifest encodes and decodes back to itself.

#include "MorvaEngineFormat/VexlorFormatError.hpp"
#include "MorvaEngineFormat/VexlorManifestV1.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    morva::VexlorManifestV1 manifest;
    try {
        manifest = morva::VexlorManifestCodec::decode(bytes);
    } catch (const morva::VexlorFormatError&) {
        return 0;
    }
    const std::string encoded = morva::VexlorManifestCodec::encode(manifest);
    if (!(morva::VexlorManifestCodec::decode(encoded) == manifest))
        std::abort();
    if (morva::VexlorManifestCodec::encode(morva::VexlorManifestCodec::decode(encoded)) != encoded)
        std::abort();
    return 0;
}
