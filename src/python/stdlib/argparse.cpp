// The `argparse` native module: argument parsers built incrementally (options, positionals, three
// actions, int or str values, choices, defaults, required arguments, one level of subcommands),
// a single left-to-right parse into an `argparse.Namespace`, and the usage and help texts.
// Usage errors print the usage line and an error line on the program's standard error and end the
// program with status 2; "-h" prints the help on standard output and ends it with status 0.
#include <fmt/format.h>

#include <array>
#include <limits>

#include "kernel/meter.h"
#include "python/heap/heap.h"
#include "python/objects/descriptors.h"
#include "python/objects/types.h"
#include "python/stdlib/native_rows.h"
#include "python/stdlib/text_modules.h"
#include "python/vm/call.h"
#include "python/vm/native_objects.h"
#include "python/vm/runtime_context.h"
#include "python/vm/try.h"

namespace tw::py {

namespace {

// Adds without wrapping: the comparison subtracts from the maximum, so it cannot overflow itself.
// With b = 5 and a = maximum - 1 the result is the maximum. A wrapped sum would turn a huge cost
// into a tiny charge.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

PyStatus py_expect_argument_parser(NativeRuntime& rt, Value v) {
    // The comparison is with a filled optional, so a value that has no native object kind fails as
    // well.
    if (rt.native_object_kind(v) != std::optional<std::uint8_t>(2)) return fail(PyError::type_error("expected ArgumentParser"));
    return {};
}

// Separates an absent keyword, which gives none, from a given one, which must be a str; callers
// use none to pick their own default.
PyResult<std::optional<std::string>> optional_text(NativeRuntime& rt, const NativeCall& call, std::string_view fn,
                                                   std::string_view keyword) {
    TRY_ASSIGN(v, native_keyword_value(call.keywords, fn, keyword));
    if (!v) return std::optional<std::string>();
    TRY_ASSIGN(text, native_expect_str(rt, *v));
    return std::optional<std::string>(std::move(text));
}

// Ints are accepted beside bools, so required=1 means true, but other values are a TypeError even
// though they have a truth value. An absent keyword returns `fallback`.
PyResult<bool> boolean_keyword(NativeRuntime& rt, const NativeCall& call, std::string_view fn, std::string_view keyword,
                               bool fallback) {
    TRY_ASSIGN(v, native_keyword_value(call.keywords, fn, keyword));
    if (!v) return fallback;
    TRY_ASSIGN(cat, rt.value_category(*v));
    if (cat != ValueCategory::Bool && cat != ValueCategory::Int)
        return fail(PyError::type_error(fmt::format("{} must be a boolean", keyword)));
    return rt.is_true(*v);
}

// ---- construction ----------------------------------------------------------------------------------

PyResult<Value> argument_parser(NativeRuntime& rt, NativeCall call) {
    TRY_DO(native_check_positional_arity(call.positional.size(), "ArgumentParser", 0, 0));
    static constexpr std::array<std::string_view, 3> kAccepted{"prog", "description", "add_help"};
    TRY_DO(native_reject_unsupported_keywords(call.keywords, "ArgumentParser", kAccepted));
    TRY_ASSIGN(prog, optional_text(rt, call, "ArgumentParser", "prog"));
    TRY_ASSIGN(description, optional_text(rt, call, "ArgumentParser", "description"));
    TRY_ASSIGN(add_help, boolean_keyword(rt, call, "ArgumentParser", "add_help", true));
    // Without an explicit prog the name is argv[0], or "-" when argv is empty, so the usage line
    // has a name to show.
    if (!prog) {
        const auto argv = rt.context().argv;
        prog = argv.empty() ? std::string("-") : std::string(argv[0]);
    }
    // The last argument is false here and true for the parsers made by add_parser.
    return rt.new_argparse_parser(std::move(*prog), std::move(description), add_help, false);
}

// Builds a namespace straight from the call's keywords, keeping their order; the repr prints
// entries in stored order.
PyResult<Value> namespace_new(NativeRuntime& rt, NativeCall call) {
    TRY_DO(native_check_positional_arity(call.positional.size(), "Namespace", 0, 0));
    std::vector<std::pair<std::string, Value>> entries(call.keywords.begin(), call.keywords.end());
    return rt.new_namespace(std::move(entries));
}

// Strips the leading dashes, then turns the inner ones into underscores so the result can be used
// as an attribute name: "--dry-run" becomes "dry_run".
std::string dest_of(std::string_view name) {
    std::size_t k = 0;
    while (k < name.size() && name[k] == '-') ++k;
    std::string out(name.substr(k));
    for (char& c : out)
        if (c == '-') c = '_';
    return out;
}

// One dashed name is enough to make the whole argument an option. An empty name list would count
// as positional, but add_argument refuses to create one.
bool is_positional(const ArgumentSpec& a) {
    for (const std::string& n : a.names)
        if (n.starts_with('-')) return false;
    return true;
}

// Collects everything in a local ArgumentSpec and hands it to the parser as the last step, so a
// bad keyword or choice leaves the parser without a half-built argument.
PyResult<Value> add_argument(NativeRuntime& rt, Value self, NativeCall call) {
    if (call.positional.empty()) return fail(PyError::type_error("add_argument() requires at least one name"));
    static constexpr std::array<std::string_view, 7> kAccepted{"dest", "required", "action", "type",
                                                                "default", "help", "choices"};
    TRY_DO(native_reject_unsupported_keywords(call.keywords, "add_argument", kAccepted));
    TRY_DO(py_expect_argument_parser(rt, self));
    ArgumentSpec a;
    for (const Value& n : call.positional) {
        TRY_ASSIGN(text, native_expect_str(rt, n));
        a.names.push_back(std::move(text));
    }
    TRY_ASSIGN(dest, optional_text(rt, call, "add_argument", "dest"));
    if (dest) {
        a.dest = *dest;
    } else {
        // The first long name wins, wherever it stands: "-v", "--verbose" gives dest "verbose".
        // With short names alone the first is used, so "-v", "-x" gives "v".
        std::string_view chosen = a.names[0];
        for (const std::string& n : a.names)
            if (n.starts_with("--")) {
                chosen = n;
                break;
            }
        a.dest = dest_of(chosen);
    }
    // Needs the complete name list. It supplies the default for `required`: positionals are
    // required unless the call says otherwise, options are not.
    const bool positional = is_positional(a);
    TRY_ASSIGN(required, boolean_keyword(rt, call, "add_argument", "required", positional));
    a.required = required;
    TRY_ASSIGN(action, optional_text(rt, call, "add_argument", "action"));
    // Plain "store" sets neither flag, the same as giving no action; is_store() depends on that.
    if (action && *action == "store_true") a.store_true = true;
    else if (action && *action == "store_false") a.store_false = true;
    else if (action && *action != "store")
        return fail(PyError::value_error(fmt::format("unsupported argparse action {}", *action)));
    TRY_ASSIGN(type, native_keyword_value(call.keywords, "add_argument", "type"));
    if (type) {
        // Only int leaves a mark on the spec. An explicit str type behaves like no type, since
        // convert() makes a str by default.
        if (rt.is_int_type(*type)) a.integer = true;
        else if (!rt.is_str_type(*type)) return fail(PyError::value_error("argparse type must be int or str in tarnwick"));
    }
    TRY_ASSIGN(dflt, native_keyword_value(call.keywords, "add_argument", "default"));
    // An explicit default is kept exactly as given, without conversion or a choices check. A flag
    // without one starts as the opposite of what it stores, so its absence from the command line
    // can be told from its presence.
    if (dflt) a.default_value = *dflt;
    else if (a.store_true) a.default_value = Value::from_bool(false);
    else if (a.store_false) a.default_value = Value::from_bool(true);
    else a.default_value = Value::none();
    TRY_ASSIGN(choices, native_keyword_value(call.keywords, "add_argument", "choices"));
    if (choices) {
        TRY_ASSIGN(it, rt.get_iterator(*choices));
        // The iterator is held only by this C++ frame, so it is rooted before further runtime
        // calls that may collect garbage.
        rt.heap().push_root(it);
        std::vector<Value> items;
        for (;;) {
            TRY_ASSIGN(next, rt.iterator_next(it));
            if (!next) break;
            // Each item sits in a C++ vector that the collector cannot see until the spec is
            // stored, hence a root for each.
            rt.heap().push_root(*next);
            items.push_back(*next);
        }
        a.choices = std::move(items);
    }
    TRY_ASSIGN(help, optional_text(rt, call, "add_argument", "help"));
    a.help = std::move(help);
    TRY_DO(rt.argparse_add_argument(self, std::move(a)));
    return Value::none();
}

// Records the subcommand settings and returns the parser itself, so the program calls add_parser
// on the same object; there is no separate subparsers object.
PyResult<Value> add_subparsers(NativeRuntime& rt, Value self, NativeCall call) {
    TRY_DO(native_check_positional_arity(call.positional.size(), "add_subparsers", 0, 0));
    static constexpr std::array<std::string_view, 3> kAccepted{"dest", "required", "help"};
    TRY_DO(native_reject_unsupported_keywords(call.keywords, "add_subparsers", kAccepted));
    TRY_DO(py_expect_argument_parser(rt, self));
    SubparsersSpec s;
    TRY_ASSIGN(dest, optional_text(rt, call, "add_subparsers", "dest"));
    TRY_ASSIGN(required, boolean_keyword(rt, call, "add_subparsers", "required", false));
    TRY_ASSIGN(help, optional_text(rt, call, "add_subparsers", "help"));
    s.dest = std::move(dest);
    s.required = required;
    s.help = std::move(help);
    TRY_DO(rt.argparse_add_subparsers(self, std::move(s)));
    return self;
}

PyResult<Value> add_parser(NativeRuntime& rt, Value self, NativeCall call) {
    TRY_DO(native_check_positional_arity(call.positional.size(), "add_parser", 1, 1));
    static constexpr std::array<std::string_view, 3> kAccepted{"help", "description", "add_help"};
    TRY_DO(native_reject_unsupported_keywords(call.keywords, "add_parser", kAccepted));
    TRY_DO(py_expect_argument_parser(rt, self));
    TRY_ASSIGN(name, native_expect_str(rt, call.positional[0]));
    TRY_ASSIGN(help, optional_text(rt, call, "add_parser", "help"));
    TRY_ASSIGN(description, optional_text(rt, call, "add_parser", "description"));
    TRY_ASSIGN(add_help_flag, boolean_keyword(rt, call, "add_parser", "add_help", true));
    TRY_ASSIGN(record, rt.argparse_snapshot(self));
    // The child's prog is the parent's plus the command name, so "tool" and "add" give "tool add"
    // in the child's usage and error lines. The name must be read here, before it is moved into
    // the SubcommandSpec below.
    TRY_ASSIGN(parser, rt.new_argparse_parser(record.prog + " " + name, std::move(description), add_help_flag, true));
    // Until the parent holds the new parser, this root is what keeps it alive.
    rt.heap().push_root(parser);
    TRY_DO(rt.argparse_add_parser(self, SubcommandSpec{std::move(name), std::move(help), parser}));
    return parser;
}

// Getter behind the `prog` property; it receives no call arguments, so only the receiver needs
// checking.
PyResult<Value> parser_prog(NativeRuntime& rt, Value self) {
    TRY_DO(py_expect_argument_parser(rt, self));
    TRY_ASSIGN(record, rt.argparse_snapshot(self));
    return rt.new_str(std::move(record.prog));
}

// ---- usage and help ------------------------------------------------------------------------------------

std::string display_name(const ArgumentSpec& a) {
    for (const std::string& n : a.names)
        if (n.starts_with("--")) return n;
    return a.names[0];
}

// The placeholder for an option's value: dest "out_file" becomes "OUT_FILE". Only ASCII letters
// change, so the bytes of other UTF-8 characters stay intact.
std::string metavar(const ArgumentSpec& a) {
    std::string m = a.dest;
    for (char& c : m)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return m;
}

// True when an option takes a value. The usage line, the help text and the parser share this test,
// so they agree on which options show a placeholder and consume a token.
bool is_store(const ArgumentSpec& a) { return !a.store_true && !a.store_false; }

// Lists arguments in the order they were added. An optional --out followed by a positional src and
// the commands add and rm gives "usage: tool [-h] [--out OUT] src {add,rm} ...". There is no
// newline at the end; callers add it.
std::string usage_line(const ArgumentParserRecord& p) {
    std::string out = "usage: " + p.prog;
    if (p.add_help) out += " [-h]";
    for (const ArgumentSpec& a : p.arguments) {
        if (is_positional(a)) {
            out += ' ';
            out += a.dest;
            continue;
        }
        std::string text = display_name(a);
        if (is_store(a)) text += " " + metavar(a);
        // Brackets mark an option that may be left out; a required one stands bare.
        out += a.required ? " " + text : " [" + text + "]";
    }
    if (p.subparsers) {
        out += " {";
        for (std::size_t k = 0; k < p.subparsers->commands.size(); ++k) {
            if (k) out += ',';
            out += p.subparsers->commands[k].name;
        }
        out += "} ...";
    }
    return out;
}

void help_line(std::string& out, std::string_view entry, const std::optional<std::string>& help) {
    out += "  ";
    out += entry;
    if (help) {
        // Pads so that help starts 26 columns in: 2 for the indent plus 24. An entry of 10 bytes
        // gets 14 spaces; one of 22 or more gets 2, so a long entry never touches its help.
        // Without help no padding is written.
        const std::size_t pad = entry.size() >= 22 ? 2 : 24 - entry.size();
        out.append(pad, ' ');
        out += *help;
    }
    out += '\n';
}

// Charges an estimate before any text is built, so an exhausted budget stops the call first. Three
// arguments, a 4-byte prog and no description cost 3 * 96 + 4 + 256 = 548, charged both as memory
// and as work.
PyResult<std::string> help_text(NativeRuntime& rt, const ArgumentParserRecord& p) {
    std::uint64_t n = p.arguments.size() + (p.subparsers ? p.subparsers->commands.size() : 0);
    // The division tests whether n * 96 would overflow; if so the cost is pinned at the maximum,
    // and sat_add keeps it there.
    std::uint64_t cost = sat_add(sat_add(n > std::numeric_limits<std::uint64_t>::max() / 96 ? std::numeric_limits<std::uint64_t>::max() : n * 96,
                                         p.prog.size() + (p.description ? p.description->size() : 0)),
                                 256);
    TRY_DO(rt.charge_memory(cost));
    TRY_DO(rt.charge_work(cost));
    std::string out = usage_line(p) + "\n";
    if (p.description) out += "\n" + *p.description + "\n";
    // Subcommands are listed under the positional heading and -h under the options heading, so
    // either can open its section without a matching argument.
    bool any_positional = p.subparsers.has_value();
    bool any_optional = p.add_help;
    // The conditional picks one of the two flags as the target of the assignment.
    for (const ArgumentSpec& a : p.arguments) (is_positional(a) ? any_positional : any_optional) = true;
    if (any_positional) {
        out += "\npositional arguments:\n";
        for (const ArgumentSpec& a : p.arguments)
            if (is_positional(a)) help_line(out, a.dest, a.help);
        if (p.subparsers) {
            std::string entry = "{";
            for (std::size_t k = 0; k < p.subparsers->commands.size(); ++k) {
                if (k) entry += ',';
                entry += p.subparsers->commands[k].name;
            }
            entry += '}';
            help_line(out, entry, p.subparsers->help);
            // The two extra spaces belong to the entry, so the padding shrinks with them and the
            // help column stays aligned: "  add" is 5 bytes and gets 19 spaces.
            for (const SubcommandSpec& c : p.subparsers->commands) help_line(out, "  " + c.name, c.help);
        }
    }
    if (any_optional) {
        out += "\noptions:\n";
        if (p.add_help) help_line(out, "-h, --help", std::string("show this help message and exit"));
        for (const ArgumentSpec& a : p.arguments) {
            if (is_positional(a)) continue;
            std::string entry;
            for (std::size_t k = 0; k < a.names.size(); ++k) {
                if (k) entry += ", ";
                entry += a.names[k];
            }
            // The placeholder comes once, after all the names, as in "-o, --out OUT".
            if (is_store(a)) entry += " " + metavar(a);
            help_line(out, entry, a.help);
        }
    }
    return out;
}

PyResult<Value> format_help(NativeRuntime& rt, Value self, NativeCall call) {
    TRY_DO(native_check_positional_arity(call.positional.size(), "format_help", 0, 0));
    TRY_DO(native_reject_keywords(!call.keywords.empty(), "format_help"));
    TRY_DO(py_expect_argument_parser(rt, self));
    TRY_ASSIGN(record, rt.argparse_snapshot(self));
    TRY_ASSIGN(text, help_text(rt, record));
    return rt.new_str(std::move(text));
}

// These are arguments for rt.static_value, not the operating system's descriptor numbers.
constexpr std::uint8_t kStdoutStream = 6;
constexpr std::uint8_t kStderrStream = 7;

// Shared by print_help and the -h option. It only writes; ending the program is left to parse(),
// so print_help can return normally.
PyStatus write_help(NativeRuntime& rt, const ArgumentParserRecord& record) {
    TRY_ASSIGN(text, help_text(rt, record));
    TRY_DO(rt.stream_write(rt.static_value(kStdoutStream), text));
    return {};
}

PyResult<Value> print_help(NativeRuntime& rt, Value self, NativeCall call) {
    TRY_DO(native_check_positional_arity(call.positional.size(), "print_help", 0, 0));
    TRY_DO(native_reject_keywords(!call.keywords.empty(), "print_help"));
    TRY_DO(py_expect_argument_parser(rt, self));
    TRY_ASSIGN(record, rt.argparse_snapshot(self));
    TRY_DO(write_help(rt, record));
    return Value::none();
}

// ---- parsing ------------------------------------------------------------------------------------------

using Entries = std::vector<std::pair<std::string, Value>>;

// The entries are seeded with defaults and then overwritten, so they carry a row even for
// arguments that were never given. The extras are filled only when unknown tokens are tolerated,
// and stay empty otherwise.
struct ParseResult {
    Entries entries;
    std::vector<std::string> extras;
};

// Writes the message, then returns the exit as an error value, so callers wrap it in fail() to
// unwind. If the memory charge or the write fails, that error is returned in place of the exit.
PyError usage_error(NativeRuntime& rt, const ArgumentParserRecord& p, std::string_view message) {
    const std::string usage = usage_line(p);
    if (auto c = rt.charge_memory(sat_add(sat_add(usage.size(), message.size()), 16)); !c) return std::move(c.error());
    const std::string text = fmt::format("{}\n{}: error: {}\n", usage, p.prog, message);
    if (auto w = rt.stream_write(rt.static_value(kStderrStream), text); !w) return std::move(w.error());
    return PyError::exit(2);
}

// Overwrites an existing entry and never adds one, so a repeated option keeps its last value: "--n
// 1 --n 2" leaves 2. parse() seeds the destinations beforehand, so a missing one is an internal
// error.
PyStatus store(Entries& entries, std::string_view dest, Value v) {
    for (auto& [name, value] : entries)
        if (name == dest) {
            value = v;
            return {};
        }
    return fail(PyError::runtime_error("invalid parser state"));
}

// Turns a token into the argument's value and checks it against the choices. `reported` is the
// name used in messages: the spelling the user typed for an option, the dest for a positional.
// Failures here are ValueErrors for the program, not usage errors.
PyResult<Value> convert(NativeRuntime& rt, const ArgumentSpec& a, std::string_view text, std::string_view reported) {
    Value v;
    if (a.integer) {
        auto n = rt.int_from_str(text);
        if (!n) return fail(PyError::value_error(fmt::format("argument {} must be an integer", reported)));
        v = *n;
    } else {
        TRY_ASSIGN(s, rt.new_str(std::string(text)));
        v = s;
    }
    // Comparing with the choices calls back into the runtime, so the fresh value is rooted first.
    rt.heap().push_root(v);
    // The test uses the converted value: with type int and choices 1 and 2, the token "2" matches
    // as the integer 2. An empty list restricts nothing.
    if (a.choices && !a.choices->empty()) {
        bool found = false;
        for (const Value& c : *a.choices) {
            TRY_ASSIGN(eq, rt.values_equal(v, c));
            if (eq) {
                found = true;
                break;
            }
        }
        if (!found) return fail(PyError::value_error(fmt::format("invalid choice for argument {}", reported)));
    }
    return v;
}

// Handles each token by the first rule that fits: "--" or help, a known option, a command name, an
// unknown dashed token, the next positional, then a leftover. A command hands the remaining tokens
// to a recursive call. With `known` set, unrecognized tokens are collected instead of ending the
// program.
PyResult<ParseResult> parse(NativeRuntime& rt, const ArgumentParserRecord& p, std::span<const std::string> tokens,
                            bool known) {
    ParseResult r;
    // Seeding comes first because store() needs the rows to exist; it also puts the namespace
    // entries in declaration order.
    for (const ArgumentSpec& a : p.arguments) r.entries.emplace_back(a.dest, a.default_value);
    if (p.subparsers && p.subparsers->dest) r.entries.emplace_back(*p.subparsers->dest, Value::none());
    // Points into p.arguments, which stays unchanged for the whole parse.
    std::vector<const ArgumentSpec*> queue;
    for (const ArgumentSpec& a : p.arguments)
        if (is_positional(a)) queue.push_back(&a);
    std::size_t next_positional = 0;
    bool options = true;
    bool met_command = false;

    // Works from the entries rather than from the tokens seen: an argument is missing while its
    // value is None or absent. It must therefore run after all tokens, and any subcommand's
    // results, have been stored.
    auto required_check = [&]() -> PyStatus {
        for (const ArgumentSpec& a : p.arguments) {
            TRY_DO(rt.charge_work(1));
            if (!a.required) continue;
            bool missing = true;
            for (const auto& [name, value] : r.entries)
                if (name == a.dest) {
                    missing = value.is_none() || !value.is_present();
                    break;
                }
            if (missing) {
                std::string names;
                for (std::size_t k = 0; k < a.names.size(); ++k) {
                    if (k) names += ", ";
                    names += a.names[k];
                }
                return fail(usage_error(rt, p, fmt::format("the following arguments are required: {}", names)));
            }
        }
        return {};
    };

    for (std::size_t i = 0; i < tokens.size(); ++i) {
        TRY_DO(rt.charge_work(1));
        const std::string& t = tokens[i];
        if (options) {
            // The first "--" is dropped and turns off option handling, so a later "-x" can fill a
            // positional. A second "--" is then an ordinary value.
            if (t == "--") {
                options = false;
                continue;
            }
            // Acts as soon as the token is reached, before required arguments are checked, so help
            // works on an incomplete command line. An error in an earlier token still comes first.
            // The exit travels as an error to unwind the parse.
            if (p.add_help && (t == "-h" || t == "--help")) {
                TRY_DO(write_help(rt, p));
                return fail(PyError::exit(0));
            }
        }
        const std::size_t eq = t.find('=');
        // Splits at the first equals sign, so "--out=a=b" gives name "--out" and value "a=b".
        // "--out=" gives an explicit empty value, which differs from having none.
        const std::string name_part = eq == std::string::npos ? t : t.substr(0, eq);
        std::optional<std::string> explicit_value;
        if (eq != std::string::npos) explicit_value = t.substr(eq + 1);
        // Only optional arguments are looked up by name: a positional's value that happens to
        // equal its dest is a value.
        const ArgumentSpec* option = nullptr;
        if (options && name_part.starts_with('-')) {
            for (const ArgumentSpec& a : p.arguments) {
                if (is_positional(a)) continue;
                for (const std::string& n : a.names)
                    if (n == name_part) {
                        option = &a;
                        break;
                    }
                if (option) break;
            }
        }
        if (option) {
            if (is_store(*option)) {
                std::string value;
                if (explicit_value) {
                    value = *explicit_value;
                } else if (i + 1 < tokens.size()) {
                    // The following token is taken whatever it looks like, so "--n -5" passes
                    // "-5". Advancing i keeps the loop from reading it again.
                    value = tokens[++i];
                } else {
                    return fail(PyError::value_error(fmt::format("argument {} expected one value", name_part)));
                }
                TRY_ASSIGN(v, convert(rt, *option, value, name_part));
                TRY_DO(store(r.entries, option->dest, v));
            } else {
                if (explicit_value)
                    return fail(usage_error(rt, p, fmt::format("argument {}: ignored explicit argument", name_part)));
                // Exactly one of the two flags is set for such an option, so store_true also
                // serves as the value to store: true for store_true, false for store_false.
                TRY_DO(store(r.entries, option->dest, Value::from_bool(option->store_true)));
            }
            continue;
        }
        // Command names are tried before positionals, so a token equal to a command selects it
        // even while positionals are still waiting. The whole token is compared, including any
        // equals sign.
        if (p.subparsers) {
            const SubcommandSpec* command = nullptr;
            for (const SubcommandSpec& c : p.subparsers->commands)
                if (c.name == t) {
                    command = &c;
                    break;
                }
            if (command) {
                met_command = true;
                if (p.subparsers->dest) {
                    TRY_ASSIGN(cmd, rt.new_str(command->name));
                    rt.heap().push_root(cmd);
                    TRY_DO(store(r.entries, *p.subparsers->dest, cmd));
                }
                TRY_ASSIGN(sub, rt.argparse_snapshot(command->parser));
                // The subparser receives everything after the command, and this loop does not
                // resume, so the parent's own options must stand before the command. The inner
                // call starts with option handling on, even if "--" came earlier.
                TRY_ASSIGN(inner, parse(rt, sub, tokens.subspan(i + 1), known));
                // Merges the inner results by name: an equal name takes the subparser's value,
                // even if that is just its default, and new names are appended.
                for (auto& [name, value] : inner.entries) {
                    bool replaced = false;
                    for (auto& [pn, pv] : r.entries)
                        if (pn == name) {
                            pv = value;
                            replaced = true;
                            break;
                        }
                    if (!replaced) r.entries.emplace_back(name, value);
                }
                for (std::string& e : inner.extras) r.extras.push_back(std::move(e));
                // Runs after the merge, so errors inside the subcommand are reported first and a
                // value set there can satisfy a parent argument of the same dest.
                TRY_DO(required_check());
                return r;
            }
        }
        // While options are on, a dashed token that matched nothing is never offered to a
        // positional; it goes to the extras or ends the program.
        if (options && t.starts_with('-')) {
            if (known) {
                r.extras.push_back(t);
                continue;
            }
            return fail(usage_error(rt, p, fmt::format("unrecognized argument {}", t)));
        }
        // Each positional consumes exactly one token, in declaration order.
        if (next_positional < queue.size()) {
            const ArgumentSpec* a = queue[next_positional++];
            TRY_ASSIGN(v, convert(rt, *a, t, a->dest));
            TRY_DO(store(r.entries, a->dest, v));
            continue;
        }
        if (known) {
            r.extras.push_back(t);
            continue;
        }
        return fail(usage_error(rt, p, (p.subparsers ? "unknown command " : "unrecognized argument ") + t));
    }
    // Missing arguments are reported before a missing command.
    TRY_DO(required_check());
    if (!met_command && p.subparsers && p.subparsers->required) return fail(usage_error(rt, p, "a command is required"));
    return r;
}

// Common body of both parse methods. `known` decides how parse() treats unrecognized tokens and
// also the result: a Namespace alone, or a tuple of the Namespace and the list of extras.
PyResult<Value> parse_body(NativeRuntime& rt, Value self, const NativeCall& call, std::string_view name, bool known) {
    TRY_DO(native_check_positional_arity(call.positional.size(), name, 0, 1));
    TRY_DO(native_reject_keywords(!call.keywords.empty(), name));
    TRY_DO(py_expect_argument_parser(rt, self));
    TRY_ASSIGN(record, rt.argparse_snapshot(self));
    std::vector<std::string> tokens;
    // Passing None equals passing nothing: the program's own arguments are used, starting at 1
    // because argv[0] is the program name.
    if (call.positional.empty() || call.positional[0].is_none()) {
        const auto argv = rt.context().argv;
        for (std::size_t k = 1; k < argv.size(); ++k) tokens.push_back(argv[k]);
    } else {
        TRY_ASSIGN(it, rt.get_iterator(call.positional[0]));
        rt.heap().push_root(it);
        for (;;) {
            TRY_ASSIGN(next, rt.iterator_next(it));
            if (!next) break;
            // Only the text is kept, so the item itself needs no root, unlike the choices in
            // add_argument.
            TRY_ASSIGN(text, native_expect_str(rt, *next));
            tokens.push_back(std::move(text));
        }
    }
    TRY_ASSIGN(result, parse(rt, record, tokens, known));
    // The converted values sit in a C++ vector, so they are rooted before the namespace is
    // allocated.
    for (const auto& [n, v] : result.entries) rt.heap().push_root(v);
    TRY_ASSIGN(ns, rt.new_namespace(std::move(result.entries)));
    if (!known) return ns;
    // The Namespace must survive the allocation of the list, and both must survive that of the
    // tuple.
    rt.heap().push_root(ns);
    TRY_ASSIGN(extras, rt.new_str_list(std::move(result.extras)));
    rt.heap().push_root(extras);
    return rt.new_tuple({ns, extras});
}

PyResult<Value> parse_args(NativeRuntime& rt, Value self, NativeCall call) {
    return parse_body(rt, self, call, "parse_args", false);
}
PyResult<Value> parse_known_args(NativeRuntime& rt, Value self, NativeCall call) {
    return parse_body(rt, self, call, "parse_known_args", true);
}

// The call is left unnamed because the text is fixed, but the parameter must stay to fit the
// method table's signature.
PyResult<Value> parser_repr(NativeRuntime& rt, Value self, NativeCall) {
    TRY_DO(py_expect_argument_parser(rt, self));
    return rt.new_str("<argparse.ArgumentParser>");
}

// ---- namespaces ------------------------------------------------------------------------------------------

PyResult<Value> namespace_repr(NativeRuntime& rt, Value self, NativeCall) {
    auto entries = rt.argparse_namespace_entries(self);
    if (!entries) return rt.new_str("<native object>");
    std::string out = "Namespace(";
    for (std::size_t k = 0; k < entries->size(); ++k) {
        if (k) out += ", ";
        TRY_ASSIGN(text, rt.repr((*entries)[k].second));
        out += (*entries)[k].first + "=" + text;
    }
    out += ')';
    return rt.new_str(std::move(out));
}

// Resolves attribute reads such as args.out by scanning the entries in order; a name that is not
// found raises AttributeError.
PyResult<Value> namespace_getattr(NativeRuntime& rt, Value self, NativeCall call) {
    TRY_DO(expect_positional(call, "__getattr__", 1, 1));
    TRY_ASSIGN(name, native_expect_str(rt, call.positional[0]));
    auto entries = rt.argparse_namespace_entries(self);
    if (entries)
        for (const auto& [n, v] : *entries)
            if (n == name) return v;
    return fail(PyError::exception("AttributeError", fmt::format("'Namespace' object has no attribute '{}'", name)));
}

// Builds a new dict on each read, so changing the result does not change the namespace. Each key
// is rooted, since creating the next one may trigger a collection.
PyResult<Value> namespace_dict(NativeRuntime& rt, Value self) {
    auto entries = rt.argparse_namespace_entries(self);
    if (!entries) return fail(PyError::exception("AttributeError", "'native' object has no attribute '__dict__'"));
    std::vector<ValuePair> pairs;
    for (const auto& [n, v] : *entries) {
        TRY_ASSIGN(key, rt.new_str(n));
        rt.heap().push_root(key);
        pairs.push_back({key, v});
    }
    return rt.new_dict(std::move(pairs));
}

constexpr std::string_view kParserOwner = "argparse.ArgumentParser";
// The order matters: attach_argparse_classes refers to __repr__ by its position, 7, so a row
// inserted before it requires changing that index too.
constexpr NativeFunction kParserMethods[] = {
    {kParserOwner, "add_argument", nullptr, &add_argument},
    {kParserOwner, "add_subparsers", nullptr, &add_subparsers},
    {kParserOwner, "add_parser", nullptr, &add_parser},
    {kParserOwner, "parse_args", nullptr, &parse_args},
    {kParserOwner, "parse_known_args", nullptr, &parse_known_args},
    {kParserOwner, "format_help", nullptr, &format_help},
    {kParserOwner, "print_help", nullptr, &print_help},
    {kParserOwner, "__repr__", nullptr, &parser_repr},
};
constexpr NativeProperty kParserProperties[] = {{kParserOwner, "prog", &parser_prog}};
constexpr NativeClass kParserClass{"argparse.ArgumentParser", kParserMethods, kParserProperties};

constexpr std::string_view kNamespaceOwner = "argparse.Namespace";
// __repr__ must stay first, because attach_argparse_classes takes it by index 0.
constexpr NativeFunction kNamespaceMethods[] = {
    {kNamespaceOwner, "__repr__", nullptr, &namespace_repr},
    {kNamespaceOwner, "__getattr__", nullptr, &namespace_getattr},
};
constexpr NativeProperty kNamespaceProperties[] = {{kNamespaceOwner, "__dict__", &namespace_dict}};
constexpr NativeClass kNamespaceClass{"argparse.Namespace", kNamespaceMethods, kNamespaceProperties};

// Module functions fill the third field and leave the method pointer null; the method tables above
// do the reverse.
constexpr std::array kFunctions{
    NativeFunction{"argparse", "ArgumentParser", &argument_parser, nullptr},
    NativeFunction{"argparse", "Namespace", &namespace_new, nullptr},
};

}  // namespace

// Attaches the method tables to two builtin types and then sets their Repr slots directly to the
// matching table rows. The namespace methods go on the Native type, which other native values
// share, so those methods must cope with receivers that are not namespaces.
void attach_argparse_classes(TypeRegistry& registry, Symbols& symbols) {
    registry.attach_native_class(symbols, type_id(BuiltinType::ArgumentParser), kParserClass);
    registry.get_mut(type_id(BuiltinType::ArgumentParser))->resolved[std::size_t(DunderSlot::Repr)] =
        SlotEntry::native_method(&kParserMethods[7]);
    registry.attach_native_class(symbols, type_id(BuiltinType::Native), kNamespaceClass);
    TypeRecord* ns = registry.get_mut(type_id(BuiltinType::Native));
    ns->resolved[std::size_t(DunderSlot::Repr)] = SlotEntry::native_method(&kNamespaceMethods[0]);
}

// A const object at namespace scope has internal linkage by default; extern makes it visible to
// other translation units.
extern const NativeModule kArgparseNativeModule{"argparse", kFunctions, {}};

}  // namespace tw::py
