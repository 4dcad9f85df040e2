"""What the Python tests that start the service share."""
import socket
import time


def wait_port(port, process):
    """Until port accepts, however long a loaded machine (or a sanitized
    build) takes to start process, unless it ends first; raises
    RuntimeError when it never does."""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and process.poll() is None:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.01)
    raise RuntimeError(f"port {port} never opened (process status {process.poll()})")
