// `s += <operand>` on a str that only the variable s holds: the operand's instructions that leave
// it so, and the concatenation that takes over s's text instead of copying it.
#pragma once

#include <bit>
#include <cstdint>

#include "python/compiler/code.h"
#include "python/heap/error.h"
#include "python/heap/value.h"

namespace tw::py {

class Heap;
class Interpreter;
struct RuntimeContext;

namespace vm {

// `x += <operand>` at `ip` (the InplaceOp, followed by the store back into x): an operand made of
// constants, loads of other variables, operators and plain calls, loaded after a load of x. The
// position of the operand's first instruction, or 0 for any other shape.
std::uint64_t operand_append_start(const CodeObject& code, std::uint64_t ip, bool own_scope);

// Whether the instruction at `ip`, in the frame and code where the fresh str was stored, leaves it
// fresh as part of `x += <operand>`: the load of x that starts one, a load of another variable,
// an operator on numbers or builtin strs, a plain call of a builtin function that reads only its
// arguments (ints, floats, bools and builtin strs), and the append's operator. `sp` is the
// value stack's end.
bool operand_keeps_fresh_str(const CodeObject& code, std::uint64_t ip, bool own_scope, const Interpreter& interpreter,
                             std::size_t depth, const Value* sp, const Heap& heap);

// Texts at least this long are marked fresh by `x += <operand>`: shorter ones copy faster than
// the dispatch loop watches them.
inline constexpr std::size_t kOperandAppendMinimum = 2048;

// `a + b` of two inline strs: the joined inline str, or the absent marker when the texts together
// do not fit one. An inline str's bytes past its length are zero and its last byte is its length.
inline Value inline_concat(Value a, Value b) {
    const unsigned la = a.tag(), lb = b.tag();
    if (la + lb > kMaxInlineStr) return Value::absent();
    using U128 = unsigned __int128;
    constexpr std::uint64_t kTextBytes = (std::uint64_t(1) << 56) - 1;
    const U128 x = U128(a.word1() & kTextBytes) << 64 | a.word0();
    const U128 y = U128(b.word1() & kTextBytes) << 64 | b.word0();
    return std::bit_cast<Value>(x | y << (8 * la) | U128(la + lb) << 120);
}

// `a + b` for a heap str `a` that nothing but the appending variable holds: the result takes a's
// text and appends b's, with the charges and allocation of the concatenation. Nothing, with
// nothing charged, when `a` is no builtin heap str or `b` no builtin str.
PyResult<std::optional<Value>> concat_taking_text(RuntimeContext& ctx, Value a, Value b);

}  // namespace vm
}  // namespace tw::py
