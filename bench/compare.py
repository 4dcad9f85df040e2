#!/usr/bin/env python3
"""Runs authorize-redirect (with its io_uring loop and with its epoll loop),
nginx, h2o and nginx with Lua doing the same job on the same CPUs, loads each
with wrk in interleaved rounds at 100 and 1,000 connections, measures memory
per idle connection, start-up time, resting memory and the cost of one
request (CPU time, system calls, the hottest functions), and writes
bench/results.md and bench/results.png."""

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
BINARIES = {"authorize-redirect": os.path.join(ROOT, "build", "authorize-redirect"),
            "authorize-redirect-epoll": os.path.join(ROOT, "build", "authorize-redirect-epoll")}
CLIENT_ID = "0123456789abcdef0123456789abcdef"
LOCATION = ("https://accounts.spotify.com/authorize?response_type=code&client_id=" + CLIENT_ID +
            "&scope=user-top-read&redirect_uri=https://example.com/music/explore")
PORTS = {"authorize-redirect": 9753, "authorize-redirect-epoll": 9753, "nginx": 9754, "h2o": 9755,
         "nginx-lua": 9756}
OURS = "authorize-redirect"
PEERS = ["authorize-redirect-epoll", "nginx", "h2o", "nginx-lua"]
NAMES = [OURS] + PEERS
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


def nginx_conf(scratch, name, location):
    """An nginx configuration serving `location` for / on the port of `name`."""
    return f"""worker_processes {THREADS};
worker_cpu_affinity auto;
daemon off;
master_process on;
pid {scratch}/{name}.pid;
error_log {scratch}/{name}-error.log;
worker_rlimit_nofile 100000;
events {{ worker_connections 50000; }}
http {{
  access_log off;
  keepalive_requests 1000000000;
  keepalive_timeout 3600s;
  server {{
    listen {PORTS[name]} backlog=4096;
    location / {{
      {location}
    }}
  }}
}}
"""


def prepare(scratch):
    os.makedirs(f"{scratch}/site/api")
    os.makedirs(f"{scratch}/site/music/explore")
    write(f"{scratch}/site/music/explore/.env", ENV_FILE)
    write(f"{scratch}/nginx.conf", nginx_conf(scratch, "nginx", f'return 302 "{LOCATION}";'))
    # The same job as authorize-redirect in Lua: read the file on every
    # request, take the client ID with a pattern, answer 302.
    before, after = LOCATION.split(CLIENT_ID)
    lua = f"""content_by_lua_block {{
        local f = io.open("../music/explore/.env", "rb")
        if not f then return ngx.exit(500) end
        local text = f:read("*a")
        f:close()
        local id = string.match(text, "SPOTIFY_CLIENT_ID=([^\\n]*)") or ""
        return ngx.redirect("{before}" .. id .. "{after}", 302)
      }}"""
    modules = ("load_module /usr/share/nginx/modules/ndk_http_module.so;\n"
               "load_module /usr/share/nginx/modules/ngx_http_lua_module.so;\n")
    write(f"{scratch}/nginx-lua.conf", modules + nginx_conf(scratch, "nginx-lua", lua))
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
        redirect:
          url: "{LOCATION}"
          status: 302
""")


def command(name, scratch):
    pin = ["taskset", "-c", SERVER_CPUS]
    if name in BINARIES:
        return pin + [BINARIES[name]], f"{scratch}/site/api"
    if name == "nginx":
        return pin + ["nginx", "-c", f"{scratch}/nginx.conf"], scratch
    if name == "nginx-lua":
        # Its Lua opens ../music/explore/.env from the working directory.
        return pin + ["nginx", "-c", f"{scratch}/nginx-lua.conf"], f"{scratch}/site/api"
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


def port_taken(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
        return True
    except OSError:
        return False


def start(name, scratch):
    # A server left over from elsewhere would be measured in place of this
    # one; one just stopped may take a moment to let go of the port.
    deadline = time.perf_counter() + 5.0
    while port_taken(PORTS[name]):
        if time.perf_counter() > deadline:
            raise SystemExit(f"port {PORTS[name]} is taken before {name} starts")
        time.sleep(0.05)
    argv, cwd = command(name, scratch)
    # The small environment a service manager gives its services, not this
    # shell's: authorize-redirect looks through it on every request.
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8", "HOME": "/"}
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
    if name == "authorize-redirect-epoll" or name == "nginx-lua":
        return None
    if name == "authorize-redirect":
        commit = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], capture_output=True,
                                text=True).stdout.strip()
        return f"authorize-redirect at {commit}"
    argv = ["nginx", "-v"] if name == "nginx" else ["h2o", "--version"]
    out = subprocess.run(argv, capture_output=True, text=True)
    return (out.stdout + out.stderr).splitlines()[0]


def cpu_seconds(proc):
    """User and kernel CPU seconds of the server's processes so far."""
    pids = [str(proc.pid)] + subprocess.run(["pgrep", "-g", str(proc.pid)], capture_output=True,
                                            text=True).stdout.split()
    user = kernel = 0.0
    tick = os.sysconf("SC_CLK_TCK")
    for pid in set(pids):
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            user += int(fields[11]) / tick
            kernel += int(fields[12]) / tick
        except OSError:
            pass
    return user, kernel


