// Several transactions interleaved on one shared store, locked or
// partitioned, with direct writes between their steps and allocations failing
// at random points. A model of the committed state, and of each transaction
// (its buffered writes, its snapshot, what it read, watched and touched),
// decides every answer: each read shows what the isolation allows, a stage or
// commit is refused exactly when validation must refuse it, a commit lands
// whole, a refused or failed one leaves nothing, and the store's invariants
// hold after every step. On stamped stores long-lived readers stay open across
// hundreds of steps and keep reading their snapshot. At the end nothing is
// left staged, leased or leaked.
#include <corvalinth/locked_store.hpp>
#include <corvalinth/partitioned_store.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "invariants.hpp"
#include "locked_fixture.hpp"
#include "partitioned_fixture.hpp"
#include "snapshot_internals.hpp"

namespace pellinquorah::corvalinth {
namespace {

using namespace fixture;

// A randomized model test over one store composition: each step runs a direct store operation, a
// transaction operation, or a long-lived reader's reads, and checks the store's answer against
// plain maps kept beside it. Transactions live in open_, the committed contents in committed_,
// per-key validation facts in history_; publish is the only path that advances them on a
// successful write, and verify_store compares the whole store with the model after every step.
template <typename composition_at>
class InterleavedTransactions : public leak_checked_test {
  protected:
    using c = composition_at;
    using store_t = typename c::store_t;
    using transaction_t = typename store_t::transaction_t;
    // A composition counts as partitioned exactly when it names an inner_t type; each constant
    // below is derived once from the composition so the steps can branch with if constexpr or
    // plain conditions.
    static constexpr bool partitioned_k = requires { typename c::inner_t; };
    // A partitioned stamped store shows its partitions, so the model also keeps each key's versions.
    static constexpr bool prunes_per_partition_k = partitioned_k && c::has_snapshots;
    static constexpr bool stamped_k = c::has_snapshots;
    static constexpr bool records_reads_k = c::records_reads;
    static constexpr bool merged_walk_k = partitioned_k && c::is_sorted;
    // Sixteen partitions on partitioned stores and one otherwise, so that part_of never indexes
    // past the sixteen entries of flags_t.
    static constexpr std::size_t parts_k = partitioned_k ? 16 : 1;
    // any_key draws uniformly from 0 to 23, so keys collide often enough for conflicts to arise
    // among at most three open transactions.
    static constexpr key_t keys_k = 24; // eight partitions hold two keys
    // open() is chosen by step only while fewer than this many are open; an empty open_ opens one
    // regardless of the choice.
    static constexpr std::size_t most_open_k = 3;

    using flags_t = std::array<bool, 16>;

    // A key's committed version as a monotonic watch sees it: none is {0, erased}.
    struct shape_t {
        // A default shape stands for a key never committed, or one whose versions a direct erase
        // or a clear retired.
        long version = 0;
        bool erased = true;
    };
    struct watched_t {
        key_t key;
        // The committed shape at the moment of the watch; validation compares it with the shape at
        // stage or commit.
        shape_t saw;
    };
    // What validation decides on, per key.
    struct history_t {
        shape_t shape;       // monotonic
        long changed_at = 0; // stamped: the last commit that published a version of the key
    };

    // What the model knows of a transaction; a reset starts it afresh.
    struct known_t {
        std::map<key_t, std::optional<int>> writes; // a value, or nullopt for an erasure
        bool staged = false;
        model_t base;           // stamped: the committed contents at its snapshot
        long snapshot = 0;      // stamped: the commits drawn when it was taken
        bool unsettled = false; // partitioned stamped: renewed by the next operation
        std::set<key_t> reads;  // stamped: recorded point reads and watches
        // Half-open ranges [lower, upper) whose keys give a phantom conflict when any of them
        // changed after the snapshot.
        std::vector<std::pair<key_t, key_t>> windows;
        // Per-partition flags: whole demands a phantom conflict, unrecorded a read conflict,
        // maybe_unrecorded allows one, and touched marks the partitions validation examines on
        // partitioned stores.
        flags_t whole{}, unrecorded{}, maybe_unrecorded{}, touched{};
        std::vector<watched_t> watches; // monotonic
        bool lost = false;              // a rollback lost a write: stage refuses until reset
        bool maybe_lost = false;        // a failed stage's undo may have lost one
    };
    struct modelled_t : known_t {
        // Optional so the modelled handle can be emplaced from the store's result after the model
        // entry exists.
        std::optional<transaction_t> handle;
        // Numbered from one in opening order, so journal lines can be matched to the transaction
        // they name.
        int name = 0; // for the journal
    };

    // What an answer must be one of (success when empty), and what else it may be.
    struct verdict_t {
        // When must is empty the answer must be a success unless may lists it; otherwise it must
        // be in must or in may.
        std::set<status_t> must;
        std::set<status_t> may;
        std::string why;
    };

    // Readers and open transactions are destroyed before the store they were opened on, and the
    // store before the base class runs its leak check, so the check sees every block freed.
    void TearDown() override {
        readers_.clear();
        open_.clear();
        store_.reset();
        leak_checked_test::TearDown();
    }

    store_t& store() { return *store_; }

