/*
 * Table-driven gtest checks of the manifest codec. Each RuleRow edits a fresh copy of the fixture
 * manifest, then expects `validate` and `encode` either to pass or to throw one identical
 * `VexlorFormatError`. This fixes both which rules exist and which one is reported first when
 * several break. The remaining tests separate `decode` (which also validates) from
 * `decodeUnchecked`, and pin canonical sorted-key output against golden text. They also cover
 * tolerance of unknown keys, nulls and duplicate keys, JSON-layer failures reported under the
 * field "manifest.json", and deeply nested ignored values.
 */
#include "MorvaEngineFormat/VexlorManifestV1.hpp"

#include "MorvaEngineFormatTests/FormatFixtures.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace morva {
namespace {

using fixtures::expectFormatError;
using fixtures::expectInvalidField;
using fixtures::kDigestA;
using fixtures::validManifest;
using nlohmann::json;

using Mutation = std::function<void(VexlorManifestV1&)>;

// One validation case. `mutate` runs on a fresh `validManifest()`, and `field` plus `reason`
// together form the exact `VexlorFormatError::invalid` expected from both `validate` and `encode`.
// Passing rows must also survive an encode/decode round trip.
struct RuleRow {
    const char* name;
    Mutation mutate;
    std::string field; // empty: the manifest passes
    std::string reason;
};

// Assigns the entry at `path` with size 1 and a digest that defaults to `kDigestA`, the same
// digest the golden bytes show as 64 hex characters. Calling it again with the same path replaces
// that entry.
void setFile(VexlorManifestV1& m, const std::string& path, const std::string& digest = kDigestA) {
    m.files[path] = {.size = 1, .sha256 = digest};
}

// `kNaN` and `kInf` appear only in failing rows, because a passing row compares the decoded
// manifest with `==` and NaN never compares equal to itself.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Within each group the rows follow the validator's check order. Rows that break two rules at once
// pin which check runs first: "magic before version", "arch experts 3 of 4", "first failing slot
// wins" and "paths before digests".
std::vector<RuleRow> ruleRows() {
    // Shared expected field and reason strings. The dimension rows report the bare field
    // "manifest", not the member that was changed.
    const std::string arch = "manifest.arch";
    const std::string values = "invalid architecture values";
    const std::string dims = "invalid dimensions or stride";
    return {
        // Magic, reported before a wrong version.
        {"magic", [](auto& m) { m.magic = "VEXLOX"; }, "manifest.magic", "expected VEXLOR"},
        {"magic lower case", [](auto& m) { m.magic = "vexlor"; }, "manifest.magic", "expected VEXLOR"},
        {"magic before version",
         [](auto& m) {
             // Both magic and major version are wrong here, and only the magic error may come out,
             // so the magic check must stay ahead of the version check.
             m.magic = "";
             m.versionMajor = 2;
         },
         "manifest.magic", "expected VEXLOR"},
        // Version.
        {"major 2", [](auto& m) { m.versionMajor = 2; }, "manifest.version", "unsupported version"},
        {"major 0", [](auto& m) { m.versionMajor = 0; }, "manifest.version", "unsupported version"},
        {"minor -1", [](auto& m) { m.versionMinor = -1; }, "manifest.version", "unsupported version"},
        {"minor 7 passes", [](auto& m) { m.versionMinor = 7; }, "", ""},
        // Flags: keys only, compared exactly.
        {"unknown flag", [](auto& m) { m.flags["fastMode"] = false; }, "manifest.flags.fastMode",
         "unknown v1 flag"},
        {"flag case",
         [](auto& m) {
             // Replacing the whole flags map with a lower-cased key shows flag names are matched
             // case-sensitively. The reported field appends the offending key to
             // "manifest.flags.".
             m.flags = {{"streamingpresent", true}};
         },
         "manifest.flags.streamingpresent", "unknown v1 flag"},
        {"empty flags pass", [](auto& m) { m.flags.clear(); }, "", ""},
        {"turboQuantKV true passes", [](auto& m) { m.flags["turboQuantKV"] = true; }, "", ""},
        // Dimensions and stride.
        {"empty modelID", [](auto& m) { m.modelID = ""; }, "manifest", dims},
        {"numLayers 0", [](auto& m) { m.numLayers = 0; }, "manifest", dims},
        {"expertsPerLayer 0", [](auto& m) { m.expertsPerLayer = 0; }, "manifest", dims},
        {"stride 0", [](auto& m) { m.expertStride = 0; }, "manifest", dims},
        {"stride 8192", [](auto& m) { m.expertStride = 8192; }, "manifest", dims},
        {"stride 16385", [](auto& m) { m.expertStride = 16385; }, "manifest", dims},
        {"stride 3 pages passes", [](auto& m) { m.expertStride = 3 * 16384; }, "", ""},
        // Architecture against the streaming dimensions, before any architecture value.
        {"arch experts 3 of 4",
         [](auto& m) {
             // numExperts 3 disagrees with expertsPerLayer 4, and hiddenSize 0 would also fail the
             // value rules. The expected "dimensions disagree" reason shows the cross-check
             // against the streaming dimensions runs before any architecture value check.
             m.arch.numExperts = 3;
             m.arch.hiddenSize = 0;
         },
         arch, "dimensions disagree with streaming metadata"},
        {"arch layers", [](auto& m) { m.arch.numLayers = 3; }, arch,
         "dimensions disagree with streaming metadata"},
        // Architecture values.
        {"hiddenSize 0", [](auto& m) { m.arch.hiddenSize = 0; }, arch, values},
        {"ffnIntermediate -1", [](auto& m) { m.arch.ffnIntermediate = -1; }, arch, values},
        {"moeIntermediateSize 0", [](auto& m) { m.arch.moeIntermediateSize = 0; }, arch, values},
        {"numHeads 0", [](auto& m) { m.arch.numHeads = 0; }, arch, values},
        {"numKVHeads 0", [](auto& m) { m.arch.numKVHeads = 0; }, arch, values},
        {"numFullKVHeads 0", [](auto& m) { m.arch.numFullKVHeads = 0; }, arch, values},
        {"headDim 0", [](auto& m) { m.arch.headDim = 0; }, arch, values},
        {"fullHeadDim 0", [](auto& m) { m.arch.fullHeadDim = 0; }, arch, values},
        {"vocabSize 0", [](auto& m) { m.arch.vocabSize = 0; }, arch, values},
        {"slidingWindow 0", [](auto& m) { m.arch.slidingWindow = 0; }, arch, values},
        {"topK 0", [](auto& m) { m.arch.topKExperts = 0; }, arch, values},
        {"topK above experts", [](auto& m) { m.arch.topKExperts = 5; }, arch, values},
        {"topK equal to experts passes", [](auto& m) { m.arch.topKExperts = 4; }, "", ""},
        {"softcap infinite", [](auto& m) { m.arch.finalLogitSoftcap = kInf; }, arch, values},
        {"softcap NaN", [](auto& m) { m.arch.finalLogitSoftcap = kNaN; }, arch, values},
        {"softcap -30 passes", [](auto& m) { m.arch.finalLogitSoftcap = -30; }, "", ""},
        {"softcap 0 passes", [](auto& m) { m.arch.finalLogitSoftcap = 0; }, "", ""},
        {"ropeTheta 0", [](auto& m) { m.arch.ropeTheta = 0; }, arch, values},
        {"ropeTheta NaN", [](auto& m) { m.arch.ropeTheta = kNaN; }, arch, values},
        {"ropeTheta infinite", [](auto& m) { m.arch.ropeTheta = kInf; }, arch, values},
        {"fullRopeTheta negative", [](auto& m) { m.arch.fullRopeTheta = -1; }, arch, values},
        {"fullRopeTheta NaN", [](auto& m) { m.arch.fullRopeTheta = kNaN; }, arch, values},
        {"ropeTheta subnormal passes",
         [](auto& m) { m.arch.ropeTheta = std::numeric_limits<double>::denorm_min(); }, "", ""},
        {"partial above 1", [](auto& m) { m.arch.partialRotaryFactor = 1.0000001; }, arch, values},
        {"partial negative", [](auto& m) { m.arch.partialRotaryFactor = -0.5; }, arch, values},
        {"partial NaN", [](auto& m) { m.arch.partialRotaryFactor = kNaN; }, arch, values},
        {"partial 0 passes", [](auto& m) { m.arch.partialRotaryFactor = 0; }, "", ""},
        {"partial 1 passes", [](auto& m) { m.arch.partialRotaryFactor = 1; }, "", ""},
        {"partial -0 passes", [](auto& m) { m.arch.partialRotaryFactor = -0.0; }, "", ""},
        {"activation empty", [](auto& m) { m.arch.hiddenActivation = ""; }, arch, values},
        {"mask short", [](auto& m) { m.arch.fullAttentionLayerMask = {0}; }, arch, values},
        {"mask long",
         [](auto& m) {
             // The fixture has 2 layers, so the mask needs exactly 2 entries. {0} is one short and
             // {0, 1, 0} one long.
             m.arch.fullAttentionLayerMask = {0, 1, 0};
         },
         arch, values},
        {"mask entry 2",
         [](auto& m) {
             // Mask entries may only be 0 or 1: both 2 here and -1 below fail the architecture
             // value check.
             m.arch.fullAttentionLayerMask = {0, 2};
         },
         arch, values},
        {"mask entry -1",
         [](auto& m) {
             m.arch.fullAttentionLayerMask = {-1, 0};
         },
         arch, values},
        // Quantization slots, in slot order.
        {"quant absent passes", [](auto& m) { m.quant.reset(); }, "", ""},
        {"embedding bits 0", [](auto& m) { m.quant->embedding.weightBits = 0; }, "manifest.quant.embedding",
         "invalid quantization values"},
        {"attention bits 33", [](auto& m) { m.quant->attention.weightBits = 33; }, "manifest.quant.attention",
         "invalid quantization values"},
        {"router group 0", [](auto& m) { m.quant->router.groupSize = 0; }, "manifest.quant.router",
         "invalid quantization values"},
        {"shared scheme empty", [](auto& m) { m.quant->sharedExpert.scheme = ""; },
         "manifest.quant.sharedExpert", "invalid quantization values"},
        {"routed scaleType empty", [](auto& m) { m.quant->routedExpert.scaleType = ""; },
         "manifest.quant.routedExpert", "invalid quantization values"},
        {"routed biasType empty", [](auto& m) { m.quant->routedExpert.biasType = ""; },
         "manifest.quant.routedExpert", "invalid quantization values"},
        {"first failing slot wins",
         [](auto& m) {
             // routedExpert is broken as well as router, yet router is reported. Slots are checked
             // in a fixed order with router ahead of routedExpert, not in the order the fields
             // were changed.
             m.quant->routedExpert.groupSize = 0;
             m.quant->router.weightBits = 40;
         },
         "manifest.quant.router", "invalid quantization values"},
        {"bits 32 and unknown scheme pass",
         [](auto& m) {
             // weightBits 32 is the inclusive upper bound (33 fails above), and the scheme text
             // only has to be non-empty, not from a known set.
             m.quant->router.weightBits = 32;
             m.quant->router.scheme = "mystery";
         },
         "", ""},
        // Path rules, with the manifest's own field.
        {"absolute path", [](auto& m) { setFile(m, "/abs"); }, "manifest.files./abs", "unsafe relative path"},
        {"empty path", [](auto& m) { setFile(m, ""); }, "manifest.files.", "unsafe relative path"},
        {"dot-dot path", [](auto& m) { setFile(m, "tokenizer/../x"); }, "manifest.files.tokenizer/../x",
         "non-canonical path"},
        {"trailing slash", [](auto& m) { setFile(m, "extra/"); }, "manifest.files.extra/",
         "non-canonical path"},
        // File-system duplicates: the later of the composed-sorted pair is reported.
        {"case duplicate", [](auto& m) { setFile(m, "Model_weights.bin"); },
         "manifest.files.model_weights.bin", "filesystem-equivalent duplicate path"},
        {"normalization duplicate",
         [](auto& m) {
             setFile(m, "caf\xC3\xA9.txt");
             setFile(m, "cafe\xCC\x81.txt");
         },
         "manifest.files.caf\xC3\xA9.txt", "filesystem-equivalent duplicate path"},
        {"case and normalization duplicate",
         [](auto& m) {
             // This entry differs from its partner both in letter case and in byte spelling. The
             // duplicate check must fold case and the spelling difference together to treat them
             // as one path.
             setFile(m, "x/CAFE\xCC\x81");
             setFile(m, "x/caf\xC3\xA9");
         },
         "manifest.files.x/caf\xC3\xA9", "filesystem-equivalent duplicate path"},
        // Reserved names.
        {"tokenizer file", [](auto& m) { setFile(m, "tokenizer"); }, "manifest.files.tokenizer",
         "reserved artifact filename"},
        {"Tokenizer file",
         [](auto& m) {
             // Removing the fixture's tokenizer entry leaves no path under a "tokenizer" folder.
             // That shows the reserved-name match on "Tokenizer" is case-insensitive on its own
             // account.
             m.files.erase("tokenizer/tokenizer.json");
             setFile(m, "Tokenizer");
         },
         "manifest.files.Tokenizer", "reserved artifact filename"},
        {"manifest lists itself", [](auto& m) { setFile(m, "manifest.json"); },
         "manifest.files.manifest.json", "reserved artifact filename"},
        {"MANIFEST.JSON", [](auto& m) { setFile(m, "MANIFEST.JSON"); }, "manifest.files.MANIFEST.JSON",
         "reserved artifact filename"},
        {"receipt listed", [](auto& m) { setFile(m, "verified-install.json"); },
         "manifest.files.verified-install.json", "reserved artifact filename"},
        {"under manifest.json folder", [](auto& m) { setFile(m, "Manifest.json/x"); },
         "manifest.files.Manifest.json/x", "reserved artifact filename"},
        {"under receipt folder", [](auto& m) { setFile(m, "verified-install.json/a/b"); },
         "manifest.files.verified-install.json/a/b", "reserved artifact filename"},
        {"reserved names as prefixes pass",
         [](auto& m) {
             // A reserved name counts only as a whole path piece. A name that merely starts with
             // "manifest.json" or "tokenizer" is an ordinary file.
             setFile(m, "manifest.json.bak");
             setFile(m, "tokenizer2");
         },
         "", ""},
        // Digest.
        {"digest 63", [](auto& m) { m.files["model_weights.bin"].sha256 = std::string(63, 'a'); },
         "manifest.files.model_weights.bin.sha256", "expected 64 hexadecimal characters"},
        {"digest with g", [](auto& m) { m.files["model_weights.bin"].sha256 = std::string(63, 'a') + "g"; },
         "manifest.files.model_weights.bin.sha256", "expected 64 hexadecimal characters"},
        {"digest 65", [](auto& m) { m.files["model_weights.bin"].sha256 = std::string(65, 'a'); },
         "manifest.files.model_weights.bin.sha256", "expected 64 hexadecimal characters"},
        {"upper-case digest passes",
         [](auto& m) { m.files["model_weights.bin"].sha256 = std::string(64, 'F'); }, "", ""},
        {"paths before digests",
         [](auto& m) {
             // The digest "x" and the path "a//b" are both invalid, and the path error wins. Every
             // path rule runs over the whole table before any digest is checked, whatever the map
             // order.
             m.files["model_weights.bin"].sha256 = "x";
             setFile(m, "a//b");
         },
         "manifest.files.a//b", "non-canonical path"},
        // Directory prefixes.
        {"file named like a folder", [](auto& m) { setFile(m, "packed_experts"); },
         "manifest.files.packed_experts/layer_00.bin", "file path collides with a directory prefix"},
        {"folder-named file in capitals", [](auto& m) { setFile(m, "PACKED_EXPERTS"); },
         "manifest.files.packed_experts/layer_00.bin", "file path collides with a directory prefix"},
        {"first of three pieces",
         [](auto& m) {
             // The plain file "a" is also a folder of "a/b/c". The error names the deeper path, as
             // the packed_experts rows above name "packed_experts/layer_00.bin" rather than the
             // file added.
             m.files = {{"a/b/c", {1, kDigestA}}, {"a", {1, kDigestA}}};
         },
         "manifest.files.a/b/c", "file path collides with a directory prefix"},
        {"first two of three pieces",
         [](auto& m) {
             // Here the collision is with the two-piece folder "a/b", so every folder prefix of a
             // path is checked, not only the first piece.
             m.files = {{"a/b/c", {1, kDigestA}}, {"a/b", {1, kDigestA}}};
         },
         "manifest.files.a/b/c", "file path collides with a directory prefix"},
        {"prefix by characters only passes",
         [](auto& m) {
             // "a/bx" begins with the characters "a/b" but not at a slash boundary, so it is not a
             // folder prefix of "a/b/c".
             m.files = {{"a/b/c", {1, kDigestA}}, {"a/bx", {1, kDigestA}}};
         },
         "", ""},
        {"empty file table passes", [](auto& m) { m.files.clear(); }, "", ""},
    };
}

// Every row starts from a new fixture, so one row's edits cannot leak into the next.
TEST(VexlorManifestValidation, EveryRuleTable) {
    for (const auto& row : ruleRows()) {
        VexlorManifestV1 m = validManifest();
        row.mutate(m);
        if (row.field.empty()) {
            // Empty field: the row must validate, and the round-trip check below then requires
            // every passing row to be NaN-free.
            EXPECT_NO_THROW(VexlorManifestCodec::validate(m)) << row.name;
            // What validates also encodes and reads back unchanged (NaN-free rows only).
            EXPECT_EQ(VexlorManifestCodec::decode(VexlorManifestCodec::encode(m)), m) << row.name;
            continue;
        }
        // The same expected error is built once and checked against both `validate` and `encode`,
        // so the two cannot drift apart.
        const auto expected = VexlorFormatError::invalid(row.field, row.reason);
        expectFormatError([&] { VexlorManifestCodec::validate(m); }, expected,
                          std::string("validate: ") + row.name);
        // encode refuses the same manifest with the same error, and writes nothing.
        expectFormatError([&] { (void)VexlorManifestCodec::encode(m); }, expected,
                          std::string("encode: ") + row.name);
    }
}

// Editing the parsed JSON skips `encode`'s own validation, which is what lets a stride of 0 reach
// the bytes. `decodeUnchecked` accepts those bytes, while `decode` throws the same error
// `validate` gives.
TEST(VexlorManifestValidation, DecodeAppliesTheRules) {
    VexlorManifestV1 m = validManifest();
    json j = json::parse(VexlorManifestCodec::encode(m));
    j["expertStride"] = 0;
    const std::string bytes = j.dump();
    EXPECT_NO_THROW((void)VexlorManifestCodec::decodeUnchecked(bytes));
    expectFormatError([&] { (void)VexlorManifestCodec::decode(bytes); },
                      VexlorFormatError::invalid("manifest", "invalid dimensions or stride"), "stride 0");
}

// ---- Codec ---------------------------------------------------------------------------------

json validJson() {
    // Parsed encoding of the fixture. Tests edit it at the JSON level to build inputs that
    // `encode` would refuse to write.
    return json::parse(VexlorManifestCodec::encode(validManifest()));
}

TEST(VexlorManifestCodec, RoundTripAndOptionalFields) {
    const VexlorManifestV1 m = validManifest();
    EXPECT_EQ(VexlorManifestCodec::decode(VexlorManifestCodec::encode(m)), m);

    // All three optional members are cleared to show that the encoder leaves their keys out.
    VexlorManifestV1 bare = m;
    bare.quant.reset();
    bare.sourceSnapshotHash.reset();
    bare.bitWidthOverridesHonored.reset();
    const std::string bytes = VexlorManifestCodec::encode(bare);
    // The search for "null" over the whole text shows absent optionals are omitted rather than
    // written as JSON null.
    for (const char* key : {"\"quant\"", "\"sourceSnapshotHash\"", "\"bitWidthOverridesHonored\"", "null"})
        EXPECT_EQ(bytes.find(key), std::string::npos) << key;
    const VexlorManifestV1 back = VexlorManifestCodec::decode(bytes);
    EXPECT_EQ(back, bare);
    EXPECT_FALSE(back.quant && back.sourceSnapshotHash && back.bitWidthOverridesHonored);
}

// a keeps the fixture flags. b rebuilds the same flags, and the same five files, in a different
// insertion order. Equal bytes show the encoding depends only on content.
TEST(VexlorManifestCodec, SameRecordBuiltInAnyOrderGivesIdenticalBytes) {
    VexlorManifestV1 a = validManifest();
    VexlorManifestV1 b = validManifest();
    a.files.clear();
    b.files.clear();
    b.flags.clear();
    const std::vector<std::string> paths = {"z.bin", "packed_experts/layout.json", "A.bin", "m/n.bin",
                                            "caf\xC3\xA9"};
    for (const auto& p : paths)
        a.files[p] = {7, kDigestA};
    for (auto it = paths.rbegin(); it != paths.rend(); ++it)
        b.files[*it] = {7, kDigestA};
    b.flags["aneSharedExpert"] = false;
    b.flags["turboQuantKV"] = false;
    b.flags["streamingPresent"] = true;
    const std::string bytesA = VexlorManifestCodec::encode(a);
    EXPECT_EQ(bytesA, VexlorManifestCodec::encode(b));
    // decode followed by encode reproduces the bytes exactly, so the canonical form is a fixed
    // point.
    EXPECT_EQ(bytesA, VexlorManifestCodec::encode(VexlorManifestCodec::decode(bytesA)));

    // Sorted keys, plain slashes, whole doubles without a fraction.
    EXPECT_NE(bytesA.find("\"packed_experts/layout.json\""), std::string::npos);
    // Slashes in keys must not be escaped as "\/".
    EXPECT_EQ(bytesA.find("\\/"), std::string::npos);
    // The whole double 30.0 is written as 30, while the fractional 0.25 keeps its fraction.
    EXPECT_NE(bytesA.find("\"finalLogitSoftcap\" : 30,"), std::string::npos);
    EXPECT_NE(bytesA.find("\"partialRotaryFactor\" : 0.25,"), std::string::npos);
    // Keys sort by byte value: upper-case 'A' sorts before lower-case 'c'.
    EXPECT_LT(bytesA.find("\"A.bin\""), bytesA.find("\"caf"));
    EXPECT_LT(bytesA.find("\"aneSharedExpert\""), bytesA.find("\"streamingPresent\""));
    // Top-level keys are sorted too, so "arch" comes before "bitWidthOverridesHonored".
    EXPECT_LT(bytesA.find("\"arch\""), bytesA.find("\"bitWidthOverridesHonored\""));
}

// Pins the exact text: two-space indent, " : " between key and value, keys sorted at every level,
// and no trailing newline. quant and sourceSnapshotHash are cleared so they are left out, while
// bitWidthOverridesHonored stays and prints as 0.
TEST(VexlorManifestCodec, GoldenBytes) {
    VexlorManifestV1 m = validManifest();
    m.files = {{"tokenizer/tokenizer.json", {99, kDigestA}}};
    m.quant.reset();
    m.sourceSnapshotHash.reset();
    const std::string expected = R"({
  "arch" : {
    "attentionKEqV" : true,
    "ffnIntermediate" : 128,
    "finalLogitSoftcap" : 30,
    "fullAttentionLayerMask" : [
      0,
      1
    ],
    "fullHeadDim" : 128,
    "fullRopeTheta" : 1000000,
    "headDim" : 64,
    "hiddenActivation" : "gelu_pytorch_tanh",
    "hiddenSize" : 256,
    "moeIntermediateSize" : 64,
    "numExperts" : 4,
    "numFullKVHeads" : 1,
    "numHeads" : 4,
    "numKVHeads" : 2,
    "numLayers" : 2,
    "partialRotaryFactor" : 0.25,
    "ropeTheta" : 10000,
    "slidingWindow" : 32,
    "tieWordEmbeddings" : true,
    "topKExperts" : 2,
    "vocabSize" : 1024
  },
  "bitWidthOverridesHonored" : 0,
  "expertStride" : 16384,
  "expertsPerLayer" : 4,
  "files" : {
    "tokenizer/tokenizer.json" : {
      "sha256" : "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "size" : 99
    }
  },
  "flags" : {
    "aneSharedExpert" : false,
    "streamingPresent" : true,
    "turboQuantKV" : false
  },
  "magic" : "VEXLOR",
  "modelID" : "example/model",
  "numLayers" : 2,
  "versionMajor" : 1,
  "versionMinor" : 0
})";
    EXPECT_EQ(VexlorManifestCodec::encode(m), expected);
}

