/*
 * Turns input bytes and argument words into shell variables of the active process. For read, the
 * options are parsed, a ReadSource yields bytes up to the delimiter, and the splitter cuts them by
 * IFS with the help of a parallel list of escape marks. mapfile cuts only the input passed with
 * the call, and getopts keeps its place between calls in the process state and in OPTIND. read,
 * mapfile and getopts test for read-only names before they take input or set a variable, so a
 * refused call leaves both as they were.
 */
#include "commands/builtins/input.h"

#include <fmt/format.h>

#include <array>

#include "base/sat.h"
#include "base/utf8.h"
#include "commands/builtins/options.h"
#include "kernel/machine.h"
#include "shell/arith.h"
#include "shell/command_io.h"
#include "shell/variables.h"

namespace tw {
namespace {

// Counts the bytes examined, including backslashes and dropped NULs. A line that reaches the limit
// ends as if its delimiter were missing: the variables are set and the status is 1.
constexpr std::uint64_t kReadLimit = 4194304;
constexpr std::uint64_t kMapfileRecordLimit = 100000;
// Starting at index 0 both limits fall on the same record, since 100000 records fill the indices 0
// to 99999. With -O 99990 this one comes first, after ten records.
constexpr std::uint64_t kMapfileMaxIndex = 99999;

constexpr std::string_view kDefaultIfs = " \t\n";

// The characters of IFS: single bytes in a table, longer UTF-8 sequences in a list.
class IfsSet {
public:
    // The set keeps views into `ifs`, so the string must outlive it.
    explicit IfsSet(std::string_view ifs) {
        std::size_t i = 0;
        while (i < ifs.size()) {
            const std::size_t n = sequence_length(ifs, i);
            // The cast matters: char may be signed, and a byte above 0x7F would then be a negative
            // index.
            if (n == 1) bytes_[static_cast<unsigned char>(ifs[i])] = true;
            else long_.emplace_back(ifs.substr(i, n));
            if (first_.empty()) first_ = ifs.substr(i, n);
            i += n;
        }
    }
    // The length of the IFS character at `pos`, or 0.
    std::size_t match(std::string_view text, std::size_t pos) const {
        // `pos` must lie inside `text`; there is no bounds check here.
        if (bytes_[static_cast<unsigned char>(text[pos])]) return 1;
        for (std::string_view seq : long_)
            if (text.substr(pos).starts_with(seq)) return seq.size();
        return 0;
    }
    static bool white(char c) { return c == ' ' || c == '\t' || c == '\n'; }
    std::string_view first() const { return first_; }

private:
    static std::size_t sequence_length(std::string_view s, std::size_t i) {
        const auto lead = static_cast<unsigned char>(s[i]);
        // The length comes from the lead byte alone. A stray continuation byte (0x80 to 0xBF)
        // counts as one byte, and the clamp below keeps a sequence cut off at the end inside the
        // string.
        std::size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        return std::min(n, s.size() - i);
    }
    std::array<bool, 256> bytes_{};
    std::vector<std::string_view> long_;
    std::string_view first_;
};

// Unset and empty differ: an unset IFS gives the default set, while an empty one is returned as it
// is and makes builtin_read skip splitting.
std::string ifs_value(ProcessState& state) {
    auto it = state.variables.find("IFS");
    return it == state.variables.end() ? std::string(kDefaultIfs) : it->second;
}

// The first name in `names` that is read-only, if any.
std::optional<std::string> readonly_among(const ProcessState& state, std::span<const std::string> names) {
    for (const std::string& name : names)
        if (state.readonly_names.contains(name)) return name;
    return std::nullopt;
}

// ---- read ----

// A regular file on descriptor 0 is read in blocks, each twice the last (a line needs few reads
// whatever its length, a short one costs little more than itself); what follows the line is
// given back by moving the file's cursor back. Other inputs are read a byte at a time, so that
// the next reader of a pipe finds the bytes after the delimiter.
constexpr std::uint64_t kReadFirstBlock = 128;
// Doubling from 128 bytes reaches this cap with the tenth block (128 * 2^9 = 65536).
constexpr std::uint64_t kReadLargestBlock = 65536;

struct ReadSource {
    Machine& machine;
    BytesView given;
    std::size_t given_pos = 0;
    std::optional<bool> regular;  // whether descriptor 0 is a regular file, found on first use
    Bytes block;
    std::size_t block_pos = 0;
    std::uint64_t next_block = kReadFirstBlock;

