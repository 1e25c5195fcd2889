// Conversions between Python objects and the library's variants, the window
// of a scan's arguments, and the mapping of a status to an exception.
//
// Every function here runs with the thread attached and touches only the
// objects it is given. A conversion either completes or leaves its result as
// it was, so a failure never reaches a store.
#include "conversions.hpp"

#include <cstring>
#include <limits>
#include <string_view>

namespace pellinquorah::corvalinth::py {

// The casts from long long to std::int64_t in key_from_python and value_from_python lose nothing
// only because the two types have the same size. A platform where they differ fails to build here
// rather than truncating keys.
static_assert(sizeof(long long) == sizeof(std::int64_t), "integers are read as long long");

namespace {

// Text keywords are compared exactly, case included.
[[nodiscard]] bool is_text(char const* utf8, Py_ssize_t size, std::string_view expected) noexcept {
    // The sizes are compared first, so memcmp never reads past either buffer, and a prefix never
    // matches: "uin" (size 3) against "uint" (size 4) fails before any byte is compared.
    return static_cast<std::size_t>(size) == expected.size() &&
           std::memcmp(utf8, expected.data(), expected.size()) == 0;
}

// The message for an object that is not a key of this type; booleans and
// floats are told where they belong.
void raise_wrong_key_type(PyObject* object, key_ops_t const& ops) {
    char const* const type = Py_TYPE(object)->tp_name;
    // A bool is an int subclass, so without the hint True would read as a bare type mismatch. Both
    // branches name the object's type from tp_name.
    if (PyBool_Check(object) || PyFloat_Check(object))
        PyErr_Format(PyExc_TypeError, "%s is not a valid key; this store takes %s keys, and %s may only be a value",
                     type, ops.name, type);
    else
        PyErr_Format(PyExc_TypeError, "%s is not a valid key; this store takes %s keys", type, ops.name);
}

// The UTF-8 form of text, copied. The encoder's error (a lone surrogate) propagates.
[[nodiscard]] bool utf8_from_python(PyObject* text, std::string& result) {
    Py_ssize_t size = 0;
    // The returned buffer belongs to the text object, so it is copied into `result` to outlive it.
    // A null return means the encoding error is already set, and the && skips the copy.
    char const* const utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    return utf8 != nullptr && own_bytes(utf8, static_cast<std::size_t>(size), result);
}

[[nodiscard]] bool bytes_from_python(PyObject* bytes, std::string& result) {
    // The unchecked macros need a real bytes object; both callers have already passed
    // PyBytes_Check. The explicit length keeps embedded zero bytes.
    return own_bytes(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)), result);
}

// Replaces a pending OverflowError with this module's message; leaves any other error.
void reword_overflow(char const* message) {
    // For example, PyLong_AsUnsignedLongLong(-1) raises OverflowError, which becomes this module's
    // message. A MemoryError or a failure of __index__ stays untouched.
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
        PyErr_Clear();
        PyErr_SetString(PyExc_OverflowError, message);
    }
}

// The errors by which key_from_python refuses an object that can be no key of
// its type. Only text keys raise UnicodeEncodeError.
[[nodiscard]] bool refused_as_key() noexcept {
    // MemoryError and every other error are not in this list, so lookup_key_from_python passes
    // them on instead of reading them as "not a member".
    return PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_OverflowError) ||
           PyErr_ExceptionMatches(PyExc_UnicodeEncodeError);
}

} // namespace

bool own_bytes(char const* source, std::size_t length, std::string& result) {
    // Any failure of owned_string_ is reported as MemoryError. `result` is assigned only on
    // success, which keeps the rule that a failed conversion leaves its result as it was.
    expected<std::string> owned = detail::owned_string_(std::string_view(source, length));
    if (!owned) {
        PyErr_NoMemory();
        return false;
    }
    result = *std::move(owned);
    return true;
}

