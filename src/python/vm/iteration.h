// The iteration protocol beyond the builtin containers: the `ForIter` step (generators resumed
// as frames consuming into the loop, standard input that makes the program wait), iterators of
// program classes (`__iter__`, or `__getitem__` with 0, 1, 2 ...), and containment by iteration.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "python/heap/error.h"
#include "python/heap/value.h"
#include "python/vm/runtime_context.h"

namespace tw::py {
struct HeapSlot;
}

namespace tw::py::vm {

struct IterStep;

enum class ForIterStep : std::uint8_t {
    Continue,   // an item was pushed
    Exhausted,  // the iterator was popped; the loop continues at its exit
    Resumed,    // a generator frame was pushed
    Blocked,    // standard input must arrive first; a wait-only call is parked
};
// One step of the `for` loop whose iterator is on top of the value stack; `ip` is the index of
// the `ForIter` instruction (the top frame's position must be that index).
PyResult<ForIterStep> for_iter_step(RuntimeContext& ctx, std::uint64_t ip);

// Iterators a native consumer steps beyond the builtin sequences (count, callable and standard
// input iterators); none for other values. Reading standard input that is not there fails.
PyResult<std::optional<IterStep>> native_iterator_next(RuntimeContext& ctx, Value it);
// One step of an enumerate or zip iterator: a unit of work, then the tuple of the count and the
// sources' next items; the end when a source ends (the items taken from the others in that step
// are dropped; the next step asks the sources again from the first).
PyResult<IterStep> zip_iterator_next(RuntimeContext& ctx, Value it);
// The same step with the items left in `row` (sized to the row first) and no tuple made: false at
// the end.
PyResult<bool> zip_iterator_row(RuntimeContext& ctx, Value it, std::vector<Value>& row);
// zip_iterator_next for a tuple unpacked at once, with `row` as wide as a step's items (the
// count and one per source, at least one): the items left in `row`, and the tuple allocated with
// nothing stored in it, to be filled with `Heap::fill_tuple` if it is ever read, left in `tuple`.
// False at the end. `zs` is the iterator's live slot. Items that their sources hold (a list's, a
// range's) are rooted only when the tuple's allocation may collect: the caller roots them if it
// needs them rooted after the step.
PyResult<bool> zip_iterator_unpacked(RuntimeContext& ctx, Value it, const HeapSlot* zs, std::span<Value> row,
                                     Value& tuple);
// One step of a dict keys, values or items iterator: RuntimeError "dictionary changed size during
// iteration" while the dict holds another number of entries than when it began.
PyResult<IterStep> dict_iterator_next(RuntimeContext& ctx, Value it);
// The same step of a keys or values iterator (given by its live slot), which makes nothing:
// the item, or absent at the end, unrooted. False, with nothing changed, for an items iterator
// and for a dict whose size changed (the general step raises).
bool dict_iterator_plain_next(Heap& heap, const HeapSlot* s, Value& item);
// The count of an enumerate after `count`: one more, through the number kernel past 64 bits.
PyResult<Value> count_successor(RuntimeContext& ctx, Value count);

// One step of a sequence iterator whose source is a str, bytes or bytearray, read in place: one
// unit of work, then the next character (a one-character str) or byte (an int); an empty answer
// at the end. None (nothing charged) when the iterator walks no such source.
PyResult<std::optional<std::optional<Value>>> text_iterator_next(RuntimeContext& ctx, Value it);
// The items left to a sequence iterator over a str, bytes or bytearray, taken at once, when the
// CPU budget has room for `units_per_item` units for each of them (the charges of stepping them
// one at a time and of what the caller does with each): those units are charged together and the
// iterator ends. None, with nothing charged, for other iterators, when the budget has no room, or
// when the memory left would not hold the items.
std::optional<std::vector<Value>> text_items_at_once(RuntimeContext& ctx, Value it, std::uint64_t units_per_item);
// The text a sequence iterator over a str, bytes or bytearray reads, with whether it is a str;
// none for other sources. The view lives while `source` and its heap object do.
struct IteratedText {
    std::string_view text;
    bool str = false;
};
std::optional<IteratedText> iterated_text(const Heap& heap, const Value& source);

// A native iterator object (the kinds from the values iterator to the generator).
bool is_native_iterator(const Heap& heap, Value v);
// An iterator: a native iterator object, or a value whose class defines `__next__` (not None).
PyResult<bool> is_iterator(RuntimeContext& ctx, Value v);
// The iterator of an instance of a program class: `__iter__` (None: not iterable; its result must
// be an iterator), or the items of `__getitem__` with 0, 1, 2 ... up to IndexError or
// StopIteration; none when the class has neither.
PyResult<std::optional<Value>> iterator_of_instance(RuntimeContext& ctx, Value v);
// A new iterator over the standard input stream handle (text lines, or bytes lines for the byte
// stream); none for other values.
PyResult<std::optional<Value>> stream_iterator_for(RuntimeContext& ctx, Value v);

// `item in container` for bytes and bytearray containers: a bytes-like item as a contiguous run,
// an integer as one byte; none for other containers.
PyResult<std::optional<bool>> contains_in_bytes(RuntimeContext& ctx, Value container, Value item);
// `item in container` by stepping the container's iterator, one element at a time.
PyResult<bool> contains_by_iteration(RuntimeContext& ctx, Value container, Value item);


// The bound special method `name` of a value: looked up on the class of an instance of a program
// class, as an attribute otherwise; none when absent.
PyResult<std::optional<Value>> lookup_dunder(RuntimeContext& ctx, Value v, std::string_view name);
// The bound special method `name` of a value as the builtin functions find it: on the class of an
// instance of a program class, so that the instance's own attributes and its class's
// `__getattr__` and `__getattribute__` take no part; as an attribute of other values. None when
// absent (an AttributeError of that attribute lookup included).
PyResult<std::optional<Value>> special_method_optional(RuntimeContext& ctx, Value v, std::string_view name);
// Calls `name` with no arguments: none for builtin numbers, str and bytes-like values (their
// callers convert them) and for values without the method.
PyResult<std::optional<Value>> call_conversion_dunder(RuntimeContext& ctx, Value v, std::string_view name);
// The first of the dunder methods the value defines, called; its result must be an int:
// TypeError "{} returned non-int (type {})".
PyResult<std::optional<Value>> call_int_conversion_slot(RuntimeContext& ctx, Value v,
                                                        std::span<const std::string_view> names);
// An index: ints and bools themselves, else `__index__`; none for other values; IndexError
// "cannot fit 'int' into an index-sized integer".
PyResult<std::optional<std::int64_t>> py_as_index(RuntimeContext& ctx, Value v);

}  // namespace tw::py::vm
