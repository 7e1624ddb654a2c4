#pragma once
// How many threads the engine's pools run: decided in one place for the whole process, so the
// compute pool, the expert reads and the server's own threads share the machine by one plan and
// no component sizes a pool of its own from the processor count.
//
// - Compute: the pool that runs every dispatch. It counts the command queue's executor thread,
//   which takes a share of each dispatch; by default one thread per processor the process may use.
// - Expert I/O: the pool that reads routed experts with pread. It counts the thread waiting for
//   the reads (the forward pass's), which takes reads itself. From the page cache a read is a
//   copy that keeps a processor busy, and the reads are the larger part of a step: measured on 8
//   processors, 8 readers read faster than 4 or 2 and gave the fastest steps. So there is one
//   reader per processor, and while readers copy, as many of the compute pool's workers sit out
//   (IoPool), so the two pools never ask for more processors than there are.
// - The forward pass has no threads of its own: it runs on its caller's thread, which sleeps while
//   the device works and helps with the reads while they are in flight.

#include <optional>
#include <vector>

namespace morva {

struct EngineThreads {
    unsigned compute = 0;
    unsigned io = 0;

    // `compute` threads (every processor the process may use when absent) and as many I/O threads.
    static EngineThreads forProcess(std::optional<unsigned> compute = std::nullopt);

    // The process's plan, read by the process-wide compute device and I/O pool when they start.
    // configure() fixes it once, before either starts (the model session at start-up); a later
    // call, or one after the plan was read, stops the process. Unconfigured, it is forProcess().
    static void configure(EngineThreads threads);
    static EngineThreads process();

    friend bool operator==(const EngineThreads&, const EngineThreads&) = default;
};

// The processors this process may run on, ascending (empty when they cannot be read).
std::vector<int> allowedProcessors();
// Their number, at least 1.
unsigned availableProcessors() noexcept;

} // namespace morva
