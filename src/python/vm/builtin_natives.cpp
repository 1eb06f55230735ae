// The native functions of the builtins module: __import__, ascii, id, map, filter, reversed,
// getattr, hasattr and round. map and filter step their iterables as their own items are asked for.
#include <fmt/format.h>

#include <cfenv>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "kernel/machine.h"
#include "python/front/definitions.h"
#include "python/heap/heap.h"
#include "python/number/number.h"
#include "python/number/values.h"
#include "python/string/percent_format.h"
#include "python/objects/instance.h"
#include "python/objects/value_access.h"
#include "python/types/native_args.h"
#include "python/types/number_runtime.h"
#include "python/vm/builtin_functions.h"
#include "python/vm/builtins_io.h"
#include "python/vm/call.h"
#include "python/vm/classes.h"
#include "python/vm/imports.h"
#include "python/vm/iterating_calls.h"
#include "python/vm/iteration.h"
#include "python/vm/native_calls.h"
#include "python/vm/native_runtime.h"
#include "python/vm/engine.h"
#include "python/vm/native_runtime.h"
#include "python/vm/exceptions.h"
#include "python/vm/sequence_support.h"
#include "python/vm/sequences.h"
#include "python/vm/slot_call.h"
#include "python/vm/try.h"

namespace tw::py::vm {

std::string double_quoted(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7F) out += fmt::format("\\x{:02x}", c);
                else out.push_back(char(c));
        }
    }
    out.push_back('"');
    return out;
}

