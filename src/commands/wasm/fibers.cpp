// Nested guest calls of a store and their budget; the store's dynamic-loading accounting.
#include <atomic>

#include "base/panic.h"
#include "base/sat.h"
#include "commands/wasm/dynamic.h"
#include "kernel/machine.h"

namespace tw::wasm {

// charged is a high-water mark: memory is paid only when live has caught up with it, so a slot
// paid once is reused. With charged 2 and live 1 the next call only raises live to 2; the call
// after that pays for a third slot.
Result<NestedFiberGuard, std::string> enter_nested(GuestStoreData& data) {
    if (!data.fiber_budget) data.fiber_budget = std::make_shared<FiberBudget>();
    std::shared_ptr<FiberBudget> budget = data.fiber_budget;
    if (budget->live >= kMaxNestedFibers) return std::unexpected(std::string(kNestedFiberLimit));
    if (budget->live == budget->charged) {
        MachineBorrow borrow(*data.poll_cell);
        // Both counters change only after the meter accepts, so a refused call leaves the budget
        // as it was.
        if (!borrow.machine().meter.charge_memory(kNestedFiberBytes)) return std::unexpected(std::string(kBudgetExhausted));
        data.charge_counter->fetch_add(kNestedFiberBytes);
        ++budget->charged;
    }
    ++budget->live;
    return NestedFiberGuard(std::move(budget));
}

// Gives back what enter_nested charged for the whole store. It needs every nested call to have
// ended, and a second run finds charged at zero and does nothing.
void settle_fiber_budget(GuestStoreData& data, Machine& machine) {
    if (!data.fiber_budget) return;
    FiberBudget& budget = *data.fiber_budget;
    if (budget.live != 0) panic("finished Store has no live nested fibers");
    const std::uint64_t amount = sat_mul(std::exchange(budget.charged, 0), kNestedFiberBytes);
    if (amount == 0) return;
    machine.meter.release_memory(amount);
    std::uint64_t counted = data.charge_counter->load();
    // A failed exchange reloads counted, so the clamp is worked out again from the current value.
    // Subtracting at most counted stops at zero instead of wrapping.
    while (!data.charge_counter->compare_exchange_weak(counted, counted - std::min(counted, amount))) {
    }
}

DynamicState& dynamic_state(GuestStoreData& data) {
    if (!data.dynamic) data.dynamic = std::make_shared<DynamicState>();
    return *data.dynamic;
}

// ABI 0 is held to a fixed cap without touching the meter, ABI 1 pays the meter, and other values
// are only counted. A refusal returns before loading_bytes is updated.
Result<void, std::string> charge_dynamic_loading_memory(GuestStoreData& data, std::uint64_t n) {
    DynamicState& d = dynamic_state(data);
    std::uint64_t total;
    if (__builtin_add_overflow(d.loading_bytes, n, &total))
        return std::unexpected(std::string("dynamic loading memory accounting overflow"));
    if (data.dylink_abi == 0) {
        // The cap itself is allowed: from 33,554,000 bytes, 432 more pass and 433 are refused.
        if (total > 33'554'432) return std::unexpected(std::string("dynamic loading memory budget exhausted"));
    } else if (data.dylink_abi == 1) {
        MachineBorrow borrow(*data.poll_cell);
        if (!borrow.machine().meter.charge_memory(n))
            return std::unexpected(std::string("dynamic loading memory budget exhausted"));
        data.charge_counter->fetch_add(n);
    }
    d.loading_bytes = total;
    return {};
}

namespace items {

tw_extern_info info(tw_hostcall* hc, std::int64_t handle) {
    tw_extern_info out{};
    out.kind = TW_EXTERN_OTHER;
    // The kind is set again on failure, so it reads as other whatever the call left in out.
    if (handle < 0 || !tw_hostcall_extern_info(hc, handle, &out)) out.kind = TW_EXTERN_OTHER;
    return out;
}

std::int64_t main_export(tw_hostcall* hc, const char* name, std::uint32_t kind) {
    const std::int64_t h = tw_hostcall_instance_export(hc, -1, name);
    if (h < 0 || info(hc, h).kind != kind) return -1;
    return h;
}

bool func_has_type(tw_hostcall* hc, std::int64_t func, std::string_view params, std::string_view results) {
    std::uint8_t p[32], r[8];
    std::size_t np = 0, nr = 0;
    if (!tw_hostcall_func_type(hc, func, p, sizeof p, &np, r, sizeof r, &nr)) return false;
    // Lengths are compared first because the loops below index params and results by np and nr.
    if (np != params.size() || nr != results.size()) return false;
    for (std::size_t i = 0; i < np; ++i)
        if (p[i] != static_cast<std::uint8_t>(params[i])) return false;
    for (std::size_t i = 0; i < nr; ++i)
        if (r[i] != static_cast<std::uint8_t>(results[i])) return false;
    return true;
}

}  // namespace items
}  // namespace tw::wasm
