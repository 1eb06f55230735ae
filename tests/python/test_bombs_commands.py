"""Shell, command, git and filesystem work on large inputs: the host spends time in proportion to
the CPU units charged, and resident memory near what the memory budget models.

Each case prepares its input first (not measured), then runs one command line in the same machine
and reads the run's metadata back. Each runs in a fresh host interpreter, so that its peak resident
size is its own. Run this file as a script to print every case's figures:
    python3 tests/python/test_bombs_commands.py [name-part ...]"""

import json
import os
import subprocess
import sys
import textwrap

import pytest

import tarnwick
from conftest import RUNNER_HEAD

MIB = 1 << 20

# Host seconds allowed per million CPU units charged, with a floor for small runs (a busy machine
# may stall a run for a moment). The bound is on process CPU time, never on the clock.
SECONDS_PER_MILLION = 0.1
TIME_FLOOR = 1.5
# Resident memory allowed beyond the interpreter and the prepared machine, besides 1.5 times the
# modeled memory peak: allocator slack and the machine's own bounded tables.
RSS_SLACK = 24 * MIB

RUNNER = RUNNER_HEAD + textwrap.dedent(
    """
    def reset_hwm():
        try:
            with open("/proc/self/clear_refs", "w") as f:
                f.write("5")
        except OSError:
            pass

    cpu, memory, setup, source = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
    env = _native.NativeEnvironment(cpu, memory, 512 << 20, 1 << 30)
    meta0, out0, err0 = env.run(setup or "true", b"")
    before = json.loads(meta0)["outcome"]
    reset_hwm()
    base = hwm()
    start = time.process_time()
    meta, out, err = env.run(source, b"")
    seconds = time.process_time() - start
    peak = hwm()
    print(json.dumps({
        "setup": before, "meta": json.loads(meta), "seconds": seconds, "base": base, "peak": peak,
        "out_len": len(out), "out": out[:200].decode(errors="replace"),
        "setup_err": err0[-300:].decode(errors="replace"), "err": err[-300:].decode(errors="replace"),
    }))
    """
)


def run_case(setup, source, cpu, memory, timeout=300):
    package_dir = os.path.dirname(os.path.dirname(os.path.abspath(tarnwick.__file__)))
    env = dict(os.environ, PYTHONPATH=package_dir)
    done = subprocess.run(
        [sys.executable, "-c", RUNNER, str(cpu), str(memory), setup, source],
        capture_output=True, text=True, timeout=timeout, env=env,
    )
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


CPU = 10**10
MEM = 256 * MIB

# Inputs prepared before the measured command.
LINES = "seq 1 300000 | awk '{ print ($1 * 7919) % 100003, \"w\" $1 % 977, $1 }' > /tmp/a; "
SORTED = LINES + "sort /tmp/a > /tmp/s; "
TWO = "seq 1 2 400000 > /tmp/odd; seq 1 3 400000 > /tmp/three; "
# join charges every pair of rows: a smaller pair of files.
PAIR = "seq 1 2 20000 > /tmp/odd; seq 1 3 20000 > /tmp/three; "
BIG = "seq 1 1000000 > /tmp/big; "
TEXT = "awk 'BEGIN { for (i = 0; i < 200000; i++) print \"the quick brown fox \" i \" jumps\" }' > /tmp/t; "
DIFF = BIG + "sed 's/5$/five/' /tmp/big > /tmp/big2; "
TREE = ("mkdir -p /tmp/tree && cd /tmp/tree && for i in $(seq 1 40); do d=$d/d$i; mkdir -p .$d; "
        "for j in 1 2 3 4 5; do echo $i$j > .$d/f$j; done; done; cd /; ")
FILES = "mkdir -p /tmp/m && cd /tmp/m && for i in $(seq 1 2000); do echo $i > f$i; done; cd /; "
JSON = ("seq 0 99999 | awk 'BEGIN { printf \"[\"; s = \"\" } { printf \"%s{\\\"a\\\":%d,\\\"b\\\":\\\"x%d\\\"}\", s, $1, $1; "
        "s = \",\" } END { print \"]\" }' > /tmp/j.json; ")
