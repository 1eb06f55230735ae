// The class of the standard stream objects, `tarnwick.stream`: stdin, its binary buffer, stdout
// and stderr. Writes go to the program's output buffers under the output budget; reads take the
// process's standard input and suspend the program while none is there.
#include "python/stdlib/stream.h"

#include <fmt/format.h>

#include <limits>

#include "python/front/definitions.h"
#include "python/objects/types.h"
#include "python/objects/value_access.h"
#include "python/stdlib/native_rows.h"
#include "python/types/sequence_types.h"
#include "python/vm/call.h"
#include "python/vm/engine.h"
#include "python/vm/try.h"
#include "python/vm/protocols.h"

namespace tw::py {

namespace {

// The static stream numbers: 0 stdin, 1 stdout, 2 stderr, 3 the binary buffer of stdin.
constexpr std::uint8_t kStdinBuffer = 3;

// Both stdin objects share index 0, so tests of index() treat text stdin and its buffer alike, and
// only raw() tells them apart. Number 3 gives index 0 and raw true; number 2 gives index 2 and raw
// false.
struct StreamId {
    std::uint8_t number = 0;
    int index() const { return number == kStdinBuffer ? 0 : number; }
    bool raw() const { return number == kStdinBuffer; }
};

// Each method and property passes self through here before it answers. The number is checked
// against the highest known stream while still at its decoded width, so the narrowing to eight
// bits below cannot turn a larger number into a valid one.
PyResult<StreamId> stream_of(Value v) {
    auto d = v.is_native() ? decode_native_handle(v) : std::nullopt;
    if (!d || d->tag != DefinitionTag::Stream || d->number > kStdinBuffer)
        return fail(PyError::type_error("descriptor requires a 'tarnwick.stream' object"));
    return StreamId{std::uint8_t(d->number)};
}

// Counts the bytes that do not have the form 10xxxxxx, which in UTF-8 are the first bytes of
// characters. The two bytes C3 A9 of "é" therefore count as one, and an empty text gives 0.
std::int64_t character_count(std::string_view text) {
    std::uint64_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return std::int64_t(std::min<std::uint64_t>(n, std::numeric_limits<std::int64_t>::max()));
}

// The result is a number of characters, not of bytes, and is computed only after the write has
// succeeded. Index 0 is refused before the argument is looked at, which covers stdin and its
// buffer in one test.
PyResult<Value> stream_write(NativeRuntime& rt, Value self, NativeCall call) {
    TRY_DO(expect_positional(call, "stream.write", 1, 1));
    TRY_ASSIGN(s, stream_of(self));
    if (s.index() == 0) return fail(PyError::value_error("standard input is not writable"));
    // A str is written from where it lies: a long one is never copied first.
    if (auto view = exact_str_view(rt.heap(), call.positional[0])) {
        // The view is read again for the count below, so the string it points into must stay in
        // place and unchanged through this call.
        TRY_DO(python_write_stdio(rt.context(), s.index(), *view));
        return Value::from_int(character_count(*view));
    }
    // A value without an exact str view takes this path; if to_str fails, the call ends before
    // anything is written.
    TRY_ASSIGN(text, rt.to_str(call.positional[0]));
    TRY_DO(python_write_stdio(rt.context(), s.index(), text));
    return Value::from_int(character_count(text));
}

// The size argument of read and readline: none for no limit.
PyResult<std::optional<std::uint64_t>> read_limit(NativeRuntime& rt, const NativeCall& call) {
    // An empty optional means no limit, which differs from a limit of 0. So read() and read(-1)
    // have no limit, read(0) has limit 0 and read(7) has limit 7.
    if (call.positional.empty()) return std::optional<std::uint64_t>();
    const Value size = call.positional[0];
    TRY_ASSIGN(category, rt.value_category(size));
    if (category != ValueCategory::Int && category != ValueCategory::Bool)
        return fail(PyError::type_error("stream size must be an integer"));
    const std::optional<std::int64_t> n = rt.to_i64(size);
    // A bool for which to_i64 gives nothing is settled here as 1 or 0. This has to come before the
    // next test, which would take the missing number for a size without limit.
    if (!n && size.is_bool()) return std::optional<std::uint64_t>(size.as_bool() ? 1 : 0);
    // A size beyond 64 bits limits nothing that can exist.
    if (!n || *n < 0) return std::optional<std::uint64_t>();
    return std::optional(std::uint64_t(*n));
}

PyResult<Value> read_value(NativeRuntime& rt, StreamId s, const vm::StdinRead& how) {
    // Refuses stdout and stderr before the process's input is touched.
    if (s.index() != 0) return fail(PyError::value_error("only standard input is readable"));
    TRY_ASSIGN(text, vm::read_stdin(rt.context(), how));
    // The same flag that told read_stdin to read raw picks the result type, so the buffer yields
    // bytes and text stdin yields str.
    return s.raw() ? rt.new_bytes(std::move(text)) : rt.new_str(std::move(text));
}

// Serves read and readline, which differ only in the line flag. The size is checked before the
// stream's direction, so a size of the wrong type raises TypeError even on stdout, where a good
// one raises ValueError.
PyResult<Value> read_common(NativeRuntime& rt, Value self, const NativeCall& call, bool line) {
    TRY_DO(expect_positional(call, "stream.read", 0, 1));
    TRY_ASSIGN(s, stream_of(self));
    TRY_ASSIGN(limit, read_limit(rt, call));
    return read_value(rt, s, vm::StdinRead{.raw = s.raw(), .line = line, .limit = limit});
}

PyResult<Value> stream_read(NativeRuntime& rt, Value self, NativeCall call) { return read_common(rt, self, call, false); }
PyResult<Value> stream_readline(NativeRuntime& rt, Value self, NativeCall call) {
    return read_common(rt, self, call, true);
}

// Reads to the end of input before it splits, so a program suspended while the input arrives
// loses no line it had already taken.
PyResult<Value> stream_readlines(NativeRuntime& rt, Value self, NativeCall call) {
    TRY_DO(expect_positional(call, "stream.readlines", 0, 1));
    TRY_ASSIGN(s, stream_of(self));
    if (s.index() != 0) return fail(PyError::value_error("only standard input is readable"));
    // Only raw is set here; the other members keep their defaults, so no size limit is passed on.
    TRY_ASSIGN(text, vm::read_stdin(rt.context(), vm::StdinRead{.raw = s.raw()}));
    std::vector<Value> lines;
    // A view into text, which must outlive the loop; each piece is copied out before the view
    // moves past it.
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t lf = rest.find('\n');
        // The line feed stays with its line, and a last line without one is still returned: "a\nb"
        // gives "a\n" and "b". Since n is at least 1, the loop always advances, and empty input
        // gives an empty list.
        const std::size_t n = lf == std::string_view::npos ? rest.size() : lf + 1;
        std::string piece(rest.substr(0, n));
        rest.remove_prefix(n);
        TRY_ASSIGN(v, s.raw() ? rt.new_bytes(std::move(piece)) : rt.new_str(std::move(piece)));
        lines.push_back(v);
    }
    return rt.new_list(std::move(lines));
}

// The methods without arguments answer a fixed fact of the stream.
template <Value (*Answer)(StreamId), const char* Name>
PyResult<Value> stream_fact(NativeRuntime&, Value self, NativeCall call) {
    // Name is used only for the argument error; self is still checked below, even when Answer
    // ignores the stream.
    TRY_DO(expect_positional(call, Name, 0, 0));
    TRY_ASSIGN(s, stream_of(self));
    return Answer(s);
}

Value answer_none(StreamId) { return Value::none(); }
Value answer_false(StreamId) { return Value::from_bool(false); }
Value answer_fileno(StreamId s) { return Value::from_int(s.index()); }
Value answer_readable(StreamId s) { return Value::from_bool(s.index() == 0); }
Value answer_writable(StreamId s) { return Value::from_bool(s.index() != 0); }

// Text stdin and the buffer itself both get the same static value, because both have index 0.
PyResult<Value> stream_buffer(NativeRuntime& rt, Value self) {
    TRY_ASSIGN(s, stream_of(self));
    if (s.index() != 0) return fail(PyError::exception("AttributeError", "only sys.stdin models a binary buffer"));
    return rt.static_value(5);
}
PyResult<Value> stream_encoding(NativeRuntime& rt, Value self) {
    TRY_DO(stream_of(self));
    return rt.new_str("utf-8");
}
PyResult<Value> stream_errors(NativeRuntime& rt, Value self) {
    TRY_ASSIGN(s, stream_of(self));
    return rt.new_str(s.index() == 2 ? "backslashreplace" : "strict");
}
PyResult<Value> stream_closed(NativeRuntime&, Value self) {
    TRY_DO(stream_of(self));
    return Value::from_bool(false);
}
PyResult<Value> stream_name(NativeRuntime& rt, Value self) {
    TRY_ASSIGN(s, stream_of(self));
    // Indexed by index(), which is at most 2 for a checked stream, so the buffer shares the name
    // "<stdin>" and needs no fourth entry.
    constexpr std::string_view kNames[] = {"<stdin>", "<stdout>", "<stderr>"};
    return rt.new_str(std::string(kNames[s.index()]));
}
PyResult<Value> stream_mode(NativeRuntime& rt, Value self) {
    TRY_ASSIGN(s, stream_of(self));
    return rt.new_str(s.index() == 0 ? "r" : "w");
}

constexpr std::string_view kOwner = "stream";
// These names are arrays, not string literals in the table, because a string literal cannot be a
// template argument for a const char pointer, while an array with static storage can.
constexpr char kFlush[] = "stream.flush";
constexpr char kFileno[] = "stream.fileno";
constexpr char kIsatty[] = "stream.isatty";
constexpr char kReadable[] = "stream.readable";
constexpr char kWritable[] = "stream.writable";
constexpr char kSeekable[] = "stream.seekable";

// Methods take self, so they fill the last slot of the row and leave the slot before it null. A
// new method without arguments needs only an answer function, a name array and a row here.
constexpr NativeFunction kStreamMethods[] = {
    {kOwner, "write", nullptr, &stream_write},
    {kOwner, "read", nullptr, &stream_read},
    {kOwner, "readline", nullptr, &stream_readline},
    {kOwner, "readlines", nullptr, &stream_readlines},
    {kOwner, "flush", nullptr, &stream_fact<answer_none, kFlush>},
    {kOwner, "fileno", nullptr, &stream_fact<answer_fileno, kFileno>},
    {kOwner, "isatty", nullptr, &stream_fact<answer_false, kIsatty>},
    {kOwner, "readable", nullptr, &stream_fact<answer_readable, kReadable>},
    {kOwner, "writable", nullptr, &stream_fact<answer_writable, kWritable>},
    {kOwner, "seekable", nullptr, &stream_fact<answer_false, kSeekable>},
};

constexpr NativeProperty kStreamProperties[] = {
    {kOwner, "buffer", &stream_buffer}, {kOwner, "encoding", &stream_encoding}, {kOwner, "errors", &stream_errors},
    {kOwner, "closed", &stream_closed}, {kOwner, "name", &stream_name},         {kOwner, "mode", &stream_mode},
};

constexpr NativeClass kStreamClass{"tarnwick.stream", kStreamMethods, kStreamProperties};

}  // namespace

// The only function here visible outside; it ties both tables to the builtin Stream type.
void attach_stream_class(TypeRegistry& registry, Symbols& symbols) {
    registry.attach_native_class(symbols, type_id(BuiltinType::Stream), kStreamClass);
}

}  // namespace tw::py
