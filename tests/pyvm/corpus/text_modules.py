#### re_substitution_findall_finditer_and_groups
import re
s = "alice@example bob@host"
print(re.sub(r"(\w+)@(\w+)", r"\2 at \1", s))
print(re.findall(r"\w+", "a bc d"))
for m in re.finditer(r"(?P<user>\w+)@(?P<host>\w+)", s):
    print(m.span(), m.group(1), m.groupdict(), m)
print(re.split(r"(,)", "a,b,c"))
print(re.split(r"x*", "axbc"))
print(re.findall("x*", "axb"))
print(re.compile(r'a+', re.I).fullmatch('AAA'))
print(re.match("^b", "ab"), re.compile("b").match("ab", 1))
print(re.search(r"(?i)HELLO", "say hello"))
print(re.findall(r"^\w", "ab\ncd", re.M))
print(re.escape("a.b c-d"))
m = re.match(r"(a)(b)?", "ac")
print(m.groups(), m.groups("x"), m.span(2), m.lastindex, m.regs, m[0], m[1])
print(re.sub(r"(\d+)", lambda m: str(int(m.group(1))*2), "a1b22"))
print(re.subn("a", "b", "aaa", 2))
print(re.compile(r'(?P<x>a)(b)').groupindex, re.compile('(a)(b)').groups)
print(re.findall(r"(a)(b)?", "aab"))
print(re.search(r"a{,2}", "aaa"), re.search("a{x}", "a{x}"))
print(re.search(r"\bfoo\b", "a foo b").span())
print(re.search(r"(?=a)a", "ba"))
print(re.sub(r"a", r"\n", "bab"))
print(re.compile("x", re.X).flags, re.compile("x").flags)
#### re_flags_positions_and_split
import re
print(re.findall(r"^\w+$", "ab\ncd\n", re.M), re.findall(r"a.b", "a\nb", re.S), re.findall(r"a.b", "a\nb"))
print(re.findall(r"""\d+  # digits
                   [a-z]""", "12a 3b", re.X))
p = re.compile(r"(\w)(\d)?")
print(p.search("  x1", 1, 3), p.match("xy", 1), p.findall("a1b2c", 1, 4))
# findall and finditer from a position: the text before it stays visible to "^", "\A" and "\b".
a, w = re.compile(r"^."), re.compile(r"\b\w")
print(a.findall("ab", 1), [m.span() for m in a.finditer("ab", 1)], w.findall("ab cd", 1), [m.group() for m in w.finditer("ab cd", 1, 4)])
print(re.compile(r"\A.").findall("xyz", 2), re.compile(r"^.", re.M).findall("a\nbc", 2), re.compile(r".$").findall("abc", 0, 2))
print(re.split(r"[,;]\s*", "a, b;c", maxsplit=1), re.split(r"(-)|(\+)", "1-2+3"))
print(re.sub(r"(?P<w>\w+)", r"<\g<w>>", "hi there", count=1), re.subn(r"\s+", " ", "a  b \t c"))
m = re.fullmatch(r"(\d{4})-(\d{2})", "2024-01")
print(m.group(0, 1, 2), m.start(2), m.end(), m.span(1), m.expand(r"\2/\1"), m.pos, m.endpos, m.string)
print(re.escape("a-b.c*d"), re.findall(r"[^]a]", "a]b"), re.findall(r"a{,2}", "aaa"))
print([m.span() for m in re.finditer(r"\b\w", "héllo wörld")], re.search(r"é+", "xééy").span())
print(re.findall(r"(?i)straße", "STRASSE Straße"), re.sub(r"\s", "", " a\tb\n"))
#### re_one_pattern_through_its_forms_and_cache_turnover
import re
p = re.compile(r"(?P<word>[a-z]+)(?P<num>\d+)?")
q = re.compile(r"(?P<num>\d+)-(?P<word>[a-z]+)")
def show(p):
    m = p.search("12 ab34 cd")
    print(m.span(), m.groupdict(), m.lastgroup, p.match("12 ab"), p.match("xy9").group("num"), p.fullmatch("xy9z"), p.fullmatch("xy"))
    print(p.sub(r"<\g<word>>", "ab1 cd"), p.groupindex)
show(p)
print(q.search("7-ab").groupdict(), q.search("7-ab").lastgroup)
# More patterns than the compiled-pattern cache keeps, in each form, then the first ones again.
for i in range(40):
    r = re.compile("x{%d}" % (i + 1))
    print(bool(r.search("x" * i)), bool(r.match("x" * (i + 1))), bool(r.fullmatch("x" * (i + 2))), end=" ")
print()
show(p)
print(re.compile(p.pattern).match("abc5").groupdict(), q.match("1-a").span("word"))
print(re.search("(a)|(b)", "b").groups(), re.sub("x", "y", "axbx", count=1))