def requests_done(out):
    return int(re.search(r"(\d+) requests in", out).group(1))


def wrk_raw(port, connections, seconds):
    return subprocess.run(["taskset", "-c", CLIENT_CPUS, "wrk", "-t4", f"-c{connections}", f"-d{seconds}s",
                           f"http://127.0.0.1:{port}/"], capture_output=True, text=True).stdout


def request_cost(proc, port):
    """CPU time per request under c100 load, and system calls per request
    counted by strace over a shorter run."""
    user0, kernel0 = cpu_seconds(proc)
    done = requests_done(wrk_raw(port, 100, 5))
    user1, kernel1 = cpu_seconds(proc)
    cost = {"user": (user1 - user0) / done * 1e6, "kernel": (kernel1 - kernel0) / done * 1e6, "calls": None,
            "top": ""}
    if shutil.which("strace"):
        pids = [str(proc.pid)] + subprocess.run(["pgrep", "-g", str(proc.pid)], capture_output=True,
                                                text=True).stdout.split()
        trace = tempfile.mktemp(prefix="bench-strace-")
        argv = ["strace", "-c", "-f", "-o", trace] + [a for pid in set(pids) for a in ("-p", pid)]
        tracer = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1.0)
        done = requests_done(wrk_raw(port, 100, 3))
        tracer.send_signal(signal.SIGINT)
        tracer.wait()
        with open(trace) as f:
            text = f.read()
        os.unlink(trace)
        total = re.search(r"^-+.*\n\s*100\.00\s+\S+\s+\S+\s+(\d+)", text, re.M)
        rows = re.findall(r"^\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)$", text, re.M)
        if total:
            cost["calls"] = int(total.group(1)) / done
            cost["which"] = ", ".join(f"{name} {int(n) / done:.2f}" for n, name in rows if int(n) / done >= 0.01)
    return cost


def profile(proc, port):
    """The hottest functions of the server under c100 load, from perf."""
    if not shutil.which("perf"):
        return ""
    data = tempfile.mktemp(prefix="bench-perf-")
    load = subprocess.Popen(["taskset", "-c", CLIENT_CPUS, "wrk", "-t4", "-c100", "-d6s",
                             f"http://127.0.0.1:{port}/"], stdout=subprocess.DEVNULL)
    time.sleep(1.0)
    subprocess.run(["perf", "record", "-o", data, "-p", str(proc.pid), "--", "sleep", "3"],
                   capture_output=True)
    load.wait()
    out = subprocess.run(["perf", "report", "-i", data, "--no-children", "--sort", "sym", "--stdio"],
                         capture_output=True, text=True).stdout
    os.unlink(data)
    rows = [line.strip() for line in out.splitlines() if line.strip() and not line.startswith("#")]
    return "\n".join(rows[:15])


def main():
    scratch = tempfile.mkdtemp(prefix="bench-")
    prepare(scratch)
    runs = {(n, c): [] for n in NAMES for c in (100, 1000)}
    startup = {n: [] for n in NAMES}
    resting, idle, costs = {}, {}, {}
    hot = ""
    try:
        for n in NAMES:
            for _ in range(5):
                proc, took = start(n, scratch)
                startup[n].append(took * 1000)
                stop(proc)
        for n in NAMES:
            proc, _ = start(n, scratch)
            socket.create_connection(("127.0.0.1", PORTS[n])).close()
            time.sleep(0.5)
            resting[n] = rss_kib(proc)
            idle[n] = idle_growth(proc, PORTS[n], IDLE_CONNECTIONS)
            stop(proc)
        # Interleaved rounds: each server in turn, started afresh and warmed
        # up, at 100 and then 1,000 connections.
        for r in range(ROUNDS):
            for n in NAMES:
                proc, _ = start(n, scratch)
                wrk(PORTS[n], 100, 2)
                for c in (100, 1000):
                    runs[(n, c)].append(wrk(PORTS[n], c, DURATION))
                    print(f"round {r + 1} {n} c{c}: {runs[(n, c)][-1]}", file=sys.stderr)
                stop(proc)
        for n in NAMES:
            proc, _ = start(n, scratch)
            wrk(PORTS[n], 100, 2)
            costs[n] = request_cost(proc, PORTS[n])
            if n == OURS:
                hot = profile(proc, PORTS[n])
            stop(proc)
            print(f"{n} cost: {costs[n]}", file=sys.stderr)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    report(runs, startup, resting, idle, costs, hot)


