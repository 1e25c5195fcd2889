// basic_vector: the library's growable array. Growing reports a status
// instead of throwing, elements are only ever moved, and growth follows one
// rule: to the largest of the request, 4 and twice the capacity.
//
// Invariants: size_ <= capacity_ <= max_size_k; places [0, size_) hold live
// elements, [size_, capacity_) are raw memory; data_ is null exactly while
// capacity_ is 0. A failed reserve or push_back leaves the vector as it was.
#pragma once

#include <corvalinth/shared.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace pellinquorah::corvalinth {

template <typename element_at, typename allocator_at = default_allocator<element_at>>
class basic_vector {
  public:
    using value_type = element_at;
    using allocator_type = allocator_at;
    static constexpr std::uint64_t max_size_k = std::numeric_limits<std::uint64_t>::max() / sizeof(element_at);
    static_assert(std::is_nothrow_move_constructible_v<element_at>,
                  "elements move when the array grows; a throwing move would lose them");

    basic_vector() noexcept = default;

    basic_vector(basic_vector&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}

    basic_vector& operator=(basic_vector&& other) noexcept {
        if (this == &other) return *this;
        release_();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        return *this;
    }

    basic_vector(basic_vector const&) = delete;
    basic_vector& operator=(basic_vector const&) = delete;

    ~basic_vector() { release_(); }

    // An empty vector with room for `capacity` elements. Returns out_of_memory_heap_k.
    [[nodiscard]] static expected<basic_vector> make(std::uint64_t capacity) noexcept {
        basic_vector vector;
        if (status_t const status = vector.reserve(capacity); !succeeded(status)) return status;
        return vector;
    }

    // Guarantees room for `count` elements; never shrinks. Returns out_of_memory_heap_k.
    [[nodiscard]] status_t reserve(std::uint64_t count) noexcept {
        if (capacity_ >= count) return status_t::success_k;
        if (count > max_size_k) return status_t::out_of_memory_heap_k;
        std::uint64_t const doubled = capacity_ > max_size_k / 2 ? max_size_k : capacity_ * 2;
        std::uint64_t const capacity = larger_of(count, larger_of<std::uint64_t>(4, doubled));
        element_at* const fresh = allocate_(capacity);
        if (fresh == nullptr) return status_t::out_of_memory_heap_k;
        for (std::uint64_t i = 0; i != size_; ++i) ::new (fresh + i) element_at(std::move(data_[i]));
        std::destroy(data_, data_ + size_);
        if (data_ != nullptr) allocator_.deallocate(data_, capacity_);
        data_ = fresh;
        capacity_ = capacity;
        return status_t::success_k;
    }

    // Returns out_of_memory_heap_k, leaving the vector and `element` untouched.
    [[nodiscard]] status_t push_back(element_at&& element) noexcept {
        if (size_ == capacity_)
            if (!succeeded(reserve(size_ + 1))) return status_t::out_of_memory_heap_k;
        push_back(assume_reserved_t{}, std::move(element));
        return status_t::success_k;
    }

    void push_back(assume_reserved_t, element_at&& element) noexcept {
        assert(size_ < capacity_);
        ::new (data_ + size_) element_at(std::move(element));
        ++size_;
    }

    // Destroys the elements; keeps the array.
    void clear() noexcept { truncate(0); }

    // Destroys the elements from `count` on; keeps the array.
    void truncate(std::uint64_t count) noexcept {
        if (count >= size_) return;
        std::destroy(data_ + count, data_ + size_);
        size_ = count;
    }

    [[nodiscard]] std::uint64_t size() const noexcept { return size_; }
    [[nodiscard]] std::uint64_t capacity() const noexcept { return capacity_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    [[nodiscard]] element_at* data() noexcept { return data_; }
    [[nodiscard]] element_at const* data() const noexcept { return data_; }
    [[nodiscard]] element_at* begin() noexcept { return data_; }
    [[nodiscard]] element_at* end() noexcept { return data_ + size_; }
    [[nodiscard]] element_at const* begin() const noexcept { return data_; }
    [[nodiscard]] element_at const* end() const noexcept { return data_ + size_; }
    element_at& operator[](std::uint64_t index) noexcept { return data_[index]; }
    element_at const& operator[](std::uint64_t index) const noexcept { return data_[index]; }

  private:
    // Allocators that throw (the standard one) fail like those that return null.
    element_at* allocate_(std::uint64_t count) noexcept {
        try {
            return allocator_.allocate(count);
        } catch (...) {
            return nullptr;
        }
    }

    void release_() noexcept {
        std::destroy(data_, data_ + size_);
        if (data_ != nullptr) allocator_.deallocate(data_, capacity_);
        data_ = nullptr;
        size_ = capacity_ = 0;
    }

    element_at* data_ = nullptr;
    std::uint64_t size_ = 0;
    std::uint64_t capacity_ = 0;
    [[no_unique_address]] allocator_at allocator_;
};

} // namespace pellinquorah::corvalinth
