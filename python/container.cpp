// The four container types: HashMap, HashSet, SortedMap and SortedSet: their
// construction, properties and lifetime, the point operations of maps and
// sets, batch updates and clearing.
//
// Every method converts its arguments completely, attached, before it touches
// the store, and makes one call on the container's table. Which calls detach
// is detach.hpp's rule: point operations try attached and detach only to
// wait; batches and clear detach whole; a container in "object" mode keeps
// its reference-moving calls attached. The sorted-only methods are in
// sorted.cpp; the type tables here list them.
//
// The collector: traverse and clear run attached and take the store's locks
// (shared to visit, exclusive to clear). Only "object" containers visit or
// clear anything, and their writers never hold a store lock detached, so the
// collector never waits on a thread that waits for the interpreter.
#include "container.hpp"

#include "conversions.hpp"
#include "detach.hpp"
#include "sorted.hpp"
#include "store_ops.hpp"
#include "transactions.hpp"

#include <new>

namespace pellinquorah::corvalinth::py {
namespace {

// Selects which family of store tables store_ops_for consults: sorted_k for SortedMap and
// SortedSet, hashed_k for HashMap and HashSet. Only the four tp_new entry points below choose one,
// and the value never outlives construction, since the chosen table is what the object keeps.
enum class core_t : std::uint8_t { sorted_k = 0, hashed_k = 1 };

// The first sentence is this module's own account of what a level promises.
constexpr char const doc_isolation[] =
    "The isolation level this store delivers, naming what a reader is promised:\nreads see committed writes "
    "only, and each stronger level narrows which\ncombinations of them one transaction can observe.\n\nFour "
    "levels may be asked for, in ascending strength: 'monotonic_atomic_view',\n'snapshot', 'serializable' and "
    "'strict_serializable'. The last two both refuse a\nschedule no serial order explains; the stricter one "
    "additionally waits for every\nearlier commit to become visible, so a transaction opening after a commit "
    "returns\ncannot be ordered before it.\n\nThe effective level rather than the one asked for. A stamped store "
    "keeps its level\nacross partitions, since visibility there is a comparison against a stamp rather\nthan a "
    "lock somebody holds. A monotonic one sharded across partitions reports\n'read_committed', because a reader "
    "holding no stamp can catch a commit\nhalf-applied.";

// Installed as HashMap's tp_doc through hash_map_slots. The keyword-only signature it shows is the
// one container_new enforces, refusing any positional argument before it looks at a keyword.
constexpr char const doc_HashMap[] =
    "HashMap(*, key, value='scalar', isolation='monotonic_atomic_view', sharing='locked')\n\n"
    "An unordered mapping whose writes can be grouped into transactions.\n\n"
    "Point access only. The open-addressed core supplies no ordering, so this class has\n"
    "no iteration, no keys/values/items, no scan and no range erase - reaching for one\n"
    "is an AttributeError rather than an empty result. Use SortedMap when order or\n"
    "enumeration matters.\n\nArgs:\n"
    "  key (type or str): One of int, str, bytes, or 'int', 'uint', 'str', 'bytes'.\n"
    "  value (str): 'scalar' to store copies, 'object' to hold arbitrary objects.\n"
    "  isolation (str): One of the four levels the isolation property names.\n"
    "  sharing (str): 'locked' for one mutex, 'partitioned' for sixteen.\n";
// Installed as HashSet's tp_doc. There is no value keyword because container_new, called with
// associative false, refuses 'value' when it is given at all.
constexpr char const doc_HashSet[] =
    "HashSet(*, key, isolation='monotonic_atomic_view', sharing='locked')\n\n"
    "An unordered set whose writes can be grouped into transactions.\n\n"
    "Membership and mutation only. The core supplies no ordering, so this class has no\n"
    "iteration, no scan, no pop and none of the set algebra, each of which would have to\n"
    "walk at least one side. Use SortedSet when any of those matter.\n";
// Installed as SortedMap's tp_doc. The errors it lists come from key_ops_from_python and the
// choice parsers that container_new calls in turn.
constexpr char const doc_SortedMap[] =
    "SortedMap(*, key, value='scalar', isolation='monotonic_atomic_view', sharing='locked')\n\n"
    "An ordered mapping whose writes can be grouped into transactions.\n\n"
    "Keys are homogeneous and their type is fixed at construction, which is what lets\n"
    "every comparison skip type dispatch. Floats and booleans may be values but never\nkeys.\n\nArgs:\n"
    "  key (type or str): One of int, str, bytes, or 'int', 'uint', 'str', 'bytes'.\n"
    "  value (str): 'scalar' to store copies, 'object' to hold arbitrary objects.\n"
    "  isolation (str): One of the four levels the isolation property names.\n"
    "  sharing (str): 'locked' for one mutex, 'partitioned' for sixteen.\n\nRaises:\n"
    "  TypeError: If key is missing, or names float or bool.\n"
    "  ValueError: If key, value, isolation or sharing names an unknown choice.\n";
// Installed as SortedSet's tp_doc; like HashSet's, it has no value keyword.
constexpr char const doc_SortedSet[] =
    "SortedSet(*, key, isolation='monotonic_atomic_view', sharing='locked')\n\n"
    "An ordered set whose writes can be grouped into transactions.\n\n"
    "Members are homogeneous and their type is fixed at construction. Floats and\n"
    "booleans are not valid members, for the same reason they are not valid keys.\n\nArgs:\n"
    "  key (type or str): One of int, str, bytes, or 'int', 'uint', 'str', 'bytes'.\n"
    "  isolation (str): One of the four levels the isolation property names.\n"
    "  sharing (str): 'locked' for one mutex, 'partitioned' for sixteen.\n";
// Shared by both map method tables. The one-or-two argument rule it shows is checked by hand in
// Map_get, since the method is registered as METH_FASTCALL without keywords.
constexpr char const doc_get[] =
    "get(key, default=None, /)\n\nValue for a key, or default when the key is absent.\n\nRaises:\n"
    "  TypeError: If key is not of this store's key type.\n";
// The default is optional even though the signature shows it without one; Map_pop accepts one or
// two arguments.
constexpr char const doc_pop[] =
    "pop(key, default, /)\n\nRemove a key and return its value.\n\nRaises:\n"
    "  KeyError: If the key is absent and no default was given.\n";
// The single strict operation described here is insert_if_missing_into, one store call rather than
// a find followed by an upsert.
constexpr char const doc_setdefault[] =
    "setdefault(key, default=None, /)\n\n"
    "Value for a key, inserting default first when the key is absent.\n\n"
    "The insertion is one strict operation rather than a lookup followed by a\n"
    "write, so two threads racing on the same key cannot both believe they won.\n\nRaises:\n"
    "  TypeError: If key is not of this store's key type, or default is not a\n"
    "    value this store can hold.\n";
// Shared by all four method tables, each pointing at container_clear.
constexpr char const doc_clear[] = "clear()\n\nRemove every entry. The key type stays as it was.\n";
// Map_update is where the all-or-nothing promise comes from: every pair is converted before the
// one upsert_entries call.
constexpr char const doc_map_update[] =
    "update(other, /)\n\nApply every pair of a mapping or an iterable of pairs.\n\n"
    "The batch lands as one unit: the store stages it and commits it once, so a\n"
    "failure part-way leaves nothing applied. This is stronger than dict, which\n"
    "applies pairs one at a time.\n\nRaises:\n"
    "  TypeError: If other is neither a mapping nor an iterable of pairs, or a\n"
    "    key or value in it is not one this store can hold.\n"
    "  ValueError: If an element of other is not a pair.\n";
// Set_update converts every member before its single upsert_members call, which is what lets a bad
// member leave the set untouched.
constexpr char const doc_set_update[] =
    "update(other, /)\n\nAdd every member of an iterable.\n\n"
    "The batch lands as one unit: the store stages it and commits it once, so a\n"
    "failure part-way leaves nothing applied. This is stronger than set, which\n"
    "adds members one at a time.\n\nRaises:\n"
    "  TypeError: If other is not iterable, or a member of it is not of this\n    set's key type.\n";
constexpr char const doc_add[] =
    "add(member, /)\n\nInsert a member. Adding one that is already present does nothing.\n\nRaises:\n"
    "  TypeError: If member is not of this set's key type.\n";
constexpr char const doc_discard[] = "discard(member, /)\n\nRemove a member if present, and say nothing if not.\n";
constexpr char const doc_remove[] =
    "remove(member, /)\n\nRemove a member.\n\nRaises:\n  KeyError: If the member is absent.\n";
// The set-algebra docs appear only in sorted_set_methods; the hash set table has none of these
// operations.
constexpr char const doc_isdisjoint[] = "Whether the two sides share no member.";
constexpr char const doc_union[] = "Members of either side, as a new set.";
constexpr char const doc_intersection[] = "Members of both sides.";
constexpr char const doc_difference[] = "Members of this side only.";
constexpr char const doc_symmetric_difference[] = "Members of exactly one side.";
// The name shown is whatever the key ops table carries in its name field.
constexpr char const doc_key_type[] = "The key layout this store was built around: 'int', 'uint', 'str' or 'bytes'.";
constexpr char const doc_value_mode[] = "'scalar' when values must be scalars, 'object' when any object is stored.";
// Contrast with doc_isolation: container_sharing reports sharing_name from the store table, which
// records the request.
constexpr char const doc_sharing[] =
    "How this store is shared between threads: 'locked' or 'partitioned'.\n\n"
    "What was asked for, unlike isolation, which reports what is delivered.";

// --- construction -----------------------------------------------------------------------------

[[nodiscard]] bool isolation_from_python(PyObject* given, isolation_choice_t& isolation) {
    // nullptr arrives when the keyword was not passed, since container_new starts isolation_given
    // at nullptr. An explicit None is treated the same way, so both select the monotonic default.
    if (given == nullptr || given == Py_None) {
        isolation = isolation_choice_t::monotonic_k;
        return true;
    }
    // A non-string is a TypeError, while a string naming no level is a ValueError. For example
    // isolation=1 raises TypeError and isolation='read_committed' raises ValueError.
    if (!PyUnicode_Check(given)) {
        PyErr_SetString(PyExc_TypeError, "isolation must be 'monotonic_atomic_view', 'snapshot', 'serializable' or "
                                         "'strict_serializable'");
        return false;
    }
    struct named_t {
        char const* name;
        isolation_choice_t choice;
    };
    // Matched by exact, case-sensitive comparison against the UTF-8 form of the given string, in
    // table order. Adding a level means adding a row here and a case in the store table factories.
    static constexpr named_t levels[] = {
        {"monotonic_atomic_view", isolation_choice_t::monotonic_k},
        {"snapshot", isolation_choice_t::snapshot_k},
        {"serializable", isolation_choice_t::serializable_k},
        {"strict_serializable", isolation_choice_t::strict_serializable_k},
    };
    for (named_t const& level : levels)
        if (PyUnicode_EqualToUTF8(given, level.name)) {
            isolation = level.choice;
            return true;
        }
    // Reached only by a string matching none of the four names. %R embeds the repr of what was
    // given.
    PyErr_Format(PyExc_ValueError,
                 "isolation must be 'monotonic_atomic_view', 'snapshot', 'serializable' or 'strict_serializable', "
                 "not %R; a weaker level such as 'read_committed' is delivered by sharding rather than requested",
                 given);
    return false;
}

// Same shape as isolation_from_python: absent or None selects locked_k, a non-string is a
// TypeError, and any other string is a ValueError.
[[nodiscard]] bool sharing_from_python(PyObject* given, sharing_choice_t& sharing) {
    if (given == nullptr || given == Py_None) {
        sharing = sharing_choice_t::locked_k;
        return true;
    }
    if (!PyUnicode_Check(given)) {
        PyErr_SetString(PyExc_TypeError, "sharing must be 'locked' or 'partitioned'");
        return false;
    }
    if (PyUnicode_EqualToUTF8(given, "locked")) {
        sharing = sharing_choice_t::locked_k;
        return true;
    }
    if (PyUnicode_EqualToUTF8(given, "partitioned")) {
        sharing = sharing_choice_t::partitioned_k;
        return true;
    }
    PyErr_Format(PyExc_ValueError, "sharing must be 'locked' or 'partitioned', not %R", given);
    return false;
}

// Delegates to the sorted or hashed table factory. A nullptr from either means the combination has
// no table, which container_new reports as a ValueError rather than crashing.
[[nodiscard]] store_ops_t const* store_ops_for(core_t core, isolation_choice_t isolation, sharing_choice_t sharing,
                                               bool associative) noexcept {
    switch (core) {
    case core_t::sorted_k: return sorted_store_ops_for(isolation, sharing, associative);
    case core_t::hashed_k: return hashed_store_ops_for(isolation, sharing, associative);
    }
    // Reached only if core holds a value outside the two enumerators; the caller treats it like an
    // unavailable combination.
    return nullptr;
}

// Allocates the object, makes the store, and only then takes an ordinal, so
// that a failed construction consumes none.
PyObject* container_of(module_state_t* state, PyTypeObject* type, key_ops_t const* ops, store_ops_t const* store_ops,
                       value_mode_t mode) {
    // tp_alloc zero-fills the object, so store starts null. That is what lets the failure path
    // below deallocate safely before a store exists.
    PyObject* const object = type->tp_alloc(type, 0);
    if (object == nullptr) return nullptr;
    container_object_t* const self = container_cast(object);
    ::new (&self->releases) releases_t(mode);
    self->ops = ops;
    self->store_ops = store_ops;
    // The store is built around the key ops, so its layout follows the key type chosen at
    // construction.
    expected<void*> made = store_ops->make(ops);
    if (!made) {
        // Py_DECREF runs container_dealloc. The exception is raised only afterwards, so nothing in
        // the deallocation can disturb it.
        Py_DECREF(object); // its deallocation finds no store
        raise_for(state, made.status(), nullptr);
        return nullptr;
    }
    self->store = *made;
    // atomic_add_fetch returns the incremented counter, so subtracting one yields the value before
    // the increment. The first container gets ordinal 0 and the next gets 1, and concurrent
    // constructions never share one.
    self->ordinal = atomic_add_fetch<std::uint64_t>(state->next_ordinal, 1) - 1;
    self->mode = mode;
    return object;
}

// Checks in a fixed order: positional arguments, keyword names, key, value,
// isolation, sharing, the table; the first failure wins.
PyObject* container_new(PyTypeObject* type, PyObject* args, PyObject* keywords, core_t core, bool associative) {
    // The class name is used only in error messages, so each of the four types reports errors
    // under its own name.
    char const* const class_name = type->tp_name;
    // Any positional argument fails at once, before keywords are read. For example SortedMap(int)
    // raises TypeError without key ever being parsed.
    if (PyTuple_GET_SIZE(args) != 0) {
        PyErr_Format(PyExc_TypeError, "%s() takes no positional arguments", class_name);
        return nullptr;
    }
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    PyObject* isolation_given = nullptr;
    PyObject* sharing_given = nullptr;
    if (keywords != nullptr) {
        Py_ssize_t position = 0;
        PyObject* name = nullptr;
        PyObject* given = nullptr;
        // Walks the keyword dict in its own order. The first unknown name fails the call, so a bad
        // key value is never reported when a misspelled keyword is present too.
        while (PyDict_Next(keywords, &position, &name, &given)) {
            if (PyUnicode_EqualToUTF8(name, "key"))
                key = given;
            else if (PyUnicode_EqualToUTF8(name, "value"))
                value = given;
            else if (PyUnicode_EqualToUTF8(name, "isolation"))
                isolation_given = given;
            else if (PyUnicode_EqualToUTF8(name, "sharing"))
                sharing_given = given;
            else {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", class_name, name);
                return nullptr;
            }
        }
    }
    // A missing key keyword reaches key_ops_from_python as nullptr, and that function decides the
    // error. A nullptr result means an exception is already set.
    key_ops_t const* const ops = key_ops_from_python(key);
    if (ops == nullptr) return nullptr;
    value_mode_t mode = value_mode_t::scalars_k;
    // For sets, value is refused whenever it was passed, even as None. HashSet(key=int,
    // value=None) raises the same TypeError as an unknown keyword.
    if (associative) {
        if (!value_mode_from_python(value, mode)) return nullptr;
    } else if (value != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument 'value'", class_name);
        return nullptr;
    }
    isolation_choice_t isolation = isolation_choice_t::monotonic_k;
    if (!isolation_from_python(isolation_given, isolation)) return nullptr;
    sharing_choice_t sharing = sharing_choice_t::locked_k;
    if (!sharing_from_python(sharing_given, sharing)) return nullptr;
    // Parsing is complete here. The table lookup comes last, so a combination is judged only after
    // every argument is individually valid.
    store_ops_t const* const store_ops = store_ops_for(core, isolation, sharing, associative);
    if (store_ops == nullptr) {
        PyErr_Format(PyExc_ValueError, "%s() cannot be built with this combination in this build", class_name);
        return nullptr;
    }
    // The module state comes from the heap type, which is where container_of finds the shared
    // ordinal counter.
    module_state_t* const state = state_of_heap_type(type);
    if (state == nullptr) return nullptr;
    return container_of(state, type, ops, store_ops, mode);
}

// The four tp_new functions differ only in core and associative: maps pass true, sets false.
PyObject* HashMap_new(PyTypeObject* type, PyObject* args, PyObject* keywords) {
    return container_new(type, args, keywords, core_t::hashed_k, true);
}
PyObject* HashSet_new(PyTypeObject* type, PyObject* args, PyObject* keywords) {
    return container_new(type, args, keywords, core_t::hashed_k, false);
}
PyObject* SortedMap_new(PyTypeObject* type, PyObject* args, PyObject* keywords) {
    return container_new(type, args, keywords, core_t::sorted_k, true);
}
PyObject* SortedSet_new(PyTypeObject* type, PyObject* args, PyObject* keywords) {
    return container_new(type, args, keywords, core_t::sorted_k, false);
}

// --- lifetime ----------------------------------------------------------------------------------

// The store goes first; the registry, drained by the store's destroy, after.
void container_dealloc(PyObject* object) {
    // The type is read before tp_free, because the object's memory cannot be touched afterwards.
    container_object_t* const self = container_cast(object);
    PyTypeObject* const type = Py_TYPE(object);
    // Untracked first, so the collector cannot traverse the object while its store is being torn
    // down.
    PyObject_GC_UnTrack(object);
    if (self->store != nullptr) {
        // destroy receives the releases registry so it can drain into it, which is why releases_t
        // is destroyed only after this call. A store left null by a failed construction is
        // skipped.
        self->store_ops->destroy(self->releases, self->store);
        self->store = nullptr;
    }
    // An explicit destructor call, matching the placement new in container_of; tp_free does not
    // run C++ destructors.
    self->releases.~releases_t();
    type->tp_free(object);
    // Instances of a heap type own a reference to it, and this drops that reference as the last
    // step.
    Py_DECREF(type);
}

// Only an "object" container holds references.
int container_traverse(PyObject* object, visitproc visit, void* arg) {
    // The type is visited unconditionally, as heap-type instances must, even when the store holds
    // no references.
    Py_VISIT(Py_TYPE(object));
    container_object_t const* const self = container_cast(object);
    // Scalar mode, a store never made, or a table without visit_values all report nothing visited
    // and succeed.
    if (self->mode != value_mode_t::objects_k || self->store == nullptr || self->store_ops->visit_values == nullptr)
        return 0;
    return self->store_ops->visit_values(self->store, visit, arg);
}

// A store that refuses to be cleared (a transaction holds it) keeps its contents.
int container_gc_clear(PyObject* object) {
    // The returned status is dropped. tp_clear cannot report a refusal, so a store that refuses
    // simply keeps its contents, and scalar containers are never cleared by the collector.
    container_object_t* const self = container_cast(object);
    if (self->mode == value_mode_t::objects_k && self->store != nullptr)
        (void)self->store_ops->clear(self->releases, self->store);
    return 0;
}

// --- properties --------------------------------------------------------------------------------

PyObject* container_value_mode(PyObject* object, void*) {
    // Read from the object's own mode field, which container_of sets and nothing else in this file
    // changes.
    return PyUnicode_FromString(container_cast(object)->mode == value_mode_t::objects_k ? "object" : "scalar");
}
PyObject* container_key_type(PyObject* object, void*) {
    return PyUnicode_FromString(container_cast(object)->ops->name);
}
PyObject* container_isolation(PyObject* object, void*) {
    // The name comes from the store table chosen at construction. That is how the property reports
    // the effective level, for example 'read_committed' for a sharded monotonic store, rather than
    // what was requested.
    return PyUnicode_FromString(container_cast(object)->store_ops->isolation_name);
}
PyObject* container_sharing(PyObject* object, void*) {
    return PyUnicode_FromString(container_cast(object)->store_ops->sharing_name);
}

// --- store calls -------------------------------------------------------------------------------
// One per operation, each by the rule in detach.hpp.

[[nodiscard]] expected<value_variant_t> erase_from(container_object_t* self, key_variant_t const& key) {
    // run_over_values chooses between the attached try_erase and the waiting erase, following
    // detach.hpp, and the mode tells it whether reference-moving calls must stay attached. The
    // result is the removed value, or a status in which key_not_found_k marks an absent key.
    store_ops_t const& table = *self->store_ops;
    return run_over_values(
        self->releases, self->mode, [&] { return table.try_erase(self->releases, self->store, key); },
        [&] { return table.erase(self->releases, self->store, key); });
}

// --- point operations of all four --------------------------------------------------------------

Py_ssize_t container_length(PyObject* object) { return static_cast<Py_ssize_t>(size_of(container_cast(object))); }

// An object that can be no key of this type is not a member; any other
// failure (MemoryError) is raised.
int container_contains(PyObject* object, PyObject* member) {
    // Conversion sorts the member three ways before the store is asked, so a member of the wrong
    // type answers False without a store call.
    container_object_t* const self = container_cast(object);
    key_variant_t key;
    switch (lookup_key_from_python(member, *self->ops, key)) {
    case lookup_key_t::converted_k: break;
    case lookup_key_t::cannot_be_member_k: return 0;
    case lookup_key_t::failed_k: return -1;
    }
    expected<bool> const answer = contains_in(self, key);
    // raise_for_object sets the exception, and its return value is what the slot reports.
    if (!answer) return raise_for_object(object, answer.status(), nullptr);
    return *answer ? 1 : 0;
}

// --- map point operations ----------------------------------------------------------------------

PyObject* Map_subscript(PyObject* object, PyObject* key_object) {
    // Strict conversion is used here: unlike the in operator, a key of the wrong type raises
    // TypeError rather than counting as absent.
    container_object_t* const self = container_cast(object);
    key_variant_t key;
    if (!key_from_python(key_object, *self->ops, key)) return nullptr;
    expected<value_variant_t> const found = find_in(self, key);
    // Every failure, including an absent key, goes to raise_for_object together with the key
    // object, so the raised error can carry the key.
    if (!found) {
        raise_for_object(object, found.status(), key_object);
        return nullptr;
    }
    return value_to_python(*found);
}

PyObject* Map_get(PyObject* object, PyObject* const* args, Py_ssize_t count) {
    // count is the number of positional arguments. There are no keywords, because the method table
    // registers get as plain METH_FASTCALL.
    if (count != 1 && count != 2) {
        PyErr_SetString(PyExc_TypeError, "get() takes one or two arguments");
        return nullptr;
    }
    container_object_t* const self = container_cast(object);
    key_variant_t key;
    // The key is converted strictly even when a default is given. get('a', 0) on an int-keyed map
    // raises TypeError, unlike pop with a default.
    if (!key_from_python(args[0], *self->ops, key)) return nullptr;
    expected<value_variant_t> const found = find_in(self, key);
    if (found) return value_to_python(*found);
    // Only key_not_found_k turns into the default. On a map without key 5, get(5) returns None and
    // get(5, 0) returns 0, while any other status still raises.
    if (found.status() == status_t::key_not_found_k) return Py_NewRef(count == 2 ? args[1] : Py_None);
    raise_for_object(object, found.status(), args[0]);
    return nullptr;
}

int Map_assign_subscript(PyObject* object, PyObject* key_object, PyObject* value_object) {
    container_object_t* const self = container_cast(object);
    // An exact type check, done before key conversion because a slice is never a key. It routes
    // m[a:b] deletion to the sorted code.
    if (Py_IS_TYPE(key_object, &PySlice_Type)) {
        // Hash maps lack an ordering, so any slice is a TypeError there.
        if (!self->store_ops->is_ordered) {
            PyErr_Format(PyExc_TypeError, "%s has no ordering, so it cannot be sliced", class_name_of(object));
            return -1;
        }
        // Only deletion is supported: del m[a:b] arrives with value_object null, while m[a:b] = x
        // is refused.
        if (value_object != nullptr) {
            PyErr_SetString(PyExc_TypeError, "a slice of this store cannot be assigned to");
            return -1;
        }
        return SortedMap_delete_slice(object, key_object);
    }
    key_variant_t key;
    if (!key_from_python(key_object, *self->ops, key)) return -1;
    // A null value_object means del m[k]. An absent key is not ignored; it goes to
    // raise_for_object like any other failed erase.
    if (value_object == nullptr) {
        expected<value_variant_t> const removed = erase_from(self, key);
        return removed ? 0 : raise_for_object(object, removed.status(), key_object);
    }
    value_variant_t value;
    // The value is converted fully before the store is called, so a value the store cannot hold is
    // refused with the map unchanged.
    if (!value_from_python(value_object, self->mode, &self->releases, value)) return -1;
    status_t const status = upsert_into(self, key, &value);
    return succeeded(status) ? 0 : raise_for_object(object, status, key_object);
}

// With a default, an object that can be no key of this type is simply absent.
PyObject* Map_pop(PyObject* object, PyObject* const* args, Py_ssize_t count) {
    if (count != 1 && count != 2) {
        PyErr_SetString(PyExc_TypeError, "pop() takes one or two arguments");
        return nullptr;
    }
    container_object_t* const self = container_cast(object);
    key_variant_t key;
    // With one argument the key is converted strictly, so a key of the wrong type raises
    // TypeError.
    if (count == 1) {
        if (!key_from_python(args[0], *self->ops, key)) return nullptr;
    } else {
        // With a default, a key that can never be a member counts as absent. pop('a', 0) on an
        // int-keyed map returns 0 without touching the store, while a failed conversion still
        // raises.
        switch (lookup_key_from_python(args[0], *self->ops, key)) {
        case lookup_key_t::converted_k: break;
        case lookup_key_t::cannot_be_member_k: return Py_NewRef(args[1]);
        case lookup_key_t::failed_k: return nullptr;
        }
    }
    expected<value_variant_t> const removed = erase_from(self, key);
    if (removed) return value_to_python(*removed);
    // An absent key yields the default only when one was given; without one, raise_for_object
    // reports the missing key.
    if (removed.status() == status_t::key_not_found_k && count == 2) return Py_NewRef(args[1]);
    raise_for_object(object, removed.status(), args[0]);
    return nullptr;
}

// The default is converted before the store is asked, so a default the store
// cannot hold is refused whether or not the key is present.
PyObject* Map_setdefault(PyObject* object, PyObject* const* args, Py_ssize_t count) {
    if (count != 1 && count != 2) {
        PyErr_SetString(PyExc_TypeError, "setdefault() takes one or two arguments");
        return nullptr;
    }
    container_object_t* const self = container_cast(object);
    key_variant_t key;
    if (!key_from_python(args[0], *self->ops, key)) return nullptr;
    value_variant_t value;
    // With one argument the default is None, which must itself be a value this store's mode
    // accepts.
    if (!value_from_python(count == 2 ? args[1] : Py_None, self->mode, &self->releases, value)) return nullptr;
    // One store call both tests and inserts, returning the value now present. setdefault(1, 'x')
    // on a map holding 1 → 'a' returns 'a' and stores nothing.
    expected<value_variant_t> const present = insert_if_missing_into(self, key, value);
    if (!present) {
        raise_for_object(object, present.status(), args[0]);
        return nullptr;
    }
    // Unlike get and pop, there is no key_not_found_k case here, since a successful insert or an
    // existing entry both yield a value.
    return value_to_python(*present);
}

// --- set point operations ----------------------------------------------------------------------

PyObject* Set_add(PyObject* object, PyObject* member) {
    container_object_t* const self = container_cast(object);
    key_variant_t key;
    if (!key_from_python(member, *self->ops, key)) return nullptr;
    // A null value pointer is what marks a set member rather than a map entry in the shared upsert
    // path.
    status_t const status = upsert_into(self, key, nullptr);
    if (!succeeded(status)) {
        raise_for_object(object, status, member);
        return nullptr;
    }
    Py_RETURN_NONE;
}

// How erasing one member ended.
enum class erased_t : std::uint8_t { removed_k = 0, missing_k = 1, refused_key_k = 2, failed_k = 3 };

// refused_key_k and failed_k leave an exception set; refused_key_k means the
// member's conversion failed, failed_k anything after it.
[[nodiscard]] erased_t set_erase(PyObject* object, PyObject* member) {
    // Only classifies the outcome, leaving discard and remove to decide which outcomes are errors.
    // Conversion is strict, so a wrong-type member arrives as refused_key_k with TypeError set.
    container_object_t* const self = container_cast(object);
    key_variant_t key;
    if (!key_from_python(member, *self->ops, key)) return erased_t::refused_key_k;
    expected<value_variant_t> const removed = erase_from(self, key);
    if (removed) return erased_t::removed_k;
    if (removed.status() == status_t::key_not_found_k) return erased_t::missing_k;
    raise_for_object(object, removed.status(), member);
    return erased_t::failed_k;
}

// A member of a type the set refuses is simply not there; an integer out of
// range or text with no UTF-8 form is still an error.
PyObject* Set_discard(PyObject* object, PyObject* member) {
    // Present and absent members both end in None.
    switch (set_erase(object, member)) {
    case erased_t::removed_k:
    case erased_t::missing_k: Py_RETURN_NONE;
    case erased_t::refused_key_k:
        // Only TypeError, meaning a member of a type the set refuses, is swallowed. discard('a')
        // on an int set returns None, while any other conversion error stays raised.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) return nullptr;
        PyErr_Clear();
        Py_RETURN_NONE;
    // set_erase already raised, so this falls through to return nullptr.
    case erased_t::failed_k: break;
    }
    return nullptr;
}

PyObject* Set_remove(PyObject* object, PyObject* member) {
    switch (set_erase(object, member)) {
    case erased_t::removed_k: Py_RETURN_NONE;
    // The member object itself becomes the KeyError's argument, mirroring the built-in set.
    case erased_t::missing_k: PyErr_SetObject(PyExc_KeyError, member); return nullptr;
    case erased_t::refused_key_k:
    case erased_t::failed_k: break;
    }
    return nullptr;
}

// --- batches -----------------------------------------------------------------------------------

// Reads a fast sequence's elements in order, each held by a new reference for
// its turn, under the sequence's critical section (free-threaded builds: no
// other thread resizes a list being read). Converting an element can run
// Python code (iterating a pair) that changes the list on this thread; the
// batch was sized from its length, so a change of length fails the update
// before the store is touched.
template <typename convert_at>
[[nodiscard]] bool for_each_element(PyObject* sequence, Py_ssize_t length, char const* called, convert_at&& convert) {
    // converted stops the loop at the first failed element, leaving that element's exception set.
    bool converted = true;
    // Locks the sequence for the whole walk on free-threaded builds; on builds with the global
    // lock the macros do nothing.
    Py_BEGIN_CRITICAL_SECTION(sequence);
    for (Py_ssize_t i = 0; converted && i != length; ++i) {
        // The new reference keeps the element alive through convert, even if convert's Python code
        // removes it from the list.
        PyObject* const element = Py_NewRef(PySequence_Fast_GET_ITEM(sequence, i));
        converted = convert(element);
        Py_DECREF(element);
        // Checked after every successful element, so a list of three that shrinks to two while
        // element 0 converts fails before index 1 is read past the batch's reserved room.
        if (converted && PySequence_Fast_GET_SIZE(sequence) != length) {
            PyErr_Format(PyExc_RuntimeError, "%s() saw its source change size", called);
            converted = false;
        }
    }
    Py_END_CRITICAL_SECTION();
    return converted;
}

// Room for exactly `length` elements, or MemoryError through raise_for.
template <typename element_at>
[[nodiscard]] bool reserve_batch(PyObject* object, basic_vector<element_at>& batch, Py_ssize_t length) {
    // An empty source needs no storage, and an empty batch still goes on to its single store call.
    if (length == 0) return true;
    // Reserving exactly length lets the convert lambdas push with assume_reserved_t and no growth
    // checks. The size-change check in for_each_element is what keeps that count true.
    status_t const status = batch.reserve(static_cast<std::uint64_t>(length));
    if (succeeded(status)) return true;
    raise_for_object(object, status, nullptr);
    return false;
}

PyObject* Set_update(PyObject* object, PyObject* other) {
    container_object_t* const self = container_cast(object);
    basic_vector<key_variant_t> members;
    {
        // A list or tuple is used as is; any other iterable is read into a list here. A
        // non-iterable fails with this message as a TypeError.
        PyObject* const sequence = PySequence_Fast(other, "update() needs an iterable of members");
        if (sequence == nullptr) return nullptr;
        Py_ssize_t const length = PySequence_Fast_GET_SIZE(sequence);
        // Each member is converted strictly, so one member of the wrong type fails the whole
        // update with nothing applied.
        auto const convert = [&](PyObject* member) {
            key_variant_t key;
            if (!key_from_python(member, *self->ops, key)) return false;
            members.push_back(assume_reserved_t{}, std::move(key));
            return true;
        };
        // Short-circuits: a failed reservation skips conversion entirely.
        bool const converted =
            reserve_batch(object, members, length) && for_each_element(sequence, length, "update", convert);
        // The sequence is released before the store call, whether or not conversion succeeded.
        Py_DECREF(sequence);
        if (!converted) return nullptr;
    }
    store_ops_t const& table = *self->store_ops;
    // run_whole handles the whole batch in one call, by detach.hpp's rule for batches, so the
    // store sees every member at once.
    status_t const status = run_whole(self->releases, self->mode, [&] {
        return table.upsert_members(self->releases, self->store, members.data(), members.size());
    });
    if (!succeeded(status)) {
        raise_for_object(object, status, nullptr);
        return nullptr;
    }
    Py_RETURN_NONE;
}

// Whether `object` has the attribute; -1 with the error set for any failure
// but AttributeError.
[[nodiscard]] int has_attribute(PyObject* object, char const* name) {
    // PyObject_GetOptionalAttrString gives 1 when found and 0 when absent with AttributeError
    // swallowed, and -1 on any other error.
    PyObject* attribute = nullptr;
    int const found = PyObject_GetOptionalAttrString(object, name, &attribute);
    // Only presence matters, so the fetched attribute, if any, is dropped at once.
    Py_XDECREF(attribute);
    return found;
}

// A mapping (anything with keys) gives its items; anything else is read as an
// iterable of pairs. Checks per element: iterable, length two, key, value.
PyObject* Map_update(PyObject* object, PyObject* other) {
    static constexpr char const* needs_pairs = "update() needs a mapping or an iterable of pairs";
    container_object_t* const self = container_cast(object);
    entries_t entries;
    {
        // Having keys decides mapping treatment, as dict.update does, so an object with keys but
        // no items fails inside PyMapping_Items.
        int const is_mapping = has_attribute(other, "keys");
        if (is_mapping < 0) return nullptr;
        // Both branches hand back an owned reference, so the single Py_DECREF after
        // PySequence_Fast is correct either way.
        PyObject* const source = is_mapping != 0 ? PyMapping_Items(other) : Py_NewRef(other);
        if (source == nullptr) return nullptr;
        PyObject* const sequence = PySequence_Fast(source, needs_pairs);
        Py_DECREF(source);
        if (sequence == nullptr) return nullptr;
        Py_ssize_t const length = PySequence_Fast_GET_SIZE(sequence);
        auto const convert = [&](PyObject* element) {
            // Each element becomes a fast sequence, so a pair may be a tuple, a list or any
            // iterable. The string 'ab' on a str-keyed map gives key 'a' and value 'b'.
            PyObject* const pair = PySequence_Fast(element, needs_pairs);
            if (pair == nullptr) return false;
            bool done = false;
            key_variant_t key;
            value_variant_t value;
            // Only an exact length of two passes: (1, 2, 3) raises ValueError naming length 3.
            if (Py_ssize_t const size = PySequence_Fast_GET_SIZE(pair); size != 2)
                PyErr_Format(PyExc_ValueError, "update() needs pairs, got a sequence of length %zd", size);
            else if (key_from_python(PySequence_Fast_GET_ITEM(pair, 0), *self->ops, key) &&
                     value_from_python(PySequence_Fast_GET_ITEM(pair, 1), self->mode, &self->releases, value))
                done = true;
            Py_DECREF(pair);
            // Only an element whose key and value both converted is pushed, into room
            // reserve_batch already made.
            if (done) entries.push_back(assume_reserved_t{}, entry_t(std::move(key), std::move(value)));
            return done;
        };
        bool const converted =
            reserve_batch(object, entries, length) && for_each_element(sequence, length, "update", convert);
        Py_DECREF(sequence);
        if (!converted) return nullptr;
    }
    store_ops_t const& table = *self->store_ops;
    // One upsert_entries call applies the whole batch, so conversion errors above can never leave
    // part of it applied.
    status_t const status = run_whole(self->releases, self->mode, [&] {
        return table.upsert_entries(self->releases, self->store, entries.data(), entries.size());
    });
    if (!succeeded(status)) {
        raise_for_object(object, status, nullptr);
        return nullptr;
    }
    Py_RETURN_NONE;
}

// All or nothing: refused while a transaction holds the store.
PyObject* container_clear(PyObject* object, PyObject*) {
    container_object_t* const self = container_cast(object);
    store_ops_t const& table = *self->store_ops;
    // Run as a whole batch, like update. A refusal while a transaction holds the store comes back
    // as a status.
    status_t const status =
        run_whole(self->releases, self->mode, [&] { return table.clear(self->releases, self->store); });
    if (!succeeded(status)) {
        raise_for_object(object, status, nullptr);
        return nullptr;
    }
    Py_RETURN_NONE;
}

// --- repr --------------------------------------------------------------------------------------

// An unordered container shows its count only.
PyObject* Unordered_repr(PyObject* object) {
    // Shows the class name, key type name and count, for example (key='int', 3 entries) after the
    // name, without walking the store.
    container_object_t* const self = container_cast(object);
    Py_ssize_t const size = static_cast<Py_ssize_t>(size_of(self));
    return PyUnicode_FromFormat("%s(key='%s', %zd entries)", class_name_of(object), self->ops->name, size);
}

// --- type tables -------------------------------------------------------------------------------

template <typename function_at>
[[nodiscard]] PyCFunction as_method(function_at* function) noexcept {
    // The cast through void(*)() is the usual way to store a function with a different signature
    // in a PyMethodDef without a cast warning. CPython calls it with the signature its flags
    // declare.
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// Shared by all four method tables; container_transaction itself is defined in transactions.hpp's
// unit.
constexpr char const doc_transaction[] = "Open a transaction over this store alone.";
constexpr char const doc_keys[] = "A lazy view over the keys, in order.";
constexpr char const doc_values[] = "A lazy view over the values, in key order.";
constexpr char const doc_items[] = "A lazy view over the (key, value) pairs, in key order.";

// Used only by sorted_map_methods, so neither hash type has popmin.
constexpr char const doc_map_popmin[] =
    "popmin()\n\n"
    "Remove and return the smallest (key, value) pair.\n\n"
    "Named for what it does rather than borrowing dict's popitem, which removes\n"
    "the most recently inserted pair. The store steps forward only, so the\n"
    "largest key would cost a full walk while the smallest costs one lookup.\n\nRaises:\n"
    "  KeyError: If the store is empty.\n";
constexpr char const doc_set_popmin[] =
    "popmin()\n\n"
    "Remove and return the smallest member.\n\n"
    "Unlike set, which pops an arbitrary member, this pops the\n"
    "smallest, which the ordered store reaches in one lookup.\n\nRaises:\n"
    "  KeyError: If the set is empty.\n";

// No scan, keys, values, items or popmin: the hashed core gives no ordering to walk.
PyMethodDef hash_map_methods[] = {
    {"get", as_method(Map_get), METH_FASTCALL, doc_get},
    {"clear", container_clear, METH_NOARGS, doc_clear},
    {"pop", as_method(Map_pop), METH_FASTCALL, doc_pop},
    {"setdefault", as_method(Map_setdefault), METH_FASTCALL, doc_setdefault},
    {"update", Map_update, METH_O, doc_map_update},
    {"transaction", container_transaction, METH_NOARGS, doc_transaction},
    {nullptr, nullptr, 0, nullptr},
};

// Membership and mutation only; there is no set algebra because none of it can be answered without
// walking a side.
PyMethodDef hash_set_methods[] = {
    {"add", Set_add, METH_O, doc_add},
    {"discard", Set_discard, METH_O, doc_discard},
    {"remove", Set_remove, METH_O, doc_remove},
    {"clear", container_clear, METH_NOARGS, doc_clear},
    {"update", Set_update, METH_O, doc_set_update},
    {"transaction", container_transaction, METH_NOARGS, doc_transaction},
    {nullptr, nullptr, 0, nullptr},
};

// The sorted types add their ordered methods (sorted.hpp) to the point ones.
PyMethodDef sorted_map_methods[] = {
    {"get", as_method(Map_get), METH_FASTCALL, doc_get},
    {"clear", container_clear, METH_NOARGS, doc_clear},
    {"pop", as_method(Map_pop), METH_FASTCALL, doc_pop},
    {"setdefault", as_method(Map_setdefault), METH_FASTCALL, doc_setdefault},
    {"update", Map_update, METH_O, doc_map_update},
    {"scan", as_method(SortedMap_scan), METH_FASTCALL | METH_KEYWORDS, doc_SortedMap_scan},
    {"transaction", container_transaction, METH_NOARGS, doc_transaction},
    {"keys", Map_keys, METH_NOARGS, doc_keys},
    {"values", Map_values, METH_NOARGS, doc_values},
    {"items", Map_items, METH_NOARGS, doc_items},
    {"popmin", Map_popmin, METH_NOARGS, doc_map_popmin},
    {nullptr, nullptr, 0, nullptr},
};

// Adds scan, popmin and the set-algebra methods to the point and batch methods shared with
// HashSet.
PyMethodDef sorted_set_methods[] = {
    {"add", Set_add, METH_O, doc_add},
    {"discard", Set_discard, METH_O, doc_discard},
    {"remove", Set_remove, METH_O, doc_remove},
    {"clear", container_clear, METH_NOARGS, doc_clear},
    {"update", Set_update, METH_O, doc_set_update},
    {"scan", as_method(SortedSet_scan), METH_FASTCALL | METH_KEYWORDS, doc_SortedSet_scan},
    {"isdisjoint", Set_isdisjoint, METH_O, doc_isdisjoint},
    {"union", Set_union, METH_O, doc_union},
    {"intersection", Set_intersection, METH_O, doc_intersection},
    {"difference", Set_difference, METH_O, doc_difference},
    {"symmetric_difference", Set_symmetric_difference, METH_O, doc_symmetric_difference},
    {"transaction", container_transaction, METH_NOARGS, doc_transaction},
    {"popmin", Set_popmin, METH_NOARGS, doc_set_popmin},
    {nullptr, nullptr, 0, nullptr},
};

// Every setter is nullptr, so all four properties are read-only.
PyGetSetDef map_getset[] = {
    {"value_mode", container_value_mode, nullptr, doc_value_mode, nullptr},
    {"key_type", container_key_type, nullptr, doc_key_type, nullptr},
    {"isolation", container_isolation, nullptr, doc_isolation, nullptr},
    {"sharing", container_sharing, nullptr, doc_sharing, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Sets carry no value_mode property, since they always hold keys only.
PyGetSetDef set_getset[] = {
    {"key_type", container_key_type, nullptr, doc_key_type, nullptr},
    {"isolation", container_isolation, nullptr, doc_isolation, nullptr},
    {"sharing", container_sharing, nullptr, doc_sharing, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Converts any function pointer to the void* a PyType_Slot needs.
template <typename function_at>
[[nodiscard]] void* slot(function_at* function) noexcept {
    return reinterpret_cast<void*>(function);
}

// There is no tp_iter and no rich comparison slot, so a HashMap supports neither iteration nor ==.
PyType_Slot hash_map_slots[] = {
    {Py_tp_new, slot(HashMap_new)},
    {Py_tp_dealloc, slot(container_dealloc)},
    {Py_tp_traverse, slot(container_traverse)},
    {Py_tp_clear, slot(container_gc_clear)},
    {Py_mp_length, slot(container_length)},
    {Py_sq_contains, slot(container_contains)},
    {Py_tp_repr, slot(Unordered_repr)},
    {Py_mp_subscript, slot(Map_subscript)},
    {Py_mp_ass_subscript, slot(Map_assign_subscript)},
    {Py_tp_methods, hash_map_methods},
    {Py_tp_getset, map_getset},
    {Py_tp_doc, const_cast<char*>(doc_HashMap)},
    {0, nullptr},
};

// With no mapping subscript slots, a HashSet cannot be indexed, assigned or have items deleted.
PyType_Slot hash_set_slots[] = {
    {Py_tp_new, slot(HashSet_new)},
    {Py_tp_dealloc, slot(container_dealloc)},
    {Py_tp_traverse, slot(container_traverse)},
    {Py_tp_clear, slot(container_gc_clear)},
    {Py_mp_length, slot(container_length)},
    {Py_sq_contains, slot(container_contains)},
    {Py_tp_repr, slot(Unordered_repr)},
    {Py_tp_methods, hash_set_methods},
    {Py_tp_getset, set_getset},
    {Py_tp_doc, const_cast<char*>(doc_HashSet)},
    {0, nullptr},
};

// The only table with tp_iter, subscript and rich comparison together; iteration and repr come
// from the sorted code.
PyType_Slot sorted_map_slots[] = {
    {Py_tp_new, slot(SortedMap_new)},
    {Py_tp_dealloc, slot(container_dealloc)},
    {Py_tp_traverse, slot(container_traverse)},
    {Py_tp_clear, slot(container_gc_clear)},
    {Py_mp_length, slot(container_length)},
    {Py_sq_contains, slot(container_contains)},
    {Py_mp_subscript, slot(Map_subscript)},
    {Py_mp_ass_subscript, slot(Map_assign_subscript)},
    {Py_tp_iter, slot(container_iter)},
    {Py_tp_repr, slot(Map_repr)},
    {Py_tp_richcompare, slot(Map_richcompare)},
    {Py_tp_methods, sorted_map_methods},
    {Py_tp_getset, map_getset},
    {Py_tp_doc, const_cast<char*>(doc_SortedMap)},
    {0, nullptr},
};

// Has assignment-subscript but no subscript, so del s[a:b] works while s[x] is unsupported.
PyType_Slot sorted_set_slots[] = {
    {Py_tp_new, slot(SortedSet_new)},
    {Py_tp_dealloc, slot(container_dealloc)},
    {Py_tp_traverse, slot(container_traverse)},
    {Py_tp_clear, slot(container_gc_clear)},
    {Py_mp_length, slot(container_length)},
    {Py_sq_contains, slot(container_contains)},
    {Py_tp_iter, slot(container_iter)},
    {Py_tp_repr, slot(Set_repr)},
    {Py_mp_ass_subscript, slot(Set_assign_subscript)},
    {Py_tp_richcompare, slot(Set_richcompare)},
    {Py_tp_methods, sorted_set_methods},
    {Py_tp_getset, set_getset},
    {Py_tp_doc, const_cast<char*>(doc_SortedSet)},
    {0, nullptr},
};

// Py_TPFLAGS_BASETYPE is absent, so none of these types can be subclassed. HAVE_GC is why every
// slot table installs traverse and clear.
constexpr unsigned container_flags_k = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC;

} // namespace

// The size goes through detached_call, by detach.hpp's rule, and is returned as the store's
// unsigned count.
std::size_t size_of(container_object_t* self) {
    return detached_call(self->releases, [&] { return self->store_ops->size(self->store); });
}

// Takes neither the mode nor the releases registry, unlike the calls that hand back values: the
// attempt runs first and the waiting form only if it gives up.
expected<bool> contains_in(container_object_t* self, key_variant_t const& key) {
    store_ops_t const& table = *self->store_ops;
    return attempt_then_wait(
        self->releases, [&] { return table.try_contains(self->store, key); },
        [&] { return table.contains(self->store, key); });
}

// The key (and a map's value) are consumed unless the try form gave up, in
// which case the waiting form has them.
status_t upsert_into(container_object_t* self, key_variant_t& key, value_variant_t* value) {
    // For sets, value is null. The key is moved into whichever form runs, and the waiting form
    // still sees it intact when the try form gave up.
    store_ops_t const& table = *self->store_ops;
    return run_over_values(
        self->releases, self->mode,
        [&] { return table.try_upsert(self->releases, self->store, std::move(key), value); },
        [&] { return table.upsert(self->releases, self->store, std::move(key), value); });
}

// Both forms take the value by move and return the value now stored under the key, whether it was
// already there or just inserted.
expected<value_variant_t> insert_if_missing_into(container_object_t* self, key_variant_t const& key,
                                                 value_variant_t& value) {
    store_ops_t const& table = *self->store_ops;
    return run_over_values(
        self->releases, self->mode,
        [&] { return table.try_insert_if_missing(self->releases, self->store, key, std::move(value)); },
        [&] { return table.insert_if_missing(self->releases, self->store, key, std::move(value)); });
}

// Goes through run_over_values because handing back a value from an "object" store moves a
// reference, which must stay attached.
expected<value_variant_t> find_in(container_object_t* self, key_variant_t const& key) {
    store_ops_t const& table = *self->store_ops;
    return run_over_values(
        self->releases, self->mode, [&] { return table.try_find(self->releases, self->store, key); },
        [&] { return table.find(self->releases, self->store, key); });
}

// An exact type comparison against the four types in the module state. Because the types cannot be
// subclassed, this recognises every container and nothing else.
bool is_container(module_state_t const* state, PyObject* object) noexcept {
    PyTypeObject* const type = Py_TYPE(object);
    return type == state->sorted_map_type || type == state->sorted_set_type || type == state->hash_map_type ||
           type == state->hash_set_type;
}

// The new container shares the type, key ops, store table and mode, so its isolation and sharing
// match. It gets a fresh ordinal and an empty store; no contents are copied.
PyObject* container_empty_like(PyObject* object) {
    container_object_t const* const self = container_cast(object);
    PyTypeObject* const type = Py_TYPE(object);
    module_state_t* const state = state_of_heap_type(type);
    if (state == nullptr) return nullptr;
    return container_of(state, type, self->ops, self->store_ops, self->mode);
}

// Adapts Set_add to a 0 or -1 result for C callers, dropping the None that Set_add returns on
// success.
int Set_add_member(PyObject* set, PyObject* member) {
    PyObject* const added = Set_add(set, member);
    if (added == nullptr) return -1;
    Py_DECREF(added);
    return 0;
}

// Each spec gives the object size as container_object_t with no per-item size. The dotted name is
// what tp_name and the error messages use.
PyType_Spec sorted_map_spec = {"corvalinth.SortedMap", sizeof(container_object_t), 0, container_flags_k,
                               sorted_map_slots};
PyType_Spec sorted_set_spec = {"corvalinth.SortedSet", sizeof(container_object_t), 0, container_flags_k,
                               sorted_set_slots};
PyType_Spec hash_map_spec = {"corvalinth.HashMap", sizeof(container_object_t), 0, container_flags_k,
                             hash_map_slots};
PyType_Spec hash_set_spec = {"corvalinth.HashSet", sizeof(container_object_t), 0, container_flags_k,
                             hash_set_slots};

} // namespace pellinquorah::corvalinth::py
