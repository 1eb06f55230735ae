"""URL parsing, quoting and query-string functions (urllib.parse).

A URL is split into scheme, network location, path, parameters, query and fragment as RFC 3986
describes; quoting works on the UTF-8 bytes of a text.
"""

from collections import namedtuple as _namedtuple

__all__ = ["urlparse", "urlunparse", "urljoin", "urldefrag", "urlsplit", "urlunsplit", "urlencode", "parse_qs",
           "parse_qsl", "quote", "quote_plus", "quote_from_bytes", "unquote", "unquote_plus", "unquote_to_bytes",
           "ParseResult", "SplitResult", "DefragResult", "ParseResultBytes", "SplitResultBytes",
           "DefragResultBytes", "uses_relative", "uses_netloc", "uses_params", "scheme_chars"]

uses_relative = ["", "ftp", "http", "gopher", "nntp", "imap", "wais", "file", "https", "shttp", "mms", "prospero",
                 "rtsp", "rtsps", "rtspu", "sftp", "svn", "svn+ssh", "ws", "wss"]
uses_netloc = ["", "ftp", "http", "gopher", "nntp", "telnet", "imap", "wais", "file", "mms", "https", "shttp", "snews",
               "prospero", "rtsp", "rtsps", "rtspu", "rsync", "svn", "svn+ssh", "sftp", "nfs", "git", "git+ssh", "ws",
               "wss", "itms-services"]
uses_params = ["", "ftp", "hdl", "prospero", "http", "imap", "https", "shttp", "rtsp", "rtsps", "rtspu", "sip", "sips",
               "mms", "sftp", "tel"]
scheme_chars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-."

