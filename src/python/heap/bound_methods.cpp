// The bound native method a method load makes for a call that follows at once: the general
// allocation, without the scoped root it pushes last.
#include "python/heap/heap.h"

namespace tw::py {

PyResult<Value> Heap::allocate_unrooted_bound_method(Value receiver, Value native_method, RootSource* roots,
                                                     ResourceMeter& meter) {
    auto made = allocate_bound_method(BoundMethodPayload{Value::absent(), receiver, native_method}, roots, meter);
    // Nothing has run since the handle was pushed: dropping it leaves the root stack as it was.
    if (made) scoped_roots_.pop_back();
    return made;
}

}  // namespace tw::py
