/*
 * Runs the jq command from its arguments to its output text and exit status. jq_command first
 * collects standard input if the arguments call for it, then run separates the named variables
 * from the options, compiles the filter, parses the inputs and evaluates the filter on them one by
 * one. Results are held back until the last input has succeeded, and write_outputs then turns them
 * into text. Problems end the run early as a finished step, with a message for user errors and the
 * kernel's own status when a budget runs out.
 */
#include "commands/jq/jq_command.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/sat.h"
#include "base/utf8.h"
#include "commands/jq/value_ops.h"
#include "commands/util/io.h"
#include "commands/util/options.h"
#include "commands/util/text.h"
#include "kernel/syscalls.h"

namespace tw {

namespace {

constexpr std::string_view kName = "jq";
constexpr std::string_view kUsage =
    "usage: jq [-rcnse] [--arg NAME VALUE] [--argjson NAME JSON] FILTER [FILE...]\n";

enum Option : int { RawOutput = 0, CompactOutput, NullInput, Slurp, ExitStatus, Indent, Help };

// The last field is the id that run switches on; a 0 in place of the letter marks an option with a
// long name only.
constexpr std::array<OptionSpec, 7> kOptions{{
    {"raw-output", U'r', OptionValue::None, RawOutput},
    {"compact-output", U'c', OptionValue::None, CompactOutput},
    {"null-input", U'n', OptionValue::None, NullInput},
    {"slurp", U's', OptionValue::None, Slurp},
    {"exit-status", U'e', OptionValue::None, ExitStatus},
    {"indent", 0, OptionValue::Required, Indent},
    {"help", 0, OptionValue::None, Help},
}};

struct JqOptions {
    bool raw_output = false;
    bool compact_output = false;
    bool null_input = false;
    bool slurp = false;
    bool exit_status = false;
    // Used unless compact_output is set, which wins whatever the order of the options.
    unsigned indent = 2;
};

// Covers bad options, unreadable files and malformed JSON input. Statuses 1 and 4 are left to
// --exit-status in write_outputs.
constexpr std::int32_t kStatusUsage = 2;
constexpr std::int32_t kStatusUnsupported = 3;
constexpr std::int32_t kStatusEvalError = 5;

// Gives back, when the command ends, all memory charged since it started.
class MemoryScope {
public:
    explicit MemoryScope(Syscalls& sys) : sys_(sys), start_(sys.memory_used()) {}
    // Releases the growth since construction; the saturating subtraction gives 0 if usage has
    // dropped below the starting point.
    ~MemoryScope() { sys_.release_memory(sat_sub(sys_.memory_used(), start_)); }
    MemoryScope(const MemoryScope&) = delete;
    MemoryScope& operator=(const MemoryScope&) = delete;

private:
    Syscalls& sys_;
    std::uint64_t start_;
};

NativeStep fail(CommandIo& io, std::string_view message, std::int32_t status) {
    push_message(io.err, kName, message);
    return NativeStep::finished(status);
}

// Lexer and parser errors end up here too, so a mistyped filter is recorded with the kernel and
// exits with 3, not with the usage status.
NativeStep unsupported(Syscalls& sys, CommandIo& io, std::string_view message) {
    sys.record_unsupported(fmt::format("jq:{}", message));
    return fail(io, fmt::format("unsupported filter: {}", message), kStatusUnsupported);
}

// Reads the values of one input text, charging a work unit per byte before and the memory of the
// values as they are built. A failure is the step to answer; `where` names the input in messages.
std::optional<NativeStep> read_inputs(Syscalls& sys, CommandIo& io, std::string_view text, std::string_view where,
                                      std::vector<JsonValue>& values) {
    // Parsing work is paid by input length up front, so a text too long for the budget is not
    // parsed at all.
    if (!sys.charge_cpu(text.size())) return NativeStep::finished(sys.exhausted_status());
    const JsonReadMeter meter{[&sys](std::uint64_t bytes) { return sys.charge_memory(bytes); }};
    auto read = jq_parse_inputs(text, values, &meter);
    if (read) return std::nullopt;
    // A refused memory charge stops the parser as well, but it is a budget matter and gets no
    // parse error message.
    if (read.error().stop == JsonReadStop::Exhausted) return NativeStep::finished(sys.exhausted_status());
    const std::string reason = read.error().error.text();
    if (where.empty()) return fail(io, fmt::format("parse error: {}", reason), kStatusUsage);
    return fail(io, fmt::format("parse error in {}: {}", where, reason), kStatusUsage);
}

// Writes the results once all are known; every value is charged at its size bound before its
// text is built.
NativeStep write_outputs(Syscalls& sys, CommandIo& io, const JqOutputs& outputs, const JqOptions& options) {
    const unsigned indent = options.compact_output ? 0 : options.indent;
    for (const JsonValue& value : outputs) {
        // The extra 1 is for the newline.
        const std::uint64_t need = sat_add(jq_value_size_bound(value, indent, 0), 1);
        if (sys.output_remaining() < need) {
            // Asks for one byte more than is left, a charge that cannot fit, before taking the
            // exhausted status. With 10 bytes left and 50 needed, it asks for 11.
            sys.charge_output(sat_add(sys.output_remaining(), 1));
            return NativeStep::finished(sys.exhausted_status());
        }
        if (!sys.charge_memory(need) || !sys.charge_cpu(need)) return NativeStep::finished(sys.exhausted_status());
        // Raw output affects top-level strings; a string inside an array or object is still
        // written as JSON.
        if (options.raw_output && value.is_string()) {
            io.out += value.text();
        } else {
            io.out.reserve(io.out.size() + need);
            json_write(io.out, value, indent);
        }
        io.out += '\n';
    }
    std::int32_t status = 0;
    if (options.exit_status) {
        // The last output alone decides: true then false gives 1, false then true gives 0, and no
        // output at all gives 4.
        if (outputs.empty()) status = 4;
        else if (!outputs.back().truthy()) status = 1;
    }
    return NativeStep::finished(status);
}

NativeStep run(NativeInvocation& inv, CommandIo& io, const Bytes& stdin_bytes) {
    Syscalls& sys = inv.sys;
    // Has to come before scan_options, because kOptions has no entry for --arg or --argjson.
    auto named = jq_parse_named_args(inv.args);
    if (!named) return fail(io, named.error(), kStatusUsage);
    auto scanned = scan_options(named->rest, kOptions);
    if (!scanned) return fail(io, scanned.error(), kStatusUsage);
    // Answered before the option values and the filter are looked at, so --help works beside a bad
    // --indent.
    if (scanned->has(Help)) {
        io.out += kUsage;
        return NativeStep::finished(0);
    }
    JqOptions options;
    for (const ScannedOption& o : scanned->options) {
        switch (o.id) {
        case RawOutput: options.raw_output = true; break;
        case CompactOutput: options.compact_output = true; break;
        case NullInput: options.null_input = true; break;
        case Slurp: options.slurp = true; break;
        case ExitStatus: options.exit_status = true; break;
        case Indent: {
            // Accepts 0 to 7, which also keeps the cast below lossless. An indent of 0 prints the
            // same as compact output.
            const auto n = parse_count(*o.value);
            if (!n || *n > 7) return fail(io, "--indent must be between 0 and 7", kStatusUsage);
            options.indent = static_cast<unsigned>(*n);
            break;
        }
        default: break;
        }
    }
    const std::vector<std::string_view>& operands = scanned->operands;
    // Without operands the filter is the identity and the input is standard input.
    const std::string_view filter_text = operands.empty() ? std::string_view(".") : operands.front();
    if (!sys.charge_cpu(filter_text.size())) return NativeStep::finished(sys.exhausted_status());

    auto tokens = JqLexer::tokenize(filter_text);
    if (!tokens) return unsupported(sys, io, tokens.error());
    // Exactly kJqMaxTokens tokens still pass. The filter is compiled before any input is read, so
    // a bad filter is reported even if a named file does not exist.
    if (tokens->size() > kJqMaxTokens)
        return unsupported(sys, io, fmt::format("filter exceeds the {}-token limit", kJqMaxTokens));
    auto filter = JqParser::parse_filter(*tokens);
    if (!filter) return unsupported(sys, io, filter.error());

    std::vector<JsonValue> inputs;
    if (options.null_input) {
        // One default value makes the filter run once. Files named on the command line are not
        // opened, and --slurp has no effect.
        inputs.emplace_back();
    } else {
        if (operands.size() > 1) {
            const std::string cwd = sys.getcwd();
            const std::uint64_t limit = sys.limits().memory;
            bool stdin_taken = false;
            for (std::string_view path : std::span(operands).subspan(1)) {
                // "-" is the standard input (empty when named again).
                if (path == "-") {
                    // A named const object, so that both arms of the conditional below are const
                    // lvalues of one type and the input is not copied.
                    const Bytes none;
                    if (auto stop = read_inputs(sys, io, stdin_taken ? none : stdin_bytes, {}, inputs)) return *stop;
                    stdin_taken = true;
                    continue;
                }
                // A file that cannot be read ends the command, even if earlier ones were parsed;
                // nothing has been written by then.
                auto bytes = sys.read_file(cwd, path, limit);
                if (!bytes) return fail(io, fmt::format("error: {}", error_text(bytes.error())), kStatusUsage);
                if (!sys.charge_memory(bytes->size())) return NativeStep::finished(sys.exhausted_status());
                if (auto stop = read_inputs(sys, io, *bytes, path, inputs)) return *stop;
            }
        } else if (auto stop = read_inputs(sys, io, stdin_bytes, {}, inputs)) {
            return *stop;
        }
        if (options.slurp) {
            // Wraps all inputs in one array. With no input values this is an empty array, so the
            // filter still runs once, whereas without --slurp it would not run at all.
            JsonValue all = JsonValue::array(std::move(inputs));
            // A moved-from vector has no guaranteed content, so it is emptied before reuse.
            inputs.clear();
            inputs.push_back(std::move(all));
        }
    }

    // One context serves all inputs, which works because jq_eval brings depth back to 0 after
    // each.
    JqContext context{sys, named->variables, 0};
    JqOutputs outputs;
    for (const JsonValue& input : inputs) {
        auto results = jq_eval(context, **filter, input);
        // An error on any input discards the results of the inputs before it.
        if (!results) {
            const JqEvalError& e = results.error();
            switch (e.kind) {
            case JqEvalError::Kind::Message: return fail(io, fmt::format("error: {}", e.text), kStatusEvalError);
            case JqEvalError::Kind::Unsupported: return unsupported(sys, io, e.text);
            case JqEvalError::Kind::Exhausted: return NativeStep::finished(sys.exhausted_status());
            }
        }
        // The first batch is taken over whole; later ones are moved in element by element.
        if (outputs.empty()) outputs = std::move(*results);
        else outputs.insert(outputs.end(), std::make_move_iterator(results->begin()),
                            std::make_move_iterator(results->end()));
    }
    // The parsed inputs are no longer needed and are freed before the output text is built.
    inputs.clear();
    return write_outputs(sys, io, outputs, options);
}

// Whether the command line, as far as it parses, asks for standard input.
bool wants_stdin(std::span<const std::string> args) {
    auto named = jq_parse_named_args(args);
    if (!named) return false;
    auto scanned = scan_options(named->rest, kOptions);
    if (!scanned || scanned->has(Help) || scanned->has(NullInput)) return false;
    // Has to agree with how run picks its inputs. One operand is just the filter, so input comes
    // from standard input; with more, it is needed only if a file is "-". The first operand is
    // skipped because it is the filter.
    if (scanned->operands.size() < 2) return true;
    return std::ranges::count(std::span(scanned->operands).subspan(1), std::string_view("-")) > 0;
}

}  // namespace

Result<JqNamedArgs, std::string> jq_parse_named_args(std::span<const std::string> args) {
    JqNamedArgs named;
    bool ended = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // After "--" the remaining words are kept as they are. The "--" itself stays in rest,
        // where scan_options gets to see it.
        if (ended || (a != "--arg" && a != "--argjson")) {
            if (a == "--") ended = true;
            named.rest.push_back(a);
            continue;
        }
        // The value sits at i + 2, so `--arg x` alone, with i = 0 and size 2, is refused.
        if (i + 2 >= args.size()) return std::unexpected(fmt::format("option {} requires NAME VALUE", a));
        const std::string& name = args[i + 1];
        const std::string& value = args[i + 2];
        if (a == "--arg") {
            // A string value is text: bytes that are not UTF-8 become U+FFFD.
            named.variables.insert_or_assign(name, JsonValue::string(utf8_valid(value) ? value : utf8_lossy(value)));
        } else {
            auto parsed = json_read_one(value);
            if (!parsed) return std::unexpected(fmt::format("invalid JSON for --argjson {}: {}", name, parsed.error().text()));
            named.variables.insert_or_assign(name, std::move(*parsed));
        }
        // Skips name and value, and the loop adds the third step. Both are taken as they stand,
        // even when they begin with a dash.
        i += 2;
    }
    return named;
}

Result<void, JsonReadFailure> jq_parse_inputs(std::string_view bytes, std::vector<JsonValue>& list,
                                              const JsonReadMeter* meter) {
    return json_read_sequence(bytes, list, meter);
}

void jq_command(NativeStep& step, NativeInvocation& inv, CommandIo& io) {
    if (wants_stdin(inv.args)) {
        // If a step comes back, it is handed on at once, before the input is taken or the memory
        // scope begins.
        if (auto waiting = command_read_stdin(inv, io)) {
            step = *waiting;
            return;
        }
    }
    const Bytes stdin_bytes = std::move(io.in);
    // Leaves the buffer definitely empty, which the move alone does not guarantee.
    io.in.clear();
    // Created before run, so the values run builds are already destroyed when their memory is
    // given back.
    MemoryScope scope(inv.sys);
    step = run(inv, io, stdin_bytes);
}

}  // namespace tw
