// Values and operators: building containers, hashing and equality of keys, iteration,
// subscripts, the binary, unary and comparison operators beyond the loop's fast paths, truth,
// and the repr / str / format texts of builtin values.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "base/panic.h"
#include "base/sat.h"
#include "base/stack.h"
#include "kernel/machine.h"
#include "python/front/definitions.h"
#include "python/heap/heap.h"
#include "python/heap/simple_keys.h"
#include "python/number/int_text.h"
#include "python/number/hash.h"
#include "python/number/number.h"
#include "python/number/values.h"
#include "python/objects/float_text.h"
#include "python/objects/truth.h"
#include "python/objects/types.h"
#include "python/objects/value_access.h"
#include "python/string/percent_format.h"
#include "python/string/text.h"
#include "python/vm/classes.h"
#include "python/vm/native_runtime.h"
#include "python/vm/engine.h"
#include "python/vm/instance_hash.h"
#include "python/vm/number_fast.h"
#include "python/vm/numpy_scalar_steps.h"
#include "python/vm/comparison.h"
#include "python/vm/protocols.h"
#include "python/vm/sequence_support.h"
#include "python/vm/iteration.h"
#include "python/vm/native_calls.h"
#include "python/vm/str_appends.h"
#include "python/types/hash_values.h"
#include "python/types/mapping_types.h"
#include "python/vm/mapping_slots.h"
#include "python/types/number_slots.h"
#include "python/types/sequence_types.h"
#include "python/types/string_types.h"
#include "python/vm/str_formatting.h"
#include "python/vm/slot_call.h"
#include "python/vm/repr.h"
#include "python/vm/try.h"
#include "python/vm/exceptions.h"
#include "python/vm/sequences.h"
#include "python/vm/repr.h"