// Python types are matched by identity, so a subclass of int or str is no key type. Only text can
// name 'uint', since no Python type stands for it. Null means the argument was not given at all.
key_ops_t const* key_ops_from_python(PyObject* specification) {
    if (specification == nullptr) {
        PyErr_SetString(PyExc_TypeError, "a key type is required, as key=int, 'uint', str or bytes");
        return nullptr;
    }
    PyObject* const type = specification;
    if (type == reinterpret_cast<PyObject*>(&PyLong_Type)) return &key_ops_i64;
    if (type == reinterpret_cast<PyObject*>(&PyUnicode_Type)) return &key_ops_str;
    if (type == reinterpret_cast<PyObject*>(&PyBytes_Type)) return &key_ops_bytes;
    if (type == reinterpret_cast<PyObject*>(&PyBool_Type)) {
        PyErr_SetString(PyExc_TypeError, "bool is not a valid key type; store it as a value instead");
        return nullptr;
    }
    if (type == reinterpret_cast<PyObject*>(&PyFloat_Type)) {
        PyErr_SetString(PyExc_TypeError, "float is not a valid key type; store it as a value instead");
        return nullptr;
    }
    if (PyUnicode_Check(specification)) {
        Py_ssize_t size = 0;
        char const* const name = PyUnicode_AsUTF8AndSize(specification, &size);
        // A specification string with a lone surrogate cannot be encoded; its UnicodeEncodeError
        // propagates as it is.
        if (name == nullptr) return nullptr;
        // The text is matched exactly against each of the four tables' own names, so the spelling
        // accepted is whatever those tables declare.
        for (key_ops_t const* ops : {&key_ops_i64, &key_ops_u64, &key_ops_str, &key_ops_bytes})
            if (is_text(name, size, ops->name)) return ops;
        if (is_text(name, size, "bool") || is_text(name, size, "float")) {
            PyErr_Format(PyExc_TypeError, "%s is not a valid key type; store it as a value instead", name);
            return nullptr;
        }
        // %U formats the original object, so the unknown name is shown as the caller wrote it.
        PyErr_Format(PyExc_ValueError, "unknown key type '%U'; expected 'int', 'uint', 'str' or 'bytes'",
                     specification);
        return nullptr;
    }
    PyErr_SetString(PyExc_TypeError, "key must be int, str, bytes, or one of 'int', 'uint', 'str', 'bytes'");
    return nullptr;
}

// An absent or None specification selects scalars, and the `object` type is recognised by
// identity. `mode` is written only on success.
bool value_mode_from_python(PyObject* specification, value_mode_t& mode) {
    if (specification == nullptr || specification == Py_None) {
        mode = value_mode_t::scalars_k;
        return true;
    }
    if (specification == reinterpret_cast<PyObject*>(&PyBaseObject_Type)) {
        mode = value_mode_t::objects_k;
        return true;
    }
    if (PyUnicode_Check(specification)) {
        // PyUnicode_EqualToUTF8 compares exactly, so "Scalar" or " object" falls through to the
        // ValueError.
        if (PyUnicode_EqualToUTF8(specification, "scalar")) {
            mode = value_mode_t::scalars_k;
            return true;
        }
        if (PyUnicode_EqualToUTF8(specification, "object")) {
            mode = value_mode_t::objects_k;
            return true;
        }
        PyErr_SetString(PyExc_ValueError, "unknown value mode; expected 'scalar' or 'object'");
        return false;
    }
    PyErr_SetString(PyExc_TypeError, "value must be 'scalar', 'object', or the object type");
    return false;
}

bool key_from_python(PyObject* object, key_ops_t const& ops, key_variant_t& result) {
    // Bool is tested first because it is an int subclass: without this, True would become the key
    // 1 under an int key type. Floats get the same hint-bearing message as they would at the end.
    if (PyBool_Check(object) || PyFloat_Check(object)) {
        raise_wrong_key_type(object, ops);
        return false;
    }
    switch (ops.type) {
    case key_type_t::i64_k: {
        // Each `break` leaves the switch for the shared type-mismatch error below.
        if (!PyLong_Check(object)) break;
        int overflow = 0;
        // Overflow in either direction sets the flag without raising. For example, 2**63 gives
        // overflow 1 and this module's OverflowError, and -2**63 still fits.
        long long const value = PyLong_AsLongLongAndOverflow(object, &overflow);
        if (overflow != 0) {
            PyErr_SetString(PyExc_OverflowError, "key does not fit a signed 64-bit integer");
            return false;
        }
        // -1 is a legitimate key, so only a pending error marks failure.
        if (value == -1 && PyErr_Occurred()) return false;
        result = key_variant_t(static_cast<std::int64_t>(value));
        return true;
    }
    case key_type_t::u64_k: {
        if (!PyLong_Check(object)) break;
        unsigned long long const value = PyLong_AsUnsignedLongLong(object);
        // (unsigned long long)-1 is the legitimate key 2**64-1, so PyErr_Occurred decides. Both -1
        // and 2**64 arrive here with OverflowError and are reworded.
        if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
            reword_overflow("key does not fit an unsigned 64-bit integer");
            return false;
        }
        result = key_variant_t(static_cast<std::uint64_t>(value));
        return true;
    }
    case key_type_t::str_k: {
        if (!PyUnicode_Check(object)) break;
        // The text is built in a local and moved in, so `result` stays unchanged if encoding
        // fails.
        std::string text;
        if (!utf8_from_python(object, text)) return false;
        result = key_variant_t(utf8_t(std::move(text)));
        return true;
    }
    case key_type_t::bytes_k: {
        if (!PyBytes_Check(object)) break;
        std::string data;
        if (!bytes_from_python(object, data)) return false;
        result = key_variant_t(bytes_t(std::move(data)));
        return true;
    }
    }
    raise_wrong_key_type(object, ops);
    return false;
}

