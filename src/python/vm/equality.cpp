// Equality of builtin values without program code, and live item reads of lists and tuples.
#include "python/vm/equality.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "kernel/machine.h"
#include "python/front/definitions.h"
#include "python/heap/bigint.h"
#include "python/heap/heap.h"
#include "python/number/hash.h"
#include "python/types/hash_values.h"
#include "python/vm/comparison.h"
#include "python/vm/engine.h"
#include "python/vm/iteration.h"
#include "python/vm/subscript_fast.h"
#include "python/vm/try.h"

namespace tw::py::vm {

namespace {

bool is_real(const NumericView& v) {
    return v.kind == NumericView::Small || v.kind == NumericView::Big || v.kind == NumericView::U64 ||
           v.kind == NumericView::Float;
}

void to_mpz(const NumericView& v, mpz_t out) {
    if (v.kind == NumericView::Big) mpz_set(out, v.big->get());
    else if (v.kind == NumericView::U64) mpz_set_ui(out, v.u64);
    else mpz_set_si(out, v.small);
}

// A real number against another: integers exactly, a float only when it is integral.
bool real_eq(const NumericView& a, const NumericView& b) {
    if (a.kind == NumericView::Float && b.kind == NumericView::Float) return a.real == b.real;
    if (a.kind == NumericView::Small && b.kind == NumericView::Small) return a.small == b.small;
    if (a.kind == NumericView::Float || b.kind == NumericView::Float) {
        const double d = a.kind == NumericView::Float ? a.real : b.real;
        const NumericView& i = a.kind == NumericView::Float ? b : a;
        if (!std::isfinite(d) || std::trunc(d) != d) return false;
        mpz_t x, y;
        mpz_init(x), mpz_init(y);
        to_mpz(i, x);
        mpz_set_d(y, d);  // exact: d is integral
        bool eq = mpz_cmp(x, y) == 0;
        mpz_clear(x), mpz_clear(y);
        return eq;
    }
    mpz_t x, y;
    mpz_init(x), mpz_init(y);
    to_mpz(a, x), to_mpz(b, y);
    bool eq = mpz_cmp(x, y) == 0;
    mpz_clear(x), mpz_clear(y);
    return eq;
}

std::optional<SequenceItems> list_or_tuple(const Heap& heap, Value v) {
    const HeapSlot* s = heap.get_if_object(v);
    if (!s || (s->kind() != HeapObjectKind::List && s->kind() != HeapObjectKind::Tuple)) return std::nullopt;
    return sequence_items(s->object);
}

}  // namespace

bool exact_texts(const Heap& heap, const Value& x, const Value& y, std::string_view& a, std::string_view& b) {
    if (x.is_inline_str() && y.is_inline_str()) {
        a = x.inline_str(), b = y.inline_str();
        return true;
    }
    std::optional<ExactText> tx, ty;
    if (x.is_inline_str()) tx = ExactText{x.inline_str(), false};
    else if (!(tx = exact_text(heap, x))) return false;
    if (y.is_inline_str()) ty = ExactText{y.inline_str(), false};
    else if (!(ty = exact_text(heap, y))) return false;
    if (tx->bytes != ty->bytes) return false;
    a = tx->text, b = ty->text;
    return true;
}

PyResult<std::optional<Value>> sequence_get_item(RuntimeContext& ctx, Value seq, std::uint64_t index) {
    const std::optional<SequenceItems> items = list_or_tuple(ctx.heap, seq);
    if (!items) return fail(PyError::unsupported("sequence handle changed object kind"));
    if (index >= items->size()) return std::optional<Value>();
    Value v = (*items)[index];
    ctx.heap.push_root(v);
    return std::optional(v);
}

bool numeric_view_eq(const NumericView& a, const NumericView& b) {
    if (is_real(a) && is_real(b)) return real_eq(a, b);
    auto parts = [](const NumericView& v) -> std::optional<std::pair<NumericView, double>> {
        if (v.kind == NumericView::Complex) {
            NumericView re;
            re.kind = NumericView::Float;
            re.real = v.real;
            return std::pair{re, v.imag};
        }
        if (is_real(v)) return std::pair{v, 0.0};
        return std::nullopt;
    };
    auto pa = parts(a), pb = parts(b);
    if (!pa || !pb) return false;
    return pa->second == pb->second && real_eq(pa->first, pb->first);
}

Equality builtin_scalar_equal(const Heap& heap, Value a, Value b) {
    auto of = [](bool eq) { return eq ? Equality::True : Equality::False; };
    NumericView x = py_numeric_view(heap, a), y = py_numeric_view(heap, b);
    if (x.kind != NumericView::None && y.kind != NumericView::None) return of(numeric_view_eq(x, y));
    if (a.is_none() || b.is_none()) return of(a.is_none() && b.is_none());
    auto sa = str_view(heap, a), sb = str_view(heap, b);
    if (sa && sb && *sa && *sb) return of(**sa == **sb);
    if (a.is_native() && b.is_native()) {
        auto da = decode_native_handle(a), db = decode_native_handle(b);
        if (!da || !db) return Equality::Undecided;
        return of(*da == *db);
    }
    return Equality::Undecided;
}

PyResult<bool> sequence_items_equal(RuntimeContext& ctx, std::span<const Value> a, std::span<const Value> b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (values_identical(a[i], b[i])) continue;
        TRY_ASSIGN(eq, builtin_values_equal(ctx, a[i], b[i]));
        if (!eq) return false;
    }
    return true;
}

