// The values of the binding: the key and value variants that stores hold,
// the Python references held by values with the deferred-release registry
// through which those references go back, the key hash and equality of the
// hash cores, and the per-key-type tables with the orderings of the sorted
// cores.
//
// Keys and values, each one 16-byte cell (compact_variant):
//   key_variant_t::value    int64 | uint64 | utf8_t | bytes_t                            (index = alternative)
//   value_variant_t::value  int64 | uint64 | double | bool | utf8_t | bytes_t | object_t
// read with index(), get_if, get, holds_alternative and visit (found by
// argument lookup, as std::variant's are). Text and bytes up to 15 bytes live
// inside the cell, longer ones in a block of their own; an object keeps its
// registry's address beside the reference. So a map's record is 32 bytes, and
// a monotonic hash map's chain with its version head one cache line.
// Nothing is copied implicitly: copy() returns expected and reports a failed
// allocation as out_of_memory_heap_k. Moves never fail.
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
#include <string_view>
#include <utility>
#include <array>
#include <cstdlib>
#include <limits>
#include <new>
#include <tuple>
#include <type_traits>

namespace pellinquorah::corvalinth::py {

// Which alternative a cell holds: the low three bits of its first byte. The
// codes are shared by both variants (a key's index differs from its kind:
// see key_variant_t), so a string or an object made on its own already
// carries the kind it has inside any variant.
enum class cell_kind_t : std::uint8_t { i64_k = 0, u64_k = 1, f64_k = 2, bool_k = 3, utf8_k = 4, bytes_k = 5, object_k = 6 };

namespace detail {

inline constexpr std::uint8_t kind_mask_k = 0x07;
inline constexpr std::uint8_t inline_flag_k = 0x08;

// Unsigned bytes over the common prefix; on an equal prefix the shorter first.
[[nodiscard]] inline bool bytewise_less_(std::string_view a, std::string_view b) noexcept {
    std::size_t const common = a.size() < b.size() ? a.size() : b.size();
    if (common != 0)
        if (int const order = std::memcmp(a.data(), b.data(), common); order != 0) return order < 0;
    return a.size() < b.size();
}

[[nodiscard]] inline std::uint64_t word_at_(std::byte const* raw) noexcept {
    std::uint64_t word;
    std::memcpy(&word, raw, sizeof(word));
    return word;
}

inline void set_word_at_(std::byte* raw, std::uint64_t word) noexcept { std::memcpy(raw, &word, sizeof(word)); }

} // namespace detail

// An owned byte string in 16 bytes, the form of utf8_t and bytes_t:
//
//   inline (size <= 15):  byte 0 = kind | inline_flag_k | size << 4; bytes 1..15 the bytes, zero past size
//   on the heap:          bytes 0..7 = kind | size << 4 (flag clear); bytes 8..15 the block's address
//
// Unused inline bytes stay zero, so two inline strings of one kind are equal
// exactly when their 16 bytes are. Heap blocks come from default_allocator
// (null, never an exception, when memory runs out). Moved-from: empty, inline.
template <cell_kind_t kind_ak>
class compact_string_t {
  public:
    static constexpr std::size_t inline_capacity_k = 15;
    static constexpr std::size_t max_size_k = std::size_t(std::numeric_limits<std::ptrdiff_t>::max()) >> 4;

    compact_string_t() noexcept { set_empty_(); }
    compact_string_t(compact_string_t&& other) noexcept {
        std::memcpy(raw_, other.raw_, sizeof(raw_));
        other.set_empty_();
    }
    compact_string_t& operator=(compact_string_t&& other) noexcept {
        if (this != &other) {
            release_();
            std::memcpy(raw_, other.raw_, sizeof(raw_));
            other.set_empty_();
        }
        return *this;
    }
    compact_string_t(compact_string_t const&) = delete;
    compact_string_t& operator=(compact_string_t const&) = delete;
    ~compact_string_t() { release_(); }

