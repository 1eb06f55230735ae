"""Small, deterministic subset of Python's csv module."""

__all__ = [
    "QUOTE_MINIMAL", "QUOTE_ALL", "QUOTE_NONNUMERIC", "QUOTE_NONE", "QUOTE_STRINGS", "QUOTE_NOTNULL", "Error",
    "Dialect", "excel", "excel_tab", "unix_dialect", "reader", "writer", "DictReader", "DictWriter",
    "register_dialect", "get_dialect", "list_dialects", "unregister_dialect", "field_size_limit",
]

QUOTE_MINIMAL, QUOTE_ALL, QUOTE_NONNUMERIC, QUOTE_NONE, QUOTE_STRINGS, QUOTE_NOTNULL = range(6)


class Error(Exception):
    pass


class Dialect:
    delimiter = ","
    quotechar = '"'
    escapechar = None
    doublequote = True
    skipinitialspace = False
    lineterminator = "\r\n"
    quoting = QUOTE_MINIMAL
    strict = False


class excel(Dialect):
    pass


class excel_tab(excel):
    delimiter = "\t"


class unix_dialect(Dialect):
    lineterminator = "\n"
    quoting = QUOTE_ALL


_dialects = {"excel": excel, "excel-tab": excel_tab, "unix": unix_dialect}
_field_limit = 131072


def register_dialect(name, dialect=None, **fmtparams):
    _dialects[name] = _Params(dialect or excel, fmtparams)


def unregister_dialect(name):
    if name not in _dialects:
        raise Error("unknown dialect")
    del _dialects[name]


def get_dialect(name):
    if name not in _dialects:
        raise Error("unknown dialect")
    return _dialects[name]


def list_dialects():
    return list(_dialects)


def field_size_limit(new_limit=None):
    global _field_limit
    old = _field_limit
    if new_limit is not None:
        _field_limit = new_limit
    return old


class _Params:
    def __init__(self, dialect, fmtparams):
        if isinstance(dialect, str):
            dialect = get_dialect(dialect)
        for name in ("delimiter", "quotechar", "escapechar", "doublequote", "skipinitialspace", "lineterminator",
                     "quoting", "strict"):
            setattr(self, name, fmtparams.get(name, getattr(dialect, name, getattr(Dialect, name))))
        if not isinstance(self.delimiter, str) or len(self.delimiter) != 1:
            raise TypeError('"delimiter" must be a 1-character string')
        if self.quotechar is None and self.quoting != QUOTE_NONE:
            raise TypeError("quotechar must be set if quoting enabled")


# A record ends at a line end outside quotes; text after it in the same line (after a lone "\r"
# in a line read without newline translation) is refused rather than lost.
_NEWLINE_IN_FIELD = "new-line character seen in unquoted field - do you need to open the file with newline=''?"


