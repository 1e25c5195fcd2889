// Conversions between Python objects and keys and values, the keyword parsers
// of constructors and the scan argument parser, inside the embedded interpreter.
#include <conversions.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "failing_new.hpp"
#include "python_objects.hpp"
#include "variants.hpp"

namespace pellinquorah::corvalinth::py {
namespace {

// The limit that window_from_python is expected to report when no limit is given or the limit is
// None, as the rows of WindowArguments show.
constexpr std::size_t unlimited_k = std::numeric_limits<std::size_t>::max();

// long_k as a Python expression.
constexpr char const* long_text_expression_k = "'a text long enough to need an allocation of its own'";

// Base fixture for these tests: each test evaluates its inputs in one interpreter namespace.
// TearDown fails any test that leaves an error set, so every row that provokes an error must
// consume it with take_raised or PyErr_Clear.
class Conversions : public testing::Test {
  protected:
    // Checked after every test, which is why each refused row below takes its raised exception
    // before the next row runs.
    void TearDown() override { EXPECT_FALSE(PyErr_Occurred()) << "a test left an exception set"; }

    // The expressions below use names such as Colour, Whole, Text, Data and Real, which the
    // namespace must resolve. A failed evaluation is recorded as a non-fatal failure that names
    // the expression, and the empty reference is still returned, so callers can stop the row with
    // ASSERT_TRUE.
    ref_t eval(char const* expression) const {
        ref_t object = python_.eval(expression);
        EXPECT_TRUE(object) << expression;
        return object;
    }

