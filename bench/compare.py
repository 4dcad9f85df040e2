#!/usr/bin/env python3
"""Runs authorize-redirect, nginx and h2o on the same CPUs, loads each with
wrk in interleaved rounds, measures memory per idle connection, start-up time
and resting memory, and writes bench/results.md and bench/results.png."""

import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = sys.argv[1]
SERVER_CPUS = os.environ.get("SERVER_CPUS", "0,1")
CLIENT_CPUS = os.environ.get("CLIENT_CPUS", "2-5")
DURATION = int(os.environ.get("DURATION", "10"))
ROUNDS = int(os.environ.get("ROUNDS", "3"))
IDLE_CONNECTIONS = int(os.environ.get("IDLE_CONNECTIONS", "10000"))
BINARY = os.path.join(ROOT, "build", "authorize-redirect")
CLIENT_ID = "0123456789abcdef0123456789abcdef"
LOCATION = ("https://accounts.spotify.com/authorize?response_type=code&client_id=" + CLIENT_ID +
            "&scope=user-top-read&redirect_uri=https://example.com/music/explore")
PORTS = {"authorize-redirect": 9753, "nginx": 9754, "h2o": 9755}
# One thread or worker per CPU of the set, as authorize-redirect does itself.
THREADS = int(subprocess.run(["taskset", "-c", SERVER_CPUS, "nproc"], capture_output=True, text=True).stdout)

ENV_FILE = f"""# Spotify application of the site
SPOTIFY_CLIENT_ID={CLIENT_ID}
SPOTIFY_CLIENT_SECRET='fedcba9876543210fedcba98'
export SITE_NAME="Explore music"
SITE_URL=https://example.com # public address
CALLBACK_URL=${{SITE_URL}}/music/explore
LOG_LEVEL=info
CACHE_DIR=/var/cache/explore
FEATURE_FLAGS="top-tracks,top-artists"
TIMEOUT_SECONDS=30
"""


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def prepare(scratch):
    os.makedirs(f"{scratch}/site/api")
    os.makedirs(f"{scratch}/site/music/explore")
    write(f"{scratch}/site/music/explore/.env", ENV_FILE)
    write(f"{scratch}/nginx.conf", f"""worker_processes {THREADS};
worker_cpu_affinity auto;
daemon off;
master_process on;
pid {scratch}/nginx.pid;
error_log {scratch}/nginx-error.log;
worker_rlimit_nofile 100000;
events {{ worker_connections 50000; }}
http {{
  access_log off;
  keepalive_requests 1000000000;
  keepalive_timeout 3600s;
  server {{
    listen {PORTS['nginx']} backlog=4096;
    location / {{ return 302 "{LOCATION}"; }}
  }}
}}
""")
    write(f"{scratch}/h2o.conf", f"""num-threads: {THREADS}
max-connections: 50000
http1-request-timeout: 3600
user: {os.environ.get('USER') or 'root'}
error-log: {scratch}/h2o-error.log
listen:
  port: {PORTS['h2o']}
hosts:
  default:
    paths:
      "/":
        mruby.handler: |
          Proc.new do |env|
            [302, {{"location" => "{LOCATION}"}}, []]
          end
""")


def command(name, scratch):
    pin = ["taskset", "-c", SERVER_CPUS]
    if name == "authorize-redirect":
        return pin + [BINARY], f"{scratch}/site/api"
    if name == "nginx":
        return pin + ["nginx", "-c", f"{scratch}/nginx.conf"], scratch
    return pin + ["h2o", "-c", f"{scratch}/h2o.conf"], scratch


def wait_listening(port, limit=10.0):
    deadline = time.perf_counter() + limit
    while time.perf_counter() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return True
        except OSError:
            time.sleep(0.0002)
    return False