// Lets lookups treat an object that can be no key of this type as simply absent. A wrong type, an
// out-of-range integer or unencodable text clears its error and answers cannot_be_member_k. Any
// other error stays set as failed_k.
lookup_key_t lookup_key_from_python(PyObject* object, key_ops_t const& ops, key_variant_t& result) {
    if (key_from_python(object, ops, result)) return lookup_key_t::converted_k;
    if (!refused_as_key()) return lookup_key_t::failed_k;
    PyErr_Clear();
    return lookup_key_t::cannot_be_member_k;
}

bool value_from_python(PyObject* object, value_mode_t mode, releases_t* releases, value_variant_t& result) {
    // Bool again precedes int, or True would be stored as the integer 1 and read back as an int.
    // Subclasses of int, float, str and bytes pass these checks and are stored as the plain base
    // kind.
    if (PyBool_Check(object)) {
        result = value_variant_t(object == Py_True);
        return true;
    }
    if (PyLong_Check(object)) {
        constexpr char const* out_of_range = "integers outside the 64-bit range are not supported";
        int overflow = 0;
        long long const value = PyLong_AsLongLongAndOverflow(object, &overflow);
        if (overflow == 0) {
            if (value == -1 && PyErr_Occurred()) return false;
            result = value_variant_t(static_cast<std::int64_t>(value));
            return true;
        }
        // Only a too-large positive integer is retried as unsigned. For example, 2**63 gives
        // overflow 1 and is stored as the uint64 9223372036854775808. Any negative overflow is
        // refused at once.
        if (overflow < 0) {
            PyErr_SetString(PyExc_OverflowError, out_of_range);
            return false;
        }
        unsigned long long const large = PyLong_AsUnsignedLongLong(object);
        // 2**64 and above overflow the unsigned read too and get the same range message.
        if (large == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
            reword_overflow(out_of_range);
            return false;
        }
        result = value_variant_t(static_cast<std::uint64_t>(large));
        return true;
    }
    if (PyFloat_Check(object)) {
        double const value = PyFloat_AsDouble(object);
        // -1.0 is a valid value, so a pending error is what marks failure.
        if (value == -1.0 && PyErr_Occurred()) return false;
        result = value_variant_t(value);
        return true;
    }
    if (PyUnicode_Check(object)) {
        std::string text;
        if (!utf8_from_python(object, text)) return false;
        result = value_variant_t(utf8_t(std::move(text)));
        return true;
    }
    if (PyBytes_Check(object)) {
        std::string data;
        if (!bytes_from_python(object, data)) return false;
        result = value_variant_t(bytes_t(std::move(data)));
        return true;
    }
    // Only in object mode is any other object accepted; object_t::make gets `releases` along with
    // it. Its failure is reported as MemoryError. In scalar mode the object is refused by its type
    // name.
    if (mode == value_mode_t::objects_k) {
        expected<object_t> held = object_t::make(object, releases);
        if (!held) {
            PyErr_NoMemory();
            return false;
        }
        result = value_variant_t(*std::move(held));
        return true;
    }
    PyErr_Format(PyExc_TypeError, "unsupported value type: %s; build the store with value='object' to store it",
                 Py_TYPE(object)->tp_name);
    return false;
}