    // The next byte, or none at the end of the input (or when descriptor 0 fails or would block).
    std::optional<char> next() {
        // Input handed over with the call is the only source when it is not empty; its end is the
        // end of input, and descriptor 0 is not touched.
        if (!given.empty()) {
            if (given_pos >= given.size()) return std::nullopt;
            return given[given_pos++];
        }
        if (block_pos < block.size()) [[likely]]
            return block[block_pos++];
        ProcessState& state = machine.states.active_mut();
        // Pending bytes go ahead of descriptor 0. Their position lives in the process state, so
        // the next read goes on where this one stopped.
        if (state.pending_stdin_pos < state.pending_stdin.size()) return state.pending_stdin[state.pending_stdin_pos++];
        if (!regular) regular = stdin_is_file(state);
        if (*regular) {
            // The old block is used up at this point, so clearing it loses nothing. give_back
            // relies on `block` holding just the latest read.
            block.clear();
            block_pos = 0;
            auto read = machine.read_fd_append(0, next_block, block);
            next_block = std::min(next_block * 2, kReadLargestBlock);
            if (!read || read->blocked() || block.empty()) return std::nullopt;
            return block[block_pos++];
        }
        auto read = machine.read_descriptor(1);
        if (!read || read->blocked() || read->data.empty()) return std::nullopt;
        return read->data[0];
    }

    // Moves the file's cursor back over the bytes read ahead and not taken.
    void give_back() {
        // If a 128-byte block held a line of 10 bytes with its delimiter, block_pos is 10 and 118
        // bytes are unread, so the cursor goes back from 128 to 10.
        const std::uint64_t unread = block.size() - block_pos;
        if (unread == 0) return;
        auto number = machine.states.active().descriptors.lookup(0);
        if (!number) return;
        auto d = machine.open_descriptions.get_mut(*number);
        if (!d) return;
        if (auto* file = std::get_if<target::File>(&(*d)->target)) file->cursor = sat_sub(file->cursor, unread);
        // Marks the block as used up, so a second call would not move the cursor again.
        block_pos = block.size();
    }

private:
    bool stdin_is_file(const ProcessState& state) const {
        auto number = state.descriptors.lookup(0);
        if (!number) return false;
        auto d = machine.open_descriptions.get(*number);
        return d && std::holds_alternative<target::File>((*d)->target);
    }
};

}  // namespace

Result<ReadOptions, std::string> builtin_read_parse(std::span<const std::string> args) {
    ReadOptions options;
    std::size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string& word = args[i];
        if (word == "--") {
            ++i;
            break;
        }
        if (word.size() < 2 || word[0] != '-') break;
        // Letters may be joined, and a or d takes the rest of its word or else the next word: -rd:
        // sets raw and the delimiter ':', as do -r -d and a separate ':'.
        for (std::size_t k = 1; k < word.size(); ++k) {
            const char letter = word[k];
            if (letter == 'r') {
                options.raw = true;
                continue;
            }
            if (letter != 'a' && letter != 'd') return std::unexpected(std::string("read: supported options are -a, -r and -d"));
            std::string value;
            if (k + 1 < word.size()) value = word.substr(k + 1);
            else if (i + 1 < args.size()) value = args[++i];
            else return std::unexpected(std::string("read: option requires a value"));
            // An empty value for -d selects NUL as the delimiter; of a longer value just the first
            // byte counts.
            if (letter == 'a') options.array_name = std::move(value);
            else options.delimiter = value.empty() ? '\0' : value[0];
            break;
        }
    }
    for (; i < args.size(); ++i) options.names.push_back(args[i]);
    // Names are checked after the whole command line is parsed, so a bad option is reported ahead
    // of a bad name. Giving no name at all is valid; builtin_read then uses REPLY.
    bool valid = !options.array_name || is_shell_name(*options.array_name);
    for (const std::string& name : options.names) valid = valid && is_shell_name(name);
    if (!valid) return std::unexpected(std::string("read: expected valid variable names"));
    return options;
}

