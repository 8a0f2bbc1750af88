"""The Windows release program and its installer build the same, byte for byte, twice: the
second time from a copy of the tree in another folder, under another umask, user name and time
zone (scripts/check-reproducible.sh win names what differs)."""

import subprocess
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]


def test_release_program_and_installer_build_the_same_twice():
    done = subprocess.run(["bash", str(REPO / "scripts" / "check-reproducible.sh"), "win"],
                          cwd=REPO, capture_output=True, text=True, timeout=3600)
    print(done.stdout)
    assert done.returncode == 0, done.stdout + done.stderr[-3000:]
    assert "same" in done.stdout and "DIFFERS" not in done.stdout
