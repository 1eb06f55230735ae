// Statements, the rules of a phase, and the report of how a phase ended.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/sat.h"
#include "base/stack.h"
#include "commands/awk/runtime.h"
#include "commands/util/io.h"
#include "kernel/syscalls.h"

namespace tw {

namespace {

using F = AwkFlowKind;

// Runs a loop body: Normal or Continue go on (true), Break ends the loop with Normal, any other
// flow ends it with that flow.
bool loop_continues(F body, F& result) {
    // `result` is written only when the loop ends, so a caller reads it only after this has
    // returned false.
    if (body == F::Normal || body == F::Continue) return true;
    result = body == F::Break ? F::Normal : body;
    return false;
}

// Records the failure in the runtime before the kind is returned, because callers further up hand
// back rt.failure and not only the kind.
F exhausted(AwkRuntime& rt) {
    rt.fail_exhausted();
    return F::Exhausted;
}

// Makes room for `more` bytes of output (see HeldOutput); Exhausted when there is none.
bool output_room(AwkRuntime& rt, std::uint64_t more) {
    // Without a held output the text goes straight to rt.io.out, so the room is measured against
    // what is already pending there.
    if (rt.output == nullptr) return command_output_fits(rt.sys, rt.io.out, more) || rt.fail_exhausted();
    switch (rt.output->make_room(more)) {
    case HeldOutput::Room::Fits: return true;
    // A closed output ends the run through the same Exhausted flow as a spent limit. This flag is
    // what lets awk_report_error tell the two apart later.
    case HeldOutput::Room::Closed: rt.output_closed = true; break;
    case HeldOutput::Room::Exhausted: break;
    }
    return rt.fail_exhausted();
}

// A null expression counts as Normal, which lets a for statement leave out its first or last part.
F evaluate_for_effect(AwkRuntime& rt, const AwkExpr* e) {
    if (e && !awk_evaluate_effect(rt, *e)) return rt.failure.kind;
    return F::Normal;
}

// Sizes are summed and checked before the first append, so a print that fails on an expression or
// for lack of room leaves no partial line in rt.io.out.
F execute_print(AwkRuntime& rt, const AwkStmt& s) {
    std::uint64_t total = rt.ors.size();
    if (s.exprs.empty()) {
        total = sat_add(total, rt.record().size());
        if (!output_room(rt, total)) return F::Exhausted;
        rt.io.out += rt.record();
        rt.io.out += rt.ors;
        return F::Normal;
    }
    // The scratch vector is shared with printf and only grows, so it may hold values of earlier
    // statements past the end of this one. The loops below therefore count by s.exprs.size(), not
    // values.size().
    std::vector<AwkValue>& values = rt.print_scratch;
    if (values.size() < s.exprs.size()) values.resize(s.exprs.size());
    // A number that is not an integer prints through OFMT, which need not be the format it
    // converts to a text through (CONVFMT).
    std::string_view ofmt = "%.6g";
    if (rt.ofmt_slot && rt.scalar_set(*rt.ofmt_slot)) ofmt = rt.scalar(*rt.ofmt_slot).text;
    const bool reformat = ofmt != awk_conversion_format();
    for (std::size_t i = 0; i < s.exprs.size(); ++i) {
        AwkValue& v = values[i];
        if (!awk_evaluate(rt, *s.exprs[i], v)) return rt.failure.kind;
        // Only a finite number with a fraction is formatted again. With OFMT "%.2f", 3.14159
        // prints as 3.14, while 3 and any string keep the text they already carry.
        if (reformat && v.kind == AwkValueKind::Num && std::isfinite(v.number) && v.number != std::trunc(v.number)) {
            auto text = awk_format(ofmt, std::span<const AwkValue>(&v, 1), rt.sys.limits().memory);
            if (!text) {
                // Too much text is a spent limit, not a mistake in the program, so it ends as
                // Exhausted without a message.
                if (text.error().too_large) return exhausted(rt);
                rt.fail_error(std::move(text.error().message));
                return F::Error;
            }
            v.set_text(*text);
        }
        // Added after the reformatting, since the new text can differ in length from the old one.
        total = sat_add(total, v.text.size());
    }
    // There is one separator fewer than there are values: three values with a one-byte OFS add 2
    // bytes. The list is not empty here, so the subtraction cannot wrap.
    total = sat_add(total, sat_mul(s.exprs.size() - 1, rt.ofs.size()));
    if (!output_room(rt, total)) return F::Exhausted;
    for (std::size_t i = 0; i < s.exprs.size(); ++i) {
        if (i > 0) rt.io.out += rt.ofs;
        rt.io.out += values[i].text;
    }
    rt.io.out += rt.ors;
    return F::Normal;
}

// The first expression is the format and the others are its arguments. Neither OFS nor ORS is
// added, so the output is just the formatted text.
F execute_printf(AwkRuntime& rt, const AwkStmt& s) {
    std::vector<AwkValue>& values = rt.print_scratch;
    if (values.size() < s.exprs.size()) values.resize(s.exprs.size());
    for (std::size_t i = 0; i < s.exprs.size(); ++i)
        if (!awk_evaluate(rt, *s.exprs[i], values[i])) return rt.failure.kind;
    const std::uint64_t remaining = rt.sys.output_remaining();
    // Text pending in rt.io.out has to fit the same allowance: with 100 bytes remaining and 30
    // pending, at most 70 may be formatted, or less if the memory limit is lower. The subtraction
    // saturates, so a full buffer gives 0.
    const std::uint64_t bound = std::min(rt.sys.limits().memory, sat_sub(remaining, rt.io.out.size()));
    // The span is cut to this statement's own arguments. Without the cut, a format with more
    // conversions than arguments would pick up values left in the scratch vector by an earlier
    // print.
    auto text = awk_format(values[0].text, std::span<const AwkValue>(values).subspan(1, s.exprs.size() - 1), bound);
    if (!text) {
        if (!text.error().too_large) {
            rt.fail_error(std::move(text.error().message));
            return F::Error;
        }
        // One byte more than what remains is charged, an amount that the output allowance cannot
        // cover.
        rt.sys.charge_output(sat_add(remaining, 1));
        return exhausted(rt);
    }
    if (!output_room(rt, text->size())) return F::Exhausted;
    rt.io.out += *text;
    return F::Normal;
}

// The charge comes before the dispatch, so even a loop with an empty body pays on every pass and
// an endless loop finally stops as Exhausted.
F execute_node(AwkRuntime& rt, const AwkStmt& s) {
    if (!rt.sys.charge_cpu(1)) return exhausted(rt);
    AwkValue v;
    switch (s.kind) {
    case AwkStmtKind::Block: return awk_execute_block(rt, s.body);
    case AwkStmtKind::If:
        if (!awk_evaluate(rt, *s.exprs[0], v)) return rt.failure.kind;
        if (awk_truthy(v)) return awk_execute(rt, *s.body[0]);
        // The second body is the else branch, and a false condition without one is simply Normal.
        return s.body.size() > 1 ? awk_execute(rt, *s.body[1]) : F::Normal;
    case AwkStmtKind::While: {
        F result = F::Normal;
        while (true) {
            if (!awk_evaluate(rt, *s.exprs[0], v)) return rt.failure.kind;
            if (!awk_truthy(v)) return F::Normal;
            if (!loop_continues(awk_execute(rt, *s.body[0]), result)) return result;
        }
    }
    case AwkStmtKind::DoWhile: {
        F result = F::Normal;
        while (true) {
            // The body runs before the first test. A continue in it counts as going on, so it
            // leads to the condition and not back to the top of the body.
            if (!loop_continues(awk_execute(rt, *s.body[0]), result)) return result;
            if (!awk_evaluate(rt, *s.exprs[0], v)) return rt.failure.kind;
            if (!awk_truthy(v)) return F::Normal;
        }
    }
    case AwkStmtKind::For: {
        if (F f = evaluate_for_effect(rt, s.exprs[0].get()); f != F::Normal) return f;
        F result = F::Normal;
        while (true) {
            // A missing condition counts as true, so such a loop ends only through its body, a
            // failure or a spent limit.
            if (s.exprs[1]) {
                if (!awk_evaluate(rt, *s.exprs[1], v)) return rt.failure.kind;
                if (!awk_truthy(v)) return F::Normal;
            }
            if (!loop_continues(awk_execute(rt, *s.body[0]), result)) return result;
            // This runs after a normal body and after continue alike. Break and the other flows
            // have already returned above and skip it.
            if (F f = evaluate_for_effect(rt, s.exprs[2].get()); f != F::Normal) return f;
        }
    }
    case AwkStmtKind::ForIn: {
        const AwkArray* array = rt.array(s.array_slot);
        if (!array) return F::Normal;
        // The keys are copied before the body runs, because the body may insert or delete elements
        // and so upset an iteration over the array itself. As a result a key deleted meanwhile is
        // still visited, and one added meanwhile is not.
        std::vector<std::string> keys;
        keys.reserve(array->size());
        std::uint64_t bytes = 0;
        for (const auto& entry : *array) {
            keys.push_back(entry.first);
            bytes = sat_add(bytes, entry.first.size());
        }
        // The price is the bytes of all keys plus one per key: "a" and "bc" cost 3 + 2 = 5.
        if (!rt.charge_cpu(sat_add(bytes, keys.size()))) return F::Exhausted;
        // Sorting makes the order of visits repeatable. Keys compare as bytes, so "10" comes
        // before "2".
        std::sort(keys.begin(), keys.end());
        F result = F::Normal;
        for (std::string& key : keys) {
            v.kind = AwkValueKind::Str;
            v.strnum = false;
            v.text = std::move(key);
            if (!awk_assign_scalar(rt, s.var_slot, v)) return rt.failure.kind;
            if (!loop_continues(awk_execute(rt, *s.body[0]), result)) return result;
        }
        return F::Normal;
    }
    case AwkStmtKind::Break: return F::Break;
    case AwkStmtKind::Continue: return F::Continue;
    case AwkStmtKind::Next: return F::Next;
    case AwkStmtKind::NextFile: return F::NextFile;
    case AwkStmtKind::Delete: {
        const AwkExpr& target = *s.exprs[0];
        // Only a single element can be deleted; a whole array as the target ends the program with
        // this error.
        if (target.kind != AwkExprKind::Index) {
            rt.fail_error("expected array element");
            return F::Error;
        }
        std::string key;
        // The subscripts are evaluated before the array is looked up, so their side effects and
        // failures happen even when there is no such array.
        if (!awk_subscript_key(rt, target.kids, key)) return rt.failure.kind;
        AwkArray* array = rt.array(target.slot);
        if (!array) return F::Normal;
        auto it = array->find(key);
        if (it == array->end()) return F::Normal;
        // The cost has to be worked out while the iterator is still valid, since erase destroys
        // the key and the text it reads. It is then given back as memory no longer held.
        const std::uint64_t cost = awk_entry_cost(it->first.size(), it->second.text.size());
        array->erase(it);
        rt.adjust_memory(cost, 0);
        return F::Normal;
    }
    case AwkStmtKind::Exit: {
        // An exit without an expression keeps the status set by an earlier exit.
        std::int32_t code = rt.exit_status;
        if (!s.exprs.empty()) {
            if (!awk_evaluate(rt, *s.exprs[0], v)) return rt.failure.kind;
            // The fraction is dropped and the result held within 32 bits, because casting a double
            // out of range is undefined: 3.9 gives 3, 1e10 gives 2147483647 and NaN gives 0.
            const double x = std::trunc(awk_to_number(v));
            if (std::isnan(x)) code = 0;
            else if (x > 2147483647.0) code = 2147483647;
            else if (x < -2147483648.0) code = -2147483647 - 1;
            else code = static_cast<std::int32_t>(x);
            rt.exit_status = code;
        }
        // The code travels in rt.failure, which awk_run_rules returns whole for an Exit.
        rt.failure = AwkFlow{F::Exit, code, {}};
        return F::Exit;
    }
    case AwkStmtKind::Print: return execute_print(rt, s);
    case AwkStmtKind::Printf: return execute_printf(rt, s);
    case AwkStmtKind::ExprStmt: return evaluate_for_effect(rt, s.exprs[0].get());
    }
    return F::Normal;
}

}  // namespace

// Nested statements recurse through this function, so the stack headroom is asked for at each
// level of nesting and not just once at the top.
AwkFlowKind awk_execute(AwkRuntime& rt, const AwkStmt& s) {
    return with_stack_headroom([&] { return execute_node(rt, s); });
}

// The first flow other than Normal ends the block and goes to the caller unchanged. An empty block
// is Normal.
AwkFlowKind awk_execute_block(AwkRuntime& rt, std::span<const AwkStmtPtr> statements) {
    for (const AwkStmtPtr& s : statements) {
        const F f = awk_execute(rt, *s);
        if (f != F::Normal) return f;
    }
    return F::Normal;
}

// Goes through the rules in program order and runs those that belong to the phase. Any flow but
// Normal stops the remaining rules, and the caller has to act on Next and NextFile.
AwkFlow awk_run_rules(AwkRuntime& rt, AwkPhase phase) {
    AwkValue v;
    for (const AwkRule& rule : rt.program.rules) {
        bool runs = false;
        switch (rule.pattern) {
        case AwkPatternKind::Begin: runs = phase == AwkPhase::Begin; break;
        case AwkPatternKind::End: runs = phase == AwkPhase::End; break;
        case AwkPatternKind::Always: runs = phase == AwkPhase::Record; break;
        case AwkPatternKind::Expr:
            // Leaving early keeps the side effects of an expression pattern out of the BEGIN and
            // END phases.
            if (phase != AwkPhase::Record) break;
            if (!awk_evaluate(rt, *rule.expr, v)) return rt.failure;
            runs = awk_truthy(v);
            break;
        }
        if (!runs) continue;
        const F f = awk_execute_block(rt, rule.action);
        if (f == F::Normal) continue;
        // These three kinds have their code or message in rt.failure. The others never filled it,
        // so they are returned as a bare kind below.
        if (f == F::Exit || f == F::Error || f == F::Exhausted) return rt.failure;
        return AwkFlow{f, 0, {}};
    }
    return AwkFlow{};
}

// Turns the final flow into the exit status of the command, writing a line to the error stream
// where the program itself was at fault. `context` names the place for those messages.
std::int32_t awk_report_error(AwkRuntime& rt, const AwkFlow& flow, std::string_view context) {
    switch (flow.kind) {
    case F::Normal: return 0;
    // Loops absorb both kinds, so one that arrives here came from a statement outside any loop.
    case F::Break:
    case F::Continue: push_line(rt.io.err, fmt::format("awk: loop control outside loop in {}", context)); return 2;
    case F::Next:
    case F::NextFile: push_line(rt.io.err, fmt::format("awk: record control in {}", context)); return 2;
    case F::Exit: return flow.code;
    case F::Error:
        rt.sys.record_unsupported(fmt::format("awk:{}", flow.message));
        push_line(rt.io.err, fmt::format("awk: {}", flow.message));
        return 2;
    case F::Exhausted: return rt.output_closed ? 141 : rt.sys.exhausted_status();
    }
    return 2;
}

}  // namespace tw
