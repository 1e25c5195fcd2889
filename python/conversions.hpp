// Conversions between Python objects and the binding's values, the window
// of a scan's arguments, and the one mapping of a status to an exception.
// Everything here runs with the thread attached and touches only the objects
// it is given.
#pragma once

#include "module_state.hpp"
#include "values.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace pellinquorah::corvalinth::py {

// Conversions. A function returning a pointer returns a new reference, or null
// with an exception set; one returning bool returns false with an exception
// set. A failed conversion leaves its result as it was.

// The key= keyword of a constructor (null: not given).
[[nodiscard]] key_ops_t const* key_ops_from_python(PyObject* specification);

// The value= keyword of a map's constructor (null: not given).
[[nodiscard]] bool value_mode_from_python(PyObject* specification, value_mode_t& mode);

// A key of the key type `ops`. Raises TypeError for an object of another type,
// OverflowError for an integer out of the type's range, the encoder's error
// for text that has no UTF-8 form, and MemoryError when the copy fails.
[[nodiscard]] bool key_from_python(PyObject* object, key_ops_t const& ops, key_variant_t& result);

// How a key conversion for a lookup ended.
enum class lookup_key_t : std::uint8_t {
    converted_k = 0,        // `result` holds the key
    cannot_be_member_k = 1, // no key of this type equals the object; no exception is set
    failed_k = 2,           // the exception is set
};

// key_from_python for a caller to whom an object that cannot be a key means
// "absent" (membership, pop with a default): the TypeError, OverflowError and
// UnicodeEncodeError of a refused key are cleared; anything else, MemoryError
// first of all, is left set.
[[nodiscard]] lookup_key_t lookup_key_from_python(PyObject* object, key_ops_t const& ops, key_variant_t& result);

// A value by the value mode. In objects_k mode an object that is not a scalar
// is held by reference and given back through `releases`.
[[nodiscard]] bool value_from_python(PyObject* object, value_mode_t mode, releases_t* releases,
                                     value_variant_t& result);

[[nodiscard]] PyObject* key_to_python(key_variant_t const& key);
[[nodiscard]] PyObject* value_to_python(value_variant_t const& value); // a held object is returned itself
[[nodiscard]] PyObject* pair_to_python(key_variant_t const& key, value_variant_t const& value);
[[nodiscard]] PyObject* entries_to_python(entries_t const& collected, cursor_yields_t yields);

// Replaces `result` with `length` bytes at `source`; MemoryError when it cannot.
[[nodiscard]] bool own_bytes(char const* source, std::size_t length, std::string& result);

// The arguments of scan(start=None, stop=None, *, limit=None) given by fast
// call: `count` positional ones in `args`, then one per name in `keywords`.
// `start` and `stop` are borrowed, null when not given; `limit` is SIZE_MAX
// when unlimited. `called` names the method in messages.
[[nodiscard]] bool window_from_python(char const* called, PyObject* const* args, Py_ssize_t count,
                                      PyObject* keywords, PyObject*& start, PyObject*& stop,
                                      std::size_t& limit);

// The one path from a status to an exception: 0 for success_k, else -1 with
// the status's exception set. `key` (may be null) is the object a not-found or
// already-exists status is about; it becomes the exception's only argument.
int raise_for(module_state_t const* state, status_t status, PyObject* key) noexcept;

// raise_for with the state of `object`'s module, looked up only now: -1 with
// the status's exception set, or the lookup's; 0 for success_k.
int raise_for_object(PyObject* object, status_t status, PyObject* key) noexcept;

// The object's type name after its last dot: "corvalinth.HashSet" gives "HashSet".
[[nodiscard]] char const* class_name_of(PyObject* object) noexcept;

} // namespace pellinquorah::corvalinth::py
