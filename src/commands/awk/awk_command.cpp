/*
 * Runs one awk command from its arguments to its exit status. The command line and program become
 * an AwkSetup, and every input is loaded and charged for before any rule runs. One AwkRuntime then
 * goes through the BEGIN rules, the records of each input and the END rules, and the flow returned
 * by each step decides whether to go on, exit or report a failure. Inputs are views and pointers
 * into the setup, the loaded files and the standard input text, so these must stay alive and in
 * place until the run ends.
 */
#include "commands/awk/awk_command.h"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <map>
#include <optional>

#include "base/sat.h"
#include "base/utf8.h"
#include "commands/awk/check.h"
#include "commands/awk/lexer.h"
#include "commands/awk/parser.h"
#include "commands/awk/runtime.h"
#include "commands/util/io.h"
#include "commands/util/options.h"
#include "commands/util/regex_pay.h"
#include "kernel/syscalls.h"

namespace tw {

namespace {

constexpr std::string_view kUsage = "usage: awk [-F SEP] [-v NAME=VALUE] [-f PROGRAM] [PROGRAM] [FILE...]\n";

enum Option : int { FieldSeparator = 1, Assign, ProgramFile, Help };

// The ids tie each option to its case in setup. awk_command gives the same table to the standard
// input check, so both agree on which argument is the value of -f.
constexpr std::array<OptionSpec, 4> kOptions{{
    {"field-separator", U'F', OptionValue::Required, FieldSeparator},
    {"assign", U'v', OptionValue::Required, Assign},
    {"file", U'f', OptionValue::Required, ProgramFile},
    {"help", 0, OptionValue::None, Help},
}};

NativeStep fail(CommandIo& io, std::string_view message, std::int32_t status = 2) {
    push_message(io.err, "awk", message);
    return NativeStep::finished(status);
}

// The -F value as a separator: a string's escapes become their characters (so -F'\\|' splits at
// "|" and -F'\t' at tabs), and a backslash before any other character stays for the pattern
// ("\.", "\|", "\s").
std::string field_separator_text(std::string_view value) {
    constexpr std::string_view kStringEscapes = "\\/\"abfnrtv01234567";
    std::string out;
    std::size_t i = 0;
    while (i < value.size()) {
        if (value[i] == '\\' && i + 1 < value.size() && kStringEscapes.find(value[i + 1]) != std::string_view::npos) {
            // awk_escape starts after the backslash and answers where to go on, since an octal
            // escape can take several digits. A backslash at the very end has nothing to escape
            // and is copied as it is.
            i = awk_escape(value, i + 1, out);
        } else {
            out += value[i];
            ++i;
        }
    }
    return out;
}

// An operand: a file, or an assignment NAME=VALUE made just before the next file is read.
struct AwkOperand {
    std::string_view name;
    // Empty for a file; otherwise the name and the value, with its escapes already resolved.
    std::optional<std::pair<std::string, std::string>> assignment;
};

// What the command line says, with the program parsed and checked.
struct AwkSetup {
    AwkProgram program;
    std::string fs = " ";
    std::map<std::string, std::string> assignments;  // -v: before BEGIN
    // The operands in order: files to read, and assignments made when they are reached.
    std::vector<AwkOperand> operands;
    // The file operands alone. When there are none, the standard input is the data.
    std::vector<std::string_view> inputs;
};

// The error side carries a finished step rather than a message, and is not always a fault: --help
// leaves through it with status 0.
Result<AwkSetup, NativeStep> setup(NativeInvocation& inv, CommandIo& io) {
    Syscalls& sys = inv.sys;
    auto scanned = scan_options(inv.args, kOptions);
    if (!scanned) return std::unexpected(fail(io, scanned.error()));
    if (scanned->has(Help)) {
        io.out += kUsage;
        return std::unexpected(NativeStep::finished(0));
    }
    AwkSetup s;
    std::vector<std::string> sources;
    bool from_files = false;
    for (const ScannedOption& o : scanned->options) {
        switch (o.id) {
        case FieldSeparator: s.fs = field_separator_text(*o.value); break;
        case Assign: {
            auto assignment = awk_split_assignment(*o.value);
            if (!assignment) return std::unexpected(fail(io, fmt::format("invalid variable assignment '{}'", *o.value)));
            // A repeated -v for the same name replaces the earlier value.
            s.assignments[assignment->first] = awk_unescape(assignment->second);
            break;
        }
        case ProgramFile: {
            // "-" is the standard input, read whole before (see awk_command); it is then spent.
            Result<Bytes, SyscallError> text = Bytes();
            if (*o.value == "-") {
                text = std::move(io.in);
                // The explicit clear leaves a definite empty text after the move, so a later "-",
                // as a program or as an input, finds nothing more to read.
                io.in.clear();
            } else {
                text = sys.read_file(sys.getcwd(), *o.value, sys.limits().memory);
            }
            if (!text) return std::unexpected(fail(io, fmt::format("{}: {}", *o.value, error_text(text.error()))));
            if (!utf8_valid(*text))
                return std::unexpected(fail(io, fmt::format("{}: program is not valid UTF-8", *o.value)));
            sources.push_back(std::move(*text));
            from_files = true;
            break;
        }
        default: break;
        }
    }
    std::span<const std::string_view> operands = scanned->operands;
    if (!from_files) {
        if (operands.empty()) return std::unexpected(fail(io, "missing program"));
        // Without -f the first operand is the program and must not be read as a file; with -f all
        // operands are inputs or assignments.
        sources.emplace_back(operands.front());
        operands = operands.subspan(1);
    }
    std::string text;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        // Several -f texts form one program. The newline keeps the last token of one from running
        // into the first of the next.
        if (i > 0) text += '\n';
        text += sources[i];
    }
    if (!sys.charge_cpu(text.size())) return std::unexpected(NativeStep::finished(sys.exhausted_status()));

