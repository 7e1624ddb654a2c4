#pragma once
// A window on one device buffer through which every weight reaches a kernel. Resident tensors
// are windows on the resident buffer; a routed expert is a window on its cache slot.

#include <array>
#include <cstdint>
#include <memory>

namespace morva {

class ComputeBuffer;

struct TensorView {
    std::shared_ptr<ComputeBuffer> buffer; // shared with every other view of the same buffer
    uint64_t offset = 0;                   // byte offset of the weights inside `buffer`
    uint64_t length = 0;                   // byte length of the weights
    uint64_t scaleOffset = 0;              // scales inside `buffer`; 0/0 when absent
    uint64_t scaleLength = 0;
    uint64_t biasOffset = 0; // biases inside `buffer`; 0/0 when absent
    uint64_t biasLength = 0;
    std::array<uint32_t, 4> shape{}; // logical shape; missing trailing dimensions are 0
    uint8_t dtype = 0;               // element type code of the weights (VexlorFormatV1::DType)

    // The same window on the same buffer object.
    friend bool operator==(const TensorView&, const TensorView&) = default;
};

} // namespace morva
