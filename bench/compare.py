#!/usr/bin/env python3
"""Runs authorize-redirect (with its io_uring loop, with its epoll loop, and
its io_uring build with io_uring refused by a seccomp filter), the two
floors (bench/floor.cpp on epoll and bench/floor_uring.cpp on io_uring: the
least a server of each kind can do for the same answers), nginx, h2o and
nginx with Lua doing the same job on the same CPUs, and loads each with wrk
from CPUs of its own, one wrk thread per CPU, as many as drive the floors
hardest (found first), in interleaved rounds:
keep-alive at 100 and 1,000 connections, one request per connection at 100,
and pipelined requests, on 1, 2 and 4 server CPUs; the io_uring binary
under a CFS quota with a wide affinity beside it on as many CPUs by
affinity. Every row carries the server's CPU time per request. It checks
that more load threads do not raise the quota rows' figures, measures memory
per idle connection, start-up time, resting memory and the system calls and
hottest functions of a request, checks the results against the goals (each
a ratio within the run, most of them to the best floor of the loop's kind:
the io_uring loop's the better of the two, the epoll loop's the epoll
one), and writes bench/results.md and bench/results.png."""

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
import threading
import time

ROOT = sys.argv[1]


def parse_cpus(text):
    """The CPUs of a list such as "0,1" or "2-5,8"."""
    cpus = set()
    for part in text.split(","):
        if "-" in part:
            first, last = part.split("-")
            cpus.update(range(int(first), int(last) + 1))
        elif part.strip():
            cpus.add(int(part))
    return sorted(cpus)


def cpu_list(cpus):
    """The shortest list naming `cpus`, as taskset takes it: "0-3,8"."""
    spans = []
    for cpu in sorted(cpus):
        if spans and cpu == spans[-1][1] + 1:
            spans[-1][1] = cpu
        else:
            spans.append([cpu, cpu])
    return ",".join(f"{a}" if a == b else f"{a}-{b}" for a, b in spans)


def cpus_knob(name, default):
    return parse_cpus(os.environ[name]) if os.environ.get(name) else default


# A load generator on fewer CPUs than the server measures itself: wrk may
# take every CPU the servers leave, up to 12, a thread on each; how many of
# them a load takes is found before the rounds (CALIBRATION below).
MAX_CLIENT_CPUS = 12
USABLE = sorted(os.sched_getaffinity(0))
SERVER_CPUS = cpus_knob("SERVER_CPUS", [0, 1])
CLIENT_CPUS = cpus_knob("CLIENT_CPUS", [c for c in USABLE if c not in SERVER_CPUS][:MAX_CLIENT_CPUS])
SERVER1_CPUS = cpus_knob("SERVER1_CPUS", SERVER_CPUS[:1])
CLIENT1_CPUS = cpus_knob("CLIENT1_CPUS", [c for c in (CLIENT_CPUS if os.environ.get("CLIENT_CPUS") else USABLE)
                                          if c not in SERVER1_CPUS][:MAX_CLIENT_CPUS])
SERVER4_CPUS = cpus_knob("SERVER4_CPUS", USABLE[:4])
CLIENT4_CPUS = cpus_knob("CLIENT4_CPUS", [c for c in (CLIENT_CPUS if os.environ.get("CLIENT_CPUS") else USABLE)
                                          if c not in SERVER4_CPUS][:MAX_CLIENT_CPUS])
# The quota rows: the io_uring binary with QUOTA_AFFINITY_CPUS CPUs in its
# affinity under a quota of 1 and then 2 CPUs, beside the same binary on 1
# and 2 of those CPUs by affinity; wrk on the CPUs of the run left over.
QUOTA_AFFINITY = int(os.environ.get("QUOTA_AFFINITY_CPUS", "10"))
CPU_KNOBS = ("SERVER_CPUS", "CLIENT_CPUS", "SERVER1_CPUS", "CLIENT1_CPUS", "SERVER4_CPUS", "CLIENT4_CPUS")
RUN_CPUS = sorted(set(SERVER_CPUS) | set(CLIENT_CPUS) | set(SERVER1_CPUS) | set(CLIENT1_CPUS) | set(SERVER4_CPUS) |
                  set(CLIENT4_CPUS)) if any(os.environ.get(k) for k in CPU_KNOBS) else USABLE
QUOTA_SERVER_CPUS = RUN_CPUS[:QUOTA_AFFINITY]
QUOTA_CLIENT_CPUS = cpus_knob("QUOTA_CLIENT_CPUS", [c for c in RUN_CPUS if c not in QUOTA_SERVER_CPUS]
                              [:MAX_CLIENT_CPUS])
# Seven rounds of 3 s rather than five of 4 s, in a little more time: the
# machine's speed drifts within seconds, so a row's ratios spread by about
# 0.1 whatever a run's length, and more of them narrow their median more.
DURATION = int(os.environ.get("DURATION", "3"))
ROUNDS = int(os.environ.get("ROUNDS", "7"))
WARM_UP = 1
# The load generator's threads. Over loopback a server's send delivers its
# answer itself and wakes the client thread that waits for it; a client
# thread that waits idle on a CPU of its own costs the server a wake-up
# across CPUs (an interrupt there) for each answer. With a wrk thread on
# each of 12 CPUs, at keep-alive about half the server's CPU time goes to
# those wake-ups, and a floor answers 35-40% fewer requests/s than with 3
# or 4 threads that stay busy: the most threads is not the strongest load,
# and a figure taken with idle ones follows how often they sleep more than
# what the server does. So for each set and workload, the rounds use the
# number of wrk threads (from CLIENT_COUNTS, up to the set's client CPUs)
# with which the better floor answers the most requests/s while it keeps
# at least BUSY of its CPUs busy, found by CALIBRATION_PASSES passes of
# CALIBRATION_SECONDS runs over the counts, in turn forward and backward.
CLIENT_COUNTS = (1, 2, 3, 4, 5, 6, 8, 12)
CALIBRATION_SECONDS = int(os.environ.get("CALIBRATION_SECONDS", "2"))
CALIBRATION_PASSES = int(os.environ.get("CALIBRATION_PASSES", "2"))
BUSY = 0.9
# Idle memory: RSS growth while IDLE_CONNECTIONS more connections join
# IDLE_BURST held ones, opened IDLE_BURST at a time after a warm-up burst;
# IDLE_CONNECTIONS=0 leaves the step out.
IDLE_BURST = int(os.environ.get("IDLE_BURST", "5000"))
IDLE_CONNECTIONS = int(os.environ.get("IDLE_CONNECTIONS", "10000"))
PIPELINE_DEPTH = int(os.environ.get("PIPELINE_DEPTH", "16"))
# Descriptors this process needs beside the connections it holds.
SPARE_DESCRIPTORS = 64
BINARIES = {"authorize-redirect": os.path.join(ROOT, "build", "authorize-redirect"),
            "authorize-redirect-epoll": os.path.join(ROOT, "build", "authorize-redirect-epoll")}
REFUSE_IO_URING = os.path.join(ROOT, "build", "bench", "refuse-io-uring")
FLOOR_BINARY = os.path.join(ROOT, "build", "bench", "floor")
FLOOR_URING_BINARY = os.path.join(ROOT, "build", "bench", "floor_uring")
PIPELINE_SCRIPT = os.path.join(ROOT, "bench", "pipeline.lua")
CLIENT_ID = "0123456789abcdef0123456789abcdef"
LOCATION = ("https://accounts.spotify.com/authorize?response_type=code&client_id=" + CLIENT_ID +
            "&scope=user-top-read&redirect_uri=https://example.com/music/explore")