class _Reader:
    def __init__(self, f, dialect, fmtparams):
        self._lines = iter(f)
        self.dialect = _Params(dialect, fmtparams)
        self.line_num = 0

    def __iter__(self):
        return self

    def __next__(self):
        d = self.dialect
        fields = []
        field = []
        state = "start"  # start, field, quoted, quote_in_quoted, escape, quoted_escape
        quoted_field = False
        while True:
            line = next(self._lines) if state == "start" and not fields else None
            if line is None:
                try:
                    line = next(self._lines)
                except StopIteration:
                    # Input that ends inside a quoted field ends the field there, unless strict.
                    if state in ("quoted", "quoted_escape") and d.strict:
                        raise Error("unexpected end of data") from None
                    fields.append(self._finish(field, quoted_field))
                    return fields
            self.line_num += 1
            if not isinstance(line, str):
                raise Error("iterator should return strings, not %.200s (the file should be opened in text mode)"
                            % type(line).__name__)
            i = 0
            n = len(line)
            while i < n:
                c = line[i]
                i += 1
                if state == "start" or state == "field_start":
                    if c == "\r" or c == "\n":
                        if i != n and (c != "\r" or i + 1 != n or line[i] != "\n"):
                            raise Error(_NEWLINE_IN_FIELD)
                        if state == "start" and not fields and not field:
                            return []
                        fields.append(self._finish(field, quoted_field))
                        return fields
                    if c == " " and d.skipinitialspace:
                        state = "field_start"
                        continue
                    if c == d.quotechar and d.quoting != QUOTE_NONE:
                        state = "quoted"
                        quoted_field = True
                        continue
                    if c == d.escapechar:
                        state = "escape"
                        continue
                    if c == d.delimiter:
                        fields.append(self._finish(field, quoted_field))
                        field = []
                        quoted_field = False
                        state = "field_start"
                        continue
                    field.append(c)
                    state = "field"
                elif state == "field":
                    if c == "\r" or c == "\n":
                        if i != n and (c != "\r" or i + 1 != n or line[i] != "\n"):
                            raise Error(_NEWLINE_IN_FIELD)
                        fields.append(self._finish(field, quoted_field))
                        return fields
                    if c == d.escapechar:
                        state = "escape"
                    elif c == d.delimiter:
                        fields.append(self._finish(field, quoted_field))
                        field = []
                        quoted_field = False
                        state = "field_start"
                    else:
                        field.append(c)
                elif state == "escape":
                    field.append(c)
                    state = "field"
                elif state == "quoted":
                    if c == d.escapechar:
                        state = "quoted_escape"
                    elif c == d.quotechar:
                        state = "quote_in_quoted" if d.doublequote else "field_after_quote"
                    else:
                        field.append(c)
                elif state == "quoted_escape":
                    field.append(c)
                    state = "quoted"
                elif state in ("quote_in_quoted", "field_after_quote"):
                    if c == d.quotechar and state == "quote_in_quoted":
                        field.append(c)
                        state = "quoted"
                    elif c == d.delimiter:
                        fields.append(self._finish(field, quoted_field))
                        field = []
                        quoted_field = False
                        state = "field_start"
                    elif c == "\r" or c == "\n":
                        if i != n and (c != "\r" or i + 1 != n or line[i] != "\n"):
                            raise Error(_NEWLINE_IN_FIELD)
                        fields.append(self._finish(field, quoted_field))
                        return fields
                    elif d.strict:
                        raise Error("'%c' expected after '%c'" % (d.delimiter, d.quotechar))
                    else:
                        field.append(c)
                        state = "field"
            # The line ended without a newline (or inside a quoted field, which goes on).
            if state == "quoted":
                continue
            if state == "start" and not fields and not field:
                return []
            fields.append(self._finish(field, quoted_field))
            return fields

    def _finish(self, field, quoted):
        text = "".join(field)
        if len(text) > _field_limit:
            raise Error("field larger than field limit (%d)" % _field_limit)
        if self.dialect.quoting == QUOTE_NONNUMERIC and not quoted and text:
            return float(text)
        return text


def reader(csvfile, dialect="excel", **fmtparams):
    return _Reader(csvfile, dialect, fmtparams)