#### json_round_trips
import json
d = {"b": [1, 2.5, None, True], "a": {"x": "é\n\"", "y": 1e-5, "z": 1e16}, "c": [], "d": {}}
print(json.dumps(d))
print(json.dumps(d, indent=2, sort_keys=True))
print(json.dumps(d, ensure_ascii=False, separators=(",", ":")))
print(json.dumps({1: 2, 2.5: 3, None: 4, True: 5}))
print(json.dumps(float("nan")), json.dumps([float("inf")]))
print(json.dumps("😀"))
for bad in ['{"a" 1}', '[1 2]', '"abc', '', '{"a":\n  x}', '[1] 2', '"\\q"', '{"a": 1', '[1, 2', 'tru']:
    try:
        json.loads(bad)
    except json.JSONDecodeError as e:
        print(repr(bad), e, e.lineno, e.colno)
    except json.JSONDecodeError as e:
        print(repr(bad), e, e.lineno, e.colno)
class C: pass
try:
    json.dumps(C())
except TypeError as e:
    print(e)
print(json.dumps(C(), default=lambda o: "C!"))
l = []; l.append(l)
try:
    json.dumps(l)
except ValueError as e:
    print(e)
print(json.loads(b'{"k": 12345678901234567890123}'))
print(json.dumps(12345678901234567890123), json.dumps(0.1+0.2), json.dumps(-0.0))
print(json.loads('1.5', parse_float=str), json.loads('{"a":1}', object_pairs_hook=list))
print(json.dumps([1, [2, []], {}], indent=0))
print(json.dumps({"a": 1}, indent="\t"))
class W:
    def __init__(self): self.parts = []
    def write(self, s): self.parts.append(s)
w = W(); json.dump({"x": [1, 2]}, w); print("".join(w.parts))
#### base64_and_binascii
import base64, binascii
print(base64.b64encode(b"abc"), base64.b64encode(b"a"), base64.b64encode(b""), base64.b64encode(b"\xfb\xff"), base64.urlsafe_b64encode(b"\xfb\xff"))
print(base64.b64decode("YWJj"), base64.b64decode(b"YQ=="), base64.urlsafe_b64decode("-_8="))
print(binascii.hexlify(b"\x01\xab"), binascii.unhexlify("01ab"), binascii.crc32(b"hello world"), binascii.crc32(b""))
print(binascii.a2b_base64(b"YW\nJj\n"), binascii.b2a_base64(b"abc"), base64.decodebytes(b"YW\nJj"))
print(base64.encodebytes(b"x" * 60))
print(base64.b16encode(b"\xab"), base64.b16decode("AB"), binascii.hexlify(b"abcd", "-"))
try:
    binascii.a2b_base64(b"YQ")
except binascii.Error as e:
    print("Error")
try:
    base64.b64decode("YQ")
except binascii.Error as e:
    print("binascii.Error")
# Without validate, line breaks and other bytes outside the alphabet are dropped before decoding.
print(base64.b64decode(b"YWJj\nZGVm\n"), base64.b64decode("YW Jj\r\n"), base64.b64decode(b"YQ==\n"), base64.urlsafe_b64decode("-_8=\n"))
print(base64.b64decode(b"-_8=", altchars=b"-_"), base64.b64decode("YWJj", validate=True))
for bad in (lambda: base64.b64decode(b"YWJj\n", validate=True), lambda: base64.b64decode(b"YWJ"), lambda: base64.urlsafe_b64decode("YQ")):
    try:
        bad()
    except binascii.Error as e:
        print("binascii.Error")
#### string_textwrap_keyword_and_html
import string, textwrap, keyword, html
print(string.Template("$who likes ${what}, $$5").substitute(who="tim", what="kung pao"))
print(string.Template("$who and $x").safe_substitute({"who": "a"}))
try:
    string.Template("$who").substitute({})
except KeyError as e:
    print("KeyError", e)
print(string.Template("$a $b ${c}").get_identifiers(), string.Template("$").is_valid())
print(string.capwords("hello   world foo"), string.ascii_letters, repr(string.whitespace), string.punctuation)
print(string.Formatter().format("{0}-{x!r}-{1:>5}", 1, 2, x="y"))
t = "The quick brown fox jumps over the lazy dog, a well-known sentence used in typing tests and elsewhere."
print(textwrap.fill(t, width=30))
print(textwrap.wrap(t, 20))
print(textwrap.fill(t, 40, initial_indent="* ", subsequent_indent="  "))
# Hyphenated words break after two letters before two letters; an em-dash between words stands alone.
for s in ("a-b-c-d-e", "e-mail x-ray-vision", "snake_case-name some_thing-x", "x1-y2 ab-3c", "foo--bar baz", "foo---bar",
          "ab-cd--ef-gh", "a--b", "well--", "-abc-def", "abc-def-", "x)--y"):
    print(repr(s), textwrap.wrap(s, 4), textwrap.wrap(s, 7), textwrap.wrap(s, 6, break_on_hyphens=False))