namespace tw::py::vm {

namespace {

// `text` repeated to `size` bytes (a multiple of its length) into `out`, by doubling copies.
void repeat_text(std::string& out, std::string_view text, std::size_t size) {
    out.resize(size);
    if (size == 0) return;
    std::memcpy(out.data(), text.data(), text.size());
    for (std::size_t done = text.size(); done < size;) {
        const std::size_t n = std::min(done, size - done);
        std::memcpy(out.data() + done, out.data(), n);
        done += n;
    }
}

// Pairs of identical items a sequence comparison passes over between two charges.
constexpr std::size_t kComparedPairsPerCharge = 256;

struct EngineKeys final : KeyProtocol {
    explicit EngineKeys(RuntimeContext& c) : ctx(c) {}
    PyResult<std::uint64_t> hash(const Value& key) override { return hash_value(ctx, key); }
    PyResult<bool> equal(const Value& stored, const Value& probe) override {
        if (stored == probe) return true;
        return keys_equal(ctx, stored, probe);
    }
    bool simple_keys_by_bits() const override { return true; }
    RuntimeContext& ctx;
};

const HeapObject* object_of(const Heap& heap, Value v) {
    const HeapSlot* s = heap.get_if_object(v);
    return s ? &s->object : nullptr;
}

bool is_str(const Heap& heap, const Value& v) {
    if (v.is_inline_str()) return true;
    const HeapObject* o = object_of(heap, v);
    return o && std::holds_alternative<HeapStr>(*o);
}

// A str of the builtin type itself, not of a subclass.
bool is_builtin_str(const Heap& heap, const Value& v) {
    if (v.is_inline_str()) return true;
    const HeapSlot* s = heap.get_if_object(v);
    return s && s->kind() == HeapObjectKind::Str && s->type_id == type_id(BuiltinType::String);
}

std::string_view str_of(const Heap& heap, const Value& v) {
    if (v.is_inline_str()) return v.inline_str();
    return std::get<HeapStr>(*object_of(heap, v)).text;
}

bool is_integer(const Heap& heap, Value v) {
    if (v.is_int() || v.is_bool()) return true;
    const HeapObject* o = object_of(heap, v);
    return o && std::holds_alternative<BigIntPayload>(*o);
}
// Boxed floats are the payload of float subclasses' instances.
const FloatPayload* boxed_float(const Heap& heap, Value v) {
    const HeapObject* o = object_of(heap, v);
    return o ? std::get_if<FloatPayload>(o) : nullptr;
}
bool is_number(const Heap& heap, Value v) { return is_integer(heap, v) || v.is_float() || boxed_float(heap, v); }

std::string_view binary_symbol(std::uint8_t op) { return operator_text(BinaryOperator(op)); }

// The operator as an unsupported-operand error names it: power also as the builtin pow().
std::string binary_error_symbol(std::uint8_t op, bool inplace) {
    if (BinaryOperator(op) == BinaryOperator::Pow && !inplace) return "** or pow()";
    return inplace ? std::string(binary_symbol(op)) + "=" : std::string(binary_symbol(op));
}

PyError unsupported_operands(RuntimeContext& ctx, std::string_view sym, Value a, Value b) {
    auto ta = type_name(ctx, a), tb = type_name(ctx, b);
    return PyError::type_error(fmt::format("unsupported operand type(s) for {}: '{}' and '{}'", sym,
                                           ta ? *ta : std::string("?"), tb ? *tb : std::string("?")));
}

// An int, bool or float, inline or a heap int: an operand the number kernel reads directly.
bool plain_number(const Heap& heap, const Value& v, bool& is_float) {
    if (v.is_int() || v.is_bool()) return true;
    if (v.is_float()) return is_float = true;
    const HeapSlot* s = heap.get_if_object(v);
    // An int subclass's instance carries the same payload, but its class's methods come first.
    return s && s->type_id < kFirstProgramType && std::holds_alternative<BigIntPayload>(s->object);
}

// Whether number_binary surely answers `a op b` with a value (or fails): two plain numbers and an
// operator the kernel has for them.
bool kernel_answers(const Heap& heap, std::uint8_t op, const Value& a, const Value& b) {
    bool with_float = false;
    if (!plain_number(heap, a, with_float) || !plain_number(heap, b, with_float)) return false;
    switch (BinaryOp(op)) {
        case BinaryOp::MatrixMultiply: return false;
        case BinaryOp::LeftShift:
        case BinaryOp::RightShift:
        case BinaryOp::BitwiseAnd:
        case BinaryOp::BitwiseXor:
        case BinaryOp::BitwiseOr: return !with_float;
        default: return true;
    }
}

// Numbers of any size: the arithmetic kernel of the number library (its charges, limits and
// messages), after the dispatch loop's small-integer and float fast paths declined.
PyResult<std::optional<Value>> number_binary(RuntimeContext& ctx, std::uint8_t op, Value a, Value b) {
    Heap& heap = ctx.heap;
    if (a.is_bool() && b.is_bool())
        if (auto r = py_bool_bitwise(BinaryOp(op), a.as_bool(), b.as_bool())) return std::optional(Value::from_bool(*r));
    auto x = numeric_operand(heap, a);
    if (!x) return std::optional<Value>();
    auto y = numeric_operand(heap, b);
    if (!y) return std::optional<Value>();
    const NumberEnv env{heap, ctx.machine.meter, ctx.roots};
    MeterCharges charges(env);
    TRY_ASSIGN(r, py_number_binary_op(charges, std::move(*x), std::move(*y), BinaryOp(op)));
    return number_value_to_py(env, std::move(r));
}

// number_binary for operands that kernel_answers accepts, with the value itself as the answer.
PyResult<Value> plain_number_binary(RuntimeContext& ctx, std::uint8_t op, const Value& a, const Value& b) {
    Heap& heap = ctx.heap;
    const NumberEnv env{heap, ctx.machine.meter, ctx.roots};
    MeterCharges charges(env);
    if (a.is_int() && b.is_int()) {
        TRY_ASSIGN(small, py_int_small_shift_or_power(charges, BinaryOp(op), a.as_int(), b.as_int()));
        if (small) return Value::from_int(*small);
    }
    if (a.is_bool() && b.is_bool())
        if (auto r = py_bool_bitwise(BinaryOp(op), a.as_bool(), b.as_bool())) return Value::from_bool(*r);
    TRY_ASSIGN(direct, py_big_word_binary(env, BinaryOp(op), a, b));
    if (direct) return *direct;
    TRY_ASSIGN(r, py_number_binary_op(charges, *numeric_operand(heap, a), *numeric_operand(heap, b), BinaryOp(op)));
    TRY_ASSIGN(v, number_value_to_py(env, std::move(r)));
    expect(v.has_value(), "number kernel: a plain number operator was not handled");
    return *v;
}

std::optional<SequenceItems> items_of(const Heap& heap, Value v, HeapObjectKind kind) {
    const HeapSlot* s = heap.get_if_object(v);
    if (!s || s->kind() != kind) return std::nullopt;
    return sequence_items(s->object);
}

// A numpy integer as the count of a str, list or tuple repeat becomes the int of its __index__, so
// that the sequence repeats as it does with an int.
PyStatus registered_repeat_count(RuntimeContext& ctx, std::uint8_t op, Value& a, Value& b) {
    using B = BinaryOperator;
    Heap& heap = ctx.heap;
    if (B(op) != B::Mult) return {};
    auto repeatable = [&](Value s) {
        return is_str(heap, s) || items_of(heap, s, HeapObjectKind::List) || items_of(heap, s, HeapObjectKind::Tuple);
    };
    for (Value* count : {&a, &b}) {
        const Value other = count == &a ? b : a;
        if (!count->is_registered() || !repeatable(other)) continue;
        const NumericView n = py_numeric_view(heap, *count);
        if (n.kind != NumericView::Small && n.kind != NumericView::U64) continue;
        EngineRuntime rt(ctx);
        TRY_ASSIGN(method, rt.getattr_optional(*count, "__index__"));
        if (!method) continue;
        TRY_ASSIGN(i, rt.call(*method, std::span<const Value>(), std::span<const KeywordArgument>()));
        heap.push_root(i);
        *count = i;
    }
    return {};
}

// Results longer than this ask for their room before they are made.
constexpr std::size_t kRoomAskedPast = 1 << 16;

// The concatenation of two strs.
PyResult<Value> concat_strs(RuntimeContext& ctx, Value a, Value b) {
    Heap& heap = ctx.heap;
    std::string_view x = str_of(heap, a), y = str_of(heap, b);
    TRY_DO(python_charge_work(ctx.machine.meter, (x.size() + y.size()) / 64 + 1));
    const std::size_t size = x.size() + y.size();
    if (size <= kMaxInlineStr) {
        char joined[kMaxInlineStr];
        std::memcpy(joined, x.data(), x.size());
        std::memcpy(joined + x.size(), y.data(), y.size());
        return Value::try_inline_str(std::string_view(joined, size));
    }
    if (size > kRoomAskedPast) [[unlikely]] {
        // Room for a long result before it is made (a collection may make it; the parts are then
        // read again).
        TRY_DO(heap.ensure_room(size, 0, ctx.roots, ctx.machine.meter));
        x = str_of(heap, a), y = str_of(heap, b);
    }
    std::string s;
    s.reserve(size);
    s.append(x).append(y);
    // The character count is the sum of the parts' counts: the text is not scanned again.
    auto chars = [&](const Value& v) -> std::uint64_t {
        if (v.is_inline_str()) {
            std::uint64_t n = 0;
            for (unsigned char c : v.inline_str()) n += (c & 0xC0) != 0x80;
            return n;
        }
        return std::get<HeapStr>(*object_of(heap, v)).char_count;
    };
    const std::uint64_t count = chars(a) + chars(b);
    return heap.allocate_str(HeapStr{std::move(s), count}, ctx.roots, ctx.machine.meter);
}

// The concatenation of two exact bytes, read in place: the charges of the bytes slot (the joined
// length as memory of the current native scope, the right part's length as work), then the new
// value.
PyResult<Value> concat_exact_bytes(RuntimeContext& ctx, std::string_view x, std::string_view y) {
    MeterCharges charges(NumberEnv{ctx.heap, ctx.machine.meter, ctx.roots});
    TRY_ASSIGN(joined, bytes_concat(charges, x, y));
    return ctx.heap.allocate_bytes(BytesPayload{std::move(joined)}, ctx.roots, ctx.machine.meter);
}

PyResult<std::optional<Value>> sequence_binary(RuntimeContext& ctx, std::uint8_t op, Value a, Value b, bool inplace) {
    using B = BinaryOperator;
    Heap& heap = ctx.heap;
    if (B(op) == B::Add && is_str(heap, a) && is_str(heap, b)) {
        TRY_ASSIGN(v, concat_strs(ctx, a, b));
        return std::optional(v);
    }
    TRY_ASSIGN(listed, sequence_binary_operation(ctx, op, a, b, inplace));
    if (listed) return listed;
    if (B(op) == B::Mult) {
        Value seq = a, count = b;
        if (is_integer(heap, a) && !is_integer(heap, b)) std::swap(seq, count);
        std::int64_t n = 0;
        if (count.is_int() || count.is_bool()) {
            n = std::max<std::int64_t>(count.as_int(), 0);
        } else if (const HeapSlot* c = heap.get_if_object(count); c && std::holds_alternative<BigIntPayload>(c->object)) {
            // A heap int (beyond 64 bits, or an int subclass's instance) counts as its value; a
            // text cannot repeat more often than 64 bits count.
            const auto& big = *std::get<BigIntPayload>(c->object).value;
            if (big.fits_i64()) {
                n = std::max<std::int64_t>(big.to_i64(), 0);
            } else if (is_str(heap, seq) && mpz_sgn(big.get()) > 0) {
                return fail(PyError::overflow_error("sequence repeat is too large"));
            }
        } else {
            return std::optional<Value>();
        }
        if (is_str(heap, seq)) {
            std::string_view x = str_of(heap, seq);
            if (x.size() && std::uint64_t(n) > (std::uint64_t(1) << 30) / x.size())
                return fail(PyError::resource(std::string(kMemoryLimitText)));
            TRY_DO(python_charge_work(ctx.machine.meter, x.size() * n / 64 + 1));
            // The text is charged before it is built, and built by doubling copies.
            const std::size_t size = x.size() * std::size_t(n);
            TRY_DO(heap.reserve_memory(size, nullptr, ctx.roots, ctx.machine.meter));
            x = str_of(heap, seq);
            std::string s;
            repeat_text(s, x, size);
            // The built text becomes the str value: its reservation passes to the value's own charge.
            ctx.machine.meter.release_memory(size);
            TRY_ASSIGN(v, make_str(ctx, std::move(s)));
            return std::optional(v);
        }
    }
    // An instance of a bytes subclass joins and repeats by bytes' own slots.
    const auto bytes_subclass = [&heap](Value v) {
        const HeapSlot* s = heap.get_if_object(v);
        return s && s->type_id >= kFirstProgramType && s->kind() == HeapObjectKind::Bytes;
    };
    if ((B(op) == B::Add && bytes_subclass(a)) || (B(op) == B::Mult && (bytes_subclass(a) || bytes_subclass(b)))) {
        EngineRuntime rt(ctx);
        return B(op) == B::Add ? bytes_concat(rt, a, b) : bytes_repeat(rt, a, b);
    }
    return std::optional<Value>();
}

// Calls the program-class dunder `slot` of `self` with `args`; none when the class has none or
// the method answered NotImplemented.
// An instance of a program subclass of a builtin type (it carries the builtin's payload): the
// special methods its class defines come before the builtin's own behaviour.
bool builtin_subclass_instance(const HeapSlot* s) {
    return s && s->type_id >= kFirstProgramType && s->kind() != HeapObjectKind::Object &&
           s->kind() != HeapObjectKind::Exception;
}

// A `numpy.ndarray`: a native object whose behaviour lives in its type's slots.
bool is_native_array(const Heap& heap, Value v) {
    const HeapSlot* s = heap.get_if_object(v);
    return s && s->kind() == HeapObjectKind::NativeObject && s->type_id == type_id(BuiltinType::Array);
}

// Calls the special method `method` that a class of `self` binds with `args`; none when it
// answered NotImplemented.
[[gnu::always_inline]] inline PyResult<std::optional<Value>> call_found_dunder(RuntimeContext& ctx, Value method,
                                                                               Value self,
                                                                               std::span<const Value> args) {
    // The receiver and the arguments as one run of values: in place for up to two arguments (a
    // unary method, a binary operator, __setitem__), the general run for more.
    const std::size_t n = args.size();
    const Value few[3] = {self, n > 0 ? args[0] : Value(), n > 1 ? args[1] : Value()};
    std::optional<ReceiverAndArguments> many;
    const std::span<const Value> all = n > 2 ? many.emplace(self, args).values() : std::span<const Value>(few, n + 1);
    TRY_ASSIGN(r, call_immediate(ctx, method, all, {}));
    if (r.is_native() && r.native_kind() == NativeKind::NotImplemented) return std::optional<Value>();
    return std::optional(r);
}

PyResult<std::optional<Value>> call_dunder(RuntimeContext& ctx, Value self, DunderSlot slot, std::span<const Value> args) {
    TRY_ASSIGN(method, class_dunder_of(ctx, self, slot));
    if (!method) return std::optional<Value>();
    return call_found_dunder(ctx, *method, self, args);
}

constexpr const auto& kForward = kForwardBinarySlots;
constexpr const auto& kInplace = kInplaceBinarySlots;

}  // namespace

// ---- values ---------------------------------------------------------------------------------

PyResult<Value> new_list(RuntimeContext& ctx, std::vector<Value> items) {
    return ctx.heap.allocate_list(std::move(items), ctx.roots, ctx.machine.meter);
}
PyResult<Value> new_tuple(RuntimeContext& ctx, std::vector<Value> items) {
    return ctx.heap.allocate_tuple(std::move(items), ctx.roots, ctx.machine.meter);
}
PyResult<Value> new_dict(RuntimeContext& ctx, std::span<const std::pair<Value, Value>> pairs) {
    if (pairs.empty()) return ctx.heap.allocate_empty_dict(ctx.roots, ctx.machine.meter);
    // Inline str keys alone (a call's **kwargs, mostly): new_dict_from_pairs's steps, in its
    // order and with its charges (each key's hash as hash_value charges it, then its candidates,
    // all inline strs compared by their bits), taken here without the key protocol's calls.
    // Nothing between those charges is seen from outside (the table is the dict's own until it
    // is made), so their units are taken at once, before the dict is made: a refused charge pins
    // the use at the limit with the same error wherever the limit fell among them.
    if (std::all_of(pairs.begin(), pairs.end(), [](const auto& p) { return p.first.is_inline_str(); })) {
        Heap& heap = ctx.heap;
        ResourceMeter& meter = ctx.machine.meter;
        Box<DictTable> table = heap.take_dict_table();
        table->reserve(pairs.size());
        std::uint64_t units = 0;
        for (const auto& [key, value] : pairs) {
            units += str_hash_units(key.inline_str().size());
            const std::uint64_t hash = inline_str_hash(key);
            const std::optional<SimpleFind> found = find_simple(*table, hash, key);
            if (!found) [[unlikely]]
                panic("a table of inline str keys finds an inline str by its bits");
            units += found->compared;
            if (found->slot) table->slots[*found->slot].value = value;
            else table->push(DictSlot{hash, key, value});
        }
        TRY_DO(python_charge_work(meter, units));
        return heap.allocate_dict(std::move(table), ctx.roots, meter);
    }
    EngineKeys keys(ctx);
    return new_dict_from_pairs(ctx.heap, ctx.machine.meter, keys, ctx.roots, pairs);
}
namespace {

// The tables displays of simple keys built last, by their keys. A display builds the same keys
// again and again, and what they make (hashes, order, index) and the units it costs are a pure
// function of the keys, which are plain values (ints and inline strs) owning nothing. A shape is
// kept once its keys come twice in a row, so that displays of ever new keys only note theirs.
constexpr std::size_t kShapeKeys = 16;
struct DisplayShape {
    // The keys' words: a record of zeros to start with, which the thread's storage holds
    // without an image to copy.
    std::array<std::array<std::uint64_t, 2>, kShapeKeys> keys{};
    std::uint32_t count = 0;
    bool built = false;
    std::array<std::uint8_t, kShapeKeys> slot_of{};  // the slot each item's value lands in
    std::uint64_t units = 0;
    std::unique_ptr<DictTable> table;  // its values absent; kept off the thread's static storage
};
constexpr std::size_t kDisplayShapes = 64;
thread_local std::array<DisplayShape, kDisplayShapes> display_shapes;

DisplayShape& display_shape_for(const Value* kv, std::size_t count) {
    const std::uint64_t mixed = (kv[0].word0() ^ (kv[0].word1() * 0xC2B2AE3D27D4EB4FULL) ^ count) * 0x9E3779B97F4A7C15ULL;
    return display_shapes[mixed >> (64 - std::countr_zero(kDisplayShapes))];
}

bool same_keys(const DisplayShape& shape, const Value* kv, std::size_t count) {
    if (shape.count != count) return false;
    for (std::size_t i = 0; i < count; ++i)
        if (shape.keys[i][0] != kv[2 * i].word0() || shape.keys[i][1] != kv[2 * i].word1()) return false;
    return true;
}

}  // namespace

[[gnu::hot]]
std::optional<PyResult<Value>> new_dict_of_simple_keys(RuntimeContext& ctx, std::size_t count) {
    ValueStack& stack = ctx.exec.values;
    const std::size_t n = 2 * count;
    if (count == 0 || count > kShapeKeys || stack.size() < n) return std::nullopt;
    const Value* kv = stack.end() - std::ptrdiff_t(n);
    for (std::size_t i = 0; i < n; i += 2)
        if (!is_simple_key(kv[i])) return std::nullopt;
    DisplayShape& shape = display_shape_for(kv, count);
    const bool seen = same_keys(shape, kv, count);
    Box<DictTable> box;
    std::uint64_t units = 0;
    if (seen && shape.built) {
        // The kept table with this display's values.
        box = Box<DictTable>::make(*shape.table);
        DictSlot* slots = box->slots.data();
        for (std::size_t i = 0; i < count; ++i) slots[shape.slot_of[i]].value = kv[2 * i + 1];
        units = shape.units;
    } else {
        // The table as the key protocol would build it: the same hashes, candidates and order,
        // built in the box the dict keeps.
        box = Box<DictTable>::make();
        DictTable& table = *box;
        table.reserve(count);
        std::array<std::uint8_t, kShapeKeys> slot_of;
        for (std::size_t i = 0; i < n; i += 2) {
            const Value key = kv[i];
            SimpleHash h;
            if (!simple_hash(key, h)) return std::nullopt;
            const std::uint64_t hash = h.hash;
            units += h.units;
            const auto found = find_simple(table, hash, key);
            if (!found) return std::nullopt;
            units += found->compared;
            if (found->slot) {
                table.slots[*found->slot].value = kv[i + 1];
                slot_of[i / 2] = std::uint8_t(*found->slot);
            } else {
                slot_of[i / 2] = std::uint8_t(table.slots.size());
                table.push(DictSlot{hash, key, kv[i + 1]});
            }
        }
        if (!seen) {
            for (std::size_t i = 0; i < count; ++i) shape.keys[i] = {kv[2 * i].word0(), kv[2 * i].word1()};
            shape.count = std::uint32_t(count);
            shape.built = false;
        } else {
            if (!shape.table) shape.table = std::make_unique<DictTable>();
            *shape.table = table;
            for (DictSlot& s : shape.table->slots) s.value = Value::absent();
            shape.slot_of = slot_of;
            shape.units = units;
            shape.built = true;
        }
    }
    // The keys are plain values, never heap objects: only the values are rooted.
    for (std::size_t i = 1; i < n; i += 2) ctx.heap.push_root(kv[i]);
    stack.resize(stack.size() - n);
    // Hashing and comparing charge nothing else: their units at once, before the dict is made.
    if (!ctx.machine.meter.charge_cpu(units))
        return PyResult<Value>(fail(PyError::unsupported(std::string(kResourceLimitText))));
    return ctx.heap.allocate_dict(std::move(box), ctx.roots, ctx.machine.meter);
}
namespace {

// The table of a set of simple keys (ints and inline strs) as the key protocol builds it: the same
// hashes, candidates and order, with the units its hashes and comparisons charge in `units`. None
// when an item is not a simple key.
// Fills the empty `table`; false (the table left partly filled) when some item needs the general path.
[[gnu::hot]] bool fill_simple_set_table(SetTable& table, std::span<const Value> items, std::uint64_t& units) {
    table.reserve(items.size());
    for (const Value& v : items) {
        SimpleHash h;
        if (!simple_hash(v, h) || !is_simple_key(v)) return false;
        // find_simple's walk, the item pushed where the walk ends when it is new: a candidate of
        // the same hash is the item itself (found) or a simple key of its kind (compared, and
        // passed); any other candidate needs the general path.
        std::uint64_t compared = 0;
        bool simple = true;
        table.find_or_push(SetSlot{h.hash, v}, [&](std::uint64_t i) {
            ++compared;
            const Value& stored = table.slots[i].key;
            if (stored == v) return true;
            simple = same_simple_kind(stored, v);
            return !simple;
        });
        if (!simple) return false;
        units += h.units + compared;
    }
    return true;
}

}  // namespace

PyResult<Value> new_set(RuntimeContext& ctx, std::span<const Value> items, bool frozen) {
    std::uint64_t units = 0;
    // The table a freed set left, when there is one.
    Box<SetTable> box = ctx.heap.take_set_table();
    if (!items.empty() && fill_simple_set_table(*box, items, units)) {
        // Hashing and comparing charge nothing else and run no program code: their units at once.
        if (!ctx.machine.meter.charge_cpu(units)) return fail(PyError::unsupported(std::string(kResourceLimitText)));
    } else {
        box->clear_keeping_slots();
        EngineKeys keys(ctx);
        TRY_ASSIGN(table, set_entries_from_values(ctx.machine.meter, keys, items));
        *box = std::move(table);
    }
    if (frozen) return ctx.heap.allocate_object(FrozenSetPayload{std::move(box)}, ctx.roots, ctx.machine.meter);
    return ctx.heap.allocate_object(SetPayload{std::move(box)}, ctx.roots, ctx.machine.meter);
}
PyResult<Value> make_str(RuntimeContext& ctx, std::string text) {
    return new_str(ctx.heap, std::move(text), ctx.roots, ctx.machine.meter);
}
PyStatus dict_store(RuntimeContext& ctx, Value dict, Value key, Value v) {
    EngineKeys keys(ctx);
    return dict_set_item(ctx.heap, ctx.machine.meter, keys, ctx.roots, dict, key, v);
}
PyResult<bool> set_insert(RuntimeContext& ctx, Value set, Value element) {
    EngineKeys keys(ctx);
    return set_add(ctx.heap, ctx.machine.meter, keys, ctx.roots, set, element);
}
PyResult<std::optional<Value>> dict_lookup(RuntimeContext& ctx, Value dict, Value key) {
    EngineKeys keys(ctx);
    TRY_ASSIGN(found, dict_lookup_entry(ctx.heap, ctx.machine.meter, keys, dict, key));
    if (!found.slot) return std::optional<Value>();
    TRY_ASSIGN(slot, ctx.heap.get(dict));
    const DictTable* t = dict_table_of(const_cast<HeapObject&>(slot->object));
    return std::optional(ctx.heap.clone_value(t->slots[*found.slot].value));
}

// The hashes of the short texts hashed last (a pure function of the text), by the inline str
// value that holds the text: dict keys are hashed again and again.
struct InlineStrHash {
    Value text;  // absent: an empty entry, which no inline str equals
    std::uint64_t hash = 0;
};
constexpr std::size_t kInlineStrHashes = 256;
static thread_local std::array<InlineStrHash, kInlineStrHashes> recent_inline_str_hashes{};

// A text not among those hashed last: hashed, and kept in `e`.
[[gnu::noinline]] static std::uint64_t hash_and_keep(Value v, InlineStrHash& e) {
    // An ASCII text hashed straight from the value's two words, which hold it zero-padded.
    std::optional<std::int64_t> h;
    if constexpr (std::endian::native == std::endian::little)
        h = py_hash_short_ascii(v.word0(), v.word1() & 0x00FFFFFFFFFFFFFFULL, v.tag());
    e = {v, std::uint64_t(h ? *h : py_hash_str(v.inline_str()))};
    return e.hash;
}

std::uint64_t inline_str_hash(Value v) {
    const std::uint64_t mixed = (v.word0() ^ (v.word1() * 0xC2B2AE3D27D4EB4FULL)) * 0x9E3779B97F4A7C15ULL;
    InlineStrHash& e = recent_inline_str_hashes[mixed >> (64 - std::countr_zero(kInlineStrHashes))];
    if (e.text == v) return e.hash;
    return hash_and_keep(v, e);
}

PyResult<std::uint64_t> hash_value(RuntimeContext& ctx, Value v) {
    // Small integers hash to themselves (-1 is -2); everything else through the number library.
    if (v.is_int() || v.is_bool())
        if (auto h = small_int_hash(v.as_int())) return *h;
    // A plain str: the hash of its text, with the charges of the general path.
    std::string_view text;
    bool plain_str = v.is_inline_str();
    if (plain_str) {
        TRY_DO(python_charge_work(ctx.machine.meter, str_hash_units(v.inline_str().size())));
        return inline_str_hash(v);
    } else if (const HeapSlot* s = ctx.heap.get_if_object(v)) {
        if (s->type_id == type_id(BuiltinType::String) && std::holds_alternative<HeapStr>(s->object)) {
            text = std::get<HeapStr>(s->object).text;
            plain_str = true;
        } else if (s->kind() == HeapObjectKind::Object && s->type_id >= kFirstProgramType) {
            // A plain instance whose class's hash is entered directly, as py_hash_key enters it
            // first (nothing is charged or run when it is not).
            TRY_ASSIGN(quick, program_instance_hash(ctx, v));
            if (quick) return std::uint64_t(*quick);
        }
    }
    if (plain_str) {
        TRY_DO(python_charge_work(ctx.machine.meter, str_hash_units(text.size())));
        return std::uint64_t(py_hash_str(text));
    }
    // A tuple whose hash is kept, charged as py_hash_key charges it when the meter has room.
    if (const std::optional<ImmediateTupleHash> t = kept_tuple_hash(ctx.heap, v);
        t && ctx.machine.meter.has_room(t->units, 0)) {
        ctx.machine.meter.charge_with_room(t->units, 0);
        return std::uint64_t(t->hash);
    }
    EngineRuntime rt(ctx);
    return py_hash_key(rt, v);
}

PyResult<bool> values_equal(RuntimeContext& ctx, Value a, Value b) {
    if (a.is_object() && b.is_object()) {
        TRY_ASSIGN(plain, plain_instances_equal(ctx, a, b));
        if (plain) return *plain;
    }
    TRY_ASSIGN(r, compare_operation(ctx, std::uint8_t(CompareOperator::Eq), a, b));
    if (r.is_bool()) return r.as_bool();
    return truth(ctx, r);
}

PyResult<bool> compare_holds(RuntimeContext& ctx, std::uint8_t op, Value a, Value b) {
    TRY_ASSIGN(r, compare_operation(ctx, op, a, b));
    if (r.is_bool()) return r.as_bool();
    return truth(ctx, r);
}

PyResult<std::vector<Value>> collect_iterable(RuntimeContext& ctx, Value iterable) {
    Heap& heap = ctx.heap;
    heap.push_root(iterable);
    // The vector and the roots of its items are charged before they grow, and given back when
    // they are handed over (the caller charges what it makes of them).
    struct Temporary {
        ResourceMeter& meter;
        std::uint64_t bytes = 0;
        ~Temporary() { meter.release_memory(bytes); }
    } temporary{ctx.machine.meter};
    constexpr std::uint64_t kItemBytes = sizeof(Value) + sizeof(std::uint64_t);
    if (const HeapSlot* s = heap.get_if_object(iterable)) {
        if (s->kind() == HeapObjectKind::CountIterator)
            return fail(PyError::unsupported("cannot materialize infinite itertools.count without a bound"));
        if (const std::optional<SequenceItems> items = sequence_items(s->object);
            items && s->kind() != HeapObjectKind::Exception) {
            TRY_DO(python_charge_work(ctx.machine.meter, items->size()));
            const std::uint64_t bytes = sat_mul(std::uint64_t(items->size()), std::uint64_t(sizeof(Value)));
            TRY_DO(heap.reserve_memory(bytes, nullptr, ctx.roots, ctx.machine.meter));
            temporary.bytes = bytes;
            return sequence_items(heap.get_if_object(iterable)->object)->to_vector();
        }
    }
    TRY_ASSIGN(it, get_iterator(ctx, iterable));
    heap.push_root(it);
    // The characters or bytes of a text at once, for the step's unit and the collection's unit
    // of each, when the budget has room for them all.
    if (auto all = text_items_at_once(ctx, it, 2)) return std::move(*all);
    std::vector<Value> out;
    // A range's items stepped in place, as the general step below steps them (the iterator's
    // write barrier, no charge), each followed by the collection's unit and, when the vector is
    // full, its room, in the loop's order: an int item has no root to push.
    if (const HeapSlot* range = heap.get_if_object(it); range && range->kind() == HeapObjectKind::RangeIterator) {
        ResourceMeter& meter = ctx.machine.meter;
        for (;;) {
            auto& r = *std::get_if<RangeIteratorPayload>(&heap.slot_mut_resolved(range).object);
            if (r.exhausted || !(r.step > 0 ? r.current < r.stop : r.current > r.stop)) {
                r.exhausted = true;
                break;
            }
            const Value item = Value::from_int(r.current);
            if (__builtin_add_overflow(r.current, r.step, &r.current)) r.exhausted = true;
            if (!meter.charge_cpu(1)) [[unlikely]]
                return fail(PyError::unsupported(std::string(kResourceLimitText)));
            if (out.size() == out.capacity()) [[unlikely]] {
                const std::size_t capacity = std::max<std::size_t>(16, out.capacity() * 2);
                const std::uint64_t bytes = (capacity - out.capacity()) * kItemBytes;
                TRY_DO(heap.reserve_memory(bytes, nullptr, ctx.roots, meter));
                temporary.bytes += bytes;
                out.reserve(capacity);
                // A collection may have run: the iterator, rooted, is where it was, found again.
                range = heap.get_if_object(it);
            }
            out.push_back(item);
        }
        if (out.capacity() / 2 > out.size()) out.shrink_to_fit();
        return out;
    }
    for (;;) {
        TRY_ASSIGN(step, iterator_next(ctx, it));
        if (!step.item) break;
        TRY_DO(python_charge_work(ctx.machine.meter, 1));
        if (out.size() == out.capacity()) [[unlikely]] {
            const std::size_t capacity = std::max<std::size_t>(16, out.capacity() * 2);
            const std::uint64_t bytes = (capacity - out.capacity()) * kItemBytes;
            heap.push_root(*step.item);
            TRY_DO(heap.reserve_memory(bytes, nullptr, ctx.roots, ctx.machine.meter));
            temporary.bytes += bytes;
            out.reserve(capacity);
        } else {
            heap.push_root(*step.item);
        }
        out.push_back(*step.item);
    }
    // The room reserved ahead was charged only while collecting: what is handed over holds no
    // more than twice its items, so a heap of short lists stays near what it is charged.
    if (out.capacity() / 2 > out.size()) out.shrink_to_fit();
    return out;
}

PyResult<Value> get_iterator(RuntimeContext& ctx, Value v) {
    // An instance of a subclass of a builtin container (it carries the container's payload): its
    // class's own __iter__ first. Plain instances take the instance protocol below.
    if (const HeapSlot* s = ctx.heap.get_if_object(v);
        s && s->type_id >= kFirstProgramType && s->kind() != HeapObjectKind::Object) {
        TRY_ASSIGN(custom, call_dunder(ctx, v, DunderSlot::Iter, {}));
        if (custom) {
            ctx.heap.push_root(*custom);
            TRY_ASSIGN(ok, is_iterator(ctx, *custom));
            if (!ok) {
                TRY_ASSIGN(tn, type_name(ctx, *custom));
                return fail(PyError::type_error(fmt::format("iter() returned non-iterator of type '{}'", tn)));
            }
            return *custom;
        }
    }
    // An instance of a class or of object: none of the builtin protocols below takes it, so its
    // class's alone.
    if (const HeapSlot* s = ctx.heap.get_if_object(v); s && s->kind() == HeapObjectKind::Object) {
        TRY_ASSIGN(custom, iterator_of_instance(ctx, v));
        if (custom) return *custom;
        TRY_ASSIGN(tn, type_name(ctx, v));
        return fail(PyError::type_error(fmt::format("'{}' object is not iterable", tn)));
    }
    TRY_ASSIGN(builtin, py_iter(ctx, v));
    if (builtin) return *builtin;
    if (is_native_array(ctx.heap, v)) {
        TRY_ASSIGN(array_iter, invoke_slot(ctx, v, DunderSlot::Iter));
        if (array_iter) return *array_iter;
    }
    if (ctx.heap.get_if_object(v)) {
        TRY_ASSIGN(mapped, call_mapping_slot(ctx, v, DunderSlot::Iter, {}));
        if (mapped) return *mapped;
        TRY_ASSIGN(custom, iterator_of_instance(ctx, v));
        if (custom) return *custom;
    }
    TRY_ASSIGN(stream, stream_iterator_for(ctx, v));
    if (stream) return *stream;
    TRY_ASSIGN(tn, type_name(ctx, v));
    return fail(PyError::type_error(fmt::format("'{}' object is not iterable", tn)));
}

PyResult<IterStep> iteration_end_or_error(RuntimeContext& ctx, PyError e) {
    if (e.is_raised_marker() && pending_exception_is_instance(interp(ctx), "StopIteration")) {
        ctx.exec.pending_exception.reset();
        return IterStep{};
    }
    if (e.kind() == ErrorKindTag::Exception && e.detail()->class_name == "StopIteration") return IterStep{};
    return fail(std::move(e));
}

PyResult<IterStep> iterator_next(RuntimeContext& ctx, Value it) {
    Heap& heap = ctx.heap;
    TRY_ASSIGN(native, native_iterator_next(ctx, it));
    if (native) return *native;
    TRY_ASSIGN(slot, heap.slot_mut(it));
    if (auto* r = std::get_if<RangeIteratorPayload>(&slot->object)) {
        if (r->exhausted || !(r->step > 0 ? r->current < r->stop : r->current > r->stop)) {
            r->exhausted = true;
            return IterStep{};
        }
        Value v = Value::from_int(r->current);
        if (__builtin_add_overflow(r->current, r->step, &r->current)) r->exhausted = true;
        return IterStep{v};
    }
    if (auto* vi = std::get_if<ValuesIteratorPayload>(&slot->object)) {
        if (vi->position >= vi->values.size()) return IterStep{};
        return IterStep{heap.clone_value(vi->values[vi->position++])};
    }
    if (auto* si = std::get_if<SequenceIteratorPayload>(&slot->object)) {
        std::uint64_t pos = si->position;
        Value source = si->source;
        const HeapSlot* src = heap.get_if_object(source);
        const std::optional<SequenceItems> items = src ? sequence_items(src->object) : std::nullopt;
        if (!items) {
            TRY_ASSIGN(text, text_iterator_next(ctx, it));
            return IterStep{text ? *text : std::optional<Value>()};
        }
        if (pos >= items->size()) return IterStep{};
        Value v = (*items)[pos];
        std::get<SequenceIteratorPayload>((*heap.slot_mut(it))->object).position = pos + 1;
        return IterStep{heap.clone_value(v)};
    }
    if (std::holds_alternative<GeneratorPayload>(slot->object)) {
        TRY_ASSIGN(item, generator_step(ctx, it, Value::none()));
        return IterStep{item};
    }
    Interpreter& in = interp(ctx);
    auto cls = instance_class_value(heap, in.types, it);
    if (cls && *cls) {
        auto r = call_dunder(ctx, it, DunderSlot::Next, {});
        if (!r) return iteration_end_or_error(ctx, std::move(r.error()));
        if (*r) return IterStep{**r};
    }
    TRY_ASSIGN(tn, type_name(ctx, it));
    return fail(PyError::type_error(fmt::format("'{}' object is not an iterator", tn)));
}

// ---- operators ------------------------------------------------------------------------------

bool plain_number_pair(const Heap& heap, std::uint8_t op, Value a, Value b) {
    if (a.is_int() && b.is_int()) return BinaryOp(op) != BinaryOp::MatrixMultiply;
    return kernel_answers(heap, op, a, b);
}

namespace {
// A numpy scalar (a registered value) or a `numpy.ndarray`.
bool numpy_value(const Heap& heap, const Value& v) { return v.is_registered() || is_native_array(heap, v); }
}  // namespace

bool numpy_operand_pair(const Heap& heap, Value a, Value b) {
    return numpy_value(heap, a) ? (numpy_value(heap, b) || inline_number(b)) : (numpy_value(heap, b) && inline_number(a));
}

namespace {
// binary_operation's numpy shortcut: the left operand's forward slot, or the right one's
// reflected slot when the left is a small number; the kind's step stands for either, with
// nothing charged (false, with nothing done, when it may do anything else).
[[gnu::always_inline]] inline bool numpy_scalar_step(std::uint8_t op, Value a, Value b, ScratchArraysStep& step) {
    const int side = numpy_scalar_receiver(a, b);
    if (!side) return false;
    const ValueKindDef* kind = value_kind_at(side == 1 ? a.registered_kind() : b.registered_kind());
    return kind && kind->quick_binary && kind->quick_binary(op, a, b, step);
}
}  // namespace

std::optional<Value> numpy_scalar_operation(RuntimeContext& ctx, std::uint8_t op, Value a, Value b) {
    ScratchArraysStep step;
    if (!numpy_scalar_step(op, a, b, step) || !charge_dropped_scratch_arrays(ctx, step)) return std::nullopt;
    return step.result;
}

std::optional<bool> registered_truth(Value v) {
    const ValueKindDef* kind = value_kind_at(v.registered_kind());
    if (!kind || !kind->quick_truth) return std::nullopt;
    return kind->quick_truth(v);
}

PyResult<Value> plain_number_operation(RuntimeContext& ctx, std::uint8_t op, Value a, Value b) {
    ctx.heap.push_root(a), ctx.heap.push_root(b);
    // Ints of the int type first: plain_number_binary's answer for them, without its other tries.
    TRY_ASSIGN(direct, py_big_word_binary(NumberEnv{ctx.heap, ctx.machine.meter, ctx.roots}, BinaryOp(op), a, b));
    if (direct) return *direct;
    return plain_number_binary(ctx, op, a, b);
}

// The special methods program classes define for `a op b` when either operand is an instance of
// a program subclass of a builtin type: they come before the builtin payload's own operator. The
// right operand's reflected method goes first when its class derives from the left one's.
namespace {

// Subclass priority: whether the right operand's type differs from the left one's, derives from
// it and gives the reflected method `reflected` otherwise than the left one's does, so that it is
// asked before the left operand's method.
PyResult<bool> right_operand_first(RuntimeContext& ctx, Value a, Value b, DunderSlot reflected) {
    // Two live objects of one type: read from their slots.
    if (const HeapSlot *sa = ctx.heap.get_if_object(a), *sb = ctx.heap.get_if_object(b); sa && sb && sa->type_id == sb->type_id)
        return false;
    Interpreter& in = interp(ctx);
    TRY_ASSIGN(ta, py_type_id_of(ctx.heap, in.types, a));
    TRY_ASSIGN(tb, py_type_id_of(ctx.heap, in.types, b));
    if (ta == tb) return false;
    TRY_ASSIGN(sub, in.types.is_subtype(tb, ta));
    if (!sub) return false;
    TRY_ASSIGN(own, class_dunder_of(ctx, b, reflected));
    if (!own) return false;
    TRY_ASSIGN(inherited, class_dunder_of(ctx, a, reflected));
    return !inherited || !(*inherited == *own);
}

// The place of a number in the tower int < float < complex, by its payload (an instance of a
// program subclass of int, float or complex carries its base's); -1 for every other value.
int number_rank(const Heap& heap, Value v) {
    if (v.is_int() || v.is_bool()) return 0;
    if (v.is_float()) return 1;
    const HeapSlot* s = heap.get_if_object(v);
    if (!s) return -1;
    if (std::holds_alternative<BigIntPayload>(s->object)) return 0;
    if (std::holds_alternative<FloatPayload>(s->object)) return 1;
    if (std::holds_alternative<ComplexPayload>(s->object)) return 2;
    return -1;
}

// `a op b` for two numbers, one of them at least an instance of a program subclass of int, float
// or complex. Each operand's class answers through its own special methods when it defines the
// operator or its reflected form, else through its builtin base's arithmetic, which takes only
// numbers not above its own place in the tower. The left operand is asked first; the right one
// first when its class derives from the left one's and gives another reflected method; the right
// one not at all when both are of one class, and an inherited builtin method stands for a missing
// one. When nothing answers, the operator is unsupported.
PyResult<Value> subclass_number_binary(RuntimeContext& ctx, std::uint8_t op, Value a, Value b, bool inplace,
                                       int rank_a, int rank_b) {
    Heap& heap = ctx.heap;
    Interpreter& in = interp(ctx);
    const DunderSlot forward = kForward[op], reflected = DunderSlot(std::uint8_t(forward) + 1);
    TRY_ASSIGN(ta, py_type_id_of(heap, in.types, a));
    TRY_ASSIGN(tb, py_type_id_of(heap, in.types, b));
    const bool same = ta == tb;
    std::optional<Value> fa, ra, fb, rb;
    if (ta >= kFirstProgramType) {
        if (inplace) {
            TRY_ASSIGN(r, call_dunder(ctx, a, kInplace[op], std::span<const Value>(&b, 1)));
            if (r) return *r;
        }
        TRY_ASSIGN(f, class_dunder_of(ctx, a, forward));
        TRY_ASSIGN(r, class_dunder_of(ctx, a, reflected));
        fa = f, ra = r;
    }
    if (tb >= kFirstProgramType && !same) {
        TRY_ASSIGN(f, class_dunder_of(ctx, b, forward));
        TRY_ASSIGN(r, class_dunder_of(ctx, b, reflected));
        fb = f, rb = r;
    }
    const bool own_a = fa || ra, own_b = fb || rb;
    // A builtin base's method on self: the tower's arithmetic when the other operand is not above it.
    auto builtin = [&](int rank, Value self, Value other, bool reflected_side) -> PyResult<std::optional<Value>> {
        if (std::max(rank_a, rank_b) > rank) return std::optional<Value>();
        if (rank < 2) return number_binary(ctx, op, a, b);
        TRY_ASSIGN(entry, in.types.slot(type_id(BuiltinType::Complex), reflected_side ? reflected : forward));
        if (!entry || entry->kind != SlotKind::Binary) return std::optional<Value>();
        EngineRuntime rt(ctx);
        return entry->as_binary()(rt, self, other);
    };
    auto forward_method = [&]() -> PyResult<std::optional<Value>> {
        if (fa) return call_dunder(ctx, a, forward, std::span<const Value>(&b, 1));
        return builtin(rank_a, a, b, false);
    };
    auto reflected_method = [&]() -> PyResult<std::optional<Value>> {
        if (rb) return call_dunder(ctx, b, reflected, std::span<const Value>(&a, 1));
        return builtin(rank_b, b, a, true);
    };
    // The operator of a class with methods of its own: its method, and the other operand's
    // reflected one when that class has methods of its own too.
    auto own_slot = [&]() -> PyResult<std::optional<Value>> {
        bool other = !same && own_b;
        if (own_a) {
            if (other) {
                TRY_ASSIGN(first, right_operand_first(ctx, a, b, reflected));
                if (first) {
                    TRY_ASSIGN(r, reflected_method());
                    if (r) return r;
                    other = false;
                }
            }
            TRY_ASSIGN(r, forward_method());
            if (r || same) return r;
        }
        if (other) return reflected_method();
        return std::optional<Value>();
    };
    // The left class's operator, and the right one's when it is another: a builtin base's
    // arithmetic is one operator for every class of that base.
    const bool slot_w = !same && !(own_a && own_b) && (own_a || own_b || rank_a != rank_b);
    auto left_call = [&]() -> PyResult<std::optional<Value>> {
        return own_a ? own_slot() : builtin(rank_a, a, b, false);
    };
    auto right_call = [&]() -> PyResult<std::optional<Value>> {
        return own_b ? own_slot() : builtin(rank_b, b, a, true);
    };
    bool w = slot_w;
    if (w) {
        TRY_ASSIGN(sub, in.types.is_subtype(tb, ta));
        if (sub) {
            TRY_ASSIGN(r, right_call());
            if (r) return *r;
            w = false;
        }
    }
    TRY_ASSIGN(r, left_call());
    if (r) return *r;
    if (w) {
        TRY_ASSIGN(rw, right_call());
        if (rw) return *rw;
    }
    return fail(unsupported_operands(ctx, binary_error_symbol(op, inplace), a, b));
}

// Whether an object of `kind` is a str, list, tuple or bytes: the builtin sequences whose `+`
// joins two of a kind and whose `*` repeats by an integer count.
bool joinable_sequence_kind(HeapObjectKind kind) {
    return kind == HeapObjectKind::Str || kind == HeapObjectKind::List || kind == HeapObjectKind::Tuple ||
           kind == HeapObjectKind::Bytes;
}

}  // namespace

PyResult<std::optional<Value>> subclass_binary(RuntimeContext& ctx, std::uint8_t op, Value a, Value b, bool inplace) {
    Heap& heap = ctx.heap;
    if (const int rank_a = number_rank(heap, a), rank_b = number_rank(heap, b); rank_a >= 0 && rank_b >= 0) {
        TRY_ASSIGN(r, subclass_number_binary(ctx, op, a, b, inplace, rank_a, rank_b));
        return std::optional(r);
    }
    // Either side may be an instance of any program class: a plain class's methods take part
    // beside a builtin subclass's (A() + Count(4) asks A.__add__ first).
    auto program_instance = [&heap](Value v) {
        const HeapSlot* s = heap.get_if_object(v);
        return s && s->type_id >= kFirstProgramType;
    };
    const bool left = program_instance(a);
    const bool right = program_instance(b);
    const DunderSlot reflected = DunderSlot(std::uint8_t(kForward[op]) + 1);
    bool right_first = false;
    if (right) {
        TRY_ASSIGN(first, right_operand_first(ctx, a, b, reflected));
        right_first = first;
    }
    if (right_first) {
        TRY_ASSIGN(r, call_dunder(ctx, b, reflected, std::span<const Value>(&a, 1)));
        if (r) return r;
    }
    // Operands of one class: the right one's reflected method is not asked. When the class's own
    // method answers NotImplemented the operator is unsupported; without one the base's answers.
    const bool same = left && right && heap.get_if_object(a)->type_id == heap.get_if_object(b)->type_id;
    // A left class whose own __add__ answered NotImplemented gives up its base's concatenation.
    bool concat_refused = false;
    if (left) {
        if (inplace) {
            TRY_ASSIGN(r, call_dunder(ctx, a, kInplace[op], std::span<const Value>(&b, 1)));
            if (r) return r;
        }
        TRY_ASSIGN(own, class_dunder_of(ctx, a, kForward[op]));
        if (own) {
            TRY_ASSIGN(r, call_dunder(ctx, a, kForward[op], std::span<const Value>(&b, 1)));
            if (r) return r;
            if (same) return fail(unsupported_operands(ctx, binary_error_symbol(op, inplace), a, b));
            // Likewise __mul__ gives up its base's repetition; a sequence on the right may repeat.
            const HeapSlot* sb = heap.get_if_object(b);
            const bool right_sequence =
                b.is_inline_str() ||
                (sb && (joinable_sequence_kind(sb->kind()) || sb->kind() == HeapObjectKind::ByteArray));
            concat_refused = BinaryOperator(op) == BinaryOperator::Add ||
                             (BinaryOperator(op) == BinaryOperator::Mult && !right_sequence);
        } else if (same) {
            return std::optional<Value>();
        } else if (BinaryOperator(op) == BinaryOperator::Add && !right_first) {
            // A class that gives only __radd__ still has its base's __add__, which joins two
            // sequences of one builtin base before the right operand's reflected method is asked.
            const HeapSlot *sa = heap.get_if_object(a), *sb = heap.get_if_object(b);
            const bool joinable = sb && sa->kind() == sb->kind() && joinable_sequence_kind(sa->kind());
            if (joinable) {
                TRY_ASSIGN(own_reflected, class_dunder_of(ctx, a, reflected));
                if (own_reflected) return std::optional<Value>();
            }
        } else if (BinaryOperator(op) == BinaryOperator::Mult && !right_first) {
            // Likewise its base's __mul__ takes a sequence or a float as a count and refuses it.
            const HeapSlot *sa = heap.get_if_object(a), *sb = heap.get_if_object(b);
            const bool sequence = joinable_sequence_kind(sa->kind());
            const bool no_count = b.is_float() || b.is_inline_str() ||
                                  (sb && (joinable_sequence_kind(sb->kind()) ||
                                          std::holds_alternative<FloatPayload>(sb->object)));
            if (sequence && no_count) {
                TRY_ASSIGN(own_reflected, class_dunder_of(ctx, a, reflected));
                if (own_reflected) {
                    TRY_ASSIGN(tn, type_name(ctx, b));
                    return fail(PyError::type_error(fmt::format("'{}' object cannot be interpreted as an integer", tn)));
                }
            }
        }
    }
    if (right && !right_first) {
        TRY_ASSIGN(r, call_dunder(ctx, b, reflected, std::span<const Value>(&a, 1)));
        if (r) return r;
    }
    if (concat_refused && builtin_subclass_instance(heap.get_if_object(a)) &&
        joinable_sequence_kind(heap.get_if_object(a)->kind()))
        return fail(unsupported_operands(ctx, binary_error_symbol(op, inplace), a, b));
    return std::optional<Value>();
}

namespace {

// Whether the class of `v`, a program class, defines the special method `slot` itself or in a
// program base.
PyResult<bool> defines_dunder(RuntimeContext& ctx, Value v, DunderSlot slot) {
    TRY_ASSIGN(method, class_dunder_of(ctx, v, slot));
    return method.has_value();
}

// `a % b` with a str on the left and an instance of a program class on either side, before the
// formatting: a right operand whose class derives from the left one's tries its __rmod__ first;
// a left one whose class defines __imod__ (for `%=`) or __mod__ answers in place of the
// formatting, the right operand's __rmod__ after it when it gives NotImplemented, and a
// TypeError when that gives NotImplemented too. None when the formatting goes on.
PyResult<std::optional<Value>> subclass_str_mod(RuntimeContext& ctx, Value a, Value b, bool inplace) {
    Heap& heap = ctx.heap;
    Interpreter& in = interp(ctx);
    TRY_ASSIGN(ta, py_type_id_of(heap, in.types, a));
    TRY_ASSIGN(tb, py_type_id_of(heap, in.types, b));
    bool right_tried = false;
    if (ta != tb && builtin_subclass_instance(heap.get_if_object(b))) {
        TRY_ASSIGN(sub, in.types.is_subtype(tb, ta));
        if (sub) {
            right_tried = true;
            TRY_ASSIGN(r, call_dunder(ctx, b, DunderSlot::ReflectedRemainder, std::span<const Value>(&a, 1)));
            if (r) return r;
        }
    }
    if (!builtin_subclass_instance(heap.get_if_object(a))) return std::optional<Value>();
    if (inplace) {
        TRY_ASSIGN(r, call_dunder(ctx, a, DunderSlot::InplaceRemainder, std::span<const Value>(&b, 1)));
        if (r) return r;
    }
    TRY_ASSIGN(own, defines_dunder(ctx, a, DunderSlot::Remainder));
    if (!own) return std::optional<Value>();
    TRY_ASSIGN(r, call_dunder(ctx, a, DunderSlot::Remainder, std::span<const Value>(&b, 1)));
    if (r) return r;
    if (ta != tb && !right_tried) {
        TRY_ASSIGN(reflected, call_dunder(ctx, b, DunderSlot::ReflectedRemainder, std::span<const Value>(&a, 1)));
        if (reflected) return reflected;
    }
    return fail(unsupported_operands(ctx, inplace ? "%=" : "%", a, b));
}

}  // namespace

bool program_instance_operands(const Heap& heap, Value a, Value b) {
    const HeapSlot* s = heap.get_if_object(a.is_object() ? a : b);
    if (!s || s->kind() != HeapObjectKind::Object || s->type_id < kFirstProgramType) return false;
    const Value other = a.is_object() ? b : a;
    if (inline_number(other)) return true;
    const HeapSlot* o = other.is_object() ? heap.get_if_object(other) : nullptr;
    return o && o->kind() == HeapObjectKind::Object && o->type_id >= kFirstProgramType;
}

bool plain_str_percent_operands(const Heap& heap, Value a, Value b) {
    if (!is_exact_str(heap, a)) return false;
    if (b.is_int() || b.is_float() || b.is_bool() || b.is_none() || b.is_inline_str()) return true;
    const HeapSlot* s = heap.get_if_object(b);
    return s && s->type_id < kBuiltinTypeCount &&
           ((s->kind() == HeapObjectKind::Str && s->type_id == type_id(BuiltinType::String)) ||
            (s->kind() == HeapObjectKind::Tuple && s->type_id == type_id(BuiltinType::Tuple)));
}

PyResult<Value> plain_str_percent(RuntimeContext& ctx, Value a, Value b) {
    ctx.heap.push_root(a), ctx.heap.push_root(b);
    {
        EngineRuntime rt(ctx);
        TRY_ASSIGN(formatted, str_percent_slot(rt, a, b));
        if (formatted) return *formatted;
    }
    return binary_operation(ctx, std::uint8_t(BinaryOperator::Mod), a, b, false);
}

bool exact_list_pair(const Heap& heap, Value a, Value b) {
    const HeapSlot* x = heap.get_if_object(a);
    const HeapSlot* y = x ? heap.get_if_object(b) : nullptr;
    return y && x->kind() == HeapObjectKind::List && y->kind() == HeapObjectKind::List &&
           x->type_id == type_id(BuiltinType::List) && y->type_id == type_id(BuiltinType::List);
}

bool exact_list_extended_by_sequence(const Heap& heap, Value a, Value b) {
    const HeapSlot* x = heap.get_if_object(a);
    if (!x || x->kind() != HeapObjectKind::List || x->type_id != type_id(BuiltinType::List)) return false;
    const HeapSlot* y = heap.get_if_object(b);
    return y && ((y->kind() == HeapObjectKind::List && y->type_id == type_id(BuiltinType::List)) ||
                 (y->kind() == HeapObjectKind::Tuple && y->type_id == type_id(BuiltinType::Tuple)));
}

// An exact list extended in place by an exact list or tuple: nothing before the sequence
// operators answers them or charges, and no code of the program runs while the items are taken,
// so they are appended from the right operand's own storage with the charges of collecting them
// into a temporary first (its work, and its memory while it lives).
PyResult<Value> extend_exact_list(RuntimeContext& ctx, Value a, Value b) {
    Heap& heap = ctx.heap;
    heap.push_root(a), heap.push_root(b);
    ResourceMeter& meter = ctx.machine.meter;
    const std::size_t n = sequence_items(heap.get_if_object(b)->object)->size();
    TRY_DO(python_charge_work(meter, n));
    const std::uint64_t bytes = sat_mul(std::uint64_t(n), std::uint64_t(sizeof(Value)));
    TRY_DO(heap.reserve_memory(bytes, nullptr, ctx.roots, meter));
    meter.release_memory(bytes);
    if (a == b) {
        // The list's own items, copied before it grows.
        std::vector<Value> own = sequence_items(heap.get_if_object(b)->object)->to_vector();
        TRY_DO(list_extend_items(ctx, a, own));
    } else {
        TRY_DO(list_extend_items(ctx, a, *sequence_items(heap.get_if_object(b)->object)));
    }
    return a;
}

PyResult<Value> join_exact_lists(RuntimeContext& ctx, Value a, Value b) {
    Heap& heap = ctx.heap;
    ResourceMeter& meter = ctx.machine.meter;
    heap.push_root(a), heap.push_root(b);
    // sequence_concat's steps for two lists, the charges first (they run no code, so the operands
    // stay as they are).
    const std::uint64_t left = sequence_items(heap.get_if_object(a)->object)->size();
    const std::uint64_t right = sequence_items(heap.get_if_object(b)->object)->size();
    TRY_DO(charge_sequence_join(heap, meter, left, right));
    const SequenceItems l = *sequence_items(heap.get_if_object(a)->object);
    const SequenceItems r = *sequence_items(heap.get_if_object(b)->object);
    if (left + right <= Heap::kMostItemsMadeAtOnce) [[likely]] {
        // A short join's items gathered on the stack, then its list made from them at once (as
        // a display of as many is) when nothing collects and no charge refuses it.
        Heap::GatheredItems gathered;
        Value* out = gathered.at;
        for (const Value& v : l) *out++ = v;
        for (const Value& v : r) *out++ = v;
        return heap.list_of(std::span<const Value>(gathered.at, std::size_t(left + right)), ctx.roots, meter);
    }
    std::vector<Value> all = heap.take_items(left + right);
    all.insert(all.end(), l.begin(), l.end());
    all.insert(all.end(), r.begin(), r.end());
    return heap.allocate_list(std::move(all), ctx.roots, meter);
}

bool exact_bytes_and_count(const Heap& heap, Value a, Value b) {
    const HeapSlot* s = (b.is_int() || b.is_bool()) ? heap.get_if_object(a) : nullptr;
    return s && s->kind() == HeapObjectKind::Bytes && s->type_id == type_id(BuiltinType::Bytes);
}

namespace {

PyResult<Value> operator_result(RuntimeContext& ctx, std::uint8_t op, Value a, Value b, bool inplace);

// Augmented assignment to a mutable builtin container changes the container itself, so that every
// name bound to it sees the change: a dict's |= runs its update; a set's -=, &=, ^= and |= and a
// bytearray's += and *= compute the operator's result and move its contents into the left
// operand. (A list's += and *= are the sequence operators' own.) An instance of a program class
// derived from one of them is changed the same way unless its class has the in-place method or
// the operator itself; nothing for other operands.
PyResult<std::optional<Value>> update_container_in_place(RuntimeContext& ctx, std::uint8_t op, Value a, Value b) {
    using B = BinaryOperator;
    const HeapSlot* s = ctx.heap.get_if_object(a);
    if (!s) return std::optional<Value>();
    const HeapObjectKind kind = s->kind();
    if (kind != HeapObjectKind::Dict && kind != HeapObjectKind::DefaultDict && kind != HeapObjectKind::NamespaceDict &&
        kind != HeapObjectKind::Set && kind != HeapObjectKind::ByteArray)
        return std::optional<Value>();
    ctx.heap.push_root(a), ctx.heap.push_root(b);
    if (s->type_id >= kFirstProgramType) {
        // A class with an operator of its own (a counter's |, say) keeps its meaning: without the
        // in-place form, the operator's result is bound.
        TRY_ASSIGN(own, class_dunder_of(ctx, a, kInplace[op]));
        if (own) return std::optional<Value>();
        TRY_ASSIGN(own_operator, class_dunder_of(ctx, a, kForward[op]));
        if (own_operator) return std::optional<Value>();
    }
    EngineRuntime rt(ctx);
    if (kind == HeapObjectKind::Dict || kind == HeapObjectKind::DefaultDict || kind == HeapObjectKind::NamespaceDict) {
        if (B(op) != B::BitOr) return std::optional<Value>();
        TRY_ASSIGN(update, rt.getattr(a, "update"));
        ctx.heap.push_root(update);
        TRY_DO(call_value(ctx, update, std::span<const Value>(&b, 1)));
        return std::optional(a);
    }
    const bool set_op = kind == HeapObjectKind::Set &&
                        (B(op) == B::Sub || B(op) == B::BitAnd || B(op) == B::BitXor || B(op) == B::BitOr);
    const bool bytes_op = kind == HeapObjectKind::ByteArray && (B(op) == B::Add || B(op) == B::Mult);
    if (!set_op && !bytes_op) return std::optional<Value>();
    TRY_ASSIGN(r, operator_result(ctx, op, a, b, true));
    ctx.heap.push_root(r);
    const HeapSlot* rs = ctx.heap.get_if_object(r);
    if (!rs) return fail(PyError::unsupported("in-place container operation produced a non-object"));
    if (set_op) {
        if (rs->kind() != HeapObjectKind::Set) return std::optional(r);
        TRY_DO(set_take_entries(rt, a, r));
    } else {
        if (rs->kind() != HeapObjectKind::ByteArray) return std::optional(r);
        TRY_DO(bytearray_take_bytes(rt, a, r));
    }
    return std::optional(a);
}

}  // namespace

PyResult<Value> binary_operation(RuntimeContext& ctx, std::uint8_t op, Value a, Value b, bool inplace) {
    if (inplace) {
        TRY_ASSIGN(updated, update_container_in_place(ctx, op, a, b));
        if (updated) return *updated;
    }
    return operator_result(ctx, op, a, b, inplace);
}

namespace {

PyResult<Value> operator_result(RuntimeContext& ctx, std::uint8_t op, Value a, Value b, bool inplace) {
    Heap& heap = ctx.heap;
    heap.push_root(a), heap.push_root(b);
    // A numpy scalar held in its value with another or a small number (the sums and extremes of
    // builtins over an array): the slot the numpy path below calls, as its kind's step, with its
    // scratch arrays left rooted as the slot leaves them.
    if (a.is_registered() || b.is_registered()) {
        ScratchArraysStep step;
        if (numpy_scalar_step(op, a, b, step) && charge_rooted_scratch_arrays(ctx, step)) return step.result;
    }
    // An exact bytes repeated by an int: no number, sequence or special method answers it before
    // the type's own slot, and none charges before declining.
    if (BinaryOperator(op) == BinaryOperator::Mult && !inplace && exact_bytes_and_count(heap, a, b)) {
        EngineRuntime rt(ctx);
        TRY_ASSIGN(repeated, bytes_repeat(rt, a, b));
        if (repeated) return *repeated;
    }
    // Two exact bytes: no numpy, number, sequence or special method answers them, looks at them
    // or charges before the type's own slot, whose charges and result concat_exact_bytes gives.
    if (BinaryOperator(op) == BinaryOperator::Add && a.is_object() && b.is_object()) {
        const std::optional<ExactText> x = exact_text(heap, a);
        if (x && x->bytes) {
            const std::optional<ExactText> y = exact_text(heap, b);
            if (y && y->bytes) return concat_exact_bytes(ctx, x->text, y->text);
        }
    }
    bool dunders_tried = false;
    // A numpy scalar or array with a small number or another such value: the number kernel, the
    // sequence operators and program classes' methods decline them without a charge, so the
    // slot function the general path ends in answers at once. When it declines, the path below
    // runs without calling it again.
    bool forward_slot_tried = false, reflected_slot_tried = false;
    // No numpy, text, number or sequence operator answers these operands, and none of them looks
    // at them or charges before declining, so the program classes' methods are next.
    if (program_instance_operands(heap, a, b)) goto dunders;
    // Two exact lists joined: no numpy, text, number or subclass operator answers them, and none
    // charges before declining, so the list concatenation is first.
    if (BinaryOperator(op) == BinaryOperator::Add && !inplace && exact_list_pair(heap, a, b)) {
        TRY_ASSIGN(joined, sequence_binary_operation(ctx, op, a, b, false));
        if (joined) return *joined;
    }
    if (BinaryOperator(op) == BinaryOperator::Add && inplace && exact_list_extended_by_sequence(heap, a, b))
        return extend_exact_list(ctx, a, b);
    if (!inplace && a.is_object() && b.is_object() &&
        (BinaryOperator(op) == BinaryOperator::Sub || BinaryOperator(op) == BinaryOperator::BitAnd ||
         BinaryOperator(op) == BinaryOperator::BitXor || BinaryOperator(op) == BinaryOperator::BitOr)) {
        // Two plain sets or frozensets: nothing before the left one's own slot answers them, looks
        // at them or charges (their types have no methods of a program's), so it is called first.
        const auto plain_set = [&](Value v) {
            const HeapSlot* s = heap.get_if_object(v);
            return s && s->type_id < kBuiltinTypeCount &&
                           (s->kind() == HeapObjectKind::Set || s->kind() == HeapObjectKind::FrozenSet)
                       ? s
                       : nullptr;
        };
        if (const HeapSlot* sa = plain_set(a); sa && plain_set(b)) {
            TRY_ASSIGN(entry, interp(ctx).types.slot(sa->type_id, kForward[op]));
            if (entry && entry->kind == SlotKind::Binary) {
                EngineRuntime rt(ctx);
                TRY_ASSIGN(r, entry->as_binary()(rt, a, b));
                if (r) return *r;
                forward_slot_tried = true;
            }
        }
    }
    {
        const bool left = numpy_value(heap, a) && !(inplace && a.is_object());
        if (left ? (numpy_value(heap, b) || inline_number(b)) : (numpy_value(heap, b) && inline_number(a))) {
            Interpreter& in = interp(ctx);
            const Value self = left ? a : b, other = left ? b : a;
            TRY_ASSIGN(ts, py_type_id_of(heap, in.types, self));
            bool applies = ts < kFirstProgramType;
            if (!left) {
                TRY_ASSIGN(to, py_type_id_of(heap, in.types, other));
                applies = applies && to != ts;
            }
            const DunderSlot slot = left ? kForward[op] : DunderSlot(std::uint8_t(kForward[op]) + 1);
            TRY_ASSIGN(entry, in.types.slot(ts, slot));
            if (applies && entry && entry->kind == SlotKind::Binary) {
                EngineRuntime rt(ctx);
                TRY_ASSIGN(r, entry->as_binary()(rt, self, other));
                if (r) return *r;
                (left ? forward_slot_tried : reflected_slot_tried) = true;
            }
        }
    }
    // str % values: neither the number kernel nor the sequence operators answer a str on the left.
    // Two strs: neither number kernel nor subclass methods take part.
    if (BinaryOperator(op) == BinaryOperator::Add && is_exact_str(heap, a) && is_exact_str(heap, b))
        return concat_strs(ctx, a, b);
    if (BinaryOperator(op) == BinaryOperator::Mod && is_str(heap, a)) {
        // A str subclass's own __mod__ (or the right operand's __rmod__ when its class derives
        // from the left one's) comes before the formatting, and a __mod__ replaces it.
        if (builtin_subclass_instance(heap.get_if_object(a)) || builtin_subclass_instance(heap.get_if_object(b))) {
            TRY_ASSIGN(custom, subclass_str_mod(ctx, a, b, inplace));
            if (custom) return *custom;
        }
        EngineRuntime rt(ctx);
        TRY_ASSIGN(formatted, str_percent_slot(rt, a, b));
        if (formatted) return *formatted;
    } else {
        if (kernel_answers(heap, op, a, b)) return plain_number_binary(ctx, op, a, b);
        if (builtin_subclass_instance(heap.get_if_object(a)) || builtin_subclass_instance(heap.get_if_object(b))) {
            TRY_ASSIGN(custom, subclass_binary(ctx, op, a, b, inplace));
            if (custom) return *custom;
            dunders_tried = true;
        }
        TRY_DO(registered_repeat_count(ctx, op, a, b));
        TRY_ASSIGN(num, number_binary(ctx, op, a, b));
        if (num) return *num;
        TRY_ASSIGN(seq, sequence_binary(ctx, op, a, b, inplace));
        if (seq) return *seq;
    }
dunders:
    if (inplace && !dunders_tried) {
        TRY_ASSIGN(r, call_dunder(ctx, a, kInplace[op], std::span<const Value>(&b, 1)));
        if (r) return *r;
    }
    if (inplace && is_native_array(heap, a)) {
        TRY_ASSIGN(in_place, invoke_slot(ctx, a, kInplace[op], {b}));
        if (in_place) return *in_place;
    }
    if (!dunders_tried) {
        // The left operand's method, then the right one's reflected method; the reflected one
        // first when the right operand's class derives from the left one's.
        const DunderSlot reflected_slot = DunderSlot(std::uint8_t(kForward[op]) + 1);
        // Operands of one program type: no subclass goes first, and the right one's reflected
        // method is not asked after the left one's.
        const HeapSlot *sa = heap.get_if_object(a), *sb = sa ? heap.get_if_object(b) : nullptr;
        const bool same_type = sa && sb && sa->type_id == sb->type_id && sa->type_id >= kFirstProgramType &&
                               sa->kind() == HeapObjectKind::Object;
        bool right_first = false;
        if (!same_type) {
            TRY_ASSIGN(first, right_operand_first(ctx, a, b, reflected_slot));
            right_first = first;
        }
        if (right_first) {
            TRY_ASSIGN(reflected, call_dunder(ctx, b, reflected_slot, std::span<const Value>(&a, 1)));
            if (reflected) return *reflected;
        }
        TRY_ASSIGN(forward, call_dunder(ctx, a, kForward[op], std::span<const Value>(&b, 1)));
        if (forward) return *forward;
        if (!right_first && !same_type) {
            TRY_ASSIGN(reflected, call_dunder(ctx, b, reflected_slot, std::span<const Value>(&a, 1)));
            if (reflected) return *reflected;
        }
    }
    return binary_slots_or_error(ctx, op, a, b, inplace, forward_slot_tried, reflected_slot_tried);
}

}  // namespace

namespace {

// A builtin str, bytes, bytearray, list or tuple (or an instance of a subclass of one).
bool is_repeatable_sequence(const Heap& heap, Value v) {
    if (v.is_inline_str()) return true;
    const HeapSlot* s = heap.get_if_object(v);
    if (!s) return false;
    switch (s->kind()) {
        case HeapObjectKind::Str:
        case HeapObjectKind::Bytes:
        case HeapObjectKind::ByteArray:
        case HeapObjectKind::List:
        case HeapObjectKind::Tuple: return true;
        default: return std::holds_alternative<HeapStr>(s->object) || items_of(heap, v, HeapObjectKind::List) ||
                        items_of(heap, v, HeapObjectKind::Tuple);
    }
}

// A builtin sequence times an instance whose class has `__index__` (after every method of the
// operands declined): the repeat by the int that method gives; none for other operands.
PyResult<std::optional<Value>> repeat_by_index(RuntimeContext& ctx, std::uint8_t op, Value a, Value b, bool inplace) {
    Heap& heap = ctx.heap;
    if (BinaryOperator(op) != BinaryOperator::Mult) return std::optional<Value>();
    const bool sequence_left = is_repeatable_sequence(heap, a);
    if (!sequence_left && !is_repeatable_sequence(heap, b)) return std::optional<Value>();
    const Value count = sequence_left ? b : a;
    if (is_integer(heap, count) || is_repeatable_sequence(heap, count)) return std::optional<Value>();
    TRY_ASSIGN(cls, instance_class_value(heap, interp(ctx).types, count));
    if (!cls) return std::optional<Value>();
    TRY_ASSIGN(method, special_method_optional(ctx, count, "__index__"));
    if (!method) return std::optional<Value>();
    TRY_ASSIGN(n, call_value(ctx, *method, {}));
    heap.push_root(n);
    if (!n.is_bool() && !is_integer(heap, n)) {
        TRY_ASSIGN(tn, type_name(ctx, n));
        return fail(PyError::type_error(fmt::format("__index__ returned non-int (type {})", tn)));
    }
    TRY_ASSIGN(r, sequence_left ? binary_operation(ctx, op, a, n, inplace) : binary_operation(ctx, op, n, b, inplace));
    return std::optional(r);
}

}  // namespace

PyResult<Value> binary_slots_or_error(RuntimeContext& ctx, std::uint8_t op, Value a, Value b, bool inplace,
                                      bool forward_slot_tried, bool reflected_slot_tried) {
    Heap& heap = ctx.heap;
    // Builtin slot functions of other types (dict |, set operators, ...).
    Interpreter& in = interp(ctx);
    TRY_ASSIGN(ta, py_type_id_of(heap, in.types, a));
    TRY_ASSIGN(entry, in.types.slot(ta, kForward[op]));
    bool handled_here = is_number(heap, a) || is_str(heap, a) || items_of(heap, a, HeapObjectKind::List) ||
                        items_of(heap, a, HeapObjectKind::Tuple);
    // A program class derived from a builtin type has the slot function of its base, which
    // answers once the class's own methods have declined.
    const bool builtin_slot = ta < kFirstProgramType || builtin_subclass_instance(heap.get_if_object(a));
    if (!forward_slot_tried && entry && entry->kind == SlotKind::Binary && builtin_slot && !handled_here) {
        EngineRuntime rt(ctx);
        TRY_ASSIGN(r, entry->as_binary()(rt, a, b));
        if (r) return *r;
    }
    // The reflected slot of a set or dict view on the right ([3] | d.keys()).
    {
        TRY_ASSIGN(mapped, call_mapping_slot(ctx, b, DunderSlot(std::uint8_t(kForward[op]) + 1), std::span<const Value>(&a, 1)));
        if (mapped) return *mapped;
    }
    // A builtin right operand of another type: its reflected slot (int + complex, 2 * b'ab', ...).
    TRY_ASSIGN(tb, py_type_id_of(heap, in.types, b));
    const bool right_handled_here = is_number(heap, b) || is_str(heap, b) || items_of(heap, b, HeapObjectKind::List) ||
                                    items_of(heap, b, HeapObjectKind::Tuple);
    if (!reflected_slot_tried && tb < kFirstProgramType && ta != tb && !right_handled_here) {
        TRY_ASSIGN(reflected_entry, in.types.slot(tb, DunderSlot(std::uint8_t(kForward[op]) + 1)));
        if (reflected_entry && reflected_entry->kind == SlotKind::Binary) {
            EngineRuntime rt(ctx);
            TRY_ASSIGN(r, reflected_entry->as_binary()(rt, b, a));
            if (r) return *r;
        }
    }
    TRY_ASSIGN(repeated, repeat_by_index(ctx, op, a, b, inplace));
    if (repeated) return *repeated;
    TRY_ASSIGN(sequence_error, sequence_operand_error(ctx, op, a, b));
    if (sequence_error) return fail(std::move(*sequence_error));
    return fail(unsupported_operands(ctx, binary_error_symbol(op, inplace), a, b));
}

namespace {

// Two plain instances (no builtin payload) of one program class.
bool same_program_instances(const Heap& heap, Value a, Value b) {
    const HeapSlot* sa = heap.get_if_object(a);
    const HeapSlot* sb = sa ? heap.get_if_object(b) : nullptr;
    return sb && sa->type_id == sb->type_id && sa->type_id >= kFirstProgramType &&
           sa->kind() == HeapObjectKind::Object && sb->kind() == HeapObjectKind::Object;
}

}  // namespace

PyResult<Value> binary_operation_entering(RuntimeContext& ctx, std::uint8_t op, Value a, Value b, bool inplace,
                                          InitEntry& entry) {
    Heap& heap = ctx.heap;
    if (!same_program_instances(heap, a, b)) return binary_operation(ctx, op, a, b, inplace);
    // binary_operation's steps for such operands: nothing but their methods answer them, the
    // in-place one first, then the left one's (one type: no reflected method goes first or
    // after), then the builtin slots and the error.
    heap.push_root(a), heap.push_root(b);
    if (inplace) {
        TRY_ASSIGN(r, call_dunder(ctx, a, kInplace[op], std::span<const Value>(&b, 1)));
        if (r) return *r;
    }
    TRY_ASSIGN(method, class_dunder_of(ctx, a, kForward[op]));
    if (method) {
        const Value pair[2] = {a, b};
        if (enter_immediate_call(ctx, *method, std::span<const Value>(pair, 2), entry)) {
            entry.end = InitEntry::End::Binary;
            entry.op = op;
            entry.inplace = inplace;
            entry.left = a, entry.right = b;
            return Value::none();
        }
        TRY_ASSIGN(r, call_immediate(ctx, *method, std::span<const Value>(pair, 2), {}));
        if (!(r.is_native() && r.native_kind() == NativeKind::NotImplemented)) return r;
    }
    return binary_slots_or_error(ctx, op, a, b, inplace, false, false);
}

PyResult<StepOutcome> finish_entered_operator(RuntimeContext& ctx, const InitEntry& entry, SliceResult result) {
    ExecState& st = ctx.exec;
    // The end of the first slice's scope, then of the synchronous run and the immediate call.
    if (ctx.heap.holds_above(ctx.scope_depth)) ctx.exit_scope();
    ctx.scope_depth = entry.outer_scope_depth;
    SliceResult run = finish_plain_function_run(ctx, entry.depth, std::move(result));
    if (st.call_depth > 0) --st.call_depth;
    PyResult<Value> r = run && run->kind == StepOutcome::Return ? PyResult<Value>(ctx.heap.clone_value(run->value))
                                                                : plain_call_result(ctx, *entry.rec, std::move(run));
    if (!r) return fail(std::move(r.error()));
    const bool declined = r->is_native() && r->native_kind() == NativeKind::NotImplemented;
    if (entry.end == InitEntry::End::Binary) {
        if (declined && entry.inplace_method) {
            // The in-place method of two instances of one class declined: the forward one next,
            // then the builtin slots and the error, as `binary_operation_entering` goes on.
            TRY_ASSIGN(method, class_dunder_of(ctx, entry.left, kForward[entry.op]));
            if (method) {
                const Value pair[2] = {entry.left, entry.right};
                TRY_ASSIGN(forward, call_immediate(ctx, *method, std::span<const Value>(pair, 2), {}));
                if (!(forward.is_native() && forward.native_kind() == NativeKind::NotImplemented)) {
                    st.values.push_back(forward);
                    return StepOutcome::of(StepOutcome::Next);
                }
            }
            TRY_ASSIGN(v, binary_slots_or_error(ctx, entry.op, entry.left, entry.right, true, false, false));
            st.values.push_back(v);
            return StepOutcome::of(StepOutcome::Next);
        }
        if (declined) {
            // A right operand of another type (a number) is asked its reflected method next.
            if (!same_program_instances(ctx.heap, entry.left, entry.right)) {
                const DunderSlot reflected = DunderSlot(std::uint8_t(kForward[entry.op]) + 1);
                TRY_ASSIGN(other, call_dunder(ctx, entry.right, reflected, std::span<const Value>(&entry.left, 1)));
                if (other) {
                    st.values.push_back(*other);
                    return StepOutcome::of(StepOutcome::Next);
                }
            }
            TRY_ASSIGN(v, binary_slots_or_error(ctx, entry.op, entry.left, entry.right, entry.inplace, false, false));
            st.values.push_back(v);
        } else {
            st.values.push_back(*r);
        }
        return StepOutcome::of(StepOutcome::Next);
    }
    if (declined) {
        TRY_ASSIGN(v, compare_after_forward(ctx, entry.op, entry.left, entry.right));
        st.values.push_back(v);
    } else {
        ctx.heap.push_root(*r);
        st.values.push_back(*r);
    }
    return StepOutcome::of(StepOutcome::Next);
}

PyResult<Value> unary_operation(RuntimeContext& ctx, std::uint8_t op, Value a) {
    using U = UnaryOperator;
    Heap& heap = ctx.heap;
    if (U(op) == U::Not) {
        TRY_ASSIGN(t, truth(ctx, a));
        return Value::from_bool(!t);
    }
    if (builtin_subclass_instance(heap.get_if_object(a))) {
        const DunderSlot own = U(op) == U::USub ? DunderSlot::Negative : U(op) == U::UAdd ? DunderSlot::Positive : DunderSlot::Invert;
        TRY_ASSIGN(r, call_dunder(ctx, a, own, {}));
        if (r) return *r;
    }
    if (is_integer(heap, a)) {
        const NumberEnv env{heap, ctx.machine.meter, ctx.roots};
        MeterCharges charges(env);
        const UnaryOp kernel_op = U(op) == U::USub ? UnaryOp::Negative : U(op) == U::Invert ? UnaryOp::Invert : UnaryOp::Positive;
        TRY_ASSIGN(r, py_int_unary_op(charges, *numeric_operand(heap, a), kernel_op));
        TRY_ASSIGN(v, number_value_to_py(env, std::move(r)));
        if (v) return *v;
    }
    DunderSlot slot = U(op) == U::USub ? DunderSlot::Negative : U(op) == U::UAdd ? DunderSlot::Positive : DunderSlot::Invert;
    TRY_ASSIGN(r, call_dunder(ctx, a, slot, {}));
    if (r) return *r;
    // Arrays and registered values (numpy scalars): their type's slot.
    if (const HeapSlot* s = heap.get_if_object(a);
        a.is_registered() || is_native_array(heap, a) || (s && s->kind() == HeapObjectKind::Registered)) {
        TRY_ASSIGN(native, invoke_slot(ctx, a, slot));
        if (native) return *native;
    }
    // Builtin slot functions of other types (-complex, +complex, ...), inherited ones included.
    Interpreter& in = interp(ctx);
    TRY_ASSIGN(ta, py_type_id_of(heap, in.types, a));
    TRY_ASSIGN(entry, in.types.slot(ta, slot));
    if (entry && entry->kind == SlotKind::Unary) {
        EngineRuntime rt(ctx);
        TRY_ASSIGN(builtin, entry->as_unary()(rt, a));
        if (builtin) return *builtin;
    }
    TRY_ASSIGN(tn, type_name(ctx, a));
    return fail(PyError::type_error(fmt::format("bad operand type for unary {}: '{}'", operator_text(U(op)), tn)));
}

namespace {

// What `Interpreter::truth_sites` remember of a type whose classes define neither __bool__ nor
// __len__: its instances are true, or (a program subclass of a builtin type) as true as the
// builtin value they carry.
constexpr std::uint32_t kTruthTrue = 1;
constexpr std::uint32_t kTruthOfBuiltin = 2;
// A type whose classes define no __bool__ but a __len__: `value` the class, which the __bool__
// lookup roots.
constexpr std::uint32_t kTruthByLength = 3;

// An instance of a program class deriving from int, list, str, ...: it carries the builtin's value.
bool derived_builtin_instance(const HeapSlot* held) {
    return held && held->type_id >= kFirstProgramType && held->kind() != HeapObjectKind::Object &&
           held->kind() != HeapObjectKind::Exception && held->kind() != HeapObjectKind::Registered &&
           held->kind() != HeapObjectKind::NativeObject;
}

// The truth of such an instance whose classes define neither method: its builtin value's.
bool truth_of_derived(const Heap& heap, Value v) {
    auto fast = py_truth_of_builtin_value(heap, v);
    return fast && *fast ? **fast : true;
}

}  // namespace

std::optional<bool> object_truth_known(RuntimeContext& ctx, Value v) {
    const HeapSlot* held = ctx.heap.get_if_object(v);
    if (!held) return std::nullopt;
    if (held->kind() == HeapObjectKind::Object || derived_builtin_instance(held)) {
        // `truth`'s remembered answer for an instance of a program class: true for a plain
        // instance, the builtin value's own truth for a subclass of list, dict, int, ...
        const Interpreter& in = interp(ctx);
        const SiteEntry& site = in.truth_sites[held->type_id % 64];
        const std::uint64_t key = in.type_site_key(held->type_id);
        if (site.key != key) return std::nullopt;
        if (site.kind == kTruthTrue) return true;
        if (site.kind == kTruthOfBuiltin) return truth_of_derived(ctx.heap, v);
        return std::nullopt;
    }
    // A value of a builtin type: `truth`'s first answer.
    if (held->type_id >= kFirstProgramType || held->kind() == HeapObjectKind::Exception) return std::nullopt;
    auto fast = py_truth_fast(ctx.heap, v);
    if (fast && *fast) return **fast;
    return std::nullopt;
}

PyResult<bool> truth(RuntimeContext& ctx, Value v) {
    // A registered value held inline (a numpy scalar, which no quicker test below answers): its
    // kind's __bool__, read in place when the kind can.
    if (v.is_registered())
        if (const std::optional<bool> quick = registered_truth(v)) return *quick;
    const HeapSlot* held = ctx.heap.get_if_object(v);
    // An instance of a program class deriving from int, list, str, ... asks its class's __bool__
    // and __len__ first, then is true or false as the builtin value it carries.
    const bool derived = derived_builtin_instance(held);
    if (const HeapSlot* slot = held;
        !derived && (!slot || (slot->kind() != HeapObjectKind::Object && slot->kind() != HeapObjectKind::Exception))) {
        auto fast = py_truth_fast(ctx.heap, v);
        if (fast && *fast) return **fast;
        if (!slot) {
            if (!fast) return fail(std::move(fast.error()));
            // A registered value held inline (a numpy scalar): its kind's __bool__.
            if (v.is_registered()) return py_is_true(ctx, v);
            return true;
        }
        if (slot->kind() != HeapObjectKind::Registered && slot->kind() != HeapObjectKind::NativeObject) return true;
        // Registered values and native objects (numpy scalars, arrays): their type's __bool__ slot.
        if (builtin_subclass_instance(slot) == false) return py_is_true(ctx, v);
    }
    // A plain instance whose classes define neither __bool__ nor __len__ is true, and a derived
    // one is as true as its builtin value: what the two lookups below found is remembered for its
    // type while no class attribute changes (they charge nothing).
    Interpreter& in = interp(ctx);
    SiteEntry* site = nullptr;
    std::uint64_t key = 0;
    if (held && (held->kind() == HeapObjectKind::Object || derived)) {
        site = &in.truth_sites[held->type_id % 64];
        key = in.type_site_key(held->type_id);
        if (site->key == key && site->kind == kTruthTrue) return true;
        if (site->key == key && site->kind == kTruthOfBuiltin) return truth_of_derived(ctx.heap, v);
    }
    // The __bool__ lookup, unless the site knows that the classes define none: the class that
    // lookup roots is rooted then.
    Value no_bool_class = Value::absent();
    if (site && site->key == key && site->kind == kTruthByLength) {
        no_bool_class = site->value;
        ctx.heap.push_root(no_bool_class);
    } else {
        TRY_ASSIGN(bool_method, class_dunder_of(ctx, v, DunderSlot::Bool));
        if (bool_method) {
            TRY_ASSIGN(b, call_found_dunder(ctx, *bool_method, v, {}));
            if (b && !b->is_bool()) {
                TRY_ASSIGN(tn, type_name(ctx, *b));
                return fail(PyError::type_error(fmt::format("__bool__ should return bool, returned {}", tn)));
            }
            if (b) return b->as_bool();
        } else if (site) {
            if (auto rec = in.types.get(held->type_id)) no_bool_class = (*rec)->class_value;
        }
    }
    TRY_ASSIGN(n, call_dunder(ctx, v, DunderSlot::Length, {}));
    if (n) {
        if (site && no_bool_class.is_present()) *site = SiteEntry{key, 0, kTruthByLength, 0, no_bool_class};
        return truth_of_length(ctx, *n);
    }
    if (site) {
        site->kind = derived ? kTruthOfBuiltin : kTruthTrue;
        site->key = key;
    }
    if (derived) return truth_of_derived(ctx.heap, v);
    return true;
}

PyResult<std::optional<bool>> builtin_container_contains(RuntimeContext& ctx, Value container, Value item) {
    Heap& heap = ctx.heap;
    const HeapSlot* slot = heap.get_if_object(container);
    if (!slot) return std::optional<bool>();
    HeapObject& o = const_cast<HeapObject&>(slot->object);
    if (dict_table_of(o)) {
        TRY_ASSIGN(found, dict_lookup(ctx, container, item));
        return std::optional(found.has_value());
    }
    if (set_table_of(o)) {
        EngineKeys keys(ctx);
        TRY_ASSIGN(found, set_lookup_entry(heap, ctx.machine.meter, keys, container, item));
        return std::optional(found.slot.has_value());
    }
    if (slot->kind() == HeapObjectKind::List || slot->kind() == HeapObjectKind::Tuple) {
        TRY_ASSIGN(found, sequence_contains(ctx, container, item));
        return std::optional(found);
    }
    return std::optional<bool>();
}

std::optional<std::uint64_t> type_identity_hash(const Heap& heap, const Value& v) {
    if (v.is_native()) {
        const NativeKind kind = v.native_kind();
        if (kind != NativeKind::BuiltinType && kind != NativeKind::ExceptionType && kind != NativeKind::ValueKind)
            return std::nullopt;
        const std::int64_t h = std::int64_t(std::uint64_t(kind) ^ v.native_index());
        return std::uint64_t(h == -1 ? -2 : h);
    }
    const HeapSlot* c = heap.get_if_object(v);
    if (!c || c->kind() != HeapObjectKind::Class) return std::nullopt;
    auto identity = heap.object_identity(v);
    if (!identity || !*identity) return std::nullopt;
    return std::uint64_t(std::int64_t(**identity));
}

std::optional<bool> type_in_set(RuntimeContext& ctx, const SetTable& table, const Value& item) {
    const std::optional<std::uint64_t> hash = type_identity_hash(ctx.heap, item);
    if (!hash) return std::nullopt;
    std::uint64_t looked = 0;
    bool found = false, alone = true;
    table.find_candidate(*hash, [&](std::uint64_t i) {
        ++looked;
        found = table.slots[i].key == item;
        alone = found;
        return true;
    });
    ResourceMeter& meter = ctx.machine.meter;
    if (!alone || !meter.has_room(1 + looked, 0)) return std::nullopt;
    meter.charge_with_room(1 + looked, 0);
    return found;
}

PyResult<bool> contains(RuntimeContext& ctx, Value container, Value item) {
    Heap& heap = ctx.heap;
    const HeapSlot* slot = heap.get_if_object(container);
    // A subclass of a builtin (str too) asks its class's __contains__ first.
    if (builtin_subclass_instance(slot)) {
        TRY_ASSIGN(custom, call_dunder(ctx, container, DunderSlot::Contains, std::span<const Value>(&item, 1)));
        if (custom) return truth(ctx, *custom);
        slot = heap.get_if_object(container);
    }
    if (is_str(heap, container)) {
        if (!is_str(heap, item)) {
            TRY_ASSIGN(tn, type_name(ctx, item));
            return fail(PyError::type_error(fmt::format("'in <string>' requires string as left operand, not {}", tn)));
        }
        std::string_view hay = str_of(heap, container), needle = str_of(heap, item);
        TRY_DO(python_charge_work(ctx.machine.meter, (hay.size() + needle.size()) / 16 + 1));
        return contains_bytes(hay, needle);
    }
    if (slot) {
        HeapObject& o = const_cast<HeapObject&>(slot->object);
        if (dict_table_of(o)) {
            TRY_ASSIGN(found, dict_lookup(ctx, container, item));
            return found.has_value();
        }
        if (set_table_of(o)) {
            // A type is a native value or a class; any other heap object is looked up by its hash.
            const HeapSlot* e = heap.get_if_object(item);
            if (!e || e->kind() == HeapObjectKind::Class)
                if (const std::optional<bool> found = type_in_set(ctx, *set_table_of(o), item)) return *found;
            EngineKeys keys(ctx);
            TRY_ASSIGN(found, set_lookup_entry(heap, ctx.machine.meter, keys, container, item));
            return found.slot.has_value();
        }
        if ((slot->kind() == HeapObjectKind::List || slot->kind() == HeapObjectKind::Tuple) &&
            slot->type_id < kBuiltinTypeCount)
            return sequence_contains(ctx, container, item);
        TRY_ASSIGN(in_bytes, contains_in_bytes(ctx, container, item));
        if (in_bytes) return *in_bytes;
        if (slot->kind() == HeapObjectKind::Range && (item.is_int() || item.is_bool())) {
            auto r = std::get<RangePayload>(slot->object);
            const __int128 x = item.is_bool() ? (item.as_bool() ? 1 : 0) : item.as_int();
            if (r.step > 0 ? (x < r.start || x >= r.stop) : (x > r.start || x <= r.stop)) return false;
            return (x - r.start) % r.step == 0;
        }
        TRY_ASSIGN(mapped, call_mapping_slot(ctx, container, DunderSlot::Contains, std::span<const Value>(&item, 1)));
        if (mapped) return truth(ctx, *mapped);
        // Whatever __contains__ answers counts by its truth, NotImplemented too.
        TRY_ASSIGN(method, class_dunder_of(ctx, container, DunderSlot::Contains));
        if (method) {
            const Value args[2] = {container, item};
            TRY_ASSIGN(answer, call_immediate(ctx, *method, args, {}));
            return truth(ctx, answer);
        }
    }
    if (!slot) {
        TRY_ASSIGN(tn, type_name(ctx, container));
        return fail(PyError::type_error(fmt::format("argument of type '{}' is not a container or iterable", tn)));
    }
    return contains_by_iteration(ctx, container, item);
}

namespace {

PyError comparison_too_deep() {
    return PyError::exception("RecursionError", "maximum recursion depth exceeded in comparison");
}

// `values_equal` of two items one level down a nest of containers: on a fresh stack segment when
// the host's stack runs low, since the nest may be as deep as the comparison depth allows.
PyResult<bool> nested_values_equal(RuntimeContext& ctx, Value a, Value b) {
    return tw::with_stack_headroom([&] { return values_equal(ctx, a, b); });
}

}  // namespace

// Equality of two slices (their start, stop and step), two generic aliases (origin and
// arguments), two ranges (the same sequence) or two bound methods (the same function bound to
// the same receiver, both by identity); nothing for other kinds.
PyResult<std::optional<bool>> structural_equal(RuntimeContext& ctx, const HeapSlot& a, const HeapSlot& b) {
    std::vector<Value> x, y;
    if (const auto* m = std::get_if<BoundMethodPayload>(&a.object)) {
        const auto& n = std::get<BoundMethodPayload>(b.object);
        const Value f = m->function.is_present() ? m->function : m->owner;
        const Value g = n.function.is_present() ? n.function : n.owner;
        return std::optional(values_identical(f, g) && values_identical(m->receiver, n.receiver));
    }
    if (const auto* s = std::get_if<SlicePayload>(&a.object)) {
        const auto& t = std::get<SlicePayload>(b.object);
        x = {s->start, s->stop, s->step}, y = {t.start, t.stop, t.step};
    } else if (const auto* g = std::get_if<GenericAliasPayload>(&a.object)) {
        const auto& h = std::get<GenericAliasPayload>(b.object);
        x = g->args, y = h.args;
        x.insert(x.begin(), g->origin), y.insert(y.begin(), h.origin);
    } else if (const auto* r = std::get_if<RangePayload>(&a.object)) {
        const auto& q = std::get<RangePayload>(b.object);
        auto length = [](const RangePayload& p) -> __int128 {
            if (p.step > 0 && p.start < p.stop) return (__int128(p.stop) - p.start - 1) / p.step + 1;
            if (p.step < 0 && p.start > p.stop) return (__int128(p.start) - p.stop - 1) / -__int128(p.step) + 1;
            return 0;
        };
        const __int128 n = length(*r);
        return std::optional(n == length(q) && (n == 0 || (r->start == q.start && (n == 1 || r->step == q.step))));
    } else {
        return std::optional<bool>();
    }
    if (x.size() != y.size()) return std::optional(false);
    TRY_DO(python_charge_work(ctx.machine.meter, x.size()));
    // Slices and aliases may hold slices and aliases in turn.
    const NestingLevel level(ctx.exec.comparison_depth, ExecState::kMaxNestedComparisons);
    if (!level.entered()) return fail(comparison_too_deep());
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (x[i] == y[i]) continue;
        TRY_ASSIGN(eq, nested_values_equal(ctx, x[i], y[i]));
        if (!eq) return std::optional(false);
    }
    return std::optional(true);
}

