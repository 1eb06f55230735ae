// The constructors of the builtin types: what `int(...)`, `float(...)`, `complex(...)`,
// `dict(...)`, `bytes(...)`, `range(...)` and the others make when a builtin type is called.
#include <fmt/format.h>

#include <cmath>

#include "base/bigint.h"
#include "kernel/machine.h"
#include "python/front/definitions.h"
#include "python/heap/heap.h"
#include "python/number/int_text.h"
#include "python/number/number.h"
#include "python/number/parse.h"
#include "python/number/values.h"
#include "python/objects/truth.h"
#include "python/objects/types.h"
#include "python/objects/value_access.h"
#include "python/types/number_slots.h"
#include "python/vm/mapping_slots.h"
#include "python/vm/attributes.h"
#include "python/vm/builtin_functions.h"
#include "python/vm/call.h"
#include "python/vm/classes.h"
#include "python/vm/native_runtime.h"
#include "python/vm/dict_calls.h"
#include "python/vm/engine.h"
#include "python/vm/native_calls.h"
#include "python/vm/namespace.h"
#include "python/vm/iteration.h"
#include "python/vm/sequences.h"
#include "python/vm/try.h"

namespace tw::py::vm {

namespace {

// Both bounds are inclusive, so lo equal to hi asks for an exact count: int with three arguments
// and bounds 0 and 2 is refused. The constructors call this before they index their arguments.
PyStatus check_arity(std::string_view name, std::size_t n, std::uint64_t lo, std::uint64_t hi) {
    if (n < lo || n > hi) return fail(builtin_arity_error(name, lo, hi, n));
    return {};
}

// Goes by the kind of the stored object and leaves the type id aside. construct_complex needs the
// stricter test of both before it hands a value back unchanged.
bool is_complex(const Heap& heap, Value v) {
    const HeapSlot* s = heap.get_if_object(v);
    return s && s->kind() == HeapObjectKind::Complex;
}

// Gathers what new_int_value and new_complex_value need to allocate a number, so that their
// results are charged to this machine's meter and see this context's roots.
NumberEnv env_of(RuntimeContext& ctx) { return NumberEnv{ctx.heap, ctx.machine.meter, ctx.roots}; }

// A conversion method of the value's class (`__int__`, `__index__`, `__float__`, `__bytes__`):
// its result, or none when the class has none.
PyResult<std::optional<Value>> call_conversion(RuntimeContext& ctx, Value v, std::string_view name) {
    // The two routes below differ in where the method comes from. A value with an instance class
    // is searched through that class, while a value without one is asked through the native
    // runtime, and then just for the few kinds that pass the test there.
    TRY_ASSIGN(cls, instance_class_value(ctx.heap, interp(ctx).types, v));
    if (!cls) {
        // Registered values (numpy scalars) and arrays: the conversion methods of their kind, when it has them.
        const HeapSlot* s = ctx.heap.get_if_object(v);
        EngineRuntime rt(ctx);
        constexpr std::uint8_t kArrayObject = 5;
        // The cheap tests come first: the native kind is asked for only when the value is neither
        // registered nor a Registered heap object. Whatever fails all three has no conversion
        // method here, which is no error, and the caller tries its next way.
        if (!v.is_registered() && !(s && s->kind() == HeapObjectKind::Registered) && rt.native_object_kind(v) != kArrayObject)
            return std::optional<Value>();
        TRY_ASSIGN(method, rt.getattr_optional(v, name));
        if (!method) return std::optional<Value>();
        TRY_ASSIGN(r, rt.call(*method, std::span<const Value>(), std::span<const KeywordArgument>()));
        // The caller goes on to inspect the result and may allocate while it does, for an error
        // text or a new number, so the result is rooted before it is handed back.
        ctx.heap.push_root(r);
        return std::optional(r);
    }
    // The search starts at the class and not at the value, so a conversion method set as an
    // attribute of one instance does not count.
    TRY_ASSIGN(hit, py_mro_lookup(ctx, *cls, ctx.heap.symbols.lookup(name)));
    if (!hit) return std::optional<Value>();
    // Binding passes the value and the class where the name was found, which is why the call below
    // gives no arguments. An error raised while binding or calling goes to the caller as it is and
    // is not taken for a missing method.
    TRY_ASSIGN(bound, py_descriptor_get(ctx, hit->value, v, *cls, hit->owner));
    TRY_ASSIGN(r, call_value(ctx, bound, {}));
    ctx.heap.push_root(r);
    return std::optional(r);
}

// True also for integers on the heap and for registered scalars, so it does not promise that
// as_int can be used. Callers that must tell a bool or a registered scalar from an ordinary int
// test for that themselves.
bool is_integer(const Heap& heap, Value v) {
    NumericView view = py_numeric_view(heap, v);
    return view.kind == NumericView::Small || view.kind == NumericView::Big || view.kind == NumericView::U64;
}

// The integer of a value through `__index__`.
PyResult<Value> index_value(RuntimeContext& ctx, Value v) {
    // A bool becomes 1 or 0 here and a bool from `__index__` is refused below, so the result is an
    // integer that is not a bool. It may still be a big one on the heap, which index_i64 has to
    // allow for.
    if (v.is_bool()) return Value::from_int(v.as_bool() ? 1 : 0);
    // A numpy integer scalar is a number to read but not an int: its __index__ gives the int.
    if (is_integer(ctx.heap, v) && !v.is_registered()) return v;
    TRY_ASSIGN(r, call_conversion(ctx, v, "__index__"));
    // A bool returned by `__index__` does not pass and is reported as a non-int. construct_int is
    // milder with what `__int__` and `__index__` return: there a bool result is turned into 1 or
    // 0.
    if (r && is_integer(ctx.heap, *r) && !r->is_bool()) return *r;
    if (r) {
        TRY_ASSIGN(tn, type_name(ctx, *r));
        return fail(PyError::type_error(fmt::format("__index__ returned non-int (type {})", tn)));
    }
    // Reached when the value has no `__index__` at all, so the message names the value's own type.
    // The error above names the type of what the method returned.
    TRY_ASSIGN(tn, type_name(ctx, v));
    return fail(PyError::type_error(fmt::format("'{}' object cannot be interpreted as an integer", tn)));
}

// index_value has already settled that the result is an integer, so one that is not held in place
// can only be too large. An argument of 2**100 therefore ends in OverflowError and not in
// TypeError.
PyResult<std::int64_t> index_i64(RuntimeContext& ctx, Value v) {
    TRY_ASSIGN(i, index_value(ctx, v));
    if (i.is_int()) return i.as_int();
    return fail(PyError::overflow_error("Python int too large to convert to C ssize_t"));
}

// One unit is charged per byte of text, before parsing, so a refused charge stops a long text
// before the work on it starts. A malformed text has paid by the time its error is raised.
PyResult<Value> int_from_text(RuntimeContext& ctx, std::string_view text, std::int64_t base) {
    TRY_DO(python_charge_work(ctx.machine.meter, text.size()));
    TRY_ASSIGN(z, py_int_parse_value(text, base));
    // A number that fits a 64-bit word is returned in place without touching the heap. A larger
    // one needs an allocation, which can fail on the memory budget even though the text was valid.
    if (const std::int64_t* word = std::get_if<std::int64_t>(&z)) return Value::from_int(*word);
    return new_int_value(env_of(ctx), std::move(std::get<tw::BigInt>(z)));
}

// The text of a str of the str type itself (held in place or on the heap), which no conversion
// method of a class can stand in for; none for every other value.
std::optional<std::string_view> builtin_str_text(const Heap& heap, const Value& v) {
    // The argument is taken by reference because the characters of an in-place str lie in the
    // Value itself. The view is good only as long as the caller's Value is, so it must not be
    // taken from a temporary.
    if (v.is_inline_str()) return v.inline_str();
    const HeapSlot* s = heap.get_if_object(v);
    // The exact type id is compared, so an instance of a program's subclass of str gets none here.
    // Such a class may define `__float__`, and construct_float must ask for that before it reads
    // the text.
    if (!s || s->type_id != type_id(BuiltinType::String)) return std::nullopt;
    const auto* str = std::get_if<HeapStr>(&s->object);
    return str ? std::optional<std::string_view>(str->text) : std::nullopt;
}

// float() of a text: the float it reads as, underscores refused.
PyResult<Value> float_from_text(std::string_view text) {
    // A text with an underscore is not parsed and leaves d empty, so it ends in the same
    // ValueError as a text that is no number. Nothing is charged or allocated on the heap, which
    // lets float_in_place use this as a trial.
    std::optional<double> d;
    if (text.find('_') == std::string_view::npos) d = py_float_from_text(text);
    if (!d) return fail(PyError::value_error(fmt::format("could not convert string to float: {}", py_str_repr(text))));
    return Value::from_float(*d);
}

// int() of a numpy integer scalar held in its Value: what its native __int__ gives (the scalar's
// number), after the charges of call_conversion's way there: a unit per class the lookup
// searches up to numpy.generic, then the bound method it makes (the call of a method given no
// arguments charges no unit).
// None, with nothing charged, for every other value, and when the class the lookup finds the
// name in does not hold that native method.
PyResult<std::optional<Value>> numpy_integer_int(RuntimeContext& ctx, Value v) {
    Heap& heap = ctx.heap;
    // Only a scalar whose number fits a signed word is answered. One that reads as U64 or Big
    // leaves with none and takes construct_int's general way.
    const NumericView n = py_numeric_view(heap, v);
    if (n.kind != NumericView::Small) return std::optional<Value>();
    TypeRegistry& types = interp(ctx).types;
    // Failures in this and the next lookups are dropped and become none. Nothing has been charged
    // yet, so the general way can start afresh and report its own error.
    const PyResult<TypeId> type = py_type_id_of(heap, types, v);
    if (!type) return std::optional<Value>();
    // This looks the name up without interning it. If it is no symbol of this heap yet, the
    // shortcut gives up and the symbol table stays as it was.
    const std::optional<Symbol> symbol = heap.symbols.lookup("__int__");
    if (!symbol) return std::optional<Value>();
    const std::optional<TypeWalk> walk = walk_type_lookup(heap, types, *type, *symbol);
    if (!walk) return std::optional<Value>();
    const Value* found = walk->found;
    const std::size_t searched = walk->searched;
    // The answer is right only if the method found is the native `__int__` owned by numpy.generic.
    // A definition found earlier in the walk, such as an override, fails this test and is really
    // called by the general way.
    const std::optional<StaticDefinition> d = found && found->is_native() ? decode_native_handle(*found) : std::nullopt;
    if (!d || d->tag != DefinitionTag::NativeMethod || !d->function || d->function->name != "__int__" ||
        d->function->owner != "numpy.generic")
        return std::optional<Value>();
    // Nothing reads the bound method: charged and rooted but left unbuilt when no charge would
    // collect or be refused; else made as the lookup makes it, after its units one by one.
    if (!heap.try_scratch_objects(searched, 1, Heap::kBoundMethodType, kBoundMethodBytes, ctx.machine.meter)) {
        // Units are charged singly so that a budget running out fails at the same class as in the
        // real lookup. With three classes searched this is three charges of 1, followed by the
        // bound method's memory.
        for (std::size_t i = 0; i < searched; ++i) TRY_DO(python_charge_work(ctx.machine.meter, 1));
        TRY_DO(new_bound_method(heap, ctx.roots, ctx.machine.meter, v, *found));
    }
    // The number was read before the charges, so the bound method is needed for its cost alone and
    // its value is dropped.
    return std::optional(Value::from_int(n.small));
}

// The order of the tests is the order of precedence: exact integers, then text, then `__int__` and
// `__index__`, then the number read directly. Moving one changes which conversion wins for a value
// that fits several, and also what the call is charged.
[[gnu::noinline]] PyResult<Value> construct_int(RuntimeContext& ctx, std::span<const Value> args) {
    Heap& heap = ctx.heap;
    TRY_DO(check_arity("int", args.size(), 0, 2));
    if (args.empty()) return Value::from_int(0);
    Value v = args[0];
    if (args.size() == 2) {
        if (!args[1].is_int() && !args[1].is_bool()) return fail(PyError::type_error("int() base must be an integer"));
        // With a base given the first argument must be text: int(10, 16) is a TypeError, while
        // int('ff', 16) reads 255. No conversion method of the value is asked for on this path.
        TRY_ASSIGN(text, str_view(heap, v));
        if (!text) return fail(PyError::type_error("int() can't convert non-string with explicit base"));
        return int_from_text(ctx, *text, args[1].as_int());
    }
    if (v.is_bool()) return Value::from_int(v.as_bool() ? 1 : 0);
    // An int held in place can be returned as it is. Heap integers and registered scalars also
    // count as integers, so both are shut out here and dealt with below.
    if (is_integer(heap, v) && !heap.get_if_object(v) && !v.is_registered()) return v;
    // A heap integer is made anew from its number instead of being returned, and that happens
    // before any `__int__` is looked up. The new number is charged to the memory budget, so this
    // step can fail.
    if (const HeapSlot* s = heap.get_if_object(v); s && s->kind() == HeapObjectKind::BigInt) {
        auto z = value_to_bigint(heap, v);
        if (z) return new_int_value(env_of(ctx), *z);
    }
    if (v.is_registered()) {
        // None means that nothing was charged, so going on to the general lookup below does not
        // make the program pay twice.
        TRY_ASSIGN(own, numpy_integer_int(ctx, v));
        if (own) return *own;
    }
    // A value that str_view reads as text is parsed in base 10 before the conversion methods are
    // tried, the reverse of construct_float, which asks for `__float__` first when the str is not
    // a plain one.
    TRY_ASSIGN(text, str_view(heap, v));
    if (text) return int_from_text(ctx, *text, 10);
    // `__index__` is tried only if there is no `__int__`. An `__int__` that raises or returns a
    // non-integer ends the call with that error and does not fall through to the second name.
    for (std::string_view method : {"__int__", "__index__"}) {
        TRY_ASSIGN(r, call_conversion(ctx, v, method));
        if (!r) continue;
        if (!is_integer(heap, *r)) {
            TRY_ASSIGN(tn, type_name(ctx, *r));
            return fail(PyError::type_error(fmt::format("{} returned non-int (type {})", method, tn)));
        }
        if (r->is_bool()) return Value::from_int(r->as_bool() ? 1 : 0);
        return *r;
    }
    NumericView view = py_numeric_view(heap, v);
    if (view.kind == NumericView::Float) {
        double d = view.real;
        // NaN and the infinities must be refused before mpz_set_d, which has no integer to give
        // for them. They raise different errors: ValueError for NaN and OverflowError for an
        // infinity.
        if (std::isnan(d)) return fail(PyError::value_error("cannot convert float NaN to integer"));
        if (std::isinf(d)) return fail(PyError::overflow_error("cannot convert float infinity to integer"));
        tw::BigInt z;
        // mpz_set_d cuts the fraction off toward zero, so -2.7 gives -2. Going through a BigInt
        // also covers floats beyond a word: 1e20 becomes 100000000000000000000.
        mpz_set_d(z.raw(), d);
        return new_int_value(env_of(ctx), z);
    }
    // Catches integers that no step above has answered, such as a registered scalar too large for
    // numpy_integer_int that offered no conversion method.
    if (is_integer(heap, v)) {
        auto z = value_to_bigint(heap, v);
        if (z) return new_int_value(env_of(ctx), *z);
    }
    TRY_ASSIGN(tn, type_name(ctx, v));
    return fail(PyError::type_error(
        fmt::format("int() argument must be a string, a bytes-like object or a real number, not '{}'", tn)));
}

[[gnu::noinline]] PyResult<Value> construct_float(RuntimeContext& ctx, std::span<const Value> args) {
    Heap& heap = ctx.heap;
    TRY_DO(check_arity("float", args.size(), 0, 1));
    if (args.empty()) return Value::from_float(0.0);
    Value v = args[0];
    // A str of the str type itself has no conversion method to ask.
    if (const std::optional<std::string_view> text = builtin_str_text(heap, v)) return float_from_text(*text);
    // A real numpy scalar held inline: its number, without a method call.
    if (v.is_registered()) {
        // Only the Float and Small views are answered here. A registered scalar with another view,
        // such as an unsigned number too large for a signed word, goes on to the method lookup and
        // the big-number branch below.
        const NumericView n = py_numeric_view(heap, v);
        if (n.kind == NumericView::Float) return Value::from_float(n.real);
        if (n.kind == NumericView::Small) return Value::from_float(double(n.small));
    }
    TRY_ASSIGN(own, call_conversion(ctx, v, "__float__"));
    if (own) {
        // A result that is an integer is refused too: `__float__` must give a float. The message
        // names both the value's type and the type returned.
        if (py_numeric_view(heap, *own).kind != NumericView::Float) {
            TRY_ASSIGN(vt, type_name(ctx, v));
            TRY_ASSIGN(rt, type_name(ctx, *own));
            return fail(PyError::type_error(fmt::format("{}.__float__ returned non-float (type {})", vt, rt)));
        }
        // The number is read out and wrapped again, so the caller gets a plain float held in place
        // whatever object the method returned.
        return Value::from_float(py_numeric_view(heap, *own).real);
    }
    TRY_ASSIGN(idx, call_conversion(ctx, v, "__index__"));
    // The result of `__index__` takes the place of the argument, and the tests below then read it
    // like a number passed directly. This is how an object with `__index__` but no `__float__`
    // becomes a float.
    if (idx) v = *idx;
    NumericView view = py_numeric_view(heap, v);
    if (view.kind == NumericView::Float) return Value::from_float(view.real);
    // A word does not always fit a double exactly, and the cast rounds: 9007199254740993, which is
    // 2**53 + 1, gives 9007199254740992.0. No error is raised for that loss.
    if (v.is_bool() || view.kind == NumericView::Small) return Value::from_float(double(v.is_bool() ? v.as_bool() : view.small));
    if (view.kind == NumericView::Big || view.kind == NumericView::U64) {
        auto z = value_to_bigint(heap, v);
        if (!z) return Value::from_float(double(view.u64));
        // None means that the number lies beyond the range of a double, as 10**400 does. It is
        // reported as OverflowError and not returned as an infinity.
        auto d = bigint_to_double(z->raw());
        if (!d) return fail(PyError::overflow_error("int too large to convert to float"));
        return Value::from_float(*d);
    }
    // Plain strs have left at the top, so this serves text values that the first test did not
    // take, once their class has offered no `__float__` or `__index__`.
    TRY_ASSIGN(text, str_view(heap, v));
    if (text) return float_from_text(*text);
    TRY_ASSIGN(tn, type_name(ctx, v));
    return fail(PyError::type_error(fmt::format("float() argument must be a string or a real number, not '{}'", tn)));
}

// complex(text).
PyResult<Value> complex_from_text(RuntimeContext& ctx, std::string_view original) {
    // One unit per byte of the text as given, before underscores and spaces are taken out, so
    // padding is paid for as well.
    TRY_DO(python_charge_work(ctx.machine.meter, original.size()));
    std::string clean;
    for (std::size_t k = 0; k < original.size(); ++k) {
        const char c = original[k];
        if (c == '_') {
            // An underscore must have a digit directly on both sides: '1_0' reads as 10, while
            // '_1', '1_' and '1__0' are refused. The two bounds tests come first so that k - 1 and
            // k + 1 stay inside the text.
            const bool between = k > 0 && k + 1 < original.size() && ascii_digit_run(original, k - 1) > 0 &&
                                 ascii_digit_run(original, k + 1) > 0;
            if (!between) {
                // The opening quote is put in here and the closing one by the format string below.
                // Quotes and backslashes inside are escaped so that the quoted text stays
                // unambiguous.
                std::string quoted = "\"";
                for (char ch : original) {
                    if (ch == '"' || ch == '\\') quoted.push_back('\\');
                    quoted.push_back(ch);
                }
                return fail(PyError::value_error(fmt::format("could not convert string to complex: {}\"", quoted)));
            }
            continue;
        }
        clean.push_back(c);
    }
    // This view points into `clean`, which must not change from here on. Everything below just
    // narrows the view.
    std::string_view t = clean;
    t.remove_prefix(leading_space(t));
    t.remove_suffix(trailing_space(t));
    if (!t.empty() && t.front() == '(') {
        // An opening parenthesis needs its partner as the last character. For '(1+2j)' the size is
        // 6 and close is 5, so substr(1, 4) leaves '1+2j'. One pair is removed: '((1))' leaves
        // '(1)', which the parsing below refuses.
        auto close = t.rfind(')');
        if (close == std::string_view::npos || close != t.size() - 1) return fail(complex_malformed_string_error());
        t = t.substr(1, close - 1);
        t.remove_prefix(leading_space(t));
        t.remove_suffix(trailing_space(t));
    }
    if (t.empty()) return fail(complex_malformed_string_error());
    double re = 0, im = 0;
    std::size_t pos = 0;
    auto is_j = [&](std::size_t p) { return p < t.size() && (t[p] == 'j' || t[p] == 'J'); };
    // The text is read as a real part, an imaginary part or both. In '1-2j' the first number ends
    // at 1, the second is parsed from the sign and gives -2 ending at 3, and the j moves pos to 4,
    // the size of the text.
    FloatPrefix first = py_float_parse(t, 0);
    if (first.found) {
        pos = first.end;
        if (pos == t.size()) {
            re = first.value;
        } else if (is_j(pos)) {
            im = first.value;
            ++pos;
        } else if (t[pos] == '+' || t[pos] == '-') {
            re = first.value;
            FloatPrefix second = py_float_parse(t, pos);
            if (second.found) {
                im = second.value;
                pos = second.end;
            } else {
                // A sign followed by no number stands for one unit of j: in '1+j' the parse at '+'
                // finds nothing, so im is 1 and pos moves past the sign. The j is still required,
                // so '1+' is malformed.
                im = t[pos] == '-' ? -1.0 : 1.0;
                ++pos;
            }
            if (!is_j(pos)) return fail(complex_malformed_string_error());
            ++pos;
        }
    } else {
        // No number at the start leaves just 'j' with an optional sign, so '-j' gives an imaginary
        // part of -1. Other texts, a lone sign included, fail the test for j.
        double sign = 1;
        if (pos < t.size() && (t[pos] == '+' || t[pos] == '-')) sign = t[pos++] == '-' ? -1 : 1;
        if (!is_j(pos)) return fail(complex_malformed_string_error());
        im = sign;
        ++pos;
    }
    // Whatever was not consumed makes the text malformed. This also catches a number followed by
    // neither a sign nor a j: in '1 + 2j' pos stays at the space after the 1.
    if (pos != t.size()) return fail(complex_malformed_string_error());
    return new_complex_value(env_of(ctx), re, im);
}

PyResult<Value> construct_complex(RuntimeContext& ctx, const NativeCall& call) {
    Heap& heap = ctx.heap;
    if (call.positional.size() > 2)
        return fail(builtin_arity_error("complex", 0, 2, call.positional.size()));
    std::optional<Value> real, imag;
    if (!call.positional.empty()) real = call.positional[0];
    if (call.positional.size() > 1) imag = call.positional[1];
    for (const auto& [k, v] : call.keywords) {
        if (k != "real" && k != "imag")
            return fail(PyError::type_error(fmt::format("complex() got an unexpected keyword argument '{}'", k)));
        // Positional arguments have filled their slots already, so a keyword that meets a filled
        // slot is refused and does not replace the value.
        std::optional<Value>& slot = k == "real" ? real : imag;
        if (slot) return fail(PyError::type_error(fmt::format("argument for complex() given by name ('{}') and position", k)));
        slot = v;
    }
    if (real) {
        // Text is accepted as the first argument alone, since it already spells both parts. The
        // test comes before parts_of, which deals in numbers and would not parse it.
        TRY_ASSIGN(text, value_to_owned_string(heap, *real));
        if (text) {
            if (imag) return fail(PyError::type_error("complex() argument 'real' must be a real number, not str"));
            return complex_from_text(ctx, *text);
        }
    }
    EngineRuntime rt(ctx);
    // A number's parts, or the TypeError `message` naming the value's type.
    auto parts_of = [&](std::optional<Value> v, std::string_view message) -> PyResult<ComplexParts> {
        // A part that was not given counts as a real zero, so the arithmetic below needs no case
        // for it. Kind 1 marks a value with an imaginary part of its own and kind 2 one that is no
        // number.
        if (!v) return ComplexParts{0, 0, 0};
        TRY_ASSIGN(p, py_number_from_dunder(rt, *v));
        if (p.kind != 2) return p;
        TRY_ASSIGN(tn, type_name(ctx, *v));
        return fail(PyError::type_error(fmt::format("{}{}", message, tn)));
    };
    TRY_ASSIGN(r, parts_of(real, "complex() argument must be a string or a number, not "));
    TRY_ASSIGN(i, parts_of(imag, "complex() argument 'imag' must be a real number, not "));
    // A lone argument that is exactly a complex is returned itself without a new object. The type
    // id is compared as well as the kind, so a value of another type with that kind is rebuilt as
    // a plain complex.
    if (real && !imag) {
        const HeapSlot* s = heap.get_if_object(*real);
        if (s && s->kind() == HeapObjectKind::Complex && s->type_id == type_id(BuiltinType::Complex)) return *real;
    }
    // The result is real + imag*j, and both arguments may be complex. For complex(1+2j, 3+4j) the
    // second contributes -4 to the real part and 3 to the imaginary part, which gives -3+5j.
    double re = r.real - (i.kind == 1 ? i.imag : 0.0);
    double im = r.kind == 1 ? r.imag + i.real : i.real;
    if (r.kind != 1 && !imag) im = 0.0;
    return new_complex_value(env_of(ctx), re, im);
}

// str(object, encoding, errors), each also by name: with an encoding or errors the object must be
// bytes or a bytearray, which its decode method turns into text. Without either: absent, and
// `object` is the argument that str() makes a text of.
PyResult<Value> construct_str_decoding(RuntimeContext& ctx, const NativeCall& call, std::optional<Value>& object) {
    static constexpr std::string_view kNames[] = {"object", "encoding", "errors"};
    if (call.positional.size() > 3)
        return fail(PyError::type_error(fmt::format("str() takes at most 3 arguments ({} given)", call.positional.size())));
    std::optional<Value> given[3];
    for (std::size_t i = 0; i < call.positional.size(); ++i) given[i] = call.positional[i];
    for (const auto& [key, value] : call.keywords) {
        // The index of a name in kNames is also its position in the call, so both ways of passing
        // an argument meet in `given`. str(b'a', object=b'b') finds slot 0 taken and reports
        // position 1.
        const auto* at = std::find(std::begin(kNames), std::end(kNames), key);
        if (at == std::end(kNames))
            return fail(PyError::type_error(fmt::format("'{}' is an invalid keyword argument for str()", key)));
        const std::size_t i = std::size_t(at - std::begin(kNames));
        if (given[i])
            return fail(PyError::type_error(fmt::format("argument for str() given by name ('{}') and position ({})", key, i + 1)));
        given[i] = value;
    }
    // Set before the first return, because the caller needs the object when absent comes back.
    // Absent is no failure here: it tells construct to go on with the ordinary str(object).
    object = given[0];
    if (!given[1] && !given[2]) return Value::absent();
    // An encoding or errors without an object gives the empty text. Their types are not looked at
    // in that case.
    if (!object) return make_str(ctx, "");
    const HeapSlot* s = ctx.heap.get_if_object(*object);
    if (!s || (s->kind() != HeapObjectKind::Bytes && s->kind() != HeapObjectKind::ByteArray)) {
        TRY_ASSIGN(tn, type_name(ctx, *object));
        if (tn == "str") return fail(PyError::type_error("decoding str is not supported"));
        return fail(PyError::type_error(fmt::format("decoding to str: need a bytes-like object, {} found", tn)));
    }
    // Decoding is left to the object's own `decode` attribute, so str(b, encoding) and
    // b.decode(encoding) run the same code and raise the same errors.
    TRY_ASSIGN(decode, load_attribute(ctx, *object, ctx.heap.symbols.intern_static("decode")));
    // The method bound to the object may be held by nothing else, so it is rooted before the names
    // are interned and the call is made.
    ctx.heap.push_root(decode);
    std::vector<std::pair<Symbol, Value>> keywords;
    // Just the arguments that were given are passed on. The defaults of the others are thus
    // decided by `decode` and are not repeated here.
    if (given[1]) keywords.emplace_back(ctx.heap.symbols.intern_static("encoding"), *given[1]);
    if (given[2]) keywords.emplace_back(ctx.heap.symbols.intern_static("errors"), *given[2]);
    return call_immediate(ctx, decode, {}, keywords);
}

// bytes(source, encoding, errors) and bytearray(...), each also by name: with an encoding or
// errors the source must be a str, whose UTF-8 text is the bytes. Without either: absent,
// and `source` is the one argument left for the other forms.
PyResult<Value> construct_bytes_encoding(RuntimeContext& ctx, const NativeCall& call, bool bytearray,
                                         std::optional<Value>& source) {
    static constexpr std::string_view kNames[] = {"source", "encoding", "errors"};
    const std::string_view name = bytearray ? "bytearray" : "bytes";
    if (call.positional.size() > 3)
        return fail(PyError::type_error(
            fmt::format("{}() takes at most 3 arguments ({} given)", name, call.positional.size())));
    std::optional<Value> given[3];
    for (std::size_t i = 0; i < call.positional.size(); ++i) given[i] = call.positional[i];
    for (const auto& [key, value] : call.keywords) {
        const auto* at = std::find(std::begin(kNames), std::end(kNames), key);
        if (at == std::end(kNames))
            return fail(PyError::type_error(fmt::format("'{}' is an invalid keyword argument for {}()", key, name)));
        const std::size_t i = std::size_t(at - std::begin(kNames));
        if (given[i])
            return fail(PyError::type_error(
                fmt::format("argument for {}() given by name ('{}') and position ({})", name, key, i + 1)));
        given[i] = value;
    }
    // As with the str form, `source` is set before the return that says absent, since construct
    // puts it back as the one positional argument.
    source = given[0];
    if (!given[1] && !given[2]) return Value::absent();
    auto is_str = [&](Value v) -> PyResult<bool> {
        TRY_ASSIGN(text, value_to_owned_string(ctx.heap, v));
        return text.has_value();
    };
    // Encoding and errors are checked before the source, so bytes(1, 2) complains that 'encoding'
    // must be str and not that the source is no text. The check also lets the encoding be
    // dereferenced below without another test.
    for (std::size_t i : {1, 2}) {
        if (!given[i]) continue;
        TRY_ASSIGN(text, is_str(*given[i]));
        if (!text) {
            TRY_ASSIGN(tn, type_name(ctx, *given[i]));
            return fail(PyError::type_error(fmt::format("{}() argument '{}' must be str, not {}", name, kNames[i], tn)));
        }
    }
    std::optional<std::string> text;
    if (source) {
        TRY_ASSIGN(owned, value_to_owned_string(ctx.heap, *source));
        text = std::move(owned);
    }
    // Covers both a missing source and one that is no str. The message names the encoding if there
    // is one, and errors otherwise.
    if (!text)
        return fail(PyError::type_error(given[1] ? "encoding without a string argument" : "errors without a string argument"));
    // Here the source is text and just errors was given. An errors handler does not choose an
    // encoding, so the call is refused like bytes('a').
    if (!given[1]) return fail(PyError::type_error("string argument without an encoding"));
    // Texts are kept as UTF-8: that encoding is their bytes, whatever the errors handler is.
    TRY_ASSIGN(encoding, value_to_owned_string(ctx.heap, *given[1]));
    std::string lower = *encoding;
    // Case is ignored, so 'UTF8' is accepted, but no other spelling is: 'utf_8' is reported as
    // unsupported. The cast is needed because std::tolower is not defined for negative char
    // values.
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (lower != "utf-8" && lower != "utf8") return fail(PyError::unsupported("only UTF-8 encoding is supported"));
    if (bytearray) return ctx.heap.allocate_object(ByteArrayPayload{std::move(*text)}, ctx.roots, ctx.machine.meter);
    return ctx.heap.allocate_object(BytesPayload{std::move(*text)}, ctx.roots, ctx.machine.meter);
}

// The bytes of a sequence whose items are all ints in range(0, 256); none for any other item.
std::optional<std::string> bytes_of_small_ints(std::span<const Value> items) {
    std::string out(items.size(), '\0');
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Value& x = items[i];
        // The cast lets one comparison check both ends: -1 becomes 18446744073709551615 and is
        // greater than 255. A single unsuitable item gives up the whole shortcut, and the general
        // path then converts it or raises the error.
        if (!x.is_int() || std::uint64_t(x.as_int()) > 255) return std::nullopt;
        out[i] = char(x.as_int());
    }
    return out;
}

PyResult<Value> construct_bytes(RuntimeContext& ctx, std::span<const Value> args, bool bytearray) {
    Heap& heap = ctx.heap;
    TRY_DO(check_arity(bytearray ? "bytearray" : "bytes", args.size(), 0, 2));
    // Takes the bytes by value, so passing the contents of an existing object copies them. The new
    // bytes or bytearray therefore shares no storage with its source, which matters as a bytearray
    // can change later.
    auto make = [&](std::string bytes) -> PyResult<Value> {
        if (bytearray) return heap.allocate_object(ByteArrayPayload{std::move(bytes)}, ctx.roots, ctx.machine.meter);
        return heap.allocate_bytes(BytesPayload{std::move(bytes)}, ctx.roots, ctx.machine.meter);
    };
    if (args.empty()) return make({});
    Value v = args[0];
    // A plain list or tuple of ints in range (`bytes([b])`, say), which has no conversion to ask
    // for: the items read in place, with collect_iterable's charges and room for them.
    if (const HeapSlot* s = heap.get_if_object(v);
        s && (s->type_id == type_id(BuiltinType::List) || s->type_id == type_id(BuiltinType::Tuple))) {
        // The exact type ids tested above make the dereference of sequence_items valid. They also
        // keep out subclasses, whose own `__iter__` or `__bytes__` the shortcut would pass over.
        if (std::optional<std::string> bytes = bytes_of_small_ints(*sequence_items(s->object))) {
            heap.push_root(v);
            // One unit per item, and the items are as many as the bytes. This comes after the
            // items are known to fit, so giving up the shortcut costs nothing.
            TRY_DO(python_charge_work(ctx.machine.meter, bytes->size()));
            const std::uint64_t room = std::uint64_t(bytes->size()) * sizeof(Value);
            // The room a collected list of items would take is claimed and given straight back. A
            // list of 100 ints needs 100 times sizeof(Value) for a moment, and a budget that
            // cannot spare it refuses the call here as on the general path.
            TRY_DO(heap.reserve_memory(room, nullptr, ctx.roots, ctx.machine.meter));
            ctx.machine.meter.release_memory(room);
            return make(std::move(*bytes));
        }
    }
    // Text must be stopped before the iteration at the end, which would otherwise walk its
    // characters and complain about those.
    TRY_ASSIGN(is_text, value_to_owned_string(heap, v));
    if (is_text) return fail(PyError::type_error("string argument without an encoding"));
    if (const HeapSlot* s = heap.get_if_object(v)) {
        if (auto* b = std::get_if<BytesPayload>(&s->object)) return make(b->bytes);
        if (auto* b = std::get_if<ByteArrayPayload>(&s->object)) return make(b->bytes);
    }
    // An integer is a count of zero bytes, not a value to store: bytes(3) is three zero bytes,
    // while bytes([3]) is the single byte 3. A count too large for a word raises OverflowError in
    // index_i64.
    if (v.is_int() || v.is_bool() || (is_integer(heap, v) && heap.get_if_object(v))) {
        TRY_ASSIGN(n, index_i64(ctx, v));
        if (n < 0) return fail(PyError::value_error("negative count"));
        // The budget is asked before the string is built, so a huge count is refused without first
        // taking that much of the host's memory. The test for a negative count has to come
        // earlier, since the cast would turn -1 into an enormous size.
        TRY_DO(heap.reserve_memory(std::uint64_t(n), nullptr, ctx.roots, ctx.machine.meter));
        heap.record_native_charge(std::uint64_t(n));
        return make(std::string(std::size_t(n), '\0'));
    }
    // `__bytes__` is asked for when making bytes; a bytearray goes straight to the iteration
    // below. The method may return either byte type, and the contents are copied.
    if (!bytearray) {
        TRY_ASSIGN(converted, call_conversion(ctx, v, "__bytes__"));
        if (converted) {
            const HeapSlot* s = heap.get_if_object(*converted);
            if (auto* b = s ? std::get_if<BytesPayload>(&s->object) : nullptr) return make(b->bytes);
            if (auto* b = s ? std::get_if<ByteArrayPayload>(&s->object) : nullptr) return make(b->bytes);
            TRY_ASSIGN(tn, type_name(ctx, *converted));
            return fail(PyError::type_error(fmt::format("__bytes__ returned non-bytes (type {})", tn)));
        }
    }
    TRY_ASSIGN(items, collect_iterable(ctx, v));
    std::string out;
    for (const Value& item : items) {
        // Any integer-like item (its __index__) in range is a byte.
        TRY_ASSIGN(integer, index_value(ctx, item));
        // An integer that is not held in place is too large for a byte anyway, so it gets the same
        // ValueError as 256 or -1. The test must come before as_int.
        if (!integer.is_int()) return fail(PyError::value_error("bytes must be in range(0, 256)"));
        std::int64_t b = integer.as_int();
        if (b < 0 || b > 255) return fail(PyError::value_error("bytes must be in range(0, 256)"));
        out.push_back(char(b));
    }
    return make(std::move(out));
}

// The store of `key` and `value` into `dict`: a simple key's where it can be (the general
// store's charges, without its lookups), else the general store's.
[[gnu::always_inline]] inline PyStatus store_pair(RuntimeContext& ctx, Value dict, Value key, Value value) {
    // An empty answer means that the key is not of the simple sort and nothing was decided. Once
    // there is a status it is final, and a failure is returned without trying the general store
    // again.
    if (auto stored = store_simple_key(ctx, dict, key, value)) return std::move(*stored);
    return dict_store(ctx, dict, key, value);
}

// dict(iterable)'s step for `item`, the element numbered `index`: a list or tuple of two (any other
// item collected), its key and value stored into `dict` after the step's two units of work.
// TypeError or ValueError naming the element for an item that is not a pair.
PyStatus store_update_element(RuntimeContext& ctx, Value dict, Value item, std::uint64_t index) {
    const HeapSlot* is = ctx.heap.get_if_object(item);
    // A list's or tuple's items are read where they are (the element, rooted, keeps them).
    std::vector<Value> collected;
    std::span<const Value> kv;
    // Subclasses of list and tuple are left out by the type id, since they may iterate in their
    // own way, and go through collect_iterable.
    if (is && is->type_id < kBuiltinTypeCount &&
        (is->kind() == HeapObjectKind::Tuple || is->kind() == HeapObjectKind::List)) {
        kv = *sequence_items(is->object);
    } else {
        auto items = collect_iterable(ctx, item);
        if (!items) {
            const PyError& e = items.error();
            // Only a TypeError is reworded to name the element. Other failures, such as a refused
            // charge or an exception from the item's own iterator, must reach the caller
            // unchanged. An error without detail counts as one of these.
            const bool type_error = (e.detail() && e.detail()->class_name == "TypeError");
            if (type_error)
                return fail(PyError::type_error(
                    fmt::format("cannot convert dictionary update sequence element #{} to a sequence", index)));
            return fail(std::move(items.error()));
        }
        // The vector is declared outside this branch because kv views it up to the end of the
        // function.
        collected = std::move(*items);
        kv = collected;
    }
    // Any iterable of two will do: the text 'ab' stores 'b' under 'a', while 'abc' is refused with
    // length 3.
    if (kv.size() != 2)
        return fail(PyError::value_error(
            fmt::format("dictionary update sequence element #{} has length {}; 2 is required", index, kv.size())));
    // Key and value are copied out of the span first, so the charge and the store do not depend on
    // the item's list staying as it is now.
    const Value key = kv[0], value = kv[1];
    // The item's step, then its store: a simple key's without the general store's lookups.
    TRY_DO(python_charge_work(ctx.machine.meter, 2));
    return store_pair(ctx, dict, key, value);
}

PyResult<Value> construct_dict(RuntimeContext& ctx, const NativeCall& call) {
    Heap& heap = ctx.heap;
    if (call.positional.size() > 1)
        return fail(PyError::type_error(fmt::format("dict expected at most 1 argument, got {}", call.positional.size())));
    TRY_ASSIGN(d, new_dict(ctx, {}));
    // The dict is rooted before anything is read from the source, since nothing else holds it
    // while iterators, keys and values are being made.
    heap.push_root(d);
    // Filled by the dict and keys() routes and stored further down. The iterator route writes
    // straight into the dict and leaves this empty.
    std::vector<std::pair<Value, Value>> pairs;
    if (!call.positional.empty()) {
        Value src = call.positional[0];
        const HeapSlot* s = heap.get_if_object(src);
        const DictTable* t = s ? dict_table_of(const_cast<HeapObject&>(s->object)) : nullptr;
        // A dict subclass with its own __iter__ is read through keys() and subscription below.
        if (t && s->type_id >= kFirstProgramType && dict_iterates_own_way(ctx, src)) t = nullptr;
        if (t) {
            // The live entries are copied first and stored later, so the source's table is not
            // being walked while the stores allocate and charge.
            pairs.reserve(t->live_count);
            t->for_each_live([&](const DictSlot& e) { pairs.emplace_back(e.key, e.value); });
        } else {
            // Having a `keys` attribute is what makes the source a mapping. Without one it is
            // taken as a sequence of pairs, so an error about pairs can also mean that a mapping
            // lacks keys().
            TRY_ASSIGN(keys_method, py_getattr_by_name(ctx, src, "keys"));
            if (keys_method && !is_integer(heap, src)) {
                TRY_ASSIGN(keys, call_value(ctx, *keys_method, {}));
                heap.push_root(keys);
                TRY_ASSIGN(all, collect_iterable(ctx, keys));
                for (const Value& k : all) {
                    TRY_ASSIGN(v, subscript(ctx, src, k));
                    // A value that subscription has just made may be held by nothing but this host
                    // vector, so it is rooted until the stores below.
                    heap.push_root(v);
                    pairs.emplace_back(k, v);
                }
            } else {
                // The pairs are stored as the iterator gives them, none kept beyond the dict.
                TRY_ASSIGN(it, get_iterator(ctx, src));
                heap.push_root(it);
                const HeapSlot* zs = heap.get_if_object(it);
                const auto* zip = zs ? std::get_if<ZipIteratorPayload>(&zs->object) : nullptr;
                // zip() of two iterators: each row is a pair already, no tuple made for it.
                const bool zipped_pairs = zip && zip->count.is_absent() && zip->sources.size() == 2;
                // Declared outside the loop so that the rows of a zip reuse one vector. The other
                // kind of source does not touch it.
                std::vector<Value> row;
                for (std::uint64_t index = 0;; ++index) {
                    // Each step works through a scope and context of its own, and the item is
                    // rooted there and not in the outer context. The dict and the iterator have to
                    // outlast the steps, so they are rooted outside.
                    NativeCallScope scope(ctx);
                    RuntimeContext& c = scope.context;
                    if (zipped_pairs) {
                        TRY_ASSIGN(more, zip_iterator_row(c, it, row));
                        if (!more) break;
                        // The store, and the tuple's work the step was spared.
                        TRY_DO(python_charge_work(c.machine.meter, 3));
                        // The three units charged above match the two that store_update_element
                        // takes for an item plus one for the tuple. Both routes must cost the
                        // same, so a change to either charge has to be made in both places.
                        TRY_DO(store_pair(c, d, row[0], row[1]));
                        continue;
                    }
                    TRY_ASSIGN(step, iterator_next(c, it));
                    if (!step.item) break;
                    const Value item = *step.item;
                    // store_update_element reads the key and value where they lie in the item, so
                    // the item has to stay alive until its store is done.
                    c.heap.push_root(item);
                    TRY_DO(store_update_element(c, d, item, index));
                }
            }
        }
    }
    // The pairs' keys are held by the source, or were rooted as they were read.
    for (const auto& [k, v] : pairs) {
        TRY_DO(python_charge_work(ctx.machine.meter, 1));
        TRY_DO(store_pair(ctx, d, k, v));
    }
    // Keywords are stored after the positional source, so they win over an equal key: dict({'a':
    // 1}, a=2) holds 2.
    for (const auto& [k, v] : call.keywords) {
        TRY_ASSIGN(key, make_str(ctx, k));
        // A name made on the heap is held by nothing but the general store's roots.
        TRY_DO(key.is_object() ? dict_store(ctx, d, key, v) : store_pair(ctx, d, key, v));
    }
    return d;
}

[[gnu::noinline]] PyResult<Value> construct_range(RuntimeContext& ctx, std::span<const Value> args) {
    if (args.empty() || args.size() > 3)
        return fail(PyError::type_error(fmt::format("range expected at {}, got {}",
                                                    args.empty() ? "least 1 argument" : "most 3 arguments", args.size())));
    std::int64_t parts[3] = {0, 0, 1};
    std::int64_t given[3];
    for (std::size_t k = 0; k < args.size(); ++k) {
        // The arguments are converted in order before any is judged, so one that is no integer is
        // reported ahead of a zero step. Bounds too large for a word raise OverflowError.
        TRY_ASSIGN(i, index_i64(ctx, args[k]));
        given[k] = i;
    }
    if (args.size() == 1) {
        // A single argument is the stop and the other parts keep their defaults: range(5) is 0, 5,
        // 1, and range(2, 8) is 2, 8, 1.
        parts[1] = given[0];
    } else {
        parts[0] = given[0], parts[1] = given[1];
        if (args.size() == 3) parts[2] = given[2];
    }
    if (parts[2] == 0) return fail(PyError::value_error("range() arg 3 must not be zero"));
    return ctx.heap.allocate_object(RangePayload{parts[0], parts[1], parts[2]}, ctx.roots, ctx.machine.meter);
}

// list, tuple, set or frozenset of at most one iterable.
PyResult<Value> construct_collection(RuntimeContext& ctx, BuiltinType t, std::span<const Value> args) {
    TRY_DO(check_arity(builtin_type_name(type_id(t)), args.size(), 0, 1));
    std::vector<Value> items;
    if (!args.empty()) {
        // The iterable is read to its end before the container is made, so an error halfway leaves
        // no partly filled list or set behind.
        TRY_ASSIGN(all, collect_iterable(ctx, args[0]));
        items = std::move(all);
    }
    if (t == BuiltinType::List) return new_list(ctx, std::move(items));
    if (t == BuiltinType::Tuple) return new_tuple(ctx, std::move(items));
    return new_set(ctx, items, t == BuiltinType::FrozenSet);
}

// Takes the call by value because the steps before the switch rewrite it. They turn the accepted
// keywords into positional arguments or refuse them, so most cases below need to look only at
// `args`.
PyResult<Value> construct(RuntimeContext& ctx, TypeId type, NativeCall call) {
    Heap& heap = ctx.heap;
    const std::string_view name = builtin_type_name(type);
    const BuiltinType t = BuiltinType(type);
    if (t == BuiltinType::Int) {
        // The base is moved behind the text, so int('ff', base=16) reaches construct_int as two
        // positional arguments. The loop must stop after the erase, which shifts the remaining
        // keywords; those are refused further down.
        for (std::size_t i = 0; i < call.keywords.size(); ++i)
            if (call.keywords[i].first == "base") {
                if (call.positional.size() != 1) return fail(PyError::type_error("int() missing string argument"));
                call.positional.push_back(call.keywords[i].second);
                call.keywords.erase(call.keywords.begin() + std::ptrdiff_t(i));
                break;
            }
    }
    if (t == BuiltinType::String && (call.positional.size() > 1 || !call.keywords.empty())) {
        std::optional<Value> object;
        TRY_ASSIGN(decoded, construct_str_decoding(ctx, call, object));
        // A present value is the decoded text and the finished result. If it is absent, the call
        // is rewritten with `object` as its one argument, so str(object=5) goes on exactly like
        // str(5).
        if (decoded.is_present()) return decoded;
        call.keywords.clear();
        call.positional = object ? NativeArgs{*object} : NativeArgs{};
    }
    if ((t == BuiltinType::Bytes || t == BuiltinType::ByteArray) &&
        (call.positional.size() > 1 || !call.keywords.empty())) {
        std::optional<Value> source;
        TRY_ASSIGN(encoded, construct_bytes_encoding(ctx, call, t == BuiltinType::ByteArray, source));
        // Works as for str: absent leads to the plain form, with `source` as the single argument
        // or none at all.
        if (encoded.is_present()) return encoded;
        call.keywords.clear();
        call.positional = source ? NativeArgs{*source} : NativeArgs{};
    }
    // Dict and complex read their keywords themselves. For the other types, what is left at this
    // point was not accepted above, and the branches choose the error to raise. This has to run
    // after the rewriting for int, str and bytes.
    if (t != BuiltinType::Dict && t != BuiltinType::Complex && !call.keywords.empty()) {
        const std::string_view keyword = call.keywords.front().first;
        if (t == BuiltinType::Property && (keyword == "fget" || keyword == "fset" || keyword == "fdel" || keyword == "doc"))
            return fail(PyError::unsupported(fmt::format("{}() does not accept keyword arguments in this slice", name)));
        if (t == BuiltinType::Int || t == BuiltinType::Bytes || t == BuiltinType::ByteArray || t == BuiltinType::Property)
            return fail(PyError::type_error(fmt::format("'{}' is an invalid keyword argument for {}()", keyword, name)));
        if (t == BuiltinType::Object) return fail(PyError::type_error("object() takes no arguments"));
        return fail(PyError::type_error(fmt::format("{}() takes no keyword arguments", name)));
    }
    // A complex is turned away here, before construct_int or construct_float could ask it for a
    // conversion method. The test is by kind, so the message says 'complex' whatever the type id
    // is.
    if ((t == BuiltinType::Int || t == BuiltinType::Float) && !call.positional.empty() && is_complex(heap, call.positional[0]))
        return fail(PyError::type_error(t == BuiltinType::Int
                                            ? "int() argument must be a string, a bytes-like object or a real number, not 'complex'"
                                            : "float() argument must be a string or a real number, not 'complex'"));
    const NativeArgs& args = call.positional;
    switch (t) {
        case BuiltinType::Object:
            TRY_DO(check_arity(name, args.size(), 0, 0));
            return heap.insert_object(type_id(BuiltinType::Object), ObjectPayload{}, ctx.roots, ctx.machine.meter);
        case BuiltinType::Type: {
            // With one argument type() answers a question and makes nothing; with three it creates
            // a class whose metaclass is the builtin type itself.
            if (args.size() == 1) return type_of(ctx, args[0]);
            if (args.size() != 3) return fail(PyError::type_error("type() takes 1 or 3 arguments"));
            TRY_ASSIGN(text, value_to_owned_string(heap, args[0]));
            if (!text) {
                TRY_ASSIGN(tn, type_name(ctx, args[0]));
                return fail(PyError::type_error(fmt::format("type.__new__() argument 1 must be str, not {}", tn)));
            }
            Value meta = intern_static_definition(StaticDefinition::of_builtin_type(type_id(BuiltinType::Type)));
            return type_new_class(ctx, meta, args[0], args[1], args[2]);
        }
        case BuiltinType::None: TRY_DO(check_arity(name, args.size(), 0, 0)); return Value::none();
        case BuiltinType::Ellipsis:
            TRY_DO(check_arity(name, args.size(), 0, 0));
            return intern_static_definition(StaticDefinition::of(DefinitionTag::Ellipsis));
        case BuiltinType::NotImplemented:
            TRY_DO(check_arity(name, args.size(), 0, 0));
            return intern_static_definition(StaticDefinition::of(DefinitionTag::NotImplemented));
        case BuiltinType::Bool: {
            TRY_DO(check_arity(name, args.size(), 0, 1));
            if (args.empty()) return Value::from_bool(false);
            TRY_ASSIGN(b, truth(ctx, args[0]));
            return Value::from_bool(b);
        }
        case BuiltinType::Int: return construct_int(ctx, args);
        case BuiltinType::Float: return construct_float(ctx, args);
        case BuiltinType::Complex: return construct_complex(ctx, call);
        case BuiltinType::String: {
            TRY_DO(check_arity(name, args.size(), 0, 1));
            if (args.empty()) return make_str(ctx, "");
            if (args[0].is_int()) return str_of_small_int(ctx, args[0].as_int());
            TRY_ASSIGN(text, str_text(ctx, args[0]));
            return make_str(ctx, std::move(text));
        }
        case BuiltinType::Bytes: return construct_bytes(ctx, args, false);
        case BuiltinType::ByteArray: return construct_bytes(ctx, args, true);
        case BuiltinType::List:
        case BuiltinType::Tuple:
        case BuiltinType::Set:
        case BuiltinType::FrozenSet: return construct_collection(ctx, t, args);
        case BuiltinType::Dict: return construct_dict(ctx, call);
        case BuiltinType::Range: return construct_range(ctx, args);
        case BuiltinType::Slice: {
            if (args.empty()) return fail(PyError::type_error("slice expected at least 1 argument, got 0"));
            if (args.size() > 3)
                return fail(PyError::type_error(fmt::format("slice expected at most 3 arguments, got {}", args.size())));
            Value p[3] = {Value::none(), Value::none(), Value::none()};
            // A single argument is the stop: slice(5) is None, 5, None, while slice(1, 5) fills
            // from the front and leaves the step None.
            if (args.size() == 1) p[1] = args[0];
            else for (std::size_t i = 0; i < args.size(); ++i) p[i] = args[i];
            return heap.allocate_object(SlicePayload{p[0], p[1], p[2]}, ctx.roots, ctx.machine.meter);
        }
        case BuiltinType::Property: {
            TRY_DO(check_arity(name, args.size(), 0, 2));
            Value fget = args.size() > 0 ? args[0] : Value::none();
            // A setter of None is stored as absent, the same as when none was given, so code that
            // reads the payload has one case to test. The getter keeps None as it is.
            Value fset = args.size() > 1 && !args[1].is_none() ? args[1] : Value::absent();
            return heap.allocate_object(PropertyPayload{fget, fset}, ctx.roots, ctx.machine.meter);
        }
        case BuiltinType::StaticMethod:
            TRY_DO(check_arity(name, args.size(), 1, 1));
            return heap.allocate_object(StaticMethodPayload{args[0]}, ctx.roots, ctx.machine.meter);
        case BuiltinType::ClassMethod:
            TRY_DO(check_arity(name, args.size(), 1, 1));
            return heap.allocate_object(ClassMethodPayload{args[0]}, ctx.roots, ctx.machine.meter);
        case BuiltinType::Module: {
            TRY_DO(check_arity(name, args.size(), 1, 2));
            TRY_ASSIGN(text, value_to_owned_string(heap, args[0]));
            if (!text) return fail(PyError::type_error("module name must be a string"));
            TRY_ASSIGN(module_name, make_str(ctx, *text));
            // The name is a new str that only the host-side list of attributes refers to, so it is
            // rooted before the module is allocated.
            heap.push_root(module_name);
            std::vector<std::pair<std::string, Value>> attrs{{"__name__", module_name},
                                                             {"__doc__", args.size() > 1 ? args[1] : Value::none()},
                                                             {"__package__", Value::none()},
                                                             {"__loader__", Value::none()},
                                                             {"__spec__", Value::none()}};
            TRY_ASSIGN(m, new_module_object(interp(ctx), ctx.machine.meter, *text, attrs));
            return m.module;
        }
        default: break;
    }
    return fail(PyError::unsupported(fmt::format("cannot create '{}' instances", name)));
}

// The value int(x), float(x), str(x) or bool(x) gives when it needs no allocation, no method of
// a class and no error: an int, bool or float held in place, a str of the str type (read in place;
// `text` is set to its length, which int() pays a unit per byte of), a str held in place, a
// builtin container's truth. Absent for every other value.
Value int_in_place(const Heap& heap, Value x, std::optional<std::uint64_t>& text_units) {
    if (x.is_int()) return x;
    if (x.is_bool()) return Value::from_int(x.as_bool() ? 1 : 0);
    if (x.is_float()) {
        // Truncated toward zero when that fits a word (NaN and the infinities do not).
        const double d = x.as_float();
        // NaN fails both comparisons. The upper bound is exclusive because 2**63 is one more than
        // a word can hold, while -2**63 still fits. Outside these bounds the cast is undefined, so
        // 1e19 is left to construct_int.
        return d >= -0x1p63 && d < 0x1p63 ? Value::from_int(std::int64_t(d)) : Value::absent();
    }
    const std::optional<std::string_view> text = builtin_str_text(heap, x);
    if (!text) return Value::absent();
    // A parse error is dropped here along with a number too large for a word. The general call
    // then parses the text again and raises the error or allocates the big integer.
    const PyResult<ParsedInt> z = py_int_parse_value(*text, 10);
    const std::int64_t* word = z ? std::get_if<std::int64_t>(&*z) : nullptr;
    if (!word) return Value::absent();
    // Set on success alone, so a caller that gets absent has no text to charge for and the general
    // call charges it once.
    text_units = text->size();
    return Value::from_int(*word);
}

Value float_in_place(const Heap& heap, Value x) {
    if (x.is_float()) return x;
    if (x.is_int()) return Value::from_float(double(x.as_int()));
    if (x.is_bool()) return Value::from_float(x.as_bool() ? 1.0 : 0.0);
    const std::optional<std::string_view> text = builtin_str_text(heap, x);
    if (!text) return Value::absent();
    // A text that is no number gives absent and not an error. construct_float then repeats the
    // parse and raises the ValueError. No units are reported for the text because construct_float
    // charges none either.
    const PyResult<Value> r = float_from_text(*text);
    return r ? *r : Value::absent();
}

Value str_in_place(Value x) { return x.is_inline_str() ? x : number_text_in_place(x); }

Value bool_in_place(const Heap& heap, Value x) {
    if (x.is_registered()) return Value::absent();
    if (x.is_object()) {
        // A value of a builtin type other than an instance, an exception or a native object:
        // its kind decides (a program's class could define __bool__ or __len__).
        const HeapSlot* s = heap.get_if_object(x);
        if (!s || s->type_id >= kBuiltinTypeCount || s->kind() == HeapObjectKind::Object ||
            s->kind() == HeapObjectKind::Exception || s->kind() == HeapObjectKind::Registered ||
            s->kind() == HeapObjectKind::NativeObject)
            return Value::absent();
    }
    // The fast test may fail or leave the question open, and both become absent, so the general
    // call decides and raises what has to be raised.
    const PyResult<std::optional<bool>> t = py_truth_fast(heap, x);
    return t && *t ? Value::from_bool(**t) : Value::absent();
}

// Changes nothing in the heap and charges nothing, so a caller may try it and drop the answer.
// Both callers rely on that, and each makes its own charges once a value is present.
Value conversion_in_place(const Heap& heap, TypeId type, Value x, std::optional<std::uint64_t>& text_units) {
    switch (BuiltinType(type)) {
        case BuiltinType::Int: return int_in_place(heap, x, text_units);
        case BuiltinType::Float: return float_in_place(heap, x);
        case BuiltinType::String: return str_in_place(x);
        case BuiltinType::Bool: return bool_in_place(heap, x);
        default: return Value::absent();
    }
}

}  // namespace

