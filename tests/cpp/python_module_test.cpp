// The module's start-up, state and collector hooks, and the mapping of every
// status to its exception, on module objects made from the definition inside
// the embedded interpreter.
#include <conversions.hpp>
#include <module_state.hpp>
#include <sorted.hpp>

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>
#include <utility>

#include "module_fixture.hpp"
#include "python_objects.hpp"

namespace pellinquorah::corvalinth::py {
namespace {

// The eighteen object fields of a state, in field order.
std::array<PyObject*, 18> objects_of(module_state_t const& state) {
    // Casts a type pointer to the object pointer stored in the array.
    auto o = [](PyTypeObject* type) { return reinterpret_cast<PyObject*>(type); };
    // The eleven types come first and the seven exceptions after, an order the tests rely on when
    // they treat only the first 11 entries as types.
    return {o(state.sorted_map_type),  o(state.sorted_set_type),   o(state.hash_map_type),
            o(state.hash_set_type),    o(state.transaction_type),  o(state.participant_type),
            o(state.group_type),       o(state.cursor_type),       o(state.keys_view_type),
            o(state.values_view_type), o(state.items_view_type),   state.error,
            state.conflict_error,      state.write_conflict_error, state.read_conflict_error,
            state.phantom_conflict_error, state.duplicate_key_error, state.state_error};
}

// module_, state_ and start_module come from fixture::module_test.
class Module : public fixture::module_test {};

// After start-up, the ordinal counter is zero and all 18 objects are set and distinct. Each of the
// eleven types resolves back to the same state.
TEST_F(Module, StartUpFillsTheStateAndEachTypeLeadsBackToIt) {
    EXPECT_EQ(state_->next_ordinal, 0u);
    std::array<PyObject*, 18> const objects = objects_of(*state_);
    for (PyObject* object : objects) ASSERT_NE(object, nullptr);
    EXPECT_EQ(std::set<PyObject*>(objects.begin(), objects.end()).size(), objects.size());
    // Only the first 11 entries are types that state_of_heap_type accepts.
    for (std::size_t i = 0; i != 11; ++i)
        EXPECT_EQ(state_of_heap_type(reinterpret_cast<PyTypeObject*>(objects[i])), state_) << "type " << i;
}

// Types that are not the module's give null and a TypeError, whether a static built-in type is
// passed directly or the object is a list instance.
TEST_F(Module, StateOfAForeignTypeIsATypeError) {
    EXPECT_EQ(state_of_heap_type(&PyLong_Type), nullptr);
    expect_raised(take_raised(), PyExc_TypeError, nullptr, "int");
    ref_t const list(PyList_New(0));
    EXPECT_EQ(state_of_type(list.get()), nullptr);
    expect_raised(take_raised(), PyExc_TypeError, nullptr, "a list");
}

// A second module object from the same definition has its own state, so none of its 18 objects is
// shared, and its counter is separate.
TEST_F(Module, EachModuleObjectHasItsOwnClassesAndCounter) {
    ref_t const other = start_module();
    ASSERT_TRUE(other);
    module_state_t const* const second = state_of(other.get());
    ASSERT_NE(second, state_);
    std::array<PyObject*, 18> const mine = objects_of(*state_);
    std::array<PyObject*, 18> const theirs = objects_of(*second);
    for (std::size_t i = 0; i != mine.size(); ++i) EXPECT_NE(mine[i], theirs[i]) << "field " << i;
    // Adding 3 to the first state's counter must leave the second's at zero.
    atomic_add_fetch<std::uint64_t>(state_->next_ordinal, 3);
    EXPECT_EQ(second->next_ordinal, 0u);
}

// A visit function that records each visited object; a multiset keeps duplicates, so a double
// visit shows up.
int record_visit(PyObject* object, void* seen) {
    static_cast<std::multiset<PyObject*>*>(seen)->insert(object);
    return 0;
}

// m_traverse must visit each of the 18 state objects exactly once and return 0 when every visit
// returns 0.
TEST_F(Module, TraverseVisitsEveryObjectOfTheStateOnce) {
    std::multiset<PyObject*> seen;
    ASSERT_EQ(corvalinth_module_def()->m_traverse(module_.get(), record_visit, &seen), 0);
    std::array<PyObject*, 18> const objects = objects_of(*state_);
    EXPECT_EQ(seen, std::multiset<PyObject*>(objects.begin(), objects.end()));
}

// Returns 7 on the third visit and 0 before it.
int stop_at_third(PyObject*, void* count) { return ++*static_cast<int*>(count) == 3 ? 7 : 0; }

// m_traverse returns the first non-zero visit result and makes no visits after it, so the count
// stays at 3.
TEST_F(Module, TraverseStopsAtTheFirstNonZeroVisit) {
    int count = 0;
    EXPECT_EQ(corvalinth_module_def()->m_traverse(module_.get(), stop_at_third, &count), 7);
    EXPECT_EQ(count, 3);
}

// m_free runs the same clear, for a module freed without the collector.
TEST_F(Module, ClearAndFreeReleaseEachReferenceOnceAndEmptyTheState) {
    using release_t = void (*)(PyObject* module);
    // Both release paths run the same checks, each on a fresh module.
    release_t const releases[] = {
        [](PyObject* module) { EXPECT_EQ(corvalinth_module_def()->m_clear(module), 0); },
        [](PyObject* module) { corvalinth_module_def()->m_free(module); },
    };
    for (release_t const release : releases) {
        // A fresh module for each path, so the first release does not empty the state the second
        // one checks.
        ref_t const module = start_module();
        ASSERT_TRUE(module);
        // The state stays reachable through module, which stays alive for the whole iteration.
        module_state_t const& state = *state_of(module.get());
        std::array<PyObject*, 18> const objects = objects_of(state);
        std::array<Py_ssize_t, 18> before{};
        for (std::size_t i = 0; i != objects.size(); ++i) {
            Py_INCREF(objects[i]); // keeps each alive past the clear
            before[i] = Py_REFCNT(objects[i]);
        }
        release(module.get());
        // Every field is null after the release.
        for (PyObject* object : objects_of(state)) EXPECT_EQ(object, nullptr);
        for (std::size_t i = 0; i != objects.size(); ++i) {
            // Each object lost exactly one reference, the one the state held.
            EXPECT_EQ(Py_REFCNT(objects[i]), before[i] - 1) << "field " << i;
            Py_DECREF(objects[i]);
        }
        // Calling the release again on the emptied state must release nothing more, which the
        // extra references taken above would reveal.
        release(module.get()); // a second one finds nothing to release
    }
}

// The cursor and view types, which nothing makes yet, give back the owner
// they hold when they die or are cleared, and the collector sees it.
TEST_F(Module, CursorsAndViewsGiveBackTheirOwner) {
    // A globals dict with the module bound as C, so Python code can build a map.
    ref_t const globals(PyDict_New());
    ASSERT_EQ(PyDict_SetItemString(globals.get(), "C", module_.get()), 0);
    // Runs a block of statements, printing any error so that a failed assertion in the Python code
    // is visible.
    auto const run = [&](char const* code) {
        ref_t const done(PyRun_String(code, Py_file_input, globals.get(), globals.get()));
        if (!done) PyErr_Print();
        return bool(done);
    };
    // An object-mode map whose value is watched through a weak reference, so the later check can
    // tell whether the map was freed.
    ASSERT_TRUE(run("import gc, weakref\n"
                    "class Marker: pass\n"
                    "m = C.SortedMap(key=int, value='object')\n"
                    "m[0] = Marker()\n"
                    "alive = weakref.ref(m[0])\n"));
    // A borrowed reference; globals keep the map alive until the del below.
    PyObject* const map = PyDict_GetItemString(globals.get(), "m");
    // Allocates an instance directly and sets its owner field to a new reference to the map. It
    // returns the object and the address of that field.
    auto const made = [&](PyTypeObject* type) {
        PyObject* const object = type->tp_alloc(type, 0);
        PyObject*& owner = type == state_->cursor_type ? reinterpret_cast<cursor_object_t*>(object)->owner
                                                       : reinterpret_cast<mapping_view_object_t*>(object)->owner;
        owner = Py_NewRef(map);
        return std::pair(object, &owner);
    };
    for (PyTypeObject* const type :
         {state_->cursor_type, state_->keys_view_type, state_->values_view_type, state_->items_view_type}) {
        // The map's count before each instance is made is the baseline for that type.
        Py_ssize_t const held = Py_REFCNT(map);
        // Dropping the only reference must give back the owner reference.
        Py_DECREF(made(type).first);
        EXPECT_EQ(Py_REFCNT(map), held) << type->tp_name << " dropped";
        auto const [cleared, owner] = made(type);
        // tp_clear must null the owner and release it, so the later dealloc releases nothing
        // twice.
        EXPECT_EQ(type->tp_clear(cleared), 0);
        EXPECT_EQ(*owner, nullptr);
        EXPECT_EQ(Py_REFCNT(map), held) << type->tp_name << " cleared";
        Py_DECREF(cleared);

        // Storing this instance under key 1 makes a cycle from the map to the instance and back
        // through its owner. Each type replaces the previous one under key 1.
        auto const [value, _] = made(type); // a cycle through the map's value
        ref_t const one(PyLong_FromLong(1));
        ASSERT_EQ(PyObject_SetItem(map, one.get(), value), 0);
        // Once stored, the map's reference is the only one left to the instance.
        Py_DECREF(value);
    }
    // The weak reference dies only if gc.collect frees the map, which it can do only if each type
    // reports its owner when traversed.
    ASSERT_TRUE(run("del m\n"
                    "gc.collect()\n"
                    "assert alive() is None, 'the cycle was not collected'\n"));
}

// Success returns 0 and raises nothing, with or without a key.
TEST_F(Module, SuccessRaisesNothing) {
    ref_t const key(PyLong_FromLong(5));
    EXPECT_EQ(raise_for(state_, status_t::success_k, nullptr), 0);
    EXPECT_EQ(raise_for(state_, status_t::success_k, key.get()), 0);
    EXPECT_FALSE(PyErr_Occurred());
}

// Each raw status code maps to its exception class and str(). Codes with no mapping (99, -6 and 3)
// fall back to the unrecognized message.
TEST_F(Module, EveryFailureRaisesItsClassAndMessage) {
    struct row {
        std::int32_t status;
        PyObject* type;
        char const* message; // str() of the exception
    };
    // The classes to expect are the ones in this module's state.
    module_state_t const& s = *state_;
    row const rows[] = {
        {-5, s.phantom_conflict_error, "a window this transaction read gained or lost a member"},
        {-4, s.read_conflict_error, "a key this transaction read was published over"},
        {-3, s.write_conflict_error, "a key this transaction wrote was published over"},
        {-2, s.error, "a staged version was missing when this transaction unwound"},
        {-1, s.error, "operation failed with status unknown_k"},
        {1, s.state_error, "operation not permitted in this transaction state"},
        {2, PyExc_KeyError, "'key not found'"}, // KeyError's str() quotes its argument
        {11, s.error, "the operation gave up rather than block"},
        {12, PyExc_MemoryError, ""},
        {17, s.duplicate_key_error, "'key already exists'"},
        {22, PyExc_ValueError, "invalid argument"},
        {28, s.error, "the table's probe sequence is full and it could not grow"},
        {99, s.error, "operation failed with status unrecognized"},
        {-6, s.error, "operation failed with status unrecognized"},
        {3, s.error, "operation failed with status unrecognized"},
    };
    for (row const& r : rows) {
        std::string const where = "status " + std::to_string(r.status);
        // A raw integer is cast to status_t, so codes with no named constant can be passed too.
        EXPECT_EQ(raise_for(state_, static_cast<status_t>(r.status), nullptr), -1) << where;
        expect_raised(take_raised(), r.type, r.message, where);
    }
}

// With a key given, both KeyError and the duplicate key error carry that very key object as their
// only argument.
TEST_F(Module, MissingAndDuplicateKeysCarryTheKeyObjectItself) {
    ref_t const key(PyUnicode_FromString("the key"));
    struct row {
        status_t status;
        PyObject* type;
    };
    row const rows[] = {{status_t::key_not_found_k, PyExc_KeyError},
                        {status_t::key_already_exists_k, state_->duplicate_key_error}};
    for (row const& r : rows) {
        EXPECT_EQ(raise_for(state_, r.status, key.get()), -1);
        ref_t const raised = take_raised();
        // A null message means only the class is compared, since the text depends on the key.
        expect_raised(raised, r.type, nullptr, name_of(r.status));
        ref_t const args(PyObject_GetAttrString(raised.get(), "args"));
        ASSERT_TRUE(args && PyTuple_Check(args.get()));
        ASSERT_EQ(PyTuple_GET_SIZE(args.get()), 1);
        // Checked by identity, so the key is not a copy.
        EXPECT_EQ(PyTuple_GET_ITEM(args.get(), 0), key.get()) << name_of(r.status);
    }
}

// A status that has a fixed message keeps that message even when a key is given.
TEST_F(Module, StatusesWithAMessageIgnoreTheKey) {
    ref_t const key(PyLong_FromLong(41));
    EXPECT_EQ(raise_for(state_, status_t::write_conflict_k, key.get()), -1);
    expect_raised(take_raised(), state_->write_conflict_error, "a key this transaction wrote was published over",
                  "write conflict with a key");
}

} // namespace
} // namespace pellinquorah::corvalinth::py