REPO = ("mkdir -p /r && cd /r && git init -q && git config user.email a@b && git config user.name a && "
        "for i in $(seq 1 1000); do echo line $i > f$i; done && git add . && git commit -qm one && "
        "for i in $(seq 1 20); do echo more >> f$i; git commit -qam c$i; done; ")
LONGSTR = 's=$(printf "%0200000d" 0); '
# A file whose every line changes, committed and changed again; and two branches that each change
# every line of it differently.
UNRELATED = ("mkdir -p /g && cd /g && git init -q && git config user.email a@b && git config user.name a && "
             "seq 1 60000 > f && git add f && git commit -qm a && seq 100001 160000 > f; cd /; ")
CONFLICTING = ("mkdir -p /g && cd /g && git init -q && git config user.email a@b && git config user.name a && "
               "seq 1 30000 > f && git add f && git commit -qm a && git checkout -qb x && sed 's/$/x/' f > g && "
               "mv g f && git commit -qam x && git checkout -q - && sed 's/$/y/' f > g && mv g f && "
               "git commit -qam y; cd /; ")
LARGE = "mkdir -p /tmp/w && head -c 16000000 /dev/zero > /tmp/w/big; "

# name, setup, measured command line, CPU budget, memory budget
CASES = [
    # The shell.
    ("shell loop", "", "i=0; while ((i < 200000)); do i=$((i+1)); done", CPU, MEM),
    ("shell for over words", "", "for w in $(seq 1 100000); do :; done", CPU, MEM),
    ("replace all on a long string", LONGSTR, "t=${s//0/ab}; echo ${#t}", CPU, MEM),
    ("pattern removal on a long string", LONGSTR, "t=${s%%0*}; t=${s##*0}; echo ${#t}", CPU, MEM),
    ("arithmetic", "", "for ((i=0; i<100000; i++)); do x=$(( (i*31 + 7) % 1000 ** 2 )); done", CPU, MEM),
    ("here-document", LONGSTR, "for i in $(seq 1 50); do cat <<EOF >/dev/null\n$s\n$s\nEOF\ndone", CPU, MEM),
    ("functions", "", "f() { local x=$1; echo $((x+1)); }; for ((i=0; i<20000; i++)); do f $i >/dev/null; done",
     CPU, MEM),
    ("arrays", "", "a=(); for ((i=0; i<100000; i++)); do a+=($i); done; b=(\"${a[@]}\"); echo ${#b[@]}", CPU, MEM),
    # The fields a long substitution splits into are held in the word lists, each beyond its text.
    ("for over the words of a long substitution", "seq 1 1000000 > /tmp/s; ", "for w in $(cat /tmp/s); do :; done",
     CPU, MEM),
    ("read loop", BIG, "n=0; while read -r l; do n=$((n+1)); done < /tmp/big; echo $n", CPU, MEM),
    # Commands on large inputs.
    ("sort", LINES, "sort /tmp/a | tail -1", CPU, MEM),
    ("sort numeric keys", LINES, "sort -k1,1n -k3,3nr /tmp/a | tail -1", CPU, MEM),
    ("uniq", SORTED, "cut -d' ' -f2 /tmp/s | sort | uniq -c | sort -rn | head -3", CPU, MEM),
    ("grep backtracking", TEXT, "grep -cE '(a|b|c|d|e|f|g|h|i|j|k|l|m|n|o|p|q|r|s|t|u|v|w|x|y|z| )*9$' /tmp/t; true",
     CPU, MEM),
    # Refused at the engine's limit: "match limit exceeded", status 2.
    ("grep nested repetition", LONGSTR + "echo \"${s}1\" > /tmp/l; ", "grep -cE '^(0+)+$' /tmp/l; true", CPU, MEM),
    ("sed substitute all", TEXT, "sed 's/o/0/g; s/ /_/g' /tmp/t | tail -1", CPU, MEM),
    ("awk fields", TEXT, "awk '{ n += length($2); c[$3]++ } END { print n, length(c) }' /tmp/t", CPU, MEM),
    ("cut", LINES, "cut -d' ' -f1,3 /tmp/a | tail -1", CPU, MEM),
    ("wc", TEXT, "wc /tmp/t", CPU, MEM),
    ("tr", TEXT, "tr a-z A-Z < /tmp/t | tail -1", CPU, MEM),
    ("join", PAIR, "join /tmp/odd /tmp/three | wc -l", CPU, MEM),
    ("comm", TWO, "comm -12 /tmp/odd /tmp/three | wc -l", CPU, MEM),
    ("diff of large files", DIFF, "diff /tmp/big /tmp/big2 | wc -l", CPU, MEM),
    ("find over a deep tree", TREE, "find /tmp/tree -type f | wc -l; find /tmp/tree -name 'f3' | tail -1", CPU, MEM),
    ("tar and gzip", TEXT + "mkdir -p /tmp/x && cp /tmp/t /tmp/x/; ",
     "tar -czf /tmp/x.tgz -C /tmp x && gzip -dc /tmp/x.tgz | wc -c", CPU, MEM),
    ("gzip", TEXT, "gzip -c /tmp/t | gunzip | wc -c", CPU, MEM),
    ("base64", TEXT, "base64 /tmp/t | base64 -d | wc -c", CPU, MEM),
    ("sha256sum", TEXT, "sha256sum /tmp/t", CPU, MEM),
    ("jq", JSON, "jq '[.[] | select(.a > 50000) | .b] | length' /tmp/j.json", CPU, MEM),
    ("bc big numbers", "", "echo '2^20000 % 1000007; scale=300; sqrt(2) * 4*a(1)' | bc -l | tail -1", CPU, MEM),
    ("bc factorial", "", "echo 'f=1; for (i=1; i<=2000; i++) f*=i; length(f)' | bc", CPU, MEM),
    ("expr", "", "for ((i=0; i<2000; i++)); do expr $i \\* 3 + 1 > /dev/null; done", CPU, MEM),
    # The graph is held in memory as tables of nodes and edges: paid for by its tokens.
    ("tsort of a long chain", "seq 1 200000 | awk '{ print $1, $1 + 1 }' > /tmp/g; ", "tsort /tmp/g | tail -1",
     CPU, MEM),
    ("expr on long text", LONGSTR, "expr \"$s\" : '.*' ; expr length \"$s\"", CPU, MEM),
    # git.
    ("git commit of many files", FILES,
     "cd /tmp/m && git init -q && git config user.email a@b && git config user.name a && git add . && "
     "git commit -qm all && git log --oneline | wc -l", CPU, MEM),
    ("git log", REPO, "cd /r && git log | wc -l && git log --stat | wc -l", CPU, MEM),
    ("git diff", REPO, "cd /r && git diff HEAD~20 | wc -l && git diff --stat HEAD~10 HEAD | tail -1", CPU, MEM),
    # Files with no line in common: the search for a shortest edit script is bounded and paid for
    # step by step.
    ("git diff of unrelated files", UNRELATED, "cd /g && git diff | wc -l && git diff --stat | tail -1", CPU, MEM),
    ("git merge of conflicting files", CONFLICTING, "cd /g && git merge x > /dev/null; wc -l < f", CPU, MEM),
    # The filesystem.
    ("many small files", "", "mkdir /tmp/n && cd /tmp/n && for i in $(seq 1 3000); do echo $i > f$i; done; "
     "ls | wc -l; cat f* | wc -l; rm -r /tmp/n", CPU, MEM),
    ("deep directories", "", "p=/tmp/d; for i in $(seq 1 300); do p=$p/d; done; mkdir -p $p && "
     "cd $p && pwd | wc -c && rm -r /tmp/d", CPU, MEM),
    # Asking whether a path is a directory never copies the file it names.
    ("directory test on a large file", LARGE, "for i in $(seq 1 2000); do cd /tmp/w/big 2>/dev/null; done; true", CPU, MEM),
    ("glob for directories beside a large file", LARGE, "for i in $(seq 1 2000); do echo /tmp/w/*/ >/dev/null; done",
     CPU, MEM),
    ("large appends", "", "for i in $(seq 1 20000); do echo line $i >> /tmp/ap; done; wc -l /tmp/ap", CPU, MEM),
    ("large append of big blocks", BIG, "for i in 1 2 3 4 5 6 7 8; do cat /tmp/big >> /tmp/ap; done; wc -c /tmp/ap",
     CPU, MEM),
]


