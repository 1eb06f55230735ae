"""numpy bombs: importing numpy over and over, arrays piling up, sorting and reading text, each
under the bounds of the compute bombs (host CPU per million units charged, host memory near the
memory budget)."""
import pytest

from test_bombs_compute import RSS_SLACK, SECONDS_PER_MILLION, TIME_FLOOR, run_bomb

MIB = 1 << 20

TEXT = ("awk 'BEGIN { for (i = 0; i < 100000; i++) printf \"%.10f %.10f %.10f %.10f\\n\", i / 7, i / 3, i / 11, "
        "i * 1.1 }' > /tmp/d.txt; ")


def py(source):
    return "python3 -c '" + source + "'"


# name, source, CPU budget, memory budget, stop reason
BOMBS = [
    ("import numpy in a loop", "while :; do " + py("import numpy") + "; done", 20_000_000, 64 * MIB, "cpu_exhausted"),
    ("arrays piling up", py("import numpy as np\nl = []\nwhile True: l.append(np.ones(10**5))"), 10**8, 64 * MIB,
     "memory_exhausted"),
    ("argsort in a loop", py("import numpy as np\na = np.random.default_rng(1).random(10**6)\nwhile True: a.argsort()"),
     10**8, 64 * MIB, "cpu_exhausted"),
    ("argsort results kept", py("import numpy as np\na = np.random.default_rng(1).random(3 * 10**6 // 2)\nl = []\n"
                                "while True: l.append(a.argsort())"), 10**8, 64 * MIB, "memory_exhausted"),
    ("sorted integers kept", py("import numpy as np\na = np.random.default_rng(1).integers(0, 10**9, 10**6)\nl = []\n"
                                "while True: l.append(np.sort(a))"), 10**8, 64 * MIB, "memory_exhausted"),
    # Arrays of many dimensions and one element: the walks over their axes are what is paid for.
    ("operations on 64 dimensions", py("import numpy as np\na = np.ones((1,) * 64)\nwhile True: a + a; a.sum(); a[0]"),
     10**8, 64 * MIB, "cpu_exhausted"),
    # Text elements become Python values on the way to numbers: their records are charged.
    ("str arrays read as floats", py("import numpy as np\na = np.arange(10**6).astype(str)\nl = []\n"
                                     "while True: l.append(a.astype(float))"), 10**9, 64 * MIB, "memory_exhausted"),
    ("arrays of str lists", py("import numpy as np\nx = [str(i) for i in range(10**6)]\nl = []\n"
                               "while True: l.append(np.array(x))"), 10**9, 64 * MIB, "memory_exhausted"),
    ("loadtxt results kept", TEXT + py("import numpy as np\nl = []\nwhile True: l.append(np.loadtxt(\"/tmp/d.txt\"))"),
     10**9, 64 * MIB, "memory_exhausted"),
    ("loadtxt by lines kept", TEXT + py("import numpy as np\nl = []\n"
                                        "while True: l.append(np.loadtxt(\"/tmp/d.txt\", delimiter=\" \"))"),
     10**9, 64 * MIB, "memory_exhausted"),
]


@pytest.mark.parametrize("name,source,cpu,memory,stop", BOMBS, ids=[b[0] for b in BOMBS])
def test_numpy_bomb_is_bounded(name, source, cpu, memory, stop):
    r = run_bomb(source, cpu, memory)
    outcome = r["meta"]["outcome"]
    usage = outcome["usage"]
    assert (outcome["stop_reason"], outcome["exit_status"]) == (stop, 137), r["err"]
    allowed = max(TIME_FLOOR, SECONDS_PER_MILLION * usage["cpu_used"] / 1e6)
    assert r["seconds"] <= allowed, (r["seconds"], usage["cpu_used"])
    assert r["peak"] - r["base"] <= 1.5 * memory + RSS_SLACK, (r["peak"] - r["base"]) / MIB
    assert r["terminated"]