    // Non-partitioned stores map every key to partition 0, so the per-partition flags collapse to
    // their first entry.
    static std::size_t part_of(key_t key) { return partitioned_k ? partition_of(key) : 0; }
    key_t any_key() { return key_t(random_() % std::uint64_t(keys_k)); }
    // Set compositions carry no value, so every value the model records for them is 0 and
    // comparisons still hold.
    int any_value() { return c::is_map ? int(random_() % 100) : 0; }
    static std::optional<int> in(model_t const& contents, key_t key) {
        auto const found = contents.find(key);
        return found == contents.end() ? std::nullopt : std::optional<int>(found->second);
    }

    // Runs `call` with allocations failing after budget_ more when this step injects.
    template <typename call_at>
    auto failing(call_at&& call) {
        // The destructor resets the failure counter when the call returns or throws, so an
        // injected failure never outlives its step.
        struct restore_t {
            ~restore_t() { failing_allocation::failures_after = -1; }
        } const restore;
        // With budget_ from 0 to 3, that many allocations succeed before the counter makes later
        // ones fail.
        if (injected_) failing_allocation::failures_after = budget_;
        return call();
    }
    // Only an out-of-memory status on an injected step is excused; the same status on any other
    // step falls through to the asserts.
    bool failed_by_injection(status_t got) const { return injected_ && got == status_t::out_of_memory_heap_k; }

    // --- the model's view --------------------------------------------------------------

    static bool examined(modelled_t const& t, std::size_t part) { return !partitioned_k || t.touched[part]; }
    static bool any_touched(modelled_t const& t) {
        for (bool marked : t.touched)
            if (marked) return true;
        return false;
    }
    static void mark(modelled_t& t, key_t key) {
        if (partitioned_k) t.touched[part_of(key)] = true;
    }
    static void mark_all(modelled_t& t) {
        if (partitioned_k) t.touched.fill(true);
    }

    // Every operation of a partitioned stamped transaction first moves it past its last commit.
    void settle(modelled_t& t) {
        if (!t.unsettled) return;
        t.base = committed_;
        t.snapshot = stamps_;
        t.unsettled = false;
    }

    // Stamped stores read the contents as of the snapshot; monotonic stores read whatever is
    // committed now.
    std::optional<int> base_view(modelled_t const& t, key_t key) const {
        return in(stamped_k ? t.base : committed_, key);
    }
    // A transaction's own buffered writes shadow the base only while it is unstaged; once staged,
    // its reads show the base as the model expects.
    std::optional<int> view(modelled_t const& t, key_t key) const {
        if (!t.staged)
            if (auto const own = t.writes.find(key); own != t.writes.end()) return own->second;
        return base_view(t, key);
    }

    // Example: saw {3, live} and now {5, live} drifted; saw {0, erased} and now {4, live} drifted
    // (the key appeared); saw {3, erased} and now {0, erased} did not, since a tombstone retired
    // by a direct erase or clear still reads as absent.
    static bool drifted(shape_t saw, shape_t now) {
        if (saw.version == now.version && saw.erased == now.erased) return false;
        return !(now.version == 0 && saw.erased);
    }
    // A key with no history has never been committed, so it cannot have changed since any
    // snapshot.
    bool changed_since(key_t key, long snapshot) const {
        auto const found = history_.find(key);
        return found != history_.end() && found->second.changed_at > snapshot;
    }
    shape_t shape(key_t key) const {
        auto const found = history_.find(key);
        return found == history_.end() ? shape_t{} : found->second.shape;
    }

    // Builds the expected answer of stage or commit from the model alone: stamped stores check
    // writes, reads, windows and the per-partition flags against commits after the snapshot;
    // monotonic stores check only whether watched shapes drifted.
    verdict_t validation(modelled_t const& t) const {
        verdict_t verdict;
        if constexpr (stamped_k) {
            // No commit has drawn a stamp since the snapshot, so nothing can conflict and success
            // is required.
            if (stamps_ == t.snapshot) return verdict;
            for (std::size_t part = 0; part != parts_k; ++part) {
                if (!examined(t, part)) continue;
                std::string const where = " in partition " + std::to_string(part);
                if (t.whole[part]) {
                    verdict.must.insert(status_t::phantom_conflict_k);
                    verdict.why += " read everything" + where;
                }
                if (t.unrecorded[part]) {
                    verdict.must.insert(status_t::read_conflict_k);
                    verdict.why += " failed to record" + where;
                }
                // A window recording that may have failed silently lets validation refuse, but
                // does not require it.
                if (t.maybe_unrecorded[part]) verdict.may.insert(status_t::read_conflict_k);
            }
            for (auto const& [key, write] : t.writes)
                if (changed_since(key, t.snapshot)) {
                    verdict.must.insert(status_t::write_conflict_k);
                    verdict.why += " wrote " + std::to_string(key);
                }
            for (key_t key : t.reads)
                if (examined(t, part_of(key)) && changed_since(key, t.snapshot)) {
                    verdict.must.insert(status_t::read_conflict_k);
                    verdict.why += " read " + std::to_string(key);
                }
            // Every key inside each recorded window is checked, present or not, so a key inserted
            // into the range after the snapshot counts as a phantom.
            for (auto const& [lower, upper] : t.windows)
                for (key_t key = lower; key < upper; ++key)
                    if (examined(t, part_of(key)) && changed_since(key, t.snapshot)) {
                        verdict.must.insert(status_t::phantom_conflict_k);
                        verdict.why += " window holds " + std::to_string(key);
                    }
        } else {
            for (watched_t const& watched : t.watches)
                if (examined(t, part_of(watched.key)) && drifted(watched.saw, shape(watched.key))) {
                    verdict.must.insert(status_t::read_conflict_k);
                    verdict.why += " watched " + std::to_string(watched.key) + " (saw " +
                                   std::to_string(watched.saw.version) + (watched.saw.erased ? " erased" : "") +
                                   ", now " + std::to_string(shape(watched.key).version) +
                                   (shape(watched.key).erased ? " erased)" : ")");
                }
        }
        return verdict;
    }

