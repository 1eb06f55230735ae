// The text and data modules: the translation of Python patterns for the machine's regex engine,
// the writer's float text, and programs over re, json, base64 and argparse whose results are fixed
// by their own rules (messages, limits, exit statuses, the CPU budget) rather than by the host.
#include <gtest/gtest.h>

#include <string>

#include "pyvm/program_fixture.h"
#include "python/stdlib/text_modules.h"

namespace tw::py {
namespace {

// A pattern is rewritten so that what Python implies or takes literally is spelled out: a missing
// lower bound becomes 0 (a{,3} gives a{0,3}), a brace that opens no quantifier, as in b{x}, is
// escaped, and so is a ] that stands first in a class. The comparison is on exact text, so a
// change that yields an equivalent but differently spelled pattern fails here too.
TEST(RegexTranslation, PythonSyntaxBecomesEngineSyntax) {
    struct Case {
        const char* pattern;
        // Flag bits passed beside the pattern. They change the translated text itself: kReAscii
        // spells \d as [0-9] and \s as six listed characters, and kReVerbose escapes a space or #
        // inside a class, where Python still reads them as literals. With both set, the space in
        // the expansion of \s is escaped as well.
        std::uint32_t flags;
        const char* expected;
    };
    const Case cases[] = {
        {"a{,3}", 0, "a{0,3}"},
        {"a{,}b{x}", 0, "a\\{,\\}b\\{x\\}"},
        {"}", 0, "\\}"},
        {"[[]", 0, "[\\[]"},
        {"[]a]", 0, "[\\]a]"},
        {"[^]]", 0, "[^\\]]"},
        {"x\\Z", 0, "x\\z"},
        {"(?u)a(?a)\\d", 0, "a[0-9]"},
        {"(?ai:b)", 0, "(?i:b)"},
        {"(?#note)x", 0, "x"},
        {"\\d\\s", kReAscii, "[0-9][\\t\\n\\x0b\\x0c\\r ]"},
        {"\\s", kReAscii | kReVerbose, "[\\t\\n\\x0b\\x0c\\r\\ ]"},
        {"[ #]", kReVerbose, "[\\ \\#]"},
        {"\\v\\a", 0, "\\x0b\\x07"},
        {"\\u00e9\\x41", 0, "\\x{e9}\\x{41}"},
        {"[\\b]", 0, "[\\x08]"},
    };
    for (const Case& c : cases) {
        auto out = python_regex_translate(c.pattern, c.flags);
        // The result holds either a text or an error, so this must come before *out is read. Being
        // fatal, it also ends the test at the first pattern refused.
        ASSERT_TRUE(out.has_value()) << c.pattern << ": " << out.error();
        EXPECT_EQ(*out, c.expected) << c.pattern;
    }
}

// Besides malformed patterns, constructs that other regex engines know but Python does not, such
// as \K, (?R) and (?|a), must be refused by the translator itself, not handed on to an engine that
// might accept them.
TEST(RegexTranslation, RefusedPatterns) {
    struct Case {
        const char* pattern;
        // The whole error text, with no position in it. An incomplete escape is quoted as far as
        // it was read: \x4 has one of its two hex digits.
        const char* message;
    };
    const Case cases[] = {
        {"a\\", "bad escape (end of pattern)"},
        {"(?#open", "missing ), unterminated comment"},
        {"(?L)a", "regex flag LOCALE is not supported"},
        {"\\q", "bad escape \\q"},
        {"\\K", "bad escape \\K"},
        {"(?R)", "unknown extension ?R"},
        {"(?|a)", "unknown extension ?|"},
        {"\\x4", "incomplete escape \\x4"},
    };
    for (const Case& c : cases) {
        auto out = python_regex_translate(c.pattern, 0);
        ASSERT_FALSE(out.has_value()) << c.pattern;
        EXPECT_EQ(out.error(), c.message);
    }
}

// The text has the shortest digits that read back as the same double, keeps .0 on whole numbers,
// and changes to an exponent between 1e15 and 1e16 and again below 0.00001. Comparing texts also
// tells -0.0 from 0.0, which are equal as numbers. The last rows include the largest finite double
// and the smallest positive one.
TEST(JsonWriter, FloatText) {
    const std::pair<double, const char*> cases[] = {
        {0.0, "0.0"},       {-0.0, "-0.0"},     {1.0, "1.0"},     {100.0, "100.0"},       {0.00001, "0.00001"},
        {123.456, "123.456"}, {1e16, "1e+16"},  {1.5e-6, "1.5e-6"}, {1e15, "1000000000000000.0"},
        {1.7976931348623157e308, "1.7976931348623157e+308"}, {5e-324, "5e-324"}, {0.1, "0.1"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(json_float_text(value), text) << text;
}

// Runs a program that must end with status 0 and returns its standard output. Programs that expect
// exceptions therefore catch them and print them, and runs that should fail call run_program
// directly.
std::string out_of(const std::string& source, std::uint64_t cpu = 50'000'000) {
    ProgramRun run = run_program(source, cpu);
    // Not an ASSERT, which needs a function returning void. After a failure the output is still
    // returned, so the caller's comparison reports as well.
    EXPECT_EQ(run.status, 0) << run.err << run.message;
    return run.out;
}

// The program's err() turns an exception into one line of type and message, so many refusals fit
// in one run. Limits are tried on both sides where it matters: a pattern of 4096 characters
// compiles and one of 4097 does not.
TEST(PythonRe, MessagesAndLimits) {
    // Some results rest on Python's rules: flags read back as 32 (UNICODE) for a str pattern
    // unless re.A replaces it with 256; in ((a)b) group 1 closes last, so lastindex is 1; and on
    // 'a\n' \Z matches at the very end, 2, while $ also matches before the final newline, at 1.
    EXPECT_EQ(out_of(R"(
import re, _re
def err(f):
    try:
        f()
    except Exception as e:
        return type(e).__name__ + ': ' + str(e)
print(err(lambda: re.compile('a' * 4097)))
print(re.compile('a' * 4096).pattern == 'a' * 4096)
print(err(lambda: re.compile('a', 512)), err(lambda: re.compile('a', 4)), re.compile('a', 33).flags)
print(err(lambda: _re.compile('a', 1, flags=2)))
print(err(lambda: re.compile('a').sub(3, 'a')))
print(err(lambda: re.compile('a').sub(lambda m: None, 'a')))
print(err(lambda: re.sub('a', r'\d', 'a')), err(lambda: re.sub('(a)', r'\10', 'a')))
print(err(lambda: re.sub('a', r'\g<1a>', 'a')), err(lambda: re.match('a', 'a').group(5)))
print(err(lambda: re.compile('a').sub('b', 'a', -1)))
print(re.compile('a', re.I | re.A), re.compile('x').flags, re.compile('x', re.A).flags)
print(len(re.findall('a', 'a' * 100000)))
print(err(lambda: re.findall('a', 'a' * (1 << 20 + 1))))
m = re.search('((a)b)', 'xab')
print(m.lastindex, m.regs, re.match('(?P<x>a)', 'a').lastgroup)
print(re.search(r'\Z', 'a\n').span(), re.search('$', 'a\n').span())
print(re.findall(r'\d', '٣3', re.A), re.findall(r'\d', '٣3'))
)"),
              "PatternError: regex pattern exceeds the bounded regex input limit\n"
              "True\n"
              "PatternError: regex flags are out of range PatternError: regex flags LOCALE and DEBUG are not "
              "supported 33\n"
              "TypeError: regex flags passed more than once\n"
              "TypeError: re.sub() replacement must be a string or a callable\n"
              "TypeError: re.sub() replacement function must return a str\n"
              "ValueError: bad escape \\d IndexError: invalid group reference 10\n"
              "IndexError: unknown group name '1a' IndexError: no such group\n"
              "ValueError: count must be non-negative\n"
              "re.compile('a', re.ASCII|re.IGNORECASE) 32 256\n"
              "100000\n"
              "ValueError: regex input exceeds the bounded regex input limit\n"
              "1 ((1, 3), (1, 3), (1, 2)) x\n"
              "(2, 2) (1, 1)\n"
              "['3'] ['٣', '3']\n");
}

// Each of the 40 'ab' words can be matched by one \w+ or split over two rounds of the group, so
// about 2^40 ways are open to a backtracking matcher before the final '!' rules out a match.
TEST(PythonRe, CatastrophicPatternStopsOnTheCpuBudget) {
    ProgramRun run = run_program("import re\nprint(re.match(r'^(\\w+\\s?)*$', 'ab ' * 40 + '!'))\n", 20'000'000);
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(run.out, "");
    // Shows that the run used up nearly all of its 20,000,000 units, and did not end early for
    // some other reason.
    EXPECT_GT(run.cpu, 19'000'000u);
    // The result bound is a resource error: it ends the program.
    ProgramRun many = run_program("import re\nre.findall('a', 'a' * 100001)\n");
    // One match more than the 100000 that MessagesAndLimits accepts.
    EXPECT_NE(many.status, 0);
    // The two texts are joined so that the check holds whichever of them carries the report.
    EXPECT_NE((many.err + many.message).find("regex result exceeds the bounded match limit"), std::string::npos);
}

TEST(PythonJson, NativeReaderAndWriter) {
    EXPECT_EQ(out_of(R"(
import _json, json
def err(f):
    try:
        f()
    except Exception as e:
        return type(e).__name__ + ': ' + str(e)
print(_json.dumps({'a': [1, 2.5, None, True, 'é']}))
print(_json.dumps({'b': 1, 'a': [1e-5]}, sort_keys=True, indent=2, ensure_ascii=False))
print(_json.dumps([1, 2], separators=(',', ':')), _json.dumps([]), _json.dumps({}, indent=4))
print(err(lambda: _json.dumps({1: 2})), err(lambda: _json.dumps(float('nan'))))
print(err(lambda: _json.dumps(b'x')), err(lambda: _json.dumps(1, indent=17)))
l = []; l.append(l)
print(err(lambda: _json.dumps(l)), err(lambda: _json.dumps(1, nope=1)))
print(_json.loads('{"a": [1, -2.5e3, "\\ud83d\\ude00\\u00e9", null, false], "a": 7, "b": {}}'))
print(err(lambda: _json.loads('[NaN]')), err(lambda: _json.loads(b'1')))
print(json.loads('[NaN, 1]'), json.loads('"\\ud800x"') == '\ufffdx')
e = None
try:
    json.loads('{\n  "a": x}')
except json.JSONDecodeError as exc:
    e = exc
print(e.msg, e.lineno, e.colno, e.pos)
print(json.dumps({'z': 1, 'a': [1.0, 1e16, 1e-05]}, sort_keys=True, indent=2))
)"),
              "{\"a\": [1, 2.5, null, true, \"\\u00e9\"]}\n"
              "{\n  \"a\": [\n    0.00001\n  ],\n  \"b\": 1\n}\n"
              "[1,2] [] {}\n"
              "TypeError: json.dumps currently requires string keys ValueError: non-finite float is not JSON "
              "serializable\n"
              "TypeError: Object of type bytes is not JSON serializable ValueError: json.dumps indent exceeds 16\n"
              "ValueError: circular reference detected while encoding JSON TypeError: json.dumps keyword argument "
              "nope is not implemented\n"
              "{'a': 7, 'b': {}}\n"
              "ValueError: Expecting value at char 1 TypeError: expected a string, got bytes\n"
              "[nan, 1] True\n"
              "Expecting value 2 8 9\n"
              "{\n  \"a\": [\n    1.0,\n    1e+16,\n    1e-05\n  ],\n  \"z\": 1\n}\n");
}

// _base64 refuses missing padding, line breaks and str input. binascii skips the line break but
// still needs the padding, and base64.b64decode takes a str.
TEST(PythonBase64, StrictNativeCodecAndLenientBinascii) {
    // The bytes fb ff split into the six-bit values 62, 63 and 60, giving +/8= or, in the URL
    // alphabet, -_8=. YR== is refused because one input byte leaves four unused bits in the second
    // symbol: Q (16) has them zero, R (17) does not. The messages give the symbol as its byte
    // value, 82 for R and 10 for a newline.
    EXPECT_EQ(out_of(R"(
import _base64, base64, binascii
def err(f):
    try:
        f()
    except Exception as e:
        return type(e).__name__ + ': ' + str(e)
print(_base64.b64encode(b''), _base64.b64decode(b''), _base64.b64encode(b'abc'), _base64.b64encode(b'a'))
print(_base64.b64encode(b'\xfb\xff'), _base64.urlsafe_b64encode(b'\xfb\xff'))
print(err(lambda: _base64.b64decode(b'YQ')), err(lambda: binascii.a2b_base64(b'YQ')))
print(err(lambda: _base64.b64decode(b'YW\nJj')), binascii.a2b_base64(b'YW\nJj'), base64.decodebytes(b'YW\nJj'))
print(err(lambda: _base64.b64decode(b'YR==')), err(lambda: _base64.b64decode('YQ==')))
print(base64.b64decode('YQ=='), err(lambda: _base64.b64encode(b'x', b'-_')), err(lambda: _base64.b64encode(b'x', k=1)))
)"),
              "b'' b'' b'YWJj' b'YQ=='\n"
              "b'+/8=' b'-_8='\n"
              "ValueError: invalid base64 data: Invalid padding Error: invalid base64 data: Invalid padding\n"
              "ValueError: invalid base64 data: Invalid symbol 10, offset 2. b'abc' b'abc'\n"
              "ValueError: invalid base64 data: Invalid last symbol 82, offset 1. TypeError: expected a bytes-like "
              "object, got str\n"
              "b'a' TypeError: b64encode() expected 1..=1 positional arguments, got 2 TypeError: b64encode() does "
              "not accept keyword arguments\n");
}

TEST(PythonArgparse, ParsingHelpAndUsageErrors) {
    // A prefix for four programs. It ends in a newline so that code can be appended directly, and
    // it parses nothing itself.
    const std::string setup = R"(
import argparse
p = argparse.ArgumentParser(prog='tool')
p.add_argument('--count', type=int, help='how many')
p.add_argument('name', help='who')
)";
    // The order of the calls on k matters: the nested add_subparsers() fails, but its
    // add_parser('run') has already registered the name, which is why the later add_parser('run')
    // conflicts. After '--', '--count' is taken as the name, leaving count None. parse_known_args
    // returns what it could not place in its original order.
    EXPECT_EQ(out_of(setup + R"(
def err(f):
    try:
        f()
    except Exception as e:
        return type(e).__name__ + ': ' + str(e)
print(p.format_help(), end='')
for args in (['--count=3', 'bob'], ['--count', '3', 'bob'], ['bob', '--count', '3'], ['--', '--count']):
    print(p.parse_args(args))
print(err(lambda: p.parse_args(['--count'])), err(lambda: p.parse_args(['--count', 'x', 'b'])))
q = argparse.ArgumentParser(prog='cp')
q.add_argument('src')
q.add_argument('dst')
print(q.parse_args(['src', 'dst']), q.parse_args(['dst', 'src']))
k = argparse.ArgumentParser(prog='k')
k.add_argument('a')
print(k.parse_known_args(['--x', 'a', 'b']))
print(err(lambda: k.add_argument('-z', type=float)), err(lambda: k.add_argument('-z', action='append')))
print(err(lambda: k.add_argument('-z', nargs=2)), err(lambda: argparse.ArgumentParser(usage='x')))
s = k.add_subparsers()
print(err(lambda: k.add_subparsers()), err(lambda: k.add_parser('run').add_subparsers()))
print(err(lambda: k.add_parser('run')), argparse.Namespace(a=1, b='x'), argparse.Namespace(a=1).a)
)"),
              "usage: tool [-h] [--count COUNT] name\n\npositional arguments:\n  name                    who\n\n"
              "options:\n  -h, --help              show this help message and exit\n"
              "  --count COUNT           how many\n"
              "Namespace(count=3, name='bob')\nNamespace(count=3, name='bob')\nNamespace(count=3, name='bob')\n"
              "Namespace(count=None, name='--count')\n"
              "ValueError: argument --count expected one value ValueError: argument --count must be an integer\n"
              "Namespace(src='src', dst='dst') Namespace(src='dst', dst='src')\n"
              "(Namespace(a='a'), ['--x', 'b'])\n"
              "ValueError: argparse type must be int or str in tarnwick ValueError: unsupported argparse action "
              "append\n"
              "TypeError: add_argument() keyword argument nargs is not implemented TypeError: ArgumentParser() "
              "keyword argument usage is not implemented\n"
              "ValueError: parser already has subparsers ValueError: nested argparse subparsers are not supported\n"
              "ValueError: conflicting subparser: run Namespace(a=1, b='x') 1\n");
    // Help that was asked for is no error: it goes to standard output and the status is 0.
    ProgramRun help = run_program(setup + "p.parse_args(['-h'])\nprint('not reached')\n");
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.starts_with("usage: tool [-h] [--count COUNT] name\n")) << help.out;
    // An argument with a leading dash is looked up as an option, even a number, so -5 does not
    // become the name. Such usage errors end the program with status 2 and a usage line on
    // standard error, unlike the ValueErrors caught above.
    ProgramRun usage = run_program(setup + "p.parse_args(['-5'])\n");
    EXPECT_EQ(usage.status, 2);
    EXPECT_EQ(usage.err, "usage: tool [-h] [--count COUNT] name\ntool: error: unrecognized argument -5\n");
    // The message lists name alone, since --count is optional.
    ProgramRun missing = run_program(setup + "p.parse_args([])\n");
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err, "usage: tool [-h] [--count COUNT] name\ntool: error: the following arguments are required: name\n");
}

}  // namespace
}  // namespace tw::py
