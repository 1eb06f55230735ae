#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "pyvm/program_fixture.h"

namespace tw::py {
namespace {

// A machine with module files written under their absolute paths; programs run with /work as
// their only search directory.
struct ImportFixture : ::testing::Test {
    Machine machine = Machine::build({.cpu = 50'000'000, .memory = 256 << 20, .disk = 1 << 20, .output = 1 << 20});
    Interpreter in;

    void file(const std::string& path, const std::string& text) {
        auto dir = path.substr(0, path.rfind('/'));
        ASSERT_TRUE(machine.vfs.create_dir_all("/", dir).has_value()) << dir;
        ASSERT_TRUE(machine.vfs.write_file(path, text, 0644).has_value()) << path;
    }
    ProgramRun run(std::string_view source) {
        in.initial_search_path = {"/work"};
        return run_program_on(machine, in, source);
    }
};

struct ImportCase {
    const char* name;
    std::vector<std::pair<const char*, const char*>> files;
    const char* program;
    const char* out;
    const char* message = "";  // the failure that is no Python exception
};

// Standard outputs as CPython prints them for the same files (module attributes excepted, which
// follow this system's own layout).
const ImportCase kImports[] = {
    {"plain module runs once",
     {{"/work/m.py", "x = 41\nprint('body', __name__, repr(__package__), __file__)\n"}},
     "import m\nimport m as again\nprint(m.x + 1, m is again)\n",
     "body m '' /work/m.py\n42 True\n"},
    {"package with relative imports",
     {{"/work/p/__init__.py", "from . import m\nfrom .m import f\nprint('p', __package__)\n"},
      {"/work/p/m.py", "def f(): return 'f:' + __name__ + ':' + __package__\n"}},
     "import p\nprint(p.f(), p.m.f is p.f)\nfrom p.m import f\nprint(f())\n",
     "p p\nf:p.m:p True\nf:p.m:p\n"},
    {"dotted import binds the top-level package",
     {{"/work/a/__init__.py", ""}, {"/work/a/b/__init__.py", ""}, {"/work/a/b/c.py", "v = 3\n"}},
     "import a.b.c\nprint(a.b.c.v)\nfrom a.b import c\nprint(c.v, a.b.c is c)\n",
     "3\n3 True\n"},
    {"__import__ gives the top-level package unless a fromlist asks for the module",
     {{"/work/a/__init__.py", ""}, {"/work/a/b.py", "v = 4\n"}},
     "t = __import__('a.b')\nm = __import__('a.b', fromlist=['v'])\nprint(t.__name__, m.__name__, m.v, t.b is m)\n",
     "a a.b 4 True\n"},
    {"namespace directory without __init__",
     {{"/work/ns/mod.py", "v = 7\n"}},
     "import ns.mod\nprint(ns.mod.v, ns.__name__)\n",
     "7 ns\n"},
    {"circular imports see the partial module",
     {{"/work/c1.py", "import c2\nA = 1\ndef get(): return c2.B\n"},
      {"/work/c2.py", "import c1\nB = 2\ntry:\n    c1.A\nexcept AttributeError:\n    print('c2 sees a partial c1')\n"}},
     "import c1\nprint(c1.get(), c1.A)\n",
     "c2 sees a partial c1\n2 1\n"},
    {"a failing module leaves sys.modules and runs again",
     {{"/work/bad.py", "print('running bad')\nraise ValueError('boom')\n"}},
     "for i in range(2):\n    try:\n        import bad\n    except ValueError as e:\n        print('caught', e)\n",
     "running bad\ncaught boom\nrunning bad\ncaught boom\n"},
    {"main guard",
     {{"/work/g.py", "if __name__ == '__main__':\n    print('main')\nelse:\n    print('imported', __name__)\n"}},
     "import g\nprint(__name__)\n",
     "imported g\n__main__\n"},
    {"from-import falls back to the submodule",
     {{"/work/q/__init__.py", ""}, {"/work/q/sub.py", "v = 'sub'\n"}, {"/work/q/needs.py", "import nowhere_at_all\n"},
      {"/work/q/deep/__init__.py", "from q.deep import inner\n"}, {"/work/q/deep/inner.py", "import tkinter\n"}},
     "from q import sub\nprint(sub.v)\n"
     "for name in ('nothing', 'needs', 'deep'):\n    try:\n        exec('from q import ' + name)\n"
     "    except ImportError as e:\n        print(type(e).__name__, e)\n",
     "sub\nImportError cannot import name 'nothing' from 'q' (/work/q/__init__.py)\n"
     "ModuleNotFoundError No module named 'nowhere_at_all'\n"
     "ModuleNotFoundError standard-library module tkinter is not implemented\n"},
    {"a missing name of a native module",
     {},
     "for stmt in ('from math import nothing', 'from enum import auto', 'import math.nothing'):\n    try:\n        exec(stmt)\n"
     "    except ImportError as e:\n        print(type(e).__name__, e)\n",
     "ImportError cannot import name 'nothing' from 'math' (unknown location)\n"
     "ImportError cannot import name 'auto' from 'enum' (unknown location)\n"
     "ModuleNotFoundError No module named 'math.nothing'\n"},
    {"star import honours __all__ and skips private names",
     {{"/work/s1.py", "a = 1\n_b = 2\nc = 3\n"}, {"/work/s2.py", "__all__ = ['_b']\n_b = 5\nc = 6\n"}},
     "from s1 import *\ntry:\n    _b\nexcept NameError:\n    print(a, c)\nfrom s2 import *\nprint(_b)\n",
     "1 3\n5\n"},
    {"builtins that live in stored modules",
     {},
     "print(aiter.__name__, anext.__name__, open.__name__, ExceptionGroup.__name__, BaseExceptionGroup.__name__)\n"
     "try:\n    aiter(1)\nexcept TypeError as e:\n    print(e)\n",
     "aiter anext open ExceptionGroup BaseExceptionGroup\n'int' object is not an async iterable\n"},
    {"exception groups",
     {},
     "g = ExceptionGroup('m', [ValueError(1), TypeError(2)])\nprint(str(g), g.message, len(g.exceptions))\n"
     "match, rest = g.split(ValueError)\nprint(repr(match), repr(rest))\n"
     "try:\n    ExceptionGroup('m', [KeyboardInterrupt()])\nexcept TypeError as e:\n    print(e)\n",
     "m (2 sub-exceptions) m 2\nExceptionGroup('m', [ValueError(1)]) ExceptionGroup('m', [TypeError(2)])\nCannot nest BaseExceptions in an ExceptionGroup\n"},
    {"missing module",
     {},
     "try:\n    import nowhere_at_all\nexcept ModuleNotFoundError as e:\n    print(e)\n",
     "No module named 'nowhere_at_all'\n"},
    {"a name that is no module and no standard-library name",
     {},
     "try:\n    import _scipy\nexcept ModuleNotFoundError as e:\n    print(e)\n",
     "No module named '_scipy'\n"},
    {"standard-library module the system lacks",
     {},
     "try:\n    import tkinter\nexcept ImportError as e:\n    print(type(e).__name__, e)\n",
     "ModuleNotFoundError standard-library module tkinter is not implemented\n"},
    {"relative import in a top-level module",
     {{"/work/top.py", "from . import x\n"}},
     "try:\n    import top\nexcept ImportError as e:\n    print(e)\n",
     "attempted relative import with no known parent package\n"},
    {"relative import beyond the top-level package",
     {{"/work/r/__init__.py", "from .. import x\n"}},
     "try:\n    import r\nexcept ImportError as e:\n    print(e)\n",
     "attempted relative import beyond top-level package\n"},
    {"syntax error in a module file",
     {{"/work/broken.py", "x = 1\ny = (\n"}},
     "try:\n    import broken\nexcept SyntaxError as e:\n    print(e.filename, e.lineno, e.msg, e)\n",
     "/work/broken.py 3 unclosed delimiter unclosed delimiter (broken.py, line 3)\n"},
    {"stored modules and the builtins module",
     {},
     "import collections, builtins\nprint(callable(collections._namedtuple_from_class), collections.__file__)\n"
     "print(builtins.len is len, builtins.__name__, builtins.compile is compile)\n",
     "True <frozen collections>\nTrue builtins True\n"},
};

class ImportTable : public ImportFixture, public ::testing::WithParamInterface<ImportCase> {};

TEST_P(ImportTable, Runs) {
    const ImportCase& c = GetParam();
    for (const auto& [path, text] : c.files) file(path, text);
    auto r = run(c.program);
    EXPECT_EQ(r.out, c.out) << r.err;
    EXPECT_EQ(r.message, c.message) << r.err;
}

// A standard-library module the system lacks raises an exception the program may catch, and the
// run still lists it among what it could not do.
TEST_F(ImportFixture, MissingStandardModuleIsReported) {
    auto r = run("try:\n    import tkinter\nexcept ModuleNotFoundError:\n    print('caught')\n");
    EXPECT_EQ(r.out, "caught\n");
    const auto& labels = machine.unsupported_labels.labels();
    EXPECT_NE(std::find(labels.begin(), labels.end(), "python:standard-library module tkinter is not implemented"),
              labels.end());
}

// A module whose code names things in every place a code object keeps a name: globals and
// attributes, keyword arguments, parameters, locals, functions, classes, an `except ... as`.
constexpr const char* kNamingModule = R"PY(import json
class Shape:
    sides = 0
    def __init__(self, name, *, scale=1):
        self.name = name
        self.scale = scale
    def area(self, **extra):
        total = self.sides * self.scale
        for key in sorted(extra):
            total += extra[key]
        return total
def make(kind, count=2):
    try:
        return json.loads('[' + ','.join(str(kind) for _ in range(count)) + ']')
    except ValueError as problem:
        return str(problem)
square = Shape('sq', scale=3)
)PY";

struct ImportFacts {
    int status;
    std::string out;
    std::uint64_t cpu, peak, young, full;
    bool operator==(const ImportFacts&) const = default;
};

void PrintTo(const ImportFacts& f, std::ostream* os) {
    *os << "status " << f.status << " cpu " << f.cpu << " peak " << f.peak << " collections " << f.young << "/"
        << f.full << " out " << f.out;
}

// Runs `program` in a fresh machine holding /work/shapes.py, under the given limits.
ImportFacts run_with_shapes(std::string_view program, std::uint64_t cpu, std::uint64_t memory,
                            const char* module = kNamingModule) {
    Machine machine = Machine::build({.cpu = cpu, .memory = memory, .disk = 1 << 20, .output = 1 << 20});
    EXPECT_TRUE(machine.vfs.create_dir_all("/", "/work").has_value());
    EXPECT_TRUE(machine.vfs.write_file("/work/shapes.py", module, 0644).has_value());
    Interpreter in;
    in.initial_search_path = {"/work"};
    ProgramRun r = run_program_on(machine, in, program);
    return {r.status, r.out + r.err + r.message, r.cpu, machine.meter.memory_peak(), in.heap.young_collections(),
            in.heap.full_collections()};
}

constexpr const char* kShapesProgram =
    "import shapes, json, textwrap\n"
    "print(shapes.square.area(a=1, b=2), shapes.make(7), json.dumps({'k': [1, None]}), textwrap.dedent('  x'))\n";

// A module compiled twice is replayed from its record in later runs, whatever names the heap
// already knows (other symbol numbers); every charge, collection and stop point is the one that
// compiling it gives, also when a limit stops the run in the middle of an import.
TEST(CompiledModules, ReplayKeepsCharges) {
    // Names interned before the imports move every symbol the modules' code holds.
    const std::string renamed = std::string("alpha, beta, gamma = 1, 2, 3\ndef total(x, y): return x\n") + kShapesProgram;
    CompileCache::instance().clear();
    const ImportFacts whole = run_with_shapes(kShapesProgram, 50'000'000, 256 << 20);
    ASSERT_EQ(whole.out, "3 [7, 7] {\"k\": [1, null]} x\n");
    std::vector<std::pair<std::uint64_t, std::uint64_t>> limits{{50'000'000, 256 << 20}};
    for (std::uint64_t k = 1; k < 8; ++k) limits.emplace_back(whole.cpu * k / 8 + 13, 256 << 20);
    for (std::uint64_t k = 2; k < 8; ++k) limits.emplace_back(50'000'000, whole.peak * k / 8);
    for (const std::string& program : {std::string(kShapesProgram), renamed}) {
        for (auto [cpu, memory] : limits) {
            SCOPED_TRACE(program.substr(0, 20) + " cpu " + std::to_string(cpu) + " memory " + std::to_string(memory));
            CompileCache::instance().clear();
            const ImportFacts cold = run_with_shapes(program, cpu, memory);
            // Recorded by the other program (other symbols) in its second run, then replayed.
            CompileCache::instance().clear();
            for (int i = 0; i < 2; ++i) run_with_shapes(program == renamed ? kShapesProgram : renamed, 50'000'000, 256 << 20);
            ASSERT_GE(CompileCache::instance().size(), 3u);
            EXPECT_EQ(run_with_shapes(program, cpu, memory), cold);
            EXPECT_EQ(run_with_shapes(program, cpu, memory), cold);
        }
    }
}

// Only the stored library is kept: a module file a program writes is compiled on every load,
// however often, so programs cannot fill the host's memory with records.
TEST(CompiledModules, MachineFilesAreNotKept) {
    CompileCache::instance().clear();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(run_with_shapes("import shapes\nprint(shapes.x)\n", 50'000'000, 256 << 20, "x = 5\n").out, "5\n");
    EXPECT_EQ(CompileCache::instance().size(), 0u);
}

// A changed module file is compiled anew: the next process sees its new source, and a syntax
// error in it is reported as a cold compilation reports it.
TEST(CompiledModules, ChangedFileIsCompiledAgain) {
    constexpr const char* kProgram = "import shapes\nprint(shapes.square.area())\n";
    CompileCache::instance().clear();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(run_with_shapes(kProgram, 50'000'000, 256 << 20).out, "0\n");
    // The same size, the same first and last bytes.
    std::string changed = kNamingModule;
    changed.replace(changed.find("self.sides * self.scale"), 23, "self.sides + self.scale");
    EXPECT_EQ(run_with_shapes(kProgram, 50'000'000, 256 << 20, changed.c_str()).out, "3\n");
    const std::string broken = std::string(kNamingModule) + "Shape.sides = = 4\n";
    const ImportFacts warm = run_with_shapes(kProgram, 50'000'000, 256 << 20, broken.c_str());
    EXPECT_NE(warm.out.find("SyntaxError"), std::string::npos) << warm.out;
    CompileCache::instance().clear();
    EXPECT_EQ(run_with_shapes(kProgram, 50'000'000, 256 << 20, broken.c_str()), warm);
}

// A machine copied after a module was recorded runs the import as the original does.
TEST(CompiledModules, CopiedMachineImportsAlike) {
    CompileCache::instance().clear();
    Machine machine = Machine::build({.cpu = 50'000'000, .memory = 256 << 20, .disk = 1 << 20, .output = 1 << 20});
    ASSERT_TRUE(machine.vfs.create_dir_all("/", "/work").has_value());
    ASSERT_TRUE(machine.vfs.write_file("/work/shapes.py", kNamingModule, 0644).has_value());
    auto run_fresh = [](Machine& m) {
        Interpreter in;
        in.initial_search_path = {"/work"};
        ProgramRun r = run_program_on(m, in, kShapesProgram);
        return std::tuple(r.out, r.cpu, m.meter.memory_peak());
    };
    const auto first = run_fresh(machine);
    run_fresh(machine);
    Machine copy = machine;
    const auto in_copy = run_fresh(copy);
    EXPECT_EQ(in_copy, run_fresh(machine));
    // The cold run charged the same (its peak was on a machine that had run less).
    EXPECT_EQ(std::get<0>(in_copy), std::get<0>(first));
    EXPECT_EQ(std::get<1>(in_copy), std::get<1>(first));
}

INSTANTIATE_TEST_SUITE_P(Programs, ImportTable, ::testing::ValuesIn(kImports), [](const auto& info) {
    std::string name = info.param.name;
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
});

}  // namespace
}  // namespace tw::py