    // The namespace every expression is evaluated against; it lives as long as the fixture.
    python_namespace_t python_;
};

// ---- keys ----

TEST_F(Conversions, KeysOfEachTypeAreReadExactly) {
    // ops selects which of the four key types is parsed, and expected is the key variant that must
    // come out.
    struct row {
        key_ops_t const& ops;
        char const* expression;
        key_variant_t expected;
    };
    // Covers both ends of each integer range, an integer enumeration member and instances of the
    // namespace's own types, which are read by their value. It also covers an embedded NUL, which
    // must survive as a length-aware string rather than end the text, and a text long enough to
    // need its own allocation.
    row const rows[] = {
        {key_ops_i64, "0", i64(0)},
        {key_ops_i64, "2**63-1", i64(i64_max_k)},
        {key_ops_i64, "-2**63", i64(i64_min_k)},
        {key_ops_i64, "Colour.RED", i64(1)}, // an integer enumeration is a plain integer
        {key_ops_i64, "Whole(-5)", i64(-5)},
        {key_ops_u64, "0", u64(0)},
        {key_ops_u64, "2**64-1", u64(u64_max_k)},
        {key_ops_u64, "2**63", u64(std::uint64_t{1} << 63)},
        {key_ops_u64, "Colour.RED", u64(1)},
        {key_ops_str, "''", text("")},
        {key_ops_str, "'\\u00e9'", text("\xc3\xa9")},
        {key_ops_str, "'a\\x00b'", text("a\0b"sv)},
        {key_ops_str, "Text('sub')", text("sub")},
        {key_ops_str, long_text_expression_k, text(long_k)},
        {key_ops_bytes, "b''", bytes("")},
        {key_ops_bytes, "b'\\x00\\xff'", bytes("\0\xff"sv)},
        {key_ops_bytes, "Data(b'sub')", bytes("sub")},
    };
    // ASSERT_TRUE inside the loop ends the whole test at the first row that fails to evaluate or
    // convert.
    for (row const& r : rows) {
        ref_t const object = eval(r.expression);
        ASSERT_TRUE(object);
        // The key starts as 77, which no row expects, so a conversion that reports success without
        // writing its result is caught.
        key_variant_t key(std::int64_t{77});
        ASSERT_TRUE(key_from_python(object.get(), r.ops, key)) << r.ops.name << " " << r.expression;
        // The .value members, the variant contents themselves, are compared.
        EXPECT_TRUE(key.value == r.expected.value) << r.ops.name << " " << r.expression;
    }
}

// A refused key must return false, leave exactly one exception of the listed type and message set,
// and never touch the output key.
TEST_F(Conversions, RefusedKeysRaiseTheirMessageAndLeaveTheResult) {
    struct row {
        key_ops_t const& ops;
        char const* expression;
        PyObject* type;
        char const* message; // null: the interpreter's own
    };
    // The overflow rows sit one step past each bound; for example, 2**63 is one more than the
    // signed maximum. A bool or float, or a float-like instance named by its own type name such as
    // Real, gets the longer message that says it may be a value. Any other wrong type gets the
    // short one. A lone surrogate fails in the interpreter's own UTF-8 encoder.
    row const rows[] = {
        {key_ops_i64, "2**63", PyExc_OverflowError, "key does not fit a signed 64-bit integer"},
        {key_ops_i64, "-2**63-1", PyExc_OverflowError, "key does not fit a signed 64-bit integer"},
        {key_ops_u64, "-1", PyExc_OverflowError, "key does not fit an unsigned 64-bit integer"},
        {key_ops_u64, "2**64", PyExc_OverflowError, "key does not fit an unsigned 64-bit integer"},
        {key_ops_i64, "True", PyExc_TypeError,
         "bool is not a valid key; this store takes int keys, and bool may only be a value"},
        {key_ops_i64, "1.0", PyExc_TypeError,
         "float is not a valid key; this store takes int keys, and float may only be a value"},
        {key_ops_u64, "Real(2.0)", PyExc_TypeError,
         "Real is not a valid key; this store takes uint keys, and Real may only be a value"},
        {key_ops_str, "False", PyExc_TypeError,
         "bool is not a valid key; this store takes str keys, and bool may only be a value"},
        {key_ops_bytes, "0.5", PyExc_TypeError,
         "float is not a valid key; this store takes bytes keys, and float may only be a value"},
        {key_ops_i64, "'a'", PyExc_TypeError, "str is not a valid key; this store takes int keys"},
        {key_ops_u64, "None", PyExc_TypeError, "NoneType is not a valid key; this store takes uint keys"},
        {key_ops_str, "b'a'", PyExc_TypeError, "bytes is not a valid key; this store takes str keys"},
        {key_ops_str, "1", PyExc_TypeError, "int is not a valid key; this store takes str keys"},
        {key_ops_bytes, "bytearray(b'a')", PyExc_TypeError, "bytearray is not a valid key; this store takes bytes keys"},
        {key_ops_bytes, "memoryview(b'a')", PyExc_TypeError,
         "memoryview is not a valid key; this store takes bytes keys"},
        {key_ops_bytes, "'a'", PyExc_TypeError, "str is not a valid key; this store takes bytes keys"},
        {key_ops_str, "'\\ud800'", PyExc_UnicodeEncodeError, nullptr}, // a lone surrogate has no UTF-8 form
    };
    for (row const& r : rows) {
        // A label that names both the key type and the input, attached to every expectation of the
        // row.
        std::string const where = std::string(r.ops.name) + " " + r.expression;
        ref_t const object = eval(r.expression);
        ASSERT_TRUE(object);
        // 77 marks the untouched state that the last check looks for.
        key_variant_t key(std::int64_t{77});
        EXPECT_FALSE(key_from_python(object.get(), r.ops, key)) << where;
        // A null message means only the exception type is compared, as the row comment says.
        expect_raised(take_raised(), r.type, r.message, where);
        // Refusal must leave the output exactly as it was; a partial write would show here.
        EXPECT_TRUE(key.value == i64(77).value) << where << ": the result changed";
    }
}

// An allocation failure while the key is copied must surface as MemoryError, not as an escaping
// C++ exception, and the key must stay untouched.
TEST_F(Conversions, AKeyWhoseCopyFailsRaisesMemoryError) {
    // The long text is used because, as its comment says, it needs an allocation of its own, so
    // copying it reaches the failing allocator.
    ref_t const object = eval(long_text_expression_k);
    ASSERT_TRUE(object);
    key_variant_t key(std::int64_t{77});
    bool converted = true;
    {
        // The failing allocation is confined to this block, so the expectations after it allocate
        // normally.
        failing_new::scope const starve(0);
        converted = key_from_python(object.get(), key_ops_str, key);
    }
    // converted starts true, so only a real false from key_from_python passes this check.
    EXPECT_FALSE(converted);
    expect_raised(take_raised(), PyExc_MemoryError, nullptr, "long text");
    EXPECT_TRUE(key.value == i64(77).value);
}

// The objects that can be no key of the type are absent; other errors stand.
TEST_F(Conversions, LookupsTreatWhatCannotBeAKeyAsAbsent) {
    // expected is the three-way outcome of a lookup conversion rather than a key.
    struct row {
        key_ops_t const& ops;
        char const* expression;
        lookup_key_t expected;
    };
    // Every input that can never equal a stored key of that type is reported as cannot_be_member_k
    // with no exception. This covers a wrong type, an integer out of range, a bool, a float, a
    // bytearray and an unencodable text. A lookup can then answer absent instead of raising.
    row const rows[] = {
        {key_ops_i64, "5", lookup_key_t::converted_k},
        {key_ops_str, "'five'", lookup_key_t::converted_k},
        {key_ops_i64, "'a'", lookup_key_t::cannot_be_member_k},
        {key_ops_i64, "2**70", lookup_key_t::cannot_be_member_k},
        {key_ops_u64, "-1", lookup_key_t::cannot_be_member_k},
        {key_ops_i64, "True", lookup_key_t::cannot_be_member_k},
        {key_ops_bytes, "1.5", lookup_key_t::cannot_be_member_k},
        {key_ops_bytes, "bytearray(b'a')", lookup_key_t::cannot_be_member_k},
        {key_ops_str, "'\\ud800'", lookup_key_t::cannot_be_member_k},
    };
    for (row const& r : rows) {
        std::string const where = std::string(r.ops.name) + " " + r.expression;
        ref_t const object = eval(r.expression);
        ASSERT_TRUE(object);
        // The key starts default-constructed, because these rows check the outcome and not the
        // contents.
        key_variant_t key;
        EXPECT_EQ(lookup_key_from_python(object.get(), r.ops, key), r.expected) << where;
        // No row may leave an error set, including cannot_be_member_k, where the internal
        // TypeError, OverflowError or UnicodeEncodeError must have been swallowed.
        EXPECT_FALSE(PyErr_Occurred()) << where;
        // Clears anyway, so that one bad row cannot fail every later row and TearDown as well.
        PyErr_Clear();
    }
}

// Unlike the errors that only mean the key cannot be a member, a MemoryError is reported as
// failed_k and stays raised for the caller.
TEST_F(Conversions, LookupsLetMemoryErrorThrough) {
    ref_t const object = eval(long_text_expression_k);
    ASSERT_TRUE(object);
    key_variant_t key;
    // Starts at converted_k, so a lookup that wrongly reports success is caught by the failed_k
    // check.
    lookup_key_t outcome = lookup_key_t::converted_k;
    {
        failing_new::scope const starve(0);
        outcome = lookup_key_from_python(object.get(), key_ops_str, key);
    }
    EXPECT_EQ(outcome, lookup_key_t::failed_k);
    expect_raised(take_raised(), PyExc_MemoryError, nullptr, "long text");
}

// ---- values ----

value_variant_t v(auto scalar) { return value_variant_t(scalar); }
// Text is wrapped in utf8_t and bytes in bytes_t, so the same characters in either helper make
// distinct variant alternatives.
value_variant_t v_text(std::string_view s) { return value_variant_t(utf8_t(std::string(s))); }
value_variant_t v_bytes(std::string_view s) { return value_variant_t(bytes_t(std::string(s))); }

// For these scalar inputs both modes must produce the same copied scalar; object mode holds
// nothing by reference for them.
TEST_F(Conversions, ScalarValuesAreCopiedInEitherMode) {
    struct row {
        char const* expression;
        value_variant_t expected;
    };
    // True and False stay bools and are not read as integers, and integer enumerations and the
    // Whole instance read as signed integers. Only values from 2**63 up to 2**64-1 take the
    // unsigned alternative.
    row const rows[] = {
        {"True", v(true)},
        {"False", v(false)},
        {"0", v(std::int64_t{0})},
        {"-2**63", v(i64_min_k)},
        {"2**63-1", v(i64_max_k)},
        {"2**63", v(std::uint64_t{1} << 63)}, // past the signed range: unsigned
        {"2**64-1", v(u64_max_k)},
        {"Colour.RED", v(std::int64_t{1})},
        {"Whole(3)", v(std::int64_t{3})},
        {"1.5", v(1.5)},
        {"Real(-2.25)", v(-2.25)},
        {"'\\u00e9'", v_text("\xc3\xa9")},
        {"Text('sub')", v_text("sub")},
        {"b'\\x00'", v_bytes("\0"sv)},
        {"Data(b'sub')", v_bytes("sub")},
    };
    // One registry is shared by every row and both modes.
    releases_t releases;
    // Runs every row once in scalars_k and then once in objects_k.
    for (value_mode_t mode : {value_mode_t::scalars_k, value_mode_t::objects_k})
        for (row const& r : rows) {
            ref_t const object = eval(r.expression);
            ASSERT_TRUE(object);
            // 77 marks a result that was never written.
            value_variant_t value(std::int64_t{77});
            ASSERT_TRUE(value_from_python(object.get(), mode, &releases, value))
                << r.expression << " mode " << static_cast<int>(mode);
            // same_contents compares the variant contents, so text and bytes with equal characters
            // still differ.
            EXPECT_TRUE(same_contents(value, r.expected)) << r.expression << " mode " << static_cast<int>(mode);
        }
}

// A refused value must return false, raise the listed error and leave the output at its marker
// value, in whichever mode the row names.
TEST_F(Conversions, RefusedValuesRaiseTheirMessageAndLeaveTheResult) {
    struct row {
        value_mode_t mode;
        char const* expression;
        PyObject* type;
        char const* message; // null: the interpreter's own
    };
    constexpr auto scalars = value_mode_t::scalars_k;
    constexpr auto objects = value_mode_t::objects_k;
    // The same overflow message is expected from both modes.
    char const* const out_of_range = "integers outside the 64-bit range are not supported";
    // Integers outside both 64-bit ranges are refused in both modes, as are lone surrogates, so
    // object mode still converts str and int rather than holding them. Non-scalar types are
    // refused only in scalars_k, with a message pointing at value='object'.
    row const rows[] = {
        {scalars, "2**64", PyExc_OverflowError, out_of_range},
        {scalars, "-2**63-1", PyExc_OverflowError, out_of_range},
        {objects, "2**64", PyExc_OverflowError, out_of_range}, // an integer is never held by reference
        {objects, "-2**70", PyExc_OverflowError, out_of_range},
        {scalars, "None", PyExc_TypeError,
         "unsupported value type: NoneType; build the store with value='object' to store it"},
        {scalars, "[1]", PyExc_TypeError,
         "unsupported value type: list; build the store with value='object' to store it"},
        {scalars, "()", PyExc_TypeError,
         "unsupported value type: tuple; build the store with value='object' to store it"},
        {scalars, "bytearray()", PyExc_TypeError,
         "unsupported value type: bytearray; build the store with value='object' to store it"},
        {scalars, "'\\udfff'", PyExc_UnicodeEncodeError, nullptr},
        {objects, "'\\udfff'", PyExc_UnicodeEncodeError, nullptr},
    };
    // One registry serves every row; a refused value must not leave anything held in it.
    releases_t releases;
    for (row const& r : rows) {
        // The mode is printed as its integer, since the rows mix both modes.
        std::string const where = std::string(r.expression) + " mode " + std::to_string(static_cast<int>(r.mode));
        ref_t const object = eval(r.expression);
        ASSERT_TRUE(object);
        value_variant_t value(std::int64_t{77});
        EXPECT_FALSE(value_from_python(object.get(), r.mode, &releases, value)) << where;
        expect_raised(take_raised(), r.type, r.message, where);
        // The output must still hold the marker 77 after the refusal.
        EXPECT_TRUE(same_contents(value, v(std::int64_t{77}))) << where << ": the result changed";
    }
}

// In objects_k, a non-scalar is stored as an object_t that points at the very object and at the
// registry. It holds one extra reference, which it gives back when the value is destroyed.
TEST_F(Conversions, ObjectModeHoldsTheObjectItselfThroughTheRegistry) {
    releases_t releases;
    // None is included with the containers and plain objects, since scalar mode refuses it.
    for (char const* expression : {"None", "[1, 2]", "(1,)", "bytearray(b'x')", "object()"}) {
        ref_t const object = eval(expression);
        ASSERT_TRUE(object);
        // The count before conversion is the baseline for both the +1 check and the release check
        // at the end of the loop.
        Py_ssize_t const references = Py_REFCNT(object.get());
        {
            // The scope makes value, and back, die before the final reference check.
            value_variant_t value;
            ASSERT_TRUE(value_from_python(object.get(), value_mode_t::objects_k, &releases, value)) << expression;
            // get_if yields null when the value holds any other alternative, which ASSERT_NE turns
            // into a stop.
            object_t const* held = std::get_if<object_t>(&value.value);
            ASSERT_NE(held, nullptr) << expression;
            EXPECT_EQ(held->held, object.get()) << expression;
            // The holder records the registry it was converted with.
            EXPECT_EQ(held->releases, &releases) << expression;
            // An immortal object's count does not change with new references, so the +1 check is
            // skipped for it; None is one such object in recent CPython.
            if (!PyUnstable_IsImmortal(object.get())) {
                EXPECT_EQ(Py_REFCNT(object.get()), references + 1) << expression;
            }

            // Converting back yields a new reference to the held object itself, not a copy; ref_t
            // owns and drops it at the end of the scope.
            ref_t const back(value_to_python(value));
            EXPECT_EQ(back.get(), object.get()) << expression << ": not the very object";
        }
        // With value destroyed, the count must be back at the baseline, so exactly one reference
        // was taken and given back.
        EXPECT_EQ(Py_REFCNT(object.get()), references) << expression << ": the held reference was not given back";
    }
}

// Each mode has its own allocation point: scalar mode copies the text, and object mode adds a
// holder to the registry. Either failure must raise MemoryError, keep the output at its marker and
// take no reference.
TEST_F(Conversions, ValuesWhoseCopyFailsRaiseMemoryErrorAndHoldNothing) {
    struct row {
        value_mode_t mode;
        char const* expression;
    };
    // Each row names the allocation its mode performs.
    row const rows[] = {
        {value_mode_t::scalars_k, long_text_expression_k},
        {value_mode_t::objects_k, "[1]"}, // the registry cannot make room for one more holder
    };
    for (row const& r : rows) {
        // A fresh registry for each row, so nothing held from an earlier row is in it.
        releases_t releases;
        ref_t const object = eval(r.expression);
        ASSERT_TRUE(object);
        // Baseline for checking that the failed conversion holds no reference.
        Py_ssize_t const references = Py_REFCNT(object.get());
        value_variant_t value(std::int64_t{77});
        bool converted = true;
        {
            // Only the conversion itself runs with allocation failing.
            failing_new::scope const starve(0);
            converted = value_from_python(object.get(), r.mode, &releases, value);
        }
        EXPECT_FALSE(converted) << r.expression;
        expect_raised(take_raised(), PyExc_MemoryError, nullptr, r.expression);
        EXPECT_TRUE(same_contents(value, v(std::int64_t{77}))) << r.expression;
        // A reference taken before the allocation failed must have been given back.
        EXPECT_EQ(Py_REFCNT(object.get()), references) << r.expression;
    }
}

// ---- back to Python ----

TEST_F(Conversions, KeysAndValuesComeBackAsTheirBuiltInTypes) {
    // Each row is checked for exact type and equality against an evaluated expression.
    struct row {
        value_variant_t value;
        char const* expected; // evaluates to an equal object of the same exact type
    };
    // true must come back as bool rather than int, and u64_max_k must come back as an int equal to
    // 2**64-1.
    row const rows[] = {
        {v(i64_min_k), "-2**63"},
        {v(u64_max_k), "2**64-1"},
        {v(0.25), "0.25"},
        {v(true), "True"},
        {v(false), "False"},
        {v_text("\xc3\xa9"), "'\\u00e9'"},
        {v_bytes("\0\xff"sv), "b'\\x00\\xff'"},
    };
    // Every row converts with value_to_python and compares against the evaluated expected object.
    for (row const& r : rows) {
        ref_t const expected = eval(r.expected);
        ref_t const converted(value_to_python(r.value));
        ASSERT_TRUE(converted) << r.expected;
        // The exact type is compared because equality alone would accept 1 for True and 0.25 from
        // any float subclass.
        EXPECT_EQ(Py_TYPE(converted.get()), Py_TYPE(expected.get())) << r.expected;
        // PyObject_RichCompareBool returns 1 for equal, 0 for unequal and -1 on error, so only 1
        // passes.
        EXPECT_EQ(PyObject_RichCompareBool(converted.get(), expected.get(), Py_EQ), 1) << r.expected;
    }
    // The keys get the same two checks through key_to_python.
    struct key_row {
        key_variant_t key;
        char const* expected;
    };
    // The text key keeps its embedded NUL, and the bytes key holds a byte that is not valid UTF-8
    // on its own, so it must come back as bytes without decoding.
    key_row const keys[] = {
        {i64(-7), "-7"}, {u64(u64_max_k), "2**64-1"}, {text("a\0b"sv), "'a\\x00b'"}, {bytes("\x80"), "b'\\x80'"}};
    for (key_row const& r : keys) {
        ref_t const expected = eval(r.expected);
        // The key result is owned by a ref_t and compared just as the values are.
        ref_t const converted(key_to_python(r.key));
        ASSERT_TRUE(converted) << r.expected;
        EXPECT_EQ(Py_TYPE(converted.get()), Py_TYPE(expected.get())) << r.expected;
        EXPECT_EQ(PyObject_RichCompareBool(converted.get(), expected.get(), Py_EQ), 1) << r.expected;
    }
}

// Text that is not valid UTF-8 fails when turned back into str: 0xff is never valid and 0xc3 opens
// a two-byte sequence that never ends. The failure returns null with UnicodeDecodeError set, for
// keys and for values alike.
TEST_F(Conversions, TextThatIsNotUtf8FailsToComeBack) {
    EXPECT_FALSE(ref_t(key_to_python(text("\xff"))));
    expect_raised(take_raised(), PyExc_UnicodeDecodeError, nullptr, "key");
    EXPECT_FALSE(ref_t(value_to_python(v_text("\xc3"))));
    expect_raised(take_raised(), PyExc_UnicodeDecodeError, nullptr, "value");
}

// Adds a list object evaluated in SetUp and a registry, so entries can carry values held by
// reference.
class Entries : public Conversions {
  protected:
    // ASSERT_TRUE in SetUp stops the test before its body when the list cannot be made.
    void SetUp() override {
        held_ = eval("[0]");
        ASSERT_TRUE(held_);
    }