print(textwrap.shorten(t, 40))
print(repr(textwrap.dedent("    a\n      b\n\n    c\n")))
print(repr(textwrap.indent("a\nb\n\nc", "> ")))
print(textwrap.wrap("supercalifragilisticexpialidocious word", 10))
print(keyword.iskeyword("for"), keyword.iskeyword("match"), keyword.issoftkeyword("match"))
print(html.escape("<a href='x'>&\"</a>"), html.unescape("&lt;&amp;&#39;&#x41;&quot;&copy;"))
print(textwrap.fill("Hello there.  How are you? Fine.", 15, fix_sentence_endings=True))
print(textwrap.wrap("a b c d e f g h i j k", 5, max_lines=2))
#### datetime
import datetime as dt
a = dt.datetime(2024, 1, 31) + dt.timedelta(days=1)
print(a, repr(a), a.isoformat(), a.weekday(), a.isocalendar())
print(dt.datetime(2024, 2, 29, 13, 5, 9, 120).strftime("%Y-%m-%d %H:%M:%S.%f %a %A %b %B %j %p %I %y %w %U %W"))
# The C library's extra directives and flags (no padding, spaces, zeros, upper and swapped case).
for d in (dt.datetime(2024, 3, 5, 7, 8, 9), dt.datetime(1999, 12, 31, 23, 0, 0), dt.date(2001, 1, 1)):
    print([d.strftime(f) for f in ("%-d", "%-m", "%-I", "%-H", "%-M", "%-j", "%-y", "%k", "%l", "%P", "%C", "%g", "%r",
                                    "%_d", "%0e", "%_m/%_d", "%^a", "%^B", "%#p", "%#a", "%B %-d, %Y", "%-q")])
print(dt.datetime.strptime("2023-07-04 15:30:00", "%Y-%m-%d %H:%M:%S"))
print(dt.datetime.strptime("04/Jul/2023:03:30:01 PM", "%d/%b/%Y:%I:%M:%S %p"))
# A number out of its directive's range does not match, as a shorter number would not either.
print(dt.datetime.strptime("1312024", "%m%d%Y"), dt.datetime.strptime("2024366", "%Y%j"), dt.datetime.strptime("1/2/2024 9:5", "%m/%d/%Y %H:%M"))
for text, fmt in (("13/01/2024", "%m/%d/%Y"), ("2024-00-10", "%Y-%m-%d"), ("24:00", "%H:%M"), ("12:60", "%H:%M"), ("32.1.2024", "%d.%m.%Y"),
                  ("13 PM", "%I %p"), ("00 AM", "%I %p"), ("2024 367", "%Y %j"), ("x", "%H")):
    try:
        dt.datetime.strptime(text, fmt)
    except ValueError as e:
        print("ValueError", e)
print(dt.datetime.fromisoformat("2024-03-01T12:34:56.789+02:00"), dt.date.fromisoformat("2024-03-01"))
print(repr(dt.datetime.fromisoformat("2024-03-01T12:34:56Z")))
print(dt.timedelta(days=1, hours=25, seconds=61), repr(dt.timedelta(hours=-1)), dt.timedelta(hours=-1))
print(dt.timedelta(days=2) / dt.timedelta(hours=12), dt.timedelta(seconds=90).total_seconds())
print(dt.date(2024, 12, 30).isocalendar(), dt.date(2021, 1, 1).isocalendar(), dt.date(2024,1,1).toordinal())
print(dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc).isoformat(), dt.timezone(dt.timedelta(hours=5, minutes=30)))
print(dt.datetime(2024, 1, 1, 12, tzinfo=dt.timezone(dt.timedelta(hours=2))).astimezone(dt.timezone.utc))
print(dt.datetime(2024,5,5) - dt.datetime(2023,5,5), dt.date(2024,3,1) - dt.date(2024,2,1))
print(sorted([dt.date(2024,1,2), dt.date(2023,5,1)]), dt.date(2024,1,1) < dt.date(2024,1,2))
print(dt.datetime.fromtimestamp(0, dt.timezone.utc), dt.datetime(1970,1,2,tzinfo=dt.UTC).timestamp())
print(repr(dt.time(12, 30)), dt.time(1, 2, 3, 4).isoformat(), dt.date(2024,1,5).strftime("%d.%m.%Y"))
print(dt.datetime.combine(dt.date(2020,1,1), dt.time(5)), {dt.date(2020,1,1): 1})
print(dt.datetime(2024,1,1).replace(year=2025), dt.date.fromordinal(738000), dt.date(2000,1,1).ctime())
print(f"{dt.date(2024,1,2):%Y/%m}", format(dt.datetime(2024,1,2,3,4), ""))
print(dt.timedelta(microseconds=-1), dt.timedelta(weeks=1, milliseconds=1500), abs(dt.timedelta(-3)))
#### csv
import csv
class Out:
    def __init__(self): self.parts = []
    def write(self, s): self.parts.append(s); return len(s)
