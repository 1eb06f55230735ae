#include "python/vm/method_calls.h"

#include "kernel/machine.h"
#include "python/heap/heap.h"
#include "python/objects/value_access.h"
#include "python/vm/exec_state.h"

namespace tw::py::vm {

PyResult<Value> load_cached_native_method(RuntimeContext& ctx, Value obj, const SiteEntry& site) {
    ResourceMeter& meter = ctx.machine.meter;
    Heap& heap = ctx.heap;
    if (auto charged = python_charge_work(meter, site.slot); !charged) [[unlikely]]
        return fail(std::move(charged.error()));
    // The scoped root the general allocation pushes is dropped by the next instruction's header,
    // before anything can collect, and dropping it then refunds nothing else: it can be left
    // out. With other roots or native charges pending, that header's work stays as it was.
    if (heap.holds_above(ctx.scope_depth)) [[unlikely]]
        return new_bound_method(heap, ctx.roots, meter, obj, site.value);
    return heap.allocate_unrooted_bound_method(obj, site.value, ctx.roots, meter);
}

}  // namespace tw::py::vm