    // The three stages share one string error, so a fault in any of them is recorded and reported
    // in one place below.
    auto front_end = [&]() -> Result<AwkProgram, std::string> {
        auto tokens = AwkLexer::tokenize(text);
        if (!tokens) return std::unexpected(std::move(tokens.error()));
        auto program = AwkParser::parse_program(std::move(*tokens));
        if (!program) return program;
        if (auto fault = awk_check_program(*program)) return std::unexpected(std::move(*fault));
        return program;
    };
    auto program = front_end();
    if (!program) {
        sys.record_unsupported(fmt::format("awk:{}", program.error()));
        return std::unexpected(fail(io, program.error()));
    }
    s.program = std::move(*program);

    for (std::string_view operand : operands) {
        if (auto assignment = awk_split_assignment(operand)) {
            assignment->second = awk_unescape(assignment->second);
            s.operands.push_back({operand, std::move(assignment)});
        } else {
            s.operands.push_back({operand, std::nullopt});
            s.inputs.push_back(operand);
        }
    }
    // run_records sets NR, FNR and FILENAME itself and splits records at newlines without looking
    // at RS, so a value from the command line is refused, both with -v and among the operands.
    for (std::string_view reserved : {"NR", "FNR", "NF", "FILENAME", "RS"}) {
        bool named = s.assignments.contains(std::string(reserved));
        for (const AwkOperand& o : s.operands) named = named || (o.assignment && o.assignment->first == reserved);
        if (named) return std::unexpected(fail(io, fmt::format("assignment to '{}' is not supported", reserved)));
    }
    // A separator assigned between files takes effect in the middle of the run, but its pattern is
    // tested here, so a bad one stops the command before any rule has run.
    for (const AwkOperand& o : s.operands) {
        if (!o.assignment || o.assignment->first != "FS" || o.assignment->second.size() <= 1) continue;
        if (auto compiled = Regex::compile(o.assignment->second); !compiled)
            return std::unexpected(fail(io, fmt::format("invalid field separator: {}", error_text(compiled.error()))));
    }
    // An FS given with -v replaces the -F value, whichever came first on the command line.
    if (auto it = s.assignments.find("FS"); it != s.assignments.end()) s.fs = it->second;
    // A single character is taken literally and needs no check.
    if (s.fs.size() > 1) {
        auto compiled = Regex::compile(s.fs);
        if (!compiled)
            return std::unexpected(fail(io, fmt::format("invalid field separator: {}", error_text(compiled.error()))));
    }
    return s;
}

// A file's text, or an assignment to make at that point.
struct Input {
    std::string_view name;
    std::string_view text;
    // Points into AwkSetup::operands, which must not change while inputs are in use; null for a
    // file.
    const std::pair<std::string, std::string>* assignment = nullptr;
};

// Makes a command-line assignment; the text counts as input.
void apply_assignment(AwkRuntime& rt, const std::string& name, const std::string& value) {
    // The separators are members of the runtime, other names go to their scalar slot. A name for
    // which no slot is found is ignored.
    if (name == "FS") rt.fs = value;
    else if (name == "OFS") rt.ofs = value;
    else if (name == "ORS") rt.ors = value;
    else if (auto slot = rt.scalar_slot_of(name)) rt.preset_scalar(*slot, AwkValue::from_input(value));
}

// Runs the record rules over the lines of every input. Answers the flow that ended them:
// Normal after the last record, Exit, or a failure with its context.
AwkFlow run_records(AwkRuntime& rt, std::span<const Input> inputs, std::string_view& context) {
    for (const Input& input : inputs) {
        if (input.assignment) {
            apply_assignment(rt, input.assignment->first, input.assignment->second);
            continue;
        }
        rt.filename.assign(input.name);
        // FNR starts again with each file while NR goes on counting.
        rt.fnr = 0;
        std::string_view rest = input.text;
        // A newline ends a record instead of separating two: "a\nb\n" gives two records, "a\n\nb"
        // three with an empty one in the middle. An empty file gives none, though FILENAME has
        // been set.
        while (!rest.empty()) {
            std::string_view line;
            const void* nl = std::memchr(rest.data(), '\n', rest.size());
            if (nl) {
                const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nl) - rest.data());
                line = rest.substr(0, at);
                rest.remove_prefix(at + 1);
            } else {
                line = rest;
                rest = {};
            }
            // Both counters stay at their maximum instead of wrapping to zero.
            if (rt.nr != kU64Max) ++rt.nr;
            if (rt.fnr != kU64Max) ++rt.fnr;
            if (!awk_set_record(rt, line, true)) {
                context = "field splitting";
                return rt.failure;
            }
            AwkFlow flow = awk_run_rules(rt, AwkPhase::Record);
            switch (flow.kind) {
            case AwkFlowKind::Normal:
            case AwkFlowKind::Next: continue;
            // Dropping the rest of the text ends the line loop, and the outer loop goes on to the
            // next input.
            case AwkFlowKind::NextFile: rest = {}; continue;
            case AwkFlowKind::Exit: return flow;
            default: context = "record action"; return flow;
            }
        }
    }
    return AwkFlow{};
}