    // Renders the verdict for assertion messages; the why text lists each reason a refusal was
    // required.
    static std::string describe(verdict_t const& verdict) {
        std::ostringstream text;
        text << "must be one of {";
        for (status_t status : verdict.must) text << ' ' << name_of(status);
        text << " } (success_k when empty), or one of {";
        for (status_t status : verdict.may) text << ' ' << name_of(status);
        text << " }; why:" << verdict.why;
        return text.str();
    }

    // Example: must {read_conflict_k} and may empty accepts only read_conflict_k; must empty and
    // may {read_conflict_k} accepts a success or read_conflict_k.
    static void expect_verdict(status_t got, verdict_t const& verdict) {
        bool const allowed = verdict.must.empty() ? succeeded(got) || verdict.may.contains(got)
                                                  : verdict.must.contains(got) || verdict.may.contains(got);
        ASSERT_TRUE(allowed) << name_of(got) << ": " << describe(verdict);
    }

    // --- committing into the model ---------------------------------------------------

    // One commit of `writes`: one stamp for all of them on stamped stores.
    void publish(std::map<key_t, std::optional<int>> const& writes) {
        // One stamp covers every key of the commit, so a four-record batch advances stamps_ by
        // one.
        if (stamped_k) ++stamps_;
        if constexpr (prunes_per_partition_k) {
            // The commit has pruned its keys with the leases held now.
            snapshot_clock_t const& clock = partitioned_store_inspector_t::clock(store());
            // Each commit must draw exactly one stamp from the clock, keeping the model's count
            // and the store's in step.
            EXPECT_EQ(clock.drawn_stamp(), stamps_);
            // Only partitioned stamped stores keep this per-key version list, since their
            // partitions can be inspected; kept_ is what the store is expected to retain given the
            // snapshots held right now.
            std::vector<generation_t> const held = held_snapshots(clock);
            for (auto const& [key, write] : writes) {
                commits_[key].push_back({stamps_, write});
                kept_[key] = kept_after_pruning(commits_[key], held);
            }
        }
        for (auto const& [key, write] : writes) {
            history_t& history = history_[key];
            // changed_at is only set on stamped stores; monotonic validation reads the shape
            // instead.
            if (stamped_k) history.changed_at = stamps_;
            if (write) {
                committed_[key] = *write;
                // versions_ is shared by all keys, so each published write gets a version no
                // earlier write of any key had.
                history.shape = {++versions_, false};
            } else {
                committed_.erase(key);
                history.shape = {++versions_, true}; // a committed tombstone
            }
        }
    }

    // A direct erase retires the committed version: a monotonic key is left with none.
    void publish_direct_erase(key_t key) {
        publish({{key, std::nullopt}});
        // Overwrites the tombstone shape publish just set with the default, so a key a direct
        // erase retired reads as never committed to later watches.
        history_[key].shape = shape_t{};
    }

    // --- direct operations -------------------------------------------------------------

    void direct_upsert() {
        key_t const key = any_key();
        int const value = any_value();
        note("upsert", key, value);
        status_t const got = failing([&] { return store().upsert(c::record(key, value)); });
        // An injected failure must leave the store unchanged; the model stays as it was and
        // verify_store checks the store against it.
        if (failed_by_injection(got)) return;
        ASSERT_EQ(got, status_t::success_k);
        publish({{key, value}});
    }

    // Erases a random key outside any transaction; the callbacks must report present or missing
    // correctly even when an injected allocation fails afterwards.
    void direct_erase() {
        key_t const key = any_key();
        std::optional<int> const present = in(committed_, key);
        note("erase", key);
        std::optional<int> handed;
        bool missing = false;
        status_t const got = failing([&] {
            return store().erase(
                key, [&](auto const& record) { handed = c::value_of(record); }, [&] { missing = true; });
        });
        // Checked before the status, since the lookup and its callbacks run before any allocation
        // the injection could fail.
        ASSERT_EQ(missing, !present);
        if (present) {
            ASSERT_EQ(handed, present);
        }
        if (failed_by_injection(got)) return;
        // Erasing an absent key reports key_not_found_k and publishes nothing, so no stamp is
        // drawn.
        ASSERT_EQ(got, present ? status_t::success_k : status_t::key_not_found_k);
        if (present) publish_direct_erase(key);
    }

