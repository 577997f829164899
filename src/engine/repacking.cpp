// Whether models are loaded with the CPU backend's repacked weights: by processor and llama.cpp
// build.
#include "engine/repacking.h"

#include <ggml-cpu.h>

#ifndef KESTROVAN_LLAMA_PATCHES
// As a one-entry list, "unknown" does not start with "0002-", so such a build never repacks
// weights.
#define KESTROVAN_LLAMA_PATCHES "unknown"
#endif

namespace kestrovan {

bool has_patch(std::string_view patches, std::string_view prefix) {
    while (!patches.empty()) {
        const auto end = patches.find(',');
        const std::string_view name = patches.substr(0, end);
        if (name.starts_with(prefix)) return true;
        // Without this break the last name would loop forever: npos + 1 wraps to 0, so nothing
        // would be removed.
        if (end == std::string_view::npos) break;
        patches.remove_prefix(end + 1);
    }
    return false;
}

CpuFeatures running_cpu_features() {
    // The values are positional and must follow the field order of CpuFeatures.
    return CpuFeatures{ggml_cpu_has_avx2() != 0, ggml_cpu_has_avx512() != 0,
                       ggml_cpu_has_avx512_vnni() != 0};
}

bool repacking_pays(const CpuFeatures& cpu, std::span<const RepackRule> rules) {
    for (const RepackRule& rule : rules) {
        // VNNI is not compared; AVX-512 without AVX2 matches no row of kRepackRules, so it ends as
        // off.
        if (rule.avx2 == cpu.avx2 && rule.avx512 == cpu.avx512) return rule.repack;
    }
    return false;
}

std::string_view llama_build_patches() {
    return KESTROVAN_LLAMA_PATCHES;
}

bool repack_weights(const CpuFeatures& cpu, std::string_view patches) {
    return has_patch(patches, kExactRepackingPatch) && repacking_pays(cpu);
}

bool repacking_chosen() {
    return repack_weights(running_cpu_features(), llama_build_patches());
}

}  // namespace kestrovan
