/*
 * Each lifetime error renders its message once, at construction, by visiting its payload. Every
 * case names the tile index, and the slot cases format their lists with slotList.
 */
#include "MorvaEngine/Kernels/Prefill/MoE/PrefillStreamedTileLifetimeError.hpp"

namespace morva {
namespace {

using E = PrefillStreamedTileLifetimeError;
using std::to_string;

// Keeps the given order, for example [3, 7], and gives [] for no slots.
std::string slotList(const std::vector<int64_t>& slots) {
    std::string text = "[";
    for (size_t i = 0; i < slots.size(); ++i)
        text += (i ? ", " : "") + to_string(slots[i]);
    return text + "]";
}

struct Render {
    std::string operator()(const E::DuplicateSlots& e) const {
        return "prefill streamed tile " + to_string(e.tileIndex) + " has duplicate planned slots " +
               slotList(e.slots);
    }
    std::string operator()(const E::SlotReuseBeforeCompletion& e) const {
        return "prefill streamed tile " + to_string(e.tileIndex) + " would reuse planned slots " +
               slotList(e.slots) + " while tile " + to_string(e.conflictingTileIndex) + " is in flight";
    }
    std::string operator()(const E::CompleteWithoutInFlightTile& e) const {
        return "prefill streamed tile " + to_string(e.tileIndex) +
               " completed without a matching in-flight tile";
    }
};

} // namespace

// payload_ is declared before message_, so it is already set when Render reads it.
PrefillStreamedTileLifetimeError::PrefillStreamedTileLifetimeError(Payload payload)
    : payload_(std::move(payload)), message_(std::visit(Render{}, payload_)) {}

} // namespace morva
