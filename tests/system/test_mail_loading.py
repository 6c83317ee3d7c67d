"""Start-up ends cleanly when the mail library is missing or lacks one of its functions."""

import os
import shutil
import subprocess
import tempfile

import pytest

from tvsys import BIN, DEVROOT


@pytest.fixture
def layout():
    """A copy of the program whose library folder ($ORIGIN/../lib) the test controls."""
    with tempfile.TemporaryDirectory(prefix="tv.", dir="/tmp") as top:
        root = os.path.join(top, "r")
        subprocess.run([DEVROOT, root], check=True, stdout=subprocess.DEVNULL)
        os.makedirs(os.path.join(top, "bin"))
        os.makedirs(os.path.join(top, "lib"))
        shutil.copy2(os.path.join(BIN, "torvane_main"), os.path.join(top, "bin"))
        yield top, root


def start(top, root):
    env = dict(os.environ, TORVANE_ROOT=root, TORVANE_RT="0", TORVANE_LOG_STDOUT="1")
    return subprocess.run([os.path.join(top, "bin", "torvane_main")], env=env, capture_output=True, text=True,
                          timeout=60)


def test_missing_library(layout):
    top, root = layout
    r = start(top, root)
    assert r.returncode == 1
    assert "Could not open lib 'libtorvane_mail.so'" in r.stdout
    assert "mqueue_api_init() returned error -1." in r.stdout


def test_library_without_a_function(layout):
    top, root = layout
    lib_dir = os.path.join(os.path.dirname(BIN), "lib")
    shutil.copy2(os.path.join(lib_dir, "libmail_incomplete.so"), os.path.join(top, "lib", "libtorvane_mail.so"))
    r = start(top, root)
    assert r.returncode == 1
    assert "Could not find function 'expand_tilde'" in r.stdout
    assert "mqueue_api_init() returned error -6." in r.stdout