OURS = "authorize-redirect"
EPOLL = "authorize-redirect-epoll"
# The io_uring build started under a seccomp filter that refuses
# io_uring_setup, as container runtimes' default profiles do.
REFUSED = "authorize-redirect (io_uring refused)"
FLOOR = "floor"
FLOOR_URING = "floor (io_uring)"
FLOORS = (FLOOR, FLOOR_URING)
FLOOR_LABELS = {FLOOR: "the epoll floor", FLOOR_URING: "the io_uring floor"}
# The io_uring binary with its metrics on, scraped every second while it is
# loaded: what counting costs the answers.
METRICS = "authorize-redirect (metrics on, scraped every 1 s)"
METRICS_PORT = 9758
PORTS = {OURS: 9753, EPOLL: 9753, REFUSED: 9753, METRICS: 9753, "nginx": 9754, "h2o": 9755, "nginx-lua": 9756,
         FLOOR: 9757, FLOOR_URING: 9759}
NAMES = [OURS, EPOLL, REFUSED, FLOOR, FLOOR_URING, "nginx", "h2o", "nginx-lua"]
# Each build measured against the floors of its loop's kind: the io_uring
# loop against the better of the two in each row, the epoll loop (and the
# io_uring build that falls back to it) against the epoll floor.
GOAL_LOOPS = ((OURS, "io_uring loop", FLOORS), (EPOLL, "epoll loop", (FLOOR,)), (REFUSED, "epoll loop", (FLOOR,)))
# At least this share of the floor's requests/s in every row (pipelined: its
# own), and a p99 no more than this times the floor's.
THROUGHPUT_GOAL = 0.95
PIPELINED_GOAL = 0.9
P99_GOAL = 1.2
# The loads: connections, wrk's options and its script's arguments.
# Keep-alive; one request per connection (every answer closes its
# connection); PIPELINE_DEPTH requests in each write.
WORKLOADS = {"c100": (100, [], []), "c1000": (1000, [], []),
             "close": (100, ["-H", "Connection: close"], []),
             "pipelined": (100, ["-s", PIPELINE_SCRIPT], ["--", str(PIPELINE_DEPTH)])}
WORKLOAD_NAMES = {"c100": "keep-alive, 100 connections", "c1000": "keep-alive, 1,000 connections",
                  "close": "one request per connection (`Connection: close`), 100 connections",
                  "pipelined": f"pipelined, {PIPELINE_DEPTH} requests a write, 100 connections"}
# What runs where, round after round: each set's servers on its CPUs, each
# with the loads named, and wrk on the set's client CPUs. nginx-lua is left
# out of pipelining, where its figure would say nothing the others do not;
# on 1 and 4 CPUs nginx and h2o serve 1,000 kept-alive connections and one
# request per connection only (h2o on 4 CPUs too), beside our builds and the
# floors.
ONE, MAIN, FOUR = "one", "main", "four"
ALL_LOADS = list(WORKLOADS)
PEER_LOADS = ["c1000", "close"]
SETS = {ONE: {"server": SERVER1_CPUS, "client": CLIENT1_CPUS,
              "names": [OURS, EPOLL, REFUSED, FLOOR, FLOOR_URING, "nginx", "h2o"],
              "loads": {**{n: ALL_LOADS for n in (OURS, EPOLL, REFUSED, FLOOR, FLOOR_URING)},
                        "nginx": PEER_LOADS, "h2o": PEER_LOADS}},
        MAIN: {"server": SERVER_CPUS, "client": CLIENT_CPUS, "names": NAMES + [METRICS],
               "loads": {**{n: ALL_LOADS if n != "nginx-lua" else ["c100", "c1000", "close"] for n in NAMES},
                         METRICS: ["c100", "close"]}},
        FOUR: {"server": SERVER4_CPUS, "client": CLIENT4_CPUS, "names": [OURS, EPOLL, REFUSED, FLOOR, FLOOR_URING,
                                                                          "nginx", "h2o"],
               "loads": {**{n: ALL_LOADS for n in (OURS, EPOLL, REFUSED, FLOOR, FLOOR_URING, "nginx")},
                         "h2o": PEER_LOADS}}}


def where(key):
    """The server CPUs of a set, as a row names them."""
    cpus = SETS[key]["server"]
    return f"{len(cpus)} CPU{'s' if len(cpus) > 1 else ''} ({cpu_list(cpus)})"
# The quota rows: (label, affinity, CPUs of quota or None), in pairs of a
# quota and its counterpart by affinity.
QUOTAS = [(f"{n} CPU{'s' if n > 1 else ''} of quota with {len(QUOTA_SERVER_CPUS)} CPUs of affinity",
           QUOTA_SERVER_CPUS, n) for n in (1, 2)]
BY_AFFINITY = [(f"{n} CPU{'s' if n > 1 else ''} by affinity", QUOTA_SERVER_CPUS[:n], None) for n in (1, 2)]
QUOTA_CASES = [case for pair in zip(QUOTAS, BY_AFFINITY) for case in pair]
CFS_PERIOD_US = 100000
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


def nginx_conf(scratch, name, threads, location):
    """An nginx configuration serving `location` for / on the port of `name`
    with `threads` workers."""
    return f"""worker_processes {threads};
worker_cpu_affinity auto;
daemon off;
master_process on;
pid {scratch}/{name}-{threads}.pid;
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
    # One thread or worker per CPU of the set, as authorize-redirect does itself.
    for threads in {len(s["server"]) for s in SETS.values()}:
        write(f"{scratch}/nginx-{threads}.conf",
              nginx_conf(scratch, "nginx", threads, f'return 302 "{LOCATION}";'))
        write(f"{scratch}/nginx-lua-{threads}.conf", modules + nginx_conf(scratch, "nginx-lua", threads, lua))
        write(f"{scratch}/h2o-{threads}.conf", f"""num-threads: {threads}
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


def command(name, scratch, cpus):
    pin = ["taskset", "-c", cpu_list(cpus)]
    threads = len(cpus)
    if name in BINARIES:
        return pin + [BINARIES[name]], f"{scratch}/site/api"
    if name == REFUSED:
        return pin + [REFUSE_IO_URING, BINARIES[OURS]], f"{scratch}/site/api"
    if name == METRICS:
        return pin + [BINARIES[OURS]], f"{scratch}/site/api"
    if name == FLOOR:
        return pin + [FLOOR_BINARY, str(PORTS[FLOOR])], scratch
    if name == FLOOR_URING:
        return pin + [FLOOR_URING_BINARY, str(PORTS[FLOOR_URING])], scratch
    if name == "nginx":
        return pin + ["nginx", "-c", f"{scratch}/nginx-{threads}.conf"], scratch
    if name == "nginx-lua":
        # Its Lua opens ../music/explore/.env from the working directory.
        return pin + ["nginx", "-c", f"{scratch}/nginx-lua-{threads}.conf"], f"{scratch}/site/api"
    return pin + ["h2o", "-c", f"{scratch}/h2o-{threads}.conf"], scratch


