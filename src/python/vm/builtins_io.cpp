/*
 * Carries out print, the input prompt, exit, exec, eval and compile. For exec and eval, source
 * text or a code object from compile() is tokenised, parsed and compiled, namespaces are chosen
 * for the frame, and the code runs through the CodeRunner passed in. Names bound in copied dicts
 * are then written back, even after a failure. compile() uses the same front end to check the
 * source but stores just the text, the file name and the mode, so the code is built anew at each
 * run. Source size and tokens are charged to the meter before parsing starts.
 */
#include "python/vm/builtins_io.h"

#include <cmath>

#include <fmt/format.h>

#include "kernel/machine.h"
#include "python/vm/protocol_support.h"
#include "python/compiler/compiler.h"
#include "python/front/definitions.h"
#include "python/front/lexer.h"
#include "python/front/parser.h"
#include "python/heap/heap.h"
#include "python/objects/value_access.h"
#include "python/types/sequence_types.h"
#include "python/vm/attributes.h"
#include "python/vm/builtin_functions.h"
#include "python/vm/native_runtime.h"
#include "python/vm/compile.h"
#include "python/vm/comparison.h"
#include "python/vm/exceptions.h"
#include "python/vm/imports.h"
#include "python/vm/namespace.h"
#include "python/vm/protocols.h"
#include "python/vm/runtime_context.h"