namespace {

// The end of `compare_operation`, for operands that are none of the kinds it answers first
// (their live slots `sa` and `sb`, or null).
PyResult<Value> compare_by_slots(RuntimeContext& ctx, std::uint8_t op, Value a, Value b, const HeapSlot* sa,
                                 const HeapSlot* sb) {
    using C = CompareOperator;
    const C c = C(op);
    // Program classes: the rich comparison methods, then the reflected ones.
    static constexpr DunderSlot kSlots[] = {DunderSlot::Equal,    DunderSlot::NotEqual,    DunderSlot::LessThan,
                                            DunderSlot::LessEqual, DunderSlot::GreaterThan, DunderSlot::GreaterEqual};
    static constexpr std::uint8_t kReflect[] = {0, 1, 4, 5, 2, 3};
    // Sets and dict views: their comparison slots, then the reflected ones.
    {
        TRY_ASSIGN(mapped, call_mapping_slot(ctx, a, kSlots[op], std::span<const Value>(&b, 1)));
        if (mapped) return *mapped;
        TRY_ASSIGN(mapped_reflected, call_mapping_slot(ctx, b, kSlots[kReflect[op]], std::span<const Value>(&a, 1)));
        if (mapped_reflected) return *mapped_reflected;
    }
    if (sa && sb && sa->kind() == sb->kind() && (c == C::Eq || c == C::NotEq)) {
        TRY_ASSIGN(same, structural_equal(ctx, *sa, *sb));
        if (same) return Value::from_bool(*same == (c == C::Eq));
    }
    // The special methods of both operands, then identity or the TypeError.
    TRY_ASSIGN(dunder, compare_dunder(ctx, op, a, b));
    if (dunder) return *dunder;
    return compare_fallback(ctx, op, a, b);
}

// A set or frozenset of the builtin types (no program's subclass), else null.
[[gnu::always_inline]] inline const HeapSlot* plain_set_slot(const Heap& heap, Value v) {
    const HeapSlot* s = heap.get_if_object(v);
    return s && s->type_id < kBuiltinTypeCount &&
                   (s->kind() == HeapObjectKind::Set || s->kind() == HeapObjectKind::FrozenSet)
               ? s
               : nullptr;
}

// The order (2..5) of two plain sets, their live slots `sa` and `sb`: the left one's comparison
// slot answers every such order, so it is called at once, its tables read from the slots.
PyResult<Value> plain_sets_order(RuntimeContext& ctx, std::uint8_t op, Value a, Value b, const HeapSlot* sa,
                                 const HeapSlot* sb) {
    EngineRuntime rt(ctx);
    TRY_ASSIGN(ordered, set_order(rt, a, b, set_table_of(const_cast<HeapObject&>(sa->object)),
                                  set_table_of(const_cast<HeapObject&>(sb->object)), op));
    if (ordered) return Value::from_bool(*ordered);
    return compare_by_slots(ctx, op, a, b, ctx.heap.get_if_object(a), ctx.heap.get_if_object(b));
}

}  // namespace