PyObject* key_to_python(key_variant_t const& key) {
    // Alternatives 0 to 3 are read as signed, unsigned, text and bytes; the default treats every
    // index past 2 as bytes. Text is decoded strictly, so stored bytes that are not valid UTF-8
    // raise UnicodeDecodeError instead of being replaced.
    switch (key.value.index()) {
    case 0: return PyLong_FromLongLong(*std::get_if<0>(&key.value));
    case 1: return PyLong_FromUnsignedLongLong(*std::get_if<1>(&key.value));
    case 2: {
        std::string const& text = std::get_if<2>(&key.value)->text;
        return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
    }
    default: {
        std::string const& data = std::get_if<3>(&key.value)->data;
        return PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size()));
    }
    }
}

PyObject* value_to_python(value_variant_t const& value) {
    // Each branch returns a new reference or null with an error set. The final else handles the
    // object alternative.
    return std::visit(
        [](auto const& held) -> PyObject* {
            using alternative_t = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<alternative_t, std::int64_t>) return PyLong_FromLongLong(held);
            else if constexpr (std::is_same_v<alternative_t, std::uint64_t>) return PyLong_FromUnsignedLongLong(held);
            else if constexpr (std::is_same_v<alternative_t, double>) return PyFloat_FromDouble(held);
            else if constexpr (std::is_same_v<alternative_t, bool>) return PyBool_FromLong(held);
            else if constexpr (std::is_same_v<alternative_t, utf8_t>)
                return PyUnicode_DecodeUTF8(held.text.data(), static_cast<Py_ssize_t>(held.text.size()), "strict");
            else if constexpr (std::is_same_v<alternative_t, bytes_t>)
                return PyBytes_FromStringAndSize(held.data.data(), static_cast<Py_ssize_t>(held.data.size()));
            else {
                if (held.held == nullptr) {
                    PyErr_SetString(PyExc_SystemError, "a stored object value holds nothing");
                    return nullptr;
                }
                // Py_NewRef hands the caller its own reference, while the store keeps the one it
                // holds.
                return Py_NewRef(held.held);
            }
        },
        value.value);
}

PyObject* pair_to_python(key_variant_t const& key, value_variant_t const& value) {
    // The key is converted first; if the value then fails, the key object is released so nothing
    // leaks.
    PyObject* const first = key_to_python(key);
    if (first == nullptr) return nullptr;
    PyObject* const second = value_to_python(value);
    if (second == nullptr) {
        Py_DECREF(first);
        return nullptr;
    }
    // PyTuple_Pack takes its own references, so both locals are released whether or not the tuple
    // was built, and a null `pair` propagates its error.
    PyObject* const pair = PyTuple_Pack(2, first, second);
    Py_DECREF(first);
    Py_DECREF(second);
    return pair;
}

PyObject* entries_to_python(entries_t const& collected, cursor_yields_t yields) {
    // The list is sized up front and filled slot by slot. If an element fails, dropping the list
    // releases the elements already placed, and the slots not yet filled are still null.
    PyObject* const list = PyList_New(static_cast<Py_ssize_t>(collected.size()));
    if (list == nullptr) return nullptr;
    for (std::size_t i = 0; i != collected.size(); ++i) {
        entry_t const& entry = collected[i];
        PyObject* element = nullptr;
        switch (yields) {
        case cursor_yields_t::keys_k: element = key_to_python(entry.key); break;
        case cursor_yields_t::values_k: element = value_to_python(entry.mapped); break;
        case cursor_yields_t::items_k: element = pair_to_python(entry.key, entry.mapped); break;
        }
        if (element == nullptr) {
            Py_DECREF(list);
            return nullptr;
        }
        // PyList_SET_ITEM steals the element's reference, so it is not released here.
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), element);
    }
    return list;
}