PyResult<bool> builtin_values_equal(RuntimeContext& ctx, Value a, Value b) {
    switch (builtin_scalar_equal(ctx.heap, a, b)) {
        case Equality::True: return true;
        case Equality::False: return false;
        case Equality::Undecided: break;
    }
    const HeapSlot* x = ctx.heap.get_if_object(a);
    const HeapSlot* y = ctx.heap.get_if_object(b);
    if (x && y && x->kind() == y->kind()) {
        if (x->kind() == HeapObjectKind::List || x->kind() == HeapObjectKind::Tuple) {
            std::vector<Value> xs = sequence_items(x->object)->to_vector(), ys = sequence_items(y->object)->to_vector();
            for (const Value& v : xs) ctx.heap.push_root(v);
            for (const Value& v : ys) ctx.heap.push_root(v);
            TRY_DO(python_charge_work(ctx.machine.meter, std::min(xs.size(), ys.size()) + 1));
            return sequence_items_equal(ctx, xs, ys);
        }
        if (x->kind() == HeapObjectKind::Range) {
            const RangePayload& r = std::get<RangePayload>(x->object);
            const RangePayload& s = std::get<RangePayload>(y->object);
            const std::uint64_t n = range_items(r), m = range_items(s);
            if (n != m) return false;
            if (n == 0) return true;
            if (r.start != s.start) return false;
            return n == 1 || r.step == s.step;
        }
    }
    return values_identical(a, b);
}

