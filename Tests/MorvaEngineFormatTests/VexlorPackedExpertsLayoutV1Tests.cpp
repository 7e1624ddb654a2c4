/*
 * Table-driven tests for the packed-experts layout. Rule rows check dimensions, layer numbers and
 * files, expert id and rank mapping, blob offsets and sizes, and sub-tensor dtype, shape, range
 * and overlap. Each rule row expects one identical error from
 * `VexlorV1StructuralValidator::validate` and from `encode`, and passing rows must round-trip.
 * Cross-validation against a manifest runs through both the record overload and the value
 * overload, which must agree. Codec tests pin canonical and golden bytes, tolerance of nulls and
 * unknown keys, last-wins duplicates, and JSON-layer failures reported under
 * "packed_experts/layout.json".
 */
#include "MorvaEngineFormat/VexlorPackedExpertsLayoutV1.hpp"
#include "MorvaEngineFormat/VexlorV1StructuralValidator.hpp"

#include "MorvaEngineFormatTests/FormatFixtures.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace morva {
namespace {

using fixtures::expectFormatError;
using fixtures::expectInvalidField;
using fixtures::validLayout;
using fixtures::validManifest;
using nlohmann::json;
using Layout = VexlorPackedExpertsLayoutV1;

// `kStride` equals the fixture's stride. `kTwo63` is 2^63, so any multiple of it by 2 or more
// exceeds uint64, while 1 * 2^63 still fits.
constexpr uint64_t kStride = 16384;
constexpr uint64_t kTwo63 = uint64_t{1} << 63;

// `make` builds the whole layout rather than editing one, so rows can start from `validLayout`
// with other dimensions. An empty `error` means the layout must pass.
struct LayoutRow {
    const char* name;
    std::function<Layout()> make;
    std::optional<VexlorFormatError> error; // nothing: the layout passes
};

// Copies the default fixture, then applies the edit.
Layout mutated(std::function<void(Layout&)> f) {
    Layout l = validLayout();
    f(l);
    return l;
}

VexlorFormatError invalid(std::string field, std::string reason) {
    return VexlorFormatError::invalid(std::move(field), std::move(reason));
}

std::vector<LayoutRow> layoutRows() {
    // Dimension and layer faults name the whole "layout" or the layers list, while mapping faults
    // name layer 0's expert list.
    const auto dims = invalid("layout", "invalid dimensions or stride");
    const auto badLayer = invalid("layout.layers", "duplicate or invalid layer");
    const auto mapping = invalid("layout.layers[0].experts", "duplicate or invalid expert mapping");
    // Sub-tensor fields name the expert id 1 and the tensor key, without the layer.
    const auto shape = [](const char* tensor) {
        return invalid(std::string("expert[1].tensors.") + tensor, "invalid dtype or shape");
    };
    // Defers building until `row.make()` runs, so every call starts from a fresh fixture.
    auto m = [](std::function<void(Layout&)> f) { return [f] { return mutated(f); }; };
    // Returns a reference into layer 0, expert 1. `at` throws if the name is missing, so only
    // tensor names present in the fixture can be used.
    auto tensor = [](Layout& l, const char* name) -> VexlorSubTensorV1& {
        return l.layers[0].experts[1].tensors.at(name);
    };
    return {
        {"installer form passes", [] { return validLayout(); }, std::nullopt},
        {"stride of three pages passes", [] { return validLayout(2, 4, 3 * kStride); }, std::nullopt},
        // Dimensions.
        {"numLayers 0", m([](Layout& l) {
             // The layers are cleared as well, so the record count agrees with numLayers and only
             // the zero dimension is at fault.
             l.numLayers = 0;
             l.layers.clear();
         }),
         dims},
        {"expertsPerLayer 0", m([](Layout& l) { l.expertsPerLayer = 0; }), dims},
        {"expertsPerLayer -1", m([](Layout& l) { l.expertsPerLayer = -1; }), dims},
        {"stride 0", m([](Layout& l) { l.expertStride = 0; }), dims},
        {"stride three pages plus one", m([](Layout& l) { l.expertStride = 3 * kStride + 1; }), dims},
        {"one record short", m([](Layout& l) { l.layers.pop_back(); }), dims},
        {"one record too many", m([](Layout& l) { l.layers.push_back(l.layers[0]); }), dims},
        // Layer numbers.
        {"duplicate layer", m([](Layout& l) { l.layers[1].layer = 0; }), badLayer},
        {"layer equal to numLayers", m([](Layout& l) { l.layers[1].layer = 2; }), badLayer},
        {"layer -1", m([](Layout& l) { l.layers[0].layer = -1; }), badLayer},
        {"layers in any order pass", m([](Layout& l) { std::swap(l.layers[0], l.layers[1]); }), std::nullopt},
        // Layer files; fields name the layer number, not the array position.
        {"empty file", m([](Layout& l) { l.layers[1].file = ""; }),
         invalid("layout.layers[1].file", "unsafe relative path")},
        {"absolute file", m([](Layout& l) { l.layers[1].file = "/tmp/x"; }),
         invalid("layout.layers[1].file", "unsafe relative path")},
        {"dot-dot file", m([](Layout& l) { l.layers[1].file = ".."; }),
         invalid("layout.layers[1].file", "non-canonical path")},
        {"two-piece file, layer 1 first", m([](Layout& l) {
             // After the swap, array position 0 holds layer 1. The error names that layer number,
             // and a file holding a slash fails the basename rule.
             std::swap(l.layers[0], l.layers[1]);
             l.layers[0].file = "sub/x.bin";
         }),
         invalid("layout.layers[1].file", "expected basename")},
        {"layout.json", m([](Layout& l) { l.layers[0].file = "layout.json"; }),
         invalid("layout.layers[0].file", "reserved packed-expert filename")},
        {"Layout.JSON", m([](Layout& l) { l.layers[1].file = "Layout.JSON"; }),
         invalid("layout.layers[1].file", "reserved packed-expert filename")},
        {"case duplicate file", m([](Layout& l) { l.layers[1].file = "LAYER_00.bin"; }),
         invalid("layout.layers[1].file", "duplicate layer filename")},
        {"normalization duplicate file", m([](Layout& l) {
             // Two byte spellings that the duplicate check treats as one filename. The second
             // record is the one reported.
             l.layers[0].file = "caf\xC3\xA9";
             l.layers[1].file = "cafe\xCC\x81";
         }),
         invalid("layout.layers[1].file", "duplicate layer filename")},
        // Expert lists.
        {"wrong expert count", m([](Layout& l) { l.layers[1].experts.pop_back(); }),
         invalid("layout.layers[1].experts", "wrong expert count")},
        {"mixed ids", m([](Layout& l) { l.layers[0].experts[1].expert.reset(); }),
         invalid("layout.layers[0].experts", "expert ids must be either all explicit or all positional")},
        {"all positional passes", m([](Layout& l) {
             // With no expert carrying an id, the layer uses the positional form, which is
             // allowed.
             for (auto& e : l.layers[0].experts)
                 e.expert.reset();
         }),
         std::nullopt},
        {"ranks on some experts pass", m([](Layout& l) { l.layers[0].experts[2].physicalRank = 2; }),
         std::nullopt},
        {"blobs stored in another order pass", m([](Layout& l) {
             // Ranks 0 and 1 swap between experts 0 and 1, and each offset follows its rank times
             // the stride, so the blob order may differ from the id order.
             auto& ex = l.layers[0].experts;
             ex[0].physicalRank = 1;
             ex[0].offset = kStride;
             ex[1].physicalRank = 0;
             ex[1].offset = 0;
         }),
         std::nullopt},
        {"ids listed in another order pass",
         m([](Layout& l) { std::swap(l.layers[0].experts[0], l.layers[0].experts[3]); }), std::nullopt},
        // Mapping.
        {"id past the end", m([](Layout& l) { l.layers[0].experts[3].expert = 4; }), mapping},
        {"id negative", m([](Layout& l) { l.layers[0].experts[0].expert = -1; }), mapping},
        {"duplicate id", m([](Layout& l) { l.layers[0].experts[3].expert = 1; }), mapping},
        {"rank past the end", m([](Layout& l) { l.layers[0].experts[0].physicalRank = 4; }), mapping},
        {"rank negative", m([](Layout& l) { l.layers[0].experts[0].physicalRank = -1; }), mapping},
        {"rank taken by a later expert", m([](Layout& l) {
             // Expert 1 now claims rank 3 with a matching offset, but expert 3 already holds rank
             // 3. The clash is a mapping error, not an offset error.
             l.layers[0].experts[1].physicalRank = 3;
             l.layers[0].experts[1].offset = 3 * kStride;
         }),
         mapping},
        {"duplicate offset before its size check", m([](Layout& l) { l.layers[0].experts[1].offset = 0; }),
         mapping},
        // Offsets and sizes.
        {"rank times stride overflows",
         [] {
             // With a stride of 2^63, expert 2's rank 2 gives 2 * 2^63 = 2^64, which does not fit
             // in uint64, so the result is overflow("expert.offset") rather than a mismatch.
             Layout l = validLayout(1, 4, kTwo63);
             l.layers[0].experts[2].offset = 7; // the multiplication fails before the comparison
             return l;
         },
         VexlorFormatError::overflow("expert.offset")},
        {"size one short", m([](Layout& l) { l.layers[0].experts[2].size = kStride - 1; }),
         invalid("expert[2]", "offset or size does not match physical rank")},
        {"offset not rank times stride",
         m([](Layout& l) { l.layers[0].experts[2].offset = 2 * kStride + 4096; }),
         invalid("expert[2]", "offset or size does not match physical rank")},
        {"field names the id, not the position", m([](Layout& l) {
             // After the swap, position 0 holds id 3, and the error names expert[3], not the
             // position.
             auto& ex = l.layers[0].experts;
             std::swap(ex[0], ex[3]);
             ex[0].size = 1;
         }),
         invalid("expert[3]", "offset or size does not match physical rank")},
        // Sub-tensors.
        {"dtype F16", m([&](Layout& l) { tensor(l, "gate").dtype = "F16"; }), shape("gate")},
        {"dtype u32", m([&](Layout& l) { tensor(l, "up").dtype = "u32"; }), shape("up")},
        {"empty name", m([](Layout& l) {
             // Moves the "down" entry under an empty key, so the empty name itself is the only
             // fault.
             auto& t = l.layers[0].experts[1].tensors;
             t[""] = t.at("down");
             t.erase("down");
         }),
         shape("")},
        {"size 0", m([&](Layout& l) { tensor(l, "down").size = 0; }), shape("down")},
        {"empty shape", m([&](Layout& l) { tensor(l, "gate_scales").shape.clear(); }), shape("gate_scales")},
        {"zero dimension", m([&](Layout& l) {
             // Every shape dimension must be nonzero.
             tensor(l, "gate").shape = {64, 0};
         }),
         shape("gate")},
        {"bits 0", m([&](Layout& l) { tensor(l, "gate").bits = 0; }), shape("gate")},
        {"bits 33", m([&](Layout& l) { tensor(l, "gate").bits = 33; }), shape("gate")},
        {"bits 32 and 1 pass", m([&](Layout& l) {
             tensor(l, "gate").bits = 32;
             tensor(l, "up").bits = 1;
         }),
         std::nullopt},
        {"no bits passes", m([&](Layout& l) { tensor(l, "gate").bits.reset(); }), std::nullopt},
        {"end overflows", m([&](Layout& l) {
             // offset UINT64_MAX plus size 1 wraps, which is reported as an overflow naming the
             // tensor. Of the two rows below, "down" at kStride - 2048 passes and at kStride -
             // 2047 fails, which fixes its fixture size at 2048: 14336 + 2048 = 16384 ends exactly
             // at the blob end.
             tensor(l, "up").offset = UINT64_MAX;
             tensor(l, "up").size = 1;
         }),
         VexlorFormatError::overflow("tensor.up.range")},
        {"ends at the blob end passes", m([&](Layout& l) { tensor(l, "down").offset = kStride - 2048; }),
         std::nullopt},
        {"ends a byte past the blob", m([&](Layout& l) { tensor(l, "down").offset = kStride - 2047; }),
         invalid("expert[1].tensors.down", "range exceeds expert blob")},
        // Overlaps, named in range order.
        {"touching ranges pass", m([](Layout& l) {
             // Ranges are half-open: [0, 100) and [100, 200) touch without overlapping.
             l.layers[0].experts[1].tensors = {{"a", {0, 100, "BF16", {50}, std::nullopt}},
                                               {"b", {100, 100, "BF16", {50}, std::nullopt}}};
         }),
         std::nullopt},
        {"overlap by one byte", m([](Layout& l) {
             // [99, 200) shares byte 99 with [0, 100).
             l.layers[0].experts[1].tensors = {{"a", {0, 100, "BF16", {50}, std::nullopt}},
                                               {"b", {99, 101, "BF16", {50}, std::nullopt}}};
         }),
         invalid("expert[1].tensors", "overlapping ranges a and b")},
        {"overlap named by range order", m([](Layout& l) {
             // z starts at offset 0 and a at 50, so z is named first even though the map visits a
             // first: overlaps are named in offset order.
             l.layers[0].experts[1].tensors = {{"a", {50, 100, "BF16", {50}, std::nullopt}},
                                               {"z", {0, 100, "BF16", {50}, std::nullopt}}};
         }),
         invalid("expert[1].tensors", "overlapping ranges z and a")},
        {"nested range", m([](Layout& l) {
             // outer [0, 1000) fully contains inner [10, 20), and late lies clear of both. The
             // pair named is the container and the nested range.
             l.layers[0].experts[1].tensors = {{"outer", {0, 1000, "U32", {250}, 4}},
                                               {"inner", {10, 10, "BF16", {5}, std::nullopt}},
                                               {"late", {2000, 10, "BF16", {5}, std::nullopt}}};
         }),
         invalid("expert[1].tensors", "overlapping ranges outer and inner")},
        {"identical ranges keep visiting order", m([](Layout& l) {
             // With equal ranges the tie keeps the map's visiting order, which puts b before m.
             l.layers[0].experts[1].tensors = {{"m", {0, 8, "BF16", {4}, std::nullopt}},
                                               {"b", {0, 8, "BF16", {4}, std::nullopt}}};
         }),
         invalid("expert[1].tensors", "overlapping ranges b and m")},
        {"no sub-tensors pass", m([](Layout& l) { l.layers[0].experts[1].tensors.clear(); }), std::nullopt},
    };
}

// Passing rows must also decode back equal to the layout after encoding.
TEST(VexlorLayoutValidation, EveryRuleTable) {
    for (const auto& row : layoutRows()) {
        const Layout layout = row.make();
        if (!row.error) {
            EXPECT_NO_THROW(VexlorV1StructuralValidator::validate(layout)) << row.name;
            EXPECT_EQ(VexlorPackedExpertsLayoutCodec::decode(VexlorPackedExpertsLayoutCodec::encode(layout)),
                      layout)
                << row.name;
            continue;
        }
        expectFormatError([&] { VexlorV1StructuralValidator::validate(layout); }, *row.error,
                          std::string("validate: ") + row.name);
        expectFormatError([&] { (void)VexlorPackedExpertsLayoutCodec::encode(layout); }, *row.error,
                          std::string("encode: ") + row.name);
    }
}

TEST(VexlorLayoutValidation, CrossValidationTable) {
    // For the fixture this is 4 * 16384 = 65536 bytes, the size each listed layer file must have.
    const auto layerSize = [](const Layout& l) {
        return static_cast<uint64_t>(l.expertsPerLayer) * l.expertStride;
    };
    struct Row {
        const char* name;
        std::function<void(VexlorManifestV1&, Layout&)> mutate;
        std::optional<VexlorFormatError> error;
    };
    const auto mismatch = VexlorFormatError::invalid("manifest/layout", "dimension mismatch");
    const auto wrongSize = VexlorFormatError::invalid("manifest.files.packed_experts/layer_01.bin",
                                                      "missing or wrong layer size");
    const Row rows[] = {
        {"matching pair passes", [](auto&, auto&) {}, std::nullopt},
        {"any digest and other files unchecked",
         [](auto& m, auto&) {
             // crossValidate ignores digests and files unrelated to the layout, so neither of
             // these edits is an error.
             m.files["packed_experts/layer_00.bin"].sha256 = "not checked here";
             m.files.erase("model_weights.bin");
         },
         std::nullopt},
        {"layer count", [](auto& m, auto&) { m.numLayers = 3; }, mismatch},
        {"experts per layer", [](auto& m, auto&) { m.expertsPerLayer = 8; }, mismatch},
        {"stride, before any file",
         [](auto& m, auto&) {
             // With every file removed, a mismatch is still reported rather than a missing file,
             // so the dimensions are compared before any file lookup.
             m.expertStride = 2 * kStride;
             m.files.clear();
         },
         mismatch},
        {"layer file one byte short",
         [&](auto& m, auto& l) { m.files["packed_experts/layer_01.bin"].size = layerSize(l) - 1; },
         wrongSize},
        {"layer file one byte long",
         [&](auto& m, auto& l) { m.files["packed_experts/layer_01.bin"].size = layerSize(l) + 1; },
         wrongSize},
        {"layer file not listed", [](auto& m, auto&) { m.files.erase("packed_experts/layer_01.bin"); },
         wrongSize},
        {"listed under another case",
         [](auto& m, auto&) {
             // The lookup is case-sensitive: the entry under "LAYER_01.bin" does not count as
             // "layer_01.bin".
             m.files["packed_experts/LAYER_01.bin"] = m.files["packed_experts/layer_01.bin"];
             m.files.erase("packed_experts/layer_01.bin");
         },
         wrongSize},
        {"layers checked in array order",
         [](auto& m, auto& l) {
             // After the swap, array position 0 holds layer 1, so layer_01.bin is looked up first
             // and is the one reported.
             std::swap(l.layers[0], l.layers[1]);
             m.files.erase("packed_experts/layer_00.bin");
             m.files.erase("packed_experts/layer_01.bin");
         },
         wrongSize},
        {"layer size overflows",
         [](auto& m, auto& l) {
             // The manifest is changed to match, so the dimension check passes. The layer size 2 *
             // 2^63 = 2^64 then overflows.
             l = validLayout(2, 2, kTwo63);
             m.expertsPerLayer = 2;
             m.expertStride = kTwo63;
         },
         VexlorFormatError::overflow("layout.layerSize")},
    };
    for (const auto& row : rows) {
        VexlorManifestV1 manifest = validManifest();
        Layout layout = validLayout();
        row.mutate(manifest, layout);
        // Mirrors the manifest's file sizes for the value overload, which must give the same
        // result as the record overload.
        std::map<std::string, uint64_t> sizes;
        for (const auto& [path, entry] : manifest.files)
            sizes[path] = entry.size;
        auto byRecord = [&] { VexlorV1StructuralValidator::crossValidate(manifest, layout); };
        auto byValues = [&] {
            VexlorV1StructuralValidator::crossValidate(manifest.numLayers, manifest.expertsPerLayer,
                                                       manifest.expertStride, sizes, layout);
        };
        if (!row.error) {
            EXPECT_NO_THROW(byRecord()) << row.name;
            EXPECT_NO_THROW(byValues()) << row.name;
        } else {
            expectFormatError(byRecord, *row.error, std::string("record: ") + row.name);
            expectFormatError(byValues, *row.error, std::string("values: ") + row.name);
        }
    }
}

// A negative expert count passed to the value overload ends the process with a message containing
// "expertsPerLayer", instead of throwing a format error.
TEST(VexlorLayoutValidationDeathTest, CrossValidationOfANegativeExpertCountStops) {
    Layout layout = validLayout();
    layout.expertsPerLayer = -1;
    EXPECT_DEATH(VexlorV1StructuralValidator::crossValidate(2, -1, kStride, {}, layout), "expertsPerLayer");
}

// ---- Codec ---------------------------------------------------------------------------------

json validJson() {
    // Parsed encoding of the default layout, used as the base for JSON-level edits.
    return json::parse(VexlorPackedExpertsLayoutCodec::encode(validLayout()));
}

// Experts without a physicalRank write no "physicalRank" key. In the positional form no "expert"
// key is written either, and decode reads both back as absent.
TEST(VexlorLayoutCodec, RoundTripAndPositionalForm) {
    const Layout layout = validLayout(3, 5, 2 * kStride);
    const std::string bytes = VexlorPackedExpertsLayoutCodec::encode(layout);
    EXPECT_EQ(VexlorPackedExpertsLayoutCodec::decode(bytes), layout);
    EXPECT_EQ(bytes.find("physicalRank"), std::string::npos);

    Layout positional = validLayout();
    for (auto& layer : positional.layers)
        for (auto& e : layer.experts)
            e.expert.reset();
    const std::string posBytes = VexlorPackedExpertsLayoutCodec::encode(positional);
    EXPECT_EQ(posBytes.find("\"expert\""), std::string::npos);
    EXPECT_EQ(posBytes.find("physicalRank"), std::string::npos);
    const Layout back = VexlorPackedExpertsLayoutCodec::decode(posBytes);
    EXPECT_EQ(back, positional);
    EXPECT_FALSE(back.layers[0].experts[2].expert.has_value());
}

// The tensor maps are rebuilt by reverse iteration, and encoding must not change. Keys compare by
// bytes, so "down" sorts before its extension "down_biases", which sorts before "gate".
TEST(VexlorLayoutCodec, SameLayoutBuiltInAnyOrderGivesIdenticalBytes) {
    Layout a = validLayout();
    Layout b = validLayout();
    // Rebuild b's tensor maps in reverse insertion order.
    for (auto& layer : b.layers)
        for (auto& e : layer.experts) {
            std::map<std::string, VexlorSubTensorV1> rebuilt;
            for (auto it = e.tensors.rbegin(); it != e.tensors.rend(); ++it)
                rebuilt.emplace(it->first, it->second);
            e.tensors = std::move(rebuilt);
        }
    const std::string bytes = VexlorPackedExpertsLayoutCodec::encode(a);
    EXPECT_EQ(bytes, VexlorPackedExpertsLayoutCodec::encode(b));
    const auto down = bytes.find("\"down\"");
    const auto downBiases = bytes.find("\"down_biases\"");
    const auto gate = bytes.find("\"gate\"");
    EXPECT_LT(down, downBiases);
    EXPECT_LT(downBiases, gate);
}

TEST(VexlorLayoutCodec, GoldenBytes) {
    // A minimal layout. The golden text shows sorted keys at every level, with no key written for
    // a missing physicalRank or bits.
    Layout layout{.expertStride = kStride, .numLayers = 1, .expertsPerLayer = 1, .layers = {}};
    layout.layers.push_back({.layer = 0, .file = "layer_00.bin", .experts = {}});
    layout.layers[0].experts.push_back(
        {.expert = 0,
         .physicalRank = std::nullopt,
         .offset = 0,
         .size = kStride,
         .tensors = {{"gate", {.offset = 0, .size = 64, .dtype = "U32", .shape = {4, 4}, .bits = 4}},
                     {"gate_scales",
                      {.offset = 64, .size = 8, .dtype = "BF16", .shape = {4}, .bits = std::nullopt}}}});
    const std::string expected = R"({
  "expertStride" : 16384,
  "expertsPerLayer" : 1,
  "layers" : [
    {
      "experts" : [
        {
          "expert" : 0,
          "offset" : 0,
          "size" : 16384,
          "tensors" : {
            "gate" : {
              "bits" : 4,
              "dtype" : "U32",
              "offset" : 0,
              "shape" : [
                4,
                4
              ],
              "size" : 64
            },
            "gate_scales" : {
              "dtype" : "BF16",
              "offset" : 64,
              "shape" : [
                4
              ],
              "size" : 8
            }
          }
        }
      ],
      "file" : "layer_00.bin",
      "layer" : 0
    }
  ],
  "numLayers" : 1
})";
    EXPECT_EQ(VexlorPackedExpertsLayoutCodec::encode(layout), expected);
}