# The engine's match limit bounds the steps at each start position, not the whole search: an
# expression whose every start position takes backtracking steps in proportion to the line would
# cost the square of the line; every command that searches with it pays for the steps it takes
# until a linear-time search of the rest of the line costs less.
LONG_LINE = "printf '%040000d\\n' 0 | tr 0 a > /tmp/l1; "
SQUARE_PER_LINE = [
    ("grep alternation over a long line", LONG_LINE, "grep -cE '(a|b)*[0-9]$' /tmp/l1; true", CPU, MEM),
    ("sed alternation over a long line", LONG_LINE, "sed -E 's/(a|b)*[0-9]$/X/' /tmp/l1 | wc -c", CPU, MEM),
    ("awk alternation over a long line", LONG_LINE, "awk '/(a|b)*[0-9]$/ { n++ } END { print n + 0 }' /tmp/l1",
     CPU, MEM),
    ("python re alternation over a long line", LONG_LINE,
     "python3 -c \"import re; print(re.search(r'(a|b)*[0-9]$', open('/tmp/l1').read()))\"", CPU, MEM),
    ("shell =~ alternation over a long line", LONG_LINE, "s=$(cat /tmp/l1); [[ $s =~ (a|b)*[0-9]$ ]]; echo $?",
     CPU, MEM),
]

