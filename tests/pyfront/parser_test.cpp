/*
 * Checks the Python parser from source text to tree, mostly by comparing the tree's text dump with
 * an expected string. Accepted programs go through one table helper that compares dumps, and
 * rejected ones through another that compares message, line and column; both print the source of a
 * failing row. Spans do not appear in the dump, so one test walks the tree itself. The last tests
 * probe the nesting limits, run deep input on a small stack and parse the host's own Python
 * library if it is installed.
 */
#include "python/front/parser.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "small_stack.h"

namespace tw {
namespace {

// The tree's dump (one statement a line, without the final line end) or "error L:C: message".
std::string parse(std::string_view source) {
    auto r = py_parse_source(source);
    // On failure the line and column go into the text, so a table of accepted programs can also
    // hold a row that expects an error.
    if (!r) return fmt::format("error {}:{}: {}", r.error().span.line, r.error().span.column, r.error().message);
    std::string dump = py_tree_dump(*r);
    // An empty module has an empty dump, and calling back() on an empty string is undefined, hence
    // the check first. Only one line end is removed, so a surplus blank line in the dump would
    // still show.
    if (!dump.empty() && dump.back() == '\n') dump.pop_back();
    return dump;
}

// Plain C strings, so a row cannot contain a zero byte: the text would end there.
struct Case {
    const char* source;
    const char* expected;
};

// Takes a braced list so that each test reads as a table. A failure is reported at the line of
// this comparison, not at the row, which is why the source is printed with it.
void expect_parses(std::initializer_list<Case> cases) {
    for (const Case& c : cases) EXPECT_EQ(parse(c.source), c.expected) << "source: " << c.source;
}

// Joins n copies of `piece`; n = 0 gives an empty string. The nesting tests build their long
// inputs with it.
std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// Blank lines, comments and stray semicolons leave nothing in the tree. After "if a:" on one line,
// all statements up to the line end belong to the suite, so in "if a: b; c" both b and c are in
// the body, while c on the next line is outside it.
TEST(PyParse, ModuleAndSuites) {
    expect_parses({
        {"", ""},
        {"# only a comment\n\n   \n;;\n", ""},
        {";x = 1; y = 2;\n", "Assign([Name(x)], Constant(1))\nAssign([Name(y)], Constant(2))"},
        {"if a: b; c\n", "If(Name(a), [Expr(Name(b)), Expr(Name(c))], [])"},
        {"if a: b;\nc", "If(Name(a), [Expr(Name(b))], [])\nExpr(Name(c))"},
        {"if a:\n\n  # note\n  b\n\n  c\nd", "If(Name(a), [Expr(Name(b)), Expr(Name(c))], [])\nExpr(Name(d))"},
        {"if a:\n  b; c;\n", "If(Name(a), [Expr(Name(b)), Expr(Name(c))], [])"},
        {"if a:\n  if b:\n    c\nd", "If(Name(a), [If(Name(b), [Expr(Name(c))], [])], [])\nExpr(Name(d))"},
    });
}

// A list target is stored as a Tuple node, as in "[a, *b] = c", although a list on the right-hand
// side stays a List. In the dump "-" stands for an absent part. ClassVar counts only as the whole
// outermost name of the annotation, bare, dotted or inside a string with leading blanks:
// ClassVarious and Optional[ClassVar] remain annotated fields. Without a value, a ClassVar
// declaration becomes Pass.
TEST(PyParse, AssignmentForms) {
    expect_parses({
        {"a = b = 1", "Assign([Name(a), Name(b)], Constant(1))"},
        {"x, y = 1, 2", "Assign([Tuple([Name(x), Name(y)])], Tuple([Constant(1), Constant(2)]))"},
        {"x, = y", "Assign([Tuple([Name(x)])], Name(y))"},
        {"[a, *b] = c", "Assign([Tuple([Name(a), Starred(Name(b))])], Name(c))"},
        {"(a, b), c.d, e[0] = v",
         "Assign([Tuple([Tuple([Name(a), Name(b)]), Attribute(Name(c), d), Subscript(Name(e), Constant(0))])], Name(v))"},
        {"x = *a, b", "Assign([Name(x)], Tuple([Starred(Name(a)), Name(b)]))"},
        {"x = *a", "Assign([Name(x)], Starred(Name(a)))"},
        {"x = yield y", "Assign([Name(x)], Yield(Name(y)))"},
        {"x += 1\nx @= m\nx **= 2\nx |= 3\nx //= 4",
         "AugAssign(Add, Name(x), Constant(1))\nAugAssign(MatMult, Name(x), Name(m))\n"
         "AugAssign(Pow, Name(x), Constant(2))\nAugAssign(BitOr, Name(x), Constant(3))\n"
         "AugAssign(FloorDiv, Name(x), Constant(4))"},
        {"x: int = 5", "AnnAssign(Name(x), Constant(5))"},
        {"x.y: Dict[str, int]", "AnnAssign(Attribute(Name(x), y), -)"},
        {"x: int = 1, 2", "AnnAssign(Name(x), Tuple([Constant(1), Constant(2)]))"},
        // A ClassVar declaration is a class attribute, never an annotated field.
        {"x: ClassVar[int] = 5", "Assign([Name(x)], Constant(5))"},
        {"x: typing.ClassVar = 5", "Assign([Name(x)], Constant(5))"},
        {"x: ' ClassVar[list]' = []", "Assign([Name(x)], List([]))"},
        {"x: ClassVar[int]", "Pass"},
        {"x: ClassVarious = 5", "AnnAssign(Name(x), Constant(5))"},
        {"x: 'ClassVars' = 5", "AnnAssign(Name(x), Constant(5))"},
        {"x: Optional[ClassVar] = 5", "AnnAssign(Name(x), Constant(5))"},
        {"del a", "Delete(Name(a))"},
        {"del a, b", "Delete(Tuple([Name(a), Name(b)]))"},
        {"del a,", "Delete(Tuple([Name(a)]))"},
        {"del a, (b, c)", "Delete(Tuple([Name(a), Tuple([Name(b), Name(c)])]))"},
        {"del x[0], y.z", "Delete(Tuple([Subscript(Name(x), Constant(0)), Attribute(Name(y), z)]))"},
        {"x := 5", "Expr(NamedExpr(x, Constant(5)))"},
        // A tuple target of an augmented assignment is the compiler's to reject.
        {"a, b *= 1", "AugAssign(Mult, Tuple([Name(a), Name(b)]), Constant(1))"},
        {"*a, b", "Expr(Tuple([Starred(Name(a)), Name(b)]))"},
    });
}

// Two forms are folded into nested nodes: an elif becomes an If that is the sole statement of the
// previous else part, and a with statement with several items becomes one With inside another. For
// "with (a, b)" what comes after the closing parenthesis decides: a colon makes a and b two items,
// whereas "as t" makes the parentheses a single tuple bound to t.
TEST(PyParse, CompoundStatements) {
    expect_parses({
        {"if a:\n  b\nelif c:\n  d\nelse:\n  e",
         "If(Name(a), [Expr(Name(b))], [If(Name(c), [Expr(Name(d))], [Expr(Name(e))])])"},
        {"while x: pass\nelse: y", "While(Name(x), [Pass], [Expr(Name(y))])"},
        {"for k, v in items: pass", "For(Tuple([Name(k), Name(v)]), Name(items), [Pass], [])"},
        {"for a, *b, in c: break\nelse: continue", "For(Tuple([Name(a), Starred(Name(b))]), Name(c), [Break], [Continue])"},
        {"for x.y in z: pass", "For(Attribute(Name(x), y), Name(z), [Pass], [])"},
        {"try:\n  a\nexcept E as e:\n  b\nexcept (F, G):\n  c\nexcept:\n  d\nelse:\n  f\nfinally:\n  g",
         "Try([Expr(Name(a))], [Handler(Name(E), e, [Expr(Name(b))]), Handler(Tuple([Name(F), Name(G)]), -, "
         "[Expr(Name(c))]), Handler(-, -, [Expr(Name(d))])], [Expr(Name(f))], [Expr(Name(g))])"},
        {"try: a\nexcept as e: b", "Try([Expr(Name(a))], [Handler(-, e, [Expr(Name(b))])], [], [])"},
        {"try: a\nfinally: b", "Try([Expr(Name(a))], [], [], [Expr(Name(b))])"},
        {"with a as x, b as y:\n  pass", "With(Name(a), Name(x), [With(Name(b), Name(y), [Pass])])"},
        {"with (a, b): pass", "With(Name(a), -, [With(Name(b), -, [Pass])])"},
        {"with (a as x, b,): pass", "With(Name(a), Name(x), [With(Name(b), -, [Pass])])"},
        {"with (a, b) as t: pass", "With(Tuple([Name(a), Name(b)]), Name(t), [Pass])"},
        {"with (a) as (x, y): pass", "With(Name(a), Tuple([Name(x), Name(y)]), [Pass])"},
        {"with (yield): pass", "With(Yield(-), -, [Pass])"},
        {"async def f():\n  async with a as b, c: pass\n  async for x in y: await z",
         "FunctionDef(async f, [], [AsyncWith(Name(a), Name(b), [AsyncWith(Name(c), -, [Pass])]), "
         "AsyncFor(Name(x), Name(y), [Expr(Await(Name(z)))], [])])"},
        {"class C: pass", "ClassDef(C, [], -, [Pass])"},
        {"class C(): pass", "ClassDef(C, [], -, [Pass])"},
        {"class C(A, B.c, metaclass=M,): pass", "ClassDef(C, [Name(A), Attribute(Name(B), c)], Name(M), [Pass])"},
        {"@d\n@e.f(1)\nclass C: pass",
         "Decorated([Name(d), Call(Attribute(Name(e), f), [Constant(1)])], ClassDef(C, [], -, [Pass]))"},
        {"@d\n\nasync def f(): pass", "Decorated([Name(d)], FunctionDef(async f, [], [Pass]))"},
    });
}

// The dump marks positional-only parameters with "pos:" and keyword-only ones with "kw:", and
// leaves annotations out. The rule that a parameter without a default may not follow one with a
// default applies across "/" but not to keyword-only parameters, so "*, a, b=1, c" is accepted.
// The row that expects an error shows the difference: adding "*" before y makes the same signature
// valid. Its column 37 is the ")" after y's annotation.
TEST(PyParse, FunctionParameters) {
    expect_parses({
        {"def f(a, /, b=1, *args, c, **kw): pass", "FunctionDef(f, [pos:a, b=Constant(1), *args, kw:c, **kw], [Pass])"},
        {"def f(*, a, b=1, c): pass", "FunctionDef(f, [kw:a, kw:b=Constant(1), kw:c], [Pass])"},
        {"def f(a, b=2, /, c=3, **k,): pass", "FunctionDef(f, [pos:a, pos:b=Constant(2), c=Constant(3), **k], [Pass])"},
        {"def f(x: Dict[str, int] = {}, y: 'q') -> List[int]: pass",
         "error 1:37: non-default argument follows default argument"},
        {"def f(x: Dict[str, int] = {}, *, y: 'q') -> List[int]: pass",
         "FunctionDef(f, [x=Dict([]), kw:y], [Pass])"},
        {"def f(a: (lambda: 1) = 2, b: int=3, *c: str, **d: 'x'): return",
         "FunctionDef(f, [a=Constant(2), b=Constant(3), *c, **d], [Return(-)])"},
        {"def f(): return 1, 2", "FunctionDef(f, [], [Return(Tuple([Constant(1), Constant(2)]))])"},
        {"lambda: 0", "Expr(Lambda([], Constant(0)))"},
        {"lambda x, *a, k=1, **kw: x", "Expr(Lambda([x, *a, kw:k=Constant(1), **kw], Name(x)))"},
        {"lambda *, k: k", "Expr(Lambda([kw:k], Name(k)))"},
        {"lambda a, /, b: a", "Expr(Lambda([pos:a, b], Name(a)))"},
        {"lambda **kw,: kw", "Expr(Lambda([**kw], Name(kw)))"},
        {"lambda x: x if c else d", "Expr(Lambda([x], IfExp(Name(c), Name(x), Name(d))))"},
    });
}

// An import without "as" binds just the first part of a dotted name, so "import a.b.c" is shown as
// "a.b.c as a". Leading dots have to be counted across token kinds: the lexer turns "...." into an
// Ellipsis and a Dot, which must add up to four levels. The parser takes return, yield, break and
// continue at the top of a module, so their placement is not checked at this stage.
TEST(PyParse, SimpleStatements) {
    expect_parses({
        {"import a.b.c, d as e, f.g as h",
         "Import([a.b.c as a, d as e, f.g as h])"},
        {"from . import x", "ImportFrom(., [x as x])"},
        {"from ..pkg.sub import (a as b, c,)", "ImportFrom(..pkg.sub, [a as b, c as c])"},
        {"from ...x import y", "ImportFrom(...x, [y as y])"},
        {"from .... import y", "ImportFrom(...., [y as y])"},
        {"from m import *", "ImportStar(m)"},
        {"from __future__ import annotations", "ImportFrom(__future__, [annotations as annotations])"},
        {"global a, b\nnonlocal c", "Global([a, b])\nNonlocal([c])"},
        {"assert x\nassert x, 'm'", "Assert(Name(x), -)\nAssert(Name(x), Constant('m'))"},
        {"raise\nraise E\nraise E from c\nraise a, b",
         "Raise(-, -)\nRaise(Name(E), -)\nRaise(Name(E), Name(c))\nRaise(Tuple([Name(a), Name(b)]), -)"},
        {"return", "Return(-)"},
        {"pass; break; continue", "Pass\nBreak\nContinue"},
        {"yield\nyield x\nyield x, y\nyield from g",
         "Expr(Yield(-))\nExpr(Yield(Name(x)))\nExpr(Yield(Tuple([Name(x), Name(y)])))\nExpr(YieldFrom(Name(g)))"},
        {"match = 1\nprint(type)", "Assign([Name(match)], Constant(1))\nExpr(Call(Name(print), [Name(type)]))"},
    });
}

// Power binds tighter than a minus on its left but admits one on its right: "-2 ** 2" negates the
// power, while "3 ** -1" has the negation as its operand. Power groups to the right; the other
// binary operators, and also "or", group to the left. Comparisons are not nested but kept as one
// Compare with a list of operators and operands, so "a < b > c" is a single chain. In IfExp the
// condition is listed first, although it stands in the middle of the source.
TEST(PyParse, OperatorPrecedence) {
    expect_parses({
        {"1 + 2 * 3 ** -1",
         "Expr(BinaryOp(Add, Constant(1), BinaryOp(Mult, Constant(2), BinaryOp(Pow, Constant(3), UnaryOp(USub, Constant(1))))))"},
        {"2 ** 3 ** 2", "Expr(BinaryOp(Pow, Constant(2), BinaryOp(Pow, Constant(3), Constant(2))))"},
        {"-2 ** 2", "Expr(UnaryOp(USub, BinaryOp(Pow, Constant(2), Constant(2))))"},
        {"a - b - c", "Expr(BinaryOp(Sub, BinaryOp(Sub, Name(a), Name(b)), Name(c)))"},
        {"a | b ^ c & d << e + f @ g",
         "Expr(BinaryOp(BitOr, Name(a), BinaryOp(BitXor, Name(b), BinaryOp(BitAnd, Name(c), BinaryOp(LShift, Name(d), "
         "BinaryOp(Add, Name(e), BinaryOp(MatMult, Name(f), Name(g))))))))"},
        {"a // b % c / d >> e", "Expr(BinaryOp(RShift, BinaryOp(Div, BinaryOp(Mod, BinaryOp(FloorDiv, Name(a), Name(b)), "
                                "Name(c)), Name(d)), Name(e)))"},
        {"~-+x", "Expr(UnaryOp(Invert, UnaryOp(USub, UnaryOp(UAdd, Name(x)))))"},
        {"a or b and not c", "Expr(BoolOp(Or, Name(a), BoolOp(And, Name(b), UnaryOp(Not, Name(c)))))"},
        {"a or b or c", "Expr(BoolOp(Or, BoolOp(Or, Name(a), Name(b)), Name(c)))"},
        {"not a == b", "Expr(UnaryOp(Not, Compare(Name(a), [Eq Name(b)])))"},
        {"not a in b", "Expr(UnaryOp(Not, Compare(Name(a), [In Name(b)])))"},
        {"a < b > c", "Expr(Compare(Name(a), [Lt Name(b), Gt Name(c)]))"},
        {"a <= b >= c != d == e", "Expr(Compare(Name(a), [LtE Name(b), GtE Name(c), NotEq Name(d), Eq Name(e)]))"},
        {"a is not b is c not in d in e",
         "Expr(Compare(Name(a), [IsNot Name(b), Is Name(c), NotIn Name(d), In Name(e)]))"},
        {"x if c else y if d else z", "Expr(IfExp(Name(c), Name(x), IfExp(Name(d), Name(y), Name(z))))"},
        {"(x := 5)", "Expr(NamedExpr(x, Constant(5)))"},
        {"f(y := 1)", "Expr(Call(Name(f), [NamedExpr(y, Constant(1))]))"},
        {"await f() + 1", "Expr(BinaryOp(Add, Await(Call(Name(f), [])), Constant(1)))"},
        {"await x.y[0]", "Expr(Await(Subscript(Attribute(Name(x), y), Constant(0))))"},
        {"-1", "Expr(UnaryOp(USub, Constant(1)))"},
    });
}

// The comma makes the tuple, not the parentheses: "(1)" is a plain constant and "(1,)" a tuple of
// one. Empty braces are a Dict. Displays and comprehensions start alike, so "{k: v for ...}" and
// "{k: v, ...}" can be told apart only after the first entry has been read. Entries keep their
// source order, including "**a" between key and value pairs, as a later entry overrides an earlier
// one at run time.
TEST(PyParse, AtomsAndDisplays) {
    expect_parses({
        {"()", "Expr(Tuple([]))"},
        {"(1)", "Expr(Constant(1))"},
        {"(1,)", "Expr(Tuple([Constant(1)]))"},
        {"(*a, b)", "Expr(Tuple([Starred(Name(a)), Name(b)]))"},
        {"(x for x in y)", "Expr(GeneratorExp(Name(x), [for Name(x) in Name(y)]))"},
        {"(yield)", "Expr(Yield(-))"},
        {"[]", "Expr(List([]))"},
        {"[1, *a,]", "Expr(List([Constant(1), Starred(Name(a))]))"},
        {"[x for x in a for y in b]", "Expr(ListComp(Name(x), [for Name(x) in Name(a), for Name(y) in Name(b)]))"},
        {"[a for a, (b, c) in d if a if b]",
         "Expr(ListComp(Name(a), [for Tuple([Name(a), Tuple([Name(b), Name(c)])]) in Name(d) if Name(a) if Name(b)]))"},
        {"{}", "Expr(Dict([]))"},
        {"{1}", "Expr(Set([Constant(1)]))"},
        {"{1, *a}", "Expr(Set([Constant(1), Starred(Name(a))]))"},
        {"{**a, 'k': 1}", "Expr(Dict([**Name(a), Constant('k'): Constant(1)]))"},
        {"{'k': 1, **a,}", "Expr(Dict([Constant('k'): Constant(1), **Name(a)]))"},
        {"{k: v for k, v in items}", "Expr(DictComp(Name(k): Name(v), [for Tuple([Name(k), Name(v)]) in Name(items)]))"},
        {"{x for x in y if x if y}", "Expr(SetComp(Name(x), [for Name(x) in Name(y) if Name(x) if Name(y)]))"},
        {"None, True, False, ...", "Expr(Tuple([Constant(None), Constant(True), Constant(False), Constant(...)]))"},
        {"9223372036854775808, 1.5, 2j", "Expr(Tuple([Constant(9223372036854775808), Constant(1.5), Constant(2j)]))"},
    });
}

// A comma in a subscript gives a Tuple even with one element, so "x[a,]" differs from "x[a]", and
// slices may be elements of it. Omitted slice parts are shown as "-", which makes "x[a:b:]" the
// same tree as "x[a:b]". A call keeps positional, starred and keyword arguments in one list in
// source order. Trailers apply from left to right, so the last one in the source is the outermost
// node.
TEST(PyParse, Trailers) {
    expect_parses({
        {"f(a, *b, c=1, **d)", "Expr(Call(Name(f), [Name(a), *Name(b), c=Constant(1), **Name(d)]))"},
        {"f(**d, c=1)", "Expr(Call(Name(f), [**Name(d), c=Constant(1)]))"},
        {"f(x for x in y)", "Expr(Call(Name(f), [GeneratorExp(Name(x), [for Name(x) in Name(y)])]))"},
        {"f(a,)", "Expr(Call(Name(f), [Name(a)]))"},
        {"x[1]", "Expr(Subscript(Name(x), Constant(1)))"},
        {"x[1:]", "Expr(Subscript(Name(x), Slice(Constant(1), -, -)))"},
        {"x[::2]", "Expr(Subscript(Name(x), Slice(-, -, Constant(2))))"},
        {"x[:]", "Expr(Subscript(Name(x), Slice(-, -, -)))"},
        {"x[a:b:]", "Expr(Subscript(Name(x), Slice(Name(a), Name(b), -)))"},
        {"x[a, b:c]", "Expr(Subscript(Name(x), Tuple([Name(a), Slice(Name(b), Name(c), -)])))"},
        {"x[1:2, ::3]", "Expr(Subscript(Name(x), Tuple([Slice(Constant(1), Constant(2), -), Slice(-, -, Constant(3))])))"},
        {"x[a,]", "Expr(Subscript(Name(x), Tuple([Name(a)])))"},
        {"a.b(c)[d].e", "Expr(Attribute(Subscript(Call(Attribute(Name(a), b), [Name(c)]), Name(d)), e))"},
    });
}

// A compound statement's span takes in the line feed that ends its suite, while a simple statement
// stops before it. Here the if runs to 38, one past the line feed at 37, but the assignment ends
// at 23, right after its closing parenthesis.
TEST(PyParse, Spans) {
    auto r = py_parse_source("if a:\n    x = (b +\n  c)\nelif d:  pass\n@dec\ndef f(): pass\n");
    ASSERT_TRUE(r) << r.error().message;
    // Nodes are reached through the tree: a statement holds ids and list handles, which list(),
    // stmt() and expr() resolve. They mean something only together with the tree they came from.
    const PyModuleTree& t = *r;
    auto body = t.list(t.body());
    // Two statements, the if and the decorated function; the elif is not a third one but sits in
    // the else part of the if. ASSERT guards the indexing that follows.
    ASSERT_EQ(body.size(), 2u);
    const Stmt& top_if = t.stmt(body[0]);
    EXPECT_EQ(top_if.span, (SourceSpan{0, 38, 1, 1}));
    // std::get throws if the statement is of another kind, so a wrong node type fails the test
    // here instead of being read as an If.
    const auto& if_node = std::get<Stmt::If>(top_if.node);
    const Stmt& assign = t.stmt(t.list(if_node.body)[0]);
    EXPECT_EQ(assign.span, (SourceSpan{10, 23, 2, 5}));
    // The parenthesised value spans its parentheses; the sum inside starts at its left operand.
    ExprId value = std::get<Stmt::Assign>(assign.node).value;
    EXPECT_EQ(t.expr(value).span, (SourceSpan{14, 23, 2, 9}));
    const Stmt& elif = t.stmt(t.list(if_node.orelse)[0]);
    EXPECT_EQ(elif.span, (SourceSpan{24, 38, 4, 1}));
    // A decorated definition starts at its first decorator.
    EXPECT_EQ(t.stmt(body[1]).span, (SourceSpan{38, 57, 5, 1}));

    // A bare comma tuple starts at its first element; a starred element at its operand.
    auto e = py_parse_source("x =  *a, b");
    ASSERT_TRUE(e);
    ExprId tuple = std::get<Stmt::Assign>(e->stmt(e->list(e->body())[0]).node).value;
    // In "x =  *a, b" the star is at offset 5 and a at 6. The tuple takes its start from its first
    // element, and that element from its operand, so both begin at 6 and the star itself is in
    // neither span.
    EXPECT_EQ(e->expr(tuple).span, (SourceSpan{6, 10, 1, 7}));
    ExprId starred = e->list(std::get<Expr::Tuple>(e->expr(tuple).node).elts)[0];
    EXPECT_EQ(e->expr(starred).span, (SourceSpan{6, 7, 1, 7}));
}

// Line and column count from 1 and give the start of the error; the end is not compared. The lexer
// tests define another struct of this name, which does not clash since both are in unnamed
// namespaces of separate source files.
struct ErrorCase {
    const char* source;
    const char* message;
    std::uint64_t line;
    std::uint64_t column;
};

void expect_errors(std::initializer_list<ErrorCase> cases) {
    for (const ErrorCase& c : cases) {
        auto r = py_parse_source(c.source);
        // A source that parses has no error to read, so this case is reported first. ADD_FAILURE
        // with continue lets the remaining rows run, where an ASSERT would leave the function at
        // the first one.
        if (r) {
            ADD_FAILURE() << "parsed: " << c.source;
            continue;
        }
        EXPECT_EQ(r.error().message, c.message) << "source: " << c.source;
        EXPECT_EQ(r.error().span.line, c.line) << "source: " << c.source;
        EXPECT_EQ(r.error().span.column, c.column) << "source: " << c.source;
    }
}

// The position is usually that of the token at which parsing could not go on, which may lie after
// the cause: for "def f(a=1, b)" it is column 13, the ")", since b is known to lack a default only
// when that token is seen. A check on a finished expression points back to its start instead, as
// in "x = a, f() = 3" with column 8. Unexpected indentation is reported at column 1, where the
// Indent token begins. "unclosed delimiter" comes from the lexer and reaches the caller through
// the same error.
TEST(PyParse, StatementErrors) {
    expect_errors({
        {"  x = 1", "expected an expression", 1, 1},
        {"x = 1\n    y = 2", "expected an expression", 2, 1},
        {"if x:\n    ;\n", "expected at least one statement in suite", 3, 1},
        {"if a: for x in y: pass", "compound statement is not allowed in a simple suite", 1, 23},
        {"if a:\n", "expected an indented suite", 2, 1},
        {"if a\n  b", "expected ':' before suite", 1, 5},
        {"if a: b c", "expected a newline after simple suite", 1, 9},
        {"x = 1 y", "expected a newline or ';' after statement", 1, 7},
        {"if a:\n  x y", "expected a newline or ';' after statement", 2, 5},
        {"@dec\nx = 1", "decorators may only be applied to functions and classes", 2, 6},
        {"@dec x\ndef f(): pass", "expected a newline after decorator", 1, 6},
        {"async while x: pass", "expected 'def', 'for', or 'with' after 'async'", 1, 7},
        {"try:\n  a\nelse:\n  b\n", "try statement requires except or finally", 5, 1},
        {"try: a\nexcept E as 1: b", "expected an exception binding after 'as'", 2, 13},
        {"except* E: pass", "expected an expression", 1, 1},
        {"try: a\nexcept* E: pass", "expected an expression", 2, 7},
        {"try: a\nexcept A, B: pass", "expected ':' before suite", 2, 9},
        {"for x in a, b: pass", "expected ':' before suite", 1, 11},
        {"for x of y: pass", "expected 'in' after loop target", 1, 7},
        {"for f() in y: pass", "cannot assign to this expression", 1, 5},
        {"with (a, b) as t, (c d): pass", "expected ')' after expression", 1, 22},
        {"with (a as x b): pass", "expected ')' after with items", 1, 14},
        {"def 1(): pass", "expected a function name after 'def'", 1, 5},
        {"def f: pass", "expected '(' after function name", 1, 6},
        {"def f(a b): pass", "expected ')' after parameters", 1, 9},
        {"def f(a=1, b): pass", "non-default argument follows default argument", 1, 13},
        {"def f(*a, *b): pass", "multiple '*args' parameters are not allowed", 1, 12},
        {"def f(*, *, a): pass", "multiple '*' parameters are not allowed", 1, 11},
        {"def f(*a, *, b): pass", "multiple '*' parameters are not allowed", 1, 12},
        {"def f(*, *b): pass", "multiple '*' parameters are not allowed", 1, 11},
        {"def f(*): pass", "expected a parameter name", 1, 8},
        {"def f(**k, a): pass", "parameters cannot follow **kwargs", 1, 12},
        {"def f(**k=1): pass", "variadic parameters cannot have a default", 1, 11},
        {"def f(/): pass", "at least one argument must precede /", 1, 8},
        {"def f(a, /, b, /): pass", "/ may appear only once", 1, 17},
        {"def f(*a, /): pass", "/ must be ahead of *", 1, 12},
        {"def f(a:): pass", "expected an annotation", 1, 9},
        {"def f() -> : pass", "expected an annotation", 1, 12},
        {"x: = 1", "expected an annotation", 1, 4},
        {"lambda a=1, b: 0", "non-default argument follows default argument", 1, 14},
        {"lambda **kw, a: 0", "parameters cannot follow **kwargs", 1, 14},
        {"lambda 1: 0", "expected a lambda parameter", 1, 8},
        {"lambda x 0", "expected ':' after lambda parameters", 1, 10},
        {"class 1: pass", "expected a class name after 'class'", 1, 7},
        {"class C(metaclass=M, B): pass", "positional class base follows metaclass keyword", 1, 22},
        {"class C(foo=1): pass", "unsupported class keyword argument", 1, 9},
        {"class C(metaclass=A, metaclass=B): pass", "metaclass passed more than once", 1, 22},
        {"class C(A B): pass", "expected ')' after class bases", 1, 11},
        {"from import x", "expected a module name after 'from'", 1, 6},
        {"from . x", "expected 'import' after module name", 1, 9},
        {"from m import", "expected a name to import", 1, 14},
        {"from m import (a, b", "unclosed delimiter", 1, 20},
        {"from m import (a b)", "expected ')' after imported names", 1, 18},
        {"from m import a as", "expected a binding after 'as'", 1, 19},
        {"def f():\n  from m import *", "import * only allowed at module level", 2, 17},
        {"class C:\n  from m import *", "import * only allowed at module level", 2, 17},
        {"import", "expected a module name after 'import'", 1, 7},
        {"import a.", "expected a name after '.'", 1, 10},
        {"import a as 1", "expected a binding after 'as'", 1, 13},
        {"global a,", "expected a binding after 'global'", 1, 10},
        {"nonlocal", "expected a binding after 'nonlocal'", 1, 9},
        {"del f()", "cannot assign to this expression", 1, 5},
        {"a + 1 = 2", "cannot assign to this expression", 1, 1},
        {"x = a, f() = 3", "cannot assign to this expression", 1, 8},
        {"a, *= 1", "expected an expression", 1, 4},
        {"match x:\n    case 1: pass", "expected a newline or ';' after statement", 1, 7},
        {"type X = int", "expected a newline or ';' after statement", 1, 6},
    });
}

// Some rows fail where the lexer divides the text, not where the grammar might suggest. "a.1" is
// the name a followed by the number .1, so the error is a missing statement end at column 2 and
// not a bad attribute name. "await f() ** 2" stops at "**" because an await expression is not
// accepted as the left side of a power here. A wrong target of ":=" is reported at the start of
// the target, since it has already been read when the operator appears.
TEST(PyParse, ExpressionErrors) {
    expect_errors({
        {"a not b", "expected 'in' after 'not' in comparison", 1, 7},
        {"a if b", "expected 'else' in conditional expression", 1, 7},
        {"x.y := 5", "assignment expression target must be a name", 1, 1},
        {"(a b)", "expected ')' after expression", 1, 4},
        {"(a, b c)", "expected ')' after tuple", 1, 7},
        {"(x for x in y z)", "expected ')' after generator expression", 1, 15},
        {"[a b]", "expected ']' after list display", 1, 4},
        {"[x async for x in a]", "expected ']' after list display", 1, 4},
        {"[x for x in a b]", "expected ']' after list comprehension", 1, 15},
        {"{1: 2 3}", "expected '}' after dictionary display", 1, 7},
        {"{1: 2, 3}", "expected ':' between dictionary key and value", 1, 9},
        {"{k: v for k in a b}", "expected '}' after dictionary comprehension", 1, 18},
        {"{1 2}", "expected '}' after set display", 1, 4},
        {"{x for x in a b}", "expected '}' after set comprehension", 1, 15},
        {"[x for x of y]", "expected 'in' after comprehension target", 1, 10},
        {"a.1", "expected a newline or ';' after statement", 1, 2},
        {"a. if", "expected an attribute name after '.'", 1, 4},
        {"x[1 2]", "expected ']' after subscript", 1, 5},
        {"x[]", "expected an expression", 1, 3},
        {"f(c=1, a)", "positional argument follows keyword argument", 1, 8},
        {"f(**d, *b)", "positional argument follows keyword argument", 1, 9},
        {"f(k=*v)", "expected an expression", 1, 5},
        {"f(a b)", "expected ')' after call arguments", 1, 5},
        {"await f() ** 2", "expected a newline or ';' after statement", 1, 11},
        {"await -x", "expected an expression", 1, 7},
        {"yield = 1", "expected an expression", 1, 7},
        {"x = ", "expected an expression", 1, 5},
        {"1 +", "expected an expression", 1, 4},
    });
}

TEST(PyParse, NestingLimits) {
    // Builds n nested if statements, each indented one blank more than the one before, with a
    // single pass at the bottom.
    auto nested_ifs = [](std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += std::string(i, ' ') + "if x:\n";
        s += std::string(n, ' ') + "pass\n";
        return s;
    };
    EXPECT_TRUE(py_parse_source(nested_ifs(256)));
    auto deep = py_parse_source(nested_ifs(257));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().message, "compound-statement nesting limit exceeded");
    EXPECT_EQ(deep.error().span.line, 257u);

