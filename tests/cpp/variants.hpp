// Keys and values for tests: limits, makers and a comparison of contents.
#pragma once

#include <values.hpp>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace pellinquorah::corvalinth::py {

using namespace std::string_view_literals;
inline constexpr std::uint64_t u64_max_k = std::numeric_limits<std::uint64_t>::max();
inline constexpr std::int64_t i64_min_k = std::numeric_limits<std::int64_t>::min();
inline constexpr std::int64_t i64_max_k = std::numeric_limits<std::int64_t>::max();
// Long enough to live outside the string's own small buffer, so copying allocates.
inline constexpr std::string_view long_k = "a text long enough to need an allocation of its own"sv;

inline key_variant_t i64(std::int64_t v) { return key_variant_t(v); }
inline key_variant_t u64(std::uint64_t v) { return key_variant_t(v); }
inline key_variant_t text(std::string_view s) { return key_variant_t(utf8_t(std::string(s))); }
inline key_variant_t bytes(std::string_view s) { return key_variant_t(bytes_t(std::string(s))); }

// Same alternative and contents; a held object compares by identity.
inline bool same_contents(value_variant_t const& a, value_variant_t const& b) {
    if (a.value.index() != b.value.index()) return false;
    return std::visit(
        [&](auto const& x) {
            using alternative_t = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<alternative_t, object_t>)
                return x.held == std::get_if<object_t>(&b.value)->held;
            else
                return x == *std::get_if<alternative_t>(&b.value);
        },
        a.value);
}

} // namespace pellinquorah::corvalinth::py
