// Whether models are loaded with repacked weights: the table by processor and the build's patches.
#include "engine/repacking.h"

#include <gtest/gtest.h>

namespace kestrovan {
namespace {

// Repacked weights only where the table measured them no slower for steps,
// and only with a build whose repacked kernels are exact: a build without
// that patch (or one whose patches are unknown) would load every model twice.
TEST(Repacking, OnlyWhereTheyPayAndTheBuildMakesThemExact) {
    const CpuFeatures avx512{true, true, true};
    const CpuFeatures avx2{true, false, false};
    const CpuFeatures neither{false, false, false};
    const char* with_patch = "0001-flash-attention-one-split-per-row.patch,0002-exact-repack.patch";
    const char* without_patch = "0001-flash-attention-one-split-per-row.patch";
    struct {
        const char* name;
        CpuFeatures cpu;
        const char* patches;
        bool repack;
    } cases[] = {
        {"AVX-512, exact repacking", avx512, with_patch, true},
        {"AVX-512, no exact repacking", avx512, without_patch, false},
        {"AVX-512, unknown build", avx512, "unknown", false},
        {"AVX-512, no patches", avx512, "", false},
        {"AVX2 only, exact repacking", avx2, with_patch, false},
        {"neither, exact repacking", neither, with_patch, false},
    };
    for (const auto& each : cases)
        EXPECT_EQ(repack_weights(each.cpu, each.patches), each.repack) << each.name;
}

// A patch is found by the start of its name in any place of the list, not
// inside another name.
TEST(Repacking, PatchesAreFoundByTheStartOfTheirNames) {
    EXPECT_TRUE(has_patch("0002-a.patch", "0002-"));
    EXPECT_TRUE(has_patch("0001-a.patch,0002-b.patch", "0002-"));
    EXPECT_FALSE(has_patch("0001-with-0002-inside.patch", "0002-"));
    EXPECT_FALSE(has_patch("", "0002-"));
    EXPECT_FALSE(has_patch("unknown", "0002-"));
}

// An integrator's table is read row by row: the first with exactly the
// processor's AVX2 and AVX-512 decides, and none means off.
TEST(Repacking, TheFirstMatchingRowDecides) {
    const RepackRule rules[] = {
        {"first", true, false, true},
        {"second", true, false, false},
    };
    EXPECT_TRUE(repacking_pays(CpuFeatures{true, false, false}, rules));
    EXPECT_FALSE(repacking_pays(CpuFeatures{true, true, false}, rules));
}

}  // namespace
}  // namespace kestrovan
