// The `_tarnwick_vfs` native module: the one door of Python programs to the machine's files.
// Every function checks its arguments strictly, calls one operation of the file interface and
// turns the answer into Python values; the module keeps no state.
#include <fmt/format.h>

#include <array>
#include <limits>

#include "python/heap/heap.h"
#include "python/stdlib/native_checks.h"
#include "python/stdlib/native_rows.h"
#include "python/types/native_args.h"
#include "python/vm/call.h"
#include "python/vm/host_bridges.h"
#include "python/vm/py_vfs.h"
#include "python/vm/runtime_context.h"
#include "python/vm/try.h"

namespace tw::py {

namespace {

// The file interface reports sizes unsigned, while Value::from_int is given a signed 64-bit
// number. This is the largest value that survives the cast.
constexpr std::uint64_t kIntMax = std::uint64_t(std::numeric_limits<std::int64_t>::max());

// The prologue: exactly `n` positional arguments, no keywords; the name is qualified.
PyStatus arity(const NativeCall& call, std::string_view name, std::size_t n) {
    // A correct call returns here without formatting anything. The qualified name is built only
    // once the check has failed and expect_positional has to word the error.
    if (call.positional.size() == n && call.keywords.empty()) return {};
    const std::string qualified = fmt::format("_tarnwick_vfs.{}", name);
    return expect_positional(call, qualified, n, n);
}

// Takes the strings by value and moves each into a Python str. The first one that cannot be made
// ends the conversion with its error, and no list is built.
PyResult<Value> str_list(NativeRuntime& rt, std::vector<std::string> items) {
    std::vector<Value> values;
    values.reserve(items.size());
    for (std::string& s : items) {
        TRY_ASSIGN(v, rt.new_str(std::move(s)));
        values.push_back(v);
    }
    return rt.new_list(std::move(values));
}

PyResult<Value> size_value(std::uint64_t size) {
    // Without this test a size of 2^63 or more would turn negative in the cast below.
    if (size > kIntMax) return fail(PyError::overflow_error("file position exceeds Python int range"));
    return Value::from_int(std::int64_t(size));
}

// A path argument: a str (TypeError otherwise) that is not empty (ENOENT, as on Linux). The view
// reads it in place, valid while the argument lives and nothing is allocated on the heap.
PyResult<std::string> path_arg(NativeRuntime& rt, Value v) {
    // The result is a string of its own, not a view, so it outlasts later argument conversions
    // that may run Python code or allocate. Functions that still have such work to do after
    // reading the path use this one.
    TRY_ASSIGN(path, native_expect_str(rt, v));
    TRY_DO(reject_empty_path(path));
    return path;
}

// Saves the copy path_arg makes. Call it last among the argument conversions, as list_dir, stat
// and path_change do, and finish with the view before creating a Python object.
PyResult<std::string_view> path_view_arg(NativeRuntime& rt, const Value& v) {
    TRY_ASSIGN(path, native_expect_str_view(rt, v));
    TRY_DO(reject_empty_path(path));
    return path;
}

PyResult<Value> read_text(NativeRuntime& rt, NativeCall call) {
    TRY_DO(arity(call, "read_text", 1));
    TRY_ASSIGN(path, path_arg(rt, call.positional[0]));
    // The path goes to naming_path along with the outcome, so it has to outlive the file
    // operation; the owned copy does.
    TRY_ASSIGN(text, naming_path(rt.vfs().read_text(path), path));
    return rt.new_str(std::move(text));
}

// Both arguments are converted before the file interface is called, so a text of the wrong type
// raises its error without touching the file.
PyResult<Value> write_text(NativeRuntime& rt, NativeCall call) {
    TRY_DO(arity(call, "write_text", 2));
    TRY_ASSIGN(path, path_arg(rt, call.positional[0]));
    TRY_ASSIGN(text, native_expect_str(rt, call.positional[1]));
    TRY_DO(naming_path(rt.vfs().write_text(path, text), path));
    return Value::none();
}

PyResult<Value> append_text(NativeRuntime& rt, NativeCall call) {
    TRY_DO(arity(call, "append_text", 2));
    TRY_ASSIGN(path, path_arg(rt, call.positional[0]));
    TRY_ASSIGN(text, native_expect_str(rt, call.positional[1]));
    // The operation answers with a size, which becomes the Python result, where write_text returns
    // None.
    TRY_ASSIGN(size, naming_path(rt.vfs().append_text(path, text), path));
    return size_value(size);
}

PyResult<Value> read_bytes(NativeRuntime& rt, NativeCall call) {
    TRY_DO(arity(call, "read_bytes", 1));
    TRY_ASSIGN(path, path_arg(rt, call.positional[0]));
    TRY_ASSIGN(data, naming_path(rt.vfs().read_bytes(path), path));
    return rt.new_bytes(std::move(data));
}

PyResult<Value> write_bytes(NativeRuntime& rt, NativeCall call) {
    TRY_DO(arity(call, "write_bytes", 2));
    TRY_ASSIGN(path, path_arg(rt, call.positional[0]));
    // Unlike the text functions, this takes any argument py_expect_bytes_like accepts and writes
    // the bytes it yields, with no text conversion.
    TRY_ASSIGN(data, py_expect_bytes_like(rt, call.positional[1]));
    TRY_DO(naming_path(rt.vfs().write_bytes(path, data), path));
    return Value::none();
}

PyResult<Value> append_bytes(NativeRuntime& rt, NativeCall call) {
    TRY_DO(arity(call, "append_bytes", 2));
    TRY_ASSIGN(path, path_arg(rt, call.positional[0]));
    TRY_ASSIGN(data, py_expect_bytes_like(rt, call.positional[1]));
    TRY_ASSIGN(size, naming_path(rt.vfs().append_bytes(path, data), path));
    return size_value(size);
}

// The query is a template argument, so each Python function gets its own instance with the member
// call fixed at compile time. The name serves only the arity error.
template <bool (PyVfs::*Query)(std::string_view)>
PyResult<Value> path_query(NativeRuntime& rt, NativeCall call, std::string_view name) {
    TRY_DO(arity(call, name, 1));
    TRY_ASSIGN(path, native_expect_str_view(rt, call.positional[0]));
    // An empty path answers False without asking the file interface, where path_view_arg would
    // raise ENOENT. A non-str argument is still a TypeError from the line above.
    return Value::from_bool(!path.empty() && (rt.vfs().*Query)(path));
}

PyResult<Value> exists(NativeRuntime& rt, NativeCall call) { return path_query<&PyVfs::exists>(rt, std::move(call), "exists"); }
PyResult<Value> is_file(NativeRuntime& rt, NativeCall call) { return path_query<&PyVfs::is_file>(rt, std::move(call), "is_file"); }
PyResult<Value> is_dir(NativeRuntime& rt, NativeCall call) { return path_query<&PyVfs::is_dir>(rt, std::move(call), "is_dir"); }
PyResult<Value> is_symlink(NativeRuntime& rt, NativeCall call) {
    return path_query<&PyVfs::is_symlink>(rt, std::move(call), "is_symlink");
}

PyResult<Value> disk_usage(NativeRuntime& rt, NativeCall call) {
    TRY_DO(arity(call, "disk_usage", 0));
    const auto [used, limit] = rt.vfs().disk_usage();
    // Figures beyond the signed range are cut to the largest int instead of raising as size_value
    // does, so an enormous limit still yields a usable tuple.
    return rt.new_tuple({Value::from_int(std::int64_t(std::min(used, kIntMax))),
                         Value::from_int(std::int64_t(std::min(limit, kIntMax)))});
}

PyResult<Value> list_dir(NativeRuntime& rt, NativeCall call) {
    TRY_DO(arity(call, "list_dir", 1));
    TRY_ASSIGN(path, path_view_arg(rt, call.positional[0]));
    // The view is last used here. The Python strings are allocated afterwards in str_list, when
    // the argument's text is no longer needed.
    TRY_ASSIGN(names, naming_path(rt.vfs().list_dir(path), path));
    return str_list(rt, std::move(names));
}

PyResult<Value> stat(NativeRuntime& rt, NativeCall call) {
    TRY_DO(arity(call, "stat", 2));
    // Checks the type alone and drops the view. This way a non-str path raises its TypeError
    // before the flag's truth test can run Python code, while the view that is used is taken after
    // it.
    TRY_DO(native_expect_str_view(rt, call.positional[0]));
    TRY_ASSIGN(follow, rt.is_true(call.positional[1]));
    // Read after the test of the flag, which may run Python code.
    TRY_ASSIGN(path, path_view_arg(rt, call.positional[0]));
    TRY_ASSIGN(st, naming_path(rt.vfs().stat(path, follow), path));
    // Both fields are unsigned and are tested before the tuple is built, each with its own
    // message, so neither can show up as a negative int.
    if (st.size > kIntMax) return fail(PyError::overflow_error("file size exceeds Python int range"));
    if (st.mtime > kIntMax) return fail(PyError::overflow_error("file time exceeds Python int range"));
    // The order mode, size, mtime, kind is what Python callers unpack; changing it means changing
    // them as well.
    return rt.new_tuple({Value::from_int(std::int64_t(st.mode)), Value::from_int(std::int64_t(st.size)),
                         Value::from_int(std::int64_t(st.mtime)), Value::from_int(std::int64_t(st.kind))});
}

PyResult<Value> mkdir(NativeRuntime& rt, NativeCall call) {
    TRY_DO(arity(call, "mkdir", 3));
    // An owned copy is needed here, because the two truth tests that follow may run Python code
    // and would leave a view dangling.
    TRY_ASSIGN(path, path_arg(rt, call.positional[0]));
    TRY_ASSIGN(parents, rt.is_true(call.positional[1]));
    TRY_ASSIGN(exist_ok, rt.is_true(call.positional[2]));
    TRY_DO(naming_path(rt.vfs().mkdir(path, parents, exist_ok), path));
    return Value::none();
}

// The counterpart of path_query for operations that change something: an empty path is an error
// here, failures are passed on as exceptions, and success gives None.
template <PyStatus (PyVfs::*Op)(std::string_view)>
PyResult<Value> path_change(NativeRuntime& rt, NativeCall call, std::string_view name) {
    TRY_DO(arity(call, name, 1));
    TRY_ASSIGN(path, path_view_arg(rt, call.positional[0]));
    TRY_DO(naming_path((rt.vfs().*Op)(path), path));
    return Value::none();
}

// The functions of this shape differ in the operation and in the name reported on a wrong argument
// count. The name is a separate string and has to be kept equal to the row in kFunctions.
PyResult<Value> rmdir(NativeRuntime& rt, NativeCall call) { return path_change<&PyVfs::rmdir>(rt, std::move(call), "rmdir"); }
PyResult<Value> utime(NativeRuntime& rt, NativeCall call) { return path_change<&PyVfs::utime>(rt, std::move(call), "utime"); }
PyResult<Value> remove_file(NativeRuntime& rt, NativeCall call) {
    return path_change<&PyVfs::remove_file>(rt, std::move(call), "remove_file");
}
PyResult<Value> remove_tree(NativeRuntime& rt, NativeCall call) {
    return path_change<&PyVfs::remove_tree>(rt, std::move(call), "remove_tree");
}

PyResult<Value> chmod(NativeRuntime& rt, NativeCall call) {
    TRY_DO(arity(call, "chmod", 2));
    TRY_ASSIGN(path, path_arg(rt, call.positional[0]));
    // Anything but an int in 0..2**32-1 gets the one message, the conversion's own left unseen.
    std::optional<std::int64_t> mode;
    // The category test keeps other types away from to_i64. A bool counts as 0 or 1, and an int
    // that to_i64 cannot represent leaves the mode unset, which the range test below rejects.
    if (auto category = rt.value_category(call.positional[1]);
        category && (*category == ValueCategory::Int || *category == ValueCategory::Bool))
        mode = call.positional[1].is_bool() ? std::optional<std::int64_t>(call.positional[1].as_bool())
                                             : rt.to_i64(call.positional[1]);
    if (!mode || *mode < 0 || *mode > std::int64_t(std::numeric_limits<std::uint32_t>::max()))
        return fail(PyError::value_error("mode must be a non-negative integer"));
    // Keeps the nine permission bits plus setuid, setgid and sticky, and drops the file type bits
    // that a mode taken from stat may carry: 0100644 becomes 0644.
    TRY_DO(naming_path(rt.vfs().chmod(path, std::uint32_t(*mode) & 07777), path));
    return Value::none();
}

PyResult<Value> symlink(NativeRuntime& rt, NativeCall call) {
    TRY_DO(arity(call, "symlink", 2));
    // Both types are checked before either string is tested for emptiness, so an empty target with
    // a non-str link raises TypeError, not ENOENT.
    TRY_ASSIGN(target, native_expect_str(rt, call.positional[0]));
    TRY_ASSIGN(link, native_expect_str(rt, call.positional[1]));
    TRY_DO(reject_empty_path(target));
    TRY_DO(reject_empty_path(link));
    // The target comes first and the link to create second. A failure is reported with the
    // target's path, not the link's.
    TRY_DO(naming_path(rt.vfs().symlink(target, link), target));
    return Value::none();
}

PyResult<Value> readlink(NativeRuntime& rt, NativeCall call) {
    TRY_DO(arity(call, "readlink", 1));
    TRY_ASSIGN(path, path_arg(rt, call.positional[0]));
    TRY_ASSIGN(target, naming_path(rt.vfs().readlink(path), path));
    return rt.new_str(std::move(target));
}

PyResult<Value> glob(NativeRuntime& rt, NativeCall call) {
    TRY_DO(arity(call, "glob", 1));
    TRY_ASSIGN(pattern, native_expect_str_view(rt, call.positional[0]));
    // An empty pattern is passed on like any other, with no ENOENT check, and an error is returned
    // as it comes, without naming_path.
    TRY_ASSIGN(paths, rt.vfs().glob(pattern));
    return str_list(rt, std::move(paths));
}

PyResult<Value> rename(NativeRuntime& rt, NativeCall call) {
    TRY_DO(arity(call, "rename", 2));
    // Both names are copied, since converting the second must not disturb the first. As in
    // symlink, the type errors come before the errors for empty names.
    TRY_ASSIGN(from, native_expect_str(rt, call.positional[0]));
    TRY_ASSIGN(to, native_expect_str(rt, call.positional[1]));
    TRY_DO(reject_empty_path(from));
    TRY_DO(reject_empty_path(to));
    // A failure is reported with the source path, even when the destination caused it.
    TRY_DO(naming_path(rt.vfs().rename(from, to), from));
    return Value::none();
}

// ---- _tarnwick_fileio: the ranges file objects read and write ----------------------------------

PyResult<std::uint64_t> offset_arg(NativeRuntime& rt, Value v, std::string_view what) {
    // The message is formatted before the conversion, on success too, because native_expect_int
    // takes it ready-made.
    TRY_ASSIGN(n, native_expect_int(rt, v, fmt::format("{} must be an integer, got {}", what, rt.type_name(v))));
    // An int too wide for 64 bits has no value, just a sign. A negative one is refused like any
    // negative number; a positive one becomes the largest unsigned value, so 2**70 reads as
    // 2**64-1 and the file interface decides what that means.
    if (!n.value) {
        if (n.sign < 0) return fail(PyError::value_error(fmt::format("{} must not be negative", what)));
        return std::numeric_limits<std::uint64_t>::max();
    }
    if (*n.value < 0) return fail(PyError::value_error(fmt::format("{} must not be negative", what)));
    return std::uint64_t(*n.value);
}

PyResult<Value> read_range(NativeRuntime& rt, NativeCall call) {
    TRY_DO(expect_positional(call, "_tarnwick_fileio.read_range", 3, 3));
    TRY_ASSIGN(path, path_arg(rt, call.positional[0]));
    TRY_ASSIGN(offset, offset_arg(rt, call.positional[1], "offset"));
    TRY_ASSIGN(count, offset_arg(rt, call.positional[2], "count"));
    // Errors leave unchanged here and in write_range, without naming_path, unlike those of
    // open_file.
    TRY_ASSIGN(data, rt.vfs().read_range(path, offset, count));
    return rt.new_bytes(std::move(data));
}

PyResult<Value> write_range(NativeRuntime& rt, NativeCall call) {
    TRY_DO(expect_positional(call, "_tarnwick_fileio.write_range", 3, 3));
    TRY_ASSIGN(path, path_arg(rt, call.positional[0]));
    TRY_ASSIGN(offset, offset_arg(rt, call.positional[1], "offset"));
    // A bytes argument is written from where it lies (the call holds it and makes no objects);
    // anything else is converted.
    if (const HeapSlot* slot = rt.context().heap.get_if_object(call.positional[2])) {
        if (const auto* bytes = std::get_if<BytesPayload>(&slot->object)) {
            TRY_ASSIGN(size, rt.vfs().write_range(path, offset, bytes->bytes));
            return size_value(size);
        }
    }
    // A bytearray ends up here as well: only a bytes payload takes the direct way above.
    TRY_ASSIGN(data, py_expect_bytes_like(rt, call.positional[2]));
    TRY_ASSIGN(size, rt.vfs().write_range(path, offset, data));
    return size_value(size);
}

PyResult<Value> open_file(NativeRuntime& rt, NativeCall call) {
    TRY_DO(expect_positional(call, "_tarnwick_fileio.open_file", 2, 2));
    TRY_ASSIGN(path, path_arg(rt, call.positional[0]));
    TRY_ASSIGN(mode, native_expect_str(rt, call.positional[1]));
    // Only these four one-letter modes pass; "rb" or an empty string is refused. That is also what
    // makes mode[0] below stand for the whole mode.
    if (mode != "r" && mode != "w" && mode != "x" && mode != "a")
        return fail(PyError::value_error(fmt::format("invalid open mode: {}", mode)));
    TRY_ASSIGN(opened, naming_path(rt.vfs().open_file(path, mode[0]), path));
    // The size is converted first, so a file too large for an int fails before the path string is
    // created.
    TRY_ASSIGN(size, size_value(opened.second));
    TRY_ASSIGN(canonical, rt.new_str(std::move(opened.first)));
    // Returns the path as the file interface reports it, which need not be spelled like the
    // argument, together with the size.
    return rt.new_tuple({canonical, size});
}

// These functions belong to a second module that shares this file's helpers. Their qualified names
// are spelled out in their own argument checks, since arity would put the other module's name in
// front.
constexpr std::array kFileIoFunctions{
    NativeFunction{"_tarnwick_fileio", "open_file", &open_file, nullptr},
    NativeFunction{"_tarnwick_fileio", "read_range", &read_range, nullptr},
    NativeFunction{"_tarnwick_fileio", "write_range", &write_range, nullptr},
};

constexpr std::string_view kOwner = "_tarnwick_vfs";

// The table that exposes the functions to Python. Each name is repeated in the function's arity
// check, so a rename has to be made in both places or error messages will show the old one.
constexpr std::array kFunctions{
    NativeFunction{kOwner, "read_text", &read_text, nullptr},
    NativeFunction{kOwner, "write_text", &write_text, nullptr},
    NativeFunction{kOwner, "append_text", &append_text, nullptr},
    NativeFunction{kOwner, "read_bytes", &read_bytes, nullptr},
    NativeFunction{kOwner, "write_bytes", &write_bytes, nullptr},
    NativeFunction{kOwner, "append_bytes", &append_bytes, nullptr},
    NativeFunction{kOwner, "exists", &exists, nullptr},
    NativeFunction{kOwner, "disk_usage", &disk_usage, nullptr},
    NativeFunction{kOwner, "is_file", &is_file, nullptr},
    NativeFunction{kOwner, "is_dir", &is_dir, nullptr},
    NativeFunction{kOwner, "is_symlink", &is_symlink, nullptr},
    NativeFunction{kOwner, "list_dir", &list_dir, nullptr},
    NativeFunction{kOwner, "stat", &stat, nullptr},
    NativeFunction{kOwner, "mkdir", &mkdir, nullptr},
    NativeFunction{kOwner, "rmdir", &rmdir, nullptr},
    NativeFunction{kOwner, "chmod", &chmod, nullptr},
    NativeFunction{kOwner, "symlink", &symlink, nullptr},
    NativeFunction{kOwner, "readlink", &readlink, nullptr},
    NativeFunction{kOwner, "utime", &utime, nullptr},
    NativeFunction{kOwner, "glob", &glob, nullptr},
    NativeFunction{kOwner, "remove_file", &remove_file, nullptr},
    NativeFunction{kOwner, "remove_tree", &remove_tree, nullptr},
    NativeFunction{kOwner, "rename", &rename, nullptr},
};

}  // namespace

// As const objects at namespace scope, both modules need extern to be visible outside this file.
extern const NativeModule kVfsNativeModule{"_tarnwick_vfs", kFunctions, {}};
extern const NativeModule kFileIoNativeModule{"_tarnwick_fileio", kFileIoFunctions, {}};

}  // namespace tw::py