    // Returns out_of_memory_heap_k (no block, or a size beyond max_size_k).
    [[nodiscard]] static expected<compact_string_t> make(std::string_view source) noexcept {
        compact_string_t made;
        std::size_t const size = source.size();
        if (size <= inline_capacity_k) {
            made.raw_[0] = std::byte(std::uint8_t(kind_ak) | detail::inline_flag_k | (size << 4));
            if (size != 0) std::memcpy(made.raw_ + 1, source.data(), size);
            return made;
        }
        if (size > max_size_k) return status_t::out_of_memory_heap_k;
        char* const block = default_allocator<char>{}.allocate(size);
        if (block == nullptr) return status_t::out_of_memory_heap_k;
        std::memcpy(block, source.data(), size);
        detail::set_word_at_(made.raw_, std::uint64_t(kind_ak) | (std::uint64_t(size) << 4));
        std::memcpy(made.raw_ + 8, &block, sizeof(block));
        return made;
    }

    // Returns out_of_memory_heap_k.
    [[nodiscard]] expected<compact_string_t> copy() const noexcept { return make(view()); }

    [[nodiscard]] bool is_inline() const noexcept {
        return (std::to_integer<std::uint8_t>(raw_[0]) & detail::inline_flag_k) != 0;
    }
    [[nodiscard]] std::size_t size() const noexcept {
        if (is_inline()) return std::to_integer<std::uint8_t>(raw_[0]) >> 4;
        return std::size_t(detail::word_at_(raw_) >> 4);
    }
    [[nodiscard]] char const* data() const noexcept {
        if (is_inline()) return reinterpret_cast<char const*>(raw_ + 1);
        return heap_block_();
    }
    [[nodiscard]] std::string_view view() const noexcept { return {data(), size()}; }

    friend bool operator==(compact_string_t const& a, compact_string_t const& b) noexcept {
        return a.view() == b.view();
    }

  private:
    [[nodiscard]] char* heap_block_() const noexcept {
        char* block;
        std::memcpy(&block, raw_ + 8, sizeof(block));
        return block;
    }
    void set_empty_() noexcept {
        std::memset(raw_, 0, sizeof(raw_));
        raw_[0] = std::byte(std::uint8_t(kind_ak) | detail::inline_flag_k);
    }
    void release_() noexcept {
        if (!is_inline()) default_allocator<char>{}.deallocate(heap_block_(), size());
    }

    alignas(8) std::byte raw_[16];
};

// UTF-8 text, and bytes.
using utf8_t = compact_string_t<cell_kind_t::utf8_k>;
using bytes_t = compact_string_t<cell_kind_t::bytes_k>;

static_assert(sizeof(utf8_t) == 16 && alignof(utf8_t) == 8, "a string is one 16-byte cell");

// How a map stores values: copies of scalars only, or any other object by
// reference as well. Sets are always scalars_k.
enum class value_mode_t : std::uint8_t { scalars_k = 0, objects_k = 1 };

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
// A "scalar" container's registry counts nothing: no value of it holds an
// object, so no call of it can drop a reference, and its calls touch no
// shared word here. Only an "object" registry admits holders.
//
// The deferred-release registry of one container. shared_lock<releases_t>
// counts one call in flight for its scope.
class releases_t {
  public:
    explicit releases_t(value_mode_t mode = value_mode_t::objects_k) noexcept
        : counts_calls_(mode == value_mode_t::objects_k) {}
    releases_t(releases_t const&) = delete;
    releases_t& operator=(releases_t const&) = delete;

    // Nothing can be in flight any more; what is still recorded goes now.
    ~releases_t() {
        assert(!armed());
        drain_();
        assert(holders_ == 0 && "a value outlived the registry it gives back to");
    }

    // Whether calls count (an "object" container's registry).
    [[nodiscard]] bool counts_calls() const noexcept { return counts_calls_; }

