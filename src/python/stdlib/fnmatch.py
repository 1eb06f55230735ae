"""Shell-style wildcard matching: `*`, `?` and `[seq]`.

Patterns are matched directly (no regular expressions are needed); translate() gives the
equivalent regular expression text for callers that want one.
"""

import posixpath

__all__ = ["filter", "fnmatch", "fnmatchcase", "translate"]


def _compile(pat):
    # A list of tokens: ("c", char), ("?",), ("*",), ("[", negated, ranges).
    tokens = []
    i = 0
    n = len(pat)
    while i < n:
        c = pat[i]
        i += 1
        if c == "*":
            if not tokens or tokens[-1][0] != "*":
                tokens.append(("*",))
        elif c == "?":
            tokens.append(("?",))
        elif c == "[":
            j = i
            if j < n and pat[j] == "!":
                j += 1
            if j < n and pat[j] == "]":
                j += 1
            while j < n and pat[j] != "]":
                j += 1
            if j >= n:
                tokens.append(("c", "["))
                continue
            body = pat[i:j]
            i = j + 1
            negated = body.startswith("!")
            if negated:
                body = body[1:]
            ranges = []
            k = 0
            while k < len(body):
                if k + 2 < len(body) and body[k + 1] == "-":
                    if body[k] <= body[k + 2]:
                        ranges.append((body[k], body[k + 2]))
                    k += 3
                else:
                    ranges.append((body[k], body[k]))
                    k += 1
            tokens.append(("[", negated, ranges))
        else:
            tokens.append(("c", c))
    return tokens


def _token_matches(token, ch):
    kind = token[0]
    if kind == "c":
        return token[1] == ch
    if kind == "?":
        return True
    inside = False
    for lo, hi in token[2]:
        if lo <= ch <= hi:
            inside = True
            break
    return inside != token[1]


_cache = {}


def _match(tokens, name):
    p = 0
    c = 0
    star = -1
    mark = 0
    n = len(name)
    while c < n:
        if p < len(tokens) and tokens[p][0] == "*":
            star = p
            p += 1
            mark = c
        elif p < len(tokens) and _token_matches(tokens[p], name[c]):
            p += 1
            c += 1
        elif star >= 0:
            p = star + 1
            mark += 1
            c = mark
        else:
            return False
    while p < len(tokens) and tokens[p][0] == "*":
        p += 1
    return p == len(tokens)


def fnmatchcase(name, pat):
    tokens = _cache.get(pat)
    if tokens is None:
        if len(_cache) > 256:
            _cache.clear()
        tokens = _cache[pat] = _compile(pat)
    return _match(tokens, name)


def fnmatch(name, pat):
    name = posixpath.normcase(name)
    pat = posixpath.normcase(pat)
    return fnmatchcase(name, pat)


def filter(names, pat):
    return [name for name in names if fnmatch(name, pat)]


def filterfalse(names, pat):
    return [name for name in names if not fnmatch(name, pat)]


_SPECIAL = "()[]{}?*+-|^$\\.&~# \t\n\r\v\f"


def _escape(text):
    return "".join("\\" + ch if ch in _SPECIAL else ch for ch in text)


def translate(pat):
    out = []
    for token in _compile(pat):
        kind = token[0]
        if kind == "c":
            out.append(_escape(token[1]))
        elif kind == "?":
            out.append(".")
        elif kind == "*":
            out.append(".*")
        else:
            parts = []
            for lo, hi in token[2]:
                parts.append(_escape(lo) if lo == hi else _escape(lo) + "-" + _escape(hi))
            out.append("[" + ("^" if token[1] else "") + "".join(parts) + "]")
    return "(?s:" + "".join(out) + ")\\Z"
