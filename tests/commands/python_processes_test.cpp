// Children started from Python programs, and the parameters Python reads from its process. A
// native module `_procs` hands the child-process host and the environment to the program, which
// runs as the action's process: once scheduled (calls that wait park the program) and once
// synchronously (calls that wait run the machine's other processes themselves).
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "kernel/machine.h"
#include "kernel/step.h"
#include "python/front/definitions.h"
#include "python/heap/heap.h"
#include "python/vm/call.h"
#include "python/vm/compile.h"
#include "python/vm/run_main.h"
#include "python/vm/runtime_context.h"
#include "python/vm/services.h"
#include "run_fixture.h"

namespace tw::py {
namespace {

using Args = NativeCall;
using command_test::fresh_machine;
using command_test::Ran;
using command_test::run_in;

// The macro expands to several statements and declares both var and var_r in the enclosing scope,
// so it cannot be the unbraced body of an if, and a name can be used once per scope. On an error
// it returns from the enclosing function, whose return type must be able to hold that error.
#define UNWRAP(var, expr)                                             \
    auto var##_r = (expr);                                            \
    if (!var##_r) return std::unexpected(std::move(var##_r.error())); \
    auto var = std::move(*var##_r)
#define CHECK_OK(expr) \
    if (auto ok_r = (expr); !ok_r) return std::unexpected(std::move(ok_r.error()))

std::uint32_t pid_arg(const Args& a) { return std::uint32_t(a.positional.at(0).as_int()); }
// A missing argument and None both mean no limit. The callers use the number as a timeout in
// nanoseconds, except the two reads, where it is a number of bytes.
std::optional<std::uint64_t> optional_u64(const Args& a, std::size_t i) {
    if (i >= a.positional.size() || a.positional[i].is_none()) return std::nullopt;
    return std::uint64_t(a.positional[i].as_int());
}
PyResult<std::string> bytes_arg(NativeRuntime& rt, const Args& a, std::size_t i) {
    UNWRAP(b, rt.to_bytes(a.positional.at(i)));
    return b.value_or("");
}
// None and b'' stay apart: None stands for a stream that was not captured through a pipe, b'' for
// a pipe that gave no bytes.
PyResult<Value> maybe_bytes(NativeRuntime& rt, std::optional<std::string> b) {
    if (!b) return Value::none();
    return rt.new_bytes(std::move(*b));
}
// (returncode, stdout, stderr, timed_out)
PyResult<Value> result_tuple(NativeRuntime& rt, SubprocessResult r) {
    UNWRAP(out, maybe_bytes(rt, std::move(r.stdout_data)));
    UNWRAP(err, maybe_bytes(rt, std::move(r.stderr_data)));
    // returncode is 0 on a timeout too, so a caller has to look at timed_out first: a child that
    // is still sleeping gives (0, None, None, True).
    return rt.new_tuple({Value::from_int(r.returncode), out, err, Value::from_bool(r.timed_out)});
}

// The lambdas check little themselves: they turn Python values into host types, call the host and
// pass a refusal on as the Python exception. The pid that start returns is the handle for the
// other child operations.
const NativeFunction kFunctions[] = {
    // start(argv, stdin, stdout, stderr, cwd=None, env=None, new_session=False); modes are the
    // StdioMode codes.
    {"_procs", "start", [](NativeRuntime& rt, Args a) -> PyResult<Value> {
         SpawnRequest req;
         UNWRAP(words, rt.list_to_vec(a.positional.at(0)));
         for (const Value& w : words) {
             UNWRAP(s, rt.to_string(w));
             req.argv.push_back(s.value_or(""));
         }
         // The codes are cast without a range check, so a disposition that does not suit a stream,
         // such as MERGE for stdin, travels on to processes().start, which refuses it with a
         // ValueError.
         req.stdin_mode = StdioMode(a.positional.at(1).as_int());
         req.stdout_mode = StdioMode(a.positional.at(2).as_int());
         req.stderr_mode = StdioMode(a.positional.at(3).as_int());
         // The size is tested before the element is read, and None counts like a missing argument:
         // req.cwd is then left unset.
         if (a.positional.size() > 4 && !a.positional[4].is_none()) {
             UNWRAP(cwd, rt.to_string(a.positional[4]));
             req.cwd = cwd.value_or("");
         }
         if (a.positional.size() > 5 && !a.positional[5].is_none()) {
             UNWRAP(items, rt.dict_items(a.positional[5]));
             std::map<std::string, std::string> env;
             for (const auto& [k, v] : items) {
                 UNWRAP(ks, rt.to_string(k));
                 UNWRAP(vs, rt.to_string(v));
                 env[ks.value_or("")] = vs.value_or("");
             }
             // A given dict is the whole environment of the child and not an addition to the
             // parent's: with {'V': 'x'}, echo $PWD $V $HOME prints nothing for HOME.
             req.env = std::move(env);
         }
         req.start_new_session = a.positional.size() > 6 && a.positional[6].as_bool();
         UNWRAP(pid, rt.processes().start(std::move(req)));
         return Value::from_int(pid);
     }},
    {"_procs", "poll", [](NativeRuntime& rt, Args a) -> PyResult<Value> {
         UNWRAP(code, rt.processes().poll(pid_arg(a)));
         // The optional itself is tested, not the code in it, so a child that exited with 0 gives
         // 0 and a running one gives None.
         return code ? Value::from_int(*code) : Value::none();
     }},
    {"_procs", "wait", [](NativeRuntime& rt, Args a) -> PyResult<Value> {
         UNWRAP(r, rt.processes().wait(pid_arg(a), optional_u64(a, 1)));
         return result_tuple(rt, std::move(r));
     }},
    {"_procs", "communicate", [](NativeRuntime& rt, Args a) -> PyResult<Value> {
         UNWRAP(input, bytes_arg(rt, a, 1));
         UNWRAP(r, rt.processes().communicate(pid_arg(a), std::move(input), optional_u64(a, 2)));
         return result_tuple(rt, std::move(r));
     }},
    {"_procs", "read", [](NativeRuntime& rt, Args a) -> PyResult<Value> {
         // None as the size reads to the end of the stream, across pauses of the writer, and 0
         // gives b''. The output of printf abc read with sizes 2 and 5 gives b'ab' and then b'c',
         // a short read at the end.
         UNWRAP(b, rt.processes().read_pipe(pid_arg(a), std::uint32_t(a.positional.at(1).as_int()), optional_u64(a, 2)));
         return rt.new_bytes(std::move(b));
     }},
    // The bytes, or the name of the wait kind it would block on.
    {"_procs", "read_async", [](NativeRuntime& rt, Args a) -> PyResult<Value> {
         UNWRAP(p, rt.processes().read_pipe_async(pid_arg(a), std::uint32_t(a.positional.at(1).as_int()),
                                                  optional_u64(a, 2)));
         // When ready is empty, pending must be set, as it is dereferenced next; the wait is
         // reported by name so that a program can print what the operation would block on.
         if (p.ready) return rt.new_bytes(std::move(*p.ready));
         return rt.new_str(std::string(wait_kind_name(p.pending->kind())));
     }},
    {"_procs", "write", [](NativeRuntime& rt, Args a) -> PyResult<Value> {
         UNWRAP(data, bytes_arg(rt, a, 1));
         UNWRAP(n, rt.processes().write_pipe(pid_arg(a), std::move(data)));
         return Value::from_int(std::int64_t(n));
     }},
    {"_procs", "write_async", [](NativeRuntime& rt, Args a) -> PyResult<Value> {
         UNWRAP(data, bytes_arg(rt, a, 1));
         // When the pipe is full the host remembers the suspended write: repeating the call with
         // the same bytes is accepted as the same write, and other bytes raise a ValueError.
         UNWRAP(p, rt.processes().write_pipe_async(pid_arg(a), std::move(data)));
         if (p.ready) return Value::from_int(std::int64_t(*p.ready));
         const WaitReason& waiting = p.pending.value();
         return rt.new_str(std::string(wait_kind_name(waiting.kind())));
     }},
    {"_procs", "close", [](NativeRuntime& rt, Args a) -> PyResult<Value> {
         // Closing the same stream twice is accepted, as the cat case does with stdin; the close
         // is what gives cat its end of input.
         CHECK_OK(rt.processes().close_pipe(pid_arg(a), std::uint32_t(a.positional.at(1).as_int())));
         return Value::none();
     }},
    {"_procs", "signal", [](NativeRuntime& rt, Args a) -> PyResult<Value> {
         // The number goes through its decimal text because signal_parse takes text. A number it
         // does not know ends in a ValueError before the host is asked.
         auto sig = signal_parse(std::to_string(a.positional.at(1).as_int()));
         if (!sig) return fail(PyError::value_error("unsupported signal"));
         CHECK_OK(rt.processes().send_signal(pid_arg(a), *sig));
         return Value::none();
     }},
    // The resource wait of asyncio on one child.
    {"_procs", "wait_child", [](NativeRuntime& rt, Args a) -> PyResult<Value> {
         // Returns None even once the child has ended, so the programs call it in a loop around
         // poll, which is what yields the code.
         CHECK_OK(rt.wait_resources({WaitReason::child(pid_arg(a))}));
         return Value::none();
     }},
    {"_procs", "env", [](NativeRuntime& rt, Args a) -> PyResult<Value> {
         UNWRAP(name, rt.to_string(a.positional.at(0)));
         auto v = rt.environment().get(name.value_or(""));
         if (!v) return Value::none();
         return rt.new_str(std::move(*v));
     }},
    {"_procs", "now", [](NativeRuntime& rt, Args) -> PyResult<Value> {
         // The machine's own clock in nanoseconds, so time spent waiting can be checked exactly: a
         // one-second wait adds 1000000000.
         return Value::from_int(std::int64_t(rt.context().machine.clock.now_ns()));
     }},
};

const NativeModule kModule{"_procs", kFunctions, {}};

// A Python program with `_procs` importable, run as a process: its output goes to its own
// descriptors after every slice.
class PythonProgram final : public ProgramImpl {
public:
    PythonProgram(std::string source, bool dispatched) : source_(std::move(source)), dispatched_(dispatched) {}
    // Written by hand because a unique_ptr cannot be copied: the interpreter is duplicated with
    // its state, or stays null when the program has not begun. argv_ is not listed and takes its
    // initializer, which equals the original as nothing here changes it.
    PythonProgram(const PythonProgram& other)
        : source_(other.source_), dispatched_(other.dispatched_), in_(other.in_ ? std::make_unique<Interpreter>(*other.in_) : nullptr),
          code_(other.code_) {}

    std::unique_ptr<ProgramImpl> clone() const override { return std::make_unique<PythonProgram>(*this); }

    ProgramStep step(Machine& m) override {
        // The first step builds the interpreter, since the compiler needs the machine's meter, and
        // the module has to be registered before the program's import runs. Later steps find in_
        // set and go on where the last one stopped.
        if (!in_) {
            in_ = std::make_unique<Interpreter>();
            (void)in_->heap.insert_module("_procs", intern_static_definition(StaticDefinition::of_module(&kModule)));
            auto compiled = compile_module_source(in_->heap, m.meter, source_);
            // Both layers are tested: the call may fail, and its result may hold no code. Status
            // 99 then stands for a program that did not compile.
            if (!compiled || !*compiled) return ProgramStep::finished(99);
            code_ = **compiled;
        }
        std::string out, err;
        // Runs one slice. out and err are new in each step and are written to the descriptors
        // before the outcome is looked at, so that text printed before a block or an exit is not
        // held back.
        MainModuleStep s = run_main_module(*in_, code_, m, argv_, {}, {.dispatched = dispatched_}, out, err);
        (void)m.write_fd(1, out);
        (void)m.write_fd(2, err);
        // An unfinished slice asks to be run again, and a blocked one names the wait that must end
        // first; Finished leaves the switch for the exit handling.
        switch (s.kind) {
            case MainModuleStep::Kind::NotFinished: return ProgramStep::yield();
            case MainModuleStep::Kind::Blocked: return ProgramStep::blocked(*s.wait);
            case MainModuleStep::Kind::Finished: break;
        }
        if (s.exit.kind == MainModuleExit::Kind::Message) (void)m.write_fd(2, s.exit.message + "\n");
        // Success becomes 0 and a numeric exit its own number; the rest, a message exit among
        // them, becomes 2.
        return ProgramStep::finished(s.exit.kind == MainModuleExit::Kind::Success ? 0
                                     : s.exit.kind == MainModuleExit::Kind::Status ? s.exit.status
                                                                                   : 2);
    }

private:
    std::string source_;
    bool dispatched_;
    std::vector<std::string> argv_{"-c"};
    std::unique_ptr<Interpreter> in_;
    CodeObjectPtr code_;
};

Ran run_python(Machine& m, const std::string& source, bool dispatched, std::string_view input = {}) {
    Ran r;
    r.status = m.run_until_idle(ExtensionProgram(std::make_unique<PythonProgram>(source, dispatched)), input, r.out, r.err);
    return r;
}

// The program's prelude: the mode codes and a helper printing what an operation raised.
const std::string kPrelude =
    "import _procs as p\n"
    "INHERIT, PIPE, DEVNULL, MERGE = 0, 1, 2, 3\n"
    "SEC = 1000000000\n"
    "def err(f, *args):\n"
    "    try:\n"
    "        f(*args)\n"
    "        print('no error')\n"
    "    except Exception as e:\n"
    "        print(type(e).__name__ + ':', e)\n";

// program is appended to kPrelude. A null out marks the one case whose expected text is too long
// to write down and is built in the test.
struct ProcCase {
    const char* name;
    const char* program;
    const char* out;
    const char* err = "";
    const char* input = "";
};

// A child ended by a signal gives the negative signal number, -15, while one that itself exits
// with 143 gives 143. Waits on sleep 5 limited to one second, then two, then unlimited return 1, 3
// and 5 seconds after the start. The numbers 1 to 30000 with their newlines take 18 + 270 + 3600 +
// 45000 + 120006 = 168894 bytes, more than a pipe holds, so the parent must read while the child
// writes.
const ProcCase kCases[] = {
    {"piped output through communicate",
     "c = p.start(['echo', 'hi'], INHERIT, PIPE, PIPE)\nprint(p.communicate(c, b'', None))\nprint(p.communicate(c, b'', None), p.poll(c))\n",
     "(0, b'hi\\n', b'', False)\n(0, b'hi\\n', b'', False) 0\n"},
    {"a reader fed through the stdin pipe",
     "c = p.start(['cat'], PIPE, PIPE, INHERIT)\nprint(p.write(c, b'abc'), p.write(c, b''))\np.close(c, 0)\np.close(c, 0)\n"
     "print(p.read(c, 1, None), p.read(c, 1, None), p.wait(c, None))\nerr(p.write, c, b'x')\n",
     "3 0\nb'abc' b'' (0, b'', None, False)\nRuntimeError: write to closed subprocess stdin\n"},
    {"communicate feeds its input once",
     "c = p.start(['sh', '-c', 'sleep 2; cat; exit 3'], PIPE, PIPE, PIPE)\nprint(p.communicate(c, b'data', SEC))\n"
     "err(p.communicate, c, b'other', None)\nprint(p.communicate(c, b'', None))\nprint(p.communicate(c, b'ignored', None))\n",
     "(0, b'', b'', True)\nValueError: communicate input differs from the first call\n(3, b'data', b'', False)\n(3, b'data', b'', False)\n"},
    {"a wait that times out leaves the child running",
     "c = p.start(['sleep', '5'], INHERIT, INHERIT, INHERIT)\nt = p.now()\nprint(p.wait(c, SEC), p.poll(c), p.now() - t)\n"
     "print(p.wait(c, 2 * SEC), p.now() - t)\nprint(p.wait(c, None), p.now() - t, p.poll(c))\n",
     "(0, None, None, True) None 1000000000\n(0, None, None, True) 3000000000\n(0, None, None, False) 5000000000 0\n"},
    {"poll before and after the exit",
     "c = p.start(['sh', '-c', 'exit 7'], INHERIT, INHERIT, INHERIT)\nprint(p.poll(c))\nwhile p.poll(c) is None:\n    p.wait_child(c)\nprint(p.poll(c), p.wait(c, None)[0])\n",
     "None\n7 7\n"},
    {"signals and return codes",
     "c = p.start(['sleep', '5'], INHERIT, INHERIT, INHERIT)\np.signal(c, 15)\nprint(p.wait(c, None)[0])\np.signal(c, 9)\n"
     "d = p.start(['sh', '-c', 'exit 143'], INHERIT, INHERIT, INHERIT)\nprint(p.wait(d, None)[0])\n"
     "e = p.start(['sleep', '5'], INHERIT, INHERIT, INHERIT)\np.signal(e, 9)\nprint(p.wait(e, None)[0])\n",
     "-15\n143\n-9\n"},
    {"inherited output is forwarded when the parent waits",
     "c = p.start(['sh', '-c', 'echo hi; echo oops >&2'], INHERIT, INHERIT, INHERIT)\nprint('before')\nwhile p.poll(c) is None:\n    p.wait_child(c)\nprint(p.poll(c))\nprint(p.wait(c, None))\nprint('after')\n",
     "before\n0\nhi\n(0, None, None, False)\nafter\n", "oops\n"},
    {"inherited output larger than a pipe",
     "c = p.start(['seq', '1', '30000'], INHERIT, INHERIT, INHERIT)\nprint(p.wait(c, None))\n",
     nullptr},
    {"piped output larger than a pipe",
     "c = p.start(['seq', '1', '30000'], INHERIT, PIPE, INHERIT)\nr = p.communicate(c, b'', None)\nprint(len(r[1]), r[1][-6:])\n",
     "168894 b'30000\\n'\n"},
    {"the null device",
     "c = p.start(['sh', '-c', 'cat; echo gone; echo err >&2'], DEVNULL, DEVNULL, PIPE)\nprint(p.communicate(c, b'', None))\n",
     "(0, None, b'err\\n', False)\n"},
    {"stderr merged into stdout",
     "c = p.start(['sh', '-c', 'echo out; echo err >&2'], INHERIT, PIPE, MERGE)\nprint(p.communicate(c, b'', None))\n",
     "(0, b'out\\nerr\\n', None, False)\n"},
    {"a missing command",
     "c = p.start(['nosuchcmd', 'x'], INHERIT, PIPE, PIPE)\nprint(p.communicate(c, b'', None))\n",
     "(127, b'', b'nosuchcmd: command not found\\n', False)\n"},
    {"stdin inherited from the parent",
     "c = p.start(['cat'], INHERIT, PIPE, INHERIT)\nprint(p.communicate(c, b'', None))\n",
     "(0, b'from the action\\n', None, False)\n", "", "from the action\n"},
    {"directory and environment",
     "c = p.start(['sh', '-c', 'echo $PWD $V $HOME'], INHERIT, PIPE, INHERIT, '/usr', {'V': 'x'})\nprint(p.communicate(c, b'', None)[1])\n"
     "err(p.start, ['true'], INHERIT, INHERIT, INHERIT, 'nope')\n",
     "b'/usr x\\n'\nRuntimeError: subprocess cwd is not a directory: /tmp/nope\n"},
    {"reads by size",
     "c = p.start(['printf', 'abc'], INHERIT, PIPE, INHERIT)\nprint(p.read(c, 1, 0), p.read(c, 1, 2), p.read(c, 1, 5), p.read(c, 1, 5))\n"
     "d = p.start(['sh', '-c', 'printf ab; sleep 1; printf cd'], INHERIT, PIPE, INHERIT)\nprint(p.read(d, 1, None), p.wait(d, None))\n",
     "b'' b'ab' b'c' b''\nb'abcd' (0, b'', None, False)\n"},
    {"operations that do not wait",
     "c = p.start(['sh', '-c', 'sleep 1; cat'], PIPE, PIPE, INHERIT)\nprint(p.read_async(c, 1, None), p.write_async(c, b'x' * 70000))\n"
     "print(p.write_async(c, b'x' * 70000))\nerr(p.write_async, c, b'y')\n"
     "print(len(p.communicate(c, b'', None)[1]) >= 0)\n",
     "PipeReadable PipeWritable\nPipeWritable\nValueError: stdin write differs from the suspended call\nTrue\n"},
    {"refusals",
     "c = p.start(['true'], INHERIT, INHERIT, INHERIT)\n"
     "for f, args in ((p.poll, (99999,)), (p.start, ([],) + (0, 0, 0)), (p.start, ([''], 0, 0, 0)), (p.start, (['true'], MERGE, 0, 0)),\n"
     "                (p.start, (['true'], 0, MERGE, 0)), (p.read, (c, 0, None)), (p.read, (c, 1, None)), (p.write, (c, b'x')),\n"
     "                (p.close, (c, 3)), (p.communicate, (c, b'x', None)), (p.poll, (4242,)), (p.signal, (4242, 15))):\n"
     "    err(f, *args)\n",
     "RuntimeError: unknown subprocess handle\nValueError: subprocess argv must not be empty\nValueError: subprocess argv must not be empty\n"
     "ValueError: invalid subprocess stream disposition\nValueError: invalid subprocess stream disposition\n"
     "ValueError: only stdout and stderr are readable\nValueError: stream was not opened with PIPE\n"
     "ValueError: stdin was not opened with PIPE\nValueError: invalid subprocess stream\n"
     "ValueError: communicate input requires stdin=PIPE\n"
     "RuntimeError: subprocess handle belongs to another logical process\n"
     "RuntimeError: subprocess handle belongs to another logical process\n"},
};

struct ModeCase {
    ProcCase c;
    bool dispatched;
};

std::vector<ModeCase> mode_cases() {
    std::vector<ModeCase> all;
    // Each case is run both ways with the same expected text, so the scheduled and the synchronous
    // waits have to agree.
    for (bool dispatched : {true, false})
        for (const ProcCase& c : kCases) all.push_back({c, dispatched});
    return all;
}

class ProcessHost : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ProcessHost, Runs) {
    const ProcCase& c = GetParam().c;
    Machine m = fresh_machine();
    // A child of some other program.
    SubprocessHandle foreign;
    // With owner 999, pid 4242 must be refused to the program as another process's child, while
    // 99999 has no record at all and is an unknown handle.
    foreign.owner = 999;
    m.subprocesses.put(4242, foreign);
    Ran r = run_python(m, kPrelude + c.program, GetParam().dispatched, c.input);
    EXPECT_EQ(r.status, 0) << r.err;
    if (c.out) {
        EXPECT_EQ(r.out, c.out);
    } else {
        std::string expected;
        // The same lines as seq 1 30000 prints; the result of wait follows them, since the
        // forwarded output comes out before wait returns.
        for (int i = 1; i <= 30000; ++i) expected += std::to_string(i) + "\n";
        EXPECT_EQ(r.out, expected + "(0, None, None, False)\n");
    }
    EXPECT_EQ(r.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(Operations, ProcessHost, ::testing::ValuesIn(mode_cases()), [](const auto& info) {
    // Test names may hold letters, digits and underscores, so other characters are replaced: the
    // case "a missing command" becomes scheduled_a_missing_command. The cast keeps the argument of
    // isalnum within its defined range.
    std::string name = std::string(info.param.dispatched ? "scheduled_" : "synchronous_") + info.param.c.name;
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
});

// The table keeps a fixed number of records: those of programs that are gone make room, live
// ones do not.
TEST(ProcessHostTable, HasAMaximum) {
    for (bool owners_gone : {false, true}) {
        Machine m = fresh_machine();
        SubprocessHandle held;
        // kFirstShellPid is a live process and 999 is none, so the same full table is once in use
        // and once reclaimable.
        held.owner = owners_gone ? 999 : kFirstShellPid;
        for (Pid pid = 100000; pid < 100000 + SubprocessTable::kMaxHandles; ++pid) m.subprocesses.put(pid, held);
        Ran r = run_python(m, kPrelude + "err(p.start, ['true'], INHERIT, INHERIT, INHERIT)\n", true);
        EXPECT_EQ(r.out, owners_gone ? "no error\n" : "BlockingIOError: [Errno 11] Resource temporarily unavailable\n");
        // With the owners gone all the old records are dropped and just the new child is left, 1
        // record; with a live owner the refused start leaves the table full.
        EXPECT_EQ(m.subprocesses.size(), owners_gone ? 1u : SubprocessTable::kMaxHandles);
    }
}

// Output a child forwards to the program's own streams is charged to the output budget as it is
// collected: a child that floods it ends the run at the budget instead of filling the parent's
// memory.
TEST(ProcessHostOutput, ForwardedOutputIsChargedToTheOutputBudget) {
    for (bool dispatched : {true, false}) {
        MachineLimits limits = command_test::kRoomyLimits;
        // 65536 bytes. yes never stops on its own, so the untimed wait ends by the budget in both
        // modes.
        limits.output = 64 << 10;
        Machine m = fresh_machine(limits);
        Ran r = run_python(m, kPrelude + "c = p.start(['yes'], INHERIT, INHERIT, INHERIT)\np.wait(c, None)\n", dispatched);
        ASSERT_TRUE(m.meter.stop_reason().has_value()) << dispatched;
        EXPECT_EQ(*m.meter.stop_reason(), StopReason::output_limit_exceeded) << dispatched;
        EXPECT_LE(r.out.size(), limits.output);
    }
}

// A copied machine carries its children and their pipes: both copies finish the child alike.
TEST(ProcessHostTable, CopiesWithTheMachine) {
    Machine m = fresh_machine();
    Ran r = run_python(m, kPrelude + "print(p.start(['cat'], PIPE, PIPE, INHERIT))\n", true);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string pid = r.out.substr(0, r.out.size() - 1);
    ASSERT_EQ(m.subprocesses.size(), 1u);
    // The program that started it is gone in the real system; here the shell itself ran it, so
    // it stays the owner and can go on in either copy.
    Machine copy = m;
    // The pid written into the source serves as the handle again. The first machine feeds and
    // finishes its cat before the copy starts, so a shared pipe or child would change the second
    // answer.
    const std::string rest = "c = " + pid + "\np.write(c, b'same')\np.close(c, 0)\nprint(p.communicate(c, b'', None))\n";
    EXPECT_EQ(run_python(m, kPrelude + rest, true).out, "(0, b'same', None, False)\n");
    EXPECT_EQ(run_python(copy, kPrelude + rest, false).out, "(0, b'same', None, False)\n");
}

// A synchronous run borrows the process that runs it: when it ends it forgets the children it
// started, and those the process had started before stay.
TEST(ProcessHostTable, ForgettingKeepsTheChildrenStartedBefore) {
    Machine m = fresh_machine();
    SubprocessHandle held;
    held.owner = kFirstShellPid;
    for (Pid pid : {100000, 100001, 100002}) m.subprocesses.put(pid, held);
    held.owner = 999;
    m.subprocesses.put(100003, held);
    const std::vector<Pid> earlier{100001};
    EXPECT_EQ(subprocesses_of(m, kFirstShellPid), (std::vector<Pid>{100000, 100001, 100002}));
    // earlier is the list to keep: of the shell's 100000, 100001 and 100002 just the middle one
    // stays, and 100003 is untouched because it has another owner.
    forget_subprocesses_of(m, kFirstShellPid, earlier);
    EXPECT_EQ(subprocesses_of(m, kFirstShellPid), earlier);
    EXPECT_TRUE(m.subprocesses.contains(100003));
}

// The parameters a program reads are those the shell expands.
TEST(PythonEnvironment, AnswersAsTheShellExpands) {
    Machine m = fresh_machine();
    // The final false makes $? 1 on purpose, and X is left unexported: the program still sees it,
    // because it reads the shell's parameters rather than an exported environment.
    ASSERT_EQ(run_in(m, "set -- a 'b c' d; X=1; export Y=2; false").status, 1);
    Ran r = run_python(m,
                       kPrelude + "print([p.env(n) for n in ('?', '#', '1', '2', '4', '@', 'X', 'Y', 'PWD', 'UNSET_NAME')])\n"
                                  "print(p.env('$') == p.env('BASHPID'), p.env('PPID') is not None)\n"
                                  "r = [p.env('RANDOM') for _ in range(3)]\nprint(len(set(r)), all(0 <= int(v) < 32768 for v in r))\n",
                       true);
    // Three arguments are set, so 4 is None; @ joins them with spaces, losing the boundary around
    // b c.
    EXPECT_EQ(r.out, "['1', '3', 'a', 'b c', None, 'a b c d', '1', '2', '/tmp', None]\nTrue True\n3 True\n") << r.err;
    // RANDOM follows the shell's generator: the same seed gives the shell the same numbers.
    Machine a = fresh_machine(), b = fresh_machine();
    ASSERT_EQ(run_in(a, "RANDOM=7").status, 0);
    ASSERT_EQ(run_in(b, "RANDOM=7").status, 0);
    // Each machine draws its first number after the same seed, one through Python and one through
    // the shell; both print it with a newline, so the texts can be compared whole.
    Ran from_python = run_python(a, kPrelude + "print(p.env('RANDOM'))\n", true);
    Ran from_shell = run_in(b, "echo $RANDOM");
    EXPECT_EQ(from_python.out, from_shell.out);
}

}  // namespace
}  // namespace tw::py
