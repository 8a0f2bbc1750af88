#!/usr/bin/python3
"""Used by run.sh without a display: waits until the main window shows the stand-in's sign-in
page (or at least the start page), saves a screenshot of it, and closes the shell."""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from control import ControlClient, ControlError, wait_until  # noqa: E402

SIGN_IN = "https://app.lumora.test/login"
START = "lumora://localhost/index.html"


def main(socket_path, shot):
    client = ControlClient(socket_path, connect_timeout=60)
    try:
        try:
            client.wait_for_url(SIGN_IN, timeout=30)
        except TimeoutError:
            client.wait_for_url(START, timeout=5)  # the start page at least
        client.wait_for_load(timeout=20)
        time.sleep(1.0)  # let the page paint its fonts and styles
        try:
            client.screenshot(shot)
        except ControlError:
            subprocess.run(["import", "-window", "root", shot], check=True, timeout=30)
        wait_until(lambda: os.path.exists(shot), 10, what="the screenshot file")
        print("main window: %s" % client.url())
    finally:
        try:
            client.close_window("main")
        except ControlError:
            pass
        client.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