o = Out()
w = csv.writer(o)
w.writerow(["a", "b,c", 'say "hi"', 1, 2.5, None, "line\nbreak", ""])
w.writerow([""])
w.writerows([[1, 2], [3, 4]])
text = "".join(o.parts)
print(repr(text))
print(list(csv.reader(text.splitlines(True))))
print(list(csv.reader(['a, b,"c"', 'x;y'], skipinitialspace=True)))
print(list(csv.reader(['x;y;"z;w"'], delimiter=";")))
# Input that ends inside a quoted field ends the field (an error only when strict); a quoted
# field runs on over line ends.
print(list(csv.reader(['"abc'])), list(csv.reader(['"abc', 'def'])), list(csv.reader(['x,"abc\n', 'def'])), list(csv.reader(['a,"b""c'])))
try:
    list(csv.reader(['"abc'], strict=True))
except csv.Error as e:
    print("csv.Error", e)
rows = ["name,age\r\n", "bob,3\r\n", "amy,5,extra\r\n", "zed\r\n"]
for r in csv.DictReader(rows):
    print(r)
o = Out()
dw = csv.DictWriter(o, ["x", "y"])
dw.writeheader(); dw.writerow({"x": 1, "y": "q"}); dw.writerow({"x": 2})
print(repr("".join(o.parts)))
o = Out(); csv.writer(o, quoting=csv.QUOTE_ALL, lineterminator="\n").writerow(["a", 1]); print(repr("".join(o.parts)))
o = Out(); csv.writer(o, quoting=csv.QUOTE_NONNUMERIC).writerow(["a", 1, None]); print(repr("".join(o.parts)))
# A line end outside quotes must end the line read: text after a lone "\r" is refused, never
# dropped; inside quotes it belongs to the field.
import io
for t in ["x\ry\rz", "a,b\rc", '"a"\rb', "\r\nq", "a,b\r\n", 'a,"b\rc"\r\n']:
    for make in (lambda: io.StringIO(t, newline=""), lambda: io.StringIO(t), lambda: [t]):
        try:
            print(repr(t), list(csv.reader(make())))
        except csv.Error:
            print(repr(t), "csv.Error")
print(list(csv.reader(['"1",2'], quoting=csv.QUOTE_NONNUMERIC)))
print(list(csv.reader(["a,b", "", "c"])))
#### logging_to_a_stream
import logging, sys
logging.basicConfig(level=logging.INFO, stream=sys.stdout)
log = logging.getLogger(__name__)
log.info("hello %s", "world")
log.debug("hidden")
logging.getLogger("app.sub").warning("nested %d", 2)
child = logging.getLogger("a.b.c"); parent = logging.getLogger("a.b")
print(child.parent.name, parent.parent.name, child.getEffectiveLevel())
h = logging.StreamHandler(sys.stdout); h.setFormatter(logging.Formatter("[%(levelname)s] %(name)s %(message)s"))
lg = logging.getLogger("x"); lg.addHandler(h); lg.propagate = False; lg.setLevel(logging.DEBUG)
lg.debug("dbg"); lg.error("e %s", 5); lg.log(25, "custom")
print(logging.getLevelName(10), logging.getLevelName("INFO"), logging.getLogger() is logging.root)
f = logging.Formatter("{levelname}:{message}", style="{")
print(f.format(logging.LogRecord("n", 20, "/p/x.py", 3, "m %s", ("a",), None)))
#### logging_reports_the_calling_line
# Each record carries the line of the logging call in the program, whichever entry point it took.
import logging, sys
class Brief(logging.Formatter):
    def formatException(self, ei):
        return "(" + ei[0].__name__ + ")"
h = logging.StreamHandler(sys.stdout); h.setFormatter(Brief("%(lineno)d %(levelname)s %(message)s"))
lg = logging.getLogger("lines"); lg.addHandler(h); lg.propagate = False; lg.setLevel(logging.DEBUG)
def work():
    lg.info("in a function")
    lg.log(25, "by level")
work()
lg.debug("top level"); lg.warning("warning"); lg.error("error"); lg.critical("critical")
try:
    1 / 0
except ZeroDivisionError:
    lg.exception("exception")