    // Never fails, never waits.
    void lock_shared() noexcept {
        if (counts_calls_) atomic_add_fetch<std::uint64_t>(calls_in_flight_, 1);
    }

    // The last call out releases what was recorded.
    void unlock_shared() noexcept {
        if (counts_calls_ && atomic_sub_fetch<std::uint64_t>(calls_in_flight_, 1) == 0) drain_();
    }

    // Leaves without releasing, for a call that ends detached from the
    // interpreter: the caller that detached holds the registry around it and
    // releases when it leaves, attached (detach.hpp).
    void leave_detached() noexcept {
        if (!counts_calls_) return;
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
        assert(counts_calls_ && "a scalar container's values hold no object");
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
    bool const counts_calls_;
    spin_shared_mutex_t guard_;
    basic_vector<PyObject*> recorded_; // guard_
    std::uint64_t holders_ = 0;        // guard_
    std::uint64_t taken_ = 0;          // guard_; <= recorded_.size()
};

// A Python reference held by a value, with the registry it goes back through,
// in one 16-byte cell: bytes 0..7 hold the registry's address with the kind in
// its low bits (a registry is 8-aligned), bytes 8..15 the reference. `held`
// is public for reading (the collector visits it); only make(), copy(),
// moves and give_back() change it.
class object_t {
    std::uint64_t registry_word_ = std::uint64_t(cell_kind_t::object_k);

  public:
    PyObject* held = nullptr;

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
    [[nodiscard]] expected<object_t> copy() const noexcept { return make(held, releases()); }

    // The registry the reference goes back through, or null.
    [[nodiscard]] releases_t* releases() const noexcept {
        return reinterpret_cast<releases_t*>(registry_word_ & ~std::uint64_t(detail::kind_mask_k));
    }

    object_t(object_t&& other) noexcept
        : registry_word_(other.registry_word_), held(std::exchange(other.held, nullptr)) {}

    object_t& operator=(object_t&& other) noexcept {
        if (this == &other) return *this;
        // The overwritten reference goes back once this object is whole again.
        object_t overwritten(std::move(*this));
        registry_word_ = other.registry_word_;
        held = std::exchange(other.held, nullptr);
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
        if (releases_t* const registry = releases(); registry != nullptr)
            registry->give_back_(object);
        else
            Py_DECREF(object);
    }

  private:
    static_assert(alignof(releases_t) >= 8, "a registry's address leaves the kind's three bits free");

    object_t(PyObject* object, releases_t* registry) noexcept
        : registry_word_(reinterpret_cast<std::uint64_t>(registry) | std::uint64_t(cell_kind_t::object_k)),
          held(object) {}
};

static_assert(sizeof(object_t) == 16, "an object is one 16-byte cell");

// The kind each alternative carries.
template <typename alternative_at>
inline constexpr cell_kind_t kind_of_k = [] {
    if constexpr (std::is_same_v<alternative_at, std::int64_t>) return cell_kind_t::i64_k;
    else if constexpr (std::is_same_v<alternative_at, std::uint64_t>) return cell_kind_t::u64_k;
    else if constexpr (std::is_same_v<alternative_at, double>) return cell_kind_t::f64_k;
    else if constexpr (std::is_same_v<alternative_at, bool>) return cell_kind_t::bool_k;
    else if constexpr (std::is_same_v<alternative_at, utf8_t>) return cell_kind_t::utf8_k;
    else if constexpr (std::is_same_v<alternative_at, bytes_t>) return cell_kind_t::bytes_k;
    else {
        static_assert(std::is_same_v<alternative_at, object_t>, "not an alternative of a cell");
        return cell_kind_t::object_k;
    }
}();

// A tagged union in one 16-byte cell, the `value` of key_variant_t and
// value_variant_t. The kind sits in the low three bits of byte 0:
//
//   integers, double, bool:  bytes 0..7 = kind; bytes 8..15 the scalar
//   utf8_t, bytes_t:         the string's own cell (compact_string_t)
//   object_t:                the object's own cell
//
// So all sixteen bytes zero are the signed 0. Reading is by index() and the
// free functions below (get_if, get, holds_alternative, visit), found by
// argument lookup, as std::variant's are. Moves never fail and leave the
// source holding its alternative, moved from (an empty string, a null object);
// move assignment installs the new alternative and only then destroys the old
// one, so a reference given back by it never sees a half-built cell.
template <typename... alternatives_at>
class compact_variant {
    static constexpr cell_kind_t kinds_k[] = {kind_of_k<alternatives_at>...};

