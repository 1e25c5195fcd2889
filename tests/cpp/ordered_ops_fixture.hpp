// What the tests of the sorted tables' ordered entries share: the sixteen
// sorted compositions, keys numbered in their order, windows given as two
// optional numbers, the sorted model of a window, and a fixture over
// store_ops_test that writes numbered keys and reads what a scan collected
// back as numbers.
#pragma once

#include <cstddef>
#include <cstdio>
#include <limits>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "store_ops_fixture.hpp"

namespace pellinquorah::corvalinth::py::fixture {

// The sixteen compositions of the sorted core, maps and sets.
inline std::vector<composition_t> sorted_compositions() {
    return compositions_where([](composition_t const& c) { return c.sorted; });
}

inline constexpr std::size_t unlimited_k = std::numeric_limits<std::size_t>::max();

// Key n, for 0 <= n < 10^6: text whose byte order is the order of n (six
// digits behind the long prefix, so that every copy allocates).
inline key_variant_t ordered_key(int n) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%06d", n);
    return text(std::string(long_k) + " key " + digits);
}

// The n an ordered_key was made of; -1 for any other key.
inline int number_of(key_variant_t const& key) {
    utf8_t const* t = get_if<utf8_t>(&key.value);
    std::size_t const prefix = long_k.size() + 5;
    if (t == nullptr || t->size() != prefix + 6) return -1;
    return std::stoi(std::string(t->view().substr(prefix)));
}

using numbers_t = std::vector<int>;

// [lower, upper) of numbered keys, either end open when empty.
struct numbered_window_t {
    std::optional<int> lower;
    std::optional<int> upper;
};

inline std::ostream& operator<<(std::ostream& out, numbered_window_t const& w) {
    out << '[';
    if (w.lower) out << *w.lower;
    out << ", ";
    if (w.upper) out << *w.upper;
    return out << ')';
}

// The members of `model` inside the window, ascending.
inline numbers_t inside(std::set<int> const& model, numbered_window_t const& w) {
    numbers_t kept;
    for (int n : model)
        if ((!w.lower || n >= *w.lower) && (!w.upper || n < *w.upper)) kept.push_back(n);
    return kept;
}

// A window's bounds as the ordered entries take them: null for an open end.
class numbered_bounds_t {
  public:
    explicit numbered_bounds_t(numbered_window_t const& w) {
        if (w.lower) lower_.emplace(ordered_key(*w.lower));
        if (w.upper) upper_.emplace(ordered_key(*w.upper));
    }
    [[nodiscard]] key_variant_t const* lower() const { return lower_ ? &*lower_ : nullptr; }
    [[nodiscard]] key_variant_t const* upper() const { return upper_ ? &*upper_ : nullptr; }

  private:
    std::optional<key_variant_t> lower_;
    std::optional<key_variant_t> upper_;
};

// What a scan collected: its status, its keys as numbers, and what each
// entry's value says ("" for a default value, as a set's entries hold).
struct scanned_t {
    status_t status = status_t::unknown_k;
    numbers_t keys;
    std::vector<std::string> values;
};

inline scanned_t scanned_from(status_t status, entries_t const& collected) {
    scanned_t result;
    result.status = status;
    for (entry_t const& entry : collected) {
        result.keys.push_back(number_of(entry.key));
        bool const blank = entry.mapped.value.index() == 0 && *get_if<0>(&entry.mapped.value) == 0;
        result.values.push_back(blank ? "" : said(entry.mapped));
    }
    return result;
}

// store_ops_test over numbered keys, for the sorted compositions.
class ordered_ops_test : public store_ops_test {
  protected:
    // Writes numbered key n (with value `v` in a map).
    status_t put_at(int n, std::string_view v = "v", void* store = nullptr) {
        value_variant_t written = value(v);
        return ops().upsert(releases_, store ? store : store_, ordered_key(n), c().map ? &written : nullptr);
    }
    // Each of `model`, with the value "v".
    void fill(std::set<int> const& model) {
        for (int n : model) ASSERT_EQ(put_at(n), success_k) << n;
    }
    status_t put_in_at(void* transaction, int n, std::string_view v = "t") {
        value_variant_t written = value(v);
        return ops().transaction_upsert(releases_, transaction, ordered_key(n), c().map ? &written : nullptr);
    }
    status_t erase_in_at(void* transaction, int n) {
        return ops().transaction_erase(releases_, transaction, ordered_key(n));
    }

    // store_scan of the window (on the test's store by default).
    scanned_t scan(numbered_window_t const& w, std::size_t limit = unlimited_k, void* store = nullptr) {
        numbered_bounds_t const bounds(w);
        entries_t collected;
        status_t const status =
            ops().store_scan(releases_, store ? store : store_, bounds.lower(), bounds.upper(), limit, collected);
        return scanned_from(status, collected);
    }
    // transaction_scan of the window.
    scanned_t scan_in(void* transaction, numbered_window_t const& w, std::size_t limit = unlimited_k) {
        numbered_bounds_t const bounds(w);
        entries_t collected;
        status_t const status =
            ops().transaction_scan(releases_, transaction, bounds.lower(), bounds.upper(), limit, collected);
        return scanned_from(status, collected);
    }
};

} // namespace pellinquorah::corvalinth::py::fixture
