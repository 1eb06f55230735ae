/*
 * Turns parsed test files into one Python program that runs their tests and prints a summary.
 * Collection walks each syntax tree for tests, fixtures and marks without running any Python.
 * Rewriting copies the source with its asserts and main guards changed, using the tree's spans, so
 * tree and source must belong together. Building takes the results for all files and appends, file
 * by file, the source and then a loop for each test, with the fixtures it needs resolved into
 * setup statements. Problems come back as messages or as the outcome of a refused append.
 */
#include "python/mod/pytest_driver.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "base/stack.h"
#include "kernel/machine.h"
#include "python/front/lexer.h"

namespace tw::py {

namespace {

using Err = std::unexpected<std::string>;

// ---- decorators -------------------------------------------------------------------------------

// The dotted text of a name or an attribute chain over a name; nothing for anything else.
std::optional<std::string> dotted_name(const PyModuleTree& tree, ExprId id) {
    const Expr& e = tree.expr(id);
    if (const auto* n = std::get_if<Expr::Name>(&e.node)) return std::string(tree.text(n->id));
    // Recurses down the chain: `pytest.mark.skip` is `skip` on `mark` on the name `pytest` and
    // comes back as that text, while `make().skip` has a call at its base and gives nothing.
    if (const auto* a = std::get_if<Expr::Attribute>(&e.node)) {
        auto base = dotted_name(tree, a->value);
        if (!base) return std::nullopt;
        return fmt::format("{}.{}", *base, tree.text(a->attr));
    }
    return std::nullopt;
}

struct Decorator {
    std::optional<std::string> name;
    const Expr::Call* call = nullptr;  // when written as a call
};

Decorator decorator_of(const PyModuleTree& tree, ExprId id) {
    const Expr& e = tree.expr(id);
    if (const auto* c = std::get_if<Expr::Call>(&e.node)) return {dotted_name(tree, c->func), c};
    return {dotted_name(tree, id), nullptr};
}

// ---- generator detection ------------------------------------------------------------------------

bool is_yield(const PyModuleTree& tree, ExprId id) {
    // Optional values, as in a bare `return`, arrive as an id that is not present and must be
    // caught before the tree is asked. Only a yield that is the whole expression is recognised.
    if (!present(id)) return false;
    const ExprKind k = tree.expr(id).kind();
    return k == ExprKind::Yield || k == ExprKind::YieldFrom;
}

bool body_yields(const PyModuleTree& tree, StmtList body);

// Nested functions and classes fall to the last branch and give false: a yield inside them makes
// the inner function a generator, not the one being examined.
bool stmt_yields(const PyModuleTree& tree, StmtId id) {
    const Stmt& s = tree.stmt(id);
    return std::visit(
        [&](const auto& n) -> bool {
            using T = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<T, Stmt::Expr>) return is_yield(tree, n.value);
            else if constexpr (std::is_same_v<T, Stmt::Assign> || std::is_same_v<T, Stmt::AugAssign> ||
                               std::is_same_v<T, Stmt::AnnAssign> || std::is_same_v<T, Stmt::Return>)
                return is_yield(tree, n.value);
            else if constexpr (std::is_same_v<T, Stmt::If> || std::is_same_v<T, Stmt::While> ||
                               std::is_same_v<T, Stmt::For>)
                return body_yields(tree, n.body) || body_yields(tree, n.orelse);
            else if constexpr (std::is_same_v<T, Stmt::With>) return body_yields(tree, n.body);
            else if constexpr (std::is_same_v<T, Stmt::Try>) {
                if (body_yields(tree, n.body) || body_yields(tree, n.orelse) || body_yields(tree, n.finalbody))
                    return true;
                for (const ExceptClause& h : tree.list(n.handlers))
                    if (body_yields(tree, h.body)) return true;
                return false;
            } else
                return false;
        },
        s.node);
}

bool body_yields(const PyModuleTree& tree, StmtList body) {
    for (StmtId id : tree.list(body))
        if (stmt_yields(tree, id)) return true;
    return false;
}

// The parameters a test or fixture asks for: the plain and keyword-only ones without a default.
std::vector<std::string> requested_params(const PyModuleTree& tree, NodeList<Parameter> params) {
    std::vector<std::string> names;
    for (const Parameter& p : tree.list(params)) {
        // For `def test_a(db, n=3, *rest, key)` the result is `db` and `key`. A parameter with a
        // default is left to that default and never looked up as a fixture.
        if (p.kind == ParamKind::VarPositional || p.kind == ParamKind::VarKeyword || present(p.default_value)) continue;
        names.emplace_back(tree.text(p.name));
    }
    return names;
}

// ---- skipif and parametrize -----------------------------------------------------------------------

Result<bool, std::string> skipif_condition(const PyModuleTree& tree, const Expr::Call* call) {
    ExprId condition = kNoExpr;
    if (call) {
        // A keyword `condition` wins over a positional argument; without it the first positional
        // one is taken. A bare `skipif` without a call leaves the condition unset and fails below.
        for (const CallArg& a : tree.list(call->args))
            if (a.kind == CallArg::Kind::Keyword && tree.text(a.name) == "condition") condition = a.value;
        if (!present(condition))
            for (const CallArg& a : tree.list(call->args))
                if (a.kind == CallArg::Kind::Positional) {
                    condition = a.value;
                    break;
                }
    }
    if (!present(condition)) return Err("pytest.mark.skipif requires a condition");
    // The condition is decided here, before any Python runs, so it has to be a literal: `True` or
    // `3` skips, `0` does not, and an expression such as `sys.version_info < (3, 9)` stops
    // collection of the file with a message.
    const Expr& e = tree.expr(condition);
    if (const auto* c = std::get_if<Expr::Constant>(&e.node)) {
        const AstConstant& k = tree.constant(c->value);
        if (k.kind == ConstantKind::Bool) return k.flag;
        if (k.kind == ConstantKind::Int) return k.int_value != 0;
        if (k.kind == ConstantKind::BigInt) return true;  // a literal too large for 64 bits is never 0
    }
    return Err("pytest.mark.skipif condition must be a literal in tarnwick");
}

std::optional<std::string_view> string_literal(const PyModuleTree& tree, ExprId id) {
    const Expr& e = tree.expr(id);
    if (const auto* c = std::get_if<Expr::Constant>(&e.node)) {
        const AstConstant& k = tree.constant(c->value);
        if (k.kind == ConstantKind::Str) return tree.text(k.text);
    }
    return std::nullopt;
}

std::string_view trim(std::string_view s) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// Collects into `found` first and appends at the end, so an error leaves `names` as it was and
// several parametrize marks on one test add up.
Result<void, std::string> parametrize_names(const PyModuleTree& tree, const Expr::Call& call,
                                            std::vector<std::string>& names) {
    ExprId first = kNoExpr;
    for (const CallArg& a : tree.list(call.args))
        if (a.kind == CallArg::Kind::Positional) {
            first = a.value;
            break;
        }
    if (!present(first)) return Err("pytest.mark.parametrize requires names and values");
    std::vector<std::string> found;
    const Expr& e = tree.expr(first);
    if (auto text = string_literal(tree, first)) {
        std::string_view rest = *text;
        // `"a, b,"` gives `a` and `b`: each part is trimmed and empty ones are dropped, so a
        // trailing comma adds no name. The last part has no comma after it and ends the loop.
        for (;;) {
            const std::size_t comma = rest.find(',');
            std::string_view part = trim(rest.substr(0, comma));
            if (!part.empty()) found.emplace_back(part);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    } else if (e.kind() == ExprKind::List || e.kind() == ExprKind::Tuple) {
        const ExprList elts = e.kind() == ExprKind::List ? std::get<Expr::List>(e.node).elts : std::get<Expr::Tuple>(e.node).elts;
        for (ExprId item : tree.list(elts)) {
            auto text = string_literal(tree, item);
            if (!text) return Err("parametrize names must be string literals");
            found.emplace_back(*text);
        }
    } else {
        return Err("parametrize names must be a string or list of strings");
    }
    if (found.empty()) return Err("parametrize names cannot be empty");
    names.insert(names.end(), found.begin(), found.end());
    return {};
}

// ---- source rewriting -------------------------------------------------------------------------------

struct Edit {
    std::uint64_t start = 0, end = 0;
    std::string text;
};

bool is_main_guard(const PyModuleTree& tree, ExprId test) {
    const auto* c = std::get_if<Expr::Compare>(&tree.expr(test).node);
    // A chained comparison has more than one comparator and is not taken for the guard, nor is a
    // test that joins the comparison with `and`. The two operands may stand in either order.
    if (!c || c->comparators.count != 1) return false;
    const Comparison& cmp = tree.list(c->comparators)[0];
    if (cmp.op != CompareOperator::Eq) return false;
    auto is_name = [&](ExprId id) {
        const auto* n = std::get_if<Expr::Name>(&tree.expr(id).node);
        return n && tree.text(n->id) == "__name__";
    };
    auto is_main = [&](ExprId id) {
        auto s = string_literal(tree, id);
        return s && *s == "__main__";
    };
    return (is_name(c->left) && is_main(cmp.value)) || (is_main(c->left) && is_name(cmp.value));
}

class AssertRewriter {
public:
    // Only collects edits; nothing is changed here. The spans of the tree index `source`, so it
    // must be the text the tree was parsed from, and all three arguments must outlive the object,
    // which keeps references and a view.
    AssertRewriter(const PyModuleTree& tree, std::string_view source, std::vector<Edit>& edits)
        : tree_(tree), source_(source), edits_(edits) {}

    // `in_class`: statements directly in a class body, where the rewrite's names would become
    // class attributes; they are left as they are.
    void body(StmtList list, bool in_class) {
        for (StmtId id : tree_.list(list)) stmt(id, in_class);
    }

private:
    std::string_view text_of(ExprId id) const {
        const SourceSpan& s = tree_.expr(id).span;
        // A span that does not fit the source gives an empty text, which the caller takes as a
        // sign to leave the assert alone.
        if (s.end > source_.size() || s.start > s.end) return {};
        return source_.substr(s.start, s.end - s.start);
    }

    void rewrite_assert(const Stmt::Assert& a) {
        if (present(a.msg)) return;
        const Expr& test = tree_.expr(a.test);
        const SourceSpan& span = test.span;
        if (span.end > source_.size() || span.start >= span.end) return;
        std::string text;
        const auto* c = std::get_if<Expr::Compare>(&test.node);
        // `assert a == b` becomes `assert ((_tarnwick_assert_left := (a)) ==
        // (_tarnwick_assert_right := (b)) or _tarnwick_assert_compare(_tarnwick_assert_left, "==",
        // _tarnwick_assert_right))`. Each operand is evaluated once, and the helper is called only
        // when the comparison is false. A chain such as `a < b < c` goes to the other branch as a
        // whole.
        if (c && c->comparators.count == 1) {
            const Comparison& cmp = tree_.list(c->comparators)[0];
            const std::string_view left = text_of(c->left), right = text_of(cmp.value);
            const SourceSpan& l = tree_.expr(c->left).span;
            const SourceSpan& r = tree_.expr(cmp.value).span;
            // The slices below subtract these offsets as unsigned numbers, so operands out of
            // order or outside the test would wrap; such an assert is left as it is.
            if (left.empty() || right.empty() || l.start < span.start || l.end > r.start || r.end > span.end) return;
            // The text around and between the operands (parentheses, the operator, line breaks)
            // stays as written.
            text = fmt::format(
                "{}((_tarnwick_assert_left := ({})){}(_tarnwick_assert_right := ({})) or "
                "_tarnwick_assert_compare(_tarnwick_assert_left, \"{}\", _tarnwick_assert_right)){}",
                source_.substr(span.start, l.start - span.start), left, source_.substr(l.end, r.start - l.end), right,
                operator_text(cmp.op), source_.substr(r.end, span.end - r.end));
        } else {
            text = fmt::format("((_tarnwick_assert_value := ({})) or _tarnwick_assert_truth(_tarnwick_assert_value))",
                               source_.substr(span.start, span.end - span.start));
        }
        edits_.push_back({span.start, span.end, std::move(text)});
    }

    void stmt(StmtId id, bool in_class) {
        const Stmt& s = tree_.stmt(id);
        std::visit(
            [&](const auto& n) {
                using T = std::decay_t<decltype(n)>;
                if constexpr (std::is_same_v<T, Stmt::Assert>) {
                    if (!in_class) rewrite_assert(n);
                } else if constexpr (std::is_same_v<T, Stmt::FunctionDef>) {
                    // The assignments become locals of the function here, so rewriting starts
                    // again even for a method of a class.
                    body(n.body, false);
                } else if constexpr (std::is_same_v<T, Stmt::ClassDef>) {
                    body(n.body, true);
                } else if constexpr (std::is_same_v<T, Stmt::Decorated>) {
                    stmt(n.definition, in_class);
                } else if constexpr (std::is_same_v<T, Stmt::If> || std::is_same_v<T, Stmt::While> ||
                                     std::is_same_v<T, Stmt::For> || std::is_same_v<T, Stmt::AsyncFor>) {
                    // An `if` or a loop opens no scope in Python, so the flag is passed on
                    // unchanged.
                    body(n.body, in_class);
                    body(n.orelse, in_class);
                } else if constexpr (std::is_same_v<T, Stmt::With> || std::is_same_v<T, Stmt::AsyncWith>) {
                    body(n.body, in_class);
                } else if constexpr (std::is_same_v<T, Stmt::Try>) {
                    body(n.body, in_class);
                    for (const ExceptClause& h : tree_.list(n.handlers)) body(h.body, in_class);
                    body(n.orelse, in_class);
                    body(n.finalbody, in_class);
                }
            },
            s.node);
    }

    const PyModuleTree& tree_;
    std::string_view source_;
    std::vector<Edit>& edits_;
};

// ---- fixtures -----------------------------------------------------------------------------------------

struct TestState {
    std::unordered_map<std::string, std::string> variables;  // fixture name -> driver variable
    std::unordered_set<std::string> resolving;                // the resolution stack's names
    // Numbers the driver variables, so that fixtures of one test never share a name; starts at 0
    // for each test.
    std::uint64_t counter = 0;
    std::string setup;
    std::vector<std::string> generators;
};

using FixtureIndex = std::unordered_map<std::string_view, const FixtureDef*>;

FixtureIndex index_fixtures(const CollectedModule& module) {
    FixtureIndex index;
    // The keys are views of the names inside `module`, so it must neither be changed nor destroyed
    // while the index is in use.
    for (const FixtureDef& f : module.fixtures) index[f.name] = &f;
    return index;
}

Result<std::string, std::string> resolve_fixture(const std::string& name, const FixtureIndex& fixtures,
                                                 TestState& state) {
    // Each fixture is made once per test case: with `a` and `b` both needing `c`, the second
    // request finds the variable of `c` and adds no code.
    if (auto known = state.variables.find(name); known != state.variables.end()) return known->second;
    if (name == "tmp_path" || name == "tmpdir") {
        std::string v = fmt::format("__tarnwick_fixture_{}", state.counter++);
        // The directory is chosen when the driver runs, by the running count of cases: the third
        // case gets `/tmp/pytest-3`. A test asking for both names gets the same directory twice,
        // which `exist_ok=True` allows.
        state.setup += fmt::format("{} = __TarnwickPath(\"/tmp/pytest-\" + str(__tarnwick_pytest_total))\n", v);
        state.setup += fmt::format("{}.mkdir(parents=True, exist_ok=True)\n", v);
        state.variables.emplace(name, v);
        return v;
    }
    const auto found = fixtures.find(name);
    if (found == fixtures.end()) return Err(fmt::format("fixture {} not found", python_string_literal(name)));
    const FixtureDef* def = found->second;
    // The set holds the fixtures whose dependencies are being worked out. If `a` needs `b` and `b`
    // needs `a`, the second insertion of `a` fails and ends what would be endless recursion.
    if (!state.resolving.insert(name).second)
        return Err(fmt::format("recursive fixture dependency involving {}", python_string_literal(name)));
    std::vector<std::string> dependencies;
    for (const std::string& p : def->params) {
        // A long chain of fixtures recurses deeply: fresh stack segments keep it off the guard page.
        auto v = with_stack_headroom([&] { return resolve_fixture(p, fixtures, state); });
        if (!v) return v;
        dependencies.push_back(std::move(*v));
    }
    state.resolving.erase(name);
    // Numbered after the dependencies, whose statements are already in `setup`. A fixture `db`
    // needing `conn` gives `__tarnwick_fixture_0 = conn()` and then `__tarnwick_fixture_1 =
    // db(__tarnwick_fixture_0)`.
    std::string v = fmt::format("__tarnwick_fixture_{}", state.counter++);
    const std::string args = fmt::format("{}", fmt::join(dependencies, ", "));
    if (def->generator) {
        std::string g = v + "_generator";
        // `next` runs the fixture up to its yield and takes the yielded value; the generator
        // itself is kept under a second name so the code after the yield can run once the test is
        // over.
        state.setup += fmt::format("{} = {}({})\n{} = next({})\n", g, def->name, args, v, g);
        state.generators.push_back(std::move(g));
    } else {
        state.setup += fmt::format("{} = {}({})\n", v, def->name, args);
    }
    state.variables.emplace(name, v);
    return v;
}

// Whether a test reaches tmp_path or tmpdir, itself or through its fixtures.
bool uses_temporary_path(const CollectedTest& test, const FixtureIndex& fixtures) {
    std::vector<std::string_view> pending;
    std::unordered_set<std::string_view> seen;
    for (const std::string& p : test.params)
        if (std::find(test.parametrize_names.begin(), test.parametrize_names.end(), p) == test.parametrize_names.end())
            pending.push_back(p);
    while (!pending.empty()) {
        const std::string_view name = pending.back();
        pending.pop_back();
        if (name == "tmp_path" || name == "tmpdir") return true;
        // Ends the walk on fixtures that need each other; the cycle itself is reported by
        // resolve_fixture. A name with no fixture is likewise passed over here.
        if (!seen.insert(name).second) continue;
        if (auto f = fixtures.find(name); f != fixtures.end())
            pending.insert(pending.end(), f->second->params.begin(), f->second->params.end());
    }
    return false;
}

// A JSON string literal (double quotes and JSON escapes), which Python reads as the same text.
std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c < 0x20) out += fmt::format("\\u{:04x}", c);
                else out += ch;
        }
    }
    return out + "\"";
}