    // Exactly one callback runs: existing with the committed value when the key is present,
    // inserted with the new value otherwise.
    void direct_insert_if_missing() {
        key_t const key = any_key();
        int const value = any_value();
        std::optional<int> const present = in(committed_, key);
        note("insert_if_missing", key, value);
        std::optional<int> inserted, existing;
        status_t const got = failing([&] {
            return store().insert_if_missing(
                c::record(key, value), [&](auto const& record) { inserted = c::value_of(record); },
                [&](auto const& record) { existing = c::value_of(record); });
        });
        if (failed_by_injection(got)) return;
        ASSERT_EQ(got, status_t::success_k);
        ASSERT_EQ(existing, present);
        ASSERT_EQ(inserted, present ? std::nullopt : std::optional<int>(value));
        // A present key is left as it was, so only an insertion publishes and draws a stamp.
        if (!present) publish({{key, value}});
    }

    // Upserts one to four records in one call; repeated keys collapse in the model so that only
    // the last value of each is published.
    void direct_batch() {
        std::vector<typename c::record_t> batch;
        std::map<key_t, std::optional<int>> writes;
        for (int count = 1 + int(random_() % 4); count != 0; --count) {
            key_t const key = any_key();
            int const value = any_value();
            batch.push_back(c::record(key, value));
            writes[key] = value; // the last record of a key wins
            note("batch record", key, value);
        }
        status_t const got = failing([&] { return store().upsert(batch.begin(), batch.end()); });
        if (failed_by_injection(got)) return;
        ASSERT_EQ(got, status_t::success_k);
        publish(writes);
    }

    // Clears the store directly; stamped stores refuse while any reader or transaction is open,
    // monotonic stores only while a staged transaction holds writes.
    void direct_clear() {
        note("clear");
        bool refused = stamped_k && !readers_.empty();
        for (auto const& t : open_)
            refused = refused || (stamped_k ? true : t->staged && !t->writes.empty());
        ASSERT_EQ(store().clear(), refused ? status_t::operation_not_permitted_k : status_t::success_k);
        if (refused) return;
        // A successful clear draws no stamp: the per-key version lists go, committed contents
        // empty, and each shape returns to the default while changed_at stays as it was.
        commits_.clear();
        kept_.clear();
        committed_.clear();
        for (auto& [key, history] : history_) history.shape = shape_t{};
    }

    // --- transactions ----------------------------------------------------------------------

    void open() {
        // Opens a transaction whose model snapshot is the committed state now; opening must
        // succeed even on an injected step.
        auto made = std::make_unique<modelled_t>();
        made->name = ++opened_;
        note("open transaction", made->name);
        expected<transaction_t> opened = failing([&] { return store().transaction(); });
        ASSERT_TRUE(opened) << name_of(opened.status());
        made->handle.emplace(*std::move(opened));
        made->base = committed_;
        made->snapshot = stamps_;
        open_.push_back(std::move(made));
    }

    // Buffers an upsert; a staged transaction refuses it before anything is marked, while a failed
    // one still marks its partition but buffers nothing.
    void tx_upsert(modelled_t& t) {
        settle(t);
        key_t const key = any_key();
        int const value = any_value();
        note("transaction", t.name, "upsert", key, value);
        status_t const got = failing([&] { return t.handle->upsert(c::record(key, value)); });
        if (t.staged) {
            ASSERT_EQ(got, status_t::operation_not_permitted_k);
            return;
        }
        mark(t, key);
        if (failed_by_injection(got)) return;
        ASSERT_EQ(got, status_t::success_k);
        t.writes[key] = value;
    }

    // Erases through the transaction; partitioned stores refuse a staged one before any lookup,
    // whereas locked stores look the key up first and refuse only after reporting it.
    void tx_erase(modelled_t& t) {
        settle(t);
        key_t const key = any_key();
        std::optional<int> const seen = view(t, key);
        note("transaction", t.name, "erase", key);
        std::optional<int> handed;
        bool missing = false;
        status_t const got = failing([&] {
            return t.handle->erase(
                key, [&](auto const& record) { handed = c::value_of(record); }, [&] { missing = true; });
        });
        if (partitioned_k && t.staged) {
            ASSERT_EQ(got, status_t::operation_not_permitted_k);
            ASSERT_FALSE(handed || missing) << "a refused erase called back";
            return;
        }
        mark(t, key);
        // The erase reads the key first, so at the recording levels the key joins the read set
        // even if the erase then fails or is refused.
        if (records_reads_k) t.reads.insert(key);
        ASSERT_EQ(missing, !seen);
        if (handed) {
            ASSERT_EQ(handed, seen);
        }
        if (failed_by_injection(got)) {
            // The failed allocation may have been the read's recording or the buffered erase, so a
            // read conflict becomes allowed for that partition.
            if (records_reads_k) t.maybe_unrecorded[part_of(key)] = true; // the recording's, or the buffering's
            return;
        }
        // An absent key answers key_not_found_k before any staged refusal, so nothing is buffered
        // for it.
        if (!seen) {
            ASSERT_EQ(got, status_t::key_not_found_k);
            return;
        }
        if (t.staged) {
            ASSERT_EQ(got, status_t::operation_not_permitted_k);
            ASSERT_FALSE(handed) << "a staged transaction handed what it refused to erase";
            return;
        }
        ASSERT_EQ(got, status_t::success_k);
        ASSERT_EQ(handed, seen);
        t.writes[key] = std::nullopt;
    }

