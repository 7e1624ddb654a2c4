#pragma once
// The peer's CPU backend (llama.cpp's ggml, through the libraries of ../shared/peer) as a
// yardstick for one operation: a 4-bit matrix product with Q4_0 weights, repacked for the
// processor as llama.cpp does when it loads a model, by f32 input rows. Built only when the
// benchmark is configured with the peer's paths (MORVA_PEER_GGML); the project never links it.

#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>

namespace morva::bench {

class PeerGgml {
  public:
    // Loads the backends from `binDir` and makes a CPU backend with a persistent pool of `threads`.
    PeerGgml(const char* binDir, int threads) {
        ggml_backend_load_all_from_path(binDir);
        reg_ = ggml_backend_reg_by_name("CPU");
        if (!reg_)
            throw std::runtime_error("peer: no CPU backend");
        dev_ = ggml_backend_reg_dev_get(reg_, 0);
        backend_ = ggml_backend_dev_init(dev_, nullptr);
        auto newPool = reinterpret_cast<decltype(ggml_threadpool_new)*>(
            ggml_backend_reg_get_proc_address(reg_, "ggml_threadpool_new"));
        auto setPool = reinterpret_cast<decltype(ggml_backend_cpu_set_threadpool)*>(
            ggml_backend_reg_get_proc_address(reg_, "ggml_backend_cpu_set_threadpool"));
        auto setThreads = reinterpret_cast<ggml_backend_set_n_threads_t>(
            ggml_backend_reg_get_proc_address(reg_, "ggml_backend_set_n_threads"));
        freePool_ = reinterpret_cast<decltype(ggml_threadpool_free)*>(
            ggml_backend_reg_get_proc_address(reg_, "ggml_threadpool_free"));
        if (!backend_ || !newPool || !setPool || !setThreads)
            throw std::runtime_error("peer: CPU backend entry points missing");
        setThreads(backend_, threads);
        ggml_threadpool_params params = ggml_threadpool_params_default(threads);
        pool_ = newPool(&params);
        setPool(backend_, pool_);
        // The first extra buffer type of the CPU device repacks Q4_0 weights on upload.
        auto extras = reinterpret_cast<ggml_backend_dev_get_extra_bufts_t>(
            ggml_backend_reg_get_proc_address(reg_, "ggml_backend_dev_get_extra_bufts"));
        weightType_ =
            extras && extras(dev_) && extras(dev_)[0] ? extras(dev_)[0] : ggml_backend_dev_buffer_type(dev_);
    }
    ~PeerGgml() {
        ggml_backend_free(backend_);
        if (freePool_ && pool_)
            freePool_(pool_);
    }
    PeerGgml(const PeerGgml&) = delete;
    PeerGgml& operator=(const PeerGgml&) = delete;

    const char* weightBufferName() const { return ggml_backend_buft_name(weightType_); }

    // Seconds of each of `rounds` products y = W x of a rows x columns Q4_0 weight (random codes,
    // small scales) with n rows of `columns` f32 inputs, after one warm-up.
    std::vector<double> timeProduct(int64_t rows, int64_t columns, int64_t n, int rounds) {
        ggml_init_params weightParams{ggml_tensor_overhead() * 2, nullptr, true};
        ggml_context* weightCtx = ggml_init(weightParams);
        ggml_tensor* w = ggml_new_tensor_2d(weightCtx, GGML_TYPE_Q4_0, columns, rows);
        ggml_backend_buffer_t weightBuffer = ggml_backend_alloc_ctx_tensors_from_buft(weightCtx, weightType_);
        std::mt19937 rng(1);
        std::vector<uint8_t> blocks(ggml_nbytes(w));
        const size_t blockBytes = 18; // an FP16 scale, then 32 codes of 4 bits
        for (size_t b = 0; b + blockBytes <= blocks.size(); b += blockBytes) {
            const uint16_t scale = 0x211F; // about 0.01
            std::memcpy(blocks.data() + b, &scale, 2);
            for (size_t i = 2; i < blockBytes; ++i)
                blocks[b + i] = static_cast<uint8_t>(rng());
        }
        ggml_backend_tensor_set(w, blocks.data(), 0, blocks.size());

        ggml_init_params params{ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true};
        ggml_context* ctx = ggml_init(params);
        ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, columns, n);
        ggml_tensor* y = ggml_mul_mat(ctx, w, x);
        ggml_cgraph* graph = ggml_new_graph(ctx);
        ggml_build_forward_expand(graph, y);
        ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, backend_);
        std::normal_distribution<float> normal;
        std::vector<float> input(static_cast<size_t>(columns * n));
        for (float& v : input)
            v = normal(rng);
        ggml_backend_tensor_set(x, input.data(), 0, input.size() * sizeof(float));

        std::vector<double> seconds;
        for (int r = -1; r < rounds; ++r) {
            const auto start = std::chrono::steady_clock::now();
            if (ggml_backend_graph_compute(backend_, graph) != GGML_STATUS_SUCCESS)
                throw std::runtime_error("peer: graph failed");
            if (r >= 0)
                seconds.push_back(
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        ggml_backend_buffer_free(buffer);
        ggml_free(ctx);
        ggml_backend_buffer_free(weightBuffer);
        ggml_free(weightCtx);
        return seconds;
    }

  private:
    ggml_backend_reg_t reg_ = nullptr;
    ggml_backend_dev_t dev_ = nullptr;
    ggml_backend_t backend_ = nullptr;
    ggml_threadpool* pool_ = nullptr;
    decltype(ggml_threadpool_free)* freePool_ = nullptr;
    ggml_backend_buffer_type_t weightType_ = nullptr;
};

} // namespace morva::bench
