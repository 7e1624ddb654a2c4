/*
 * Keeps one thread plan for the process behind a mutex. configure() may set it only while it is
 * unset and unread. process() fills in forProcess() on first use and marks the plan read, so any
 * later configure() stops the process.
 */
#include "Platform/EngineThreads.hpp"

#include <sched.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "Platform/Check.hpp"

namespace morva {
namespace {

struct ProcessPlan {
    std::mutex mutex;
    std::optional<EngineThreads> threads;
    bool read = false;
};

ProcessPlan& processPlan() {
    static ProcessPlan* plan = new ProcessPlan; // read by pools that outlive static destruction
    return *plan;
}

} // namespace

std::vector<int> allowedProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &set))
                cpus.push_back(cpu);
    return cpus;
}

unsigned availableProcessors() noexcept {
    const size_t n = allowedProcessors().size();
    // With no readable affinity mask this falls back to hardware_concurrency(), which may report
    // 0, hence the floor of 1.
    return n > 0 ? static_cast<unsigned>(n) : std::max(1u, std::thread::hardware_concurrency());
}

EngineThreads EngineThreads::forProcess(std::optional<unsigned> compute) {
    MORVA_CHECK_MSG(!compute || *compute >= 1, "the compute pool needs at least one thread");
    // Both pools get the same count: forProcess(6) gives {6, 6}, and with no argument both get the
    // processor count.
    const unsigned threads = compute.value_or(availableProcessors());
    return {threads, threads};
}

void EngineThreads::configure(EngineThreads threads) {
    MORVA_CHECK_MSG(threads.compute >= 1 && threads.io >= 1, "every pool needs at least one thread");
    ProcessPlan& plan = processPlan();
    std::lock_guard lock(plan.mutex);
    MORVA_CHECK_MSG(!plan.threads && !plan.read, "the engine's threads are configured once, before use");
    plan.threads = threads;
}

EngineThreads EngineThreads::process() {
    ProcessPlan& plan = processPlan();
    std::lock_guard lock(plan.mutex);
    if (!plan.threads)
        plan.threads = forProcess();
    // Set even when configure() already ran, so a configure() after any read fails the check
    // above.
    plan.read = true;
    return *plan.threads;
}

} // namespace morva