bool builtin_conversion_in_loop(RuntimeContext& ctx, const Value* top, Value& result) {
    // `top` points one past the last value pushed, so the callee lies two below it and the
    // argument one below. The caller must have made sure that the call has exactly one argument
    // and no keywords.
    const Value callee = top[-2], x = top[-1];
    if (!callee.is_native() || callee.native_kind() != NativeKind::BuiltinType) return false;
    std::optional<std::uint64_t> text_units;
    // The answer is worked out before it is paid for. int('42') then costs 3 units, one for the
    // argument and two for the bytes. If they cannot all be had, false is returned with `result`
    // untouched and the general call meets the refusal.
    const Value answer = conversion_in_place(ctx.heap, TypeId(callee.native_index()), x, text_units);
    // The call's unit for its argument and int()'s for a text, made only when they are all
    // taken: a refused one is the general call's.
    if (answer.is_absent() || !ctx.machine.meter.try_charge_cpu(1 + text_units.value_or(0))) return false;
    result = answer;
    return true;
}

// Gives code outside this unit the rules of index_value. The result can be a big integer on the
// heap, so callers must test is_int before they use as_int.
PyResult<Value> index_argument_value(RuntimeContext& ctx, Value v) { return index_value(ctx, v); }

PyResult<StepOutcome> py_builtin_constructor(RuntimeContext& ctx, TypeId type, NativeCall call) {
    // The number is checked before it is cast to BuiltinType and used to choose a constructor.
    if (type >= kBuiltinTypeCount) return fail(PyError::unsupported("invalid type reference"));
    // The arguments are rooted before any conversion runs, because constructors allocate and call
    // program code while they still read them from this host-side call.
    for (const Value& v : call.positional) ctx.heap.push_root(v);
    for (const auto& kv : call.keywords) ctx.heap.push_root(kv.second);
    if (call.keywords.empty() && call.positional.size() == 1 && is_conversion_type(type)) {
        // A value the type converts in place: that value, after int()'s unit per byte of a text.
        std::optional<std::uint64_t> text_units;
        if (const Value v = conversion_in_place(ctx.heap, type, call.positional[0], text_units); v.is_present()) {
            // Only the bytes of a text are charged here: int('42') takes 2 units, without the unit
            // for the argument that builtin_conversion_in_loop adds. A refusal at this point is
            // the call's error.
            if (text_units) TRY_DO(python_charge_work(ctx.machine.meter, *text_units));
            ctx.exec.values.push_back(v);
            return StepOutcome::of(StepOutcome::Next);
        }
    }
    // A list or tuple of one iterable without keywords: made at once, the general construction's
    // checks of keywords and of the other types passed over.
    const bool collection = type == type_id(BuiltinType::List) || type == type_id(BuiltinType::Tuple);
    // construct_collection still checks the count of arguments, so list(1, 2) fails the same way
    // on either route. The call is moved only on the route through construct; the shortcut reads
    // its arguments in place.
    TRY_ASSIGN(v, collection && call.keywords.empty() ? construct_collection(ctx, BuiltinType(type), call.positional)
                                                      : construct(ctx, type, std::move(call)));
    // The result goes onto the value stack and Next is the outcome, as in the shortcut above, so
    // the engine sees no difference between the two routes.
    ctx.exec.values.push_back(v);
    return StepOutcome::of(StepOutcome::Next);
}

PyResult<Value> construct_builtin_type(RuntimeContext& ctx, TypeId type, NativeCall call) {
    return py_call_builtin_type(ctx, type, std::move(call));
}

}  // namespace tw::py::vm
