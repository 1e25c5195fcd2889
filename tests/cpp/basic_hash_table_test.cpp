/*
 * Tests an open-addressing hash table and its layout helpers against what callers rely on. The
 * layout side covers slot counts sized to a three-quarter growth threshold, bucket heads that keep
 * two bits of state per slot, and start slots taken from the top bits of a mixed hash. Probing
 * takes the following slots, wraps at the end, and leaves tombstones. Most table tests run under
 * leak_checked_test with failing_allocator, whose failing_allocation counters count blocks and
 * refuse memory on demand through failures_after, while counted tracks how many payloads are
 * alive. key_starting_at inverts the hash mixing, so a test can pick keys whose probe starts at a
 * chosen slot and predict where each lands. Later groups cover several versions of one key kept in
 * run order, iteration, a randomized step-by-step comparison with std::unordered_map, and churn at
 * scale.
 */
#include <corvalinth/basic_hash_table.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <new>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "counting.hpp"
#include "invariants.hpp"

namespace pellinquorah::corvalinth {
namespace {

// Integer keys hash to themselves, as the stores' key hash does.
struct identity_hash {
    // With each key its own hash, key_starting_at can compute keys for chosen start slots, and any
    // spreading of keys that share low bits must come from hash_start_slot itself.
    std::uint64_t operator()(std::uint64_t key) const noexcept { return key; }
};

// Packs every key into five hashes: runs as long as the table allows.
struct five_hashes {
    // Keys with the same remainder share a hash, so in the 60-key differential run about twelve
    // keys pile onto each of five start slots.
    std::uint64_t operator()(std::uint64_t key) const noexcept { return key % 5; }
};

using u64_equals = per_key_equals<std::equal_to<std::uint64_t>>;
using record_t = mapping<std::uint64_t, counted>;
using record_table = basic_hash_table<record_t, per_key_hasher<identity_hash>, u64_equals, failing_allocator<std::byte>>;

// The payload is a counted, so counted::live shows whether the table destroys replaced, erased and
// cleared payloads exactly once.
record_t record(std::uint64_t key, int value) { return record_t(std::uint64_t(key), counted(value)); }

// The inverse of an odd number modulo 2^64 (Newton's iteration doubles the correct bits).
constexpr std::uint64_t inverse_of(std::uint64_t odd) {
    // An odd number is its own inverse modulo 8, since odd * odd is 1 modulo 8, so x starts with
    // three correct bits.
    std::uint64_t x = odd;
    // The correct bits go 3, 6, 12, 24, 48, 96, so six steps cover all 64. For odd = 3: x = 3, 2 -
    // 9 = -7, x = -21, and 3 * -21 = -63, which is 1 modulo 64.
    for (int i = 0; i < 6; ++i) x *= 2 - odd * x;
    return x;
}
// Checked at compile time, so key_starting_at never runs with a wrong inverse of the mixer
// constant.
static_assert(inverse_of(hash_mixer_k) * hash_mixer_k == 1);

// The nth key (under identity_hash) whose probe starts at `slot` of a table of `slots_count` slots.
std::uint64_t key_starting_at(std::uint64_t slot, std::uint64_t slots_count, std::uint64_t nth) {
    // slots_count must be a power of two; for 32 slots countr_zero is 5, shift is 59, and the slot
    // fills the top five bits of the target.
    int const shift = 64 - std::countr_zero(slots_count);
    // The target (slot << shift) + nth keeps nth in the low bits, so each nth gives a different
    // key with the same top bits; multiplying by the inverse undoes a multiplication by
    // hash_mixer_k.
    std::uint64_t const mixed = ((slot << shift) + nth) * inverse_of(hash_mixer_k);
    // The fold leaves the high 32 bits as they are, so xoring them into the low half again
    // restores the value. The key returned, multiplied by hash_mixer_k, folded and multiplied
    // again, gives back the target.
    return (mixed ^ (mixed >> 32)) * inverse_of(hash_mixer_k); // the fold is its own inverse
}

// Returns the slot that holds the key, or the largest uint64 when it is absent. No real slot
// equals that value, so an EXPECT_EQ against an expected slot fails visibly for a missing key.
template <typename table_at>
std::uint64_t slot_of(table_at& table, std::uint64_t key) {
    auto const it = table.find(key);
    return it == table.end() ? std::numeric_limits<std::uint64_t>::max() : it.slot();
}

// Copies the table into an ordered map for comparison; emplace returning false means iteration
// yielded a key twice, which is reported instead of being silently merged.
std::map<std::uint64_t, int> contents(record_table const& table) {
    std::map<std::uint64_t, int> out;
    for (record_t const& r : table) EXPECT_TRUE(out.emplace(r.key, r.mapped.value).second) << "key twice: " << r.key;
    return out;
}

// ---------------------------------------------------------------------------
// Layout: slot counts, bucket heads, start slots.

TEST(HashLayout, SlotCountForOccupiedSlots) {
    constexpr std::uint64_t unrepresentable = hash_slots_count_t::unrepresentable_k;
    struct row {
        std::uint64_t occupied, slots;
    };
    // Each count holds its occupied number within a threshold of three quarters: 24 fits 32 slots,
    // 25 needs 64, 49 needs 128, and 1000 needs 2048, since 1024 allows only 768. Zero and one
    // still get 32, the smallest count, and from 2^62 on no count is representable.
    for (row r : {row{0, 32}, row{1, 32}, row{2, 32}, row{24, 32}, row{25, 64}, row{48, 64}, row{49, 128},
                  row{96, 128}, row{97, 256}, row{1000, 2048}, row{(std::uint64_t(1) << 62) - 1, std::uint64_t(1) << 63},
                  row{std::uint64_t(1) << 62, unrepresentable},
                  row{std::numeric_limits<std::uint64_t>::max(), unrepresentable}}) {
        hash_slots_count_t const count = hash_slots_count_t::for_occupied(r.occupied);
        EXPECT_EQ(count.raw, r.slots) << r.occupied;
        if (!count.is_representable()) continue;
        // The count must hold the request, and above 32 half the count must not, so for_occupied
        // has to pick the smallest count that is large enough.
        EXPECT_GE(hash_slots_count_t::threshold_of(count.raw), r.occupied);
        if (count.raw > 32) {
            EXPECT_LT(hash_slots_count_t::threshold_of(count.raw / 2), r.occupied) << "not the smallest count";
        }
    }
}

TEST(HashLayout, AddressableCountsArePowersOfTwoWhoseBytesFit) {
    // A bucket is 32 elements and one 8-byte head: 32 * 8 + 8 = 264 bytes for 8-byte elements.
    constexpr std::uint64_t bucket_bytes = hash_layout_for<std::uint64_t>::bytes_in_bucket_k;
    static_assert(bucket_bytes == 32 * 8 + 8);
    struct row {
        std::uint64_t slots;
        bool addressable;
    };
    // Addressable means a power of two, at least one 32-slot bucket, and a byte total that fits.
    // 2^58 slots are 2^53 buckets of 264 bytes, under 2^64, while 2^63 slots are 2^58 buckets,
    // whose bytes overflow. 48 is no power of two and 16 is less than a bucket.
    for (row r : {row{32, true}, row{64, true}, row{48, false}, row{16, false}, row{0, false},
                  row{std::uint64_t(1) << 58, true}, row{std::uint64_t(1) << 63, false},
                  row{hash_slots_count_t::unrepresentable_k, false}})
        EXPECT_EQ(hash_slots_count_t{r.slots}.is_addressable(bucket_bytes), r.addressable) << r.slots;
}

TEST(HashLayout, SlotStatesAreTwoBitsInTheBucketHeads) {
    // Two heads cover 64 slots; slot 37 lies in bucket 37 / 32 = 1 at bit 37 % 32 = 5.
    hash_bucket_head_t heads[2]{};
    std::uint64_t elements[64]{};
    hash_slot_ref<std::uint64_t> const slot37(elements, heads, 37);
    EXPECT_TRUE(slot37.is_free());
    EXPECT_EQ(&slot37.header_ref(), &heads[1]);
    EXPECT_EQ(slot37.mask_in_bucket(), 1u << 5);

    slot37.mark_populated();
    EXPECT_EQ(slot37.state(), hash_slot_state_t::populated_k);
    EXPECT_EQ(heads[1].word(), std::uint64_t(1) << 5) << "populations are the low lane of the word";
    // Marking deleted clears bit 5 of the low lane and sets bit 32 + 5 = 37 of the high lane; the
    // other head stays zero throughout.
    slot37.mark_deleted();
    EXPECT_EQ(slot37.state(), hash_slot_state_t::deleted_k);
    EXPECT_EQ(heads[1].word(), std::uint64_t(1) << 37) << "deletions are the high lane";
    slot37.mark_populated();
    EXPECT_TRUE(slot37.is_populated());
    EXPECT_EQ(heads[0].word(), 0u);

    // Bits 0 and 3 populated, 1 locked (both bits), 2 deleted: only 0 and 3 hold elements.
    hash_bucket_head_t const mixed{0b1011u, 0b0110u};
    // Slot 1 has its bit set in both lanes, which reads as locked rather than populated.
    EXPECT_EQ(mixed.state_of(1u << 1), hash_slot_state_t::locked_k);
    std::vector<std::uint64_t> visited;
    // Visiting bucket 3 adds 3 * 32 = 96 to each bit that is populated but not also deleted, so
    // bits 0 and 3 give slots 96 and 99, and locked bit 1 is skipped.
    for_each_in_hash_bucket(mixed, 3, [&](std::uint64_t slot) { visited.push_back(slot); });
    EXPECT_EQ(visited, (std::vector<std::uint64_t>{96, 99}));
}

TEST(HashLayout, StartSlotsSpreadKeysThatShareLowBits) {
    // Multiples of 4096 share their low 12 bits; keys of one partition their low 4.
    struct row {
        std::uint64_t slots, stride, offset;
    };
    // Each row inserts as many keys as there are slots, for a mean load of one per slot: multiples
    // of 4096 into 4096 slots, keys 16i + 5 into 256, and multiples of 1024 plus 7 into 1024.
    for (row r : {row{4096, 4096, 0}, row{256, 16, 5}, row{1024, 1024, 7}}) {
        std::vector<int> load(r.slots, 0);
        for (std::uint64_t i = 0; i != r.slots; ++i) ++load[hash_start_slot(i * r.stride + r.offset, r.slots)];
        auto const used = std::count_if(load.begin(), load.end(), [](int n) { return n != 0; });
        // Keys that pile into a few slots would leave most slots unused; at least half must be
        // used.
        EXPECT_GE(used, std::int64_t(r.slots / 2)) << "stride " << r.stride;
        // Balls into bins at random would reach about 7 here; a pile-up reaches dozens.
        EXPECT_LE(*std::max_element(load.begin(), load.end()), 8) << "stride " << r.stride;
    }
    // A doubled table splits each start slot in two: the hash's top bits choose.
    std::mt19937_64 draw(7);
    for (int i = 0; i != 1000; ++i) {
        std::uint64_t const hash = draw();
        // The 128-slot start slot shifted right once is the 64-slot one, so on doubling each old
        // start slot s splits into 2s and 2s + 1.
        EXPECT_EQ(hash_start_slot(hash, 128) >> 1, hash_start_slot(hash, 64));
        EXPECT_LT(hash_start_slot(hash, 32), 32u);
    }
}

// Blocks that start `offset_ak` bytes past a cache line, as an allocator that
// aligns to 16 bytes may hand them out.
template <std::size_t offset_ak>
struct line_offset_allocator {
    using value_type = std::byte;
    // Over-allocates by the offset at cache-line alignment and returns the address that many bytes
    // in, so every block starts exactly that far past a line; a refused nothrow allocation comes
    // back as nullptr.
    std::byte* allocate(std::size_t count) const noexcept {
        void* const line = ::operator new(count + offset_ak, std::align_val_t{cache_line_bytes_k}, std::nothrow);
        return line == nullptr ? nullptr : static_cast<std::byte*>(line) + offset_ak;
    }
    // Steps back by the same offset to free the address operator new gave, with the same
    // alignment.
    void deallocate(std::byte* block, std::size_t) const noexcept {
        ::operator delete(block - offset_ak, std::align_val_t{cache_line_bytes_k});
    }
    // The allocator holds no state, so any two compare equal.
    friend bool operator==(line_offset_allocator const&, line_offset_allocator const&) noexcept { return true; }
};

// Every element lies within one cache line, wherever the block starts, and
// stays so through the rebuilds of growth.
template <std::size_t element_bytes_ak, std::size_t offset_ak>
void expect_no_element_straddles_a_line() {
    using record_at = mapping<std::uint64_t, std::array<std::uint64_t, element_bytes_ak / 8 - 1>>;
    // An 8-byte key plus element_bytes / 8 - 1 words make exactly element_bytes; the assert rules
    // out padding that would change the size under test.
    static_assert(sizeof(record_at) == element_bytes_ak);
    basic_hash_table<record_at, per_key_hasher<identity_hash>, u64_equals, line_offset_allocator<offset_ak>> table;
    // 200 upserts pass the thresholds at 25, 49, 97 and 193, so the check also runs after several
    // rebuilds into fresh blocks.
    for (std::uint64_t key = 0; key != 200; ++key) {
        ASSERT_EQ(table.upsert(record_at(std::uint64_t(key), {})), status_t::success_k);
        for (record_at const& element : table) {
            // The element's offset within its line plus its size must not pass the line's end; a
            // 64-byte element at offset 16 would spill 16 bytes into the next line.
            std::uintptr_t const at = reinterpret_cast<std::uintptr_t>(&element) % cache_line_bytes_k;
            ASSERT_LE(at + sizeof(record_at), cache_line_bytes_k)
                << element_bytes_ak << "-byte elements, block " << offset_ak << " bytes past a line, key " << key;
        }
    }
}

TEST(HashLayout, ElementsThatDivideALineNeverStraddleTwo) {
    // Each block offset is a multiple of 16, the alignment such an allocator gives, and each
    // element size divides a line; the 64-byte cases leave no slack within a line.
    expect_no_element_straddles_a_line<64, 0>();
    expect_no_element_straddles_a_line<64, 16>();
    expect_no_element_straddles_a_line<64, 48>();
    expect_no_element_straddles_a_line<32, 16>();
    expect_no_element_straddles_a_line<32, 32>();
    expect_no_element_straddles_a_line<16, 48>();
}

// ---------------------------------------------------------------------------
// Hash and equality functors.

struct test_version {
    // identifier_of exposes only this, so hashing sees the key alone and every generation of a key
    // shares one start slot.
    std::uint64_t key;
    // Compared by per_version_equals when both sides carry a generation.
    std::int64_t generation;
    // Ignored by both equalities; tests read it to tell which element a probe reached.
    int payload;
    friend std::uint64_t const& identifier_of(test_version const& version) noexcept { return version.key; }
};

struct test_dated {
    // A key and generation without a payload, used to name one version in find, erase and
    // probe_to_settle.
    std::uint64_t key;
    std::int64_t generation;
    friend std::uint64_t const& identifier_of(test_dated const& dated) noexcept { return dated.key; }
};

TEST(HashFunctors, HashersHashTheKeyOfWhatTheyAreGiven) {
    // Each form of input, whether bare key, mapping, version or dated identifier, must hash as the
    // bare key 42 does.
    per_key_hasher<std::hash<std::uint64_t>> const integers{};
    EXPECT_EQ(integers(std::uint64_t(42)), 42u);
    EXPECT_EQ(integers(mapping<std::uint64_t, int>(42, 7)), 42u);
    EXPECT_EQ(integers(test_version{42, 3, 0}), 42u);
    EXPECT_EQ(integers(test_dated{42, 9}), 42u);
    per_key_hasher<std::hash<std::string>> const texts{};
    // Strings take the same path: the mapping hashes as std::hash of its key alone, ignoring the
    // mapped 1.
    EXPECT_EQ(texts(mapping<std::string, int>(std::string("corvalinth"), 1)), std::hash<std::string>{}("corvalinth"));
}

TEST(HashFunctors, VersionEqualityComparesGenerationsOnlyBetweenVersions) {
    per_key_equals<std::equal_to<std::uint64_t>> const by_key{};
    per_version_equals<std::equal_to<std::uint64_t>> const by_version{};
    // by_version is asked in both argument orders, so the result must not depend on which side is
    // the bare key or the dated identifier.
    auto check = [&](auto const& a, auto const& b, bool same_key, bool same_version, char const* what) {
        EXPECT_EQ(by_key(a, b), same_key) << what;
        EXPECT_EQ(by_version(a, b), same_version) << what;
        EXPECT_EQ(by_version(b, a), same_version) << what << " (swapped)";
    };
    test_version const v7g1{7, 1, 0};
    check(v7g1, test_version{7, 1, 5}, true, true, "same key and generation, other payload");
    check(v7g1, test_version{7, 2, 0}, true, false, "same key, other generation");
    check(v7g1, test_version{8, 1, 0}, false, false, "other key, same generation");
    // A bare key carries no generation, so it matches a version by key alone.
    check(v7g1, std::uint64_t(7), true, true, "a bare key matches every version");
    check(v7g1, std::uint64_t(8), false, false, "a bare key of another key");
    check(v7g1, test_dated{7, 1}, true, true, "dated identifier of this version");
    check(v7g1, test_dated{7, 4}, true, false, "dated identifier of another version");
    check(std::uint64_t(3), std::uint64_t(3), true, true, "two bare keys");
}

// ---------------------------------------------------------------------------
// Sizing and growth, with an allocator that counts and fails on demand.

class BasicHashTable : public leak_checked_test {};

TEST_F(BasicHashTable, NewTableAllocatesNothingAndFindsNothing) {
    // A new table holds no block; every query and erase works on zero slots without allocating.
    record_table table;
    EXPECT_EQ(table.storage().memory, nullptr);
    EXPECT_EQ(table.storage().slots_count, 0u);
    EXPECT_EQ(table.size_bytes(), 0u);
    EXPECT_TRUE(table.empty());
    EXPECT_TRUE(table.begin() == table.end());
    EXPECT_TRUE(table.find(std::uint64_t(1)) == table.end());
    EXPECT_FALSE(table.erase(std::uint64_t(1)));
    int visits = 0;
    table.probe_to_visit(std::uint64_t(1), [&](record_t const&) { ++visits; });
    EXPECT_EQ(visits, 0);
    EXPECT_TRUE(holds_invariants(table));
    EXPECT_EQ(failing_allocation::allocations, 0);

    // The first upsert allocates one block: 32 slots with threshold 24.
    ASSERT_EQ(table.upsert(record(1, 10)), status_t::success_k);
    EXPECT_EQ(table.storage().slots_count, 32u);
    EXPECT_EQ(table.storage().growth_threshold, 24u);
    EXPECT_EQ(failing_allocation::allocations, 1);
    EXPECT_EQ(table.find(std::uint64_t(1))->mapped.value, 10);
}

TEST_F(BasicHashTable, ReserveGivesTheSmallestCountThatHoldsTheRequest) {
    struct row {
        std::uint64_t request, slots, threshold;
    };
    // Requests at and just past each threshold: 24 fits 32 slots, 25 needs 64, 49 needs 128.
    for (row r : {row{1, 32, 24}, row{24, 32, 24}, row{25, 64, 48}, row{49, 128, 96}}) {
        record_table table;
        long const allocations = failing_allocation::allocations;
        EXPECT_EQ(table.reserve(r.request), reserve_result_t::reallocated_k) << r.request;
        EXPECT_EQ(table.storage().slots_count, r.slots) << r.request;
        EXPECT_EQ(table.storage().growth_threshold, r.threshold) << r.request;
        // Each 32-slot bucket takes 32 elements and an 8-byte head, so 64 slots cost 2 * (32 *
        // sizeof(record_t) + 8) bytes.
        EXPECT_EQ(table.size_bytes(), r.slots / 32 * (32 * sizeof(record_t) + 8)) << r.request;
        EXPECT_EQ(failing_allocation::allocations, allocations + 1);
        // Requests up to the current threshold, zero included, report unchanged and touch no
        // memory.
        for (std::uint64_t within : {std::uint64_t(0), r.request, r.threshold})
            EXPECT_EQ(table.reserve(within), reserve_result_t::unchanged_k) << within;
        EXPECT_EQ(failing_allocation::allocations, allocations + 1) << "a reserve within the threshold allocated";
        EXPECT_TRUE(holds_invariants(table));
    }
}

TEST_F(BasicHashTable, ImpossibleReservesFailAndChangeNothing) {
    record_table table;
    // 12 live keys, then erasing 0, 3, 6 and 9 leaves four tombstones, so a failed reserve must
    // keep both counts as well as the block.
    for (int i = 0; i != 12; ++i) ASSERT_EQ(table.upsert(record(i, i)), status_t::success_k);
    for (int i = 0; i != 12; i += 3) ASSERT_TRUE(table.erase(std::uint64_t(i)));
    auto const before = contents(table);
    hash_storage<record_t, failing_allocator<std::byte>> const shape = table.storage();
    long const allocations = failing_allocation::allocations;

    std::uint64_t const beyond_any_count = std::uint64_t(1) << 62;
    std::uint64_t const beyond_any_memory = std::uint64_t(1) << 50; // a count exists; the allocator says no
    // reserve and reserve_more must both refuse each size: the first two have no count, and the
    // last is denied by the allocator.
    for (std::uint64_t n : {beyond_any_count, std::numeric_limits<std::uint64_t>::max(), beyond_any_memory}) {
        EXPECT_EQ(table.reserve(n), reserve_result_t::failed_k) << n;
        EXPECT_EQ(table.reserve_more(n), reserve_result_t::failed_k) << n;
    }
    // failures_after = 0 refuses the next allocation, so even a modest 100 fails.
    failing_allocation::failures_after = 0;
    EXPECT_EQ(table.reserve(100), reserve_result_t::failed_k);
    EXPECT_EQ(table.reserve_more(100), reserve_result_t::failed_k);

    // Contents, block and counts after the failures equal those before, and no block was taken.
    EXPECT_EQ(contents(table), before);
    EXPECT_EQ(table.storage().memory, shape.memory);
    EXPECT_EQ(table.storage().slots_count, shape.slots_count);
    EXPECT_EQ(table.storage().populated_count, shape.populated_count);
    EXPECT_EQ(table.storage().deleted_count, shape.deleted_count);
    EXPECT_EQ(failing_allocation::allocations, allocations);
    EXPECT_TRUE(holds_invariants(table));
}

// A failed growth returns out_of_memory_heap_k and leaves table and element as
// they were; once memory is back the same upsert succeeds.
TEST_F(BasicHashTable, FailedGrowthLeavesTheTableIntact) {
    struct row {
        char const* what;
        int live;              // keys starting at slots 0.. of a 32-slot table
        int tombstones;        // keys starting at the following slots, then erased
        std::uint64_t slots_after;
    };
    // Both rows fill the threshold of 24 in a 32-slot table. One does it with live elements and
    // grows to 64. The other has 10 live and 14 tombstones; with only 11 live after the insert, it
    // is rebuilt at 32.
    for (row r : {row{"live elements fill the threshold", 24, 0, 64},
                  row{"tombstones fill the threshold", 10, 14, 32}}) {
        SCOPED_TRACE(r.what);
        record_table table;
        // Key i starts at slot i, so the keys fill slots 0 onward without colliding, and the
        // tombstones lie just after the live ones.
        int slot = 0;
        for (; slot != r.live + r.tombstones; ++slot)
            ASSERT_EQ(table.upsert(record(key_starting_at(slot, 32, 0), slot)), status_t::success_k);
        for (int erased = r.live; erased != r.live + r.tombstones; ++erased)
            ASSERT_TRUE(table.erase(key_starting_at(erased, 32, 0)));
        ASSERT_EQ(table.storage().slots_count, 32u);
        auto const before = contents(table);
        std::byte* const memory = table.storage().memory;
        long const allocations = failing_allocation::allocations;
        // Starts at a free slot with no tombstone in its run, so it needs a new slot.
        record_t extra = record(key_starting_at(28, 32, 0), 99);
        long const live = counted::live();
        // The next allocation is refused, so the upsert fails at the point where it needs a new
        // slot.
        failing_allocation::failures_after = 0;
        EXPECT_EQ(table.upsert(std::move(extra)), status_t::out_of_memory_heap_k);
        // Though handed over with std::move, the element keeps its payload after the failure, so
        // the same object is retried below.
        EXPECT_EQ(extra.mapped.value, 99) << "a failed upsert must not consume the element";
        EXPECT_EQ(contents(table), before);
        EXPECT_EQ(table.storage().memory, memory);
        EXPECT_EQ(table.storage().populated_count, std::uint64_t(r.live));
        EXPECT_EQ(table.storage().deleted_count, std::uint64_t(r.tombstones));
        EXPECT_EQ(counted::live(), live);
        EXPECT_EQ(failing_allocation::allocations, allocations);
        EXPECT_TRUE(holds_invariants(table));

        // -1 lifts the refusals.
        failing_allocation::failures_after = -1;
        ASSERT_EQ(table.upsert(std::move(extra)), status_t::success_k);
        EXPECT_EQ(table.storage().slots_count, r.slots_after);
        EXPECT_EQ(table.storage().deleted_count, 0u) << "a rebuild carries no tombstone over";
        EXPECT_EQ(table.size(), std::uint64_t(r.live + 1));
        EXPECT_EQ(failing_allocation::allocations, allocations + 1);
        EXPECT_EQ(failing_allocation::deallocations, allocations) << "the old allocation was not given back";
        EXPECT_TRUE(holds_invariants(table));
    }
}

TEST_F(BasicHashTable, ReplacingAPresentKeyAtTheThresholdDoesNotGrow) {
    record_table table;
    // 24 upserts put the populated count exactly at the threshold of 24.
    for (int i = 0; i != 24; ++i) ASSERT_EQ(table.upsert(record(i, i)), status_t::success_k);
    ASSERT_EQ(table.storage().populated_count, table.storage().growth_threshold);
    long const allocations = failing_allocation::allocations;
    failing_allocation::failures_after = 0; // any growth attempt would fail the call
    // Each key is already present, so its upsert replaces the element in place and never needs a
    // slot or a block.
    for (int i = 0; i != 24; ++i) ASSERT_EQ(table.upsert(record(i, 100 + i)), status_t::success_k);
    EXPECT_EQ(table.storage().slots_count, 32u);
    EXPECT_EQ(failing_allocation::allocations, allocations);
    EXPECT_EQ(table.size(), 24u);
    // 24 payloads stay alive, so each replaced one was destroyed.
    EXPECT_EQ(counted::live(), 24) << "replaced payloads were not destroyed";
    for (int i = 0; i != 24; ++i) EXPECT_EQ(table.find(std::uint64_t(i))->mapped.value, 100 + i);
}

TEST_F(BasicHashTable, GrowthKeepsEveryElementFindable) {
    record_table table;
    std::vector<std::uint64_t> growth_sizes; // size at which each new slot count appeared
    std::uint64_t slots = 0;
    // Invariants are checked after every upsert, so a faulty rebuild shows at the insert that
    // triggered it.
    for (int i = 0; i != 800; ++i) {
        ASSERT_EQ(table.upsert(record(std::uint64_t(i) * 7919, i)), status_t::success_k);
        if (table.storage().slots_count != slots) {
            slots = table.storage().slots_count;
            growth_sizes.push_back(table.size());
        }
        ASSERT_TRUE(holds_invariants(table)) << "after inserting " << i;
    }
    // Each count appears when the previous threshold is passed: 1, 25, 49, 97, ...
    EXPECT_EQ(growth_sizes, (std::vector<std::uint64_t>{1, 25, 49, 97, 193, 385, 769}));
    // Growth at 769 leaves 2048 slots with threshold 1536, the count checked again after the
    // erasures below.
    for (int i = 0; i != 800; ++i) ASSERT_EQ(table.find(std::uint64_t(i) * 7919)->mapped.value, i);

    // Erase most, then insert until the tombstones force a rebuild: same count, none carried over.
    for (int i = 0; i != 700; ++i) ASSERT_TRUE(table.erase(std::uint64_t(i) * 7919));
    std::byte* const memory = table.storage().memory;
    int next = 800;
    // The loop ends at the first rebuild; new keys may land on tombstones, so the number of
    // upserts it takes is left open.
    while (table.storage().memory == memory) {
        ASSERT_EQ(table.upsert(record(std::uint64_t(next) * 7919, next)), status_t::success_k);
        ++next;
        ASSERT_TRUE(holds_invariants(table));
    }
    // The rebuild keeps 2048 slots rather than shrinking to fit the few live keys.
    EXPECT_EQ(table.storage().slots_count, 2048u);
    EXPECT_EQ(table.storage().deleted_count, 0u);
    for (int i = 700; i != next; ++i) ASSERT_EQ(table.find(std::uint64_t(i) * 7919)->mapped.value, i);
    // Erased keys stay absent after the rebuild.
    for (int i = 0; i != 700; ++i) ASSERT_TRUE(table.find(std::uint64_t(i) * 7919) == table.end());
}

TEST_F(BasicHashTable, ClearKeepsTheAllocation) {
    record_table table;
    // 100 upserts give 128 slots with threshold 96; ten erasures leave 90 live keys and ten
    // tombstones.
    for (int i = 0; i != 100; ++i) ASSERT_EQ(table.upsert(record(i, i)), status_t::success_k);
    for (int i = 0; i != 10; ++i) ASSERT_TRUE(table.erase(std::uint64_t(i)));
    std::byte* const memory = table.storage().memory;
    std::uint64_t const threshold = table.storage().growth_threshold;
    long const allocations = failing_allocation::allocations;
    table.clear();
    EXPECT_EQ(counted::live(), 0);
    EXPECT_TRUE(table.empty());
    EXPECT_EQ(table.storage().deleted_count, 0u);
    EXPECT_EQ(table.storage().memory, memory);
    EXPECT_TRUE(table.begin() == table.end());
    EXPECT_TRUE(holds_invariants(table));
    // Inserting a full threshold of 96 new keys allocates nothing, so neither the old elements nor
    // the old tombstones count toward growth after clear.
    for (std::uint64_t i = 0; i != threshold; ++i)
        ASSERT_EQ(table.upsert(record(i + 1000, int(i))), status_t::success_k);
    EXPECT_EQ(failing_allocation::allocations, allocations);
    EXPECT_TRUE(holds_invariants(table));
}

TEST_F(BasicHashTable, MovesAndSwapsHandTheStorageOver) {
    record_table a;
    for (int i = 0; i != 30; ++i) ASSERT_EQ(a.upsert(record(i, i)), status_t::success_k);
    auto const thirty = contents(a);
    // Move construction takes the block; the source is left with no block and zero slots.
    record_table b(std::move(a));
    EXPECT_EQ(a.storage().memory, nullptr);
    EXPECT_EQ(a.storage().slots_count, 0u);
    EXPECT_EQ(a.size(), 0u);
    EXPECT_EQ(contents(b), thirty);

    record_table c;
    ASSERT_EQ(c.upsert(record(500, 500)), status_t::success_k);
    // Move assignment destroys the target's one element before taking the block, so 30 payloads
    // remain.
    c = std::move(b);
    EXPECT_EQ(contents(c), thirty);
    EXPECT_EQ(b.storage().memory, nullptr);
    EXPECT_EQ(counted::live(), 30) << "the overwritten table's element was not destroyed";

    // c holds the storage and a holds none; swapping trades them, and the empty side can still
    // allocate on its next upsert.
    c.swap(a);
    EXPECT_EQ(contents(a), thirty);
    EXPECT_TRUE(c.empty());
    ASSERT_EQ(c.upsert(record(1, 1)), status_t::success_k);
    EXPECT_TRUE(holds_invariants(a));
    EXPECT_TRUE(holds_invariants(c));
}

// ---------------------------------------------------------------------------
// Probing, with keys chosen for their start slots.

TEST_F(BasicHashTable, CollidingKeysTakeTheFollowingSlotsAndWrap) {
    struct row {
        std::uint64_t slots, start;
        std::vector<std::uint64_t> placed;
    };
    // Runs start at slot 5, and at the last slot 31, wrapping to 0 and 1. In a 64-slot table one
    // runs from 30 across the bucket boundary at 32, and one from 63 wraps to 0.
    for (row const& r : {row{32, 5, {5, 6, 7}}, row{32, 31, {31, 0, 1}}, row{64, 30, {30, 31, 32, 33}},
                         row{64, 63, {63, 0}}}) {
        SCOPED_TRACE(testing::Message() << r.slots << " slots from " << r.start);
        record_table table;
        // A request of three quarters of the slots, 24 or 48, gives exactly that slot count.
        ASSERT_NE(table.reserve(r.slots * 3 / 4), reserve_result_t::failed_k);
        ASSERT_EQ(table.storage().slots_count, r.slots);
        std::vector<std::uint64_t> keys;
        for (std::uint64_t n = 0; n != r.placed.size(); ++n) {
            // The nth key starting at r.start, so each inserted key collides with all the earlier
            // ones.
            keys.push_back(key_starting_at(r.start, r.slots, n));
            ASSERT_EQ(table.upsert(record(keys.back(), int(n))), status_t::success_k);
        }
        for (std::uint64_t n = 0; n != keys.size(); ++n) EXPECT_EQ(slot_of(table, keys[n]), r.placed[n]);

        // Erasing the first leaves a tombstone the others are still found through, unmoved.
        ASSERT_TRUE(table.erase(keys[0]));
        EXPECT_EQ(table.storage().deleted_count, 1u);
        for (std::uint64_t n = 1; n != keys.size(); ++n) EXPECT_EQ(slot_of(table, keys[n]), r.placed[n]);
        EXPECT_TRUE(table.find(keys[0]) == table.end());
        EXPECT_TRUE(holds_invariants(table));

        // A new key of the same run reuses that tombstone though a free slot follows.
        std::uint64_t const newcomer = key_starting_at(r.start, r.slots, 100);
        ASSERT_EQ(table.upsert(record(newcomer, 100)), status_t::success_k);
        // It lands on the first slot of the run, the tombstone, and the tombstone count falls to
        // zero.
        EXPECT_EQ(slot_of(table, newcomer), r.placed[0]);
        EXPECT_EQ(table.storage().deleted_count, 0u);
        EXPECT_TRUE(holds_invariants(table));
    }
}

TEST_F(BasicHashTable, ANewKeyTakesTheFirstTombstoneOfItsRun) {
    record_table table;
    std::vector<std::uint64_t> keys;
    for (std::uint64_t n = 0; n != 4; ++n) {
        // The four keys land at slots 5, 6, 7 and 8.
        keys.push_back(key_starting_at(5, 32, n));
        ASSERT_EQ(table.upsert(record(keys.back(), int(n))), status_t::success_k);
    }
    ASSERT_TRUE(table.erase(keys[2])); // tombstone at 7
    ASSERT_TRUE(table.erase(keys[1])); // tombstone at 6
    std::vector<std::uint64_t> placed;
    // The first new key takes slot 6, the earlier tombstone in run order though it was erased
    // last; the second takes 7; the third finds no tombstone left and takes 9, the first free slot
    // after the run.
    for (std::uint64_t n = 10; n != 13; ++n) {
        std::uint64_t const key = key_starting_at(5, 32, n);
        ASSERT_EQ(table.upsert(record(key, int(n))), status_t::success_k);
        placed.push_back(slot_of(table, key));
        ASSERT_TRUE(holds_invariants(table));
    }
    EXPECT_EQ(placed, (std::vector<std::uint64_t>{6, 7, 9}));
}

TEST_F(BasicHashTable, APresentKeyPastATombstoneIsReplacedNotStoredTwice) {
    record_table table;
    // first lands at 5, second at 6.
    std::uint64_t const first = key_starting_at(5, 32, 0), second = key_starting_at(5, 32, 1);
    ASSERT_EQ(table.upsert(record(first, 1)), status_t::success_k);
    ASSERT_EQ(table.upsert(record(second, 2)), status_t::success_k);
    // Erasing first leaves a tombstone at 5, ahead of second in the run.
    ASSERT_TRUE(table.erase(first));
    // The upsert must search past the tombstone, find second at 6 and replace it there, rather
    // than store a second copy at 5.
    ASSERT_EQ(table.upsert(record(second, 20)), status_t::success_k);
    EXPECT_EQ(table.size(), 1u);
    EXPECT_EQ(slot_of(table, second), 6u);
    EXPECT_EQ(table.find(second)->mapped.value, 20);
    EXPECT_EQ(table.storage().deleted_count, 1u) << "the tombstone at the start slot was taken";
    EXPECT_TRUE(holds_invariants(table));
    ASSERT_TRUE(table.erase(second));
    // A second erase finds nothing and returns false.
    EXPECT_FALSE(table.erase(second));
    EXPECT_TRUE(table.empty());
}

// ---------------------------------------------------------------------------
// Several versions of one key under per_version_equals.

TEST_F(BasicHashTable, VersionTableHoldsEveryGenerationOfAKey) {
    // Under per_version_equals, versions of one key with different generations live side by side,
    // while the same key and generation count as one element.
    basic_hash_table<test_version, per_key_hasher<identity_hash>, per_version_equals<std::equal_to<std::uint64_t>>,
                     failing_allocator<std::byte>>
        table;
    auto visit = [&](std::uint64_t key) {
        std::map<std::int64_t, int> seen; // generation -> payload
        // Each visited version must carry the asked key, and no generation may come twice.
        table.probe_to_visit(key, [&](test_version const& v) {
            EXPECT_EQ(v.key, key);
            EXPECT_TRUE(seen.emplace(v.generation, v.payload).second) << "generation handed twice";
        });
        return seen;
    };
    // `other` shares key 7's start slot, so the versions of both keys interleave in one run.
    std::uint64_t const other = key_starting_at(hash_start_slot(7, 32), 32, 1);
    ASSERT_EQ(table.upsert(test_version{7, 1, 10}), status_t::success_k);
    ASSERT_EQ(table.upsert(test_version{other, 1, 30}), status_t::success_k);
    ASSERT_EQ(table.upsert(test_version{7, 2, 20}), status_t::success_k);
    // (7, 2) again matches by key and generation, so it replaces payload 20 with 21 and the size
    // stays 3.
    ASSERT_EQ(table.upsert(test_version{7, 2, 21}), status_t::success_k); // same version: replaced
    EXPECT_EQ(table.size(), 3u);
    EXPECT_TRUE(holds_invariants(table));
    EXPECT_EQ(visit(7), (std::map<std::int64_t, int>{{1, 10}, {2, 21}}));
    EXPECT_EQ(visit(other), (std::map<std::int64_t, int>{{1, 30}}));
    EXPECT_TRUE(visit(8).empty());

    // A dated identifier finds exactly one version; generation 3 is absent until it is upserted
    // below.
    EXPECT_EQ(table.find(test_dated{7, 2})->payload, 21);
    EXPECT_TRUE(table.find(test_dated{7, 3}) == table.end());
    // Erasing by (7, 1) removes only that version; the second attempt finds nothing.
    EXPECT_TRUE(table.erase(test_dated{7, 1}));
    EXPECT_FALSE(table.erase(test_dated{7, 1}));
    EXPECT_EQ(visit(7), (std::map<std::int64_t, int>{{2, 21}}));
    ASSERT_EQ(table.upsert(test_version{7, 3, 30}), status_t::success_k);
    EXPECT_EQ(visit(7), (std::map<std::int64_t, int>{{2, 21}, {3, 30}}));
    EXPECT_TRUE(holds_invariants(table));
}

// A key's versions keep their order along its run, which a caller may set
// (probe_to_settle) and stop a probe by (probe_to_find_if). Keys 7 and
// `other` share a start slot, so their versions interleave in one run; a
// version's payload is its rank.
class VersionRunOrder : public BasicHashTable {
  protected:
    using table_t = basic_hash_table<test_version, per_key_hasher<identity_hash>,
                                     per_version_equals<std::equal_to<std::uint64_t>>, failing_allocator<std::byte>>;

