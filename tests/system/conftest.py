"""A failed test's report ends with the last lines of the log of each controller it used (those
still running and those started for it), so a failure seen once on a busy machine says what the
program did."""

import os

import pytest

import tvsys

# TV_LOG_LINES asks for more (or the whole log) when a failure needs it.
LOG_LINES = int(os.environ.get("TV_LOG_LINES", "200"))


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_setup(item):
    item.tv_first_controller = len(tvsys.Controller.started)
    yield


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if not report.failed:
        return
    first = getattr(item, "tv_first_controller", 0)
    for n, c in enumerate(tvsys.Controller.started):
        if n >= first or c.proc.poll() is None:
            report.sections.append(("torvane_main log %d, last %d lines" % (n, LOG_LINES),
                                    "\n".join(list(c.log)[-LOG_LINES:])))
