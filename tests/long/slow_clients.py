#!/usr/bin/env python3
"""Idle and slow clients at full scale, against the real binary on two CPUs:
throughput with and without 10,000 idle keep-alive connections and 500
clients sending a head one byte at a time; every held connection answered
afterwards; then 200 connections each midway through a 1 MB head.
Usage: slow_clients.py BINARY   (run by tests/long/run)"""

import asyncio
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import time

BINARY = sys.argv[1]
PORT = 9753
REQUEST = b"GET / HTTP/1.1\r\nHost: soak\r\n\r\n"
IDLE, SLOW, HEADS = 10000, 500, 200


def wrk(seconds=10):
    out = subprocess.run(["taskset", "-c", "2-5", "wrk", "-t4", "-c100", f"-d{seconds}s", f"http://127.0.0.1:{PORT}/"],
                         capture_output=True, text=True).stdout
    return float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))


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
    server = subprocess.Popen(["taskset", "-c", "0,1", BINARY], cwd=f"{site}/api")
    failures = []
    try:
        await asyncio.sleep(0.3)
        wrk(2)
        alone = wrk()
        held = []
        for _ in range(IDLE // 500):
            held += await asyncio.gather(*(idle_connection() for _ in range(500)))
        slow_head = REQUEST[:-2] + b"X-Pad: " + b"p" * 200 + b"\r\n\r\n"
        slow = asyncio.gather(*(slow_client(slow_head, 0.05) for _ in range(SLOW)))
        await asyncio.sleep(1)
        loaded = await asyncio.to_thread(wrk)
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
        await asyncio.sleep(1)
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
