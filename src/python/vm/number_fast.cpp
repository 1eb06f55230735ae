/*
 * Compares ints when at least one is a heap int, reducing the pair to one three-way sign that the
 * operator then tests, and wraps the inline small-number arithmetic as an ordinary call.
 */
#include "python/vm/number_fast.h"

#include "python/front/ast.h"
#include "python/heap/heap.h"

namespace tw::py::vm {

namespace {

// The digits of a heap int of the int type itself (no subclass), else null.
[[gnu::always_inline]] inline mpz_srcptr plain_heap_int(const Heap& heap, Value v) {
    const HeapSlot* s = heap.get_if_object(v);
    if (!s || s->kind() != HeapObjectKind::BigInt || s->type_id != type_id(BuiltinType::Int)) return nullptr;
    return std::get<BigIntPayload>(s->object).value->get();
}

}  // namespace

bool plain_int_compare(const Heap& heap, std::uint8_t op, Value a, Value b, bool& out) {
    // Two inline ints are refused here, so past the checks below at least one of x and y is
    // non-null.
    if (op > std::uint8_t(CompareOperator::GtE) || (a.is_int() && b.is_int())) return false;
    const mpz_srcptr x = a.is_int() ? nullptr : plain_heap_int(heap, a);
    if (!x && !a.is_int()) return false;
    const mpz_srcptr y = b.is_int() ? nullptr : plain_heap_int(heap, b);
    if (!y && !b.is_int()) return false;
    int c;
    // GMP takes the big number first, so an inline left operand needs the sign flipped: for 5 <
    // 2**70, mpz_cmp_si is positive, c negative and Lt true.
    if (x && y) c = mpz_cmp(x, y);
    else if (x) c = mpz_cmp_si(x, long(b.as_int()));
    else c = -mpz_cmp_si(y, long(a.as_int()));
    switch (CompareOperator(op)) {
        case CompareOperator::Eq: out = c == 0; break;
        case CompareOperator::NotEq: out = c != 0; break;
        case CompareOperator::Lt: out = c < 0; break;
        case CompareOperator::LtE: out = c <= 0; break;
        case CompareOperator::Gt: out = c > 0; break;
        default: out = c >= 0; break;
    }
    return true;
}

[[gnu::noinline]] bool number_fast_call(std::uint8_t op, Value a, Value b, Value& out) {
    const std::optional<Value> r = number_fast(op, a, b);
    // On failure `out` keeps its old value.
    if (!r) return false;
    out = *r;
    return true;
}

}  // namespace tw::py::vm
