#!/usr/bin/env python3
"""Runs authorize-redirect (with its io_uring loop, with its epoll loop, and
its io_uring build with io_uring refused by a seccomp filter), nginx, h2o and
nginx with Lua doing the same job on the same CPUs, loads each with wrk in
interleaved rounds (keep-alive at 100 and 1,000 connections, and one request
per connection at 100), measures memory per idle connection, start-up time,
resting memory and the cost of one request (CPU time, system calls, the
hottest functions), checks the results against the goals, and writes
bench/results.md and bench/results.png."""

import errno
import os
import re
import resource
import select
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
DURATION = int(os.environ.get("DURATION", "7"))
ROUNDS = int(os.environ.get("ROUNDS", "3"))
# Idle memory: RSS growth while IDLE_CONNECTIONS more connections join
# IDLE_BURST held ones, opened IDLE_BURST at a time after a warm-up burst.
IDLE_BURST = int(os.environ.get("IDLE_BURST", "5000"))
IDLE_CONNECTIONS = int(os.environ.get("IDLE_CONNECTIONS", "10000"))
# Descriptors this process needs beside the connections it holds.
SPARE_DESCRIPTORS = 64
BINARIES = {"authorize-redirect": os.path.join(ROOT, "build", "authorize-redirect"),
            "authorize-redirect-epoll": os.path.join(ROOT, "build", "authorize-redirect-epoll")}
REFUSE_IO_URING = os.path.join(ROOT, "build", "bench", "refuse-io-uring")
CLIENT_ID = "0123456789abcdef0123456789abcdef"
LOCATION = ("https://accounts.spotify.com/authorize?response_type=code&client_id=" + CLIENT_ID +
            "&scope=user-top-read&redirect_uri=https://example.com/music/explore")
OURS = "authorize-redirect"
EPOLL = "authorize-redirect-epoll"
# The io_uring build started under a seccomp filter that refuses
# io_uring_setup, as container runtimes' default profiles do.
REFUSED = "authorize-redirect (io_uring refused)"
PORTS = {OURS: 9753, EPOLL: 9753, REFUSED: 9753, "nginx": 9754, "h2o": 9755, "nginx-lua": 9756}
PEERS = [EPOLL, REFUSED, "nginx", "h2o", "nginx-lua"]
NAMES = [OURS] + PEERS
# The loads, each at 100 connections unless said: keep-alive, and one
# request per connection (every answer closes its connection).
WORKLOADS = {"c100": (100, []), "c1000": (1000, []), "close": (100, ["-H", "Connection: close"])}
# One thread or worker per CPU of the set, as authorize-redirect does itself.
THREADS = int(subprocess.run(["taskset", "-c", SERVER_CPUS, "nproc"], capture_output=True, text=True).stdout)
REQUEST = b"GET / HTTP/1.1\r\nHost: bench\r\n\r\n"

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
    if name == REFUSED:
        return pin + [REFUSE_IO_URING, BINARIES[OURS]], f"{scratch}/site/api"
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


def wrk_raw(port, workload, seconds, latency=False):
    """wrk's output for the workload, on the client CPUs."""
    connections, headers = WORKLOADS[workload]
    return subprocess.run(["taskset", "-c", CLIENT_CPUS, "wrk", "-t4", f"-c{connections}", f"-d{seconds}s"] +
                          (["--latency"] if latency else []) + headers + [f"http://127.0.0.1:{port}/"],
                          capture_output=True, text=True).stdout


def wrk(port, workload, seconds):
    out = wrk_raw(port, workload, seconds, latency=True)
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p50 = to_ms(re.search(r"^\s+50%\s+(\S+)", out, re.M).group(1))
    p99 = to_ms(re.search(r"^\s+99%\s+(\S+)", out, re.M).group(1))
    errors = re.search(r"Socket errors:.*", out)
    return {"rps": rps, "p50": p50, "p99": p99, "errors": errors.group(0) if errors else ""}


def answer_complete(data):
    """Whether `data` holds a whole response: its head and the body that its
    Content-Length (or chunked coding) announces."""
    head_end = data.find(b"\r\n\r\n")
    if head_end < 0:
        return False
    head = data[:head_end].lower()
    if b"transfer-encoding: chunked" in head:
        return data.endswith(b"\r\n0\r\n\r\n")
    length = re.search(rb"\r\ncontent-length:\s*(\d+)", head)
    return len(data) >= head_end + 4 + (int(length.group(1)) if length else 0)