PyResult<Value> compare_set_order(RuntimeContext& ctx, std::uint8_t op, Value a, Value b) {
    // compare_operation's steps for two plain sets and an ordering operator: its roots, then
    // straight to the sets' order (no other kind it tries first is a set).
    Heap& heap = ctx.heap;
    const HeapSlot* sa = plain_set_slot(heap, a);
    const HeapSlot* sb = sa ? plain_set_slot(heap, b) : nullptr;
    if (!sb || op < 2 || op > 5) [[unlikely]]
        return compare_operation(ctx, op, a, b);
    heap.push_root(a), heap.push_root(b);
    return plain_sets_order(ctx, op, a, b, sa, sb);
}

std::optional<bool> plain_sets_order_at_once(RuntimeContext& ctx, std::uint8_t op, Value a, Value b) {
    const Heap& heap = ctx.heap;
    const HeapSlot* sa = plain_set_slot(heap, a);
    const HeapSlot* sb = sa ? plain_set_slot(heap, b) : nullptr;
    if (!sb || op < 2 || op > 5) return std::nullopt;
    const auto r = set_order_by_bits(set_table_of(const_cast<HeapObject&>(sa->object)),
                                     set_table_of(const_cast<HeapObject&>(sb->object)), op);
    if (!r) return std::nullopt;
    ResourceMeter& meter = ctx.machine.meter;
    if (meter.stop_reason() || meter.cpu_used() > meter.limits().cpu || r->second > meter.limits().cpu - meter.cpu_used())
        return std::nullopt;
    expect(meter.charge_cpu(r->second), "a work charge found room for is made");
    return r->first;
}