namespace {

PyStatus check(const NativeCall& c, std::string_view name, std::size_t min, std::size_t max) {
    TRY_DO(native_check_positional_arity(c.positional.size(), name, min, max));
    return native_reject_keywords(!c.keywords.empty(), name);
}

// Whether a failed lookup failed with AttributeError (a raised instance or an error value).
bool is_attribute_error(RuntimeContext& ctx, const PyError& e) {
    if (e.is_raised_marker()) {
        if (!pending_exception_is_instance(*ctx.interpreter, "AttributeError")) return false;
        ctx.exec.pending_exception.reset();
        return true;
    }
    return e.kind() == ErrorKindTag::Exception && e.detail() && e.detail()->class_name == "AttributeError";
}

// The number of types a type lookup walks on `type` (the type, then its MRO) when none of them
// binds `symbol` or `other`; none when one does.
std::optional<std::uint64_t> types_binding_neither(RuntimeContext& ctx, TypeId type, Symbol symbol,
                                                   std::optional<Symbol> other) {
    const TypeRegistry& types = interp(ctx).types;
    auto rec = types.get(type);
    if (!rec) return std::nullopt;
    const std::size_t n = (*rec)->mro.size() + 1;
    for (std::size_t i = 0; i < n; ++i) {
        auto r = types.get(i == 0 ? type : (*rec)->mro[i - 1]);
        if (!r) return std::nullopt;
        const Namespace* ns = &(*r)->namespace_;
        if (const ClassRecord* c = class_record_of(ctx.heap, (*r)->class_value)) ns = &c->namespace_;
        if (ns->get(symbol) || (other && ns->get(*other))) return std::nullopt;
    }
    return std::uint64_t(n);
}

// The units the lookup of `symbol` charges on a plain instance of a program class that finds it
// nowhere: a unit per type of the class's MRO (the class included), walked once for the name and
// once for `__getattr__`. None when anything could answer (a `__getattribute__` of the class, a
// stored attribute, a class attribute along the MRO, a `__getattr__`), for the names whose miss
// the load answers itself, and for any other value.
std::optional<std::uint64_t> plain_instance_miss_units(RuntimeContext& ctx, Value obj, Symbol symbol,
                                                       std::string_view name) {
    Heap& heap = ctx.heap;
    const HeapSlot* s = heap.get_if_object(obj);
    if (!s || s->kind() != HeapObjectKind::Object || s->type_id < kFirstProgramType) return std::nullopt;
    if (name == "__name__" || name == "__qualname__") return std::nullopt;
    const TypeRegistry& types = interp(ctx).types;
    auto rec = types.get(s->type_id);
    if (!rec || (*rec)->origin != TypeOrigin::Program || (*rec)->class_value.is_absent()) return std::nullopt;
    auto hook = types.slot(s->type_id, DunderSlot::GetAttribute);
    if (!hook || (*hook && (*hook)->kind == SlotKind::Callable)) return std::nullopt;
    auto stored = instance_get_attr(heap, obj, symbol);
    if (!stored || *stored) return std::nullopt;
    const std::optional<Symbol> getattr_symbol = heap.symbols.lookup("__getattr__");
    const std::optional<std::uint64_t> n = types_binding_neither(ctx, s->type_id, symbol, getattr_symbol);
    if (!n) return std::nullopt;
    return 2 * *n;
}

// The same for a class whose metaclass is a builtin type: a unit per type of the metaclass's MRO
// for the metaclass's data descriptors, again for its attributes, a unit per class of the class's
// own MRO, and the metaclass's MRO once more for `__getattr__`.
std::optional<std::uint64_t> plain_class_miss_units(RuntimeContext& ctx, Value cls, Symbol symbol,
                                                    std::string_view name) {
    Heap& heap = ctx.heap;
    const HeapSlot* s = heap.get_if_object(cls);
    if (!s || s->kind() != HeapObjectKind::Class || s->type_id >= kFirstProgramType) return std::nullopt;
    if (name == "__name__" || name == "__qualname__" || name == "__mro__" || name == "__bases__") return std::nullopt;
    const ClassRecord* rec = class_record_of(heap, cls);
    if (!rec) return std::nullopt;
    auto hook = interp(ctx).types.slot(s->type_id, DunderSlot::GetAttribute);
    if (!hook || (*hook && (*hook)->kind == SlotKind::Callable)) return std::nullopt;
    if (builtin_method(s->type_id, name)) return std::nullopt;
    const std::optional<Symbol> getattr_symbol = heap.symbols.lookup("__getattr__");
    const std::optional<std::uint64_t> meta = types_binding_neither(ctx, s->type_id, symbol, getattr_symbol);
    const std::optional<std::uint64_t> own = types_binding_neither(ctx, rec->type_id, symbol, std::nullopt);
    if (!meta || !own) return std::nullopt;
    return 3 * *meta + *own;
}

// `getattr_optional` of a name already interned as `symbol`.
PyResult<std::optional<Value>> getattr_optional_symbol(RuntimeContext& ctx, Value obj, Symbol symbol,
                                                       std::string_view name) {
    // A hit that a load of the name from the same type (and shape) shared: its charge, its value.
    if (Value v = shared_attribute_answer(ctx, obj, symbol); v.is_present()) return std::optional(v);
    // A miss on a plain instance or class: the general lookup's units in one step when there is room.
    std::optional<std::uint64_t> units = plain_instance_miss_units(ctx, obj, symbol, name);
    if (!units) units = plain_class_miss_units(ctx, obj, symbol, name);
    if (units)
        if (ctx.machine.meter.has_room(*units, 0)) {
            ctx.machine.meter.charge_with_room(*units, 0);
            return std::optional<Value>();
        }
    auto r = load_attribute_shared(ctx, obj, symbol);
    if (!r) {
        if (is_attribute_error(ctx, r.error())) return std::optional<Value>();
        return fail(std::move(r.error()));
    }
    return *r;
}

// An attribute, or nothing when the lookup raised AttributeError.
PyResult<std::optional<Value>> getattr_optional(RuntimeContext& ctx, Value obj, std::string_view name) {
    TRY_ASSIGN(symbol, ctx.heap.symbols.intern(name, ctx.machine.meter));
    return getattr_optional_symbol(ctx, obj, symbol, name);
}

// The place of an inline str name among the symbols getattr and hasattr keep.
Interpreter::NameSymbol& kept_name_symbol(Interpreter& in, Value name) {
    return in.attribute_name_symbols[(name.word0() * 0x9E3779B97F4A7C15ull ^ name.word1()) %
                                     std::size(in.attribute_name_symbols)];
}

// getattr's and hasattr's attribute, or nothing when the lookup raised AttributeError: the name
// (the second positional argument) must be a str. An inline str finds its symbol among those
// the interpreter keeps of the names these were given last; interning a known name charges
// nothing, so the kept symbol stands for it.
PyResult<std::optional<Value>> getattr_argument(NativeRuntime& rt, const NativeCall& c) {
    RuntimeContext& ctx = rt.context();
    const Value name = c.positional[1];
    if (!name.is_inline_str()) {
        TRY_ASSIGN(text, native_expect_str(rt, name));
        return getattr_optional(ctx, c.positional[0], text);
    }
    Interpreter::NameSymbol& kept = kept_name_symbol(interp(ctx), name);
    if (kept.name != name) {
        TRY_ASSIGN(symbol, ctx.heap.symbols.intern(name.inline_str(), ctx.machine.meter));
        kept.name = name;
        kept.symbol = symbol;
    }
    return getattr_optional_symbol(ctx, c.positional[0], kept.symbol, name.inline_str());
}

PyResult<Value> values_iterator(RuntimeContext& ctx, std::vector<Value> values) {
    return ctx.heap.allocate_object(ValuesIteratorPayload{0, std::move(values)}, ctx.roots, ctx.machine.meter);
}

PyResult<Value> builtin_import(NativeRuntime& rt, NativeCall c) {
    RuntimeContext& ctx = rt.context();
    TRY_DO(native_check_positional_arity(c.positional.size(), "__import__", 1, 5));
    static constexpr std::string_view kAccepted[] = {"globals", "locals", "fromlist", "level"};
    TRY_DO(native_reject_unsupported_keywords(c.keywords, "__import__", kAccepted));
    TRY_ASSIGN(name, native_expect_str(rt, c.positional[0]));
    TRY_ASSIGN(level_kw, native_keyword_value(c.keywords, "__import__", "level"));
    std::optional<Value> level = c.positional.size() > 4 ? std::optional(c.positional[4]) : level_kw;
    if (level) {
        TRY_ASSIGN(n, native_expect_int(rt, *level, "level must be an integer"));
        if (!n.value || *n.value != 0) return fail(PyError::value_error("relative __import__ is not supported"));
    }
    // The named module is imported; without a non-empty fromlist the top-level package of a
    // dotted name is the result, as `import a.b` binds `a`.
    TRY_ASSIGN(fromlist_kw, native_keyword_value(c.keywords, "__import__", "fromlist"));
    std::optional<Value> fromlist = c.positional.size() > 3 ? std::optional(c.positional[3]) : fromlist_kw;
    bool wants_module = false;
    if (fromlist) {
        TRY_ASSIGN(t, truth(ctx, *fromlist));
        wants_module = t;
    }
    const std::string full(name);
    TRY_ASSIGN(module, import_module_value(ctx, full));
    const std::size_t dot = full.find('.');
    if (wants_module || dot == std::string::npos) return module;
    return import_module_value(ctx, full.substr(0, dot));
}

PyResult<Value> builtin_ascii(NativeRuntime& rt, NativeCall c) {
    RuntimeContext& ctx = rt.context();
    TRY_DO(check(c, "ascii", 1, 1));
    TRY_ASSIGN(text, repr_text(ctx, c.positional[0]));
    TRY_DO(python_charge_work(ctx.machine.meter, text.size()));
    return make_str(ctx, ascii_escaped_repr(text));
}

PyResult<Value> builtin_id(NativeRuntime& rt, NativeCall c) {
    RuntimeContext& ctx = rt.context();
    TRY_DO(check(c, "id", 1, 1));
    TRY_ASSIGN(n, ctx.heap.object_identity(c.positional[0]));
    if (n) return Value::from_int(std::int64_t(0x7F0000000000ULL + 16 * std::uint64_t(*n)));
    if (auto h = py_identity(c.positional[0])) return Value::from_int(*h);
    return fail(PyError::unsupported("value has no identity"));
}

PyResult<Value> builtin_map(NativeRuntime& rt, NativeCall c) {
    RuntimeContext& ctx = rt.context();
    TRY_DO(native_check_positional_arity(c.positional.size(), "map", 2, std::size_t(-1) >> 1));
    TRY_DO(native_reject_keywords(!c.keywords.empty(), "map"));
    TRY_ASSIGN(function, native_expect_callable(rt, c.positional[0]));
    std::vector<Value> iterators;
    bool native = true;
    for (std::size_t i = 1; i < c.positional.size(); ++i) {
        TRY_ASSIGN(it, get_iterator(ctx, c.positional[i]));
        ctx.heap.push_root(it);
        iterators.push_back(it);
        native = native && steps_natively(ctx.heap, it);
    }
    // The function is called as the items are asked for: by the iterator itself over iterators
    // that run no Python code, by a generator of the `_iteration` module over any other.
    if (!native) {
        TRY_ASSIGN(helper, iteration_module_function(ctx, IterationHelper::Map));
        iterators.insert(iterators.begin(), function);
        return call_immediate(ctx, helper, iterators, {});
    }
    return ctx.heap.allocate_object(
        ZipIteratorPayload{function, std::move(iterators), {}, false, ZipIteratorPayload::kMap}, ctx.roots,
        ctx.machine.meter);
}

PyResult<Value> builtin_filter(NativeRuntime& rt, NativeCall c) {
    RuntimeContext& ctx = rt.context();
    TRY_DO(check(c, "filter", 2, 2));
    Value function = c.positional[0];
    if (!function.is_none()) TRY_DO(native_expect_callable(rt, function));
    TRY_ASSIGN(it, get_iterator(ctx, c.positional[1]));
    ctx.heap.push_root(it);
    // The items are tested as they are asked for, as map's are called.
    if (!steps_natively(ctx.heap, it)) {
        TRY_ASSIGN(helper, iteration_module_function(ctx, IterationHelper::Filter));
        const Value args[] = {function, it};
        return call_immediate(ctx, helper, args, {});
    }
    return ctx.heap.allocate_object(
        ZipIteratorPayload{function, std::vector<Value>{it}, {}, false, ZipIteratorPayload::kFilter}, ctx.roots,
        ctx.machine.meter);
}

PyResult<Value> builtin_reversed(NativeRuntime& rt, NativeCall c) {
    RuntimeContext& ctx = rt.context();
    TRY_DO(check(c, "reversed", 1, 1));
    const Value x = c.positional[0];
    // A range, list or tuple of the builtin type itself: its class has no hooks, and its
    // reversed slot reads it from the last item down.
    if (const HeapSlot* s = ctx.heap.get_if_object(x);
        s && (s->type_id == type_id(BuiltinType::Range) || s->type_id == type_id(BuiltinType::List) ||
              s->type_id == type_id(BuiltinType::Tuple)))
        return rt.native_reverse(x);
    Interpreter& in = *ctx.interpreter;
    TRY_ASSIGN(cls, instance_class_value(ctx.heap, in.types, x));
    if (cls) {
        TRY_ASSIGN(hook, class_lookup(ctx, *cls, ctx.heap.symbols.intern_static("__reversed__")));
        if (hook) {
            if (hook->is_none()) {
                TRY_ASSIGN(tn, type_name(ctx, x));
                return fail(PyError::type_error(fmt::format("'{}' object is not reversible", tn)));
            }
            return call_immediate(ctx, *hook, std::span<const Value>(&x, 1), {});
        }
        TRY_ASSIGN(item, class_lookup(ctx, *cls, ctx.heap.symbols.intern_static("__getitem__")));
        const HeapSlot* own = ctx.heap.get_if_object(x);
        // A subclass of tuple, str, bytes or bytearray with its own __getitem__ is read through it
        // (those types have no __reversed__); one of list or dict is reversed by its base's slot below.
        const bool read_through_item =
            own && (own->kind() == HeapObjectKind::Tuple || own->kind() == HeapObjectKind::Str ||
                    own->kind() == HeapObjectKind::Bytes || own->kind() == HeapObjectKind::ByteArray);
        const bool base_reverses = own && own->kind() != HeapObjectKind::Object && !read_through_item;
        if (item && !base_reverses) {
            TRY_ASSIGN(len, class_lookup(ctx, *cls, ctx.heap.symbols.intern_static("__len__")));
            std::optional<Value> n;
            if (len) {
                TRY_ASSIGN(r, call_immediate(ctx, *len, std::span<const Value>(&x, 1), {}));
                n = r;
            } else if (read_through_item) {
                TRY_ASSIGN(r, invoke_slot(ctx, x, DunderSlot::Length));
                n = r;
            }
            if (!n || !n->is_int()) return fail(PyError::type_error("reversed() requires a sequence"));
            if (n->as_int() < 0) return fail(PyError::value_error("__len__() should return >= 0"));
            // Items are fetched with __getitem__ as the iteration reaches them.
            const ReversedIteratorPayload reversed{std::uint64_t(n->as_int()), x, read_through_item};
            return ctx.heap.allocate_object(reversed, ctx.roots, ctx.machine.meter);
        }
        // A subclass of a builtin sequence or dict that keeps the builtin item access is reversed
        // as its builtin value below.
        if (!own || own->kind() == HeapObjectKind::Object) {
            TRY_ASSIGN(tn, type_name(ctx, x));
            return fail(PyError::type_error(fmt::format("'{}' object is not reversible", tn)));
        }
    }
    TRY_ASSIGN(id, py_type_id_of(ctx.heap, in.types, x));
    TRY_ASSIGN(entry, in.types.slot(id, DunderSlot::Reversed));
    if (entry && entry->kind == SlotKind::Unary) {
        TRY_ASSIGN(r, entry->as_unary()(rt, x));
        if (r) return *r;
    }
    // str, range and the other builtin sequences: their items from the last.
    const HeapSlot* slot = ctx.heap.get_if_object(x);
    if (x.is_inline_str() || (slot && (slot->kind() == HeapObjectKind::Str || slot->kind() == HeapObjectKind::Range ||
                                       slot->kind() == HeapObjectKind::Bytes || slot->kind() == HeapObjectKind::ByteArray ||
                                       dict_table_of(const_cast<HeapObject&>(slot->object))))) {
        TRY_ASSIGN(items, collect_iterable(ctx, x));
        std::reverse(items.begin(), items.end());
        return values_iterator(ctx, std::move(items));
    }
    // Any other sequence (a numpy array): __len__, then __getitem__ from the last index.
    TRY_ASSIGN(getitem, in.types.slot(id, DunderSlot::GetItem));
    TRY_ASSIGN(length, in.types.slot(id, DunderSlot::Length));
    if (getitem && length) {
        TRY_ASSIGN(n, invoke_slot(ctx, x, DunderSlot::Length));
        if (n && n->is_int() && n->as_int() >= 0)
            return ctx.heap.allocate_object(ReversedIteratorPayload{std::uint64_t(n->as_int()), x}, ctx.roots,
                                            ctx.machine.meter);
    }
    TRY_ASSIGN(tn, type_name(ctx, x));
    return fail(PyError::type_error(fmt::format("'{}' object is not reversible", tn)));
}

PyResult<Value> builtin_getattr(NativeRuntime& rt, NativeCall c) {
    TRY_DO(check(c, "getattr", 2, 3));
    TRY_ASSIGN(found, getattr_argument(rt, c));
    if (found) return *found;
    if (c.positional.size() > 2) return c.positional[2];
    TRY_ASSIGN(name, native_expect_str(rt, c.positional[1]));
    return fail(PyError::exception("AttributeError", fmt::format("attribute {} not found", double_quoted(name))));
}

PyResult<Value> builtin_hasattr(NativeRuntime& rt, NativeCall c) {
    TRY_DO(check(c, "hasattr", 2, 2));
    TRY_ASSIGN(found, getattr_argument(rt, c));
    return Value::from_bool(found.has_value());
}

// ---- round ------------------------------------------------------------------------------------

PyResult<Value> int_value(RuntimeContext& ctx, const tw::BigInt& v) {
    return new_int_value(NumberEnv{ctx.heap, ctx.machine.meter, ctx.roots}, v);
}

double round_half_even(double x) {
    const int saved = std::fegetround();
    std::fesetround(FE_TONEAREST);
    const double r = std::nearbyint(x);
    std::fesetround(saved);
    return r;
}

PyResult<Value> round_integer(RuntimeContext& ctx, tw::BigInt value, std::optional<NativeInt> ndigits) {
    if (!ndigits || (ndigits->value ? *ndigits->value >= 0 : ndigits->sign > 0)) return int_value(ctx, value);
    if (!ndigits->value) return Value::from_int(0);
    const std::uint64_t n = std::uint64_t(-(*ndigits->value + 1)) + 1;
    const std::uint64_t bits = mpz_sgn(value.raw()) == 0 ? 0 : mpz_sizeinbase(value.raw(), 2);
    const std::uint64_t bound = bits > UINT64_MAX / 30103 ? 184467440737096ULL : bits * 30103 / 100000 + 1;
    if (bound < n) return Value::from_int(0);
    if (n > UINT32_MAX) return fail(PyError::resource("rounding precision is too large"));
    TRY_DO(python_charge_work(ctx.machine.meter, n));
    tw::BigInt power(1), q, r, twice;
    mpz_ui_pow_ui(power.raw(), 10, n);
    mpz_fdiv_qr(q.raw(), r.raw(), value.raw(), power.raw());
    mpz_mul_2exp(twice.raw(), r.raw(), 1);
    const int c = mpz_cmp(twice.raw(), power.raw());
    if (c > 0 || (c == 0 && mpz_odd_p(q.raw()))) mpz_add_ui(q.raw(), q.raw(), 1);
    mpz_mul(q.raw(), q.raw(), power.raw());
    return int_value(ctx, q);
}

PyResult<Value> round_float(RuntimeContext& ctx, double x, std::optional<NativeInt> ndigits) {
    if (!ndigits) {
        if (std::isnan(x)) return fail(PyError::value_error("cannot convert float NaN to integer"));
        if (std::isinf(x)) return fail(PyError::overflow_error("cannot convert float infinity to integer"));
        tw::BigInt z;
        mpz_set_d(z.raw(), round_half_even(x));
        return int_value(ctx, z);
    }
    if (!std::isfinite(x)) return Value::from_float(x);
    const std::int64_t d = ndigits->value ? *ndigits->value : (ndigits->sign > 0 ? 309 : -309);
    if (d > 308) return Value::from_float(x);
    if (d < -308) return Value::from_float(std::copysign(0.0, x));
    if (d < 0) {
        // Rounded on the exact binary value: x = m * 2^e, the quotient by 10^n rounded half to
        // even, multiplied back and converted to the nearest float.
        const std::uint64_t n = std::uint64_t(-d);
        TRY_DO(python_charge_work(ctx.machine.meter, n));
        int e = 0;
        const double fraction = std::frexp(x, &e);
        tw::BigInt m, power(1), q, r, twice;
        mpz_set_d(m.raw(), std::ldexp(fraction, 53));
        e -= 53;
        mpz_ui_pow_ui(power.raw(), 10, n);
        tw::BigInt divisor(power);
        if (e >= 0) mpz_mul_2exp(m.raw(), m.raw(), mp_bitcnt_t(e));
        else mpz_mul_2exp(divisor.raw(), divisor.raw(), mp_bitcnt_t(-e));
        mpz_fdiv_qr(q.raw(), r.raw(), m.raw(), divisor.raw());
        mpz_mul_2exp(twice.raw(), r.raw(), 1);
        const int c = mpz_cmp(twice.raw(), divisor.raw());
        if (c > 0 || (c == 0 && mpz_odd_p(q.raw()))) mpz_add_ui(q.raw(), q.raw(), 1);
        mpz_mul(q.raw(), q.raw(), power.raw());
        const std::optional<double> rounded = bigint_to_double(q.raw());
        if (!rounded) return fail(PyError::overflow_error("rounded value too large to represent"));
        return Value::from_float(*rounded == 0.0 ? std::copysign(0.0, x) : *rounded);
    }
    TRY_DO(charge_native_memory(ctx, std::uint64_t(d) + 320));
    TRY_DO(python_charge_work(ctx.machine.meter, std::uint64_t(d)));
    // Fixed notation rounded correctly (at most 309 integer digits, a sign, a point and 308
    // decimals), read back correctly rounded.
    char text[1024];
    const std::to_chars_result written = std::to_chars(text, text + sizeof text, x, std::chars_format::fixed, int(d));
    double rounded = 0;
    if (written.ec != std::errc() || std::from_chars(text, written.ptr, rounded).ec != std::errc())
        return fail(PyError::unsupported("rounded text out of range"));
    return Value::from_float(rounded);
}

PyResult<Value> builtin_round(NativeRuntime& rt, NativeCall c) {
    RuntimeContext& ctx = rt.context();
    TRY_DO(native_check_positional_arity(c.positional.size(), "round", 1, 2));
    static constexpr std::string_view kAccepted[] = {"ndigits"};
    TRY_DO(native_reject_unsupported_keywords(c.keywords, "round", kAccepted));
    TRY_ASSIGN(keyword, native_keyword_value(c.keywords, "round", "ndigits"));
    if (keyword && c.positional.size() > 1)
        return fail(PyError::type_error("round() got multiple values for argument 'ndigits'"));
    std::optional<Value> ndigits_value = c.positional.size() > 1 ? std::optional(c.positional[1]) : keyword;
    if (ndigits_value && ndigits_value->is_none()) ndigits_value.reset();
    std::optional<NativeInt> ndigits;
    if (ndigits_value) {
        TRY_ASSIGN(n, native_expect_int(rt, *ndigits_value, "ndigits must be an integer"));
        ndigits = n;
    }
    const Value x = c.positional[0];
    const HeapSlot* slot = ctx.heap.get_if_object(x);
    TRY_ASSIGN(cls, instance_class_value(ctx.heap, ctx.interpreter->types, x));
    const bool delegated = x.is_registered() || cls || (slot && slot->kind() == HeapObjectKind::Registered) ||
                           (slot && slot->kind() == HeapObjectKind::Complex);
    if (delegated) {
        TRY_ASSIGN(method, special_method_optional(ctx, x, "__round__"));
        if (method) {
            if (ndigits_value) return call_value(ctx, *method, std::span<const Value>(&*ndigits_value, 1));
            return call_value(ctx, *method, {});
        }
        // An instance of a subclass of int or float without a __round__ of its own is rounded as
        // the number it carries.
        const NumericView::Kind kind = py_numeric_view(ctx.heap, x).kind;
        const bool carries_real = cls && !x.is_registered() && (!slot || slot->kind() != HeapObjectKind::Registered) &&
                                  (kind == NumericView::Small || kind == NumericView::Big || kind == NumericView::Float);
        if (!carries_real) {
            TRY_ASSIGN(tn, type_name(ctx, x));
            return fail(PyError::type_error(fmt::format("type {} doesn't define __round__ method", tn)));
        }
    }
    TRY_ASSIGN(real, native_expect_real(rt, x));
    if (auto* i = std::get_if<std::int64_t>(&real)) return round_integer(ctx, tw::BigInt(*i), ndigits);
    if (auto* b = std::get_if<tw::BigInt>(&real)) return round_integer(ctx, *b, ndigits);
    return round_float(ctx, std::get<double>(real), ndigits);
}

PyResult<Value> builtin_compile_call(NativeRuntime& rt, NativeCall c) { return builtin_compile(rt.context(), c); }

constexpr NativeFunction kBuiltinsRows[] = {
    {"builtins", "__import__", builtin_import}, {"builtins", "ascii", builtin_ascii},
    {"builtins", "id", builtin_id},             {"builtins", "map", builtin_map},
    {"builtins", "filter", builtin_filter},     {"builtins", "reversed", builtin_reversed},
    {"builtins", "getattr", builtin_getattr},   {"builtins", "hasattr", builtin_hasattr},
    {"builtins", "round", builtin_round},       {"builtins", "compile", builtin_compile_call},
};

}  // namespace