    // index_of_kind_k[kind] is the alternative's index (kinds it lacks map to 0).
    static constexpr auto index_of_kind_k = [] {
        std::array<std::uint8_t, 8> indices{};
        for (std::size_t index = 0; index != sizeof...(alternatives_at); ++index)
            indices[std::size_t(kinds_k[index])] = std::uint8_t(index);
        return indices;
    }();

  public:
    template <std::size_t index_ak>
    using alternative_t = std::tuple_element_t<index_ak, std::tuple<alternatives_at...>>;

    template <typename alternative_at>
    static constexpr std::size_t index_of_k = index_of_kind_k[std::size_t(kind_of_k<alternative_at>)];

    template <typename alternative_at>
    static constexpr bool has_k = (std::is_same_v<alternative_at, alternatives_at> || ...);

    compact_variant() noexcept { std::memset(raw_, 0, sizeof(raw_)); }

    template <std::size_t index_ak, typename source_at>
    compact_variant(std::in_place_index_t<index_ak>, source_at&& source) noexcept {
        using held_t = alternative_t<index_ak>;
        if constexpr (std::is_scalar_v<held_t>) {
            detail::set_word_at_(raw_, std::uint64_t(kind_of_k<held_t>));
            detail::set_word_at_(raw_ + 8, 0);
            ::new (static_cast<void*>(raw_ + 8)) held_t(source);
        } else {
            ::new (static_cast<void*>(raw_)) held_t(std::forward<source_at>(source));
        }
    }

    compact_variant(compact_variant&& other) noexcept {
        if (other.is_scalar_()) {
            std::memcpy(raw_, other.raw_, sizeof(raw_));
            return;
        }
        other.visit_owner_([&](auto& held) { ::new (static_cast<void*>(raw_)) std::remove_cvref_t<decltype(held)>(std::move(held)); });
    }

    compact_variant& operator=(compact_variant&& other) noexcept {
        if (this == &other) return *this;
        if (is_scalar_() && other.is_scalar_()) {
            std::memcpy(raw_, other.raw_, sizeof(raw_));
            return *this;
        }
        compact_variant overwritten(std::move(*this));
        destroy_();
        ::new (static_cast<void*>(this)) compact_variant(std::move(other));
        return *this;
    }

    compact_variant(compact_variant const&) = delete;
    compact_variant& operator=(compact_variant const&) = delete;

    ~compact_variant() { destroy_(); }

    [[nodiscard]] cell_kind_t kind() const noexcept {
        return cell_kind_t(std::to_integer<std::uint8_t>(raw_[0]) & detail::kind_mask_k);
    }
    [[nodiscard]] std::size_t index() const noexcept { return index_of_kind_k[std::size_t(kind())]; }

    // The alternative at `index_ak`, which the cell must hold.
    template <std::size_t index_ak>
    [[nodiscard]] alternative_t<index_ak> const& held_at() const noexcept {
        assert(index() == index_ak);
        using held_t = alternative_t<index_ak>;
        if constexpr (std::is_scalar_v<held_t>)
            return *std::launder(reinterpret_cast<held_t const*>(raw_ + 8));
        else
            return *std::launder(reinterpret_cast<held_t const*>(raw_));
    }
    template <std::size_t index_ak>
    [[nodiscard]] alternative_t<index_ak>& held_at() noexcept {
        return const_cast<alternative_t<index_ak>&>(std::as_const(*this).template held_at<index_ak>());
    }