PyResult<Value> compare_operation(RuntimeContext& ctx, std::uint8_t op, Value a, Value b) {
    using C = CompareOperator;
    Heap& heap = ctx.heap;
    C c = C(op);
    heap.push_root(a), heap.push_root(b);
    switch (c) {
        case C::Is: return Value::from_bool(a == b);
        case C::IsNot: return Value::from_bool(a != b);
        case C::In:
        case C::NotIn: {
            TRY_ASSIGN(r, contains(ctx, b, a));
            return Value::from_bool(c == C::In ? r : !r);
        }
        default: break;
    }
    // A numpy scalar held in its value with another or a small number: its comparison operator,
    // as its kind's step, with its scratch arrays left rooted as the operator leaves them.
    if (a.is_registered() || b.is_registered()) {
        ScratchArraysStep step;
        if (numpy_scalar_comparison_step(op, a, b, step) && charge_rooted_scratch_arrays(ctx, step)) return step.result;
    }
    // Two plain instances of program classes: only their special methods can answer, and none of
    // the kinds tried below is such an instance. `==` and `!=` of classes that define no equality
    // answer by identity.
    if (a.is_object() && b.is_object()) {
        const HeapSlot* sa = heap.get_if_object(a);
        const HeapSlot* sb = heap.get_if_object(b);
        if (sa && sb && sa->kind() == HeapObjectKind::Object && sb->kind() == HeapObjectKind::Object) {
            const bool equality = c == C::Eq || c == C::NotEq;
            if (equality)
                if (const std::optional<Value> same = plain_instances_identity(ctx, op, a, b, sa, sb)) return *same;
            TRY_ASSIGN(dunder, compare_dunder(ctx, op, a, b));
            if (dunder) return *dunder;
            return compare_fallback(ctx, op, a, b);
        }
    }
    // Two exact tuples of identical items, ints or exact texts: `==` answered in one walk with
    // the units the item loop below charges, when the meter has room for them all.
    if ((c == C::Eq || c == C::NotEq) && a.is_object() && b.is_object())
        if (const std::optional<bool> quick = quick_tuples_equal(ctx, a, b)) return Value::from_bool(*quick == (c == C::Eq));
    auto order = [&](int cmp) {
        switch (c) {
            case C::Eq: return cmp == 0;
            case C::NotEq: return cmp != 0;
            case C::Lt: return cmp < 0;
            case C::LtE: return cmp <= 0;
            case C::Gt: return cmp > 0;
            default: return cmp >= 0;
        }
    };
    if (c != C::Eq && c != C::NotEq && a.is_object() && b.is_object()) {
        // The order of two plain sets: none of the kinds below, straight to their slots. The
        // left one's comparison slot, which the slots ask first, answers every order of two
        // plain sets: it is called at once.
        const HeapSlot* sa = plain_set_slot(heap, a);
        const HeapSlot* sb = sa ? plain_set_slot(heap, b) : nullptr;
        if (sb) return plain_sets_order(ctx, op, a, b, sa, sb);
    }
    if (a.is_int() && b.is_int()) {
        // Two inline ints: the number path's exact order, read directly.
        const std::int64_t x = a.as_int(), y = b.as_int();
        return Value::from_bool(order(x < y ? -1 : x > y ? 1 : 0));
    }
    if ((a.is_int() || a.is_object()) && (b.is_int() || b.is_object())) {
        // Ints with heap ints of the int type itself: no text, no subclass, the number path's order.
        const auto plain_int = [&](const Value& v) {
            if (v.is_int()) return true;
            const HeapSlot* s = heap.get_if_object(v);
            return s && s->kind() == HeapObjectKind::BigInt && s->type_id == type_id(BuiltinType::Int);
        };
        if (plain_int(a) && plain_int(b))
            return Value::from_bool(order(*numeric_view_compare(py_numeric_view(heap, a), py_numeric_view(heap, b))));
    }
    if (a.is_inline_str() && b.is_inline_str()) {
        // Two inline strs (exact strs, no numbers): the text path's charge and order.
        const std::string_view x = a.inline_str(), y = b.inline_str();
        TRY_DO(python_charge_work(ctx.machine.meter, std::min(x.size(), y.size()) / 16 + 1));
        return Value::from_bool(order(x.compare(y)));
    }
    if (std::string_view x, y; (a.is_object() || b.is_object()) && exact_texts(heap, a, b, x, y)) {
        // Two exact strs or two exact bytes: the text path's charge and order.
        TRY_DO(python_charge_work(ctx.machine.meter, std::min(x.size(), y.size()) / 16 + 1));
        return Value::from_bool(order(x.compare(y)));
    }
    const HeapSlot* sa = heap.get_if_object(a);
    const HeapSlot* sb = heap.get_if_object(b);
    // Two lists or two tuples of the builtin types are neither numbers nor texts nor bytes, and
    // no subclass answers for them: their items are compared below.
    const bool sequences = sa && sb && sa->kind() == sb->kind() &&
                           (sa->kind() == HeapObjectKind::List || sa->kind() == HeapObjectKind::Tuple) &&
                           !builtin_subclass_instance(sa) && !builtin_subclass_instance(sb);
    if (!sequences && is_number(heap, a) && is_number(heap, b)) {
        if (builtin_subclass_instance(sa) || builtin_subclass_instance(sb)) {
            TRY_ASSIGN(dunder, compare_dunder(ctx, op, a, b));
            if (dunder) return *dunder;
        }
        // Exact order of integers of any size and floats; a NaN is unordered.
        const auto cmp = numeric_view_compare(py_numeric_view(heap, a), py_numeric_view(heap, b));
        if (!cmp) return Value::from_bool(c == C::NotEq);
        return Value::from_bool(order(*cmp));
    }
    // Complex numbers, with each other or with ints and floats: equal or not, and unordered.
    const auto is_complex = [](const HeapSlot* s) { return s && s->kind() == HeapObjectKind::Complex; };
    if (!sequences && (is_complex(sa) || is_complex(sb)) && (is_complex(sa) || is_number(heap, a)) &&
        (is_complex(sb) || is_number(heap, b))) {
        if (builtin_subclass_instance(sa) || builtin_subclass_instance(sb)) {
            TRY_ASSIGN(dunder, compare_dunder(ctx, op, a, b));
            if (dunder) return *dunder;
        }
        if (c != C::Eq && c != C::NotEq) return compare_fallback(ctx, op, a, b);
        const bool equal = numeric_view_eq(py_numeric_view(heap, a), py_numeric_view(heap, b));
        return Value::from_bool(equal == (c == C::Eq));
    }
    if (!sequences && is_str(heap, a) && is_str(heap, b)) {
        if (!is_exact_str(heap, a) || !is_exact_str(heap, b)) {
            TRY_ASSIGN(dunder, compare_dunder(ctx, op, a, b));
            if (dunder) return *dunder;
        }
        std::string_view x = str_of(heap, a), y = str_of(heap, b);
        TRY_DO(python_charge_work(ctx.machine.meter, std::min(x.size(), y.size()) / 16 + 1));
        int cmp = x.compare(y);
        return Value::from_bool(order(cmp));
    }
    if (!sequences) {
        // A text's special method may have run program code since they were read.
        sa = heap.get_if_object(a);
        sb = heap.get_if_object(b);
    }
    if (!sequences && (builtin_subclass_instance(sa) || builtin_subclass_instance(sb))) {
        TRY_ASSIGN(dunder, compare_dunder(ctx, op, a, b));
        if (dunder) return *dunder;
        sa = heap.get_if_object(a), sb = heap.get_if_object(b);
    }
    auto is_bytes = [](const HeapSlot* s) {
        return s && (s->kind() == HeapObjectKind::Bytes || s->kind() == HeapObjectKind::ByteArray);
    };
    if (!sequences && is_bytes(sa) && is_bytes(sb)) {
        EngineRuntime rt(ctx);
        TRY_ASSIGN(r, bytes_compare(rt, a, b, op));
        if (r) return Value::from_bool(*r);
    }
    if (sa && sb && sa->kind() == sb->kind() &&
        (sa->kind() == HeapObjectKind::List || sa->kind() == HeapObjectKind::Tuple)) {
        const NestingLevel level(ctx.exec.comparison_depth, ExecState::kMaxNestedComparisons);
        if (!level.entered()) return fail(comparison_too_deep());
        // In place, one unit per pair of items compared, charged before the pair that calls
        // further comparison: the items are read afresh after every such call, which may run
        // program code that changes either sequence.
        const std::size_t roots = heap.root_depth();
        std::size_t i = 0;
        for (;;) {
            const SequenceItems x = *sequence_items(heap.get_if_object(a)->object);
            const SequenceItems y = *sequence_items(heap.get_if_object(b)->object);
            const std::size_t n = std::min(x.size(), y.size());
            const std::size_t end = std::min(n, i + kComparedPairsPerCharge);
            std::size_t j = i;
            while (j < end && x[j] == y[j]) ++j;
            TRY_DO(python_charge_work(ctx.machine.meter, j - i + (j < end)));
            if (j >= n) {
                int cmp = x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
                return Value::from_bool(order(cmp));
            }
            i = j;
            if (j == end) continue;
            const Value xi = x[i], yi = y[i];
            heap.push_root(xi), heap.push_root(yi);
            TRY_ASSIGN(eq, nested_values_equal(ctx, xi, yi));
            if (!eq) {
                if (c == C::Eq) return Value::from_bool(false);
                if (c == C::NotEq) return Value::from_bool(true);
                return compare_operation(ctx, op, xi, yi);
            }
            heap.truncate_roots(roots, ctx.machine.meter);
            ++i;
        }
    }
    if (sa && sb && (c == C::Eq || c == C::NotEq)) {
        // Dicts, namespaces and sets compare their values, which may be dicts in turn.
        const NestingLevel level(ctx.exec.comparison_depth, ExecState::kMaxNestedComparisons);
        if (!level.entered()) return fail(comparison_too_deep());
        HeapObject& oa = const_cast<HeapObject&>(sa->object);
        HeapObject& ob = const_cast<HeapObject&>(sb->object);
        if (DictTable* ta = dict_table_of(oa); ta && dict_table_of(ob)) {
            if (ta->live_count != dict_table_of(ob)->live_count) return Value::from_bool(c == C::NotEq);
            // The copy of the entries, then each entry: its lookup and the comparison of its value.
            TRY_DO(python_charge_work(ctx.machine.meter, ta->live_count / 16));
            std::vector<std::pair<Value, Value>> items;
            ta->for_each_live([&](const DictSlot& s) { items.emplace_back(s.key, s.value); });
            for (const auto& [k, v] : items) {
                TRY_DO(python_charge_work(ctx.machine.meter, 2));
                TRY_ASSIGN(other, dict_lookup(ctx, b, k));
                if (!other) return Value::from_bool(c == C::NotEq);
                TRY_ASSIGN(eq, nested_values_equal(ctx, v, *other));
                if (!eq) return Value::from_bool(c == C::NotEq);
            }
            return Value::from_bool(c == C::Eq);
        }
        // An instance's __dict__ against a dict or another one: the same pairs.
        auto mapping = [](HeapObject& o, HeapObjectKind k) { return k == HeapObjectKind::NamespaceDict || dict_table_of(o); };
        if ((sa->kind() == HeapObjectKind::NamespaceDict || sb->kind() == HeapObjectKind::NamespaceDict) &&
            mapping(oa, sa->kind()) && mapping(ob, sb->kind())) {
            EngineRuntime rt(ctx);
            TRY_ASSIGN(x, rt.mapping_items(a));
            TRY_ASSIGN(y, rt.mapping_items(b));
            if (x.size() != y.size()) return Value::from_bool(c == C::NotEq);
            TRY_DO(python_charge_work(ctx.machine.meter, sat_mul(std::uint64_t(x.size()), std::uint64_t(y.size()))));
            for (const auto& [k, v] : x) {
                bool matched = false;
                for (const auto& [k2, v2] : y) {
                    TRY_ASSIGN(same_key, nested_values_equal(ctx, k, k2));
                    if (!same_key) continue;
                    TRY_ASSIGN(same, nested_values_equal(ctx, v, v2));
                    matched = same;
                    break;
                }
                if (!matched) return Value::from_bool(c == C::NotEq);
            }
            return Value::from_bool(c == C::Eq);
        }
        if (SetTable* ta = set_table_of(oa); ta && set_table_of(ob)) {
            if (ta->live_count != set_table_of(ob)->live_count) return Value::from_bool(c == C::NotEq);
            std::vector<Value> items;
            ta->for_each_live([&](const SetSlot& s) { items.push_back(s.key); });
            for (const Value& k : items) {
                TRY_ASSIGN(in, contains(ctx, b, k));
                if (!in) return Value::from_bool(c == C::NotEq);
            }
            return Value::from_bool(c == C::Eq);
        }
    }
    return compare_by_slots(ctx, op, a, b, sa, sb);
}

