"""Clocks and calendar conversions on the virtual clock (_time).

The clocks move only with the machine's virtual time and work; the process runs in UTC.
"""

from _time import (time, time_ns, monotonic, monotonic_ns, perf_counter, perf_counter_ns, process_time,
                   process_time_ns, sleep)

CLOCK_REALTIME = 0
CLOCK_MONOTONIC = 1
CLOCK_PROCESS_CPUTIME_ID = 2
CLOCK_THREAD_CPUTIME_ID = 3
CLOCK_MONOTONIC_RAW = 4
CLOCK_BOOTTIME = 7
CLOCK_TAI = 11

timezone = 0
altzone = 0
daylight = 0
tzname = ("UTC", "UTC")

perf_counter = monotonic
perf_counter_ns = monotonic_ns
thread_time = process_time
thread_time_ns = process_time_ns


def tzset():
    return None


def _clock(clk_id):
    if clk_id in (CLOCK_REALTIME, CLOCK_TAI):
        return time, time_ns
    if clk_id in (CLOCK_MONOTONIC, CLOCK_MONOTONIC_RAW, CLOCK_BOOTTIME):
        return monotonic, monotonic_ns
    if clk_id in (CLOCK_PROCESS_CPUTIME_ID, CLOCK_THREAD_CPUTIME_ID):
        return process_time, process_time_ns
    raise OSError(22, "Invalid argument")


def clock_gettime(clk_id):
    return _clock(clk_id)[0]()


def clock_gettime_ns(clk_id):
    return _clock(clk_id)[1]()


def clock_getres(clk_id):
    _clock(clk_id)
    return 1e-09


def clock_settime(clk_id, time):
    raise PermissionError(1, "Operation not permitted")


def clock_settime_ns(clk_id, time):
    raise PermissionError(1, "Operation not permitted")


def pthread_getcpuclockid(thread_id):
    return CLOCK_THREAD_CPUTIME_ID


class _ClockInfo:
    def __init__(self, implementation, monotonic, adjustable):
        self.implementation = implementation
        self.monotonic = monotonic
        self.adjustable = adjustable
        self.resolution = 1e-09

    def __repr__(self):
        return "namespace(adjustable=%r, implementation=%r, monotonic=%r, resolution=%r)" % (
            self.adjustable, self.implementation, self.monotonic, self.resolution)


def get_clock_info(name):
    if name == "time":
        return _ClockInfo("clock_gettime(CLOCK_REALTIME)", False, True)
    if name in ("monotonic", "perf_counter"):
        return _ClockInfo("clock_gettime(CLOCK_MONOTONIC)", True, False)
    if name in ("process_time", "thread_time"):
        return _ClockInfo("clock_gettime(CLOCK_PROCESS_CPUTIME_ID)", True, False)
    raise ValueError("unknown clock")


_FIELDS = ("tm_year", "tm_mon", "tm_mday", "tm_hour", "tm_min", "tm_sec", "tm_wday", "tm_yday", "tm_isdst")


class struct_time(tuple):
    n_fields = 11
    n_sequence_fields = 9
    n_unnamed_fields = 0

    def __new__(cls, values, _dict=None):
        values = tuple(values)
        if len(values) < 9:
            raise TypeError("time.struct_time() takes an at least 9-sequence (%d-sequence given)" % len(values))
        if len(values) > 11:
            raise TypeError("time.struct_time() takes an at most 11-sequence (%d-sequence given)" % len(values))
        self = tuple.__new__(cls, values[:9])
        self._zone = values[9] if len(values) > 9 else "UTC"
        self._gmtoff = values[10] if len(values) > 10 else 0
        return self

    @property
    def tm_zone(self):
        return self._zone

    @property
    def tm_gmtoff(self):
        return self._gmtoff

    def __repr__(self):
        return "time.struct_time(%s)" % ", ".join("%s=%r" % (f, v) for f, v in zip(_FIELDS, self))

    def __reduce__(self):
        return (struct_time, (tuple(self) + (self._zone, self._gmtoff),))


for _index, _field in enumerate(_FIELDS):
    setattr(struct_time, _field, property(lambda self, i=_index: self[i]))
del _index, _field

_DAYS = ("Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday")
_MONTHS = ("January", "February", "March", "April", "May", "June", "July", "August", "September", "October",
           "November", "December")


def _is_leap(year):
    return year % 4 == 0 and (year % 100 != 0 or year % 400 == 0)


def _days_from_civil(y, m, d):
    # Days since 1970-01-01 of a proleptic Gregorian date.
    y -= m <= 2
    era = y // 400
    yoe = y - era * 400
    doy = (153 * (m + (-3 if m > 2 else 9)) + 2) // 5 + d - 1
    doe = yoe * 365 + yoe // 4 - yoe // 100 + doy
    return era * 146097 + doe - 719468


