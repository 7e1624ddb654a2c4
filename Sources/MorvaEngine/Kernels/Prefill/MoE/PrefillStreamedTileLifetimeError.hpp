#pragma once
// Why an in-flight tile's expert-cache slots cannot be recorded or released: a slot planned twice,
// a slot still read by another tile in flight, or a completion with no tile in flight. Every case
// renders one fixed message, slot lists ascending as "[a, b]".

#include <cstdint>
#include <exception>
#include <string>
#include <variant>
#include <vector>

namespace morva {

class PrefillStreamedTileLifetimeError : public std::exception {
  public:
    struct DuplicateSlots {
        int64_t tileIndex;
        std::vector<int64_t> slots;
        bool operator==(const DuplicateSlots&) const = default;
    };
    struct SlotReuseBeforeCompletion {
        int64_t tileIndex;
        int64_t conflictingTileIndex;
        std::vector<int64_t> slots;
        bool operator==(const SlotReuseBeforeCompletion&) const = default;
    };
    struct CompleteWithoutInFlightTile {
        int64_t tileIndex;
        bool operator==(const CompleteWithoutInFlightTile&) const = default;
    };
    using Payload = std::variant<DuplicateSlots, SlotReuseBeforeCompletion, CompleteWithoutInFlightTile>;

    explicit PrefillStreamedTileLifetimeError(Payload payload);

    static PrefillStreamedTileLifetimeError duplicateSlots(int64_t tileIndex, std::vector<int64_t> slots) {
        return PrefillStreamedTileLifetimeError(DuplicateSlots{tileIndex, std::move(slots)});
    }
    static PrefillStreamedTileLifetimeError
    slotReuseBeforeCompletion(int64_t tileIndex, int64_t conflictingTileIndex, std::vector<int64_t> slots) {
        return PrefillStreamedTileLifetimeError(
            SlotReuseBeforeCompletion{tileIndex, conflictingTileIndex, std::move(slots)});
    }
    static PrefillStreamedTileLifetimeError completeWithoutInFlightTile(int64_t tileIndex) {
        return PrefillStreamedTileLifetimeError(CompleteWithoutInFlightTile{tileIndex});
    }

    const Payload& payload() const { return payload_; }
    template <class Case> bool is() const { return std::holds_alternative<Case>(payload_); }
    template <class Case> const Case* as() const { return std::get_if<Case>(&payload_); }

    const std::string& description() const { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

    friend bool operator==(const PrefillStreamedTileLifetimeError& a,
                           const PrefillStreamedTileLifetimeError& b) {
        return a.payload_ == b.payload_;
    }

  private:
    Payload payload_;
    std::string message_;
};

} // namespace morva