class CpuQuota:
    """A cgroup of its own whose CFS quota is `cpus` CPUs (version 1's
    cpu.cfs_quota_us over cpu.cfs_period_us, or version 2's cpu.max), made
    at the root of the hierarchy, where no process of the group's parent
    stands in the way; removed by remove()."""

    V1 = "/sys/fs/cgroup/cpu"
    V2 = "/sys/fs/cgroup"

    def __init__(self, cpus):
        name = f"authorize-redirect-bench-{os.getpid()}-{cpus}"
        if os.path.exists(os.path.join(self.V1, "cpu.cfs_quota_us")):
            self.path = os.path.join(self.V1, name)
            os.mkdir(self.path)
            write(os.path.join(self.path, "cpu.cfs_period_us"), str(CFS_PERIOD_US))
            write(os.path.join(self.path, "cpu.cfs_quota_us"), str(CFS_PERIOD_US * cpus))
        elif os.path.exists(os.path.join(self.V2, "cgroup.controllers")):
            control = os.path.join(self.V2, "cgroup.subtree_control")
            with open(control) as f:
                if "cpu" not in f.read().split():
                    write(control, "+cpu")
            self.path = os.path.join(self.V2, name)
            os.mkdir(self.path)
            write(os.path.join(self.path, "cpu.max"), f"{CFS_PERIOD_US * cpus} {CFS_PERIOD_US}")
        else:
            raise SystemExit("no cgroup hierarchy with the cpu controller: the quota rows cannot be measured")

    def join(self):
        """Puts the calling process in the group (in a child before exec)."""
        write(os.path.join(self.path, "cgroup.procs"), str(os.getpid()))

    def remove(self):
        # The group's last process may take a moment to leave it.
        for _ in range(50):
            try:
                os.rmdir(self.path)
                return
            except FileNotFoundError:
                return
            except OSError:
                time.sleep(0.1)
        print(f"could not remove {self.path}", file=sys.stderr)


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


def start(name, scratch, cpus=SERVER_CPUS, quota=None):
    # A server left over from elsewhere would be measured in place of this
    # one; one just stopped may take a moment to let go of the port.
    deadline = time.perf_counter() + 5.0
    while port_taken(PORTS[name]):
        if time.perf_counter() > deadline:
            raise SystemExit(f"port {PORTS[name]} is taken before {name} starts")
        time.sleep(0.05)
    argv, cwd = command(name, scratch, cpus)
    # The small environment a service manager gives its services, not this
    # shell's: authorize-redirect looks through it on every request.
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8", "HOME": "/"}
    if name == METRICS:
        env["AUTHORIZE_REDIRECT_METRICS"] = f"127.0.0.1:{METRICS_PORT}"
    started = time.perf_counter()
    # In its group before it runs, so that it sizes its loops from the quota
    # as it would in a container.
    proc = subprocess.Popen(argv, cwd=cwd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True, preexec_fn=quota.join if quota else None)
    if not wait_listening(PORTS[name]):
        raise SystemExit(f"{name} did not start")
    return proc, time.perf_counter() - started


def stop(proc):
    os.killpg(proc.pid, signal.SIGKILL)
    proc.wait()


def server_pids(proc):
    """The server's processes (nginx: master and workers)."""
    return set([str(proc.pid)] + subprocess.run(["pgrep", "-g", str(proc.pid)], capture_output=True,
                                                text=True).stdout.split())


def rss_kib(proc):
    """Resident memory of the server's processes."""
    total = 0
    for pid in server_pids(proc):
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def thread_count(proc):
    with open(f"/proc/{proc.pid}/status") as f:
        return int(next(line for line in f if line.startswith("Threads:")).split()[1])


def cpu_seconds(proc):
    """User and kernel CPU seconds of the server's processes so far."""
    user = kernel = 0.0
    tick = os.sysconf("SC_CLK_TCK")
    for pid in server_pids(proc):
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            user += int(fields[11]) / tick
            kernel += int(fields[12]) / tick
        except OSError:
            pass
    return user, kernel


def to_ms(text):
    value, unit = re.match(r"([\d.]+)(\w+)", text).groups()
    return float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]


def wrk_argv(workload, seconds, clients, latency=True):
    """wrk on the client CPUs, one thread for each, for the workload."""
    connections, options, arguments = WORKLOADS[workload]
    return (["taskset", "-c", cpu_list(clients), "wrk", f"-t{len(clients)}", f"-c{connections}", f"-d{seconds}s"] +
            (["--latency"] if latency else []) + options + [f"http://127.0.0.1:{{port}}/"] + arguments)


def wrk_command(workload, seconds, clients):
    """The command line of a measured run, as the report shows it."""
    argv = wrk_argv(workload, seconds, clients)[3:]
    return " ".join(a if " " not in a else f'"{a}"' for a in argv).replace("{port}", "PORT").replace(
        PIPELINE_SCRIPT, "bench/pipeline.lua")


def wrk_raw(port, workload, seconds, clients, latency=False):
    argv = [a.replace("{port}", str(port)) for a in wrk_argv(workload, seconds, clients, latency)]
    return subprocess.run(argv, capture_output=True, text=True).stdout


def requests_done(out):
    return int(re.search(r"(\d+) requests in", out).group(1))


def wrk(proc, port, workload, seconds, clients):
    """One measured run: requests/s, p50 and p99, wrk's errors, and the
    server's user and kernel CPU time per request over the run (µs)."""
    user0, kernel0 = cpu_seconds(proc)
    out = wrk_raw(port, workload, seconds, clients, latency=True)
    user1, kernel1 = cpu_seconds(proc)
    done = max(requests_done(out), 1)
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p50 = to_ms(re.search(r"^\s+50%\s+(\S+)", out, re.M).group(1))
    p99 = to_ms(re.search(r"^\s+99%\s+(\S+)", out, re.M).group(1))
    errors = re.search(r"Socket errors:.*", out)
    return {"rps": rps, "p50": p50, "p99": p99, "errors": errors.group(0) if errors else "",
            "user": (user1 - user0) / done * 1e6, "kernel": (kernel1 - kernel0) / done * 1e6,
            "cpu": (user1 - user0 + kernel1 - kernel0) / done * 1e6}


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
    if name in (EPOLL, REFUSED, "nginx-lua", FLOOR, FLOOR_URING):
        return None
    if name == "authorize-redirect":
        commit = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], capture_output=True,
                                text=True).stdout.strip()
        return f"authorize-redirect at {commit}"
    argv = ["nginx", "-v"] if name == "nginx" else ["h2o", "--version"]
    out = subprocess.run(argv, capture_output=True, text=True)
    return (out.stdout + out.stderr).splitlines()[0]


def system_calls(proc, port, workload, clients):
    """System calls per request under the workload, counted by strace over a
    short run: (total, the commonest of them) or None without strace."""
    if not shutil.which("strace"):
        return None
    trace = tempfile.mktemp(prefix="bench-strace-")
    argv = ["strace", "-c", "-f", "-o", trace] + [a for pid in server_pids(proc) for a in ("-p", pid)]
    tracer = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1.0)
    done = requests_done(wrk_raw(port, workload, 3, clients))
    tracer.send_signal(signal.SIGINT)
    tracer.wait()
    with open(trace) as f:
        text = f.read()
    os.unlink(trace)
    total = re.search(r"^-+.*\n\s*100\.00\s+\S+\s+\S+\s+(\d+)", text, re.M)
    rows = re.findall(r"^\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)$", text, re.M)
    if not total:
        return None
    return (int(total.group(1)) / done,
            ", ".join(f"{name} {int(n) / done:.2f}" for n, name in rows if int(n) / done >= 0.01))