def report(runs, startup, resting, idle, costs, hot):
    med = lambda rs, k: statistics.median(r[k] for r in rs)
    commit = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], capture_output=True,
                            text=True).stdout.strip()
    cpu = open('/proc/cpuinfo').read().split('model name')[1].split(':')[1].splitlines()[0].strip()
    lines = [f"# Benchmark: authorize-redirect at {commit} beside nginx, h2o and nginx with Lua", "",
             f"Run {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())} by `bench/run` on a machine with "
             f"{os.cpu_count()} CPUs ({cpu}). Servers on CPUs {SERVER_CPUS} with {THREADS} threads or "
             f"workers each; wrk on CPUs {CLIENT_CPUS}.",
             "", "Versions: " + "; ".join(v for v in (version(n) for n in NAMES) if v) + ".", "",
             "authorize-redirect reads and parses its 10-line environment file for every request (once per loop turn), with its "
             "io_uring loop and, as authorize-redirect-epoll, with its epoll loop; nginx (`return 302`) and "
             "h2o (its `redirect:` directive) answer a fixed Location; nginx-lua does the same job as "
             "authorize-redirect in Lua (opens the file, reads it whole, takes the client ID with a "
             "pattern, answers 302).", "",
             "The machine is shared: absolute figures move by a third between runs, so compare the ratios, "
             "measured within one run. Each round starts every server afresh in turn, with the small "
             "environment a service manager gives (PATH, LANG, HOME).", ""]
    for c in (100, 1000):
        lines += [f"## {c:,} connections: `wrk -t4 -c{c} -d{DURATION}s --latency`, {ROUNDS} interleaved rounds",
                  "", "| round | server | requests/s | p50 ms | p99 ms | authorize-redirect/server |",
                  "|---|---|---|---|---|---|"]
        for r in range(ROUNDS):
            ours = runs[(OURS, c)][r]["rps"]
            for n in NAMES:
                x = runs[(n, c)][r]
                errors = f" ({x['errors']})" if x["errors"] else ""
                lines.append(f"| {r + 1} | {n} | {x['rps']:.0f}{errors} | {x['p50']:.3f} | {x['p99']:.3f} | "
                             f"{ours / x['rps']:.2f} |")
        ours = med(runs[(OURS, c)], "rps")
        for n in NAMES:
            rs = runs[(n, c)]
            lines.append(f"| median | {n} | {med(rs, 'rps'):.0f} | {med(rs, 'p50'):.3f} | {med(rs, 'p99'):.3f} | "
                         f"{ours / med(rs, 'rps'):.2f} |")
        epoll = med(runs[("authorize-redirect-epoll", c)], "rps")
        lines += ["", f"authorize-redirect-epoll/nginx at {c:,} connections: "
                      f"{epoll / med(runs[('nginx', c)], 'rps'):.2f} (median of the rounds).", ""]
    lines += ["## Memory and start-up", "",
              f"| server | bytes per idle keep-alive connection ({IDLE_CONNECTIONS} held) | RSS at rest KiB | "
              "start to listening ms (median of 5) |", "|---|---|---|---|"]
    for n in NAMES:
        lines.append(f"| {n} | {idle[n]:.0f} | {resting[n]} | {statistics.median(startup[n]):.1f} |")
    lines += ["", "RSS for nginx is the sum over its master and workers. Start to listening is measured from "
              "spawning the process to the first accepted connection, polling every 0.2 ms.", "",
              "## The cost of one request (100 connections)", "",
              "CPU time of the server's processes over a 5 s run divided by the requests served; system calls "
              "counted by `strace -c -f` over a 3 s run (which slows the server, not the count per request).",
              "", "| server | user µs | kernel µs | system calls | of which (per request) |", "|---|---|---|---|---|"]
    for n in NAMES:
        x = costs[n]
        calls = f"{x['calls']:.2f}" if x["calls"] is not None else "-"
        lines.append(f"| {n} | {x['user']:.1f} | {x['kernel']:.1f} | {calls} | {x.get('which', '')} |")
    if hot:
        lines += ["", "Hottest functions of authorize-redirect under that load (`perf record`, "
                      "`perf report --no-children --sort sym`):", "", "```", hot, "```"]
    lines += ["", "![throughput and p99](results.png)", ""]
    with open(os.path.join(ROOT, "bench", "results.md"), "w") as f:
        f.write("\n".join(lines))
    chart(NAMES, runs)
    print("\n".join(lines))


def chart(names, runs):
    data = os.path.join(tempfile.gettempdir(), "bench-chart.dat")
    med = lambda rs, k: statistics.median(r[k] for r in rs)
    with open(data, "w") as f:
        for n in names:
            f.write(f"{n} {med(runs[(n, 100)], 'rps'):.0f} {med(runs[(n, 1000)], 'rps'):.0f} "
                    f"{med(runs[(n, 100)], 'p99'):.3f} {med(runs[(n, 1000)], 'p99'):.3f}\n")
    script = f"""set terminal pngcairo size 1200,440 noenhanced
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