std::string indent_lines(std::string_view text, std::string_view prefix) {
    std::string out;
    std::size_t pos = 0;
    // Empty lines get the prefix too, and a last line without a newline gains one. Literals are
    // not looked at, which suits generated code, where quoted text has its newlines escaped.
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        out += prefix;
        out.append(text.substr(pos, nl - pos));
        out += '\n';
        pos = nl + 1;
    }
    return out;
}

// The source as the body of a `try:` block: every line indented by four spaces, except the lines
// that continue a string literal spanning several lines, whose text would change.
std::string indent_source(std::string_view source) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> strings;  // spans of multi-line literals
    if (auto tokens = py_tokenize(source))
        for (const Token& t : *tokens)
            if ((t.kind == TokenKind::String || t.kind == TokenKind::Bytes || t.kind == TokenKind::FString) &&
                t.span.end <= source.size() &&
                source.substr(t.span.start, t.span.end - t.span.start).find('\n') != std::string_view::npos)
                strings.emplace_back(t.span.start, t.span.end);
    std::string out;
    std::size_t pos = 0, next_string = 0;
    while (pos < source.size()) {
        std::size_t nl = source.find('\n', pos);
        if (nl == std::string_view::npos) nl = source.size();
        while (next_string < strings.size() && strings[next_string].second <= pos) ++next_string;
        // In `s = """a` followed by `b"""`, the literal covers bytes 4 to 13 and the second line
        // starts at 9, inside it, so it gets no indent. A line that starts exactly where a literal
        // starts is not inside and is indented.
        const bool inside = next_string < strings.size() && strings[next_string].first < pos;
        if (!inside) out += "    ";
        out.append(source.substr(pos, nl - pos));
        out += '\n';
        pos = nl + 1;
    }
    return out;
}

}  // namespace