# The same expression on a 40 KB line of "ab" under the standard budget (10^8 units, 64 MiB):
# answered in every searching command, as the GNU tools answer it at once.
STANDARD_CPU = 10**8
STANDARD_MEM = 64 * MIB
AB_LINE = "yes ab | head -n 20000 | tr -d '\\n' > /tmp/l1; echo >> /tmp/l1; "
AB_LINE_DIGIT = "yes ab | head -n 20000 | tr -d '\\n' > /tmp/l1; echo 7 >> /tmp/l1; "
# name, setup, measured command line, its output
LINEAR_PER_LINE = [
    ("grep alternation over an ab line", AB_LINE, "grep -cE '(a|b)*[0-9]$' /tmp/l1; true", "0\n"),
    ("sed alternation over an ab line", AB_LINE, "sed -E 's/(a|b)*[0-9]$/X/' /tmp/l1 | wc -c", "40001\n"),
    ("awk alternation over an ab line", AB_LINE, "awk '/(a|b)*[0-9]$/ { n++ } END { print n + 0 }' /tmp/l1",
     "0\n"),
    ("python re alternation over an ab line", AB_LINE,
     "python3 -c \"import re; print(re.search(r'(a|b)*[0-9]$', open('/tmp/l1').read()))\"", "None\n"),
    ("shell =~ alternation over an ab line", AB_LINE, "s=$(cat /tmp/l1); [[ $s =~ (a|b)*[0-9]$ ]]; echo $?",
     "1\n"),
    ("grep alternation matching an ab line", AB_LINE_DIGIT, "grep -oE '(a|b)*[0-9]$' /tmp/l1 | wc -c", "40002\n"),
    ("sed alternation matching an ab line", AB_LINE_DIGIT, "sed -E 's/(a|b)*([0-9])$/<\\2>/' /tmp/l1", "<7>\n"),
    ("awk alternation matching an ab line", AB_LINE_DIGIT,
     "awk '{ print match($0, /(a|b)*[0-9]$/), RLENGTH }' /tmp/l1", "1 40001\n"),
    ("python re alternation matching an ab line", AB_LINE_DIGIT,
     "python3 -c \"import re; m = re.search(r'(a|b)*([0-9])$', open('/tmp/l1').read()); print(m.span(), m.groups())\"",
     "(0, 40001) ('b', '7')\n"),
]

