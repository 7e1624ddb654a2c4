/*
 * Checks that prefill seeds and results compare by value. It also checks that one class
 * implementing every producer interface, which meet again at LogitProducer, exposes a single
 * reset() and produce() that all the interfaces share.
 */
#include <gtest/gtest.h>

#include "MorvaEngine/Runtime/Generation/LogitProducer.hpp"

namespace morva {
namespace {

// Two seeds are equal only when they are the same case and, for greedy seeds, carry the same
// token.
TEST(PrefillResultTests, SeedsCompareByCaseAndGreedyToken) {
    EXPECT_EQ(PrefillSeed::greedyToken(7), PrefillSeed::greedyToken(7));
    EXPECT_NE(PrefillSeed::greedyToken(7), PrefillSeed::greedyToken(8));
    EXPECT_NE(PrefillSeed::greedyToken(0), PrefillSeed::logitsWritten());
    EXPECT_EQ(PrefillSeed::logitsWritten(), PrefillSeed::logitsWritten());
    EXPECT_EQ((PrefillResult{5, PrefillSeed::greedyToken(1)}),
              (PrefillResult{5, PrefillSeed::greedyToken(1)}));
    EXPECT_NE((PrefillResult{5, PrefillSeed::logitsWritten()}),
              (PrefillResult{6, PrefillSeed::logitsWritten()}));
}

// 2147483648 is 2^31; reading the stored token as int32_t gives INT32_MIN, so all 32 bits are
// kept.
TEST(PrefillResultTests, GreedyTokenAboveSignedRangeKeepsItsBits) {
    const auto seed = PrefillSeed::greedyToken(2147483648u);
    EXPECT_EQ(static_cast<int32_t>(seed.token()), INT32_MIN);
}

// A producer with every capability, as the generation loop sees one: the diamond over
// LogitProducer must leave one reset()/produce() pair.
class FakeProducer final : public ContinuableLogitProducer,
                           public ChunkedPrefillRunner,
                           public ContextWindowReporting {
  public:
    void reset() override { cursor = 0; }
    void produce(int32_t, int64_t, const std::shared_ptr<ComputeBuffer>&) override { ++cursor; }
    int64_t continuationPosition() const override { return cursor; }
    void prepareForContinuation(int64_t) override {}
    int64_t maxContext() const override { return 16; }
    // The cursor moves to start plus the number of tokens, and progress reports the token count
    // once.
    PrefillResult prefillChunked(std::span<const int32_t> tokens, int64_t start, PrefillOutputMode,
                                 const PrefillRuntimeConfig&, const std::shared_ptr<ComputeBuffer>&,
                                 const std::function<void(int64_t)>& onProgress) override {
        cursor = start + static_cast<int64_t>(tokens.size());
        onProgress(static_cast<int64_t>(tokens.size()));
        return {cursor, PrefillSeed::logitsWritten()};
    }
    int64_t cursor = 0;
};

// produce() through the base reference sets the cursor to 1. Prefilling three tokens from position
// 1 then gives position 4 and progress 3, seen the same way through the continuation interface.
TEST(PrefillResultTests, OneProducerServesEveryInterface) {
    FakeProducer producer;
    LogitProducer& plain = producer;
    plain.produce(1, 0, nullptr);
    ChunkedPrefillRunner& chunked = producer;
    const int32_t tokens[] = {1, 2, 3};
    int64_t done = 0;
    const auto result =
        chunked.prefillChunked(tokens, 1, PrefillOutputMode::logits, PrefillRuntimeConfig::defaultChunked(),
                               nullptr, [&](int64_t n) { done = n; });
    EXPECT_EQ(result.newPosition, 4);
    EXPECT_EQ(done, 3);
    EXPECT_EQ(static_cast<ContinuableLogitProducer&>(producer).continuationPosition(), 4);
    // FakeProducer does not derive from FusedGreedyHeadReporting, so the cross-cast through the
    // plain interface yields null.
    EXPECT_EQ(dynamic_cast<FusedGreedyHeadReporting*>(&plain), nullptr);
}

} // namespace
} // namespace morva