ad = logging.LoggerAdapter(lg, {"k": 1})
ad.info("adapter"); ad.log(30, "adapter log")
def helper(msg):
    lg.warning(msg, stacklevel=2)
helper("one level up")
root = logging.getLogger(); saved = root.handlers[:]; root.handlers[:] = [h]; root.setLevel(logging.INFO)
logging.info("module info"); logging.warning("module warning"); logging.log(40, "module log")
try:
    {}["k"]
except KeyError:
    logging.exception("module exception")
root.handlers[:] = saved
#### logging_record_fields
import logging, sys
r = logging.LogRecord("svc", 30, "/srv/app/job.py", 12, "m %s-%d", ("a", 2), None, "run")
f = logging.Formatter("%(levelno)d|%(levelname)s|%(module)s|%(filename)s|%(lineno)d|%(funcName)s|%(args)r|%(exc_text)s|%(message)s")
print(f.format(r)); print(r.message)
try:
    logging.Formatter("%(nosuch)s").format(r)
except ValueError as e:
    print("ValueError", e)
print(logging.Formatter("%(message)s %(extra)s", defaults={"extra": "dflt"}).format(r))
h = logging.StreamHandler(sys.stdout); h.setFormatter(logging.Formatter("%(name)s:%(user)s:%(message)s"))
lg = logging.getLogger("fields"); lg.addHandler(h); lg.propagate = False
lg.warning("hi %s", "there", extra={"user": "ann"})
d = logging.Formatter(); r2 = logging.LogRecord("n", 20, "p.py", 1, "plain", (), None)
try:
    d.formatMessage(r2)
except ValueError as e:
    print("ValueError", e)
class S(str):
    def __str__(self): return "shown"
for m in (S("raw"), 5, "text"):
    r2.message = m; out = d.formatMessage(r2); print(type(out).__name__, out)
logging.addLevelName(27, "NOTICE")
for path, lvl in (("/a/b/tool", 27), ("plain.py", 20), ("/a/b/tool", 99), ("/x/y.pyc", 10), ("/x/..z", 10), ("a..b.py", 10)):
    q = logging.LogRecord("n", lvl, path, 1, "m", (), None)
    print(q.filename, q.module, q.levelname, list(q.__dict__)[:8])
# enabled levels follow later level changes, disable() and the disabled flag
c = logging.getLogger("c.d"); print(c.isEnabledFor(10), c.isEnabledFor(30))
logging.getLogger("c").setLevel(logging.DEBUG); print(c.isEnabledFor(10))
logging.disable(logging.INFO); print(c.isEnabledFor(20), c.isEnabledFor(30))
logging.disable(logging.NOTSET); print(c.isEnabledFor(20))
c.disabled = True; print(c.isEnabledFor(50)); c.disabled = False
#### codecs_and_uuid
import uuid, codecs
u = uuid.UUID("12345678-1234-5678-1234-567812345678")
print(u, repr(u), u.hex, u.int, u.version, u.variant, u.urn, u.fields, u.bytes, u.bytes_le)
print(uuid.UUID(bytes=u.bytes) == u, uuid.UUID(int=5), uuid.UUID(fields=u.fields) == u, uuid.NAMESPACE_DNS)
v = uuid.UUID(int=2**100, version=4); print(v, v.version, v.variant)
print(sorted([uuid.UUID(int=3), uuid.UUID(int=1)]), {u: 1}[u])
try:
    u.x = 1
except TypeError as e:
    print(e)
print(codecs.encode("héllo", "utf-8"), codecs.decode(b"h\xc3\xa9", "utf8"), codecs.lookup("UTF-8").name, codecs.lookup("latin1").name)
d = codecs.getincrementaldecoder("utf-8")()
print(repr(d.decode(b"\xc3")), repr(d.decode(b"\xa9!")))
print(list(codecs.iterdecode([b"a\xc3", b"\xa9"], "utf-8")), codecs.BOM_UTF8)
try:
    codecs.lookup("nope")
except LookupError as e:
    print(e)
print("x€".encode("ascii", "xmlcharrefreplace"))
#### argparse_parse_results
import argparse
p = argparse.ArgumentParser(prog="tool")
p.add_argument("--count", type=int)
p.add_argument("-v", "--verbose", action="store_true")
p.add_argument("--no-color", action="store_false")
p.add_argument("--mode", choices=["a", "b"], default="a")
p.add_argument("name")
for args in (["--count=3", "bob"], ["bob", "--count", "3", "-v"], ["--", "--count"], ["x", "--mode", "b", "--no-color"]):
    ns = p.parse_args(args)
    print(ns, ns.count, ns.name, ns.verbose)