    // A copy: scalars bit for bit, the rest through their copy().
    // Returns out_of_memory_heap_k.
    [[nodiscard]] expected<compact_variant> copy() const noexcept {
        if (is_scalar_()) {
            compact_variant copied;
            std::memcpy(copied.raw_, raw_, sizeof(raw_));
            return copied;
        }
        return copy_owner_(std::make_index_sequence<sizeof...(alternatives_at)>{});
    }

    // Both cells' two words, for comparisons that can decide on them.
    [[nodiscard]] std::uint64_t first_word() const noexcept { return detail::word_at_(raw_); }
    [[nodiscard]] std::uint64_t second_word() const noexcept { return detail::word_at_(raw_ + 8); }

    // Same alternative and equal contents (doubles as doubles).
    friend bool operator==(compact_variant const& a, compact_variant const& b) noexcept {
        if (a.kind() != b.kind()) return false;
        return a.equal_(b, std::make_index_sequence<sizeof...(alternatives_at)>{});
    }

  private:
    // Integers, doubles and booleans own nothing.
    [[nodiscard]] bool is_scalar_() const noexcept { return std::uint8_t(kind()) < std::uint8_t(cell_kind_t::utf8_k); }

    // Calls `f` with the string or object the cell holds.
    template <typename function_at>
    void visit_owner_(function_at&& f) noexcept {
        switch (kind()) {
        case cell_kind_t::utf8_k:
            if constexpr (has_k<utf8_t>) f(*std::launder(reinterpret_cast<utf8_t*>(raw_)));
            break;
        case cell_kind_t::bytes_k:
            if constexpr (has_k<bytes_t>) f(*std::launder(reinterpret_cast<bytes_t*>(raw_)));
            break;
        case cell_kind_t::object_k:
            if constexpr (has_k<object_t>) f(*std::launder(reinterpret_cast<object_t*>(raw_)));
            break;
        default: break;
        }
    }

    void destroy_() noexcept {
        if (is_scalar_()) return;
        visit_owner_([](auto& held) {
            using held_t = std::remove_cvref_t<decltype(held)>;
            held.~held_t();
        });
    }

    template <std::size_t... indices_ak>
    [[nodiscard, gnu::noinline]] expected<compact_variant> copy_owner_(std::index_sequence<indices_ak...>) const noexcept {
        expected<compact_variant> result = status_t::unknown_k;
        (void)((index() == indices_ak && (result = copy_at_<indices_ak>(), true)) || ...);
        return result;
    }

    template <std::size_t index_ak>
    [[nodiscard]] expected<compact_variant> copy_at_() const noexcept {
        if constexpr (std::is_scalar_v<alternative_t<index_ak>>) {
            return compact_variant(std::in_place_index<index_ak>, held_at<index_ak>());
        } else {
            auto copied = held_at<index_ak>().copy();
            if (!copied) return copied.status();
            return compact_variant(std::in_place_index<index_ak>, *std::move(copied));
        }
    }

    template <std::size_t... indices_ak>
    [[nodiscard]] bool equal_(compact_variant const& other, std::index_sequence<indices_ak...>) const noexcept {
        bool equal = false;
        (void)((index() == indices_ak &&
                (equal = equal_at_(held_at<indices_ak>(), other.template held_at<indices_ak>()), true)) ||
               ...);
        return equal;
    }

    template <typename held_at_t>
    [[nodiscard]] static bool equal_at_(held_at_t const& a, held_at_t const& b) noexcept {
        if constexpr (std::is_same_v<held_at_t, object_t>)
            return a.held == b.held;
        else
            return a == b;
    }

