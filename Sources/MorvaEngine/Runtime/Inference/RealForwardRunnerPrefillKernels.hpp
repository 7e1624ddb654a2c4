/*
 * Holds one instance of each kernel wrapper that a prefill chunk encodes with, all built against
 * the same Metal context when the runner constructs this set.
 */
#pragma once
// The kernel wrappers a prefill chunk encodes with, built once with the runner (private to it).

#include "MorvaEngine/Kernels/Attention/PrefillAttention.hpp"
#include "MorvaEngine/Kernels/Prefill/Epilogues/PrefillEpilogues.hpp"
#include "MorvaEngine/Kernels/Prefill/MoE/PrefillGroupedRoutedMoE.hpp"
#include "MorvaEngine/Kernels/Prefill/MoE/PrefillRouter.hpp"
#include "MorvaEngine/Kernels/Prefill/Primitives/PrefillPrimitives.hpp"
#include "MorvaEngine/Kernels/TensorCore/MPPPrefillInt4QMM.hpp"

namespace morva {

struct RealForwardRunner::PrefillKernels {
    // Only two wrappers take more than the context: the shared expert takes the weight bit width
    // and the final row head takes the hidden size. The initializers follow member declaration
    // order, which is the order C++ constructs them in.
    PrefillKernels(MetalContext& context, int sharedExpertWeightBits, uint32_t hiddenSize)
        : embed(context), rms(context), qmm(context), mppAffineInt4(context), qkvEpilogue(context),
          attention(context), postAttention(context), router(context),
          sharedExpert(context, sharedExpertWeightBits), groupedMoE(context), moe(context),
          layerTail(context), finalRowHead(context, hiddenSize) {}

    PrefillEmbedLookupInt4 embed;
    PrefillRMSNorm rms;
    PrefillInt4QMM qmm;
    MPPPrefillInt4QMM mppAffineInt4; // no pipeline without the tensor-operation module
    PrefillQKVEpilogue qkvEpilogue;
    PrefillAttention attention;
    PrefillPostAttentionSetup postAttention;
    PrefillRouter router;
    PrefillSharedExpert sharedExpert;
    PrefillGroupedRoutedMoE groupedMoE;
    PrefillMoE moe;
    PrefillLayerTail layerTail;
    PrefillFinalRowHeadInt4 finalRowHead;
};

} // namespace morva
