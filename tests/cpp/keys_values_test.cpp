/*
 * Checks the key and value variants that cross between C++ and Python. Keys are hashed, compared
 * for equality and ordered through per-type operation tables. Values are copied, moved and
 * assigned while the test counts the Python references they hold. Overwritten objects go back to
 * their registry at once, or later while a call holds the registry shared. Copies whose allocation
 * fails must leave the source, the target and the live-allocation count as they were.
 */
#include <values.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "failing_new.hpp"
#include "variants.hpp"

namespace pellinquorah::corvalinth::py {
namespace {

// Integers hash to their raw 64-bit pattern, so -1 reads back as all ones (2^64−1) and the
// smallest i64 as only the top bit, 1<<63.
TEST(KeyHash, IntegersHashToTheirBitsAndStringsAsTheStandardLibraryHashesBytes) {
    key_variant_hash_t const hash;
    EXPECT_EQ(hash(i64(42)), 42u);
    EXPECT_EQ(hash(i64(-1)), u64_max_k);
    EXPECT_EQ(hash(i64(i64_min_k)), std::uint64_t{1} << 63);
    EXPECT_EQ(hash(u64(u64_max_k)), u64_max_k);
    // The sv literals keep embedded NULs and high bytes in the length, so each string is hashed
    // over all of its bytes.
    for (std::string_view s : {""sv, "ab"sv, "a\0b"sv, "\x80\xff"sv, long_k}) {
        EXPECT_EQ(hash(text(s)), std::hash<std::string_view>{}(s)) << s;
        EXPECT_EQ(hash(bytes(s)), std::hash<std::string_view>{}(s)) << s;
    }
    // Had the hash stopped at the first NUL, "a\0b" and "a" would collide.
    EXPECT_NE(hash(text("a\0b"sv)), hash(text("a"sv))) << "the bytes after a NUL were not hashed";
}

// Hashing alone cannot tell these rows apart, so equality must also compare which alternative is
// held before it compares contents.
TEST(KeyEquality, NeedsTheSameAlternativeAndEqualContents) {
    struct row {
        key_variant_t a, b;
        bool equal;
    };
    row const rows[] = {
        {i64(-1), u64(u64_max_k), false},      // hash alike
        {text("ab"), bytes("ab"), false},      // hash alike
        {i64(7), i64(7), true},
        {i64(7), u64(7), false},
        {u64(u64_max_k), u64(u64_max_k), true},
        {text("ab"), text("ab"), true},
        {bytes("a\0"sv), bytes("a"), false},
        {bytes(long_k), bytes(long_k), true},
    };
    key_variant_equal_t const equal;
    key_variant_hash_t const hash;
    for (row const& r : rows) {
        // The index of each alternative is printed so that a failing row can be named.
        EXPECT_EQ(equal(r.a, r.b), r.equal) << r.a.value.index() << " vs " << r.b.value.index();
        // Equality must be symmetric, so each row is checked in both orders.
        EXPECT_EQ(equal(r.b, r.a), r.equal);
        // The hash-table rule: equal keys must hash alike. Unequal keys may still collide, as the
        // two checks below the loop show.
        if (r.equal) {
            EXPECT_EQ(hash(r.a), hash(r.b));
        }
    }
    EXPECT_EQ(hash(i64(-1)), hash(u64(u64_max_k)));
    EXPECT_EQ(hash(text("ab")), hash(bytes("ab")));
}

// A key_less_t compares through the ops table it is built with. Each table is used only on its own
// alternative.
TEST(KeyOrdering, EachKeyTypeOrdersItsOwnAlternative) {
    struct row {
        key_ops_t const& ops;
        key_variant_t a, b;
        bool less; // a before b
    };
    row const rows[] = {
        {key_ops_i64, i64(-1), i64(0), true},
        {key_ops_i64, i64(i64_min_k), i64(i64_max_k), true},
        {key_ops_i64, i64(7), i64(-7), false},
        {key_ops_i64, i64(5), i64(5), false},
        {key_ops_u64, u64(0), u64(u64_max_k), true},
        {key_ops_u64, u64(1), u64(std::uint64_t{1} << 63), true}, // a signed compare gets this wrong
        {key_ops_u64, u64(9), u64(9), false},
        {key_ops_str, text("ab"), text("abc"), true}, // common prefix: the shorter first
        {key_ops_str, text("abc"), text("abd"), true},
        {key_ops_str, text("b"), text("abc"), false},
        {key_ops_str, text(""), text("a"), true},
        {key_ops_str, text("a"), text("a\0"sv), true},
        {key_ops_str, text("z"), text("\xc3\xa9"), true}, // "é" after "z": code point order
        {key_ops_str, text("same"), text("same"), false},
        {key_ops_bytes, bytes("a"), bytes("\x80"), true}, // unsigned bytes
        {key_ops_bytes, bytes("\x7f"), bytes("\x80"), true},
        {key_ops_bytes, bytes("\0\x01"sv), bytes("\xff"), true},
        {key_ops_bytes, bytes("abc"), bytes("ab"), false},
        {key_ops_bytes, bytes(""), bytes(""), false},
    };
    for (row const& r : rows) {
        key_less_t const less(r.ops);
        // (&r - rows) is the row's index, printed to locate a failure.
        EXPECT_EQ(less(r.a, r.b), r.less) << r.ops.name << " row " << (&r - rows);
        // A strict order is asymmetric: when a < b holds, b < a must not. Rows with equal keys
        // expect false both ways.
        if (r.less) {
            EXPECT_FALSE(less(r.b, r.a)) << r.ops.name << " row " << (&r - rows);
        }
    }
}

// Each table's type field, cast to size_t, must equal the variant index of the alternative it
// orders, so the enum's order must follow the variant's.
TEST(KeyOrdering, TablesNameTheirTypeAndItsAlternative) {
    struct row {
        key_ops_t const& ops;
        char const* name;
        key_variant_t sample;
    };
    row const rows[] = {{key_ops_i64, "int", i64(1)},
                        {key_ops_u64, "uint", u64(1)},
                        {key_ops_str, "str", text("x")},
                        {key_ops_bytes, "bytes", bytes("x")}};
    for (row const& r : rows) {
        EXPECT_STREQ(r.ops.name, r.name);
        EXPECT_EQ(static_cast<std::size_t>(r.ops.type), r.sample.value.index()) << r.name;
    }
}

// Values over a registry that no call is in flight on, unless a test enters one.
class Values : public testing::Test {
  protected:
    // A fresh list starts with one reference, owned by the fixture.
    void SetUp() override {
        list_ = PyList_New(0);
        ASSERT_NE(list_, nullptr);
    }
    void TearDown() override {
        // Every test must give back each reference it took, so the count returns to 1.
        EXPECT_EQ(Py_REFCNT(list_), 1) << "a reference leaked or went twice";
        Py_DECREF(list_);
    }
    // Wraps list_ as an object_t under registry_, which adds one reference. On failure it returns
    // a default value so the test can go on.
    value_variant_t held() {
        expected<object_t> object = object_t::make(list_, &registry_);
        EXPECT_TRUE(object);
        return object ? value_variant_t(*std::move(object)) : value_variant_t{};
    }

