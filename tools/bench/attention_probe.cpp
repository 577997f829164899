// attention_probe: one query row's flash attention over a stream's cells, as a lone step decodes
// it.
//
//   attention_probe HEAD_DIM HEADS KV_HEADS HISTORY THREADS RUNS
//
// Runs ggml's flash attention (f16 cache, f32 query) alone, RUNS times, and
// prints the fastest and the median run in microseconds: the attention of
// one layer of one step, without the rest of the model. On a shared machine
// the fastest runs are the ones no other process slowed.
#include <ggml-cpu.h>
#include <ggml.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr,
                     "usage: attention_probe HEAD_DIM HEADS KV_HEADS HISTORY THREADS RUNS\n");
        return 2;
    }
    const int d = std::atoi(argv[1]), heads = std::atoi(argv[2]), kv_heads = std::atoi(argv[3]);
    const int history = std::atoi(argv[4]), threads = std::atoi(argv[5]), runs = std::atoi(argv[6]);
    const int span = (history + 1 + 255) / 256 * 256;  // llama.cpp pads a step's cells to 256
    ggml_init_params init{static_cast<size_t>(span) * d * kv_heads * 4 + 64 * 1024 * 1024, nullptr,
                          false};
    ggml_context* ctx = ggml_init(init);
    ggml_tensor* q = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, d, 1, heads, 1);
    ggml_tensor* k = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, d, span, kv_heads, 1);
    ggml_tensor* v = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, d, span, kv_heads, 1);
    ggml_tensor* mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, span, 1, 1, 1);
    std::mt19937 random(1);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (int i = 0; i < d * heads; ++i) static_cast<float*>(q->data)[i] = normal(random);
    for (ggml_tensor* t : {k, v})
        for (int64_t i = 0; i < ggml_nelements(t); ++i)
            static_cast<ggml_fp16_t*>(t->data)[i] = ggml_fp32_to_fp16(normal(random));
    for (int i = 0; i < span; ++i)
        static_cast<ggml_fp16_t*>(mask->data)[i] =
            ggml_fp32_to_fp16(i <= history ? 0.0f : -INFINITY);
    ggml_tensor* out =
        ggml_flash_attn_ext(ctx, q, k, v, mask, 1.0f / std::sqrt(float(d)), 0.0f, 0.0f);
    ggml_cgraph* graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, out);
    ggml_cplan plan = ggml_graph_plan(graph, threads, nullptr);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.data();
    std::vector<double> times;
    for (int r = 0; r < runs; ++r) {
        const auto start = std::chrono::steady_clock::now();
        ggml_graph_compute(graph, &plan);
        times.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::sort(times.begin(), times.end());
    std::printf("attention d=%d heads=%d/%d history=%d threads=%d fastest_us=%.1f median_us=%.1f\n",
                d, heads, kv_heads, history, threads, times.front(), times[times.size() / 2]);
    ggml_free(ctx);
}
