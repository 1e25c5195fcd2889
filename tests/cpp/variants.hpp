// Keys and values for tests: limits, makers and a comparison of contents.
#pragma once

#include <values.hpp>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace pellinquorah::corvalinth::py {

using namespace std::string_view_literals;
inline constexpr std::uint64_t u64_max_k = std::numeric_limits<std::uint64_t>::max();
inline constexpr std::int64_t i64_min_k = std::numeric_limits<std::int64_t>::min();
inline constexpr std::int64_t i64_max_k = std::numeric_limits<std::int64_t>::max();
// Longer than a cell holds inline, so copying allocates.
inline constexpr std::string_view long_k = "a text long enough to need an allocation of its own"sv;

// A string made outside any failure test: the allocation succeeds.
inline utf8_t utf8_of(std::string_view s) { return *utf8_t::make(s); }
inline bytes_t bytes_of(std::string_view s) { return *bytes_t::make(s); }

inline key_variant_t i64(std::int64_t v) { return key_variant_t(v); }
inline key_variant_t u64(std::uint64_t v) { return key_variant_t(v); }
inline key_variant_t text(std::string_view s) { return key_variant_t(utf8_of(s)); }
inline key_variant_t bytes(std::string_view s) { return key_variant_t(bytes_of(s)); }

// Same alternative and contents; a held object compares by identity.
inline bool same_contents(value_variant_t const& a, value_variant_t const& b) { return a.value == b.value; }

} // namespace pellinquorah::corvalinth::py