std::string python_string_literal(std::string_view text) {
    std::string q = "\"";
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (ch) {
            case '"': q += "\\\""; break;
            case '\\': q += "\\\\"; break;
            case '\n': q += "\\n"; break;
            case '\t': q += "\\t"; break;
            case '\r': q += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7f) q += fmt::format("\\x{:02x}", c);
                else q += ch;
        }
    }
    return q + "\"";
}

namespace {

// The skip, skipif and parametrize marks of a test's decorators.
Result<void, std::string> apply_marks(const PyModuleTree& tree, std::span<const ExprId> decorators, CollectedTest& test) {
    for (ExprId dec : decorators) {
        Decorator d = decorator_of(tree, dec);
        if (!d.name) continue;
        const std::string& n = *d.name;
        if (n == "mark.skip" || n == "pytest.mark.skip") {
            // Marks only ever set the flag; a later `skipif(False)` does not take back an earlier
            // skip.
            test.skip = true;
        } else if (n == "mark.skipif" || n == "pytest.mark.skipif") {
            auto condition = skipif_condition(tree, d.call);
            if (!condition) return std::unexpected(std::move(condition.error()));
            if (*condition) test.skip = true;
        } else if ((n == "parametrize" || n == "mark.parametrize" || n == "pytest.mark.parametrize") && d.call) {
            if (auto ok = parametrize_names(tree, *d.call, test.parametrize_names); !ok)
                return std::unexpected(std::move(ok.error()));
        }
    }
    return {};
}

// The test methods of a `Test*` class, as pytest collects them: none when the class has an
// __init__ (it is reported instead); each method's parameters without `self`.
Result<void, std::string> collect_class_tests(const PyModuleTree& tree, const Stmt::ClassDef& cls,
                                              std::span<const ExprId> class_decorators, std::uint64_t line,
                                              CollectedModule& module) {
    const std::string class_name(tree.text(cls.name));
    struct Method {
        const Stmt::FunctionDef* def;
        std::span<const ExprId> decorators;
    };
    // One pass gathers the functions written directly in the class body, as the checks for
    // `__init__`, `setup_method` and `teardown_method` need all of them before the first test is
    // made.
    std::vector<Method> methods;
    for (StmtId id : tree.list(cls.body)) {
        const Stmt& s = tree.stmt(id);
        if (const auto* d = std::get_if<Stmt::Decorated>(&s.node)) {
            if (const auto* f = std::get_if<Stmt::FunctionDef>(&tree.stmt(d->definition).node))
                methods.push_back({f, tree.list(d->decorators)});
        } else if (const auto* f = std::get_if<Stmt::FunctionDef>(&s.node)) {
            methods.push_back({f, {}});
        }
    }
    auto defines = [&](std::string_view name) {
        return std::any_of(methods.begin(), methods.end(), [&](const Method& m) { return tree.text(m.def->name) == name; });
    };
    if (defines("__init__")) {
        module.uncollected.push_back({class_name, line});
        return {};
    }
    for (const Method& m : methods) {
        const std::string name(tree.text(m.def->name));
        if (!name.starts_with("test_")) continue;
        std::vector<std::string> params = requested_params(tree, m.def->params);
        // The receiver is supplied by the call on the instance, so it must not be looked up as a
        // fixture.
        if (!params.empty()) params.erase(params.begin());  // self
        CollectedTest test{name, std::move(params), {}, false, class_name, defines("setup_method"),
                           defines("teardown_method")};
        // Class marks come first: a skip on the class covers each method, and names from a
        // parametrize on the class precede the method's own.
        if (auto ok = apply_marks(tree, class_decorators, test); !ok) return ok;
        if (auto ok = apply_marks(tree, m.decorators, test); !ok) return ok;
        module.tests.push_back(std::move(test));
    }
    return {};
}

}  // namespace

