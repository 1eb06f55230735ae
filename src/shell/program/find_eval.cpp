// find: evaluating the expression for one entry. The evaluation is a small stack machine kept in
// the program state, so it can stop before an -exec that must wait for earlier output to drain
// and while an -exec child runs, and continue from the same place on a later step.
#include <algorithm>

#include <fmt/format.h>

#include "base/glob.h"
#include "base/panic.h"
#include "base/sat.h"
#include "kernel/process.h"
#include "kernel/syscalls.h"
#include "kernel/tree_work.h"
#include "kernel/vfs_path.h"
#include "shell/program/find_internal.h"

namespace tw {

// Taking the maximum keeps a higher status already recorded, and the run goes on: a failed entry
// costs only a message and a nonzero status, unlike find_stop.
void find_report(program::Find& state, std::string_view message) {
    state.errors += fmt::format("find: {}\n", message);
    state.status = std::max(state.status, 1);
}

// Dropping `pending` destroys the FindEvaluation that an Evaluator refers to, so a caller inside
// an evaluation must return at once without touching `ev`. Text already collected in `output` is
// kept.
void find_stop(program::Find& state, std::string_view line) {
    state.errors += line;
    state.errors += '\n';
    state.status = 125;
    state.finished = true;
    state.pending.reset();
    state.walk.reset();
}

// Adds no message, unlike find_stop, but drops `pending` in the same way, so the evaluation's
// references are dead after this call.
void find_exhausted(program::Find& state) {
    state.status = 137;
    state.finished = true;
    state.pending.reset();
    state.walk.reset();
}

namespace {

// Sorts the measurement into exactly one of three classes and compares that with the wanted one.
// With a count of 2, a measured 3 is Greater: it satisfies "+2" but neither "2" nor "-2".
bool compares(std::uint64_t measured, std::uint64_t count, FindCompare wanted) {
    const FindCompare got = measured < count ? FindCompare::Less
                            : measured > count ? FindCompare::Greater
                                               : FindCompare::Exact;
    return got == wanted;
}

// Both streams count: an unwritten error message holds back a child just as unwritten output does.
bool output_undrained(const program::Find& state) {
    return state.output_written < state.output.size() || state.errors_written < state.errors.size();
}

// The entry's metadata, links not followed; a failure is reported against the display path.
std::optional<FileStat> entry_stat(program::Find& state, SyscallContext& sys, const FindEvaluation& ev) {
    auto st = sys.stat("/", ev.absolute, false);
    if (!st) {
        find_report(state, fmt::format("{}: {}", ev.display, error_text(st.error())));
        return std::nullopt;
    }
    return *st;
}

// Starts a child for `argv`; false (and the run stopped) when it cannot be started.
std::optional<Pid> start_child(program::Find& state, SyscallContext& sys, std::vector<std::string> argv,
                               std::optional<std::string> directory) {
    ChildRequest request;
    request.argv = std::move(argv);
    request.configuration.directory = std::move(directory);
    auto pid = sys.prepare_child(request);
    if (!pid) {
        find_stop(state, fmt::format("find: cannot spawn child: {}", error_text(pid.error())));
        return std::nullopt;
    }
    return *pid;
}

// Builds the result in one pass and does not rescan inserted text, so a path that itself contains
// "{}" is left intact. With "./c", "x{}y{}" becomes "x./cy./c". `hole` must not be empty, or the
// search would not advance.
void replace_all(std::string& text, std::string_view hole, std::string_view with) {
    std::string out;
    std::size_t from = 0;
    while (true) {
        const std::size_t at = text.find(hole, from);
        if (at == std::string::npos) break;
        out.append(text, from, at - from);
        out.append(with);
        from = at + hole.size();
    }
    // Each match moves `from` past the hole, so zero here means that nothing was found and `text`
    // can stay as it is.
    if (from == 0) return;
    out.append(text, from, std::string::npos);
    text = std::move(out);
}

// Value means the node has a truth value. Suspend leaves the node in place to be evaluated again.
// ChildStarted means `state.child` has been set. Stopped means the run has ended and the
// evaluation no longer exists.
enum class Outcome : std::uint8_t { Value, Suspend, ChildStarted, Stopped };

// Evaluates one leaf of the expression. It holds only references, and `value` has a meaning only
// after Outcome::Value.
struct Evaluator {
    program::Find& state;
    SyscallContext& sys;
    FindEvaluation& ev;
    bool value = false;

