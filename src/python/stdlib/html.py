"""HTML text escaping without parsing or host I/O."""

__all__ = ["escape", "unescape"]


def escape(s, quote=True):
    s = s.replace("&", "&amp;")
    s = s.replace("<", "&lt;")
    s = s.replace(">", "&gt;")
    if quote:
        s = s.replace('"', "&quot;")
        s = s.replace("'", "&#x27;")
    return s


_NAMED = {"amp": "&", "lt": "<", "gt": ">", "quot": '"', "apos": "'", "nbsp": "\xa0", "copy": "\xa9",
          "reg": "\xae"}


def unescape(s):
    if "&" not in s:
        return s
    out = []
    i = 0
    n = len(s)
    while i < n:
        ch = s[i]
        if ch != "&":
            out.append(ch)
            i += 1
            continue
        semi = s.find(";", i + 1, i + 34)
        if semi == -1:
            out.append(ch)
            i += 1
            continue
        name = s[i + 1:semi]
        if name.startswith("#"):
            try:
                if name[1:2] in ("x", "X"):
                    code = int(name[2:], 16)
                else:
                    code = int(name[1:])
                out.append(chr(code) if 0 < code < 0x110000 and not 0xD800 <= code <= 0xDFFF else "\ufffd")
                i = semi + 1
                continue
            except ValueError:
                pass
        elif name in _NAMED:
            out.append(_NAMED[name])
            i = semi + 1
            continue
        out.append(ch)
        i += 1
    return "".join(out)
