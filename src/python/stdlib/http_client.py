"""HTTP client objects over the machine's route broker (_tarnwick_http).

Requests never leave the machine: they go to the routes the host added and to the tool endpoint.
"""

import _tarnwick_http

__all__ = ["HTTP_PORT", "HTTPS_PORT", "responses", "HTTPException", "NotConnected", "InvalidURL", "HTTPMessage",
           "HTTPResponse", "HTTPConnection", "HTTPSConnection"]

HTTP_PORT = 80
HTTPS_PORT = 443

responses = {
    200: "OK", 201: "Created", 202: "Accepted", 204: "No Content", 301: "Moved Permanently", 302: "Found",
    303: "See Other", 304: "Not Modified", 307: "Temporary Redirect", 308: "Permanent Redirect",
    400: "Bad Request", 401: "Unauthorized", 403: "Forbidden", 404: "Not Found", 405: "Method Not Allowed",
    409: "Conflict", 429: "Too Many Requests", 500: "Internal Server Error", 502: "Bad Gateway",
    503: "Service Unavailable", 504: "Gateway Timeout",
}


class HTTPException(Exception):
    def __init__(self, *args):
        Exception.__init__(self, *args)
        self.message = args[0] if args else ""

    def __str__(self):
        return str(self.message)


class NotConnected(HTTPException):
    pass


class InvalidURL(HTTPException):
    pass


class HTTPMessage:
    """The header pairs of a response in the order received; names compare case-insensitively."""

    def __init__(self, pairs=()):
        self._pairs = [(str(name), str(value)) for name, value in pairs]

    def get(self, name, default=None):
        key = name.lower()
        for n, v in self._pairs:
            if n.lower() == key:
                return v
        return default

    def get_all(self, name, default=None):
        key = name.lower()
        found = [v for n, v in self._pairs if n.lower() == key]
        return found if found else default

    def __getitem__(self, name):
        return self.get(name)

    def __contains__(self, name):
        key = name.lower()
        return any(n.lower() == key for n, _ in self._pairs)

    def __iter__(self):
        return iter([n for n, _ in self._pairs])

    def __len__(self):
        return len(self._pairs)

    def items(self):
        return list(self._pairs)

    def keys(self):
        return [n for n, _ in self._pairs]

    def values(self):
        return [v for _, v in self._pairs]

    def get_content_type(self):
        value = self.get("Content-Type", "text/plain")
        return value.split(";", 1)[0].strip().lower()

    def get_content_charset(self, failobj=None):
        value = self.get("Content-Type", "")
        for part in value.split(";")[1:]:
            name, _, charset = part.strip().partition("=")
            if name.strip().lower() == "charset":
                return charset.strip().strip('"').lower()
        return failobj

    def __str__(self):
        return "".join("%s: %s\n" % pair for pair in self._pairs) + "\n"


