#!/usr/bin/env python3
"""Keep-alive probes as they happen on a network: a client whose machine
vanishes loses its connection to the service; a live one that stays idle
keeps it.

For each server binary given, two network namespaces joined by a veth pair:
the server in one, two clients in the other, each from an address of its
own. Both get a 302 and stay idle with their connection open. Then nftables
in the clients' namespace drops every packet to and from one of them, as if
its machine were switched off: the server's socket for it must be gone
within 2 min 30 s (the probes begin after 60 s of silence and 6 go
unanswered, 10 s apart), while the live one is still established and gets a
302 on its connection afterwards. The binaries run side by side, each in
namespaces of its own; the namespaces go on exit.

Usage (as root): keepalive.py BINARY... ; exit status 0 when every binary
passes.
"""
import ipaddress
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

PORT = 9753
SERVER_ADDRESS = "10.253.0.1"
LIVE_ADDRESS = "10.253.0.2"
VANISHED_ADDRESS = "10.253.0.3"
GONE_WITHIN_S = 150
REQUEST = b"GET / HTTP/1.1\r\nHost: h\r\n\r\n"

namespaces = []
namespaces_lock = threading.Lock()


def sh(*command, check=True):
    return subprocess.run(command, check=check, capture_output=True, text=True).stdout


def cleanup():
    with namespaces_lock:
        for name in namespaces:
            # Killing what runs inside first lets the namespace go at once.
            for pid in sh("ip", "netns", "pids", name, check=False).split():
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except (ProcessLookupError, ValueError):
                    pass
            sh("ip", "netns", "del", name, check=False)
        namespaces.clear()