    void TearDown() override {
        // Empties the table before the base class's TearDown runs, so its block has been given
        // back by then.
        table = table_t{};
        BasicHashTable::TearDown();
    }

    // The generations of the key's versions in run order.
    std::vector<std::int64_t> order(std::uint64_t key) const {
        std::vector<std::int64_t> seen;
        table.probe_to_visit(key, [&](test_version const& v) { seen.push_back(v.generation); });
        return seen;
    }
    void place(std::uint64_t key, std::int64_t generation, int payload) {
        ASSERT_EQ(table.upsert(test_version{key, generation, payload}), status_t::success_k);
    }

    table_t table;
    // Shares key 7's start slot, so each test's versions of the two keys alternate along one run.
    std::uint64_t const other = key_starting_at(hash_start_slot(7, 32), 32, 1);
};

TEST_F(VersionRunOrder, AProbeStopsAtTheFirstVersionPicked) {
    std::vector<std::int64_t> asked;
    // Returns the generation picked, or 0 for none, since generations here start at 1; asked
    // records which versions the predicate saw.
    auto first_of = [&](std::uint64_t key, int at_most) {
        asked.clear();
        test_version const* found = table.probe_to_find_if(key, [&](test_version const& v) {
            asked.push_back(v.generation);
            return v.payload <= at_most;
        });
        return found == nullptr ? std::int64_t(0) : found->generation;
    };
    EXPECT_EQ(first_of(7, 100), 0) << "an empty table";
    for (std::int64_t generation = 1; generation <= 4; ++generation) {
        // Key 7's generations 1 to 4 get payloads 40, 30, 20 and 10, and each is followed by a
        // version of other.
        place(7, generation, int(50 - generation * 10));
        place(other, generation, 0);
    }
    // With a limit of 25, generations 1 and 2 (payloads 40 and 30) are refused and 3 (payload 20)
    // is picked, so the probe stops there.
    EXPECT_EQ(first_of(7, 25), 3);
    EXPECT_EQ(asked, (std::vector<std::int64_t>{1, 2, 3})) << "other keys are not offered, nor versions past the pick";
    // A limit of 5 accepts none: all four are asked and null comes back.
    EXPECT_EQ(first_of(7, 5), 0);
    EXPECT_EQ(asked.size(), 4u);
    EXPECT_EQ(first_of(8, 100), 0) << "an absent key";
}

TEST_F(VersionRunOrder, SettlingMovesOneVersionPastTheRankedOnesOnly) {
    struct row {
        char const* what;
        std::vector<int> ranks; // placed as generations 1, 2, ... in run order; 0 ranks nothing
        std::int64_t moved;     // the generation settled; its rank is 50
        std::vector<std::int64_t> settled;
    };
    // Rank below 50: stands before the moved one; above: after it. Unranked ones keep their slots.
    row const rows[] = {
        {"too late", {90, 0, 80, 40, 60}, 4, {4, 2, 1, 3, 5}},
        {"too early", {20, 10, 0, 40, 60}, 1, {2, 4, 3, 1, 5}},
        {"in its place", {20, 50, 0, 60}, 2, {1, 2, 3, 4}},
        {"alone among unranked", {0, 0}, 1, {1, 2}},
    };
    // Past more than one walk notes, each way: the run shows the rule itself.
    // Unranked ones keep their places; the ranked ones, in their order, less
    // the moved one, which goes after those ranked before it.
    row many_late{"too late, past many", {}, 30, {}};
    row many_early{"too early, past many", {}, 1, {}};
    // Every third index from 1 is unranked. Ranks 60 + index are all above 50, so generation 30
    // must move to the first ranked place; ranks 10 + index stay below 50, so generation 1 must
    // move to the last.
    for (int index = 0; index != 30; ++index) {
        many_late.ranks.push_back(index % 3 == 1 ? 0 : 60 + index);
        many_early.ranks.push_back(index % 3 == 1 ? 0 : 10 + index);
    }
    for (row* r : {&many_late, &many_early}) {
        // Builds the expected order: ranked generations below 50, then the moved one, then those
        // above 50, filling the ranked places in turn while unranked ones stay put. For "too late"
        // the list is 4, 1, 3, 5 in places 1, 3, 4, 5, and generation 2 keeps place 2.
        std::vector<std::int64_t> before, after;
        for (std::size_t index = 0; index != r->ranks.size(); ++index) {
            std::int64_t const generation = std::int64_t(index) + 1;
            if (generation == r->moved || r->ranks[index] == 0) continue;
            (r->ranks[index] < 50 ? before : after).push_back(generation);
        }
        before.push_back(r->moved);
        before.insert(before.end(), after.begin(), after.end());
        auto ranked = before.begin();
        for (std::size_t index = 0; index != r->ranks.size(); ++index) {
            bool const unranked = r->ranks[index] == 0 && std::int64_t(index) + 1 != r->moved;
            r->settled.push_back(unranked ? std::int64_t(index) + 1 : *ranked++);
        }
    }
    for (row const& r : {rows[0], rows[1], rows[2], rows[3], many_late, many_early}) {
        SCOPED_TRACE(r.what);
        table.clear();
        std::vector<std::int64_t> placed;
        for (std::size_t index = 0; index != r.ranks.size(); ++index) {
            placed.push_back(std::int64_t(index) + 1);
            // The moved generation gets payload 50, the point the comparator ranks the others
            // against.
            place(7, placed.back(), placed.back() == r.moved ? 50 : r.ranks[index]);
            place(other, placed.back(), 0);
        }
        // Before settling, the run holds key 7's versions in the order they were upserted.
        ASSERT_EQ(order(7), placed);
        // The comparator ranks a version before the moved one with -1 (payload under 50), after it
        // with 1, and leaves it unranked with 0 (payload 0).
        EXPECT_TRUE(table.probe_to_settle(test_dated{7, r.moved}, [](test_version const& v) {
            return v.payload == 0 ? 0 : v.payload < 50 ? -1 : 1;
        }));
        EXPECT_EQ(order(7), r.settled);
        EXPECT_EQ(order(other).size(), r.ranks.size()) << "the other key's versions are where they were";
        for (std::size_t index = 0; index != r.ranks.size(); ++index) {
            std::int64_t const generation = std::int64_t(index) + 1;
            // Every version stays findable with its own payload, so settling moved whole elements
            // and not just keys.
            auto const found = table.find(test_dated{7, generation});
            ASSERT_TRUE(found != table.end());
            EXPECT_EQ(found->payload, generation == r.moved ? 50 : r.ranks[index]) << "a version lost its payload";
        }
        EXPECT_TRUE(holds_invariants(table));
    }
    // Settling a version that is not stored returns false.
    EXPECT_FALSE(table.probe_to_settle(test_dated{7, 99}, [](test_version const&) { return 0; }));
}

// A rebuild moves every run in its own order, a run that wraps past the last slot too.
TEST_F(VersionRunOrder, ARebuildKeepsEachKeysOrder) {
    // From slot 5 the run of twelve versions stays inside the 32 slots; from 30 it wraps past slot
    // 31 to slot 9.
    for (std::uint64_t start : {std::uint64_t(5), std::uint64_t(30)}) {
        SCOPED_TRACE(testing::Message() << "run from slot " << start);
        table_t wrapping;
        // Reserving 24 gives 32 slots, the count the start slots above were chosen for.
        ASSERT_NE(wrapping.reserve(24), reserve_result_t::failed_k);
        ASSERT_EQ(wrapping.storage().slots_count, 32u);
        std::uint64_t const key = key_starting_at(start, 32, 0);
        std::uint64_t const neighbour = key_starting_at(start, 32, 1);
        std::vector<std::int64_t> placed;
        // Generations go in out of numeric order, so the check shows run order follows insertion,
        // not generation.
        for (std::int64_t generation : {6, 2, 9, 4, 1, 7}) {
            ASSERT_EQ(wrapping.upsert(test_version{key, generation, 0}), status_t::success_k);
            ASSERT_EQ(wrapping.upsert(test_version{neighbour, generation, 0}), status_t::success_k);
            placed.push_back(generation);
        }
        auto order_of = [&](std::uint64_t of) {
            std::vector<std::int64_t> seen;
            wrapping.probe_to_visit(of, [&](test_version const& v) { seen.push_back(v.generation); });
            return seen;
        };
        ASSERT_EQ(order_of(key), placed);
        // Reserving 200 forces a rebuild into more than 32 slots.
        ASSERT_NE(wrapping.reserve(200), reserve_result_t::failed_k);
        EXPECT_GT(wrapping.storage().slots_count, 32u);
        EXPECT_EQ(order_of(key), placed);
        EXPECT_EQ(order_of(neighbour), placed);
        EXPECT_TRUE(holds_invariants(wrapping));
    }
}

// ---------------------------------------------------------------------------
// Iteration.

TEST_F(BasicHashTable, IterationAfterErasuresYieldsEachElementOnceInSlotOrder) {
    record_table table;
    std::map<std::uint64_t, int> expected;
    // 300 keys, then erasing every third from 0 removes 100, leaving 200 live keys with tombstones
    // among them.
    for (int i = 0; i != 300; ++i) {
        ASSERT_EQ(table.upsert(record(std::uint64_t(i) * 4099, i)), status_t::success_k);
        expected[std::uint64_t(i) * 4099] = i;
    }
    for (int i = 0; i < 300; i += 3) {
        ASSERT_TRUE(table.erase(std::uint64_t(i) * 4099));
        expected.erase(std::uint64_t(i) * 4099);
    }
    for (record_t& r : table) r.mapped.value += 1000; // through the mutable iterator
    for (auto& [key, value] : expected) value += 1000;

    // Reading through a const reference exercises the const iterator.
    record_table const& view = table;
    std::map<std::uint64_t, int> seen;
    std::uint64_t previous_slot = 0, count = 0;
    for (auto it = view.begin(); it != view.end(); ++it, ++count) {
        if (count != 0) {
            // Slots must strictly increase, so iteration visits each slot once and in order.
            EXPECT_GT(it.slot(), previous_slot);
        }
        previous_slot = it.slot();
        EXPECT_TRUE(seen.emplace(it->key, it->mapped.value).second);
    }
    EXPECT_EQ(seen, expected);
    // The number of steps equals size, so no element is skipped and none is repeated.
    EXPECT_EQ(count, table.size());
}

// ---------------------------------------------------------------------------
// Randomized comparison with std::unordered_map, invariants after every step.

struct u64_keys {
    using key_t = std::uint64_t;
    using hasher_t = per_key_hasher<identity_hash>;
    using equals_t = per_key_equals<std::equal_to<std::uint64_t>>;
    // 400 keys over 30000 steps, so each key is erased and reinserted many times.
    static constexpr int key_range_k = 400, steps_k = 30000;
    // Multiples of 4096 share their low 12 bits; under the identity hash only the start-slot
    // mixing separates them.
    static key_t key(int n) { return std::uint64_t(n) * 4096; }
};

struct colliding_u64_keys : u64_keys {
    using hasher_t = per_key_hasher<five_hashes>;
    // Fewer keys and steps: with five start slots the runs are long, and every probe walks one.
    static constexpr int key_range_k = 60, steps_k = 10000;
};

struct string_keys {
    using key_t = std::string;
    using hasher_t = per_key_hasher<std::hash<std::string>>;
    using equals_t = per_key_equals<std::equal_to<std::string>>;
    static constexpr int key_range_k = 400, steps_k = 30000;
    // Short keys stay in place; every seventh is long enough to own heap memory.
    static key_t key(int n) { return n % 7 == 0 ? "a key long enough to allocate #" + std::to_string(n) : std::to_string(n); }
};

template <typename keys_at>
class BasicHashTableDifferential : public BasicHashTable {};

using key_kinds = testing::Types<u64_keys, colliding_u64_keys, string_keys>;
TYPED_TEST_SUITE(BasicHashTableDifferential, key_kinds);

TYPED_TEST(BasicHashTableDifferential, AgreesWithUnorderedMapStepByStep) {
    using keys = TypeParam;
    using key_t = typename keys::key_t;
    using element_t = mapping<key_t, counted>;
    basic_hash_table<element_t, typename keys::hasher_t, typename keys::equals_t, failing_allocator<std::byte>> table;
    std::unordered_map<key_t, int> model;
    // A fixed seed makes every step, and so the number of any failing step, reproducible.
    std::mt19937 draw(20240611);
    // op runs from 0 to 99. Below 55 it upserts, below 85 it erases, below 97 it finds, and below
    // 99 it compares everything; 99 clears.
    std::uniform_int_distribution<int> pick_key(0, keys::key_range_k - 1), pick_op(0, 99);

    auto same_contents = [&] {
        std::unordered_map<key_t, int> seen;
        for (element_t const& e : table)
            if (!seen.emplace(e.key, e.mapped.value).second) return false;
        return seen == model;
    };

    for (int step = 0; step != keys::steps_k; ++step) {
        SCOPED_TRACE(step);
        key_t const key = keys::key(pick_key(draw));
        int const op = pick_op(draw);
        if (op < 55) {
            // In 3 of 100 steps the upsert gets no memory. If it needs none, because the key is
            // present or a slot is free under the threshold, it still succeeds.
            bool const starve = op < 3; // this upsert gets no memory
            failing_allocation::failures_after = starve ? 0 : -1;
            status_t const status = table.upsert(element_t(key_t(key), counted(step)));
            // Refusals are lifted at once, so no later step is starved by accident.
            failing_allocation::failures_after = -1;
            // A success updates the model; the only failure allowed is out_of_memory_heap_k on a
            // starved step, which leaves the model as it was.
            if (succeeded(status))
                model[key] = step;
            else
                ASSERT_TRUE(starve && status == status_t::out_of_memory_heap_k) << name_of(status);
        } else if (op < 85) {
            // erase must report true exactly when the model held the key.
            ASSERT_EQ(table.erase(key), model.erase(key) == 1);
        } else if (op < 97) {
            auto const it = table.find(key);
            auto const expected = model.find(key);
            ASSERT_EQ(it == table.end(), expected == model.end());
            if (expected != model.end()) {
                ASSERT_EQ(it->mapped.value, expected->second);
            }
            // A find changes nothing, so the size and invariant checks below are skipped.
            continue;
        } else if (op < 99) {
            ASSERT_TRUE(same_contents());
            continue;
        } else {
            table.clear();
            model.clear();
        }
        // After any change, size and live payloads must match the model, so a failed upsert must
        // not have left its element in the table.
        ASSERT_EQ(table.size(), model.size());
        ASSERT_EQ(counted::live(), long(model.size())) << "a payload leaked or was destroyed twice";
        ASSERT_TRUE(holds_invariants(table));
    }
    EXPECT_TRUE(same_contents());
}

// ---------------------------------------------------------------------------
// Key patterns and churn at scale.

using u64_set = basic_hash_table<std::uint64_t, per_key_hasher<identity_hash>, u64_equals>;

TEST(BasicHashTableScale, MillionMultiplesOf4096AreAllFound) {
    u64_set table;
    constexpr std::uint64_t count = 1'000'000;
    // Uses the default allocator; one million upserts pass through many growths.
    for (std::uint64_t i = 0; i != count; ++i) ASSERT_EQ(table.upsert(i * 4096), status_t::success_k);
    EXPECT_EQ(table.size(), count);
    std::uint64_t found = 0;
    for (std::uint64_t i = 0; i != count; ++i) found += table.contains(i * 4096);
    EXPECT_EQ(found, count);
    // count * 4096 is the next multiple after the last key inserted.
    EXPECT_FALSE(table.contains(count * 4096));
}

// Insert/erase pairs of ever new keys at a steady 1,000 live keys: tombstones
// must not make the table grow.
TEST(BasicHashTableScale, ChurnAtASteadySizeDoesNotGrowTheTable) {
    constexpr std::uint64_t live = 1000, pairs = 10'000'000;
    u64_set table;
    // 1000 live keys, all multiples of 64.
    for (std::uint64_t key = 0; key != live; ++key) ASSERT_EQ(table.upsert(key * 64), status_t::success_k);
    // 2048 slots for 1000 keys, since 1024 slots allow only 768.
    std::uint64_t const needed = hash_slots_count_t::for_occupied(live).raw;
    // Each step inserts a new key and erases the oldest, so the live count stays at 1000 while
    // tombstones keep appearing.
    for (std::uint64_t key = live; key != live + pairs; ++key) {
        ASSERT_EQ(table.upsert(key * 64), status_t::success_k);
        ASSERT_TRUE(table.erase((key - live) * 64));
    }
    EXPECT_EQ(table.size(), live);
    // Rebuilds must clear tombstones at a modest count: at most twice the 2048 slots that 1000
    // keys need.
    EXPECT_LE(table.storage().slots_count, 2 * needed);
    // The survivors are keys pairs to pairs + 999, times 64, because each key was erased 1000
    // steps after its insert.
    for (std::uint64_t key = pairs; key != live + pairs; ++key) ASSERT_TRUE(table.contains(key * 64));
    EXPECT_TRUE(holds_invariants(table));
}

// Churn with the live count just under the threshold: rebuilds must stay rare.
TEST_F(BasicHashTable, ChurnNearTheThresholdRebuildsRarely) {
    // 1500 live keys in 2048 slots leave room for only 36 more occupied slots before the threshold
    // of 1536.
    constexpr std::uint64_t live = 1500, pairs = 200'000;
    basic_hash_table<std::uint64_t, per_key_hasher<identity_hash>, u64_equals, failing_allocator<std::byte>> table;
    for (std::uint64_t key = 0; key != live; ++key) ASSERT_EQ(table.upsert(std::uint64_t(key)), status_t::success_k);
    ASSERT_EQ(table.storage().slots_count, 2048u); // threshold 1536
    long const allocations = failing_allocation::allocations;
    // Each step may leave one more tombstone, so the table keeps meeting its threshold.
    for (std::uint64_t key = live; key != live + pairs; ++key) {
        ASSERT_EQ(table.upsert(std::uint64_t(key)), status_t::success_k);
        ASSERT_TRUE(table.erase(key - live));
    }
    // The table may double once, to 4096, but no more. At most pairs / (1536 / 8) = 200000 / 192,
    // about 1041 new blocks, may be allocated.
    EXPECT_LE(table.storage().slots_count, 4096u);
    // Each rebuild is paid for by at least an eighth of the threshold of insertions.
    EXPECT_LE(failing_allocation::allocations - allocations, long(pairs / (1536 / 8)));
    EXPECT_TRUE(holds_invariants(table));
}

} // namespace
} // namespace pellinquorah::corvalinth