namespace {

const TupleItems* exact_tuple_items(const Heap& heap, Value v) {
    const HeapSlot* s = heap.get_if_object(v);
    if (!s || s->kind() != HeapObjectKind::Tuple || s->type_id != type_id(BuiltinType::Tuple)) return nullptr;
    return &std::get<TuplePayload>(s->object).items;
}

// Whether two texts hold the same bytes: short ones (the items of pairs of bytes) compared in
// line, longer ones by the library.
[[gnu::always_inline]] inline bool same_bytes(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    if (a.size() > 16) return std::memcmp(a.data(), b.data(), a.size()) == 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// The bytes of an exact bytes read straight from its slot (the items of pairs of bytes); null
// for any other value.
[[gnu::always_inline]] inline const std::string* exact_bytes_text(const Heap& heap, Value v) {
    const HeapSlot* o = heap.get_if_object(v);
    if (!o || o->type_id != type_id(BuiltinType::Bytes)) return nullptr;
    const auto* b = std::get_if<BytesPayload>(&o->object);
    return b ? &b->bytes : nullptr;
}

// The units of `==` of two texts of a kind other than two exact bytes, added to `units`: 1 when
// they hold the same text, 0 when not, -1 when they are not two exact texts of one kind.
[[gnu::noinline]] int other_texts_equality(const Heap& heap, Value x, Value y, std::uint64_t& units) {
    std::string_view a, b;
    if (!exact_texts(heap, x, y, a, b)) return -1;
    units += std::min(a.size(), b.size()) / 16 + 1;
    return same_bytes(a, b) ? 1 : 0;
}

// The items of two exact tuples compared as `==` compares them.
[[gnu::always_inline]] inline std::optional<TupleEquality> items_equality(const Heap& heap, std::span<const Value> x,
                                                                          std::span<const Value> y) {
    const std::size_t n = std::min(x.size(), y.size());
    // One unit per pair looked at, and for two texts compared one more per 16 bytes of the
    // shorter and one for the comparison.
    std::uint64_t units = 0;
    for (std::size_t j = 0; j < n; ++j) {
        const Value xi = x[j], yi = y[j];
        ++units;
        if (xi == yi) continue;
        if (xi.is_int() && yi.is_int()) return TupleEquality{false, units};
        const std::string* bx = exact_bytes_text(heap, xi);
        const std::string* by = bx ? exact_bytes_text(heap, yi) : nullptr;
        if (by) [[likely]] {
            units += std::min(bx->size(), by->size()) / 16 + 1;
            if (!same_bytes(*bx, *by)) return TupleEquality{false, units};
            continue;
        }
        const int same = other_texts_equality(heap, xi, yi, units);
        if (same < 0) return std::nullopt;
        if (same == 0) return TupleEquality{false, units};
    }
    return TupleEquality{x.size() == y.size(), units};
}

}  // namespace

std::optional<TupleEquality> exact_tuples_equality(const Heap& heap, Value a, Value b) {
    const TupleItems* x = exact_tuple_items(heap, a);
    const TupleItems* y = x ? exact_tuple_items(heap, b) : nullptr;
    if (!y) return std::nullopt;
    return items_equality(heap, *x, *y);
}

std::optional<TupleEquality> exact_tuple_items_equality(const Heap& heap, std::span<const Value> a, Value b) {
    const TupleItems* y = exact_tuple_items(heap, b);
    if (!y) return std::nullopt;
    return items_equality(heap, a, *y);
}

std::optional<bool> quick_tuples_equal(RuntimeContext& ctx, Value a, Value b) {
    // `==` of two sequences refuses past 1000 nested comparisons.
    if (ctx.exec.comparison_depth >= ExecState::kMaxNestedComparisons) return std::nullopt;
    const std::optional<TupleEquality> e = exact_tuples_equality(ctx.heap, a, b);
    ResourceMeter& meter = ctx.machine.meter;
    if (!e || !meter.has_room(e->units, 0)) return std::nullopt;
    meter.charge_with_room(e->units, 0);
    ctx.heap.push_root(a), ctx.heap.push_root(b);
    return e->equal;
}

namespace {

// Nested tuples deeper than this, or longer than one charge's worth of pairs, take `==` itself.
constexpr std::uint32_t kTreeEqualityDepth = 32;
constexpr std::size_t kTreeEqualityItems = 256;

// The walk of `quick_tree_equal`: `==` of two tuples as `compare_operation` answers it, item by
// item, with the units it charges added up. Each answer is 1 (equal), 0 (unequal) or -1 (left to
// the general comparison).
struct TreeEqualityWalk {
    RuntimeContext& ctx;
    std::uint64_t units = 0;
    std::array<TypeId, 4> plain_types{};
    std::size_t plain_count = 0;

    // Whether `==` on an instance of the type reaches the item comparison with no program code
    // run: tuple itself, and a program's tuple subclass whose classes define no __eq__.
    bool plain_tuple_type(TypeId id) {
        if (id == type_id(BuiltinType::Tuple)) return true;
        for (std::size_t i = 0; i < plain_count; ++i)
            if (plain_types[i] == id) return true;
        const Interpreter& in = interp(ctx);
        auto rec = in.types.get(id);
        if (!rec || (*rec)->origin != TypeOrigin::Program || (*rec)->class_value.is_absent()) return false;
        auto eq = class_lookup(ctx, (*rec)->class_value, in.types.dunder_symbols()[std::size_t(DunderSlot::Equal)]);
        if (!eq || *eq) return false;
        if (plain_count < plain_types.size()) plain_types[plain_count++] = id;
        return true;
    }