    alignas(8) std::byte raw_[16];
};

// Reading a cell, as std::get_if, std::get, std::holds_alternative and
// std::visit read a std::variant (by index or by alternative type).
template <std::size_t index_ak, typename... alternatives_at>
[[nodiscard]] auto const* get_if(compact_variant<alternatives_at...> const* cell) noexcept {
    using held_t = typename compact_variant<alternatives_at...>::template alternative_t<index_ak>;
    return cell != nullptr && cell->index() == index_ak ? &cell->template held_at<index_ak>()
                                                       : static_cast<held_t const*>(nullptr);
}
template <std::size_t index_ak, typename... alternatives_at>
[[nodiscard]] auto* get_if(compact_variant<alternatives_at...>* cell) noexcept {
    using held_t = typename compact_variant<alternatives_at...>::template alternative_t<index_ak>;
    return cell != nullptr && cell->index() == index_ak ? &cell->template held_at<index_ak>()
                                                       : static_cast<held_t*>(nullptr);
}
template <typename alternative_at, typename... alternatives_at>
[[nodiscard]] alternative_at const* get_if(compact_variant<alternatives_at...> const* cell) noexcept {
    return get_if<compact_variant<alternatives_at...>::template index_of_k<alternative_at>>(cell);
}
template <typename alternative_at, typename... alternatives_at>
[[nodiscard]] alternative_at* get_if(compact_variant<alternatives_at...>* cell) noexcept {
    return get_if<compact_variant<alternatives_at...>::template index_of_k<alternative_at>>(cell);
}

template <typename alternative_at, typename... alternatives_at>
[[nodiscard]] bool holds_alternative(compact_variant<alternatives_at...> const& cell) noexcept {
    return cell.kind() == kind_of_k<alternative_at>;
}

// The alternative the cell must hold; asking for another one aborts.
template <std::size_t index_ak, typename... alternatives_at>
[[nodiscard]] auto const& get(compact_variant<alternatives_at...> const& cell) noexcept {
    if (cell.index() != index_ak) std::abort();
    return cell.template held_at<index_ak>();
}
template <typename alternative_at, typename... alternatives_at>
[[nodiscard]] alternative_at const& get(compact_variant<alternatives_at...> const& cell) noexcept {
    return get<compact_variant<alternatives_at...>::template index_of_k<alternative_at>>(cell);
}

// Calls `f` with the alternative the cell holds.
template <typename function_at, typename... alternatives_at>
decltype(auto) visit(function_at&& f, compact_variant<alternatives_at...> const& cell) {
    return [&]<std::size_t... indices_ak>(std::index_sequence<indices_ak...>) -> decltype(auto) {
        using result_t = std::invoke_result_t<function_at&, std::tuple_element_t<0, std::tuple<alternatives_at...>> const&>;
        using dispatch_t = result_t (*)(function_at&, compact_variant<alternatives_at...> const&);
        static constexpr dispatch_t table[] = {+[](function_at& g, compact_variant<alternatives_at...> const& c) -> result_t {
            return g(c.template held_at<indices_ak>());
        }...};
        return table[cell.index()](f, cell);
    }(std::make_index_sequence<sizeof...(alternatives_at)>{});
}

// A key: one of four alternatives, one per key type (see key_type_t).
struct key_variant_t {
    compact_variant<std::int64_t, std::uint64_t, utf8_t, bytes_t> value;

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
        auto copied = value.copy();
        if (!copied) return copied.status();
        return key_variant_t(*std::move(copied));
    }

  private:
    explicit key_variant_t(decltype(value)&& cell) noexcept : value(std::move(cell)) {}
};

// A value: a copied scalar, text or bytes, or a held Python object.
struct value_variant_t {
    compact_variant<std::int64_t, std::uint64_t, double, bool, utf8_t, bytes_t, object_t> value;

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
        auto copied = value.copy();
        if (!copied) return copied.status();
        return value_variant_t(*std::move(copied));
    }

  private:
    explicit value_variant_t(decltype(value)&& cell) noexcept : value(std::move(cell)) {}
};

