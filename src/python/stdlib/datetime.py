"""Gregorian dates, times, time deltas and fixed-offset time zones."""

__all__ = ["date", "datetime", "time", "timedelta", "timezone", "tzinfo", "MINYEAR", "MAXYEAR", "UTC"]

MINYEAR = 1
MAXYEAR = 9999

_DAYS_IN_MONTH = [-1, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31]
_DAYS_BEFORE_MONTH = [-1]
_dbm = 0
for _dim in _DAYS_IN_MONTH[1:]:
    _DAYS_BEFORE_MONTH.append(_dbm)
    _dbm += _dim
del _dbm, _dim

_MONTHNAMES = [None, "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]
_FULLMONTHNAMES = [None, "January", "February", "March", "April", "May", "June", "July", "August",
                   "September", "October", "November", "December"]
_DAYNAMES = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"]
_FULLDAYNAMES = ["Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"]


def _is_leap(year):
    return year % 4 == 0 and (year % 100 != 0 or year % 400 == 0)


def _days_before_year(year):
    y = year - 1
    return y * 365 + y // 4 - y // 100 + y // 400


def _days_in_month(year, month):
    if month == 2 and _is_leap(year):
        return 29
    return _DAYS_IN_MONTH[month]


def _days_before_month(year, month):
    return _DAYS_BEFORE_MONTH[month] + (month > 2 and _is_leap(year))


def _ymd2ord(year, month, day):
    return _days_before_year(year) + _days_before_month(year, month) + day


def _ord2ymd(n):
    # Counts whole 400-, 100-, 4- and 1-year cycles from 0001-01-01.
    n -= 1
    n400, n = divmod(n, 146097)
    year = n400 * 400 + 1
    n100, n = divmod(n, 36524)
    n4, n = divmod(n, 1461)
    n1, n = divmod(n, 365)
    year += n100 * 100 + n4 * 4 + n1
    if n1 == 4 or n100 == 4:
        return year - 1, 12, 31
    leap = _is_leap(year)
    month = (n + 50) >> 5
    preceding = _DAYS_BEFORE_MONTH[month] + (month > 2 and leap)
    if preceding > n:
        month -= 1
        preceding -= _DAYS_IN_MONTH[month] + (month == 2 and leap)
    return year, month, n - preceding + 1


def _check_int(value, name):
    if isinstance(value, float):
        raise TypeError("'float' object cannot be interpreted as an integer")
    if not isinstance(value, int):
        raise TypeError("an integer is required (got type %s)" % type(value).__name__)
    return value


def _check_date_fields(year, month, day):
    year = _check_int(year, "year")
    month = _check_int(month, "month")
    day = _check_int(day, "day")
    if not MINYEAR <= year <= MAXYEAR:
        raise ValueError("year %d is out of range" % year)
    if not 1 <= month <= 12:
        raise ValueError("month must be in 1..12")
    dim = _days_in_month(year, month)
    if not 1 <= day <= dim:
        raise ValueError("day %d must be in range 1..%d for month %d in year %d" % (day, dim, month, year))
    return year, month, day


def _check_time_fields(hour, minute, second, microsecond, fold):
    hour = _check_int(hour, "hour")
    minute = _check_int(minute, "minute")
    second = _check_int(second, "second")
    microsecond = _check_int(microsecond, "microsecond")
    if not 0 <= hour <= 23:
        raise ValueError("hour must be in 0..23")
    if not 0 <= minute <= 59:
        raise ValueError("minute must be in 0..59")
    if not 0 <= second <= 59:
        raise ValueError("second must be in 0..59")
    if not 0 <= microsecond <= 999999:
        raise ValueError("microsecond must be in 0..999999")
    if fold not in (0, 1):
        raise ValueError("fold must be either 0 or 1")
    return hour, minute, second, microsecond, fold


def _type_text(obj):
    # The module's own types are shown qualified ("datetime.date"); a program's subclass by its
    # name alone.
    cls = type(obj)
    return "datetime." + cls.__name__ if cls.__module__ == "datetime" else cls.__name__


def _with_fold(cls, args):
    return cls(*args, fold=1)


def _check_tzinfo(tz):
    if tz is not None and not isinstance(tz, tzinfo):
        raise TypeError("tzinfo argument must be None or of a tzinfo subclass")


def _cmp(a, b):
    return 0 if a == b else 1 if a > b else -1


def _format_offset(off, sep=":"):
    if off is None:
        return ""
    if off.days < 0:
        sign = "-"
        off = -off
    else:
        sign = "+"
    hh, mm = divmod(off, timedelta(hours=1))
    mm, ss = divmod(mm, timedelta(minutes=1))
    s = "%s%02d%s%02d" % (sign, hh, sep, mm)
    if ss or ss.microseconds:
        s += "%s%02d" % (sep, ss.seconds)
        if ss.microseconds:
            s += ".%06d" % ss.microseconds
    return s


def _format_time(hh, mm, ss, us, timespec="auto"):
    if timespec == "auto":
        timespec = "microseconds" if us else "seconds"
    elif timespec == "milliseconds":
        us //= 1000
    if timespec == "hours":
        return "%02d" % hh
    if timespec == "minutes":
        return "%02d:%02d" % (hh, mm)
    if timespec == "seconds":
        return "%02d:%02d:%02d" % (hh, mm, ss)
    if timespec == "milliseconds":
        return "%02d:%02d:%02d.%03d" % (hh, mm, ss, us)
    if timespec == "microseconds":
        return "%02d:%02d:%02d.%06d" % (hh, mm, ss, us)
    raise ValueError("Unknown timespec value")


# ---- timedelta ---------------------------------------------------------------------------------------

class timedelta:
    """A duration: days, seconds and microseconds, normalized."""

    __slots__ = ("_days", "_seconds", "_microseconds", "_hashcode")

    def __new__(cls, days=0, seconds=0, microseconds=0, milliseconds=0, minutes=0, hours=0, weeks=0):
        total_us = 0
        exact = True
        for value, scale in ((weeks, 604800000000), (days, 86400000000), (hours, 3600000000),
                             (minutes, 60000000), (seconds, 1000000), (milliseconds, 1000), (microseconds, 1)):
            if isinstance(value, int):
                total_us += value * scale
            elif isinstance(value, float):
                exact = False
                total_us += value * scale
            else:
                raise TypeError("unsupported type for timedelta component: %s" % type(value).__name__)
        if not exact:
            total_us = round(total_us)
        return cls._from_us(total_us)

    @classmethod
    def _from_us(cls, us):
        self = object.__new__(cls)
        d, rem = divmod(us, 86400000000)
        s, u = divmod(rem, 1000000)
        if abs(d) > 999999999:
            raise OverflowError("days=%d; must have magnitude <= 999999999" % d)
        self._days = d
        self._seconds = s
        self._microseconds = u
        self._hashcode = -1
        return self

    @property
    def days(self):
        return self._days

    @property
    def seconds(self):
        return self._seconds

    @property
    def microseconds(self):
        return self._microseconds

    def _to_us(self):
        return (self._days * 86400 + self._seconds) * 1000000 + self._microseconds

    def total_seconds(self):
        return self._to_us() / 10 ** 6

    def __repr__(self):
        args = []
        if self._days:
            args.append("days=%d" % self._days)
        if self._seconds:
            args.append("seconds=%d" % self._seconds)
        if self._microseconds:
            args.append("microseconds=%d" % self._microseconds)
        if not args:
            args.append("0")
        return "%s(%s)" % (_type_text(self), ", ".join(args))

    def __str__(self):
        mm, ss = divmod(self._seconds, 60)
        hh, mm = divmod(mm, 60)
        s = "%d:%02d:%02d" % (hh, mm, ss)
        if self._days:
            s = ("%d day%s, " % (self._days, "s" if abs(self._days) != 1 else "")) + s
        if self._microseconds:
            s = s + ".%06d" % self._microseconds
        return s

    def __add__(self, other):
        if isinstance(other, timedelta):
            return timedelta._from_us(self._to_us() + other._to_us())
        return NotImplemented

    __radd__ = __add__

    def __sub__(self, other):
        if isinstance(other, timedelta):
            return timedelta._from_us(self._to_us() - other._to_us())
        return NotImplemented

    def __rsub__(self, other):
        if isinstance(other, timedelta):
            return -self + other
        return NotImplemented

    def __neg__(self):
        return timedelta._from_us(-self._to_us())

    def __pos__(self):
        return self

    def __abs__(self):
        return -self if self._days < 0 else self

    def __mul__(self, other):
        if isinstance(other, int):
            return timedelta._from_us(self._to_us() * other)
        if isinstance(other, float):
            return timedelta._from_us(round(self._to_us() * other))
        return NotImplemented

    __rmul__ = __mul__

    def __floordiv__(self, other):
        if isinstance(other, timedelta):
            return self._to_us() // other._to_us()
        if isinstance(other, int):
            return timedelta._from_us(self._to_us() // other)
        return NotImplemented

    def __truediv__(self, other):
        if isinstance(other, timedelta):
            return self._to_us() / other._to_us()
        if isinstance(other, (int, float)):
            return timedelta._from_us(round(self._to_us() / other))
        return NotImplemented

    def __mod__(self, other):
        if isinstance(other, timedelta):
            return timedelta._from_us(self._to_us() % other._to_us())
        return NotImplemented

    def __divmod__(self, other):
        if isinstance(other, timedelta):
            q, r = divmod(self._to_us(), other._to_us())
            return q, timedelta._from_us(r)
        return NotImplemented

    def __eq__(self, other):
        if isinstance(other, timedelta):
            return self._to_us() == other._to_us()
        return NotImplemented

    def __ne__(self, other):
        if isinstance(other, timedelta):
            return self._to_us() != other._to_us()
        return NotImplemented

    def __lt__(self, other):
        if isinstance(other, timedelta):
            return self._to_us() < other._to_us()
        return NotImplemented

    def __le__(self, other):
        if isinstance(other, timedelta):
            return self._to_us() <= other._to_us()
        return NotImplemented

    def __gt__(self, other):
        if isinstance(other, timedelta):
            return self._to_us() > other._to_us()
        return NotImplemented

    def __ge__(self, other):
        if isinstance(other, timedelta):
            return self._to_us() >= other._to_us()
        return NotImplemented

    def __hash__(self):
        return hash((self._days, self._seconds, self._microseconds))

    def __bool__(self):
        return self._days != 0 or self._seconds != 0 or self._microseconds != 0


timedelta.min = timedelta(-999999999)
timedelta.max = timedelta(days=999999999, hours=23, minutes=59, seconds=59, microseconds=999999)
timedelta.resolution = timedelta(microseconds=1)


# ---- tzinfo and timezone -------------------------------------------------------------------------------

class tzinfo:
    """Abstract base class for time zone information."""

    __slots__ = ()

    def tzname(self, dt):
        raise NotImplementedError("tzinfo subclass must override tzname()")

    def utcoffset(self, dt):
        raise NotImplementedError("tzinfo subclass must override utcoffset()")

    def dst(self, dt):
        raise NotImplementedError("tzinfo subclass must override dst()")

    def fromutc(self, dt):
        if not isinstance(dt, datetime):
            raise TypeError("fromutc() requires a datetime argument")
        if dt.tzinfo is not self:
            raise ValueError("dt.tzinfo is not self")
        off = dt.utcoffset()
        if off is None:
            raise ValueError("fromutc() requires a non-None utcoffset() result")
        return dt + off


class timezone(tzinfo):
    """A fixed offset from UTC."""

    __slots__ = ("_offset", "_name")

    def __new__(cls, offset, name=None):
        if not isinstance(offset, timedelta):
            raise TypeError("offset must be a timedelta")
        if name is not None and not isinstance(name, str):
            raise TypeError("name must be a string")
        if not -timedelta(hours=24) < offset < timedelta(hours=24):
            raise ValueError("offset must be a timedelta strictly between -timedelta(hours=24) and "
                             "timedelta(hours=24), not %r." % (offset,))
        self = tzinfo.__new__(cls)
        self._offset = offset
        self._name = name
        return self

    def __eq__(self, other):
        if isinstance(other, timezone):
            return self._offset == other._offset
        return NotImplemented

    def __hash__(self):
        return hash(self._offset)

    # Copies are made through the constructor, which needs the fields; UTC stays the one object.
    def __reduce__(self):
        if self is UTC:
            return "UTC"
        return type(self), (self._offset,) if self._name is None else (self._offset, self._name)

    def __repr__(self):
        if self is UTC:
            return "datetime.timezone.utc"
        if self._name is None:
            return "datetime.timezone(%r)" % (self._offset,)
        return "datetime.timezone(%r, %r)" % (self._offset, self._name)

    def __str__(self):
        return self.tzname(None)

    def utcoffset(self, dt):
        return self._offset

    def tzname(self, dt):
        if self._name is not None:
            return self._name
        if not self._offset:
            return "UTC"
        return "UTC" + _format_offset(self._offset)

    def dst(self, dt):
        return None

    def fromutc(self, dt):
        if isinstance(dt, datetime):
            if dt.tzinfo is not self:
                raise ValueError("fromutc: dt.tzinfo is not self")
            return dt + self._offset
        raise TypeError("fromutc() argument must be a datetime instance or None")


UTC = timezone.__new__(timezone, timedelta(0))
timezone.utc = UTC
timezone.min = timezone(-timedelta(hours=23, minutes=59))
timezone.max = timezone(timedelta(hours=23, minutes=59))


def _now_us():
    # The machine's virtual clock, in microseconds since the epoch.
    try:
        import _time as clock
    except ImportError:
        import time as clock
    return clock.time_ns() // 1000


_EPOCH_ORDINAL = 719163  # date(1970, 1, 1).toordinal()


# ---- date ----------------------------------------------------------------------------------------------

class date:
    """A Gregorian calendar date."""

    __slots__ = ("_year", "_month", "_day", "_hashcode")

    def __new__(cls, year, month=None, day=None):
        year, month, day = _check_date_fields(year, month, day)
        self = object.__new__(cls)
        self._year = year
        self._month = month
        self._day = day
        self._hashcode = -1
        return self

    @classmethod
    def fromtimestamp(cls, t):
        y, m, d = _ord2ymd(_EPOCH_ORDINAL + int(t // 86400))
        return cls(y, m, d)

    @classmethod
    def today(cls):
        return cls.fromtimestamp(_now_us() / 1e6)

    @classmethod
    def fromordinal(cls, n):
        if not 1 <= n <= 3652059:
            raise ValueError("ordinal must be >= 1")
        y, m, d = _ord2ymd(n)
        return cls(y, m, d)

    @classmethod
    def fromisoformat(cls, date_string):
        if not isinstance(date_string, str):
            raise TypeError("fromisoformat: argument must be str")
        try:
            return cls(*_parse_isoformat_date(date_string, True))
        except (ValueError, IndexError):
            raise ValueError("Invalid isoformat string: %r" % date_string) from None

    @classmethod
    def fromisocalendar(cls, year, week, day):
        if not 1 <= week <= 53:
            raise ValueError("Invalid week: %d" % week)
        if not 1 <= day <= 7:
            raise ValueError("Invalid weekday: %d (range is [1, 7])" % day)
        first = _iso_week1_monday(year)
        return cls.fromordinal(first + (week - 1) * 7 + day - 1)

    @property
    def year(self):
        return self._year

    @property
    def month(self):
        return self._month

    @property
    def day(self):
        return self._day

    def __repr__(self):
        return "%s(%d, %d, %d)" % (_type_text(self), self._year, self._month, self._day)

    def isoformat(self):
        return "%04d-%02d-%02d" % (self._year, self._month, self._day)

    __str__ = isoformat

    def ctime(self):
        weekday = self.toordinal() % 7 or 7
        return "%s %s %2d 00:00:00 %04d" % (_DAYNAMES[weekday - 1], _MONTHNAMES[self._month], self._day, self._year)

    def strftime(self, fmt):
        return _strftime(self, fmt)

    def __format__(self, fmt):
        if not isinstance(fmt, str):
            raise TypeError("must be str, not %s" % type(fmt).__name__)
        if len(fmt) != 0:
            return self.strftime(fmt)
        return str(self)

    def timetuple(self):
        return _TimeTuple(self._year, self._month, self._day, 0, 0, 0, self.weekday(),
                          self.toordinal() - _ymd2ord(self._year, 1, 1) + 1, -1)

    def toordinal(self):
        return _ymd2ord(self._year, self._month, self._day)

    def replace(self, year=None, month=None, day=None):
        return type(self)(self._year if year is None else year, self._month if month is None else month,
                          self._day if day is None else day)

    def _key(self):
        return (self._year, self._month, self._day)

    def __eq__(self, other):
        if isinstance(other, date) and not isinstance(other, datetime) and not isinstance(self, datetime):
            return self._key() == other._key()
        return NotImplemented

    def __ne__(self, other):
        r = self.__eq__(other)
        return r if r is NotImplemented else not r

    def _cmpcheck(self, other):
        return isinstance(other, date) and not isinstance(other, datetime) and not isinstance(self, datetime)

    def __lt__(self, other):
        if self._cmpcheck(other):
            return self._key() < other._key()
        return NotImplemented

    def __le__(self, other):
        if self._cmpcheck(other):
            return self._key() <= other._key()
        return NotImplemented

    def __gt__(self, other):
        if self._cmpcheck(other):
            return self._key() > other._key()
        return NotImplemented

    def __ge__(self, other):
        if self._cmpcheck(other):
            return self._key() >= other._key()
        return NotImplemented

    def __hash__(self):
        return hash(self._key())

    # Copies are made through the constructor, which needs the fields.
    def __reduce__(self):
        return type(self), (self._year, self._month, self._day)

    def __add__(self, other):
        if isinstance(other, timedelta):
            o = self.toordinal() + other.days
            if 0 < o <= 3652059:
                return type(self).fromordinal(o)
            raise OverflowError("result out of range")
        return NotImplemented

    __radd__ = __add__

    def __sub__(self, other):
        if isinstance(other, timedelta):
            return self + timedelta(-other.days)
        if isinstance(other, date) and not isinstance(other, datetime):
            return timedelta(self.toordinal() - other.toordinal())
        return NotImplemented

    def weekday(self):
        return (self.toordinal() + 6) % 7

    def isoweekday(self):
        return self.toordinal() % 7 or 7

    def isocalendar(self):
        year = self._year
        week1 = _iso_week1_monday(year)
        today = self.toordinal()
        week, day = divmod(today - week1, 7)
        if week < 0:
            year -= 1
            week1 = _iso_week1_monday(year)
            week, day = divmod(today - week1, 7)
        elif week >= 52:
            if today >= _iso_week1_monday(year + 1):
                year += 1
                week = 0
        return _IsoCalendarDate(year, week + 1, day + 1)


date.min = date(1, 1, 1)
date.max = date(9999, 12, 31)
date.resolution = timedelta(days=1)


def _iso_week1_monday(year):
    first = _ymd2ord(year, 1, 1)
    firstweekday = (first + 6) % 7
    week1 = first - firstweekday
    if firstweekday > 3:
        week1 += 7
    return week1


class _IsoCalendarDate(tuple):
    def __new__(cls, year, week, weekday):
        return tuple.__new__(cls, (year, week, weekday))

    @property
    def year(self):
        return self[0]

    @property
    def week(self):
        return self[1]

    @property
    def weekday(self):
        return self[2]

    def __repr__(self):
        return "datetime.IsoCalendarDate(year=%d, week=%d, weekday=%d)" % tuple(self)


class _TimeTuple(tuple):
    _fields = ("tm_year", "tm_mon", "tm_mday", "tm_hour", "tm_min", "tm_sec", "tm_wday", "tm_yday", "tm_isdst")

    def __new__(cls, *values):
        return tuple.__new__(cls, values)

    def __getattr__(self, name):
        try:
            return self[self._fields.index(name)]
        except ValueError:
            raise AttributeError(name) from None


# ---- time ----------------------------------------------------------------------------------------------

class time:
    """A time of day, optionally with a time zone."""

    __slots__ = ("_hour", "_minute", "_second", "_microsecond", "_tzinfo", "_fold")

    def __new__(cls, hour=0, minute=0, second=0, microsecond=0, tzinfo=None, *, fold=0):
        hour, minute, second, microsecond, fold = _check_time_fields(hour, minute, second, microsecond, fold)
        _check_tzinfo(tzinfo)
        self = object.__new__(cls)
        self._hour = hour
        self._minute = minute
        self._second = second
        self._microsecond = microsecond
        self._tzinfo = tzinfo
        self._fold = fold
        return self

    hour = property(lambda self: self._hour)
    minute = property(lambda self: self._minute)
    second = property(lambda self: self._second)
    microsecond = property(lambda self: self._microsecond)
    tzinfo = property(lambda self: self._tzinfo)
    fold = property(lambda self: self._fold)

    @classmethod
    def fromisoformat(cls, time_string):
        if not isinstance(time_string, str):
            raise TypeError("fromisoformat: argument must be str")
        s = time_string[1:] if time_string.startswith("T") else time_string
        try:
            h, m, sec, us, tz = _parse_isoformat_time(s)
            return cls(h, m, sec, us, tz)
        except (ValueError, IndexError):
            raise ValueError("Invalid isoformat string: %r" % time_string) from None

    def utcoffset(self):
        if self._tzinfo is None:
            return None
        return self._tzinfo.utcoffset(None)

    def tzname(self):
        if self._tzinfo is None:
            return None
        return self._tzinfo.tzname(None)

    def dst(self):
        if self._tzinfo is None:
            return None
        return self._tzinfo.dst(None)

    def isoformat(self, timespec="auto"):
        s = _format_time(self._hour, self._minute, self._second, self._microsecond, timespec)
        off = self.utcoffset()
        if off is not None:
            s += _format_offset(off)
        return s

    __str__ = isoformat

    def strftime(self, fmt):
        return _strftime(datetime(1900, 1, 1, self._hour, self._minute, self._second, self._microsecond,
                                  self._tzinfo), fmt)

    def __format__(self, fmt):
        if len(fmt) != 0:
            return self.strftime(fmt)
        return str(self)

    def __repr__(self):
        if self._microsecond:
            s = ", %d, %d" % (self._second, self._microsecond)
        elif self._second:
            s = ", %d" % self._second
        else:
            s = ""
        s = "%s(%d, %d%s)" % (_type_text(self), self._hour, self._minute, s)
        if self._tzinfo is not None:
            s = s[:-1] + ", tzinfo=%r" % self._tzinfo + ")"
        if self._fold:
            s = s[:-1] + ", fold=1)"
        return s

    def replace(self, hour=None, minute=None, second=None, microsecond=None, tzinfo=True, *, fold=None):
        return type(self)(self._hour if hour is None else hour, self._minute if minute is None else minute,
                          self._second if second is None else second,
                          self._microsecond if microsecond is None else microsecond,
                          self._tzinfo if tzinfo is True else tzinfo, fold=self._fold if fold is None else fold)

    def _key(self):
        off = self.utcoffset()
        us = ((self._hour * 60 + self._minute) * 60 + self._second) * 1000000 + self._microsecond
        if off is not None:
            us -= off._to_us()
        return us

    def __eq__(self, other):
        if isinstance(other, time):
            if (self.utcoffset() is None) != (other.utcoffset() is None):
                return False
            return self._key() == other._key()
        return NotImplemented

    def _order(self, other):
        if (self.utcoffset() is None) != (other.utcoffset() is None):
            raise TypeError("can't compare offset-naive and offset-aware times")
        return _cmp(self._key(), other._key())

    def __lt__(self, other):
        return self._order(other) < 0 if isinstance(other, time) else NotImplemented

    def __le__(self, other):
        return self._order(other) <= 0 if isinstance(other, time) else NotImplemented

    def __gt__(self, other):
        return self._order(other) > 0 if isinstance(other, time) else NotImplemented

    def __ge__(self, other):
        return self._order(other) >= 0 if isinstance(other, time) else NotImplemented

    def __hash__(self):
        return hash(self._key())

    def __bool__(self):
        return True


time.min = time(0, 0, 0)
time.max = time(23, 59, 59, 999999)
time.resolution = timedelta(microseconds=1)


# ---- datetime ------------------------------------------------------------------------------------------

class datetime(date):
    """A date and a time of day, optionally with a time zone."""

    __slots__ = ("_hour", "_minute", "_second", "_microsecond", "_tzinfo", "_fold")

    def __new__(cls, year, month=None, day=None, hour=0, minute=0, second=0, microsecond=0, tzinfo=None, *,
                fold=0):
        year, month, day = _check_date_fields(year, month, day)
        hour, minute, second, microsecond, fold = _check_time_fields(hour, minute, second, microsecond, fold)
        _check_tzinfo(tzinfo)
        self = object.__new__(cls)
        self._year = year
        self._month = month
        self._day = day
        self._hour = hour
        self._minute = minute
        self._second = second
        self._microsecond = microsecond
        self._tzinfo = tzinfo
        self._fold = fold
        self._hashcode = -1
        return self

    hour = property(lambda self: self._hour)
    minute = property(lambda self: self._minute)
    second = property(lambda self: self._second)
    microsecond = property(lambda self: self._microsecond)
    tzinfo = property(lambda self: self._tzinfo)
    fold = property(lambda self: self._fold)

    @classmethod
    def _from_us(cls, us, tz=None):
        days, rem = divmod(us, 86400000000)
        secs, micro = divmod(rem, 1000000)
        y, m, d = _ord2ymd(_EPOCH_ORDINAL + days)
        hh, rem = divmod(secs, 3600)
        mm, ss = divmod(rem, 60)
        return cls(y, m, d, hh, mm, ss, micro, tz)

    @classmethod
    def fromtimestamp(cls, t, tz=None):
        _check_tzinfo(tz)
        us = round(t * 1000000) if isinstance(t, float) else t * 1000000
        if tz is None:
            return cls._from_us(us)
        return tz.fromutc(cls._from_us(us, tz))

    @classmethod
    def utcfromtimestamp(cls, t):
        us = round(t * 1000000) if isinstance(t, float) else t * 1000000
        return cls._from_us(us)

    @classmethod
    def now(cls, tz=None):
        _check_tzinfo(tz)
        us = _now_us()
        if tz is None:
            return cls._from_us(us)
        return tz.fromutc(cls._from_us(us, tz))

    @classmethod
    def today(cls):
        return cls.now()

    @classmethod
    def utcnow(cls):
        return cls._from_us(_now_us())

    @classmethod
    def combine(cls, date, time, tzinfo=True):
        if tzinfo is True:
            tzinfo = time.tzinfo
        return cls(date.year, date.month, date.day, time.hour, time.minute, time.second, time.microsecond,
                   tzinfo, fold=time.fold)

    @classmethod
    def fromisoformat(cls, date_string):
        if not isinstance(date_string, str):
            raise TypeError("fromisoformat: argument must be str")
        try:
            if len(date_string) > 10 and date_string[10] in "T ":
                y, m, d = _parse_isoformat_date(date_string[:10], True)
                h, mi, s, us, tz = _parse_isoformat_time(date_string[11:])
                return cls(y, m, d, h, mi, s, us, tz)
            if len(date_string) >= 7 and date_string[4:5] != "-" and len(date_string) > 8 and date_string[8] == "T":
                y, m, d = _parse_isoformat_date(date_string[:8], True)
                h, mi, s, us, tz = _parse_isoformat_time(date_string[9:])
                return cls(y, m, d, h, mi, s, us, tz)
            y, m, d = _parse_isoformat_date(date_string, True)
            return cls(y, m, d)
        except (ValueError, IndexError):
            raise ValueError("Invalid isoformat string: %r" % date_string) from None

    @classmethod
    def strptime(cls, date_string, format):
        return _strptime(cls, date_string, format)

    def date(self):
        return date(self._year, self._month, self._day)

    def time(self):
        return time(self._hour, self._minute, self._second, self._microsecond, fold=self._fold)

    def timetz(self):
        return time(self._hour, self._minute, self._second, self._microsecond, self._tzinfo, fold=self._fold)

    def utcoffset(self):
        if self._tzinfo is None:
            return None
        return self._tzinfo.utcoffset(self)

    def tzname(self):
        if self._tzinfo is None:
            return None
        return self._tzinfo.tzname(self)

    def dst(self):
        if self._tzinfo is None:
            return None
        return self._tzinfo.dst(self)

    def _local_us(self):
        days = self.toordinal() - _EPOCH_ORDINAL
        return ((days * 86400 + self._hour * 3600 + self._minute * 60 + self._second) * 1000000 +
                self._microsecond)

    def timestamp(self):
        off = self.utcoffset()
        us = self._local_us()
        if off is not None:
            us -= off._to_us()
        return us / 1e6

    def utctimetuple(self):
        off = self.utcoffset()
        dt = self
        if off:
            dt = (self - off).replace(tzinfo=None)
        return _TimeTuple(dt.year, dt.month, dt.day, dt.hour, dt.minute, dt.second, dt.weekday(),
                          dt.toordinal() - _ymd2ord(dt.year, 1, 1) + 1, 0)

    def timetuple(self):
        dst = self.dst()
        flag = -1 if dst is None else (1 if dst else 0)
        return _TimeTuple(self._year, self._month, self._day, self._hour, self._minute, self._second,
                          self.weekday(), self.toordinal() - _ymd2ord(self._year, 1, 1) + 1, flag)

    def astimezone(self, tz=None):
        if tz is None:
            tz = UTC
        elif not isinstance(tz, tzinfo):
            raise TypeError("tz argument must be an instance of tzinfo")
        off = self.utcoffset()
        if off is None:
            off = timedelta(0)  # the machine's local time is UTC
        utc = (self - off).replace(tzinfo=tz)
        return tz.fromutc(utc)

    def replace(self, year=None, month=None, day=None, hour=None, minute=None, second=None, microsecond=None,
                tzinfo=True, *, fold=None):
        return type(self)(self._year if year is None else year, self._month if month is None else month,
                          self._day if day is None else day, self._hour if hour is None else hour,
                          self._minute if minute is None else minute, self._second if second is None else second,
                          self._microsecond if microsecond is None else microsecond,
                          self._tzinfo if tzinfo is True else tzinfo, fold=self._fold if fold is None else fold)

    def isoformat(self, sep="T", timespec="auto"):
        s = "%04d-%02d-%02d%s" % (self._year, self._month, self._day, sep) + _format_time(
            self._hour, self._minute, self._second, self._microsecond, timespec)
        off = self.utcoffset()
        if off is not None:
            s += _format_offset(off)
        return s

    def __str__(self):
        return self.isoformat(sep=" ")

    def __repr__(self):
        fields = [self._year, self._month, self._day, self._hour, self._minute, self._second, self._microsecond]
        while len(fields) > 5 and fields[-1] == 0:
            fields.pop()
        s = "%s(%s)" % (_type_text(self), ", ".join(map(str, fields)))
        if self._tzinfo is not None:
            s = s[:-1] + ", tzinfo=%r" % self._tzinfo + ")"
        if self._fold:
            s = s[:-1] + ", fold=1)"
        return s

    def ctime(self):
        weekday = self.toordinal() % 7 or 7
        return "%s %s %2d %02d:%02d:%02d %04d" % (_DAYNAMES[weekday - 1], _MONTHNAMES[self._month], self._day,
                                                  self._hour, self._minute, self._second, self._year)

    def _utc_us(self):
        off = self.utcoffset()
        us = self._local_us()
        if off is not None:
            us -= off._to_us()
        return us

    def _cmp_dt(self, other, eq):
        a = self.utcoffset()
        b = other.utcoffset()
        if (a is None) != (b is None):
            if eq:
                return 2
            raise TypeError("can't compare offset-naive and offset-aware datetimes")
        if a is None:
            return _cmp(self._local_us(), other._local_us())
        return _cmp(self._utc_us(), other._utc_us())

    def __eq__(self, other):
        if isinstance(other, datetime):
            return self._cmp_dt(other, True) == 0
        if isinstance(other, date):
            return False
        return NotImplemented

    def __ne__(self, other):
        r = self.__eq__(other)
        return r if r is NotImplemented else not r

    def __lt__(self, other):
        if isinstance(other, datetime):
            return self._cmp_dt(other, False) < 0
        if isinstance(other, date):
            raise TypeError("can't compare datetime.datetime to datetime.date")
        return NotImplemented

    def __le__(self, other):
        if isinstance(other, datetime):
            return self._cmp_dt(other, False) <= 0
        return NotImplemented

    def __gt__(self, other):
        if isinstance(other, datetime):
            return self._cmp_dt(other, False) > 0
        return NotImplemented

    def __ge__(self, other):
        if isinstance(other, datetime):
            return self._cmp_dt(other, False) >= 0
        return NotImplemented

    def __hash__(self):
        if self.utcoffset() is None:
            return hash(self._local_us())
        return hash(self._utc_us())

    def __reduce__(self):
        args = (self._year, self._month, self._day, self._hour, self._minute, self._second, self._microsecond,
                self._tzinfo)
        return (_with_fold, (type(self), args)) if self._fold else (type(self), args)

    def __add__(self, other):
        if not isinstance(other, timedelta):
            return NotImplemented
        us = self._local_us() + other._to_us()
        days = us // 86400000000
        if not 0 < _EPOCH_ORDINAL + days <= 3652059:
            raise OverflowError("date value out of range")
        return type(self)._from_us(us, self._tzinfo)

    __radd__ = __add__

    def __sub__(self, other):
        if isinstance(other, timedelta):
            return self + -other
        if not isinstance(other, datetime):
            return NotImplemented
        a = self.utcoffset()
        b = other.utcoffset()
        if (a is None) != (b is None):
            raise TypeError("can't subtract offset-naive and offset-aware datetimes")
        if a is None:
            return timedelta._from_us(self._local_us() - other._local_us())
        return timedelta._from_us(self._utc_us() - other._utc_us())


datetime.min = datetime(1, 1, 1)
datetime.max = datetime(9999, 12, 31, 23, 59, 59, 999999)
datetime.resolution = timedelta(microseconds=1)


# ---- ISO 8601 parsing ----------------------------------------------------------------------------------

def _digits(s, n):
    if len(s) < n or not s[:n].isdigit() or not s[:n].isascii():
        raise ValueError("expected %d digits" % n)
    return int(s[:n])


def _parse_isoformat_date(s, strict):
    if len(s) == 10 and s[4] == "-" and s[7] == "-":
        return _digits(s, 4), _digits(s[5:], 2), _digits(s[8:], 2)
    if len(s) == 8 and s.isdigit():
        return _digits(s, 4), _digits(s[4:], 2), _digits(s[6:], 2)
    if len(s) in (8, 10) and "W" in s:
        compact = s.replace("-", "")
        year = _digits(compact, 4)
        if compact[4] != "W":
            raise ValueError("bad week date")
        week = _digits(compact[5:], 2)
        day = _digits(compact[7:], 1) if len(compact) > 7 else 1
        d = date.fromisocalendar(year, week, day)
        return d.year, d.month, d.day
    raise ValueError("bad date")


def _parse_isoformat_time(s):
    tz = None
    for k, ch in enumerate(s):
        if ch in "+-Z":
            tzpart = s[k:]
            s = s[:k]
            if tzpart == "Z":
                tz = UTC
            else:
                sign = -1 if tzpart[0] == "-" else 1
                h, m, sec, us, _ = _parse_isoformat_time(tzpart[1:])
                off = timedelta(hours=h, minutes=m, seconds=sec, microseconds=us)
                tz = UTC if not off else timezone(sign * off)
            break
    hour = _digits(s, 2)
    minute = second = micro = 0
    rest = s[2:]
    if rest:
        colon = rest[0] == ":"
        if colon:
            rest = rest[1:]
        minute = _digits(rest, 2)
        rest = rest[2:]
        if rest:
            if colon:
                if rest[0] != ":":
                    raise ValueError("bad time")
                rest = rest[1:]
            second = _digits(rest, 2)
            rest = rest[2:]
            if rest:
                if rest[0] not in ".,":
                    raise ValueError("bad time")
                frac = rest[1:]
                if not frac or not frac.isdigit():
                    raise ValueError("bad fraction")
                micro = int((frac + "000000")[:6])
    return hour, minute, second, micro, tz


# ---- strftime and strptime -----------------------------------------------------------------------------

def _strftime(dt, fmt):
    if not isinstance(fmt, str):
        raise TypeError("strftime() argument 1 must be str, not %s" % type(fmt).__name__)
    is_dt = isinstance(dt, datetime)
    hour = dt.hour if is_dt else 0
    minute = dt.minute if is_dt else 0
    second = dt.second if is_dt else 0
    micro = dt.microsecond if is_dt else 0
    out = []
    i = 0
    n = len(fmt)
    while i < n:
        ch = fmt[i]
        if ch != "%" or i + 1 >= n:
            out.append(ch)
            i += 1
            continue
        c = fmt[i + 1]
        i += 2
        flag = None
        if c in _STRFTIME_FLAGS and i < n:
            # The C library's flags: "-" no padding, "_" spaces, "0" zeros, "^" upper case,
            # "#" swapped case; applied to the directive's text below.
            flag = c
            c = fmt[i]
            i += 1
            start = len(out)
        if c == "Y":
            out.append("%d" % dt.year)
        elif c == "y":
            out.append("%02d" % (dt.year % 100))
        elif c == "m":
            out.append("%02d" % dt.month)
        elif c == "d":
            out.append("%02d" % dt.day)
        elif c == "e":
            out.append("%2d" % dt.day)
        elif c == "H":
            out.append("%02d" % hour)
        elif c == "I":
            out.append("%02d" % (hour % 12 or 12))
        elif c == "M":
            out.append("%02d" % minute)
        elif c == "S":
            out.append("%02d" % second)
        elif c == "f":
            out.append("%06d" % micro)
        elif c == "p":
            out.append("AM" if hour < 12 else "PM")
        elif c == "a":
            out.append(_DAYNAMES[dt.weekday()])
        elif c == "A":
            out.append(_FULLDAYNAMES[dt.weekday()])
        elif c == "b" or c == "h":
            out.append(_MONTHNAMES[dt.month])
        elif c == "B":
            out.append(_FULLMONTHNAMES[dt.month])
        elif c == "j":
            out.append("%03d" % (dt.toordinal() - _ymd2ord(dt.year, 1, 1) + 1))
        elif c == "w":
            out.append("%d" % ((dt.weekday() + 1) % 7))
        elif c == "u":
            out.append("%d" % dt.isoweekday())
        elif c == "U":
            yday = dt.toordinal() - _ymd2ord(dt.year, 1, 1)
            out.append("%02d" % ((yday + 7 - (dt.weekday() + 1) % 7) // 7))
        elif c == "W":
            yday = dt.toordinal() - _ymd2ord(dt.year, 1, 1)
            out.append("%02d" % ((yday + 7 - dt.weekday()) // 7))
        elif c == "V":
            out.append("%02d" % dt.isocalendar()[1])
        elif c == "G":
            out.append("%d" % dt.isocalendar()[0])
        elif c == "z":
            off = dt.utcoffset() if isinstance(dt, (datetime, time)) else None
            out.append(_format_offset(off, "") if off is not None else "")
        elif c == "Z":
            name = dt.tzname() if isinstance(dt, (datetime, time)) else None
            out.append(name or "")
        elif c == "c":
            out.append(_strftime(dt, "%a %b %e %H:%M:%S %Y"))
        elif c == "x":
            out.append(_strftime(dt, "%m/%d/%y"))
        elif c == "X":
            out.append(_strftime(dt, "%H:%M:%S"))
        elif c == "D":
            out.append(_strftime(dt, "%m/%d/%y"))
        elif c == "F":
            out.append(_strftime(dt, "%Y-%m-%d"))
        elif c == "T":
            out.append(_strftime(dt, "%H:%M:%S"))
        elif c == "R":
            out.append(_strftime(dt, "%H:%M"))
        elif c == "n":
            out.append("\n")
        elif c == "t":
            out.append("\t")
        elif c == "%":
            out.append("%")
        elif c == "k":
            out.append("%2d" % hour)
        elif c == "l":
            out.append("%2d" % (hour % 12 or 12))
        elif c == "P":
            out.append("am" if hour < 12 else "pm")
        elif c == "C":
            out.append("%02d" % (dt.year // 100))
        elif c == "g":
            out.append("%02d" % (dt.isocalendar()[0] % 100))
        elif c == "r":
            out.append(_strftime(dt, "%I:%M:%S %p"))
        elif c == "s":
            # Seconds since the epoch of the wall-clock fields, read as the machine's local time (UTC).
            days = dt.toordinal() - _EPOCH_ORDINAL
            out.append("%d" % (days * 86400 + hour * 3600 + minute * 60 + second))
        else:
            out.append("%" + c)
            if flag is not None:
                out[-1] = "%" + flag + c
                continue
        if flag is not None:
            out[start:] = [_strftime_flag("".join(out[start:]), flag, c)]
    return "".join(out)


_STRFTIME_FLAGS = "-_0^#"


def _strftime_flag(text, flag, directive):
    if flag == "^":
        return text.upper()
    if flag == "#":
        return text.lower() if directive in "pZ" else text.upper()
    if not text or not (text[0].isdigit() or text[0] == " "):
        return text
    digits = text.lstrip("0 ") or "0"
    if flag == "-":
        return digits
    return digits.rjust(len(text), " " if flag == "_" else "0")


def _strptime(cls, data_string, format):
    if not isinstance(data_string, str):
        raise TypeError("strptime() argument 1 must be str, not %s" % type(data_string).__name__)
    if not isinstance(format, str):
        raise TypeError("strptime() argument 2 must be str, not %s" % type(format).__name__)
    year, month, day = 1900, 1, 1
    hour = minute = second = micro = 0
    pm = None
    tz = None
    yday = None
    weekday = None
    pos = 0
    s = data_string
    i = 0
    n = len(format)

    def fail():
        raise ValueError("time data %r does not match format %r" % (data_string, format))

    def number(maxlen, minlen=1, lo=None, hi=None):
        # The longest run of at most maxlen digits whose value lies in lo..hi: a value above hi
        # gives back its last digits (so "13" read as a month is 1 followed by "3").
        nonlocal pos
        k = pos
        while k < len(s) and k - pos < maxlen and s[k].isdigit():
            k += 1
        if k - pos < minlen:
            fail()
        value = int(s[pos:k])
        while hi is not None and value > hi and k - pos > minlen:
            k -= 1
            value = int(s[pos:k])
        if (lo is not None and value < lo) or (hi is not None and value > hi):
            fail()
        pos = k
        return value

    def word(names):
        nonlocal pos
        low = s[pos:].lower()
        best = None
        for idx, name in enumerate(names):
            if name and low.startswith(name.lower()) and (best is None or len(name) > len(names[best])):
                best = idx
        if best is None:
            fail()
        pos += len(names[best])
        return best

    while i < n:
        ch = format[i]
        if ch == "%" and i + 1 < n:
            c = format[i + 1]
            i += 2
            if c == "Y":
                year = number(4, 4)
            elif c == "y":
                y = number(2, 2)
                year = y + (2000 if y < 69 else 1900)
            elif c == "m":
                month = number(2, 1, 1, 12)
            elif c == "d" or c == "e":
                while c == "e" and pos < len(s) and s[pos] == " ":
                    pos += 1
                day = number(2, 1, 1, 31)
            elif c == "H":
                hour = number(2, 1, 0, 23)
            elif c == "I":
                hour = number(2, 1, 1, 12)
                if pm is None:
                    pm = False
            elif c == "M":
                minute = number(2, 1, 0, 59)
            elif c == "S":
                second = number(2, 1, 0, 61)
            elif c == "f":
                k = pos
                frac = number(6)
                micro = int(s[k:pos].ljust(6, "0"))
            elif c == "p":
                idx = word(["AM", "PM"])
                pm = idx == 1
            elif c == "b" or c == "h":
                month = word(_MONTHNAMES[1:]) + 1
            elif c == "B":
                month = word(_FULLMONTHNAMES[1:]) + 1
            elif c == "a":
                weekday = word(_DAYNAMES)
            elif c == "A":
                weekday = word(_FULLDAYNAMES)
            elif c == "j":
                yday = number(3, 1, 1, 366)
            elif c == "w":
                weekday = (number(1) + 6) % 7
            elif c == "z":
                if pos < len(s) and s[pos] == "Z":
                    pos += 1
                    tz = UTC
                else:
                    if pos >= len(s) or s[pos] not in "+-":
                        fail()
                    sign = -1 if s[pos] == "-" else 1
                    pos += 1
                    hh = number(2, 2)
                    if pos < len(s) and s[pos] == ":":
                        pos += 1
                    mm = number(2, 2)
                    ss = 0
                    if pos < len(s) and s[pos] == ":":
                        pos += 1
                        ss = number(2, 2)
                    elif pos < len(s) and s[pos].isdigit():
                        ss = number(2, 2)
                    off = timedelta(hours=hh, minutes=mm, seconds=ss)
                    tz = timezone(sign * off)
            elif c == "Z":
                k = pos
                while k < len(s) and s[k].isalpha():
                    k += 1
                name = s[pos:k]
                if name.upper() in ("UTC", "GMT"):
                    pass
                elif not name:
                    fail()
                pos = k
            elif c == "%":
                if s[pos:pos + 1] != "%":
                    fail()
                pos += 1
            elif c == "F":
                year = number(4, 4)
                if s[pos:pos + 1] != "-":
                    fail()
                pos += 1
                month = number(2, 1, 1, 12)
                if s[pos:pos + 1] != "-":
                    fail()
                pos += 1
                day = number(2, 1, 1, 31)
            elif c == "T":
                hour = number(2, 1, 0, 23)
                if s[pos:pos + 1] != ":":
                    fail()
                pos += 1
                minute = number(2, 1, 0, 59)
                if s[pos:pos + 1] != ":":
                    fail()
                pos += 1
                second = number(2, 1, 0, 61)
            else:
                raise ValueError("'%s' is a bad directive in format '%s'" % (c, format))
        elif ch.isspace():
            i += 1
            while pos < len(s) and s[pos].isspace():
                pos += 1
        else:
            if s[pos:pos + 1] != ch:
                fail()
            pos += 1
            i += 1
    if pos != len(s):
        raise ValueError("unconverted data remains: %s" % s[pos:])
    if pm is not None:
        if not 1 <= hour <= 12:
            fail()
        hour = hour % 12 + (12 if pm else 0)
    if yday is not None:
        d = date.fromordinal(_ymd2ord(year, 1, 1) + yday - 1)
        month, day = d.month, d.day
    if issubclass(cls, datetime):
        return cls(year, month, day, hour, minute, second, micro, tz)
    return cls(year, month, day)
