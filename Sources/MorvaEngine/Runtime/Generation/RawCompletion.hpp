#pragma once
// The generation loop: one prompt, given as token ids, turned into generated tokens by a logit
// producer. It checks the request, resets the producer or resumes it from rows it already holds,
// prefills the rest of the prompt, then chooses one token at a time (sampled on the compute device
// or taken from the producer's greedy head), checks it against the stop tokens, detokenizes it,
// matches the stop strings, asks the caller whether to stop, checks the token limit, and only then
// runs it through the producer to make the next logits. The token that ends the run is never run
// through the producer; the result says exactly which tokens the producer's rows hold.

#include "MorvaEngine/Infrastructure/Compute/ComputeBuffer.hpp"
#include "MorvaEngine/Infrastructure/Metal/MetalContext.hpp"
#include "MorvaEngine/Runtime/Generation/GenerationConfig.hpp"
#include "MorvaEngine/Runtime/Generation/LogitProducer.hpp"
#include "MorvaEngine/Runtime/Generation/RawDecodeResult.hpp"
#include "MorvaEngine/Runtime/Generation/Sampler.hpp"
#include "MorvaEngine/Runtime/Prefill/PrefillRuntimeConfig.hpp"
#include "MorvaEngine/Tokenization/GFTokenizer.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>

namespace morva {

// The buffers and the sampler every run reuses; copies share them. One per model session.
struct RawCompletionScratch {
    // Throws ModelError::residentBufferWrapFailed when a buffer cannot be made, or the sampler's
    // construction error (logit softcap 30).
    RawCompletionScratch(MetalContext& context, int64_t vocab);

    ComputeBufferRef logits;   // 2 x vocab bytes: next-token FP16 logits, written by the producer
    ComputeBufferRef probs;    // 2 x vocab bytes: the sampler's working vector
    ComputeBufferRef outToken; // 4 bytes: the sampled id
    std::shared_ptr<Sampler> sampler;
};

// Runs one generation. The callbacks run on the calling thread, one at a time, between producer
// calls: `onProgress` gets the prefill, token and tail events; `shouldStop` is asked after each
// token event whose token did not complete a stop string, and a true answer ends the run as
// StopReason::stopString. `cancellation` is checked before each prompt token when prefilling one
// at a time, after each chunk of a chunked prefill, once after the prefill and after each
// generated token's producer step; a requested stop ends the run there with CancellationError.
//
// Throws, before touching the producer: GeneratorError (configuration, empty prompt, continuation,
// context overflow) and PrefillError::unsupportedPrefillSeed (a fused greedy head asked to
// sample). Later: the producer's errors unchanged, PrefillError for a chunked prefill the producer
// cannot run or whose greedy seed the configuration cannot use, a sampling command buffer's
// ComputeError, CancellationError.
RawDecodeResult runRawCompletion(LogitProducer& producer, const GFTokenizer& tokenizer,
                                 std::span<const int32_t> promptIds, const GenerationConfig& config,
                                 MetalContext& context, const RawCompletionScratch& scratch,
                                 const PrefillRuntimeConfig& prefillConfig, RawCompletionStart start,
                                 const std::function<bool()>& shouldStop,
                                 const std::function<void(const RawDecodeProgress&)>& onProgress,
                                 std::stop_token cancellation = {});

} // namespace morva
