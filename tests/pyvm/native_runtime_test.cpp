// A native module `_rtops` whose functions drive the operations of the native runtime, and
// programs that call it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "kernel/scheduler.h"
#include "pyvm/program_fixture.h"
#include "python/front/definitions.h"
#include "python/heap/heap.h"
#include "python/objects/descriptors.h"
#include "python/vm/call.h"
#include "python/vm/host_bridges.h"
#include "python/vm/runtime_context.h"
#include "python/vm/services.h"

namespace tw::py {
namespace {

using Args = NativeCall;

// Maps an optional position to a Python value: an empty optional becomes None, so a program can
// tell "not found" from position 0. The unsigned number is cast to the signed 64-bit integer that
// Value::from_int takes.
PyResult<Value> int_or_none(std::optional<std::uint64_t> v) {
    return v ? Value::from_int(std::int64_t(*v)) : Value::none();
}
// Reads argument i as an unsigned count, index or time. A negative Python int wraps to a very
// large number in the cast, and an absent argument makes at() throw std::out_of_range rather than
// return a PyError.
std::uint64_t arg_u64(const Args& a, std::size_t i) { return std::uint64_t(a.positional.at(i).as_int()); }

// Turns key/value pairs into a Python list of 2-tuples and keeps the order of the vector, so the
// printed result also shows the dict order. Shared by the functions that hand dict contents back
// to a program.
PyResult<Value> pairs_to_list(NativeRuntime& rt, const std::vector<ValuePair>& pairs) {
    std::vector<Value> items;
    for (const auto& [k, v] : pairs) {
        auto t = rt.new_tuple({k, v});
        // The failed result is returned as it is, so the caller sees the error of the first tuple
        // that could not be made, and the items gathered so far are dropped.
        if (!t) return t;
        items.push_back(*t);
    }
    return rt.new_list(std::move(items));
}

// Evaluates expr once and either returns its error from the enclosing function or lambda, or
// declares var with the moved-out value. It expands to several statements and also declares var_r,
// so it needs a braced block, and one scope cannot use the same var twice. Inside a lambda the
// return leaves just that lambda, whose return type must accept std::unexpected.
#define UNWRAP(var, expr)                              \
    auto var##_r = (expr);                             \
    if (!var##_r) return std::unexpected(std::move(var##_r.error())); \
    auto var = std::move(*var##_r)
// The form for calls whose result carries nothing to keep. ok_r lives inside the if statement, so
// the macro can be used many times in one scope. An else written straight after it would bind to
// the hidden if.
#define CHECK_OK(expr) \
    if (auto ok_r = (expr); !ok_r) return std::unexpected(std::move(ok_r.error()))

// The function table of the module: each entry pairs a Python-visible name with a captureless
// lambda that unpacks positional arguments, makes the runtime calls and converts the result back.
// A runtime error is passed on unchanged as the PyResult error, which is what lets the programs
// catch it as a Python exception.
const NativeFunction kFunctions[] = {
    {"_rtops", "category", [](NativeRuntime& rt, Args a) -> PyResult<Value> {
         // The category goes out as its plain number, so the cases pin the numeric values of the
         // enumeration. 3 and 2**70 both give 2, while True gives 1: big and small integers share
         // a category, and bool has its own.
         UNWRAP(c, rt.value_category(a.positional.at(0)));
         return Value::from_int(std::int64_t(c));
     }},
    {"_rtops", "oid", [](NativeRuntime& rt, Args a) -> PyResult<Value> {
         // Values without an object identity give None. The cases expect that for 'short' and for
         // 5, and a positive number for a list.
         auto id = rt.object_id(a.positional.at(0));
         return id ? Value::from_int(*id) : Value::none();
     }},
    {"_rtops", "same", [](NativeRuntime& rt, Args a) -> PyResult<Value> {
         // Strings with equal text count as identical here, but two separate lists [1] and [1] do
         // not. The same list object compared with itself does.
         return Value::from_bool(rt.is_identical(a.positional.at(0), a.positional.at(1)));
     }},
    {"_rtops", "i64", [](NativeRuntime& rt, Args a) -> PyResult<Value> {
         // An empty result means the value has no 64-bit integer form: True converts to 1, while
         // 2**70, 1.5 and '7' all give None instead of raising an error.
         auto v = rt.to_i64(a.positional.at(0));
         return v ? Value::from_int(*v) : Value::none();
     }},
    {"_rtops", "pop", [](NativeRuntime& rt, Args a) -> PyResult<Value> {
         // The error of the runtime goes straight through, so popping from an empty list reaches
         // the program as IndexError "pop index out of range".
         return rt.list_pop(a.positional.at(0), arg_u64(a, 1));
     }},
    {"_rtops", "insert", [](NativeRuntime& rt, Args a) -> PyResult<Value> {
         // An index past the end appends: inserting 4 at 99 into [2, 3] gives [2, 3, 4]. Inserting
         // at 0 shifts everything up by one.
         CHECK_OK(rt.list_insert(a.positional.at(0), arg_u64(a, 1), a.positional.at(2)));
         return Value::none();
     }},
    {"_rtops", "index", [](NativeRuntime& rt, Args a) -> PyResult<Value> {
         // The last two arguments bound the search, and an end beyond the length is accepted. In
         // [0, 2, 3, 4], looking for 0 from position 1 to 99 gives None, because the sole 0 sits
         // before the start.
         UNWRAP(i, rt.list_index(a.positional.at(0), a.positional.at(1), arg_u64(a, 2), arg_u64(a, 3)));
         return int_or_none(i);
     }},
    {"_rtops", "relist", [](NativeRuntime& rt, Args a) -> PyResult<Value> {
         // The new contents are copied out of the tuple in argument 1 before the list is touched,
         // so a failed conversion leaves the list as it was.
         UNWRAP(items, rt.tuple_to_vec(a.positional.at(1)));
         CHECK_OK(rt.list_replace(a.positional.at(0), std::move(items)));
         return Value::none();
     }},
    {"_rtops", "items", [](NativeRuntime& rt, Args a) -> PyResult<Value> {
         UNWRAP(pairs, rt.dict_items(a.positional.at(0)));
         return pairs_to_list(rt, pairs);
     }},
    {"_rtops", "get", [](NativeRuntime& rt, Args a) -> PyResult<Value> {
         // An absent key and a key whose stored value is None both come back as None, so a program
         // that must tell them apart has to look at the items.
         UNWRAP(v, rt.dict_get(a.positional.at(0), a.positional.at(1)));
         return v.value_or(Value::none());
     }},
    {"_rtops", "remove", [](NativeRuntime& rt, Args a) -> PyResult<Value> {
         // Gives the value that was removed, or None when the key was not there. The case removes
         // 'a' twice and expects 3 and then None.
         UNWRAP(v, rt.dict_remove(a.positional.at(0), a.positional.at(1)));
         return v.value_or(Value::none());
     }},
    {"_rtops", "last", [](NativeRuntime& rt, Args a) -> PyResult<Value> {
         // Overwriting an existing key does not move it: after 'a' is set again and 'c' is added,
         // the last key is 'c' and 'a' is still first.
         UNWRAP(v, rt.dict_last_key(a.positional.at(0)));
         return v.value_or(Value::none());
     }},
    // vars(x) replaced by the items of a dict, through the attribute mapping.
    {"_rtops", "revars", [](NativeRuntime& rt, Args a) -> PyResult<Value> {
         UNWRAP(mapping, rt.attribute_dict(a.positional.at(0)));
         // A value without an attribute mapping gives None before argument 1 is read.
         if (!mapping) return Value::none();
         UNWRAP(pairs, rt.dict_items(a.positional.at(1)));
         // This replaces the whole mapping rather than merging into it: after revars(m, {'only':
         // 1}) the module's old name x is gone and m.x raises AttributeError.
         CHECK_OK(rt.dict_update(*mapping, std::move(pairs)));
         // The items are read again from the mapping, not taken from pairs, so the returned list
         // shows what was really stored.
         UNWRAP(items, rt.dict_items(*mapping));
         return pairs_to_list(rt, items);
     }},
    {"_rtops", "setitem", [](NativeRuntime& rt, Args a) -> PyResult<Value> {
         // When the dict is a module namespace, a key that is not a string is refused:
         // setitem(vars(m), 1, 2) raises TypeError "namespace keys must be str, not int".
         CHECK_OK(rt.dict_set(a.positional.at(0), a.positional.at(1), a.positional.at(2)));
         return Value::none();
     }},
    {"_rtops", "sadd", [](NativeRuntime& rt, Args a) -> PyResult<Value> {
         // The flag tells whether the set changed: adding 2 to {1} gives True, and adding 1 again
         // gives False. A frozenset is refused with a RuntimeError instead of a False.
         UNWRAP(added, rt.set_add(a.positional.at(0), a.positional.at(1)));
         return Value::from_bool(added);
     }},
    {"_rtops", "sdiscard", [](NativeRuntime& rt, Args a) -> PyResult<Value> {
         // Discarding a value that is not in the set gives False and no error, as set.discard does
         // in Python without a flag.
         UNWRAP(removed, rt.set_discard(a.positional.at(0), a.positional.at(1)));
         return Value::from_bool(removed);
     }},
    {"_rtops", "frozen", [](NativeRuntime& rt, Args a) -> PyResult<Value> {
         UNWRAP(f, rt.set_is_frozen(a.positional.at(0)));
         return Value::from_bool(f);
     }},
    {"_rtops", "order", [](NativeRuntime& rt, Args a) -> PyResult<Value> {
         // The sign of the answer gives the order: 1 against 2 is -1, equal values are 0, and 'b'
         // against 'a' is 1.
         UNWRAP(o, rt.compare_order(a.positional.at(0), a.positional.at(1)));
         return Value::from_int(o);
     }},
    {"_rtops", "onew", [](NativeRuntime& rt, Args a) -> PyResult<Value> {
         // The optional second argument says whether constructor arguments were given. The size
         // test must come first, since operator[] does no bounds check. With True, class A fails
         // with "A() takes no arguments", but class B passes because it defines an __init__ that
         // takes one.
         return rt.object_new(a.positional.at(0), a.positional.size() > 1 && a.positional[1].as_bool());
     }},
    {"_rtops", "intstr", [](NativeRuntime& rt, Args a) -> PyResult<Value> {
         // The text goes through to_string first, and an empty text stands in when there is none.
         // Thirty digits come back as an exact big integer, and '4x' raises ValueError "invalid
         // integer".
         UNWRAP(text, rt.to_string(a.positional.at(0)));
         return rt.int_from_str(text.value_or(""));
     }},
    {"_rtops", "bytes_of", [](NativeRuntime& rt, Args a) -> PyResult<Value> {
         // Works on bytearray objects alone: a plain bytes value such as b'no' raises RuntimeError
         // "bytearray handle changed object kind".
         UNWRAP(b, rt.bytearray_bytes(a.positional.at(0)));
         return rt.new_bytes(std::move(b));
     }},
    {"_rtops", "assign", [](NativeRuntime& rt, Args a) -> PyResult<Value> {
         // Copies the source out as bytes before the target changes, then replaces the whole
         // contents: b'abc' assigned b'xy' ends up as bytearray(b'xy').
         UNWRAP(b, rt.to_bytes(a.positional.at(1)));
         CHECK_OK(rt.bytearray_assign(a.positional.at(0), b.value_or("")));
         return Value::none();
     }},
    {"_rtops", "raise_", [](NativeRuntime& rt, Args a) -> PyResult<Value> {
         UNWRAP(name, rt.to_string(a.positional.at(0)));
         std::string text = name.value_or("");
         // The requested name is matched against this fixed list, and the matching entry itself is
         // passed on. Its static storage keeps that string alive after the call ends.
         static const std::string kNames[] = {"KeyError", "ValueError", "StopIteration"};
         for (const std::string& n : kNames)
             if (n == text) {
                 // The arguments after the name become the arguments of the exception, so
                 // raise_('KeyError', 'k') is caught as KeyError('k').
                 CHECK_OK(rt.set_pending_exception(n, {a.positional.begin() + 1, a.positional.end()}));
                 // The error value names no exception of its own; it reports that one is pending.
                 // The exception must therefore be set before this return.
                 return std::unexpected(PyError::raised());
             }
         // A name outside the list raises nothing and gives None.
         return Value::none();
     }},
    {"_rtops", "parts", [](NativeRuntime& rt, Args a) -> PyResult<Value> {
         // Splits an exception into its type name and its arguments: KeyError('k') gives
         // ('KeyError', ('k',)). A value that is no exception, such as 5, has no parts and gives
         // None.
         UNWRAP(p, rt.exception_parts(a.positional.at(0)));
         if (!p) return Value::none();
         UNWRAP(name, rt.new_str(p->first));
         UNWRAP(args, rt.new_tuple(p->second));
         return rt.new_tuple({name, args});
     }},
    {"_rtops", "modules", [](NativeRuntime& rt, Args) -> PyResult<Value> {
         UNWRAP(d, rt.sys_modules());
         UNWRAP(pairs, rt.dict_items(d));
         std::vector<Value> keys;
         // The keys keep the order of the module dict, so the expected list shows the order of
         // registration: __main__, _rtops, then the imported m.
         for (const auto& p : pairs) keys.push_back(p.first);
         return rt.new_list(std::move(keys));
     }},
    {"_rtops", "setmod", [](NativeRuntime& rt, Args a) -> PyResult<Value> {
         UNWRAP(name, rt.to_string(a.positional.at(0)));
         // The value must be a module: setmod('x', 5) raises TypeError. A module stored under
         // another name is then found by a plain import statement, which gives the same object.
         CHECK_OK(rt.set_module(name.value_or(""), a.positional.at(1)));
         return Value::none();
     }},
    {"_rtops", "rmmod", [](NativeRuntime& rt, Args a) -> PyResult<Value> {
         UNWRAP(name, rt.to_string(a.positional.at(0)));
         // Tells whether the name was registered, so removing 'alias' twice gives True and then
         // False.
         return Value::from_bool(rt.remove_module(name.value_or("")));
     }},
    {"_rtops", "path", [](NativeRuntime& rt, Args) -> PyResult<Value> { return rt.search_path_list(); }},
    {"_rtops", "imp", [](NativeRuntime& rt, Args a) -> PyResult<Value> {
         UNWRAP(name, rt.to_string(a.positional.at(0)));
         // Goes through the import machinery, unlike newmod and execmod below, which split the
         // same work into making the module and running its source.
         return rt.import_module(name.value_or(""));
     }},
    {"_rtops", "newmod", [](NativeRuntime& rt, Args a) -> PyResult<Value> {
         UNWRAP(name, rt.to_string(a.positional.at(0)));
         UNWRAP(origin, rt.to_string(a.positional.at(1)));
         // Makes the module without running any code. The case for 'pkg.mod' expects __package__
         // to be 'pkg', the part before the last dot, __file__ to be the origin, and __loader__ to
         // be None.
         return rt.new_module(name.value_or(""), origin.value_or(""), Value::none(), Value::none());
     }},
    {"_rtops", "execmod", [](NativeRuntime& rt, Args a) -> PyResult<Value> {
         UNWRAP(path, rt.to_string(a.positional.at(1)));
         // Runs the source at the path inside the module that was passed in, so names it assigns
         // appear there: after /work/body.py has run, n.y is 2.
         CHECK_OK(rt.exec_module(a.positional.at(0), path.value_or("")));
         return Value::none();
     }},
    {"_rtops", "read_text", [](NativeRuntime& rt, Args a) -> PyResult<Value> {
         UNWRAP(path, rt.to_string(a.positional.at(0)));
         // Reads from the machine directly instead of through rt.vfs(), so this tests the
         // conversion of machine file errors: a path that does not exist becomes FileNotFoundError
         // and a directory becomes IsADirectoryError.
         UNWRAP(text, vfs_read_text(rt.context().machine, path.value_or("")));
         return rt.new_str(std::move(text));
     }},
    {"_rtops", "sleep_until", [](NativeRuntime& rt, Args a) -> PyResult<Value> {
         // The timer takes an absolute time on the machine clock in nanoseconds, the same scale as
         // now(), not a duration.
         std::vector<WaitReason> waits{WaitReason::timer(arg_u64(a, 0))};
         // The effect depends on who runs the program. Outside the scheduler the clock jumps to
         // the deadline, and a deadline already past leaves it alone. Under the scheduler the
         // program parks until the timer fires. Inside the body of a module being imported the
         // wait is refused with RuntimeError.
         CHECK_OK(rt.wait_resources(std::move(waits)));
         return Value::none();
     }},
    {"_rtops", "now", [](NativeRuntime& rt, Args) -> PyResult<Value> {
         return Value::from_int(std::int64_t(rt.context().machine.clock.now_ns()));
     }},
    {"_rtops", "new_ba", [](NativeRuntime& rt, Args a) -> PyResult<Value> {
         UNWRAP(b, rt.to_bytes(a.positional.at(0)));
         return rt.new_bytearray(b.value_or(""));
     }},
    {"_rtops", "cmp", [](NativeRuntime& rt, Args a) -> PyResult<Value> {
         // The first argument is the operator code, narrowed to eight bits. None means the
         // comparison has no built-in answer, as for a list against a tuple or {1} against {1, 2}
         // with code 2.
         UNWRAP(r, rt.compare(std::uint8_t(a.positional.at(0).as_int()), a.positional.at(1), a.positional.at(2)));
         return r ? Value::from_bool(*r) : Value::none();
     }},
    {"_rtops", "deep", [](NativeRuntime& rt, Args a) -> PyResult<Value> {
         // Gives -1, 0 or 1 when the built-in contents decide the order. None comes back when they
         // cannot: for instances of C, for 'a' against 1, and for 1 against NaN. In [1, 'x']
         // against [2, 'y'] the first items already decide, so the answer is -1.
         UNWRAP(r, rt.deep_compare(a.positional.at(0), a.positional.at(1)));
         return r ? Value::from_int(*r) : Value::none();
     }},
    {"_rtops", "rev", [](NativeRuntime& rt, Args a) -> PyResult<Value> { return rt.reversed(a.positional.at(0)); }},
    {"_rtops", "clsattr", [](NativeRuntime& rt, Args a) -> PyResult<Value> {
         // The second argument selects the piece of class data: the cases expect the name for 0,
         // the module for 1, the tuple of bases for 2 and the method resolution order for 3. A
         // value that is not a class gives None.
         UNWRAP(v, rt.class_attribute(a.positional.at(0), std::uint8_t(a.positional.at(1).as_int())));
         return v.value_or(Value::none());
     }},
    {"_rtops", "tnew", [](NativeRuntime& rt, Args a) -> PyResult<Value> {
         // Repacks the arguments behind the class as a call of their own, so tnew(int, '5') passes
         // '5' alone and gives 5.
         NativeCall rest{{a.positional.begin() + 1, a.positional.end()}, {}};
         return rt.type_new(6, a.positional.at(0), std::move(rest));
     }},
    {"_rtops", "sreplace", [](NativeRuntime& rt, Args a) -> PyResult<Value> {
         UNWRAP(items, rt.list_to_vec(a.positional.at(1)));
         // Duplicates collapse as the set is refilled: [4, 4, 5] gives {4, 5}. A frozenset is
         // refused, so its contents stay fixed.
         CHECK_OK(rt.set_replace(a.positional.at(0), std::move(items)));
         return Value::none();
     }},
    {"_rtops", "ddcopy", [](NativeRuntime& rt, Args a) -> PyResult<Value> {
         // Builds a defaultdict with the given factory and one item, copies it and reports on the
         // copy. The case expects (1, 9, False): one item, the same category number that {} gives,
         // and an object distinct from the source.
         UNWRAP(dd, rt.new_defaultdict(a.positional.at(0)));
         CHECK_OK(rt.dict_set(dd, Value::from_int(1), Value::from_int(2)));
         UNWRAP(copy, rt.dict_copy(dd));
         UNWRAP(items, rt.dict_items(copy));
         UNWRAP(cat, rt.value_category(copy));
         return rt.new_tuple({Value::from_int(std::int64_t(items.size())), Value::from_int(std::int64_t(cat)),
                              Value::from_bool(rt.is_identical(copy, dd))});
     }},
    {"_rtops", "alias_args", [](NativeRuntime& rt, Args a) -> PyResult<Value> {
         UNWRAP(alias, rt.new_generic_alias(a.positional.at(0), a.positional.at(1)));
         return alias;
     }},
    {"_rtops", "params", [](NativeRuntime& rt, Args a) -> PyResult<Value> {
         // A value without a signature, such as 5, gives None. For a bound method the first
         // parameter is left out, so K().m shows just x, while a method declared with *args keeps
         // args. A method with no parameters at all raises ValueError, since it has no place for
         // the instance.
         UNWRAP(ps, rt.signature_parameters(a.positional.at(0)));
         if (!ps) return Value::none();
         std::vector<Value> out;
         for (const ParameterRecord& p : *ps) {
             UNWRAP(name, rt.new_str(p.name));
             // Each tuple holds the name, the kind as a number and the default. A parameter
             // without a default shows None, which looks the same as a default of None.
             UNWRAP(t, rt.new_tuple({name, Value::from_int(p.kind), p.default_value.value_or(Value::none())}));
             out.push_back(t);
         }
         return rt.new_list(std::move(out));
     }},
    {"_rtops", "flags", [](NativeRuntime& rt, Args a) -> PyResult<Value> {
         // The two flags come back in the order of the pair: the case expects (True, False) for
         // the generator function g and (False, False) for the plain function f. A value that is
         // no function gives None.
         auto f = rt.function_flags(a.positional.at(0));
         if (!f) return Value::none();
         return rt.new_tuple({Value::from_bool(f->first), Value::from_bool(f->second)});
     }},
    {"_rtops", "op", [](NativeRuntime& rt, Args a) -> PyResult<Value> {
         // Two codes pick the operator, and the rest of the argument list is passed as a view
         // without a copy; it stays valid because a is owned by this call. op(1, 0, 2, 3) works on
         // 2 and 3 and gives 5, while op(1, 0, 1) has one operand left and fails with the wrong
         // arity.
         return rt.apply_operator(std::uint8_t(a.positional.at(0).as_int()), std::uint8_t(a.positional.at(1).as_int()),
                                  std::span<const Value>(a.positional).subspan(2));
     }},
    {"_rtops", "kill", [](NativeRuntime& rt, Args a) -> PyResult<Value> {
         // Takes the process number and then the signal number. An unknown process, 4242 in the
         // case, raises ProcessLookupError.
         CHECK_OK(rt.kill(std::uint32_t(a.positional.at(0).as_int()), std::uint32_t(a.positional.at(1).as_int())));
         return Value::none();
     }},
    {"_rtops", "where", [](NativeRuntime& rt, Args a) -> PyResult<Value> {
         auto loc = rt.caller_location(std::uint64_t(a.positional.at(0).as_int()));
         auto mod = rt.frame_module_name(std::uint64_t(a.positional.at(0).as_int()));
         if (!loc) return Value::none();
         UNWRAP(file, rt.new_str(loc->first));
         return rt.new_tuple({file, Value::from_int(loc->second), mod.value_or(Value::none())});
     }},
    {"_rtops", "parser", [](NativeRuntime& rt, Args a) -> PyResult<Value> {
         UNWRAP(prog, rt.to_string(a.positional.at(0)));
         // The mere presence of a second argument sets the last flag, whatever its value. addcmd
         // sets the same flag for the parsers of its commands, and a parser made that way refuses
         // subparsers of its own.
         return rt.new_argparse_parser(prog.value_or(""), std::nullopt, true, a.positional.size() > 1);
     }},
    {"_rtops", "addarg", [](NativeRuntime& rt, Args a) -> PyResult<Value> {
         UNWRAP(name, rt.to_string(a.positional.at(1)));
         ArgumentSpec spec;
         // The one name serves both as the argument's spelling and as its destination, so each
         // call adds one plain argument.
         spec.names = {name.value_or("")};
         spec.dest = name.value_or("");
         CHECK_OK(rt.argparse_add_argument(a.positional.at(0), std::move(spec)));
         return Value::none();
     }},
    {"_rtops", "subs", [](NativeRuntime& rt, Args a) -> PyResult<Value> {
         // Must come before addcmd, which otherwise raises ValueError "add_subparsers() must be
         // called first". A second call on the same parser is an error too.
         CHECK_OK(rt.argparse_add_subparsers(a.positional.at(0), SubparsersSpec{}));
         return Value::none();
     }},
    {"_rtops", "addcmd", [](NativeRuntime& rt, Args a) -> PyResult<Value> {
         UNWRAP(name, rt.to_string(a.positional.at(1)));
         // The command's own parser is created first and then attached under the name, so a
         // refused name still costs a parser object.
         UNWRAP(sub, rt.new_argparse_parser(name.value_or(""), std::nullopt, true, true));
         // The count is the number of commands after the addition, 1 and then 2 in the case.
         // Adding 'a' a second time raises "conflicting subparser: a" and does not count.
         UNWRAP(count, rt.argparse_add_parser(a.positional.at(0), SubcommandSpec{name.value_or(""), std::nullopt, sub}));
         return Value::from_int(std::int64_t(count));
     }},
    {"_rtops", "snapshot", [](NativeRuntime& rt, Args a) -> PyResult<Value> {
         // The meter is read just before and just after the snapshot, so the difference is what
         // the snapshot alone charged.
         const std::uint64_t before = rt.meter().memory_current();
         UNWRAP(r, rt.argparse_snapshot(a.positional.at(0)));
         // Taken before the result tuple is built, so the tuple cannot add to the figure. The case
         // expects (3, 2, 580): three arguments, two commands and 580 bytes charged, so a change
         // to how snapshots are charged shows up here.
         const std::int64_t charged = std::int64_t(rt.meter().memory_current() - before);
         return rt.new_tuple({Value::from_int(std::int64_t(r.arguments.size())),
                              Value::from_int(r.subparsers ? std::int64_t(r.subparsers->commands.size()) : 0),
                              Value::from_int(charged)});
     }},
    {"_rtops", "rctx", [](NativeRuntime& rt, Args a) -> PyResult<Value> {
         // Sends an exception class on a round trip: class to name, name to raises context,
         // context back to name, and name back to class. The "?" stands in when the value is no
         // known exception type.
         auto name = rt.exception_type_index(a.positional.at(0));
         UNWRAP(ctx, rt.new_raises_context(name.value_or("?")));
         UNWRAP(back, rt.raises_context(ctx));
         UNWRAP(text, rt.new_str(back));
         // 99 marks "no native object kind", so it cannot be mistaken for the expected 3. The
         // identity test on the next line demands the very same class object, not just an equal
         // name.
         return rt.new_tuple({text, Value::from_int(rt.native_object_kind(ctx).value_or(99)),
                              Value::from_bool(rt.is_identical(rt.exception_type_value(back), a.positional.at(0)))});
     }},
    {"_rtops", "rx", [](NativeRuntime& rt, Args a) -> PyResult<Value> {
         UNWRAP(text, rt.to_string(a.positional.at(0)));
         // The second argument is stored with the pattern and read back through pattern.second,
         // which is why the expected tuple has 2 in second place.
         UNWRAP(regex, rt.new_regex(text.value_or(""), 2));
         // The match record is filled in by hand, and no search takes place. This tests how the
         // runtime stores and returns a match, apart from the regex engine.
         MatchRecord m;
         m.subject = a.positional.at(0);
         m.regex = regex;
         m.texts = text.value_or("");
         // Two groups are made but just group 0 is filled in; group 1 keeps its initial state.
         m.groups.assign(2);
         // Group 0 covers the whole text in both pairs of offsets: for 'a+b' the record is {0, 3,
         // 0, 3}. The sizes must be read before m is moved into new_match.
         m.groups[0] = MatchGroup{0, m.texts.size(), 0, std::uint32_t(m.texts.size())};
         UNWRAP(match, rt.new_match(std::move(m)));
         UNWRAP(record, rt.match_record(match));
         UNWRAP(pattern, rt.regex_pattern(regex));
         UNWRAP(p, rt.new_str(pattern.first));
         // The record is tested before it is dereferenced, so an absent record prints False
         // instead of crashing. The match must refer to the same regex object it was made with.
         // The last two numbers are the native kinds, 0 for the regex and 1 for the match, with 99
         // for none.
         return rt.new_tuple({p, Value::from_int(pattern.second), Value::from_bool(record && rt.is_identical(record->regex, regex)),
                              Value::from_int(rt.native_object_kind(regex).value_or(99)),
                              Value::from_int(rt.native_object_kind(match).value_or(99))});
     }},
    {"_rtops", "iters", [](NativeRuntime& rt, Args a) -> PyResult<Value> {
         // For [4, 5] this consumes the 4, which is the first entry of the result.
         UNWRAP(it, rt.get_iterator(a.positional.at(0)));
         UNWRAP(first, rt.iterator_next(it));
         UNWRAP(values, rt.new_value_iterator({Value::from_int(7)}));
         // Starts at 5 with a step of 2, so the two reads below give 5 and 7. The reads advance
         // the iterator, so their order matters.
         UNWRAP(count, rt.new_count_iterator(5, 2));
         UNWRAP(c1, rt.iterator_next(count));
         UNWRAP(c2, rt.iterator_next(count));
         UNWRAP(v1, rt.iterator_next(values));
         // The iterator holds the single value 7, so this second read finds it exhausted. That is
         // an empty optional, not an error, and it is reported as False.
         UNWRAP(v2, rt.iterator_next(values));
         // iterator_kind and iterator_state are reduced to whether they hold an answer: present
         // for the iterator, absent for the list it came from. The last entry asks about the
         // second argument and is True for an instance of C and False for 3.
         return rt.new_tuple({first.value_or(Value::none()), Value::from_bool(rt.iterator_kind(it)),
                              Value::from_bool(rt.iterator_kind(a.positional.at(0))), Value::from_bool(rt.iterator_state(count)),
                              c1.value_or(Value::none()), c2.value_or(Value::none()), v1.value_or(Value::none()),
                              Value::from_bool(v2.has_value()), Value::from_bool(rt.has_builtin_payload(a.positional.at(1)))});
     }},
    {"_rtops", "prog", [](NativeRuntime& rt, Args) -> PyResult<Value> { return rt.new_str(rt.program_name()); }},
    {"_rtops", "typename", [](NativeRuntime& rt, Args a) -> PyResult<Value> {
         // The name is that of the value's type, so an instance of K gives 'K' and 3 gives 'int'.
         return rt.new_str(rt.type_name(a.positional.at(0)));
     }},
    // Charges inside a nested scope: given back when the callback ends.
    {"_rtops", "nested_charge", [](NativeRuntime& rt, Args) -> PyResult<Value> {
         // Baseline for both differences below, taken before the nested scope opens.
         const std::uint64_t before = rt.meter().memory_current();
         // The callback returns the meter reading while its charge still stands. It captures
         // nothing and gets no user data, so the reading has to travel back as the result.
         UNWRAP(inner, rt.call_native(
                           [](NativeRuntime& nested, void*) -> PyResult<Value> {
                               CHECK_OK(nested.charge_memory(4096));
                               return Value::from_int(std::int64_t(nested.meter().memory_current()));
                           },
                           nullptr));
         // Expected to be (4096, 0): inside the scope the meter had risen by exactly the charge,
         // and after it the meter is back at the baseline.
         return rt.new_tuple({Value::from_int(inner.as_int() - std::int64_t(before)),
                              Value::from_int(std::int64_t(rt.meter().memory_current() - before))});
     }},
    // Standard streams: selector 4 stdin text, 5 stdin bytes, 6 stdout, 7 stderr; other values as given.
    {"_rtops", "write", [](NativeRuntime& rt, Args a) -> PyResult<Value> {
         // An int picks a standard stream and any other value is handed on unchanged, so the cases
         // can also try a value that is no stream: 'no' raises TypeError.
         Value stream = a.positional.at(0).is_int() ? rt.static_value(std::uint8_t(a.positional[0].as_int())) : a.positional[0];
         UNWRAP(text, rt.to_string(a.positional.at(1)));
         UNWRAP(n, rt.stream_write(stream, text.value_or("")));
         return Value::from_int(std::int64_t(n));
     }},
    {"_rtops", "read", [](NativeRuntime& rt, Args a) -> PyResult<Value> {
         Value stream = a.positional.at(0).is_int() ? rt.static_value(std::uint8_t(a.positional[0].as_int())) : a.positional[0];
         // The limit needs a separate flag because 0 is a real limit that reads nothing, while
         // None means read without a limit.
         const bool has_limit = !a.positional.at(1).is_none();
         UNWRAP(r, rt.stream_read(stream, has_limit, has_limit ? arg_u64(a, 1) : 0, a.positional.at(2).as_bool()));
         // The stream itself decides the result type: the text selector gives str and the bytes
         // selector gives bytes.
         return r.bytes ? rt.new_bytes(std::move(r.data)) : rt.new_str(std::move(r.data));
     }},
    {"_rtops", "cstep", [](NativeRuntime& rt, Args a) -> PyResult<Value> {
         // An exception inside the coroutine comes back as a value, not as an error of this call:
         // a coroutine returning 7 gives (1, 7), and one raising KeyError gives 2 with the
         // exception object. A value that is no coroutine does raise, with TypeError.
         UNWRAP(step, rt.coroutine_step(a.positional.at(0), a.positional.at(1)));
         return rt.new_tuple({Value::from_int(step.kind), step.value});
     }},
    {"_rtops", "cresult", [](NativeRuntime& rt, Args a) -> PyResult<Value> { return rt.coroutine_result(a.positional.at(0)); }},
    {"_rtops", "gthrow", [](NativeRuntime& rt, Args a) -> PyResult<Value> {
         // Accepts an exception class or an instance. A generator that handles the exception goes
         // on to its next yield, and that value is the result: 'caught' in the case. If it does
         // not, the exception comes out of this call.
         return rt.generator_throw(a.positional.at(0), a.positional.at(1));
     }},
    {"_rtops", "gclose", [](NativeRuntime& rt, Args a) -> PyResult<Value> {
         // After the close the generator is finished, so list(y) gives [].
         CHECK_OK(rt.generator_close(a.positional.at(0)));
         return Value::none();
     }},
    {"_rtops", "collect", [](NativeRuntime& rt, Args a) -> PyResult<Value> {
         // An iterator comes back for built-in iterables such as lists and strings. A class with
         // its own __iter__, like C in the case, gives None just as the non-iterable 3 does.
         UNWRAP(it, rt.collect(a.positional.at(0)));
         if (!it) return Value::none();
         UNWRAP(first, rt.iterator_next(*it));
         // An empty iterable also ends as None here, so the result alone does not tell it from a
         // value that was not collected.
         return first.value_or(Value::none());
     }},
    {"_rtops", "fmt", [](NativeRuntime& rt, Args a) -> PyResult<Value> {
         UNWRAP(spec, rt.to_string(a.positional.at(1)));
         // Honours a __format__ method written in Python: an instance of F with the spec 'x' gives
         // 'Fx'. For built-in values the spec works as usual, so True with 'd' gives 1.
         UNWRAP(text, rt.format(a.positional.at(0), spec.value_or("")));
         return rt.new_str(std::move(text));
     }},
    {"_rtops", "clocks", [](NativeRuntime& rt, Args) -> PyResult<Value> {
         PyClock& c = rt.clock();
         UNWRAP(mono, c.monotonic_ns());
         // Two readings in a row must be equal, since reading the clock does not move simulated
         // time.
         UNWRAP(mono_again, c.monotonic_ns());
         UNWRAP(proc, c.process_time_ns());
         UNWRAP(wall, c.time_ns());
         UNWRAP(secs, c.time());
         // The comparisons are made here so that the program prints four booleans and not times
         // that vary. The boot time is in milliseconds and is multiplied by 1000000 to match the
         // wall clock in nanoseconds. The seconds are a double and lose the last nanoseconds, so
         // they may fall up to 1000 ns below the wall reading.
         return rt.new_tuple({Value::from_bool(mono == mono_again), Value::from_bool(proc > 0),
                              Value::from_bool(wall >= std::int64_t(kBootWallMs) * 1000000),
                              Value::from_bool(secs * 1e9 >= double(wall) - 1e3)});
     }},
    {"_rtops", "mono", [](NativeRuntime& rt, Args) -> PyResult<Value> {
         UNWRAP(ns, rt.clock().monotonic_ns());
         return Value::from_int(ns);
     }},
    {"_rtops", "sleep", [](NativeRuntime& rt, Args a) -> PyResult<Value> {
         const Value v = a.positional.at(0);
         // Takes seconds as a float or an int. sleep(0.5) moves the monotonic clock by 500000000
         // ns, sleep(0) leaves it alone, and a length too large for the clock raises
         // OverflowError.
         CHECK_OK(rt.clock().sleep(v.is_float() ? v.as_float() : double(v.as_int())));
         return Value::none();
     }},
    {"_rtops", "env", [](NativeRuntime& rt, Args a) -> PyResult<Value> {
         UNWRAP(name, rt.to_string(a.positional.at(0)));
         // Reads the live environment of the program, so PWD follows a chdir made through fs:
         // after entering /work/sub both agree. An unset variable gives None.
         auto v = rt.environment().get(name.value_or(""));
         if (!v) return Value::none();
         return rt.new_str(std::move(*v));
     }},
    // http(method, url, [(name, value), ...]) -> None when no route matched, else (status, body).
    {"_rtops", "http", [](NativeRuntime& rt, Args a) -> PyResult<Value> {
         PyHttpRequest req;
         UNWRAP(method, rt.to_string(a.positional.at(0)));
         UNWRAP(url, rt.to_string(a.positional.at(1)));
         req.method = method.value_or("");
         req.url = url.value_or("");
         // The headers are optional, so a call with a method and a URL sends none.
         if (a.positional.size() > 2) {
             UNWRAP(headers, rt.list_to_vec(a.positional[2]));
             for (const Value& h : headers) {
                 // Each header must be a tuple with a name and a value. Entries are added in list
                 // order, and duplicates are kept, so 129 equal headers count as 129 and go over
                 // the limit of 128.
                 UNWRAP(parts, rt.tuple_to_vec(h));
                 UNWRAP(n, rt.to_string(parts.at(0)));
                 UNWRAP(v, rt.to_string(parts.at(1)));
                 req.headers.emplace_back(n.value_or(""), v.value_or(""));
             }
         }
         UNWRAP(answer, rt.http().request(std::move(req)));
         // No matching route is an ordinary answer here, not an error.
         if (!answer.matched) return Value::none();
         UNWRAP(body, rt.new_bytes(std::move(answer.body)));
         return rt.new_tuple({Value::from_int(answer.status), body});
     }},
    // fs(operation, *arguments): one PyVfs operation; bools, ints, texts, bytes, lists and
    // tuples (stat, disk_usage) come back as Python values.
    {"_rtops", "fs", [](NativeRuntime& rt, Args a) -> PyResult<Value> {
         PyVfs& fs = rt.vfs();
         // Reads argument i as raw text from either a str or a bytes value, so one helper serves
         // paths, text data and binary data. A value that is neither gives the empty string.
         auto text = [&](std::size_t i) -> PyResult<std::string> {
             UNWRAP(t, rt.to_string(a.positional.at(i)));
             if (t) return std::move(*t);
             UNWRAP(b, rt.to_bytes(a.positional.at(i)));
             return b.value_or("");
         };
         auto flag = [&](std::size_t i) { return a.positional.at(i).as_bool(); };
         // Adapts operations that return a bare status: success becomes None and an error is
         // passed on.
         auto none = [](PyStatus s) -> PyResult<Value> {
             if (!s) return std::unexpected(std::move(s.error()));
             return Value::none();
         };
         // Adapts operations that return a byte count, in the same way.
         auto size = [](PyResult<std::uint64_t> n) -> PyResult<Value> {
             if (!n) return std::unexpected(std::move(n.error()));
             return Value::from_int(std::int64_t(*n));
         };
         UNWRAP(op, text(0));
         // The path is read up front because nearly every operation takes one. getcwd and
         // disk_usage are called without it, hence the size test. For leave_memory the argument is
         // a number and p goes unused.
         std::string p = a.positional.size() > 1 ? text(1).value_or("") : std::string();
         if (op == "getcwd") return rt.new_str(fs.getcwd());
         if (op == "chdir") return none(fs.chdir(p));
         if (op == "read_text") {
             UNWRAP(t, fs.read_text(p));
             return rt.new_str(std::move(t));
         }
         if (op == "read_bytes") {
             UNWRAP(b, fs.read_bytes(p));
             return rt.new_bytes(std::move(b));
         }
         if (op == "write_text") return none(fs.write_text(p, text(2).value_or("")));
         if (op == "write_bytes") return none(fs.write_bytes(p, text(2).value_or("")));
         if (op == "append_text") return size(fs.append_text(p, text(2).value_or("")));
         if (op == "append_bytes") return size(fs.append_bytes(p, text(2).value_or("")));
         if (op == "remove_file") return none(fs.remove_file(p));
         if (op == "remove_tree") return none(fs.remove_tree(p));
         // Renaming over an empty directory replaces it and renaming a file to itself changes
         // nothing. A directory that is not empty raises "Directory not empty".
         if (op == "rename") return none(fs.rename(p, text(2).value_or("")));
         if (op == "exists") return Value::from_bool(fs.exists(p));
         if (op == "is_file") return Value::from_bool(fs.is_file(p));
         if (op == "is_dir") return Value::from_bool(fs.is_dir(p));
         if (op == "is_symlink") return Value::from_bool(fs.is_symlink(p));
         if (op == "list_dir") {
             UNWRAP(names, fs.list_dir(p));
             return rt.new_str_list(std::move(names));
         }
         if (op == "stat") {
             // The flag says whether to follow a link. For 'l' pointing to 'm.py' False gives the
             // link itself, whose size 4 is the length of the target text, and True gives the
             // file.
             UNWRAP(st, fs.stat(p, flag(2)));
             // The order is size, modification time, mode and kind, and the programs index it by
             // position. The time is in milliseconds: the case sleeps 2 seconds and expects a
             // difference of at least 2000.
             return rt.new_tuple({Value::from_int(std::int64_t(st.size)), Value::from_int(std::int64_t(st.mtime)),
                                  Value::from_int(st.mode), Value::from_int(st.kind)});
         }
         // The first flag creates the parents along the way, and the second accepts a directory
         // that already exists. Neither lets a regular file stand in for a directory.
         if (op == "mkdir") return none(fs.mkdir(p, flag(2), flag(3)));
         if (op == "rmdir") return none(fs.rmdir(p));
         // Just the permission bits are kept: chmod with 0o100751 is read back as 0o751.
         if (op == "chmod") return none(fs.chmod(p, std::uint32_t(arg_u64(a, 2))));
         // The target comes first and the link path second, as in os.symlink. The target need not
         // exist: the case makes a link to 'gone', which is a symlink but does not "exist".
         if (op == "symlink") return none(fs.symlink(p, text(2).value_or("")));
         if (op == "readlink") {
             // Gives the target text as stored, without resolving it. A path that is no link
             // raises OSError "Invalid argument".
             UNWRAP(t, fs.readlink(p));
             return rt.new_str(std::move(t));
         }
         if (op == "utime") return none(fs.utime(p));
         if (op == "disk_usage") {
             auto [used, capacity] = fs.disk_usage();
             return rt.new_tuple({Value::from_int(std::int64_t(used)), Value::from_int(std::int64_t(capacity))});
         }
         if (op == "glob") {
             UNWRAP(paths, fs.glob(p));
             return rt.new_str_list(std::move(paths));
         }
         // Budget helpers: the memory left, and a charge that leaves `n` bytes of it.
         if (op == "memory_left") return Value::from_int(std::int64_t(rt.meter().limits().memory - rt.meter().memory_current()));
         if (op == "leave_memory") {
             // Charges everything except n bytes: with a limit L and U already used, the charge is
             // L - U - n. The next operation that needs more than n bytes then meets the budget.
             CHECK_OK(python_charge_memory(rt.context().machine, rt.meter().limits().memory - rt.meter().memory_current() - arg_u64(a, 1)));
             return Value::none();
         }
         // A misspelled operation in a program shows up as a ValueError instead of passing
         // unnoticed as None.
         return fail(PyError::value_error("unknown fs operation"));
     }},
};

// Has static storage because the interpreters register it by address.
const NativeModule kModule{"_rtops", kFunctions, {}};

// Gives a test its own simulated machine and interpreter. GoogleTest builds a new fixture object
// for each test and each table row, so files, clock and modules left by one program do not reach
// the next.
struct RuntimeOpsFixture : ::testing::Test {
    // The limits are part of what the cases check: the disk of 1 << 20 bytes is the capacity
    // 1048576 that the disk_usage case prints. A test that needs larger files must raise the
    // capacity itself.
    Machine machine = Machine::build({.cpu = 50'000'000, .memory = 256 << 20, .disk = 1 << 20, .output = 1 << 20});
    Interpreter in;

    // Puts the module into the interpreter's heap before any program runs, so `import _rtops`
    // finds it without a file on the search path.
    RuntimeOpsFixture() {
        (void)in.heap.insert_module("_rtops", intern_static_definition(StaticDefinition::of_module(&kModule)));
    }
};

// One row of the table: a Python program and exactly what running it must produce.
struct OpsCase {
    // Also becomes the test name after its punctuation and spaces are replaced, so two names must
    // differ in more than those characters.
    const char* name;
    const char* program;
    // Compared for equality with the whole standard output, so the final newline counts too.
    const char* out;
    // The failure message of the run. The default empty string means the program has to end
    // normally, so expected exceptions are caught and printed inside the program.
    const char* message = "";
    // Fed to the program as standard input.
    const char* stdin_bytes = "";
};

// The programs print results and caught errors, so one output comparison covers both. A double
// backslash leaves the escape to Python, while a single one is resolved by the C++ compiler. In
// the stdin case the literal is split after \xa9, because the letters c and d that follow are hex
// digits and would be read as part of the escape.
const OpsCase kOps[] = {
    {"categories",
     "import _rtops as r\nclass C: pass\ndef f(): pass\nprint([r.category(v) for v in (None, True, 3, 2.5, 'x', b'y', r.new_ba(b''), [], (), {}, set(), f, C, C(), range(3), 2**70, 1j)])\n",
     "[0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 19, 2, 18]\n"},
    {"identity and small ints",
     "import _rtops as r\na = [1]\nprint(r.oid('short'), r.oid(5), r.oid(a) > 0, r.same('ab', 'ab'), r.same([1], [1]), r.same(a, a))\n"
     "print(r.i64(7), r.i64(True), r.i64(2**70), r.i64(1.5), r.i64('7'))\n",
     "None None True True False True\n7 1 None None None\n"},
    {"list operations",
     "import _rtops as r\nl = [1, 2, 3]\nprint(r.pop(l, 0), l)\nr.insert(l, 99, 4)\nr.insert(l, 0, 0)\nprint(l, r.index(l, 3, 0, 99), r.index(l, 9, 0, 99), r.index(l, 0, 1, 99))\n"
     "r.relist(l, (7, 8))\nprint(l)\ntry:\n    r.pop([], 0)\nexcept IndexError as e:\n    print('IndexError', e)\n",
     "1 [2, 3]\n[0, 2, 3, 4] 2 None None\n[7, 8]\nIndexError pop index out of range\n"},
    {"dict operations",
     "import _rtops as r\nd = {'a': 1, 'b': 2}\nr.setitem(d, 'a', 3)\nr.setitem(d, 'c', 4)\nprint(r.items(d), r.get(d, 'b'), r.get(d, 'z'), r.last(d))\n"
     "print(r.remove(d, 'a'), r.remove(d, 'a'), d)\n",
     "[('a', 3), ('b', 2), ('c', 4)] 2 None c\n3 None {'b': 2, 'c': 4}\n"},
    {"dict_update on a module namespace",
     "import _rtops as r\nimport m\nprint(r.revars(m, {'only': 1}))\nprint(m.only)\ntry:\n    m.x\nexcept AttributeError:\n    print('x gone')\n",
     "[('only', 1)]\n1\nx gone\n"},
    {"dict_update on an instance",
     "import _rtops as r\nclass C: pass\nc = C()\nc.a = 1\nc.b = 2\nprint(r.revars(c, {'b': 5, 'z': 6}), c.b, c.z)\n",
     "[('b', 5), ('z', 6)] 5 6\n"},
    {"set operations",
     "import _rtops as r\ns = {1}\nprint(r.sadd(s, 2), r.sadd(s, 1), r.sdiscard(s, 1), r.sdiscard(s, 9), s, r.frozen(s), r.frozen(frozenset()))\n"
     "try:\n    r.sadd(frozenset(), 1)\nexcept RuntimeError as e:\n    print(e)\n",
     "True False True False {2} False True\nset handle changed object kind\n"},
    {"order from less-than",
     "import _rtops as r\nprint(r.order(1, 2), r.order(2, 1), r.order(1, 1), r.order('b', 'a'))\n",
     "-1 1 0 1\n"},
    {"object.__new__",
     "import _rtops as r\nclass A: pass\nclass B:\n    def __init__(self, x): pass\nprint(type(r.onew(A)).__name__, type(r.onew(B, True)).__name__, type(r.onew(object)).__name__)\n"
     "for cls, args in ((int, False), (A, True), (object, True), (3, False)):\n    try:\n        r.onew(cls, args)\n    except TypeError as e:\n        print(e)\n",
     "A B object\nobject.__new__(int) is not safe, use int.__new__()\nA() takes no arguments\nobject() takes no arguments\n"
     "object.__new__(X): X is not a type object (int)\n"},
    {"integers from decimal text",
     "import _rtops as r\nprint(r.intstr('42'), r.intstr('-7'), r.intstr('1' * 30) == int('1' * 30))\ntry:\n    r.intstr('4x')\nexcept ValueError as e:\n    print(e)\n",
     "42 -7 True\ninvalid integer\n"},
    {"bytearrays",
     "import _rtops as r\nb = r.new_ba(b'abc')\nprint(r.bytes_of(b))\nr.assign(b, b'xy')\nprint(b)\ntry:\n    r.bytes_of(b'no')\nexcept RuntimeError as e:\n    print(e)\n",
     "b'abc'\nbytearray(b'xy')\nbytearray handle changed object kind\n"},
    {"pending exceptions and their parts",
     "import _rtops as r\ntry:\n    r.raise_('KeyError', 'k')\nexcept KeyError as e:\n    print(repr(e), r.parts(e))\nprint(r.parts(5))\n",
     "KeyError('k') ('KeyError', ('k',))\nNone\n"},
    {"sys.modules views",
     "import _rtops as r\nimport m\nprint(r.modules())\nr.setmod('alias', m)\nimport alias\nprint(alias is m, r.rmmod('alias'), r.rmmod('alias'))\ntry:\n    r.setmod('x', 5)\nexcept TypeError as e:\n    print(e)\n",
     "['__main__', '_rtops', 'm']\nTrue True False\nsys.modules values must be modules\n"},
    {"the sys.path list is the one the import reads",
     "import _rtops as r\np = r.path()\nprint(p, p is r.path())\np.append('/extra')\nimport late\nprint(late.v)\n",
     "['/work'] True\nlate\n"},
    {"import_module, new_module and exec_module",
     "import _rtops as r\nm = r.imp('m')\nprint(m.x)\nn = r.newmod('pkg.mod', '/work/body.py')\nprint(n.__name__, n.__package__, n.__file__, n.__loader__)\nr.execmod(n, '/work/body.py')\nprint(n.y)\n",
     "1\npkg.mod pkg /work/body.py None\n2\n"},
    {"filesystem errors as OSError subclasses",
     "import _rtops as r\nfor p in ('/nope', '/work'):\n    try:\n        r.read_text(p)\n    except OSError as e:\n        print(type(e).__name__, e)\n",
     "FileNotFoundError [Errno 2] No such file or directory: '/nope'\nIsADirectoryError [Errno 21] Is a directory: '/work'\n"},
    {"a wait outside the scheduler moves the clock",
     "import _rtops as r\nt = r.now()\nr.sleep_until(t + 10)\nprint(r.now() - t)\nr.sleep_until(t)\nprint(r.now() - t)\n",
     "10\n10\n"},
    {"a wait inside a module body is refused",
     "try:\n    import sleeper\nexcept RuntimeError as e:\n    print(e)\n",
     "resource waits require bytecode scheduler dispatch\n"},
    {"structural comparison",
     "import _rtops as r\nprint(r.cmp(2, [1, 2], [1, 2, 3]), r.cmp(0, [1], (1,)), r.cmp(2, {1}, {1, 2}), r.cmp(5, (2,), (1, 9)), r.cmp(1, [1, [2]], [1, [3]]))\n",
     "True None None True True\n"},
    {"deep comparison without user code",
     "import _rtops as r\nclass C: pass\nprint(r.deep(1, 2.5), r.deep('b', 'a'), r.deep([1, (2, 'x')], [1, (2, 'x')]), r.deep([1, 2], [1]), r.deep(b'a', b'b'),\n"
     "      r.deep(2**70, 3), r.deep('a', 1), r.deep(C(), C()), r.deep([1, 'a'], [1, 2]))\n",
     "-1 1 0 1 -1 1 None None None\n"},
    {"reversed",
     "import _rtops as r\nclass S:\n    def __getitem__(self, i): return i * 10\n    def __len__(self): return 3\nclass Bad:\n    def __getitem__(self, i): return i\n    def __len__(self): return -1\n"
     "print(r.category(r.rev([1, 2, 3])), r.category(r.rev(S())), r.category(r.rev('ab')))\nfor v in (Bad(), 5):\n    try:\n        r.rev(v)\n    except (TypeError, ValueError) as e:\n        print(type(e).__name__, e)\n",
     "14 14 14\nValueError __len__() should return >= 0\nTypeError 'int' object is not reversible\n"},
    {"class metadata",
     "import _rtops as r\nclass C: pass\nprint(r.clsattr(C, 0), r.clsattr(C, 1), r.clsattr(int, 0), r.clsattr(ValueError, 0), r.clsattr(3, 0))\n",
     "C __main__ int ValueError None\n"},
    {"int.__new__",
     "import _rtops as r\nprint(r.tnew(int, '5'))\nfor cls in (str, 3):\n    try:\n        r.tnew(cls)\n    except TypeError as e:\n        print(e)\n",
     "5\nint.__new__(str): str is not a subtype of int\nint.__new__(X): X is not a type object (int)\n"},
    {"set replacement",
     "import _rtops as r\ns = {1, 2, 3}\nr.sreplace(s, [4, 4, 5])\nprint(s)\ntry:\n    r.sreplace(frozenset(), [1])\nexcept RuntimeError as e:\n    print(e)\n",
     "{4, 5}\nfrozenset items cannot be replaced\n"},
    {"defaultdict copies",
     "import _rtops as r\nprint(r.ddcopy(list))\n",
     "(1, 9, False)\n"},
    {"signatures and flags",
     "import _rtops as r\ndef f(a, b=2, *rest, c=3, **kw): pass\nclass K:\n    def m(self, x): pass\n    def star(*args): pass\n    def none(): pass\ndef g():\n    yield 1\n"
     "print(r.params(f))\nprint(r.params(K().m), r.params(K().star), r.params(5))\ntry:\n    r.params(K().none)\nexcept ValueError as e:\n    print(e)\nprint(r.flags(f), r.flags(g), r.flags(K().m), r.flags(1))\n",
     "[('a', 1, None), ('b', 1, 2), ('rest', 2, None), ('c', 3, 3), ('kw', 4, None)]\n[('x', 1, None)] [('args', 2, None)] None\ninvalid method signature\n(False, False) (True, False) (False, False) None\n"},
    {"operators",
     "import _rtops as r\nprint(r.op(1, 0, 2, 3), r.op(2, 2, 1, 2), r.op(3, 0, -4), r.op(0, 1, 5))\ntry:\n    r.op(1, 0, 1)\nexcept RuntimeError as e:\n    print(e)\n",
     "5 True 4 -5\noperator received the wrong arity\n"},
    {"signals to a missing process",
     "import _rtops as r\ntry:\n    r.kill(4242, 15)\nexcept OSError as e:\n    print(type(e).__name__, e)\n",
     "ProcessLookupError [Errno 3] No such process\n"},
    {"caller locations",
     "import _rtops as r\ndef f():\n    return r.where(1)\nprint(f())\nprint(r.where(0), r.where(9))\n",
     "('<string>', 4, '__main__')\n('<string>', 5, '__main__') None\n"},
    {"argument parsers",
     "import _rtops as r\np = r.parser('tool')\nr.addarg(p, 'x')\nr.addarg(p, 'y')\nr.addarg(p, 'z')\nfor step in (lambda: r.addcmd(p, 'a'), lambda: r.subs(p), lambda: r.addcmd(p, 'a'), lambda: r.addcmd(p, 'b'),\n"
     "             lambda: r.addcmd(p, 'a'), lambda: r.subs(p), lambda: r.subs(r.parser('sub', True))):\n    try:\n        print(step())\n    except ValueError as e:\n        print(e)\nprint(r.snapshot(p))\n",
     "add_subparsers() must be called first\nNone\n1\n2\nconflicting subparser: a\nparser already has subparsers\nnested argparse subparsers are not supported\n(3, 2, 580)\n"},
    {"raises contexts, patterns and matches",
     "import _rtops as r\nprint(r.rctx(KeyError))\nprint(r.rx('a+b'))\n",
     "('KeyError', 3, True)\n('a+b', 2, True, 0, 1)\n"},
    {"iterators",
     "import _rtops as r\nclass C: pass\nprint(r.iters([4, 5], C()), r.iters('x', 3)[-1])\n",
     "(4, True, False, True, 5, 7, 7, False, True) False\n"},
    {"program name and type names",
     "import _rtops as r\nclass K: pass\nprint(r.prog(), r.typename(K()), r.typename(3))\n",
     "-c K int\n"},
    {"standard stream writes",
     "import _rtops as r\nn = r.write(6, 'h\u00e9llo')\nprint('', n, r.write(7, 'e'))\nfor s, t in ((4, 'x'), (5, 'x'), ('no', 'x')):\n"
     "    try:\n        r.write(s, t)\n    except (TypeError, ValueError) as e:\n        print(type(e).__name__, e)\n",
     "h\u00e9llo 5 1\nValueError standard input is not writable\nValueError standard input is not writable\n"
     "TypeError expected a simulated stream\n"},
    {"standard input reads share one position",
     "import _rtops as r\nprint(repr(r.read(4, None, True)), r.read(4, 0, True) == '', repr(r.read(5, 2, False)), repr(r.read(4, 3, False)),\n"
     "      repr(r.read(5, None, False)), repr(r.read(4, None, False)))\ntry:\n    r.read(6, None, False)\nexcept ValueError as e:\n    print(e)\n",
     "'ab\\n' True b'\\xc3\\xa9' 'cd\\n' b'ef' ''\nonly standard input is readable\n", "", "ab\n\xc3\xa9" "cd\nef"},
    {"coroutine steps and results",
     "import _rtops as r\nasync def ok():\n    return 7\nasync def bad():\n    raise KeyError('k')\nc = ok()\ntry:\n    r.cresult(c)\nexcept RuntimeError as e:\n    print(e)\n"
     "print(r.cstep(c, None), r.cresult(c))\nkind, exc = r.cstep(bad(), None)\nprint(kind, repr(exc))\ntry:\n    r.cstep(5, None)\nexcept TypeError as e:\n    print(e)\n",
     "coroutine has not completed\n(1, 7) 7\n2 KeyError('k')\nexpected a coroutine\n"},
    {"generator throw and close",
     "import _rtops as r\ndef g():\n    try:\n        yield 1\n    except KeyError:\n        yield 'caught'\n    yield 'after'\nx = g()\nnext(x)\nprint(r.gthrow(x, KeyError))\n"
     "for exc in (5, ValueError):\n    try:\n        r.gthrow(x, exc)\n    except (TypeError, ValueError) as e:\n        print(type(e).__name__, e)\n"
     "y = g()\nnext(y)\nr.gclose(y)\nprint(list(y))\ndef h():\n    yield 1\n    return 9\nz = h()\nnext(z)\ntry:\n    r.gthrow(z, GeneratorExit)\nexcept GeneratorExit:\n    print('exit')\n",
     "caught\nTypeError exceptions must be classes or instances deriving from BaseException, not int\nValueError \n[]\nexit\n"},
    {"collect gives native iterators only",
     "import _rtops as r\nclass C:\n    def __iter__(self):\n        return iter([1])\nprint(r.collect([4, 5]), r.collect('xy'), r.collect(C()), r.collect(3))\n",
     "4 x None None\n"},
    {"format",
     "import _rtops as r\nclass F:\n    def __format__(self, spec):\n        return 'F' + spec\nprint(r.fmt(3.5, '>6'), r.fmt(12, ''), r.fmt(F(), 'x'), r.fmt(True, 'd'))\n",
     "   3.5 12 Fx 1\n"},
    {"clock reads and sleeps",
     "import _rtops as r\nprint(r.clocks())\nt = r.mono()\nr.sleep(0.5)\nr.sleep(0)\nprint(r.mono() - t)\ntry:\n    r.sleep(2**64 / 1e9 * 2)\nexcept OverflowError as e:\n    print(e)\n",
     "(True, True, True, True)\n500000000\ntime.sleep() length is too large\n"},
    {"environment",
     "import _rtops as r\nprint(r.env('HOME'), r.env('PWD'), r.env('NO_SUCH_VARIABLE'))\n",
     "/root / None\n"},
    {"http requests",
     "import _rtops as r\nprint(r.http('GET', 'http://api.test/x'), r.http('GET', 'http://other.test/'), r.http('X-Y', 'http://api.test/y', [('A-b', 'c')]))\n"
     "for args in (('get', 'http://a/'), ('GET', 'ftp://a/'), ('GET', 'HTTP://a/'), ('GET', 'http://' + 'a' * 8186),\n"
     "             ('GET', 'http://a/', [('bad name', 'x')]), ('GET', 'http://a/', [('n', 'x\\ny')]), ('GET', 'http://a/', [('n', 'v')] * 129)):\n"
     "    try:\n        print(r.http(*args))\n    except ValueError as e:\n        print(e)\n",
     "(201, b'pong') None (201, b'pong')\nHTTP method must be a non-empty uppercase ASCII token\nonly http:// and https:// URLs are supported\n"
     "only http:// and https:// URLs are supported\nHTTP URL exceeds 8192 bytes\ninvalid HTTP request header\ninvalid HTTP request header\n"
     "HTTP request has more than 128 headers\n"},
    {"filesystem: working directory",
     "import _rtops as r\nf = r.fs\nf('mkdir', '/work/sub', False, False)\nf('chdir', '/work')\nf('chdir', 'sub')\nprint(f('getcwd'), r.env('PWD'))\n"
     "f('symlink', '/tmp', '/work/t')\nf('chdir', '/work/t')\nprint(f('getcwd'))\nf('chdir', '/proc')\nprint(f('getcwd'))\n"
     "for p in ('../work/m.py', 'nope'):\n    try:\n        f('chdir', p)\n    except OSError as e:\n        print(type(e).__name__, e)\nprint(f('getcwd'))\n",
     "/work/sub /work/sub\n/tmp\n/proc\nNotADirectoryError Not a directory: ../work/m.py\n"
     "FileNotFoundError [Errno 2] No such file or directory: '/proc/nope'\n/proc\n"},
    {"filesystem: whole-file reads, writes and appends",
     "import _rtops as r\nf = r.fs\nf('chdir', '/work')\nf('write_text', 'a.txt', 'h\\u00e9llo')\nprint(f('read_text', 'a.txt'), f('read_bytes', 'a.txt'))\n"
     "print(f('append_text', 'a.txt', '!'), f('append_bytes', 'new.bin', b'\\xff'), oct(f('stat', 'new.bin', True)[2]), f('read_text', 'a.txt'))\n"
     "f('write_bytes', 'd/e/f.bin', b'\\x00\\xff')\nprint(f('read_bytes', 'd/e/f.bin'), f('is_dir', 'd/e'), oct(f('stat', 'd/e/f.bin', True)[2]))\n"
     "f('symlink', 'a.txt', 'lnk')\nprint(f('append_text', 'lnk', 'xy'), f('is_symlink', 'lnk'), f('read_text', 'lnk'), f('read_text', 'a.txt'))\n"
     "f('write_text', 'a.txt', '')\nprint(repr(f('read_text', 'a.txt')))\n"
     "for op, p, data in (('read_text', 'd/e/f.bin', None), ('append_text', '/work', 'x'), ('append_bytes', 'no/dir', b'x'),\n"
     "                    ('write_text', '/proc/x', 'x'), ('append_text', '/dev/y', 'x'), ('write_text', '/work', 'x'), ('read_bytes', 'd', None)):\n"
     "    try:\n        f(op, p) if data is None else f(op, p, data)\n    except (OSError, RuntimeError) as e:\n        print(type(e).__name__, e)\n",
     "h\u00e9llo b'h\\xc3\\xa9llo'\n7 1 0o644 h\u00e9llo!\nb'\\x00\\xff' True 0o644\n9 True h\u00e9llo!xy h\u00e9llo!xy\n''\n"
     "RuntimeError file is not UTF-8: d/e/f.bin\nIsADirectoryError [Errno 21] Is a directory: '/work'\n"
     "FileNotFoundError [Errno 2] No such file or directory: '/work/no'\nOSError [Errno 30] Read-only filesystem: '/proc/x'\n"
     "OSError [Errno 30] Read-only filesystem: '/dev/y'\nIsADirectoryError [Errno 21] Is a directory: '/work'\n"
     "IsADirectoryError [Errno 21] Is a directory: 'd'\n"},
    {"filesystem: removal, rename and links",
     "import _rtops as r\nf = r.fs\nf('chdir', '/work')\nf('mkdir', 't/u', True, False)\nf('write_text', 't/u/x', '1')\nf('symlink', '/work/m.py', 't/l')\n"
     "f('remove_tree', 't')\nprint(f('exists', 't'), f('exists', 'm.py'))\nf('remove_tree', 'body.py')\nprint(f('exists', 'body.py'))\n"
     "f('symlink', 'gone', 'dang')\nprint(f('exists', 'dang'), f('is_symlink', 'dang'), f('readlink', 'dang'))\nf('remove_file', 'dang')\nprint(f('is_symlink', 'dang'))\n"
     "f('rename', 'm.py', 'n.py')\nprint(f('exists', 'm.py'), f('read_text', 'n.py'))\n"
     "f('mkdir', 'd1', False, False)\nf('write_text', 'd1/z', 'z')\nf('mkdir', 'd2', False, False)\nf('rename', 'd1', 'd2')\nf('rename', 'd2', '/work/d2')\nf('rename', 'n.py', './n.py')\nprint(f('list_dir', 'd2'), f('exists', 'd1'))\n"
     "f('mkdir', 'd3', False, False)\nf('write_text', 'd3/q', 'q')\n"
     "for op, args in (('remove_tree', ('/proc',)), ('remove_tree', ('/dev/null',)), ('remove_tree', ('nope',)), ('remove_tree', ('/',)), ('readlink', ('n.py',)),\n"
     "                 ('rename', ('n.py', 'd3')), ('rename', ('d2', 'd3')), ('rmdir', ('d3',)), ('rmdir', ('n.py',)), ('remove_file', ('nope',)),\n"
     "                 ('symlink', ('x', 'n.py')), ('rename', ('nope', 'x'))):\n"
     "    try:\n        f(op, *args)\n    except OSError as e:\n        print(type(e).__name__, e)\n"
     "print(f('list_dir', 'd2'), f('list_dir', 'd3'), f('read_text', 'n.py'))\nf('rmdir', 'd2/z') if False else f('remove_file', 'd2/z')\nf('rmdir', 'd2')\nprint(f('exists', 'd2'))\n",
     "False True\nFalse\nFalse True gone\nFalse\nFalse x = 1\n\n['z'] False\n"
     "OSError [Errno 30] Read-only filesystem: '/proc'\nOSError [Errno 30] Read-only filesystem: '/dev/null'\n"
     "FileNotFoundError [Errno 2] No such file or directory: '/work/nope'\nOSError [Errno 22] Invalid argument: '/'\nOSError [Errno 22] Invalid argument: 'n.py'\n"
     "IsADirectoryError [Errno 21] Is a directory: 'd3'\nOSError [Errno 39] Directory not empty: 'd3'\nOSError [Errno 39] Directory not empty: 'd3'\n"
     "NotADirectoryError [Errno 20] Not a directory: 'n.py'\nFileNotFoundError [Errno 2] No such file or directory: 'nope'\n"
     "FileExistsError [Errno 17] File exists: 'n.py'\nFileNotFoundError [Errno 2] No such file or directory: 'nope'\n"
     "['z'] ['q'] x = 1\n\nFalse\n"},
    {"filesystem: listing, metadata and directories",
     "import _rtops as r\nf = r.fs\nf('chdir', '/work')\nprint(f('list_dir', '.'), 'self' in f('list_dir', '/proc'))\n"
     "print(f('stat', 'm.py', True)[::2], oct(f('stat', 'm.py', True)[2]), f('stat', '/proc', True)[3], f('stat', '/work', True)[0])\n"
     "f('symlink', 'm.py', 'l')\nprint(f('stat', 'l', False)[0], f('stat', 'l', False)[3], f('stat', 'l', True)[3], f('is_file', 'l'), f('is_dir', '/work'))\n"
     "print(f('exists', '/proc/self'), f('is_symlink', '/proc/self'), f('is_file', '/proc/uptime'), f('exists', 'nope'))\n"
     "f('mkdir', 'a/b/c', True, False)\nf('mkdir', 'a/b', False, True)\nf('mkdir', 'a/b', True, True)\nprint(f('is_dir', 'a/b/c'))\n"
     "f('chmod', 'm.py', 0o100751)\nprint(oct(f('stat', 'm.py', True)[2]))\nt = f('stat', 'm.py', True)[1]\nr.sleep(2)\nf('utime', 'm.py')\nprint(f('stat', 'm.py', True)[1] - t >= 2000)\n"
     "used, cap = f('disk_usage')\nf('write_text', 'big', 'x' * 1000)\nprint(cap, f('disk_usage')[0] - used)\n"
     "for op, args in (('mkdir', ('m.py', True, False)), ('mkdir', ('a', False, False)), ('mkdir', ('p/q', False, False)), ('mkdir', ('m.py/x', True, False)),\n"
     "                 ('list_dir', ('m.py',)), ('list_dir', ('nope',)), ('stat', ('nope', True)), ('chmod', ('nope', 0)), ('utime', ('nope',)), ('mkdir', ('/proc/x', True, False))):\n"
     "    try:\n        f(op, *args)\n    except OSError as e:\n        print(type(e).__name__, e)\nprint(f('exists', 'nope'))\n",
     "['body.py', 'm.py', 'sleeper.py'] True\n(6, 420) 0o644 1 0\n4 2 0 True True\nFalse True False False\nTrue\n0o751\nTrue\n1048576 1256\n"
     "FileExistsError [Errno 17] File exists: 'm.py'\nFileExistsError [Errno 17] File exists: 'a'\n"
     "FileNotFoundError [Errno 2] No such file or directory: '/work/p'\nNotADirectoryError [Errno 20] Not a directory: '/work/m.py'\n"
     "NotADirectoryError [Errno 20] Not a directory: 'm.py'\nFileNotFoundError [Errno 2] No such file or directory: 'nope'\n"
     "FileNotFoundError [Errno 2] No such file or directory: 'nope'\nFileNotFoundError [Errno 2] No such file or directory: 'nope'\n"
     "FileNotFoundError [Errno 2] No such file or directory: 'nope'\nOSError [Errno 30] Read-only filesystem: '/proc/x'\nFalse\n"},
    {"filesystem: glob",
     "import _rtops as r\nf = r.fs\nfor p in ('a.py', '.b.py', 'b1.py', 'sub/c.py', 'sub/.h/d.py', 'x[1]/e.py'):\n    f('write_text', '/work/g/' + p, '')\n"
     "f('chdir', '/work/g')\nfor p in ('*.py', '/work/g/*.py', '/work/g/**/*.py', '**', '.*', 'sub/.h/*', '[ab].py', '[!a]*.py', '?.py', '*.PY', 'x[[]1]/*', '[]]', 'sub/**', '/work/g/*/', '/'):\n"
     "    print(p, f('glob', p))\nf('chdir', 'x[1]')\nprint(f('glob', '*'))\n"
     "for p in ('a**', '**b/c', '***', 'x/***/y', '[ab', '[!]'):\n    try:\n        f('glob', p)\n    except ValueError as e:\n        print(e)\n",
     "*.py ['a.py', 'b1.py']\n/work/g/*.py ['/work/g/a.py', '/work/g/b1.py']\n/work/g/**/*.py ['/work/g/a.py', '/work/g/b1.py', '/work/g/sub/c.py', '/work/g/x[1]/e.py']\n"
     "** ['a.py', 'b1.py', 'sub', 'sub/c.py', 'x[1]', 'x[1]/e.py']\n.* ['.b.py']\nsub/.h/* ['sub/.h/d.py']\n[ab].py ['a.py']\n[!a]*.py ['b1.py']\n?.py ['a.py']\n"
     "*.PY []\nx[[]1]/* ['x[1]/e.py']\n[]] []\nsub/** ['sub', 'sub/c.py']\n/work/g/*/ ['/work/g/sub/', '/work/g/x[1]/']\n/ ['/']\n['e.py']\n"
     "invalid glob pattern: recursive wildcards must form a single path component\ninvalid glob pattern: recursive wildcards must form a single path component\n"
     "invalid glob pattern: wildcards are either regular `*` or recursive `**`\ninvalid glob pattern: wildcards are either regular `*` or recursive `**`\n"
     "invalid glob pattern: invalid range pattern\ninvalid glob pattern: invalid range pattern\n"},
    {"filesystem: glob through ., .. and links",
     "import _rtops as r\nf = r.fs\nfor p in ('a.py', '.b.py', 'b1.py', 'sub/c.py', 'sub/.h/d.py'):\n    f('write_text', '/work/g/' + p, '')\n"
     "f('chdir', '/work/g')\nfor p in ('./*.py', 'sub/../*.py', '../g/sub/*', './sub/**', 'nope/../*.py', 'a.py/../*.py', '.', './', '..', "
     "'/work/./g/a.py', '/work/g/sub/../*/', '/..'):\n    print(p, f('glob', p))\n"
     "f('symlink', '/work/g/sub', 'ln')\nf('symlink', 'ln', 'ln2')\nf('mkdir', '/work/far/deep', True, False)\nf('symlink', '/work/far/deep', 'fl')\nf('symlink', 'a.py', 'lf')\nf('symlink', 'nowhere', 'dg')\n"
     "for p in ('ln/*', 'ln2/**', '/work/g/ln/../*.py', 'ln/c.py/*', 'fl/../*', '*/', '/work/g/l*/'):\n    print(p, f('glob', p))\n",
     "./*.py ['./a.py', './b1.py']\nsub/../*.py ['sub/../a.py', 'sub/../b1.py']\n../g/sub/* ['../g/sub/c.py']\n"
     "./sub/** ['./sub', './sub/c.py']\nnope/../*.py []\na.py/../*.py []\n. ['.']\n./ ['./']\n.. ['..']\n"
     "/work/./g/a.py ['/work/./g/a.py']\n/work/g/sub/../*/ ['/work/g/sub/../sub/']\n/.. ['/..']\n"
     "ln/* ['ln/c.py']\nln2/** ['ln2', 'ln2/c.py']\n/work/g/ln/../*.py ['/work/g/ln/../a.py', '/work/g/ln/../b1.py']\nln/c.py/* []\nfl/../* ['fl/../deep']\n"
     "*/ ['fl/', 'ln/', 'ln2/', 'sub/']\n/work/g/l*/ ['/work/g/ln/', '/work/g/ln2/']\n"},
    {"comparison of builtin values without methods",
     "import _rtops as r\nprint(r.deep(2**64, 1.5), r.deep(3, 3.5), r.deep(-3, -3.5), r.deep(1, float('nan')), r.deep(b'ab', b'abc'), r.deep([1, 'x'], [2, 'y']))\n"
     "print(r.cmp(0, {1: 2}, {1: 2.0}), r.cmp(0, [1, 2], (1, 2)))\nd = {1: 1, 2: 2, 3: 3}\ndel d[2]\nd[4] = 4\nprint(r.cmp(0, d, {1: 1, 3: 3, 5: 4}), r.cmp(0, d, {1: 1, 3: 3, 4: 4}))\n"
     "a = []\na.append(a)\nprint(r.cmp(0, a, a), r.deep(a, a))\ndef nest(n):\n    x = []\n    for i in range(n):\n        x = [x]\n    return x\n"
     "print(r.cmp(0, nest(250), nest(250)), r.deep(nest(250), nest(250)))\nfor f in (r.cmp, r.deep):\n    try:\n        print(f(0, nest(300), nest(300)) if f is r.cmp else f(nest(300), nest(300)))\n"
     "    except RecursionError as e:\n        print(e)\nprint(r.cmp(0, [1], [1]))\n",
     "1 -1 1 None -1 -1\nTrue None\nFalse True\nTrue 0\nTrue 0\nmaximum recursion depth exceeded in comparison\nmaximum recursion depth exceeded in comparison\nTrue\n"},
    {"class bases and method order",
     "import _rtops as r\nclass B: pass\nclass C(B): pass\nprint(r.clsattr(B, 2), r.clsattr(C, 3) == (C, B, object), r.clsattr(5, 2))\n",
     "(<class 'object'>,) True None\n"},
    {"namespace keys must be strings",
     "import _rtops as r\nimport m\nfor bad in (lambda: r.setitem(vars(m), 1, 2), lambda: r.revars(m, {1: 2})):\n    try:\n        bad()\n    except TypeError as e:\n        print(e)\n",
     "namespace keys must be str, not int\nnamespace keys must be str, not int\n"},
    {"charges of a nested scope end with it",
     "import _rtops as r\nprint(r.nested_charge())\n",
     "(4096, 0)\n"},
};

// Joins the machine and interpreter of the fixture with a row of the table as the parameter.
class RuntimeOpsTable : public RuntimeOpsFixture, public ::testing::WithParamInterface<OpsCase> {};

TEST_P(RuntimeOpsTable, Runs) {
    const OpsCase& c = GetParam();
    // The directories must exist before the files are written into them. ASSERT stops the test at
    // once if the setup fails, since the program output would then mean little.
    ASSERT_TRUE(machine.vfs.create_dir_all("/", "/work").has_value());
    // The files in /work are visible to the programs: the listing case expects exactly body.py,
    // m.py and sleeper.py, so another file here changes its output.
    ASSERT_TRUE(machine.vfs.write_file("/work/m.py", "x = 1\n", 0644).has_value());
    ASSERT_TRUE(machine.vfs.write_file("/work/body.py", "y = 2\n", 0644).has_value());
    // Waits in its module body, which the import must refuse. The deadline of 10 does not matter,
    // because the wait is turned down first.
    ASSERT_TRUE(machine.vfs.write_file("/work/sleeper.py", "import _rtops\n_rtops.sleep_until(10)\n", 0644).has_value());
    // /extra is left off the search path below. late.py can therefore be imported just after a
    // program has appended /extra to the list from path(), which shows that the import reads that
    // same list.
    ASSERT_TRUE(machine.vfs.create_dir_all("/", "/extra").has_value());
    ASSERT_TRUE(machine.vfs.write_file("/extra/late.py", "v = 'late'\n", 0644).has_value());
    // The one route of the machine: requests to api.test answer 201 with "pong", and a valid
    // request to another host finds no match and gives None.
    ASSERT_TRUE(machine.broker.add_static_route("http://api.test/*", 201, Bytes(std::string("pong"))).has_value());
    // Set before the run starts, as the list that path() returns is expected to hold just '/work'.
    in.initial_search_path = {"/work"};
    // The argument "-c" is what the program name case prints.
    auto r = run_program_on(machine, in, c.program, {"-c"}, c.stdin_bytes);
    // The error output is attached to a mismatch, so a traceback from an uncaught Python exception
    // is visible in the test report.
    EXPECT_EQ(r.out, c.out) << r.err;
    EXPECT_EQ(r.message, c.message) << r.err;
}

// Creates one test per row and names it after the case.
INSTANTIATE_TEST_SUITE_P(Operations, RuntimeOpsTable, ::testing::ValuesIn(kOps), [](const auto& info) {
    std::string name = info.param.name;
    // Test names may hold letters, digits and underscores only, so "filesystem: glob" becomes
    // "filesystem__glob". The cast to unsigned char is needed because isalnum is undefined for
    // negative values, which a plain char can have.
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
});

// Checks an exception that nobody catches: the run ends with status 1 and the error line, with its
// type and errno text, is written to standard error.
TEST_F(RuntimeOpsFixture, FileErrorTraceback) {
    auto r = run_program_on(machine, in, "import _rtops\n_rtops.read_text('/nope')\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("FileNotFoundError: [Errno 2] No such file or directory: '/nope'\n"), std::string::npos) << r.err;
}

// Runs `source` as a scheduled process: it must park on a timer at `deadline`; after the clock
// reaches it the program finishes, and its output is returned.
std::string park_then_finish(RuntimeOpsFixture& f, const std::string& source, std::uint64_t deadline) {
    // The outcome has two layers: the compile call can fail, or it can succeed without a code
    // object. Both are checked before the code is used.
    auto code = compile_module_source(f.in.heap, f.machine.meter, source);
    EXPECT_TRUE(code && *code);
    // EXPECT_TRUE records a failure but does not stop, and the ASSERT macros cannot be used in a
    // function that returns a value. The explicit return keeps the code below from dereferencing
    // nothing.
    if (!code || !*code) return {};
    std::vector<std::string> argv{"-c"};
    // Shared by both runs, so the returned text joins what was printed before the wait and after
    // it.
    std::string out, err;
    // Steps the program until it finishes, blocks or fails. Calling it again after a block
    // continues the program from where it stopped, because the progress is kept in the interpreter
    // f.in and not in this lambda.
    auto run = [&] {
        MainModuleStep step;
        do {
            // dispatched tells the runtime that a scheduler is in charge, so a wait parks the
            // program instead of moving the clock itself.
            step = run_main_module(f.in, **code, f.machine, argv, {}, {.dispatched = true}, out, err);
        } while (step.kind == MainModuleStep::Kind::NotFinished);
        return step;
    };
    MainModuleStep step = run();
    EXPECT_EQ(step.kind, MainModuleStep::Kind::Blocked) << err;
    // The wait reason is read next, so any other outcome has to leave here. The output so far is
    // returned, and the caller's comparison then fails as well.
    if (step.kind != MainModuleStep::Kind::Blocked) return out;
    EXPECT_EQ(*step.wait, WaitReason::timer(deadline));
    // Moves the clock exactly to the deadline, which is enough for the timer to count as reached.
    EXPECT_TRUE(f.machine.advance_time_to(deadline).has_value());
    EXPECT_EQ(run().kind, MainModuleStep::Kind::Finished) << err;
    return out;
}

// Under the scheduler a wait parks the program on a timer; after the wake it goes on.
TEST_F(RuntimeOpsFixture, SleepParksOnATimer) {
    // The timer takes an absolute time, so the deadline is computed from the current clock and
    // written into the program text as a number.
    const std::uint64_t deadline = machine.clock.now_ns() + 5000;
    EXPECT_EQ(park_then_finish(*this, "import _rtops\nprint('before')\n_rtops.sleep_until(" + std::to_string(deadline) +
                                          ")\nprint('after')\n", deadline),
              "before\nafter\n");
}

// time.sleep under the scheduler parks the program once; the call that runs again after the wake
// returns instead of sleeping again.
TEST_F(RuntimeOpsFixture, SleepUnderTheSchedulerParksOnce) {
    // The program sleeps 0.000005 seconds, which is 5000 ns, so its deadline is the current time
    // plus 5000.
    const std::uint64_t deadline = machine.clock.now_ns() + 5000;
    // The printed monotonic time must equal the deadline. The helper also demands that the second
    // run finishes, so a call that began a new sleep after the wake would fail there.
    EXPECT_EQ(park_then_finish(*this, "import _rtops\n_rtops.sleep(0.000005)\nprint(_rtops.mono())\n", deadline),
              std::to_string(deadline) + "\n");
}

}  // namespace
}  // namespace tw::py

namespace tw::py {
namespace {

// Does the registration of the fixture's constructor for interpreters that a test creates itself.
void add_rtops(Interpreter& in) {
    (void)in.heap.insert_module("_rtops", intern_static_definition(StaticDefinition::of_module(&kModule)));
}

TEST_F(RuntimeOpsFixture, FileReadsStopAtFourMiB) {
    // The fixture's disk holds 1 MiB, so its capacity is raised to 16 MiB before the big file is
    // written.
    machine.vfs.set_capacity(16 << 20);
    // 4194304 is 4 * 1024 * 1024, exactly the limit, and a file of that size must still be
    // readable.
    ASSERT_TRUE(machine.vfs.write_file("/big", Bytes(4194304, 'a'), 0644).has_value());
    const std::uint64_t cpu_before = machine.meter.cpu_used();
    auto r = run_program_on(machine, in, "import _rtops as r\nprint(len(r.fs('read_bytes', '/big')), len(r.fs('read_text', '/big')))\n");
    EXPECT_EQ(r.out, "4194304 4194304\n") << r.err;
    EXPECT_GE(machine.meter.cpu_used() - cpu_before, 2u * 4194304);  // each read pays for its bytes
    // Writes one byte at offset 4194304, just past the end, so the file has 4194305 bytes and is
    // the smallest one over the limit.
    ASSERT_TRUE(machine.vfs.write_file_range("/big", 4194304, "a").has_value());
    for (const char* op : {"read_bytes", "read_text"}) {
        // Each failing run gets its own interpreter, so nothing from an earlier run carries over.
        // The machine with the big file is shared.
        Interpreter fresh;
        add_rtops(fresh);
        auto big = run_program_on(machine, fresh, fmt::format("import _rtops as r\nr.fs('{}', '/big')\n", op));
        EXPECT_EQ(big.message, fmt::format("{} file exceeds the 4 MiB limit at line 2, column 1", op == std::string("read_text") ? "text" : "binary"));
    }
}

// A charge the budget refuses stops the run before the filesystem changes; the same call with
// data that fits in what is left succeeds.
TEST(RuntimeOpsBudget, RefusedChargeChangesNothing) {
    // Covers the four writing operations with data that fits and data that does not, eight runs in
    // all.
    for (const char* op : {"write_bytes", "append_bytes", "write_text", "append_text"}) {
        for (const char* data : {"small", "big"}) {
            // A new machine for each run, since one whose budget has stopped a program keeps that
            // stop reason and the file from a run that succeeded would also remain. The disk is
            // larger than the memory, so memory is the limit that is met.
            Machine machine = Machine::build({.cpu = 50'000'000, .memory = 8 << 20, .disk = 16 << 20, .output = 1 << 20});
            Interpreter in;
            add_rtops(in);
            // Both strings are built before leave_memory runs, so they are paid for already. With
            // 999 bytes left, the 10 bytes of small fit, but the 1000 bytes of big go over by one.
            auto r = run_program_on(machine, in, fmt::format("import _rtops as r\nsmall = 'x' * 10\nbig = 'x' * 1000\n"
                                                             "r.fs('leave_memory', 999)\nr.fs('{}', '/x', {})\n", op, data));
            const bool fits = data == std::string("small");
            // A run stopped by the budget ends with status 137 instead of the 1 of an uncaught
            // Python exception.
            EXPECT_EQ(r.status, fits ? 0 : 137) << op << " " << data << r.err;
            EXPECT_EQ(machine.meter.stop_reason().has_value(), !fits) << op << " " << data;
            // The heart of the test: /x exists exactly when the charge was accepted. An operation
            // that created the file first and charged afterwards would leave a node behind and
            // fail here.
            EXPECT_EQ(machine.vfs.node("/x") != nullptr, fits) << op << " " << data;
        }
    }
}

}  // namespace
}  // namespace tw::py
