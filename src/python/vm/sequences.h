// The tuple and slice types' native method rows, and the sequence operations of the engine: index
// arguments, materializing an iterable, search and count through the engine's `==`, and the
// binary operators over lists and tuples. The list type, the sequence slots and the sort are the
// builtin types' (python/types/sequence_types.h).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "python/heap/error.h"
#include "python/heap/object.h"
#include "python/heap/value.h"
#include "python/objects/descriptors.h"
#include "python/types/sequence_types.h"
#include "python/vm/runtime_context.h"

namespace tw::py {

class TypeRegistry;
class Symbols;

namespace vm {

// An index argument as a signed 64-bit number: an int or bool only (no __index__). OverflowError
// "Python int too large to convert to C ssize_t" for a larger int, TypeError "'{}' object cannot
// be interpreted as an integer" for anything else.
PyResult<std::int64_t> index_argument(RuntimeContext& ctx, Value v);
// The int of a value through `__index__` (an int as it is): TypeError "'{}' object cannot be
// interpreted as an integer" for a value without one.
PyResult<Value> index_argument_value(RuntimeContext& ctx, Value v);
// The items of any iterable, one work unit each; an endless itertools.count is refused with the
// resource error "cannot materialize infinite itertools.count without a bound".
PyResult<std::vector<Value>> materialize_iterable(RuntimeContext& ctx, Value iterable);
// item == needle for each item of a list or tuple (the item on the left), one work unit each;
// the items are read in place, afresh after each comparison.
PyResult<Value> sequence_count_of(RuntimeContext& ctx, Value sequence, Value needle);
// `needle in sequence` for a list or tuple, the same way.
PyResult<bool> sequence_contains(RuntimeContext& ctx, Value sequence, Value needle);
// list.index / tuple.index: `args` holds the needle and the optional start and stop.
PyResult<Value> sequence_index_of(RuntimeContext& ctx, Value sequence, std::span<const Value> args,
                                  std::string_view type_name);
// start, stop and step of a slice over `length` items, as slice.indices() gives them: negative
// bounds count from the end and are clamped. ValueError "slice step cannot be zero".
PyResult<std::array<std::int64_t, 3>> slice_bounds(const SlicePayload& slice, std::int64_t length);

// The engine's binary operators over lists and tuples: +, * (either side) and the in-place forms
// (list += iterable extends the list in place). Nothing when neither operand is such a sequence
// or the operation does not apply.
PyResult<std::optional<Value>> sequence_binary_operation(RuntimeContext& ctx, std::uint8_t op, Value a, Value b,
                                                          bool inplace);
// The TypeError of + or * that no operand answered when a list or tuple takes part ("can only
// concatenate list (not "int") to list", "can't multiply sequence by non-int of type 'float'").
PyResult<std::optional<PyError>> sequence_operand_error(RuntimeContext& ctx, std::uint8_t op, Value a, Value b);

// The method rows of tuple and slice, and where the sequence rows are bound into the types.
const NativeClass& tuple_native_class();
const NativeClass& slice_native_class();
void attach_sequence_classes(TypeRegistry& registry, Symbols& symbols);

}  // namespace vm
}  // namespace tw::py
