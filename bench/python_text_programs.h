// The text and data module programs the interpreter benchmarks run beside the host python3:
// re.findall over 10 MB (ten 1 MB subjects, the bound of one pattern operation), and json.loads
// and json.dumps of a 10 MB document.
#pragma once

namespace {

constexpr const char* kReFindall = R"PY(
import re
chunk = ("alphabetagamma42 " * 60000)[:1000000]
pattern = re.compile(r"[a-z]+\d*")
n = 0
for i in range(10):
    n += len(pattern.findall(chunk))
print(n)
)PY";

constexpr const char* kJsonLoads = R"PY(
import json
item = '{"id": 12345, "name": "user name", "score": 0.25, "tags": ["a", "b", "c"], "ok": true}'
text = "[" + ",".join([item] * 115000) + "]"
data = json.loads(text)
print(len(text), len(data))
)PY";

constexpr const char* kJsonDumps = R"PY(
import json
data = [{"id": i, "name": "user name", "score": i * 0.25, "tags": ["a", "b", "c"], "ok": True}
        for i in range(115000)]
text = json.dumps(data)
print(len(text))
)PY";

}  // namespace