// ---- subscripts ---------------------------------------------------------------------------------

// The key of a list or bytearray store or deletion: an int subclass's instance as its int value,
// another object through its __index__ (as loads read them); ints, slices and keys without
// __index__ unchanged.
PyResult<Value> sequence_store_key(RuntimeContext& ctx, Value key) {
    if (key.is_int() || key.is_bool()) return key;
    const HeapSlot* s = ctx.heap.get_if_object(key);
    if (!s || std::holds_alternative<SlicePayload>(s->object)) return key;
    const NumericView view = py_numeric_view(ctx.heap, key);
    if (view.kind == NumericView::Small) return Value::from_int(view.small);
    if (view.kind == NumericView::Big) return key;
    TRY_ASSIGN(index, py_as_index(ctx, key));
    return index ? Value::from_int(*index) : key;
}

PyStatus store_subscript(RuntimeContext& ctx, Value container, Value key, Value v) {
    Heap& heap = ctx.heap;
    const HeapSlot* slot = heap.get_if_object(container);
    if (builtin_subclass_instance(slot)) {
        Value args[2] = {key, v};
        TRY_ASSIGN(custom, call_dunder(ctx, container, DunderSlot::SetItem, args));
        if (custom) return {};
        slot = heap.get_if_object(container);
    }
    if (slot) {
        if (dict_table_of(const_cast<HeapObject&>(slot->object))) return dict_store(ctx, container, key, v);
        if (slot->kind() == HeapObjectKind::List) {
            TRY_ASSIGN(k, sequence_store_key(ctx, key));
            EngineRuntime rt(ctx);
            return list_store_subscript(rt, container, k, v);
        }
        Value args[2] = {key, v};
        TRY_ASSIGN(custom, call_dunder(ctx, container, DunderSlot::SetItem, args));
        if (custom) return {};
        if (is_native_array(heap, container)) {
            TRY_ASSIGN(stored, invoke_slot(ctx, container, DunderSlot::SetItem, {key, v}));
            if (stored) return {};
        }
        // An instance's __dict__: its mapping slot.
        if (slot->kind() == HeapObjectKind::NamespaceDict) {
            TRY_ASSIGN(mapped, call_mapping_slot(ctx, container, DunderSlot::SetItem, args));
            if (mapped) return {};
        }
        if (slot->kind() == HeapObjectKind::ByteArray) {
            TRY_ASSIGN(k, sequence_store_key(ctx, key));
            EngineRuntime rt(ctx);
            TRY_ASSIGN(done, bytearray_setitem(rt, container, k, v));
            if (done) return {};
            return fail(sequence_key_error(rt, "bytearray", key));
        }
    }
    return item_assignment_refused(ctx, container);
}