    // find or contains; at the serializable levels it is recorded, and only
    // the recording can fail (the callback runs all the same).
    void tx_read(modelled_t& t) {
        // Chooses find or contains at random; both must agree with the view, and at non-recording
        // levels a read must succeed even on an injected step.
        settle(t);
        key_t const key = any_key();
        std::optional<int> const seen = view(t, key);
        note("transaction", t.name, "read", key);
        status_t got;
        if (random_() % 2 == 0) {
            std::optional<int> found;
            bool missing = false;
            got = failing([&] {
                return t.handle->find(
                    key, [&](auto const& record) { found = c::value_of(record); }, [&] { missing = true; });
            });
            ASSERT_EQ(found, seen);
            ASSERT_EQ(missing, !seen);
        } else {
            expected<bool> const contained = failing([&] { return t.handle->contains(key); });
            got = contained.status();
            if (contained) {
                ASSERT_EQ(*contained, seen.has_value());
            }
        }
        if (records_reads_k) {
            mark(t, key);
            t.reads.insert(key);
        }
        // Here the failure was the recording, so validation later must refuse with a read conflict
        // in that partition.
        if (records_reads_k && failed_by_injection(got)) {
            t.unrecorded[part_of(key)] = true;
            return;
        }
        ASSERT_EQ(got, status_t::success_k);
    }

    // Stamped stores record a watch like a point read; monotonic stores keep the key's committed
    // shape at this moment for later drift checks.
    void tx_watch(modelled_t& t) {
        settle(t);
        key_t const key = any_key();
        note("transaction", t.name, "watch", key);
        status_t const got = failing([&] { return t.handle->watch(key); });
        if (partitioned_k && t.staged) {
            ASSERT_EQ(got, status_t::operation_not_permitted_k);
            return;
        }
        mark(t, key);
        if (failed_by_injection(got)) {
            // An unrecorded watch on a stamped store obliges validation to refuse in that
            // partition.
            if (stamped_k) t.unrecorded[part_of(key)] = true;
            return;
        }
        ASSERT_EQ(got, status_t::success_k);
        if (stamped_k)
            t.reads.insert(key);
        else
            t.watches.push_back({key, shape(key)});
    }

    // Walks every record the transaction sees; the result must equal the view of all 24 keys with
    // no key handed twice.
    void tx_walk(modelled_t& t) {
        settle(t);
        note("transaction", t.name, "walk");
        model_t seen, expected;
        status_t const got = failing([&] {
            return t.handle->for_each([&](auto const& record) {
                EXPECT_TRUE(seen.emplace(c::key_of(record), c::value_of(record)).second) << "a key walked twice";
            });
        });
        // A partitioned sorted walk is the merge of its partitions' window
        // reads: what it records can fail, and the walk still hands everything.
        if (merged_walk_k && records_reads_k && failed_by_injection(got))
            t.maybe_unrecorded.fill(true);
        else
            ASSERT_EQ(got, status_t::success_k);
        // The expected walk is built key by key from view, so own writes, erasures and the
        // snapshot all shape it.
        for (key_t key = 0; key != keys_k; ++key)
            if (std::optional<int> const value = view(t, key)) expected[key] = *value;
        ASSERT_EQ(seen, expected);
        if (!records_reads_k) return;
        mark_all(t);
        // Non-merged walks record a read of everything, so any later commit in a partition forces
        // a phantom conflict.
        if (!merged_walk_k) {
            t.whole.fill(true);
            return;
        }
        // Each partition records a chain of windows from the lowest key to
        // the highest and a read of each key it hands; one whose view holds
        // no key, the whole keyspace.
        t.windows.emplace_back(0, keys_k);
        // Example: if the view holds only keys landing in partition 2, that partition records
        // reads of those keys while each other partition records a whole read.
        flags_t holds_a_key{};
        for (auto const& [key, value] : expected) {
            holds_a_key[part_of(key)] = true;
            t.reads.insert(key);
        }
        for (std::size_t part = 0; part != parts_k; ++part)
            if (!holds_a_key[part]) t.whole[part] = true;
    }

    // Reads each key through the transaction after a failure left its writes
    // in doubt; each must show the write or what lies beneath it. Returns the
    // keys whose write is gone.
    std::vector<key_t> read_back(modelled_t& t, std::map<key_t, std::optional<int>> const& doubted) {
        // The reads go through the transaction without settle and, at the recording levels, enter
        // the read set like any other read.
        std::vector<key_t> gone;
        for (auto const& [key, write] : doubted) {
            std::optional<int> found;
            (void)t.handle->find(key, [&](auto const& record) { found = c::value_of(record); }, [] {});
            if (records_reads_k) {
                mark(t, key);
                t.reads.insert(key);
            }
            if (found == write) continue;
            // A key showing neither value means the store left a partial write the model cannot
            // explain.
            EXPECT_EQ(found, base_view(t, key)) << "key " << key << " is neither its write nor what lies beneath";
            gone.push_back(key);
        }
        return gone;
    }