class HTTPResponse:
    def __init__(self, status, headers, body, url="", method="GET"):
        self.status = status
        self.code = status
        self.reason = responses.get(status, "")
        self.headers = HTTPMessage(headers)
        self.msg = self.headers
        self.version = 11
        self.url = url
        self._method = method
        self._body = bytes(body)
        self._pos = 0
        self.closed = False
        self.length = len(self._body)

    def _take(self, n):
        data = self._body[self._pos:self._pos + n]
        self._pos += len(data)
        self.length = len(self._body) - self._pos
        return data

    def read(self, amt=None):
        if self.closed:
            return b""
        if amt is None or amt < 0:
            return self._take(len(self._body) - self._pos)
        return self._take(amt)

    def read1(self, n=-1):
        return self.read(n)

    def readinto(self, b):
        if not isinstance(b, bytearray):
            raise TypeError("readinto() requires a bytearray")
        data = self.read(len(b))
        b[:len(data)] = data
        return len(data)

    def readline(self, limit=-1):
        if self.closed:
            return b""
        end = self._body.find(b"\n", self._pos)
        end = len(self._body) if end < 0 else end + 1
        if limit is not None and limit >= 0:
            end = min(end, self._pos + limit)
        return self._take(end - self._pos)

    def readlines(self, hint=-1):
        lines = []
        total = 0
        while True:
            line = self.readline()
            if not line:
                return lines
            lines.append(line)
            total += len(line)
            if hint is not None and 0 < hint <= total:
                return lines

    def __iter__(self):
        return self

    def __next__(self):
        line = self.readline()
        if not line:
            raise StopIteration
        return line

    def getheader(self, name, default=None):
        values = self.headers.get_all(name)
        if values is None:
            return default
        return ", ".join(values)

    def getheaders(self):
        return self.headers.items()

    def getcode(self):
        return self.status

    def geturl(self):
        return self.url

    def info(self):
        return self.headers

    def isclosed(self):
        return self.closed

    def readable(self):
        return True

    def close(self):
        self.closed = True

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _prepare(method, url, body, headers):
    """(method, url, header pairs, body bytes) as the broker takes them."""
    method = str(method).upper()
    url = str(url)
    if body is None:
        body = b""
    elif isinstance(body, str):
        body = body.encode("utf-8")
    elif isinstance(body, (bytes, bytearray)):
        body = bytes(body)
    else:
        raise TypeError("HTTP request body must be bytes-like or str")
    if headers is None:
        pairs = []
    elif hasattr(headers, "items"):
        pairs = [(str(k), str(v)) for k, v in headers.items()]
    else:
        pairs = [(str(k), str(v)) for k, v in headers]
    if body and not any(k.lower() == "content-length" for k, _ in pairs):
        pairs.append(("Content-Length", str(len(body))))
    return method, url, pairs, body


def _send(method, url, body, headers):
    """The broker's answer (status, headers, body), or None when no route matched."""
    method, url, pairs, body = _prepare(method, url, body, headers)
    return _tarnwick_http.request(method, url, pairs, body), method, url


class HTTPConnection:
    default_port = HTTP_PORT
    _scheme = "http"

    def __init__(self, host, port=None, timeout=None, source_address=None, blocksize=8192):
        host = str(host)
        if port is None and host.count(":") == 1:
            name, _, digits = host.partition(":")
            if digits.isdigit():
                host, port = name, int(digits)
            elif digits:
                raise InvalidURL("nonnumeric port: '%s'" % digits)
        if not host or "/" in host:
            raise InvalidURL("invalid host: %r" % (host,))
        self.host = host
        self.port = self.default_port if port is None else int(port)
        self.timeout = timeout
        self._response = None
        self._sent = False

    def set_tunnel(self, host, port=None, headers=None):
        raise ValueError("HTTP CONNECT tunnels are not supported by tarnwick")

    def set_debuglevel(self, level):
        pass

    def connect(self):
        pass

    def close(self):
        self._response = None
        self._sent = False

    def _url(self, url):
        url = str(url)
        if url.startswith("http://") or url.startswith("https://"):
            return url
        if not url.startswith("/"):
            url = "/" + url
        authority = self.host
        if self.port != self.default_port:
            authority += ":" + str(self.port)
        return self._scheme + "://" + authority + url

    def request(self, method, url, body=None, headers=None, *, encode_chunked=False):
        if encode_chunked:
            raise ValueError("chunked request encoding is not supported by tarnwick")
        if headers is None:
            headers = {}
        answer, method, full = _send(method, self._url(url), body, headers)
        if answer is None:
            raise OSError("no matching virtual HTTP route")
        status, pairs, data = answer
        self._response = HTTPResponse(status, pairs, data, full, method)
        self._sent = True

    def getresponse(self):
        if not self._sent:
            raise NotConnected("request has not been sent")
        response = self._response
        self._response = None
        self._sent = False
        return response

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class HTTPSConnection(HTTPConnection):
    default_port = HTTPS_PORT
    _scheme = "https"

    def __init__(self, host, port=None, timeout=None, source_address=None, *, context=None, blocksize=8192):
        HTTPConnection.__init__(self, host, port, timeout, source_address, blocksize)
