// The slot store: how many slots the limits allow, which slot a job gets, what is kept and evicted.
#include "engine/slot_store.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace kestrovan {
namespace {

constexpr std::uint64_t kSlotBytes = 1000;
constexpr std::uint64_t kNoMemoryLimit = std::numeric_limits<std::uint64_t>::max();

std::vector<llama_token> tokens(std::size_t count, llama_token first) {
    std::vector<llama_token> out(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = first + static_cast<llama_token>(i);
    return out;
}

TEST(SlotStore, SlotsFollowTheLimitsWithAtLeastOneAndAtMostSixteen) {
    struct Case {
        const char* name;
        WarmLimits limits;
        std::size_t slots;
    };
    const Case cases[] = {
        {"memory for three", {16, 3 * kSlotBytes + 999}, 3},
        {"two at most", {2, kNoMemoryLimit}, 2},
        {"no memory for one", {5, kSlotBytes - 1}, 1},
        {"none", {0, 0}, 1},
        {"more than sixteen", {100, kNoMemoryLimit}, kMaxSlots},
    };
    for (const auto& c : cases) {
        SlotStore store(c.limits);
        EXPECT_EQ(store.lay_out(kSlotBytes), c.slots) << c.name;
        EXPECT_EQ(store.slots(), c.slots) << c.name;
    }
}

// A session's own kept slot first; else the lowest empty slot; else the
// least recently kept slot of another session, with its conversation; none
// while every slot is in use.
TEST(SlotStore, ClaimsTheOwnSlotThenTheLowestEmptyThenTheLeastRecentlyKept) {
    SlotStore store(WarmLimits{3, kNoMemoryLimit});
    ASSERT_EQ(store.lay_out(kSlotBytes), 3u);
    for (const std::string session : {"a", "b", "c"}) {
        std::optional<SlotStore::Claim> claim = store.claim(session);
        ASSERT_TRUE(claim);
        EXPECT_TRUE(claim->prefilled.empty());
        EXPECT_EQ(claim->slot, session == "a" ? 0u : session == "b" ? 1u : 2u);
    }
    EXPECT_FALSE(store.claim("d")) << "every slot is in use";

    // Kept in the order b, a, c; slot 1 (b) is the least recently kept.
    store.release(1, "b", tokens(10, 100));
    store.release(0, "a", tokens(20, 200));
    store.release(2, "c", tokens(30, 300));
    EXPECT_EQ(store.size(), 3u);

    std::optional<SlotStore::Claim> own = store.claim("c");
    ASSERT_TRUE(own);
    EXPECT_EQ(own->slot, 2u);
    EXPECT_EQ(own->prefilled, tokens(30, 300));
    EXPECT_FALSE(store.holds("c")) << "a slot in use is not kept";

    std::optional<SlotStore::Claim> other = store.claim("d");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->slot, 1u);
    EXPECT_EQ(other->prefilled, tokens(10, 100)) << "b's conversation, to share a prefix with";
    EXPECT_FALSE(store.holds("b"));

    // A failed job's slot is empty, and the next newcomer takes it before
    // taking over a's.
    store.release(2, "c", std::nullopt);
    std::optional<SlotStore::Claim> empty = store.claim("e");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->slot, 2u);
    EXPECT_TRUE(empty->prefilled.empty());
    EXPECT_TRUE(store.holds("a"));
}

