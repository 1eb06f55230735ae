#### split_and_parse
from urllib.parse import urlparse, urlsplit, urlunparse, urlunsplit
for url in ("http://user:pw@Host.Example:8080/p/a;x?q=1&r=2#frag", "//cdn.example/x", "mailto:someone@example.com",
            "/relative/path?x", "https://[::1]:443/v6", "file:///etc/hosts", "HTTP://UP.example/", "plain"):
    p = urlparse(url)
    s = urlsplit(url)
    print(tuple(p), p.hostname, p.port, p.username, p.password)
    print(tuple(s), urlunparse(p), urlunsplit(s), p.geturl())
print(urlparse("http://x/y", scheme="ftp").scheme, urlparse("x/y", scheme="ftp").scheme)
print(urlsplit("http://a/b#c", allow_fragments=False))
#### join_resolution
from urllib.parse import urljoin
base = "http://a/b/c/d;p?q"
for ref in ("g:h", "g", "./g", "g/", "/g", "//g", "?y", "g?y", "#s", "g#s", ";x", "g;x", "", ".", "./", "..",
            "../", "../g", "../..", "../../g", "../../../g", "/./g", "/../g", "g.", ".g", "g..", "..g", "./../g",
            "./g/.", "g/./h", "g/../h", "http:g", "https://other/x"):
    print(repr(ref), urljoin(base, ref))
print(urljoin("http://api.example/a/b", "/x"), urljoin("http://api.example", "x"), urljoin("", "x"))
#### quoting_and_queries
from urllib.parse import quote, quote_plus, unquote, unquote_plus, urlencode, parse_qs, parse_qsl, urldefrag
for s in ("a b&c/d", "caf\u00e9/\u20ac?", "~-._", ""):
    print(quote(s), quote(s, safe=""), quote_plus(s), unquote(quote(s)) == s, unquote_plus(quote_plus(s)) == s)
print(unquote("%E2%82%AC%zz%4"), unquote(b"%41b"), quote(b"\x00\xff"))
print(urlencode({"a": 1, "b": "x y", "c": [1, 2]}), urlencode({"c": [1, 2]}, doseq=True), urlencode([("k", "v&")]))
print(parse_qs("a=1&a=2&b=&c=x+y%21"), parse_qs("b=", keep_blank_values=True))
print(parse_qsl("a=1&b=&&c"), parse_qsl("a=1&b=", keep_blank_values=True), parse_qsl("a=1;b=2", separator=";"))
print(urldefrag("http://a/b?c#d"), urldefrag("http://a/b"))
try:
    urlencode("not pairs")
except TypeError as e:
    print("TypeError")
