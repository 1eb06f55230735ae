// Method loads whose bound method a call takes at once, and the commonest such call.
#pragma once

#include "python/vm/engine.h"

namespace tw {
struct Instruction;
}
namespace tw::py {
struct SiteEntry;
struct HeapSlot;
}

namespace tw::py::vm {

// LoadAttr of a builtin type's native method at a site that cached it for `obj`'s type (the
// top of the value stack): the lookup's charge, then the bound method the lookup would make.
// The caller stores it over `obj` at once.
PyResult<Value> load_cached_native_method(RuntimeContext& ctx, Value obj, const SiteEntry& site);

// A call site's call of list.append with one plain argument (`callee` beneath `npos` values:
// list.append beneath the list and the item, or list.append bound to the list beneath the
// item): the native call's charge, stack effect and outcome, and the method's own steps,
// without its argument record and scoped roots. The scope's next header must be the next thing
// to drop roots. A call of set.add (unbound or bound to a set) with an int or inline str whose
// lookup needs no Python == runs the same way, with the hash's and the lookup's charges. False,
// with nothing changed, for every other call.
bool call_list_append(RuntimeContext& ctx, Value callee, std::uint32_t npos, PyResult<StepOutcome>& out);

// `call_list_append` for calls of list.pop with no index or an int one in range, of list.insert
// with an int index and a plain item and of list.remove of an int found among ints: the native
// call's charge, stack effect and outcome and the method's own charges (the items it looks at and
// moves, an insert's growth), made only when none is refused or collects. False, with nothing
// changed, for every other call.
bool call_list_pop_or_insert(RuntimeContext& ctx, Value callee, std::uint32_t npos, PyResult<StepOutcome>& out);

// `call_list_pop_or_insert` of a native method bound to `receiver` whose method is `owner`, read
// from the bound method by the caller.
bool call_bound_list_edit(RuntimeContext& ctx, Value owner, Value receiver, std::uint32_t npos,
                          PyResult<StepOutcome>& out);

// `call_list_append` or `call_bound_list_edit` of the native method `owner` bound to
// `receiver`, `callee` the bound method beneath the `npos` values (read from nowhere: it may
// be one held unbuilt).
bool call_bound_list_method(RuntimeContext& ctx, Value callee, Value owner, Value receiver, std::uint32_t npos,
                            PyResult<StepOutcome>& out);

// `call_list_append` of list.append given through its method form, `top[-3]` the method,
// `top[-2]` the list and `top[-1]` the item, for the loop's own registers: the call's charge,
// the list's growth and the item appended, when the charge fits, the growth needs no collection
// and no roots or native charges wait for the next header. The stack is the caller's to leave
// with the call's None. False, with nothing changed, otherwise.
bool list_append_in_loop(RuntimeContext& ctx, const Value* top);

// `LoadMethod append; LoadFast x; CallMethod` of a list's own append (`load` the load's kind 3
// site, `call` the call's, `list` the live slot of the receiver, `local` the slot of x or null
// when the frame's locals do not hold it), `steps` the loop's steps from its charged mark up to
// the call: the steps, the call's unit per value and the growth taken at once, as the call
// charges its steps and then appends (`list_append_in_loop`), and x appended, when the local is
// bound, the item goes in as it is and none of the charges is refused or collects. The caller
// puts the call's None in place of the receiver. False, with nothing changed, otherwise.
bool local_append_at_once(RuntimeContext& ctx, const SiteEntry& load, const SiteEntry& call, const HeapSlot* list,
                          const Value* local, std::uint64_t steps);

// `call_bound_list_edit` of the callee beneath the `npos` values that end at `top`, a list's
// pop, insert or remove bound to it, for the loop's own registers: the call's charge and the
// method's own, made only when none is refused or collects and no roots or native charges wait
// for the next header; the call's result in `result`. The stack is the caller's to leave with
// it in place of the callee and the values. False, with nothing changed, otherwise.
bool list_edit_in_loop(RuntimeContext& ctx, const Value* top, std::uint32_t npos, Value& result);

// A call site's call of a list's pop, insert or remove (as `list_edit_in_loop` takes them) or of
// its extend by a list or tuple of the builtin types, given through the method form: `top[-npos - 1]`
// the method, `top[-npos]` the list and the arguments above it, for the loop's own registers.
// The call's unit per value and the method's own charges (an extend's unit per item it collects
// and its growth), made only when none is refused or collects and no roots or native charges
// wait for the next header; the call's result in `result`. The stack is the caller's to leave
// with it in place of the method and the values. False, with nothing changed, otherwise.
bool list_method_in_loop(RuntimeContext& ctx, const Value* top, std::uint32_t npos, Value& result);

// Whether `callee` is list.append, set.add, dict.get, dict.setdefault, list.pop, list.insert or
// list.remove, unbound or bound to a receiver: the only callees the calls above may take.
bool list_set_or_dict_method(const Heap& heap, Value callee);

// Whether `method` is set.add, set.discard, set.remove, dict.get, dict.setdefault or dict.pop,
// unbound: the methods that take a key (and maybe a default) and step no iterable.
bool keyed_method(Value method);

// `call_list_append` for calls of set.add only.
bool call_set_add(RuntimeContext& ctx, Value callee, std::uint32_t npos, PyResult<StepOutcome>& out);

// `LoadMethod add; <instructions that work out the item>; CallMethod 1` of a set's own add
// (`load` the kind 7 site that binds it to `receiver`), `item` a new or held int or inline str,
// `steps` the loop's steps from its charged mark up to the call: the load's lookup and bound
// method, the steps, the call's unit, the hash and the candidates looked at, and the new entry's
// growth, taken at once when none can be refused or collect, as add_at_once takes those of a
// set's add loaded by LoadAttr, the bound method dropped unbuilt. The stack's top (the
// receiver) then holds the call's None. False, with nothing changed, otherwise.
bool set_add_method_at_once(RuntimeContext& ctx, const SiteEntry& load, Value receiver, Value item,
                            std::uint64_t steps);

// `LoadMethod m; <instructions that work out the arguments>; CallMethod` of list.append with
// one plain item or list.pop with no index or an int one in range, on a list of a program class
// (`load` the kind 7 site that binds the method to `receiver` through its class), `steps` the
// loop's steps from its charged mark up to the call: the load's lookup and bound method, the
// steps, the call's unit per argument and the method's own charges (an append's growth, the
// items a pop moves and the size it gives back), taken at once when none can be refused or
// collect, the bound method dropped unbuilt, as `set_add_method_at_once` takes a set's add. The
// stack's top (the receiver) then holds the call's result. False, with nothing changed,
// otherwise.
bool list_method_at_once(RuntimeContext& ctx, const SiteEntry& load, Value receiver, std::span<const Value> args,
                         std::uint64_t steps);

// The call-site entry kinds of a call of plain positional values (the count in `symbol`).
inline constexpr std::uint32_t kPlainCallSiteKind = 5, kKnownCalleeKind = 6;

// `LoadAttr add; Swap 2; Call 1` of a set's own add with a new or held int or inline str item
// (`in` the load, whose site holds set.add (`loads_set_add`, fused_append.h), `after` the
// instructions of its code from it on, `set` the live slot of the value on top of the stack
// ending at `top`), run at once as a list comprehension's append runs (fused_append.h): when
// none of the three can fail, collect or end the slice, their charges
// are made as they would be one after another (the bound method made and dropped in one step),
// the item is added and `charged_mark` moves to `at_call`, the count the call would charge up to
// (0 when the slice ends before the call). The caller puts the call's None in place of the item
// and the set. False, with nothing changed, otherwise.
bool add_at_once(RuntimeContext& ctx, const SiteEntry& load, const Instruction* in, std::uint64_t after,
                 const Value* top, const Value* floor, const HeapSlot* set, std::uint64_t at_call,
                 std::uint64_t& charged_mark);

}  // namespace tw::py::vm