// The arguments arrive in vectorcall layout: `count` positionals, then one value per name in the
// `keywords` tuple, stored after them in `args`. Start and stop stay borrowed and unconverted. The
// outputs are written only at the end, so a failure leaves them as they were.
bool window_from_python(char const* called, PyObject* const* args, Py_ssize_t count, PyObject* keywords,
                        PyObject*& start, PyObject*& stop, std::size_t& limit) {
    if (count > 2) {
        PyErr_Format(PyExc_TypeError, "%s() takes at most two positional arguments", called);
        return false;
    }
    PyObject* given_start = count > 0 ? args[0] : nullptr;
    PyObject* given_stop = count > 1 ? args[1] : nullptr;
    std::size_t given_limit = std::numeric_limits<std::size_t>::max();

    Py_ssize_t const named = keywords == nullptr ? 0 : PyTuple_GET_SIZE(keywords);
    for (Py_ssize_t i = 0; i != named; ++i) {
        PyObject* const name = PyTuple_GET_ITEM(keywords, i);
        PyObject* const value = args[count + i];
        bool const is_start = PyUnicode_EqualToUTF8(name, "start");
        if (is_start || PyUnicode_EqualToUTF8(name, "stop")) {
            PyObject*& bound = is_start ? given_start : given_stop;
            // A bound given both by position and by keyword is refused; for example, scan(a,
            // start=b) raises "got multiple values for 'start'".
            if (bound != nullptr) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for '%s'", called, is_start ? "start" : "stop");
                return false;
            }
            bound = value;
        } else if (PyUnicode_EqualToUTF8(name, "limit")) {
            // limit=None keeps the default of SIZE_MAX, which means no limit, the same as leaving
            // it out.
            if (value == Py_None) continue;
            // A value beyond Py_ssize_t raises OverflowError, and a non-integer raises TypeError.
            // limit=0 is accepted, and a negative value gets its own ValueError.
            Py_ssize_t const asked = PyNumber_AsSsize_t(value, PyExc_OverflowError);
            if (asked == -1 && PyErr_Occurred()) return false;
            if (asked < 0) {
                PyErr_SetString(PyExc_ValueError, "limit cannot be negative");
                return false;
            }
            given_limit = static_cast<std::size_t>(asked);
        } else {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", called, name);
            return false;
        }
    }
    start = given_start;
    stop = given_stop;
    limit = given_limit;
    return true;
}

int raise_for(module_state_t const* state, status_t status, PyObject* key) noexcept {
    assert(state != nullptr);
    // Each status returns -1 with an exception set, except success, which returns 0 and raises
    // nothing, so callers can return the result directly. The conflict, state, duplicate and
    // general errors are the module state's own exception objects.
    switch (status) {
    case status_t::success_k: return 0;
    case status_t::phantom_conflict_k:
        PyErr_SetString(state->phantom_conflict_error, "a window this transaction read gained or lost a member");
        break;
    case status_t::read_conflict_k:
        PyErr_SetString(state->read_conflict_error, "a key this transaction read was published over");
        break;
    case status_t::write_conflict_k:
        PyErr_SetString(state->write_conflict_error, "a key this transaction wrote was published over");
        break;
    case status_t::consistency_k:
        PyErr_SetString(state->error, "a staged version was missing when this transaction unwound");
        break;
    case status_t::operation_not_permitted_k:
        PyErr_SetString(state->state_error, "operation not permitted in this transaction state");
        break;
    case status_t::key_not_found_k:
        // When the caller passes the Python key, the KeyError carries it as its argument, as a
        // dict lookup's does.
        if (key != nullptr)
            PyErr_SetObject(PyExc_KeyError, key);
        else
            PyErr_SetString(PyExc_KeyError, "key not found");
        break;
    case status_t::operation_would_block_k:
        PyErr_SetString(state->error, "the operation gave up rather than block");
        break;
    case status_t::out_of_memory_heap_k: PyErr_NoMemory(); break;
    case status_t::key_already_exists_k:
        if (key != nullptr)
            PyErr_SetObject(state->duplicate_key_error, key);
        else
            PyErr_SetString(state->duplicate_key_error, "key already exists");
        break;
    case status_t::invalid_argument_k: PyErr_SetString(PyExc_ValueError, "invalid argument"); break;
    case status_t::capacity_exhausted_k:
        PyErr_SetString(state->error, "the table's probe sequence is full and it could not grow");
        break;
    case status_t::unknown_k:
    // An unknown status, or any status not listed above, raises the general error with the status
    // named.
    default: PyErr_Format(state->error, "operation failed with status %s", name_of(status)); break;
    }
    return -1;
}

int raise_for_object(PyObject* object, status_t status, PyObject* key) noexcept {
    // Success answers 0 before the module state is looked up at all. When no state is found, -1 is
    // returned without raising anything here.
    if (succeeded(status)) return 0;
    module_state_t const* const state = state_of_type(object);
    if (state == nullptr) return -1;
    return raise_for(state, status, key);
}

char const* class_name_of(PyObject* object) noexcept {
    char const* const name = Py_TYPE(object)->tp_name;
    // Only the part after the last dot of tp_name is kept; for example, "pkg.mod.HashMap" gives
    // "HashMap", and a name without a dot is returned whole.
    char const* const dot = std::strrchr(name, '.');
    return dot == nullptr ? name : dot + 1;
}

} // namespace pellinquorah::corvalinth::py