class _Writer:
    def __init__(self, f, dialect, fmtparams):
        self._write = f.write
        self.dialect = _Params(dialect, fmtparams)

    def _quote(self, field):
        d = self.dialect
        if field is None:
            text = ""
            if d.quoting == QUOTE_NOTNULL:
                return ""
        elif isinstance(field, str):
            text = field
        elif isinstance(field, float):
            text = repr(field)
        else:
            text = str(field)
        if d.quoting == QUOTE_ALL:
            quote = True
        elif d.quoting == QUOTE_NONNUMERIC or d.quoting == QUOTE_STRINGS:
            quote = isinstance(field, str) or (field is None and d.quoting == QUOTE_NONNUMERIC)
        elif d.quoting == QUOTE_NOTNULL:
            quote = field is not None
        else:
            quote = False
        special = d.delimiter + (d.quotechar or "") + "\r\n" + (d.escapechar or "")
        needs = any(c in special for c in text) or (text[:1] == " " and d.skipinitialspace)
        if d.quoting == QUOTE_NONE:
            if needs:
                if d.escapechar is None:
                    raise Error("need to escape, but no escapechar set")
                out = []
                for c in text:
                    if c in special:
                        out.append(d.escapechar)
                    out.append(c)
                text = "".join(out)
            return text
        if needs and d.quoting == QUOTE_MINIMAL:
            quote = True
        if d.quoting == QUOTE_MINIMAL and text == "" and self._single:
            quote = True
        if quote:
            if d.doublequote:
                text = text.replace(d.quotechar, d.quotechar * 2)
            elif d.escapechar is not None:
                text = text.replace(d.escapechar, d.escapechar * 2).replace(d.quotechar, d.escapechar + d.quotechar)
            else:
                if d.quotechar in text:
                    raise Error("need to escape, but no escapechar set")
            return d.quotechar + text + d.quotechar
        if d.escapechar is not None and d.escapechar in text:
            text = text.replace(d.escapechar, d.escapechar * 2)
        return text

    def writerow(self, row):
        try:
            fields = list(row)
        except TypeError:
            raise Error("iterable expected, not %s" % type(row).__name__) from None
        self._single = len(fields) == 1
        line = self.dialect.delimiter.join(self._quote(f) for f in fields) + self.dialect.lineterminator
        return self._write(line)

    def writerows(self, rows):
        for row in rows:
            self.writerow(row)


def writer(csvfile, dialect="excel", **fmtparams):
    return _Writer(csvfile, dialect, fmtparams)


class DictReader:
    def __init__(self, f, fieldnames=None, restkey=None, restval=None, dialect="excel", *args, **kwds):
        self._fieldnames = fieldnames
        self.restkey = restkey
        self.restval = restval
        self.reader = reader(f, dialect, *args, **kwds)
        self.dialect = dialect
        self.line_num = 0

    def __iter__(self):
        return self

    @property
    def fieldnames(self):
        if self._fieldnames is None:
            try:
                self._fieldnames = next(self.reader)
            except StopIteration:
                pass
        self.line_num = self.reader.line_num
        return self._fieldnames

    @fieldnames.setter
    def fieldnames(self, value):
        self._fieldnames = value

    def __next__(self):
        if self.line_num == 0:
            self.fieldnames
        row = next(self.reader)
        self.line_num = self.reader.line_num
        while row == []:
            row = next(self.reader)
        d = dict(zip(self.fieldnames, row))
        lf = len(self.fieldnames)
        lr = len(row)
        if lf < lr:
            d[self.restkey] = row[lf:]
        elif lf > lr:
            for key in self.fieldnames[lr:]:
                d[key] = self.restval
        return d


class DictWriter:
    def __init__(self, f, fieldnames, restval="", extrasaction="raise", dialect="excel", *args, **kwds):
        self.fieldnames = list(fieldnames)
        self.restval = restval
        if extrasaction.lower() not in ("raise", "ignore"):
            raise ValueError("extrasaction (%s) must be 'raise' or 'ignore'" % extrasaction)
        self.extrasaction = extrasaction
        self.writer = writer(f, dialect, *args, **kwds)

    def writeheader(self):
        return self.writer.writerow(self.fieldnames)

    def _dict_to_list(self, rowdict):
        if self.extrasaction == "raise":
            wrong = [k for k in rowdict if k not in self.fieldnames]
            if wrong:
                raise ValueError("dict contains fields not in fieldnames: " + ", ".join([repr(x) for x in wrong]))
        return [rowdict.get(key, self.restval) for key in self.fieldnames]

    def writerow(self, rowdict):
        return self.writer.writerow(self._dict_to_list(rowdict))

    def writerows(self, rowdicts):
        for r in rowdicts:
            self.writerow(r)