// A newcomer without a slot of its own takes a slot next to those in use,
// or between them, before any other: llama.cpp splits a batched step at every
// gap between sequence ids. Within reach an empty slot goes first, then the
// least recently kept one there, even when another slot elsewhere was kept
// less recently.
TEST(SlotStore, ClaimsASlotThatKeepsTheSlotsInUseConsecutive) {
    SlotStore store(WarmLimits{4, kNoMemoryLimit});
    ASSERT_EQ(store.lay_out(kSlotBytes), 4u);
    ASSERT_EQ(store.claim("a")->slot, 0u);
    ASSERT_EQ(store.claim("b")->slot, 1u);
    store.release(0, "a", tokens(5, 100));
    EXPECT_EQ(store.claim("x")->slot, 2u) << "empty beside b, before taking over a's";
    store.release(1, "b", tokens(5, 200));
    EXPECT_EQ(store.claim("y")->slot, 3u) << "empty beside x";
    std::optional<SlotStore::Claim> beside = store.claim("z");
    ASSERT_TRUE(beside);
    EXPECT_EQ(beside->slot, 1u) << "b's, beside x, although a's was kept less recently";
    EXPECT_EQ(beside->prefilled, tokens(5, 200));
    EXPECT_TRUE(store.holds("a"));

    // A gap between slots in use is filled first.
    SlotStore gaps(WarmLimits{4, kNoMemoryLimit});
    gaps.lay_out(kSlotBytes);
    for (const std::string session : {"p", "q", "r"}) gaps.claim(session);
    gaps.release(1, "q", std::nullopt);
    EXPECT_EQ(gaps.claim("s")->slot, 1u);

    // A kept conversation beside the slots in use moves to an empty slot
    // further off rather than being given up; the newcomer may still share
    // its prefix.
    SlotStore moving(WarmLimits{4, kNoMemoryLimit});
    moving.lay_out(kSlotBytes);
    for (const std::string session : {"p", "q"}) moving.claim(session);
    moving.release(1, "q", tokens(5, 300));
    std::optional<SlotStore::Claim> newcomer = moving.claim("r");
    ASSERT_TRUE(newcomer);
    EXPECT_EQ(newcomer->slot, 1u);
    EXPECT_EQ(newcomer->moved_to, std::optional<std::size_t>(2));
    EXPECT_EQ(newcomer->prefilled, tokens(5, 300));
    std::optional<SlotStore::Claim> own = moving.claim("q");
    ASSERT_TRUE(own);
    EXPECT_EQ(own->slot, 2u);
    EXPECT_EQ(own->prefilled, tokens(5, 300));
    EXPECT_FALSE(own->moved_to);
}

// A slot is kept in place of any other slot of the same session; beyond the
// limits the least recently kept go first; a slot that alone passes the
// memory limit is never kept.
TEST(SlotStore, KeepingEvictsTheLeastRecentlyKeptWithinTheLimits) {
    {
        SlotStore store(WarmLimits{2, kNoMemoryLimit});
        ASSERT_EQ(store.lay_out(kSlotBytes), 2u);
        ASSERT_EQ(store.claim("s")->slot, 0u);
        ASSERT_EQ(store.claim("s")->slot, 1u);
        store.release(0, "s", tokens(5, 100));
        store.release(1, "s", tokens(6, 100));
        EXPECT_EQ(store.size(), 1u) << "one slot per session";
        EXPECT_EQ(store.claim("s")->prefilled, tokens(6, 100)) << "the later one";
    }
    {
        // Room for three slots' memory but only two kept conversations.
        SlotStore store(WarmLimits{2, 3 * kSlotBytes});
        ASSERT_EQ(store.lay_out(kSlotBytes), 2u);
        store.claim("a");
        store.claim("b");
        store.release(0, "a", tokens(1, 100));
        store.release(1, "b", tokens(1, 200));
        EXPECT_EQ(store.kv_bytes(), 2 * kSlotBytes);
        ASSERT_EQ(store.claim("c")->slot, 0u) << "a's, the least recently kept";
        store.release(0, "c", tokens(1, 300));
        EXPECT_FALSE(store.holds("a"));
        EXPECT_TRUE(store.holds("b"));
        EXPECT_TRUE(store.holds("c"));
    }
    for (const WarmLimits limits : {WarmLimits{5, kSlotBytes - 1}, WarmLimits{0, 0}}) {
        SlotStore store(limits);
        ASSERT_EQ(store.lay_out(kSlotBytes), 1u);
        store.claim("a");
        store.release(0, "a", tokens(3, 100));
        EXPECT_EQ(store.size(), 0u);
        EXPECT_EQ(store.kv_bytes(), 0u);
        EXPECT_EQ(store.claim("b")->slot, 0u);
    }
}

// A new context forgets every conversation.
TEST(SlotStore, LayingOutAgainEmptiesEverySlot) {
    SlotStore store(WarmLimits{2, kNoMemoryLimit});
    store.lay_out(kSlotBytes);
    store.claim("a");
    store.release(0, "a", tokens(3, 100));
    ASSERT_TRUE(store.holds("a"));
    EXPECT_EQ(store.lay_out(2 * kSlotBytes), 2u);
    EXPECT_FALSE(store.holds("a"));
    EXPECT_EQ(store.size(), 0u);
}

}  // namespace
}  // namespace kestrovan