# Repeats the engine does not count as steps (possessive and bounded ones, lookaheads) scan the
# rest of the line at each start position: searches pay for what each position sees.
LONGER_LINE = "printf '%0120000d\\n' 0 | tr 0 a > /tmp/l1; "
SCAN_PER_POSITION = [
    ("grep bounded repeat over a long line", LONGER_LINE, "grep -cE 'a{1,65000}[0-9]' /tmp/l1; true", CPU, MEM),
    ("python re possessive repeat over a long line", LONGER_LINE,
     "python3 -c \"import re; print(re.search(r'(?:a|b)*+[0-9]', open('/tmp/l1').read()))\"", CPU, MEM),
]


# A lookahead inside a repeated group scans the rest of the line at every step, not once a
# position: steps and scans are each paid for, their product is not.
SHORT_LINE = "printf '%05000d\\n' 0 | tr 0 a > /tmp/l1; "
SCAN_PER_STEP = [
    ("python re lookahead in a repeat over a line", SHORT_LINE,
     "python3 -c \"import re; print(re.search(r'(?:a(?=a*+b|))*+[0-9]', open('/tmp/l1').read()))\"", CPU, MEM),
]


@pytest.mark.parametrize("name,setup,source,cpu,memory", SQUARE_PER_LINE, ids=[c[0] for c in SQUARE_PER_LINE])
def test_search_work_is_bounded(name, setup, source, cpu, memory):
    test_command_work_is_bounded(name, setup, source, cpu, memory)


@pytest.mark.parametrize("name,setup,source,cpu,memory", SCAN_PER_POSITION, ids=[c[0] for c in SCAN_PER_POSITION])
def test_uncounted_scan_work_is_bounded(name, setup, source, cpu, memory):
    test_command_work_is_bounded(name, setup, source, cpu, memory)


@pytest.mark.xfail(strict=True, reason="scans repeated at every step of a position are not paid for")
@pytest.mark.parametrize("name,setup,source,cpu,memory", SCAN_PER_STEP, ids=[c[0] for c in SCAN_PER_STEP])
def test_scan_per_step_work_is_bounded(name, setup, source, cpu, memory):
    test_command_work_is_bounded(name, setup, source, cpu, memory)


@pytest.mark.parametrize("name,setup,source,expected", LINEAR_PER_LINE, ids=[c[0] for c in LINEAR_PER_LINE])
def test_linear_search_answers_under_the_standard_budget(name, setup, source, expected):
    r = run_case(setup, source, STANDARD_CPU, STANDARD_MEM)
    assert r["setup"]["exit_status"] == 0, r["setup_err"]
    outcome = r["meta"]["outcome"]
    assert (outcome["stop_reason"], outcome["exit_status"], r["out"]) == (None, 0, expected), r["err"]
    used, per = figures(r)
    assert r["seconds"] <= max(TIME_FLOOR, SECONDS_PER_MILLION * used / 1e6), (r["seconds"], used)
    modeled = modeled_bytes(r)
    assert r["peak"] - r["base"] <= 1.5 * modeled + RSS_SLACK, ((r["peak"] - r["base"]) / MIB, modeled / MIB)