print(p.parse_known_args(["a", "--zz", "b"]))
q = argparse.ArgumentParser(prog="cp")
q.add_argument("src")
q.add_argument("dst")
print(q.parse_args(["src", "dst"]))
s = argparse.ArgumentParser(prog="s")
sub = s.add_subparsers(dest="cmd")
r = sub.add_parser("run")
r.add_argument("--fast", action="store_true")
print(s.parse_args(["run", "--fast"]), s.parse_args([]))
#### json_floats_subclasses_and_the_native_fast_path
import json
vals = [1e-5, -2.5e-7, 1e-10, 1e-4, 0.00012, 1e16, 1e15, 123.456, 5e-324, 1.7976931348623157e308, -0.0, 1e-9, 1.5e-6, 3e-8]
print(json.dumps(vals), json.dumps({"v": vals}, indent=1))
print(json.dumps(["e-6", "0.00001", {"b": 1, "a": 2}], sort_keys=True, separators=(",", ":")))
print(json.dumps([1, [2]], indent=2, separators=(", ", ": ")))
class C(int):
    def __repr__(self): return "C!"
print(json.dumps([C(1), True, None, "é😀", "\x01\x7f"]), json.dumps("é😀", ensure_ascii=False))
print(json.dumps({1: 2, "x": float("inf")}), json.dumps([[[]]], indent=0))
print(json.dumps({"a": 1}, default=str, indent=-1))
print(json.dumps("\x7f"), json.dumps(["\x7f", 1], ensure_ascii=False), json.dumps("a\x7f"*2, sort_keys=True))
#### json_reader_strings_and_nested_containers
import json
# Strings on both sides of the inline limit, plain runs longer than a word before an escape or a
# control character, and non-ASCII text whose length counts characters.
docs = [r'["abcdefghijklmno", "abcdefghijklmnop", "abcdefghijklmnopqrstuvwxyz0123456789"]',
        r'{"caf\u00e9 au lait, s\u2019il vous pla\u00eet": "h\u00e9llo w\u00f6rld, \u00fcber alles \ud83d\ude00"}',
        r'["0123456789abcdef\\0123456789", "0123456789abcdef\u00e90123", "tab\there and a longer tail"]',
        r'{"outer": [{"a": [1, [2, [3, {"deep": "a string longer than sixteen"}]]]}, {"b": []}, {}], "n": [0, -1, 2.5]}',
        '["' + 'é' * 20 + '", "x' + 'ü' * 7 + '"]']
for d in docs:
    v = json.loads(d)
    print(v, [len(x) for x in (v if isinstance(v, list) else list(v) + list(v.values())) if isinstance(x, str)])
for bad in ['["0123456789abcdef\x01"]', '"0123456789abcdefghij', r'["0123456789abcdef\x"]', '{"0123456789abcdefgh" 1}']:
    try:
        json.loads(bad)
    except json.JSONDecodeError as e:
        print(e)
#### re_long_subjects_kept_while_replacements_allocate
import re
text = ("word%d " * 300) % tuple(range(300))
junk = []
def repl(m):
    # Many new objects per match: the heap grows and collects while the subject is being read.
    junk.append([str(i) * 5 for i in range(40)])
    if len(junk) > 50:
        del junk[:25]
    return m.group(1).upper() + m.group(2)
out = re.sub(r"w(o)rd(\d+)", repl, text)
print(len(out), out[:50], out[-30:], len(junk))
p = re.compile(r"word(2\d)(\d)")
for s in (text, text * 2, "é" + text):
    m = p.search(s, 10)
    print(m.span(), m.groups(), m.start(2), m.endpos, len(m.string))
