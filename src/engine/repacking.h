// Whether models are loaded with the CPU backend's repacked weights: by processor and llama.cpp
// build.
#pragma once

#include <span>
#include <string_view>

namespace kestrovan {

// The instruction sets the CPU backend's repacked kernels choose among.
struct CpuFeatures {
    bool avx2 = false;
    bool avx512 = false;  // AVX-512F
    bool avx512_vnni = false;
};

// The running processor's, as ggml sees them.
CpuFeatures running_cpu_features();

// Whether repacked weights are worth loading on a processor: the first row
// with exactly the processor's AVX2 and AVX-512 decides. Repacked Q4_K, Q4_0 and IQ4_NL
// matrices take faster kernels for history calls (many rows) than the plain
// ones; for one-row steps, what a user waits on during an answer, they were
// faster on one machine and slower on another. So a processor is listed as
// "on" only where both were measured no slower.
struct RepackRule {
    std::string_view processors;
    bool avx2;
    bool avx512;
    bool repack;
};

// Measured with tools/bench/repack_probe (a 512-token history call and a
// one-row step, repacked weights on and off, rounds alternating) on a
// 7B-wide Q4_K_M model (3,584 wide, 4 of its 28 layers):
//  - AMD EPYC with AVX-512, quiet 8-core machine, 7 threads:
//    history call 1.19–1.20 s repacked against 2.18–2.20 s plain (1.8 times
//    faster), step at position 1,024 14.0–14.2 ms against 14.8–15.5 ms.
//  - AMD EPYC Zen 2 (AVX2, no AVX-512), 15 cores: history calls 17–25%
//    faster repacked, steps 13–27% slower: off.
// Anything else (other instruction sets, ARM) is unmeasured: off.
inline constexpr RepackRule kRepackRules[] = {
    {"x86 with AVX-512", true, true, true},
    {"x86 with AVX2 and no AVX-512", true, false, false},
};

// What `rules` say for `cpu`; off when no row matches.
bool repacking_pays(const CpuFeatures& cpu, std::span<const RepackRule> rules = kRepackRules);

// The name (up to its first dash and one past it) of the llama.cpp patch
// that makes the repacked kernels sum every row as the one-row kernel does,
// so that steps batched with repacked weights are exact. Without it the
// self-check finds them inexact and the model would be loaded twice.
inline constexpr std::string_view kExactRepackingPatch = "0002-";

// The patches the linked llama.cpp was built with, one file name per entry
// of a ','-separated list, as recorded in its prefix; "unknown" for a
// prefix built elsewhere.
std::string_view llama_build_patches();

// Whether `patches` (as llama_build_patches gives them) hold a patch whose
// file name starts with `prefix`.
bool has_patch(std::string_view patches, std::string_view prefix);

// Whether a model is loaded with repacked weights: the build carries the
// patch that makes them exact (`patches`, as llama_build_patches gives them)
// and they pay on `cpu`.
bool repack_weights(const CpuFeatures& cpu, std::string_view patches);

// repack_weights for this process's processor and build.
bool repacking_chosen();

}  // namespace kestrovan