namespace {

// The fields of `text`, and in `starts` the offset where each field begins. A byte marked in
// `quoted` (one flag a byte) was escaped by a backslash and never separates.
std::vector<std::string> split_read_fields_at(std::string_view text, std::string_view ifs,
                                              std::vector<std::size_t>& starts,
                                              const std::vector<bool>* quoted = nullptr) {
    const IfsSet base_set(ifs);
    const struct {
        const IfsSet& set;
        const std::vector<bool>* quoted;
        std::size_t match(std::string_view t, std::size_t at) const {
            // An escaped byte reports no match, which makes it ordinary text. The marks stop at
            // the last escaped byte and may be shorter than the text, hence the size test.
            return quoted != nullptr && at < quoted->size() && (*quoted)[at] ? 0 : set.match(t, at);
        }
    } set{base_set, quoted};
    std::vector<std::string> fields;
    std::size_t i = 0;
    const auto skip_white = [&] {
        while (i < text.size() && IfsSet::white(text[i]) && set.match(text, i) != 0) ++i;
    };
    skip_white();
    std::string field;
    std::size_t start = i;
    // With IFS ":" the text "a::b" gives the fields "a", "" and "b" and the starts 0, 2 and 3.
    // `starts` and `fields` grow together, so one index serves both.
    while (i < text.size()) {
        const std::size_t n = set.match(text, i);
        if (n == 0) {
            if (field.empty()) start = i;
            field += text[i++];
            continue;
        }
        // An empty field has no first byte, so its start is the position of the separator that
        // ends it.
        starts.push_back(field.empty() ? i : start);
        fields.push_back(std::move(field));
        // A moved-from string has an unspecified value; clearing it makes the next field start
        // empty.
        field.clear();
        if (IfsSet::white(text[i])) {
            skip_white();
            // One other IFS character after white space belongs to the same separator.
            if (i < text.size()) {
                // With IFS " :" the text "a : b" thus gives two fields; without this step the
                // colon would end an empty field between them.
                const std::size_t m = set.match(text, i);
                if (m != 0 && !IfsSet::white(text[i])) {
                    i += m;
                    skip_white();
                }
            }
        } else {
            i += n;
            skip_white();
        }
    }
    // Only a field with text is added at the end, so a closing separator makes no empty field:
    // "a:" gives just "a".
    if (!field.empty()) {
        starts.push_back(start);
        fields.push_back(std::move(field));
    }
    return fields;
}

// What the last name of `read` gets from its field on: the rest of the text as it stands
// (inner separators kept), less trailing IFS white space, and less one trailing IFS separator
// when only one field is left.
std::string read_rest(std::string_view text, std::string_view ifs, std::size_t from, bool one_field,
                      const std::vector<bool>* quoted = nullptr) {
    const IfsSet base_set(ifs);
    const struct {
        const IfsSet& set;
        const std::vector<bool>* quoted;
        std::size_t match(std::string_view t, std::size_t at) const {
            return quoted != nullptr && at < quoted->size() && (*quoted)[at] ? 0 : set.match(t, at);
        }
    } set{base_set, quoted};
    std::size_t end = text.size();
    const auto trim_white = [&] {
        while (end > from && IfsSet::white(text[end - 1]) && set.match(text, end - 1) != 0) --end;
    };
    trim_white();
    // For two names and IFS ":", "a:b:" leaves the second name "b", since its field is the last
    // one. With "a:b:c:" more fields follow, and it gets "b:c:" unchanged.
    if (one_field && end > from && !IfsSet::white(text[end - 1]) && set.match(text, end - 1) == 1) {
        --end;
        trim_white();
    }
    return std::string(text.substr(from, end - from));
}

}  // namespace

std::vector<std::string> split_read_fields(std::string_view text, std::string_view ifs) {
    std::vector<std::size_t> starts;
    return split_read_fields_at(text, ifs, starts);
}

