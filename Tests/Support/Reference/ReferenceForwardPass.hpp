#pragma once
// An independent forward pass for tests: the decode step of the engine written as plain loops over
// a loaded model's bytes, in f32 (dot products in double) with FP16 rounding wherever the engine
// stores an activation. Dense weights come from the model's resident buffer, routed experts
// straight from the layer files with pread; no kernel, streamer or cache of the engine is used.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "MorvaEngine/Runtime/Inference/Model.hpp"

namespace morva::reference {

class ReferenceForwardPass {
  public:
    // What one layer of a step did.
    struct LayerResult {
        std::vector<int64_t> experts;   // the experts used (the reference's own or the replayed ones)
        std::vector<int64_t> ownChoice; // the reference's top-k by its own logits
        float tieGap = 0;               // logit k minus logit k + 1 of its own ranking
        std::vector<float> hidden;      // the residual after the layer
    };
    // Gives the experts to use at (position, layer) instead of the reference's own choice, or none.
    using Replay = std::function<std::optional<std::vector<int64_t>>(int64_t position, int64_t layer)>;

    explicit ReferenceForwardPass(const Model& model);

    // Runs `token` at the next position; returns the FP16-rounded logits. `layers`, when given,
    // receives one result per layer.
    std::vector<float> step(int32_t token, const Replay& replay = {},
                            std::vector<LayerResult>* layers = nullptr);
    int64_t position() const { return position_; }

  private:
    struct Matrix {
        unsigned bits = 4;
        const uint8_t* codes = nullptr;
        const uint16_t* scales = nullptr;
        const uint16_t* biases = nullptr;
        uint64_t rows = 0, cols = 0;
    };
    Matrix resident(const std::string& name, unsigned bits, uint64_t rows, uint64_t cols) const;
    std::vector<float> residentBF16(const std::string& name) const;
    std::vector<float> gemv(const Matrix& m, const std::vector<float>& x) const;
    std::vector<float> routedExpert(int64_t layer, int64_t expert, const std::vector<float>& x) const;

    Model model_;
    ArchConfig cfg_;
    int64_t position_ = 0;
    // Key and value rows of every position so far, per layer (FP16-rounded floats).
    std::vector<std::vector<std::vector<float>>> keys_, values_;
};

// sqrt(sum (a - b)^2) / sqrt(sum b^2).
double relativeL2(const std::vector<float>& a, const std::vector<float>& b);

} // namespace morva::reference