// Unknown keys are ignored at the top level, inside arch and inside a file entry, and are not
// carried into the next encoding. An explicit null for an optional member reads as absent.
TEST(VexlorManifestCodec, ReaderIgnoresUnknownKeysAndTreatsNullAsAbsent) {
    json j = validJson();
    j["futureField"] = {{"nested", {1, 2, 3}}};
    j["arch"]["futureArchField"] = "x";
    j["files"]["model_weights.bin"]["mtime"] = 12345;
    j["quant"] = nullptr;
    j["sourceSnapshotHash"] = nullptr;
    j["bitWidthOverridesHonored"] = nullptr;
    const VexlorManifestV1 m = VexlorManifestCodec::decode(j.dump());
    EXPECT_FALSE(m.quant.has_value());
    EXPECT_FALSE(m.sourceSnapshotHash.has_value());
    EXPECT_FALSE(m.bitWidthOverridesHonored.has_value());
    const std::string again = VexlorManifestCodec::encode(m);
    EXPECT_EQ(again.find("future"), std::string::npos);
    EXPECT_EQ(again.find("mtime"), std::string::npos);
}

TEST(VexlorManifestCodec, NumbersKeepTheirKinds) {
    // Floating-point fields take integers and whole doubles alike.
    json j = validJson();
    // A double field accepts the JSON integer 10000 as well as the double forms 1e6 and -30.0.
    j["arch"]["ropeTheta"] = 10000;
    j["arch"]["fullRopeTheta"] = 1e6;
    j["arch"]["finalLogitSoftcap"] = -30.0;
    const VexlorManifestV1 m = VexlorManifestCodec::decode(j.dump());
    EXPECT_EQ(m.arch.ropeTheta, 10000.0);
    EXPECT_EQ(m.arch.fullRopeTheta, 1e6);
    EXPECT_EQ(m.arch.finalLogitSoftcap, -30.0);

    // The largest unsigned stride that is a multiple of 16384 survives exactly.
    VexlorManifestV1 wide = validManifest();
    // UINT64_MAX - 16383 = 2^64 - 16384 = 16384 * (2^50 - 1), so it passes the stride rule. It
    // must travel as an integer: through a double it would round, and the digits
    // 18446744073709535232 checked below would change.
    wide.expertStride = UINT64_MAX - 16383;
    EXPECT_EQ(VexlorManifestCodec::decode(VexlorManifestCodec::encode(wide)).expertStride,
              UINT64_MAX - 16383);
    EXPECT_NE(VexlorManifestCodec::encode(wide).find("18446744073709535232"), std::string::npos);
}