print(re.subn(r"\d+", lambda m: str(int(m.group()) * 2), text)[1], re.sub(r"(\d)(\d)", r"\2\1", text)[-40:])
#### re_back_references_look_arounds_Unicode_positions_and_templates
import re
print(re.sub(r"(?P<a>\w)(?P<b>\w)", r"\g<b>\g<a>\g<0>", "abcd"))
print(re.findall(r"(\w)\1", "aabbcd"), re.search(r"(?P<q>['\"]).*?(?P=q)", "say 'hi' now").group())
print(re.findall(r"(?<=\$)\d+", "$10 and $20"), re.findall(r"(?<!a)b", "ab cb"), re.findall(r"a(?!b)", "ab ac"))
print(re.search(r"ü+", "aüüb").span(), [m.span() for m in re.finditer(r"\w+", "日本 語x")])
m = re.search(r"(?P<first>\w+) (?P<last>\w+)", "Jane Doe")
print(m.expand(r"\g<last>, \g<first>"), m.lastgroup, m.lastindex, m.re.pattern, m.string)
print(re.split(r"\b", "a b"), re.split(r"", "ab"), re.sub(r"", "-", "ab"))
print(re.sub(r"a|(b)", r"[\1]", "ab"), re.findall(r"(a)|b", "ab"))
print(re.match(r"(?s).+", "a\nb").group(), re.match(r"(?m)^b$", "a\nb"), re.search(r"(?m)^b$", "a\nb"))
print(re.compile(r"(?i)a").search("A"), re.compile(r"a", re.I).pattern, re.compile(r"a", re.I).flags)
print(re.fullmatch(r"a|ab", "ab"), re.match(r"a|ab", "ab"), re.fullmatch(r"a*?", "aaa"))
print(re.findall(r"\d+(?:\.\d+)?", "3.14 and 42"), re.findall(r"[\w.-]+@[\w.-]+", "x.y@z.com, a-b@c.org"))
print(re.sub(r"(\d+)", r"<\1>", "a1b22c333"), re.sub(r"x", r"\\", "axb"), re.sub(r"x", "\\n", "axb"))
print(re.compile(r"\s+").split(" a  b "), re.split(r"(\s)+", "a  b"))
print(re.search(r"[\d\s]+", "ab 12 3c").group(), re.search(r"[^\W\d]+", "12abc3").group())
print(re.findall(r"a++b", "aaab"), re.findall(r"(?>a+)b", "aab"))
print(re.search(r"\Aab\Z", "ab"), re.search(r"^$", ""), re.findall(r"$", "a\nb\n"))
print(re.finditer(r"a", "aa").__next__().span(), list(re.finditer(r"a", "xax", 2)))
p = re.compile(r"(?P<n>\d)")
print(p.sub(lambda m: str(int(m["n"]) + 1), "a1b9"), p.groupindex["n"], repr(p))
print(re.sub(r"(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)", r"\11\10", "abcdefghijk"))
print(re.match(r"(a)?(b)?", "b").groups(), re.match(r"(a)?(b)?", "b").span(1), re.match(r"(?:a|(b))+", "ab").groups())
print(re.search("(?x) a b # comment\n c", "abc"), re.search(r"[ ]", "a b", re.X))
print(re.findall(r"\bfoo\b", "foo.bar foo_bar (foo)"), re.findall(r"\Bo\B", "foo bob"))
#### re_match_positions_in_ASCII_and_wider_subjects
import re
p = re.compile(r"(?<=(.))(\w)(\w*)(-)?")
for s in ("ab cd-ef gh", "äb cd-éf gh", "ab cd-ef g日", "ab cd-ef gh" * 3):
    print([(m.span(), m.regs, m.span(1)) for m in p.finditer(s, 1)])
    m = p.search(s, 3, 8)
    print(m.span(), m.span(1), m.span(3), m.end(4), m.pos, m.endpos, p.match(s, 3), p.fullmatch(s, 3, 5))
    print(p.sub(lambda m: "%d:%d" % m.span(2), s), p.subn(r"<\2>", s, 2), p.findall(s, 2, 9))
    print([m.span(3) for m in re.finditer(r"(\s)|(-)|(\w+)", s)], re.split(r"(-)|\s", s))
    # Groups inside look-arounds lie outside the whole match.
    print([(m.group(1), m[2], m.groups(), m.group(0, 3), m.span(3)) for m in re.finditer(r"(?<=(.))(\w)(?=(.\w?))", s)][:5])
