// The group protocols of store_groups.hpp. Each has one path, a template
// over waiting_t, that its waiting and non-waiting forms share.
#include "store_groups.hpp"

#include "detach.hpp"

#include <cstddef>

namespace pellinquorah::corvalinth::py {
namespace {

// Holds every stamped member at once (`hold`, members in order), runs
// `under` on each stamped member once all are held, and releases every hold
// (`release`, last first). The first failed hold's status, having run
// nothing under the holds.
template <typename stamped_at, typename hold_at, typename under_at, typename release_at>
[[nodiscard]] status_t under_every_stamped_hold_(std::size_t count, stamped_at const& stamped, hold_at const& hold,
                                                 under_at const& under, release_at const& release) {
    std::size_t held = 0;
    status_t outcome = status_t::success_k;
    // held advances only when a hold succeeds, counting unstamped members it passes over. A hold
    // that fails at index 2 leaves held at 2, so only indices 1 and 0 are released, never the one
    // that failed.
    for (; held != count && succeeded(outcome); held += succeeded(outcome))
        if (stamped(held)) outcome = hold(held);
    // under runs only once every stamped hold was taken, and its statuses are ignored: the outcome
    // is the holds' alone.
    if (succeeded(outcome))
        for (std::size_t index = 0; index != count; ++index)
            if (stamped(index)) (void)under(index);
    // Releases run on success and failure alike, last held first, passing over unstamped members.
    while (held-- != 0)
        if (stamped(held)) (void)release(held);
    return outcome;
}

// The one path of commit_group and try_commit_group.
template <waiting_t waiting_ak>
[[nodiscard]] status_t commit_group_(group_member_t* members, std::size_t count) noexcept {
    constexpr bool waits_k = waiting_ak == waiting_t::waits_k;
    auto const step = [&](std::size_t index, group_step_t what) {
        group_member_t& member = members[index];
        return member.table->transaction_group_step(member.transaction, what, member.stamp);
    };
    // Each member's releases registry is entered before any step and left in reverse order at the
    // end, whatever the outcome.
    for (std::size_t index = 0; index != count; ++index) members[index].releases->lock_shared();
    status_t status = status_t::success_k;
    // Settles members in order, stopping at the first failure; a failed settle leaves held at 0,
    // so the give_up loop below runs on none.
    for (std::size_t index = 0; index != count && succeeded(status); ++index)
        status = step(index, waits_k ? group_step_t::settle_k : group_step_t::try_settle_k);
    std::size_t held = 0;
    // held counts only holds taken, so a hold failing at index i leads to give_up on i-1 down to
    // 0, never on the member that failed.
    while (held != count && succeeded(status)) {
        status = step(held, waits_k ? group_step_t::hold_k : group_step_t::try_hold_k);
        if (succeeded(status)) ++held;
    }
    if (succeeded(status)) {
        std::size_t validated = 0;
        // validated likewise stops before the member whose validation failed, and withdraw runs
        // only on the ones that validated.
        while (validated != count && succeeded(status)) {
            status = step(validated, group_step_t::validate_k);
            if (succeeded(status)) ++validated;
        }
        if (succeeded(status))
            for (std::size_t index = 0; index != count; ++index) (void)step(index, group_step_t::publish_k);
        else
            for (std::size_t index = 0; index != validated; ++index) (void)step(index, group_step_t::withdraw_k);
        // Every member is released, last first, whether validation passed or not; finish runs only
        // after all releases, and only when every validation passed.
        for (std::size_t index = count; index-- != 0;) (void)step(index, group_step_t::release_k);
        if (succeeded(status))
            for (std::size_t index = 0; index != count; ++index) (void)step(index, group_step_t::finish_k);
    } else {
        while (held-- != 0) (void)step(held, group_step_t::give_up_k);
    }
    for (std::size_t index = count; index-- != 0;) deferral_t::leave(*members[index].releases);
    return status;
}

// The one path of renew_group and try_renew_group.
template <waiting_t waiting_ak>
[[nodiscard]] status_t renew_group_(group_member_t* members, std::size_t count) noexcept {
    auto const step = [&](std::size_t index, group_step_t what) {
        group_member_t& member = members[index];
        return member.table->transaction_group_step(member.transaction, what, member.stamp);
    };
    auto const stamped = [&](std::size_t index) { return members[index].table->is_stamped; };
    std::size_t renewing = 0;
    // is_stamped adds 0 or 1, so renewing is the number of stamped members.
    for (std::size_t index = 0; index != count; ++index) renewing += stamped(index);
    // With no stamped member, nothing is held or renewed and no step runs.
    if (renewing == 0) return status_t::success_k;
    auto const renew = [&](group_step_t hold) {
        return under_every_stamped_hold_(
            count, stamped, [&](std::size_t index) { return step(index, hold); },
            [&](std::size_t index) { return step(index, group_step_t::renew_k); },
            [&](std::size_t index) { return step(index, group_step_t::release_shared_k); });
    };
    // The try holds always go first. Only the waiting form, on operation_would_block_k, runs the
    // whole hold, renew and release again through wait_detached with waiting holds, since the try
    // already released what it took. The non-waiting form returns operation_would_block_k as it
    // is.
    status_t status = renew(group_step_t::try_hold_shared_k);
    if constexpr (waiting_ak == waiting_t::waits_k)
        if (status == status_t::operation_would_block_k)
            status = wait_detached([&] { return renew(group_step_t::hold_shared_k); });
    return status;
}

// The one path of open_group and try_open_group.
template <waiting_t waiting_ak>
[[nodiscard]] status_t open_group_(group_open_member_t* members, std::size_t count) noexcept {
    auto const step = [&](std::size_t index, open_step_t what) {
        group_open_member_t& member = members[index];
        return member.table->transaction_open_step(member.store, what, member.transaction);
    };
    auto const stamped = [&](std::size_t index) { return members[index].table->is_stamped; };
    // Each member's transaction pointer starts null, whatever the caller left in it, before any
    // step runs.
    for (std::size_t index = 0; index != count; ++index) members[index].transaction = nullptr;
    std::size_t reserved = 0;
    status_t status = status_t::success_k;
    // reserved counts only reserves that succeeded, so on failure discard reaches just those.
    for (; reserved != count && succeeded(status); reserved += succeeded(status))
        status = step(reserved, open_step_t::reserve_k);
    std::size_t leasing = 0;
    for (std::size_t index = 0; index != count; ++index) leasing += stamped(index);
    // Every stamped store held shared at once: no commit is in flight on any
    // of them, so each clock's published stamp is current and together they
    // are one cut. One stamped store alone needs no hold to be a cut.
    auto const hold_and_lease = [&](open_step_t hold) {
        return under_every_stamped_hold_(
            count, stamped, [&](std::size_t index) { return step(index, hold); },
            [&](std::size_t index) { return step(index, open_step_t::lease_k); },
            [&](std::size_t index) { return step(index, open_step_t::release_k); });
    };
    // The shared holds and leases run only when two or more members are stamped; with one or none,
    // no hold is taken here.
    if (succeeded(status) && leasing > 1) {
        status = hold_and_lease(open_step_t::try_hold_k);
        if constexpr (waiting_ak == waiting_t::waits_k)
            if (status == status_t::operation_would_block_k)
                status = wait_detached([&] { return hold_and_lease(open_step_t::hold_k); });
    }
    // opened lives outside open_rest, so the waiting retry after operation_would_block_k resumes
    // at the member that blocked instead of reopening members already opened.
    std::size_t opened = 0;
    auto const open_rest = [&](open_step_t open) {
        status_t outcome = status_t::success_k;
        for (; opened != count && succeeded(outcome); opened += succeeded(outcome)) outcome = step(opened, open);
        return outcome;
    };
    if (succeeded(status)) {
        status = open_rest(open_step_t::try_open_k);
        if constexpr (waiting_ak == waiting_t::waits_k)
            if (status == status_t::operation_would_block_k)
                status = wait_detached([&] { return open_rest(open_step_t::open_k); });
    }
    if (succeeded(status)) return status;
    // On failure, opened members are closed and members reserved but not opened are discarded.
    // With count 4, reserved 4 and opened 2, close runs on 0 and 1 and discard on 2 and 3. A
    // failed reserve or hold leaves opened at 0, so every reserved member is discarded.
    for (std::size_t index = 0; index != opened; ++index) (void)step(index, open_step_t::close_k);
    for (std::size_t index = opened; index != reserved; ++index) (void)step(index, open_step_t::discard_k);
    return status;
}

} // namespace

// The waiting form; a step that would block waits instead of failing the group.
status_t commit_group(group_member_t* members, std::size_t count) noexcept {
    return commit_group_<waiting_t::waits_k>(members, count);
}

// The same path with the try_ steps: a settle or hold that cannot be had at once fails the whole
// group.
status_t try_commit_group(group_member_t* members, std::size_t count) noexcept {
    return commit_group_<waiting_t::gives_up_k>(members, count);
}

status_t renew_group(group_member_t* members, std::size_t count) noexcept {
    return renew_group_<waiting_t::waits_k>(members, count);
}

status_t try_renew_group(group_member_t* members, std::size_t count) noexcept {
    return renew_group_<waiting_t::gives_up_k>(members, count);
}

status_t reset_group(group_member_t* members, std::size_t count) noexcept {
    // Every transaction is reset, its status ignored, before the waiting renew_group, whose status
    // alone is returned.
    for (std::size_t index = 0; index != count; ++index)
        (void)members[index].table->transaction_reset(*members[index].releases, members[index].transaction);
    return renew_group(members, count);
}

status_t open_group(group_open_member_t* members, std::size_t count) noexcept {
    return open_group_<waiting_t::waits_k>(members, count);
}

status_t try_open_group(group_open_member_t* members, std::size_t count) noexcept {
    return open_group_<waiting_t::gives_up_k>(members, count);
}

} // namespace pellinquorah::corvalinth::py
