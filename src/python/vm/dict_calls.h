// The commonest dict method calls, answered without the native call's argument record.
#pragma once

#include <optional>
#include <span>

#include "python/heap/heap.h"
#include "python/vm/engine.h"

namespace tw::py::vm {

// The dict methods answered at the call, and their values as the type's attributes hold them.
enum class DictMethod : std::uint8_t { Get, SetDefault, Pop };
struct DictLookupMethods {
    Value get, setdefault, pop;
    // Which of them `method` is, if any.
    std::optional<DictMethod> which(Value method) const {
        if (method == get) return DictMethod::Get;
        if (method == setdefault) return DictMethod::SetDefault;
        if (method == pop) return DictMethod::Pop;
        return std::nullopt;
    }
};
DictLookupMethods dict_lookup_methods_made();
inline const DictLookupMethods& dict_lookup_methods() {
    static const DictLookupMethods methods = dict_lookup_methods_made();
    return methods;
}

// The call once its method is known: `method` on `receiver`, with `skip` (1: the receiver lies
// beneath the arguments) and `gap` as below. Called bound (no skip, the bound method beneath the
// gap) with a key that runs Python code, it is made as the general call makes it (see
// `call_keyed_native`), the gap's values taken off first.
bool dict_method_call(RuntimeContext& ctx, Value receiver, DictMethod method, std::uint32_t npos, std::uint32_t skip,
                      std::uint32_t gap, PyResult<StepOutcome>& out);

// A call site's call of dict.get, dict.setdefault or dict.pop (`callee` beneath `npos` values:
// the method beneath the dict and its one or two arguments, or the method bound to the dict
// beneath its arguments) on a plain dict, with a key whose lookup needs no Python == (an inline
// int or str, a text, a tuple of such, a type) and is found (or, for get, and for pop with a
// default, known absent): the native call's charge, stack effect and outcome and the method's
// own charges (the key's hash, one unit per candidate looked at, then for pop the entry's
// removal), without its argument record and scoped roots. The scope's next header must be the
// next thing to drop roots. With a `gap`, that many values (a method call's no-receiver marker)
// lie between the bound method and its arguments, and leave with them. False, with nothing
// changed, for every other call. Told apart in line, as most calls are of other methods.
[[gnu::always_inline]] inline bool call_dict_lookup(RuntimeContext& ctx, Value callee, std::uint32_t npos,
                                                    PyResult<StepOutcome>& out, std::uint32_t gap = 0) {
    if (npos < 1 || npos > 3) return false;
    const DictLookupMethods& m = dict_lookup_methods();
    if (callee.is_object()) {
        const HeapSlot* s = ctx.heap.resolve(callee.handle());
        const auto* bm = s ? std::get_if<BoundMethodPayload>(&s->object) : nullptr;
        if (!bm || bm->function.is_present()) return false;
        const std::optional<DictMethod> method = m.which(bm->owner);
        return method && dict_method_call(ctx, bm->receiver, *method, npos, 0, gap, out);
    }
    if (gap != 0 || !callee.is_native() || callee.native_kind() != NativeKind::NativeMethod) return false;
    const std::optional<DictMethod> method = m.which(callee);
    return method && dict_method_call(ctx, ctx.exec.values.end()[-std::ptrdiff_t(npos)], *method, npos, 1, 0, out);
}

// `d.get(key)` or `d.get(key, default)`, as `LoadMethod get; <key>; [<default>;] CallMethod n`
// runs it once the load has made its bound method (of `method`, on `dict`) and nothing is held
// above the scope, `args` the values the loads push: the result, after `steps` (the
// instructions counted up to the call and not yet charged), the call's unit per argument and
// the lookup's units (the hash, one per candidate) are charged at once. None, with nothing
// charged, when `method` is not dict.get, the lookup is not a plain one of `dict_method_call`,
// or the meter could not take all of it: the instructions then run one by one and stop where
// they would.
std::optional<Value> dict_get_at_once(RuntimeContext& ctx, Value method, Value dict, std::span<const Value> args,
                                      std::uint64_t steps);

// `dict_get_at_once` before the load has made its bound method: the load's `load_units`, the
// bound method's charges (the bound method taken unbuilt and dropped with the call, see
// `Heap::try_dropped_bound_method`) and the rest at once, when no collection is due and the meter
// takes all of it. None, with nothing charged, otherwise (`load_units` overflowing nothing).
std::optional<Value> dict_get_dropping_method(RuntimeContext& ctx, Value method, Value dict, std::span<const Value> args,
                                              std::uint64_t load_units, std::uint64_t steps);

// The value a plain dict holds for an exact tuple of the int `items` that is not made yet (no
// entry can hold it), as `dict.get` of such a tuple finds it in line: the value, the lookup's
// units (the hash, one a candidate, one an item of the tuple found), the entry's place, the hash
// and the candidates compared; an absent value (with the hash) when no entry has the tuple's
// hash. None for any lookup the general path decides; nothing is charged.
struct FreshKeyFound {
    Value value;
    std::uint64_t units, slot, hash, compared;
};
std::optional<FreshKeyFound> dict_find_fresh_int_tuple(const RuntimeContext& ctx, Value dict,
                                                        std::span<const Value> items);

// `dict_get_dropping_method(ctx, get, dict, {key, dflt}, load_units, steps)` of a plain dict and
// a tuple `key` just made of ints, for which `dict_find_fresh_int_tuple` found `hash` and no
// entry of that hash with the table unchanged since: the lookup's hash kept in the tuple and its
// charges made as that call makes them, without hashing or looking again; `dflt`, or none with
// nothing charged when the meter or a collection refuses.
std::optional<Value> dict_get_fresh_absent(RuntimeContext& ctx, Value key, std::uint64_t hash, Value dflt,
                                           std::uint64_t load_units, std::uint64_t steps);

// The receiver of a key function that is dict.get bound to a value (absent for any other key
// function), told apart in line.
[[gnu::always_inline]] inline Value dict_get_receiver(const Heap& heap, Value key_fn) {
    const HeapSlot* s = key_fn.is_object() ? heap.resolve(key_fn.handle()) : nullptr;
    const auto* bm = s ? std::get_if<BoundMethodPayload>(&s->object) : nullptr;
    return bm && bm->function.is_absent() && bm->owner == dict_lookup_methods().get ? bm->receiver : Value::absent();
}

// `key_fn(item)` as a builtin's immediate call makes it, for a key function that is dict.get
// bound to `dict` (see `dict_get_receiver`), when `dict` is a plain dict and `item` an inline int
// or str whose lookup needs no Python ==: the value found or None, with the call's charges (one
// unit for the argument, the hash, one per candidate). None, with nothing charged, otherwise.
PyResult<std::optional<Value>> dict_get_key(RuntimeContext& ctx, Value dict, Value item);

// `dict[key] = value` of a dict's own table (not through a subclass's __setitem__) for an inline
// int or str key whose lookup needs no Python ==, `value` rooted by the caller: the general
// store's charges (the hash, the candidates, a new entry's bytes) and effect. None, with nothing
// charged or changed, for every other store.
std::optional<PyStatus> store_simple_key(RuntimeContext& ctx, Value dict, Value key, Value value);

}  // namespace tw::py::vm
