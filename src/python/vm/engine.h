// The engine's internal operations shared by the dispatch loop, the call machinery and the
// program runner: frames, calls, unwinding, names, attributes, operators and value building.
#pragma once

#include <algorithm>
#include <array>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "python/compiler/code.h"
#include "python/heap/error.h"
#include "python/heap/namespace.h"
#include "python/heap/simple_keys.h"
#include "python/heap/value.h"
#include "python/number/hash.h"
#include "python/vm/dispatch.h"
#include "python/vm/exec_state.h"
#include "python/vm/runtime_context.h"
#include "python/vm/step_outcome.h"

namespace tw::py {

class Heap;
struct FunctionRecord;

class NativeRuntime;
struct NativeCall;
struct ClassRecord;

namespace vm {

inline constexpr std::int32_t kBudgetStopStatus = 137;
inline constexpr std::int32_t kTimeoutStatus = 124;

// Ends the host: a runtime context without an interpreter ran Python code.
[[noreturn, gnu::cold]] void missing_interpreter();
inline Interpreter& interp(const RuntimeContext& ctx) {
    if (!ctx.interpreter) [[unlikely]] missing_interpreter();
    return *ctx.interpreter;
}
ResourceMeter& meter_of(const RuntimeContext& ctx);

// ---- frames and unwinding -------------------------------------------------------------------
// Removes the innermost frame, lowering the call depth (never below 0) and the stacks.
void pop_frame(ExecState& st);
// Either a handler was entered (nullopt) or the error leaves the run.
std::optional<SliceFailure> propagate_error(RuntimeContext& ctx, PyError error, SourceSpan position);
// Pushes an Entry frame for `code` and runs it to completion.
SliceResult run_code_synchronously(RuntimeContext& ctx, std::shared_ptr<const CodeObject> code,
                                   const FrameDescriptor& d);
SliceResult run_frames_to_completion(RuntimeContext& ctx, std::size_t depth);
// `run_code_synchronously` of a call of the function `function` (record `rec`) whose fast locals,
// already bound, start at `locals_base`.
SliceResult run_plain_function_synchronously(RuntimeContext& ctx, const CodeObject& code, std::uint64_t locals_base,
                                             const FunctionRecord& rec, Value function);
// `run_code_synchronously` of a call of the function `function` (record `rec`) whose code needs a
// scope of its own, `scope`, already bound: the same checks and Entry frame, its first slice
// begun in the same call.
SliceResult run_scoped_function_synchronously(RuntimeContext& ctx, const CodeObject& code, Value scope,
                                              const FunctionRecord& rec, Value function);
// `call_immediate` of the plain function `function` (record `rec`) given exactly its positional
// parameters (`positional`; no receiver or star parameters, so no default applies), as
// `plain_immediate_call` makes it, its synchronous run in the same call.
PyResult<Value> exact_plain_call(RuntimeContext& ctx, const FunctionRecord& rec, Value function,
                                 std::span<const Value> positional);
// The record of `function` when it is a plain function that `exact_plain_call` takes with `n`
// positional values (the Exact shape, exactly `n` parameters, every default there); null for any
// other value.
inline const FunctionRecord* exact_plain_record(const Heap& heap, Value function, std::uint64_t n) {
    const HeapSlot* fs = function.is_object() ? heap.resolve(function.handle()) : nullptr;
    const FunctionPayload* fp = fs ? std::get_if<FunctionPayload>(&fs->object) : nullptr;
    const FunctionRecord* rec = fp ? fp->record.get() : nullptr;
    if (!rec || rec->code->plain_shape != PlainShape::Exact || rec->code->positional_count != n ||
        rec->defaults.size() != rec->code->default_indices.size())
        return nullptr;
    return rec;
}
// The end of a plain function's synchronous run whose first slice gave `result`: its further
// slices, the synchronous depth put back and the frames above `depth` left.
SliceResult finish_plain_function_run(RuntimeContext& ctx, std::size_t depth, SliceResult result);
// Resumes the parked native call: an outcome that ends the slice, or none to go on.
std::expected<std::optional<StepOutcome>, SliceFailure> resume_parked_call(RuntimeContext& ctx);
// " in {} at line {}, column {}" appended to a non-exception error.
void append_error_location(PyError& e, std::string_view function, const SourceSpan& at);

// ---- calls -------------------------------------------------------------------------------------
enum class CallMode : std::uint8_t { Frame = 1, Immediate = 0 };

// `Call` and `CallMethod`: the callee and the arguments are on the value stack.
struct InitEntry;
// With `entry`, the initialiser of a class called with keywords may be left for the caller's loop,
// as `instantiate_class_held` leaves it.
PyResult<StepOutcome> call_site(RuntimeContext& ctx, const CodeObject& code, std::uint32_t site, bool method,
                                InitEntry* entry = nullptr);
// The charges and roots of `f(*t)` or `f(*t, **d)` (`d` absent for the first) expanded at
// once into t's `n` items and the `m` keywords of d's entries, as `call_site` makes them: true
// when made, false with nothing charged or changed when one would be refused or would collect
// (or the values are too many), which the general expansion then charges one by one.
bool charge_expanded_call(RuntimeContext& ctx, Value t, Value d, std::uint64_t n, std::uint64_t m);
// The call dispatcher: the callee lies beneath `positional` values and `keywords.size()` keyword
// values on the value stack; all of them are consumed.
PyResult<StepOutcome> dispatch_call(RuntimeContext& ctx, std::uint32_t positional,
                                    std::span<const KeywordName> keywords, CallMode mode);
// `dispatch_call` of the Python function `callee` (its record `rec`) beneath `npos` positional
// values: a function that is no generator (a decorator's wrapper taking *args and **kwargs,
// mostly) is bound at once.
PyResult<StepOutcome> function_frame_call(RuntimeContext& ctx, Value callee, const FunctionRecord& rec,
                                          std::uint32_t npos);
// The frame of the Python function `fn` (its record `rec`) bound to `receiver` (a method's),
// called with the `npos` positional values on top of the stack and the slot beneath them taken
// for the callee, as `dispatch_call` enters it for the bound method (which nothing here reads)
// when the function binds exactly the receiver and those values: no *args, **kwargs, scope of
// its own or generator, and the call depth below its limit, which the caller has checked.
// (The two values come first, so that both are passed in registers: one passed in memory is
// written there in halves and read back whole, which waits for both writes.)
PyResult<StepOutcome> common_bound_frame_call(RuntimeContext& ctx, Value fn, Value receiver, const FunctionRecord& rec,
                                              std::uint32_t npos);
// A Python function, or a method over one, that binds the positional arguments given to its
// positional parameters and any *args, and nothing else: `call_immediate` sets up its locals and
// frame in place.
struct PlainCallee {
    const FunctionRecord* rec = nullptr;  // null: some other callee
    Value fn, receiver;
};
// The callee `callee` is for `npos` positional arguments; nothing changes.
PlainCallee plain_callee(const Heap& heap, Value callee, std::uint64_t npos);
// The keyword values `values` of a call bound to the parameters they name in `slots` (the local
// slots of `code`, a function without *args, **kwargs, scope of its own or generator, whose
// given positional values are set and whose other slots are unbound), when each names a
// positional-or-keyword or keyword-only parameter not bound yet and every parameter is then bound
// or has a default: true. False for any other call (an error of the general binding among them),
// some of the slots then written.
bool bind_keywords_in_place(const CodeObject& code, Value* slots, std::span<const KeywordName> keywords,
                            const Value* values);
// The record of `callee` when `call_immediate` of it with `npos` positional values (no keywords)
// is the immediate call of a Python function whose locals live in a scope of its own (it makes a
// closure or a comprehension), taken by `scoped_immediate_call`; null for any other call.
const FunctionRecord* scoped_immediate_record(const Heap& heap, Value callee, std::uint64_t npos);
// That call of `fn` (record `rec`): its locals rooted and bound in a new scope, its body run to
// its end, its value cloned. With `entry`, a run whose first slice would begin in the loop's fast
// paths is left for the caller's loop instead, `entry` filled and absent returned.
PyResult<Value> scoped_immediate_call(RuntimeContext& ctx, Value fn, const FunctionRecord& rec,
                                      std::span<const Value> positional, InitEntry* entry = nullptr);
// The __call__ of the class of `s` (a plain instance of a program class) and that class, as the
// general call finds them (the dunder site remembered for the type, else the class's walk, which
// fills the site); false when the class defines none.
bool instance_call_method(Interpreter& in, const Heap& heap, const HeapSlot& s, Value& cls, Value& method);
// `call_immediate` of a plain callee that `plain_callee` found for these arguments.
PyResult<Value> plain_immediate_call(RuntimeContext& ctx, Value callee, const PlainCallee& target,
                                     std::span<const Value> positional);
// Marks slots[from..to) unbound, four at a time: the locals of a call past its arguments, often
// a dozen in an operator method.
[[gnu::always_inline]] inline void fill_unbound(Value* slots, std::uint64_t from, std::uint64_t to) {
    const Value unbound = Value::absent();
    std::uint64_t i = from;
    for (; i + 4 <= to; i += 4) {
        slots[i] = unbound, slots[i + 1] = unbound;
        slots[i + 2] = unbound, slots[i + 3] = unbound;
    }
    for (; i < to; ++i) slots[i] = unbound;
}
// The locals of a call of `code` given exactly its positional parameters (`positional`), set in
// place on `st`'s locals, the others unbound: where they begin.
[[gnu::always_inline]] inline std::uint64_t push_exact_locals(ExecState& st, const CodeObject& code,
                                                              std::span<const Value> positional) {
    const std::uint64_t nlocals = code.local_names ? code.local_names->size() : code.parameters.size();
    const std::uint64_t base = st.locals.size();
    Value* slots = st.locals.extend_uninitialized(nlocals);
    std::copy_n(positional.data(), positional.size(), slots);
    fill_unbound(slots, positional.size(), nlocals);
    return base;
}
// The value of a plain function's synchronous run `r` (of `rec`), as `plain_immediate_call`
// gives it: its return value, or its failure or exit as an error.
PyResult<Value> plain_call_result(RuntimeContext& ctx, const FunctionRecord& rec, SliceResult r);
// The call of a plain callee that `plain_callee` found for the `npos` positional values on top of
// the value stack (the callee beneath them) as the general binding makes it at a call site: its
// frame is pushed (Refresh) and the callee and the values leave the stack.
PyResult<StepOutcome> plain_frame_call(RuntimeContext& ctx, const PlainCallee& target, std::uint32_t npos);
// The call of `rec`'s function, whose locals live in a scope of its own (one that makes
// functions), with exactly its `npos` positional values, which the caller has found it binds
// (no receiver marker among them): the values lie above the callee at `callee` on the value
// stack, whose end the caller may not have moved there yet. Its scope is made and its frame
// pushed (with the heights of the exception, handler and with stacks as its bases), as the
// general binding makes them, when that needs no collection and no check or charge refuses it;
// the stack then ends at `callee`. What the frame runs (null code, with nothing changed, for
// every other call, which then takes the general path): its code and its local slots.
struct ScopedEntry {
    const CodeObject* code = nullptr;
    Value* slots = nullptr;
    std::uint64_t slot_count = 0;
    const Namespace* scope = nullptr;  // the scope made (boxed: it stays where it is while live)
};
ScopedEntry enter_scoped_call(RuntimeContext& ctx, const FunctionRecord& rec, Value* callee, std::uint64_t npos,
                              std::uint32_t exceptions, std::uint32_t handlers, std::uint32_t with);
// Calls with the arguments given and gives the result (Immediate mode).
PyResult<Value> call_immediate(RuntimeContext& ctx, Value callee, std::span<const Value> positional,
                               std::span<const std::pair<Symbol, Value>> keywords);
PyResult<bool> is_callable(RuntimeContext& ctx, Value v);

// ---- names ---------------------------------------------------------------------------------------
PyStatus push_builtin_name(RuntimeContext& ctx, Symbol s);
PyResult<std::optional<Value>> load_builtin(RuntimeContext& ctx, std::string_view name);
PyStatus store_scope_name(RuntimeContext& ctx, Value scope, Symbol symbol, Value v);
// The dict a namespace of globals stands for (code that exec or eval ran over a dict), or absent.
Value linked_dict_of(const Heap& heap, Value scope);
// The value a namespace's linked dict binds to a name (its str key), or none.
PyResult<std::optional<Value>> linked_dict_get(RuntimeContext& ctx, Value dict, Symbol symbol);
PyResult<std::optional<Value>> delete_scope_name(RuntimeContext& ctx, Value scope, Symbol symbol);
// Called after a store or delete in `scope` by a path other than the two above: a change of the
// builtins module's namespace renews the builtins epoch and empties the builtins cache.
void note_scope_change(RuntimeContext& ctx, Value scope);
// (defining class, first argument) of the innermost method frame.
std::optional<std::pair<Value, Value>> load_dunder_class(RuntimeContext& ctx);
// What `load_dunder_class` reads from the frame `f`, without rooting anything: the frame of a
// method (a function with a defining class) gives its class and first argument (Found) or has
// no first argument (NoFirst); any other frame is passed over (NotMethod).
enum class FrameClass : std::uint8_t { NotMethod, Found, NoFirst };
FrameClass frame_dunder_class(const RuntimeContext& ctx, const Frame& f, Value& cls, Value& first);

// ---- attributes ----------------------------------------------------------------------------------
PyResult<Value> load_attribute(RuntimeContext& ctx, Value obj, Symbol name);
// None when the attribute is missing (no error raised).
PyResult<std::optional<Value>> load_attribute_optional(RuntimeContext& ctx, Value obj, Symbol name);
PyStatus store_attribute(RuntimeContext& ctx, Value obj, Symbol name, Value v);
PyStatus delete_attribute(RuntimeContext& ctx, Value obj, Symbol name);
// `LoadMethod`: (callable, receiver or the no-receiver marker).
PyResult<std::pair<Value, Value>> load_method(RuntimeContext& ctx, Value obj, Symbol name);
// The value a class (and its MRO) binds to `name`, unbound.
PyResult<std::optional<Value>> class_lookup(RuntimeContext& ctx, Value cls, Symbol name);
// The value the class of `v`, an instance of a program class, binds to the special method
// `slot` (class_lookup on instance_class_value); none for other values. Remembered per type
// and slot while no class attribute changes.
PyResult<std::optional<Value>> class_dunder_of(RuntimeContext& ctx, Value v, DunderSlot slot);
// Fills an attribute site cache entry after a generic lookup on `obj` (a plain instance, or a
// builtin container or string for its native methods): `method` is the class function a
// LoadMethod bound (when `bound`), else the value a LoadAttr (or, when `load_method`, a
// LoadMethod without a receiver) loaded.
// The attribute-site key of an inline str, int or float receiver (its type, as a heap value of
// that type is keyed); 0 for every other value.
inline std::uint64_t inline_receiver_key(Value v) {
    if (v.is_inline_str()) return std::uint64_t(type_id(BuiltinType::String)) << 32;
    if (v.is_int()) return std::uint64_t(type_id(BuiltinType::Int)) << 32;
    if (v.is_float()) return std::uint64_t(type_id(BuiltinType::Float)) << 32;
    return 0;
}
void record_attribute_site(RuntimeContext& ctx, SiteEntry& site, Value obj, Symbol name, Value method, bool bound,
                           bool load_method);
// The kind of an attribute site that holds a native module's function or int or float constant
// (`value`), keyed by the module handle's index + 1: a LoadAttr gives the value, a LoadMethod the
// value and the no-receiver marker, charging nothing but the instruction, as the lookup does.
inline constexpr std::uint32_t kNativeModuleSiteKind = 10;
// The kind of a LoadMethod site that holds the function a super object's lookup binds for one
// type of receiver (a plain instance of a program class) and one start class: `key` the
// receiver's type << 32 | the attribute epoch, `slot` the units of the lookup's walk | the start
// class's type << 8, `value` the function (see `load_cached_super_method`).
inline constexpr std::uint32_t kSuperMethodSiteKind = 11;
// LoadMethod of `name` from the super object `obj` at a site of that kind that answers for it:
// the charges of the lookup's walk through the MRO, then the bound method it makes, rooted as it
// roots it. Absent, with nothing charged, when the site does not answer for `obj` or the meter
// has no room for the walk (the general lookup then runs and stops where it stops).
PyResult<Value> load_cached_super_method(RuntimeContext& ctx, Value obj, const SiteEntry& site);
// The kind of a LoadMethod site that holds a class method a class (whose metaclass is `type`)
// binds to itself: `key` the class's type << 32 | the attribute epoch, `slot` the units of the
// lookup's walks, `value` the class method (see `load_cached_class_method`).
inline constexpr std::uint32_t kClassMethodSiteKind = 12;
// LoadMethod of `name` from the class `obj` at a site of that kind that answers for it: the
// charges of the lookup's walks, then the bound method it makes, rooted as it roots it. Absent,
// with nothing charged, when the site does not answer for `obj` or the meter has no room for the
// walks.
PyResult<Value> load_cached_class_method(RuntimeContext& ctx, Value obj, const SiteEntry& site);
// The kind of a LoadMethod site that holds a class method the class of a plain instance binds to
// that class (`self.m(...)` of a class method m): `key` the instance's type << 32 | the attribute
// epoch, `slot` the units of the type lookup's walk, `value` the class method. It answers while
// the instance holds no attribute of the name. `load_cached_class_method` and
// `site_bound_function` take it as they take a class's site.
inline constexpr std::uint32_t kInstanceClassMethodSiteKind = 19;
// What `load_cached_super_method` or `load_cached_class_method` of the site `site` (of kind 11,
// 12 or 19) would bind for `obj` when it binds a Python function: the function, the receiver it is
// bound to and the units the lookup charges, with nothing charged. False, with nothing changed,
// when the site does not answer for `obj` or binds something else.
bool site_bound_function(RuntimeContext& ctx, Value obj, const SiteEntry& site, Value& fn, Value& receiver,
                         std::uint64_t& units);
// Whether the super site `site` answers for the super object of start class `start_class` and
// receiver `receiver` (a plain instance), whatever it binds.
bool super_site_answers(const RuntimeContext& ctx, Value start_class, Value receiver, const SiteEntry& site);
// site_bound_function of the super object of start class `start_class` and receiver `receiver`
// (the receiver being what it binds to), for a caller that has not made the super object.
bool super_site_function(RuntimeContext& ctx, Value start_class, Value receiver, const SiteEntry& site, Value& fn,
                         std::uint64_t& units);
// The kind of a shared attribute entry (never of a site) for a load through an instance of a
// value its class binds, as a class constant read as `self.table`: `value` the value.
inline constexpr std::uint32_t kClassValueKind = 13;
// The kind of a LoadAttr or LoadMethod site whose load through a plain instance took such a shared
// entry: `key` the entry's (the instance's type << 32 | the attribute epoch), `slot` the entry's
// place in its row of `Interpreter::attribute_sites`, `value` the class value. It answers while
// that place holds the entry for the instance's type, shape and epoch, with the entry's charge.
inline constexpr std::uint32_t kClassValueSiteKind = 17;
// The kind of a LoadAttr or LoadMethod site that found a name in a module's own namespace:
// `key` the module's handle bits, `slot` the name's entry position + 1, `value` (an int) the CPU
// units the lookup charged. It answers while that entry still binds the name, with the value the
// entry holds then.
inline constexpr std::uint32_t kModuleAttributeSiteKind = 14;
// The kind of a LoadAttr site whose last generic run found a property on the class of a plain
// instance: `key` the instance's type << 32 | the attribute epoch, `slot` the units of the type
// lookup's walk to the property, `value` an int of the property's handle bits (see
// `load_cached_property`).
inline constexpr std::uint32_t kPropertySiteKind = 15;
// LoadAttr from the plain instance `obj` at a property site that answers for it: the charges of
// the type lookup's walk, then the getter called for `obj` and an AttributeError from it handed
// to `__getattr__`, as the generic load does them. Absent, with nothing charged, when the meter
// has no room for the walk or the property has no getter (the general lookup then runs).
PyResult<Value> load_cached_property(RuntimeContext& ctx, Value obj, const SiteEntry& site);
// The getter's call of such a load, once the walk is charged: the getter called for `obj` and its
// failure given to `property_getter_failed` (`name` the attribute's).
PyResult<Value> call_property_getter(RuntimeContext& ctx, Value getter, Value obj, Symbol name);
// What a property load gives when the getter for `obj` failed with `error`: an AttributeError
// handed to the class's `__getattr__`, any other error as it is.
PyResult<Value> property_getter_failed(RuntimeContext& ctx, Value obj, Symbol name, PyError error);
// The value a LoadAttr of `name` from the plain instance or class `obj` gives, when the load's
// shared entries (`Interpreter::attribute_sites`) hold the answer and the meter has room for the
// charge its generic run made (then made); absent, with nothing charged, otherwise.
Value shared_attribute_answer(RuntimeContext& ctx, Value obj, Symbol name);
// `load_attribute_optional` that takes its answer from the shared entries when they hold it, and
// else shares what its generic run did as a LoadAttr's would (for getattr and hasattr).
PyResult<std::optional<Value>> load_attribute_shared(RuntimeContext& ctx, Value obj, Symbol name);
// The kind of a LoadAttr site whose last generic run found a native getter (an instance's
// `__dict__`) on the class of a plain instance that is no exception: `key` the instance's type <<
// 32 | the attribute epoch, `slot` the units of the type lookup's walk to the getter, `value` the
// getter (see `load_cached_instance_getter`).
inline constexpr std::uint32_t kInstanceGetterSiteKind = 16;
// LoadAttr from the plain instance `obj` at a site of that kind that answers for it: the charges
// of the type lookup's walk, then what the getter gives for `obj`. Absent, with nothing charged,
// when the meter has no room for the walk (the general lookup then runs and stops where it stops).
PyResult<Value> load_cached_instance_getter(RuntimeContext& ctx, Value obj, const SiteEntry& site);
// The kind of a LoadAttr site whose last generic run bound a function of the class of a plain
// instance to it (`self.method` taken as a value): `key` the instance's type << 32 | the
// attribute epoch, `slot` the units of the type lookup's walk to the function, `value` the
// function (see `load_cached_instance_function`).
inline constexpr std::uint32_t kInstanceFunctionSiteKind = 22;
// LoadAttr from the plain instance `obj` at a site of that kind: the charges of the type lookup's
// walk, then the bound method the lookup makes, rooted as it roots it. Absent, with nothing
// charged, when the instance holds the name itself or the meter has no room for the walk (the
// general lookup then runs and stops where it stops).
PyResult<Value> load_cached_instance_function(RuntimeContext& ctx, Value obj, const SiteEntry& site);
// Whether `site` holds the function `name` of the native module `obj` (see above).
inline bool native_module_site_hit(const SiteEntry& site, Value obj, Symbol name) {
    return site.kind == kNativeModuleSiteKind && site.symbol == name && obj.is_native() &&
           obj.native_kind() == NativeKind::Module && site.key == obj.native_index() + 1;
}
// After a StoreAttr site recorded an instance entry (kind 1) for `obj`: widens it to a store site
// (kind 8) when the class leaves every store of `name` to the instance (no __setattr__, no
// property, native getter or object with __set__ of the name, no __slots__ refusal, no exception
// class), remembering the steps of the lookups such a store charges in the value's upper half.
void widen_store_site(RuntimeContext& ctx, SiteEntry& site, Value obj, Symbol name);
// A StoreAttr through a store site whose shape does not match `obj`'s: the type lookup's charges,
// one unit per type, then the instance store, as the generic store; the site then holds the
// entry the generic store would have recorded.
PyStatus store_through_site(RuntimeContext& ctx, SiteEntry& site, Value obj, Symbol name, Value v);
// Any attribute change of a class invalidates the attribute caches.
void invalidate_attribute_caches(RuntimeContext& ctx);

// ---- operators ------------------------------------------------------------------------------------
PyResult<Value> binary_operation(RuntimeContext& ctx, std::uint8_t op, Value a, Value b, bool inplace);
// binary_operation's last steps, once no method of a program class answered: the builtin slot
// functions of other types (those already tried declined), then the TypeError.
PyResult<Value> binary_slots_or_error(RuntimeContext& ctx, std::uint8_t op, Value a, Value b, bool inplace,
                                      bool forward_slot_tried, bool reflected_slot_tried);
// Whether one operand is an instance of a plain program class (no builtin payload) and the other
// is another such instance or an inline number: operators that only the classes' methods answer.
bool program_instance_operands(const Heap& heap, Value a, Value b);
// `a % b` for an exact str `a` and a `b` that is a small number, a bool, None, an exact str or an
// exact tuple: no numpy, number, container or program class's operator looks at such operands or
// charges before the str's own formatting, which binary_operation then comes to at once.
bool plain_str_percent_operands(const Heap& heap, Value a, Value b);
// That formatting, with binary_operation's roots, result and charges.
PyResult<Value> plain_str_percent(RuntimeContext& ctx, Value a, Value b);
// Whether both values are lists of the builtin list type itself.
bool exact_list_pair(const Heap& heap, Value a, Value b);
// An exact list on the left and an exact list or tuple on the right.
bool exact_list_extended_by_sequence(const Heap& heap, Value a, Value b);
// `a += b` for such operands, as binary_operation answers it.
PyResult<Value> extend_exact_list(RuntimeContext& ctx, Value a, Value b);
// `a + b` for two exact lists, as binary_operation answers it.
PyResult<Value> join_exact_lists(RuntimeContext& ctx, Value a, Value b);
// Whether `a` is of the builtin bytes type itself and `b` a small int or a bool: a repeat that
// only the bytes type's own slot answers, nothing before it charging.
bool exact_bytes_and_count(const Heap& heap, Value a, Value b);
PyResult<Value> compare_operation(RuntimeContext& ctx, std::uint8_t op, Value a, Value b);
// compare_operation of an ordering operator (2..5) on two sets or frozensets of the builtin types.
PyResult<Value> compare_set_order(RuntimeContext& ctx, std::uint8_t op, Value a, Value b);
// compare_set_order's truth when the sets' tables answer it by bits and the meter has room for
// its units, which are then charged (nothing else is: no root, no allocation); none otherwise,
// with nothing charged.
std::optional<bool> plain_sets_order_at_once(RuntimeContext& ctx, std::uint8_t op, Value a, Value b);
PyResult<Value> unary_operation(RuntimeContext& ctx, std::uint8_t op, Value a);
PyResult<bool> truth(RuntimeContext& ctx, Value v);
// The truth of a heap object as `truth` gives it when that runs no code and looks nothing up (a
// plain instance whose classes are known to define neither __bool__ nor __len__, a value of a
// builtin type): nothing otherwise.
std::optional<bool> object_truth_known(RuntimeContext& ctx, Value v);
// Whether the comparison `op` (0 ==, 1 !=, 2 <, 3 <=, 4 >, 5 >=) holds, by the full operator.
PyResult<bool> compare_holds(RuntimeContext& ctx, std::uint8_t op, Value a, Value b);
PyResult<bool> values_equal(RuntimeContext& ctx, Value a, Value b);
// A dict's or set's match of its key `stored` with `probe`, two values not identical (equality.cpp):
// the answers kept or found at once for tuples, then `values_equal` (a plain instance of a
// program class as the stored key goes to it at once: none of those answers is its).
PyResult<bool> keys_equal(RuntimeContext& ctx, Value stored, Value probe);
PyResult<std::uint64_t> hash_value(RuntimeContext& ctx, Value v);
// `==` of two exact tuples decided without program code: equal when every pair of items is the
// same value (bit for bit) or two exact strs or two exact bytes with the same text, and the
// lengths agree; unequal at a first other pair of two inline ints or of two such texts that
// differ; `units` is what `==` charges for it. None for other values and pairs, and past the
// nesting depth where `==` stops.
// Two exact strs (inline or on the heap) or two exact bytes: their texts, which the comparison
// operators compare as they are (charging one unit per 16 bytes of the shorter, plus one).
bool exact_texts(const Heap& heap, const Value& x, const Value& y, std::string_view& a, std::string_view& b);
struct TupleEquality {
    bool equal = false;
    std::uint64_t units = 0;
};
std::optional<TupleEquality> exact_tuples_equality(const Heap& heap, Value a, Value b);
// exact_tuples_equality of an exact tuple of the items `a` (not yet made) and `b`.
std::optional<TupleEquality> exact_tuple_items_equality(const Heap& heap, std::span<const Value> a, Value b);
// `values_equal` of two exact tuples when `exact_tuples_equality` decides it and the meter takes
// its units: charged and rooted as the general comparison charges and roots. None, with nothing
// charged, otherwise.
std::optional<bool> quick_tuples_equal(RuntimeContext& ctx, Value a, Value b);

// The hash of the text of an inline str (no charge: the caller pays `str_hash_units`), kept for
// the texts hashed last.
std::uint64_t inline_str_hash(Value v);
// The hash of an inline int or str key and the work units hashing it charges (as the general
// path's hash); false for an int outside the hash modulus and for any other key.
struct SimpleHash {
    std::uint64_t hash = 0;
    std::uint64_t units = 0;
    bool charged = false;  // false: nothing is charged
};
[[gnu::always_inline]] inline bool simple_hash(const Value& key, SimpleHash& out) {
    if (key.is_int()) {
        auto h = small_int_hash(key.as_int());
        if (!h) return false;
        out = SimpleHash{*h, 0, false};
        return true;
    }
    if (key.is_inline_str()) {
        out = SimpleHash{inline_str_hash(key), str_hash_units(key.inline_str().size()), true};
        return true;
    }
    return false;
}
// The lookup of a key that is an exact bytes or str on the heap, or an exact tuple of immediates
// and such texts (see `immediate_tuple_hash`), in a dict
// table, decided without program code when every candidate of its hash is the key itself or a
// tuple `exact_tuples_equality` compares with it: its hash and units (charged), and the slot
// found with one unit per candidate plus the units of each `==`. False, with nothing charged,
// otherwise.
bool tuple_key_find(const RuntimeContext& ctx, const DictTable& table, Value key, SimpleHash& hash,
                    SimpleFind& find);
// The same for the key whose heap slot `key_object` the caller has already found.
bool tuple_key_find(const RuntimeContext& ctx, const DictTable& table, Value key, const HeapSlot& key_object,
                    SimpleHash& hash, SimpleFind& find);
PyResult<Value> subscript(RuntimeContext& ctx, Value container, Value key);
// `seq[i:j:k]` of a plain list or tuple (its slot `s`) whose slice bounds are ints or None: the
// new list or tuple with the general path's charges (a unit per item taken, then the object).
// None, with nothing charged, for any other key.
std::optional<PyResult<Value>> plain_sequence_slice(RuntimeContext& ctx, const HeapSlot* s, Value key);
// As plain_sequence_slice of a slice of `bounds` (start, stop, step) made for this read alone and
// dropped after it: the slice's charges made as its allocation makes them, the slice itself left
// unbuilt (`Heap::try_dropped_slice`). None, with nothing charged, for other bounds or when any
// charge would be refused or collect.
std::optional<PyResult<Value>> unbuilt_slice_read(RuntimeContext& ctx, Value container, const HeapSlot* s,
                                                  const Value (&bounds)[3]);
// As unbuilt_slice_read, of a plain bytes or bytearray (its slot `s`) or an ASCII str (`s` null
// for an inline one): the new bytes, bytearray or str with the general path's charges (a unit
// per byte or character taken, then the object; none for a str short enough to be inline).
std::optional<PyResult<Value>> unbuilt_text_slice_read(RuntimeContext& ctx, Value container, const HeapSlot* s,
                                                       const Value (&bounds)[3]);
PyStatus store_subscript(RuntimeContext& ctx, Value container, Value key, Value v);
PyStatus delete_subscript(RuntimeContext& ctx, Value container, Value key);
PyResult<bool> contains(RuntimeContext& ctx, Value container, Value item);
// The hash of a type as a key, as the general hash makes it for one unit: a builtin type's handle
// by its kind and index, a class object by its identity. None for other values.
std::optional<std::uint64_t> type_identity_hash(const Heap& heap, const Value& v);
// A type in a set's table, found by identity: the general lookup's unit for the hash and one per
// entry of that hash, paid in one step when there is room for all. None, with nothing charged,
// for any other value, an entry of that hash that is not the type itself (it needs a real ==),
// or a meter without room.
std::optional<bool> type_in_set(RuntimeContext& ctx, const SetTable& table, const Value& item);
// `in` on the payload of a dict, set, frozenset, list or tuple (also of a subclass instance)
// without the program's __contains__; none for other values.
PyResult<std::optional<bool>> builtin_container_contains(RuntimeContext& ctx, Value container, Value item);
// `format(v, spec)` of builtin values and program classes with __format__.
PyResult<std::string> format_with_spec(RuntimeContext& ctx, Value v, std::string_view spec);
// A field of an f-string refuses format text holding a brace (its nested fields are not
// expanded); the format() builtin passes `braces_refused` false and leaves the text to the
// value's formatter.
PyResult<Value> format_field(RuntimeContext& ctx, Value v, std::int32_t conversion, std::string_view spec,
                             bool braces_refused = true);

// ---- text ----------------------------------------------------------------------------------------
PyResult<std::string> repr_text(RuntimeContext& ctx, Value v);
PyResult<std::string> str_text(RuntimeContext& ctx, Value v);
PyResult<std::string> type_name(RuntimeContext& ctx, Value v);
// `type(x)`: a class object, a builtin type handle or an exception type handle.
PyResult<Value> type_of(RuntimeContext& ctx, Value v);

// ---- values -------------------------------------------------------------------------------------
PyResult<Value> new_list(RuntimeContext& ctx, std::vector<Value> items);
PyResult<Value> new_tuple(RuntimeContext& ctx, std::vector<Value> items);
PyResult<Value> new_dict(RuntimeContext& ctx, std::span<const std::pair<Value, Value>> pairs);
// A dict display of the `count` key: value pairs on top of the value stack (keys first) whose
// keys are all inline ints and inline strs, which hash and compare without Python code: the
// pairs taken off the stack (rooted, as `new_dict`'s caller roots them), the units hashing and
// comparing the keys cost, then the dict, as `new_dict` makes it. None, with nothing changed,
// for any other display.
std::optional<PyResult<Value>> new_dict_of_simple_keys(RuntimeContext& ctx, std::size_t count);
PyResult<Value> new_set(RuntimeContext& ctx, std::span<const Value> items, bool frozen);
PyResult<Value> make_str(RuntimeContext& ctx, std::string text);
PyStatus dict_store(RuntimeContext& ctx, Value dict, Value key, Value v);
// Adds an element to a set; true when it was not there.
PyResult<bool> set_insert(RuntimeContext& ctx, Value set, Value element);
PyResult<std::optional<Value>> dict_lookup(RuntimeContext& ctx, Value dict, Value key);
// Every element of an iterable, each charged one work unit.
PyResult<std::vector<Value>> collect_iterable(RuntimeContext& ctx, Value iterable);
PyResult<Value> get_iterator(RuntimeContext& ctx, Value v);
// One step: a value, none when exhausted, or Refresh when a frame was pushed.
struct IterStep {
    std::optional<Value> item;
    bool refresh = false;
};
PyResult<IterStep> iterator_next(RuntimeContext& ctx, Value it);
// The answer of an iterator step whose `__next__` call failed with `e`: the end of the iteration
// when it is StopIteration (a pending one is dropped), else the error.
PyResult<IterStep> iteration_end_or_error(RuntimeContext& ctx, PyError e);
PyResult<Value> make_function(RuntimeContext& ctx, const FunctionInfo& info, std::vector<Value> defaults);
// `make_function` without defaults, run by a frame that is not a class body.
PyResult<Value> make_function_without_defaults(RuntimeContext& ctx, const FunctionInfo& info);
PyResult<Value> make_class(RuntimeContext& ctx, const ClassInfo& info, std::vector<Value> bases, Value metaclass);
// Instantiates a program class.
PyResult<StepOutcome> instantiate_class(RuntimeContext& ctx, Value cls, NativeCall call);
// The positional arguments of a class call, held[1..npos], with room for the instance at held[0].
inline constexpr std::size_t kHeldArguments = 8;
using HeldArguments = std::array<Value, kHeldArguments>;
// `instantiate_class` of a call with positional arguments only (npos < kHeldArguments, rooted by
// the caller) of the class `cls` whose record is `record`, its outcome in `out`.
// With `entry`, a plain class's initialiser whose run would begin with a slice of the loop's fast
// paths is not run here: its frame is pushed as its synchronous run pushes it (an Entry frame, the
// synchronous depth raised, the slice's root scope opened) and `entry` says what it runs, for
// the caller's loop to run it as that first slice would and to finish it with
// `finish_entered_init`. Nothing is pushed for the call then, and `out` is Next.
// The call of an instance's plain __call__ is entered the same way, with no instance: its return
// value is pushed in its place (`returns_value`).
struct InitEntry {
    const CodeObject* code = nullptr;  // null: the call was made here
    const FunctionRecord* rec = nullptr;
    Value instance;
    std::uint64_t locals_base = 0;
    std::uint64_t outer_scope_depth = 0;
    std::size_t depth = 0;  // the frames below the initialiser's
    // What the caller's instruction makes of the value: a call's value or an initialised
    // instance (`Call`), a property getter's value as the attribute `name` of the instance
    // `left`, its failure handed to `property_getter_failed` (`Attribute`), or the answer of an
    // operand's method to a binary operator or a comparison, whose operands (`left`, `right`,
    // operator `op`) the operation goes on with when the method gives NotImplemented, or an item
    // store's __setitem__ of the instance `left`, its value dropped (`Store`), len()'s call
    // of a __len__, its value checked as len() checks it (`Length`), or the __contains__ of the
    // instance `left` for the item `right` in `in` or `not in` (`op`), its answer's truth made a
    // bool (`Contains`).
    // The ends that NotImplemented changes come last (`may_decline`), the operators' last of all
    // (`ends_operator`).
    enum class End : std::uint8_t { Call, Attribute, Length, Contains, Store, Binary, Compare };
    End end = End::Call;
    std::uint8_t op = 0;
    bool inplace = false;
    // The method entered is an in-place operator's own (`__iadd__`, ...): NotImplemented from it
    // goes on with the left operand's forward method.
    bool inplace_method = false;
    Symbol name = 0;
    Value left, right;
    bool returns_value() const { return instance.is_absent(); }
    bool ends_operator() const { return end >= End::Binary; }
    bool may_decline() const { return end >= End::Store; }
};
// Whether the membership test entered as `entry` is `not in`.
inline bool contains_negated(const InitEntry& entry) { return CompareOperator(entry.op) == CompareOperator::NotIn; }
void instantiate_class_held(RuntimeContext& ctx, Value cls, const ClassRecord& record, HeldArguments& held,
                            std::size_t npos, PyResult<StepOutcome>& out, InitEntry* entry = nullptr);
// `instantiate_class` of a call with keywords, each a named one (npos + keywords.size() <
// kHeldArguments, rooted by the caller), of the class `cls` whose record is `record`: the
// positional values are held[1..npos], the keyword values after them; its outcome in `out`,
// `entry` as for `instantiate_class_held`.
void instantiate_class_with_keywords(RuntimeContext& ctx, Value cls, const ClassRecord& record, HeldArguments& held,
                                     std::size_t npos, std::span<const KeywordName> keywords,
                                     PyResult<StepOutcome>& out, InitEntry* entry = nullptr);
// The end of an initialiser entered for the caller's loop, once the slice it began in ended with
// `result` (its steps charged): what the synchronous run and the instantiation do after it, the
// instance pushed or the failure given; the same for a call or a getter entered whose value is
// pushed (`entry.end` Call or Attribute).
PyResult<StepOutcome> finish_entered_init(RuntimeContext& ctx, const InitEntry& entry, SliceResult result);
// Pushes the frame and opens the first slice's scope of `run_plain_function_synchronously` for the
// plain function `target` (its fast locals at `locals_base`), for the caller's loop to run: `entry`
// records what the loop needs to end it, `instance` the initialised instance (absent for a call
// whose value is the function's).
void enter_for_caller_loop(RuntimeContext& ctx, const PlainCallee& target, Value instance, std::uint64_t locals_base,
                           InitEntry& entry);
// The end of an operand's method entered for the caller's loop (`entry.end` Binary or Compare),
// once the slice it began in ended with `result` (its steps charged): the synchronous run's end
// and the rest of the operation, its value pushed or its failure given.
PyResult<StepOutcome> finish_entered_operator(RuntimeContext& ctx, const InitEntry& entry, SliceResult result);
// `call_immediate` of `callee` with `positional` (no keywords) when the callee is a plain function
// given exactly its positional parameters (no receiver, *args or defaults) whose run would begin
// with a slice of the loop's fast paths: its locals and frame set up as the immediate call sets
// them and left for the caller's loop (`entry` filled, its end `Call`), true. False, with nothing
// changed, for every other call.
bool enter_immediate_call(RuntimeContext& ctx, Value callee, std::span<const Value> positional, InitEntry& entry);
// `binary_operation` and `compare_operation` for the caller's loop: a method of a program class
// that either would call for two instances of that class is entered for the loop when
// `enter_immediate_call` takes it (`entry.code` set, the value returned meaning nothing).
PyResult<Value> binary_operation_entering(RuntimeContext& ctx, std::uint8_t op, Value a, Value b, bool inplace,
                                          InitEntry& entry);
PyResult<Value> compare_operation_entering(RuntimeContext& ctx, std::uint8_t op, Value a, Value b, InitEntry& entry);
// `obj[key]` as the loop's general path runs it (the operands rooted, then `subscript`), for the
// caller's loop: the __getitem__ of an instance of a program class is entered for the loop when
// `enter_immediate_call` takes it (`entry.code` set, the value returned meaning nothing).
PyResult<Value> subscript_entering(RuntimeContext& ctx, Value container, Value key, InitEntry& entry);
// The failure of an item store that `container` refuses: "'T' object does not support item
// assignment".
PyStatus item_assignment_refused(RuntimeContext& ctx, Value container);
// The method a binary operator `op` (+ - * @ ** / // % << >> & ^ |) asks of its left operand
// first, the one its in-place form asks first, and the one a comparison `op` (== != < <= > >=)
// asks of its left operand.
inline constexpr DunderSlot kForwardBinarySlots[] = {
    DunderSlot::Add,       DunderSlot::Subtract,    DunderSlot::Multiply,  DunderSlot::MatrixMultiply,
    DunderSlot::Power,     DunderSlot::Divide,      DunderSlot::FloorDivide, DunderSlot::Remainder,
    DunderSlot::LeftShift, DunderSlot::RightShift,  DunderSlot::BitwiseAnd, DunderSlot::BitwiseXor,
    DunderSlot::BitwiseOr,
};
inline constexpr DunderSlot kInplaceBinarySlots[] = {
    DunderSlot::InplaceAdd,        DunderSlot::InplaceSubtract,   DunderSlot::InplaceMultiply,
    DunderSlot::InplaceMatrixMultiply, DunderSlot::InplacePower,  DunderSlot::InplaceDivide,
    DunderSlot::InplaceFloorDivide, DunderSlot::InplaceRemainder, DunderSlot::InplaceLeftShift,
    DunderSlot::InplaceRightShift, DunderSlot::InplaceBitwiseAnd, DunderSlot::InplaceBitwiseXor,
    DunderSlot::InplaceBitwiseOr,
};
inline constexpr DunderSlot kComparisonSlots[] = {DunderSlot::Equal,     DunderSlot::NotEqual,
                                                  DunderSlot::LessThan,  DunderSlot::LessEqual,
                                                  DunderSlot::GreaterThan, DunderSlot::GreaterEqual};
inline DunderSlot forward_binary_slot(std::uint8_t op) { return kForwardBinarySlots[op]; }
inline DunderSlot inplace_binary_slot(std::uint8_t op) { return kInplaceBinarySlots[op]; }
inline DunderSlot comparison_slot(std::uint8_t op) { return kComparisonSlots[op]; }
// Whether a slice that begins at the first instruction of `code` begins in the loop's fast paths
// when nothing else keeps it out of them.
bool code_starts_in_loop(const CodeObject& code);
// Whether a slice begun now on a new frame of fast locals at `locals_base` would be the first slice
// of the loop's fast paths that a synchronous run of such code begins with (nothing watched, no
// stop, time out or parked call, every stack within a frame's fields).
bool nested_slice_begins_in_loop(RuntimeContext& ctx, std::uint64_t locals_base);
PyResult<std::optional<std::string>> exception_class_name(RuntimeContext& ctx, Value v);
PyResult<bool> exception_matches(RuntimeContext& ctx, Value exc, Value type);
PyResult<bool> isinstance(RuntimeContext& ctx, Value v, Value cls);
PyResult<TypeId> class_type_id(RuntimeContext& ctx, Value cls);

// ---- generators ------------------------------------------------------------------------------
PyResult<Value> make_generator(RuntimeContext& ctx, Value function, Value scope, Value globals,
                               std::shared_ptr<const CodeObject> code);
// A generator whose body keeps its locals in fast slots, its bound arguments handed over as
// `locals` and unbound slots up to `count` (the scope's slots already unbound); the values must be rooted by the caller.
PyResult<Value> make_fast_generator(RuntimeContext& ctx, Value function, Value scope, Value globals,
                                    const std::shared_ptr<const CodeObject>& code, std::span<const Value> locals,
                                    std::size_t count);
// Runs the generator until it yields (the value), or none when it has finished.
PyResult<std::optional<Value>> generator_step(RuntimeContext& ctx, Value gen, Value sent);

// ---- streams ------------------------------------------------------------------------------------
PyStatus write_stdout(RuntimeContext& ctx, std::string_view text);
PyStatus write_stderr(RuntimeContext& ctx, std::string_view text);
// One line of standard input for `input()` (suspends while none is there): the str without its
// line end; EOFError "EOF when reading a line" at the end of input.
PyResult<Value> read_input_line(RuntimeContext& ctx);
// How a read of standard input ends: at a line feed (kept), after `limit` characters (bytes when
// raw), or at the end of input. A raw read answers bytes; any other must be valid UTF-8
// ("standard input is not valid UTF-8").
struct StdinRead {
    bool raw = false;
    bool line = false;
    std::optional<std::uint64_t> limit;
};
// The text read; empty at the end of input. A dispatched program that must wait fails with the
// suspension; the read is repeated once the input is there and loses nothing.
PyResult<std::string> read_stdin(RuntimeContext& ctx, const StdinRead& how);
// One line of standard input with its line end (a str, or bytes for the byte stream); none at the
// end of input. A dispatched program that must wait fails with the suspension.
PyResult<std::optional<Value>> read_stdin_line(RuntimeContext& ctx, bool bytes);

// ---- builtins --------------------------------------------------------------------------------
// Runs builtin function `id` with its arguments; pushes its result.
PyResult<StepOutcome> call_builtin_function(RuntimeContext& ctx, std::uint32_t id, NativeCall call, CallMode mode);
PyResult<Value> construct_builtin_type(RuntimeContext& ctx, TypeId type, NativeCall call);
// A native function of the builtins the engine provides itself (getattr, hasattr, id, ...).
std::optional<Value> builtin_native_function(std::string_view name);
// The native method of a builtin type by name, or none.
std::optional<Value> builtin_method(TypeId type, std::string_view name);

}  // namespace vm
}  // namespace tw::py
