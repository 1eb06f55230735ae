// The import system: relative names, the registries, the module table, module files along the
// search path, running module bodies, and binding submodules into their packages.
#include "python/vm/imports.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/panic.h"
#include "kernel/machine.h"
#include "kernel/vfs_path.h"
#include "python/front/definitions.h"
#include "python/front/lexer.h"
#include "python/heap/heap.h"
#include "python/objects/descriptors.h"
#include "python/objects/value_access.h"
#include "python/vm/attributes.h"
#include "python/vm/compile.h"
#include "python/vm/engine.h"
#include "python/vm/exceptions.h"
#include "python/vm/host_bridges.h"
#include "python/vm/module_registry.h"
#include "python/vm/namespace.h"
#include "python/vm/try.h"
#include "python/vm/values.h"

namespace tw::py {

namespace {

// 2^58 bytes times 64 is exactly 2^64, so a source shorter than this can be multiplied by
// kSourceByteMemory without wrapping. Raising either constant breaks that.
constexpr std::uint64_t kMaxModuleSource = std::uint64_t(1) << 58;
constexpr std::uint64_t kSourceByteMemory = 64;
// Charged per token on top of the source charge while a module is compiled: 1000 bytes of source
// with 200 tokens hold 64000 + 38400 = 102400 bytes.
constexpr std::uint64_t kTokenMemory = 192;

PyError importing_refused() { return PyError::resource("resource limit exceeded while importing module"); }

// Sticks at the largest value instead of wrapping, so that an enormous estimate cannot turn into a
// small charge.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r = 0;
    return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

// The text before the last ".", or none for an undotted name.
std::optional<std::string_view> parent_of(std::string_view name) {
    // "a.b.c" gives "a.b".
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    return name.substr(0, dot);
}

// "/lib/a.py" gives "/lib"; a file directly under the root, or a path without a slash, gives "/".
std::string directory_of(std::string_view path) {
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos || slash == 0) return "/";
    return std::string(path.substr(0, slash));
}

// Tells the errors that stop or suspend the run from those a program could catch. An error that
// reports no kind counts as the latter, and run_module_code then adds no location to it.
bool is_control_error(const PyError& e) {
    auto k = e.kind();
    return k && (*k == ErrorKindTag::Unsupported || *k == ErrorKindTag::Resource || *k == ErrorKindTag::Exit ||
                 *k == ErrorKindTag::Suspend);
}

// The absolute name of a relative import made from the running frame.
PyResult<std::string> resolve_relative(RuntimeContext& ctx, std::string_view name) {
    // The level is the number of leading dots: "..x" has level 2, and a name without dots is
    // already absolute.
    std::size_t level = 0;
    while (level < name.size() && name[level] == '.') ++level;
    if (level == 0) return std::string(name);
    auto no_parent = [] { return fail(PyError::exception("ImportError", "attempted relative import with no known parent package")); };
    if (ctx.exec.frames.empty()) return no_parent();
    Value globals = ctx.exec.frames.back().globals;
    // The base is the `__package__` of the importing frame's globals, which load_source_module
    // sets: a package's own name, or the parent's name for a plain module.
    TRY_ASSIGN(package, namespace_get_str(ctx.heap, globals, "__package__"));
    if (!package) return no_parent();
    TRY_ASSIGN(text, str_view(ctx.heap, *package));
    if (!text || text->empty()) return no_parent();
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        auto dot = text->find('.', start);
        parts.push_back(text->substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (parts.size() < level)
        return fail(PyError::exception("ImportError", "attempted relative import beyond top-level package"));
    // One dot means the package itself, so level - 1 parts are dropped. In package "a.b.c", "..x"
    // keeps 3 - 2 + 1 = 2 parts and becomes "a.b.x". The check above guarantees that at least one
    // part is left.
    parts.resize(parts.size() - level + 1);
    std::string absolute;
    for (std::string_view p : parts) {
        if (!absolute.empty()) absolute += '.';
        absolute += p;
    }
    // A name of dots alone, as in "from . import x", resolves to the package itself with nothing
    // appended.
    if (name.size() > level) {
        absolute += '.';
        absolute += name.substr(level);
    }
    return absolute;
}

PyResult<Value> str_value(RuntimeContext& ctx, std::string text) {
    return new_str(ctx.heap, std::move(text), ctx.roots, ctx.machine.meter);
}

// ModuleNotFoundError made pending, its `name` the module's.
PyError module_not_found(RuntimeContext& ctx, std::string message, std::string_view name) {
    Interpreter& in = vm::interp(ctx);
    auto e = new_exception_with_message(in, ctx.machine.meter, "ModuleNotFoundError", std::move(message));
    if (!e) return std::move(e.error());
    // The exception is rooted before the string and the symbol are made, since until it becomes
    // pending only this function holds it.
    ctx.heap.push_root(*e);
    auto text = str_value(ctx, std::string(name));
    if (!text) return std::move(text.error());
    auto symbol = ctx.heap.symbols.intern("name", ctx.machine.meter);
    if (!symbol) return std::move(symbol.error());
    if (auto stored = py_setattr(ctx, *e, *symbol, "name", *text); !stored) return std::move(stored.error());
    // The exception travels in the interpreter state, and the returned error is just the marker
    // saying so. If a step above fails, that step's own error is returned and nothing is made
    // pending here.
    in.state.pending_exception = *e;
    return PyError::raised();
}

// The namespace of a module value in the table: "module {} cannot contain submodules" for a
// value that is no heap object, "module {} changed object kind" for another kind.
PyResult<Value> module_namespace(RuntimeContext& ctx, const Value& module, std::string_view name) {
    return module_submodule_slot(ctx.heap, module, name);
}

// Stores through the module's namespace, so a submodule becomes an ordinary attribute of its
// package. A value that has no namespace of its own fails in module_namespace before anything is
// stored.
PyStatus bind_in_module(RuntimeContext& ctx, const Value& module, std::string_view module_name, std::string_view attr,
                        const Value& value) {
    TRY_ASSIGN(ns, module_namespace(ctx, module, module_name));
    TRY_ASSIGN(symbol, ctx.heap.symbols.intern(attr, ctx.machine.meter));
    return vm::store_scope_name(ctx, ns, symbol, value);
}

// Builds the module from the builtin names that have a value and skips the rest. import_module
// calls it when the table has no "builtins" yet; the entry made here answers later imports.
PyResult<Value> build_builtins_module(RuntimeContext& ctx) {
    Interpreter& in = vm::interp(ctx);
    std::vector<std::pair<std::string, Value>> attrs{
        {"__name__", Value::try_inline_str("builtins")}, {"__doc__", Value::none()}, {"__package__", Value::try_inline_str("")}};
    for (std::string_view name : builtin_module_names()) {
        TRY_DO(ctx.heap.symbols.intern(name, ctx.machine.meter));
        TRY_ASSIGN(value, vm::builtin_value_by_name(ctx, name));
        if (!value) continue;
        // The values gathered so far sit in a C++ vector until the module object exists, so each
        // is rooted before the next one is made.
        ctx.heap.push_root(*value);
        attrs.emplace_back(std::string(name), *value);
    }
    TRY_ASSIGN(module, new_module_object(in, ctx.machine.meter, "builtins", attrs));
    TRY_DO(ctx.heap.insert_module("builtins", module.module));
    in.builtins_scope = module.namespace_;
    return module.module;
}

// Looks at native modules, frozen sources and the module table, but not at files along the search
// path.
bool known_module(RuntimeContext& ctx, std::string_view name) {
    return native_module_by_name(name) || frozen_module_source(name) || ctx.heap.find_module(name);
}

// Loads a module from source, runs its body, and gives the module object.
PyResult<Value> load_source_module(RuntimeContext& ctx, const std::string& name, const std::string& label,
                                   std::string_view source, bool package, ModuleSource origin) {
    Interpreter& in = vm::interp(ctx);
    std::optional<SyntaxError> syntax;
    // `syntax` separates the two kinds of failure: when it is filled, the importer gets a
    // SyntaxError raised with line and column; otherwise the error is passed on as it came.
    auto loaded = load_module_code(ctx.machine, ctx.heap, source, label, origin, &syntax);
    if (!loaded && syntax)  // the importer's to catch
        return fail(raise_syntax_error(in, ctx.machine.meter, syntax->message, label, syntax->span.line,
                                       syntax->span.column, source));
    if (!loaded) return fail(std::move(loaded.error()));
    CodeObjectPtr code = std::move(*loaded);
    Value doc = Value::none();
    if (code->docstring) {
        TRY_ASSIGN(text, str_value(ctx, *code->docstring));
        doc = text;
    }
    ctx.heap.push_root(doc);
    // Package "a.b" gets "a.b" here and plain module "a.b" gets "a". resolve_relative later reads
    // this value to resolve the module's own relative imports.
    std::string package_name = package ? name : std::string(parent_of(name).value_or(""));
    TRY_ASSIGN(package_value, str_value(ctx, std::move(package_name)));
    TRY_ASSIGN(name_value, str_value(ctx, name));
    TRY_ASSIGN(file_value, str_value(ctx, label));
    std::vector<std::pair<std::string, Value>> attrs{
        {"__name__", name_value}, {"__doc__", doc}, {"__package__", package_value}, {"__file__", file_value}};
    TRY_ASSIGN(module, new_module_object(in, ctx.machine.meter, name, attrs));
    // The module enters the table before its body runs, so that a circular import finds this
    // partly filled module instead of loading the source again without end.
    TRY_DO(ctx.heap.insert_module(name, module.module));
    auto r = vm::run_module_code(ctx, code, module.namespace_, label);
    if (!r) {
        // A body that failed must not stay in the table, or the next import would return the
        // half-filled module as if it had loaded. The other endings below remove it for the same
        // reason.
        ctx.heap.remove_module(name);
        return fail(std::move(r.error()));
    }
    // Running off the end of the body (Halt) is the one successful ending. The outcomes that fall
    // to the default are held to be impossible here, hence the panic rather than an error.
    switch (r->kind) {
        case StepOutcome::Halt: return module.module;
        case StepOutcome::Return:
            ctx.heap.remove_module(name);
            return fail(PyError::unsupported(fmt::format("'return' outside function in module {}", name)));
        case StepOutcome::Yield:
            ctx.heap.remove_module(name);
            return fail(PyError::unsupported(fmt::format("'yield' outside function in module {}", name)));
        case StepOutcome::Exit:
            ctx.heap.remove_module(name);
            return fail(PyError::unsupported(fmt::format("module {} exited with status {}", name, r->status)));
        default: panic(fmt::format("a module body cannot end with {}", debug_text(*r)));
    }
}

}  // namespace

PyResult<std::optional<ModuleFile>> find_module_file(Machine& machine, std::span<const std::string> directories,
                                                     std::string_view name) {
    const std::uint64_t n = directories.size();
    std::uint64_t total = 0;
    for (const std::string& d : directories) total = saturating_add(total, d.size());
    // The estimate covers two candidate paths per directory and is charged before any lookup. For
    // directories of 4 and 6 characters and a name of 3 it is 2 * 2 * (3 + 12) + 2 * 10 = 80 bytes
    // of memory, and 80 + 4 = 84 units of work.
    const std::uint64_t measure =
        saturating_add(saturating_mul(saturating_mul(2, n), saturating_add(name.size(), 12)), saturating_mul(2, total));
    TRY_DO(python_charge_cpu(machine, saturating_add(measure, saturating_mul(2, n))));
    TRY_DO(python_charge_memory(machine, measure));
    std::string relative(name);
    // Dots become directories, so "a.b" is looked for as "a/b.py" and "a/b/__init__.py" under each
    // directory.
    std::replace(relative.begin(), relative.end(), '.', '/');
    for (const std::string& directory : directories) {
        for (const char* form : {"{}.py", "{}/__init__.py"}) {
            std::string candidate = path_join_normalize(path_join_normalize("/", directory), fmt::format(fmt::runtime(form), relative));
            if (!machine.vfs.is_file_at("/", candidate)) continue;
            // The first existing candidate settles the search: if it cannot be read or is not
            // UTF-8, the import fails instead of trying the next directory.
            TRY_ASSIGN(text, vfs_read_text(machine, candidate));
            return std::optional(ModuleFile{std::move(candidate), std::move(text)});
        }
    }
    return std::optional<ModuleFile>();
}

PyResult<CodeObjectPtr> load_module_code(Machine& machine, Heap& heap, std::string_view source, std::string_view label,
                                         ModuleSource origin, std::optional<SyntaxError>* syntax) {
    if (source.size() >= kMaxModuleSource) return fail(PyError::unsupported("module source is too large"));
    ResourceMeter& meter = machine.meter;
    std::uint64_t charged = 0;
    // Gives the compile-time charges back on every way out of the function. It refers to `charged`
    // rather than copying it, and `charged` grows only after a charge was granted, so a refused
    // one is not released.
    struct GiveBack {
        ResourceMeter& meter;
        std::uint64_t& bytes;
        ~GiveBack() { meter.release_memory(bytes); }
    } give_back{meter, charged};
    const std::uint64_t source_memory = source.size() * kSourceByteMemory;
    if (!meter.charge_memory(source_memory)) return fail(importing_refused());
    charged = source_memory;
    // A stored module compiled before (in this or another process or machine) is replayed from
    // its record, which charges what tokenizing and compiling it charges.
    const bool stored = origin == ModuleSource::Stored;
    // Only stored sources use the cache; a machine file is tokenized and compiled on each load.
    const std::size_t key = stored ? CompileCache::key_of(source) : 0;
    const CompileCache::Lookup found = stored ? CompileCache::instance().find(source, key) : CompileCache::Lookup{};
    // A plain pointer into the record, kept alive by `found`, which must therefore outlive the
    // compilation below.
    const CompileRecord* cached = found.record.get();
    std::optional<TokenList> tokens;
    if (!cached) {
        auto made = py_tokenize(source);
        if (!made && syntax) *syntax = made.error();
        if (!made)
            return fail(module_source_error_at_position(made.error().message, label, made.error().span.line,
                                                        made.error().span.column));
        tokens = std::move(*made);
    }
    std::uint64_t token_memory = 0;
    // A replay skips the tokenizer but is charged by the recorded token count, so that memory use
    // does not depend on whether the cache had the module.
    const std::uint64_t token_count = cached ? cached->token_count : tokens->size();
    if (__builtin_mul_overflow(token_count, kTokenMemory, &token_memory))
        return fail(PyError::unsupported("module source is too large"));
    if (!meter.charge_memory(token_memory)) return fail(importing_refused());
    charged += token_memory;
    PyResult<CompiledModule> compiled = [&] {
        if (cached) return replay_compilation(heap, meter, *cached);
        // A source the lookup has not seen before is compiled without a record. The record is made
        // on a later load that still finds none, so a module loaded once takes no room in the
        // cache.
        if (!found.seen_before) return compile_module_tokens(heap, meter, source, std::move(*tokens));
        auto record = std::make_shared<CompileRecord>();
        auto result = compile_module_recorded(heap, meter, source, std::move(*tokens), *record);
        record->key = key;
        CompileCache::instance().insert(std::move(record));
        return result;
    }();
    // The result has two layers: the outer one fails for errors such as refused resources, the
    // inner one holds the code or a syntax error. The resource limit arrives as an Unsupported
    // error with a fixed text and is turned into a Resource error here.
    if (!compiled) {
        if (compiled.error().kind() == ErrorKindTag::Unsupported && compiled.error().message() == kResourceLimitText)
            return fail(importing_refused());
        return fail(std::move(compiled.error()));
    }
    // The caller that passed `syntax` gets the bare error with its span; the error returned
    // besides carries the label and position as text.
    if (!*compiled && syntax) *syntax = compiled->error();
    if (!*compiled)
        return fail(module_source_error_at_position(compiled->error().message, label, compiled->error().span.line,
                                                    compiled->error().span.column));
    return std::move(**compiled);
}

namespace vm {

PyResult<StepOutcome> run_module_code(RuntimeContext& ctx, const CodeObjectPtr& code, Value namespace_,
                                      const std::string& label) {
    Interpreter& in = interp(ctx);
    // Labels such as "<frozen x>" name no file, so there is no directory to search beside them.
    const bool from_file = !label.starts_with("<");
    // While the body runs, its own directory comes first in the search, so modules next to it are
    // found. Nested imports put theirs in front of this one.
    if (from_file) in.import_directories.insert(in.import_directories.begin(), directory_of(label));
    FrameDescriptor d{std::nullopt, namespace_, namespace_, Value::absent(), false, false};
    SliceResult r = run_code_synchronously(ctx, code, d);
    // Undoes the insertion before the result is looked at, so that a failing body does not leave
    // its directory behind for later imports.
    if (from_file && !in.import_directories.empty()) in.import_directories.erase(in.import_directories.begin());
    if (!r) {
        PyError e = std::move(r.error().error);
        // Only errors of the control kinds get the module's label and position added; others go on
        // unchanged.
        if (is_control_error(e)) append_error_location(e, label, r.error().position);
        return fail(std::move(e));
    }
    return *r;
}

PyResult<std::vector<std::string>> import_search_path(RuntimeContext& ctx) {
    Interpreter& in = interp(ctx);
    // The directories of the module files now running come first, then sys.path or the initial
    // path. The working directory is used only when both give nothing.
    std::vector<std::string> dirs = in.import_directories;
    // Once the list exists it replaces the initial path, so changes the program makes to it take
    // effect at the next import. An entry that is not a string fails the import.
    if (in.sys_path.is_present()) {
        const HeapSlot* slot = ctx.heap.get_if_object(in.sys_path);
        if (!slot) return fail(PyError::unsupported("sys.path lost list identity"));
        const auto* list = std::get_if<ListPayload>(&slot->object);
        if (!list) return fail(PyError::unsupported("sys.path must remain a list"));
        for (const Value& item : list->items) {
            TRY_ASSIGN(text, str_view(ctx.heap, item));
            if (!text) return fail(PyError::unsupported("sys.path entries must be strings"));
            dirs.emplace_back(*text);
        }
    } else {
        dirs.insert(dirs.end(), in.initial_search_path.begin(), in.initial_search_path.end());
    }
    if (dirs.empty()) dirs.push_back(ctx.machine.states.active().cwd);
    return dirs;
}

PyResult<Value> search_path_list(RuntimeContext& ctx) {
    Interpreter& in = interp(ctx);
    // The list is made on first request and kept, so later requests give the same one and the
    // program's edits are not lost.
    if (in.sys_path.is_present()) return ctx.heap.clone_value(in.sys_path);
    std::vector<Value> items;
    for (const std::string& dir : in.initial_search_path) {
        TRY_ASSIGN(v, str_value(ctx, dir));
        items.push_back(v);
    }
    TRY_ASSIGN(list, new_list(ctx, std::move(items)));
    in.sys_path = list;
    return list;
}

PyStatus finish_import(RuntimeContext& ctx, const std::string& name, Value value, bool return_top_level) {
    Heap& heap = ctx.heap;
    // The value is rooted first, because binding it into its package and building parent modules
    // below can allocate.
    heap.push_root(value);
    if (auto parent = parent_of(name)) {
        // For "a.b", stores the module as attribute `b` of `a`. A parent that is not in the table
        // is passed over.
        if (auto parent_module = heap.find_module(*parent))
            TRY_DO(bind_in_module(ctx, *parent_module, *parent, name.substr(parent->size() + 1), value));
    }
    if (return_top_level && name.find('.') != std::string::npos) {
        std::vector<std::string_view> parts;
        for (std::size_t start = 0;;) {
            auto dot = name.find('.', start);
            parts.push_back(std::string_view(name).substr(start, dot == std::string::npos ? std::string::npos : dot - start));
            if (dot == std::string::npos) break;
            start = dot + 1;
        }
        // Walks from the innermost name outwards. For "a.b.c", i = 2 binds `c` in "a.b" and makes
        // that the value; i = 1 binds `b` in "a". What is pushed at the end is "a", the name
        // `import a.b.c` binds.
        for (std::size_t i = parts.size() - 1; i >= 1; --i) {
            std::string prefix;
            for (std::size_t j = 0; j < i; ++j) {
                if (j) prefix += '.';
                prefix += parts[j];
            }
            if (auto existing = heap.find_module(prefix)) {
                TRY_DO(bind_in_module(ctx, *existing, prefix, parts[i], value));
                value = *existing;
            } else {
                // A prefix that is not in the table gets a bare module holding its name and the
                // child, so that the next step outwards has a module to bind.
                TRY_ASSIGN(name_value, str_value(ctx, prefix));
                std::vector<std::pair<std::string, Value>> attrs{{"__name__", name_value}, {std::string(parts[i]), value}};
                TRY_ASSIGN(module, new_module_object(interp(ctx), ctx.machine.meter, prefix, attrs));
                TRY_DO(heap.insert_module(prefix, module.module));
                value = module.module;
            }
            heap.push_root(value);
        }
    }
    // The result is handed over on the value stack; callers that want only the side effects, or a
    // plain value, must pop it.
    ctx.exec.values.push_back(value);
    return {};
}

// Sources are tried in a fixed order: native modules, the module table, builtins, frozen sources,
// then files. The parent package is imported in between, before the module itself is looked for.
PyStatus import_module(RuntimeContext& ctx, std::string_view requested, bool return_top_level) {
    Heap& heap = ctx.heap;
    TRY_ASSIGN(name, resolve_relative(ctx, requested));
    if (const NativeModule* native = native_module_by_name(name))
        return finish_import(ctx, name, intern_static_definition(StaticDefinition::of_module(native)), return_top_level);
    if (auto existing = heap.find_module(name)) return finish_import(ctx, name, *existing, return_top_level);
    if (name == "builtins") {
        TRY_ASSIGN(module, build_builtins_module(ctx));
        return finish_import(ctx, name, module, return_top_level);
    }
    if (auto parent = parent_of(name); parent && !heap.find_module(*parent)) {
        // The parent is imported first so that its body has run before the submodule's. A parent
        // found as a plain file, not as `__init__.py`, is not run here.
        bool import_parent = native_module_by_name(*parent) || frozen_module_source(*parent);
        if (!import_parent) {
            TRY_ASSIGN(dirs, import_search_path(ctx));
            TRY_ASSIGN(found, find_module_file(ctx.machine, dirs, *parent));
            import_parent = found && found->path.ends_with("/__init__.py");
        }
        if (import_parent) {
            // The height taken before the import shows whether a value was really pushed, so the
            // pop below cannot take one that belongs to the caller.
            const std::size_t height = ctx.exec.values.size();
            TRY_DO(import_module(ctx, *parent, false));
            if (ctx.exec.values.size() <= height || ctx.exec.values.back().is_absent())
                return fail(PyError::unsupported("parent import produced no value"));
            ctx.exec.values.pop_back();
        }
    }
    // The parent's body may have imported this very module, so the table is asked again; without
    // this the source would be run twice.
    if (auto existing = heap.find_module(name)) return finish_import(ctx, name, *existing, return_top_level);
    std::optional<ModuleFile> file;
    bool package = false;
    if (auto stored = frozen_module_source(name)) {
        // The bracketed label keeps run_module_code from adding a search directory, and the last
        // field marks the source as stored, which lets the compile cache be used.
        file = ModuleFile{fmt::format("<frozen {}>", name), std::string(stored->source), true};
        package = stored->file_name.ends_with("__init__.py");
    } else {
        TRY_ASSIGN(dirs, import_search_path(ctx));
        TRY_ASSIGN(found, find_module_file(ctx.machine, dirs, name));
        file = std::move(found);
        package = file && file->path.ends_with("/__init__.py");
    }
    if (!file) {
        std::string_view top = std::string_view(name).substr(0, name.find('.'));
        // The first part of the name decides: a standard-library name that nothing here provides
        // gets its own message. If the top package is known, the general message below applies.
        if (!known_module(ctx, top) && sorted_names_contain(stdlib_module_names(), top)) {
            // The program may catch it; the run still reports the module it lacked.
            std::string message = fmt::format("standard-library module {} is not implemented", name);
            ctx.machine.unsupported_labels.insert(fmt::format("python:{}", message));
            return fail(module_not_found(ctx, std::move(message), name));
        }
        // The first package of the name that is not there is the one missing. A native module
        // is there without being in the module table.
        std::string_view missing = name;
        // For "a.b.c" with only "a" loaded, the prefixes "a" and "a.b" are tried and "a.b" is
        // reported. If both are there, the full name is the missing one.
        for (std::size_t dot = name.find('.'); dot != std::string::npos; dot = name.find('.', dot + 1)) {
            const std::string_view prefix = std::string_view(name).substr(0, dot);
            if (!heap.find_module(prefix) && !native_module_by_name(prefix)) {
                missing = prefix;
                break;
            }
        }
        return fail(module_not_found(ctx, fmt::format("No module named '{}'", missing), missing));
    }
    TRY_ASSIGN(module, load_source_module(ctx, name, file->path, file->text, package,
                                          file->stored ? ModuleSource::Stored : ModuleSource::MachineFile));
    return finish_import(ctx, name, module, return_top_level);
}

PyResult<Value> import_module_value(RuntimeContext& ctx, std::string_view name) {
    const std::size_t height = ctx.exec.values.size();
    TRY_DO(import_module(ctx, name, false));
    if (ctx.exec.values.size() <= height || ctx.exec.values.back().is_absent())
        return fail(PyError::runtime_error("module import produced no value"));
    // The value is taken while it still lies on the stack and popped afterwards, leaving the stack
    // at the height it had before the import.
    Value v = ctx.heap.clone_value(ctx.exec.values.back());
    ctx.exec.values.pop_back();
    return v;
}

// Gives nothing when the error is of the class, meaning the caller has it handled; otherwise hands
// the error back to be passed on. A raised marker is judged by the pending exception, which is
// cleared on a match; other errors are judged by their class name.
std::optional<PyError> pending_exception_is(RuntimeContext& ctx, PyError error, std::string_view class_name) {
    Interpreter& in = interp(ctx);
    if (error.is_raised_marker()) {
        if (!pending_exception_is_instance(in, class_name)) return error;
        in.state.pending_exception.reset();
        return std::nullopt;
    }
    const ErrorDetail* d = error.detail();
    if (d->kind == ErrorKindTag::Exception && exception_name_is_subclass(d->class_name, class_name)) return std::nullopt;
    return error;
}

namespace {

// The name a module value answers to in messages.
std::string module_display_name(RuntimeContext& ctx, const Value& module) {
    // Covers both forms of module: a native handle and a heap object. Any other value gives an
    // empty name.
    if (auto d = decode_native_handle(module); d && d->tag == DefinitionTag::Module && d->module)
        return std::string(d->module->name);
    if (const HeapSlot* s = ctx.heap.get_if_object(module))
        if (const auto* m = std::get_if<ModulePayload>(&s->object)) return m->name;
    return {};
}

bool is_module_value(RuntimeContext& ctx, const Value& v) {
    if (auto d = decode_native_handle(v)) return d->tag == DefinitionTag::Module;
    const HeapSlot* s = ctx.heap.get_if_object(v);
    return s && std::holds_alternative<ModulePayload>(s->object);
}

// Whether a failed import's pending ModuleNotFoundError names `module` (or names no module, or
// the failure is of another kind: then nothing more is known and the caller decides as before).
PyResult<bool> missing_module_is(RuntimeContext& ctx, const PyError& error, std::string_view module) {
    Interpreter& in = interp(ctx);
    // True for other failures leaves the decision to import_from's next test, which passes on
    // whatever is not a ModuleNotFoundError.
    if (!error.is_raised_marker() || !in.state.pending_exception ||
        !pending_exception_is_instance(in, "ModuleNotFoundError"))
        return true;
    const Value exception = *in.state.pending_exception;
    // Rooted because loading its `name` works on a copy held only here.
    ctx.heap.push_root(exception);
    TRY_ASSIGN(name, load_attribute_optional(ctx, exception, ctx.heap.symbols.intern_static("name")));
    if (!name) return true;
    TRY_ASSIGN(text, str_view(ctx.heap, *name));
    return !text || *text == module;
}

}  // namespace

PyStatus import_from(RuntimeContext& ctx, Symbol name) {
    ExecState& st = ctx.exec;
    // Values below the frame's base belong to the frames beneath, so the module must lie above it.
    if (st.frames.empty() || st.values.size() <= st.frames.back().value_base)
        return fail(PyError::unsupported("import stack underflow"));
    Value module = ctx.heap.clone_value(st.values.back());
    TRY_ASSIGN(found, load_attribute_optional(ctx, module, name));
    if (found) {
        // The module stays on the stack under the attribute, so the next name of the same `from`
        // statement can be taken from it.
        st.values.push_back(*found);
        return {};
    }
    const std::string attr(ctx.heap.symbols.name_of(name));
    if (!is_module_value(ctx, module)) return fail(attribute_error_for(ctx, module, attr));
    const std::string module_name = module_display_name(ctx, module);
    const std::string submodule = fmt::format("{}.{}", module_name, attr);
    // Without such an attribute the name may be a submodule not yet loaded. On success
    // import_module has already pushed it, so nothing is left to push.
    auto imported = import_module(ctx, submodule, false);
    if (imported) return {};
    // A submodule that exists but fails on a module it imports itself keeps that error, so that
    // the module really missing is the one named.
    TRY_ASSIGN(own, missing_module_is(ctx, imported.error(), submodule));
    if (!own) return fail(std::move(imported.error()));
    // A match clears the pending ModuleNotFoundError, so that the ImportError below takes its
    // place; other errors go on as they are.
    if (auto left = pending_exception_is(ctx, std::move(imported.error()), "ModuleNotFoundError")) return fail(std::move(*left));
    // The module's file names where it came from, when it has one.
    std::string location = "unknown location";
    TRY_ASSIGN(file, load_attribute_optional(ctx, module, ctx.heap.symbols.intern_static("__file__")));
    if (file) {
        TRY_ASSIGN(text, str_view(ctx.heap, *file));
        if (text && !text->starts_with("<")) location = std::string(*text);
    }
    return fail(PyError::exception("ImportError",
                                   fmt::format("cannot import name '{}' from '{}' ({})", attr, module_name, location)));
}

PyStatus import_star(RuntimeContext& ctx) {
    ExecState& st = ctx.exec;
    if (st.frames.empty() || st.values.size() <= st.frames.back().value_base)
        return fail(PyError::unsupported("import stack underflow"));
    Value module = ctx.heap.clone_value(st.values.back());
    // Unlike import_from, this consumes the module: the names go straight into a scope and nothing
    // is pushed.
    st.values.pop_back();
    Heap& heap = ctx.heap;
    const std::string module_name = module_display_name(ctx, module);
    std::vector<std::string> names;
    TRY_ASSIGN(all, load_attribute_optional(ctx, module, heap.symbols.intern_static("__all__")));
    // Names listed in `__all__` are taken as they stand, with a leading underscore too; without
    // the list, such names are left out.
    if (all) {
        const HeapSlot* s = heap.get_if_object(*all);
        std::optional<SequenceItems> items;
        if (s) {
            if (const auto* l = std::get_if<ListPayload>(&s->object)) items = l->items;
            if (const auto* t = std::get_if<TuplePayload>(&s->object)) items = t->items;
        }
        if (!items) {
            TRY_ASSIGN(type, type_name(ctx, *all));
            return fail(PyError::type_error(fmt::format("'{}' object does not support indexing", type)));
        }
        for (const Value& item : *items) {
            TRY_ASSIGN(text, str_view(heap, item));
            if (!text) {
                TRY_ASSIGN(type, type_name(ctx, item));
                return fail(PyError::type_error(fmt::format("Item in {}.__all__ must be str, not {}", module_name, type)));
            }
            names.emplace_back(*text);
        }
    } else if (auto d = decode_native_handle(module); d && d->tag == DefinitionTag::Module && d->module) {
        for (const NativeFunction& f : d->module->functions)
            if (!f.name.starts_with("_")) names.emplace_back(f.name);
        for (const NativeConstant& c : d->module->constants)
            if (!c.name.starts_with("_")) names.emplace_back(c.name);
    } else {
        TRY_ASSIGN(ns, module_namespace(ctx, module, module_name));
        TRY_ASSIGN(scope, scope_of(heap, ns));
        // The names are copied out first, so the loop below does not walk these entries while it
        // loads attributes and stores names.
        for (const NamespaceEntry& e : scope->entries()) {
            std::string_view text = heap.symbols.name_of(e.symbol);
            if (!text.starts_with("_")) names.emplace_back(text);
        }
    }
    const Frame& frame = st.frames.back();
    // The names land in the frame's own scope when it has one, otherwise in its globals.
    const Value target = frame.own_scope ? frame.scope : frame.globals;
    for (const std::string& n : names) {
        TRY_DO(python_charge_work(ctx.machine.meter, 1));
        TRY_ASSIGN(symbol, heap.symbols.intern(n, ctx.machine.meter));
        TRY_ASSIGN(v, load_attribute_optional(ctx, module, symbol));
        // A listed name the module lacks ends the import with an attribute error; the names stored
        // before it stay bound.
        if (!v) return fail(attribute_error_for(ctx, module, n));
        heap.push_root(*v);
        TRY_DO(store_scope_name(ctx, target, symbol, *v));
    }
    return {};
}

}  // namespace vm
}  // namespace tw::py