def profile(proc, port, clients):
    """The hottest functions of the server under c100 load, from perf."""
    if not shutil.which("perf"):
        return ""
    data = tempfile.mktemp(prefix="bench-perf-")
    load = subprocess.Popen([a.replace("{port}", str(port)) for a in wrk_argv("c100", 6, clients, False)],
                            stdout=subprocess.DEVNULL)
    time.sleep(1.0)
    subprocess.run(["perf", "record", "-o", data, "-p", str(proc.pid), "--", "sleep", "3"],
                   capture_output=True)
    load.wait()
    out = subprocess.run(["perf", "report", "-i", data, "--no-children", "--sort", "sym", "--stdio"],
                         capture_output=True, text=True).stdout
    os.unlink(data)
    rows = [line.strip() for line in out.splitlines() if line.strip() and not line.startswith("#")]
    return "\n".join(rows[:15])


def ask(port, request, timeout):
    """Sends request on a connection of its own and reads one whole answer
    (or what came before the server closed)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(request)
        got = b""
        while not answer_complete(got):
            data = s.recv(65536)
            if not data:
                break
            got += data
    return got


def event_loop(proc, port):
    """The event loop the server answers with, told by its descriptors once it
    has answered: a ring means io_uring; an epoll set alone means epoll (the
    io_uring loop keeps one beside its ring too)."""
    ask(port, REQUEST, 5)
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
    needed = (IDLE_BURST + IDLE_CONNECTIONS if IDLE_CONNECTIONS else 1000) + SPARE_DESCRIPTORS
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        soft = hard
    if soft < needed:
        raise SystemExit(f"{needed} open files are needed to hold the connections, and the limit is "
                         f"{soft}: raise the hard limit, or lower IDLE_CONNECTIONS or IDLE_BURST")


def check_cpus():
    for name, cpus in (("SERVER_CPUS", SERVER_CPUS), ("CLIENT_CPUS", CLIENT_CPUS), ("SERVER1_CPUS", SERVER1_CPUS),
                       ("CLIENT1_CPUS", CLIENT1_CPUS), ("SERVER4_CPUS", SERVER4_CPUS),
                       ("CLIENT4_CPUS", CLIENT4_CPUS), ("the quota rows' server CPUs", QUOTA_SERVER_CPUS),
                       ("the quota rows' client CPUs (QUOTA_CLIENT_CPUS)", QUOTA_CLIENT_CPUS)):
        if not cpus or not set(cpus) <= set(USABLE):
            raise SystemExit(f"{name} is empty or names CPUs this process may not use: {cpu_list(cpus)}")
    for server, client in ((SERVER_CPUS, CLIENT_CPUS), (SERVER1_CPUS, CLIENT1_CPUS), (SERVER4_CPUS, CLIENT4_CPUS),
                           (QUOTA_SERVER_CPUS, QUOTA_CLIENT_CPUS)):
        if set(server) & set(client):
            raise SystemExit(f"server CPUs {cpu_list(server)} and client CPUs {cpu_list(client)} overlap")
    if len(QUOTA_SERVER_CPUS) < 2:
        raise SystemExit("the quota rows need at least 2 CPUs of affinity (QUOTA_AFFINITY_CPUS)")


def half(cpus):
    """Half the CPUs, rounded up: the load of the saturation check. Rounded
    down, 5 client CPUs would be checked against 2, which falls short of a
    fast server on 2 CPUs while 5 have room to spare."""
    return cpus[:(len(cpus) + 1) // 2]


class Scraper:
    """Asks for /metrics every second, as Prometheus would, until stopped."""

    def __init__(self, port):
        self.stopped = threading.Event()
        self.scrapes = 0
        self.thread = threading.Thread(target=self.run, args=(port,), daemon=True)
        self.thread.start()

    def run(self, port):
        while not self.stopped.wait(1.0):
            try:
                got = ask(port, b"GET /metrics HTTP/1.1\r\nHost: bench\r\n\r\n", 2)
                if got.startswith(b"HTTP/1.1 200"):
                    self.scrapes += 1
            except OSError:
                pass

    def stop(self):
        self.stopped.set()
        self.thread.join()
        return self.scrapes


def client_counts(config):
    """The numbers of wrk threads a set's loads are tried with: from one for
    each server CPU to one for each client CPU."""
    most = len(config["client"])
    return sorted({n for n in CLIENT_COUNTS if len(config["server"]) <= n <= most} | {most})


def busy_share(x, config):
    """The share of a set's server CPUs that a run kept busy."""
    return x["cpu"] * x["rps"] / 1e6 / len(config["server"])


def busy_median(tried, key, workload, floor, count):
    """The median share of the set's server CPUs that a floor's calibration
    runs with `count` wrk threads kept busy."""
    return statistics.median(busy_share(x, SETS[key]) for x in tried[(key, workload, floor, count)])


def calibrate(scratch):
    """The wrk threads of each set's loads (see CLIENT_COUNTS): returns
    ({(set, workload): count}, {(set, workload, floor, count): [runs]})."""
    tried = {}
    for key, config in SETS.items():
        counts = client_counts(config)
        for f in FLOORS:
            proc, _ = start(f, scratch, config["server"])
            wrk_raw(PORTS[f], "c100", WARM_UP, config["client"])
            for p in range(CALIBRATION_PASSES):
                for w in WORKLOADS:
                    for n in (counts if p % 2 == 0 else list(reversed(counts))):
                        x = wrk(proc, PORTS[f], w, CALIBRATION_SECONDS, config["client"][:n])
                        tried.setdefault((key, w, f, n), []).append(x)
                        print(f"calibration {key} {f} {w} {n} threads: {x}", file=sys.stderr)
            stop(proc)
    chosen = {}
    for key, config in SETS.items():
        counts = client_counts(config)
        for w in WORKLOADS:
            def best(n):
                return max((median(tried[(key, w, f, n)], "rps"), f) for f in FLOORS)

            loaded = [n for n in counts if busy_median(tried, key, w, best(n)[1], n) >= BUSY] or counts
            chosen[(key, w)] = max(loaded, key=lambda n: best(n)[0])
    return chosen, tried


def clients_of(key, workload, chosen):
    """The client CPUs of a set's load, a wrk thread on each."""
    return SETS[key]["client"][:chosen[(key, workload)]]


# The order of a round's servers (reversed every other round): each build
# beside the floor its ratio is taken to, the io_uring loop between its two,
# and the others after them. The machine's speed drifts within seconds: in
# two runs of bench/run (7 rounds each), the ratios of servers run next to
# each other spread by 3.2% from round to round (the median standard
# deviation of their logarithm), of servers two to four runs apart by 4.4%.
PAIRED_ORDER = [FLOOR_URING, OURS, FLOOR, EPOLL, REFUSED]


def round_order(names):
    """A set's servers in the order a round runs them."""
    return [n for n in PAIRED_ORDER if n in names] + [n for n in names if n not in PAIRED_ORDER]


def measure_set(key, scratch, runs, chosen, r):
    """One round of a set: load after load, every server of the load in
    turn, each started afresh and warmed up, so that the runs whose ratio is
    taken are seconds apart, not minutes; every other round in the reverse
    order, so that no server always follows the same one."""
    config = SETS[key]
    order = round_order(config["names"])
    names = order if r % 2 == 0 else list(reversed(order))
    for w in WORKLOADS:
        clients = clients_of(key, w, chosen)
        for n in names:
            if w not in config["loads"][n]:
                continue
            proc, _ = start(n, scratch, config["server"])
            scraper = Scraper(METRICS_PORT) if n == METRICS else None
            wrk_raw(PORTS[n], "c100", WARM_UP, clients)
            runs[(key, n, w)].append(wrk(proc, PORTS[n], w, DURATION, clients))
            print(f"round {r + 1} {key} {n} {w}: {runs[(key, n, w)][-1]}", file=sys.stderr)
            if scraper:
                scrapes = scraper.stop()
                if scrapes == 0:
                    raise SystemExit(f"{METRICS}: no scrape of port {METRICS_PORT} was answered")
                print(f"round {r + 1} {n} {w}: {scrapes} scrapes answered", file=sys.stderr)
            stop(proc)


