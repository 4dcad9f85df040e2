#!/usr/bin/env python3
"""Every authorize_redirect_* series the alerting rules name, in their
expressions and in the annotations an operator reads, is one the service
exposes: the real binary, started in a scratch site layout with its metrics
on, scraped after one request. A rule on a name the service lacks, or on a
label value it never gives, never fires, and nothing else would tell.
Usage: alert_series_test.py BINARY RULES_FILE
Exit 77 (skipped) without python3-yaml."""

import http.client
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from ports import wait_port  # noqa: E402

try:
    import yaml
except ImportError:
    yaml = None

# The binary runs in the scratch layout: a path relative to here would miss.
BINARY, RULES = os.path.abspath(sys.argv[1]), sys.argv[2]
PORT, METRICS_PORT = 9753, 9754
# Labels Prometheus gives every series of a target; the page has none.
TARGET_LABELS = {"job", "instance"}

NAME = r"authorize_redirect_[A-Za-z0-9_:]*"
SELECTOR = re.compile(rf"\b({NAME})(?:\s*\{{([^}}]*)\}})?")
EQUAL_MATCHER = re.compile(r'([A-Za-z_][A-Za-z0-9_]*)\s*=\s*"((?:[^"\\]|\\.)*)"')
SAMPLE = re.compile(r"^([A-Za-z_:][A-Za-z0-9_:]*)(?:\{(.*)\})? \S+$")
LABEL = re.compile(r'([A-Za-z_][A-Za-z0-9_]*)="((?:[^"\\]|\\.)*)"')


def used_by_rules():
    """(name, {label: value} its selector asks for, alert) for each
    authorize_redirect_* name in an expression or an annotation."""
    with open(RULES) as f:
        groups = yaml.safe_load(f)["groups"]
    used = []
    for group in groups:
        for rule in group["rules"]:
            alert = rule.get("alert") or rule.get("record")
            # In an annotation a selector is prose ({cause}), never a matcher.
            texts = [(rule["expr"], True)] + [(t, False) for t in rule.get("annotations", {}).values()]
            for text, is_expr in texts:
                for name, matchers in SELECTOR.findall(str(text)):
                    wanted = dict(EQUAL_MATCHER.findall(matchers)) if is_expr else {}
                    used.append((name, {k: v for k, v in wanted.items() if k not in TARGET_LABELS}, alert))
    return used


def exposed(page):
    """Each sample's name and labels."""
    samples = []
    for line in page.splitlines():
        if not line or line.startswith("#"):
            continue
        match = SAMPLE.match(line)
        if match is None:
            sys.exit(f"FAIL: a line of the page not understood: {line!r}")
        samples.append((match.group(1), dict(LABEL.findall(match.group(2) or ""))))
    return samples


def get(port, path):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.request("GET", path)
    response = conn.getresponse()
    body = response.read().decode()
    conn.close()
    return response.status, body


def scrape():
    """The page of the service after one request, which loads the file."""
    scratch = tempfile.mkdtemp(prefix="alert-series-")
    try:
        os.makedirs(f"{scratch}/api")
        os.makedirs(f"{scratch}/music/explore")
        with open(f"{scratch}/music/explore/.env", "w") as f:
            f.write('SPOTIFY_CLIENT_ID="alerts"\n')
        env = {k: v for k, v in os.environ.items()
               if k not in ("SPOTIFY_CLIENT_ID", "LISTEN_FDS", "LISTEN_PID", "LISTEN_FDNAMES")}
        env["AUTHORIZE_REDIRECT_METRICS"] = f"127.0.0.1:{METRICS_PORT}"
        server = subprocess.Popen([BINARY], cwd=f"{scratch}/api", env=env)
        try:
            wait_port(PORT, server)
            wait_port(METRICS_PORT, server)
            status, _ = get(PORT, "/")
            if status != 302:
                sys.exit(f"FAIL: the service answered {status}, not 302")
            status, page = get(METRICS_PORT, "/metrics")
            if status != 200:
                sys.exit(f"FAIL: /metrics answered {status}")
            return page
        finally:
            server.kill()
            server.wait()
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def main():
    if yaml is None:
        print("python3-yaml is not installed", file=sys.stderr)
        sys.exit(77)
    used = used_by_rules()
    if not used:
        sys.exit(f"FAIL: no authorize_redirect_* series found in {RULES}")
    samples = exposed(scrape())
    missing = []
    for name, wanted, alert in used:
        if not any(n == name and wanted.items() <= labels.items() for n, labels in samples):
            shown = name + ("{" + ",".join(f'{k}="{v}"' for k, v in sorted(wanted.items())) + "}" if wanted else "")
            if (shown, alert) not in missing:
                missing.append((shown, alert))
    for shown, alert in missing:
        print(f"FAIL: {alert} uses {shown}, which the service does not expose", file=sys.stderr)
    sys.exit(1 if missing else 0)


if __name__ == "__main__":
    main()
