#!/usr/bin/env python3
"""Idle and slow clients at full scale, against the real binary on two CPUs:
throughput with and without 10,000 idle keep-alive connections and 500
clients sending a head one byte at a time; every held connection answered
afterwards; then 200 connections each midway through a 1 MB head.
Usage: slow_clients.py BINARY   (run by tests/long/run)"""

import asyncio
import fcntl
import os
import re
import resource
import shutil
import struct
import subprocess
import sys
import tempfile
import termios
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from ports import wait_port  # noqa: E402

BINARY = sys.argv[1]
PORT = 9753
REQUEST = b"GET / HTTP/1.1\r\nHost: soak\r\n\r\n"
IDLE, SLOW, HEADS = 10000, 500, 200


# wrk's own figures, from its script's done() (its documented SCRIPTING
# interface), rather than its report's prose.
WRK_SCRIPT = """done = function(summary, latency, requests)
  io.write(string.format("wrk-figures %d %d\\n", summary.requests, summary.duration))
end
"""


def wrk(script, seconds=10):
    """Requests a second: wrk's completed requests over its run's duration."""
    out = subprocess.run(["taskset", "-c", "2-5", "wrk", "-t4", "-c100", f"-d{seconds}s", "-s", script,
                          f"http://127.0.0.1:{PORT}/"], capture_output=True, text=True).stdout
    figures = [line.split() for line in out.splitlines() if line.startswith("wrk-figures ")]
    if not figures:
        raise RuntimeError(f"wrk gave no figures: {out}")
    requests, duration_us = int(figures[-1][1]), int(figures[-1][2])
    return requests / (duration_us / 1e6)


def unread_by_server(pid):
    """(connections on the port, bytes they hold that the server has not
    read yet), from the kernel's list for the server's network namespace."""
    connections, unread = 0, 0
    for table in ("tcp", "tcp6"):
        with open(f"/proc/{pid}/net/{table}") as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if int(fields[1].split(":")[1], 16) == PORT and int(fields[3], 16) == 0x01:
                    connections += 1
                    unread += int(fields[4].split(":")[1], 16)
    return connections, unread


def outq(writer):
    """Bytes of a client's socket not yet taken by the server's end."""
    sock = writer.get_extra_info("socket")
    return struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, b"\0" * 4))[0]


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(next(l for l in f if l.startswith("VmRSS:")).split()[1])


async def answered(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    length = re.search(rb"Content-Length: (\d+)", head)
    if length:
        await reader.readexactly(int(length.group(1)))
    return head.startswith(b"HTTP/1.1 302 Found\r\n")


async def idle_connection():
    reader, writer = await asyncio.open_connection("127.0.0.1", PORT)
    writer.write(REQUEST)
    assert await answered(reader)
    return reader, writer


async def slow_client(head, pause):
    reader, writer = await asyncio.open_connection("127.0.0.1", PORT)
    for byte in head:
        writer.write(bytes([byte]))
        await writer.drain()
        await asyncio.sleep(pause)
    ok = await answered(reader)
    writer.close()
    return ok


async def main():
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    site = tempfile.mkdtemp(prefix="soak-")
    os.makedirs(f"{site}/api")
    os.makedirs(f"{site}/music/explore")
    with open(f"{site}/music/explore/.env", "w") as f:
        f.write("SPOTIFY_CLIENT_ID=soak\n")
    with open(f"{site}/figures.lua", "w") as f:
        f.write(WRK_SCRIPT)
    script = f"{site}/figures.lua"
    server = subprocess.Popen(["taskset", "-c", "0,1", BINARY], cwd=f"{site}/api")
    failures = []
    try:
        wait_port(PORT, server)
        wrk(script, 2)
        alone = wrk(script)
        held = []
        for _ in range(IDLE // 500):
            held += await asyncio.gather(*(idle_connection() for _ in range(500)))
        slow_head = REQUEST[:-2] + b"X-Pad: " + b"p" * 200 + b"\r\n\r\n"
        slow = asyncio.gather(*(slow_client(slow_head, 0.05) for _ in range(SLOW)))
        await asyncio.sleep(1)
        loaded = await asyncio.to_thread(wrk, script)
        slow_ok = await slow
        for reader, writer in held:
            writer.write(REQUEST)
        idle_ok = await asyncio.gather(*(answered(r) for r, _ in held))
        ratio = loaded / alone
        print(f"throughput alone {alone:.0f}/s, with {IDLE} idle and {SLOW} slow clients {loaded:.0f}/s: ratio {ratio:.2f}")
        print(f"slow clients answered: {sum(slow_ok)}/{SLOW}; idle connections answered afterwards: {sum(idle_ok)}/{IDLE}")
        if ratio < 0.9:
            failures.append("throughput ratio under 0.9")
        if sum(slow_ok) != SLOW or sum(idle_ok) != IDLE:
            failures.append("a held connection went unanswered")
        for _, writer in held:
            writer.close()

        await asyncio.sleep(1)
        before = rss_kib(server.pid)
        partial = REQUEST[:-2] + b"X: " + b"a" * 1000000
        heads = [await asyncio.open_connection("127.0.0.1", PORT) for _ in range(HEADS)]
        for _, writer in heads:
            writer.write(partial)
            await writer.drain()
        # Each head sent whole and read by the server, however long a loaded
        # machine takes: nothing left in the clients' buffers or unread in
        # the server's sockets.
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            connections, unread = unread_by_server(server.pid)
            if connections >= HEADS and unread == 0 and all(
                    w.transport.get_write_buffer_size() == 0 and outq(w) == 0 for _, w in heads):
                break
            await asyncio.sleep(0.1)
        await asyncio.sleep(0.2)
        grown = rss_kib(server.pid) - before
        reader, writer = await asyncio.open_connection("127.0.0.1", PORT)
        writer.write(REQUEST)
        others = await answered(reader)
        writer.close()
        for _, writer in heads:
            writer.write(b"\r\n\r\n")
        done = await asyncio.gather(*(answered(r) for r, _ in heads))
        print(f"{HEADS} heads of 1 MB in flight: RSS grew {grown / 1024:.0f} MiB "
              f"({grown * 1024 / HEADS / 1e6:.2f} MB per connection); others served: {others}; "
              f"finished heads answered: {sum(done)}/{HEADS}")
        if grown > HEADS * 1100 + 16 * 1024 or not others or sum(done) != HEADS:
            failures.append("heads in flight")
    finally:
        server.kill()
        server.wait()
        shutil.rmtree(site, ignore_errors=True)
    if failures:
        print("FAILED: " + "; ".join(failures))
        sys.exit(1)
    print("ok")


asyncio.run(main())
