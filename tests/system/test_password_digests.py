"""Password digests through the running controller: new passwords are stored salted and slow,
two users with one password get different digests, an old unsalted digest is still accepted and
replaced at the next successful login, wrong passwords stay refused in both forms, and the
application motor keeps its seconds while a slow digest is checked.

The digests are checked here with Python's own PBKDF2 and the old form is made from its
description, not with the controller's code."""

import hashlib
import os
import re
import sqlite3
import time

import pytest

import tvsys

SECRETS = "usr/local/etc/torvane/secrets.conf"
PBANK = "usr/local/var/pbank.sqlite3"
SALTED = re.compile(r"\$pbkdf2-sha512\$([1-9]\d*)\$([0-9A-F]{32})\$([0-9A-F]{64})")
ADDRESS = "192.168.7.31"


@pytest.fixture(scope="module")
def bench():
    yield from tvsys.serve(tvsys.Bench)


def settings(root):
    out = {}
    with open(os.path.join(root, SECRETS)) as f:
        for line in f:
            key, eq, value = line.partition("=")
            if eq and not key.strip().startswith("#"):
                out[key.strip()] = value.strip()
    return out


def legacy_digest(root, password):
    """The old digest: 128 pattern bytes from the installation's seed, modulus and offset (each
    byte the previous one plus its position, modulo the modulus, plus the offset), the password's
    first 64 characters over the even positions, SHA-512 in upper-case hex."""
    s = settings(root)
    seed, modulus, offset = (int(s[k], 0) for k in
                             ("password_salt_seed", "password_salt_modulus", "password_salt_offset"))
    pattern, prev = bytearray(128), seed
    for k in range(128):
        prev = ((prev + k) % modulus + offset) & 0xFF
        pattern[k] = prev
    for j, ch in enumerate(password.encode()[:64]):
        pattern[2 * j] = ch
    return hashlib.sha512(bytes(pattern)).hexdigest().upper()


def salted(password, iterations, salt=b"0123456789abcdef"):
    key = hashlib.pbkdf2_hmac("sha512", password.encode(), salt, iterations, 32)
    return "$pbkdf2-sha512$%d$%s$%s" % (iterations, salt.hex().upper(), key.hex().upper())


def holds(digest, password):
    m = SALTED.fullmatch(digest or "")
    return bool(m) and salted(password, int(m[1]), bytes.fromhex(m[2])) == digest


def stored(b, name):
    (row,) = tvsys.query_db(b.root, PBANK, "SELECT PassHash FROM USER WHERE Name = '%s'" % name)
    return row[0]


def login(b, name, password):
    return b.c.request(3, tvsys.login_body(name, password, ADDRESS)).status


def test_salted_digests_and_the_replacement_of_an_old_one(bench):
    b = bench
    # The description of the old form matches the installation's factory digests.
    assert legacy_digest(b.root, "tv-config") == settings(b.root)["factory_digest_config"]
    for name in ("anna", "bert"):
        assert b.codes('{NEW USER{Name="%s";Pass="same-pass";Permission=50;AccessLevel=50;}}' % name) == [0]
    anna, bert = stored(b, "anna"), stored(b, "bert")
    assert anna != bert and holds(anna, "same-pass") and holds(bert, "same-pass"), (anna, bert)
    # Nothing set in the settings file: the default cost.
    assert "password_hash_iterations" not in settings(b.root)
    assert SALTED.fullmatch(anna)[1] == "100000"

    # anna's row as an older installation left it.
    old = legacy_digest(b.root, "same-pass")
    b.c.stop()
    with sqlite3.connect(os.path.join(b.root, PBANK)) as con:
        con.execute("UPDATE USER SET PassHash = ? WHERE Name = 'anna'", (old,))
    con.close()
    b.start()
    assert login(b, "anna", "other-pass") == 401
    assert stored(b, "anna") == old
    assert login(b, "anna", "same-pass") == 200
    upgraded = stored(b, "anna")
    assert holds(upgraded, "same-pass"), upgraded
    assert login(b, "anna", "same-pass") == 200
    assert login(b, "anna", "other-pass") == 401
    assert login(b, "bert", "other-pass") == 401
    assert stored(b, "anna") == upgraded
    # A built-in user on its factory password keeps the factory digest (it is still to be changed).
    assert login(b, "operator", "tv-operator") == 200
    assert stored(b, "operator") == settings(b.root)["factory_digest_operator"]


def test_a_slow_check_leaves_the_motor_its_seconds(bench):
    """A digest whose check takes seconds: the motor's ticks go on while the login waits for it."""
    b = bench
    assert b.codes('{NEW USER{Name="carla";Pass="slow-pass-1";Permission=25;AccessLevel=50;}}') == [0]
    started = time.monotonic()
    assert login(b, "carla", "slow-pass-1") == 200
    per_default = max(time.monotonic() - started, 1e-3)
    # A digest that takes this build about four seconds, within the bound the controller accepts.
    iterations = min(10000000, int(int(SALTED.fullmatch(stored(b, "carla"))[1]) * 4 / per_default))
    b.c.stop()
    with sqlite3.connect(os.path.join(b.root, PBANK)) as con:
        con.execute("UPDATE USER SET PassHash = ? WHERE Name = 'carla'", (salted("slow-pass-2", iterations),))
    con.close()
    b.start()
    tvsys.wait_until(lambda: b.c.tick_before(time.monotonic()) > 0, 30, "the first tick")
    sent = time.monotonic()
    assert login(b, "carla", "slow-pass-2") == 200
    answered = time.monotonic()
    ticks = [line for t, line in zip(list(b.c.log_times), list(b.c.log))
             if sent < t < answered and re.search(r"Tick \d+$", line)]
    assert len(ticks) >= 2, (iterations, answered - sent, ticks)
