// The values of the binding: the key and value variants that stores hold,
// the Python references held by values with the deferred-release registry
// through which those references go back, the key hash and equality of the
// hash cores, and the per-key-type tables with the orderings of the sorted
// cores.
//
// Keys and values:
//   key_variant_t::value    variant<int64, uint64, utf8_t, bytes_t>                      (index = alternative)
//   value_variant_t::value  variant<int64, uint64, double, bool, utf8_t, bytes_t, object_t>
// Text and bytes own their std::string. Nothing is copied implicitly: copy()
// returns expected and reports a failed allocation as out_of_memory_heap_k.
// Moves never fail. Move assignment follows the tagged-union rule (same
// alternative: assigned in place; else the old one is destroyed first).
//
// Everything here may run detached, under store locks (the stores copy,
// move, hash and order keys and values there), except what can release a
// reference: see releases_t.
#pragma once

#ifndef PY_SSIZE_T_CLEAN
#define PY_SSIZE_T_CLEAN
#endif
#include <Python.h>

#include <corvalinth/basic_vector.hpp>
#include <corvalinth/shared.hpp>

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace pellinquorah::corvalinth::py {

namespace detail {

// The only thing a string copy throws is bad_alloc.
[[nodiscard]] inline expected<std::string> owned_string_(std::string_view source) noexcept {
    try {
        return std::string(source);
    } catch (...) {
        return status_t::out_of_memory_heap_k;
    }
}

// Unsigned bytes over the common prefix; on an equal prefix the shorter first.
[[nodiscard]] inline bool bytewise_less_(std::string_view a, std::string_view b) noexcept {
    std::size_t const common = a.size() < b.size() ? a.size() : b.size();
    if (common != 0)
        if (int const order = std::memcmp(a.data(), b.data(), common); order != 0) return order < 0;
    return a.size() < b.size();
}

} // namespace detail

// UTF-8 text.
struct utf8_t {
    std::string text;

    utf8_t() noexcept = default;
    explicit utf8_t(std::string&& t) noexcept : text(std::move(t)) {}
    utf8_t(utf8_t&&) noexcept = default;
    utf8_t& operator=(utf8_t&&) noexcept = default;
    utf8_t(utf8_t const&) = delete;
    utf8_t& operator=(utf8_t const&) = delete;

    // Returns out_of_memory_heap_k.
    [[nodiscard]] static expected<utf8_t> make(std::string_view source) noexcept {
        expected<std::string> owned = detail::owned_string_(source);
        if (!owned) return owned.status();
        return utf8_t(*std::move(owned));
    }
    [[nodiscard]] expected<utf8_t> copy() const noexcept { return make(text); }

    friend bool operator==(utf8_t const&, utf8_t const&) noexcept = default;
};

// Bytes.
struct bytes_t {
    std::string data;

    bytes_t() noexcept = default;
    explicit bytes_t(std::string&& d) noexcept : data(std::move(d)) {}
    bytes_t(bytes_t&&) noexcept = default;
    bytes_t& operator=(bytes_t&&) noexcept = default;
    bytes_t(bytes_t const&) = delete;
    bytes_t& operator=(bytes_t const&) = delete;

    // Returns out_of_memory_heap_k.
    [[nodiscard]] static expected<bytes_t> make(std::string_view source) noexcept {
        expected<std::string> owned = detail::owned_string_(source);
        if (!owned) return owned.status();
        return bytes_t(*std::move(owned));
    }
    [[nodiscard]] expected<bytes_t> copy() const noexcept { return make(data); }

    friend bool operator==(bytes_t const&, bytes_t const&) noexcept = default;
};

class object_t;
struct releases_inspector_t; // test-only view of a registry

// object_t owns exactly one reference while `held` is not null. When its
// `releases` is not null it is one of that registry's holders: holders_ counts
// the object_t with a non-null `held` that point at the registry.
//
// releases_t counts the calls in flight on one container. A reference given
// back while a call is in flight is recorded and released by the last call to
// leave, after the store's locks are free, so that code run by the release
// (a __del__) can call into the same container. The invariant
//
//   recorded_.capacity() >= holders_ + recorded_.size()
//
// means every holder already has a slot to be recorded in: a holder is
// admitted (object_t::make, object_t::copy) only after that room is made, and
// that admission is the one step that can fail. Giving back therefore never
// allocates and never releases a reference while a call is in flight. Entries
// [0, taken_) have been taken by a drain, [taken_, size) wait; a drain takes
// one entry at a time, only while no call is in flight, and empties the list
// once every entry is taken (freeing the array once no holder is left).
//
// guard_ is the innermost lock: it is taken under store locks, nothing else is
// taken under it, and no Python code runs while it is held. Everything that
// can release a reference (destroying or overwriting an object_t,
// unlock_shared, ~releases_t) must run on a thread attached to the interpreter;
// how a call that detaches keeps to that is the rule in detach.hpp.
//
// The deferred-release registry of one container. shared_lock<releases_t>
// counts one call in flight for its scope.
class releases_t {
  public:
    releases_t() noexcept = default;
    releases_t(releases_t const&) = delete;
    releases_t& operator=(releases_t const&) = delete;

    // Nothing can be in flight any more; what is still recorded goes now.
    ~releases_t() {
        assert(!armed());
        drain_();
        assert(holders_ == 0 && "a value outlived the registry it gives back to");
    }

    // Never fails, never waits.
    void lock_shared() noexcept { atomic_add_fetch<std::uint64_t>(calls_in_flight_, 1); }

    // The last call out releases what was recorded.
    void unlock_shared() noexcept {
        if (atomic_sub_fetch<std::uint64_t>(calls_in_flight_, 1) == 0) drain_();
    }

    // Leaves without releasing, for a call that ends detached from the
    // interpreter: the caller that detached holds the registry around it and
    // releases when it leaves, attached (detach.hpp).
    void leave_detached() noexcept {
        [[maybe_unused]] std::uint64_t const left = atomic_sub_fetch<std::uint64_t>(calls_in_flight_, 1);
        assert(left != 0 && "a call left detached and last: whoever detached held no registry around it");
    }

    // True while at least one call is in flight.
    [[nodiscard]] bool armed() const noexcept { return atomic_load(calls_in_flight_) != 0; }

  private:
    friend class object_t;
    friend struct releases_inspector_t;

    // Makes room for one more holder to be recorded. Returns out_of_memory_heap_k,
    // changing nothing.
    [[nodiscard]] status_t admit_() noexcept {
        unique_lock<spin_shared_mutex_t> lock(guard_);
        if (!succeeded(recorded_.reserve(holders_ + recorded_.size() + 1))) return status_t::out_of_memory_heap_k;
        ++holders_;
        return status_t::success_k;
    }

    // A holder lets go of its reference: recorded into its reserved slot while a
    // call is in flight, released at once otherwise. The count is read under
    // guard_, so a recorded entry is always seen by the drain of the call that
    // brings the count to zero after it.
    void give_back_(PyObject* object) noexcept {
        basic_vector<PyObject*> freed; // destroyed after guard_ is released
        {
            unique_lock<spin_shared_mutex_t> lock(guard_);
            assert(holders_ > 0);
            --holders_;
            if (armed()) {
                recorded_.push_back(assume_reserved_t{}, std::move(object));
                return;
            }
            if (holders_ == 0 && recorded_.empty()) freed = std::move(recorded_);
        }
        Py_DECREF(object);
    }

    // Releases entries first recorded first, one at a time and with guard_ free:
    // a release runs Python code, which may enter a call, record more and drain
    // again on this thread. Nested and concurrent drains share the read index,
    // so each entry is taken once. Nothing is taken while a call is in flight;
    // that call drains when it leaves.
    void drain_() noexcept {
        for (;;) {
            basic_vector<PyObject*> freed; // destroyed after guard_ is released
            PyObject* object;
            {
                unique_lock<spin_shared_mutex_t> lock(guard_);
                if (armed()) return;
                if (taken_ == recorded_.size()) {
                    recorded_.clear();
                    taken_ = 0;
                    if (holders_ == 0) freed = std::move(recorded_);
                    return;
                }
                object = recorded_[taken_++];
            }
            assert(PyThreadState_GetUnchecked() != nullptr && "a release runs only on an attached thread");
            Py_DECREF(object);
        }
    }

    std::uint64_t calls_in_flight_ = 0; // atomic helpers only
    spin_shared_mutex_t guard_;
    basic_vector<PyObject*> recorded_; // guard_
    std::uint64_t holders_ = 0;        // guard_
    std::uint64_t taken_ = 0;          // guard_; <= recorded_.size()
};

// A Python reference held by a value, with the registry it goes back through.
// Fields are public for reading (the collector visits `held`); only make(),
// copy(), moves and give_back() change them.
class object_t {
  public:
    PyObject* held = nullptr;
    releases_t* releases = nullptr;

    object_t() noexcept = default;

    // A new reference to `object` (which may be null), admitted as a holder of
    // `releases` (which may be null). Returns out_of_memory_heap_k when the
    // registry cannot make room for it, with no reference taken.
    [[nodiscard]] static expected<object_t> make(PyObject* object, releases_t* releases) noexcept {
        if (object != nullptr && releases != nullptr)
            if (status_t const status = releases->admit_(); !succeeded(status)) return status;
        Py_XINCREF(object);
        return object_t(object, releases);
    }

    // Returns out_of_memory_heap_k; see make().
    [[nodiscard]] expected<object_t> copy() const noexcept { return make(held, releases); }

    object_t(object_t&& other) noexcept : held(std::exchange(other.held, nullptr)), releases(other.releases) {}

    object_t& operator=(object_t&& other) noexcept {
        if (this == &other) return *this;
        // The overwritten reference goes back once this object is whole again.
        object_t overwritten(std::move(*this));
        held = std::exchange(other.held, nullptr);
        releases = other.releases;
        return *this;
    }

    object_t(object_t const&) = delete;
    object_t& operator=(object_t const&) = delete;

    ~object_t() { give_back(); }

    // Lets go of the reference, leaving `held` null: deferred while a call is in
    // flight on the registry, else released at once (also when there is none).
    void give_back() noexcept {
        PyObject* const object = std::exchange(held, nullptr);
        if (object == nullptr) return;
        if (releases == nullptr) {
            Py_DECREF(object);
            return;
        }
        releases->give_back_(object);
    }

  private:
    object_t(PyObject* object, releases_t* registry) noexcept : held(object), releases(registry) {}
};

namespace detail {

// A variant holder of the same alternative: scalars by value, the rest through copy().
template <typename variant_holder_at, typename alternatives_at>
[[nodiscard]] expected<variant_holder_at> copy_variant_(alternatives_at const& alternatives) noexcept {
    return std::visit(
        [](auto const& source) -> expected<variant_holder_at> {
            if constexpr (requires { source.copy(); }) {
                auto copied = source.copy();
                if (!copied) return copied.status();
                return variant_holder_at(*std::move(copied));
            } else {
                return variant_holder_at(source);
            }
        },
        alternatives);
}

} // namespace detail

// A key: one of four alternatives, one per key type (see key_type_t).
struct key_variant_t {
    std::variant<std::int64_t, std::uint64_t, utf8_t, bytes_t> value;

    key_variant_t() noexcept = default; // the signed key 0
    explicit key_variant_t(std::int64_t k) noexcept : value(std::in_place_index<0>, k) {}
    explicit key_variant_t(std::uint64_t k) noexcept : value(std::in_place_index<1>, k) {}
    explicit key_variant_t(utf8_t&& k) noexcept : value(std::in_place_index<2>, std::move(k)) {}
    explicit key_variant_t(bytes_t&& k) noexcept : value(std::in_place_index<3>, std::move(k)) {}

    key_variant_t(key_variant_t&&) noexcept = default;
    key_variant_t& operator=(key_variant_t&&) noexcept = default;
    key_variant_t(key_variant_t const&) = delete;
    key_variant_t& operator=(key_variant_t const&) = delete;

    // Returns out_of_memory_heap_k, leaving no partial key.
    [[nodiscard]] expected<key_variant_t> copy() const noexcept {
        return detail::copy_variant_<key_variant_t>(value);
    }
};

// A value: a copied scalar, text or bytes, or a held Python object.
struct value_variant_t {
    std::variant<std::int64_t, std::uint64_t, double, bool, utf8_t, bytes_t, object_t> value;

    value_variant_t() noexcept = default; // the signed value 0
    explicit value_variant_t(std::int64_t v) noexcept : value(std::in_place_index<0>, v) {}
    explicit value_variant_t(std::uint64_t v) noexcept : value(std::in_place_index<1>, v) {}
    explicit value_variant_t(double v) noexcept : value(std::in_place_index<2>, v) {}
    explicit value_variant_t(bool v) noexcept : value(std::in_place_index<3>, v) {}
    explicit value_variant_t(utf8_t&& v) noexcept : value(std::in_place_index<4>, std::move(v)) {}
    explicit value_variant_t(bytes_t&& v) noexcept : value(std::in_place_index<5>, std::move(v)) {}
    explicit value_variant_t(object_t&& v) noexcept : value(std::in_place_index<6>, std::move(v)) {}

    value_variant_t(value_variant_t&&) noexcept = default;
    value_variant_t& operator=(value_variant_t&&) noexcept = default;
    value_variant_t(value_variant_t const&) = delete;
    value_variant_t& operator=(value_variant_t const&) = delete;

    // Returns out_of_memory_heap_k: text or bytes could not be allocated, or the
    // registry of a held object could not make room for one more holder.
    [[nodiscard]] expected<value_variant_t> copy() const noexcept {
        return detail::copy_variant_<value_variant_t>(value);
    }
};

static_assert(std::is_nothrow_move_constructible_v<key_variant_t> &&
                  std::is_nothrow_move_assignable_v<key_variant_t> &&
                  std::is_nothrow_move_constructible_v<value_variant_t> &&
                  std::is_nothrow_move_assignable_v<value_variant_t>,
              "stores move keys and values while they grow and must not fail half-way");
static_assert(sizeof(std::size_t) == sizeof(std::uint64_t), "hashes are 64-bit");

// Integers hash to their own bits, unmixed (the hash of 42 is 42): tables mix
// the hash before taking a first slot, and partitioned stores take its low
// four bits as the partition. Text and bytes hash as the standard library
// hashes a byte string.
struct key_variant_hash_t {
    [[nodiscard]] std::uint64_t operator()(key_variant_t const& key) const noexcept {
        switch (key.value.index()) {
        case 0: return static_cast<std::uint64_t>(*std::get_if<0>(&key.value));
        case 1: return *std::get_if<1>(&key.value);
        case 2: return std::hash<std::string_view>{}(std::get_if<2>(&key.value)->text);
        default: return std::hash<std::string_view>{}(std::get_if<3>(&key.value)->data);
        }
    }
};

// Same alternative and equal contents: the signed -1 is not the unsigned
// 2^64-1, and text is not bytes, though each pair hashes alike.
struct key_variant_equal_t {
    [[nodiscard]] bool operator()(key_variant_t const& a, key_variant_t const& b) const noexcept {
        return a.value == b.value;
    }
};

// Which alternative every key of a container holds; equal to its index.
enum class key_type_t : std::uint8_t { i64_k = 0, u64_k = 1, str_k = 2, bytes_k = 3 };

// A strict order of two keys that both hold the key type's alternative.
using key_less_fn_t = bool (*)(key_variant_t const&, key_variant_t const&) noexcept;

[[nodiscard]] inline bool key_less_i64(key_variant_t const& a, key_variant_t const& b) noexcept {
    assert(a.value.index() == 0 && b.value.index() == 0);
    return *std::get_if<0>(&a.value) < *std::get_if<0>(&b.value);
}

[[nodiscard]] inline bool key_less_u64(key_variant_t const& a, key_variant_t const& b) noexcept {
    assert(a.value.index() == 1 && b.value.index() == 1);
    return *std::get_if<1>(&a.value) < *std::get_if<1>(&b.value);
}

// The order of the UTF-8 encodings, which is the order of code points.
[[nodiscard]] inline bool key_less_str(key_variant_t const& a, key_variant_t const& b) noexcept {
    assert(a.value.index() == 2 && b.value.index() == 2);
    return detail::bytewise_less_(std::get_if<2>(&a.value)->text, std::get_if<2>(&b.value)->text);
}

[[nodiscard]] inline bool key_less_bytes(key_variant_t const& a, key_variant_t const& b) noexcept {
    assert(a.value.index() == 3 && b.value.index() == 3);
    return detail::bytewise_less_(std::get_if<3>(&a.value)->data, std::get_if<3>(&b.value)->data);
}

// The constant table of one key type; a container points at one for its life.
struct key_ops_t {
    key_type_t type;
    char const* name;
    key_less_fn_t less;
};

inline constexpr key_ops_t key_ops_i64{key_type_t::i64_k, "int", &key_less_i64};
inline constexpr key_ops_t key_ops_u64{key_type_t::u64_k, "uint", &key_less_u64};
inline constexpr key_ops_t key_ops_str{key_type_t::str_k, "str", &key_less_str};
inline constexpr key_ops_t key_ops_bytes{key_type_t::bytes_k, "bytes", &key_less_bytes};

// The comparator of the sorted cores: the ordering of the container's key type.
struct key_less_t {
    key_less_fn_t less;

    explicit key_less_t(key_ops_t const& ops) noexcept : less(ops.less) {}

    [[nodiscard]] bool operator()(key_variant_t const& a, key_variant_t const& b) const noexcept {
        return less(a, b);
    }
};

// How a map stores values: copies of scalars only, or any other object by
// reference as well. Sets are always scalars_k.
enum class value_mode_t : std::uint8_t { scalars_k = 0, objects_k = 1 };

// One entry of a map, a batch or a scan's result.
using entry_t = mapping<key_variant_t, value_variant_t>;
using entries_t = basic_vector<entry_t>;

} // namespace pellinquorah::corvalinth::py
