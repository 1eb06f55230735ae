// The native module registry, the stored Python modules and the values of builtin names.
#include "python/vm/module_registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "kernel/machine.h"
#include "python/front/definitions.h"
#include "python/heap/heap.h"
#include "python/objects/descriptors.h"
#include "python/objects/types.h"
#include "python/vm/engine.h"
#include "python/vm/imports.h"
#include "python/vm/namespace.h"
#include "python/vm/try.h"

namespace tw::py {

// Namespace-scope const objects are local to their own source file by default, so extern is what
// lets these names refer to descriptors defined elsewhere. An extern object's address is a
// constant expression, which lets kNativeModules below be constexpr although no descriptor's
// contents are visible here. A new module needs both a declaration here and a row in that array;
// with the declaration alone, lookup by name would not find it.
extern const NativeModule kSysNativeModule;    // stdlib/sys.cpp
extern const NativeModule kHeapqNativeModule;  // stdlib/heapq.cpp
extern const NativeModule kTypingNativeModule; // stdlib/typing.cpp
extern const NativeModule kCollectionsNativeModule;  // stdlib/collections.cpp
extern const NativeModule kDataclassesNativeModule;  // stdlib/dataclasses.cpp
extern const NativeModule kEnumNativeModule;         // stdlib/enum.cpp
extern const NativeModule kUnicodedataNativeModule;  // stdlib/unicodedata.cpp
extern const NativeModule kWarningsNativeModule;     // stdlib/warnings.cpp
extern const NativeModule kVfsNativeModule;          // stdlib/vfs.cpp
extern const NativeModule kFileIoNativeModule;       // stdlib/vfs.cpp
extern const NativeModule kOsNativeModule;           // stdlib/os_time.cpp
extern const NativeModule kTimeNativeModule;         // stdlib/os_time.cpp
extern const NativeModule kReNativeModule;           // stdlib/re.cpp
extern const NativeModule kJsonNativeModule;         // stdlib/json.cpp
extern const NativeModule kBase64NativeModule;       // stdlib/base64.cpp
extern const NativeModule kArgparseNativeModule;     // stdlib/argparse.cpp
extern const NativeModule kMathNativeModule;         // stdlib/math.cpp
extern const NativeModule kOperatorNativeModule;     // stdlib/operator.cpp
extern const NativeModule kItertoolsNativeModule;    // stdlib/itertools.cpp
extern const NativeModule kFunctoolsNativeModule;    // stdlib/itertools.cpp
extern const NativeModule kStructNativeModule;       // stdlib/struct.cpp
extern const NativeModule kZlibNativeModule;         // stdlib/zlib_hashlib.cpp
extern const NativeModule kHashlibNativeModule;      // stdlib/zlib_hashlib.cpp
extern const NativeModule kSubprocessNativeModule;   // stdlib/subprocess.cpp
extern const NativeModule kHttpNativeModule;         // stdlib/http.cpp
extern const NativeModule kAsyncioNativeModule;      // stdlib/asyncio.cpp
extern const NativeModule kImportlibNativeModule;    // stdlib/importlib.cpp
extern const NativeModule kIntrospectNativeModule;   // stdlib/introspect.cpp
extern const NativeModule kPytestNativeModule;       // stdlib/pytest_support.cpp
extern const NativeModule kUnittestNativeModule;     // stdlib/pytest_support.cpp

namespace {

// The native modules, compared by exact name in this order. Each module's own source file adds
// its row here as it arrives.
constexpr std::array kNativeModules{
    &kSysNativeModule,
    &kHeapqNativeModule,
    &kTypingNativeModule,
    &kCollectionsNativeModule,
    &kDataclassesNativeModule,
    &kEnumNativeModule,
    &kUnicodedataNativeModule,
    &kWarningsNativeModule,
    &kReNativeModule,
    &kJsonNativeModule,
    &kBase64NativeModule,
    &kArgparseNativeModule,
    &kMathNativeModule,
    &kOperatorNativeModule,
    &kItertoolsNativeModule,
    &kFunctoolsNativeModule,
    &kStructNativeModule,
    &kZlibNativeModule,
    &kHashlibNativeModule,
    &kVfsNativeModule,
    &kFileIoNativeModule,
    &kOsNativeModule,
    &kTimeNativeModule,
    &kSubprocessNativeModule,
    &kHttpNativeModule,
    &kAsyncioNativeModule,
    &kImportlibNativeModule,
    &kIntrospectNativeModule,
    &kPytestNativeModule,
    &kUnittestNativeModule,
};

// Names only: nothing here ties an entry to the native or stored modules, so a listed name is not
// thereby importable. Keep the bytewise order when adding one: capitals sort before the underscore
// and the underscore before small letters, so "cProfile" stands before "calendar" and the "_"
// names before "abc".
constexpr std::string_view kStdlibModuleNames[] = {
    "__future__", "_abc", "_aix_support", "_android_support", "_apple_support", "_ast", "_ast_unparse",
    "_asyncio", "_bisect", "_blake2", "_bz2", "_codecs", "_codecs_cn", "_codecs_hk", "_codecs_iso2022",
    "_codecs_jp", "_codecs_kr", "_codecs_tw", "_collections", "_collections_abc", "_colorize",
    "_compat_pickle", "_contextvars", "_csv", "_ctypes", "_curses", "_curses_panel", "_datetime", "_dbm",
    "_decimal", "_elementtree", "_frozen_importlib", "_frozen_importlib_external", "_functools", "_gdbm",
    "_hashlib", "_heapq", "_hmac", "_imp", "_interpchannels", "_interpqueues", "_interpreters", "_io",
    "_ios_support", "_json", "_locale", "_lsprof", "_lzma", "_markupbase", "_md5", "_multibytecodec",
    "_multiprocessing", "_opcode", "_opcode_metadata", "_operator", "_osx_support", "_overlapped", "_pickle",
    "_posixshmem", "_posixsubprocess", "_py_abc", "_py_warnings", "_pydatetime", "_pydecimal", "_pyio",
    "_pylong", "_pyrepl", "_queue", "_random", "_remote_debugging", "_scproxy", "_sha1", "_sha2", "_sha3",
    "_signal", "_sitebuiltins", "_socket", "_sqlite3", "_sre", "_ssl", "_stat", "_statistics", "_string",
    "_strptime", "_struct", "_suggestions", "_symtable", "_sysconfig", "_thread", "_threading_local",
    "_tkinter", "_tokenize", "_tracemalloc", "_types", "_typing", "_uuid", "_warnings", "_weakref",
    "_weakrefset", "_winapi", "_wmi", "_zoneinfo", "_zstd", "abc", "annotationlib", "antigravity", "argparse",
    "array", "ast", "asyncio", "atexit", "base64", "bdb", "binascii", "bisect", "builtins", "bz2", "cProfile",
    "calendar", "cmath", "cmd", "code", "codecs", "codeop", "collections", "colorsys", "compileall",
    "compression", "concurrent", "configparser", "contextlib", "contextvars", "copy", "copyreg", "csv",
    "ctypes", "curses", "dataclasses", "datetime", "dbm", "decimal", "difflib", "dis", "doctest", "email",
    "encodings", "ensurepip", "enum", "errno", "faulthandler", "fcntl", "filecmp", "fileinput", "fnmatch",
    "fractions", "ftplib", "functools", "gc", "genericpath", "getopt", "getpass", "gettext", "glob",
    "graphlib", "grp", "gzip", "hashlib", "heapq", "hmac", "html", "http", "idlelib", "imaplib", "importlib",
    "inspect", "io", "ipaddress", "itertools", "json", "keyword", "linecache", "locale", "logging", "lzma",
    "mailbox", "marshal", "math", "mimetypes", "mmap", "modulefinder", "msvcrt", "multiprocessing", "netrc",
    "nt", "ntpath", "nturl2path", "numbers", "opcode", "operator", "optparse", "os", "pathlib", "pdb",
    "pickle", "pickletools", "pkgutil", "platform", "plistlib", "poplib", "posix", "posixpath", "pprint",
    "profile", "pstats", "pty", "pwd", "py_compile", "pyclbr", "pydoc", "pydoc_data", "pyexpat", "queue",
    "quopri", "random", "re", "readline", "reprlib", "resource", "rlcompleter", "runpy", "sched", "secrets",
    "select", "selectors", "shelve", "shlex", "shutil", "signal", "site", "smtplib", "socket", "socketserver",
    "sqlite3", "sre_compile", "sre_constants", "sre_parse", "ssl", "stat", "statistics", "string",
    "stringprep", "struct", "subprocess", "symtable", "sys", "sysconfig", "syslog", "tabnanny", "tarfile",
    "tempfile", "termios", "textwrap", "this", "threading", "time", "timeit", "tkinter", "token", "tokenize",
    "tomllib", "trace", "traceback", "tracemalloc", "tty", "turtle", "turtledemo", "types", "typing",
    "unicodedata", "unittest", "urllib", "uuid", "venv", "warnings", "wave", "weakref", "webbrowser",
    "winreg", "winsound", "wsgiref", "xml", "xmlrpc", "zipapp", "zipfile", "zipimport", "zlib", "zoneinfo",
};

// This list gives names and their order, not values. builtin_value_by_name does not consult it, so
// a new builtin needs an entry here and also a value reachable through one of that function's
// steps.
constexpr std::string_view kBuiltinModuleNames[] = {
    "ArithmeticError", "AssertionError", "AttributeError", "BaseException", "BaseExceptionGroup",
    "BlockingIOError", "BrokenPipeError", "BufferError", "BytesWarning", "ChildProcessError",
    "ConnectionAbortedError", "ConnectionError", "ConnectionRefusedError", "ConnectionResetError",
    "DeprecationWarning", "EOFError", "Ellipsis", "EncodingWarning", "EnvironmentError", "Exception",
    "ExceptionGroup", "False", "FileExistsError", "FileNotFoundError", "FloatingPointError", "FutureWarning",
    "GeneratorExit", "IOError", "ImportError", "ImportWarning", "IndentationError", "IndexError",
    "InterruptedError", "IsADirectoryError", "KeyError", "KeyboardInterrupt", "LookupError", "MemoryError",
    "ModuleNotFoundError", "NameError", "None", "NotADirectoryError", "NotImplemented", "NotImplementedError",
    "OSError", "OverflowError", "PendingDeprecationWarning", "PermissionError", "ProcessLookupError",
    "PythonFinalizationError", "RecursionError", "ReferenceError", "ResourceWarning", "RuntimeError",
    "RuntimeWarning", "StopAsyncIteration", "StopIteration", "SyntaxError", "SyntaxWarning", "SystemError",
    "SystemExit", "TabError", "TimeoutError", "True", "TypeError", "UnboundLocalError", "UnicodeDecodeError",
    "UnicodeEncodeError", "UnicodeError", "UnicodeTranslateError", "UnicodeWarning", "UserWarning",
    "ValueError", "Warning", "ZeroDivisionError", "__build_class__", "__import__", "abs", "aiter", "all",
    "anext", "any", "ascii", "bin", "bool", "breakpoint", "bytearray", "bytes", "callable", "chr",
    "classmethod", "compile", "complex", "copyright", "credits", "delattr", "dict", "dir", "divmod",
    "enumerate", "eval", "exec", "exit", "filter", "float", "format", "frozenset", "getattr", "globals",
    "hasattr", "hash", "help", "hex", "id", "input", "int", "isinstance", "issubclass", "iter", "len",
    "license", "list", "locals", "map", "max", "memoryview", "min", "next", "object", "oct", "open", "ord",
    "pow", "print", "property", "quit", "range", "repr", "reversed", "round", "set", "setattr", "slice",
    "sorted", "staticmethod", "str", "sum", "super", "tuple", "type", "vars", "zip",
};

// Builtin names whose values live in stored modules: (name, module).
constexpr std::pair<std::string_view, std::string_view> kStoredBuiltins[] = {
    {"open", "_io"},
    {"aiter", "_iteration"},
    {"anext", "_iteration"},
    {"BaseExceptionGroup", "_exceptions"},
    {"ExceptionGroup", "_exceptions"},
};

// The builtin types a program reaches by name.
constexpr BuiltinType kNamedTypes[] = {
    BuiltinType::Object, BuiltinType::Type,  BuiltinType::Bool,      BuiltinType::Int,      BuiltinType::Float,
    BuiltinType::Complex, BuiltinType::String, BuiltinType::Bytes, BuiltinType::ByteArray, BuiltinType::List,
    BuiltinType::Tuple,  BuiltinType::Dict,   BuiltinType::Set,   BuiltinType::FrozenSet, BuiltinType::Slice,
    BuiltinType::Range,  BuiltinType::Property, BuiltinType::StaticMethod, BuiltinType::ClassMethod,
};

// The functions of the builtins function table (owner "builtins").
constexpr std::string_view kBuiltinTableFunctions[] = {"__import__", "ascii", "id",       "map",  "filter",
                                                       "reversed",   "getattr", "hasattr", "round",
                                                       "compile"};

}  // namespace

// Scans the built-in rows first and asks the extension hook only when none matches, so an
// extension cannot replace a built-in module of the same name. The result points to a static
// descriptor that the caller does not own.
const NativeModule* native_module_by_name(std::string_view name) {
    // The comparison takes the whole name: a dotted name matches only a row that carries that full
    // dotted name, never the row of its first part.
    for (const NativeModule* m : kNativeModules)
        if (m->name == name) return m;
    // The hook is a weak symbol, so its address is null when no linked library defines it. The
    // test must come before the call, since calling an undefined weak function would jump to
    // address zero.
    if (extension_native_module) return extension_native_module(name);
    return nullptr;
}

// Returns a copy of the matching row, the first one if several shared a name. An unknown name
// gives an empty optional rather than an error, so the caller decides whether that is a failure.
std::optional<StoredModule> frozen_module_source(std::string_view name) {
    for (const StoredModule& m : stored_modules())
        if (m.name == name) return m;
    return std::nullopt;
}

// Extension modules count too, because the native lookup includes the hook. The stored modules are
// scanned only when the native lookup finds nothing.
bool is_bundled_python_module(std::string_view name) {
    return native_module_by_name(name) != nullptr || frozen_module_source(name).has_value();
}

// Both spans view constexpr arrays with static storage, so they stay valid for the whole run and
// callers need not copy them.
std::span<const std::string_view> stdlib_module_names() { return kStdlibModuleNames; }
std::span<const std::string_view> builtin_module_names() { return kBuiltinModuleNames; }

namespace vm {

// Has three outcomes: a failure from the import, the interning or the attribute load; an empty
// optional, meaning only that the name has no row in kStoredBuiltins; or the value. For "open" the
// row names "_io", so that module is imported and its attribute "open" is returned.
PyResult<std::optional<Value>> stored_builtin_value(RuntimeContext& ctx, std::string_view name) {
    auto row = std::find_if(std::begin(kStoredBuiltins), std::end(kStoredBuiltins),
                            [&](const auto& r) { return r.first == name; });
    // Leaving before the import matters: a name such as "len" has no row, so looking it up imports
    // no module.
    if (row == std::end(kStoredBuiltins)) return std::optional<Value>();
    // The import can fail, and TRY_ASSIGN then hands that failure to the caller instead of
    // reporting the name as absent.
    TRY_ASSIGN(module, import_module_value(ctx, row->second));
    // Attributes are looked up by interned symbol, and the interning is given the machine's meter,
    // so this step can fail as well.
    TRY_ASSIGN(symbol, ctx.heap.symbols.intern(row->first, ctx.machine.meter));
    TRY_ASSIGN(value, load_attribute_optional(ctx, module, symbol));
    // A module without the promised attribute is an error, not an empty result. Empty would tell
    // builtin_value_by_name that the name is not a stored one, and it would go on to search its
    // other tables, where "ExceptionGroup" for instance would be tried as an ordinary exception
    // class.
    if (!value)
        return fail(PyError::unsupported(fmt::format("frozen module {} does not define {}", row->second, row->first)));
    return value;
}

// Tries each source in turn and the first answer wins: stored modules, types, constants, the
// function table, the function rows, then exception classes. A name present in two sources
// therefore takes its value from the earlier one, so the order of the steps is part of the result.
PyResult<std::optional<Value>> builtin_value_by_name(RuntimeContext& ctx, std::string_view name) {
    TRY_ASSIGN(stored, stored_builtin_value(ctx, name));
    // Only a found value returns here. A failure has already left through TRY_ASSIGN, and an empty
    // result means the search goes on.
    if (stored) return stored;
    // The spelling comes from builtin_type_name, so kNamedTypes holds no strings of its own. A
    // builtin type left out of that array is not matched here and its name passes on to the later
    // steps.
    for (BuiltinType t : kNamedTypes)
        if (builtin_type_name(type_id(t)) == name)
            return std::optional(intern_static_definition(StaticDefinition::of_builtin_type(type_id(t))));
    // One line serves both constants: for "False" the inner comparison is false and gives the
    // false value, for "True" it gives the true one.
    if (name == "False" || name == "True") return std::optional(Value::from_bool(name == "True"));
    // Python's None comes back as a filled optional holding the none value, which callers must
    // keep apart from the empty optional that means no such builtin.
    if (name == "None") return std::optional(Value::none());
    if (name == "Ellipsis") return std::optional(intern_static_definition(StaticDefinition::of(DefinitionTag::Ellipsis)));
    if (name == "NotImplemented")
        return std::optional(intern_static_definition(StaticDefinition::of(DefinitionTag::NotImplemented)));
    // The list is a gate: builtin_native_function is asked only for these names, so another
    // function it may know does not become a builtin through this path.
    if (std::find(std::begin(kBuiltinTableFunctions), std::end(kBuiltinTableFunctions), name) !=
        std::end(kBuiltinTableFunctions)) {
        // When the table has no function for a listed name, control falls through to the rows
        // below instead of failing.
        if (auto f = builtin_native_function(name)) return std::optional(*f);
    }
    for (const BuiltinFunctionRow& row : kBuiltinFunctions)
        if (row.name == name) return std::optional(intern_static_definition(StaticDefinition::of_function(row.id)));
    // The null test must precede the flag test, as an unknown name has no row. A class whose
    // builtins_flag is clear is known to the exception table but is not a builtin name, so it ends
    // in the empty result below. The definition is made from the row's own name, not from the
    // caller's view.
    if (const ExceptionClassRow* row = exception_class_by_name(name); row && row->builtins_flag)
        return std::optional(intern_static_definition(StaticDefinition::of_exception(row->name)));
    // An unknown name is a successful but empty result, which leaves it to the caller to raise an
    // error or look elsewhere.
    return std::optional<Value>();
}

}  // namespace vm

}  // namespace tw::py