std::int32_t builtin_read(BuiltinContext& context, std::span<const std::string> args, CommandIo& io) {
    auto options = builtin_read_parse(args);
    if (!options) {
        io.err += options.error();
        io.err += '\n';
        return 2;
    }
    Machine& m = context.machine;
    {
        // Collects the names that will be assigned and tests them before the first byte is read,
        // so a refused call does not use up a line of input.
        std::vector<std::string> targets = options->names;
        if (options->array_name) targets.push_back(*options->array_name);
        if (targets.empty()) targets.emplace_back("REPLY");
        if (auto name = readonly_among(m.states.active(), targets)) {
            fmt::format_to(std::back_inserter(io.err), "read: {}: readonly variable\n", *name);
            return 1;
        }
    }

    ReadSource source{m, io.in};
    Bytes bytes;
    std::vector<bool> quoted;  // which bytes a backslash escaped
    bool found = false;
    bool escaped = false;
    for (std::uint64_t examined = 0; examined < kReadLimit; ++examined) {
        std::optional<char> byte = source.next();
        if (!byte) break;
        const char b = *byte;
        // A backslash before a newline joins the two lines, since both bytes are dropped. Any
        // other escaped byte except NUL is kept as text, even when it equals the delimiter.
        if (escaped) {
            escaped = false;
            if (b != '\n' && b != '\0') {
                quoted.resize(bytes.size());
                quoted.push_back(true);
                bytes += b;
            }
            continue;
        }
        // Tested ahead of the backslash and NUL cases, so either of those bytes can itself be the
        // delimiter.
        if (b == options->delimiter) {
            found = true;
            break;
        }
        if (b == '\\' && !options->raw) {
            escaped = true;
            continue;
        }
        if (b != '\0') bytes += b;
    }
    // Needed however the loop ended: without it, bytes read ahead would be lost to the next reader
    // of the file.
    source.give_back();
    // The split works on the bytes as read, so the escape marks line up; each value is made
    // text afterwards.
    const std::string_view raw(bytes.data(), bytes.size());
    const std::vector<bool>* marks = quoted.empty() ? nullptr : &quoted;
    const std::string text = utf8_lossy(bytes);

    ProcessState& state = m.states.active_mut();
    const std::string ifs = ifs_value(state);
    if (options->array_name) {
        ShellArray::Indexed elements;
        // With an empty IFS the whole line is element 0, even when it is empty. With splitting on,
        // an empty line gives an array without elements.
        if (ifs.empty()) {
            elements.elements.emplace(0, text);
        } else {
            std::uint64_t index = 0;
            std::vector<std::size_t> starts;
            for (std::string& field : split_read_fields_at(raw, ifs, starts, marks))
                elements.elements.emplace(index++, utf8_lossy(field));
        }
        (void)remove_variable(state, *options->array_name);
        store_array(state, *options->array_name, ShellArray{std::move(elements)});
    } else if (!options->names.empty()) {
        const std::vector<std::string>& names = options->names;
        if (ifs.empty()) {
            for (std::size_t k = 0; k < names.size(); ++k) set_variable(state, names[k], k == 0 ? text : std::string());
        } else {
            std::vector<std::size_t> starts;
            std::vector<std::string> fields = split_read_fields_at(raw, ifs, starts, marks);
            for (std::size_t k = 0; k < names.size(); ++k) {
                std::string value;
                // The last name takes the rest of the line, not one field: for "a b c" and two
                // names the starts are 0, 2 and 4, so the second gets the text from offset 2, "b
                // c". Names beyond the fields are set to empty.
                if (k + 1 == names.size()) {
                    if (k < fields.size()) value = read_rest(raw, ifs, starts[k], fields.size() == k + 1, marks);
                } else if (k < fields.size()) {
                    value = std::move(fields[k]);
                }
                set_variable(state, names[k], utf8_lossy(value));
            }
        }
    } else {
        set_variable(state, "REPLY", text);
    }
    // The variables are set by now, so a last line without its delimiter is still stored although
    // the status is 1.
    return found ? 0 : 1;
}

