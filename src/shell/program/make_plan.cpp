// make: variable expansion and the planner that decides, target by target, what to remake.
#include <fmt/format.h>

#include "base/sat.h"
#include "kernel/syscalls.h"
#include "shell/program/make.h"

namespace tw {

namespace {

// The most characters and references one expansion may visit, nested values included: a bound on
// the host's work for values that refer to each other many times over.
constexpr std::uint64_t kExpansionWork = 16 << 20;

// The message passes through unchanged, so a caller either wraps it with make_format_message or
// spells out the "make: " prefix and the final newline itself.
std::unexpected<MakeFailure> failure(std::string message) { return std::unexpected(MakeFailure{2, std::move(message)}); }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// One expansion in progress. The members are references and views, so an Expander must not outlive
// the arguments it was built from. Nested values are expanded by the same object into the same
// output string, which lets the size and work limits cover the expansion as a whole.
struct Expander {
    const std::map<std::string, std::string>& variables;
    std::string_view target;
    std::span<const std::string> prerequisites;
    // Never reset between nested calls. References that expand to nothing do not make the output
    // longer, so the size limit in append would not stop a long chain of them; this counter does.
    std::uint64_t work = 0;

    // The size is checked after the text is added, against the whole output so far. On failure the
    // partial text stays in out, and make_expand_variables drops it.
    Result<void, std::string> append(std::string& out, std::string_view text) {
        out += text;
        if (out.size() > kMakeExpansionLimit) return std::unexpected(std::string("variable expansion is too large"));
        return {};
    }