// The status comes from the last exit that ran: after exit 3 in BEGIN, the END rules still run,
// and the result is 3 unless they exit with a code of their own.
std::int32_t run_program(NativeInvocation& inv, CommandIo& io, const AwkSetup& s, std::span<const Input> inputs) {
    RegexCpuPay paying(inv.sys);
    HeldOutput output(inv, io.out);
    AwkRuntime rt(inv.sys, io, s.program, s.fs);
    const AwkConversionScope converting(rt);
    // The runtime keeps a pointer to `output`, which is declared before it and so is destroyed
    // after it.
    rt.output = &output;
    for (const auto& [name, value] : s.assignments)
        if (name != "FS") apply_assignment(rt, name, value);
    std::int32_t status = 0;
    AwkFlow flow = awk_run_rules(rt, AwkPhase::Begin);
    bool run_records_phase = true;
    switch (flow.kind) {
    case AwkFlowKind::Normal: break;
    case AwkFlowKind::Exit:
        status = flow.code;
        // An exit in BEGIN skips the records only; the END rules below are not skipped.
        run_records_phase = false;
        break;
    default: return awk_report_error(rt, flow, "BEGIN");
    }
    if (run_records_phase) {
        std::string_view context;
        flow = run_records(rt, inputs, context);
        if (flow.kind == AwkFlowKind::Exit) status = flow.code;
        else if (flow.kind != AwkFlowKind::Normal) return awk_report_error(rt, flow, context);
    }
    flow = awk_run_rules(rt, AwkPhase::End);
    if (flow.kind == AwkFlowKind::Exit) return flow.code;
    if (flow.kind != AwkFlowKind::Normal) return awk_report_error(rt, flow, "END");
    return status;
}

}  // namespace

