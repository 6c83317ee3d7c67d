"""A program's wall clock under the test's control (libfaketime), its monotonic clock left real."""

import os
import re
import time

from .common import wait_until


class FakeClock:
    """The wall clock of a program started through wrap(): libfaketime shifts CLOCK_REALTIME by an
    offset read from a file on every call, and leaves the monotonic clock (ticks, time-outs) real.
    set_local() moves the program's clock to a local time of tz; the clock runs on from there."""

    LIB = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1"

    def __init__(self, root, tz="Europe/Stockholm"):
        self.tz = tz
        self.path = os.path.join(root, "faketime.rc")
        self.offset = 0
        self._write()

    def _write(self):
        tmp = self.path + ".tmp"
        with open(tmp, "w") as f:
            f.write("%+.6f\n" % self.offset)
        os.replace(tmp, self.path)

    def wrap(self):
        return ["env", "LD_PRELOAD=" + self.LIB, "FAKETIME_TIMESTAMP_FILE=" + self.path, "FAKETIME_NO_CACHE=1",
                "FAKETIME_DONT_FAKE_MONOTONIC=1", "TZ=" + self.tz,
                "ASAN_OPTIONS=" + ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))]

    def epoch(self, *local):
        """Seconds since the epoch of a local time (year, month, day, hour, minute, second) in tz."""
        import datetime
        import zoneinfo
        return datetime.datetime(*local, tzinfo=zoneinfo.ZoneInfo(self.tz)).timestamp()

    def align(self, controller):
        """Shifts the program's wall clock by a fraction of a second so that its ticks (one a
        second on the monotonic clock) fall in the middle of its wall-clock seconds: a tick held up
        by less than half a second still sees the second it was meant for."""
        skew = time.time() - time.monotonic()

        def logged():
            return [(t, int(m.group(1))) for t, line in zip(list(controller.log_times), list(controller.log))
                    for m in [re.search(r"Tick (\d+)$", line)] if m]
        # The tick generator keeps the phase it started with, so any logged tick will do.
        wait_until(logged, 60, "a logged tick")
        ticks = logged()
        # A line arrives after its tick, so the earliest arrival bounds the ticks' phase best.
        base = min(t + skew - n for t, n in ticks)
        self.phase = (0.5 - base) % 1.0
        self.offset = round(self.offset - self.phase) + self.phase
        self._write()

    def set_local(self, *local):
        phase = getattr(self, "phase", 0.0)
        self.offset = round(self.epoch(*local) - time.time() - phase) + phase
        self._write()

    def shift(self, seconds):
        self.offset += seconds
        self._write()

    def now(self):
        """The program's wall clock now."""
        return time.time() + self.offset
