"""The text and data modules inside the machine, end to end: argparse over a script's own
arguments, logging to standard error, JSON through file-like objects, and the budgets that stop a
runaway pattern or an oversized document."""
import json

from tarnwick import _native
from conftest import ROOMY, as_dict, outcome


def python(env, source, argv=()):
    text, out, err = env.run_python(source, list(argv), b"")
    return as_dict(json.loads(text, object_pairs_hook=lambda pairs: pairs))["outcome"], out, err


ARGPARSE_SCRIPT = """
import argparse
p = argparse.ArgumentParser(description='Copy things.')
p.add_argument('src', help='source')
p.add_argument('-n', '--count', type=int, default=1, help='how many')
p.add_argument('--mode', choices=['fast', 'slow'], default='fast')
args = p.parse_args()
print(args.src, args.count, args.mode)
"""


def test_argparse_reads_the_script_arguments(env):
    o, out, err = python(env, ARGPARSE_SCRIPT, ["a.txt", "--count", "3"])
    assert (o["exit_status"], out, err) == (0, b"a.txt 3 fast\n", b"")
    # The value of a positional may equal its own dest.
    o, out, err = python(env, ARGPARSE_SCRIPT, ["src", "-n", "2"])
    assert (o["exit_status"], out) == (0, b"src 2 fast\n")


def test_argparse_help_and_usage_errors_exit_like_a_command(env):
    o, out, err = python(env, ARGPARSE_SCRIPT, ["-h"])
    assert o["exit_status"] == 0
    assert out.decode() == (
        "usage: -c [-h] src [--count COUNT] [--mode MODE]\n\nCopy things.\n\npositional arguments:\n"
        "  src                     source\n\noptions:\n  -h, --help              show this help message and exit\n"
        "  -n, --count COUNT       how many\n  --mode MODE\n")
    o, out, err = python(env, ARGPARSE_SCRIPT, [])
    assert (o["exit_status"], out) == (2, b"")
    assert err == b"usage: -c [-h] src [--count COUNT] [--mode MODE]\n-c: error: the following arguments are required: src\n"


def test_logging_writes_the_default_format_to_stderr(env):
    o, out, err = python(env, "import logging\nlogging.basicConfig(level=logging.INFO)\n"
                              "log = logging.getLogger(__name__)\nlog.info('started %d', 3)\nlog.debug('hidden')\n"
                              "logging.getLogger('a.b').error('bad')\nprint('done')\n")
    assert (o["exit_status"], out, err) == (0, b"done\n", b"INFO:__main__:started 3\nERROR:a.b:bad\n")


def test_json_dump_and_load_through_file_objects(env):
    source = """
import json
class Sink:
    def __init__(self): self.parts = []
    def write(self, s): self.parts.append(s)
class Source:
    def __init__(self, text): self.text = text
    def read(self): return self.text
sink = Sink()
json.dump({'b': [1, 2.5], 'a': 'é'}, sink, indent=2, sort_keys=True)
text = ''.join(sink.parts)
print(text)
print(json.load(Source(text)))
"""
    o, out, err = python(env, source)
    assert (o["exit_status"], err) == (0, b"")
    assert out.decode() == '{\n  "a": "\\u00e9",\n  "b": [\n    1,\n    2.5\n  ]\n}\n{\'a\': \'é\', \'b\': [1, 2.5]}\n'


def test_a_catastrophic_pattern_stops_on_the_cpu_budget():
    env = _native.NativeEnvironment(50_000_000, 1 << 28, 1 << 26, 1 << 20)
    o, out, err = python(env, "import re\nprint(re.match(r'^(\\w+\\s?)*$', 'word ' * 200 + '!'))\n")
    assert (o["exit_status"], o["stop_reason"], out) == (137, "cpu_exhausted", b"")


# A replacement function that pushes its own pattern out of the compile cache (which keeps 16),
# then searches through that pattern object or through a new object of the same text. Both must
# take the cache's new entry and pay for its engine forms alike.
EVICTED_PATTERN = """
import re
for i in range(20):
    re.compile("f{%d}" % (i + 1))
bad = re.compile(r"(a+)+b")
subj = "a" * 3000 + "c"
bad.search(subj)
new = None
def cb(m):
    global new
    for i in range(20):
        re.compile("y{%d}z" % (i + 1))
    new = re.compile(bad.pattern)
    return str(USE.search(subj))
print(bad.sub(cb, "ab"))
"""


def test_a_pattern_pushed_out_of_the_compile_cache_pays_like_a_new_one():
    runs = []
    for use in ("bad", "new"):
        o, out, err = python(_native.NativeEnvironment(*ROOMY), EVICTED_PATTERN.replace("USE", use))
        runs.append((o["exit_status"], out, o["usage"]["cpu_used"]))
    assert runs[0] == runs[1]
    assert runs[0][:2] == (0, b"None\n")


def test_a_large_json_document_stops_on_the_memory_budget():
    env = _native.NativeEnvironment(10**10, 64 << 20, 1 << 26, 1 << 20)
    source = "import json\ntext = '[' + ','.join(['{\"k\": [1, 2, 3]}'] * 2000000) + ']'\nprint(len(json.loads(text)))\n"
    o, out, err = python(env, source)
    assert (o["exit_status"], o["stop_reason"], out) == (137, "memory_exhausted", b"")


def test_encodings_the_machine_lacks_are_unknown_everywhere(env):
    # Only utf-8, ascii and latin-1 exist: a codec lookup refuses the others as CPython refuses
    # an encoding it does not know, instead of finding a codec that fails when used.
    o, out, err = python(env, "import codecs\n"
                              "for name in ['utf-16', 'utf_32_le', 'cp1252']:\n"
                              "    try:\n"
                              "        codecs.lookup(name)\n"
                              "    except LookupError as e:\n"
                              "        print(e)\n"
                              "print(codecs.lookup('UTF8').name, codecs.lookup('latin1').name)\n")
    assert (o["exit_status"], err) == (0, b"")
    assert out == (b"unknown encoding: utf-16\nunknown encoding: utf_32_le\nunknown encoding: cp1252\n"
                   b"utf-8 iso8859-1\n")