    // `==` of two values that are not the same value.
    int pair(Value x, Value y, std::uint32_t depth) {
        if (x.is_int() && y.is_int()) return x.as_int() == y.as_int();
        if (x.is_inline_str() && y.is_inline_str()) {
            const std::string_view a = x.inline_str(), b = y.inline_str();
            units += std::min(a.size(), b.size()) / 16 + 1;
            return a == b;
        }
        if (x.is_float() && y.is_float()) return x.as_float() == y.as_float();
        const HeapSlot* sx = ctx.heap.get_if_object(x);
        const HeapSlot* sy = ctx.heap.get_if_object(y);
        if (!sx || !sy) return -1;
        const auto str = type_id(BuiltinType::String);
        if (sx->type_id == str && sy->type_id == str) {
            const HeapStr* a = std::get_if<HeapStr>(&sx->object);
            const HeapStr* b = std::get_if<HeapStr>(&sy->object);
            if (!a || !b) return -1;
            units += std::min(a->text.size(), b->text.size()) / 16 + 1;
            return a->text == b->text;
        }
        if (sx->kind() != HeapObjectKind::Tuple || sy->kind() != HeapObjectKind::Tuple) return -1;
        return tuples(*sx, *sy, depth + 1);
    }

    // The item loop of `==` on two tuples: one unit per pair passed over and one for the pair
    // compared further, charged anew after each such pair.
    int tuples(const HeapSlot& a, const HeapSlot& b, std::uint32_t depth) {
        if (depth >= kTreeEqualityDepth || !plain_tuple_type(a.type_id) || !plain_tuple_type(b.type_id)) return -1;
        const std::span<const Value> x = std::get<TuplePayload>(a.object).items;
        const std::span<const Value> y = std::get<TuplePayload>(b.object).items;
        const std::size_t n = std::min(x.size(), y.size());
        if (n > kTreeEqualityItems) return -1;
        for (std::size_t i = 0;;) {
            std::size_t j = i;
            while (j < n && x[j] == y[j]) ++j;
            units += j - i + (j < n);
            if (j >= n) return x.size() == y.size();
            const int eq = pair(x[j], y[j], depth);
            if (eq != 1) return eq;
            i = j + 1;
        }
    }
};

// The pairs `tree_equalities` keeps; a handle is reused only after 2^28 collections have freed
// its slot, so an entry is dropped after 2^20.
constexpr unsigned kTreeEqualityBits = 16;
constexpr std::size_t kTreeEqualityEntries = std::size_t(1) << kTreeEqualityBits;
constexpr unsigned kTreeEqualityEraShift = 20;

Interpreter::TreeEqualityEntry& tree_equality_entry(Interpreter& in, Value a, Value b) {
    const std::uint64_t x = a.handle().bits() * 0x9E3779B97F4A7C15ull ^ b.handle().bits();
    return in.tree_equalities[(x * 0xC2B2AE3D27D4EB4Full) >> (64 - kTreeEqualityBits)];
}

std::uint32_t tree_equality_era(const Heap& heap) {
    return std::uint32_t(heap.young_collections() >> kTreeEqualityEraShift);
}

}  // namespace

std::optional<bool> memo_tree_equal(RuntimeContext& ctx, Value a, Value b) {
    Interpreter& in = interp(ctx);
    if (in.tree_equalities.empty() || !a.is_object() || !b.is_object() ||
        ctx.exec.comparison_depth + kTreeEqualityDepth >= ExecState::kMaxNestedComparisons)
        return std::nullopt;
    const Interpreter::TreeEqualityEntry& e = tree_equality_entry(in, a, b);
    if (e.a != a.handle().bits() || e.b != b.handle().bits() || e.epoch != in.attribute_epoch ||
        e.era != tree_equality_era(ctx.heap))
        return std::nullopt;
    const std::uint64_t units = e.units_equal >> 1;
    ResourceMeter& meter = ctx.machine.meter;
    if (!meter.has_room(units, 0)) return std::nullopt;
    meter.charge_with_room(units, 0);
    ctx.heap.push_root(a), ctx.heap.push_root(b);
    return (e.units_equal & 1) != 0;
}

namespace {

// What `memo_tree_equal` would answer for `a == b` and the units it would charge, read without
// charging: none when it would have no entry to answer from (room for the units is the caller's
// to find).
std::optional<TupleEquality> memo_tree_peek(const RuntimeContext& ctx, Value a, Value b) {
    Interpreter* in = ctx.interpreter;
    if (!in || in->tree_equalities.empty() || !a.is_object() || !b.is_object() ||
        ctx.exec.comparison_depth + kTreeEqualityDepth >= ExecState::kMaxNestedComparisons)
        return std::nullopt;
    const Interpreter::TreeEqualityEntry& e = tree_equality_entry(*in, a, b);
    if (e.a != a.handle().bits() || e.b != b.handle().bits() || e.epoch != in->attribute_epoch ||
        e.era != tree_equality_era(ctx.heap))
        return std::nullopt;
    return TupleEquality{(e.units_equal & 1) != 0, e.units_equal >> 1};
}

}  // namespace

std::optional<bool> quick_tree_equal(RuntimeContext& ctx, Value a, Value b) {
    if (ctx.exec.comparison_depth + kTreeEqualityDepth >= ExecState::kMaxNestedComparisons) return std::nullopt;
    const HeapSlot* sa = ctx.heap.get_if_object(a);
    const HeapSlot* sb = ctx.heap.get_if_object(b);
    if (!sa || !sb || sa->kind() != HeapObjectKind::Tuple || sb->kind() != HeapObjectKind::Tuple) return std::nullopt;
    TreeEqualityWalk walk{ctx};
    const int eq = walk.tuples(*sa, *sb, 0);
    if (eq >= 0 && walk.units < (std::uint64_t(1) << 31)) {
        Interpreter& in = interp(ctx);
        if (in.tree_equalities.empty()) in.tree_equalities.resize(kTreeEqualityEntries);
        Interpreter::TreeEqualityEntry& e = tree_equality_entry(in, a, b);
        e = Interpreter::TreeEqualityEntry{a.handle().bits(), b.handle().bits(), in.attribute_epoch,
                                           tree_equality_era(ctx.heap), std::uint32_t(walk.units << 1 | std::uint64_t(eq))};
    }
    ResourceMeter& meter = ctx.machine.meter;
    if (eq < 0 || !meter.has_room(walk.units, 0)) return std::nullopt;
    meter.charge_with_room(walk.units, 0);
    ctx.heap.push_root(a), ctx.heap.push_root(b);
    return eq == 1;
}

PyResult<bool> keys_equal(RuntimeContext& ctx, Value stored, Value probe) {
    const HeapSlot* s = ctx.heap.get_if_object(stored);
    if (!s || s->kind() != HeapObjectKind::Object) {
        if (const std::optional<bool> memo = memo_tree_equal(ctx, stored, probe)) return *memo;
        if (const std::optional<bool> quick = quick_tuples_equal(ctx, stored, probe)) return *quick;
        if (const std::optional<bool> tree = quick_tree_equal(ctx, stored, probe)) return *tree;
    } else {
        TRY_ASSIGN(plain, plain_instances_equal(ctx, stored, probe));
        if (plain) return *plain;
    }
    return values_equal(ctx, stored, probe);
}

bool tuple_key_find(const RuntimeContext& ctx, const DictTable& table, Value key, SimpleHash& hash,
                    SimpleFind& find) {
    const HeapSlot* const key_slot = ctx.heap.get_if_object(key);
    return key_slot && tuple_key_find(ctx, table, key, *key_slot, hash, find);
}

bool tuple_key_find(const RuntimeContext& ctx, const DictTable& table, Value key, const HeapSlot& key_object,
                    SimpleHash& hash, SimpleFind& find) {
    const HeapSlot* const key_slot = &key_object;
    const bool tuple_key = key_slot->kind() == HeapObjectKind::Tuple;
    if (const std::optional<ExactText> t = tuple_key ? std::nullopt : exact_text(ctx.heap, key)) {
        // An exact bytes or str key: its hash as hash() charges it, then one unit per candidate
        // and, for a candidate that is another text of its kind, the units of `==`.
        const std::uint64_t h = std::uint64_t(exact_text_hash(*t));
        SimpleFind r;
        bool decided = true;
        table.find_candidate(h, [&](std::uint64_t i) {
            ++r.compared;
            const Value& stored = table.slots[i].key;
            std::string_view a, b;
            if (stored == key) {
                r.slot = i;
                return true;
            }
            if (!exact_texts(ctx.heap, stored, key, a, b)) {
                decided = false;
                return true;
            }
            r.compared += std::min(a.size(), b.size()) / 16 + 1;
            if (a == b) r.slot = i;
            return a == b;
        });
        if (!decided) return false;
        hash = SimpleHash{h, str_hash_units(t->text.size()), true};
        find = r;
        return true;
    }
    if (!tuple_key) return false;
    // A hash the tree walk kept (of a nested tuple too) is what hashing the key charges and gives.
    std::optional<ImmediateTupleHash> h = kept_tuple_hash(ctx.heap, *key_slot);
    if (!h) h = immediate_tuple_hash(ctx.heap, *key_slot, key);
    if (!h) return false;
    // An exact tuple key's items, for the candidates that are exact tuples of the same items (a
    // cache's key made anew by each call, mostly): one unit a pair, as the comparison charges.
    const bool exact_key = key_slot->type_id == type_id(BuiltinType::Tuple);
    const std::span<const Value> key_items =
        exact_key ? std::span<const Value>(std::get<TuplePayload>(key_slot->object).items) : std::span<const Value>();
    const bool comparable = ctx.exec.comparison_depth < ExecState::kMaxNestedComparisons;
    SimpleFind r;
    bool decided = true;
    table.find_candidate(std::uint64_t(h->hash), [&](std::uint64_t i) {
        ++r.compared;
        const Value& stored = table.slots[i].key;
        if (stored == key) {
            r.slot = i;
            return true;
        }
        // The items of a candidate that is an exact tuple as the key is, read once.
        std::optional<std::span<const Value>> stored_items;
        if (const HeapSlot* o = ctx.heap.get_if_object(stored);
            exact_key && comparable && o && o->kind() == HeapObjectKind::Tuple &&
            o->type_id == type_id(BuiltinType::Tuple)) {
            const std::span<const Value> items = std::get<TuplePayload>(o->object).items;
            if (items.size() == key_items.size() && std::equal(items.begin(), items.end(), key_items.begin())) {
                r.compared += items.size();
                r.slot = i;
                return true;
            }
            stored_items = items;
        }
        // A pair `==` walked before answers as the comparison would, with its units.
        std::optional<TupleEquality> e = comparable ? memo_tree_peek(ctx, stored, key) : std::nullopt;
        if (!e && comparable)
            e = stored_items ? items_equality(ctx.heap, *stored_items, key_items) : exact_tuples_equality(ctx.heap, stored, key);
        if (!e) {
            decided = false;
            return true;
        }
        r.compared += e->units;
        if (e->equal) r.slot = i;
        return e->equal;
    });
    if (!decided) return false;
    hash = SimpleHash{std::uint64_t(h->hash), h->units, true};
    find = r;
    return true;
}

std::string_view binary_operator_symbol(std::uint8_t op) {
    static constexpr std::string_view kSymbols[] = {"+",  "-",  "*", "@", "** or pow()", "/", "//",
                                                    "%",  "<<", ">>", "&", "^",          "|"};
    return op < std::size(kSymbols) ? kSymbols[op] : "?";
}

}  // namespace tw::py::vm