# git commands repeated until the CPU budget ends them, over a work tree of 5,000 empty files: the
# scan's host work (a stat per file, a read and a hash for what changed) follows its charges.
EMPTY_FILES = ("mkdir -p /tmp/e && cd /tmp/e && git init -q && git config user.email a@b && git config user.name a && "
               "for i in $(seq 1 5000); do : > f$i; done && git add . && git commit -qm one; cd /; ")
# A directory of 5,000 empty files, and one of 4,000 (an archive holds at most 4,096 entries).
WIDE = "mkdir -p /tmp/a && cd /tmp/a && for i in $(seq 1 5000); do : > f$i; done; cd /; "
ARCHIVABLE = "mkdir -p /tmp/t && cd /tmp/t && for i in $(seq 1 4000); do : > f$i; done; cd /; "
UNTIL_SPENT = [
    ("git status until spent", EMPTY_FILES, "cd /tmp/e && while :; do git status --short; done", 10**8, MEM),
    ("git add until spent", EMPTY_FILES, "cd /tmp/e && while :; do git add -A; done", 10**8, MEM),
    ("git diff --stat until spent", EMPTY_FILES, "cd /tmp/e && while :; do git diff --stat; done", 10**8, MEM),
    ("git diff --cached until spent", EMPTY_FILES, "cd /tmp/e && while :; do git diff --cached; done", 10**8, MEM),
    ("git commit until spent", EMPTY_FILES, "cd /tmp/e && while :; do echo $RANDOM > f1; git commit -qam c; done",
     10**8, MEM),
    # Each start and end of the interpreter: its host work follows what a start is charged.
    ("python3 -c pass until spent", "", "while :; do python3 -c 'pass'; done", 10**8, 64 * MIB),
    ("python3 -c 'import json' until spent", "", "while :; do python3 -c 'import json'; done", 10**8, 64 * MIB),
    # Whole trees walked, copied, moved and removed: each node is paid for, whatever the tree holds.
    ("cp -r and rm -rf of a tree until spent", WIDE, "while :; do cp -r /tmp/a /tmp/b; rm -rf /tmp/b; done", 10**8, MEM),
    ("cp -a, mv and find -delete of a tree until spent", WIDE,
     "while :; do cp -a /tmp/a /tmp/b; mv /tmp/b /tmp/c; find /tmp/c -delete; done", 10**8, MEM),
    ("mv of a tree until spent", WIDE, "while :; do mv /tmp/a /tmp/b; mv /tmp/b /tmp/a; done", 10**8, MEM),
    ("python os.rename of a tree until spent", WIDE,
     "python3 -c \"import os\nwhile True: os.rename('/tmp/a', '/tmp/b'); os.rename('/tmp/b', '/tmp/a')\"", 10**8, MEM),
    ("python shutil.rmtree until spent", WIDE,
     "python3 -c \"import shutil, subprocess\nwhile True: subprocess.run(['cp', '-r', '/tmp/a', '/tmp/b']); "
     "shutil.rmtree('/tmp/b')\"", 10**8, MEM),
    ("chmod -R and chown -R until spent", WIDE, "while :; do chmod -R u+w /tmp/a; chown -R 0 /tmp/a; done", 10**8, MEM),
    ("du, ls -R, tree and find over a tree until spent", WIDE,
     "while :; do du -s /tmp >/dev/null; ls -R /tmp >/dev/null; tree /tmp >/dev/null; find /tmp -name zz; done",
     10**8, MEM),
    ("grep -r, rg and diff -r over a tree until spent", WIDE,
     "while :; do grep -r zz /tmp/a; rg zz /tmp/a; diff -r /tmp/a /tmp/a; done", 10**8, MEM),
    ("tar and zip of a tree until spent", ARCHIVABLE,
     "while :; do tar cf /tmp/x.tar -C /tmp t; zip -qr /tmp/x.zip /tmp/t; rm /tmp/x.tar /tmp/x.zip; done", 10**8, MEM),
    ("tar of a tree past the entry limit until spent", WIDE, "while :; do tar cf /tmp/x.tar -C /tmp a; done",
     10**8, MEM),
]