def open_answered(port, count, limit=60.0):
    """Opens `count` connections at once, sends one request on each and reads
    its answer whole; returns the sockets that got one (the others closed)."""
    poller = select.epoll()
    pending, received = {}, {}
    answered = []
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        if s.connect_ex(("127.0.0.1", port)) not in (0, errno.EINPROGRESS):
            s.close()
            continue
        pending[s.fileno()] = s
        received[s.fileno()] = b""
        poller.register(s.fileno(), select.EPOLLOUT)
    deadline = time.perf_counter() + limit
    while pending and time.perf_counter() < deadline:
        for fd, events in poller.poll(1.0):
            s = pending[fd]
            try:
                if events & select.EPOLLOUT:
                    if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                        raise ConnectionError
                    s.send(REQUEST)  # a few bytes: the socket takes them whole
                    poller.modify(fd, select.EPOLLIN)
                    continue
                data = s.recv(65536)
                if not data:
                    raise ConnectionError
                received[fd] += data
                if not answer_complete(received[fd]):
                    continue
                answered.append(s)
            except (ConnectionError, OSError):
                s.close()
            poller.unregister(fd)
            del pending[fd]
    for s in pending.values():
        s.close()
    poller.close()
    return answered


def still_open(held):
    """How many of the held connections the server has neither closed nor
    written to since their answer."""
    poller = select.poll()
    for s in held:
        poller.register(s, select.POLLIN | select.POLLRDHUP)
    return len(held) - len(poller.poll(0))


def open_file_limit(proc):
    """The smallest open-file limit among the server's processes."""
    pids = [str(proc.pid)] + subprocess.run(["pgrep", "-g", str(proc.pid)], capture_output=True,
                                            text=True).stdout.split()
    limits = []
    for pid in set(pids):
        try:
            with open(f"/proc/{pid}/limits") as f:
                limits += [int(line.split()[3]) for line in f if line.startswith("Max open files")]
        except (OSError, ValueError):
            pass
    return min(limits) if limits else None


def idle_growth(proc, port):
    """Bytes of process memory per idle keep-alive connection: RSS growth from
    IDLE_BURST to IDLE_BURST + IDLE_CONNECTIONS connections that each had one
    answer, after a warm-up burst of IDLE_BURST opened, answered and closed;
    connections opened IDLE_BURST at a time at most."""
    warm = open_answered(port, IDLE_BURST)
    for s in warm:
        s.close()
    time.sleep(1.0)
    held = open_answered(port, IDLE_BURST)
    time.sleep(1.0)
    before = rss_kib(proc)
    base = len(held)
    for first in range(0, IDLE_CONNECTIONS, IDLE_BURST):
        held += open_answered(port, min(IDLE_BURST, IDLE_CONNECTIONS - first))
    time.sleep(1.0)
    after = rss_kib(proc)
    result = {"bytes": (after - before) * 1024 / max(len(held) - base, 1), "before": before, "after": after,
              "warm": len(warm), "held": len(held), "open": still_open(held), "limit": open_file_limit(proc)}
    for s in held:
        s.close()
    return result


def version(name):
    if name in (EPOLL, REFUSED, "nginx-lua"):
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


def request_cost(proc, port, workload):
    """CPU time per request under the workload, and system calls per request
    counted by strace over a shorter run."""
    user0, kernel0 = cpu_seconds(proc)
    done = requests_done(wrk_raw(port, workload, 5))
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
        done = requests_done(wrk_raw(port, workload, 3))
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


