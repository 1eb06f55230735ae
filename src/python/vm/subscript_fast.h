// `obj[key]` and `obj[key] = v` of the plain builtin containers, answered by the dispatch loop
// without the general subscription path: a list or tuple with an int index in range, a dict with
// an inline int or str key whose lookup needs no Python ==. Everything else (a miss, a subclass,
// any other key) is left to the general path, with nothing charged or changed.
#pragma once

#include "python/heap/error.h"

namespace tw::py {

struct RuntimeContext;
class ValueStack;

namespace vm {

enum class FastSubscript : std::uint8_t {
    Missed,   // nothing done: run the general path
    Done,     // answered without any charge
    Charged,  // answered; the meter was charged
    Failed,   // the error is in `error`; the operands are popped
};

// LoadSubscr: container and key on top of `stack` (at least two values above the frame's).
FastSubscript load_subscript_fast(RuntimeContext& ctx, ValueStack& stack, PyError& error);
// StoreSubscr: value, container and key on top of `stack` (at least three).
FastSubscript store_subscript_fast(RuntimeContext& ctx, ValueStack& stack, PyError& error);

}  // namespace vm
}  // namespace tw::py