PyStatus item_assignment_refused(RuntimeContext& ctx, Value container) {
    TRY_ASSIGN(tn, type_name(ctx, container));
    return fail(PyError::type_error(fmt::format("'{}' object does not support item assignment", tn)));
}

PyStatus delete_subscript(RuntimeContext& ctx, Value container, Value key) {
    Heap& heap = ctx.heap;
    const HeapSlot* slot = heap.get_if_object(container);
    if (slot && slot->kind() == HeapObjectKind::Dict && slot->type_id == type_id(BuiltinType::Dict)) {
        // A key of a plain dict found without program code: the general lookup's charges (the
        // hash when it costs, then the candidates), then the entry removed.
        const DictTable& table = *dict_table_of(const_cast<HeapObject&>(slot->object));
        SimpleHash h;
        std::optional<SimpleFind> found;
        if (simple_hash(key, h)) found = find_simple(table, h.hash, key);
        else if (SimpleFind f; key.is_object() && tuple_key_find(ctx, table, key, h, f)) found = f;
        if (found && found->slot) {
            ResourceMeter& meter = ctx.machine.meter;
            if ((h.charged && !meter.charge_cpu(h.units)) || !meter.charge_cpu(found->compared))
                return fail(PyError::unsupported(std::string(kResourceLimitText)));
            dict_remove_slot(heap, meter, container, *found->slot);
            return {};
        }
    }
    if (builtin_subclass_instance(slot)) {
        TRY_ASSIGN(custom, call_dunder(ctx, container, DunderSlot::DeleteItem, std::span<const Value>(&key, 1)));
        if (custom) return {};
        slot = heap.get_if_object(container);
    }
    if (slot) {
        auto key_error = [&]() -> PyStatus {
            std::vector<Value> args{key};
            TRY_ASSIGN(e, new_exception(interp(ctx), ctx.machine.meter, "KeyError", std::move(args)));
            ctx.exec.pending_exception = e;
            return fail(PyError::raised());
        };
        if (dict_table_of(const_cast<HeapObject&>(slot->object))) {
            EngineKeys keys(ctx);
            TRY_ASSIGN(found, dict_lookup_entry(heap, ctx.machine.meter, keys, container, key));
            if (!found.slot) return key_error();
            dict_remove_slot(heap, ctx.machine.meter, container, *found.slot);
            return {};
        }
        // A namespace's mapping (globals(), an instance's __dict__).
        if (slot->kind() == HeapObjectKind::NamespaceDict) {
            EngineRuntime rt(ctx);
            TRY_ASSIGN(removed, rt.dict_remove(container, key));
            if (!removed) return key_error();
            return {};
        }
        if (slot->kind() == HeapObjectKind::List) {
            TRY_ASSIGN(k, sequence_store_key(ctx, key));
            EngineRuntime rt(ctx);
            return list_delete_subscript(rt, container, k);
        }
        if (slot->kind() == HeapObjectKind::ByteArray) {
            TRY_ASSIGN(k, sequence_store_key(ctx, key));
            EngineRuntime rt(ctx);
            TRY_ASSIGN(done, bytearray_delitem(rt, container, k));
            if (done) return {};
            return fail(sequence_key_error(rt, "bytearray", key));
        }
        TRY_ASSIGN(custom, call_dunder(ctx, container, DunderSlot::DeleteItem, std::span<const Value>(&key, 1)));
        if (custom) return {};
    }
    return fail(PyError::type_error("object does not support item deletion"));
}