    Outcome test(bool v) {
        value = v;
        return Outcome::Value;
    }

    Outcome operator()(const find_expr::True&) { return test(true); }
    Outcome operator()(const find_expr::Prune&) {
        // In depth-first order the contents of a directory come before the directory itself, so
        // there is nothing left to prune and the flag stays false. The test is true either way.
        state.prune_pending = !state.command->depth_first;
        return test(true);
    }
    Outcome operator()(const find_expr::Print& n) {
        state.output += ev.display;
        state.output += n.nul ? '\0' : '\n';
        return test(true);
    }
    Outcome operator()(const find_expr::Name& n) {
        return test(glob_to_regex(n.pattern, vfs_file_name(ev.absolute)));
    }
    Outcome operator()(const find_expr::IName& n) {
        // The pattern was lowercased by the same function when it was parsed, so only the entry's
        // name has to be folded here.
        return test(glob_to_regex(n.pattern, find_lowercase(vfs_file_name(ev.absolute))));
    }
    Outcome operator()(const find_expr::Path& n) { return test(glob_to_regex(n.pattern, ev.display)); }
    Outcome operator()(const find_expr::Type& n) {
        auto st = entry_stat(state, sys, ev);
        if (!st) return test(false);
        switch (n.letter) {
            case 'd': return test(st->file_type == 1);
            case 'l': return test(st->file_type == 2);
            // The parser accepts only "d", "l" and "f", so this branch stands for "f".
            default: return test(st->file_type == 0);
        }
    }
    Outcome operator()(const find_expr::Empty&) {
        auto st = entry_stat(state, sys, ev);
        if (!st) return test(false);
        if (st->file_type == 1) {
            auto names = sys.read_dir("/", ev.absolute);
            if (!names) {
                find_report(state, fmt::format("{}: {}", ev.display, error_text(names.error())));
                return test(false);
            }
            return test(names->empty());
        }
        // A native file is not reported as empty, whatever its size, and anything that is neither
        // a directory nor a plain file fails the type check.
        return test(st->file_type == 0 && !st->is_native && st->size == 0);
    }
    Outcome operator()(const find_expr::Newer& n) {
        auto st = entry_stat(state, sys, ev);
        if (!st) return test(false);
        return test(st->mtime_ns > n.reference_mtime_ns);
    }
    Outcome operator()(const find_expr::Size& n) {
        auto st = entry_stat(state, sys, ev);
        if (!st) return test(false);
        const std::uint64_t size = st->file_type == 1 || st->is_native ? 0 : st->size;
        // Rounds up to whole units: 1025 bytes with a unit of 1024 give (1025 + 1023) / 1024 = 2.
        // So one byte already counts as a full unit, and "-size -1k" matches only size 0. The
        // saturating add keeps a huge size from wrapping to a small one.
        const std::uint64_t units = sat_add(size, n.unit - 1) / n.unit;
        return test(compares(units, n.count, n.comparison));
    }
    Outcome operator()(const find_expr::Perm& n) {
        auto st = entry_stat(state, sys, ev);
        if (!st) return test(false);
        // Keeps the permission bits and the three special bits. With mode 0755, "-644" matches
        // because 0755 & 0644 is 0644, while "/022" does not because no bit is shared.
        const std::uint32_t m = st->mode & 07777;
        switch (n.kind) {
            case PermMatch::Exact: return test(m == n.mode);
            case PermMatch::AllOf: return test((m & n.mode) == n.mode);
            case PermMatch::AnyOf: return test((m & n.mode) != 0);
        }
        return test(false);
    }
    Outcome operator()(const find_expr::Age& n) {
        auto st = entry_stat(state, sys, ev);
        if (!st) return test(false);
        const std::uint64_t age = sat_sub(sys.file_time_now(), st->mtime_ms);
        // The division drops the unfinished unit: an age of 36 hours is 129600000 ms, which gives
        // 1 day, so "-mtime 1" matches and "-mtime +1" does not.
        return test(compares(age / n.unit, n.count, n.comparison));
    }
    Outcome operator()(const find_expr::Delete&) {
        // The charge comes before any change to the tree, so a refused budget leaves the entry in
        // place.
        if (!sys.charge_cpu(kTreeNodeChangeWork)) {
            find_exhausted(state);
            return Outcome::Stopped;
        }
        auto st = entry_stat(state, sys, ev);
        if (!st) return test(false);
        // The metadata is read without following links, so a link to a directory goes to `remove`,
        // not to `rmdir`. Using "-delete" also turns on depth-first order, so a directory's
        // contents are visited before the directory.
        auto removed = st->file_type == 1 ? sys.rmdir("/", ev.absolute) : sys.remove("/", ev.absolute);
        if (!removed) {
            find_report(state, fmt::format("cannot delete '{}': {}", ev.display, error_text(removed.error())));
            return test(false);
        }
        return test(true);
    }
    Outcome operator()(const find_expr::Exec& n) {
        // This check precedes every side effect of the node, so evaluating it again after the
        // drain does not queue a path or start a child twice. It applies to batches too.
        if (output_undrained(state)) return Outcome::Suspend;
        if (n.batch) {
            const std::uint64_t id = *n.batch;
            // A nonempty queue is required, so a single path longer than the limit still gets a
            // run of its own. Without that condition an empty batch would be run over and over for
            // the same entry.
            if (!state.batches[id].empty() &&
                sat_add(state.batch_bytes[id], ev.display.size()) > kFindBatchBytes) {
                // The queued paths go first; this entry is queued when the evaluation resumes here.
                return find_run_batch(state, sys, id) ? Outcome::ChildStarted : Outcome::Stopped;
            }
            state.batches[id].push_back(ev.display);
            // The extra byte per path counts a separator: a path of 10 bytes adds 11 to the total.
            state.batch_bytes[id] = sat_add(state.batch_bytes[id], sat_add(ev.display.size(), 1));
            return test(true);
        }
        std::string substitution = ev.display;
        std::optional<std::string> directory;
        // "/a/b/c" runs in "/a/b" with "./c" as the path, and "/c" runs in "/" with "./c". The
        // "./" keeps a name that begins with "-" from being taken as an option by the child.
        if (n.in_directory) {
            const std::size_t slash = ev.absolute.rfind('/');
            if (slash == std::string::npos) {
                directory = "/";
                substitution = "./" + ev.absolute;
            } else {
                directory = slash == 0 ? std::string("/") : ev.absolute.substr(0, slash);
                substitution = "./" + ev.absolute.substr(slash + 1);
            }
        }
        std::vector<std::string> argv = n.words;
        for (std::string& word : argv) replace_all(word, "{}", substitution);
        auto pid = start_child(state, sys, std::move(argv), std::move(directory));
        if (!pid) return Outcome::Stopped;
        // The node's truth value is not known yet; it comes from this child, so the evaluation
        // pauses here.
        state.child = FindChild{FindChild::Kind::Each, *pid};
        return Outcome::ChildStarted;
    }
    Outcome operator()(const find_expr::Not&) { unreachable("operators are evaluated by the frames"); }
    Outcome operator()(const find_expr::And&) { unreachable("operators are evaluated by the frames"); }
    Outcome operator()(const find_expr::Or&) { unreachable("operators are evaluated by the frames"); }
};

}  // namespace

bool find_run_batch(program::Find& state, SyscallContext& sys, std::uint64_t id) {
    // The queue and its byte count are emptied before the child starts, so a node evaluated again
    // after this run finds an empty batch and can queue its entry.
    std::vector<std::string> paths = std::move(state.batches[id]);
    state.batches[id].clear();
    state.batch_bytes[id] = 0;
    const auto& exec = std::get<find_expr::Exec>(state.command->expression.node(state.command->batch_nodes[id]));
    std::vector<std::string> argv = exec.words;
    // The parser removed the trailing "{}" from the words, so appending the paths puts them
    // exactly where it stood.
    argv.insert(argv.end(), std::make_move_iterator(paths.begin()), std::make_move_iterator(paths.end()));
    auto pid = start_child(state, sys, std::move(argv), std::nullopt);
    if (!pid) return false;
    state.child = FindChild{FindChild::Kind::Batch, *pid};
    return true;
}

// Needs a pending evaluation. A false answer has three meanings: `pending` is empty when the entry
// is done, still set when output must drain first, and `finished` is set when the run was stopped.
bool find_continue_evaluation(program::Find& state, SyscallContext& sys) {
    FindEvaluation& ev = *state.pending;
    const FindExpr& expr = state.command->expression;
    while (true) {
        // A set node is evaluated next; an unset one means that `ev.result` is ready for the
        // innermost frame. All progress lives in `ev`, which is why returning in the middle loses
        // nothing.
        if (ev.node) {
            // Each visit to a node costs one unit, including a repeated visit after a suspension.
            if (!sys.charge_cpu(1)) {
                find_exhausted(state);
                return false;
            }
            const FindNode& node = expr.node(*ev.node);
            if (const auto* n = std::get_if<find_expr::Not>(&node)) {
                ev.frames.push_back({EvalFrame::Kind::Not, 0});
                ev.node = n->operand;
                continue;
            }
            if (const auto* n = std::get_if<find_expr::And>(&node)) {
                ev.frames.push_back({EvalFrame::Kind::And, n->right});
                ev.node = n->left;
                continue;
            }
            if (const auto* n = std::get_if<find_expr::Or>(&node)) {
                ev.frames.push_back({EvalFrame::Kind::Or, n->right});
                ev.node = n->left;
                continue;
            }
            Evaluator evaluator{state, sys, ev};
            // The evaluator is passed as an lvalue, so the `value` set by the leaf can be read
            // afterwards. After Stopped, `ev` is gone and must not be used.
            switch (std::visit(evaluator, node)) {
                case Outcome::Value:
                    ev.result = evaluator.value;
                    ev.node.reset();
                    continue;
                case Outcome::Suspend: return false;  // drained first, then this node again
                case Outcome::Stopped: return false;
                case Outcome::ChildStarted:
                    // A per-entry child supplies the result; after a batch that had to run first,
                    // the same node is evaluated again and then queues this entry.
                    if (state.child.kind == FindChild::Kind::Each) {
                        ev.node.reset();
                        ev.result.reset();
                    }
                    return true;
            }
        }
        // No node and no frame left: the whole expression is evaluated. Its final truth value is
        // not needed, since the actions have already taken effect.
        if (ev.frames.empty()) {
            state.pending.reset();
            return false;
        }
        const EvalFrame frame = ev.frames.back();
        ev.frames.pop_back();
        const bool result = ev.result.value_or(false);
        switch (frame.kind) {
            case EvalFrame::Kind::Not: ev.result = !result; break;
            case EvalFrame::Kind::And:
                // A true left side hands over to the right side, whose result then stands for the
                // whole "and". A false one keeps `ev.node` unset, so the next turn pops the outer
                // frame: in And(Name, Print), a failed name skips the print.
                if (result) ev.node = frame.right;
                break;
            case EvalFrame::Kind::Or:
                // The mirror case: a true left side settles the "or" and the right side, with its
                // actions, is skipped.
                if (!result) ev.node = frame.right;
                break;
        }
    }
}

}  // namespace tw