std::int32_t builtin_mapfile(BuiltinContext& context, std::span<const std::string> args, CommandIo& io) {
    std::string name = "MAPFILE";
    char delimiter = '\n';
    bool strip = false;
    std::uint64_t count = 0;
    std::uint64_t skip = 0;
    std::optional<std::uint64_t> origin;
    const auto fail = [&](std::string text) {
        io.err += text;
        io.err += '\n';
        return 2;
    };
    const std::string kBadName = "mapfile: expected one valid array name";
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& word = args[i];
        if (word == "--") {
            // After -- exactly one word must follow, and it is the name even when it looks like an
            // option.
            if (i + 2 != args.size()) return fail(kBadName);
            name = args[i + 1];
            break;
        }
        if (word == "-t") {
            strip = true;
        } else if (word == "-n" || word == "-s" || word == "-O" || word == "-d") {
            if (i + 1 >= args.size()) return fail(fmt::format("mapfile: {} requires a value", word));
            const std::string& value = args[++i];
            if (word == "-d") {
                if (value.size() > 1) return fail("mapfile: -d requires one byte or an empty value");
                delimiter = value.empty() ? '\0' : value[0];
                continue;
            }
            std::optional<std::uint64_t> number = builtin_parse_count(value);
            if (!number) return fail(fmt::format("mapfile: {} requires a non-negative integer", word));
            if (word == "-n") count = *number;
            else if (word == "-s") skip = *number;
            else origin = *number;
        } else if (word.starts_with('-')) {
            return fail(fmt::format("mapfile: unsupported option {}", word));
        } else {
            if (i + 1 != args.size()) return fail(kBadName);
            name = word;
        }
    }
    if (!is_shell_name(name)) return fail(kBadName);
    ProcessState& state = context.machine.states.active_mut();
    if (state.readonly_names.contains(name)) {
        fmt::format_to(std::back_inserter(io.err), "mapfile: {}: readonly variable\n", name);
        return 1;
    }
    // Forces the strip for NUL, which would otherwise stay as the last byte of each complete
    // record.
    if (delimiter == '\0') strip = true;

    if (origin) {
        // With -O the elements already there are kept and only the indices written are replaced.
        // Without it the array starts empty, even when no input follows.
        ensure_indexed_array(state, name);
    } else {
        (void)remove_variable(state, name);
        store_array(state, name, ShellArray{ShellArray::Indexed{}});
    }
    const BytesView input = io.in;
    std::uint64_t record = 0;
    std::uint64_t stored = 0;
    std::uint64_t index = origin.value_or(0);
    std::size_t pos = 0;
    while (pos < input.size()) {
        const std::size_t end = input.find(delimiter, pos);
        // A record includes its delimiter; the last one may lack it and then runs to the end of
        // the input. In that case the strip below removes nothing.
        const std::size_t stop = end == BytesView::npos ? input.size() : end + 1;
        BytesView bytes = input.substr(pos, stop - pos);
        pos = stop;
        if (record++ < skip) continue;
        // A count of 0 means no limit. The test comes before the record limit, so -n 100000 ends
        // with status 0 even when more input follows.
        if (count != 0 && stored == count) return 0;
        // Records stored before the limit is met stay in the array.
        if (stored >= kMapfileRecordLimit || index > kMapfileMaxIndex) {
            io.err += "mapfile: record limit exceeded\n";
            return 1;
        }
        if (strip && end != BytesView::npos) bytes.remove_suffix(1);
        set_array_element(state, name, fmt::format("{}", index), utf8_lossy(bytes));
        ++stored;
        ++index;
    }
    return 0;
}