def measure_quotas(scratch, quota_runs, saturation, threads, r):
    for label, cpus, quota_cpus in QUOTA_CASES:
        quota = CpuQuota(quota_cpus) if quota_cpus else None
        proc = None
        try:
            proc, _ = start(OURS, scratch, cpus, quota)
            wrk_raw(PORTS[OURS], "c100", WARM_UP, QUOTA_CLIENT_CPUS)
            threads[label] = thread_count(proc)
            quota_runs[label].append(wrk(proc, PORTS[OURS], "c100", DURATION, QUOTA_CLIENT_CPUS))
            print(f"round {r + 1} {label}: {quota_runs[label][-1]} threads {threads[label]}", file=sys.stderr)
            if label == BY_AFFINITY[-1][0]:
                saturation[label].append(wrk(proc, PORTS[OURS], "c100", DURATION, half(QUOTA_CLIENT_CPUS)))
                print(f"round {r + 1} saturation {label}: {saturation[label][-1]}", file=sys.stderr)
        finally:
            # A group is removed only once its last process has left it.
            if proc:
                stop(proc)
            if quota:
                quota.remove()


def main():
    begun = time.perf_counter()
    check_cpus()
    # Off the servers' CPUs: the idle connections, strace and perf are this
    # process's or its children's.
    os.sched_setaffinity(0, CLIENT_CPUS)
    enough_descriptors()
    scratch = tempfile.mkdtemp(prefix="bench-")
    prepare(scratch)
    runs = {(k, n, w): [] for k, c in SETS.items() for n in c["names"] for w in c["loads"][n]}
    quota_runs = {label: [] for label, _, _ in QUOTA_CASES}
    saturation = {BY_AFFINITY[-1][0]: []}
    threads = {}
    startup = {n: [] for n in NAMES}
    resting, idle, loops = {}, {}, {}
    calls = {}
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
            if IDLE_CONNECTIONS:
                idle[n] = idle_growth(proc, PORTS[n])
                print(f"{n} idle: {idle[n]}", file=sys.stderr)
            stop(proc)
        chosen, tried = calibrate(scratch)
        print(f"wrk threads: {chosen}", file=sys.stderr)
        # Interleaved rounds: in each, every load of every set, each
        # server in turn (measure_set).
        for r in range(ROUNDS):
            for key in SETS:
                measure_set(key, scratch, runs, chosen, r)
            measure_quotas(scratch, quota_runs, saturation, threads, r)
        for n in NAMES:
            proc, _ = start(n, scratch)
            wrk_raw(PORTS[n], "c100", WARM_UP, clients_of(MAIN, "c100", chosen))
            for w in ("c100", "close"):
                calls[(n, w)] = system_calls(proc, PORTS[n], w, clients_of(MAIN, w, chosen))
                print(f"{n} {w} system calls: {calls[(n, w)]}", file=sys.stderr)
            if n == OURS:
                hot = profile(proc, PORTS[n], clients_of(MAIN, "c100", chosen))
            stop(proc)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    report(runs, quota_runs, saturation, chosen, tried, threads, startup, resting, idle, loops, calls, hot)
    print(f"measured in {time.perf_counter() - begun:.0f} s", file=sys.stderr)


def median(runs, key):
    return statistics.median(r[key] for r in runs)


def paired(runs, others, key):
    """The median over the rounds of each round's ratio of runs' figure to
    others' (the same round's)."""
    return statistics.median(r[key] / o[key] for r, o in zip(runs, others))


def ratios(runs, others, key):
    """A goal's measure: the median of the rounds' ratios, then the ratio of
    the medians."""
    within = paired(runs, others, key)
    return within, f"{within:.2f}x ({median(runs, key) / median(others, key):.2f}x)"


def idle_goal(n, loop, idle):
    total = IDLE_BURST + IDLE_CONNECTIONS
    goal = f"< 64 bytes per idle keep-alive connection, {loop} ({n})"
    if n not in idle:
        return goal, "not measured (IDLE_CONNECTIONS=0)", None
    x = idle[n]
    whole = x["held"] == total and x["open"] == x["held"]
    measured = f"{x['bytes']:.0f} bytes" + ("" if whole else f" ({x['open']} of {total} held open)")
    return goal, measured, whole and x["bytes"] < 64


def best_floor(runs, key, workload, floors):
    """The floor among `floors` with the most requests/s in the row (the
    median of its rounds): the one a loop of that kind is measured against."""
    return max(floors, key=lambda f: median(runs[(key, f, workload)], "rps"))


def loop_results(runs, key, workload):
    """Each build's figures in a row against the best floor of its loop's
    kind: dicts of the build, its loop, the floor, the throughput ratio and
    the p99 ratio (None where wrk gives no latency), each with its text and
    whether its goal is met."""
    results = []
    for n, loop, floors in GOAL_LOOPS:
        if (key, n, workload) not in runs:
            continue
        floor = best_floor(runs, key, workload, floors)
        mine, theirs = runs[(key, n, workload)], runs[(key, floor, workload)]
        goal = PIPELINED_GOAL if workload == "pipelined" else THROUGHPUT_GOAL
        rps, rps_text = ratios(mine, theirs, "rps")
        x = {"name": n, "loop": loop, "floor": floor, "goal": goal, "rps": rps, "rps_text": rps_text,
             "rps_ok": rps >= goal, "p99": None, "p99_text": "", "p99_ok": True}
        if workload != "pipelined":
            p99, p99_text = ratios(mine, theirs, "p99")
            x.update(p99=p99, p99_ok=p99 <= P99_GOAL,
                     p99_text=f"{p99_text}; medians {median(mine, 'p99'):.3f} ms, {median(theirs, 'p99'):.3f} ms")
        results.append(x)
    return results


def goals(runs, quota_runs, idle):
    """Each goal as (goal, measured, met), met None where not measured."""
    rows = []
    for key in SETS:
        for w in WORKLOADS:
            for x in loop_results(runs, key, w):
                what = f"{where(key)}, {WORKLOAD_NAMES[w]}, {x['loop']} ({x['name']})"
                floor = FLOOR_LABELS[x["floor"]]
                rows.append((f"{what}: ≥ {x['goal']}x the requests/s of {floor}", x["rps_text"], x["rps_ok"]))
                if x["p99"] is not None:
                    rows.append((f"{what}: p99 ≤ {P99_GOAL}x that of {floor}", x["p99_text"], x["p99_ok"]))
    for (quota, _, cpus), (affinity, _, _) in zip(QUOTAS, BY_AFFINITY):
        q, a = quota_runs[quota], quota_runs[affinity]
        ratio, text = ratios(q, a, "rps")
        rows.append((f"io_uring loop, {quota}: ≥ 0.9x the throughput of {affinity}", text, ratio >= 0.9))
        ratio, text = ratios(q, a, "p99")
        rows.append((f"io_uring loop, {quota}: p99 ≤ 2x that of {affinity}",
                     f"{text}; medians {median(q, 'p99'):.3f} ms, {median(a, 'p99'):.3f} ms", ratio <= 2.0))
    rows += [idle_goal(n, loop, idle) for n, loop, _ in GOAL_LOOPS]
    return rows