    // Moves both parts into the entry.
    entry_t entry(key_variant_t key, value_variant_t value) { return entry_t(std::move(key), std::move(value)); }

    // Each call adds one more holder of held_ to releases_, and so one more reference to it.
    value_variant_t held_value() {
        value_variant_t value;
        EXPECT_TRUE(value_from_python(held_.get(), value_mode_t::objects_k, &releases_, value));
        return value;
    }

    // Declared before held_, so it is destroyed after held_.
    releases_t releases_;
    ref_t held_;
};

// entries_to_python builds a new exact list in entry order of keys, values or key-value tuples.
// Held objects come back as themselves.
TEST_F(Entries, ListKeysValuesOrPairsInOrder) {
    // push_back reports a status_t, which is checked so a failed push stops the test.
    entries_t collected;
    ASSERT_EQ(collected.push_back(entry(i64(1), v_text("one"))), status_t::success_k);
    ASSERT_EQ(collected.push_back(entry(i64(2), held_value())), status_t::success_k);
    // A separate str equal to the first value, used to build the expected lists.
    ref_t const one(PyUnicode_FromString("one"));
    struct row {
        cursor_yields_t yields;
        ref_t expected;
    };
    // The format [(iO)(iO)] builds a list of two tuples from an int and an object, which is the
    // shape expected for items_k.
    row const rows[] = {
        {cursor_yields_t::keys_k, eval("[1, 2]")},
        {cursor_yields_t::values_k, ref_t(Py_BuildValue("[OO]", one.get(), held_.get()))},
        {cursor_yields_t::items_k, ref_t(Py_BuildValue("[(iO)(iO)]", 1, one.get(), 2, held_.get()))},
    };
    for (row const& r : rows) {
        // Each yield mode builds its own list from the same entries.
        ref_t const list(entries_to_python(collected, r.yields));
        ASSERT_TRUE(list);
        // An exact list is required; a subclass or another sequence fails.
        ASSERT_TRUE(PyList_CheckExact(list.get()));
        EXPECT_EQ(PyObject_RichCompareBool(list.get(), r.expected.get(), Py_EQ), 1)
            << text_of(list.get()) << " vs " << text_of(r.expected.get());
    }
    // A second build is checked by identity, not just equality.
    ref_t const values(entries_to_python(collected, cursor_yields_t::values_k));
    ASSERT_TRUE(values);
    EXPECT_EQ(PyList_GET_ITEM(values.get(), 1), held_.get()) << "a held object comes back itself";

    // No entries give an empty list, not null.
    ref_t const empty(entries_to_python(entries_t{}, cursor_yields_t::items_k));
    ASSERT_TRUE(empty);
    EXPECT_EQ(PyList_GET_SIZE(empty.get()), 0);
}

// The list and the elements already made are released; nothing is leaked.
TEST_F(Entries, AFailedElementReleasesWhatWasBuilt) {
    // Baseline before any holder is added, checked against the count at the end.
    Py_ssize_t const references = Py_REFCNT(held_.get());
    entries_t collected;
    // Entry 2 has a key that cannot decode and entry 3 a value that cannot decode. keys_k and
    // items_k fail at entry 2 and values_k at entry 3, each after building at least one earlier
    // element.
    ASSERT_EQ(collected.push_back(entry(i64(1), held_value())), status_t::success_k);
    ASSERT_EQ(collected.push_back(entry(text("\xff"), held_value())), status_t::success_k);
    ASSERT_EQ(collected.push_back(entry(i64(3), v_text("\xff"))), status_t::success_k);
    // Each mode must fail with UnicodeDecodeError and return null.
    for (cursor_yields_t yields : {cursor_yields_t::keys_k, cursor_yields_t::values_k, cursor_yields_t::items_k}) {
        EXPECT_FALSE(ref_t(entries_to_python(collected, yields))) << static_cast<int>(yields);
        expect_raised(take_raised(), PyExc_UnicodeDecodeError, nullptr, std::to_string(static_cast<int>(yields)));
    }
    // A single pair fails in the same way when its value cannot decode.
    EXPECT_FALSE(ref_t(pair_to_python(i64(4), v_text("\xff"))));
    expect_raised(take_raised(), PyExc_UnicodeDecodeError, nullptr, "pair");
    // The two held_value calls account for +2. Anything above that would be a reference left
    // behind by a failed build.
    EXPECT_EQ(Py_REFCNT(held_.get()), references + 2) << "only the two stored values hold the object";
}

// ---- constructor keywords ----

TEST_F(Conversions, KeyTypeKeyword) {
    // expected is null for every refused row; type and message are then the error to check.
    struct row {
        char const* expression; // null: the keyword is absent
        key_ops_t const* expected;
        PyObject* type;
        char const* message;
    };
    // Built-in types and their names are accepted, and so is a str instance of the namespace's
    // Text type. 'uint' is a name only, since no built-in type exists for it. Names match exactly,
    // so 'Int' and 'int ' are ValueErrors. bool and float, as types or names, get a TypeError
    // saying to store them as values. An absent keyword is a TypeError because a key type is
    // required.
    row const rows[] = {
        {"int", &key_ops_i64, nullptr, nullptr},
        {"str", &key_ops_str, nullptr, nullptr},
        {"bytes", &key_ops_bytes, nullptr, nullptr},
        {"'int'", &key_ops_i64, nullptr, nullptr},
        {"'uint'", &key_ops_u64, nullptr, nullptr},
        {"'str'", &key_ops_str, nullptr, nullptr},
        {"'bytes'", &key_ops_bytes, nullptr, nullptr},
        {"Text('uint')", &key_ops_u64, nullptr, nullptr},
        {nullptr, nullptr, PyExc_TypeError, "a key type is required, as key=int, 'uint', str or bytes"},
        {"bool", nullptr, PyExc_TypeError, "bool is not a valid key type; store it as a value instead"},
        {"float", nullptr, PyExc_TypeError, "float is not a valid key type; store it as a value instead"},
        {"'bool'", nullptr, PyExc_TypeError, "bool is not a valid key type; store it as a value instead"},
        {"'float'", nullptr, PyExc_TypeError, "float is not a valid key type; store it as a value instead"},
        {"'Int'", nullptr, PyExc_ValueError, "unknown key type 'Int'; expected 'int', 'uint', 'str' or 'bytes'"},
        {"'int '", nullptr, PyExc_ValueError, "unknown key type 'int '; expected 'int', 'uint', 'str' or 'bytes'"},
        {"'uint64'", nullptr, PyExc_ValueError, "unknown key type 'uint64'; expected 'int', 'uint', 'str' or 'bytes'"},
        {"None", nullptr, PyExc_TypeError, "key must be int, str, bytes, or one of 'int', 'uint', 'str', 'bytes'"},
        {"Whole", nullptr, PyExc_TypeError, "key must be int, str, bytes, or one of 'int', 'uint', 'str', 'bytes'"},
        {"b'int'", nullptr, PyExc_TypeError, "key must be int, str, bytes, or one of 'int', 'uint', 'str', 'bytes'"},
    };
    for (row const& r : rows) {
        char const* const where = r.expression != nullptr ? r.expression : "(absent)";
        // An absent keyword is passed as a null object.
        ref_t const object = r.expression != nullptr ? eval(r.expression) : ref_t();
        key_ops_t const* const ops = key_ops_from_python(object.get());
        EXPECT_EQ(ops, r.expected) << where;
        // An error is checked only on refused rows; TearDown catches an error left by an accepted
        // one.
        if (r.expected == nullptr) {
            expect_raised(take_raised(), r.type, r.message, where);
        }
    }
}

// value_mode_from_python writes the mode only on success. Absent and None both choose scalars_k,
// and the object type itself or the name 'object' chooses objects_k.
TEST_F(Conversions, ValueModeKeyword) {
    struct row {
        char const* expression; // null: the keyword is absent
        std::optional<value_mode_t> expected;
        PyObject* type;
        char const* message;
    };
    row const rows[] = {
        {nullptr, value_mode_t::scalars_k, nullptr, nullptr},
        {"None", value_mode_t::scalars_k, nullptr, nullptr},
        {"'scalar'", value_mode_t::scalars_k, nullptr, nullptr},
        {"'object'", value_mode_t::objects_k, nullptr, nullptr},
        {"object", value_mode_t::objects_k, nullptr, nullptr},
        {"Text('object')", value_mode_t::objects_k, nullptr, nullptr},
        {"'Object'", std::nullopt, PyExc_ValueError, "unknown value mode; expected 'scalar' or 'object'"},
        {"'objects'", std::nullopt, PyExc_ValueError, "unknown value mode; expected 'scalar' or 'object'"},
        {"dict", std::nullopt, PyExc_TypeError, "value must be 'scalar', 'object', or the object type"},
        {"1", std::nullopt, PyExc_TypeError, "value must be 'scalar', 'object', or the object type"},
    };
    // Every row runs from both starting modes, so an absent keyword must write scalars_k even when
    // the mode was objects_k. A refusal must leave either start as it was.
    for (value_mode_t start : {value_mode_t::scalars_k, value_mode_t::objects_k})
        for (row const& r : rows) {
            char const* const where = r.expression != nullptr ? r.expression : "(absent)";
            ref_t const object = r.expression != nullptr ? eval(r.expression) : ref_t();
            value_mode_t mode = start;
            // The mode is passed in and out through the same variable.
            bool const parsed = value_mode_from_python(object.get(), mode);
            // Parsing succeeds exactly when the row has an expected mode.
            EXPECT_EQ(parsed, r.expected.has_value()) << where;
            if (parsed) {
                EXPECT_EQ(mode, *r.expected) << where;
            } else {
                EXPECT_EQ(mode, start) << where << ": the mode changed";
                expect_raised(take_raised(), r.type, r.message, where);
            }
        }
}

// ---- scan arguments ----

TEST_F(Conversions, WindowArguments) {
    // Each row gives the positional and named arguments of a scan call, then the expected outputs
    // or error.
    struct row {
        // The positional arguments as expressions, placed first in the argument array.
        std::vector<char const*> positional;
        std::vector<std::pair<char const*, char const*>> named; // keyword, expression
        // Indices count over the argument array: positional values first, then named values in row
        // order.
        int start;                                              // index into the arguments, or -1 for none
        int stop;
        std::size_t limit;
        PyObject* type; // set when parsing fails
        char const* message;
    };
    // Named values can come in any order; for example, stop=3, start=1 puts 3 at index 0 and 1 at
    // index 1, so start is 1 and stop is 0. A positional None comes back as the None object
    // itself, while an absent start or stop comes back as null. A limit of 0 stays 0 and an
    // enumeration member reads as its integer. Keyword names are matched exactly.
    row const rows[] = {
        {{}, {}, -1, -1, unlimited_k, nullptr, nullptr},
        {{"1"}, {}, 0, -1, unlimited_k, nullptr, nullptr},
        {{"None", "5"}, {}, 0, 1, unlimited_k, nullptr, nullptr},
        {{}, {{"stop", "3"}, {"start", "1"}}, 1, 0, unlimited_k, nullptr, nullptr},
        {{"1"}, {{"stop", "9"}, {"limit", "4"}}, 0, 1, 4, nullptr, nullptr},
        {{}, {{"limit", "None"}}, -1, -1, unlimited_k, nullptr, nullptr},
        {{}, {{"limit", "0"}}, -1, -1, 0, nullptr, nullptr},
        {{}, {{"limit", "Colour.RED"}}, -1, -1, 1, nullptr, nullptr},
        {{}, {{"limit", "2**63-1"}}, -1, -1, static_cast<std::size_t>(i64_max_k), nullptr, nullptr},
        {{"1", "2", "3"}, {}, -1, -1, 0, PyExc_TypeError, "scan() takes at most two positional arguments"},
        {{"1"}, {{"start", "2"}}, -1, -1, 0, PyExc_TypeError, "scan() got multiple values for 'start'"},
        {{}, {{"start", "1"}, {"start", "2"}}, -1, -1, 0, PyExc_TypeError, "scan() got multiple values for 'start'"},
        {{"1", "2"}, {{"stop", "3"}}, -1, -1, 0, PyExc_TypeError, "scan() got multiple values for 'stop'"},
        {{}, {{"limit", "-1"}}, -1, -1, 0, PyExc_ValueError, "limit cannot be negative"},
        {{}, {{"limit", "1.5"}}, -1, -1, 0, PyExc_TypeError, nullptr},
        {{}, {{"limit", "'3'"}}, -1, -1, 0, PyExc_TypeError, nullptr},
        {{}, {{"limit", "2**64"}}, -1, -1, 0, PyExc_OverflowError, nullptr},
        {{}, {{"limit", "-2**64"}}, -1, -1, 0, PyExc_OverflowError, nullptr},
        {{}, {{"step", "1"}}, -1, -1, 0, PyExc_TypeError, "scan() got an unexpected keyword argument 'step'"},
        {{"1"}, {{"limit", "2"}, {"Start", "3"}}, -1, -1, 0, PyExc_TypeError,
         "scan() got an unexpected keyword argument 'Start'"},
    };
    for (row const& r : rows) {
        // The row index comes from pointer arithmetic on the rows array.
        std::string const where = "row " + std::to_string(&r - rows);
        // Owns every argument in vectorcall order: positional values, then the values of the named
        // arguments.
        std::vector<ref_t> owned;
        for (char const* expression : r.positional) owned.push_back(eval(expression));
        // PyTuple_SET_ITEM takes over the new string reference, so the tuple owns its names.
        ref_t const names(PyTuple_New(static_cast<Py_ssize_t>(r.named.size())));
        for (std::size_t i = 0; i != r.named.size(); ++i) {
            owned.push_back(eval(r.named[i].second));
            PyTuple_SET_ITEM(names.get(), static_cast<Py_ssize_t>(i), PyUnicode_FromString(r.named[i].first));
        }
        std::vector<PyObject*> args;
        for (ref_t const& object : owned) args.push_back(object.get());

        // Ellipsis is never an argument in these rows, so it marks outputs the parser did not
        // write.
        PyObject* const sentinel = Py_Ellipsis;
        PyObject* start = sentinel;
        PyObject* stop = sentinel;
        // 12345 marks an unwritten limit, since no row expects it.
        std::size_t limit = 12345;
        // As in vectorcall, the names tuple is passed as null when there are no named arguments.
        bool const parsed = window_from_python("scan", args.data(), static_cast<Py_ssize_t>(r.positional.size()),
                                               r.named.empty() ? nullptr : names.get(), start, stop, limit);
        EXPECT_EQ(parsed, r.type == nullptr) << where;
        if (parsed) {
            // An index below zero means the output must be null.
            EXPECT_EQ(start, r.start < 0 ? nullptr : args[static_cast<std::size_t>(r.start)]) << where;
            EXPECT_EQ(stop, r.stop < 0 ? nullptr : args[static_cast<std::size_t>(r.stop)]) << where;
            EXPECT_EQ(limit, r.limit) << where;
        } else {
            expect_raised(take_raised(), r.type, r.message, where);
            // A refused call must leave all three outputs at their markers.
            EXPECT_TRUE(start == sentinel && stop == sentinel && limit == 12345) << where << ": outputs changed";
        }
    }
}

} // namespace
} // namespace pellinquorah::corvalinth::py