#### datetime_arithmetic_zones_ISO_forms_and_strptime
import datetime as dt
D, T, DT, TD, TZ = dt.date, dt.time, dt.datetime, dt.timedelta, dt.timezone
print(DT(2024, 3, 10, 1, 2, 3, 4567).isoformat(timespec="milliseconds"), DT(2024,1,1).isoformat(" ", "minutes"))
print(TD(days=-1, seconds=5), TD(0.5), TD(minutes=1.5), TD(days=1) * 2.5, TD(hours=3) // 2, TD(hours=3) % TD(hours=2))
print(divmod(TD(hours=5), TD(hours=2)), -TD(days=1, microseconds=1), TD(seconds=-86401))
print(D(2024, 2, 29) + TD(days=365), D(2024, 1, 31).replace(month=2, day=29), D.max, D.min, DT.min)
print(DT(2024, 1, 1, 12, 0, tzinfo=TZ(TD(hours=-5))), DT(2024,1,1,tzinfo=TZ(TD(hours=1), "CET")).tzname())
a = DT(2024, 1, 1, 12, tzinfo=TZ.utc); b = DT(2024, 1, 1, 13, tzinfo=TZ(TD(hours=1)))
print(a == b, a - b, hash(a) == hash(b), a < DT(2024, 1, 2, tzinfo=TZ.utc))
print(DT.strptime("2024-02-03T04:05:06.123+0530", "%Y-%m-%dT%H:%M:%S.%f%z"))
print(DT.strptime("Mon Jan  1 10:00:00 2024", "%a %b %d %H:%M:%S %Y"), DT.strptime("24-1-5", "%y-%m-%d"))
print(DT.strptime("365 2023", "%j %Y"), D(2023, 12, 31).strftime("%j %U %W %V %G %u %w %a"))
for s in ["2024-01-05", "2024-01-05T10:20", "2024-01-05 10:20:30.5", "2024-01-05T10:20:30-03:00", "20240105T102030"]:
    print(repr(DT.fromisoformat(s)))
print(T.fromisoformat("10:20:30.123456+01:00"), repr(T(1, 2, 3, tzinfo=TZ.utc)), T(23, 59) < T(0, 1) )
print(D(2024, 1, 1).isocalendar().week, D.fromisocalendar(2024, 1, 1), D(2020, 12, 31).isocalendar())
print(DT(2024, 5, 6, 7, 8, 9).timetuple()[:8], DT(2000, 1, 1, tzinfo=TZ.utc).timestamp(), DT.fromtimestamp(86400.5, TZ.utc))
print(DT.combine(D(2020, 5, 1), T(3, 4, tzinfo=TZ.utc)), str(TZ(TD(hours=-3, minutes=-30))), repr(TZ.utc))
print(format(DT(2024, 1, 2, 3, 4, 5), "%H:%M on %d/%m/%Y"), "{:%Y}".format(D(1999, 1, 1)), D(5, 1, 1).strftime("%Y"))
print(sorted([DT(2024, 1, 2), DT(2023, 1, 1), DT(2024, 1, 1, 5)]), max(D(2024, 1, 1), D(2025, 1, 1)))
print(DT(2024, 12, 31, 23, 59, 59, 999999) + TD(microseconds=1), DT(2024, 3, 1) - TD(days=1))
print(TD(days=10).total_seconds(), TD(microseconds=1).total_seconds(), bool(TD()), TD.max, TD.min)
try:
    DT(2024, 1, 1) < DT(2024, 1, 1, tzinfo=TZ.utc)
except TypeError as e:
    print(e)
try:
    DT.strptime("2024-13-01", "%Y-%m-%d")
except ValueError as e:
    print("ValueError")
#### textwrap_string_Template_and_csv_dialects
import textwrap, string, csv
text = "Lorem ipsum dolor sit amet, consectetur adipiscing elit. Sed do eiusmod tempor incididunt ut labore et dolore magna aliqua. Ut enim ad minim veniam, quis nostrud exercitation ullamco."
for w in (10, 25, 40, 79):
    print(textwrap.wrap(text, w))
print(textwrap.fill("a\tb c\n d", 8), textwrap.wrap("", 10), textwrap.wrap("   ", 10))
print(textwrap.wrap("one two three", 7, break_long_words=False), textwrap.wrap("abcdefghijklmnop", 5))
print(textwrap.wrap("look: well-known, state-of-the-art co-operation", 12))
print(textwrap.wrap("a" * 30 + " b", 10, break_on_hyphens=False), textwrap.wrap("x -- y --- z", 4))
print(textwrap.shorten("Hello  world!", width=12), textwrap.shorten("Hello world", width=11), textwrap.shorten("Hello world!", 10, placeholder="..."))
print(repr(textwrap.dedent("\t  a\n\t  b\n")), repr(textwrap.dedent("  a\n\tb\n")), repr(textwrap.dedent("a\n  \n  b")))
print(textwrap.indent("a\n\nb\n", "+ ", lambda l: True))
w = textwrap.TextWrapper(width=20, initial_indent="- ", subsequent_indent="  ", max_lines=2, placeholder=" ~")
print(w.wrap(text))
t = string.Template("${a}b $c $$ $d")
print(t.safe_substitute(a=1, c=2), t.get_identifiers())
class T2(string.Template):
    delimiter = "%"
print(T2("%x and %{y}").substitute(x=1, y=2))
try:
    string.Template("bad $ here").substitute()
except ValueError as e:
    print(e)
print(string.capwords(" hello  there ", " "), string.hexdigits, string.printable[-10:].encode())
class Out:
    def __init__(self): self.p = []
    def write(self, s): self.p.append(s)
o = Out()
w = csv.writer(o, delimiter="\t", quotechar="'", lineterminator="\n")
w.writerow(["a b", "c\td", "e'f", 3])
print(repr("".join(o.p)))
print(list(csv.reader(['a,"b\nc",d\n', 'e,f\n'])), list(csv.reader(['"a""b",c'])), list(csv.reader(['a,b,'])))
print(list(csv.reader(["a,'b,c'"], quotechar="'")), list(csv.reader(['a\\,b,c'], escapechar="\\")))
print(list(csv.DictReader(["a;b", "1;2"], delimiter=";")), list(csv.reader([" a, b"])))