def start(name, scratch):
    argv, cwd = command(name, scratch)
    env = dict(os.environ)
    env.pop("SPOTIFY_CLIENT_ID", None)
    started = time.perf_counter()
    proc = subprocess.Popen(argv, cwd=cwd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    if not wait_listening(PORTS[name]):
        raise SystemExit(f"{name} did not start")
    return proc, time.perf_counter() - started


def stop(proc):
    os.killpg(proc.pid, signal.SIGKILL)
    proc.wait()


def rss_kib(proc):
    """Resident memory of the server's processes (nginx: master and workers)."""
    pids = [str(proc.pid)] + subprocess.run(["pgrep", "-g", str(proc.pid)], capture_output=True,
                                            text=True).stdout.split()
    total = 0
    for pid in set(pids):
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def to_ms(text):
    value, unit = re.match(r"([\d.]+)(\w+)", text).groups()
    return float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]


def wrk(port, connections, seconds):
    out = subprocess.run(["taskset", "-c", CLIENT_CPUS, "wrk", "-t4", f"-c{connections}", f"-d{seconds}s",
                          "--latency", f"http://127.0.0.1:{port}/"], capture_output=True, text=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p50 = to_ms(re.search(r"^\s+50%\s+(\S+)", out, re.M).group(1))
    p99 = to_ms(re.search(r"^\s+99%\s+(\S+)", out, re.M).group(1))
    errors = re.search(r"Socket errors:.*", out)
    return {"rps": rps, "p50": p50, "p99": p99, "errors": errors.group(0) if errors else ""}


def idle_growth(proc, port, count):
    """RSS growth while `count` connections that each had one answer sit idle."""
    before = rss_kib(proc)
    held = []
    request = b"GET / HTTP/1.1\r\nHost: bench\r\n\r\n"
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(request)
        got = b""
        while b"\r\n\r\n" not in got:
            got += s.recv(4096)
        held.append(s)
    time.sleep(1.0)
    after = rss_kib(proc)
    for s in held:
        s.close()
    return (after - before) * 1024 / count


def version(name):
    if name == "authorize-redirect":
        commit = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], capture_output=True,
                                text=True).stdout.strip()
        return f"authorize-redirect at {commit}"
    argv = ["nginx", "-v"] if name == "nginx" else ["h2o", "--version"]
    out = subprocess.run(argv, capture_output=True, text=True)
    return (out.stdout + out.stderr).splitlines()[0]


def main():
    names = list(PORTS)
    scratch = tempfile.mkdtemp(prefix="bench-")
    prepare(scratch)
    runs = {(n, c): [] for n in names for c in (100, 1000)}
    startup = {n: [] for n in names}
    resting, idle = {}, {}
    try:
        for n in names:
            for _ in range(5):
                proc, took = start(n, scratch)
                startup[n].append(took * 1000)
                stop(proc)
        for n in names:
            proc, _ = start(n, scratch)
            socket.create_connection(("127.0.0.1", PORTS[n])).close()
            time.sleep(0.5)
            resting[n] = rss_kib(proc)
            idle[n] = idle_growth(proc, PORTS[n], IDLE_CONNECTIONS)
            stop(proc)
        procs = {n: start(n, scratch)[0] for n in names}
        for n in names:
            wrk(PORTS[n], 100, 2)
        for r in range(ROUNDS):
            for n in names:
                runs[(n, 100)].append(wrk(PORTS[n], 100, DURATION))
                print(f"round {r + 1} {n} c100: {runs[(n, 100)][-1]}", file=sys.stderr)
        for n in names:
            wrk(PORTS[n], 1000, 2)
            runs[(n, 1000)].append(wrk(PORTS[n], 1000, DURATION))
            print(f"{n} c1000: {runs[(n, 1000)][-1]}", file=sys.stderr)
        for p in procs.values():
            stop(p)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    report(names, runs, startup, resting, idle)