@pytest.mark.parametrize("name,setup,source,cpu,memory", UNTIL_SPENT, ids=[c[0] for c in UNTIL_SPENT])
def test_work_until_spent_is_bounded(name, setup, source, cpu, memory):
    r = run_case(setup, source, cpu, memory)
    assert r["setup"]["exit_status"] == 0, r["setup_err"]
    assert r["meta"]["outcome"]["stop_reason"] == "cpu_exhausted", r["err"]
    used, per = figures(r)
    assert r["seconds"] <= max(TIME_FLOOR, SECONDS_PER_MILLION * used / 1e6), (r["seconds"], used)
    modeled = modeled_bytes(r)
    assert r["peak"] - r["base"] <= 1.5 * modeled + RSS_SLACK, ((r["peak"] - r["base"]) / MIB, modeled / MIB)


def modeled_bytes(r):
    """What the budgets model the run may hold: the memory peak, and the files it added (the file
    system lives in host memory, paid for by the disk budget)."""
    usage = r["meta"]["outcome"]["usage"]
    return usage["memory_peak"] + max(0, usage["disk_peak"] - r["setup"]["usage"]["disk_current"])


def figures(r):
    used = r["meta"]["outcome"]["usage"]["cpu_used"] - r["setup"]["usage"]["cpu_used"]
    per = r["seconds"] / (used / 1e6) if used > 0 else float("inf")
    return used, per


@pytest.mark.parametrize("name,setup,source,cpu,memory", CASES, ids=[c[0] for c in CASES])
def test_command_work_is_bounded(name, setup, source, cpu, memory):
    r = run_case(setup, source, cpu, memory)
    assert r["setup"]["exit_status"] == 0, r["setup_err"]
    outcome = r["meta"]["outcome"]
    assert (outcome["stop_reason"], outcome["exit_status"]) == (None, 0), r["err"]
    used, per = figures(r)
    assert r["seconds"] <= max(TIME_FLOOR, SECONDS_PER_MILLION * used / 1e6), (r["seconds"], used)
    modeled = modeled_bytes(r)
    assert r["peak"] - r["base"] <= 1.5 * modeled + RSS_SLACK, ((r["peak"] - r["base"]) / MIB, modeled / MIB)


if __name__ == "__main__":
    only = sys.argv[1:]
    # model MiB: the memory peak and the files the run added.
    print(f"{'case':34} {'end':>4} {'Munits':>9} {'s':>7} {'s/Munit':>8} {'host MiB':>9} {'model MiB':>9}")
    linear = [(name, setup, source, STANDARD_CPU, STANDARD_MEM) for name, setup, source, _ in LINEAR_PER_LINE]
    for name, setup, source, cpu, memory in (CASES + SQUARE_PER_LINE + linear + SCAN_PER_POSITION + SCAN_PER_STEP
                                             + UNTIL_SPENT):
        if only and not any(o in name for o in only):
            continue
        try:
            r = run_case(setup, source, cpu, memory, timeout=float(os.environ.get("BOMB_TIMEOUT", "300")))
        except subprocess.TimeoutExpired:
            print(f"{name:34} timed out", flush=True)
            continue
        outcome = r["meta"]["outcome"]
        used, per = figures(r)
        end = outcome["stop_reason"] or str(outcome["exit_status"])
        if r["setup"]["exit_status"] != 0:
            end = "setup:" + r["setup_err"][-60:]
        print(f"{name:34} {end:>4} {used / 1e6:9.2f} {r['seconds']:7.2f} {per:8.4f} "
              f"{(r['peak'] - r['base']) / MIB:9.1f} {modeled_bytes(r) / MIB:9.1f}"
              + ("" if outcome["exit_status"] == 0 else "  " + r["err"][-120:].replace("\n", " | ")), flush=True)
