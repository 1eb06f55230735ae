// Argument conversions shared by the modules that drive child processes (`_tarnwick_subprocess`
// and `_asyncio`).
#pragma once

#include <cstdint>
#include <optional>

#include "python/heap/error.h"
#include "python/heap/value.h"

namespace tw::py {

class NativeRuntime;

// An int from 0 to 2**32 - 1; anything else is ValueError "invalid subprocess handle".
PyResult<std::uint32_t> subprocess_handle_arg(NativeRuntime& rt, Value v);
// None (no timeout) or a finite non-negative real number of seconds as nanoseconds, rounded up.
PyResult<std::optional<std::uint64_t>> subprocess_timeout_arg(NativeRuntime& rt, Value v);

}  // namespace tw::py