Result<CollectedModule, std::string> collect_module_tests(const PyModuleTree& tree) {
    CollectedModule module;
    // Where each fixture name sits in `module.fixtures`. A second definition overwrites the first
    // in place, as the later `def` would win when the module runs, so names stay unique for
    // index_fixtures.
    std::unordered_map<std::string, std::size_t> fixture_positions;
    for (StmtId id : tree.list(tree.body())) {
        const Stmt& s = tree.stmt(id);
        {
            const Stmt::ClassDef* cls = std::get_if<Stmt::ClassDef>(&s.node);
            std::span<const ExprId> class_decorators;
            if (const auto* d = std::get_if<Stmt::Decorated>(&s.node)) {
                cls = std::get_if<Stmt::ClassDef>(&tree.stmt(d->definition).node);
                class_decorators = tree.list(d->decorators);
            }
            if (cls) {
                if (tree.text(cls->name).starts_with("Test"))
                    if (auto ok = collect_class_tests(tree, *cls, class_decorators, s.span.line, module); !ok)
                        return std::unexpected(std::move(ok.error()));
                continue;
            }
        }
        const Stmt::FunctionDef* def = nullptr;
        std::span<const ExprId> decorators;
        if (const auto* d = std::get_if<Stmt::Decorated>(&s.node)) {
            def = std::get_if<Stmt::FunctionDef>(&tree.stmt(d->definition).node);
            decorators = tree.list(d->decorators);
        } else {
            def = std::get_if<Stmt::FunctionDef>(&s.node);
        }
        if (!def) continue;
        const std::string name(tree.text(def->name));
        bool fixture = false;
        for (ExprId dec : decorators) {
            Decorator d = decorator_of(tree, dec);
            if (d.name && (*d.name == "fixture" || *d.name == "pytest.fixture")) fixture = true;
        }
        // Tested before the name, so a fixture called `test_data` is not run as a test. The flag
        // from body_yields decides whether the driver calls it plainly or steps it as a generator.
        if (fixture) {
            FixtureDef f{name, requested_params(tree, def->params), body_yields(tree, def->body)};
            auto [at, added] = fixture_positions.emplace(name, module.fixtures.size());
            if (added) module.fixtures.push_back(std::move(f));
            else module.fixtures[at->second] = std::move(f);
            continue;
        }
        if (!name.starts_with("test_")) continue;
        CollectedTest test{name, requested_params(tree, def->params), {}, false};
        if (auto ok = apply_marks(tree, decorators, test); !ok) return std::unexpected(std::move(ok.error()));
        module.tests.push_back(std::move(test));
    }
    return module;
}