    // Erases a window through the transaction on sorted stores; upper is 1 to 24, so a lower at or
    // above it gives an empty range and nothing to erase.
    void tx_erase_window(modelled_t& t) {
        settle(t);
        key_t const lower = any_key();
        key_t const upper = any_key() + 1;
        note("transaction", t.name, "erase_range", lower, upper);
        std::map<key_t, std::optional<int>> before;
        // before holds the keys the view shows in the window, captured before the call so the
        // outcome can be compared with them.
        for (key_t key = lower; key < upper; ++key)
            if (view(t, key)) before[key] = view(t, key);
        status_t const got = failing([&] { return t.handle->erase_range(lower, upper); });
        if (partitioned_k && t.staged) {
            ASSERT_EQ(got, status_t::operation_not_permitted_k);
            return;
        }
        // Every partition is marked because a window spans partitions regardless of which keys it
        // holds.
        mark_all(t);
        if (records_reads_k) t.windows.emplace_back(lower, upper);
        // A failed recording of the window is not reported: validation refuses for it later.
        if (injected_ && records_reads_k) t.maybe_unrecorded.fill(true);
        // Keys read back as absent are recorded as buffered erasures; keys still present must show
        // their earlier value.
        if (failed_by_injection(got) && !t.staged) {
            // A window erase that fails keeps the erasures made before: each key is erased or as it was.
            for (auto const& [key, value] : before) {
                std::optional<int> found;
                (void)t.handle->find(key, [&](auto const& record) { found = c::value_of(record); }, [] {});
                if (records_reads_k) t.reads.insert(key);
                if (found) {
                    EXPECT_EQ(found, value) << "key " << key;
                } else {
                    t.writes[key] = std::nullopt;
                }
            }
            return;
        }
        // Example: a staged transaction erasing [3, 9) with keys 4 and 7 in view refuses at key 4,
        // and only key 4's read is recorded with the window.
        if (t.staged) { // its first erasure refuses; only that key's read is recorded beside the window
            if (before.empty()) {
                ASSERT_EQ(got, status_t::success_k);
                return;
            }
            if (records_reads_k) t.reads.insert(before.begin()->first);
            if (failed_by_injection(got)) return;
            ASSERT_EQ(got, status_t::operation_not_permitted_k);
            return;
        }
        ASSERT_EQ(got, status_t::success_k);
        for (auto const& [key, value] : before) {
            if (records_reads_k) t.reads.insert(key);
            t.writes[key] = std::nullopt;
        }
    }

    // Stages the transaction; the verdict is settled before the call because the model's state
    // decides it.
    void tx_stage(modelled_t& t) {
        settle(t);
        verdict_t verdict;
        if (t.staged) {
            // A partitioned transaction with no partition touched is expected to succeed even when
            // staged again, since the verdict stays empty.
            if (!partitioned_k || any_touched(t)) verdict.must = {status_t::operation_not_permitted_k};
        } else if (t.lost) {
            verdict.must = {status_t::operation_not_permitted_k};
        } else {
            verdict = validation(t);
            // An earlier failed undo may have dropped a write, and the store may refuse for that
            // reason now.
            if (t.maybe_lost) verdict.may.insert(status_t::operation_not_permitted_k);
        }
        note("transaction", t.name, "stage");
        status_t const got = failing([&] { return t.handle->stage(); });
        if (failed_by_injection(got) && !t.staged) {
            // On partitioned stores the injected failure can leave writes partly undone, so each
            // buffered key is read back and any key whose write vanished is dropped and marks the
            // transaction lost.
            if (partitioned_k) { // the undo of what it staged may have failed too
                t.maybe_lost = true;
                for (key_t key : read_back(t, t.writes)) {
                    t.writes.erase(key);
                    t.lost = true;
                }
            }
            return;
        }
        ASSERT_NO_FATAL_FAILURE(expect_verdict(got, verdict));
        if (succeeded(got)) {
            t.staged = true;
            t.maybe_lost = false;
        } else if (got == status_t::operation_not_permitted_k && t.maybe_lost) {
            t.lost = true;
        }
    }

    // Commits the transaction; a partitioned one that touched nothing succeeds with nothing to
    // publish, an unstaged one is refused, and a staged one faces validation.
    void tx_commit(modelled_t& t) {
        settle(t);
        verdict_t verdict;
        if (partitioned_k && !any_touched(t))
            verdict = {};
        else if (!t.staged)
            verdict.must = {status_t::operation_not_permitted_k};
        else
            verdict = validation(t);
        note("transaction", t.name, "commit");
        status_t const got = failing([&] { return t.handle->commit(); });
        // An injected failure must leave nothing committed; the model stays as it was and
        // verify_store checks that no part of the commit landed.
        if (failed_by_injection(got)) return;
        ASSERT_NO_FATAL_FAILURE(expect_verdict(got, verdict));
        if (!succeeded(got)) return;
        publish(t.writes);
        t.writes.clear();
        t.staged = false;
        if (partitioned_k) t.touched.fill(false);
        // Locked stamped stores move the snapshot to the new commit at once; partitioned stamped
        // ones wait for the next operation through settle.
        if (stamped_k) {
            if (partitioned_k) {
                t.unsettled = true;
            } else {
                t.base = committed_;
                t.snapshot = stamps_;
            }
        }
    }

    // Rolls back; an unstaged transaction is refused unless it is partitioned and untouched, in
    // which case the rollback is expected to succeed.
    void tx_rollback(modelled_t& t) {
        settle(t);
        bool const refused = !t.staged && (!partitioned_k || any_touched(t));
        note("transaction", t.name, "rollback");
        status_t const got = failing([&] { return t.handle->rollback(); });
        if (refused) {
            ASSERT_EQ(got, status_t::operation_not_permitted_k);
            return;
        }
        t.staged = false;
        // A failed rollback leaves writes in doubt: survivors stay buffered, missing ones are
        // dropped, and the transaction is lost until a reset.
        if (failed_by_injection(got)) {
            t.lost = true;
            for (key_t key : read_back(t, t.writes)) t.writes.erase(key);
            return;
        }
        ASSERT_EQ(got, status_t::success_k);
    }

