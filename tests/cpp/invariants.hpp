// Passes when every invariant a structure states holds, else names the one
// that broke: for anything whose check_invariants() answers null or a reason.
#pragma once

#include <gtest/gtest.h>

namespace pellinquorah::corvalinth {

template <typename checked_at>
testing::AssertionResult holds_invariants(checked_at const& checked) {
    char const* const broken = checked.check_invariants();
    if (broken == nullptr) return testing::AssertionSuccess();
    return testing::AssertionFailure() << broken;
}

} // namespace pellinquorah::corvalinth
