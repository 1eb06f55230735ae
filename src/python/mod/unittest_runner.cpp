// `python -m unittest FILE`: the TestCase classes of one file, found by reading its syntax tree,
// run by one generated program that prints a line per test method and the totals.
#include <fmt/format.h>

#include "kernel/machine.h"
#include "python/front/parser.h"
#include "python/mod/python_command.h"
#include "python/mod/python_run.h"
#include "python/mod/pytest_driver.h"
#include "python/mod/test_runners.h"

namespace tw::py {

namespace {

// What the generated program needs to know of one class: the tests in source order, and whether
// calls of setUp and tearDown belong in each test's block.
struct UnittestClass {
    std::string name;
    std::vector<std::string> tests;
    bool has_set_up = false;
    bool has_tear_down = false;
};

using Err = std::unexpected<std::string>;

// Matches the written form only: one base, spelled unittest.TestCase. No import is resolved, so a
// class with the base TestCase alone, an aliased module or a second base is not recognised.
bool is_unittest_testcase(const PyModuleTree& tree, const Stmt::ClassDef& c) {
    if (c.bases.count != 1) return false;
    const auto* a = std::get_if<Expr::Attribute>(&tree.expr(tree.list(c.bases)[0]).node);
    if (!a || tree.text(a->attr) != "TestCase") return false;
    const auto* n = std::get_if<Expr::Name>(&tree.expr(a->value).node);
    return n && tree.text(n->id) == "unittest";
}

// Looks at the module's top level only and stops at the first thing it cannot support, so one
// refusal rejects the whole file. A decorated statement at that level is refused whatever it
// decorates, while the body of a class that does not match is not examined.
Result<std::vector<UnittestClass>, std::string> collect_classes(const PyModuleTree& tree) {
    std::vector<UnittestClass> classes;
    for (StmtId id : tree.list(tree.body())) {
        const Stmt& s = tree.stmt(id);
        if (std::holds_alternative<Stmt::Decorated>(s.node))
            return Err("decorators are unsupported by the minimal unittest runner");
        const auto* c = std::get_if<Stmt::ClassDef>(&s.node);
        if (!c || !is_unittest_testcase(tree, *c)) continue;
        UnittestClass cls{std::string(tree.text(c->name)), {}, false, false};
        for (StmtId member : tree.list(c->body)) {
            const Stmt& m = tree.stmt(member);
            if (std::holds_alternative<Stmt::Decorated>(m.node))
                return Err(fmt::format("decorators are unsupported in test class {}", python_string_literal(cls.name)));
            const auto* f = std::get_if<Stmt::FunctionDef>(&m.node);
            if (!f) continue;
            const std::string name(tree.text(f->name));
            // The generated program has no place for these hooks, and skipping them silently would
            // run the tests without what they set up.
            if (name == "setUpClass" || name == "tearDownClass" || name == "load_tests")
                return Err(fmt::format("unittest class hook {} is unsupported", python_string_literal(name)));
            // Helpers are passed over before the parameter check and may take any arguments. The
            // underscore counts: testAdd is a helper here, test_add a test.
            if (!name.starts_with("test_") && name != "setUp" && name != "tearDown") continue;
            // The generated calls pass no arguments, so the one parameter must be self and take
            // its value by position.
            const auto params = tree.list(f->params);
            if (params.size() != 1 || tree.text(params[0].name) != "self" ||
                (params[0].kind != ParamKind::PositionalOrKeyword && params[0].kind != ParamKind::PositionalOnly))
                return Err(fmt::format("method {}.{} must accept only self; fixtures are unsupported", cls.name, name));
            if (name == "setUp") cls.has_set_up = true;
            else if (name == "tearDown") cls.has_tear_down = true;
            else cls.tests.push_back(name);
        }
        classes.push_back(std::move(cls));
    }
    return classes;
}

}  // namespace

std::int32_t unittest_command(Machine& machine, std::span<const std::string> args, std::string& out,
                              std::string& err) {
    // Options are looked for before the arguments are counted, so a lone "-v" is reported as an
    // option and not as a missing file.
    for (const std::string& a : args)
        if (a.starts_with('-')) {
            python_unsupported(machine, fmt::format("unittest option {}", a), err);
            return 2;
        }
    if (args.empty()) {
        err += "unittest: an explicit VFS test file is required\n";
        return 2;
    }
    if (args.size() > 1) {
        python_unsupported(machine, "unittest accepts one explicit VFS test file", err);
        return 2;
    }
    const std::string& path = args[0];
    auto text = read_test_source(machine.vfs, machine.states.active().cwd, path);
    if (!text) {
        err += fmt::format("unittest: {}: {}\n", python_string_literal(path), error_text(text.error()));
        return 2;
    }
    if (!machine.meter.charge_cpu(text->size() + 100)) return 137;
    // An estimate that grows with the text: a file of 1000 bytes holds 6096. The reader's limit of
    // 262144 bytes keeps the product far from overflow.
    const std::uint64_t source_memory = 2 * text->size() + 4096;
    if (!machine.meter.charge_memory(source_memory)) return 137;
    // Declared before `release`, so that it still exists when that destructor reads its size.
    std::string program;
    // Everything charged to the memory budget is given back when the command ends.
    struct Release {
        Machine& machine;
        // A reference, because the size to give back is the one the program has reached at the
        // end, not the zero it has here.
        const std::string& program;
        std::uint64_t held;
        ~Release() { machine.meter.release_memory(held + 2 * program.size()); }
    } release{machine, program, source_memory};
    auto tree = py_parse_source(*text);
    if (!tree) {
        const SyntaxError& e = tree.error();
        err += fmt::format("unittest: {}: {} at line {}, column {}\n", path, e.message, e.span.line, e.span.column);
        return 2;
    }
    auto classes = collect_classes(*tree);
    if (!classes) {
        err += fmt::format("unittest: {}: {}\n", path, classes.error());
        return 2;
    }
    std::uint64_t total = 0;
    for (const UnittestClass& c : *classes) total += c.tests.size();
    if (total == 0) {
        err += "unittest: no tests collected\n";
        return 5;
    }

    auto put = [&](std::string_view piece) { return bounded_buffer_append(machine, program, piece); };
    const std::string source = rewrite_test_source(*tree, *text, {.main_guard = true, .assert_values = false});
    std::vector<std::string> pieces;
    // The counter has to exist before any test block adds to it, so it goes ahead of the file's
    // own text.
    pieces.emplace_back("__tarnwick_unittest_failed = 0\n");
    pieces.push_back(source);
    // Without a line end here, a file ending in "x = 1" would run into the first generated "try:".
    if (!source.empty() && source.back() != '\n') pieces.emplace_back("\n");
    for (const UnittestClass& c : *classes)
        for (const std::string& test : c.tests) {
            // The label goes into generated code, so it is written as a Python literal; quotes or
            // backslashes in the path cannot break the program.
            const std::string label = python_string_literal(fmt::format("{}::{}.{}", path, c.name, test));
            // Each test gets its own instance, so attributes set on self do not carry over to the
            // next test. The constructor call stands in the outer try and its exception counts as
            // a failure of that test.
            std::string block = fmt::format("try:\n    __tarnwick_unittest_case = {}()\n    try:\n", c.name);
            if (c.has_set_up) block += "        __tarnwick_unittest_case.setUp()\n";
            block += fmt::format("        __tarnwick_unittest_case.{}()\n    finally:\n", test);
            // Python demands a statement in a finally block, hence "pass" for a class without
            // tearDown.
            block += c.has_tear_down ? "        __tarnwick_unittest_case.tearDown()\n" : "        pass\n";
            // The ok line comes after the inner try has ended, so an exception from tearDown fails
            // the test too. SystemExit is not an Exception in Python: a test that raises it ends
            // the program.
            block += fmt::format("    print({}, 'ok')\nexcept Exception as error:\n    print({}, 'FAIL', error)\n"
                                 "    __tarnwick_unittest_failed += 1\n",
                                 label, label);
            pieces.push_back(std::move(block));
        }
    // The status comes from the failure count: the program itself exits 1 after a failure.
    pieces.push_back(fmt::format("print('Ran', {}, 'tests')\nif __tarnwick_unittest_failed == 0:\n    print('OK')\n"
                                 "else:\n    print('FAILED', __tarnwick_unittest_failed)\n    raise SystemExit(1)\n",
                                 total));
    for (const std::string& piece : pieces) {
        const BoundedAppend r = put(piece);
        // A piece that does not fit ends the command here, before any of the program has run.
        if (r != BoundedAppend::Appended) return safety_limit_error(err, "unittest", r);
    }
    const std::vector<std::string> argv{"python3.14", "-c", program};
    std::string captured;
    const std::int32_t status = run_python_sync(machine, argv, captured, err);
    out += captured;
    return status;
}

}  // namespace tw::py
