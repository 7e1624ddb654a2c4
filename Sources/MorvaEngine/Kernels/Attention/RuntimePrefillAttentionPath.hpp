#pragma once
// Which kernel a prefill chunk's attention takes: always the causal tiled one, the tensor-operation
// one for the model's full-attention shape when the device has it, or that one without fallback.

#include <optional>
#include <string_view>

namespace morva {

enum class RuntimePrefillAttentionPath { causalTiled, fullTensorOps2DPreferred, fullTensorOps2DValidityV2 };

constexpr std::string_view rawValue(RuntimePrefillAttentionPath value) noexcept {
    switch (value) {
    case RuntimePrefillAttentionPath::causalTiled:
        return "causal-tiled";
    case RuntimePrefillAttentionPath::fullTensorOps2DPreferred:
        return "full-tensorops-2d-preferred";
    case RuntimePrefillAttentionPath::fullTensorOps2DValidityV2:
        return "full-tensorops-2d-validity-v2";
    }
    return "causal-tiled";
}

// Building from a text that is not one of the raw values gives no value.
constexpr std::optional<RuntimePrefillAttentionPath>
runtimePrefillAttentionPathFromRawValue(std::string_view raw) noexcept {
    for (auto v :
         {RuntimePrefillAttentionPath::causalTiled, RuntimePrefillAttentionPath::fullTensorOps2DPreferred,
          RuntimePrefillAttentionPath::fullTensorOps2DValidityV2})
        if (rawValue(v) == raw)
            return v;
    return std::nullopt;
}

} // namespace morva
