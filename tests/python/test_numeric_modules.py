"""The numeric, functional and binary-data modules end to end: the digests and the compressed
streams agree with the host's own and with the machine's commands, and a program's native
charges are all given back when it ends."""
import hashlib
import json
import zlib

from conftest import as_dict, run


def python(env, source):
    text, out, err = env.run_python(source, [], b"")
    return as_dict(json.loads(text, object_pairs_hook=lambda pairs: pairs)), out, err


def test_digests_match_the_host_and_the_commands(env):
    data = bytes(range(256)) * 300
    source = (
        "import hashlib\n"
        f"data = bytes(range(256)) * 300\n"
        "for name in ('md5', 'sha1', 'sha256', 'sha512'):\n"
        "    print(hashlib.new(name, data).hexdigest())\n"
    )
    md, out, err = python(env, source)
    assert err == b""
    assert out.decode().split() == [hashlib.new(n, data).hexdigest() for n in ("md5", "sha1", "sha256", "sha512")]
    _, out, _ = run(env, "printf abc | sha256sum; python3 -c 'import hashlib; print(hashlib.sha256(b\"abc\").hexdigest())'")
    lines = out.decode().split("\n")
    assert lines[0].split()[0] == lines[1] == hashlib.sha256(b"abc").hexdigest()


def test_zlib_streams_are_the_hosts_format(env):
    md, out, err = python(env, "import zlib\nprint(zlib.compress(b'tarnwick ' * 40, 9).hex())\n"
                               f"print(zlib.decompress(bytes.fromhex('{zlib.compress(b'host data ' * 30).hex()}')))\n"
                               "print(zlib.crc32(b'The quick brown fox'))\n")
    lines = out.decode().splitlines()
    assert zlib.decompress(bytes.fromhex(lines[0])) == b"tarnwick " * 40
    assert lines[1] == repr(b"host data " * 30)
    assert int(lines[2]) == zlib.crc32(b"The quick brown fox")


def test_zlib_deflate_data_reads_back_through_the_machines_gzip(env):
    # A zlib stream's deflate body framed as a gzip member (header, body, CRC-32, length).
    script = r"""printf "$(python3 -c '
import zlib, struct
data = b"hello from python " * 50
z = zlib.compress(data, 9)
gz = b"\x1f\x8b\x08\x00" + bytes(4) + b"\x00\x03" + z[2:-4] + struct.pack("<II", zlib.crc32(data), len(data))
print("".join("\\x%02x" % b for b in gz))
')" > /tmp/p.gz
gunzip -c /tmp/p.gz | wc -c
printf 'abc' | gzip -c | python3 -c '
import sys, zlib
gz = sys.stdin.buffer.read()
print(int.from_bytes(gz[-8:-4], "little") == zlib.crc32(b"abc"))'
"""
    _, out, err = run(env, script)
    assert out.split() == [b"900", b"True"], err


def test_native_charges_are_given_back(env):
    # The memory the natives charge during a call (results, pools, the 4 MiB of a decompression)
    # is all returned when the program ends.
    source = (
        "import math, itertools, _functools, struct, zlib, _hashlib, copy, bisect\n"
        "print(math.factorial(2000) % 97, len(list(itertools.product(range(30), repeat=3))))\n"
        "print(len(zlib.decompress(zlib.compress(bytes(100000)))), _hashlib.hexdigest('sha256', bytes(10**5))[:8])\n"
        "print(struct.unpack('<4i', struct.pack('<4i', 1, 2, 3, 4)), math.comb(500, 200) % 7, math.isqrt(10**400) % 10)\n"
        "print(_functools.reduce(lambda a, b: a + b, range(1000)), copy.deepcopy([[1], {2: 3}]), list(itertools.permutations('abcd'))[-1])\n"
    )
    md, out, err = python(env, source)
    assert err == b""
    assert out.splitlines()[0] == b"0 27000"
    assert md["outcome"]["exit_status"] == 0
    assert md["outcome"]["usage"]["memory_current"] == 0