def summary_table(runs):
    """A line per row: each server's requests/s (the median of its rounds),
    then each build's ratios to the best floor of its kind (the medians of
    the rounds' own ratios) and whether its goals are met."""
    names = [n for n in NAMES if any((k, n, w) in runs for k in SETS for w in WORKLOADS)]
    builds = [(n, loop) for n, loop, _ in GOAL_LOOPS]
    lines = ["| server CPUs | load | " + " | ".join(names) + " | " +
             " | ".join(f"{n} / best floor of its kind" for n, _ in builds) + " |",
             "|---|---|" + "---|" * (len(names) + len(builds))]
    for key in SETS:
        for w in WORKLOADS:
            if (key, FLOOR, w) not in runs:
                continue
            cells = [f"{median(runs[(key, n, w)], 'rps'):.0f}" if (key, n, w) in runs else "-" for n in names]
            results = {x["name"]: x for x in loop_results(runs, key, w)}
            for n, _ in builds:
                x = results.get(n)
                if not x:
                    cells.append("-")
                    continue
                p99 = f", p99 {x['p99']:.2f}x" if x["p99"] is not None else ""
                missed = [what for what, ok in (("requests/s", x["rps_ok"]), ("p99", x["p99_ok"])) if not ok]
                verdict = "met" if not missed else "missed (" + ", ".join(missed) + ")"
                cells.append(f"{x['rps']:.2f}x{p99} to {FLOOR_LABELS[x['floor']]}: {verdict}")
            lines.append(f"| {where(key)} | {WORKLOAD_NAMES[w]} | " + " | ".join(cells) + " |")
    return lines + [""]


def information(runs):
    """Comparisons that are not goals: (comparison, ratio)."""
    rps = lambda k, n, w: median(runs[(k, n, w)], "rps")
    p99 = lambda n, w: median(runs[(MAIN, n, w)], "p99")
    rows = []
    for key in SETS:
        for w in WORKLOADS:
            if (key, FLOOR, w) in runs:
                rows.append((f"{where(key)}, {WORKLOAD_NAMES[w]}: {FLOOR_URING} / {FLOOR}",
                             f"{rps(key, FLOOR_URING, w) / rps(key, FLOOR, w):.2f}x"))
    for n in ("nginx", "h2o"):
        rows.append((f"{where(MAIN)}, {WORKLOAD_NAMES['pipelined']}: {n} / the epoll floor",
                     f"{rps(MAIN, n, 'pipelined') / rps(MAIN, FLOOR, 'pipelined'):.2f}x"))
    for w in WORKLOADS:
        rows.append((f"{where(FOUR)}, {WORKLOAD_NAMES[w]}: nginx / the epoll floor",
                     f"{rps(FOUR, 'nginx', w) / rps(FOUR, FLOOR, w):.2f}x"))
    for w, c in (("c100", "100"), ("c1000", "1,000")):
        rows.append((f"keep-alive, {c} connections: {OURS} / nginx", f"{rps(MAIN, OURS, w) / rps(MAIN, 'nginx', w):.2f}x"))
        rows.append((f"keep-alive, {c} connections: p99 of {OURS} / nginx's",
                     f"{p99(OURS, w) / p99('nginx', w):.2f}x ({p99(OURS, w):.3f} ms, nginx {p99('nginx', w):.3f} ms)"))
        for n in (EPOLL, REFUSED):
            rows.append((f"keep-alive, {c} connections: {n} / nginx",
                         f"{rps(MAIN, n, w) / rps(MAIN, 'nginx', w):.2f}x"))
        rows.append((f"keep-alive, {c} connections: {OURS} / nginx-lua",
                     f"{rps(MAIN, OURS, w) / rps(MAIN, 'nginx-lua', w):.2f}x"))
    for peer in ("nginx", "h2o"):
        rows.append((f"`Connection: close`, 100 connections: {OURS} / {peer}",
                     f"{rps(MAIN, OURS, 'close') / rps(MAIN, peer, 'close'):.2f}x"))
    for w, what in (("c100", "keep-alive, 100 connections"), ("close", "`Connection: close`, 100 connections")):
        rows.append((f"{what}: {METRICS} / {OURS} (metrics off)",
                     f"{rps(MAIN, METRICS, w) / rps(MAIN, OURS, w):.2f}x"))
    return rows


def calibration_lines(chosen, tried):
    """What each number of wrk threads gave the floors, set by set, and the
    number each load took."""
    lines = [f"Before the rounds, each floor on each set's server CPUs took each load from each number of wrk "
             f"threads ({CALIBRATION_PASSES} pass{'es' if CALIBRATION_PASSES > 1 else ''} of {CALIBRATION_SECONDS} s "
             "runs over the numbers, in turn forward and backward; medians). Each load then takes the number with which the better floor answers the "
             f"most requests/s while it keeps at least {BUSY:.0%} of its CPUs busy (CPU time over the run). "
             "Over loopback a server's send wakes the client thread that waits for its answer, across CPUs "
             "when that thread sleeps: with more threads than keep busy, the server spends its time on "
             "their wake-ups, and every server's figure falls.", "",
             "| server CPUs | load | " + " | ".join(f"{f}: requests/s (CPUs busy) by wrk threads" for f in FLOORS) +
             " | wrk threads taken |", "|---|---|" + "---|" * (len(FLOORS) + 1)]
    for key, config in SETS.items():
        for w in WORKLOADS:
            cells = []
            for f in FLOORS:
                cells.append(", ".join(
                    f"{n}: {median(tried[(key, w, f, n)], 'rps'):.0f} "
                    f"({busy_median(tried, key, w, f, n):.0%})"
                    for n in client_counts(config)))
            lines.append(f"| {where(key)} | {WORKLOAD_NAMES[w]} | " + " | ".join(cells) +
                         f" | {chosen[(key, w)]} |")
    return lines + [""]


def saturation_lines(saturation, quota_runs):
    """Whether more load threads raise the quota rows' best figure by
    affinity."""
    lines = []
    checks = [(f"{OURS} on {BY_AFFINITY[-1][0]} (the quota rows' client)", QUOTA_CLIENT_CPUS,
               quota_runs[BY_AFFINITY[-1][0]], saturation[BY_AFFINITY[-1][0]])]
    for what, clients, full, fewer in checks:
        few = half(clients)
        gain = median(full, "rps") / median(fewer, "rps") - 1
        line = (f"Keep-alive at 100 connections, {what}: {median(full, 'rps'):.0f} requests/s with "
                f"{len(clients)} wrk threads on CPUs {cpu_list(clients)}, {median(fewer, 'rps'):.0f} with "
                f"{len(few)} on CPUs {cpu_list(few)} ({gain * 100:+.1f}%).")
        if len(few) == len(clients):
            line += " With a single client CPU there is no smaller load to compare with: saturation is not shown."
        elif gain > 0.05:
            line += (" More load threads raised the figure: the load generator, not the server, may set "
                     "these figures, and the ratios to them may be too kind or too harsh.")
        else:
            line += " More load threads do not raise it: the server, not the load generator, sets the figure."
        lines += [line, ""]
    return lines