def report(names, runs, startup, resting, idle):
    med = lambda rs, k: statistics.median(r[k] for r in rs)
    lines = ["# Benchmark: authorize-redirect, nginx and h2o", "",
             f"Run {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())} by `bench/run` on a machine with "
             f"{os.cpu_count()} CPUs ({open('/proc/cpuinfo').read().split('model name')[1].split(':')[1].splitlines()[0].strip()}). "
             f"Servers on CPUs {SERVER_CPUS} with {THREADS} threads or workers each; wrk on CPUs {CLIENT_CPUS}.",
             "", "Versions: " + "; ".join(version(n) for n in names) + ".", "",
             "authorize-redirect reads and parses its 10-line environment file on every request; "
             "nginx (`return 302`) and h2o (an mruby handler) answer a fixed Location.", "",
             f"## Keep-alive load: `wrk -t4 -c100 -d{DURATION}s --latency`, {ROUNDS} interleaved rounds", "",
             "| round | server | requests/s | p50 ms | p99 ms | ours/server |", "|---|---|---|---|---|---|"]
    for r in range(ROUNDS):
        ours = runs[("authorize-redirect", 100)][r]["rps"]
        for n in names:
            x = runs[(n, 100)][r]
            lines.append(f"| {r + 1} | {n} | {x['rps']:.0f} | {x['p50']:.3f} | {x['p99']:.3f} | "
                         f"{ours / x['rps']:.2f} |")
    ours = med(runs[("authorize-redirect", 100)], "rps")
    for n in names:
        rs = runs[(n, 100)]
        lines.append(f"| median | {n} | {med(rs, 'rps'):.0f} | {med(rs, 'p50'):.3f} | {med(rs, 'p99'):.3f} | "
                     f"{ours / med(rs, 'rps'):.2f} |")
    lines += ["", f"## 1,000 connections: `wrk -t4 -c1000 -d{DURATION}s --latency`", "",
              "| server | requests/s | p50 ms | p99 ms | ours/server | errors |", "|---|---|---|---|---|---|"]
    ours1k = runs[("authorize-redirect", 1000)][0]["rps"]
    for n in names:
        x = runs[(n, 1000)][0]
        lines.append(f"| {n} | {x['rps']:.0f} | {x['p50']:.3f} | {x['p99']:.3f} | {ours1k / x['rps']:.2f} | "
                     f"{x['errors']} |")
    lines += ["", "## Memory and start-up", "",
              f"| server | bytes per idle keep-alive connection ({IDLE_CONNECTIONS} held) | RSS at rest KiB | "
              "start to listening ms (median of 5) |", "|---|---|---|---|"]
    for n in names:
        lines.append(f"| {n} | {idle[n]:.0f} | {resting[n]} | {statistics.median(startup[n]):.1f} |")
    lines += ["", "RSS for nginx is the sum over its master and workers. Start to listening is measured from "
              "spawning the process to the first accepted connection, polling every 0.2 ms.", "",
              "![throughput and p99](results.png)", ""]
    with open(os.path.join(ROOT, "bench", "results.md"), "w") as f:
        f.write("\n".join(lines))
    chart(names, runs)
    print("\n".join(lines))


def chart(names, runs):
    data = os.path.join(tempfile.gettempdir(), "bench-chart.dat")
    med = lambda rs, k: statistics.median(r[k] for r in rs)
    with open(data, "w") as f:
        for n in names:
            f.write(f"{n} {med(runs[(n, 100)], 'rps'):.0f} {runs[(n, 1000)][0]['rps']:.0f} "
                    f"{med(runs[(n, 100)], 'p99'):.3f} {runs[(n, 1000)][0]['p99']:.3f}\n")
    script = f"""set terminal pngcairo size 1000,420 noenhanced
set output '{os.path.join(ROOT, "bench", "results.png")}'
set multiplot layout 1,2
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set grid ytics
set key below
set yrange [0:*]
set title 'Throughput (requests/s, CPUs {SERVER_CPUS})'
plot '{data}' using 2:xtic(1) title '100 connections', '' using 3 title '1000 connections'
set title 'p99 latency (ms)'
plot '{data}' using 4:xtic(1) title '100 connections', '' using 5 title '1000 connections'
unset multiplot
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)


if __name__ == "__main__":
    main()
