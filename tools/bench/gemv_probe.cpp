// gemv_probe: how long the CPU backend takes to multiply a repacked matrix by 1 and by 4 rows.
//
//   gemv_probe [--type q4_k|q2_k|q4_0|iq4_nl] [--k 3584] [--n 3584] [--threads 1]
//              [--repeats 400]
//
// The matrix (k wide, n rows, random values) is put in the backend's
// repacked buffer, so a product of one row runs the one-row (gemv) kernel and
// one of four rows the four-row (gemm) kernel. Each product is timed
// `repeats` times; the fastest and the median are printed in microseconds,
// one line per row count: "rows <r> min <us> median <us> cpu-min <us>
// cpu-median <us>", the cpu figures being the calling thread's processor
// time. With one thread the product runs on the calling thread, so its
// processor time leaves out the time other processes of a busy machine held
// the core; a matrix that fits the caches measures the kernel rather than
// the memory.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>

namespace {

using Clock = std::chrono::steady_clock;

double thread_cpu_us() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

ggml_backend_buffer_type_t repack_buffer_type() {
    ggml_backend_reg_t reg = ggml_backend_cpu_reg();
    auto get_extra = reinterpret_cast<ggml_backend_dev_get_extra_bufts_t>(
        ggml_backend_reg_get_proc_address(reg, "ggml_backend_dev_get_extra_bufts"));
    if (get_extra == nullptr) return nullptr;
    for (ggml_backend_buffer_type_t* type = get_extra(ggml_backend_reg_dev_get(reg, 0));
         type != nullptr && *type != nullptr; ++type) {
        if (std::string_view(ggml_backend_buft_name(*type)) == "CPU_REPACK") return *type;
    }
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    ggml_type type = GGML_TYPE_Q4_K;
    long k = 3584;
    long n = 3584;
    int threads = 1;
    int repeats = 400;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view arg = argv[i];
        const std::string value = argv[i + 1];
        if (arg == "--type") {
            type = value == "q2_k"     ? GGML_TYPE_Q2_K
                   : value == "q4_0"   ? GGML_TYPE_Q4_0
                   : value == "iq4_nl" ? GGML_TYPE_IQ4_NL
                                       : GGML_TYPE_Q4_K;
        } else if (arg == "--k") {
            k = std::stol(value);
        } else if (arg == "--n") {
            n = std::stol(value);
        } else if (arg == "--threads") {
            threads = std::stoi(value);
        } else if (arg == "--repeats") {
            repeats = std::stoi(value);
        }
    }
    ggml_backend_buffer_type_t repacked = repack_buffer_type();
    if (repacked == nullptr) {
        std::fprintf(stderr, "gemv_probe: this build has no repacked buffer type\n");
        return 1;
    }
    ggml_backend_t backend = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(backend, threads);

    std::mt19937 generator(1);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::vector<float> weights(static_cast<std::size_t>(k * n));
    for (float& w : weights) w = value(generator);
    std::vector<char> quantized(ggml_row_size(type, k) * static_cast<std::size_t>(n));
    ggml_quantize_chunk(type, weights.data(), quantized.data(), 0, n, k, nullptr);

    for (int rows : {1, 4}) {
        ggml_init_params params{ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true};
        ggml_context* weights_context = ggml_init(params);
        ggml_context* context = ggml_init(params);
        ggml_tensor* w = ggml_new_tensor_2d(weights_context, type, k, n);
        ggml_tensor* x = ggml_new_tensor_2d(context, GGML_TYPE_F32, k, rows);
        ggml_tensor* y = ggml_mul_mat(context, w, x);
        ggml_cgraph* graph = ggml_new_graph(context);
        ggml_build_forward_expand(graph, y);
        ggml_backend_buffer_t weights_buffer =
            ggml_backend_alloc_ctx_tensors_from_buft(weights_context, repacked);
        ggml_backend_buffer_t buffer =
            ggml_backend_alloc_ctx_tensors_from_buft(context, ggml_backend_cpu_buffer_type());
        if (weights_buffer == nullptr || buffer == nullptr || w->extra == nullptr) {
            std::fprintf(stderr, "gemv_probe: the matrix is not repacked\n");
            return 1;
        }
        ggml_backend_tensor_set(w, quantized.data(), 0, quantized.size());
        std::vector<float> activations(static_cast<std::size_t>(k * rows));
        for (float& a : activations) a = value(generator);
        ggml_backend_tensor_set(x, activations.data(), 0, activations.size() * sizeof(float));

        std::vector<double> us;
        std::vector<double> cpu_us;
        for (int r = 0; r < repeats; ++r) {
            const auto start = Clock::now();
            const double cpu_start = thread_cpu_us();
            ggml_backend_graph_compute(backend, graph);
            cpu_us.push_back(thread_cpu_us() - cpu_start);
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
        std::sort(us.begin(), us.end());
        std::sort(cpu_us.begin(), cpu_us.end());
        std::printf("rows %d min %.1f median %.1f cpu-min %.1f cpu-median %.1f\n", rows, us.front(),
                    us[us.size() / 2], cpu_us.front(), cpu_us[cpu_us.size() / 2]);
        ggml_backend_buffer_free(buffer);
        ggml_backend_buffer_free(weights_buffer);
        ggml_free(context);
        ggml_free(weights_context);
    }
    ggml_backend_free(backend);
    return 0;
}