def read_response(conn):
    """One response: its head and a body of Content-Length bytes."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return data
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":", 1)[1])
    while len(body) < length:
        chunk = conn.recv(4096)
        if not chunk:
            break
        body += chunk
    return head + b"\r\n\r\n" + body


def client_main(source, server):
    """Run inside the clients' namespace: a 302 at once, then another each
    time a line comes on standard input; the connection stays open until
    standard input ends."""
    conn = socket.create_connection((server, PORT), timeout=10, source_address=(source, 0))
    conn.settimeout(None)
    while True:
        conn.sendall(REQUEST)
        print(read_response(conn).split(b"\r\n", 1)[0].decode(errors="replace"), flush=True)
        if not sys.stdin.readline():
            return


TCP_ESTABLISHED, TCP_LISTEN = 0x01, 0x0A


def address_of(field):
    """An address of /proc/net/tcp or tcp6 (32-bit words in hexadecimal, each
    in the machine's byte order), IPv4-mapped ones as IPv4."""
    words = bytes.fromhex(field)
    raw = b"".join(struct.pack("=I", struct.unpack(">I", words[i:i + 4])[0]) for i in range(0, len(words), 4))
    address = ipaddress.ip_address(raw)
    return str(getattr(address, "ipv4_mapped", None) or address)


def tcp_sockets(pid):
    """(local address, local port, remote address, state) of every TCP socket
    of the network namespace of process pid, as the kernel lists them."""
    sockets = []
    for table in ("tcp", "tcp6"):
        try:
            with open(f"/proc/{pid}/net/{table}") as f:
                lines = f.readlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            local, remote, state = fields[1].split(":"), fields[2].split(":"), int(fields[3], 16)
            sockets.append((address_of(local[0]), int(local[1], 16), address_of(remote[0]), state))
    return sockets


def listening(server):
    return any(port == PORT and state == TCP_LISTEN for _, port, _, state in tcp_sockets(server.pid))


def established_peers(server):
    """The clients with a connection established to the server's port, from
    the kernel's list for the server's network namespace."""
    return {peer for _, port, peer, state in tcp_sockets(server.pid) if port == PORT and state == TCP_ESTABLISHED}


def run_one(binary, tag, results):
    server_ns, client_ns = f"ka-server-{tag}", f"ka-client-{tag}"
    log = []
    say = lambda text: log.append(f"{os.path.basename(binary)}: {text}")
    site = tempfile.mkdtemp(prefix="keepalive-site-")
    try:
        with namespaces_lock:
            namespaces.extend([server_ns, client_ns])
        for name in (server_ns, client_ns):
            sh("ip", "netns", "add", name)
            sh("ip", "-n", name, "link", "set", "lo", "up")
        sh("ip", "-n", server_ns, "link", "add", "veth0", "type", "veth", "peer", "name", "veth0", "netns", client_ns)
        sh("ip", "-n", server_ns, "addr", "add", f"{SERVER_ADDRESS}/24", "dev", "veth0")
        sh("ip", "-n", client_ns, "addr", "add", f"{LIVE_ADDRESS}/24", "dev", "veth0")
        sh("ip", "-n", client_ns, "addr", "add", f"{VANISHED_ADDRESS}/24", "dev", "veth0")
        for name in (server_ns, client_ns):
            sh("ip", "-n", name, "link", "set", "veth0", "up")

        os.makedirs(f"{site}/api")
        os.makedirs(f"{site}/music/explore")
        with open(f"{site}/music/explore/.env", "w") as env:
            env.write("SPOTIFY_CLIENT_ID=keepalive\n")
        server_err = open(f"{site}/stderr", "w+")
        server = subprocess.Popen(["ip", "netns", "exec", server_ns, binary], cwd=f"{site}/api",
                                  stdout=subprocess.DEVNULL, stderr=server_err)
        # ip enters the namespace before it runs the binary: whichever
        # process it is, /proc/PID/net is the server's namespace's.
        deadline = time.monotonic() + 30
        while not listening(server):
            if time.monotonic() > deadline or server.poll() is not None:
                raise AssertionError("the server does not listen")
            time.sleep(0.05)

        clients = {}
        for address in (LIVE_ADDRESS, VANISHED_ADDRESS):
            clients[address] = subprocess.Popen(
                ["ip", "netns", "exec", client_ns, sys.executable, os.path.abspath(__file__), "--client", address,
                 SERVER_ADDRESS], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            first = clients[address].stdout.readline().strip()
            if first != "HTTP/1.1 302 Found":
                raise AssertionError(f"client {address} got {first!r}")
        peers = established_peers(server)
        if {LIVE_ADDRESS, VANISHED_ADDRESS} - peers:
            raise AssertionError(f"established before the drop: {peers}")

        ruleset = f"""table inet vanish {{
  chain input {{ type filter hook input priority 0; ip daddr {VANISHED_ADDRESS} drop; }}
  chain output {{ type filter hook output priority 0; ip saddr {VANISHED_ADDRESS} drop; }}
}}
"""
        subprocess.run(["ip", "netns", "exec", client_ns, "nft", "-f", "-"], input=ruleset, text=True, check=True)
        dropped = time.monotonic()
        while VANISHED_ADDRESS in established_peers(server):
            if time.monotonic() - dropped > GONE_WITHIN_S:
                raise AssertionError(f"the vanished client's connection is still there after {GONE_WITHIN_S} s")
            if server.poll() is not None:
                raise AssertionError(f"the server ended with {server.returncode}")
            time.sleep(1)
        say(f"the vanished client's connection went {time.monotonic() - dropped:.0f} s after the drop")

        if LIVE_ADDRESS not in established_peers(server):
            raise AssertionError("the live client's connection is gone")
        live = clients[LIVE_ADDRESS]
        live.stdin.write("again\n")
        live.stdin.flush()
        again = live.stdout.readline().strip()
        if again != "HTTP/1.1 302 Found":
            raise AssertionError(f"the live client got {again!r} on its connection afterwards")
        if server.poll() is not None:
            raise AssertionError(f"the server ended with {server.returncode}")
        server_err.seek(0)
        if server_err.read():
            raise AssertionError("the server logged something")
        say("passed: the live client still established and answered 302")
        results[binary] = True
    except Exception as error:  # reported per binary; the others go on
        say(f"FAILED: {error}")
        results[binary] = False
    finally:
        shutil.rmtree(site, ignore_errors=True)
        print("\n".join(log), flush=True)


def main(binaries):
    if os.geteuid() != 0:
        print("keepalive.py: needs root (network namespaces, nftables)", file=sys.stderr)
        return 77
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    results = {}
    threads = [threading.Thread(target=run_one, args=(binary, f"{os.getpid()}-{i}", results))
               for i, binary in enumerate(binaries)]
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        cleanup()
    return 0 if results and all(results.values()) else 1


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--client":
        client_main(sys.argv[2], sys.argv[3])
        sys.exit(0)
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(main([os.path.abspath(b) for b in sys.argv[1:]]))
