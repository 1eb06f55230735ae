#include "python/vm/number_fast.h"

namespace tw::py::vm {

[[gnu::noinline]] bool number_fast_call(std::uint8_t op, Value a, Value b, Value& out) {
    const std::optional<Value> r = number_fast(op, a, b);
    if (!r) return false;
    out = *r;
    return true;
}

}  // namespace tw::py::vm