static_assert(std::is_nothrow_move_constructible_v<key_variant_t> &&
                  std::is_nothrow_move_assignable_v<key_variant_t> &&
                  std::is_nothrow_move_constructible_v<value_variant_t> &&
                  std::is_nothrow_move_assignable_v<value_variant_t>,
              "stores move keys and values while they grow and must not fail half-way");
static_assert(sizeof(key_variant_t) == 16 && sizeof(value_variant_t) == 16 && alignof(key_variant_t) == 8 &&
                  alignof(value_variant_t) == 8,
              "a key and a value are one 16-byte cell each, so a map's record is 32 bytes");
static_assert(sizeof(std::size_t) == sizeof(std::uint64_t), "hashes are 64-bit");

// Integers hash to their own bits, unmixed (the hash of 42 is 42): tables mix
// the hash before taking a first slot, and partitioned stores take its low
// four bits as the partition. Text and bytes hash as the standard library
// hashes a byte string.
struct key_variant_hash_t {
    [[nodiscard]] std::uint64_t operator()(key_variant_t const& key) const noexcept {
        switch (key.value.kind()) {
        case cell_kind_t::i64_k:
        case cell_kind_t::u64_k: return key.value.second_word();
        case cell_kind_t::utf8_k: return std::hash<std::string_view>{}(key.value.held_at<2>().view());
        default: return std::hash<std::string_view>{}(key.value.held_at<3>().view());
        }
    }
};

// Same alternative and equal contents: the signed -1 is not the unsigned
// 2^64-1, and text is not bytes, though each pair hashes alike. Equal cells
// are equal keys (integers, inline strings, one heap block); else only two
// heap strings of one kind and size can still be.
struct key_variant_equal_t {
    [[nodiscard]] bool operator()(key_variant_t const& a, key_variant_t const& b) const noexcept {
        std::uint64_t const head = a.value.first_word();
        if (head != b.value.first_word()) return false;
        if (a.value.second_word() == b.value.second_word()) return true;
        switch (a.value.kind()) {
        case cell_kind_t::utf8_k: return a.value.held_at<2>() == b.value.held_at<2>();
        case cell_kind_t::bytes_k: return a.value.held_at<3>() == b.value.held_at<3>();
        default: return false;
        }
    }
};

// Which alternative every key of a container holds; equal to its index.
enum class key_type_t : std::uint8_t { i64_k = 0, u64_k = 1, str_k = 2, bytes_k = 3 };

// A strict order of two keys that both hold the key type's alternative.
using key_less_fn_t = bool (*)(key_variant_t const&, key_variant_t const&) noexcept;

[[nodiscard]] inline bool key_less_i64(key_variant_t const& a, key_variant_t const& b) noexcept {
    return a.value.held_at<0>() < b.value.held_at<0>();
}

[[nodiscard]] inline bool key_less_u64(key_variant_t const& a, key_variant_t const& b) noexcept {
    return a.value.held_at<1>() < b.value.held_at<1>();
}

// The order of the UTF-8 encodings, which is the order of code points.
[[nodiscard]] inline bool key_less_str(key_variant_t const& a, key_variant_t const& b) noexcept {
    return detail::bytewise_less_(a.value.held_at<2>().view(), b.value.held_at<2>().view());
}

[[nodiscard]] inline bool key_less_bytes(key_variant_t const& a, key_variant_t const& b) noexcept {
    return detail::bytewise_less_(a.value.held_at<3>().view(), b.value.held_at<3>().view());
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

    // Integer keys are compared here, inline: a tree descent is one
    // comparison per level, and an indirect call each costs more than the
    // comparison itself.
    [[nodiscard]] bool operator()(key_variant_t const& a, key_variant_t const& b) const noexcept {
        if (less == &key_less_i64) return key_less_i64(a, b);
        if (less == &key_less_u64) return key_less_u64(a, b);
        return less(a, b);
    }
};

// One entry of a map, a batch or a scan's result.
using entry_t = mapping<key_variant_t, value_variant_t>;
using entries_t = basic_vector<entry_t>;

} // namespace pellinquorah::corvalinth::py
