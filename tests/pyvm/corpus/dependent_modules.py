#### datetime_now_and_today
import datetime
now = datetime.datetime.now()
today = datetime.date.today()
utc = datetime.datetime.now(datetime.timezone.utc)
print(type(now).__name__, type(today).__name__, now.tzinfo, utc.tzinfo)
print(now.year >= 2000, 1 <= today.month <= 12, abs((now - datetime.datetime.now()).total_seconds()) < 60)
print(utc.utcoffset(), abs((utc - datetime.datetime.now(datetime.timezone.utc)).total_seconds()) < 60)
print(isinstance(now.isoformat(), str), len(today.isoformat()), today.isoformat()[4], today.isoformat()[7])
#### logging_asctime
import io, logging
stream = io.StringIO()
logger = logging.getLogger("clocked")
handler = logging.StreamHandler(stream)
handler.setFormatter(logging.Formatter("%(asctime)s|%(levelname)s|%(message)s"))
logger.addHandler(handler)
logger.setLevel(logging.INFO)
logger.info("hello %s", "there")
when, level, message = stream.getvalue().rstrip("\n").split("|")
print(len(when), when[4], when[7], when[10], when[13], when[16], when[19], level, message)
handler.setFormatter(logging.Formatter("%(asctime)s %(message)s", datefmt="%Y/%m/%d"))
logger.warning("dated")
line = stream.getvalue().splitlines()[1]
print(len(line.split()[0]), line.split()[0][4], line.split()[1])
#### uuid_random_and_named
import uuid
a, b = uuid.uuid4(), uuid.uuid4()
print(a.version, b.version, a.variant == uuid.RFC_4122, a != b, len(str(a)), len(a.hex), len(a.bytes))
print(str(a)[14], str(a)[8], str(a)[13], uuid.UUID(str(a)) == a)
print(uuid.uuid3(uuid.NAMESPACE_DNS, "example.org"))
print(uuid.uuid5(uuid.NAMESPACE_DNS, "example.org"))
print(uuid.uuid5(uuid.NAMESPACE_URL, "https://example.org/x").version, uuid.uuid3(uuid.NAMESPACE_OID, "1.2").version)
#### codecs_open_and_file_logging
import codecs, logging
with codecs.open("c.txt", "w", encoding="utf-8") as f:
    f.write("caf\u00e9\nna\u00efve\n")
with codecs.open("c.txt", "r", encoding="utf-8") as f:
    print(f.read().split("\n"))
print(open("c.txt", "rb").read())
with codecs.open("c1.txt", "w", encoding="latin-1") as f:
    f.write("d\u00e9j\u00e0")
print(open("c1.txt", "rb").read(), codecs.open("c1.txt", encoding="latin-1").read())
logger = logging.getLogger("filed")
handler = logging.FileHandler("app.log")
handler.setFormatter(logging.Formatter("%(name)s:%(levelname)s:%(message)s"))
logger.addHandler(handler)
logger.setLevel(logging.DEBUG)
logger.debug("one")
logger.error("two %d", 2)
handler.close()
logger.removeHandler(handler)
print(open("app.log").read().splitlines())
