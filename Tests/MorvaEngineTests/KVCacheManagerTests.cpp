/*
 * Tests KVCacheManager built for the gemma4_26B_A4B architecture on one shared single-thread
 * ComputeDevice. The checks cover total buffer bytes, per-layer capacity, stride and kind, and the
 * rules for ring capacity on sliding-window layers. They also cover how positions map to byte
 * offsets in slots, ranges and views, plus the cursor, reset, allocation failure and the aborts on
 * broken caller contracts. In these cases layer 0 is a sliding layer holding a ring of 1152 rows
 * of 4096 bytes, and layer 5 is a full layer holding the whole context at 2048 bytes per row.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "MorvaEngine/Infrastructure/Compute/ComputeDevice.hpp"
#include "MorvaEngine/Infrastructure/ModelIO/ModelError.hpp"
#include "MorvaEngine/Runtime/KVCache/KVCacheManager.hpp"

namespace morva {
namespace {

ComputeDevice& device() {
    // The device is static and shared by every test here, so a fault armed in one test would reach
    // the next unless that test resets it.
    static std::shared_ptr<ComputeDevice> d = ComputeDevice::create({.threads = 1});
    return *d;
}

KVCacheManager preset(int64_t maxContext, bool rings = true,
                      std::optional<int64_t> ringOverride = std::nullopt) {
    const ArchConfig& c = ArchConfig::gemma4_26B_A4B();
    // Passes the rings flag, the architecture's sliding window, 128 and the optional ring override
    // straight to the constructor.
    return KVCacheManager(device(), c, maxContext, rings, c.slidingWindow, 128, ringOverride);
}

uint64_t totalBytes(const KVCacheManager& kv) {
    uint64_t total = 0;
    // Adds the key and value buffer of every layer, hence the factor 2 on each bufferLength.
    for (int64_t l = 0; l < kv.layerCount(); ++l)
        total += 2 * static_cast<uint64_t>(kv.bufferLength(l));
    return total;
}

TEST(KVCacheManagerTest, SizesOfTheServerCache) {
    struct Case {
        int64_t context;
        uint64_t bytes;
    };
    // Only the full layers grow with the context, so quadrupling the context less than triples the
    // total.
    for (Case c : {Case{16384, 571473920ull}, Case{65536, 1578106880ull}}) {
        KVCacheManager kv = preset(c.context);
        EXPECT_EQ(totalBytes(kv), c.bytes) << c.context;
        EXPECT_EQ(kv.capacity(0), 1152);
        EXPECT_EQ(kv.stride(0), 4096);
        EXPECT_EQ(kv.layerKind(0), LayerKind::swa);
        EXPECT_EQ(kv.capacity(5), c.context);
        EXPECT_EQ(kv.stride(5), 2048);
        EXPECT_EQ(kv.layerKind(5), LayerKind::full);
        EXPECT_EQ(kv.ringCapacity(0), 1152);
        // A ring capacity of 0 marks a layer that is not held as a ring.
        EXPECT_EQ(kv.ringCapacity(5), 0);
        EXPECT_EQ(kv.keyBuffer(3, 0)->label(), "kv.K.layer3");
        EXPECT_EQ(kv.valueBuffer(29, 0)->label(), "kv.V.layer29");
        // The key buffer is capacity × stride bytes: 1152 × 4096.
        EXPECT_EQ(kv.keyBuffer(3, 0)->length(), 1152u * 4096);
    }
}

TEST(KVCacheManagerTest, RingCapacityRules) {
    struct Case {
        int64_t context;
        bool rings;
        std::optional<int64_t> override_;
        int64_t slidingCapacity, ringCapacity;
    };
    // Cases in order: a context of 1000 caps the ring at 1000; an override of 0 is raised to one
    // row; an override of 300 is used as given; with rings off, layer 0 holds the full context and
    // has no ring.
    const Case cases[] = {
        {1000, true, std::nullopt, 1000, 1000}, // the context caps the ring
        {4096, true, 0, 1, 1},                  // an override of 0 still keeps one row
        {4096, true, 300, 300, 300},
        {4096, false, std::nullopt, 4096, 0}, // no rings: every layer holds the context
    };
    for (const Case& c : cases) {
        KVCacheManager kv = preset(c.context, c.rings, c.override_);
        EXPECT_EQ(kv.capacity(0), c.slidingCapacity);
        EXPECT_EQ(kv.ringCapacity(0), c.ringCapacity);
        // Layer 11 is untouched by the ring settings in every case.
        EXPECT_EQ(kv.ringCapacity(11), 0);
        EXPECT_EQ(kv.capacity(11), c.context);
    }
}

TEST(KVCacheManagerTest, SlotsRangesAndViews) {
    KVCacheManager kv = preset(16384);
    struct SlotCase {
        int64_t layer, position, offset;
    };
    // On the ring layer the offset is (position mod 1152) × 4096: 1152 maps to 0, 1153 to 4096,
    // and 2309 to 5 × 4096. On the full layer it is position × 2048, so 1152 maps to 2359296.
    for (SlotCase c : {SlotCase{0, 1152, 0}, SlotCase{0, 1153, 4096}, SlotCase{0, 2 * 1152 + 5, 5 * 4096},
                       SlotCase{5, 1152, 2359296}, SlotCase{5, 16383, 16383ll * 2048}}) {
        EXPECT_EQ(kv.kSlot(c.layer, c.position).offset, c.offset) << c.layer << "/" << c.position;
        EXPECT_EQ(kv.vSlot(c.layer, c.position).offset, c.offset);
        EXPECT_EQ(kv.vSlot(c.layer, c.position).buffer, kv.valueBuffer(c.layer, 0));
    }
    // A range starting at position 1152 wraps onto slot 0.
    KVRange r = kv.kRange(0, 1152, 100);
    EXPECT_EQ(r.offset, 0);
    EXPECT_EQ(r.stride, 4096);
    EXPECT_EQ(kv.kRange(5, 1100, 100).offset, 1100 * 2048);
    // 1100 + 52 = 1152, so this range ends exactly at the ring's end and is allowed, while 1100 +
    // 100 would wrap and aborts.
    EXPECT_EQ(kv.vRange(0, 1100, 52).offset, 1100 * 4096); // ends exactly at the ring's end
    EXPECT_EQ(kv.kRange(0, 1100, 0).offset, 1100 * 4096);  // an empty range is never a wrap

    struct ViewCase {
        int64_t layer, valid, startSlot;
    };
    // startSlot is the valid count mod the ring capacity once the ring has filled: 1200 gives 48
    // and 2304 = 2 × 1152 gives 0. Below capacity, and on the full layer, it is 0.
    for (ViewCase c : {ViewCase{0, 1200, 48}, ViewCase{0, 1152, 0}, ViewCase{0, 2304, 0}, ViewCase{0, 5, 0},
                       ViewCase{5, 1200, 0}}) {
        KVView v = kv.keyView(c.layer, c.valid);
        EXPECT_EQ(v.startSlot, c.startSlot) << c.layer << "/" << c.valid;
        EXPECT_EQ(v.validTokenCount, c.valid);
        EXPECT_EQ(v.offset, 0);
        EXPECT_EQ(v.stride, kv.stride(c.layer));
        EXPECT_EQ(kv.valueView(c.layer, c.valid).buffer, kv.valueBuffer(c.layer, 0));
    }
    // keyView without a count uses the cursor, so after advance(7) it holds 7 tokens.
    kv.advance(7);
    EXPECT_EQ(kv.keyView(0).validTokenCount, 7);
}

TEST(KVCacheManagerTest, CursorAndResetReleasesPages) {
    KVCacheManager kv = preset(4096);
    EXPECT_EQ(kv.position(), 0);
    // advance() moves by one and advance(0) does not move, so 1 + 0 + 4094 = 4095; one more step
    // reaches maxContext.
    kv.advance();
    kv.advance(0);
    kv.advance(4094);
    EXPECT_EQ(kv.position(), 4095);
    kv.advance();
    EXPECT_EQ(kv.position(), kv.maxContext());
    // Rows written before the reset read back as zeros after it: the pages went back to the system.
    for (int64_t layer : {0, 5}) {
        auto* k = static_cast<uint8_t*>(kv.keyBuffer(layer, 0)->contents());
        auto* v = static_cast<uint8_t*>(kv.valueBuffer(layer, 0)->contents());
        std::memset(k, 0xAB, static_cast<size_t>(kv.bufferLength(layer)));
        std::memset(v + 4096, 0xCD, 4096);
    }
    const int64_t capacity = kv.capacity(0), stride = kv.stride(0);
    // Reset returns the cursor to 0 and keeps the geometry that was in place before it.
    kv.reset();
    EXPECT_EQ(kv.position(), 0);
    EXPECT_EQ(kv.capacity(0), capacity);
    EXPECT_EQ(kv.stride(0), stride);
    for (int64_t layer : {0, 5}) {
        auto* k = static_cast<uint8_t*>(kv.keyBuffer(layer, 0)->contents());
        auto* v = static_cast<uint8_t*>(kv.valueBuffer(layer, 0)->contents());
        // Samples every 997th byte of the key buffer; each sampled byte must read zero.
        for (int64_t i = 0; i < kv.bufferLength(layer); i += 997)
            ASSERT_EQ(k[i], 0) << layer << "@" << i;
        EXPECT_EQ(v[4096], 0);
        // The buffer start stays 4096-byte aligned after the reset.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(k) % 4096, 0u);
    }
}

TEST(KVCacheManagerTest, FailedAllocationThrowsResidentBufferWrapFailed) {
    // The next buffer allocation fails, so the constructor must throw a ModelError of kind
    // ResidentBufferWrapFailed.
    device().faults().failNextBufferAllocations(1);
    try {
        preset(1024);
        ADD_FAILURE() << "no error";
    } catch (const ModelError& e) {
        EXPECT_TRUE(e.is<ModelError::ResidentBufferWrapFailed>());
    }
    // Clears the fault so later tests on the shared device allocate normally.
    device().faults().reset();
}

TEST(KVCacheManagerDeathTest, BrokenCallerContractsStop) {
    // With the threadsafe style, each death statement runs in a freshly started child process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    KVCacheManager kv = preset(16384);
    // Each call must abort with the quoted word in its message: 1100 + 100 passes the ring end at
    // 1152, and 16384 equals maxContext.
    EXPECT_DEATH(kv.kRange(0, 1100, 100), "wraps");
    EXPECT_DEATH(kv.kSlot(0, 16384), "position");
    EXPECT_DEATH(kv.kSlot(0, -1), "position");
    // Layers run from 0 to 29, so 30 is out of range; a count of 16385 exceeds the context; and
    // 16300 + 100 passes 16384 on the full layer.
    EXPECT_DEATH(kv.capacity(30), "layer");
    EXPECT_DEATH(kv.keyView(0, 16385), "count");
    EXPECT_DEATH(kv.kRange(5, 16300, 100), "range");
    EXPECT_DEATH(kv.advance(-1), "cursor");
    kv.advance(16384);
    // After advance(16384) the cursor sits at maxContext, so one more step aborts; a context of 0
    // aborts in construction.
    EXPECT_DEATH(kv.advance(), "cursor");
    EXPECT_DEATH(preset(0), "context");
}

} // namespace
} // namespace morva