// ---- text ---------------------------------------------------------------------------------------

// repr() of any value: the representation protocol (its cycle marks and depth limit included).
PyResult<std::string> repr_text(RuntimeContext& ctx, Value v) {
    if (v.is_int()) return int_decimal(v.as_int());
    // A heap int of the int type itself: the builtin form, which the protocol reaches after
    // finding no __repr__ of a program and no container.
    if (const HeapSlot* s = ctx.heap.get_if_object(v); s && s->kind() == HeapObjectKind::BigInt && s->type_id == type_id(BuiltinType::Int))
        return int_text(ctx, *std::get<BigIntPayload>(s->object).value);
    return py_repr(ctx, v);
}

PyResult<std::string> str_text(RuntimeContext& ctx, Value v) {
    Heap& heap = ctx.heap;
    const HeapSlot* slot = heap.get_if_object(v);
    // An instance of a program class, a subclass of str, int, list, ... too, answers through its
    // class's __str__ first.
    const bool program = slot && slot->type_id >= kFirstProgramType;
    if (!program && is_str(heap, v)) return std::string(str_of(heap, v));
    if (v.is_int()) return int_decimal(v.as_int());
    if (slot && (program || slot->kind() == HeapObjectKind::Object || slot->kind() == HeapObjectKind::Exception)) {
        TRY_ASSIGN(custom, call_dunder(ctx, v, DunderSlot::String, {}));
        if (custom) {
            TRY_ASSIGN(text, str_view(heap, *custom));
            if (!text) return fail(PyError::type_error("__str__ returned non-string"));
            return std::string(*text);
        }
        TRY_ASSIGN(member, enum_member_text(ctx, v, DunderSlot::String));
        if (member) return std::move(*member);
        if (slot->kind() == HeapObjectKind::Exception) return exception_str_text(ctx, v);
        if (is_str(heap, v)) return std::string(str_of(heap, v));
    }
    // Values of registered kinds (numpy scalars, dtypes) answer through their __str__ slot.
    if (v.is_registered() || (slot && slot->kind() == HeapObjectKind::Registered) || is_native_array(heap, v))
        return py_str(ctx, v);
    return repr_text(ctx, v);
}

PyResult<Value> format_field(RuntimeContext& ctx, Value v, std::int32_t conversion, std::string_view spec, bool braces_refused) {
    // The spec is paid for before any text is made: its largest number and its length.
    std::uint64_t largest = 0, run = 0;
    bool in_digits = false, nested = false;
    for (char c : spec) {
        nested |= c == '{' || c == '}';
        if (c >= '0' && c <= '9') {
            std::uint64_t next;
            if (!in_digits) run = 0;
            if (__builtin_mul_overflow(run, 10, &next) || __builtin_add_overflow(next, std::uint64_t(c - '0'), &run))
                run = std::numeric_limits<std::uint64_t>::max();
            in_digits = true;
            largest = std::max(largest, run);
        } else {
            in_digits = false;
        }
    }
    TRY_DO(python_charge_work(ctx.machine.meter, std::max<std::uint64_t>(largest, spec.size())));
    std::uint64_t native = largest > std::numeric_limits<std::uint64_t>::max() / 2 - spec.size()
                               ? std::numeric_limits<std::uint64_t>::max()
                               : 2 * (largest + spec.size());
    if (native) {
        TRY_DO(ctx.heap.reserve_memory(native, nullptr, ctx.roots, ctx.machine.meter));
        ctx.heap.record_native_charge(native);
    }
    if (nested && braces_refused) return fail(PyError::unsupported("nested f-string format specifications are not implemented"));
    if (conversion == 'r' || conversion == 'a' || conversion == 's') {
        PyResult<std::string> t = conversion == 's' ? str_text(ctx, v) : repr_text(ctx, v);
        if (!t) return fail(std::move(t.error()));
        if (conversion == 'a') *t = ascii_escaped_repr(*t);
        if (spec.empty()) return make_str(ctx, std::move(*t));
        TRY_ASSIGN(s, make_str(ctx, std::move(*t)));
        TRY_ASSIGN(text, format_with_spec(ctx, s, spec));
        return make_str(ctx, std::move(text));
    }
    if (conversion != -1)
        return fail(PyError::unsupported(fmt::format("unsupported f-string conversion !{}", char(conversion))));
    // An int or a float with format options short enough to be an inline str: the number formatter of
    // their __format__ slot, called directly with the slot's charges and allocations (its result,
    // then the field's copy of it).
    if ((v.is_int() || v.is_float()) && spec.size() <= kMaxInlineStr) {
        if (spec.empty()) {
            if (v.is_int()) {
                if (const Value text = inline_int_text(v.as_int()); text.is_present()) return text;
            }
            TRY_ASSIGN(t, str_text(ctx, v));
            return make_str(ctx, std::move(t));
        }
        MeterCharges charges(NumberEnv{ctx.heap, ctx.machine.meter, ctx.roots});
        using namespace std::string_view_literals;
        TRY_ASSIGN(text, py_format_builtin(ctx.heap, charges, v, spec, v.is_int() ? "int"sv : "float"sv));
        if (text.size() <= kMaxInlineStr) return Value::try_inline_str(text);
        TRY_DO(make_str(ctx, text));
        return make_str(ctx, std::move(text));
    }
    // A str of the builtin type with format options: its slot's text formatter, called directly
    // as above (no program class can give it a __format__ of its own).
    if (!spec.empty() && spec.size() <= kMaxInlineStr && is_builtin_str(ctx.heap, v)) {
        MeterCharges charges(NumberEnv{ctx.heap, ctx.machine.meter, ctx.roots});
        using namespace std::string_view_literals;
        TRY_ASSIGN(text, py_format_builtin(ctx.heap, charges, v, spec, "str"sv));
        if (text.size() <= kMaxInlineStr) return Value::try_inline_str(text);
        TRY_DO(make_str(ctx, text));
        return make_str(ctx, std::move(text));
    }
    // A str of the builtin type with no format options is its own text (no program class can
    // give it a __format__ of its own, and the lookup below finds none without a charge).
    if (spec.empty() && is_builtin_str(ctx.heap, v)) return v;
    // A registered number that formats as the number it holds, with no format options.
    if (spec.empty() && registered_formats_as_number(ctx.heap, v)) {
        MeterCharges charges(NumberEnv{ctx.heap, ctx.machine.meter, ctx.roots});
        using namespace std::string_view_literals;
        TRY_ASSIGN(text, py_format_builtin(ctx.heap, charges, v, spec, "float"sv));
        return make_str(ctx, std::move(text));
    }
    // A program class's __format__ decides its own text.
    TRY_ASSIGN(spec_value, make_str(ctx, std::string(spec)));
    TRY_ASSIGN(custom, call_dunder(ctx, v, DunderSlot::Format, std::span<const Value>(&spec_value, 1)));
    if (custom) {
        if (!is_str(ctx.heap, *custom)) return fail(PyError::type_error("__format__ must return a str"));
        return *custom;
    }
    if (spec.empty()) {
        // With no options a str formats as str() gives it: a subclass's own __str__ decides.
        if (is_builtin_str(ctx.heap, v)) return v;
        if (is_str(ctx.heap, v)) {
            TRY_ASSIGN(own_str, class_dunder_of(ctx, v, DunderSlot::String));
            if (!own_str) return v;
        }
        TRY_ASSIGN(t, str_text(ctx, v));
        return make_str(ctx, std::move(t));
    }
    TRY_ASSIGN(t, format_with_spec(ctx, v, spec));
    return make_str(ctx, std::move(t));
}

}  // namespace tw::py::vm
