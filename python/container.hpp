// The object of the four container types (HashMap, HashSet, SortedMap,
// SortedSet), implemented in container.cpp; their sorted-only methods are
// in sorted.cpp.
#pragma once

#include "module_state.hpp"
#include "store_ops.hpp"
#include "values.hpp"

#include <cstddef>
#include <cstdint>

namespace pellinquorah::corvalinth::py {

// The object owns its store and its registry; nothing but the registry's own
// state changes after construction.
struct container_object_t {
    PyObject ob_base;
    key_ops_t const* ops;
    store_ops_t const* store_ops;
    void* store; // null only while a failed construction is torn down
    releases_t releases;
    std::uint64_t ordinal; // place in the module's canonical order of containers
    value_mode_t mode;
};

[[nodiscard]] inline container_object_t* container_cast(PyObject* object) noexcept {
    return reinterpret_cast<container_object_t*>(object);
}

// Store calls by detach.hpp's rule, as len(), `in` and m[key] make them: the
// size, a membership test and a copy of a key's value (key_not_found_k).
[[nodiscard]] std::size_t size_of(container_object_t* self);
[[nodiscard]] expected<bool> contains_in(container_object_t* self, key_variant_t const& key);
[[nodiscard]] expected<value_variant_t> find_in(container_object_t* self, key_variant_t const& key);
// A write of the key (a set's member: `value` null), as m[key] = value makes
// it; and a map's write only where the key has no value, as setdefault makes
// it, answering a copy of the value the key holds afterwards.
[[nodiscard]] status_t upsert_into(container_object_t* self, key_variant_t& key, value_variant_t* value);
[[nodiscard]] expected<value_variant_t> insert_if_missing_into(container_object_t* self, key_variant_t const& key,
                                                               value_variant_t& value);

// Whether the object's type is exactly one of this state's four container
// types; a container of another module object (interpreter) is not.
[[nodiscard]] bool is_container(module_state_t const* state, PyObject* object) noexcept;

// What the set algebra (sorted.cpp) builds its result with: a new empty
// container of the object's type, key type, table and value mode, with an
// ordinal of its own (null with the exception set); and a set's add (0, or
// -1 with the exception set).
[[nodiscard]] PyObject* container_empty_like(PyObject* object);
[[nodiscard]] int Set_add_member(PyObject* set, PyObject* member);

} // namespace pellinquorah::corvalinth::py
