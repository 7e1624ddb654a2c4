// SerialExecutor::sync on an idle executor, next to a plain call of the same function and to the
// thread hop that sync used to make for every job (kept here as the baseline: the job is handed
// to the executor's thread and the caller waits for its result).
//
//   build/bench_SerialExecutor
//
// Each case runs several rounds; compare the medians and bests (the machine is shared).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/SerialExecutor.hpp"

namespace {

// The job: small, as the runner's per-layer expert calls are.
__attribute__((noinline)) int job(int x) {
    benchmark::DoNotOptimize(x);
    return x + 1;
}

// One worker thread and a queue: sync hands the job over and waits for it.
class HopExecutor {
  public:
    HopExecutor() : thread_([this] { run(); }) {}
    ~HopExecutor() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }

    template <class F> auto sync(F&& fn) {
        std::packaged_task<std::invoke_result_t<F&>()> task(std::forward<F>(fn));
        auto result = task.get_future();
        {
            std::lock_guard lock(mutex_);
            items_.push_back([&task] { task(); });
        }
        wake_.notify_one();
        return result.get();
    }

  private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || !items_.empty(); });
            if (stopping_)
                return;
            auto item = std::move(items_.front());
            items_.pop_front();
            lock.unlock();
            item();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> items_;
    bool stopping_ = false;
    std::thread thread_;
};

void PlainCall(benchmark::State& state) {
    int x = 0;
    for (auto _ : state)
        x = job(x);
    benchmark::DoNotOptimize(x);
}

void SyncOnIdleExecutor(benchmark::State& state) {
    morva::SerialExecutor executor("bench.serial");
    int x = 0;
    for (auto _ : state)
        x = executor.sync([&] { return job(x); });
    benchmark::DoNotOptimize(x);
}

void ThreadHopBaseline(benchmark::State& state) {
    HopExecutor executor;
    int x = 0;
    for (auto _ : state)
        x = executor.sync([&] { return job(x); });
    benchmark::DoNotOptimize(x);
}

double best(const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
}

#define ROUNDS(name)                                                                                         \
    BENCHMARK(name)->Repetitions(7)->ReportAggregatesOnly(true)->ComputeStatistics("best", best)

ROUNDS(PlainCall);
ROUNDS(SyncOnIdleExecutor);
ROUNDS(ThreadHopBaseline);

} // namespace

BENCHMARK_MAIN();