std::string uncollected_class_warning(std::string_view path, const UncollectedClass& c) {
    return fmt::format("{}:{}: PytestCollectionWarning: cannot collect test class '{}' because it has a __init__ "
                       "constructor (from: {})\n",
                       path, c.line, c.name, path);
}

Result<std::string, std::string> warning_filter_line(std::string_view value) {
    std::vector<std::string_view> parts;
    std::string_view rest = value;
    for (;;) {
        const std::size_t colon = rest.find(':');
        parts.push_back(rest.substr(0, colon));
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    if (parts.size() > 5) return Err("invalid warning filter");
    constexpr std::string_view kActions[] = {"ignore", "error", "always", "default", "module", "once"};
    if (std::find(std::begin(kActions), std::end(kActions), parts[0]) == std::end(kActions))
        return Err("unsupported warning action");
    constexpr std::string_view kCategories[] = {
        "Warning", "UserWarning", "DeprecationWarning", "PendingDeprecationWarning", "RuntimeWarning",
        "SyntaxWarning", "FutureWarning", "ImportWarning", "UnicodeWarning", "BytesWarning", "ResourceWarning"};
    std::string_view category = parts.size() > 2 && !parts[2].empty() ? parts[2] : "Warning";
    // The category goes into the program as a bare name, not as a quoted literal, so it has to be
    // one of the names listed; a custom warning class is refused.
    if (std::find(std::begin(kCategories), std::end(kCategories), category) == std::end(kCategories))
        return Err("unsupported warning category");
    std::uint32_t line = 0;
    if (parts.size() > 4 && !parts[4].empty()) {
        const std::string_view digits = parts[4];
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), line);
        if (ec != std::errc() || end != digits.data() + digits.size() || digits.front() == '+' || digits.front() == '-')
            return Err("invalid warning line");
    }
    const std::string_view message = parts.size() > 1 ? parts[1] : std::string_view();
    const std::string_view module = parts.size() > 3 ? parts[3] : std::string_view();
    return fmt::format("__tarnwick_warnings.filterwarnings({}, {}, {}, {}, {})\n", json_string(parts[0]),
                       json_string(message), category, json_string(module), line);
}

