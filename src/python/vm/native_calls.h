// The call of a callee that is not a Python function (native functions and methods, classes,
// builtin constructors, bound native methods, callable instances).
#pragma once

#include <cstdint>
#include <span>

#include "python/vm/engine.h"

namespace tw::py::vm {

// The callee sits beneath `npos` positional values and one value per keyword on the value stack.
PyResult<StepOutcome> dispatch_general_call(RuntimeContext& ctx, Value callee, std::uint32_t npos,
                                            std::span<const KeywordName> keywords, CallMode mode);

// `str(v)` of an inline int: its digits as an inline str when they fit, else a new str.
PyResult<Value> str_of_small_int(RuntimeContext& ctx, std::int64_t v);
// The decimal text of `v` as an inline str (as str(v)); absent beyond 15 characters.
Value inline_int_text(std::int64_t v);
// A call of `str` with one inline int below it on the value stack (`npos` values above the
// callee): true with its outcome in `out`; false, with nothing changed, for every other call.
bool direct_str_of_int(RuntimeContext& ctx, Value callee, std::uint32_t npos, PyResult<StepOutcome>& out);

// Call and CallMethod at a site known to pass `npos` plain positional values, when the callee
// below them is a native one: true with its outcome in `out`; false, with nothing changed, for
// every other callee.
bool direct_native_call_site(RuntimeContext& ctx, std::uint32_t npos, bool method, PyResult<StepOutcome>& out,
                             InitEntry* entry = nullptr);

// A program class (`callee`) called with `npos` positional values and the named `keywords` after
// them on the value stack, none of the positional values one that Python code would step: the
// general call's charge and roots, then the instantiation with the arguments held, without the
// call's vectors and keyword texts; its initialiser possibly left for the caller's loop in
// `entry` (see `instantiate_class_held`). False, with nothing changed, for every other call.
bool keyword_class_call(RuntimeContext& ctx, Value callee, std::uint32_t npos, std::span<const KeywordName> keywords,
                        CallMode mode, PyResult<StepOutcome>& out, InitEntry* entry = nullptr);

// `LoadMethod m; <nargs plain loads>; CallMethod nargs+1` of a builtin type's native method `m`
// (other than a list's, a set's, dict.get and dict.setdefault) from a site that binds it (kind 7,
// `site`) on `obj`, the value on top of the stack, with `args` the values the loads push: the
// load's charges, `steps` (the instructions counted up to the call and not yet charged) and the
// call as the loop makes them one after another, when nothing between them can collect, stop or
// run code (the caller has made sure of that) and no argument is stepped by Python code. The
// bound method is taken unbuilt and held while the call runs (see
// `Heap::hold_unbuilt_bound_method`), built only when a collection or the call's end needs it.
// True with the call's outcome in `out` (the stack as the call leaves it); false, with nothing
// changed or charged, otherwise.
bool call_native_method_at_once(RuntimeContext& ctx, const SiteEntry& site, Value obj, std::span<const Value> args,
                                std::uint64_t steps, PyResult<StepOutcome>& out);

// `call_native_method_at_once` of a call with keywords: `args` the values the loads push, the
// last `keywords.size()` of them the keywords' values (each a plain name=value), for a receiver
// that is no dict, set or list. The load's charges, `steps` and the call as the loop makes them
// one after another through the call site's general call. True with the call's outcome in
// `out`; false, with nothing changed or charged, otherwise.
bool call_native_method_with_keywords_at_once(RuntimeContext& ctx, const SiteEntry& site, Value obj,
                                               std::span<const Value> args, std::span<const KeywordName> keywords,
                                               std::uint64_t steps, PyResult<StepOutcome>& out);

// A call from a frame of a method taking a key (`keyed_method`: dict.get, dict.setdefault,
// dict.pop, set.add, set.discard, set.remove), `row` under `handle`, bound to `receiver`, its
// `nargs` arguments at `at` on the value stack with `callee` beneath them: `call_known_native`'s
// charge, roots, stack effect and outcome, a dict's or set's own answer taken without the
// handler's argument record and the checks such a call passes.
void call_keyed_native(RuntimeContext& ctx, Value callee, Value handle, const NativeFunction* row, Value receiver,
                       std::uint64_t at, std::uint32_t nargs, PyResult<StepOutcome>& out);

// `super().m(args)` in a method, `m` the native method `handle` that the super lookup binds to
// `receiver` (an instance of a program class): the super object's charges, `extra` units (the
// lookup's and the instructions' up to the call) and the bound method's taken at once, both left
// unbuilt (the load drops the super object; the bound method is held while the call runs, as
// `call_native_method_at_once` holds it), then the call, with the super builtin on top of the
// stack in place of the bound method. True with the call's outcome in `out`; false, with
// nothing changed or charged, when a charge would be refused or a collection would run, or an
// argument may be stepped by Python code.
bool call_super_native_method_at_once(RuntimeContext& ctx, Value handle, Value receiver, std::span<const Value> args,
                                      std::uint64_t extra, PyResult<StepOutcome>& out);

// isinstance(x, C) called with C a builtin type or a program class whose metaclass is `type`, and
// x an int, an inline str or a live object, the
// callee, x and C being the three values below `top`: the general call's charge (one unit per
// argument) made and its answer in `result`. Any other builtin function of two arguments goes on
// to `minmax_of_two_ints_in_loop`. False, with nothing changed or charged, for any other call
// and when the charge would be refused (the general call refuses it).
bool builtin_of_two_in_loop(RuntimeContext& ctx, const Value* top, Value& result);

// getattr(obj, name) or hasattr(obj, name), the builtin and its arguments being the three values
// below `top`, of an inline str name whose symbol the two keep and a plain instance or class from
// whose type a load of the name shared its answer: the general call's charge (one unit per
// argument) and the lookup's made and the answer in `result`. False, with nothing changed or
// charged, for any other call and when the charges would be refused (the general call then runs
// and refuses them where it does).
bool attribute_builtin_in_loop(RuntimeContext& ctx, const Value* top, Value& result);
// The value a LoadAttr of `name` from the plain instance or class `obj` gives when the load's
// shared entries hold the answer, and the CPU units its generic run charged in `charged`; absent
// otherwise. Nothing is charged.
Value shared_attribute_value(RuntimeContext& ctx, Value obj, Symbol name, std::uint32_t& charged);

// len(), ord() or abs() of one argument, the builtin function and its argument being the two
// values below `top`: the general call's charge (one unit for its argument) made and the answer
// in `result` — len() of a plain list, tuple, str, bytes, bytearray, dict, set, frozenset or range
// (or a str held in place), ord() of a one-character ASCII str held in place or of a plain bytes
// or bytearray of one byte, abs() of an int, a bool or a float (`abs_of_plain_number`'s numbers).
// False, with nothing changed or charged, for any other call and when the charge would be
// refused. len() of an instance of a program subclass of list or tuple goes on to
// `len_of_subclass_in_loop`; chr() and repr() go on to `builtin_text_of_one_in_loop`.
bool builtin_of_one_in_loop(RuntimeContext& ctx, const Value* top, Value& result);
// As `builtin_of_one_in_loop`'s len(), for an instance of a program subclass of list or tuple
// whose classes give no __len__: its items, as the general call counts them.
bool len_of_subclass_in_loop(RuntimeContext& ctx, const Value* top, Value& result);
// type(x) of a value held in place or a live object, the callee and x being the two values below
// `top`: the call's one unit made and the type in `result`, the builtin type's value or the
// class's, as `type_of` gives them. int(x), float(x), str(x) and bool(x) go on to
// `builtin_conversion_in_loop`. False, with nothing changed or charged, for any other call and
// when the charge would be refused.
bool type_or_conversion_in_loop(RuntimeContext& ctx, const Value* top, Value& result);

// A math module function of one float called with an int or a float `arg` that it answers
// without an error, `callee` being the function: the general call's charges (a unit for the
// argument, a unit for its conversion) made and the value in `result`. False, with nothing
// changed or charged, for any other call and when the charges would be refused.
bool math_in_loop(RuntimeContext& ctx, Value callee, Value arg, Value& result);

// Whether `callee` is a builtin function value, which isinstance and len are: callees that are not are
// passed over before `builtin_of_two_in_loop`.
[[gnu::always_inline]] inline bool may_be_isinstance(Value callee) {
    return callee.is_native() && callee.native_kind() == NativeKind::Function;
}
// Whether `callee` is the builtin function super; len.
bool is_builtin_super(Value callee);
bool is_builtin_len(Value callee);
// Whether `callee` is a builtin type's value, which type is: callees that are not are passed over
// before `type_or_conversion_in_loop`.
[[gnu::always_inline]] inline bool may_be_type(Value callee) {
    return callee.is_native() && callee.native_kind() == NativeKind::BuiltinType;
}

// Call and CallMethod at a site known to pass `npos` plain positional values (no keywords, no
// starred arguments): a native callee below them is called directly, every other call goes
// through `call_site`.
PyResult<StepOutcome> plain_call_site(RuntimeContext& ctx, const CodeObject& code, std::uint32_t site,
                                      std::uint32_t npos, bool method);

}  // namespace tw::py::vm