// Every path sets `step`: to a waiting step while standard input is incomplete, else to a finished
// one with a status.
void awk_command(NativeStep& step, NativeInvocation& inv, CommandIo& io) {
    // A program read from standard input (-f -) needs all of it first.
    if (auto waiting = command_read_stdin_for_option(inv, io, kOptions, ProgramFile)) {
        step = *waiting;
        return;
    }
    auto s = setup(inv, io);
    if (!s) {
        step = s.error();
        return;
    }
    Syscalls& sys = inv.sys;
    bool wants_stdin = s->inputs.empty();
    for (std::string_view operand : s->inputs) wants_stdin = wants_stdin || operand == "-";
    if (wants_stdin) {
        if (auto waiting = command_read_stdin(inv, io)) {
            step = *waiting;
            return;
        }
    }

    // Every input is read before the program starts.
    std::vector<Input> inputs;
    std::vector<Bytes> files;
    // The inputs hold views of these texts. Growing the vector would move its elements, and a
    // short text kept inside its string object would leave a dangling view.
    files.reserve(s->inputs.size());
    if (s->inputs.empty()) {
        if (!utf8_valid(io.in)) {
            step = fail(io, "input is not valid UTF-8");
            return;
        }
        // With no file operands, each operand is an assignment, so the dereference is valid. All
        // of them are made before the standard input is read.
        for (const AwkOperand& o : s->operands) inputs.push_back({o.name, {}, &*o.assignment});
        inputs.push_back({"-", io.in});
    } else {
        const std::string cwd = sys.getcwd();
        const std::uint64_t limit = sys.limits().memory;
        bool stdin_taken = false;
        for (const AwkOperand& o : s->operands) {
            if (o.assignment) {
                inputs.push_back({o.name, {}, &*o.assignment});
                continue;
            }
            const std::string_view operand = o.name;
            std::string_view text;
            if (operand == "-") {
                // The first "-" gets the whole text; a later one is still an input, but an empty
                // one without records.
                if (!stdin_taken) text = io.in;
                stdin_taken = true;
            } else {
                auto bytes = sys.read_file(cwd, operand, limit);
                if (!bytes) {
                    step = fail(io, fmt::format("{}: {}", operand, error_text(bytes.error())));
                    return;
                }
                files.push_back(std::move(*bytes));
                text = files.back();
            }
            if (!utf8_valid(text)) {
                step = fail(io, fmt::format("{}: input is not valid UTF-8", operand));
                return;
            }
            inputs.push_back({operand, text});
        }
    }
    std::uint64_t total = 0;
    for (const Input& input : inputs) total = sat_add(total, input.text.size());
    // Memory is charged at twice the input and CPU at once: 1000 bytes cost 2000 and 1000. The
    // saturating arithmetic keeps a huge total from wrapping to a small charge.
    const std::uint64_t charge = sat_mul(total, 2);
    if (!sys.charge_memory(charge)) {
        step = NativeStep::finished(sys.exhausted_status());
        return;
    }
    if (!sys.charge_cpu(total)) {
        // The memory charge is already made at this point, so a refused CPU charge must undo it.
        sys.release_memory(charge);
        step = NativeStep::finished(sys.exhausted_status());
        return;
    }
    const std::int32_t status = run_program(inv, io, *s, inputs);
    sys.release_memory(charge);
    // An exit code is a process status: its low eight bits, as `exit` in the shell gives.
    step = NativeStep::finished(status & 0xFF);
}

}  // namespace tw