std::int32_t builtin_getopts(BuiltinContext& context, std::span<const std::string> args, CommandIo& io) {
    if (args.size() < 2) {
        io.err += "getopts: usage: getopts optstring name [arg ...]\n";
        return 2;
    }
    ProcessState& state = context.machine.states.active_mut();
    const std::string& optstring = args[0];
    const std::string& name = args[1];
    // The name must be one that can be assigned, or the answer would be lost.
    if (!is_shell_name(name)) {
        fmt::format_to(std::back_inserter(io.err), "getopts: {}: invalid variable name\n", name);
        return 2;
    }
    // getopts may write all three names, so one read-only name among them refuses the call before
    // its state changes.
    if (auto locked = readonly_among(state, std::vector<std::string>{name, "OPTARG", "OPTIND"})) {
        fmt::format_to(std::back_inserter(io.err), "getopts: {}: readonly variable\n", *locked);
        return 2;
    }
    const std::vector<std::string> words = args.size() > 2 ? std::vector<std::string>(args.begin() + 2, args.end())
                                                           : state.positional_params.to_vector();

    std::uint64_t wanted = 1;
    // An OPTIND that is unset, zero, not a count or written with a plus sign counts as 1. `wanted`
    // is therefore at least 1, which the index optind - 1 below depends on.
    if (auto it = state.variables.find("OPTIND"); it != state.variables.end())
        if (std::optional<std::uint64_t> n = builtin_parse_count(it->second); n && *n != 0 && !it->second.starts_with('+'))
            wanted = *n;
    // A difference means OPTIND was assigned since the last call, so scanning restarts at the
    // first letter of that word. When they agree, the position inside a group such as -abc is
    // kept.
    if (wanted != state.optind) {
        state.optind = wanted;
        state.getopts_position = 1;
    }

    const auto over = [&] {
        set_variable(state, name, "?");
        store_optind(state);
        return 1;
    };
    if (state.optind > words.size()) return over();
    const std::string& word = words[state.optind - 1];
    if (word == "--") {
        // Steps past the -- so that OPTIND points at the first operand.
        state.optind += 1;
        state.getopts_position = 1;
        return over();
    }
    if (word.size() < 2 || word[0] != '-') return over();
    // The words may differ from those of the last call, and the saved position can lie beyond a
    // shorter word; this keeps the index below in range.
    if (state.getopts_position >= word.size()) return over();

    const bool silent = optstring.starts_with(':');
    const std::string_view letters = silent ? std::string_view(optstring).substr(1) : std::string_view(optstring);
    const char option = word[state.getopts_position];
    const std::string option_text(1, option);
    // In the option string a colon marks an argument, so it is not looked up as an option letter.
    const std::size_t at = option == ':' ? std::string_view::npos : letters.find(option);

    if (at == std::string_view::npos) {
        advance_getopts_position(state, word.size());
        set_variable(state, name, "?");
        if (silent) {
            set_variable(state, "OPTARG", option_text);
        } else {
            (void)remove_variable(state, "OPTARG");
            fmt::format_to(std::back_inserter(io.err), "getopts: illegal option -- {}\n", option);
        }
        // An illegal option still returns 0: status 1 means the end of the options, and a loop
        // over getopts would stop there.
        store_optind(state);
        return 0;
    }
    const bool takes_argument = at + 1 < letters.size() && letters[at + 1] == ':';
    if (!takes_argument) {
        advance_getopts_position(state, word.size());
        (void)remove_variable(state, "OPTARG");
        set_variable(state, name, option_text);
        store_optind(state);
        return 0;
    }
    const std::uint64_t rest = state.getopts_position + 1;
    // The rest of the word is the argument: for -ofile at position 1, `rest` is 2 and OPTARG gets
    // "file".
    if (rest < word.size()) {
        set_variable(state, "OPTARG", word.substr(rest));
        state.optind += 1;
        state.getopts_position = 1;
        set_variable(state, name, option_text);
    } else if (state.optind < words.size()) {
        // optind counts from 1, so as an index from 0 it names the word after the current one. For
        // the words -o and file, optind 1 picks "file" and then becomes 3, past both.
        set_variable(state, "OPTARG", words[state.optind]);
        state.optind += 2;
        state.getopts_position = 1;
        set_variable(state, name, option_text);
    } else {
        state.optind += 1;
        state.getopts_position = 1;
        // A leading colon in the option string turns messages off; the script then tells a missing
        // argument (':') from an illegal option ('?') by the name and finds the letter in OPTARG.
        if (silent) {
            set_variable(state, name, ":");
            set_variable(state, "OPTARG", option_text);
        } else {
            set_variable(state, name, "?");
            (void)remove_variable(state, "OPTARG");
            fmt::format_to(std::back_inserter(io.err), "getopts: option requires an argument -- {}\n", option);
        }
    }
    store_optind(state);
    return 0;
}

std::int32_t builtin_let(BuiltinContext& context, std::span<const std::string> args, CommandIo& io) {
    if (args.empty()) {
        io.err += "let: expression expected\n";
        return 1;
    }
    ProcessState& state = context.machine.states.active_mut();
    std::int64_t last = 0;
    for (const std::string& expression : args) {
        auto value = arith_eval(state, expression, &context.machine.meter);
        // A refused evaluation ends the command with 137 and no message, unlike an arithmetic
        // error, which is printed and gives 1.
        if (!value && value.error().refused) return 137;
        if (!value) {
            fmt::format_to(std::back_inserter(io.err), "let: {}\n", render_arith_error(value.error(), expression));
            return 1;
        }
        last = *value;
    }
    // The status is the reverse of the value, as for a condition: let 0 5 gives 0 and let 5 0
    // gives 1.
    return last != 0 ? 0 : 1;
}

}  // namespace tw