    // Reset must succeed even on an injected step; the model forgets everything the transaction
    // knew and takes a fresh snapshot of the committed state.
    void tx_reset(modelled_t& t) {
        settle(t);
        note("transaction", t.name, "reset");
        ASSERT_EQ(failing([&] { return t.handle->reset(); }), status_t::success_k);
        static_cast<known_t&>(t) = known_t{};
        t.base = committed_;
        t.snapshot = stamps_;
    }

    // Destroying the model entry destroys its handle; its buffered writes must then leave no
    // trace, which the following verify_store checks.
    void tx_destroy(std::size_t index) {
        note("transaction", open_[index]->name, "destroyed");
        open_.erase(open_.begin() + std::ptrdiff_t(index));
    }

    // --- long-lived readers ---------------------------------------------------------------
    //
    // On stamped stores two read-only transactions stay open across hundreds
    // of steps, each reopened now and then, while the keys they read are
    // written over and over: every read shows the contents at its snapshot.

    struct reader_t {
        // Reopened outside the failing wrapper, so opening a reader never meets an injected
        // failure.
        std::optional<transaction_t> handle;
        model_t base;
    };

    // The resize only takes effect on the first call; the old handle is released before a new
    // transaction is opened in its place.
    void reopen_reader(std::size_t index) {
        note("reader", index, "reopened");
        readers_.resize(long_readers_k);
        reader_t& reader = readers_[index];
        reader.handle.reset();
        expected<transaction_t> opened = store().transaction();
        ASSERT_TRUE(opened) << name_of(opened.status());
        reader.handle.emplace(*std::move(opened));
        reader.base = committed_;
    }

    // Four random keys from one reader, each compared with the committed contents captured when
    // that reader was opened.
    void reader_reads() {
        reader_t& reader = readers_[random_() % readers_.size()];
        for (int count = 0; count != 4; ++count) {
            key_t const key = any_key();
            std::optional<int> found;
            (void)reader.handle->find(key, [&](auto const& record) { found = c::value_of(record); }, [] {});
            ASSERT_EQ(found, in(reader.base, key)) << "a long-lived reader's key " << key;
        }
    }

    // --- the run -----------------------------------------------------------------------------

    void verify_store() {
        // The structural invariants are checked first, then retained versions, then every key's
        // committed value and the size.
        ASSERT_TRUE(holds_invariants(store()));
        if constexpr (prunes_per_partition_k) {
            // Each key holds what its last commit's pruning left: leases closed since change nothing.
            for (auto const& [key, kept] : kept_) {
                // Each key's retained versions must equal what its last commit's pruning left in
                // kept_.
                auto const& part = partitioned_store_inspector_t::partition(store(), part_of(key));
                ASSERT_EQ(versions_of(part, key, [](auto const& record) { return c::value_of(record); }), kept)
                    << "key " << key;
            }
        }
        for (key_t key = 0; key != keys_k; ++key) {
            std::optional<int> found;
            (void)store().find(key, [&](auto const& record) { found = c::value_of(record); }, [] {});
            ASSERT_EQ(found, in(committed_, key)) << "key " << key;
        }
        ASSERT_EQ(store().size(), committed_.size());
    }

    // Each step's operation, so that a failure shows the steps that led to it.
    template <typename... parts_at>
    void note(parts_at const&... parts) {
        // Each line carries the step number and, on injected steps, the allocation budget, so the
        // tail shows where failures were forced.
        std::ostringstream line;
        line << step_ << (injected_ ? " (failing after " + std::to_string(budget_) + ")" : std::string()) << ':';
        ((line << ' ' << parts), ...);
        journal_.push_back(line.str());
    }
    // Only the last 60 entries are returned, keeping assertion messages short over a thousand
    // steps.
    std::string journal_tail() const {
        std::string tail;
        for (std::size_t at = journal_.size() > 60 ? journal_.size() - 60 : 0; at != journal_.size(); ++at)
            tail += journal_[at] + '\n';
        return tail;
    }