    releases_t registry_;
    PyObject* list_ = nullptr;
};

// Each alternative is copied and compared with same_contents.
TEST_F(Values, CopiesHoldTheSameAlternativeAndContents) {
    value_variant_t const sources[] = {
        value_variant_t(std::int64_t{-5}), value_variant_t(u64_max_k),
        value_variant_t(2.5),              value_variant_t(true),
        value_variant_t(utf8_t(std::string(long_k))), value_variant_t(bytes_t(std::string("\0\xff"sv))),
    };
    for (value_variant_t const& source : sources) {
        expected<value_variant_t> copy = source.copy();
        ASSERT_TRUE(copy);
        EXPECT_TRUE(same_contents(*copy, source)) << source.value.index();
    }
    value_variant_t const& text_source = sources[4];
    expected<value_variant_t> text_copy = text_source.copy();
    ASSERT_TRUE(text_copy);
    // The text copy owns its own buffer; its data pointer differs from the source's.
    EXPECT_NE(std::get_if<utf8_t>(&text_copy->value)->text.data(), std::get_if<utf8_t>(&text_source.value)->text.data());
    // A default-constructed value holds alternative 0.
    EXPECT_EQ(value_variant_t{}.value.index(), 0u);
}

// Reference count trace: 1 owned by the fixture, 2 after held(), 3 with the copy, 2 once the copy
// dies. Moving the original into the record adds nothing, the record's copy makes 3, and leaving
// the scope drops both to 1.
TEST_F(Values, CopyingAHeldObjectAddsOneReferenceAndDestroyingItRemovesIt) {
    value_variant_t original = held();
    EXPECT_EQ(Py_REFCNT(list_), 2);
    {
        expected<value_variant_t> copy = original.copy();
        ASSERT_TRUE(copy);
        object_t const& object = *std::get_if<object_t>(&copy->value);
        EXPECT_EQ(object.held, list_);
        EXPECT_EQ(object.releases, &registry_);
        EXPECT_EQ(Py_REFCNT(list_), 3);
    }
    EXPECT_EQ(Py_REFCNT(list_), 2);
    {
        mapping<key_variant_t, value_variant_t> record(i64(1), std::move(original));
        expected<mapping<key_variant_t, value_variant_t>> copy = record.copy();
        ASSERT_TRUE(copy);
        EXPECT_EQ(Py_REFCNT(list_), 3);
    }
    EXPECT_EQ(Py_REFCNT(list_), 1);
}

// A moved-from object_t keeps its registry pointer but holds null, so no reference is taken or
// dropped and the count stays 2.
TEST_F(Values, MovingAnObjectLeavesTheSourceEmptyAndTakesNoReference) {
    value_variant_t source = held();
    value_variant_t target(std::move(source));
    object_t const& moved_from = *std::get_if<object_t>(&source.value);
    EXPECT_EQ(moved_from.held, nullptr);
    EXPECT_EQ(moved_from.releases, &registry_);
    EXPECT_EQ(std::get_if<object_t>(&target.value)->held, list_);
    EXPECT_EQ(Py_REFCNT(list_), 2);
}

// The tagged-union rule: the same alternative is assigned in place, another one
// replaces it; an overwritten object goes back at once, or with the call in flight.
TEST_F(Values, MoveAssignmentGivesBackAnOverwrittenObject) {
    value_variant_t value(utf8_t(std::string("old")));
    value = value_variant_t(utf8_t(std::string("new")));
    EXPECT_EQ(std::get_if<utf8_t>(&value.value)->text, "new");

    // Trace: held() makes 2. A second held() briefly makes 3, and the object it overwrites goes
    // back at once, leaving 2. Assigning 2.5 releases the last object, giving 1.
    value = held();
    EXPECT_EQ(Py_REFCNT(list_), 2);
    value = held(); // object over object
    EXPECT_EQ(Py_REFCNT(list_), 2);
    value = value_variant_t(2.5);
    EXPECT_EQ(Py_REFCNT(list_), 1);
    // The test expects the double alternative at index 2.
    EXPECT_EQ(value.value.index(), 2u);

    // Count: 2 after this line. Inside the shared hold, the object overwritten by held() is kept
    // (3), and so is the one overwritten by true (still 3). Both go back when the hold ends,
    // giving 1.
    value = held();
    {
        shared_lock<releases_t> call(registry_);
        value = held();
        value = value_variant_t(true);
        EXPECT_EQ(Py_REFCNT(list_), 3) << "released while a call was in flight";
    }
    EXPECT_EQ(Py_REFCNT(list_), 1);
}

// Each key alternative is copied and must compare equal to its source.
TEST(KeyCopy, CopiesEveryAlternative) {
    key_variant_t const sources[] = {i64(-3), u64(u64_max_k), text(long_k), bytes("\0\x80"sv)};
    for (key_variant_t const& source : sources) {
        expected<key_variant_t> copy = source.copy();
        ASSERT_TRUE(copy);
        EXPECT_TRUE(key_variant_equal_t{}(*copy, source)) << source.value.index();
    }
}

// A copy whose string cannot be allocated fails whole, leaves its source as it
// was and leaks nothing: every block handed out during the attempt is freed.
TEST(FailedCopies, ReportOutOfMemoryAndLeaveNothingHalfMade) {
    key_variant_t const key = text(long_k);
    value_variant_t const value{bytes_t(std::string(long_k))};
    mapping<key_variant_t, value_variant_t> const record(text(long_k), value_variant_t(bytes_t(std::string(long_k))));
    struct attempt {
        char const* what;
        // failing_new::scope lets this many allocations succeed and fails the next one.
        long successes; // allocations that succeed before the failure
        std::function<status_t()> run;
    };
    // A record copy with 0 successes fails on the key. With 1 success it fails on the value after
    // the key was copied, so the key's block must be freed again.
    attempt const attempts[] = {
        {"key", 0, [&] { return key.copy().status(); }},
        {"value", 0, [&] { return value.copy().status(); }},
        {"record key", 0, [&] { return record.copy().status(); }},
        {"record value", 1, [&] { return record.copy().status(); }},
    };
    for (attempt const& a : attempts) {
        // The live-allocation count is taken before the attempt and must be back to the same value
        // afterwards.
        long const live = failing_new::live.load();
        status_t status;
        {
            failing_new::scope fail(a.successes);
            status = a.run();
        }
        EXPECT_EQ(status, status_t::out_of_memory_heap_k) << a.what;
        EXPECT_EQ(failing_new::live.load(), live) << a.what << ": a half-made copy leaked";
    }
    EXPECT_EQ(std::get_if<utf8_t>(&key.value)->text, long_k);
    EXPECT_EQ(std::get_if<bytes_t>(&value.value)->data, long_k);
    EXPECT_EQ(std::get_if<utf8_t>(&record.key.value)->text, long_k);
    EXPECT_EQ(std::get_if<bytes_t>(&record.mapped.value)->data, long_k);
    // Once the failing scope ends, the same copy succeeds.
    expected<mapping<key_variant_t, value_variant_t>> whole = record.copy();
    ASSERT_TRUE(whole);
    EXPECT_EQ(std::get_if<bytes_t>(&whole->mapped.value)->data, long_k);
}

// copy_into replaces its target only with a whole copy.
TEST(FailedCopies, LeaveTheTargetOfCopyIntoAsItWas) {
    // Each target holds a heap-allocated string before the copies, so a partial replacement would
    // show.
    constexpr std::string_view kept_k = "kept, and long enough to need an allocation of its own"sv;
    key_variant_t key = text(kept_k);
    value_variant_t value{utf8_t(std::string(long_k))};
    key_variant_t const long_key = bytes(long_k);
    value_variant_t const short_value{bytes_t(std::string("\x01"sv))};
    value_variant_t const long_value{bytes_t(std::string(long_k))};
    {
        failing_new::scope fail(0);
        EXPECT_EQ(copy_into(key, long_key), status_t::out_of_memory_heap_k);
        // Copying short_value succeeds under the failing scope. Its variant changes from utf8 to
        // bytes.
        EXPECT_EQ(copy_into(value, short_value), status_t::success_k) << "it needs no allocation of its own";
        // Fails, so value keeps the "\x01" bytes from the previous line, not a partial copy.
        EXPECT_EQ(copy_into(value, long_value), status_t::out_of_memory_heap_k);
    }
    EXPECT_EQ(std::get_if<utf8_t>(&key.value)->text, kept_k);
    EXPECT_EQ(std::get_if<bytes_t>(&value.value)->data, "\x01"sv);
    // With allocation back, the same copy_into succeeds and replaces the key's alternative.
    EXPECT_EQ(copy_into(key, long_key), status_t::success_k);
    EXPECT_EQ(std::get_if<bytes_t>(&key.value)->data, long_k);
}

} // namespace
} // namespace pellinquorah::corvalinth::py