def latency(x, workload):
    """p50 and p99 cells: wrk times a pipelined batch, not a request, and its
    percentiles of batches come out as zeros, so they are left out."""
    if workload == "pipelined":
        return "- | -"
    return f"{x['p50']:.3f} | {x['p99']:.3f}"


def throughput_table(runs, key, workload, heading):
    names = [n for n in SETS[key]["names"] if workload in SETS[key]["loads"][n]]
    lines = [heading, "", "| round | server | requests/s | p50 ms | p99 ms | CPU µs per request | "
                          "server / epoll floor | server / io_uring floor |", "|---|---|---|---|---|---|---|---|"]
    for r in range(ROUNDS):
        floors = [runs[(key, f, workload)][r]["rps"] for f in FLOORS]
        for n in names:
            x = runs[(key, n, workload)][r]
            errors = f" ({x['errors']})" if x["errors"] else ""
            lines.append(f"| {r + 1} | {n} | {x['rps']:.0f}{errors} | {latency(x, workload)} | "
                         f"{x['cpu']:.1f} | " + " | ".join(f"{x['rps'] / f:.2f}" for f in floors) + " |")
    floors = [median(runs[(key, f, workload)], "rps") for f in FLOORS]
    for n in names:
        rs = runs[(key, n, workload)]
        x = {k: median(rs, k) for k in ("rps", "p50", "p99", "cpu")}
        lines.append(f"| median | {n} | {x['rps']:.0f} | {latency(x, workload)} | {x['cpu']:.1f} | " +
                     " | ".join(f"{x['rps'] / f:.2f}" for f in floors) + " |")
    return lines + [""]


def quota_table(quota_runs, threads):
    lines = ["| round | authorize-redirect with | threads | requests/s | p50 ms | p99 ms | CPU µs per request | "
             "requests/s, p99 / by affinity |", "|---|---|---|---|---|---|---|---|"]
    pairs = list(zip(QUOTAS, BY_AFFINITY))
    for r in list(range(ROUNDS)) + ["median"]:
        for (quota, _, _), (affinity, _, _) in pairs:
            for label in (quota, affinity):
                if r == "median":
                    x = {k: median(quota_runs[label], k) for k in ("rps", "p50", "p99", "cpu")}
                    a = {k: median(quota_runs[affinity], k) for k in ("rps", "p99")}
                    x["errors"] = ""
                else:
                    x, a = quota_runs[label][r], quota_runs[affinity][r]
                errors = f" ({x['errors']})" if x["errors"] else ""
                lines.append(f"| {r if r == 'median' else r + 1} | {label} | {threads[label]} | {x['rps']:.0f}{errors} | "
                             f"{x['p50']:.3f} | {x['p99']:.3f} | {x['cpu']:.1f} | "
                             f"{x['rps'] / a['rps']:.2f}, {x['p99'] / a['p99']:.2f} |")
    return lines + [""]


def cost_table(runs, calls, workload):
    lines = ["| server | user µs | kernel µs | system calls | of which (per request) |", "|---|---|---|---|---|"]
    for n in NAMES:
        rs = runs[(MAIN, n, workload)]
        c = calls.get((n, workload))
        count, which = (f"{c[0]:.2f}", c[1]) if c else ("-", "")
        lines.append(f"| {n} | {median(rs, 'user'):.1f} | {median(rs, 'kernel'):.1f} | {count} | {which} |")
    return lines


def run_command():
    """bench/run with the knobs this run was given."""
    knobs = CPU_KNOBS + ("QUOTA_AFFINITY_CPUS", "QUOTA_CLIENT_CPUS", "DURATION", "ROUNDS", "CALIBRATION_SECONDS",
                         "CALIBRATION_PASSES", "PIPELINE_DEPTH", "IDLE_BURST", "IDLE_CONNECTIONS")
    return " ".join([f"{k}={os.environ[k]}" for k in knobs if os.environ.get(k)] + ["bench/run"])


