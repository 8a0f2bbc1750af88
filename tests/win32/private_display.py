"""A private Xvfb display for the tests that run the exe under wine (wine needs a display to make
even a message-only window)."""

import contextlib
import shutil
import subprocess
import time
from pathlib import Path

import pytest


@contextlib.contextmanager
def private_display(numbers):
    """Xvfb on the first free display number of `numbers`, 1280x1024 like the lane's; yields
    its name (":N")."""
    if not shutil.which("Xvfb"):
        pytest.skip("Xvfb is not installed")
    for n in numbers:
        if not Path("/tmp/.X11-unix/X%d" % n).exists() and not Path("/tmp/.X%d-lock" % n).exists():
            break
    proc = subprocess.Popen(["Xvfb", ":%d" % n, "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 10
        while not Path("/tmp/.X11-unix/X%d" % n).exists():
            assert proc.poll() is None and time.monotonic() < deadline, "Xvfb did not start"
            time.sleep(0.05)
        yield ":%d" % n
    finally:
        proc.terminate()
        proc.wait(timeout=10)
