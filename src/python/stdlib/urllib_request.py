"""Common urllib.request behaviour over the machine's HTTP broker.

Redirects are followed (at most 10); error statuses raise HTTPError; a URL that no route serves
raises URLError.
"""

import http.client as _client
from urllib.error import URLError, HTTPError
from urllib.parse import urljoin, urlsplit

__all__ = ["Request", "OpenerDirector", "build_opener", "install_opener", "urlopen", "urlretrieve"]

_MAX_REDIRECTS = 10


class Request:
    def __init__(self, url, data=None, headers={}, origin_req_host=None, unverifiable=False, method=None):
        self.full_url = url
        self.data = data
        self.headers = {}
        for key, value in dict(headers).items():
            self.add_header(key, value)
        self.unredirected_hdrs = {}
        self.origin_req_host = origin_req_host
        self.unverifiable = unverifiable
        self.method = method

    @property
    def full_url(self):
        if self.fragment:
            return self._full_url + "#" + self.fragment
        return self._full_url

    @full_url.setter
    def full_url(self, url):
        url = str(url)
        self._full_url, _, self.fragment = url.partition("#")
        parts = urlsplit(self._full_url)
        self.type = parts.scheme
        self.host = parts.netloc
        self.selector = parts.path + ("?" + parts.query if parts.query else "")
        if not self.type:
            raise ValueError("unknown url type: %r" % (self._full_url,))

    def get_method(self):
        if self.method is not None:
            return self.method
        return "POST" if self.data is not None else "GET"

    def get_full_url(self):
        return self.full_url

    def add_header(self, key, val):
        self.headers[key.capitalize()] = val

    def add_unredirected_header(self, key, val):
        self.unredirected_hdrs[key.capitalize()] = val

    def has_header(self, header_name):
        return header_name in self.headers or header_name in self.unredirected_hdrs

    def get_header(self, header_name, default=None):
        return self.headers.get(header_name, self.unredirected_hdrs.get(header_name, default))

    def remove_header(self, header_name):
        self.headers.pop(header_name, None)
        self.unredirected_hdrs.pop(header_name, None)

    def header_items(self):
        merged = dict(self.unredirected_hdrs)
        merged.update(self.headers)
        return list(merged.items())


def _open(request, data=None):
    if isinstance(request, str):
        request = Request(request, data)
    elif data is not None:
        request.data = data
    method = request.get_method()
    url = request.get_full_url().partition("#")[0]
    body = request.data
    headers = request.header_items()
    for redirect in range(_MAX_REDIRECTS + 1):
        if body is not None and not any(k.lower() == "content-type" for k, _ in headers):
            headers = headers + [("Content-Type", "application/x-www-form-urlencoded")]
        answer, sent_method, sent_url = _client._send(method, url, body, headers)
        if answer is None:
            raise URLError("no matching virtual HTTP route for " + url)
        status, pairs, content = answer
        response = _client.HTTPResponse(status, pairs, content, sent_url, sent_method)
        if status in (301, 302, 303, 307, 308):
            location = response.headers.get("Location")
            if location is None:
                raise HTTPError(url, status, response.reason, response.headers, response)
            if redirect == _MAX_REDIRECTS:
                raise HTTPError(url, status, "redirect limit exceeded", response.headers, response)
            url = urljoin(url, location)
            if status == 303 or (status in (301, 302) and sent_method == "POST"):
                method = "GET"
                body = None
                headers = [(k, v) for k, v in headers if k.lower() not in ("content-type", "content-length")]
            continue
        if status >= 400:
            raise HTTPError(url, status, response.reason, response.headers, response)
        return response


class OpenerDirector:
    def __init__(self):
        self.addheaders = [("User-agent", "Python-urllib/3.14")]
        self.handlers = []

    def add_handler(self, handler):
        raise ValueError("custom urllib handlers are not supported by tarnwick")

    def open(self, fullurl, data=None, timeout=None):
        if isinstance(fullurl, str):
            fullurl = Request(fullurl, data)
        for key, value in self.addheaders:
            if not fullurl.has_header(key.capitalize()):
                fullurl.add_unredirected_header(key, value)
        return _open(fullurl, data)


_opener = None


def build_opener(*handlers):
    if handlers:
        raise ValueError("custom urllib handlers are not supported by tarnwick")
    return OpenerDirector()


def install_opener(opener):
    global _opener
    if opener is not None and not callable(getattr(opener, "open", None)):
        raise TypeError("opener must provide open()")
    _opener = opener


def urlopen(url, data=None, timeout=None, *, cafile=None, capath=None, cadefault=False, context=None):
    if cafile is not None or capath is not None or cadefault:
        raise ValueError("TLS certificate configuration is not modeled by tarnwick")
    if _opener is not None:
        return _opener.open(url, data, timeout)
    return _open(url, data)


def urlretrieve(url, filename=None, reporthook=None, data=None):
    with urlopen(url, data) as response:
        content = response.read()
        headers = response.info()
    if filename is None:
        import tempfile
        import os
        directory = tempfile.mkdtemp()
        filename = os.path.join(directory, "download")
    with open(filename, "wb") as f:
        f.write(content)
    if reporthook is not None:
        reporthook(1, len(content), len(content))
    return filename, headers