std::string rewrite_test_source(const PyModuleTree& tree, std::string_view source, SourceRewrites rewrites) {
    std::vector<Edit> edits;
    if (rewrites.main_guard)
        for (StmtId id : tree.list(tree.body()))
            if (const auto* s = std::get_if<Stmt::If>(&tree.stmt(id).node); s && is_main_guard(tree, s->test)) {
                // `if __name__ == "__main__":` becomes `if False:`. The driver is run with `-c`,
                // where `__name__` is `__main__`, so the guarded code would run along with the
                // tests. Only the test is replaced; an `else` branch stays live.
                const SourceSpan& span = tree.expr(s->test).span;
                if (span.start < span.end && span.end <= source.size()) edits.push_back({span.start, span.end, "False"});
            }
    if (rewrites.assert_values) AssertRewriter(tree, source, edits).body(tree.body(), false);
    if (edits.empty()) return std::string(source);
    // Guards and asserts were gathered in two passes, so their edits are not in source order,
    // which the single copying loop below depends on.
    std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.start < b.start; });
    std::string out;
    out.reserve(source.size() + edits.size() * 96);
    std::uint64_t at = 0;
    for (const Edit& e : edits) {
        if (e.start < at) continue;  // overlapping edits keep the first
        out.append(source.substr(at, e.start - at));
        out += e.text;
        at = e.end;
    }
    out.append(source.substr(at));
    return out;
}

