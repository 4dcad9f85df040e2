"""What the container tests share: their report of checks, the skip, and
how a test reaches into a container's network namespace from outside."""

import re
import subprocess
import sys
import time

SKIPPED = 77

failures = []


def check(what, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + what + (f": {detail}" if detail and not ok else ""))
    if not ok:
        failures.append(what)


def skip(why):
    print(f"skipped: {why}")
    sys.exit(SKIPPED)


def run(*command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, **kwargs)


def listening(pid, port):
    """Whether the network namespace of process pid has port listening."""
    for table in ("tcp", "tcp6"):
        try:
            with open(f"/proc/{pid}/net/{table}") as f:
                for line in f.readlines()[1:]:
                    local, state = line.split()[1], line.split()[3]
                    if int(local.split(":")[1], 16) == port and state == "0A":
                        return True
        except OSError:
            pass
    return False


def wait_listening(pid_of, port, seconds=30):
    """Whether port comes to listen within seconds in the namespace of the
    process pid_of() names (asked again each time: a container may not have
    its process yet)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if listening(pid_of(), port):
            return True
        time.sleep(0.05)
    return False


def get(pid, port, host=()):
    """One request from inside the network namespace of process pid:
    (status, Location); host is what runs nsenter there (a rootless
    runtime's processes belong to another user namespace)."""
    result = run(*host, "nsenter", "--target", str(pid), "--net", "curl", "--silent", "--max-time", "5",
                 "--output", "/dev/null", "--dump-header", "-", f"http://127.0.0.1:{port}/")
    status = re.match(r"HTTP/1\.1 (\d+)", result.stdout)
    location = re.search(r"^Location: (.*?)\r?$", result.stdout, re.M)
    return (int(status.group(1)) if status else None, location.group(1) if location else "")


def client_id(location):
    found = re.search(r"[?&]client_id=([^&]*)", location)
    return found.group(1) if found else None


def ask(pid, port, path, host=()):
    """What an HTTP probe gets from inside the network namespace of process
    pid: (status, body), status None when nothing answers within 5 s."""
    result = run(*host, "nsenter", "--target", str(pid), "--net", "curl", "--silent", "--max-time", "5",
                 "--write-out", "\n%{http_code}", f"http://127.0.0.1:{port}{path}")
    body, _, code = result.stdout.rpartition("\n")
    return (int(code) if code.isdigit() and code != "000" else None, body)