TEST(VexlorLayoutCodec, ReaderToleranceAndDuplicateKeys) {
    json j = validJson();
    j["comment"] = "ignored";
    // Explicit nulls on optional bits and physicalRank read as absent, and the extra keys are
    // ignored.
    j["layers"][0]["experts"][0]["tensors"]["gate"]["bits"] = nullptr;
    j["layers"][0]["experts"][1]["physicalRank"] = nullptr;
    j["layers"][0]["experts"][1]["extra"] = {1, 2};
    const Layout layout = VexlorPackedExpertsLayoutCodec::decode(j.dump());
    EXPECT_FALSE(layout.layers[0].experts[0].tensors.at("gate").bits.has_value());
    EXPECT_FALSE(layout.layers[0].experts[1].physicalRank.has_value());

    // Of two equal keys the last one counts.
    std::string text = validJson().dump();
    // The earlier duplicate stride of 1 is overridden by the fixture's later 16384, so decode
    // succeeds.
    text.insert(1, R"("expertStride":1,)");
    EXPECT_EQ(VexlorPackedExpertsLayoutCodec::decode(text).expertStride, kStride);
    text = validJson().dump();
    // Here the duplicate stride of 1 comes last and wins. Decode then fails the stride rule, which
    // shows validation runs on the resolved values.
    text.insert(text.size() - 1, R"(,"expertStride":1)");
    expectFormatError([&] { (void)VexlorPackedExpertsLayoutCodec::decode(text); },
                      VexlorFormatError::invalid("layout", "invalid dimensions or stride"),
                      "last duplicate wins");
}

