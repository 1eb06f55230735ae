// Expression evaluation. Every node costs one work unit; a failure is left in rt.failure and
// answered as false.
#include <fmt/format.h>

#include <cmath>

#include "base/sat.h"
#include "base/stack.h"
#include "commands/awk/eval_detail.h"
#include "commands/awk/runtime.h"
#include "kernel/syscalls.h"

namespace tw {

// The scan is charged by the size of the subject before it starts. `found` is written just on
// success.
bool awk_search(AwkRuntime& rt, const Regex& regex, std::string_view subject, bool& found) {
    if (!rt.charge_cpu(subject.size())) return false;
    auto r = regex.matches(subject);
    if (!r) return rt.fail_match(r.error());
    found = *r;
    return true;
}

// Evaluates the field operand or the subscripts of a target once and keeps the outcome in `place`.
// Reading and writing then go through `place`, so an update of $(i++) moves i a single time.
bool awk_resolve_place(AwkRuntime& rt, const AwkExpr& target, AwkPlace& place) {
    place.kind = target.kind;
    switch (target.kind) {
    case AwkExprKind::Var: place.slot = target.slot; return true;
    case AwkExprKind::Field: {
        AwkValue operand;
        if (!awk_evaluate(rt, *target.kids[0], operand)) return false;
        place.field = awk_field_index(operand);
        return true;
    }
    case AwkExprKind::Index:
        place.slot = target.slot;
        return awk_subscript_key(rt, target.kids, place.key);
    default: return rt.fail_error("assignment target is not writable");
    }
}

// Reading a missing element, or one of an array not yet made, gives the uninitialized value and
// does not create the element.
bool awk_read_place(AwkRuntime& rt, const AwkPlace& place, AwkValue& out) {
    switch (place.kind) {
    case AwkExprKind::Var: return awk_read_scalar(rt, place.slot, out);
    case AwkExprKind::Field: return awk_get_field(rt, place.field, out);
    default: {
        const AwkArray* array = rt.array(place.slot);
        if (array) {
            if (auto it = array->find(place.key); it != array->end()) {
                out = it->second;
                return true;
            }
        }
        out.set_uninit();
        return true;
    }
    }
}

bool awk_write_place(AwkRuntime& rt, const AwkPlace& place, const AwkValue& value) {
    switch (place.kind) {
    case AwkExprKind::Var: return awk_assign_scalar(rt, place.slot, value);
    // A field takes the text of the value alone, so value.text must be filled in even when the
    // value is a number.
    case AwkExprKind::Field: return awk_assign_field(rt, place.field, value.text);
    default: return awk_set_array_element(rt, place.slot, place.key, value);
    }
}

// This and awk_assign_lvalue each resolve the target anew. Calling both for one update would run
// its subscripts twice; such code should resolve a place and reuse it.
bool awk_read_lvalue(AwkRuntime& rt, const AwkExpr& target, AwkValue& out) {
    AwkPlace place;
    return awk_resolve_place(rt, target, place) && awk_read_place(rt, place, out);
}

bool awk_assign_lvalue(AwkRuntime& rt, const AwkExpr& target, const AwkValue& value) {
    AwkPlace place;
    return awk_resolve_place(rt, target, place) && awk_write_place(rt, place, value);
}

// A regular expression literal gives its source text here. awk_evaluate would instead match it
// against the record and give 1 or 0, which is of no use as a pattern.
bool awk_pattern_text(AwkRuntime& rt, const AwkExpr& e, std::string& out) {
    if (e.kind == AwkExprKind::Regex) {
        out = e.text;
        return true;
    }
    AwkValue v;
    if (!awk_evaluate(rt, e, v)) return false;
    out = std::move(v.text);
    return true;
}

namespace {

// Division and remainder by zero fail with an error, and `out` is then left untouched. std::fmod
// keeps the sign of the left operand, so -7 % 3 gives -1.
bool arithmetic(AwkRuntime& rt, AwkInfixOp op, double a, double b, double& out) {
    switch (op) {
    case AwkInfixOp::Add: out = a + b; return true;
    case AwkInfixOp::Sub: out = a - b; return true;
    case AwkInfixOp::Mul: out = a * b; return true;
    case AwkInfixOp::Div:
        if (b == 0) return rt.fail_error("division by zero");
        out = a / b;
        return true;
    case AwkInfixOp::Rem:
        if (b == 0) return rt.fail_error("division by zero");
        out = std::fmod(a, b);
        return true;
    default: out = 0; return true;
    }
}

// Set must be handled before this is called, since it would fall into the default and be taken for
// a remainder.
AwkInfixOp assign_arithmetic(AwkAssignOp op) {
    switch (op) {
    case AwkAssignOp::Add: return AwkInfixOp::Add;
    case AwkAssignOp::Sub: return AwkInfixOp::Sub;
    case AwkAssignOp::Mul: return AwkInfixOp::Mul;
    case AwkAssignOp::Div: return AwkInfixOp::Div;
    default: return AwkInfixOp::Rem;
    }
}

// The number and its text are set together. Concatenation, comparison with `in` and field
// assignment read out.text directly, so a numeric value has to carry its text.
void set_bool(AwkValue& out, bool b) {
    out.kind = AwkValueKind::Num;
    out.number = b ? 1 : 0;
    out.text.assign(b ? "1" : "0");
}

bool evaluate_infix(AwkRuntime& rt, const AwkExpr& e, AwkValue& out) {
    const auto op = static_cast<AwkInfixOp>(e.op);
    const AwkExpr& left = *e.kids[0];
    const AwkExpr& right = *e.kids[1];
    switch (op) {
    case AwkInfixOp::Or:
    case AwkInfixOp::And: {
        if (!awk_evaluate(rt, left, out)) return false;
        const bool l = awk_truthy(out);
        // The right side is skipped when the left one decides: true for Or, false for And. In both
        // cases the result equals `l`, so 0 && x gives 0 and x is not evaluated.
        if (op == AwkInfixOp::Or ? l : !l) {
            set_bool(out, l);
            return true;
        }
        if (!awk_evaluate(rt, right, out)) return false;
        set_bool(out, awk_truthy(out));
        return true;
    }
    case AwkInfixOp::Equal:
    case AwkInfixOp::NotEqual:
    case AwkInfixOp::Less:
    case AwkInfixOp::LessEqual:
    case AwkInfixOp::Greater:
    case AwkInfixOp::GreaterEqual: {
        AwkValue r;
        if (!awk_evaluate(rt, left, out) || !awk_evaluate(rt, right, r)) return false;
        bool unordered = false;
        const int c = awk_compare(out, r, unordered);
        bool result = false;
        // An unordered pair has no usable `c`; != is then true and the other five comparisons are
        // false.
        if (unordered) result = op == AwkInfixOp::NotEqual;
        else {
            switch (op) {
            case AwkInfixOp::Equal: result = c == 0; break;
            case AwkInfixOp::NotEqual: result = c != 0; break;
            case AwkInfixOp::Less: result = c < 0; break;
            case AwkInfixOp::LessEqual: result = c <= 0; break;
            case AwkInfixOp::Greater: result = c > 0; break;
            default: result = c >= 0; break;
            }
        }
        set_bool(out, result);
        return true;
    }
    case AwkInfixOp::Match:
    case AwkInfixOp::NotMatch: {
        if (!awk_evaluate(rt, left, out)) return false;
        std::string source;
        if (!awk_pattern_text(rt, right, source)) return false;
        // The regex is fetched after both operands have been evaluated, because evaluating them
        // can change the cache behind the pointer.
        const Regex* regex = rt.dynamic_regex(source);
        bool found = false;
        if (!regex || !awk_search(rt, *regex, out.text, found)) return false;
        // For !~ the right-hand test is false, so the result is true exactly when nothing was
        // found.
        set_bool(out, found == (op == AwkInfixOp::Match));
        return true;
    }
    case AwkInfixOp::In: {
        if (!awk_evaluate(rt, left, out)) return false;
        if (right.kind != AwkExprKind::Var) return rt.fail_error("right side of 'in' must be an array name");
        // The lookup does not create the element or the array; a name without an array gives 0.
        const AwkArray* array = rt.array(e.slot);
        set_bool(out, array && array->contains(std::string_view(out.text)));
        return true;
    }
    case AwkInfixOp::Concat: {
        AwkValue r;
        if (!awk_evaluate(rt, left, out) || !awk_evaluate(rt, right, r)) return false;
        // The joined length is charged before the text is built, so strings of 3 and 4 bytes
        // charge 7. The memory charge is temporary and is released on both the failing and the
        // normal path.
        const std::uint64_t n = sat_add(out.text.size(), r.text.size());
        if (!rt.sys.charge_memory(n)) return rt.fail_exhausted();
        if (!rt.sys.charge_cpu(n)) {
            rt.sys.release_memory(n);
            return rt.fail_exhausted();
        }
        out.kind = AwkValueKind::Str;
        out.strnum = false;
        out.text += r.text;
        rt.sys.release_memory(n);
        return true;
    }
    default: {
        // Both sides are evaluated straight to numbers, which avoids making text for intermediate
        // results. In a * b + c just the final sum is copied to `out` here.
        double a = 0, b = 0, result = 0;
        if (!awk_evaluate_number(rt, left, a) || !awk_evaluate_number(rt, right, b)) return false;
        if (!arithmetic(rt, op, a, b, result)) return false;
        out.set_number(result);
        return true;
    }
    }
}

// The field number of a field node's operand.
bool field_number(AwkRuntime& rt, const AwkExpr& operand, std::uint64_t& index) {
    // A constant operand, as in $1, skips building a value. It is charged the same single unit
    // that awk_evaluate would take for the node.
    if (operand.kind == AwkExprKind::Num) {
        if (!rt.sys.charge_cpu(1)) return rt.fail_exhausted();
        index = awk_field_index(operand.number);
        return true;
    }
    AwkValue v;
    if (!awk_evaluate(rt, operand, v)) return false;
    index = awk_field_index(v);
    return true;
}

// Whether a target is an ordinary variable, which compound assignments update in place.
bool plain_variable(const AwkExpr& target) {
    // Slots below kAwkSpecialCount are the special variables. They must be written through
    // awk_assign_scalar rather than stored directly.
    return target.kind == AwkExprKind::Var && target.slot >= kAwkSpecialCount;
}

// A compound assignment or an increment of an ordinary variable, made in place.
bool update_variable(AwkRuntime& rt, std::uint32_t slot, AwkInfixOp op, double r) {
    // The result is computed before anything is stored, so x /= 0 fails with x unchanged.
    double result = 0;
    if (!arithmetic(rt, op, rt.scalar_number(slot), r, result)) return false;
    return awk_store_scalar_number(rt, slot, result);
}

// A compound assignment or an increment of an array element, made with one lookup. `before`
// receives the element's value before the update and `after` the new value, when given.
bool update_element(AwkRuntime& rt, std::uint32_t slot, const std::string& key, AwkInfixOp op, double r,
                    AwkValue* before, AwkValue* after) {
    // The array is made if needed, since an update creates its element. The iterator from this one
    // lookup serves the old value, the cost and the store.
    AwkArray& array = rt.make_array(slot);
    auto it = array.find(key);
    const bool existed = it != array.end();
    // The old value has to be copied out before the element is overwritten below.
    if (before) {
        if (existed) *before = it->second;
        else before->set_uninit();
    }
    double result = 0;
    // A missing element counts as 0, so n["a"]++ on an empty array stores 1.
    if (!arithmetic(rt, op, existed ? awk_to_number(it->second) : 0, r, result)) return false;
    char buf[kAwkNumberChars];
    const std::size_t length = awk_number_chars(result, buf);
    // The account moves from the old entry cost to the new one. When the element under "ab" goes
    // from "9" to "10", that is a key of 2 bytes with a text of 1 byte, then of 2. A new element
    // starts from a cost of 0.
    const std::uint64_t old_cost = existed ? awk_entry_cost(key.size(), it->second.text.size()) : 0;
    if (!rt.adjust_memory(old_cost, awk_entry_cost(key.size(), length))) return false;
    if (!existed) {
        // Both charges come before the insertion, so a refused charge leaves no half-made element
        // behind.
        if (!rt.charge_cpu(kAwkNewElementWork)) return false;
        it = array.emplace(key, AwkValue{}).first;
    }
    AwkValue& v = it->second;
    v.kind = AwkValueKind::Num;
    v.number = result;
    // The characters were already produced to work out the cost, so they are reused instead of
    // formatting the number again.
    v.text.assign(buf, length);
    if (after) *after = v;
    return true;
}

// Handles constants, ordinary variables and fields without building an AwkValue. Other kinds are
// evaluated in full and converted at the end.
bool evaluate_number_node(AwkRuntime& rt, const AwkExpr& e, double& out) {
    switch (e.kind) {
    case AwkExprKind::Num:
        if (!rt.sys.charge_cpu(1)) return rt.fail_exhausted();
        out = e.number;
        return true;
    case AwkExprKind::Var:
        // Special variables leave before the charge because awk_evaluate below makes its own;
        // charging here as well would count the node twice.
        if (e.slot < kAwkSpecialCount) break;
        if (!rt.sys.charge_cpu(1)) return rt.fail_exhausted();
        out = rt.scalar_number(e.slot);
        return true;
    case AwkExprKind::Field: {
        if (!rt.sys.charge_cpu(1)) return rt.fail_exhausted();
        std::uint64_t index = 0;
        if (!field_number(rt, *e.kids[0], index)) return false;
        // $0 is converted from the record as it stands, so no field splitting is needed.
        if (index == 0) {
            out = awk_text_to_number(rt.record());
            return true;
        }
        // The record must be split before field_count and field are used. A number past the last
        // field, such as $5 in a record of three, gives 0.
        if (!rt.split_current()) return false;
        out = index <= rt.field_count() ? awk_text_to_number(rt.field(index)) : 0;
        return true;
    }
    default: break;
    }
    AwkValue v;
    if (!awk_evaluate(rt, e, v)) return false;
    out = awk_to_number(v);
    return true;
}

bool evaluate_node(AwkRuntime& rt, const AwkExpr& e, AwkValue& out) {
    if (!rt.sys.charge_cpu(1)) return rt.fail_exhausted();
    switch (e.kind) {
    case AwkExprKind::Str: out.set_text(e.text); return true;
    case AwkExprKind::Num:
        out.kind = AwkValueKind::Num;
        out.number = e.number;
        // A constant normally keeps the text stored in its node. One with a fraction has its text
        // made again when the conversion format is no longer "%.6g"; whole numbers do not depend
        // on that format.
        if (e.number != std::trunc(e.number) && awk_conversion_format() != "%.6g") out.set_number(e.number);
        else out.text.assign(e.text);
        return true;
    case AwkExprKind::Regex: {
        // A literal standing alone is matched against the current record and gives 1 or 0.
        const Regex* regex = rt.literal_regex(e.slot);
        bool found = false;
        if (!regex || !awk_search(rt, *regex, rt.record(), found)) return false;
        set_bool(out, found);
        return true;
    }
    case AwkExprKind::Var: return awk_read_scalar(rt, e.slot, out);
    case AwkExprKind::Field: {
        std::uint64_t index = 0;
        return field_number(rt, *e.kids[0], index) && awk_get_field(rt, index, out);
    }
    case AwkExprKind::Index: {
        std::string key;
        // The subscripts are evaluated even when there is no array, since they may have side
        // effects. A missing element is not created.
        if (!awk_subscript_key(rt, e.kids, key)) return false;
        const AwkArray* array = rt.array(e.slot);
        if (array) {
            if (auto it = array->find(key); it != array->end()) {
                out = it->second;
                return true;
            }
        }
        out.set_uninit();
        return true;
    }
    case AwkExprKind::Call: return awk_call_builtin(rt, e, out);
    case AwkExprKind::Assign: {
        const auto op = static_cast<AwkAssignOp>(e.op);
        const AwkExpr& target = *e.kids[0];
        // The value first; then the target's operand or subscripts, evaluated once.
        AwkPlace place;
        // With i at 1, a[i] = i++ first takes the value 1 and moves i to 2, and then writes a[2].
        if (op == AwkAssignOp::Set) {
            return awk_evaluate(rt, *e.kids[1], out) && awk_resolve_place(rt, target, place) &&
                   awk_write_place(rt, place, out);
        }
        // The right side is evaluated before the old value is read. With x at 2, x += x++ takes 2,
        // finds x at 3 and stores 5.
        double r = 0;
        if (!awk_evaluate_number(rt, *e.kids[1], r)) return false;
        if (plain_variable(target)) {
            if (!update_variable(rt, target.slot, assign_arithmetic(op), r)) return false;
            out = rt.scalar(target.slot);
            return true;
        }
        if (target.kind == AwkExprKind::Index) {
            return awk_subscript_key(rt, target.kids, place.key) &&
                   update_element(rt, target.slot, place.key, assign_arithmetic(op), r, nullptr, &out);
        }
        // Fields and special variables end up here. They are read and written through the place,
        // so that the assignment functions see the change.
        AwkValue current;
        if (!awk_resolve_place(rt, target, place) || !awk_read_place(rt, place, current)) return false;
        double result = 0;
        if (!arithmetic(rt, assign_arithmetic(op), awk_to_number(current), r, result)) return false;
        out.set_number(result);
        return awk_write_place(rt, place, out);
    }
    case AwkExprKind::Infix: return evaluate_infix(rt, e, out);
    case AwkExprKind::Unary: {
        if (!awk_evaluate(rt, *e.kids[0], out)) return false;
        switch (static_cast<AwkUnaryOp>(e.op)) {
        case AwkUnaryOp::Not: set_bool(out, !awk_truthy(out)); return true;
        case AwkUnaryOp::Plus: out.set_number(awk_to_number(out)); return true;
        case AwkUnaryOp::Negate: out.set_number(-awk_to_number(out)); return true;
        }
        return true;
    }
    case AwkExprKind::IncDec: {
        // x++ and x-- give the number x held before the update: 0 for an unset x, 3 for "3x".
        const AwkExpr& target = *e.kids[0];
        if (plain_variable(target)) {
            // The old number must be saved before the update for x++, while ++x copies the
            // variable after it. Decrements also use Add, with a negative delta.
            if (!e.prefix) out.set_number(rt.scalar_number(target.slot));
            if (!update_variable(rt, target.slot, AwkInfixOp::Add, e.delta)) return false;
            if (e.prefix) out = rt.scalar(target.slot);
            return true;
        }
        if (target.kind == AwkExprKind::Index) {
            std::string key;
            if (!awk_subscript_key(rt, target.kids, key) ||
                !update_element(rt, target.slot, key, AwkInfixOp::Add, e.delta, e.prefix ? nullptr : &out,
                                e.prefix ? &out : nullptr))
                return false;
            // The element's old value may be uninitialized or a string, so it is reduced to its
            // number.
            if (!e.prefix) out.set_number(awk_to_number(out));
            return true;
        }
        AwkPlace place;
        if (!awk_resolve_place(rt, *e.kids[0], place) || !awk_read_place(rt, place, out)) return false;
        // `out` holds the old value up to this point and is replaced once the write has worked.
        const double before = awk_to_number(out);
        const AwkValue updated = AwkValue::from_number(before + e.delta);
        if (!awk_write_place(rt, place, updated)) return false;
        if (e.prefix) out = updated;
        else out.set_number(before);
        return true;
    }
    }
    return true;
}

}  // namespace

bool awk_evaluate(AwkRuntime& rt, const AwkExpr& e, AwkValue& out) {
    // Nested expressions come back through this function, so the headroom is provided again at
    // each level of nesting.
    return with_stack_headroom([&] { return evaluate_node(rt, e, out); });
}

bool awk_evaluate_number(AwkRuntime& rt, const AwkExpr& e, double& out) {
    return with_stack_headroom([&] { return evaluate_number_node(rt, e, out); });
}

// Evaluates an expression whose value is not wanted. A statement such as n[$1]++ then updates the
// element without copying its value out.
bool awk_evaluate_effect(AwkRuntime& rt, const AwkExpr& e) {
    // Updates of ordinary variables and array elements need no result value.
    if ((e.kind == AwkExprKind::Assign && e.op != static_cast<std::uint8_t>(AwkAssignOp::Set)) ||
        e.kind == AwkExprKind::IncDec) {
        const AwkExpr& target = *e.kids[0];
        if (plain_variable(target)) {
            // Stands in for the unit that evaluate_node would charge for this node, so both routes
            // cost the same.
            if (!rt.sys.charge_cpu(1)) return rt.fail_exhausted();
            if (e.kind == AwkExprKind::IncDec) return update_variable(rt, target.slot, AwkInfixOp::Add, e.delta);
            double r = 0;
            return awk_evaluate_number(rt, *e.kids[1], r) &&
                   update_variable(rt, target.slot, assign_arithmetic(static_cast<AwkAssignOp>(e.op)), r);
        }
        if (target.kind == AwkExprKind::Index) {
            if (!rt.sys.charge_cpu(1)) return rt.fail_exhausted();
            // An increment uses its delta as the operand; a compound assignment replaces it with
            // the right side, evaluated before the subscripts as in evaluate_node.
            double r = e.delta;
            AwkInfixOp op = AwkInfixOp::Add;
            if (e.kind == AwkExprKind::Assign) {
                op = assign_arithmetic(static_cast<AwkAssignOp>(e.op));
                if (!awk_evaluate_number(rt, *e.kids[1], r)) return false;
            }
            std::string key;
            return awk_subscript_key(rt, target.kids, key) && update_element(rt, target.slot, key, op, r, nullptr, nullptr);
        }
    }
    // Plain assignments, fields, special variables and other expressions are evaluated normally,
    // and the value is dropped.
    AwkValue v;
    return awk_evaluate(rt, e, v);
}

}  // namespace tw