def event_loop(proc, port):
    """The event loop the server answers with, told by its descriptors once it
    has answered: a ring means io_uring; an epoll set alone means epoll (the
    io_uring loop keeps one beside its ring too)."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(REQUEST)
        got = b""
        while not answer_complete(got):
            data = s.recv(65536)
            if not data:
                break
            got += data
    links = []
    for fd in os.listdir(f"/proc/{proc.pid}/fd"):
        try:
            links.append(os.readlink(f"/proc/{proc.pid}/fd/{fd}"))
        except OSError:
            pass
    if "anon_inode:[io_uring]" in links:
        return "io_uring"
    return "epoll" if "anon_inode:[eventpoll]" in links else "neither"


def enough_descriptors():
    """Raises this process's open-file limit to its hard limit (the servers
    inherit it) and says whether it holds every idle connection."""
    needed = IDLE_BURST + IDLE_CONNECTIONS + SPARE_DESCRIPTORS
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        soft = hard
    if soft < needed:
        raise SystemExit(f"{needed} open files are needed to hold the idle connections, and the limit is "
                         f"{soft}: raise the hard limit, or lower IDLE_CONNECTIONS or IDLE_BURST")


def main():
    begun = time.perf_counter()
    enough_descriptors()
    scratch = tempfile.mkdtemp(prefix="bench-")
    prepare(scratch)
    runs = {(n, w): [] for n in NAMES for w in WORKLOADS}
    startup = {n: [] for n in NAMES}
    resting, idle, loops = {}, {}, {}
    costs = {(n, w): None for n in NAMES for w in ("c100", "close")}
    hot = ""
    try:
        # The row of the refused ring is only worth its name if the fallback
        # really serves it.
        for n in (OURS, EPOLL, REFUSED):
            proc, _ = start(n, scratch)
            loops[n] = event_loop(proc, PORTS[n])
            stop(proc)
        if loops[REFUSED] != "epoll":
            raise SystemExit(f"{REFUSED} serves with {loops[REFUSED]}, not with its epoll loop")
        print(f"event loops: {loops}", file=sys.stderr)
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
            idle[n] = idle_growth(proc, PORTS[n])
            stop(proc)
            print(f"{n} idle: {idle[n]}", file=sys.stderr)
        # Interleaved rounds: each server in turn, started afresh and warmed
        # up, at 100 and then 1,000 keep-alive connections, then one request
        # per connection.
        for r in range(ROUNDS):
            for n in NAMES:
                proc, _ = start(n, scratch)
                wrk(PORTS[n], "c100", 2)
                for w in WORKLOADS:
                    runs[(n, w)].append(wrk(PORTS[n], w, DURATION))
                    print(f"round {r + 1} {n} {w}: {runs[(n, w)][-1]}", file=sys.stderr)
                stop(proc)
        for n in NAMES:
            proc, _ = start(n, scratch)
            wrk(PORTS[n], "c100", 2)
            for w in ("c100", "close"):
                costs[(n, w)] = request_cost(proc, PORTS[n], w)
                print(f"{n} {w} cost: {costs[(n, w)]}", file=sys.stderr)
            if n == OURS:
                hot = profile(proc, PORTS[n])
            stop(proc)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    report(runs, startup, resting, idle, loops, costs, hot)
    print(f"measured in {time.perf_counter() - begun:.0f} s", file=sys.stderr)


def median(runs, key):
    return statistics.median(r[key] for r in runs)


def goals(runs, idle):
    """Each goal as (goal, measured, met)."""
    rps = lambda n, w: median(runs[(n, w)], "rps")
    p99 = lambda n, w: median(runs[(n, w)], "p99")
    counts = (("c100", "100"), ("c1000", "1,000"))
    rows = []
    for w, c in counts:
        ratio = rps(OURS, w) / rps("nginx", w)
        rows.append((f"keep-alive, io_uring loop: ≥ 1.25x nginx at {c} connections", f"{ratio:.2f}x",
                     ratio >= 1.25))
    for w, c in counts:
        rows.append((f"keep-alive, io_uring loop: p99 no worse than nginx's at {c} connections",
                     f"{p99(OURS, w):.3f} ms, nginx {p99('nginx', w):.3f} ms", p99(OURS, w) <= p99("nginx", w)))
    for n in (REFUSED, EPOLL):
        for w, c in counts:
            ratio = rps(n, w) / rps("nginx", w)
            rows.append((f"epoll fallback, {n}: ≥ 1.05x nginx at {c} connections", f"{ratio:.2f}x",
                         ratio >= 1.05))
    for peer in ("nginx", "h2o"):
        ratio = rps(OURS, "close") / rps(peer, "close")
        rows.append((f"one request per connection, 100 connections: ≥ 1.15x {peer}", f"{ratio:.2f}x",
                     ratio >= 1.15))
    for w, c in counts:
        ratio = rps(OURS, w) / rps("nginx-lua", w)
        rows.append((f"keep-alive: ≥ 2.3x nginx-lua at {c} connections", f"{ratio:.2f}x", ratio >= 2.3))
    for n, loop in ((OURS, "io_uring loop"), (EPOLL, "epoll loop"), (REFUSED, "epoll loop")):
        x = idle[n]
        whole = x["held"] == IDLE_BURST + IDLE_CONNECTIONS and x["open"] == x["held"]
        measured = f"{x['bytes']:.0f} bytes" + ("" if whole else f" ({x['open']} of "
                                                f"{IDLE_BURST + IDLE_CONNECTIONS} held open)")
        rows.append((f"< 64 bytes per idle keep-alive connection, {loop} ({n})", measured,
                     whole and x["bytes"] < 64))
    return rows


def throughput_table(runs, workload, heading):
    lines = [heading, "", "| round | server | requests/s | p50 ms | p99 ms | authorize-redirect/server |",
             "|---|---|---|---|---|---|"]
    for r in range(ROUNDS):
        ours = runs[(OURS, workload)][r]["rps"]
        for n in NAMES:
            x = runs[(n, workload)][r]
            errors = f" ({x['errors']})" if x["errors"] else ""
            lines.append(f"| {r + 1} | {n} | {x['rps']:.0f}{errors} | {x['p50']:.3f} | {x['p99']:.3f} | "
                         f"{ours / x['rps']:.2f} |")
    ours = median(runs[(OURS, workload)], "rps")
    for n in NAMES:
        rs = runs[(n, workload)]
        lines.append(f"| median | {n} | {median(rs, 'rps'):.0f} | {median(rs, 'p50'):.3f} | "
                     f"{median(rs, 'p99'):.3f} | {ours / median(rs, 'rps'):.2f} |")
    return lines


def cost_table(costs, workload):
    lines = ["| server | user µs | kernel µs | system calls | of which (per request) |", "|---|---|---|---|---|"]
    for n in NAMES:
        x = costs[(n, workload)]
        calls = f"{x['calls']:.2f}" if x["calls"] is not None else "-"
        lines.append(f"| {n} | {x['user']:.1f} | {x['kernel']:.1f} | {calls} | {x.get('which', '')} |")
    return lines


def report(runs, startup, resting, idle, loops, costs, hot):
    commit = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], capture_output=True,
                            text=True).stdout.strip()
    cpu = open('/proc/cpuinfo').read().split('model name')[1].split(':')[1].splitlines()[0].strip()
    rps = lambda n, w: median(runs[(n, w)], "rps")
    met = goals(runs, idle)
    lines = [f"# Benchmark: authorize-redirect at {commit} beside nginx, h2o and nginx with Lua", "",
             f"Run {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())} by `bench/run` on a machine with "
             f"{os.cpu_count()} CPUs ({cpu}). Servers on CPUs {SERVER_CPUS} with {THREADS} threads or "
             f"workers each; wrk on CPUs {CLIENT_CPUS}.", "",
             "## Goals", "",
             f"Ratios of the medians of {ROUNDS} interleaved rounds; memory as measured below. "
             f"{sum(1 for _, _, ok in met if ok)} of {len(met)} met.", "",
             "| goal | measured | |", "|---|---|---|"]
    lines += [f"| {goal} | {measured} | {'met' if ok else 'missed'} |" for goal, measured, ok in met]
    lines += ["", "Versions: " + "; ".join(v for v in (version(n) for n in NAMES) if v) + ".", "",
              "authorize-redirect reads and parses its 10-line environment file for every request (once per loop turn), with its "
              "io_uring loop and, as authorize-redirect-epoll, with its epoll loop; "
              f"{REFUSED} is the io_uring build started by `refuse-io-uring` (bench/) under a seccomp filter "
              "that answers io_uring_setup with EPERM, as container runtimes' default profiles do, so that it "
              "falls back to its epoll loop. nginx (`return 302`) and "
              "h2o (its `redirect:` directive) answer a fixed Location; nginx-lua does the same job as "
              "authorize-redirect in Lua (opens the file, reads it whole, takes the client ID with a "
              "pattern, answers 302).", "",
              "Event loop each build served with, told by its descriptors after its first answer (a ring, or an "
              "epoll set alone): " + "; ".join(f"{n} {loops[n]}" for n in (OURS, EPOLL, REFUSED)) + ".", "",
              "The machine is shared: absolute figures move by a third between runs, so compare the ratios, "
              "measured within one run. Each round starts every server afresh in turn, with the small "
              "environment a service manager gives (PATH, LANG, HOME), warms it up for 2 s and runs the three "
              "loads below one after the other.", ""]
    for w, c in (("c100", 100), ("c1000", 1000)):
        lines += throughput_table(runs, w, f"## {c:,} connections: `wrk -t4 -c{c} -d{DURATION}s --latency`, "
                                           f"{ROUNDS} interleaved rounds")
        lines += ["", f"authorize-redirect-epoll/nginx at {c:,} connections: "
                      f"{rps(EPOLL, w) / rps('nginx', w):.2f}; {REFUSED}/nginx: "
                      f"{rps(REFUSED, w) / rps('nginx', w):.2f} (median of the rounds).", ""]
    lines += throughput_table(runs, "close", "## One request per connection, 100 connections: "
                                             f"`wrk -t4 -c100 -d{DURATION}s --latency -H \"Connection: close\"`, "
                                             f"{ROUNDS} interleaved rounds")
    lines += ["", "Every answer closes its connection, and wrk opens a new one for the next request.", "",
              f"authorize-redirect/nginx: {rps(OURS, 'close') / rps('nginx', 'close'):.2f}; authorize-redirect/h2o: "
              f"{rps(OURS, 'close') / rps('h2o', 'close'):.2f} (median of the rounds).", ""]
    total = IDLE_BURST + IDLE_CONNECTIONS
    lines += ["## Memory and start-up", "",
              f"| server | bytes per idle keep-alive connection | RSS KiB at {IDLE_BURST:,} idle | "
              f"RSS KiB at {total:,} idle | RSS at rest KiB | start to listening ms (median of 5) |",
              "|---|---|---|---|---|---|"]
    for n in NAMES:
        x = idle[n]
        short = "" if x["held"] == total and x["open"] == x["held"] else f" ({x['open']} of {total} held open)"
        lines.append(f"| {n} | {x['bytes']:.0f}{short} | {x['before']} | {x['after']} | {resting[n]} | "
                     f"{statistics.median(startup[n]):.1f} |")
    lines += ["", f"Bytes per idle connection are the RSS growth from {IDLE_BURST:,} to {total:,} idle keep-alive "
                  f"connections that each had one answer, times 1024, divided by {IDLE_CONNECTIONS:,}. Before, "
                  f"a warm-up burst of {IDLE_BURST:,} connections is opened, answered and closed; connections "
                  f"are opened at most {IDLE_BURST:,} at once (connect, one request, its whole answer), and RSS "
                  "is read 1 s after each step. Open-file limits of the servers (the smallest among their "
                  "processes): " + "; ".join(f"{n} {idle[n]['limit']}" for n in NAMES) + ".", "",
              "RSS for nginx is the sum over its master and workers. Start to listening is measured from "
              "spawning the process to the first accepted connection, polling every 0.2 ms.", "",
              "## The cost of one request (100 connections)", "",
              "CPU time of the server's processes over a 5 s run divided by the requests served; system calls "
              "counted by `strace -c -f` over a 3 s run (which slows the server, not the count per request).",
              "", "Keep-alive:", ""]
    lines += cost_table(costs, "c100")
    lines += ["", "One request per connection (`Connection: close`):", ""]
    lines += cost_table(costs, "close")
    if hot:
        lines += ["", "Hottest functions of authorize-redirect under keep-alive load (`perf record`, "
                      "`perf report --no-children --sort sym`):", "", "```", hot, "```"]
    lines += ["", "![throughput and p99](results.png)", ""]
    with open(os.path.join(ROOT, "bench", "results.md"), "w") as f:
        f.write("\n".join(lines))
    chart(NAMES, runs)
    print("\n".join(lines))


def chart(names, runs):
    data = os.path.join(tempfile.gettempdir(), "bench-chart.dat")
    with open(data, "w") as f:
        for n in names:
            f.write(f'"{n}" ' + " ".join(f"{median(runs[(n, w)], 'rps'):.0f}" for w in WORKLOADS) + " " +
                    " ".join(f"{median(runs[(n, w)], 'p99'):.3f}" for w in WORKLOADS) + "\n")
    series = ("'100 connections'", "'1000 connections'", "'100 connections, Connection: close'")
    script = f"""set terminal pngcairo size 1400,500 noenhanced
set output '{os.path.join(ROOT, "bench", "results.png")}'
set multiplot layout 1,2
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set grid ytics
set key below
set xtics rotate by 20 right
set yrange [0:*]
set title 'Throughput (requests/s, CPUs {SERVER_CPUS})'
plot '{data}' using 2:xtic(1) title {series[0]}, '' using 3 title {series[1]}, '' using 4 title {series[2]}
set title 'p99 latency (ms)'
plot '{data}' using 5:xtic(1) title {series[0]}, '' using 6 title {series[1]}, '' using 7 title {series[2]}
unset multiplot
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)


if __name__ == "__main__":
    main()
