#include "MorvaEngine/Runtime/Generation/GenerationConfig.hpp"

#include "MorvaEngine/Runtime/Generation/GeneratorError.hpp"

#include <cmath>

namespace morva {

void GenerationConfig::validate() const {
    auto refuse = [](const char* message) { throw GeneratorError::invalidGenerationConfig(message); };
    if (maxNewTokens < 1)
        refuse("maxNewTokens must be greater than zero");
    // Negative zero and positive subnormals pass: the sampler treats any positive temperature,
    // however small, without dividing by it.
    if (!std::isfinite(temperature) || temperature < 0.0f)
        refuse("temperature must be finite and nonnegative");
    if (topK && (*topK < 1 || *topK > 256))
        refuse("topK must be between 1 and 256");
    if (topP && !(*topP > 0.0f && *topP <= 1.0f)) // NaN fails both comparisons
        refuse("topP must be greater than zero and at most one");
    if (temperature > 0.0f && !topK && topP && *topP < 1.0f)
        refuse("topP below one requires topK; full-vocabulary nucleus sampling is not implemented");
}

} // namespace morva
