// Frames of the control structures: lists and errexit, && || !, pipelines, if, while/until,
// for, the arithmetic for and (( )), case, shell function calls, subshells, background jobs and
// time. Each construct pushes the frame that decides what comes next and then the part to run,
// so the part runs first and the decision is resumed afterwards.
#include <fmt/format.h>

#include "base/panic.h"
#include "base/sat.h"
#include "kernel/machine.h"
#include "shell/arith.h"
#include "shell/exec.h"
#include "shell/exec_internal.h"
#include "shell/expand.h"
#include "shell/variables.h"

namespace tw::exec_detail {

namespace {

using SC = ShellCommand;

// Ends one loop level when a break is pending; lowers a pending continue. True when the loop
// goes on with its next iteration.
bool loop_continues(Exec& x) {
    // A count above one passes through the loops one level at a time: `break 2` in an inner loop
    // goes from 2 to 1 here and ends that loop, and the outer loop's own call takes it to 0 and
    // ends that one too.
    ProcessState& s = x.st();
    if (s.pending_break > 0) {
        --s.pending_break;
        return false;
    }
    // `continue 2` goes from 2 to 1, and since a continue is then still pending, should_unwind
    // ends the inner loop. The outer loop takes it to 0, finds nothing pending and goes on with
    // its next iteration.
    if (s.pending_continue > 0) --s.pending_continue;
    return !x.should_unwind();
}

// Undoes the raise made before a condition was pushed. The frames that call it do so before
// looking at anything else, because an early return with the depth still raised would switch
// errexit off for the rest of the shell.
void lower_condition(Exec& x) { x.st().condition_depth = depth_down(x.st().condition_depth); }

}  // namespace

// ---- lists, && || ! ----

void resume(Exec& x, frame::ListNext& f) {
    // Runs a list one item per resume. With three items the stack gets ListNext 1 over which item
    // 0 runs, then ListNext 2 with item 1, and finally item 2 alone. `f.next` is the item to start
    // now, so c.status belongs to item `f.next - 1`.
    ShellContinuation& c = x.c;
    const auto& items = f.node->as<SC::List>()->items;
    // At index 0 no item of this list has run yet, so a status left by an earlier command must not
    // be taken for a failure here.
    if (f.next > 0) {
        if (x.should_unwind()) return;
        ProcessState& s = x.st();
        // The status alone is not enough: a failure inside a condition (condition_depth above
        // zero) or one already decided by `&&`, `||` or `!` (suppress_errexit) leaves the shell
        // running.
        if (c.status != 0 && s.options.errexit && s.condition_depth == 0 && !c.suppress_errexit) {
            s.exit_requested = true;
            s.exit_status = c.status;
            return;
        }
    }
    // An empty list ends here and leaves the status as it was.
    if (f.next >= items.size()) return;
    // The last item needs no frame after it: a failing last item does not trigger errexit here.
    const ShellCommandPtr& item = items[f.next];
    if (f.next + 1 < items.size()) {
        if (!x.reserve(2)) return;
        // The list node is kept alive by this pointer and by the copy in the new ListNext, so the
        // items stay valid after `f.node` has been emptied.
        ShellCommandPtr node = std::move(f.node);
        const std::size_t next = f.next + 1;
        c.frames.emplace_back(frame::ListNext{node, next});
        c.frames.emplace_back(frame::RunCommand{node->as<SC::List>()->items[next - 1]});
        return;
    }
    x.push(frame::RunCommand{item});
}

// Decides the right side of `&&` or `||` once the left side has finished. The right side runs when
// success of the left equals is_and: after status 1, `&&` gives false == true and skips, while
// `||` gives false == false and runs.
void resume(Exec& x, frame::AndOrRest& f) {
    lower_condition(x);
    ShellContinuation& c = x.c;
    const bool runs = (c.status == 0) == f.is_and;
    if (x.should_unwind()) return;
    if (runs) {
        // The right side is an ordinary command again, so its own failure may trigger errexit.
        c.suppress_errexit = false;
        x.push(frame::RunCommand{std::move(f.right)});
    } else {
        // The skipped side leaves the left side's status as the result. In `false && x` that is 1,
        // and the mark keeps the enclosing list from exiting on it.
        c.suppress_errexit = true;
    }
}

// Inverts the status of the command that just ran: zero becomes 1 and every other value becomes 0.
// The 1 produced by `! true` is marked so that errexit ignores it.
void resume(Exec& x, frame::NegateStatus&) {
    lower_condition(x);
    x.c.status = x.c.status == 0 ? 1 : 0;
    x.c.suppress_errexit = true;
}

// ---- if ----

namespace {

// Branches are numbered with the `if` itself as 0 and the elif at position i - 1 as i. With two
// elifs the count is 3, and index 3 stands for the else part.
std::size_t if_branch_count(const SC::If& node) { return 1 + node.elif_branches.size(); }
const ShellCommandPtr& if_condition(const SC::If& node, std::size_t i) {
    return i == 0 ? node.condition : node.elif_branches[i - 1].condition;
}
const ShellCommandPtr& if_body(const SC::If& node, std::size_t i) {
    return i == 0 ? node.then_branch : node.elif_branches[i - 1].branch;
}

}  // namespace

// Tries branch `f.index`: its condition runs on top of IfConditionDone, which either runs the body
// or comes back here with the next index. An index past the last branch selects the else part.
void resume(Exec& x, frame::IfBranch& f) {
    const auto& node = *f.node->as<SC::If>();
    if (f.index < if_branch_count(node)) {
        if (!x.reserve(2)) return;
        // Raised only after the reserve has succeeded, because the IfConditionDone frame that
        // lowers it again would otherwise never be pushed.
        x.st().condition_depth = depth_up(x.st().condition_depth);
        const ShellCommandPtr& condition = if_condition(node, f.index);
        x.c.frames.emplace_back(frame::IfConditionDone{f.node, f.index});
        x.c.frames.emplace_back(frame::RunCommand{condition});
        return;
    }
    if (node.else_branch) {
        x.push(frame::RunCommand{node.else_branch});
    } else {
        // With no branch taken and no else, the result is success, not the status of the last
        // failed condition.
        x.c.status = 0;
    }
}

// Takes the status of the finished condition. A request raised inside the condition, such as an
// exit, stops the whole construct before a body or a further elif is started.
void resume(Exec& x, frame::IfConditionDone& f) {
    lower_condition(x);
    if (x.should_unwind()) return;
    const auto& node = *f.node->as<SC::If>();
    if (x.c.status == 0) {
        x.push(frame::RunCommand{if_body(node, f.index)});
    } else {
        x.push(frame::IfBranch{std::move(f.node), f.index + 1});
    }
}

// ---- while and until ----

void resume(Exec& x, frame::LoopTest& f) {
    // `f.saved` carries the status of the last body run. The condition overwrites c.status on each
    // round, so the loop needs the saved value to report what its body returned.
    if (x.should_unwind()) {
        x.c.status = f.saved;
        return;
    }
    if (!x.reserve(2)) return;
    x.st().condition_depth = depth_up(x.st().condition_depth);
    const ShellCommandPtr& condition = f.node->as<SC::Loop>()->condition;
    x.c.frames.emplace_back(frame::LoopConditionDone{f.node, f.saved});
    x.c.frames.emplace_back(frame::RunCommand{condition});
}

void resume(Exec& x, frame::LoopConditionDone& f) {
    lower_condition(x);
    // A break or continue run by the condition itself belongs to this loop.
    ProcessState& s = x.st();
    // With `break 2` in the condition, one level is used up here and the remaining one ends the
    // enclosing loop.
    if (s.pending_break > 0) {
        --s.pending_break;
        return;
    }
    if (s.pending_continue > 0) {
        --s.pending_continue;
        // Still unwinding after the decrement means that the continue names an outer loop or that
        // another request is pending, so this loop ends instead of testing again.
        if (x.should_unwind()) {
            x.c.status = f.saved;
            return;
        }
        x.push(frame::LoopTest{std::move(f.node), f.saved});
        return;
    }
    const auto& loop = *f.node->as<SC::Loop>();
    // An `until` loop ends on a condition that succeeds, a `while` loop on one that fails.
    const bool ends = loop.until ? x.c.status == 0 : x.c.status != 0;
    if (ends || x.should_unwind()) {
        x.c.status = f.saved;
        return;
    }
    if (!x.reserve(2)) return;
    const ShellCommandPtr& body = loop.body;
    x.c.frames.emplace_back(frame::LoopBodyDone{f.node});
    x.c.frames.emplace_back(frame::RunCommand{body});
}

// Closes one iteration. The body's status goes into the next LoopTest as the saved value, so it
// becomes the loop's result if the next test ends the loop.
void resume(Exec& x, frame::LoopBodyDone& f) {
    if (!loop_continues(x)) return;
    x.push(frame::LoopTest{std::move(f.node), x.c.status});
}

// The frames of the loops return at several points without touching loop_depth, so lowering it is
// left to this separate frame.
void resume(Exec& x, frame::LeaveLoop&) { x.st().loop_depth = depth_down(x.st().loop_depth); }

// ---- for ----

void resume(Exec& x, frame::ForWords& f) {
    // Words are expanded only once no substitution in them is left to start.
    if (start_for_substitution(x, f)) return;
    if (!x.reserve(1)) return;
    std::vector<std::string> values;
    // All words are expanded before the first iteration, so changes the body makes to variables or
    // files do not alter the list being walked. One word may give several values or none.
    for (const std::string& word : f.words) {
        std::vector<std::string> fields = expand_words(x.m, word, true);
        for (std::string& field : fields) values.push_back(std::move(field));
    }
    if (x.has_pending_error()) {
        restore_variables(x.st(), f.restore);
        x.report_pending_error();
        return;
    }
    restore_variables(x.st(), f.restore);
    // The saved status starts at 0, so a loop whose words expand to nothing succeeds.
    x.c.frames.emplace_back(frame::ForNext{std::move(f.name), std::move(values), std::move(f.body), 0, 0});
}

// Starts one iteration: sets the variable, then stacks ForBodyDone below the body. The values and
// the body travel by move from frame to frame, so a long list is not copied on every round.
void resume(Exec& x, frame::ForNext& f) {
    if (x.should_unwind() || f.next >= f.values.size()) {
        x.c.status = f.saved;
        return;
    }
    if (!x.reserve(2)) return;
    set_variable(x.st(), f.name, f.values[f.next]);
    // Copied first, because `f.body` is moved into ForBodyDone just below and the body is needed
    // for RunCommand as well.
    ShellCommandPtr body = f.body;
    x.c.frames.emplace_back(frame::ForBodyDone{std::move(f.name), std::move(f.values), std::move(f.body), f.next + 1});
    x.c.frames.emplace_back(frame::RunCommand{std::move(body)});
}

void resume(Exec& x, frame::ForBodyDone& f) {
    if (!loop_continues(x)) return;
    x.push(frame::ForNext{std::move(f.name), std::move(f.values), std::move(f.body), f.next, x.c.status});
}

// ---- (( )) and the arithmetic for ----

void resume(Exec& x, frame::ArithStep& f) {
    // One frame serves four uses, told apart by mode: 0 is a `(( ))` command, 1 the start
    // expression of an arithmetic for, 2 its test and 3 its step. After mode 1 the frames go round
    // in the order ArithForTest, mode 2, body, ArithForBodyDone, mode 3.
    if (start_arith_substitution(x, f)) return;
    ShellContinuation& c = x.c;
    std::int64_t value = 1;
    // An empty test is true and an empty step does nothing: neither is expanded or evaluated.
    if (!((f.mode == 2 || f.mode == 3) && f.text.find_first_not_of(" \t\n") == std::string::npos)) {
        const std::string text = expand_arith_text(x.m, f.text);
        if (x.has_pending_error()) {
            x.report_pending_error();
            return;
        }
        auto result = arith_eval(x.st(), text, &x.m.meter);
        // A refused evaluation ends with 137 and no message, unlike an error in the expression,
        // which is reported and gives 1. Either way no further frame is pushed, so a surrounding
        // arithmetic for stops.
        if (!result && result.error().refused) {
            c.status = 137;
            return;
        }
        if (!result) {
            x.diag(fmt::format("tarnwick: ((: {}\n", render_arith_error(result.error(), text)));
            c.status = 1;
            return;
        }
        value = *result;
    }
    switch (f.mode) {
        // The truth value is inverted into a status: `((5))` gives 0 and `((0))` gives 1.
        case 0: c.status = value == 0 ? 1 : 0; return;
        case 1:
            c.status = 0;
            // The saved status 0 is the loop's result if the first test is already false.
            x.push(frame::ArithForTest{std::move(f.node), 0});
            return;
        case 2: {
            // A false test ends the loop with the last body's status rather than with the outcome
            // of the test.
            if (value == 0 || x.should_unwind()) {
                c.status = f.saved;
                return;
            }
            if (!x.reserve(2)) return;
            const ShellCommandPtr& body = f.node->as<SC::ArithFor>()->body;
            c.frames.emplace_back(frame::ArithForBodyDone{f.node});
            c.frames.emplace_back(frame::RunCommand{body});
            return;
        }
        default: x.push(frame::ArithForTest{std::move(f.node), f.saved}); return;
    }
}

void resume(Exec& x, frame::ArithForTest& f) {
    if (x.should_unwind()) {
        x.c.status = f.saved;
        return;
    }
    // The text is copied out before the node is moved into the new frame. Mode 2 marks it as the
    // test, which lets an empty condition loop until something else ends it.
    std::string condition = f.node->as<SC::ArithFor>()->condition;
    x.push(frame::ArithStep{std::move(condition), 2, f.saved, std::move(f.node)});
}

// A `continue` still reaches the step expression, since loop_continues has already consumed it; a
// `break` ends the loop without running the step.
void resume(Exec& x, frame::ArithForBodyDone& f) {
    if (!loop_continues(x)) return;
    std::string step = f.node->as<SC::ArithFor>()->step;
    x.push(frame::ArithStep{std::move(step), 3, x.c.status, std::move(f.node)});
}

// ---- case ----

void resume(Exec& x, frame::CaseMatch& f) {
    if (start_case_substitution(x, f)) return;
    if (!x.reserve(1)) return;
    ShellContinuation& c = x.c;
    const auto& node = *f.node->as<SC::Case>();
    const std::string subject = expand_word_text(x.m, f.word);
    if (x.has_pending_error()) {
        restore_variables(x.st(), f.restore);
        x.report_pending_error();
        return;
    }
    const bool caseless = x.st().shopt_enabled.contains("nocasematch");
    // The bodies to run: the first matching arm's, then after `;&` the next arm's without a
    // test, and after `;;&` the next matching arm's. The patterns are all tested before any body
    // runs.
    std::vector<ShellCommandPtr> bodies;
    bool testing = true;
    for (std::size_t arm = 0; arm < node.arms.size(); ++arm) {
        // False from the start for an arm that must be tested, true for one reached through `;&`.
        bool selected = !testing;
        if (testing) {
            // `f.patterns`, when filled, replaces the patterns of the tree and is indexed by arm
            // just like them.
            for (const std::string& raw : f.patterns.empty() ? node.arms[arm].patterns : f.patterns[arm]) {
                const std::string pattern = expand_pattern_word(x.m, raw);
                if (x.has_pending_error()) {
                    restore_variables(x.st(), f.restore);
                    x.report_pending_error();
                    return;
                }
                auto matched = metered_pattern_match(x.m, pattern, subject, caseless);
                if (!matched) {
                    restore_variables(x.st(), f.restore);
                    c.status = 137;
                    return;
                }
                if (*matched) {
                    selected = true;
                    break;
                }
            }
        }
        if (!selected) continue;
        // An arm without a body still counts as selected, so its terminator decides what follows.
        if (node.arms[arm].body) bodies.push_back(node.arms[arm].body);
        const CaseTerminator terminator = node.arms[arm].terminator;
        if (terminator == CaseTerminator::Break) break;
        // Any terminator other than Break and Continue turns testing off, so the next arm is taken
        // as it is. For `a) x;& b) y;;` with subject a, arm 0 matches, arm 1 follows untested and
        // bodies becomes x, y.
        testing = terminator == CaseTerminator::Continue;
    }
    restore_variables(x.st(), f.restore);
    // Covers both a case where nothing matched and one whose selected arms are empty.
    c.status = 0;
    if (bodies.empty()) return;
    if (!x.reserve(bodies.size())) return;
    // Pushed last to first, so that the first body is on top of the stack and runs first.
    for (auto it = bodies.rbegin(); it != bodies.rend(); ++it) c.frames.emplace_back(frame::RunCommand{*it});
}

// ---- functions ----

void call_function(Exec& x, const ShellCommandPtr& body, std::vector<std::string> argv, RestoreList restore) {
    // Swaps in the arguments as positional parameters, opens a local scope and stacks
    // FunctionReturn below the body. What the caller had is carried in that frame, and
    // unwind_function_call puts it back.
    ProcessState& s = x.st();
    std::vector<std::string> params;
    // The test keeps an empty argv from wrapping the size below zero.
    params.reserve(argv.size() > 0 ? argv.size() - 1 : 0);
    for (std::size_t i = 1; i < argv.size(); ++i) params.push_back(std::move(argv[i]));
    const std::uint64_t params_size = positional_params_size(params);
    // Handing the arguments over is work in proportion to their modeled size.
    if (!x.m.meter.charge_cpu(params_size)) {
        restore_variables(s, restore);
        x.c.status = 137;
        return;
    }
    std::vector<std::string> caller_params = s.positional_params.take();
    s.positional_params = std::move(params);
    params = std::move(caller_params);
    const std::uint64_t saved_size = s.positional_size;
    s.positional_size = params_size;
    // No FunctionReturn frame will exist if this fails, so the swap made above is reversed by
    // hand.
    if (!x.reserve(2)) {
        ProcessState& again = x.st();
        again.positional_params = std::move(params);
        again.positional_size = saved_size;
        restore_variables(again, restore);
        return;
    }
    ProcessState& t = x.st();
    std::string name = argv.empty() ? std::string() : std::move(argv[0]);
    // Models what the call keeps aside. A caller with the single parameter "ab" (2 + 48 = 50)
    // calling `greet` with no prefix assignments gives 50 + 0 + 5 + 24 = 79. The frame stores the
    // sum so that the unwinding subtracts exactly what was added.
    const std::uint64_t call_size = sat_add(sat_add(saved_size, restore_list_size(restore)), sat_add(name.size(), 24));
    t.call_saved_size = sat_add(t.call_saved_size, call_size);
    t.local_scopes.emplace_back();
    t.function_names.push_back(std::move(name));
    ++t.function_names_generation;
    // The body runs with the ERR trap off unless errtrace is set. The caller's flag is kept in the
    // frame, since the cleared value could not tell what it was.
    const bool saved_flag = t.err_trap_enabled;
    t.err_trap_enabled = saved_flag && t.options.errtrace;
    x.c.frames.emplace_back(frame::FunctionReturn{std::move(params), saved_size, std::move(restore), saved_flag, call_size});
    x.c.frames.emplace_back(frame::RunCommand{body});
}

// Reverses call_function. Locals go before the restore list, and the order matters: with x=0, the
// call `x=1 f` and a `local x` inside, the scope gives back 1 and the restore list then gives back
// 0. The other way round x would stay 1.
void unwind_function_call(Machine& m, frame::FunctionReturn& f) {
    ProcessState& s = m.states.active_mut();
    s.err_trap_enabled = f.saved_err_trap_enabled;
    if (!s.local_scopes.empty()) {
        std::map<std::string, SavedVariable> scope = std::move(s.local_scopes.back());
        s.local_scopes.pop_back();
        for (auto& [name, saved] : scope) {
            s.local_saved_size = sat_sub(s.local_saved_size, saved_variable_size(saved, name.size()));
            // Whatever the local became during the call, scalar or array, is removed first. A name
            // that did not exist before the call has nothing saved and so ends up unset.
            remove_variable(s, name);
            remove_array(s, name);
            s.exported_names.erase(name);
            if (saved.scalar) s.store_variable(name, std::move(*saved.scalar));
            if (saved.array) store_array(s, name, std::move(*saved.array));
            if (saved.exported) s.export_variable(name);
            // A read-only name never becomes local, so a local that is read-only now was made so
            // in this call (local -r): the mark goes with the local.
            s.readonly_names.erase(name);
        }
    }
    if (!s.function_names.empty()) {
        s.function_names.pop_back();
        ++s.function_names_generation;
    }
    s.call_saved_size = sat_sub(s.call_saved_size, f.call_size);
    s.positional_params = std::move(f.saved_params);
    s.positional_size = f.saved_params_size;
    restore_variables(s, f.restore);
}

void exit_on_failed_last_command(Exec& x) {
    ProcessState& s = x.st();
    if (!x.should_unwind() && x.c.status != 0 && s.options.errexit && s.condition_depth == 0 &&
        !x.c.suppress_errexit) {
        s.exit_requested = true;
        s.exit_status = x.c.status;
    }
}

void resume(Exec& x, frame::FunctionReturn& f) {
    ProcessState& s = x.st();
    // Must come first, while a pending return still counts as unwinding: the status of `return 1`
    // is then left to the caller's errexit test. It also needs suppress_errexit as the body left
    // it, before the reset below.
    exit_on_failed_last_command(x);
    // The call's status is a command's status of its own: a failing test inside the body (the
    // left side of && or a negation) does not shield it from errexit and the ERR trap.
    x.c.suppress_errexit = false;
    // The body's status, unless a return decides it. The return request is taken before the
    // restore list is restored (which cannot raise one).
    if (s.return_requested) {
        s.return_requested = false;
        x.c.status = s.return_status;
    }
    // Runs even when an exit has just been requested, so the caller's variables and parameters are
    // back before anything else is resumed.
    unwind_function_call(x.m, f);
}

// ---- pipelines ----

namespace {

void release_pipes(Machine& m, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pipes) {
    for (const auto& [read, write] : pipes) {
        m.open_descriptions.release_if_unused(read);
        m.open_descriptions.release_if_unused(write);
    }
    m.prune_pipe_charges();
}

}  // namespace

// Creates the pipes, then one child process per stage, and leaves AwaitPipeline to collect the
// statuses. Every stage is a child, the last one included, so the shell itself runs none of them.
// A failure midway undoes what was created and gives status 125.
void start_pipeline(Exec& x, const ShellCommandPtr& node) {
    Machine& m = x.m;
    ShellContinuation& c = x.c;
    const auto& stages = node->as<SC::Pipeline>()->stages;
    const std::size_t n = stages.size();
    // Also protects `n - 1` and `pids.front()` below, which need at least one stage.
    if (n == 0) {
        c.status = 0;
        return;
    }
    // Room for the waiting frame is secured before anything is created, so running out of frames
    // leaves no pipes or children behind.
    if (!x.reserve(1)) return;

    auto fail = [&](std::string_view text) {
        x.diag(fmt::format("tarnwick: pipeline: {}\n", text));
        c.status = 125;
    };

    std::vector<std::pair<std::uint32_t, std::uint32_t>> pipes;
    pipes.reserve(n - 1);
    // Pipe i joins stage i to stage i + 1. Three stages need two pipes: pipe 0 is descriptor 1 of
    // stage 0 and descriptor 0 of stage 1, and pipe 1 links stages 1 and 2 in the same way.
    for (std::size_t i = 0; i + 1 < n; ++i) {
        auto pipe = m.open_descriptions.create_pipe();
        if (!pipe) {
            release_pipes(m, pipes);
            fail(error_text(pipe.error()));
            return;
        }
        pipes.push_back(*pipe);
    }

    std::vector<Pid> pids;
    pids.reserve(n);
    auto undo = [&](std::string_view text) {
        // The children go before the pipes, because release_if_unused is meant for pipe ends that
        // no longer have a user and a child may already hold some.
        for (Pid pid : pids) m.reclaim_process_state(pid);
        release_pipes(m, pipes);
        fail(text);
    };
    for (std::size_t i = 0; i < n; ++i) {
        auto child = m.create_child_process(job_text(*stages[i]), false, false, false, GroupMode::Inherit);
        if (!child) {
            undo(child.error());
            return;
        }
        pids.push_back(*child);
        if (i > 0) {
            if (auto r = m.install_descriptor(*child, 0, pipes[i - 1].first); !r) {
                undo(error_text(r.error()));
                return;
            }
        }
        if (i + 1 < n) {
            if (auto r = m.install_descriptor(*child, 1, pipes[i].second); !r) {
                undo(error_text(r.error()));
                return;
            }
        }
        expect(m.states.set_program(*child, shell_program(ShellContinuation::for_program(stages[i]))).has_value(),
               "new pipeline stage state must exist");
    }

    // Read before pids is moved into the frame. The pipefail option is also captured now, so the
    // pipeline is judged by the setting in force when it started.
    const Pid first = pids.front();
    c.frames.emplace_back(frame::AwaitPipeline{std::move(pids), {}, 0, x.st().options.pipefail});
    c.pending_result = WaitReason::child(first);
}

void resume(Exec& x, frame::AwaitPipeline& f) {
    Machine& m = x.m;
    // Collects the stages in order. A later stage that ends early simply keeps its exit code in
    // its record until its turn. When one is still running the frame goes back on the stack with
    // its progress, and the loop resumes at `f.next`.
    while (f.next < f.pids.size()) {
        const Pid pid = f.pids[f.next];
        const ProcessRecord* record = m.processes.find(pid);
        if (record != nullptr && record->status != ProcessStatus::Exited) {
            x.c.pending_result = WaitReason::child(pid);
            x.c.frames.emplace_back(std::move(f));
            return;
        }
        // A record that is gone counts as a failure around the child.
        f.statuses.push_back(record != nullptr ? record->exit_code : 125);
        (void)m.processes.reap(pid);
        m.scheduler.remove_task(pid);
        ++f.next;
    }
    set_pipestatus(x.st(), f.statuses.data(), f.statuses.size());
    std::int32_t status = f.statuses.empty() ? 0 : f.statuses.back();
    // With pipefail the last failing stage decides: statuses 1, 0, 2, 0 give 2, whereas without it
    // the final 0 is the result.
    if (f.pipefail) {
        status = 0;
        for (std::int32_t s : f.statuses)
            if (s != 0) status = s;
    }
    x.c.status = status;
}

// ---- subshells, background jobs, time ----

void start_subshell(Exec& x, const ShellCommandPtr& body) {
    Machine& m = x.m;
    ShellContinuation& c = x.c;
    if (!x.reserve(1)) return;
    auto child = m.create_child_process("(subshell)", false, true, false, GroupMode::Inherit);
    if (!child) {
        x.diag(fmt::format("tarnwick: {}\n", child.error()));
        c.status = 125;
        return;
    }
    c.frames.emplace_back(frame::AwaitChild{*child, true});
    expect(m.states.set_program(*child, shell_program(ExecFrame::program_stack(body))).has_value(),
           "new child process state must exist");
    c.wait_for_child = true;
}

void resume(Exec& x, frame::AwaitChild& f) {
    Machine& m = x.m;
    const ProcessRecord* record = m.processes.find(f.pid);
    if (record == nullptr) {
        x.diag(fmt::format("tarnwick: child {} disappeared\n", f.pid));
        x.c.status = 125;
        return;
    }
    // Being resumed does not prove that the child has ended, so the frame blocks again on the same
    // pid.
    if (record->status != ProcessStatus::Exited) {
        x.c.pending_result = WaitReason::child(f.pid);
        x.c.frames.emplace_back(f);
        return;
    }
    x.c.status = record->exit_code;
    // Without the reap mark, the child's record stays in the process table after its status has
    // been read.
    if (f.reap) {
        (void)m.processes.reap(f.pid);
        m.scheduler.remove_task(f.pid);
    }
}

void start_background(Exec& x, const ShellCommandPtr& body) {
    Machine& m = x.m;
    ShellContinuation& c = x.c;
    {
        // A full job table (or process table) first forgets the jobs that have finished: a
        // script that starts many jobs and never waits must not run out of room for jobs that
        // are long gone. Their processes are reaped with them.
        if (x.st().job_table.size() >= 1024) m.forget_finished_jobs(m.states.active_pid());
        // Checked again because forgetting finished jobs helps only if there are some: with 1024
        // jobs still running the new one is refused. The test on next_job_number keeps the
        // increment below from wrapping.
        const ProcessState& s = x.st();
        if (s.job_table.size() >= 1024 || s.next_job_number == UINT32_MAX) {
            x.diag("tarnwick: job table limit exceeded\n");
            c.status = 125;
            return;
        }
    }
    const std::string label = job_text(*body);
    auto child = m.create_child_process(label, false, false, true, GroupMode::NewGroup);
    if (!child) {
        x.diag(fmt::format("tarnwick: {}\n", child.error()));
        c.status = 125;
        return;
    }
    expect(m.states.set_program(*child, shell_program(ShellContinuation::for_program(body))).has_value(),
           "new background child state must exist");
    // No frame is pushed and no wait is set, so the shell goes straight on. The status 0 says only
    // that the job was started; how it ends is found through the job table or through `$!`.
    ProcessState& s = x.st();
    JobEntry job;
    job.command = label;
    job.state = JobEntry::Running;
    job.job_id = s.next_job_number;
    job.pid = *child;
    s.job_table.push_back(std::move(job));
    ++s.next_job_number;
    set_variable(s, "!", std::to_string(*child));
    c.status = 0;
}

namespace {

// Each part is cut off, not rounded: 65,432,000,000 ns gives 1 minute, 65 % 60 = 5 seconds and
// 65,432 % 1000 = 432 milliseconds, printed as 1m5.432s.
std::string format_time_default(std::uint64_t ns) {
    return fmt::format("{}m{}.{:03}s", ns / 60'000'000'000ULL, (ns / 1'000'000'000ULL) % 60, (ns / 1'000'000ULL) % 1000);
}

// Seconds are not folded into minutes here: the same 65,432,000,000 ns prints as 65.43, from 6543
// % 100 for the two decimals.
std::string format_time_posix(std::uint64_t ns) {
    return fmt::format("{}.{:02}", ns / 1'000'000'000ULL, (ns / 10'000'000ULL) % 100);
}

}  // namespace

void resume(Exec& x, frame::TimeReport& f) {
    Machine& m = x.m;
    const std::uint64_t real = sat_sub(m.clock.now_ns(), f.start_ns);
    // The factor 1000 brings the CPU meter to nanoseconds, the unit the formatters take, so
    // start_cpu must have been stored with the same scaling. The saturating subtraction gives 0
    // rather than a huge number if the start is the larger value.
    const std::uint64_t user = sat_sub(sat_mul(m.meter.cpu_used(), 1000), f.start_cpu);
    std::string text;
    if (f.posix) {
        text = fmt::format("real {}\nuser {}\nsys {}\n", format_time_posix(real), format_time_posix(user),
                           format_time_posix(0));
    } else {
        text = fmt::format("\nreal\t{}\nuser\t{}\nsys\t{}\n", format_time_default(real), format_time_default(user),
                           format_time_default(0));
    }
    // c.status is left alone, so the timed command's own status is what the caller sees.
    m.write_stderr_all(text);
}

}  // namespace tw::exec_detail