// Order in the program matters: counters, helper imports and warning filters first, then for each
// file its source directly followed by its tests, before a later file can rebind a name, and the
// summary last. On failure `buffer` keeps the part written so far.
Result<void, DriverError> build_driver(Machine& machine, Bytes& buffer, const std::vector<AnalysedFile>& files,
                                       const DriverOptions& options, std::uint64_t collection_errors) {
    auto put = [&](std::string_view text) -> Result<void, DriverError> {
        const BoundedAppend r = bounded_buffer_append(machine, buffer, text);
        if (r != BoundedAppend::Appended) return std::unexpected(DriverError(r));
        return {};
    };
#define TW_PUT(text)                          \
    do {                                      \
        if (auto ok_ = put(text); !ok_) return ok_; \
    } while (0)
    // pathlib is imported only when a test asks for a temporary directory.
    std::vector<FixtureIndex> fixtures;
    // Runs parallel to `files`: entry `f` serves the tests of file `f`, so a fixture is found only
    // by tests of its own file.
    fixtures.reserve(files.size());
    for (const AnalysedFile& file : files) fixtures.push_back(index_fixtures(file.module));
    bool temporary_paths = false;
    for (std::size_t f = 0; f < files.size() && !temporary_paths; ++f)
        for (const CollectedTest& test : files[f].module.tests)
            if (!test.skip && uses_temporary_path(test, fixtures[f])) {
                temporary_paths = true;
                break;
            }
    TW_PUT("__tarnwick_pytest_failed = 0\n__tarnwick_pytest_total = 0\n__tarnwick_pytest_skipped = 0\n");
    if (temporary_paths) TW_PUT("from pathlib import Path as __TarnwickPath\n");
    // The helper names used by the rewritten asserts must begin with a single underscore, because
    // those asserts also stand in methods: inside a class Python renames a name with two leading
    // underscores, and it would no longer be found.
    TW_PUT("from pytest import _parametrized_cases as __tarnwick_pytest_cases\n"
           "from pytest import _assert_compare as _tarnwick_assert_compare, "
           "_assert_value as _tarnwick_assert_truth\n");
    std::string filters;
    for (const std::string& line : options.warning_filters) filters += line;
    // `filters[:]` copies the list, and the driver writes it back in place just before the
    // summary. The failure counter is set a second time, now to the number of files that already
    // failed analysis, so they show in the summary.
    TW_PUT(fmt::format("from _pytest import _set_timeout as __tarnwick_set_timeout\nimport warnings as "
                       "__tarnwick_warnings\n__tarnwick_saved_filters = __tarnwick_warnings.filters[:]\n"
                       "__tarnwick_pytest_failed = {}\n{}",
                       collection_errors, filters));
    const bool guarded = options.continue_on_collection_errors;
    for (std::size_t f = 0; f < files.size(); ++f) {
        const AnalysedFile& file = files[f];
        if (!guarded) {
            // Unguarded, an exception at the top level of a file ends the whole driver.
            TW_PUT(file.source);
            if (!file.source.empty() && file.source.back() != '\n') TW_PUT("\n");
        } else {
            // The body always ends with `pass`, so an empty or comment-only file still makes a block.
            TW_PUT(fmt::format("__tarnwick_collection_ok = True\ntry:\n{}    pass\nexcept Exception as error:\n"
                               "    __tarnwick_collection_ok = False\n    __tarnwick_pytest_failed += 1\n"
                               "    print({}, 'ERROR', error)\n",
                               indent_source(file.source), python_string_literal(file.path)));
        }
        for (const CollectedTest& test : file.module.tests) {
            // A method of a test class is named Class::test and runs on a fresh instance.
            const std::string node = test.class_name.empty() ? test.name : fmt::format("{}::{}", test.class_name, test.name);
            const std::string function = test.class_name.empty() ? test.name : fmt::format("{}.{}", test.class_name, test.name);
            // A Python expression, not only a literal: for parametrized tests it reads
            // `"t.py::test_a[" + str(__tarnwick_case_index) + "]"`, so that each case prints its
            // own index, starting from 0.
            const std::string label =
                test.parametrize_names.empty()
                    ? python_string_literal(fmt::format("{}::{}", file.path, node))
                    : fmt::format("{} + str(__tarnwick_case_index) + \"]\"",
                                  python_string_literal(fmt::format("{}::{}[", file.path, node)));
            // The loop body runs once for each case, and the total counts cases rather than
            // functions. Each case is a mapping that the call below unpacks into keyword
            // arguments.
            std::string block = fmt::format(
                "for __tarnwick_case_index, __tarnwick_case in enumerate(__tarnwick_pytest_cases({})):\n"
                "    __tarnwick_pytest_total += 1\n",
                function);
            // Fixtures of a skipped test are never resolved, so an unknown fixture there is no
            // error.
            if (test.skip) {
                block += fmt::format("    print({}, 'SKIPPED')\n    __tarnwick_pytest_skipped += 1\n", label);
            } else {
                // Fresh for each test, and its setup lies inside the loop, so every case makes its
                // fixtures anew.
                TestState state;
                std::vector<std::string> args;
                for (const std::string& p : test.params) {
                    if (std::find(test.parametrize_names.begin(), test.parametrize_names.end(), p) !=
                        test.parametrize_names.end())
                        continue;
                    auto v = resolve_fixture(p, fixtures[f], state);
                    // One fixture that cannot be resolved stops the build of the whole program,
                    // also when collection errors are to be tolerated.
                    if (!v) return std::unexpected(DriverError(std::move(v.error())));
                    args.push_back(fmt::format("{}={}", p, *v));
                }
                args.emplace_back("**__tarnwick_case");
                // The timeout is set before the `try`, so fixture setup counts against it as well
                // as the test. Setup itself goes inside the `try`, which makes an exception in a
                // fixture a failure of this test.
                block += fmt::format("    __tarnwick_set_timeout({})\n    try:\n", options.timeout_text);
                block += indent_lines(state.setup, "        ");
                std::string call = fmt::format("        {}({})\n", test.name, fmt::join(args, ", "));
                if (!test.class_name.empty()) {
                    call = fmt::format("        __tarnwick_instance = {}()\n", test.class_name);
                    if (test.setup_method)
                        call += fmt::format("        __tarnwick_instance.setup_method(__tarnwick_instance.{})\n", test.name);
                    const std::string run = fmt::format("__tarnwick_instance.{}({})", test.name, fmt::join(args, ", "));
                    // `teardown_method` goes in a `finally` and runs even if the test raises;
                    // `setup_method` stands before that `try`, so if it raises there is no
                    // teardown.
                    if (test.teardown_method)
                        call += fmt::format("        try:\n            {}\n        finally:\n"
                                            "            __tarnwick_instance.teardown_method(__tarnwick_instance.{})\n",
                                            run, test.name);
                    else
                        call += fmt::format("        {}\n", run);
                }
                // The clause for `Skipped` precedes the general one, so a skip raised while the
                // test runs is counted as skipped and not as failed.
                block += fmt::format(
                    "{}        print({}, 'PASSED')\n    except Skipped:\n"
                    "        print({}, 'SKIPPED')\n        __tarnwick_pytest_skipped += 1\n"
                    "    except Exception as error:\n        print({}, 'FAILED', error)\n"
                    "        __tarnwick_pytest_failed += 1\n",
                    call, label, label, label);
                block += "    finally:\n        try:\n            pass\n";
                // Finished in reverse order, so a fixture is ended before those it depends on. The
                // `for` resumes the generator after its yield; normally it then ends and the loop
                // body never runs, and a second yield raises.
                for (auto g = state.generators.rbegin(); g != state.generators.rend(); ++g)
                    block += fmt::format(
                        "            for _ in {}:\n"
                        "                raise RuntimeError(\"fixture function has more than one 'yield'\")\n",
                        *g);
                // A failure here counts in addition to the test's own outcome, so one case can
                // print PASSED and then ERROR. The last `finally` sets the timeout to 0 whatever
                // happened before.
                block += fmt::format(
                    "        except Exception as error:\n            print({}, 'ERROR', error)\n"
                    "            __tarnwick_pytest_failed += 1\n        finally:\n"
                    "            __tarnwick_set_timeout(0)\n",
                    label);
            }
            if (guarded) {
                // Tests of a file whose top level raised are neither run nor counted in the total;
                // the failure was recorded once, when the file was loaded.
                TW_PUT("if __tarnwick_collection_ok:\n");
                TW_PUT(indent_lines(block, "    "));
            } else {
                TW_PUT(block);
            }
        }
    }
    // print separates its arguments by single spaces, giving the marker, failed, total and skipped
    // in the order pytest_command reads them. It has to be the last output, because the reader
    // cuts the text at the last marker it finds.
    TW_PUT("__tarnwick_warnings.filters[:] = __tarnwick_saved_filters\n"
           "print('__TARNWICK_PYTEST_SUMMARY__', __tarnwick_pytest_failed, __tarnwick_pytest_total, "
           "__tarnwick_pytest_skipped)\n");
#undef TW_PUT
    return {};
}

}  // namespace tw::py
