/*
 * Drives a compiled program as `__main__`, one slice per call, and turns its end into a status, a
 * message or text on the stderr buffer. The public runners share main_step: its first call lets
 * start_main_module build the namespace and push the root frame, later calls go straight to
 * run_slice. after_slice then reads the result, except on the fast path of a program that simply
 * keeps running. Blocked and pending slices leave the frames in place; an ended one unwinds them,
 * returns the memory charge and sorts out failures. What lasts between calls, such as `started`,
 * the frames and the pending exception, lives in the Interpreter.
 */
#include "python/vm/run_main.h"

#include <fmt/format.h>

#include <charconv>

#include "base/panic.h"
#include "kernel/alone_steps.h"
#include "kernel/machine.h"
#include "kernel/scheduler.h"
#include "python/heap/heap.h"
#include "python/objects/value_access.h"
#include "python/vm/engine.h"
#include "python/vm/exceptions.h"
#include "python/vm/imports.h"
#include "python/vm/namespace.h"

namespace tw::py {

namespace {

// The heap's modeled size against what the execution state has charged for it.
bool reconcile_memory_charge(Interpreter& in, ResourceMeter& meter) {
    std::uint64_t m = in.heap.total_bytes();
    (void)m;
    (void)meter;
    // Only a stop for exhausted memory makes this false. Another stop reason passes here and is
    // picked up in after_slice, which asks the meter again once a slice has failed.
    return !meter.stop_reason() || meter.stop_reason() != StopReason::memory_exhausted;
}

MainModuleStep finished(MainModuleExit::Kind kind, std::int32_t status = 0, std::string message = {}) {
    MainModuleStep s;
    s.kind = MainModuleStep::Kind::Finished;
    s.exit = MainModuleExit{kind, status, std::move(message)};
    return s;
}
MainModuleStep status(std::int32_t code) { return finished(MainModuleExit::Kind::Status, code); }
// Marks the status as asked for by the program, so that a caller can tell exit(1) from the status
// 1 of an uncaught exception.
MainModuleStep exit_status(std::int32_t code) {
    MainModuleStep s = status(code);
    s.exit.requested = true;
    return s;
}

// A signed 32-bit decimal number: optional sign, digits only.
std::optional<std::int32_t> exit_number(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    // A sign alone, such as "-", is no number. Past this point `text` has at least one character,
    // so reading text[0] below is valid.
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    std::int64_t v = 0;
    for (char c : digits) {
        v = v * 10 + (c - '0');
        // Leaving the loop past 2^32 keeps `v * 10` far from overflowing 64 bits, however many
        // digits follow. The exact range is tested after the sign is applied, because 2147483648
        // fits only when negated.
        if (v > std::int64_t(1) << 32) return std::nullopt;
    }
    if (text[0] == '-') v = -v;
    if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
    return std::int32_t(v);
}

// Takes the file of one traceback line from `__file__` in the entry's namespace, so a function
// from another module shows its own file. An absent namespace, a failed lookup or a value without
// str text falls back to `display`.
std::string entry_file(Interpreter& in, const TracebackEntry& e, const std::string& display) {
    if (e.namespace_.is_absent()) return display;
    auto v = namespace_get_str(in.heap, e.namespace_, "__file__");
    if (!v || !*v) return display;
    auto text = str_view(in.heap, **v);
    if (!text || !*text) return display;
    return std::string(**text);
}

// Collects the whole report in `out` and writes it with one call. `line` matters only when no
// traceback entries were recorded: it then fills a single `<module>` line.
void print_traceback(Interpreter& in, RuntimeContext& ctx, Value exc, std::uint64_t line, const std::string& display) {
    std::string out = "Traceback (most recent call last):\n";
    std::vector<TracebackEntry> entries = std::move(in.state.traceback);
    in.state.traceback.clear();
    if (entries.empty()) {
        out += fmt::format("  File \"{}\", line {}, in <module>\n", display, line);
    } else {
        for (const TracebackEntry& e : entries) {
            std::string name = e.function.is_absent() ? "<module>" : frame_function_name(in.heap, e.function);
            out += fmt::format("  File \"{}\", line {}, in {}\n", entry_file(in, e, display), e.line, name);
        }
    }
    auto type = exception_type_name(in, exc);
    std::string class_name = type ? *type : "BaseException";
    // The special layout for syntax errors is for built-in classes only: the lookup has to succeed
    // and find no program class. A program's own subclass of SyntaxError goes on to the ordinary
    // ending.
    auto program_class = instance_class_value(in.heap, in.types, exc);
    if (auto parts = exception_instance_parts(in, exc); parts && *parts && program_class && !*program_class &&
                                                        exception_name_is_subclass((*parts)->class_name, "SyntaxError")) {
        // A syntax error shows where it is in the source and its message alone.
        if (auto where = syntax_error_parts(in.heap, (*parts)->args)) {
            auto file = str_view(in.heap, where->filename);
            auto text = str_view(in.heap, where->text);
            StrRecursionGuard guard;
            auto msg = exception_str_guarded(in, where->message, guard);
            // The file name, an int line and the message must all be there, or the report falls
            // through to the ordinary ending. The source text is optional; without it only the
            // excerpt and caret are dropped.
            if (file && *file && where->line.is_int() && msg) {
                std::optional<std::string_view> line_text;
                if (text && *text) line_text = **text;
                // A missing, zero or negative column becomes 0, which syntax_error_report draws as
                // a caret under the first character after the indentation.
                const std::uint64_t column = where->column.is_int() && where->column.as_int() > 0 ? where->column.as_int() : 0;
                vm::write_stderr(ctx, out + syntax_error_report(**file, std::uint64_t(std::max<std::int64_t>(where->line.as_int(), 0)),
                                                                column, line_text, *msg, class_name));
                return;
            }
        }
    }
    std::string message;
    auto parts = exception_instance_parts(in, exc);
    StrRecursionGuard guard;
    if (parts && *parts) {
        // The text is first built from the stored class name and arguments. str_text serves when
        // that fails, or when the exception has no such parts.
        auto t = exception_text(in, (*parts)->class_name, (*parts)->args, guard);
        if (t) message = std::move(*t);
        else if (auto s = vm::str_text(ctx, exc)) message = std::move(*s);
    } else if (auto s = vm::str_text(ctx, exc)) {
        message = std::move(*s);
    }
    // This second text replaces the message only for an instance of a program class. If str_text
    // fails, the message built above stays.
    if (auto custom = vm::str_text(ctx, exc); custom && parts && *parts) {
        // A program class with its own __str__ decides its message.
        auto cls = instance_class_value(in.heap, in.types, exc);
        if (cls && *cls) message = std::move(*custom);
    }
    // An empty message drops the colon too, so `raise ValueError()` ends in "ValueError" alone.
    out += message.empty() ? class_name + "\n" : fmt::format("{}: {}\n", class_name, message);
    vm::write_stderr(ctx, out);
}

// The first call: sets `__main__` up and pushes the root frame over `main_code`; a status when a
// charge is refused.
[[gnu::noinline]] std::optional<MainModuleStep> start_main_module(Interpreter& in, const CodeObjectPtr& main_code,
                                                                  ResourceMeter& meter,
                                                                  std::span<const std::string> argv) {
    // Charges can be refused at several steps from here on. Each refusal returns before `started`
    // is set, so the interpreter never counts as started without its root frame.
    if (!reconcile_memory_charge(in, meter)) return status(vm::kBudgetStopStatus);
    Value doc = Value::none();
    if (main_code->docstring) {
        auto d = new_str(in.heap, *main_code->docstring, &in, meter);
        if (!d) return status(vm::kBudgetStopStatus);
        doc = *d;
    }
    Value ns;
    // A `__main__` already in the heap is reused through its namespace slot. The attributes built
    // in the other branch, the docstring included, are then not set on it.
    if (auto existing = in.heap.find_module("__main__")) {
        auto slot = module_submodule_slot(in.heap, *existing, "__main__");
        if (!slot) return status(vm::kBudgetStopStatus);
        ns = *slot;
    } else {
        std::vector<std::pair<std::string, Value>> attrs{{"__name__", Value::try_inline_str("__main__")}, {"__doc__", doc}};
        // An empty package name still sets `__package__`; it is main_step that skips the package
        // import for it.
        if (in.main_package) {
            auto package = new_str(in.heap, *in.main_package, &in, meter);
            if (!package) return status(vm::kBudgetStopStatus);
            attrs.emplace_back("__package__", *package);
        }
        // Only a path becomes `__file__`: "app.py" does, while "-c", "-" and "" name no file.
        if (!argv.empty() && argv[0] != "-c" && argv[0] != "-" && !argv[0].empty()) {
            auto file = new_str(in.heap, argv[0], &in, meter);
            if (!file) return status(vm::kBudgetStopStatus);
            attrs.emplace_back("__file__", *file);
        }
        auto module = new_module_object(in, meter, "__main__", attrs);
        if (!module) return status(vm::kBudgetStopStatus);
        if (!in.heap.insert_module("__main__", module->module)) return status(vm::kBudgetStopStatus);
        ns = module->namespace_;
    }
    // The namespace is passed twice because module-level code has its globals as its locals.
    FrameDescriptor d{std::nullopt, ns, ns, Value::absent(), false, false};
    auto frame = in.state.new_frame(main_code, 0, in.state.values.size(), d, FrameKind::entry());
    if (!frame) return status(vm::kBudgetStopStatus);
    in.state.frames.push_back(std::move(*frame));
    in.started = true;
    return std::nullopt;
}

// What a slice's result means for the run: still running, blocked, or finished with its status,
// traceback or failure message.
[[gnu::noinline]] MainModuleStep after_slice(Interpreter& in, RuntimeContext& ctx, SliceResult r,
                                             std::span<const std::string> argv) {
    ResourceMeter& meter = ctx.machine.meter;
    if (!reconcile_memory_charge(in, meter)) return status(vm::kBudgetStopStatus);
    if (r) {
        if (r->kind == StepOutcome::Blocked) {
            // The parked call and the frames stay where they are, so a later call can go on from
            // them; the step only takes the wait reason along.
            if (!in.state.parked_call) panic("a blocked frame records its suspension");
            MainModuleStep s;
            s.kind = MainModuleStep::Kind::Blocked;
            s.wait = in.state.parked_call->wait;
            return s;
        }
        // A default step has the kind NotFinished, which main_step turns into null.
        if (r->kind == StepOutcome::Pending) return MainModuleStep{};
    }
    // Completion.
    if (in.state.frames.empty()) panic("completed program must retain its root frame");
    // Frames go from the innermost outwards, the root frame included, and each is popped before
    // lower_water_marks gets it. Returned and failed runs both pass here, so the failure handling
    // below runs with no frames left.
    while (!in.state.frames.empty()) {
        Frame f = std::move(in.state.frames.back());
        in.state.frames.pop_back();
        in.state.lower_water_marks(f);
    }
    std::uint64_t charged = in.state.charged_memory;
    // The count is zeroed along with the release, so the same bytes are not given back twice.
    in.state.charged_memory = 0;
    meter.release_memory(charged);
    if (r) {
        switch (r->kind) {
            case StepOutcome::Return:
            case StepOutcome::Yield:
            case StepOutcome::Halt: return finished(MainModuleExit::Kind::Success);
            case StepOutcome::Exit: return exit_status(r->status);
            default: panic(fmt::format("a completed program cannot end with {}", debug_text(*r)));
        }
    }
    SliceFailure failure = std::move(r.error());
    // A budget stop outranks whatever error the slice carried: the run ends with the budget status
    // and no traceback.
    if (meter.stop_reason()) return status(vm::kBudgetStopStatus);
    auto message_of = [&](std::string_view m) {
        return finished(MainModuleExit::Kind::Message, 0,
                        fmt::format("{} at line {}, column {}", m, failure.position.line, failure.position.column));
    };
    // What comes back here is an error that did not become a pending exception: either an exit
    // request with its code, or an error shown by its message and position. With nothing back, the
    // exception is expected in `pending_exception`.
    if (auto left = error_to_pending_exception(in, meter, std::move(failure.error))) {
        if (left->kind() == ErrorKindTag::Exit) return exit_status(left->detail()->code);
        return message_of(left->message());
    }
    if (!in.state.pending_exception) return message_of("exception unwound without a pending exception");
    Value exc = *in.state.pending_exception;
    // Both endings below reset the pending slot before they ask for the exception's text, so this
    // root keeps `exc` alive meanwhile. The scope opened in main_step drops it on the way out.
    in.heap.push_root(exc);
    std::string display = program_display_name(argv);
    if (pending_exception_is_instance(in, "SystemExit")) {
        in.state.pending_exception.reset();
        in.state.traceback.clear();
        auto parts = exception_instance_parts(in, exc);
        std::vector<Value> args = parts && *parts ? (*parts)->args : std::vector<Value>{};
        // exit() and exit(None) both mean success.
        if (args.empty() || args[0].is_none()) return exit_status(0);
        // A single int argument is the status itself; any other value is printed.
        if (args.size() == 1 && (args[0].is_int() || args[0].is_bool())) {
            // A bool counts as its number, so exit(True) ends with status 1. An int outside 32
            // bits is not cut down but falls through to the next test.
            std::int64_t v = args[0].as_int();
            if (v >= INT32_MIN && v <= INT32_MAX) return exit_status(std::int32_t(v));
        }
        // An integer beyond the status range exits with 1 and prints nothing.
        if (args.size() == 1) {
            const HeapSlot* big = in.heap.get_if_object(args[0]);
            if ((big && std::holds_alternative<BigIntPayload>(big->object)) || args[0].is_int()) return exit_status(1);
        }
        // What is left is printed to stderr and ends with status 1: exit("bye") writes "bye" and a
        // newline, with no traceback.
        auto text = vm::str_text(ctx, exc);
        std::string t = text ? *text : std::string("SystemExit");
        if (auto n = exit_number(t); n && args.size() == 1 && (args[0].is_int() || args[0].is_bool())) return exit_status(*n);
        vm::write_stderr(ctx, t + "\n");
        return exit_status(1);
    }
    // The slot is emptied before the printing, which may run a program's own `__str__`; that code
    // then starts with no exception pending.
    in.state.pending_exception.reset();
    print_traceback(in, ctx, exc, failure.position.line, display);
    return status(1);
}

}  // namespace

std::optional<std::string_view> source_line(std::string_view source, std::uint64_t line) {
    std::size_t start = 0;
    for (std::uint64_t n = 1; n < line; ++n) {
        start = source.find('\n', start);
        if (start == std::string_view::npos) return std::nullopt;
        ++start;
    }
    if (line == 0 || start >= source.size()) return std::nullopt;
    const std::size_t end = source.find('\n', start);
    return source.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

std::string syntax_error_report(std::string_view file, std::uint64_t line, std::uint64_t column,
                                std::optional<std::string_view> text, std::string_view message,
                                std::string_view class_name) {
    std::string out = fmt::format("  File \"{}\", line {}\n", file, line);
    if (text) {
        std::string_view t = *text;
        while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
        // The source's own indentation is replaced by a fixed margin of four spaces, so its width
        // has to come off the column as well. A text of nothing but blanks shows neither excerpt
        // nor caret.
        std::size_t indent = 0;
        while (indent < t.size() && (t[indent] == ' ' || t[indent] == '\t' || t[indent] == '\f')) ++indent;
        t.remove_prefix(indent);
        if (!t.empty()) {
            // The caret stands under the column's character, counted in characters.
            std::uint64_t at = column > indent + 1 ? column - 1 - indent : 0;
            std::uint64_t chars = 0;
            // `at` is an offset in bytes, and UTF-8 continuation bytes add no width. For "  é = $"
            // and column 8, the indent is 2 and `at` is 5; those five bytes hold four characters,
            // so four spaces put the caret under "$". A column past the end stops just behind the
            // text.
            for (std::size_t i = 0; i < t.size() && i < at; ++i) chars += (static_cast<unsigned char>(t[i]) & 0xC0) != 0x80;
            at = std::min<std::uint64_t>(chars, t.size());
            out += fmt::format("    {}\n    {}^\n", t, std::string(at, ' '));
        }
    }
    return out + fmt::format("{}: {}\n", class_name, message);
}

// The spellings that get a bracketed name here are the ones for which start_main_module sets no
// `__file__`; keep the two in step.
std::string program_display_name(std::span<const std::string> argv) {
    if (argv.empty() || argv[0] == "-" || argv[0].empty()) return "<stdin>";
    if (argv[0] == "-c") return "<string>";
    return argv[0];
}

namespace {

[[gnu::always_inline]] inline std::optional<MainModuleStep> main_step(RuntimeContext& ctx,
                                                                      const CodeObjectPtr& main_code) {
    Interpreter& in = *ctx.interpreter;
    // A context may be reused for many calls, so its scope is opened afresh at the current root
    // height each time.
    ctx.scope_depth = in.heap.root_depth();
    struct ScopeExit {
        RuntimeContext& c;
        ~ScopeExit() { c.exit_scope(); }
    };
    if (in.started) {
        // A slice opens and closes its own scope at this height: one that leaves the program
        // running registers nothing here.
        SliceResult r = run_slice(ctx);
        if (r && r->kind == StepOutcome::Pending && reconcile_memory_charge(in, ctx.machine.meter)) [[likely]]
            return std::nullopt;
        // Closes the scope on every way out of this branch, after the step is built. The step
        // holds no heap values, so it outlives the dropped roots.
        ScopeExit scope_exit{ctx};
        MainModuleStep step = after_slice(in, ctx, std::move(r), ctx.argv);
        if (step.kind == MainModuleStep::Kind::NotFinished) return std::nullopt;
        return step;
    }
    ScopeExit scope_exit{ctx};
    // The first slice ends in a scope of its own: the program takes no further slices in it.
    const AloneStepsScope first_slice_only;
    if (auto refused = start_main_module(in, main_code, ctx.machine.meter, ctx.argv)) return std::move(*refused);
    // A module run with -m has its package imported first, as an import of the module would.
    if (in.main_package && !in.main_package->empty()) {
        // The root frame is already pushed at this point, which after_slice relies on: it panics
        // when a run ends without frames. A failed import is wrapped as a failed slice, so it gets
        // the same traceback and status as an error in the program.
        if (auto imported = vm::import_module_value(ctx, *in.main_package); !imported) {
            SliceResult failed = std::unexpected(SliceFailure{std::move(imported.error()), {}});
            MainModuleStep step = after_slice(in, ctx, std::move(failed), ctx.argv);
            if (step.kind == MainModuleStep::Kind::NotFinished) return std::nullopt;
            return step;
        }
    }
    MainModuleStep step = after_slice(in, ctx, run_slice(ctx), ctx.argv);
    if (step.kind == MainModuleStep::Kind::NotFinished) return std::nullopt;
    return step;
}

}  // namespace

RuntimeContext main_module_context(Interpreter& in, Machine& machine, std::span<const std::string> argv,
                                   std::string_view stdin_bytes, MainModuleMode mode, std::string& stdout_buffer,
                                   std::string& stderr_buffer) {
    // The interpreter goes in twice: as the roots a collection marks and as the program's data.
    return RuntimeContext{machine,        argv,      stdin_bytes, in.heap, in.state, stdout_buffer, stderr_buffer,
                          in.heap.root_depth(), mode.echo, mode.dispatched, &in,     &in};
}

MainModuleStep run_main_module(Interpreter& in, const CodeObjectPtr& main_code, Machine& machine,
                               std::span<const std::string> argv, std::string_view stdin_bytes, MainModuleMode mode,
                               std::string& stdout_buffer, std::string& stderr_buffer) {
    RuntimeContext ctx = main_module_context(in, machine, argv, stdin_bytes, mode, stdout_buffer, stderr_buffer);
    std::optional<MainModuleStep> step = main_step(ctx, main_code);
    // Null from main_step means still running, which a default step says as well.
    return step ? std::move(*step) : MainModuleStep{};
}

std::optional<MainModuleStep> run_main_step(Interpreter& in, const CodeObjectPtr& main_code, Machine& machine,
                                            std::span<const std::string> argv, std::string_view stdin_bytes,
                                            MainModuleMode mode, std::string& stdout_buffer,
                                            std::string& stderr_buffer) {
    RuntimeContext ctx = main_module_context(in, machine, argv, stdin_bytes, mode, stdout_buffer, stderr_buffer);
    return main_step(ctx, main_code);
}

std::optional<MainModuleStep> run_main_step(RuntimeContext& ctx, const CodeObjectPtr& main_code) {
    return main_step(ctx, main_code);
}

}  // namespace tw::py