// Each edit must fail at the JSON layer with the field "packed_experts/layout.json". 4294967296 is
// one past the largest 32-bit unsigned value.
TEST(VexlorLayoutCodec, JsonLayerFailuresTable) {
    struct Row {
        const char* name;
        std::function<void(json&)> mutate;
    };
    const Row rows[] = {
        {"shape entry 2^32",
         [](json& j) { j["layers"][0]["experts"][0]["tensors"]["gate"]["shape"][0] = uint64_t{4294967296}; }},
        {"shape entry -1", [](json& j) { j["layers"][0]["experts"][0]["tensors"]["gate"]["shape"][0] = -1; }},
        {"shape entry float",
         [](json& j) { j["layers"][0]["experts"][0]["tensors"]["gate"]["shape"][0] = 1.5; }},
        {"shape not array", [](json& j) { j["layers"][0]["experts"][0]["tensors"]["gate"]["shape"] = 4; }},
        {"negative offset", [](json& j) { j["layers"][1]["experts"][0]["offset"] = -1; }},
        {"negative stride", [](json& j) { j["expertStride"] = -16384; }},
        {"size as string", [](json& j) { j["layers"][0]["experts"][0]["size"] = "16384"; }},
        {"dtype as number", [](json& j) { j["layers"][0]["experts"][0]["tensors"]["up"]["dtype"] = 0; }},
        {"bits as float", [](json& j) { j["layers"][0]["experts"][0]["tensors"]["up"]["bits"] = 4.5; }},
        {"expert id as string", [](json& j) { j["layers"][0]["experts"][0]["expert"] = "0"; }},
        {"missing tensors", [](json& j) { j["layers"][0]["experts"][0].erase("tensors"); }},
        {"tensors as array", [](json& j) { j["layers"][0]["experts"][0]["tensors"] = json::array(); }},
        {"missing file", [](json& j) { j["layers"][0].erase("file"); }},
        {"layer null", [](json& j) { j["layers"][0]["layer"] = nullptr; }},
        {"layer record not an object", [](json& j) { j["layers"][0] = 5; }},
        {"layers as object", [](json& j) { j["layers"] = json::object(); }},
        {"missing layers", [](json& j) { j.erase("layers"); }},
        {"numLayers past int64", [](json& j) { j["numLayers"] = uint64_t{1} << 63; }},
    };
    for (const auto& row : rows) {
        json j = validJson();
        row.mutate(j);
        const std::string bytes = j.dump();
        expectInvalidField([&] { (void)VexlorPackedExpertsLayoutCodec::decode(bytes); },
                           "packed_experts/layout.json", row.name);
    }
    // Raw inputs: empty text, a top-level array, a truncated object, trailing garbage, and a
    // string containing a byte that is not valid UTF-8.
    for (const char* text : {"", "[]", "{", "{\"layers\":[]}x", "\"\xFF\""})
        expectInvalidField([&] { (void)VexlorPackedExpertsLayoutCodec::decode(text); },
                           "packed_experts/layout.json", text);

    // A zero dimension is valid JSON and refused by the structural rules.
    json j = validJson();
    // Valid JSON that fails a structural rule is reported under the tensor's field, not under the
    // file name.
    j["layers"][0]["experts"][0]["tensors"]["gate"]["shape"][0] = 0;
    expectFormatError([&] { (void)VexlorPackedExpertsLayoutCodec::decode(j.dump()); },
                      VexlorFormatError::invalid("expert[0].tensors.gate", "invalid dtype or shape"),
                      "zero dimension");
}

TEST(VexlorLayoutCodec, EncodeRefusesBrokenLayouts) {
    Layout layout = validLayout();
    // `encode` validates first, so a layer file reused by a second layer is refused with the
    // validator's error.
    layout.layers[1].file = layout.layers[0].file;
    expectFormatError([&] { (void)VexlorPackedExpertsLayoutCodec::encode(layout); },
                      VexlorFormatError::invalid("layout.layers[1].file", "duplicate layer filename"),
                      "same file twice");
    layout = validLayout();
    // A dtype with a byte that is not valid UTF-8 is reported as a dtype or shape fault, not as a
    // JSON encoding failure.
    layout.layers[0].experts[0].tensors.at("gate").dtype = "U32\xFF";
    expectFormatError([&] { (void)VexlorPackedExpertsLayoutCodec::encode(layout); },
                      VexlorFormatError::invalid("expert[0].tensors.gate", "invalid dtype or shape"),
                      "bad dtype text");
}

} // namespace
} // namespace morva