def report(runs, quota_runs, saturation, chosen, tried, threads, startup, resting, idle, loops, calls, hot):
    commit = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], capture_output=True,
                            text=True).stdout.strip()
    cpu = open('/proc/cpuinfo').read().split('model name')[1].split(':')[1].splitlines()[0].strip()
    met = goals(runs, quota_runs, idle)
    measured = [ok for _, _, ok in met if ok is not None]
    skipped = len(met) - len(measured)
    rounds = f"{ROUNDS} interleaved round{'s' if ROUNDS > 1 else ''}"
    lines = [f"# Benchmark: authorize-redirect at {commit} beside the floors, nginx, h2o and nginx with Lua", "",
             f"Run {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())} by `bench/run` on a machine with "
             f"{os.cpu_count()} CPUs ({cpu}). Servers on CPUs {cpu_list(SERVER_CPUS)} with {len(SERVER_CPUS)} "
             f"threads or workers each, wrk on CPUs {cpu_list(CLIENT_CPUS)}; "
             f"on 1 server CPU, {cpu_list(SERVER1_CPUS)} with wrk on "
             f"{cpu_list(CLIENT1_CPUS)}; on {len(SERVER4_CPUS)} server CPUs, {cpu_list(SERVER4_CPUS)} with wrk "
             f"on {cpu_list(CLIENT4_CPUS)}, each load with as many wrk threads (from the first of those CPUs, a "
             "thread on each) as drive the floors hardest (the load generator, below); "
             f"the quota rows' server on CPUs {cpu_list(QUOTA_SERVER_CPUS)} (or the "
             f"first of them) with wrk's {len(QUOTA_CLIENT_CPUS)} threads on {cpu_list(QUOTA_CLIENT_CPUS)}. "
             f"{DURATION} s a run, {rounds}. Command: `{run_command()}`.", "",
             "## Goals", "",
             "Each loop is measured against the best floor of its kind in each row: the io_uring loop against "
             f"the better (by median requests/s) of the epoll floor (`{FLOOR}`) and the io_uring floor "
             f"(`{FLOOR_URING}`), the epoll loop and the io_uring build with io_uring refused (which serves with "
             f"the epoll loop) against the epoll floor; at least {THROUGHPUT_GOAL}x its requests/s "
             f"({PIPELINED_GOAL}x pipelined) and a p99 no more than {P99_GOAL}x its p99 (pipelined, wrk gives "
             "no latency). "
             f"Each ratio is the median of the {ROUNDS} rounds' own ratios (a server's figure to the "
             "same round's floor, a quota's to the same round's run by affinity), and in brackets the ratio of "
             "the medians. Each round runs each load on every server in turn, seconds apart, so that the two "
             "figures of a ratio are taken as close together as the runs allow; the machine's speed still "
             "changes from run to run (a row's rounds spread by about 0.1 in their ratios), which is why each "
             "ratio is the median of the rounds'. Memory as measured below. "
             f"{sum(1 for ok in measured if ok)} of {len(measured)} met"
             + (f" ({skipped} not measured)" if skipped else "") + ".", "",
             "Per row: each server's requests/s (the median of its rounds) and each build's ratios to the "
             "best floor of its kind:", ""]
    lines += summary_table(runs)
    lines += ["| goal | measured | |", "|---|---|---|"]
    verdict = {True: "met", False: "missed", None: "-"}
    lines += [f"| {goal} | {measured} | {verdict[ok]} |" for goal, measured, ok in met]
    lines += ["", "### The load generator", ""]
    lines += calibration_lines(chosen, tried)
    lines += saturation_lines(saturation, quota_runs)
    lines += ["## Information", "",
              "Comparisons that are not goals, each the ratio of the medians (the figure in brackets above).", "",
              "| comparison | measured |", "|---|---|"]
    lines += [f"| {what} | {ratio} |" for what, ratio in information(runs)]
    lines += ["", "Versions: " + "; ".join(v for v in (version(n) for n in NAMES) if v) + ".", "",
              "authorize-redirect reads and parses its 10-line environment file for every request (once per loop "
              "turn), with its io_uring loop and, as authorize-redirect-epoll, with its epoll loop; "
              f"{REFUSED} is the io_uring build started by `refuse-io-uring` (bench/) under a seccomp filter "
              "that answers io_uring_setup with EPERM, as container runtimes' default profiles do, so that it "
              "falls back to its epoll loop. The epoll floor (`floor`, bench/floor.cpp) is the least an epoll "
              "server can do for the same answers: a pinned thread per CPU, each with its own SO_REUSEPORT "
              "listener and epoll set, one read and one fixed 302 of the same size per request head, no "
              f"parsing, no file. The io_uring floor (`{FLOOR_URING}`, bench/floor_uring.cpp) is the same on "
              "io_uring: a pinned thread per CPU, each with its own SO_REUSEPORT listener and ring "
              "(SINGLE_ISSUER and DEFER_TASKRUN where the kernel takes them), a multishot accept, a multishot "
              "receive into a provided buffer ring, one send of all the answers a received chunk asks for, "
              "and for `Connection: close` the closing answer and a shutdown by system calls, then the close "
              "through the ring. "
              "nginx (`return 302`) and h2o (its `redirect:` directive) answer a fixed Location; nginx-lua does "
              "the same job as authorize-redirect in Lua (opens the file, reads it whole, takes the client ID "
              "with a pattern, answers 302).", "",
              "Event loop each build served with, told by its descriptors after its first answer (a ring, or an "
              "epoll set alone): " + "; ".join(f"{n} {loops[n]}" for n in (OURS, EPOLL, REFUSED)) + ".", "",
              "Compare the ratios, measured within one run: absolute figures move between runs on a shared "
              "machine. Each round takes the loads one after the other; for each, it starts every server "
              "afresh in turn, each build next to the floor it is measured against (in the reverse order every "
              "other round), with the small environment a service "
              f"manager gives (PATH, LANG, HOME), warms it up for {WARM_UP} s and runs the load. CPU µs per request are the user and kernel CPU time of the server's processes over the run "
              "divided by the requests wrk counted.", ""]
    for key in SETS:
        for w in WORKLOADS:
            clients = clients_of(key, w, chosen)
            if (key, FLOOR, w) in runs:
                lines += throughput_table(runs, key, w, f"## {where(key)}: {WORKLOAD_NAMES[w]}: "
                                                        f"`{wrk_command(w, DURATION, clients)}`")
    lines += ["With `Connection: close`, every answer closes its connection, and wrk opens a new one for the next "
              "request. Pipelined, wrk writes its requests in batches (bench/pipeline.lua) and counts every answer; "
              "it times a batch, not a request, so no latency is given.",
              ""]
    lines += [f"## Under a CPU quota: `{wrk_command('c100', DURATION, QUOTA_CLIENT_CPUS)}`", "",
              f"authorize-redirect (io_uring) started in a cgroup of its own whose CFS quota is 1 or 2 CPUs "
              f"({CFS_PERIOD_US} µs period), with CPUs {cpu_list(QUOTA_SERVER_CPUS)} in its affinity, beside "
              f"the same binary on CPU {cpu_list(QUOTA_SERVER_CPUS[:1])} or CPUs {cpu_list(QUOTA_SERVER_CPUS[:2])} "
              "by affinity alone; it sizes its loops from the quota itself (threads: the process's, read under "
              "load).", ""]
    lines += quota_table(quota_runs, threads)
    total = IDLE_BURST + IDLE_CONNECTIONS
    lines += ["## Memory and start-up", ""]
    if idle:
        lines += [f"| server | bytes per idle keep-alive connection | RSS KiB at {IDLE_BURST:,} idle | "
                  f"RSS KiB at {total:,} idle | RSS at rest KiB | start to listening ms (median of 5) |",
                  "|---|---|---|---|---|---|"]
        for n in NAMES:
            x = idle[n]
            short = "" if x["held"] == total and x["open"] == x["held"] else f" ({x['open']} of {total} held open)"
            lines.append(f"| {n} | {x['bytes']:.0f}{short} | {x['before']} | {x['after']} | {resting[n]} | "
                         f"{statistics.median(startup[n]):.1f} |")
        lines += ["", f"Bytes per idle connection are the RSS growth from {IDLE_BURST:,} to {total:,} idle "
                      f"keep-alive connections that each had one answer, times 1024, divided by "
                      f"{IDLE_CONNECTIONS:,}. Before, a warm-up burst of {IDLE_BURST:,} connections is opened, "
                      f"answered and closed; connections are opened at most {IDLE_BURST:,} at once (connect, one "
                      "request, its whole answer), and RSS is read 1 s after each step. Open-file limits of the "
                      "servers (the smallest among their processes): "
                      + "; ".join(f"{n} {idle[n]['limit']}" for n in NAMES) + ".", ""]
    else:
        lines += ["| server | RSS at rest KiB | start to listening ms (median of 5) |", "|---|---|---|"]
        lines += [f"| {n} | {resting[n]} | {statistics.median(startup[n]):.1f} |" for n in NAMES]
        lines += ["", "Idle connections were not measured (IDLE_CONNECTIONS=0).", ""]
    lines += ["RSS for nginx is the sum over its master and workers. Start to listening is measured from "
              "spawning the process to the first accepted connection, polling every 0.2 ms.", "",
              f"## The cost of one request (CPUs {cpu_list(SERVER_CPUS)}, 100 connections)", "",
              "CPU time per request: the medians of the rounds above, split into user and kernel time; system "
              "calls counted by `strace -c -f` over a 3 s run (which slows the server, not the count per "
              "request).", "", "Keep-alive:", ""]
    lines += cost_table(runs, calls, "c100")
    lines += ["", "One request per connection (`Connection: close`):", ""]
    lines += cost_table(runs, calls, "close")
    if hot:
        lines += ["", "Hottest functions of authorize-redirect under keep-alive load (`perf record`, "
                      "`perf report --no-children --sort sym`):", "", "```", hot, "```"]
    lines += ["", "![throughput and p99](results.png)", ""]
    with open(os.path.join(ROOT, "bench", "results.md"), "w") as f:
        f.write("\n".join(lines))
    chart(runs)
    print("\n".join(lines))


def chart(runs):
    data = os.path.join(tempfile.gettempdir(), "bench-chart.dat")
    loads = ("c100", "c1000", "close")
    with open(data, "w") as f:
        for n in NAMES:
            f.write(f'"{n}" ' + " ".join(f"{median(runs[(MAIN, n, w)], 'rps'):.0f}" for w in loads) + " " +
                    " ".join(f"{median(runs[(MAIN, n, w)], 'p99'):.3f}" for w in loads) + "\n")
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
set title 'Throughput (requests/s, CPUs {cpu_list(SERVER_CPUS)})'
plot '{data}' using 2:xtic(1) title {series[0]}, '' using 3 title {series[1]}, '' using 4 title {series[2]}
set title 'p99 latency (ms)'
plot '{data}' using 5:xtic(1) title {series[0]}, '' using 6 title {series[1]}, '' using 7 title {series[2]}
unset multiplot
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)


if __name__ == "__main__":
    main()