def _civil_from_days(z):
    z += 719468
    era = z // 146097
    doe = z - era * 146097
    yoe = (doe - doe // 1460 + doe // 36524 - doe // 146096) // 365
    y = yoe + era * 400
    doy = doe - (365 * yoe + yoe // 4 - yoe // 100)
    mp = (5 * doy + 2) // 153
    d = doy - (153 * mp + 2) // 5 + 1
    m = mp + (3 if mp < 10 else -9)
    return y + (m <= 2), m, d


def _yday(y, m, d):
    return _days_from_civil(y, m, d) - _days_from_civil(y, 1, 1) + 1


def gmtime(secs=None):
    if secs is None:
        secs = time()
    if isinstance(secs, float):
        if secs != secs or secs in (float("inf"), float("-inf")):
            raise ValueError("Invalid value NaN (not a number)" if secs != secs else "cannot convert float infinity to integer")
        secs = int(secs // 1)
    elif not isinstance(secs, int):
        raise TypeError("'%s' object cannot be interpreted as an integer" % type(secs).__name__)
    secs = int(secs)
    days, rest = divmod(secs, 86400)
    y, m, d = _civil_from_days(days)
    wday = (days + 3) % 7
    return struct_time((y, m, d, rest // 3600, rest // 60 % 60, rest % 60, wday, _yday(y, m, d), 0, "UTC", 0))


localtime = gmtime


def _time_tuple(t):
    if t is None:
        return gmtime()
    if not isinstance(t, tuple):
        raise TypeError("Tuple or struct_time argument required")
    if len(t) < 9:
        raise TypeError("time tuple must have at least 9 elements")
    return t


def mktime(t):
    t = _time_tuple(t)
    if not 1 <= t[1] <= 12:
        raise OverflowError("mktime argument out of range")
    return float(_days_from_civil(t[0], t[1], t[2]) * 86400 + t[3] * 3600 + t[4] * 60 + t[5])


def asctime(t=None):
    t = _time_tuple(t)
    return "%s %s %2d %02d:%02d:%02d %d" % (_DAYS[t[6] % 7][:3], _MONTHS[(t[1] - 1) % 12][:3], t[2], t[3], t[4],
                                            t[5], t[0])


def ctime(secs=None):
    return asctime(gmtime(secs))


def strftime(format, t=None):
    if not isinstance(format, str):
        raise TypeError("strftime() argument 1 must be str, not " + type(format).__name__)
    t = _time_tuple(t)
    year, month, day, hour, minute, second, weekday, yday = t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7]
    out = []
    i = 0
    n = len(format)
    while i < n:
        c = format[i]
        if c != "%" or i + 1 >= n:
            out.append(c)
            i += 1
            continue
        k = format[i + 1]
        i += 2
        if k == "Y":
            out.append(str(year))
        elif k == "y":
            out.append("%02d" % (year % 100))
        elif k == "C":
            out.append("%02d" % (year // 100))
        elif k == "m":
            out.append("%02d" % month)
        elif k == "d":
            out.append("%02d" % day)
        elif k == "H":
            out.append("%02d" % hour)
        elif k == "M":
            out.append("%02d" % minute)
        elif k == "S":
            out.append("%02d" % second)
        elif k == "e":
            out.append("%2d" % day)
        elif k == "I":
            out.append("%02d" % (hour % 12 or 12))
        elif k == "p":
            out.append("AM" if hour < 12 else "PM")
        elif k == "j":
            out.append("%03d" % yday)
        elif k == "a":
            out.append(_DAYS[weekday % 7][:3])
        elif k == "A":
            out.append(_DAYS[weekday % 7])
        elif k in ("b", "h"):
            out.append(_MONTHS[(month - 1) % 12][:3])
        elif k == "B":
            out.append(_MONTHS[(month - 1) % 12])
        elif k == "w":
            out.append(str((weekday + 1) % 7))
        elif k == "u":
            out.append(str(weekday + 1))
        elif k == "z":
            out.append("+0000")
        elif k == "Z":
            out.append("UTC")
        elif k == "%":
            out.append("%")
        elif k == "n":
            out.append("\n")
        elif k == "t":
            out.append("\t")
        elif k == "F":
            out.append("%d-%02d-%02d" % (year, month, day))
        elif k in ("T", "X"):
            out.append("%02d:%02d:%02d" % (hour, minute, second))
        elif k == "R":
            out.append("%02d:%02d" % (hour, minute))
        elif k in ("D", "x"):
            out.append("%02d/%02d/%02d" % (month, day, year % 100))
        elif k == "c":
            out.append(asctime(t))
        elif k == "s":
            out.append(str(int(mktime(t))))
        elif k == "U":
            out.append("%02d" % ((yday + 6 - (weekday + 1) % 7) // 7))
        elif k == "W":
            out.append("%02d" % ((yday + 6 - weekday) // 7))
        elif k == "G":
            out.append(str(_iso_week(year, yday, weekday)[0]))
        elif k == "V":
            out.append("%02d" % _iso_week(year, yday, weekday)[1])
        elif k == "f":
            out.append("000000")
        else:
            out.append("%" + k)
    return "".join(out)


def _iso_weeks_in(year):
    # ISO 8601 years have 53 weeks when they end on a Thursday, or begin on one (the year before
    # ends on a Wednesday).
    def dec31(y):
        return (y + y // 4 - y // 100 + y // 400) % 7

    return 53 if dec31(year) == 4 or dec31(year - 1) == 3 else 52


def _iso_week(year, yday, weekday):
    # The ISO 8601 year and week of a day (weekday 0 is Monday): week 1 holds the first Thursday.
    week = (yday - weekday + 9) // 7
    if week < 1:
        return year - 1, _iso_weeks_in(year - 1)
    if week > _iso_weeks_in(year):
        return year + 1, 1
    return year, week


_WIDTHS = {"Y": 4, "y": 2, "m": 2, "d": 2, "e": 2, "H": 2, "I": 2, "M": 2, "S": 2, "j": 3, "f": 6}


def _prefix_name(text, pos, names):
    lowered = text[pos:].lower()
    best = None
    for index, name in enumerate(names):
        for candidate in (name.lower(), name[:3].lower()):
            if lowered.startswith(candidate) and (best is None or len(candidate) > best[1]):
                best = (index, len(candidate))
    return best


def strptime(string, format="%a %b %d %H:%M:%S %Y"):
    if not isinstance(string, str):
        raise TypeError("strptime() argument 0 must be str, not " + type(string).__name__)
    if not isinstance(format, str):
        raise TypeError("strptime() argument 1 must be str, not " + type(format).__name__)
    year, month, day, hour, minute, second = 1900, 1, 1, 0, 0, 0
    weekday = None
    yday = None
    pm = None
    pos = 0
    i = 0
    n = len(format)
    while i < n:
        c = format[i]
        if c == "%" and i + 1 < n:
            k = format[i + 1]
            i += 2
            if k in _WIDTHS:
                start = pos
                while pos < len(string) and pos - start < _WIDTHS[k] and string[pos].isdigit():
                    pos += 1
                if pos == start:
                    raise ValueError("time data %r does not match format (%%%s)" % (string, k))
                value = int(string[start:pos])
                if k == "Y":
                    year = value
                elif k == "y":
                    year = value + (2000 if value < 69 else 1900)
                elif k == "m":
                    month = value
                elif k in ("d", "e"):
                    day = value
                elif k in ("H", "I"):
                    hour = value
                elif k == "M":
                    minute = value
                elif k == "S":
                    second = value
                elif k == "j":
                    yday = value
            elif k == "p":
                if string[pos:pos + 2].lower() == "am":
                    pm = False
                elif string[pos:pos + 2].lower() == "pm":
                    pm = True
                else:
                    raise ValueError("time data %r does not match format" % (string,))
                pos += 2
            elif k in ("b", "h", "B"):
                found = _prefix_name(string, pos, _MONTHS)
                if found is None:
                    raise ValueError("time data %r does not match format" % (string,))
                month = found[0] + 1
                pos += found[1]
            elif k in ("a", "A"):
                found = _prefix_name(string, pos, _DAYS)
                if found is None:
                    raise ValueError("time data %r does not match format" % (string,))
                weekday = found[0]
                pos += found[1]
            elif k == "Z":
                if string[pos:pos + 3].upper() in ("UTC", "GMT"):
                    pos += 3
                else:
                    raise ValueError("time data %r does not match format" % (string,))
            elif k == "z":
                if pos < len(string) and string[pos] == "Z":
                    pos += 1
                elif pos < len(string) and string[pos] in "+-":
                    pos += 1
                    start = pos
                    while pos < len(string) and pos - start < 4 and string[pos].isdigit():
                        pos += 1
            elif k == "%":
                if string[pos:pos + 1] != "%":
                    raise ValueError("time data %r does not match format %r" % (string, format))
                pos += 1
            else:
                raise ValueError("'%s' is a bad directive in format '%s'" % (k, "%" + k))
        elif c.isspace():
            i += 1
            while pos < len(string) and string[pos].isspace():
                pos += 1
        else:
            if string[pos:pos + 1] != c:
                raise ValueError("time data %r does not match format %r" % (string, format))
            pos += 1
            i += 1
    if pos < len(string):
        raise ValueError("unconverted data remains: " + string[pos:])
    if not 1 <= month <= 12:
        raise ValueError("time data %r does not match format %r" % (string, format))
    if pm is not None:
        if pm and hour < 12:
            hour += 12
        elif not pm and hour == 12:
            hour = 0
    if yday is not None and "%m" not in format and "%d" not in format:
        month_day = _civil_from_days(_days_from_civil(year, 1, 1) + yday - 1)
        month, day = month_day[1], month_day[2]
    days = _days_from_civil(year, month, day)
    if weekday is None:
        weekday = (days + 3) % 7
    if yday is None:
        yday = _yday(year, month, day)
    return struct_time((year, month, day, hour, minute, second, weekday, yday, -1))