TEST(VexlorManifestCodec, DuplicateKeysLastOneWins) {
    json j = validJson();
    std::string text = j.dump();
    // Put an earlier "modelID" in front of the real one, and a later one after it.
    text.insert(1, R"("modelID":"first/one",)");
    ASSERT_EQ(text.back(), '}');
    // The second duplicate goes just before the closing brace, making it the last occurrence, and
    // that one is expected to win.
    text.insert(text.size() - 1, R"(,"modelID":"last/one")");
    EXPECT_EQ(VexlorManifestCodec::decode(text).modelID, "last/one");

    // Also inside nested objects, and the later value is checked by the rules.
    std::string flags = j.dump();
    // The search relies on compact `dump()` output, with no space after the colon.
    const auto pos = flags.find("\"flags\":{");
    ASSERT_NE(pos, std::string::npos);
    // pos + 9 skips the 9 characters of `"flags":{`. The non-bool duplicate lands first in the
    // flags object and is overridden by the fixture's later false, so decode succeeds.
    flags.insert(pos + 9, R"("turboQuantKV":"not a bool",)");
    EXPECT_FALSE(VexlorManifestCodec::decode(flags).flags.at("turboQuantKV"));
}

// Every row must fail at the JSON layer, with the field "manifest.json" from both
// `decodeUnchecked` and `decode`, before any structural rule can apply.
TEST(VexlorManifestCodec, JsonLayerFailuresTable) {
    struct Row {
        const char* name;
        std::function<std::string()> bytes;
    };
    // Wraps a JSON edit into a byte generator that starts from a fresh `validJson()` on each call.
    auto mutated = [](std::function<void(json&)> f) {
        return [f] {
            json j = validJson();
            f(j);
            return j.dump();
        };
    };
    // Rows built from literal text, for inputs a JSON value could not represent.
    auto text = [](std::string s) { return [s] { return s; }; };
    const Row rows[] = {
        {"not JSON", text("{\"magic\":")},
        {"empty input", text("")},
        {"top-level array", text("[]")},
        {"top-level string", text("\"VEXLOR\"")},
        {"trailing garbage", [] { return validJson().dump() + "x"; }},
        {"malformed UTF-8",
         [] {
             std::string s = validJson().dump();
             // Replaces the 7 bytes of "example" with text in which a UTF-8 lead byte is followed
             // by '(' instead of a continuation byte.
             s.replace(s.find("example/model"), 7, "exa\xC3(le");
             return s;
         }},
        {"overlong UTF-8",
         [] {
             std::string s = validJson().dump();
             // Replaces one byte with the two-byte sequence the row name calls overlong.
             s.replace(s.find("example/model"), 1, "\xC0\xAF");
             return s;
         }},
        {"lone surrogate escape",
         [] {
             std::string s = validJson().dump();
             s.replace(s.find("example/model"), 1, "\\ud800");
             return s;
         }},
        {"missing magic", mutated([](json& j) { j.erase("magic"); })},
        {"missing files", mutated([](json& j) { j.erase("files"); })},
        {"arch null", mutated([](json& j) { j["arch"] = nullptr; })},
        {"missing arch field", mutated([](json& j) { j["arch"].erase("topKExperts"); })},
        {"modelID null", mutated([](json& j) { j["modelID"] = nullptr; })},
        {"negative stride", mutated([](json& j) { j["expertStride"] = -16384; })},
        {"stride too large",
         text(validJson().dump().replace(validJson().dump().find("\"expertStride\":16384"), 20,
                                         "\"expertStride\":18446744073709551616"))},
        {"stride as float", mutated([](json& j) { j["expertStride"] = 16384.5; })},
        {"stride as string", mutated([](json& j) { j["expertStride"] = "16384"; })},
        {"numLayers past int64", mutated([](json& j) { j["numLayers"] = uint64_t{9223372036854775808u}; })},
        {"numLayers as float", mutated([](json& j) { j["numLayers"] = 2.5; })},
        {"numLayers as bool", mutated([](json& j) { j["numLayers"] = true; })},
        {"bool as integer", mutated([](json& j) { j["arch"]["attentionKEqV"] = 1; })},
        {"flag as string", mutated([](json& j) { j["flags"]["streamingPresent"] = "true"; })},
        {"flags as array", mutated([](json& j) { j["flags"] = json::array(); })},
        {"softcap as string", mutated([](json& j) { j["arch"]["finalLogitSoftcap"] = "30"; })},
        {"mask as object", mutated([](json& j) { j["arch"]["fullAttentionLayerMask"] = json::object(); })},
        {"mask element float", mutated([](json& j) { j["arch"]["fullAttentionLayerMask"][1] = 0.5; })},
        {"mask element null", mutated([](json& j) { j["arch"]["fullAttentionLayerMask"][1] = nullptr; })},
        {"file size negative", mutated([](json& j) { j["files"]["model_weights.bin"]["size"] = -1; })},
        {"file entry string", mutated([](json& j) { j["files"]["model_weights.bin"] = "x"; })},
        {"quant slot missing", mutated([](json& j) { j["quant"].erase("router"); })},
        {"quant slot null", mutated([](json& j) { j["quant"]["router"] = nullptr; })},
        {"quant as array", mutated([](json& j) { j["quant"] = json::array(); })},
        {"snapshot hash number", mutated([](json& j) { j["sourceSnapshotHash"] = 5; })},
        {"number out of double range",
         text(validJson().dump().replace(validJson().dump().find("\"ropeTheta\":10000"), 17,
                                         "\"ropeTheta\":1e400"))},
    };
    // Bytes are generated once per row, so both decoders see the same input.
    for (const auto& row : rows) {
        const std::string bytes = row.bytes();
        expectInvalidField([&] { (void)VexlorManifestCodec::decodeUnchecked(bytes); }, "manifest.json",
                           row.name);
        expectInvalidField([&] { (void)VexlorManifestCodec::decode(bytes); }, "manifest.json", row.name);
    }
}

// `encode` also checks text: a model id that is not valid UTF-8 gives a format error under
// "manifest.json", not an exception escaping from the JSON library.
TEST(VexlorManifestCodec, EncoderFailuresAreFormatErrors) {
    VexlorManifestV1 m = validManifest();
    m.modelID = "bad\xFF";
    expectInvalidField([&] { (void)VexlorManifestCodec::encode(m); }, "manifest.json",
                       "invalid UTF-8 model id");
}

} // namespace
} // namespace morva

namespace morva {
namespace {

// Nesting depth in ignored keys is bounded only by the input size; reading must not recurse on it.
TEST(VexlorManifestCodec, DeeplyNestedUnknownValueIsHarmless) {
    // Inserted as the first key, "deep" holds 100000 nested empty arrays. Decode must still return
    // exactly the fixture manifest.
    const size_t depth = 100000;
    nlohmann::json j = nlohmann::json::parse(VexlorManifestCodec::encode(fixtures::validManifest()));
    std::string text = j.dump();
    text.insert(1, "\"deep\":" + std::string(depth, '[') + std::string(depth, ']') + ",");
    EXPECT_EQ(VexlorManifestCodec::decode(text), fixtures::validManifest());
}

} // namespace
} // namespace morva