namespace tw::py {

using protocol::charge_native;
using protocol::meter_of;
using protocol::types_of;

namespace {


// Memory charged for a byte of source before it is tokenised: 1,000 bytes of source cost 64,000.
constexpr std::uint64_t kSourceByteBytes = 64;
// Besides a unit a byte, each exec, eval and compile pays for the work of making a tree and its
// code objects that does not shrink with the source (a few microseconds of the host's).
constexpr std::uint64_t kSourceCallWork = 200;
// Memory charged for a token. It also turns the memory still free into a limit on tokens: 1,920
// free bytes allow 10.
constexpr std::uint64_t kTokenBytes = 192;
// Compared with the whole frame stack, so ordinary function frames count towards it as well as
// nested exec and eval code.
constexpr std::size_t kMaxExecFrames = 256;



// Gives the number of a native stream handle and nullopt for other values, including native
// handles of another kind. print uses it to choose between writing directly and calling a write
// method.
std::optional<int> stream_number(Value v) {
    if (!v.is_native()) return std::nullopt;
    auto d = decode_native_handle(v);
    if (!d || d->tag != DefinitionTag::Stream) return std::nullopt;
    return int(d->number);
}

// The message of an error of the executed source, with its position inside that source.
PyError with_source_position(PyError e, std::string_view builtin, const SourceSpan& at) {
    ErrorDetail* d = e.detail();
    if (d && (d->kind == ErrorKindTag::Unsupported || d->kind == ErrorKindTag::Resource ||
              d->kind == ErrorKindTag::Exit || d->kind == ErrorKindTag::Suspend))
        d->message += fmt::format(" in {} source at line {}, column {}", builtin, at.line, at.column);
    return e;
}

// A namespace that exec/eval code runs in for a mapping the caller gave: a module's globals()
// mapping lends its own namespace; a dict given as the only namespace gets a new namespace that
// stands for it (`Namespace::link_dict`: the code, and the functions it defines, read and write
// the dict itself); a dict given with a separate locals mapping has its str keys copied into a
// new namespace, whose names are copied back into the dict when the code has run.
struct LentNamespace {
    // copy_back takes an absent mapping as the sign that there is nothing to copy, which holds for
    // lent and for linked namespaces.
    Value mapping;  // the dict copied, absent when the namespace was lent
    // The namespace the code will run in, set on every successful return of lend_namespace.
    Value scope;
    // A locals dict's namespace starts with the globals' names (module code reads and binds its
    // names in one namespace): those still bound to the same value are not copied back.
    std::vector<std::pair<Symbol, Value>> inherited;
    std::vector<Symbol> own;  // the names the dict gave
};

// Makes the namespace for one mapping argument. A value in globals means that mapping is the
// locals argument, which changes the error text and brings in the globals' names; linked means
// that the dict is the only namespace given.
PyResult<LentNamespace> lend_namespace(RuntimeContext& ctx, std::string_view builtin, Value mapping,
                                       std::optional<Value> globals, bool linked) {
    Heap& heap = ctx.heap;
    const HeapSlot* s = heap.get_if_object(mapping);
    // With globals present this shortcut is not taken, so a mapping given as separate locals has
    // to pass the dict table test below.
    if (const auto* nd = s ? std::get_if<NamespaceDictPayload>(&s->object) : nullptr; nd && nd->word == 0 && !globals)
        return LentNamespace{Value::absent(), nd->namespace_, {}, {}};
    const DictTable* t = s ? dict_table_of(const_cast<HeapObject&>(s->object)) : nullptr;
    if (!t) {
        if (globals) return fail(PyError::type_error("locals must be a mapping"));
        TRY_ASSIGN(tn, py_type_name(heap, types_of(ctx), mapping));
        return fail(PyError::type_error(fmt::format("{}() globals must be a dict, not {}", builtin, tn)));
    }
    if (linked) {
        TRY_ASSIGN(ns, bind_locals(*ctx.interpreter, meter_of(ctx), std::nullopt, nullptr, {}, {}));
        // Until a frame uses it, the new namespace is held by C++ locals alone, so it is rooted
        // before the heap is used again.
        heap.push_root(ns);
        TRY_ASSIGN(slot, heap.slot_mut(ns));
        std::get<NamespacePayload>(slot->object).scope->link_dict(mapping);
        // Absent, since the linked namespace already writes to the dict and a copy afterwards
        // would be redundant.
        return LentNamespace{Value::absent(), ns, {}, {}};
    }
    // The live entries are copied out first, so the table pointer is not needed once interning and
    // binding begin.
    std::vector<std::pair<Value, Value>> items;
    t->for_each_live([&](const DictSlot& e) { items.emplace_back(e.key, e.value); });
    LentNamespace out{mapping, Value::absent(), {}, {}};
    if (globals) {
        TRY_ASSIGN(g, scope_of(heap, *globals));
        // A snapshot of names and values as they are before the run; copy_back compares against it
        // to tell what the code rebound.
        for (const NamespaceEntry& e : g->entries()) out.inherited.emplace_back(e.symbol, e.value);
    }
    TRY_DO(python_charge_work(meter_of(ctx), items.size() + out.inherited.size()));
    // The globals' names come first and the dict's after them, so a name found in both appears
    // twice, with the dict's value second.
    std::vector<std::pair<Symbol, Value>> entries = out.inherited;
    for (const auto& [k, v] : items) {
        TRY_ASSIGN(text, value_to_owned_string(heap, k));
        // A key that is not a str cannot be a name; it stays in the dict, and copy_back skips it
        // too.
        if (!text) continue;
        TRY_ASSIGN(symbol, heap.symbols.intern(*text, meter_of(ctx)));
        entries.emplace_back(symbol, v);
        out.own.push_back(symbol);
    }
    TRY_ASSIGN(ns, bind_locals(*ctx.interpreter, meter_of(ctx), std::nullopt, nullptr, {}, entries));
    heap.push_root(ns);
    out.scope = ns;
    return out;
}

// Copies a lent namespace's names back into its dict: every name bound by the dict or the code
// is stored, and a str key whose name the code deleted is removed.
PyStatus copy_back(RuntimeContext& ctx, const LentNamespace& lent) {
    if (lent.mapping.is_absent()) return {};
    Heap& heap = ctx.heap;
    TRY_ASSIGN(ns, scope_of(heap, lent.scope));
    std::vector<NamespaceEntry> entries;
    for (const NamespaceEntry& e : ns->entries()) {
        // With globals x=1, y=2 and locals y=3, code that runs z=4 gets y and z copied back: y is
        // the dict's own, z is not inherited, and x still has its old value. Had the code set x=5,
        // x would be stored as well.
        const bool own = std::find(lent.own.begin(), lent.own.end(), e.symbol) != lent.own.end();
        const bool unchanged = std::find_if(lent.inherited.begin(), lent.inherited.end(), [&](const auto& i) {
                                   // Compares the Values directly and runs no Python __eq__, so
                                   // rebinding a name to an equal but distinct object can count as
                                   // a change.
                                   return i.first == e.symbol && i.second == e.value;
                               }) != lent.inherited.end();
        if (own || !unchanged) entries.push_back(e);
    }
    // The values are rooted because the steps below change the dict and allocate key strings while
    // entries still refers to them.
    for (const NamespaceEntry& e : entries) heap.push_root(e.value);
    EngineRuntime rt(ctx);
    TRY_ASSIGN(items, rt.dict_items(lent.mapping));
    TRY_DO(python_charge_work(meter_of(ctx), items.size() + ns->entries().size()));
    for (const auto& [k, v] : items) {
        TRY_ASSIGN(text, value_to_owned_string(heap, k));
        if (!text) continue;
        const auto symbol = heap.symbols.lookup(*text);
        // Fetched again on each pass, because dict_remove may have run since the last one.
        TRY_ASSIGN(still, scope_of(heap, lent.scope));
        if (!symbol || !still->get(*symbol)) TRY_DO(rt.dict_remove(lent.mapping, k));
    }
    for (const NamespaceEntry& e : entries) {
        TRY_ASSIGN(key, new_str(heap, std::string(heap.symbols.name_of(e.symbol)), ctx.roots, meter_of(ctx)));
        // The fresh key has no other holder until dict_set has stored it.
        heap.push_root(key);
        TRY_DO(rt.dict_set(lent.mapping, key, e.value));
    }
    return {};
}

// The frame of exec/eval code: the caller's namespaces, or those of the globals and locals
// arguments (None stands for the default). Module code binds and reads its names in the frame's
// globals, so with a separate locals mapping the code runs in the locals' namespace.
PyResult<FrameDescriptor> exec_namespaces(RuntimeContext& ctx, std::string_view builtin, const NativeCall& call,
                                          std::vector<LentNamespace>& lent) {
    // A missing argument is read as None, so exec(s) and exec(s, None, None) take the same path.
    const Value globals = call.positional.size() > 1 ? call.positional[1] : Value::none();
    const Value locals = call.positional.size() > 2 ? call.positional[2] : Value::none();
    Value global_scope;
    if (globals.is_none()) {
        TRY_ASSIGN(d, exec_default_namespaces(ctx));
        if (locals.is_none()) return d;
        // With locals but no globals, just the globals of the default frame are used; its scope is
        // replaced by the namespace made from locals.
        global_scope = d.globals;
    } else {
        // The same object passed twice counts as one namespace, so exec(s, d, d) is linked to d
        // just as exec(s, d) is.
        const bool only = locals.is_none() || locals == globals;
        TRY_ASSIGN(g, lend_namespace(ctx, builtin, globals, std::nullopt, only));
        // Recorded so that run_source can copy back afterwards. Globals go in before locals, and
        // copy_back follows that order.
        lent.push_back(g);
        global_scope = g.scope;
    }
    Value scope = global_scope;
    if (!locals.is_none() && locals != globals) {
        TRY_ASSIGN(l, lend_namespace(ctx, builtin, locals, global_scope, false));
        lent.push_back(l);
        scope = l.scope;
    }
    // The chosen namespace fills both the scope and the globals of the frame, unlike the default
    // descriptor, where the two may differ.
    return FrameDescriptor{std::nullopt, scope, scope, Value::absent(), false, false};
}

// Shared by exec and eval: chooses the namespaces, runs the code, copies names back and adds the
// source position to an error. The caller judges whether the resulting outcome suits its builtin.
PyResult<StepOutcome> run_source(RuntimeContext& ctx, std::string_view builtin, CodeObjectPtr code,
                                 const CodeRunner& run, const NativeCall& call) {
    std::vector<LentNamespace> lent;
    TRY_ASSIGN(d, exec_namespaces(ctx, builtin, call, lent));
    SliceResult r = run(ctx, std::move(code), d);
    // The dicts see what the code bound, also when it failed.
    for (const LentNamespace& l : lent)
        if (auto copied = copy_back(ctx, l); !copied && r) return fail(std::move(copied.error()));
    // An error of the executed code takes precedence over a failed copy, which is reported only
    // when the run itself succeeded.
    if (!r) return fail(with_source_position(std::move(r.error().error), builtin, r.error().position));
    return *r;
}

}  // namespace

// Settles the keywords, finds the target, then writes in one of two ways. A native stream gets the
// pieces one at a time; another object gets the joined text and then end through its write method.
PyResult<Value> builtin_print(RuntimeContext& ctx, const NativeCall& call) {
    std::string sep = " ", end = "\n";
    std::optional<Value> file;
    bool flush = false;
    for (const auto& [name, value] : call.keywords) {
        if (name == "sep" || name == "end") {
            const bool is_sep = name == "sep";
            std::optional<std::string> text;
            if (!value.is_none()) {
                TRY_ASSIGN(given, value_to_owned_string(ctx.heap, value));
                if (!given) {
                    TRY_ASSIGN(tn, py_type_name(ctx.heap, ctx.interpreter->types, value));
                    return fail(PyError::type_error(fmt::format("{} must be None or a string, not {}", name, tn)));
                }
                text = std::move(given);
            }
            // None keeps the default.
            (is_sep ? sep : end) = text ? std::move(*text) : std::string(1, is_sep ? ' ' : '\n');
        } else if (name == "file") {
            // file=None means the default target, as if the keyword had not been given.
            if (value.is_none()) file.reset();
            else file = value;
        } else if (name == "flush") {
            TRY_ASSIGN(t, py_is_true(ctx, value));
            flush = t;
        } else {
            return fail(PyError::type_error(fmt::format("'{}' is an invalid keyword argument for print()", name)));
        }
    }
    // Stream 1 is the fallback when the heap has no sys module or sys has no stdout. Otherwise
    // sys.stdout is looked up at each call, so a program that rebinds it redirects print.
    Value target = intern_static_definition(StaticDefinition::of_stream(1));
    if (file) {
        target = *file;
    } else if (auto sys = ctx.heap.find_module("sys")) {
        TRY_ASSIGN(out, py_getattr_by_name(ctx, *sys, "stdout"));
        if (out) target = *out;
    }
    if (auto stream = stream_number(target)) {
        // Each piece goes out as it is made: a long str argument is written from where it
        // lies, never copied into one joined text.
        for (std::size_t i = 0; i < call.positional.size(); ++i) {
            // The separator goes before each item but the first: print(1, 2) writes "1", " ", "2"
            // and then end. If str() of a later item fails, the earlier pieces are already out.
            if (i) TRY_DO(python_write_stdio(ctx, *stream, sep));
            const Value item = call.positional[i];
            // Restricted to exact str, because a str subclass may define its own __str__ and has
            // to go through py_str.
            if (auto view = vm::is_exact_str(ctx.heap, item) ? exact_str_view(ctx.heap, item) : std::nullopt) {
                TRY_DO(python_write_stdio(ctx, *stream, *view));
            } else {
                TRY_ASSIGN(s, py_str(ctx, item));
                TRY_DO(python_write_stdio(ctx, *stream, s));
            }
        }
        TRY_DO(python_write_stdio(ctx, *stream, end));
        return Value::none();
    }
    // All items are converted before write is looked up, so a failing str() here leaves the target
    // untouched.
    std::string text;
    for (std::size_t i = 0; i < call.positional.size(); ++i) {
        if (i) text += sep;
        TRY_ASSIGN(s, py_str(ctx, call.positional[i]));
        text += s;
    }
    TRY_ASSIGN(write, py_getattr_by_name(ctx, target, "write"));
    if (!write) {
        TRY_ASSIGN(tn, py_type_name(ctx.heap, ctx.interpreter->types, target));
        return fail(PyError::exception("AttributeError", fmt::format("'{}' object has no attribute 'write'", tn)));
    }
    NativeCallScope scope(ctx);
    RuntimeContext& c = scope.context;
    // The write attribute may be a bound method made for this lookup, so it is rooted while
    // strings are allocated and Python code runs.
    c.heap.push_root(*write);
    // Makes two calls even when the text is empty: print(file=f) calls write("") and then
    // write("\n").
    for (std::string* part : {&text, &end}) {
        TRY_ASSIGN(s, new_str(c.heap, *part, c.roots, meter_of(c)));
        Value args[1] = {s};
        TRY_DO(call_value(c, *write, args));
    }
    if (flush) {
        TRY_ASSIGN(f, py_getattr_by_name(c, target, "flush"));
        // A target without a flush attribute is accepted silently, whereas a missing write is an
        // AttributeError.
        if (f) TRY_DO(call_value(c, *f, {}));
    }
    return Value::none();
}

// Writes the prompt and reads nothing. It goes to stream 1 directly, without looking at
// sys.stdout, and a call with no argument writes nothing.
PyStatus builtin_input_prompt(RuntimeContext& ctx, const NativeCall& call) {
    if (call.positional.size() > 1) return fail(vm::builtin_arity_error("input", 0, 1, call.positional.size()));
    if (call.positional.empty()) return {};
    TRY_ASSIGN(prompt, py_str(ctx, call.positional[0]));
    return python_write_stdio(ctx, 1, prompt);
}

// Turns the argument of an exit into a status and an optional message, without writing or exiting.
// Failure is possible only in the last case, where str() of the code may raise.
PyResult<ExitRequest> exit_request_for_code(RuntimeContext& ctx, Value code) {
    if (code.is_absent() || code.is_none()) return ExitRequest{0, {}};
    // Keeps the low 32 bits, read as signed: 4294967299 (2**32 + 3) gives 3, and -1 stays -1.
    if (code.is_int()) return ExitRequest{std::int32_t(std::uint32_t(std::uint64_t(code.as_int()))), {}};
    if (code.is_bool()) return ExitRequest{code.as_bool() ? 1 : 0, {}};
    // The type must be exactly Int, so a big value of an int subclass falls through to the message
    // case.
    if (const HeapSlot* s = ctx.heap.get_if_object(code); s && s->type_id == type_id(BuiltinType::Int))
        if (auto* b = std::get_if<BigIntPayload>(&s->object)) {
            // The low 32 bits of the two's complement, as for a small int.
            mpz_t low;
            mpz_init(low);
            // The floor remainder is never negative, which gives the two's complement bits for
            // negative numbers too: -(2**70) - 1 leaves 0xFFFFFFFF, status -1. mpz_get_ui ignores
            // the sign, so a truncating remainder would give 1 instead.
            mpz_fdiv_r_2exp(low, b->value->get(), 32);
            auto status = std::int32_t(std::uint32_t(mpz_get_ui(low)));
            mpz_clear(low);
            return ExitRequest{status, {}};
        }
    // Any other code is a message: its str() goes to standard error and the status is 1.
    TRY_ASSIGN(text, py_str(ctx, code));
    return ExitRequest{1, std::move(text)};
}

// Returns an error on every path: wrong arity, a failed str(), a failed write, or the exit itself.
PyError builtin_exit(RuntimeContext& ctx, const NativeCall& call) {
    if (call.positional.size() > 1) return vm::builtin_arity_error("exit", 0, 1, call.positional.size());
    // exit() is treated as exit(None), which gives status 0 and no message.
    auto request = exit_request_for_code(ctx, call.positional.empty() ? Value::none() : call.positional[0]);
    if (!request) return std::move(request.error());
    if (request->message) {
        // The newline is added here, as the request holds the bare text. A failed write replaces
        // the exit, so its error is what the caller sees.
        auto w = python_write_stdio(ctx, 2, *request->message + "\n");
        if (!w) return std::move(w.error());
    }
    return PyError::exit(request->status);
}

// Takes source text as far as a syntax tree: limits and charges first, then tokens, then the
// parser. Making code objects is left to the caller. The builtin name appears in messages and also
// switches on the trimming for eval.
PyResult<PyModuleTree> compile_exec_source(RuntimeContext& ctx, std::string_view builtin, Value source,
                                           std::string_view filename) {
    // Only str passes here; builtin_compile decodes bytes before it calls.
    TRY_ASSIGN(text, value_to_owned_string(ctx.heap, source));
    if (!text) return fail(PyError::type_error(fmt::format("{}() arg 1 must be a string, bytes or code object", builtin)));
    std::string_view src = *text;
    // A syntax error is the program's to catch.
    auto syntax_error = [&](const SyntaxError& e) {
        return fail(raise_syntax_error(*ctx.interpreter, meter_of(ctx), e.message, filename, e.span.line,
                                       e.span.column, src));
    };
    // Leading blanks would count as indentation in a module, so eval("  1+1") is tokenised as
    // "1+1". Columns in errors are then counted in the trimmed text, which is also the text given
    // to the SyntaxError.
    if (builtin == "eval") {
        while (!src.empty() && (src.front() == ' ' || src.front() == '\t')) src.remove_prefix(1);
    }
    // Checked before anything is charged or tokenised, so runaway nesting stops early.
    if (ctx.exec.frames.size() >= kMaxExecFrames)
        return fail(PyError::unsupported(fmt::format("maximum {} depth exceeded", builtin)));
    std::uint64_t bytes;
    if (__builtin_mul_overflow(std::uint64_t(src.size()), kSourceByteBytes, &bytes))
        return fail(PyError::unsupported(fmt::format("{} source is too large", builtin)));
    // A 100-byte source costs 300 units. The addition saturates, so a huge size cannot wrap round
    // to a small charge.
    TRY_DO(python_charge_work(meter_of(ctx), sat_add(std::uint64_t(src.size()), kSourceCallWork)));
    TRY_DO(charge_native(ctx, bytes));
    // The token list grows no further than the memory left could pay for.
    const ResourceMeter& meter = meter_of(ctx);
    // The inner min keeps the unsigned subtraction from wrapping when use already exceeds the
    // limit; room is then 0.
    const std::uint64_t room = meter.limits().memory - std::min(meter.limits().memory, meter.memory_current());
    const std::uint64_t max_tokens = room / kTokenBytes;
    auto tokens = py_tokenize(src, max_tokens);
    // The tokeniser reports this limit through the same error type as bad syntax, so it is told
    // apart by its message before the syntax error case below.
    if (!tokens && tokens.error().message == kTooManyTokens) {
        // Charges one token more than fits, so the meter itself normally reports the shortage:
        // with 1,000 bytes free the limit is 5 tokens, and 6 * 192 = 1,152 exceeds the room. The
        // error below covers the case where the charge still goes through.
        TRY_DO(charge_native(ctx, (max_tokens + 1) * kTokenBytes));
        return fail(PyError::resource(fmt::format("{} source is too large", builtin)));
    }
    if (!tokens) return syntax_error(tokens.error());
    std::uint64_t token_bytes;
    if (__builtin_mul_overflow(std::uint64_t(tokens->size()), kTokenBytes, &token_bytes))
        return fail(PyError::unsupported(fmt::format("{} source is too large", builtin)));
    // The tokens' real number is known only now; it is paid for before the parser starts on them.
    TRY_DO(charge_native(ctx, token_bytes));
    auto tree = py_parse_module(std::move(*tokens));
    if (!tree) return syntax_error(tree.error());
    return std::move(*tree);
}

// Derives the namespaces from the innermost frame. A frame without fast locals lends its real
// scope, so names bound by the executed code remain there; a frame with fast locals gets a
// separate namespace filled from its slots.
PyResult<FrameDescriptor> exec_default_namespaces(RuntimeContext& ctx) {
    ExecState& st = ctx.exec;
    if (st.frames.empty()) return fail(PyError::unsupported("exec and eval require running Python code"));
    const Frame& f = st.frames.back();
    if (!f.fast_locals) return FrameDescriptor{std::nullopt, f.scope, f.globals, Value::absent(), false, false};
    // Local slots are lent as a new namespace of their current values; assignments made by the
    // executed code stay there.
    std::vector<std::pair<Symbol, Value>> entries;
    if (f.code && f.code->local_names) {
        const auto& names = *f.code->local_names;
        // Unbound slots are left out: in a function where a is 1 and b is not yet assigned, the
        // namespace holds a alone. The second bound keeps the index inside the locals stack.
        for (std::size_t i = 0; i < names.size() && f.locals_base + i < st.locals.size(); ++i)
            if (st.locals[f.locals_base + i].is_present()) entries.emplace_back(names[i], st.locals[f.locals_base + i]);
    }
    std::optional<Value> parent;
    // A scope object of the frame becomes the parent of the new namespace; otherwise the namespace
    // has no parent.
    if (f.scope.is_object()) parent = f.scope;
    TRY_ASSIGN(ns, bind_locals(*ctx.interpreter, meter_of(ctx), parent, nullptr, {}, entries));
    ctx.heap.push_root(ns);
    return FrameDescriptor{std::nullopt, ns, f.globals, Value::absent(), false, false};
}

namespace {

// What compile() kept in a code object: the source text, its file name and whether it is one
// expression (mode 'eval').
struct CompiledSource {
    // Rooted by compiled_source, since it is used after further allocations.
    Value source;
    std::string filename;
    bool expression = false;
};

// The parts of a code object compile() made (an instance of types.CodeType); none for another
// value.
PyResult<std::optional<CompiledSource>> compiled_source(RuntimeContext& ctx, Value v) {
    auto types = ctx.heap.find_module("types");
    // builtin_compile imports types before it makes a code object, so without that module the
    // value cannot be one. Values that are not heap objects are ruled out here too.
    if (!types || !ctx.heap.get_if_object(v)) return std::optional<CompiledSource>();
    TRY_ASSIGN(cls, instance_class_value(ctx.heap, ctx.interpreter->types, v));
    if (!cls) return std::optional<CompiledSource>();
    TRY_ASSIGN(ns, module_submodule_slot(ctx.heap, *types, "types"));
    TRY_ASSIGN(code_class, namespace_get_str(ctx.heap, ns, "CodeType"));
    // The class must be CodeType itself; an instance of another class is handled as plain source.
    if (!code_class || *code_class != *cls) return std::optional<CompiledSource>();
    CompiledSource out;
    TRY_ASSIGN(source, py_getattr_by_name(ctx, v, "_source"));
    TRY_ASSIGN(filename, py_getattr_by_name(ctx, v, "co_filename"));
    TRY_ASSIGN(mode, py_getattr_by_name(ctx, v, "_mode"));
    // An object that lacks one of the three attributes is treated as not compiled, rather than
    // raising an error here.
    if (!source || !filename || !mode) return std::optional<CompiledSource>();
    out.source = *source;
    ctx.heap.push_root(out.source);
    TRY_ASSIGN(name, value_to_owned_string(ctx.heap, *filename));
    TRY_ASSIGN(mode_text, value_to_owned_string(ctx.heap, *mode));
    // A file name that is not a str falls back to the name used for plain source strings.
    out.filename = name.value_or("<string>");
    // Modes 'exec' and 'single' both leave this false and run as module code.
    out.expression = mode_text && *mode_text == "eval";
    return std::optional(std::move(out));
}

// The one expression of an eval source; SyntaxError "invalid syntax" for anything else.
PyResult<ExprId> single_expression(RuntimeContext& ctx, const PyModuleTree& tree, Value source,
                                   std::string_view filename) {
    // Accepts exactly one statement, and it must be an expression: "1+1" passes, while "x = 1" and
    // an empty source do not.
    auto body = tree.list(tree.body());
    if (body.size() == 1 && tree.stmt(body[0]).kind() == StmtKind::Expr)
        return std::get<Stmt::Expr>(tree.stmt(body[0]).node).value;
    TRY_ASSIGN(text, value_to_owned_string(ctx.heap, source));
    // The error points at the first statement, or at a default span when the source has none.
    const SourceSpan at = body.empty() ? SourceSpan{} : tree.stmt(body[0]).span;
    return fail(raise_syntax_error(*ctx.interpreter, meter_of(ctx), "invalid syntax", filename, at.line, at.column,
                                   text.value_or(std::string())));
}

// Compiles the source as a module, runs it and pushes None as the result of exec. An exit inside
// the source is passed up unchanged with nothing pushed.
PyResult<StepOutcome> run_exec(RuntimeContext& ctx, const NativeCall& call, const CodeRunner& run, Value source,
                               std::string_view filename) {
    TRY_ASSIGN(tree, compile_exec_source(ctx, "exec", source, filename));
    HeapCodeHost host(ctx.heap, meter_of(ctx));
    CodeObjectPtr code = compile_module(tree, host);
    // Errors met while making the code objects are collected in the host, not returned by
    // compile_module, so this check must come before the code is run.
    if (host.first_error) return fail(std::move(*host.first_error));
    TRY_ASSIGN(r, run_source(ctx, "exec", std::move(code), run, call));
    if (r.kind == StepOutcome::Exit) return r;
    // Module code may end by Halt or by Return; other outcomes cannot be continued from here and
    // become an error.
    if (r.kind != StepOutcome::Halt && r.kind != StepOutcome::Return)
        return fail(PyError::unsupported("exec source did not finish normally"));
    ctx.exec.values.push_back(Value::none());
    return StepOutcome::of(StepOutcome::Next);
}

// The counterpart of run_exec for one expression. keep_value is false when exec was given an
// 'eval' code object: the expression still runs, but None is pushed in place of its value.
PyResult<StepOutcome> run_eval(RuntimeContext& ctx, const NativeCall& call, const CodeRunner& run, Value source,
                               std::string_view filename, bool keep_value) {
    TRY_ASSIGN(tree, compile_exec_source(ctx, "eval", source, filename));
    // Checked before compiling, so a statement ends in a SyntaxError and no part of the source
    // runs.
    TRY_ASSIGN(expr, single_expression(ctx, tree, source, filename));
    HeapCodeHost host(ctx.heap, meter_of(ctx));
    CodeObjectPtr code = compile_eval_expression(tree, expr, host);
    if (host.first_error) return fail(std::move(*host.first_error));
    TRY_ASSIGN(r, run_source(ctx, "eval", std::move(code), run, call));
    if (r.kind == StepOutcome::Exit) return r;
    // Stricter than run_exec: the value of the expression arrives through Return, so Halt is not
    // accepted.
    if (r.kind != StepOutcome::Return) return fail(PyError::unsupported("eval source did not finish normally"));
    ctx.exec.values.push_back(keep_value ? r.value : Value::none());
    return StepOutcome::of(StepOutcome::Next);
}

}  // namespace

// The mode stored by compile() decides how a code object runs, not the builtin that was called.
// Another first argument goes on as source text, and compile_exec_source rejects it if it is not a
// str.
PyResult<StepOutcome> builtin_exec(RuntimeContext& ctx, const NativeCall& call, const CodeRunner& run) {
    if (call.positional.empty() || call.positional.size() > 3) return fail(vm::builtin_arity_error("exec", 1, 3, call.positional.size()));
    TRY_ASSIGN(compiled, compiled_source(ctx, call.positional[0]));
    if (compiled && compiled->expression) return run_eval(ctx, call, run, compiled->source, compiled->filename, false);
    if (compiled) return run_exec(ctx, call, run, compiled->source, compiled->filename);
    return run_exec(ctx, call, run, call.positional[0], "<string>");
}

PyResult<StepOutcome> builtin_eval(RuntimeContext& ctx, const NativeCall& call, const CodeRunner& run) {
    if (call.positional.empty() || call.positional.size() > 3) return fail(vm::builtin_arity_error("eval", 1, 3, call.positional.size()));
    TRY_ASSIGN(compiled, compiled_source(ctx, call.positional[0]));
    // A code object made with mode 'exec' or 'single' runs as a module, so eval of it yields None.
    if (compiled && !compiled->expression) return run_exec(ctx, call, run, compiled->source, compiled->filename);
    if (compiled) return run_eval(ctx, call, run, compiled->source, compiled->filename, true);
    return run_eval(ctx, call, run, call.positional[0], "<string>", true);
}

// Sorts the arguments into slots, validates them, checks the source by parsing it and returns an
// instance of types.CodeType that holds the source, the file name and the mode.
PyResult<Value> builtin_compile(RuntimeContext& ctx, const NativeCall& call) {
    // compile(source, filename, mode, flags=0, dont_inherit=False, optimize=-1): the flags only
    // steer what this compiler does anyway.
    static constexpr std::string_view kNames[] = {"source", "filename", "mode", "flags", "dont_inherit", "optimize"};
    if (call.positional.size() > 6)
        return fail(PyError::type_error(
            fmt::format("compile() takes at most 6 arguments ({} given)", call.positional.size() + call.keywords.size())));
    // Slot i belongs to kNames[i], so positional and keyword arguments meet in one array and the
    // order of the names must match the signature.
    std::array<std::optional<Value>, 6> given;
    for (std::size_t i = 0; i < call.positional.size(); ++i) given[i] = call.positional[i];
    for (const auto& [name, value] : call.keywords) {
        auto at = std::find(std::begin(kNames), std::end(kNames), name);
        // Accepted and ignored, though it is not among the named parameters.
        if (at == std::end(kNames) && name == "_feature_version") continue;
        if (at == std::end(kNames))
            return fail(PyError::type_error(fmt::format("compile() got an unexpected keyword argument '{}'", name)));
        const std::size_t i = std::size_t(at - std::begin(kNames));
        // The slot is already filled by position: compile(s, "f", "exec", mode="eval") fails with
        // mode at position 3.
        if (given[i])
            return fail(PyError::type_error(
                fmt::format("argument for compile() given by name ('{}') and position ({})", name, i + 1)));
        given[i] = value;
    }
    // The first three slots have no default; the checks below dereference them without testing
    // again.
    for (std::size_t i = 0; i < 3; ++i)
        if (!given[i])
            return fail(PyError::type_error(
                fmt::format("compile() missing required argument '{}' (pos {})", kNames[i], i + 1)));
    TRY_ASSIGN(filename, value_to_owned_string(ctx.heap, *given[1]));
    if (!filename) {
        TRY_ASSIGN(tn, py_type_name(ctx.heap, ctx.interpreter->types, *given[1]));
        return fail(PyError::type_error(
            fmt::format("compile() argument 'filename' must be str, bytes or os.PathLike, not {}", tn)));
    }
    TRY_ASSIGN(mode, value_to_owned_string(ctx.heap, *given[2]));
    if (!mode) {
        TRY_ASSIGN(tn, py_type_name(ctx.heap, ctx.interpreter->types, *given[2]));
        return fail(PyError::type_error(fmt::format("compile() argument 'mode' must be str, not {}", tn)));
    }
    if (*mode != "exec" && *mode != "eval" && *mode != "single")
        return fail(PyError::value_error("compile() mode must be 'exec', 'eval' or 'single'"));
    Value source = *given[0];
    TRY_ASSIGN(text, value_to_owned_string(ctx.heap, source));
    if (!text) {
        // bytes hold UTF-8 source.
        const HeapSlot* slot = ctx.heap.get_if_object(source);
        const auto* bytes = slot ? std::get_if<BytesPayload>(&slot->object) : nullptr;
        if (!bytes) return fail(PyError::type_error("compile() arg 1 must be a string, bytes or AST object"));
        TRY_ASSIGN(decoded, new_str(ctx.heap, bytes->bytes, ctx.roots, meter_of(ctx)));
        source = decoded;
    }
    // Decoded bytes exist only in this local until the code object holds them, so the source is
    // rooted before parsing and importing.
    ctx.heap.push_root(source);
    // The source is checked now, as a syntax error belongs to compile(); it is compiled again
    // when the code object runs.
    TRY_ASSIGN(tree, compile_exec_source(ctx, "compile", source, *filename));
    // Run for its error alone: the expression found is dropped, and source that is not one
    // expression fails here instead of at run time.
    if (*mode == "eval") TRY_DO(single_expression(ctx, tree, source, *filename));
    // Importing types also loads the module that compiled_source looks for when the code object is
    // later given to exec or eval.
    TRY_ASSIGN(types, vm::import_module_value(ctx, "types"));
    ctx.heap.push_root(types);
    TRY_ASSIGN(code_class, py_getattr_by_name(ctx, types, "CodeType"));
    if (!code_class) return fail(PyError::runtime_error("types.CodeType is missing"));
    TRY_ASSIGN(name_value, new_str(ctx.heap, *filename, ctx.roots, meter_of(ctx)));
    ctx.heap.push_root(name_value);
    // These three values are what compiled_source later reads back as _source, co_filename and
    // _mode.
    Value args[3] = {source, name_value, *given[2]};
    return call_value(ctx, *code_class, args);
}

}  // namespace tw::py