    // The chain is flat in the source, but each elif is stored inside the else part of the one
    // before, so the tree gets deeper with every link and the statement limit applies. The test
    // fixes no exact bound here, only that 100 links pass and 1100 do not.
    auto elif_chain = [](std::size_t n) { return "if a: pass\n" + repeat("elif a: pass\n", n); };
    EXPECT_TRUE(py_parse_source(elif_chain(100)));
    auto long_chain = py_parse_source(elif_chain(1100));
    ASSERT_FALSE(long_chain);
    EXPECT_EQ(long_chain.error().message, "compound-statement nesting limit exceeded");

    // Reduces a parse to one string, "parsed" or the error message, so that the checks below can
    // compare either outcome in the same way.
    auto expression_error = [](const std::string& s) {
        auto r = py_parse_source(s);
        return r ? std::string("parsed") : r.error().message;
    };
    const std::string limit = "expression nesting limit exceeded";
    // For parentheses the bound is exact: 255 pairs around a name pass and 256 do not. A change in
    // how many levels the parser counts for each pair moves this edge.
    EXPECT_EQ(expression_error(repeat("(", 255) + "x" + repeat(")", 255)), "parsed");
    EXPECT_EQ(expression_error(repeat("(", 256) + "x" + repeat(")", 256)), limit);
    EXPECT_EQ(expression_error(repeat("[", 300) + repeat("]", 300)), limit);
    // Chains of operators and trailers open no brackets, yet each step puts the tree so far inside
    // a new node: "1+1+1" is an addition whose left side is an addition. Long chains therefore
    // need a limit as well, or later recursive walks over the tree could go arbitrarily deep. 500
    // steps must pass and 1000 must fail; the bound between them is left open.
    EXPECT_EQ(expression_error("1" + repeat("+1", 500)), "parsed");
    EXPECT_EQ(expression_error("1" + repeat("+1", 1000)), limit);
    EXPECT_EQ(expression_error("a" + repeat(" or a", 1000)), limit);
    EXPECT_EQ(expression_error("a" + repeat(".b", 500)), "parsed");
    EXPECT_EQ(expression_error("a" + repeat(".b", 1000)), limit);
    EXPECT_EQ(expression_error("a" + repeat("()", 1000)), limit);
    EXPECT_EQ(expression_error("2" + repeat("**2", 1000)), limit);
    EXPECT_EQ(expression_error(repeat("-", 1000) + "x"), limit);
    EXPECT_EQ(expression_error(repeat("not ", 1000) + "x"), limit);
    EXPECT_EQ(expression_error(repeat("lambda: ", 300) + "x"), limit);
    // Prefix operators get more room than brackets: 500 minus signs pass, although 256 parentheses
    // are already too many.
    EXPECT_EQ(expression_error(repeat("-", 500) + "x"), "parsed");
}

// Deep but permitted nesting runs on a small thread stack: recursion moves to fresh segments.
TEST(PyParse, DeepNestingOnSmallStack) {
    // Nests 250 if statements, each with a list, a tuple and three minus signs in its condition,
    // around an assignment with 200 parentheses. Both counts stay below the limit of 256, so the
    // parse has to succeed, and a failure points to the stack and not to the limits.
    std::string source;
    for (int i = 0; i < 250; ++i) source += std::string(i, ' ') + "if [(" + repeat("-", 3) + "x,)]:\n";
    source += std::string(250, ' ') + "y = " + repeat("(", 200) + "-x" + repeat(")", 200) + "\n";
    bool ok = false;
    // The stack is 256 * 1024 = 262144 bytes, far less than a usual main thread has. The lambda
    // stores its outcome in `ok` by reference, so the call must not return before the lambda has
    // finished. The result, and with it the tree, is destroyed inside the lambda, so freeing it
    // has to fit on the small stack too.
    test::run_on_stack_of(256 * 1024, [&] { ok = py_parse_source(source).has_value(); });
    EXPECT_TRUE(ok);
}

// Every module of the host's standard library parses, except those that use what this language
// leaves out (match statements, bare tuples after `for ... in`, class keywords other than
// metaclass, star arguments after keywords, surrogate escapes).
TEST(PyParse, HostStandardLibrary) {
    // The path names one Python release, and the table below belongs to that release's files.
    // Moving to another release means revising both.
    const std::filesystem::path dir = "/usr/lib/python3.11";
    // GTEST_SKIP returns from the test, so a machine without this directory reports a skip and not
    // a failure.
    if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no standard library at " << dir;
    // Maps a file name to the message its parse is expected to end with. Positions are left out,
    // so a patched library file whose lines have moved still matches. A listed file that does
    // parse is accepted without complaint, so entries are not forced out when the language grows.
    const std::map<std::string, std::string> outside_the_language = {
        {"_pydecimal.py", "expected ':' before suite"},
        {"ast.py", "expected ':' before suite"},
        {"crypt.py", "expected ':' before suite"},
        {"dataclasses.py", "expected a newline or ';' after statement"},
        {"difflib.py", "expected ':' before suite"},
        {"enum.py", "unsupported class keyword argument"},
        {"pickle.py", "positional argument follows keyword argument"},
        {"shutil.py", "expected ':' before suite"},
        {"tempfile.py", "expected ':' before suite"},
        {"timeit.py", "expected ':' before suite"},
        {"traceback.py", "expected a newline or ';' after statement"},
        {"turtle.py", "expected ':' before suite"},
        {"typing.py", "unsupported class keyword argument"},
    };
    std::size_t parsed = 0;
    // The iterator does not descend, so packages in subdirectories are not read; only .py files
    // directly in the directory count.
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".py") continue;
        // Binary mode hands the bytes to the lexer unchanged, which does its own conversion of
        // line ends.
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        // The string is a temporary that is gone after this statement. Whatever is read from `r`
        // below, such as the error message, must therefore not point into the source text.
        auto r = py_parse_source(text.str());
        const std::string name = entry.path().filename().string();
        auto known = outside_the_language.find(name);
        if (known == outside_the_language.end()) {
            // The error is streamed only if the expectation fails, and only then does it exist.
            // EXPECT lets the loop go on, so one run lists all files that fail.
            EXPECT_TRUE(r) << name << ":" << r.error().span.line << ":" << r.error().span.column << ": "
                           << r.error().message;
            // Counts the files that are not in the table, for the check at the end.
            ++parsed;
        } else if (!r) {
            EXPECT_EQ(r.error().message, known->second) << name;
        }
    }
    // Without this, a directory that exists but holds few or no modules would pass with next to
    // nothing parsed.
    EXPECT_GT(parsed, 100u);
}

}  // namespace
}  // namespace tw