    // Copies plain text in runs and replaces references from left to right; a variable's value is
    // expanded straight into out by a nested call. With CC set to gcc and target app, "$(CC) -o
    // $@" gives "gcc -o app". The budget is the nesting depth still allowed, not a count of
    // references.
    Result<void, std::string> expand(std::string_view text, std::uint32_t budget, std::string& out) {
        if (budget == 0) return std::unexpected(std::string("variable expansion is too recursive"));
        for (std::size_t i = 0; i < text.size();) {
            if (++work > kExpansionWork) return std::unexpected(std::string("variable expansion is too large"));
            const char c = text[i];
            // A '$' that is the last character has nothing to refer to and is copied as text. For
            // "a$" the first turn copies "a"; in the second turn the search starts at the end of
            // the text, finds nothing, and "$" is copied.
            if (c != '$' || i + 1 == text.size()) {
                const std::size_t next = text.find('$', i + 1);
                const std::size_t end = next == std::string_view::npos ? text.size() : next;
                if (auto r = append(out, text.substr(i, end - i)); !r) return r;
                // Each turn already counts one; the length of the run is added so that long
                // literal values cost as much as the characters they copy.
                work = sat_add(work, end - i);
                i = end;
                continue;
            }
            const char d = text[i + 1];
            if (d == '(' || d == '{') {
                const char close = d == '(' ? ')' : '}';
                const std::size_t end = text.find(close, i + 2);
                if (end == std::string_view::npos)
                    return std::unexpected(std::string("unterminated variable reference"));
                const std::string_view name = text.substr(i + 2, end - i - 2);
                // A blank or a colon inside the brackets marks a function call such as $(wildcard
                // *.c) or a substitution such as $(SRC:.c=.o). Refusing them keeps them from being
                // looked up as odd variable names and vanishing from the result.
                if (name.empty() || name.find_first_of(" \t:") != std::string_view::npos)
                    return std::unexpected(fmt::format("unsupported variable expression '${}{}{}'", d, name, close));
                auto value = variables.find(std::string(name));
                if (value != variables.end()) {
                    // A value that refers to itself ends here: with A set to "$(A)" each level
                    // passes on one less, until the nested call sees a budget of 0 and fails.
                    if (auto r = expand(value->second, budget - 1, out); !r) return r;
                } else if (budget == 1) {
                    // An undefined name expands to nothing, but at the last level it fails just as
                    // a defined one would in the nested call, so the depth error does not depend
                    // on whether the name is set.
                    return std::unexpected(std::string("variable expansion is too recursive"));
                }
                i = end + 1;
                continue;
            }
            Result<void, std::string> r;
            switch (d) {
            case '$': r = append(out, "$"); break;
            case '@': r = append(out, target); break;
            case '<': r = append(out, prerequisites.empty() ? std::string_view{} : prerequisites.front()); break;
            case '^':
                // The loop condition tests r too, so the first failed append ends the loop and its
                // error is returned below.
                for (std::size_t k = 0; k < prerequisites.size() && r; ++k) {
                    if (k > 0) r = append(out, " ");
                    if (r) r = append(out, prerequisites[k]);
                }
                break;
            default:
                // Not a make reference: the '$' stays, the next character is read as text.
                r = append(out, "$");
                // Only the '$' is consumed, and the continue skips the step of two below. "$x"
                // therefore yields "$" now and "x" as plain text on the next turn.
                i += 1;
                if (!r) return r;
                continue;
            }
            if (!r) return r;
            i += 2;
        }
        return {};
    }
};


// Both kinds of frame have a target, so one generic visitor serves them. The name is returned as a
// copy, and it is empty when nothing is being planned.
std::string top_target(const MakeEngine& engine) {
    if (engine.plan_stack.empty()) return {};
    return std::visit([](const auto& frame) { return frame.target; }, engine.plan_stack.back());
}

// Stores the final result of a target and passes it on to whoever waits for it. A caller that has
// a frame for this target must pop it first: the report goes to the frame on top of the stack,
// which has to be the parent's by then.
void record(MakeEngine& engine, const std::string& name, const PlanResult& result, bool top_level) {
    engine.planned.insert_or_assign(name, result);
    make_report_nothing_to_do(engine, name, result, top_level);
}

// Takes the next line of the Recipe frame on top and turns it into the command to run.
Result<void, MakeFailure> take_recipe_line(MakeEngine& engine, SyscallContext& sys, plan_frame::Recipe& frame) {
    // The line is copied and next moves on before anything can fail or return early, so a line
    // that expands to nothing is not taken again.
    const MakeRecipeLine line = frame.lines[frame.next++];
    // Counts lines over the whole run, not per target, and includes those that turn out empty.
    // Exactly kMakeRecipeLimit lines pass; the next one fails.
    engine.recipes_started = sat_add(engine.recipes_started, 1);
    if (engine.recipes_started > kMakeRecipeLimit)
        return failure(make_format_message(fmt::format("recipe limit exceeded ({})", kMakeRecipeLimit)));
    if (!sys.charge_cpu(line.text.size()))
        return failure(make_format_message("resource limit exceeded while expanding recipe"));
    // Recipe text is expanded only now, when the line is due, so it sees the final variables, and
    // $@, $< and $^ have the frame's target and expanded prerequisites to draw on.
    auto expanded = make_expand_variables(line.text, engine.variables, frame.target, frame.prerequisites,
                                          kMakeExpansionBudget);
    if (!expanded) return failure(make_format_message(expanded.error()));
    // A view into the expanded string; trimming only moves its ends. The text is copied into the
    // recipe before that string goes away.
    std::string_view command = *expanded;
    const auto skip_blanks = [&] {
        while (!command.empty() && is_blank(command.front())) command.remove_prefix(1);
    };
    skip_blanks();
    bool quiet = false;
    bool ignore = false;
    // Prefixes may come in either order and may repeat. "@-rm -f x" sets both flags and leaves "rm
    // -f x" as the command.
    while (!command.empty() && (command.front() == '@' || command.front() == '-')) {
        (command.front() == '@' ? quiet : ignore) = true;
        command.remove_prefix(1);
    }
    skip_blanks();
    while (!command.empty() && is_blank(command.back())) command.remove_suffix(1);
    // Nothing to run: current_recipe is left as it was, and make_advance still reports progress,
    // so its next call goes on to the following line.
    if (command.empty()) return {};
    MakeCurrentRecipe recipe;
    recipe.target = frame.target;
    recipe.command = std::string(command);
    // A dry run prints the command even when '@' or silent mode would hide it, since printing is
    // all a dry run does with it.
    if (engine.dry_run || !(quiet || engine.silent)) recipe.echo = recipe.command + "\n";
    recipe.line = line.line;
    recipe.ignore_errors = ignore;
    recipe.run = !engine.dry_run;
    // The command is handed over here, not run. It has to be picked up before the next
    // make_advance call, which may put another one in its place.
    engine.current_recipe = std::move(recipe);
    return {};
}

}  // namespace

// Expands text in one pass, or gives a bare error message without the "make: " prefix. Passing an
// empty target and no prerequisites is allowed: $@, $< and $^ then expand to nothing.
Result<std::string, std::string> make_expand_variables(std::string_view text,
                                                       const std::map<std::string, std::string>& variables,
                                                       std::string_view target,
                                                       std::span<const std::string> prerequisites,
                                                       std::uint32_t budget) {
    Expander expander{variables, target, prerequisites};
    std::string out;
    if (auto r = expander.expand(text, budget, out); !r) return std::unexpected(std::move(r.error()));
    return out;
}

// A path that cannot be examined gives no time rather than an error, so callers treat a missing
// file as an ordinary case.
std::optional<std::uint64_t> make_file_mtime(SyscallContext& sys, std::string_view directory, std::string_view path) {
    auto stat = sys.stat(directory, path, true);
    if (!stat) return std::nullopt;
    // The full precision: two writes within one millisecond still order.
    return stat->mtime_ns;
}

// Does two jobs. While a Prereqs frame is on top, the result is appended to it, so the parent can
// judge it later in make_advance. Otherwise, for a goal that was neither remade nor failed, it
// prints the closing message.
void make_report_nothing_to_do(MakeEngine& engine, const std::string& name, const PlanResult& result,
                               bool top_level) {
    if (!engine.plan_stack.empty()) {
        if (auto* frame = std::get_if<plan_frame::Prereqs>(&engine.plan_stack.back())) {
            frame->results.push_back(result);
            return;
        }
    }
    if (!top_level || result.remade || result.failed) return;
    auto rule = engine.rules.find(name);
    const bool has_recipe = rule != engine.rules.end() && !rule->second.recipe.empty();
    engine.stdout_text += has_recipe ? fmt::format("make: '{}' is up to date.\n", name)
                                     : fmt::format("make: Nothing to be done for '{}'.\n", name);
}

// Either settles the target at once (already planned, part of a cycle, or a plain file without a
// rule) and reports the result, or pushes a Prereqs frame for make_advance to work through. It
// does not call itself for prerequisites, so the depth of a chain lives in plan_stack and not on
// the host's stack.
Result<void, MakeFailure> make_plan_target(MakeEngine& engine, SyscallContext& sys, const std::string& name,
                                           bool top_level) {
    if (engine.plan_stack.size() >= kMakePlanDepth)
        return failure(fmt::format("make: prerequisite chain too deep for '{}'\n", name));
    // A target shared by several parents is worked on once. If a and b both need c, b gets the
    // stored result, and a remade flag of true still makes b remake.
    if (auto known = engine.planned.find(name); known != engine.planned.end()) {
        const PlanResult result = known->second;
        make_report_nothing_to_do(engine, name, result, top_level);
        return {};
    }
    // The name is still waiting on its own prerequisites further down the stack. With a: b and b:
    // a, planning a again while b is on top prints "Circular b <- a dependency dropped." and gives
    // b a blank result, so planning goes on.
    if (engine.in_progress.contains(name)) {
        sys.record_unsupported("make:circular dependency");
        engine.stderr_text += fmt::format("make: Circular {} <- {} dependency dropped.\n", top_target(engine), name);
        make_report_nothing_to_do(engine, name, PlanResult{}, top_level);
        return {};
    }
    if (!sys.charge_cpu(name.size()))
        return failure(make_format_message("resource limit exceeded while planning targets"));
    auto rule = engine.rules.find(name);
    const bool exists = sys.stat(engine.cwd, name, true).has_value();
    if (rule == engine.rules.end()) {
        if (!exists) return failure(fmt::format("make: *** No rule to make target '{}'.  Stop.\n", name));
        record(engine, name, PlanResult{make_file_mtime(sys, engine.cwd, name), false, false}, top_level);
        return {};
    }
    // The lengths are summed and charged before the expansion work starts, and an overflowing sum
    // is refused rather than charged as a small number.
    std::uint64_t total = 0;
    for (const std::string& p : rule->second.prerequisites) {
        if (__builtin_add_overflow(total, p.size(), &total))
            return failure(make_format_message("prerequisite expansion is too large"));
    }
    if (!sys.charge_cpu(total))
        return failure(make_format_message("resource limit exceeded while expanding prerequisites"));
    plan_frame::Prereqs frame;
    frame.target = name;
    // The rule is copied, which lets make_advance move the recipe out of the frame later. The
    // entry in engine.rules must stay whole, because the closing message looks there for a recipe.
    frame.rule = rule->second;
    for (const std::string& p : rule->second.prerequisites) {
        // Rule lines were already expanded once while reading. What still holds a reference came
        // from an escaped one: "$$(OBJS)" was stored as "$(OBJS)" and is resolved here with the
        // final variables.
        auto expanded = make_expand_variables(p, engine.variables, name, {}, kMakeExpansionBudget);
        if (!expanded) return failure(make_format_message(expanded.error()));
        // One stored prerequisite can become several words or none, so the limit is checked for
        // each word rather than for each entry.
        for (std::string& word : make_words(*expanded)) {
            if (frame.expanded.size() >= kMakePrerequisiteLimit)
                return failure(make_format_message(
                    fmt::format("expanded prerequisite limit exceeded ({})", kMakePrerequisiteLimit)));
            if (word.empty() || word.find_first_of("%$") != std::string::npos)
                return failure(make_format_message(fmt::format("variable produced unsupported prerequisite '{}'", word)));
            frame.expanded.push_back(std::move(word));
        }
    }
    // Taken before the prerequisites are worked on. If one of their recipes happens to create this
    // file, the target still counts as missing and is remade.
    frame.existed = exists;
    frame.top_level = top_level;
    // Marked only after the last point of failure, together with the push. The mark and the
    // Prereqs frame belong together: make_advance removes both when the prerequisites are done.
    engine.in_progress.insert(name);
    engine.plan_stack.emplace_back(std::move(frame));
    return {};
}

// Does one small step per call and returns true while there may be more: start a goal, plan one
// prerequisite, settle a target, or take one recipe line. False means that both the stack and the
// goals are empty. Results of finished frames flow down to the Prereqs frame below them.
Result<bool, MakeFailure> make_advance(MakeEngine& engine, SyscallContext& sys) {
    // Dropping both the frames and the goals makes the checks below return false in this same
    // call.
    if (engine.stop) {
        engine.plan_stack.clear();
        engine.goals.clear();
    }
    if (engine.plan_stack.empty()) {
        if (engine.goals.empty()) return false;
        const std::string goal = std::move(engine.goals.front());
        engine.goals.pop_front();
        if (auto r = make_plan_target(engine, sys, goal, true); !r) return std::unexpected(std::move(r.error()));
        return true;
    }
    if (auto* prereqs = std::get_if<plan_frame::Prereqs>(&engine.plan_stack.back())) {
        if (prereqs->next < prereqs->expanded.size()) {
            // The name is copied and next advanced before the call, which may push onto
            // plan_stack; nothing here touches the frame afterwards.
            const std::string next = prereqs->expanded[prereqs->next++];
            if (auto r = make_plan_target(engine, sys, next, false); !r) return std::unexpected(std::move(r.error()));
            return true;
        }
        // Moved out before the pop destroys it. The pop has to come before record, so that the
        // result reaches the parent and not this frame.
        plan_frame::Prereqs frame = std::move(*prereqs);
        engine.plan_stack.pop_back();
        engine.in_progress.erase(frame.target);
        const std::optional<std::uint64_t> mtime = make_file_mtime(sys, engine.cwd, frame.target);
        bool failed = false;
        // A phony target is remade even if a file of that name exists.
        bool remake = engine.phony.contains(frame.target) || !frame.existed;
        for (const PlanResult& r : frame.results) {
            failed = failed || r.failed;
            // Only a strictly newer prerequisite counts: times 200 against 100 cause a remake, 100
            // against 100 do not. A prerequisite with no file, such as a phony one, counts only
            // through its remade flag.
            remake = remake || r.remade || (r.mtime && (!mtime || *r.mtime > *mtime));
        }
        if (failed) {
            // Under -k: a target that depends on a failed one is not remade.
            if (frame.top_level)
                engine.stderr_text += fmt::format("make: Target '{}' not remade because of errors.\n", frame.target);
            record(engine, frame.target, PlanResult{mtime, false, true}, frame.top_level);
        } else if (remake && !frame.rule.recipe.empty()) {
            // The Recipe frame takes the place of the Prereqs frame. Nothing is recorded for the
            // target yet; that waits until its last line is done or one fails.
            plan_frame::Recipe recipe;
            recipe.target = std::move(frame.target);
            recipe.lines = std::move(frame.rule.recipe);
            recipe.prerequisites = std::move(frame.expanded);
            recipe.top_level = frame.top_level;
            engine.plan_stack.emplace_back(std::move(recipe));
        } else {
            record(engine, frame.target, PlanResult{mtime, false, false}, frame.top_level);
        }
        return true;
    }
    auto& recipe = std::get<plan_frame::Recipe>(engine.plan_stack.back());
    if (recipe.next < recipe.lines.size()) {
        if (auto r = take_recipe_line(engine, sys, recipe); !r) return std::unexpected(std::move(r.error()));
        return true;
    }
    // Reached on the call after the last line was taken, so the time read below can reflect what
    // the last command wrote.
    plan_frame::Recipe frame = std::move(recipe);
    engine.plan_stack.pop_back();
    // Marked as remade whatever its file time says, so parents remake even if the recipe left the
    // file alone, or if this is a dry run.
    record(engine, frame.target, PlanResult{make_file_mtime(sys, engine.cwd, frame.target), true, false},
           frame.top_level);
    return true;
}

// Records the failure of the command taken last and must be called while that target's Recipe
// frame is still on top. It does not look at ignore_errors; deciding whether a failure counts is
// left to the caller.
void make_recipe_failed(MakeEngine& engine, SyscallContext& sys, const std::string& target, std::uint64_t line,
                        std::int32_t status) {
    engine.stderr_text += fmt::format("make: *** [{}:{}: {}] Error {}\n", engine.makefile_name, line, target, status);
    engine.exit_status = 2;
    bool top_level = false;
    if (!engine.plan_stack.empty()) {
        // The name is compared so that only the failed target's own frame is popped. Popping it
        // also drops the target's remaining recipe lines.
        if (auto* frame = std::get_if<plan_frame::Recipe>(&engine.plan_stack.back()); frame && frame->target == target) {
            top_level = frame->top_level;
            engine.plan_stack.pop_back();
        }
    }
    const PlanResult result{make_file_mtime(sys, engine.cwd, target), false, true};
    engine.planned.insert_or_assign(target, result);
    // With keep_going the parent must receive the failed result, or it would judge itself without
    // it. Otherwise stop makes the next make_advance drop the remaining work.
    if (engine.keep_going)
        make_report_nothing_to_do(engine, target, result, top_level);
    else
        engine.stop = true;
}

}  // namespace tw
