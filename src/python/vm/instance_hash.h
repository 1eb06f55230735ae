// hash(x) of an instance of a program class whose class defines __hash__ as a plain function, or
// defines none: what the class binds remembered per type, the method entered as the loop enters
// a call.
#pragma once

#include <cstdint>
#include <optional>

#include "python/heap/error.h"
#include "python/heap/value.h"

namespace tw::py {

struct RuntimeContext;

namespace vm {

// py_hash of `v` (at any depth below the limit) when it is a plain instance of a program class
// whose class's __hash__ slot holds a plain function of one parameter (the unit, the class
// rooted, the call and its result's hash, as py_hash makes them) or is empty (the unit, the class
// rooted and the identity hash). None, with nothing charged or run, for any other value.
PyResult<std::optional<std::int64_t>> program_instance_hash(RuntimeContext& ctx, Value v);

}  // namespace vm
}  // namespace tw::py