const NativeFunction* builtins_native_row(std::string_view name) {
    for (const NativeFunction& row : kBuiltinsRows)
        if (row.name == name) return &row;
    return nullptr;
}

bool attribute_builtin_in_loop(RuntimeContext& ctx, const Value* top, Value& result) {
    static const Value getattr_function = *builtin_native_function("getattr");
    static const Value hasattr_function = *builtin_native_function("hasattr");
    const Value callee = top[-3], obj = top[-2], name = top[-1];
    const bool has = callee == hasattr_function;
    if ((!has && callee != getattr_function) || !name.is_inline_str() || !obj.is_object()) return false;
    const Interpreter::NameSymbol& kept = kept_name_symbol(interp(ctx), name);
    if (kept.name != name) return false;
    std::uint32_t charged = 0;
    const Value v = shared_attribute_value(ctx, obj, kept.symbol, charged);
    // The call's unit per argument, then the lookup's units, made only when all are taken.
    if (v.is_absent() || !ctx.machine.meter.try_charge_cpu(2 + std::uint64_t(charged))) return false;
    result = has ? Value::from_bool(true) : v;
    return true;
}

std::optional<Value> builtin_native_function(std::string_view name) {
    const NativeFunction* row = builtins_native_row(name);
    if (!row) return std::nullopt;
    return intern_static_definition(StaticDefinition::of_native_function(row));
}

}  // namespace tw::py::vm
