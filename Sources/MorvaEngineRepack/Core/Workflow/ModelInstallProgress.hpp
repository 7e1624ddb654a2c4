#pragma once
// What an install reports while it runs. Facts only: the events never steer the install.

#include "MorvaEngineRepack/Core/System/DiskSpaceChecker.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <variant>

namespace morva {

struct ModelInstallProgress {
    struct DownloadingMetadata {
        bool operator==(const DownloadingMetadata&) const = default;
    };
    struct Planning {
        uint64_t downloadBytes = 0;
        uint64_t outputBytes = 0;
        bool operator==(const Planning&) const = default;
    };
    struct CheckingDisk {
        DiskSpaceRequirement requirement;
        bool operator==(const CheckingDisk&) const = default;
    };
    struct ReservingOutput {
        uint64_t bytes = 0;
        bool operator==(const ReservingOutput&) const = default;
    };
    struct CopyingPayload {
        uint64_t reusedBytes = 0;
        uint64_t downloadedThisRunBytes = 0;
        uint64_t totalBytes = 0;
        bool operator==(const CopyingPayload&) const = default;
    };
    struct HashingOutput {
        std::string file; // relative to the model directory
        bool operator==(const HashingOutput&) const = default;
    };
    struct Finalizing {
        bool operator==(const Finalizing&) const = default;
    };

    using Event = std::variant<Planning, CheckingDisk, ReservingOutput, CopyingPayload, HashingOutput,
                               DownloadingMetadata, Finalizing>;
    Event event;

    template <typename T> bool is() const { return std::holds_alternative<T>(event); }
    template <typename T> const T* as() const { return std::get_if<T>(&event); }
    bool operator==(const ModelInstallProgress&) const = default;
};

// Called with one event at a time, possibly from another thread than the install's, never
// concurrently. Must not throw.
using ModelInstallProgressCallback = std::function<void(const ModelInstallProgress&)>;

} // namespace morva