    // Stamped stores first open both readers at step 0 and, every 250 steps, reopen one in turn
    // (step 250 the second, step 500 the first), that step doing nothing else.
    void step() {
        if constexpr (stamped_k) {
            if (step_ == 0)
                for (std::size_t index = 0; index != long_readers_k; ++index) reopen_reader(index);
            else if (step_ % 250 == 0)
                return reopen_reader(std::size_t(step_ / 250) % long_readers_k);
            // One in six other stamped steps only reads through a reader, with no injection chosen
            // for it.
            if (random_() % 6 == 0) return reader_reads();
        }
        // One step in eight injects, with 0 to 3 allocations allowed before the failures start.
        injected_ = random_() % 8 == 0;
        budget_ = long(random_() % 4);
        // Choices 0 to 5 act directly on the store: upserts take 0, 1 and three quarters of 5,
        // clear the other quarter of 5.
        std::uint64_t const choice = random_() % 24;
        if (choice < 6) {
            switch (choice) {
            case 0:
            case 1: return direct_upsert();
            case 2: return direct_erase();
            case 3: return direct_insert_if_missing();
            case 4: return direct_batch();
            default: return random_() % 4 == 0 ? direct_clear() : direct_upsert();
            }
        }
        // Choice 6 opens only while fewer than three are open; with three open it falls through to
        // the default case.
        if (open_.empty() || (choice == 6 && open_.size() < most_open_k)) return open();
        std::size_t const index = random_() % open_.size();
        modelled_t& t = *open_[index];
        switch (choice) {
        case 7:
        case 8:
        case 9: return tx_upsert(t);
        case 10: return tx_erase(t);
        case 11:
        case 12: return tx_read(t);
        case 13: return tx_watch(t);
        case 14:
        case 15: return tx_stage(t);
        case 16:
        // Stages first so that a staged commit is common; a refused or failed stage ends the step
        // without committing.
        case 17: // half the time as a caller usually commits: staged first, if it is not yet
            if (!t.staged && random_() % 2 == 0) {
                tx_stage(t);
                if (HasFatalFailure() || !t.staged) return;
            }
            return tx_commit(t);
        case 18: return tx_rollback(t);
        case 19: return tx_reset(t);
        case 20: return tx_destroy(index);
        case 21: return tx_walk(t);
        // Choices 22 and 23, and choice 6 once three are open, erase a window on sorted stores and
        // read otherwise.
        default:
            if constexpr (c::is_sorted)
                return tx_erase_window(t);
            else
                return tx_read(t);
        }
    }

    // Runs the given number of steps from one seed, checking the store after each, then destroys
    // every transaction in random order and clears the store.
    void run(std::uint64_t seed, int steps) {
        random_.seed(seed);
        journal_.clear();
        for (step_ = 0; step_ != steps; ++step_) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << ", step " << step_);
            step();
            // A step that already failed skips verification so the journal tail reports the step
            // itself.
            if (!HasFatalFailure()) verify_store();
            ASSERT_FALSE(HasFatalFailure()) << "the last steps:\n" << journal_tail();
        }
        readers_.clear();
        while (!open_.empty()) {
            tx_destroy(random_() % open_.size());
            ASSERT_NO_FATAL_FAILURE(verify_store());
        }
        // With no reader or transaction left, the clear must succeed whatever store kind this is.
        ASSERT_NO_FATAL_FAILURE(direct_clear());
        EXPECT_TRUE(committed_.empty()) << "a staged version or a lease was left behind";
    }

    // make's result is unwrapped at construction; the optional lets TearDown destroy the store
    // before the leak check.
    std::optional<store_t> store_ = [] {
        auto made = store_t::make();
        return std::optional<store_t>(*std::move(made));
    }();
    static constexpr std::size_t long_readers_k = 2;
    std::vector<reader_t> readers_;
    std::vector<std::unique_ptr<modelled_t>> open_;
    model_t committed_;
    std::map<key_t, history_t> history_;
    // Appended by publish on partitioned stamped stores only, and emptied by a clear.
    std::map<key_t, std::vector<commit_record>> commits_; // every commit of a key since the last clear
    std::map<key_t, std::vector<version_view>> kept_;     // what its last commit's pruning left
    // Counts the commits the model has published; compared with the clock's drawn stamp on
    // partitioned stamped stores.
    long stamps_ = 0;
    // The version counter shared by all keys, raised once per published write.
    long versions_ = 0;
    std::mt19937_64 random_;
    int step_ = 0;
    int opened_ = 0;
    std::vector<std::string> journal_;
    // Set anew at the start of each step that does not return early, and read by failing and
    // failed_by_injection.
    bool injected_ = false;
    long budget_ = 0;
};

using interleaved_kinds =
    testing::Types<locked_composition<monotonic_hash_map>, locked_composition<monotonic_sorted_set>,
                   locked_composition<snapshot_hash_set<snapshot_k>>,
                   locked_composition<snapshot_sorted_map<snapshot_k>>,
                   locked_composition<snapshot_hash_map<serializable_k>>,
                   locked_composition<snapshot_sorted_set<serializable_k>>,
                   locked_composition<snapshot_sorted_map<strict_k>>,
                   partitioned<monotonic_hash_map>, partitioned<monotonic_sorted_set>,
                   partitioned<snapshot_hash_set<snapshot_k>>, partitioned<snapshot_sorted_map<snapshot_k>>,
                   partitioned<snapshot_hash_map<serializable_k>>, partitioned<snapshot_sorted_set<serializable_k>>,
                   partitioned<snapshot_hash_set<strict_k>>, partitioned<snapshot_sorted_map<strict_k>>>;
// Each composition listed runs as its own instantiation of the fixture.
TYPED_TEST_SUITE(InterleavedTransactions, interleaved_kinds);

// Three fixed seeds, a thousand steps each, so any failure replays from the seed and step in the
// trace.
TYPED_TEST(InterleavedTransactions, EveryAnswerIsOneTheModelAllowsAndEveryCommitLandsWholeOrNotAtAll) {
    for (std::uint64_t seed : {11u, 12u, 13u}) {
        ASSERT_NO_FATAL_FAILURE(this->run(seed, 1000));
    }
}

} // namespace
} // namespace pellinquorah::corvalinth