_ALWAYS_SAFE = frozenset(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.-~")
_HEX = "0123456789ABCDEF"
_HEX_BYTES = frozenset(b"0123456789abcdefABCDEF")


class _NetlocMixin:
    __slots__ = ()

    def _userinfo(self):
        netloc = self.netloc
        if "@" in netloc:
            info = netloc.rpartition("@")[0]
            user, has_password, password = info.partition(":")
            return user, (password if has_password else None)
        return None, None

    def _hostinfo(self):
        netloc = self.netloc.rpartition("@")[2]
        if netloc.startswith("["):
            host, _, rest = netloc[1:].partition("]")
            _, _, port = rest.partition(":")
        else:
            host, _, port = netloc.partition(":")
        return host, (port if port else None)

    @property
    def username(self):
        return self._userinfo()[0]

    @property
    def password(self):
        return self._userinfo()[1]

    @property
    def hostname(self):
        host = self._hostinfo()[0]
        if not host:
            return None
        return host.lower()

    @property
    def port(self):
        port = self._hostinfo()[1]
        if port is None:
            return None
        if not port.isdigit() or not port.isascii():
            raise ValueError("Port could not be cast to integer value as %r" % (port,))
        number = int(port)
        if not 0 <= number <= 65535:
            raise ValueError("Port out of range 0-65535")
        return number


class SplitResult(_namedtuple("SplitResult", "scheme netloc path query fragment"), _NetlocMixin):
    __slots__ = ()

    def geturl(self):
        return urlunsplit(self)


class ParseResult(_namedtuple("ParseResult", "scheme netloc path params query fragment"), _NetlocMixin):
    __slots__ = ()

    def geturl(self):
        return urlunparse(self)


class DefragResult(_namedtuple("DefragResult", "url fragment")):
    __slots__ = ()

    def geturl(self):
        if self.fragment:
            return self.url + "#" + self.fragment
        return self.url


SplitResultBytes = SplitResult
ParseResultBytes = ParseResult
DefragResultBytes = DefragResult


def _is_bytes(value):
    return isinstance(value, (bytes, bytearray))


def _to_text(parts):
    """The parts as str, and a function that turns results back into the caller's type."""
    if any(_is_bytes(p) for p in parts if p):
        return [p.decode("ascii") if _is_bytes(p) else (p or "") for p in parts], True
    return list(parts), False


def _encode_result(values, as_bytes):
    if not as_bytes:
        return values
    return tuple(v.encode("ascii") if isinstance(v, str) else v for v in values)


def _split_netloc(url, start=0):
    end = len(url)
    for c in "/?#":
        where = url.find(c, start)
        if where >= 0:
            end = min(end, where)
    return url[start:end], url[end:]


def urlsplit(url, scheme="", allow_fragments=True):
    (url, scheme), as_bytes = _to_text([url, scheme])
    url = url.lstrip(" \t\n\r\x0b\x0c")
    for c in "\t\r\n":
        url = url.replace(c, "")
        scheme = scheme.replace(c, "")
    netloc = query = fragment = ""
    colon = url.find(":")
    if colon > 0 and url[0].isascii() and url[0].isalpha():
        candidate = url[:colon]
        if all(c in scheme_chars for c in candidate):
            scheme, url = candidate.lower(), url[colon + 1:]
    if url[:2] == "//":
        netloc, url = _split_netloc(url, 2)
        if ("[" in netloc and "]" not in netloc) or ("]" in netloc and "[" not in netloc):
            raise ValueError("Invalid IPv6 URL")
    if allow_fragments and "#" in url:
        url, fragment = url.split("#", 1)
    if "?" in url:
        url, query = url.split("?", 1)
    result = SplitResult(scheme, netloc, url, query, fragment)
    if as_bytes:
        return SplitResult(*_encode_result(result, True))
    return result


def _split_params(url):
    if "/" in url:
        where = url.find(";", url.rfind("/"))
        if where < 0:
            return url, ""
    else:
        where = url.find(";")
        if where < 0:
            return url, ""
    return url[:where], url[where + 1:]


def urlparse(url, scheme="", allow_fragments=True):
    (url, scheme), as_bytes = _to_text([url, scheme])
    split = urlsplit(url, scheme, allow_fragments)
    path = split.path
    params = ""
    if split.scheme in uses_params and ";" in path:
        path, params = _split_params(path)
    result = ParseResult(split.scheme, split.netloc, path, params, split.query, split.fragment)
    if as_bytes:
        return ParseResult(*_encode_result(result, True))
    return result


def urlunsplit(components):
    parts, as_bytes = _to_text(list(components))
    scheme, netloc, url, query, fragment = parts
    if netloc or (scheme and scheme in uses_netloc and url[:2] != "//"):
        if url and url[:1] != "/":
            url = "/" + url
        url = "//" + (netloc or "") + url
    elif url[:2] == "//":
        url = "//" + url
    if scheme:
        url = scheme + ":" + url
    if query:
        url = url + "?" + query
    if fragment:
        url = url + "#" + fragment
    return url.encode("ascii") if as_bytes else url


def urlunparse(components):
    parts, as_bytes = _to_text(list(components))
    scheme, netloc, url, params, query, fragment = parts
    if params:
        url = url + ";" + params
    result = urlunsplit((scheme, netloc, url, query, fragment))
    return result.encode("ascii") if as_bytes else result


def _remove_dot_segments(path):
    segments = path.split("/")
    out = []
    last = len(segments) - 1
    for i, seg in enumerate(segments):
        if seg == "." or seg == "..":
            if seg == ".." and (len(out) > 1 or (out and out[0] != "")):
                out.pop()
            if i == last:
                out.append("")
            continue
        out.append(seg)
    return "/".join(out)


def urljoin(base, url, allow_fragments=True):
    if not base:
        return url
    if not url:
        return base
    (base, url), as_bytes = _to_text([base, url])
    bscheme, bnetloc, bpath, bparams, bquery, bfragment = urlparse(base, "", allow_fragments)
    scheme, netloc, path, params, query, fragment = urlparse(url, bscheme, allow_fragments)

    def done(value):
        return value.encode("ascii") if as_bytes else value

    if scheme != bscheme or scheme not in uses_relative:
        return done(url)
    if scheme in uses_netloc:
        if netloc:
            return done(urlunparse((scheme, netloc, _remove_dot_segments(path) if path[:1] == "/" else path,
                                    params, query, fragment)))
        netloc = bnetloc
    if not path and not params:
        if not query:
            query = bquery
        return done(urlunparse((scheme, netloc, bpath, bparams, query, fragment)))
    if path[:1] == "/":
        merged = path
    elif bnetloc and not bpath:
        merged = "/" + path
    else:
        merged = bpath[:bpath.rfind("/") + 1] + path
    resolved = _remove_dot_segments(merged)
    if merged[:1] == "/" and resolved[:1] != "/":
        resolved = "/" + resolved
    return done(urlunparse((scheme, netloc, resolved, params, query, fragment)))


def urldefrag(url):
    (url,), as_bytes = _to_text([url])
    if "#" in url:
        s, n, p, a, q, frag = urlparse(url)
        defrag = urlunparse((s, n, p, a, q, ""))
    else:
        frag = ""
        defrag = url
    if as_bytes:
        return DefragResult(defrag.encode("ascii"), frag.encode("ascii"))
    return DefragResult(defrag, frag)


def quote_from_bytes(bs, safe="/"):
    if not isinstance(bs, (bytes, bytearray)):
        raise TypeError("quote_from_bytes() expected bytes")
    if isinstance(safe, str):
        safe = safe.encode("ascii", "ignore")
    allowed = _ALWAYS_SAFE | frozenset(safe)
    out = []
    for b in bs:
        if b in allowed:
            out.append(chr(b))
        else:
            out.append("%" + _HEX[b >> 4] + _HEX[b & 15])
    return "".join(out)


def quote(string, safe="/", encoding=None, errors=None):
    if isinstance(string, str):
        if not string:
            return string
        string = string.encode(encoding or "utf-8", errors or "strict")
    else:
        if encoding is not None:
            raise TypeError("quote() doesn't support 'encoding' for bytes")
        if errors is not None:
            raise TypeError("quote() doesn't support 'errors' for bytes")
    return quote_from_bytes(string, safe)


def quote_plus(string, safe="", encoding=None, errors=None):
    if (isinstance(string, str) and " " not in string) or (isinstance(string, bytes) and b" " not in string):
        return quote(string, safe, encoding, errors)
    if isinstance(safe, str):
        space = " "
    else:
        space = b" "
    return quote(string, safe + space, encoding, errors).replace(" ", "+")


def unquote_to_bytes(string):
    if isinstance(string, str):
        string = string.encode("utf-8")
    if b"%" not in string:
        return bytes(string)
    parts = string.split(b"%")
    out = bytearray(parts[0])
    for item in parts[1:]:
        code = item[:2]
        if len(code) == 2 and code[0] in _HEX_BYTES and code[1] in _HEX_BYTES:
            out.append(int(code.decode("ascii"), 16))
            out.extend(item[2:])
            continue
        out.extend(b"%")
        out.extend(item)
    return bytes(out)


def unquote(string, encoding="utf-8", errors="replace"):
    if isinstance(string, (bytes, bytearray)):
        return unquote_to_bytes(string).decode(encoding, errors)
    if "%" not in string:
        return string
    out = []
    pending = bytearray()
    i = 0
    n = len(string)
    while i < n:
        c = string[i]
        if c == "%" and i + 2 < n + 1 and all(h in "0123456789abcdefABCDEF" for h in string[i + 1:i + 3]) \
                and len(string[i + 1:i + 3]) == 2:
            pending.append(int(string[i + 1:i + 3], 16))
            i += 3
            continue
        if pending:
            out.append(pending.decode(encoding, errors))
            pending = bytearray()
        out.append(c)
        i += 1
    if pending:
        out.append(pending.decode(encoding, errors))
    return "".join(out)


def unquote_plus(string, encoding="utf-8", errors="replace"):
    return unquote(string.replace("+", " "), encoding, errors)


def parse_qsl(qs, keep_blank_values=False, strict_parsing=False, encoding="utf-8", errors="replace",
              max_num_fields=None, separator="&"):
    if not qs:
        return []
    as_bytes = _is_bytes(qs)
    if as_bytes:
        qs = qs.decode("ascii")
        if isinstance(separator, (bytes, bytearray)):
            separator = separator.decode("ascii")
    if not separator or not isinstance(separator, str):
        raise ValueError("Separator must be of type string or bytes.")
    if max_num_fields is not None and qs.count(separator) + 1 > max_num_fields:
        raise ValueError("Max number of fields exceeded")
    pairs = []
    for field in qs.split(separator):
        if not field and not strict_parsing:
            continue
        name, has_eq, value = field.partition("=")
        if not has_eq:
            if strict_parsing:
                raise ValueError("bad query field: %r" % (field,))
            if not keep_blank_values:
                continue
        if value or keep_blank_values:
            name = unquote(name.replace("+", " "), encoding, errors)
            value = unquote(value.replace("+", " "), encoding, errors)
            if as_bytes:
                pairs.append((name.encode(encoding, errors), value.encode(encoding, errors)))
            else:
                pairs.append((name, value))
    return pairs


def parse_qs(qs, keep_blank_values=False, strict_parsing=False, encoding="utf-8", errors="replace",
             max_num_fields=None, separator="&"):
    result = {}
    for name, value in parse_qsl(qs, keep_blank_values, strict_parsing, encoding, errors, max_num_fields,
                                 separator):
        if name in result:
            result[name].append(value)
        else:
            result[name] = [value]
    return result


def urlencode(query, doseq=False, safe="", encoding=None, errors=None, quote_via=quote_plus):
    if hasattr(query, "items"):
        query = list(query.items())
    else:
        try:
            query = list(query)
            for item in query:
                if not isinstance(item, tuple) or len(item) != 2:
                    raise TypeError
        except TypeError:
            raise TypeError("not a valid non-string sequence or mapping object")

    def one(value):
        if isinstance(value, (bytes, bytearray)):
            return quote_via(bytes(value), safe)
        return quote_via(str(value), safe, encoding, errors)

    out = []
    for key, value in query:
        key_text = one(key)
        if not doseq or isinstance(value, (str, bytes, bytearray)):
            out.append(key_text + "=" + one(value))
            continue
        try:
            items = list(value)
        except TypeError:
            out.append(key_text + "=" + one(value))
            continue
        for item in items:
            out.append(key_text + "=" + one(item))
    return "&".join(out)
